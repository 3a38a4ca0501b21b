// The file-update event box: fires when a file, or any file of a folder,
// is created, deleted, renamed or written on the server (the server-side
// module tvevfileup watches it). One own property, the watched path.
#pragma once

#include "gui/boxes/framework/box_object.h"
#include "gui/boxes/framework/page_model.h"
#include "libs/common/evdef/box_properties.h"

namespace tvbox {

class CBoxEvtUpdateFile : public CBoxWithProps<CBoxPropDLL, evbox::FileUpdateProps> {
 public:
  CSigDeskBoxPSheet* CreatePropSheet() override;
  bool ChkEssentiProp() override;
  bool BuildPNameList() override;
};

class CBoxEvtUpdateFilePPage : public CSigDeskBoxPPageBase {
 public:
  CBoxEvtUpdateFilePPage();
  void LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) override;
  void StoreToBox(bool commit) override;
  bool OnInitDialog() override;
  bool OnKillActive() override;
  void OnOK() override;
  void OnNotify(int id, Notify what) override;

 private:
  std::string path_;
};

using CBoxEvtUpdateFilePSheet = CBoxPSheet<CSigDeskBoxPSheetEvt, CBoxEvtUpdateFilePPage>;

}  // namespace tvbox
