/*
 * Builds the month grids of the calendar displays and edits the rules behind them. A registered
 * calendar or entry is first converted to the engine's own type, then each day of the month is put
 * to the engine and the answers become flags on the day's cell. Frame lays out the day numbers
 * that both builders start from. The edit functions change the rule list of the calendar they are
 * given and nothing else, so a matrix built earlier has to be built again to show the edit.
 */
#include "gui/tvplanner/core/month_matrix.h"

#include <algorithm>

#include "libs/plancommon/run_dates.h"

namespace planner {
namespace {

using tvss::tvtime;

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

common::TVSS_HOLIDAY Wire(const tvcsv::CalendarRule& r) { return common::TVSS_HOLIDAY{r.years, r.kind, r.date}; }

// Whether a rule of the calendar names the date (the engine's matching).
bool RuleMatches(const tvcsv::CalendarRule& r, const tvtime& d) { return tvss::HolidayOfWire(Wire(r)).Matches(d); }

}  // namespace

// A month outside 1 to 12 has 0 days, so loops that run up to this length do nothing for it.
int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && Leap(year) ? 29 : kDays[month - 1];
}

bool StepMonth(int* year, int* month, int delta) {
  // Counts months from year 0, so a step over a year end needs no special case: December 2026 is
  // 24323, one more is 24324, which divides into year 2027 and remainder 0, January.
  const int k = *year * 12 + (*month - 1) + delta;
  // Tested before either output is written, so a refused step leaves both as they were.
  if (k < 1994 * 12 || k > 2037 * 12 + 11) return false;
  *year = k / 12;
  *month = k % 12 + 1;
  return true;
}

std::uint32_t GetNextDay(int year, int month, int day) {
  if (day < DaysInMonth(year, month)) return PackDate(year, month, day + 1);
  if (month < 12) return PackDate(year, month + 1, 1);
  return PackDate(year >= 2037 ? 2037 : year + 1, 1, 1);
}

// Unlike GetNextDay this has no limit on the year: 1 January 1994 gives 31 December 1993.
std::uint32_t GetPreviousDay(int year, int month, int day) {
  if (day > 1) return PackDate(year, month, day - 1);
  if (month > 1) return PackDate(year, month - 1, DaysInMonth(year, month - 1));
  return PackDate(year - 1, 12, 31);
}

int MonthMatrix::Length() const { return DaysInMonth(year, month); }

// A day must carry every bit asked for; flags 0 therefore returns the whole month.
std::vector<int> MonthMatrix::DaysWith(std::uint8_t flags) const {
  std::vector<int> out;
  for (int d = 1; d <= Length(); ++d)
    if ((At(d).flags & flags) == flags) out.push_back(d);
  return out;
}

tvss::CTvssCalendar EngineCalendar(const tvcsv::CalendarFile& c) {
  tvss::CTvssCalendar e;
  e.number_ = c.number;
  e.name = c.name;
  e.flags = c.flags;
  for (const auto& r : c.rules) e.rules.push_back(tvss::HolidayOfWire(Wire(r)));
  return e;
}

tvss::CTvssScheduleEntry EngineEntry(const tvcsv::ScheduleRow& row, const std::vector<tvcsv::CalendarFile>& calendars) {
  tvss::CTvssScheduleEntry e;
  e.number_ = std::uint16_t(row.number);
  // The reserved bits belong to the stored row and are cleared before the engine sees the flags.
  e.flags = row.flags & ~tvcsv::kEntryReserved;
  // Dates are packed as year, month and day: 0x07EA030A is 10 March 2026. Zero means no bound and
  // leaves the default time. The period starts at 00:00:00 and ends at 23:59:59, so runs on its
  // last day still count.
  if (row.begin)
    e.begin_time = tvtime(int(row.begin >> 16), int((row.begin >> 8) & 0xFF), int(row.begin & 0xFF), 0, 0, 0);
  if (row.end) e.end_time = tvtime(int(row.end >> 16), int((row.end >> 8) & 0xFF), int(row.end & 0xFF), 23, 59, 59);
  // Rules are numbered from 1 in list order; 0 is taken, as it stands for every rule in
  // BuildEntryMonth.
  std::uint32_t n = 1;
  for (const auto& w : row.rules) e.rules.push_back(tvss::DecodeRule(w, n++));
  for (std::uint16_t no : row.calendars) {
    auto it =
        std::find_if(calendars.begin(), calendars.end(), [&](const tvcsv::CalendarFile& c) { return c.number == no; });
    if (it == calendars.end()) continue;
    // The number and the copy are added together, so both lists keep the same length and order.
    e.calendars.push_back(no);
    e.calendar_cache.push_back(EngineCalendar(*it));
  }
  return e;
}

namespace {

// May 2026 starts on a Friday, so first_column is 5 and day 31 falls at 5 + 30 = 35, row 5, column
// 0. The weekday must be computed before it is read.
MonthMatrix Frame(int year, int month) {
  MonthMatrix m;
  m.year = year, m.month = month;
  tvtime first(year, month, 1);
  first.ComputeWeekday();
  m.first_column = first.weekday_;
  for (int d = 1; d <= m.Length(); ++d) m.At(d).day = std::uint8_t(d);
  return m;
}

}  // namespace

MonthMatrix BuildMonthMatrix(const tvcsv::CalendarFile* calendar, int year, int month) {
  MonthMatrix m = Frame(year, month);
  if (calendar == nullptr) return m;
  const tvss::CTvssCalendar cal = EngineCalendar(*calendar);
  for (int d = 1; d <= m.Length(); ++d) {
    tvtime t(year, month, d);
    t.ComputeWeekday();
    DayCell& c = m.At(d);
    if (cal.IsRestDay(t)) c.flags |= CELL_REST;
    // Collected over all the rules before deciding, because a release may stand before or after
    // the rest-day rule it cancels.
    bool released = false, specified = false;
    for (const auto& r : calendar->rules) {
      if (!RuleMatches(r, t)) continue;
      if (r.kind == tvcsv::kCalNational) c.flags |= CELL_HOLIDAY;
      else if (r.kind == tvcsv::kCalRelease) released = true;
      else if (r.kind == tvcsv::kCalRest) specified = true;
    }
    if (specified && !released) c.flags |= CELL_SPECIFIED_REST;
  }
  return m;
}

// Rest days come from the entry as a whole, but a national holiday in any one of its calendars is
// enough for the holiday mark.
MonthMatrix BuildEntryMonth(const tvcsv::ScheduleRow& row, const std::vector<tvcsv::CalendarFile>& calendars, int year,
                            int month, std::uint32_t rule) {
  MonthMatrix m = Frame(year, month);
  const tvss::CTvssScheduleEntry e = EngineEntry(row, calendars);
  for (int d = 1; d <= m.Length(); ++d) {
    tvtime t(year, month, d);
    t.ComputeWeekday();
    if (e.IsRestDay(t)) m.At(d).flags |= CELL_REST;
    for (const auto& c : e.calendar_cache)
      for (const auto& r : c.rules)
        if ((r.flags & tvss::kHolNational) && r.Matches(t)) m.At(d).flags |= CELL_HOLIDAY;
  }
  // The mark goes on the day the run takes place, not its source day: a run of Saturday 7 March
  // 2026 moved to Monday 9 marks the 9th with both flags.
  for (const tvss::MonthRun& r : tvss::RunsInMonth(e, year, month, rule)) {
    DayCell& c = m.At(r.time.day_);
    c.flags |= CELL_RUN;
    // Moved off a rest day of this month onto another day of it; a run on
    // its own day, or carried in from another month, shows as a plain run.
    if ((r.flags & (tvss::kRunShiftNext | tvss::kRunShiftPrev)) && r.source.year_ == year && r.source.month_ == month &&
        r.source.day_ != r.time.day_)
      c.flags |= CELL_SHIFTED;
  }
  return m;
}

void ClearRunMarks(MonthMatrix& m) {
  for (auto& row : m.cells)
    for (auto& c : row) c.flags &= std::uint8_t(~(CELL_RUN | CELL_SHIFTED));
}

// A rule is matched by the days it covers, so the one removed may reach further than this date: a
// rest-day rule with month 0 goes for every month.
bool ToggleRestDay(tvcsv::CalendarFile& c, int year, int month, int day, bool make_rest) {
  tvtime t(year, month, day);
  t.ComputeWeekday();
  const std::uint32_t remove_kind = make_rest ? tvcsv::kCalRelease : tvcsv::kCalRest;
  const std::uint32_t add_kind = make_rest ? tvcsv::kCalRest : tvcsv::kCalRelease;
  auto it = std::find_if(c.rules.begin(), c.rules.end(),
                         [&](const tvcsv::CalendarRule& r) { return r.kind == remove_kind && RuleMatches(r, t); });
  if (it != c.rules.end()) {
    c.rules.erase(it);
    return true;
  }
  // Counts the receiving kind alone, so rest days and releases each have their own limit, and a
  // removal above is possible even when a kind is full.
  std::size_t held =
      std::count_if(c.rules.begin(), c.rules.end(), [&](const tvcsv::CalendarRule& r) { return r.kind == add_kind; });
  if (held >= kMaxRestRules) return false;
  // The first and last year are both this year. For 7 May 2009 the years are 0x07D907D9 and the
  // date 0x0507.
  c.rules.push_back(tvcsv::CalendarRule{std::uint32_t(year) << 16 | std::uint32_t(year), add_kind,
                                        std::uint32_t(month) << 8 | std::uint32_t(day)});
  return true;
}

void SetWeeklyRest(tvcsv::CalendarFile& c, int weekday, std::uint32_t weeks) {
  // The old rule goes first, so setting a weekday again replaces its weeks.
  c.rules.erase(std::remove_if(c.rules.begin(), c.rules.end(),
                               [&](const tvcsv::CalendarRule& r) {
                                 return r.kind == tvcsv::kCalWeekly && int(r.date & 0xFFFF) == weekday;
                               }),
                c.rules.end());
  if ((weeks & 0x1F) == 0) return;
  // Weekly rules stand first, in weekday order, as the manager packs them.
  auto at = std::find_if(c.rules.begin(), c.rules.end(), [&](const tvcsv::CalendarRule& r) {
    return r.kind != tvcsv::kCalWeekly || int(r.date & 0xFFFF) > weekday;
  });
  // Weeks stand in the upper half and the weekday in the lower: the fifth Friday is 0x100005.
  c.rules.insert(at, tvcsv::CalendarRule{0, tvcsv::kCalWeekly, (weeks & 0x1F) << 16 | std::uint32_t(weekday)});
}

std::uint32_t WeeklyRest(const tvcsv::CalendarFile& c, int weekday) {
  for (const auto& r : c.rules)
    if (r.kind == tvcsv::kCalWeekly && int(r.date & 0xFFFF) == weekday) return (r.date >> 16) & 0x1F;
  return 0;
}

std::string HolidayConversionText() {
  return "国民の祝日設定を以下の設定に更新します。\n\n更新内容:\n"
         "成人の日 (西暦2000年以降  1月15日 -> 1月 第2月曜日)\n"
         "体育の日 (西暦2000年以降 10月10日 ->10月 第2月曜日)\n"
         "海の日    (西暦2003年以降  7月20日 -> 7月 第3月曜日)\n"
         "敬老の日 (西暦2003年以降  9月15日 -> 9月 第3月曜日)\n\n"
         "休止日の解除設定は引き継がれます。\n"
         "この処理が終了した後、カレンダの設定内容をご確認下さい。";
}

// The number is not set here; RegisterCalendar fills it in from the service's reply.
tvcsv::CalendarFile NewCalendar(const std::string& name) {
  tvcsv::CalendarFile c;
  c.name = name;
  c.flags = tvcsv::kCalNationalApply | tvcsv::kCalMakeUp;
  c.rules = tvcsv::NationalHolidays();
  return c;
}

}  // namespace planner
