// Search conditions over the monitor's job and queue lists, and the lists'
// CSV export. Text conditions: "X" equal, "X*" begins with X, "*X" ends
// with X ("*" alone matches every value), compared upper-cased. Times are
// compared with their year: a typed month and day belong to the latest
// such date not after today (ConditionYear), so on 1 January a search
// from "12/31 22:00" finds the jobs of New Year's Eve and of the new year's
// first hours alike.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "gui/tvmonitor/core/monitor_records.h"

namespace monitor {

enum class TextMode : std::uint8_t { Unused, Exact, Prefix, Suffix };
enum class Compare : std::uint8_t { Unused, Equal, From, Until };  // のみ, から/以上, まで/以下
enum class TimePart : std::uint8_t { DateTime, Date, Time };

struct TextCondition {
  TextMode mode = TextMode::Unused;
  std::string text;  // without its "*"
  static TextCondition Parse(const std::string& typed);
};

// A local calendar date (month 1-12).
struct CalendarDay {
  int year = 1970, month = 1, day = 1;
};
// Today by the system clock and time zone.
CalendarDay LocalToday();
// The year of the latest date of that month and day not after today (a
// leap day in the latest leap year; a day no month has, such as 04/31, is
// placed as if it followed the month's last day).
int ConditionYear(int month, int day, const CalendarDay& today);

struct TimeCondition {
  Compare cmp = Compare::Unused;
  TimePart part = TimePart::DateTime;
  std::tm when{};  // local year, month, day, hour, minute
};

struct SearchCondition {
  TextCondition business, job_name, queue, user, runner, submitter;
  TimeCondition start, end;
  Compare elapsed_cmp = Compare::Unused;
  DWORD elapsed = 0;  // seconds
  int state = -1;     // display state, -1 unused
  int priority = -1;  // 0-3, -1 unused
  bool scheduled_only = false;
  int start_method = -1;
  bool end_code_range = false;
  DWORD end_low = 0, end_high = 0;
};

bool Matches(const SearchCondition& c, const JobEntry& j);
bool Matches(const SearchCondition& c, const QueueEntry& q);
// The newest max_jobs records (all when 0) that match, in source order.
std::vector<JobEntry> SelectJobs(const SearchCondition& c, const std::vector<JobEntry>& source, DWORD max_jobs);
std::vector<QueueEntry> SelectQueueJobs(const SearchCondition& c, const std::vector<QueueEntry>& source);

// CSV of a job list, in CP932 as the system's files are or in UTF-8: a
// heading line, then one line per job. Every text field is quoted with its
// quotes doubled, and a field that a spreadsheet would take as a formula
// (=, +, -, @ first) is prefixed with an apostrophe.
std::string JobsCsv(const std::vector<JobEntry>& jobs, bool utf8);
std::string QueueCsv(const std::vector<QueueEntry>& jobs, bool utf8);
std::string CsvField(const std::string& text);

// "%02d:%02d:%02d", 100 hours or more as 99:59:59.
std::string SecondsToHms(DWORD seconds);

}  // namespace monitor
