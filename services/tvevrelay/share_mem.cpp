// The delivery area TAVO_EVENT_MAP and its named objects. The relay makes
// every object new at its start and refuses a name someone else holds; the
// area's bytes live in a file of the relay's own folder, which only the
// relay can write and every waiter can map read-only.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "libs/common/records/names.h"
#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "services/tvevrelay/relay.h"

namespace evrelay {
namespace {

using platform::UniqueFd;

constexpr DWORD kCodeCreateFailed = 0xE000264C;

// The folder must be ours and closed to everyone else's writes.
DWORD OwnFolder(const std::string& dir) {
  platform::MakeDirs(platform::MachineRunDir());
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return platform::SetLastErrorFromErrno(errno);
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return platform::SetLastErrorFromErrno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return platform::ERROR_ACCESS_DENIED;
  }
  return 0;
}

DWORD CreatedNew(bool ok) {
  if (!ok) {
    DWORD e = platform::GetLastError();
    return e != 0 ? e : platform::ERROR_INVALID_HANDLE;
  }
  // An object that was there already belongs to whoever made it.
  return platform::GetLastError() == platform::ERROR_ALREADY_EXISTS ? platform::ERROR_ALREADY_EXISTS : 0;
}

}  // namespace

std::string EventAreaFolder() { return platform::JoinPath(platform::MachineRunDir(), "evrelay"); }
std::string EventAreaFile() { return platform::JoinPath(EventAreaFolder(), common::kMapEvent); }
std::string RelayGuardFile() { return platform::JoinPath(EventAreaFolder(), "relay.lock"); }
std::string EventReadersFolder() { return platform::JoinPath(EventAreaFolder(), common::kEventReadersFolder); }

namespace {

// The folder where each user makes his own reader file: everyone may make
// a name, no one may list or remove another's (sticky). Without it the
// waiters hold their bytes in the area's file.
void MakeReadersFolder() {
  const std::string dir = EventReadersFolder();
  if (::mkdir(dir.c_str(), 01733) != 0 && errno != EEXIST) {
    Trace("SHAREMEM", true, "no readers' folder (%d)", errno);
    return;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ::chmod(dir.c_str(), 01733) != 0) {
    Trace("SHAREMEM", true, "the readers' folder is not the relay's own");
  }
}

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// This thread's processor time: the kernel's walk of a file's locks counts
// here, a wait for the processor does not.
std::int64_t ThreadUs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

std::vector<std::shared_ptr<CTvEvShareMem::LockFile>> CTvEvShareMem::LockFiles() {
  std::lock_guard<std::mutex> hold(files_m_);
  std::vector<std::shared_ptr<LockFile>> out;
  if (area_file_) out.push_back(area_file_);
  const std::string folder = EventReadersFolder();
  UniqueFd dfd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  DIR* d = dfd.ok() ? ::fdopendir(::fcntl(dfd.get(), F_DUPFD_CLOEXEC, 0)) : nullptr;
  if (d == nullptr) {
    readers_.clear();
    return out;
  }
  std::map<uid_t, std::shared_ptr<LockFile>> seen;
  while (dirent* e = ::readdir(d)) {
    // A user's file is named by his uid and is his alone.
    char* end = nullptr;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const unsigned long uid = std::strtoul(e->d_name, &end, 10);
    if (*end != '\0' || std::to_string(uid) != e->d_name) continue;
    struct stat st {};
    if (::fstatat(dfd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != static_cast<uid_t>(uid) || st.st_nlink != 1 || (st.st_mode & 077) != 0) {
      continue;
    }
    auto known = readers_.find(static_cast<uid_t>(uid));
    if (known != readers_.end() && known->second->dev == st.st_dev && known->second->ino == st.st_ino) {
      seen[static_cast<uid_t>(uid)] = known->second;
      continue;
    }
    auto f = std::make_shared<LockFile>();
    f->own = UniqueFd(::openat(dfd.get(), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat at {};
    if (!f->own.ok() || ::fstat(f->own.get(), &at) != 0 || at.st_dev != st.st_dev || at.st_ino != st.st_ino) continue;
    f->fd = f->own.get();
    f->dev = at.st_dev;
    f->ino = at.st_ino;
    f->name = e->d_name;
    seen[static_cast<uid_t>(uid)] = f;
  }
  ::closedir(d);
  readers_ = std::move(seen);
  for (const auto& [uid, f] : readers_) out.push_back(f);
  return out;
}

bool CTvEvShareMem::Look(LockFile& file, const std::function<bool(int)>& held) {
  if (SteadyMs() < file.left_out_until_ms.load()) return false;
  const std::int64_t before = ThreadUs();
  const bool r = held(file.fd);
  const std::int64_t took = ThreadUs() - before;
  if (took <= kSlowLookUs) return r;
  file.left_out_until_ms.store(SteadyMs() + kLeaveOutMs);
  left_out_.fetch_add(1);
  Trace("SHAREMEM", true, "the locks of %s are left out for %u ms: a look at them took %lld us", file.name.c_str(),
        kLeaveOutMs, static_cast<long long>(took));
  return false;
}

CTvEvShareMem::~CTvEvShareMem() { Close(); }

DWORD CTvEvShareMem::Create(std::size_t size, const platform::SyncSecurity* security) {
  Close();
  EventConfig cfg = TvevGetEventConfig(Lookup::kServiceOnly);
  retry_ = cfg.api_retry;
  interval_ms_ = cfg.api_interval_ms;
  size_ = size;
  auto step = [&](auto make) { return ApiRetry(retry_, interval_ms_, nullptr, make); };
  // One relay per machine, decided by a lock on a file only this account
  // can open: a running relay holds it, and it goes with the relay.
  DWORD e = OwnFolder(EventAreaFolder());
  if (e == 0) MakeReadersFolder();
  if (e == 0) {
    e = step([&]() -> DWORD {
      UniqueFd fd(::open(RelayGuardFile().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.ok()) return platform::SetLastErrorFromErrno(errno);
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return platform::ERROR_ACCESS_DENIED;
      }
      if (!common::SetEventAreaLock(fd.get(), F_WRLCK, 0)) return platform::ERROR_ALREADY_EXISTS;
      guard_ = std::move(fd);
      return 0;
    });
  }
  if (e == 0) {
    e = step([&] {
      semaphore_ = platform::CreateSemaphore(1, 1, common::kSemaphoreEventMapRead, security);
      DWORD r = CreatedNew(static_cast<bool>(semaphore_));
      if (r == platform::ERROR_ALREADY_EXISTS) semaphore_.Close();
      return r;
    });
  }
  if (e == 0) {
    e = step([&] {
      ready_ = platform::CreateEvent(true, true, common::kEventEventMapReady, security);
      DWORD r = CreatedNew(static_cast<bool>(ready_));
      if (r == platform::ERROR_ALREADY_EXISTS) ready_.Close();
      return r;
    });
  }
  if (e == 0) {
    e = step([&] {
      mutex_ = platform::CreateMutex(false, common::kMutexEventMapWrite, security);
      DWORD r = CreatedNew(static_cast<bool>(mutex_));
      if (r == platform::ERROR_ALREADY_EXISTS) mutex_.Close();
      return r;
    });
  }
  bool taken_up = false;
  taken_up_ = false;
  found_sequence_ = 0;
  if (e == 0) {
    e = step([&]() -> DWORD {
      // The file a relay before us left because waiters still map it is
      // taken up again (only this account can write the folder). Anything
      // else, and a file on whose relay byte someone else holds a lock
      // (every user may open it to read, and so lock it to read), is
      // replaced by a fresh file: whether a relay runs was decided by the
      // guard above, never by a lock in a file others can open.
      std::string path = EventAreaFile();
      UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
      if (fd.ok()) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            (st.st_mode & 022) != 0 || st.st_size != static_cast<off_t>(size)) {
          fd = UniqueFd();
        } else if (!common::SetEventAreaLock(fd.get(), F_WRLCK, common::kEventAreaRelayLock)) {
          Trace("SHAREMEM", true, "the delivery area's relay byte is held by someone else: a fresh area is made");
          fd = UniqueFd();
        }
      }
      taken_up = fd.ok();
      if (!fd.ok()) {
        ::unlink(path.c_str());
        // Nobody else can open the new file before the relay's byte is
        // held: it is opened to the waiters only then.
        fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.ok()) return platform::SetLastErrorFromErrno(errno);
        if (!common::SetEventAreaLock(fd.get(), F_WRLCK, common::kEventAreaRelayLock) ||
            ::fchmod(fd.get(), 0644) != 0) {
          const int err = errno;
          ::unlink(path.c_str());
          return platform::SetLastErrorFromErrno(err);
        }
      }
      mapping_ = platform::CreateFileMapping(fd.get(), platform::PAGE_READWRITE, size, common::kMapEvent, security);
      DWORD r = CreatedNew(static_cast<bool>(mapping_));
      if (r != 0) {
        mapping_.Close();
        return r;
      }
      area_fd_ = std::move(fd);
      {
        std::lock_guard<std::mutex> hold(files_m_);
        area_file_ = std::make_shared<LockFile>();
        area_file_->fd = area_fd_.get();
        area_file_->name = common::kMapEvent;
      }
      return 0;
    });
  }
  if (e == 0) {
    view_ = platform::MapViewOfFile(mapping_, platform::FILE_MAP_ALL_ACCESS, 0, 0);
    if (!view_) {
      e = platform::GetLastError();
    } else if (!taken_up) {
      common::StoreLe32(view_.data(), 0);  // stable, nothing written yet
    } else {
      // The sequence runs on, so that waiters of the old relay see the
      // next write as new. A write a crash cut is taken back: the area may
      // still hold the event before it, which its waiters have read, or a
      // part of the cut one, whose sender got no answer and sends it again.
      auto seq = common::EventAreaSequence(view_.data());
      const std::uint32_t s = seq.load();
      taken_up_ = true;
      found_sequence_ = s;
      if ((s & 1u) != 0) seq.store(s - 1u);
    }
  }
  if (e == 0) {
    e = step([&] {
      spare_ = platform::CreateEvent(true, false, common::kEventWaitSpare, security);
      DWORD r = CreatedNew(static_cast<bool>(spare_));
      if (r == platform::ERROR_ALREADY_EXISTS) spare_.Close();
      return r;
    });
  }
  late_.clear();
  written_ = false;
  created_at_ = std::chrono::steady_clock::now();
  if (e != 0) {
    Trace("SHAREMEM", true, "delivery area not created (%u)", e);
    created_ = true;  // let Close release what was made
    Close();
    Report(kReportError, kCodeCreateFailed, {std::to_string(e)});
    return e;
  }
  created_ = true;
  Trace("SHAREMEM", false, "delivery area created (%zu bytes)", size);
  return 0;
}

DWORD CTvEvShareMem::Close() {
  if (!created_) return 0;
  view_.Unmap();
  mapping_.Close();
  if (area_fd_.ok()) {
    // The file goes only when no waiter maps it; a waiter that comes after
    // the relay's lock is given back finds no relay and does not wait.
    common::SetEventAreaLock(area_fd_.get(), F_UNLCK, common::kEventAreaRelayLock);
    if (common::SetEventAreaLock(area_fd_.get(), F_WRLCK, common::kEventAreaWaiterLock)) {
      ::unlink(EventAreaFile().c_str());
    } else {
      Trace("SHAREMEM", false, "delivery area kept for the waiters that map it");
    }
    {
      std::lock_guard<std::mutex> hold(files_m_);
      area_file_.reset();
      readers_.clear();
    }
    area_fd_ = UniqueFd();
  }
  guard_ = UniqueFd();  // the next relay may start
  spare_.Close();
  ready_.Close();
  semaphore_.Close();
  mutex_.Close();
  created_ = false;
  return 0;
}

std::uint32_t CTvEvShareMem::Sequence() {
  if (!created_ || !view_) return 0;
  return common::EventAreaSequence(view_.data()).load(std::memory_order_acquire);
}

DWORD CTvEvShareMem::BeginWrite(DWORD timeout_ms) {
  DWORD w = platform::WaitForSingleObject(mutex_, timeout_ms);
  if (w == platform::WAIT_TIMEOUT) return common::kEventErrorTimeout;
  if (w != platform::WAIT_OBJECT_0 && w != platform::WAIT_ABANDONED) return platform::GetLastError();
  ready_.Reset();
  w = platform::WaitForSingleObject(semaphore_, timeout_ms);
  if (w != platform::WAIT_OBJECT_0) {
    DWORD e = w == platform::WAIT_TIMEOUT ? common::kEventErrorTimeout : platform::GetLastError();
    ready_.Set();
    mutex_.Release();
    return e;
  }
  return 0;
}

void CTvEvShareMem::AwaitReaders() {
  if (!area_fd_.ok()) return;
  const std::uint32_t now = common::EventAreaSequence(view_.data()).load(std::memory_order_acquire);
  // Only the waiters of the event written over matter: a waiter of another
  // identifier needs nothing of it. Their read bytes lie in ranges of
  // their own, so a byte someone holds without reading holds back only
  // the events he waits for.
  char id[4];
  for (int k = 0; k < 4; ++k) {
    id[k] = std::atomic_ref<char>(static_cast<char*>(view_.data())[common::kEventAreaEventId + k]).load();
  }
  const std::uint32_t codes[2] = {common::EventAreaIdCode(id), common::EventAreaIdCode("*")};
  const std::vector<std::shared_ptr<LockFile>> files = LockFiles();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadersMs);
  // A woken waiter reads at once; the waits here are those of the
  // scheduler. Waiters are other users' processes: the bound keeps one
  // that never reads from holding the relay, and readers of an identifier
  // that let it pass once are not waited for again until they have read.
  for (const std::uint32_t code : codes) {
    // Every byte of the range but that of the event in the area: a waiter
    // of the identifier that holds one has not read it yet.
    const long lo = common::EventAreaReadSlot(code, 0);
    const long at = common::EventAreaReadSlot(code, now);
    const long hi = lo + common::kEventAreaReadSlots;
    // Each file apart: a user's own locks lengthen only the look at his.
    auto held = [&](int fd) {
      return common::EventAreaRangeHeld(fd, lo, at - lo) || common::EventAreaRangeHeld(fd, at + 1, hi - at - 1);
    };
    auto unread = [&] {
      for (const auto& f : files) {
        if (Look(*f, held)) return true;
      }
      return false;
    };
    const bool late = late_.count(code) != 0;
    bool free = false;
    for (int round = 0;; ++round) {
      if (!unread()) {
        free = true;
        break;
      }
      // Readers that let the bound pass once get the scheduler's turns
      // only (microseconds), enough for one just woken, never a wait.
      if (std::chrono::steady_clock::now() >= until || (late && round >= 50)) break;
      if (round < 50) {
        ::sched_yield();
      } else {
        ::usleep(200);
      }
    }
    if (free) {
      late_.erase(code);
    } else if (!late) {
      Trace("SHAREMEM", true, "waiters of %.4s did not read the last event within %u ms", code == codes[1] ? "*" : id,
            kReadersMs);
      if (late_.size() >= kLateLimit) late_.erase(late_.begin());
      late_.insert(code);
      waited_out_.fetch_add(1);
    }
    if (codes[0] == codes[1]) break;
  }
}

bool CTvEvShareMem::WaitersOf(const char* id) {
  if (!area_fd_.ok()) return false;
  const long at = common::EventAreaPresence(common::EventAreaIdCode(id));
  for (const auto& f : LockFiles()) {
    if (Look(*f, [at](int fd) { return common::EventAreaLockHeld(fd, F_WRLCK, at); })) return true;
  }
  return false;
}

void CTvEvShareMem::LetWaitersMoveOver() {
  if (!created_ || taken_up_ || written_) return;
  const auto until = created_at_ + std::chrono::milliseconds(kMoveOverMs);
  const auto now = std::chrono::steady_clock::now();
  if (now < until) std::this_thread::sleep_for(until - now);
}

void CTvEvShareMem::EndWrite() {
  ready_.Set();
  semaphore_.Release(1);
  mutex_.Release();
}

DWORD CTvEvShareMem::Write(const void* message, std::size_t length, const std::function<void()>& written) {
  if (!created_ || !view_) return platform::ERROR_INVALID_HANDLE;
  if (length < common::kEventFullSize) return platform::ERROR_INVALID_PARAMETER;
  // Only the relay's two writer threads meet here; no waiter takes these
  // objects, so the waits cannot be held by anyone outside.
  DWORD e = BeginWrite(platform::INFINITE);
  if (e != 0) return e;
  AwaitReaders();
  common::EventAreaWrite(view_.data(), message);
  if (written) written();
  written_ = true;
  EndWrite();
  // Waiters sleep on the area's sequence word, which they map read-only.
  platform::WakeByAddressAll(static_cast<const std::uint32_t*>(view_.data()) + common::kEventAreaSequenceOffset / 4);
  Trace("DISPSMEM", false, "written %.4s", static_cast<const char*>(message) + 105);
  return 0;
}

}  // namespace evrelay
