// The console's main window: the definition tree on the left, the diagram
// of the current definition on the right, the result log below; menus,
// tool bar and status bar; the connection to a server and the two worker
// threads (edit-lock keep-alive, result-log polling).
#pragma once

#include <atomic>
#include <memory>

#include <QMainWindow>
#include <QTimer>

#include "gui/tvevconsole/core/command_rules.h"
#include "gui/tvevconsole/core/document.h"
#include "gui/tvevconsole/core/plugin_host.h"
#include "gui/tvevconsole/core/settings.h"
#include "gui/tvevconsole/core/workers.h"
#include "gui/tvevconsole/ui/console_prompts.h"
#include "gui/tvevconsole/ui/def_tree_view.h"
#include "gui/tvevconsole/ui/diagram_view.h"
#include "gui/tvevconsole/ui/icon_cache.h"
#include "gui/tvevconsole/ui/log_view.h"
#include "platform/gui/call_worker.h"
#include "platform/gui/commands.h"
#include "platform/gui/print_path.h"

class QLabel;
class QMenu;
class QSplitter;
class QToolBar;
class QProgressBar;
class QPrinter;

namespace evconsole {

struct FrameOptions {
  Identity me;
  std::string arg_server;  // the command line's server, if any
  Transport transport;
  ConsoleSettings settings;
  std::string settings_file;
  // Replace the plug-in's sheet and the line dialog (tests).
  std::function<bool(CBoxItemProp&, bool editable, bool is_new)> edit_box;
  std::function<bool(CLineItemProp&, const CBoxItemProp&, bool editable)> edit_line;
  bool start_workers = true;
  // Tests: given each context menu instead of its being shown.
  std::function<void(QMenu&)> show_menu;
  // Tests: answers the search for servers instead of the broadcast.
  std::function<std::vector<std::string>()> discover;
  // The application's icon cache, which binding the plug-ins filled with
  // their first icons (BindIcons); null: the frame keeps one of its own.
  CMapIconRes* icons = nullptr;
};

// The icon cache as the plug-in host asks it while binding: icon 0 of a
// plug-in file as the list names it, resolved against the console's folder.
void BindIcons(CDLLProc& host, CMapIconRes& icons);
// A file name as the list or a box gives it, resolved against the
// console's folder.
std::string IconPathOf(const CDLLProc& host, const std::string& file);

class CMainFrame : public QMainWindow {
 public:
  CMainFrame(CDLLProc& host, platform::gui::Effects& effects, FrameOptions options, QWidget* parent = nullptr);
  ~CMainFrame() override;

  // Connects to a server: rights, the list of definitions, the log. A
  // server that refuses the user or cannot be listed leaves the previous
  // connection as it was (false).
  bool ConnectTo(const std::string& server);
  // The start-up connection: the command line's server, else the one the
  // connection dialog gives (offering the last one used); false when none
  // was made, and the caller closes the window.
  bool ConnectServer(const std::string& arg_server);
  // The reconnect command: every edit ended (saved or dropped as the user
  // answers), another server chosen; the previous one stays when the new
  // one fails.
  bool Reconnect();
  // The connection dialog: mode 1 (start-up) offers the last server used,
  // 2 (reconnection) the first of the list; empty when cancelled.
  std::string SelectServer(int mode);
  void Run(int command);
  void UpdateCommands();
  // The log rows the log thread fetched (on the window's thread).
  void TakeLogRows(const std::string& text, std::uint32_t rows);
  void PollLogNow(bool full);
  // The desktop session ends (log-off, shut-down): every edit ended, its
  // changes saved or dropped as the user answers, the worker threads
  // stopped.
  void SessionEnding();
  // Brings a point of the diagram into view: on each axis where it lies
  // outside, it becomes the view's left or top edge.
  void ScrollToShow(Point p);
  // Files dropped at a point of the diagram: job-submission boxes, or
  // command boxes with Shift held.
  bool DropFiles(const QStringList& paths, QPoint view_point, bool commands);
  // The log pane's rows and filter from the settings.
  void ApplyLogSettings();
  // The periodic log fetch after the client environment dialog changed
  // the settings from before.
  void ApplyLogTimer(const ConsoleSettings& before);
  // Tests: the period of timer 10 (log fetch), 11 (clock) or 13
  // (keep-alive) while it runs, else 0.
  int TimerPeriod(int timer) const;
  int TimerRemaining(int timer) const;  // milliseconds to its next turn
  // The current definition's diagram: to the set-up (or default) printer
  // through the print dialog, without a printer to a PDF file chosen in a
  // file dialog; the preview shows the same pages. False when nothing was
  // printed (no definition, cancelled, a device that failed).
  bool PrintCurrent();
  bool PreviewCurrent();
  bool PrinterSetup();
  int printed_pages() const { return printed_pages_; }

  const std::string& connected() const { return connected_; }
  const ConsoleSettings& settings() const { return options_.settings; }
  CSigDeskClientDoc& doc() { return *doc_; }
  CEDrivTreeView* tree() { return tree_; }
  CEveDrivView* diagram() { return view_; }
  CSigDeskLogView* log() { return log_; }
  // The status bar's panes: revision, box count, state, clock.
  QStringList StatusTexts() const;
  platform::gui::CommandActions& commands() { return *actions_; }
  Prompts& prompts() { return prompts_; }
  bool show_names = true;

 protected:
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  void BuildMenus();
  bool Enabled(int id) const;
  ConsoleCommandState CommandState() const;  // what the enable rule reads
  void ShowCurrent(CEveDrivData* d);
  void UpdateStatus();
  void UpdateClock();
  void ShowProgress(std::size_t count);
  void ContextMenu(int kind, QPoint global);
  // Network work (the server link's, the discovery of servers) on the
  // window's call worker while the window waits, painting and taking no
  // input.
  void OffGui(const std::function<void()>& work);
  std::vector<std::string> Discover();
  // The menu command a key command stands for, else 0.
  static int MenuFormOf(int key_command);
  void ActivatePane(QWidget* pane);
  void CommitKeyMoveAt(Point at);
  void TreeMenu(bool on_definition, QPoint global);
  void ShowMenu(QMenu& menu, QPoint global);
  // Every definition dropped before another server's list.
  void DropAllDefinitions();
  bool EditBox(CBoxItemProp& box, bool editable, bool is_new);
  bool EditLine(CLineItemProp& line, const CBoxItemProp& source, bool editable);
  bool ServerInfo(std::uint32_t code, std::string* text);
  QIcon IconOf(const CBoxItemProp& box);
  // Set by a confirmed property sheet until its box takes its icon: only
  // then does a full icon cache say so (a definition shown or read again
  // takes the default icon silently).
  bool icon_full_told_ = false;
  std::string IconPath(const std::string& file) const;
  void UpdateTitle();
  // Ends the log poll and the keep-alive (closing, the session's end).
  void StopBackground();
  // A log poll now, and again once the last fetch is old enough for one.
  void PollLogSoon();
  // The clock, keep-alive and log timers, at each connection.
  void StartTimers();
  static int Period(std::uint32_t ms);
  const QTimer* TimerOf(int timer) const;
  void TraceLine(const std::string& line) const;

  CDLLProc& host_;
  platform::gui::Effects& effects_;
  FrameOptions options_;
  EffectsPrompts prompts_;
  std::unique_ptr<CCommuServ> link_;
  // After link_: it ends first, waiting for a call still running.
  platform::gui::CallWorker calls_{this};
  std::unique_ptr<CSigDeskClientDoc> doc_;
  CMapIconRes own_icons_;
  CMapIconRes& icons_;
  DiagramScene* scene_;
  CEveDrivView* view_;
  CEDrivTreeView* tree_;
  CSigDeskLogView* log_;
  QSplitter* inner_;  // tree | diagram
  QSplitter* outer_;  // the two above the log
  platform::gui::CommandTable table_;
  std::unique_ptr<platform::gui::CommandActions> actions_;
  QWidget* active_pane_ = nullptr;
  int selection_token_ = 0;  // the shown definition's notices of its selection  // the tree, the diagram or the log:
                             // the last to take the focus
  QLabel* status_boxes_;
  QLabel* status_rev_;
  QLabel* status_state_;
  QLabel* status_clock_;
  QToolBar* tool_bar_ = nullptr;
  QMenu* run_menu_ = nullptr;      // "実行(&A)" of the operations menu
  std::unique_ptr<CKeyAct> keys_;  // the shown definition's keyboard
  // The background exchanges, each on its call worker; the workers after
  // them, so that they end first, waiting for a call still running.
  std::unique_ptr<KeepAlive> keep_alive_;
  std::unique_ptr<LogPoll> log_poll_;
  std::atomic<bool> stopping_{false};  // read on the workers' threads
  platform::gui::CallWorker keep_alive_calls_{this};
  platform::gui::CallWorker log_calls_{this};
  QTimer log_timer_, edit_timer_, clock_timer_;
  platform::gui::PrintPath print_path_{effects_};  // the printer the set-up chose
  std::string connected_;                          // the server connected to, upper case; empty before
  QDialog* progress_ = nullptr;                    // while a list loads
  QProgressBar* progress_bar_ = nullptr;
  int printed_pages_ = 0;
};

}  // namespace evconsole
