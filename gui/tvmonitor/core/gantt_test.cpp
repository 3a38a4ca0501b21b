// The Gantt chart's geometry: which jobs become rows and where their bars
// lie on the day's axis, for the cases the chart must draw right (a job
// running since before the chart, one ending a minute before its end or
// after it, a start error, a job without information), the two scales with
// a base hour, the day's label and moving it by days.
#include "gui/tvmonitor/core/gantt.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace monitor {
namespace {

class GanttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  static std::time_t At(int mday, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 4;  // May
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return mktime(&tm);
  }
  static JobEntry Job(int state, std::time_t start, std::time_t end) {
    JobEntry j;
    j.state = state;
    j.start = static_cast<DWORD>(start);
    j.end = static_cast<DWORD>(end);
    return j;
  }
};

TEST_F(GanttTest, RowsAndBarsOfTheDay) {
  const GanttScale s = MakeGanttScale(0, false, 0);
  const GanttDay d = MakeGanttDay(At(10, 9, 0), 0);
  const DWORD server = static_cast<DWORD>(At(10, 15, 0));
  struct Case {
    const char* what;
    JobEntry job;
    int result, left, right;
  };
  const Case kCases[] = {
      {"running since the day before: from the left edge to the server time", Job(0, At(9, 20, 0), 0), 0, 0, 15 * 48},
      {"ended 23:59 of the day: a minute before the end", Job(1, At(10, 23, 0), At(10, 23, 59)), 0, 23 * 48,
       23 * 48 + 59 * 4 / 5},
      {"ended the next day after the chart's end: to the end", Job(1, At(10, 22, 0), At(11, 2, 0)), 0, 22 * 48,
       24 * 48},
      {"start error inside: one pixel", Job(3, At(10, 8, 30), At(10, 8, 30)), 0, 8 * 48 + 24, 8 * 48 + 25},
      {"start error before the chart: no row", Job(3, At(9, 8, 30), At(9, 8, 30)), -1, 0, 0},
      {"no information inside: a start mark", Job(12, At(10, 6, 0), 0), 1, 6 * 48, 6 * 48},
      {"ended the day before: no row", Job(1, At(9, 6, 0), At(9, 7, 0)), -1, 0, 0},
      {"started after the chart: no row", Job(1, At(11, 6, 0), At(11, 7, 0)), -1, 0, 0},
      {"start and end in the same minute: one pixel", Job(1, At(10, 10, 5), At(10, 10, 5) + 30), 0, 10 * 48 + 4,
       10 * 48 + 5},
  };
  for (const Case& c : kCases) {
    const GanttBar b = ComputeBarExtent(c.job, d, s, server);
    EXPECT_EQ(b.result, c.result) << c.what;
    EXPECT_EQ(ClassifyChartJob(&c.job, d, server), c.result) << c.what;
    if (c.result < 0) continue;
    EXPECT_EQ(b.left, c.left) << c.what;
    EXPECT_EQ(b.right, c.right) << c.what;
  }
}

TEST_F(GanttTest, ScalesBaseHourLabelAndDays) {
  const GanttScale wide = MakeGanttScale(1, true, 6);
  EXPECT_EQ(wide.hour_width, 96);
  EXPECT_EQ(wide.day_width, 2304);
  EXPECT_EQ(wide.step, 24);
  const GanttDay d = MakeGanttDay(At(31, 9, 0), 6);
  EXPECT_EQ(d.start_time, At(31, 6, 0));
  EXPECT_EQ(d.end.tm_mon, 5) << "the day after 31 May is in June";
  EXPECT_EQ(d.end.tm_mday, 1);
  // 07:30 is 1.5 hours after the base hour; 02:00 of the next day is 20 h.
  EXPECT_EQ(ChartX(At(31, 7, 30), d, wide), 96 + 48);
  EXPECT_EQ(ChartX(d.end_time - 4 * 3600, d, wide), 20 * 96);
  EXPECT_EQ(GanttDayLabel(d, true), "2024年05月31日 06時 ～ 2024年06月01日 06時");
  EXPECT_EQ(GanttDayLabel(d, false), "2024年05月31日");
  const GanttDay next = AddDays(d, 1, 6);
  EXPECT_EQ(next.start_time, d.end_time);
  EXPECT_EQ(AddDays(next, -1, 6).start_time, d.start_time);
  const std::vector<RulerTick> ticks = RulerTicks(wide);
  ASSERT_EQ(ticks.size(), 97u);
  EXPECT_EQ(ticks[4].x, 96);
  EXPECT_EQ(ticks[4].label, 7);
  EXPECT_EQ(ticks[2].top_quarters, 2);
  EXPECT_EQ(ticks[1].label, -1);
  EXPECT_EQ(ticks[72].label, (18 + 6) % 24);
  EXPECT_EQ(BarColourOf(0), BarColour::kYellow);
  EXPECT_EQ(BarColourOf(9), BarColour::kBlue);
  EXPECT_EQ(BarColourOf(3), BarColour::kRed);
  EXPECT_EQ(BarColourOf(5), BarColour::kGreen);
}

}  // namespace
}  // namespace monitor
