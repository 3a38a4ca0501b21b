// The monitor's frame on the GUI layer: the main window with its menus,
// tool bar and status panes (commands by id, enabled by the active child
// window's rule of gui/tvmonitor/core/command_rules), the poll cycle and the
// reconnection, and the child windows over one job model and one queue
// model (gui/tvmonitor/ui/windows): the job monitor window ("ジョブ情報 - TOP"), the
// queue monitor window ("ジョブキュー情報 - 全体"), detail, search-result
// and hidden-job list windows and the Gantt chart. The session runs on a
// worker thread, so a server that stops answering never freezes the
// window; every side effect (dialogs, messages, help, programs) goes
// through the effects seam it was given.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>

#include "gui/tvmonitor/core/control_rules.h"
#include "gui/tvmonitor/core/dialog_forms.h"
#include "gui/tvmonitor/core/frame_commands.h"
#include "gui/tvmonitor/core/hidden_jobs.h"
#include "gui/tvmonitor/core/layout_files.h"
#include "gui/tvmonitor/core/monitor_session.h"
#include "gui/tvmonitor/core/search.h"
#include "gui/tvmonitor/core/settings.h"
#include "gui/tvmonitor/ui/dialogs/job_detail_dialog.h"
#include "gui/tvmonitor/ui/dialogs/monitor_messages.h"
#include "gui/tvmonitor/ui/windows/child_windows.h"
#include "gui/tvmonitor/ui/windows/gantt_window.h"
#include "gui/tvmonitor/ui/windows/list_models.h"
#include "libs/TAVO/tavo.h"
#include "platform/gui/call_worker.h"
#include "platform/gui/commands.h"
#include "platform/gui/effects.h"
#include "platform/gui/print_path.h"

class QDateTime;
class QLabel;
class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QAction;
class QTimer;
class QDialog;
class QPagedPaintDevice;
class QPrinter;

namespace platform::gui {
class PagePrinter;
}

namespace monitor {

class AbortDialog;
class ReceiveDialog;
class ReconnectDialog;
class StdoutDialog;

// What one poll cycle brings; the jobs and queued jobs go into the models.
struct Snapshot {
  std::vector<JobEntry> jobs;
  std::vector<QueueEntry> queued;
  std::vector<QueueName> queues;
  DWORD server_time = 0;
  DWORD max_jobs = 0;
  DWORD permission = 0;
  bool low_disk = false;
  std::string stdout_share;
  std::string status;      // CP932
  int answer_message = 0;  // a refusal that answered the job request
};
using SnapshotPtr = std::shared_ptr<Snapshot>;

// Owns the session; its slots run on the window's call worker.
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
  void setTraces(std::string folder, bool trace, unsigned ring, bool dump, bool error_codes);
  // A record of the window's own in TVMONITOR.LOG (comment CP932) with
  // its data bytes (may be empty).
  void trace(int type, unsigned code, std::string comment, std::string data);

 public:
  // Where a continued repetition gets the job's repeat settings (the
  // client library in the program); called on the worker thread.
  std::function<bool(DWORD job, JOBINFO* out)> job_info;
  // Set while the receive window is open: the records of the cycle are
  // then reported through received().
  std::atomic<bool> report{false};
 signals:
  void polled(monitor::SnapshotPtr snapshot);
  void received(int what, long count);
  void failed(monitor::Failure failure);
  void controlled(monitor::ControlResult result);
  void submitted(monitor::ControlResult result);

 private:
  MonitorSession session_;
};

class MonitorWindow : public QMainWindow {
  Q_OBJECT
 public:
  MonitorWindow(MonitorSettings settings, SessionOptions options, std::unique_ptr<ReplyChannel> channel,
                platform::gui::Effects& effects);
  ~MonitorWindow() override;

  // The stored jobs and queued jobs every list shows a part of.
  const JobModel* jobs() const { return jobs_; }
  const QueueModel* queued() const { return queued_; }
  // Starts a poll cycle on the worker (no-op while one is pending).
  bool StartJobPoll(bool full = false);
  void SendControl(const ControlRequest& r);
  // The selected jobs of the active list for which a control applies,
  // with their business names (the others are never sent).
  std::vector<std::pair<DWORD, QString>> ControlCandidates(Control what) const;
  void SendControls(Control what, const std::vector<DWORD>& jobs);

  // The active job list window (null for a queue list or the Gantt chart).
  ListWindow* ActiveJobListWindow() const;
  QPrinter* printer() const { return print_path_.printer(); }

  // Search-result windows (null source: the monitor window of the type).
  ListWindow* OpenSearchWindow(ListType type, const SearchCondition& c, ListWindow* source = nullptr);
  std::vector<ListWindow*> searchWindows() const;
  int SearchAllQueues();
  // The conditions of a search window and of those it came from.
  std::vector<SearchCondition> ConditionChain(const ListWindow* w) const;

  ListWindow* OpenDetailWindow();
  // Escape held with Shift+Delete: the connection ends until 接続.
  void DisconnectByKey();
  std::vector<ListWindow*> detailWindows() const;
  // Command 530: the Gantt chart of the active job list window.
  GanttWindow* OpenGanttWindow();

  JobDetailDialog* OpenJobDetail(const DetailSource& source);
  void Submit(const Submission& job);
  const ColumnSet& columns(ListType type) const;

  bool hiddenMode() const;
  bool ApplyHide(bool show_again, const std::vector<DWORD>& jobs);

  StdoutDialog* OpenStdout();

  void CloseNetViewers();

  bool eventFilter(QObject* o, QEvent* e) override;

  ListWindow* jobWindow() const { return job_sub_; }
  ListView* jobView() const { return job_sub_->view(); }
  static QString CountPaneText(int index, long count);

  bool RunCommand(int id);
  QMenu* popup(Popup p) const;
  void DropFile(const QString& path);

  // The frame's parts and outputs as they stand: MonitorProbe
  // (monitor_probe.h), for the tests and benches that drive the window.
  friend class MonitorProbe;

 signals:
  void cycleDone();
  void receiveProgress(int what, long count);
  void controlDone(monitor::ControlResult result);
  void failureShown(monitor::Failure failure);
  void requestPoll(bool full);
  void requestControl(monitor::ControlRequest request);
  void requestSubmit(monitor::Submission job);
  void submitDone(monitor::ControlResult result);
  void disconnectedByKey();
  void commandRun(int id);
  // A print of command 505 ended (false: cancelled or failed).
  void printDone(bool printed);
  // The progress window of a print or a CSV export was shown with this.
  void progressShown(const QString& caption, const QString& label, const QString& text);
  // The message pane was given a text (also a passing one such as
  // "検索中...", which a search replaces with its count).
  void statusShown(const QString& text);

 protected:
  bool event(QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  // Commands and outputs the menus, the lists and the dialogs reach.
  void SetJobInfoSource(std::function<bool(DWORD job, JOBINFO* out)> source);
  // Command 521: the save dialog, the overwrite question, the export.
  bool SaveListCsv();
  // Command 505: the print options, then the print of the active job list
  // on the set-up printer, the default printer or (none attached) a PDF
  // file; the pages are drawn one per turn of the event loop under the
  // "印刷中..." window, whose cancel stops the print (printDone()).
  bool PrintActiveList();
  // Command 514: the printer chosen stays for every later print.
  bool PrinterSetup();
  std::vector<JobEntry> ChildJobs(const JobEntry& parent) const;
  void ApplyColumns(ListType type, const ColumnSet& set);
  std::vector<std::pair<DWORD, QString>> HideCandidates(bool show_again) const;
  std::string StdoutLocalPath(const JobEntry& j, int* message) const;
  bool StartNetViewer(const JobEntry& j);
  void ApplyEnvironment(const EnvForm& f);
  void ApplyDisplayFont();
  const MonitorSettings& settings() const { return settings_; }
  // A queued job dropped from one queue search window on a row of another
  // (row -1: below the last): the move is asked and sent.
  bool DropQueueJob(ListWindow* from, DWORD job, ListWindow* to, int row);
  std::string SearchQueueName(const ListWindow* w) const;
  void ReleaseAllResources();
  // files=false writes the windows' places only, not the layout files.
  void SaveLayouts(bool files = true);
  void RestoreLayouts();
  // The end of a connection (a disconnect or a line error after the first
  // cycle): the layout files are written, the detail, search-result, Gantt
  // and hidden-job windows close, and the title loses the server; the next
  // connection's first cycle rebuilds them from the files.
  void CloseMonitorWindows();
  std::vector<JobEntry> JobsOf(const ListWindow* w) const;
  static QString ClockText(const QDateTime& t);
  void SetCountPane(int index, long count);
  bool replyHandled() const { return controls_out_ == 0; }
  QString HelpFile() const;
  QDialog* MakeVersionDialog();
  bool ShowConditions();
  platform::gui::Effects& effects() const { return effects_; }

  // Windows.
  ListWindow* MakeListWindow(WindowKind kind, ListType type, DWORD created);
  void WatchList(ListWindow* w);
  ListWindow* ListOf(QObject* o) const;
  ListWindow* CurrentList(ListType* type = nullptr) const;
  QMdiSubWindow* CurrentChild() const;
  const JobEntry* CurrentJob(const ListWindow* w) const;
  std::vector<DWORD> SelectedJobs(const ListWindow* w) const;
  void SetRowFilters();
  void RefreshDependents();
  QString SearchTitle(const ListWindow& w) const;
  void OnListDoubleClick(ListWindow* w, const QModelIndex& index);
  void OnColumnWidth(ListType type, int kind, int width);
  // Menus and enabling.
  void BuildMenus();
  void SwitchMenus(bool queue_list);
  void UpdateListCommands();
  void RefineByActiveList();
  // The poll cycle and the connection.
  void SetPollTimer(bool on);
  void OnPollTimer();
  void OnPolled(const SnapshotPtr& s);
  void OnFailed(const Failure& f);
  void OnControlled(const ControlResult& r);
  void OnSubmitted(const ControlResult& r);
  void EndReconnect();
  bool TakeServerAgain();
  void FollowServer();
  void CloseReceiveDialog();
  void ReadHiddenFile();
  // Commands.
  void OpenSubmission();
  void RunControl(int id);
  void ControlSelected(Control what);
  void ShowHiddenList();
  void ArrangeTiled(bool one_above_other);
  // Every shown child window cascaded over the area (重ねて表示).
  void Cascade();
  // A new child window's size and place follow the area (its contents
  // would make it a title bar high).
  void PlaceNewChild(QMdiSubWindow* w);
  void FocusMonitorWindowOf(const ChildWindow* c);
  int CascadeStep(QWidget* child) const;
  void OpenHelp(bool index);
  void FillWindowList();
  // A numbered message, its icon and buttons by its number; 201 and 202
  // carry their two detail codes, extra is another message's own details.
  void Show(int number, const QString& extra = QString(), unsigned detail1 = 0, unsigned detail2 = 0);
  bool Ask(int number);
  int Run(QDialog& d);
  // Printing and export.
  bool ExportCsvOf(const ListWindow* w, const QString& path, bool all_columns);
  bool PrintOn(const ListWindow* w, QPagedPaintDevice& dev, QPrinter* printer, bool at_once);
  void EndPrint(bool printed);
  void SetStatus(const QString& text);
  // A search or a detail collection: the status text shown at once, the
  // wait cursor and the frame taking no input while the work runs, then
  // the status cleared and the focus back where it was.
  void WhileSearching(const QString& status, const std::function<void()>& work);
  void UpdateClockPane();
  // data: the record's data bytes as they stand (a CP932 path, say).
  void Trace(int type, unsigned code, const QString& comment, const std::string& data = {});
  void EnsureHiddenWindow();
  const QueueEntry* QueueRow(ListWindow* w, int row) const;

  MonitorSettings settings_;
  platform::gui::Effects& effects_;
  UpdateLook look_;
  platform::gui::CallWorker calls_{this};  // the worker's calls, in order
  MonitorWorker* worker_ = nullptr;
  QMdiArea* mdi_ = nullptr;
  JobModel* jobs_ = nullptr;
  QueueModel* queued_ = nullptr;
  ListWindow* job_sub_ = nullptr;
  ListWindow* queue_sub_ = nullptr;
  ListWindow* hidden_sub_ = nullptr;
  QPointer<GanttWindow> gantt_sub_;
  QLabel* status_ = nullptr;
  QLabel* clock_ = nullptr;
  QLabel* job_count_ = nullptr;
  QLabel* queue_count_ = nullptr;
  QTimer* clock_timer_ = nullptr;
  QTimer* poll_timer_ = nullptr;
  QTimer* elapsed_timer_ = nullptr;  // the running jobs' elapsed time between answers
  QElapsedTimer answer_age_;         // since the last answer's server time
  QTimer* reconnect_timer_ = nullptr;
  QTimer* refresh_timer_ = nullptr;  // the one-shot poll after a control or a submission
  Snapshot snapshot_;
  bool pending_ = false;
  bool connected_ = false;
  bool first_cycle_ = true;
  int reconnects_ = 0;
  bool reconnect_cancelled_ = false;
  ReconnectDialog* reconnect_dialog_ = nullptr;
  ReceiveDialog* receive_dialog_ = nullptr;
  PrintOptions print_options_;
  std::vector<std::string> print_pages_;
  std::vector<DWORD> printed_jobs_;
  AbortDialog* abort_dialog_ = nullptr;
  platform::gui::PagePrinter* page_printer_ = nullptr;
  platform::gui::PrintPath print_path_{effects_};
  platform::gui::PrintTarget print_target_;  // the device of the running print
  QPointer<QMdiSubWindow> print_child_;      // the active child while a print runs
  int receive_state_ = 1;
  KeyChords chords_;
  int drag_state_ = 0;  // 0 idle, 1 armed, 2 dragging
  QPointer<ListWindow> drag_from_;
  DWORD drag_job_ = 0;
  QPoint drag_point_;
  int search_number_ = 0;
  HiddenJobList hidden_;
  std::int64_t hidden_time_ = -1;
  std::vector<qint64> viewer_pids_;
  DWORD job_created_ = 0, queue_created_ = 0;
  std::string computer_;  // this computer, upper case
  CommandEnable enable_;
  platform::gui::CommandActions* actions_ = nullptr;
  std::map<Popup, QMenu*> popups_;
  QAction* connect_item_ = nullptr;
  bool connect_shown_ = false;
  int controls_out_ = 0;  // control requests without their answer yet
  std::int64_t last_auto_poll_ = 0;
  int poll_day_ = -1;  // the month and day of the last request (StartDayMode)
  QString dropped_file_;
  bool file_dropped_ = false;
  QPointer<QDialog> submit_dialog_;
  QString idle_message_;
  std::vector<QAction*> window_list_;
  bool closed_ = false;
  bool windows_closed_ = false;  // CloseMonitorWindows ran; the files hold the layout
  bool start_told_ = false;      // the start's messages were shown over the window
};

}  // namespace monitor

Q_DECLARE_METATYPE(monitor::SnapshotPtr)
Q_DECLARE_METATYPE(monitor::Failure)
Q_DECLARE_METATYPE(monitor::ControlResult)
Q_DECLARE_METATYPE(monitor::ControlRequest)
Q_DECLARE_METATYPE(monitor::Submission)
