// The administration requests of the API server: the all-jobs control
// (CONTROLALLJOBS), the running machines and job queues (ADD/DEL/UPD
// MACHINE and JOBQUEUE), the queued-job move (QJOBMOVE), the release of
// exclusive resources (FREEEXCLUSIVE), and the job-net stop and
// continuation of CONTROLJOB (modes 7 and 8).
//
// Machines, queues, the all-jobs control and exclusive resources are an
// administrator's (the service account or the Control right); a queued
// job of another user moves only with the other-users right. Every change
// leaves its operation-log entry, also when it is then refused.
#pragma once

#include <functional>
#include <string>

#include "libs/common/records/job_record.h"
#include "libs/common/records/throw_request.h"
#include "services/tvopsvc/api/handler_common.h"

namespace opsvc {
class JobManager;
class JobQueueManager;
}  // namespace opsvc

namespace opsvc::api {

class JobSubmitter;

struct AdminCore {
  JobQueueManager* queues = nullptr;
  JobManager* jobs = nullptr;
  AuditSink audit;
  char nqs_connector = '@';
  // Exclusive resources: release one name, clear all; 0 or an error.
  std::function<DWORD(const std::string& name)> release_exclusive;
  std::function<DWORD()> clear_exclusives;
  // Lines that stay in the service log.
  std::function<void(const std::string& line)> service_log;
  // Standard-output folder of the service (continued job nets).
  std::function<std::string()> stdout_folder;
};

void InstallAdminHandlers(TvapiManagerEx& manager, AdminCore core);

// CONTROLJOB modes 7 (stop a job net) and 8 (continue a stopped job net in
// a new job). 0 or the error to answer; *new_job_no the continuation's
// number.
DWORD StopJobNet(JobManager& jobs, DWORD job_no);
DWORD ContinueJobNet(TvapiManagerEx& m, TvapiSessionSock& s, JobManager& jobs, JobQueueManager& queues,
                     JobSubmitter& submitter, DWORD job_no, DWORD* new_job_no);

// The job's record from the running-job list, else from the job log:
// 0, or 0x6000000A when neither knows it.
DWORD GetJobStatusRecord(JobManager& jobs, DWORD job_no, common::tagTAV_LOGINFO* out);

}  // namespace opsvc::api
