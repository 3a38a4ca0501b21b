// A varied table of schedule rows for round-trip tests: every rule kind,
// repeats, offsets, rest-day modes, substitute runs once and all, calendar
// OR and AND, job and missed-start job options, and exclusive business
// names that name other rows, rows of one business name among them.
#pragma once

#include <string>
#include <vector>

#include "libs/plancsv/schedule_csv.h"

namespace tvcsv::testing {

inline common::TVSS_SCHRULE TableRule(std::uint32_t flags, std::uint32_t date, std::uint32_t hour, std::uint32_t minute,
                                      std::uint32_t offset = 0, std::uint32_t interval = 0, std::uint32_t repeat = 0) {
  return common::TVSS_SCHRULE{1, flags, date, offset, hour << 16 | minute << 8, interval, repeat};
}

// Rows for a service whose calendar 1 exists; `user` is the registering
// user the service will put in every row.
inline std::vector<ScheduleRow> VariedScheduleTable(const std::string& folder) {
  std::vector<ScheduleRow> t;
  auto row = [&](const std::string& title, std::vector<common::TVSS_SCHRULE> rules) -> ScheduleRow& {
    ScheduleRow r;
    for (std::size_t k = 0; k < rules.size(); ++k) rules[k].number = std::uint32_t(k + 1);
    r.rules = std::move(rules);
    r.job.title = title;
    r.job.path = "/bin/true";
    r.job.directory = folder;
    t.push_back(std::move(r));
    return t.back();
  };
  row("月次締め処理", {TableRule(0, 99, 23, 0)}).names = {"日次集計", "夜間バッチ"};
  row("日次集計", {TableRule(0, 0, 1, 0)});
  row("夜間バッチ", {TableRule(kRuleCount | kRuleWatchAll, 0, 2, 0, 0, 1800, 4)});
  {
    ScheduleRow& r = row("週次レポート", {TableRule(kRuleWeekly, 5u << 16 | 1, 9, 0)});
    r.flags = 1 | kEntryShiftOnce;
    r.calendars = {1};
  }
  {
    ScheduleRow& r = row("年度初め", {TableRule(0, 4u << 8 | 1, 8, 0)});
    r.flags = 2;  // before, every substitute run
    r.calendars = {1};
    r.flags |= kEntryCalendarOr;
  }
  row("特定日処理", {TableRule(0, 2030u << 16 | 12u << 8 | 31, 18, 0)}).flags = 3;
  row("午前監視", {TableRule(kRuleUntil, 0, 8, 0, 0, 900, 12u << 16)});
  row("稼働日三日後", {TableRule(kRuleWorkingDays, 10, 10, 0, 3)}).calendars = {1};
  row("月末二日前", {TableRule(kRuleBackwards, 99, 20, 30, 2)});
  row("二本立て", {TableRule(0, 0, 6, 0), TableRule(kRuleWeekly, 31u << 16 | 5, 17, 45)});
  {
    ScheduleRow& r = row("出力保存", {TableRule(0, 0, 7, 15)});
    r.job.flags = 1 | 0x100 | 0x1000;
    r.job.output = folder + "/out.txt";
    r.job.timeout = 90;
    r.job.start_mode = 1;
  }
  row("引数付き", {TableRule(0, 15, 12, 0)}).job.parameters = "-a \"x,y\" 'z' ;q";
  {
    ScheduleRow& r = row("通知全部", {TableRule(0, 0, 5, 5)});
    r.notice = kNoticeStart | kNoticeEnd | kNoticeStartError | kNoticeMissed | kNoticeMissedJob;
    r.missed.title = "未起動時処理";
    r.missed.path = "/bin/echo";
    r.missed.parameters = "missed";
    r.missed.directory = folder;
    r.missed.queue = "";
    r.missed.flags = 3 | 0x100;
    r.missed.output = folder + "/missed.txt";
    r.missed.timeout = 61;
    r.missed.start_mode = 2;
  }
  {
    ScheduleRow& r = row("期間限定", {TableRule(0, 0, 13, 0)});
    r.begin = 2026u << 16 | 1u << 8 | 1;
    r.end = 2030u << 16 | 3u << 8 | 31;
  }
  // One business name in two rows, with the exclusive list of the last.
  row("共有業務", {TableRule(0, 0, 14, 0)}).names = {"月次締め処理"};
  row("共有業務", {TableRule(0, 0, 15, 0)}).names = {"月次締め処理"};
  row("排他なし一", {TableRule(0, 0, 16, 0)});
  row("排他なし二", {TableRule(0, 0, 16, 30)});
  row("相互排他", {TableRule(0, 0, 19, 0)}).names = {"排他なし一", "排他なし二", "共有業務"};
  {
    ScheduleRow& r = row("全振替", {TableRule(0, 0, 21, 0)});
    r.flags = 1;  // next working day, every substitute run
    r.calendars = {1};
  }
  row("優先低", {TableRule(0, 0, 22, 0)}).job.flags = 3;
  row("優先高即時", {TableRule(0, 0, 22, 10)}).job.flags = 0;
  row("ﾛｸﾞｵﾝ起動", {TableRule(kRuleWeekly, 2u << 16 | 6, 11, 11)}).job.start_mode = 2;
  return t;
}

}  // namespace tvcsv::testing
