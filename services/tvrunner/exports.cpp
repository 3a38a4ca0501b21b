// The exported functions of libtvrunner.so.
#include "services/tvrunner/exports.h"

#include "services/tvrunner/engine.h"
#include "services/tvrunner/nqs.h"

// Forwards C calls to the engine in namespace runner, so this layer holds no state and checks no
// argument. The attribute keeps a function visible to callers of the library even if the build
// hides symbols by default, and C linkage keeps its name unmangled. Job entries end in ExecJob or
// JobControl, notices in the Notify functions, and batch-queue calls in the Nqs functions, whose
// codes come back unchanged.
#define TV_EXPORT __attribute__((visibility("default")))

extern "C" {

// Turns the engine's bool into 1 or 0, so success is nonzero here, unlike the job calls below,
// where 0 means success.
TV_EXPORT DWORD TvInitializeJobControl(DWORD* nqs_flag) { return runner::InitializeEngine(nqs_flag) ? 1 : 0; }

// The false and 0 tell ExecJob that no start time was supplied, which keeps a real start time of 0
// in TvExecJob2 distinguishable.
TV_EXPORT DWORD TvExecJob(const common::TV_JOB_REQUEST* request) { return runner::ExecJob(request, false, 0); }

TV_EXPORT DWORD TvExecJob2(const common::TV_JOB_REQUEST* request, LONG start_time) {
  return runner::ExecJob(request, true, start_time);
}

TV_EXPORT DWORD TvJobControl(const char* machine, DWORD job_no, DWORD mode) {
  return runner::JobControl(machine, job_no, mode, 0, false);
}

// The final true marks the extended call, so the engine can tell a given value of 0 from the
// filler 0 that TvJobControl passes.
TV_EXPORT DWORD TvJobControl2(const char* machine, DWORD job_no, DWORD mode, DWORD value) {
  return runner::JobControl(machine, job_no, mode, value, true);
}

// Three notices share NotifyDerived and differ only in the last number: 16 here, 20 for exclusive
// and 21 for retry.
TV_EXPORT DWORD TvNotifyJobThrow(const char* machine, DWORD parent_job_no, DWORD job_no, DWORD box_id) {
  return runner::NotifyDerived(machine, parent_job_no, job_no, box_id, 16);
}

// The sixth argument is dropped but must keep its place, or callers would pass stdout_file in the
// wrong position.
TV_EXPORT DWORD TvNotifyJobStart(const char* machine, DWORD parent_job_no, DWORD job_no, DWORD box_id, DWORD start_kind,
                                 DWORD unused, const char* stdout_file) {
  (void)unused;
  return runner::NotifyStart(machine, parent_job_no, job_no, box_id, start_kind, stdout_file);
}

TV_EXPORT DWORD TvNotifyJobFinish(const char* machine, DWORD parent_job_no, DWORD job_no, DWORD box_id, DWORD end_kind,
                                  DWORD end_code, const DWORD* figures, const char* stdout_file) {
  return runner::NotifyFinish(machine, parent_job_no, job_no, box_id, end_kind, end_code, figures, stdout_file);
}

TV_EXPORT DWORD TvNotifyJobResume(const char* machine, DWORD job_no) { return runner::NotifyResume(machine, job_no); }

TV_EXPORT DWORD TvNotifyJobExclusive(const char* machine, DWORD parent_job_no, DWORD job_no, DWORD box_id) {
  return runner::NotifyDerived(machine, parent_job_no, job_no, box_id, 20);
}

TV_EXPORT DWORD TvNotifyJobRetry(const char* machine, DWORD parent_job_no, DWORD job_no, DWORD box_id) {
  return runner::NotifyDerived(machine, parent_job_no, job_no, box_id, 21);
}

TV_EXPORT DWORD TvUpdateParameter(const char* machine) { return runner::UpdateParameter(machine); }

TV_EXPORT DWORD TvnqsOpen(void (*finish)(DWORD job_no, DWORD end_code)) { return runner::NqsOpen(finish); }

TV_EXPORT DWORD TvnqsClose() { return runner::NqsClose(); }

// Both structures hold C++ strings, so the caller must be built with the same definitions and the
// same string layout as this library.
TV_EXPORT DWORD TvnqsSubmitJob(const runner::JobOption* option, const runner::JobInfo* info) {
  return runner::NqsSubmitJob(option, info);
}

TV_EXPORT DWORD TvnqsTerminateJob(DWORD job_no, const char* queue_name, DWORD flag, const char* user_name) {
  return runner::NqsTerminateJob(job_no, queue_name, flag, user_name);
}

TV_EXPORT DWORD TvnqsDequeueJob(DWORD job_no, const char* queue_name, const char* user_name) {
  return runner::NqsDequeueJob(job_no, queue_name, user_name);
}

// Hold, release, suspend and resume are not carried out through the linkage.
TV_EXPORT DWORD TvnqsHoldJob() { return runner::kResNqsClosed; }
TV_EXPORT DWORD TvnqsReleaseJob() { return runner::kResNqsClosed; }
// The parameters stay unnamed because neither is read; the answer is the same for any job or
// queue.
TV_EXPORT DWORD TvnqsSuspendJob(DWORD, const char*) { return runner::kResNqsClosed; }
TV_EXPORT DWORD TvnqsResumeJob(DWORD, const char*) { return runner::kResNqsClosed; }

TV_EXPORT DWORD TvnqsGetJobStatus(DWORD job_no, const char* queue_name, void* status) {
  return runner::NqsGetJobStatus(job_no, queue_name, status);
}

TV_EXPORT DWORD TvnqsGetQueStatus(const char* queue_name, DWORD* value1, DWORD* value2) {
  return runner::NqsGetQueStatus(queue_name, value1, value2);
}

TV_EXPORT void TvnqsFinishCallback(DWORD job_no, DWORD end_code) { runner::NqsFinishCallback(job_no, end_code); }

}  // extern "C"
