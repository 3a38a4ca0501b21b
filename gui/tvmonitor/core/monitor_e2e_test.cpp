// The monitor's session against the real tvopsvc of an instance, through
// the gateway library: the job list and the queue window show the jobs the
// job log and the queue hold; hold, release, move and kill from the
// monitor reach the service and the next poll shows the new state; search
// and CSV find the jobs.
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "gui/tvmonitor/core/monitor_session.h"
#include "gui/tvmonitor/core/search.h"
#include "platform/text/text.h"
#include "services/tvopsvc/client/test_client_pipe.h"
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

  ASSERT_TRUE(PollUntil(*s,
                        [&] {
                          const QueueEntry* r = Queued(*s, running);
                          const QueueEntry* w = Queued(*s, waiting);
                          return r && w && Queued(*s, third) && r->state == 1 && w->state == 0;
                        }))
      << s->failure().what << instance().ServiceLog();
  EXPECT_EQ(Queued(*s, waiting)->queue, "MONQ");
  EXPECT_EQ(Queued(*s, waiting)->job_name, "sleep");

  // The service knows the monitor by the name it says ("GLEAM") and sends
  // its time with the job answer: a running job's elapsed time grows.
  ASSERT_TRUE(PollUntil(*s, [&] {
    const JobEntry* r = s->jobs().Find(running);
    return r && r->state == 0 && r->elapsed >= 1;
  })) << "a running job's elapsed time stays 0: no server time";
  const DWORD first_elapsed = s->jobs().Find(running)->elapsed;
  ::sleep(2);
  ASSERT_TRUE(s->Poll(false)) << s->failure().what;
  ASSERT_NE(s->jobs().Find(running), nullptr);
  EXPECT_GE(s->jobs().Find(running)->elapsed, first_elapsed + 1);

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
  (void)s->Send({Control::Kill, third});
  (void)s->Send({Control::Kill, waiting});
}

// What a plain user's monitor finds, run as that user (exit code 0 when
// every check held, else the number of the check that failed).
struct PlainMonitor {
  std::string server;
  DWORD root_job = 0, own_job = 0;
};
int PlainMonitorChild(void* arg) {
  auto* p = static_cast<PlainMonitor*>(arg);
  SessionOptions o;
  o.server = o.rights_server = o.computer = p->server;
  o.user = "tavouser";
  o.timeout_ms = 30000;
  MonitorSession s(o, MakeGatewayChannel());
  if (!s.Connect()) return 1;
  // The right to see other users' jobs (and name them in a search) is not his.
  if ((s.permission() & 0x40) != 0) return 2;
  if (!s.may_submit()) return 3;
  bool own_seen = false;
  for (int i = 0; i < 100 && !own_seen; ++i) {
    if (!s.Poll(i == 0)) return 4;
    for (const QueueEntry& q : s.queued()) {
      if (q.job_no == p->root_job) return 5;
      if (!platform::EqualsNoCase(q.user, "tavouser")) return 6;
      own_seen = own_seen || q.job_no == p->own_job;
    }
    if (!own_seen) ::usleep(200000);
  }
  if (!own_seen) return 7;
  for (std::size_t i = 0; i < s.jobs().size(); ++i)
    if (s.jobs().at(i).job_no == p->root_job) return 8;
  // Root's job cannot be killed or held from his monitor.
  if (s.Send({Control::Kill, p->root_job}).accepted) return 9;
  if (s.Send({Control::Hold, p->root_job, "MONQ"}).accepted) return 10;
  // His own job he holds.
  if (!s.Send({Control::Hold, p->own_job, "MONQ"}).accepted) return 11;
  return 0;
}

int UnknownMonitorChild(void* arg) {
  SessionOptions o;
  o.server = o.rights_server = o.computer = *static_cast<std::string*>(arg);
  o.user = "tavoadmin";
  o.timeout_ms = 30000;
  MonitorSession s(o, MakeGatewayChannel());
  if (s.Connect()) return 1;
  const int m = s.failure().message;
  return s.failure().fatal && (m == 203 || m == 204 || m == 205) ? 0 : 2;
}

// Submits a job through a monitor session of the calling user; the job
// number goes to a file (exit codes are small).
struct SubmitAs {
  std::string server, file, business, seconds;
};
int SubmitChild(void* arg) {
  auto* o = static_cast<SubmitAs*>(arg);
  SessionOptions so;
  so.server = so.rights_server = so.computer = o->server;
  const passwd* pw = ::getpwuid(::geteuid());
  so.user = pw ? pw->pw_name : "";
  so.timeout_ms = 30000;
  MonitorSession s(so, MakeGatewayChannel());
  if (!s.Connect()) return 10 + s.failure().message % 100;
  const ControlResult r = s.Submit({"MONQ", "/bin/sleep", o->seconds, o->business, "/tmp"});
  if (!r.accepted) return 2;
  FILE* f = std::fopen(o->file.c_str(), "we");
  if (!f) return 3;
  std::fprintf(f, "%u", r.code);
  std::fclose(f);
  return 0;
}

int QueueChild(void* arg) {
  const std::string& server = *static_cast<std::string*>(arg);
  ClientPipe c;
  if (!c.ok()) return 1;
  Rec r;
  if (!c.Ask(1, HelloBody("", "TWTCH"), &r)) return 2;
  Body q(3444);
  q.U32(0, 1).U32(8, 1).U32(12, 5).U32(16, 1).Text(20, server).Text(3420, "MONQ");
  q.U32(3436, 1).U32(3440, 1);
  if (!c.Ask(49, q, &r) || r.id() != 305u) return 3;
  return 0;
}

TEST_F(MonitorE2eTest, APlainUserSeesAndControlsOnlyWhatTheRightsStoreAllows) {
  for (const char* u : {"tavouser", "tavoadmin"})
    if (!tvtest::LookupUser(u, nullptr, nullptr)) FAIL() << "the test user " << u << " is missing";
  // Every pipe of this test is used in a child process: the pipe layer's
  // completion thread does not survive a fork, so this process touches no
  // pipe before its children are made.
  std::string server = instance().server_name();
  ASSERT_EQ(tvtest::RunAsUser("root", &QueueChild, &server), 0) << instance().ServiceLog();
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x403, {"MONQ"}));
  auto job_of = [&](const char* user, const char* business, const char* seconds) {
    // A file the user may write; removed once read.
    SubmitAs o{server, "/tmp/tvm_job_" + std::string(user) + "_" + std::to_string(::getpid()), business, seconds};
    std::remove(o.file.c_str());
    const int rc = tvtest::RunAsUser(user, &SubmitChild, &o);
    EXPECT_EQ(rc, 0) << user << instance().ServiceLog();
    DWORD job = 0;
    if (FILE* f = std::fopen(o.file.c_str(), "re")) {
      if (std::fscanf(f, "%u", &job) != 1) job = 0;
      std::fclose(f);
    }
    std::remove(o.file.c_str());
    return job;
  };
  // Root's job runs; the plain user's waits behind it.
  PlainMonitor p;
  p.server = server;
  p.root_job = job_of("root", "rootbiz", "60");
  p.own_job = job_of("tavouser", "ownbiz", "30");
  ASSERT_NE(p.root_job, 0u);
  ASSERT_NE(p.own_job, 0u);
  EXPECT_EQ(tvtest::RunAsUser("tavouser", &PlainMonitorChild, &p), 0) << instance().ServiceLog();
  EXPECT_EQ(tvtest::RunAsUser("tavoadmin", &UnknownMonitorChild, &server), 0)
      << "a user the rights store does not know gets no monitor";
  // Root sees both and ends them.
  auto root = Session();
  ASSERT_TRUE(root->Connect());
  ASSERT_TRUE(PollUntil(*root, [&] { return Queued(*root, p.own_job) != nullptr; }));
  EXPECT_NE(root->permission() & 0x40, 0u);
  (void)root->Send({Control::Kill, p.root_job});
  (void)root->Send({Control::Delete, p.own_job, "MONQ"});
}

}  // namespace
}  // namespace monitor
