// Test fixture of the job and queue core: a machine root with the product
// key, fake service links, a job log, the job manager and queue manager,
// a serial status-pipe server feeding JobManager::OnRequest, and a fake
// job control engine that reports its jobs on the status pipe as the real
// engine does (CREATE when started, FINISH when the test ends the job).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/common/records/names.h"
#include "libs/common/records/status_message.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "services/tvopsvc/jobs/job_engine.h"
#include "services/tvopsvc/jobs/job_manager.h"
#include "services/tvopsvc/queues/queue_file.h"
#include "services/tvopsvc/queues/queue_manager.h"
#include "tests/support/machine_root.h"

namespace opsvc::testing {

using namespace common;

inline constexpr char kServer[] = "SRV";

class FakeLinks : public ServiceLinks {
 public:
  std::string ServerName() const override { return kServer; }
  std::string ComputerName() const override { return kServer; }
  bool IsOwnName(std::string_view n) const override { return platform::EqualsNoCase(n, kServer); }
  bool IsRunningMachine() const override { return running_machine; }
  DWORD ServiceMode() const override { return 0; }
  bool NqsLinkage() const override { return false; }
  char NqsConnector() const override { return '@'; }
  bool SetDef() const override { return true; }
  DWORD AutoJobInfo() const override { return 1; }
  bool DrOka() const override { return false; }
  bool PowerOffInProgress() const override { return power_off; }
  std::string StdOutPath() const override { return stdout_path; }

  DWORD GetNextJobNo() override {
    std::lock_guard g(lock);
    next = std::max(next, floor + 1);
    return next++;
  }
  DWORD GetNextJobNoAbove(DWORD above) override {
    std::lock_guard g(lock);
    next = std::max({next, floor + 1, above + 1});
    return next++;
  }
  DWORD JobNoFloor() const override { return floor; }
  void RaiseJobNoFloor(DWORD n) override {
    std::lock_guard g(lock);
    if (static_cast<LONG>(n) > static_cast<LONG>(floor)) floor = n;
  }

  void Trace(const std::string& line) override {
    {
      std::lock_guard g(lock);
      trace_lines.push_back(line);
    }
    if (on_trace) on_trace(line);
  }
  bool Tracing() override { return tracing.load(); }
  void ServiceLog(const std::string& line) override {
    std::lock_guard g(lock);
    log_lines.push_back(line);
  }
  void ReportEvent(WORD, DWORD id, const std::vector<std::string>& strings) override {
    std::lock_guard g(lock);
    events.push_back(id);
    event_strings.push_back(strings);
  }
  int EventCount(DWORD id) {
    std::lock_guard g(lock);
    int n = 0;
    for (DWORD e : events) n += e == id;
    return n;
  }

  bool FindUnknownJob(DWORD job, LONG* pos) override {
    std::lock_guard g(lock);
    auto it = unknown.find(job);
    if (it == unknown.end()) return false;
    *pos = it->second;
    return true;
  }
  DWORD AddUnknownJob(DWORD job, LONG pos) override {
    std::lock_guard g(lock);
    unknown[job] = pos;
    return 0;
  }

  void LockExclusives() override { excl_lock.lock(); }
  void UnlockExclusives() override { excl_lock.unlock(); }
  bool ExclusiveInUse(std::string_view n) override { return exclusive.count(std::string(n)) != 0; }
  DWORD RegisterExclusive(std::string_view n) override {
    if (register_exclusive_result != 0) return register_exclusive_result;
    exclusive.insert(std::string(n));
    return 0;
  }
  // Not 0: what RegisterExclusive answers (a list that cannot take it).
  DWORD register_exclusive_result = 0;
  DWORD ReleaseExclusive(std::string_view n) override {
    std::lock_guard g(excl_lock);
    exclusive.erase(std::string(n));
    return 0;
  }

  // Other machines' services: through `tunnel` when a test sets it, else
  // unreachable.
  DWORD SendTunneling(std::string_view machine, DWORD code, std::string* payload) override {
    std::function<DWORD(std::string_view, DWORD, std::string*)> hook;
    {
      std::lock_guard g(lock);
      hook = tunnel;
    }
    return hook ? hook(machine, code, payload) : 0x60000002;
  }
  bool ServiceCheck(std::string_view) override { return true; }

  void NotifyJobWaiters(const tagTAV_LOGINFO& rec) override {
    if (on_ended) on_ended(rec);
    std::lock_guard g(lock);
    ended[rec.JobNo] = rec;
    cv.notify_all();
  }
  // Waits until the job's end was processed.
  bool WaitEnded(DWORD job, tagTAV_LOGINFO* out, int seconds = 30) {
    std::unique_lock g(lock);
    bool ok = cv.wait_for(g, std::chrono::seconds(seconds), [&] { return ended.count(job) != 0; });
    if (ok && out) *out = ended[job];
    return ok;
  }

  // Called at each wake-up of a job's waiters (set before jobs run).
  std::function<void(const tagTAV_LOGINFO&)> on_ended;
  std::mutex lock;
  std::condition_variable cv;
  DWORD next = 1;
  DWORD floor = 0;
  std::string stdout_path;
  bool power_off = false;
  std::vector<std::string> log_lines;
  std::vector<std::string> trace_lines;
  std::atomic<bool> tracing{true};  // what Tracing answers
  // Called with each trace line, on the tracing thread, after it is kept:
  // set before the threads that trace start.
  std::function<void(const std::string&)> on_trace;
  std::vector<DWORD> events;
  std::vector<std::vector<std::string>> event_strings;  // one per entry of events
  std::map<DWORD, LONG> unknown;
  std::recursive_mutex excl_lock;
  std::set<std::string> exclusive;
  std::map<DWORD, tagTAV_LOGINFO> ended;
  std::function<DWORD(std::string_view, DWORD, std::string*)> tunnel;
  bool running_machine = false;  // a running machine of the server kServer (set before the core starts)
};

// Writes one notice on the status pipe and reads its answer, as the
// engine does.
inline DWORD SendNotice(const void* msg, DWORD size, bool answered = true) {
  std::string name = std::string("\\\\.\\pipe\\") + kPipeJobStatus;
  platform::NamedPipe pipe;
  DWORD r = 0;
  for (int i = 0; i < 200; ++i) {
    r = platform::OpenNamedPipe(name, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &pipe);
    if (r != platform::ERROR_PIPE_BUSY && r != 2) break;
    platform::WaitNamedPipe(name, 100);
    if (r == 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (r != 0) return r;
  (void)pipe.SetReadMode(platform::PIPE_READMODE_MESSAGE);
  DWORD done = 0;
  if ((r = pipe.Write(msg, size, &done)) != 0) return r;
  if (!answered) return 0;
  TvStatusAck ack{};
  if ((r = pipe.Read(&ack, sizeof ack, &done)) != 0) return r;
  return done == sizeof ack ? 0 : platform::ERROR_INVALID_DATA;
}

class FakeEngine : public JobEngine {
 public:
  ~FakeEngine() override { Join(); }
  void Join() {
    std::vector<std::thread> t;
    {
      std::lock_guard g(lock);
      t.swap(threads);
    }
    for (auto& th : t) th.join();
  }

  DWORD ExecJob(const TV_JOB_REQUEST& req) override { return Exec(req); }
  DWORD ExecJob2(const TV_JOB_REQUEST& req, LONG) override { return Exec(req); }
  DWORD JobControl2(const char*, DWORD job, DWORD mode, DWORD code) override {
    std::lock_guard g(lock);
    controls.push_back({job, mode, code});
    return 0;
  }
  DWORD UpdateParameter(const char*) override { return 0; }
  DWORD NotifyJobThrow(const char*, DWORD, DWORD, DWORD) override { return 0; }
  DWORD NotifyJobFinish(const char*, DWORD parent, DWORD job, DWORD, DWORD status, DWORD code, const DWORD*,
                        const char*) override {
    std::lock_guard g(lock);
    finishes.push_back({parent, job, status, code});
    return 0;
  }
  DWORD NotifyJobRetry(const char*, DWORD, DWORD, DWORD) override { return 0; }
  DWORD NotifyJobExclusive(const char*, DWORD, DWORD, DWORD) override { return 0; }
  DWORD NotifyJobResume(const char*, DWORD) override { return 0; }

  // Reports the end of a started job: FINISH with the exit code.
  void Finish(DWORD job, DWORD exit_code) {
    TvStatusEndMessage m{};
    m.Kind = TAVO_MAILID_FINISH;
    m.JobNo = job;
    m.ExitCode = exit_code;
    m.EndKind = kJobStatusFinished;
    m.NoQueue = 0;
    std::lock_guard g(lock);
    threads.emplace_back([m] { SendNotice(&m, sizeof m); });
  }

  // Reports a forced end, as after a kill: TERM with the exit code -1.
  void Terminate(DWORD job) {
    TvStatusEndMessage m{};
    m.Kind = TAVO_MAILID_TERM;
    m.JobNo = job;
    m.ExitCode = 0xFFFFFFFFu;
    m.EndKind = kJobStatusTerminated;
    m.NoQueue = 0;
    std::lock_guard g(lock);
    threads.emplace_back([m] { SendNotice(&m, sizeof m); });
  }
  // Sends the CREATE notices kept back while hold_creates was set, but that
  // of the job `drop`, which is dropped.
  void SendHeldCreates(DWORD drop = 0) {
    std::lock_guard g(lock);
    for (auto& m : held_creates)
      if (m.Block.JobNo != drop)
        threads.emplace_back([m]() mutable {
          std::size_t n = EncodeJobBlockMessage(&m);
          SendNotice(&m, static_cast<DWORD>(n));
        });
    held_creates.clear();
  }

  int Started() {
    std::lock_guard g(lock);
    return static_cast<int>(started.size());
  }
  bool WaitStarted(int n, int seconds = 30) {
    std::unique_lock g(lock);
    return cv.wait_for(g, std::chrono::seconds(seconds), [&] { return static_cast<int>(started.size()) >= n; });
  }

  struct Control {
    DWORD job, mode, code;
  };
  struct FinishNotice {
    DWORD parent, job, status, code;
  };
  std::mutex lock;
  std::condition_variable cv;
  std::vector<DWORD> started;  // job numbers in start order
  std::vector<Control> controls;
  std::vector<FinishNotice> finishes;
  std::vector<std::thread> threads;
  DWORD refuse = 0;    // a start result other than 0 to give
  WORD job_flags = 0;  // further job flags of the jobs it starts (reports, messages)
  // Set: the CREATE of each job started is kept back until SendHeldCreates,
  // so that the job stays with its start requested.
  bool hold_creates = false;
  std::vector<TvStatusJobBlockMessage> held_creates;
  // Run at the start of every engine call, before anything is recorded.
  std::function<void(const TV_JOB_REQUEST&)> on_exec;

 private:
  DWORD Exec(const TV_JOB_REQUEST& req) {
    if (on_exec) on_exec(req);
    std::lock_guard g(lock);
    if (refuse) return refuse;
    started.push_back(req.JobNo);
    cv.notify_all();
    TvStatusJobBlockMessage m{};
    m.Kind = TAVO_MAILID_CREATE;
    m.Block.JobNo = req.JobNo;
    m.Block.Flags = static_cast<WORD>((req.ExclusiveFlag ? kBlockFlagExclusive : 0) | job_flags);
    m.Block.RootJobNo = req.RootJobNo;
    m.Block.ParentJobNo = req.ParentJobNo;
    m.Block.NoQueue = (req.Flags & kJobRequestFlagQueued) ? 0 : 1;
    m.Block.StartTime = static_cast<DWORD>(std::time(nullptr));
    SetFieldText(m.Block.UserName, req.UserName ? req.UserName : "");
    SetFieldText(m.Block.QueueName, req.QueueName ? req.QueueName : "");
    SetFieldText(m.Block.ExecMachine, req.RunningMachine ? req.RunningMachine : "");
    SetFieldText(m.Block.BusinessName, req.BusinessName ? req.BusinessName : "");
    SetFieldText(m.Block.Command, req.Command ? req.Command : "");
    if (hold_creates) {
      held_creates.push_back(m);
      return 0;
    }
    threads.emplace_back([m]() mutable {
      std::size_t n = EncodeJobBlockMessage(&m);
      SendNotice(&m, static_cast<DWORD>(n));
    });
    return 0;
  }
};

// A running machine's job notice as TUNNELING carries it: its kind (a
// notice kind, or kSvcReqUnsentRecord for an unsent record) and the whole
// job record of `job`, run on `machine` from `queue`.
inline std::vector<BYTE> RemoteNotice(DWORD kind, DWORD job, DWORD status, DWORD exit_code, const char* machine,
                                      const char* queue, const char* business = "b") {
  tagTAV_LOGINFO rec{};
  rec.JobNo = job;
  rec.Status = status;
  rec.ExitCode = exit_code;
  SetFieldText(rec.ExecMachine, machine);
  SetFieldText(rec.QueueName, queue);
  SetFieldText(rec.BusinessName, business);
  SetFieldText(rec.UserName, "alice");
  rec.RecordSize = JobRecordSizeOf(rec);
  std::vector<BYTE> payload(4 + kJobRecordSize);
  std::memcpy(payload.data(), &kind, 4);
  std::memcpy(payload.data() + 4, &rec, kJobRecordSize);
  return payload;
}

// A queue job record ready for submission.
inline TV_QUEUE_JOB_RECORD MakeJob(DWORD job_no, const char* queue, DWORD start_kind = 0) {
  TV_QUEUE_JOB_RECORD r{};
  r.RecordSize = kQueueJobRecordSize;
  r.JobNo = job_no;
  r.QueueState = kQueueStateWaiting;
  r.StartKind = start_kind;
  r.SubmitTime = static_cast<DWORD>(std::time(nullptr));
  SetFieldText(r.UserName, "alice");
  SetFieldText(r.SubmitMachine, kServer);
  SetFieldText(r.QueueName, queue);
  SetFieldText(r.BusinessName, ("job" + std::to_string(job_no)).c_str());
  SetFieldText(r.Command, "/bin/true");
  return r;
}

class QueueCoreTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ASSERT_EQ(platform::WriteProductInfo(install_dir(), "07.20"), 0u);
    queue_dir = tmp() + "/que/";
    platform::MakeDirs(queue_dir);
    platform::RegKey key;
    ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, std::string(kRegProductKey) + "\\JOBQUEUE"), 0u);
    (void)key.SetString("JobQueDir", queue_dir);
    StartCore();
  }
  void TearDown() override {
    StopCore();
    MachineRootTest::TearDown();
  }

  void StartCore() {
    links = std::make_unique<FakeLinks>();
    links->running_machine = as_running_machine;
    engine = std::make_unique<FakeEngine>();
    log = std::make_unique<JobLog>(*links);
    JobLogSettings s;
    s.folder = tmp() + "/";
    s.max_job_no = 1000;
    s.version = "07.20";
    s.day_key = std::string(kRegProductKey) + "\\TVOPSVC\\DAY";
    s.install_folder = install_dir();
    bool changed = false;
    ASSERT_EQ(log->Init(&s, &changed), 0u);
    log->SetQueueRoot(queue_dir);
    jobs = std::make_unique<JobManager>(*links, *engine, *log);
    queues = std::make_unique<JobQueueManager>(*links, *jobs);
    queues->SetPaths(kRegProductKey, install_dir());
    ASSERT_EQ(queues->LoadAll(), 0u);
    queues->CheckMachinesOnce();  // this computer's machine counts as running
    jobs->Start();
    StartPipe();
  }

  void StopCore() {
    if (!jobs) return;
    StopPipe();
    engine->Join();
    queues->Stop();
    jobs->Stop();
    queues.reset();
    jobs.reset();
    log->Close();
    log.reset();
    engine.reset();
    links.reset();
  }

  void StartPipe() {
    pipe_thread = std::jthread([this](std::stop_token st) {
      std::string name = std::string("\\\\.\\pipe\\") + kPipeJobStatus;
      while (!st.stop_requested()) {
        platform::NamedPipe p;
        if (platform::CreateNamedPipe(name, platform::PIPE_ACCESS_DUPLEX,
                                      platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE, 1, 32012, 32012, 0,
                                      &p) != 0)
          return;
        DWORD c = p.Connect(200, st);
        if (c != 0 && c != platform::ERROR_PIPE_CONNECTED) continue;
        while (jobs->OnRequest(p) == 0) {
        }
      }
    });
  }
  void StopPipe() {
    pipe_thread.request_stop();
    if (pipe_thread.joinable()) pipe_thread.join();
  }

  // Adds a queue of the server machine (or of another registered one).
  DWORD AddQueue(const char* name, DWORD max_running, DWORD type = TAV_JOBQUE_EACH, DWORD condition = TAV_JOBQUE_OPEN,
                 const char* machine = kServer, DWORD priority = 1) {
    TAV_QUEUE_RECORD q{};
    q.Type = type;
    q.Condition = condition;
    q.MaxRunningJob = max_running;
    q.Priority = priority;
    q.MachineCount = 1;
    // At most 15 bytes each; the record is zeroed, so both end in a NUL.
    std::memcpy(q.MachineNames[0], machine, std::min<std::size_t>(std::strlen(machine), 15));
    std::memcpy(q.QueueName, name, std::min<std::size_t>(std::strlen(name), 15));
    q.RetryCount = 0;
    q.RetryInterval = 0;
    return queues->AddJobQueue(q);
  }

  DWORD Submit(const TV_QUEUE_JOB_RECORD& r) { return queues->WriteJobFile(r); }

  std::string queue_dir;
  bool as_running_machine = false;  // what StartCore makes of this machine
  std::unique_ptr<FakeLinks> links;
  std::unique_ptr<FakeEngine> engine;
  std::unique_ptr<JobLog> log;
  std::unique_ptr<JobManager> jobs;
  std::unique_ptr<JobQueueManager> queues;
  std::jthread pipe_thread;
};

}  // namespace opsvc::testing
