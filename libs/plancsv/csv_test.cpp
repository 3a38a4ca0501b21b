// The event-start CSV: written files read back equal, the older versions
// read, the field rules, and a table of bad lines with the message of each;
// a refused line contributes nothing.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/plancsv/csv_fields.h"
#include "libs/plancsv/event_csv.h"

namespace tvcsv {
namespace {

// A row that uses the harder cases of the format: two identifiers, a disabled state, both dates, a
// quote and a comma inside the title and the parameters, and two exclusive names. Equality after a
// round trip therefore covers quoting, blank-joined lists and date packing at once.
EventStartRow Sample() {
  EventStartRow r;
  r.ids = {"EV01", "X2"};
  r.enabled = false;
  r.begin = 2026u << 16 | 12u << 8 | 1u;
  r.end = 2027u << 16 | 1u << 8 | 31u;
  r.flags = 1 | 0x100;  // HIGH, watched, appended
  // 125 minutes is written as 2 hours 5 minutes and has to be added up again as 2 * 60 + 5.
  r.timeout = 125;
  r.start_mode = 2;
  r.title = "業務\"A\",1";
  r.path = "/opt/jobs/run.sh";
  r.parameters = "-m \"$MSG$\", -v";
  r.directory = "/tmp";
  r.queue = "Q1";
  r.output = "/var/out.txt";
  r.names = {"業務B", "業務C"};
  return r;
}

TEST(EventCsvTest, WrittenRowsReadBackEqual) {
  EventStartRow plain;
  plain.ids = {"P1"};
  plain.title = "P";
  plain.path = "/bin/true";
  std::string text = WriteEventStartCsv({Sample(), plain});
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("[Version=5.0]\r\n\r\n", 0), 0u);
  EventCsvResult r = ReadEventStartCsv(text);
  ASSERT_TRUE(r.header_ok);
  EXPECT_EQ(r.version, 5);
  // The message after << is evaluated only when the expectation fails, so errors[0] is not touched
  // while the list is empty.
  EXPECT_TRUE(r.errors.empty()) << r.errors[0].message;
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0], Sample());
  EXPECT_EQ(r.rows[1], plain);
  // The numbers are written, never read back.
  EventStartRow numbered = plain;
  // The writer puts 7 into the first field; the reader skips that field, so the number comes back
  // as 0.
  numbered.number = 7;
  EXPECT_EQ(ReadEventStartCsv(WriteEventStartCsv({numbered})).rows.at(0).number, 0u);
  // The queue of every row can be replaced.
  EXPECT_EQ(ReadEventStartCsv(text, {"OTHERQ"}).rows.at(1).queue, "OTHERQ");
}

TEST(EventCsvTest, OlderVersionsAndTheLinesThatAreNoRows) {
  // Lower case in the version line, the blank line, the comment line and the two blanks between A1
  // and B2 are all deliberate: each has to be tolerated, and exactly one row has to come out.
  const std::string v4 =
      "[version=4.0]\r\n\r\n"
      "ｲﾍﾞﾝﾄ起動NO,ｲﾍﾞﾝﾄID,状態,業務名,ｼﾞｮﾌﾞ名,ﾊﾟﾗﾒｰﾀ,実行時ﾃﾞｨﾚｸﾄﾘ,ｼﾞｮﾌﾞｷｭｰ,開始日,終了日,優先順位,"
      "標準出力監視,標準出力ﾌｧｲﾙ名,標準出力ﾓｰﾄﾞ,実行時間ﾀｲﾑｱｳﾄ,排他業務名\r\n"
      "\r\n# a comment\r\n"
      "\"\",\"A1  B2\",\"on\",\"T\",\"/bin/x\",\"\",\"\",\"\",\"\",\"\",\"idle\",\"YES\",\"\",\"\",\"\",\"\"\r\n";
  EventCsvResult r = ReadEventStartCsv(v4);
  ASSERT_TRUE(r.header_ok);
  EXPECT_EQ(r.version, 4);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].ids, (std::vector<std::string>{"A1", "B2"}));
  EXPECT_EQ(r.rows[0].flags, 3u | 0x100 | 0x1000) << "IDLE, watched, an empty mode overwrites";
  // Version 4 has 16 columns and no start mode, so the row keeps the default.
  EXPECT_EQ(r.rows[0].start_mode, 0);
  // Version 3 differs from version 4 only in the name of its first column.
  const std::string v3 =
      "[Version=3.0]\r\n\r\n番号,ｲﾍﾞﾝﾄID,状態,業務名,ｼﾞｮﾌﾞ名,ﾊﾟﾗﾒｰﾀ,実行時ﾃﾞｨﾚｸﾄﾘ,ｼﾞｮﾌﾞｷｭｰ,開始日,終了日,優先順位,"
      "標準出力監視,標準出力ﾌｧｲﾙ名,標準出力ﾓｰﾄﾞ,実行時間ﾀｲﾑｱｳﾄ,排他業務名\r\n";
  EXPECT_TRUE(ReadEventStartCsv(v3).header_ok);
  // The version is the first field of its line.
  const std::string v3_commas = "[Version=3.0],,,," + v3.substr(std::strlen("[Version=3.0]"));
  EXPECT_TRUE(ReadEventStartCsv(v3_commas).header_ok);
  EXPECT_EQ(ReadEventStartCsv(v3_commas).version, 3);
  // The line after the version is passed over whatever it holds.
  const std::string v3_second = "[Version=3.0]\r\n,,,,\r\n" + v3.substr(std::strlen("[Version=3.0]\r\n\r\n"));
  EXPECT_TRUE(ReadEventStartCsv(v3_second).header_ok);
  // The reader passes over the second line only if it is not the column line; otherwise it would
  // lose the header here.
  const std::string v3_no_gap = "[Version=3.0]\r\n" + v3.substr(std::strlen("[Version=3.0]\r\n\r\n"));
  EXPECT_TRUE(ReadEventStartCsv(v3_no_gap).header_ok) << "the column line right after the version";
  // Three ways to fail before any row is read: no lines at all, an unknown version, and a known
  // version with the wrong column line.
  for (const char* bad : {"", "[Version=6.0]\r\n\r\nx\r\n", "[Version=5.0]\r\n\r\nwrong header\r\n"})
    EXPECT_FALSE(ReadEventStartCsv(bad).header_ok) << bad;
}

// Builds one file out of all the cases and reads it once, so the test also shows that reading goes
// on after a refused line and that record numbers stay in step.
TEST(EventCsvTest, BadLinesAreRefusedWithTheirColumn) {
  // A good line as fields, changed in one place per case.
  const std::vector<std::string> good = {"", "E1",     "ON", "業務", "/bin/true", "", "", "",     "",
                                         "", "NORMAL", "NO", "",     "",          "", "", "-----"};
  // column is the index of the field that is replaced in the good line, counted from 0; want is
  // the column the reader has to report for it.
  struct Case {
    const char* name;
    int column;
    std::string value;
    int want;  // the column named, -1 accepted
  };
  // The order matters: the loop further down pairs the errors with the refused cases in sequence.
  // The length cases count bytes, and pairs such as 32 and 33 bytes sit on both sides of a limit.
  const Case kCases[] = {
      {"no identifier", 1, "", 1},
      {"six identifiers", 1, "A B C D E F", 1},
      {"identifier of five characters", 1, "ABCDE", 1},
      {"identifier with a sign", 1, "A-1", 1},
      {"state neither ON nor OFF", 2, "YES", 2},
      {"no business name", 3, "", 3},
      {"business name of 33 bytes", 3, std::string(33, 'b'), 3},
      {"business name of 32 bytes", 3, std::string(32, 'b'), -1},
      {"no job name", 4, "", 4},
      {"job name of 256 bytes", 4, std::string(256, 'j'), 4},
      {"queue of 16 bytes", 7, std::string(16, 'q'), 7},
      {"29 February outside a leap year", 8, "2027/02/29", 8},
      {"29 February of a leap year", 8, "2028/02/29", -1},
      {"year 2038", 9, "2038/01/01", 9},
      {"date without separators", 9, "20260101", 9},
      {"unknown priority", 10, "LOW", -1},
      {"watch neither YES nor NO", 11, "MAYBE", 11},
      {"an unknown output mode, not watched", 13, "APPEND", 13},
      {"追加, not watched", 13, "追加", -1},
      {"time-out of 1001 hours", 14, "1001時間0分", 14},
      {"time-out of 60 minutes", 14, "1時間60分", 14},
      {"time-out of 1000 hours 59 minutes", 14, "1000時間59分", -1},
      {"eleven exclusive names", 15, "a b c d e f g h i j k", 15},
      {"unknown start mode", 16, "AUTO", 16},
  };
  // Without rows the writer gives just the version line, the blank line and the column line, ready
  // for hand-made lines to be added.
  std::string text = WriteEventStartCsv({});
  std::vector<int> want;
  for (const Case& c : kCases) {
    std::vector<std::string> f = good;
    f[c.column] = c.value;
    std::string line;
    for (std::size_t k = 0; k < f.size(); ++k) line += (k ? "," : "") + Quoted(f[k]);
    text += line + "\r\n";
  }
  text += "\"\",\"E1\",\"ON\"\r\n";  // too few fields
  // The opening quote is never closed, so SplitFields fails and the line is refused with column 0.
  text += "\"\",\"E1\",\"ON\",\"unclosed\r\n";
  // 0x81 opens a double-byte character and 0x20 cannot be its second byte. The line has all 17
  // fields, so the encoding is its only defect.
  text +=
      "\"\",\"E1\",\"ON\",\"\x81\x20\",\"/bin/"
      "true\",\"\",\"\",\"\",\"\",\"\",\"NORMAL\",\"NO\",\"\",\"\",\"\",\"\",\"-----\"\r\n";  // not CP932
  EventCsvResult r = ReadEventStartCsv(text);
  ASSERT_TRUE(r.header_ok);
  std::size_t accepted = 0, e = 0;
  int record = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Accepted lines count as records too, so the number advances before the case is sorted into
    // accepted or refused.
    ++record;
    if (c.want < 0) {
      ++accepted;
      continue;
    }
    // Stops the test here when errors are missing, since the next lines index the list with e.
    ASSERT_LT(e, r.errors.size());
    EXPECT_EQ(r.errors[e].record, record);
    EXPECT_EQ(r.errors[e].column, c.want);
    ++e;
  }
  EXPECT_EQ(r.rows.size(), accepted);
  // The three lines added after the table give the three extra errors, all for the whole line.
  ASSERT_EQ(r.errors.size(), e + 3);
  EXPECT_EQ(r.errors[e + 2].column, 0);
  EXPECT_EQ(r.errors[e].column, 0);
  EXPECT_EQ(r.errors[0].message, "1番目のデータに誤りがあります。[ｲﾍﾞﾝﾄID]\n登録を続けますか？<S607>");
  // The last refused table case is the start mode, column 16, whose message names neither record
  // nor column.
  EXPECT_EQ(r.errors[e - 1].message, "ﾃﾞｰﾀに誤りがあります。\n登録を続けますか？");
}

// Runs every word through both readings: the command turns an unknown word into NORMAL (2), while
// with the manager option the line is refused at column 10. "NORMAL " fails to match because
// blanks inside quotes are kept.
TEST(EventCsvTest, APriorityWordOutsideTheFourIsNormalForTheCommand) {
  struct Case {
    const char* word;
    int command;   // the priority the command reads
    bool manager;  // the schedule manager takes the line
  };
  const Case kCases[] = {
      {"realtime", 0, true}, {"HIGH", 1, true}, {"Normal", 2, true},   {"IDLE", 3, true},
      {"LOW", 2, false},     {"", 2, false},    {"NORMAL ", 2, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.word);
    const std::string text = WriteEventStartCsv({}) +
                             "\"\",\"E1\",\"ON\",\"業務\",\"/bin/true\",\"\",\"\",\"\",\"\",\"\",\"" + c.word +
                             "\",\"NO\",\"\",\"\",\"\",\"\",\"-----\"\r\n";
    EventCsvResult command = ReadEventStartCsv(text);
    ASSERT_TRUE(command.errors.empty());
    ASSERT_EQ(command.rows.size(), 1u);
    // The output is not watched in these lines, so the flags hold the priority alone.
    EXPECT_EQ(command.rows[0].flags, std::uint32_t(c.command));
    EventCsvResult manager = ReadEventStartCsv(text, {.queue = {}, .manager = true});
    EXPECT_EQ(manager.rows.size(), c.manager ? 1u : 0u);
    if (!c.manager) {
      ASSERT_EQ(manager.errors.size(), 1u);
      EXPECT_EQ(manager.errors[0].column, 10);
    }
  }
}

TEST(CsvFieldsTest, QuotedFieldsKeepCommasAndQuotes) {
  std::vector<std::string> f;
  // Covers four kinds of field in one line: quoted with a doubled quote and a comma, bare with
  // blanks around it, quoted and empty, and bare at the line's end.
  ASSERT_TRUE(SplitFields("\"a\"\"b,c\", plain , \"\",last", &f));
  EXPECT_EQ(f, (std::vector<std::string>{"a\"b,c", "plain", "", "last"}));
  EXPECT_FALSE(SplitFields("\"open", &f));
  // Quotes inside a quoted field that another writer left single stay.
  struct Case {
    const char* line;
    std::vector<std::string> fields;
  } const kCases[] = {
      {"\"\"C:\\Program Files\\x.exe\" -a\",\"b\"", {"\"C:\\Program Files\\x.exe\" -a", "b"}},
      {"\"-m \"$MSG$\" -v\"", {"-m \"$MSG$\" -v"}},
      {"\"a\"  ,b", {"a", "b"}},
  };
  for (const Case& c : kCases) {
    ASSERT_TRUE(SplitFields(c.line, &f)) << c.line;
    EXPECT_EQ(f, c.fields) << c.line;
  }
  // Mixes a CR LF end, a bare LF end and a last line with no end.
  EXPECT_EQ(SplitLines("a\r\nb\nc"), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace tvcsv
