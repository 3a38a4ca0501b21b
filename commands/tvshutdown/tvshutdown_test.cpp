// tvshutdown run as a program on one of two network-namespace machines,
// each with its own hostd that records shutdown requests in its machine
// root instead of acting on them.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "platform/auth/auth.h"
#include "tests/support/machine_root.h"
#include "tests/support/netns.h"
#include "tests/support/require.h"

namespace {

using tvcmdtest::U8;

using tvcmdtest::CodeMessage;

// Runs the tvshutdown program from machine 0 (MACHA) and checks its exit status, its text and the
// power.log of each machine. SetUp makes sure that network namespaces and credentials work, starts
// both daemons and then enters machine 0, so a command without a name, or with macha, shows up in
// Log(0) and one for MACHB in Log(1). dir_ is declared before machines_ and is therefore destroyed
// after it, so the folder object outlives the machines created in it.
class TvshutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::string why = tvtest::NetnsUnavailableReason();
      TV_REQUIRE(why.empty()) << why;
    }
    std::string c;
    TV_REQUIRE(platform::MakeCredential("probe", &c).ok()) << "munged is not running";
    std::string error;
    ASSERT_TRUE(machines_.Create(dir_.path(), &error)) << error;
    ASSERT_TRUE(machines_.StartHostd(0, &error)) << error;
    ASSERT_TRUE(machines_.StartHostd(1, &error)) << error;
    ASSERT_TRUE(machines_.Enter(0, &error)) << error;
    program_ = std::string(std::getenv("TAVO_BIN_DIR")) + "/tvshutdown";
  }
  std::string Log(int i) const { return tvtest::ReadFile(machines_.machine(i).root + "/power.log"); }
  // Waits (10 s at most) until machine i's record holds text.
  bool WaitLog(int i, const std::string& text) const {
    for (int n = 0; n < 1000; ++n) {
      if (Log(i).find(text) != std::string::npos) return true;
      ::usleep(10000);
    }
    return false;
  }
  tvcmdtest::Result Run(const std::vector<std::string>& args) { return tvcmdtest::Run(program_, args); }

  tvtest::TempDir dir_;
  tvtest::TwoMachines machines_;
  std::string program_;
};

TEST_F(TvshutdownTest, RequestsAndCancelsARestartOfTheOtherMachine) {
  // The message holds a space and must survive the joining and splitting of the command line as
  // one word. The fourth word is dropped because parsing stops at the message. The 60 s wait keeps
  // the request pending for the steps below.
  auto r = Run({"/w:60", "r", "MACHB", "back soon", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, U8(u8"\\\\MACHBのShutdownを要求しました\n"));
  EXPECT_NE(Log(1).find("request reboot delay=60 force=0 by=root@"), std::string::npos) << Log(1);
  EXPECT_NE(Log(1).find("message=back soon\n"), std::string::npos);
  EXPECT_EQ(Log(0), "") << "this machine was not asked";

  r = Run({"r", "MACHB"});
  EXPECT_EQ(r.status, 69) << "one pending request at a time";
  // 1115 is the system error for a shutdown already in progress; 1116 further down is the one for
  // none in progress.
  EXPECT_EQ(r.out, CodeMessage(u8"シャットダウンができませんでした。", 69, 1115));

  r = Run({"c", "\\\\MACHB"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, U8(u8"\\\\MACHBのShutdownを中止しました\n"));
  EXPECT_NE(Log(1).find("abort by=root@"), std::string::npos);
  EXPECT_EQ(Log(1).find("reboot force"), std::string::npos) << "cancelled before the action";

  r = Run({"c", "MACHB"});
  EXPECT_EQ(r.status, 69);
  EXPECT_EQ(r.out, CodeMessage(u8"シャットダウンができませんでした。", 69, 1116));
}

TEST_F(TvshutdownTest, TheActionFollowsTheDelayAndOwnNameMeansThisMachine) {
  auto r = Run({"/FORCE", "/W:0", "s", "MACHB"});
  EXPECT_EQ(r.status, 0);
  // The action is recorded separately from the request, so the log is polled instead of being read
  // once.
  EXPECT_TRUE(WaitLog(1, "poweroff force=1\n")) << Log(1);

  // An option after the action word still counts, and 30 s leaves the request pending until the
  // cancel.
  r = Run({"/force", "s", "/w:30"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, U8(u8"のShutdownを要求しました\n")) << "no machine name given";
  EXPECT_NE(Log(0).find("request shutdown delay=30 force=1"), std::string::npos) << Log(0);
  // Lower case checks that the own name is compared without regard to case; the cancel has to
  // reach the same hostd that holds the unnamed request.
  r = Run({"c", "macha"});
  EXPECT_EQ(r.status, 0) << "this machine's own name";
  EXPECT_NE(Log(0).find("abort by="), std::string::npos);
  EXPECT_EQ(Log(1).find("request shutdown delay=30"), std::string::npos);
}

TEST_F(TvshutdownTest, APlainUserIsRefused) {
  if (::getpwnam("tavouser") == nullptr) FAIL() << "test user tavouser is missing";
  const std::string program = program_;
  int code = machines_.RunAs(0, "tavouser", [program] {
    ::execl(program.c_str(), "tvshutdown", "s", "MACHB", static_cast<char*>(nullptr));
    // Reached only when execl fails, so a program that could not be started is not mistaken for
    // the expected 69.
    return 127;
  });
  EXPECT_EQ(code, 69);
  EXPECT_EQ(Log(1), "") << "nothing was requested";
}

TEST_F(TvshutdownTest, BadInputRequestsNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::string kParam = CodeMessage(u8"パラメータの指定が誤っています。", 50, 0);
  // The refused lines cover too few words, an unknown option, an unknown action, a name of 16
  // bytes against the limit of 15 and a message of 1027 against 1026. The last case has enough
  // words but no action, so it prints nothing and ends with 0.
  const Case kCases[] = {
      {{}, 50, kParam},
      {{"s"}, 50, kParam},
      {{"/x", "s"}, 50, kParam},
      {{"x", "y"}, 50, kParam},
      {{"s", "ABCDEFGHIJKLMNOP"}, 50, kParam},
      {{"s", "MACHB", std::string(1027, 'm')}, 50, kParam},
      {{"/force", "/w:5"}, 0, ""},
  };
  for (const Case& c : kCases) {
    std::string shown;
    // Cut to 20 bytes each, so the overlong message does not flood the trace.
    for (const auto& a : c.args) shown += a.substr(0, 20) + " ";
    SCOPED_TRACE(shown);
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  // Read once after the loop: a request let through by one of the cases would have left its line
  // here.
  EXPECT_EQ(Log(0), "");
  EXPECT_EQ(Log(1), "");
  auto r = Run({"/?"});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 matches only at the start, so the usage text must come first.
  EXPECT_EQ(r.out.rfind(U8(u8"指定されたマシンをシャットダウンします。\n"), 0), 0u);
  EXPECT_NE(r.out.find(U8(u8"　　c            シャットダウンをキャンセルします\n")), std::string::npos);
}

}  // namespace
