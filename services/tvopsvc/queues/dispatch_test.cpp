// A job's road through its queue with a fake engine on the status pipe:
// submission, dispatch, CREATE and FINISH notices, the queue entry and the
// job log, and the rules that hold jobs back.
#include <sys/stat.h>
#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "services/tvopsvc/queues/control.h"
#include "services/tvopsvc/queues/testing/queue_fixture.h"

namespace opsvc::testing {
namespace {

bool FileExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

class DispatchTest : public QueueCoreTest {
 protected:
  // Whether a start of the queue is under way, read under the manager's
  // lock as the starter thread writes it.
  bool InFlight(const char* name) {
    std::lock_guard g(queues->mutex());
    return queues->FindJobQueue(name)->StartInFlight();
  }

  // A running machine FAR with room for five jobs and the queue QFAR on it.
  void AddFarMachineAndQueue() {
    common::TAV_MACHINE_RECORD far{};
    std::strcpy(far.MachineName, "FAR");
    far.MaxRunningJob = 5;
    ASSERT_EQ(queues->AddMachine(far), 0u);
    queues->SetMachineState("FAR", kMachineRunning, 0);
    ASSERT_EQ(AddQueue("QFAR", 5, TAV_JOBQUE_EACH, TAV_JOBQUE_OPEN, "FAR"), 0u);
  }
  DWORD StateOf(DWORD job) {
    DWORD s = 0xFFFF;
    queues->GetQueueJobState(job, &s);
    return s;
  }
  // Waits until the queue entry of a started job shows its CREATE.
  bool WaitRunning(DWORD job) {
    for (int i = 0; i < 3000; ++i) {
      if (StateOf(job) == kQueueStateRunning) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(DispatchTest, SubmittedJobRunsAndEndsWithItsExitCode) {
  ASSERT_EQ(AddQueue("Q1", 5), 0u);
  auto job = MakeJob(links->GetNextJobNo(), "Q1");
  ASSERT_EQ(Submit(job), 0u);
  std::string file = QueueFilePath(queue_dir, "Q1", job.JobNo);
  EXPECT_TRUE(FileExists(file)) << "accepted jobs are on disk";

  queues->DispatchPass();
  ASSERT_TRUE(engine->WaitStarted(1));
  EXPECT_EQ(engine->started[0], job.JobNo);
  ASSERT_TRUE(WaitRunning(job.JobNo)) << "CREATE sets the queue entry running";

  engine->Finish(job.JobNo, 3);
  tagTAV_LOGINFO ended{};
  ASSERT_TRUE(links->WaitEnded(job.JobNo, &ended));
  EXPECT_EQ(ended.ExitCode, 3u);
  EXPECT_EQ(ended.Status, kJobStatusFinished);

  tagTAV_LOGINFO logged{};
  ASSERT_EQ(log->QueryRecord(job.JobNo, &logged), 0u);
  EXPECT_EQ(logged.Status, kJobStatusFinished);
  EXPECT_EQ(logged.ExitCode, 3u);
  EXPECT_STREQ(logged.ExecMachine, kServer);
  EXPECT_FALSE(queues->FindJob(job.JobNo, nullptr));
  EXPECT_FALSE(FileExists(file));
  EXPECT_EQ(queues->FindJobQueue("Q1")->info().current_running, 0u);
  EXPECT_EQ(queues->FindMachine(kServer)->info.RunningJob, 0u);
}

// The engine's event-wait notices (EVENT, RECEIVE) change the running
// job's state and event id in the list and its queue entry; they are not
// taken as watched notices, so the job log keeps what the job's watched
// notices wrote, and the logged record of a job found unknown at the start
// keeps its state, exit code and counts.
TEST_F(DispatchTest, EventWaitNoticesLeaveTheJobLogAlone) {
  ASSERT_EQ(AddQueue("Q1", 5), 0u);
  auto job = MakeJob(links->GetNextJobNo(), "Q1");
  ASSERT_EQ(Submit(job), 0u);
  queues->DispatchPass();
  ASSERT_TRUE(engine->WaitStarted(1));
  ASSERT_TRUE(WaitRunning(job.JobNo));

  // A job the start-up check marked unknown, as its log record stands.
  const DWORD unknown_no = job.JobNo + 500;
  tagTAV_LOGINFO unknown{};
  unknown.JobNo = unknown_no;
  unknown.Status = kJobStatusUnknown;
  unknown.ExitCode = static_cast<DWORD>(-1);
  unknown.RepeatCount = 5;
  unknown.HasChildren = 1;
  SetFieldText(unknown.QueueName, "Q1");
  unknown.RecordSize = JobRecordSizeOf(unknown);
  LONG pos = -1;
  ASSERT_EQ(log->UpdateLogRecord(unknown, &pos), 0u);
  {
    std::lock_guard g(links->lock);
    links->unknown[unknown_no] = pos;
  }
  auto traced = [&](const std::string& text) {
    std::lock_guard g(links->lock);
    for (const std::string& l : links->trace_lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };

  struct Case {
    DWORD kind;
    DWORD state;
    const char* event_id;
  };
  const Case kCases[] = {{TAVO_MAILID_EVENT, 4, "EV01"}, {TAVO_MAILID_RECEIVE, 6, "EV02"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    tagTAV_LOGINFO logged_before{};
    ASSERT_EQ(log->QueryRecord(job.JobNo, &logged_before), 0u);
    for (DWORD no : {job.JobNo, unknown_no}) {
      common::TvEventWaitMessage m{};
      m.Kind = c.kind;
      m.JobNo = no;
      m.State = c.state;
      std::strcpy(m.EventId, c.event_id);
      ASSERT_EQ(SendNotice(&m, sizeof m, false), 0u);
    }
    // The list's record and the job log change under one hold of the
    // list's lock: once the record shows the state, the log is as the
    // notice leaves it. The unknown job's notice ends with its trace.
    tagTAV_LOGINFO listed{};
    auto listed_state = [&] {
      std::lock_guard g(jobs->mutex());
      return jobs->Find(job.JobNo, &listed) != nullptr ? listed.Status : 0xFFFFFFFFu;
    };
    for (int i = 0; i < 3000 && listed_state() != c.state; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string none = "(jobno=" + std::to_string(unknown_no) + ")";
    for (int i = 0; i < 3000 && !traced("[InfoJobProc] ジョブなし" + none) && !traced("不明ジョブの状態更新" + none);
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));

    ASSERT_EQ(listed_state(), c.state) << "the notice was not taken up";
    EXPECT_STREQ(listed.EventId, c.event_id);
    tagTAV_LOGINFO logged{};
    ASSERT_EQ(log->QueryRecord(job.JobNo, &logged), 0u);
    EXPECT_EQ(logged.Status, logged_before.Status) << "the job log took an event-wait notice";
    EXPECT_STREQ(logged.EventId, logged_before.EventId);

    tagTAV_LOGINFO kept{};
    ASSERT_EQ(log->QueryRecord(unknown_no, &kept), 0u);
    EXPECT_EQ(kept.Status, kJobStatusUnknown);
    EXPECT_EQ(kept.ExitCode, static_cast<DWORD>(-1));
    EXPECT_EQ(kept.RepeatCount, 5u);
    EXPECT_EQ(kept.HasChildren, 1u);
  }
  engine->Finish(job.JobNo, 0);
  tagTAV_LOGINFO ended{};
  ASSERT_TRUE(links->WaitEnded(job.JobNo, &ended));
}

// A running machine forgets a notice once the server answers it, so the
// server answers one carried by TUNNELING only once its log record is
// durable, and refuses it (the machine keeps it and sends it again) when
// its status processor no longer takes notices up. Answered at its
// queueing, a kill of the server before the record was written lost the
// job's end, and the job stayed running there for good.
TEST_F(DispatchTest, ARemoteNoticeIsAnsweredOnlyOnceItsRecordIsInTheLog) {
  jobs->OpenRemoteNotices();
  for (DWORD job = 301; job < 309; ++job) {
    SCOPED_TRACE(job);
    for (DWORD kind : {TAVO_MAILID_CREATE, TAVO_MAILID_FINISH}) {
      const DWORD status = kind == TAVO_MAILID_CREATE ? kJobStatusRunning : kJobStatusFinished;
      auto p = RemoteNotice(kind, job, status, job - 300, "FAR", "QFAR");
      ASSERT_EQ(jobs->DispatchRemote(p.data(), static_cast<DWORD>(p.size())), 0u);
      // Read at once, as a kill right after the answer would leave it.
      tagTAV_LOGINFO logged{};
      ASSERT_EQ(log->QueryRecord(job, &logged), 0u) << "answered before its record was written";
      EXPECT_EQ(logged.Status, status) << "answered before its record was written";
    }
    tagTAV_LOGINFO ended{};
    ASSERT_EQ(log->QueryRecord(job, &ended), 0u);
    EXPECT_EQ(ended.ExitCode, job - 300);
  }
  jobs->Stop();
  auto late = RemoteNotice(TAVO_MAILID_FINISH, 310, kJobStatusFinished, 9, "FAR", "QFAR");
  EXPECT_EQ(jobs->DispatchRemote(late.data(), static_cast<DWORD>(late.size())), kErrComm)
      << "a notice nobody takes up any more was answered as taken";
}

// On a running machine: a job's end that the server refuses (it is not
// ready for it yet) is kept as an unsent record and sent again, also when
// the server refuses the first record sent again; nothing else wakes the
// log sender here. (About 20 s: the sender pauses 10 s after each pass.)
TEST_F(DispatchTest, ARunningMachineSendsARefusedEndAgainUntilTheServerTakesIt) {
  StopCore();
  as_running_machine = true;
  StartCore();
  std::mutex mu;
  std::condition_variable cv;
  int refusals = 2;  // the end's forward and the first unsent record
  std::vector<std::pair<DWORD, tagTAV_LOGINFO>> taken;
  std::function<DWORD(std::string_view, DWORD, std::string*)> tunnel = [&](std::string_view machine, DWORD,
                                                                           std::string* payload) -> DWORD {
    EXPECT_EQ(machine, kServer);
    DWORD kind = 0;
    tagTAV_LOGINFO rec{};
    if (payload->size() < 4 + kJobRecordSize) return kErrBadArgument;
    std::memcpy(&kind, payload->data(), 4);
    std::memcpy(&rec, payload->data() + 4, kJobRecordSize);
    std::lock_guard g(mu);
    if (kind != TAVO_MAILID_CREATE && refusals > 0) {
      --refusals;
      return kErrComm;
    }
    taken.emplace_back(kind, rec);
    cv.notify_all();
    return 0;
  };
  {
    std::lock_guard g(links->lock);
    links->tunnel = tunnel;
  }
  tagTAV_LOGINFO rec{};
  rec.JobNo = 77;
  rec.Status = kJobStatusRunning;
  SetFieldText(rec.ExecMachine, kServer);
  SetFieldText(rec.QueueName, "QFAR");
  SetFieldText(rec.UserName, "alice");
  rec.RecordSize = JobRecordSizeOf(rec);
  ASSERT_EQ(jobs->DispatchRecord(TAVO_MAILID_CREATE, rec), 0u);
  rec.Status = kJobStatusFinished;
  rec.ExitCode = 41;
  ASSERT_EQ(jobs->DispatchRecord(TAVO_MAILID_FINISH, rec), 0u);
  std::unique_lock g(mu);
  EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] {
    for (auto& [kind, r] : taken)
      if (kind == kSvcReqUnsentRecord && r.JobNo == 77 && r.Status == kJobStatusFinished && r.ExitCode == 41)
        return true;
    return false;
  })) << "the refused end was not sent again";
  EXPECT_EQ(refusals, 0);
  g.unlock();
  StopCore();  // no sender uses the hook's locals after the test
}

// Jobs that end together are processed as one group: the waiters of each
// are woken only once its queue file is gone.
TEST_F(DispatchTest, JobsEndingTogetherAreGoneFromDiskBeforeTheirWaitersWake) {
  constexpr int kJobs = 8;
  std::vector<TV_QUEUE_JOB_RECORD> jobs;
  for (int i = 0; i < kJobs; ++i) {
    std::string q = "Q" + std::to_string(i);
    ASSERT_EQ(AddQueue(q.c_str(), 5), 0u);
    jobs.push_back(MakeJob(links->GetNextJobNo(), q.c_str()));
    ASSERT_EQ(Submit(jobs.back()), 0u);
  }
  std::mutex mu;
  std::vector<std::string> still_there;
  links->on_ended = [&](const tagTAV_LOGINFO& rec) {
    std::string file = QueueFilePath(queue_dir, FieldText(rec.QueueName), rec.JobNo);
    if (FileExists(file)) {
      std::lock_guard g(mu);
      still_there.push_back(file);
    }
  };
  // The turn rule lets later queues start in later passes.
  for (int pass = 0; pass < 4 * kJobs && engine->Started() < kJobs; ++pass) queues->DispatchPass();
  ASSERT_TRUE(engine->WaitStarted(kJobs));
  for (const auto& j : jobs) ASSERT_TRUE(WaitRunning(j.JobNo));
  std::vector<std::thread> enders;
  enders.reserve(jobs.size());
  for (const auto& j : jobs) enders.emplace_back([&, no = j.JobNo] { engine->Finish(no, 0); });
  for (auto& t : enders) t.join();
  for (const auto& j : jobs) {
    ASSERT_TRUE(links->WaitEnded(j.JobNo, nullptr));
    EXPECT_FALSE(FileExists(QueueFilePath(queue_dir, FieldText(j.QueueName), j.JobNo)));
  }
  links->on_ended = nullptr;
  EXPECT_TRUE(still_there.empty()) << still_there.front();
}

// An end notice sent again (the engine resends one whose answer it did not
// read) gives the job's place back once, even when the copies are taken up
// in one group: of three running jobs, two end and one is left running.
TEST_F(DispatchTest, AnEndNoticeSentSeveralTimesGivesThePlaceBackOnce) {
  ASSERT_EQ(AddQueue("Q1", 3), 0u);
  std::vector<TV_QUEUE_JOB_RECORD> jobs;
  for (int i = 0; i < 3; ++i) {
    jobs.push_back(MakeJob(links->GetNextJobNo(), "Q1"));
    ASSERT_EQ(Submit(jobs.back()), 0u);
  }
  for (int pass = 0; pass < 50 && engine->Started() < 3; ++pass) {
    queues->DispatchPass();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(engine->WaitStarted(3));
  for (const auto& j : jobs) ASSERT_TRUE(WaitRunning(j.JobNo));
  {
    // The status processor waits for the manager's lock on the second
    // job's end, so that the copies of the first job's end gather into
    // its next group.
    std::lock_guard hold(queues->mutex());
    engine->Finish(jobs[1].JobNo, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 6; ++i) engine->Finish(jobs[0].JobNo, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(links->WaitEnded(jobs[0].JobNo, nullptr));
  ASSERT_TRUE(links->WaitEnded(jobs[1].JobNo, nullptr));
  engine->Join();
  EXPECT_EQ(queues->FindJobQueue("Q1")->info().current_running, 1u);
  EXPECT_EQ(queues->FindMachine(kServer)->info.RunningJob, 1u);
  engine->Finish(jobs[2].JobNo, 0);
  ASSERT_TRUE(links->WaitEnded(jobs[2].JobNo, nullptr));
  EXPECT_EQ(queues->FindJobQueue("Q1")->info().current_running, 0u);
  EXPECT_EQ(queues->FindMachine(kServer)->info.RunningJob, 0u);
}

// A job that starts and ends while the status processor is still at
// another job's end: its end is reported as its flags ask, from the record
// its start made (its end notice is received before that start is taken
// up).
TEST_F(DispatchTest, AQuickJobsEndIsReportedWhileTheNoticesOfItsStartWait) {
  ASSERT_EQ(AddQueue("Q1", 2), 0u);
  auto first = MakeJob(links->GetNextJobNo(), "Q1");
  ASSERT_EQ(Submit(first), 0u);
  queues->DispatchPass();
  ASSERT_TRUE(engine->WaitStarted(1));
  ASSERT_TRUE(WaitRunning(first.JobNo));
  const DWORD quick = links->GetNextJobNo();
  {
    // The processor takes up the first job's end and then waits for the
    // manager's lock in the steps after its commit.
    std::lock_guard hold(queues->mutex());
    engine->Finish(first.JobNo, 0);
    engine->Join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Meanwhile a job starts and ends at once.
    engine->job_flags = kJobFlagScheduled | kJobFlagReportEnd;
    TV_JOB_REQUEST req{};
    req.JobNo = quick;
    req.Flags = kJobRequestFlagQueued;
    req.UserName = "alice";
    req.QueueName = "Q1";
    req.BusinessName = "QUICK";
    req.Command = "/bin/true";
    ASSERT_EQ(engine->ExecJob(req), 0u);
    engine->Join();
    engine->Finish(quick, 3);
    engine->Join();
  }
  ASSERT_TRUE(links->WaitEnded(quick, nullptr));
  std::vector<std::vector<std::string>> reported;
  {
    std::lock_guard g(links->lock);
    for (std::size_t i = 0; i < links->events.size(); ++i)
      if (links->events[i] == 0x60000709) reported.push_back(links->event_strings[i]);
  }
  ASSERT_EQ(reported.size(), 1u) << "the end of the quick job is reported once";
  ASSERT_EQ(reported[0].size(), 4u);
  char number[16];
  std::snprintf(number, sizeof number, "%010u", static_cast<unsigned>(quick));
  EXPECT_EQ(reported[0][0], number);
  EXPECT_EQ(reported[0][1], "QUICK");
  EXPECT_EQ(reported[0][3], "00000003");
}

// What holds a second job back while the first runs.
struct HoldCase {
  const char* name;
  DWORD queue_max;
  DWORD machine_max;
  bool exclusive;  // the second job waits for the first's business name
};
class HoldBackTest : public DispatchTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HoldBackTest, SecondJobWaitsUntilFirstEnds) {
  const HoldCase& c = GetParam();
  ASSERT_EQ(AddQueue("Q1", c.queue_max), 0u);
  common::TAV_MACHINE_RECORD m{};
  std::strcpy(m.MachineName, kServer);
  m.MaxRunningJob = c.machine_max;
  ASSERT_EQ(queues->UpdateMachine(m), 0u);

  auto first = MakeJob(links->GetNextJobNo(), "Q1");
  first.ExclusiveFlag = c.exclusive ? 1 : 0;
  auto second = MakeJob(links->GetNextJobNo(), "Q1");
  if (c.exclusive) {
    second.ExclusiveFlag = 1;
    second.ExclusiveCount = 1;
    std::strcpy(second.ExclusiveNames[0], first.BusinessName);
  }
  ASSERT_EQ(Submit(first), 0u);
  ASSERT_EQ(Submit(second), 0u);

  queues->DispatchPass();
  queues->DispatchPass();
  queues->DispatchPass();
  ASSERT_TRUE(engine->WaitStarted(1));
  EXPECT_EQ(engine->Started(), 1) << c.name;
  if (c.exclusive) EXPECT_EQ(StateOf(second.JobNo), kQueueStateExclusiveWait);
  else EXPECT_EQ(StateOf(second.JobNo), kQueueStateWaiting);

  ASSERT_TRUE(WaitRunning(first.JobNo));
  engine->Finish(first.JobNo, 0);
  ASSERT_TRUE(links->WaitEnded(first.JobNo, nullptr));
  queues->DispatchPass();
  ASSERT_TRUE(engine->WaitStarted(2)) << c.name;
  EXPECT_EQ(engine->started[1], second.JobNo);
}

const HoldCase kHoldCases[] = {
    {"queue multiplicity", 1, 10, false},
    {"machine multiplicity", 10, 1, false},
    {"exclusive resource", 10, 10, true},
};
INSTANTIATE_TEST_SUITE_P(Rules, HoldBackTest, ::testing::ValuesIn(kHoldCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (ch == ' ') ch = '_';
  return n;
});

TEST_F(DispatchTest, OnePassStartsOneJobPerQueueAndLaterQueuesWaitTheirTurn) {
  ASSERT_EQ(AddQueue("QA", 10), 0u);
  ASSERT_EQ(AddQueue("QB", 10), 0u);  // both of priority 1
  for (const char* q : {"QA", "QA", "QB"}) ASSERT_EQ(Submit(MakeJob(links->GetNextJobNo(), q)), 0u);
  queues->DispatchPass();
  EXPECT_EQ(engine->Started(), 1) << "QB is passed over while QA started a job";
  queues->DispatchPass();
  EXPECT_EQ(engine->Started(), 3) << "every priority + 1 passes QB gets its turn";
}

// The pass's own trace lines (a pick, a start, a full queue) are made while
// the trace is on as the pass begins, and not while it is off; the starts
// are the same either way.
TEST_F(DispatchTest, PassTracesItsPicksAndFullQueuesOnlyWhileTheTraceIsOn) {
  ASSERT_EQ(AddQueue("Q1", 1), 0u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Submit(MakeJob(links->GetNextJobNo(), "Q1")), 0u);
  auto traced = [&](const std::string& part) {
    std::lock_guard g(links->lock);
    int n = 0;
    for (const auto& l : links->trace_lines) n += l.find(part) != std::string::npos;
    links->trace_lines.clear();
    return n;
  };
  const std::string pick = "ジョブ取り出し", full = "ジョブキュー多重度オーバー";
  traced("");
  links->tracing = false;
  queues->DispatchPass();
  ASSERT_TRUE(engine->WaitStarted(1));
  queues->DispatchPass();  // Q1 is full now
  EXPECT_EQ(traced("[JobQueue]"), 0) << "no line of the queues' while the trace is off";
  links->tracing = true;
  queues->DispatchPass();
  EXPECT_EQ(traced(full), 1) << "a full queue is traced at each pass";
  ASSERT_TRUE(WaitRunning(engine->started[0]));
  engine->Finish(engine->started[0], 0);
  ASSERT_TRUE(links->WaitEnded(engine->started[0], nullptr));
  queues->DispatchPass();
  ASSERT_TRUE(engine->WaitStarted(2));
  EXPECT_EQ(traced(pick), 1);
  EXPECT_EQ(engine->Started(), 2);
}

// The turn rule over whole runs of passes: behind a queue that started a
// job a queue has its turn every priority + 1 passes; a queue that no
// queue before it started for has its turn and its count starts again.
struct TurnCase {
  const char* name;
  DWORD priority[3];
  int jobs[3];
  int passes;
  std::vector<int> starts[3];  // the passes in which each queue started
};

class TurnRuleTest : public DispatchTest, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(TurnRuleTest, EachQueueStartsInThePassesTheRuleGives) {
  const TurnCase& c = GetParam();
  const char* const names[] = {"QA", "QB", "QC"};
  std::map<DWORD, int> queue_of;
  for (int q = 0; q < 3; ++q) {
    ASSERT_EQ(AddQueue(names[q], 100, TAV_JOBQUE_EACH, TAV_JOBQUE_OPEN, kServer, c.priority[q]), 0u);
    for (int j = 0; j < c.jobs[q]; ++j) {
      auto r = MakeJob(links->GetNextJobNo(), names[q]);
      ASSERT_EQ(Submit(r), 0u);
      queue_of[r.JobNo] = q;
    }
  }
  std::vector<int> starts[3];
  std::size_t seen = 0;
  for (int pass = 1; pass <= c.passes; ++pass) {
    queues->DispatchPass();
    std::lock_guard g(engine->lock);
    for (; seen < engine->started.size(); ++seen) starts[queue_of[engine->started[seen]]].push_back(pass);
  }
  for (int q = 0; q < 3; ++q) EXPECT_EQ(starts[q], c.starts[q]) << names[q];
}

std::vector<int> EveryPass(int n) {
  std::vector<int> v;
  for (int i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

const TurnCase kTurnCases[] = {
    // The first queue starts in every pass: the second has its turn every
    // 9th pass, the third every 17th.
    {"OneEightSixteen", {1, 8, 16}, {34, 8, 8}, 34, {EveryPass(34), {9, 18, 27}, {17, 34}}},
    // The first runs dry after two passes: from then on the second has the
    // first turn of every pass, and the third every third pass behind it.
    {"FirstRunsDry", {0, 1, 2}, {2, 8, 8}, 6, {{1, 2}, {2, 3, 4, 5, 6}, {3, 6}}},
};

INSTANTIATE_TEST_SUITE_P(Rules, TurnRuleTest, ::testing::ValuesIn(kTurnCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A start sent to another machine is a start of the pass like a local one:
// the queue behind it has its turn every priority + 1 passes.
TEST_F(DispatchTest, AStartOnAnotherMachineCountsForTheTurnRule) {
  common::TAV_MACHINE_RECORD far{};
  std::strcpy(far.MachineName, "FAR");
  far.MaxRunningJob = 100;
  ASSERT_EQ(queues->AddMachine(far), 0u);
  queues->SetMachineState("FAR", kMachineRunning, 0);
  ASSERT_EQ(AddQueue("QFAR", 100, TAV_JOBQUE_EACH, TAV_JOBQUE_OPEN, "FAR", 0), 0u);
  ASSERT_EQ(AddQueue("QB", 100, TAV_JOBQUE_EACH, TAV_JOBQUE_OPEN, kServer, 1), 0u);
  std::atomic<int> far_starts{0};
  links->tunnel = [&](std::string_view, DWORD, std::string*) -> DWORD {
    ++far_starts;
    return 0;
  };
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(Submit(MakeJob(links->GetNextJobNo(), "QFAR")), 0u);
    ASSERT_EQ(Submit(MakeJob(links->GetNextJobNo(), "QB")), 0u);
  }
  std::vector<int> local_passes;
  for (int pass = 1; pass <= 6; ++pass) {
    const int before = engine->Started();
    queues->DispatchPass();
    for (int i = 0; i < 3000 && InFlight("QFAR"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (engine->Started() > before) local_passes.push_back(pass);
  }
  EXPECT_EQ(far_starts.load(), 6) << "the far queue starts in every pass";
  EXPECT_EQ(local_passes, (std::vector<int>{2, 4, 6}));
}

TEST_F(DispatchTest, SubmissionRefusals) {
  ASSERT_EQ(AddQueue("CLOSED", 5, TAV_JOBQUE_EACH, TAV_JOBQUE_TOPCLOSE), 0u);
  EXPECT_EQ(Submit(MakeJob(links->GetNextJobNo(), "CLOSED")), kErrQueueClosed);
  EXPECT_EQ(Submit(MakeJob(links->GetNextJobNo(), "NOSUCH")), kErrUnknownQueue);

  ASSERT_EQ(AddQueue("FULL", 5), 0u);
  JobQueue* q = queues->FindJobQueue("FULL");
  q->info_for_test().max_entry = 3;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Submit(MakeJob(links->GetNextJobNo(), "FULL")), 0u);
  auto refused = MakeJob(links->GetNextJobNo(), "FULL");
  EXPECT_EQ(Submit(refused), 0x60000008u);
  EXPECT_EQ(Submit(MakeJob(links->GetNextJobNo(), "FULL")), 0x60000008u);
  EXPECT_EQ(links->EventCount(0xE0000710), 1) << "the full-queue event is reported once";
  EXPECT_FALSE(FileExists(QueueFilePath(queue_dir, "FULL", refused.JobNo)));
}

TEST_F(DispatchTest, MoveIntoFullQueueLeavesJobAndFileInPlace) {
  ASSERT_EQ(AddQueue("SRC", 0), 0u);
  ASSERT_EQ(AddQueue("DST", 0), 0u);
  queues->FindJobQueue("DST")->info_for_test().max_entry = 1;
  auto a = MakeJob(links->GetNextJobNo(), "SRC");
  auto b = MakeJob(links->GetNextJobNo(), "DST");
  ASSERT_EQ(Submit(a), 0u);
  ASSERT_EQ(Submit(b), 0u);
  EXPECT_EQ(queues->MoveQueueJob("SRC", a.JobNo, "DST", 0xFFFFFFFFu), 0x60000008u);
  EXPECT_TRUE(queues->FindJobInQueue(a.JobNo, "SRC"));
  EXPECT_TRUE(FileExists(QueueFilePath(queue_dir, "SRC", a.JobNo)));
  EXPECT_FALSE(FileExists(QueueFilePath(queue_dir, "DST", a.JobNo)));

  queues->FindJobQueue("DST")->info_for_test().max_entry = 10;
  ASSERT_EQ(queues->MoveQueueJob("SRC", a.JobNo, "DST", 0), 0u);
  EXPECT_TRUE(queues->FindJobInQueue(a.JobNo, "DST"));
  TV_QUEUE_JOB_RECORD moved{};
  ASSERT_EQ(ReadQueueFileAt(QueueFilePath(queue_dir, "DST", a.JobNo), &moved), 0u);
  EXPECT_STREQ(moved.QueueName, "DST");
  EXPECT_FALSE(FileExists(QueueFilePath(queue_dir, "SRC", a.JobNo)));
}

// A waiting derived job ended by a control tells its parent twice: the end
// with its exit code, then -1. Only a job without a parent is told nothing.
TEST_F(DispatchTest, AWaitingChildEndedByAControlTellsItsParentTwice) {
  struct Case {
    const char* name;
    DWORD mode, exit_code;
    LONG logged_code;
  };
  const Case kCases[] = {
      {"force-terminate", 0, 0, -1},
      {"force-terminate with a code", 3, 5, 5},
      {"delete from the queue", 6, 0, -1},
  };
  ASSERT_EQ(AddQueue("Q1", 0), 0u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    engine->finishes.clear();
    auto child = MakeJob(links->GetNextJobNo(), "Q1");
    child.RootJobNo = 500;
    child.ParentJobNo = 501;
    ASSERT_EQ(Submit(child), 0u);
    ASSERT_EQ(QueueControl(*queues).ControlJob(child.JobNo, c.mode, c.exit_code), 0u);
    ASSERT_EQ(engine->finishes.size(), 2u);
    for (const auto& f : engine->finishes) {
      EXPECT_EQ(f.parent, 501u);
      EXPECT_EQ(f.job, DWORD(child.JobNo));
      EXPECT_EQ(f.status, kJobStatusTerminated);
    }
    EXPECT_EQ(static_cast<LONG>(engine->finishes[0].code), c.logged_code);
    EXPECT_EQ(static_cast<LONG>(engine->finishes[1].code), -1);
    tagTAV_LOGINFO logged{};
    ASSERT_EQ(log->QueryRecord(child.JobNo, &logged), 0u);
    EXPECT_EQ(logged.Status, kJobStatusTerminated);
    EXPECT_EQ(static_cast<LONG>(logged.ExitCode), c.logged_code);

    engine->finishes.clear();
    auto top = MakeJob(links->GetNextJobNo(), "Q1");
    ASSERT_EQ(Submit(top), 0u);
    ASSERT_EQ(QueueControl(*queues).ControlJob(top.JobNo, c.mode, c.exit_code), 0u);
    EXPECT_TRUE(engine->finishes.empty()) << "a top-level job has no parent to tell";
  }
}

// A running machine that reports its stop has its top-level queued jobs
// controlled: a started one whose machine cannot be reached, and a waiting
// one, end in the job log with status 2 and the given code; a started one
// whose control went through stays until its end notice, as does one that
// runs (its machine's notices end it), and a job submitted from a job is
// left to its parent.
TEST_F(DispatchTest, TopLevelJobsOfAStoppedMachineAreEndedOrControlled) {
  AddFarMachineAndQueue();
  common::TAV_MACHINE_RECORD near{};
  std::strcpy(near.MachineName, "NEAR");
  near.MaxRunningJob = 5;
  ASSERT_EQ(queues->AddMachine(near), 0u);
  queues->SetMachineState("NEAR", kMachineRunning, 0);
  ASSERT_EQ(AddQueue("QNEAR", 5, TAV_JOBQUE_EACH, TAV_JOBQUE_OPEN, "NEAR"), 0u);
  ASSERT_EQ(AddQueue("Q1", 5), 0u);
  std::atomic<bool> far_gone{false};
  std::mutex m;
  std::vector<std::string> controlled;  // machines asked after the start
  links->tunnel = [&](std::string_view machine, DWORD, std::string*) -> DWORD {
    if (!far_gone) return 0u;
    std::lock_guard g(m);
    controlled.emplace_back(machine);
    return machine == "FAR" ? 0x60000002u : 0u;
  };
  auto far = MakeJob(links->GetNextJobNo(), "QFAR");
  auto near_job = MakeJob(links->GetNextJobNo(), "QNEAR");
  auto here = MakeJob(links->GetNextJobNo(), "Q1");
  for (const auto* j : {&far, &near_job, &here}) ASSERT_EQ(Submit(*j), 0u);
  // One start a pass, by the turn rule: each queue's job starts in a pass
  // of its own.
  for (int pass = 0; pass < 4; ++pass) {
    queues->DispatchPass();
    for (const char* q : {"QFAR", "QNEAR"})
      for (int i = 0; i < 3000 && InFlight(q); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(StateOf(far.JobNo), kQueueStateStartRequested);
  ASSERT_EQ(StateOf(near_job.JobNo), kQueueStateStartRequested);
  ASSERT_TRUE(WaitRunning(here.JobNo));
  auto waiting = MakeJob(links->GetNextJobNo(), "Q1");
  auto derived = MakeJob(links->GetNextJobNo(), "Q1");
  derived.RootJobNo = 900;
  derived.ParentJobNo = 900;
  ASSERT_EQ(Submit(waiting), 0u);
  ASSERT_EQ(Submit(derived), 0u);
  far_gone = true;
  {
    std::lock_guard g(engine->lock);
    engine->controls.clear();
  }

  QueueControl(*queues).ControlTopJobs(nullptr, kJobControlWithCode, 7);

  struct Case {
    const char* what;
    DWORD job;
    bool ended;
  } const kCases[] = {
      {"started on a machine that cannot be reached", far.JobNo, true},
      {"started on a machine that took the control", near_job.JobNo, false},
      {"running here", here.JobNo, false},
      {"waiting", waiting.JobNo, true},
      {"submitted from a job", derived.JobNo, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard q(queues->mutex());
      EXPECT_EQ(queues->FindJob(c.job, nullptr) != nullptr, !c.ended);
    }
    if (!c.ended) continue;
    tagTAV_LOGINFO logged{};
    ASSERT_TRUE(links->WaitEnded(c.job, &logged, 5));
    EXPECT_EQ(logged.Status, kJobStatusTerminated);
    EXPECT_EQ(logged.ExitCode, 7u);
  }
  std::lock_guard g(m);
  EXPECT_EQ(controlled, (std::vector<std::string>{"FAR", "NEAR"})) << "each started job's machine is asked";
}

// Hold all of a named machine holds the jobs whose executing machine it is;
// waiting jobs have none, so they stay waiting. Hold all of every machine
// holds every waiting job.
TEST_F(DispatchTest, HoldAllOfANamedMachineLeavesTheWaitingJobs) {
  AddFarMachineAndQueue();
  ASSERT_EQ(AddQueue("Q1", 0), 0u);
  ASSERT_EQ(AddQueue("QF0", 0, TAV_JOBQUE_EACH, TAV_JOBQUE_OPEN, "FAR"), 0u);
  auto here = MakeJob(links->GetNextJobNo(), "Q1");
  auto there = MakeJob(links->GetNextJobNo(), "QF0");
  ASSERT_EQ(Submit(here), 0u);
  ASSERT_EQ(Submit(there), 0u);
  for (const char* machine : {kServer, "FAR", "far"}) {
    QueueControl(*queues).ControlMachineJobs(machine);
    EXPECT_EQ(StateOf(here.JobNo), kQueueStateWaiting) << machine;
    EXPECT_EQ(StateOf(there.JobNo), kQueueStateWaiting) << machine;
  }
  QueueControl(*queues).ControlMachineJobs(nullptr);
  EXPECT_EQ(StateOf(here.JobNo), kQueueStateHeld);
  EXPECT_EQ(StateOf(there.JobNo), kQueueStateHeld);
}

TEST_F(DispatchTest, TunnelledNoticeCarriesItsRecordAndIsMonitored) {
  ASSERT_EQ(AddQueue("Q1", 5), 0u);
  auto job = MakeJob(links->GetNextJobNo(), "Q1");
  ASSERT_EQ(Submit(job), 0u);
  queues->DispatchPass();
  ASSERT_TRUE(engine->WaitStarted(1));
  ASSERT_TRUE(WaitRunning(job.JobNo));

  // A running machine's forwarded FINISH: kind and the whole record.
  tagTAV_LOGINFO rec{};
  ASSERT_TRUE(jobs->Find(job.JobNo, &rec));
  rec.Status = kJobStatusFinished;
  rec.ExitCode = 9;
  BYTE payload[4 + kJobRecordSize];
  DWORD kind = TAVO_MAILID_FINISH;
  std::memcpy(payload, &kind, 4);
  std::memcpy(payload + 4, &rec, sizeof rec);
  ASSERT_EQ(jobs->DoDispatch(payload, sizeof payload, nullptr), 0u);
  tagTAV_LOGINFO ended{};
  ASSERT_TRUE(links->WaitEnded(job.JobNo, &ended));
  EXPECT_EQ(ended.ExitCode, 9u);
  tagTAV_LOGINFO logged{};
  ASSERT_EQ(log->QueryRecord(job.JobNo, &logged), 0u);
  EXPECT_EQ(logged.Status, kJobStatusFinished) << "processed as monitored";

  BYTE shortmsg[8] = {TAVO_MAILID_FINISH};
  EXPECT_NE(jobs->DoDispatch(shortmsg, sizeof shortmsg, nullptr), 0u) << "a notice without its record is refused";
}

// A queue's machine list holds MachineCount slots of 17 bytes; a value
// with fewer slots loads the machines it names instead of losing the queue.
TEST_F(DispatchTest, AShortMachineListLoadsTheMachinesItNames) {
  AddFarMachineAndQueue();
  struct Case {
    const char* queue;
    DWORD count;
    std::string names;  // the MachineName value as stored
    DWORD machines;     // related machines after the load
  };
  const Case kCases[] = {
      {"QFULL", 1, std::string("FAR") + std::string(14, '\0'), 1},
      {"QSHORT", 2, std::string("FAR") + std::string(14, '\0'), 1},
      {"QPART", 1, std::string("FAR"), 1},
      {"QUNKNOWN", 2, std::string("NOWHERE") + std::string(10, '\0') + "FAR", 1},
  };
  for (const Case& c : kCases) {
    platform::RegKey key;
    ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, std::string(kRegProductKey) + "\\JOBQUEUE\\" + c.queue), 0u);
    ASSERT_EQ(key.SetDword("JobQueType", TAV_JOBQUE_EACH), 0u);
    ASSERT_EQ(key.SetDword("JobQueCondition", TAV_JOBQUE_OPEN), 0u);
    ASSERT_EQ(key.SetDword("MaxRunningJob", 1), 0u);
    ASSERT_EQ(key.SetDword("Priority", 1), 0u);
    ASSERT_EQ(key.SetDword("MachineCount", c.count), 0u);
    ASSERT_EQ(key.SetValue("MachineName", platform::REG_MULTI_SZ, c.names.data(), static_cast<DWORD>(c.names.size())),
              0u);
  }
  StopCore();
  StartCore();
  for (const Case& c : kCases) {
    std::lock_guard g(queues->mutex());
    JobQueue* q = queues->FindJobQueue(c.queue);
    ASSERT_NE(q, nullptr) << c.queue;
    EXPECT_EQ(q->info().machine_count, c.machines) << c.queue;
  }
}

// A queue record whose name fills all 16 bytes keeps its first 15.
TEST_F(DispatchTest, AnUpdateKeepsAtMostFifteenBytesOfTheName) {
  ASSERT_EQ(AddQueue("Q1", 1), 0u);
  struct Case {
    std::string name;
    std::string kept;
  };
  const Case kCases[] = {
      {"Q1", "Q1"},
      {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},
      {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNO"},
  };
  for (const Case& c : kCases) {
    std::lock_guard g(queues->mutex());
    JobQueue* q = queues->FindJobQueue("Q1");
    if (q == nullptr) q = queues->FindJobQueue("ABCDEFGHIJKLMNO");
    ASSERT_NE(q, nullptr) << c.name;
    TAV_QUEUE_RECORD rec{};
    rec.Type = TAV_JOBQUE_EACH;
    rec.MaxRunningJob = 1;
    rec.Priority = 1;
    rec.MachineCount = 1;
    std::memcpy(rec.MachineNames[0], kServer, std::strlen(kServer));
    std::memcpy(rec.QueueName, c.name.data(), std::min(c.name.size(), sizeof rec.QueueName));
    ASSERT_EQ(q->Update(rec), 0u) << c.name;
    EXPECT_EQ(std::string(common::FieldText(q->info().name)), c.kept) << c.name;
  }
}

// The manager's own limits: a value that cannot be read is reported with
// its position and takes its default; a missing one takes it silently.
TEST_F(DispatchTest, UnreadableManagerLimitsAreReportedAndDefaulted) {
  struct Case {
    const char* value;
    bool as_text;  // stored as a string: there, but not a number
    std::vector<std::string> positions;
    DWORD max_queues, max_entry;
  };
  const Case kCases[] = {
      {"MaxJobQueCount", true, {"127"}, 26, 100},
      {"MaxEntryJob", true, {"128"}, 26, 100},
      {"MaxJobQueCount", false, {}, 26, 100},
  };
  for (const Case& c : kCases) {
    platform::RegKey key;
    ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, std::string(kRegProductKey) + "\\JOBQUEUE"), 0u);
    (void)key.DeleteValue("MaxJobQueCount");
    (void)key.DeleteValue("MaxEntryJob");
    if (c.as_text) {
      ASSERT_EQ(key.SetString(c.value, "many"), 0u);
    }
    StopCore();
    StartCore();  // with links of its own: only this load's reports
    std::vector<std::string> positions;
    {
      std::lock_guard g(links->lock);
      for (std::size_t i = 0; i < links->events.size(); ++i)
        if (links->events[i] == 0xE00004B5 && links->event_strings[i].size() == 2)
          positions.push_back(links->event_strings[i][1]);
    }
    EXPECT_EQ(positions, c.positions) << c.value << (c.as_text ? " as text" : " missing");
    EXPECT_EQ(queues->max_job_que_count(), c.max_queues) << c.value;
    EXPECT_EQ(queues->max_entry_job(), c.max_entry) << c.value;
  }
}

// An exclusive resource the list cannot register is logged and reported
// as "O500"; the job starts all the same.
TEST_F(DispatchTest, AnExclusiveThatCannotBeRegisteredIsReportedAndTheJobStarts) {
  ASSERT_EQ(AddQueue("Q1", 5), 0u);
  auto job = MakeJob(links->GetNextJobNo(), "Q1");
  job.ExclusiveFlag = 1;
  links->register_exclusive_result = 0x60000001;
  ASSERT_EQ(Submit(job), 0u);
  queues->DispatchPass();
  ASSERT_TRUE(engine->WaitStarted(1));
  auto reports = [&] {
    std::lock_guard g(links->lock);
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < links->events.size(); ++i)
      if (links->events[i] == 0xE00005DC) out.push_back(links->event_strings[i]);
    return out;
  }();
  EXPECT_EQ(reports, (std::vector<std::vector<std::string>>{{"O500", "8"}}));
  std::lock_guard g(links->lock);
  bool logged = false;
  for (const std::string& l : links->log_lines) logged = logged || l.find("排他設定失敗") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(DispatchTest, QueueNamesThatCannotNameAFolderAreRefused) {
  for (const char* bad : {"../x", "a/b", "..", "a\\b", ""})
    EXPECT_EQ(AddQueue(bad, 1), platform::ERROR_INVALID_NAME) << bad;
  // A bad name put straight into the registry is passed over at load; the
  // other queues load.
  platform::RegKey key;
  ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, std::string(kRegProductKey) + "\\JOBQUEUE\\..\\evil"), 0u);
  ASSERT_EQ(AddQueue("GOOD", 1), 0u);
  StopCore();
  StartCore();
  EXPECT_TRUE(queues->FindJobQueue("GOOD"));
  EXPECT_EQ(queues->FindJobQueue(".."), nullptr);
}

// A start sent to another machine runs without the manager's lock: while
// that machine does not answer, the other queues take, start and end jobs,
// and only the waiting queue loses its turns.
TEST_F(DispatchTest, AMachineThatDoesNotAnswerHoldsUpOnlyItsOwnQueue) {
  AddFarMachineAndQueue();
  ASSERT_EQ(AddQueue("Q1", 5), 0u);

  std::mutex m;
  std::condition_variable cv;
  bool answer = false;
  int calls = 0;
  links->tunnel = [&](std::string_view, DWORD, std::string*) -> DWORD {
    std::unique_lock g(m);
    ++calls;
    cv.notify_all();
    cv.wait(g, [&] { return answer; });
    return 0x60000002;  // the machine cannot be reached
  };
  auto far_job = MakeJob(links->GetNextJobNo(), "QFAR");
  ASSERT_EQ(Submit(far_job), 0u);
  queues->DispatchPass();
  {
    std::unique_lock g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return calls == 1; }));
  }
  DWORD state = 0;
  ASSERT_TRUE(queues->GetQueueJobState(far_job.JobNo, &state));
  EXPECT_EQ(state, kQueueStateStartRequested) << "the travelling start counts as started";

  for (int i = 0; i < 3; ++i) {
    auto job = MakeJob(links->GetNextJobNo(), "Q1");
    ASSERT_EQ(Submit(job), 0u);
    queues->DispatchPass();
    ASSERT_TRUE(engine->WaitStarted(i + 1));
    ASSERT_TRUE(WaitRunning(job.JobNo));
    engine->Finish(job.JobNo, 0);
    ASSERT_TRUE(links->WaitEnded(job.JobNo, nullptr));
  }
  {
    std::lock_guard g(m);
    EXPECT_EQ(calls, 1) << "the waiting queue got no second turn";
    EXPECT_EQ(queues->DeleteJobQueue("QFAR"), kErrQueueInUse);
    answer = true;
  }
  cv.notify_all();

  tagTAV_LOGINFO ended{};
  ASSERT_TRUE(links->WaitEnded(far_job.JobNo, &ended));
  EXPECT_EQ(ended.Status, kJobStatusStartError);
  EXPECT_EQ(ended.ExitCode, 0x60000002u);
  for (int i = 0; i < 500 && InFlight("QFAR"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard g(queues->mutex());
  EXPECT_FALSE(queues->FindJob(far_job.JobNo, nullptr));
  EXPECT_EQ(queues->FindJobQueue("QFAR")->info().current_running, 0u);
  EXPECT_EQ(queues->FindMachine("FAR")->info.RunningJob, 0u);
  EXPECT_EQ(queues->FindMachine("FAR")->info.Remain, 5u);
}

// A start handed to another machine is in the job log, with that machine,
// before it is sent: a service killed before the machine's creation notice
// arrives brings the job back at its restart as one that may run there
// (never as a queued job to hold or to start a second time). A start that
// could not be sent leaves the record without the machine while the job
// waits to be tried again.
TEST_F(DispatchTest, AStartHandedToAnotherMachineIsLoggedBeforeItGoes) {
  AddFarMachineAndQueue();
  {
    std::lock_guard g(queues->mutex());
    JobQueue* q = queues->FindJobQueue("QFAR");
    q->info_for_test().retry_count = 2;
    q->info_for_test().retry_loop_count = 1;
  }
  struct Seen {
    bool logged = false;
    DWORD status = 0;
    std::string machine;
  };
  std::mutex m;
  std::map<DWORD, Seen> at_send;
  // The jobs go one after another: the first is sent, the second cannot
  // be, until its retries are over.
  std::vector<DWORD> order;
  links->tunnel = [&](std::string_view, DWORD, std::string*) -> DWORD {
    std::lock_guard g(m);
    const std::size_t call = at_send.size();
    if (call >= order.size()) return 0x60000002;
    const DWORD job = order[call];
    tagTAV_LOGINFO rec{};
    Seen seen;
    seen.logged = log->QueryRecord(job, &rec) == 0;
    seen.status = rec.Status;
    seen.machine = FieldText(rec.ExecMachine);
    at_send[job] = seen;
    return call == 0 ? 0 : 0x60000002;
  };
  auto pass = [&] {
    queues->DispatchPass();
    for (int i = 0; i < 500 && InFlight("QFAR"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  auto sent = MakeJob(links->GetNextJobNo(), "QFAR");
  auto refused = MakeJob(links->GetNextJobNo(), "QFAR");
  {
    std::lock_guard g(m);
    order = {sent.JobNo, refused.JobNo};
  }
  ASSERT_EQ(Submit(sent), 0u);
  pass();
  ASSERT_EQ(Submit(refused), 0u);
  pass();
  std::lock_guard g(m);
  for (DWORD job : {sent.JobNo, refused.JobNo}) {
    SCOPED_TRACE(job);
    ASSERT_EQ(at_send.count(job), 1u) << "never sent";
    EXPECT_TRUE(at_send[job].logged) << "not in the log when it went";
    EXPECT_EQ(at_send[job].status, kJobStatusStartRequested);
    EXPECT_EQ(at_send[job].machine, "FAR");
  }
  tagTAV_LOGINFO rec{};
  ASSERT_EQ(log->QueryRecord(sent.JobNo, &rec), 0u);
  EXPECT_EQ(rec.Status, kJobStatusStartRequested) << "running there until its notices come";
  EXPECT_STREQ(rec.ExecMachine, "FAR");
  DWORD state = 0;
  ASSERT_TRUE(queues->GetQueueJobState(refused.JobNo, &state));
  EXPECT_EQ(state, kQueueStateRetryWait);
  ASSERT_EQ(log->QueryRecord(refused.JobNo, &rec), 0u);
  EXPECT_STREQ(rec.ExecMachine, "") << "a restart would take the unsent start for one on its way";
}

// A queue over two machines, one of which does not answer although it
// looks emptiest: the first job's failed hand-over goes on to the other
// machine at once, and later jobs try the silent machine last until it
// answers the machine checker again.
TEST_F(DispatchTest, AMachineThatDidNotAnswerIsTriedLastUntilItAnswers) {
  common::TAV_MACHINE_RECORD far{};
  std::strcpy(far.MachineName, "FAR");
  far.MaxRunningJob = 9;  // more room than the server: sorted first
  ASSERT_EQ(queues->AddMachine(far), 0u);
  queues->SetMachineState("FAR", kMachineRunning, 0);
  {
    std::lock_guard g(queues->mutex());
    JobMachine* own = queues->FindMachine(kServer);
    own->info.MaxRunningJob = own->info.Remain = 5;
  }
  TAV_QUEUE_RECORD q{};
  q.Type = TAV_JOBQUE_COMMON;
  q.Condition = TAV_JOBQUE_OPEN;
  q.MaxRunningJob = 9;
  q.Priority = 1;
  q.MachineCount = 2;
  std::strncpy(q.MachineNames[0], "FAR", 15);
  std::strncpy(q.MachineNames[1], kServer, 15);
  std::strncpy(q.QueueName, "QB", 15);
  ASSERT_EQ(queues->AddJobQueue(q), 0u);

  std::atomic<int> far_calls{0};
  links->tunnel = [&](std::string_view, DWORD, std::string*) -> DWORD {
    ++far_calls;
    return 0x60000002;  // the machine cannot be reached
  };
  auto run_one = [&](int started) {
    auto job = MakeJob(links->GetNextJobNo(), "QB");
    ASSERT_EQ(Submit(job), 0u);
    queues->DispatchPass();
    ASSERT_TRUE(engine->WaitStarted(started)) << "not started on the server";
    ASSERT_TRUE(WaitRunning(job.JobNo));
    engine->Finish(job.JobNo, 0);
    ASSERT_TRUE(links->WaitEnded(job.JobNo, nullptr));
    for (int i = 0; i < 500 && InFlight("QB"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  run_one(1);
  EXPECT_EQ(far_calls, 1) << "the first job tries the emptiest machine";
  run_one(2);
  run_one(3);
  EXPECT_EQ(far_calls, 1) << "later jobs waited for the silent machine again";
  // The checker hears it answer: it takes its place by its room again.
  queues->CheckMachinesOnce();
  run_one(4);
  EXPECT_EQ(far_calls, 2);
}

// The start-retry road: a start that fails puts the job into retry wait
// (state 11, event 0x6000070C once) and closes the queue for the retry
// interval; it is tried again as often as the queue says and then ends
// with a start error (event 0xE00004B6). A start that succeeds on a retry
// runs the job under its own number.
TEST_F(DispatchTest, AFailedStartWaitsAndIsRetriedAsTheQueueSays) {
  struct Case {
    const char* name;
    int refusals;  // starts the engine refuses before it takes one
    bool started;
  };
  const Case kCases[] = {{"refused every time", 99, false}, {"taken on the second retry", 2, true}};
  int started_before = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string qname = std::string("RQ") + (c.started ? "2" : "1");
    ASSERT_EQ(AddQueue(qname.c_str(), 5), 0u);
    {
      std::lock_guard g(queues->mutex());
      JobQueue* q = queues->FindJobQueue(qname.c_str());
      q->info_for_test().retry_count = 2;       // two tries after the first
      q->info_for_test().retry_loop_count = 1;  // one pass between tries
    }
    int refusals = c.refusals;
    engine->refuse = 0x60000002;
    engine->on_exec = [&](const TV_JOB_REQUEST&) {
      if (--refusals < 0) engine->refuse = 0;
    };
    const int waits_before = links->EventCount(0x6000070C);
    const int fails_before = links->EventCount(0xE00004B6);
    auto job = MakeJob(links->GetNextJobNo(), qname.c_str());
    ASSERT_EQ(Submit(job), 0u);
    auto pass = [&] {
      queues->DispatchPass();
      for (int i = 0; i < 500 && InFlight(qname.c_str()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    pass();
    DWORD state = 0;
    ASSERT_TRUE(queues->GetQueueJobState(job.JobNo, &state));
    EXPECT_EQ(state, kQueueStateRetryWait);
    pass();  // the queue waits out its interval
    ASSERT_TRUE(queues->GetQueueJobState(job.JobNo, &state));
    EXPECT_EQ(state, kQueueStateRetryWait);
    for (int i = 0; i < 4; ++i) pass();
    EXPECT_EQ(links->EventCount(0x6000070C) - waits_before, 1) << "the retry wait is reported once";
    if (c.started) {
      ASSERT_TRUE(engine->WaitStarted(started_before + 1));
      ASSERT_TRUE(WaitRunning(job.JobNo));
      engine->Finish(job.JobNo, 0);
      tagTAV_LOGINFO ended{};
      ASSERT_TRUE(links->WaitEnded(job.JobNo, &ended));
      EXPECT_EQ(ended.Status, kJobStatusFinished);
      EXPECT_EQ(links->EventCount(0xE00004B6), fails_before);
      ++started_before;
    } else {
      tagTAV_LOGINFO ended{};
      ASSERT_TRUE(links->WaitEnded(job.JobNo, &ended));
      EXPECT_EQ(ended.Status, kJobStatusStartError);
      EXPECT_EQ(ended.ExitCode, 0x60000002u);
      EXPECT_EQ(links->EventCount(0xE00004B6) - fails_before, 1);
      EXPECT_FALSE(queues->GetQueueJobState(job.JobNo, &state)) << "the job left its queue";
    }
    engine->on_exec = nullptr;
    engine->refuse = 0;
  }
}

// The dispatcher thread starts a job once it may start, without waiting
// for its interval: at its submission, when a place comes free, when a held
// job is released and when a closed queue opens. Its interval here is a
// day, so that only wake-ups can start them; the one pass at the interval
// is its first.
TEST_F(DispatchTest, TheDispatcherStartsAJobOnceItMayStartNotAtItsInterval) {
  queues->SetJobInterval(24u * 3600u * 1000u);
  ASSERT_EQ(AddQueue("Q1", 1), 0u);
  ASSERT_EQ(AddQueue("Q2", 1, TAV_JOBQUE_EACH, TAV_JOBQUE_CLOSE), 0u);
  queues->StartDispatcher();
  for (int i = 0; i < 3000 && queues->DispatcherPasses() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(queues->TimedDispatcherPasses(), 1u);

  auto a = MakeJob(links->GetNextJobNo(), "Q1");
  ASSERT_EQ(Submit(a), 0u);
  ASSERT_TRUE(engine->WaitStarted(1)) << "a submitted job waited for the interval";
  auto b = MakeJob(links->GetNextJobNo(), "Q1");
  auto c = MakeJob(links->GetNextJobNo(), "Q1");
  ASSERT_EQ(Submit(b), 0u);  // waits for a's place
  ASSERT_EQ(Submit(c), 0u);
  ASSERT_EQ(QueueControl(*queues).ControlJob(c.JobNo, 4, 0), 0u);  // held
  ASSERT_TRUE(WaitRunning(a.JobNo));
  engine->Finish(a.JobNo, 0);
  ASSERT_TRUE(engine->WaitStarted(2)) << "a job waited for the interval after a place came free";
  EXPECT_EQ(engine->started[1], b.JobNo);
  ASSERT_TRUE(WaitRunning(b.JobNo));
  engine->Finish(b.JobNo, 0);
  ASSERT_TRUE(links->WaitEnded(b.JobNo, nullptr));
  EXPECT_EQ(engine->Started(), 2) << "a held job started";
  ASSERT_EQ(QueueControl(*queues).ControlJob(c.JobNo, 5, 0), 0u);  // released
  ASSERT_TRUE(engine->WaitStarted(3)) << "a released job waited for the interval";
  EXPECT_EQ(engine->started[2], c.JobNo);

  auto d = MakeJob(links->GetNextJobNo(), "Q2");
  ASSERT_EQ(Submit(d), 0u);
  TAV_QUEUE_RECORD open{};
  std::strcpy(open.QueueName, "Q2");
  open.Type = TAV_JOBQUE_EACH;
  open.Condition = TAV_JOBQUE_OPEN;
  open.MaxRunningJob = 1;
  open.Priority = 1;
  open.MachineCount = 1;
  std::strcpy(open.MachineNames[0], kServer);
  ASSERT_EQ(queues->UpdateJobQueue(open), 0u);
  ASSERT_TRUE(engine->WaitStarted(4)) << "a job of a queue that opened waited for the interval";
  EXPECT_EQ(engine->started[3], d.JobNo);
  EXPECT_EQ(queues->TimedDispatcherPasses(), 1u) << "a start waited for the interval";

  for (DWORD job : {c.JobNo, d.JobNo}) {
    ASSERT_TRUE(WaitRunning(job));
    engine->Finish(job, 0);
    ASSERT_TRUE(links->WaitEnded(job, nullptr));
  }
}

// A submission, and an end that gives a place back, wake the dispatcher
// once they have let go of the queues: woken while they still hold the
// lock, the dispatcher would only wait for it before its pass. Its interval
// is a day, so that only these wake-ups start the jobs.
struct WakeCase {
  const char* name;
  const char* line;  // a trace line of the step, written with the lock held
  bool by_end;       // the step is the end of a job that b waits behind
};
class WakeOutsideLockTest : public DispatchTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(WakeOutsideLockTest, WakesTheDispatcherOnlyAfterItLetGoOfTheQueues) {
  const WakeCase& c = GetParam();
  queues->SetJobInterval(24u * 3600u * 1000u);
  ASSERT_EQ(AddQueue("Q1", 1), 0u);
  // Shared with the hook, which the fixture's threads may still call after
  // this test's end.
  struct Probe {
    std::atomic<bool> armed{false};
    std::atomic<bool> woken_under_lock{false};
  };
  auto probe = std::make_shared<Probe>();
  JobQueueManager* manager = queues.get();
  const std::string line = c.line;
  links->on_trace = [probe, manager, line](const std::string& traced) {
    // A dispatcher woken by now asks for the lock within this wait.
    if (!probe->armed.load() || traced.find(line) == std::string::npos) return;
    probe->armed = false;
    for (int i = 0; i < 100 && !probe->woken_under_lock.load(); ++i) {
      if (manager->mutex().Wanted()) probe->woken_under_lock = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  queues->StartDispatcher();
  for (int i = 0; i < 3000 && queues->DispatcherPasses() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the first pass is over: it sleeps

  auto a = MakeJob(links->GetNextJobNo(), "Q1");
  auto b = MakeJob(links->GetNextJobNo(), "Q1");
  if (!c.by_end) probe->armed = true;
  ASSERT_EQ(Submit(a), 0u);
  ASSERT_TRUE(engine->WaitStarted(1)) << "the submission did not wake the dispatcher";
  EXPECT_EQ(engine->started[0], a.JobNo);
  ASSERT_TRUE(WaitRunning(a.JobNo));
  ASSERT_EQ(Submit(b), 0u);                                    // waits for a's place
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the pass it woke is over
  if (c.by_end) probe->armed = true;
  engine->Finish(a.JobNo, 0);
  ASSERT_TRUE(engine->WaitStarted(2)) << "the end did not wake the dispatcher";
  EXPECT_EQ(engine->started[1], b.JobNo);
  EXPECT_FALSE(probe->armed.load()) << "the step's line was not traced";
  EXPECT_FALSE(probe->woken_under_lock.load()) << "the dispatcher was woken while the step held the queues";
  ASSERT_TRUE(WaitRunning(b.JobNo));
  engine->Finish(b.JobNo, 0);
  ASSERT_TRUE(links->WaitEnded(b.JobNo, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Steps, WakeOutsideLockTest,
                         ::testing::Values(WakeCase{"Submission", "ADDJOB", false},
                                           WakeCase{"EndGivesAPlaceBack", "[CalcJobCount]", true}),
                         [](const ::testing::TestParamInfo<WakeCase>& i) { return std::string(i.param.name); });

// With nothing to start the dispatcher sleeps until it is woken, whatever
// its interval: a wait with no work makes no passes.
TEST_F(DispatchTest, TheDispatcherMakesNoPassesWhileNothingMayStart) {
  queues->SetJobInterval(1);
  ASSERT_EQ(AddQueue("Q1", 1), 0u);
  // Jobs that wait in a closed queue give the dispatcher nothing to do
  // either.
  ASSERT_EQ(AddQueue("Q2", 1, TAV_JOBQUE_EACH, TAV_JOBQUE_CLOSE), 0u);
  ASSERT_EQ(Submit(MakeJob(links->GetNextJobNo(), "Q2")), 0u);
  queues->StartDispatcher();
  // The wake-ups still on their way may make a few passes: the count must
  // come to rest, which a dispatcher passing every millisecond never does.
  auto rest = [&](const char* what) {
    bool resting = false;
    std::uint64_t passes = 0;
    for (int round = 0; round < 10 && !resting; ++round) {
      passes = queues->DispatcherPasses();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      resting = queues->DispatcherPasses() == passes;
    }
    EXPECT_TRUE(resting) << "the dispatcher kept passing " << what << " (" << queues->DispatcherPasses() - passes
                         << " passes in 200 ms)";
    EXPECT_LT(passes, 100u) << what;
  };
  auto a = MakeJob(links->GetNextJobNo(), "Q1");
  auto b = MakeJob(links->GetNextJobNo(), "Q1");
  ASSERT_EQ(Submit(a), 0u);
  ASSERT_EQ(Submit(b), 0u);
  ASSERT_TRUE(engine->WaitStarted(1));
  ASSERT_TRUE(WaitRunning(a.JobNo));
  // A job that waits for the place of a running one waits for its end,
  // which wakes the dispatcher: nothing for the interval to do meanwhile.
  rest("while a job waited for a full queue's place");
  EXPECT_EQ(StateOf(b.JobNo), kQueueStateWaiting);
  engine->Finish(a.JobNo, 0);
  ASSERT_TRUE(engine->WaitStarted(2));
  ASSERT_TRUE(WaitRunning(b.JobNo));
  engine->Finish(b.JobNo, 0);
  ASSERT_TRUE(links->WaitEnded(b.JobNo, nullptr));
  rest("with nothing to start");
}

// A job killed while its start is requested (before the engine reported
// its process) leaves its queue at once, and its place with it: the job
// behind it in a queue of one place starts at once, and the engine's
// notices of the killed job's end, which find it gone, give nothing back
// a second time.
struct KillCase {
  const char* name;
  bool created;  // the engine reports the process before its end
};
class KillBeforeCreatedTest : public DispatchTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KillBeforeCreatedTest, FreesThePlaceForTheNextJobAtOnce) {
  queues->SetJobInterval(24u * 3600u * 1000u);  // only wake-ups start jobs
  ASSERT_EQ(AddQueue("Q1", 1), 0u);
  engine->hold_creates = true;
  queues->StartDispatcher();
  auto a = MakeJob(links->GetNextJobNo(), "Q1");
  auto b = MakeJob(links->GetNextJobNo(), "Q1");
  ASSERT_EQ(Submit(a), 0u);
  ASSERT_EQ(Submit(b), 0u);
  ASSERT_TRUE(engine->WaitStarted(1));
  EXPECT_EQ(engine->started[0], a.JobNo);
  for (int i = 0; i < 3000 && InFlight("Q1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(StateOf(a.JobNo), kQueueStateStartRequested);
  EXPECT_EQ(StateOf(b.JobNo), kQueueStateWaiting);

  ASSERT_EQ(QueueControl(*queues).ControlJob(a.JobNo, 0, 0), 0u);
  ASSERT_TRUE(engine->WaitStarted(2, 10)) << "the killed job kept its place";
  EXPECT_EQ(engine->started[1], b.JobNo);
  {
    std::lock_guard g(links->lock);
    links->ended.erase(a.JobNo);  // the kill's own end; the notices' follows
  }
  {
    std::lock_guard g(engine->lock);
    engine->hold_creates = false;
  }
  // The next job's start is reported; the killed one's as the case says.
  engine->SendHeldCreates(GetParam().created ? 0 : a.JobNo);
  engine->Join();
  engine->Terminate(a.JobNo);
  ASSERT_TRUE(links->WaitEnded(a.JobNo, nullptr));
  ASSERT_TRUE(WaitRunning(b.JobNo));
  {
    std::lock_guard g(queues->mutex());
    EXPECT_EQ(queues->FindJobQueue("Q1")->info().current_running, 1u) << "the killed job's place went back twice";
    EXPECT_EQ(queues->FindMachine(kServer)->info.RunningJob, 1u);
  }
  engine->Finish(b.JobNo, 0);
  ASSERT_TRUE(links->WaitEnded(b.JobNo, nullptr));
  std::lock_guard g(queues->mutex());
  EXPECT_EQ(queues->FindJobQueue("Q1")->info().current_running, 0u);
  EXPECT_EQ(queues->FindMachine(kServer)->info.RunningJob, 0u);
  EXPECT_EQ(queues->TimedDispatcherPasses(), 1u) << "a start waited for the interval";
}

INSTANTIATE_TEST_SUITE_P(Dispatch, KillBeforeCreatedTest,
                         ::testing::Values(KillCase{"CreatedThenTerminated", true}, KillCase{"TerminatedOnly", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A job whose start notice the status processor has taken up, while the
// queue still shows its start requested (the queue's state follows once
// the notice's log record is durable), is killed as the running job it is:
// the kill goes to the engine, and the engine's notice of the forced end
// ends the job and has its forced end reported, never a start error.
TEST_F(DispatchTest, AKillRightAfterTheStartNoticeIsReportedAsTheJobsForcedEnd) {
  ASSERT_EQ(AddQueue("Q1", 1), 0u);
  engine->job_flags = kJobFlagScheduled | kJobFlagReportEnd | kJobFlagReportStartError;
  engine->hold_creates = true;
  auto a = MakeJob(links->GetNextJobNo(), "Q1");
  ASSERT_EQ(Submit(a), 0u);
  queues->DispatchPass();
  ASSERT_TRUE(engine->WaitStarted(1));
  for (int i = 0; i < 3000 && InFlight("Q1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(StateOf(a.JobNo), kQueueStateStartRequested);
  {
    // The processor takes the start up and then waits for the manager's
    // lock in the steps after its commit.
    std::lock_guard hold(queues->mutex());
    {
      std::lock_guard g(engine->lock);
      engine->hold_creates = false;
    }
    engine->SendHeldCreates();
    engine->Join();
    tagTAV_LOGINFO rec{};
    bool taken = false;
    for (int i = 0; i < 3000 && !taken; ++i) {
      taken = jobs->Find(a.JobNo, &rec) != nullptr && rec.Status == kJobStatusRunning;
      if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(taken) << "the start notice was not taken up";
    ASSERT_EQ(StateOf(a.JobNo), kQueueStateStartRequested);
    ASSERT_EQ(QueueControl(*queues).ControlJob(a.JobNo, 0, 0), 0u);
  }
  {
    std::lock_guard g(engine->lock);
    ASSERT_EQ(engine->controls.size(), 1u) << "the kill did not reach the engine";
    EXPECT_EQ(engine->controls[0].job, a.JobNo);
  }
  {
    std::lock_guard g(links->lock);
    EXPECT_EQ(links->ended.count(a.JobNo), 0u) << "ended before the engine's notice of its end";
  }
  engine->Terminate(a.JobNo);
  tagTAV_LOGINFO ended{};
  ASSERT_TRUE(links->WaitEnded(a.JobNo, &ended));
  EXPECT_EQ(ended.Status, kJobStatusTerminated);
  EXPECT_EQ(links->EventCount(0x6000070A), 1) << "the forced end was not reported";
  EXPECT_EQ(links->EventCount(0xE000070B), 0) << "a job that ran was reported as a start error";
  std::lock_guard g(queues->mutex());
  EXPECT_EQ(queues->FindJobQueue("Q1")->info().current_running, 0u);
  EXPECT_EQ(queues->FindMachine(kServer)->info.RunningJob, 0u);
}

// A queue's retry wait is counted in the passes at the interval alone:
// passes that follow wake-ups, however many, leave it as it is.
TEST_F(DispatchTest, ARetryWaitCountsOnlyThePassesAtTheInterval) {
  ASSERT_EQ(AddQueue("RQ", 5), 0u);
  {
    std::lock_guard g(queues->mutex());
    JobQueue* q = queues->FindJobQueue("RQ");
    q->info_for_test().retry_count = 1;
    q->info_for_test().retry_loop_count = 2;
  }
  std::atomic<int> tries{0};
  engine->refuse = 0x60000002;
  engine->on_exec = [&](const TV_JOB_REQUEST&) {
    if (++tries > 1) engine->refuse = 0;
  };
  auto job = MakeJob(links->GetNextJobNo(), "RQ");
  ASSERT_EQ(Submit(job), 0u);
  auto pass = [&](bool timed) {
    queues->DispatchPass(true, timed);
    for (int i = 0; i < 500 && InFlight("RQ"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  pass(true);
  ASSERT_EQ(StateOf(job.JobNo), kQueueStateRetryWait);
  for (int i = 0; i < 10; ++i) pass(false);
  EXPECT_EQ(StateOf(job.JobNo), kQueueStateRetryWait) << "passes after wake-ups counted the retry wait";
  EXPECT_EQ(tries.load(), 1);
  pass(true);
  pass(true);
  EXPECT_EQ(StateOf(job.JobNo), kQueueStateRetryWait);
  pass(true);  // the wait is over: the job is tried again
  ASSERT_TRUE(engine->WaitStarted(1));
  EXPECT_EQ(tries.load(), 2);
  ASSERT_TRUE(WaitRunning(job.JobNo));
  engine->Finish(job.JobNo, 0);
  ASSERT_TRUE(links->WaitEnded(job.JobNo, nullptr));
  engine->on_exec = nullptr;
}

// The pass gives up the manager's lock while it starts a job: other
// threads take it meanwhile, and the end of a running job is processed
// while the next job's start is still under way.
TEST_F(DispatchTest, AStartIsMadeWithoutTheManagersLock) {
  ASSERT_EQ(AddQueue("Q1", 5), 0u);
  ASSERT_EQ(AddQueue("Q2", 5), 0u);
  queues->FindJobQueue("Q2")->info_for_test().priority = 0;
  auto first = MakeJob(links->GetNextJobNo(), "Q1");
  ASSERT_EQ(Submit(first), 0u);
  queues->DispatchPass();
  ASSERT_TRUE(engine->WaitStarted(1));
  ASSERT_TRUE(WaitRunning(first.JobNo));

  auto second = MakeJob(links->GetNextJobNo(), "Q2");
  ASSERT_EQ(Submit(second), 0u);
  bool lock_free = false, first_ended = false;
  DWORD state_during_start = 0xFFFF;
  engine->on_exec = [&](const TV_JOB_REQUEST& req) {
    if (req.JobNo != second.JobNo) return;
    // From another thread: the pass's own thread may take the re-entrant
    // lock again whether or not it holds it.
    std::thread([&] {
      if (queues->mutex().try_lock()) {
        lock_free = true;
        queues->GetQueueJobState(second.JobNo, &state_during_start);
        queues->mutex().unlock();
      }
    }).join();
    engine->Finish(first.JobNo, 0);
    first_ended = links->WaitEnded(first.JobNo, nullptr);
  };
  queues->DispatchPass();
  EXPECT_TRUE(lock_free) << "the engine was called under the manager's lock";
  EXPECT_EQ(state_during_start, kQueueStateStartRequested) << "the job counts as started while its start is made";
  EXPECT_TRUE(first_ended) << "an end waited for a start";
  ASSERT_TRUE(engine->WaitStarted(2));
  ASSERT_TRUE(WaitRunning(second.JobNo));
  std::lock_guard g(queues->mutex());
  EXPECT_EQ(queues->FindJobQueue("Q1")->info().current_running, 0u);
  EXPECT_EQ(queues->FindJobQueue("Q2")->info().current_running, 1u);
  EXPECT_EQ(queues->FindMachine(kServer)->info.RunningJob, 1u);
}

// A start the engine refuses is taken back after the lock was given up:
// the counts are as before and the job leaves with a start error.
TEST_F(DispatchTest, ARefusedStartLeavesTheCountsAsTheyWere) {
  ASSERT_EQ(AddQueue("Q1", 5), 0u);
  engine->refuse = 0x60000002;
  auto job = MakeJob(links->GetNextJobNo(), "Q1");
  ASSERT_EQ(Submit(job), 0u);
  queues->DispatchPass();
  tagTAV_LOGINFO ended{};
  ASSERT_TRUE(links->WaitEnded(job.JobNo, &ended));
  EXPECT_EQ(ended.Status, kJobStatusStartError);
  std::lock_guard g(queues->mutex());
  EXPECT_FALSE(queues->FindJob(job.JobNo, nullptr));
  EXPECT_FALSE(queues->FindJobQueue("Q1")->StartInFlight());
  EXPECT_EQ(queues->FindJobQueue("Q1")->info().current_running, 0u);
  EXPECT_EQ(queues->FindMachine(kServer)->info.RunningJob, 0u);
}

// The starts of one pass are made side by side, each on a thread of its
// own, and the pass ends once they all have: a slow start does not hold
// up the other queues' starts of the same pass.
TEST_F(DispatchTest, TheStartsOfOnePassAreMadeSideBySide) {
  for (const char* q : {"QA", "QB", "QC"}) {
    ASSERT_EQ(AddQueue(q, 5), 0u);
    queues->FindJobQueue(q)->info_for_test().priority = 0;
    ASSERT_EQ(Submit(MakeJob(links->GetNextJobNo(), q)), 0u);
  }
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  bool all_at_once = true;
  engine->on_exec = [&](const TV_JOB_REQUEST&) {
    std::unique_lock g(m);
    ++entered;
    cv.notify_all();
    if (!cv.wait_for(g, std::chrono::seconds(20), [&] { return entered == 3; })) all_at_once = false;
  };
  queues->DispatchPass();
  EXPECT_EQ(engine->Started(), 3) << "the pass ended before its starts";
  EXPECT_TRUE(all_at_once) << "one start waited for another";
}

// A start handed to its thread holds its place in the machine's count
// until it is committed: the next queue of the same pass sees the machine
// full, and only one job runs where the machine allows one.
TEST_F(DispatchTest, AHandedStartHoldsItsPlaceOnTheMachine) {
  common::TAV_MACHINE_RECORD one{};
  std::strcpy(one.MachineName, kServer);
  one.MaxRunningJob = 1;
  ASSERT_EQ(queues->UpdateMachine(one), 0u);
  for (const char* q : {"QA", "QB"}) {
    ASSERT_EQ(AddQueue(q, 5), 0u);
    queues->FindJobQueue(q)->info_for_test().priority = 0;
    ASSERT_EQ(Submit(MakeJob(links->GetNextJobNo(), q)), 0u);
  }
  queues->DispatchPass();
  queues->DispatchPass();
  EXPECT_EQ(engine->Started(), 1);
  std::lock_guard g(queues->mutex());
  EXPECT_EQ(queues->FindMachine(kServer)->info.RunningJob, 1u);
  EXPECT_EQ(queues->FindJobQueue("QA")->info().current_running + queues->FindJobQueue("QB")->info().current_running,
            1u);
}

// A queue holding jobs of every state, with the jobs named: what a pass
// starts, and the repeat jobs it gives up their start-time priority.
class StartOrderTest : public DispatchTest {
 protected:
  DWORD Add(const char* queue, const std::string& name, DWORD state, DWORD kind = kStartKindOrdinary,
            const char* waits_for = nullptr) {
    auto r = MakeJob(links->GetNextJobNo(), queue, kind);
    r.QueueState = state;
    if (waits_for) {
      r.ExclusiveFlag = 1;
      r.ExclusiveCount = 1;
      SetFieldText(r.ExclusiveNames[0], waits_for);
    }
    EXPECT_EQ(Submit(r), 0u) << name;
    no[name] = r.JobNo;
    name_of[r.JobNo] = name;
    return r.JobNo;
  }
  // One pass: the job it started ("" for none), once its CREATE is in.
  std::string Pass() {
    const int before = engine->Started();
    queues->DispatchPass();
    if (engine->Started() == before) return "";
    DWORD job = 0;
    {
      std::lock_guard g(engine->lock);
      job = engine->started.back();
    }
    EXPECT_TRUE(WaitRunning(job));
    return name_of[job];
  }
  // The jobs the passes so far took the start-time priority from.
  std::vector<std::string> Demoted() {
    std::vector<std::string> out;
    std::lock_guard g(links->lock);
    for (const std::string& l : links->trace_lines) {
      if (l.find("起動時刻優先繰り返しジョブ") == std::string::npos) continue;
      auto at = l.find("JobNum=");
      if (at != std::string::npos) out.push_back(name_of[std::stoul(l.substr(at + 7))]);
    }
    return out;
  }
  void MachineFull(bool full) {
    std::lock_guard g(queues->mutex());
    queues->FindMachine(kServer)->info.MaxRunningJob = full ? 0 : 50;
  }
  void Busy(const char* resource, bool busy) {
    std::lock_guard g(links->excl_lock);
    if (busy) links->exclusive.insert(resource);
    else links->exclusive.erase(resource);
  }
  std::map<std::string, DWORD> no;
  std::map<DWORD, std::string> name_of;
};

// The first job in list order that can start is started, one per pass,
// while jobs are held, released, suspended, resumed and moved between the
// passes; a job that waits for a busy resource is passed over and keeps
// its place, and one whose start is under way is never picked again.
TEST_F(StartOrderTest, APassStartsTheFirstStartableJobInListOrder) {
  common::TAV_MACHINE_RECORD m{};
  std::strcpy(m.MachineName, kServer);
  m.MaxRunningJob = 50;
  ASSERT_EQ(queues->UpdateMachine(m), 0u);
  ASSERT_EQ(AddQueue("Q1", 50, TAV_JOBQUE_EACH, TAV_JOBQUE_OPEN, kServer, 0), 0u);
  ASSERT_EQ(AddQueue("Q2", 50, TAV_JOBQUE_EACH, TAV_JOBQUE_CLOSE, kServer, 0), 0u);
  Busy("R1", true);
  Add("Q1", "a", kQueueStateHeld);
  Add("Q1", "b", kQueueStateWaiting);
  Add("Q1", "c", kQueueStateRetryWait);
  Add("Q1", "d", kQueueStateExclusiveWait, kStartKindOrdinary, "R1");
  Add("Q1", "e", kQueueStateWaiting, kStartKindRepeatPriority);
  Add("Q1", "f", kQueueStateHeld, kStartKindRepeatPriority);
  Add("Q1", "g", kQueueStateSuspended);
  Add("Q1", "h", kQueueStateWaiting, kStartKindOrdinary, "R2");
  Add("Q1", "i", kQueueStateWaiting);
  Add("Q1", "j", kQueueStateWaiting, kStartKindRepeatPriority);
  Add("Q2", "k", kQueueStateHeld);

  std::vector<std::string> started;
  started.push_back(Pass());
  // The engine reports b waiting for a resource: its start is under way.
  queues->SetQueueJobState(no["b"], kQueueStateExclusiveWait);
  MachineFull(true);
  started.push_back(Pass());
  EXPECT_EQ(Demoted(), (std::vector<std::string>{"e", "j"})) << "waiting repeat jobs of a full machine";
  MachineFull(false);
  ASSERT_EQ(queues->MoveQueueJob("Q1", no["i"], nullptr, no["a"]), 0u);
  started.push_back(Pass());
  ASSERT_EQ(QueueControl(*queues).ControlJob(no["a"], 5, 0), 0u);  // release
  ASSERT_EQ(QueueControl(*queues).ControlJob(no["c"], 4, 0), 0u);  // hold
  started.push_back(Pass());
  started.push_back(Pass());
  Busy("R1", false);
  ASSERT_EQ(QueueControl(*queues).ControlJob(no["f"], 5, 0), 0u);
  ASSERT_EQ(QueueControl(*queues).ControlJob(no["g"], 2, 0), 0u);  // resume
  ASSERT_EQ(queues->MoveQueueJob("Q2", no["k"], "Q1", no["c"]), 0u);
  started.push_back(Pass());
  ASSERT_EQ(queues->MoveQueueJob("Q1", no["j"], nullptr, 0), 0u);  // before the first waiting
  started.push_back(Pass());
  Add("Q1", "l", kQueueStateWaiting);
  Busy("R2", true);
  for (int i = 0; i < 3; ++i) started.push_back(Pass());
  ASSERT_EQ(QueueControl(*queues).ControlJob(no["c"], 5, 0), 0u);
  started.push_back(Pass());
  Busy("R2", false);
  started.push_back(Pass());
  ASSERT_EQ(QueueControl(*queues).ControlJob(no["k"], 5, 0), 0u);
  started.push_back(Pass());
  started.push_back(Pass());

  EXPECT_EQ(started, (std::vector<std::string>{"b", "", "i", "a", "e", "d", "j", "f", "g", "l", "c", "h", "k", ""}));
  EXPECT_EQ(Demoted(), (std::vector<std::string>{"e", "j"}));
  std::lock_guard g(queues->mutex());
  for (const char* n : {"e", "f", "j"})
    EXPECT_EQ(queues->FindJob(no[n], nullptr)->info.StartKind, static_cast<LONG>(kStartKindRepeatLate)) << n;
  EXPECT_EQ(queues->FindJob(no["b"], nullptr)->state(), kQueueStateExclusiveWait);
}

// The job a pass picks in a queue, by a walk of its whole job list.
DWORD PickedByWalk(const JobQueue& q, const std::set<std::string>& busy) {
  for (const auto& e : q.jobs()) {
    const DWORD s = e->state();
    if (s != kQueueStateWaiting && s != kQueueStateRetryWait &&
        !(s == kQueueStateExclusiveWait && !e->info.StartPending))
      continue;
    bool free = true;
    for (LONG i = 0; e->info.ExclusiveFlag != 0 && i < e->info.ExclusiveCount; ++i)
      free = free && busy.count(std::string(FieldText(e->info.ExclusiveNames[i]))) == 0;
    if (free) return e->job_no();
  }
  return 0;
}

// A long seeded run of submissions, holds, releases, suspends, resumes,
// moves (within a queue, to its front, between queues), deletions, state
// notices, busy resources, a full machine, ends and passes over two
// queues: after every step the lists the queues keep agree with a walk
// of their job lists, every pass starts what a walk picks, and a pass
// that finds the machine full leaves no waiting repeat job its priority.
TEST_F(StartOrderTest, TheKeptListsFollowALongRunOfChanges) {
  common::TAV_MACHINE_RECORD m{};
  std::strcpy(m.MachineName, kServer);
  m.MaxRunningJob = 50;
  ASSERT_EQ(queues->UpdateMachine(m), 0u);
  const char* const kQueues[] = {"Q1", "Q2"};
  for (const char* q : kQueues) ASSERT_EQ(AddQueue(q, 50, TAV_JOBQUE_EACH, TAV_JOBQUE_OPEN, kServer, 0), 0u);
  const char* const kResources[] = {"R1", "R2", "R3"};
  const DWORD kStates[] = {kQueueStateWaiting, kQueueStateHeld, kQueueStateRetryWait, kQueueStateExclusiveWait,
                           kQueueStateSuspended};
  const DWORD kKinds[] = {kStartKindOrdinary, kStartKindRepeatPriority, kStartKindRepeatLate};
  std::mt19937 rng(20261218);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  bool full = false;
  int passes = 0, starts = 0, bursts = 0;

  // The jobs of the queues that `want` takes, under the lock.
  auto jobs_where = [&](auto want) {
    std::vector<std::pair<std::string, DWORD>> out;
    std::lock_guard g(queues->mutex());
    for (const char* q : kQueues)
      for (const auto& e : queues->FindJobQueue(q)->jobs())
        if (want(*e)) out.emplace_back(q, e->job_no());
    return out;
  };
  auto any_job = [&](auto want) -> std::pair<std::string, DWORD> {
    auto v = jobs_where(want);
    return v.empty() ? std::pair<std::string, DWORD>{"", 0} : v[below(v.size())];
  };
  auto waiting_or_held = [](const QueueElem& e) {
    return e.state() == kQueueStateWaiting || e.state() == kQueueStateHeld;
  };
  auto started_job = [](const QueueElem& e) { return e.info.StartPending != 0; };
  auto agree = [&](int step, const char* what) {
    std::lock_guard g(queues->mutex());
    for (const char* q : kQueues)
      ASSERT_TRUE(queues->FindJobQueue(q)->StartListsAgree()) << "step " << step << " (" << what << ") in " << q;
  };

  for (int step = 0; step < 1500; ++step) {
    const char* what = "";
    switch (below(17)) {
      case 0:
      case 1: {
        what = "submit";
        const char* q = kQueues[below(2)];
        if (queues->FindJobQueue(q)->JobCount() >= 60) break;
        const std::string n = "s" + std::to_string(step);
        Add(q, n, kStates[below(5)], kKinds[below(3)], below(3) == 0 ? kResources[below(3)] : nullptr);
        break;
      }
      case 2:
        what = "hold";
        QueueControl(*queues).ControlJob(any_job([](auto&) { return true; }).second, 4, 0);
        break;
      case 3:
        what = "release";
        QueueControl(*queues).ControlJob(any_job([](auto&) { return true; }).second, 5, 0);
        break;
      case 4:
        what = "suspend";
        QueueControl(*queues).ControlJob(any_job([](auto&) { return true; }).second, 1, 0);
        break;
      case 5:
        what = "resume";
        QueueControl(*queues).ControlJob(any_job([](auto&) { return true; }).second, 2, 0);
        break;
      case 6: {
        what = "move";
        auto [q, job] = any_job(waiting_or_held);
        if (!job) break;
        const DWORD kEnds[] = {0, 0xFFFFFFFFu, any_job([](auto&) { return true; }).second};
        const char* target = below(3) == 0 ? kQueues[below(2)] : nullptr;
        queues->MoveQueueJob(q.c_str(), job, target, kEnds[below(3)]);
        break;
      }
      case 7: {
        // Moves to the front, one after another, insert again and again
        // at one spot of the list.
        what = "moves to the front";
        for (int i = 0; i < 40; ++i) {
          auto v = jobs_where([](const QueueElem& e) { return e.state() == kQueueStateHeld; });
          if (v.empty()) break;
          queues->MoveQueueJob(v.back().first.c_str(), v.back().second, nullptr, 0);
        }
        ++bursts;
        break;
      }
      case 8:
        what = "delete";
        QueueControl(*queues).ControlJob(any_job([](auto&) { return true; }).second, 6, 0);
        break;
      case 9: {
        // The engine reports a started job waiting for a resource, or
        // running again.
        what = "state notice";
        auto [q, job] = any_job(started_job);
        if (job) queues->SetQueueJobState(job, below(2) ? kQueueStateExclusiveWait : kQueueStateRunning);
        break;
      }
      case 10: {
        what = "resource";
        const char* r = kResources[below(3)];
        std::lock_guard g(links->excl_lock);
        if (links->exclusive.count(r)) links->exclusive.erase(r);
        else links->exclusive.insert(r);
        break;
      }
      case 11: {
        what = "end";
        auto [q, job] = any_job([](const QueueElem& e) { return e.state() == kQueueStateRunning; });
        if (!job) break;
        engine->Finish(job, 0);
        ASSERT_TRUE(links->WaitEnded(job, nullptr));
        break;
      }
      case 12:
        what = "machine";
        full = !full;
        MachineFull(full);
        break;
      default: {
        what = "pass";
        std::set<DWORD> expected;
        {
          std::lock_guard g(queues->mutex());
          std::lock_guard h(links->excl_lock);
          JobMachine* srv = queues->FindMachine(kServer);
          for (const char* q : kQueues) {
            DWORD job = PickedByWalk(*queues->FindJobQueue(q), links->exclusive);
            if (job && srv->info.RunningJob < srv->info.MaxRunningJob) expected.insert(job);
          }
        }
        const std::size_t before = static_cast<std::size_t>(engine->Started());
        queues->DispatchPass();
        ++passes;
        std::set<DWORD> got;
        {
          std::lock_guard g(engine->lock);
          got.insert(engine->started.begin() + static_cast<std::ptrdiff_t>(before), engine->started.end());
        }
        starts += static_cast<int>(got.size());
        ASSERT_EQ(got, expected) << "step " << step;
        // Their CREATE notices are in before the next step looks at them.
        for (DWORD job : got) ASSERT_TRUE(WaitRunning(job));
        if (full) {
          EXPECT_TRUE(jobs_where([](const QueueElem& e) {
                        return e.state() == kQueueStateWaiting && e.info.StartKind == kStartKindRepeatPriority;
                      }).empty())
              << "step " << step;
        }
        break;
      }
    }
    agree(step, what);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(starts, 40) << "the run started too little to show much (" << passes << " passes)";
  EXPECT_GT(bursts, 10);
  // The started jobs end, so that the core stops at once.
  for (auto& [q, job] : jobs_where(started_job)) {
    engine->Finish(job, 0);
    ASSERT_TRUE(links->WaitEnded(job, nullptr));
  }
}

}  // namespace
}  // namespace opsvc::testing
