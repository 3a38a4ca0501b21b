#include "gui/tvplanner/core/month_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libs/plancommon/run_dates.h"

namespace planner {
namespace {

using common::TVSS_SCHRULE;

std::string Days(const std::vector<int>& v) {
  std::string s;
  for (int d : v) s += std::to_string(d) + " ";
  return s;
}

tvcsv::CalendarFile WeekendCalendar(std::uint16_t number, std::vector<int> weekdays, bool holidays = true) {
  tvcsv::CalendarFile c = NewCalendar("cal" + std::to_string(number));
  c.number = number;
  if (!holidays) c.flags = 0;
  for (int w : weekdays) SetWeeklyRest(c, w, 31);
  return c;
}

TEST(MonthMatrix, DaysStandInTheColumnsOfTheirWeekdays) {
  // February 2015 starts on a Sunday and has 28 days: exactly rows 0..3.
  MonthMatrix m = BuildMonthMatrix(nullptr, 2015, 2);
  EXPECT_EQ(m.first_column, 0);
  EXPECT_EQ(m.cells[0][0].day, 1);
  EXPECT_EQ(m.cells[3][6].day, 28);
  for (const auto& c : m.cells[4]) EXPECT_EQ(c.day, 0);
  // March 2026 starts on a Sunday, May 2026 on a Friday: day 1 in column 5.
  m = BuildMonthMatrix(nullptr, 2026, 5);
  EXPECT_EQ(m.first_column, 5);
  EXPECT_EQ(m.cells[0][5].day, 1);
  EXPECT_EQ(m.cells[0][4].day, 0);
  EXPECT_EQ(m.cells[5][0].day, 31);
}

TEST(MonthMatrix, RestDaysHolidaysAndWorkDaysOfACalendar) {
  tvcsv::CalendarFile c = WeekendCalendar(1, {0, 6});
  // May 2009: 3 (Sun), 4, 5, 6 (make-up) are holidays or rest days.
  MonthMatrix m = BuildMonthMatrix(&c, 2009, 5);
  EXPECT_TRUE(m.At(3).flags & CELL_HOLIDAY);
  EXPECT_TRUE(m.At(4).flags & CELL_REST);
  EXPECT_TRUE(m.At(6).flags & CELL_REST) << "the make-up day after the holidays of a Sunday";
  EXPECT_FALSE(m.At(7).flags & CELL_REST);
  // A rest day of its own, and a holiday made a work day.
  ASSERT_TRUE(ToggleRestDay(c, 2009, 5, 7, true));
  ASSERT_TRUE(ToggleRestDay(c, 2009, 5, 5, false));
  m = BuildMonthMatrix(&c, 2009, 5);
  EXPECT_EQ(m.At(7).flags & (CELL_REST | CELL_SPECIFIED_REST), CELL_REST | CELL_SPECIFIED_REST);
  EXPECT_FALSE(m.At(5).flags & CELL_REST) << "a work day wins over the holiday";
  EXPECT_TRUE(m.At(5).flags & CELL_HOLIDAY) << "and is still drawn as one";
  // Toggling back removes the rules again.
  ASSERT_TRUE(ToggleRestDay(c, 2009, 5, 7, false));
  ASSERT_TRUE(ToggleRestDay(c, 2009, 5, 5, true));
  EXPECT_EQ(c, WeekendCalendar(1, {0, 6}));
  // Without the holiday option holidays are drawn but not rest days.
  c.flags = 0;
  m = BuildMonthMatrix(&c, 2009, 5);
  EXPECT_TRUE(m.At(4).flags & CELL_HOLIDAY);
  EXPECT_FALSE(m.At(4).flags & CELL_REST);
}

TEST(MonthMatrix, TheHundredAndFirstRestDayIsRefusedAndChangesNothing) {
  tvcsv::CalendarFile c = WeekendCalendar(1, {});
  int added = 0;
  for (int y = 2030; y <= 2031 && added < 100; ++y)
    for (int m = 1; m <= 12 && added < 100; ++m)
      for (int d = 1; d <= 28 && added < 100; d += 3, ++added) ASSERT_TRUE(ToggleRestDay(c, y, m, d, true));
  const tvcsv::CalendarFile before = c;
  EXPECT_FALSE(ToggleRestDay(c, 2032, 6, 1, true));
  EXPECT_EQ(c, before);
}

TEST(MonthMatrix, WeeklyRestOfTheFifthWeekday) {
  tvcsv::CalendarFile c = WeekendCalendar(1, {}, false);
  SetWeeklyRest(c, 5, 0x10);  // the fifth Friday
  EXPECT_EQ(WeeklyRest(c, 5), 0x10u);
  EXPECT_EQ(Days(BuildMonthMatrix(&c, 2026, 5).DaysWith(CELL_REST)), "29 ");  // May 2026 has five Fridays
  EXPECT_EQ(Days(BuildMonthMatrix(&c, 2026, 6).DaysWith(CELL_REST)), "");     // June 2026 has four
  SetWeeklyRest(c, 5, 0);
  EXPECT_EQ(WeeklyRest(c, 5), 0u);
}

// The make-up rules by year, a rest-day rule of every month, and a date
// both a rest day and a work day.
TEST(MonthMatrix, MakeUpDaysMonthlyRestDaysAndWorkDaysWinning) {
  struct Case {
    const char* what;
    int year, month;
    std::vector<tvcsv::CalendarRule> extra;
    const char* rest;  // the rest days of the month
  };
  const Case cases[] = {
      // 3 May on a Sunday: from 2007 the first day after the holidays of
      // the week is a make-up day as well; in 1998 only the Monday is.
      {"2009", 2009, 5, {}, "3 4 5 6 "},
      {"1998", 1998, 5, {}, "3 4 5 "},
      // A rest-day rule with month 0 marks its day in every month.
      {"monthly rest day", 2026, 6, {{0, tvcsv::kCalRest, 0 << 8 | 10}}, "10 "},
      {"monthly rest day, another month", 2026, 7, {{0, tvcsv::kCalRest, 0 << 8 | 10}}, "10 20 "},
      // Listed as a rest day and as a work day: a working day.
      {"rest and work day",
       2026,
       6,
       {{2026u << 16 | 2026u, tvcsv::kCalRest, 6 << 8 | 9}, {2026u << 16 | 2026u, tvcsv::kCalRelease, 6 << 8 | 9}},
       ""},
  };
  for (const Case& k : cases) {
    tvcsv::CalendarFile c = WeekendCalendar(1, {});
    for (const auto& r : k.extra) c.rules.push_back(r);
    MonthMatrix m = BuildMonthMatrix(&c, k.year, k.month);
    EXPECT_EQ(Days(m.DaysWith(CELL_REST)), k.rest) << k.what;
  }
}

// A calendar stored with an old fixed-date holiday, as the manager reads
// it from the service: the old rule gone, the built-in rules in its place.
TEST(MonthMatrix, OldFixedHolidaysAreBroughtUpToTheBuiltInRules) {
  tvcsv::CalendarFile old = WeekendCalendar(1, {0});
  old.rules.erase(std::remove_if(old.rules.begin(), old.rules.end(),
                                 [](const tvcsv::CalendarRule& r) { return r.kind == tvcsv::kCalNational; }),
                  old.rules.end());
  old.rules.push_back(tvcsv::OldFixedHolidays()[0]);  // 成人の日 on 1/15 every year
  // 2010: 1/15 is a rest day by the old rule, 1/11 (second Monday) is not.
  EXPECT_TRUE(BuildMonthMatrix(&old, 2010, 1).At(15).flags & CELL_REST);
  EXPECT_FALSE(BuildMonthMatrix(&old, 2010, 1).At(1).flags & CELL_REST);
  const std::vector<std::uint8_t> wire = tvcsv::EncodeCalendar(old);
  tvcsv::ManagerCalendar read;
  ASSERT_TRUE(tvcsv::DecodeManagerCalendar(wire.data(), wire.size(), &read));
  EXPECT_TRUE(read.convert && read.notice);
  EXPECT_FALSE(BuildMonthMatrix(&read.calendar, 2010, 1).At(15).flags & CELL_REST);
  EXPECT_TRUE(BuildMonthMatrix(&read.calendar, 2010, 1).At(11).flags & CELL_REST);
  EXPECT_TRUE(BuildMonthMatrix(&read.calendar, 2010, 1).At(1).flags & CELL_REST) << "元日 from the built-in rules";
}

TEST(DaySteps, NextAndPreviousDays) {
  struct Case {
    int y, m, d;
    std::uint32_t next, previous;
  } const kCases[] = {
      {2037, 12, 31, PackDate(2037, 1, 1), PackDate(2037, 12, 30)},
      {2000, 3, 1, PackDate(2000, 3, 2), PackDate(2000, 2, 29)},
      {1900, 3, 1, PackDate(1900, 3, 2), PackDate(1900, 2, 28)},
      {2024, 2, 28, PackDate(2024, 2, 29), PackDate(2024, 2, 27)},
      {2026, 1, 1, PackDate(2026, 1, 2), PackDate(2025, 12, 31)},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(GetNextDay(c.y, c.m, c.d), c.next) << c.y << "/" << c.m << "/" << c.d;
    EXPECT_EQ(GetPreviousDay(c.y, c.m, c.d), c.previous) << c.y << "/" << c.m << "/" << c.d;
  }
}

TVSS_SCHRULE Rule(std::uint32_t flags, std::uint32_t date, std::uint32_t offset = 0) {
  return TVSS_SCHRULE{1, flags, date, offset, 9u << 16, 0, 0};
}

TEST(EntryMonth, RunDaysAsTheEngineComputesThem) {
  const std::vector<tvcsv::CalendarFile> cals = {WeekendCalendar(1, {0, 6}, false), WeekendCalendar(2, {3}, false)};
  struct Case {
    const char* what;
    TVSS_SCHRULE rule;
    std::uint32_t entry_flags;
    std::vector<std::uint16_t> calendars;
    int year, month;
    const char* runs;
    const char* shifted;
  } const kCases[] = {
      {"every day skips rest days",
       Rule(0, 0),
       0,
       {1},
       2026,
       2,
       "2 3 4 5 6 9 10 11 12 13 16 17 18 19 20 23 24 25 26 27 ",
       ""},
      {"the fifth Friday", Rule(tvcsv::kRuleWeekly, 0x10u << 16 | 5), 0, {}, 2026, 5, "29 ", ""},
      {"no fifth Friday in June", Rule(tvcsv::kRuleWeekly, 0x10u << 16 | 5), 0, {}, 2026, 6, "", ""},
      {"the 31st has no run in April", Rule(0, 31), 0, {}, 2026, 4, "", ""},
      {"month end", Rule(0, 99), 0, {}, 2026, 2, "28 ", ""},
      {"month end + 1 day", Rule(0, 99, 1), 0, {}, 2026, 3, "1 ", ""},
      {"a run on a rest day moves to the next working day", Rule(0, 7), 1, {1}, 2026, 3, "9 ", "9 "},
      {"a run on a rest day moves to the previous working day", Rule(0, 7), 2, {1}, 2026, 3, "6 ", "6 "},
      {"a run on a rest day stays", Rule(0, 7), 3, {1}, 2026, 3, "7 ", ""},
      // A run moved off a rest day into the next or the previous month
      // shows there as a plain run, and nothing in the month it left:
      // Saturday 31 January 2026 moves to Monday 2 February, Sunday 1
      // March and 1 November back to Friday 27 February and 30 October.
      {"a run moved into the next month", Rule(0, 31), 1, {1}, 2026, 2, "2 ", ""},
      {"a run moved out of the month", Rule(0, 31), 1, {1}, 2026, 1, "", ""},
      {"a run moved into the previous month", Rule(0, 1), 2, {1}, 2026, 2, "27 ", ""},
      {"a run moved back from the month after", Rule(0, 1), 2, {1}, 2026, 10, "1 30 ", ""},
      {"working-day offset from a Saturday", Rule(tvcsv::kRuleWorkingDays, 7, 1), 0, {1}, 2026, 3, "10 ", ""},
      {"working-day offset from a Monday", Rule(tvcsv::kRuleWorkingDays, 9, 1), 0, {1}, 2026, 3, "10 ", ""},
      {"a day offset into the next month", Rule(0, 31, 5), 0, {}, 2026, 2, "5 ", ""},
      {"a working-day offset into the next month", Rule(tvcsv::kRuleWorkingDays, 30, 2), 0, {1}, 2026, 2, "3 ", ""},
      // Weekends of calendar 1 and Wednesdays of calendar 2: every day is
      // a rest day of one of them only, so AND leaves all days working.
      {"calendars combined with AND",
       Rule(0, 0),
       0,
       {1, 2},
       2026,
       2,
       "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 ",
       ""},
      {"calendars combined with OR",
       Rule(0, 0),
       tvcsv::kEntryCalendarOr,
       {1, 2},
       2026,
       2,
       "2 3 5 6 9 10 12 13 16 17 19 20 23 24 26 27 ",
       ""},
  };
  for (const Case& c : kCases) {
    tvcsv::ScheduleRow row;
    row.number = 1;
    row.rules = {c.rule};
    row.flags = c.entry_flags;
    row.calendars = c.calendars;
    MonthMatrix m = BuildEntryMonth(row, cals, c.year, c.month);
    EXPECT_EQ(Days(m.DaysWith(CELL_RUN)), c.runs) << c.what;
    EXPECT_EQ(Days(m.DaysWith(CELL_SHIFTED)), c.shifted) << c.what;
  }
}

TEST(EntryMonth, ThePeriodBoundsTheRuns) {
  tvcsv::ScheduleRow row;
  row.rules = {Rule(0, 0)};
  row.begin = PackDate(2026, 3, 10);
  row.end = PackDate(2026, 3, 12);
  EXPECT_EQ(Days(BuildEntryMonth(row, {}, 2026, 3).DaysWith(CELL_RUN)), "10 11 12 ");
  EXPECT_EQ(Days(BuildEntryMonth(row, {}, 2026, 4).DaysWith(CELL_RUN)), "");
}

}  // namespace
}  // namespace planner
