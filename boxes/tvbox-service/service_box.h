// The service event box: a service of the server's machine and one of its
// operations (start, stop, pause, resume), named from the list of the
// server's services (the server-side module tvevsvcbox watches it). Built
// on the action base, it publishes "戻り値" only.
#pragma once

#include "boxes/framework/box_object.h"
#include "boxes/framework/page_model.h"
#include "common/evdef/box_properties.h"

namespace tvbox {

class CBoxEvtServ : public CBoxPropDLLAct {
 public:
  CBoxEvtServ();
  CSigDeskBoxPSheet* CreatePropSheet() override;
  std::int32_t FormProp(std::string* out) override;
  bool OpenProp(std::string data) override;
  bool CopyOwnProp(const CBoxPropDLL& from) override;
  bool ChkEssentiProp() override;
  bool SpreadServInfo(std::uint32_t code, std::string* text) override;

  evbox::ServiceProps props;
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

class CBoxEvtServPSheet : public CSigDeskBoxPSheetEvt {
 public:
  CBoxEvtServPSheet();
  void InitSheet(CBoxPropDLL* box, std::uint8_t mode) override;
  void ApplySheet(bool commit) override;

 private:
  CBoxEvtServPPage page_;
};

}  // namespace tvbox
