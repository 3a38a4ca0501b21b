/*
 * Steps a date or time held as separate number fields and checks the text typed into them. Each
 * step function parses the focused field's text, uses that number in place of the stored part,
 * works on a local copy and writes the caller's value only once the step has succeeded. Dates pass
 * through the packed year, month and day form where the calendar helpers of month_matrix.h do the
 * day arithmetic.
 */
#include "gui/tvplanner/core/date_spin.h"

#include "gui/tvplanner/core/month_matrix.h"

#include <ctime>

namespace planner {

namespace {

constexpr int kFirstYear = 1994, kLastYear = 2037;

DateValue Unpack(std::uint32_t d) { return {int(d >> 16), int((d >> 8) & 0xFF), int(d & 0xFF)}; }

}  // namespace

std::uint32_t TodayPacked() {
  std::time_t now = std::time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  return PackDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

// A start of 2036/01/01 gives 2036/12/31; a start in the last year is cut to its final day, since
// the year after lies outside the range.
std::uint32_t DefaultPeriodEnd(std::uint32_t first) {
  const int y = int(first >> 16), m = int((first >> 8) & 0xFF), d = int(first & 0xFF);
  if (y >= kLastYear) return PackDate(kLastYear, 12, 31);
  return GetPreviousDay(y + 1, m, d);
}

bool ParseFieldNumber(const std::string& text, int* value) {
  // Nine digits at most keep the value below 1,000,000,000, so the int cannot overflow. On failure
  // *value is left untouched.
  if (text.empty() || text.size() > 9) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

bool TypedNumberFits(const std::string& text, int digits, int max) {
  // Empty text must pass here, though ParseFieldNumber refuses it, so that a field can be cleared
  // while typing. No lower bound is checked: "0" stands in a month field.
  if (text.empty()) return true;
  int v = 0;
  return int(text.size()) <= digits && ParseFieldNumber(text, &v) && v <= max;
}

bool IsValidPlanDate(int year, int month, int day) {
  // The month is checked before DaysInMonth is called with it.
  return year >= kFirstYear && year <= kLastYear && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

bool SpinDateUp(DateValue* date, DateField field, const std::string& typed) {
  int v = 0;
  if (!ParseFieldNumber(typed, &v)) return false;
  DateValue d = *date;
  switch (field) {
    case DateField::kYear: {
      if (v < kFirstYear || v > kLastYear) return false;
      const int y = d.month == 2 && d.day == 29 ? (v + 5) / 4 * 4 : v + 1;
      if (y > kLastYear) return false;
      d.year = y;
      break;
    }
    case DateField::kMonth: {
      if (v < 1 || v > 12) return false;
      // December of the last year has no next month.
      if (v == 12 && d.year >= kLastYear) return false;
      int y = d.year, m = v;
      // Skips months too short for the day: 31 January goes to 31 March. The loop ends because
      // January and December have 31 days.
      do {
        if (++m > 12) m = 1, ++y;
      } while (DaysInMonth(y, m) < d.day);
      d.year = y, d.month = m;
      break;
    }
    case DateField::kDay: {
      if (v < 1 || v > DaysInMonth(d.year, d.month)) return false;
      // The last day of the last year has no next day.
      if (d.year >= kLastYear && d.month == 12 && v == 31) return false;
      d = Unpack(GetNextDay(d.year, d.month, v));
      break;
    }
  }
  if (!IsValidPlanDate(d.year, d.month, d.day)) return false;
  *date = d;
  return true;
}

bool SpinDateDown(DateValue* date, DateField field, const std::string& typed, const DateValue& lowest) {
  int v = 0;
  if (!ParseFieldNumber(typed, &v)) return false;
  DateValue d = *date;
  switch (field) {
    case DateField::kYear: {
      if (v < kFirstYear || v > kLastYear) return false;
      // Rounds down to a multiple of 4, so 29 February 2024 gives 2023 / 4 * 4 = 2020.
      const int y = d.month == 2 && d.day == 29 ? (v - 1) / 4 * 4 : v - 1;
      if (y < lowest.year) return false;
      d.year = y;
      break;
    }
    case DateField::kMonth: {
      if (v < 1 || v > 12) return false;
      // In the lowest date's year no month goes below (or from) its month.
      if (d.year == lowest.year && v <= lowest.month) return false;
      int y = d.year, m = v;
      do {
        if (--m < 1) m = 12, --y;
      } while (DaysInMonth(y, m) < d.day);
      d.year = y, d.month = m;
      break;
    }
    case DateField::kDay: {
      if (v < 1 || v > DaysInMonth(d.year, d.month)) return false;
      d = Unpack(GetPreviousDay(d.year, d.month, v));
      break;
    }
  }
  // The year case compares years only: with a lowest date of 2025/06/15, 2026/06/10 steps to
  // 2025/06/10 and is refused here.
  if (!IsValidPlanDate(d.year, d.month, d.day) || Before(d, lowest)) return false;
  *date = d;
  return true;
}

bool SpinTime(TimeValue* t, TimeField field, const std::string& typed, int delta, int hours) {
  int v = 0;
  if (!ParseFieldNumber(typed, &v)) return false;
  TimeValue x = *t;
  // Adding hours before the remainder keeps it from going negative: 0 - 1 + 24 gives 23.
  auto hour_step = [&](int by) { x.hour = (x.hour + by + hours) % hours; };
  auto minute_step = [&](int by) {
    x.minute += by;
    if (x.minute > 59) x.minute = 0, hour_step(1);
    if (x.minute < 0) x.minute = 59, hour_step(-1);
  };
  switch (field) {
    case TimeField::kHour:
      if (v >= hours) return false;
      x.hour = v;
      hour_step(delta);
      break;
    case TimeField::kMinute:
      if (v > 59) return false;
      x.minute = v;
      minute_step(delta);
      break;
    case TimeField::kSecond:
      if (v > 59) return false;
      x.second = v + delta;
      // The carry runs on through the minute into the hour, so 23:59:59 plus one becomes 00:00:00.
      if (x.second > 59) x.second = 0, minute_step(1);
      if (x.second < 0) x.second = 59, minute_step(-1);
      break;
  }
  *t = x;
  return true;
}

}  // namespace planner
