// The date and time fields of the schedule manager's dialogs: a date is
// three edits (year, month, day), a time two or three (hour, minute and
// perhaps second), each group with a spin button that steps the edit that
// has the focus. A step keeps the date valid within 1994..2037 (and not
// before a lowest date, today in most dialogs); a step it cannot make, or
// a field that holds no valid number, leaves the date as it was and the
// field's own edit is undone.
#pragma once

#include <cstdint>
#include <string>

namespace planner {

struct DateValue {
  int year = 0, month = 0, day = 0;
  bool operator==(const DateValue&) const = default;
};
enum class DateField { kYear, kMonth, kDay };

inline bool Before(const DateValue& a, const DateValue& b) {
  if (a.year != b.year) return a.year < b.year;
  if (a.month != b.month) return a.month < b.month;
  return a.day < b.day;
}
// A date of the schedule programs: 1994..2037 and a day of its month.
bool IsValidPlanDate(int year, int month, int day);

// `typed` is the focused field's text; the other two parts come from
// `date`. true: *date is the stepped date, every field is to be rewritten
// from it; false: nothing changed.
// Up: a year to the next (29 February to the next leap year), a month to
// the next month long enough for the day, a day to the next day.
bool SpinDateUp(DateValue* date, DateField field, const std::string& typed);
// Down: the same backwards, never before `lowest`.
bool SpinDateDown(DateValue* date, DateField field, const std::string& typed, const DateValue& lowest);

struct TimeValue {
  int hour = 0, minute = 0, second = 0;
};
enum class TimeField { kHour, kMinute, kSecond };
// One step (delta +1 or -1) of the focused field: hours wrap between 23
// and 0, minutes and seconds between 59 and 0 and carry into (or borrow
// from) the next larger field. false when `typed` is no valid value.
// `hours`: the count of hours the hour field cycles through (24 for a time
// of day, 1001 for a time-out of 0 to 1000 hours).
bool SpinTime(TimeValue* t, TimeField field, const std::string& typed, int delta, int hours = 24);

// Today as year<<16|month<<8|day, and the default end of a period that
// starts on a date: the day before the same date a year later (2037/12/31
// from 2037 on).
std::uint32_t TodayPacked();
std::uint32_t DefaultPeriodEnd(std::uint32_t first);

// Whether a text typed into a number field may stand: empty, or at most
// `digits` decimal digits whose value is not above `max`. A keystroke
// that makes the text fail this is undone.
bool TypedNumberFits(const std::string& text, int digits, int max);
// A whole field's text as a number (decimal digits only, at least one).
bool ParseFieldNumber(const std::string& text, int* value);

}  // namespace planner
