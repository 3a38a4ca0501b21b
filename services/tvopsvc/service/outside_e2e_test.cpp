// The real tvopsvc in an instance: a second instance refuses to start, the
// power pipe's power-off waits for the power-off tool's job, refuses new
// jobs and runs the recorded power-off action, start-up jobs run at start,
// the service log names the parts that started, and the machine's own
// queue of a fresh instance has its default rights.
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/job_record.h"
#include "libs/common/records/names.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/registry.h"
#include "services/tvopsvc/outside/power_manager.h"
#include "tests/support/instance.h"

namespace {

using common::tagTAV_LOGINFO;
using opsvc::PowerRecord;

const TAVO_DWORD kWaitMs = tvtest::TimeLimitMs(60000);

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Nap(int ms) {
  pollfd none{-1, 0, 0};
  ::poll(&none, 0, ms);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class OutsidePartsTest : public tvtest::InstanceTest {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = instance().dir() + "/" + name;
    tvtest::WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  TAVO_DWORD Throw(const std::string& command, TAVO_DWORD* job_no) {
    THROWINFO t{};
    t.dwSize = sizeof t;
    t.dwPriority = TAVO_PRIORITY_NORMAL;
    std::strncpy(t.szCommand, command.c_str(), sizeof t.szCommand - 1);
    std::strncpy(t.szWorkFolder, "/tmp", sizeof t.szWorkFolder - 1);
    return TavoThrowJob(".", &t, job_no);
  }
  bool WaitStatus(TAVO_DWORD job_no, TAVO_DWORD status, tagTAV_LOGINFO* rec) {
    const long long deadline = NowMs() + kWaitMs;
    while (NowMs() < deadline) {
      if (TavoGetJobInfo(".", static_cast<TAVO_LONG>(job_no), rec) == 0 && rec->Status == status && rec->StartTime != 0)
        return true;
      Nap(50);
    }
    return false;
  }
  // One request on the power pipe; the reply code, or 0 when there was none.
  static TAVO_DWORD Power(TAVO_DWORD code, const std::string& machine = "", TAVO_DWORD job = 0) {
    platform::NamedPipe pipe;
    if (platform::OpenNamedPipe(opsvc::kPowerPipeName, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0,
                                &pipe) != 0)
      return 0;
    (void)pipe.SetReadMode(platform::PIPE_READMODE_MESSAGE);
    PowerRecord r{};
    r.code = code;
    std::strncpy(r.machine, machine.c_str(), sizeof r.machine - 1);
    r.job_no = job;
    platform::DWORD n = 0;
    if (pipe.Write(&r, sizeof r, &n) != 0) return 0;
    PowerRecord reply{};
    if (pipe.Read(&reply, sizeof reply, &n) != 0) return 0;
    return reply.code;
  }
};

TEST_F(OutsidePartsTest, SecondInstanceRefusesBeforeItTouchesTheLiveService) {
  TAVO_DWORD job = 0;
  ASSERT_EQ(Throw(Script("long.sh", "sleep 30\n"), &job), 0u);
  tagTAV_LOGINFO rec{};
  ASSERT_TRUE(WaitStatus(job, common::kJobStatusRunning, &rec));
  std::string out;
  const long long started = NowMs();
  EXPECT_EQ(instance().RunProgram({"tvopsvc", "-console"}, &out), 3);
  EXPECT_LT(NowMs() - started, 20000);
  EXPECT_NE(out.find("already runs"), std::string::npos) << out;
  EXPECT_NE(instance().ServiceLog().find("SERVICE NOT STARTED"), std::string::npos);
  Nap(500);
  // The live service goes on: its job still runs, and it takes new ones.
  EXPECT_TRUE(instance().Running("tvopsvc"));
  ASSERT_EQ(TavoGetJobInfo(".", static_cast<TAVO_LONG>(job), &rec), 0u);
  EXPECT_EQ(rec.Status, common::kJobStatusRunning) << "not marked as lost";
  TAVO_DWORD second = 0;
  EXPECT_EQ(Throw(Script("short.sh", "exit 0\n"), &second), 0u);
  EXPECT_EQ(instance().ServiceLog().find("CATCH THE STOP EVENT"), std::string::npos);
  TavoControlJob(".", 0, static_cast<TAVO_LONG>(job));
}

TEST_F(OutsidePartsTest, PowerOffWaitsForTheToolsJobRefusesJobsAndSwitchesOff) {
  const std::string record = instance().root() + "/power.log";
  const std::string server = instance().server_name();
  TAVO_DWORD other = 0;
  ASSERT_EQ(Throw(Script("other.sh", "sleep 60\n"), &other), 0u);
  tagTAV_LOGINFO rec{};
  ASSERT_TRUE(WaitStatus(other, common::kJobStatusRunning, &rec));
  // The power-control product may not switch off while a job runs.
  EXPECT_EQ(Power(opsvc::kPowerAskDisconnect), opsvc::kPowerRefused);
  // A plain user is no power-control product: even a forced notice is
  // refused and changes nothing.
  ASSERT_TRUE(tvtest::LookupUser("tavouser", nullptr, nullptr)) << "the test user tavouser is missing";
  EXPECT_EQ(
      tvtest::RunAsUser(
          "tavouser", [](void*) -> int { return Power(opsvc::kPowerForcedDisconnect) == opsvc::kPowerRefused ? 0 : 1; },
          nullptr),
      0);
  TAVO_DWORD still = 0;
  EXPECT_EQ(Throw(Script("still.sh", "exit 0\n"), &still), 0u) << "no power-off began";
  // The power-off tool runs as a job and asks for its machine.
  const std::string gate = instance().dir() + "/tool-may-end";
  TAVO_DWORD tool = 0;
  ASSERT_EQ(Throw(Script("TVOFF", "while [ ! -e " + gate + " ]; do sleep 0.1; done\n"), &tool), 0u);
  ASSERT_TRUE(WaitStatus(tool, common::kJobStatusRunning, &rec));
  EXPECT_EQ(Power(opsvc::kPowerToolOff, "NOSUCH", tool), opsvc::kPowerRefused);
  EXPECT_EQ(Power(opsvc::kPowerToolOff, server, tool), opsvc::kPowerAccepted);
  // While it waits for the tool's job, no other job is taken.
  TAVO_DWORD refused = 0, code = 0;
  const long long deadline = NowMs() + kWaitMs;
  while (NowMs() < deadline && (code = Throw(Script("late.sh", "exit 0\n"), &refused)) == 0) Nap(50);
  EXPECT_EQ(code, 0x60000020u);
  Nap(300);
  EXPECT_EQ(ReadAll(record).find("poweroff"), std::string::npos) << "switched off before the tool's job ended";
  ASSERT_EQ(TavoGetJobInfo(".", static_cast<TAVO_LONG>(other), &rec), 0u);
  EXPECT_EQ(rec.Status, common::kJobStatusRunning);
  // The tool's job ends: the other jobs are ended and the machine goes off
  // through hostd, which records it here.
  tvtest::WriteFile(gate, "");
  const long long off_deadline = NowMs() + kWaitMs;
  while (NowMs() < off_deadline && ReadAll(record).find("poweroff force=1") == std::string::npos) Nap(100);
  EXPECT_NE(ReadAll(record).find("poweroff force=1"), std::string::npos) << ReadAll(record);
  JOBINFO info{};
  info.dwSize = sizeof info;
  const long long ended_by = NowMs() + 20000;
  EXPECT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(other), &info, kWaitMs), 0u);
  EXPECT_LT(NowMs(), ended_by) << "the other job was ended, not left to finish";
  EXPECT_EQ(info.dwStatus, common::kJobStatusTerminated);
  // A cancel lets jobs start again.
  EXPECT_EQ(Power(opsvc::kPowerCancelDisconnect), opsvc::kPowerAccepted);
  TAVO_DWORD again = 0;
  EXPECT_EQ(Throw(Script("again.sh", "exit 0\n"), &again), 0u);
}

class StartupJobsTest : public OutsidePartsTest {
 protected:
  void BeforeStart() override {
    const std::string folder = instance().install() + "/startup";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    marker_ = instance().dir() + "/started-by-startup";
    const std::string job = folder + "/hello";
    tvtest::WriteFile(job, "#!/bin/sh\necho x >> " + marker_ + "\n");
    ::chmod(job.c_str(), 0755);
    tvtest::WriteFile(folder + "/notes.jic", "#!/bin/sh\necho x >> " + marker_ + ".jic\n");
    ::chmod((folder + "/notes.jic").c_str(), 0755);
  }
  std::string marker_;
};

TEST_F(StartupJobsTest, FilesOfTheStartupFolderRunOnceAtStart) {
  const long long deadline = NowMs() + kWaitMs;
  while (NowMs() < deadline && ReadAll(marker_).empty()) Nap(100);
  EXPECT_EQ(ReadAll(marker_), "x\n") << instance().ServiceLog();
  EXPECT_TRUE(ReadAll(marker_ + ".jic").empty()) << "a .jic file is no job";
  EXPECT_NE(instance().ServiceLog().find("ALL TAVO SERVER'S THREADS STARTED"), std::string::npos)
      << instance().ServiceLog();
}

// Balance by processor use: the collector runs.
class BalanceByCpuTest : public OutsidePartsTest {
 protected:
  void BeforeStart() override {
    platform::RegKey key;
    ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\TVOPSVC\\PERFORM"),
              0u);
    ASSERT_EQ(key.SetDword("AutoJobInfo", 0), 0u);
    ASSERT_EQ(key.SetDword("SamplingTime", 1), 0u);
  }
};

TEST_F(BalanceByCpuTest, ServiceLogNamesThePartsThatStarted) {
  const std::string log = instance().ServiceLog();
  for (const char* step : {"START PERFORMANCE COLLECTOR", "DETECT STARTUP JOB", "START DR-OKA LISTENER",
                           "START INTER-SERVER LISTENER", "START ORVEX/DAWS LISTENER"}) {
    EXPECT_NE(log.find(step), std::string::npos) << step;
    EXPECT_EQ(log.find(std::string(step) + ": NOT PART OF THIS SERVICE"), std::string::npos) << step;
  }
  EXPECT_NE(log.find("ALL COMMON THREADS STARTED"), std::string::npos) << log;
  EXPECT_NE(log.find("ALL TAVO SERVER'S THREADS STARTED"), std::string::npos) << log;
}

TEST_F(OutsidePartsTest, OwnQueueOfAFreshInstanceHasItsDefaultRight) {
  const std::string server = instance().server_name();
  platform::RegKey key;
  ASSERT_EQ(key.Open(platform::RegRoot::LocalMachine,
                     std::string(common::kRegProductKey) + "\\TavSecurity\\" + server + "\\" + server + "\\Users"),
            0u);
  platform::DWORD right = 0;
  ASSERT_EQ(key.GetDword("*Everyone", &right), 0u);
  EXPECT_EQ(right, 2u);
}

}  // namespace
