/*
 * Checks how rest days are decided at three levels: the rules of one calendar, an entry that
 * combines several calendars, and an entry that looks its calendars up by number in a file. The
 * first tests build calendars in memory and ask IsRestDay about known dates; the working-day test
 * moves a time through NextWorkingDay and PreviousWorkingDay. The last test writes a real calendar
 * file and counts event log records to tell a missing calendar from an unreadable one.
 */
#include <gtest/gtest.h>

#include "libs/plancommon/schedule_model.h"
#include "libs/plancommon/service_log.h"
#include "libs/plancommon/test_rules.h"
#include "platform/eventlog/eventlog.h"
#include "tests/support/machine_root.h"

namespace tvss {
namespace {

using testing::AddCalendar;
using testing::WeekdayRestCalendar;

// Flags are given as raw bits: 0x1 makes national days rest days, 0x2 adds their substitutes, so 3
// sets both.
CTvssCalendar GoldenWeek(int year, std::uint16_t flags) {
  CTvssCalendar c;
  c.flags = flags;
  for (int d : {3, 4, 5}) c.rules.push_back(CTvssHoliday::Date(0, 5, d, kHolNational, year, year));
  return c;
}

TEST(Calendar, RestDayRules) {
  struct Case {
    const char* what;
    CTvssCalendar cal;
    tvtime day;
    bool rest;
  };
  CTvssCalendar first_of_month;
  // Year 0 and month 0 match every year and month, which leaves only the day to compare.
  first_of_month.rules.push_back(CTvssHoliday::Date(0, 0, 1, 0));
  CTvssCalendar zero_word;
  zero_word.rules.push_back(CTvssHoliday::Date(0, 0, 0, 0));
  // The same date is marked and released in both orders, because a release must win wherever it
  // stands in the list.
  CTvssCalendar release_after, release_before;
  release_after.rules.push_back(CTvssHoliday::Date(2025, 3, 10, 0));
  release_after.rules.push_back(CTvssHoliday::Date(2025, 3, 10, kHolRelease));
  release_before.rules.push_back(CTvssHoliday::Date(2025, 3, 10, kHolRelease));
  release_before.rules.push_back(CTvssHoliday::Date(2025, 3, 10, 0));
  CTvssCalendar sunday_national_2006;
  sunday_national_2006.flags = kCalNationalRest | kCalSubstituteRest;
  for (int d : {3, 4, 5}) sunday_national_2006.rules.push_back(CTvssHoliday::Date(0, 5, d, kHolNational));
  // In 2025, 5/3 is a Saturday, 5/4 a Sunday and 5/5 a Monday. The substitute for Sunday cannot
  // fall on Monday, already a holiday, so it moves on to Tuesday 5/6, and 5/7 is worked.
  const Case kCases[] = {
      {"date word 0 never matches", zero_word, {2025, 3, 1}, false},
      {"day 1 of every month", first_of_month, {2025, 7, 1}, true},
      {"not day 2", first_of_month, {2025, 7, 2}, false},
      {"every Sunday", WeekdayRestCalendar({0}), {2025, 3, 9}, true},
      {"Monday is a national holiday", GoldenWeek(2025, 3), {2025, 5, 5}, true},
      {"Tuesday substitutes for Sunday", GoldenWeek(2025, 3), {2025, 5, 6}, true},
      {"Wednesday is a working day", GoldenWeek(2025, 3), {2025, 5, 7}, false},
      {"substitutes without national rest days", GoldenWeek(2025, 2), {2025, 5, 6}, true},
      {"national day is worked without flag 0x1", GoldenWeek(2025, 2), {2025, 5, 3}, false},
      // 2006: 5/7 is a Sunday; only the Monday after a Sunday holiday counts.
      {"2006: Monday after a Sunday holiday", sunday_national_2006, {2006, 5, 8}, false},
      {"release listed after", release_after, {2025, 3, 10}, false},
      {"release listed before", release_before, {2025, 3, 10}, false},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.cal.IsRestDay(c.day), c.rest) << c.what;

  // The plain substitute case: Monday 5/1 takes over the Sunday holiday, and the substitution ends
  // there.
  CTvssCalendar sunday_holiday;  // 2006/4/30 (Sunday) national
  sunday_holiday.flags = kCalNationalRest | kCalSubstituteRest;
  sunday_holiday.rules.push_back(CTvssHoliday::Date(2006, 4, 30, kHolNational));
  EXPECT_TRUE(sunday_holiday.IsRestDay(tvtime(2006, 5, 1)));
  EXPECT_FALSE(sunday_holiday.IsRestDay(tvtime(2006, 5, 2)));
}

// Entry flag 0x10000 (OR): a day is a rest day when any calendar marks it;
// without it only when every calendar does.
TEST(Calendar, EntryCombinesItsCalendarsWithOrWhenTheFlagIsSet) {
  CTvssScheduleEntry e;
  AddCalendar(e, WeekdayRestCalendar({1}));     // Mondays
  AddCalendar(e, WeekdayRestCalendar({1, 5}));  // Mondays and Fridays
  tvtime monday(2025, 3, 3), friday(2025, 3, 7), tuesday(2025, 3, 4);
  e.flags |= kEntryCalendarOr;
  EXPECT_TRUE(e.IsRestDay(monday));
  EXPECT_TRUE(e.IsRestDay(friday));
  EXPECT_FALSE(e.IsRestDay(tuesday));
  EXPECT_NE(e.Dump().find("(１つのカレンダでも休日の日を休日とする)"), std::string::npos);
  e.flags &= ~kEntryCalendarOr;
  EXPECT_TRUE(e.IsRestDay(monday));
  EXPECT_FALSE(e.IsRestDay(friday));
  EXPECT_FALSE(e.IsRestDay(tuesday));
  EXPECT_NE(e.Dump().find("(全てのカレンダで共通に休日の日を休日とする)"), std::string::npos);
  // An entry without calendars has no rest days, although "every calendar marks it" would be
  // trivially true for an empty list.
  CTvssScheduleEntry none;
  EXPECT_FALSE(none.IsRestDay(monday));
}

TEST(Calendar, WorkingDayStepsStopAtTheBounds) {
  CTvssScheduleEntry e;
  CTvssCalendar c;
  c.rules.push_back(CTvssHoliday::Date(2038, 1, 1, 0));
  AddCalendar(e, c);
  // 2038/1/1 is itself a rest day, yet the step ends there and keeps the time of day, because it
  // is the last date the search may reach.
  tvtime d(2037, 12, 31, 10, 0, 0);
  e.NextWorkingDay(d);
  EXPECT_EQ(d, tvtime(2038, 1, 1, 10, 0, 0));
  // A start already past that bound is left as it was.
  tvtime after(2038, 1, 2);
  e.NextWorkingDay(after);
  EXPECT_EQ(after, tvtime(2038, 1, 2));
  tvtime weekend(2025, 3, 8, 9, 0, 0);  // Saturday
  CTvssScheduleEntry w;
  AddCalendar(w, WeekdayRestCalendar({0, 6}));
  w.NextWorkingDay(weekend);
  EXPECT_EQ(weekend, tvtime(2025, 3, 10, 9, 0, 0));
  // The variable now holds Monday 3/10, so stepping back crosses Sunday and Saturday to Friday
  // 3/7.
  w.PreviousWorkingDay(weekend);
  EXPECT_EQ(weekend, tvtime(2025, 3, 7, 9, 0, 0));
}

// Calendars read from the file (the copies not filled): one the file does
// not hold is skipped silently, one that cannot be read is reported to the
// event log with its code and skipped.
class CalendarFileTest : public tvtest::MachineRootTest {};

TEST_F(CalendarFileTest, EntryReportsACalendarThatCannotBeRead) {
  tventryfile<CTvssCalendar> file(tmp() + "/TVSSCAL.DAT", kEntryFileMode);
  CTvssCalendar mondays = testing::WeekdayRestCalendar({1});
  mondays.number_ = 1;
  file.Write(1, mondays, tvfindex{});
  file.Commit();
  TvssEventReporter reporter;
  CTvssScheduleEntry e;
  e.calendars.push_back(1);
  e.calendars.push_back(7);  // not in the file
  e.flags |= kEntryCalendarOr;
  e.calendar_file = &file;
  e.calendar_reporter = &reporter;
  // Each call reads the log from its start, so counts are cumulative; -1 keeps a log that cannot
  // be opened from passing as zero errors.
  auto errors = [] {
    platform::EventLogReader r;
    if (r.Open("", "Application") != 0) return -1;
    int n = 0;
    platform::EventRecord rec;
    while (r.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec) == 0)
      n += rec.event_id == 0xE0000B54;
    return n;
  };
  EXPECT_TRUE(e.IsRestDay(tvtime(2025, 3, 3)));  // Monday, from calendar 1
  EXPECT_EQ(errors(), 0);                        // a missing calendar is no error
  file.Close();                                  // now no calendar can be read: each is reported
  EXPECT_FALSE(e.IsRestDay(tvtime(2025, 3, 3)));
  // One report for each listed number: with the file closed, 7 can no longer be recognised as
  // merely absent.
  EXPECT_EQ(errors(), 2);
}

}  // namespace
}  // namespace tvss
