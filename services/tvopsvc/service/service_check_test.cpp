// The service check of another running machine: its operation service is
// asked through that machine's service manager (its hostd), and only a
// service that stopped or is stopping counts as down; one that is pausing
// or continuing still runs its jobs.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/auth/auth.h"
#include "platform/error/error.h"
#include "platform/service/service.h"
#include "services/tvopsvc/service/controller_links.h"
#include "services/tvopsvc/service/service_log.h"
#include "services/tvopsvc/service/service_property.h"
#include "services/tvopsvc/service/trace.h"
#include "tests/support/machine_root.h"
#include "tests/support/netns.h"
#include "tests/support/require.h"

namespace opsvc {
namespace {

using namespace platform;

// Polls every 5 ms, 6000 times at most, so it gives up after about 30 s. Returns 0 once the state
// is seen and a query error at once. A state that comes and goes between two polls is missed, so
// the pending states waited for below must last longer than that.
DWORD WaitFor(const ScHandle& h, DWORD state) {
  for (int i = 0; i < 6000; ++i) {
    SERVICE_STATUS s;
    if (DWORD e = QueryServiceStatus(h, &s)) return e;
    if (s.dwCurrentState == state) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ERROR_TIMEOUT;
}

TEST(ServiceCheckTest, AServicePausingOrContinuingStillRuns) {
  std::string why = tvtest::NetnsUnavailableReason();
  TV_REQUIRE(why.empty()) << why;
  std::string credential;
  TV_REQUIRE(MakeCredential("probe", &credential).ok()) << "munged is not running";
  tvtest::TempDir dir;
  tvtest::TwoMachines machines;
  std::string error;
  ASSERT_TRUE(machines.Create(dir.path(), &error)) << error;
  ASSERT_TRUE(machines.StartHostd(1, &error)) << error;
  // The manager was started on machine 1 and the test goes on from machine 0, so the calls to
  // MACHB below ask another machine.
  ASSERT_TRUE(machines.Enter(0, &error)) << error;

  ScHandle scm;
  ASSERT_EQ(OpenSCManager("MACHB", "", SC_MANAGER_ALL_ACCESS, &scm), 0u);
  ServiceConfig c;
  c.service_name = "tvopsvc";
  // The path is quoted so that a blank in the folder does not split it; the switch stays outside
  // the quotes.
  c.binary_path = "\"" + std::string(std::getenv("TAVO_BIN_DIR")) + "/tvscm_test_service\" --pending";
  ScHandle svc;
  ASSERT_EQ(CreateService(scm, c, SERVICE_ALL_ACCESS, &svc), 0u);

  ControllerLinks links;
  // Created but not yet started, the service is known to the manager as stopped, which counts as
  // down.
  EXPECT_FALSE(links.ServiceCheck("MACHB")) << "stopped";
  ASSERT_EQ(StartService(svc, {}), 0u);
  ASSERT_EQ(WaitFor(svc, SERVICE_RUNNING), 0u);
  EXPECT_TRUE(links.ServiceCheck("MACHB")) << "running";
  SERVICE_STATUS st;
  ASSERT_EQ(ControlService(svc, SERVICE_CONTROL_PAUSE, &st), 0u);
  ASSERT_EQ(WaitFor(svc, SERVICE_PAUSE_PENDING), 0u);
  EXPECT_TRUE(links.ServiceCheck("MACHB")) << "pause pending";
  // Continue is sent while the pause is still pending; the test never waits for a completed pause.
  ASSERT_EQ(ControlService(svc, SERVICE_CONTROL_CONTINUE, &st), 0u);
  ASSERT_EQ(WaitFor(svc, SERVICE_CONTINUE_PENDING), 0u);
  EXPECT_TRUE(links.ServiceCheck("MACHB")) << "continue pending";
  ASSERT_EQ(ControlService(svc, SERVICE_CONTROL_STOP, &st), 0u);
  ASSERT_EQ(WaitFor(svc, SERVICE_STOPPED), 0u);
  EXPECT_FALSE(links.ServiceCheck("MACHB")) << "stopped again";
  EXPECT_EQ(DeleteService(svc), 0u);
}

// A machine whose service manager cannot be reached is asked as often as
// CheckErrorRetryCount allows, each retry traced with its number, then
// counts as stopped.
class ServiceCheckTraceTest : public tvtest::MachineRootTest {};

TEST_F(ServiceCheckTraceTest, EachRetryOfAnUnreachableManagerIsTraced) {
  SetProgramDir(install_dir());
  // The folder is set and the INI written before TraceInit runs.
  tvtest::WriteFile(install_dir() + "/TVOPSVC.INI", "[Debug]\nTrace2=1\n");
  TraceInit();
  TraceWrite("open");
  ServiceValues& v = Property().mutable_values_for_test();
  // v refers to the values the whole process shares, so a copy is kept and put back before the
  // trace is examined. Otherwise later tests would run with these retry settings.
  const ServiceValues saved = v;
  // Two retries give the lines numbered 1 and 2, then the failure line; a line numbered 3 would
  // mean one attempt too many.
  v.check_error_retry_count = 2;
  v.check_error_retry_interval = 1;
  ControllerLinks links;
  EXPECT_FALSE(links.ServiceCheck("NOSUCHMACHINE"));
  v = saved;
  const std::string trace = tvtest::ReadFile(install_dir() + "/TVLSTRACE.TXT");
  SetProgramDir("");
  for (const char* line : {"[ServiceCheck] マシンNOSUCHMACHINEのOpenScManagerリトライ[1回目]",
                           "[ServiceCheck] マシンNOSUCHMACHINEのOpenScManagerリトライ[2回目]",
                           "[ServiceCheck] マシンNOSUCHMACHINEのOpenScManager失敗"}) {
    EXPECT_NE(trace.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(trace.find("リトライ[3回目]"), std::string::npos);
}

}  // namespace
}  // namespace opsvc
