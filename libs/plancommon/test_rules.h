// Builders of rules, calendars and entries for the tests of the model.
#pragma once

#include <vector>

#include "libs/plancommon/schedule_model.h"

namespace tvss::testing {

// Date rule as the wire gives it: 0 every, 99 last, other values fixed.
inline CTvssSchedule DateRule(int year, int month, int day, int hour, int minute, int offset = 0,
                              std::uint32_t flags = 0) {
  auto sel = [](int v) { return v == 0 ? kSelEvery : v == 99 ? kSelLast : kSelFixed; };
  CTvssSchedule r;
  r.number = 1;
  r.flags = flags & ~kRuleWeekday;
  r.time_type = tvtime();
  r.time_type.year_ = std::int16_t(sel(year));
  r.time_type.month_ = std::int16_t(sel(month));
  r.time_type.day_ = std::int16_t(sel(day));
  r.exec_time.SetDate(year, month, day);
  r.exec_time.SetTime(hour, minute, 0);
  r.offset = offset;
  return r;
}

inline CTvssSchedule WeekRule(unsigned week_bits, int weekday, int hour, int minute) {
  CTvssSchedule r;
  r.number = 1;
  r.flags = kRuleWeekday;
  r.exec_time.week_ = std::int16_t(week_bits);
  r.exec_time.weekday_ = std::int16_t(weekday);
  r.exec_time.SetTime(hour, minute, 0);
  return r;
}

inline CTvssCalendar WeekdayRestCalendar(std::vector<int> weekdays) {
  CTvssCalendar c;
  c.name = "cal";
  for (int w : weekdays) c.rules.push_back(CTvssHoliday::Weekday(31, w, 0));
  return c;
}

inline void AddCalendar(CTvssScheduleEntry& e, const CTvssCalendar& c) {
  e.calendars.push_back(std::uint16_t(e.calendars.size() + 1));
  e.calendar_cache.push_back(c);
}

// The next n runs of rule 1, each asked from the run before.
inline std::vector<tvtime> NextRuns(const CTvssScheduleEntry& e, tvtime from, int n,
                                    std::vector<std::uint32_t>* marks = nullptr) {
  std::vector<tvtime> out;
  for (int i = 0; i < n; ++i) {
    CTvssSchedulePoint run;
    if (!e.FindCandidate(from, 1, tvtime(), run)) break;
    out.push_back(run.RunTime());
    if (marks) marks->push_back(run.flags);
    from = run.RunTime();
  }
  return out;
}

}  // namespace tvss::testing
