// Controls of queued jobs: one job (force-terminate, suspend, resume, hold,
// release, delete) and all jobs of a machine.
#include <cstddef>
#include <cstring>

#include "platform/text/text.h"
#include "services/tvopsvc/jobs/format.h"
#include "services/tvopsvc/queues/control.h"
#include "services/tvopsvc/queues/queue_file.h"
#include "services/tvopsvc/queues/queue_manager.h"

namespace opsvc {

using namespace common;

namespace {
bool OnMachine(const QueueElem& e, const char* machine) {
  return !machine || platform::EqualsNoCase(FieldText(e.info.ExecMachine), machine);
}
}  // namespace

DWORD QueueControl::ControlJob(DWORD job_no, DWORD mode, DWORD exit_code) {
  bool tried = false;
  DWORD nq = 0;
  if (mode <= 3 && m_.nonqueue_.Find(job_no)) {
    tried = true;
    nq = m_.nonqueue_.ControlJob(m_, job_no, mode, exit_code);
    if (nq == 0) return 0;
  }
  std::lock_guard g(m_.lock_);
  JobQueue* q = nullptr;
  if (m_.FindJob(job_no, &q)) return q->ControlJob(job_no, mode, exit_code);
  return tried ? nq : kErrNoSuchJob;
}

DWORD JobQueue::ControlJob(DWORD job_no, DWORD mode, DWORD exit_code) {
  switch (mode) {
    case 0:
    case 3: return CancelJob(job_no, mode, exit_code);
    case 1: return SuspendJob(job_no);
    case 2: return ResumeJob(job_no);
    case 4: return HoldJob(job_no);
    case 5: return ReleaseJob(job_no);
    case 6: return DeleteWaitingJob(job_no);
    default: return 0;
  }
}

DWORD JobQueue::CancelJob(DWORD job_no, DWORD mode, DWORD exit_code) {
  QueueElem* e = FindJob(job_no);
  if (!e) return kErrNoSuchJob;
  DWORD code = mode == 3 ? exit_code : 0xFFFFFFFFu;
  TV_QUEUE_JOB_RECORD buffer;
  if (e->state() == kQueueStateStartRequested) {
    std::string machine(FieldText(e->info.ExecMachine));
    // The engine's start notice is taken up before the queue learns of it
    // (the queue's state follows once the notice's log record is durable):
    // a job whose process was reported runs, and is killed as a running
    // job is, so that the engine's notice of its forced end ends it and
    // reports it as the job's flags ask. Ending it here would record a job
    // that ran as one that never started.
    tagTAV_LOGINFO running{};
    if (manager_.jobs().Find(job_no, &running) && running.Status != kJobStatusStartRequested &&
        !(running.Status >= kJobStatusFinished && running.Status <= kJobStatusStartError)) {
      manager_.jobs().SetElemState(job_no, kElemTerminating);
      return manager_.jobs().ControlJobWithCode(machine.c_str(), job_no, kJobControlWithCode, code);
    }
    DWORD r = mode == 3 ? manager_.jobs().ControlJobWithCode(machine.c_str(), job_no, kJobControlWithCode, exit_code)
                        : manager_.jobs().ControlJob(machine.c_str(), job_no, kJobControlTerminate);
    if (r != 0) return r;
    EndJobAndRelease(&buffer, code, job_no, kJobStatusTerminated, RemoveJob(e));
    return 0;
  }
  if (!IsControllableWaiting(*e)) return kErrNoSuchJob;
  if (e->state() == kQueueStateRetryWait && info_.condition == TAV_JOBQUE_RETRY) {
    info_.condition = TAV_JOBQUE_OPEN;
    info_.current_loop_count = 0;
  }
  EndJobAndRelease(&buffer, code, job_no, kJobStatusTerminated, RemoveJob(e));
  NotifyParentOfForcedEnd(buffer, job_no);
  return 0;
}

// A waiting derived job that is ended by a control tells its parent's
// machine a second time, with -1: the end notice of EndJob carries the
// given exit code, and the parent's wait for the child ends on the second
// one whatever that code was.
void JobQueue::NotifyParentOfForcedEnd(const TV_QUEUE_JOB_RECORD& rec, DWORD job_no) {
  if (rec.RootJobNo == 0) return;
  std::string parent = manager_.GetJobExecMachine(rec.ParentJobNo);
  manager_.jobs().NotifyJobFinish(parent.empty() ? nullptr : parent.c_str(), rec.ParentJobNo, job_no, rec.BoxNo,
                                  kJobStatusTerminated, 0xFFFFFFFFu, nullptr, nullptr);
}

DWORD JobQueue::SuspendJob(DWORD job_no) {
  QueueElem* e = FindJob(job_no);
  if (!e) return kErrNoSuchJob;
  DWORD s = e->state();
  if (s == kQueueStateStartRequested) {
    manager_.jobs().ControlJob(std::string(FieldText(e->info.ExecMachine)).c_str(), job_no, kJobControlSuspend);
    return kErrNoSuchJob;
  }
  if (s == kQueueStateWaiting || s == kQueueStateRetryWait ||
      (s == kQueueStateExclusiveWait && !e->info.StartPending)) {
    SetJobState(e, kQueueStateSuspended);
    return 0;
  }
  return kErrNoSuchJob;
}

DWORD JobQueue::ResumeJob(DWORD job_no) {
  QueueElem* e = FindJob(job_no);
  if (!e || e->state() != kQueueStateSuspended) return kErrNoSuchJob;
  DWORD kind = static_cast<DWORD>(e->info.StartKind);
  if (kind == kStartKindRepeatPriority) kind = kStartKindRepeatLate;
  ChangeJob(e, kQueueStateWaiting, e->info.StartPending, kind);
  return 0;
}

DWORD JobQueue::HoldJob(DWORD job_no) {
  QueueElem* e = FindJob(job_no);
  if (!e || !IsControllableWaiting(*e)) return kErrNoSuchJob;
  SetJobState(e, kQueueStateHeld);
  return 0;
}

DWORD JobQueue::ReleaseJob(DWORD job_no) {
  QueueElem* e = FindJob(job_no);
  if (!e || e->state() != kQueueStateHeld) return kErrNoSuchJob;
  std::string path = FilePath(job_no);
  TV_QUEUE_JOB_RECORD rec{};
  if (ReadQueueFileAt(path, &rec) != 0) return kErrReleaseFailed;
  if (rec.StartKind == 2 || rec.StartKind == 3) {
    tagTAV_LOGINFO logged;
    DWORD count = 0;
    if (manager_.jobs().log().IsOpened() && manager_.jobs().log().QueryRecord(job_no, &logged) == 0)
      count = logged.RepeatCount;
    if (WriteQueueFileWord(path, offsetof(TV_QUEUE_JOB_RECORD, RepeatLastCount), count) != 0) return kErrReleaseFailed;
  }
  if (e->info.StartKind == kStartKindRepeatPriority || rec.StartKind == kStartKindRepeatPriority) {
    SetStartKind(e, kStartKindRepeatLate);
    if (WriteQueueFileWord(path, offsetof(TV_QUEUE_JOB_RECORD, StartKind), kStartKindRepeatLate) != 0)
      return kErrReleaseFailed;
  }
  if (rec.RunJobNo == kRunJobNoRestoredHeld) {
    DWORD fresh = links().GetNextJobNo();
    // The tie goes first: a crash after the file took the new number finds
    // it at the next start.
    if (manager_.on_renumbering_) manager_.on_renumbering_(job_no, fresh);
    auto failed = [&] {
      if (manager_.on_renumber_failed_) manager_.on_renumber_failed_(job_no, fresh);
      return kErrReleaseFailed;
    };
    // The restored mark goes with the old number: a later hold and release
    // keeps the new one.
    if (WriteQueueFileWord(path, offsetof(TV_QUEUE_JOB_RECORD, JobNo), fresh) != 0) return failed();
    if (WriteQueueFileWord(path, offsetof(TV_QUEUE_JOB_RECORD, RunJobNo), 0) != 0 ||
        MoveQueueFile(path, FilePath(fresh)) != 0) {
      WriteQueueFileWord(path, offsetof(TV_QUEUE_JOB_RECORD, JobNo), job_no);
      WriteQueueFileWord(path, offsetof(TV_QUEUE_JOB_RECORD, RunJobNo), kRunJobNoRestoredHeld);
      return failed();
    }
    RenumberJob(e, fresh);
    Trace(Fmt("[JobQueue] 保留ジョブのジョブ番号変更(旧:%u -> 新:%u)", job_no, fresh));
  }
  SetJobState(e, kQueueStateWaiting);
  return 0;
}

DWORD JobQueue::DeleteWaitingJob(DWORD job_no) {
  QueueElem* e = FindJob(job_no);
  if (!e || e->info.StartPending) return kErrNoSuchJob;
  TV_QUEUE_JOB_RECORD buffer;
  DWORD r = EndJob(&buffer, 0xFFFFFFFFu, job_no, kJobStatusTerminated, RemoveJob(e), false);
  NotifyParentOfForcedEnd(buffer, job_no);
  return r;
}

void JobQueue::ControlJobsOfMachine(const char* machine, DWORD mode, DWORD exit_code) {
  std::vector<QueueElem*> waiting;
  for (auto& e : jobs_) {
    if (!OnMachine(*e, machine)) continue;
    if (e->state() == kQueueStateStartRequested)
      manager_.jobs().ControlJobWithCode(std::string(FieldText(e->info.ExecMachine)).c_str(), e->job_no(), mode,
                                         exit_code);
    else if (IsControllableWaiting(*e)) waiting.push_back(e.get());
  }
  TV_QUEUE_JOB_RECORD buffer;
  for (QueueElem* e : waiting) {
    DWORD job = e->job_no();
    EndJobAndRelease(&buffer, exit_code, job, kJobStatusTerminated, RemoveJob(e));
  }
}

void JobQueue::ControlTopLevelJobs(const char* machine, DWORD mode, DWORD exit_code) {
  std::vector<QueueElem*> ending;
  for (auto& e : jobs_) {
    if (e->info.RootJobNo != 0 || !OnMachine(*e, machine)) continue;
    if (e->state() == kQueueStateStartRequested) {
      DWORD r = manager_.jobs().ControlJobWithCode(std::string(FieldText(e->info.ExecMachine)).c_str(), e->job_no(),
                                                   mode, exit_code);
      if (r == kErrComm) ending.push_back(e.get());
    } else if (IsControllableWaiting(*e)) {
      ending.push_back(e.get());
    }
  }
  TV_QUEUE_JOB_RECORD buffer;
  for (QueueElem* e : ending) {
    DWORD job = e->job_no();
    EndJobAndRelease(&buffer, exit_code, job, kJobStatusTerminated, RemoveJob(e));
  }
}

void JobQueue::HoldJobsOfMachine(const char* machine) {
  // Only the jobs whose executing machine is the one named are held; a
  // waiting job has none yet, so with a machine named it stays waiting.
  for (auto& e : jobs_)
    if (IsControllableWaiting(*e) && OnMachine(*e, machine)) SetJobState(e.get(), kQueueStateHeld);
}

void QueueControl::ControlAllJobs(const char* machine, DWORD mode, DWORD exit_code) {
  {
    std::lock_guard h(m_.nonqueue_.mutex());
    for (auto& e : m_.nonqueue_.elems()) {
      if (e->state != kQueueStateStartRequested) continue;
      if (machine && !platform::EqualsNoCase(FieldText(e->machine), machine)) continue;
      m_.jobs_.ControlJobWithCode(e->machine, e->job_no, mode, exit_code);
    }
  }
  std::lock_guard g(m_.lock_);
  for (auto& q : m_.queues_) q->ControlJobsOfMachine(machine, mode, exit_code);
}

void QueueControl::ControlTopJobs(const char* machine, DWORD mode, DWORD exit_code) {
  {
    std::lock_guard h(m_.nonqueue_.mutex());
    for (auto& e : m_.nonqueue_.elems()) {
      if (e->state != kQueueStateStartRequested) continue;
      if (machine && !platform::EqualsNoCase(FieldText(e->machine), machine)) continue;
      m_.jobs_.ControlJobWithCode(e->machine, e->job_no, mode, exit_code);
      DWORD parent = e->parent_job_no;
      for (int guard = 0; parent > 0 && guard < 1024; ++guard) {
        tagTAV_LOGINFO rec;
        if (!m_.jobs_.Find(parent, &rec) &&
            !(m_.jobs_.log().IsOpened() && m_.jobs_.log().QueryRecord(parent, &rec) == 0))
          break;
        DWORD s = rec.Status;
        if (s == 0 || s == 4 || s == 5 || s == 9 || s == 10 || s == 12 || s == 15)
          m_.jobs_.ControlJobWithCode(rec.ExecMachine, parent, mode, exit_code);
        parent = rec.ParentJobNo;
      }
    }
  }
  std::lock_guard g(m_.lock_);
  for (auto& q : m_.queues_) q->ControlTopLevelJobs(machine, mode, exit_code);
}

void QueueControl::ControlMachineJobs(const char* machine) {
  std::lock_guard g(m_.lock_);
  for (auto& q : m_.queues_) q->HoldJobsOfMachine(machine);
}

}  // namespace opsvc
