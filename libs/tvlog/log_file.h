// The job log: one file of fixed size holding one tagTAV_LOGINFO per job in a
// ring of 2048-byte slots behind a 2048-byte header block.
//
// File layout (little-endian):
//   0            header block: tagTAV_LOGHEDREC in bytes 0..39, zeros behind
//   n * 2048     slot n (n = 1 .. maximum record count): one 1428-byte
//                record, zeros behind; a first 16-bit word of 0 = empty slot
// The file is made as the header block plus whole blocks of 1000 slots.
// While the ring is not full the oldest record is in slot 1; once full the
// oldest is the one at the next-write position, which the next append
// overwrites. Every position handed out or taken is a slot's byte offset.
//
// Results: 0, a Win32 error number, 6 when the file is not open, 38 for a
// read at the end of the file, 0x60010000 when QueryRecord finds nothing,
// 0x60010000 + flags when the header check fails. Once a header check or a
// file change fails, every read, write and walk returns that code until
// Refresh, Change or a new Open.
//
// Locking: one lock per object orders the threads of a process (a thread
// holding it may take it again) and, while the file is open, an exclusive
// lock on the open file orders processes. Every transfer, UpdateRecord,
// Clear, Change, Refresh and each walk hold it for their whole run, so a
// walk sees no record twice and misses none even while others append.
// Accepted writes are on disk (fdatasync) before the call returns.
// A process made by fork must open its own object.
#pragma once

#include <sys/types.h>

#include <thread>

#include "libs/common/records/job_record.h"
#include "platform/base/types.h"

#define TVLOG_API __attribute__((visibility("default")))

// The record and header layouts are the shared ones of libs/common/records.
using common::tagTAV_LOGHEDREC;
using common::tagTAV_LOGINFO;

class CTvmLogFile;

namespace tvlog {
struct LogLock;
}  // namespace tvlog

// Walk callbacks: 0 to go on; any other value ends the walk and becomes its
// result. The record lies in the walk's buffer: it may be changed and
// written back with WriteRecord at the given position, never kept.
typedef platform::DWORD (*TVLOG_RECORD_PROC)(CTvmLogFile* log, tagTAV_LOGINFO* record, platform::LONG position,
                                             void* data);
typedef platform::DWORD (*TVLOG_REVERSE_PROC)(tagTAV_LOGINFO* record, void* data);
// A run of `slots` consecutive slots, 2048 bytes apart, from `first` on;
// empty slots (first word 0) are passed on and must be skipped.
typedef platform::DWORD (*TVLOG_BLOCK_PROC)(CTvmLogFile* log, tagTAV_LOGINFO* first, platform::DWORD slots,
                                            platform::LONG position, void* data);

class TVLOG_API CTvmLogFile {
 public:
  static constexpr platform::DWORD kSlotSize = common::kLogSlotSize;
  static constexpr platform::DWORD kSlotsPerBlock = common::kLogSlotsPerBlock;
  static constexpr platform::DWORD kBlockBytes = common::kLogBlockSize;
  static constexpr platform::DWORD kNotFound = 0x60010000u;     // QueryRecord
  static constexpr platform::DWORD kHeaderError = 0x60010000u;  // + check flags

  CTvmLogFile();
  CTvmLogFile(const CTvmLogFile& other);
  CTvmLogFile& operator=(const CTvmLogFile& other);
  virtual ~CTvmLogFile();

  // Makes a new file (never replacing one: 6 when the path exists). The
  // count comes back as the ring size made, smaller when the disk is short.
  platform::DWORD Create(const char* path, platform::DWORD* max_count, const char* version, const char* day_key);
  // Opens an existing file (2 when there is none) and checks its header.
  platform::DWORD Open(const char* path, platform::DWORD max_count, const char* version, const char* day_key);
  // Opens an existing file for reading only (its own ring size and version);
  // a process that may read the log but not write it (an administrator's
  // listing) walks it with the reading calls. Its lock is the shared one.
  platform::DWORD OpenForReading(const char* path);
  platform::DWORD Close();
  int IsOpened() const;

  // 0 acquired, 258 timed out, 0xFFFFFFFF failed.
  platform::DWORD Lock(platform::DWORD timeout_ms);
  platform::DWORD Unlock();

  platform::DWORD ReadRecord(tagTAV_LOGINFO* record, platform::LONG position);
  platform::DWORD WriteRecord(const tagTAV_LOGINFO* record, platform::LONG position);
  // Rewrites the record of the same job at *position, else appends; the
  // position comes back as the place written, `overwritten` (may be null)
  // as the record an append displaced, else zeros.
  platform::DWORD UpdateRecord(const tagTAV_LOGINFO* record, platform::LONG* position, tagTAV_LOGINFO* overwritten);
  // Grouped commit: from BeginGroup until CommitGroup, the calling thread's
  // writes reach the file at once but their fdatasync is owed, and taken
  // once by CommitGroup (0 or its error). A caller acts on the records of
  // the group (tells anyone, removes what they replace) only after the
  // commit. Other threads' writes sync as before; a sync of theirs also
  // covers the group's writes made before it.
  void BeginGroup();
  platform::DWORD CommitGroup();
  // The newest record of the job: one slot read through the job index,
  // which look-ups extend newest first as far as they need and the object's
  // writes keep.
  platform::DWORD QueryRecord(platform::DWORD job_no, tagTAV_LOGINFO* record);

  platform::DWORD SetHeader(const tagTAV_LOGHEDREC* header);
  platform::DWORD GetHeader(tagTAV_LOGHEDREC* header);
  platform::DWORD CheckHeader(platform::DWORD max_count, const char* version);
  // Empties the log (slots are left as they are) and its day index.
  platform::DWORD Clear(const char* version);
  // Keeps a copy of the file with the extension ".BAK" under a name of its
  // own (LastDamagedCopy) and makes it anew, carrying over every slot that
  // still holds a whole record (LastCarried), the newest that fit.
  platform::DWORD Refresh(platform::DWORD* max_count, const char* version);
  // The copy of the damaged file the last Refresh or Change kept ("" when
  // none), and the records it carried into the new log.
  const char* LastDamagedCopy() const { return damaged_copy_; }
  platform::DWORD LastCarried() const { return carried_; }
  static platform::DWORD Copy(const char* source, const char* target);
  // Nonzero when the file was deleted.
  static platform::BOOL Remove(const char* path);

  // File order over the used blocks, empty slots included.
  platform::DWORD ForeachRecord(TVLOG_RECORD_PROC proc, void* data);
  // Oldest first from `start` (a negative value: the oldest) to the newest.
  platform::DWORD SortedForeachRecord(TVLOG_RECORD_PROC proc, void* data, platform::LONG start);
  // Newest first.
  platform::DWORD ReverseForeachRecord(TVLOG_REVERSE_PROC proc, void* data);
  // The sorted walk's slots, one call per run read at once.
  platform::DWORD SortedForeachBlock(TVLOG_BLOCK_PROC proc, void* data, platform::LONG start);
  // Moves the log to `folder` and/or gives it another ring size, keeping
  // the newest records that fit.
  platform::DWORD Change(const char* folder, platform::DWORD* max_count, const char* version);

 protected:
  static platform::DWORD QueryRecordProc(tagTAV_LOGINFO* record, void* wanted);
  platform::DWORD ReadBlock(void* buffer, platform::DWORD slots, platform::DWORD* done, platform::LONG position);
  platform::DWORD WriteBlock(const void* buffer, platform::DWORD slots, platform::DWORD* done, platform::LONG position);
  platform::DWORD ReadHeader();
  platform::DWORD WriteHeader();
  void CalcBlockCount();
  platform::LONG GetStartSeekPos() const;
  static platform::DWORD AllocLogBuffer(void** buffer);
  static platform::DWORD FreeLogBuffer(void* buffer);
  // Day index: the first position seen on the local day of `set_time` is
  // kept under <day key>\YYYY/MM/DD; `delete_time` removes that day's key.
  platform::DWORD DayInfoSet(long set_time, long delete_time, platform::LONG position);

 private:
  friend class LogGuard;
  platform::DWORD EntryCheck() const;
  platform::DWORD Enter(platform::DWORD timeout_ms);
  // The object's lock alone (this process's threads), without the file's
  // lock or a look at the file; false without a lock. Left by Leave.
  bool EnterLocal();
  // Takes the object's lock, or counts one more entry of its owner
  // (*again); false when it was not had within the time.
  bool TakeObjectLock(platform::DWORD timeout_ms, bool* again);
  void Leave();
  platform::DWORD SyncWithFile(platform::DWORD timeout_ms);
  // Makes `fd` (opened read-only when `read_only`) the object's file.
  void AttachFile(int fd, bool read_only = false);
  void DetachFile();
  void EnsureLock();
  void ReleaseLock();
  platform::DWORD ReadHeaderRaw();
  platform::DWORD WriteHeaderRaw();
  platform::DWORD ReadRecordRaw(tagTAV_LOGINFO* record, platform::LONG position);
  platform::DWORD WriteRecordRaw(const tagTAV_LOGINFO* record, platform::LONG position);
  platform::DWORD OpenFile(const char* path, platform::DWORD max_count, const char* version, const char* day_key);
  platform::DWORD Flush();
  // Takes the group's owed sync on the descriptor about to be closed.
  void SettleOwed();
  // Gives up the file lock an open group of this object keeps between its
  // entries (CommitGroup, or the object's end).
  void DropHeld();
  void DeleteDayIndex();
  // Keeps the damaged file `path` under a free name "<name>.<time>[-n].BAK"
  // beside it, by copy or (`move`) by rename; the name in damaged_copy_.
  platform::DWORD KeepDamagedCopy(const char* path, bool move);
  // The job index of QueryRecord (log_file_internal.h), under the lock.
  bool IndexCurrent() const;
  void IndexStamp();
  void IndexReset();
  // Walks on backwards from the index's oldest covered slot until `job_no`
  // is found (*found) or the ring's oldest slot is covered.
  platform::DWORD IndexExtend(platform::DWORD job_no, bool* found);
  // Whether the slot at `position` lies among the ones the index covers.
  bool IndexCovers(platform::LONG position) const;
  // Whether the index covers every slot of the ring.
  bool IndexWhole() const;
  void IndexWritten(const tagTAV_LOGINFO& record, platform::LONG position, platform::DWORD replaced, bool appended);
  // The job index into the file beside the log, when it knows every job of
  // the log and the file is not already as current.
  void IndexSave();
  // The saved file no longer to be trusted (the log was written around the
  // index): removed, and not used by this object.
  void IndexDropSaved();
  // Writes the records of the damaged file's intact slots, oldest first and
  // at most `count` (the newest), into slots 1.. of `target`.
  platform::DWORD CarrySlots(int target, platform::DWORD count, platform::DWORD* carried);
  struct Ring;
  Ring RingOf() const;
  platform::DWORD WalkRuns(bool reverse, platform::LONG start, void* buffer,
                           platform::DWORD (*visit)(void* ctx, char* run, platform::DWORD first_slot,
                                                    platform::DWORD slots),
                           void* ctx);
  // What the three walks share: the log checked and locked for the walk,
  // the block buffer taken, and WalkRuns from the newest slot (reverse) or
  // the sorted walk's first slot from `start`; nothing when there is none.
  platform::DWORD LockedWalk(bool reverse, platform::LONG start,
                             platform::DWORD (*visit)(void* ctx, char* run, platform::DWORD first_slot,
                                                      platform::DWORD slots),
                             void* ctx);

  char log_path_[260];
  char day_key_[260];
  int file_;
  tvlog::LogLock* lock_;
  tagTAV_LOGHEDREC header_;
  platform::LONG full_block_bytes_;
  platform::LONG full_blocks_;
  platform::LONG partial_slots_;
  platform::LONG partial_bytes_;
  platform::DWORD block_bytes_;
  platform::DWORD damage_;
  char damaged_copy_[260];
  platform::DWORD carried_;
  std::thread::id group_owner_;  // under the lock: the thread of the open group
  bool group_owed_;              // under the lock: its writes wait for a sync
  bool read_only_ = false;       // file_ was opened for reading: its lock is shared
  // The file file_ is open on (known once asked of it, forgotten whenever
  // file_ changes), so that the look at the file under the path alone tells
  // whether the path still names it.
  bool file_known_ = false;
  dev_t file_dev_ = 0;
  ino_t file_ino_ = 0;
};
