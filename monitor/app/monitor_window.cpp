/*
 * Runs the monitor's main frame, which polls a TAVO server and shows its jobs and queues in MDI
 * child windows. The session lives in a worker on its own thread; requests go there as queued
 * signals, and each poll comes back as a Snapshot or a Failure. The latest Snapshot is the store
 * that refills the list, Gantt, detail and search windows, and actions look jobs up in it by
 * number. One poll runs at a time; connection, permissions and selection decide which commands are
 * enabled. Layouts are restored after the first successful poll and saved on closing.
 */
#include "monitor/app/monitor_window.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>

#include <QAbstractTableModel>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QPainter>
#include <QPdfWriter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QFontDatabase>
#include <QDate>
#include <QStatusBar>
#include <QDateTime>
#include <QKeyEvent>
#include <QScrollBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <optional>
#include <QTextDocument>
#include <QTextFrame>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QProcess>
#include <QTemporaryFile>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPushButton>
#include <QStatusTipEvent>
#include <QStyle>
#include <QUrl>
#include <QSessionManager>
#include <QVBoxLayout>

#include "monitor/app/monitor_dialogs.h"
#include "monitor/core/command_rules.h"
#include "monitor/core/control_rules.h"
#include "monitor/core/search_form.h"
#include "platform/ini/ini.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "monitor/core/job_detail.h"
#include "monitor/core/stdout_pager.h"
#include "platform/share/share_file.h"
#include "monitor/core/submit_form.h"

namespace monitor {

namespace gui = platform::gui;

// The table is built on the first call and lives until the program ends. Its keys are the numbers
// that Failure and ControlResult carry in message, so a new failure number needs an entry here
// before OnFailed can show its text.
const gui::StringTable& MonitorMessages() {
  static const gui::StringTable table(
      "TAVO メッセージ", "<L%03d>",
      {{3, "メモリが不足しています。<L%03d>"},
       {4, "入力した値が不正です。<L%03d>"},
       {10, "ウィンドウ情報保存用ファイルを\nオープンできません。<L%03d>"},
       {11, "初期化ファイルにアクセスできません。\nデフォルトの設定を使用します。<L%03d>"},
       {12, "初期化ファイルが見つかりません。\nデフォルトの設定を使用します。<L%03d>"},
       {13, "表示項目の設定が不正です。\nデフォルトの設定値を使用します。<L%03d>"},
       {50, "ジョブネットワーク表示に失敗しました。<L%03d>"},
       {51, "選択されたジョブはジョブネットワークではありません。<L%03d>"},
       {52, "選択されたジョブに標準出力はありません。<L%03d>"},
       {54, "表示できません。\nジョブは一つだけ選択してください。<L%03d>"},
       {55, "表示できません。\n選択したジョブから起動されたジョブはありません。<L%03d>"},
       {80, "ジョブ名を指定してください。<L%03d>"},
       {81, "タイムアウトの値が不正です。<L%03d>"},
       {84, "ネットワークがビジーです。\nしばらくしてから再実行してください。<L%03d>"},
       {90, "標準出力ファイルにアクセスできません。<L%03d>"},
       {91, "標準出力が見つかりません。<L%03d>"},
       {92, "標準出力ファイルをオープンできません。<L%03d>"},
       {93, "標準出力ファイルを削除できません。\nほかのプロセスがファイルを使用している可能性があります。<L%03d>"},
       {94, "エディタが起動できません。<L%03d>"},
       {115, "入力した月が不正です。<L%03d>"},
       {116, "入力した日が不正です。<L%03d>"},
       {117, "ジョブ名が未設定です。<L%03d>"},
       {118, "ユーザ名が未設定です。<L%03d>"},
       {119, "稼働マシンが未設定です。<L%03d>"},
       {120, "投入マシンが未設定です。<L%03d>"},
       {121, "検索条件が未設定です。<L%03d>"},
       {123, "業務名が未設定です。<L%03d>"},
       {124, "ジョブキューが未設定です。<L%03d>"},
       {125, "終了コードが未設定です。<L%03d>"},
       {126, "終了コード値として無効な値です。<L%03d>"},
       {127, "終了コードの範囲が誤っています。<L%03d>"},
       {160, "自動更新秒の値が不正です。<L%03d>"},
       {161, "表示開始日の値が不正です。<L%03d>"},
       {162, "基準時刻の値が不正です。<L%03d>"},
       {167, "桁数の指定が違います。<L%03d>"},
       {180, "上マージンの指定が違います。<L%03d>"},
       {181, "下マージンの指定が違います。<L%03d>"},
       {182, "左マージンの指定が違います。<L%03d>"},
       {403, "標準出力のデータを破棄します、よろしいですか？<L%03d>"},
       {901, "非表示情報の取得に失敗しました。<L%03d>"},
       {183, "印刷するジョブ情報がありません。<L%03d>"},
       {190, "出力するジョブ情報がありません。<L%03d>"},
       {404, "指定されたファイルは既に存在します。\n上書きしてもよろしいですか？<L%03d>"},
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

// The core's strings are CP932 bytes, so they pass through here before they reach a widget;
// gui::ToCp932 is the way back.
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

// A list of entries over a column set; Cell gives each entry's text in a
// column of the given kind.
template <class Entry, std::string (*Cell)(int, const Entry&)>
class EntryTableModel : public QAbstractTableModel {
 public:
  EntryTableModel(QObject* parent, ColumnSet set) : QAbstractTableModel(parent), set_(std::move(set)) {}
  // The reset makes attached views drop their selection and current entry, so no QModelIndex may
  // be kept across a call. The rows are copied: the model stays valid when the caller's vector
  // goes away.
  void Set(const std::vector<Entry>& rows) {
    beginResetModel();
    jobs_ = rows;
    endResetModel();
  }
  // The rows stay as they are and only the columns change, but it is a full reset for the views
  // all the same.
  void SetColumns(const ColumnSet& set) {
    beginResetModel();
    set_ = set;
    endResetModel();
  }
  // The reference shows the rows in view order and holds until the next Set; code that opens a
  // dialog or handles events in between should copy it first.
  const std::vector<Entry>& jobs() const { return jobs_; }
  // The list is shown in a tree view, so a valid parent must report no children or each row would
  // look expandable.
  int rowCount(const QModelIndex& p = {}) const override {
    return p.isValid() ? 0 : static_cast<int>(jobs_.size());
  }
  int columnCount(const QModelIndex& = {}) const override { return static_cast<int>(set_.size()); }
  QVariant headerData(int s, Qt::Orientation o, int role) const override {
    if (o == Qt::Horizontal && role == Qt::DisplayRole && s >= 0 && s < columnCount())
      return Cp(ColumnTitle(set_[static_cast<std::size_t>(s)].kind)).trimmed();
    return {};
  }
  QVariant data(const QModelIndex& i, int role) const override {
    // Rows or columns past the present size give an empty value, which also covers an index that
    // is older than the last reset.
    if (!i.isValid() || i.row() >= rowCount() || i.column() >= columnCount()) return {};
    const Entry& e = jobs_[static_cast<std::size_t>(i.row())];
    // The job number is returned for any column. This is how the window gets from a selected row
    // to an entry of its snapshot, since row positions change from poll to poll.
    if (role == Qt::UserRole) return static_cast<qulonglong>(e.job_no);
    if (role == Qt::DisplayRole) return Cp(Cell(set_[static_cast<std::size_t>(i.column())].kind, e));
    // The subclass decides the remaining roles; an empty QVariant leaves the view its default
    // look.
    return Other(e, role);
  }

 protected:
  // Roles other than the text and the job number.
  virtual QVariant Other(const Entry&, int) const { return {}; }

 private:
  // Column order here is display order: model column n shows the kind of set_[n].
  ColumnSet set_;
  std::vector<Entry> jobs_;
};

// The job list's columns: the column set of the job lists ([Dsplay]);
// jobs marked 0x8000 show in blue.
class JobTableModel : public EntryTableModel<JobEntry, JobCell> {
 public:
  explicit JobTableModel(QObject* parent, ColumnSet set = DefaultColumns(ListType::Jobs))
      : EntryTableModel(parent, std::move(set)) {}

 protected:
  QVariant Other(const JobEntry& j, int role) const override {
    if (role == Qt::ForegroundRole && (j.marks & 0x8000)) return QColor(Qt::blue);
    return {};
  }
};

// The queue lists need no extra roles, so this only fixes the entry type, the cell function and
// the default columns.
class QueueTableModel : public EntryTableModel<QueueEntry, QueueCell> {
 public:
  explicit QueueTableModel(QObject* parent, ColumnSet set = DefaultColumns(ListType::Queue))
      : EntryTableModel(parent, std::move(set)) {}
};

// The Gantt chart: one row per job, its span from start to end (to the
// server time while it runs) over the hours of the shown day.
class GanttView : public QWidget {
 public:
  using QWidget::QWidget;
  // Each row takes 18 pixels below a 30 pixel allowance, and at most 200 rows count: 10 jobs ask
  // for 210 pixels, 200 or more for 3630. The cap must stay equal to the one in paintEvent.
  void Set(const std::vector<JobEntry>& jobs, DWORD now) {
    jobs_ = jobs;
    now_ = now;
    setMinimumHeight(30 + 18 * static_cast<int>(std::min<std::size_t>(jobs_.size(), 200)));
    update();
  }
  // The pixel span of a job (for tests); empty when it has not started.
  QRect Span(std::size_t i) const {
    // A job without a start time has nothing to draw; an index past the list is answered the same
    // way.
    if (i >= jobs_.size() || jobs_[i].start == 0) return {};
    // The first 160 pixels hold the job names and 10 stay free on the right. The plot is never
    // narrower than 100 pixels, however small the widget is. paintEvent uses the same two figures
    // for the hour lines.
    const double x0 = 160, w = std::max(100, width() - 170);
    const double day0 = DayStart();
    // Maps a time to a pixel by its distance from midnight. With a plot 720 pixels wide an hour
    // takes 30, so a start at 06:00 falls on 160 + 180 = 340.
    auto X = [&](double t) { return x0 + (t - day0) / 86400.0 * w; };
    const double s = jobs_[i].start;
    // A running job has end 0 and is drawn up to the server time, but not to before its own start,
    // should the two times disagree.
    const double e = jobs_[i].end ? jobs_[i].end : std::max<double>(now_, s);
    // A job that started before the shown day begins at the left edge of the plot instead of
    // running into the names.
    const int left = static_cast<int>(std::max(x0, X(s)));
    // The end is at least two pixels after the start, so that a job of a few seconds stays
    // visible, and is cut at the right edge of the plot.
    const int right = static_cast<int>(std::min(x0 + w, std::max(X(e), X(s) + 2)));
    // The width is kept at two or more, so an empty rectangle means just one thing to paintEvent:
    // no start time.
    return QRect(left, 24 + 18 * static_cast<int>(i), std::max(2, right - left), 14);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    const int x0 = 160, w = std::max(100, width() - 170);
    p.setPen(Qt::gray);
    // A line and its hour number every two hours, from 0 to 24. The product is taken before the
    // division so that rounding does not add up from line to line.
    for (int h = 0; h <= 24; h += 2) {
      const int x = x0 + w * h / 24;
      p.drawLine(x, 18, x, height());
      p.drawText(x + 2, 14, QString::number(h));
    }
    // Rows past the 200th are not drawn, because Set reserves no height for them.
    for (std::size_t i = 0; i < jobs_.size() && i < 200; ++i) {
      // The same row formula as in Span; the name and its bar drift apart if only one of them is
      // changed.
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
    // With -1, mktime works out for itself whether midnight had daylight saving time. Keeping the
    // flag of the present hour would put midnight an hour off on the day the clocks change.
    tm.tm_isdst = -1;
    return static_cast<double>(mktime(&tm));
  }
  std::vector<JobEntry> jobs_;
  // While this is 0, before the first snapshot, DayStart takes the local clock instead.
  DWORD now_ = 0;
};

// The worker takes over the options and the channel; from here on the session belongs to it alone.
// It is built in the window's thread and moved to its own one afterwards.
MonitorWorker::MonitorWorker(SessionOptions options, std::unique_ptr<ReplyChannel> channel)
    : session_(std::move(options), std::move(channel)) {
  // The session calls this in the worker thread while it receives. The window switches report on
  // and off from its own thread, hence the atomic load, and the counts travel to it as a signal.
  session_.progress = [this](int what, long count) {
    if (report.load()) emit received(what, count);
  };
}

// A run ends in exactly one of two signals, failed or polled. The window depends on that: both
// handlers clear pending_, and without either no further poll could start.
void MonitorWorker::poll(bool full) {
  if (!session_.Poll(full)) {
    emit failed(session_.failure());
    return;
  }
  // Everything the window needs is copied out of the session, because the signal is handled in the
  // other thread while the session may already be working on the next request.
  Snapshot s;
  s.jobs = session_.jobs().Copy();
  s.queued = session_.queued();
  s.queues = session_.queue_names();
  s.server_time = session_.server_time();
  s.max_jobs = session_.max_jobs();
  s.permission = session_.permission();
  s.stdout_share = session_.stdout_share();
  s.status = session_.status();
  emit polled(std::move(s));
}

// The answer goes out first, then the failure if the connection was lost over it, so the
// submission dialog has its reply before the frame turns to its disconnected state.
void MonitorWorker::submit(monitor::Submission job) {
  ControlResult r = session_.Submit(job);
  emit submitted(r);
  if (!session_.connected()) emit failed(session_.failure());
}

void MonitorWorker::setTraces(std::string folder, bool trace, unsigned ring, bool dump) {
  session_.SetTraceFolder(std::move(folder), trace, ring, dump);
}

// Runs in the worker thread, like the other slots, so requests are worked off one after the other
// in the order in which they were sent.
void MonitorWorker::control(monitor::ControlRequest request) {
  if (request.what == Control::ContinueRepeat) {
    // The repeat settings come from the job information record; a failed
    // call leaves them 0 and the request still goes.
    JOBINFO info{};
    info.dwSize = TAVO_JOBINFO_SIZE;
    // An unset job_info is allowed and is treated like a failed call.
    if (job_info && job_info(request.job_no, &info)) {
      request.repeat_interval = info.dwRepeatInterval;
      request.repeat_limit = info.dwRepeatLimit;
      request.repeats_done = info.dwRepeatCount;
      request.repeat_end = info.dwRepeatEndTime;
    }
  }
  // As in submit, the result is reported before a lost connection. OnControlled takes one off the
  // count of open requests, then OnFailed sets the count to zero.
  ControlResult r = session_.Send(request);
  emit controlled(r);
  if (!session_.connected()) emit failed(session_.failure());
}

// The window calls this blocking when it closes, so it has to return; a request that is already
// running in this thread is finished first.
void MonitorWorker::disconnectNow() { session_.Disconnect(); }

// Called blocking from TakeServerAgain, so that the next poll finds the new names.
void MonitorWorker::setServer(std::string server, std::string rights_server) {
  session_.SetServer(server, rights_server);
}

// The type comes as a plain int and becomes a TraceType again here.
void MonitorWorker::trace(int type, unsigned code, std::string comment) {
  session_.Trace(static_cast<TraceType>(type), code, comment);
}

// Builds the frame in a fixed order: child windows, status bar, timers, menus, then the worker and
// its thread. No poll is started here; the poll timer set at the end does nothing until a first
// poll has set connected_.
MonitorWindow::MonitorWindow(MonitorSettings settings, SessionOptions options,
                             std::unique_ptr<ReplyChannel> channel)
    : settings_(std::move(settings)), computer_(platform::UpperAscii(options.computer)) {
  // Queued signals between the two threads copy their arguments, and Qt must know the types by
  // name for that.
  qRegisterMetaType<monitor::Snapshot>();
  qRegisterMetaType<monitor::Failure>();
  qRegisterMetaType<monitor::ControlResult>();
  qRegisterMetaType<monitor::ControlRequest>();
  qRegisterMetaType<monitor::Submission>();
  mdi_ = new QMdiArea(this);
  setCentralWidget(mdi_);

  // The views are made without a parent; addSubWindow puts them into a sub window that owns them
  // from then on.
  job_view_ = gui::MakeListView(nullptr);
  job_model_ = new JobTableModel(this, settings_.job_set);
  job_view_->setModel(job_model_);
  job_sub_ = mdi_->addSubWindow(job_view_);
  job_sub_->setWindowTitle("ジョブ情報 - TOP");
  // The monitor windows live as long as the connection.
  job_sub_->setWindowFlags(job_sub_->windowFlags() & ~Qt::WindowCloseButtonHint);

  queue_view_ = gui::MakeListView(nullptr);
  queue_model_ = new QueueTableModel(this, settings_.queue_set);
  queue_view_->setModel(queue_model_);
  queue_sub_ = mdi_->addSubWindow(queue_view_);
  queue_sub_->setWindowTitle("ジョブキュー情報 - 全体");
  queue_sub_->setWindowFlags(queue_sub_->windowFlags() & ~Qt::WindowCloseButtonHint);
  // The creation time of the monitor windows; SaveLayouts writes it with the Gantt and hidden-list
  // layouts.
  job_created_ = static_cast<DWORD>(std::time(nullptr));
  queue_created_ = job_created_;
  // The hidden-job list window exists from the start, hidden.
  if (settings_.ex_use) EnsureHiddenWindow();

  gantt_ = new GanttView(nullptr);
  gantt_sub_ = mdi_->addSubWindow(gantt_);
  gantt_sub_->setWindowTitle("ガントチャート");
  mdi_->tileSubWindows();
  // The job list is the window the monitor starts in.
  mdi_->setActiveSubWindow(job_sub_);

  // The panes: message, job count, queue count, clock.
  status_ = new QLabel(this);
  statusBar()->addWidget(status_, 1);
  job_count_ = new QLabel(QString::fromUtf8(" ｼﾞｮﾌﾞ       0件 "), this);
  queue_count_ = new QLabel(QString::fromUtf8(" ｷｭｰ     0件 "), this);
  statusBar()->addPermanentWidget(job_count_);
  statusBar()->addPermanentWidget(queue_count_);
  clock_ = new QLabel(" 0000年00月00日 00:00 ", this);
  statusBar()->addPermanentWidget(clock_);
  // Replaces the zero date at once; the timer's first tick comes only ten seconds later.
  UpdateClockPane();
  // The clock pane follows the local time every ten seconds while the
  // status bar is shown.
  clock_timer_ = new QTimer(this);
  // The timer is connected even when the status bar is off, so ApplyEnvironment need only start it
  // when the bar is switched on.
  connect(clock_timer_, &QTimer::timeout, this, [this] { UpdateClockPane(); });
  if (settings_.status_bar)
    clock_timer_->start(10000);
  else
    statusBar()->hide();
  poll_timer_ = new QTimer(this);
  connect(poll_timer_, &QTimer::timeout, this, [this] { OnPollTimer(); });
  // The one-shot poll after a control request or a submission.
  refresh_timer_ = new QTimer(this);
  refresh_timer_->setSingleShot(true);
  connect(refresh_timer_, &QTimer::timeout, this, [this] {
    Trace(static_cast<int>(TraceType::Information), 0, QString::fromUtf8("再表示ﾀｲﾏ"));
    // If a poll or a control request is still under way, this shot is dropped and not repeated;
    // the answer to an accepted control starts the timer again.
    if (replyHandled() && !pending_) StartJobPoll(false);
  });
  BuildMenus();
  // Connected after BuildMenus, so the activations caused by adding the child windows above do not
  // reach a frame without menus.
  connect(mdi_, &QMdiArea::subWindowActivated, this, [this] { UpdateListCommands(); });
  for (QTreeView* v : {job_view_, queue_view_}) WatchSelection(v);
  UpdateListCommands();
  // A file dropped on the frame opens the submission dialog with it.
  setAcceptDrops(true);
  // The desktop session ending closes the frame as the exit command does.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
    // An export or a print disables the frame while it runs, and the session can end in the middle
    // of one.
    setEnabled(true);
    close();
  });

  // The worker gets no parent, since Qt refuses to move an object with a parent to another thread.
  // The finished connection below deletes it instead.
  worker_ = new MonitorWorker(std::move(options), std::move(channel));
  worker_->moveToThread(&thread_);
  connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
  // Sender and receiver live in different threads, so these connections are queued: emitting
  // requestPoll returns at once and the slot runs in the worker thread.
  connect(this, &MonitorWindow::requestPoll, worker_, &MonitorWorker::poll);
  connect(this, &MonitorWindow::requestControl, worker_, &MonitorWorker::control);
  connect(worker_, &MonitorWorker::polled, this, &MonitorWindow::OnPolled);
  // Progress still in the queue when the receive dialog has gone is dropped here.
  connect(worker_, &MonitorWorker::received, this, [this](int what, long count) {
    if (!receive_dialog_) return;
    receive_dialog_->Update(what, count);
    emit receiveProgress(what, count);
  });
  connect(worker_, &MonitorWorker::failed, this, &MonitorWindow::OnFailed);
  connect(worker_, &MonitorWorker::controlled, this, &MonitorWindow::OnControlled);
  connect(this, &MonitorWindow::requestSubmit, worker_, &MonitorWorker::submit);
  connect(worker_, &MonitorWorker::submitted, this, &MonitorWindow::OnSubmitted);
  // Started only after the connections stand, so that no answer can be lost.
  thread_.start();
  ApplyDisplayFont();
  // The frame's key chords reach it whichever of its widgets has the focus.
  qApp->installEventFilter(this);
  // A right click in the mark columns of a list (four characters in a job
  // list, two in a queue list) explains its marks.
  for (QTreeView* v : {job_view_, queue_view_}) {
    v->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(v, &QWidget::customContextMenuRequested, this, [this, v](const QPoint& p) {
      // The scroll offset is added so that the test is made against the row's content, not the
      // visible part. Scrolled to the right, a click at the left edge is no longer on the marks.
      const int x = p.x() + v->horizontalScrollBar()->value();
      // With characters 8 pixels wide the marks reach to pixel 32 in the job list and 16 in the
      // queue list; a click at or past that shows nothing here.
      if (x >= (v == job_view_ ? 4 : 2) * v->fontMetrics().averageCharWidth()) return;
      LegendDialog d(this, v == job_view_ ? ListType::Jobs : ListType::Queue, v->viewport()->mapToGlobal(p));
      d.exec();
    });
  }
  // Posts to worker_, so it cannot stand earlier than the worker's creation.
  FollowServer();
  if (!settings_.folder.empty()) {
    // The settings are captured by value, because the lambda runs later in the worker thread and
    // must not read settings_ from there.
    QMetaObject::invokeMethod(worker_, [w = worker_, f = settings_.folder, t = settings_.trace,
                                        r = settings_.trace2, d = settings_.pipe_dat_trace] {
      w->setTraces(f, t, r, d);
    });
  }

  SetPollTimer(true);
  // Started by OnFailed between two attempts. It asks for a full poll, as the new connection
  // begins afresh.
  reconnect_timer_ = new QTimer(this);
  reconnect_timer_->setSingleShot(true);
  connect(reconnect_timer_, &QTimer::timeout, this, [this] { StartJobPoll(true); });
  resize(1100, 720);
}

// The order matters: first the connections that could call back into the half-destroyed window are
// cut, then layouts are saved, and the worker thread is ended last.
MonitorWindow::~MonitorWindow() {
  // The children go after this object's members: no activation reaches it then.
  QObject::disconnect(mdi_, nullptr, this, nullptr);
  // An open submission dialog goes first: its end must not reach the frame.
  if (submit_dialog_) {
    // Without this, the dialog's end would run the finished handler, which starts timers of this
    // window.
    QObject::disconnect(submit_dialog_, nullptr, this, nullptr);
    delete submit_dialog_.data();
  }
  {
    // A view can be null here: the hidden list exists only once that mode has been used. The loop
    // checks for it.
    std::vector<QTreeView*> views{job_view_, queue_view_, hidden_view_};
    for (const auto& w : details_) views.push_back(w->view);
    for (const auto& w : searches_) views.push_back(w->view);
    for (QTreeView* v : views)
      if (v && v->selectionModel()) QObject::disconnect(v->selectionModel(), nullptr, this, nullptr);
  }
  // A window destroyed during a drag would otherwise leave the drag cursor set for the whole
  // program.
  if (QGuiApplication::overrideCursor() && drag_state_ == 2) QGuiApplication::restoreOverrideCursor();
  qApp->removeEventFilter(this);
  CloseNetViewers();
  // After a regular close, closeEvent has already saved; this covers a window that is destroyed
  // without being closed.
  if (!closed_) SaveLayouts();
  // The search windows die with the frame; their records go first.
  for (const auto& w : searches_) QObject::disconnect(w->sub, nullptr, this, nullptr);
  searches_.clear();
  for (const auto& w : details_) QObject::disconnect(w->sub, nullptr, this, nullptr);
  details_.clear();
  if (!closed_ && !settings_.watch_file.empty()) {
    // The columns as the user left them (order and widths), [Dsplay]/[DsplayQ].
    WriteColumns(settings_.watch_file, ListType::Jobs, settings_.job_set);
    WriteColumns(settings_.watch_file, ListType::Queue, settings_.queue_set);
  }
  // Waits until the session has disconnected, and so also for a poll that is still running. This
  // needs a running event loop in the worker thread, which is why quit comes after it.
  QMetaObject::invokeMethod(worker_, &MonitorWorker::disconnectNow, Qt::BlockingQueuedConnection);
  thread_.quit();
  // The thread must have ended before the QThread member is destroyed; the worker is deleted on
  // the way out through the finished signal.
  thread_.wait();
}

// Builds the actions, all eight popups and the tool bar once. Which popups stand in the menu bar
// is changed later by SwitchMenus, so popups outside the bar are made here too.
void MonitorWindow::BuildMenus() {
  // One action per command; the popups and the tool bar share them, so a
  // command looks and is enabled the same wherever it shows.
  QToolBar* bar = addToolBar("tools");
  bar->setObjectName("toolbar");
  bar->setIconSize(QSize(16, 16));
  if (!settings_.tool_bar) bar->hide();
  // Returns the action of a command, making it at the first request. The accelerators, popups and
  // tool bar all go through here, so they share one object and one enabled state.
  auto action = [this](int id) {
    if (QAction* a = commandAction(id)) return a;
    const MenuCommand* c = FindCommand(id);
    // An id without a menu entry, such as one known only by its accelerator, gets an action with
    // an empty text.
    QAction* a = new QAction(QString::fromUtf8(c ? c->text : ""), this);
    a->setData(id);
    a->setStatusTip(QString::fromStdString(PromptText(id)));
    const std::string tip = ToolTipText(id);
    // Commands without a tool tip of their own show the status bar prompt instead.
    a->setToolTip(QString::fromStdString(tip.empty() ? PromptText(id) : tip));
    connect(a, &QAction::triggered, this, [this, id] { RunCommand(id); });
    // The accelerators work whichever popup stands in the menu bar.
    addAction(a);
    commands_[id] = a;
    return a;
  };
  for (const Accelerator& k : Accelerators()) {
    QAction* a = action(k.id);
    // A command may have several accelerators; setShortcuts replaces the list, so the new key is
    // added to those already there.
    QList<QKeySequence> keys = a->shortcuts();
    keys.push_back(QKeySequence(QString::fromLatin1(k.key)));
    a->setShortcuts(keys);
    a->setShortcutContext(Qt::WindowShortcut);
  }
  for (Popup p : {Popup::File, Popup::JobControl, Popup::QueueControl, Popup::DisplayWithHidden, Popup::Display,
                  Popup::Settings, Popup::Window, Popup::Help}) {
    auto* m = new QMenu(QString::fromUtf8(PopupTitle(p)), this);
    // An id of 0 stands for a separator, in the popups as well as in the tool bar list below.
    for (int id : PopupItems(p)) {
      if (id == 0)
        m->addSeparator();
      else
        m->addAction(action(id));
    }
    popups_[p] = m;
  }
  // The main menu: the job-control and the display popup of the job
  // list; the menu switch puts the others in their place.
  for (Popup p : {Popup::File, Popup::JobControl, hiddenMode() ? Popup::DisplayWithHidden : Popup::Display,
                  Popup::Settings, Popup::Window, Popup::Help})
    menuBar()->addMenu(popups_[p]);
  // The window popup lists the child windows after its commands.
  connect(popups_[Popup::Window], &QMenu::aboutToShow, this, [this] { FillWindowList(); });
  // This item is not entered in commands_, so ApplyCommandEnables leaves it alone. SwitchMenus
  // puts it into the menu bar while there is no connection.
  connect_item_ = new QAction(QString::fromUtf8(ConnectCaption()), this);
  connect_item_->setData(cmd::kReconnect);
  connect(connect_item_, &QAction::triggered, this, [this] { RunCommand(cmd::kReconnect); });
  const QStyle* st = style();
  const std::map<int, QStyle::StandardPixmap> icons = {
      {cmd::kSubmit, QStyle::SP_MediaPlay},           {cmd::kAbort, QStyle::SP_MediaStop},
      {cmd::kRefresh, QStyle::SP_BrowserReload},      {cmd::kDetail, QStyle::SP_FileDialogDetailedView},
      {cmd::kSearchAllQueues, QStyle::SP_DirOpenIcon}, {cmd::kSearch, QStyle::SP_FileDialogContentsView},
      {cmd::kPrint, QStyle::SP_DialogSaveButton},     {cmd::kCascade, QStyle::SP_TitleBarNormalButton},
      {cmd::kTileVertical, QStyle::SP_ToolBarHorizontalExtensionButton},
      {cmd::kHelpContents, QStyle::SP_MessageBoxQuestion}};
  for (int id : ToolBarItems()) {
    if (id == 0) {
      bar->addSeparator();
      continue;
    }
    QAction* a = action(id);
    // Icons are set on the shared action, so a popup that holds the same command shows them too.
    if (const auto it = icons.find(id); it != icons.end()) a->setIcon(st->standardIcon(it->second));
    bar->addAction(a);
  }
  SwitchMenus(false);
  ApplyCommandEnables();
}

QMenu* MonitorWindow::popup(Popup p) const {
  const auto it = popups_.find(p);
  return it == popups_.end() ? nullptr : it->second;
}

// Null while the item is not in the menu bar, although the action itself exists.
QAction* MonitorWindow::connectItem() const { return connect_shown_ ? connect_item_ : nullptr; }

// Brings the menu bar in line with the connection and the type of the active list. It can be
// called repeatedly: a popup already in place and an item already shown are left as they are.
void MonitorWindow::SwitchMenus(bool queue_list) {
  QMenuBar* bar = menuBar();
  const auto in_bar = [bar](QMenu* m) { return bar->actions().contains(m->menuAction()); };
  // Puts one of a pair into the place of the other.
  const auto put = [&](QMenu* m, QMenu* other) {
    if (in_bar(m)) return;
    // The new popup is inserted before the old one is removed, because the old one marks the
    // position. The other way round the place in the bar would be lost.
    bar->insertMenu(other->menuAction(), m);
    bar->removeAction(other->menuAction());
  };
  QMenu* control = popups_[Popup::JobControl];
  // One of the two display popups is in the bar at any time; this finds out which, so that put
  // knows whose place to take.
  QMenu* display = popup(in_bar(popups_[Popup::Display]) ? Popup::Display : Popup::DisplayWithHidden);
  if (connected_) {
    if (queue_list) {
      // For a queue list only the control popup is exchanged; the display popup stays as the last
      // job list left it.
      put(popups_[Popup::QueueControl], control);
    } else {
      put(control, popups_[Popup::QueueControl]);
      const bool on = hiddenMode();
      put(popups_[on ? Popup::DisplayWithHidden : Popup::Display], display);
    }
    for (Popup p : {Popup::JobControl, Popup::QueueControl, Popup::DisplayWithHidden, Popup::Display,
                    Popup::Settings, Popup::Window, Popup::Help})
      popups_[p]->menuAction()->setEnabled(true);
    if (connect_shown_) {
      bar->removeAction(connect_item_);
      connect_shown_ = false;
    }
  } else {
    // Without a connection the popups keep their places and are only greyed; File and Help stay
    // usable.
    for (Popup p : {Popup::JobControl, Popup::QueueControl, Popup::DisplayWithHidden, Popup::Display,
                    Popup::Settings})
      popups_[p]->menuAction()->setEnabled(false);
    if (!connect_shown_) {
      popups_[Popup::Window]->menuAction()->setEnabled(false);
      // The connect item goes directly in front of the window popup; connect_shown_ keeps it from
      // being inserted a second time.
      bar->insertAction(popups_[Popup::Window]->menuAction(), connect_item_);
      connect_shown_ = true;
    }
  }
  // The hidden-job items show only while the mode is in force.
  for (int id : {cmd::kHiddenList, cmd::kHide, cmd::kShow})
    if (QAction* a = commandAction(id)) a->setVisible(hiddenMode());
  // The enable table is told last, so it matches the menus that now stand in the bar.
  // ApplyCommandEnables then carries it to the actions.
  enable_.SwitchMenu(connected_, queue_list, hiddenMode());
}

void MonitorWindow::ApplyCommandEnables() {
  // A disabled action does not answer to its shortcut either, so the table covers menus, tool bar
  // and keys at once.
  for (const auto& [id, a] : commands_) a->setEnabled(enable_.Enabled(id));
}

// Runs just before the popup opens: the entries of the last time are taken out and the list is
// built anew, so titles and check mark are current.
void MonitorWindow::FillWindowList() {
  QMenu* m = popups_[Popup::Window];
  for (QAction* a : window_list_) {
    m->removeAction(a);
    a->deleteLater();
  }
  window_list_.clear();
  int n = 0;
  for (QMdiSubWindow* sub : mdi_->subWindowList()) {
    if (!sub->isVisible()) continue;
    // The separator comes with the first visible window, so the popup ends in no stray line when
    // there is none.
    if (n == 0) window_list_.push_back(m->addSeparator());
    ++n;
    QAction* a = m->addAction(QString("&%1 %2").arg(n).arg(sub->windowTitle()));
    a->setCheckable(true);
    a->setChecked(sub == CurrentChild());
    // A window can be closed while the popup is open; the guarded pointer is then null and the
    // click does nothing.
    connect(a, &QAction::triggered, this, [this, sub = QPointer<QMdiSubWindow>(sub)] {
      if (!sub) return;
      if (sub->isMinimized()) sub->showNormal();
      mdi_->setActiveSubWindow(sub);
    });
    window_list_.push_back(a);
  }
}

QMdiSubWindow* MonitorWindow::CurrentChild() const {
  // The current child stays current while a dialog or another program
  // has the focus (activeSubWindow() is then null).
  return mdi_->currentSubWindow();
}

bool MonitorWindow::pollTimerOn() const { return poll_timer_ && poll_timer_->isActive(); }

void MonitorWindow::SetPollTimer(bool on) {
  // Only with automatic update: every AutoSec seconds up to a minute, a
  // longer period is counted out in five-second steps.
  if (!on || !settings_.auto_update) {
    poll_timer_->stop();
    // Only an explicit switch-off also cancels the one-shot refresh. With automatic update turned
    // off in the settings, the refresh after a control request still runs.
    if (!on) refresh_timer_->stop();
    return;
  }
  // A running timer keeps its rhythm. Callers that changed the period have to stop it first, as
  // ApplyEnvironment does.
  if (poll_timer_->isActive()) return;
  if (settings_.auto_sec <= 60) {
    // A setting of 0 or less counts as one second; a zero interval would fire without pause.
    poll_timer_->start(std::max(1, settings_.auto_sec) * 1000);
  } else {
    // The wait is counted from now. With 90 seconds the five-second ticks pass until the
    // difference reaches 90.
    last_auto_poll_ = std::time(nullptr);
    poll_timer_->start(5000);
  }
}

void MonitorWindow::OnPollTimer() {
  // A tick that falls into a running request is skipped, not queued. last_auto_poll_ is left
  // alone, so with a long period the next free tick polls.
  if (!replyHandled() || pending_ || !connected_) return;
  if (settings_.auto_sec > 60) {
    const std::int64_t now = std::time(nullptr);
    if (now - last_auto_poll_ < settings_.auto_sec) return;
    last_auto_poll_ = now;
  }
  StartJobPoll(false);
  // The restart test: a new monitor takes over and this one ends.
  if (settings_.restart_test) {
    const QString program = QCoreApplication::applicationDirPath() + "/tvmonitor";
    const bool started = program_starter_ ? program_starter_(program) : QProcess::startDetached(program, {});
    // Closing is put off to the next turn of the event loop, so that the window does not go down
    // inside its own timer handler.
    if (started) QTimer::singleShot(0, this, [this] { close(); });
  }
}

// Runs a command from a menu, the tool bar or a key. The result is false for a command that is
// disabled or unknown; otherwise commandRun follows, even if a dialog was cancelled or there was
// nothing to act on.
bool MonitorWindow::RunCommand(int id) {
  // Checked here as well as on the action, because the key handler calls RunCommand directly.
  if (!enable_.Enabled(id)) return false;
  ListType type = ListType::Jobs;
  QTreeView* list = ActiveView(&type);  // null: the Gantt chart
  // Commands that open a window or dialog which may send requests keep
  // the poll timer off meanwhile.
  const auto paused = [this](auto&& f) {
    SetPollTimer(false);
    f();
    SetPollTimer(true);
  };
  switch (id) {
    case cmd::kCsv:
      if (list) SaveListCsv();
      break;
    case cmd::kPrinterSetup: PrinterSetup(); break;
    case cmd::kPrint:
      if (list) paused([this] { PrintActiveList(); });
      break;
    case cmd::kExit: close(); break;
    case cmd::kSubmit: OpenSubmission(); break;
    case cmd::kAbort:
    case cmd::kPause:
    case cmd::kResume:
    case cmd::kStopRepeat:
    case cmd::kContinueRepeat:
    case cmd::kDelete:
    case cmd::kHold:
    case cmd::kRelease:
    case cmd::kMoveToTop:
    case cmd::kHide:
    case cmd::kShow: RunControl(id); break;
    case cmd::kRefresh:
      // A poll already running is good enough, so a second request is ignored.
      if (replyHandled() && !pending_) StartJobPoll(false);
      break;
    case cmd::kDetail:
      if (list) paused([this] { OpenDetailWindow(); });
      break;
    case cmd::kNetView: {
      // The job network view starts from a job list; in a queue list or the chart the command does
      // nothing.
      if (!list || type != ListType::Jobs) break;
      std::vector<DWORD> jobs;
      for (const QModelIndex& i : list->selectionModel()->selectedRows())
        jobs.push_back(static_cast<DWORD>(i.data(Qt::UserRole).toULongLong()));
      if (jobs.empty()) break;
      if (jobs.size() > 1) {
        gui::ShowNumberedMessage(this, MonitorMessages(), 54, gui::MessageKind::Warning);
        break;
      }
      for (const JobEntry& j : snapshot_.jobs)
        if (j.job_no == jobs[0]) StartNetViewer(j);
      break;
    }
    case cmd::kStdout:
      if (list && replyHandled() && !pending_)
        paused([this] {
          // Null means there is no dialog to show: the selection did not fit, a message was shown
          // or the configured editor took over.
          if (StdoutDialog* d = OpenStdout()) {
            d->setAttribute(Qt::WA_DeleteOnClose);
            d->show();
          }
        });
      break;
    case cmd::kGantt:
      if (list) {
        gantt_sub_->show();
        mdi_->setActiveSubWindow(gantt_sub_);
      }
      break;
    case cmd::kJobInfo:
      // The detail dialog works on the current entry, which need not be selected.
      if (list && list->currentIndex().isValid())
        if (JobDetailDialog* d = OpenJobDetail(LibraryDetailSource(settings_.server))) {
          d->setAttribute(Qt::WA_DeleteOnClose);
          d->show();
        }
      break;
    case cmd::kSearchAllQueues:
      if (list) paused([this] { SearchAllQueues(); });
      break;
    case cmd::kHiddenList: ShowHiddenList(); break;
    case cmd::kSearch:
      if (!list) break;
      paused([this, list, type] {
        const std::time_t now = std::time(nullptr);
        SearchForm start;
        const auto sel = list->selectionModel()->selectedRows();
        QMdiSubWindow* source = CurrentChild();
        if (type == ListType::Jobs) {
          const std::vector<JobEntry> rows = JobsOf(source);
          const JobEntry* cur = nullptr;
          // Exactly one selected row fills the form from that job. With none or several, the
          // pointer stays null and the form has nothing to copy.
          if (sel.size() == 1 && sel[0].row() < static_cast<int>(rows.size()))
            cur = &rows[static_cast<std::size_t>(sel[0].row())];
          start = FormFromJob(cur, now);
        } else {
          const QueueEntry* cur = nullptr;
          if (sel.size() == 1) cur = QueueRow(list, sel[0].row());
          start = FormFromQueueJob(cur, now);
        }
        // The last argument passes on permission bit 0x40, the one hiddenMode also asks for.
        SearchDialog d(this, type, start, settings_.watch_file, (snapshot_.permission & 0x40) != 0);
        if (!Answer(d)) return;
        // The two monitor windows are passed as no source. RefreshSearchWindows looks for a source
        // among the search, detail and hidden windows only, and would close a search that named
        // the job or queue window.
        OpenSearchWindow(type, d.condition(), source == job_sub_ || source == queue_sub_ ? nullptr : source);
      });
      break;
    case cmd::kEnvironment: {
      if (!replyHandled() || pending_) break;
      SetPollTimer(false);
      EnvDialog d(this, settings_);
      if (Answer(d)) {
        if (d.fontPicked()) {
          const QFont& f = d.pickedFont();
          settings_.font_face = gui::ToCp932(f.family());
          // The font height is stored as a negative pixel size. A font given in points is
          // converted at 96 dots per inch: 9 points become 12 and are stored as -12.
          settings_.font_height =
              -(f.pixelSize() > 0 ? f.pixelSize() : static_cast<int>(f.pointSizeF() * 96 / 72 + 0.5));
        }
        ApplyEnvironment(d.accepted());
      }
      SetPollTimer(true);
      break;
    }
    case cmd::kColumns: {
      if (!CurrentChild() || !list) break;
      ColumnDialog d(this, type, columns(type));
      // The new set is applied to all lists of that type, not just to the window from which the
      // dialog was opened.
      if (Answer(d)) ApplyColumns(type, d.result());
      break;
    }
    case cmd::kCascade: mdi_->cascadeSubWindows(); break;
    case cmd::kTileHorizontal: ArrangeTiled(true); break;
    case cmd::kTileVertical: ArrangeTiled(false); break;
    case cmd::kHelpContents: OpenHelp(false); break;
    case cmd::kHelpKeyword: OpenHelp(true); break;
    case cmd::kAbout: {
      // The dialog has the frame as its parent, but the pointer deletes it here, so that repeated
      // calls do not pile up dialogs until the frame closes.
      std::unique_ptr<QDialog> d(MakeVersionDialog());
      Answer(*d);
      break;
    }
    case cmd::kReconnect:
      // The next request opens the connection again, to the server the
      // suite's settings name now unless -SERVER named it.
      reconnect_cancelled_ = false;
      // False means that no server name could be read; the message has been shown and no poll is
      // started.
      if (!TakeServerAgain()) break;
      StartJobPoll(true);
      break;
    // Leaves without commandRun, so an unknown id can be told from one that ran.
    default: return false;
  }
  emit commandRun(id);
  return true;
}

void MonitorWindow::RunControl(int id) {
  // Must cover each id that RunCommand sends here except hide and show: at() below throws for an
  // id without an entry.
  static const std::map<int, Control> kActions = {
      {cmd::kAbort, Control::Kill},           {cmd::kPause, Control::Pause},
      {cmd::kResume, Control::Resume},        {cmd::kStopRepeat, Control::StopRepeat},
      {cmd::kContinueRepeat, Control::ContinueRepeat}, {cmd::kDelete, Control::Delete},
      {cmd::kHold, Control::Hold},            {cmd::kRelease, Control::Release},
      {cmd::kMoveToTop, Control::ToHead}};
  SetPollTimer(false);
  if (id == cmd::kHide || id == cmd::kShow) {
    // ApplyHide polls at once when the list changed.
    const bool again = id == cmd::kShow;
    // The dialog comes up only if at least one selected job is finished; otherwise the command
    // ends silently.
    const auto candidates = HideCandidates(again);
    if (!candidates.empty()) {
      HideJobDialog d(this, again, candidates);
      if (Answer(d)) ApplyHide(again, d.confirmed());
    }
  } else {
    ControlSelected(kActions.at(id));
  }
  SetPollTimer(true);
}

void MonitorWindow::ShowHiddenList() {
  SetPollTimer(false);
  // Both are null until EnsureHiddenWindow has run, and then there is nothing to show.
  if (hidden_sub_ && hidden_view_) {
    if (hidden_sub_->isMinimized()) hidden_sub_->showNormal();
    hidden_sub_->show();
    hidden_sub_->repaint();
    mdi_->setActiveSubWindow(hidden_sub_);
  }
  SetPollTimer(true);
}

// The dialog is not run modally from here: the function returns once it is open, and what follows
// its end is in the finished handler.
void MonitorWindow::OpenSubmission() {
  // There is at most one submission dialog; a second request brings the open one to the front.
  if (submit_dialog_) {
    submit_dialog_->raise();
    return;
  }
  SetPollTimer(false);
  SubmitSettings ss{settings_.run_dir, settings_.run_mac, settings_.mac_name, computer_,
                    settings_.server, settings_.rights_server};
  // A dropped file fills the dialog; else, with ThrowDef, the current job
  // of the active job list when at most one is selected.
  const JobEntry* pre = nullptr;
  JobEntry current;
  ListType type = ListType::Jobs;
  QTreeView* v = ActiveView(&type);
  if (!file_dropped_ && settings_.throw_def && v && type == ListType::Jobs && v->currentIndex().isValid() &&
      v->selectionModel()->selectedRows().size() <= 1) {
    const DWORD job = static_cast<DWORD>(v->currentIndex().data(Qt::UserRole).toULongLong());
    // The entry is copied out of snapshot_, which the next poll replaces.
    for (const JobEntry& j : snapshot_.jobs)
      if (j.job_no == job) current = j, pre = &current;
  }
  auto* d = new SubmitDialog(this, ss, pre);
  if (file_dropped_) {
    // The flag is used up here, so the next submission without a drop starts from the current job
    // again.
    d->FillFromFile(dropped_file_);
    file_dropped_ = false;
  }
  d->setAttribute(Qt::WA_DeleteOnClose);
  submit_dialog_ = d;
  connect(d, &SubmitDialog::submit, this, &MonitorWindow::Submit);
  // The dialog is the context of the connection, so an answer that arrives after it has gone
  // reaches nobody.
  connect(this, &MonitorWindow::submitDone, d, [d](ControlResult r) { d->Answered(r.accepted); });
  connect(d, &QDialog::finished, this, [this, d](int result) {
    // A cancelled dialog sent nothing that needs a refresh, so only the regular timer goes on.
    if (result != QDialog::Accepted) {
      SetPollTimer(true);
      return;
    }
    // A submission to this computer shows sooner.
    if (replyHandled() && connected_) {
      // A follow_up of 2 brings the refresh after one second, any other value after two. It
      // replaces a shot that OnSubmitted may have started.
      refresh_timer_->start(d->built().follow_up == 2 ? 1000 : 2000);
      SetPollTimer(true);
    }
  });
  d->open();
}

void MonitorWindow::DropFile(const QString& path) {
  if (path.isEmpty()) return;
  // At most the first 256 characters of the path are kept.
  dropped_file_ = path.left(256);
  file_dropped_ = true;
  // The dialog is opened from the event loop, after the drop event is finished, so that the
  // program the file came from is not kept waiting.
  QTimer::singleShot(0, this, [this] { RunCommand(cmd::kSubmit); });
}

void MonitorWindow::dragEnterEvent(QDragEnterEvent* e) {
  if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void MonitorWindow::dropEvent(QDropEvent* e) {
  const QList<QUrl> urls = e->mimeData()->urls();
  // Only the first dropped item counts, and only if it is a local file.
  if (urls.isEmpty() || !urls.front().isLocalFile()) return;
  e->acceptProposedAction();
  DropFile(urls.front().toLocalFile());
}

// Divides the area among the visible windows, either stacked or side by side. Minimized ones keep
// their place and do not count.
void MonitorWindow::ArrangeTiled(bool one_above_other) {
  std::vector<QMdiSubWindow*> subs;
  for (QMdiSubWindow* s : mdi_->subWindowList())
    if (s->isVisible() && !s->isMinimized()) subs.push_back(s);
  if (subs.empty()) return;
  const QRect area = mdi_->viewport()->rect();
  const int n = static_cast<int>(subs.size());
  for (int i = 0; i < n; ++i) {
    QMdiSubWindow* s = subs[static_cast<std::size_t>(i)];
    // A maximized window would not take the new geometry, so it is restored first.
    if (s->isMaximized()) s->showNormal();
    if (one_above_other) {
      // Both edges are computed from the whole, so rounding leaves no gap: a height of 100 for
      // three windows gives the edges 0, 33, 66 and 100.
      const int y0 = area.height() * i / n, y1 = area.height() * (i + 1) / n;
      s->setGeometry(0, y0, area.width(), y1 - y0);
    } else {
      const int x0 = area.width() * i / n, x1 = area.width() * (i + 1) / n;
      s->setGeometry(x0, 0, x1 - x0, area.height());
    }
  }
}

QString MonitorWindow::HelpFile() const {
  if (settings_.folder.empty()) return {};
  // The name is joined without a separator, so folder has to end in one. The layout files and the
  // viewer program rely on the same form.
  const QString f = QString::fromStdString(settings_.folder) + "TAVO.CHM";
  return QFileInfo::exists(f) ? f : QString();
}

void MonitorWindow::OpenHelp(bool index) {
  // The suite ships no help content yet: without the file nothing opens.
  const QString file = HelpFile();
  if (file.isEmpty()) return;
  QUrl url = QUrl::fromLocalFile(file);
  // Only the contents view names a start page; the keyword call opens the file as it is.
  if (!index) url.setFragment("11000");
  emit helpOpened(url.toString());
  if (help_opener_)
    help_opener_(url.toString());
  else
    QDesktopServices::openUrl(url);
}

// The caller gets the dialog and has to delete it, or it stays until the frame goes.
QDialog* MonitorWindow::MakeVersionDialog() {
  auto* d = new QDialog(this);
  d->setWindowTitle(QString::fromUtf8("ﾊﾞｰｼﾞｮﾝ情報"));
  auto* icon = new QLabel(d);
  icon->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(32, 32));
  auto* name = new QLabel(QString::fromUtf8("TAVO/TavoWatch"), d);
  name->setObjectName("product");
  auto* version = new QLabel(QString::fromUtf8("Version 7.1"), d);
  version->setObjectName("version");
  auto* ok = new QPushButton("OK", d);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, d, &QDialog::accept);
  auto* texts = new QVBoxLayout;
  texts->addWidget(name);
  texts->addWidget(version);
  auto* top = new QHBoxLayout(d);
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addLayout(texts);
  top->addWidget(ok, 0, Qt::AlignTop);
  return d;
}

// Shows the conditions if the current child is a search window. The result tells the key handler
// whether F6 was used up or should go on to the widget.
bool MonitorWindow::ShowConditions() {
  QMdiSubWindow* sub = CurrentChild();
  for (const auto& w : searches_)
    if (w->sub == sub) {
      ConditionDialog d(this, w->sub->windowTitle(), w->type, ConditionChain(w.get()));
      Answer(d);
      return true;
    }
  return false;
}

bool MonitorWindow::event(QEvent* e) {
  if (e->type() == QEvent::StatusTip && status_) {
    // A menu item's prompt shows in the message pane while it is
    // highlighted; the earlier text comes back after.
    const QString tip = static_cast<QStatusTipEvent*>(e)->tip();
    // An empty tip means the highlight has left the item, and the text last given to SetStatus
    // comes back.
    status_->setText(tip.isEmpty() ? idle_message_ : tip);
    return true;
  }
  return QMainWindow::event(e);
}

// Ends the connection first and saves afterwards. The close event is accepted on each path, so a
// caller of close can count on the window going.
void MonitorWindow::closeEvent(QCloseEvent* e) {
  CloseNetViewers();
  // pending_ covers a first poll that has not yet set connected_.
  if (connected_ || pending_) {
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    poll_timer_->stop();
    refresh_timer_->stop();
    connected_ = false;
    // The worker handles its calls in turn, so this waits for a request still running; the wait
    // cursor is set for that time.
    QMetaObject::invokeMethod(worker_, &MonitorWorker::disconnectNow, Qt::BlockingQueuedConnection);
    UpdateListCommands();
    QGuiApplication::restoreOverrideCursor();
  }
  // The placement of the main and the dependent windows, then the columns.
  SaveLayouts();
  if (!settings_.watch_file.empty()) {
    WriteColumns(settings_.watch_file, ListType::Jobs, settings_.job_set);
    WriteColumns(settings_.watch_file, ListType::Queue, settings_.queue_set);
  }
  if (settings_.ex_use)
    Trace(static_cast<int>(TraceType::Hidden), 0, QString::fromUtf8("非表示ｼﾞｮﾌﾞ番号領域開放"));
  // Tells the destructor that layouts and columns are already on disk.
  closed_ = true;
  e->accept();
}

// Has to be called after setModel, because a view gets its selection model along with the model.
void MonitorWindow::WatchSelection(QTreeView* v) {
  if (!v || !v->selectionModel()) return;
  connect(v->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateListCommands(); });
  // The current entry can move without the selection changing, and the command states depend on
  // both.
  connect(v->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { UpdateListCommands(); });
}

QWidget* MonitorWindow::jobWindow() const { return job_sub_; }
QWidget* MonitorWindow::queueWindow() const { return queue_sub_; }
QWidget* MonitorWindow::ganttWindow() const { return gantt_sub_; }
QString MonitorWindow::statusText() const { return status_->text(); }

QString MonitorWindow::ClockText(const QDateTime& t) {
  const QDate d = t.date();
  const QTime h = t.time();
  return QString::asprintf(" %04d年%02d月%02d日 %02d:%02d ", d.year(), d.month(), d.day(), h.hour(), h.minute());
}

void MonitorWindow::UpdateClockPane() { clock_->setText(ClockText(QDateTime::currentDateTime())); }

void MonitorWindow::SetStatus(const QString& text) {
  QString t = text;
  // The message pane has one line, so the line breaks of the message texts become blanks.
  t.replace('\n', ' ');
  idle_message_ = t;
  status_->setText(t);
}

bool MonitorWindow::StartJobPoll(bool full) {
  // False tells the caller that an answer is still awaited. Two polls at once would share the one
  // pending_ flag.
  if (pending_) return false;
  reconnect_cancelled_ = false;
  pending_ = true;
  // first_cycle_ falls with the first answer, so a retry after a failed first connection gets the
  // progress window again.
  if (first_cycle_ && !receive_dialog_) {
    // The first cycle after connecting: its progress window.
    receive_dialog_ = new ReceiveDialog(this, settings_.draw_progress != 0, snapshot_.max_jobs);
    receive_dialog_->Update(3, 0);
    // Cancelling only takes the window away and stops the progress reports. The request itself
    // runs on, and OnPolled still accepts its answer.
    connect(receive_dialog_, &ReceiveDialog::cancelled, this, [this] {
      receive_state_ = 2;
      receive_dialog_ = nullptr;
      if (worker_) worker_->report = false;
    });
    receive_dialog_->setAttribute(Qt::WA_DeleteOnClose);
    // A progress window only: the frame's windows keep their activation.
    receive_dialog_->setAttribute(Qt::WA_ShowWithoutActivating);
    receive_dialog_->show();
    // Set before the request goes out, so the first counts are reported as well.
    if (worker_) worker_->report = true;
  }
  SetStatus("ジョブ情報を受信中...");
  emit requestPoll(full);
  return true;
}

void MonitorWindow::ApplySnapshot(const Snapshot& s) {
  // The store is replaced before anything else, because the lists, the titles and hiddenMode all
  // read it.
  snapshot_ = s;
  ShowSnapshotLists();
  SetStatus(Cp(s.status));
  // In the hidden-job mode the job count is that of the shown jobs.
  SetCountPane(0, static_cast<long>(hiddenMode() ? job_model_->jobs().size() : snapshot_.jobs.size()));
  SetCountPane(1, static_cast<long>(s.queued.size()));
}

QString MonitorWindow::CountPaneText(int index, long count) {
  return QString::fromUtf8(index == 0 ? " ｼﾞｮﾌﾞ" : " ｷｭｰ") + QString::asprintf(" %5ld", count) + QString::fromUtf8("件");
}

void MonitorWindow::SetCountPane(int index, long count) {
  (index == 0 ? job_count_ : queue_count_)->setText(CountPaneText(index, count));
}

QString MonitorWindow::countPaneText(int index) const { return (index == 0 ? job_count_ : queue_count_)->text(); }

bool MonitorWindow::hiddenMode() const {
  // Both are needed: the user's setting and the permission bit the server sent with the last
  // snapshot. Menus can therefore change with a poll.
  return settings_.vexo && (snapshot_.permission & 0x40) != 0;
}

QWidget* MonitorWindow::hiddenWindow() const { return hidden_sub_; }

void MonitorWindow::EnsureHiddenWindow() {
  // May be called whenever the mode is switched on; the window is made once and afterwards only
  // shown or hidden.
  if (hidden_sub_) return;
  hidden_view_ = gui::MakeListView(nullptr);
  hidden_model_ = new JobTableModel(this, settings_.job_set);
  hidden_view_->setModel(hidden_model_);
  hidden_sub_ = mdi_->addSubWindow(hidden_view_);
  hidden_sub_->setWindowTitle("非表示ジョブ一覧 ");
  hidden_sub_->hide();
  WatchSelection(hidden_view_);
}

void MonitorWindow::SwitchHiddenMenus() { UpdateListCommands(); }

// Splits the stored jobs into the shown and the hidden list and refills all windows from them. It
// needs no new poll, so ApplyHide uses it to show a change at once.
void MonitorWindow::ShowSnapshotLists() {
  std::vector<JobEntry> shown, hidden;
  shown.reserve(snapshot_.jobs.size());
  for (const JobEntry& j : snapshot_.jobs) {
    // Which jobs are hidden depends only on [VEXO] vexo and the list.
    if (settings_.vexo && hidden_.Contains(j.job_no))
      hidden.push_back(j);
    else if (!(settings_.job_nest && j.root != 0))
      shown.push_back(j);
  }
  job_model_->Set(shown);
  if (hidden_model_) hidden_model_->Set(hidden);
  queue_model_->Set(snapshot_.queued);
  // The chart gets the same rows as the job list, so both agree about hidden and nested jobs.
  gantt_->Set(shown, snapshot_.server_time);
  if (!shown.empty()) job_view_->scrollToBottom();
  // Detail windows go before the search windows, since a search can take its rows from a detail
  // window and should find the new ones.
  RefreshDetailWindows();
  RefreshSearchWindows();
}

// Takes over a finished poll. The hidden-job list is brought up to date before the snapshot is
// applied, because the split into shown and hidden jobs depends on it.
void MonitorWindow::OnPolled(const Snapshot& s) {
  pending_ = false;
  EndReconnect();
  // A successful poll gives a later failure the full number of attempts again.
  reconnects_ = 0;
  // The hidden-job file is read again when it changed (a full answer
  // re-sorts the jobs).
  if (settings_.ex_use && !settings_.server.empty()) {
    // The server's share, here or through the server's hostd.
    const std::string path = HiddenJobFilePath(settings_.server, settings_.file_path);
    const std::int64_t t = HiddenFileTime(path);
    // The file is read only if its time differs from the one remembered, so an unchanged file
    // costs one look per poll.
    if (t != hidden_time_) {
      std::vector<DWORD> jobs;
      ReadHiddenJobFile(path, s.max_jobs, &jobs, &hidden_time_);
      hidden_.Set(std::move(jobs));
    }
  }
  if (receive_dialog_) {
    receive_dialog_->Update(1, static_cast<long>(s.jobs.size()));
    receive_dialog_->Update(2, static_cast<long>(s.queues.size()));
  }
  ApplySnapshot(s);
  SwitchHiddenMenus();
  connected_ = true;
  // The call inside SwitchHiddenMenus still saw the old connection state; this one enables the
  // commands for the connected frame.
  UpdateListCommands();
  if (first_cycle_) {
    first_cycle_ = false;
    // Can only be done now: detail and search windows are rebuilt from jobs, and there were none
    // before the first snapshot.
    RestoreLayouts();
  }
  CloseReceiveDialog();
  emit cycleDone();
}

void MonitorWindow::CloseReceiveDialog() {
  // Switched off even without a dialog, so the worker stops sending counts nobody shows.
  if (worker_) worker_->report = false;
  if (!receive_dialog_) return;
  receive_dialog_->close();  // deleted on close
  receive_dialog_ = nullptr;
}

// Run at the start and after each change of server, so the title and the source of the job
// information name the server in use.
void MonitorWindow::FollowServer() {
  setWindowTitle(QString("TAVO/TavoWatch - %1").arg(QString::fromStdString(settings_.server)));
  SetJobInfoSource(LibraryDetailSource(settings_.server).job);
}

// Reads the server names again before a reconnection by hand. False means there is no name to
// connect to.
bool MonitorWindow::TakeServerAgain() {
  // A server given on the command line wins over the settings file, so the file is not read at
  // all.
  if (!settings_.server_switch.empty()) return true;
  const MonitorSettings fresh = LoadSettings(settings_.folder, "");
  if (fresh.server.empty()) {
    gui::ShowNumberedMessage(this, MonitorMessages(), 206, gui::MessageKind::Error);
    return false;
  }
  // With unchanged names the session keeps its settings and only the connection is opened anew.
  if (fresh.server == settings_.server && fresh.rights_server == settings_.rights_server) return true;
  settings_.server = fresh.server;
  settings_.rights_server = fresh.rights_server;
  QMetaObject::invokeMethod(
      worker_, [w = worker_, s = fresh.server, r = fresh.rights_server] { w->setServer(s, r); },
      Qt::BlockingQueuedConnection);
  FollowServer();
  return true;
}

// Does no harm when no reconnection is running, so each end of a cycle can call it.
void MonitorWindow::EndReconnect() {
  if (reconnect_dialog_) {
    reconnect_dialog_->close();
    reconnect_dialog_->deleteLater();
    reconnect_dialog_ = nullptr;
  }
  setEnabled(true);
}

// Each lost or refused connection ends here. The flags are put back first, then one of three ways
// is taken: a fatal failure closes the frame, automatic reconnection waits for its next attempt,
// anything else is reported once.
void MonitorWindow::OnFailed(const Failure& f) {
  pending_ = false;
  connected_ = false;
  // Requests still counted as open are written off; refreshes would stay blocked after the
  // reconnection if the count remained.
  controls_out_ = 0;
  UpdateListCommands();
  CloseReceiveDialog();
  QString text = MonitorMessages().Text(f.message);
  SetStatus(text);
  emit failureShown(f);
  if (f.fatal) {
    EndReconnect();
    gui::ShowNumberedMessage(this, MonitorMessages(), f.message, gui::MessageKind::Error);
    close();
    return;
  }
  // Automatic reconnection: the reconnection window stands over the frame
  // while the attempts run, every RetryInterval seconds, RetryCount times.
  if (settings_.auto_reconnect && !reconnect_cancelled_) {
    // With three retries the first three failures each start an attempt and the fourth is
    // reported. A setting of 0 still allows one attempt.
    if (reconnects_ < settings_.reconnect_retries || (reconnects_ == 0 && settings_.reconnect_retries == 0)) {
      ++reconnects_;
      if (!reconnect_dialog_) {
        reconnect_dialog_ = new ReconnectDialog(this);
        connect(reconnect_dialog_, &ReconnectDialog::cancelled, this, [this] {
          // The flag holds off further automatic attempts; StartJobPoll clears it with the next
          // request.
          reconnect_cancelled_ = true;
          receive_state_ = 2;
          reconnect_timer_->stop();
          reconnects_ = 0;
          reconnect_dialog_->deleteLater();
          reconnect_dialog_ = nullptr;
          setEnabled(true);
          SetStatus("自動再接続処理を中止しました...");
        });
        reconnect_dialog_->show();
      }
      reconnect_dialog_->setAttempt(reconnects_, std::max(1, settings_.reconnect_retries));
      // The next attempt is a full poll after this delay. If it fails, control comes back to this
      // function with the counter one higher.
      reconnect_timer_->start(settings_.reconnect_sec * 1000);
      return;
    }
    // The retries are used up: the last failure is reported as a line error.
    EndReconnect();
    // Back to zero, so that the next connection starts with all its retries.
    reconnects_ = 0;
    gui::ShowNumberedMessage(this, MonitorMessages(), 202, gui::MessageKind::Error,
                             QString::asprintf("\n    %04X-%04X", 4, 0));
    return;
  }
  // Only the two line errors carry codes worth showing, cut to their low 16 bits: 0x12345 prints
  // as 2345.
  const QString details = (f.message == 201 || f.message == 202)
                              ? QString::asprintf("\n    %04X-%04X", f.detail1 & 0xFFFF, f.detail2 & 0xFFFF)
                              : QString();
  gui::ShowNumberedMessage(this, MonitorMessages(), f.message, gui::MessageKind::Error, details);
}

void MonitorWindow::OnControlled(const ControlResult& r) {
  // The count may already be zero. If two requests are out and the first loses the connection,
  // OnFailed clears the count and the answer to the second still arrives.
  if (controls_out_ > 0) --controls_out_;
  UpdateListCommands();
  if (r.accepted) {
    SetStatus(Cp(r.status));
    // The new state shows at the poll two seconds later.
    if (connected_) refresh_timer_->start(2000);
  } else if (r.message) {
    QString extra;
    // Message 61 adds the two codes of the result; an answer that is refused without a message
    // number shows nothing at all.
    if (r.message == 61) extra = QString::asprintf("\n    %08X-%08X", r.code, r.detail);
    gui::ShowNumberedMessage(this, MonitorMessages(), r.message, gui::MessageKind::Warning, extra);
  }
  emit controlDone(r);
}

// Reads the two monitor lists only, whichever window is active. Commands that should follow the
// active list go through ActiveView instead.
std::vector<DWORD> MonitorWindow::SelectedJobs(bool queue_list) const {
  std::vector<DWORD> out;
  QTreeView* v = queue_list ? queue_view_ : job_view_;
  for (const QModelIndex& i : v->selectionModel()->selectedRows())
    out.push_back(static_cast<DWORD>(i.data(Qt::UserRole).toULongLong()));
  return out;
}

// The one way for control requests to leave the window; going round it would leave the count of
// open requests wrong when the answer comes.
void MonitorWindow::SendControl(const ControlRequest& r) {
  // Until its answer is handled no refresh starts a poll.
  ++controls_out_;
  UpdateListCommands();
  emit requestControl(r);
}

// Looks up the selected rows of the active list in the snapshot and keeps those to which the
// control applies. A job that is in the list but no longer in the snapshot drops out.
std::vector<std::pair<DWORD, QString>> MonitorWindow::ControlCandidates(Control what) const {
  std::vector<std::pair<DWORD, QString>> out;
  ListType type;
  QTreeView* v = ActiveView(&type);
  if (!v) return out;
  for (const QModelIndex& i : v->selectionModel()->selectedRows()) {
    const DWORD job = static_cast<DWORD>(i.data(Qt::UserRole).toULongLong());
    if (type == ListType::Queue) {
      for (const QueueEntry& q : snapshot_.queued)
        if (q.job_no == job && IsControlApplicable(q, what)) out.emplace_back(job, Cp(q.business));
    } else {
      for (const JobEntry& j : snapshot_.jobs)
        if (j.job_no == job && IsControlApplicable(j, what)) out.emplace_back(job, Cp(j.business));
    }
  }
  return out;
}

// Sends one request per job, so each gets its own answer and is counted on its own.
void MonitorWindow::SendControls(Control what, const std::vector<DWORD>& jobs) {
  for (DWORD job : jobs) {
    ControlRequest r{what, job};
    // The queue and the machine are taken from the snapshot at sending time, as it may have
    // changed while the dialog asked. A job in only one of the lists leaves the other field unset.
    for (const QueueEntry& q : snapshot_.queued)
      if (q.job_no == job) r.queue = q.queue;
    for (const JobEntry& j : snapshot_.jobs)
      if (j.job_no == job) r.machine = j.runner;
    SendControl(r);
  }
}

void MonitorWindow::SetJobInfoSource(std::function<bool(DWORD job, JOBINFO* out)> source) {
  // Set in the worker thread, because control() reads it there.
  QMetaObject::invokeMethod(worker_, [w = worker_, f = std::move(source)] { w->job_info = f; });
}

void MonitorWindow::ControlSelected(Control what) {
  // Only the selected jobs the control applies to are asked about; none:
  // nothing is shown and nothing sent.
  const auto candidates = ControlCandidates(what);
  if (candidates.empty()) return;
  HideJobDialog d(this, Cp(ControlCaption(what)), Cp(ControlVerb(what)), candidates);
  // Only the jobs confirmed in the dialog are sent, which can be fewer than were offered.
  if (Answer(d)) SendControls(what, d.confirmed());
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

bool MonitorWindow::SaveListCsv() {
  QMdiSubWindow* sub = ActiveJobListWindow();
  if (!sub) return false;
  // Asked before the file dialog, so the user does not choose a name for nothing.
  if (JobsOf(sub).empty()) {
    gui::ShowNumberedMessage(this, MonitorMessages(), 190, gui::MessageKind::Warning);
    return false;
  }
  CsvSaveDialog d(this);
  if (!Answer(d) || d.file().isEmpty()) {
    // Cancelled (or the dialog failed): only the trace knows.
    Trace(static_cast<int>(TraceType::Error), 0, QString::fromUtf8("GetSaveFileNameｴﾗｰ"));
    return false;
  }
  const QString path = d.file();
  if (QFileInfo::exists(path) &&
      !gui::ShowNumberedMessage(this, MonitorMessages(), 404, gui::MessageKind::Question))
    return false;
  // The window was fixed before the dialogs opened, so a change of the active window meanwhile
  // does not change what is exported.
  return ExportCsvOf(sub, path, d.allColumns());
}

// Exports without the file dialog and without the overwrite question; an existing file is
// replaced.
bool MonitorWindow::ExportListCsv(const QString& path, bool all_columns) {
  QMdiSubWindow* sub = ActiveJobListWindow();
  return sub && ExportCsvOf(sub, path, all_columns);
}

bool MonitorWindow::ExportCsvOf(QMdiSubWindow* sub, const QString& path, bool all_columns) {
  // The rows the window lists, copied before writing: a poll that lands
  // meanwhile changes the store, never the rows being written.
  const std::vector<JobEntry> rows = JobsOf(sub);
  if (rows.empty()) {
    gui::ShowNumberedMessage(this, MonitorMessages(), 190, gui::MessageKind::Warning);
    return false;
  }
  // Binary mode writes the bytes of the lines as they were built.
  std::ofstream f(path.toStdString(), std::ios::binary | std::ios::trunc);
  if (!f) {
    Trace(static_cast<int>(TraceType::Error), static_cast<unsigned>(errno), QString::fromUtf8("ﾌｧｲﾙｵｰﾌﾟﾝ ｴﾗｰ"));
    gui::ShowNumberedMessage(this, MonitorMessages(), 191, gui::MessageKind::Warning);
    return false;
  }
  // "保存中..." over a disabled main window while the lines are written;
  // events are handled between entries, so its "ｷｬﾝｾﾙ" and the program-wide
  // cancel request are heard. A stopped export keeps the lines written.
  receive_state_ = 1;
  abort_dialog_ = new AbortDialog(this, QString::fromUtf8("保存"), QString::fromUtf8("保存中..."),
                                  sub->windowTitle().left(99));
  setEnabled(false);
  abort_dialog_->setEnabled(true);
  abort_dialog_->show();
  // Undoes the disabling on each way out, including cancel and write error. A return added below
  // needs no clean-up of its own.
  struct EndSave {
    MonitorWindow* w;
    ~EndSave() {
      w->setEnabled(true);
      delete w->abort_dialog_;
      w->abort_dialog_ = nullptr;
      w->SetStatus(" ");
      w->activateWindow();
    }
  } end_save{this};
  // The column set as it is now: a change meanwhile never mixes two sets.
  const ColumnSet set = settings_.job_set;
  f << CsvHeading(set, all_columns);
  for (const JobEntry& j : rows) {
    QCoreApplication::processEvents();
    // Two ways to stop: the button of the save window, or receive_state_ set to 2 from elsewhere,
    // such as a cancelled reconnection.
    if (receive_state_ == 2 || (abort_dialog_ && abort_dialog_->state() == 2)) return false;
    f << CsvLine(j, set, all_columns);
    // A failed write ends the loop and the test after the flush reports it, so there is a single
    // place for the message.
    if (!f) break;
  }
  // The last lines may still be in the stream's buffer; a full disk can show only when they are
  // written out.
  f.flush();
  if (!f) {
    gui::ShowNumberedMessage(this, MonitorMessages(), 192, gui::MessageKind::Warning);
    return false;
  }
  return true;
}

bool MonitorWindow::PrintActiveList() {
  QMdiSubWindow* sub = ActiveJobListWindow();
  if (!sub) return false;
  if (JobsOf(sub).empty()) {
    gui::ShowNumberedMessage(this, MonitorMessages(), 183, gui::MessageKind::Warning);
    return false;
  }
  // No poll while the print runs; the timer goes on again afterwards.
  const bool polling = poll_timer_ && poll_timer_->isActive();
  if (polling) poll_timer_->stop();
  // Starts the timer again with the interval it had. When the command came through RunCommand the
  // timer is already off, so this does nothing and RunCommand switches it on.
  struct Resume {
    QTimer* t;
    bool on;
    ~Resume() {
      if (on) t->start();
    }
  } resume{poll_timer_, polling};
  PrintOptionsDialog o(this, print_options_);
  if (!Answer(o)) return false;  // cancelled: nothing printed
  // Kept for the next print, which opens its dialog with them.
  print_options_ = o.options();
  // A printer chosen in the set-up comes first, then the system's default one, then a PDF file.
  if (printer_) return PrintOnPrinter(sub, *printer_);
  const QPrinterInfo default_printer = QPrinterInfo::defaultPrinter();
  if (!default_printer.isNull()) {
    QPrinter p(default_printer, QPrinter::HighResolution);
    return PrintOnPrinter(sub, p);
  }
  // No printer is attached: the pages go into a PDF file.
  QFileDialog f(this, QString::fromUtf8("印刷"), {}, "PDF (*.pdf)");
  f.setOption(QFileDialog::DontUseNativeDialog);
  f.setAcceptMode(QFileDialog::AcceptSave);
  f.setDefaultSuffix("pdf");
  if (!Answer(f) || f.selectedFiles().isEmpty()) return false;
  return PrintPdfOf(sub, f.selectedFiles().front());
}

bool MonitorWindow::PrinterSetup() {
  // A first set-up starts from the default printer; the dialog changes the
  // printer only when it is accepted.
  std::unique_ptr<QPrinter> fresh;
  // The new printer stays local until the dialog is accepted, so a cancelled first set-up leaves
  // printer_ empty and the default printer in use.
  if (!printer_) fresh = std::make_unique<QPrinter>(QPrinter::HighResolution);
  QPrintDialog d(printer_ ? printer_.get() : fresh.get(), this);
  d.setWindowTitle(QString::fromUtf8("ﾌﾟﾘﾝﾀ設定"));
  if (!Answer(d)) return false;
  if (fresh) printer_ = std::move(fresh);
  return true;
}

bool MonitorWindow::PrintListPdf(const QString& path) {
  QMdiSubWindow* sub = ActiveJobListWindow();
  return sub && PrintPdfOf(sub, path);
}

bool MonitorWindow::PrintPdfOf(QMdiSubWindow* sub, const QString& path) {
  if (JobsOf(sub).empty()) {
    gui::ShowNumberedMessage(this, MonitorMessages(), 183, gui::MessageKind::Warning);
    return false;
  }
  QPdfWriter pdf(path);
  pdf.setTitle(sub->windowTitle().left(99));
  pdf.setCreator("TavoWatch");
  pdf.setPageOrientation(QPageLayout::Landscape);
  // The margins are added in PrintOn from the print options. A margin of the page itself would be
  // added to them.
  pdf.setPageMargins(QMarginsF(0, 0, 0, 0));
  bool cancelled = false;
  const bool printed = PrintOn(sub, pdf, pdf.resolution(), nullptr, &cancelled);
  // A cancelled print leaves no half document behind.
  if (cancelled) QFile::remove(path);
  return printed;
}

bool MonitorWindow::PrintOnPrinter(QMdiSubWindow* sub, QPrinter& printer) {
  printer.setDocName("TavoWatch");
  // Full page for the same reason as the zero margins of the PDF: positions count from the paper's
  // edge.
  printer.setFullPage(true);
  printer.setPageOrientation(QPageLayout::Landscape);
  bool cancelled = false;
  return PrintOn(sub, printer, printer.resolution(), &printer, &cancelled);
}

// Lays out and draws the whole list on any paged device. False means nothing complete came out;
// was_cancelled tells a stop by the user from an error, so that the PDF caller can remove its
// file.
bool MonitorWindow::PrintOn(QMdiSubWindow* sub, QPagedPaintDevice& dev, int dpi, QPrinter* printer,
                            bool* was_cancelled) {
  *was_cancelled = false;
  // The rows are copied, since events are handled between the lines and a poll may change the
  // list.
  std::vector<JobEntry> rows = JobsOf(sub);
  if (rows.empty()) {
    gui::ShowNumberedMessage(this, MonitorMessages(), 183, gui::MessageKind::Warning);
    return false;
  }
  // Lines of a fixed-pitch font, laid out page by page: title, date and
  // page number on line 1 of each page, the column titles, then the
  // records in a multiple of four lines; "*** End of List ***" closes.
  // The window's title, at most 99 characters of it.
  const QString window_title = sub->windowTitle().left(99);
  QPainter painter;
  if (!painter.begin(&dev)) {
    gui::ShowNumberedMessage(this, MonitorMessages(), 179, gui::MessageKind::Warning);
    return false;
  }
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSize(9);
  painter.setFont(font);
  // Measured for the target device; the screen's metrics would give line heights that do not fit
  // its resolution.
  const QFontMetrics fm(font, &dev);
  const QRect page = painter.viewport();
  // Device dots per millimetre, rounded down: 600 dpi gives 23, so a margin of 20 is 460 dots.
  const int ppm = std::max(1, dpi * 10 / 254);
  const int lh = std::max(1, fm.height() + fm.leading());
  const int cw = std::max(1, fm.averageCharWidth());
  const int left = ppm * print_options_.left;
  const int top = ppm * print_options_.top;
  // What remains right of the left margin, in characters. Columns are measured in characters from
  // here on, which works because the font has a fixed pitch.
  const int page_chars = (page.width() - left) / cw;
  const int lines = (page.height() - ppm * (print_options_.top + print_options_.bottom)) / lh;
  const int bits = print_options_.bits;
  // Several marked entries: only those are printed, in list order.
  {
    QTreeView* view = ViewOf(sub);
    QModelIndexList marked = view ? view->selectionModel()->selectedRows() : QModelIndexList{};
    if (marked.size() > 1) {
      // The selection comes in the order in which the rows were marked, so it is sorted by row.
      std::sort(marked.begin(), marked.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
      std::vector<JobEntry> only;
      for (const QModelIndex& i : marked)
        if (i.row() >= 0 && static_cast<std::size_t>(i.row()) < rows.size()) only.push_back(rows[static_cast<std::size_t>(i.row())]);
      rows = std::move(only);
    }
  }
  receive_state_ = 1;
  // The title keeps 31 bytes of CP932, never half a double-byte character.
  const QString title = Cp(TruncateMbcs(gui::ToCp932(window_title), 31));
  // "印刷中..." over a disabled main window while the pages are laid out;
  // the window's events are handled between lines, so its "ｷｬﾝｾﾙ" is heard.
  abort_dialog_ = new AbortDialog(this, QString::fromUtf8("印刷"), QString::fromUtf8("印刷中..."), window_title);
  setEnabled(false);
  abort_dialog_->setEnabled(true);
  abort_dialog_->show();
  // As in the export, the guard gives the frame back on each return below.
  struct EndPrint {
    MonitorWindow* w;
    ~EndPrint() {
      w->setEnabled(true);
      delete w->abort_dialog_;
      w->abort_dialog_ = nullptr;
      w->activateWindow();
    }
  } end_print{this};
  // Asked before each record. It lets the window react first, then ends the painter itself if the
  // print was stopped, so the caller only has to return.
  const auto cancelled = [&] {
    QCoreApplication::processEvents();
    if (receive_state_ != 2 && (!abort_dialog_ || abort_dialog_->state() != 2)) return false;
    // The printer drops what it has; a file is removed by the caller.
    if (printer) printer->abort();
    painter.end();
    *was_cancelled = true;
    return true;
  };
  const QString date = QDate::currentDate().toString("yyyy/MM/dd");
  // A model of its own supplies the column titles, so they read the same as in the window.
  JobTableModel m(nullptr, settings_.job_set);
  m.Set(rows);
  // The baseline of a line, counted from the top margin.
  const auto at = [&](int line) { return top + line * lh; };
  const auto header = [&](unsigned number) {
    if (bits & 4) painter.drawText(left, at(1), title);
    if (bits & 2) painter.drawText(page.width() - 22 * cw, at(1), date);
    if (bits & 1) painter.drawText(page.width() - 10 * cw, at(1), QString::fromStdString(PrintPageText(number)));
    const int a = (bits & 7) ? 4 : 1;
    int used = 0, x = left;
    painter.setPen(QPen(Qt::black, 3));
    for (int c = 0; c < m.columnCount() && c < static_cast<int>(settings_.job_set.size()); ++c) {
      const int w = PrintWidth(settings_.job_set[static_cast<std::size_t>(c)].kind,
                               settings_.job_set[static_cast<std::size_t>(c)].width);
      // A column that does not fit whole ends the line, with two characters between columns. On 20
      // characters, widths of 10 and 8 fit (12 used, then 20 needed), and a third of 5 does not.
      if (used + w > page_chars) break;
      painter.drawText(x, at(a) - 2, m.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString().trimmed());
      painter.drawLine(x, at(a) - 2 + lh - 2 - fm.ascent(), x + w * cw, at(a) - 2 + lh - 2 - fm.ascent());
      used += w + 2;
      x += (w + 2) * cw;
    }
    painter.setPen(QPen(Qt::black, 1));
  };
  // One entry per page, holding its number of records.
  const std::vector<int> pages = PaginatePrint(static_cast<int>(rows.size()), lines, bits);
  // These two lists keep the page texts and job numbers of this print; they are emptied so that
  // nothing remains of an earlier one.
  print_pages_.clear();
  printed_jobs_.clear();
  int r = 0, line = 0;
  for (std::size_t pg = 0; pg < pages.size(); ++pg) {
    // The device begins on its first page, so a new one is asked for only from the second on.
    if (pg > 0 && !dev.newPage()) {
      painter.end();
      gui::ShowNumberedMessage(this, MonitorMessages(), 179, gui::MessageKind::Warning);
      return false;
    }
    header(static_cast<unsigned>(pg + 1));
    print_pages_.push_back(bits & 1 ? PrintPageText(static_cast<unsigned>(pg + 1)) : std::string());
    line = PrintFirstRecordLine(bits);
    // r runs on over all pages, while k counts within the page and line starts again under each
    // heading.
    for (int k = 0; k < pages[pg]; ++k, ++r, ++line) {
      if (cancelled()) return false;
      printed_jobs_.push_back(rows[static_cast<std::size_t>(r)].job_no);
      int used = 0, x = left;
      for (int c = 0; c < m.columnCount() && c < static_cast<int>(settings_.job_set.size()); ++c) {
        const int w = PrintWidth(settings_.job_set[static_cast<std::size_t>(c)].kind,
                                 settings_.job_set[static_cast<std::size_t>(c)].width);
        // The same test as for the column titles. The two loops must step alike, or values stand
        // under the wrong title.
        if (used + w > page_chars) break;
        const QRect cell(x, at(line) - fm.ascent(), w * cw, lh);
        const Column& col = settings_.job_set[static_cast<std::size_t>(c)];
        painter.drawText(cell, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                         Cp(PrintCell(col.kind, rows[static_cast<std::size_t>(r)], col.width)));
        used += w + 2;
        x += (w + 2) * cw;
      }
    }
  }
  // After the loop, line is one past the last record, so two lines stay empty before the closing
  // text.
  painter.drawText(left, at(line + 2), "*** End of List ***");
  painter.end();
  return true;
}

// The queue a search window stands for: the last condition that names one, since later conditions
// narrow the earlier ones. Empty for job searches and for windows that name no queue, which rules
// them out for dragging.
std::string MonitorWindow::SearchQueueName(const SearchWindow* w) const {
  if (!w || w->type != ListType::Queue) return {};
  for (auto c = w->conditions.rbegin(); c != w->conditions.rend(); ++c)
    if (c->queue.mode != TextMode::Unused && !c->queue.text.empty()) return c->queue.text;
  return {};
}

SearchWindow* MonitorWindow::SearchOfViewport(const QObject* o) const {
  for (const auto& w : searches_)
    if (w->view && (w->view->viewport() == o || w->view == o)) return w.get();
  return nullptr;
}

// Finds the snapshot entry behind a row by its job number. The pointer is good only until the next
// snapshot; a negative row, as from a click below the last entry, gives null.
const QueueEntry* MonitorWindow::QueueRow(QTreeView* v, int row) const {
  if (row < 0 || row >= v->model()->rowCount()) return nullptr;
  const DWORD job = static_cast<DWORD>(v->model()->index(row, 0).data(Qt::UserRole).toULongLong());
  for (const QueueEntry& q : snapshot_.queued)
    if (q.job_no == job) return &q;
  return nullptr;
}

// Moves a waiting job to the queue of another search window after asking. True means the user
// agreed and the request was sent.
bool MonitorWindow::DropQueueJob(SearchWindow* from, DWORD job, SearchWindow* to, int row) {
  // Only between windows that list one job queue by their search condition.
  const auto known = [this](const SearchWindow* w) {
    // Only addresses are compared here, so a record that has been erased meanwhile is not touched.
    return std::any_of(searches_.begin(), searches_.end(), [w](const auto& x) { return x.get() == w; });
  };
  if (!known(from) || !known(to)) return false;  // a window closed meanwhile
  const std::string target = SearchQueueName(to);
  if (SearchQueueName(from).empty() || target.empty()) return false;
  const QueueEntry* dragged = nullptr;
  for (const QueueEntry& q : snapshot_.queued)
    if (q.job_no == job) dragged = &q;
  if (!dragged) return false;
  const QueueEntry dragged_copy = *dragged;  // a poll during the question changes nothing here
  // Null when the job was dropped below the last row; PlanQueueMove then gets no entry to place it
  // by.
  const QueueEntry* on = QueueRow(to->view, row);
  std::optional<QueueEntry> on_copy;
  if (on) on_copy = *on;
  const QueueMove m = PlanQueueMove(dragged_copy, target, on_copy ? &*on_copy : nullptr);
  // The plan can refuse with a message or find that there is nothing to do; in both cases no
  // question is asked.
  if (m.message) {
    gui::ShowNumberedMessage(this, MonitorMessages(), m.message, gui::MessageKind::Warning);
    return false;
  }
  if (!m.send) return false;
  // The confirmation runs its own event loop, so the regular poll is held until it is answered.
  poll_timer_->stop();
  MoveJobDialog d(this, Cp(dragged_copy.business), Cp(target));
  const bool yes = move_confirm_ ? move_confirm_(d) : d.exec() == QDialog::Accepted;
  if (yes) SendControl(m.request);
  SetPollTimer(true);
  return yes;
}

void MonitorWindow::ReleaseAllResources() {
  const bool yes = chord_confirm_
                       ? chord_confirm_()
                       : QMessageBox::question(this, QString::fromUtf8("TAVO メッセージ"),
                                               QString::fromUtf8("全排他資源を強制解除しますか？"),
                                               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
  if (!yes) return;
  // Job number 0 with all set means the request is not tied to one job.
  ControlRequest r{Control::ReleaseExclusive, 0};
  r.all = true;
  SendControl(r);
}

void MonitorWindow::DisconnectByKey() {
  poll_timer_->stop();
  connected_ = false;
  UpdateListCommands();
  // Not blocking, unlike in closeEvent: the window stays open and usable while the worker finishes
  // what it is doing.
  QMetaObject::invokeMethod(worker_, [w = worker_] { w->disconnectNow(); });
  SaveLayouts();
  emit disconnectedByKey();
}

// Installed on the application, so it sees events of dialogs and other windows too. The key cases
// therefore check that the widget belongs to this frame; the mouse cases look for a search window.
bool MonitorWindow::eventFilter(QObject* o, QEvent* e) {
  switch (e->type()) {
    case QEvent::ShortcutOverride: {
      // Ctrl+W is the hidden-job list's here, not a child window's close.
      auto* w = qobject_cast<QWidget*>(o);
      auto* k = static_cast<QKeyEvent*>(e);
      if (w && w->window() == this && k->key() == Qt::Key_W && k->modifiers() == Qt::ControlModifier) {
        // Accepting the override makes Qt deliver the key as an ordinary key press instead of a
        // shortcut; the press is then handled below.
        e->accept();
        return true;
      }
      break;
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      auto* w = qobject_cast<QWidget*>(o);
      if (!w || w->window() != this) break;
      auto* k = static_cast<QKeyEvent*>(e);
      if (k->key() == Qt::Key_Escape && !k->isAutoRepeat()) {
        // Press and release are both reported, since the chords depend on Escape being held down.
        // Auto-repeat is left out because it would look like repeated presses.
        chords_.Escape(e->type() == QEvent::KeyPress);
        break;
      }
      if (e->type() != QEvent::KeyPress) break;
      const bool shift = (k->modifiers() & Qt::ShiftModifier) != 0;
      if (k->key() == Qt::Key_F1 && !shift) {
        OpenHelp(false);
        return true;
      }
      // Used up only when a search window is current; otherwise the key goes on to the widget.
      if (k->key() == Qt::Key_F6 && ShowConditions()) return true;
      if (k->key() == Qt::Key_W && k->modifiers() == Qt::ControlModifier) {
        RunCommand(cmd::kHiddenList);
        return true;
      }
      // Only Delete and Home take part in the chords; any other key is passed as 0.
      const char key = k->key() == Qt::Key_Delete ? 'D' : k->key() == Qt::Key_Home ? 'H' : 0;
      switch (chords_.Key(key, shift)) {
        case KeyChords::ReleaseAll: ReleaseAllResources(); return true;
        case KeyChords::Disconnect: DisconnectByKey(); return true;
        case KeyChords::None: break;
      }
      // In a list with a current entry: Delete asks to end the selected
      // jobs, Space opens the detail window.
      if (auto* v = qobject_cast<QTreeView*>(o); v && k->modifiers() == Qt::NoModifier && !chords_.escape() &&
                                                 v->currentIndex().isValid() && ViewOf(CurrentChild()) == v) {
        // The key is used up even if the command is disabled, so the list view does not act on it
        // as well.
        if (k->key() == Qt::Key_Delete) return RunCommand(cmd::kAbort), true;
        if (k->key() == Qt::Key_Space) return RunCommand(cmd::kDetail), true;
      }
      break;
    }
    case QEvent::MouseButtonPress: {
      SearchWindow* w = SearchOfViewport(o);
      auto* m = static_cast<QMouseEvent*>(e);
      if (!w || m->button() != Qt::LeftButton || m->modifiers() != Qt::NoModifier) break;
      // The drag has three states: 0 none, 1 button down on a job that may be moved, 2 dragging.
      // Each press starts from 0, whatever an earlier drag left behind.
      drag_state_ = 0;
      const QueueEntry* q = QueueRow(w->view, w->view->indexAt(m->position().toPoint()).row());
      // A running job cannot change its queue, and a window that does not stand for one queue
      // cannot be a source.
      if (q && !q->running && !SearchQueueName(w).empty()) {
        drag_state_ = 1;
        drag_from_ = w;
        drag_job_ = q->job_no;
        drag_point_ = m->position().toPoint();
      }
      break;
    }
    case QEvent::MouseMove: {
      auto* m = static_cast<QMouseEvent*>(e);
      if (drag_state_ == 1 && (m->buttons() == Qt::LeftButton) && SearchOfViewport(o) == drag_from_) {
        const QPoint d = m->position().toPoint() - drag_point_;
        // The drag begins when the pointer has moved 8 pixels in one direction, so a slightly
        // shaky click still selects.
        if (std::abs(d.x()) > 7 || std::abs(d.y()) > 7) {
          drag_state_ = 2;
          QGuiApplication::setOverrideCursor(Qt::DragMoveCursor);
        }
      }
      if (drag_state_ == 2) return true;  // no rubber-band selection meanwhile
      break;
    }
    case QEvent::MouseButtonRelease: {
      if (drag_state_ == 0) break;
      const int state = drag_state_;
      drag_state_ = 0;
      // The button was released without a drag, so the view gets the event as a normal click.
      if (state != 2) break;
      QGuiApplication::restoreOverrideCursor();
      auto* m = static_cast<QMouseEvent*>(e);
      const QPoint global = m->globalPosition().toPoint();
      SearchWindow* to = nullptr;
      // Climbs from the widget under the pointer to its parents until one belongs to a search
      // window. A drop anywhere else ends the drag with nothing sent.
      for (QWidget* w = QApplication::widgetAt(global); w && !to; w = w->parentWidget()) to = SearchOfViewport(w);
      SearchWindow* from = drag_from_;
      drag_from_ = nullptr;
      if (!to || !from) return true;
      const int row = to->view->indexAt(to->view->viewport()->mapFromGlobal(global)).row();
      // drag_from_ may have been closed during the drag; DropQueueJob checks that before it uses
      // the pointer.
      DropQueueJob(from, drag_job_, to, row);
      return true;
    }
    case QEvent::FocusOut:
      if (drag_state_ == 2 && SearchOfViewport(o)) {
        // Losing the focus ends the drag, or the cursor would stay changed if the release went to
        // another window.
        QGuiApplication::restoreOverrideCursor();
        drag_state_ = 0;
        drag_from_ = nullptr;
      }
      break;
    default: break;
  }
  return QMainWindow::eventFilter(o, e);
}

void MonitorWindow::ApplyDisplayFont() {
  // The list font of [FONT]; none: the platform's.
  if (settings_.font_face.empty()) return;
  QFont f(Cp(settings_.font_face));
  // The height may be stored with either sign, -12 and 12 both giving 12 pixels. Values of 0, or
  // of 200 and more, leave the default size.
  const int h = settings_.font_height < 0 ? -settings_.font_height : settings_.font_height;
  if (h > 0 && h < 200) f.setPixelSize(h);
  std::vector<QTreeView*> views{job_view_, queue_view_};
  if (hidden_view_) views.push_back(hidden_view_);
  for (const auto& w : details_) views.push_back(w->view);
  for (const auto& w : searches_) views.push_back(w->view);
  for (QTreeView* v : views)
    if (v) v->setFont(f);
}

void MonitorWindow::ApplyEnvironment(const EnvForm& f) {
  const bool vexo_was = settings_.vexo;
  // Writes the form into settings_ and returns what has to be redone for it. The old vexo value is
  // saved before, as it is overwritten here.
  const EnvChanges c = ApplyEnvForm(f, &settings_);
  if (settings_.vexo != vexo_was) {
    if (settings_.vexo) {
      // The hidden-job list window is made (hidden) and its commands show
      // at once; the full request that follows fills it.
      EnsureHiddenWindow();
    } else if (hidden_sub_) {
      // Brought back to normal size before it is hidden, so that it does not come back maximized
      // or minimized later.
      if (hidden_sub_->isMinimized() || hidden_sub_->isMaximized()) hidden_sub_->showNormal();
      hidden_sub_->hide();
      mdi_->setActiveSubWindow(job_sub_);
      job_view_->setFocus();
    }
    SwitchHiddenMenus();
  }
  ApplyDisplayFont();
  if (QToolBar* bar = findChild<QToolBar*>()) bar->setVisible(settings_.tool_bar);
  statusBar()->setVisible(settings_.status_bar);
  if (settings_.status_bar) {
    UpdateClockPane();
    clock_timer_->start(10000);
  } else {
    clock_timer_->stop();
  }
  // A changed period takes effect at once.
  poll_timer_->stop();
  // SetPollTimer leaves a running timer alone, so the stop before it is what makes the new period
  // count.
  SetPollTimer(true);
  if (c.detail_rebuild) {
    RefreshDetailWindows();
    RefreshSearchWindows();
  }
  if (c.close_dependents) {
    for (auto& d : details_)
      if (d->sub) d->sub->close();
    // The sub windows are deleted later, from the event loop. Their destroyed handlers then search
    // for a record that is gone and change nothing.
    details_.clear();
    for (auto& w : searches_)
      if (w->sub) w->sub->close();
    searches_.clear();
  }
  if (c.repaint || c.gantt_scale)
    for (QMdiSubWindow* w : mdi_->subWindowList()) w->update();
  // Does nothing if a poll is already under way.
  if (c.full_request) StartJobPoll(true);
}

// The jobs a detail window lists. Take job 11 with parent 10 and root 10, and job 12 with parent
// 11 and root 10: a window for 10 shows both with detail_nest, and only 11 without it.
std::vector<JobEntry> MonitorWindow::ChildJobs(const JobEntry& parent) const {
  std::vector<JobEntry> out;
  for (const JobEntry& j : snapshot_.jobs) {
    const DWORD of = settings_.detail_nest ? j.root : j.parent;
    // A job that names itself as its root is not listed among its own children.
    if (of == parent.job_no && j.job_no != parent.job_no) out.push_back(j);
  }
  return out;
}

namespace {

QString DetailTitle(const JobEntry& p) {
  const std::time_t t = p.start;
  std::tm tm{};
  // A job that has not started gets blanks in place of the date and time, so the title keeps its
  // shape.
  if (p.start == 0 || !localtime_r(&t, &tm))
    return QString("詳細 - ［%1   /     :  ］").arg(gui::FromCp932(p.business));
  return QString("詳細 - ［%1 %2/%3 %4:%5］")
      .arg(gui::FromCp932(p.business))
      .arg(tm.tm_mon + 1, 2, 10, QChar('0'))
      .arg(tm.tm_mday, 2, 10, QChar('0'))
      .arg(tm.tm_hour, 2, 10, QChar('0'))
      .arg(tm.tm_min, 2, 10, QChar('0'));
}

}  // namespace

// Makes the window and its record for a parent job, for a user's request as well as for a restored
// layout; created is passed in so that a restored window keeps its old time.
DetailWindow* MonitorWindow::MakeDetailWindow(const JobEntry& parent, DWORD created) {
  auto w = std::make_unique<DetailWindow>();
  w->parent = parent;
  w->created = created;
  w->view = gui::MakeListView(nullptr);
  // The view owns the model, so both go together when the sub window is closed.
  auto* model = new JobTableModel(w->view, settings_.job_set);
  model->Set(ChildJobs(parent));
  w->view->setModel(model);
  w->sub = mdi_->addSubWindow(w->view);
  w->sub->setAttribute(Qt::WA_DeleteOnClose);
  w->sub->setWindowTitle(DetailTitle(parent));
  WatchSelection(w->view);
  DetailWindow* raw = w.get();
  // Closing deletes the sub window, and this removes the record that goes with it. The raw pointer
  // is only compared, never followed.
  connect(w->sub, &QObject::destroyed, this, [this, raw] {
    for (auto it = details_.begin(); it != details_.end(); ++it)
      if (it->get() == raw) {
        details_.erase(it);
        break;
      }
  });
  details_.push_back(std::move(w));
  raw->sub->show();
  return raw;
}

DetailWindow* MonitorWindow::OpenDetailWindow() {
  ListType type;
  QTreeView* v = ActiveView(&type);
  if (!v || type != ListType::Jobs) return nullptr;
  const auto sel = v->selectionModel()->selectedRows();
  if (sel.size() > 1) {
    gui::ShowNumberedMessage(this, MonitorMessages(), 54, gui::MessageKind::Warning);
    return nullptr;
  }
  // The window is opened for the current entry, and an empty list has none.
  if (!v->currentIndex().isValid()) return nullptr;
  const DWORD job = static_cast<DWORD>(v->currentIndex().data(Qt::UserRole).toULongLong());
  const JobEntry* parent = nullptr;
  for (const JobEntry& j : snapshot_.jobs)
    if (j.job_no == job) parent = &j;
  // The mark alone is not enough: the started jobs must also be in the snapshot, or the new window
  // would be empty and the next refresh would close it.
  if (!parent || parent->has_children != 1 || ChildJobs(*parent).empty()) {
    gui::ShowNumberedMessage(this, MonitorMessages(), 55, gui::MessageKind::Warning);
    return nullptr;
  }
  // One detail window per parent; a second request brings up the existing one.
  for (const auto& w : details_)
    if (w->parent.job_no == job) {
      w->sub->showNormal();
      mdi_->setActiveSubWindow(w->sub);
      return w.get();
    }
  DetailWindow* w = MakeDetailWindow(*parent, static_cast<DWORD>(std::time(nullptr)));
  SetStatus(QString("%1 件見つかりました。(").arg(w->view->model()->rowCount()) + w->sub->windowTitle() + ")");
  return w;
}

void MonitorWindow::RefreshDetailWindows() {
  // A detail window whose parent left the store, or whose jobs are all
  // gone, closes.
  std::vector<QMdiSubWindow*> to_close;
  // A window closes when its list is empty for either reason, so the two cases are brought
  // together by leaving rows empty when the parent has gone.
  for (const auto& w : details_) {
    bool parent_kept = false;
    for (const JobEntry& j : snapshot_.jobs) parent_kept = parent_kept || j.job_no == w->parent.job_no;
    const std::vector<JobEntry> rows = parent_kept ? ChildJobs(w->parent) : std::vector<JobEntry>{};
    if (rows.empty()) {
      to_close.push_back(w->sub);
      continue;
    }
    // The cast holds because MakeDetailWindow gives each of these views a JobTableModel.
    static_cast<JobTableModel*>(w->view->model())->Set(rows);
  }
  // Closed only after the loop, since closing leads to the removal of records from the vector
  // being walked.
  for (QMdiSubWindow* sub : to_close) sub->close();
}

// Opens a real search window and returns its rows; the window stays open.
std::vector<JobEntry> MonitorWindow::SearchJobs(const SearchCondition& c) {
  SearchWindow* w = OpenSearchWindow(ListType::Jobs, c);
  return w ? static_cast<JobTableModel*>(w->view->model())->jobs() : std::vector<JobEntry>{};
}

// Gives the list of the current child and its type. It is null for the Gantt chart, and type is
// then left unset, so callers that read it afterwards must give it a value first.
QTreeView* MonitorWindow::ActiveView(ListType* type) const {
  // The current child stays current while a dialog or another program
  // has the focus (activeSubWindow() is then null).
  QMdiSubWindow* a = mdi_->currentSubWindow();
  // Without a current child the job list counts as active, so commands still have something to
  // work on.
  if (!a) a = job_sub_;
  if (a == job_sub_) return *type = ListType::Jobs, job_view_;
  if (a == queue_sub_) return *type = ListType::Queue, queue_view_;
  if (a == hidden_sub_) return *type = ListType::Jobs, hidden_view_;
  for (const auto& w : details_)
    if (w->sub == a) return *type = ListType::Jobs, w->view;
  for (const auto& w : searches_)
    if (w->sub == a) return *type = w->type, w->view;
  return nullptr;
}

// Null for queue lists and the chart. Export and print go through here, so they handle job lists
// only.
QMdiSubWindow* MonitorWindow::ActiveJobListWindow() const {
  ListType type;
  if (!ActiveView(&type) || type != ListType::Jobs) return nullptr;
  QMdiSubWindow* a = mdi_->currentSubWindow();
  return a ? a : job_sub_;
}

QTreeView* MonitorWindow::ViewOf(QMdiSubWindow* sub) const {
  if (sub == job_sub_) return job_view_;
  if (sub == queue_sub_) return queue_view_;
  // The hidden window may not exist; without the first test, a null argument would match it.
  if (sub && sub == hidden_sub_) return hidden_view_;
  for (const auto& w : details_)
    if (w->sub == sub) return w->view;
  for (const auto& w : searches_)
    if (w->sub == sub) return w->view;
  return nullptr;
}

// Recomputes all command states from scratch. Each step works on the result of the one before, so
// the order has to stay: template, menus, refinement, then the actions.
void MonitorWindow::UpdateListCommands() {
  // The template of the connection, the menu switch for the active list's
  // type, then the active window's own refinement by its selection.
  ListType type = ListType::Jobs;
  const bool list = ActiveView(&type) != nullptr;
  enable_.ApplyTemplate(connected_, (snapshot_.permission & 0x400) != 0);
  // There are no popups until BuildMenus has made them.
  if (!popups_.empty()) SwitchMenus(list && type == ListType::Queue);
  RefineByActiveList();
  ApplyCommandEnables();
}

void MonitorWindow::RefineByActiveList() {
  ListType type = ListType::Jobs;
  QTreeView* v = ActiveView(&type);
  QMdiSubWindow* current = CurrentChild();
  const FrameState frame{connected_, hiddenMode(), settings_.job_nest, settings_.detail_nest};
  // No list means the Gantt chart, which has no selection to refine by.
  if (!v) return EnableForGantt(frame, &enable_);
  const QModelIndex cur = v->currentIndex();
  const QModelIndexList sel = v->selectionModel()->selectedRows();
  // The current entry may be outside the selection, for example after it was deselected with the
  // Ctrl key, so this is asked separately.
  const bool cur_selected = cur.isValid() && v->selectionModel()->isRowSelected(cur.row(), cur.parent());
  if (type == ListType::Queue) {
    const auto* m = static_cast<const QueueTableModel*>(v->model());
    const auto entry = [m](int row) -> const QueueEntry* {
      return row >= 0 && row < static_cast<int>(m->jobs().size()) ? &m->jobs()[static_cast<std::size_t>(row)]
                                                                   : nullptr;
    };
    // The entries are pointers into the model's rows. That is good enough here, because the state
    // is used up before anything can reset the model.
    QueueListState w;
    // With no current child the fallback list of ActiveView counts as the monitor window.
    w.monitor_window = current == queue_sub_ || (!current && v == queue_view_);
    w.current = cur.isValid() ? entry(cur.row()) : nullptr;
    w.current_selected = cur_selected;
    for (const QModelIndex& i : sel)
      if (const QueueEntry* q = entry(i.row())) w.selected.push_back(q);
    return EnableForQueueList(frame, w, &enable_);
  }
  const auto* m = static_cast<const JobTableModel*>(v->model());
  const auto entry = [m](int row) -> const JobEntry* {
    return row >= 0 && row < static_cast<int>(m->jobs().size()) ? &m->jobs()[static_cast<std::size_t>(row)] : nullptr;
  };
  JobListState w;
  w.monitor_window = current == job_sub_ || (!current && v == job_view_);
  w.hidden_list = current != nullptr && current == hidden_sub_;
  w.current = cur.isValid() ? entry(cur.row()) : nullptr;
  w.current_selected = cur_selected;
  for (const QModelIndex& i : sel)
    if (const JobEntry* j = entry(i.row())) w.selected.push_back(j);
  EnableForJobList(frame, w, &enable_);
}

QAction* MonitorWindow::commandAction(int id) const {
  const auto it = commands_.find(id);
  return it == commands_.end() ? nullptr : it->second;
}

void MonitorWindow::Trace(int type, unsigned code, const QString& comment) {
  // The text is converted here and handed over by value; the trace is written in the worker
  // thread, which owns the session.
  QMetaObject::invokeMethod(worker_, [w = worker_, type, code, c = gui::ToCp932(comment)] { w->trace(type, code, c); });
}

// A set dialog_answer_ takes the place of exec(), so a dialog can be answered without a user.
bool MonitorWindow::Answer(QDialog& d) { return dialog_answer_ ? dialog_answer_(d) : d.exec() == QDialog::Accepted; }

// The rows of a job window as a copy. No window means the main job list, which is what a search
// without a source works on; queue windows and the chart give an empty list.
std::vector<JobEntry> MonitorWindow::JobsOf(QMdiSubWindow* sub) const {
  if (!sub || sub == job_sub_) return job_model_->jobs();
  if (sub == hidden_sub_) return hidden_model_->jobs();
  for (const auto& w : searches_)
    if (w->sub == sub && w->type == ListType::Jobs) return static_cast<JobTableModel*>(w->view->model())->jobs();
  for (const auto& w : details_)
    if (w->sub == sub) return static_cast<JobTableModel*>(w->view->model())->jobs();
  return {};
}

std::vector<SearchCondition> MonitorWindow::ConditionChain(const SearchWindow* w) const {
  // The window's own conditions, then those of the search windows it came from.
  std::vector<SearchCondition> out;
  // The limit of 64 steps ends the walk even if the sources should form a ring.
  for (int guard = 0; w && guard < 64; ++guard) {
    out.insert(out.end(), w->conditions.begin(), w->conditions.end());
    const SearchWindow* next = nullptr;
    for (const auto& x : searches_)
      if (w->source && x->sub == w->source) next = x.get();
    w = next;
  }
  return out;
}

QString MonitorWindow::SearchTitle(const SearchWindow& w) const {
  QString t = QString("検索結果 - %1").arg(w.number);
  const SearchCondition& c = w.conditions.front();
  // Only a search for one exact queue shows its load: three waiting jobs with a limit of 5 add
  // （3/5）, and a negative limit, meaning none, gives （3/-）. A queue missing from the snapshot adds
  // just its name.
  if (w.type == ListType::Queue && c.queue.mode == TextMode::Exact) {
    t += QString::fromUtf8("　") + Cp(c.queue.text);
    long count = 0;
    for (const QueueEntry& q : snapshot_.queued)
      if (platform::EqualsNoCase(q.queue, c.queue.text)) ++count;
    for (const QueueName& n : snapshot_.queues)
      if (platform::EqualsNoCase(n.name, c.queue.text))
        t += n.limit < 0 ? QString("（%1/-）").arg(count) : QString("（%1/%2）").arg(count).arg(n.limit);
  }
  return t;
}

// Opens a window for one condition and fills it. source is the window whose rows are searched, or
// null for the monitor's own lists.
SearchWindow* MonitorWindow::OpenSearchWindow(ListType type, const SearchCondition& c, QMdiSubWindow* source) {
  auto w = std::make_unique<SearchWindow>();
  w->type = type;
  w->source = source;
  w->conditions = {c};
  w->number = ++search_number_;
  w->created = static_cast<DWORD>(std::time(nullptr));
  w->view = gui::MakeListView(nullptr);
  if (type == ListType::Jobs)
    w->view->setModel(new JobTableModel(w->view, settings_.job_set));
  else
    w->view->setModel(new QueueTableModel(w->view, settings_.queue_set));
  if (type == ListType::Queue) w->view->viewport()->installEventFilter(this);  // dragging to move
  w->sub = mdi_->addSubWindow(w->view);
  w->sub->setAttribute(Qt::WA_DeleteOnClose);
  WatchSelection(w->view);
  // A right click past the mark columns shows the window's conditions.
  w->view->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(w->view, &QWidget::customContextMenuRequested, this, [this, v = w->view, type](const QPoint& p) {
    const int x = p.x() + v->horizontalScrollBar()->value();
    if (x < 4 * v->fontMetrics().averageCharWidth()) {
      LegendDialog d(this, type, v->viewport()->mapToGlobal(p));
      d.exec();
      return;
    }
    ShowConditions();
  });
  SearchWindow* raw = w.get();
  // The same arrangement as for the detail windows: the record goes when its sub window is
  // destroyed.
  connect(w->sub, &QObject::destroyed, this, [this, raw] {
    for (auto it = searches_.begin(); it != searches_.end(); ++it)
      if (it->get() == raw) {
        searches_.erase(it);
        break;
      }
  });
  searches_.push_back(std::move(w));
  // Fills the new window and sets its title. The record has to be in searches_ by then, because
  // the refresh works through that list.
  RefreshSearchWindows();
  raw->sub->show();
  const int n = raw->view->model()->rowCount();
  SetStatus(QString("%1 件見つかりました。(").arg(n) + raw->sub->windowTitle().left(23) + ")");
  return raw;
}

int MonitorWindow::SearchAllQueues() {
  // A copy of the queue list: a poll that lands meanwhile changes nothing here.
  const std::vector<QueueName> queues = snapshot_.queues;
  int made = 0;
  for (const QueueName& q : queues) {
    SearchCondition c;
    c.queue.mode = TextMode::Exact;
    c.queue.text = q.name;
    OpenSearchWindow(ListType::Queue, c);
    ++made;
  }
  return made;
}

void MonitorWindow::RefreshSearchWindows() {
  // Oldest first, so that a search over another search window sees its
  // fresh rows; a window whose source is gone closes.
  std::vector<SearchWindow*> order;
  // New windows are added at the end, so the vector is already in order of age.
  for (const auto& w : searches_) order.push_back(w.get());
  std::vector<QMdiSubWindow*> to_close;
  for (SearchWindow* w : order) {
    // A search without a source is never closed here; one with a source needs it among the search,
    // detail or hidden windows.
    if (w->source && std::none_of(searches_.begin(), searches_.end(),
                                  [&](const auto& x) { return x->sub == w->source; }) &&
        std::none_of(details_.begin(), details_.end(), [&](const auto& x) { return x->sub == w->source; }) &&
        w->source != hidden_sub_) {
      to_close.push_back(w->sub);
      continue;
    }
    if (w->type == ListType::Jobs) {
      // A null source gives the main list's rows, that is, the jobs without the hidden and nested
      // ones.
      std::vector<JobEntry> rows = JobsOf(w->source);
      // Each condition works on the result of the one before, so several conditions together
      // narrow the list.
      for (const SearchCondition& c : w->conditions) rows = SelectJobs(c, rows, snapshot_.max_jobs);
      static_cast<JobTableModel*>(w->view->model())->Set(rows);
    } else {
      // Queue searches start from the whole snapshot; their source decides only whether the window
      // stays open.
      std::vector<QueueEntry> rows = snapshot_.queued;
      for (const SearchCondition& c : w->conditions) rows = SelectQueueJobs(c, rows);
      static_cast<QueueTableModel*>(w->view->model())->Set(rows);
    }
    w->sub->setWindowTitle(SearchTitle(*w));
  }
  for (QMdiSubWindow* sub : to_close) sub->close();
}

JobDetailDialog* MonitorWindow::OpenJobDetail(const DetailSource& source) {
  ListType type;
  QTreeView* v = ActiveView(&type);
  if (!v || !v->currentIndex().isValid()) return nullptr;
  const DWORD job = static_cast<DWORD>(v->currentIndex().data(Qt::UserRole).toULongLong());
  std::string queue;
  for (const QueueEntry& q : snapshot_.queued)
    if (q.job_no == job) queue = q.queue;
  // The dialog is shown without blocking, so the list it came from can be closed before the dialog
  // is.
  QPointer<QTreeView> view(v);
  const bool queue_list = type == ListType::Queue;
  // Lets the dialog move to the neighbouring entry. It moves the list's selection along and
  // returns the job and its queue; false at either end or when the list has gone.
  auto step = [this, view, queue_list](int delta, DWORD* job, std::string* q) {
    if (!view) return false;
    const int row = view->currentIndex().row() + delta;
    if (row < 0 || row >= view->model()->rowCount()) return false;  // first / last: nothing
    const QModelIndex i = view->model()->index(row, 0);
    view->setCurrentIndex(i);
    view->selectionModel()->select(i, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    *job = static_cast<DWORD>(i.data(Qt::UserRole).toULongLong());
    q->clear();
    for (const QueueEntry& e : snapshot_.queued)
      if (e.job_no == *job) *q = e.queue;
    // In a job list the job entry's own queue replaces the one found among the waiting jobs.
    if (!queue_list)
      for (const JobEntry& e : snapshot_.jobs)
        if (e.job_no == *job) *q = e.queue;
    return true;
  };
  auto* d = new JobDetailDialog(this, queue_list, job, queue, source, step);
  connect(d, &JobDetailDialog::releaseExclusive, this,
          [this, d](DWORD job, std::string queue, std::vector<std::string> res) {
            ControlRequest r{Control::ReleaseExclusive, job, queue};
            r.resources = std::move(res);
            SendControl(r);
            // Connecting after sending is early enough, since the answer comes through the event
            // loop. The connection serves one answer only, so repeated releases do not add up.
            connect(this, &MonitorWindow::controlDone, d, &JobDetailDialog::ReleaseDone,
                    Qt::SingleShotConnection);
          });
  return d;
}

void MonitorWindow::Submit(const Submission& job) { emit requestSubmit(job); }

void MonitorWindow::OnSubmitted(const ControlResult& r) {
  if (r.accepted) {
    SetStatus(Cp(r.status));
    // The submission dialog's end chooses the delay (sooner for this
    // computer); this one stands for a submission made elsewhere.
    refresh_timer_->start(2000);
  } else if (r.message) {
    QString extra;
    if (r.message == 61) extra = QString::asprintf("\n    %08X-%08X", r.code, r.detail);
    gui::ShowNumberedMessage(this, MonitorMessages(), r.message, gui::MessageKind::Warning, extra);
  }
  // Emitted last, so that the delay chosen at the dialog's end replaces the two seconds set above.
  emit submitDone(r);
}

const ColumnSet& MonitorWindow::columns(ListType type) const {
  return type == ListType::Jobs ? settings_.job_set : settings_.queue_set;
}

void MonitorWindow::ApplyColumns(ListType type, const ColumnSet& set) {
  // An empty set would leave lists without columns, so it is ignored.
  if (set.empty()) return;
  if (type == ListType::Jobs) {
    settings_.job_set = set;
    job_model_->SetColumns(set);
    if (hidden_model_) hidden_model_->SetColumns(set);
  } else {
    settings_.queue_set = set;
    queue_model_->SetColumns(set);
  }
  for (const auto& w : searches_)
    if (w->type == type) {
      if (type == ListType::Jobs)
        static_cast<JobTableModel*>(w->view->model())->SetColumns(set);
      else
        static_cast<QueueTableModel*>(w->view->model())->SetColumns(set);
    }
  // Written at once and not only at closing, so the choice survives an abnormal end.
  if (!settings_.watch_file.empty()) WriteColumns(settings_.watch_file, type, set);
}

std::vector<std::pair<DWORD, QString>> MonitorWindow::HideCandidates(bool show_again) const {
  std::vector<std::pair<DWORD, QString>> out;
  // Hiding works on the main job list and showing again on the hidden one, whichever window is
  // active.
  QTreeView* v = show_again ? hidden_view_ : job_view_;
  if (!v) return out;
  const auto& rows = show_again ? hidden_model_->jobs() : job_model_->jobs();
  for (const QModelIndex& i : v->selectionModel()->selectedRows()) {
    // A selected row past the end of the model's list is skipped.
    if (i.row() >= static_cast<int>(rows.size())) continue;
    const JobEntry& j = rows[static_cast<std::size_t>(i.row())];
    // Only finished jobs are hidden or shown again.
    if (j.state == 1 || j.state == 2 || j.state == 3 || j.state == kJobStateUnknown)
      out.emplace_back(j.job_no, Cp(j.business));
  }
  return out;
}

// Changes the hidden-job file first and the window after it. If writing fails, hidden_ and the
// lists stay as they were.
bool MonitorWindow::ApplyHide(bool show_again, const std::vector<DWORD>& jobs) {
  if (jobs.empty()) return false;
  const std::string local = HiddenJobFilePath(settings_.server, settings_.file_path);
  // The file as it stands now, so that another monitor's change made
  // since it was read is kept.
  std::vector<DWORD> current;
  ReadHiddenJobFile(local, 0, &current, nullptr);
  HiddenJobList list;
  list.Set(current);
  for (DWORD j : jobs) show_again ? list.Remove(j) : list.Add(j);
  std::string why;
  // hidden_time_ is passed along so that OnPolled compares the file with this write and not with
  // the state before it.
  if (!WriteHiddenJobFile(local, list.jobs(), &hidden_time_, &why)) {
    gui::ShowNumberedMessage(this, MonitorMessages(), 901, gui::MessageKind::Warning);
    return false;
  }
  hidden_.Set(list.jobs());
  // Shows the change at once from the jobs already here; the full poll after it brings the
  // server's view.
  ShowSnapshotLists();
  StartJobPoll(true);
  return true;
}

std::string MonitorWindow::StdoutLocalPath(const JobEntry& j, int* message) const {
  *message = 0;
  // Both are needed: the 0x1000 bit of kind and a file name. A message of 0 after the call means
  // that the path can be used.
  if (!(j.kind & 0x1000) || j.output_file.empty()) {
    *message = 52;
    return {};
  }
  // A share path: the pager reads it here or through the server's hostd.
  return StdoutSourcePath(snapshot_.stdout_share, j.output_file, (j.kind & 0x800) != 0, message);
}

// Works on the selection of the main job list. Null covers errors, which have been shown, as well
// as the case in which an external editor was started.
StdoutDialog* MonitorWindow::OpenStdout() {
  const auto sel = SelectedJobs(false);
  if (sel.empty()) return nullptr;
  if (sel.size() > 1) {
    gui::ShowNumberedMessage(this, MonitorMessages(), 54, gui::MessageKind::Warning);
    return nullptr;
  }
  const JobEntry* j = nullptr;
  for (const JobEntry& e : snapshot_.jobs)
    if (e.job_no == sel[0]) j = &e;
  if (!j) return nullptr;
  int message = 0;
  const std::string local = StdoutLocalPath(*j, &message);
  if (message) {
    gui::ShowNumberedMessage(this, MonitorMessages(), message, gui::MessageKind::Warning);
    return nullptr;
  }
  if (settings_.edit_sel && !settings_.edit.empty()) {
    // The editor gets a private copy (0600) that is deleted when the
    // editor ends, not after a guess at when it has read it.
    auto* copy = new QTemporaryFile(QDir::tempPath() + "/TvlXXXXXX", this);
    std::string bytes;
    if (!copy->open() || platform::ReadShareFile(local, &bytes) != 0 ||
        copy->write(bytes.data(), static_cast<qint64>(bytes.size())) < 0) {
      delete copy;
      gui::ShowNumberedMessage(this, MonitorMessages(), 92, gui::MessageKind::Warning);
      return nullptr;
    }
    // The editor opens the file by name, so the bytes must have left the buffer before it starts.
    copy->flush();
    // The setting may hold arguments and quoted paths; the file name is added as the last
    // argument.
    QStringList args = QProcess::splitCommand(QString::fromStdString(settings_.edit));
    if (args.isEmpty()) return nullptr;
    const QString program = args.takeFirst();
    args << copy->fileName();
    auto* p = new QProcess(this);
    connect(p, &QProcess::finished, p, [p, copy] {
      delete copy;
      p->deleteLater();
    });
    p->start(program, args);
    // A process that did not start sends no finished signal, so the copy and the process object
    // are cleaned up here.
    if (!p->waitForStarted(5000)) {
      gui::ShowNumberedMessage(this, MonitorMessages(), 94, gui::MessageKind::Warning);
      delete copy;
      p->deleteLater();
    }
    return nullptr;
  }
  auto* d = new StdoutDialog(this, Cp(j->business), local, (j->kind & 0x800) != 0);
  // The dialog opens the file while it is being made and keeps the error number, so a failed one
  // is deleted before it is shown.
  if (d->openMessage()) {
    gui::ShowNumberedMessage(this, MonitorMessages(), d->openMessage(), gui::MessageKind::Warning);
    delete d;
    return nullptr;
  }
  return d;
}

namespace {

// The start time of a process (field 22 of /proc/<pid>/stat), 0 when gone.
unsigned long long StartTimeOf(qint64 pid) {
  QFile f(QString("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QByteArray text = f.readAll();
  // The process name stands in brackets and may itself contain blanks and brackets, so the fields
  // are counted from the last closing one.
  const int close = text.lastIndexOf(')');
  if (close < 0) return 0;
  // Skips the bracket and the blank after it. From "123 (a b) S 1" this leaves "S 1", so fields[0]
  // is S.
  const QList<QByteArray> fields = text.mid(close + 2).split(' ');
  // fields[0] is field 3 (the state): the start time is field 22.
  return fields.size() > 19 ? fields[19].toULongLong() : 0;
}

}  // namespace

bool MonitorWindow::StartNetViewer(const JobEntry& j) {
  // The low four bits of kind tell the sort of job; only the value 5 is a job network and can be
  // opened in the viewer.
  if ((j.kind & 0x0F) != 5) {
    gui::ShowNumberedMessage(this, MonitorMessages(), 51, gui::MessageKind::Warning);
    return false;
  }
  // The viewer is a program of its own and gets the monitor's present settings as arguments; later
  // changes here do not reach it.
  ViewerSettings v;
  v.alternative = settings_.alternative_viewer;
  v.auto_update = settings_.auto_update;
  v.auto_sec = settings_.auto_sec;
  v.tool_bar = settings_.tool_bar;
  v.status_bar = settings_.status_bar;
  v.hidden_mode = settings_.vexo;
  v.server_switch = settings_.server_switch;
  // The viewer of this installation, from the program folder, never one
  // found on the search path.
  const QString program = QString::fromStdString(settings_.folder) + NetViewerProgram(v);
  QStringList args;
  for (const std::string& a : NetViewerArgs(j.job_no, v)) args << QString::fromStdString(a);
  qint64 pid = 0;
  if (settings_.folder.empty() || !QProcess::startDetached(program, args, QString(), &pid)) {
    gui::ShowNumberedMessage(this, MonitorMessages(), 50, gui::MessageKind::Warning);
    return true;
  }
  // The two lists belong together by position: the start time says whether the id still means the
  // same process.
  viewer_pids_.push_back(pid);
  viewer_starts_.push_back(StartTimeOf(pid));
  return true;
}

void MonitorWindow::CloseNetViewers() {
  // Only the viewers this monitor started, by their ids; an id whose
  // process started at another time (the viewer ended and the id was
  // reused) is left alone.
  for (std::size_t i = 0; i < viewer_pids_.size(); ++i) {
    const unsigned long long start = StartTimeOf(viewer_pids_[i]);
    // A start time of 0 means that the process has ended.
    if (start == 0 || start != viewer_starts_[i]) continue;
    ::kill(static_cast<pid_t>(viewer_pids_[i]), SIGTERM);
  }
  // Emptied, so that the second call, from the destructor after closeEvent, has nothing left to
  // do.
  viewer_pids_.clear();
  viewer_starts_.clear();
}

// Writes the places of all child windows and of the frame. Without a program folder nothing is
// saved, and RestoreLayouts leaves in the same case.
void MonitorWindow::SaveLayouts() {
  if (settings_.folder.empty()) return;
  auto place = [](QMdiSubWindow* sub) {
    Placement p;
    // A maximized or minimized window is saved with its normal size, and the state separately, so
    // it can be restored to both.
    const QRect r = sub->normalGeometry().isValid() ? sub->normalGeometry() : sub->geometry();
    p = {sub->isMinimized() ? kStateMinimised : sub->isMaximized() ? kStateMaximised : 0u, r.x(), r.y(),
         r.width(), r.height()};
    return p;
  };
  for (ListType type : {ListType::Jobs, ListType::Queue}) {
    std::vector<SearchLayout> out;
    for (const auto& w : searches_) {
      if (w->type != type) continue;
      SearchLayout l;
      l.place = place(w->sub);
      l.created = w->created;
      // A pointer means nothing in a file, so the source is stored as its creation time, with 0
      // for none. RestoreLayouts finds the window again by that time.
      l.source = 0;
      for (const auto& x : searches_)
        if (w->source && x->sub == w->source) l.source = x->created;
      l.conditions = w->conditions;
      out.push_back(std::move(l));
    }
    const std::string file = settings_.folder + (type == ListType::Jobs ? "tvlkswnd.env" : "tvlkswndq.env");
    if (!SaveSearchLayout(file, out))
      gui::ShowNumberedMessage(this, MonitorMessages(), 10, gui::MessageKind::Warning);
  }
  std::vector<DetailLayout> dl;
  for (const auto& w : details_) dl.push_back({place(w->sub), w->created, w->parent});
  if (!SaveDetailLayout(settings_.folder + "tvlkdwnd.env", dl))
    gui::ShowNumberedMessage(this, MonitorMessages(), 10, gui::MessageKind::Warning);
  GanttLayout g{place(gantt_sub_), job_created_, 0};
  // A null layout stands for a chart that is not shown.
  if (!SaveGanttLayout(settings_.folder + "tvlkgwnd.env", gantt_sub_->isVisible() ? &g : nullptr))
    gui::ShowNumberedMessage(this, MonitorMessages(), 10, gui::MessageKind::Warning);
  if (hidden_sub_) {
    HiddenLayout h{place(hidden_sub_), job_created_};
    if (!hidden_sub_->isVisible()) h.place.state = kStateHidden;
    SaveHiddenLayout(settings_.folder + "tvlkndwnd.env", h);  // skipped silently on failure
  }
  // The places of the monitor windows and the main window.
  Placement top = place(job_sub_), topq = place(queue_sub_);
  settings_.top_window = FormatPlacement(top);
  settings_.top_window_q = FormatPlacement(topq);
  const QRect m = normalGeometry();
  settings_.main_window = FormatPlacement(
      {isMinimized() ? kStateMinimised : isMaximized() ? kStateMaximised : 0u, m.x(), m.y(), m.width(), m.height()});
  if (!settings_.watch_file.empty()) {
    platform::WritePrivateProfileString("WinSize", "TopWindow", settings_.top_window.c_str(),
                                        settings_.watch_file.c_str());
    platform::WritePrivateProfileString("WinSizeQ", "TopWindow", settings_.top_window_q.c_str(),
                                        settings_.watch_file.c_str());
    platform::WritePrivateProfileString("WinSize", "MainWindow", settings_.main_window.c_str(),
                                        settings_.watch_file.c_str());
  }
}

// Called once, after the first snapshot, and rebuilds the windows saved by SaveLayouts as far as
// the present jobs allow.
void MonitorWindow::RestoreLayouts() {
  if (settings_.folder.empty()) return;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  for (const DetailLayout& l : LoadDetailLayout(settings_.folder + "tvlkdwnd.env")) {
    // Only a parent whose started jobs are in the store gets its window back.
    if (ChildJobs(l.parent).empty()) continue;
    DetailWindow* w = MakeDetailWindow(l.parent, l.created);
    if (l.place.width > 0 && l.place.height > 0)
      w->sub->setGeometry(l.place.left, l.place.top, l.place.width, l.place.height);
  }
  for (ListType type : {ListType::Jobs, ListType::Queue}) {
    const std::string file = settings_.folder + (type == ListType::Jobs ? "tvlkswnd.env" : "tvlkswndq.env");
    // Creation times of the restored windows, for the sources of later ones.
    std::vector<std::pair<DWORD, QMdiSubWindow*>> made;
    // The layouts come in the order in which they were saved, which is by age, so a source is
    // rebuilt before the searches that depend on it.
    for (const SearchLayout& l : LoadSearchLayout(file, tm.tm_year + 1900)) {
      QMdiSubWindow* source = nullptr;
      if (l.source != 0) {
        for (const auto& [t, sub] : made)
          if (t == l.source) source = sub;
        if (!source) continue;  // its source was not rebuilt
      }
      SearchWindow* w = OpenSearchWindow(type, l.conditions.front(), source);
      // The window is opened with the first condition only; the full list is put in afterwards,
      // and the refresh after the loops applies it.
      w->conditions = l.conditions;
      // The old creation time is kept, because the next save uses it to link searches with their
      // sources.
      w->created = l.created;
      if (l.place.width > 0 && l.place.height > 0)
        w->sub->setGeometry(l.place.left, l.place.top, l.place.width, l.place.height);
      if (l.place.state & kStateMaximised) w->sub->showMaximized();
      made.emplace_back(l.created, w->sub);
    }
  }
  RefreshSearchWindows();
  GanttLayout g;
  if (LoadGanttLayout(settings_.folder + "tvlkgwnd.env", &g) && g.place.width > 0) {
    gantt_sub_->setGeometry(g.place.left, g.place.top, g.place.width, g.place.height);
    gantt_sub_->show();
  }
  if (hidden_sub_ && hiddenMode()) {
    HiddenLayout h;
    // Without a saved layout the hidden list is shown in its default place; it stays hidden only
    // if it was saved so.
    const bool have = LoadHiddenLayout(settings_.folder + "tvlkndwnd.env", &h);
    if (have && h.place.state != kStateHidden && h.place.width > 0)
      hidden_sub_->setGeometry(h.place.left, h.place.top, h.place.width, h.place.height);
    if (!have || h.place.state != kStateHidden) hidden_sub_->show();
  }
  // Opening the restored windows moved the activation, so the job list is made current again.
  mdi_->setActiveSubWindow(job_sub_);
}

}  // namespace monitor
