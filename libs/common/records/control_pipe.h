// TV_CONTROL_PIPE_RECORD, one message of the control pipe
// TVCTL_CONTROL_PIPE between job control engines: control requests for a
// running job and the notices of derived jobs to their parent's engine. At
// most 512 bytes, little-endian, texts CP932 cut to their width less one
// byte and zero-filled. The sender fills a zeroed 512-byte buffer and
// writes the byte count of its type; types 17 and 18 travel zero-run coded
// from offset 20 and 44 to the end of their 304- and 328-byte records.
//
// Common head: 0 JobNo on the receiving engine (0x7FFFFFFF for type 128),
// 4 Type. Then by type:
//   control (1,2,3,5,7,8,64,128; 32 bytes): 8 Value, 12 char[20] Machine
//   resume-continue (4; 32 bytes): head only
//   derived notices (16..21): 8 DerivedJobNo, 12 JobBoxId (bits 0-14 box,
//   bit 15 recovery box), then
//     16 thrown, 20 exclusive released, 21 retrying (36): 16 char[20] Machine
//     17 started (304): 16 StartKind, 20 char[18] Machine, 38 char[266] StdoutFile
//     18 finished (328): 16 EndKind, 20 EndCode, 24 Figures[5],
//                        44 char[18] Machine, 62 char[266] StdoutFile
//     19 information (56): 16 Figures[5], 36 char[20] Machine
#pragma once

#include <cstddef>

#include "libs/common/records/fields.h"

namespace common {

inline constexpr std::size_t kControlPipeBufferSize = 512;
inline constexpr DWORD kControlJobNoRefresh = 0x7FFFFFFF;  // job number of type 128

// Record types.
inline constexpr DWORD kCtlTerminate = 1;
inline constexpr DWORD kCtlSuspend = 2;
inline constexpr DWORD kCtlResume = 3;
inline constexpr DWORD kCtlResumeContinue = 4;
inline constexpr DWORD kCtlPowerOffTerminate = 5;
inline constexpr DWORD kCtlTimeoutTerminate = 7;
inline constexpr DWORD kCtlStop = 8;
inline constexpr DWORD kCtlDerivedThrown = 16;
inline constexpr DWORD kCtlDerivedStarted = 17;
inline constexpr DWORD kCtlDerivedFinished = 18;
inline constexpr DWORD kCtlDerivedInfo = 19;
inline constexpr DWORD kCtlDerivedExclusiveReleased = 20;
inline constexpr DWORD kCtlDerivedRetrying = 21;
inline constexpr DWORD kCtlTerminateWithCode = 64;
inline constexpr DWORD kCtlRefreshParameters = 128;

inline constexpr WORD kJobBoxIdBoxMask = 0x7FFF;
inline constexpr WORD kJobBoxIdRecovery = 0x8000;

// Any record: the head and the rest of the 512-byte buffer.
struct TV_CONTROL_PIPE_RECORD {
  DWORD JobNo;
  DWORD Type;
  BYTE Body[kControlPipeBufferSize - 8];
};
static_assert(sizeof(TV_CONTROL_PIPE_RECORD) == kControlPipeBufferSize);
static_assert(offsetof(TV_CONTROL_PIPE_RECORD, Type) == 4);
static_assert(offsetof(TV_CONTROL_PIPE_RECORD, Body) == 8);

// Control requests and resume-continue (32 bytes written).
struct TvCtlControlRecord {
  DWORD JobNo;
  DWORD Type;
  DWORD Value;       // exit code for type 64, else 0
  char Machine[20];  // sending machine
};
inline constexpr std::size_t kCtlControlSize = 32;
static_assert(sizeof(TvCtlControlRecord) == kCtlControlSize);
static_assert(offsetof(TvCtlControlRecord, Value) == 8);
static_assert(offsetof(TvCtlControlRecord, Machine) == 12);

// Types 16, 20 and 21 (36 bytes written).
struct TvCtlDerivedRecord {
  DWORD JobNo;
  DWORD Type;
  DWORD DerivedJobNo;
  DWORD JobBoxId;
  char Machine[20];
};
inline constexpr std::size_t kCtlDerivedSize = 36;
static_assert(sizeof(TvCtlDerivedRecord) == kCtlDerivedSize);
static_assert(offsetof(TvCtlDerivedRecord, DerivedJobNo) == 8);
static_assert(offsetof(TvCtlDerivedRecord, JobBoxId) == 12);
static_assert(offsetof(TvCtlDerivedRecord, Machine) == 16);

// Type 17 (304 bytes, coded from 20).
struct TvCtlStartedRecord {
  DWORD JobNo;
  DWORD Type;
  DWORD DerivedJobNo;
  DWORD JobBoxId;
  DWORD StartKind;  // the engines send 0
  char Machine[18];
  char StdoutFile[266];
};
inline constexpr std::size_t kCtlStartedSize = 304;
inline constexpr std::size_t kCtlStartedCodedFrom = 20;
static_assert(sizeof(TvCtlStartedRecord) == kCtlStartedSize);
static_assert(offsetof(TvCtlStartedRecord, DerivedJobNo) == 8);
static_assert(offsetof(TvCtlStartedRecord, JobBoxId) == 12);
static_assert(offsetof(TvCtlStartedRecord, StartKind) == 16);
static_assert(offsetof(TvCtlStartedRecord, Machine) == 20);
static_assert(offsetof(TvCtlStartedRecord, StdoutFile) == 38);

// Type 18 (328 bytes, coded from 44).
struct TvCtlFinishedRecord {
  DWORD JobNo;
  DWORD Type;
  DWORD DerivedJobNo;
  DWORD JobBoxId;
  DWORD EndKind;  // 1 normal end, 2 forcibly ended, 3 start error
  DWORD EndCode;
  DWORD Figures[5];  // the derived job's five running values
  char Machine[18];
  char StdoutFile[266];
};
inline constexpr std::size_t kCtlFinishedSize = 328;
inline constexpr std::size_t kCtlFinishedCodedFrom = 44;
static_assert(sizeof(TvCtlFinishedRecord) == kCtlFinishedSize);
static_assert(offsetof(TvCtlFinishedRecord, DerivedJobNo) == 8);
static_assert(offsetof(TvCtlFinishedRecord, JobBoxId) == 12);
static_assert(offsetof(TvCtlFinishedRecord, EndKind) == 16);
static_assert(offsetof(TvCtlFinishedRecord, EndCode) == 20);
static_assert(offsetof(TvCtlFinishedRecord, Figures) == 24);
static_assert(offsetof(TvCtlFinishedRecord, Machine) == 44);
static_assert(offsetof(TvCtlFinishedRecord, StdoutFile) == 62);

// Type 19 (56 bytes).
struct TvCtlInfoRecord {
  DWORD JobNo;
  DWORD Type;
  DWORD DerivedJobNo;
  DWORD JobBoxId;
  DWORD Figures[5];
  char Machine[20];
};
inline constexpr std::size_t kCtlInfoSize = 56;
static_assert(sizeof(TvCtlInfoRecord) == kCtlInfoSize);
static_assert(offsetof(TvCtlInfoRecord, Figures) == 16);
static_assert(offsetof(TvCtlInfoRecord, Machine) == 36);

// Bytes written for a record type; 0 for an unknown type.
std::size_t ControlRecordSize(DWORD type);

// Codes types 17 and 18 in place (other types stay as they are); returns
// the bytes to write, the record's full size when it does not code, 0 for
// an unknown type.
std::size_t EncodeControlRecord(TV_CONTROL_PIPE_RECORD* rec);
// Expands a received record of `length` bytes in place (types 17 and 18);
// false for a record shorter than its head, an unknown type, a plain record
// shorter than its type's size, or a coded one that is cut short or would
// expand past its record. A type 17 or 18 record of its full size that does
// not expand was sent plain (its coding failed) and is taken as it is.
bool DecodeControlRecord(TV_CONTROL_PIPE_RECORD* rec, std::size_t length);

}  // namespace common
