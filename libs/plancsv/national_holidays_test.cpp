// The built-in national holidays as a new calendar carries them, checked
// day by day with the schedule engine's rest-day test against the days the
// law gives (substitute holidays included), and a calendar made with the
// previous release's table, which keeps every day it had.
#include <algorithm>
#include <set>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "libs/plancommon/schedule_model.h"
#include "libs/plancsv/calendar_csv.h"

namespace tvcsv {
namespace {

using Day = std::tuple<int, int, int>;

// Written from the holiday law for 2019-2027: national holidays, days
// between two holidays, and substitute holidays (振替休日).
const std::vector<Day> kLawDays = {
    // 2019
    {2019, 1, 1},
    {2019, 1, 14},
    {2019, 2, 11},
    {2019, 3, 21},
    {2019, 4, 29},
    {2019, 4, 30},
    {2019, 5, 1},
    {2019, 5, 2},
    {2019, 5, 3},
    {2019, 5, 4},
    {2019, 5, 5},
    {2019, 5, 6},
    {2019, 7, 15},
    {2019, 8, 11},
    {2019, 8, 12},
    {2019, 9, 16},
    {2019, 9, 23},
    {2019, 10, 14},
    {2019, 10, 22},
    {2019, 11, 3},
    {2019, 11, 4},
    {2019, 11, 23},
    // 2020
    {2020, 1, 1},
    {2020, 1, 13},
    {2020, 2, 11},
    {2020, 2, 23},
    {2020, 2, 24},
    {2020, 3, 20},
    {2020, 4, 29},
    {2020, 5, 3},
    {2020, 5, 4},
    {2020, 5, 5},
    {2020, 5, 6},
    {2020, 7, 23},
    {2020, 7, 24},
    {2020, 8, 10},
    {2020, 9, 21},
    {2020, 9, 22},
    {2020, 11, 3},
    {2020, 11, 23},
    // 2021
    {2021, 1, 1},
    {2021, 1, 11},
    {2021, 2, 11},
    {2021, 2, 23},
    {2021, 3, 20},
    {2021, 4, 29},
    {2021, 5, 3},
    {2021, 5, 4},
    {2021, 5, 5},
    {2021, 7, 22},
    {2021, 7, 23},
    {2021, 8, 8},
    {2021, 8, 9},
    {2021, 9, 20},
    {2021, 9, 23},
    {2021, 11, 3},
    {2021, 11, 23},
    // 2022
    {2022, 1, 1},
    {2022, 1, 10},
    {2022, 2, 11},
    {2022, 2, 23},
    {2022, 3, 21},
    {2022, 4, 29},
    {2022, 5, 3},
    {2022, 5, 4},
    {2022, 5, 5},
    {2022, 7, 18},
    {2022, 8, 11},
    {2022, 9, 19},
    {2022, 9, 23},
    {2022, 10, 10},
    {2022, 11, 3},
    {2022, 11, 23},
    // 2023
    {2023, 1, 1},
    {2023, 1, 2},
    {2023, 1, 9},
    {2023, 2, 11},
    {2023, 2, 23},
    {2023, 3, 21},
    {2023, 4, 29},
    {2023, 5, 3},
    {2023, 5, 4},
    {2023, 5, 5},
    {2023, 7, 17},
    {2023, 8, 11},
    {2023, 9, 18},
    {2023, 9, 23},
    {2023, 10, 9},
    {2023, 11, 3},
    {2023, 11, 23},
    // 2024
    {2024, 1, 1},
    {2024, 1, 8},
    {2024, 2, 11},
    {2024, 2, 12},
    {2024, 2, 23},
    {2024, 3, 20},
    {2024, 4, 29},
    {2024, 5, 3},
    {2024, 5, 4},
    {2024, 5, 5},
    {2024, 5, 6},
    {2024, 7, 15},
    {2024, 8, 11},
    {2024, 8, 12},
    {2024, 9, 16},
    {2024, 9, 22},
    {2024, 9, 23},
    {2024, 10, 14},
    {2024, 11, 3},
    {2024, 11, 4},
    {2024, 11, 23},
    // 2025
    {2025, 1, 1},
    {2025, 1, 13},
    {2025, 2, 11},
    {2025, 2, 23},
    {2025, 2, 24},
    {2025, 3, 20},
    {2025, 4, 29},
    {2025, 5, 3},
    {2025, 5, 4},
    {2025, 5, 5},
    {2025, 5, 6},
    {2025, 7, 21},
    {2025, 8, 11},
    {2025, 9, 15},
    {2025, 9, 23},
    {2025, 10, 13},
    {2025, 11, 3},
    {2025, 11, 23},
    {2025, 11, 24},
    // 2026
    {2026, 1, 1},
    {2026, 1, 12},
    {2026, 2, 11},
    {2026, 2, 23},
    {2026, 3, 20},
    {2026, 4, 29},
    {2026, 5, 3},
    {2026, 5, 4},
    {2026, 5, 5},
    {2026, 5, 6},
    {2026, 7, 20},
    {2026, 8, 11},
    {2026, 9, 21},
    {2026, 9, 22},
    {2026, 9, 23},
    {2026, 10, 12},
    {2026, 11, 3},
    {2026, 11, 23},
    // 2027
    {2027, 1, 1},
    {2027, 1, 11},
    {2027, 2, 11},
    {2027, 2, 23},
    {2027, 3, 21},
    {2027, 3, 22},
    {2027, 4, 29},
    {2027, 5, 3},
    {2027, 5, 4},
    {2027, 5, 5},
    {2027, 7, 19},
    {2027, 8, 11},
    {2027, 9, 20},
    {2027, 9, 23},
    {2027, 10, 11},
    {2027, 11, 3},
    {2027, 11, 23},
};

tvss::CTvssCalendar Engine(const CalendarFile& c) {
  tvss::CTvssCalendar e;
  e.flags = c.flags;
  for (const CalendarRule& r : c.rules) {
    tvss::CTvssHoliday h;
    h.years = r.years, h.flags = r.kind, h.date = r.date;
    e.rules.push_back(h);
  }
  return e;
}

int DaysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

std::set<Day> RestDays(const CalendarFile& c, int from, int to) {
  const tvss::CTvssCalendar e = Engine(c);
  std::set<Day> out;
  for (int y = from; y <= to; ++y)
    for (int m = 1; m <= 12; ++m)
      for (int d = 1; d <= DaysIn(y, m); ++d)
        if (e.IsRestDay(tvss::tvtime(y, m, d))) out.insert({y, m, d});
  return out;
}

CalendarFile NewNationalCalendar() {
  CalendarFile c;
  c.name = "標準";
  c.flags = kCalNationalApply | kCalMakeUp;
  c.rules = NationalHolidays();
  return c;
}

// The table the previous release put into every new calendar: the
// holidays as they stood before 2019, carried on to 2037.
std::vector<CalendarRule> PreviousReleaseTable() {
  auto rule = [](unsigned f, unsigned l, unsigned m, unsigned d) {
    return CalendarRule{f << 16 | l, kCalNational, m << 8 | d};
  };
  auto monday = [](int y, int m, int n) {
    static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    const int yy = m < 3 ? y - 1 : y;
    const int first = (yy + yy / 4 - yy / 100 + yy / 400 + t[m - 1] + 1) % 7;
    return unsigned(1 + (8 - first) % 7 + 7 * (n - 1));
  };
  std::vector<CalendarRule> v;
  auto mondays = [&](int from, int to, unsigned m, int n) {
    for (int y = from; y <= to; ++y) v.push_back(rule(unsigned(y), unsigned(y), m, monday(y, int(m), n)));
  };
  v.push_back(rule(0, 0, 1, 1));
  v.push_back(rule(1994, 1999, 1, 15));
  mondays(2000, 2037, 1, 2);
  v.push_back(rule(0, 0, 2, 11));
  const unsigned spring[][3] = {
      {1994, 1995, 21}, {1996, 1997, 20}, {1998, 1999, 21}, {2000, 2001, 20}, {2002, 2003, 21}, {2004, 2005, 20},
      {2006, 2007, 21}, {2008, 2009, 20}, {2010, 2011, 21}, {2012, 2013, 20}, {2014, 2015, 21}, {2016, 2017, 20},
      {2018, 2019, 21}, {2020, 2021, 20}, {2022, 2023, 21}, {2024, 2026, 20}, {2027, 2027, 21}, {2028, 2030, 20},
      {2031, 2031, 21}, {2032, 2034, 20}, {2035, 2035, 21}, {2036, 2037, 20}};
  for (const auto& s : spring) v.push_back(rule(s[0], s[1], 3, s[2]));
  for (unsigned d : {29u}) v.push_back(rule(0, 0, 4, d));
  for (unsigned d : {3u, 4u, 5u}) v.push_back(rule(0, 0, 5, d));
  v.push_back(rule(1996, 2002, 7, 20));
  mondays(2003, 2037, 7, 3);
  v.push_back(rule(1994, 2002, 9, 15));
  mondays(2003, 2037, 9, 3);
  for (unsigned y : {2009u, 2015u, 2026u, 2037u}) v.push_back(rule(y, y, 9, 22));
  v.push_back(rule(2032, 2032, 9, 21));
  const unsigned autumn[][3] = {{1994, 2011, 23}, {2012, 2012, 22}, {2013, 2015, 23}, {2016, 2016, 22},
                                {2017, 2019, 23}, {2020, 2020, 22}, {2021, 2023, 23}, {2024, 2024, 22},
                                {2025, 2027, 23}, {2028, 2028, 22}, {2029, 2031, 23}, {2032, 2032, 22},
                                {2033, 2035, 23}, {2036, 2036, 22}, {2037, 2037, 23}};
  for (const auto& s : autumn) v.push_back(rule(s[0], s[1], 9, s[2]));
  v.push_back(rule(1994, 1999, 10, 10));
  mondays(2000, 2037, 10, 2);
  v.push_back(rule(0, 0, 11, 3));
  v.push_back(rule(0, 0, 11, 23));
  v.push_back(rule(0, 0, 12, 23));
  return v;
}

TEST(NationalHolidaysTest, ANewCalendarRestsOnTheDaysOfTheLaw) {
  const std::set<Day> want(kLawDays.begin(), kLawDays.end());
  const std::set<Day> got = RestDays(NewNationalCalendar(), 2019, 2027);
  std::vector<Day> missing, extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  for (const auto& [y, m, d] : missing) ADD_FAILURE() << "not a rest day: " << y << "/" << m << "/" << d;
  for (const auto& [y, m, d] : extra)
    ADD_FAILURE() << "a rest day the law does not give: " << y << "/" << m << "/" << d;
}

TEST(NationalHolidaysTest, YearsBefore2019KeepTheirDays) {
  // Up to 2015 the previous table had every holiday the law gave (山の日
  // began in 2016); both tables must agree there day for day.
  // The previous table only rested on two more: Sunday 5/4 of 1997 and
  // 2003, which the law of those years made no holiday.
  CalendarFile old = NewNationalCalendar();
  old.rules = PreviousReleaseTable();
  std::set<Day> previous = RestDays(old, 1994, 2015);
  EXPECT_EQ(previous.erase({1997, 5, 4}) + previous.erase({2003, 5, 4}), 2u);
  EXPECT_EQ(RestDays(NewNationalCalendar(), 1994, 2015), previous);
  const std::set<Day> now = RestDays(NewNationalCalendar(), 2016, 2018);
  for (int y : {2016, 2017, 2018}) EXPECT_TRUE(now.count({y, 8, 11})) << y << " 山の日";
  EXPECT_TRUE(now.count({2018, 12, 23}) && now.count({2018, 12, 24}))
      << "天皇誕生日 2018 on a Sunday, then its substitute";
  // No rule is left with one year bound only: the two readers take a
  // missing last year differently.
  for (const CalendarRule& r : NationalHolidays())
    EXPECT_EQ((r.years >> 16) == 0, (r.years & 0xFFFF) == 0) << std::hex << r.years << " " << r.date;
}

// Before 2007, 5/4 was a holiday only when it was not a Sunday; its
// Monday after a Sunday 5/3 is a substitute holiday. From 2007 it is a
// holiday of its own, and a Sunday one moves to the next working day.
TEST(NationalHolidaysTest, MayTheFourthFollowsTheLawOfItsYear) {
  struct Case {
    Day day;
    bool rest;
    const char* why;
  };
  const Case kCases[] = {
      {{1997, 5, 4}, false, "a Sunday between two holidays"},
      {{1997, 5, 5}, true, "こどもの日"},
      {{1997, 5, 6}, false, "no substitute before 2007 but on a Monday"},
      {{2003, 5, 4}, false, "a Sunday between two holidays"},
      {{2003, 5, 6}, false, "no substitute"},
      {{1998, 5, 4}, true, "a Monday: substitute for Sunday 5/3 and 国民の休日"},
      {{2002, 5, 4}, true, "a Saturday between two holidays"},
      {{2006, 5, 4}, true, "a Thursday between two holidays"},
      {{2008, 5, 4}, true, "みどりの日 on a Sunday"},
      {{2008, 5, 6}, true, "its substitute"},
      {{2014, 5, 6}, true, "the substitute of Sunday 5/4"},
  };
  const std::set<Day> rest = RestDays(NewNationalCalendar(), 1994, 2037);
  for (const Case& c : kCases) {
    const auto& [y, m, d] = c.day;
    EXPECT_EQ(rest.count(c.day) == 1, c.rest) << y << "/" << m << "/" << d << " " << c.why;
  }
}

// A calendar stored or saved with the previous table is neither converted
// nor stripped: every rule it held is still there, so every day it rested
// on it still rests on.
TEST(NationalHolidaysTest, ACalendarOfThePreviousTableReadsAsBefore) {
  CalendarFile old;
  old.number = 4;
  old.name = "旧カレンダ";
  old.flags = kCalNationalApply | kCalMakeUp;
  old.rules = PreviousReleaseTable();
  old.rules.push_back(CalendarRule{2026u << 16 | 2026u, kCalRest, 12u << 8 | 30u});
  const std::set<Day> before = RestDays(old, 2019, 2027);
  ASSERT_TRUE(before.count({2026, 12, 23}));

  auto keeps = [&](const CalendarFile& read, const char* how) {
    SCOPED_TRACE(how);
    for (const CalendarRule& r : old.rules)
      EXPECT_EQ(std::count(read.rules.begin(), read.rules.end(), r), 1) << std::hex << r.years << " " << r.date;
    const std::set<Day> after = RestDays(read, 2019, 2027);
    EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()));
  };
  const std::vector<std::uint8_t> wire = EncodeCalendar(old);
  ManagerCalendar m;
  ASSERT_TRUE(DecodeManagerCalendar(wire.data(), wire.size(), &m));
  EXPECT_FALSE(m.convert) << "a stored calendar is not registered again";
  EXPECT_FALSE(m.notice);
  EXPECT_TRUE(m.warnings.empty());
  keeps(m.calendar, "stored calendar");

  CalendarCsvResult r = ReadCalendarCsv(WriteCalendarCsv(old));
  ASSERT_TRUE(r.header_ok);
  ASSERT_TRUE(r.errors.empty());
  keeps(r.calendar, "calendar CSV file");
}

}  // namespace
}  // namespace tvcsv
