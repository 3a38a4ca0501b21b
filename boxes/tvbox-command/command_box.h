// The command-execution action box: a program or batch file to run with
// its parameters, working folder and priority, and whether the definition
// waits for its end (the server-side module tvevcmd runs it as the
// definition's owner).
#pragma once

#include "boxes/framework/box_object.h"
#include "boxes/framework/page_model.h"
#include "common/evdef/box_properties.h"

namespace tvbox {

class CBoxActCom : public CBoxPropDLLAct {
 public:
  CSigDeskBoxPSheet* CreatePropSheet() override;
  std::int32_t FormProp(std::string* out) override;
  bool OpenProp(std::string data) override;
  bool CopyOwnProp(const CBoxPropDLL& from) override;
  bool ChkEssentiProp() override;

  evbox::CommandProps props;
};

class CBoxActComPPage : public CSigDeskBoxPPageBase {
 public:
  CBoxActComPPage();
  void LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) override;
  void StoreToBox(bool commit) override;
  bool OnInitDialog() override;
  bool OnKillActive() override;
  void OnOK() override;
  void OnNotify(int id, Notify what) override;

 private:
  evbox::CommandProps values_;
};

class CBoxActComPSheet : public CSigDeskBoxPSheet {
 public:
  CBoxActComPSheet();
  void InitSheet(CBoxPropDLL* box, std::uint8_t mode) override;
  void ApplySheet(bool commit) override;

 private:
  CBoxActComPPage page_;
};

}  // namespace tvbox
