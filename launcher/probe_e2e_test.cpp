// The launcher's probe against the real operation service of an instance:
// the service's hello reply gives this release's version and the
// installation folder as the client folder.
#include <gtest/gtest.h>

#include "launcher/startup.h"
#include "platform/text/text.h"
#include "tests/support/instance.h"

namespace launcher {
namespace {

class LauncherProbeE2eTest : public tvtest::InstanceTest {};

TEST_F(LauncherProbeE2eTest, ProbesTheServiceAndChoosesTheInstallationFolder) {
  instance().Activate();
  StartupHooks hooks;
  hooks.channels = [] { return monitor::MakeGatewayChannel(); };
  std::vector<std::string> shown;
  hooks.show = [&](const Message& m) { shown.push_back(m.tag); };
  StartupState s;
  ASSERT_TRUE(RunStartup("-SERVER " + instance().server_name(), hooks, &s))
      << (shown.empty() ? "" : shown.back());
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(s.server_version, "07.20");
  EXPECT_EQ(s.generation, 7);
  EXPECT_EQ(s.current_server, platform::UpperAscii(instance().server_name()));
  EXPECT_EQ(s.client_folder, instance().install() + "/");
  EXPECT_EQ(IconSet(s).size(), 5u);
  // The service stopped: the launcher tells so and ends.
  instance().StopDaemon("tvopsvc");
  StartupState gone;
  shown.clear();
  EXPECT_FALSE(RunStartup("-SERVER " + instance().server_name(), hooks, &gone));
  EXPECT_EQ(shown, std::vector<std::string>{"E021"});
}

}  // namespace
}  // namespace launcher
