// The designer's main window: menus and tool bar from the command table,
// the box-kind list, the five status panes, the diagram, and the commands
// that turn the view's requests into the document's edits (asking the
// questions the edits need) and run the file drivers and the dialogs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QMainWindow>

#include "designer/model/designer_settings.h"
#include "designer/model/jobnet_document.h"
#include "designer/model/jobnet_files.h"

class QComboBox;
class QLabel;

namespace platform::gui {
class CommandActions;
class Effects;
}  // namespace platform::gui

namespace designer {

class DiagramView;
class JobNetDocument;

// Command ids (the menus' own numbers).
enum DesignerCommand : int {
  kCmdNew = 1211, kCmdOpen = 1212, kCmdSave = 1213, kCmdSaveAs = 1214, kCmdSaveBatch = 1215, kCmdSaveCsv = 1216,
  kCmdImportCsv = 1220, kCmdExit = 1221, kCmdPrint = 57607, kCmdPrinterSetup = 57606,
  kCmdUndo = 1231, kCmdCut = 1232, kCmdCopy = 1233, kCmdPaste = 1234, kCmdDelete = 1235,
  kCmdLayout = 1241, kCmdZoomDefault = 1242, kCmdZoom100 = 1243, kCmdZoom75 = 1244, kCmdZoom50 = 1245,
  kCmdZoomChoose = 1246, kCmdBusiness = 1247, kCmdIconsOff = 1248, kCmdIconsOnly = 1249, kCmdIconsAndNames = 1250,
  kCmdEnvironment = 1252, kCmdDetails = 1253, kCmdSettings = 1261,
  kCmdKindJob = 1262, kCmdKindSend = 1263, kCmdKindReceive = 1264, kCmdKindBranch = 1265, kCmdKindFind = 1266,
  kCmdKindFrom = 1267, kCmdKindTo = 1268, kCmdKindMail = 10012, kCmdKindAlert = 10011, kCmdKindService = 10017,
  kCmdKindCabatch = 10019, kCmdKindBackup = 10021,
  kCmdHelp = 1271, kCmdAbout = 1274,
};

// Box kinds of the tool bar's list, in its order (CurrentBoxKind).
enum BoxKindChoice : int {
  kChoiceJob, kChoiceSend, kChoiceReceive, kChoiceBranch, kChoiceFind, kChoiceFrom, kChoiceTo,
  kChoiceMail, kChoiceAlert, kChoiceService, kChoiceCabatch, kChoiceBackup,
};

class DesignerWindow : public QMainWindow {
  Q_OBJECT

 public:
  // What the window asks the desktop for; tests answer in its place.
  struct Hooks {
    // The open dialog (kind 17 job nets, 20 CSV files); false: cancelled.
    std::function<bool(int kind, std::string* path)> chooseOpen;
    std::function<bool(int form, const std::string& folder, const std::string& name, std::string* path)> chooseSave;
    // Where printing goes when the machine has no printer set up.
    std::function<bool(std::string* pdfPath)> choosePdf;
    // The program itself, for a second instance with a dropped file.
    std::string programPath;
  };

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
  void ToggleLink(int from, int to);
  // Printing to the set-up printer, else to a PDF file; the pages printed.
  int Print(int zoom);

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
  bool ConfirmSaveChanges();
  bool HasBoxes() const;
  void SaveCommand(int form);
  void Paste();
  void SetKind(int kind);
  void SetLayoutDisplay(bool on);
  void ApplyZoom(int percent);
  void ReLayout();
  bool ClipboardHasBoxes() const;
  bool RunSettingsDialog();
  void RunEnvironmentDialog();
  void RunZoomDialog(bool print);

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
  int printZoom_ = 100;
};

}  // namespace designer
