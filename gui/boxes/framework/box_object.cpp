/*
 * Carries a box object through its setup, its property dialog and its common save data, and
 * publishes its value names. Init must come before saving or loading, because the record functions
 * are reached through the host block it copies. DispPropDialog leaves its sheet in sheet_, and
 * FixProp or CancelProp then applies it with true or false and frees it. The help file path and
 * the action name list are shared by the library's box objects.
 */
#include "gui/boxes/framework/box_object.h"

#include "gui/boxes/framework/common_pages.h"
#include "gui/boxes/framework/page_model.h"

namespace tvbox {
namespace {
std::string g_help_file;
CPropNameList g_action_names;
}  // namespace

const std::string& LibraryHelpFile() { return g_help_file; }

CBoxPropDLL::CBoxPropDLL() = default;
// Defined here because the header only declares CSigDeskBoxPSheet, and unique_ptr needs the full
// type to delete the sheet.
CBoxPropDLL::~CBoxPropDLL() = default;

void CBoxPropDLL::Init(const HostBlock& host) {
  host_ = host;
  // Position 19 (the client API library) is not kept.
  host_.api_library_path = nullptr;
  icon_index_ = 0;
  error_choice_ = 0;
  // An empty path leaves the shared one empty, so a later box can still supply it.
  if (g_help_file.empty() && host.help_file_path != nullptr) g_help_file = *host.help_file_path;
}

void CBoxPropDLL::SetInterval(std::uint32_t ms) {
  if (ms == 0 && default_interval_ms_ != 0) ms = default_interval_ms_;
  interval_ms_ = ms;
}

std::int32_t CBoxPropDLL::DispPropDialog(std::uint8_t mode) {
  std::unique_ptr<CSigDeskBoxPSheet> sheet(CreatePropSheet());
  if (!sheet) return -1;
  sheet->InitSheet(this, mode);
  SheetRunner run = GetSheetRunner();
  const int result = run ? run(*sheet) : 2;
  // Replaces, and so destroys, a sheet from an earlier dialog that neither FixProp nor CancelProp
  // has closed.
  sheet_ = std::move(sheet);
  // Runs whatever the result was, so after a cancel box_name() must still give the old name.
  TakeSheetName(sheet_.get());
  return result;
}

bool CBoxPropDLL::TakeSheetName(CSigDeskBoxPSheet* sheet) {
  name_ = sheet->common_page().box_name();
  return true;
}

void CBoxPropDLL::FixProp() {
  if (!sheet_) return;
  sheet_->ApplySheet(true);
  sheet_.reset();
}

void CBoxPropDLL::CancelProp() {
  if (!sheet_) return;
  sheet_->ApplySheet(false);
  sheet_.reset();
}

// The name, icon, error choice and default interval stay the target's own.
bool CBoxPropDLL::CopyCommProp(const CBoxPropDLL& from) {
  delay_on_ = from.delay_on_;
  delay_ms_ = from.delay_ms_;
  delay_unit_ = from.delay_unit_;
  interval_ms_ = from.interval_ms_;
  interval_unit_ = from.interval_unit_;
  comment_on_ = from.comment_on_;
  comment_ = from.comment_;
  sound_on_ = from.sound_on_;
  return true;
}

bool CBoxPropDLL::GetOtherDataName(std::string* out) {
  if (out) out->clear();
  return true;
}
bool CBoxPropDLL::SetOtherDataName(std::string*) { return true; }
bool CBoxPropDLL::FormatOtherData(std::string* out) {
  if (out) out->clear();
  return true;
}
bool CBoxPropDLL::SpreadOtherData(std::string*) { return true; }

bool CBoxPropDLL::FormatCommData(std::string* out) {
  if (out == nullptr || host_.FormatRecData == nullptr) return false;
  // Must keep the order of kCommonFormat and of the slots in SpreadCommData, or saved values read
  // back into the wrong members.
  const FormValue v[] = {
      delay_on_, delay_ms_, delay_unit_, interval_ms_, interval_unit_, comment_on_, std::string_view(comment_),
      sound_on_};
  return host_.FormatRecData(out, kCommonFormat, v, std::size(v));
}

bool CBoxPropDLL::SpreadCommData(std::string* text) {
  if (text == nullptr || host_.SpreadRecData == nullptr) return false;
  // The interval goes straight into the member, past SetInterval, so a saved 0 stays 0 and does
  // not become the default.
  const SpreadSlot s[] = {&delay_on_,      &delay_ms_,   &delay_unit_, &interval_ms_,
                          &interval_unit_, &comment_on_, &comment_,    &sound_on_};
  return host_.SpreadRecData(text, kCommonFormat, s, std::size(s));
}

void CBoxPropDLL::GetParamServInfo(const std::uint32_t** codes, std::int32_t* count, std::uint8_t* for_lines) {
  if (codes) *codes = serv_codes_;
  if (count) *count = serv_count_;
  if (for_lines) *for_lines = serv_for_lines_;
}

bool CBoxPropDLL::SpreadServInfo(std::uint32_t, std::string*) { return true; }
std::int32_t CBoxPropDLL::GetNListNumServInfo(std::int32_t) { return 0; }
bool CBoxPropDLL::GetNListServInfo(CNameListComm** lists, std::int32_t) {
  if (lists) lists[0] = nullptr;
  return true;
}

evdef::CommonBoxData CBoxPropDLL::common() const {
  return {delay_on_, delay_ms_, delay_unit_, interval_ms_, interval_unit_, comment_on_, comment_, sound_on_};
}

std::int32_t CBoxPropDLL::FormatOwn(std::string* out, const char* format, const std::vector<FormValue>& values) const {
  if (out == nullptr || host_.FormatRecData == nullptr) return 2;
  return host_.FormatRecData(out, format, values.data(), values.size()) ? 0 : 2;
}

bool CBoxPropDLL::SpreadOwn(std::string* data, const char* format, const std::vector<SpreadSlot>& into) const {
  if (data == nullptr || host_.SpreadRecData == nullptr) return false;
  return host_.SpreadRecData(data, format, into.data(), into.size());
}

// A list that already has entries is taken as it is, so the table matters only until the first
// successful build. Each failure here empties the list again, which lets the next box retry
// instead of sharing a half-built one; names_ then stays unchanged.
bool CBoxPropDLL::UsePublishedNames(CPropNameList& list, std::span<const evbox::PublishedName> names) {
  if (list.GetCount() == 0) {
    std::vector<const char*> texts;
    std::vector<std::uint32_t> flags;
    for (const evbox::PublishedName& n : names) {
      texts.push_back(n.name);
      flags.push_back(n.flags);
    }
    if (list.SetNames(texts) != int(texts.size())) {
      list.DeleteAll();
      return false;
    }
    list.SetFlagsAll(flags);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i].limit != 256) list.SetLimit(std::uint32_t(i), names[i].limit);
      if (!names[i].values.empty() &&
          list.GetElem(std::uint32_t(i))->values.SetNames(names[i].values) != int(names[i].values.size())) {
        list.DeleteAll();
        return false;
      }
    }
  }
  names_ = &list;
  return true;
}

bool CBoxPropDLLAct::BuildPNameList() { return UsePublishedNames(g_action_names, evbox::kActionNames); }

}  // namespace tvbox
