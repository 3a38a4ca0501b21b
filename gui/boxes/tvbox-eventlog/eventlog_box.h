// The event-log update event box: a record written to one of the server's
// event logs, picked by log, source and category from the lists the
// console fetches from the server (request 22) and narrowed by type,
// identifier, user, computer, description and data (the server-side
// module tvevlogbox waits for it).
#pragma once

#include "gui/boxes/framework/box_object.h"
#include "gui/boxes/framework/page_model.h"
#include "libs/common/evdef/box_properties.h"

namespace tvbox {

class CBoxEvtEveLog : public CBoxWithProps<CBoxPropDLL, evbox::EventLogProps> {
 public:
  CBoxEvtEveLog();
  CSigDeskBoxPSheet* CreatePropSheet() override;
  bool BuildPNameList() override;
  bool SpreadServInfo(std::uint32_t code, std::string* text) override;
  std::int32_t GetNListNumServInfo(std::int32_t name_index) override;
  bool GetNListServInfo(CNameListComm** lists, std::int32_t name_index) override;
  void FreeServInfo() override;

  // The server's logs, each with its sources, each with its categories.
  CNameListPlus tree;
};

class CBoxEvtEveLogPPage : public CSigDeskBoxPPageBase {
 public:
  CBoxEvtEveLogPPage();
  void LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) override;
  void StoreToBox(bool commit) override;
  bool OnInitDialog() override;
  void OnOK() override;
  void OnNotify(int id, Notify what) override;

 private:
  CBoxEvtEveLog* box() const { return static_cast<CBoxEvtEveLog*>(box_); }
  void FillSources();
  void FillCategories();

  std::string log_, source_, category_;
  std::int32_t type_ = 0;
  int current_log_ = -1;
  std::string focus_text_;
  int focus_selection_ = -1;
};

class CBoxEvtEveLogPPage2 : public CSigDeskBoxPPageBase {
 public:
  CBoxEvtEveLogPPage2();
  void LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) override;
  void StoreToBox(bool commit) override;
  bool OnInitDialog() override;
  bool OnKillActive() override;
  void OnOK() override;

 private:
  std::uint32_t event_id_ = 0;
  std::string user_, computer_, description_, data_;
};

using CBoxEvtEveLogPSheet = CBoxPSheet<CSigDeskBoxPSheetEvt, CBoxEvtEveLogPPage, CBoxEvtEveLogPPage2>;

}  // namespace tvbox
