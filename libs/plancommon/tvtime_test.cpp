/*
 * Checks tvtime's carrying arithmetic, its weekday and week, its texts and comparisons, and its
 * conversions to and from a seconds count. The arithmetic runs from a table, and the weekday rule
 * is compared with the C library over two centuries of dates. One test changes the time zone of
 * the whole process and puts it back at its end.
 */
#include "libs/plancommon/tvtime.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace tvss {
namespace {

TEST(TvTime, ArithmeticCarriesWithMonthLengthsAndLeapYears) {
  struct Case {
    tvtime start;
    char unit;  // y, M, d, h, m, s
    int n;
    tvtime want;
  };
  // In the 400-day row, 365 days lead from 2025/01/10 to the same day of 2026, and the other 35 to
  // February 14.
  const Case kCases[] = {
      {{2024, 2, 28}, 'd', 1, {2024, 2, 29}},
      {{2100, 2, 28}, 'd', 1, {2100, 3, 1}},
      {{2000, 2, 28}, 'd', 1, {2000, 2, 29}},
      {{2025, 3, 1}, 'd', -1, {2025, 2, 28}},
      {{2025, 1, 1, 0, 0, 0}, 's', -1, {2024, 12, 31, 23, 59, 59}},
      {{2025, 12, 31, 23, 59}, 'm', 1, {2026, 1, 1, 0, 0}},
      {{2025, 3, 1}, 'M', -3, {2024, 12, 1}},
      {{2025, 3, 1}, 'M', 10, {2026, 1, 1}},
      {{2025, 1, 10}, 'd', 400, {2026, 2, 14}},
      {{2025, 1, 10, 5}, 'h', -30, {2025, 1, 8, 23}},
  };
  for (const auto& c : kCases) {
    tvtime t = c.start;
    switch (c.unit) {
      case 'y': t.AddYears(c.n); break;
      case 'M': t.AddMonths(c.n); break;
      case 'd': t.AddDays(c.n); break;
      case 'h': t.AddHours(c.n); break;
      case 'm': t.AddMinutes(c.n); break;
      default: t.AddSeconds(c.n); break;
    }
    EXPECT_EQ(t, c.want) << c.start << " " << c.unit << c.n;
  }
  tvtime jan31(2025, 1, 31);
  jan31.AddMonths(1);
  EXPECT_EQ(jan31.day_, 31);  // the day is not adjusted
}

TEST(TvTime, WeekdayWeekTextsAndComparisons) {
  tvtime t(2025, 3, 4, 10, 0, 0);  // the first Tuesday of March 2025
  EXPECT_EQ(t.weekday_, 2);
  EXPECT_EQ(t.week_, 0);
  EXPECT_EQ(t.StreamText(), "2025/03/04 (第0 tue) 10:00:00");
  EXPECT_EQ(t.Text(), "2025/03/04 (第 0 tue) 10:00:00");
  tvtime d29(2026, 3, 29);  // March 2026 begins on a Sunday
  EXPECT_EQ(d29.week_, 4);
  EXPECT_EQ(d29.weekday_, 0);
  // Fields of -1 sort before midnight of the same date, since the values compare as they stand.
  tvtime minus1(2025, 3, 4, -1, -1, -1);
  EXPECT_LT(minus1, tvtime(2025, 3, 4, 0, 0, 0));
  tvtime w = t;
  w.week_ = 3;
  EXPECT_EQ(w, t);  // week and weekday never compare
}

TEST(TvTime, LocalTimeComesFromTheTimeZone) {
  const char* old = std::getenv("TZ");
  // The value is copied because the pointer from getenv need not survive the setenv below.
  std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // 2025-03-30 01:30 CET and 03:30 CEST are one hour of real time apart.
  tvtime a(2025, 3, 30, 1, 30, 0), b(2025, 3, 30, 3, 30, 0);
  EXPECT_EQ(b.ToTimeT() - a.ToTimeT(), 3600);
  EXPECT_EQ(b.WallSeconds() - a.WallSeconds(), 7200);
  tvtime now;
  now.SetNow(std::time_t(1751364000));  // 2025-07-01 10:00 UTC
  EXPECT_EQ(now.hour_, 12);
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  now.SetNow(std::time_t(1751364000));
  EXPECT_EQ(now.hour_, 19);
  // Reached even after a failed check, because EXPECT_EQ does not leave the test as ASSERT_EQ
  // would.
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(TvTime, WeekdaysAgreeWithTheSystemCalendarOverTheWholeRange) {
  // The range takes in 1900 and 2100, which have no leap day, and 2000, which has one.
  for (int y = 1900; y <= 2100; ++y)
    for (int m = 1; m <= 12; ++m)
      for (int d = 1; d <= tvtime::DaysInMonth(y, m); d += 3) {
        std::tm tm{};
        tm.tm_year = y - 1900, tm.tm_mon = m - 1, tm.tm_mday = d, tm.tm_hour = 12;
        // timegm and gmtime_r work in UTC, so the local time zone plays no part.
        std::time_t t = timegm(&tm);
        std::tm out{};
        gmtime_r(&t, &out);
        tvtime x(y, m, d);
        x.ComputeWeekday();
        ASSERT_EQ(x.weekday_, out.tm_wday) << y << "/" << m << "/" << d;
        ASSERT_EQ(x.week_, (d - 1) / 7);
      }
}

}  // namespace
}  // namespace tvss
