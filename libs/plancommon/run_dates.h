// The engine's reading of the wire's rules and holiday rules, and the runs
// of an entry within one month as the engine plans them. The schedule
// manager marks its month views with these, so a month shown agrees with
// the runs the service makes.
#pragma once

#include <cstdint>
#include <vector>

#include "libs/common/records/schedule_records.h"
#include "libs/plancommon/schedule_model.h"

namespace tvss {

CTvssSchedule DecodeRule(const common::TVSS_SCHRULE& w, std::uint32_t number);
common::TVSS_SCHRULE EncodeRule(const CTvssSchedule& r);
// A holiday rule of a registered calendar: a rest day whose date has no
// year takes the first year of its range (the year a single-year rule is
// about).
CTvssHoliday HolidayOfWire(const common::TVSS_HOLIDAY& h);

// One planned run in a month: its time, the rule it belongs to and the run
// marks (kRunShiftNext / kRunShiftPrev when moved off a rest day).
struct MonthRun {
  tvtime time;
  std::uint32_t rule = 0;
  std::uint32_t flags = 0;
  tvtime source;  // the day the rule names, before a shift
};

// The runs of rule `rule` (0: every rule) of the entry whose run time lies
// in the month, within the entry's valid period, in time order. A day
// appears once per rule (repetitions inside a day are not listed).
std::vector<MonthRun> RunsInMonth(const CTvssScheduleEntry& e, int year, int month, std::uint32_t rule = 0);

}  // namespace tvss
