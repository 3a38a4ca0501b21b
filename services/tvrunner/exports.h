// The exported functions of the job control engine libtvrunner.so, as the
// operation service calls them. Texts are CP932; results are 32-bit codes:
// 0 for success, 0x60000000 upward for the engine's refusals, 0x61000000
// plus a system error for a failed system call.
#pragma once

#include "libs/common/records/job_request.h"
#include "platform/base/types.h"

namespace runner {
struct JobOption;
struct JobInfo;
}  // namespace runner

extern "C" {

using platform::DWORD;
using platform::LONG;

// Starts the engine once per process: control block, settings, trace, the
// control-pipe server. *nqs_flag becomes 1 when the batch-queue linkage
// opened, else 0. 1 on success, 0 on failure.
DWORD TvInitializeJobControl(DWORD* nqs_flag);

// Starts one job on a thread of its own; the request and what it points to
// need to stay valid only during the call. 0, 0x60000001 (memory),
// 0x60000030 (a job of that number runs already), 0x61000000 + error.
DWORD TvExecJob(const common::TV_JOB_REQUEST* request);
// As TvExecJob; for repeat kinds 2 and 3 `start_time` (engine seconds)
// becomes the job's start time.
DWORD TvExecJob2(const common::TV_JOB_REQUEST* request, LONG start_time);

// Control of a job where it runs: modes 0 terminate, 1 suspend, 2 resume,
// 3 power-off terminate, 4 time-out terminate, 5 stop, 128 parameter
// update; TvJobControl2 also takes mode 64 (terminate with `value` as the
// exit code). 0, 0x60000000 (refused argument), 0x60000002 (not sent).
DWORD TvJobControl(const char* machine, DWORD job_no, DWORD mode);
DWORD TvJobControl2(const char* machine, DWORD job_no, DWORD mode, DWORD value);

// Notices of a derived job to the engine that runs its parent.
DWORD TvNotifyJobThrow(const char* machine, DWORD parent_job_no, DWORD job_no, DWORD box_id);
DWORD TvNotifyJobStart(const char* machine, DWORD parent_job_no, DWORD job_no, DWORD box_id, DWORD start_kind,
                       DWORD unused, const char* stdout_file);
DWORD TvNotifyJobFinish(const char* machine, DWORD parent_job_no, DWORD job_no, DWORD box_id, DWORD end_kind,
                        DWORD end_code, const DWORD* figures, const char* stdout_file);
DWORD TvNotifyJobResume(const char* machine, DWORD job_no);
DWORD TvNotifyJobExclusive(const char* machine, DWORD parent_job_no, DWORD job_no, DWORD box_id);
DWORD TvNotifyJobRetry(const char* machine, DWORD parent_job_no, DWORD job_no, DWORD box_id);

// Makes the engine of `machine` re-read its registry parameters; the send
// runs on a thread of its own. Always 0.
DWORD TvUpdateParameter(const char* machine);

// The batch-queue (NQS) linkage (services/tvrunner/nqs.cpp). Results: 0, 0x60000025
// (no linkage library, or a function missing in it), 0x60000026 (not
// possible through the linkage: no connector character or request
// identifier in the queue name, a non-zero flag, an unsupported request),
// or the linkage library's own code.
DWORD TvnqsOpen(void (*finish)(DWORD job_no, DWORD end_code));
DWORD TvnqsClose();
DWORD TvnqsSubmitJob(const runner::JobOption* option, const runner::JobInfo* info);
DWORD TvnqsTerminateJob(DWORD job_no, const char* queue_name, DWORD flag, const char* user_name);
DWORD TvnqsDequeueJob(DWORD job_no, const char* queue_name, const char* user_name);
DWORD TvnqsHoldJob();
DWORD TvnqsReleaseJob();
DWORD TvnqsSuspendJob(DWORD job_no, const char* queue_name);
DWORD TvnqsResumeJob(DWORD job_no, const char* queue_name);
DWORD TvnqsGetJobStatus(DWORD job_no, const char* queue_name, void* status);
DWORD TvnqsGetQueStatus(const char* queue_name, DWORD* value1, DWORD* value2);
// Called by the linkage library when an NQS job has ended.
void TvnqsFinishCallback(DWORD job_no, DWORD end_code);

}  // extern "C"
