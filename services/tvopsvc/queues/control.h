// QueueControl: the controls of queued jobs and of the jobs without a
// queue (force-terminate, suspend, resume, hold, release, delete), one job
// or every job of a machine. It keeps no state of its own: each control is
// made on the manager under the manager's lock, so that a caller makes one
// where it needs it, QueueControl(manager).ControlJob(...).
#pragma once

#include "services/tvopsvc/queues/queue_manager.h"

namespace opsvc {

class QueueControl {
 public:
  explicit QueueControl(JobQueueManager& m) : m_(m) {}

  DWORD ControlJob(DWORD job_no, DWORD mode, DWORD exit_code);
  void ControlAllJobs(const char* machine, DWORD mode, DWORD exit_code);
  void ControlTopJobs(const char* machine, DWORD mode, DWORD exit_code);
  void ControlMachineJobs(const char* machine);

 private:
  JobQueueManager& m_;
};

}  // namespace opsvc
