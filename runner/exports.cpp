// The exported functions of libtvrunner.so.
#include "runner/exports.h"

#include "runner/engine.h"

// Gives callers a C interface to the engine: each function hands its arguments to one in namespace
// runner and keeps no state of its own. Default visibility exports the names even if the library
// is built with hidden symbols, and extern "C" keeps them unmangled for lookup by name.
#define TV_EXPORT __attribute__((visibility("default")))

extern "C" {

// Success is 1 here, while the job calls below return 0 for success.
TV_EXPORT DWORD TvInitializeJobControl(DWORD* nqs_flag) {
  return runner::InitializeEngine(nqs_flag) ? 1 : 0;
}

TV_EXPORT DWORD TvExecJob(const common::TV_JOB_REQUEST* request) {
  return runner::ExecJob(request, false, 0);
}

// Passes true along with start_time, where TvExecJob passes false and 0, so a start_time of 0
// still differs from a plain TvExecJob call.
TV_EXPORT DWORD TvExecJob2(const common::TV_JOB_REQUEST* request, LONG start_time) {
  return runner::ExecJob(request, true, start_time);
}

TV_EXPORT DWORD TvJobControl(const char* machine, DWORD job_no, DWORD mode) {
  return runner::JobControl(machine, job_no, mode, 0, false);
}

// The true flag separates a value of 0 given here from TvJobControl, which has none.
TV_EXPORT DWORD TvJobControl2(const char* machine, DWORD job_no, DWORD mode, DWORD value) {
  return runner::JobControl(machine, job_no, mode, value, true);
}

// Shares NotifyDerived with TvNotifyJobExclusive and TvNotifyJobRetry; only the last argument (16,
// 20 or 21) tells the three apart.
TV_EXPORT DWORD TvNotifyJobThrow(const char* machine, DWORD parent_job_no, DWORD job_no,
                                 DWORD box_id) {
  return runner::NotifyDerived(machine, parent_job_no, job_no, box_id, 16);
}

// The unused argument is dropped, but it must stay in the signature: without it stdout_file would
// move to another position for callers already built.
TV_EXPORT DWORD TvNotifyJobStart(const char* machine, DWORD parent_job_no, DWORD job_no,
                                 DWORD box_id, DWORD start_kind, DWORD unused,
                                 const char* stdout_file) {
  (void)unused;
  return runner::NotifyStart(machine, parent_job_no, job_no, box_id, start_kind, stdout_file);
}

TV_EXPORT DWORD TvNotifyJobFinish(const char* machine, DWORD parent_job_no, DWORD job_no,
                                  DWORD box_id, DWORD end_kind, DWORD end_code,
                                  const DWORD* figures, const char* stdout_file) {
  return runner::NotifyFinish(machine, parent_job_no, job_no, box_id, end_kind, end_code, figures,
                              stdout_file);
}

TV_EXPORT DWORD TvNotifyJobResume(const char* machine, DWORD job_no) {
  return runner::NotifyResume(machine, job_no);
}

TV_EXPORT DWORD TvNotifyJobExclusive(const char* machine, DWORD parent_job_no, DWORD job_no,
                                     DWORD box_id) {
  return runner::NotifyDerived(machine, parent_job_no, job_no, box_id, 20);
}

TV_EXPORT DWORD TvNotifyJobRetry(const char* machine, DWORD parent_job_no, DWORD job_no,
                                 DWORD box_id) {
  return runner::NotifyDerived(machine, parent_job_no, job_no, box_id, 21);
}

TV_EXPORT DWORD TvUpdateParameter(const char* machine) { return runner::UpdateParameter(machine); }

}  // extern "C"
