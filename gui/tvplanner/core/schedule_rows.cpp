/*
 * Builds the rows of the schedule lists and the text of each of their columns. RegisteredRows
 * makes a row from an entry, while DateRows first joins a planned run to its entry and rule; both
 * start from RowOf, apply the user filter and then sort. ColumnText later reads a finished row
 * through its first rule, so whoever builds a row must leave the right rule at the front. Entry
 * texts stay in CP932 inside the row and become UTF-8 only when a column is asked for. Column
 * widths are separate state, held in one table for the whole process.
 */
#include "gui/tvplanner/core/schedule_rows.h"

#include <algorithm>
#include <cstdio>

#include "platform/text/text.h"

namespace planner {
namespace {

// Callers may pass fewer than three numbers: printf ignores surplus arguments, so the zero
// defaults do no harm. Text beyond 63 bytes is cut.
std::string Format(const char* f, int a, int b = 0, int c = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, a, b, c);
  return buf;
}

// The hour sits in bits 16 to 23 and the minute in bits 8 to 15, so 7 << 16 | 30 << 8 gives
// "07:30". The low byte is not shown.
std::string TimeText(std::uint32_t w) { return Format("%02d:%02d", int((w >> 16) & 0xFF), int((w >> 8) & 0xFF)); }

std::string DateText(std::uint32_t d) {
  return Format("%04d/%02d/%02d", int(d >> 16), int((d >> 8) & 0xFF), int(d & 0xFF));
}

// "毎月%02d日" and its four offset variants.
std::string WithOffset(const std::string& base, const common::TVSS_SCHRULE& r) {
  const bool wd = r.flags & tvcsv::kRuleWorkingDays, back = r.flags & tvcsv::kRuleBackwards;
  // A working-day rule shows its offset even when it is 0, as "(+0稼)", because the suffix is also
  // the only sign of the working-day flag. A calendar-day offset of 0 adds nothing.
  if (wd) return base + Format(back ? "(-%d稼)" : "(+%d稼)", int(r.offset));
  if (r.offset == 0) return base;
  return base + Format(back ? "(-%d日)" : "(+%d日)", int(r.offset));
}

std::string FileStem(const std::string& path) {
  std::size_t slash = path.find_last_of("\\/:");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  // Only the last extension goes, so "a.tar.gz" becomes "a.tar", and a name whose only dot is its
  // first character is kept whole.
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

std::string Utf8(const std::string& cp932) {
  std::string out;
  // When the conversion fails the input bytes are returned unchanged, so the caller gets no sign
  // of the failure. Cp932 does the same in the other direction.
  if (!platform::Cp932ToUtf8(cp932, &out)) return cp932;
  return out;
}
std::string Cp932(const std::string& utf8) {
  std::string out;
  if (!platform::Utf8ToCp932Nearest(utf8, &out)) return utf8;
  return out;
}

// The weekly flag must be tested first: a weekly date word holds a week mask and a weekday, and
// Sunday's 0 in the low byte would otherwise read as daily. After that the filled parts decide: 12
// << 8 | 24 has a month but no year and is yearly (3), with 2026 << 16 added it is one date (4), a
// lone 99 is the month end (5) and a lone 5 is monthly (2).
int RuleKind(const common::TVSS_SCHRULE& r) {
  if (r.flags & tvcsv::kRuleWeekly) return 1;
  const std::uint32_t s = r.date;
  if ((s & 0xFF) == 0) return 0;
  if (s & 0xFF00) return s > 0xFFFF ? 4 : 3;
  if ((s & 0xFF) == 99) return 5;
  return 2;
}

// Reads the hour and minute back from the displayed text, so any seconds are gone; an empty text
// gives 0.
std::uint32_t ScheduleListRow::TimeWord() const {
  int h = 0, m = 0;
  std::sscanf(time.c_str(), "%d:%d", &h, &m);
  return std::uint32_t(h) << 16 | std::uint32_t(m) << 8;
}

bool UserFilter::IsOtherUsers(const std::string& name) const {
  if (role == 0 || admin) return false;
  return !platform::EqualsNoCase(platform::TrimBlanks(name), platform::TrimBlanks(user));
}

namespace {

ScheduleListRow RowOf(const tvcsv::ScheduleRow& e, const UserFilter& f) {
  ScheduleListRow r;
  r.entry = e;
  // An entry without rules still gets a row, with kind 0, an empty time and rule number 0.
  if (!e.rules.empty()) {
    r.kind = RuleKind(e.rules[0]);
    r.time = TimeText(e.rules[0].time);
    r.rule_no = e.rules[0].number;
  }
  r.other_user = f.IsOtherUsers(e.user);
  return r;
}

std::uint32_t Selector(const ScheduleListRow& r) { return r.entry.rules.empty() ? 0 : r.entry.rules[0].date; }

}  // namespace

RowSet RegisteredRows(const std::vector<tvcsv::ScheduleRow>& entries, const UserFilter& filter) {
  RowSet set;
  for (const auto& e : entries) {
    // Reserved entries drop out before the count, whereas entries hidden by role 1 drop out after
    // it, so registered can exceed the number of rows.
    if (e.flags & tvcsv::kEntryReserved) continue;
    ++set.registered;
    ScheduleListRow r = RowOf(e, filter);
    if (filter.role == 1 && r.other_user) continue;
    set.rows.push_back(std::move(r));
  }
  // Daily, weekly, monthly, yearly, month end, then one-off dates by
  // date; the month end's selector 99 sorts it ahead of the dates.
  std::stable_sort(set.rows.begin(), set.rows.end(), [](const ScheduleListRow& a, const ScheduleListRow& b) {
    // Swaps the places of kinds 4 and 5 and leaves 0 to 3 as they are. Within a kind the raw date
    // word decides, then the time, whose zero-padded text sorts in clock order, and last the entry
    // number.
    auto rank = [](const ScheduleListRow& r) { return r.kind == 5 ? 4 : r.kind == 4 ? 5 : r.kind; };
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (Selector(a) != Selector(b)) return Selector(a) < Selector(b);
    if (a.time != b.time) return a.time < b.time;
    return a.entry.number < b.entry.number;
  });
  return set;
}

RowSet DateRows(const std::vector<DayRun>& runs, const std::vector<tvcsv::ScheduleRow>& entries, std::uint32_t date,
                const UserFilter& filter) {
  RowSet set;
  for (const DayRun& d : runs) {
    auto e =
        std::find_if(entries.begin(), entries.end(), [&](const tvcsv::ScheduleRow& x) { return x.number == d.entry; });
    if (e == entries.end()) continue;
    auto rule = std::find_if(e->rules.begin(), e->rules.end(),
                             [&](const common::TVSS_SCHRULE& x) { return x.number == d.rule; });
    if (rule == e->rules.end()) continue;
    ScheduleListRow r = RowOf(*e, filter);
    // Cuts the row's copy of the entry down to the run's own rule, because ColumnText looks at
    // rules[0] only.
    r.entry.rules = {*rule};
    if (d.has_repeat) {
      r.entry.rules[0].interval = d.interval;
      r.entry.rules[0].repeat = d.repeat;
      // The run's repetition replaces the rule's, but of the flags only the bits in 0x3300 come
      // from the run. They include 0x2000, which the repetition column tests; the other bits stay
      // the rule's.
      r.entry.rules[0].flags = (r.entry.rules[0].flags & ~0x3300u) | (d.rule_flags & 0x3300u);
    }
    // RowOf filled these from the entry's first rule, which need not be the one this run belongs
    // to.
    r.kind = RuleKind(*rule);
    r.time = TimeText(d.time);
    r.rule_no = d.rule;
    r.status = d.status;
    r.type = d.type;
    r.date_list = true;
    r.date = date;
    ++set.registered;
    if (filter.role == 1 && r.other_user) continue;
    set.rows.push_back(std::move(r));
  }
  // Runs at the same time keep the order in which they came in runs.
  std::stable_sort(set.rows.begin(), set.rows.end(),
                   [](const ScheduleListRow& a, const ScheduleListRow& b) { return a.time < b.time; });
  return set;
}

std::string ColumnText(const ScheduleListRow& row, int column, bool time_priority) {
  const tvcsv::ScheduleRow& e = row.entry;
  const common::TVSS_SCHRULE rule = e.rules.empty() ? common::TVSS_SCHRULE{} : e.rules[0];
  // Temporary changes, immediate runs and one-date rules show dashes in place of a period.
  const bool no_dates = row.type == 1 || row.type == 2 || row.kind == 4;
  switch (column) {
    case 0: {
      static const char* const kWeekdays[] = {"日曜", "月曜", "火曜", "水曜", "木曜", "金曜", "土曜"};
      std::string t;
      switch (row.kind) {
        case 0: t = "毎日"; break;
        case 1: {
          // Bit 0 stands for the first week, so mask 0x5 gives "第1,3" and 0x1F gives "毎週". The
          // loop leaves a trailing comma, which is removed only if a week was set.
          std::uint32_t weeks = (rule.date >> 16) & 0x1F;
          if (weeks == 0x1F) {
            t = "毎週";
          } else {
            t = "第";
            for (int k = 0; k < 5; ++k)
              if (weeks & (1u << k)) t += Format("%d,", k + 1);
            if (t.back() == ',') t.pop_back();
          }
          int wd = int(rule.date & 0xFFFF);
          t += " ";
          t += wd >= 0 && wd < 7 ? kWeekdays[wd] : "";
          break;
        }
        case 2: t = WithOffset(Format("毎月%02d日", int(rule.date & 0xFF)), rule); break;
        case 3:
          t = WithOffset(Format("毎年%02d月%02d日", int((rule.date >> 8) & 0xFF), int(rule.date & 0xFF)), rule);
          break;
        case 4: t = DateText(rule.date); break;
        default: t = WithOffset("毎月月末", rule); break;
      }
      // The type of the run overrides the rule's text, so this has to come after the switch on
      // kind.
      if (row.type == 1) t = "一時変更";
      if (row.type == 2) t = "即時実行";
      if (!row.date_list && e.rules.size() > 1) t += "...";
      return t;
    }
    // The leading blank keeps times aligned with those marked "*", as in " 07:30" and "*09:00".
    case 1: return (row.date_list && (row.status & 1) ? "*" : " ") + row.time;
    case 2: return Utf8(e.job.title);
    case 3: return Utf8(FileStem(e.job.path));
    case 4: return Utf8(e.job.queue);
    case 5: return no_dates ? "--------" : e.begin ? DateText(e.begin) : "";
    case 6: return no_dates ? "--------" : e.end ? DateText(e.end) : "無期限";
    case 7: return Utf8(e.user);
    case 8: return (e.job.flags & 0x100) ? "監視あり" : "監視なし";
    case 9: {
      static const char* const kPriority[] = {"REALTIME", "HIGH", "NORMAL", "IDLE"};
      // The mask keeps the index within the four names; the shift column below does likewise.
      return kPriority[e.job.flags & 3];
    }
    case 10: return Utf8(e.machine);
    case 11: {
      static const char* const kShift[] = {"なし", "あり", "あり", "実行"};
      return kShift[e.flags & 3];
    }
    case 12: {
      // Without time_priority the column tells only whether the rule repeats; with it, bit 0x2000
      // chooses between the two modes.
      if (rule.interval == 0) return "なし";
      if (!time_priority) return "あり";
      return (rule.flags & 0x2000) ? "時刻優先" : "周期優先";
    }
    case 13: return Format("%010d", int(e.number));
    case 14: return row.date_list ? Format("%010d", int(row.rule_no)) : "";
    default: return "";
  }
}

const char* ColumnTitle(int column) {
  // The header of every list window (the print's column line differs in
  // "ﾕｰｻﾞ名  " only, list_print.cpp).
  static const char* const kTitles[kColumnCount] = {"日付",     "時間",   "業務名", "ｼﾞｮﾌﾞ名 ",  "ｼﾞｮﾌﾞｷｭｰ",
                                                    "開始日",   "終了日", "ﾕｰｻﾞ名", "標準出力",  "優先順位",
                                                    "投入ﾏｼﾝ ", "振替",   "周期",   "ｽｹｼﾞｭｰﾙNO", "ｻﾌﾞNO"};
  return column >= 0 && column < kColumnCount ? kTitles[column] : "";
}

namespace {
// The initial values of g_widths repeat this table, so a changed default has to be entered in
// both, or ResetColumnWidths would give other widths than a fresh start.
constexpr int kBuiltInWidths[kColumnCount] = {20, 6, 16, 16, 8, 10, 10, 8, 10, 10, 8, 6, 10, 10, 10};
// The widths in use, shared by every list window and by printing.
int g_widths[kColumnCount] = {20, 6, 16, 16, 8, 10, 10, 8, 10, 10, 8, 6, 10, 10, 10};
}  // namespace

int ColumnWidth(int column) { return column >= 0 && column < kColumnCount ? g_widths[column] : 10; }

// An unknown column is ignored and a width is forced into range: 0 becomes 1 and 300 becomes 255.
// The smaller limits of ColumnMaxWidth are not applied here, so a caller that wants them must do
// so first.
void SetColumnWidth(int column, int chars) {
  if (column >= 0 && column < kColumnCount) g_widths[column] = std::clamp(chars, 1, 255);
}

int ColumnMaxWidth(int column) {
  static constexpr int kMax[kColumnCount] = {20, 6, 32, 32, 15, 10, 10, 20, 10, 10, 15, 6, 10, 10, 10};
  return column >= 0 && column < kColumnCount ? kMax[column] : 10;
}

void ResetColumnWidths() { std::copy(std::begin(kBuiltInWidths), std::end(kBuiltInWidths), g_widths); }

}  // namespace planner
