// The calendar CSV file: the built-in national holidays, calendars written
// in either form read back equal, the rows that repeat built-in or old
// rules, faulty records and heads, and the schedule manager's reading
// (headerless files, years held to the calendar's range, limits per kind).
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/plancsv/calendar_csv.h"
#include "libs/plancsv/csv_fields.h"

namespace tvcsv {
namespace {

// Packs plain numbers into a dated rule: R(2027, 2028, 1, 4, kind) gives years 2027 << 16 | 2028
// and date 1 << 8 | 4. The kind is the last argument here but the second field of the struct.
// Weekly rules are written out as braces instead, since their date word holds week bits and a
// weekday.
CalendarRule R(unsigned first, unsigned last, unsigned month, unsigned day, std::uint32_t kind) {
  return {first << 16 | last, kind, month << 8 | day};
}

// Builds six rules of the calendar's own followed by the whole built-in table. CalendarFile
// compares its rules as an ordered vector, so this order has to match the reader's, which appends
// the built-in rules last. The own rules' positions are also relied on by the line checks below.
// The number stays 0, as the CSV reader leaves it.
CalendarFile Sample(std::uint16_t flags) {
  CalendarFile c;
  c.name = "工場カレンダ";
  c.flags = flags;
  // In a weekly rule bit 0 of the upper half is the first week, so 5 (binary 101) is weeks 1 and 3
  // and 31 is all five. The lower half counts weekdays from Sunday as 0 to Saturday as 6.
  c.rules = {
      {0, kCalWeekly, 5u << 16 | 6},                                     // first and third Saturday
      {0, kCalWeekly, 31u << 16 | 0},                                    // every Sunday
      R(2026, 2026, 12, 30, kCalRest),  R(0, 0, 12, 31, kCalRest),       // every year
      R(2027, 2028, 1, 4, kCalRelease), R(2026, 0, 6, 1, kCalNational),  // a holiday of the users' own
  };
  for (const CalendarRule& r : NationalHolidays()) c.rules.push_back(r);
  return c;
}

TEST(CalendarCsvTest, BuiltInNationalHolidays) {
  const auto& n = NationalHolidays();
  ASSERT_EQ(n.size(), 213u);
  // Finds only a rule whose first and last year are both y. A day covered by a range or by an
  // every-year rule is not found: has(2000, 1, 1) would be false, because New Year's Day is stored
  // once with years 0.
  auto has = [&](unsigned y, unsigned m, unsigned d) {
    return std::find(n.begin(), n.end(), R(y, y, m, d, kCalNational)) != n.end();
  };
  EXPECT_TRUE(has(2000, 1, 10));   // second Monday of January
  EXPECT_TRUE(has(2003, 7, 21));   // third Monday of July
  EXPECT_TRUE(has(2003, 9, 15));   // third Monday of September
  EXPECT_TRUE(has(2019, 10, 14));  // second Monday of October
  EXPECT_TRUE(has(2037, 9, 22));
  EXPECT_TRUE(has(2021, 8, 8));     // 山の日 moved for the games
  EXPECT_FALSE(has(2020, 10, 12));  // no October holiday in 2020
  EXPECT_FALSE(has(1997, 5, 4));    // Sunday between two holidays
  // The ends of the table pin its order as well as its content: a rule with no year bounds comes
  // first and one with a closed range comes last. The wire tests further down pick built-in rules
  // by index.
  EXPECT_EQ(n.front(), R(0, 0, 1, 1, kCalNational));
  EXPECT_EQ(n.back(), R(1994, 2018, 12, 23, kCalNational));
}

TEST(CalendarCsvTest, WrittenCalendarsReadBackEqualInBothForms) {
  for (bool english : {false, true}) {
    SCOPED_TRACE(english ? "English" : "Japanese");
    CalendarFile c = Sample(kCalNationalApply | kCalMakeUp);
    // The CSV form has no place for the calendar number, so the 7 is lost on writing and the
    // reader leaves 0. The result is therefore compared with a fresh Sample and not with c.
    c.number = 7;
    std::string text = english ? WriteCalendarCsvEnglish(c) : WriteCalendarCsv(c);
    CalendarCsvResult r = ReadCalendarCsv(text);
    ASSERT_TRUE(r.header_ok);
    // The streamed message is evaluated only when the assertion fails, that is when the list has
    // an entry, so errors[0] is not touched on an empty list.
    ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
    EXPECT_EQ(r.calendar, Sample(kCalNationalApply | kCalMakeUp)) << "the built-in rules are not doubled";
  }
  // Without kCalNationalApply the writer leaves out every holiday row, the users' own of 2026
  // included. What remains is five head lines and five records, 10 lines in all, so record k of
  // the sample stands at lines[5 + k].
  std::vector<std::string> lines = SplitLines(WriteCalendarCsv(Sample(kCalMakeUp)));
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[0], "[Version=4.0]");
  EXPECT_EQ(lines[1], "ｶﾚﾝﾀﾞｰ名:工場カレンダ");
  EXPECT_EQ(lines[2], "休止日振替:あり");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "種別,開始年,月日,終了年,曜日");
  EXPECT_EQ(lines[5], "\"週\",,,,\"1,3 土曜\"");
  EXPECT_EQ(lines[6], "\"週\",,,,\"毎週 日曜\"");
  EXPECT_EQ(lines[7], "\"不定期\",\"2026\",\"12/30\",\"2026\",");
  // A rest day of every year has an empty start year but a written "0" as its end year. An
  // open-ended holiday differs: its last year of 0 is written as an empty field, as the Festival
  // row below shows.
  EXPECT_EQ(lines[8], "\"不定期\",,\"12/31\",\"0\",");
  EXPECT_EQ(lines[9], "\"解除\",\"2027\",\"1/4\",\"2028\",");
  EXPECT_EQ(lines.size(), 10u) << "national holidays do not apply: no 祝日 rows";
  lines = SplitLines(WriteCalendarCsvEnglish(Sample(kCalNationalApply)));
  EXPECT_EQ(lines[2], "a Monday make-up holiday:OFF");
  EXPECT_EQ(lines[5], "\"Week\",,,,\"1,3 SAT\"");
  // Five head lines and the five weekly, rest and work rules come first, so index 10 is the
  // sample's sixth rule, the holiday from 2026 on. It appears here because this calendar has
  // kCalNationalApply set.
  EXPECT_EQ(lines[10], "\"Festival\",\"2026\",\"6/1\",,");
}

// Checks that rows can be read without fault and still add no rule. The version line is in lower
// case and names 3.0, both of which the command accepts.
TEST(CalendarCsvTest, RowsOfTheBuiltInAndOldRulesAddNothing) {
  const std::string head = "[version=3.0]\r\nｶﾚﾝﾀﾞｰ名:C\r\n休止日振替:なし\r\n\r\n種別,開始年,月日,終了年,曜日\r\n";
  CalendarCsvResult r = ReadCalendarCsv(head +
                                        "\"祝日\",,\"1/15\",,\r\n"                  // the old fixed Coming-of-Age Day
                                        "\"祝日\",\"2000\",\"1/10\",\"2000\",\r\n"  // built in
                                        "\r\n# a comment\r\n"
                                        "\"週\",,,,\"1,2,3,4,5 月曜\"\r\n"
                                        "\"週\",,,,\"毎週 月曜\"\r\n"
                                        "\"不定期\",\"2030\",\"2/28\",,\r\n");
  ASSERT_TRUE(r.header_ok);
  ASSERT_TRUE(r.errors.empty()) << r.errors[0].message;
  // The head has no line for the holiday flag; the holiday rows themselves turn it on, even though
  // both of them are dropped as already known. The make-up flag stays off because the head says
  // なし.
  EXPECT_EQ(r.calendar.flags, kCalNationalApply);
  // Of the six records two rules survive: the Monday rule and the rest day. The blank line and the
  // # line are skipped, and the built-in table follows after the file's own rules, so indexes 0
  // and 1 are the file's.
  ASSERT_EQ(r.calendar.rules.size(), 2u + NationalHolidays().size());
  EXPECT_EQ(r.calendar.rules[0], (CalendarRule{0, kCalWeekly, 31u << 16 | 1})) << "both weekly rows give one rule";
  EXPECT_EQ(r.calendar.rules[1], R(2030, 2030, 2, 28, kCalRest)) << "no end year: the start year";
}

TEST(CalendarCsvTest, FaultyRecordsAndHeads) {
  const std::string head = "[Version=4.0]\r\nｶﾚﾝﾀﾞｰ名:C\r\n休止日振替:なし\r\n\r\n種別,開始年,月日,終了年,曜日\r\n";
  const char* const kBad[] = {
      "\"休日\",,\"1/1\",,",                  // unknown kind
      "\"週\",\"2026\",,,\"毎週 月曜\"",      // a weekly record with a year
      "\"週\",,,,\"月曜\"",                   // no weeks
      "\"週\",,,,\"1,3 月\"",                 // no weekday
      "\"不定期\",\"2026\",,,",               // no month and day
      "\"不定期\",\"2026\",\"2/30\",,",       // no such day
      "\"解除\",\"2027\",\"13/1\",,",         // no such month
      "\"解除\",\"2028\",\"1/1\",\"2027\",",  // first year after the last
      "\"祝日\",\"20x6\",\"1/1\",,",          // not a year
      "\"不定期\",\"\x81\x20\",\"1/1\",,",    // not CP932
  };
  std::string text = head;
  // A good record follows each bad one, so the read must go on after a fault. Both kinds are
  // counted: bad entry k becomes record 2k + 1, which makes entry 1 the third record, the number
  // its message carries.
  for (const char* b : kBad) text += std::string(b) + "\r\n\"不定期\",,\"5/1\",,\r\n";
  CalendarCsvResult r = ReadCalendarCsv(text);
  ASSERT_TRUE(r.header_ok);
  // This has to be an ASSERT, since the loop below indexes errors by every k up to the size of
  // kBad.
  ASSERT_EQ(r.errors.size(), std::size(kBad));
  for (std::size_t k = 0; k < std::size(kBad); ++k) EXPECT_EQ(r.errors[k].record, int(2 * k + 1)) << kBad[k];
  EXPECT_EQ(r.errors[1].message, "3番目のデータに誤りがあります。\n登録を続けますか？");

  // Each text fails for one reason: no text at all, an unknown version, a wrong name label, a name
  // of 16 bytes, a wrong make-up label, a column line one column short, and an English head over a
  // Japanese column line. The 15-byte name checked after the loop is the longest one accepted.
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
  EXPECT_TRUE(
      ReadCalendarCsv(
          "[Version=4.0]\r\nｶﾚﾝﾀﾞｰ名:0123456789abcde\r\n休止日振替:なし\r\n\r\n種別,開始年,月日,終了年,曜日\r\n")
          .header_ok)
      << "a name of 15 bytes";
}

const char kColumnLine[] = "種別,開始年,月日,終了年,曜日\r\n";

// Counts the rules of one kind. For kCalNational the result includes the built-in table, so
// callers add its size to what they expect from the file.
std::size_t CountKind(const CalendarFile& c, std::uint32_t kind) {
  return std::size_t(
      std::count_if(c.rules.begin(), c.rules.end(), [&](const CalendarRule& r) { return r.kind == kind; }));
}

TEST(CalendarCsvTest, ManagerReadingTakesAFileWithoutItsHead) {
  CalendarCsvOptions manager;
  manager.manager = true;
  const std::string body = "\"不定期\",\"2026\",\"12/30\",,\r\n\"週\",,,,\"毎週 日曜\"\r\n";
  // The column line may be the very first line or follow an empty one. The same text is refused
  // without the manager option, so leaving out the options changes the outcome and not just the
  // details.
  for (const std::string& text : {std::string(kColumnLine) + body, "\r\n" + std::string(kColumnLine) + body}) {
    EXPECT_FALSE(ReadCalendarCsv(text).header_ok) << "the command wants the head";
    const CalendarCsvResult r = ReadCalendarCsv(text, manager);
    ASSERT_TRUE(r.header_ok) << text;
    EXPECT_TRUE(r.headerless);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_TRUE(r.calendar.name.empty()) << "the name is the current calendar's, given by the caller";
    // A headerless file has no make-up line, so the flag can only come out clear; like the name,
    // the setting is not known from this text.
    EXPECT_EQ(r.calendar.flags & kCalMakeUp, 0);
    EXPECT_NE(std::find(r.calendar.rules.begin(), r.calendar.rules.end(), R(2026, 2026, 12, 30, kCalRest)),
              r.calendar.rules.end());
    EXPECT_EQ(CountKind(r.calendar, kCalWeekly), 1u);
  }
  // Neither a head nor a column line.
  const CalendarCsvResult bad = ReadCalendarCsv("hello,world\r\n" + body, manager);
  EXPECT_FALSE(bad.header_ok);
  // A file with its head reads as before.
  const CalendarCsvResult headed = ReadCalendarCsv(WriteCalendarCsv(Sample(kCalNationalApply)), manager);
  ASSERT_TRUE(headed.header_ok);
  EXPECT_FALSE(headed.headerless);
  EXPECT_EQ(headed.calendar.name, "工場カレンダ");
}

TEST(CalendarCsvTest, ManagerReadingKeepsEachKindToItsLimitWithOneWarning) {
  struct Case {
    bool english;
    const char* kind;
    std::uint32_t rule_kind;
    // The holiday limit counts the built-in rules, so with 213 of them only 300 - 213 = 87 of the
    // file's holidays fit. This figure follows the table's size if the table changes.
    std::size_t kept;  // of the file's 120 distinct rules
    const char* word;  // in the warning
    const char* hundred;
  };
  const Case kCases[] = {
      {false, "祝日", kCalNational, 300 - NationalHolidays().size(), "祝日", "３００件"},
      {false, "不定期", kCalRest, 100, "不定期", "１００件"},
      {false, "解除", kCalRelease, 100, "解除", "１００件"},
      {true, "Festival", kCalNational, 300 - NationalHolidays().size(), "Festival", "３００件"},
      {true, "Specific", kCalRest, 100, "Specific", "１００件"},
      {true, "Cancel", kCalRelease, 100, "Cancel", "１００件"},
  };
  CalendarCsvOptions manager;
  manager.manager = true;
  for (const Case& k : kCases) {
    // The loop below makes 120 distinct dates of at most 28 days a month, so each is valid in
    // February too. Row 0 is 1/1 and row 119 is 5/8 (119 / 28 = 4, remainder 7); these two are
    // looked up at the end as the first kept and the last dropped.
    std::string text = k.english ? "[Version=4.0E]\r\nCalendar name:C\r\na Monday make-up holiday:OFF\r\n\r\n"
                                   "Type,BeginYear,Date,EndYear,DayOfWeek\r\n"
                                 : std::string("[Version=4.0]\r\nｶﾚﾝﾀﾞｰ名:C\r\n休止日振替:なし\r\n\r\n") + kColumnLine;
    // Years 2030 to 2031 on days of January to May: no built-in rule has them.
    for (int i = 0; i < 120; ++i)
      text += "\"" + std::string(k.kind) + "\",\"2030\",\"" + std::to_string(1 + i / 28) + "/" +
              std::to_string(1 + i % 28) + "\",\"2031\",\r\n";
    const CalendarCsvResult command = ReadCalendarCsv(text);
    ASSERT_TRUE(command.header_ok) << k.kind;
    EXPECT_TRUE(command.warnings.empty());
    // Only the holiday kind starts with rules that are not from the file; for rest and work days
    // the count is the file's alone.
    const std::size_t builtin = k.rule_kind == kCalNational ? NationalHolidays().size() : 0;
    EXPECT_EQ(CountKind(command.calendar, k.rule_kind), builtin + 120) << "the command keeps every rule";

    const CalendarCsvResult r = ReadCalendarCsv(text, manager);
    ASSERT_TRUE(r.header_ok) << k.kind;
    EXPECT_TRUE(r.errors.empty()) << "records past the limit are not faulty";
    EXPECT_EQ(CountKind(r.calendar, k.rule_kind), builtin + k.kept) << k.kind;
    // 33 holidays or 20 rest or work days lie past the limit, yet they share one warning. They are
    // not listed as errors either, so a caller that looks only at errors does not learn of the
    // loss.
    ASSERT_EQ(r.warnings.size(), 1u) << k.kind;
    // The kind is named by the word the file itself uses, so an English file yields an English
    // word inside the Japanese sentence.
    EXPECT_EQ(r.warnings[0],
              std::string("休止日種別：") + k.word + "の指定件数が" + k.hundred +
                  "を超えたため、以降のデータは無視されます。カレンダーにて確認を行ってください。<S012>");
    // The rules kept are the file's first ones.
    EXPECT_NE(std::find(r.calendar.rules.begin(), r.calendar.rules.end(), R(2030, 2031, 1, 1, k.rule_kind)),
              r.calendar.rules.end());
    EXPECT_EQ(std::find(r.calendar.rules.begin(), r.calendar.rules.end(), R(2030, 2031, 5, 8, k.rule_kind)),
              r.calendar.rules.end());
  }
}

TEST(CalendarCsvTest, ManagerReadingHoldsRestAndWorkDayYearsToTheCalendarRange) {
  const std::string text = std::string("[Version=4.0]\r\nｶﾚﾝﾀﾞｰ名:C\r\n休止日振替:なし\r\n\r\n") + kColumnLine +
                           "\"不定期\",\"1990\",\"3/3\",\"2040\",\r\n"
                           "\"解除\",\"2050\",\"1/5\",,\r\n"
                           "\"不定期\",\"2036\",\"1/6\",\"2099\",\r\n"
                           "\"不定期\",,\"1/7\",,\r\n";
  CalendarCsvOptions manager;
  manager.manager = true;
  const CalendarCsvResult r = ReadCalendarCsv(text, manager);
  ASSERT_TRUE(r.header_ok);
  EXPECT_TRUE(r.errors.empty());
  // How the four rows come out: 1990 to 2040 is cut at both ends; 2050 with no end year first
  // takes 2050 as its end, then both are held to 2037; 2036 to 2099 is cut at its end only; and a
  // row without years keeps 0 and 0, which are not raised to 1994.
  const CalendarRule kWant[] = {R(1994, 2037, 3, 3, kCalRest), R(2037, 2037, 1, 5, kCalRelease),
                                R(2036, 2037, 1, 6, kCalRest), R(0, 0, 1, 7, kCalRest)};
  for (const CalendarRule& w : kWant)
    EXPECT_NE(std::find(r.calendar.rules.begin(), r.calendar.rules.end(), w), r.calendar.rules.end())
        << (w.years >> 16) << "-" << (w.years & 0xFFFF) << " " << (w.date >> 8) << "/" << (w.date & 0xFF);
  // The command keeps the years as written.
  const CalendarCsvResult command = ReadCalendarCsv(text);
  EXPECT_NE(std::find(command.calendar.rules.begin(), command.calendar.rules.end(), R(1990, 2040, 3, 3, kCalRest)),
            command.calendar.rules.end());
}

// The manager's reading of single records: what each adds to the
// calendar (none: passed over), and whether it is faulty.
TEST(CalendarCsvTest, ManagerReadingOfSingleRecords) {
  const std::string kJapanese = std::string("[Version=4.0]\r\nｶﾚﾝﾀﾞｰ名:C\r\n休止日振替:なし\r\n\r\n") + kColumnLine;
  const std::string kEnglish =
      "[Version=4.0E]\r\nCalendar name:C\r\na Monday make-up holiday:OFF\r\n\r\n"
      "Type,BeginYear,Date,EndYear,DayOfWeek\r\n";
  const std::string kHeaderless = kColumnLine;
  // Marks a case that adds nothing. It has the kind value of a rest day, but month 0 and day 0 are
  // no date, so it cannot be mistaken for a rule a case expects.
  const CalendarRule kNone{0, 0, 0};
  struct Case {
    const char* what;
    // A reference, so the head strings above must outlive the table; they do, being locals of the
    // same test.
    const std::string& head;
    const char* records;
    // Dropped rows differ in their effect: a per-year Monday holiday adds nothing but still turns
    // holidays on, while the old 1/15 row in the English form leaves them off. Reversed years are
    // passed over for a rest or work day and faulty for a holiday. Weekly masks are not merged:
    // week 1 and then week 3 of Saturday leaves 4 (bit 2), not 5.
    CalendarRule added;  // the one rule beyond the built-in ones (kNone: none)
    bool faulty;
    bool holidays;  // holidays rest
  } const kCases[] = {
      {"a holiday on 0/0 is passed over", kJapanese, "\"祝日\",,\"0/0\",,\r\n", kNone, false, true},
      {"an older file's Monday holiday of 2000", kJapanese, "\"祝日\",\"2000\",\"1/10\",,\r\n", kNone, false, true},
      {"the same in the English form", kEnglish, "\"Festival\",\"2019\",\"10/14\",,\r\n", kNone, false, true},
      {"a headerless file keeps the rule as written", kHeaderless, "\"祝日\",\"2000\",\"1/10\",,\r\n",
       R(2000, 0, 1, 10, kCalNational), false, true},
      {"an old fixed rule in English: holidays untouched", kEnglish, "\"Festival\",,\"1/15\",,\r\n", kNone, false,
       false},
      {"a rest day with its years reversed is passed over", kJapanese, "\"不定期\",\"2031\",\"3/3\",\"2030\",\r\n",
       kNone, false, false},
      {"a work day with its years reversed is passed over", kEnglish, "\"Cancel\",\"2031\",\"3/3\",\"2030\",\r\n",
       kNone, false, false},
      {"a holiday with its years reversed is faulty", kJapanese, "\"祝日\",\"2031\",\"3/3\",\"2030\",\r\n", kNone, true,
       false},
      {"a Japanese work day without years is one of 1994", kJapanese, "\"解除\",,\"3/3\",,\r\n",
       R(1994, 1994, 3, 3, kCalRelease), false, false},
      {"an English one is one of every year", kEnglish, "\"Cancel\",,\"3/3\",,\r\n", R(0, 0, 3, 3, kCalRelease), false,
       false},
      {"a line past 64 bytes is read whole", kJapanese,
       "\"不定期\",\"2030\",\"3/3\",\"2030\",                                                  \r\n",
       R(2030, 2030, 3, 3, kCalRest), false, false},
      {"a later mask of a weekday replaces the earlier", kJapanese, "\"週\",,,,\"1 土曜\"\r\n\"週\",,,,\"3 土曜\"\r\n",
       CalendarRule{0, kCalWeekly, 4u << 16 | 6}, false, false},
  };
  CalendarCsvOptions manager;
  manager.manager = true;
  // A week record with years or a date: the numbered question in the
  // Japanese form, the question of any faulty record in the English one.
  struct Question {
    const std::string& head;
    const char* record;
    // The <S607> ending belongs to the weekly record with a year in the Japanese form. An unknown
    // weekday in that form, and a date in an English weekly record, get the question without it.
    // Each record is the file's first, hence the number 1.
    const char* text;
  } const kQuestions[] = {
      {kJapanese, "\"週\",\"2026\",,,\"1 土曜\"\r\n", "1番目のデータに誤りがあります。\n登録を続けますか？<S607>"},
      {kJapanese, "\"週\",,,,\"1 祝曜\"\r\n", "1番目のデータに誤りがあります。\n登録を続けますか？"},
      {kEnglish, "\"Week\",,\"1/1\",,\"1 SAT\"\r\n", "1番目のデータに誤りがあります。\n登録を続けますか？"},
  };
  for (const Question& q : kQuestions) {
    const CalendarCsvResult r = ReadCalendarCsv(q.head + q.record, manager);
    ASSERT_EQ(r.errors.size(), 1u) << q.record;
    EXPECT_EQ(r.errors[0].message, q.text) << q.record;
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const CalendarCsvResult r = ReadCalendarCsv(c.head + c.records, manager);
    ASSERT_TRUE(r.header_ok);
    EXPECT_EQ(r.errors.size(), c.faulty ? 1u : 0u);
    EXPECT_EQ((r.calendar.flags & kCalNationalApply) != 0, c.holidays);
    std::vector<CalendarRule> extra;
    // Leaves only what the records added, wherever it stands in the list, so the check does not
    // depend on the order of rules.
    for (const CalendarRule& rule : r.calendar.rules)
      if (std::find(NationalHolidays().begin(), NationalHolidays().end(), rule) == NationalHolidays().end())
        extra.push_back(rule);
    if (c.added == kNone) {
      EXPECT_TRUE(extra.empty()) << extra.size() << " rules added";
    } else {
      ASSERT_EQ(extra.size(), 1u);
      EXPECT_EQ(extra[0], c.added);
    }
  }
}

// The manager takes the version lines and the English kinds as written: a
// Japanese version line in other letters starts a file without its head,
// an English one ends the read without a word, and an English kind in
// other letters is a faulty record. The command takes them in any case.
TEST(CalendarCsvTest, ManagerReadingTakesVersionsAndKindsAsWritten) {
  // The head and column line without a version line; each case puts its own spelling in front.
  const std::string kJapaneseRest = std::string("ｶﾚﾝﾀﾞｰ名:C\r\n休止日振替:なし\r\n\r\n") + kColumnLine;
  const std::string kEnglishRest =
      "Calendar name:C\r\na Monday make-up holiday:OFF\r\n\r\nType,BeginYear,Date,EndYear,DayOfWeek\r\n";
  struct Case {
    const char* what;
    std::string text;
    bool manager;
    // The two manager failures differ here. A Japanese version line in other letters is taken as
    // the start of a headerless file, so headerless is true, but the line is not a column line and
    // header_ok stays false. An English one leaves all three false.
    bool headerless, name_ok, header_ok;
    std::size_t faulty;
  };
  const Case kCases[] = {
      {"Japanese, as written", "[Version=4.0]\r\n" + kJapaneseRest, true, false, true, true, 0},
      {"Japanese, other letters", "[version=4.0]\r\n" + kJapaneseRest, true, true, false, false, 0},
      {"Japanese, other letters, command", "[version=4.0]\r\n" + kJapaneseRest, false, false, true, true, 0},
      {"English, as written", "[Version=4.0E]\r\n" + kEnglishRest, true, false, true, true, 0},
      {"English 3.0, other letters", "[VERSION=3.0E]\r\n" + kEnglishRest, true, false, false, false, 0},
      {"English, other letters", "[version=4.0e]\r\n" + kEnglishRest, true, false, false, false, 0},
      {"English, other letters, command", "[version=4.0e]\r\n" + kEnglishRest, false, false, true, true, 0},
      {"English kinds as written",
       "[Version=4.0E]\r\n" + kEnglishRest +
           "\"Festival\",\"2030\",\"6/1\",,\r\n\"Specific\",,\"6/2\",,\r\n\"Cancel\",,\"6/3\",,\r\n"
           "\"Week\",,,,\"1 SAT\"\r\n",
       true, false, true, true, 0},
      {"English kinds in other letters",
       "[Version=4.0E]\r\n" + kEnglishRest +
           "\"festival\",\"2030\",\"6/1\",,\r\n\"SPECIFIC\",,\"6/2\",,\r\n\"cancel\",,\"6/3\",,\r\n"
           "\"week\",,,,\"1 SAT\"\r\n",
       true, false, true, true, 4},
      {"English kinds in other letters, command",
       "[Version=4.0E]\r\n" + kEnglishRest +
           "\"festival\",\"2030\",\"6/1\",,\r\n\"SPECIFIC\",,\"6/2\",,\r\n\"cancel\",,\"6/3\",,\r\n"
           "\"week\",,,,\"1 SAT\"\r\n",
       false, false, true, true, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    CalendarCsvOptions o;
    o.manager = c.manager;
    const CalendarCsvResult r = ReadCalendarCsv(c.text, o);
    EXPECT_EQ(r.headerless, c.headerless);
    EXPECT_EQ(r.name_ok, c.name_ok);
    EXPECT_EQ(r.header_ok, c.header_ok);
    EXPECT_EQ(r.errors.size(), c.faulty);
  }
}

TEST(CalendarCsvTest, WireFormCarriesTheCalendar) {
  CalendarFile c = Sample(kCalNationalApply);
  c.number = 3;
  std::vector<std::uint8_t> b = EncodeCalendar(c);
  // A fixed part of 22 bytes and three 32-bit words per rule. The sample has 6 + 213 = 219 rules,
  // which gives 22 + 2628 = 2650 bytes.
  ASSERT_EQ(b.size(), 22u + 12u * c.rules.size());
  CalendarFile back;
  ASSERT_TRUE(DecodeCalendar(b.data(), b.size(), &back));
  // Unlike the CSV, the wire form carries the number, so the whole struct must match, with the
  // rules in the order they were sent. One byte less, below, must be refused and not read as a
  // shorter calendar.
  EXPECT_EQ(back, c);
  EXPECT_FALSE(DecodeCalendar(b.data(), b.size() - 1, &back));
}

}  // namespace
}  // namespace tvcsv

namespace tvcsv {
namespace {

// Counts exact matches, so an expected 1 shows both that the rule is there and that it is not
// doubled, which a plain search would not.
std::size_t CountOf(const CalendarFile& c, const CalendarRule& r) {
  return std::size_t(std::count(c.rules.begin(), c.rules.end(), r));
}

// The schedule manager's reading of calendars from the wire: the built-in
// holidays always there and never twice, the old rules converted (with
// the notice for the fixed-date ones, silently for the per-year ones and
// for a work day with one year bound), and the three tables' limits with
// one warning each.
TEST(CalendarWireTest, TheManagerReadsACalendarAsItsTablesHoldIt) {
  struct Case {
    const char* name;
    std::vector<CalendarRule> wire;
    bool convert, notice;
    std::vector<CalendarRule> present, absent;
  };
  const CalendarRule adult_old = OldFixedHolidays()[0];      // 成人の日 on 1/15 every year
  // Has the first year 2010 and last year 0, so it is not equal to the built-in rule for that
  // year, whose two years are the same. It is recognised by the old table and dropped.
  const CalendarRule adult_2010 = OldPerYearHolidays()[10];  // 成人の日 2010 with last year 0
  const CalendarRule own = R(2026, 0, 6, 1, kCalNational);
  const CalendarRule release_open = R(2005, 0, 4, 1, kCalRelease);  // work day from 2005 on, no end
  const CalendarRule release_2005 = R(2005, 2005, 4, 1, kCalRelease);
  // The upper half of the date repeats the year above month and day, a form R does not build. The
  // reader must strip it and close the range: 2027 to 2027 on 5/6. This alone does not ask for the
  // calendar to be registered again.
  const CalendarRule rest_dated{2027u << 16, kCalRest, 2027u << 16 | 5u << 8 | 6u};  // its year in the date
  std::vector<CalendarRule> built = NationalHolidays();
  const Case kCases[] = {
      {"the built-in holidays as stored", built, false, false, {built[0], built[200]}, {}},
      {"none stored: the built-in ones all the same", {}, false, false, {built[0], built[200]}, {}},
      {"an old fixed-date rule", {adult_old, own}, true, true, {own}, {adult_old}},
      {"old per-year entries only", {adult_2010, OldPerYearHolidays().back()}, true, false, {}, {adult_2010}},
      {"a work day with one year bound", {release_open}, true, false, {release_2005}, {release_open}},
      {"a rest day whose date carries its year", {rest_dated}, false, false, {R(2027, 2027, 5, 6, kCalRest)}, {}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    CalendarFile c;
    c.number = 2;
    c.name = "工場";
    c.flags = kCalNationalApply;
    c.rules = k.wire;
    const std::vector<std::uint8_t> b = EncodeCalendar(c);
    ManagerCalendar m;
    ASSERT_TRUE(DecodeManagerCalendar(b.data(), b.size(), &m));
    EXPECT_EQ(m.calendar.number, 2);
    EXPECT_EQ(m.calendar.name, "工場");
    EXPECT_EQ(m.convert, k.convert);
    EXPECT_EQ(m.notice, k.notice);
    EXPECT_TRUE(m.warnings.empty());
    for (const CalendarRule& r : built) EXPECT_EQ(CountOf(m.calendar, r), 1u) << "a built-in holiday once";
    for (const CalendarRule& r : k.present) EXPECT_EQ(CountOf(m.calendar, r), 1u);
    for (const CalendarRule& r : k.absent) EXPECT_EQ(CountOf(m.calendar, r), 0u);
    // Registered again and read back, nothing is left to convert.
    const std::vector<std::uint8_t> again = EncodeCalendar(m.calendar);
    ManagerCalendar second;
    ASSERT_TRUE(DecodeManagerCalendar(again.data(), again.size(), &second));
    EXPECT_FALSE(second.convert);
    EXPECT_EQ(second.calendar, m.calendar);
  }
  // A weekday rule sets that weekday's weeks: the later one stands.
  CalendarFile w;
  // Saturday is sent twice with Sunday between. The result holds one rule per weekday, Saturday
  // with mask 5, and lists them by weekday, so Sunday comes first although it was sent second.
  w.rules = {{0, kCalWeekly, 1u << 16 | 6}, {0, kCalWeekly, 31u << 16 | 0}, {0, kCalWeekly, 5u << 16 | 6}};
  const std::vector<std::uint8_t> b = EncodeCalendar(w);
  ManagerCalendar m;
  ASSERT_TRUE(DecodeManagerCalendar(b.data(), b.size(), &m));
  EXPECT_EQ(CountOf(m.calendar, {0, kCalWeekly, 5u << 16 | 6}), 1u);
  EXPECT_EQ(CountOf(m.calendar, {0, kCalWeekly, 1u << 16 | 6}), 0u);
  EXPECT_EQ(m.calendar.rules[0], (CalendarRule{0, kCalWeekly, 31u << 16 | 0})) << "weekday rules first, by weekday";
  EXPECT_FALSE(DecodeManagerCalendar(b.data(), b.size() - 1, &m));
}

TEST(CalendarWireTest, EachTableKeepsItsLimitWithOneWarning) {
  CalendarFile c;
  c.flags = kCalNationalApply;
  // With 28 days to a year the three loops give distinct rules, 33, 5 and 1 more than their tables
  // take. The rest and work days have equal first and last years, so they pass through unchanged
  // and can be counted as sent.
  for (unsigned k = 0; k < 120; ++k) c.rules.push_back(R(2030 + k / 28, 0, 11, 1 + k % 28, kCalNational));
  for (unsigned k = 0; k < 105; ++k) c.rules.push_back(R(2031 + k / 28, 2031 + k / 28, 6, 1 + k % 28, kCalRest));
  for (unsigned k = 0; k < 101; ++k) c.rules.push_back(R(2032 + k / 28, 2032 + k / 28, 7, 1 + k % 28, kCalRelease));
  const std::vector<std::uint8_t> b = EncodeCalendar(c);
  ManagerCalendar m;
  ASSERT_TRUE(DecodeManagerCalendar(b.data(), b.size(), &m));
  auto count = [&](std::uint32_t kind) {
    return std::count_if(m.calendar.rules.begin(), m.calendar.rules.end(),
                         [&](const CalendarRule& r) { return r.kind == kind; });
  };
  const std::size_t own = 300 - NationalHolidays().size();
  EXPECT_EQ(count(kCalNational), 300) << "the built-in holidays and the first of the calendar's own";
  EXPECT_EQ(count(kCalRest), 100);
  EXPECT_EQ(count(kCalRelease), 100);
  // With 87 places left, rules[86] (2033, 11/3) is the last holiday kept and rules[87] (2033,
  // 11/4) the first one dropped. The holidays were pushed first, so these indexes into c.rules are
  // holidays.
  EXPECT_EQ(CountOf(m.calendar, c.rules[own - 1]), 1u);
  EXPECT_EQ(CountOf(m.calendar, c.rules[own]), 0u);
  const std::vector<std::string> kWant = {
      "休止日種別：祝日の指定件数が３００件を超えたため、以降のデータは無視されます。カレンダーにて確認を行ってください"
      "。<S012>",
      "休止日種別：不定期の指定件数が１００件を超えたため、以降のデータは無視されます。カレンダーにて確認を行ってくださ"
      "い。<S012>",
      "休止日種別：解除の指定件数が１００件を超えたため、以降のデータは無視されます。カレンダーにて確認を行ってください"
      "。<S012>",
  };
  // Compares the whole list, so a second warning for a table or another order fails too. The order
  // expected, holidays, rest days, work days, is also the order in which the kinds were sent.
  EXPECT_EQ(m.warnings, kWant);
}

}  // namespace
}  // namespace tvcsv
