// The monitor's windows on the GUI layer: the main frame with the job list
// ("ジョブ情報 - TOP"), the job queue window ("ジョブキュー情報 - 全体") and
// the Gantt chart as child frames, the control commands, search, CSV export
// and printing. The session runs on a worker thread, so a server that
// stops answering never freezes the window; its failures come back as the
// monitor's numbered messages and a reconnection.
#pragma once

#include <atomic>
#include <QMainWindow>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QDialog>
#include <QThread>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/tavo.h"
#include "monitor/core/frame_commands.h"
#include "monitor/core/control_rules.h"
#include "monitor/core/dialog_forms.h"
#include "monitor/core/hidden_jobs.h"
#include "monitor/core/layout_files.h"
#include "monitor/core/monitor_session.h"
#include "monitor/core/search.h"
#include "monitor/core/settings.h"
#include "platform/gui/gui.h"

class QDateTime;
class QMenu;
class QAction;
class QMdiArea;
class QMdiSubWindow;
class QTreeView;
class QLabel;
class QTimer;
class QDialog;
class QPagedPaintDevice;
class QPrinter;

namespace monitor {

// What one poll cycle shows.
struct Snapshot {
  std::vector<JobEntry> jobs;
  std::vector<QueueEntry> queued;
  std::vector<QueueName> queues;
  DWORD server_time = 0;
  DWORD max_jobs = 0;
  DWORD permission = 0;
  std::string stdout_share;
  std::string status;  // CP932
};

const platform::gui::StringTable& MonitorMessages();

// Owns the session on its own thread.
class MonitorWorker : public QObject {
  Q_OBJECT
 public:
  MonitorWorker(SessionOptions options, std::unique_ptr<ReplyChannel> channel);
 public slots:
  void poll(bool full);
  void control(monitor::ControlRequest request);
  void submit(monitor::Submission job);
  void disconnectNow();
  void setServer(std::string server, std::string rights_server);
  void setTraces(std::string folder, bool trace, unsigned ring, bool dump);
  // A record of the window's own in TVMONITOR.LOG (comment CP932).
  void trace(int type, unsigned code, std::string comment);
 public:
  // Where a continued repetition gets the job's repeat settings (the
  // client library in the program); called on the worker thread.
  std::function<bool(DWORD job, JOBINFO* out)> job_info;
  // Set by the window while its receive window is open: every record of
  // the cycle is then reported through received().
  std::atomic<bool> report{false};
 signals:
  void polled(monitor::Snapshot snapshot);
  void received(int what, long count);
  void failed(monitor::Failure failure);
  void controlled(monitor::ControlResult result);
  void submitted(monitor::ControlResult result);

 private:
  MonitorSession session_;
};

class JobTableModel;
class QueueTableModel;
class GanttView;
class ReconnectDialog;
class ReceiveDialog;
class AbortDialog;

// A detail window: the jobs started from one job (its direct children, or
// with [ENV] DetailNest every job of its root).
struct DetailWindow {
  QMdiSubWindow* sub = nullptr;
  QTreeView* view = nullptr;
  JobEntry parent;
  DWORD created = 0;
};
struct DetailSource;
class JobDetailDialog;
class StdoutDialog;

// A search-result window: its list type, source window (null: the monitor
// window of the type), the conditions applied in order, its number.
struct SearchWindow {
  QMdiSubWindow* sub = nullptr;
  QTreeView* view = nullptr;
  ListType type = ListType::Jobs;
  QMdiSubWindow* source = nullptr;
  std::vector<SearchCondition> conditions;
  int number = 0;
  DWORD created = 0;
};

class MonitorWindow : public QMainWindow {
  Q_OBJECT
 public:
  MonitorWindow(MonitorSettings settings, SessionOptions options,
                std::unique_ptr<ReplyChannel> channel);
  ~MonitorWindow() override;

  // Shows a cycle's result (also used by tests without a server).
  void ApplySnapshot(const Snapshot& s);
  const Snapshot& snapshot() const { return snapshot_; }
  // Starts a poll cycle on the worker (no-op while one is pending).
  bool StartJobPoll(bool full = false);
  void SendControl(const ControlRequest& r);
  // The selected jobs of the active list for which a control applies, with
  // their business names (the others are never sent).
  std::vector<std::pair<DWORD, QString>> ControlCandidates(Control what) const;
  // Sends the control for each confirmed job, with its queue and run machine.
  void SendControls(Control what, const std::vector<DWORD>& jobs);
  // The source of the job information record a continued repetition
  // sends the repeat settings of (the client library unless replaced).
  void SetJobInfoSource(std::function<bool(DWORD job, JOBINFO* out)> source);

  // The active list window that CSV export and printing act on: a job
  // list (the monitor window, a detail or job search-result window, the
  // hidden-job list); null for a queue list or the Gantt chart.
  QMdiSubWindow* ActiveJobListWindow() const;
  // Command 521: the save dialog "ＣＳＶ形式で保存" (shown columns or all),
  // the overwrite question, then the export of the active job list.
  bool SaveListCsv();
  // Command 505: the print options, then the print of the active job list
  // on the printer of the printer set-up, else on the default printer, else
  // (no printer attached) into a PDF file.
  bool PrintActiveList();
  // Command 514: the printer set-up; the printer chosen stays for every
  // later print until the program ends (a cancel keeps the earlier one).
  bool PrinterSetup();
  QPrinter* printer() const { return printer_.get(); }
  // The export and the print of the active job list to a file chosen
  // already: message 190/183 for an empty list; false for a queue list or
  // the Gantt chart (the commands are disabled there).
  bool ExportListCsv(const QString& path, bool all_columns = false);
  bool PrintListPdf(const QString& path);
  // The menu item of a command by its number (503 detail, 504 search, 505
  // print, 514 printer set-up, 521 CSV, 530 Gantt chart, 536 search of
  // every queue), enabled by the active window; null for another number.
  QAction* commandAction(int id) const;
  // Answers the modal dialogs of commands 521 and 505 (the save dialog, the
  // print options, the PDF file) instead of a person: true accepts.
  void set_dialog_answer(std::function<bool(QDialog&)> f) { dialog_answer_ = std::move(f); }
  // The page-number text printed on each page of the last print (empty
  // entries when the page number is off).
  const std::vector<std::string>& printedPages() const { return print_pages_; }
  // The job numbers of the lines the last print wrote, in order.
  const std::vector<DWORD>& printedJobs() const { return printed_jobs_; }
  // The "印刷中..." window while a print runs (null otherwise).
  AbortDialog* abortDialog() const { return abort_dialog_; }
  // The program-wide cancel request: 1 normal, 2 cancelled (set by the
  // receive and reconnection windows' cancel buttons); a running print or
  // CSV export stops when it sees 2.
  int receiveState() const { return receive_state_; }
  void setReceiveState(int s) { receive_state_ = s; }
  // Search over the job list; opens a result window; returns the matches.
  std::vector<JobEntry> SearchJobs(const SearchCondition& c);
  // A search-result window over a list window (null: the monitor window of
  // the type), titled "検索結果 - n"; rebuilt at every cycle.
  SearchWindow* OpenSearchWindow(ListType type, const SearchCondition& c, QMdiSubWindow* source = nullptr);
  const std::vector<std::unique_ptr<SearchWindow>>& searchWindows() const { return searches_; }
  // One queue search window per job queue of the server (command 536).
  int SearchAllQueues();
  // The condition chain of a search window (its sources' first).
  std::vector<SearchCondition> ConditionChain(const SearchWindow* w) const;

  // A detail window for the current job of the job list (messages 54, 55);
  // an existing one for the same job comes to the top.
  DetailWindow* OpenDetailWindow();
  const std::vector<std::unique_ptr<DetailWindow>>& detailWindows() const { return details_; }
  // The jobs a detail window lists, in store order.
  std::vector<JobEntry> ChildJobs(const JobEntry& parent) const;

  // Job detail dialog for the current entry of the active list window.
  JobDetailDialog* OpenJobDetail(const DetailSource& source);
  // Submission: the request goes to the service; the answer comes back with submitDone.
  void Submit(const Submission& job);
  // The column set of a list type, as the column dialog confirms it.
  void ApplyColumns(ListType type, const ColumnSet& set);
  const ColumnSet& columns(ListType type) const;

  // Hidden-job mode: the list read from NoDspJob.dat, the window listing them.
  bool hiddenMode() const;
  const HiddenJobList& hiddenJobs() const { return hidden_; }
  QWidget* hiddenWindow() const;
  QTreeView* hiddenView() const { return hidden_view_; }
  // Hides (or shows again) the confirmed finished jobs: the file is read
  // afresh, changed and written; a poll follows. False: message 901.
  bool ApplyHide(bool show_again, const std::vector<DWORD>& jobs);
  // The finished jobs among the selection of the job list, with business names.
  std::vector<std::pair<DWORD, QString>> HideCandidates(bool show_again) const;

  // The output viewer for the current job (message 52/54 when none).
  StdoutDialog* OpenStdout();
  // The local path of a job's output file; empty with the message number.
  std::string StdoutLocalPath(const JobEntry& j, int* message) const;

  // Job-net viewers started from the program folder; their ids are kept
  // and only they are closed.
  bool StartNetViewer(const JobEntry& j);
  void CloseNetViewers();
  const std::vector<qint64>& viewers() const { return viewer_pids_; }

  ReconnectDialog* reconnectDialog() const { return reconnect_dialog_; }
  ReceiveDialog* receiveDialog() const { return receive_dialog_; }
  // Applies what the operating-environment dialog accepted (bars, timer,
  // detail and search windows, a full request when the list changes).
  void ApplyEnvironment(const EnvForm& f);
  // The [FONT] list font on every list window.
  void ApplyDisplayFont();
  const MonitorSettings& settings() const { return settings_; }
  // A queued job dropped from one queue search window on a row of another
  // (row -1: below the last): the move is asked and sent (98 within its
  // queue, 99 to another). True when it was sent.
  bool DropQueueJob(SearchWindow* from, DWORD job, SearchWindow* to, int row);
  // The queue a queue search window lists ("" none: no drag to or from it).
  std::string SearchQueueName(const SearchWindow* w) const;
  // The questions of a move and of the release of every exclusive resource
  // (tests answer them instead of a person).
  void set_move_confirm(std::function<bool(QDialog&)> f) { move_confirm_ = std::move(f); }
  void set_chord_confirm(std::function<bool()> f) { chord_confirm_ = std::move(f); }
  // Shift+Esc+Del: every exclusive resource released (after the question);
  // Shift+Esc+Home: the connection closed until the next request.
  void ReleaseAllResources();
  void DisconnectByKey();
  bool eventFilter(QObject* o, QEvent* e) override;
  PrintOptions& printOptions() { return print_options_; }
  // Layout files of the dependent windows (written at disconnection and close).
  void SaveLayouts();
  void RestoreLayouts();
  // The rows of a list window (search windows included).
  std::vector<JobEntry> JobsOf(QMdiSubWindow* sub) const;

  QWidget* jobWindow() const;
  QWidget* queueWindow() const;
  QWidget* ganttWindow() const;
  QTreeView* jobView() const { return job_view_; }
  QTreeView* queueView() const { return queue_view_; }
  QString statusText() const;
  // The clock pane: " %04d年%02d月%02d日 %02d:%02d " of the local time.
  static QString ClockText(const QDateTime& t);
  QLabel* clockPane() const { return clock_; }
  // The job (index 0) and queue (index 1) count panes: " ｼﾞｮﾌﾞ" or " ｷｭｰ"
  // and the count, "%s %5d件".
  void SetCountPane(int index, long count);
  QString countPaneText(int index) const;
  static QString CountPaneText(int index, long count);
  // The message pane (a menu item's prompt shows there too).
  void SetMessageText(const QString& text) { SetStatus(text); }

  // The frame's commands: what a menu item, tool-bar button or
  // accelerator of the number does; a disabled command does nothing.
  // False when it was not run (disabled or unknown).
  bool RunCommand(int id);
  // The program-wide enable table as it stands.
  const CommandEnable& commandEnable() const { return enable_; }
  // The popup menus (the control and display popups of both kinds exist
  // always; the menu bar holds one of each pair).
  QMenu* popup(Popup p) const;
  // The connect item while it stands in the menu bar (null otherwise).
  QAction* connectItem() const;
  // The poll timer (automatic update) and the one-shot poll after a
  // control request or a submission.
  bool pollTimerOn() const;
  QTimer* pollTimer() const { return poll_timer_; }
  QTimer* refreshTimer() const { return refresh_timer_; }
  // No control answer is outstanding / a poll cycle is in progress.
  bool replyHandled() const { return controls_out_ == 0; }
  bool requestPending() const { return pending_; }
  // The file dropped on the frame for the next submission dialog.
  const QString& droppedFile() const { return dropped_file_; }
  bool fileDropped() const { return file_dropped_; }
  // Takes a dropped file as the shell's drop does: its path kept (at most
  // 256 characters) and the submission command posted.
  void DropFile(const QString& path);
  // The submission dialog while it is open.
  QDialog* submitDialog() const { return submit_dialog_; }
  // Where the help commands open the help file (tests record it instead).
  void set_help_opener(std::function<void(const QString&)> f) { help_opener_ = std::move(f); }
  // Starts a program for the restart test ([Test] TavoWatchRun); tests
  // record it instead.
  void set_program_starter(std::function<bool(const QString&)> f) { program_starter_ = std::move(f); }
  // The help file the help commands open ("" none: nothing happens).
  QString HelpFile() const;
  // The version dialog.
  QDialog* MakeVersionDialog();
  // The condition display for the active search window (none: nothing).
  bool ShowConditions();
  QTimer* clockTimer() const { return clock_timer_; }
  int reconnectAttempts() const { return reconnects_; }

 signals:
  void cycleDone();
  // The receive window was told a count (what: 1 jobs, 2 job queues, 3 start).
  void receiveProgress(int what, long count);
  void controlDone(monitor::ControlResult result);
  void failureShown(monitor::Failure failure);
  void requestPoll(bool full);
  void requestControl(monitor::ControlRequest request);
  void requestSubmit(monitor::Submission job);
  void submitDone(monitor::ControlResult result);
  void disconnectedByKey();
  // A command was run (after its enabling was checked).
  void commandRun(int id);
  // The help commands asked for this file and topic (0 the index).
  void helpOpened(QString url);

 protected:
  bool event(QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  void BuildMenus();
  // Template, menu switch and the active list's refinement, then every
  // tracked menu item and button follows the table.
  void SwitchMenus(bool queue_list);
  void ApplyCommandEnables();
  void RefineByActiveList();
  void SetPollTimer(bool on);
  void OnPollTimer();
  void OpenSubmission();
  void RunControl(int id);
  void ShowHiddenList();
  void ArrangeTiled(bool one_above_other);
  void OpenHelp(bool index);
  void FillWindowList();
  void WatchSelection(QTreeView* v);
  QMdiSubWindow* CurrentChild() const;
  void OnPolled(const Snapshot& s);
  void OnFailed(const Failure& f);
  void OnControlled(const ControlResult& r);
  void OnSubmitted(const ControlResult& r);
  void RefreshSearchWindows();
  void ShowSnapshotLists();
  QTreeView* ActiveView(ListType* type) const;
  QTreeView* ViewOf(QMdiSubWindow* sub) const;
  bool ExportCsvOf(QMdiSubWindow* sub, const QString& path, bool all_columns);
  bool PrintPdfOf(QMdiSubWindow* sub, const QString& path);
  bool PrintOnPrinter(QMdiSubWindow* sub, QPrinter& printer);
  bool PrintOn(QMdiSubWindow* sub, QPagedPaintDevice& dev, int dpi, QPrinter* printer, bool* was_cancelled);
  bool Answer(QDialog& d);
  // Enables CSV export and printing for the active window.
  void UpdateListCommands();
  void Trace(int type, unsigned code, const QString& comment);
  void EndReconnect();
  // Before a reconnection without -SERVER: the server the suite's settings
  // name now. False (message 206 shown) when they name none.
  bool TakeServerAgain();
  // The title and the detail source of the monitored server.
  void FollowServer();
  void CloseReceiveDialog();
  QString SearchTitle(const SearchWindow& w) const;
  void ControlSelected(Control what);
  void MoveSelected();
  void SetStatus(const QString& text);
  void UpdateClockPane();
  void EnsureHiddenWindow();
  // Shows the hidden-job commands exactly while the hidden-job mode is in force.
  void SwitchHiddenMenus();
  std::vector<DWORD> SelectedJobs(bool queue_list) const;

  MonitorSettings settings_;
  QThread thread_;
  MonitorWorker* worker_ = nullptr;
  QMdiArea* mdi_ = nullptr;
  QMdiSubWindow* job_sub_ = nullptr;
  QMdiSubWindow* queue_sub_ = nullptr;
  QMdiSubWindow* gantt_sub_ = nullptr;
  QTreeView* job_view_ = nullptr;
  QTreeView* queue_view_ = nullptr;
  JobTableModel* job_model_ = nullptr;
  QueueTableModel* queue_model_ = nullptr;
  GanttView* gantt_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* clock_ = nullptr;
  std::vector<QAction*> hidden_actions_;
  QTimer* clock_timer_ = nullptr;
  QTimer* poll_timer_ = nullptr;
  QTimer* reconnect_timer_ = nullptr;
  Snapshot snapshot_;
  bool pending_ = false;
  int reconnects_ = 0;
  bool reconnect_cancelled_ = false;
  ReconnectDialog* reconnect_dialog_ = nullptr;
  ReceiveDialog* receive_dialog_ = nullptr;
  PrintOptions print_options_;
  std::vector<std::string> print_pages_;
  std::vector<DWORD> printed_jobs_;
  AbortDialog* abort_dialog_ = nullptr;
  int receive_state_ = 1;
  SearchWindow* SearchOfViewport(const QObject* o) const;
  const QueueEntry* QueueRow(QTreeView* v, int row) const;
  std::function<bool(QDialog&)> move_confirm_;
  std::function<bool(QDialog&)> dialog_answer_;
  std::map<int, QAction*> commands_;
  std::unique_ptr<QPrinter> printer_;
  bool connected_ = false;  // the last cycle was answered
  std::function<bool()> chord_confirm_;
  KeyChords chords_;
  int drag_state_ = 0;  // 0 idle, 1 armed, 2 dragging
  SearchWindow* drag_from_ = nullptr;
  DWORD drag_job_ = 0;
  QPoint drag_point_;
  std::vector<std::unique_ptr<SearchWindow>> searches_;
  std::vector<std::unique_ptr<DetailWindow>> details_;
  DetailWindow* MakeDetailWindow(const JobEntry& parent, DWORD created);
  void RefreshDetailWindows();
  int search_number_ = 0;
  HiddenJobList hidden_;
  std::int64_t hidden_time_ = -1;
  QMdiSubWindow* hidden_sub_ = nullptr;
  QTreeView* hidden_view_ = nullptr;
  JobTableModel* hidden_model_ = nullptr;
  std::vector<qint64> viewer_pids_;
  std::vector<unsigned long long> viewer_starts_;  // their start times, against id reuse
  bool first_cycle_ = true;
  DWORD job_created_ = 0, queue_created_ = 0;
  std::string computer_;  // this computer, upper case
  CommandEnable enable_;
  std::map<Popup, QMenu*> popups_;
  QAction* connect_item_ = nullptr;
  bool connect_shown_ = false;
  QLabel* job_count_ = nullptr;
  QLabel* queue_count_ = nullptr;
  QTimer* refresh_timer_ = nullptr;  // the one-shot poll after a control or a submission
  int controls_out_ = 0;             // control requests without their answer yet
  std::int64_t last_auto_poll_ = 0;
  QString dropped_file_;
  bool file_dropped_ = false;
  QPointer<QDialog> submit_dialog_;
  std::function<void(const QString&)> help_opener_;
  std::function<bool(const QString&)> program_starter_;
  QString idle_message_;
  std::vector<QAction*> window_list_;
  bool closed_ = false;
};

}  // namespace monitor

Q_DECLARE_METATYPE(monitor::Snapshot)
Q_DECLARE_METATYPE(monitor::Failure)
Q_DECLARE_METATYPE(monitor::ControlResult)
Q_DECLARE_METATYPE(monitor::ControlRequest)
Q_DECLARE_METATYPE(monitor::Submission)
