// The monitor on a running machine of a system (network namespaces, each
// machine with its own instance and hostd) watches the server: its job
// list and queue window show the server's jobs, reached through the
// server's hostd, and a kill from it ends the job there; its hidden-job
// list and the jobs' output files live on the server's share and are
// reached through the server's hostd.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "gui/tvmonitor/core/hidden_jobs.h"
#include "gui/tvmonitor/core/monitor_session.h"
#include "gui/tvmonitor/core/stdout_pager.h"
#include "libs/TAVO/tavo.h"
#include "platform/netapi/netapi.h"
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
  // A job of the server's queue MONNQ, submitted as the caller on the
  // machine in use.
  TAVO_DWORD Submit(const char* command, const char* parameters, const char* business, TAVO_DWORD* job) {
    THROWINFOEX info;
    std::memset(&info, 0, sizeof info);
    info.dwSize = sizeof info;
    info.dwPriority = 2;
    std::snprintf(info.szMachineName, sizeof info.szMachineName, "%s", machines_->name(0).c_str());
    std::snprintf(info.szQueueName, sizeof info.szQueueName, "MONNQ");
    std::snprintf(info.szCommand, sizeof info.szCommand, "%s", command);
    std::snprintf(info.szParameters, sizeof info.szParameters, "%s", parameters);
    std::snprintf(info.szWorkFolder, sizeof info.szWorkFolder, "/tmp/");
    std::snprintf(info.szJobName, sizeof info.szJobName, "%s", business);
    return TavoThrowJobEx(nullptr, &info, job);
  }
  // A monitor session on the given machine, watching the server as user.
  SessionOptions MonitorOn(int machine, const char* user) {
    SessionOptions so;
    so.server = machines_->name(SuiteMachines::kServer);
    so.rights_server = so.server;
    so.computer = machines_->name(machine);
    so.user = user;
    so.timeout_ms = 30000;
    return so;
  }

  tvtest::TempDir tmp_;
  std::unique_ptr<SuiteMachines> machines_;
};

TEST_F(MonitorMachinesTest, AMonitorOnAnotherMachineShowsTheServersJobs) {
  // A job on the server, submitted there.
  ASSERT_EQ(machines_->Use(SuiteMachines::kServer), "");
  TAVO_DWORD job = 0;
  ASSERT_EQ(Submit("/bin/sleep", "60", "remotebiz", &job), 0u);

  // The monitor on MACHC, which runs no job of that queue.
  ASSERT_EQ(machines_->Use(2), "");
  SessionOptions so = MonitorOn(2, "root");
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

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(MonitorMachinesTest, HiddenJobsAndOutputFilesAreKeptOnTheServersShare) {
  // The server's share TAVSOUT, made in the server's share table.
  const std::string folder = tmp_.path() + "/tavsout";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(machines_->Use(SuiteMachines::kServer), "");
  platform::ShareInfo share;
  share.name = "TAVSOUT";
  share.path = folder;
  ASSERT_EQ(platform::NetShareAdd("", share), 0u);
  TAVO_DWORD job = 0;
  ASSERT_EQ(Submit("/bin/true", "", "hidebiz", &job), 0u);

  // The monitor on MACHC sees the job, then hides it.
  ASSERT_EQ(machines_->Use(2), "");
  SessionOptions so = MonitorOn(2, "root");
  MonitorSession s(so, MakeGatewayChannel());
  ASSERT_TRUE(s.Connect()) << s.failure().message << " " << s.failure().what;
  bool seen = false;
  for (int i = 0; i < 150 && !seen; ++i) {
    ASSERT_TRUE(s.Poll(i == 0)) << s.failure().message << " " << s.failure().what;
    seen = s.jobs().Find(job) != nullptr;
    if (!seen) ::usleep(200000);
  }
  ASSERT_TRUE(seen);
  s.Disconnect();

  const std::string path = HiddenJobFilePath(so.server, "");
  std::vector<DWORD> jobs;
  std::int64_t read_time = 0, written_time = 0;
  DWORD error = 0;
  ASSERT_EQ(ReadHiddenJobFile(path, 1000, &jobs, &read_time, &error), HiddenIo::Missing) << error;
  HiddenJobList list;
  list.Set(jobs);
  ASSERT_TRUE(list.Add(job));
  std::string why;
  ASSERT_TRUE(WriteHiddenJobFile(path, list.jobs(), &written_time, &why)) << why;
  char record[16];
  std::snprintf(record, sizeof record, "%010u\r\n", static_cast<unsigned>(job));
  EXPECT_EQ(Slurp(folder + "/NoDspJob.dat"), record) << "the list is on the server";
  EXPECT_NE(::access((machines_->instance(2).root() + "/NoDspJob.dat").c_str(), F_OK), 0);
  EXPECT_EQ(HiddenFileTime(path), written_time) << "the monitor's own write is no change";
  ASSERT_EQ(ReadHiddenJobFile(path, 1000, &jobs, &read_time), HiddenIo::Ok);
  EXPECT_EQ(jobs, std::vector<DWORD>{job});

  // Another monitor, on MACHB, hides one more; the first sees the change
  // and the backup holds the list before it.
  ASSERT_EQ(machines_->Use(1), "");
  ASSERT_EQ(ReadHiddenJobFile(path, 1000, &jobs, nullptr), HiddenIo::Ok);
  list.Set(jobs);
  list.Add(job + 1000);
  ASSERT_TRUE(WriteHiddenJobFile(path, list.jobs(), nullptr, &why)) << why;
  EXPECT_EQ(Slurp(folder + "/NoDspJob.bak"), record);
  ASSERT_EQ(machines_->Use(2), "");
  EXPECT_NE(HiddenFileTime(path), written_time);
  ASSERT_EQ(ReadHiddenJobFile(path, 1000, &jobs, nullptr), HiddenIo::Ok);
  EXPECT_EQ(jobs, (std::vector<DWORD>{job, job + 1000}));

  // A plain user's monitor reads the list but may not change a folder it
  // cannot write: the write fails (message 901) and the list stays.
  TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "user tavouser is missing";
  const std::string before = Slurp(folder + "/NoDspJob.dat");
  const int code = machines_->net().RunAs(2, "tavouser", [path] {
    std::vector<DWORD> got;
    if (ReadHiddenJobFile(path, 1000, &got, nullptr) != HiddenIo::Ok || got.size() != 2) return 10;
    std::string reason;
    if (WriteHiddenJobFile(path, {1}, nullptr, &reason)) return 11;
    return reason.empty() ? 12 : 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Slurp(folder + "/NoDspJob.dat"), before);

  // A job's output file on the server's share, paged from MACHC.
  std::string out;
  for (int i = 0; out.size() < 150000; ++i) out += "output line " + std::to_string(i) + "\n";
  std::ofstream(folder + "/J0000042.tmp", std::ios::binary) << out;
  std::ofstream(folder + "/named.tmp", std::ios::binary) << "\\\\" << so.server << "\\TAVSOUT\\J0000042.tmp\r\nrest";
  const std::string output = StdoutFilePath("\\\\" + so.server + "\\TAVSOUT\\", "J0000042");
  int message = -1;
  EXPECT_EQ(StdoutSourcePath("\\\\" + so.server + "\\TAVSOUT\\", "named", true, &message), output)
      << "a named file's path read from the server";
  EXPECT_EQ(message, 0);
  StdoutPager pager;
  ASSERT_EQ(pager.Open(output), OpenResult::Ok);
  std::string shown = pager.text();
  const std::string first = shown;
  EXPECT_EQ(first.back(), '\n');
  while (pager.Next()) shown += pager.text();
  EXPECT_EQ(pager.page(), 3);
  EXPECT_TRUE(shown == out) << "every byte once, in order";
  ASSERT_TRUE(pager.Prev());
  ASSERT_TRUE(pager.Prev());
  EXPECT_TRUE(pager.text() == first);
  std::ofstream(folder + "/J0000042.tmp", std::ios::binary | std::ios::app) << std::string(70000, 'g');
  ASSERT_TRUE(pager.Refresh());
  EXPECT_TRUE(pager.has_next()) << "the file grew on the server";
  ASSERT_TRUE(pager.Discard());
  EXPECT_NE(::access((folder + "/J0000042.tmp").c_str(), F_OK), 0) << "deleted on the server";
  EXPECT_EQ(pager.Open(output), OpenResult::Missing);
  EXPECT_EQ(machines_->Use(SuiteMachines::kServer), "");
}

}  // namespace
}  // namespace monitor
