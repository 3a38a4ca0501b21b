// The job log as a whole: the walks, the move to another file (Change) and
// the day index.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "libs/tvlog/day_index.h"
#include "libs/tvlog/log_file.h"
#include "libs/tvlog/log_file_internal.h"
#include "platform/error/error.h"

using platform::DWORD;
using platform::LONG;
using tvlog::kSlot;

// The used slots as a ring: `length` slots numbered from 1, the oldest and
// the newest among them. Derived from the record count and the next-write
// position only, so that every walk and Change agree with where UpdateRecord
// writes.
struct CTvmLogFile::Ring {
  DWORD length;
  DWORD oldest;
  DWORD newest;
};

CTvmLogFile::Ring CTvmLogFile::RingOf() const {
  Ring ring{0, 1, 0};
  DWORD count = std::min(header_.RecordCount, tvlog::kMaxSlots);
  if (count == 0) return ring;
  ring.length = count;
  const bool full = header_.MaxRecordCount != 0 && count >= header_.MaxRecordCount;
  if (!full) {
    ring.newest = count;
    return ring;
  }
  const LONG next = header_.NextSeekPos;
  const DWORD next_slot = next >= static_cast<LONG>(kSlot) ? static_cast<DWORD>(next) / kSlot : 1;
  ring.newest = (next_slot <= 1 || next_slot - 1 > count) ? count : next_slot - 1;
  ring.oldest = ring.newest % count + 1;
  return ring;
}

namespace {

// One block buffer per thread, kept between walks (a look-up is a walk);
// a walk started from inside another one's callback gets its own.
struct ThreadBuffer {
  void* data = nullptr;
  bool busy = false;
  ~ThreadBuffer() { std::free(data); }
};
thread_local ThreadBuffer t_buffer;

struct BufferOwner {
  void* data = nullptr;
  bool cached = false;
  ~BufferOwner() {
    if (cached) {
      t_buffer.busy = false;
    } else {
      std::free(data);
    }
  }
};

DWORD TakeBuffer(BufferOwner* owner) {
  if (!t_buffer.busy) {
    if (t_buffer.data == nullptr) t_buffer.data = std::malloc(CTvmLogFile::kBlockBytes);
    if (t_buffer.data != nullptr) {
      t_buffer.busy = true;
      owner->data = t_buffer.data;
      owner->cached = true;
      return 0;
    }
  }
  owner->data = std::malloc(CTvmLogFile::kBlockBytes);
  if (owner->data == nullptr) {
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    return platform::ERROR_NOT_ENOUGH_MEMORY;
  }
  return 0;
}

// Reads `slots` consecutive slots from `first_slot` on; slots behind the end
// of the file read as empty. 38 when nothing at all could be read.
DWORD ReadRun(int fd, char* buffer, DWORD first_slot, DWORD slots) {
  const std::size_t bytes = static_cast<std::size_t>(slots) * kSlot;
  std::size_t got = 0;
  int err = 0;
  if (!tvlog::PreadFull(fd, buffer, bytes, static_cast<long long>(first_slot) * kSlot, &got, &err)) {
    return tvlog::ErrnoResult(err);
  }
  if (got == 0) {
    platform::SetLastError(platform::ERROR_HANDLE_EOF);
    return platform::ERROR_HANDLE_EOF;
  }
  if (got < bytes) std::memset(buffer + got, 0, bytes - got);
  for (DWORD i = 0; i < slots; ++i) tvlog::CleanSlot(buffer + static_cast<std::size_t>(i) * kSlot);
  return 0;
}

bool EmptySlot(const char* slot) { return slot[0] == 0 && slot[1] == 0; }

}  // namespace

// Visits `count` slots of the ring from `first` on, forwards or backwards,
// one read per run of slots that lie together in one block of the file.
DWORD CTvmLogFile::WalkRuns(bool reverse, LONG first, void* buffer,
                            DWORD (*visit)(void* ctx, char* run, DWORD first_slot, DWORD slots), void* ctx) {
  const Ring ring = RingOf();
  if (ring.length == 0) return 0;
  DWORD cur = static_cast<DWORD>(first);
  DWORD left = reverse ? (cur + ring.length - ring.oldest) % ring.length + 1
                       : (ring.newest + ring.length - cur) % ring.length + 1;
  char* buf = static_cast<char*>(buffer);
  // Newest-first walks mostly end within the first few records (a look-up
  // of a recent job): their reads start small and grow to whole blocks.
  DWORD cap = reverse ? 16 : kSlotsPerBlock;
  while (left > 0) {
    DWORD len, low;
    if (!reverse) {
      len = std::min({left, ring.length - cur + 1, kSlotsPerBlock - (cur - 1) % kSlotsPerBlock});
      low = cur;
    } else {
      len = std::min({left, cur, (cur - 1) % kSlotsPerBlock + 1, cap});
      low = cur - len + 1;
      cap = std::min(cap * 8, kSlotsPerBlock);
    }
    DWORD r = ReadRun(file_, buf, low, len);
    if (r != 0) return r;
    r = visit(ctx, buf, low, len);
    if (r != 0) return r;
    left -= len;
    if (!reverse) {
      cur += len;
      if (cur > ring.length) cur = 1;
    } else {
      cur = low - 1;
      if (cur == 0) cur = ring.length;
    }
  }
  return 0;
}

DWORD CTvmLogFile::ForeachRecord(TVLOG_RECORD_PROC proc, void* data) {
  if (proc == nullptr) return platform::ERROR_INVALID_PARAMETER;
  DWORD r = EntryCheck();
  if (r != 0) return r;
  LogGuard guard(this, platform::kInfinite);
  if (guard.result() != 0) return guard.result();
  BufferOwner buffer;
  r = TakeBuffer(&buffer);
  if (r != 0) return r;
  char* buf = static_cast<char*>(buffer.data);

  // Whole blocks as the geometry counts them (at least one), then the rest.
  DWORD reads[2] = {static_cast<DWORD>(std::max<LONG>(full_blocks_, 1)), 0};
  DWORD rest = header_.RecordCount >= kSlotsPerBlock ? header_.RecordCount % kSlotsPerBlock : 0;
  DWORD slot = 1;
  for (DWORD b = 0; b < reads[0] + (rest != 0 ? 1 : 0); ++b) {
    const DWORD want = b < reads[0] ? kSlotsPerBlock : rest;
    std::size_t got = 0;
    int err = 0;
    if (!tvlog::PreadFull(file_, buf, static_cast<std::size_t>(want) * kSlot, static_cast<long long>(slot) * kSlot,
                          &got, &err)) {
      return tvlog::ErrnoResult(err);
    }
    if (got == 0) {
      platform::SetLastError(platform::ERROR_HANDLE_EOF);
      return platform::ERROR_HANDLE_EOF;
    }
    const DWORD delivered = static_cast<DWORD>(got / kSlot);
    for (DWORD i = 0; i < delivered; ++i) {
      char* at = buf + static_cast<std::size_t>(i) * kSlot;
      tvlog::CleanSlot(at);
      r = proc(this, reinterpret_cast<tagTAV_LOGINFO*>(at), static_cast<LONG>((slot + i) * kSlot), data);
      if (r != 0) return r;
    }
    if (delivered < want) break;  // end of the file
    slot += want;
  }
  return 0;
}

namespace {
struct RecordWalk {
  CTvmLogFile* log;
  TVLOG_RECORD_PROC proc;
  TVLOG_REVERSE_PROC reverse_proc;
  TVLOG_BLOCK_PROC block_proc;
  void* data;
};

DWORD VisitForward(void* ctx, char* run, DWORD first_slot, DWORD slots) {
  auto* w = static_cast<RecordWalk*>(ctx);
  for (DWORD i = 0; i < slots; ++i) {
    char* at = run + static_cast<std::size_t>(i) * kSlot;
    if (EmptySlot(at)) continue;
    DWORD r =
        w->proc(w->log, reinterpret_cast<tagTAV_LOGINFO*>(at), static_cast<LONG>((first_slot + i) * kSlot), w->data);
    if (r != 0) return r;
  }
  return 0;
}

DWORD VisitBackward(void* ctx, char* run, DWORD, DWORD slots) {
  auto* w = static_cast<RecordWalk*>(ctx);
  for (DWORD i = slots; i-- > 0;) {
    char* at = run + static_cast<std::size_t>(i) * kSlot;
    if (EmptySlot(at)) continue;
    DWORD r = w->reverse_proc(reinterpret_cast<tagTAV_LOGINFO*>(at), w->data);
    if (r != 0) return r;
  }
  return 0;
}

DWORD VisitRun(void* ctx, char* run, DWORD first_slot, DWORD slots) {
  auto* w = static_cast<RecordWalk*>(ctx);
  return w->block_proc(w->log, reinterpret_cast<tagTAV_LOGINFO*>(run), slots, static_cast<LONG>(first_slot * kSlot),
                       w->data);
}
}  // namespace

// The first slot of a sorted walk from `start`, or 0 when nothing lies at or
// after it: a position at or behind the next-write one of a log that has not
// wrapped names no record yet; any other position outside the used slots
// means the oldest record.
static DWORD SortedFirst(const tagTAV_LOGHEDREC& h, DWORD length, DWORD oldest, DWORD newest, LONG start) {
  if (length == 0) return 0;
  const bool full = h.MaxRecordCount != 0 && h.RecordCount >= h.MaxRecordCount;
  if (!full && start >= static_cast<LONG>((newest + 1) * kSlot)) return 0;
  if (start < static_cast<LONG>(kSlot) || start > static_cast<LONG>(length * kSlot)) return oldest;
  return static_cast<DWORD>(start) / kSlot;
}

DWORD CTvmLogFile::LockedWalk(bool reverse, LONG start,
                              DWORD (*visit)(void* ctx, char* run, DWORD first_slot, DWORD slots), void* ctx) {
  DWORD r = EntryCheck();
  if (r != 0) return r;
  LogGuard guard(this, platform::kInfinite);
  if (guard.result() != 0) return guard.result();
  const Ring ring = RingOf();
  // A ring that holds slots has a newest one (never 0).
  const DWORD first = reverse ? (ring.length == 0 ? 0 : ring.newest)
                              : SortedFirst(header_, ring.length, ring.oldest, ring.newest, start);
  if (first == 0) return 0;
  BufferOwner buffer;
  r = TakeBuffer(&buffer);
  if (r != 0) return r;
  return WalkRuns(reverse, static_cast<LONG>(first), buffer.data, visit, ctx);
}

DWORD CTvmLogFile::SortedForeachRecord(TVLOG_RECORD_PROC proc, void* data, LONG start) {
  if (proc == nullptr) return platform::ERROR_INVALID_PARAMETER;
  RecordWalk walk{this, proc, nullptr, nullptr, data};
  return LockedWalk(false, start, VisitForward, &walk);
}

DWORD CTvmLogFile::ReverseForeachRecord(TVLOG_REVERSE_PROC proc, void* data) {
  if (proc == nullptr) return platform::ERROR_INVALID_PARAMETER;
  RecordWalk walk{this, nullptr, proc, nullptr, data};
  return LockedWalk(true, 0, VisitBackward, &walk);
}

DWORD CTvmLogFile::SortedForeachBlock(TVLOG_BLOCK_PROC proc, void* data, LONG start) {
  if (proc == nullptr) return platform::ERROR_INVALID_PARAMETER;
  RecordWalk walk{this, nullptr, nullptr, proc, data};
  return LockedWalk(false, start, VisitRun, &walk);
}

// ---- the job index's walk ---------------------------------------------------

namespace {
struct IndexWalk {
  std::unordered_map<DWORD, LONG>* positions;
  DWORD* covered;
  DWORD wanted;
  bool found;
};

// Ends the index's walk once the wanted job was seen; no result of a walk
// is this value otherwise.
constexpr DWORD kIndexWalkDone = 0xFFFFFFFFu;

DWORD IndexRun(void* ctx, char* run, DWORD first_slot, DWORD slots) {
  auto* w = static_cast<IndexWalk*>(ctx);
  for (DWORD i = slots; i-- > 0;) {
    char* at = run + static_cast<std::size_t>(i) * kSlot;
    if (EmptySlot(at)) continue;
    const DWORD job = reinterpret_cast<const tagTAV_LOGINFO*>(at)->JobNo;
    // Newest first: a job's first record seen is its newest.
    w->positions->emplace(job, static_cast<LONG>((first_slot + i) * kSlot));
    if (job == w->wanted) w->found = true;
  }
  *w->covered += slots;
  return w->found ? kIndexWalkDone : 0;
}
}  // namespace

bool CTvmLogFile::IndexCovers(LONG position) const {
  const Ring ring = RingOf();
  if (ring.length == 0 || position < static_cast<LONG>(kSlot)) return false;
  const DWORD slot = static_cast<DWORD>(position) / kSlot;
  if (slot > ring.length) return false;
  return (ring.newest + ring.length - slot) % ring.length < lock_->index.covered;
}

bool CTvmLogFile::IndexWhole() const { return lock_->index.covered >= RingOf().length; }

void CTvmLogFile::IndexSave() {
  tvlog::JobIndex& x = lock_->index;
  if (read_only_ || file_ < 0 || !IndexCurrent()) return;
  const bool whole = IndexWhole();
  // Saved entries are merged only once every block of the file held.
  if (!whole && !x.saved.CheckAll()) return;
  const tvlog::SavedIndexStamp now = tvlog::StampOf(file_, header_);
  if (x.saved.valid() && tvlog::SameStamp(now, x.saved.stamp())) return;  // nothing appended since it was written
  std::vector<tvlog::SavedIndex::Entry> entries;
  entries.reserve(x.positions.size() + x.saved.size());
  for (const auto& [job, position] : x.positions) entries.push_back({job, position});
  if (!whole) {
    // The saved jobs this object has not written since, and whose slot no
    // append of its own has taken.
    for (const auto& e : x.saved)
      if (x.positions.find(e.job) == x.positions.end() && !IndexCovers(e.position)) entries.push_back(e);
  }
  if (tvlog::SavedIndex::Save(log_path_, file_, now, std::move(entries))) x.saved_refused = false;
}

DWORD CTvmLogFile::IndexExtend(DWORD job_no, bool* found) {
  *found = false;
  tvlog::JobIndex& x = lock_->index;
  const Ring ring = RingOf();
  if (x.covered >= ring.length) return 0;
  BufferOwner buffer;
  DWORD r = TakeBuffer(&buffer);
  if (r != 0) return r;
  // The newest slot not yet covered, counted back from the newest.
  const DWORD first = (ring.newest + ring.length - 1 - x.covered) % ring.length + 1;
  IndexWalk walk{&x.positions, &x.covered, job_no, false};
  r = WalkRuns(true, static_cast<LONG>(first), buffer.data, IndexRun, &walk);
  if (r == kIndexWalkDone) r = 0;
  *found = walk.found;
  return r;
}

// ---- change of file --------------------------------------------------------

namespace {
struct CopyWalk {
  int target;
  DWORD copied;
  DWORD error;
};

DWORD CopyRun(void* ctx, char* run, DWORD, DWORD slots) {
  auto* c = static_cast<CopyWalk*>(ctx);
  int err = 0;
  const long long at = static_cast<long long>(c->copied + 1) * kSlot;
  if (!tvlog::PwriteFull(c->target, run, static_cast<std::size_t>(slots) * kSlot, at, &err)) {
    c->error = tvlog::ErrnoResult(err);
    return c->error;
  }
  c->copied += slots;
  return 0;
}

bool SameFile(int fd, const char* path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
}  // namespace

DWORD CTvmLogFile::Change(const char* folder, DWORD* max_count, const char* version) {
  if (file_ < 0) return platform::ERROR_INVALID_HANDLE;
  if (folder == nullptr || *folder == '\0' || max_count == nullptr || *max_count == 0 ||
      *max_count > tvlog::kMaxSlots) {
    return platform::ERROR_INVALID_PARAMETER;
  }
  LogGuard guard(this, platform::kInfinite);
  if (guard.result() != 0) return guard.result();

  // The new path keeps the log's file name; a folder without a closing
  // separator gets one.
  char new_path[260];
  const std::size_t folder_len = std::strlen(folder);
  const char* sep = folder[folder_len - 1] == '/' ? "" : "/";
  if (std::snprintf(new_path, sizeof new_path, "%s%s%s", folder, sep, tvlog::BaseName(log_path_)) >=
      static_cast<int>(sizeof new_path)) {
    return platform::ERROR_FILENAME_EXCED_RANGE;
  }
  const DWORD wanted = *max_count;
  char old_path[260];
  std::strcpy(old_path, log_path_);

  if (strcasecmp(new_path, log_path_) != 0 && !SameFile(file_, new_path) && damage_ == 0 &&
      wanted == header_.MaxRecordCount) {
    // Plain move: a byte copy under the new name. The old file stays open
    // and locked until the copy is in use.
    DWORD r = Copy(log_path_, new_path);
    if (r != 0) return r;
    const int old_fd = file_;
    const tagTAV_LOGHEDREC old_header = header_;
    file_ = -1;
    file_known_ = false;
    r = OpenFile(new_path, wanted, version, day_key_);
    if (r != 0) {
      if (file_ >= 0) DetachFile();
      Remove(new_path);
      file_ = old_fd;
      file_known_ = false;
      lock_->locked_fd = old_fd;
      std::strcpy(log_path_, old_path);
      header_ = old_header;
      CalcBlockCount();
      damage_ = 0;
      return r;
    }
    ::unlink(old_path);
    tvlog::SyncFolderOf(old_path);
    tvlog::UnlockFd(old_fd);
    ::close(old_fd);
    return 0;
  }

  // Rebuild through a work file beside the new path.
  char work_path[260];
  if (!tvlog::ReplaceExtension(new_path, ".WRK", work_path, sizeof work_path)) {
    return platform::ERROR_FILENAME_EXCED_RANGE;
  }
  ::unlink(work_path);  // left by an interrupted change: the lock is ours
  DWORD new_count = wanted;
  CTvmLogFile work;
  DWORD r = work.Create(work_path, &new_count, version, day_key_);
  if (r != 0) return r;
  const bool damaged = damage_ != 0;

  CopyWalk copy{work.file_, 0, 0};
  carried_ = 0;
  damaged_copy_[0] = '\0';
  if (damaged) {
    // The header is not to be trusted: the intact slots go on.
    r = CarrySlots(work.file_, new_count, &copy.copied);
    if (r == 0 && ::fdatasync(work.file_) != 0) r = tvlog::ErrnoResult(errno);
    if (r != 0) {
      work.Close();
      Remove(work_path);
      return r;
    }
  } else {
    const Ring ring = RingOf();
    const DWORD keep = std::min(ring.length, new_count);
    if (keep > 0) {
      BufferOwner buffer;
      r = TakeBuffer(&buffer);
      if (r == 0) {
        // The newest `keep` records, oldest first.
        const DWORD first = (ring.oldest - 1 + ring.length - keep) % ring.length + 1;
        // WalkRuns goes on to the newest record, which is exactly `keep` on.
        r = WalkRuns(false, static_cast<LONG>(first), buffer.data, CopyRun, &copy);
      }
      if (r == 0 && ::fdatasync(work.file_) != 0) r = tvlog::ErrnoResult(errno);
      if (r != 0) {
        work.Close();
        Remove(work_path);
        return r;
      }
    }
  }

  tagTAV_LOGHEDREC h{};
  if (damaged) {
    h.RecordCount = copy.copied;
    h.StartSeekPos = static_cast<LONG>(kSlot);
    h.NextSeekPos = static_cast<LONG>(copy.copied < new_count ? copy.copied * kSlot + kSlot : kSlot);
    std::strncpy(h.CreateVersion, version != nullptr ? version : "", sizeof h.CreateVersion - 1);
    std::strncpy(h.CurrentVersion, version != nullptr ? version : "", sizeof h.CurrentVersion - 1);
  } else {
    h.RecordCount = copy.copied;
    h.StartSeekPos = static_cast<LONG>(kSlot);
    h.NextSeekPos = static_cast<LONG>(copy.copied < new_count ? copy.copied * kSlot + kSlot : kSlot);
    std::memcpy(h.CreateVersion, header_.CreateVersion, sizeof h.CreateVersion);
    std::memcpy(h.CurrentVersion, header_.CurrentVersion, sizeof h.CurrentVersion);
  }
  h.MaxRecordCount = new_count;
  h.SlotSize = static_cast<platform::WORD>(kSlot);
  r = work.SetHeader(&h);
  if (r != 0) {
    work.Close();
    Remove(work_path);
    return r;
  }
  work.Close();

  // Swap the files. The old one is set aside first and goes only once the
  // new one is open, so that no failure loses the records.
  char aside[260];
  if (damaged) {
    // The damaged file stays under a name of its own beside the old path.
    r = KeepDamagedCopy(old_path, true);
    if (r != 0) {
      Remove(work_path);
      return r;
    }
    if (::rename(work_path, new_path) != 0) {
      r = tvlog::ErrnoResult(errno);
      ::unlink(damaged_copy_);
      damaged_copy_[0] = '\0';
      Remove(work_path);
      return r;
    }
    if (std::strcmp(old_path, new_path) != 0) ::unlink(old_path);
  } else {
    if (!tvlog::ReplaceExtension(old_path, ".OLD", aside, sizeof aside)) {
      Remove(work_path);
      return platform::ERROR_FILENAME_EXCED_RANGE;
    }
  }
  const bool set_aside = !damaged && ::rename(old_path, aside) == 0;
  if (!damaged && ::rename(work_path, new_path) != 0) {
    r = tvlog::ErrnoResult(errno);
    if (set_aside) ::rename(aside, old_path);
    Remove(work_path);
    return r;
  }
  tvlog::SyncFolderOf(old_path);
  tvlog::SyncFolderOf(new_path);

  const DWORD old_damage = damage_;
  const int old_fd = file_;
  file_ = -1;
  file_known_ = false;
  r = OpenFile(new_path, new_count, version, day_key_);
  tvlog::UnlockFd(old_fd);
  ::close(old_fd);
  if (r != 0) {
    damage_ = r;
    return r;
  }
  if (!damaged && set_aside) {
    ::unlink(aside);
    tvlog::SyncFolderOf(aside);
  }
  *max_count = new_count;
  if (damaged) carried_ = copy.copied;
  return old_damage;
}

// ---- day index -------------------------------------------------------------

namespace {
bool DayName(long when, char (&out)[16]) {
  std::time_t t = static_cast<std::time_t>(when);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return false;
  std::snprintf(out, sizeof out, "%04u/%02u/%02u", static_cast<unsigned>(tm.tm_year + 1900),
                static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
  return true;
}
}  // namespace

DWORD CTvmLogFile::DayInfoSet(long set_time, long delete_time, LONG position) {
  if (day_key_[0] == '\0') return platform::ERROR_INVALID_PARAMETER;
  char day[16];
  try {
    if (set_time != 0) {
      if (!DayName(set_time, day)) return platform::ERROR_INVALID_PARAMETER;
      return tvlog::DayIndexSetFirst(day_key_, day, static_cast<DWORD>(position));
    }
    if (delete_time != 0) {
      if (DayName(delete_time, day)) tvlog::DayIndexDeleteDay(day_key_, day);
      return 0;
    }
  } catch (...) {
    return platform::ERROR_NOT_ENOUGH_MEMORY;
  }
  return 0;
}
