/*
 * Checks the next-run computation against known dates and against a plain enumeration, then checks
 * what an entry does with the runs it finds. The table gives an entry one rule, a rest-day mode
 * and perhaps a calendar, asks for successive runs and compares them as text. A second test
 * rebuilds the runs by moving matching source dates and compares them with FindCandidate at many
 * times. The remaining tests go through the entry's stored runs and changes: planning, moving,
 * cancelling, submitting, recomputing and purging. Those tests depend on the order of their calls,
 * since later steps work on the lists that earlier ones left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "libs/plancommon/schedule_model.h"
#include "libs/plancommon/test_rules.h"

namespace tvss {
namespace {

using testing::AddCalendar;
using testing::DateRule;
using testing::NextRuns;
using testing::WeekdayRestCalendar;
using testing::WeekRule;

// Ends each time with a semicolon, also the last, so that the table test can tell the number of
// runs from the text alone. An empty list gives an empty string. Seconds are not printed, so a
// difference in them would not show here.
std::string Join(const std::vector<tvtime>& v) {
  std::ostringstream o;
  for (const auto& t : v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d", t.year_, t.month_, t.day_, t.hour_, t.minute_);
    o << buf << ";";
  }
  return o.str();
}

// One row of the table. The text in want also decides how many runs are asked for, so a missing
// semicolon at its end makes the test ask for one run too few.
struct Case {
  const char* what;
  CTvssSchedule rule;
  int mode;               // rest-day mode of the entry
  std::vector<int> rest;  // weekdays that the entry's calendar rests
  tvtime from;
  const char* want;  // the next runs, each asked after the one before
};

// Works on its own copy of the rule. The length stays positive for backward offsets too, because
// MoveByOffset takes the direction from kRuleBackwards and negates the days itself.
CTvssSchedule Offset(CTvssSchedule r, int days, bool back = false) {
  r.offset = days;
  if (back) r.flags |= kRuleBackwards;
  return r;
}

// In DateRule a 0 leaves the year, month or day open and day 99 means the last day; WeekRule takes
// week bits first, so 0x5 is the first and third week. Weekday 0 is Sunday. Example for the 1st
// plus 35 days, asked on 2025/03/07: the search starts 35 days earlier, on 01/31, finds the source
// 02/01 and moves it to 03/08. Starting at 03/07 itself would find the source 04/01 and lose two
// runs.
const Case kCases[] = {
    {"daily",
     DateRule(0, 0, 0, 9, 0),
     0,
     {},
     {2025, 3, 1, 8, 0, 0},
     "2025/03/01 09:00;2025/03/02 09:00;2025/03/03 09:00;"},
    {"daily across a leap day",
     DateRule(0, 0, 0, 9, 0),
     0,
     {},
     {2024, 2, 28, 23, 0, 0},
     "2024/02/29 09:00;2024/03/01 09:00;"},
    {"daily skipping week-ends",
     DateRule(0, 0, 0, 9, 0),
     1,
     {0, 6},
     {2025, 3, 7, 10, 0, 0},
     "2025/03/10 09:00;2025/03/11 09:00;"},
    // Mend: months without the 31st have no run; later months run as usual.
    {"monthly on the 31st",
     DateRule(0, 0, 31, 10, 0),
     0,
     {},
     {2025, 1, 31, 11, 0, 0},
     "2025/03/31 10:00;2025/05/31 10:00;2025/07/31 10:00;2025/08/31 10:00;"},
    {"monthly on the 30th",
     DateRule(0, 0, 30, 10, 0),
     0,
     {},
     {2025, 1, 30, 11, 0, 0},
     "2025/03/30 10:00;2025/04/30 10:00;"},
    {"monthly on the 29th in a common year",
     DateRule(0, 0, 29, 10, 0),
     0,
     {},
     {2025, 1, 29, 11, 0, 0},
     "2025/03/29 10:00;"},
    // Mend: 29 February runs in leap years only.
    {"yearly on 29 February",
     DateRule(0, 2, 29, 10, 0),
     0,
     {},
     {2024, 3, 1, 0, 0, 0},
     "2028/02/29 10:00;2032/02/29 10:00;"},
    {"one date that does not exist", DateRule(2025, 2, 30, 10, 0), 0, {}, {2025, 1, 1, 0, 0, 0}, ""},
    // Mend: the last day asked earlier that same day is that day.
    {"month end asked the same day",
     DateRule(0, 0, 99, 10, 45),
     0,
     {},
     {2025, 1, 31, 10, 30, 0},
     "2025/01/31 10:45;2025/02/28 10:45;2025/03/31 10:45;"},
    {"month end in a leap year",
     DateRule(0, 0, 99, 10, 0),
     0,
     {},
     {2024, 2, 1, 0, 0, 0},
     "2024/02/29 10:00;2024/03/31 10:00;"},
    // Mend: month end minus one day runs every month.
    {"month end minus one day",
     Offset(DateRule(0, 0, 99, 10, 0), 1, true),
     0,
     {},
     {2025, 1, 30, 10, 0, 0},
     "2025/02/27 10:00;2025/03/30 10:00;2025/04/29 10:00;"},
    {"month end minus three days",
     Offset(DateRule(0, 0, 99, 10, 0), 3, true),
     0,
     {},
     {2025, 2, 1, 0, 0, 0},
     "2025/02/25 10:00;2025/03/28 10:00;"},
    {"1st plus 3 days from the 2nd",
     Offset(DateRule(0, 0, 1, 10, 0), 3),
     0,
     {},
     {2025, 3, 2, 0, 0, 0},
     "2025/03/04 10:00;2025/04/04 10:00;"},
    {"1st plus 3 days from noon of the 4th",
     Offset(DateRule(0, 0, 1, 10, 0), 3),
     0,
     {},
     {2025, 3, 4, 12, 0, 0},
     "2025/04/04 10:00;"},
    // Mend: offsets of a month or more skip no source month.
    {"1st plus 35 days",
     Offset(DateRule(0, 0, 1, 10, 0), 35),
     0,
     {},
     {2025, 3, 7, 0, 0, 0},
     "2025/03/08 10:00;2025/04/05 10:00;2025/05/06 10:00;"},
    {"15th plus 70 days",
     Offset(DateRule(0, 0, 15, 10, 0), 70),
     0,
     {},
     {2025, 4, 1, 0, 0, 0},
     "2025/04/26 10:00;2025/05/24 10:00;2025/06/24 10:00;"},
    {"1st minus 40 days",
     Offset(DateRule(0, 0, 1, 10, 0), 40, true),
     0,
     {},
     {2025, 1, 1, 0, 0, 0},
     "2025/01/20 10:00;2025/02/20 10:00;2025/03/22 10:00;"},
    {"first Monday plus 5 days, shifted to the next working day",
     Offset(WeekRule(1, 1, 9, 0), 5),
     1,
     {0, 6},
     {2025, 3, 1, 0, 0, 0},
     "2025/03/10 09:00;2025/04/14 09:00;"},
    {"first Monday plus 5 days, shifted to the previous working day",
     Offset(WeekRule(1, 1, 9, 0), 5),
     2,
     {0, 6},
     {2025, 3, 1, 0, 0, 0},
     "2025/03/07 09:00;2025/04/11 09:00;"},
    {"15th plus 20 days, shifted to the next working day",
     Offset(DateRule(0, 0, 15, 9, 0), 20),
     1,
     {0, 6},
     {2025, 3, 1, 0, 0, 0},
     "2025/03/07 09:00;2025/04/04 09:00;2025/05/05 09:00;"},
    {"first and third Monday",
     WeekRule(0x5, 1, 9, 30),
     0,
     {},
     {2025, 3, 1, 0, 0, 0},
     "2025/03/03 09:30;2025/03/17 09:30;2025/04/07 09:30;2025/04/21 09:30;"},
    {"every Friday", WeekRule(31, 5, 18, 0), 0, {}, {2025, 3, 7, 18, 0, 0}, "2025/03/14 18:00;2025/03/21 18:00;"},
    {"weekday rule without week bits", WeekRule(0, 5, 18, 0), 0, {}, {2025, 3, 7, 0, 0, 0}, ""},
    // Mend: a fixed month asked before it starts on its first day.
    {"every day of March asked in January",
     DateRule(0, 3, 0, 10, 0),
     0,
     {},
     {2025, 1, 15, 0, 0, 0},
     "2025/03/01 10:00;2025/03/02 10:00;"},
    {"every day of March asked after its last run",
     DateRule(0, 3, 0, 10, 0),
     0,
     {},
     {2025, 3, 31, 11, 0, 0},
     "2026/03/01 10:00;"},
    {"daily skipping week-ends in mode 2",
     DateRule(0, 0, 0, 9, 0),
     2,
     {0, 6},
     {2025, 3, 7, 10, 0, 0},
     "2025/03/10 09:00;2025/03/11 09:00;"},
    {"1st plus 3 working days",
     DateRule(0, 0, 1, 10, 0, 3, kRuleWorkingDays),
     0,
     {0, 6},
     {2025, 3, 1, 0, 0, 0},
     "2025/03/06 10:00;2025/04/04 10:00;2025/05/06 10:00;"},
    {"1st minus 3 working days",
     DateRule(0, 0, 1, 10, 0, 3, kRuleWorkingDays | kRuleBackwards),
     0,
     {0, 6},
     {2025, 3, 1, 0, 0, 0},
     "2025/03/27 10:00;2025/04/28 10:00;2025/05/27 10:00;"},
    {"fifth Monday", WeekRule(0x10, 1, 9, 0), 0, {}, {2025, 3, 1, 0, 0, 0}, "2025/03/31 09:00;2025/06/30 09:00;"},
    {"1st shifted to the next working day",
     DateRule(0, 0, 1, 8, 0),
     1,
     {0, 6},
     {2025, 1, 15, 0, 0, 0},
     "2025/02/03 08:00;2025/03/03 08:00;2025/04/01 08:00;"},
    {"1st shifted to the previous working day",
     DateRule(0, 0, 1, 8, 0),
     2,
     {0, 6},
     {2025, 1, 15, 0, 0, 0},
     "2025/01/31 08:00;2025/02/28 08:00;2025/04/01 08:00;"},
    {"1st skipped on rest days",
     DateRule(0, 0, 1, 8, 0),
     0,
     {0, 6},
     {2025, 1, 15, 0, 0, 0},
     "2025/04/01 08:00;2025/05/01 08:00;"},
    {"1st run on rest days too",
     DateRule(0, 0, 1, 8, 0),
     3,
     {0, 6},
     {2025, 1, 15, 0, 0, 0},
     "2025/02/01 08:00;2025/03/01 08:00;"},
};

// Builds a fresh entry for each row, so no run, change or calendar of one row can influence the
// next.
TEST(NextRun, Table) {
  for (const auto& c : kCases) {
    CTvssScheduleEntry e;
    e.rules.push_back(c.rule);
    // The mode fills the whole flag word, which leaves options such as kEntrySubstituteOnce off.
    e.flags = std::uint32_t(c.mode);
    if (!c.rest.empty()) AddCalendar(e, WeekdayRestCalendar(c.rest));
    int n = 0;
    // Counts the semicolons of the expected text, one for each run.
    for (const char* p = c.want; *p; ++p) n += *p == ';';
    // A row that expects no run still asks for one; with a count of 0 nothing would be searched
    // and the row would pass whatever the rule gave.
    EXPECT_EQ(Join(NextRuns(e, c.from, n == 0 ? 1 : n)), c.want) << c.what;
  }
}

// Mend: offsets of any length, in calendar or working days and in either
// direction, give the first run after the time asked, as every source date
// of the rule moved by its offset gives it. The table is checked against
// that plain enumeration from many times of day over more than a year.
TEST(NextRun, OffsetsOfAnyLengthMissNoSourceDate) {
  // Hides the outer Case inside this test. The offset is not part of a row, since the loop below
  // sets it.
  struct Case {
    const char* what;
    CTvssSchedule rule;
    bool weekends;  // the entry's calendar rests on Saturdays and Sundays
  };
  // Adds flags to a copy of a rule and keeps those it already has, which matters for WeekRule rows
  // that carry kRuleWeekday.
  auto with = [](CTvssSchedule r, std::uint32_t flags) {
    r.flags |= flags;
    return r;
  };
  // The rows pair fixed, last and weekday sources with both directions and both ways of counting
  // days, because NextOccurrence picks its search start differently for each.
  const Case kKinds[] = {
      {"1st, working days", with(DateRule(0, 0, 1, 10, 0), kRuleWorkingDays), true},
      {"1st, working days back", with(DateRule(0, 0, 1, 10, 0), kRuleWorkingDays | kRuleBackwards), true},
      {"month end, working days back", with(DateRule(0, 0, 99, 10, 0), kRuleWorkingDays | kRuleBackwards), true},
      {"first Monday, working days", with(WeekRule(1, 1, 10, 0), kRuleWorkingDays), true},
      {"15th, calendar days", DateRule(0, 0, 15, 10, 0), false},
      {"31st, calendar days back", with(DateRule(0, 0, 31, 10, 0), kRuleBackwards), false},
      {"month end, calendar days", DateRule(0, 0, 99, 10, 0), false},
      {"first Monday, calendar days", WeekRule(1, 1, 10, 0), false},
      {"first Monday, calendar days back", with(WeekRule(1, 1, 10, 0), kRuleBackwards), false},
      {"29 February, calendar days", DateRule(0, 2, 29, 10, 0), false},
  };
  // 40 and 70 days reach past a whole month, and 25 working days do so as well, being five weeks
  // with free week-ends.
  for (const auto& kind : kKinds)
    for (int offset : {1, 10, 25, 40, 70}) {
      CTvssScheduleEntry e;
      e.rules.push_back(kind.rule);
      e.rules[0].offset = offset;
      // Only working-day rows get a calendar. With calendar days a rest day would make
      // FindCandidate skip or shift a run, which the enumeration below does not model.
      if (kind.weekends) AddCalendar(e, WeekdayRestCalendar({0, 6}));
      const CTvssSchedule& r = e.rules[0];
      std::vector<tvtime> runs;
      // Sources are tried at 10:00, the time of the rules, as Matches compares hour and minute
      // too. The range starts eleven months before the first time asked, more than the 14 weeks
      // that 70 working days take, and ends in 2030, beyond the leap day of 2028 that the 29
      // February row needs.
      tvtime s(2023, 10, 1, 10, 0, 0);
      for (int i = 0; i < 2400; ++i, s.AddDays(1)) {
        tvtime d = s;
        d.ComputeWeekday();
        if (!r.Matches(d)) continue;
        // The search moves its sources with this same function, so the comparison shows whether
        // the right source was chosen, not whether the move itself is right.
        r.MoveByOffset(d, &e);
        runs.push_back(d);
      }
      // The lookup below takes the first run after the time asked, which is the earliest one only
      // in a sorted list.
      std::sort(runs.begin(), runs.end());
      int wrong = 0;
      tvtime t(2024, 9, 1, 0, 0, 0);
      // The minutes stand for midnight, 09:59, 10:00 and 10:01. At exactly 10:00 a run of that
      // moment must not be returned, since the next run lies strictly after the time asked.
      for (int day = 0; day < 420; ++day, t.AddDays(1))
        for (int minute : {0, 9 * 60 + 59, 10 * 60, 10 * 60 + 1}) {
          t.SetTime(minute / 60, minute % 60, 0);
          // Horizon stands for no run on both sides, so a run missing from only one of them counts
          // as a difference.
          tvtime want = Horizon();
          for (const auto& x : runs)
            if (x > t) {
              want = x;
              break;
            }
          CTvssSchedulePoint run;
          tvtime got = e.FindCandidate(t, 1, tvtime(), run) ? run.RunTime() : Horizon();
          // Reports at most three differences for one rule and offset, so that a broken search
          // does not flood the output.
          if (got != want && ++wrong <= 3)
            ADD_FAILURE() << kind.what << " " << offset << " days, from " << t << ": " << got << " instead of " << want;
        }
    }
}

TEST(NextRun, ShiftKindsAndRestDaysOfTwoDays) {
  CTvssScheduleEntry e;
  e.rules.push_back(DateRule(0, 0, 20, 10, 0));
  CTvssCalendar c;
  // Two rest days in a row make the shift step over more than one day. 2025/06/22 is a Sunday, but
  // this calendar names only the two dates, so it counts as a working day.
  c.rules.push_back(CTvssHoliday::Date(2025, 6, 20, 0));
  c.rules.push_back(CTvssHoliday::Date(2025, 6, 21, 0));
  AddCalendar(e, c);
  std::vector<std::uint32_t> marks;
  e.flags = 1;
  EXPECT_EQ(Join(NextRuns(e, {2025, 6, 1, 0, 0, 0}, 1, &marks)), "2025/06/22 10:00;");
  EXPECT_EQ(marks.at(0) & kRunShiftNext, kRunShiftNext);
  // Mode 0 drops an occurrence on a rest day instead of shifting it, so the search goes on to the
  // 20th of July.
  e.flags = 0;
  EXPECT_EQ(Join(NextRuns(e, {2025, 6, 1, 0, 0, 0}, 1)), "2025/07/20 10:00;");
}

// Mend: a first shifted run before the begin date is left out and the next
// occurrence still gives the next run.
TEST(NextRun, ShiftedRunBeforeTheBeginDateGivesTheNextRun) {
  CTvssScheduleEntry e;
  e.rules.push_back(DateRule(0, 0, 1, 8, 0));
  e.flags = 2;
  AddCalendar(e, WeekdayRestCalendar({0, 6}));
  e.begin_time = tvtime(2025, 6, 1, 0, 0, 0);  // a Sunday: the shift gives 5/30
  // PlanRuns moves the time asked to one second before the begin date, 05/31 23:59:59. The search
  // finds 06/01 08:00, discards its shifted date and goes on from the unshifted one to 07/01, a
  // Tuesday.
  ASSERT_TRUE(e.PlanRuns(tvtime(2025, 5, 20, 0, 0, 0), false));
  // NextRunTime reads the time asked from its argument and overwrites it with the answer.
  tvtime next(2025, 5, 20, 0, 0, 0);
  e.NextRunTime(next);
  EXPECT_EQ(next, tvtime(2025, 7, 1, 8, 0, 0));
}

TEST(NextRun, ValidityPeriodAndPlanningIsIdempotent) {
  CTvssScheduleEntry e;
  e.rules.push_back(DateRule(0, 0, 0, 9, 0));
  e.begin_time = tvtime(2025, 4, 10, 0, 0, 0);
  e.end_time = tvtime(2025, 4, 11, 23, 59, 59);
  e.PlanRuns(tvtime(2025, 4, 1, 0, 0, 0), false);
  // The second call finds the same run again; the insertion refuses an equal run and PlanRuns
  // ignores that result, so the list keeps one entry.
  e.PlanRuns(tvtime(2025, 4, 1, 0, 0, 0), false);
  ASSERT_EQ(e.runs.size(), 1u);
  EXPECT_EQ(e.runs.begin()->RunTime(), tvtime(2025, 4, 10, 9, 0, 0));
  tvtime t(2025, 4, 10, 9, 0, 0);
  CTvssSchedulePoint run;
  ASSERT_TRUE(e.FindCandidate(t, 1, tvtime(), run));
  EXPECT_EQ(run.RunTime(), tvtime(2025, 4, 11, 9, 0, 0));
  // The following occurrence, 04/12 09:00, lies after the end date and no change could take its
  // place, so there is no candidate.
  EXPECT_FALSE(e.FindCandidate(tvtime(2025, 4, 11, 9, 0, 0), 1, tvtime(), run));
}

TEST(NextRun, MondaysThatShiftOntoOneDayGiveTwoRunsUnlessOnlyOnce) {
  // Monday 3/3 and the whole week after are rest days: the Mondays 3/3 and
  // 3/10 both shift to Tuesday 3/11.
  for (bool once : {false, true}) {
    CTvssScheduleEntry e;
    e.rules.push_back(WeekRule(31, 1, 9, 0));
    e.flags = 1 | (once ? kEntrySubstituteOnce : 0);
    CTvssCalendar c;
    for (int d = 3; d <= 10; ++d) c.rules.push_back(CTvssHoliday::Date(2025, 3, d, 0));
    AddCalendar(e, c);
    // PlanSchedule stores 03/11 for the source 03/03, then searches again from 03/04 and gets
    // 03/11 for the source 03/10. The runs differ in their source time, so both are kept. The
    // source 03/17 gives another time and ends the loop. With kEntrySubstituteOnce the method
    // returns before that loop.
    e.PlanSchedule(tvtime(2025, 3, 1, 0, 0, 0), 1);
    int at_11 = 0;
    for (const auto& r : e.runs) at_11 += r.RunTime() == tvtime(2025, 3, 11, 9, 0, 0);
    EXPECT_EQ(at_11, once ? 1 : 2) << once;
  }
}

TEST(NextRun, ChangesReplaceTheNaturalRun) {
  CTvssScheduleEntry e;
  e.rules.push_back(DateRule(0, 0, 0, 9, 0));
  // The source time names the natural run being replaced, while the execution time of the rule
  // copy tells when the run takes place instead.
  CTvssSchedulePoint moved(tvtime(2025, 3, 2, 9, 0, 0), 1, e.rules[0], kRunMoved);
  moved.rule.exec_time = tvtime(2025, 3, 1, 20, 0, 0);
  e.AddChange(moved);
  CTvssSchedulePoint run;
  ASSERT_TRUE(e.FindCandidate(tvtime(2025, 3, 1, 10, 0, 0), 1, tvtime(), run));
  EXPECT_EQ(run.RunTime(), tvtime(2025, 3, 1, 20, 0, 0));
  // The natural run 03/02 09:00 is the source of a change that is no longer ahead, so
  // FindCandidate repeats its search from that run and reaches 03/03.
  ASSERT_TRUE(e.FindCandidate(tvtime(2025, 3, 1, 20, 0, 0), 1, tvtime(), run));
  EXPECT_EQ(run.RunTime(), tvtime(2025, 3, 3, 9, 0, 0));  // 3/2 09:00 was moved away
}

// The job callback is a plain function pointer without a context, so its answer and its call count
// live in globals. A test must set them before it submits; an answer of 0 means success.
std::uint32_t g_throw_answer = 0;
int g_thrown = 0;
// Stands in for the job submission. It hands out a job number even when the answer is a failure,
// the first being 501 after the counter is reset.
std::uint32_t CountingThrower(const char*, const void*, std::uint32_t* job_no) {
  ++g_thrown;
  *job_no = 500 + std::uint32_t(g_thrown);
  return g_throw_answer;
}

// Moving, cancelling and running one run now, and a failed submission.
TEST(NextRun, RunChangesAndSubmissions) {
  TvssRunServices svc;
  svc.throw_job = &CountingThrower;
  CTvssScheduleEntry e;
  e.rules.push_back(DateRule(0, 0, 0, 9, 0));
  tvtime now(2025, 3, 1, 8, 0, 0);
  e.PlanRuns(now, false);
  CTvssSchedule to = e.rules[0];
  to.exec_time = tvtime(2025, 3, 1, 20, 0, 0);
  EXPECT_EQ(e.ChangeRun(now, tvtime(2025, 3, 1, 9, 0, 0), 1, to, false), 0u);
  CTvssSchedulePoint run;
  // The change is later than its source this time: the first cycle drops 09:00 because its change
  // runs after it, and the second, from 09:00, finds 20:00 ahead of the natural run on 03/02.
  ASSERT_TRUE(e.FindCandidate(now, 1, tvtime(), run));
  EXPECT_EQ(run.RunTime(), tvtime(2025, 3, 1, 20, 0, 0));
  // Cancelling the moved run replaces its change and keeps the first source.
  EXPECT_EQ(e.CancelRun(now, tvtime(2025, 3, 1, 20, 0, 0), 1), 0u);
  ASSERT_EQ(e.changes.size(), 1u);
  EXPECT_EQ(e.changes.begin()->flags & kRunCancelled, kRunCancelled);
  EXPECT_EQ(e.changes.begin()->source_time, tvtime(2025, 3, 1, 9, 0, 0));
  ASSERT_TRUE(e.FindCandidate(now, 1, tvtime(), run));
  EXPECT_EQ(run.RunTime(), tvtime(2025, 3, 2, 9, 0, 0));
  EXPECT_EQ(e.ChangeRun(now, tvtime(2025, 3, 1, 9, 0, 0), 2, to, false), 2u);  // no rule 2

  // Run now: a run-now change and a submitted run at the moment asked; the
  // natural run it stands for is gone and the next one is planned.
  tvtime later(2025, 3, 2, 7, 0, 0);
  CTvssSchedule now_rule = e.rules[0];
  now_rule.exec_time = later;
  int outcome = 0;
  g_thrown = 0;
  EXPECT_EQ(e.RunNow(later, tvtime(2025, 3, 2, 9, 0, 0), 1, now_rule, &outcome, false, false, svc), 0u);
  EXPECT_EQ(outcome, 1);
  EXPECT_EQ(g_thrown, 1);
  tvtime next = later;
  e.NextRunTime(next);
  EXPECT_EQ(next, tvtime(2025, 3, 3, 9, 0, 0));
  bool submitted = false;
  // Both flags must be set on the same run; testing for a nonzero mask would accept either one.
  for (const auto& r : e.runs)
    submitted |= r.RunTime() == later && (r.flags & (kRunNow | kRunSubmitted)) == (kRunNow | kRunSubmitted);
  EXPECT_TRUE(submitted);
  EXPECT_EQ(e.CancelRun(later, later, 1), 9u);  // already submitted: nothing changes

  // A failed submission is marked and not made again.
  g_throw_answer = 0x60000002;
  g_thrown = 0;
  tvtime due(2025, 3, 3, 9, 0, 0);
  e.SubmitDueRuns(due, false, false, svc);
  // The second call would now succeed, so a repeated submission would raise the count to 2. It
  // also restores the answer for later use.
  g_throw_answer = 0;
  e.SubmitDueRuns(due, false, false, svc);
  EXPECT_EQ(g_thrown, 1);
  int failed = 0;
  for (const auto& r : e.runs) failed += r.RunTime() == due && (r.flags & kRunFailed);
  EXPECT_EQ(failed, 1);
}

// Mend: recomputing drops the open runs that a change of the calendars may
// move, never a run already submitted, which stays as the record of what
// was done.
TEST(NextRun, RecomputeKeepsSubmittedRuns) {
  CTvssScheduleEntry e;
  e.rules.push_back(WeekRule(31, 6, 8, 0));  // Saturdays
  e.rules.push_back(DateRule(0, 0, 1, 8, 0));
  e.rules[1].number = 2;
  e.flags = 1;
  AddCalendar(e, WeekdayRestCalendar({0, 6}));
  // Saturday 2/1 of both rules shifts to Monday 2/3 08:00.
  const tvtime due(2025, 2, 3, 8, 0, 0);
  e.PlanRuns(tvtime(2025, 1, 28, 0, 0, 0), false);
  for (auto& r : e.runs)
    if (r.RunTime() == due && r.source_rule == 2) r.flags |= kRunSubmitted, r.job_no = 7;
  // Both runs carry the shift mark that makes them droppable, so only the check for an open run
  // keeps the submitted one. Planning then looks strictly after 02/03 08:00 and cannot put the
  // dropped run of rule 1 back.
  e.PlanRuns(due, true);
  int rule1 = 0, rule2 = 0;
  for (const auto& r : e.runs) {
    if (r.RunTime() != due) continue;
    rule1 += r.source_rule == 1;
    rule2 += r.source_rule == 2 && (r.flags & kRunSubmitted) && r.job_no == 7;
  }
  EXPECT_EQ(rule1, 0);  // the open shifted run is recomputed away
  EXPECT_EQ(rule2, 1);
}

TEST(NextRun, RetentionAndNoNextRun) {
  CTvssScheduleEntry e;
  e.rules.push_back(DateRule(2025, 3, 5, 9, 0));
  e.PlanRuns(tvtime(2025, 3, 1, 0, 0, 0), false);
  ASSERT_EQ(e.runs.size(), 1u);
  // The run is marked as submitted by hand, so it is no longer open and NextRunTime passes over
  // it.
  e.runs.begin()->flags |= kRunSubmitted;
  tvtime t(2025, 3, 1, 0, 0, 0);
  e.NextRunTime(t);
  EXPECT_EQ(t, NoNextRun());
  // Ten days back from 03/20 puts the limit at 03/10 00:00, so the run of 03/05 is removed. The
  // rule fixes year, month and day, and its last run lay before the limit, so the entry is
  // reserved for deletion.
  e.PurgeOldRuns(tvtime(2025, 3, 20, 0, 0, 0), 10);
  EXPECT_TRUE(e.runs.empty());
  EXPECT_TRUE(e.IsDeletable());
}

}  // namespace
}  // namespace tvss
