// tvtime: the broken-down local date and time of every schedule structure,
// with calendar arithmetic that carries between fields, comparisons that
// ignore the derived weekday and week, and the two text forms. Local time
// always comes from the system time zone (TZ).
#pragma once

#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>

namespace tvss {

class tvtime {
 public:
  // The zero time (all fields 0): "not set" in every schedule structure.
  tvtime() = default;
  // Weekday and week are computed when the date is plausible.
  tvtime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

  void CopyFrom(const tvtime& o) { *this = o; }
  // Date, weekday and time from the local clock; the week is left as it was.
  void SetNow();
  void SetNow(std::time_t now);
  void SetDate(int year, int month, int day) { year_ = year, month_ = month, day_ = day; }
  void SetTime(int hour, int minute, int second) { hour_ = hour, minute_ = minute, second_ = second; }

  void AddYears(int n) { year_ = static_cast<std::int16_t>(year_ + n); }
  void AddMonths(int n);
  void AddWeeks(int n) { AddDays(7 * n); }
  void AddDays(int n);
  void AddHours(int n);
  void AddMinutes(int n);
  void AddSeconds(int n);

  void ComputeWeekday();
  static int DaysInMonth(int year, int month);
  // Seconds count of this local time in the system time zone.
  std::time_t ToTimeT() const;
  // Seconds count of the fields as they stand, without any time zone: the
  // distance of two wall-clock times in whole minutes and seconds.
  std::int64_t WallSeconds() const;

  // Year, month, day, hour, minute, second; week and weekday never count.
  int Compare(const tvtime& o) const;
  int CompareDate(const tvtime& o) const;
  int CompareTime(const tvtime& o) const;
  int CompareWeek(const tvtime& o) const;
  bool operator<(const tvtime& o) const { return Compare(o) < 0; }
  bool operator>(const tvtime& o) const { return Compare(o) > 0; }
  bool operator<=(const tvtime& o) const { return Compare(o) <= 0; }
  bool operator>=(const tvtime& o) const { return Compare(o) >= 0; }
  bool operator==(const tvtime& o) const { return Compare(o) == 0; }
  bool operator!=(const tvtime& o) const { return Compare(o) != 0; }
  bool IsZero() const { return year_ == 0 && month_ == 0 && day_ == 0 && hour_ == 0 && minute_ == 0 && second_ == 0; }

  // "%04d/%02d/%02d (第 %d %s) %02d:%02d:%02d", at most 31 bytes.
  std::string Text() const;
  // The stream form of the dumps: "2025/03/04 (第0 tue) 10:00:00".
  std::string StreamText() const;

  // Packed words of the index records and the wire.
  std::uint32_t DateWord() const {
    return (std::uint32_t(std::uint16_t(year_)) << 16) | (std::uint32_t(month_ & 0xFF) << 8) |
           std::uint32_t(day_ & 0xFF);
  }
  std::uint32_t TimeWord(bool with_seconds = true) const {
    return (std::uint32_t(hour_ & 0xFF) << 16) | (std::uint32_t(minute_ & 0xFF) << 8) |
           (with_seconds ? std::uint32_t(second_ & 0xFF) : 0u);
  }
  void SetDateWord(std::uint32_t w) { SetDate(int(w >> 16), int((w >> 8) & 0xFF), int(w & 0xFF)); }
  void SetTimeWord(std::uint32_t w) { SetTime(int((w >> 16) & 0xFF), int((w >> 8) & 0xFF), int(w & 0xFF)); }

  std::int16_t year_ = 0, month_ = 0, day_ = 0, week_ = 0, weekday_ = 0, hour_ = 0, minute_ = 0, second_ = 0;
};

std::ostream& operator<<(std::ostream& os, const tvtime& t);

// The horizon of planning (2038/01/01 00:00:00), the answer for "no next run"
// (2037/12/31 23:59:59) and the earliest working-day bound (1994/01/01).
tvtime Horizon();
tvtime NoNextRun();

}  // namespace tvss
