// The file-update event box: fires when a file, or any file of a folder,
// is created, deleted, renamed or written on the server (the server-side
// module tvevfileup watches it). One own property, the watched path.
#pragma once

#include "boxes/framework/box_object.h"
#include "boxes/framework/page_model.h"
#include "common/evdef/box_properties.h"

namespace tvbox {

class CBoxEvtUpdateFile : public CBoxPropDLL {
 public:
  CSigDeskBoxPSheet* CreatePropSheet() override;
  std::int32_t FormProp(std::string* out) override;
  bool OpenProp(std::string data) override;
  bool CopyOwnProp(const CBoxPropDLL& from) override;
  bool ChkEssentiProp() override;
  bool BuildPNameList() override;

  evbox::FileUpdateProps props;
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

class CBoxEvtUpdateFilePSheet : public CSigDeskBoxPSheetEvt {
 public:
  CBoxEvtUpdateFilePSheet();
  void InitSheet(CBoxPropDLL* box, std::uint8_t mode) override;
  void ApplySheet(bool commit) override;

 private:
  CBoxEvtUpdateFilePPage page_;
};

}  // namespace tvbox
