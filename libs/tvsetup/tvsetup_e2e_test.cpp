// The setup library on a fresh machine root: the suite's services are
// registered, started and stopped under the machine's service manager, a
// job runs through the services started that way, and removal leaves no
// service key and no share behind.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libs/tvsetup/tvsetup.h"
#include "platform/error/error.h"
#include "platform/netapi/netapi.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "tests/support/instance.h"

namespace {

using namespace platform;

struct Text {
  char buf[TVIST_TEXT_SIZE] = {};
  operator char*() { return buf; }
  std::string str() const { return buf; }
};

// hostd and the job daemon as the instance runs them; the two services
// through the setup library.
class SetupInstallTest : public tvtest::InstanceTest {
 protected:
  tvtest::InstanceOptions Options() override {
    tvtest::InstanceOptions o;
    o.daemons = {"hostd", "tvjobdaemon"};
    return o;
  }
  DWORD State(const char* name) {
    ScHandle scm, svc;
    SERVICE_STATUS st;
    if (OpenSCManager("", "", SC_MANAGER_CONNECT, &scm) != 0) return 0;
    if (OpenService(scm, name, SERVICE_QUERY_STATUS, &svc) != 0) return 0;
    if (QueryServiceStatus(svc, &st) != 0) return 0;
    return st.dwCurrentState;
  }
  bool WaitRunning(const char* name) {
    for (int i = 0; i < tvtest::TimeLimitMs(60000) / 100; ++i) {
      if (State(name) == SERVICE_RUNNING) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  bool KeyExists(const std::string& path) {
    RegKey k;
    return k.Open(RegRoot::LocalMachine, path) == 0;
  }
};

TEST_F(SetupInstallTest, ServicesInstalledStartedStoppedAndRemovedWithoutTrace) {
  const std::string install = instance().install();
  const std::string services = kServicesKey;
  Text t;
  // Start on demand, so that the service manager starts them when asked.
  ASSERT_EQ(TVIST_SetTavoWatchService1(install.c_str(), "", "", 1, 10, 1, t), 0) << t.str();
  ASSERT_EQ(TVIST_SetTvPlanService1(install.c_str(), 1, 10, 1, t), 0) << t.str();
  ASSERT_EQ(TVIST_SetTavoEventLog(install.c_str(), 1, t), 0) << t.str();
  const std::string out = install + "/OUT";
  std::filesystem::create_directories(out);
  char share[256] = {};
  ASSERT_EQ(TVIST_CreateShare(out.c_str(), "TAVOOUT", share, t), 0) << t.str();
  ASSERT_EQ(TVIST_SetFileSecurityTavo(install.c_str(), t), 0) << t.str();
  EXPECT_TRUE(KeyExists(services + "\\tvopsvc"));

  // Starting the schedule service starts the operation service it
  // depends on.
  ASSERT_EQ(TVIST_StartTvPlanService(1, 0, t), 0) << t.str();
  ASSERT_TRUE(WaitRunning("tvopsvc")) << instance().DaemonOutput("hostd");
  ASSERT_TRUE(WaitRunning("tvplansvc")) << instance().DaemonOutput("hostd");
  ASSERT_TRUE(instance().WaitServiceLog("SERVICE RUNNING")) << instance().ServiceLog();
  EXPECT_EQ(TVIST_TavoWatchServiceStatus(t), 4) << t.str();

  // A job through the services the manager runs.
  const std::string job = instance().dir() + "/job.sh";
  tvtest::WriteFile(job, "#!/bin/sh\necho installed\nexit 4\n");
  ::chmod(job.c_str(), 0755);
  std::string text;
  EXPECT_EQ(instance().RunProgram({"tvsubmit", job}, &text), 4) << text;
  EXPECT_NE(text.find("installed"), std::string::npos) << text;

  // The event-driven job service beside them, and the uninstaller's hooks
  // that stop and remove it.
  ASSERT_EQ(TVIST_SetDrivenService1(install.c_str(), 1, 10, 1, t), 0) << t.str();
  ASSERT_EQ(TVIST_StartDrivenService(1, 0, t), 0) << t.str();
  ASSERT_TRUE(WaitRunning("tvpulsesvc")) << instance().DaemonOutput("hostd");
  EXPECT_EQ(UninstInitialize(0, 0, 0), 0);
  EXPECT_EQ(State("tvpulsesvc"), SERVICE_STOPPED);
  EXPECT_EQ(UninstUnInitialize(0, 0, 0), 0);
  EXPECT_FALSE(KeyExists(services + "\\tvpulsesvc"));

  // The uninstaller's order: the schedule service, then the operation
  // service, then the registrations and the share.
  EXPECT_EQ(TVIST_StopTvPlanService(1, 0, t), 0) << t.str();
  EXPECT_EQ(TVIST_StopTavoWatchService(1, 0, t), 0) << t.str();
  EXPECT_EQ(State("tvopsvc"), SERVICE_STOPPED);
  EXPECT_NE(instance().ServiceLog().find("SERVICE STOPPED"), std::string::npos);
  EXPECT_EQ(TVIST_DeleteTvPlanService(1, 0, t), 0) << t.str();
  EXPECT_EQ(TVIST_DeleteTavoWatchService(1, 0, t), 0) << t.str();
  EXPECT_EQ(TVIST_DeleteShare(out.c_str(), t), 0) << t.str();
  EXPECT_FALSE(KeyExists(services + "\\tvopsvc"));
  EXPECT_FALSE(KeyExists(services + "\\tvplansvc"));
  std::vector<ShareInfo> shares;
  ASSERT_EQ(NetShareEnum("", &shares), 0u);
  EXPECT_TRUE(shares.empty());
}

}  // namespace
