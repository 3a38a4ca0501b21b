// The suite-event receive event box: an event of the suite's own event
// transport, by identifier and, optionally, by sending server, user,
// machine and message (the server-side module tvevrecv waits for it).
#pragma once

#include "boxes/framework/box_object.h"
#include "boxes/framework/page_model.h"
#include "common/evdef/box_properties.h"

namespace tvbox {

class CBoxEvtTAVRecv : public CBoxPropDLL {
 public:
  CBoxEvtTAVRecv();
  CSigDeskBoxPSheet* CreatePropSheet() override;
  std::int32_t FormProp(std::string* out) override;
  bool OpenProp(std::string data) override;
  bool CopyOwnProp(const CBoxPropDLL& from) override;
  bool ChkEssentiProp() override;
  bool BuildPNameList() override;

  evbox::ReceiveProps props;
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

class CBoxEvtTAVRecvPSheet : public CSigDeskBoxPSheetEvt {
 public:
  CBoxEvtTAVRecvPSheet();
  void InitSheet(CBoxPropDLL* box, std::uint8_t mode) override;
  void ApplySheet(bool commit) override;

 private:
  CBoxEvtTAVRecvPPage page_;
};

}  // namespace tvbox
