/*
 * Does the calendar arithmetic, weekday calculation, comparison and text output for a broken-down
 * local time. A change of seconds, minutes or hours carries upward through AddUnit until it
 * reaches AddDays, which steps from month to month through AddMonths. The arithmetic does not
 * refresh weekday_ and week_, so a caller that needs them after a change must run ComputeWeekday.
 * Both conversions to a seconds count start from ToTm.
 */
#include "libs/plancommon/tvtime.h"

#include <cstdio>

namespace tvss {
namespace {

const char* const kWeekdayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

const char* WeekdayName(int w) { return w >= 0 && w < 7 ? kWeekdayNames[w] : "???"; }

std::tm ToTm(const tvtime& t) {
  std::tm tm{};
  tm.tm_year = t.year_ - 1900;
  tm.tm_mon = t.month_ - 1;
  tm.tm_mday = t.day_;
  tm.tm_hour = t.hour_;
  tm.tm_min = t.minute_;
  tm.tm_sec = t.second_;
  tm.tm_isdst = -1;  // the system time zone decides, daylight saving included
  return tm;
}

}  // namespace

tvtime::tvtime(int year, int month, int day, int hour, int minute, int second)
    : year_(std::int16_t(year)),
      month_(std::int16_t(month)),
      day_(std::int16_t(day)),
      hour_(std::int16_t(hour)),
      minute_(std::int16_t(minute)),
      second_(std::int16_t(second)) {
  // Otherwise weekday_ and week_ stay 0, which also stands for a Sunday in the first week, so they
  // say nothing for a time without a date.
  if (year != 0 && month >= 1 && month <= 12 && day >= 1 && day <= 31) ComputeWeekday();
}

void tvtime::SetNow() { SetNow(std::time(nullptr)); }

void tvtime::SetNow(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  year_ = std::int16_t(tm.tm_year + 1900);
  month_ = std::int16_t(tm.tm_mon + 1);
  day_ = std::int16_t(tm.tm_mday);
  weekday_ = std::int16_t(tm.tm_wday);
  hour_ = std::int16_t(tm.tm_hour);
  minute_ = std::int16_t(tm.tm_min);
  second_ = std::int16_t(tm.tm_sec);
}

void tvtime::AddMonths(int n) {
  if (n > 0) {
    year_ = std::int16_t(year_ + (month_ + n - 1) / 12);
    month_ = std::int16_t((month_ + n - 1) % 12 + 1);
  } else if (n < 0) {
    // Equality counts too, because months start at 1: from March, -3 uses up all three months, and
    // December of the year before stays with n at 0.
    while (-n >= month_) {
      n += month_;
      year_ = std::int16_t(year_ - 1);
      month_ = 12;
    }
    month_ = std::int16_t(month_ + n);
  }
}

void tvtime::AddDays(int n) {
  if (n > 0) {
    for (;;) {
      // Days up to the first of the next month. From 2024/02/28 it is 29 - 28 + 1 = 2, so adding 1
      // stays in February; in 2100 it is 1, and the date moves to March 1.
      int rest = DaysInMonth(year_, month_) - day_ + 1;
      if (n < rest) break;
      n -= rest;
      AddMonths(1);
      day_ = 1;
    }
    day_ = std::int16_t(day_ + n);
  } else if (n < 0) {
    while (-n >= day_) {
      n += day_;
      AddMonths(-1);
      // The month has to go back first, since the new month's length gives the day.
      day_ = std::int16_t(DaysInMonth(year_, month_));
    }
    day_ = std::int16_t(day_ + n);
  }
}

namespace {
// Adds n to a field that counts from 0 and hands whole units to carry. Going back, hour 5 with n =
// -30 uses up 5 and then 24 hours, carrying a day each time, and the last hour taken from 24
// leaves 23.
template <typename Carry>
void AddUnit(std::int16_t& field, int n, int unit, Carry carry) {
  if (n > 0) {
    int total = field + n;
    if (total / unit != 0) carry(total / unit);
    field = std::int16_t(total % unit);
  } else if (n < 0) {
    while (-n > field) {
      n += field;
      carry(-1);
      field = std::int16_t(unit);
    }
    field = std::int16_t(field + n);
  }
}
}  // namespace

void tvtime::AddHours(int n) {
  AddUnit(hour_, n, 24, [this](int c) { AddDays(c); });
}
void tvtime::AddMinutes(int n) {
  AddUnit(minute_, n, 60, [this](int c) { AddHours(c); });
}
void tvtime::AddSeconds(int n) {
  AddUnit(second_, n, 60, [this](int c) { AddMinutes(c); });
}

void tvtime::ComputeWeekday() {
  // The weekday of day 1 of the month by the Gregorian rule (months out of
  // 1..12 carried into the year, as the calendar conversion would).
  int y = year_, m = month_ - 1;
  y += m >= 0 ? m / 12 : (m - 11) / 12;
  m = ((m % 12) + 12) % 12 + 1;
  static const int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count with the year before, so that a leap day falls at the end of the
  // counted year.
  if (m < 3) y -= 1;
  const auto floor_div = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
  int a = (y + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400) + kOffsets[m - 1] + 1) % 7;
  a = (a + 7) % 7;
  // For 2025/03/04, a is 6 (March 1 is a Saturday), so b is 6 + 4 - 1 = 9 and the weekday 2,
  // Tuesday.
  int b = a + day_ - 1;
  weekday_ = std::int16_t(((b % 7) + 7) % 7);
  week_ = std::int16_t((day_ - 1) / 7);
}

int tvtime::DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 31;
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

std::time_t tvtime::ToTimeT() const {
  std::tm tm = ToTm(*this);
  return std::mktime(&tm);
}

std::int64_t tvtime::WallSeconds() const {
  std::tm tm = ToTm(*this);
  // timegm takes the fields as UTC, so a daylight saving change between two times does not alter
  // their distance.
  tm.tm_isdst = 0;
  return static_cast<std::int64_t>(timegm(&tm));
}

int tvtime::Compare(const tvtime& o) const {
  const std::int16_t a[] = {year_, month_, day_, hour_, minute_, second_};
  const std::int16_t b[] = {o.year_, o.month_, o.day_, o.hour_, o.minute_, o.second_};
  for (int i = 0; i < 6; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

int tvtime::CompareDate(const tvtime& o) const {
  const std::int16_t a[] = {year_, month_, day_};
  const std::int16_t b[] = {o.year_, o.month_, o.day_};
  for (int i = 0; i < 3; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

int tvtime::CompareTime(const tvtime& o) const {
  const std::int16_t a[] = {hour_, minute_, second_};
  const std::int16_t b[] = {o.hour_, o.minute_, o.second_};
  for (int i = 0; i < 3; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

int tvtime::CompareWeek(const tvtime& o) const {
  if (week_ != o.week_) return week_ < o.week_ ? -1 : 1;
  if (weekday_ != o.weekday_) return weekday_ < o.weekday_ ? -1 : 1;
  return 0;
}

std::string tvtime::Text() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d (第 %d %s) %02d:%02d:%02d", year_, month_, day_, week_,
                WeekdayName(weekday_), hour_, minute_, second_);
  // With a one-digit week and a four-digit year the UTF-8 text is exactly 31 bytes; anything wider
  // loses the end of its seconds.
  return std::string(buf).substr(0, 31);  // the value's own 32-byte buffer
}

std::string tvtime::StreamText() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d (第%d %s) %02d:%02d:%02d", year_, month_, day_, week_,
                WeekdayName(weekday_), hour_, minute_, second_);
  return buf;
}

std::ostream& operator<<(std::ostream& os, const tvtime& t) { return os << t.StreamText(); }

tvtime Horizon() { return tvtime(2038, 1, 1, 0, 0, 0); }
// One second below Horizon, so it still compares as earlier than that limit.
tvtime NoNextRun() { return tvtime(2037, 12, 31, 23, 59, 59); }

}  // namespace tvss
