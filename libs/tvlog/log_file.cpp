// The job-log file: creation, opening and the header check, record and
// block transfers, the lock, Clear and Refresh.
#include "libs/tvlog/log_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "libs/tvlog/day_index.h"
#include "libs/tvlog/log_file_internal.h"
#include "platform/base/admin_file.h"
#include "platform/error/error.h"

using platform::BOOL;
using platform::DWORD;
using platform::LONG;
using platform::WORD;
using tvlog::kMaxSlots;
using tvlog::kRecordSize;
using tvlog::kSlot;

namespace tvlog {

DWORD ErrnoResult(int err) { return platform::SetLastErrorFromErrno(err); }

DWORD LockFd(int fd, DWORD timeout_ms, bool shared) {
  struct flock fl {};
  // A reader's descriptor (OpenForReading) takes the shared lock: writers
  // still wait for it, other readers do not.
  fl.l_type = shared ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (timeout_ms == platform::kInfinite) {
    while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
      if (errno != EINTR) return ErrnoResult(errno);
    }
    return 0;
  }
  // No timed form of the blocking call: poll with a growing pause.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return ErrnoResult(errno);
    const auto now = Clock::now();
    if (now >= deadline) return platform::WAIT_TIMEOUT;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
}

void UnlockFd(int fd) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  ::fcntl(fd, F_OFD_SETLK, &fl);
}

bool PreadFull(int fd, void* buffer, std::size_t size, long long position, std::size_t* got, int* err) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, size - done,
                        static_cast<off_t>(position + static_cast<long long>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      *got = done;
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  *got = done;
  return true;
}

namespace {
std::atomic<unsigned long> g_writes{0};
}  // namespace

unsigned long WritesSoFar() { return g_writes.load(std::memory_order_relaxed); }

bool PwriteFull(int fd, const void* buffer, std::size_t size, long long position, int* err) {
  g_writes.fetch_add(1, std::memory_order_relaxed);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, static_cast<const char*>(buffer) + done, size - done,
                         static_cast<off_t>(position + static_cast<long long>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

void SyncFolderOf(const char* path) {
  char folder[PATH_MAX];
  const char* name = BaseName(path);
  std::size_t len = static_cast<std::size_t>(name - path);
  if (len == 0) {
    std::strcpy(folder, ".");
  } else {
    if (len >= sizeof folder) return;
    std::memcpy(folder, path, len);
    folder[len] = '\0';
  }
  int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool ReplaceExtension(const char* path, const char* ext, char* out, std::size_t out_size) {
  const char* name = BaseName(path);
  const char* dot = std::strrchr(name, '.');
  std::size_t keep = dot != nullptr ? static_cast<std::size_t>(dot - path) : std::strlen(path);
  std::size_t ext_len = std::strlen(ext);
  if (keep + ext_len + 1 > out_size) return false;
  std::memcpy(out, path, keep);
  std::memcpy(out + keep, ext, ext_len + 1);
  return true;
}

namespace {
struct TextField {
  std::size_t offset;
  std::size_t width;
};
constexpr TextField kTexts[] = {
    {offsetof(tagTAV_LOGINFO, EventId), sizeof(tagTAV_LOGINFO::EventId)},
    {offsetof(tagTAV_LOGINFO, UserName), sizeof(tagTAV_LOGINFO::UserName)},
    {offsetof(tagTAV_LOGINFO, SubmitMachine), sizeof(tagTAV_LOGINFO::SubmitMachine)},
    {offsetof(tagTAV_LOGINFO, QueueName), sizeof(tagTAV_LOGINFO::QueueName)},
    {offsetof(tagTAV_LOGINFO, ExecMachine), sizeof(tagTAV_LOGINFO::ExecMachine)},
    {offsetof(tagTAV_LOGINFO, BusinessName), sizeof(tagTAV_LOGINFO::BusinessName)},
    {offsetof(tagTAV_LOGINFO, Command), sizeof(tagTAV_LOGINFO::Command)},
    {offsetof(tagTAV_LOGINFO, WorkFolder), sizeof(tagTAV_LOGINFO::WorkFolder)},
    {offsetof(tagTAV_LOGINFO, OutputFile), sizeof(tagTAV_LOGINFO::OutputFile)},
    {offsetof(tagTAV_LOGINFO, Parameters), sizeof(tagTAV_LOGINFO::Parameters)},
};
}  // namespace

bool CleanSlot(void* slot) {
  auto* bytes = static_cast<unsigned char*>(slot);
  WORD length = static_cast<WORD>(bytes[0] | (bytes[1] << 8));
  if (length == 0) return true;
  if (length < kMinRecordLength || length > kRecordSize) {
    std::memset(bytes, 0, kRecordSize);
    return false;
  }
  for (const TextField& t : kTexts) bytes[t.offset + t.width - 1] = 0;
  return true;
}

}  // namespace tvlog

namespace {

// The groups of this process that keep their file's lock between entries.
// Another object of the process that opens the same file (its own open
// file, whose lock waits for theirs) breaks such a hold instead of waiting
// for a commit its own thread may be the one to make; the group then looks
// at the file afresh at its next entry.
std::mutex g_held_mu;
std::vector<tvlog::LogLock*> g_held;  // under g_held_mu
std::atomic<int> g_held_count{0};

// A child made by fork holds none of these: its descriptors share the
// parent's open files, whose locks are the parent's to give up.
void ForgetHoldsInChild() {
  g_held.clear();
  g_held_count.store(0);
  g_held_mu.unlock();
}

void RegisterHeld(tvlog::LogLock* l, const struct stat& st) {
  static const bool at_fork = [] {
    ::pthread_atfork([] { g_held_mu.lock(); }, [] { g_held_mu.unlock(); }, ForgetHoldsInChild);
    return true;
  }();
  (void)at_fork;
  std::lock_guard g(g_held_mu);
  l->held_dev = st.st_dev;
  l->held_ino = st.st_ino;
  if (std::find(g_held.begin(), g_held.end(), l) == g_held.end()) {
    g_held.push_back(l);
    g_held_count.fetch_add(1);
  }
}

void UnregisterHeldLocked(tvlog::LogLock* l) {
  auto it = std::find(g_held.begin(), g_held.end(), l);
  if (it == g_held.end()) return;
  g_held.erase(it);
  g_held_count.fetch_sub(1);
}

// The job index's stamp that writes under the hold owed, taken from the
// held descriptor before its lock goes.
// The index marked as made from the file behind fd as it is now (its
// identity, size and time), or as not made when the file cannot be asked.
bool StampIndexFrom(int fd, tvlog::JobIndex& x) {
  x.stamp_owed = false;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    x.built = false;
    return false;
  }
  x.dev = st.st_dev;
  x.ino = st.st_ino;
  x.size = st.st_size;
  x.mtime = st.st_mtim;
  return true;
}

void SettleStamp(tvlog::LogLock* l) {
  if (l->index.stamp_owed) StampIndexFrom(l->held_fd, l->index);
}

// Gives up the hold of `l` (under its object lock): the lock on its
// descriptor too unless an entry holds it as its own.
void ClearHeld(tvlog::LogLock* l) {
  if (l->held_fd < 0) return;
  SettleStamp(l);
  if (l->held_fd != l->locked_fd) tvlog::UnlockFd(l->held_fd);
  l->held_fd = -1;
  l->held_fresh = false;
  std::lock_guard g(g_held_mu);
  UnregisterHeldLocked(l);
}

// Breaks another object's hold on the file `fd` is open on, waiting while
// that object is in an entry (its lock is then held anyway) until the
// deadline; a hold of this thread's own entry is left to the wait.
void BreakOtherHold(tvlog::LogLock* mine, int fd, DWORD timeout_ms) {
  if (g_held_count.load() == 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms == platform::kInfinite ? 0 : timeout_ms);
  for (;;) {
    {
      std::lock_guard g(g_held_mu);
      auto it = std::find_if(g_held.begin(), g_held.end(), [&](tvlog::LogLock* l) {
        return l != mine && l->held_dev == st.st_dev && l->held_ino == st.st_ino;
      });
      if (it == g_held.end()) return;
      tvlog::LogLock* other = *it;
      if (other->owner.load() == std::this_thread::get_id()) return;
      if (other->mu.try_lock()) {
        if (other->held_fd >= 0) SettleStamp(other);
        if (other->held_fd >= 0 && other->held_fd != other->locked_fd) tvlog::UnlockFd(other->held_fd);
        other->held_fd = -1;
        other->held_fresh = false;
        UnregisterHeldLocked(other);
        other->mu.unlock();
        return;
      }
    }
    if (timeout_ms != platform::kInfinite && Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void CopyVersion(char (&field)[6], const char* version) {
  std::memset(field, 0, sizeof field);
  if (version != nullptr) std::memcpy(field, version, ::strnlen(version, sizeof field - 1));
}

// Closes a descriptor, giving up its file lock first (a copy of the object
// may share the open file).
void CloseFd(int fd) {
  if (fd < 0) return;
  tvlog::UnlockFd(fd);
  ::close(fd);
}

// 2 for a missing file in an existing folder, 3 when the folder is missing,
// as callers tell "create the file" from "use another folder".
DWORD OpenError(int err, const char* path) {
  if (err == ENOENT) {
    char folder[PATH_MAX];
    const char* name = tvlog::BaseName(path);
    std::size_t len = static_cast<std::size_t>(name - path);
    if (len > 0 && len < sizeof folder) {
      std::memcpy(folder, path, len);
      folder[len] = '\0';
      struct stat st;
      if (::stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
        platform::SetLastError(platform::ERROR_PATH_NOT_FOUND);
        return platform::ERROR_PATH_NOT_FOUND;
      }
    }
  }
  return tvlog::ErrnoResult(err);
}

// The ring size that fits on the path's file system: whole blocks when the
// wanted size does not fit; 112 when not even one block does.
DWORD FitCount(const char* path, DWORD* count) {
  char folder[PATH_MAX];
  const char* name = tvlog::BaseName(path);
  std::size_t len = static_cast<std::size_t>(name - path);
  if (len == 0) {
    std::strcpy(folder, ".");
  } else if (len < sizeof folder) {
    std::memcpy(folder, path, len);
    folder[len] = '\0';
  } else {
    return 0;
  }
  struct statvfs vs;
  if (::statvfs(folder, &vs) != 0) return 0;  // unknown: try the wanted size
  unsigned long long avail = static_cast<unsigned long long>(vs.f_bavail) * vs.f_frsize;
  unsigned long long blocks = (*count + CTvmLogFile::kSlotsPerBlock - 1) / CTvmLogFile::kSlotsPerBlock;
  unsigned long long need = blocks * CTvmLogFile::kBlockBytes + kSlot;
  if (avail >= need) return 0;
  unsigned long long fit = avail > kSlot ? (avail - kSlot) / CTvmLogFile::kBlockBytes : 0;
  if (fit == 0) {
    platform::SetLastError(platform::ERROR_DISK_FULL);
    return platform::ERROR_DISK_FULL;
  }
  *count = static_cast<DWORD>(fit * CTvmLogFile::kSlotsPerBlock);
  return 0;
}

// Writes a complete new log (header block and zero blocks) to a temporary
// file beside `path`, so that the log appears under its name only whole.
// On a failed write *count holds the slots written.
// The job log is the administrators' to read: group tavoadm may read it,
// nobody but its owner writes it. Only a file this process owns is changed
// (one an earlier version made owner-only, say); without the group, or for a
// process that may not give it, the file stays owner-only.
void ShareWithAdmins(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  const gid_t adm = static_cast<gid_t>(platform::AdminGroupId());
  if (adm == static_cast<gid_t>(-1)) return;
  if (st.st_gid != adm && ::fchown(fd, static_cast<uid_t>(-1), adm) != 0) return;
  if ((st.st_mode & 07777) != 0640) (void)::fchmod(fd, 0640);
}

DWORD BuildLogFile(const char* path, DWORD* count, const char* version, int* fd_out, char (&temp)[PATH_MAX]) {
  if (std::snprintf(temp, sizeof temp, "%s.XXXXXX", path) >= static_cast<int>(sizeof temp)) {
    return platform::ERROR_FILENAME_EXCED_RANGE;
  }
  int fd = ::mkostemp(temp, O_CLOEXEC);  // owner-only until given to the administrators
  if (fd < 0) return OpenError(errno, path);
  ShareWithAdmins(fd);

  DWORD result = 0;
  int err = 0;
  char* block = static_cast<char*>(std::calloc(1, CTvmLogFile::kBlockBytes));
  if (block == nullptr) {
    result = platform::ERROR_NOT_ENOUGH_MEMORY;
  } else {
    tagTAV_LOGHEDREC header{};
    header.StartSeekPos = static_cast<LONG>(kSlot);
    header.NextSeekPos = static_cast<LONG>(kSlot);
    CopyVersion(header.CreateVersion, version);
    CopyVersion(header.CurrentVersion, version);
    header.MaxRecordCount = *count;
    header.SlotSize = static_cast<WORD>(kSlot);
    std::memcpy(block, &header, sizeof header);
    if (!tvlog::PwriteFull(fd, block, kSlot, 0, &err)) result = tvlog::ErrnoResult(err);
    std::memset(block, 0, sizeof header);
    DWORD blocks = (*count + CTvmLogFile::kSlotsPerBlock - 1) / CTvmLogFile::kSlotsPerBlock;
    for (DWORD b = 0; result == 0 && b < blocks; ++b) {
      long long at = kSlot + static_cast<long long>(b) * CTvmLogFile::kBlockBytes;
      if (!tvlog::PwriteFull(fd, block, CTvmLogFile::kBlockBytes, at, &err)) {
        result = tvlog::ErrnoResult(err);
        *count = b * CTvmLogFile::kSlotsPerBlock;
      }
    }
    std::free(block);
    if (result == 0 && ::fdatasync(fd) != 0) result = tvlog::ErrnoResult(errno);
  }
  if (result != 0) {
    ::close(fd);
    ::unlink(temp);
    return result;
  }
  *fd_out = fd;
  return 0;
}

bool ValidText(const char* text, std::size_t limit) { return text != nullptr && std::strlen(text) < limit; }

}  // namespace

// ---- construction --------------------------------------------------------

CTvmLogFile::CTvmLogFile()
    : log_path_{},
      day_key_{},
      file_(-1),
      lock_(nullptr),
      header_{},
      full_block_bytes_(0),
      full_blocks_(1),
      partial_slots_(0),
      partial_bytes_(0),
      block_bytes_(kBlockBytes),
      damage_(0),
      damaged_copy_{},
      carried_(0),
      group_owner_(),
      group_owed_(false) {}

CTvmLogFile::CTvmLogFile(const CTvmLogFile& other) : CTvmLogFile() { *this = other; }

// A copy names the same file (through its own descriptor of the same open
// file) and shares the lock.
CTvmLogFile& CTvmLogFile::operator=(const CTvmLogFile& other) {
  if (this == &other) return *this;
  DropHeld();
  CloseFd(file_);
  ReleaseLock();
  std::memcpy(log_path_, other.log_path_, sizeof log_path_);
  std::memcpy(day_key_, other.day_key_, sizeof day_key_);
  file_ = other.file_ >= 0 ? ::fcntl(other.file_, F_DUPFD_CLOEXEC, 0) : -1;
  file_known_ = false;
  read_only_ = other.read_only_;
  lock_ = other.lock_;
  if (lock_ != nullptr) lock_->refs.fetch_add(1);
  header_ = other.header_;
  full_block_bytes_ = other.full_block_bytes_;
  full_blocks_ = other.full_blocks_;
  partial_slots_ = other.partial_slots_;
  partial_bytes_ = other.partial_bytes_;
  block_bytes_ = other.block_bytes_;
  damage_ = other.damage_;
  std::memcpy(damaged_copy_, other.damaged_copy_, sizeof damaged_copy_);
  carried_ = other.carried_;
  return *this;
}

CTvmLogFile::~CTvmLogFile() {
  DropHeld();
  CloseFd(file_);
  file_ = -1;
  file_known_ = false;
  ReleaseLock();
}

void CTvmLogFile::EnsureLock() {
  if (lock_ == nullptr) lock_ = new (std::nothrow) tvlog::LogLock;
}

void CTvmLogFile::ReleaseLock() {
  if (lock_ == nullptr) return;
  if (lock_->owner.load() == std::this_thread::get_id()) {
    lock_->depth = 0;
    lock_->locked_fd = -1;
    lock_->owner.store(std::thread::id());
    lock_->mu.unlock();
  }
  if (lock_->refs.fetch_sub(1) == 1) delete lock_;
  lock_ = nullptr;
}

// ---- the lock ------------------------------------------------------------

DWORD CTvmLogFile::Enter(DWORD timeout_ms) {
  if (lock_ == nullptr) {
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return platform::WAIT_FAILED;
  }
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  bool again = false;
  if (!TakeObjectLock(timeout_ms, &again)) return platform::WAIT_TIMEOUT;
  if (again) return 0;
  if (file_ >= 0 && lock_->held_fresh && lock_->held_fd == file_) {
    // The open group's lock on the file was never given up since its look
    // at the file: nothing can have changed behind this process's back.
    lock_->locked_fd = file_;
    return 0;
  }
  if (file_ >= 0) {
    DWORD left = timeout_ms;
    if (timeout_ms != platform::kInfinite) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      left = spent.count() >= timeout_ms ? 0 : timeout_ms - static_cast<DWORD>(spent.count());
    }
    DWORD r = SyncWithFile(left);
    if (r != 0) {
      lock_->depth = 0;
      lock_->owner.store(std::thread::id());
      lock_->mu.unlock();
      return r;
    }
  }
  return 0;
}

bool CTvmLogFile::EnterLocal() {
  bool again = false;
  return lock_ != nullptr && TakeObjectLock(platform::kInfinite, &again);
}

bool CTvmLogFile::TakeObjectLock(DWORD timeout_ms, bool* again) {
  const auto me = std::this_thread::get_id();
  *again = lock_->owner.load() == me;
  if (*again) {
    ++lock_->depth;
    return true;
  }
  if (timeout_ms == platform::kInfinite) {
    lock_->mu.lock();
  } else if (!lock_->mu.try_lock_for(std::chrono::milliseconds(timeout_ms))) {
    return false;
  }
  lock_->owner.store(me);
  lock_->depth = 1;
  return true;
}

void CTvmLogFile::Leave() {
  if (lock_ == nullptr || lock_->owner.load() != std::this_thread::get_id()) return;
  if (--lock_->depth > 0) return;
  if (lock_->locked_fd >= 0 && lock_->locked_fd != lock_->held_fd) {
    // Another descriptor of the same open file gives up the group's lock
    // with its own: the group looks at the file again at its next entry.
    if (lock_->held_fd >= 0) SettleStamp(lock_);
    tvlog::UnlockFd(lock_->locked_fd);
    lock_->held_fresh = false;
  }
  lock_->locked_fd = -1;
  lock_->look_fd = -1;
  lock_->owner.store(std::thread::id());
  lock_->mu.unlock();
}

// Takes the file lock and makes sure the object still works on the file its
// path names: another process may have replaced it (Refresh, Change), in
// which case the new file is opened. The header is then read afresh, since
// other processes may have appended.
DWORD CTvmLogFile::SyncWithFile(DWORD timeout_ms) {
  for (int round = 0; round < 16; ++round) {
    if (lock_->held_fd != file_) BreakOtherHold(lock_, file_, timeout_ms);
    DWORD r = tvlog::LockFd(file_, timeout_ms, read_only_);
    if (r != 0) return r;
    lock_->locked_fd = file_;
    // The descriptor's file is asked once; after that the path's file is
    // ours when it is the same one (and then it has a name), and its look
    // is the look at ours.
    struct stat own, named;
    bool same;
    if (file_known_) {
      same = ::stat(log_path_, &named) == 0 && named.st_dev == file_dev_ && named.st_ino == file_ino_;
      if (same) own = named;
    } else {
      if (::fstat(file_, &own) != 0) return tvlog::ErrnoResult(errno);
      file_dev_ = own.st_dev;
      file_ino_ = own.st_ino;
      file_known_ = true;
      same = own.st_nlink > 0 && ::stat(log_path_, &named) == 0 && named.st_dev == own.st_dev &&
             named.st_ino == own.st_ino;
    }
    if (same) {
      ReadHeaderRaw();  // on a read error the last copy stays in use
      lock_->look_fd = file_;
      lock_->look = own;
      lock_->look_writes = tvlog::WritesSoFar();
      if (group_owner_ != std::thread::id() && !read_only_ && (lock_->held_fd < 0 || lock_->held_fd == file_)) {
        // An open group keeps this look and the lock until its commit.
        lock_->held_fd = file_;
        lock_->held_fresh = true;
        RegisterHeld(lock_, own);
      }
      return 0;
    }
    // The file that now bears the name is opened as the last one was.
    int fd = ::open(log_path_, (read_only_ ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      tvlog::UnlockFd(file_);
      lock_->locked_fd = -1;
      return tvlog::ErrnoResult(err);
    }
    SettleOwed();
    if (lock_->held_fd == file_) ClearHeld(lock_);
    CloseFd(file_);
    lock_->locked_fd = -1;
    file_ = fd;
    file_known_ = false;
  }
  return platform::ERROR_SHARING_VIOLATION;
}

// Makes `fd` the object's file; the thread holding the lock also holds the
// new file's lock.
void CTvmLogFile::AttachFile(int fd, bool read_only) {
  if (lock_ != nullptr && lock_->owner.load() == std::this_thread::get_id()) lock_->look_fd = -1;
  if (lock_ != nullptr && lock_->owner.load() == std::this_thread::get_id() && lock_->held_fd >= 0) {
    // The group's look was at the file this one replaces; a lock the entry
    // holds on it is given up by whoever took it.
    ClearHeld(lock_);
  }
  file_ = fd;
  file_known_ = false;
  read_only_ = read_only;
  if (lock_ != nullptr && lock_->owner.load() == std::this_thread::get_id() && lock_->depth > 0) {
    BreakOtherHold(lock_, fd, platform::kInfinite);
    tvlog::LockFd(fd, platform::kInfinite, read_only);
    lock_->locked_fd = fd;
  }
}

void CTvmLogFile::DetachFile() {
  if (file_ < 0) return;
  DropHeld();
  if (lock_ != nullptr && lock_->owner.load() == std::this_thread::get_id()) lock_->look_fd = -1;
  if (lock_ != nullptr && lock_->locked_fd == file_) lock_->locked_fd = -1;
  SettleOwed();
  CloseFd(file_);
  file_ = -1;
  file_known_ = false;
}

DWORD CTvmLogFile::Lock(DWORD timeout_ms) {
  DWORD r = Enter(timeout_ms);
  if (r == 0 || r == platform::WAIT_TIMEOUT || r == platform::WAIT_FAILED) return r;
  platform::SetLastError(r);
  return platform::WAIT_FAILED;
}

DWORD CTvmLogFile::Unlock() {
  Leave();
  return 0;
}

DWORD CTvmLogFile::EntryCheck() const {
  if (file_ < 0) return platform::ERROR_INVALID_HANDLE;
  return damage_;
}

// ---- create, open, close -------------------------------------------------

DWORD CTvmLogFile::Create(const char* path, DWORD* max_count, const char* version, const char* day_key) {
  if (path == nullptr || *path == '\0' || max_count == nullptr) {
    return platform::ERROR_INVALID_PARAMETER;
  }
  if (!ValidText(path, sizeof log_path_) || (day_key != nullptr && !ValidText(day_key, sizeof day_key_))) {
    return platform::ERROR_FILENAME_EXCED_RANGE;
  }
  if (*max_count == 0 || *max_count > kMaxSlots) return platform::ERROR_INVALID_PARAMETER;
  EnsureLock();
  if (lock_ == nullptr) return platform::ERROR_NOT_ENOUGH_MEMORY;
  DetachFile();
  LogGuard guard(this, platform::kInfinite);
  if (guard.result() != 0) return guard.result();
  damage_ = 0;
  block_bytes_ = kBlockBytes;

  DWORD count = *max_count;
  DWORD r = FitCount(path, &count);
  if (r != 0) return r;
  struct stat st;
  if (::lstat(path, &st) == 0) return platform::ERROR_INVALID_HANDLE;  // never replace a log

  int fd = -1;
  char temp[PATH_MAX];
  r = BuildLogFile(path, &count, version, &fd, temp);
  if (r != 0) {
    *max_count = count;
    return r;
  }
  // link() puts the whole file under the name only when no file has it.
  if (::link(temp, path) != 0) {
    int err = errno;
    if (err == EEXIST) {
      r = platform::ERROR_INVALID_HANDLE;
    } else if ((err == EPERM || err == ENOTSUP || err == EOPNOTSUPP) && ::lstat(path, &st) != 0 &&
               ::rename(temp, path) == 0) {
      r = 0;  // file system without hard links
    } else {
      r = tvlog::ErrnoResult(err);
    }
    if (r != 0) {
      ::close(fd);
      ::unlink(temp);
      return r;
    }
  } else {
    ::unlink(temp);
  }
  tvlog::SyncFolderOf(path);

  std::strcpy(log_path_, path);
  std::memset(day_key_, 0, sizeof day_key_);
  if (day_key != nullptr) std::strcpy(day_key_, day_key);
  AttachFile(fd);
  DeleteDayIndex();
  r = ReadHeaderRaw();
  if (r != 0) return r;
  *max_count = count;
  return 0;
}

DWORD CTvmLogFile::Open(const char* path, DWORD max_count, const char* version, const char* day_key) {
  if (path == nullptr || *path == '\0') return platform::ERROR_INVALID_PARAMETER;
  if (!ValidText(path, sizeof log_path_) || (day_key != nullptr && !ValidText(day_key, sizeof day_key_))) {
    return platform::ERROR_FILENAME_EXCED_RANGE;
  }
  EnsureLock();
  if (lock_ == nullptr) return platform::ERROR_NOT_ENOUGH_MEMORY;
  DetachFile();
  LogGuard guard(this, platform::kInfinite);
  if (guard.result() != 0) return guard.result();
  return OpenFile(path, max_count, version, day_key);
}

// Open's work, for a caller that holds the lock and has no file attached.
DWORD CTvmLogFile::OpenFile(const char* path, DWORD max_count, const char* version, const char* day_key) {
  damage_ = 0;  // a new open checks the header afresh
  int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return OpenError(errno, path);
  ShareWithAdmins(fd);
  if (path != log_path_) std::strcpy(log_path_, path);
  if (day_key != day_key_) {
    std::memset(day_key_, 0, sizeof day_key_);
    if (day_key != nullptr) std::strcpy(day_key_, day_key);
  }
  AttachFile(fd);
  DWORD r = ReadHeaderRaw();
  if (r != 0) return r;
  r = CheckHeader(max_count, version);
  if (r != 0) {
    damage_ = r;
    return r;
  }
  // Files of older versions have no ring size; they take the configured one.
  if (header_.MaxRecordCount == 0) header_.MaxRecordCount = max_count;
  CopyVersion(header_.CurrentVersion, version);
  r = WriteHeaderRaw();
  if (r == 0) r = Flush();
  if (r != 0) damage_ = r;
  return r;
}

DWORD CTvmLogFile::OpenForReading(const char* path) {
  if (path == nullptr || *path == '\0') return platform::ERROR_INVALID_PARAMETER;
  if (!ValidText(path, sizeof log_path_)) return platform::ERROR_FILENAME_EXCED_RANGE;
  EnsureLock();
  if (lock_ == nullptr) return platform::ERROR_NOT_ENOUGH_MEMORY;
  DetachFile();
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OpenError(errno, path);
  std::strcpy(log_path_, path);
  std::memset(day_key_, 0, sizeof day_key_);
  AttachFile(fd, true);
  LogGuard guard(this, platform::kInfinite);
  if (guard.result() != 0) return guard.result();
  damage_ = 0;
  DWORD r = ReadHeaderRaw();
  if (r != 0) return r;
  // The file's own ring size and version: a reader checks, never changes.
  const std::string version(header_.CurrentVersion, strnlen(header_.CurrentVersion, sizeof header_.CurrentVersion));
  r = CheckHeader(header_.MaxRecordCount, version.c_str());
  if (r != 0) damage_ = r;
  return r;
}

DWORD CTvmLogFile::Close() {
  if (lock_ == nullptr || file_ < 0) {
    DetachFile();
    return 0;
  }
  LogGuard guard(this, platform::kInfinite);
  if (guard.result() == 0 && lock_->index.built) IndexSave();
  DetachFile();
  return 0;
}

int CTvmLogFile::IsOpened() const { return file_ >= 0 ? 1 : 0; }

// ---- header --------------------------------------------------------------

DWORD CTvmLogFile::ReadHeaderRaw() {
  DWORD result = 0;
  tagTAV_LOGHEDREC read{};
  std::size_t got = 0;
  int err = 0;
  if (tvlog::PreadFull(file_, &read, sizeof read, 0, &got, &err)) {
    header_ = read;  // a short file reads as zeros, which the check refuses
  } else {
    result = tvlog::ErrnoResult(err);
  }
  if (header_.CreateVersion[0] == '\0') CopyVersion(header_.CreateVersion, "04.00");
  if (header_.CurrentVersion[0] == '\0') CopyVersion(header_.CurrentVersion, "04.00");
  header_.CreateVersion[5] = '\0';
  header_.CurrentVersion[5] = '\0';
  if (header_.SlotSize == 0) header_.SlotSize = 1280;
  block_bytes_ = static_cast<DWORD>(header_.SlotSize) * kSlotsPerBlock;
  CalcBlockCount();
  return result;
}

DWORD CTvmLogFile::WriteHeaderRaw() {
  int err = 0;
  DWORD r = 0;
  if (!tvlog::PwriteFull(file_, &header_, sizeof header_, 0, &err)) r = tvlog::ErrnoResult(err);
  CalcBlockCount();
  return r;
}

DWORD CTvmLogFile::Flush() {
  if (group_owner_ == std::this_thread::get_id()) {
    group_owed_ = true;
    return 0;
  }
  if (::fdatasync(file_) != 0) return tvlog::ErrnoResult(errno);
  group_owed_ = false;  // what the group wrote before is on disk too
  return 0;
}

void CTvmLogFile::SettleOwed() {
  if (group_owed_ && file_ >= 0) ::fdatasync(file_);
  group_owed_ = false;
}

// The group's marks are this process's own: they take the object's lock
// but neither the file's lock nor a look at the file (its writes do that),
// and the owed sync goes to the descriptor the writes went to.
void CTvmLogFile::BeginGroup() {
  if (EntryCheck() != 0 || !EnterLocal()) return;
  group_owner_ = std::this_thread::get_id();
  Leave();
}

DWORD CTvmLogFile::CommitGroup() {
  if (!EnterLocal()) return 0;
  group_owner_ = std::thread::id();
  DWORD r = 0;
  if (group_owed_ && file_ >= 0) {
    group_owed_ = false;
    r = Flush();
  }
  group_owed_ = false;
  DropHeld();
  Leave();
  return r;
}

void CTvmLogFile::DropHeld() {
  if (lock_ == nullptr || file_ < 0) return;
  // Under the object's lock: taken here unless this thread holds it.
  const bool own = lock_->owner.load() == std::this_thread::get_id();
  if (!own) lock_->mu.lock();
  if (lock_->held_fd >= 0 && lock_->held_fd == file_) ClearHeld(lock_);
  if (!own) lock_->mu.unlock();
}

DWORD CTvmLogFile::ReadHeader() {
  DWORD r = EntryCheck();
  if (r != 0) return r;
  LogGuard guard(this, platform::kInfinite);
  if (guard.result() != 0) return guard.result();
  return ReadHeaderRaw();
}

DWORD CTvmLogFile::WriteHeader() {
  DWORD r = EntryCheck();
  if (r != 0) return r;
  LogGuard guard(this, platform::kInfinite);
  if (guard.result() != 0) return guard.result();
  r = WriteHeaderRaw();
  if (r == 0) r = Flush();
  return r;
}

DWORD CTvmLogFile::SetHeader(const tagTAV_LOGHEDREC* header) {
  DWORD r = EntryCheck();
  if (r != 0) return r;
  LogGuard guard(this, platform::kInfinite);
  if (guard.result() != 0) return guard.result();
  if (header != nullptr) header_ = *header;
  return WriteHeader();
}

DWORD CTvmLogFile::GetHeader(tagTAV_LOGHEDREC* header) {
  DWORD r = ReadHeader();
  if (r != 0) return r;
  if (header != nullptr) *header = header_;
  return 0;
}

DWORD CTvmLogFile::CheckHeader(DWORD max_count, const char*) {
  if (file_ < 0) return platform::ERROR_INVALID_HANDLE;
  struct stat st;
  if (::fstat(file_, &st) != 0) return tvlog::ErrnoResult(errno);
  const long long size = st.st_size;
  const long long slot = header_.SlotSize;  // never 0 after ReadHeaderRaw
  const long long slots_in_file = size / slot - 1;
  DWORD flags = 0;
  const tagTAV_LOGHEDREC& h = header_;
  if (h.MaxRecordCount != 0) {
    if (h.MaxRecordCount != max_count || h.RecordCount > h.MaxRecordCount) flags |= 1;
  } else if (h.RecordCount > max_count) {
    flags |= 1;
  }
  if (static_cast<long long>(h.RecordCount) > slots_in_file) flags |= 1;  // truncated file
  auto bad_position = [&](LONG pos) { return pos % slot != 0 || pos < slot || pos > size; };
  if (bad_position(h.StartSeekPos)) flags |= 2;
  if (bad_position(h.NextSeekPos)) flags |= 4;
  if (h.ReservedFlag != 0 && h.ReservedPos % slot != 0) flags |= 8;
  if (std::strncmp(h.CurrentVersion, "04", 2) == 0) flags |= 16;
  if (std::strncmp(h.CurrentVersion, "07.1", 4) < 0) flags |= 32;
  if (slot != kSlot) flags |= 64;  // a slot layout this library does not know
  return flags == 0 ? 0 : kHeaderError + flags;
}

void CTvmLogFile::CalcBlockCount() {
  const DWORD c = header_.RecordCount;
  if (c >= kSlotsPerBlock) {
    full_block_bytes_ = static_cast<LONG>(kBlockBytes);
    full_blocks_ = static_cast<LONG>(c / kSlotsPerBlock);
    partial_slots_ = static_cast<LONG>(c % kSlotsPerBlock);
    partial_bytes_ = partial_slots_ * static_cast<LONG>(kSlot);
  } else {
    full_block_bytes_ = static_cast<LONG>(c * kSlot);
    full_blocks_ = 1;
    partial_slots_ = 0;
    partial_bytes_ = 0;
  }
}

LONG CTvmLogFile::GetStartSeekPos() const { return header_.StartSeekPos; }

// ---- records -------------------------------------------------------------

DWORD CTvmLogFile::ReadRecordRaw(tagTAV_LOGINFO* record, LONG position) {
  std::memset(record, 0, sizeof *record);
  if (position < static_cast<LONG>(kSlot) || position % static_cast<LONG>(kSlot) != 0) {
    return platform::ERROR_INVALID_PARAMETER;
  }
  std::size_t got = 0;
  int err = 0;
  bool ok = false;
  for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
    ok = tvlog::PreadFull(file_, record, sizeof *record, position, &got, &err);
  }
  if (!ok) return tvlog::ErrnoResult(err);
  if (got == 0) {
    platform::SetLastError(platform::ERROR_HANDLE_EOF);
    return platform::ERROR_HANDLE_EOF;
  }
  if (!tvlog::CleanSlot(record)) {
    platform::SetLastError(platform::ERROR_INVALID_DATA);
    return platform::ERROR_INVALID_DATA;
  }
  return 0;
}

DWORD CTvmLogFile::WriteRecordRaw(const tagTAV_LOGINFO* record, LONG position) {
  if (position < static_cast<LONG>(kSlot) || position % static_cast<LONG>(kSlot) != 0 ||
      (header_.MaxRecordCount != 0 && static_cast<DWORD>(position / kSlot) > header_.MaxRecordCount)) {
    return platform::ERROR_INVALID_PARAMETER;
  }
  int err = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (tvlog::PwriteFull(file_, record, sizeof *record, position, &err)) return 0;
  }
  return tvlog::ErrnoResult(err);
}

DWORD CTvmLogFile::ReadRecord(tagTAV_LOGINFO* record, LONG position) {
  if (record == nullptr) return platform::ERROR_INVALID_PARAMETER;
  DWORD r = EntryCheck();
  if (r != 0) return r;
  LogGuard guard(this, platform::kInfinite);
  if (guard.result() != 0) return guard.result();
  return ReadRecordRaw(record, position);
}

DWORD CTvmLogFile::WriteRecord(const tagTAV_LOGINFO* record, LONG position) {
  if (record == nullptr) return platform::ERROR_INVALID_PARAMETER;
  DWORD r = EntryCheck();
  if (r != 0) return r;
  LogGuard guard(this, platform::kInfinite);
  if (guard.result() != 0) return guard.result();
  // The job whose record is replaced: another job's in its place leaves the
  // saved index wrong for every process, whatever this object's index holds.
  DWORD replaced = 0;
  tagTAV_LOGINFO before;
  if (ReadRecordRaw(&before, position) == 0) replaced = before.JobNo;
  r = WriteRecordRaw(record, position);
  if (r == 0) r = Flush();
  if (r == 0 && replaced != 0 && replaced != record->JobNo) IndexDropSaved();
  if (r == 0) IndexWritten(*record, position, replaced, false);
  else lock_->index.built = false;
  return r;
}

DWORD CTvmLogFile::UpdateRecord(const tagTAV_LOGINFO* record, LONG* position, tagTAV_LOGINFO* overwritten) {
  if (overwritten != nullptr) std::memset(overwritten, 0, sizeof *overwritten);
  if (record == nullptr || position == nullptr) return platform::ERROR_INVALID_PARAMETER;
  DWORD r = EntryCheck();
  if (r != 0) return r;
  // A record of length 0 would lie in its slot as an empty one, unseen.
  if (record->RecordSize == 0) return platform::ERROR_INVALID_PARAMETER;
  LogGuard guard(this, platform::kInfinite);
  if (guard.result() != 0) return guard.result();

  LONG pos = *position;
  if (pos != 0) {
    tagTAV_LOGINFO current;
    r = ReadRecordRaw(&current, pos);
    if (r == platform::ERROR_INVALID_PARAMETER || r == platform::ERROR_INVALID_DATA) {
      pos = 0;  // not a slot of this log, or no record there: append
    } else if (r != 0) {
      return r;
    } else if (current.JobNo != record->JobNo) {
      pos = 0;
    }
  }
  const bool append = pos == 0;
  DWORD replaced = 0;
  if (pos == 0) {
    const DWORD max = header_.MaxRecordCount;
    if (max == 0) return platform::ERROR_INVALID_DATA;
    const tagTAV_LOGHEDREC saved = header_;
    const LONG wrap = static_cast<LONG>((max + 1) * kSlot);
    if (header_.RecordCount < max) {
      // The slot behind the used ones, whatever the header's next says.
      pos = static_cast<LONG>((header_.RecordCount + 1) * kSlot);
      header_.RecordCount += 1;
      header_.NextSeekPos = static_cast<LONG>(header_.RecordCount * kSlot + kSlot);
      header_.StartSeekPos = static_cast<LONG>(kSlot);
      if (header_.NextSeekPos >= wrap) header_.NextSeekPos = static_cast<LONG>(kSlot);
    } else {
      pos = header_.NextSeekPos;
      if (pos < static_cast<LONG>(kSlot) || pos >= wrap || pos % static_cast<LONG>(kSlot) != 0) {
        pos = static_cast<LONG>(kSlot);
      }
      header_.NextSeekPos = pos + static_cast<LONG>(kSlot);
      if (header_.NextSeekPos >= wrap) header_.NextSeekPos = static_cast<LONG>(kSlot);
      header_.StartSeekPos = header_.NextSeekPos;
      if (overwritten != nullptr) {
        r = ReadRecordRaw(overwritten, pos);
        if (r == platform::ERROR_INVALID_DATA) r = 0;  // nothing to clean up after
        if (r != 0) {
          header_ = saved;
          CalcBlockCount();
          return r;
        }
        replaced = overwritten->JobNo;
      } else if (lock_->index.built) {
        tagTAV_LOGINFO gone;
        if (ReadRecordRaw(&gone, pos) == 0) replaced = gone.JobNo;
      }
    }
    r = WriteHeaderRaw();
    if (r != 0) {
      header_ = saved;
      CalcBlockCount();
      return r;
    }
  }
  r = WriteRecordRaw(record, pos);
  if (r == 0) r = Flush();
  if (r != 0) {
    lock_->index.built = false;
    return r;
  }
  IndexWritten(*record, pos, replaced, append);
  *position = pos;
  return 0;
}

DWORD CTvmLogFile::QueryRecordProc(tagTAV_LOGINFO* record, void* wanted) {
  auto* want = static_cast<tagTAV_LOGINFO*>(wanted);
  if (record->JobNo != want->JobNo) return 0;
  std::memcpy(want, record, sizeof *want);
  return 1;
}

// ---- the job index (under the lock) -------------------------------------

bool CTvmLogFile::IndexCurrent() const {
  const tvlog::JobIndex& x = lock_->index;
  if (!x.built) return false;
  if (x.stamp_owed) {
    // Only this process's writes since the stamp, under a hold not broken.
    return lock_->held_fresh && lock_->held_fd == file_ && std::memcmp(&header_, &x.header, sizeof header_) == 0;
  }
  struct stat st;
  if (lock_->look_fd == file_ && lock_->look_writes == tvlog::WritesSoFar()) {
    st = lock_->look;  // nothing written since this entry's look at the file
  } else if (::fstat(file_, &st) != 0) {
    return false;
  }
  return st.st_dev == x.dev && st.st_ino == x.ino && st.st_size == x.size && st.st_mtim.tv_sec == x.mtime.tv_sec &&
         st.st_mtim.tv_nsec == x.mtime.tv_nsec && std::memcmp(&header_, &x.header, sizeof header_) == 0;
}

void CTvmLogFile::IndexStamp() {
  tvlog::JobIndex& x = lock_->index;
  if (file_ >= 0 && lock_->held_fresh && lock_->held_fd == file_) {
    x.stamp_owed = true;  // the file's times once the hold ends
    x.header = header_;
    return;
  }
  if (StampIndexFrom(file_, x)) x.header = header_;
}

void CTvmLogFile::IndexReset() {
  tvlog::JobIndex& x = lock_->index;
  x.positions.clear();
  x.covered = 0;
  x.built = true;
  IndexStamp();
  x.saved.Clear();
  if (!x.saved_refused) x.saved.Load(log_path_, tvlog::StampOf(file_, header_));
}

void CTvmLogFile::IndexDropSaved() {
  tvlog::JobIndex& x = lock_->index;
  x.saved.Clear();
  x.saved_refused = true;
  char path[PATH_MAX];
  if (!read_only_ && tvlog::SavedIndex::PathOf(log_path_, path, sizeof path)) ::unlink(path);
}

// This object wrote `record` at `position`; `replaced` is the job whose
// record was there before (0: an empty slot or the same job).
void CTvmLogFile::IndexWritten(const tagTAV_LOGINFO& record, LONG position, DWORD replaced, bool appended) {
  tvlog::JobIndex& x = lock_->index;
  if (!x.built) return;
  if (replaced != 0 && replaced != record.JobNo) {
    auto it = x.positions.find(replaced);
    // The ring's oldest record, now gone; no other record of that job
    // can be older, so it had none but this one when the index points here.
    if (it != x.positions.end() && it->second == position) x.positions.erase(it);
    if (!appended) {
      // A record of one job written over another's in place: the other
      // job's earlier records are not known here, nor in the saved index.
      x.built = false;
      IndexDropSaved();
      return;
    }
  }
  if (appended) {
    // The new newest slot is covered; so are all it had covered before,
    // one slot further back each (a full ring's overwritten oldest slot
    // was covered only when all were).
    x.positions[record.JobNo] = position;
    x.covered = std::min({x.covered + 1, header_.RecordCount, tvlog::kMaxSlots});
  } else if (x.positions.find(record.JobNo) == x.positions.end() && IndexCovers(position)) {
    // Outside the covered slots a newer record of the job may still lie
    // unseen: the walk that covers them finds whichever is newest.
    x.positions[record.JobNo] = position;
  }
  IndexStamp();
}

DWORD CTvmLogFile::QueryRecord(DWORD job_no, tagTAV_LOGINFO* record) {
  if (record == nullptr) return platform::ERROR_INVALID_PARAMETER;
  DWORD r = EntryCheck();
  if (r != 0) return r;
  LogGuard guard(this, platform::kInfinite);
  if (guard.result() != 0) return guard.result();
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1 || !IndexCurrent()) IndexReset();
    const tvlog::JobIndex& x = lock_->index;
    auto it = x.positions.find(job_no);
    LONG position = 0;
    bool from_saved = false;
    if (it != x.positions.end()) {
      position = it->second;
    } else if (x.saved.valid()) {
      // Every job the log held when the file was written; a job whose slot
      // an append of this object took since is gone from the log. A block
      // that fails its check leaves the file unused: the log is walked.
      const tvlog::SavedIndex::Lookup found = lock_->index.saved.Find(job_no, &position);
      if (found == tvlog::SavedIndex::Lookup::kDamaged) {
        IndexDropSaved();
        continue;
      }
      if (found == tvlog::SavedIndex::Lookup::kAbsent || IndexCovers(position)) break;
      from_saved = true;
    } else {
      bool found = false;
      r = IndexExtend(job_no, &found);
      if (r != 0) {
        lock_->index.built = false;
        return r;
      }
      if (IndexWhole()) IndexSave();  // the whole log walked
      if (!found) break;
      position = x.positions.find(job_no)->second;
    }
    r = ReadRecordRaw(record, position);
    if (r == 0 && record->JobNo == job_no && record->RecordSize != 0) return 0;
    if (r != 0 && r != platform::ERROR_INVALID_DATA && r != platform::ERROR_HANDLE_EOF) return r;
    // The slot holds something else: the index is built anew once, without
    // a saved file that was wrong.
    if (from_saved) IndexDropSaved();
  }
  std::memset(record, 0, sizeof *record);
  record->JobNo = job_no;
  return kNotFound;
}

// ---- blocks --------------------------------------------------------------

DWORD CTvmLogFile::ReadBlock(void* buffer, DWORD slots, DWORD* done, LONG position) {
  if (done != nullptr) *done = 0;
  if (buffer == nullptr) return platform::ERROR_INVALID_PARAMETER;
  DWORD r = EntryCheck();
  if (r != 0) return r;
  LogGuard guard(this, platform::kInfinite);
  if (guard.result() != 0) return guard.result();
  std::size_t bytes = static_cast<std::size_t>(slots & 0xFFFFFFu) * kSlot;
  std::size_t got = 0;
  int err = 0;
  if (!tvlog::PreadFull(file_, buffer, bytes, position, &got, &err)) return tvlog::ErrnoResult(err);
  if (done != nullptr) *done = static_cast<DWORD>(got / kSlot);
  if (got == 0 && bytes != 0) {
    platform::SetLastError(platform::ERROR_HANDLE_EOF);
    return platform::ERROR_HANDLE_EOF;
  }
  return 0;
}

DWORD CTvmLogFile::WriteBlock(const void* buffer, DWORD slots, DWORD* done, LONG position) {
  if (done != nullptr) *done = 0;
  if (buffer == nullptr) return platform::ERROR_INVALID_PARAMETER;
  DWORD r = EntryCheck();
  if (r != 0) return r;
  LogGuard guard(this, platform::kInfinite);
  if (guard.result() != 0) return guard.result();
  std::size_t bytes = static_cast<std::size_t>(slots & 0xFFFFFFu) * kSlot;
  int err = 0;
  // Slots written past the index: neither it nor the saved file know them.
  lock_->index.built = false;
  IndexDropSaved();
  if (!tvlog::PwriteFull(file_, buffer, bytes, position, &err)) return tvlog::ErrnoResult(err);
  r = Flush();
  if (r == 0 && done != nullptr) *done = static_cast<DWORD>(bytes / kSlot);
  return r;
}

DWORD CTvmLogFile::AllocLogBuffer(void** buffer) {
  if (buffer == nullptr) return platform::ERROR_INVALID_PARAMETER;
  *buffer = std::calloc(1, kBlockBytes);
  if (*buffer == nullptr) {
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    return platform::ERROR_NOT_ENOUGH_MEMORY;
  }
  return 0;
}

DWORD CTvmLogFile::FreeLogBuffer(void* buffer) {
  std::free(buffer);
  return 0;
}

// ---- clear, refresh, copy ------------------------------------------------

void CTvmLogFile::DeleteDayIndex() {
  if (day_key_[0] == '\0') return;  // never the whole machine key
  try {
    tvlog::DayIndexDeleteTree(day_key_);
  } catch (...) {
  }
}

DWORD CTvmLogFile::Clear(const char* version) {
  DWORD r = EntryCheck();
  if (r != 0) return r;
  LogGuard guard(this, platform::kInfinite);
  if (guard.result() != 0) return guard.result();
  const tagTAV_LOGHEDREC saved = header_;
  header_.RecordCount = 0;
  header_.StartSeekPos = static_cast<LONG>(kSlot);
  header_.NextSeekPos = static_cast<LONG>(kSlot);
  header_.ReservedFlag = 0;
  header_.ReservedPos = 0;
  CopyVersion(header_.CreateVersion, version);
  CopyVersion(header_.CurrentVersion, version);
  header_.SlotSize = static_cast<WORD>(kSlot);
  r = WriteHeaderRaw();
  if (r == 0) r = Flush();
  if (r != 0) {
    header_ = saved;
    CalcBlockCount();
    return r;
  }
  DeleteDayIndex();
  lock_->index.built = false;
  return 0;
}

namespace {

// A slot that holds a whole record: a length of a record, a job number,
// every text ended within its field and nothing behind the record. Slots of
// another layout or overwritten with other data fail one of these.
bool IntactSlot(const unsigned char* slot) {
  tagTAV_LOGINFO r;
  std::memcpy(&r, slot, sizeof r);
  if (r.RecordSize < tvlog::kMinRecordLength || r.RecordSize > kRecordSize) return false;
  if (r.JobNo == 0 || r.JobNo > 0x7FFFFFFFu) return false;
  tagTAV_LOGINFO cut = r;
  if (!tvlog::CleanSlot(&cut) || std::memcmp(&cut, &r, sizeof r) != 0) return false;
  for (std::size_t i = kRecordSize; i < kSlot; ++i) {
    if (slot[i] != 0) return false;
  }
  return true;
}

}  // namespace

DWORD CTvmLogFile::KeepDamagedCopy(const char* path, bool move) {
  damaged_copy_[0] = '\0';
  // "<name>.<yyyymmddhhmmss>.BAK", with "-2", "-3", ... when a copy of the
  // same second exists: every damaged file is kept, none replaced.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  char name[260];
  for (int n = 1; n < 1000; ++n) {
    char ext[48];
    if (n == 1) {
      std::snprintf(ext, sizeof ext, ".%s.BAK", stamp);
    } else {
      std::snprintf(ext, sizeof ext, ".%s-%d.BAK", stamp, n);
    }
    if (!tvlog::ReplaceExtension(path, ext, name, sizeof name)) {
      return platform::ERROR_FILENAME_EXCED_RANGE;
    }
    struct stat st;
    if (::lstat(name, &st) != 0 && errno == ENOENT) break;
    name[0] = '\0';
  }
  if (name[0] == '\0') return platform::ERROR_FILE_EXISTS;
  if (move) {
    if (::link(path, name) != 0) return tvlog::ErrnoResult(errno);
    tvlog::SyncFolderOf(name);
  } else {
    DWORD r = Copy(path, name);
    if (r != 0) return r;
  }
  std::strcpy(damaged_copy_, name);
  return 0;
}

DWORD CTvmLogFile::CarrySlots(int target, DWORD count, DWORD* carried) {
  *carried = 0;
  int source = file_;
  int own = -1;
  if (source < 0) {
    own = ::open(log_path_, O_RDONLY | O_CLOEXEC);
    if (own < 0) return 0;  // nothing left to carry
    source = own;
  }
  struct stat st;
  if (::fstat(source, &st) != 0) {
    DWORD r = tvlog::ErrnoResult(errno);
    if (own >= 0) ::close(own);
    return r;
  }
  const long long slots_in_file = std::min<long long>(st.st_size / kSlot - 1, kMaxSlots);
  unsigned char* buffer = static_cast<unsigned char*>(std::malloc(kBlockBytes));
  if (buffer == nullptr) {
    if (own >= 0) ::close(own);
    return platform::ERROR_NOT_ENOUGH_MEMORY;
  }
  // Two passes over the file: the intact slots are counted, then the newest
  // `count` of them are written in file order.
  DWORD result = 0;
  unsigned long long intact = 0;
  unsigned long long skip = 0;
  for (int pass = 0; pass < 2 && result == 0; ++pass) {
    unsigned long long seen = 0;
    for (long long first = 0; first < slots_in_file && result == 0; first += kSlotsPerBlock) {
      const long long n = std::min<long long>(kSlotsPerBlock, slots_in_file - first);
      std::size_t got = 0;
      int err = 0;
      if (!tvlog::PreadFull(source, buffer, static_cast<std::size_t>(n) * kSlot,
                            (first + 1) * static_cast<long long>(kSlot), &got, &err)) {
        result = tvlog::ErrnoResult(err);
        break;
      }
      for (std::size_t i = 0; i + kSlot <= got; i += kSlot) {
        if (!IntactSlot(buffer + i)) continue;
        ++seen;
        if (pass == 0 || seen <= skip) continue;
        const long long at = static_cast<long long>(*carried + 1) * kSlot;
        if (!tvlog::PwriteFull(target, buffer + i, kRecordSize, at, &err)) {
          result = tvlog::ErrnoResult(err);
          break;
        }
        ++*carried;
      }
    }
    if (pass == 0) {
      intact = seen;
      skip = intact > count ? intact - count : 0;
    }
  }
  std::free(buffer);
  if (own >= 0) ::close(own);
  return result;
}

DWORD CTvmLogFile::Refresh(DWORD* max_count, const char* version) {
  damage_ = 0;
  carried_ = 0;
  damaged_copy_[0] = '\0';
  block_bytes_ = kBlockBytes;
  if (max_count == nullptr || *max_count == 0 || *max_count > kMaxSlots) {
    return platform::ERROR_INVALID_PARAMETER;
  }
  EnsureLock();
  if (lock_ == nullptr) return damage_ = platform::ERROR_NOT_ENOUGH_MEMORY;
  LogGuard guard(this, platform::kInfinite);
  if (guard.result() != 0) return damage_ = guard.result();

  DWORD r = 0;
  struct stat st;
  if (::stat(log_path_, &st) == 0) {
    r = KeepDamagedCopy(log_path_, false);
    if (r != 0) return damage_ = r;
  }

  DWORD count = *max_count;
  r = FitCount(log_path_, &count);
  if (r != 0) return damage_ = r;
  int fd = -1;
  char temp[PATH_MAX];
  r = BuildLogFile(log_path_, &count, version, &fd, temp);
  if (r != 0) {
    *max_count = count;
    return damage_ = r;
  }
  // The records of the intact slots go on in the new log.
  DWORD carried = 0;
  r = CarrySlots(fd, count, &carried);
  if (r == 0 && carried > 0) {
    tagTAV_LOGHEDREC h{};
    h.RecordCount = carried;
    h.StartSeekPos = static_cast<LONG>(kSlot);
    h.NextSeekPos = static_cast<LONG>(carried < count ? (carried + 1) * kSlot : kSlot);
    CopyVersion(h.CreateVersion, version);
    CopyVersion(h.CurrentVersion, version);
    h.MaxRecordCount = count;
    h.SlotSize = static_cast<WORD>(kSlot);
    int err = 0;
    if (!tvlog::PwriteFull(fd, &h, sizeof h, 0, &err)) r = tvlog::ErrnoResult(err);
    if (r == 0 && ::fdatasync(fd) != 0) r = tvlog::ErrnoResult(errno);
  }
  if (r != 0) {
    ::close(fd);
    ::unlink(temp);
    return damage_ = r;
  }
  // The new log takes the old one's place in one step: no moment without a
  // log under the name, which another process would fill with a new one.
  if (::rename(temp, log_path_) != 0) {
    r = tvlog::ErrnoResult(errno);
    ::close(fd);
    ::unlink(temp);
    return damage_ = r;
  }
  tvlog::SyncFolderOf(log_path_);
  int old_fd = file_;
  file_ = -1;
  file_known_ = false;
  AttachFile(fd);
  CloseFd(old_fd);
  DeleteDayIndex();
  r = ReadHeaderRaw();
  if (r != 0) return damage_ = r;
  *max_count = count;
  carried_ = carried;
  return 0;
}

DWORD CTvmLogFile::Copy(const char* source, const char* target) {
  if (source == nullptr || target == nullptr || *target == '\0') {
    return platform::ERROR_INVALID_PARAMETER;
  }
  int in = ::open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return OpenError(errno, source);
  struct stat st;
  if (::fstat(in, &st) != 0) {
    DWORD r = tvlog::ErrnoResult(errno);
    ::close(in);
    return r;
  }
  char temp[PATH_MAX];
  if (std::snprintf(temp, sizeof temp, "%s.XXXXXX", target) >= static_cast<int>(sizeof temp)) {
    ::close(in);
    return platform::ERROR_FILENAME_EXCED_RANGE;
  }
  int out = ::mkostemp(temp, O_CLOEXEC);
  if (out < 0) {
    DWORD r = OpenError(errno, target);
    ::close(in);
    return r;
  }
  // The copy is readable by whom the source is: its group and mode.
  (void)::fchown(out, static_cast<uid_t>(-1), st.st_gid);
  ::fchmod(out, st.st_mode & 0777);
  DWORD r = 0;
  const std::size_t chunk = 1 << 20;
  char* buffer = static_cast<char*>(std::malloc(chunk));
  if (buffer == nullptr) r = platform::ERROR_NOT_ENOUGH_MEMORY;
  long long at = 0;
  while (r == 0) {
    std::size_t got = 0;
    int err = 0;
    if (!tvlog::PreadFull(in, buffer, chunk, at, &got, &err)) {
      r = tvlog::ErrnoResult(err);
      break;
    }
    if (got == 0) break;
    if (!tvlog::PwriteFull(out, buffer, got, at, &err)) {
      r = tvlog::ErrnoResult(err);
      break;
    }
    at += static_cast<long long>(got);
  }
  std::free(buffer);
  ::close(in);
  if (r == 0 && ::fdatasync(out) != 0) r = tvlog::ErrnoResult(errno);
  ::close(out);
  if (r == 0 && ::rename(temp, target) != 0) r = tvlog::ErrnoResult(errno);
  if (r != 0) {
    ::unlink(temp);
    return r;
  }
  tvlog::SyncFolderOf(target);
  return 0;
}

BOOL CTvmLogFile::Remove(const char* path) {
  if (path == nullptr) return 0;
  if (::unlink(path) == 0) return 1;
  platform::SetLastErrorFromErrno(errno);
  return 0;
}
