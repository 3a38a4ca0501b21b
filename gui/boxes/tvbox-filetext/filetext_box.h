// The file-string event box: a text, or bytes of a binary file, found in a
// file anywhere or at a position (the server-side module tvevftext looks).
#pragma once

#include "gui/boxes/framework/box_object.h"
#include "gui/boxes/framework/page_model.h"
#include "libs/common/evdef/box_properties.h"

namespace tvbox {

class CBoxEvtFStr : public CBoxWithProps<CBoxPropDLL, evbox::FileTextProps> {
 public:
  CSigDeskBoxPSheet* CreatePropSheet() override;
  bool ChkEssentiProp() override;
  bool BuildPNameList() override;
};

class CBoxEvtFStrPPage : public CSigDeskBoxPPageBase {
 public:
  CBoxEvtFStrPPage();
  void LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) override;
  void StoreToBox(bool commit) override;
  bool OnInitDialog() override;
  bool OnKillActive() override;
  void OnOK() override;
  void OnNotify(int id, Notify what) override;

 private:
  void EnablePosition(bool on);
  evbox::FileTextProps values_;
};

using CBoxEvtFStrPSheet = CBoxPSheet<CSigDeskBoxPSheetEvt, CBoxEvtFStrPPage>;

}  // namespace tvbox
