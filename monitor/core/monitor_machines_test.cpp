// The monitor on a running machine of a system (network namespaces, each
// machine with its own instance and hostd) watches the server: its job
// list and queue window show the server's jobs, reached through the
// server's hostd, and a kill from it ends the job there.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "api/tavo.h"
#include "monitor/core/monitor_session.h"
#include "tests/support/require.h"
#include "tests/support/suite_machines.h"

namespace monitor {
namespace {

using tvtest::SuiteMachines;

class MonitorMachinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = tvtest::NetnsUnavailableReason();
    TV_REQUIRE(why.empty()) << why;
    TV_REQUIRE(::access("/run/munge", F_OK) == 0) << "munged is not running";
    ::chmod(tmp_.path().c_str(), 0755);
    machines_ = std::make_unique<SuiteMachines>(tmp_.path());
    tvtest::SuiteMachinesOptions o;
    o.queues = {{"MONNQ", 1, {"MACHB"}, 2}};
    ASSERT_EQ(machines_->Create(o), "");
    ASSERT_EQ(machines_->StartAll(), "");
  }
  tvtest::TempDir tmp_;
  std::unique_ptr<SuiteMachines> machines_;
};

TEST_F(MonitorMachinesTest, AMonitorOnAnotherMachineShowsTheServersJobs) {
  // A job on the server, submitted there.
  ASSERT_EQ(machines_->Use(SuiteMachines::kServer), "");
  THROWINFOEX info;
  std::memset(&info, 0, sizeof info);
  info.dwSize = sizeof info;
  info.dwPriority = 2;
  std::snprintf(info.szMachineName, sizeof info.szMachineName, "%s", machines_->name(0).c_str());
  std::snprintf(info.szQueueName, sizeof info.szQueueName, "MONNQ");
  std::snprintf(info.szCommand, sizeof info.szCommand, "/bin/sleep");
  std::snprintf(info.szParameters, sizeof info.szParameters, "60");
  std::snprintf(info.szWorkFolder, sizeof info.szWorkFolder, "/tmp/");
  std::snprintf(info.szJobName, sizeof info.szJobName, "remotebiz");
  TAVO_DWORD job = 0;
  ASSERT_EQ(TavoThrowJobEx(nullptr, &info, &job), 0u);

  // The monitor on MACHC, which runs no job of that queue.
  ASSERT_EQ(machines_->Use(2), "");
  SessionOptions so;
  so.server = machines_->name(SuiteMachines::kServer);
  so.rights_server = so.server;
  so.computer = machines_->name(2);
  so.user = "root";
  so.timeout_ms = 30000;
  EXPECT_EQ(ClientPipeName(so.server, so.computer), "\\\\" + so.server + "\\pipe\\tavoCLN");
  MonitorSession s(so, MakeGatewayChannel());
  ASSERT_TRUE(s.Connect()) << s.failure().message << " " << s.failure().what;
  bool seen = false;
  for (int i = 0; i < 150 && !seen; ++i) {
    ASSERT_TRUE(s.Poll(i == 0)) << s.failure().message << " " << s.failure().what;
    const JobEntry* j = s.jobs().Find(job);
    seen = j != nullptr && j->queue == "MONNQ" && j->business == "remotebiz";
    if (!seen) ::usleep(200000);
  }
  ASSERT_TRUE(seen) << "the server's job in the remote monitor's job list";
  bool named = false;
  for (const QueueName& q : s.queue_names()) named = named || q.name == "MONNQ";
  EXPECT_TRUE(named) << "the server's queues in the queue window";
  ASSERT_TRUE(s.Send({Control::Kill, job}).accepted);
  bool ended = false;
  for (int i = 0; i < 150 && !ended; ++i) {
    ASSERT_TRUE(s.Poll(false));
    const JobEntry* j = s.jobs().Find(job);
    ended = j && !IsActiveJobState(j->state);
    if (!ended) ::usleep(200000);
  }
  EXPECT_TRUE(ended) << "the kill from the remote monitor ended the job";
  s.Disconnect();
  EXPECT_EQ(machines_->Use(SuiteMachines::kServer), "");
}

}  // namespace
}  // namespace monitor
