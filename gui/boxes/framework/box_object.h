// The box object: the base of the object a box library makes for one box
// of an event definition (CBoxPropDLL), reached by the console through the
// thirty exports. It holds what every box has (name, icon, error
// processing, delay, polling interval, log comment, sound), the host
// functions of the host block, the sheet of a running property dialog
// and the answers to the console's server-information questions; it
// writes and reads the common part of the save data and runs the dialog
// cycle for whatever sheet the box class makes. A box class adds its own
// properties, sheet and published names; action boxes (and the service
// event box) derive from CBoxPropDLLAct.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gui/boxes/framework/name_lists.h"
#include "gui/boxes/framework/plugin_api.h"
#include "libs/common/evdef/box_properties.h"
#include "libs/common/evdef/event_definition.h"

namespace tvbox {

class CSigDeskBoxPSheet;
class CBoxCommPPage;
class CBoxEvtCommPPage;

using tvevform::FormValue;
using tvevform::SpreadSlot;

inline constexpr char kCommonFormat[] = "%d%u%d%u%d%d%s%d";

class CBoxPropDLL {
 public:
  CBoxPropDLL();
  CBoxPropDLL(const CBoxPropDLL&) = delete;
  CBoxPropDLL& operator=(const CBoxPropDLL&) = delete;
  virtual ~CBoxPropDLL();

  virtual void Init(const HostBlock& host);
  virtual std::string GetBoxName() const { return name_; }
  virtual std::int32_t GetReserved() const { return reserved_; }
  virtual std::int32_t GetPIconIdx() const { return icon_index_; }
  virtual std::int32_t GetPErrProc() const { return error_choice_; }
  virtual std::string GetPIconFName() const { return icon_file_; }
  virtual bool IsOwnOtherData() const { return false; }
  virtual std::int32_t GetCommValue1() const { return delay_on_; }
  virtual std::uint32_t GetCommValue2() const { return delay_ms_; }
  virtual std::uint32_t GetInterval() const { return interval_ms_; }
  virtual std::uint32_t GetDefInterval() const { return default_interval_ms_; }
  virtual void SetBoxName(std::string name) { name_ = std::move(name); }
  virtual void SetPIconIdx(std::int32_t i) { icon_index_ = i; }
  virtual void SetPErrProc(std::int32_t c) { error_choice_ = c; }
  virtual void SetPIconFName(std::string f) { icon_file_ = std::move(f); }
  // 0 with a default interval stores the default.
  virtual void SetInterval(std::uint32_t ms);

  virtual CSigDeskBoxPSheet* CreatePropSheet() = 0;
  virtual std::int32_t DispPropDialog(std::uint8_t mode);
  virtual bool TakeSheetName(CSigDeskBoxPSheet* sheet);
  virtual void FixProp();
  virtual void CancelProp();
  virtual std::int32_t FormProp(std::string* out) = 0;
  virtual bool OpenProp(std::string data) = 0;
  virtual bool CopyCommProp(const CBoxPropDLL& from);
  virtual bool CopyOwnProp(const CBoxPropDLL& from) = 0;
  virtual bool ChkEssentiProp() { return true; }
  virtual bool BuildPNameList() = 0;
  virtual CPropNameList* GetPNameList() const { return names_; }
  virtual bool GetOtherDataName(std::string* out);
  virtual bool SetOtherDataName(std::string* name);
  virtual bool FormatOtherData(std::string* out);
  virtual bool SpreadOtherData(std::string* text);
  virtual bool FormatCommData(std::string* out);
  virtual bool SpreadCommData(std::string* text);
  virtual void GetParamServInfo(const std::uint32_t** codes, std::int32_t* count, std::uint8_t* for_lines);
  virtual bool SpreadServInfo(std::uint32_t code, std::string* text);
  virtual std::int32_t GetNListNumServInfo(std::int32_t name_index);
  virtual bool GetNListServInfo(CNameListComm** lists, std::int32_t name_index);
  virtual void FreeServInfo() {}

  const HostBlock& host() const { return host_; }
  const std::string& library_file() const { return host_.library_file; }
  CSigDeskBoxPSheet* sheet() const { return sheet_.get(); }

  // The common save elements, for the common pages and the tests: the
  // same eight the server reads of every box.
  evdef::CommonBoxData common() const;

 protected:
  // Own save data through the host's record formatter and parser: 0 and
  // true on success, 2 and false when the record cannot be built or read.
  std::int32_t FormatOwn(std::string* out, const char* format, const std::vector<FormValue>& values) const;
  bool SpreadOwn(std::string* data, const char* format, const std::vector<SpreadSlot>& into) const;
  // The library's published-name list from a table, built once and shared
  // by all box objects of the library (list is the library's own).
  bool UsePublishedNames(CPropNameList& list, std::span<const evbox::PublishedName> names);

  // Server information the box asks the console for (a constant table).
  const std::uint32_t* serv_codes_ = nullptr;
  std::int32_t serv_count_ = 0;
  std::uint8_t serv_for_lines_ = 0;
  std::uint32_t default_interval_ms_ = 0;
  std::uint32_t interval_ms_ = 0;

 private:
  friend class CBoxCommPPage;
  friend class CBoxEvtCommPPage;

  std::string name_;
  std::int32_t reserved_ = 0;
  std::int32_t icon_index_ = 0;
  std::int32_t error_choice_ = 0;  // 0 ends the event, 1 passes it through
  std::unique_ptr<CSigDeskBoxPSheet> sheet_;
  std::string icon_file_;
  CPropNameList* names_ = nullptr;
  std::int32_t delay_on_ = 0;
  std::uint32_t delay_ms_ = 0;
  std::int32_t delay_unit_ = 2;  // 0 minutes, 1 seconds, 2 milliseconds
  std::int32_t interval_unit_ = 1;
  std::int32_t comment_on_ = 0;
  std::string comment_;
  std::int32_t sound_on_ = 0;
  HostBlock host_;
};

// The base of action boxes: one published name, "戻り値".
class CBoxPropDLLAct : public CBoxPropDLL {
 public:
  bool BuildPNameList() override;
};

// A box class whose own save data is one struct of box_properties.h: its
// data record formatted and read through the struct's Values() and
// Slots(), copied whole.
template <typename Base, typename Props>
class CBoxWithProps : public Base {
 public:
  std::int32_t FormProp(std::string* out) override { return this->FormatOwn(out, Props::kFormat, props.Values()); }
  bool OpenProp(std::string data) override { return this->SpreadOwn(&data, Props::kFormat, props.Slots()); }
  bool CopyOwnProp(const CBoxPropDLL& from) override {
    props = static_cast<const CBoxWithProps&>(from).props;
    return true;
  }

  Props props;
};

// The help file path of every sheet of the library (set by the first box
// object that finds it empty).
const std::string& LibraryHelpFile();

}  // namespace tvbox
