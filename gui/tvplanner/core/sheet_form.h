// The record the registration sheet's pages edit (a form the tests fill),
// its rules in the terms of the schedule page, the packing to and from the
// entry the service stores, and the checks before a registration.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "gui/tvplanner/core/plan_client.h"

namespace planner {

enum class SheetMode { kRegister = 1, kChange = 2, kRefer = 3 };

// One rule as the schedule page and its dialogs set it.
struct SheetRule {
  int kind = 0;  // 0 every day, 1 weekly, 2 monthly by day, 3 yearly, 4 one date, 5 month end
  int year = 0, month = 0, day = 0;
  std::uint32_t weeks = 0x1F;  // weekly: bits of the first to fifth week
  int weekday = 0;             // 0 Sunday
  int hour = 0, minute = 0;
  int offset = 0;
  bool backwards = false, working_days = false;
  // Repetition: every interval, a count of runs or until an end time.
  int every_h = 0, every_m = 0, every_s = 0;
  bool until = false;
  int count = 0, end_h = 0, end_m = 0, end_s = 0;
  bool watch_all = false, time_priority = false;
  std::uint32_t number = 0;  // the rule's number on the service (changes)
};

common::TVSS_SCHRULE PackRule(const SheetRule& r);

// The schedule page's list line of a rule: its date ("毎週 月曜",
// "第1,3 金曜", "毎日   ", "毎月月末", "毎月5日(-2稼)", "毎年12月20日",
// "2026/05/01"), its time "HH:MM" and its repeat ("なし" or "HH:MM:SS毎").
struct RuleTexts {
  std::string date, time, repeat;
};
RuleTexts RuleListTexts(const SheetRule& r);
// With [TIMEINTERVAL] ONEDAY: whether the rule's repeats from its time
// would start on the next day.
bool RuleCrossesMidnight(const SheetRule& r);
SheetRule UnpackRule(const common::TVSS_SCHRULE& w);

struct SheetJob {
  std::string title, path, parameters, directory, queue, output;  // UTF-8
  int priority = 2;
  bool watch_output = false, append = false;
  int timeout_h = 0, timeout_m = 0;
  int start_mode = 0;
};

struct SheetForm {
  SheetMode mode = SheetMode::kRegister;
  std::uint16_t entry = 0;  // change: the entry
  std::vector<SheetRule> rules;
  std::uint32_t begin = 0, end = 0;  // year<<16|month<<8|day, 0 none
  int shift = 0;                     // rest-day handling 0 no run, 1 next, 2 previous working day, 3 run
  bool shift_once = true;
  bool calendars_or = true;  // a rest day when any calendar says so
  std::vector<std::uint16_t> calendars;
  SheetJob job;
  std::vector<std::string> names;  // exclusive business names (UTF-8)
  std::uint32_t notice = 0;        // kNoticeStart...
  bool missed_job = false;         // a job for a run that did not start
  SheetJob missed;
};

// A new entry's defaults: priority NORMAL, one calendar (the current),
// shift once, calendars combined with OR.
SheetForm NewSheet(std::uint16_t current_calendar);

// The job page's business-name default: an empty business name takes the
// job's file name without folder and extension, cut to 32 bytes of the
// server's code page without splitting a character.
void DefaultBusinessName(SheetJob* job);
// After the job reference chose a program: it becomes the job name, its
// folder the working folder (a trailing separator kept only for a root
// such as "C:\"), and the business-name default follows.
void ApplyJobReference(SheetJob* job, const std::string& chosen);
SheetForm SheetFromRow(const tvcsv::ScheduleRow& row, SheetMode mode);
tvcsv::ScheduleRow RowFromSheet(const SheetForm& f);

// The checks before the sheet registers: 53 no job, 47 a missed-run job
// without a job name, 55 (one rule) or 49 (several) a rule without any run
// day, 56 a rule that can run only today and too soon, and question 602
// for one whose run today is too soon (Yes: from the next run on). The
// period's start becomes the earliest first run day. kRejected or 0.
int ValidateSheet(SheetForm& f, const std::vector<tvcsv::CalendarFile>& calendars, std::time_t now,
                  const Notify& notify);

// The calendar numbers to send: a single calendar number 0 stands for the
// current calendar.
std::vector<std::uint16_t> SheetCalendars(const SheetForm& f, std::uint16_t current);

}  // namespace planner
