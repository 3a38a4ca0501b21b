// tvplansvcenv's command line: the usage, and every malformed line ends
// with 50 before any server is asked.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "tests/support/machine_root.h"

namespace {

using tvcmdtest::U8;

// Runs the built command as a separate process and judges it by its exit status and output. Both
// tests start it through Command: one compares parts of the usage text, the other goes through a
// table of lines that must be refused.
class TvplansvcenvTest : public tvtest::MachineRootTest {
 protected:
  tvcmdtest::Result Command(const std::vector<std::string>& args) {
    return tvcmdtest::Run(BinDir() + "/tvplansvcenv", args);
  }
};

TEST_F(TvplansvcenvTest, LoneQuestionMarkPrintsTheUsage) {
  tvcmdtest::Result r = Command({"/?"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(U8(u8"TavoPlanサービス環境情報を表示/設定します\n使い方：tvplansvcenv "), 0), 0u) << r.out;
  EXPECT_NE(r.out.find(U8(u8"　　          HH:MM 指定時間(HH時MM分)に通知します\n")), std::string::npos) << r.out;
  // One newline for each of the 15 rows of kUsage, so a row added there changes this number.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 15) << r.out;
}

TEST_F(TvplansvcenvTest, MalformedCommandLinesEndWith50) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // The value of 1025 characters is one past the accepted 1024. A line such as expire 11 does not
  // belong here: ParseCommandLine accepts it, and it is Apply that refuses the number.
  const Case kCases[] = {
      {"/? with more", {"/?", "expire", "1"}},
      {"/? after the kind", {"/?", "notify"}},
      {"option after the server", {"/s:A", "/x", "notify"}},
      {"unknown option", {"/x"}},
      {"/s: twice", {"/s:A", "/s:B"}},
      {"/s: empty", {"/s:"}},
      {"server of 18 characters", {"/s:" + std::string(18, 'a')}},
      {"server with a path character", {"/s:a/b"}},
      {"unknown kind", {"expiry", "1"}},
      {"notify s then a bad second value", {"NOTIFY", "S", "start"}},
      {"notify other than s or f", {"notify", "s", "x"}},
      {"ntime neither start nor a time", {"ntime", "0830"}},
      {"value above 1024 characters", {"expire", std::string(1025, '1')}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    tvcmdtest::Result r = Command(c.args);
    EXPECT_EQ(r.status, 50) << r.out;
  }
}

}  // namespace
