/*
 * Edits a command that is retried until its exit value falls in a range. The page holds the exit
 * limits as text together with the radix they are written in, and the interval as a number
 * together with its unit; each pair must change together, or the same digits would mean another
 * value. LoadFromBox converts the stored values to this form and StoreToBox converts them back on
 * commit. In between, OnNotify converts the shown texts whenever the user switches radix or unit.
 */
#include "gui/boxes/tvbox-timer/timer_box.h"

#include <cstdio>

namespace tvbox {
namespace {

enum : int {
  kIdCommand = 1001,
  kIdBrowse = 1000,
  kIdParameters = 1008,
  kIdFolder = 1002,
  kIdFolderBrowse = 1003,
  kIdLow = 1009,
  kIdHigh = 1010,
  kIdHex = 1015,
  kIdDecimal = 1016,
  kIdInterval = 1004,
  kIdSpin = 1005,
  kIdUnit = 1017,
};

constexpr ControlSpec kControls[] = {
    {1012, CtlKind::kLabel, "ｺﾏﾝﾄﾞ(&C)", 10, 12, 70, 8},
    {kIdCommand, CtlKind::kEdit, "", 84, 10, 130, 14, kAsTyped, 256},
    {kIdBrowse, CtlKind::kButton, "参照", 217, 10, 28, 14},
    {21000, CtlKind::kLabel, "ﾊﾟﾗﾒｰﾀ(&P)", 10, 32, 70, 8},
    {kIdParameters, CtlKind::kEdit, "", 84, 30, 161, 14, kAsTyped, 256},
    {1011, CtlKind::kLabel, "実行ﾃﾞｨﾚｸﾄﾘ(&D)", 10, 52, 70, 8},
    {kIdFolder, CtlKind::kEdit, "", 84, 50, 130, 14, kAsTyped, 256},
    {kIdFolderBrowse, CtlKind::kButton, "参照", 217, 50, 28, 14},
    {1013, CtlKind::kLabel, "検出対象終了値(&R)", 10, 74, 72, 8},
    {kIdLow, CtlKind::kEdit, "", 84, 72, 60, 14, kUpper, 10},
    {1014, CtlKind::kLabel, "～", 148, 74, 10, 8},
    {kIdHigh, CtlKind::kEdit, "", 160, 72, 60, 14, kUpper, 10},
    {kIdHex, CtlKind::kRadio, "16進入力(&H)", 84, 92, 60, 10, kGroupStart},
    {kIdDecimal, CtlKind::kRadio, "10進入力(&E)", 150, 92, 60, 10},
    {1006, CtlKind::kLabel, "未検出時のﾘﾄﾗｲ間隔(&I)", 10, 114, 72, 8},
    {kIdInterval, CtlKind::kEdit, "", 84, 112, 50, 14, kDigits | kRight, 6},
    {kIdSpin, CtlKind::kSpin, "", 135, 112, 10, 14, 0, kIdInterval},
    {kIdUnit, CtlKind::kList, "分\n秒", 148, 112, 34, 40},
};
constexpr DialogSpec kDialog{25003, "指定項目", 255, 183, kControls};

CPropNameList g_names;

// Radix 0 gives upper-case hexadecimal and any other value decimal: 255 becomes "FF" or "255". The
// longest 32-bit result has ten digits, so the buffer is large enough.
std::string Shown(std::uint32_t v, std::int32_t radix) {
  char buf[16];
  std::snprintf(buf, sizeof buf, radix == 0 ? "%X" : "%u", v);
  return buf;
}

std::uint32_t Read(const std::string& text, std::int32_t radix) {
  // Stays 0 when the text does not begin with a number, as sscanf then leaves it untouched.
  unsigned v = 0;
  std::sscanf(text.c_str(), radix == 0 ? "%X" : "%u", &v);
  return v;
}

std::string Trimmed(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  // If a first non-blank character exists, a last one does too, so testing one position is enough;
  // a blank text gives an empty one.
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

CSigDeskBoxPSheet* CBoxEvtEveCom::CreatePropSheet() {
  return new (std::nothrow) CBoxEvtEveComPSheet("タイマプロパティ", 131250);
}
// An interval of 0 ms counts as not filled in.
bool CBoxEvtEveCom::ChkEssentiProp() { return !props.command.empty() && props.retry_ms != 0; }
bool CBoxEvtEveCom::BuildPNameList() { return UsePublishedNames(g_names, evbox::kTimerNames); }

CBoxEvtEveComPPage::CBoxEvtEveComPPage() : CSigDeskBoxPPageBase(kDialog) {}

void CBoxEvtEveComPPage::LoadFromBox(CBoxPropDLL* box, CSigDeskBoxPSheet* sheet) {
  CSigDeskBoxPPageBase::LoadFromBox(box, sheet);
  const evbox::TimerProps& p = static_cast<CBoxEvtEveCom*>(box)->props;
  command_ = p.command;
  parameters_ = p.parameters;
  folder_ = p.work_folder;
  unit_ = p.unit;
  // The division drops the remainder: 90000 ms in minutes shows as 1. An unknown unit shows 1 as
  // well.
  shown_interval_ = unit_ == 0 ? p.retry_ms / 60000 : unit_ == 1 ? p.retry_ms / 1000 : 1;
  radix_ = p.radix;
  low_text_ = Shown(p.low_exit, radix_);
  high_text_ = Shown(p.high_exit, radix_);
}

void CBoxEvtEveComPPage::StoreToBox(bool commit) {
  if (!commit) return;
  evbox::TimerProps& p = static_cast<CBoxEvtEveCom*>(box_)->props;
  p.command = command_;
  p.parameters = parameters_;
  p.work_folder = folder_;
  // The interval keeps its milliseconds unless the shown value or unit
  // changed (a value shown rounded is not written back rounded).
  const std::uint32_t loaded = p.unit == 0 ? p.retry_ms / 60000 : p.unit == 1 ? p.retry_ms / 1000 : 1;
  if (unit_ == 0 || unit_ == 1) {
    // With 90000 ms shown as 1 minute, an untouched page keeps 90000, while entering 2 stores
    // 120000. The comparison needs the old p.unit, so it must come before that is overwritten. The
    // largest entries, 16666 minutes or 999999 seconds, still fit 32 bits as milliseconds.
    if (unit_ != p.unit || shown_interval_ != loaded) p.retry_ms = shown_interval_ * (unit_ == 0 ? 60000u : 1000u);
  }
  p.unit = unit_;
  p.radix = radix_;
  // Must use the radix that OnOK stored along with these texts.
  p.low_exit = Read(low_text_, radix_);
  p.high_exit = Read(high_text_, radix_);
}

bool CBoxEvtEveComPPage::OnInitDialog() {
  SetText(kIdCommand, command_);
  SetText(kIdParameters, parameters_);
  SetText(kIdFolder, folder_);
  SetText(kIdLow, low_text_);
  SetText(kIdHigh, high_text_);
  SetChecked(kIdHex, radix_ == 0);
  SetChecked(kIdDecimal, radix_ != 0);
  SetText(kIdInterval, std::to_string(shown_interval_));
  SetSelection(kIdUnit, unit_);
  // Passing the same unit twice converts nothing and only sets the limits. The interval text has
  // to be in place already, because it is read and written back.
  SetupInterval(unit_, unit_);
  if (!editable()) EnableAll(false);
  if (!can_browse()) {
    Enable(kIdBrowse, false);
    Enable(kIdFolderBrowse, false);
  }
  return true;
}

bool CBoxEvtEveComPPage::SetupInterval(std::int32_t unit, std::int32_t previous) {
  std::uint32_t v = ReadUnsigned(Text(kIdInterval));
  if (unit == 1) {
    // 2 minutes become 120 seconds. The highest minute value gives 16666 * 60 = 999960, still
    // within the 999999 allowed for seconds.
    if (previous == 0) v *= 60;
    Ctl(kIdInterval).limit = 6;
    Ctl(kIdSpin).low = 1;
    Ctl(kIdSpin).high = 999999;
  } else if (unit == 0) {
    // Whole minutes only: 90 seconds become 1. Anything under a minute becomes 0, which
    // CheckInterval refuses when the page is left.
    if (previous == 1) v /= 60;
    Ctl(kIdInterval).limit = 6;
    Ctl(kIdSpin).low = 1;
    Ctl(kIdSpin).high = 16666;
  } else {
    // Another unit, such as the negative value of an empty selection, leaves the text and the
    // limits alone.
    return false;
  }
  SetText(kIdInterval, std::to_string(v));
  return true;
}

bool CBoxEvtEveComPPage::CheckInterval(std::int32_t unit) {
  std::uint32_t largest;
  if (unit == 0) largest = 16666;
  else if (unit == 1) largest = 999999;
  else return false;
  const std::string text = Text(kIdInterval);
  switch (box_->host().ChkNumStr(&text, largest)) {
    case 1: Warn("コマンド投入間隔が未入力です", kIdInterval); return false;
    case 2: Warn("コマンド投入間隔が不正です", kIdInterval); return false;
    case 3: Warn("コマンド投入間隔が範囲外です", kIdInterval); return false;
  }
  // The number check has only an upper bound, so zero needs its own test.
  if (ReadUnsigned(Trimmed(text)) == 0) {
    Warn("コマンド投入間隔が範囲外です", kIdInterval);
    return false;
  }
  return true;
}

bool CBoxEvtEveComPPage::CheckExitValue(int id, std::int32_t radix) {
  const std::string text = Text(id);
  // The host counts the bases the other way round from the page: 1 is hexadecimal there and 0
  // decimal. Its result 1, an empty text, passes here; OnKillActive asks for a filled field
  // separately.
  const int r = box_->host().ChkValDeciHex(&text, 0xFFFFFFFFu, radix == 0 ? 1 : 0, nullptr);
  if (r == 2 || r == 3) {
    Warn("入力項目が不適切です", id);
    return false;
  }
  return true;
}

bool CBoxEvtEveComPPage::SwitchRadix(std::int32_t to) {
  if (to == radix_) return true;
  const int base = radix_ == 0 ? 1 : 0;  // of the texts shown now
  std::string low, high;
  const std::string low_in = Text(kIdLow), high_in = Text(kIdHigh);
  // Both limits are checked and converted into temporaries before either field changes, so a
  // failure in the second cannot leave the two in different radixes. Example: "FF" turns into
  // "255" on the way to decimal.
  if (CheckExitValue(kIdLow, radix_) && CheckExitValue(kIdHigh, radix_) &&
      box_->host().ConvStrDeciHex(&low, &low_in, base) && box_->host().ConvStrDeciHex(&high, &high_in, base)) {
    // An empty field converts successfully but yields no text, so it is left alone.
    if (!low_in.empty()) SetText(kIdLow, low);
    if (!high_in.empty()) SetText(kIdHigh, high);
    radix_ = to;
    return true;
  }
  // The click has already moved the radio button; after a failure it returns to the radix the
  // texts are still in.
  SetChecked(kIdHex, radix_ == 0);
  SetChecked(kIdDecimal, radix_ != 0);
  return false;
}

void CBoxEvtEveComPPage::OnNotify(int id, Notify what) {
  static const std::string kFilter =
      PickerFilter({"実行ﾌｧｲﾙ(*.com;*.exe;*.bat;*.cmd)", "*.com;*.exe;*.bat;*.cmd", "すべてのﾌｧｲﾙ(*.*)", "*.*"});
  if (what == Notify::kClicked) {
    switch (id) {
      case kIdBrowse: BrowseFileAndFolder(kIdCommand, kIdFolder, "実行ﾌｧｲﾙ指定", &kFilter); return;
      case kIdFolderBrowse: BrowseFolder(kIdFolder); return;
      case kIdHex: SwitchRadix(0); return;
      case kIdDecimal: SwitchRadix(1); return;
    }
  }
  if (id == kIdUnit && what == Notify::kSelChange) {
    const std::int32_t now = Selection(kIdUnit);
    // At this point the list shows the new unit while unit_ still names the old one, which the
    // number is checked in and converted from. If either step fails, the list goes back to the old
    // unit.
    if (CheckInterval(unit_) && SetupInterval(now, unit_)) unit_ = now;
    else SetSelection(kIdUnit, unit_);
    return;
  }
  CSigDeskBoxPPageBase::OnNotify(id, what);
}

bool CBoxEvtEveComPPage::OnKillActive() {
  if (!editable()) return true;
  if (!CheckFilePath(kIdCommand, false) || !CheckInterval(unit_)) return false;
  if (!CheckRequired(kIdLow) || !CheckRequired(kIdHigh)) return false;
  const std::int32_t radix = Checked(kIdHex) ? 0 : 1;
  if (!CheckExitValue(kIdLow, radix) || !CheckExitValue(kIdHigh, radix)) return false;
  // The limits are compared as unsigned numbers, and equal ones are allowed, which accepts a
  // single exit value.
  if (Read(Text(kIdHigh), radix) < Read(Text(kIdLow), radix)) {
    Warn("入力項目が不適切です", kIdLow);
    return false;
  }
  return true;
}

void CBoxEvtEveComPPage::OnOK() {
  command_ = Text(kIdCommand);
  parameters_ = Text(kIdParameters);
  folder_ = Text(kIdFolder);
  low_text_ = Text(kIdLow);
  high_text_ = Text(kIdHigh);
  radix_ = Checked(kIdHex) ? 0 : 1;
  shown_interval_ = ReadUnsigned(Text(kIdInterval));
  // Taken together with the interval, so StoreToBox multiplies by the factor of the unit it was
  // entered in.
  unit_ = Selection(kIdUnit);
}

}  // namespace tvbox
