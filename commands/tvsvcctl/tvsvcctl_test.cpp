// tvsvcctl run as a program against a service manager of this machine (run
// in the test process, with real service programs) and against hostd on
// another machine (a network namespace).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "platform/auth/auth.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/hostd/scm/manager.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "tests/support/machine_root.h"
#include "tests/support/netns.h"
#include "tests/support/require.h"
#include "tests/support/service_fixture.h"
#include "tests/support/two_machines_fixture.h"

namespace {

using namespace platform;
using tvcmdtest::U8;

using tvcmdtest::CodeMessage;
// The closing line of a run that ended with status 0. Tests compare the whole output as progress
// lines plus this, so any extra or missing text fails them.
const std::string kDone = CodeMessage(u8"正常終了しました。", 0, 0);

using tvtest::WaitServiceState;

// Runs the built tvsvcctl as a child process against the service manager the base fixture
// provides. Create sets up a service through the API and Ctl runs the program, so a test can drive
// the program and then check the result through a handle the program knows nothing about.
class TvsvcctlTest : public tvtest::LocalServiceManagerTest {
 protected:
  ScHandle Create(const std::string& name, const std::string& display, const std::string& options = {}) {
    return CreateTestService(name, display, options);
  }

  // Each env entry has the form NAME=value and applies to this one run.
  tvcmdtest::Result Ctl(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return tvcmdtest::Run(BinDir() + "/tvsvcctl", args, env);
  }
};

// One service is taken through its states in a single chain: stopped, running, paused, running,
// stopped. Each step relies on the state the step before it left, so the runs can't be reordered
// or taken out singly.
TEST_F(TvsvcctlTest, StartPauseContinueStopAndStatusByEitherName) {
  ScHandle svc = Create("walker", "Test Walker");
  auto r = Ctl({"status", "Test Walker"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "SERVICE_STOPPED\n");

  r = Ctl({"start", "Test Walker"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, U8(u8"Test Walker サービスを開始します。\nTest Walker サービスは正常に開始されました。\n") + kDone);
  // Option and command word are given in capitals here, with the option first. A status prints the
  // bare state name, without the closing line.
  r = Ctl({"/S", "STATUS", "walker"});
  EXPECT_EQ(r.out, "SERVICE_RUNNING\n");

  // The option may also follow the command, and the service name matches in another case. As the
  // service is running already, no progress lines appear, just the closing one.
  r = Ctl({"start", "/s", "WALKER"});
  EXPECT_EQ(r.status, 0) << "already running counts as done";
  EXPECT_EQ(r.out, kDone);

  r = Ctl({"pause", "Test Walker"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            U8(u8"Test Walker サービスを一時停止します。\nTest Walker サービスは正常に一時停止されました。\n") + kDone);
  EXPECT_EQ(Ctl({"status", "Test Walker"}).out, "SERVICE_PAUSED\n");

  r = Ctl({"continue", "Test Walker"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, U8(u8"Test Walker サービスを続行します。\nTest Walker サービスは正常に続行されました。\n") + kDone);

  r = Ctl({"/m:" + ComputerName(), "stop", "Test Walker"});
  EXPECT_EQ(r.status, 0) << "this machine's own name";
  EXPECT_EQ(r.out, U8(u8"Test Walker サービスを停止します。\nTest Walker サービスは正常に停止されました。\n") + kDone);
  SERVICE_STATUS st;
  // Asks the manager directly, so the stop is proved by the service's state and not by the
  // program's own words.
  ASSERT_EQ(QueryServiceStatus(svc, &st), 0u);
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);

  r = Ctl({"stop", "Test Walker"});
  EXPECT_EQ(r.status, 0) << "a stopped service";
  EXPECT_EQ(r.out, kDone);

  // A stop of a stopped service counts as done, but a pause of one can't be reached from there and
  // ends with 70.
  r = Ctl({"pause", "Test Walker"});
  EXPECT_EQ(r.status, 70) << "pause of a stopped service";
  EXPECT_EQ(r.out, CodeMessage(u8"変更できませんでした。", 70, ERROR_SERVICE_NOT_ACTIVE));
}

TEST_F(TvsvcctlTest, AServiceThatStaysPendingEndsWith70WithinTheBound) {
  // Nothing in the test opens this gate, so the service never gets past its pending start.
  Create("stuck", "Test Stuck", "--gate tvsvcctl-never");
  // The wait is cut to 2 seconds by the environment. The limit of 30 checked below leaves ample
  // room for a slow machine while still catching a wait that ignores the setting.
  auto r = Ctl({"start", "/s", "stuck"}, {"TAVO_SERVICE_WAIT_SECONDS=2"});
  EXPECT_EQ(r.status, 70);
  EXPECT_EQ(r.out, CodeMessage(u8"変更できませんでした。", 70, ERROR_SERVICE_REQUEST_TIMEOUT));
  EXPECT_LT(r.seconds, 30);
  // Giving up the wait doesn't take back the start: the service is still pending afterwards.
  EXPECT_EQ(Ctl({"status", "/s", "stuck"}).out, "SERVICE_START_PENDING\n");
}

TEST_F(TvsvcctlTest, BadInputEndsWith50AndChangesNothing) {
  ScHandle svc = Create("walker", "Test Walker");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The system error expected in the message: 0 where the arguments themselves are refused,
    // ERROR_SERVICE_DOES_NOT_EXIST where they are well formed but the lookup finds no service.
    unsigned detail;
  };
  // The limits are tested just past their edge: a machine name of 16 characters, where a computer
  // name has at most 15, and a service name of 261. A service name given without /s is looked up
  // as a display name, so "walker" isn't found although that service exists.
  const Case kCases[] = {
      {"one argument", {"start"}, 0},
      {"six arguments", {"start", "Test Walker", "a", "b", "c", "d"}, 0},
      {"unknown option", {"/x", "start", "Test Walker"}, 0},
      {"/s twice", {"/s", "/s", "start", "walker"}, 0},
      {"/m: twice", {"/m:A", "/m:B", "start", "Test Walker"}, 0},
      {"/m: of 16 characters", {"/m:ABCDEFGHIJKLMNOP", "start", "Test Walker"}, 0},
      {"/m: without a name", {"/m:", "start", "Test Walker"}, 0},
      {"unknown command", {"begin", "Test Walker"}, 0},
      {"no name", {"/s", "start"}, 0},
      {"empty name", {"start", ""}, 0},
      {"name too long", {"start", std::string(261, 'n')}, 0},
      {"missing display name", {"start", "No Such Service"}, ERROR_SERVICE_DOES_NOT_EXIST},
      {"service name without /s", {"start", "walker"}, ERROR_SERVICE_DOES_NOT_EXIST},
      {"missing service name", {"/s", "status", "nosuch"}, ERROR_SERVICE_DOES_NOT_EXIST},
      {"uninstall of another service", {"/s", "uninstall", "walker"}, 0},
  };
  // With the product key present, the uninstall case is refused for its service name. Without the
  // key it would end with 53 and not reach that check.
  WriteProductInfo(install_dir(), "07.20");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Ctl(c.args);
    EXPECT_EQ(r.status, 50);
    // A name the machine has no service of is said as such before the
    // message of the code.
    std::string said;
    if (c.detail == ERROR_SERVICE_DOES_NOT_EXIST) {
      // Works because the lookup cases that use /s put it first and all of them put the name last.
      // A new case with another order needs a change here.
      const bool by_service = c.args[0] == "/s";
      said = U8(by_service ? u8"サービス名(" : u8"サービス表示名(") + c.args.back() + U8(u8")のサービスが") +
             ComputerName() + U8(u8"にありません。\n");
    }
    EXPECT_EQ(r.out, said + CodeMessage(u8"パラメータの指定が誤っています。", 50, c.detail));
  }
  // The service was stopped at the beginning, so a single bad command that got through to a start
  // would show here.
  SERVICE_STATUS st;
  ASSERT_EQ(QueryServiceStatus(svc, &st), 0u);
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED) << "nothing was started";

  // Help is given with status 0 even when another argument follows. The two checks after it pin
  // the beginning and the end of the text, not the middle.
  auto r = Ctl({"/?", "anything"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out.rfind(U8(u8"サービスを制御します。\n使い方：tvsvcctl ［オプション］ 制御要求種別 サービス表示名\n"), 0),
      0u);
  EXPECT_TRUE(r.out.ends_with(U8(u8"  サービス表示名     制御したいサービスのサービス表示名を指定\n")));
}

// Follows the settings of one service through an uninstall and an install: set unusual values,
// remove the service, find them in the backup key, install, and compare. Each part needs the one
// before it.
TEST_F(TvsvcctlTest, UninstallKeepsTheSettingsInTheBackupKeyAndInstallBringsThemBack) {
  ASSERT_EQ(WriteProductInfo(install_dir(), "07.20"), 0u);
  const std::string key = std::string(kServicesKey) + "\\tvpulsesvc";
  const std::string backup = std::string(kServicesKey) + "\\Baktvpulsesvc";
  {
    // The inner block closes this handle before the uninstall. A service deleted while a handle to
    // it is open stays marked for deletion, and the later lookups would still find it.
    ScHandle svc = Create("tvpulsesvc", "TAVO/Pulsix Service");
    ASSERT_EQ(StartService(svc), 0u);
    ASSERT_EQ(WaitServiceState(svc, SERVICE_RUNNING), 0u);
    // A disabled start type and a named account are not what a plain install would choose, so
    // finding them again proves they came from the backup. The service itself is still running
    // when the uninstall comes.
    ServiceConfigChange change;
    change.start_type = SERVICE_DISABLED;
    change.service_start_name = "tavouser";
    ASSERT_EQ(ChangeServiceConfig(svc, change), 0u);
  }
  {
    // Values of two types in a subkey show that the backup takes the whole tree and not just the
    // values of the service key.
    RegKey params;
    ASSERT_EQ(params.Create(RegRoot::LocalMachine, key + "\\Parameters"), 0u);
    ASSERT_EQ(params.SetString("Level", "3"), 0u);
    ASSERT_EQ(params.SetDword("Count", 7), 0u);
  }
  RegKey before;
  ASSERT_EQ(before.Open(RegRoot::LocalMachine, key), 0u);
  // Kept to compare with the path after the install, since the key it is read from goes away in
  // between.
  std::string image;
  ASSERT_EQ(before.GetString("ImagePath", &image), 0u);
  before.Close();

  auto r = Ctl({"/s", "uninstall", "tvpulsesvc"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  ScHandle h;
  EXPECT_EQ(OpenService(scm_, "tvpulsesvc", SERVICE_QUERY_STATUS, &h), ERROR_SERVICE_DOES_NOT_EXIST);
  RegKey bak;
  ASSERT_EQ(bak.Open(RegRoot::LocalMachine, backup + "\\Parameters"), 0u);
  DWORD count = 0;
  EXPECT_EQ(bak.GetDword("Count", &count), 0u);
  EXPECT_EQ(count, 7u);
  bak.Close();
  // The backup lies beside the real services under the same parent key and holds the display name,
  // yet a lookup by that name must not find it.
  std::string display;
  EXPECT_EQ(GetServiceKeyName(scm_, "TAVO/Pulsix Service", &display), ERROR_SERVICE_DOES_NOT_EXIST)
      << "the backup is no service";

  r = Ctl({"install", "ORVEX/TAVO Pulsix Service"});
  EXPECT_EQ(r.status, 50) << "a display name of the other product form";

  // The display name is given in small letters. The check of config.display_name below shows that
  // the registered spelling comes back, not the typed one.
  r = Ctl({"install", "tavo/pulsix service"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  ServiceConfig config;
  ASSERT_EQ(OpenService(scm_, "tvpulsesvc", SERVICE_QUERY_CONFIG, &h), 0u);
  ASSERT_EQ(QueryServiceConfig(h, &config), 0u);
  EXPECT_EQ(config.start_type, SERVICE_DISABLED) << "the saved start type is back";
  EXPECT_EQ(config.service_start_name, "tavouser");
  EXPECT_EQ(config.binary_path, image);
  EXPECT_EQ(config.display_name, "TAVO/Pulsix Service");
  RegKey after;
  ASSERT_EQ(after.Open(RegRoot::LocalMachine, key + "\\Parameters"), 0u);
  std::string level;
  EXPECT_EQ(after.GetString("Level", &level), 0u);
  EXPECT_EQ(level, "3");
  EXPECT_EQ(bak.Open(RegRoot::LocalMachine, backup), ERROR_FILE_NOT_FOUND) << "no backup key remains";

  // The service from the install above is still there, so this second install must fail.
  r = Ctl({"/s", "install", "tvpulsesvc"});
  EXPECT_EQ(r.status, 58) << "it exists already";
  EXPECT_EQ(r.out, CodeMessage(u8"システムの要求が失敗しました。", 58, ERROR_SERVICE_EXISTS));
}

TEST_F(TvsvcctlTest, InstallAndUninstallNeedTheProductKey) {
  // No product information is written in this test, so the run fails on the missing key before the
  // missing service matters.
  auto r = Ctl({"/s", "uninstall", "tvpulsesvc"});
  EXPECT_EQ(r.status, 53);
  EXPECT_EQ(r.out, CodeMessage(u8"インストール情報が取得できませんでした。", 53, ERROR_FILE_NOT_FOUND));
}

using TvsvcctlRemoteTest = tvtest::TwoMachinesTest;

TEST_F(TvsvcctlRemoteTest, ControlsAServiceOfTheOtherMachine) {
  // TAVO_BIN_DIR must be set for the run: a std::string can't be made from a null pointer.
  const std::string bin = std::getenv("TAVO_BIN_DIR");
  ScHandle scm;
  ASSERT_EQ(OpenSCManager("\\\\MACHB", "", SC_MANAGER_ALL_ACCESS, &scm), 0u);
  ServiceConfig c;
  c.service_name = "faraway";
  c.display_name = "Far Away";
  // The quotes keep a directory with blanks in one piece. The gate option is appended after the
  // closing quote further down, so it becomes an argument of the program.
  c.binary_path = "\"" + bin + "/tvscm_test_service\"";
  ScHandle svc;
  ASSERT_EQ(CreateService(scm, c, SERVICE_ALL_ACCESS, &svc), 0u);
  c.service_name = "farstuck";
  c.display_name = "Far Stuck";
  c.binary_path += " --gate tvsvcctl-never";
  ScHandle stuck;
  ASSERT_EQ(CreateService(scm, c, SERVICE_ALL_ACCESS, &stuck), 0u);
  const std::string ctl = bin + "/tvsvcctl";

  // The machine name is accepted with leading backslashes, in small letters and plain; the runs
  // below use each form once or more.
  auto r = tvcmdtest::Run(ctl, {"/m:\\\\MACHB", "start", "Far Away"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, U8(u8"Far Away サービスを開始します。\nFar Away サービスは正常に開始されました。\n") + kDone);
  EXPECT_EQ(WaitServiceState(svc, SERVICE_RUNNING), 0u);
  r = tvcmdtest::Run(ctl, {"/s", "/m:machb", "status", "faraway"});
  EXPECT_EQ(r.out, "SERVICE_RUNNING\n");
  r = tvcmdtest::Run(ctl, {"pause", "/m:MACHB", "Far Away"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(tvcmdtest::Run(ctl, {"/s", "/m:MACHB", "status", "faraway"}).out, "SERVICE_PAUSED\n");
  r = tvcmdtest::Run(ctl, {"/m:MACHB", "stop", "Far Away"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(WaitServiceState(svc, SERVICE_STOPPED), 0u);

  // Without /m: the command goes to the machine the test runs on, not to the one used last.
  r = tvcmdtest::Run(ctl, {"status", "Far Away"});
  EXPECT_EQ(r.status, 58) << "this machine runs no service manager";

  r = tvcmdtest::Run(ctl, {"/m:MACHB", "/s", "start", "farstuck"}, {"TAVO_SERVICE_WAIT_SECONDS=2"});
  EXPECT_EQ(r.status, 70);
  EXPECT_EQ(r.out, CodeMessage(u8"変更できませんでした。", 70, ERROR_SERVICE_REQUEST_TIMEOUT));
  // The pending service would outlive the other machine's hostd.
  SERVICE_STATUS_PROCESS sp;
  // The process id is checked because kill with 0 would signal the test's own process group. The
  // id is valid here since the other machine is a network namespace, which doesn't separate
  // process ids.
  if (QueryServiceStatusEx(stuck, &sp) == 0 && sp.dwProcessId != 0) {
    ::kill(static_cast<pid_t>(sp.dwProcessId), SIGKILL);
  }

  // The message names the machine that was asked, not the one the command runs on.
  r = tvcmdtest::Run(ctl, {"/m:MACHB", "/s", "start", "nosuch"});
  EXPECT_EQ(r.status, 50);
  EXPECT_EQ(r.out, U8(u8"サービス名(nosuch)のサービスがMACHBにありません。\n") +
                       CodeMessage(u8"パラメータの指定が誤っています。", 50, ERROR_SERVICE_DOES_NOT_EXIST));
}

}  // namespace
