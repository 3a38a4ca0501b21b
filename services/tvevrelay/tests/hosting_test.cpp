// The operation service hosts the relay: a job's event sent to the running
// service reaches a waiter on its machine, and the service's stop removes
// the relay's objects again.
#include <sys/stat.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "platform/base/machine.h"
#include "platform/ini/ini.h"
#include "platform/path/path.h"
#include "platform/socket/socket.h"
#include "tests/support/instance.h"

namespace tvtest {
namespace {

class Hosting : public InstanceTest {
 protected:
  InstanceOptions Options() override {
    port_ = FreeTcpPort();
    InstanceOptions o;
    std::string keys = "[EventInfo]\r\nPort=" + std::to_string(port_) + "\r\n";
    o.service_ini = keys;
    o.extra_suite_ini = keys + "[Socket]\r\nErrorRetry=2\r\nErrorRetryInterval=1\r\n";
    return o;
  }
  int port_ = 0;
};

TEST_F(Hosting, TheServiceRelaysAnEventToAWaiterOfItsMachine) {
  const std::string area = platform::JoinPath(platform::MachineRunDir(), "evrelay", "TAVO_EVENT_MAP");
  struct stat st {};
  ASSERT_EQ(::stat(area.c_str(), &st), 0) << "the service started no relay";
  auto waiter = std::async(std::launch::async, [] {
    char msg[65] = {}, id[5] = {};
    platform::DWORD r = TavoReceiveEvent("*", nullptr, nullptr, nullptr, msg, id, 30);
    return r == 0 ? std::string(id) + ":" + std::string(msg, 6) : "error " + std::to_string(r);
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(TavoSendEvent(nullptr, nullptr, "HOST", "hosted"), 0u);
    if (waiter.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
  }
  EXPECT_EQ(waiter.get(), "HOST:hosted");
  instance().Stop();
  EXPECT_NE(::stat(area.c_str(), &st), 0) << "the relay's area outlived the service";
}

// An instance made with no relay settings of the test's: its relay listens
// on the instance's own port, the one its senders use, never on the host's
// usual one, and an event goes through.
class DefaultHosting : public InstanceTest {};

TEST_F(DefaultHosting, TheRelayOfAnInstanceUsesItsOwnPort) {
  const std::string suite_ini = instance().install() + "/TAVO.INI";
  const std::string service_ini = instance().install() + "/TVOPSVC.INI";
  const platform::UINT port = platform::GetPrivateProfileInt("EventInfo", "Port", 0, suite_ini.c_str());
  ASSERT_NE(port, 0u) << "TAVO.INI names no relay port";
  EXPECT_NE(port, platform::kEvRelayFallbackPort);
  EXPECT_EQ(platform::GetPrivateProfileInt("EventInfo", "Port", 0, service_ini.c_str()), port)
      << "the relay listens on another port than its senders use";
  auto waiter = std::async(std::launch::async, [] {
    char msg[65] = {}, id[5] = {};
    platform::DWORD r = TavoReceiveEvent("OWN", nullptr, nullptr, nullptr, msg, id, 30);
    return r == 0 ? std::string(msg, 3) : "error " + std::to_string(r);
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(TavoSendEvent(nullptr, nullptr, "OWN", "own"), 0u);
    if (waiter.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
  }
  EXPECT_EQ(waiter.get(), "own");
}

}  // namespace
}  // namespace tvtest
