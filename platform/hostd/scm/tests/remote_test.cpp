// The service control manager of another machine, reached through its
// hostd: two network-namespace machines, each with its own root and hostd.
#include <pwd.h>

#include <cstdlib>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/auth/auth.h"
#include "platform/error/error.h"
#include "platform/service/service.h"
#include "tests/support/machine_root.h"
#include "tests/support/netns.h"
#include "tests/support/require.h"

namespace {

using namespace platform;

// Sets up two machines and drives the service manager of the second from the first. SetUp starts
// hostd on machine 1 only and then enters machine 0, so a service reached under the name MACHB has
// crossed to the other machine. The test creates, starts, stops and deletes a service there
// through the ordinary client calls, and WaitFor bridges the gap between a request's return and
// the state it leads to.
class RemoteScmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = tvtest::NetnsUnavailableReason();
    TV_REQUIRE(why.empty()) << why;
    std::string c;
    TV_REQUIRE(MakeCredential("probe", &c).ok()) << "munged is not running";
    std::string error;
    ASSERT_TRUE(machines_.Create(dir_.path(), &error)) << error;
    ASSERT_TRUE(machines_.StartHostd(1, &error)) << error;
    ASSERT_TRUE(machines_.Enter(0, &error)) << error;
  }

  static DWORD WaitFor(const ScHandle& h, DWORD state) {
    // 6000 rounds of 5 ms give about 30 seconds. A failed query ends the wait at once with its own
    // error, so ERROR_TIMEOUT means the queries worked but the state never showed.
    for (int i = 0; i < 6000; ++i) {
      SERVICE_STATUS s;
      DWORD e = QueryServiceStatus(h, &s);
      if (e != 0) return e;
      if (s.dwCurrentState == state) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ERROR_TIMEOUT;
  }

  tvtest::TempDir dir_;
  tvtest::TwoMachines machines_;
};

TEST_F(RemoteScmTest, AdministratorStartsAndQueriesAServiceOfTheOtherMachine) {
  const std::string log = dir_.path() + "/remote.log";
  ScHandle scm;
  ASSERT_EQ(OpenSCManager("\\\\MACHB", "", SC_MANAGER_ALL_ACCESS, &scm), 0u);
  // The leading backslashes are taken off the name; further down the bare form MACHB is used as
  // well.
  EXPECT_EQ(scm.machine(), "MACHB");
  ServiceConfig c;
  c.service_name = "faraway";
  c.binary_path = "\"" + std::string(std::getenv("TAVO_BIN_DIR")) + "/tvscm_test_service\" --log \"" + log + "\"";
  ScHandle svc;
  ASSERT_EQ(CreateService(scm, c, SERVICE_ALL_ACCESS, &svc), 0u);
  ASSERT_EQ(StartService(svc, {"Quorin"}), 0u);
  ASSERT_EQ(WaitFor(svc, SERVICE_RUNNING), 0u);
  SERVICE_STATUS_PROCESS s;
  ASSERT_EQ(QueryServiceStatusEx(svc, &s), 0u);
  EXPECT_NE(s.dwProcessId, 0u);
  EXPECT_EQ(tvtest::ReadFile(log), "start faraway Quorin\n");

  // The service is the other machine's: this machine's manager has none.
  ScHandle local;
  // SetUp started no hostd on this machine, so the open may fail, and then there is nothing to
  // compare.
  if (OpenSCManager("", "", SC_MANAGER_CONNECT, &local) == 0) {
    ScHandle h;
    EXPECT_EQ(OpenService(local, "faraway", SERVICE_QUERY_STATUS, &h), ERROR_SERVICE_DOES_NOT_EXIST);
  }

  // A plain user of this machine may look but not act.
  if (::getpwnam("tavouser") != nullptr) {
    // Each return code from 10 to 15 marks the step that went wrong, and 0 means that all of them
    // held.
    int code = machines_.RunAs(0, "tavouser", [] {
      ScHandle m;
      if (OpenSCManager("MACHB", "", SC_MANAGER_ALL_ACCESS, &m) != ERROR_ACCESS_DENIED) return 10;
      if (OpenSCManager("MACHB", "", SC_MANAGER_CONNECT, &m) != 0) return 11;
      ScHandle h;
      if (OpenService(m, "faraway", SERVICE_START, &h) != ERROR_ACCESS_DENIED) return 12;
      if (OpenService(m, "faraway", SERVICE_QUERY_STATUS, &h) != 0) return 13;
      SERVICE_STATUS st;
      if (QueryServiceStatus(h, &st) != 0 || st.dwCurrentState != SERVICE_RUNNING) return 14;
      if (ControlService(h, SERVICE_CONTROL_STOP, &st) != ERROR_ACCESS_DENIED) return 15;
      return 0;
    });
    EXPECT_EQ(code, 0);
  }

  SERVICE_STATUS st;
  ASSERT_EQ(ControlService(svc, SERVICE_CONTROL_STOP, &st), 0u);
  ASSERT_EQ(WaitFor(svc, SERVICE_STOPPED), 0u);
  ASSERT_EQ(DeleteService(svc), 0u);
}

}  // namespace
