// One entry of the job-log list stream (ENUMLOG): the operation service packs
// a job record (short or long layout) or a queued job into it, and the client
// library decodes it into its list record. Little-endian, every byte not set
// is 0; the u16 length word counts itself.
//
// Entry (offset width name):
//    0 u16 Length     2 u16 0          4 u32 Flags (low half: job flags,
//                                        0x10000 no parent, 0x20000 children)
//    8 u16 BoxNo     10 u16 JobNetRevision  12 u32 JobNo
//   16..84 17 u32, job record offsets 40..108 (ExitCode .. ElapsedTime)
//   84 u32 EarlierJobNo   88 u32 TimeLimit   92 u16 StartMethod   94 6 bytes 0
// Long layout only:
//  100 u32 ConditionCode  104 64 bytes ConditionText1  168 64 bytes
//      ConditionText2  232 6 bytes (job record bytes 1420..1425)
// Then, from 100 (short) or 238 (long), ten NUL-terminated texts: EventId,
// UserName, SubmitMachine, QueueName, ExecMachine, BusinessName, Command,
// WorkFolder, OutputFile, Parameters.
// Length = end of the texts - 100 + 104 (short) or + 240 (long); the bytes
// past the texts up to Length are 0.
//
// A queued job always takes the long layout with no long fields: flags 8
// exclusive, 0x8000 scheduled start; BoxNo keeps the low 15 bits and the top
// bit of the job's box number in bit 15; State at 20, priority at 24, entry
// time at 72; EventId, WorkFolder, OutputFile and Parameters empty.
#pragma once

#include <cstddef>
#include <span>

#include "libs/common/records/fields.h"
#include "libs/common/records/job_record.h"
#include "libs/common/records/queue_job_record.h"

namespace common {

// The ENUMLOG request, 28 bytes: the list's key job number, the number it
// starts from, the most entries wanted, a start date (year << 16 | month << 8
// | day, 0 none), the kind of list, the order (1 newest first) and what the
// key matches.
struct TvapiEnumLogRequest {
  DWORD Key, Start, MaxCount, Date, Kind, Order, Match;
};
static_assert(sizeof(TvapiEnumLogRequest) == 28);

// Room a packer needs: every packed entry, padding included, fits in it.
inline constexpr std::size_t kLogEnumEntryMax = 2048;

inline constexpr DWORD kLogEnumNoParent = 0x10000;
inline constexpr DWORD kLogEnumHasChildren = 0x20000;
inline constexpr DWORD kLogEnumQueuedExclusive = 0x8;
inline constexpr DWORD kLogEnumQueuedScheduled = 0x8000;

// Where the texts start in each layout.
inline constexpr std::size_t kLogEnumShortTexts = 100;
inline constexpr std::size_t kLogEnumLongTexts = 238;

// The fields of one entry as the client reads them; all 0 that the entry does
// not carry. Texts are NUL-terminated within their widths.
struct LogEnumEntry {
  WORD JobFlags;  // low half of the flags word
  bool NoParent;
  bool HasChildren;
  WORD BoxNo;
  WORD JobNetRevision;
  DWORD JobNo;
  DWORD ExitCode;  // signed
  DWORD Status;
  DWORD Priority;
  DWORD MinWorkingSet;
  DWORD MaxWorkingSet;
  DWORD UserTime;
  DWORD KernelTime;
  DWORD TotalTime;
  DWORD KernelPercent;
  DWORD UserPercent;
  DWORD RepeatInterval;
  DWORD RepeatLimit;
  DWORD RepeatCount;
  DWORD RepeatEndTime;
  DWORD StartTime;
  DWORD EndTime;
  DWORD ElapsedTime;
  DWORD EarlierJobNo;
  DWORD TimeLimit;
  WORD StartMethod;
  // Long layout only.
  DWORD ConditionCode;
  BYTE ConditionText1[64];
  BYTE ConditionText2[64];
  BYTE Record1420[6];
  char EventId[5];
  char UserName[41];
  char SubmitMachine[16];
  char QueueName[16];
  char ExecMachine[16];
  char BusinessName[33];
  char Command[257];
  char WorkFolder[257];
  char OutputFile[257];
  char Parameters[257];
};

// Packs a job record in the short or long layout into out (zeroed up to
// kLogEnumEntryMax); returns Length, or 0 when out holds less than
// kLogEnumEntryMax bytes.
std::size_t PackLogEnumJob(std::span<BYTE> out, const tagTAV_LOGINFO& record, bool long_layout);

// Packs a queued job (long layout) the same way.
std::size_t PackLogEnumQueueJob(std::span<BYTE> out, const TAV_QUEUEJOB_INFO& info);

// Reads an entry of `entry.size()` bytes (the length word included). An
// entry shorter than 100 bytes gives all 0; a long entry shorter than 238
// bytes gives its first 100 bytes only. Texts are read up to the entry's
// end: a text cut by it keeps what it has, the texts after it stay empty;
// a text longer than its field is cut to the field's width less one.
LogEnumEntry DecodeLogEnumEntry(std::span<const BYTE> entry, bool long_layout);

}  // namespace common
