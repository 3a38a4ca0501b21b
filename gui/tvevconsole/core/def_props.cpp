/*
 * Carries a definition's name and retry settings into the property form and back, and words its
 * status for display. The definition gives the interval in milliseconds while the form shows it in
 * a chosen unit. FormOf fills the form, CheckForm must accept it, and only then may ApplyForm
 * write it back.
 */
#include "gui/tvevconsole/core/def_props.h"

#include "gui/tvevconsole/core/document.h"

namespace evconsole {

// Each limit stays below 1,000,000,000 ms (16666 minutes are 999,960,000), so an interval within
// it never reaches the cap in ToMilliseconds.
std::uint32_t UnitMaximum(int unit) { return unit == 0 ? 16666 : unit == 1 ? 999999 : 999999999; }

std::uint32_t ToMilliseconds(std::uint32_t value, int unit) {
  // The 64-bit product cannot wrap: 71583 minutes give 4,294,980,000, too much for 32 bits, and
  // are capped at 0xFFFFFFFF.
  const std::uint64_t ms = unit == 0 ? std::uint64_t(value) * 60000 : unit == 1 ? std::uint64_t(value) * 1000 : value;
  return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(ms);
}

std::uint32_t ToUnit(std::uint32_t value, int from, int to) {
  const std::uint64_t ms = ToMilliseconds(value, from);
  // Division rounds down, so 90000 ms become 1 minute.
  const std::uint64_t v = to == 0 ? ms / 60000 : to == 1 ? ms / 1000 : ms;
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(v);
}

DefPropsForm FormOf(const CEveDrivData& def) {
  DefPropsForm f;
  f.name = def.name();
  f.retry_count = std::to_string(def.retry_count());
  f.unit = def.retry_unit() >= 0 && def.retry_unit() <= 2 ? def.retry_unit() : 1;
  f.interval = std::to_string(ToUnit(def.retry_ms(), 2, f.unit));
  return f;
}

std::string CheckInterval(const std::string& interval, int unit, const NumberCheck& check) {
  // Without a check function the interval counts as not a number and is refused.
  switch (check ? check(interval, UnitMaximum(unit)) : 2) {
    case 0: return "";
    case 1: return "リトライ間隔が未入力です";
    case 3: return "リトライ間隔が範囲外です";
    default: return "リトライ間隔が不正です";
  }
}

std::string CheckRetryCount(const std::string& count) {
  // Digits only, read as an unsigned number; its range then. A text too
  // long for any count is out of range, not wrapped.
  if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos)
    return "正の整数を入力してください。";
  // Leading zeros do not count: 0007 is 7, and 0000 is accepted as 0. More than four remaining
  // digits are refused before stoul, which throws on a number too large for it.
  const std::size_t first = count.find_first_not_of('0');
  if (first != std::string::npos && (count.size() - first > 4 || std::stoul(count.substr(first)) > 1000))
    return "0 から 1000 までの整数を入力してください。";
  return "";
}

std::string CheckForm(const DefPropsForm& f, const CEveDrivData& def, const CMapEveDriv& map,
                      const NumberCheck& check) {
  if (f.name.empty()) return "イベント定義名が指定されていません";
  if (f.name.find(';') != std::string::npos) return "イベント定義名に不正な文字が含まれています";
  if (const CEveDrivData* other = map.FindByName(f.name); other && other != &def) return "名前が重複します";
  // The interval first, then the count as the dialog's fields are read.
  if (std::string why = CheckInterval(f.interval, f.unit, check); !why.empty()) return why;
  return CheckRetryCount(f.retry_count);
}

void ApplyForm(const DefPropsForm& f, CEveDrivData* def) {
  // stoul throws on text that does not start with a number, so unchecked text must not get here.
  def->Rename(f.name);
  def->SetRetry(std::uint32_t(std::stoul(f.retry_count)), ToMilliseconds(std::uint32_t(std::stoul(f.interval)), f.unit),
                f.unit);
}

DefStatusLines StatusLinesOf(const CEveDrivData& def, const std::string& me, const std::string& machine) {
  DefStatusLines l;
  // Holding the edit lock here names this console's user and machine;
  // each state then sets only what is its own.
  if (def.IsEditing()) l = {"", "編集中ユーザ:", me, "編集中マシン:", machine};
  switch (def.State()) {
    case kStopped:
      if (def.IsEditing()) {
        l.state = "編集中";
      } else {
        l.state = "停止";
        l.user_label = "登録ユーザ:";
        l.user = def.user();
      }
      break;
    case kActive:
      l.state = "実行中";
      l.user_label = "起動ユーザ:";
      l.user = def.user();
      break;
    // All five texts are replaced, so nothing set above for an edit held here remains.
    case kEditedElsewhere: l = {"他ﾕｰｻﾞ編集中", "編集中ユーザ:", def.user(), "編集中マシン:", def.machine()}; break;
    case kNew: l.state = "新規作成"; break;
    default:
      l.state = "不明";
      l.user_label = "登録ユーザ:";
      l.user = def.user();
      break;
  }
  return l;
}

}  // namespace evconsole
