// The Gantt chart's geometry without widgets: the time scale of the two
// ruler types and the base hour, the chart's day (day D from the base hour
// to day D + 1 at that hour, moved by whole days), which jobs of a list
// become rows (a bar, or a start mark only), each bar's extent on the time
// axis, the bar colour of a state, the day label and the ruler's ticks.
// Times are seconds since 1970 turned into local time by the C library.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "gui/tvmonitor/core/monitor_records.h"

namespace monitor {

struct GanttScale {
  int hour_width = 48;    // pixels per hour: 48 narrow (RulerType 0), 96 wide
  int minute_factor = 4;  // pixels per five minutes
  int day_width = 24 * 48;
  int step = 12;      // a quarter of an hour
  int base_hour = 0;  // H0: OrgTime when OrgTimeMode is on, else 0
};
GanttScale MakeGanttScale(int ruler_type, bool org_time_mode, int org_time);

// The chart's day: start = day D at the base hour, end = day D + 1 at it.
struct GanttDay {
  std::tm start{}, end{};
  std::time_t start_time = 0, end_time = 0;
};
// Day D is the local date of first_start (the start of the list's first
// job), today when it is 0 or cannot be converted.
GanttDay MakeGanttDay(std::time_t first_start, int base_hour);
// The day moved by n days (the date through the C library's conversion:
// plus n × 86400 seconds, only year, month and day taken back).
GanttDay AddDays(const GanttDay& day, int n, int base_hour);

// x of a local time on day D or D + 1 in chart pixels (offset 0): hours
// from the base hour times the hour width plus minutes × factor / 5.
int ChartX(std::time_t t, const GanttDay& day, const GanttScale& s);

// 0 a row with a bar, 1 a row with a start mark only, -1 no row.
int ClassifyChartJob(const JobEntry* j, const GanttDay& day, DWORD server_time);
struct GanttBar {
  int result = -1;          // as ClassifyChartJob
  int left = 0, right = 0;  // chart pixels (offset 0)
};
GanttBar ComputeBarExtent(const JobEntry& j, const GanttDay& day, const GanttScale& s, DWORD server_time);

enum class BarColour { kYellow, kBlue, kRed, kGreen };
// 0 yellow (running), 1 and 9 blue (ended, stopped), 2 and 3 red
// (force-ended, start error), every other state green.
BarColour BarColourOf(int display_state);

// "%04d年%02d月%02d日" of the start, or with the base hour "... %02d時 ～ ... %02d時" (UTF-8).
std::string GanttDayLabel(const GanttDay& day, bool org_time_mode);

// One tick of the ruler (97 from 0 to 24 hours in quarters).
struct RulerTick {
  int x = 0;         // chart pixels (offset 0)
  int top_quarters;  // the line starts at top_quarters × height / 4
  int label = -1;    // the hour written at a full hour, else -1
};
std::vector<RulerTick> RulerTicks(const GanttScale& s);

}  // namespace monitor
