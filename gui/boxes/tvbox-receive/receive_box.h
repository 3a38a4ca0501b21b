// The suite-event receive event box: an event of the suite's own event
// transport, by identifier and, optionally, by sending server, user,
// machine and message (the server-side module tvevrecv waits for it).
#pragma once

#include "gui/boxes/framework/box_object.h"
#include "gui/boxes/framework/page_model.h"
#include "libs/common/evdef/box_properties.h"

namespace tvbox {

class CBoxEvtTAVRecv : public CBoxWithProps<CBoxPropDLL, evbox::ReceiveProps> {
 public:
  CBoxEvtTAVRecv();
  CSigDeskBoxPSheet* CreatePropSheet() override;
  bool ChkEssentiProp() override;
  bool BuildPNameList() override;
};

class CBoxEvtTAVRecvPPage : public CSigDeskBoxPPageBase {
 public:
  CBoxEvtTAVRecvPPage();
  void LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) override;
  void StoreToBox(bool commit) override;
  bool OnInitDialog() override;
  bool OnKillActive() override;
  void OnOK() override;

 private:
  evbox::ReceiveProps values_;
};

using CBoxEvtTAVRecvPSheet = CBoxPSheet<CSigDeskBoxPSheetEvt, CBoxEvtTAVRecvPPage>;

}  // namespace tvbox
