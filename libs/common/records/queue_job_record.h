// TV_QUEUE_JOB_RECORD, the 4172-byte record of one queued job as a queue
// file holds it (no header, little-endian, texts CP932 NUL-terminated, every
// byte not set is 0); its two serialized forms (packed: body of the
// service-to-service job start 0xFF0008; detail: reply of GETQUEJOBDETAILE);
// and TAV_QUEUEJOB_INFO, the 780-byte record of one queued job in the queue
// list, with its packed entry of the QINFO stream.
//
// TV_QUEUE_JOB_RECORD (offset width name):
//    0 u32 RecordSize (4172)  4 JobNo  8 RootJobNo  12 ParentJobNo  16 BoxNo
//   20 QueueState  24 JobPriority  28 StdoutMode  32 StdInHandle  36 StdOutHandle
//   40 StdErrHandle  44 SubmitterPid  48 StartKind  52 NoParentNotice
//   56 EnvTopPid  60 BoxCount  64 u32[512] BoxNumbers
// 2112 RepeatInterval  2116 RepeatLimit  2120 RepeatEndTime  2124 NoWatch
// 2128 SubmitTime  2132 char[41] UserName  2173 char[16] SubmitMachine
// 2189 char[16] QueueName  2205 char[16] ExecMachine  2221 char[33] BusinessName
// 2254 char[257] Command  2511 Parameters  2768 WorkFolder  3025 EnvFile
// 3282 StdOutFolder  3539 1 byte -  3540 RunJobNo  3544 NestLevel
// 3548 EarlierJobNo  3552 RepeatLastCount  3556 TimeLimit  3560 u16 StartMethod
// 3562 6 bytes -  3568 EndMessageTarget  3572 EventLogReport  3576 ExclusiveFlag
// 3580 ExclusiveCount  3584 char[33]x10 ExclusiveNames
// 3914 char[257] UserStdOutFile  4171 1 byte -
//
// Packed form (offsets in the form; "rec N" = record offset N):
//    0..52 rec 4..56 (14 words)   56..68 rec 2112..2124   72 rec 2128
//   76..92 rec 3540..3556   96 u16 rec 3560   98 6 bytes 0
//  104 rec 3568  108 rec 3572  112 rec 3576
//  116 eleven texts, each u32 length + bytes without terminator:
//      rec 2132, 2173, 2189, 2205, 2221, 2254, 2511, 2768, 3025, 3282, 3914
//  then u32 exclusive count + that many 33-byte name slots,
//  then u32 box count + that many u32 box numbers.
// Detail form: the same with one u32 inserted at 116 (texts from 120).
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "libs/common/records/fields.h"

namespace common {

inline constexpr std::size_t kMaxBoxNumbers = 512;
inline constexpr std::size_t kMaxExclusiveNames = 10;
inline constexpr std::size_t kExclusiveNameSize = 33;

struct TV_QUEUE_JOB_RECORD {
  DWORD RecordSize;  // 4172
  DWORD JobNo;
  DWORD RootJobNo;  // 0 for a job not submitted from a job
  DWORD ParentJobNo;
  DWORD BoxNo;
  DWORD QueueState;  // 7 waiting, 5 submitted held; live state is the element's
  DWORD JobPriority;
  DWORD StdoutMode;  // 1..4, 0 none
  DWORD StdInHandle;
  DWORD StdOutHandle;
  DWORD StdErrHandle;
  DWORD SubmitterPid;
  DWORD StartKind;       // kStartKind* below
  DWORD NoParentNotice;  // 1: the parent is not told; details refused
  DWORD EnvTopPid;       // top process of the outside job environment
  DWORD BoxCount;        // 0..512
  DWORD BoxNumbers[kMaxBoxNumbers];
  DWORD RepeatInterval;  // seconds; carried to the job record's word 80
  DWORD RepeatLimit;     // carried to word 84
  DWORD RepeatEndTime;   // carried to word 92
  DWORD NoWatch;
  DWORD SubmitTime;  // seconds since 1970-01-01 UTC
  char UserName[41];
  char SubmitMachine[16];
  char QueueName[16];
  char ExecMachine[16];   // written when the job starts
  char BusinessName[33];  // also the job's own exclusive resource
  char Command[257];
  char Parameters[257];
  char WorkFolder[257];
  char EnvFile[257];       // submitter's environment-save file
  char StdOutFolder[257];  // the service's standard-output folder at submission
  BYTE Reserved3539;
  DWORD RunJobNo;  // 0; 0xFFFFFFFF held and restored; else the running number
  DWORD NestLevel;
  DWORD EarlierJobNo;     // earlier run this submission runs again
  DWORD RepeatLastCount;  // runs of a repeated job so far
  DWORD TimeLimit;        // run-time limit in minutes; carried to word 244
  WORD StartMethod;       // carried to word 248
  BYTE Reserved3562[6];
  DWORD EndMessageTarget;  // 1 submitting user, 2 every session of the machine
  DWORD EventLogReport;    // bits 1 start, 2 start error, 4 end
  DWORD ExclusiveFlag;
  DWORD ExclusiveCount;  // 0..10
  char ExclusiveNames[kMaxExclusiveNames][kExclusiveNameSize];
  char UserStdOutFile[257];  // standard-output file named at submission
  BYTE Reserved4171;
};

inline constexpr std::size_t kQueueJobRecordSize = 4172;

static_assert(sizeof(TV_QUEUE_JOB_RECORD) == kQueueJobRecordSize);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, RecordSize) == 0);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, JobNo) == 4);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, RootJobNo) == 8);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, ParentJobNo) == 12);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, BoxNo) == 16);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, QueueState) == 20);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, JobPriority) == 24);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, StdoutMode) == 28);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, StdInHandle) == 32);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, StdOutHandle) == 36);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, StdErrHandle) == 40);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, SubmitterPid) == 44);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, StartKind) == 48);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, NoParentNotice) == 52);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, EnvTopPid) == 56);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, BoxCount) == 60);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, BoxNumbers) == 64);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, RepeatInterval) == 2112);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, RepeatLimit) == 2116);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, RepeatEndTime) == 2120);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, NoWatch) == 2124);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, SubmitTime) == 2128);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, UserName) == 2132);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, SubmitMachine) == 2173);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, QueueName) == 2189);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, ExecMachine) == 2205);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, BusinessName) == 2221);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, Command) == 2254);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, Parameters) == 2511);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, WorkFolder) == 2768);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, EnvFile) == 3025);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, StdOutFolder) == 3282);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, Reserved3539) == 3539);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, RunJobNo) == 3540);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, NestLevel) == 3544);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, EarlierJobNo) == 3548);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, RepeatLastCount) == 3552);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, TimeLimit) == 3556);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, StartMethod) == 3560);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, Reserved3562) == 3562);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, EndMessageTarget) == 3568);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, EventLogReport) == 3572);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, ExclusiveFlag) == 3576);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, ExclusiveCount) == 3580);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, ExclusiveNames) == 3584);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, UserStdOutFile) == 3914);
static_assert(offsetof(TV_QUEUE_JOB_RECORD, Reserved4171) == 4171);

// Start kinds (record offset 48).
inline constexpr DWORD kStartKindOrdinary = 0;
inline constexpr DWORD kStartKindSchedule = 1;
inline constexpr DWORD kStartKindRepeatPriority = 2;  // start time has priority
inline constexpr DWORD kStartKindRepeatLate = 3;      // lost that priority

// RunJobNo of a held job restored at start.
inline constexpr DWORD kRunJobNoRestoredHeld = 0xFFFFFFFFu;

// States of a queued job (the queue element's state; offset 20 of the file
// holds 7 from the submission).
inline constexpr DWORD kQueueStateRunning = 0;
inline constexpr DWORD kQueueStateSuspendedRunning = 4;
inline constexpr DWORD kQueueStateSuspended = 5;
inline constexpr DWORD kQueueStateWaiting = 7;
inline constexpr DWORD kQueueStateHeld = 8;
inline constexpr DWORD kQueueStateStartRequested = 9;
inline constexpr DWORD kQueueStateExclusiveWait = 10;
inline constexpr DWORD kQueueStateRetryWait = 11;

// The fixed part of the packed form.
struct TV_QUEUE_JOB_PACKED_HEAD {
  DWORD JobNo;  // rec 4
  DWORD RootJobNo;
  DWORD ParentJobNo;
  DWORD BoxNo;
  DWORD QueueState;
  DWORD JobPriority;
  DWORD StdoutMode;
  DWORD StdInHandle;
  DWORD StdOutHandle;
  DWORD StdErrHandle;
  DWORD SubmitterPid;
  DWORD StartKind;
  DWORD NoParentNotice;
  DWORD EnvTopPid;       // rec 56
  DWORD RepeatInterval;  // rec 2112
  DWORD RepeatLimit;
  DWORD RepeatEndTime;
  DWORD NoWatch;
  DWORD SubmitTime;  // rec 2128
  DWORD RunJobNo;    // rec 3540
  DWORD NestLevel;
  DWORD EarlierJobNo;
  DWORD RepeatLastCount;
  DWORD TimeLimit;   // rec 3556
  WORD StartMethod;  // rec 3560
  BYTE Reserved98[6];
  DWORD EndMessageTarget;  // rec 3568
  DWORD EventLogReport;
  DWORD ExclusiveFlag;  // rec 3576
};

inline constexpr std::size_t kPackedTextsOffset = 116;
inline constexpr std::size_t kDetailTextsOffset = 120;
inline constexpr std::size_t kQueueJobTextCount = 11;

static_assert(sizeof(TV_QUEUE_JOB_PACKED_HEAD) == kPackedTextsOffset);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, JobNo) == 0);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, RootJobNo) == 4);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, ParentJobNo) == 8);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, BoxNo) == 12);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, QueueState) == 16);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, JobPriority) == 20);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, StdoutMode) == 24);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, StdInHandle) == 28);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, StdOutHandle) == 32);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, StdErrHandle) == 36);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, SubmitterPid) == 40);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, StartKind) == 44);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, NoParentNotice) == 48);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, EnvTopPid) == 52);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, RepeatInterval) == 56);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, RepeatLimit) == 60);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, RepeatEndTime) == 64);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, NoWatch) == 68);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, SubmitTime) == 72);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, RunJobNo) == 76);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, NestLevel) == 80);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, EarlierJobNo) == 84);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, RepeatLastCount) == 88);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, TimeLimit) == 92);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, StartMethod) == 96);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, Reserved98) == 98);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, EndMessageTarget) == 104);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, EventLogReport) == 108);
static_assert(offsetof(TV_QUEUE_JOB_PACKED_HEAD, ExclusiveFlag) == 112);

// Largest packed form: head, eleven full texts with their lengths, ten
// names, 512 box numbers. The detail form is 4 bytes longer.
inline constexpr std::size_t kQueueJobPackedMax = kPackedTextsOffset + 4 * kQueueJobTextCount +
                                                  (40 + 15 + 15 + 15 + 32 + 6 * 256) + 4 +
                                                  kMaxExclusiveNames * kExclusiveNameSize + 4 + 4 * kMaxBoxNumbers;
inline constexpr std::size_t kQueueJobDetailMax = kQueueJobPackedMax + 4;

// Writes the packed form; returns its length, or 0 when `out` is too small.
// A text is written up to its terminator (at most its width less one), and
// no more names or box numbers than the record holds.
std::size_t PackQueueJobRecord(std::span<BYTE> out, const TV_QUEUE_JOB_RECORD& rec);
// The detail form; the word at 116 is written as 0.
std::size_t ConvertQueueJobToDetail(std::span<BYTE> out, const TV_QUEUE_JOB_RECORD& rec);

// Reads a packed (or detail) form into a zeroed record with RecordSize 4172.
// Refuses (false, *rec untouched) a form that is cut short, a text that does
// not fit its field with its terminator, more than 10 names or a name
// without terminator, more than 512 box numbers. Bytes behind the box list
// are ignored.
bool UnpackQueueJobRecord(TV_QUEUE_JOB_RECORD* rec, std::span<const BYTE> packed);
bool UnpackQueueJobDetail(TV_QUEUE_JOB_RECORD* rec, std::span<const BYTE> detail);

// Turns a detail form into the packed form (drops the word at 116); returns
// the packed length, or 0 when the detail is shorter than its head or `out`
// too small.
std::size_t ConvertDetailToPacked(std::span<BYTE> out, std::span<const BYTE> detail);

// TAV_QUEUEJOB_INFO, one queued job of the queue list (780 bytes).
//    0 Size (780)  4 8 spare  12 JobNo  16 RootJobNo  20 ParentJobNo  24 BoxNo
//   28 State  32 JobPriority  36 EntryTime  40 char[41] UserName
//   81 char[16] SubmitMachine  97 char[16] QueueName  113 char[16] ExecMachine
//  129 char[33] BusinessName  162 char[257] Command  419 u8 StartPending
//  420 ExclusiveFlag  424 ExclusiveCount  428 char[33]x10 ExclusiveNames
//  758 2 spare  760 StartKind  764 16 spare
struct TAV_QUEUEJOB_INFO {
  LONG Size;
  LONG Reserved4[2];
  LONG JobNo;
  LONG RootJobNo;
  LONG ParentJobNo;
  LONG BoxNo;
  LONG State;  // 7 and 8: waiting in the queue
  LONG JobPriority;
  LONG EntryTime;  // entered the queue; SubmitTime for start kinds 2 and 3
  char UserName[41];
  char SubmitMachine[16];
  char QueueName[16];
  char ExecMachine[16];
  char BusinessName[33];
  char Command[257];
  BYTE StartPending;  // 1 from the dispatcher's start until the job's end
  LONG ExclusiveFlag;
  LONG ExclusiveCount;
  char ExclusiveNames[kMaxExclusiveNames][kExclusiveNameSize];
  BYTE Reserved758[2];
  LONG StartKind;
  BYTE Reserved764[16];
};

inline constexpr std::size_t kQueueJobInfoSize = 780;

static_assert(sizeof(TAV_QUEUEJOB_INFO) == kQueueJobInfoSize);
static_assert(offsetof(TAV_QUEUEJOB_INFO, Size) == 0);
static_assert(offsetof(TAV_QUEUEJOB_INFO, Reserved4) == 4);
static_assert(offsetof(TAV_QUEUEJOB_INFO, JobNo) == 12);
static_assert(offsetof(TAV_QUEUEJOB_INFO, RootJobNo) == 16);
static_assert(offsetof(TAV_QUEUEJOB_INFO, ParentJobNo) == 20);
static_assert(offsetof(TAV_QUEUEJOB_INFO, BoxNo) == 24);
static_assert(offsetof(TAV_QUEUEJOB_INFO, State) == 28);
static_assert(offsetof(TAV_QUEUEJOB_INFO, JobPriority) == 32);
static_assert(offsetof(TAV_QUEUEJOB_INFO, EntryTime) == 36);
static_assert(offsetof(TAV_QUEUEJOB_INFO, UserName) == 40);
static_assert(offsetof(TAV_QUEUEJOB_INFO, SubmitMachine) == 81);
static_assert(offsetof(TAV_QUEUEJOB_INFO, QueueName) == 97);
static_assert(offsetof(TAV_QUEUEJOB_INFO, ExecMachine) == 113);
static_assert(offsetof(TAV_QUEUEJOB_INFO, BusinessName) == 129);
static_assert(offsetof(TAV_QUEUEJOB_INFO, Command) == 162);
static_assert(offsetof(TAV_QUEUEJOB_INFO, StartPending) == 419);
static_assert(offsetof(TAV_QUEUEJOB_INFO, ExclusiveFlag) == 420);
static_assert(offsetof(TAV_QUEUEJOB_INFO, ExclusiveCount) == 424);
static_assert(offsetof(TAV_QUEUEJOB_INFO, ExclusiveNames) == 428);
static_assert(offsetof(TAV_QUEUEJOB_INFO, Reserved758) == 758);
static_assert(offsetof(TAV_QUEUEJOB_INFO, StartKind) == 760);
static_assert(offsetof(TAV_QUEUEJOB_INFO, Reserved764) == 764);

// Packed entry of the QINFO stream (the detail form's shape):
//   0 JobNo 4 RootJobNo 8 ParentJobNo 12 BoxNo 16 State 20 JobPriority
//   44 StartKind 72 EntryTime 112 ExclusiveFlag 116 u8 StartPending
//   (every other byte up to 120 zero); 120 six texts with length prefix
//   (user, submitting machine, queue, executing machine, business name,
//   command), five texts of length 0; u32 exclusive count and the names in
//   33-byte slots; a final u32 0.
inline constexpr std::size_t kQueueInfoEntryMax =
    kDetailTextsOffset + 4 * 11 + (40 + 15 + 15 + 15 + 32 + 256) + 4 + kMaxExclusiveNames * kExclusiveNameSize + 4;

// Builds the entry; returns its length, or 0 when `out` is too small.
std::size_t ConvertQueueJobToQInfo(std::span<BYTE> out, const TAV_QUEUEJOB_INFO& info);
// Reads an entry into a zeroed record with Size 780; refuses (false, *info
// untouched) a cut entry, texts that do not fit, more than 10 names or a
// name without terminator. The five texts behind the command are skipped.
bool UnpackQueueJobInfo(TAV_QUEUEJOB_INFO* info, std::span<const BYTE> entry);

// Queue file names: "JOB%10d" (job number right-aligned in ten characters),
// the failover file "FOJOB%10d".
inline constexpr char kQueueFilePrefixFailover[] = "FO";
std::string QueueFileName(DWORD job_no, std::string_view prefix = {});

}  // namespace common
