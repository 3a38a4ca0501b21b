// tvsvcctl2 run as a program against a service manager run in the test
// process (real service programs, one depending on another) and against
// hostd on another machine (a network namespace).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "commands/tvsvcctl2/service.h"
#include "platform/auth/auth.h"
#include "platform/error/error.h"
#include "platform/hostd/scm/manager.h"
#include "platform/service/service.h"
#include "tests/support/machine_root.h"
#include "tests/support/netns.h"
#include "tests/support/require.h"
#include "tests/support/service_fixture.h"
#include "tests/support/two_machines_fixture.h"

namespace {

using namespace platform;
using tvcmdtest::U8;

const std::string kDash = "-----------------------------------------------------\n";

using tvtest::WaitServiceState;

// Moves on by one character after a hit, so overlapping matches count as well: "aa" is found twice
// in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// Fixture with two real services that SetUp creates but does not start. dep depends on base, so
// base must run before dep can, and dep must be stopped before base can. The tests name them to
// the command by display name, or by service name with /S, and confirm the outcome through the
// handles held here rather than through the command's own output alone.
class Tvsvcctl2Test : public tvtest::LocalServiceManagerTest {
 protected:
  void SetUp() override {
    LocalServiceManagerTest::SetUp();
    base_ = Create("base", "Test Base");
    dep_ = Create("dep", "Test Dep", {}, {"base"});
  }
  ScHandle Create(const std::string& name, const std::string& display, const std::string& options = {},
                  std::vector<std::string> deps = {}) {
    return CreateTestService(name, display, options, std::move(deps));
  }
  // Puts /I:50 ahead of the test's own options. Cases that set /I themselves, or that need an
  // exact argument list, call Run directly instead.
  tvcmdtest::Result Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), "/I:50");
    return tvcmdtest::Run(BinDir() + "/tvsvcctl2", args);
  }
  // Waits for both services because a successful StartService does not yet mean they run. A failed
  // ASSERT ends only this helper, not the test that called it.
  void StartBoth() {
    ASSERT_EQ(StartService(dep_), 0u);  // starts base first
    ASSERT_EQ(WaitServiceState(dep_, SERVICE_RUNNING), 0u);
    ASSERT_EQ(WaitServiceState(base_, SERVICE_RUNNING), 0u);
  }
  // Reads the state from the service manager itself. EXPECT is used because an ASSERT cannot stand
  // in a function that returns a value.
  DWORD State(const ScHandle& h) {
    SERVICE_STATUS s;
    EXPECT_EQ(QueryServiceStatus(h, &s), 0u);
    return s.dwCurrentState;
  }

  ScHandle base_;
  ScHandle dep_;
};

// /R turns the exit code into the state reached (2 started, 3 paused); the same kind of request
// without it ends with 0.
TEST_F(Tvsvcctl2Test, StartWithStateCodeAndTheBlock) {
  auto r = Ctl({"/C:start", "/R", "Test Base"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, U8(u8"正常に処理しました。(2)\n"));
  // The number of progress dots depends on timing, so the block is compared in two pieces: its
  // head up to the first dot, then everything from the closing "o". A find from the end limited to
  // position 0 is a prefix test.
  EXPECT_EQ(r.out.rfind(kDash + U8(u8"ｻｰﾋﾞｽ名 :Test Base\n制御要求:開始."), 0), 0u) << r.out;
  EXPECT_NE(r.out.find(U8(u8"o\n状  態  :開始状態\n戻り値  :ｻｰﾋﾞｽ開始要求は完了しました。<0x00000000>\n") + kDash),
            std::string::npos)
      << r.out;
  EXPECT_EQ(State(base_), SERVICE_RUNNING);

  r = Ctl({"/C:pause", "/S", "base"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(U8(u8"ｻｰﾋﾞｽ名 :base\n")), std::string::npos) << "service names with /S";
  r = Ctl({"/C:status", "/R", "Test Base"});
  EXPECT_EQ(r.status, 3) << "paused";
  EXPECT_NE(r.out.find(U8(u8"制御要求:状態取得\n状  態  :一時停止状態\n")), std::string::npos) << r.out;
  // /TRACE adds the state before the request. It is 7, the service manager's number for paused,
  // because the pause above has completed.
  r = Ctl({"/C:continue", "/TRACE", "Test Base"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(U8(u8"前状態  :7\n")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(U8(u8"終了値  :")), std::string::npos) << r.out;
  EXPECT_EQ(State(base_), SERVICE_RUNNING);
}

// base has never been started here, so the stop finds nothing to do: no dot or "o" follows the
// request text, as there was no wait. /A changes only the verdict on this, from 0 to 56.
TEST_F(Tvsvcctl2Test, AlreadyInTheRequestedStateIsSuccessUnlessA) {
  auto r = Ctl({"/C:stop", "Test Base"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(U8(u8"制御要求:停止\n状  態  :停止状態\n戻り値  :ｻｰﾋﾞｽは既に要求状態です。<0x00000000>\n")),
            std::string::npos)
      << r.out;
  r = Ctl({"/C:stop", "/A", "Test Base"});
  EXPECT_EQ(r.status, 56);
  EXPECT_EQ(r.err, U8(u8"ｻｰﾋﾞｽは既に要求状態です。(56) <0x00000000>\n"));

  // Start-type requests follow the same rules: 8 with /R for a change to automatic, then 56 with
  // /A when the type is already set.
  r = Ctl({"/C:auto", "/R", "Test Base"});
  EXPECT_EQ(r.status, 8);
  EXPECT_NE(r.out.find(U8(u8"制御要求:ｽﾀｰﾄｱｯﾌﾟ「自動」.o\n状  態  :ｽﾀｰﾄｱｯﾌﾟ「自動」\n")), std::string::npos) << r.out;
  ServiceConfig c;
  ASSERT_EQ(QueryServiceConfig(base_, &c), 0u);
  EXPECT_EQ(c.start_type, SERVICE_AUTO_START);
  r = Ctl({"/C:auto", "/A", "Test Base"});
  EXPECT_EQ(r.status, 56) << "the start type it has already";
  r = Ctl({"/C:disable", "Test Base"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(QueryServiceConfig(base_, &c), 0u);
  EXPECT_EQ(c.start_type, SERVICE_DISABLED);
  EXPECT_EQ(c.binary_path.find("tvscm_test_service") != std::string::npos, true) << "only the start type changed";
}

TEST_F(Tvsvcctl2Test, StopWithDependentsPrintsTheirBlocksFirst) {
  StartBoth();
  auto r = Ctl({"/C:stop", "/D", "Test Base"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Both display names must be present before their positions are compared, since npos would make
  // the order test meaningless.
  std::size_t dep = r.out.find(U8(u8"ｻｰﾋﾞｽ名 :Test Dep\n"));
  std::size_t base = r.out.find(U8(u8"ｻｰﾋﾞｽ名 :Test Base\n"));
  ASSERT_NE(dep, std::string::npos) << r.out;
  ASSERT_NE(base, std::string::npos);
  EXPECT_LT(dep, base);
  EXPECT_EQ(State(dep_), SERVICE_STOPPED);
  EXPECT_EQ(State(base_), SERVICE_STOPPED);

  StartBoth();
  // Without /D the service manager itself refuses: 0x41B is 1051, dependent services are running.
  // dep was started again just before to cause this.
  r = Ctl({"/C:stop", "Test Base"});
  EXPECT_EQ(r.status, 53) << "a running dependent refuses the stop";
  EXPECT_NE(r.err.find(U8(u8"ｻｰﾋﾞｽに要求した制御を行えません。(53) <0x0000041B>")), std::string::npos) << r.err;
}

TEST_F(Tvsvcctl2Test, RebootStartsAgainTheDependentsByTheRule) {
  StartBoth();
  // /D: only the dependents this run stopped come back.
  auto r = Ctl({"/C:reboot", "/D", "Test Base"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(State(base_), SERVICE_RUNNING);
  EXPECT_EQ(State(dep_), SERVICE_RUNNING);
  // Two start blocks prove that dep was really stopped and started again, which its running state
  // alone would not show.
  EXPECT_EQ(Count(r.out, U8(u8"制御要求:開始")), 2u) << r.out;

  // A dependent stopped before the run stays stopped with /D ...
  SERVICE_STATUS st;
  // dep is stopped past the command, so the next run finds it stopped already and must not count
  // it among those it stopped itself.
  ASSERT_EQ(ControlService(dep_, SERVICE_CONTROL_STOP, &st), 0u);
  ASSERT_EQ(WaitServiceState(dep_, SERVICE_STOPPED), 0u);
  r = Ctl({"/C:reboot", "/D", "Test Base"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(State(dep_), SERVICE_STOPPED);
  // ... and is started with /DA (the same as /C:rebootall).
  r = Ctl({"/C:reboot", "/DA", "Test Base"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(State(dep_), SERVICE_RUNNING);
  EXPECT_EQ(State(base_), SERVICE_RUNNING);
}

// The service stays in its pending start, so only the time limit can end the wait. /T takes three
// digits, here 010 for ten seconds; the lower bound leaves half a second of slack, and the upper
// one tells the given limit from the 30000 ms default of CService. 0x41D is 1053, the service did
// not respond in time.
TEST_F(Tvsvcctl2Test, APendingServiceTimesOutWith55) {
  ScHandle stuck = Create("stuck", "Test Stuck", "--gate tvsvcctl2-never");
  auto r = tvcmdtest::Run(BinDir() + "/tvsvcctl2", {"/T:010", "/I:500", "/C:start", "Test Stuck"});
  EXPECT_EQ(r.status, 55);
  EXPECT_EQ(r.err, U8(u8"応答ﾀｲﾑｱｳﾄしました。(55) <0x0000041D>\n"));
  EXPECT_NE(r.out.find(U8(u8"x\n状  態  :開始中\n")), std::string::npos) << r.out;
  EXPECT_GE(r.seconds, 9.5);
  EXPECT_LT(r.seconds, 30);
}

// A start that the service manager takes but after which the service stops
// again at once has not been done: the block ends with "x" and the state
// reached, and the command fails with 53 rather than reporting a start.
TEST_F(Tvsvcctl2Test, AStartThatEndsStoppedIsAFailure) {
  ScHandle plain = Create("plain", "Test Plain", "--plain");
  auto r = Ctl({"/C:start", "Test Plain"});
  EXPECT_EQ(r.status, 53);
  EXPECT_NE(r.out.find(U8(u8"制御要求:開始")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(U8(u8"x\n状  態  :停止状態\n")), std::string::npos) << r.out;
  // Only the head of the message is compared, which leaves the error number open.
  EXPECT_EQ(r.err.rfind(U8(u8"ｻｰﾋﾞｽに要求した制御を行えません。(53) <0x"), 0), 0u) << r.err;
}

// base runs and dep does not, so each state listing must show exactly one of them. Display names
// are printed in quotes, service names (/S) without. The blank after "(0)" is part of the expected
// text.
TEST_F(Tvsvcctl2Test, ListingByStateAndStartType) {
  ASSERT_EQ(StartService(base_), 0u);
  ASSERT_EQ(WaitServiceState(base_, SERVICE_RUNNING), 0u);
  auto r = Ctl({"/C:stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, U8(u8"正常に処理しました。(0) \n"));
  EXPECT_NE(r.out.find(U8(u8"列 挙:停止状態のｻｰﾋﾞｽ\n") + kDash + "\"Test Dep\"\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Test Base"), std::string::npos);
  r = Ctl({"/S", "/C:start"});
  EXPECT_NE(r.out.find(U8(u8"開始状態のｻｰﾋﾞｽ\n") + kDash + "base\n"), std::string::npos) << r.out;
  r = Ctl({"/C:pause"});
  EXPECT_NE(r.out.find(U8(u8"一時停止のｻｰﾋﾞｽ\n") + kDash), std::string::npos);
  // Both display names begin with "Test", so one search rules out both.
  EXPECT_EQ(r.out.find("Test"), std::string::npos) << "no paused service";
  // A start-type listing ignores the state: the running base and the stopped dep both appear, as
  // both were created with manual start.
  r = Ctl({"/C:manual", "/S"});
  EXPECT_NE(r.out.find("base\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("dep\n"), std::string::npos);
}

TEST_F(Tvsvcctl2Test, BadInputAndUnknownServices) {
  const std::vector<std::vector<std::string>> kCases = {
      {},
      {"Test Base"},
      {"/C:start", "/T:5", "Test Base"},
      {"/C:start", "/T:1000", "Test Base"},
      {"/C:start", "/T:1", "Test Base"},
      {"/C:stop", "/D", "/DA", "Test Base"},
      {"/C:start", "/C:stop", "Test Base"},
      {"/C:begin", "Test Base"},
      {"/C:start", "Test Base", "Other"},
      {"/C:start", "/X", "Test Base"},
      {"/C:start", "/S", "/S", "base"},
      {"/C:start", "/I:0", "Test Base"},
      {"/C:start", "/I:x", "Test Base"},
  };
  // Run is called directly so that the command sees just these arguments; the /I:50 of Ctl would
  // spoil the empty list and the /I cases.
  for (const auto& c : kCases) {
    std::string shown;
    for (const auto& a : c) shown += a + " ";
    SCOPED_TRACE(shown);
    auto r = tvcmdtest::Run(BinDir() + "/tvsvcctl2", c);
    EXPECT_EQ(r.status, 50);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, U8(u8"ﾊﾟﾗﾒｰﾀに誤りがあります。(50)\n"));
  }
  EXPECT_EQ(State(base_), SERVICE_STOPPED) << "nothing was started";

  // 0x424 is 1060, no such service. An unreachable machine is told apart from it by 51.
  auto r = Ctl({"/C:start", "No Such Service"});
  EXPECT_EQ(r.status, 52);
  EXPECT_EQ(r.err, U8(u8"ｻｰﾋﾞｽに接続できません。(52) <0x00000424>\n"));
  r = Ctl({"/C:start", "/M:\\\\NOWHERE-HOST", "Test Base"});
  EXPECT_EQ(r.status, 51);

  // A request for help wins over the other arguments, so nothing is started and the exit code is
  // 0.
  r = tvcmdtest::Run(BinDir() + "/tvsvcctl2", {"/C:start", "-?", "x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Count(r.out, "\n"), 70u);
  // The title takes 17 columns (five half-width characters and six of double width) and is padded
  // with 54 blanks to 71.
  EXPECT_NE(r.out.find(U8(u8"ｻｰﾋﾞｽを制御します") + std::string(71 - 17, ' ') + "\n"), std::string::npos);
}

// Pins the byte layout. The numbers take 3 * 2 + 2 * 4 = 14 bytes, low byte first, so 0x41B
// becomes 1B 04 00 00. The expected strings carry their length because they contain zero bytes.
TEST(Tvsvcctl2Record, ArchiveForm) {
  tvsvcctl2::CSvcInfoObj r;
  r.state = 4;
  r.success = 1;
  r.depth = 1;
  r.error = 0x41B;
  r.result = 2;
  r.service_name = "svc";
  r.display_name = std::string(300, 'd');
  std::string a = r.Serialize();
  EXPECT_EQ(a.substr(0, 14), std::string("\x04\x00\x01\x00\x01\x00\x1B\x04\x00\x00\x02\x00\x00\x00", 14));
  EXPECT_EQ(a.substr(14, 4), std::string("\x03svc", 4));
  // 300 does not fit the one-byte form, so the length is 0xFF and then 0x012C, low byte first. The
  // next text starts at 18 + 3 + 300 = 321 and still holds its default.
  EXPECT_EQ(a.substr(18, 3), std::string("\xFF\x2C\x01", 3));
  EXPECT_EQ(a.substr(321, 6), std::string("\x05*****", 6));
}

using Tvsvcctl2RemoteTest = tvtest::TwoMachinesTest;

// The service is created and watched through handles on the other machine, so a command that acted
// on the local one would fail here. The machine is given once quoted with backslashes and then
// bare; the listing shows it bare.
TEST_F(Tvsvcctl2RemoteTest, ControlsAServiceOfTheOtherMachine) {
  const std::string bin = std::getenv("TAVO_BIN_DIR");
  ScHandle scm;
  ASSERT_EQ(OpenSCManager("\\\\MACHB", "", SC_MANAGER_ALL_ACCESS, &scm), 0u);
  ServiceConfig c;
  c.service_name = "faraway";
  c.display_name = "Far Away";
  c.binary_path = "\"" + bin + "/tvscm_test_service\"";
  ScHandle svc;
  ASSERT_EQ(CreateService(scm, c, SERVICE_ALL_ACCESS, &svc), 0u);
  const std::string ctl = bin + "/tvsvcctl2";
  auto r = tvcmdtest::Run(ctl, {"/M:\"\\\\MACHB\"", "/I:50", "/R", "/C:start", "Far Away"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(WaitServiceState(svc, SERVICE_RUNNING), 0u);
  r = tvcmdtest::Run(ctl, {"/M:MACHB", "/S", "/C:start"});
  EXPECT_NE(r.out.find(U8(u8"ﾏｼﾝ名:MACHB\n")), std::string::npos);
  EXPECT_NE(r.out.find("faraway\n"), std::string::npos) << r.out;
  r = tvcmdtest::Run(ctl, {"/M:MACHB", "/I:50", "/C:stop", "/S", "faraway"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(WaitServiceState(svc, SERVICE_STOPPED), 0u);
  r = tvcmdtest::Run(ctl, {"/M:MACHB", "/C:stop", "/S", "nosuch"});
  EXPECT_EQ(r.status, 52);
}

}  // namespace
