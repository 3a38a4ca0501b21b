// Queue files: one file per queued job holding its 4172-byte
// TV_QUEUE_JOB_RECORD, in the folder of its queue below the queue root
// ("<root><queue>/JOB%10d"; failover files "FOJOB%10d"; files kept at the
// root "<root>JOB%10d"). The root ends with a separator.
//
// A removed queue file's inode is kept under a hidden name (".spare-...")
// in its folder and becomes the next file created there, so that a job
// costs no new inode; a folder's spares are removed with
// DropSpareQueueFiles before the folder itself.
//
// Every write is on disk before the call returns (data synced, and the
// folder synced after a create, rename or delete), so a job the service
// has accepted survives a crash at any point; only the writes a caller
// marks Durable::kSoon return earlier. Folder syncs are shared between
// threads: one sync covers every change made to the folder before it
// began.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/records/job_record.h"
#include "libs/common/records/queue_job_record.h"
#include "platform/base/types.h"

namespace opsvc {

using common::tagTAV_LOGINFO;
using common::TV_QUEUE_JOB_RECORD;
using platform::DWORD;

// A queue name that can name a folder: 1 to 15 bytes, no path separator
// ('/' anywhere, '\' outside double-byte characters), no control
// character, not "." or "..".
bool IsValidQueueName(std::string_view name);

// "<root><queue>" and "<root><queue>/<prefix>JOB%10d"; with an empty
// queue the file at the root.
std::string QueueFolderPath(std::string_view root, std::string_view queue);
std::string QueueFilePath(std::string_view root, std::string_view queue, DWORD job_no, std::string_view prefix = {});

// Reads the queue file of `job_no` in `queue` (at the root when queue is
// empty or null). Opens that fail because the file is busy (8, 14, 32, 36,
// 54, 65, 70, 148, 170, 1130, 1220) are tried again every 50 ms, 1000
// times in all. When rec holds start kind 3 before the read, 3 is first
// written to the file's start kind. A file shorter than the record, or a
// record whose size word, texts or counts are not sound, gives
// ERROR_INVALID_DATA (13).
DWORD ReadQueueJobFile(std::string_view root, TV_QUEUE_JOB_RECORD* rec, const char* queue, DWORD job_no);
// The same for a path.
DWORD ReadQueueFileAt(const std::string& path, TV_QUEUE_JOB_RECORD* rec);

// The record's own soundness: size word 4172, every text terminated in its
// width, at most 512 box numbers and 10 exclusive names.
bool QueueJobRecordSound(const TV_QUEUE_JOB_RECORD& rec);

// kNow: on disk before the call returns. kSoon: in the file system at once
// (a killed service loses nothing), on disk after the next shared sync of
// its folder, which a thread of its own makes without delay; for the
// changes whose loss in a power failure loses no job.
enum class Durable { kNow, kSoon };

// Creates a new file (an existing one is ERROR_FILE_EXISTS) holding the
// record; a failed write removes it again.
DWORD CreateQueueFile(const std::string& path, const TV_QUEUE_JOB_RECORD& rec);
// Overwrites an existing file (2 when there is none). With kSoon the data
// is left to the system's own write-back.
DWORD WriteQueueFile(const std::string& path, const TV_QUEUE_JOB_RECORD& rec, Durable durable = Durable::kNow);
// Writes one 32-bit word of an existing file.
DWORD WriteQueueFileWord(const std::string& path, std::size_t offset, DWORD value);
// Renames without replacing an existing target (ERROR_ALREADY_EXISTS).
DWORD MoveQueueFile(const std::string& from, const std::string& to);
// Removes a file; 2 when it does not exist.
DWORD DeleteQueueFile(const std::string& path, Durable durable = Durable::kNow);
// Removes the submitter's environment-save file a queue job record names
// (CP932) when it is one of the installation's TEMP folder (install, CP932,
// then "/TEMP/_EV..."); a path the record names elsewhere is kept (0). The
// file goes under the system's name of its path; a name with no faithful
// form there is refused (ERROR_NO_UNICODE_TRANSLATION) and nothing goes.
DWORD DeleteEnvFile(const std::string& env, const std::string& install_folder);
// While a removal batch is open on the calling thread, DeleteQueueFile with
// kSoon and RemoveFileInBatch only note their paths (answering 0); when the
// outermost batch of the thread closes, the files are removed, several at
// once on threads of their own (a removal can take most of a millisecond
// on a disk that discards freed blocks), and the folders of the queue
// files are synced soon as with kSoon. The status processor removes the
// files of a group of ended jobs this way, after their log records are
// durable and before their waiters are woken.
// Removals noted by a batch and taken out of it, to be made elsewhere.
class PendingRemovals {
 public:
  PendingRemovals();
  ~PendingRemovals();
  PendingRemovals(PendingRemovals&&) noexcept;
  PendingRemovals& operator=(PendingRemovals&&) noexcept;
  bool empty() const;
  // Adds other's removals after these.
  void Append(PendingRemovals&& other);
  // Makes them, several at once, and has the queue files' folders synced
  // soon; afterwards nothing is pending.
  void Run();

 private:
  friend class RemovalBatch;
  struct List;
  std::unique_ptr<List> list_;
};

class RemovalBatch {
 public:
  RemovalBatch();
  ~RemovalBatch();
  RemovalBatch(const RemovalBatch&) = delete;
  RemovalBatch& operator=(const RemovalBatch&) = delete;
  // The removals noted so far (in the outermost batch of the thread), for
  // the caller to run: they are no longer made when the batch closes.
  PendingRemovals Take();
};
// Removes the files now, in their order, or notes them in the thread's
// open batch, which removes them in their order too (their folders are not
// synced: for files whose removal needs no durability). `remove`, when
// given, removes each file in place of unlink(2).
void RemoveFilesInBatch(std::vector<std::string> in_order, int (*remove)(const char*) = nullptr);

// Removes the spare files kept in `folder` (before removing the folder).
void DropSpareQueueFiles(const std::string& folder);

// Returns once every folder change made so far is on disk.
void SyncQueueFolders();
// Called with the folder before each folder sync (tests: to hold a sync
// while other threads gather behind it); empty to remove.
void SetQueueFolderSyncHook(std::function<void(const std::string&)> hook);
// How many threads wait for a sync of the folder behind the one under way.
int QueueFolderSyncWaiters(const std::string& folder);

// The job record of a queued job (used at its start and at its end from
// the queue). job_no 0 takes RunJobNo when it is neither 0 nor 0xFFFFFFFF,
// else JobNo; machine may be null.
void MakeQueueJobLogRecord(tagTAV_LOGINFO* out, const TV_QUEUE_JOB_RECORD& rec, DWORD job_no, DWORD status,
                           DWORD exit_code, const char* machine);
// JobFlags of a queued job as the submission builds them.
platform::WORD QueueJobFlags(const TV_QUEUE_JOB_RECORD& rec);

// Whether a job submitted at `submit_time` (seconds since 1970, UTC) is
// past its keeping: the submission's local date plus `days` calendar days
// lies before today's local date. `now` 0 means the present time.
bool IsQueueFileExpired(DWORD submit_time, DWORD days, long long now = 0);

// The job number a queue file name carries ("<prefix>JOB%d", blanks before
// the digits allowed, nothing after them); 0 when the name does not read
// so or the number lies outside 1 to 0x7FFFFFFF.
DWORD JobNoFromFileName(std::string_view file_name, std::string_view prefix = {});

}  // namespace opsvc
