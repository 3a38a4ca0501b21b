// The status pipe server in front of the job manager: the engine's notices
// reach the job-state processing, connections are served side by side with
// every job's notices applied in their order, a silent client holds no one
// up, a client gone before its answer leaves nothing applied twice, and a
// stop ends a connection that is held open.
#include "services/tvopsvc/service/status_pipe.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "services/tvopsvc/queues/testing/queue_fixture.h"

namespace opsvc {
namespace {

class StatusPipeTest : public testing::QueueCoreTest {
 protected:
  void SetUp() override {
    QueueCoreTest::SetUp();
    StopPipe();  // the fixture's own server gives way to the service's
    server = std::make_unique<JobStatusPipe>(*jobs);
    ASSERT_EQ(server->Start(), 0u);
    ASSERT_EQ(AddQueue("Q1", 2), 0u);
  }
  void TearDown() override {
    if (server) server->Stop();
    QueueCoreTest::TearDown();
  }
  std::unique_ptr<JobStatusPipe> server;
};

TEST_F(StatusPipeTest, EngineNoticesDriveTheJobToItsEnd) {
  ASSERT_EQ(Submit(testing::MakeJob(41, "Q1")), 0u);
  queues->DispatchPass();
  ASSERT_TRUE(engine->WaitStarted(1));
  // The end is reported once the start notice was taken (acknowledged,
  // so queued for the status processor ahead of the end), as the engine
  // does: it waits for each answer before its next notice.
  engine->Join();
  ASSERT_TRUE(jobs->Contains(41));
  engine->Finish(41, 3);
  tagTAV_LOGINFO ended{};
  ASSERT_TRUE(links->WaitEnded(41, &ended));
  EXPECT_EQ(ended.ExitCode, 3u);
  EXPECT_EQ(ended.Status, common::kJobStatusFinished);
  tagTAV_LOGINFO logged{};
  ASSERT_EQ(log->QueryRecord(41, &logged), 0u);
  EXPECT_EQ(logged.ExitCode, 3u) << "status " << logged.Status << " ended " << ended.Status << " log " << logged.JobNo;
  EXPECT_GE(server->connections(), 1u);  // the notices came through this server
}

const std::string& PipeName() {
  static const std::string name = std::string("\\\\.\\pipe\\") + common::kPipeJobStatus;
  return name;
}

// A client connection that carries notice after notice, as the engine's do.
struct Client {
  platform::NamedPipe pipe;
  DWORD Open() {
    DWORD r = 0;
    for (int i = 0; i < 200; ++i) {
      r = platform::OpenNamedPipe(PipeName(), platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &pipe);
      if (r != platform::ERROR_PIPE_BUSY && r != 2) break;
      platform::WaitNamedPipe(PipeName(), 100);
    }
    if (r == 0) r = pipe.SetReadMode(platform::PIPE_READMODE_MESSAGE);
    return r;
  }
  // Writes the notice and reads its answer.
  DWORD Send(const std::vector<BYTE>& msg, common::TvStatusAck* ack) {
    DWORD done = 0;
    if (DWORD r = pipe.Write(msg.data(), static_cast<DWORD>(msg.size()), &done)) return r;
    if (DWORD r = pipe.Read(ack, sizeof *ack, &done)) return r;
    return done == sizeof *ack ? 0 : platform::ERROR_INVALID_DATA;
  }
  // Writes a job start request (a service request, which the reader hands
  // to a thread of its own) for job `job_no` of Q1.
  DWORD SendJobStart(DWORD job_no) {
    std::vector<BYTE> request(common::kSvcJobStartHeadSize + common::kStatusMessageMaxRead);
    common::TvSvcJobStartHead head{};
    head.Code = common::kSvcReqJobStart;
    std::memcpy(request.data(), &head, sizeof head);
    std::size_t packed = common::PackQueueJobRecord(
        std::span<BYTE>(request.data() + sizeof head, request.size() - sizeof head), testing::MakeJob(job_no, "Q1"));
    if (packed == 0) return platform::ERROR_INVALID_DATA;
    request.resize(sizeof head + packed);
    DWORD w = 0;
    return pipe.Write(request.data(), static_cast<DWORD>(request.size()), &w);
  }
};

template <typename T>
std::vector<BYTE> Bytes(const T& m, std::size_t size = sizeof(T)) {
  const BYTE* p = reinterpret_cast<const BYTE*>(&m);
  return std::vector<BYTE>(p, p + size);
}

// A job without a queue that the engine reports as started.
std::vector<BYTE> Create(DWORD job) {
  common::TvStatusJobBlockMessage m{};
  m.Kind = common::TAVO_MAILID_CREATE;
  m.Block.JobNo = job;
  m.Block.NoQueue = 1;
  m.Block.StartTime = static_cast<DWORD>(std::time(nullptr));
  common::SetFieldText(m.Block.UserName, "alice");
  common::SetFieldText(m.Block.ExecMachine, testing::kServer);
  common::SetFieldText(m.Block.Command, "/bin/true");
  std::size_t n = common::EncodeJobBlockMessage(&m);
  return Bytes(m, n);
}
std::vector<BYTE> LoopCount(DWORD job, DWORD count) {
  common::TvStatusLoopCountMessage m{};
  m.Kind = common::TAVO_MAILID_LOOPCOUNT;
  m.JobNo = job;
  m.RepeatCount = count;
  return Bytes(m);
}
// A stop keeps the job's own repeat count: the last one applied shows.
std::vector<BYTE> Stop(DWORD job) {
  common::TvStatusShortMessage m{};
  m.Kind = common::TAVO_MAILID_STOP;
  m.JobNo = job;
  m.State = 13;
  return Bytes(m);
}
DWORD KindOf(const std::vector<BYTE>& m) {
  DWORD k;
  std::memcpy(&k, m.data(), 4);
  return k;
}

int LoggedRecordsOf(JobLog& log, DWORD job) {
  struct Count {
    DWORD job;
    int n;
  } c{job, 0};
  log.file().ForeachRecord(
      [](CTvmLogFile*, tagTAV_LOGINFO* r, LONG, void* d) -> DWORD {
        auto* c = static_cast<Count*>(d);
        if (r->JobNo == c->job) ++c->n;
        return 0;
      },
      &c);
  return c.n;
}

// An engine forgets a notice once it is answered, so a notice of another
// machine's engine is answered only once its log record is durable:
// answered at once, a kill of the service before the record was written
// lost it (for a job on a running machine, whose process the restarted
// server cannot take back, its end for good).
// The same holds on a connection that left the reader for a request and
// is served on a thread of its own from then on.
TEST_F(StatusPipeTest, AnEnginesNoticeIsAnsweredOnlyOnceItsRecordIsInTheLog) {
  // This test's engine is local: it stands for another machine's.
  server->Stop();
  server->AnswerAllOnceDurable(true);
  ASSERT_EQ(server->Start(), 0u);
  auto notices = [&](Client& c, DWORD first) {
    for (DWORD job = first; job < first + 8; ++job) {
      SCOPED_TRACE(job);
      common::TvStatusAck ack{};
      ASSERT_EQ(c.Send(Create(job), &ack), 0u);
      // Read at once, as a kill right after the answer would leave it.
      tagTAV_LOGINFO logged{};
      ASSERT_EQ(log->QueryRecord(job, &logged), 0u) << "answered before its record was written";
      EXPECT_EQ(logged.Status, common::kJobStatusRunning);
      ASSERT_EQ(c.Send(Stop(job), &ack), 0u);
      EXPECT_EQ(ack.JobNo, job);
      ASSERT_EQ(log->QueryRecord(job, &logged), 0u);
      EXPECT_EQ(logged.Status, 13u) << "answered before its record was written";
    }
  };
  Client kept;
  ASSERT_EQ(kept.Open(), 0u);
  {
    SCOPED_TRACE("the reader's connection");
    notices(kept, 100);
  }
  Client handed;
  ASSERT_EQ(handed.Open(), 0u);
  ASSERT_EQ(handed.SendJobStart(99), 0u);
  ASSERT_TRUE(engine->WaitStarted(1));
  SCOPED_TRACE("a connection of its own");
  notices(handed, 200);
}

// Jobs whose notices come on connections side by side, some kept for all
// of a job's notices and some opened for each: every notice is answered
// with its own kind and job, and each job's are applied in its order (its
// start first, its repeat counts one after another, its stop last).
TEST_F(StatusPipeTest, NoticesOfManyJobsAtOnceAreAnsweredAndAppliedInEachJobsOrder) {
  constexpr DWORD kFirst = 100, kJobs = 16, kCounts = 5;
  std::vector<std::thread> senders;
  std::vector<std::string> faults(kJobs);
  for (DWORD i = 0; i < kJobs; ++i) {
    senders.emplace_back([&, i] {
      DWORD job = kFirst + i;
      bool keep = i % 2 == 0;
      std::vector<std::vector<BYTE>> notices{Create(job)};
      for (DWORD c = 1; c <= kCounts; ++c) notices.push_back(LoopCount(job, c));
      notices.push_back(Stop(job));
      Client kept;
      if (keep && kept.Open() != 0) {
        faults[i] = "not opened";
        return;
      }
      for (const auto& n : notices) {
        Client fresh;
        Client& c = keep ? kept : fresh;
        if (!keep && c.Open() != 0) {
          faults[i] = "not opened";
          return;
        }
        common::TvStatusAck ack{};
        if (DWORD r = c.Send(n, &ack)) {
          faults[i] = "send failed " + std::to_string(r);
          return;
        }
        if (ack.Kind != KindOf(n) || ack.JobNo != job) {
          faults[i] = "answer " + std::to_string(ack.Kind) + "/" + std::to_string(ack.JobNo);
          return;
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  for (DWORD i = 0; i < kJobs; ++i) {
    DWORD job = kFirst + i;
    EXPECT_EQ(faults[i], "") << job;
    tagTAV_LOGINFO ended{};
    ASSERT_TRUE(links->WaitEnded(job, &ended)) << job;
    EXPECT_EQ(ended.Status, 13u) << job;
    EXPECT_EQ(ended.RepeatCount, kCounts) << job;
    EXPECT_FALSE(jobs->Contains(job)) << job << " started again after its stop";
    EXPECT_EQ(LoggedRecordsOf(*log, job), 1) << job;
  }
}

// A client that connects and says nothing, and one that sent a notice and
// then holds its connection in silence, hold up no other sender.
TEST_F(StatusPipeTest, SilentClientsDoNotHoldTheOthers) {
  platform::NamedPipe mute;
  ASSERT_EQ(platform::OpenNamedPipe(PipeName(), platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &mute), 0u);
  Client held;
  ASSERT_EQ(held.Open(), 0u);
  common::TvStatusAck ack{};
  ASSERT_EQ(held.Send(LoopCount(9999, 1), &ack), 0u);  // no such job: answered all the same
  EXPECT_EQ(ack.JobNo, 9999u);
  for (const auto& n : {Create(70), Stop(70)}) {
    Client c;
    ASSERT_EQ(c.Open(), 0u);
    ASSERT_EQ(c.Send(n, &ack), 0u);
    EXPECT_EQ(ack.Kind, KindOf(n));
  }
  tagTAV_LOGINFO ended{};
  ASSERT_TRUE(links->WaitEnded(70, &ended));
  EXPECT_EQ(ended.Status, 13u);
  // The silent one is still served, and still answered when it speaks.
  EXPECT_GE(server->serving(), 1u);
  ASSERT_EQ(held.Send(LoopCount(9998, 2), &ack), 0u);
  EXPECT_EQ(ack.JobNo, 9998u);
}

// A client gone before its answer: the notice is either not taken at all
// (its answer could not be written) or taken whole; the engine's resend on
// a new connection then makes it taken once, and the job's end follows.
TEST_F(StatusPipeTest, NoticeOfAClientGoneBeforeItsAnswerIsTakenOnceAfterTheResend) {
  {
    Client gone;
    ASSERT_EQ(gone.Open(), 0u);
    auto m = Create(80);
    DWORD w = 0;
    ASSERT_EQ(gone.pipe.Write(m.data(), static_cast<DWORD>(m.size()), &w), 0u);
  }  // closed without reading the answer
  common::TvStatusAck ack{};
  for (const auto& n : {Create(80), LoopCount(80, 4), Stop(80)}) {
    Client c;
    ASSERT_EQ(c.Open(), 0u);
    ASSERT_EQ(c.Send(n, &ack), 0u);
  }
  tagTAV_LOGINFO ended{};
  ASSERT_TRUE(links->WaitEnded(80, &ended));
  EXPECT_EQ(ended.RepeatCount, 4u);
  EXPECT_FALSE(jobs->Contains(80));
  EXPECT_EQ(LoggedRecordsOf(*log, 80), 1);
  tagTAV_LOGINFO logged{};
  ASSERT_EQ(log->QueryRecord(80, &logged), 0u);
  EXPECT_EQ(logged.Status, 13u);
  // A stop sent again after its answer was lost changes nothing more.
  Client again;
  ASSERT_EQ(again.Open(), 0u);
  ASSERT_EQ(again.Send(Stop(80), &ack), 0u);
  ASSERT_EQ(again.Send(LoopCount(80, 9), &ack), 0u);
  // Later notices: once their job has ended, all before them are applied.
  ASSERT_EQ(again.Send(Create(81), &ack), 0u);
  ASSERT_EQ(again.Send(Stop(81), &ack), 0u);
  ASSERT_TRUE(links->WaitEnded(81, nullptr));
  EXPECT_FALSE(jobs->Contains(80));
  EXPECT_EQ(LoggedRecordsOf(*log, 80), 1);
  ASSERT_EQ(log->QueryRecord(80, &logged), 0u);
  EXPECT_EQ(logged.RepeatCount, 4u);
}

// A service-to-service request that takes long (here a job start the
// engine holds) ties up its own connection only: the engines' notices on
// their connections are answered and applied meanwhile, and the request's
// connection carries notices again once the request is done.
TEST_F(StatusPipeTest, ALongRequestHoldsUpNoOtherConnectionsNotices) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  engine->on_exec = [&](const common::TV_JOB_REQUEST&) {
    std::unique_lock g(mu);
    entered = true;
    cv.notify_all();
    cv.wait(g, [&] { return released; });
  };
  auto release = [&] {
    std::lock_guard g(mu);
    released = true;
    cv.notify_all();
  };
  Client slow;
  ASSERT_EQ(slow.Open(), 0u);
  ASSERT_EQ(slow.SendJobStart(90), 0u);
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return entered; }));
  }
  auto others = std::async(std::launch::async, [&] {
    common::TvStatusAck ack{};
    Client c;
    if (c.Open() != 0) return false;
    for (const auto& n : {Create(91), LoopCount(91, 2), Stop(91)}) {
      if (c.Send(n, &ack) != 0 || ack.Kind != KindOf(n) || ack.JobNo != 91) return false;
    }
    return links->WaitEnded(91, nullptr);
  });
  bool in_time = others.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release();  // the request goes on in any case, so that nothing is left waiting
  ASSERT_TRUE(in_time) << "the notices waited for the request";
  EXPECT_TRUE(others.get());
  ASSERT_TRUE(engine->WaitStarted(1));
  common::TvStatusAck ack{};
  ASSERT_EQ(slow.Send(LoopCount(9996, 1), &ack), 0u);
  EXPECT_EQ(ack.Kind, common::TAVO_MAILID_LOOPCOUNT);
  EXPECT_EQ(ack.JobNo, 9996u);
}

TEST_F(StatusPipeTest, StopEndsAConnectionHeldOpen) {
  std::string name = std::string("\\\\.\\pipe\\") + common::kPipeJobStatus;
  platform::NamedPipe client;
  ASSERT_EQ(platform::OpenNamedPipe(name, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &client), 0u);
  server->Stop();
  EXPECT_FALSE(server->running());
  // The client sees the server end go away.
  char b[8];
  DWORD got = 0;
  EXPECT_NE(client.Read(b, sizeof b, &got), 0u);
  // And a new server can take the name again.
  JobStatusPipe again(*jobs);
  EXPECT_EQ(again.Start(), 0u);
  again.Stop();
}

}  // namespace
}  // namespace opsvc
