// The two pages every box sheet shares: the common page (dialog 25004:
// box name, processing delay, log comment, notification sound, icon) in
// every sheet, and the event common page (dialog 25005: error processing,
// polling interval) in the sheets of event boxes.
#pragma once

#include <cstdint>
#include <string>

#include "gui/boxes/framework/page_model.h"

namespace tvbox {

class CBoxComm;

// Controls of dialog 25004.
enum : int {
  kIdBoxName = 1082,
  kIdDelayOn = 25003,
  kIdDelayLabel = 21003,
  kIdDelay = 25004,
  kIdDelaySpin = 25005,
  kIdDelayUnit = 5016,
  kIdCommentOn = 5017,
  kIdComment = 5013,
  kIdSoundOn = 5014,
  kIdIconFile = 1084,
  kIdIconBrowse = 8000,
  kIdIconList = 1083,
};
// Controls of dialog 25005.
enum : int {
  kIdEndEvent = 1013,
  kIdPassEvent = 1014,
  kIdIntervalLabel = 21007,
  kIdInterval = 25000,
  kIdIntervalSpin = 25001,
  kIdIntervalUnit = 5019,
};

// Units of the delay and the interval (list index): largest values and
// edit lengths.
struct UnitLimits {
  std::uint32_t largest;
  int digits;
};
// Minutes, seconds, milliseconds; any other unit has none.
bool LimitsOfUnit(std::int32_t unit, UnitLimits* out);
// Unit conversions (unsigned, truncating); another unit gives 0.
std::uint32_t ToMilliseconds(std::uint32_t v, std::int32_t unit);
std::uint32_t ToSeconds(std::uint32_t v, std::int32_t unit);
std::uint32_t ToMinutes(std::uint32_t v, std::int32_t unit);
// A value in one unit converted to another.
std::uint32_t ConvertUnit(std::uint32_t v, std::int32_t from, std::int32_t to);

class CBoxCommPPage : public CSigDeskBoxPPageBase {
 public:
  CBoxCommPPage();
  ~CBoxCommPPage() override;

  void LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) override;
  void StoreToBox(bool commit) override;
  bool OnInitDialog() override;
  bool OnKillActive() override;
  void OnOK() override;
  void OnNotify(int id, Notify what) override;

  const std::string& box_name() const { return name_; }

  void DisableIfReadOnly();
  void DisableBrowse();
  void BrowseIconFile();
  bool ApplyIconFile();
  bool CheckIconFile();
  void EnableDelay(bool on);
  bool CheckBoxName();
  bool CheckDelay(std::int32_t unit);
  bool ChangeDelayUnit(std::int32_t old_unit);

 private:
  CBoxComm* picker_ = nullptr;
  std::string icon_file_;
  std::int32_t delay_on_ = 0;
  std::uint32_t delay_value_ = 0;  // in the shown unit
  std::int32_t delay_unit_ = 2;
  std::int32_t comment_on_ = 0;
  std::string comment_;
  std::int32_t sound_on_ = 0;
  std::int32_t icon_index_ = 0;
  bool leaving_ = false;
  std::string name_;
};

class CBoxEvtCommPPage : public CSigDeskBoxPPageBase {
 public:
  CBoxEvtCommPPage();

  void LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) override;
  void StoreToBox(bool commit) override;
  bool OnInitDialog() override;
  bool OnKillActive() override;
  void OnOK() override;
  void OnNotify(int id, Notify what) override;

  void DisableIfReadOnly();
  bool CheckPolling(std::int32_t unit);
  bool ChangePollingUnit(std::int32_t old_unit);

 private:
  std::int32_t error_choice_ = 0;
  std::uint32_t interval_value_ = 0;  // in the shown unit
  std::uint32_t default_interval_ = 0;
  std::int32_t interval_unit_ = 1;
};

// The up-down control of an edit: one step up or down within its range,
// wrapping at the ends when the control wraps; the edit's text changes.
void StepUpDown(CSigDeskBoxPPageBase& page, int spin_id, int edit_id, int delta, bool wrap);

}  // namespace tvbox
