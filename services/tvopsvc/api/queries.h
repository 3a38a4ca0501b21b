// The read-only job and queue requests over the queue manager, the
// running-job list and the job log: GETCHILDJOB, GETQUEJOBDETAILE, ENUMLOG,
// ENUMMACHINE, ENUMJOBQUEUE, ENUMRELMACHINE, QINFO, GETSVTIME, SECURITYCHK,
// GETICON, and the three requests that change nothing and answer nothing
// (CURRENTJOBNO, SENDEVENENT, RECIEVEEVENT).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "libs/common/records/job_record.h"
#include "libs/common/records/queue_job_record.h"
#include "services/tvopsvc/api/manager.h"

namespace opsvc {
class JobManager;
class JobQueueManager;
}  // namespace opsvc

namespace opsvc::api {

struct QueryCore {
  JobQueueManager* queues = nullptr;
  JobManager* jobs = nullptr;
  // The caller's rights on a job queue (1 when the store answered).
  std::function<bool(const std::string& server, const std::string& user, const std::string& queue, DWORD* rights)>
      queue_rights;
};

void InstallQueryHandlers(TvapiManagerEx& manager, QueryCore core);

// An icon image of a module: the module's companion "<module>.ico" stands
// for its group icon 440, and icon id n for the n-th image of it (from 1).
// Only that file is read. 0 with the image, or 0x60000040.
DWORD ReadModuleIcon(const std::string& module, DWORD icon_id, std::string* image);

}  // namespace opsvc::api
