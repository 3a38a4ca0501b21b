// The month matrix every calendar display of the schedule manager draws
// (seven columns, Sunday first, up to six weeks), the edits of the
// calendar settings dialog, the day-stepping helpers, and the run marks of
// a schedule entry. Rest days and run days come from the schedule
// engine's own computation (libs/plancommon), so a month shown agrees with
// the runs the service plans; the matrix adds only what the display needs
// (holiday marks, rest days taken from the rest-day rules).
#pragma once

#include <cstdint>
#include <vector>

#include "libs/plancommon/schedule_model.h"
#include "libs/plancsv/calendar_csv.h"
#include "libs/plancsv/schedule_csv.h"

namespace planner {

inline constexpr std::uint8_t CELL_REST = 0x01;
inline constexpr std::uint8_t CELL_WEEK_MARK = 0x02;
inline constexpr std::uint8_t CELL_HOLIDAY = 0x04;
inline constexpr std::uint8_t CELL_SPECIFIED_REST = 0x08;
inline constexpr std::uint8_t CELL_RUN = 0x10;
inline constexpr std::uint8_t CELL_SHIFTED = 0x20;

struct DayCell {
  std::uint8_t flags = 0;
  std::uint8_t day = 0;  // 0: outside the month
};

struct MonthMatrix {
  int year = 0, month = 0;
  int first_column = 0;  // weekday of day 1
  DayCell cells[7][7];   // [row][column]; row 6 never written
  // The cell of a day of the month (1..length).
  DayCell& At(int day) {
    int k = first_column + day - 1;
    return cells[k / 7][k % 7];
  }
  const DayCell& At(int day) const { return const_cast<MonthMatrix*>(this)->At(day); }
  int Length() const;
  // Days carrying all of the flags, in order.
  std::vector<int> DaysWith(std::uint8_t flags) const;
};

// The engine's calendar of a registered calendar.
tvss::CTvssCalendar EngineCalendar(const tvcsv::CalendarFile& c);
// The engine's entry of a registered (or edited) entry, with copies of its
// calendars; a calendar number the table does not hold is skipped, as the
// engine skips one its file does not hold.
tvss::CTvssScheduleEntry EngineEntry(const tvcsv::ScheduleRow& row, const std::vector<tvcsv::CalendarFile>& calendars);

// The month of a calendar: rest days (the engine's), holidays, rest days
// of the rest-day rules. Day numbers only when calendar is null.
MonthMatrix BuildMonthMatrix(const tvcsv::CalendarFile* calendar, int year, int month);
// The month as an entry sees it: a day is a rest day as the engine
// combines the entry's calendars (entry flag 0x10000: any calendar, else
// every one); runs marked CELL_RUN, runs moved off a rest day CELL_SHIFTED
// as well. rule 0: every rule.
MonthMatrix BuildEntryMonth(const tvcsv::ScheduleRow& row, const std::vector<tvcsv::CalendarFile>& calendars, int year,
                            int month, std::uint32_t rule = 0);
void ClearRunMarks(MonthMatrix& m);

// Edits of the calendar settings dialog. ToggleRestDay turns a day into a
// rest day (make_rest) or into a working day: a matching rule of the other
// kind is removed, else a rule for this date alone is added; false when
// the receiving kind already holds 100 rules (nothing changes).
bool ToggleRestDay(tvcsv::CalendarFile& c, int year, int month, int day, bool make_rest);
// The weekly rest weeks of a weekday (bits 0..4: the first to fifth such
// weekday of the month); 0 removes the weekly rule.
void SetWeeklyRest(tvcsv::CalendarFile& c, int weekday, std::uint32_t weeks);
std::uint32_t WeeklyRest(const tvcsv::CalendarFile& c, int weekday);
inline constexpr std::size_t kMaxRestRules = 100;

// The notice shown once at a connection when a calendar stored with the
// old fixed-date holidays was brought up to the built-in rules (the
// reading of tvcsv::DecodeManagerCalendar), before every calendar is
// registered again.
std::string HolidayConversionText();

// A calendar as the manager makes a new one: the built-in national
// holidays, holidays and make-up holidays as rest days.
tvcsv::CalendarFile NewCalendar(const std::string& name);

// Day steps. The next day of 31 December 2037 is 1 January 2037 (the year
// stays within the manager's range).
std::uint32_t GetNextDay(int year, int month, int day);  // year<<16|month<<8|day
std::uint32_t GetPreviousDay(int year, int month, int day);
int DaysInMonth(int year, int month);
// The month delta months on, within 1994 to 2037; false (nothing changed)
// beyond them.
bool StepMonth(int* year, int* month, int delta);
inline std::uint32_t PackDate(int y, int m, int d) {
  return std::uint32_t(y) << 16 | std::uint32_t(m) << 8 | std::uint32_t(d);
}

}  // namespace planner
