/*
 * Looks up a job in the places that can hold it and carries out control requests on it. A lookup
 * goes through the job manager, the queues and the jobs that run without a queue, and turns to the
 * job log last; a job found before the log counts as active. Control requests go to the queues
 * first and to the job manager when the queues do not know the job, except for resume, which asks
 * in the opposite order. The queue and non-queue locks are taken one after the other, never nested
 * here, and elements are used only while their lock is held.
 */
#include "services/tvopsvc/api/job_sources.h"

#include <cstring>
#include <mutex>

#include "services/tvopsvc/api/admin_requests.h"
#include "services/tvopsvc/api/submit.h"
#include "services/tvopsvc/jobs/job_manager.h"
#include "services/tvopsvc/queues/control.h"
#include "services/tvopsvc/queues/queue_manager.h"

namespace opsvc::api {

using common::tagTAV_LOGINFO;

// The first place that knows the job fills the record. *active is written only when 0 is returned,
// so a caller must test the result first.
DWORD CoreJobSource::FindJob(DWORD job_no, tagTAV_LOGINFO* record, bool* active) {
  if (jobs_.Find(job_no, record)) {
    *active = true;
    return 0;
  }
  // A queued job: the queue file's record with the element's state. The
  // file is read without the queue manager's lock held.
  bool queued = false;
  DWORD state = 0;
  common::TAV_QUEUEJOB_INFO entry{};
  {
    // State and list fields are copied out under the lock, because the element may change or
    // disappear once it is released.
    std::lock_guard g(queues_.mutex());
    if (QueueElem* e = queues_.FindJob(job_no, nullptr)) {
      queued = true;
      state = e->state();
      entry = e->info;
    }
  }
  if (queued) {
    common::TV_QUEUE_JOB_RECORD q;
    DWORD r = queues_.ReadJobFile(job_no, &q);
    // kErrNoParentNotice still leaves a usable record, so it is treated like success.
    if (r == 0 || r == kErrNoParentNotice) {
      BuildJobRecordFromQueueJob(record, q);
      // Set after the record is built, so that the build cannot overwrite it.
      record->Status = q.QueueState;
    } else {
      // The file cannot be read now: the queue list's fields stand in.
      std::memset(record, 0, sizeof *record);
      record->JobNo = job_no;
      // The sizes are those of the record's fields, so the queue entry's fields must be at least
      // as long.
      std::memcpy(record->UserName, entry.UserName, sizeof record->UserName);
      std::memcpy(record->QueueName, entry.QueueName, sizeof record->QueueName);
      std::memcpy(record->BusinessName, entry.BusinessName, sizeof record->BusinessName);
      record->Status = state;
    }
    *active = true;
    return 0;
  }
  {
    NonQueue& holder = queues_.nonqueue();
    std::lock_guard<std::recursive_mutex> g(holder.mutex());
    // The element is copied while the lock is held. Fields not set here stay zero from the memset.
    if (NonQueueElem* n = holder.Find(job_no)) {
      std::memset(record, 0, sizeof *record);
      record->JobNo = n->job_no;
      record->RootJobNo = n->root_job_no;
      record->ParentJobNo = n->parent_job_no;
      record->Status = n->state;
      record->NoQueue = 1;
      std::memcpy(record->ExecMachine, n->machine, sizeof record->ExecMachine);
      *active = true;
      return 0;
    }
  }
  JobLog& log = jobs_.log();
  if (!log.IsOpened()) return kJobNotLogged;
  DWORD r = log.QueryRecord(job_no, record);
  if (r != 0) return r;
  *active = false;
  return 0;
}

// Unlike FindJob, it fills the record from the log only: while *active is true the record is left
// untouched. *active is already false when the log query fails.
DWORD CoreJobSource::FindJobToWait(DWORD job_no, tagTAV_LOGINFO* record, bool* active) {
  *active = true;
  {
    NonQueue& holder = queues_.nonqueue();
    std::lock_guard<std::recursive_mutex> g(holder.mutex());
    if (holder.Find(job_no) != nullptr) return 0;
  }
  DWORD state = 0;
  if (queues_.GetQueueJobState(job_no, &state)) return 0;
  if (jobs_.Find(job_no) != nullptr) return 0;
  *active = false;
  JobLog& log = jobs_.log();
  if (!log.IsOpened()) return kJobNotLogged;
  return log.QueryRecord(job_no, record);
}

namespace {
// Status 0 is not ended, nor is 4 or above.
bool Ended(DWORD status) { return status >= 1 && status <= 3; }
}  // namespace

DWORD CoreJobControl::Control(DWORD job_no, DWORD control, DWORD exit_code) {
  tagTAV_LOGINFO rec;
  switch (control) {
    case 0:
    case 3: {
      DWORD r = QueueControl(queues_).ControlJob(job_no, control, exit_code);
      // Any result other than "no such job" is the queue's final answer; only an unknown job goes
      // on to the job manager.
      if (r != kErrNoSuchJob) return r;
      if (!jobs_.Find(job_no, &rec) || Ended(rec.Status)) return common::tverr::kKillFailed;
      // The element is marked before the request goes out to the executing machine. Control 3 with
      // exit code 5 sends 5; control 0 sends 0xFFFFFFFF whatever exit_code holds.
      jobs_.SetElemState(job_no, kElemTerminating);
      return jobs_.ControlJobWithCode(rec.ExecMachine, job_no, common::kJobControlWithCode,
                                      control == 0 ? 0xFFFFFFFFu : exit_code);
    }
    case 1: {
      DWORD r = QueueControl(queues_).ControlJob(job_no, control, exit_code);
      if (r != kErrNoSuchJob) return r;
      if (!jobs_.Find(job_no, &rec)) return common::tverr::kSuspendFailed;
      // The queue file must be kept for a suspend, so this is tested before the status and has its
      // own error.
      if (!common::JobKeepsQueueFile(rec.JobFlags)) return common::tverr::kNotSuspendable;
      DWORD s = rec.Status;
      if (s != 0 && s != 4 && s != 10 && s != 11) return common::tverr::kSuspendFailed;
      jobs_.SetElemState(job_no, kElemSuspending);
      return jobs_.ControlJob(rec.ExecMachine, job_no, common::kJobControlSuspend);
    }
    case 2: {
      // A job the job manager knows is decided here, even when it is not suspended; the queues are
      // asked only about the others.
      if (jobs_.Find(job_no, &rec)) {
        if (rec.Status != common::kJobStatusSuspended) return common::tverr::kResumeFailed;
        jobs_.SetElemState(job_no, kElemNoControl);
        return jobs_.ControlJob(rec.ExecMachine, job_no, common::kJobControlResume);
      }
      DWORD r = QueueControl(queues_).ControlJob(job_no, control, exit_code);
      return r == kErrNoSuchJob ? common::tverr::kResumeFailed : r;
    }
    case 4:
    case 5:
    case 6: {
      // These three act on queued jobs alone, so there is no fallback to the job manager, and an
      // unknown job gets the error of its own request.
      DWORD r = QueueControl(queues_).ControlJob(job_no, control, exit_code);
      if (r != kErrNoSuchJob) return r;
      return control == 4   ? common::tverr::kHoldFailed
             : control == 5 ? common::tverr::kReleaseFailed
                            : common::tverr::kDeleteFailed;
    }
    default: return control;
  }
}

// The api:: prefix is needed: without it the name would find this member function, which takes one
// argument.
DWORD CoreJobControl::StopJobNet(DWORD job_no) { return api::StopJobNet(jobs_, job_no); }

DWORD CoreJobControl::ContinueJobNet(TvapiManagerEx& m, TvapiSessionSock& s, DWORD job_no, DWORD* new_job_no) {
  // submitter_ is dereferenced below, so without one the request fails here and *new_job_no stays
  // unset.
  if (submitter_ == nullptr) return common::tverr::kContinueFailed;
  return api::ContinueJobNet(m, s, jobs_, queues_, *submitter_, job_no, new_job_no);
}

}  // namespace opsvc::api
