// The monitor's session against the real tvopsvc of an instance, through
// the gateway library: the job list and the queue window show the jobs the
// job log and the queue hold; hold, release, move and kill from the
// monitor reach the service and the next poll shows the new state; search
// and CSV find the jobs.
#include <time.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "monitor/core/monitor_session.h"
#include "monitor/core/search.h"
#include "opsvc/client/test_client_pipe.h"
#include "tests/support/instance.h"

namespace monitor {
namespace {

using opsvc::client::testing::Body;
using opsvc::client::testing::ClientPipe;
using opsvc::client::testing::HelloBody;
using opsvc::client::testing::Rec;

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class MonitorE2eTest : public tvtest::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    instance().Activate();
  }
  std::unique_ptr<MonitorSession> Session() {
    SessionOptions o;
    o.server = instance().server_name();
    o.rights_server = o.server;
    o.computer = o.server;
    o.user = "root";
    o.timeout_ms = 30000;
    return std::make_unique<MonitorSession>(o, MakeGatewayChannel());
  }
  // Polls until pred holds for the session's stores (the monitor's cycle).
  bool PollUntil(MonitorSession& s, const std::function<bool()>& pred) {
    const long long end = NowMs() + 60000;
    while (NowMs() < end) {
      if (!s.Poll(false)) return false;
      if (pred()) return true;
      ::usleep(200000);
    }
    return false;
  }
};

const QueueEntry* Queued(const MonitorSession& s, DWORD job) {
  for (const QueueEntry& q : s.queued())
    if (q.job_no == job) return &q;
  return nullptr;
}

TEST_F(MonitorE2eTest, ListsAndControlsOfQueuedRunningAndEndedJobs) {
  // A queue of multiplicity 1, so that a second job waits.
  {
    ClientPipe c;
    ASSERT_TRUE(c.ok());
    Rec r;
    ASSERT_TRUE(c.Ask(1, HelloBody("", "TWTCH"), &r));
    ASSERT_EQ(r.id(), 256u);
    Body q(3444);
    q.U32(0, 1).U32(8, 1).U32(12, 5).U32(16, 1).Text(20, instance().server_name()).Text(3420, "MONQ");
    q.U32(3436, 1).U32(3440, 1);
    ASSERT_TRUE(c.Ask(49, q, &r));
    ASSERT_EQ(r.id(), 305u) << instance().ServiceLog();
  }
  auto s = Session();
  ASSERT_TRUE(s->Connect()) << s->failure().message << " " << s->failure().what;
  EXPECT_NE(s->permission() & 3, 0u);
  Submission job{"MONQ", "/bin/sleep", "60", "monbiz", "/tmp"};
  const ControlResult a = s->Submit(job);
  ASSERT_TRUE(a.accepted) << std::hex << a.code << " " << a.detail;
  job.parameters = "30";
  const ControlResult b = s->Submit(job);
  ASSERT_TRUE(b.accepted);
  const ControlResult c = s->Submit(job);
  ASSERT_TRUE(c.accepted);
  const DWORD running = a.code, waiting = b.code, third = c.code;

  ASSERT_TRUE(PollUntil(*s, [&] {
    const QueueEntry* r = Queued(*s, running);
    const QueueEntry* w = Queued(*s, waiting);
    return r && w && Queued(*s, third) && r->state == 1 && w->state == 0;
  })) << s->failure().what << instance().ServiceLog();
  EXPECT_EQ(Queued(*s, waiting)->queue, "MONQ");
  EXPECT_EQ(Queued(*s, waiting)->job_name, "sleep");

  // Hold and release from the monitor.
  ASSERT_TRUE(s->Send({Control::Hold, waiting, "MONQ"}).accepted);
  ASSERT_TRUE(PollUntil(*s, [&] { return Queued(*s, waiting) && Queued(*s, waiting)->state == 2; }));
  ASSERT_TRUE(s->Send({Control::Release, waiting, "MONQ"}).accepted);
  ASSERT_TRUE(PollUntil(*s, [&] { return Queued(*s, waiting) && Queued(*s, waiting)->state == 0; }));

  // Move the third job before the second within its queue.
  ASSERT_TRUE(s->Send({Control::Move, third, "MONQ", "", waiting}).accepted);
  ASSERT_TRUE(PollUntil(*s, [&] {
    std::size_t pt = 0, pw = 0;
    for (std::size_t i = 0; i < s->queued().size(); ++i) {
      if (s->queued()[i].job_no == third) pt = i + 1;
      if (s->queued()[i].job_no == waiting) pw = i + 1;
    }
    return pt && pw && pt < pw;
  })) << "the moved job stands before the other";

  // Kill the running job: the job list shows it force-ended.
  ASSERT_TRUE(s->Send({Control::Kill, running}).accepted);
  ASSERT_TRUE(PollUntil(*s, [&] {
    const JobEntry* j = s->jobs().Find(running);
    return j && j->state == 2;
  })) << instance().ServiceLog();
  const JobEntry* j = s->jobs().Find(running);
  EXPECT_EQ(j->queue, "MONQ");
  EXPECT_EQ(j->job_name, "sleep");
  EXPECT_GT(j->end, 0u);

  // Search by the job's business and state; the CSV holds the row.
  SearchCondition cond;
  cond.business = TextCondition::Parse("MON*");
  cond.state = 2;
  const auto found = SelectJobs(cond, s->jobs().Copy(), s->max_jobs());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].job_no, running);
  EXPECT_NE(JobsCsv(found, false).find("," + std::to_string(running) + "\r\n"), std::string::npos);

  // A clean end of the other jobs.
  s->Send({Control::Kill, third});
  s->Send({Control::Kill, waiting});
}

}  // namespace
}  // namespace monitor
