// dispatch_bench: queued jobs of /bin/true through the operation service's
// job and queue core: submission into the queues (queue files), the queue
// manager's dispatcher thread, job starts through the job control engine
// libtvrunner.so, and the engine's status notices through the service's
// status pipe TavoJobStatusP (JobStatusPipe) to the job manager (queue
// entries, running counts, job log), with the service's own settings and
// links (ControllerLinks). It reports, with the core count and the load
// average:
//   - a bare process start (posix_spawn + waitpid of /bin/true), a
//     record-sized synced write and a registry read, measured in the run;
//   - jobs started per second with GetJobInterval 200 ms (the dispatcher's
//     bound is one start per queue and pass: five per queue and second) and
//     1 ms, over 1 queue and 26 queues, every queue kept non-empty, with
//     where the time of a start goes;
//   - the submit-to-start latency (submission until the job manager takes
//     up the engine's CREATE notice), one job at a time into an idle
//     queue, at both intervals.
// Run as root (jobs run as the submitting user; the status pipe takes
// notices from the service account only). Not part of the test run; about
// two minutes with the defaults.
//
// dispatch_bench [--seconds S] [--latency N] [--bare N] [--queues N]
//                [--dir DIR] [--trace FILE] [--only ROW]
//                [--quick]
#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "libs/common/records/fields.h"
#include "libs/common/records/names.h"
#include "libs/common/records/queue_admin.h"
#include "libs/common/records/queue_job_record.h"
#include "libs/common/records/status_message.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "services/tvopsvc/jobs/job_engine.h"
#include "services/tvopsvc/jobs/job_log.h"
#include "services/tvopsvc/jobs/job_manager.h"
#include "services/tvopsvc/queues/control.h"
#include "services/tvopsvc/queues/queue_manager.h"
#include "services/tvopsvc/service/controller_links.h"
#include "services/tvopsvc/service/pipe_manager_base.h"
#include "services/tvopsvc/service/service_log.h"
#include "services/tvopsvc/service/service_property.h"
#include "services/tvopsvc/service/status_pipe.h"
#include "services/tvrunner/exports.h"

extern char** environ;

namespace {

using namespace common;
using platform::DWORD;
using platform::LONG;
using platform::WORD;

// Monotonic milliseconds (kept off <chrono>'s formatting parts, which do
// not build with the CP932 literals).
double NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

void SleepMs(double ms) {
  if (ms <= 0) return;
  long whole = static_cast<long>(ms / 1000);
  timespec ts{static_cast<time_t>(whole), static_cast<long>((ms - whole * 1000.0) * 1e6)};
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

struct Stats {
  std::size_t n = 0;
  double mean = 0, median = 0, p95 = 0, p99 = 0, min = 0, max = 0;
};

Stats Summarise(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / v.size();
  s.median = v[v.size() / 2];
  s.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  s.min = v.front();
  s.max = v.back();
  return s;
}

// ------------------------------------------------------------ what happened

// When each job was submitted, handed to the engine, taken up as created
// and as ended by the job manager.
class Timeline {
 public:
  struct Job {
    std::string queue;
    double submit = 0, exec = 0, exec_returned = 0, create = 0, end = 0;
    DWORD status = 0, exit_code = 0;
  };

  void Submit(DWORD job, const std::string& queue) {
    std::lock_guard g(mu_);
    Job& j = jobs_[job];
    j.queue = queue;
    j.submit = NowMs();
    ++submitted_[queue];
  }
  // A submission the queue refused: it never starts.
  void Refused(DWORD job) {
    std::lock_guard g(mu_);
    auto it = jobs_.find(job);
    if (it == jobs_.end()) return;
    --submitted_[it->second.queue];
    jobs_.erase(it);
    ++refused_;
  }
  std::size_t TakeRefused() {
    std::lock_guard g(mu_);
    std::size_t n = refused_;
    refused_ = 0;
    return n;
  }
  void Exec(DWORD job) {
    double t = NowMs();
    std::lock_guard g(mu_);
    Job& j = jobs_[job];
    j.exec = t;
    ++executed_[j.queue];
  }
  void ExecReturned(DWORD job) {
    double t = NowMs();
    std::lock_guard g(mu_);
    jobs_[job].exec_returned = t;
  }
  void Create(DWORD job) {
    double t = NowMs();
    std::lock_guard g(mu_);
    Job& j = jobs_[job];
    if (j.create == 0) j.create = t;
    cv_.notify_all();
  }
  void End(DWORD job, DWORD status, DWORD exit_code) {
    double t = NowMs();
    std::lock_guard g(mu_);
    Job& j = jobs_[job];
    if (j.end == 0) {
      j.end = t;
      ++ended_;
    }
    j.status = status;
    j.exit_code = exit_code;
    cv_.notify_all();
  }

  // Jobs of the queue submitted and not yet handed to the engine.
  long Waiting(const std::string& queue) {
    std::lock_guard g(mu_);
    return submitted_[queue] - executed_[queue];
  }
  bool WaitCreated(DWORD job, int timeout_ms) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
      auto it = jobs_.find(job);
      return it != jobs_.end() && (it->second.create != 0 || it->second.end != 0);
    });
  }
  bool WaitJobEnded(DWORD job, int timeout_ms) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
      auto it = jobs_.find(job);
      return it != jobs_.end() && it->second.end != 0;
    });
  }
  bool WaitEnded(std::size_t count, int timeout_ms) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return ended_ >= count; });
  }
  std::vector<std::pair<DWORD, Job>> SnapshotNumbered() {
    std::lock_guard g(mu_);
    return {jobs_.begin(), jobs_.end()};
  }
  std::vector<Job> Snapshot() {
    std::lock_guard g(mu_);
    std::vector<Job> out;
    out.reserve(jobs_.size());
    for (auto& [n, j] : jobs_) out.push_back(j);
    return out;
  }
  std::size_t Submitted() {
    std::lock_guard g(mu_);
    return jobs_.size();
  }
  void Clear() {
    std::lock_guard g(mu_);
    jobs_.clear();
    submitted_.clear();
    executed_.clear();
    ended_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<DWORD, Job> jobs_;
  std::map<std::string, long> submitted_, executed_;
  std::size_t ended_ = 0;
  std::size_t refused_ = 0;
};

// ------------------------------------------------ the rest of the service

// The service's own links to the core (settings object, job-number counter,
// unknown-job and exclusive-resource lists, service log, event log), with
// the job manager's traces read for the moment it takes up a job's CREATE
// notice, and the job ends handed to the timeline as the job waiters get
// them.
class BenchLinks : public opsvc::ControllerLinks {
 public:
  BenchLinks(Timeline& timeline, std::FILE* trace) : timeline_(timeline), trace_(trace) {
    SetWaiterHook([this](const tagTAV_LOGINFO& rec) { timeline_.End(rec.JobNo, rec.Status, rec.ExitCode); });
  }

  void Trace(const std::string& line) override {
    static constexpr char kCreate[] = "[TVRUNNER--->] TAVO_MAILID_CREATE (jobno = ";
    if (line.compare(0, sizeof kCreate - 1, kCreate) == 0)
      timeline_.Create(static_cast<DWORD>(std::strtoul(line.c_str() + sizeof kCreate - 1, nullptr, 10)));
    if (!trace_) return;
    std::lock_guard g(mu_);
    std::fprintf(trace_, "%.3f %s\n", NowMs(), line.c_str());
  }
  void ReportEvent(WORD type, DWORD id, const std::vector<std::string>& strings) override {
    {
      std::lock_guard g(mu_);
      ++events_[id];
    }
    ControllerLinks::ReportEvent(type, id, strings);
  }

  // Event-log reports of a run, then forgotten.
  std::string TakeReports() {
    std::lock_guard g(mu_);
    std::string out;
    char buf[64];
    for (auto& [id, n] : events_) {
      std::snprintf(buf, sizeof buf, " event 0x%08X x%d;", id, n);
      out += buf;
    }
    events_.clear();
    return out;
  }

 private:
  Timeline& timeline_;
  std::FILE* trace_;
  std::mutex mu_;
  std::map<DWORD, int> events_;
};

// The engine of libtvrunner.so, with the moment each job is handed to it.
class TimedEngine : public opsvc::JobEngine {
 public:
  TimedEngine(std::unique_ptr<opsvc::JobEngine> engine, Timeline& timeline)
      : engine_(std::move(engine)), timeline_(timeline) {}

  DWORD ExecJob(const TV_JOB_REQUEST& r) override {
    timeline_.Exec(r.JobNo);
    DWORD e = engine_->ExecJob(r);
    timeline_.ExecReturned(r.JobNo);
    return Count(e);
  }
  DWORD ExecJob2(const TV_JOB_REQUEST& r, LONG t) override {
    timeline_.Exec(r.JobNo);
    DWORD e = engine_->ExecJob2(r, t);
    timeline_.ExecReturned(r.JobNo);
    return Count(e);
  }
  DWORD JobControl2(const char* m, DWORD j, DWORD mode, DWORD c) override {
    return engine_->JobControl2(m, j, mode, c);
  }
  DWORD UpdateParameter(const char* m) override { return engine_->UpdateParameter(m); }
  DWORD NotifyJobThrow(const char* m, DWORD p, DWORD j, DWORD b) override {
    return engine_->NotifyJobThrow(m, p, j, b);
  }
  DWORD NotifyJobFinish(const char* m, DWORD p, DWORD j, DWORD b, DWORD s, DWORD c, const DWORD* f,
                        const char* out) override {
    return engine_->NotifyJobFinish(m, p, j, b, s, c, f, out);
  }
  DWORD NotifyJobRetry(const char* m, DWORD p, DWORD j, DWORD b) override {
    return engine_->NotifyJobRetry(m, p, j, b);
  }
  DWORD NotifyJobExclusive(const char* m, DWORD p, DWORD j, DWORD b) override {
    return engine_->NotifyJobExclusive(m, p, j, b);
  }
  DWORD NotifyJobResume(const char* m, DWORD j) override { return engine_->NotifyJobResume(m, j); }

  int TakeFailures() { return failures_.exchange(0); }

 private:
  DWORD Count(DWORD r) {
    if (r != 0) ++failures_;
    return r;
  }
  std::unique_ptr<opsvc::JobEngine> engine_;
  Timeline& timeline_;
  std::atomic<int> failures_{0};
};

// How the status pipe is served: the service's status pipe (JobStatusPipe),
// several instances side by side, each connection carrying notice after
// notice until the engine lets it go.
enum class PipeMode {
  kService,
};

const char* ModeName(PipeMode) { return "svc"; }

// The status pipe of a run.
class StatusPipe {
 public:
  StatusPipe(opsvc::JobManager& jobs, PipeMode) {
    pipe_ = std::make_unique<opsvc::JobStatusPipe>(jobs);
    if (DWORD r = pipe_->Start(); r != 0) {
      std::fprintf(stderr, "status pipe not started: %u\n", r);
      std::exit(1);
    }
  }
  // Connections so far (each carries many notices).
  unsigned long connections() const { return pipe_->connections(); }

 private:
  std::unique_ptr<opsvc::JobStatusPipe> pipe_;
};

// ------------------------------------------------------------- the runs

struct Machine {
  std::string dir, install, queue_dir, log_dir, work_dir, computer, user;
};

struct Scenario {
  DWORD interval_ms;
  int queues;
  DWORD priority;
  PipeMode pipe = PipeMode::kService;
};

// The core of one run: job log, job manager, queue manager with N queues
// of this computer (its own default queue and N - 1 more), status pipe.
class Core {
 public:
  Core(const Machine& m, BenchLinks& links, TimedEngine& engine, Timeline& timeline)
      : m_(m), links_(links), engine_(engine), timeline_(timeline) {}
  ~Core() { Stop(); }

  bool Start(const Scenario& s) {
    CleanQueues();
    {
      // The queue folder and the dispatcher's interval the run is measured with.
      platform::RegKey key;
      DWORD r = key.Create(platform::RegRoot::LocalMachine, std::string(kRegProductKey) + "\\" + kRegJobQueue);
      if (r == 0) r = key.SetString("JobQueDir", m_.queue_dir);
      if (r == 0) r = key.SetDword("GetJobInterval", s.interval_ms);
      if (r != 0) return Fail("queue settings", r);
    }

    log_ = std::make_unique<opsvc::JobLog>(links_);
    opsvc::JobLogSettings ls;
    ls.folder = m_.log_dir;
    ls.max_job_no = 3000;
    ls.version = "07.20";
    ls.day_key = std::string(kRegProductKey) + "\\TVOPSVC\\DAY";
    ls.install_folder = m_.install;
    bool changed = false;
    if (DWORD r = log_->Init(&ls, &changed); r != 0) return Fail("job log", r);
    log_->SetQueueRoot(m_.queue_dir);
    jobs_ = std::make_unique<opsvc::JobManager>(links_, engine_, *log_);
    queues_ = std::make_unique<opsvc::JobQueueManager>(links_, *jobs_);
    queues_->SetPaths(kRegProductKey, m_.install);
    if (DWORD r = queues_->LoadAll(); r != 0) return Fail("queue load", r);

    names_.clear();
    for (int i = 0; i < s.queues; ++i) {
      TAV_QUEUE_RECORD q{};
      q.Type = i == 0 ? TAV_JOBQUE_DEFAULT : TAV_JOBQUE_EACH;
      q.Condition = TAV_JOBQUE_OPEN;
      q.MaxRunningJob = 100;
      q.Priority = s.priority;
      q.MachineCount = 1;
      std::strncpy(q.MachineNames[0], m_.computer.c_str(), 15);
      std::string name = i == 0 ? m_.computer.substr(0, 15) : Name("BQ%02d", i + 1);
      std::strncpy(q.QueueName, name.c_str(), 15);
      q.RetryCount = 0;
      q.RetryInterval = 0;
      DWORD r = i == 0 ? queues_->UpdateJobQueue(q) : queues_->AddJobQueue(q);
      if (r != 0) return Fail("queue setup", r);
      names_.push_back(name);
    }
    TAV_MACHINE_RECORD mr{};
    std::strncpy(mr.MachineName, m_.computer.c_str(), 15);
    mr.MaxRunningJob = 100;
    if (DWORD r = queues_->UpdateMachine(mr); r != 0) return Fail("machine setup", r);

    if (DWORD r = jobs_->Start(); r != 0) return Fail("job manager start", r);
    pipe_ = std::make_unique<StatusPipe>(*jobs_, s.pipe);
    // Start reloads the settings (GetJobInterval among them) as the service
    // does; the dispatcher waits for ResumeDispatcher.
    if (DWORD r = queues_->Start(); r != 0) return Fail("queue manager start", r);
    // This computer counts as running before the first pass (the checker's
    // first round would do the same, but runs on its own thread).
    queues_->CheckMachinesOnce();
    return true;
  }

  void Resume() { queues_->ResumeDispatcher(); }

  DWORD Submit(int queue, DWORD state = kQueueStateWaiting, DWORD* job_no = nullptr) {
    const std::string& q = names_[static_cast<std::size_t>(queue)];
    TV_QUEUE_JOB_RECORD r = Record(q);
    r.QueueState = state;
    if (job_no) *job_no = r.JobNo;
    if (!record_) return queues_->WriteJobFile(r);
    timeline_.Submit(r.JobNo, q);
    DWORD e = queues_->WriteJobFile(r);
    if (e != 0) timeline_.Refused(r.JobNo);
    last_job_ = r.JobNo;
    return e;
  }
  // A job started at once, without a queue entry (the start of a job a
  // running job submits): the job manager and the engine only.
  DWORD StartDirect(DWORD* job_no) {
    TV_QUEUE_JOB_RECORD r = Record(names_[0]);
    *job_no = r.JobNo;
    timeline_.Submit(r.JobNo, names_[0]);
    DWORD e = queues_->StartNonQueueJob(&r);
    if (e != 0) timeline_.Refused(r.JobNo);
    return e;
  }
  opsvc::JobQueueManager& queues() { return *queues_; }
  // Whether submissions go into the timeline (not for the jobs that only
  // fill the queues of the growth runs).
  void Record(bool on) { record_ = on; }

  TV_QUEUE_JOB_RECORD Record(const std::string& q) {
    TV_QUEUE_JOB_RECORD r{};
    r.RecordSize = kQueueJobRecordSize;
    r.JobNo = links_.GetNextJobNo();
    r.QueueState = kQueueStateWaiting;
    r.JobPriority = 2;
    r.StdInHandle = r.StdOutHandle = r.StdErrHandle = 0xFFFFFFFF;
    r.SubmitTime = static_cast<DWORD>(std::time(nullptr));
    SetFieldText(r.UserName, m_.user.c_str());
    SetFieldText(r.SubmitMachine, m_.computer.c_str());
    SetFieldText(r.QueueName, q.c_str());
    SetFieldText(r.BusinessName, Name("bench%u", r.JobNo).c_str());
    SetFieldText(r.Command, "/bin/true");
    SetFieldText(r.WorkFolder, m_.work_dir.c_str());
    return r;
  }
  // Deletes the queued jobs that have not been picked yet (the dispatcher
  // waits on the lock meanwhile); their number.
  std::size_t DeleteWaiting(const std::vector<DWORD>& jobs) {
    std::lock_guard g(queues_->mutex());
    std::size_t n = 0;
    for (DWORD job : jobs) {
      opsvc::QueueElem* e = queues_->FindJob(job, nullptr);
      if (e && e->state() == kQueueStateWaiting && opsvc::QueueControl(*queues_).ControlJob(job, 6, 0) == 0) ++n;
    }
    return n;
  }
  DWORD last_job() const { return last_job_; }
  unsigned long PipeConnections() const { return pipe_->connections(); }
  const std::vector<std::string>& names() const { return names_; }

  void Stop() {
    if (!jobs_) return;
    pipe_.reset();
    queues_->Stop();
    jobs_->Stop();
    queues_.reset();
    jobs_.reset();
    log_->Close();
    log_.reset();
  }

 private:
  template <typename... A>
  static std::string Name(const char* f, A... a) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, a...);
    return buf;
  }
  bool Fail(const char* what, DWORD r) {
    std::fprintf(stderr, "%s failed: 0x%08X\n", what, r);
    return false;
  }
  // Every run starts from no queues and no queue files.
  void CleanQueues() {
    platform::RegKey key;
    if (key.Open(platform::RegRoot::LocalMachine, std::string(kRegProductKey) + "\\" + kRegJobQueue,
                 platform::KEY_ALL_ACCESS) == 0) {
      std::vector<std::string> subs;
      std::string n;
      for (DWORD i = 0; key.EnumKey(i, &n) == 0; ++i) subs.push_back(n);
      for (auto& s : subs) key.DeleteTree(s, true);
    }
    std::string rm = "rm -rf '" + m_.queue_dir + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "cannot clear %s\n", m_.queue_dir.c_str());
    platform::MakeDirs(m_.queue_dir);
  }

  const Machine& m_;
  BenchLinks& links_;
  TimedEngine& engine_;
  Timeline& timeline_;
  std::unique_ptr<opsvc::JobLog> log_;
  std::unique_ptr<opsvc::JobManager> jobs_;
  std::unique_ptr<opsvc::JobQueueManager> queues_;
  std::unique_ptr<StatusPipe> pipe_;
  std::vector<std::string> names_;
  DWORD last_job_ = 0;
  bool record_ = true;
};

struct Options {
  double seconds = 3;  // measuring window of a throughput run
  int latency_jobs = 2000;
  int latency_queues = 26;
  int engine_jobs = 2000;
  std::vector<long> growth{10, 1000, 100000};
  std::string growth_dir = "/dev/shm";
  int bare = 300;
  int many_queues = 26;
  std::string dir = "/tmp";
  std::string trace;
  int only = 0;  // one row of the throughput table (1 to 6), 0: all
  std::string parts = "throughput,latency,engine,growth";
  bool Part(const char* p) const { return ("," + parts + ",").find(std::string(",") + p + ",") != std::string::npos; }
};

std::string LoadAverage() {
  double l[3] = {};
  if (::getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

// Bare process start: posix_spawn and waitpid of /bin/true, one after the
// other.
void BareStart(int count) {
  std::vector<double> spawn, whole;
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  double t0 = NowMs();
  for (int i = 0; i < count; ++i) {
    double s = NowMs();
    pid_t pid = 0;
    if (::posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) {
      std::fprintf(stderr, "posix_spawn failed\n");
      std::exit(1);
    }
    double started = NowMs();
    int st = 0;
    ::waitpid(pid, &st, 0);
    spawn.push_back(started - s);
    whole.push_back(NowMs() - s);
  }
  double all = NowMs() - t0;
  Stats sp = Summarise(spawn), wh = Summarise(whole);
  std::printf("bare process start, /bin/true x%d, one after another:\n", count);
  std::printf("  posix_spawn returns   median %6.3f ms  p95 %6.3f ms\n", sp.median, sp.p95);
  std::printf("  spawn until reaped    median %6.3f ms  p95 %6.3f ms  -> %.0f processes/s\n", wh.median, wh.p95,
              count / (all / 1000.0));
}

// A record-sized write and fdatasync in the benchmark's folder, as the queue
// files and the job log make them for every accepted change.
void SyncWrite(const std::string& dir, int count) {
  std::string path = dir + "/sync_probe";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char block[4172] = {};
  std::vector<double> v;
  for (int i = 0; i < count; ++i) {
    double s = NowMs();
    if (::pwrite(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block)) break;
    ::fdatasync(fd);
    v.push_back(NowMs() - s);
  }
  ::close(fd);
  ::unlink(path.c_str());
  Stats st = Summarise(v);
  std::printf("4172-byte write + fdatasync, x%d:  median %6.3f ms  p95 %6.3f ms\n", count, st.median, st.p95);
}

// A registry value read (open the key, read a DWORD), as the engine makes
// several of them for every TvExecJob.
void RegistryRead(int count) {
  std::vector<double> v;
  for (int i = 0; i < count; ++i) {
    double s = NowMs();
    platform::RegKey key;
    DWORD x = 0;
    DWORD r = key.Open(platform::RegRoot::LocalMachine, std::string(kRegProductKey) + "\\" + kRegInitInfo);
    if (r == 0) r = key.GetDword("UseOfDMOnCUI", &x);
    v.push_back(NowMs() - s);
    // A failed read would time another path than the engine's.
    if (r != 0) {
      std::fprintf(stderr, "registry read failed: 0x%08X\n", r);
      std::exit(1);
    }
  }
  Stats st = Summarise(v);
  std::printf("registry key open + DWORD read, x%d:  median %6.3f ms  p95 %6.3f ms\n\n", count, st.median, st.p95);
}

struct ThroughputResult {
  double rate = 0;       // CREATE notices per second in the window
  double exec_rate = 0;  // engine calls per second in the window
  Stats engine_call;     // how long TvExecJob took (inside the dispatcher's pass)
  Stats dispatch_to_start;
  Stats start_to_end;
  std::size_t jobs = 0, failed = 0, lost = 0, deleted = 0;
  double connections_per_s = 0;  // status pipe connections opened in the window
  int peak_running = 0;          // most jobs between their start and their processed end
  std::string reports;
};

// Keeps every queue non-empty for the window and counts the starts.
// With cycle_ms (the passes of one round of the turn rule) the window is a
// whole number of rounds, so that it holds as many turns of the later
// queues wherever it begins.
ThroughputResult Throughput(Core& core, Timeline& tl, BenchLinks& links, TimedEngine& engine, double seconds,
                            double cycle_ms = 0) {
  ThroughputResult res;
  tl.Clear();
  // Enough waiting jobs that no queue runs dry between two feeder rounds
  // (half a millisecond apart), few enough to run out soon afterwards.
  const long backlog = 3;
  const int queues = static_cast<int>(core.names().size());
  for (int q = 0; q < queues; ++q)
    for (long i = 0; i < backlog; ++i) core.Submit(q);
  const double warm = std::min(1000.0, seconds * 1000 / 10);
  double t0 = NowMs();
  core.Resume();
  double window_ms = seconds * 1000 - warm;
  if (cycle_ms > 0) window_ms = std::max(1.0, std::round(window_ms / cycle_ms)) * cycle_ms;
  double until = t0 + warm + window_ms;
  bool window_open = false;
  unsigned long connections_from = 0;
  while (NowMs() < until) {
    if (!window_open && NowMs() >= t0 + warm) {
      connections_from = core.PipeConnections();
      window_open = true;
    }
    for (int q = 0; q < queues; ++q) {
      const std::string& name = core.names()[static_cast<std::size_t>(q)];
      for (long w = tl.Waiting(name); w < backlog; ++w)
        if (core.Submit(q) != 0) break;  // full: the next round tries again
    }
    SleepMs(0.5);
  }
  unsigned long connections = core.PipeConnections() - connections_from;
  // The jobs still waiting are deleted, the started ones run out (neither
  // is measured).
  std::vector<DWORD> waiting;
  for (const auto& [no, j] : tl.SnapshotNumbered())
    if (j.exec == 0 && j.end == 0) waiting.push_back(no);
  res.deleted = core.DeleteWaiting(waiting);
  std::size_t all = tl.Submitted();
  bool done = tl.WaitEnded(all, 120000);
  double from = t0 + warm;
  std::vector<double> d2s, s2e, call;
  long started = 0, executed = 0;
  for (const auto& j : tl.Snapshot()) {
    if (j.end == 0) ++res.lost;
    else if (j.exec != 0 && (j.status != kJobStatusFinished || j.exit_code != 0)) ++res.failed;
    if (j.create >= from && j.create < until) {
      ++started;
      if (j.exec != 0) d2s.push_back(j.create - j.exec);
      if (j.exec_returned != 0) call.push_back(j.exec_returned - j.exec);
      if (j.end != 0) s2e.push_back(j.end - j.create);
    }
    if (j.exec >= from && j.exec < until) ++executed;
  }
  {
    std::vector<std::pair<double, int>> ev;
    for (const auto& j : tl.Snapshot()) {
      if (j.exec == 0) continue;
      ev.push_back({j.exec, 1});
      if (j.end != 0) ev.push_back({j.end, -1});
    }
    std::sort(ev.begin(), ev.end());
    int running = 0;
    for (auto& [t, d] : ev) res.peak_running = std::max(res.peak_running, running += d);
  }
  double window = (until - from) / 1000.0;
  res.rate = started / window;
  res.exec_rate = executed / window;
  res.dispatch_to_start = Summarise(d2s);
  res.engine_call = Summarise(call);
  res.start_to_end = Summarise(s2e);
  res.jobs = all;
  res.connections_per_s = connections / window;
  if (!done) res.reports += " not every job ended within 120 s;";
  if (std::size_t n = tl.TakeRefused()) res.reports += " " + std::to_string(n) + " submissions refused (queue full);";
  int ef = engine.TakeFailures();
  if (ef) res.reports += " " + std::to_string(ef) + " engine start failures;";
  res.reports += links.TakeReports();
  return res;
}

// One job at a time into each idle queue, all queues at once, each job
// submitted at a random moment of the dispatcher's interval; `count` jobs
// in all.
Stats Latency(Core& core, Timeline& tl, int count, DWORD interval_ms, std::size_t* failed) {
  tl.Clear();
  core.Resume();
  const int queues = static_cast<int>(core.names().size());
  std::atomic<int> next{0};
  std::atomic<std::size_t> lost{0};
  std::vector<std::thread> streams;
  streams.reserve(queues);
  for (int q = 0; q < queues; ++q) {
    streams.emplace_back([&, q] {
      std::mt19937 rng(12345 + q);
      std::uniform_real_distribution<double> phase(0, interval_ms);
      while (next.fetch_add(1) < count) {
        SleepMs(phase(rng));
        DWORD job = 0;
        if (core.Submit(q, kQueueStateWaiting, &job) != 0 || !tl.WaitJobEnded(job, 30000)) ++lost;
      }
    });
  }
  for (auto& t : streams) t.join();
  tl.WaitEnded(static_cast<std::size_t>(count) - lost, 60000);
  std::vector<double> lat;
  for (const auto& j : tl.Snapshot()) {
    if (j.create != 0) lat.push_back(j.create - j.submit);
    else ++*failed;
  }
  *failed += lost;
  return Summarise(lat);
}

// ------------------------------------------- the engine beside a bare start

// `count` starts of /bin/true, `width` at a time, each until its end is
// known: posix_spawn + waitpid, and the service's direct start (the job
// manager's StartJob through the engine, until the job manager has taken
// up the end). Starts per second; *each gets the time of one start.
double BareRate(int count, int width, Stats* each) {
  std::atomic<int> next{0};
  std::mutex mu;
  std::vector<double> v;
  double t0 = NowMs();
  std::vector<std::thread> pool;
  pool.reserve(width);
  for (int t = 0; t < width; ++t) {
    pool.emplace_back([&] {
      char prog[] = "/bin/true";
      char* argv[] = {prog, nullptr};
      while (next.fetch_add(1) < count) {
        double s = NowMs();
        pid_t pid = 0;
        if (::posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) continue;
        int st = 0;
        ::waitpid(pid, &st, 0);
        std::lock_guard g(mu);
        v.push_back(NowMs() - s);
      }
    });
  }
  for (auto& t : pool) t.join();
  double ms = NowMs() - t0;
  *each = Summarise(v);
  return count * 1000.0 / ms;
}

// The process start as the engine makes it (platform::StartProcess:
// suspended, a session of its own, a priority, null standard handles, the
// end record of a keeper), then Resume and the wait for the end.
double ProcessStartRate(const std::string& dir, int count, int width, Stats* each) {
  std::atomic<int> next{0};
  std::mutex mu;
  std::vector<double> v;
  double t0 = NowMs();
  std::vector<std::thread> pool;
  pool.reserve(width);
  for (int t = 0; t < width; ++t) {
    pool.emplace_back([&, t] {
      for (int i; (i = next.fetch_add(1)) < count;) {
        double s = NowMs();
        platform::StartInfo si;
        si.application = "/bin/true";
        si.argv = {"/bin/true"};
        si.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
        si.working_folder = dir;
        si.std_in = si.std_out = si.std_err = platform::StdHandle::Null();
        si.new_session = true;
        si.priority_class = platform::NORMAL_PRIORITY_CLASS;
        si.suspended = true;
        si.end_record = dir + "/end." + std::to_string(t);
        platform::Process p;
        if (platform::StartProcess(si, &p) != 0 || p.Resume() != 0) continue;
        // A start that has not ended in time counts in no figure, as a failed start.
        const bool ended = p.Wait(30000) == 0;
        ::unlink(si.end_record.c_str());
        if (!ended) continue;
        std::lock_guard g(mu);
        v.push_back(NowMs() - s);
      }
    });
  }
  for (auto& t : pool) t.join();
  double ms = NowMs() - t0;
  *each = Summarise(v);
  return v.size() * 1000.0 / ms;
}

double EngineRate(Core& core, Timeline& tl, int count, int width, Stats* each, std::size_t* failed) {
  tl.Clear();
  std::atomic<int> next{0};
  std::atomic<std::size_t> bad{0};
  double t0 = NowMs();
  std::vector<std::thread> pool;
  pool.reserve(width);
  for (int t = 0; t < width; ++t) {
    pool.emplace_back([&] {
      while (next.fetch_add(1) < count) {
        DWORD job = 0;
        if (core.StartDirect(&job) != 0 || !tl.WaitJobEnded(job, 30000)) ++bad;
      }
    });
  }
  for (auto& t : pool) t.join();
  double ms = NowMs() - t0;
  std::vector<double> v;
  for (const auto& j : tl.Snapshot())
    if (j.end != 0) v.push_back(j.end - j.submit);
  *each = Summarise(v);
  *failed = bad;
  return (count - static_cast<double>(bad)) * 1000.0 / ms;
}

// --------------------------------------------------- how the cost grows

std::size_t HeapInUse() {
  struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

std::size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  unsigned long size = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Passes as a caller other than the dispatcher thread makes them: each
// returns once its starts were made.
double MedianPass(opsvc::JobQueueManager& q, int passes) {
  std::vector<double> v;
  for (int i = 0; i < passes; ++i) {
    double s = NowMs();
    q.DispatchPass();
    v.push_back(NowMs() - s);
  }
  return Summarise(v).median;
}

// Pass time and memory with `jobs` held jobs waiting, spread over `queues`
// queues: a pass that walks them all and finds nothing to start (every job
// held), one that finds the machine full (and walks them for repeat jobs to
// demote), and one that walks them all and starts the one waiting job at
// the end of each queue (waiting for those starts).
void Growth(const Machine& m, BenchLinks& links, TimedEngine& engine, Timeline& tl, int queues, long jobs) {
  Core core(m, links, engine, tl);
  if (!core.Start({200, queues, 0})) return;
  core.Record(false);
  opsvc::JobQueueManager& q = core.queues();
  {
    std::lock_guard g(q.mutex());
    q.SetMaxEntryJob(static_cast<DWORD>(jobs + 100));
    for (auto& jq : q.queues()) jq->info_for_test().max_entry = static_cast<DWORD>(jobs + 100);
  }
  std::size_t heap0 = HeapInUse(), rss0 = ResidentBytes();
  double t0 = NowMs();
  long refused = 0;
  for (long i = 0; i < jobs; ++i)
    if (core.Submit(static_cast<int>(i % queues), kQueueStateHeld) != 0) ++refused;
  double load_ms = NowMs() - t0;
  std::size_t heap1 = HeapInUse(), rss1 = ResidentBytes();
  double held = MedianPass(q, 5);
  DWORD max_running = 0;
  {
    std::lock_guard g(q.mutex());
    opsvc::JobMachine* mach = q.FindMachine(m.computer);
    max_running = mach->info.MaxRunningJob;
    mach->info.MaxRunningJob = 0;
  }
  double full = MedianPass(q, 5);
  {
    std::lock_guard g(q.mutex());
    q.FindMachine(m.computer)->info.MaxRunningJob = max_running;
  }
  core.Record(true);
  std::vector<double> open;
  for (int pass = 0; pass < 3; ++pass) {
    for (int k = 0; k < queues; ++k) core.Submit(k);
    open.push_back(MedianPass(q, 1));
  }
  tl.WaitEnded(tl.Submitted(), 30000);
  double n = static_cast<double>(jobs);
  std::printf("%6d %8ld %9.0f %9.0f %9.0f %10.3f %10.3f %10.3f%s\n", queues, jobs, load_ms,
              (heap1 > heap0 ? heap1 - heap0 : 0) / n, (rss1 > rss0 ? rss1 - rss0 : 0) / n, held, full,
              Summarise(open).median, refused ? " (some refused)" : "");
  std::fflush(stdout);
  core.Stop();
}

void Usage() {
  std::printf(
      "dispatch_bench [--seconds S] [--latency N] [--bare N] [--queues N] [--dir DIR]\n"
      "               [--trace FILE] [--only ROW] [--quick]\n"
      "  --seconds S   measuring window of each throughput run (default 3)\n"
      "  --latency N   jobs of each latency run (default 2000)\n"
      "  --latency-queues N  idle queues of the latency runs, one job at a time each\n"
      "                (default 26)\n"
      "  --engine N    starts of the engine-beside-bare runs (default 2000; 0: none)\n"
      "  --growth N,.. held jobs of the growth runs (default 10,1000,100000; 0: none)\n"
      "  --growth-dir D  where their queue files go (default /dev/shm)\n"
      "  --bare N      bare process starts (default 300)\n"
      "  --queues N    the many-queue runs' queue count, 2 to 26 (default 26)\n"
      "  --dir DIR     where the temporary machine root goes (default /tmp)\n"
      "  --trace FILE  the core's trace lines with their times\n"
      "  --only ROW    only that row (1 to 6) of the throughput table, nothing else\n"
      "  --parts LIST  which parts run (default throughput,latency,engine,growth)\n"
      "  --quick       --seconds 2 --latency 260 --engine 260 --growth 10,1000,10000\n"
      "                --bare 100\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seconds") o.seconds = std::atof(next());
    else if (a == "--latency") o.latency_jobs = std::atoi(next());
    else if (a == "--engine") o.engine_jobs = std::atoi(next());
    else if (a == "--latency-queues") o.latency_queues = std::clamp(std::atoi(next()), 1, 26);
    else if (a == "--growth") {
      o.growth.clear();
      std::string v = next();
      for (std::size_t at = 0; at < v.size();) {
        std::size_t comma = v.find(',', at);
        if (comma == std::string::npos) comma = v.size();
        if (comma > at) o.growth.push_back(std::atol(v.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    } else if (a == "--growth-dir") o.growth_dir = next();
    else if (a == "--bare") o.bare = std::atoi(next());
    else if (a == "--queues") o.many_queues = std::clamp(std::atoi(next()), 2, 26);
    else if (a == "--dir") o.dir = next();
    else if (a == "--trace") o.trace = next();
    else if (a == "--only") o.only = std::atoi(next());
    else if (a == "--parts") o.parts = next();
    else if (a == "--quick") {
      o.seconds = 2;
      o.latency_jobs = 260;
      o.engine_jobs = 260;
      o.growth = {10, 1000, 10000};
      o.bare = 100;
    } else {
      Usage();
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (o.seconds < 0.5) o.seconds = 0.5;
  if (::geteuid() != 0) std::fprintf(stderr, "note: not root; the status pipe takes notices of this user only\n");

  Machine m;
  std::string tmpl = o.dir + "/dispatch_bench.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  m.dir = buf.data();
  m.install = m.dir + "/install";
  m.queue_dir = m.dir + "/que/";
  m.log_dir = m.dir + "/log/";
  m.work_dir = m.dir + "/work";
  for (const std::string& d : {m.install, m.queue_dir, m.log_dir, m.work_dir}) platform::MakeDirs(d);
  ::setenv("TAVO_MACHINE_ROOT", (m.dir + "/root").c_str(), 1);
  if (platform::WriteProductInfo(m.install, "07.20") != 0) {
    std::fprintf(stderr, "the product information was not written\n");
    return 1;
  }
  m.computer = platform::ComputerName();
  if (struct passwd* pw = ::getpwuid(::geteuid())) m.user = pw->pw_name;
  {
    std::FILE* f = std::fopen((m.install + "/TAVO.INI").c_str(), "we");
    if (f == nullptr) {
      std::perror("TAVO.INI");
      return 1;
    }
    std::fprintf(f, "[Control]\r\nSERVER_NAME=%s\r\n", m.computer.c_str());
    std::fclose(f);
  }
  {
    // Jobs start directly, not through the job daemon.
    platform::RegKey key;
    DWORD r = key.Create(platform::RegRoot::LocalMachine, std::string(kRegProductKey) + "\\" + kRegInitInfo);
    if (r == 0) r = key.SetDword("UseOfDMOnCUI", 0);
    if (r != 0) {
      std::fprintf(stderr, "the engine's settings were not written: 0x%08X\n", r);
      return 1;
    }
  }
  std::FILE* trace = o.trace.empty() ? nullptr : std::fopen(o.trace.c_str(), "we");

  // The service's settings as it reads them at start, with the
  // installation folder as its program folder.
  opsvc::SetProgramDir(m.install);
  if (DWORD r = opsvc::Property().InitializeProperty(); r != 0) {
    std::fprintf(stderr, "the service settings did not load: 0x%08X\n", r);
    return 1;
  }
  Timeline timeline;
  BenchLinks links(timeline, trace);
  m.computer = links.ComputerName();
  DWORD nqs = 0;
  if (TvInitializeJobControl(&nqs) != 1) {
    std::fprintf(stderr, "the job control engine did not start\n");
    return 1;
  }
  auto real = opsvc::MakeTvrunnerEngine();
  if (!real) {
    std::fprintf(stderr, "this build has no job control engine\n");
    return 1;
  }
  TimedEngine engine(std::move(real), timeline);

  struct statfs fs {};
  ::statfs(m.dir.c_str(), &fs);
  std::printf("dispatch_bench: %ld cores online (%ld configured), load average %s at start\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), ::sysconf(_SC_NPROCESSORS_CONF), LoadAverage().c_str());
  std::printf("machine root, queue files and job log in %s (%s)\n\n", m.dir.c_str(),
              fs.f_type == 0x01021994 ? "tmpfs" : "disk file system");

  BareStart(o.bare);
  SyncWrite(m.dir, 100);
  RegistryRead(200);

  std::vector<PipeMode> modes{PipeMode::kService};

  std::printf(
      "jobs started per second: every queue kept non-empty for %.1f s; starts (CREATE\n"
      "notices taken up by the job manager) counted after the first %.1f s (at\n"
      "  priority 8 over whole rounds of 9 passes); then the\n"
      "jobs still waiting are deleted and the started ones run out\n",
      o.seconds, std::min(1.0, o.seconds / 10));
  std::printf(
      "  prio 0: every queue has its turn in every pass; prio 8 (the default of a\n"
      "  machine's own queue): behind a queue that started a job, a turn every 9th pass\n"
      "  pass bound: one start per queue and pass (5 per queue and second at 200 ms);\n"
      "  turn bound: the same with the turns of the priority rule\n"
      "  pipe svc: the service's status pipe, several instances served side by side\n"
      "  pipe/s: connections opened to the status pipe per second (the engine keeps\n"
      "  its connections and sends notice after notice on each)\n"
      "  TvExecJob: the engine call inside the dispatcher's pass; dispatch->start: that\n"
      "  call until the job manager takes up its CREATE; start->end: until the job\n"
      "  manager has processed its end; peak running: jobs between the two at once\n"
      "  (the machine allows 100, each queue 100)\n\n");
  std::printf(
      "                                 started  pass        turn          "
      "| TvExecJob     | dispatch->start | start->end    | status | peak\n");
  std::printf(
      "pipe  interval queues prio      /s  bound  of it  bound  of it "
      "| median   p95  | median    p95   | median   p95  | pipe/s | running\n");
  for (PipeMode mode : modes) {
    const Scenario kRuns[] = {
        {200, 1, 8, mode}, {200, o.many_queues, 0, mode}, {200, o.many_queues, 8, mode},
        {1, 1, 8, mode},   {1, o.many_queues, 0, mode},   {1, o.many_queues, 8, mode},
    };
    for (int row = 1; row <= 6; ++row) {
      if ((o.only != 0 && row != o.only) || !o.Part("throughput")) continue;
      const Scenario& s = kRuns[row - 1];
      Core core(m, links, engine, timeline);
      if (!core.Start(s)) return 1;
      double cycle = s.priority > 0 && s.queues > 1 ? s.interval_ms * (s.priority + 1.0) : 0;
      ThroughputResult r = Throughput(core, timeline, links, engine, o.seconds, cycle);
      core.Stop();
      double passes = 1000.0 / s.interval_ms;
      double pass_bound = passes * s.queues;
      double turn_bound = passes * (1 + (s.queues - 1) / (s.priority + 1.0));
      if (s.interval_ms >= 100) {
        std::printf("%-5s %5u ms %6d %4u %7.1f %6.0f %4.0f %% %6.1f %4.0f %% |", ModeName(mode), s.interval_ms,
                    s.queues, s.priority, r.rate, pass_bound, 100 * r.rate / pass_bound, turn_bound,
                    100 * r.rate / turn_bound);
      } else {
        std::printf("%-5s %5u ms %6d %4u %7.1f %6s %6s %6s %6s |", ModeName(mode), s.interval_ms, s.queues, s.priority,
                    r.rate, "-", "", "-", "");
      }
      std::printf(" %6.1f %6.1f | %6.1f %6.1f   | %6.1f %6.1f | %6.1f | %4d\n", r.engine_call.median, r.engine_call.p95,
                  r.dispatch_to_start.median, r.dispatch_to_start.p95, r.start_to_end.median, r.start_to_end.p95,
                  r.connections_per_s, r.peak_running);
      if (r.failed || r.lost || !r.reports.empty())
        std::printf("      (%zu jobs: %zu ended other than 0, %zu never ended;%s)\n", r.jobs, r.failed, r.lost,
                    r.reports.c_str());
      std::fflush(stdout);
    }
  }

  if (o.only != 0 || !o.Part("latency")) modes.clear();  // one throughput row only
  std::printf(
      "\nsubmit-to-start latency: one job at a time into each of %d idle queues of\n"
      "priority 0, all queues at once, each job submitted at a random moment of the\n"
      "interval, until the job manager takes up its CREATE; %d jobs in all\n",
      o.latency_queues, o.latency_jobs);
  std::printf(
      "pipe  interval   jobs   median     p95     p99    mean     min     max  (ms)"
      "  p99 <= interval + 5\n");
  for (PipeMode mode : modes) {
    for (DWORD interval : {200u, 1u}) {
      Core core(m, links, engine, timeline);
      if (!core.Start({interval, o.latency_queues, 0, mode})) return 1;
      std::size_t failed = 0;
      Stats l = Latency(core, timeline, o.latency_jobs, interval, &failed);
      core.Stop();
      std::printf("%-5s %5u ms %6zu %8.2f %7.2f %7.2f %7.2f %7.2f %7.2f  %s\n", ModeName(mode), interval, l.n, l.median,
                  l.p95, l.p99, l.mean, l.min, l.max, l.p99 <= interval + 5.0 ? "yes" : "no");
      if (failed) std::printf("      (%zu jobs did not start or end in time)\n", failed);
      std::string rep = links.TakeReports();
      if (!rep.empty()) std::printf("      (%s)\n", rep.c_str());
      std::fflush(stdout);
    }
  }

  if (o.only == 0 && o.engine_jobs > 0 && o.Part("engine")) {
    std::printf(
        "\nthe engine's own start beside a bare one: %d starts of /bin/true, each until its\n"
        "end is known; bare: posix_spawn + waitpid; start: the process start as the\n"
        "engine makes it (StartProcess suspended, session, priority, keeper; Resume;\n"
        "wait); engine: the job manager's direct start (StartJob, TvExecJob, the\n"
        "status notices taken up by the job manager, the job log)\n",
        o.engine_jobs);
    std::printf(
        "at once  bare/s  start/s  bare:start | one start (ms): bare median p95 | "
        "start median p95\n");
    for (int width : {1, o.many_queues}) {
      Stats bare_each, start_each;
      double bare = BareRate(o.engine_jobs, width, &bare_each);
      double start = ProcessStartRate(m.work_dir, o.engine_jobs, width, &start_each);
      std::printf("%7d %7.0f %8.0f %10.2f | %20.3f %6.3f | %12.3f %6.3f\n", width, bare, start,
                  start > 0 ? bare / start : 0, bare_each.median, bare_each.p95, start_each.median, start_each.p95);
      std::fflush(stdout);
    }
    std::printf(
        "at once  bare/s  engine/s  bare:engine | one start (ms): bare median p95 | "
        "engine median p95\n");
    for (int width : {1, o.many_queues}) {
      Stats bare_each, engine_each;
      double bare = BareRate(o.engine_jobs, width, &bare_each);
      Core core(m, links, engine, timeline);
      if (!core.Start({200, 1, 8, PipeMode::kService})) return 1;
      std::size_t failed = 0;
      double eng = EngineRate(core, timeline, o.engine_jobs, width, &engine_each, &failed);
      core.Stop();
      std::printf("%7d %7.0f %9.0f %11.2f | %20.3f %6.3f | %13.3f %6.3f\n", width, bare, eng, eng > 0 ? bare / eng : 0,
                  bare_each.median, bare_each.p95, engine_each.median, engine_each.p95);
      if (failed) std::printf("      (%zu starts failed or did not end in time)\n", failed);
      std::string rep = links.TakeReports();
      if (!rep.empty()) std::printf("      (%s)\n", rep.c_str());
      std::fflush(stdout);
    }
  }

  if (o.only == 0 && !o.growth.empty() && o.growth[0] > 0 && o.Part("growth")) {
    // Queue files on a memory file system, so that filling the queues
    // measures the queue manager and not the disk.
    Machine g = m;
    struct stat st {};
    std::string base = ::stat(o.growth_dir.c_str(), &st) == 0 ? o.growth_dir : o.dir;
    g.queue_dir = base + "/dispatch_bench_growth." + std::to_string(::getpid()) + "/que/";
    platform::MakeDirs(g.queue_dir);
    std::printf(
        "\nhow the cost grows: held jobs waiting in one queue and spread over %d; the\n"
        "queue files in %s; heap and resident growth per job while filling;\n"
        "pass time (median) with every job held, with the machine full, and with one\n"
        "waiting job behind the held ones in each queue (started, the pass waiting\n"
        "for its starts)\n",
        o.many_queues, base.c_str());
    std::printf("queues     jobs   fill ms  heap B/j   rss B/j   held ms    full ms    open ms\n");
    for (int queues : {1, o.many_queues})
      for (long jobs : o.growth) Growth(g, links, engine, timeline, queues, jobs);
    std::string rm = "rm -rf '" + base + "/dispatch_bench_growth." + std::to_string(::getpid()) + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "growth files left behind\n");
  }
  std::printf("\nload average %s at the end\n", LoadAverage().c_str());

  if (trace) std::fclose(trace);
  std::string rm = "rm -rf '" + m.dir + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "%s left behind\n", m.dir.c_str());
  return 0;
}
