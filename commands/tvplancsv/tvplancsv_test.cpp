// tvplancsv's command line: the table of valid and invalid lines, the usage
// text, and the file steps that come before any connection.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "commands/tvplancsv/plancsv.h"

namespace tvplancsv {
namespace {

TEST(PlanCsvOptions, LinesAndWhatTheySelect) {
  struct Case {
    std::vector<std::string> args;
    bool valid;
    Operation op;
    const char* file;
  };
  const Case kCases[] = {
      {{"/so", "plan.csv"}, true, kScheduleOut, "plan.csv"},
      {{"-SN", "/tmp/a b/plan.csv"}, true, kScheduleNew, "/tmp/a b/plan.csv"},
      {{"/sa", "/tmp/a", "b/plan.csv"}, true, kScheduleAdd, "/tmp/a b/plan.csv"},  // joined with a blank
      {{"/EO", "x"}, true, kEventOut, "x"},
      {{"/en", "x"}, true, kEventNew, "x"},
      {{"/ea", "/q:QUEUE1", "x"}, true, kEventAdd, "x"},
      {{"/hn", "/s:server1", "x"}, true, kCalendarIn, "x"},
      {{"/ho:工場", "x"}, true, kCalendarOut, "x"},
      {{"/sa", "/u:" + std::string(40, 'u'), "x"}, true, kScheduleAdd, "x"},
      {{"/?", "/bad"}, true, kNone, ""},
      {{"/sn", "/sa", "x.csv"}, false, kNone, ""},  // two operations
      {{"/sn"}, false, kNone, ""},                  // no file
      {{"x.csv"}, false, kNone, ""},                // no operation
      {{"/sn2", "x"}, false, kNone, ""},
      {{"/ho:", "x"}, false, kNone, ""},
      {{"/ho:" + std::string(32, 'c'), "x"}, false, kNone, ""},
      {{"/sa", "/q:", "x"}, false, kNone, ""},
      {{"/sa", "/q:" + std::string(16, 'q'), "x"}, false, kNone, ""},
      {{"/sa", "/u:" + std::string(41, 'u'), "x"}, false, kNone, ""},
      {{"/sa", "/x", "x"}, false, kNone, ""},
      {{"/sa", std::string(256, 'f')}, false, kNone, ""},
  };
  for (const Case& c : kCases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Options o;
    ASSERT_EQ(ParseOptions(c.args, &o), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(o.op, c.op);
    EXPECT_EQ(o.file, c.file);
  }
  Options o;
  ASSERT_TRUE(ParseOptions({"/s:" + std::string(20, 's'), "/ho:Cal", "/q:Q", "f"}, &o));
  EXPECT_EQ(o.server, std::string(15, 's')) << "the first 15 characters";
  EXPECT_EQ(o.calendar, "Cal");
  EXPECT_EQ(o.queue, "Q");
}

class PlanCsvCommand : public ::testing::Test {
 protected:
  tvcmdtest::Result Command(const std::vector<std::string>& args) {
    const char* bin = std::getenv("TAVO_BIN_DIR");
    return tvcmdtest::Run(std::string(bin ? bin : ".") + "/tvplancsv", args);
  }
};

TEST_F(PlanCsvCommand, UsageBadLinesAndMissingFiles) {
  tvcmdtest::Result r = Command({"/?", "/bad"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(tvcmdtest::U8(u8"TavoPlan 情報をCSV形式で入出力します。\n"), 0), 0u) << r.out;
  EXPECT_NE(r.out.find(tvcmdtest::U8(u8"  \"ファイル名\"            入出力CSVファイル名\n")), std::string::npos)
      << r.out;
  r = Command({"/sn", "/sa", "x.csv"});
  EXPECT_EQ(r.status, 50) << r.out;
  EXPECT_NE(r.out.find(tvcmdtest::U8(u8"終了コード:50")), std::string::npos) << r.out;
  r = Command({"/sa", "/nonexistent/plan.csv"});
  EXPECT_EQ(r.status, 100) << r.out;
  EXPECT_NE(r.out.find(tvcmdtest::U8(u8"終了コード:100 詳細コード:2")), std::string::npos)
      << "the path was not found: " << r.out;
}

}  // namespace
}  // namespace tvplancsv
