/*
 * Edits what a box should look for in a file: the file, text or binary content, and an optional
 * position. The page works on values_, a copy of the box's props taken in LoadFromBox, shown by
 * OnInitDialog, refreshed by OnOK and written back by StoreToBox on commit. OnKillActive checks
 * the controls, with stricter rules for binary content.
 */
#include "gui/boxes/tvbox-filetext/filetext_box.h"

namespace tvbox {
namespace {

enum : int {
  kIdFile = 1043,
  kIdBrowse = 1085,
  kIdText = 19000,
  kIdBinary = 19001,
  kIdPositionOn = 19002,
  kIdPositionLabel = 19007,
  kIdPosition = 1045,
  kIdContent = 1046,
};

constexpr ControlSpec kControls[] = {
    {19004, CtlKind::kLabel, "ﾌｧｲﾙ名(&F)", 10, 14, 60, 8},
    {kIdFile, CtlKind::kEdit, "", 74, 12, 140, 14, kAsTyped, 256},
    {kIdBrowse, CtlKind::kButton, "参照", 217, 12, 28, 14},
    {19005, CtlKind::kLabel, "ﾌｧｲﾙ種別", 10, 36, 60, 8},
    {kIdText, CtlKind::kRadio, "ﾃｷｽﾄ(&C)", 74, 35, 50, 10, kGroupStart},
    {kIdBinary, CtlKind::kRadio, "ﾊﾞｲﾅﾘ(&B)", 130, 35, 50, 10},
    {19006, CtlKind::kLabel, "検索位置設定", 10, 56, 60, 8},
    {kIdPositionOn, CtlKind::kCheck, "位置指定あり(&O)", 74, 55, 90, 10},
    {kIdPositionLabel, CtlKind::kLabel, "位置(&P)", 24, 76, 46, 8},
    {kIdPosition, CtlKind::kEdit, "", 74, 74, 60, 14, kDigits | kRight, 10},
    {19008, CtlKind::kLabel, "検索内容(&S)", 10, 98, 60, 8},
    {kIdContent, CtlKind::kEdit, "", 74, 96, 171, 14, 0, 256},
};
constexpr DialogSpec kDialog{25003, "指定項目", 255, 183, kControls};

CPropNameList g_names;

}  // namespace

CSigDeskBoxPSheet* CBoxEvtFStr::CreatePropSheet() {
  return new (std::nothrow) CBoxEvtFStrPSheet("ファイル内容プロパティ", 131239);
}
// Both are needed: a file without content to find, or the reverse, is incomplete.
bool CBoxEvtFStr::ChkEssentiProp() { return !props.file.empty() && !props.content.empty(); }
bool CBoxEvtFStr::BuildPNameList() { return UsePublishedNames(g_names, evbox::kFileTextNames); }

CBoxEvtFStrPPage::CBoxEvtFStrPPage() : CSigDeskBoxPPageBase(kDialog) {}

void CBoxEvtFStrPPage::LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) {
  CSigDeskBoxPPageBase::LoadFromBox(box, sheet);
  values_ = static_cast<CBoxEvtFStr*>(box)->props;
}
void CBoxEvtFStrPPage::StoreToBox(bool commit) {
  if (commit) static_cast<CBoxEvtFStr*>(box_)->props = values_;
}

// Label and edit field switch together, at the start from the stored flag and later with each
// click on the check box.
void CBoxEvtFStrPPage::EnablePosition(bool on) {
  Enable(kIdPositionLabel, on);
  Enable(kIdPosition, on);
}

bool CBoxEvtFStrPPage::OnInitDialog() {
  SetText(kIdFile, values_.file);
  SetChecked(kIdText, values_.kind == 0);
  SetChecked(kIdBinary, values_.kind != 0);
  SetChecked(kIdPositionOn, values_.position_given == 1);
  SetText(kIdPosition, std::to_string(values_.position));
  SetText(kIdContent, values_.content);
  EnablePosition(values_.position_given == 1);
  // Must follow EnablePosition, which would otherwise switch the position field back on in a
  // read-only page.
  if (!editable()) EnableAll(false);
  if (!can_browse()) Enable(kIdBrowse, false);
  return true;
}

void CBoxEvtFStrPPage::OnNotify(int id, Notify what) {
  if (what == Notify::kClicked && id == kIdBrowse) {
    BrowseFile(kIdFile);
    return;
  }
  if (what == Notify::kClicked && id == kIdPositionOn) {
    EnablePosition(Checked(kIdPositionOn));
    return;
  }
  CSigDeskBoxPPageBase::OnNotify(id, what);
}

bool CBoxEvtFStrPPage::OnKillActive() {
  if (!editable()) return true;
  if (!CheckFilePath(kIdFile, false) || !CheckRequired(kIdContent)) return false;
  // Content has to be valid byte data only for a binary file; as text it just has to be there.
  if (!Checked(kIdText) && !CheckByteData(kIdContent, true)) return false;
  // The position must be a 32-bit value (an empty edit is 0).
  const std::string pos = Text(kIdPosition);
  // Checked even while the position is switched off, because OnOK stores the number regardless.
  if (!pos.empty() && box_->host().ChkNumStr(&pos, 0xFFFFFFFFu) != 0) {
    Warn("入力項目が不適切です", kIdPosition);
    return false;
  }
  return true;
}

void CBoxEvtFStrPPage::OnOK() {
  values_.file = Text(kIdFile);
  // Kinds are reduced to 0 and 1: a stored 2 is shown as binary and saved as 1.
  values_.kind = Checked(kIdText) ? 0 : 1;
  values_.position_given = Checked(kIdPositionOn) ? 1 : 0;
  // Kept with the check box off too, so the number is still there when the position is switched on
  // again.
  values_.position = ReadUnsigned(Text(kIdPosition));
  values_.content = Text(kIdContent);
}

}  // namespace tvbox
