// QueueRestore: queue files back into queued jobs at the start and at a
// failover takeover, and the deletion of the queue files at the folder
// root. It works on the manager's queues under the manager's lock; what it
// keeps of its own is the list of adopted jobs, which only a restore reads.
#pragma once

#include <utility>
#include <vector>

#include "services/tvopsvc/queues/queue_manager.h"

namespace opsvc {

class QueueRestore {
 public:
  explicit QueueRestore(JobQueueManager& m) : m_(m) {}

  DWORD RestoreQueueFiles(DWORD start_mode, DWORD control, DWORD save_days);
  DWORD RestoreFailoverQueueFiles(const char* prefix, const char* machine, DWORD control, DWORD save_days);
  DWORD DeleteRootQueueFiles();
  // Jobs whose process outlived the service (JobManager::AdoptJobs): the
  // next restore keeps their queue files as started jobs.
  void SetAdoptedJobs(std::vector<DWORD> jobs) { adopted_ = std::move(jobs); }

 private:
  // Under the manager's lock, before the queues load their files: the job
  // numbers the files (of `prefix`) hold raise the number floor, and the
  // held counts of the last restore are cleared.
  void BeginRestore(const char* prefix);
  // One event-log entry for the jobs the last restore held: how many, in
  // which queues, and that the job monitor releases them. Nothing when it
  // held none.
  void ReportHeldJobs();
  DWORD DeleteAllQueueFiles();

  JobQueueManager& m_;
  std::vector<DWORD> adopted_;
};

}  // namespace opsvc
