// TVAPI_THROW_REQUEST, the 3132-byte request data of THROWJOB2 (0x70051):
// one job submission. Little-endian, texts CP932 NUL-terminated in their
// fields, zero-filled before it is built. The server copies it into a
// TV_QUEUE_JOB_RECORD (noted per field as "-> queue record field").
//
//    0 CallerJobNo      4 RootJobNo       8 ParentJobNo    12 JobBoxId
//   16 Priority        20 StdoutMode     24 StdInHandle    28 StdOutHandle
//   32 StdErrHandle    36 SubmitterPid   40 StartOrigin    44 NoParentNotice
//   48 RootJobPid      52 CommonQueue    56 JobType        60 NoWatch
//   64 BoxCount        68 u32[128] Boxes (1..128)
//  580 RepeatInterval 584 RepeatLimit   588 RepeatEndTime
//  592 char[41] UserName  633 char[16] MachineName  649 char[16] QueueName
//  665 char[33] BusinessName  698 char[257] Command  955 char[257] Parameters
// 1212 char[257] WorkFolder  1469 char[515] EnvFile
// 1984 NestLevel  1988 EarlierJobNo  1992 InJob  1996 OriginRef
// 2000 TimeLimit  2004 u16 StartMethod  2006 6 bytes  2012 SecondLimit
// 2016 OptionValue  2020 ThrowFlags  2024 ExclusiveFlag  2028 ExclusiveCount
// 2032 char[33]x10 ExclusiveNames  2362 char[258] StdoutFile
// 2620 u32[128] Boxes (129..256)
#pragma once

#include <cstddef>

#include "libs/common/records/fields.h"

namespace common {

inline constexpr std::size_t kThrowBoxesPerPart = 128;
inline constexpr std::size_t kThrowMaxBoxes = 2 * kThrowBoxesPerPart;  // 256 per request

struct TVAPI_THROW_REQUEST {
  DWORD CallerJobNo;  // _TAVO_CURJOBNO; not read by the server
  DWORD RootJobNo;    // -> RootJobNo
  DWORD ParentJobNo;  // -> ParentJobNo
  DWORD JobBoxId;     // -> BoxNo
  DWORD Priority;     // -> JobPriority
  DWORD StdoutMode;   // -> StdoutMode (1..4, 0 none)
  DWORD StdInHandle;
  DWORD StdOutHandle;
  DWORD StdErrHandle;
  DWORD SubmitterPid;
  DWORD StartOrigin;     // -> StartKind
  DWORD NoParentNotice;  // -> NoParentNotice; the library writes 0
  DWORD RootJobPid;      // -> EnvTopPid
  DWORD CommonQueue;     // bit 0; not read by the server
  DWORD JobType;         // 1: start without a queue (a job-net box)
  DWORD NoWatch;         // -> NoWatch
  DWORD BoxCount;        // executed boxes that follow
  DWORD Boxes1[kThrowBoxesPerPart];
  DWORD RepeatInterval;  // -> RepeatInterval
  DWORD RepeatLimit;     // -> RepeatLimit
  DWORD RepeatEndTime;   // -> RepeatEndTime
  char UserName[41];
  char MachineName[16];  // -> SubmitMachine
  char QueueName[16];
  char BusinessName[33];
  char Command[257];
  char Parameters[257];
  char WorkFolder[257];
  char EnvFile[515];   // the server reads at most 256 characters
  DWORD NestLevel;     // -> NestLevel
  DWORD EarlierJobNo;  // -> EarlierJobNo; the library writes 0
  DWORD InJob;         // 1: a child submitted from a running job
  DWORD OriginRef;     // -> RepeatLastCount
  DWORD TimeLimit;     // -> TimeLimit (run-time limit)
  WORD StartMethod;    // -> StartMethod
  BYTE Reserved2006[6];
  DWORD SecondLimit;  // not kept by the server
  DWORD OptionValue;  // -> EndMessageTarget (1 user, 2 machine)
  DWORD ThrowFlags;   // -> EventLogReport (bits 0-2)
  DWORD ExclusiveFlag;
  DWORD ExclusiveCount;  // 0..10
  char ExclusiveNames[10][33];
  char StdoutFile[258];  // -> UserStdOutFile
  DWORD Boxes2[kThrowBoxesPerPart];
};

inline constexpr std::size_t kThrowRequestSize = 3132;
// Longest text the server accepts in the environment-file and
// standard-output fields (its queue record holds 257 bytes).
inline constexpr std::size_t kThrowTextMax = 256;

static_assert(sizeof(TVAPI_THROW_REQUEST) == kThrowRequestSize);
static_assert(offsetof(TVAPI_THROW_REQUEST, CallerJobNo) == 0);
static_assert(offsetof(TVAPI_THROW_REQUEST, RootJobNo) == 4);
static_assert(offsetof(TVAPI_THROW_REQUEST, ParentJobNo) == 8);
static_assert(offsetof(TVAPI_THROW_REQUEST, JobBoxId) == 12);
static_assert(offsetof(TVAPI_THROW_REQUEST, Priority) == 16);
static_assert(offsetof(TVAPI_THROW_REQUEST, StdoutMode) == 20);
static_assert(offsetof(TVAPI_THROW_REQUEST, StdInHandle) == 24);
static_assert(offsetof(TVAPI_THROW_REQUEST, StdOutHandle) == 28);
static_assert(offsetof(TVAPI_THROW_REQUEST, StdErrHandle) == 32);
static_assert(offsetof(TVAPI_THROW_REQUEST, SubmitterPid) == 36);
static_assert(offsetof(TVAPI_THROW_REQUEST, StartOrigin) == 40);
static_assert(offsetof(TVAPI_THROW_REQUEST, NoParentNotice) == 44);
static_assert(offsetof(TVAPI_THROW_REQUEST, RootJobPid) == 48);
static_assert(offsetof(TVAPI_THROW_REQUEST, CommonQueue) == 52);
static_assert(offsetof(TVAPI_THROW_REQUEST, JobType) == 56);
static_assert(offsetof(TVAPI_THROW_REQUEST, NoWatch) == 60);
static_assert(offsetof(TVAPI_THROW_REQUEST, BoxCount) == 64);
static_assert(offsetof(TVAPI_THROW_REQUEST, Boxes1) == 68);
static_assert(offsetof(TVAPI_THROW_REQUEST, RepeatInterval) == 580);
static_assert(offsetof(TVAPI_THROW_REQUEST, RepeatLimit) == 584);
static_assert(offsetof(TVAPI_THROW_REQUEST, RepeatEndTime) == 588);
static_assert(offsetof(TVAPI_THROW_REQUEST, UserName) == 592);
static_assert(offsetof(TVAPI_THROW_REQUEST, MachineName) == 633);
static_assert(offsetof(TVAPI_THROW_REQUEST, QueueName) == 649);
static_assert(offsetof(TVAPI_THROW_REQUEST, BusinessName) == 665);
static_assert(offsetof(TVAPI_THROW_REQUEST, Command) == 698);
static_assert(offsetof(TVAPI_THROW_REQUEST, Parameters) == 955);
static_assert(offsetof(TVAPI_THROW_REQUEST, WorkFolder) == 1212);
static_assert(offsetof(TVAPI_THROW_REQUEST, EnvFile) == 1469);
static_assert(offsetof(TVAPI_THROW_REQUEST, NestLevel) == 1984);
static_assert(offsetof(TVAPI_THROW_REQUEST, EarlierJobNo) == 1988);
static_assert(offsetof(TVAPI_THROW_REQUEST, InJob) == 1992);
static_assert(offsetof(TVAPI_THROW_REQUEST, OriginRef) == 1996);
static_assert(offsetof(TVAPI_THROW_REQUEST, TimeLimit) == 2000);
static_assert(offsetof(TVAPI_THROW_REQUEST, StartMethod) == 2004);
static_assert(offsetof(TVAPI_THROW_REQUEST, Reserved2006) == 2006);
static_assert(offsetof(TVAPI_THROW_REQUEST, SecondLimit) == 2012);
static_assert(offsetof(TVAPI_THROW_REQUEST, OptionValue) == 2016);
static_assert(offsetof(TVAPI_THROW_REQUEST, ThrowFlags) == 2020);
static_assert(offsetof(TVAPI_THROW_REQUEST, ExclusiveFlag) == 2024);
static_assert(offsetof(TVAPI_THROW_REQUEST, ExclusiveCount) == 2028);
static_assert(offsetof(TVAPI_THROW_REQUEST, ExclusiveNames) == 2032);
static_assert(offsetof(TVAPI_THROW_REQUEST, StdoutFile) == 2362);
static_assert(offsetof(TVAPI_THROW_REQUEST, Boxes2) == 2620);

// Job types of the request (offset 56); the server starts type 1 without a
// queue when its queue-control setting allows.
inline constexpr DWORD kThrowJobTypeNoQueue = 1;
inline constexpr DWORD kThrowJobTypeQueued = 2;

// Executed box i (0-based, below kThrowMaxBoxes) of the request.
inline DWORD& ThrowBox(TVAPI_THROW_REQUEST& r, std::size_t i) {
  return i < kThrowBoxesPerPart ? r.Boxes1[i] : r.Boxes2[i - kThrowBoxesPerPart];
}

}  // namespace common
