// The launcher's probe against the real operation service of an instance
// (the service's hello reply gives this release's version and the
// installation folder as the client folder), and against a server on
// another machine, reached through that machine's hostd.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QTest>

#include "gui/tvlauncher/bar_window.h"
#include "gui/tvlauncher/startup.h"
#include "gui/tvlauncher/test_hello_pipe.h"
#include "platform/base/machine.h"
#include "platform/gui/program_start.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"
#include "platform/hostlink/transport.h"
#include "platform/process/process.h"
#include "platform/text/text.h"
#include "tests/support/instance.h"
#include "tests/support/two_machines_fixture.h"

namespace launcher {
namespace {

class LauncherProbeE2eTest : public tvtest::InstanceTest {};

// A program the test started, in a session of its own: its whole session
// is killed and the program reaped when the test leaves the scope, also
// when an assertion ends the test early, so no monitor of the instance
// outlives the test.
class StartedProgram {
 public:
  StartedProgram() = default;
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  ~StartedProgram() { End(); }
  std::int64_t* pid() { return &pid_; }
  // Kills the program's session and waits for the program; true once it
  // has been reaped.
  bool End() {
    if (pid_ <= 0) return true;
    const auto pid = static_cast<pid_t>(pid_);
    (void)::kill(-pid, SIGKILL);
    (void)::kill(pid, SIGKILL);
    const bool reaped = ::waitpid(pid, nullptr, 0) == pid;
    pid_ = 0;
    return reaped;
  }

 private:
  std::int64_t pid_ = 0;
};

TEST_F(LauncherProbeE2eTest, ProbesTheServiceAndChoosesTheInstallationFolder) {
  instance().Activate();
  StartupHooks hooks;
  hooks.channels = [] { return clientpipe::MakeGatewayChannel(); };
  std::vector<std::string> shown;
  hooks.show = [&](const Message& m) { shown.push_back(m.tag); };
  StartupState s;
  ASSERT_TRUE(RunStartup("-SERVER " + instance().server_name(), hooks, &s)) << (shown.empty() ? "" : shown.back());
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(s.server_version, "07.20");
  EXPECT_EQ(s.generation, 7);
  EXPECT_EQ(s.current_server, platform::UpperAscii(instance().server_name()));
  EXPECT_EQ(s.client_folder, instance().install() + "/");
  // The event manager is installed with the suite: its console is offered.
  EXPECT_EQ(IconSet(s).size(), 6u);
  EXPECT_EQ(LaunchFor(5, s).program, instance().install() + "/tvevconsole");

  // The monitor of the installation starts for the server; nothing else
  // runs in its place.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const Launch monitor = LaunchFor(0, s);
  EXPECT_EQ(monitor.program, instance().install() + "/tvmonitor");
  int argc = 1;
  char name[] = "tvl_probe_e2e_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  platform::gui::ProgramStarter starter;
  // The monitor is known by the id its start gave, never by its name: other
  // tests' instances have monitors for a server of the same name.
  StartedProgram started;
  ASSERT_EQ(starter.Start(ProgramOf(monitor), started.pid()), 0u);
  const auto pid = static_cast<DWORD>(*started.pid());
  ASSERT_GT(*started.pid(), 0);
  std::string line;
  for (int i = 0; i < 200 && line.find("tvmonitor") == std::string::npos; ++i) {
    line = platform::ProcessCommandLine(pid);
    if (line.find("tvmonitor") == std::string::npos) ::usleep(50000);
  }
  ASSERT_NE(line.find(instance().install() + "/tvmonitor"), std::string::npos) << line;
  EXPECT_NE(line.find("-SERVER " + s.current_server), std::string::npos) << line;
  EXPECT_EQ(line.find("-SUPER"), std::string::npos);
  EXPECT_TRUE(started.End()) << "the monitor ends with its session";
  // The service stopped: the launcher tells so and ends.
  instance().StopDaemon("tvopsvc");
  StartupState gone;
  shown.clear();
  EXPECT_FALSE(RunStartup("-SERVER " + instance().server_name(), hooks, &gone));
  EXPECT_EQ(shown, std::vector<std::string>{"E021"});
}

// The bar as it opens for a fresh instance's server.
TEST_F(LauncherProbeE2eTest, TheBarOfAFreshInstance) {
  instance().Activate();
  platform::gui::testing::App();
  StartupHooks hooks;
  hooks.channels = [] { return clientpipe::MakeGatewayChannel(); };
  StartupState s;
  ASSERT_TRUE(RunStartup("-SERVER " + instance().server_name(), hooks, &s));
  platform::gui::testing::RecordingEffects effects;
  BarWindow bar(s, effects, 10, 10);
  bar.show();
  QTest::qWait(50);
  EXPECT_TRUE(platform::gui::testing::SaveFirstHourShot(&bar, "tvlauncher"));
}

class LauncherRemoteProbeTest : public tvtest::TwoMachinesTest {};

TEST_F(LauncherRemoteProbeTest, TheServersPipeThroughItsHostdAndItsReportedName) {
  hostd::InstallRemoteTransports();
  std::string error;
  // Machine B's client pipe: a server that reports another name for itself
  // once, then confirms it.
  ASSERT_TRUE(machines_.Enter(1, &error)) << error;
  ASSERT_TRUE(platform::MakeDirs(platform::MachineRunDir()));
  HelloPipe server("\\\\.\\pipe\\tavoCLN", {{HelloPipe::Kind::kReply, Reply(256, "07.20", "MACHB-NODE")},
                                            {HelloPipe::Kind::kReply, Reply(256, "07.20", "MACHB-NODE", 2)}});
  ASSERT_TRUE(machines_.Enter(0, &error)) << error;
  StartupState s;
  s.computer = platform::ComputerName();
  s.user = "root";
  s.given_server = s.current_server = "MACHB";
  ProbeOptions o;
  o.reply_timeout_ms = 30000;
  const ProbeResult r = ProbeServer(
      &s, [] { return clientpipe::MakeGatewayChannel(); }, o);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(s.current_server, "MACHB-NODE");
  EXPECT_EQ(s.given_server, "MACHB");
  EXPECT_EQ(s.product_form, 2u);
  const auto hellos = server.Requests();
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hellos[1].data()) + 18), "MACHB-NODE");
}

}  // namespace
}  // namespace launcher
