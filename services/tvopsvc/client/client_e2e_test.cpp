// The client pipe against the real tvopsvc of an instance, with a client
// written from the protocol's record tables: the monitor's poll cycle over
// jobs queued, running and ended (queue list, job list, job detail, the
// standard-output folder, kill, hold, release, move), the answers checked
// against the job log and the queue; a plain user who sees only his own
// jobs and cannot act for another user; bad records answered as the
// protocol says, with the connection in step.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "platform/text/text.h"
#include "services/tvopsvc/client/test_client_pipe.h"
#include "tests/support/instance.h"

namespace {

using opsvc::client::testing::Body;
using opsvc::client::testing::ClientPipe;
using opsvc::client::testing::HelloBody;
using opsvc::client::testing::Rec;
using platform::DWORD;

constexpr DWORD kRefused = 0x60000013;

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A queued job of the 268 records (780 bytes for clients from "03.00").
struct QueuedJob {
  DWORD job_no, state;
  std::string user, queue, command;
};
// An entry of the 257 records (layout of "07.10" and later).
struct LoggedJob {
  DWORD job_no, exit_code, status;
  std::string user, queue;
};

std::vector<QueuedJob> ParseQueued(const std::vector<Rec>& set) {
  std::vector<QueuedJob> out;
  for (const Rec& r : set) {
    if (r.id() != 268 || r.count() <= 0) continue;
    std::size_t at = 0;
    for (int i = 0; i < r.count(); ++i) {
      DWORD size = r.W(at);
      if (size < 420) break;
      out.push_back({r.W(at + 12), r.W(at + 28), r.T(at + 40, 41), r.T(at + 97, 16), r.T(at + 162, 257)});
      at += size;
    }
  }
  return out;
}

std::vector<LoggedJob> ParseLogged(const std::vector<Rec>& set) {
  std::vector<LoggedJob> out;
  for (const Rec& r : set) {
    if (r.id() != 257 || r.count() <= 0) continue;
    std::size_t at = 0;
    for (int i = 0; i < r.count(); ++i) {
      DWORD size = r.W(at) & 0xFFFF;
      if (size < 354) break;
      out.push_back({r.W(at + 12), r.W(at + 24), r.W(at + 28), r.T(at + 166, 41), r.T(at + 101, 16)});
      at += size;
    }
  }
  return out;
}

// The job-list request: restart word at 16.
Body JobListBody(bool restart) { return Body(36).U32(16, restart ? 1 : 0); }

// A job throw (TVLK_RECID_COM_START): queue 28, stdout mode 44, priority
// 48, working folder 52, business 309, command 342, parameters 599.
Body ThrowBody(const std::string& queue, const std::string& command, const std::string& params) {
  Body b(1800);
  b.Text(28, queue).U32(44, 0).U32(48, 2).Text(52, "/tmp").Text(309, "pipebiz");
  b.Text(342, command).Text(599, params);
  return b;
}

class ClientPipeE2eTest : public tvtest::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    instance().Activate();
  }
  // Polls the queued-job list until pred holds (the monitor's own cycle).
  bool WaitQueued(ClientPipe& c, const std::function<bool(const std::vector<QueuedJob>&)>& pred,
                  std::vector<QueuedJob>* last = nullptr) {
    const long long end = NowMs() + 60000;
    while (NowMs() < end) {
      std::vector<Rec> set;
      if (!c.Set(12, Body(), 268, &set)) return false;
      auto q = ParseQueued(set);
      if (last) *last = q;
      if (pred(q)) return true;
      ::usleep(200000);
    }
    return false;
  }
  bool WaitLogged(ClientPipe& c, const std::function<bool(const std::vector<LoggedJob>&)>& pred,
                  std::vector<LoggedJob>* last = nullptr) {
    const long long end = NowMs() + 60000;
    while (NowMs() < end) {
      std::vector<Rec> set;
      if (!c.Set(4, JobListBody(true), 257, &set)) return false;
      // The monitor's time stamp first.
      if (set.empty() || set[0].id() != 260) return false;
      auto logged = ParseLogged(set);
      if (last) *last = logged;
      if (pred(logged)) return true;
      ::usleep(200000);
    }
    return false;
  }
};

const QueuedJob* Find(const std::vector<QueuedJob>& q, DWORD job) {
  for (const QueuedJob& j : q)
    if (j.job_no == job) return &j;
  return nullptr;
}
const LoggedJob* Find(const std::vector<LoggedJob>& q, DWORD job) {
  for (const LoggedJob& j : q)
    if (j.job_no == job) return &j;
  return nullptr;
}

// The plain user's side, run as tavouser: its own hello passes, a hello or
// a menu setting naming root is refused, and root's jobs are not in its
// lists. Returns 0, or the number of the check that failed.
struct PlainRun {
  DWORD root_job = 0;
  int failed_at = 0;
};
int PlainChild(void* arg) {
  auto* run = static_cast<PlainRun*>(arg);
  ClientPipe c;
  if (!c.ok()) return 1;
  Rec r;
  if (!c.Ask(1, HelloBody("root", "TWTCH"), &r)) return 2;
  if (r.id() != 0xFFFF0100u || static_cast<DWORD>(r.count()) != kRefused) return 3;
  if (!c.Ask(1, HelloBody("tavouser", "TWTCH"), &r) || r.id() != 256) return 4;
  if ((static_cast<DWORD>(r.count()) & 0x40) != 0) return 5;
  // The business menu file of root: body user at 0, file at 41.
  if (!c.Ask(18, Body(400).Text(0, "root").Text(41, "/tmp/evil.tpn"), &r)) return 6;
  if (r.id() != 259 || r.W(0) != 0xFFFF0113u || r.W(4) != kRefused) return 7;
  // The menu settings of root: user at 44.
  if (!c.Ask(17, Body(100).Text(44, "root"), &r)) return 8;
  if (r.id() != 259 || r.W(4) != kRefused) return 9;
  // Root's running job is in neither list.
  std::vector<Rec> set;
  if (!c.Set(12, Body(), 268, &set) || set.empty() || set[0].id() != 271) return 10;
  for (const QueuedJob& j : ParseQueued(set))
    if (j.job_no == run->root_job || !platform::EqualsNoCase(j.user, "tavouser")) return 11;
  if (!c.Set(4, JobListBody(true), 257, &set) || set.empty() || set[0].id() != 260) return 12;
  for (const LoggedJob& j : ParseLogged(set))
    if (j.job_no == run->root_job || !platform::EqualsNoCase(j.user, "tavouser")) return 13;
  // Root's job cannot be killed or held through the pipe by this user.
  if (!c.Ask(3, Body(8).U32(4, run->root_job), &r)) return 15;
  if (r.id() != 259 || r.W(0) != 0xFFFF0206u || r.W(4) == 0) return 16;
  if (!c.Ask(97, Body(4).U32(0, run->root_job), &r) || r.id() != 259) return 17;
  // Its own menu file is set.
  if (!c.Ask(18, Body(400).Text(0, "tavouser").Text(41, "/tmp/own.tpn"), &r) || r.id() != 274) return 18;
  return 0;
}

TEST_F(ClientPipeE2eTest, MonitorPollCycleOverQueuedRunningAndEndedJobs) {
  ClientPipe c;
  ASSERT_TRUE(c.ok()) << instance().ServiceLog();
  Rec r;
  // A monitor hello with a 32000-byte body area: every reply then has
  // 32012 bytes.
  ASSERT_TRUE(c.Send(1, HelloBody("", "TWTCH"), 32000));
  ASSERT_TRUE(c.Receive(&r));
  ASSERT_EQ(r.id(), 256u) << instance().ServiceLog();
  EXPECT_EQ(r.b.size(), 32012u);
  EXPECT_EQ(r.T(0, 6), "07.20");
  EXPECT_TRUE(platform::EqualsNoCase(r.T(12, 16), instance().server_name()));
  EXPECT_NE(static_cast<DWORD>(r.count()) & 0x40, 0u) << "the service account sees all jobs";

  // A queue of multiplicity 1 on this machine (TAVO_COM_CREATE_JOBQUE).
  const std::string own = instance().server_name();
  Body q(3444);
  q.U32(0, 1).U32(8, 1).U32(12, 5).U32(16, 1).Text(20, own).Text(3420, "CLNQ");
  q.U32(3436, 1).U32(3440, 1);
  ASSERT_TRUE(c.Ask(49, q, &r));
  ASSERT_EQ(r.id(), 305u) << r.W(0) << " " << instance().ServiceLog();

  // The queue list (TAVO_COM_REQUEST_JOBQUE) shows it with its settings.
  std::vector<Rec> set;
  ASSERT_TRUE(c.Set(52, Body(), 308, &set));
  bool listed = false;
  for (const Rec& s : set)
    for (int i = 0; s.id() == 308 && i < s.count(); ++i)
      if (s.T(56 * i, 16) == "CLNQ") {
        listed = true;
        EXPECT_EQ(s.W(56 * i + 24), 1u) << "maximum running";
        EXPECT_EQ(s.W(56 * i + 40), 5u) << "priority";
      }
  EXPECT_TRUE(listed);

  // Three jobs: one runs, one waits behind it, then one that ends at once
  // is thrown after the first was killed.
  ASSERT_TRUE(c.Ask(2, ThrowBody("CLNQ", "/bin/sleep", "60"), &r));
  ASSERT_EQ(r.id(), 261u) << r.W(0) << " " << r.W(4) << instance().ServiceLog();
  const DWORD running = static_cast<DWORD>(r.count());
  ASSERT_TRUE(c.Ask(2, ThrowBody("CLNQ", "/bin/sleep", "1"), &r));
  ASSERT_EQ(r.id(), 261u);
  const DWORD waiting = static_cast<DWORD>(r.count());
  ASSERT_TRUE(c.Ask(2, ThrowBody("CLNQ", "/bin/sleep", "2"), &r));
  ASSERT_EQ(r.id(), 261u);
  const DWORD third = static_cast<DWORD>(r.count());

  // The queued-job list: the time stamp, then the jobs as the queue holds
  // them.
  std::vector<QueuedJob> jobs;
  ASSERT_TRUE(WaitQueued(
      c, [&](const auto& l) { return Find(l, running) && Find(l, waiting) && Find(l, third); }, &jobs))
      << instance().ServiceLog();
  EXPECT_EQ(Find(jobs, waiting)->queue, "CLNQ");
  EXPECT_EQ(Find(jobs, waiting)->command, "/bin/sleep");
  EXPECT_TRUE(platform::EqualsNoCase(Find(jobs, waiting)->user, "root"));

  // Its detail (TVLK_RECID_COM_QJOBDETAILS answers 100 with the queue job
  // record: job number at 4, queue name at 2189, command at 2254).
  ASSERT_TRUE(c.Ask(100, Body(20).U32(0, waiting).Text(4, "CLNQ"), &r));
  ASSERT_EQ(r.id(), 100u) << r.W(0) << " " << r.W(4);
  EXPECT_EQ(r.length(), 4172u);
  EXPECT_EQ(r.W(4), waiting);
  EXPECT_EQ(r.T(2189, 16), "CLNQ");
  EXPECT_EQ(r.T(2254, 257), "/bin/sleep");

  // Hold the waiting job (mode 4), see it held, release it (mode 5).
  ASSERT_TRUE(c.Ask(97, Body(4).U32(0, waiting), &r));
  ASSERT_EQ(r.id(), 353u) << r.W(0);
  DWORD held_state = 0;
  ASSERT_TRUE(WaitQueued(c, [&](const auto& l) {
    const QueuedJob* j = Find(l, waiting);
    if (j == nullptr) return false;
    held_state = j->state;
    return j->state != Find(jobs, waiting)->state;
  }));
  // Move the third job in front of it within the queue (position 1).
  ASSERT_TRUE(c.Ask(98, Body(24).U32(0, third).U32(4, 1).Text(8, "CLNQ"), &r));
  EXPECT_EQ(r.id(), 354u) << r.W(0);
  ASSERT_TRUE(c.Ask(14, Body(4).U32(0, waiting), &r));
  ASSERT_EQ(r.id(), 270u) << r.W(0);
  ASSERT_TRUE(WaitQueued(c, [&](const auto& l) {
    const QueuedJob* j = Find(l, waiting);
    return j != nullptr && j->state != held_state;
  }));

  // The standard-output folder of the service (TVLK_RECID_COM_STDOUT).
  ASSERT_TRUE(c.Ask(6, Body(), &r));
  EXPECT_EQ(r.id(), 262u);
  EXPECT_FALSE(r.T(0, 257).empty());

  // Kill the running job: 263 with its number; the job log then has it
  // ended, and the others run on and end.
  ASSERT_TRUE(c.Ask(3, Body(8).U32(4, running), &r));
  ASSERT_EQ(r.id(), 263u) << r.W(0) << " " << r.W(4);
  EXPECT_EQ(static_cast<DWORD>(r.count()), running);
  std::vector<LoggedJob> last_logged;
  std::vector<QueuedJob> last_queued;
  auto seen = [&] {
    // What the log and the queue showed last, for a wait that ran out.
    std::string text;
    for (DWORD job : {running, waiting, third}) {
      text += "job " + std::to_string(job) + ":";
      const LoggedJob* l = Find(last_logged, job);
      text += l ? " logged status " + std::to_string(l->status) + " exit " + std::to_string(l->exit_code)
                : std::string(" not logged");
      const QueuedJob* q = Find(last_queued, job);
      text += q ? " queued state " + std::to_string(q->state) : std::string(" not queued");
      text += "\n";
    }
    return text;
  };
  const bool all_ended = WaitLogged(
      c,
      [&](const auto& l) {
        const LoggedJob* a = Find(l, running);
        const LoggedJob* b = Find(l, waiting);
        const LoggedJob* t = Find(l, third);
        return a && b && t && a->status == 2 && b->status == 1 && t->status == 1;
      },
      &last_logged);
  if (!all_ended)
    WaitQueued(
        c, [](const auto&) { return true; }, &last_queued);
  ASSERT_TRUE(all_ended) << seen() << instance().ServiceLog();

  // Against the job log as the client library reads it.
  JOBINFO info{};
  info.dwSize = sizeof info;
  ASSERT_EQ(TavoGetJobStatus(".", static_cast<TAVO_LONG>(waiting), &info), 0u);
  std::vector<Rec> all;
  ASSERT_TRUE(c.Set(4, JobListBody(true), 257, &all));
  const std::vector<LoggedJob> logged = ParseLogged(all);
  const LoggedJob* w = Find(logged, waiting);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->status, info.dwStatus);
  EXPECT_EQ(w->exit_code, static_cast<DWORD>(info.lExitCode));
  EXPECT_EQ(w->queue, "CLNQ");
  // A second request right after: only jobs that may still change, here
  // none, so just the time stamp and the end.
  std::vector<Rec> again;
  ASSERT_TRUE(c.Set(4, JobListBody(false), 257, &again));
  EXPECT_TRUE(ParseLogged(again).empty());
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().count(), -1);

  // A plain user, with the use and submit rights on the queue.
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x403, {"CLNQ"}));
  ASSERT_TRUE(c.Ask(2, ThrowBody("CLNQ", "/bin/sleep", "30"), &r));
  ASSERT_EQ(r.id(), 261u);
  PlainRun run;
  run.root_job = static_cast<DWORD>(r.count());
  if (!tvtest::LookupUser("tavouser", nullptr, nullptr))
    FAIL() << "the test user tavouser is missing (scripts/daemons creates it)";
  EXPECT_EQ(tvtest::RunAsUser("tavouser", &PlainChild, &run), 0) << instance().ServiceLog();
  // Root's job ran on through all that; root ends it.
  ASSERT_TRUE(c.Ask(3, Body(8).U32(4, run.root_job), &r));
  EXPECT_EQ(r.id(), 263u) << r.W(0) << " " << r.W(4);
}

TEST_F(ClientPipeE2eTest, BadRecordsAreAnsweredAsTheProtocolSaysAndKeepTheConnectionInStep) {
  ClientPipe c;
  ASSERT_TRUE(c.ok());
  Rec r;
  // Before any hello: forwarded on an unopened session, a result reply.
  ASSERT_TRUE(c.Ask(67, Body(), &r));
  EXPECT_EQ(r.id(), 259u);
  EXPECT_EQ(r.count(), -1);
  EXPECT_EQ(r.b.size(), 4012u);
  // A wrong version: 0xFFFF0101 with this release's version and the server.
  ASSERT_TRUE(c.Ask(1, HelloBody("", "TCMD", "01.00"), &r));
  EXPECT_EQ(r.id(), 0xFFFF0101u);
  EXPECT_EQ(r.T(0, 6), "07.20");
  ASSERT_TRUE(c.Ask(1, HelloBody("", "TCMD"), &r));
  ASSERT_EQ(r.id(), 256u);

  // A record shorter than its header, ids outside the protocol, ids the
  // protocol leaves unserved: no reply, the next request is answered.
  const unsigned char shorty[5] = {2, 0, 0, 0, 9};
  ASSERT_TRUE(c.SendRaw(shorty, sizeof shorty));
  ASSERT_TRUE(c.Send(7));
  ASSERT_TRUE(c.Send(0x12345678));
  ASSERT_TRUE(c.Send(300, Body(100)));
  EXPECT_TRUE(c.Silent(300));
  ASSERT_TRUE(c.Ask(67, Body(), &r));
  EXPECT_EQ(r.id(), 323u);

  // Length words beyond the record: a release of 1000 names, a queue of
  // 0xFFFFFFFF machines, a continued job net of 100000 box numbers, a
  // header length far beyond the body. Each is answered once.
  // The names and counts are cut to what a record holds.
  struct Case {
    const char* what;
    DWORD id;
    Body body;
    DWORD stated;
    DWORD success;  // reply id when the server took the cut request
  };
  const Case kCases[] = {
      {"exclusive release", 101, Body(40).U32(0, 1).U32(4, 1000), 0xFFFFFFFF, 357},
      {"queue machines", 49, Body(3444).U32(16, 0xFFFFFFFF).Text(3420, "BADQ"), 0xFFFFFFFF, 305},
      {"box numbers", 35, Body(3500).U32(8, 100000).Text(2060, "NOQ").Text(2076, "/bin/true"), 0xFFFFFFFF, 291},
      {"job detail of no job", 100, Body(20).U32(0, 999999).Text(4, "NOQ"), 0, 100},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(c.Send(k.id, k.body, k.stated));
    ASSERT_TRUE(c.Receive(&r));
    EXPECT_TRUE(r.id() == 259u || r.id() == k.success) << r.id();
    EXPECT_TRUE(c.Silent(100)) << "one reply";
  }
  // The job list with a length word far beyond the record: the set, once.
  std::vector<Rec> set;
  ASSERT_TRUE(c.Send(4, Body(8), 0x7FFFFFFF));
  do {
    ASSERT_TRUE(c.Receive(&r));
    EXPECT_EQ(r.id(), 257u);
  } while (r.count() != -1 && r.count() != -16);
  // Still in step.
  ASSERT_TRUE(c.Ask(67, Body(), &r));
  EXPECT_EQ(r.id(), 323u);
  // The disconnect record ends the connection without a reply.
  ASSERT_TRUE(c.Send(0xFFFFFFFF));
  EXPECT_FALSE(c.Receive(&r));
  EXPECT_TRUE(instance().Running("tvopsvc"));
  // The job server also answers on the older names (OldPipe is on).
  for (const char* name : {"tavlk", "mnu", "tvlk", "tavoenv"}) {
    SCOPED_TRACE(name);
    ClientPipe old(name);
    ASSERT_TRUE(old.ok());
    ASSERT_TRUE(old.Ask(1, HelloBody("", "TCMD"), &r));
    EXPECT_EQ(r.id(), 256u);
  }
}

// A job held by the restart (QueueJobControl 0, the shipped default) is
// released through the monitor's request and runs under a new number; a
// TavoWaitJobExit on the number its submitter holds gets the job's end,
// and the job log ties the new number to the old one.
TEST_F(ClientPipeE2eTest, AJobHeldByTheRestartIsReleasedFromTheMonitorAndFollowedByItsOldNumber) {
  Rec r;
  const std::string own = instance().server_name();
  auto hello = [&](ClientPipe& c) {
    // The monitor's hello, with room for the lists in every reply.
    return c.Send(1, HelloBody("", "TWTCH"), 32000) && c.Receive(&r) && r.id() == 256u;
  };
  DWORD blocker = 0, held = 0;
  {
    ClientPipe c;
    ASSERT_TRUE(c.ok() && hello(c)) << instance().ServiceLog();
    Body q(3444);
    q.U32(0, 1).U32(8, 1).U32(12, 5).U32(16, 1).Text(20, own).Text(3420, "HLDQ");
    q.U32(3436, 1).U32(3440, 1);
    ASSERT_TRUE(c.Ask(49, q, &r));
    ASSERT_EQ(r.id(), 305u) << r.W(0);
    ASSERT_TRUE(c.Ask(2, ThrowBody("HLDQ", "/bin/sleep", "6"), &r));
    ASSERT_EQ(r.id(), 261u) << r.W(0) << " " << r.W(4);
    blocker = static_cast<DWORD>(r.count());
    ASSERT_TRUE(c.Ask(2, ThrowBody("HLDQ", "/bin/true", "held"), &r));
    ASSERT_EQ(r.id(), 261u);
    held = static_cast<DWORD>(r.count());
    std::vector<QueuedJob> before;
    ASSERT_TRUE(WaitQueued(
        c, [&](const auto& l) { return Find(l, held) != nullptr; }, &before))
        << before.size() << " " << blocker << " " << held << instance().ServiceLog();
  }
  instance().KillDaemon("tvopsvc");
  ASSERT_EQ(instance().StartDaemon("tvopsvc"), "") << instance().ServiceLog();

  ClientPipe c;
  ASSERT_TRUE(c.ok() && hello(c)) << instance().ServiceLog();
  // Back under its old number, held (state 8).
  std::vector<QueuedJob> jobs;
  ASSERT_TRUE(WaitQueued(
      c,
      [&](const auto& l) {
        const QueuedJob* j = Find(l, held);
        return j != nullptr && j->state == 8;
      },
      &jobs))
      << instance().ServiceLog();

  // The submitter waits on the number it was given: one wait sent as the
  // release is asked (it may reach the service before or after it), one
  // sent after the release.
  JOBINFO early{}, late{};
  early.dwSize = late.dwSize = sizeof early;
  DWORD early_result = 0xFFFFFFFF;
  std::thread waiter([&] { early_result = TavoWaitJobExit(".", static_cast<TAVO_LONG>(held), &early, 120000); });
  // The monitor's release (TVLK_RECID_COM_QJOBCANCEL).
  const bool asked = c.Ask(14, Body(20).U32(0, held).Text(4, "HLDQ"), &r);
  EXPECT_TRUE(asked);
  EXPECT_EQ(r.id(), 270u) << std::hex << r.W(0) << " " << r.W(4) << "\n" << instance().ServiceLog();
  const DWORD late_result = TavoWaitJobExit(".", static_cast<TAVO_LONG>(held), &late, 120000);
  waiter.join();
  EXPECT_EQ(late_result, 0u);
  EXPECT_EQ(late.dwStatus, 1u);
  EXPECT_EQ(early_result, 0u);
  EXPECT_EQ(early.dwStatus, 1u);
  EXPECT_NE(late.dwJobNo, held) << "released under a new number";
  EXPECT_EQ(late.dwJobNo, early.dwJobNo);
  // The job's status asked by the old number is that of the new one.
  JOBINFO status{};
  status.dwSize = sizeof status;
  EXPECT_EQ(TavoGetJobStatus(".", static_cast<TAVO_LONG>(held), &status), 0u);
  EXPECT_EQ(status.dwJobNo, late.dwJobNo);
  EXPECT_EQ(status.dwStatus, 1u);
}

}  // namespace
