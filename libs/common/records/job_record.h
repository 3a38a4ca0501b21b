// The job record tagTAV_LOGINFO (1428 bytes) that describes one job from its
// start to its end: kept per running job, written to the job log, sent
// between operation services and returned to clients; and the job log's
// header record tagTAV_LOGHEDREC (the first 40 bytes of the log file).
// Little-endian, texts CP932 NUL-terminated in their fields, a new record is
// all zero.
//
// tagTAV_LOGINFO (offset width name):
//    0 u16 RecordSize      2 u16 JobFlags        4 u16 BoxNo
//    6 u16 JobNetRevision  8 u16 -              10 u16 HasChildren
//   12 4 bytes -          16 u32 LinkId         20 u32 ConditionResult
//   24 u32 JobNo          28 u32 RootJobNo      32 u32 ParentJobNo
//   36 u32 Unsent         40 u32 ExitCode       44 u32 Status
//   48 u32 Priority       52 u32 MinWorkingSet  56 u32 MaxWorkingSet
//   60 u32 UserTime       64 u32 KernelTime     68 u32 TotalTime
//   72 u32 KernelPercent  76 u32 UserPercent    80 u32 RepeatInterval
//   84 u32 RepeatLimit    88 u32 RepeatCount    92 u32 RepeatEndTime
//   96 u32 StartTime     100 u32 EndTime       104 u32 ElapsedTime
//  108 u8 NoParentFlag   109 char[5] EventId   114 char[41] UserName
//  155 char[16] SubmitMachine  171 char[16] QueueName  187 char[16] ExecMachine
//  203 char[33] BusinessName   236 u32 EarlierJobNo    240 u32 NoQueue
//  244 u32 TimeLimit     248 u16 StartMethod   250 10 bytes -
//  260 char[257] Command       517 char[257] WorkFolder
//  774 char[257] OutputFile   1031 char[257] Parameters
// 1288 u32 ConditionCode 1292 64 bytes ConditionText1 (branch result bits)
// 1356 64 bytes ConditionText2 (branch evaluated bits)   1420 8 bytes -
#pragma once

#include <cstddef>
#include <cstring>

#include "libs/common/records/fields.h"

namespace common {

struct tagTAV_LOGINFO {
  WORD RecordSize;      // 766 + strlen(OutputFile) + 1 + strlen(Parameters) + 1
  WORD JobFlags;        // kJobFlag* below
  WORD BoxNo;           // job-net box number, 0 for a plain job
  WORD JobNetRevision;  // engine's job-net value, carried unchanged
  WORD Reserved8;
  WORD HasChildren;  // 1 once a derived job was started
  BYTE Reserved12[4];
  DWORD LinkId;           // root job's (outside environment's) process id
  DWORD ConditionResult;  // branch summary word of a CONDITION notice
  DWORD JobNo;
  DWORD RootJobNo;
  DWORD ParentJobNo;
  DWORD Unsent;    // 1 while a running machine holds it undelivered
  DWORD ExitCode;  // signed
  DWORD Status;    // kJobStatus* below
  DWORD Priority;  // from the queue job record's priority
  DWORD MinWorkingSet;
  DWORD MaxWorkingSet;
  DWORD UserTime;
  DWORD KernelTime;
  DWORD TotalTime;
  DWORD KernelPercent;
  DWORD UserPercent;
  DWORD RepeatInterval;  // queue job record word 2112
  DWORD RepeatLimit;     // queue job record word 2116
  DWORD RepeatCount;
  DWORD RepeatEndTime;  // queue job record word 2120
  DWORD StartTime;      // seconds since 1970-01-01 UTC
  DWORD EndTime;
  DWORD ElapsedTime;
  BYTE NoParentFlag;  // 1: the parent is not told (packed flag 0x10000)
  char EventId[5];
  char UserName[41];
  char SubmitMachine[16];
  char QueueName[16];
  char ExecMachine[16];
  char BusinessName[33];
  DWORD EarlierJobNo;  // queue job record word 3548
  DWORD NoQueue;       // 1 for a job without a job queue
  DWORD TimeLimit;     // minutes, queue job record word 3556
  WORD StartMethod;    // queue job record word 3560
  BYTE Reserved250[10];
  char Command[257];
  char WorkFolder[257];
  char OutputFile[257];
  char Parameters[257];
  DWORD ConditionCode;  // number of #DIVERGE boxes
  BYTE ConditionText1[64];
  BYTE ConditionText2[64];
  BYTE Reserved1420[8];
};

inline constexpr std::size_t kJobRecordSize = 1428;
inline constexpr WORD kJobRecordBaseSize = 766;

static_assert(sizeof(tagTAV_LOGINFO) == kJobRecordSize);
static_assert(offsetof(tagTAV_LOGINFO, RecordSize) == 0);
static_assert(offsetof(tagTAV_LOGINFO, JobFlags) == 2);
static_assert(offsetof(tagTAV_LOGINFO, BoxNo) == 4);
static_assert(offsetof(tagTAV_LOGINFO, JobNetRevision) == 6);
static_assert(offsetof(tagTAV_LOGINFO, Reserved8) == 8);
static_assert(offsetof(tagTAV_LOGINFO, HasChildren) == 10);
static_assert(offsetof(tagTAV_LOGINFO, Reserved12) == 12);
static_assert(offsetof(tagTAV_LOGINFO, LinkId) == 16);
static_assert(offsetof(tagTAV_LOGINFO, ConditionResult) == 20);
static_assert(offsetof(tagTAV_LOGINFO, JobNo) == 24);
static_assert(offsetof(tagTAV_LOGINFO, RootJobNo) == 28);
static_assert(offsetof(tagTAV_LOGINFO, ParentJobNo) == 32);
static_assert(offsetof(tagTAV_LOGINFO, Unsent) == 36);
static_assert(offsetof(tagTAV_LOGINFO, ExitCode) == 40);
static_assert(offsetof(tagTAV_LOGINFO, Status) == 44);
static_assert(offsetof(tagTAV_LOGINFO, Priority) == 48);
static_assert(offsetof(tagTAV_LOGINFO, MinWorkingSet) == 52);
static_assert(offsetof(tagTAV_LOGINFO, MaxWorkingSet) == 56);
static_assert(offsetof(tagTAV_LOGINFO, UserTime) == 60);
static_assert(offsetof(tagTAV_LOGINFO, KernelTime) == 64);
static_assert(offsetof(tagTAV_LOGINFO, TotalTime) == 68);
static_assert(offsetof(tagTAV_LOGINFO, KernelPercent) == 72);
static_assert(offsetof(tagTAV_LOGINFO, UserPercent) == 76);
static_assert(offsetof(tagTAV_LOGINFO, RepeatInterval) == 80);
static_assert(offsetof(tagTAV_LOGINFO, RepeatLimit) == 84);
static_assert(offsetof(tagTAV_LOGINFO, RepeatCount) == 88);
static_assert(offsetof(tagTAV_LOGINFO, RepeatEndTime) == 92);
static_assert(offsetof(tagTAV_LOGINFO, StartTime) == 96);
static_assert(offsetof(tagTAV_LOGINFO, EndTime) == 100);
static_assert(offsetof(tagTAV_LOGINFO, ElapsedTime) == 104);
static_assert(offsetof(tagTAV_LOGINFO, NoParentFlag) == 108);
static_assert(offsetof(tagTAV_LOGINFO, EventId) == 109);
static_assert(offsetof(tagTAV_LOGINFO, UserName) == 114);
static_assert(offsetof(tagTAV_LOGINFO, SubmitMachine) == 155);
static_assert(offsetof(tagTAV_LOGINFO, QueueName) == 171);
static_assert(offsetof(tagTAV_LOGINFO, ExecMachine) == 187);
static_assert(offsetof(tagTAV_LOGINFO, BusinessName) == 203);
static_assert(offsetof(tagTAV_LOGINFO, EarlierJobNo) == 236);
static_assert(offsetof(tagTAV_LOGINFO, NoQueue) == 240);
static_assert(offsetof(tagTAV_LOGINFO, TimeLimit) == 244);
static_assert(offsetof(tagTAV_LOGINFO, StartMethod) == 248);
static_assert(offsetof(tagTAV_LOGINFO, Reserved250) == 250);
static_assert(offsetof(tagTAV_LOGINFO, Command) == 260);
static_assert(offsetof(tagTAV_LOGINFO, WorkFolder) == 517);
static_assert(offsetof(tagTAV_LOGINFO, OutputFile) == 774);
static_assert(offsetof(tagTAV_LOGINFO, Parameters) == 1031);
static_assert(offsetof(tagTAV_LOGINFO, ConditionCode) == 1288);
static_assert(offsetof(tagTAV_LOGINFO, ConditionText1) == 1292);
static_assert(offsetof(tagTAV_LOGINFO, ConditionText2) == 1356);
static_assert(offsetof(tagTAV_LOGINFO, Reserved1420) == 1420);

// Status codes; other values come from the engine unchanged.
inline constexpr DWORD kJobStatusRunning = 0;
inline constexpr DWORD kJobStatusFinished = 1;
inline constexpr DWORD kJobStatusTerminated = 2;
inline constexpr DWORD kJobStatusStartError = 3;
inline constexpr DWORD kJobStatusEventWait = 4;
inline constexpr DWORD kJobStatusSuspended = 5;
inline constexpr DWORD kJobStatusEventReceived = 6;
inline constexpr DWORD kJobStatusStartRequested = 9;
inline constexpr DWORD kJobStatusExclusiveWait = 10;
inline constexpr DWORD kJobStatusRetryWait = 12;
inline constexpr DWORD kJobStatusStopped = 13;
inline constexpr DWORD kJobStatusStopping = 14;
inline constexpr DWORD kJobStatusUnknown = 127;

// Statuses the job-log check at start counts as still active.
constexpr bool JobStatusStillActive(DWORD s) {
  return s == 0 || s == 4 || s == 5 || s == 6 || s == 10 || s == 12 || s == 14 || s == 15;
}

// JobFlags bits.
inline constexpr WORD kJobFlagTypeMask = 0x000F;  // job type from the engine
inline constexpr WORD kJobTypeJobNet = 5;
inline constexpr WORD kJobFlagExclusive = 0x0010;  // holds its exclusive resource
inline constexpr WORD kJobFlagReportEnd = 0x0020;  // with kJobFlagScheduled
inline constexpr WORD kJobFlagReportStartError = 0x0040;
inline constexpr WORD kJobFlagReportStart = 0x0080;
inline constexpr WORD kJobFlagMessageMachine = 0x0100;  // every session of the machine
inline constexpr WORD kJobFlagMessageUser = 0x0200;     // the submitting user
inline constexpr WORD kJobFlagStdoutMask = 0x1C00;      // 3 + stdout mode 1..4 in bits 10-12
inline constexpr WORD kJobFlagRepeat = 0x4000;
inline constexpr WORD kJobFlagScheduled = 0x8000;  // start kind 1, 2 or 3

// Bits 10-12 for a standard-output mode: 0x1000, 0x1400, 0x1800, 0x1C00 for
// modes 1 to 4, 0 for any other mode.
constexpr WORD JobFlagsForStdoutMode(DWORD mode) {
  return (mode >= 1 && mode <= 4) ? static_cast<WORD>((3 + mode) << 10) : WORD{0};
}

// Jobs that can be stopped and keep their queue file at the queue root.
constexpr bool JobKeepsQueueFile(WORD flags) {
  return (flags & kJobFlagRepeat) != 0 || (flags & kJobFlagTypeMask) == kJobTypeJobNet;
}

// RecordSize as the service computes it from the two variable texts.
inline WORD JobRecordSizeOf(const tagTAV_LOGINFO& r) {
  return static_cast<WORD>(kJobRecordBaseSize + FieldText(r.OutputFile).size() + 1 + FieldText(r.Parameters).size() +
                           1);
}

// Job log file: a 2048-byte header block, then slots of 2048 bytes holding
// one tagTAV_LOGINFO each, in blocks of 1000 slots.
//
// tagTAV_LOGHEDREC (offset width field):
//    0 u32 RecordCount   4 i32 StartSeekPos   8 i32 NextSeekPos
//   12 u32 ReservedFlag 16 u32 ReservedPos   20 char[6] CreateVersion
//   26 char[6] CurrentVersion  32 u32 MaxRecordCount  36 u16 SlotSize  38 2 zero
struct tagTAV_LOGHEDREC {
  DWORD RecordCount;      // slots in use
  LONG StartSeekPos;      // oldest record; 2048 until the log wraps
  LONG NextSeekPos;       // where the next new record goes
  DWORD ReservedFlag;     // written 0
  DWORD ReservedPos;      // written 0
  char CreateVersion[6];  // "NN.NN"; read as "04.00" when empty
  char CurrentVersion[6];
  DWORD MaxRecordCount;  // ring size; 0 in files of older versions
  WORD SlotSize;         // 2048; read as 1280 when 0
  BYTE Reserved38[2];
};

inline constexpr std::size_t kLogHeaderSize = 40;
inline constexpr std::size_t kLogHeaderBlockSize = 2048;
inline constexpr std::size_t kLogSlotSize = 2048;
inline constexpr std::size_t kLogOldSlotSize = 1280;
inline constexpr std::size_t kLogSlotsPerBlock = 1000;
inline constexpr std::size_t kLogBlockSize = kLogSlotSize * kLogSlotsPerBlock;  // 2,048,000
inline constexpr char kLogDefaultVersion[] = "04.00";

static_assert(sizeof(tagTAV_LOGHEDREC) == kLogHeaderSize);
static_assert(offsetof(tagTAV_LOGHEDREC, RecordCount) == 0);
static_assert(offsetof(tagTAV_LOGHEDREC, StartSeekPos) == 4);
static_assert(offsetof(tagTAV_LOGHEDREC, NextSeekPos) == 8);
static_assert(offsetof(tagTAV_LOGHEDREC, ReservedFlag) == 12);
static_assert(offsetof(tagTAV_LOGHEDREC, ReservedPos) == 16);
static_assert(offsetof(tagTAV_LOGHEDREC, CreateVersion) == 20);
static_assert(offsetof(tagTAV_LOGHEDREC, CurrentVersion) == 26);
static_assert(offsetof(tagTAV_LOGHEDREC, MaxRecordCount) == 32);
static_assert(offsetof(tagTAV_LOGHEDREC, SlotSize) == 36);
static_assert(offsetof(tagTAV_LOGHEDREC, Reserved38) == 38);
static_assert(kJobRecordSize <= kLogSlotSize);

}  // namespace common
