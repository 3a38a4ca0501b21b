// Jobs started through the job daemon tvjobdaemon, a real process beside
// this test host.
#include <pwd.h>
#include <unistd.h>

#include <cstring>

#include "platform/process/process.h"
#include "runner/engine.h"
#include "runner/exports.h"
#include "runner/tests/runner_fixture.h"
#include "tests/support/require.h"

namespace runnertest {
namespace {

using common::TAVO_MAILID_CREATE;
using common::TAVO_MAILID_ERROR;
using common::TAVO_MAILID_FINISH;
using common::TAVO_MAILID_TERM;

// Runs jobs through the engine with a real daemon process, and also without one, and checks the
// notices that reach a fake status server. Each test writes the UseOfDMOnCUI setting first, then
// brings up the status server, the daemon if it needs one, and the engine last. The fixture owns
// the daemon process and stops it before the base class tears down the rest.
class DaemonTest : public EngineTest {
 protected:
  void StartDaemon() {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    platform::StartInfo si;
    si.application = BinDir() + "/tvjobdaemon";
    si.argv = {si.application, "--foreground"};
    si.std_out = platform::StdHandle::Fd(p[1]);
    ASSERT_EQ(platform::StartProcess(si, &daemon_), 0u);
    ::close(p[1]);
    // The write end is already closed on this side, so a daemon that exits without writing makes
    // read return 0 instead of blocking, and the check below fails on an empty string.
    char buf[16] = {};
    ssize_t n = ::read(p[0], buf, 6);  // "ready\n" once the daemon serves
    ::close(p[0]);
    ASSERT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "ready\n");
  }
  void TearDown() override {
    // Not valid when the test ended before the daemon was started, for example at a missing
    // account.
    if (daemon_.valid()) {
      daemon_.Terminate(0);
      daemon_.Wait(10000);
    }
    EngineTest::TearDown();
  }
  platform::Process daemon_;
};

struct UserCase {
  const char* user;
};
class DaemonUserTest : public DaemonTest, public ::testing::WithParamInterface<UserCase> {};

TEST_P(DaemonUserTest, DaemonStartsTheJobAsItsUserAndReportsItsExitCode) {
  const char* user = GetParam().user;
  TV_REQUIRE(::getpwnam(user)) << "no account " << user;
  SetSetting("UseOfDMOnCUI", 1);  // the job daemon only
  FakeStatusServer server;
  StartDaemon();
  StartEngine();
  // The script prints what the daemon set up for it, and its exit code 5 cannot be mistaken for a
  // plain success.
  std::string job = Script("dm.sh",
                           "echo \"user=$(id -un)\"\necho \"cwd=$(pwd)\"\n"
                           "echo \"job=$_TAVO_CURJOBNO\"\nexit 5\n");
  auto req = Request(90, job);
  req.UserName = user;
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice create, finish;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, 90, &create));
  EXPECT_EQ(create.block().StartMethod, 2u);  // through the daemon
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 90, &finish));
  EXPECT_EQ(finish.end().ExitCode, 5u);
  // The save file is read only after the engine's job threads have gone idle, not as soon as the
  // finish notice arrives.
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  // The job number appears as eight hexadecimal digits: 90 is 0x5a, hence 0000005a.
  EXPECT_EQ(tvtest::ReadFile(SaveFile(90)),
            std::string("user=") + user + "\ncwd=" + work_dir_ + "\njob=0000005a\n");
}

INSTANTIATE_TEST_SUITE_P(Users, DaemonUserTest,
                         ::testing::Values(UserCase{"root"}, UserCase{"tavouser"}),
                         [](const auto& info) { return std::string(info.param.user); });

TEST_F(DaemonTest, KillOfADaemonJobEndsItWithTheGivenCode) {
  SetSetting("UseOfDMOnCUI", 1);
  FakeStatusServer server;
  StartDaemon();
  StartEngine();
  // The sleep is far longer than the test should take, so the job ends by the kill and not by
  // itself.
  auto req = Request(91, Script("long.sh", "sleep 600\n"));
  ASSERT_EQ(TvExecJob(&req), 0u);
  // Waiting for the create notice makes sure the job exists before the kill is sent.
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, 91, nullptr));
  // The last argument, 3, is the code the job must end with, and it comes back as ExitCode in the
  // TERM notice.
  ASSERT_EQ(TvJobControl2(computer_.c_str(), 91, 64, 3), 0u);
  Notice term;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_TERM, 91, &term));
  EXPECT_EQ(term.end().ExitCode, 3u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
}

// One setting with the notice kind it must lead to and the exit code that notice must carry.
struct NoDaemonCase {
  DWORD use_of_dm;
  DWORD kind;
  DWORD code;
};
class NoDaemonTest : public EngineTest, public ::testing::WithParamInterface<NoDaemonCase> {};

TEST_P(NoDaemonTest, WithoutADaemon) {
  const NoDaemonCase& c = GetParam();
  SetSetting("UseOfDMOnCUI", c.use_of_dm);
  FakeStatusServer server;
  StartEngine();
  auto req = Request(92, Script("x.sh", "exit 4\n"));
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice n;
  ASSERT_TRUE(server.WaitFor(c.kind, 92, &n));
  // An error notice has its code in block(), a finish notice in end(). With setting 1 the expected
  // code is kErrDaemonPipe; with 2 and 3 it is the script's own 4.
  DWORD code = c.kind == TAVO_MAILID_ERROR ? n.block().ExitCode : n.end().ExitCode;
  EXPECT_EQ(code, c.code);
}

// 3 (the default) falls back to a direct start; 1 asks for the daemon only.
INSTANTIATE_TEST_SUITE_P(Settings, NoDaemonTest,
                         ::testing::Values(NoDaemonCase{3, TAVO_MAILID_FINISH, 4},
                                           NoDaemonCase{1, TAVO_MAILID_ERROR, runner::kErrDaemonPipe},
                                           NoDaemonCase{2, TAVO_MAILID_FINISH, 4}));

}  // namespace
}  // namespace runnertest
