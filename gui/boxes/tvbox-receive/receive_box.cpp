/*
 * Edits the filter for a received event: an identifier and four optional texts. The page works on
 * values_, a copy of the box's props that LoadFromBox takes, OnOK refills from the controls and
 * StoreToBox returns on commit. OnKillActive checks the identifier alone, before OnOK takes the
 * texts over.
 */
#include "gui/boxes/tvbox-receive/receive_box.h"

namespace tvbox {
namespace {

enum : int { kIdServer = 1049, kIdUser = 1045, kIdMachine = 1044, kIdEvent = 1046, kIdMessage = 1047 };

constexpr ControlSpec kControls[] = {
    {27001, CtlKind::kLabel, "送信元TAVOｻｰﾊﾞ名(&S)", 10, 14, 90, 8},
    {kIdServer, CtlKind::kEdit, "", 104, 12, 80, 14, kUpper, 15},
    {27002, CtlKind::kLabel, "送信元ﾕｰｻﾞ名(&U)", 10, 36, 90, 8},
    {kIdUser, CtlKind::kEdit, "", 104, 34, 140, 14, 0, 40},
    {27003, CtlKind::kLabel, "送信元ﾏｼﾝ名(&C)", 10, 58, 90, 8},
    {kIdMachine, CtlKind::kEdit, "", 104, 56, 80, 14, kUpper, 15},
    {27004, CtlKind::kLabel, "ｲﾍﾞﾝﾄID(&D)", 10, 80, 90, 8},
    {kIdEvent, CtlKind::kEdit, "", 104, 78, 40, 14, 0, 4},
    {27005, CtlKind::kLabel, "ﾒｯｾｰｼﾞ(&M)", 10, 102, 90, 8},
    {kIdMessage, CtlKind::kEdit, "", 104, 100, 140, 14, 0, 128},
};
constexpr DialogSpec kDialog{25003, "指定項目", 255, 183, kControls};

// One list for the whole module, shared by all boxes of this type through BuildPNameList.
CPropNameList g_names;

// Plain ASCII ranges keep the result independent of the locale; the bytes of double-byte
// characters fail.
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// The default and the current interval both start at 5000 ms, five seconds.
CBoxEvtTAVRecv::CBoxEvtTAVRecv() { default_interval_ms_ = interval_ms_ = 5000; }
CSigDeskBoxPSheet* CBoxEvtTAVRecv::CreatePropSheet() {
  return new (std::nothrow) CBoxEvtTAVRecvPSheet("TAVOイベントプロパティ", 131242);
}
bool CBoxEvtTAVRecv::ChkEssentiProp() { return !props.event_id.empty(); }
bool CBoxEvtTAVRecv::BuildPNameList() { return UsePublishedNames(g_names, evbox::kReceiveNames); }

CBoxEvtTAVRecvPPage::CBoxEvtTAVRecvPPage() : CSigDeskBoxPPageBase(kDialog) {}

void CBoxEvtTAVRecvPPage::LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) {
  CSigDeskBoxPPageBase::LoadFromBox(box, sheet);
  values_ = static_cast<CBoxEvtTAVRecv*>(box)->props;
}
void CBoxEvtTAVRecvPPage::StoreToBox(bool commit) {
  if (commit) static_cast<CBoxEvtTAVRecv*>(box_)->props = values_;
}

bool CBoxEvtTAVRecvPPage::OnInitDialog() {
  SetText(kIdServer, values_.server);
  SetText(kIdUser, values_.user);
  SetText(kIdMachine, values_.machine);
  SetText(kIdEvent, values_.event_id);
  SetText(kIdMessage, values_.message);
  // Comes last so that it covers controls already filled.
  if (!editable()) EnableAll(false);
  return true;
}

bool CBoxEvtTAVRecvPPage::OnKillActive() {
  // A read-only page skips the checks, so it can be closed whatever it holds.
  if (!editable()) return true;
  const std::string id = Text(kIdEvent);
  if (id.empty()) {
    Warn("必須項目が入力されていません", kIdEvent);
    return false;
  }
  // A lone asterisk is accepted before the character check, which would refuse it. Inside a longer
  // identifier it stays invalid: "A*" is rejected.
  if (id == "*") return true;
  for (char c : id) {
    if (!IsAlnum(c)) {
      Warn("イベントIDに無効な文字が含まれています", kIdEvent);
      return false;
    }
  }
  return true;
}

void CBoxEvtTAVRecvPPage::OnOK() {
  values_.server = Text(kIdServer);
  values_.user = Text(kIdUser);
  values_.machine = Text(kIdMachine);
  values_.event_id = Text(kIdEvent);
  values_.message = Text(kIdMessage);
}

}  // namespace tvbox
