/*
 * Builds the monitor's dialogs in code and turns what the operator enters into values that the
 * caller can pick up afterwards. The form dialogs fill their widgets from a plain struct, read
 * them back on confirmation and hand the result to a checking function whose nonzero answer is a
 * message number; the dialog then shows that message and stays open. Two dialogs work with answers
 * that come later: job details are fetched on a worker thread and shown by Apply, and a submission
 * leaves as a signal and waits for Answered. Core data is CP932 and widgets hold QString, so names
 * and paths are converted at that border.
 */
#include "monitor/app/monitor_dialogs.h"

#include <ctime>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>

#include "monitor/app/monitor_window.h"
#include "api/dialogs/queue_dialog.h"
#include "monitor/core/job_detail.h"
#include "platform/gui/gui.h"

namespace monitor {

namespace gui = platform::gui;

namespace {

// For the UTF-8 literals of this source only. Data from the core or the library is CP932 and goes
// through Cp and ToCp; mixing the two garbles Japanese text.
QString U(const char* utf8) { return QString::fromUtf8(utf8); }
QString Cp(const std::string& s) { return gui::FromCp932(s); }
std::string ToCp(const QString& s) { return gui::ToCp932(s); }

void Message(QWidget* owner, int number, gui::MessageKind kind = gui::MessageKind::Warning) {
  gui::ShowNumberedMessage(owner, MonitorMessages(), number, kind);
}

QFont Fixed() { return QFontDatabase::systemFont(QFontDatabase::FixedFont); }

// Qt makes push buttons in a dialog auto-default, so Enter would press one of them. That is
// switched off here, and a dialog that wants Enter to work calls setDefault on one button.
QPushButton* Button(QWidget* parent, QLayout* into, const char* text) {
  auto* b = new QPushButton(U(text), parent);
  b->setAutoDefault(false);
  into->addWidget(b);
  return b;
}

}  // namespace

// The lambdas hold their own copy of the server name, since they are called later and from a
// worker thread, when the caller's string may be gone.
DetailSource LibraryDetailSource(const std::string& server) {
  DetailSource s;
  s.job = [server](DWORD job, JOBINFO* out) {
    *out = {};
    // Must follow the clearing of the record, which would wipe the size again, and come before the
    // call that receives the record.
    out->dwSize = TAVO_JOBINFO_SIZE;
    TavoGetJobStatusJC(server.c_str(), static_cast<TAVO_LONG>(job), out);
    // The answer is judged by the record's job number.
    return out->dwJobNo != 0;
  };
  s.queue_job = [server](DWORD job, const std::string& queue, TV_QUEUE_JOB_RECORD* out) {
    *out = {};
    TavoGetQueJobDetails(server.c_str(), static_cast<TAVO_LONG>(job), queue.c_str(), out);
    // As above, a job number still at the cleared value 0 means that nothing was found.
    return out->dwJobNo != 0;
  };
  return s;
}

// ---- job detail -------------------------------------------------------------

JobDetailDialog::JobDetailDialog(QWidget* parent, bool queue_list, DWORD job, std::string queue,
                                 DetailSource source, Step step)
    : QDialog(parent),
      queue_list_(queue_list),
      job_(job),
      queue_(std::move(queue)),
      source_(std::move(source)),
      step_(std::move(step)) {
  setWindowTitle(U("ジョブ詳細情報"));
  auto* v = new QVBoxLayout(this);
  edit_ = new QPlainTextEdit(this);
  edit_->setReadOnly(true);
  edit_->setFont(Fixed());
  // The detail text arrives already broken to the width that Refresh works out, so the widget's
  // own wrapping stays off.
  edit_->setLineWrapMode(QPlainTextEdit::NoWrap);
  edit_->setStyleSheet("background: white");
  edit_->setMinimumSize(560, 320);
  v->addWidget(edit_);
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  QPushButton* prev = Button(this, row, "前ｼﾞｮﾌﾞ(&P)");
  QPushButton* next = Button(this, row, "次ｼﾞｮﾌﾞ(&N)");
  QPushButton* refresh = Button(this, row, "更新");
  QPushButton* copy = Button(this, row, "ｺﾋﾟｰ");
  release_ = Button(this, row, "排他解除");
  QPushButton* close = Button(this, row, "閉じる");
  // Releasing exists only for the queue list. The button starts disabled because the resources are
  // known only once Apply has received a record.
  release_->setVisible(queue_list_);
  release_->setEnabled(false);
  connect(prev, &QPushButton::clicked, this, &JobDetailDialog::Prev);
  connect(next, &QPushButton::clicked, this, &JobDetailDialog::Next);
  connect(refresh, &QPushButton::clicked, this, &JobDetailDialog::Refresh);
  connect(copy, &QPushButton::clicked, this, &JobDetailDialog::Copy);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  // Disabled before the signal goes out, so that one click makes one request. ReleaseDone enables
  // the button again.
  connect(release_, &QPushButton::clicked, this, [this] {
    release_->setEnabled(false);
    emit releaseExclusive(job_, queue_, resources_);
  });
  // Starts the first load. The constructor returns before the answer, so the dialog opens empty
  // and is filled by Apply.
  Refresh();
}

QString JobDetailDialog::text() const { return edit_->toPlainText(); }

void JobDetailDialog::Refresh() {
  // The library call may wait on the network: it runs on a thread of its
  // own, so the window never freezes; a later request supersedes it.
  const int gen = ++generation_;
  // The thread gets copies of everything it needs: Prev and Next may change job_ and queue_ while
  // the call is still running, and the dialog itself may be closed.
  const bool queue_list = queue_list_;
  const DWORD job = job_;
  const std::string queue = queue_;
  DetailSource src = source_;
  // The wrap width in characters of the text field.
  const int cw = std::max(1, QFontMetrics(edit_->font()).averageCharWidth());
  // Before the first layout the viewport can be narrower than it will be on screen, so the minimum
  // width less 24 pixels serves as the lower bound.
  const int field = std::max(edit_->viewport()->width(), edit_->minimumWidth() - 24);
  // With a field of 536 pixels and characters of 8 this gives 67 - 15 = 52 characters per line;
  // very narrow fields still get 10.
  const std::size_t wrap = static_cast<std::size_t>(std::max(10, field / cw - 15));
  // Override cursors stack, so each request sets one and must take off exactly one. The restore
  // therefore sits in the posted answer, ahead of the test whether the answer is still wanted.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // Becomes null when the dialog is destroyed. The worker only passes it on; it is tested and used
  // on the GUI thread.
  QPointer<JobDetailDialog> self(this);
  QThread* t = QThread::create([self, gen, queue_list, job, queue, src, wrap] {
    bool found = false;
    std::string text;
    std::vector<std::string> res;
    if (queue_list) {
      // Zeroed first, and the source function may be empty: then found is false and the operator
      // gets the usual not-found message.
      TV_QUEUE_JOB_RECORD r{};
      found = src.queue_job && src.queue_job(job, queue, &r);
      if (found) {
        text = QueueJobDetailText(r, wrap);
        res = ExclusiveResources(r);
      }
    } else {
      JOBINFO r{};
      found = src.job && src.job(job, &r);
      if (found) text = JobDetailText(r, wrap, ReadFirstLine);
    }
    // A record that yields no text is treated as not found, so the text on screen is not replaced
    // by an empty one.
    found = found && !text.empty();
    // Posted to the application object rather than to the dialog: a call posted to a destroyed
    // dialog would be dropped and the wait cursor would stay. Only the newest request is applied.
    // After two quick clicks on Next, with generations 2 and 3, answer 2 is ignored whichever
    // comes first.
    QMetaObject::invokeMethod(qApp, [self, gen, found, text, res] {
      QApplication::restoreOverrideCursor();
      if (self && gen == self->generation_) self->Apply(found, text, res);
    });
  });
  // The thread object has no parent, so it deletes itself once its function has returned.
  connect(t, &QThread::finished, t, &QObject::deleteLater);
  t->start();
}

// Runs on the GUI thread for the newest request only. loaded is emitted on both ways out, so a
// listener learns of a failure too.
void JobDetailDialog::Apply(bool found, std::string text, std::vector<std::string> resources) {
  if (!found) {
    // The text stays as it was.
    Message(this, 196);
    emit loaded(false);
    return;
  }
  QString t = Cp(text);
  t.replace("\r\n", "\n");
  edit_->setPlainText(t);
  resources_ = std::move(resources);
  // Needs both the queue list and at least one exclusive resource in the record just shown.
  release_->setEnabled(queue_list_ && !resources_.empty());
  emit loaded(true);
}

// The step function gets only the direction; job and queue are its outputs, so the place in the
// list is kept on its side. False or job 0 means there is no neighbour, and the dialog stays on
// the present job.
void JobDetailDialog::Prev() {
  DWORD job = 0;
  std::string queue;
  if (step_ && step_(-1, &job, &queue) && job) {
    job_ = job;
    queue_ = queue;
    Refresh();
  }
}

// The mirror of Prev with direction +1. The members change only after a valid answer, because
// Refresh reads them.
void JobDetailDialog::Next() {
  DWORD job = 0;
  std::string queue;
  if (step_ && step_(+1, &job, &queue) && job) {
    job_ = job;
    queue_ = queue;
    Refresh();
  }
}

void JobDetailDialog::Copy() { QApplication::clipboard()->setText(edit_->toPlainText()); }

// Undoes the disabling done at the click, under the same condition as in Apply, so the button does
// not come alive for a job without resources.
void JobDetailDialog::ReleaseDone() { release_->setEnabled(queue_list_ && !resources_.empty()); }

// ---- hide / show --------------------------------------------------------------

HideJobDialog::HideJobDialog(QWidget* parent, bool show_again,
                             std::vector<std::pair<DWORD, QString>> entries)
    : HideJobDialog(parent, U(show_again ? "ジョブ表示" : "ジョブ非表示"),
                    U(show_again ? "表示します。" : "非表示にします。"), std::move(entries)) {}

// The general form: caption and verb are free, so the same walk through a list of jobs can ask
// about other actions. Each entry pairs the job number, which is collected, with the text that is
// shown.
HideJobDialog::HideJobDialog(QWidget* parent, const QString& caption, const QString& verb,
                             std::vector<std::pair<DWORD, QString>> entries)
    : QDialog(parent), entries_(std::move(entries)) {
  setWindowTitle(caption);
  auto* v = new QVBoxLayout(this);
  auto* g = new QHBoxLayout;
  g->addWidget(new QLabel(U("業務名:"), this));
  business_ = new QLabel(this);
  business_->setMinimumWidth(240);
  g->addWidget(business_, 1);
  v->addLayout(g);
  v->addWidget(new QLabel(U("上記のジョブを%1よろしいですか？").arg(verb), this));
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  QPushButton* yes = Button(this, row, "はい(&Y)");
  QPushButton* no = Button(this, row, "いいえ(&N)");
  QPushButton* all = Button(this, row, "すべて(&A)");
  QPushButton* stop = Button(this, row, "中止");
  // With a single job "all" would mean the same as "yes".
  all->setEnabled(entries_.size() > 1);
  connect(yes, &QPushButton::clicked, this, &HideJobDialog::Yes);
  connect(no, &QPushButton::clicked, this, &HideJobDialog::No);
  connect(all, &QPushButton::clicked, this, &HideJobDialog::All);
  connect(stop, &QPushButton::clicked, this, &HideJobDialog::Stop);
  ShowCurrent();
}

QString HideJobDialog::shownBusiness() const { return business_->text(); }

// Shows the entry at at_, or closes the dialog when the list is used up. The dialog counts as
// accepted only if at least one job was confirmed.
void HideJobDialog::ShowCurrent() {
  if (at_ >= entries_.size()) {
    if (confirmed_.empty())
      reject();
    else
      accept();
    return;
  }
  business_->setText(entries_[at_].second);
}

// Collects the job number before moving on. The guard stops a further call after the last entry
// from reading past the end.
void HideJobDialog::Yes() {
  if (at_ >= entries_.size()) return;
  confirmed_.push_back(entries_[at_].first);
  ++at_;
  ShowCurrent();
}

// Leaves the current job out and goes on to the next; earlier answers stand.
void HideJobDialog::No() {
  ++at_;
  ShowCurrent();
}

// Takes the current job and those after it, but not the ones already declined: with five jobs,
// Yes, No and All confirm jobs 1, 3, 4 and 5.
void HideJobDialog::All() {
  while (at_ < entries_.size()) confirmed_.push_back(entries_[at_++].first);
  ShowCurrent();
}

// Ends the questions without losing earlier answers: after two times Yes it still accepts with
// those two jobs.
void HideJobDialog::Stop() {
  if (confirmed_.empty())
    reject();
  else
    accept();
}

// ---- submission ---------------------------------------------------------------

SubmitDetailDialog::SubmitDetailDialog(QWidget* parent, SubmitDetail* block)
    : QDialog(parent), block_(block) {
  setWindowTitle(U("詳細設定"));
  auto* g = new QGridLayout(this);
  int r = 0;
  g->addWidget(new QLabel(U("優先順位:"), this), r, 0);
  priority_ = new QComboBox(this);
  // The position in the list is the stored priority, so NORMAL is 2; reordering the texts would
  // change what is saved. The start methods below follow the same rule.
  priority_->addItems({"REALTIME", "HIGH", "NORMAL", "IDLE"});
  g->addWidget(priority_, r++, 1, 1, 3);
  keep_ = new QCheckBox(U("標準出力の監視(&O):"), this);
  g->addWidget(keep_, r++, 0, 1, 4);
  g->addWidget(new QLabel(U("ﾌｧｲﾙ名:"), this), r, 0);
  file_ = new QLineEdit(this);
  file_->setMaxLength(255);
  g->addWidget(file_, r++, 1, 1, 3);
  // The two radio buttons have the same parent, which is what makes Qt keep them exclusive.
  auto* over = new QRadioButton(U("上書き"), this);
  auto* app = new QRadioButton(U("追加"), this);
  overwrite_ = over;
  append_ = app;
  g->addWidget(over, r, 1);
  g->addWidget(app, r++, 2);
  limit_ = new QCheckBox(U("実行経過時間ﾀｲﾑｱｳﾄ(&T):"), this);
  g->addWidget(limit_, r++, 0, 1, 4);
  hours_ = new QLineEdit(this);
  hours_->setMaxLength(4);
  minutes_ = new QLineEdit(this);
  minutes_->setMaxLength(2);
  g->addWidget(hours_, r, 0);
  g->addWidget(new QLabel(U("時間"), this), r, 1);
  g->addWidget(minutes_, r, 2);
  g->addWidget(new QLabel(U("分"), this), r++, 3);
  g->addWidget(new QLabel(U("起動方式:"), this), r, 0);
  method_ = new QComboBox(this);
  method_->addItems({U("指定なし"), U("ｻｰﾋﾞｽｱｶｳﾝﾄで起動"), U("ﾛｸﾞｵﾝﾕｰｻﾞｱｶｳﾝﾄで起動")});
  g->addWidget(method_, r++, 1, 1, 3);
  auto* box = new QDialogButtonBox(this);
  QPushButton* ok = box->addButton(U("設定"), QDialogButtonBox::AcceptRole);
  box->addButton(U("ｷｬﾝｾﾙ"), QDialogButtonBox::RejectRole);
  g->addWidget(box, r, 0, 1, 4);
  connect(ok, &QPushButton::clicked, this, [this] {
    if (Confirm() == 0) accept();
  });
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // The caller's block is only read here. It is handed out for writing in Confirm, so cancelling
  // leaves it as it was.
  const DetailFields f = DetailFieldsOf(*block_);
  priority_->setCurrentIndex(f.priority);
  keep_->setChecked(f.keep_output);
  file_->setText(Cp(f.output_file));
  over->setChecked(!f.append);
  app->setChecked(f.append);
  limit_->setChecked(f.limit_on);
  hours_->setText(QString::fromStdString(f.hours));
  minutes_->setText(QString::fromStdString(f.minutes));
  method_->setCurrentIndex(f.start_method);
  // Enables the output fields and the time limit fields along with their check boxes. It is also
  // called once directly, because the boxes were set before the connections existed.
  auto sync = [this] {
    for (QWidget* w : {static_cast<QWidget*>(file_), overwrite_, append_}) w->setEnabled(keep_->isChecked());
    hours_->setEnabled(limit_->isChecked());
    minutes_->setEnabled(limit_->isChecked());
  };
  connect(keep_, &QCheckBox::toggled, this, sync);
  connect(limit_, &QCheckBox::toggled, this, sync);
  sync();
}

// Checks the wanted button instead of clearing the other: in an exclusive pair, checking one
// clears its partner, while the checked one cannot simply be switched off.
void SubmitDetailDialog::setAppend(bool on) {
  static_cast<QRadioButton*>(on ? append_ : overwrite_)->setChecked(true);
}

// Returns 0 when the fields were applied to the block, else the number of the message that was
// shown; the button closes the dialog only on 0.
int SubmitDetailDialog::Confirm() {
  DetailFields f;
  f.priority = priority_->currentIndex();
  f.keep_output = keep_->isChecked();
  f.append = static_cast<QRadioButton*>(append_)->isChecked();
  f.output_file = ToCp(file_->text());
  f.limit_on = limit_->isChecked();
  f.hours = hours_->text().trimmed().toStdString();
  f.minutes = minutes_->text().trimmed().toStdString();
  f.start_method = method_->currentIndex();
  const int m = ApplyDetailFields(f, block_);
  if (m) {
    Message(this, m);
    // The result is just a number, so the field to correct is worked out here: empty hours put the
    // focus on the hours, while hours "12" with refused minutes put it on the minutes.
    QLineEdit* bad = f.hours.empty() || f.hours.size() > 4 ? hours_ : minutes_;
    bad->setFocus();
    bad->selectAll();
  }
  return m;
}

SubmitDialog::SubmitDialog(QWidget* parent, SubmitSettings settings, const JobEntry* prefill)
    : QDialog(parent), settings_(std::move(settings)) {
  setWindowTitle(U("ジョブ投入"));
  auto* g = new QGridLayout(this);
  int r = 0;
  // A field with its "参照" button when browse is given.
  auto field = [&](const char* label, int limit, std::function<void(QLineEdit*)> browse = nullptr) {
    g->addWidget(new QLabel(U(label), this), r, 0);
    auto* e = new QLineEdit(this);
    e->setMaxLength(limit);
    e->setMinimumWidth(320);
    g->addWidget(e, r, 1);
    if (browse) {
      auto* b = new QPushButton(U("参照"), this);
      b->setAutoDefault(false);
      g->addWidget(b, r, 2);
      // Field and browse function are captured by value, because the click comes long after this
      // constructor's locals are gone.
      connect(b, &QPushButton::clicked, this, [e, browse] { browse(e); });
    }
    ++r;
    return e;
  };
  business_ = field("業務名(T):", 32);
  job_ = field("ｼﾞｮﾌﾞ名(J):", 255, [this](QLineEdit* e) {
    const QString p = QFileDialog::getOpenFileName(this, U("ジョブ名参照"), e->text());
    if (p.isEmpty()) return;
    e->setText(p);
    // run_dir_ is created further down, which is fine as this runs only on a click. A chosen job
    // always sets the run folder, but fills the business name only when that is still empty.
    run_dir_->setText(Cp(FolderOfPath(ToCp(p))));
    if (business_->text().isEmpty()) business_->setText(Cp(BusinessOfPath(ToCp(p))));
  });
  parameters_ = field("ﾊﾟﾗﾒｰﾀ(P):", 255);
  run_dir_ = field("実行ﾃﾞｨﾚｸﾄﾘ(D):", 255, [this](QLineEdit* e) {
    const QString p = QFileDialog::getExistingDirectory(this, QString(), e->text());
    if (!p.isEmpty()) e->setText(p);
  });
  // The field exists even when hidden: browsing for a job and dropping a file still fill it, and
  // Execute passes its text on together with the settings.
  run_dir_->setVisible(settings_.run_dir);
  auto choose_queue = [this](QLineEdit* e) {
    // The client library's job queue dialog over the monitored server.
    char queue[64] = {};
    const std::string typed = ToCp(e->text());
    // Copies at most 63 bytes of the typed name, always terminated, as the starting choice of the
    // queue dialog.
    std::snprintf(queue, sizeof queue, "%s", typed.c_str());
    if (OpenJobQueDlgEx(this, settings_.server.c_str(), settings_.rights_server.c_str(), queue, 1, 0) == 1)
      e->setText(Cp(queue));
  };
  // A fixed queue has no browse button and is read-only; Clear and the prefill leave it alone as
  // well, so the name from the settings is what gets submitted.
  queue_ = settings_.fixed_queue ? field("ｼﾞｮﾌﾞｷｭｰ名:", 15) : field("ｼﾞｮﾌﾞｷｭｰ名(A):", 15, choose_queue);
  if (settings_.fixed_queue) {
    queue_->setText(Cp(settings_.fixed_queue_name));
    queue_->setReadOnly(true);
  }
  auto* row = new QHBoxLayout;
  g->addLayout(row, r, 0, 1, 2);
  ok_ = Button(this, row, "実行");
  QPushButton* cancel = Button(this, row, "ｷｬﾝｾﾙ");
  QPushButton* clear = Button(this, row, "ｸﾘｱ");
  QPushButton* detail = Button(this, row, "詳細設定...");
  connect(ok_, &QPushButton::clicked, this, &SubmitDialog::Execute);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(clear, &QPushButton::clicked, this, &SubmitDialog::Clear);
  connect(detail, &QPushButton::clicked, this, [this] {
    // Works directly on detail_. The result of exec needs no test, since cancelling leaves the
    // block unchanged.
    SubmitDetailDialog d(this, &detail_);
    d.exec();
  });
  // Leaving the job name fills an empty business name.
  connect(job_, &QLineEdit::editingFinished, this, [this] {
    if (business_->text().isEmpty() && !job_->text().isEmpty())
      business_->setText(Cp(BusinessOfPath(ToCp(job_->text()))));
  });
  // Repeats an earlier job: business name, command and queue are taken over, while parameters and
  // run folder stay empty.
  if (prefill) {
    business_->setText(Cp(prefill->business));
    job_->setText(Cp(prefill->command));
    if (!settings_.fixed_queue) queue_->setText(Cp(prefill->queue));
    // Values without an entry in the detail dialog's lists are replaced: a priority of 7 becomes 2
    // (NORMAL), a start method of 5 becomes 0.
    detail_.priority = prefill->priority <= 3 ? prefill->priority : 2;
    detail_.start_method = prefill->start_method <= 2 ? prefill->start_method : 0;
  }
}

void SubmitDialog::FillFromFile(const QString& path) {
  // A file dropped on the monitor: the job is that file, run in its folder,
  // its business name the file name without extension.
  const std::string p = ToCp(path);
  job_->setText(path);
  // Unlike the browse button, a dropped file replaces a business name that is already there.
  // Parameters and queue are kept.
  business_->setText(Cp(BusinessOfPath(p)));
  run_dir_->setText(Cp(FolderOfPath(p)));
}

// Resets the hidden details along with the visible fields, so that no earlier priority or output
// file goes along with the next job.
void SubmitDialog::Clear() {
  for (QLineEdit* e : {business_, job_, parameters_, run_dir_}) e->clear();
  if (!settings_.fixed_queue) queue_->clear();
  detail_ = SubmitDetail{};
  detail_.limit_minutes = 0;
}

// Returns true when the job was handed over, not when it was accepted. The disabled button doubles
// as the mark of an outstanding answer: it is set before the signal, and Answered clears it, so
// the same job cannot be sent twice by a second call.
bool SubmitDialog::Execute() {
  if (!ok_->isEnabled()) return false;  // an answer is still outstanding
  SubmitFields f{ToCp(business_->text()), ToCp(job_->text()), ToCp(parameters_->text()),
                 ToCp(run_dir_->text()), ToCp(queue_->text())};
  built_ = BuildSubmission(f, detail_, settings_);
  // A refused form leaves the button enabled, as nothing was sent and no answer will come.
  if (built_.message) {
    Message(this, built_.message);
    job_->setFocus();
    return false;
  }
  ok_->setEnabled(false);
  emit submit(built_.job);
  return true;
}

void SubmitDialog::Answered(bool accepted) {
  // Comes first on both outcomes, otherwise a refused job could not be sent again.
  ok_->setEnabled(true);
  // A refused submission keeps the dialog and its fields, so the operator
  // can correct them; the refusal's message has been shown.
  if (accepted) accept();
}

// ---- standard output ----------------------------------------------------------

StdoutDialog::StdoutDialog(QWidget* parent, const QString& business, const std::string& local_path,
                           bool named)
    : QDialog(parent), named_(named) {
  setWindowTitle(U("標準出力表示"));
  auto* v = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel(U("業務名:"), this));
  auto* biz = new QLineEdit(business, this);
  biz->setReadOnly(true);
  top->addWidget(biz, 1);
  page_ = new QLabel(this);
  top->addWidget(page_);
  v->addLayout(top);
  text_ = new QPlainTextEdit(this);
  text_->setReadOnly(true);
  text_->setFont(Fixed());
  text_->setStyleSheet("background: white");
  text_->setMinimumSize(600, 360);
  v->addWidget(text_);
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  prev_ = Button(this, row, "前ﾃﾞｰﾀ(&P)");
  next_ = Button(this, row, "次ﾃﾞｰﾀ(&N)");
  refresh_ = Button(this, row, "再表示");
  discard_ = Button(this, row, "ﾃﾞｰﾀ破棄");
  QPushButton* close = Button(this, row, "閉じる");
  connect(prev_, &QPushButton::clicked, this, &StdoutDialog::Prev);
  connect(next_, &QPushButton::clicked, this, &StdoutDialog::Next);
  connect(refresh_, &QPushButton::clicked, this, &StdoutDialog::Refresh);
  connect(discard_, &QPushButton::clicked, this, &StdoutDialog::Discard);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  // A failed open does not end the constructor. The message number is kept in open_message_
  // instead of being shown, and the window is still built from whatever the pager holds.
  switch (pager_.Open(local_path)) {
    case OpenResult::Ok: break;
    case OpenResult::Locked: open_message_ = 90; break;
    case OpenResult::Missing: open_message_ = 91; break;
    case OpenResult::Unreadable: open_message_ = 92; break;
  }
  // Output under a name of its own cannot be discarded from here, nor can a file that did not
  // open.
  discard_->setEnabled(!named_ && open_message_ == 0);
  Show();
}

QString StdoutDialog::text() const { return text_->toPlainText(); }
QString StdoutDialog::pageLabel() const { return page_->text(); }

// Brings text, page label and the two paging buttons in line with the pager. Whatever moves or
// reloads the pager calls this afterwards, otherwise the buttons would allow steps that do not
// exist.
void StdoutDialog::Show() {
  text_->setPlainText(Cp(pager_.text()));
  page_->setText(QString("P.%1").arg(pager_.page()));
  next_->setEnabled(pager_.has_next());
  prev_->setEnabled(pager_.has_prev());
}

void StdoutDialog::Next() {
  pager_.Next();
  Show();
}

void StdoutDialog::Prev() {
  pager_.Prev();
  Show();
}

void StdoutDialog::Refresh() {
  // Setting the text scrolls the view to the top, so the position is taken first and put back
  // last. If the output has become shorter, the scroll bar limits the value to its range.
  const int line = text_->verticalScrollBar()->value();
  // After a failed reload the message appears and the pager's present state is shown all the same.
  if (!pager_.Refresh()) Message(this, 92);
  Show();
  text_->verticalScrollBar()->setValue(line);
}

// Returns true only when the data is gone. False covers named output, a "no" to the question and a
// failed removal, which alone brings up message 93.
bool StdoutDialog::Discard() {
  if (named_) return false;
  // A confirm_ function, when set, answers in place of the message box.
  const bool yes = confirm_ ? confirm_()
                            : gui::ShowNumberedMessage(this, MonitorMessages(), 403, gui::MessageKind::Question);
  if (!yes) return false;
  if (!pager_.Discard()) {
    Message(this, 93);
    return false;
  }
  text_->clear();
  // With the data discarded there is nothing left to page through or reload, so only closing
  // remains.
  for (QPushButton* b : {prev_, next_, refresh_, discard_}) b->setEnabled(false);
  return true;
}

// ---- reconnection ---------------------------------------------------------------

ReconnectDialog::ReconnectDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(U("再接続中"));
  setModal(false);
  auto* v = new QVBoxLayout(this);
  v->addWidget(new QLabel(U("TAVOサーバと再接続しています"), this));
  attempt_ = new QLabel(this);
  v->addWidget(attempt_);
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  QPushButton* cancel = Button(this, row, "キャンセル");
  connect(cancel, &QPushButton::clicked, this, [this] {
    emit cancelled();
    close();
  });
}

// Attempt 2 of 5 reads "2 / 5".
void ReconnectDialog::setAttempt(int n, int of) { attempt_->setText(QString("%1 / %2").arg(n).arg(of)); }

// ---- search ---------------------------------------------------------------------

SearchDialog::SearchDialog(QWidget* parent, ListType type, const SearchForm& initial, std::string ini,
                           bool may_name_users)
    : QDialog(parent), type_(type), ini_(std::move(ini)) {
  // The queue search lacks the times, elapsed time, runner, priority, start method, end code and
  // schedule rows. setForm and form therefore test the widgets before using them.
  const bool jobs = type == ListType::Jobs;
  setWindowTitle(U("検索条件 - %1").arg(U(jobs ? "ジョブ情報" : "ジョブキュー情報")));
  auto* g = new QGridLayout(this);
  int r = 0;
  // Makes one row with a check box and an editable list of earlier entries of that kind from the
  // INI file. The row counter is shared by reference, so the order of the calls is the order on
  // screen.
  auto text = [&](const char* label, int limit, HistoryKind kind) {
    TextRow row{new QCheckBox(U(label), this), new QComboBox(this)};
    row.text->setEditable(true);
    row.text->lineEdit()->setMaxLength(limit);
    for (const std::string& h : ReadHistory(ini_, kind)) row.text->addItem(Cp(h));
    g->addWidget(row.on, r, 0);
    g->addWidget(row.text, r++, 1, 1, 6);
    return row;
  };
  auto num = [&](int w) {
    auto* e = new QLineEdit(this);
    e->setMaxLength(2);
    e->setMaximumWidth(w);
    return e;
  };
  auto when = [&](const char* label) {
    WhenRow w{};
    w.on = new QCheckBox(U(label), this);
    w.date_only = new QCheckBox(U("日付のみ:"), this);
    w.time_only = new QCheckBox(U("時刻のみ:"), this);
    w.month = num(36);
    w.day = num(36);
    w.hour = num(36);
    w.minute = num(36);
    w.compare = new QComboBox(this);
    w.compare->addItems({U("のみ"), U("から"), U("まで")});
    g->addWidget(w.on, r, 0);
    g->addWidget(w.month, r, 1);
    g->addWidget(w.day, r, 2);
    g->addWidget(w.hour, r, 3);
    g->addWidget(w.minute, r, 4);
    g->addWidget(w.compare, r, 5);
    auto* opts = new QHBoxLayout;
    opts->addWidget(w.date_only);
    opts->addWidget(w.time_only);
    g->addLayout(opts, r++, 6);
    // Each field is checked when the focus leaves it (message 115, 116 or 4)
    // and written back as two digits.
    auto check = [this](QLineEdit* e, DateField f) {
      connect(e, &QLineEdit::editingFinished, this, [this, e, f] {
        // Runs in the same way for the four parts of a date; the kind of field decides the allowed
        // range. The text is selected so that typing replaces the wrong value.
        const int m = CheckDateField(f, e->text().trimmed().toStdString());
        if (m) {
          Message(this, m);
          e->setFocus();
          e->selectAll();
        } else if (!e->text().trimmed().isEmpty()) {
          // "7" becomes "07". An empty field is skipped, because converting it would give "00" and
          // turn "not given" into a value.
          e->setText(QString("%1").arg(e->text().trimmed().toInt(), 2, 10, QChar('0')));
        }
      });
    };
    check(w.month, DateField::Month);
    check(w.day, DateField::Day);
    check(w.hour, DateField::Hour);
    check(w.minute, DateField::Minute);
    // The two parts exclude each other.
    connect(w.date_only, &QCheckBox::toggled, this, [w](bool on) {
      // Clearing the other box runs its own handler, which enables the month and day again, before
      // the hour and minute are disabled here. The row is captured by value: it holds only widget
      // pointers, so the copy stays usable after the builder has returned.
      if (on) w.time_only->setChecked(false);
      w.hour->setEnabled(!on);
      w.minute->setEnabled(!on);
    });
    connect(w.time_only, &QCheckBox::toggled, this, [w](bool on) {
      // The same in the other direction. Without the exclusion, both boxes together would leave
      // all four fields disabled.
      if (on) w.date_only->setChecked(false);
      w.month->setEnabled(!on);
      w.day->setEnabled(!on);
    });
    return w;
  };
  business = text("業務名:", 32, HistoryKind::Business);
  job_name = text("ｼﾞｮﾌﾞ名:", 32, HistoryKind::Job);
  queue = text("ｼﾞｮﾌﾞｷｭｰ:", 15, HistoryKind::Queue);
  user = text("ﾕｰｻﾞ名:", 40, HistoryKind::User);
  // Other users' names only with the right to see their jobs.
  user.on->setEnabled(may_name_users);
  user.text->setEnabled(may_name_users);
  if (jobs) {
    start = when("開始:");
    end = when("終了:");
    elapsed_on = new QCheckBox(U("経過時間:"), this);
    hours = num(36);
    minutes = num(36);
    seconds = num(36);
    elapsed_compare = new QComboBox(this);
    elapsed_compare->addItems({U("のみ"), U("以上"), U("以下")});
    g->addWidget(elapsed_on, r, 0);
    g->addWidget(hours, r, 1);
    g->addWidget(minutes, r, 2);
    g->addWidget(seconds, r, 3);
    g->addWidget(elapsed_compare, r++, 5);
    runner = text("稼働ﾏｼﾝ:", 15, HistoryKind::Runner);
  } else {
    // Null widgets mark the row as absent for setForm and form.
    runner = {nullptr, nullptr};
  }
  submitter = text("投入ﾏｼﾝ:", 15, HistoryKind::Submitter);
  state_on = new QCheckBox(U("状態:"), this);
  state = new QComboBox(this);
  // The number of entries taken from the word table of each list type. The index chosen here is
  // what goes into the form as the state.
  const int states = jobs ? 12 : 13;
  for (int i = 0; i < states; ++i) state->addItem(Cp(jobs ? kJobStateWords[i] : kQueueStateWords[i]));
  g->addWidget(state_on, r, 0);
  g->addWidget(state, r++, 1, 1, 3);
  if (jobs) {
    priority_on = new QCheckBox(U("優先順位:"), this);
    priority = new QComboBox(this);
    priority->addItems({"REALTIME", "HIGH", "NORMAL", "IDLE"});
    g->addWidget(priority_on, r, 0);
    g->addWidget(priority, r++, 1, 1, 3);
    method_on = new QCheckBox(U("起動方式:"), this);
    method = new QComboBox(this);
    method->addItems({"-----", U("ｻｰﾋﾞｽ"), U("ﾛｸﾞｵﾝ")});
    g->addWidget(method_on, r, 0);
    g->addWidget(method, r++, 1, 1, 3);
    end_code_on = new QCheckBox(U("終了ｺｰﾄﾞ:"), this);
    end_low = new QLineEdit(this);
    end_low->setMaxLength(8);
    end_high = new QLineEdit(this);
    end_high->setMaxLength(8);
    g->addWidget(end_code_on, r, 0);
    g->addWidget(end_low, r, 1, 1, 2);
    g->addWidget(new QLabel(U("～"), this), r, 3);
    g->addWidget(end_high, r++, 4, 1, 2);
    scheduled = new QCheckBox(U("ｽｹｼﾞｭｰﾙ設定業務"), this);
    g->addWidget(scheduled, r++, 0, 1, 3);
  }
  auto* box = new QDialogButtonBox(this);
  QPushButton* ok = box->addButton(U("実行"), QDialogButtonBox::AcceptRole);
  box->addButton(U("ｷｬﾝｾﾙ"), QDialogButtonBox::RejectRole);
  g->addWidget(box, r, 0, 1, 7);
  // The dialog closes only after the form has been turned into a condition; otherwise it stays
  // open for correction.
  connect(ok, &QPushButton::clicked, this, [this] {
    if (Execute()) accept();
  });
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // Comes last because it writes to all the widgets created above.
  setForm(initial);
}

// Rows that this list type does not have are skipped. The group of priority, start method, end
// code and schedule is created together, so testing the priority list stands for all of them.
void SearchDialog::setForm(const SearchForm& f) {
  auto text = [](TextRow& row, const SearchForm::Text& t) {
    if (!row.on) return;
    row.on->setChecked(t.on);
    row.text->setEditText(Cp(t.text));
  };
  text(business, f.business);
  text(job_name, f.job_name);
  text(queue, f.queue);
  text(user, f.user);
  text(runner, f.runner);
  text(submitter, f.submitter);
  auto when = [](WhenRow& w, const SearchForm::When& x) {
    if (!w.on) return;
    w.on->setChecked(x.on);
    // The order matters through the handlers of these boxes: if a form has both marks set, the
    // second call clears the first, and "time only" wins.
    w.date_only->setChecked(x.date_only);
    w.time_only->setChecked(x.time_only);
    w.month->setText(QString::fromStdString(x.month));
    w.day->setText(QString::fromStdString(x.day));
    w.hour->setText(QString::fromStdString(x.hour));
    w.minute->setText(QString::fromStdString(x.minute));
    w.compare->setCurrentIndex(x.compare);
  };
  when(start, f.start);
  when(end, f.end);
  if (elapsed_on) {
    elapsed_on->setChecked(f.elapsed_on);
    hours->setText(QString::fromStdString(f.hours));
    minutes->setText(QString::fromStdString(f.minutes));
    seconds->setText(QString::fromStdString(f.seconds));
    elapsed_compare->setCurrentIndex(f.elapsed_compare);
  }
  state_on->setChecked(f.state_on);
  state->setCurrentIndex(f.state);
  if (priority) {
    priority_on->setChecked(f.priority_on);
    priority->setCurrentIndex(f.priority);
    method_on->setChecked(f.method_on);
    method->setCurrentIndex(f.method);
    end_code_on->setChecked(f.end_code_on);
    end_low->setText(QString::fromStdString(f.end_low));
    end_high->setText(QString::fromStdString(f.end_high));
    scheduled->setChecked(f.scheduled_only);
  }
}

// Reads the widgets without checking them; that is left to Execute. Numbers and dates are trimmed,
// names are taken as typed, and absent rows keep the defaults of the form.
SearchForm SearchDialog::form() const {
  SearchForm f;
  auto text = [](const TextRow& row, SearchForm::Text* t) {
    if (!row.on) return;
    // A box that is checked but disabled counts as off, so a prefilled user name is not searched
    // for without the right to name users.
    t->on = row.on->isChecked() && row.on->isEnabled();
    t->text = ToCp(row.text->currentText());
  };
  text(business, &f.business);
  text(job_name, &f.job_name);
  text(queue, &f.queue);
  text(user, &f.user);
  text(runner, &f.runner);
  text(submitter, &f.submitter);
  auto when = [](const WhenRow& w, SearchForm::When* x) {
    if (!w.on) return;
    x->on = w.on->isChecked();
    x->date_only = w.date_only->isChecked();
    x->time_only = w.time_only->isChecked();
    x->month = w.month->text().trimmed().toStdString();
    x->day = w.day->text().trimmed().toStdString();
    x->hour = w.hour->text().trimmed().toStdString();
    x->minute = w.minute->text().trimmed().toStdString();
    x->compare = w.compare->currentIndex();
  };
  when(start, &f.start);
  when(end, &f.end);
  if (elapsed_on) {
    f.elapsed_on = elapsed_on->isChecked();
    f.hours = hours->text().trimmed().toStdString();
    f.minutes = minutes->text().trimmed().toStdString();
    f.seconds = seconds->text().trimmed().toStdString();
    f.elapsed_compare = elapsed_compare->currentIndex();
  }
  f.state_on = state_on->isChecked();
  f.state = state->currentIndex();
  if (priority) {
    f.priority_on = priority_on->isChecked();
    f.priority = priority->currentIndex();
    f.method_on = method_on->isChecked();
    f.method = method->currentIndex();
    f.end_code_on = end_code_on->isChecked();
    f.end_low = end_low->text().trimmed().toStdString();
    f.end_high = end_high->text().trimmed().toStdString();
    f.scheduled_only = scheduled->isChecked();
  }
  return f;
}

// The fields have no year, so the current local one goes along with the form. On success the
// condition is stored and the entries are remembered, if an INI file was given; a refused form
// leaves both alone.
bool SearchDialog::Execute() {
  const SearchForm f = form();
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900, so 124 stands for 2024.
  const FormResult r = BuildCondition(f, type_, tm.tm_year + 1900);
  if (r.message) {
    Message(this, r.message);
    return false;
  }
  condition_ = r.condition;
  if (!ini_.empty()) RememberForm(ini_, f);
  return true;
}

ConditionDialog::ConditionDialog(QWidget* parent, const QString& title, ListType type,
                                 const std::vector<SearchCondition>& chain)
    : QDialog(parent) {
  setWindowTitle(U("検索条件"));
  auto* v = new QVBoxLayout(this);
  // Keeps a long title from stretching the window.
  v->addWidget(new QLabel(title.left(100), this));
  list_ = new QListWidget(this);
  list_->setFont(Fixed());
  list_->setMinimumSize(520, 240);
  v->addWidget(list_);
  // The conditions of a chain are listed one after the other in its order, each with as many lines
  // as it needs.
  for (const SearchCondition& c : chain)
    for (const std::string& line : ConditionLines(c, type)) list_->addItem(Cp(line));
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  QPushButton* close = Button(this, row, "閉じる");
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

QStringList ConditionDialog::lines() const {
  QStringList out;
  for (int i = 0; i < list_->count(); ++i) out << list_->item(i)->text();
  return out;
}

// ---- columns --------------------------------------------------------------------

ColumnWidthDialog::ColumnWidthDialog(QWidget* parent, int kind, int width)
    : QDialog(parent), kind_(kind), width_(width) {
  setWindowTitle(U("桁数"));
  auto* g = new QGridLayout(this);
  g->addWidget(new QLabel(Cp(ColumnDialogTitle(kind)), this), 0, 0, 1, 2);
  g->addWidget(new QLabel(U("桁数(&L)"), this), 1, 0);
  edit_ = new QSpinBox(this);
  const auto [lo, hi] = WidthRange(kind);
  // The field takes any number; the range is checked on OK.
  edit_->setRange(-999, 999);
  edit_->setValue(width);
  g->addWidget(edit_, 1, 1);
  auto* box = new QDialogButtonBox(this);
  QPushButton* ok = box->addButton(QDialogButtonBox::Ok);
  box->addButton(U("ｷｬﾝｾﾙ"), QDialogButtonBox::RejectRole);
  g->addWidget(box, 2, 0, 1, 2);
  (void)lo;
  (void)hi;
  // Passes the text rather than the spin box's number, so that Confirm judges what was typed.
  connect(ok, &QPushButton::clicked, this, [this] {
    if (Confirm(edit_->text())) accept();
  });
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Stores the width only if the text is a number within the limits of this kind, both ends
// included. Otherwise message 167 is shown and the earlier width stays.
bool ColumnWidthDialog::Confirm(const QString& typed) {
  bool ok = false;
  const int v = typed.trimmed().toInt(&ok);
  const auto [lo, hi] = WidthRange(kind_);
  if (!ok || v < lo || v > hi) {
    Message(this, 167);
    return false;
  }
  width_ = v;
  return true;
}

ColumnDialog::ColumnDialog(QWidget* parent, ListType type, ColumnSet set)
    : QDialog(parent), type_(type), result_(set) {
  setWindowTitle(U("表示項目設定 - %1").arg(U(type == ListType::Jobs ? "ジョブ情報" : "ジョブキュー情報")));
  auto* g = new QGridLayout(this);
  g->addWidget(new QLabel(U("項目"), this), 0, 0);
  g->addWidget(new QLabel(U("表示項目"), this), 0, 2);
  hidden_ = new QListWidget(this);
  shown_ = new QListWidget(this);
  hidden_->setFont(Fixed());
  shown_->setFont(Fixed());
  hidden_->setMinimumSize(220, 300);
  shown_->setMinimumSize(220, 300);
  g->addWidget(hidden_, 1, 0, 4, 1);
  g->addWidget(shown_, 1, 2, 4, 1);
  auto* mid = new QVBoxLayout;
  QPushButton* add = Button(this, mid, "<< 追加(&A)");
  QPushButton* remove = Button(this, mid, "削除(&D) >>");
  QPushButton* width = Button(this, mid, "桁数変更...");
  mid->addStretch();
  g->addLayout(mid, 1, 1, 4, 1);
  auto* box = new QDialogButtonBox(this);
  QPushButton* ok = box->addButton(U("設定"), QDialogButtonBox::AcceptRole);
  box->addButton(U("ｷｬﾝｾﾙ"), QDialogButtonBox::RejectRole);
  g->addWidget(box, 5, 0, 1, 3);
  // Filters the stored set and then tells which kinds are left over for the hidden list. Unknown
  // and repeated kinds are dropped: 3, -1, 3 shows column 3 once.
  std::vector<bool> used(kColumnKinds, false);
  for (const Column& c : set) {
    if (c.kind < 0 || c.kind >= kColumnKinds || used[c.kind]) continue;
    used[c.kind] = true;
    // A column of fixed size gets its default width, whatever the stored set says.
    Fill(shown_, c.kind, Resizable(c.kind) ? c.width : DefaultWidth(c.kind));
  }
  // Only kinds offered for this list type can be added, so a job column does not turn up among the
  // choices for queues unless it is offered there.
  for (int k = 0; k < kColumnKinds; ++k)
    if (!used[k] && Offered(type, k)) Fill(hidden_, k, DefaultWidth(k));
  connect(add, &QPushButton::clicked, this, &ColumnDialog::Add);
  connect(remove, &QPushButton::clicked, this, &ColumnDialog::Remove);
  connect(hidden_, &QListWidget::itemDoubleClicked, this, &ColumnDialog::Add);
  connect(shown_, &QListWidget::itemDoubleClicked, this, &ColumnDialog::Remove);
  connect(width, &QPushButton::clicked, this, [this] {
    QListWidgetItem* it = shown_->currentItem();
    // Nothing selected, or a column of fixed size: the button then does nothing.
    if (!it || !Resizable(it->data(Qt::UserRole).toInt())) return;
    ColumnWidthDialog d(this, it->data(Qt::UserRole).toInt(), it->data(Qt::UserRole + 1).toInt());
    if (d.exec() == QDialog::Accepted) SetWidth(d.width());
  });
  connect(ok, &QPushButton::clicked, this, [this] {
    if (Confirm()) accept();
  });
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Kind and width are kept as item data, and Confirm reads only those; the text is for display. The
// width is written into the text only on the shown side and only where it can be changed.
void ColumnDialog::Fill(QListWidget* list, int kind, int width) {
  QString text = Cp(ColumnDialogTitle(kind));
  if (list == shown_ && Resizable(kind)) text += U("　%1桁").arg(width);
  auto* it = new QListWidgetItem(text);
  it->setData(Qt::UserRole, kind);
  it->setData(Qt::UserRole + 1, width);
  list->addItem(it);
}

// Moves the selected kind to the shown list, above the row selected there, or to the end when none
// is. With A, B, C shown and B selected, adding X gives A, X, B, C.
void ColumnDialog::Add() {
  QListWidgetItem* it = hidden_->currentItem();
  if (!it) return;
  const int kind = it->data(Qt::UserRole).toInt();
  const int width = it->data(Qt::UserRole + 1).toInt();
  const int at = shown_->currentRow();
  // takeItem hands the item over to the caller, so it must be deleted here. Kind and width are
  // read beforehand because the item is gone after this line.
  delete hidden_->takeItem(hidden_->row(it));
  Fill(shown_, kind, width);
  // Fill always appends, so the new item is taken off the end and put in at the remembered row.
  if (at >= 0) shown_->insertItem(at, shown_->takeItem(shown_->count() - 1));
}

// A changed width is lost on the way: the column goes to the end of the hidden list with its
// default width and comes back with that.
void ColumnDialog::Remove() {
  QListWidgetItem* it = shown_->currentItem();
  if (!it) return;
  const int kind = it->data(Qt::UserRole).toInt();
  delete shown_->takeItem(shown_->row(it));
  Fill(hidden_, kind, DefaultWidth(kind));
}

// Checks the range again, since it does not rely on the width dialog having done so. Data and text
// are changed together, otherwise the list would show another width than the one that Confirm
// collects.
bool ColumnDialog::SetWidth(int width) {
  QListWidgetItem* it = shown_->currentItem();
  if (!it) return false;
  const int kind = it->data(Qt::UserRole).toInt();
  const auto [lo, hi] = WidthRange(kind);
  if (!Resizable(kind) || width < lo || width > hi) return false;
  it->setData(Qt::UserRole + 1, width);
  it->setText(Cp(ColumnDialogTitle(kind)) + U("　%1桁").arg(width));
  return true;
}

bool ColumnDialog::Confirm() {
  if (shown_->count() == 0) return false;  // an empty set cannot be confirmed
  // Rebuilt from the list on each confirmation; the order of the rows becomes the order of the
  // columns.
  result_.clear();
  for (int i = 0; i < shown_->count(); ++i)
    result_.push_back({shown_->item(i)->data(Qt::UserRole).toInt(),
                       shown_->item(i)->data(Qt::UserRole + 1).toInt()});
  return true;
}

}  // namespace monitor

namespace monitor {

namespace {

QString Ux(const char* utf8) { return QString::fromUtf8(utf8); }
// Meant for the number fields, as the result is UTF-8. Names and paths go through ToCp instead.
std::string Text(const QLineEdit* e) { return e->text().trimmed().toStdString(); }

}  // namespace

QColor UpdateColor(int index) {
  // The colour table as 0xBBGGRR values.
  static const unsigned kTable[10] = {0xFF0000, 0x0000FF, 0x80FF00, 0x00FFFF, 0xFF00FF,
                                      0x00FF00, 0x8000FF, 0xA4A0A0, 0xFFFFFF, 0x000000};
  // An index outside 0 to 9 falls back to entry 0. Red is in the low byte, so entry 0, 0xFF0000,
  // comes out as QColor(0, 0, 255), a blue.
  const unsigned v = kTable[index < 0 || index > 9 ? 0 : index];
  return QColor(v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF);
}

// ---- operating environment -------------------------------------------------------

EnvDialog::EnvDialog(QWidget* parent, const MonitorSettings& settings)
    : QDialog(parent),
      watch_(settings.watch_file),
      ex_use_(settings.ex_use),
      ranges_(ReadEnvRanges(settings.watch_file)),
      stored_days_(settings.start_day),
      stored_edit_(settings.edit) {
  setWindowTitle(Ux("動作環境設定"));
  auto* v = new QVBoxLayout(this);
  tabs = new QTabWidget(this);
  v->addWidget(tabs);
  auto* show = new QWidget(tabs);
  auto* g = new QGridLayout(show);
  int row = 0;
  auto check = [&](const char* text) { return new QCheckBox(Ux(text), show); };
  auto edit = [&](int max) {
    auto* e = new QLineEdit(show);
    // A maximum of 0 leaves the length unlimited.
    if (max) e->setMaxLength(max);
    return e;
  };
  update = check("自動更新(&U):");
  seconds = edit(4);
  g->addWidget(update, row, 0);
  g->addWidget(seconds, row, 1);
  g->addWidget(new QLabel(Ux("秒"), show), row++, 2);
  start_day_on = check("指定する(&F):");
  days = edit(3);
  g->addWidget(start_day_on, row, 0);
  g->addWidget(days, row, 1);
  g->addWidget(new QLabel(Ux("日前から"), show), row++, 2);
  run_dir = check("実行ﾃﾞｨﾚｸﾄﾘ指定(&D):");
  g->addWidget(run_dir, row++, 0);
  run_mac = check("ｼﾞｮﾌﾞｷｭｰ固定(&A):");
  queue = edit(15);
  g->addWidget(run_mac, row, 0);
  g->addWidget(queue, row, 1);
  queue_browse = new QPushButton(Ux("参照"), show);
  queue_browse->setAutoDefault(false);
  g->addWidget(queue_browse, row++, 2);
  // Both server names are copied into the handler, as the settings reference need not outlive the
  // constructor.
  connect(queue_browse, &QPushButton::clicked, this, [this, server = settings.server,
                                                      rights = settings.rights_server] {
    // The client library's job queue dialog over the monitored server.
    char name[64] = {};
    std::snprintf(name, sizeof name, "%s", ToCp(queue->text()).c_str());
    if (OpenJobQueDlgEx(this, server.c_str(), rights.c_str(), name, 1, 0) == 1) queue->setText(Cp(name));
  });
  tool_bar = check("ﾂｰﾙﾊﾞｰ表示(&T):");
  stat_bar = check("ｽﾃｰﾀｽﾊﾞｰ表示(&S):");
  g->addWidget(tool_bar, row++, 0);
  g->addWidget(stat_bar, row++, 0);
  colour = new QComboBox(show);
  // The entries have a picture and no text. Their index is the colour number stored in the form,
  // so they must stay in step with UpdateColor.
  for (int i = 0; i < 10; ++i) {
    QPixmap pm(40, 12);
    pm.fill(UpdateColor(i));
    colour->addItem(QIcon(pm), QString());
  }
  colour->setIconSize(QSize(40, 12));
  auto* colour_label = new QLabel(Ux("色(&R):"), show);
  colour_label->setBuddy(colour);
  g->addWidget(colour_label, row, 0);
  g->addWidget(colour, row++, 1);
  type = new QComboBox(show);
  type->addItems({Ux("文字"), Ux("背景"), Ux("下線")});
  auto* type_label = new QLabel(Ux("形式(&L):"), show);
  type_label->setBuddy(type);
  g->addWidget(type_label, row, 0);
  g->addWidget(type, row++, 1);
  edit_sel = check("使用する(&B):");
  editor = edit(256);
  g->addWidget(edit_sel, row, 0);
  g->addWidget(editor, row, 1);
  editor_browse = new QPushButton(Ux("参照"), show);
  editor_browse->setAutoDefault(false);
  g->addWidget(editor_browse, row++, 2);
  connect(editor_browse, &QPushButton::clicked, this, [this] {
    const QString p = QFileDialog::getOpenFileName(this, Ux("ファイル名"), editor->text());
    if (!p.isEmpty()) editor->setText(p.left(256));
  });
  job_nest = check("ｼﾞｮﾌﾞ情報をﾈｽﾄ(&J):");
  detail_nest = check("詳細情報をﾈｽﾄ(&N):");
  g->addWidget(job_nest, row++, 0);
  g->addWidget(detail_nest, row++, 0);
  vexo = check("拡張機能(&E):");
  g->addWidget(vexo, row++, 0);
  // The box is hidden but still exists, so form and setForm can use it; both treat it as off while
  // the extension is not in use.
  if (!ex_use_) vexo->hide();
  font_button = new QPushButton(Ux("フォント"), show);
  font_button->setAutoDefault(false);
  g->addWidget(font_button, row++, 0);
  connect(font_button, &QPushButton::clicked, this, [this] {
    bool ok = false;
    const QFont f = QFontDialog::getFont(&ok, font_.family().isEmpty() ? Fixed() : font_, this, QString(),
                                         QFontDialog::MonospacedFonts);
    // A chosen font is only remembered here. It is written in Ok, so cancelling the whole dialog
    // drops it.
    if (ok) {
      font_ = f;
      font_picked_ = true;
    }
  });
  tabs->addTab(show, Ux("表示"));

  auto* gantt = new QWidget(tabs);
  auto* gg = new QGridLayout(gantt);
  hour_on = new QCheckBox(Ux("指定する(&O):"), gantt);
  hour = new QLineEdit(gantt);
  hour->setMaxLength(2);
  gg->addWidget(hour_on, 0, 0);
  gg->addWidget(hour, 0, 1);
  gg->addWidget(new QLabel(Ux("時"), gantt), 0, 2);
  narrow = new QRadioButton(Ux("狭い(&S)"), gantt);
  wide = new QRadioButton(Ux("広い(&W):"), gantt);
  gg->addWidget(narrow, 1, 0);
  gg->addWidget(wide, 1, 1);
  tabs->addTab(gantt, Ux("ｶﾞﾝﾄﾁｬｰﾄ"));

  auto* buttons = new QHBoxLayout;
  v->addLayout(buttons);
  QPushButton* ok = Button(this, buttons, "OK");
  ok->setDefault(true);
  QPushButton* cancel = Button(this, buttons, "ｷｬﾝｾﾙ");
  QPushButton* reg = Button(this, buttons, "登録");
  QPushButton* def = Button(this, buttons, "既定値");
  connect(ok, &QPushButton::clicked, this, [this] { Ok(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(reg, &QPushButton::clicked, this, [this] { Register(); });
  connect(def, &QPushButton::clicked, this, [this] { Defaults(); });

  // These boxes affect other fields, so each change takes the whole form, adjusts it and writes it
  // back. setForm blocks the signals of the same six boxes, which keeps this handler from calling
  // itself.
  for (QCheckBox* c : {update, start_day_on, run_mac, edit_sel, job_nest, hour_on})
    connect(c, &QCheckBox::toggled, this, [this, c](bool on) {
      EnvForm f = form();
      if (c == update && !on) UncheckAutoUpdate(&f);
      // Switching the start day off puts back the number of days the dialog was opened with;
      // switching the editor on likewise brings back the stored editor.
      if (c == start_day_on && !on) f.start_day = std::to_string(stored_days_);
      if (c == edit_sel && on) f.edit = stored_edit_;
      if (c == job_nest) SetJobNest(&f, on);
      setForm(f);
    });
  // The handlers are connected by now, but setForm silences them, so the stored values arrive
  // without being adjusted.
  setForm(EnvFormOf(settings));
  gui::CenterOnScreen(this);
}

EnvForm EnvDialog::form() const {
  EnvForm f;
  f.update_mode = update->isChecked();
  f.auto_sec = Text(seconds);
  f.start_day_mode = start_day_on->isChecked();
  f.start_day = Text(days);
  f.run_dir = run_dir->isChecked();
  f.run_mac = run_mac->isChecked();
  f.mac_name = ToCp(queue->text().trimmed());
  f.tool_bar = tool_bar->isChecked();
  f.stat_bar = stat_bar->isChecked();
  f.update_color = colour->currentIndex();
  f.update_type = type->currentIndex();
  f.edit_sel = edit_sel->isChecked();
  f.edit = ToCp(editor->text());
  f.job_nest = job_nest->isChecked();
  // Nested details count only within nested job information, even if the disabled box is still
  // checked.
  f.detail_nest = f.job_nest && detail_nest->isChecked();
  f.vexo = ex_use_ && vexo->isChecked();
  f.org_time_mode = hour_on->isChecked();
  f.org_time = Text(hour);
  f.ruler_type = narrow->isChecked() ? 0 : 1;
  return f;
}

void EnvDialog::setForm(const EnvForm& f) {
  // Blocks the toggle handlers until this function returns. Without that, each setChecked would
  // read a half-filled form and write it back over the values still to be set.
  const QSignalBlocker b1(update), b2(start_day_on), b3(run_mac), b4(edit_sel), b5(job_nest), b6(hour_on);
  update->setChecked(f.update_mode);
  seconds->setText(QString::fromStdString(f.auto_sec));
  start_day_on->setChecked(f.start_day_mode);
  days->setText(QString::fromStdString(f.start_day));
  run_dir->setChecked(f.run_dir);
  run_mac->setChecked(f.run_mac);
  queue->setText(Cp(f.mac_name));
  tool_bar->setChecked(f.tool_bar);
  stat_bar->setChecked(f.stat_bar);
  colour->setCurrentIndex(f.update_color);
  type->setCurrentIndex(f.update_type);
  edit_sel->setChecked(f.edit_sel);
  editor->setText(Cp(f.edit));
  job_nest->setChecked(f.job_nest);
  detail_nest->setChecked(f.job_nest && f.detail_nest);
  vexo->setChecked(ex_use_ && f.vexo);
  hour_on->setChecked(f.org_time_mode);
  hour->setText(QString::fromStdString(f.org_time));
  narrow->setChecked(f.ruler_type == 0);
  wide->setChecked(f.ruler_type != 0);
  // With the signals blocked nothing else updates the enabled state, so it has to be done here.
  Enable();
}

void EnvDialog::Enable() {
  seconds->setEnabled(update->isChecked());
  days->setEnabled(start_day_on->isChecked());
  queue->setEnabled(run_mac->isChecked());
  queue_browse->setEnabled(run_mac->isChecked());
  editor->setEnabled(edit_sel->isChecked());
  editor_browse->setEnabled(edit_sel->isChecked());
  detail_nest->setEnabled(job_nest->isChecked());
  hour->setEnabled(hour_on->isChecked());
}

// Returns 0 for a valid form. Result 1 shows no message, yet it still makes Ok and Register
// refuse, as both test for 0.
int EnvDialog::Check() {
  int tab = -1;
  const int m = CheckEnvForm(form(), ranges_, &tab);
  if (m > 1) {
    Message(this, m);
    // The tab is brought to the front first, since a field on a hidden page cannot take the focus.
    tabs->setCurrentIndex(tab);
    // 160 belongs to the seconds, 161 to the days and the remaining messages to the hour on the
    // chart page.
    QLineEdit* field = m == 160 ? seconds : m == 161 ? days : hour;
    field->setFocus();
    field->selectAll();
  }
  return m;
}

// Keeps the checked form in accepted_ and closes. Apart from a picked font, it writes no settings
// itself.
bool EnvDialog::Ok() {
  if (Check() != 0) return false;
  accepted_ = form();
  // A picked font is written and made current only after OK.
  if (font_picked_ && !watch_.empty()) WriteFontSettings(font_, watch_);
  accept();
  return true;
}

// Writes the form at once and leaves the dialog open. A picked font is not part of this; that
// waits for Ok.
bool EnvDialog::Register() {
  if (Check() != 0) return false;
  return RegisterEnvForm(form(), ex_use_, watch_);
}

// Only fills the fields; nothing is stored until Ok or Register.
void EnvDialog::Defaults() { setForm(EnvDefaults(watch_)); }

void EnvDialog::setPickedFont(const QFont& f) {
  font_ = f;
  font_picked_ = true;
}

bool WriteFontSettings(const QFont& f, const std::string& watch_file) {
  // A font sized in points has no pixel size, so its height is worked out at 96 dots per inch: 10
  // points give 13.33, plus 0.5 and cut off makes 13, stored as -13.
  FontRecord r;
  r.face = ToCp(f.family());
  // Character height in pixels as a negative height, as the record keeps it.
  r.height = -(f.pixelSize() > 0 ? f.pixelSize() : static_cast<int>(f.pointSizeF() * 96 / 72 + 0.5));
  // The record gets just these two weights, so anything in between is reduced to bold or normal.
  r.weight = f.bold() ? 700 : 400;
  r.italic = f.italic();
  r.underline = f.underline();
  r.strike_out = f.strikeOut();
  return WriteFontRecord(r, watch_file);
}

// ---- legends ------------------------------------------------------------------------

LegendDialog::LegendDialog(QWidget* parent, ListType type, QPoint at) : QDialog(parent) {
  auto* v = new QVBoxLayout(this);
  if (type == ListType::Jobs) {
    setWindowTitle(Ux("ジョブタイプアイコン"));
    // The row marks of the job list: a small picture per kind.
    struct Row {
      const char* mark;
      QColor colour;
      const char* text;
    } const kRows[] = {
        {"D", QColor(0, 128, 128), "派生ｼﾞｮﾌﾞ有り"}, {"N", QColor(0, 0, 160), "ｼﾞｮﾌﾞﾈｯﾄ"},
        {"C", QColor(0, 128, 0), "継続実行"},        {"O", QColor(128, 64, 0), "標準出力"},
        {"S", QColor(128, 0, 128), "ｽｹｼﾞｭｰﾙ"},       {"R", QColor(160, 0, 0), "繰り返し"},
        {"r", QColor(200, 80, 0), "繰り返し継続"},   {"-", QColor(96, 96, 96), "その他"},
    };
    auto* g = new QGridLayout;
    v->addLayout(g);
    int r = 0;
    for (const Row& row : kRows) {
      // The icons are drawn here, a white letter on a coloured field, so the legend needs no image
      // files.
      QPixmap pm(28, 14);
      pm.fill(row.colour);
      QPainter p(&pm);
      p.setPen(Qt::white);
      p.drawText(pm.rect(), Qt::AlignCenter, QString::fromUtf8(row.mark));
      // The painter has to let go of the pixmap before the label takes its copy.
      p.end();
      auto* pic = new QLabel(this);
      pic->setPixmap(pm);
      g->addWidget(pic, r, 0);
      g->addWidget(new QLabel(Ux(row.text), this), r++, 1);
    }
  } else {
    setWindowTitle(Ux("ジョブキューガイド"));
    auto* l = new QLabel(Ux(" * ：ＴａｖｏＰｌａｎから起動されたジョブ "), this);
    l->setAlignment(Qt::AlignCenter);
    v->addWidget(l);
  }
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  QPushButton* close = Button(this, row, "閉じる");
  close->setDefault(true);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  // The size is settled first, then the window goes to the position given by the caller instead of
  // the screen centre.
  adjustSize();
  move(at);
}

QStringList LegendDialog::texts() const {
  QStringList out;
  // The picture labels of the job legend have no text and are left out.
  for (const QLabel* l : findChildren<QLabel*>())
    if (!l->text().isEmpty()) out << l->text();
  return out;
}

// ---- print options ----------------------------------------------------------------

CsvSaveDialog::CsvSaveDialog(QWidget* parent) : QFileDialog(parent) {
  // Qt's own dialog, so that the choice of columns sits in it.
  setOption(QFileDialog::DontUseNativeDialog);
  setWindowTitle(Ux("ＣＳＶ形式で保存"));
  setAcceptMode(QFileDialog::AcceptSave);
  setFileMode(QFileDialog::AnyFile);
  setNameFilters({Ux("CSVﾌｧｲﾙ(*.csv)"), Ux("全てのﾌｧｲﾙ(*.*)")});
  selectNameFilter(Ux("CSVﾌｧｲﾙ(*.csv)"));
  // Added by Qt when the typed name has no extension.
  setDefaultSuffix("csv");
  // The overwrite question is the monitor's own message 404.
  setOption(QFileDialog::DontConfirmOverwrite);
  auto* row = new QHBoxLayout;
  auto* label = new QLabel(Ux("出力項目(&C):"), this);
  shown_only = new QRadioButton(Ux("表示のみ"), this);
  all = new QRadioButton(Ux("すべて"), this);
  label->setBuddy(shown_only);
  // Starts with the shown columns only; allColumns reports the other choice.
  shown_only->setChecked(true);
  row->addWidget(label);
  row->addWidget(shown_only);
  row->addWidget(all);
  row->addStretch(1);
  // Qt's own file dialog uses a grid, where the choice gets a new row across all columns. Any
  // other layout just has the row appended.
  if (auto* grid = qobject_cast<QGridLayout*>(layout()))
    grid->addLayout(row, grid->rowCount(), 0, 1, grid->columnCount());
  else if (layout())
    layout()->addItem(row);
  gui::CenterOnScreen(this);
}

QString CsvSaveDialog::file() const {
  // Nothing selected gives an empty string.
  const QStringList f = selectedFiles();
  return f.isEmpty() ? QString() : f.front();
}

bool CsvSaveDialog::allColumns() const { return all->isChecked(); }

PrintOptionsDialog::PrintOptionsDialog(QWidget* parent, const PrintOptions& current)
    : QDialog(parent), options_(current) {
  setWindowTitle(Ux("印刷"));
  auto* v = new QVBoxLayout(this);
  page = new QCheckBox(Ux("ﾍﾟｰｼﾞ番号(&P)"), this);
  date = new QCheckBox(Ux("印刷日付(&D)"), this);
  title = new QCheckBox(Ux("ﾀｲﾄﾙ(&N)"), this);
  for (QCheckBox* c : {page, date, title}) {
    c->setChecked(true);
    v->addWidget(c);
  }
  // The flags of the given options are not carried over: the three boxes start checked each time,
  // and only the margins come from the caller.
  options_.bits = 0;
  auto* g = new QGridLayout;
  v->addLayout(g);
  auto margin = [&](int row, const char* text, int value) {
    auto* e = new QLineEdit(QString::number(value), this);
    e->setMaxLength(4);
    g->addWidget(new QLabel(Ux(text), this), row, 0);
    g->addWidget(e, row, 1);
    g->addWidget(new QLabel("mm", this), row, 2);
    return e;
  };
  top = margin(0, "上マージン", current.top);
  bottom = margin(1, "下マージン", current.bottom);
  left = margin(2, "左マージン", current.left);
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  QPushButton* ok = Button(this, row, "実行");
  ok->setDefault(true);
  QPushButton* cancel = Button(this, row, "ｷｬﾝｾﾙ");
  connect(ok, &QPushButton::clicked, this, [this] { Execute(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  gui::CenterOnScreen(this);
}

// CheckPrintForm receives options_ to fill in. On a nonzero result the margin named by the message
// is selected, 180 the top, 181 the bottom and otherwise the left, and the dialog stays open.
bool PrintOptionsDialog::Execute() {
  const int m = CheckPrintForm(page->isChecked(), date->isChecked(), title->isChecked(), Text(top), Text(bottom),
                               Text(left), &options_);
  if (m) {
    Message(this, m);
    QLineEdit* field = m == 180 ? top : m == 181 ? bottom : left;
    field->setFocus();
    field->selectAll();
    return false;
  }
  accept();
  return true;
}

// ---- receive ------------------------------------------------------------------------

ReceiveDialog::ReceiveDialog(QWidget* parent, bool bar, unsigned long max_jobs)
    : QDialog(parent), progress_(bar, max_jobs) {
  setWindowTitle(Ux("ジョブ情報受信"));
  setModal(false);
  auto* v = new QVBoxLayout(this);
  text_ = new QLabel(this);
  text_->setMinimumWidth(240);
  v->addWidget(text_);
  // The bar is optional, so Update tests the pointer before it moves the bar.
  if (bar) {
    bar_ = new QProgressBar(this);
    // Twenty steps in all; the position that progress_ reports is used on this scale without
    // conversion.
    bar_->setRange(0, 20);
    bar_->setTextVisible(false);
    v->addWidget(bar_);
  }
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  QPushButton* cancel = Button(this, row, "ｷｬﾝｾﾙ");
  cancel->setFocus();
  // The signal tells the owner to stop receiving; closing the window alone would not say why it
  // went.
  connect(cancel, &QPushButton::clicked, this, [this] {
    emit cancelled();
    close();
  });
  gui::CenterOnScreen(this);
}

AbortDialog::AbortDialog(QWidget* parent, const QString& caption, const QString& label_text,
                         const QString& changing)
    : QDialog(parent) {
  setWindowTitle(caption);
  // Not modal, so the work it accompanies can go on while the window is up.
  setModal(false);
  auto* v = new QVBoxLayout(this);
  label = new QLabel(label_text, this);
  text = new QLabel(changing, this);
  text->setMinimumWidth(240);
  v->addWidget(label);
  v->addWidget(text);
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  row->addStretch();
  cancel = Button(this, row, "ｷｬﾝｾﾙ");
  row->addStretch();
  connect(cancel, &QPushButton::clicked, this, [this] {
    // The cancellation is noted in state_ and not signalled, unlike in ReceiveDialog, so the
    // running work has to look at the state itself.
    state_ = 2;
    close();
  });
  gui::CenterOnScreen(this);
}

void ReceiveDialog::Update(int what, long count) {
  // Must come first: text and bar position are both worked out from the counts passed here.
  progress_.Update(what, count);
  text_->setText(Cp(progress_.text()));
  if (bar_) bar_->setValue(progress_.position());
}

QString ReceiveDialog::text() const { return text_->text(); }

// ---- move ---------------------------------------------------------------------------

MoveJobDialog::MoveJobDialog(QWidget* parent, const QString& business, const QString& target_queue)
    : QDialog(parent) {
  setWindowTitle(Ux("ジョブの移動"));
  auto* v = new QVBoxLayout(this);
  business_ = new QLabel(business, this);
  queue_ = new QLabel(target_queue, this);
  auto* g = new QGridLayout;
  v->addLayout(g);
  g->addWidget(new QLabel(Ux("業務名:"), this), 0, 0);
  g->addWidget(business_, 0, 1);
  g->addWidget(new QLabel(Ux("移動先ジョブキュー:"), this), 1, 0);
  g->addWidget(queue_, 1, 1);
  v->addWidget(new QLabel(Ux("上記のジョブを移動しますか？"), this));
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  QPushButton* yes = Button(this, row, "はい(&Y)");
  // Enter confirms the move. The dialog only reports the answer and moves nothing itself.
  yes->setDefault(true);
  QPushButton* no = Button(this, row, "いいえ(&N)");
  connect(yes, &QPushButton::clicked, this, &QDialog::accept);
  connect(no, &QPushButton::clicked, this, &QDialog::reject);
  gui::CenterOnScreen(this);
}

QString MoveJobDialog::business() const { return business_->text(); }
QString MoveJobDialog::queue() const { return queue_->text(); }

}  // namespace monitor
