/*
 * Builds a search form whose rows depend on the list type, and turns the filled form into a
 * SearchCondition. Local helpers in the constructor create the rows and advance one shared grid
 * row counter. setForm() and form() copy between the widgets and a SearchForm, and skip rows that
 * were not built by testing their pointers for null. The execute button runs Execute(), and the
 * dialog is accepted only if that yields a condition, which the caller then reads through
 * condition().
 */
#include "monitor/dialogs/search_dialog.h"

#include <cstdio>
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

#include "monitor/dialogs/dialog_support.h"

namespace monitor {

// The widgets get the dialog as parent, so Qt deletes them with it and the row structs own
// nothing. setForm() comes last because it writes to the widgets built for this type.
SearchDialog::SearchDialog(gui::Effects& effects, QWidget* parent, ListType type, const SearchForm& initial, std::string ini,
                           bool may_name_users)
    : QDialog(parent), effects_(effects), type_(type), ini_(std::move(ini)) {
  const bool jobs = type == ListType::Jobs;
  setWindowTitle(U("検索条件 - %1").arg(U(jobs ? "ジョブ情報" : "ジョブキュー情報")));
  auto* g = new QGridLayout(this);
  int r = 0;
  // Builds a tick box and an editable list filled from the history of the given kind. The row
  // counter is captured by reference and moves on with the second addWidget(), so the order of the
  // calls below is the order on screen.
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
      // The field and its kind are captured by value, since the helper's parameters are gone when
      // the signal arrives. editingFinished comes on Enter as well as on loss of focus.
      connect(e, &QLineEdit::editingFinished, this, [this, e, f] {
        const int m = CheckDateField(f, e->text().trimmed().toStdString());
        if (m) {
          Message(effects_, this, m);
          e->setFocus();
          e->selectAll();
        } else if (!e->text().trimmed().isEmpty()) {
          // A typed 7 becomes 07; an empty field that passes the check stays empty.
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
      if (on) w.time_only->setChecked(false);
      w.hour->setEnabled(!on);
      w.minute->setEnabled(!on);
    });
    connect(w.time_only, &QCheckBox::toggled, this, [w](bool on) {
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
    // TextRow has no default values, so the nulls must be set explicitly; setForm() and form()
    // rely on them to skip this row.
    runner = {nullptr, nullptr};
  }
  submitter = text("投入ﾏｼﾝ:", 15, HistoryKind::Submitter);
  state_on = new QCheckBox(U("状態:"), this);
  state = new QComboBox(this);
  // The list position is the state number that form() returns, so the entries must keep the order
  // of the word tables.
  const int states = jobs ? 12 : 13;
  for (int i = 0; i < states; ++i) state->addItem(Cp(jobs ? kJobStateWords[i] : kQueueStateWords[i]));
  g->addWidget(state_on, r, 0);
  g->addWidget(state, r++, 1, 1, 3);
  if (jobs) {
    priority_on = new QCheckBox(U("優先順位:"), this);
    priority = new QComboBox(this);
    // form() returns the position as the priority, so the order of these entries matters.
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
  // The click is connected to Execute() instead of joining the box's accepted signal to accept(),
  // so a refused form keeps the dialog open with its input.
  connect(ok, &QPushButton::clicked, this, [this] {
    if (Execute()) accept();
  });
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  setForm(initial);
}

void SearchDialog::setForm(const SearchForm& f) {
  auto text = [](TextRow& row, const SearchForm::Text& t) {
    if (!row.on) return;
    row.on->setChecked(t.on);
    // Sets the edit line only; the text need not be in the history list and is not added to it.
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
    w.date_only->setChecked(x.date_only);
    // The order decides when both flags are set: ticking time only here makes its handler clear
    // date only, so time only wins.
    w.time_only->setChecked(x.time_only);
    // setText() does not emit editingFinished, so values coming from the form are neither checked
    // nor padded at this point.
    w.month->setText(QString::fromStdString(x.month));
    w.day->setText(QString::fromStdString(x.day));
    w.hour->setText(QString::fromStdString(x.hour));
    w.minute->setText(QString::fromStdString(x.minute));
    w.compare->setCurrentIndex(x.compare);
  };
  when(start, f.start);
  when(end, f.end);
  // This one pointer stands for the whole elapsed-time row, which the constructor builds together.
  if (elapsed_on) {
    elapsed_on->setChecked(f.elapsed_on);
    hours->setText(QString::fromStdString(f.hours));
    minutes->setText(QString::fromStdString(f.minutes));
    seconds->setText(QString::fromStdString(f.seconds));
    elapsed_compare->setCurrentIndex(f.elapsed_compare);
  }
  state_on->setChecked(f.state_on);
  state->setCurrentIndex(f.state);
  // priority stands for the priority, start method, end code and schedule widgets, which are all
  // built for the job list or not at all.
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

// Fields without widgets keep the defaults of SearchForm. Texts are returned even when their box
// is not ticked, so a caller has to look at the flags.
SearchForm SearchDialog::form() const {
  SearchForm f;
  auto text = [](const TextRow& row, SearchForm::Text* t) {
    if (!row.on) return;
    // A disabled user row may still carry a tick set by setForm(); testing isEnabled() makes it
    // count as off.
    t->on = row.on->isChecked() && row.on->isEnabled();
    // Taken as typed, whereas the date, time and number fields are trimmed.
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
    // Month and day are returned even while time only disables them; the flag tells which part
    // counts.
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

// The form is read once, so the condition and the remembered history come from the same input. On
// a message condition_ keeps its former value.
bool SearchDialog::Execute() {
  const SearchForm f = form();
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The date rows hold no year, so the current local one is supplied. tm_year counts from 1900:
  // 124 gives 2024.
  const FormResult r = BuildCondition(f, type_, tm.tm_year + 1900);
  if (r.message) {
    Message(effects_, this, r.message);
    return false;
  }
  condition_ = r.condition;
  // History is written only after the condition was built, so refused input is not remembered; an
  // empty file name turns it off.
  if (!ini_.empty()) RememberForm(ini_, f);
  return true;
}

}  // namespace monitor
