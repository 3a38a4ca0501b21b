// The business menu's main frame: menu bar, tool bar, the dialog bar with
// the item number and the back button, the menu view and the status bar
// (messages, mode, level, clock). It runs the start sequence against the
// operation service (or the local mode), every command, the running of
// items and the editing with clipboard and undo, on the one open menu.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QLabel>
#include <QMainWindow>
#include <QTimer>

#include "gui/tvpanelgui/core/command_rules.h"
#include "gui/tvpanelgui/core/menu_client.h"
#include "gui/tvpanelgui/core/open_menu.h"
#include "gui/tvpanelgui/core/panel_settings.h"
#include "gui/tvpanelgui/ui/file_kinds.h"
#include "gui/tvpanelgui/ui/grid_view.h"
#include "gui/tvpanelgui/ui/panel_link.h"
#include "platform/gui/commands.h"
#include "platform/gui/effects.h"

class QAction;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolBar;

namespace panel {

class UserDialog;

struct PanelStart {
  PanelSettings settings;
  CommandLine command_line;
  std::string user;                   // the logon name
  std::string computer;               // this computer, upper case
  PanelLink::ChannelFactory channel;  // the client pipe (tests: an instance's)
  // The pickers behind the dialogs' buttons; null: the client library's.
  platform::gui::Pickers* pickers = nullptr;
};

// The MIME type under which the clipboard carries the record
// "TAVOPANELCLIPFORM_V3" (the format's name is its subtype).
inline constexpr char kClipMime[] = "application/x-TAVOPANELCLIPFORM_V3";

class PanelWindow : public QMainWindow {
  Q_OBJECT

 public:
  PanelWindow(PanelStart start, platform::gui::Effects& effects, QWidget* parent = nullptr);
  ~PanelWindow() override;

  // The start sequence: connects in the online mode and shows the first
  // menu; started() tells when it is done.
  void Start();
  // Runs a command as the menu, tool bar or keys do.
  void Run(int command);
  bool CommandEnabled(int command) const { return Enabled(masks_, command); }

  // Running and editing, as the gestures of the view do.
  void RunItem(int index);
  void ModifyItem(int index);
  void AddItem();
  void MoveItem(int from, int to);
  void DropFiles(const QStringList& paths);
  // Enter in the dialog bar's number field with this text.
  void EnterNumber(const QString& text);
  // Reads a menu file into level 0 as Open does after its dialog.
  bool OpenMenuPath(const std::string& path);
  // The File menu's recently used files, newest first, and the entries
  // that open them (the n-th of the list, as its menu entry does).
  const std::vector<std::string>& recentFiles() const { return s_.recent; }
  QList<QAction*> recentActions() const { return recent_actions_; }
  void OpenRecent(int index);
  // The desktop session is ending: a changed menu is asked about as on
  // exit (only when may_ask; else the end is refused and nothing is lost),
  // then the program exits as the exit command does. False refuses the end.
  bool QueryEndSession(bool may_ask);

  OpenMenu& menu() { return menu_; }
  GridView* view() const { return view_; }
  const PanelSettings& settings() const { return s_; }
  QString messagePane() const;
  QString modePane() const;
  QString levelPane() const;
  QLineEdit* numberField() const { return number_; }
  QPushButton* backButton() const { return back_; }
  bool connected() const { return connected_; }
  bool startedUp() const { return started_; }
  int rights() const { return client_.level; }
  const std::string& initialMenu() const { return client_.initial_menu; }
  DWORD lastJob() const { return last_job_; }
  bool submitting() const { return submitting_; }
  bool hasWallpaper() const { return view_->hasWallpaper(); }

 public slots:
  void statusText(const QString& text);

 signals:
  void started();
  void submitDone(bool accepted, DWORD job);
  void userMenuAnswered();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void changeEvent(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void BuildFrame();
  // The look of the bars and the grid; with placement also the window's
  // place and state (at start only).
  void ApplySettings(bool placement = true);
  void Message(int number, platform::gui::MessageKind kind, const QStringList& args = {});
  platform::gui::Answer Ask(int number, platform::gui::Buttons buttons, const QStringList& args = {});
  void Rules();
  void Title();
  void Panes();
  // Reading a menu file: quietly, then with its messages; trust receives
  // whether its items may start programs for this user.
  bool ReadMenu(const std::string& path, menufile::Menu* menu, menufile::MenuTrust* trust, bool first_start = false);
  void Shown(bool report_icons);
  void LoadWallpaper();
  bool SaveIfModified();
  // 1 saved, 0 cancelled, -1 failed. ask: saving over the current file is
  // asked first (651), as the Save command does.
  int SaveMenu(bool as, bool ask);
  void DoNew();
  bool MayReplaceMenu();
  void DoOpen();
  void Opened(const std::string& path);
  void RecentMenu();
  void DoInitialMenu();
  void GoBack();
  void DoEditMode();
  void DoEnvironment();
  void DoExtended();
  void DoUserInfo();
  void DoBulk();
  void DoDelete(bool interactive, bool cut);
  void DoCopy();
  void DoPaste();
  void DoUndo();
  bool PutOnClipboard(const menufile::MenuItem& item);
  void CheckClipboard();
  void Submit(int index);
  // Client pipe.
  void Connect(bool first);
  void OnReply(const QByteArray& record);
  void OnLost(int place, unsigned code);
  void SendRequest(DWORD id, const QByteArray& body, bool series = false);
  void FirstMenu();
  void Finish();
  void Fatal(int number);

  PanelSettings s_;
  CommandLine cmd_;
  std::string user_, computer_, target_server_;
  platform::gui::Pickers* pickers_;
  platform::gui::Effects& effects_;
  OpenMenu menu_;
  GridView* view_ = nullptr;
  std::unique_ptr<platform::gui::CommandActions> actions_;
  QToolBar* tool_bar_ = nullptr;
  QToolBar* dialog_bar_ = nullptr;
  QLineEdit* number_ = nullptr;
  QPushButton* back_ = nullptr;
  QLabel *pane_message_ = nullptr, *pane_mode_ = nullptr, *pane_level_ = nullptr, *pane_clock_ = nullptr;
  QAction* connect_action_ = nullptr;
  QMenu* file_menu_ = nullptr;
  QMenu *edit_menu_ = nullptr, *settings_menu_ = nullptr, *help_menu_ = nullptr;
  QAction* exit_separator_ = nullptr;
  QList<QAction*> recent_actions_;
  QTimer clock_, connect_timer_, request_timer_, exit_timer_;
  CommandMasks masks_;
  std::unique_ptr<PanelLink> link_;
  ClientState client_;
  bool connected_ = false, started_ = false, line_down_ = false, closing_ = false, stored_ = false;
  bool first_read_ = true;
  bool initial_failed_ = false;  // the initial menu could not be read when last asked for
  bool session_ending_ = false;  // the changed menu was asked about already
  bool typing_ = false;          // the user is typing into the number field
  bool clipboard_ = false;
  bool submitting_ = false;
  bool running_ = false;
  DWORD last_job_ = 0;
  int wait_ = 0;  // 1 submission, 2 user information
  std::string line_detail_;
  UserDialog* user_dialog_ = nullptr;
};

}  // namespace panel
