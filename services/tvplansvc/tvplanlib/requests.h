// The schedule plug-in's requests on the schedule pipe: the dispatcher, the
// settings, entry, day-list, planned-run and calendar requests, the wire
// codec of entries and calendars, and the operation-log texts.
//
// Bodies are read whole before the data-file mutex is taken, and replies
// are sent after it is released, so a slow client never holds up a
// scheduling pass or a job pitcher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/common/records/schedule_records.h"
#include "libs/plancommon/run_dates.h"  // DecodeRule, EncodeRule
#include "libs/plancommon/schedule_model.h"
#include "libs/plancommon/session.h"

namespace tvss {

class ScheduleEngine;

// 1 not this plug-in's record, 16 the pipe broke, 0 answered.
int Dispatch(ScheduleEngine& engine, TvssSession& session);

// Operation-log writer (user, target, action, detail); by default the
// outside writer's TvAuditWrite.
using AuditWriteFn = std::int32_t (*)(const char*, const char*, const char*, const char*);
void SetAuditWriter(AuditWriteFn fn);

// ---- Codec ------------------------------------------------------------------
struct EntryLimits {
  std::uint32_t rules = 50, calendars = 10, names = 10;
};
// Bytes consumed, or 0 when the entry is malformed (short, a repeated
// exclusive name). User and machine come from the connection.
std::size_t DecodeEntry(const std::uint8_t* p, std::size_t n, const EntryLimits& lim, const std::string& user,
                        const std::string& machine, CTvssScheduleEntry* e);
// The reply form with its u16 size word.
std::vector<std::uint8_t> EncodeEntry(const CTvssScheduleEntry& e, bool reserved);
std::size_t DecodeCalendar(const std::uint8_t* p, std::size_t n, std::uint32_t max_holidays, CTvssCalendar* c);
std::vector<std::uint8_t> EncodeCalendar(const CTvssCalendar& c);

// ---- Operation-log texts ------------------------------------------------------
std::string RuleText(const CTvssSchedule& r);
std::string OffsetText(const CTvssSchedule& r);
std::string RepeatText(const CTvssSchedule& r);
std::string HolidayText(const STvssHoliday& h);
// One detail per difference of a changed entry, in the log's order. With an
// open calendar file the calendar lists name the calendars (an empty name
// for a number it does not hold); otherwise they list the numbers.
std::vector<std::string> EntryChangeTexts(int new_no, const CTvssScheduleEntry& old_e, const CTvssScheduleEntry& new_e,
                                          tventryfile<CTvssCalendar>* calendars = nullptr);

}  // namespace tvss
