/*
 * Checks the row lists through their public functions: entries and rules are made by the two
 * helpers, passed to RegisteredRows or DateRows, and judged by row order, counts and column texts.
 * The cases cover the wording of each rule kind, the sort order, the user filter and the join of
 * runs with entries. An empty filter means role 0, which hides and greys nothing.
 */
#include "gui/tvplanner/core/schedule_rows.h"

#include <gtest/gtest.h>

namespace planner {
namespace {

using common::TVSS_SCHRULE;

tvcsv::ScheduleRow Entry(std::uint32_t no, std::vector<TVSS_SCHRULE> rules, const char* user = "TAVOUSER") {
  tvcsv::ScheduleRow e;
  e.number = no;
  e.rules = std::move(rules);
  e.job.title = "T" + std::to_string(no);
  e.job.path = "C:\\jobs\\nightly.bat";
  e.user = user;
  return e;
}

// Each rule made here is number 1, so a test that looks rules up by number must renumber the
// others itself. The hour goes into bits 16 to 23 of the time word, with no minutes and no
// repetition.
TVSS_SCHRULE R(std::uint32_t flags, std::uint32_t date, int hour, std::uint32_t offset = 0) {
  return TVSS_SCHRULE{1, flags, date, offset, std::uint32_t(hour) << 16, 0, 0};
}

TEST(ScheduleRows, RuleTexts) {
  struct Case {
    TVSS_SCHRULE rule;
    const char* text;
  } const kCases[] = {
      {R(0, 0, 9), "毎日"},
      {R(tvcsv::kRuleWeekly, 0x5u << 16 | 1, 9), "第1,3 月曜"},
      {R(tvcsv::kRuleWeekly, 0x1Fu << 16 | 1, 9), "毎週 月曜"},
      {R(tvcsv::kRuleWorkingDays | tvcsv::kRuleBackwards, 5, 9, 2), "毎月05日(-2稼)"},
      {R(0, 5, 9), "毎月05日"},
      {R(0, 5, 9, 3), "毎月05日(+3日)"},
      {R(0, 12u << 8 | 24, 9), "毎年12月24日"},
      {R(0, 2026u << 16 | 3u << 8 | 9, 9), "2026/03/09"},
      {R(0, 99, 9, 1), "毎月月末(+1日)"},
  };
  for (const Case& c : kCases) {
    // Going through RegisteredRows rather than filling a row by hand also tests that RuleKind
    // picks the right kind from the raw date word.
    RowSet s = RegisteredRows({Entry(1, {c.rule})}, {});
    ASSERT_EQ(s.rows.size(), 1u);
    EXPECT_EQ(ColumnText(s.rows[0], 0, false), c.text);
  }
  // More rules than one: the first and "...".
  RowSet s = RegisteredRows({Entry(1, {R(0, 0, 9), R(0, 5, 9), R(0, 6, 9)})}, {});
  // The list of registrations marks further rules with "..."; a date list would not, as its rows
  // hold one rule.
  EXPECT_EQ(ColumnText(s.rows[0], 0, false), "毎日...");
  EXPECT_EQ(ColumnText(s.rows[0], 3, false), "nightly");
  EXPECT_EQ(ColumnText(s.rows[0], 6, false), "無期限");
  EXPECT_EQ(ColumnText(s.rows[0], 13, false), "0000000001");
}

TEST(ScheduleRows, RegisteredOrderDailyWeeklyMonthlyYearlyMonthEndThenDates) {
  std::vector<tvcsv::ScheduleRow> entries = {
      Entry(1, {R(0, 2026u << 16 | 1u << 8 | 2, 9)}),
      Entry(2, {R(0, 99, 9)}),
      Entry(3, {R(0, 6u << 8 | 1, 9)}),
      Entry(4, {R(0, 5, 9)}),
      Entry(5, {R(tvcsv::kRuleWeekly, 0x1Fu << 16 | 2, 9)}),
      Entry(6, {R(0, 0, 10)}),
      Entry(7, {R(0, 0, 8)}),
      Entry(8, {R(0, 2025u << 16 | 1u << 8 | 2, 9)}),
  };
  entries[3].flags |= 0;
  // Its time of 01:00 would put this daily entry first, so a failure to drop it shows in the order
  // as well as in the count.
  tvcsv::ScheduleRow reserved = Entry(9, {R(0, 0, 1)});
  reserved.flags |= tvcsv::kEntryReserved;
  entries.push_back(reserved);
  RowSet s = RegisteredRows(entries, {});
  std::string order;
  for (const auto& r : s.rows) order += std::to_string(r.entry.number);
  // The daily entries come by time, 7 (08:00) before 6 (10:00), then weekly 5, monthly 4, yearly 3
  // and month end 2, and last the dates, 8 (2025) before 1 (2026).
  EXPECT_EQ(order, "76543281");
  EXPECT_EQ(s.registered, 8) << "an entry reserved for deletion is not counted";
}

TEST(ScheduleRows, TheUserFilterHidesOrGreysOthersEntries) {
  // Blanks around the name and its letter case must not make the user's own entry look like
  // another's.
  std::vector<tvcsv::ScheduleRow> entries = {Entry(1, {R(0, 0, 9)}, " tavouser "), Entry(2, {R(0, 0, 9)}, "OTHER")};
  UserFilter own{1, false, "TAVOUSER"};
  RowSet s = RegisteredRows(entries, own);
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_EQ(s.rows[0].entry.number, 1u);
  // The hidden entry still counts.
  EXPECT_EQ(s.registered, 2);
  UserFilter observer{2, false, "TAVOUSER"};
  s = RegisteredRows(entries, observer);
  ASSERT_EQ(s.rows.size(), 2u);
  EXPECT_FALSE(s.rows[0].other_user);
  EXPECT_TRUE(s.rows[1].other_user);
  UserFilter admin{2, true, "TAVOUSER"};
  EXPECT_FALSE(RegisteredRows(entries, admin).rows[1].other_user);
}

TEST(ScheduleRows, DateRowsJoinRunsWithTheirEntries) {
  tvcsv::ScheduleRow e = Entry(4, {R(0, 0, 9), R(0, 0, 7)});
  // DateRows finds a rule by its number, so the second rule needs one of its own.
  e.rules[1].number = 2;
  // Two runs match entry 4. The third names entry 5, which is not in the list, and the fourth
  // names rule 9, which entry 4 lacks. The matching runs are given latest first, so the expected
  // order also proves the sort by time.
  std::vector<DayRun> runs = {
      {4, 1, 0, 1, 9u << 16}, {4, 2, 2, 0, 7u << 16 | 30u << 8}, {5, 1, 0, 0, 1u << 16}, {4, 9, 0, 0, 0}};
  RowSet s = DateRows(runs, {e}, (2026u << 16 | 3u << 8 | 1), {});
  ASSERT_EQ(s.rows.size(), 2u) << "runs of an unknown entry or rule are skipped";
  EXPECT_EQ(ColumnText(s.rows[0], 0, false), "即時実行");
  EXPECT_EQ(ColumnText(s.rows[0], 1, false), " 07:30");
  EXPECT_EQ(ColumnText(s.rows[0], 5, false), "--------");
  EXPECT_EQ(ColumnText(s.rows[1], 1, false), "*09:00") << "a submitted run";
  EXPECT_EQ(ColumnText(s.rows[1], 14, false), "0000000001");
  // Both rows come from the same entry, so only the rule, time and type parts can tell their keys
  // apart.
  EXPECT_NE(s.rows[0].Key(), s.rows[1].Key());
}

}  // namespace
}  // namespace planner
