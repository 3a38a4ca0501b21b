// The delivery area TAVO_EVENT_MAP and its named objects. The relay makes
// every object new at its start and refuses a name someone else holds; the
// area's bytes live in a file of the relay's own folder, which only the
// relay can write and every waiter can map read-only.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "libs/common/records/names.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "services/evrelay/relay.h"

namespace evrelay {
namespace {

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

CTvEvShareMem::~CTvEvShareMem() { Close(); }

DWORD CTvEvShareMem::Create(std::size_t size, const platform::SyncSecurity* security) {
  Close();
  EventConfig cfg = TvevGetEventConfig(Lookup::kServiceOnly);
  retry_ = cfg.api_retry;
  interval_ms_ = cfg.api_interval_ms;
  size_ = size;
  auto step = [&](auto make) { return ApiRetry(retry_, interval_ms_, nullptr, make); };
  DWORD e = step([&] {
    semaphore_ = platform::CreateSemaphore(1, 1, common::kSemaphoreEventMapRead, security);
    DWORD r = CreatedNew(static_cast<bool>(semaphore_));
    if (r == platform::ERROR_ALREADY_EXISTS) semaphore_.Close();
    return r;
  });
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
  if (e == 0) e = OwnFolder(EventAreaFolder());
  bool taken_up = false;
  taken_up_ = false;
  found_sequence_ = 0;
  if (e == 0) {
    e = step([&]() -> DWORD {
      // The file a relay before us left because waiters still map it is
      // taken up again (only this account can write the folder); anything
      // else is replaced by a fresh file.
      std::string path = EventAreaFile();
      int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0 ||
            st.st_size != static_cast<off_t>(size)) {
          ::close(fd);
          fd = -1;
        }
      }
      taken_up = fd >= 0;
      if (fd < 0) {
        ::unlink(path.c_str());
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return platform::SetLastErrorFromErrno(errno);
        ::fchmod(fd, 0644);
      }
      // One relay per machine: the lock of a running relay is refused.
      if (!common::SetEventAreaLock(fd, F_WRLCK, common::kEventAreaRelayLock)) {
        ::close(fd);
        return platform::ERROR_ALREADY_EXISTS;
      }
      mapping_ = platform::CreateFileMapping(fd, platform::PAGE_READWRITE, size, common::kMapEvent, security);
      DWORD r = CreatedNew(static_cast<bool>(mapping_));
      if (r != 0) {
        mapping_.Close();
        ::close(fd);
        return r;
      }
      file_fd_ = fd;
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
  readers_late_ = false;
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
  if (file_fd_ >= 0) {
    // The file goes only when no waiter maps it; a waiter that comes after
    // the relay's lock is given back finds no relay and does not wait.
    common::SetEventAreaLock(file_fd_, F_UNLCK, common::kEventAreaRelayLock);
    if (common::SetEventAreaLock(file_fd_, F_WRLCK, common::kEventAreaWaiterLock)) {
      ::unlink(EventAreaFile().c_str());
    } else {
      Trace("SHAREMEM", false, "delivery area kept for the waiters that map it");
    }
    ::close(file_fd_);
    file_fd_ = -1;
  }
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
  if (file_fd_ < 0) return;
  const std::uint32_t now = common::EventAreaSequence(view_.data()).load(std::memory_order_acquire);
  const long at = common::EventAreaReadSlot(now - 2u);
  const DWORD limit = readers_late_ ? kReadersLateMs : kReadersMs;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  // A woken waiter reads at once; the waits here are those of the
  // scheduler. Waiters are other users' processes: the bound keeps one
  // that never reads from holding the relay.
  for (int round = 0;; ++round) {
    if (common::SetEventAreaLock(file_fd_, F_WRLCK, at)) {
      common::SetEventAreaLock(file_fd_, F_UNLCK, at);
      readers_late_ = false;
      return;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    if (round < 50) {
      ::sched_yield();
    } else {
      ::usleep(200);
    }
  }
  Trace("SHAREMEM", true, "waiters did not read the last event within %u ms", limit);
  readers_late_ = true;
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
