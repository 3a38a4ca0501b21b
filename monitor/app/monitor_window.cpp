#include "monitor/app/monitor_window.h"

#include <ctime>
#include <fstream>

#include <QAbstractTableModel>
#include <QApplication>
#include <QFileDialog>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QPainter>
#include <QStatusBar>
#include <QTextDocument>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>

namespace monitor {

namespace gui = platform::gui;

const gui::StringTable& MonitorMessages() {
  static const gui::StringTable table(
      "TAVO メッセージ", "<L%03d>",
      {{3, "メモリが不足しています。<L%03d>"},
       {183, "印刷するジョブ情報がありません。<L%03d>"},
       {190, "出力するジョブ情報がありません。<L%03d>"},
       {191, "出力ファイルをオープンできません。<L%03d>"},
       {192, "ファイルの書き込みでエラーが発生しました。\nディスクに十分な空き容量がない場合は\n"
             "空き容量を増やしてから実行してください。<L%03d>"},
       {195, "移動先が同じです。<L%03d>"},
       {196, "このジョブは存在しません。<L%03d>"},
       {201, "接続できません。\nサーバとの接続と、サーバでTAVO/TavoWatchサービスが動作していることを"
             "確認してください。<L%03d>"},
       {202, "回線エラーが発生しました。\nサーバとの接続と、サーバでTAVO/TavoWatchサービスが動作して"
             "いることを確認してください。<L%03d>"},
       {203, "TAVOを利用できるユーザではありません。<L%03d>"},
       {204, "ユーザの権限を確認できません。<L%03d>"},
       {205, "ユーザが登録されていません。<L%03d>"},
       {206, "サーバ名が設定されていません。\n初期化ファイルにサーバ名を設定してください。<L%03d>"},
       {207, "サーバとバージョンが一致しません。<L%03d>"},
       {208, "通信データが異常です。\n処理を中断します。<L%03d>"},
       {209, "ジョブキューがありません。<L%03d>"},
       {352, "データの受信に異常が発生したため、情報を取得できませんでした。<L%03d>"},
       {179, "プリンタ実行エラー。（プリンタが使用できません。）\nシステムの状態をチェックして再実行してください。<L%03d>"},
       {61, "要求は受け付けられませんでした。<L%03d>"}});
  return table;
}

namespace {

QString Cp(const std::string& s) { return gui::FromCp932(s); }

QString TimeText(DWORD t, const char* fmt) {
  if (t == 0) return {};
  const std::time_t tt = t;
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return {};
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

}  // namespace

// The job list's columns: the catalogue's kinds shown by default.
class JobTableModel : public QAbstractTableModel {
 public:
  using QAbstractTableModel::QAbstractTableModel;
  void Set(const std::vector<JobEntry>& jobs) {
    beginResetModel();
    jobs_ = jobs;
    endResetModel();
  }
  int rowCount(const QModelIndex& p = {}) const override {
    return p.isValid() ? 0 : static_cast<int>(jobs_.size());
  }
  int columnCount(const QModelIndex& = {}) const override { return 11; }
  QVariant headerData(int s, Qt::Orientation o, int role) const override {
    static const char* const kTitles[] = {"業務名", "日付", "開始", "終了", "経過時間", "状態",
                                          "終了ｺｰﾄﾞ", "ﾕｰｻﾞ名", "ｼﾞｮﾌﾞｷｭｰ", "ｼﾞｮﾌﾞ名", "ｼﾞｮﾌﾞNO"};
    if (o == Qt::Horizontal && role == Qt::DisplayRole && s >= 0 && s < 11)
      return QString::fromUtf8(kTitles[s]);
    return {};
  }
  QVariant data(const QModelIndex& i, int role) const override {
    if (!i.isValid() || i.row() >= rowCount()) return {};
    const JobEntry& j = jobs_[static_cast<std::size_t>(i.row())];
    if (role == Qt::UserRole) return static_cast<qulonglong>(j.job_no);
    if (role == Qt::ForegroundRole && (j.marks & 0x8000)) return QColor(Qt::blue);
    if (role != Qt::DisplayRole) return {};
    switch (i.column()) {
      case 0: return Cp(j.business);
      case 1: return TimeText(j.start, "%m/%d");
      case 2: return TimeText(j.start, "%H:%M:%S");
      case 3: return TimeText(j.end, "%H:%M:%S");
      case 4: return QString::fromStdString(SecondsToHms(j.elapsed));
      case 5: return Cp(kJobStateWords[j.state]);
      case 6:
        if (j.state == 5 || j.state == 6) return "(" + Cp(j.event_id) + ")";
        if (IsActiveJobState(j.state) || j.state == 9 || j.state == kJobStateUnknown) return {};
        return QString::asprintf("%08x", j.end_code);
      case 7: return Cp(j.user);
      case 8: return Cp(j.queue);
      case 9: return Cp(j.job_name);
      case 10: return QString::asprintf("%010u", j.job_no);
    }
    return {};
  }

 private:
  std::vector<JobEntry> jobs_;
};

class QueueTableModel : public QAbstractTableModel {
 public:
  using QAbstractTableModel::QAbstractTableModel;
  void Set(const std::vector<QueueEntry>& q) {
    beginResetModel();
    jobs_ = q;
    endResetModel();
  }
  const std::vector<QueueEntry>& jobs() const { return jobs_; }
  int rowCount(const QModelIndex& p = {}) const override {
    return p.isValid() ? 0 : static_cast<int>(jobs_.size());
  }
  int columnCount(const QModelIndex& = {}) const override { return 7; }
  QVariant headerData(int s, Qt::Orientation o, int role) const override {
    static const char* const kTitles[] = {"業務名", "状態", "ﾕｰｻﾞ名", "ｼﾞｮﾌﾞｷｭｰ", "投入ﾏｼﾝ",
                                          "ｼﾞｮﾌﾞ名", "ｼﾞｮﾌﾞNO"};
    if (o == Qt::Horizontal && role == Qt::DisplayRole && s >= 0 && s < 7)
      return QString::fromUtf8(kTitles[s]);
    return {};
  }
  QVariant data(const QModelIndex& i, int role) const override {
    if (!i.isValid() || i.row() >= rowCount()) return {};
    const QueueEntry& q = jobs_[static_cast<std::size_t>(i.row())];
    if (role == Qt::UserRole) return static_cast<qulonglong>(q.job_no);
    if (role != Qt::DisplayRole) return {};
    switch (i.column()) {
      case 0: return (q.by_schedule() ? "*" : "") + Cp(q.business);
      case 1: return Cp(kQueueStateWords[q.state]);
      case 2: return Cp(q.user);
      case 3: return Cp(q.queue);
      case 4: return Cp(q.submitter);
      case 5: return Cp(q.job_name);
      case 6: return QString::asprintf("%010u", q.job_no);
    }
    return {};
  }

 private:
  std::vector<QueueEntry> jobs_;
};

// The Gantt chart: one row per job, its span from start to end (to the
// server time while it runs) over the hours of the shown day.
class GanttView : public QWidget {
 public:
  using QWidget::QWidget;
  void Set(const std::vector<JobEntry>& jobs, DWORD now) {
    jobs_ = jobs;
    now_ = now;
    setMinimumHeight(30 + 18 * static_cast<int>(std::min<std::size_t>(jobs_.size(), 200)));
    update();
  }
  // The pixel span of a job (for tests); empty when it has not started.
  QRect Span(std::size_t i) const {
    if (i >= jobs_.size() || jobs_[i].start == 0) return {};
    const double x0 = 160, w = std::max(100, width() - 170);
    const double day0 = DayStart();
    auto X = [&](double t) { return x0 + (t - day0) / 86400.0 * w; };
    const double s = jobs_[i].start;
    const double e = jobs_[i].end ? jobs_[i].end : std::max<double>(now_, s);
    const int left = static_cast<int>(std::max(x0, X(s)));
    const int right = static_cast<int>(std::min(x0 + w, std::max(X(e), X(s) + 2)));
    return QRect(left, 24 + 18 * static_cast<int>(i), std::max(2, right - left), 14);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    const int x0 = 160, w = std::max(100, width() - 170);
    p.setPen(Qt::gray);
    for (int h = 0; h <= 24; h += 2) {
      const int x = x0 + w * h / 24;
      p.drawLine(x, 18, x, height());
      p.drawText(x + 2, 14, QString::number(h));
    }
    for (std::size_t i = 0; i < jobs_.size() && i < 200; ++i) {
      const int y = 24 + 18 * static_cast<int>(i);
      p.setPen(Qt::black);
      p.drawText(4, y + 12, Cp(jobs_[i].job_name) + QString::asprintf(" %u", jobs_[i].job_no));
      const QRect r = Span(i);
      if (r.isEmpty()) continue;
      p.fillRect(r, IsActiveJobState(jobs_[i].state) ? QColor(80, 160, 80) : QColor(70, 110, 200));
    }
  }

 private:
  double DayStart() const {
    // Midnight of the local day of the server time, by the calendar (so
    // days of 23 or 25 hours still start where they do).
    std::time_t t = now_ ? now_ : std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return static_cast<double>(mktime(&tm));
  }
  std::vector<JobEntry> jobs_;
  DWORD now_ = 0;
};

MonitorWorker::MonitorWorker(SessionOptions options, std::unique_ptr<ReplyChannel> channel)
    : session_(std::move(options), std::move(channel)) {}

void MonitorWorker::poll(bool full) {
  if (!session_.Poll(full)) {
    emit failed(session_.failure());
    return;
  }
  Snapshot s;
  s.jobs = session_.jobs().Copy();
  s.queued = session_.queued();
  s.queues = session_.queue_names();
  s.server_time = session_.server_time();
  s.max_jobs = session_.max_jobs();
  s.status = session_.status();
  emit polled(std::move(s));
}

void MonitorWorker::control(monitor::ControlRequest request) {
  ControlResult r = session_.Send(request);
  emit controlled(r);
  if (!session_.connected()) emit failed(session_.failure());
}

void MonitorWorker::disconnectNow() { session_.Disconnect(); }

MonitorWindow::MonitorWindow(MonitorSettings settings, SessionOptions options,
                             std::unique_ptr<ReplyChannel> channel)
    : settings_(std::move(settings)) {
  qRegisterMetaType<monitor::Snapshot>();
  qRegisterMetaType<monitor::Failure>();
  qRegisterMetaType<monitor::ControlResult>();
  qRegisterMetaType<monitor::ControlRequest>();
  setWindowTitle(QString("TAVO/TavoWatch - %1").arg(QString::fromStdString(settings_.server)));
  mdi_ = new QMdiArea(this);
  setCentralWidget(mdi_);

  job_view_ = gui::MakeListView(nullptr);
  job_model_ = new JobTableModel(this);
  job_view_->setModel(job_model_);
  job_sub_ = mdi_->addSubWindow(job_view_);
  job_sub_->setWindowTitle("ジョブ情報 - TOP");
  // The monitor windows live as long as the connection.
  job_sub_->setWindowFlags(job_sub_->windowFlags() & ~Qt::WindowCloseButtonHint);

  queue_view_ = gui::MakeListView(nullptr);
  queue_model_ = new QueueTableModel(this);
  queue_view_->setModel(queue_model_);
  queue_sub_ = mdi_->addSubWindow(queue_view_);
  queue_sub_->setWindowTitle("ジョブキュー情報 - 全体");
  queue_sub_->setWindowFlags(queue_sub_->windowFlags() & ~Qt::WindowCloseButtonHint);
  gui::RestoreColumnLayout(job_view_, QString::fromStdString(settings_.job_columns));
  gui::RestoreColumnLayout(queue_view_, QString::fromStdString(settings_.queue_columns));

  gantt_ = new GanttView(nullptr);
  gantt_sub_ = mdi_->addSubWindow(gantt_);
  gantt_sub_->setWindowTitle("ガントチャート");
  mdi_->tileSubWindows();

  status_ = new QLabel(this);
  statusBar()->addWidget(status_, 1);
  if (!settings_.status_bar) statusBar()->hide();
  BuildMenus();

  worker_ = new MonitorWorker(std::move(options), std::move(channel));
  worker_->moveToThread(&thread_);
  connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
  connect(this, &MonitorWindow::requestPoll, worker_, &MonitorWorker::poll);
  connect(this, &MonitorWindow::requestControl, worker_, &MonitorWorker::control);
  connect(worker_, &MonitorWorker::polled, this, &MonitorWindow::OnPolled);
  connect(worker_, &MonitorWorker::failed, this, &MonitorWindow::OnFailed);
  connect(worker_, &MonitorWorker::controlled, this, &MonitorWindow::OnControlled);
  thread_.start();

  poll_timer_ = new QTimer(this);
  connect(poll_timer_, &QTimer::timeout, this, [this] { StartJobPoll(false); });
  if (settings_.auto_update) poll_timer_->start(std::max(1, settings_.auto_sec) * 1000);
  reconnect_timer_ = new QTimer(this);
  reconnect_timer_->setSingleShot(true);
  connect(reconnect_timer_, &QTimer::timeout, this, [this] { StartJobPoll(true); });
  resize(1100, 720);
}

MonitorWindow::~MonitorWindow() {
  settings_.job_columns = gui::SaveColumnLayout(job_view_).toStdString();
  settings_.queue_columns = gui::SaveColumnLayout(queue_view_).toStdString();
  QMetaObject::invokeMethod(worker_, &MonitorWorker::disconnectNow, Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
}

void MonitorWindow::BuildMenus() {
  QMenu* file = menuBar()->addMenu("ファイル(&F)");
  QMenu* view = menuBar()->addMenu("表示(&V)");
  QMenu* job = menuBar()->addMenu("ジョブ(&J)");
  QToolBar* bar = addToolBar("tools");
  if (!settings_.tool_bar) bar->hide();
  auto add = [&](QMenu* m, const char* text, auto fn, bool on_bar = false) {
    QAction* a = m->addAction(QString::fromUtf8(text));
    connect(a, &QAction::triggered, this, fn);
    if (on_bar) bar->addAction(a);
    return a;
  };
  add(file, "CSV出力(&E)...", [this] {
    const QString p = QFileDialog::getSaveFileName(this, {}, "jobs.csv", "CSV (*.csv)");
    if (!p.isEmpty()) ExportJobsCsv(p);
  });
  add(file, "印刷(&P)...", [this] {
    const QString p = QFileDialog::getSaveFileName(this, {}, "jobs.pdf", "PDF (*.pdf)");
    if (!p.isEmpty()) PrintJobsPdf(p);
  });
  file->addSeparator();
  add(file, "終了(&X)", [this] { close(); });
  add(view, "再表示(&R)", [this] { StartJobPoll(false); }, true);
  add(view, "ガントチャート(&G)", [this] { gantt_sub_->show(); gantt_sub_->setFocus(); });
  add(view, "検索(&S)...", [this] {
    bool ok = false;
    const QString t = QInputDialog::getText(this, "検索", "ジョブ名:", QLineEdit::Normal, "*", &ok);
    if (!ok) return;
    SearchCondition c;
    c.job_name = TextCondition::Parse(gui::ToCp932(t));
    SearchJobs(c);
  }, true);
  add(job, "強制終了(&K)", [this] { ControlSelected(Control::Kill); }, true);
  add(job, "一時停止(&P)", [this] { ControlSelected(Control::Pause); });
  add(job, "再開(&R)", [this] { ControlSelected(Control::Resume); });
  add(job, "保留(&H)", [this] { ControlSelected(Control::Hold); }, true);
  add(job, "保留解除(&L)", [this] { ControlSelected(Control::Release); }, true);
  add(job, "削除(&D)", [this] { ControlSelected(Control::Delete); });
  add(job, "移動(&M)...", [this] { MoveSelected(); }, true);
}

QWidget* MonitorWindow::jobWindow() const { return job_sub_; }
QWidget* MonitorWindow::queueWindow() const { return queue_sub_; }
QWidget* MonitorWindow::ganttWindow() const { return gantt_sub_; }
QString MonitorWindow::statusText() const { return status_->text(); }

void MonitorWindow::SetStatus(const QString& text) {
  QString t = text;
  t.replace('\n', ' ');
  status_->setText(t);
}

bool MonitorWindow::StartJobPoll(bool full) {
  if (pending_) return false;
  pending_ = true;
  SetStatus("ジョブ情報を受信中...");
  emit requestPoll(full);
  return true;
}

void MonitorWindow::ApplySnapshot(const Snapshot& s) {
  snapshot_ = s;
  job_model_->Set(s.jobs);
  queue_model_->Set(s.queued);
  gantt_->Set(s.jobs, s.server_time);
  if (!s.jobs.empty()) job_view_->scrollToBottom();
  SetStatus(Cp(s.status) + QString("  ジョブ %1 件 / キュー %2 件")
                               .arg(s.jobs.size())
                               .arg(s.queued.size()));
}

void MonitorWindow::OnPolled(const Snapshot& s) {
  pending_ = false;
  reconnects_ = 0;
  ApplySnapshot(s);
  emit cycleDone();
}

void MonitorWindow::OnFailed(const Failure& f) {
  pending_ = false;
  const QString details = (f.message == 201 || f.message == 202)
                              ? QString::asprintf("\n    %04X-%04X", f.detail1 & 0xFFFF, f.detail2 & 0xFFFF)
                              : QString();
  QString text = MonitorMessages().Text(f.message);
  SetStatus(text);
  emit failureShown(f);
  if (!f.fatal && settings_.auto_reconnect && reconnects_ < settings_.reconnect_retries) {
    ++reconnects_;
    reconnect_timer_->start(settings_.reconnect_sec * 1000);
    return;
  }
  gui::ShowNumberedMessage(this, MonitorMessages(), f.message, gui::MessageKind::Error, details);
  if (f.fatal) close();
}

void MonitorWindow::OnControlled(const ControlResult& r) {
  if (r.accepted) {
    SetStatus(Cp(r.status));
    // The new state shows at the next poll, which follows at once.
    QTimer::singleShot(settings_.auto_update ? 2000 : 0, this, [this] { StartJobPoll(false); });
  } else if (r.message) {
    QString extra;
    if (r.message == 61) extra = QString::asprintf("\n    %08X-%08X", r.code, r.detail);
    gui::ShowNumberedMessage(this, MonitorMessages(), r.message, gui::MessageKind::Warning, extra);
  }
  emit controlDone(r);
}

std::vector<DWORD> MonitorWindow::SelectedJobs(bool queue_list) const {
  std::vector<DWORD> out;
  QTreeView* v = queue_list ? queue_view_ : job_view_;
  for (const QModelIndex& i : v->selectionModel()->selectedRows())
    out.push_back(static_cast<DWORD>(i.data(Qt::UserRole).toULongLong()));
  return out;
}

void MonitorWindow::SendControl(const ControlRequest& r) { emit requestControl(r); }

void MonitorWindow::ControlSelected(Control what) {
  const bool on_queue = mdi_->activeSubWindow() == queue_sub_;
  for (DWORD job : SelectedJobs(on_queue)) {
    ControlRequest r{what, job};
    for (const QueueEntry& q : snapshot_.queued)
      if (q.job_no == job) r.queue = q.queue;
    SendControl(r);
  }
}

void MonitorWindow::MoveSelected() {
  const auto jobs = SelectedJobs(true);
  if (jobs.size() != 1) return;
  QStringList names;
  for (const QueueName& q : snapshot_.queues) names << Cp(q.name);
  bool ok = false;
  const QString target = QInputDialog::getItem(this, "移動", "ジョブキュー:", names, 0, false, &ok);
  if (!ok) return;
  ControlRequest r{Control::MoveQueue, jobs[0]};
  for (const QueueEntry& q : snapshot_.queued)
    if (q.job_no == jobs[0]) r.queue = q.queue;
  r.target_queue = gui::ToCp932(target);
  if (r.target_queue == r.queue) {
    gui::ShowNumberedMessage(this, MonitorMessages(), 195, gui::MessageKind::Warning);
    return;
  }
  SendControl(r);
}

bool MonitorWindow::ExportJobsCsv(const QString& path) {
  // The rows are copied before writing: a poll that lands meanwhile
  // changes the store, never the rows being written.
  const std::vector<JobEntry> rows = snapshot_.jobs;
  if (rows.empty()) {
    gui::ShowNumberedMessage(this, MonitorMessages(), 190, gui::MessageKind::Warning);
    return false;
  }
  std::ofstream f(path.toStdString(), std::ios::binary | std::ios::trunc);
  if (!f) {
    gui::ShowNumberedMessage(this, MonitorMessages(), 191, gui::MessageKind::Warning);
    return false;
  }
  f << JobsCsv(rows, false);
  f.flush();
  if (!f) {
    gui::ShowNumberedMessage(this, MonitorMessages(), 192, gui::MessageKind::Warning);
    return false;
  }
  return true;
}

bool MonitorWindow::PrintJobsPdf(const QString& path) {
  const std::vector<JobEntry> rows = snapshot_.jobs;
  if (rows.empty()) {
    gui::ShowNumberedMessage(this, MonitorMessages(), 183, gui::MessageKind::Warning);
    return false;
  }
  QString html = "<h3>" + windowTitle().toHtmlEscaped() + "</h3><table border=1 cellspacing=0><tr>";
  for (int c = 0; c < job_model_->columnCount(); ++c)
    html += "<th>" + job_model_->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString() + "</th>";
  html += "</tr>";
  JobTableModel m;
  m.Set(rows);
  for (int r = 0; r < m.rowCount(); ++r) {
    html += "<tr>";
    for (int c = 0; c < m.columnCount(); ++c)
      html += "<td>" + m.data(m.index(r, c), Qt::DisplayRole).toString().toHtmlEscaped() + "</td>";
    html += "</tr>";
  }
  html += "</table>";
  QTextDocument doc;
  doc.setHtml(html);
  if (!gui::PrintToPdf(doc, path, windowTitle())) {
    gui::ShowNumberedMessage(this, MonitorMessages(), 179, gui::MessageKind::Warning);
    return false;
  }
  return true;
}

std::vector<JobEntry> MonitorWindow::SearchJobs(const SearchCondition& c) {
  std::vector<JobEntry> found = SelectJobs(c, snapshot_.jobs, snapshot_.max_jobs);
  auto* view = gui::MakeListView(nullptr);
  auto* model = new JobTableModel(view);
  model->Set(found);
  view->setModel(model);
  QMdiSubWindow* sub = mdi_->addSubWindow(view);
  sub->setAttribute(Qt::WA_DeleteOnClose);
  sub->setWindowTitle(QString("ジョブ情報 - 検索結果 (%1 件)").arg(found.size()));
  sub->show();
  return found;
}

}  // namespace monitor
