// The file-string event box: a text, or bytes of a binary file, found in a
// file anywhere or at a position (the server-side module tvevftext looks).
#pragma once

#include "boxes/framework/box_object.h"
#include "boxes/framework/page_model.h"
#include "common/evdef/box_properties.h"

namespace tvbox {

class CBoxEvtFStr : public CBoxPropDLL {
 public:
  CSigDeskBoxPSheet* CreatePropSheet() override;
  std::int32_t FormProp(std::string* out) override;
  bool OpenProp(std::string data) override;
  bool CopyOwnProp(const CBoxPropDLL& from) override;
  bool ChkEssentiProp() override;
  bool BuildPNameList() override;

  evbox::FileTextProps props;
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

class CBoxEvtFStrPSheet : public CSigDeskBoxPSheetEvt {
 public:
  CBoxEvtFStrPSheet();
  void InitSheet(CBoxPropDLL* box, std::uint8_t mode) override;
  void ApplySheet(bool commit) override;

 private:
  CBoxEvtFStrPPage page_;
};

}  // namespace tvbox
