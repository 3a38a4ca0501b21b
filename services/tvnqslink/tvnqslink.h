// The batch-queue linkage libtvnqslink.so: the job control engine hands its
// batch-queue jobs to a Slurm cluster through these eight functions, bound
// by name. A queue address "PARTITION@ident" names the Slurm partition that
// runs the job; the text after "@" is kept with the job and must match when
// the job is deleted.
//
// Settings (key TVNQSLINK below the product key, all optional):
//   SlurmConf     REG_SZ     the cluster's slurm.conf; else $SLURM_CONF,
//                            else /etc/slurm/slurm.conf
//   SpoolFolder   REG_SZ     where a job's output waits until its end
//                            (output handling 1 and 2); else the
//                            installation folder's "NQSSPOOL"
//   PollInterval  REG_DWORD  milliseconds between two looks at the jobs'
//                            states (100 to 60000, 1000 when missing)
#pragma once

#include <cstdint>

extern "C" {

// Called once for every submitted job when Slurm has finished it (not for
// a job deleted through TavoNqsQdel): the engine's job number and the end
// code (the script's exit code; 0xFFFFFFFF for a job cancelled in Slurm or
// whose end could not be learnt, 0xFFFFFFFB for one Slurm ended at its
// time limit). Runs on the linkage's own thread.
typedef void (*TvNqsFinishFn)(std::uint32_t job_no, std::uint32_t end_code);

// What TavoGetNqsStatus fills in.
struct TV_NQS_JOB_STATUS {
  std::uint32_t size;   // set by the linkage: sizeof this record
  std::uint32_t state;  // kNqsStateQueued, ...
  std::uint32_t slurm_job_id;
  std::uint32_t end_code;  // valid in kNqsStateEnded
  char partition[16];
  char state_text[16];  // Slurm's name of the state ("RUNNING")
};
static_assert(sizeof(TV_NQS_JOB_STATUS) == 48);

typedef std::uint32_t (*TavoNqsOpenFn)(TvNqsFinishFn finish);
typedef std::uint32_t (*TavoNqsQsubFn)(std::uint32_t reserved, std::uint32_t job_no, const void* throw_record);
// TavoNqsQsub with the job's environment: `count` entries "NAME=value"
// (the engine's job environment: its _TAVO_ variables and what the
// submitter's environment file held). The Slurm job gets exactly these and
// TAVO_NQS_JOBNO; PATH, HOME, USER, LOGNAME and SHELL of the job's account
// are added only where the environment lacks them. TavoNqsQsub is this call
// with no environment. Optional: an engine that does not find it submits
// through TavoNqsQsub.
typedef std::uint32_t (*TavoNqsQsubEnvFn)(std::uint32_t reserved, std::uint32_t job_no, const void* throw_record,
                                          const char* const* environment, std::uint32_t count);
typedef std::uint32_t (*TavoNqsQstatFn)(std::uint32_t reserved, std::uint32_t job_no, TV_NQS_JOB_STATUS* status);
typedef std::uint32_t (*TavoNqsQdelFn)(std::uint32_t reserved, std::uint32_t job_no, const char* request_id,
                                       const char* user_name);
typedef std::uint32_t (*TavoGetNqsStatusFn)(std::uint32_t reserved, std::uint32_t job_no, const char* queue_address,
                                            TV_NQS_JOB_STATUS* status);
typedef std::uint32_t (*TavoGetNqsQueStatusFn)(std::uint32_t reserved, const char* queue_address,
                                               std::uint32_t* running, std::uint32_t* jobs);
typedef void (*TavoNqsCloseFn)();
typedef std::uint32_t (*TavoNqsMainFn)(int argc, char** argv);

}  // extern "C"

namespace tvnqslink {

inline constexpr char kLibraryFile[] = "libtvnqslink.so";

// Job states of TV_NQS_JOB_STATUS.
inline constexpr std::uint32_t kNqsStateQueued = 1;
inline constexpr std::uint32_t kNqsStateRunning = 2;
inline constexpr std::uint32_t kNqsStateEnded = 3;
inline constexpr std::uint32_t kNqsStateHeld = 4;

// The linkage's own results: 0 for success, else kNqsErrorBase plus the
// Slurm error number (slurm_errno.h: 1001 the controller cannot be reached,
// 2000 an unknown partition, 2017 an unknown job, ...), or one of these.
inline constexpr std::uint32_t kNqsErrorBase = 0x63000000;
inline constexpr std::uint32_t kNqsNotOpen = 0x63F00001;      // no open, or closed
inline constexpr std::uint32_t kNqsBadAddress = 0x63F00002;   // no partition in the address
inline constexpr std::uint32_t kNqsNoUser = 0x63F00003;       // the job's user is not known here
inline constexpr std::uint32_t kNqsNoJob = 0x63F00004;        // no job of that number was submitted
inline constexpr std::uint32_t kNqsWrongJob = 0x63F00005;     // request id or user does not match
inline constexpr std::uint32_t kNqsBadRecord = 0x63F00006;    // no command, or a text too long
inline constexpr std::uint32_t kNqsNoConfig = 0x63F00007;     // no readable slurm.conf
inline constexpr std::uint32_t kNqsSpool = 0x63F00008;        // the output spool cannot be made
inline constexpr std::uint32_t kNqsDuplicate = 0x63F00009;    // that job number is in Slurm already
inline constexpr std::uint32_t kNqsUnsupported = 0x63F0000A;  // TavoNqsMain

// Slurm's wait status of a finished job as the end code the engine logs.
std::uint32_t EndCodeOf(std::uint32_t slurm_state, std::uint32_t wait_status);

}  // namespace tvnqslink
