// The dispatcher's turn of one queue, the machine orderings, and the
// manager's dispatcher and job-server checker threads.
#include <algorithm>
#include <atomic>
#include <condition_variable>  // durations and clocks (<chrono> itself has non-CP932 literals)
#include <cstring>
#include <ctime>
#include <system_error>

#include "platform/sync/sync.h"
#include "platform/text/text.h"
#include "services/tvopsvc/jobs/format.h"
#include "services/tvopsvc/queues/queue_file.h"
#include "services/tvopsvc/queues/queue_manager.h"
#include "services/tvopsvc/service/trace_unit.h"

namespace opsvc {

using namespace common;

namespace {

// Results of a start: the job left the queue with a start error; the job
// stays (the parent's machine is unknown; not every machine was tried;
// try again at a later turn).
inline constexpr DWORD kLeftQueue = 0x0FFFFFFF;
inline constexpr DWORD kStayParentUnknown = 0xFFFFFFFFu;
inline constexpr DWORD kStayNotTried = 0xFFFFFFFEu;
inline constexpr DWORD kStayLater = 0xFFFFFFFDu;

std::string LocalTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return Fmt("%02d:%02d  ", tm.tm_hour, tm.tm_min);
}

bool LoadBefore(const JobMachine* a, const JobMachine* b) {
  bool ka = a->info.Perf.CpuLoadKnown != 0, kb = b->info.Perf.CpuLoadKnown != 0;
  if (ka != kb) return ka;
  return a->info.Perf.CpuLoad < b->info.Perf.CpuLoad;
}

bool MultiplicityBefore(const JobMachine* a, const JobMachine* b) {
  if (!a || !b) return a != nullptr && b == nullptr;
  if (a->info.Remain != b->info.Remain) return a->info.Remain > b->info.Remain;
  return a->info.RunningJob < b->info.RunningJob;
}

}  // namespace

DWORD JobQueue::TryDispatch(DWORD earlier_start) {
  if (earlier_start == 0) {
    DWORD r = Dispatch();
    info_.pick_count = 0;
    return r;
  }
  ++info_.pick_count;
  if (info_.pick_count > info_.priority) {
    DWORD r = Dispatch();
    info_.pick_count = 0;
    return r;
  }
  return 0;
}

DWORD JobQueue::Dispatch() {
  if (start_in_flight_) return 0;
  if (!CheckDispatch()) return 0;
  if (!PickJob()) return 0;
  // The start is handed to a thread of its own and made without the
  // manager's lock, beside the other queues' starts of this pass. Either
  // way it counts as this pass's start, so the queues behind this one wait
  // their turns as they would behind a start made here.
  if (NeedsRemoteStart()) {
    BeginRemoteTurn();
    return 1;
  }
  BeginLocalTurn();
  return 1;
}

JobMachine* JobQueue::FirstStartMachine() const {
  if (info_.type != TAV_JOBQUE_COMMON) return chosen_;
  for (JobMachine* m : info_.machines)
    if (m->info.ServiceState == kMachineRunning && m->info.MultiplexFree == 1) return m;
  return nullptr;
}

void JobQueue::Reserve(JobMachine* m) {
  ++info_.current_running;
  reserved_ = true;
  reserved_machine_ = m;
  if (m) {
    ++m->info.RunningJob;
    m->info.Remain = m->info.RunningJob < m->info.MaxRunningJob ? m->info.MaxRunningJob - m->info.RunningJob : 0;
  }
}

void JobQueue::ReleaseReservation() {
  if (!reserved_) return;
  if (info_.current_running > 0) --info_.current_running;
  JobMachine* m = reserved_machine_;
  if (m && manager_.HasMachine(m)) {
    if (m->info.RunningJob > 0) --m->info.RunningJob;
    m->info.Remain = m->info.RunningJob < m->info.MaxRunningJob ? m->info.MaxRunningJob - m->info.RunningJob : 0;
  }
  reserved_ = false;
  reserved_machine_ = nullptr;
}

void JobQueue::BeginLocalTurn() {
  // Until the start is committed on its thread, the queue's and the
  // machine's counts hold its place, so that the queues after this one in
  // the pass see the machine as it will be.
  Reserve(FirstStartMachine());
  start_in_flight_ = true;
  turn_job_ = picked_->job_no();
  turn_to_hand_ = true;
  manager_.LocalTurnBegun();
}

bool JobQueue::TakeLocalTurn(DWORD* job_no) {
  if (!turn_to_hand_) return false;
  turn_to_hand_ = false;
  *job_no = turn_job_;
  return true;
}

void JobQueue::HandLocalTurn(DWORD job_no) {
  // The queue stays while its start is in flight (it is not deleted
  // meanwhile), so it is used here without the lock. The turn thread waits
  // for the last turn to be done (it is: the pass begins a turn only when
  // none is in flight).
  try {
    starter_.Run([this, job_no] { LocalTurn(job_no); });
  } catch (const std::system_error&) {
    // No thread to hand it to: the start is made here.
    LocalTurn(job_no);
  }
}

void JobQueue::LocalTurn(DWORD job_no) {
  bool stayed = false, more = false;
  {
    TraceUnit trace_unit;  // the start's lines look at the trace settings once
    JobQueueManager::QuietWakes quiet;
    std::unique_lock g(manager_.mutex());
    ReleaseReservation();
    // The job may have left the queue, or the queue's machines changed,
    // since the pass picked it: both are looked up again.
    picked_ = FindJob(job_no);
    bool machine_ok = info_.type == TAV_JOBQUE_COMMON ||
                      (!info_.machines.empty() && info_.machines.front() == chosen_ && manager_.HasMachine(chosen_));
    if (info_.type == TAV_JOBQUE_COMMON)
      for (JobMachine* m : info_.machines) m->info.MultiplexFree = m->info.RunningJob < m->info.MaxRunningJob ? 1 : 0;
    if (picked_ && picked_->state() != kQueueStateWaiting && picked_->state() != kQueueStateRetryWait &&
        picked_->state() != kQueueStateExclusiveWait)
      picked_ = nullptr;  // taken care of meanwhile
    if (picked_ && machine_ok) {
      unlocked_start_ = true;
      stayed = FinishStart(StartPickedJob()) == 0;
      unlocked_start_ = false;
    }
    picked_ = nullptr;
    chosen_ = nullptr;
    start_in_flight_ = false;
    more = !stayed && HasRoomAndWork();
  }
  manager_.LocalTurnEnded();
  // The queue may start its next job now; a job that stayed is tried again
  // at the interval.
  if (more) manager_.WakeDispatcher();
}

DWORD JobQueue::FinishStart(DWORD r) {
  if (r == kLeftQueue) return 1;
  if (r == 0 || r == kStayParentUnknown || r == kStayNotTried || r == kStayLater) return 0;
  // A start without the lock was committed before it was sent.
  if (!unlocked_start_) CommitStart(picked_, chosen_);
  return 1;
}

void JobQueue::CommitStart(QueueElem* e, JobMachine* m) {
  ChangeJob(e, kQueueStateStartRequested, 1, static_cast<DWORD>(e->info.StartKind));
  std::memset(e->info.ExecMachine, 0, sizeof e->info.ExecMachine);
  std::memcpy(e->info.ExecMachine, m->info.MachineName, 15);
  ++info_.current_running;
  ++m->info.RunningJob;
  if (Tracing())
    Trace(Fmt("[JobQueue] %s: %sのマシン多重度[増加]=%u", info_.name, m->info.MachineName, m->info.RunningJob));
  m->info.Remain = m->info.RunningJob < m->info.MaxRunningJob ? m->info.MaxRunningJob - m->info.RunningJob : 0;
  if (Tracing())
    Trace(Fmt("[JobQueue] %s: %sのマシン多重度[残り]=%u", info_.name, m->info.MachineName, m->info.Remain));
}

bool JobQueue::NeedsRemoteStart() const {
  JobManager& jobs = manager_.jobs();
  for (JobMachine* m : info_.machines)
    if (!jobs.IsLocal(m->name().c_str())) return true;
  return false;
}

void JobQueue::BeginRemoteTurn() {
  // The previous turn has cleared the flag under the lock and needs the
  // lock no more: waiting for it here cannot wait for us.
  start_in_flight_ = true;
  DWORD job = picked_->job_no();
  starter_.Run([this, job] { RemoteTurn(job); });
}

void JobQueue::RemoteTurn(DWORD job_no) {
  TraceUnit trace_unit;  // the start's lines look at the trace settings once
  bool more = false;
  {
    JobQueueManager::QuietWakes quiet;
    std::unique_lock g(manager_.mutex());
    // The pass that picked the job has ended; the queue may have changed
    // since: the job and machine are looked up again.
    picked_ = FindJob(job_no);
    bool machine_ok = info_.type == TAV_JOBQUE_COMMON ||
                      (!info_.machines.empty() && info_.machines.front() == chosen_ && manager_.HasMachine(chosen_));
    if (picked_ && machine_ok) {
      unlocked_start_ = true;
      DWORD r = StartPickedJob();
      more = FinishStart(r) != 0;
      unlocked_start_ = false;
    }
    picked_ = nullptr;
    chosen_ = nullptr;
    start_in_flight_ = false;
    more = more && HasRoomAndWork();
  }
  if (more) manager_.WakeDispatcher();
}

void JobQueue::JoinStarter() { starter_.Join(); }

void JobQueue::DemoteRepeatJobs() {
  // Each demoted job leaves the list; the rest follow in list order.
  while (!repeat_waiting_.empty()) {
    QueueElem* e = *repeat_waiting_.begin();
    SetStartKind(e, kStartKindRepeatLate);
    Trace(Fmt("[JobQueue] %s: 起動時刻優先繰り返しジョブをTavoWatchからの投入に設定 (JobNum=%u)", info_.name,
              e->job_no()));
  }
}

bool JobQueue::CheckDispatch() {
  if (links().PowerOffInProgress()) {
    Trace(Fmt("[JobQueue] %s: 電源切断処理中", info_.name));
    return false;
  }
  if ((info_.entry_state == TAV_JOBQUE_ENTRY_WARNING || info_.entry_state == TAV_JOBQUE_ENTRY_ERROR) &&
      IsEntryNormal()) {
    info_.entry_state = TAV_JOBQUE_ENTRY_NORMAL;
    links().ReportEvent(kEventInformation, 0x6000070E, {info_.name, Fmt("%u", manager_.normal_threshold_)});
  }
  if (info_.condition == TAV_JOBQUE_CLOSE || info_.condition == TAV_JOBQUE_BOTHCLOSE) return false;
  if (info_.machines.empty()) return false;
  if (info_.condition == TAV_JOBQUE_RETRY) {
    if (info_.current_loop_count != info_.retry_loop_count) {
      // The wait is counted in the passes at the interval alone.
      if (manager_.pass_timed()) {
        ++info_.current_loop_count;
        Trace(Fmt("[JobQueue] %s: リトライ中(count=%u)", info_.name, info_.current_loop_count));
      }
      return false;
    }
    info_.condition = TAV_JOBQUE_OPEN;
    info_.current_loop_count = 0;
    Trace(Fmt("[JobQueue] %s: リトライタイムアウト", info_.name));
  }
  if (jobs_.empty()) return false;
  if (info_.current_running < info_.max_running) {
    if (info_.type != TAV_JOBQUE_COMMON) {
      JobMachine* m = info_.machines.front();
      if (m->info.RunningJob < m->info.MaxRunningJob) {
        chosen_ = m;
        return true;
      }
      DemoteRepeatJobs();
      if (Tracing())
        Trace(Fmt("[JobQueue] %s: マシン多重度オーバー (comp=%s, cur=%u, max=%u)", info_.name, m->info.MachineName,
                  m->info.RunningJob, m->info.MaxRunningJob));
      return false;
    }
    SortMachines();
    bool any = false;
    for (JobMachine* m : info_.machines) {
      m->info.MultiplexFree = m->info.RunningJob < m->info.MaxRunningJob ? 1 : 0;
      any |= m->info.MultiplexFree != 0;
    }
    if (any) return true;
    DemoteRepeatJobs();
    if (Tracing()) {
      std::string names;
      for (JobMachine* m : info_.machines) names += m->name() + " ";
      Trace(Fmt("[JobQueue] %s: マシン多重度オーバー (comp=%s)", info_.name, names.c_str()));
    }
    return false;
  }
  if (Tracing())
    Trace(Fmt("[JobQueue] %s: ジョブキュー多重度オーバー (cur=%u, max=%u)", info_.name, info_.current_running,
              info_.max_running));
  DemoteRepeatJobs();
  return false;
}

bool JobQueue::PickJob() {
  // The startable jobs in list order: the rest of the list cannot start.
  for (auto it = startable_.begin(); it != startable_.end();) {
    QueueElem* e = *it++;  // a wait for a busy resource may take it out
    if (e->info.ExclusiveFlag != 0 && !AcquireExclusives(e)) continue;
    picked_ = e;
    if (Tracing()) Trace(Fmt("[JobQueue] %s: ジョブ取り出し (JobNum=%u)", info_.name, e->job_no()));
    return true;
  }
  return false;
}

bool JobQueue::AcquireExclusives(QueueElem* e) {
  ServiceLinks& l = links();
  l.LockExclusives();
  bool busy = false;
  for (LONG i = 0; i < e->info.ExclusiveCount && i < static_cast<LONG>(kMaxExclusiveNames); ++i) {
    std::string_view n = FieldText(e->info.ExclusiveNames[i]);
    Trace(Fmt("[JobQueue] 排他資源名[%d][%.*s]", i, static_cast<int>(n.size()), n.data()));
    if (l.ExclusiveInUse(n)) {
      busy = true;
      break;
    }
  }
  if (busy) {
    l.UnlockExclusives();
    SetJobState(e, kQueueStateExclusiveWait);
    if (!e->exclusive_wait_reported) {
      l.ReportEvent(
          kEventInformation, 0x6000070D,
          {Fmt("%010ld", static_cast<long>(e->job_no())), std::string(FieldText(e->info.BusinessName)), LocalTime()});
      e->exclusive_wait_reported = true;
    }
    return false;
  }
  DWORD r = l.RegisterExclusive(FieldText(e->info.BusinessName));
  l.UnlockExclusives();
  if (r != 0) {
    std::string line =
        Fmt("排他設定失敗 (errorcode = 0x%08x, jobno = %u, resouce = %s)", r, e->job_no(), e->info.BusinessName);
    l.ServiceLog(line);
    Trace(line);
    // The "O500" code report with the memory error (8), as the service's
    // other allocation failures make it.
    l.ReportEvent(kEventError, 0xE00005DC, {"O500", "8"});
  }
  return true;
}

void JobQueue::WaitForRetry(QueueElem* e) {
  info_.condition = TAV_JOBQUE_RETRY;
  info_.retry_state = TAV_JOBQUE_RETRY_INPROGRESS;
  SetJobState(e, kQueueStateRetryWait);
  ++e->retry_count;
  if (e->info.ParentJobNo != 0 && e->retry_count < 2) {
    std::string parent = manager_.GetJobExecMachine(static_cast<DWORD>(e->info.ParentJobNo));
    manager_.jobs().NotifyJobRetry(parent.empty() ? nullptr : parent.c_str(), static_cast<DWORD>(e->info.ParentJobNo),
                                   e->job_no(), static_cast<DWORD>(e->info.BoxNo));
  }
  if (e->retry_count < 2)
    links().ReportEvent(kEventInformation, 0x6000070C,
                        {Fmt("%010ld", static_cast<long>(e->job_no())), std::string(FieldText(e->info.BusinessName)),
                         LocalTime(), info_.name});
  if (e->info.ExclusiveFlag != 0) {
    DWORD r = links().ReleaseExclusive(FieldText(e->info.BusinessName));
    if (r != 0) {
      std::string line = Fmt("排他解除失敗 (errorcode = 0x%08x, jobno = %u)", r, e->job_no());
      links().ServiceLog(line);
      Trace(line);
    }
  }
  Trace(Fmt("exec retry (jobno=%u, retrycount=%u)", e->job_no(), e->retry_count));
}

DWORD JobQueue::StartPickedJob() {
  QueueElem* e = picked_;
  TV_QUEUE_JOB_RECORD rec;
  std::memset(&rec, 0, sizeof rec);
  if (e->info.StartKind == kStartKindRepeatLate) rec.StartKind = kStartKindRepeatLate;
  DWORD rr = ReadQueueJobFile(manager_.job_que_dir(), &rec, info_.name, e->job_no());
  if (rr != 0) {
    DWORD job = e->job_no();
    DeleteJob(job, RemoveJob(e), true);
    Trace(Fmt("Job queue file read error = %u", rr));
    return 0;
  }
  auto fail = [&](DWORD r, const std::string& names) -> DWORD {
    if (info_.retry_state != TAV_JOBQUE_RETRY_TIMEOUT) {
      links().ReportEvent(kEventError, 0xE00004B6, {names});
      info_.retry_state = TAV_JOBQUE_RETRY_TIMEOUT;
    }
    DWORD job = e->job_no();
    EndJobAndRelease(&rec, r, job, kJobStatusStartError, RemoveJob(e));
    return kLeftQueue;
  };
  if (info_.type != TAV_JOBQUE_COMMON) {
    DWORD r = StartOnMachine(chosen_, &rec);
    if (r == 0) {
      info_.retry_state = TAV_JOBQUE_RETRY_TIMEOUT;
      return 1;
    }
    if (r == kStayParentUnknown) return kStayParentUnknown;
    if (r == kStayNotTried || r == kStayLater) return 0;
    if (r == kErrPowerOff) {
      links().ReportEvent(kEventError, 0xE00004B6, {chosen_->name()});
      DWORD job = e->job_no();
      EndJobAndRelease(&rec, r, job, kJobStatusStartError, RemoveJob(e));
      return kLeftQueue;
    }
    if (info_.retry_loop_count != 0 && e->retry_count < info_.retry_count) {
      WaitForRetry(e);
      return 0;
    }
    return fail(r, chosen_->name());
  }
  std::string tried;
  std::size_t count = 0, down = 0;
  DWORD last = 0;
  // The lock is given up during each start, and the queue's machines may
  // change meanwhile: walk a copy, skipping machines that went away.
  const std::vector<JobMachine*> order = info_.machines;
  for (JobMachine* m : order) {
    if (unlocked_start_ && !manager_.HasMachine(m)) continue;
    if (m->info.ServiceState == kMachineRunning && m->info.MultiplexFree == 1) {
      chosen_ = m;
      DWORD r = StartOnMachine(m, &rec);
      if ((r == 0 || r == kErrComm) && (!unlocked_start_ || manager_.HasMachine(m))) m->unanswered = r != 0;
      if (r == 0) {
        info_.retry_state = TAV_JOBQUE_RETRY_TIMEOUT;
        return 1;
      }
      if (r == kStayLater && unlocked_start_) {
        if (FindJob(e->job_no()) != e) return kStayLater;  // the job left meanwhile
        continue;                                          // the machine went away: not tried
      }
      ++count;
      if (r == kErrPowerOff) ++down;
      last = r;
      tried += m->name() + " ";
    } else if (e->info.StartKind == kStartKindRepeatPriority) {
      SetStartKind(e, kStartKindRepeatLate);
    }
  }
  if (count < order.size()) return 0;
  if (down < count && info_.retry_loop_count != 0 && e->retry_count < info_.retry_count) {
    WaitForRetry(e);
    return 0;
  }
  return fail(last, tried.empty() ? Fmt("ジョブキュー<%s>の関連マシン", info_.name) : tried);
}

DWORD JobQueue::StartOnMachine(JobMachine* m, TV_QUEUE_JOB_RECORD* rec) {
  ServiceLinks& l = links();
  std::string mname = m->name();
  std::string report;
  char conn = l.NqsConnector();
  bool nqs_machine = l.NqsLinkage() && mname.find(conn) != std::string::npos;
  if (rec->RootJobNo != 0) {
    report = manager_.GetJobExecMachine(rec->ParentJobNo);
    if (report.empty()) {
      Trace(Fmt("[JobQueue] %s: 子ジョブなのに親ジョブマシン名取得失敗 (JobNum=%u, 親JobNum=%u)", info_.name,
                rec->JobNo, rec->ParentJobNo));
      return 0xFFFFFFFFu;
    }
  } else {
    report = nqs_machine ? l.ServerName() : mname;
  }
  if (m->info.ServiceState == kMachineStopped) {
    Trace(Fmt("[JobQueue] %s: 稼働マシン%sは停止しているので0x30000000エラー", info_.name, mname.c_str()));
    return kErrNoMachineRunning;
  }
  if (m->info.ServiceState == kMachineShuttingDown) {
    Trace(Fmt("[JobQueue] %s: 稼働マシン%sはシャットダウン中なので0x60000020エラー", info_.name, mname.c_str()));
    return kErrPowerOff;
  }
  bool batch = l.NqsLinkage() && std::string_view(info_.name).find(conn) != std::string_view::npos;
  std::string target = batch ? l.ServerName() : mname;
  if (Tracing()) Trace(Fmt("[JobQueue] %s: ---> [StartJob]", info_.name));
  DWORD running = 0;
  DWORD mode = info_.type == TAV_JOBQUE_COMMON ? 2 : 0;
  if (!unlocked_start_) {
    DWORD r = manager_.jobs().StartJob(target.c_str(), rec, mode, 0, batch ? 1 : 0, &running, report.c_str());
    if (Tracing()) Trace(Fmt("[JobQueue] %u <--- [StartJob]", r));
    return r;
  }
  // The job counts as started while its start is under way without the
  // lock, so that the state notices the engine or the machine sends
  // meanwhile find it started; a failed start takes that back.
  QueueElem* e = picked_;
  DWORD job_no = e->job_no();
  const QueueElem saved = *e;
  CommitStart(e, m);
  manager_.mutex().unlock();
  DWORD r = manager_.jobs().StartJob(target.c_str(), rec, mode, 0, batch ? 1 : 0, &running, report.c_str());
  manager_.mutex().lock();
  if (Tracing()) Trace(Fmt("[JobQueue] %u <--- [StartJob]", r));
  if (r == 0) return 0;
  // A job that left the queue meanwhile (a kill) gave its place back as it
  // left.
  if (FindJob(job_no) != e) return kStayLater;
  bool machine_ok = manager_.HasMachine(m);
  if (machine_ok) {
    if (m->info.RunningJob > 0) --m->info.RunningJob;
    m->info.Remain = m->info.RunningJob < m->info.MaxRunningJob ? m->info.MaxRunningJob - m->info.RunningJob : 0;
  }
  if (info_.current_running > 0) --info_.current_running;
  ChangeJob(e, saved.state(), saved.info.StartPending, static_cast<DWORD>(e->info.StartKind));
  std::memcpy(e->info.ExecMachine, saved.info.ExecMachine, sizeof e->info.ExecMachine);
  if (!machine_ok) return kStayLater;
  return r;
}

void JobQueue::SortMachines() {
  // Machines that answered come first, each group in its own order.
  const bool by_load = links().AutoJobInfo() == 0;
  std::stable_sort(info_.machines.begin(), info_.machines.end(), [by_load](const JobMachine* a, const JobMachine* b) {
    bool ua = a && a->unanswered, ub = b && b->unanswered;
    if (ua != ub) return ub;
    return by_load ? LoadBefore(a, b) : MultiplicityBefore(a, b);
  });
}

JobMachine* JobQueue::FirstFreeMachine() {
  SortMachines();
  for (JobMachine* m : info_.machines)
    if (m->info.ServiceState == kMachineRunning) return m;
  return nullptr;
}

// ------------------------------------------------------- manager threads

void JobQueueManager::LocalTurnBegun() {
  std::lock_guard g(turns_lock_);
  ++local_turns_;
}

void JobQueueManager::WaitForLocalTurns() {
  std::unique_lock g(turns_lock_);
  turns_cv_.wait(g, [this] { return local_turns_ == 0; });
}

void JobQueueManager::LocalTurnEnded() {
  {
    std::lock_guard g(turns_lock_);
    --local_turns_;
  }
  turns_cv_.notify_all();
}

void JobQueueManager::DispatchPass(bool wait_for_starts, bool timed) {
  // Each queue's turn is decided under the lock and its start handed to a
  // thread that makes it without the lock. The queue list may change while
  // the lock is free, so the pass walks the order it began with and passes
  // over queues gone since.
  // One look at the trace's state for the pass and the turns it begins;
  // the pass is one unit of the line trace, so that its queues' lines that
  // are not asked for by Tracing() do not each look at the settings again.
  TraceUnit unit;
  pass_tracing_.store(links_.Tracing(), std::memory_order_relaxed);
  // What the pass itself changes wakes no one: its outcome decides the next.
  QuietWakes quiet;
  std::vector<JobQueue*> order;
  {
    std::lock_guard g(lock_);
    config_changed_ = 0;
    pass_timed_ = timed;
    order.reserve(queues_.size());
    for (auto& q : queues_) order.push_back(q.get());
  }
  DWORD earlier = 0;
  std::vector<std::pair<JobQueue*, DWORD>> turns;
  for (JobQueue* q : order) {
    std::lock_guard g(lock_);
    if (!HasQueue(q)) continue;
    earlier |= q->TryDispatch(earlier);
    DWORD job = 0;
    if (q->TakeLocalTurn(&job)) turns.emplace_back(q, job);
  }
  // The starts decided are handed over once the pass no longer takes the
  // lock: their threads take it first thing and would otherwise wait for
  // the pass's next queue.
  for (auto& [q, job] : turns) q->HandLocalTurn(job);
  if (wait_for_starts) WaitForLocalTurns();
  std::lock_guard g(lock_);
  pass_timed_ = true;
  if (after_pass_) after_pass_(*this);
}

namespace {
// How many QuietWakes live on this thread.
thread_local int quiet_wakes = 0;
}  // namespace

JobQueueManager::QuietWakes::QuietWakes() { ++quiet_wakes; }
JobQueueManager::QuietWakes::~QuietWakes() { --quiet_wakes; }

void JobQueueManager::WakeDispatcher() {
  if (quiet_wakes != 0) return;
  std::atomic_ref<std::uint32_t> word(dispatch_word_);
  const std::uint32_t was = word.fetch_or(kDispatchWake, std::memory_order_acq_rel);
  if ((was & kDispatchWake) == 0 && (was & kDispatchSleeping) != 0) platform::WakeByAddressAll(&dispatch_word_);
}

bool JobQueueManager::TimedPassesWanted(bool* counting) {
  std::lock_guard g(lock_);
  *counting = false;
  bool wanted = keep_passing_ && keep_passing_();
  for (auto& q : queues_) {
    // A start still under way may leave its job waiting, which wakes no
    // one: the next pass at the interval looks again.
    wanted = wanted || q->StartInFlight() || q->WantsTimedTurns();
    *counting = *counting || q->info().condition == TAV_JOBQUE_RETRY;
  }
  return wanted;
}

void JobQueueManager::DispatcherThread(std::stop_token stop) {
  {
    std::unique_lock g(wake_lock_);
    wake_cv_.wait(g, stop, [this] { return dispatcher_resumed_; });
  }
  // The dispatcher sleeps on one word that wake-ups and the stop change (a
  // condition variable's wait costs a second call at every pass, to hand
  // back the lock it takes again). A pass follows each wake-up at once;
  // while some queue has what only time moves on (a job that may start, a
  // retry wait), passes also come at the interval. It runs from the end of
  // the last pass, or, while a queue counts a retry wait, of the last pass
  // at the interval (or of the first pass after the dispatcher had nothing
  // to wait for), so that wake-ups do not put the count off. With nothing
  // of the kind the dispatcher sleeps until it is woken.
  std::atomic_ref<std::uint32_t> word(dispatch_word_);
  std::stop_callback on_stop(stop, [this] {
    std::atomic_ref<std::uint32_t>(dispatch_word_).fetch_or(kDispatchStop, std::memory_order_acq_rel);
    platform::WakeByAddressAll(&dispatch_word_);
  });
  using Clock = std::chrono::steady_clock;
  bool timed = true;
  bool clock_running = false;
  Clock::time_point due{};
  while ((word.load(std::memory_order_acquire) & kDispatchStop) == 0) {
    word.fetch_and(~kDispatchWake, std::memory_order_acq_rel);
    ++passes_;
    if (timed) ++timed_passes_;
    DispatchPass(false, timed);
    bool counting = false;
    const bool wanted = TimedPassesWanted(&counting);
    DWORD interval = 0;
    {
      std::lock_guard g(wake_lock_);
      interval = get_job_interval_;
    }
    if (!wanted) {
      clock_running = false;
    } else if (timed || !clock_running || !counting) {
      due = Clock::now() + std::chrono::milliseconds(interval);
      clock_running = true;
    }
    timed = false;
    for (;;) {
      DWORD wait_ms = platform::INFINITE;
      if (wanted) {
        const auto left = due - Clock::now();
        if (left <= Clock::duration::zero()) {
          timed = true;
          break;
        }
        wait_ms = static_cast<DWORD>(
            std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0x7FFFFFFE));
      }
      const std::uint32_t was = word.fetch_or(kDispatchSleeping, std::memory_order_acq_rel);
      if ((was & (kDispatchWake | kDispatchStop)) == 0)
        platform::WaitOnAddress(&dispatch_word_, kDispatchSleeping, wait_ms);
      const std::uint32_t now = word.fetch_and(~kDispatchSleeping, std::memory_order_acq_rel);
      if ((now & (kDispatchWake | kDispatchStop)) != 0) {
        timed = wanted && Clock::now() >= due;
        break;
      }
    }
  }
}

void JobQueueManager::ResumeDispatcher() {
  {
    std::lock_guard g(wake_lock_);
    dispatcher_resumed_ = true;
  }
  wake_cv_.notify_all();
  bool asks;
  {
    std::lock_guard g(handed_lock_);
    asks = !handed_.empty();
  }
  if (asks && !handed_checker_.joinable())
    handed_checker_ = std::jthread([this](std::stop_token st) { HandedStartThread(st); });
}

void JobQueueManager::NoteHandedStart(HandedStart h) {
  std::lock_guard g(handed_lock_);
  handed_.push_back(std::move(h));
}

void JobQueueManager::HandedStartThread(std::stop_token stop) {
  // Each machine is asked once a second until it answers; a machine cut
  // off is asked again once its link is back. Its answer is final: the
  // machine refuses a start it said never came.
  while (!stop.stop_requested()) {
    std::vector<HandedStart> ask;
    {
      std::lock_guard g(handed_lock_);
      ask = handed_;
    }
    if (ask.empty()) return;
    for (const HandedStart& h : ask) {
      if (stop.stop_requested()) return;
      bool still;
      {
        std::lock_guard g(lock_);
        QueueElem* e = nullptr;
        for (auto& q : queues_)
          if ((e = q->FindJob(h.job_no)) != nullptr) break;
        still = e != nullptr && platform::EqualsNoCase(FieldText(e->info.ExecMachine), h.machine);
      }
      DWORD answer = StartLedger::kCannotTell;
      DWORD r = still ? jobs_.AskStart(h.machine.c_str(), h.run_no, h.submit_time, &answer) : 0;
      bool settled = !still;
      if (still && r == 0) {
        links_.Trace(Fmt("[JobQueue] 他マシンへのジョブ開始の到着確認(jobno=%u,machine=%s,answer=%u)", h.run_no,
                         h.machine.c_str(), answer));
        if (answer == StartLedger::kNeverCame) jobs_.EndUnstartedJob(h.run_no);
        settled = true;  // taken: its machine reports its end; cannot tell: as before, running there
      } else if (still && r == kErrBadArgument) {
        // A machine that does not know the question (an older service
        // refuses the request): as before, running there. Anything else
        // (the link, a machine still starting) is asked again.
        links_.Trace(Fmt("[JobQueue] ジョブ開始の到着確認に応じないマシン(jobno=%u,machine=%s,ret=0x%08x)", h.run_no,
                         h.machine.c_str(), r));
        settled = true;
      }
      if (settled) {
        std::lock_guard g(handed_lock_);
        std::erase_if(handed_, [&](const HandedStart& x) { return x.job_no == h.job_no && x.run_no == h.run_no; });
      }
    }
    std::unique_lock g(wake_lock_);
    wake_cv_.wait_for(g, stop, std::chrono::seconds(1), [] { return false; });
  }
}

void JobQueueManager::WakeChecker() {
  {
    std::lock_guard g(wake_lock_);
    checker_wake_ = true;
  }
  wake_cv_.notify_all();
}

DWORD JobQueueManager::Start() {
  DWORD r = LoadAll();
  if (r != 0) return r;
  if (!links_.IsRunningMachine()) {
    checker_ = std::jthread([this](std::stop_token st) { CheckerThread(st); });
    WakeChecker();
  }
  dispatcher_ = std::jthread([this](std::stop_token st) { DispatcherThread(st); });
  return 0;
}

void JobQueueManager::StartDispatcher() {
  dispatcher_ = std::jthread([this](std::stop_token st) { DispatcherThread(st); });
  ResumeDispatcher();
}

DWORD JobQueueManager::Stop() {
  for (std::jthread* t : {&handed_checker_, &checker_, &dispatcher_}) {
    if (!t->joinable()) continue;
    t->request_stop();
    wake_cv_.notify_all();
    t->join();
  }
  // Starts still travelling to other machines end on their own threads,
  // which need the lock: wait for them without it.
  std::vector<JobQueue*> queues;
  {
    std::lock_guard g(lock_);
    for (auto& q : queues_) queues.push_back(q.get());
  }
  for (JobQueue* q : queues) q->JoinStarter();
  return 0;
}

void JobQueueManager::SetMachineState(const char* name, DWORD state, DWORD mode) {
  std::lock_guard g(lock_);
  if (JobMachine* m = FindMachine(name ? name : "")) {
    m->info.ServiceState = state;
    m->info.ServiceMode = mode;
    if (state == kMachineRunning) m->unanswered = false;
    WakeDispatcher();
  }
}

bool JobQueueManager::GetMachineState(const char* name, DWORD* state, DWORD* mode) {
  std::lock_guard g(lock_);
  JobMachine* m = FindMachine(name ? name : "");
  if (!m) {
    // Machine names of records may differ in case from the registered ones.
    for (auto& [n, jm] : machines_)
      if (platform::EqualsNoCase(n, name ? name : "")) m = jm.get();
  }
  if (!m) return false;
  if (state) *state = m->info.ServiceState;
  if (mode) *mode = m->info.ServiceMode;
  return true;
}

bool JobQueueManager::IsMachineBusy(const char* name) {
  std::lock_guard g(lock_);
  if (nonqueue_.IsRunningOn(name)) return true;
  for (auto& q : queues_)
    if (q->HasActiveJobOnMachine(name)) return true;
  return false;
}

void JobQueueManager::CheckMachinesOnce() {
  {
    std::lock_guard g(lock_);
    for (auto& [n, m] : machines_) {
      if (links_.IsOwnName(n)) {
        m->info.ServiceState = kMachineRunning;
        m->info.ServiceMode = links_.ServiceMode();
      }
    }
  }
  std::vector<JobMachine> snapshot;
  {
    std::lock_guard g(lock_);
    for (auto& [n, m] : machines_) {
      JobMachine copy;
      copy.info = m->info;
      snapshot.push_back(copy);
    }
  }
  for (JobMachine& m : snapshot) {
    std::string name = m.name();
    const DWORD seen = m.info.ServiceState;
    bool answered = false;
    if (links_.NqsLinkage() && name.find(links_.NqsConnector()) != std::string::npos) {
      m.info.ServiceState = kMachineRunning;
    } else if (m.info.ServiceState == kMachineRunning) {
      if (links_.ServiceCheck(name)) {
        answered = true;
      } else {
        links_.Trace(Fmt("[JobQueueManager] 稼働マシン%sの停止を検知した", name.c_str()));
        m.info.ServiceState = kMachineStopped;
        tagTAV_LOGINFO rec;
        while (jobs_.FindByMachine(name, &rec)) {
          rec.ExitCode = static_cast<DWORD>(-16);
          rec.Status = kJobStatusUnknown;
          rec.EndTime = static_cast<DWORD>(std::time(nullptr));
          if (rec.NoQueue == 0) {
            bool holds_place = false;
            EndQueueJob(rec.JobNo, rec.QueueName, rec.JobFlags, m.info.ServiceMode != 1, &holds_place);
            if (holds_place) CalcJobCount(rec);
          }
          jobs_.FinishJobProc(TAVO_MAILID_FINISH, &rec, 1);
          jobs_.Remove(rec.JobNo);  // never loop on a job the list keeps
          if (rec.RootJobNo != 0) {
            std::string parent = GetJobExecMachine(rec.ParentJobNo);
            if (!parent.empty() && platform::CompareNoCase(parent.substr(0, 16), name.substr(0, 16)) != 0)
              jobs_.NotifyJobFinish(parent.c_str(), rec.ParentJobNo, rec.JobNo, rec.BoxNo, 2, static_cast<DWORD>(-16),
                                    nullptr, nullptr);
          }
        }
      }
    } else if (m.info.ServiceState == kMachineStopped) {
      if (links_.ServiceCheck(name)) {
        links_.Trace(Fmt("[JobQueueManager] 稼働マシン%sの起動を検知した", name.c_str()));
        m.info.ServiceState = kMachineRunning;
        answered = true;
      }
    } else if (m.info.ServiceState == kMachineShuttingDown) {
      if (!links_.ServiceCheck(name)) {
        links_.Trace(Fmt("[JobQueueManager] 稼働マシン%sの停止を検知した", name.c_str()));
        m.info.ServiceState = kMachineStopped;
      }
    }
    // A check takes seconds; a started or stopped notice that came
    // meanwhile is newer than what the check began from, and stays.
    std::lock_guard g(lock_);
    JobMachine* live = FindMachine(name);
    if (live && live->info.ServiceState == seen && live->info.ServiceState != m.info.ServiceState) {
      live->info.ServiceState = m.info.ServiceState;
      WakeDispatcher();
    }
    if (live && answered) live->unanswered = false;
  }
}

void JobQueueManager::CheckerThread(std::stop_token stop) {
  while (!stop.stop_requested()) {
    CheckMachinesOnce();
    std::unique_lock g(wake_lock_);
    DWORD interval = machine_check_interval_;
    auto woken = [this] { return checker_wake_; };
    if (interval == 0 || interval == 0xFFFFFFFFu) wake_cv_.wait(g, stop, woken);
    else wake_cv_.wait_for(g, stop, std::chrono::milliseconds(std::max<DWORD>(interval, 30000)), woken);
    checker_wake_ = false;
  }
}

}  // namespace opsvc
