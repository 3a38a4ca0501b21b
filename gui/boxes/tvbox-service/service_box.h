// The service event box: a service of the server's machine and one of its
// operations (start, stop, pause, resume), named from the list of the
// server's services (the server-side module tvevsvcbox watches it). Built
// on the action base, it publishes "戻り値" only.
#pragma once

#include "gui/boxes/framework/box_object.h"
#include "gui/boxes/framework/page_model.h"
#include "libs/common/evdef/box_properties.h"

namespace tvbox {

class CBoxEvtServ : public CBoxWithProps<CBoxPropDLLAct, evbox::ServiceProps> {
 public:
  CBoxEvtServ();
  CSigDeskBoxPSheet* CreatePropSheet() override;
  bool ChkEssentiProp() override;
  bool SpreadServInfo(std::uint32_t code, std::string* text) override;

  std::string service_list;  // one name a line, while the sheet is open; never saved
};

class CBoxEvtServPPage : public CSigDeskBoxPPageBase {
 public:
  CBoxEvtServPPage();
  void LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) override;
  void StoreToBox(bool commit) override;
  bool OnInitDialog() override;
  bool OnKillActive() override;
  void OnOK() override;

 private:
  evbox::ServiceProps values_;
};

using CBoxEvtServPSheet = CBoxPSheet<CSigDeskBoxPSheetEvt, CBoxEvtServPPage>;

}  // namespace tvbox
