/*
 * Runs the one-page property sheet of a box that starts a command. Settings travel from the box's
 * props into values_ in LoadFromBox, into the controls in OnInitDialog, back into values_ in OnOK,
 * and into the props in StoreToBox when it is told to commit. Without a commit the box keeps its
 * old settings. The control ids tie the table of controls to these steps.
 */
#include "gui/boxes/tvbox-command/command_box.h"

namespace tvbox {
namespace {

enum : int {
  kIdCommand = 1079,
  kIdBrowse = 1085,
  kIdParameters = 1088,
  kIdFolder = 1089,
  kIdFolderBrowse = 1084,
  kIdPriority = 1080,
  kIdWait = 15004,
};

constexpr ControlSpec kControls[] = {
    {15000, CtlKind::kLabel, "ｺﾏﾝﾄﾞ(&C)", 10, 14, 70, 8},
    {kIdCommand, CtlKind::kEdit, "", 84, 12, 130, 14, kAsTyped, 256},
    {kIdBrowse, CtlKind::kButton, "参照", 217, 12, 28, 14},
    {15001, CtlKind::kLabel, "ﾊﾟﾗﾒｰﾀ(&P)", 10, 36, 70, 8},
    {kIdParameters, CtlKind::kEdit, "", 84, 34, 161, 14, kAsTyped, 256},
    {15002, CtlKind::kLabel, "実行ﾃﾞｨﾚｸﾄﾘ(&D)", 10, 58, 70, 8},
    {kIdFolder, CtlKind::kEdit, "", 84, 56, 130, 14, kAsTyped, 256},
    {kIdFolderBrowse, CtlKind::kButton, "参照", 217, 56, 28, 14},
    {15003, CtlKind::kLabel, "優先順位(&S)", 10, 80, 70, 8},
    {kIdPriority, CtlKind::kList, "REALTIME\nHIGH\nNORMAL\nIDLE", 84, 78, 70, 60},
    {kIdWait, CtlKind::kCheck, "実行ｺﾏﾝﾄﾞの終了待ちを行う(&W)", 84, 102, 150, 10},
};
constexpr DialogSpec kDialog{25003, "指定項目", 255, 183, kControls};

}  // namespace

CSigDeskBoxPSheet* CBoxActCom::CreatePropSheet() {
  return new (std::nothrow) CBoxActComPSheet("コマンド実行プロパティ", 131254);
}
// Parameters and working folder may stay empty; a box without a command counts as incomplete.
bool CBoxActCom::ChkEssentiProp() { return !props.command.empty(); }

CBoxActComPPage::CBoxActComPPage() : CSigDeskBoxPPageBase(kDialog) {}

void CBoxActComPPage::LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) {
  CSigDeskBoxPPageBase::LoadFromBox(box, sheet);
  values_ = static_cast<CBoxActCom*>(box)->props;
}
void CBoxActComPPage::StoreToBox(bool commit) {
  if (commit) static_cast<CBoxActCom*>(box_)->props = values_;
}

bool CBoxActComPPage::OnInitDialog() {
  SetText(kIdCommand, values_.command);
  SetText(kIdParameters, values_.parameters);
  SetText(kIdFolder, values_.work_folder);
  SetSelection(kIdPriority, values_.priority);
  SetChecked(kIdWait, values_.wait == 1);
  if (!editable()) EnableAll(false);
  // A page can be editable and still have no browsing, so the two buttons are switched off
  // separately from EnableAll.
  if (!can_browse()) {
    Enable(kIdBrowse, false);
    Enable(kIdFolderBrowse, false);
  }
  return true;
}

void CBoxActComPPage::OnNotify(int id, Notify what) {
  static const std::string kFilter =
      PickerFilter({"実行ﾌｧｲﾙ(*.com;*.exe;*.bat;*.cmd)", "*.com;*.exe;*.bat;*.cmd", "すべてのﾌｧｲﾙ(*.*)", "*.*"});
  if (what == Notify::kClicked && id == kIdBrowse) {
    BrowseFileAndFolder(kIdCommand, kIdFolder, "実行ﾌｧｲﾙ指定", &kFilter);
    return;
  }
  if (what == Notify::kClicked && id == kIdFolderBrowse) {
    BrowseFolder(kIdFolder);
    return;
  }
  CSigDeskBoxPPageBase::OnNotify(id, what);
}

// A read-only page can be left whatever it holds. Otherwise the command is checked first, and a
// failure there skips the folder check.
bool CBoxActComPPage::OnKillActive() {
  if (!editable()) return true;
  return CheckFilePath(kIdCommand, false) && CheckFilePath(kIdFolder, true);
}

void CBoxActComPPage::OnOK() {
  values_.command = Text(kIdCommand);
  values_.parameters = Text(kIdParameters);
  values_.work_folder = Text(kIdFolder);
  // The value is the list index: REALTIME 0, HIGH 1, NORMAL 2, IDLE 3. With nothing selected the
  // index is negative and NORMAL is stored.
  values_.priority = Selection(kIdPriority) < 0 ? 2 : Selection(kIdPriority);
  values_.wait = Checked(kIdWait) ? 1 : 0;
}

}  // namespace tvbox
