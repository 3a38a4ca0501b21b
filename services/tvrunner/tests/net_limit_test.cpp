// The CPU-time limit of a job net: a net has no process of its own, so the
// limit is met by the CPU time of its boxes. The boxes are thrown to a fake
// server (the client API functions the engine finds in its host by name),
// and their running values reach the net as the derived-job notices of
// their engines would bring them.
#include <unistd.h>

#include <time.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/names.h"
#include "platform/pipe/pipe.h"
#include "services/tvrunner/engine.h"
#include "services/tvrunner/exports.h"
#include "services/tvrunner/tests/runner_fixture.h"

namespace {

using platform::DWORD;

// Armed by a test: the net job whose boxes the fake server takes, and the
// machine its engine runs on.
struct FakeServer {
  std::mutex mu;
  DWORD net_job = 0;
  std::string machine;
  std::vector<DWORD> box_ids;  // of the thrown boxes, in throw order
  struct Control {
    DWORD mode, job, code;
  };
  std::vector<Control> controls;
  int ends_delivered = 0;  // the forced ends the net's engine has taken
};
FakeServer g_server;

constexpr DWORD kFirstBoxJob = 9101;
constexpr DWORD kNoServer = 0x60000003;

}  // namespace

extern "C" __attribute__((visibility("default"))) TAVO_DWORD TavoThrowJobJS(const char* server, const void* record,
                                                                            TAVO_DWORD* job_no) {
  (void)server;
  std::lock_guard lock(g_server.mu);
  const auto* t = static_cast<const THROWINFOEX*>(record);
  if (g_server.net_job == 0 || t->dwParentJobNo != g_server.net_job) return kNoServer;
  g_server.box_ids.push_back(t->dwJobBoxId);
  *job_no = kFirstBoxJob + static_cast<DWORD>(g_server.box_ids.size()) - 1;
  return 0;
}

// As the server does: a forced end with a code of a job it runs on a
// machine goes back to that machine's engine (control mode 64).
extern "C" __attribute__((visibility("default"))) TAVO_DWORD TavoControlJobJC2(const char* server, TAVO_DWORD mode,
                                                                               TAVO_LONG job_no, TAVO_LONG exit_code) {
  const DWORD job = static_cast<DWORD>(job_no), code = static_cast<DWORD>(exit_code);
  (void)server;
  std::string machine;
  {
    std::lock_guard lock(g_server.mu);
    if (g_server.net_job == 0) return kNoServer;
    g_server.controls.push_back({mode, job, code});
    if (job != g_server.net_job) return 0x60000010;  // a box: not running anywhere here
    machine = g_server.machine;
  }
  std::thread([machine, job, code] {
    DWORD r = runner::JobControl(machine.c_str(), job, 64, code, true);
    std::lock_guard lock(g_server.mu);
    if (r == 0) ++g_server.ends_delivered;
  }).detach();
  return 0;
}

namespace runnertest {
namespace {

class NetLimitTest : public EngineTest {
 protected:
  void TearDown() override {
    {
      std::lock_guard lock(g_server.mu);
      g_server.net_job = 0;
      g_server.ends_delivered = 0;
    }
    EngineTest::TearDown();
  }
  template <typename F>
  bool Wait(F cond, int ms = 30000) {
    for (int waited = 0;; waited += 20) {
      {
        std::lock_guard lock(g_server.mu);
        if (cond()) return true;
      }
      if (waited > tvtest::TimeLimitMs(ms)) return false;
      ::usleep(20000);
    }
  }
  static int LimitRequests(DWORD net) {
    int n = 0;
    for (const auto& c : g_server.controls) n += c.mode == 3 && c.job == net && c.code == 0xFFFFFFFBu;
    return n;
  }
};

TEST_F(NetLimitTest, TheBoxesCpuTimeOverTheLimitEndsTheNetOnceWithTheTimeOutCode) {
  FakeStatusServer status;
  StartEngine();
  constexpr DWORD kNet = 61;
  {
    std::lock_guard lock(g_server.mu);
    g_server.net_job = kNet;
    g_server.machine = computer_;
  }
  const std::string net = tmp() + "/limit.jnt";
  tvtest::WriteFile(net,
                    "[NET_INFORMATION]\r\n  VERSION = R6.00\r\n  REVISION = 0001\r\n  STATUS = E\r\n"
                    "  FILENAME = limit.jnt\r\n\r\n[NET_ENVIRONMENT]\r\n\r\n[EXECUTION]\r\n"
                    "  BOX_NO = 1\r\n  #BOX = 1\r\n    EXEC = /bin/true\r\n\r\n");
  auto req = Request(kNet, net);
  req.CpuTimeLimit = 500;  // milliseconds
  ASSERT_EQ(TvExecJob(&req), 0u);
  ASSERT_TRUE(Wait([] { return !g_server.box_ids.empty(); })) << "the box was never thrown";
  const DWORD box = g_server.box_ids.front();
  // The engine's control pipe takes notices once it serves.
  ASSERT_EQ(platform::WaitNamedPipe(std::string("\\\\.\\pipe\\") + common::kPipeControl, 10000), 0u);
  ASSERT_EQ(runner::NotifyStart(computer_.c_str(), kNet, kFirstBoxJob, box, 0, ""), 0u);

  // The start is taken in the net's next round (within a second); running
  // values of the box count from then on. Below the limit nothing happens;
  // the box's figures then pass it.
  ::sleep(2);
  DWORD figures[5] = {0, 0, 200, 100, 300};  // memory min, max; user, kernel, total ms
  ASSERT_EQ(runner::TvNotifyJobInfo(computer_.c_str(), kNet, kFirstBoxJob, box, figures), 0u);
  ::sleep(3);
  {
    std::lock_guard lock(g_server.mu);
    EXPECT_EQ(LimitRequests(kNet), 0) << "the limit fired below it";
  }
  figures[2] = 500;
  figures[4] = 600;
  // On a busy machine the first figures can come before the net took the
  // start (they then count for nothing): start and figures again, as the
  // box's engine would send its next figures, until the limit fires.
  bool fired = false;
  for (int i = 0; i < 10 && !fired; ++i) {
    ASSERT_EQ(runner::NotifyStart(computer_.c_str(), kNet, kFirstBoxJob, box, 0, ""), 0u);
    ::sleep(2);
    ASSERT_EQ(runner::TvNotifyJobInfo(computer_.c_str(), kNet, kFirstBoxJob, box, figures), 0u);
    fired = Wait([] { return LimitRequests(kNet) > 0; }, 5000);
  }
  EXPECT_TRUE(fired) << "the net's CPU-time limit was not checked";

  // The server's end has reached the net's engine before the box ends as
  // killed, as the net's own passing it on would have it (a finish before
  // that would end the net as ended). The net ends terminated with -5,
  // asked once.
  ASSERT_TRUE(Wait([] { return g_server.ends_delivered > 0; })) << "the end never reached the net's engine";
  ASSERT_EQ(runner::NotifyFinish(computer_.c_str(), kNet, kFirstBoxJob, box, 2, 0xFFFFFFFBu, figures, ""), 0u);
  Notice term;
  ASSERT_TRUE(status.WaitFor(common::TAVO_MAILID_TERM, kNet, &term, 60000));
  EXPECT_EQ(term.end().ExitCode, 0xFFFFFFFBu);
  EXPECT_TRUE(runner::WaitJobThreadsIdle(30000));
  std::lock_guard lock(g_server.mu);
  EXPECT_EQ(LimitRequests(kNet), 1);
}

// With SumJobInfo 1 and IntervalOfJobStatus 10000 a running net sends its
// figures every ten seconds, its boxes' among them, before it ends.
TEST_F(NetLimitTest, RunningNetSendsItsFiguresAtTheirInterval) {
  SetSetting("SumJobInfo", 1);
  SetSetting("IntervalOfJobStatus", 10000);
  FakeStatusServer status;
  StartEngine();
  constexpr DWORD kNet = 63;
  {
    std::lock_guard lock(g_server.mu);
    g_server.net_job = kNet;
    g_server.machine = computer_;
  }
  const std::string net = tmp() + "/figures.jnt";
  tvtest::WriteFile(net,
                    "[NET_INFORMATION]\r\n  VERSION = R6.00\r\n  REVISION = 0001\r\n  STATUS = E\r\n"
                    "  FILENAME = figures.jnt\r\n\r\n[NET_ENVIRONMENT]\r\n\r\n[EXECUTION]\r\n"
                    "  BOX_NO = 1\r\n  #BOX = 1\r\n    EXEC = /bin/true\r\n\r\n");
  auto req = Request(kNet, net);
  ASSERT_EQ(TvExecJob(&req), 0u);
  ASSERT_TRUE(Wait([] { return !g_server.box_ids.empty(); })) << "the box was never thrown";
  const DWORD box = g_server.box_ids.front();
  ASSERT_EQ(platform::WaitNamedPipe(std::string("\\\\.\\pipe\\") + common::kPipeControl, 10000), 0u);
  DWORD figures[5] = {0, 0, 200, 100, 300};
  ASSERT_EQ(runner::NotifyStart(computer_.c_str(), kNet, kFirstBoxJob, box, 0, ""), 0u);
  ::sleep(1);
  ASSERT_EQ(runner::TvNotifyJobInfo(computer_.c_str(), kNet, kFirstBoxJob, box, figures), 0u);
  Notice perf;
  EXPECT_TRUE(status.WaitFor(common::TAVO_MAILID_PERF, kNet, &perf, 30000)) << "no figures while the net ran";
  if (!perf.bytes.empty()) {
    const auto& m = *reinterpret_cast<const common::TvStatusPerfMessage*>(perf.bytes.data());
    EXPECT_EQ(m.TotalTime, 300u);
  }
  ASSERT_EQ(runner::NotifyFinish(computer_.c_str(), kNet, kFirstBoxJob, box, 1, 0, figures, ""), 0u);
  EXPECT_TRUE(status.WaitFor(common::TAVO_MAILID_FINISH, kNet, nullptr, 60000));
  EXPECT_TRUE(runner::WaitJobThreadsIdle(30000));
}

// A box's running values that come before the net took its start, or
// before it took its end, never take their place: the start, the figures
// and the end arrive back to back (as from a quick box on a busy machine),
// and the net still sees its box end and ends itself.
TEST_F(NetLimitTest, RunningValuesNeverTakeThePlaceOfABoxsStartOrEnd) {
  FakeStatusServer status;
  StartEngine();
  constexpr DWORD kNet = 62;
  {
    std::lock_guard lock(g_server.mu);
    g_server.net_job = kNet;
    g_server.machine = computer_;
  }
  const std::string net = tmp() + "/quick.jnt";
  tvtest::WriteFile(net,
                    "[NET_INFORMATION]\r\n  VERSION = R6.00\r\n  REVISION = 0001\r\n  STATUS = E\r\n"
                    "  FILENAME = quick.jnt\r\n\r\n[NET_ENVIRONMENT]\r\n\r\n[EXECUTION]\r\n"
                    "  BOX_NO = 1\r\n  #BOX = 1\r\n    EXEC = /bin/true\r\n\r\n");
  auto req = Request(kNet, net);
  ASSERT_EQ(TvExecJob(&req), 0u);
  ASSERT_TRUE(Wait([] { return !g_server.box_ids.empty(); })) << "the box was never thrown";
  const DWORD box = g_server.box_ids.front();
  ASSERT_EQ(platform::WaitNamedPipe(std::string("\\\\.\\pipe\\") + common::kPipeControl, 10000), 0u);
  DWORD figures[5] = {0, 0, 20, 10, 30};
  ASSERT_EQ(runner::NotifyStart(computer_.c_str(), kNet, kFirstBoxJob, box, 0, ""), 0u);
  ASSERT_EQ(runner::TvNotifyJobInfo(computer_.c_str(), kNet, kFirstBoxJob, box, figures), 0u);
  ASSERT_EQ(runner::NotifyFinish(computer_.c_str(), kNet, kFirstBoxJob, box, 1, 0, figures, ""), 0u);
  Notice finish;
  EXPECT_TRUE(status.WaitFor(common::TAVO_MAILID_FINISH, kNet, &finish, 60000))
      << "the box's end was lost: the net never ended";
  {
    std::lock_guard lock(g_server.mu);
    g_server.net_job = 0;  // a net still waiting is stopped by the tear-down
  }
  EXPECT_TRUE(runner::WaitJobThreadsIdle(30000));
}

}  // namespace
}  // namespace runnertest
