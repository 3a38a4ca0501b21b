// The schedule CSV file: entries written in either form read back equal,
// the older versions read, and a table of bad lines, each refused whole
// with the column it names.
#include <stdlib.h>
#include <unistd.h>
#include <functional>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/plancsv/calendar_csv.h"
#include "libs/plancsv/csv_fields.h"
#include "libs/plancsv/schedule_csv.h"

namespace tvcsv {
namespace {

using common::TVSS_SCHRULE;

// The numbers 1, 4 and 9 differ from the list positions 0, 1 and 2, so a reader that stored a
// position instead of the calendar's number would fail the comparisons below.
const CalendarNames kCalendars = {{1, "標準"}, {4, "Factory"}, {9, "休日表"}};

// The arguments are not in the record's order: offset comes after the minute here but before the
// start time in TVSS_SCHRULE. The three defaults suit a rule without a day shift or a repeat.
TVSS_SCHRULE Rule(std::uint32_t no, std::uint32_t flags, std::uint32_t date, std::uint32_t hour, std::uint32_t minute,
                  std::uint32_t offset = 0, std::uint32_t interval = 0, std::uint32_t repeat = 0) {
  // The start time is packed as hour, minute and a zero low byte, so 23:59 becomes 23<<16 | 59<<8
  // = 0x173B00. The initialiser is positional and must follow the field order of TVSS_SCHRULE.
  return TVSS_SCHRULE{no, flags, date, offset, hour << 16 | minute << 8, interval, repeat};
}

// Every kind of rule and every column filled.
ScheduleRow Full() {
  ScheduleRow r;
  // What date holds depends on the kind of rule. A weekly rule has a mask of weeks in the high
  // half and the weekday in the low half: 5 is bits 0 and 2, weeks 1 and 3, and 31 is all five
  // weeks. A yearly rule has month<<8|day, a monthly one the day alone, with 99 for the month end.
  // The last argument is a number of runs with kRuleCount, but a packed end time with kRuleUntil.
  r.rules = {
      Rule(1, kRuleWeekly, 5u << 16 | 1, 9, 0),                                    // weeks 1 and 3, Monday
      Rule(2, kRuleCount | kRuleWatchAll, 0, 6, 30, 0, 5400, 4),                   // daily, every 1h30m, 4 times
      Rule(3, kRuleWorkingDays | kRuleBackwards, 99, 23, 59, 2),                   // month end, 2 working days back
      Rule(4, kRuleUntil, 2u << 8 | 29, 0, 5, 1, 600, 18u << 16 | 30u << 8 | 15),  // 29 February, +1 day
      Rule(5, kRuleWeekly, 31u << 16 | 6, 12, 0),                                  // every Saturday
      Rule(6, 0, 15, 7, 45),                                                       // monthly on the 15th
  };
  // The low two bits hold the direction of the shift: 2 is what PREV and BEFORE read as further
  // down, and 1 is what NEXT reads as.
  r.flags = 2 | kEntryShiftOnce | kEntryCalendarOr;
  r.begin = 2026u << 16 | 12u << 8 | 1;
  r.end = 2030u << 16 | 3u << 8 | 31;
  // Deliberately not in ascending order: the calendars must come back in the order given, not
  // sorted by number.
  r.calendars = {4, 1};
  // The title holds quotes and a comma and the parameters a semicolon as well, the characters that
  // separate fields and rules in the file, so a round trip succeeds only if quoting and unquoting
  // agree. The 125 minutes need both hours and minutes when written.
  r.job = {1 | 0x100 | 0x1000, 125,        2,    "業務\"A\",1", "/opt/jobs/run job.sh",
           "-a \"x,y\" ;b",    "/var/tmp", "Q1", "/var/out.txt"};
  r.user = "tavouser";
  r.machine = "HOST1";
  r.names = {"業務B", "業務C"};
  // kNoticeMissedJob is what gives the missed job its meaning; without it the job filled in below
  // would not belong to the entry.
  r.notice = kNoticeStart | kNoticeEnd | kNoticeStartError | kNoticeMissed | kNoticeMissedJob;
  // Its queue, priority and time-out differ from those of the main job, so a mix-up of the two
  // groups of columns shows. The directory is left empty to cover an empty text between filled
  // ones.
  r.missed = {3 | 0x100, 61, 1, "未起動", "/bin/echo", "missed", "", "Q2", "/var/missed.txt"};
  return r;
}

// A specific date, no calendars and no missed-start job.
ScheduleRow Plain() {
  ScheduleRow r;
  // A year in the upper half of date makes this a rule for one specific date. 2036 is a leap year,
  // so 29 February exists.
  r.rules = {Rule(1, 0, 2036u << 16 | 2u << 8 | 29, 8, 0)};
  r.job.title = "P";
  r.job.path = "/bin/true";
  return r;
}

TEST(ScheduleCsvTest, WrittenEntriesReadBackEqualInBothForms) {
  for (bool english : {false, true}) {
    SCOPED_TRACE(english ? "English" : "Japanese");
    // The number is set on a copy, while the result is compared with a fresh Full() whose number
    // is 0. The comparison would fail if the reader took the 12 from the file.
    ScheduleRow numbered = Full();
    numbered.number = 12;
    ScheduleRow reserved = Plain();
    reserved.flags |= kEntryReserved;
    const std::vector<ScheduleRow> rows = {numbered, Plain(), reserved};
    std::string text = english ? WriteScheduleCsvEnglish(rows, kCalendars) : WriteScheduleCsv(rows, kCalendars);
    EXPECT_EQ(text.rfind(english ? "[Version=5.0E]\r\n" : "[Version=5.0]\r\n", 0), 0u);
    ScheduleCsvResult r = ReadScheduleCsv(text, kCalendars);
    ASSERT_TRUE(r.header_ok);
    EXPECT_EQ(r.version, english ? 105 : 5);
    // The message after << is evaluated only when the assertion fails, so errors[0] is not touched
    // while the list is empty. The same pattern is used throughout these tests.
    ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
    ASSERT_EQ(r.rows.size(), 2u) << "the entry reserved for deletion is left out";
    EXPECT_EQ(r.rows[0], Full()) << "the number is written, never read back";
    EXPECT_EQ(r.rows[1], Plain());
    // The queue of every entry's job can be replaced; the missed-start job keeps its own.
    ScheduleCsvResult q = ReadScheduleCsv(text, kCalendars, {"OTHERQ"});
    // The braces passed as options fill the first member, queue, and leave max_rules and the
    // manager's reading at their defaults.
    ASSERT_EQ(q.rows.size(), 2u);
    EXPECT_EQ(q.rows[0].job.queue, "OTHERQ");
    EXPECT_EQ(q.rows[0].missed.queue, "Q2");
  }
}

TEST(ScheduleCsvTest, TheColumnsAsWritten) {
  std::string text = WriteScheduleCsv({Full()}, kCalendars);
  std::vector<std::string> lines = SplitLines(text);
  // Four lines are the version, the column names, an empty line and one entry; the final line
  // break adds no fifth line. Tests that take index 3 for the first entry depend on this layout.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[2].empty()) << "an empty line follows the header";
  std::vector<std::string> f;
  ASSERT_TRUE(SplitFields(lines[3], &f));
  // Fields are indexed from 0 but columns are counted from 1, so f[1] is column 2 and f[36] is
  // column 37.
  ASSERT_EQ(f.size(), 38u);
  EXPECT_EQ(f[1], "週;毎日;毎月;毎年;週;毎月");
  // The pieces between semicolons run parallel to the rules of the column before. The daily rule
  // has no date and leaves an empty second piece, which keeps the later pieces in step. The mask
  // 31 is written out as 1,2,3,4,5.
  EXPECT_EQ(f[2], "1,3 月曜;;月末;2/29;1,2,3,4,5 土曜;15");
  EXPECT_EQ(f[3], "09:00;06:30;23:59;00:05;12:00;07:45");
  EXPECT_EQ(f[9], "2026/12/01");
  // The interval is split from seconds: 5400 gives 1 hour 30 minutes 0 seconds and 600 gives 10
  // minutes. ON or OFF follows kRuleWatchAll, and the packed end time 18<<16|30<<8|15 appears as
  // 18:30:15.
  EXPECT_EQ(f[16], "NO;1時間30分0秒毎 4回 ON;NO;0時間10分0秒毎 18:30:15迄 OFF;NO;NO");
  EXPECT_EQ(f[19], "2時間5分");
  EXPECT_EQ(f[20], "ﾛｸﾞｵﾝ");
  // The sign comes from kRuleBackwards and the unit 稼 from kRuleWorkingDays; the offset in the
  // record is a plain magnitude, here 2.
  EXPECT_EQ(f[21], "+0日;+0日;-2稼;+1日;+0日;+0日");
  EXPECT_EQ(f[23], "Factory 標準");
  // Four words for five flags: kNoticeMissedJob has no word here, since the job shows itself by
  // its own columns.
  EXPECT_EQ(f[25], "正常起動時 終了時 起動エラー時 未起動時");
  EXPECT_EQ(f[36], "１回のみ");
  // An entry with a specific date writes no start or end date.
  ScheduleRow dated = Plain();
  dated.begin = 2026u << 16 | 1u << 8 | 1;
  // f is used again, so SplitFields has to replace its contents; otherwise f[9] would still show
  // the date of the first entry.
  ASSERT_TRUE(SplitFields(SplitLines(WriteScheduleCsv({dated}, kCalendars))[3], &f));
  EXPECT_EQ(f[9], "");
  // The English form: one line per rule, the further rules short; an entry
  // without a number is written with its position.
  lines = SplitLines(WriteScheduleCsvEnglish({Full()}, kCalendars));
  // Three head lines, then six rule lines for the single entry.
  ASSERT_EQ(lines.size(), 3u + 6u);
  // Full() has number 0, so its position 1 is written. The date is quoted because the week list
  // contains a comma, while the time needs no quotes.
  EXPECT_EQ(lines[3].rfind("1,\"1,3 MON\",09:00,NO,2026/12/01,", 0), 0u) << lines[3];
  // Four filled columns and 29 bare commas make 34 fields. The entry's own columns stand on its
  // first line alone; the further lines carry just the number, date, time and cycle.
  EXPECT_EQ(lines[5], "1,MonthEnd <-2>,23:59,NO," + std::string(29, ','));
  EXPECT_EQ(lines[6], "1,Yearly 2/29 +1,00:05,00:10:00 18:30:15 OFF," + std::string(29, ','));
  EXPECT_EQ(lines[7], "1,Every SAT,12:00,NO," + std::string(29, ','));
}

TEST(ScheduleCsvTest, OlderVersionsAreRead) {
  const std::string v4_header =
      "ｽｹｼﾞｭｰﾙNO,ｽｹｼﾞｭｰﾙ,日付,時間,業務名,ｼﾞｮﾌﾞ名,ﾊﾟﾗﾒｰﾀ,ﾃﾞｨﾚｸﾄﾘ,ｼﾞｮﾌﾞｷｭｰ,開始日,終了日,ﾕｰｻﾞ名,標準出力,優先順位,"
      "ﾏｼﾝ名,振替,周期,標準出力ﾌｧｲﾙ名,標準出力ﾓｰﾄﾞ,ﾀｲﾑｱｳﾄ,±n日設定,排他業務名,ｶﾚﾝﾀﾞｰ名,ｶﾚﾝﾀﾞｰﾌﾗｸﾞ,通知条件,"
      "未起動時業務名,未起動時ｼﾞｮﾌﾞ名,未起動時ﾊﾟﾗﾒｰﾀ,未起動時ﾃﾞｨﾚｸﾄﾘ,未起動時ｼﾞｮﾌﾞｷｭｰ,未起動時標準出力,"
      "未起動時優先順位,"
      "未起動時標準出力ﾌｧｲﾙ名,未起動時標準出力ﾓｰﾄﾞ,未起動時ﾀｲﾑｱｳﾄ,振替実行ｵﾌﾟｼｮﾝ";
  // 36 columns: no start kinds.
  const std::string line =
      "\"1\",\"毎日\",,\"10:00\",\"B\",\"/bin/true\",,,\"Q\",,,\"u\",\"NO\",\"high\",\"m\",\"next\",\"NO\",,,,"
      "\"-1稼\",\"X\",\"標準\",\"AND\",\"終了時\",,,,,,,,,,,\"すべて\"\r\n";
  // The 3.0 header differs from the 4.0 one in its first name. The old name is cut off by its
  // length in bytes, so the rest starts exactly at the comma.
  for (const std::string& head :
       {"[Version=4.0]\r\n" + v4_header, "[Version=3.0]\r\n番号" + v4_header.substr(std::string("ｽｹｼﾞｭｰﾙNO").size())}) {
    ScheduleCsvResult r = ReadScheduleCsv(head + "\r\n\r\n" + line, kCalendars);
    ASSERT_TRUE(r.header_ok) << head;
    // The conditional guards the message: if the row count is wrong without any error recorded,
    // errors[0] would not exist.
    ASSERT_EQ(r.rows.size(), 1u) << (r.errors.empty() ? "" : r.errors[0].message);
    const ScheduleRow& row = r.rows[0];
    EXPECT_EQ(row.job.flags, 1u) << "HIGH, any case";
    EXPECT_EQ(row.job.start_mode, 0);
    // The words high and next are in lower case in the line above, so this also shows that they
    // are compared without regard to case.
    EXPECT_EQ(row.flags, 1u) << "NEXT, all shifted runs, AND";
    // The text -1稼 sets both flags: the unit gives the working days and the minus sign the
    // direction.
    EXPECT_EQ(row.rules.at(0).flags, kRuleWorkingDays | kRuleBackwards);
    EXPECT_EQ(row.calendars, (std::vector<std::uint16_t>{1}));
    // The missed-start columns are empty, so kNoticeMissedJob must not be added to the one notice
    // that is named.
    EXPECT_EQ(row.notice, kNoticeEnd);
  }
  // 4.0E: one line per rule without the start kinds; the header in any case.
  const std::string e4 =
      "[Version=4.0E]\r\nno,date,time,cycle,begin,end,business,path,param,dir,queue,user,machine,output,outfile,"
      "outmode,priority,timeout,exclusive,calendar,calflag,shift,shiftmode,notify,yettitle,yetpath,yetparam,yetdir,"
      "yetqueue,yetpriority,yetoutput,yetoutfile,yetoutmode,yettimeout\r\n\r\n\r\n"
      "3,Monthly 5 <-2>,08:00,NO,,,\"B\",\"/bin/true\",,,\"Q\",u,m,YES,\"/o\",APPEND,IDLE,01:30,\"X Y\",\"factory\","
      "OR,PREV,ONCE,\"END\",,,,,,,,,,\r\n"
      "3,Yearly 12/31 +1,23:00,00:30:00 5 ON," +
      std::string(29, ',') + "\r\n";
  // More than one empty line stands between this header and the data, and they must not count as
  // entries.
  ScheduleCsvResult r = ReadScheduleCsv(e4, kCalendars);
  ASSERT_TRUE(r.header_ok);
  ASSERT_EQ(r.rows.size(), 1u) << (r.errors.empty() ? "" : r.errors[0].message);
  const ScheduleRow& row = r.rows[0];
  // Both lines carry number 3 and so become one entry. The second gives just its rule; its empty
  // columns must not overwrite what the first line set.
  ASSERT_EQ(row.rules.size(), 2u);
  EXPECT_EQ(row.rules[0].date, 5u);
  // For <-2> the offset keeps the bare 2, and the minus sign goes into kRuleBackwards below.
  EXPECT_EQ(row.rules[0].offset, 2u);
  EXPECT_EQ(row.rules[0].flags, kRuleWorkingDays | kRuleBackwards);
  EXPECT_EQ(row.rules[1].date, 12u << 8 | 31);
  EXPECT_EQ(row.rules[1].flags, kRuleCount | kRuleWatchAll);
  // The cycle 00:30:00 is 30 minutes, kept as 30 * 60 = 1800 seconds.
  EXPECT_EQ(row.rules[1].interval, 1800u);
  EXPECT_EQ(row.job.flags, 3u | 0x100) << "IDLE, output appended";
  // In the English form the time-out is hours and minutes: 01:30 is 60 + 30 = 90.
  EXPECT_EQ(row.job.timeout, 90u);
  EXPECT_EQ(row.names, (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(row.calendars, (std::vector<std::uint16_t>{4})) << "names compared without regard to case";
  EXPECT_EQ(row.flags, 2u | kEntryShiftOnce | kEntryCalendarOr);
  // The oldest form: the header is the first line, one rule per line,
  // two-digit years.
  const std::string old =
      "ｽｹｼﾞｭｰﾙ,日付,時間,業務名,ｼﾞｮﾌﾞ名,ﾊﾟﾗﾒｰﾀ,ﾃﾞｨﾚｸﾄﾘ,ｼﾞｮﾌﾞｷｭｰ,開始日,終了日,ﾕｰｻﾞ名,標準出力,優先順位,ﾏｼﾝ名,振替,"
      "周期\r\n"
      "\"週\",\"1,3 "
      "金曜\",\"22:10\",\"B\",\"/bin/true\",\"-x\",\"/tmp\",\"Q\",\"98/04/"
      "01\",,\"u\",\"YES\",\"IDLE\",\"m\",\"BEFORE\",\"NO\"\r\n"
      "\"毎月\",,\"22:10\",\"B\",\"/bin/true\",,,\"Q\",,,\"u\",\"NO\",\"NORMAL\",\"m\",\"NO\",\"NO\"\r\n"
      "\"特定日\",\"99/12/31\",\"*23:00\",\"B\",\"/bin/"
      "true\",,,\"Q\",,,\"u\",\"NO\",\"NORMAL\",\"m\",\"NO\",\"NO\"\r\n";
  r = ReadScheduleCsv(old, kCalendars);
  ASSERT_TRUE(r.header_ok);
  EXPECT_EQ(r.version, 1);
  ASSERT_EQ(r.rows.size(), 1u);
  // Weeks 1 and 3 give the mask 5 in the high half, and Friday is weekday 5 in the low half; the
  // two fives are unrelated.
  EXPECT_EQ(r.rows[0].rules.at(0).date, 5u << 16 | 5);
  // The two-digit year 98 is read as 1998.
  EXPECT_EQ(r.rows[0].begin, 1998u << 16 | 4u << 8 | 1);
  EXPECT_EQ(r.rows[0].job.flags, 3u | 0x100);
  // The oldest form has no column for the shift option, and this reading takes such an entry as
  // shifted once.
  EXPECT_EQ(r.rows[0].flags, 2u | kEntryShiftOnce);
  ASSERT_EQ(r.errors.size(), 2u);
  // The oldest form has no number column, so the date is its second field, yet the error names
  // column 3: positions follow the later Japanese layout.
  EXPECT_EQ(r.errors[0].column, 3) << "a monthly rule without its day";
  EXPECT_EQ(r.errors[1].column, -1) << "already run";
  // Four ways to fail: no text, an unknown version, a known version with wrong column names, and
  // the oldest header cut short. The command accepts the lower-case version word, so the third
  // text fails on its header.
  for (const char* bad : {"", "[Version=6.0]\r\nx\r\n", "[version=5.0]\r\nwrong header\r\n", "ｽｹｼﾞｭｰﾙ,日付\r\n"})
    EXPECT_FALSE(ReadScheduleCsv(bad, kCalendars).header_ok) << bad;
}

// Spoils one column of a good line at a time, reads the lines as one file and then walks the
// errors beside the table. One reading for the whole table also shows that a refused line does not
// stop the ones after it.
TEST(ScheduleCsvTest, BadLinesAreRefusedWholeWithTheirColumn) {
  std::vector<std::string> good;
  ASSERT_TRUE(SplitFields(SplitLines(WriteScheduleCsv({Full()}, kCalendars))[3], &good));
  struct Case {
    const char* name;
    int column;  // from 1
    std::string value;
    // An accepted case (-1) leaves a row and no error, which the walk below relies on to keep both
    // lists in step.
    int want;  // the column named, 0 the line as a whole, -1 accepted
  };
  std::string many_kinds, many_times, many_cycles;
  // 201 is one more than the default max_rules of 200.
  for (int k = 0; k < 201; ++k) many_kinds += "毎日;", many_times += "01:00;", many_cycles += "NO;";
  // Values for columns 3, 4, 17 and 22 must have a piece for each of the six rules, or the count
  // would be the fault instead of the piece under test. Limits are tried from both sides: 1000
  // hours 59 minutes passes and 1001 hours does not. Texts are measured in CP932 bytes: 16
  // double-byte characters are 32 bytes and fit, while 33 single-byte ones do not. The end date
  // 2026/11/30 fails because the good line starts on 2026/12/01.
  const Case kCases[] = {
      {"no rule", 2, "", 2},
      {"unknown rule word", 2, "週;毎日;毎月;毎年;週;毎週", 2},
      {"201 rules", 2, many_kinds, 2},
      {"weekly piece without weeks", 3, "月曜;;月末;2/29;毎週 土曜;15", 3},
      {"weekly piece with an unknown weekday", 3, "1,3 月;;月末;2/29;毎週 土曜;15", 3},
      {"every week written as 毎週", 3, "1,3 月曜;;月末;2/29;毎週 土曜;15", -1},
      {"monthly day 32", 3, "1,3 月曜;;32;2/29;毎週 土曜;15", 3},
      {"yearly 30 February", 3, "1,3 月曜;;月末;2/30;毎週 土曜;15", 3},
      {"yearly as 月 and 日", 3, "1,3 月曜;;月末;12月31日;毎週 土曜;15", -1},
      {"daily rules without their empty piece", 3, "1,3 月曜;月末;2/29;毎週 土曜;15", -1},
      {"a date piece missing", 3, "1,3 月曜;;月末;2/29;毎週 土曜", 3},
      {"time of 24 hours", 4, "24:00;06:30;23:59;00:05;12:00;07:45", 4},
      {"time of 60 minutes", 4, "09:60;06:30;23:59;00:05;12:00;07:45", 4},
      {"time without a colon", 4, "0900;06:30;23:59;00:05;12:00;07:45", 4},
      {"a time missing", 4, "09:00;06:30;23:59;00:05;12:00", 4},
      {"business name of 33 bytes", 5, std::string(33, 'b'), 5},
      {"business name of 16 double-byte characters", 5, "業務業務業務業務業務業務業務業務", -1},
      {"no job name", 6, "", 6},
      {"job name of 256 bytes", 6, std::string(256, 'j'), 6},
      {"queue of 16 bytes", 9, std::string(16, 'q'), 9},
      {"start month 13", 10, "2026/13/01", 10},
      {"start year 1993", 10, "1993/01/01", 10},
      {"end year 2038", 11, "2038/01/01", 11},
      {"end before the start", 11, "2026/11/30", 11},
      {"user of 41 bytes", 12, std::string(41, 'u'), 12},
      {"machine of 16 bytes", 15, std::string(16, 'm'), 15},
      {"cycle without 秒毎", 17, "NO;1時間30分0秒 4回 ON;NO;0時間10分0秒毎 18:30:15迄 OFF;NO;NO", 17},
      {"cycle end time of 25 hours", 17, "NO;1時間30分0秒毎 4回 ON;NO;0時間10分0秒毎 25:30:15迄 OFF;NO;NO", 17},
      {"a cycle missing", 17, "NO;NO;NO;NO;NO", 17},
      {"time-out of 1001 hours", 20, "1001時間0分", 20},
      {"time-out of 60 minutes", 20, "1時間60分", 20},
      {"time-out of 1000 hours 59 minutes", 20, "1000時間59分", -1},
      {"unknown start kind", 21, "AUTO", 21},
      {"offset beyond what the record holds", 22, "+0日;+0日;-99999999999稼;+1日;+0日;+0日", 22},
      {"eleven exclusive names", 23, "a b c d e f g h i j k", 23},
      {"an exclusive name twice", 23, "a b a", 23},
      {"exclusive name of 33 bytes", 23, std::string(33, 'x'), 23},
      {"calendar name of 16 bytes", 24, std::string(16, 'c'), 24},
      {"eleven calendars", 24, "a b c d e f g h i j k", 24},
      {"unknown calendar left out", 24, "nowhere", -1},
      {"missed-start name of 33 bytes", 27, std::string(33, 'y'), 27},
      {"missed-start time-out of 60 minutes", 36, "0時間60分", 36},
      {"unknown missed-start kind", 38, "x", 38},
  };
  // Without rows the writer gives just the head lines, to which the test lines are added.
  std::string text = WriteScheduleCsv({}, kCalendars);
  for (const Case& c : kCases) {
    std::vector<std::string> f = good;
    f[c.column - 1] = c.value;
    // The times and cycles must also have 201 pieces, and the dates and day offsets written for
    // six rules are emptied. Otherwise a mismatch between columns could refuse the line before the
    // limit on rules does.
    if (c.column == 2 && c.value == many_kinds) f[3] = many_times, f[16] = many_cycles, f[2] = f[21] = "";
    std::string line;
    // Each field goes through Quoted again, so commas and quotes inside a value do not shift the
    // columns.
    for (std::size_t k = 0; k < f.size(); ++k) line += (k ? "," : "") + Quoted(f[k]);
    text += line + "\r\n";
  }
  const std::string whole_line[] = {
      "\"1\",\"毎日\",\"\"\r\n",                             // too few columns
      std::string(5120, 'x') + "\r\n",                       // too long
      "\"1\",\"\x81\x20\"" + std::string(36, ',') + "\r\n",  // not CP932
      "\"1\",\"unclosed\r\n",
  };
  for (const std::string& l : whole_line) text += l;
  ScheduleCsvResult r = ReadScheduleCsv(text, kCalendars);
  ASSERT_TRUE(r.header_ok);
  std::size_t accepted = 0, e = 0;
  int record = 0;
  // record counts each line, accepted or not, while e moves on only past refused ones. An
  // unexpected refusal or acceptance therefore shows up as a wrong record number at the next
  // comparison.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ++record;
    if (c.want < 0) {
      ++accepted;
      continue;
    }
    ASSERT_LT(e, r.errors.size());
    EXPECT_EQ(r.errors[e].record, record);
    EXPECT_EQ(r.errors[e].column, c.want);
    ++e;
  }
  EXPECT_EQ(r.rows.size(), accepted) << "a refused line contributes nothing";
  // The errors left over must be exactly those of the whole-line faults added after the table.
  ASSERT_EQ(r.errors.size(), e + std::size(whole_line));
  for (std::size_t k = e; k < r.errors.size(); ++k) EXPECT_EQ(r.errors[k].column, 0) << k;
  EXPECT_EQ(r.errors[0].message, "1番目のデータに誤りがあります。( [0]:ｽｹｼﾞｭｰﾙ項目 )\n登録を続けますか？<S607>");
  // After the loop e points to the first whole-line error. With column 0 the message has no
  // bracketed column name, unlike the one above.
  EXPECT_EQ(r.errors[e].message,
            std::to_string(r.errors[e].record) + "番目のデータに誤りがあります。\n登録を続けますか？<S607>");
}

TEST(ScheduleCsvTest, EntriesThatHaveRunAreRefusedWithTheirOwnMessage) {
  std::string ja = WriteScheduleCsv({Plain(), Plain()}, kCalendars);
  // rfind picks the last time in the text, so the second entry is marked and the first stays good.
  // The 7 characters replaced are the time and its two quotes.
  ja.replace(ja.rfind("\"08:00\""), 7, "\"*08:00\"");
  ScheduleCsvResult r = ReadScheduleCsv(ja, kCalendars);
  ASSERT_EQ(r.rows.size(), 1u);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].column, -1);
  // This message does not ask whether to continue, unlike the one for faulty data.
  EXPECT_EQ(r.errors[0].message, "2番目のデータは実行済みのため登録できません。");
  // Lines with the same number are rules of one entry: number them.
  std::vector<ScheduleRow> three(3, Plain());
  for (int k = 0; k < 3; ++k) three[k].number = std::uint32_t(k + 1);
  std::string en = WriteScheduleCsvEnglish(three, kCalendars);
  std::vector<std::string> lines = SplitLines(en);
  ASSERT_EQ(lines.size(), 6u);
  // The English form writes the date without leading zeros, so 2036/2/29 is 9 characters. The word
  // Temporary in its place is refused like a time marked with an asterisk.
  lines[4].replace(lines[4].find("2036/2/29"), 9, "Temporary");
  lines[5].replace(lines[5].find("08:00"), 5, "*08:00");
  en.clear();
  // SplitLines took the line ends away, so they are put back before the text is read again.
  for (const auto& l : lines) en += l + "\r\n";
  r = ReadScheduleCsv(en, kCalendars);
  ASSERT_EQ(r.rows.size(), 1u);
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0].column, -1);
  EXPECT_EQ(r.errors[1].message, "3番目のデータは実行済みのため登録できません。");
}

// Column 37 (振替実行ｵﾌﾟｼｮﾝ): tvplancsv writes "すべて", the schedule manager
// "全て"; a file of either writer is read by either reader with its
// entries' option as written, and a word of neither keeps each reader's
// own default (the manager once, the command all).
TEST(ScheduleCsvTest, TheShiftOptionOfEachWriterReadsTheSameInTheOtherProgram) {
  ScheduleCsvOptions manager;
  manager.manager.on = true;
  manager.manager.server = "SRV";
  manager.manager.today = 2026u << 16 | 1u << 8 | 1;
  // Plain() names no calendar, and the manager's reading refuses such a line when there is no
  // default calendar. The test needs this value for its rows to be accepted.
  manager.manager.default_calendar = 1;
  const ScheduleCsvOptions command;
  struct Writer {
    const char* name;
    std::function<std::string(const std::vector<ScheduleRow>&)> write;
    const char* all_word;
  };
  // Mode 0 of WriteScheduleCsvForMode stands for the schedule manager's writer, since it is the
  // Japanese form with that program's words.
  const Writer kWriters[] = {
      {"tvplancsv", [](const std::vector<ScheduleRow>& r) { return WriteScheduleCsv(r, kCalendars); }, "すべて"},
      {"schedule manager", [](const std::vector<ScheduleRow>& r) { return WriteScheduleCsvForMode(0, r, kCalendars); },
       "全て"},
  };
  ScheduleRow once = Plain(), all = Plain();
  once.job.title = "ONCE";
  once.flags |= kEntryShiftOnce;
  all.job.title = "ALL";
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.name);
    const std::string text = w.write({once, all});
    std::vector<std::string> f;
    // Index 4 is the second entry, the one without kEntryShiftOnce, after three head lines and the
    // first entry.
    ASSERT_TRUE(SplitFields(SplitLines(text)[4], &f));
    EXPECT_EQ(f[36], w.all_word);
    // The cast gives both pointers the same const type; without it the type of the braced list
    // could not be deduced.
    for (const ScheduleCsvOptions* reader : {&command, static_cast<const ScheduleCsvOptions*>(&manager)}) {
      SCOPED_TRACE(reader == &manager ? "read by the manager" : "read by tvplancsv");
      const ScheduleCsvResult r = ReadScheduleCsv(text, kCalendars, *reader);
      ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
      ASSERT_EQ(r.rows.size(), 2u);
      EXPECT_TRUE(r.rows[0].flags & kEntryShiftOnce) << "１回のみ stays once";
      EXPECT_FALSE(r.rows[1].flags & kEntryShiftOnce) << w.all_word << " stays all";
    }
  }
  struct Word {
    const char* value;
    bool manager_once, command_once;
  };
  // The last two words belong to neither writer, and there the two readers part: the manager takes
  // them as once, the command as all.
  const Word kWords[] = {
      {"全て", false, false}, {"すべて", false, false}, {"１回のみ", true, true},
      {"", true, false},      {"ALL", true, false},
  };
  for (const Word& k : kWords) {
    EXPECT_EQ(ShiftOptionOnce(k.value, true), k.manager_once) << k.value;
    EXPECT_EQ(ShiftOptionOnce(k.value, false), k.command_once) << k.value;
  }
}

TEST(ScheduleCsvTest, TheFormFollowsCsvMode) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/csvmodeXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string ini = std::string(dir) + "/tvplan.ini";
  EXPECT_EQ(CsvMode(ini), 0) << "no file: the Japanese form";
  // The inner braces close the stream, and so flush the file, before CsvMode reads it. Each pass
  // replaces the earlier contents.
  for (int mode : {0, 1, 2}) {
    { std::ofstream(ini) << "[CONTROL]\r\nCSVMODE=" << mode << "\r\n"; }
    ASSERT_EQ(CsvMode(ini), mode);
    std::string s = WriteScheduleCsvForMode(CsvMode(ini), {Plain()}, kCalendars);
    // The calendar file obeys the same setting, but carries its own version, 4.0 rather than 5.0.
    std::string c = WriteCalendarCsvForMode(CsvMode(ini), CalendarFile{0, "C", 0, {}});
    // A mode other than 0 and 1 is passed on unchanged by CsvMode, and both writers then return an
    // empty text instead of falling back to Japanese.
    if (mode == 2) {
      EXPECT_EQ(s, "");
      EXPECT_EQ(c, "");
    } else {
      EXPECT_EQ(s.rfind(mode == 1 ? "[Version=5.0E]\r\n" : "[Version=5.0]\r\n", 0), 0u);
      EXPECT_EQ(c.rfind(mode == 1 ? "[Version=4.0E]\r\n" : "[Version=4.0]\r\n", 0), 0u);
    }
  }
  // The directory must be empty before rmdir can remove it, so the file goes first.
  std::remove(ini.c_str());
  ::rmdir(dir);
}

TEST(ScheduleCsvTest, WireFormCarriesTheEntry) {
  // The registration form is the list form without the number, user and
  // machine: turn it into a list form and read it back.
  ScheduleRow full = Full();
  ScheduleRow no_missed = Full();
  no_missed.notice = kNoticeEnd;
  // A missed job counts only with kNoticeMissedJob. It is cleared so that the entry equals a
  // decoded one that was given no such job.
  no_missed.missed = {};
  for (const ScheduleRow& row : {full, no_missed}) {
    std::vector<std::uint8_t> b = EncodeScheduleRow(row);
    // Insert user and machine after the main job's six texts.
    std::size_t at = 20 + 28 * row.rules.size() + 2 * row.calendars.size() + 8;
    // Each step finds the zero that ends a text and moves one past it. For Full() the start is 20
    // + 28 * 6 + 2 * 2 + 8 = 200, and after six steps at stands just behind the last text of the
    // main job.
    for (int s = 0; s < 6; ++s) at = std::size_t(std::find(b.begin() + long(at), b.end(), 0) - b.begin()) + 1;
    std::vector<std::uint8_t> um(row.user.begin(), row.user.end());
    // The zero is added even when the name is empty, because the texts are told apart only by
    // their end marks.
    um.push_back(0);
    um.insert(um.end(), row.machine.begin(), row.machine.end());
    um.push_back(0);
    b.insert(b.begin() + long(at), um.begin(), um.end());
    ScheduleRow back;
    ASSERT_TRUE(DecodeScheduleRow(b.data(), b.size(), &back));
    EXPECT_EQ(back, row);
    // One byte less cuts into the end of the record, with a missed job in one pass and without it
    // in the other; both have to be refused.
    EXPECT_FALSE(DecodeScheduleRow(b.data(), b.size() - 1, &back)) << "a short record";
  }
}

}  // namespace
}  // namespace tvcsv

namespace tvcsv {
namespace {

// The schedule manager's reading against the command's, on one line each
// with the column changed.
TEST(ScheduleCsvTest, TheManagersReadingIsKinderWhereTheCommandRefuses) {
  std::vector<std::string> good;
  ScheduleRow base = Full();
  // Both dates lie before the manager's today, 10 March. That lets the cases below show the start
  // moved to today and the end dropped, while the command takes the period as it stands.
  base.begin = 2026u << 16 | 3u << 8 | 1;
  base.end = 2026u << 16 | 3u << 8 | 5;
  ASSERT_TRUE(SplitFields(SplitLines(WriteScheduleCsv({base}, kCalendars))[3], &good));
  ScheduleCsvOptions manager;
  manager.manager.on = true;
  manager.manager.server = "SERVER-WITH-A-LONG-NAME";
  manager.manager.today = 2026u << 16 | 3u << 8 | 10;
  // Calendar 9 is not among those of the base entry, so a 9 in a result can come only from the
  // default.
  manager.manager.default_calendar = 9;
  ScheduleCsvOptions no_default = manager;
  no_default.manager.default_calendar = 0;
  // Builds a complete file around the good line with one column changed, counted from 1. The
  // column names are taken from the writer's own output, so they match what the reader expects.
  auto line = [&](int column, const std::string& value) {
    std::vector<std::string> f = good;
    f[std::size_t(column - 1)] = value;
    std::string l;
    for (std::size_t i = 0; i < f.size(); ++i) l += (i ? "," : "") + Quoted(f[i]);
    return std::string("[Version=5.0]\r\n") + SplitLines(WriteScheduleCsv({}, kCalendars))[1] + "\r\n\r\n" + l + "\r\n";
  };
  std::string twelve;
  // Gives N0 to N11, so the tenth name, the last one the manager takes, is N9.
  for (int i = 0; i < 12; ++i) twelve += "N" + std::to_string(i) + " ";
  // The fourth rule's repeat switch (OFF as written) read as YES.
  std::string watch_yes = good.at(16);
  // Stops here if the word is absent, because replace would throw when given npos as its position.
  ASSERT_NE(watch_yes.find("OFF"), std::string::npos) << watch_yes;
  watch_yes.replace(watch_yes.find("OFF"), 3, "YES");
  struct Case {
    const char* what;
    int column;
    std::string value;
    // A null pointer stands for the command's reading with its default options.
    const ScheduleCsvOptions* options;
    bool accepted;
    // May be empty: then the case checks acceptance or refusal and nothing about the row.
    std::function<void(const ScheduleRow&)> check;
  } const kCases[] = {
      {"an empty queue takes the server's name", 9, "", &manager, true,
       [](const ScheduleRow& r) { EXPECT_EQ(r.job.queue, "SERVER-WITH-A-L"); }},
      {"a start before today becomes today, the end before it none", 10, "2026/03/01", &manager, true,
       [](const ScheduleRow& r) {
         EXPECT_EQ(r.begin, 2026u << 16 | 3u << 8 | 10);
         // The end of 5 March was valid against the written start of 1 March, but lies before the
         // new start of 10 March, so it becomes 0, no end.
         EXPECT_EQ(r.end, 0u);
       }},
      {"an empty start becomes today", 10, "", &manager, true,
       [](const ScheduleRow& r) { EXPECT_EQ(r.begin, 2026u << 16 | 3u << 8 | 10); }},
      {"the first ten of twelve exclusive names", 23, twelve, &manager, true,
       [](const ScheduleRow& r) {
         ASSERT_EQ(r.names.size(), 10u);
         EXPECT_EQ(r.names[9], "N9");
       }},
      {"an unknown calendar becomes the default", 24, "標準 どこにもない Factory", &manager, true,
       [](const ScheduleRow& r) {
         // The default takes the place of the unknown name, between the two known ones, instead of
         // being added at the end.
         EXPECT_EQ(r.calendars, (std::vector<std::uint16_t>{1, 9, 4}));
       }},
      {"no calendar gives the default", 24, "", &manager, true,
       [](const ScheduleRow& r) { EXPECT_EQ(r.calendars, std::vector<std::uint16_t>{9}); }},
      {"no calendar and no default calendar", 24, "", &no_default, false, nullptr},
      {"a mode other than 追加 overwrites", 19, "OVERWRITE", &manager, true,
       [](const ScheduleRow& r) { EXPECT_TRUE(r.job.flags & 0x1000); }},
      {"an unknown start kind is none", 21, "BATCH", &manager, true,
       [](const ScheduleRow& r) { EXPECT_EQ(r.job.start_mode, 0); }},
      {"an unknown start kind of the missed-start job is none", 38, "BATCH", &manager, true,
       [](const ScheduleRow& r) { EXPECT_EQ(r.missed.start_mode, 0); }},
      {"a machine name of 19 characters", 15, "MACHINE-NAME-123456", &manager, true, nullptr},
      {"a number of 19 characters", 1, "1234567890123456789", &manager, true, nullptr},
      {"a number of 20 characters", 1, "12345678901234567890", &manager, false, nullptr},
      {"a missed-start job only with its notice", 26, "正常起動時 終了時", &manager, true,
       [](const ScheduleRow& r) {
         // The line still holds the columns of a missed-start job, but its notice column no longer
         // names the missed start. The manager goes by the notice and drops the job; the command,
         // tested below, goes by the job's name and keeps it.
         EXPECT_FALSE(r.notice & kNoticeMissedJob);
         EXPECT_EQ(r.missed, CsvJob{});
       }},
      {"a repeat switch other than OFF watches", 17, watch_yes, &manager, true,
       [](const ScheduleRow& r) { EXPECT_TRUE(r.rules.at(3).flags & kRuleWatchAll); }},
      {"the command watches only with ON", 17, watch_yes, nullptr, true,
       [](const ScheduleRow& r) { EXPECT_FALSE(r.rules.at(3).flags & kRuleWatchAll); }},
      {"the command appends for a mode other than 上書き", 19, "OVERWRITE", nullptr, true,
       [](const ScheduleRow& r) { EXPECT_FALSE(r.job.flags & 0x1000); }},
      {"the command refuses an unknown start kind", 21, "BATCH", nullptr, false, nullptr},
      {"the command refuses a machine name of 19 characters", 15, "MACHINE-NAME-123456", nullptr, false, nullptr},
      {"the command keeps the missed-start job by its name", 26, "正常起動時 終了時", nullptr, true,
       [](const ScheduleRow& r) { EXPECT_TRUE(r.notice & kNoticeMissedJob); }},
      {"the command keeps the empty queue", 9, "", nullptr, true,
       [](const ScheduleRow& r) { EXPECT_EQ(r.job.queue, ""); }},
      {"the command refuses twelve names", 23, twelve, nullptr, false, nullptr},
      {"the command refuses an end before the start", 11, "2026/02/01", nullptr, false, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const ScheduleCsvResult r =
        ReadScheduleCsv(line(c.column, c.value), kCalendars, c.options ? *c.options : ScheduleCsvOptions{});
    ASSERT_TRUE(r.header_ok);
    ASSERT_EQ(r.rows.size(), c.accepted ? 1u : 0u) << (r.errors.empty() ? "" : r.errors[0].message);
    if (c.accepted) {
      // There is one data line, so the row kept must point to record 1; the head lines are not
      // counted.
      EXPECT_EQ(r.row_records, std::vector<int>{1});
      if (c.check) c.check(r.rows[0]);
    }
  }
}

}  // namespace
}  // namespace tvcsv

namespace tvcsv {
namespace {

// The head lines as the schedule manager reads them: the version line
// only as written; a Japanese header not shorter than the written one,
// with no more names and its first 20 names as written (the rest may
// differ); an English header as written in any case. The command takes
// either line in any case and the Japanese header only whole.
TEST(ScheduleCsvHead, TheManagersReadingOfTheHeadLines) {
  const std::string ja = SplitLines(WriteScheduleCsv({}, kCalendars))[1];
  const std::string en = SplitLines(WriteScheduleCsvEnglish({}, kCalendars))[1];
  std::vector<std::string> names;
  for (std::size_t from = 0;;) {
    const std::size_t comma = ja.find(',', from);
    names.push_back(ja.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    // The last name has no comma after it, so the loop ends only after storing it.
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  // The cases below index names 20 and 21, so the count is settled first.
  ASSERT_EQ(names.size(), 38u);
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& n : v) out += (out.empty() ? "" : ",") + n;
    return out;
  };
  std::vector<std::string> renamed = names;
  // Index 20 is the 21st name, the first one the manager does not compare. Adding a letter keeps
  // the count at 38 and makes the line longer, so neither the rule on length nor the one on count
  // refuses it.
  for (std::size_t k = 20; k < renamed.size(); ++k) renamed[k] = "X" + renamed[k];
  std::vector<std::string> shorter(names.begin(), names.end() - 1);
  std::vector<std::string> first_changed = names;
  // Index 19 is the 20th name, the last one compared: the other side of the same limit.
  first_changed[19] = "X" + first_changed[19];
  std::string lower_en = en;
  // tolower is undefined for negative values, and the cast avoids them where char is signed.
  for (char& ch : lower_en) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  const struct Case {
    const char* what;
    std::string text;
    bool manager, command;
  } kCases[] = {
      {"as written", "[Version=5.0]\r\n" + ja + "\r\n\r\n", true, true},
      {"a lower-case version line", "[version=5.0]\r\n" + ja + "\r\n\r\n", false, true},
      {"a 39th name", "[Version=5.0]\r\n" + ja + ",NEXT\r\n\r\n", false, false},
      {"one name short", "[Version=5.0]\r\n" + join(shorter) + "\r\n\r\n", false, false},
      {"names 21 to 38 differ", "[Version=5.0]\r\n" + join(renamed) + "\r\n\r\n", true, false},
      {"name 20 differs", "[Version=5.0]\r\n" + join(first_changed) + "\r\n\r\n", false, false},
      {"an English header in lower case", "[Version=5.0E]\r\n" + lower_en + "\r\n\r\n", true, true},
      {"a lower-case English version line", "[version=5.0e]\r\n" + en + "\r\n\r\n", false, true},
  };
  ScheduleCsvOptions manager;
  manager.manager.on = true;
  manager.manager.default_calendar = 1;
  // The texts have no entries, so header_ok alone is examined, once with each reading.
  for (const Case& c : kCases) {
    EXPECT_EQ(ReadScheduleCsv(c.text, kCalendars, manager).header_ok, c.manager) << c.what;
    EXPECT_EQ(ReadScheduleCsv(c.text, kCalendars).header_ok, c.command) << c.what << " (command)";
  }
}

}  // namespace
}  // namespace tvcsv

namespace tvcsv {
namespace {

// The period of an entry with a rule on a specific date: the manager
// writes and reads it unless the first rule is the specific date (in both
// forms); the command leaves it out for any such rule.
TEST(ScheduleCsvPeriod, TheManagerKeepsThePeriodUnlessTheFirstRuleIsASpecificDate) {
  // The rule numbers stay 1 and 2 when the order is turned round below, so the first rule is the
  // one in first position, not the one numbered 1.
  const TVSS_SCHRULE daily = Rule(1, 0, 0, 9, 0), specific = Rule(2, 0, 2036u << 16 | 2u << 8 | 29, 8, 0);
  ScheduleRow r = Plain();
  // The period starts after the manager's today, so its reading has no reason to move the start,
  // and any change comes from the rules alone.
  r.begin = 2030u << 16 | 1u << 8 | 1;
  r.end = 2031u << 16 | 1u << 8 | 1;
  r.calendars = {1};
  ScheduleCsvOptions manager;
  manager.manager.on = true;
  manager.manager.today = 2026u << 16 | 3u << 8 | 10;
  manager.manager.default_calendar = 1;
  const struct Case {
    const char* what;
    std::vector<TVSS_SCHRULE> rules;
    int mode;  // 0 or 1: the manager's forms; -1 the command's
    // When the period is left out of the file, the two readings differ: the manager turns the
    // empty start into today, the command leaves it 0.
    std::uint32_t begin;
  } kCases[] = {
      {"a later specific date, the manager's Japanese form", {daily, specific}, 0, r.begin},
      {"a later specific date, the English form", {daily, specific}, 1, r.begin},
      {"a later specific date, the command", {daily, specific}, -1, 0},
      {"the first rule a specific date, the manager's Japanese form", {specific, daily}, 0, manager.manager.today},
      {"the first rule a specific date, the English form", {specific, daily}, 1, manager.manager.today},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScheduleRow e = r;
    e.rules = c.rules;
    const std::string text =
        c.mode < 0 ? WriteScheduleCsv({e}, kCalendars) : WriteScheduleCsvForMode(c.mode, {e}, kCalendars);
    // Each file is read with the reading of the program that wrote it.
    const ScheduleCsvResult back = ReadScheduleCsv(text, kCalendars, c.mode < 0 ? ScheduleCsvOptions{} : manager);
    ASSERT_EQ(back.rows.size(), 1u) << (back.errors.empty() ? "" : back.errors[0].message);
    EXPECT_EQ(back.rows[0].begin, c.begin);
    // Start and end are written or left out together, so where the start did not survive the end
    // must be 0.
    EXPECT_EQ(back.rows[0].end, c.begin == r.begin ? r.end : 0u);
  }
}

// A rule's day offset of any number of digits reads back in both forms
// (the record keeps it in 32 bits, read as a signed number); the English
// User column decides nothing, whatever its length.
TEST(ScheduleCsvOffsets, AnyDigitsReadBackAndTheEnglishUserDecidesNothing) {
  struct Case {
    const char* name;
    std::uint32_t offset;
    std::string user;
    bool accepted;
  };
  // The limit lies at 2^31: 2147483647 is the largest signed 32-bit value, and one more would turn
  // negative when the stored word is read as signed.
  const Case kCases[] = {
      {"366 days", 366, "tavouser", true},
      {"400 days", 400, "tavouser", true},
      {"four digits", 1000, "tavouser", true},
      {"the largest signed value", 2147483647u, "tavouser", true},
      {"beyond the signed value", 2147483648u, "tavouser", false},
      {"a user of 41 bytes", 2, std::string(41, 'u'), true},
  };
  for (bool english : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(english ? "English: " : "Japanese: ") + c.name);
      ScheduleRow row = Full();
      // Only the third rule changes. It already has kRuleBackwards and kRuleWorkingDays, so the
      // text becomes, for 366 days, -366稼 in the Japanese form and <-366> in the English one.
      row.rules[2].offset = c.offset;  // month end, working days back
      row.user = c.user;
      // The Japanese form keeps its limit of 40 bytes on the user name.
      const bool accepted = c.accepted && (english || c.user.size() <= 40);
      const std::string text =
          english ? WriteScheduleCsvEnglish({row}, kCalendars) : WriteScheduleCsv({row}, kCalendars);
      ScheduleCsvResult r = ReadScheduleCsv(text, kCalendars);
      ASSERT_TRUE(r.header_ok);
      // A refused line leaves no row and exactly one error, whether the offset or the user name is
      // at fault.
      if (!accepted) {
        EXPECT_TRUE(r.rows.empty());
        ASSERT_EQ(r.errors.size(), 1u);
        continue;
      }
      ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
      ASSERT_EQ(r.rows.size(), 1u);
      EXPECT_EQ(r.rows[0].rules[2].offset, c.offset);
      // In the English form a user of 41 bytes does not refuse the line, but the name is not kept
      // and reads back empty. Up to 40 bytes it comes back as written.
      EXPECT_EQ(r.rows[0].user, c.user.size() <= 40 ? c.user : std::string());
    }
  }
}

}  // namespace
}  // namespace tvcsv
