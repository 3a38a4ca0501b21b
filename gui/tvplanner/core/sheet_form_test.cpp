/*
 * Tests the rules, records and messages behind the schedule sheet and the event form without
 * opening a dialog. Rules are packed into the service's record and back, and turned into the texts
 * of the list. The validation tests fill a form, check it and compare the result with the notice
 * numbers, which a small recorder collects while giving a preset answer. Both form checks may also
 * change the form, moving its start date or its identifiers, so the tests look at it afterwards
 * too.
 */
#include "gui/tvplanner/core/sheet_form.h"

#include <gtest/gtest.h>

#include <ctime>

#include "gui/tvplanner/core/event_form.h"
#include "gui/tvplanner/core/month_matrix.h"

namespace planner {
namespace {

// Builds a local time; tm_isdst of -1 leaves it to mktime whether daylight saving applies, so
// 12:00 means noon on the wall clock.
std::time_t At(int y, int m, int d, int hh, int mm) {
  std::tm t{};
  t.tm_year = y - 1900, t.tm_mon = m - 1, t.tm_mday = d, t.tm_hour = hh, t.tm_min = mm, t.tm_isdst = -1;
  return std::mktime(&t);
}

// Each rule is packed and compared with literal values, then unpacked and packed again. Apart from
// the kind, the second packing is compared rather than the rule's own fields, because packing may
// drop a field that its kind does not use.
TEST(SheetRules, PackedAsTheServiceReadsThemAndBack) {
  struct Case {
    const char* what;
    SheetRule rule;
    std::uint32_t flags, date, offset;
  } const kCases[] = {
      {"every day: selector 0, offset 0",
       [] {
         SheetRule r;
         r.kind = 0;
         // An offset means nothing for a daily rule, so the 3 set here has to come out as 0.
         r.offset = 3;
         return r;
       }(),
       0, 0, 0},
      {"weekly on the first and third Monday",
       [] {
         SheetRule r;
         r.kind = 1;
         // Bit 0 is the first week and bit 2 the third. The weeks go in the upper half of date and
         // the weekday in the lower: 0x5 << 16 | 1 is 0x50001.
         r.weeks = 0x5;
         r.weekday = 1;
         return r;
       }(),
       tvcsv::kRuleWeekly, 0x5u << 16 | 1, 0},
      {"monthly on the 5th, 2 working days back",
       [] {
         SheetRule r;
         r.kind = 2;
         r.day = 5;
         r.offset = 2;
         r.backwards = r.working_days = true;
         return r;
       }(),
       tvcsv::kRuleBackwards | tvcsv::kRuleWorkingDays, 5, 2},
      {"yearly",
       [] {
         SheetRule r;
         r.kind = 3;
         r.month = 12;
         r.day = 24;
         return r;
       }(),
       0, 12u << 8 | 24, 0},
      {"one date",
       [] {
         SheetRule r;
         r.kind = 4;
         r.year = 2027;
         r.month = 2;
         r.day = 1;
         return r;
       }(),
       0, PackDate(2027, 2, 1), 0},
      {"month end + 1",
       [] {
         SheetRule r;
         r.kind = 5;
         r.offset = 1;
         return r;
       }(),
       0, 99, 1},
      {"every 30 minutes until 18:00, watching all",
       [] {
         SheetRule r;
         r.every_m = 30;
         r.until = true;
         r.end_h = 18;
         r.watch_all = true;
         return r;
       }(),
       tvcsv::kRuleUntil | tvcsv::kRuleWatchAll, 0, 0},
  };
  for (const Case& c : kCases) {
    const common::TVSS_SCHRULE w = PackRule(c.rule);
    EXPECT_EQ(w.flags, c.flags) << c.what;
    EXPECT_EQ(w.date, c.date) << c.what;
    EXPECT_EQ(w.offset, c.offset) << c.what;
    const SheetRule back = UnpackRule(w);
    EXPECT_EQ(back.kind, c.rule.kind) << c.what;
    EXPECT_EQ(PackRule(back).date, w.date) << c.what;
    EXPECT_EQ(PackRule(back).flags, w.flags) << c.what;
  }
  SheetRule r;
  // The interval is sent in seconds, 30 minutes being 1800. With until set, repeat carries the end
  // time instead of a number of runs, the hour from bit 16 up: 18:00 is 18 << 16.
  r.every_m = 30, r.until = true, r.end_h = 18;
  EXPECT_EQ(PackRule(r).interval, 1800u);
  EXPECT_EQ(PackRule(r).repeat, 18u << 16);
}

TEST(SheetRecord, EntryFlagsAndTheCurrentCalendar) {
  SheetForm f = NewSheet(0);
  f.shift = 1;
  f.job.path = "/bin/true";
  f.job.append = false;
  tvcsv::ScheduleRow row = RowFromSheet(f);
  EXPECT_EQ(row.flags, 1u | tvcsv::kEntryShiftOnce | tvcsv::kEntryCalendarOr);
  EXPECT_EQ(row.job.flags & 0x1000u, 0x1000u) << "overwrite unless append is chosen";
  EXPECT_EQ(SheetCalendars(f, 7), std::vector<std::uint16_t>{7}) << "a single calendar 0 is the current one";
  f.calendars = {3, 0};
  EXPECT_EQ(SheetCalendars(f, 7), (std::vector<std::uint16_t>{3, 0}));
  const SheetForm back = SheetFromRow(row, SheetMode::kChange);
  EXPECT_EQ(back.shift, 1);
  EXPECT_TRUE(back.shift_once);
  EXPECT_TRUE(back.calendars_or);
}

// Takes the place of the message box: it records each notice's number and returns the preset
// answer, to questions and plain messages alike. The function from notify() holds a pointer to
// this object, so the object has to outlive it.
struct Shown {
  std::vector<int> numbers;
  bool answer = false;
  Notify notify() {
    return [this](const Notice& n) {
      numbers.push_back(n.number);
      return answer;
    };
  }
};

// Each case in the first table starts from a sheet with one rule at 9:00, changed by edit, and is
// checked at noon. The number list must match exactly, so an additional notice fails the case too.
TEST(SheetChecks, MessagesBeforeARegistration) {
  const std::time_t noon = At(2026, 3, 10, 12, 0);
  struct Case {
    const char* what;
    std::function<void(SheetForm&)> edit;
    bool answer;
    int result;
    std::vector<int> messages;
  } const kCases[] = {
      {"no job", [](SheetForm& f) { f.job.path.clear(); }, false, kRejected, {53}},
      {"a missed-run job without a job name",
       [](SheetForm& f) { f.missed_job = true, f.notice = tvcsv::kNoticeMissed; },
       false,
       kRejected,
       {47}},
      {"one rule without any run day",
       [](SheetForm& f) {
         f.rules[0] = SheetRule{4, 2026, 2, 30};
       },
       false,
       kRejected,
       {55}},
      {"a rule of several without any run day",
       [](SheetForm& f) {
         // The second rule names 5 January, already past on 10 March. Among several rules, one
         // without a run day is refused with 49 instead of 55.
         f.rules[0].hour = 18, f.rules.push_back(SheetRule{4, 2026, 1, 5});
       },
       false,
       kRejected,
       {49}},
      {"today's run too soon, declined",
       [](SheetForm& f) { f.rules[0].hour = 12, f.rules[0].minute = 3; },
       false,
       kRejected,
       {602}},
      {"today's run too soon, from tomorrow",
       [](SheetForm& f) { f.rules[0].hour = 12, f.rules[0].minute = 3; },
       true,
       0,
       {602}},
      {"only today, too soon",
       [](SheetForm& f) { f.rules[0] = SheetRule{4, 2026, 3, 10, 0x1F, 0, 12, 2}; },
       true,
       kRejected,
       {56}},
      {"later today", [](SheetForm& f) { f.rules[0].hour = 18; }, false, 0, {}},
  };
  // At 12:03 the run is three minutes off: question 602 comes, No rejects and Yes drops today's
  // run. A rule for 10 March alone at 12:02 has no later day to fall back on, so it is refused
  // with 56 and no question, although the answer is set to Yes.
  for (const Case& c : kCases) {
    SheetForm f = NewSheet(1);
    f.job.path = "/bin/true";
    f.rules = {SheetRule{}};
    f.rules[0].hour = 9;
    c.edit(f);
    Shown shown;
    shown.answer = c.answer;
    EXPECT_EQ(ValidateSheet(f, {}, noon, shown.notify()), c.result) << c.what;
    EXPECT_EQ(shown.numbers, c.messages) << c.what;
  }
  // Three minutes before midnight a run at 00:01 is too soon for
  // tomorrow: on Yes the entry runs from tomorrow, not the day after.
  {
    SheetForm f = NewSheet(1);
    f.job.path = "/bin/true";
    f.rules = {SheetRule{}};
    f.rules[0].hour = 0, f.rules[0].minute = 1;
    Shown shown;
    shown.answer = true;
    ASSERT_EQ(ValidateSheet(f, {}, At(2026, 3, 10, 23, 57), shown.notify()), 0);
    EXPECT_EQ(shown.numbers, std::vector<int>{602});
    EXPECT_EQ(f.begin, PackDate(2026, 3, 11));
  }
  // The period keeps the start entered unless a run too soon moves it to
  // tomorrow: a rule added later for the 15th is not hidden behind a start
  // moved to the 20th.
  struct Start {
    const char* what;
    std::vector<SheetRule> rules;
    std::uint32_t begin, end, expect;
  } const kStarts[] = {
      {"the 20th, no start", {SheetRule{2, 0, 0, 20}}, 0, 0, 0},
      {"the 20th, from today", {SheetRule{2, 0, 0, 20}}, PackDate(2026, 3, 10), 0, PackDate(2026, 3, 10)},
      {"the 20th, from the 1st", {SheetRule{2, 0, 0, 20}}, PackDate(2026, 3, 1), 0, PackDate(2026, 3, 1)},
      {"daily at 18:00, from the 1st",
       {SheetRule{0, 0, 0, 0, 0x1F, 0, 18}},
       PackDate(2026, 3, 1),
       0,
       PackDate(2026, 3, 10)},
      {"daily at 18:00, from the 1st to an end",
       {SheetRule{0, 0, 0, 0, 0x1F, 0, 18}},
       PackDate(2026, 3, 1),
       PackDate(2026, 12, 31),
       PackDate(2026, 3, 1)},
      {"daily at 9:00, too soon", {SheetRule{0, 0, 0, 0, 0x1F, 0, 9}}, PackDate(2026, 3, 1), 0, PackDate(2026, 3, 11)},
      {"too soon and the 20th",
       {SheetRule{0, 0, 0, 0, 0x1F, 0, 9}, SheetRule{2, 0, 0, 20}},
       PackDate(2026, 3, 1),
       0,
       PackDate(2026, 3, 11)},
  };
  // At noon on 10 March, daily at 18:00 with no end, a start on the 1st is brought up to today;
  // with an end on 31 December it stays on the 1st. Daily at 9:00 moves the start to the 11th, and
  // a second rule for the 20th does not push it further.
  for (const Start& k : kStarts) {
    SheetForm f = NewSheet(1);
    f.job.path = "/bin/true";
    f.rules = k.rules;
    f.begin = k.begin, f.end = k.end;
    Shown shown;
    shown.answer = true;
    ASSERT_EQ(ValidateSheet(f, {}, noon, shown.notify()), 0) << k.what;
    EXPECT_EQ(f.begin, k.expect) << k.what;
  }
  // Three minutes before midnight a run at 23:00 is tomorrow's, asked
  // nothing; one at 00:03 is six minutes away, asked nothing either.
  for (int minute : {-1, 3}) {
    SheetForm f = NewSheet(1);
    f.job.path = "/bin/true";
    f.rules = {SheetRule{}};
    f.rules[0].hour = minute < 0 ? 23 : 0, f.rules[0].minute = minute < 0 ? 0 : minute;
    Shown shown;
    ASSERT_EQ(ValidateSheet(f, {}, At(2026, 3, 10, 23, 57), shown.notify()), 0) << minute;
    EXPECT_TRUE(shown.numbers.empty()) << minute;
  }
}

// A fresh sheet whose schedule page was left alone holds no rule, so
// registering only its job is refused with S055, not made a daily run.
TEST(SheetChecks, AFreshSheetHoldsNoRule) {
  SheetForm f = NewSheet(1);
  EXPECT_TRUE(f.rules.empty());
  f.job.path = "/bin/true";
  Shown shown;
  EXPECT_EQ(ValidateSheet(f, {}, At(2026, 3, 10, 12, 0), shown.notify()), kRejected);
  EXPECT_EQ(shown.numbers, std::vector<int>{55});
}

// One recorder runs through all the calls on f, so the list further down gives the refusals in
// order: reversed period 720, identifier A-1 702, no identifier 703, no path 53. The first call
// adds nothing. Each step builds on the form the step before left behind.
TEST(EventChecks, IdentifiersAndPeriod) {
  EventForm f;
  f.row.path = "/bin/true";
  f.ids[2] = "AB12";
  Shown shown;
  EXPECT_EQ(CheckEventForm(f, shown.notify()), 0);
  EXPECT_EQ(f.row.ids, std::vector<std::string>{"AB12"});
  EXPECT_EQ(f.ids[0], "AB12") << "the filled identifiers come first";
  f.begin = PackDate(2026, 5, 2), f.end = PackDate(2026, 5, 1);
  EXPECT_EQ(CheckEventForm(f, shown.notify()), kRejected);
  f.end = 0;
  f.ids[1] = "A-1";
  EXPECT_EQ(CheckEventForm(f, shown.notify()), kRejected);
  // Refusing A-1 empties all the identifiers, AB12 included, so the next call finds none.
  for (const auto& id : f.ids) EXPECT_TRUE(id.empty());
  EXPECT_EQ(CheckEventForm(f, shown.notify()), kRejected);
  // The identifiers are still empty here, yet the last number is 53 and not 703: the path is
  // checked first.
  f.row.path.clear();
  EXPECT_EQ(CheckEventForm(f, shown.notify()), kRejected);
  EXPECT_EQ(shown.numbers, (std::vector<int>{720, 702, 703, 53}));
  // The identifiers are moved up before the checks: a period refused
  // shows them first already.
  EventForm g;
  g.row.path = "/bin/true";
  g.ids[3] = "X1";
  g.ids[1] = "Y2";
  g.begin = PackDate(2026, 5, 2), g.end = PackDate(2026, 5, 1);
  EXPECT_EQ(CheckEventForm(g, nullptr), kRejected);
  // Filled identifiers keep their order of place, Y2 from slot 1 before X1 from slot 3; they are
  // not sorted.
  EXPECT_EQ(g.ids[0], "Y2");
  EXPECT_EQ(g.ids[1], "X1");
  EXPECT_TRUE(g.ids[2].empty() && g.ids[3].empty() && g.ids[4].empty());
}

// The title is the file name up to its last dot, so archive.tar.sh gives archive.tar, but a
// leading dot does not start an extension. The last case offers seventeen kana, of which sixteen
// at two bytes each fill the 32 bytes exactly.
TEST(JobPage, AJobReferenceSetsTheFolderAndTheBusinessNameDefault) {
  struct Case {
    const char* chosen;
    const char* title_before;
    const char* directory;
    const char* title;
  };
  const Case kCases[] = {
      {"C:\\jobs\\nightly.bat", "", "C:\\jobs", "nightly"},
      {"C:\\run.exe", "", "C:\\", "run"},  // the root keeps its separator
      {"\\\\HOSTA\\TOOLS\\run.sh", "", "\\\\HOSTA\\TOOLS", "run"},
      {"/opt/jobs/archive.tar.sh", "", "/opt/jobs", "archive.tar"},
      {"/opt/jobs/.profile", "", "/opt/jobs", ".profile"},
      {"C:\\jobs\\nightly.bat", "月次", "C:\\jobs", "月次"},  // a business name given stays
      // Cut to 32 bytes of the server's code page, not inside a character.
      {"/jobs/あいうえおかきくけこさしすせそたち.sh", "", "/jobs", "あいうえおかきくけこさしすせそた"},
  };
  for (const Case& c : kCases) {
    SheetJob job;
    job.title = c.title_before;
    job.directory = "unchanged";
    ApplyJobReference(&job, c.chosen);
    EXPECT_EQ(job.path, c.chosen);
    EXPECT_EQ(job.directory, c.directory) << c.chosen;
    EXPECT_EQ(job.title, c.title) << c.chosen;
  }
  SheetJob none;
  DefaultBusinessName(&none);
  EXPECT_TRUE(none.title.empty()) << "no job name, no default";
}

}  // namespace
}  // namespace planner

namespace planner {
namespace {

TEST(SheetRules, TheSchedulePagesListLines) {
  auto rule = [](int kind, int y, int m, int d) {
    SheetRule r;
    r.kind = kind, r.year = y, r.month = m, r.day = d, r.hour = 9, r.minute = 5;
    return r;
  };
  SheetRule weekly = rule(1, 0, 0, 0);
  weekly.weekday = 1;
  weekly.weeks = 0x5;
  SheetRule every_week = weekly;
  every_week.weeks = 0x1F;
  SheetRule back = rule(2, 0, 0, 5);
  // The sign comes from backwards and the unit from working_days: this rule shows -2 working days,
  // the next one +1 plain day.
  back.offset = 2, back.backwards = true, back.working_days = true;
  SheetRule ahead = rule(3, 0, 12, 20);
  ahead.offset = 1;
  SheetRule repeats = rule(0, 0, 0, 0);
  repeats.every_h = 1, repeats.every_m = 30;
  struct Case {
    SheetRule r;
    const char *date, *time, *repeat;
  } const kCases[] = {
      {weekly, "第1,3 月曜", "09:05", "なし"},
      {every_week, "毎週 月曜", "09:05", "なし"},
      {rule(0, 0, 0, 0), "毎日   ", "09:05", "なし"},
      {rule(5, 0, 0, 99), "毎月月末", "09:05", "なし"},
      {back, "毎月5日(-2稼)", "09:05", "なし"},
      {ahead, "毎年12月20日(+1日)", "09:05", "なし"},
      {rule(4, 2026, 5, 1), "2026/05/01", "09:05", "なし"},
      {repeats, "毎日   ", "09:05", "01:30:00毎"},
  };
  for (const Case& c : kCases) {
    const RuleTexts t = RuleListTexts(c.r);
    EXPECT_EQ(t.date, c.date);
    EXPECT_EQ(t.time, c.time) << c.date;
    EXPECT_EQ(t.repeat, c.repeat) << c.date;
  }
}

// What counts is whether a repeat starts past midnight, not how late the first run is. At 23:00
// with an hourly step the second run already falls on 00:00; with a count of 1 there is no second
// run.
TEST(SheetRules, RepeatsPastMidnightUnderOneDay) {
  SheetRule r;
  r.hour = 23;
  r.every_h = 1;
  r.count = 3;
  EXPECT_TRUE(RuleCrossesMidnight(r)) << "23:00, every hour, three times";
  r.count = 1;
  EXPECT_FALSE(RuleCrossesMidnight(r));
  // The count is still 1, so from here the end time decides and not the count. 00:30 is earlier
  // than 23:00 and is taken as the next day, which leaves room for the run at 00:00.
  r.until = true, r.end_h = 0, r.end_m = 30;  // until 00:30, the next day
  EXPECT_TRUE(RuleCrossesMidnight(r));
  r.hour = 22, r.end_h = 23;  // until 23:00 the same day
  EXPECT_FALSE(RuleCrossesMidnight(r));
}

}  // namespace
}  // namespace planner
