// Helpers shared by the job log's source files; not part of the library's
// interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <sys/stat.h>

#include "libs/tvlog/log_file.h"
#include "libs/tvlog/saved_index.h"
#include "platform/base/types.h"

namespace tvlog {

// Where each job's newest record lies, so that a look-up by job number
// reads one slot instead of walking the ring. It lives beside the file in
// memory (the file's format stays as it is) and covers the newest `covered`
// slots of the ring: a look-up of a job it does not hold walks on backwards
// from there, newest first, only until that job's record is found (a
// recent job costs a few slots, not the whole log; a job the log does not
// hold still costs one walk). It is kept up to date by this object's own
// writes and started anew when the file changed behind it: another file
// under the path, another header, size or modification time than after the
// last start or own write. Beside it, the index saved in a file by an
// earlier walk of the whole log (saved_index.h), while the log is as it was
// then: `positions` holds what this object wrote since, `covered` counts
// its appends since.
struct JobIndex {
  bool built = false;
  platform::DWORD covered = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  tagTAV_LOGHEDREC header{};
  std::unordered_map<platform::DWORD, platform::LONG> positions;
  SavedIndex saved;
  // Stamped by a write under a group's held lock: the file's times are
  // taken once, when the hold ends (the index is current until then).
  bool stamp_owed = false;
  // The saved file pointed a job at a slot that holds another: not loaded
  // again until a walk of the whole log has written it anew.
  bool saved_refused = false;
};

// The object's lock: a recursive timed mutex for the threads of the process
// and the descriptor whose exclusive file lock the owning thread holds.
// Copies of an object share it, and with it the job index (touched under
// the lock only).
struct LogLock {
  std::timed_mutex mu;
  std::atomic<std::thread::id> owner{};
  int depth = 0;       // touched by the owner only
  int locked_fd = -1;  // touched by the owner only
  // While a group is open, the descriptor whose file lock it keeps between
  // its entries (-1: none), so that its records share one look at the file;
  // `held_fresh` while that lock has been held without a break since the
  // look: a process that writes the log or puts another file under its name
  // does so under the file's lock, so the look still holds.
  // Touched under the lock only.
  int held_fd = -1;
  bool held_fresh = false;
  // The file of the held lock, for another object of this process that
  // opens the same file (set and read under the process's list of holds).
  dev_t held_dev = 0;
  ino_t held_ino = 0;
  // The file as the entry under way found it when it took the lock
  // (look_fd: the descriptor, -1 when none), while this process wrote
  // nothing since (look_writes against WritesSoFar).
  int look_fd = -1;
  struct stat look {};
  unsigned long look_writes = 0;
  std::atomic<int> refs{1};
  JobIndex index;
};

inline constexpr platform::DWORD kSlot = CTvmLogFile::kSlotSize;
inline constexpr platform::DWORD kRecordSize = sizeof(tagTAV_LOGINFO);
// Largest ring whose positions fit a signed 32-bit seek position.
inline constexpr platform::DWORD kMaxSlots = 0x7FFFFFFFu / kSlot - 1;
// A used slot's length lies between an empty-texts record and the record.
inline constexpr platform::WORD kMinRecordLength = common::kJobRecordBaseSize + 2;

platform::DWORD ErrnoResult(int err);
// The file's lock: shared for a descriptor opened for reading, which other
// readers do not wait for, else exclusive.
platform::DWORD LockFd(int fd, platform::DWORD timeout_ms, bool shared);
void UnlockFd(int fd);
// Reads until `size` bytes or the end of the file; false on an error.
bool PreadFull(int fd, void* buffer, std::size_t size, long long position, std::size_t* got, int* err);
bool PwriteFull(int fd, const void* buffer, std::size_t size, long long position, int* err);
// How many times PwriteFull has written in this process.
unsigned long WritesSoFar();
void SyncFolderOf(const char* path);
// The file name behind the last '/'.
const char* BaseName(const char* path);
// `path` with the extension of its file name replaced by `ext` (appended
// when the name has none); false when the result does not fit.
bool ReplaceExtension(const char* path, const char* ext, char* out, std::size_t out_size);
// Makes a slot safe to hand out: a slot that is neither empty nor a record
// becomes empty (returns false); texts are cut at their field's end.
bool CleanSlot(void* slot);

}  // namespace tvlog

// Holds the object's lock for a scope.
class LogGuard {
 public:
  LogGuard(CTvmLogFile* log, platform::DWORD timeout_ms) : log_(log), result_(log->Enter(timeout_ms)) {}
  ~LogGuard() {
    if (result_ == 0) log_->Leave();
  }
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  platform::DWORD result() const { return result_; }

 private:
  CTvmLogFile* log_;
  platform::DWORD result_;
};
