// The API handlers' view of the job and queue core: where a job is found
// (JobSource) and how it is controlled (JobControl), over the queue
// manager with its holder of jobs without a queue, the running-job list and
// the job log.
#pragma once

#include "services/tvopsvc/api/jobs.h"

namespace opsvc {
class JobManager;
class JobQueueManager;
}  // namespace opsvc

namespace opsvc::api {

class CoreJobSource : public JobSource {
 public:
  CoreJobSource(JobQueueManager& queues, JobManager& jobs) : queues_(queues), jobs_(jobs) {}
  // The running-job list first (its record is the live one), then the
  // queues (the queue file's record with the queue state), then the holder
  // of jobs without a queue, then the job log.
  DWORD FindJob(DWORD job_no, common::tagTAV_LOGINFO* record, bool* active) override;
  // Only where the job is: the holder of jobs without a queue, the queues,
  // the running-job list, each under its own lock for a look-up, without
  // the queue file or a copy of the live record; then the job log.
  DWORD FindJobToWait(DWORD job_no, common::tagTAV_LOGINFO* record, bool* active) override;

 private:
  JobQueueManager& queues_;
  JobManager& jobs_;
};

class JobSubmitter;

class CoreJobControl : public JobControl {
 public:
  CoreJobControl(JobQueueManager& queues, JobManager& jobs) : queues_(queues), jobs_(jobs) {}
  // Modes 0 to 6 of CONTROLJOB: the queue manager first (queued jobs and
  // jobs without a queue), then the running job through its engine.
  DWORD Control(DWORD job_no, DWORD control, DWORD exit_code) override;
  DWORD StopJobNet(DWORD job_no) override;
  DWORD ContinueJobNet(TvapiManagerEx& m, TvapiSessionSock& s, DWORD job_no, DWORD* new_job_no) override;
  // The submission path of continued job nets.
  void SetSubmitter(JobSubmitter* submitter) { submitter_ = submitter; }

 private:
  JobQueueManager& queues_;
  JobManager& jobs_;
  JobSubmitter* submitter_ = nullptr;
};

}  // namespace opsvc::api
