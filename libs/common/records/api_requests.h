// Fixed request and reply bodies of the job family of the API protocol
// (behind TVAPI_REQUEST_HEADER / TVAPI_RESPONSE_HEADER). Little-endian,
// texts CP932 NUL-terminated in their fields. The submission body is
// throw_request.h; the job record that WAITJOB and GETJOBINFO answer is
// tagTAV_LOGINFO (job_record.h); the queue-job forms are queue_job_record.h.
#pragma once

#include <cstddef>

#include "libs/common/records/fields.h"

namespace common {

// LOGON (0x60022) data, 96 bytes, sent without a sub-header.
//   0 char[16] Server  16 char[41] User  57 char[16] Computer
//  73 char[11] Program  84 char[8] Version  92 u32 TimeoutFlag
struct TvapiLogonRequest {
  char Server[16];
  char User[41];
  char Computer[16];
  char Program[11];   // default "TvApi"
  char Version[8];    // default "07.10"
  DWORD TimeoutFlag;  // non-zero: the server sets a receive time-out
};
static_assert(sizeof(TvapiLogonRequest) == 96);
static_assert(offsetof(TvapiLogonRequest, User) == 16);
static_assert(offsetof(TvapiLogonRequest, Computer) == 57);
static_assert(offsetof(TvapiLogonRequest, Program) == 73);
static_assert(offsetof(TvapiLogonRequest, Version) == 84);
static_assert(offsetof(TvapiLogonRequest, TimeoutFlag) == 92);

// LOGON reply data (8 bytes); LOGOFF (0x60023) sends the session id alone.
struct TvapiLogonReply {
  DWORD SessionId;
  DWORD SecurityWord;
};
static_assert(sizeof(TvapiLogonReply) == 8);
static_assert(offsetof(TvapiLogonReply, SecurityWord) == 4);

// WAITJOB (0x20002), 8 bytes; the reply is the 1428-byte job record.
struct TvapiWaitJobRequest {
  DWORD JobNo;
  DWORD TimeoutMs;
};
static_assert(sizeof(TvapiWaitJobRequest) == 8);
static_assert(offsetof(TvapiWaitJobRequest, TimeoutMs) == 4);

// CONTROLJOB (0x20004), 12 bytes; no reply data.
struct TvapiControlJobRequest {
  DWORD JobNo;
  DWORD Control;   // kControlJob* below
  DWORD ExitCode;  // 0xFFFFFFFF when none
};
static_assert(sizeof(TvapiControlJobRequest) == 12);
static_assert(offsetof(TvapiControlJobRequest, Control) == 4);
static_assert(offsetof(TvapiControlJobRequest, ExitCode) == 8);

inline constexpr DWORD kControlJobKill = 0;
inline constexpr DWORD kControlJobSuspend = 1;
inline constexpr DWORD kControlJobResume = 2;
inline constexpr DWORD kControlJobKillWithCode = 3;

// CONTROLALLJOBS (0x50019), 28 bytes: the action for all jobs of the named
// machine or queue (all jobs when the name is empty).
struct TvapiControlAllJobsRequest {
  DWORD Action;  // 0 kill with the exit code, 4 hold, 7 stop
  DWORD ExitCode;
  char Name[16];
  DWORD Value;
};
static_assert(sizeof(TvapiControlAllJobsRequest) == 28);
static_assert(offsetof(TvapiControlAllJobsRequest, ExitCode) == 4);
static_assert(offsetof(TvapiControlAllJobsRequest, Name) == 8);
static_assert(offsetof(TvapiControlAllJobsRequest, Value) == 24);

// GETCHILDJOB (0x20005), 12 bytes; reply: u32 count, then the job numbers.
struct TvapiChildJobRequest {
  DWORD JobNo;
  DWORD ListKind;
  DWORD Capacity;
};
static_assert(sizeof(TvapiChildJobRequest) == 12);
static_assert(offsetof(TvapiChildJobRequest, ListKind) == 4);
static_assert(offsetof(TvapiChildJobRequest, Capacity) == 8);

// GETQUEJOBDETAILE (0x3000b), 20 bytes; reply: u32 length, then the detail
// form of the queue job record.
struct TvapiQueueJobDetailRequest {
  DWORD JobNo;
  char QueueName[16];
};
static_assert(sizeof(TvapiQueueJobDetailRequest) == 20);
static_assert(offsetof(TvapiQueueJobDetailRequest, QueueName) == 4);

// QJOBMOVE (0x60028), 40 bytes; no reply data.
struct TvapiQueueJobMoveRequest {
  DWORD JobNo;
  DWORD Position;  // 0 before the first waiting job, 0xFFFFFFFF the end
  char QueueName[16];
  char DestQueueName[16];  // empty: move inside the queue
};
static_assert(sizeof(TvapiQueueJobMoveRequest) == 40);
static_assert(offsetof(TvapiQueueJobMoveRequest, Position) == 4);
static_assert(offsetof(TvapiQueueJobMoveRequest, QueueName) == 8);
static_assert(offsetof(TvapiQueueJobMoveRequest, DestQueueName) == 24);

}  // namespace common
