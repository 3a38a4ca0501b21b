// Records of the job daemon pipe tavoJobStart: the engine's start request
// (1880 bytes, bytes 80..1879 zero-run coded before writing), the daemon's
// reply and the resume request. Little-endian, texts CP932 NUL-terminated.
//
// TV_DM_START_REQUEST:
//    0 Type (1)  4 JobNo  8 CreationFlags  12 ShowWindow  16 SubmitterPid
//   20 StdInHandle  24 StdOutHandle  28 StdErrHandle (0xFFFFFFFF none)
//   32 EnvSize  36 StdoutAppend  40 RetryCount  44 RetryIntervalMs
//   48 char[16] QueueName  64 char[16] ServerName  80 char[257] Command
//  337 char[1025] Parameters  1362 char[261] WorkFolder  1623 char[257] StdoutFile
// TV_DM_ENVIRONMENT, when the request's EnvSize is not 0: the job's
// environment block (NUL-terminated KEY=VALUE strings) follows the request
// on the same connection, cut into messages of 0 Type (3)  4 Length
// 8 bytes[Length] (Length 1..kDmEnvironmentPart) until EnvSize bytes came;
// EnvSize is at most kDmMaxEnvironment. The daemon takes the job (user,
// command, environment) from its authenticated peer only, never from an
// object any process could have made.
// TV_DM_START_REPLY: 0 Type (0x101)  4 Result  8 ProcessIdOrError
//   12 ThreadHandle  16 DaemonPid
// TV_DM_RESUME_REQUEST: 0 Type (2)  4 ThreadHandle
// TV_DM_RESUME_REPLY, written by the daemon once it has the resume request
// and before it lets the process run: 0 Type (0x103)  4 ProcessId. A
// connection that ends before it came carried a process that never ran
// (it ends without its program when its daemon goes), so the engine may
// start the job again; after it the program may have run.
// TV_DM_RESUME_RESULT, written by the daemon right after it let the process
// run: 0 Type (0x104)  4 ProcessId  8 Error (0: the program runs; else the
// system's error that running it met, as a failed process creation gives
// it: the process has ended without it and the connection closes). A
// connection that ends between the reply and the result carried a program
// that may have run.
// TV_DM_EXIT_REPORT, written by the daemon on the same connection once the
// job's process has ended (a process that is not one's child leaves its
// exit code to its parent only): 0 Type (0x102)  4 JobNo  8 ProcessId
// 12 ExitCode  16 UserTime  24 KernelTime  32 PeakWorkingSet (u64 each:
// the process's CPU times in 100 ns units and its largest resident size in
// bytes, from the daemon's collection of it; nobody else can read them once
// it is collected). A report of the first 16 bytes only carries no figures.
// After the exit report the connection may carry the next start request of
// the same peer: the daemon waits kDmConnectionIdleMs for one and then
// closes it; an engine uses a connection again only within
// kDmConnectionReuseMs of its last exit report, so that it never writes
// to one the daemon is closing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/common/records/fields.h"

namespace common {

inline constexpr DWORD kDmRequestStart = 1;
inline constexpr DWORD kDmRequestResume = 2;
inline constexpr DWORD kDmRequestEnvironment = 3;
inline constexpr DWORD kDmReplyStart = 0x101;
inline constexpr DWORD kDmNoHandle = 0xFFFFFFFFu;
inline constexpr DWORD kDmDefaultErrorMode = 0x4000000;  // added to the creation flags

struct TV_DM_START_REQUEST {
  DWORD Type;
  DWORD JobNo;
  DWORD CreationFlags;  // priority class | kDmDefaultErrorMode
  DWORD ShowWindow;
  DWORD SubmitterPid;  // when a handle below is set, else 0
  DWORD StdInHandle;   // values in the submitter's process
  DWORD StdOutHandle;
  DWORD StdErrHandle;
  DWORD EnvSize;       // bytes of the environment block that follows, 0 none
  DWORD StdoutAppend;  // 1: save file with standard-output mode 4
  DWORD RetryCount;    // ExecErrorRetryCount of the job's queue
  DWORD RetryIntervalMs;
  char QueueName[16];
  char ServerName[16];
  char Command[257];
  char Parameters[1025];
  char WorkFolder[261];
  char StdoutFile[257];
};

inline constexpr std::size_t kDmStartRequestSize = 1880;
inline constexpr std::size_t kDmStartCodedFrom = 80;
inline constexpr std::size_t kDmReplyBufferSize = 2048;

inline constexpr std::size_t kDmEnvironmentHeader = 8;  // Type, Length
inline constexpr std::size_t kDmEnvironmentPart = kDmReplyBufferSize - kDmEnvironmentHeader;
inline constexpr DWORD kDmMaxEnvironment = 2 * 1024 * 1024;

static_assert(sizeof(TV_DM_START_REQUEST) == kDmStartRequestSize);
static_assert(offsetof(TV_DM_START_REQUEST, JobNo) == 4);
static_assert(offsetof(TV_DM_START_REQUEST, CreationFlags) == 8);
static_assert(offsetof(TV_DM_START_REQUEST, ShowWindow) == 12);
static_assert(offsetof(TV_DM_START_REQUEST, SubmitterPid) == 16);
static_assert(offsetof(TV_DM_START_REQUEST, StdInHandle) == 20);
static_assert(offsetof(TV_DM_START_REQUEST, StdOutHandle) == 24);
static_assert(offsetof(TV_DM_START_REQUEST, StdErrHandle) == 28);
static_assert(offsetof(TV_DM_START_REQUEST, EnvSize) == 32);
static_assert(offsetof(TV_DM_START_REQUEST, StdoutAppend) == 36);
static_assert(offsetof(TV_DM_START_REQUEST, RetryCount) == 40);
static_assert(offsetof(TV_DM_START_REQUEST, RetryIntervalMs) == 44);
static_assert(offsetof(TV_DM_START_REQUEST, QueueName) == 48);
static_assert(offsetof(TV_DM_START_REQUEST, ServerName) == 64);
static_assert(offsetof(TV_DM_START_REQUEST, Command) == 80);
static_assert(offsetof(TV_DM_START_REQUEST, Parameters) == 337);
static_assert(offsetof(TV_DM_START_REQUEST, WorkFolder) == 1362);
static_assert(offsetof(TV_DM_START_REQUEST, StdoutFile) == 1623);

struct TV_DM_START_REPLY {
  DWORD Type;
  DWORD Result;            // 0: created suspended
  DWORD ProcessIdOrError;  // process id, or the system error on failure
  DWORD ThreadHandle;      // valid in the daemon's process
  DWORD DaemonPid;
};
static_assert(sizeof(TV_DM_START_REPLY) == 20);
static_assert(offsetof(TV_DM_START_REPLY, Result) == 4);
static_assert(offsetof(TV_DM_START_REPLY, ProcessIdOrError) == 8);
static_assert(offsetof(TV_DM_START_REPLY, ThreadHandle) == 12);
static_assert(offsetof(TV_DM_START_REPLY, DaemonPid) == 16);

struct TV_DM_RESUME_REQUEST {
  DWORD Type;
  DWORD ThreadHandle;
};
static_assert(sizeof(TV_DM_RESUME_REQUEST) == 8);
static_assert(offsetof(TV_DM_RESUME_REQUEST, ThreadHandle) == 4);

inline constexpr DWORD kDmReplyResume = 0x103;

struct TV_DM_RESUME_REPLY {
  DWORD Type;
  DWORD ProcessId;
};
static_assert(sizeof(TV_DM_RESUME_REPLY) == 8);
static_assert(offsetof(TV_DM_RESUME_REPLY, ProcessId) == 4);

inline constexpr DWORD kDmReplyResumeResult = 0x104;

struct TV_DM_RESUME_RESULT {
  DWORD Type;
  DWORD ProcessId;
  DWORD Error;  // 0: the program runs
};
static_assert(sizeof(TV_DM_RESUME_RESULT) == 12);
static_assert(offsetof(TV_DM_RESUME_RESULT, ProcessId) == 4);
static_assert(offsetof(TV_DM_RESUME_RESULT, Error) == 8);

inline constexpr DWORD kDmReportExit = 0x102;
inline constexpr DWORD kDmConnectionIdleMs = 10000;
inline constexpr DWORD kDmConnectionReuseMs = 5000;

struct TV_DM_EXIT_REPORT {
  DWORD Type;
  DWORD JobNo;
  DWORD ProcessId;
  DWORD ExitCode;
  std::uint64_t UserTime;
  std::uint64_t KernelTime;
  std::uint64_t PeakWorkingSet;
};
inline constexpr std::size_t kDmExitReportCodeSize = 16;  // the figures follow
static_assert(sizeof(TV_DM_EXIT_REPORT) == 40);
static_assert(offsetof(TV_DM_EXIT_REPORT, JobNo) == 4);
static_assert(offsetof(TV_DM_EXIT_REPORT, ProcessId) == 8);
static_assert(offsetof(TV_DM_EXIT_REPORT, ExitCode) == 12);
static_assert(offsetof(TV_DM_EXIT_REPORT, UserTime) == 16);
static_assert(offsetof(TV_DM_EXIT_REPORT, KernelTime) == 24);
static_assert(offsetof(TV_DM_EXIT_REPORT, PeakWorkingSet) == 32);

// Codes the request in place; returns the bytes to write (the full 1880 when
// it does not code).
std::size_t EncodeDmStartRequest(TV_DM_START_REQUEST* req);
// Restores a received request of `length` bytes held at the start of *req;
// refuses a cut or overlong coded form. A full-size request that does not
// expand was sent plain and is taken as it is.
bool DecodeDmStartRequest(TV_DM_START_REQUEST* req, std::size_t length);

}  // namespace common
