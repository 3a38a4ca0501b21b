// Fixtures of the tests that control services: a service control manager
// run in the test process on the test's own machine root, with services of
// the build's test service program, and two network-namespace machines with
// hostd on the second (MACHB), the test entered into the first. Header
// only: the tests that use it link tvhostd_scm and tvp_service (and
// tv_netns and tvp_auth for the two machines).
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "platform/hostd/scm/manager.h"
#include "platform/service/service.h"
#include "tests/support/machine_root.h"

namespace tvtest {

// Waits (30 s at most) until the service is in state; 0 or the error.
inline platform::DWORD WaitServiceState(const platform::ScHandle& h, platform::DWORD state) {
  for (int i = 0; i < 6000; ++i) {
    platform::SERVICE_STATUS s;
    platform::DWORD e = platform::QueryServiceStatus(h, &s);
    if (e != 0) return e;
    if (s.dwCurrentState == state) return 0;
    ::usleep(5000);
  }
  return platform::ERROR_TIMEOUT;
}

class LocalServiceManagerTest : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    manager_ = std::make_unique<hostd::scm::ServiceManager>();
    hostd::scm::ManagerOptions options;
    options.stop_timeout_ms = 5000;
    ASSERT_EQ(manager_->Start(options), 0u);
    ASSERT_EQ(platform::OpenSCManager("", "", platform::SC_MANAGER_ALL_ACCESS, &scm_), 0u);
  }
  void TearDown() override {
    scm_.Close();
    if (manager_) manager_->Stop();
    manager_.reset();
    MachineRootTest::TearDown();
  }

  // A service running the build's tvscm_test_service with options.
  platform::ScHandle CreateTestService(const std::string& name, const std::string& display = {},
                                       const std::string& options = {}, std::vector<std::string> dependencies = {}) {
    platform::ServiceConfig c;
    c.service_name = name;
    c.display_name = display;
    c.binary_path = "\"" + BinDir() + "/tvscm_test_service\" " + options;
    c.dependencies = std::move(dependencies);
    platform::ScHandle h;
    EXPECT_EQ(platform::CreateService(scm_, c, platform::SERVICE_ALL_ACCESS, &h), 0u) << name;
    return h;
  }

  std::unique_ptr<hostd::scm::ServiceManager> manager_;
  platform::ScHandle scm_;
};

}  // namespace tvtest
