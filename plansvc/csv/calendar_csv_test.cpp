// The calendar CSV file: the built-in national holidays, calendars written
// in either form read back equal, the rows that repeat built-in or old
// rules, and faulty records and heads.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plansvc/csv/calendar_csv.h"
#include "plansvc/csv/csv_fields.h"

namespace tvcsv {
namespace {

// Packs a dated rule the way CalendarRule keeps it: the first year in the high 16 bits and the
// last in the low 16, then the kind, then the month above the day. 12/30 becomes 12 << 8 | 30 =
// 3102. A first year of 0 stands for every year.
CalendarRule R(unsigned first, unsigned last, unsigned month, unsigned day, std::uint32_t kind) {
  return {first << 16 | last, kind, month << 8 | day};
}

// One calendar with each kind of rule. A weekly rule holds a bit mask of weeks in its high half
// and the weekday, Sunday being 0, in its low half: 5 is bits 0 and 2, the first and third week,
// and 31 is all five.
CalendarFile Sample(std::uint16_t flags) {
  CalendarFile c;
  c.name = "工場カレンダ";
  c.flags = flags;
  c.rules = {
      {0, kCalWeekly, 5u << 16 | 6},   // first and third Saturday
      {0, kCalWeekly, 31u << 16 | 0},  // every Sunday
      R(2026, 2026, 12, 30, kCalRest),
      R(0, 0, 12, 31, kCalRest),       // every year
      R(2027, 2028, 1, 4, kCalRelease),
      R(2026, 0, 6, 1, kCalNational),  // a holiday of the users' own
  };
  // The built-in rules go last, where the reader puts them too, so whole calendars can be compared
  // with ==.
  for (const CalendarRule& r : NationalHolidays()) c.rules.push_back(r);
  return c;
}

TEST(CalendarCsvTest, BuiltInNationalHolidays) {
  const auto& n = NationalHolidays();
  ASSERT_EQ(n.size(), 201u);
  // Finds a rule for a single year, first and last year both y; the every-year rules at the two
  // ends of the table are checked separately below.
  auto has = [&](unsigned y, unsigned m, unsigned d) {
    return std::find(n.begin(), n.end(), R(y, y, m, d, kCalNational)) != n.end();
  };
  EXPECT_TRUE(has(2000, 1, 10));   // second Monday of January
  EXPECT_TRUE(has(2003, 7, 21));   // third Monday of July
  EXPECT_TRUE(has(2003, 9, 15));   // third Monday of September
  EXPECT_TRUE(has(2019, 10, 14));  // second Monday of October
  EXPECT_TRUE(has(2037, 9, 22));
  EXPECT_EQ(n.front(), R(0, 0, 1, 1, kCalNational));
  EXPECT_EQ(n.back(), R(0, 0, 12, 23, kCalNational));
}

// Round trip first, then the exact text line by line, since a reader and writer that share a
// mistake would still agree with each other.
TEST(CalendarCsvTest, WrittenCalendarsReadBackEqualInBothForms) {
  for (bool english : {false, true}) {
    SCOPED_TRACE(english ? "English" : "Japanese");
    CalendarFile c = Sample(kCalNationalApply | kCalMakeUp);
    c.number = 7;
    std::string text = english ? WriteCalendarCsvEnglish(c) : WriteCalendarCsv(c);
    CalendarCsvResult r = ReadCalendarCsv(text);
    ASSERT_TRUE(r.header_ok);
    ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
    // The expected calendar is a fresh Sample without the number 7, so the number need not come
    // back from the text.
    EXPECT_EQ(r.calendar, Sample(kCalNationalApply | kCalMakeUp)) << "the built-in rules are not doubled";
  }
  std::vector<std::string> lines = SplitLines(WriteCalendarCsv(Sample(kCalMakeUp)));
  // Stops the test before the indexing below if the text is too short.
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[0], "[Version=4.0]");
  EXPECT_EQ(lines[1], "ｶﾚﾝﾀﾞｰ名:工場カレンダ");
  EXPECT_EQ(lines[2], "休止日振替:あり");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "種別,開始年,月日,終了年,曜日");
  EXPECT_EQ(lines[5], "\"週\",,,,\"1,3 土曜\"");
  EXPECT_EQ(lines[6], "\"週\",,,,\"毎週 日曜\"");
  EXPECT_EQ(lines[7], "\"不定期\",\"2026\",\"12/30\",\"2026\",");
  // An every-year rule leaves the first year empty and writes the last as 0.
  EXPECT_EQ(lines[8], "\"不定期\",,\"12/31\",\"0\",");
  EXPECT_EQ(lines[9], "\"解除\",\"2027\",\"1/4\",\"2028\",");
  // Five head lines and five rows: the users' own holiday of 6/1 is left out as well.
  EXPECT_EQ(lines.size(), 10u) << "national holidays do not apply: no 祝日 rows";
  lines = SplitLines(WriteCalendarCsvEnglish(Sample(kCalNationalApply)));
  EXPECT_EQ(lines[2], "a Monday make-up holiday:OFF");
  EXPECT_EQ(lines[5], "\"Week\",,,,\"1,3 SAT\"");
  // With national holidays applied, that holiday follows the five other rows, its open end an
  // empty field.
  EXPECT_EQ(lines[10], "\"Festival\",\"2026\",\"6/1\",,");
}

TEST(CalendarCsvTest, RowsOfTheBuiltInAndOldRulesAddNothing) {
  const std::string head = "[version=3.0]\r\nｶﾚﾝﾀﾞｰ名:C\r\n休止日振替:なし\r\n\r\n種別,開始年,月日,終了年,曜日\r\n";
  CalendarCsvResult r = ReadCalendarCsv(head +
                                        "\"祝日\",,\"1/15\",,\r\n"          // the old fixed Coming-of-Age Day
                                        "\"祝日\",\"2000\",\"1/10\",\"2000\",\r\n"  // built in
                                        "\r\n# a comment\r\n"
                                        "\"週\",,,,\"1,2,3,4,5 月曜\"\r\n"
                                        "\"週\",,,,\"毎週 月曜\"\r\n"
                                        "\"不定期\",\"2030\",\"2/28\",,\r\n");
  ASSERT_TRUE(r.header_ok);
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
  EXPECT_EQ(r.calendar.flags, kCalNationalApply);
  // Only the weekly rule and the 2030 one are new; both holiday rows, the blank line and the
  // comment add nothing.
  ASSERT_EQ(r.calendar.rules.size(), 2u + 201u);
  // Weeks 1 to 5 set bits 0 to 4, 1 + 2 + 4 + 8 + 16 = 31, the same mask as 毎週; Monday is 1.
  EXPECT_EQ(r.calendar.rules[0], (CalendarRule{0, kCalWeekly, 31u << 16 | 1})) << "both weekly rows give one rule";
  EXPECT_EQ(r.calendar.rules[1], R(2030, 2030, 2, 28, kCalRest)) << "no end year: the start year";
}

TEST(CalendarCsvTest, FaultyRecordsAndHeads) {
  const std::string head = "[Version=4.0]\r\nｶﾚﾝﾀﾞｰ名:C\r\n休止日振替:なし\r\n\r\n種別,開始年,月日,終了年,曜日\r\n";
  const char* const kBad[] = {
      "\"休日\",,\"1/1\",,",             // unknown kind
      "\"週\",\"2026\",,,\"毎週 月曜\"",  // a weekly record with a year
      "\"週\",,,,\"月曜\"",               // no weeks
      "\"週\",,,,\"1,3 月\"",             // no weekday
      "\"不定期\",\"2026\",,,",           // no month and day
      "\"不定期\",\"2026\",\"2/30\",,",   // no such day
      "\"解除\",\"2027\",\"13/1\",,",     // no such month
      "\"解除\",\"2028\",\"1/1\",\"2027\",",  // first year after the last
      "\"祝日\",\"20x6\",\"1/1\",,",      // not a year
      "\"不定期\",\"\x81\x20\",\"1/1\",,",  // not CP932
  };
  std::string text = head;
  // A good row after each faulty one shows that reading goes on past an error.
  for (const char* b : kBad) text += std::string(b) + "\r\n\"不定期\",,\"5/1\",,\r\n";
  CalendarCsvResult r = ReadCalendarCsv(text);
  ASSERT_TRUE(r.header_ok);
  ASSERT_EQ(r.errors.size(), std::size(kBad));
  // Records count from 1 and good rows count too, so fault k is record 2k + 1: the second fault is
  // record 3, the number in the message below.
  for (std::size_t k = 0; k < std::size(kBad); ++k) EXPECT_EQ(r.errors[k].record, int(2 * k + 1)) << kBad[k];
  EXPECT_EQ(r.errors[1].message, "3番目のデータに誤りがあります。\n登録を続けますか？");

  // Each head has one fault: no text, an unknown version, a wrong name label, a name of 16 bytes,
  // a wrong make-up label, a missing weekday column, and an English head over Japanese column
  // names.
  const std::string kHeads[] = {
      "",
      "[Version=5.0]\r\nｶﾚﾝﾀﾞｰ名:C\r\n休止日振替:なし\r\n\r\n種別,開始年,月日,終了年,曜日\r\n",
      "[Version=4.0]\r\nname:C\r\n休止日振替:なし\r\n\r\n種別,開始年,月日,終了年,曜日\r\n",
      "[Version=4.0]\r\nｶﾚﾝﾀﾞｰ名:0123456789abcdef\r\n休止日振替:なし\r\n\r\n種別,開始年,月日,終了年,曜日\r\n",
      "[Version=4.0]\r\nｶﾚﾝﾀﾞｰ名:C\r\n振替:なし\r\n\r\n種別,開始年,月日,終了年,曜日\r\n",
      "[Version=4.0]\r\nｶﾚﾝﾀﾞｰ名:C\r\n休止日振替:なし\r\n\r\n種別,開始年,月日,終了年\r\n",
      "[Version=4.0E]\r\nCalendar name:C\r\na Monday make-up holiday:ON\r\n\r\n種別,開始年,月日,終了年,曜日\r\n",
  };
  for (const std::string& h : kHeads) EXPECT_FALSE(ReadCalendarCsv(h).header_ok) << h;
  EXPECT_TRUE(ReadCalendarCsv("[Version=4.0]\r\nｶﾚﾝﾀﾞｰ名:0123456789abcde\r\n休止日振替:なし\r\n\r\n種別,開始年,月日,終了年,曜日\r\n")
                  .header_ok)
      << "a name of 15 bytes";
}

TEST(CalendarCsvTest, WireFormCarriesTheCalendar) {
  CalendarFile c = Sample(kCalNationalApply);
  c.number = 3;
  std::vector<std::uint8_t> b = EncodeCalendar(c);
  // A head of 22 bytes and 12 for each rule: 6 + 201 rules make 2506 bytes.
  ASSERT_EQ(b.size(), 22u + 12u * c.rules.size());
  CalendarFile back;
  ASSERT_TRUE(DecodeCalendar(b.data(), b.size(), &back));
  EXPECT_EQ(back, c);
  // One byte short must be refused, not read as a calendar with fewer rules.
  EXPECT_FALSE(DecodeCalendar(b.data(), b.size() - 1, &back));
}

}  // namespace
}  // namespace tvcsv
