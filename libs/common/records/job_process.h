// What a started job's process leaves in the installation folder so that a
// service started again after a crash finds it: the folder "JOBPROC"
// (owned by the service account, mode 0700), and in it per job number
//   %010u.run  the job's process (id and start time) and who it was, written
//              by the engine before the program runs;
//   %010u.end  how it ended (platform::ProcessEndRecord), written by the
//              process's keeper or by the job daemon, its parent.
// The service removes both once the job's end is in the job log. Hidden
// names beside them (".spare-...", ".claim-...") are removed records kept
// for the next ones (RemoveJobProcessFile); nothing reads them as records.
//
// JOB_RUN_RECORD (little-endian, 352 bytes):
//    0 Magic "TVJR"  4 JobNo  8 ProcessId  12 ViaDaemon (1: the job daemon
//   is the parent)  16 u64 StartTicks (/proc start time)  24 i64 StartTime
//   (seconds since 1970 UTC)  32 char[41] UserName  73 char[16] QueueName
//   89 char[16] ExecMachine  105 char[239] Command  344 Terminated (1: the
//   engine was ending it by a control when last seen)  348 TerminateCode
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libs/common/records/fields.h"

namespace common {

inline constexpr char kJobProcessFolder[] = "JOBPROC";
inline constexpr std::uint32_t kJobRunMagic = 0x524A5654;  // "TVJR"

#pragma pack(push, 1)
struct JOB_RUN_RECORD {
  std::uint32_t Magic;
  DWORD JobNo;
  DWORD ProcessId;
  DWORD ViaDaemon;
  std::uint64_t StartTicks;
  std::int64_t StartTime;
  char UserName[41];
  char QueueName[16];
  char ExecMachine[16];
  char Command[239];
  DWORD Terminated;
  DWORD TerminateCode;
};
#pragma pack(pop)
static_assert(sizeof(JOB_RUN_RECORD) == 352);
static_assert(offsetof(JOB_RUN_RECORD, StartTicks) == 16);
static_assert(offsetof(JOB_RUN_RECORD, UserName) == 32);
static_assert(offsetof(JOB_RUN_RECORD, Command) == 105);
static_assert(offsetof(JOB_RUN_RECORD, Terminated) == 344);

// The folder under the installation folder (with or without a trailing
// '/'); "" for an empty installation folder.
std::string JobProcessFolder(const std::string& install_folder);
std::string JobRunRecordPath(const std::string& folder, DWORD job_no);
std::string JobEndRecordPath(const std::string& folder, DWORD job_no);

// Makes the folder when missing and checks it: a real folder (no link),
// owned by this process's account, writable by nobody else. false when it
// cannot be used; a folder someone else could have made is never trusted.
bool PrepareJobProcessFolder(const std::string& folder);
// The same check without making it.
bool JobProcessFolderTrusted(const std::string& folder);

// Writes a record file of the folder (a run or an end record) whole: a
// reader finds it whole or not at all (it is written under a hidden name
// and renamed to its own, replacing an earlier one). The hidden file is a
// spare of its kind kept by RemoveJobProcessFile when there is one (a
// plain file of this process's account), else a new one
// (platform::WriteRecordFile). 0 or the error.
DWORD WriteJobProcessFile(const std::string& path, const void* data, std::size_t size);
// WriteJobProcessFile of a job's run record.
bool WriteJobRunRecord(const std::string& folder, const JOB_RUN_RECORD& record);
bool ReadJobRunRecord(const std::string& path, JOB_RUN_RECORD* record);
// Removes both records of a job.
void RemoveJobProcessRecords(const std::string& folder, DWORD job_no);
// Removes one record file as unlink(2) does (0, or -1 with errno). A run
// or end record's inode is kept as a spare of its kind (".spare-N",
// ".spare-end-N", a few hundred each at most) that the next record of that
// kind written in the folder reuses: a new inode and a freed one per job
// cost far more than two renames (the inode allocator walks past the
// inodes freed a short while ago).
int RemoveJobProcessFile(const char* path);
// The job numbers that have a run record, in no order.
std::vector<DWORD> ListJobRunRecords(const std::string& folder);

}  // namespace common
