/*
 * Edits which service and which operation on it an event stands for. The server's service names
 * arrive through SpreadServInfo before the dialog fills its combo box from them, and StoreToBox
 * drops them when editing ends. The stored choice itself goes through the page's copy, values_,
 * and returns to props only on commit.
 */
#include "gui/boxes/tvbox-service/service_box.h"

namespace tvbox {
namespace {

enum : int { kIdService = 1010, kIdOperation = 22003 };

constexpr ControlSpec kControls[] = {
    {22004, CtlKind::kLabel, "ｻｰﾋﾞｽ名(&S)", 10, 16, 60, 8},
    {kIdService, CtlKind::kCombo, "", 74, 14, 170, 100, 0, 256},
    {22005, CtlKind::kLabel, "操作(&O)", 10, 40, 60, 8},
    {kIdOperation, CtlKind::kList, "開始\n停止\n一時停止\n再開", 74, 38, 70, 60},
};
constexpr DialogSpec kDialog{25003, "指定項目", 255, 183, kControls};

constexpr std::uint32_t kServInfo[] = {kServInfoServiceList};

}  // namespace

CBoxEvtServ::CBoxEvtServ() {
  default_interval_ms_ = interval_ms_ = 5000;
  serv_codes_ = kServInfo;
  serv_count_ = 1;
}
CSigDeskBoxPSheet* CBoxEvtServ::CreatePropSheet() {
  return new (std::nothrow) CBoxEvtServPSheet("サービスプロパティ", 131248);
}
bool CBoxEvtServ::ChkEssentiProp() { return !props.service.empty(); }
bool CBoxEvtServ::SpreadServInfo(std::uint32_t, std::string* text) {
  // A null text empties the list, so names from an earlier answer do not linger.
  service_list = text ? *text : std::string();
  return true;
}

CBoxEvtServPPage::CBoxEvtServPPage() : CSigDeskBoxPPageBase(kDialog) {}

void CBoxEvtServPPage::LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) {
  CSigDeskBoxPPageBase::LoadFromBox(box, sheet);
  values_ = static_cast<CBoxEvtServ*>(box)->props;
}

void CBoxEvtServPPage::StoreToBox(bool commit) {
  auto* box = static_cast<CBoxEvtServ*>(box_);
  // The list is cleared on cancel too, as it only serves the open sheet.
  box->service_list.clear();
  if (commit) box->props = values_;
}

bool CBoxEvtServPPage::OnInitDialog() {
  Ctl(kIdService).limit = 256;
  FillComboFromText(kIdService, &static_cast<CBoxEvtServ*>(box_)->service_list, 2);
  // A name the server no longer lists is shown as stored.
  SetText(kIdService, values_.service);
  SetSelection(kIdOperation, values_.operation);
  if (!editable()) EnableAll(false);
  return true;
}

bool CBoxEvtServPPage::OnKillActive() {
  // Any non-empty name passes, listed or not, so a stored service missing from the list can be
  // kept.
  if (!editable() || !Text(kIdService).empty()) return true;
  Warn("必須項目が入力されていません", kIdService);
  return false;
}

void CBoxEvtServPPage::OnOK() {
  values_.service = Text(kIdService);
  // No selection is stored as 0, the first entry, start.
  values_.operation = Selection(kIdOperation) < 0 ? 0 : Selection(kIdOperation);
}

}  // namespace tvbox
