// The designer's main window: menus and tool bar from the command table,
// the box-kind list, the five status panes, the diagram, and the commands
// that turn the view's requests into the document's edits (asking the
// questions the edits need) and run the file drivers and the dialogs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QMainWindow>
#include <QPoint>
#include <QStringList>

#include "gui/tvdesigner/core/command_rules.h"
#include "gui/tvdesigner/core/designer_settings.h"
#include "gui/tvdesigner/core/jobnet_document.h"
#include "gui/tvdesigner/core/jobnet_files.h"
#include "platform/gui/message.h"
#include "platform/gui/pickers.h"
#include "platform/gui/print_path.h"

class QAction;
class QComboBox;
class QLabel;
class QMenu;
class QPrinter;

namespace platform::gui {
class CommandActions;
class Effects;
}  // namespace platform::gui

namespace designer {

// The designer's command line (the arguments after the program, joined by
// blanks). A line with no faithful CP932 form is refused by name: nothing is
// taken from it, so no nearby name is opened in its place.
DesignerCommandLine ReadDesignerArguments(platform::gui::Effects& effects, const QStringList& arguments);

class DiagramView;
class JobNetDocument;

// Box kinds of the tool bar's list, in its order (CurrentBoxKind).
enum BoxKindChoice : int {
  kChoiceJob,
  kChoiceSend,
  kChoiceReceive,
  kChoiceBranch,
  kChoiceFind,
  kChoiceFrom,
  kChoiceTo,
  kChoiceMail,
  kChoiceAlert,
  kChoiceService,
  kChoiceCabatch,
  kChoiceBackup,
};

// What the window asks the desktop for; tests answer in its place.
struct DesignerHooks {
  // The open dialog (kind 17 job nets, 20 CSV files); false: cancelled.
  std::function<bool(int kind, std::string* path)> chooseOpen;
  std::function<bool(int form, const std::string& folder, const std::string& name, std::string* path)> chooseSave;
  // Where printing goes when the machine has no printer set up.
  std::function<bool(std::string* pdfPath)> choosePdf;
  // The program itself, for a second instance with a dropped file.
  std::string programPath;
  // The pickers of the box dialogs' "参照" buttons (none: declined).
  platform::gui::Pickers* pickers = nullptr;
};

class DesignerWindow : public QMainWindow {
  Q_OBJECT

 public:
  using Hooks = DesignerHooks;

  DesignerWindow(DesignerSettings settings, std::string iniPath, FileOptions files, platform::gui::Effects& effects,
                 Hooks hooks = {}, QWidget* parent = nullptr);
  ~DesignerWindow() override;

  JobNetDocument& document() { return *doc_; }
  DiagramView& view() { return *view_; }
  const std::string& currentPath() const { return path_; }
  int currentKind() const { return currentKind_; }
  const DesignerSettings& settings() const { return settings_; }
  QString PaneText(int id) const;
  // Runs a command as its menu item does.
  void Run(int id);
  // Opens a file at start (the command line's path); false leaves a new net.
  bool OpenAtStart(const std::string& path);
  // The view's requests, public for the tests that drive them.
  void CreateBoxAt(Cell cell);
  void OpenBox(int slot);
  void DropFiles(Cell cell, const std::vector<std::string>& files);
  void MoveSelection(int rows, int columns);
  // side: 0 the default (a branch's free side, the default side first),
  // 1 true, 2 false.
  void ToggleLink(int from, int to, int side = 0);
  // Printing to the set-up printer, else to a PDF file; the pages printed.
  int Print(int zoom);
  // The action of a command (its enabling and check mark).
  QAction* CommandAction(int id) const;
  // The box pop-up menu (null without PopupMenu); shown at a screen point.
  QMenu* boxMenu() const { return boxMenu_; }
  void TrackBoxMenu(QPoint globalPos);
  // Layout display, and its search mode (LayoutOperate 0).
  bool layoutDisplay() const { return settings_.layoutMap; }
  bool searchMode() const { return settings_.layoutMap && !settings_.layoutOperate; }
  // What the enable rule of the commands reads.
  DesignerCommandState CommandState() const;
  bool branchLinkTrue() const { return branchLinkTrue_; }
  // The printer the set-up chose (null until then).
  QPrinter* printer() const { return print_path_.printer(); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  class Host;
  void BuildMenus();
  void BuildStatusBar();
  void UpdateCommands();
  void RefreshPanes();
  void SetTitle();
  void ShowStatus(int number);
  void ShowStatusText(const QString& text);
  int Message(int number);
  bool Ask(int number);
  platform::gui::Answer ShowMessage(const platform::gui::NumberedMessage& m);
  bool ConfirmSaveChanges();
  bool HasBoxes() const;
  void SaveCommand(int form);
  void Paste();
  void SetKind(int kind);
  void SetLayoutDisplay(bool on);
  void ApplyZoom(int percent);
  void ChooseZoom(int choice, int percent);
  void ReLayout();
  bool ClipboardHasBoxes() const;
  bool RunSettingsDialog();
  void RunEnvironmentDialog();
  bool RunZoomDialog(bool print);
  void PasteBlock(const std::string& block, Cell at, int cancelStatus);
  void CopySelectionBy(int rows, int columns);
  void MultiLink(int slot, bool connect);
  void MenuMoveEnded(bool chosen, int rows, int columns);
  void BuildBoxMenu();
  void UpdateBoxMenu();
  void RedrawWithOptions();
  void Preview();
  void PrinterSetup();
  QString PrintJobName() const;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

  DesignerSettings settings_;
  std::string iniPath_;
  FileOptions files_;
  platform::gui::Effects& effects_;
  Hooks hooks_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<JobNetDocument> doc_;
  DiagramView* view_ = nullptr;
  std::unique_ptr<platform::gui::CommandActions> actions_;
  QComboBox* kinds_ = nullptr;
  QLabel* panes_[5] = {};
  std::string path_;
  int currentKind_ = kChoiceJob;
  // Which zoom command is checked: 0 default, 1 100%, 2 75%, 3 50%, 4 chosen.
  int zoomChoice_ = 0;
  QMenu* zoomMenu_ = nullptr;
  int printZoom_ = 100;
  QMenu* boxMenu_ = nullptr;
  bool branchLinkTrue_ = true;
  bool searchViewMask_ = false;  // the layout display was entered in search mode
  platform::gui::PrintPath print_path_{effects_};
};

}  // namespace designer
