// The command-execution action box: a program or batch file to run with
// its parameters, working folder and priority, and whether the definition
// waits for its end (the server-side module tvevcmd runs it as the
// definition's owner).
#pragma once

#include "gui/boxes/framework/box_object.h"
#include "gui/boxes/framework/page_model.h"
#include "libs/common/evdef/box_properties.h"

namespace tvbox {

class CBoxActCom : public CBoxWithProps<CBoxPropDLLAct, evbox::CommandProps> {
 public:
  CSigDeskBoxPSheet* CreatePropSheet() override;
  bool ChkEssentiProp() override;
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

using CBoxActComPSheet = CBoxPSheet<CSigDeskBoxPSheet, CBoxActComPPage>;

}  // namespace tvbox
