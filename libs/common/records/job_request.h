// TV_JOB_REQUEST, the start of one job that the operation service hands to
// the job control engine (TvExecJob, TvExecJob2). It is an in-process record:
// 47 consecutive slots whose strings and arrays point into the caller's
// memory and stay valid only during the call. Other code names its fields by
// slot number or by the byte offset 4 x slot of the 32-bit form (slot 17 =
// offset 68, the linked mode); kJobRequestImageSize is that form's size.
// Here every slot is 8 bytes wide, so a pointer fits and slot n sits at
// 8 x n; a null or empty string means "not given".
//
// slot offset  field
//   0    0  ServerName           23   92  ThrowFlags (low byte)
//   1    4  ParentLevel          24   96  SecondLimit
//   2    8  JobNo                25  100  ExclusiveFlag (low byte)
//   3   12  ParentJobNo          26  104  StatusValue
//   4   16  RootJobNo            27  108  ExecutedBoxCount
//   5   20  RootJobPid           28  112  ExecutedBoxes
//   6   24  LinkedPid            29  116  EnvFile
//   7   28  JobBoxId             30  120  RepeatInterval
//   8   32  Priority             31  124  RepeatLimit
//   9   36  StdoutMode (low byte)  32 128  RepeatEndTime
//  10   40  SysStdoutFolder      33  132  RepeatDone
//  11   44  UserStdoutFile       34  136  NoWatch (low byte)
//  12   48  StdInHandle          35  140  UserName
//  13   52  StdOutHandle         36  144  MachineName
//  14   56  StdErrHandle         37  148  QueueName
//  15   60  SubmitterPid         38  152  Flags (low byte)
//  16   64  RepeatKind (low byte)  39 156  ParentMachine
//  17   68  LinkedMode (low byte)  40 160  BusinessName
//  18   72  TimeLimit (minutes)  41  164  Command
//  19   76  StartMethod (low 16) 42  168  Parameters
//  20   80  Reserved             43  172  WorkFolder
//  21   84  CpuTimeLimit         44  176  ExclusiveCount
//  22   88  OptionValue (low byte) 45 180 ExclusiveNames (33-byte slots)
//                                46  184  RunningMachine
#pragma once

#include <cstddef>

#include "libs/common/records/fields.h"

namespace common {

struct TV_JOB_REQUEST {
  alignas(8) const char* ServerName;  // server the job reports to
  alignas(8) LONG ParentLevel;        // the job's level is this + 1
  alignas(8) DWORD JobNo;
  alignas(8) DWORD ParentJobNo;
  alignas(8) DWORD RootJobNo;
  alignas(8) DWORD RootJobPid;
  alignas(8) DWORD LinkedPid;  // watched instead of started
  alignas(8) DWORD JobBoxId;
  alignas(8) LONG Priority;
  alignas(8) DWORD StdoutMode;  // bits 0-3 kind 0..4, 0x10 inherited
  alignas(8) const char* SysStdoutFolder;
  alignas(8) const char* UserStdoutFile;
  alignas(8) DWORD StdInHandle;
  alignas(8) DWORD StdOutHandle;
  alignas(8) DWORD StdErrHandle;
  alignas(8) DWORD SubmitterPid;
  alignas(8) DWORD RepeatKind;   // 0 none, 1..3
  alignas(8) DWORD LinkedMode;   // 1: an outside process only watched
  alignas(8) LONG TimeLimit;     // minutes of elapsed time, 0 none
  alignas(8) DWORD StartMethod;  // 0 by setting, 1 direct, 2 job daemon
  alignas(8) DWORD Reserved;
  alignas(8) LONG CpuTimeLimit;
  alignas(8) DWORD OptionValue;
  alignas(8) DWORD ThrowFlags;
  alignas(8) LONG SecondLimit;
  alignas(8) DWORD ExclusiveFlag;
  alignas(8) LONG StatusValue;
  alignas(8) DWORD ExecutedBoxCount;
  alignas(8) const LONG* ExecutedBoxes;
  alignas(8) const char* EnvFile;
  alignas(8) LONG RepeatInterval;
  alignas(8) LONG RepeatLimit;
  alignas(8) LONG RepeatEndTime;
  alignas(8) LONG RepeatDone;
  alignas(8) DWORD NoWatch;
  alignas(8) const char* UserName;
  alignas(8) const char* MachineName;
  alignas(8) const char* QueueName;
  alignas(8) DWORD Flags;  // kJobRequestFlag* below
  alignas(8) const char* ParentMachine;
  alignas(8) const char* BusinessName;
  alignas(8) const char* Command;
  alignas(8) const char* Parameters;
  alignas(8) const char* WorkFolder;
  alignas(8) DWORD ExclusiveCount;        // names used only for 1..10
  alignas(8) const char* ExclusiveNames;  // count x 33 bytes
  alignas(8) const char* RunningMachine;
};

inline constexpr std::size_t kJobRequestSlots = 47;
inline constexpr std::size_t kJobRequestSlotBytes = 8;
inline constexpr std::size_t kJobRequestImageSize = 188;  // 47 x 4
static_assert(kJobRequestImageSize == 4 * kJobRequestSlots);

// Slot of a field; the 32-bit offset is 4 x the slot.
#define TV_JOB_REQUEST_SLOT(field, slot) static_assert(offsetof(TV_JOB_REQUEST, field) == (slot)*kJobRequestSlotBytes)
TV_JOB_REQUEST_SLOT(ServerName, 0);
TV_JOB_REQUEST_SLOT(ParentLevel, 1);
TV_JOB_REQUEST_SLOT(JobNo, 2);
TV_JOB_REQUEST_SLOT(ParentJobNo, 3);
TV_JOB_REQUEST_SLOT(RootJobNo, 4);
TV_JOB_REQUEST_SLOT(RootJobPid, 5);
TV_JOB_REQUEST_SLOT(LinkedPid, 6);
TV_JOB_REQUEST_SLOT(JobBoxId, 7);
TV_JOB_REQUEST_SLOT(Priority, 8);
TV_JOB_REQUEST_SLOT(StdoutMode, 9);
TV_JOB_REQUEST_SLOT(SysStdoutFolder, 10);
TV_JOB_REQUEST_SLOT(UserStdoutFile, 11);
TV_JOB_REQUEST_SLOT(StdInHandle, 12);
TV_JOB_REQUEST_SLOT(StdOutHandle, 13);
TV_JOB_REQUEST_SLOT(StdErrHandle, 14);
TV_JOB_REQUEST_SLOT(SubmitterPid, 15);
TV_JOB_REQUEST_SLOT(RepeatKind, 16);
TV_JOB_REQUEST_SLOT(LinkedMode, 17);
TV_JOB_REQUEST_SLOT(TimeLimit, 18);
TV_JOB_REQUEST_SLOT(StartMethod, 19);
TV_JOB_REQUEST_SLOT(Reserved, 20);
TV_JOB_REQUEST_SLOT(CpuTimeLimit, 21);
TV_JOB_REQUEST_SLOT(OptionValue, 22);
TV_JOB_REQUEST_SLOT(ThrowFlags, 23);
TV_JOB_REQUEST_SLOT(SecondLimit, 24);
TV_JOB_REQUEST_SLOT(ExclusiveFlag, 25);
TV_JOB_REQUEST_SLOT(StatusValue, 26);
TV_JOB_REQUEST_SLOT(ExecutedBoxCount, 27);
TV_JOB_REQUEST_SLOT(ExecutedBoxes, 28);
TV_JOB_REQUEST_SLOT(EnvFile, 29);
TV_JOB_REQUEST_SLOT(RepeatInterval, 30);
TV_JOB_REQUEST_SLOT(RepeatLimit, 31);
TV_JOB_REQUEST_SLOT(RepeatEndTime, 32);
TV_JOB_REQUEST_SLOT(RepeatDone, 33);
TV_JOB_REQUEST_SLOT(NoWatch, 34);
TV_JOB_REQUEST_SLOT(UserName, 35);
TV_JOB_REQUEST_SLOT(MachineName, 36);
TV_JOB_REQUEST_SLOT(QueueName, 37);
TV_JOB_REQUEST_SLOT(Flags, 38);
TV_JOB_REQUEST_SLOT(ParentMachine, 39);
TV_JOB_REQUEST_SLOT(BusinessName, 40);
TV_JOB_REQUEST_SLOT(Command, 41);
TV_JOB_REQUEST_SLOT(Parameters, 42);
TV_JOB_REQUEST_SLOT(WorkFolder, 43);
TV_JOB_REQUEST_SLOT(ExclusiveCount, 44);
TV_JOB_REQUEST_SLOT(ExclusiveNames, 45);
TV_JOB_REQUEST_SLOT(RunningMachine, 46);
#undef TV_JOB_REQUEST_SLOT
static_assert(sizeof(TV_JOB_REQUEST) == kJobRequestSlots * kJobRequestSlotBytes);

// Flags (slot 38).
inline constexpr DWORD kJobRequestFlagCommonQueue = 0x1;  // job of a common queue
inline constexpr DWORD kJobRequestFlagQueued = 0x2;       // carried into the notices
inline constexpr DWORD kJobRequestFlagNqs = 0x4;          // runs through the NQS linkage

}  // namespace common
