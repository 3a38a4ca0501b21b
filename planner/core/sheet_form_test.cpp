/*
 * Tests the sheet and event forms from the outside: how rules pack into the service's words and
 * come back, how a sheet turns into a row, and which messages a check raises. Most tests run a
 * table of cases, each labelled by its text. Shown stands in for the user, collecting message
 * numbers and giving a preset answer, and a fixed noon keeps the sheet checks independent of the
 * clock.
 */
#include "planner/core/sheet_form.h"

#include <gtest/gtest.h>

#include <ctime>

#include "planner/core/event_form.h"
#include "planner/core/month_matrix.h"

namespace planner {
namespace {

// Takes local time with an ordinary year and month; tm counts years from 1900 and months from 0.
// With tm_isdst at -1, mktime works out daylight saving itself.
std::time_t At(int y, int m, int d, int hh, int mm) {
  std::tm t{};
  t.tm_year = y - 1900, t.tm_mon = m - 1, t.tm_mday = d, t.tm_hour = hh, t.tm_min = mm, t.tm_isdst = -1;
  return std::mktime(&t);
}

TEST(SheetRules, PackedAsTheServiceReadsThemAndBack) {
  struct Case {
    const char* what;
    SheetRule rule;
    // The meaning of date depends on the kind. Weekly puts the weeks' mask above bit 16 and the
    // weekday below, so weeks one and three on Monday give 0x50001. Yearly puts the month above
    // the day, so 24 December gives 0xC18.
    std::uint32_t flags, date, offset;
  } const kCases[] = {
      {"every day: selector 0, offset 0", [] { SheetRule r; r.kind = 0; r.offset = 3; return r; }(), 0, 0, 0},
      {"weekly on the first and third Monday", [] { SheetRule r; r.kind = 1; r.weeks = 0x5; r.weekday = 1; return r; }(),
       tvcsv::kRuleWeekly, 0x5u << 16 | 1, 0},
      {"monthly on the 5th, 2 working days back", [] { SheetRule r; r.kind = 2; r.day = 5; r.offset = 2; r.backwards = r.working_days = true; return r; }(),
       tvcsv::kRuleBackwards | tvcsv::kRuleWorkingDays, 5, 2},
      {"yearly", [] { SheetRule r; r.kind = 3; r.month = 12; r.day = 24; return r; }(), 0, 12u << 8 | 24, 0},
      {"one date", [] { SheetRule r; r.kind = 4; r.year = 2027; r.month = 2; r.day = 1; return r; }(), 0, PackDate(2027, 2, 1), 0},
      {"month end + 1", [] { SheetRule r; r.kind = 5; r.offset = 1; return r; }(), 0, 99, 1},
      {"every 30 minutes until 18:00, watching all", [] { SheetRule r; r.every_m = 30; r.until = true; r.end_h = 18; r.watch_all = true; return r; }(),
       tvcsv::kRuleUntil | tvcsv::kRuleWatchAll, 0, 0},
  };
  for (const Case& c : kCases) {
    const common::TVSS_SCHRULE w = PackRule(c.rule);
    EXPECT_EQ(w.flags, c.flags) << c.what;
    EXPECT_EQ(w.date, c.date) << c.what;
    EXPECT_EQ(w.offset, c.offset) << c.what;
    const SheetRule back = UnpackRule(w);
    EXPECT_EQ(back.kind, c.rule.kind) << c.what;
    // The second packing is compared rather than every field, since a rule may lose what its kind
    // doesn't use: the daily case sets offset 3 and packs 0.
    EXPECT_EQ(PackRule(back).date, w.date) << c.what;
    EXPECT_EQ(PackRule(back).flags, w.flags) << c.what;
  }
  SheetRule r;
  r.every_m = 30, r.until = true, r.end_h = 18;
  // The interval is in seconds: 30 minutes make 1800. The end hour sits from bit 16 up in repeat.
  EXPECT_EQ(PackRule(r).interval, 1800u);
  EXPECT_EQ(PackRule(r).repeat, 18u << 16);
}

TEST(SheetRecord, EntryFlagsAndTheCurrentCalendar) {
  SheetForm f = NewSheet(0);
  f.shift = 1;
  f.job.path = "/bin/true";
  f.job.append = false;
  tvcsv::ScheduleRow row = RowFromSheet(f);
  // The test sets neither shift_once nor calendars_or, yet both flags are expected, and both
  // fields read back true below.
  EXPECT_EQ(row.flags, 1u | tvcsv::kEntryShiftOnce | tvcsv::kEntryCalendarOr);
  EXPECT_EQ(row.job.flags & 0x1000u, 0x1000u) << "overwrite unless append is chosen";
  EXPECT_EQ(SheetCalendars(f, 7), std::vector<std::uint16_t>{7}) << "a single calendar 0 is the current one";
  // Next to another calendar the 0 stays 0; only a lone 0 is replaced by the current number, 7.
  f.calendars = {3, 0};
  EXPECT_EQ(SheetCalendars(f, 7), (std::vector<std::uint16_t>{3, 0}));
  const SheetForm back = SheetFromRow(row, SheetMode::kChange);
  EXPECT_EQ(back.shift, 1);
  EXPECT_TRUE(back.shift_once);
  EXPECT_TRUE(back.calendars_or);
}

struct Shown {
  std::vector<int> numbers;
  bool answer = false;
  // The returned function holds this, so the Shown must outlive it. It reads answer when called,
  // not when made.
  Notify notify() {
    return [this](const Notice& n) {
      numbers.push_back(n.number);
      return answer;
    };
  }
};

TEST(SheetChecks, MessagesBeforeARegistration) {
  const std::time_t noon = At(2026, 3, 10, 12, 0);
  struct Case {
    const char* what;
    // Each edit spoils a sheet that would otherwise pass. 30 February never comes and 5 January is
    // past, so those rules have no run day. 12:03 is too close to noon: the answer yes starts the
    // schedule tomorrow, but a rule for today alone then has no day left and ends with 56.
    std::function<void(SheetForm&)> edit;
    bool answer;
    int result;
    std::vector<int> messages;
  } const kCases[] = {
      {"no job", [](SheetForm& f) { f.job.path.clear(); }, false, kRejected, {53}},
      {"a missed-run job without a job name",
       [](SheetForm& f) { f.missed_job = true, f.notice = tvcsv::kNoticeMissed; }, false, kRejected, {47}},
      {"one rule without any run day", [](SheetForm& f) { f.rules[0] = SheetRule{4, 2026, 2, 30}; }, false, kRejected, {55}},
      {"a rule of several without any run day",
       [](SheetForm& f) { f.rules[0].hour = 18, f.rules.push_back(SheetRule{4, 2026, 1, 5}); }, false, kRejected, {49}},
      {"today's run too soon, declined", [](SheetForm& f) { f.rules[0].hour = 12, f.rules[0].minute = 3; }, false, kRejected, {602}},
      {"today's run too soon, from tomorrow", [](SheetForm& f) { f.rules[0].hour = 12, f.rules[0].minute = 3; }, true, 0, {602}},
      {"only today, too soon", [](SheetForm& f) { f.rules[0] = SheetRule{4, 2026, 3, 10, 0x1F, 0, 12, 2}; }, true, kRejected, {56}},
      {"later today", [](SheetForm& f) { f.rules[0].hour = 18; }, false, 0, {}},
  };
  for (const Case& c : kCases) {
    SheetForm f = NewSheet(1);
    f.job.path = "/bin/true";
    // 09:00 has passed by noon, so today's run raises no question unless the edit moves the hour.
    f.rules[0].hour = 9;
    c.edit(f);
    Shown shown;
    shown.answer = c.answer;
    EXPECT_EQ(ValidateSheet(f, {}, noon, shown.notify()), c.result) << c.what;
    // The whole list is compared, so an extra message or another order fails as well.
    EXPECT_EQ(shown.numbers, c.messages) << c.what;
  }
  // The period starts at the first run day.
  SheetForm f = NewSheet(1);
  f.job.path = "/bin/true";
  // Kind 2 with day 20 runs monthly; counted from 10 March its first run is on 20 March, and the
  // check stores that date in begin.
  f.rules[0] = SheetRule{2, 0, 0, 20};
  Shown shown;
  ASSERT_EQ(ValidateSheet(f, {}, noon, shown.notify()), 0);
  EXPECT_EQ(f.begin, PackDate(2026, 3, 20));
}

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
  // An end of 0 passes the period check, as the next message is 702, not 720.
  f.end = 0;
  f.ids[1] = "A-1";
  EXPECT_EQ(CheckEventForm(f, shown.notify()), kRejected);
  // The refused "A-1" empties every identifier, so the same call repeated now reports 703, none
  // given.
  for (const auto& id : f.ids) EXPECT_TRUE(id.empty());
  EXPECT_EQ(CheckEventForm(f, shown.notify()), kRejected);
  // The identifiers are still empty here, yet 53 is reported, so the missing path is checked
  // before them.
  f.row.path.clear();
  EXPECT_EQ(CheckEventForm(f, shown.notify()), kRejected);
  EXPECT_EQ(shown.numbers, (std::vector<int>{720, 702, 703, 53}));
}

}  // namespace
}  // namespace planner
