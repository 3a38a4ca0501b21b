/*
 * Moves the settings of a box into two dialog pages and back, with the page's own fields as a
 * buffer between box and controls. LoadFromBox fills the fields, OnInitDialog writes them to the
 * controls, OnNotify reacts to the user, OnKillActive checks, OnOK reads the controls back and
 * StoreToBox writes the box. The steps depend on that order: StoreToBox sees only what OnOK has
 * collected. Times are held by the box in milliseconds and shown in a chosen unit, so both pages
 * share the conversion and limit functions at the top.
 */
#include "gui/boxes/framework/common_pages.h"

#include "gui/boxes/framework/box_object.h"
#include "platform/text/text.h"

namespace tvbox {
namespace {

// The position of a line is the unit index the switches below work with: 0, 1 and 2. A changed
// order here would give stored units another meaning.
constexpr const char kUnits[] = "分\n秒\nミリ秒";

// Row order matters: the widget layer ties a label to the control in the row right after it, for
// its access key. In a spin row the last number is the id of the partner edit, not a length.
constexpr ControlSpec kCommonControls[] = {
    {21001, CtlKind::kLabel, "ﾎﾞｯｸｽ名(&N)", 14, 15, 81, 10},
    {kIdBoxName, CtlKind::kEdit, "", 106, 13, 135, 14, 0, 64},
    {21002, CtlKind::kLabel, "遅延設定", 14, 34, 53, 8},
    {kIdDelayOn, CtlKind::kCheck, "遅延時間を設定する(&W)", 106, 33, 135, 10},
    {kIdDelayLabel, CtlKind::kLabel, "遅延時間(&T)", 28, 52, 55, 8},
    {kIdDelay, CtlKind::kEdit, "", 106, 49, 45, 14, kDigits | kRight, 9},
    {kIdDelaySpin, CtlKind::kSpin, "", 153, 49, 10, 14, kWrap, kIdDelay},
    {kIdDelayUnit, CtlKind::kList, kUnits, 165, 49, 34, 47},
    {5012, CtlKind::kLabel, "ﾛｸﾞ表示ｺﾒﾝﾄ設定", 14, 70, 83, 8},
    {kIdCommentOn, CtlKind::kCheck, "ｺﾒﾝﾄをﾛｸﾞに表示する(&D)", 106, 69, 87, 10},
    {5018, CtlKind::kLabel, "ﾛｸﾞ表示ｺﾒﾝﾄ(&C)", 28, 88, 74, 8},
    {kIdComment, CtlKind::kEdit, "", 106, 85, 135, 14, 0, 256},
    {5015, CtlKind::kLabel, "通知音設定", 14, 107, 57, 8},
    {kIdSoundOn, CtlKind::kCheck, "通知音有り(&S)", 107, 106, 72, 10},
    {21004, CtlKind::kLabel, "ｱｲｺﾝﾌｧｲﾙ名(&R)", 14, 125, 87, 8},
    {kIdIconFile, CtlKind::kEdit, "", 106, 123, 108, 14, kAsTyped, 256},
    {kIdIconBrowse, CtlKind::kButton, "参照", 217, 123, 24, 14},
    {21005, CtlKind::kLabel, "ｱｲｺﾝ(&I)", 14, 145, 56, 8},
    {kIdIconList, CtlKind::kIconList, "", 106, 143, 44, 98},
};
constexpr DialogSpec kCommonDialog{25004, "共通項目", 255, 183, kCommonControls};

// The second radio button joins the group begun by kGroupStart only because its row follows
// directly; a row of another kind between them would split the pair and both could be checked.
constexpr ControlSpec kEventControls[] = {
    {21006, CtlKind::kLabel, "ｴﾗｰ時指定", 14, 13, 57, 8},
    {kIdEndEvent, CtlKind::kRadio, "ｲﾍﾞﾝﾄ終了(&E)", 107, 13, 83, 10, kGroupStart},
    {kIdPassEvent, CtlKind::kRadio, "ｲﾍﾞﾝﾄｽﾙｰ(&T)", 107, 28, 81, 10},
    {kIdIntervalLabel, CtlKind::kLabel, "ﾎﾟｰﾘﾝｸﾞ間隔(&P)", 14, 51, 83, 8},
    {kIdInterval, CtlKind::kEdit, "", 107, 48, 49, 14, kDigits | kRight, 9},
    {kIdIntervalSpin, CtlKind::kSpin, "", 157, 48, 10, 14, kWrap, kIdInterval},
    {kIdIntervalUnit, CtlKind::kList, kUnits, 169, 49, 34, 47},
};
constexpr DialogSpec kEventDialog{25005, "ｲﾍﾞﾝﾄ共通項目", 218, 77, kEventControls};

// The leading digits of a text (up to nine), as the pages read numbers.
std::uint32_t ReadDigits(const std::string& text) {
  std::uint32_t v = 0;
  int n = 0;
  for (char c : text) {
    // Nine digits give at most 999999999, which fits 32 bits, while a tenth could overflow. "12a5"
    // reads as 12; an empty text or one with a leading blank reads as 0.
    if (c < '0' || c > '9' || n == 9) break;
    v = v * 10 + std::uint32_t(c - '0');
    ++n;
  }
  return v;
}

// Milliseconds in one unit. The 0 for an unknown unit is a marker that the callers test before
// they convert or store.
std::uint32_t Factor(std::int32_t unit) {
  switch (unit) {
    case 0: return 60000;
    case 1: return 1000;
    case 2: return 1;
  }
  return 0;
}

std::string Trimmed(const std::string& s) {
  // On an empty or blank text both searches fail together, so the test of b alone keeps the
  // subtraction from running on npos.
  std::size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

// The largest values keep each product in milliseconds below 1000000000: 16666 minutes are
// 999960000. They therefore also fit the int range of the spin control. The digit count only
// limits typing: 99999 minutes fits six digits and is left to the range check. On false, out is
// untouched.
bool LimitsOfUnit(std::int32_t unit, UnitLimits* out) {
  switch (unit) {
    case 0: *out = {16666, 6}; return true;
    case 1: *out = {999999, 6}; return true;
    case 2: *out = {999999999, 9}; return true;
  }
  return false;
}

// The product wraps beyond 32 bits, from 71583 minutes up, so values are to be held within
// LimitsOfUnit first.
std::uint32_t ToMilliseconds(std::uint32_t v, std::int32_t unit) {
  switch (unit) {
    case 0: return v * 60000u;
    case 1: return v * 1000u;
    case 2: return v;
  }
  return 0;
}
std::uint32_t ToSeconds(std::uint32_t v, std::int32_t unit) {
  switch (unit) {
    case 0: return v * 60u;
    case 1: return v;
    case 2: return v / 1000u;
  }
  return 0;
}
std::uint32_t ToMinutes(std::uint32_t v, std::int32_t unit) {
  switch (unit) {
    case 0: return v;
    case 1: return v / 60u;
    case 2: return v / 60000u;
  }
  return 0;
}
// Converting to a larger unit loses the remainder: 90000 ms become 1 minute, and back again 60000
// ms. StoreToBox on both pages compares before writing because of this.
std::uint32_t ConvertUnit(std::uint32_t v, std::int32_t from, std::int32_t to) {
  switch (to) {
    case 0: return ToMinutes(v, from);
    case 1: return ToSeconds(v, from);
    case 2: return ToMilliseconds(v, from);
  }
  return 0;
}

void StepUpDown(CSigDeskBoxPPageBase& page, int spin_id, int edit_id, int delta, bool wrap) {
  const ControlState& spin = page.Ctl(spin_id);
  long long v = ReadDigits(page.Text(edit_id)) + delta;
  // With a range of 1 to 999999, a step up from 999999 gives 1 when wrapping and stays at 999999
  // otherwise.
  if (v > spin.high) v = wrap ? spin.low : spin.high;
  if (v < spin.low) v = wrap ? spin.high : spin.low;
  page.SetText(edit_id, std::to_string(v));
}

// ---- common page -----------------------------------------------------------

CBoxCommPPage::CBoxCommPPage() : CSigDeskBoxPPageBase(kCommonDialog) {}
// Ends a picker that StoreToBox did not get to end. As StoreToBox clears picker_, none is ended
// twice. The box is used here, so it must still exist while a picker is held.
CBoxCommPPage::~CBoxCommPPage() {
  if (picker_ && box_ && box_->host().EndIconCBox) box_->host().EndIconCBox(picker_);
}

void CBoxCommPPage::LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) {
  CSigDeskBoxPPageBase::LoadFromBox(box, sheet);
  picker_ = nullptr;
  leaving_ = false;
  name_ = box->name_;
  delay_on_ = box->delay_on_;
  delay_unit_ = box->delay_unit_;
  comment_on_ = box->comment_on_;
  comment_ = box->comment_;
  sound_on_ = box->sound_on_;
  icon_index_ = box->icon_index_;
  icon_file_ = box->icon_file_;
  // Needs delay_unit_ from above. 1500 ms with unit 1 show as 1; an unknown unit shows 0.
  delay_value_ = ConvertUnit(box->delay_ms_, 2, delay_unit_);
}

bool CBoxCommPPage::OnInitDialog() {
  Ctl(kIdBoxName).limit = 64;
  SetText(kIdBoxName, name_);
  SetChecked(kIdDelayOn, delay_on_ == 1);
  SetText(kIdDelay, std::to_string(delay_value_));
  SetSelection(kIdDelayUnit, delay_unit_);
  // Called with the unit already selected, so the number stays as it is and only the edit length
  // and spin range are set. The text and the selection must be in place first, because both are
  // read back from the controls.
  ChangeDelayUnit(delay_unit_);
  EnableDelay(delay_on_ == 1);
  SetChecked(kIdCommentOn, comment_on_ == 1);
  Ctl(kIdComment).limit = 256;
  SetText(kIdComment, comment_);
  Enable(kIdComment, comment_on_ == 1);
  SetChecked(kIdSoundOn, sound_on_ == 1);
  SetText(kIdIconFile, icon_file_);
  Ctl(kIdIconFile).limit = 256;
  SetSelection(kIdIconList, icon_index_);
  // The host fills a real combo box, which only the effects can supply. Without one, or without
  // the host function, picker_ stays null and the later picker calls are skipped.
  QComboBox* combo = effects().IconCombo(*this, kIdIconList);
  if (combo && box_->host().InitIconCBox)
    picker_ = box_->host().InitIconCBox(&box_->library_file(), &icon_file_, combo, icon_index_);
  // Comes after the Enable calls above, which could otherwise turn controls of a read-only page on
  // again.
  DisableIfReadOnly();
  DisableBrowse();
  return true;
}

void CBoxCommPPage::DisableIfReadOnly() {
  if (!editable()) EnableAll(false);
}

void CBoxCommPPage::DisableBrowse() {
  if (!can_browse()) Enable(kIdIconBrowse, false);
}

void CBoxCommPPage::EnableDelay(bool on) {
  for (int id : {kIdDelayLabel, kIdDelay, kIdDelaySpin, kIdDelayUnit}) Enable(id, on);
}

bool CBoxCommPPage::OnKillActive() {
  if (!CheckBoxName()) return false;
  // A delay that is switched off is not checked, so a bad number in the disabled edit does not
  // hold the user on the page.
  if (delay_on_ == 1 && !CheckDelay(delay_unit_)) return false;
  // Set before the file name is applied, so that the focus loss which can follow from the file
  // edit does not apply the same name a second time. OnNotify clears it.
  leaving_ = true;
  return ApplyIconFile();
}

bool CBoxCommPPage::CheckBoxName() {
  if (platform::FindChar(Text(kIdBoxName), ';') == platform::npos) return true;
  Warn("ボックス名に不正な文字が含まれています", kIdBoxName);
  return false;
}

// The unit is the one the text was typed in, which during a unit change is the old one. The host's
// checker answers 2 for a malformed number and 3 for one out of range; other answers pass, as does
// a host without a checker. An unknown unit fails without a message.
bool CBoxCommPPage::CheckDelay(std::int32_t unit) {
  UnitLimits lim;
  if (!LimitsOfUnit(unit, &lim)) return false;
  const std::string text = Text(kIdDelay);
  const ChkNumStrFn check = box_->host().ChkNumStr;
  const int r = check ? check(&text, lim.largest) : 0;
  if (r == 2) {
    Warn("処理遅延時間が不正です", kIdDelay);
    return false;
  }
  if (r == 3) {
    Warn("処理遅延時間が範囲外です", kIdDelay);
    return false;
  }
  return true;
}

// The list already shows the new unit when this runs, so the old one has to come from the caller.
// On an unknown new unit nothing is changed.
bool CBoxCommPPage::ChangeDelayUnit(std::int32_t old_unit) {
  const std::int32_t now = Selection(kIdDelayUnit);
  UnitLimits lim;
  if (!LimitsOfUnit(now, &lim)) return false;
  // A number within the old unit's limit stays within the new one's: 999999999 ms become 999999 s
  // or 16666 minutes, and 16666 minutes become 999960 s.
  const std::uint32_t v = ConvertUnit(ReadDigits(Text(kIdDelay)), old_unit, now);
  Ctl(kIdDelay).limit = lim.digits;
  Ctl(kIdDelaySpin).low = 0;
  Ctl(kIdDelaySpin).high = int(lim.largest);
  SetText(kIdDelay, std::to_string(v));
  return true;
}

bool CBoxCommPPage::CheckIconFile() {
  const std::string text = Text(kIdIconFile);
  const ChkFPathNameFn check = box_->host().ChkFPathName;
  const int r = check ? check(&text) : 0;
  if (r == 2) {
    Warn("ファイル名に無効な文字が含まれています", kIdIconFile);
    return false;
  }
  if (r == 3) {
    Warn("指定ファイル名が長すぎます", kIdIconFile);
    return false;
  }
  return true;
}

// Fails only when the name is refused. With no picker to tell, the name still counts as applied,
// so the page can be left.
bool CBoxCommPPage::ApplyIconFile() {
  if (!CheckIconFile()) return false;
  const std::string file = Text(kIdIconFile);
  if (picker_ && box_->host().SetIconCBox) box_->host().SetIconCBox(picker_, &file);
  return true;
}

void CBoxCommPPage::BrowseIconFile() {
  static const std::string kFilter = PickerFilter({"ｱｲｺﾝﾌｧｲﾙ(*.ico)", "*.ico", "画像ﾌｧｲﾙ(*.bmp;*.png;*.gif;*.jpg)",
                                                   "*.bmp;*.png;*.gif;*.jpg;*.jpeg", "すべてのﾌｧｲﾙ(*.*)", "*.*"});
  std::string path;
  if (effects().PickFile(&path, "ｱｲｺﾝﾌｧｲﾙ指定", kFilter) != 1) return;
  // The same 256 as the edit's limit, counted in bytes: a path made only of two-byte characters is
  // refused beyond 128 of them.
  if (path.size() > 256) {
    Warn("指定ファイル名が長すぎます", kIdIconFile);
    return;
  }
  if (!path.empty()) SetText(kIdIconFile, path);
  if (picker_ && box_->host().SetIconCBox) box_->host().SetIconCBox(picker_, &path);
}

void CBoxCommPPage::OnNotify(int id, Notify what) {
  switch (id) {
    case kIdIconBrowse:
      if (what == Notify::kClicked) BrowseIconFile();
      return;
    case kIdIconFile:
      if (what == Notify::kKillFocus) {
        if (!leaving_) ApplyIconFile();
        leaving_ = false;
      }
      return;
    case kIdDelayOn:
      if (what == Notify::kClicked) {
        // Flips the field instead of reading the control; the two agree because OnInitDialog
        // starts both from the same value. OnKillActive relies on the field being current before
        // OnOK runs.
        delay_on_ = delay_on_ == 1 ? 0 : 1;
        EnableDelay(delay_on_ == 1);
      }
      return;
    case kIdDelayUnit:
      if (what == Notify::kSelChange) {
        // Both calls need the old unit, so delay_unit_ moves only after they succeed. If the
        // number is bad in the old unit, the list goes back to it and the text stays for
        // correction.
        if (CheckDelay(delay_unit_) && ChangeDelayUnit(delay_unit_)) delay_unit_ = Selection(kIdDelayUnit);
        else SetSelection(kIdDelayUnit, delay_unit_);
      }
      return;
    case kIdCommentOn:
      if (what == Notify::kClicked) Enable(kIdComment, Checked(kIdCommentOn));
      return;
  }
  CSigDeskBoxPPageBase::OnNotify(id, what);
}

void CBoxCommPPage::OnOK() {
  name_ = Text(kIdBoxName);
  delay_on_ = Checked(kIdDelayOn) ? 1 : 0;
  delay_value_ = ReadDigits(Text(kIdDelay));
  delay_unit_ = Selection(kIdDelayUnit);
  comment_on_ = Checked(kIdCommentOn) ? 1 : 0;
  comment_ = Text(kIdComment);
  sound_on_ = Checked(kIdSoundOn) ? 1 : 0;
  icon_file_ = Text(kIdIconFile);
  icon_index_ = Selection(kIdIconList);
}

void CBoxCommPPage::StoreToBox(bool commit) {
  // The box name is not written here; box_name() hands it out instead.
  if (commit) {
    box_->delay_on_ = delay_on_;
    // The delay is kept to the millisecond unless the user changed what
    // the page showed: a value shown rounded in a larger unit is not
    // written back rounded.
    if (delay_on_ == 1 && Factor(delay_unit_) != 0 &&
        (delay_unit_ != box_->delay_unit_ || delay_value_ != ConvertUnit(box_->delay_ms_, 2, delay_unit_)))
      box_->delay_ms_ = delay_value_ * Factor(delay_unit_);
    // Must follow the comparison above, which needs the unit the box had. 1500 ms shown as 1 s
    // stay 1500 if untouched, and become 2000 if the user enters 2.
    box_->delay_unit_ = delay_unit_;
    box_->comment_on_ = comment_on_;
    box_->comment_ = comment_;
    box_->sound_on_ = sound_on_;
    box_->icon_index_ = icon_index_;
    box_->icon_file_ = icon_file_;
  }
  // Runs on cancel too, since the picker was opened for the page and not for the stored result.
  if (picker_ && box_->host().EndIconCBox) box_->host().EndIconCBox(picker_);
  picker_ = nullptr;
}

// ---- event common page -------------------------------------------------

CBoxEvtCommPPage::CBoxEvtCommPPage() : CSigDeskBoxPPageBase(kEventDialog) {}

void CBoxEvtCommPPage::LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) {
  CSigDeskBoxPPageBase::LoadFromBox(box, sheet);
  error_choice_ = box->error_choice_;
  interval_unit_ = box->interval_unit_;
  default_interval_ = box->default_interval_ms_;
  // 500 ms in seconds give 0 here, which OnInitDialog takes as the sign to show the default. An
  // unknown unit gives 1, so that it is not mistaken for that case.
  interval_value_ = Factor(interval_unit_) ? ConvertUnit(box->interval_ms_, 2, interval_unit_) : 1;
}

bool CBoxEvtCommPPage::OnInitDialog() {
  SetChecked(kIdEndEvent, error_choice_ == 0);
  SetChecked(kIdPassEvent, error_choice_ != 0);
  // A zero default turns polling off for the whole page: the controls are disabled and show 0,
  // OnKillActive skips the check and OnOK keeps 0.
  if (default_interval_ != 0) {
    // A stored interval below one shown unit shows the box's default in
    // that unit (at least 1), not the default's milliseconds.
    std::uint32_t shown = interval_value_;
    if (shown == 0) {
      shown = Factor(interval_unit_) ? ConvertUnit(default_interval_, 2, interval_unit_) : default_interval_;
      // With seconds shown, a default of 3000 ms gives 3, while one of 500 ms truncates to 0 and
      // is raised to 1.
      if (shown == 0) shown = 1;
    }
    SetText(kIdInterval, std::to_string(shown));
  } else {
    for (int id : {kIdIntervalLabel, kIdInterval, kIdIntervalSpin, kIdIntervalUnit}) Enable(id, false);
    SetText(kIdInterval, "0");
  }
  SetSelection(kIdIntervalUnit, interval_unit_);
  ChangePollingUnit(interval_unit_);
  DisableIfReadOnly();
  return true;
}

void CBoxEvtCommPPage::DisableIfReadOnly() {
  if (!editable()) EnableAll(false);
}

bool CBoxEvtCommPPage::OnKillActive() { return default_interval_ == 0 || CheckPolling(interval_unit_); }

bool CBoxEvtCommPPage::CheckPolling(std::int32_t unit) {
  UnitLimits lim;
  if (!LimitsOfUnit(unit, &lim)) return false;
  const std::string text = Text(kIdInterval);
  const ChkNumStrFn check = box_->host().ChkNumStr;
  const int r = check ? check(&text, lim.largest) : 0;
  if (r == 2) {
    Warn("ポーリング間隔が不正です", kIdInterval);
    return false;
  }
  // ReadDigits stops at a blank, so " 5" is trimmed to read as 5. An empty text or a zero is
  // refused as out of range, even when the host has no checker.
  if (r == 3 || ReadDigits(Trimmed(text)) < 1) {
    Warn("ポーリング間隔が範囲外です", kIdInterval);
    return false;
  }
  return true;
}

bool CBoxEvtCommPPage::ChangePollingUnit(std::int32_t old_unit) {
  const std::int32_t now = Selection(kIdIntervalUnit);
  UnitLimits lim;
  if (!LimitsOfUnit(now, &lim)) return false;
  // Truncation can go below the spin's low end: 500 ms changed to seconds show 0, which
  // CheckPolling refuses when the user leaves the page or changes the unit again.
  const std::uint32_t v = ConvertUnit(ReadDigits(Text(kIdInterval)), old_unit, now);
  Ctl(kIdInterval).limit = lim.digits;
  Ctl(kIdIntervalSpin).low = 1;
  Ctl(kIdIntervalSpin).high = int(lim.largest);
  SetText(kIdInterval, std::to_string(v));
  return true;
}

void CBoxEvtCommPPage::OnNotify(int id, Notify what) {
  if (id == kIdIntervalUnit && what == Notify::kSelChange) {
    if (CheckPolling(interval_unit_) && ChangePollingUnit(interval_unit_)) interval_unit_ = Selection(kIdIntervalUnit);
    else SetSelection(kIdIntervalUnit, interval_unit_);
    return;
  }
  CSigDeskBoxPPageBase::OnNotify(id, what);
}

void CBoxEvtCommPPage::OnOK() {
  error_choice_ = Checked(kIdEndEvent) ? 0 : 1;
  interval_value_ = default_interval_ != 0 ? ReadDigits(Text(kIdInterval)) : 0;
}

void CBoxEvtCommPPage::StoreToBox(bool commit) {
  if (!commit) return;
  box_->error_choice_ = error_choice_;
  // Saved before the box's unit is overwritten, because the comparison below has to know whether
  // the unit changed.
  const std::int32_t loaded_unit = box_->interval_unit_;
  box_->interval_unit_ = interval_unit_;
  const std::uint32_t f = Factor(interval_unit_);
  // With an unknown unit the error choice and the unit are stored, but the interval keeps its
  // milliseconds.
  if (f == 0) return;
  // As the delay: the interval keeps its milliseconds unless the shown
  // value or unit changed.
  if (interval_unit_ == loaded_unit && interval_value_ == ConvertUnit(box_->interval_ms_, 2, interval_unit_) &&
      box_->interval_ms_ != 0)
    return;
  // A stored 500 ms in seconds was shown as the default, so confirming the page with a default of
  // 3000 ms stores 3000, even if nothing was typed.
  box_->SetInterval(interval_value_ * f);
}

}  // namespace tvbox
