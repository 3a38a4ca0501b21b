// The timer event box: a command with its parameters and working folder,
// started again at the retry interval until its exit value lies in a
// range (the server-side module tvevtimer runs it).
#pragma once

#include "gui/boxes/framework/box_object.h"
#include "gui/boxes/framework/page_model.h"
#include "libs/common/evdef/box_properties.h"

namespace tvbox {

class CBoxEvtEveCom : public CBoxWithProps<CBoxPropDLL, evbox::TimerProps> {
 public:
  CSigDeskBoxPSheet* CreatePropSheet() override;
  bool ChkEssentiProp() override;
  bool BuildPNameList() override;
};

class CBoxEvtEveComPPage : public CSigDeskBoxPPageBase {
 public:
  CBoxEvtEveComPPage();
  void LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) override;
  void StoreToBox(bool commit) override;
  bool OnInitDialog() override;
  bool OnKillActive() override;
  void OnOK() override;
  void OnNotify(int id, Notify what) override;

  bool SetupInterval(std::int32_t unit, std::int32_t previous);
  bool CheckInterval(std::int32_t unit);
  bool CheckExitValue(int id, std::int32_t radix);
  bool SwitchRadix(std::int32_t to);

 private:
  std::string command_, parameters_, folder_, low_text_, high_text_;
  std::uint32_t shown_interval_ = 1;
  std::int32_t unit_ = 1;   // 0 minutes, 1 seconds
  std::int32_t radix_ = 0;  // 0 hexadecimal, 1 decimal
};

using CBoxEvtEveComPSheet = CBoxPSheet<CSigDeskBoxPSheetEvt, CBoxEvtEveComPPage>;

}  // namespace tvbox
