// tvsleep and tvwaituntil run as programs; the clock of tvwaituntil is
// faked with libfaketime (a start time, and a speed-up so that a minute of
// waiting takes a second or two).
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

using tvcmdtest::U8;

// The library is preloaded into the commands under test, so it must exist at this path; SetUp
// checks that it can be read.
constexpr char kFakeTime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

class WaitCommandTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    tvtest::MachineRootTest::SetUp();
    TV_REQUIRE(::access(kFakeTime, R_OK) == 0) << "libfaketime is not installed";
  }
  // The "@" makes the faked clock start at the given time and run on from there; a suffix such as
  // " x60" in start speeds it up. TZ=UTC makes the local hours the program computes equal to those
  // written in the cases.
  tvcmdtest::Result Wait(const std::string& start, const std::vector<std::string>& args) {
    return tvcmdtest::Run(BinDir() + "/tvwaituntil", args,
                          {tvtest::PreloadVariable(kFakeTime), "FAKETIME=@" + start, "TZ=UTC", "FAKETIME_NO_CACHE=1"});
  }
};

// Both commands must print exactly this text for a parameter error.
const std::string kParamError = U8(u8"パラメータの指定が誤っています。(終了コード:50 詳細コード:0)\n");

TEST_F(WaitCommandTest, WaitUntilATimeOfDay) {
  struct Case {
    const char* name;
    const char* start;  // fake start, with its speed-up
    std::vector<std::string> args;
    int status;
  };
  // Start times lie a few faked seconds before the event, or use a speed-up that makes a minute
  // short. In the /t:4 case 300 seconds have passed against 240 allowed, so the target moves a day
  // on and /L:1 ends the wait. If /L:1439 were kept over /L:1, the wait for 23:00 would last 780
  // faked minutes, 13 real ones at x60.
  const Case kCases[] = {
      {"current minute counts as passed, /T:1", "2024-03-01 10:00:30", {"/T:1", "10:00"}, 70},
      {"passed within /t:10", "2024-03-01 10:05:00", {"/t:10", "10:00"}, 70},
      {"passed beyond /t:4: waits for tomorrow", "2024-03-01 10:05:00 x60", {"/t:4", "/l:1", "10:00"}, 71},
      {"passed without /T: waits for tomorrow", "2024-03-01 10:00:30 x60", {"/L:1", "10:00"}, 71},
      {"time-out from the start of the minute", "2024-03-01 10:00:45 x20", {"/L:1", "11:00"}, 71},
      {"reached", "2024-03-01 09:59:57 x3", {"10:00"}, 0},
      {"24:00 is midnight", "2024-03-01 23:59:55 x5", {"24:00"}, 0},
      {"10:60 is 11:00", "2024-03-01 10:59:57 x3", {"10:60"}, 0},
      {"missing minute is 0", "2024-03-01 09:59:58 x2", {"10:"}, 0},
      {"words after the time are ignored", "2024-03-01 09:59:58 x2", {"10:00", "/X"}, 0},
      {"later /L: replaces earlier", "2024-03-01 10:00:00 x60", {"/L:1439", "/L:1", "23:00"}, 71},
      {"no time word waits for 00:00", "2024-03-01 23:59:57 x3", {"/L:5"}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Wait(c.start, c.args);
    EXPECT_EQ(r.status, c.status);
    // A wait is silent whichever way it ends; the status alone tells the outcome.
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.timed_out);
  }
}

TEST_F(WaitCommandTest, ParameterErrors) {
  // Several values sit just outside a limit: hour 25, minute 61, /L: 0 and 1440, and a /T: value
  // of ten characters. The empty list checks that a call without words is refused.
  const std::vector<std::vector<std::string>> kCases = {
      {},     {"25:00"}, {"10:61"},         {"10"},  {"/L:0"}, {"/L:1440"}, {"/T:abc"},
      {"/X"}, {"/X:5"},  {"/T:1234567890"}, {"/T:"}, {":30"},
  };
  for (const auto& args : kCases) {
    auto r = Wait("2024-03-01 10:00:00", args);
    EXPECT_EQ(r.status, 50) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.out, kParamError);
  }
  auto r = Wait("2024-03-01 10:00:00", {"/?"});
  EXPECT_EQ(r.status, 0);
  // Only the start of the usage is compared, with "\n" where the program's own table has "\r\n".
  EXPECT_EQ(r.out.rfind(U8(u8"指定時刻まで待ちます\n使い方：tvwaituntil [オプション] HH:MM\n"), 0), 0u);
}

TEST_F(WaitCommandTest, Sleep) {
  struct Case {
    std::vector<std::string> args;
    int status;
    double fake_seconds;  // the pause it should make (0 for none)
  };
  // 4294968 is one more than the largest accepted pause, tested below; "12abc" counts as 12, and a
  // second word is ignored.
  const Case kCases[] = {
      {{"5"}, 0, 5}, {{"12abc"}, 0, 12}, {{"4294968"}, 50, 0}, {{"00000005"}, 50, 0}, {{"-1"}, 50, 0},
      {{""}, 50, 0}, {{"abc"}, 50, 0},   {{}, 50, 0},          {{"0", "x"}, 0, 0},
  };
  // Sleeps run 100 times faster than the clock on the wall.
  for (const Case& c : kCases) {
    // "+0" keeps the real time of day, since only the length of the pause matters here.
    auto r = tvcmdtest::Run(BinDir() + "/tvsleep", c.args, {tvtest::PreloadVariable(kFakeTime), "FAKETIME=+0 x100"});
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.status == 50 ? kParamError : "") << what;
    // The factor 0.9 leaves room for timer inaccuracy: 12 seconds become 0.12 real ones, and at
    // least 0.108 must be measured.
    EXPECT_GE(r.seconds, c.fake_seconds / 100 * 0.9) << what;
    EXPECT_LT(r.seconds, 30.0) << what;
  }
  // The largest pause is accepted (and ended here by the harness' kill).
  auto r = tvcmdtest::Run(BinDir() + "/tvsleep", {"4294967"}, {}, 1.0);
  // Still running at the limit shows that the value was not refused, as an error would have ended
  // the program at once.
  EXPECT_TRUE(r.timed_out);
  r = tvcmdtest::Run(BinDir() + "/tvsleep", {"/?"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, U8(u8"指定時間、スリープします\n使い方：tvsleep スリープ時間(秒)\n"
                      u8"　スリープ時間　スリープする時間を秒単位で指定します\n"));
}

}  // namespace
