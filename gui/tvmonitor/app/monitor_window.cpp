// The frame: construction, menus and enabling, the poll cycle, the
// connection and its reconnection, the status panes. The child windows
// are monitor_lists.cpp's, printing and the other outputs
// monitor_output.cpp's, controls and submissions monitor_controls.cpp's.
#include "gui/tvmonitor/app/monitor_window.h"
#include "gui/tvmonitor/app/monitor_probe.h"

#include <algorithm>
#include <ctime>

#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMdiArea>
#include <QMenuBar>
#include <QMimeData>
#include <QPrinter>
#include <QPushButton>
#include <QSessionManager>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>

#include "gui/tvmonitor/core/command_rules.h"
#include "gui/tvmonitor/ui/dialogs/dialog_support.h"
#include "gui/tvmonitor/ui/dialogs/receive_dialog.h"
#include "gui/tvmonitor/ui/dialogs/reconnect_dialog.h"
#include "platform/gui/page_printer.h"
#include "platform/ini/ini.h"
#include "platform/text/text.h"

namespace monitor {

namespace {

// The frame's commands by id, from the command table of frame_commands.h,
// with the tool bar's pictures.
const gui::CommandTable& FrameCommandTable() {
  static const gui::CommandTable table = [] {
    gui::CommandTable t;
    std::map<int, QList<QKeySequence>> keys;
    for (const Accelerator& a : Accelerators()) keys[a.id].push_back(QKeySequence(QString::fromLatin1(a.key)));
    const std::map<int, QStyle::StandardPixmap> icons = {
        {cmd::kSubmit, QStyle::SP_MediaPlay},
        {cmd::kAbort, QStyle::SP_MediaStop},
        {cmd::kRefresh, QStyle::SP_BrowserReload},
        {cmd::kDetail, QStyle::SP_FileDialogDetailedView},
        {cmd::kSearchAllQueues, QStyle::SP_DirOpenIcon},
        {cmd::kSearch, QStyle::SP_FileDialogContentsView},
        {cmd::kPrint, QStyle::SP_DialogSaveButton},
        {cmd::kCascade, QStyle::SP_TitleBarNormalButton},
        {cmd::kTileVertical, QStyle::SP_ToolBarHorizontalExtensionButton},
        {cmd::kHelpContents, QStyle::SP_MessageBoxQuestion}};
    std::vector<int> ids;
    for (Popup p : {Popup::File, Popup::JobControl, Popup::QueueControl, Popup::DisplayWithHidden, Popup::Display,
                    Popup::Settings, Popup::Window, Popup::Help})
      for (int id : PopupItems(p)) ids.push_back(id);
    for (int id : ToolBarItems()) ids.push_back(id);
    for (const Accelerator& a : Accelerators()) ids.push_back(a.id);
    for (int id : ids) {
      if (id == 0 || t.Find(id)) continue;
      const MenuCommand* c = FindCommand(id);
      gui::CommandSpec s;
      s.id = id;
      s.text = QString::fromUtf8(c ? c->text : "");
      s.prompt = QString::fromStdString(PromptText(id));
      s.tip = QString::fromStdString(ToolTipText(id));
      if (const auto k = keys.find(id); k != keys.end()) s.keys = k->second;
      if (const auto i = icons.find(id); i != icons.end()) s.icon = QApplication::style()->standardIcon(i->second);
      t.Add(std::move(s));
    }
    return t;
  }();
  return table;
}

}  // namespace

// The message pane while a connection is being made.
constexpr char kConnectingText[] = "サーバと接続中です...";

// ---- the worker ------------------------------------------------------------------

MonitorWorker::MonitorWorker(SessionOptions options, std::unique_ptr<ReplyChannel> channel)
    : session_(std::move(options), std::move(channel)) {
  session_.progress = [this](int what, long count) {
    // The queue records' arrival is told to the message pane in every
    // cycle; the rest only to an open receive dialog.
    if (report.load() || what == 5) emit received(what, count);
  };
}

void MonitorWorker::poll(bool full) {
  if (!session_.Poll(full)) {
    emit failed(session_.failure());
    return;
  }
  // The copies are made here, so the window only moves them; with room to
  // spare, since the window's lists keep the first vectors they get.
  auto s = std::make_shared<Snapshot>();
  s->jobs = session_.jobs().Copy(gui::RowsWithRoom(session_.jobs().size()));
  const std::vector<QueueEntry>& queued = session_.queued();
  s->queued.reserve(gui::RowsWithRoom(queued.size()));
  s->queued.assign(queued.begin(), queued.end());
  s->queues = session_.queue_names();
  s->server_time = session_.server_time();
  s->max_jobs = session_.max_jobs();
  s->permission = session_.permission();
  s->low_disk = session_.low_disk();
  s->stdout_share = session_.stdout_share();
  s->status = session_.status();
  s->answer_message = session_.answer_message();
  emit polled(std::move(s));
}

void MonitorWorker::submit(monitor::Submission job) {
  ControlResult r = session_.Submit(job);
  emit submitted(r);
  if (!session_.connected()) emit failed(session_.failure());
}

void MonitorWorker::setTraces(std::string folder, bool trace, unsigned ring, bool dump, bool error_codes) {
  session_.SetTraceFolder(std::move(folder), trace, ring, dump, error_codes);
}

void MonitorWorker::control(monitor::ControlRequest request) {
  if (request.what == Control::ContinueRepeat) {
    // The repeat settings come from the job information record; a failed
    // call leaves them 0 and the request still goes.
    JOBINFO info{};
    info.dwSize = TAVO_JOBINFO_SIZE;
    if (job_info && job_info(request.job_no, &info)) {
      request.repeat_interval = info.dwRepeatInterval;
      request.repeat_limit = info.dwRepeatLimit;
      request.repeats_done = info.dwRepeatCount;
      request.repeat_end = info.dwRepeatEndTime;
    }
  }
  ControlResult r = session_.Send(request);
  emit controlled(r);
  if (!session_.connected()) emit failed(session_.failure());
}

void MonitorWorker::disconnectNow() { session_.Disconnect(); }

void MonitorWorker::setServer(std::string server, std::string rights_server) {
  session_.SetServer(server, rights_server);
}

void MonitorWorker::trace(int type, unsigned code, std::string comment, std::string data) {
  session_.Trace(static_cast<TraceType>(type), code, comment, data);
}

// ---- construction ----------------------------------------------------------------

MonitorWindow::MonitorWindow(MonitorSettings settings, SessionOptions options, std::unique_ptr<ReplyChannel> channel,
                             gui::Effects& effects)
    : settings_(std::move(settings)), effects_(effects), computer_(platform::UpperAscii(options.computer)) {
  qRegisterMetaType<monitor::SnapshotPtr>();
  qRegisterMetaType<monitor::Failure>();
  qRegisterMetaType<monitor::ControlResult>();
  qRegisterMetaType<monitor::ControlRequest>();
  qRegisterMetaType<monitor::Submission>();
  look_ = {settings_.update_color, settings_.update_type};
  mdi_ = new QMdiArea(this);
  setCentralWidget(mdi_);
  resize(1100, 720);
  // The main window's place of the last session.
  Placement main_place;
  if (ParsePlacement(settings_.main_window, &main_place) && main_place.width > 0 && main_place.height > 0)
    setGeometry(main_place.left, main_place.top, main_place.width, main_place.height);

  jobs_ = new JobModel(this);
  jobs_->SetNesting(settings_.job_nest, settings_.detail_nest);
  queued_ = new QueueModel(this);
  job_created_ = static_cast<DWORD>(std::time(nullptr));
  queue_created_ = job_created_;
  // The queue monitor window first, then the job monitor window, each at
  // its place of the last session ([WinSizeQ] and [WinSize] TopWindow).
  queue_sub_ = MakeListWindow(WindowKind::kMonitor, ListType::Queue, queue_created_);
  queue_sub_->setWindowTitle("ジョブキュー情報 - 全体");
  job_sub_ = MakeListWindow(WindowKind::kMonitor, ListType::Jobs, job_created_);
  job_sub_->setWindowTitle("ジョブ情報 - TOP");
  mdi_->tileSubWindows();
  // Once the frame shows, so that a maximised window fills its area.
  QTimer::singleShot(0, this, [this] {
    for (auto [w, text] : {std::pair{queue_sub_, settings_.top_window_q}, std::pair{job_sub_, settings_.top_window}}) {
      Placement p;
      if (ParsePlacement(text, &p)) w->PlaceAt(p);
    }
  });
  // The hidden-job list window exists from the start, hidden.
  if (settings_.ex_use) EnsureHiddenWindow();
  SetRowFilters();
  // The job list is the window the monitor starts in.
  mdi_->setActiveSubWindow(job_sub_);

  // The panes: message, job count, queue count, clock.
  status_ = new QLabel(this);
  statusBar()->addWidget(status_, 1);
  // The count panes' first texts, until the first counts replace them.
  job_count_ = new QLabel(QString::fromUtf8(" ｼﾞｮﾌﾞ       0件 "), this);
  queue_count_ = new QLabel(QString::fromUtf8(" ｷｭｰ     0件 "), this);
  statusBar()->addPermanentWidget(job_count_);
  statusBar()->addPermanentWidget(queue_count_);
  clock_ = new QLabel(" 0000年00月00日 00:00 ", this);
  statusBar()->addPermanentWidget(clock_);
  UpdateClockPane();
  // The clock pane follows the local time every ten seconds while the
  // status bar is shown.
  clock_timer_ = new QTimer(this);
  connect(clock_timer_, &QTimer::timeout, this, [this] { UpdateClockPane(); });
  if (settings_.status_bar) clock_timer_->start(10000);
  else statusBar()->hide();
  // A running job's elapsed time moves on each second between answers,
  // counted from the server's time of the last answer; nothing is asked of
  // the server for it.
  elapsed_timer_ = new QTimer(this);
  connect(elapsed_timer_, &QTimer::timeout, this, [this] {
    if (!connected_ || snapshot_.server_time == 0 || !answer_age_.isValid()) return;
    jobs_->AdvanceElapsed(snapshot_.server_time + static_cast<DWORD>(answer_age_.elapsed() / 1000));
  });
  elapsed_timer_->start(1000);
  poll_timer_ = new QTimer(this);
  connect(poll_timer_, &QTimer::timeout, this, [this] { OnPollTimer(); });
  refresh_timer_ = new QTimer(this);
  refresh_timer_->setSingleShot(true);
  connect(refresh_timer_, &QTimer::timeout, this, [this] {
    Trace(static_cast<int>(TraceType::Information), 0, QString::fromUtf8("再表示ﾀｲﾏ"));
    if (replyHandled() && !pending_) StartJobPoll(false);
  });
  // The dialogs' messages stand in the message pane too.
  SetMessageEcho(this, [this](const QString& text) { SetStatus(text); });
  BuildMenus();
  connect(mdi_, &QMdiArea::subWindowActivated, this, [this] { UpdateListCommands(); });
  UpdateListCommands();
  // A file dropped on the frame opens the submission dialog with it.
  setAcceptDrops(true);
  // The desktop session ending closes the frame as the exit command does.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
    setEnabled(true);
    close();
  });

  options.auto_reconnect = settings_.auto_reconnect;
  options.job_reply_pause_ms = std::clamp(settings_.elaps_get_job_info, 0, 60000);
  worker_ = new MonitorWorker(std::move(options), std::move(channel));
  // The worker's slots run on the call worker; its signals come back
  // queued to this window's thread.
  connect(this, &MonitorWindow::requestPoll, this,
          [this](bool full) { calls_.Submit([w = worker_, full] { w->poll(full); }); });
  connect(this, &MonitorWindow::requestControl, this,
          [this](monitor::ControlRequest r) { calls_.Submit([w = worker_, r = std::move(r)] { w->control(r); }); });
  connect(worker_, &MonitorWorker::polled, this, &MonitorWindow::OnPolled);
  connect(worker_, &MonitorWorker::received, this, [this](int what, long count) {
    if (what == 4) {
      // The first cycle asks a busy server again.
      SetStatus(QString::fromUtf8("リトライ中(%1)...").arg(count));
      emit receiveProgress(what, count);
      return;
    }
    if (what == 3 && status_->text() == QString::fromUtf8(kConnectingText))
      SetStatus(QString::fromUtf8("ジョブ情報を受信中..."));
    if (what == 5) SetStatus(QString::fromUtf8("ジョブキュー情報を受信中..."));
    if (!receive_dialog_) return;
    // The dialog's counts: jobs and queued jobs as records received, the
    // queue list as queues; the answer's start brings the maximum.
    if (what == 3 && count > 0) receive_dialog_->SetMaximum(static_cast<unsigned long>(count));
    if (what == 5) what = 1;
    receive_dialog_->Update(what, what == 3 ? 0 : count);
    emit receiveProgress(what, count);
  });
  connect(worker_, &MonitorWorker::failed, this, &MonitorWindow::OnFailed);
  connect(worker_, &MonitorWorker::controlled, this, &MonitorWindow::OnControlled);
  connect(this, &MonitorWindow::requestSubmit, this,
          [this](monitor::Submission job) { calls_.Submit([w = worker_, job = std::move(job)] { w->submit(job); }); });
  connect(worker_, &MonitorWorker::submitted, this, &MonitorWindow::OnSubmitted);
  ApplyDisplayFont();
  // The frame's key chords reach it whichever of its widgets has the focus.
  qApp->installEventFilter(this);
  FollowServer();
  if (!settings_.folder.empty()) {
    calls_.Submit([w = worker_, f = settings_.folder, t = settings_.trace, r = settings_.trace2,
                   d = settings_.pipe_dat_trace, e = settings_.pipe_err_trace] { w->setTraces(f, t, r, d, e); });
  }
  SetPollTimer(true);
  reconnect_timer_ = new QTimer(this);
  reconnect_timer_->setSingleShot(true);
  connect(reconnect_timer_, &QTimer::timeout, this, [this] {
    Trace(static_cast<int>(TraceType::Information), 0, QString::fromUtf8("自動再接続タイマ受信"));
    StartJobPoll(true);
  });
}

MonitorWindow::~MonitorWindow() {
  ClearMessageEcho(this);
  // The children go after this object's members: no activation reaches it then.
  QObject::disconnect(mdi_, nullptr, this, nullptr);
  if (submit_dialog_) {
    QObject::disconnect(submit_dialog_, nullptr, this, nullptr);
    delete submit_dialog_.data();
  }
  for (QMdiSubWindow* sub : mdi_->subWindowList()) {
    QObject::disconnect(sub, nullptr, this, nullptr);
    if (auto* w = qobject_cast<ListWindow*>(sub); w && w->view()->selectionModel())
      QObject::disconnect(w->view()->selectionModel(), nullptr, this, nullptr);
  }
  if (QGuiApplication::overrideCursor() && drag_state_ == 2) QGuiApplication::restoreOverrideCursor();
  qApp->removeEventFilter(this);
  delete page_printer_;
  page_printer_ = nullptr;
  CloseNetViewers();
  if (!closed_) {
    SaveLayouts(!windows_closed_);
    if (!settings_.watch_file.empty()) {
      // The columns as the user left them, [Dsplay]/[DsplayQ].
      WriteColumns(settings_.watch_file, ListType::Jobs, settings_.job_set);
      WriteColumns(settings_.watch_file, ListType::Queue, settings_.queue_set);
    }
  }
  calls_.Finish([w = worker_] { w->disconnectNow(); });
  delete worker_;
  worker_ = nullptr;
}

// ---- menus and enabling -------------------------------------------------------------

void MonitorWindow::BuildMenus() {
  actions_ = new gui::CommandActions(FrameCommandTable(), this, [this](int id) { RunCommand(id); });
  QToolBar* bar = addToolBar("tools");
  bar->setObjectName("toolbar");
  bar->setIconSize(QSize(16, 16));
  if (!settings_.tool_bar) bar->hide();
  for (const Accelerator& k : Accelerators()) actions_->Action(k.id);
  for (Popup p : {Popup::File, Popup::JobControl, Popup::QueueControl, Popup::DisplayWithHidden, Popup::Display,
                  Popup::Settings, Popup::Window, Popup::Help})
    popups_[p] = actions_->BuildMenu({QString::fromUtf8(PopupTitle(p)), PopupItems(p)}, this);
  // The main menu: the job-control and the display popup of the job list;
  // the menu switch puts the others in their place.
  for (Popup p : {Popup::File, Popup::JobControl, hiddenMode() ? Popup::DisplayWithHidden : Popup::Display,
                  Popup::Settings, Popup::Window, Popup::Help})
    menuBar()->addMenu(popups_[p]);
  connect(popups_[Popup::Window], &QMenu::aboutToShow, this, [this] { FillWindowList(); });
  connect_item_ = new QAction(QString::fromUtf8(ConnectCaption()), this);
  connect_item_->setData(cmd::kReconnect);
  connect(connect_item_, &QAction::triggered, this, [this] { RunCommand(cmd::kReconnect); });
  actions_->Fill(bar, ToolBarItems());
  SwitchMenus(false);
  actions_->Apply([this](int id) { return enable_.Enabled(id); });
}

QMenu* MonitorWindow::popup(Popup p) const {
  const auto it = popups_.find(p);
  return it == popups_.end() ? nullptr : it->second;
}

QAction* MonitorProbe::connectItem() const { return w_.connect_shown_ ? w_.connect_item_ : nullptr; }

QAction* MonitorProbe::commandAction(int id) const {
  const auto it = w_.actions_->actions().find(id);
  return it == w_.actions_->actions().end() ? nullptr : it->second;
}

void MonitorWindow::SwitchMenus(bool queue_list) {
  QMenuBar* bar = menuBar();
  const auto in_bar = [bar](QMenu* m) { return bar->actions().contains(m->menuAction()); };
  // Puts one of a pair into the place of the other.
  const auto put = [&](QMenu* m, QMenu* other) {
    if (in_bar(m)) return;
    bar->insertMenu(other->menuAction(), m);
    bar->removeAction(other->menuAction());
  };
  QMenu* control = popups_[Popup::JobControl];
  QMenu* display = popup(in_bar(popups_[Popup::Display]) ? Popup::Display : Popup::DisplayWithHidden);
  if (connected_) {
    if (queue_list) {
      put(popups_[Popup::QueueControl], control);
    } else {
      put(control, popups_[Popup::QueueControl]);
      put(popups_[hiddenMode() ? Popup::DisplayWithHidden : Popup::Display], display);
    }
    for (Popup p : {Popup::JobControl, Popup::QueueControl, Popup::DisplayWithHidden, Popup::Display, Popup::Settings,
                    Popup::Window, Popup::Help})
      popups_[p]->menuAction()->setEnabled(true);
    if (connect_shown_) {
      bar->removeAction(connect_item_);
      connect_shown_ = false;
    }
  } else {
    for (Popup p : {Popup::JobControl, Popup::QueueControl, Popup::DisplayWithHidden, Popup::Display, Popup::Settings})
      popups_[p]->menuAction()->setEnabled(false);
    if (!connect_shown_) {
      popups_[Popup::Window]->menuAction()->setEnabled(false);
      bar->insertAction(popups_[Popup::Window]->menuAction(), connect_item_);
      connect_shown_ = true;
    }
  }
  // The hidden-job items show only while the mode is in force.
  for (int id : {cmd::kHiddenList, cmd::kHide, cmd::kShow}) actions_->SetVisible(id, hiddenMode());
  enable_.SwitchMenu(connected_, queue_list, hiddenMode());
}

void MonitorWindow::UpdateListCommands() {
  // The template of the connection, the menu switch for the active list's
  // type, then the active window's own rule.
  ListType type = ListType::Jobs;
  const bool list = CurrentList(&type) != nullptr;
  enable_.ApplyTemplate(connected_, (snapshot_.permission & 0x400) != 0);
  if (!popups_.empty()) SwitchMenus(list && type == ListType::Queue);
  RefineByActiveList();
  if (actions_) actions_->Apply([this](int id) { return enable_.Enabled(id); });
}

void MonitorWindow::RefineByActiveList() {
  ListType type = ListType::Jobs;
  ListWindow* w = CurrentList(&type);
  const FrameState frame{connected_, hiddenMode(), settings_.job_nest, settings_.detail_nest};
  if (!w) return EnableForGantt(frame, &enable_);
  ListView* v = w->view();
  const QModelIndex cur = v->currentIndex();
  const bool cur_selected = cur.isValid() && v->selectionModel()->isRowSelected(cur.row(), cur.parent());
  const std::vector<gui::RowKey> keys = gui::SelectedKeys(v);
  const gui::RowKey cur_key = cur.isValid() ? cur.data(gui::KeyRole).toULongLong() : 0;
  if (type == ListType::Queue) {
    QueueListState s;
    s.monitor_window = w == queue_sub_;
    s.current = cur.isValid() ? queued_->Find(cur_key) : nullptr;
    s.current_selected = cur_selected;
    for (gui::RowKey k : keys)
      if (const QueueEntry* q = queued_->Find(k)) s.selected.push_back(q);
    return EnableForQueueList(frame, s, &enable_);
  }
  JobListState s;
  s.monitor_window = w == job_sub_;
  s.hidden_list = w == hidden_sub_;
  s.current = cur.isValid() ? jobs_->Find(cur_key) : nullptr;
  s.current_selected = cur_selected;
  for (gui::RowKey k : keys)
    if (const JobEntry* j = jobs_->Find(k)) s.selected.push_back(j);
  EnableForJobList(frame, s, &enable_);
}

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
    if (n == 0) window_list_.push_back(m->addSeparator());
    ++n;
    QAction* a = m->addAction(QString("&%1 %2").arg(n).arg(sub->windowTitle()));
    a->setCheckable(true);
    a->setChecked(sub == CurrentChild());
    connect(a, &QAction::triggered, this, [this, sub = QPointer<QMdiSubWindow>(sub)] {
      if (!sub) return;
      if (sub->isMinimized()) sub->showNormal();
      mdi_->setActiveSubWindow(sub);
    });
    window_list_.push_back(a);
  }
}

// ---- messages and dialogs through the seam ---------------------------------------------

void MonitorWindow::Show(int number, const QString& extra, unsigned detail1, unsigned detail2) {
  if (number == 0) return;
  const gui::NumberedMessage m = MonitorMessage(number, detail1, detail2, extra);
  // The message's text also stands in the message pane.
  SetStatus(gui::TextOf(m));
  effects_.ShowMessage(this, m);
}

bool MonitorWindow::Ask(int number) {
  const gui::NumberedMessage m = MonitorMessage(number);
  SetStatus(gui::TextOf(m));
  return effects_.Confirm(this, m);
}

int MonitorWindow::Run(QDialog& d) { return effects_.RunDialog(d); }

// ---- timers and the poll cycle ----------------------------------------------------------

void MonitorWindow::SetPollTimer(bool on) {
  // Only with automatic update: every AutoSec seconds up to a minute, a
  // longer period is counted out in five-second steps.
  if (!on || !settings_.auto_update) {
    poll_timer_->stop();
    if (!on) refresh_timer_->stop();
    return;
  }
  if (poll_timer_->isActive()) return;
  if (settings_.auto_sec <= 60) {
    poll_timer_->start(std::max(1, settings_.auto_sec) * 1000);
  } else {
    last_auto_poll_ = std::time(nullptr);
    poll_timer_->start(5000);
  }
}

void MonitorWindow::OnPollTimer() {
  if (!replyHandled() || pending_ || !connected_) return;
  if (settings_.auto_sec > 60) {
    const std::int64_t now = std::time(nullptr);
    if (now - last_auto_poll_ < settings_.auto_sec) return;
    last_auto_poll_ = now;
  }
  StartJobPoll(false);
  // The restart test: a new monitor takes over and this one ends.
  if (settings_.restart_test && !settings_.folder.empty()) {
    gui::ProgramStart start;
    start.program = settings_.folder + "tvmonitor";
    if (effects_.StartProgram(start) == 0) QTimer::singleShot(0, this, [this] { close(); });
  }
}

bool MonitorWindow::StartJobPoll(bool full) {
  if (pending_) return false;
  reconnect_cancelled_ = false;
  pending_ = true;
  // With a start date, the first request of a new day asks for the whole
  // list again (the start date moved).
  if (settings_.start_day_mode) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    if (RequestDayChanged(&poll_day_, tm)) full = true;
  }
  if (first_cycle_ && !receive_dialog_) {
    // The first cycle after connecting: its progress window.
    receive_dialog_ = new ReceiveDialog(this, settings_.draw_progress != 0, snapshot_.max_jobs);
    receive_dialog_->Update(3, 0);
    connect(receive_dialog_, &ReceiveDialog::cancelled, this, [this] {
      receive_state_ = 2;
      receive_dialog_ = nullptr;
      if (worker_) worker_->report = false;
    });
    receive_dialog_->setAttribute(Qt::WA_DeleteOnClose);
    // A progress window only: the frame's windows keep their activation.
    receive_dialog_->setAttribute(Qt::WA_ShowWithoutActivating);
    receive_dialog_->show();
    if (worker_) worker_->report = true;
  }
  // A poll while disconnected connects first; the answer's start turns the
  // text into the receiving one.
  SetStatus(connected_ ? QString::fromUtf8("ジョブ情報を受信中...") : QString::fromUtf8(kConnectingText));
  emit requestPoll(full);
  return true;
}

void MonitorWindow::OnPolled(const SnapshotPtr& s) {
  pending_ = false;
  EndReconnect();
  reconnects_ = 0;
  const bool was_connected = connected_;
  const int hidden = static_cast<int>(TraceType::Hidden);
  // Each connection's first cycle makes the hidden-job list anew.
  if (first_cycle_ && settings_.ex_use && hidden_sub_) Trace(hidden, 0, QString::fromUtf8("非表示一覧作成（起動）"));
  // The hidden-job file is read again when it changed.
  const std::int64_t hidden_before = hidden_time_;
  ReadHiddenFile();
  // A later cycle that brings a change, or a changed hidden-job file,
  // shows the hidden-job list again.
  const bool changed =
      hidden_time_ != hidden_before ||
      std::any_of(s->jobs.begin(), s->jobs.end(), [](const JobEntry& j) { return (j.marks & 0x8001) != 0; });
  if (!first_cycle_ && changed && hiddenMode() && hidden_sub_)
    Trace(hidden, 0, QString::fromUtf8("非表示ｳｨﾝﾄﾞｳ再表示"));
  const int jobs_shown = job_sub_->filter()->rowCount(), queued_shown = queue_sub_->filter()->rowCount();
  jobs_->Refresh(std::move(s->jobs));
  queued_->Refresh(std::move(s->queued));
  // New rows in a monitor window: it shows the newest, at the list's end.
  if (job_sub_->filter()->rowCount() > jobs_shown) job_sub_->view()->FollowEnd();
  if (queue_sub_->filter()->rowCount() > queued_shown) queue_sub_->view()->FollowEnd();
  snapshot_.queues = std::move(s->queues);
  snapshot_.server_time = s->server_time;
  answer_age_.start();
  snapshot_.max_jobs = s->max_jobs;
  snapshot_.permission = s->permission;
  snapshot_.stdout_share = std::move(s->stdout_share);
  snapshot_.status = std::move(s->status);
  snapshot_.low_disk = s->low_disk;
  connected_ = true;
  if (!was_connected) setWindowTitle(QString("TAVO/TavoWatch - %1").arg(QString::fromStdString(settings_.server)));
  Trace(static_cast<int>(TraceType::Information), 0, QString::fromUtf8("監視ｳｨﾝﾄﾞｳ再表示"));
  RefreshDependents();
  SetStatus(Cp(snapshot_.status));
  // In the hidden-job mode the job count is that of the shown jobs.
  SetCountPane(0, hiddenMode() ? job_sub_->filter()->rowCount() : jobs_->rowCount());
  SetCountPane(1, queued_->rowCount());
  for (const long n : {static_cast<long>(hiddenMode() ? job_sub_->filter()->rowCount() : jobs_->rowCount()),
                       static_cast<long>(queued_->rowCount())})
    Trace(static_cast<int>(TraceType::Information), static_cast<unsigned>(n), QString::fromUtf8("ｼﾞｮﾌﾞ情報件数"));
  long running = 0;
  for (const QueueEntry& q : queued_->rows()) running += q.running ? 1 : 0;
  queue_sub_->setWindowTitle(QString::fromUtf8("ジョブキュー情報 - 全体（%1/-）").arg(running));
  UpdateListCommands();
  if (first_cycle_) {
    first_cycle_ = false;
    RestoreLayouts();
    // The server cannot keep the configured number of jobs for lack of disk.
    if (snapshot_.low_disk && !was_connected) Show(9);
  }
  CloseReceiveDialog();
  // The service refused the job request: its reason, and the lists stay.
  if (s->answer_message) Show(s->answer_message);
  emit cycleDone();
}

void MonitorWindow::CloseReceiveDialog() {
  if (worker_) worker_->report = false;
  if (!receive_dialog_) return;
  receive_dialog_->close();  // deleted on close
  receive_dialog_ = nullptr;
}

void MonitorWindow::FollowServer() {
  setWindowTitle(QString("TAVO/TavoWatch - %1").arg(QString::fromStdString(settings_.server)));
  SetJobInfoSource(LibraryDetailSource(settings_.server).job);
}

bool MonitorWindow::TakeServerAgain() {
  if (!settings_.server_switch.empty()) return true;
  const MonitorSettings fresh = LoadSettings(settings_.folder, "");
  if (fresh.server.empty()) {
    Show(206);
    return false;
  }
  if (fresh.server == settings_.server && fresh.rights_server == settings_.rights_server) return true;
  settings_.server = fresh.server;
  settings_.rights_server = fresh.rights_server;
  calls_.Block([w = worker_, s = fresh.server, r = fresh.rights_server] { w->setServer(s, r); });
  FollowServer();
  return true;
}

void MonitorWindow::EndReconnect() {
  if (reconnect_dialog_) {
    reconnect_dialog_->close();
    reconnect_dialog_->deleteLater();
    reconnect_dialog_ = nullptr;
  }
  setEnabled(true);
}

void MonitorWindow::OnFailed(const Failure& f) {
  pending_ = false;
  const bool restored = connected_ && !first_cycle_;
  connected_ = false;
  controls_out_ = 0;
  first_cycle_ = true;
  UpdateListCommands();
  CloseReceiveDialog();
  // A connection that had rebuilt its windows ends: they close, their
  // layout kept for the next connection's first cycle.
  if (restored && !f.fatal) CloseMonitorWindows();
  SetStatus(f.status.empty() ? MonitorMessages().Text(f.message) : Cp(f.status));
  emit failureShown(f);
  if (f.fatal) {
    EndReconnect();
    Show(f.message);
    close();
    return;
  }
  // Automatic reconnection: the reconnection window stands over the frame
  // while the attempts run, every RetryInterval seconds, RetryCount times.
  if (settings_.auto_reconnect && !reconnect_cancelled_) {
    if (reconnects_ < settings_.reconnect_retries || (reconnects_ == 0 && settings_.reconnect_retries == 0)) {
      ++reconnects_;
      if (!reconnect_dialog_) {
        reconnect_dialog_ = new ReconnectDialog(this);
        connect(reconnect_dialog_, &ReconnectDialog::cancelled, this, [this] {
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
      reconnect_timer_->start(settings_.reconnect_sec * 1000);
      return;
    }
    // The retries are used up: the last failure is reported as a line error.
    EndReconnect();
    reconnects_ = 0;
    Show(202, QString(), 4, 0);
    return;
  }
  Show(f.message, QString(), f.detail1, f.detail2);
}

// ---- panes -------------------------------------------------------------------------------

QString MonitorProbe::statusText() const { return w_.status_->text(); }

QString MonitorWindow::ClockText(const QDateTime& t) {
  const QDate d = t.date();
  const QTime h = t.time();
  return QString::asprintf(" %04d年%02d月%02d日 %02d:%02d ", d.year(), d.month(), d.day(), h.hour(), h.minute());
}

void MonitorWindow::UpdateClockPane() { clock_->setText(ClockText(QDateTime::currentDateTime())); }

void MonitorWindow::SetStatus(const QString& text) {
  QString t = text;
  t.replace('\n', ' ');
  idle_message_ = t;
  status_->setText(t);
  emit statusShown(t);
}

void MonitorWindow::WhileSearching(const QString& status, const std::function<void()>& work) {
  SetStatus(status);
  status_->repaint();
  QPointer<QWidget> focus = QApplication::focusWidget();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  setEnabled(false);
  work();
  setEnabled(true);
  QApplication::restoreOverrideCursor();
  if (focus) focus->setFocus();
  SetStatus(QString());
}

QString MonitorWindow::CountPaneText(int index, long count) {
  return QString::fromUtf8(index == 0 ? " ｼﾞｮﾌﾞ" : " ｷｭｰ") + QString::asprintf(" %5ld", count) +
         QString::fromUtf8("件");
}

void MonitorWindow::SetCountPane(int index, long count) {
  (index == 0 ? job_count_ : queue_count_)->setText(CountPaneText(index, count));
}

QString MonitorProbe::countPaneText(int index) const { return (index == 0 ? w_.job_count_ : w_.queue_count_)->text(); }

void MonitorWindow::Trace(int type, unsigned code, const QString& comment, const std::string& data) {
  calls_.Submit([w = worker_, type, code, c = gui::ToCp932(comment), data] { w->trace(type, code, c, data); });
}

bool MonitorWindow::event(QEvent* e) {
  if (e->type() == QEvent::Show && !start_told_) {
    // The settings' messages (a locked or missing file, a bad column set)
    // and a missing server name come over the shown window, each also in
    // the message pane.
    start_told_ = true;
    QTimer::singleShot(0, this, [this] {
      for (int m : settings_.messages) Show(m);
      if (settings_.server.empty()) Show(206);
    });
  }
  if (e->type() == QEvent::StatusTip && status_) {
    // A menu item's prompt shows in the message pane while it is
    // highlighted; the earlier text comes back after.
    const QString tip = static_cast<QStatusTipEvent*>(e)->tip();
    status_->setText(tip.isEmpty() ? idle_message_ : tip);
    return true;
  }
  return QMainWindow::event(e);
}

void MonitorWindow::closeEvent(QCloseEvent* e) {
  CloseNetViewers();
  if (connected_ || pending_) {
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    poll_timer_->stop();
    refresh_timer_->stop();
    connected_ = false;
    calls_.Block([w = worker_] { w->disconnectNow(); });
    UpdateListCommands();
    QGuiApplication::restoreOverrideCursor();
  }
  // The placement of the main and the dependent windows, then the columns;
  // after a disconnect the layout files already hold the windows it closed.
  SaveLayouts(!windows_closed_);
  if (!settings_.watch_file.empty()) {
    WriteColumns(settings_.watch_file, ListType::Jobs, settings_.job_set);
    WriteColumns(settings_.watch_file, ListType::Queue, settings_.queue_set);
  }
  if (settings_.ex_use) Trace(static_cast<int>(TraceType::Hidden), 0, QString::fromUtf8("非表示ｼﾞｮﾌﾞ番号領域開放"));
  closed_ = true;
  e->accept();
}

void MonitorWindow::dragEnterEvent(QDragEnterEvent* e) {
  if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void MonitorWindow::dropEvent(QDropEvent* e) {
  const QList<QUrl> urls = e->mimeData()->urls();
  if (urls.isEmpty() || !urls.front().isLocalFile()) return;
  e->acceptProposedAction();
  DropFile(urls.front().toLocalFile());
}

void MonitorWindow::DropFile(const QString& path) {
  if (path.isEmpty()) return;
  dropped_file_ = path.left(256);
  file_dropped_ = true;
  QTimer::singleShot(0, this, [this] { RunCommand(cmd::kSubmit); });
}

QString MonitorWindow::HelpFile() const {
  if (settings_.folder.empty()) return {};
  return QString::fromStdString(settings_.folder) + "TAVO.CHM";
}

void MonitorWindow::OpenHelp(bool index) {
  // Contents at 11000; the index without a topic. The seam opens nothing
  // when the suite's help file is not installed.
  effects_.OpenHelp({HelpFile(), index ? 0 : 11000});
}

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

}  // namespace monitor
