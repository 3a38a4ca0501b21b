/*
 * Turns job times into pixel positions on a one-day chart. MakeGanttScale fixes the pixel
 * measures, and MakeGanttDay or AddDays fixes the window of time; both results are passed to the
 * later calls, with the same base hour in each. ComputeBarExtent first asks ClassifyChartJob
 * whether the job gets a row, then maps its ends through ChartX and clips them to the window.
 * Nothing is stored between calls, but the results depend on the process's time zone.
 */
#include "gui/tvmonitor/core/gantt.h"

#include <cstdio>

namespace monitor {

namespace {

std::tm Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// The local date of tm at the hour, as a time.
std::tm AtHour(const std::tm& date, int hour, std::time_t* out) {
  std::tm tm{};
  tm.tm_year = date.tm_year;
  tm.tm_mon = date.tm_mon;
  tm.tm_mday = date.tm_mday;
  tm.tm_hour = hour;
  // Minus one lets mktime work out whether daylight saving applies on that date, and mktime also
  // fills in tm_yday.
  tm.tm_isdst = -1;
  *out = mktime(&tm);
  return tm;
}

bool Final(int s) { return s == 1 || s == 2 || s == 9; }

bool SameDay(const std::tm& a, const std::tm& b) { return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday; }

}  // namespace

GanttScale MakeGanttScale(int ruler_type, bool org_time_mode, int org_time) {
  GanttScale s;
  s.hour_width = ruler_type == 0 ? 48 : 96;
  // Five minutes are a twelfth of an hour, so this must stay hour_width / 12: 48 / 12 = 4 and 96 /
  // 12 = 8.
  s.minute_factor = ruler_type == 0 ? 4 : 8;
  s.day_width = 24 * s.hour_width;
  s.step = s.hour_width / 4;
  s.base_hour = org_time_mode ? org_time : 0;
  return s;
}

GanttDay MakeGanttDay(std::time_t first_start, int base_hour) {
  std::tm d{};
  if (first_start == 0 || !localtime_r(&first_start, &d)) d = Local(std::time(nullptr));
  GanttDay day;
  day.start = AtHour(d, base_hour, &day.start_time);
  // Moving by 0 days keeps the date and fills in the end of the window.
  return AddDays(day, 0, base_hour);
}

GanttDay AddDays(const GanttDay& day, int n, int base_hour) {
  GanttDay out;
  // Adding seconds carries over month ends: 31 May 06:00 with n = 1 becomes 1 June 06:00.
  const std::tm start = Local(day.start_time + static_cast<std::time_t>(n) * 86400);
  out.start = AtHour(start, base_hour, &out.start_time);
  const std::tm next = Local(out.start_time + 86400);
  out.end = AtHour(next, base_hour, &out.end_time);
  return out;
}

int ChartX(std::time_t t, const GanttDay& day, const GanttScale& s) {
  const std::tm tm = Local(t);
  // Day D + 1 is known by its day of month.
  const int day_hours = tm.tm_mday == day.end.tm_mday ? 24 : 0;
  // With base hour 6 on the wide scale, 07:30 gives (7 - 6) * 96 + 30 * 8 / 5 = 144, and 02:00 of
  // the next day gives (24 + 2 - 6) * 96 = 1920. Multiplying before dividing keeps single minutes:
  // 59 * 4 / 5 is 47. The time must lie on day D or D + 1, as no other date is recognised.
  return (day_hours + tm.tm_hour - s.base_hour) * s.hour_width + tm.tm_min * s.minute_factor / 5;
}

int ClassifyChartJob(const JobEntry* j, const GanttDay& day, DWORD server) {
  if (!j) return 0;
  const std::time_t ws = day.start_time, we = day.end_time, st = j->start;
  if (st > we) return -1;
  // A start exactly at the window's beginning counts as before it, so a start error at that moment
  // gets no row.
  const int r = st > ws ? 1 : -1;
  if (j->state == 3) return r == 1 ? 0 : -1;
  // A running job has no end yet, so the server's time stands in for it; a finished one needs an
  // end that reaches into the window.
  if (IsActiveJobState(j->state)) return static_cast<std::time_t>(server) >= ws ? 0 : -1;
  if (Final(j->state)) return static_cast<std::time_t>(j->end) >= ws ? 0 : -1;
  return r;
}

GanttBar ComputeBarExtent(const JobEntry& j, const GanttDay& day, const GanttScale& s, DWORD server) {
  GanttBar b;
  b.result = ClassifyChartJob(&j, day, server);
  if (b.result < 0) return b;
  const std::time_t ws = day.start_time, we = day.end_time, st = j.start;
  const bool inside = st > ws;
  // A job that started earlier is cut at the left edge.
  b.left = inside ? ChartX(st, day, s) : 0;
  if (j.state == 3) {
    // One pixel keeps the error visible: 08:30 on the narrow scale gives 408 to 409.
    b.right = b.left + 1;
    return b;
  }
  if (b.result == 1) {
    b.right = b.left;  // a start mark only
    return b;
  }
  const std::time_t e = IsActiveJobState(j.state) ? static_cast<std::time_t>(server) : static_cast<std::time_t>(j.end);
  if (e < ws) {
    b.result = -1;
    return b;
  }
  if (!inside) {
    // An end at or past the window's end is cut at the right edge; otherwise a job running since
    // the day before with server time 15:00 spans 0 to 720.
    b.right = e >= we ? s.day_width : ChartX(e, day, s);
    return b;
  }
  const std::tm ts = Local(st), te = Local(e);
  if (!SameDay(ts, te)) {
    // An end on an earlier date than the start still gives a visible pixel.
    if (e <= st) b.right = b.left + 1;
    else if (e >= we) b.right = s.day_width;
    else b.right = ChartX(e, day, s);
    return b;
  }
  // Start and end in the same minute map to the same x, so the bar is widened by one: 10:05 gives
  // 484 to 485.
  if (ts.tm_hour == te.tm_hour && ts.tm_min == te.tm_min) b.right = b.left + 1;
  else b.right = ChartX(e, day, s);
  return b;
}

BarColour BarColourOf(int s) {
  switch (s) {
    case 0: return BarColour::kYellow;
    case 1:
    case 9: return BarColour::kBlue;
    case 2:
    case 3: return BarColour::kRed;
    default: return BarColour::kGreen;
  }
}

std::string GanttDayLabel(const GanttDay& d, bool org_time_mode) {
  char buf[128];
  // The cast is needed where u8 literals have type char8_t, as in C++20, because snprintf takes
  // plain char.
  if (org_time_mode)
    std::snprintf(buf, sizeof buf,
                  reinterpret_cast<const char*>(u8"%04d年%02d月%02d日 %02d時 ～ %04d年%02d月%02d日 %02d時"),
                  d.start.tm_year + 1900, d.start.tm_mon + 1, d.start.tm_mday, d.start.tm_hour, d.end.tm_year + 1900,
                  d.end.tm_mon + 1, d.end.tm_mday, d.end.tm_hour);
  else
    std::snprintf(buf, sizeof buf, reinterpret_cast<const char*>(u8"%04d年%02d月%02d日"), d.start.tm_year + 1900,
                  d.start.tm_mon + 1, d.start.tm_mday);
  return buf;
}

std::vector<RulerTick> RulerTicks(const GanttScale& s) {
  std::vector<RulerTick> out;
  // Runs to 96 inclusive so that the right edge gets a tick too.
  for (int i = 0; i <= 96; ++i) {
    RulerTick t;
    t.x = i * (s.hour_width / 4);
    switch (i % 4) {
      case 0:
        t.top_quarters = 1;
        // Wraps past midnight: i = 72 with base hour 6 gives (18 + 6) % 24 = 0.
        t.label = (i / 4 + s.base_hour) % 24;
        break;
      case 2: t.top_quarters = 2; break;
      default: t.top_quarters = 3; break;
    }
    out.push_back(t);
  }
  return out;
}

}  // namespace monitor
