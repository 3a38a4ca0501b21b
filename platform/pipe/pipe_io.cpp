// Reads, writes, peeks and overlapped completion on an open pipe end.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>  // durations and clocks (<chrono> itself has non-CP932 literals)
#include <cstring>
#include <map>
#include <mutex>

#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/pipe/pipe_internal.h"
#include "platform/sync/sync.h"

namespace platform {

PipeSock::~PipeSock() {
  if (fd >= 0) ::close(fd);
}

namespace {

DWORD Done(DWORD rc) {
  SetLastError(rc);
  return rc;
}

DWORD FromSocketErrno(int err) {
  switch (err) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN: return ERROR_NO_DATA;
    default: return Win32FromErrno(err);
  }
}

// Waits until the socket is readable (or writable), its peer went away or
// the handle was shut down.
// False when timeout_ms (kInfinite: no limit) passed first.
bool WaitReady(int fd, short events, DWORD timeout_ms = kInfinite) {
  pollfd p{fd, events, 0};
  const int ms = timeout_ms == kInfinite ? -1 : static_cast<int>(std::min<DWORD>(timeout_ms, 0x7FFFFFFF));
  int n;
  while ((n = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  return n != 0;
}

// The socket of a connected end, or the error for an end without one.
DWORD ConnectedSock(PipeCore& c, PipeSockPtr* out) {
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.closed) return ERROR_INVALID_HANDLE;
  if (c.server) {
    if (c.state == PipeState::kListening) return ERROR_PIPE_LISTENING;
    if (c.state == PipeState::kDisconnected) return ERROR_PIPE_NOT_CONNECTED;
  }
  if (!c.sock) return ERROR_PIPE_NOT_CONNECTED;
  *out = c.sock;
  return ERROR_SUCCESS;
}

// Length of the next message, -1 with `again` when none has come, 0 at the
// end of the connection (empty messages are never sent).
ssize_t NextMessageLength(int fd, bool* again, int* err) {
  for (;;) {
    ssize_t n = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      *again = true;
    } else {
      *err = errno;
    }
    return -1;
  }
}

// Takes one whole message of `len` bytes.
ssize_t TakeMessage(int fd, void* into, std::size_t len) {
  for (;;) {
    ssize_t n = ::recv(fd, into, len, MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Room for the part of a message that does not fit the reader's buffer, so
// that a message is taken with one receive: its start straight into the
// reader's buffer, the rest (if any) here. A message socket drops what a
// receive has no room for, so the room covers the longest message this
// layer sends (kMaxPipeMessage). It is reserved address space; only the
// pages a long message touches are ever backed, and given back after one
// that touched many. A few of them are kept for the threads that read.
class SpillRoom {
 public:
  static constexpr std::size_t kSize = kMaxPipeMessage;
  // Null when no room could be reserved (the reader then asks the message's
  // length first), as in a process whose address space is limited, where
  // the reservation would take room from everything else.
  static void* Take() {
    static const bool limited = [] {
      rlimit r{};
      return ::getrlimit(RLIMIT_AS, &r) != 0 || r.rlim_cur != RLIM_INFINITY;
    }();
    if (limited) return nullptr;
    for (auto& slot : free_) {
      if (void* p = slot.exchange(nullptr, std::memory_order_acquire)) return p;
    }
    void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  static void Give(void* p, std::size_t used) {
    if (p == nullptr) return;
    if (used > kKeptBacked) ::madvise(p, used, MADV_DONTNEED);
    for (auto& slot : free_) {
      void* none = nullptr;
      if (slot.compare_exchange_strong(none, p, std::memory_order_release)) return;
    }
    ::munmap(p, kSize);
  }

 private:
  static constexpr std::size_t kKeptBacked = 256 * 1024;
  static inline std::atomic<void*> free_[64] = {};
};

// Takes the next message with one receive: up to `room` bytes into `into`,
// the rest into `spill` (`spill_size` bytes). The message's whole length;
// 0 at the end of the connection; -1 with errno.
ssize_t TakeSplit(int fd, void* into, std::size_t room, void* spill, std::size_t spill_size, bool wait = false) {
  iovec iov[2] = {{into, room}, {spill, spill_size}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  for (;;) {
    ssize_t n = ::recvmsg(fd, &m, (wait ? 0 : MSG_DONTWAIT) | MSG_TRUNC);
    if (n >= 0 || errno != EINTR) return n;
  }
}

DWORD ReadErrno(int err) {
  if (err == ECONNRESET || err == EPIPE) return ERROR_BROKEN_PIPE;
  return Win32FromErrno(err);
}

}  // namespace

// --- operation records ---

void CompletePipeOp(const PipeIoOpPtr& op, DWORD status, DWORD bytes) {
  std::lock_guard<std::mutex> lock(op->mu);
  if (op->done) return;
  op->done = true;
  op->status = status;
  op->bytes = bytes;
  if (op->ov != nullptr) {
    op->ov->status = status;
    op->ov->bytes = bytes;
  }
  // The event is set before any waiter learns the result, so that a caller
  // back from GetOverlappedResult finds it set.
  if (op->event != nullptr) op->event->Set();
  op->cv.notify_all();
}

PipeIoOpPtr MakeDonePipeOp(PipeOverlapped* ov, DWORD status, DWORD bytes) {
  auto op = std::make_shared<PipeIoOp>();
  op->ov = ov;
  op->event = ov != nullptr ? ov->event : nullptr;
  if (ov != nullptr) ov->op = op;
  CompletePipeOp(op, status, bytes);
  return op;
}

PipeCorePtr NewPipeCore() {
  static std::atomic<std::uint64_t> next{1};
  auto core = std::make_shared<PipeCore>();
  core->id = next++;
  return core;
}

// --- non-blocking transfers ---

DWORD PipeTryRead(PipeCore& c, const PipeSockPtr& s, void* buffer, DWORD size, DWORD* read, bool* again, bool* waited) {
  *again = false;
  *read = 0;
  bool wait = waited != nullptr && *waited;
  if (waited != nullptr) *waited = false;
  auto* out = static_cast<unsigned char*>(buffer);
  DWORD got = 0;
  bool message_mode = c.read_message;
  if (c.rest_off < c.rest.size()) {
    std::size_t left = c.rest.size() - c.rest_off;
    std::size_t n = left < size ? left : size;
    std::memcpy(out, c.rest.data() + c.rest_off, n);
    c.rest_off += n;
    got = static_cast<DWORD>(n);
    if (c.rest_off == c.rest.size()) {
      c.rest.clear();
      c.rest_off = 0;
    }
    if (message_mode) {
      *read = got;
      return n < left ? ERROR_MORE_DATA : ERROR_SUCCESS;
    }
    if (got == size) {
      *read = got;
      return ERROR_SUCCESS;
    }
  }

  if (!c.message_type) {
    for (;;) {
      ssize_t n = ::recv(s->fd, out + got, size - got, MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<DWORD>(n);
        *read = got;
        return ERROR_SUCCESS;
      }
      if (n == 0) {
        *read = got;
        return got > 0 ? ERROR_SUCCESS : ERROR_BROKEN_PIPE;
      }
      if (errno == EINTR) continue;
      *read = got;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (got > 0) return ERROR_SUCCESS;
        *again = true;
        return ERROR_SUCCESS;
      }
      return got > 0 ? ERROR_SUCCESS : ReadErrno(errno);
    }
  }

  // Message-type pipe: whole messages, or in byte read mode as many as fit.
  if (void* spill = SpillRoom::Take()) {
    std::size_t spilled = 0;
    DWORD rc = ERROR_SUCCESS;
    // Only a read of one message waits in its receive: nothing is taken
    // from the socket yet (no rest was handed out above).
    wait = wait && message_mode && got == 0 && s->rcv_timeout_ms != 0 && s->rcv_timeout_ms != kInfinite;
    if (wait) *waited = true;
    for (;;) {
      DWORD room = size - got;
      ssize_t len = TakeSplit(s->fd, out + got, room, spill, SpillRoom::kSize, wait);
      wait = false;
      if (len < 0) {
        if (got == 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            *again = true;
          } else {
            rc = ReadErrno(errno);
          }
        }
        break;
      }
      if (len == 0) {
        if (got == 0) rc = ERROR_BROKEN_PIPE;
        break;
      }
      const auto whole = static_cast<std::size_t>(len);
      if (whole > room + SpillRoom::kSize) {
        // Longer than any message this layer sends: its end is lost, so
        // none of it is handed out as if it were whole.
        rc = ERROR_NOT_ENOUGH_MEMORY;
        break;
      }
      if (whole <= room) {
        got += static_cast<DWORD>(whole);
        if (message_mode || got == size) break;
        continue;
      }
      // Longer than the room left: keep its rest for the next reads.
      spilled = whole - room;
      const auto* from = static_cast<const unsigned char*>(spill);
      c.rest.assign(from, from + spilled);
      c.rest_off = 0;
      got += room;
      if (message_mode) rc = ERROR_MORE_DATA;
      break;
    }
    SpillRoom::Give(spill, spilled);
    *read = got;
    return rc;
  }
  for (;;) {
    int err = 0;
    bool none = false;
    ssize_t len = NextMessageLength(s->fd, &none, &err);
    if (len < 0) {
      *read = got;
      if (got > 0) return ERROR_SUCCESS;
      if (none) {
        *again = true;
        return ERROR_SUCCESS;
      }
      return ReadErrno(err);
    }
    if (len == 0) {
      *read = got;
      return got > 0 ? ERROR_SUCCESS : ERROR_BROKEN_PIPE;
    }
    DWORD room = size - got;
    if (static_cast<std::size_t>(len) <= room) {
      ssize_t n = TakeMessage(s->fd, out + got, static_cast<std::size_t>(len));
      if (n < 0) {
        *read = got;
        return got > 0 ? ERROR_SUCCESS : ReadErrno(errno);
      }
      got += static_cast<DWORD>(n);
      if (message_mode || got == size) {
        *read = got;
        return ERROR_SUCCESS;
      }
      continue;
    }
    // Longer than the room left: keep the whole message, hand out its start.
    c.rest.resize(static_cast<std::size_t>(len));
    ssize_t n = TakeMessage(s->fd, c.rest.data(), c.rest.size());
    if (n < 0) {
      c.rest.clear();
      *read = got;
      return got > 0 ? ERROR_SUCCESS : ReadErrno(errno);
    }
    c.rest.resize(static_cast<std::size_t>(n));
    std::memcpy(out + got, c.rest.data(), room);
    c.rest_off = room;
    got += room;
    *read = got;
    return message_mode ? ERROR_MORE_DATA : ERROR_SUCCESS;
  }
}

DWORD PipeTryWrite(PipeCore& c, const PipeSockPtr& s, const void* data, DWORD size, DWORD* progress, bool* again) {
  *again = false;
  const auto* in = static_cast<const unsigned char*>(data);
  if (size == 0) return ERROR_SUCCESS;
  if (c.message_type) {
    // The reader takes a message whole only up to this length.
    if (size > kMaxPipeMessage) return ERROR_NOT_ENOUGH_MEMORY;
    bool grown = false;
    for (;;) {
      ssize_t n = ::send(s->fd, in, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        *progress = size;
        return ERROR_SUCCESS;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        *again = true;
        return ERROR_SUCCESS;
      }
      if (errno == EMSGSIZE && !grown) {
        // A message larger than the socket buffer: make room for it once.
        int want = static_cast<int>(size) * 2 + 65536;
        if (::setsockopt(s->fd, SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want) != 0) {
          ::setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
        }
        grown = true;
        continue;
      }
      if (errno == EMSGSIZE) return ERROR_NOT_ENOUGH_MEMORY;
      return FromSocketErrno(errno);
    }
  }
  while (*progress < size) {
    ssize_t n = ::send(s->fd, in + *progress, size - *progress, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      *progress += static_cast<DWORD>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      *again = true;
      return ERROR_SUCCESS;
    }
    return FromSocketErrno(errno);
  }
  return ERROR_SUCCESS;
}

// --- overlapped completion watcher ---

namespace {

class Watcher;

// The watcher of this process, made at its first use and never destroyed.
// A child made by fork forgets its parent's: the parent's thread does not
// run in the child and the epoll set is the parent's, so the child's
// overlapped operations would never end. The lock is held while a watcher
// is being made, and fork waits for it, so a child never finds a watcher
// half made (it would wait for ever at its first pipe call).
std::mutex g_watcher_mu;
std::atomic<Watcher*> g_watcher{nullptr};

// One process-wide thread that finishes pending overlapped reads and
// writes when their sockets become ready.
class Watcher {
 public:
  static Watcher& Get() {
    if (Watcher* w = g_watcher.load(std::memory_order_acquire)) return *w;
    std::lock_guard<std::mutex> lock(g_watcher_mu);
    Watcher* w = g_watcher.load(std::memory_order_relaxed);
    if (w == nullptr) {
      w = new Watcher();
      g_watcher.store(w, std::memory_order_release);
    }
    return *w;
  }

  // In a child made by fork, with g_watcher_mu held since before the fork:
  // the parent's watcher is left as it is (its locks may be held by
  // threads that are not here) apart from the child's copy of its epoll
  // descriptor.
  static void ForgetAfterFork() {
    Watcher* w = g_watcher.exchange(nullptr);
    if (w != nullptr) ::close(w->ep_);
  }

  void Watch(const PipeCorePtr& core) {
    std::lock_guard<std::mutex> lock(mu_);
    cores_[core->id] = core;
    Arm(*core);
  }

  void Unwatch(PipeCore& core) {
    std::lock_guard<std::mutex> lock(mu_);
    cores_.erase(core.id);
    std::lock_guard<std::mutex> cl(core.mu);
    if (core.watched_fd >= 0) {
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, core.watched_fd, nullptr);
      core.watched_fd = -1;
    }
  }

 private:
  Watcher() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    thread_ = std::thread([this] { Loop(); });
    thread_.detach();
  }

  // (Re)arms the socket of `core` for what its pending operations need.
  // Takes core.mu; called with mu_ held.
  void Arm(PipeCore& core) {
    std::lock_guard<std::mutex> cl(core.mu);
    std::uint32_t events = 0;
    if (core.pending_read) events |= EPOLLIN;
    if (core.pending_write) events |= EPOLLOUT;
    int fd = core.sock ? core.sock->fd : -1;
    if (core.watched_fd >= 0 && core.watched_fd != fd) {
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, core.watched_fd, nullptr);
      core.watched_fd = -1;
    }
    if (fd < 0 || events == 0) return;
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT | EPOLLRDHUP;
    ev.data.u64 = core.id;
    if (core.watched_fd == fd) {
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
    } else if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0 ||
               (errno == EEXIST && ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev) == 0)) {
      core.watched_fd = fd;
    }
  }

  void Loop() {
    epoll_event evs[32];
    for (;;) {
      int n = ::epoll_wait(ep_, evs, 32, -1);
      if (n < 0) continue;
      for (int i = 0; i < n; ++i) {
        PipeCorePtr core;
        {
          std::lock_guard<std::mutex> lock(mu_);
          auto it = cores_.find(evs[i].data.u64);
          if (it != cores_.end()) core = it->second.lock();
        }
        if (!core) continue;
        Service(core);
        std::lock_guard<std::mutex> lock(mu_);
        if (cores_.count(core->id) != 0) Arm(*core);
      }
    }
  }

  static void Service(const PipeCorePtr& core) {
    {
      std::lock_guard<std::mutex> rl(core->read_mu);
      PipeIoOpPtr op;
      PipeSockPtr sock;
      {
        std::lock_guard<std::mutex> cl(core->mu);
        op = core->pending_read;
        sock = core->sock;
      }
      if (op && sock) {
        DWORD got = 0;
        bool again = false;
        DWORD rc = PipeTryRead(*core, sock, op->buffer, op->size, &got, &again);
        if (!again) {
          {
            std::lock_guard<std::mutex> cl(core->mu);
            if (core->pending_read == op) core->pending_read.reset();
          }
          CompletePipeOp(op, rc, got);
        }
      }
    }
    {
      std::lock_guard<std::mutex> wl(core->write_mu);
      PipeIoOpPtr op;
      PipeSockPtr sock;
      {
        std::lock_guard<std::mutex> cl(core->mu);
        op = core->pending_write;
        sock = core->sock;
      }
      if (op && sock) {
        bool again = false;
        DWORD rc = PipeTryWrite(*core, sock, op->data, op->size, &op->progress, &again);
        if (!again) {
          {
            std::lock_guard<std::mutex> cl(core->mu);
            if (core->pending_write == op) core->pending_write.reset();
          }
          CompletePipeOp(op, rc, rc == ERROR_SUCCESS ? op->size : op->progress);
        }
      }
    }
  }

  int ep_ = -1;
  std::mutex mu_;
  std::map<std::uint64_t, std::weak_ptr<PipeCore>> cores_;
  std::thread thread_;
};

struct WatcherForkHooks {
  WatcherForkHooks() {
    ::pthread_atfork([] { g_watcher_mu.lock(); }, [] { g_watcher_mu.unlock(); },
                     [] {
                       Watcher::ForgetAfterFork();
                       g_watcher_mu.unlock();
                     });
  }
};
const WatcherForkHooks g_watcher_fork_hooks;

}  // namespace

void PipeWatch(const PipeCorePtr& core) { Watcher::Get().Watch(core); }
void PipeUnwatch(PipeCore& core) { Watcher::Get().Unwatch(core); }

// --- NamedPipe: reads and writes ---

NamedPipe::NamedPipe() = default;
NamedPipe::~NamedPipe() { Close(); }
NamedPipe::NamedPipe(NamedPipe&& other) noexcept : core_(std::move(other.core_)) {}
NamedPipe& NamedPipe::operator=(NamedPipe&& other) noexcept {
  if (this != &other) {
    Close();
    core_ = std::move(other.core_);
  }
  return *this;
}

bool NamedPipe::is_server() const { return core_ && core_->server; }
bool NamedPipe::is_message_type() const { return core_ && core_->message_type; }

int NamedPipe::native_handle() const {
  if (!core_) return -1;
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->sock ? core_->sock->fd : -1;
}

void NamedPipe::Close() {
  if (!core_) return;
  PipeCore* core = core_.get();
  PipeUnwatch(*core);
  PipeSockPtr sock;
  std::vector<PipeIoOpPtr> ops;
  std::shared_ptr<PipeShared> name;  // released after the locks
  {
    // A reader waiting in its receive (ReadMessageWithin) holds read_mu:
    // the end is shut first, which wakes it.
    PipeSockPtr waking;
    {
      std::lock_guard<std::mutex> lock(core->mu);
      if (core->closed) return;
      waking = core->sock;
    }
    const DWORD carried = waking ? waking->rcv_timeout_ms.load() : 0;
    if (carried != 0 && carried != kInfinite) ::shutdown(waking->fd, SHUT_RD);
  }
  {
    std::lock_guard<std::mutex> rl(core->read_mu);
    std::lock_guard<std::mutex> wl(core->write_mu);
    {
      std::lock_guard<std::mutex> lock(core->mu);
      if (core->closed) return;
    }
    if (core->server) name = PipeDetachInstance(*core);
    std::lock_guard<std::mutex> lock(core->mu);
    core->closed = true;
    sock = std::move(core->sock);
    core->sock.reset();
    core->rest.clear();
    core->rest_off = 0;
    for (auto* p : {&core->pending_read, &core->pending_write, &core->pending_connect}) {
      if (*p) ops.push_back(std::move(*p));
      p->reset();
    }
    core->cv.notify_all();
  }
  PipeUnwatch(*core);
  for (auto& op : ops) CompletePipeOp(op, ERROR_OPERATION_ABORTED, 0);
  if (sock) ::shutdown(sock->fd, SHUT_RDWR);  // wakes threads blocked on it
  sock.reset();
  name.reset();
}

bool NamedPipe::valid() const {
  if (!core_) return false;
  std::lock_guard<std::mutex> lock(core_->mu);
  return !core_->closed;
}

DWORD NamedPipe::SetReadMode(DWORD mode) {
  if (!core_) return Done(ERROR_INVALID_HANDLE);
  if ((mode & ~(PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) != 0) return Done(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> rl(core_->read_mu);
  std::lock_guard<std::mutex> lock(core_->mu);
  bool message = (mode & PIPE_READMODE_MESSAGE) != 0;
  if (message && !core_->message_type) return Done(ERROR_INVALID_PARAMETER);
  core_->read_message = message;
  core_->nowait = (mode & PIPE_NOWAIT) != 0;
  return Done(ERROR_SUCCESS);
}

DWORD NamedPipe::Read(void* buffer, DWORD size, DWORD* read) { return ReadWithin(buffer, size, read, kInfinite); }

DWORD NamedPipe::ReadWithin(void* buffer, DWORD size, DWORD* read, DWORD timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  DWORD dummy = 0;
  if (read == nullptr) read = &dummy;
  *read = 0;
  if (!core_) return Done(ERROR_INVALID_HANDLE);
  if (!core_->can_read) return Done(ERROR_ACCESS_DENIED);
  if (buffer == nullptr && size != 0) return Done(ERROR_INVALID_PARAMETER);
  for (;;) {
    PipeSockPtr sock;
    DWORD rc = ConnectedSock(*core_, &sock);
    if (rc != ERROR_SUCCESS) return Done(rc);
    bool again = false;
    {
      std::lock_guard<std::mutex> rl(core_->read_mu);
      rc = PipeTryRead(*core_, sock, buffer, size, read, &again);
    }
    if (!again) return Done(rc);
    if (core_->nowait) return Done(ERROR_NO_DATA);
    DWORD left = kInfinite;
    if (timeout_ms != kInfinite) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return Done(ERROR_SEM_TIMEOUT);
      left = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
    }
    if (!WaitReady(sock->fd, POLLIN | POLLRDHUP, left)) return Done(ERROR_SEM_TIMEOUT);
  }
}

DWORD NamedPipe::ReadMessageWithin(void* buffer, DWORD size, DWORD* read, DWORD timeout_ms) {
  DWORD dummy = 0;
  if (read == nullptr) read = &dummy;
  *read = 0;
  if (!core_) return Done(ERROR_INVALID_HANDLE);
  if (!core_->can_read) return Done(ERROR_ACCESS_DENIED);
  if (buffer == nullptr && size != 0) return Done(ERROR_INVALID_PARAMETER);
  PipeSockPtr sock;
  DWORD rc = ConnectedSock(*core_, &sock);
  if (rc != ERROR_SUCCESS) return Done(rc);
  if (timeout_ms != kInfinite && timeout_ms != 0 && timeout_ms <= 0x7FFFFFFF) {
    std::lock_guard<std::mutex> rl(core_->read_mu);
    bool message_mode = false;
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      message_mode = core_->message_type && core_->read_message && !core_->nowait && !core_->overlapped;
    }
    if (message_mode && sock->rcv_timeout_ms == 0) {
      // Only a socket whose receives block can wait in one (a server's
      // accepted ends do not); the others keep polling.
      const int fl = ::fcntl(sock->fd, F_GETFL);
      timeval tv{static_cast<time_t>(timeout_ms / 1000), static_cast<suseconds_t>(timeout_ms % 1000) * 1000};
      if (fl < 0 || (fl & O_NONBLOCK) != 0) {
        sock->rcv_timeout_ms = kInfinite;  // never carried
      } else if (::setsockopt(sock->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) {
        sock->rcv_timeout_ms = timeout_ms;
      }
    }
    if (message_mode && sock->rcv_timeout_ms == timeout_ms) {
      bool again = false;
      bool waited = true;
      rc = PipeTryRead(*core_, sock, buffer, size, read, &again, &waited);
      if (!again) return Done(rc);
      if (waited) return Done(ERROR_SEM_TIMEOUT);
    }
  }
  // Waited for first, so that a message already there costs no receive
  // that finds nothing.
  if (timeout_ms != 0 && !WaitReady(sock->fd, POLLIN | POLLRDHUP, timeout_ms)) return Done(ERROR_SEM_TIMEOUT);
  return ReadWithin(buffer, size, read, 0);
}

DWORD NamedPipe::Write(const void* data, DWORD size, DWORD* written) {
  DWORD dummy = 0;
  if (written == nullptr) written = &dummy;
  *written = 0;
  if (!core_) return Done(ERROR_INVALID_HANDLE);
  if (!core_->can_write) return Done(ERROR_ACCESS_DENIED);
  if (data == nullptr && size != 0) return Done(ERROR_INVALID_PARAMETER);
  DWORD progress = 0;
  for (;;) {
    PipeSockPtr sock;
    DWORD rc = ConnectedSock(*core_, &sock);
    if (rc != ERROR_SUCCESS) return Done(rc);
    bool again = false;
    {
      std::lock_guard<std::mutex> wl(core_->write_mu);
      rc = PipeTryWrite(*core_, sock, data, size, &progress, &again);
    }
    if (!again) {
      *written = rc == ERROR_SUCCESS ? size : progress;
      return Done(rc);
    }
    WaitReady(sock->fd, POLLOUT);
  }
}

DWORD NamedPipe::ReadOverlapped(void* buffer, DWORD size, DWORD* read, PipeOverlapped* ov) {
  if (ov == nullptr) return Read(buffer, size, read);
  DWORD dummy = 0;
  if (read == nullptr) read = &dummy;
  *read = 0;
  if (!core_) return Done(ERROR_INVALID_HANDLE);
  if (ov->event != nullptr) ov->event->Reset();
  if (!core_->overlapped) {
    DWORD rc = Read(buffer, size, read);
    MakeDonePipeOp(ov, rc, *read);
    return Done(rc);
  }
  if (!core_->can_read) return Done(ERROR_ACCESS_DENIED);
  PipeSockPtr sock;
  DWORD rc = ConnectedSock(*core_, &sock);
  if (rc != ERROR_SUCCESS) return Done(rc);
  auto op = std::make_shared<PipeIoOp>();
  op->kind = PipeIoOp::kRead;
  op->buffer = buffer;
  op->size = size;
  op->ov = ov;
  op->event = ov->event;
  ov->op = op;
  ov->status = ERROR_IO_PENDING;
  ov->bytes = 0;
  {
    std::lock_guard<std::mutex> rl(core_->read_mu);
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      if (core_->pending_read) return Done(ERROR_BUSY);
    }
    bool again = false;
    rc = PipeTryRead(*core_, sock, buffer, size, read, &again);
    if (!again) {
      CompletePipeOp(op, rc, *read);
      return Done(rc);
    }
    if (core_->nowait) {
      CompletePipeOp(op, ERROR_NO_DATA, 0);
      return Done(ERROR_NO_DATA);
    }
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->pending_read = op;
  }
  PipeWatch(core_);
  return Done(ERROR_IO_PENDING);
}

DWORD NamedPipe::WriteOverlapped(const void* data, DWORD size, DWORD* written, PipeOverlapped* ov) {
  if (ov == nullptr) return Write(data, size, written);
  DWORD dummy = 0;
  if (written == nullptr) written = &dummy;
  *written = 0;
  if (!core_) return Done(ERROR_INVALID_HANDLE);
  if (ov->event != nullptr) ov->event->Reset();
  if (!core_->overlapped) {
    DWORD rc = Write(data, size, written);
    MakeDonePipeOp(ov, rc, *written);
    return Done(rc);
  }
  if (!core_->can_write) return Done(ERROR_ACCESS_DENIED);
  PipeSockPtr sock;
  DWORD rc = ConnectedSock(*core_, &sock);
  if (rc != ERROR_SUCCESS) return Done(rc);
  auto op = std::make_shared<PipeIoOp>();
  op->kind = PipeIoOp::kWrite;
  op->data = data;
  op->size = size;
  op->ov = ov;
  op->event = ov->event;
  ov->op = op;
  ov->status = ERROR_IO_PENDING;
  ov->bytes = 0;
  {
    std::lock_guard<std::mutex> wl(core_->write_mu);
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      if (core_->pending_write) return Done(ERROR_BUSY);
    }
    bool again = false;
    rc = PipeTryWrite(*core_, sock, data, size, &op->progress, &again);
    if (!again) {
      *written = rc == ERROR_SUCCESS ? size : op->progress;
      CompletePipeOp(op, rc, *written);
      return Done(rc);
    }
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->pending_write = op;
  }
  PipeWatch(core_);
  return Done(ERROR_IO_PENDING);
}

DWORD NamedPipe::GetOverlappedResult(PipeOverlapped* ov, DWORD* bytes, bool wait) {
  DWORD dummy = 0;
  if (bytes == nullptr) bytes = &dummy;
  *bytes = 0;
  if (!core_) return Done(ERROR_INVALID_HANDLE);
  if (ov == nullptr || !ov->op) return Done(ERROR_INVALID_PARAMETER);
  PipeIoOpPtr op = ov->op;
  std::unique_lock<std::mutex> lock(op->mu);
  if (!op->done) {
    if (!wait) return Done(ERROR_IO_INCOMPLETE);
    op->cv.wait(lock, [&] { return op->done; });
  }
  *bytes = op->bytes;
  return Done(op->status);
}

DWORD NamedPipe::WaitOverlapped(PipeOverlapped* ov, DWORD* bytes, DWORD timeout_ms, const Waitable* stop) {
  DWORD dummy = 0;
  if (bytes == nullptr) bytes = &dummy;
  *bytes = 0;
  if (!core_) return Done(ERROR_INVALID_HANDLE);
  if (ov == nullptr || !ov->op || ov->event == nullptr) return Done(ERROR_INVALID_PARAMETER);
  DWORD got;
  if (stop != nullptr) {
    got = WaitForMultipleObjects({ov->event, stop}, false, timeout_ms);
  } else {
    got = WaitForSingleObject(*ov->event, timeout_ms);
  }
  if (got == WAIT_OBJECT_0) return GetOverlappedResult(ov, bytes, true);
  if (got == WAIT_TIMEOUT) return Done(ERROR_SEM_TIMEOUT);
  if (got == WAIT_OBJECT_0 + 1) {
    CancelIo();
    DWORD rc = GetOverlappedResult(ov, bytes, true);
    // An operation that finished just before the stop keeps its result.
    return Done(rc == ERROR_OPERATION_ABORTED ? ERROR_OPERATION_ABORTED : rc);
  }
  return Done(GetLastError());
}

DWORD NamedPipe::CancelIo() {
  if (!core_) return Done(ERROR_INVALID_HANDLE);
  std::vector<PipeIoOpPtr> ops;
  {
    std::lock_guard<std::mutex> rl(core_->read_mu);
    std::lock_guard<std::mutex> wl(core_->write_mu);
    std::lock_guard<std::mutex> lock(core_->mu);
    for (auto* p : {&core_->pending_read, &core_->pending_write, &core_->pending_connect}) {
      if (*p) ops.push_back(std::move(*p));
      p->reset();
    }
  }
  for (auto& op : ops) CompletePipeOp(op, ERROR_OPERATION_ABORTED, 0);
  return Done(ERROR_SUCCESS);
}

DWORD NamedPipe::Peek(void* buffer, DWORD size, DWORD* read, DWORD* available, DWORD* left_this_message) {
  DWORD d1 = 0, d2 = 0, d3 = 0;
  if (read == nullptr) read = &d1;
  if (available == nullptr) available = &d2;
  if (left_this_message == nullptr) left_this_message = &d3;
  *read = *available = *left_this_message = 0;
  if (!core_) return Done(ERROR_INVALID_HANDLE);
  if (buffer == nullptr) size = 0;
  PipeSockPtr sock;
  DWORD rc = ConnectedSock(*core_, &sock);
  if (rc != ERROR_SUCCESS) return Done(rc);
  std::lock_guard<std::mutex> rl(core_->read_mu);
  // The bytes queued in all; asked of the socket only when something is
  // there, so that the look at an empty pipe is one call.
  auto queued_bytes = [&]() {
    int queued = 0;
    if (::ioctl(sock->fd, SIOCINQ, &queued) != 0) queued = 0;
    return queued;
  };
  std::size_t rest = core_->rest.size() - core_->rest_off;
  if (rest > 0) {
    int queued = queued_bytes();
    std::size_t n = rest < size ? rest : size;
    if (n > 0) std::memcpy(buffer, core_->rest.data() + core_->rest_off, n);
    *read = static_cast<DWORD>(n);
    *available = static_cast<DWORD>(rest + static_cast<std::size_t>(queued));
    *left_this_message = core_->message_type ? static_cast<DWORD>(rest - n) : 0;
    return Done(ERROR_SUCCESS);
  }
  if (core_->message_type) {
    bool none = false;
    int err = 0;
    ssize_t len = NextMessageLength(sock->fd, &none, &err);
    if (len < 0) return Done(none ? ERROR_SUCCESS : ReadErrno(err));
    if (len == 0) return Done(ERROR_BROKEN_PIPE);
    *available = static_cast<DWORD>(queued_bytes());
    std::size_t n = static_cast<std::size_t>(len) < size ? static_cast<std::size_t>(len) : size;
    if (n > 0) {
      ssize_t got = ::recv(sock->fd, buffer, n, MSG_PEEK | MSG_DONTWAIT);
      n = got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    *read = static_cast<DWORD>(n);
    *left_this_message = static_cast<DWORD>(static_cast<std::size_t>(len) - n);
    return Done(ERROR_SUCCESS);
  }
  char probe = 0;
  void* into = size > 0 ? buffer : &probe;
  std::size_t want = size > 0 ? size : 1;
  ssize_t got = ::recv(sock->fd, into, want, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0) return Done(ERROR_BROKEN_PIPE);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Done(ERROR_SUCCESS);
    return Done(ReadErrno(errno));
  }
  *available = static_cast<DWORD>(queued_bytes());
  *read = size > 0 ? static_cast<DWORD>(got) : 0;
  return Done(ERROR_SUCCESS);
}

DWORD NamedPipe::Transact(const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* read) {
  DWORD dummy = 0;
  if (read == nullptr) read = &dummy;
  *read = 0;
  if (!core_) return Done(ERROR_INVALID_HANDLE);
  if (!core_->message_type || !core_->read_message) return Done(ERROR_BAD_PIPE);
  DWORD avail = 0;
  DWORD rc = Peek(nullptr, 0, nullptr, &avail, nullptr);
  if (rc != ERROR_SUCCESS) return Done(rc);
  if (avail != 0) return Done(ERROR_PIPE_BUSY);  // unread data: not a transaction
  DWORD written = 0;
  rc = Write(in, in_size, &written);
  if (rc != ERROR_SUCCESS) return Done(rc);
  return Read(out, out_size, read);
}

DWORD NamedPipe::Flush() {
  if (!core_) return Done(ERROR_INVALID_HANDLE);
  PipeSockPtr sock;
  DWORD rc = ConnectedSock(*core_, &sock);
  if (rc != ERROR_SUCCESS) return Done(rc);
  // What the peer has not taken yet stays charged to this socket; the
  // charge drops as the peer reads or when it goes away. The bound keeps a
  // peer that never reads from holding the caller for good; the data is
  // not lost after it, since closing a socket keeps what was sent.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int delay_ms = 1;
  for (;;) {
    int outq = 0;
    if (::ioctl(sock->fd, SIOCOUTQ, &outq) != 0 || outq <= 0) break;
    if (std::chrono::steady_clock::now() >= until) break;
    pollfd p{sock->fd, POLLRDHUP, 0};
    ::poll(&p, 1, delay_ms);
    if ((p.revents & (POLLHUP | POLLERR)) != 0) break;
    if (delay_ms < 20) delay_ms *= 2;
  }
  return Done(ERROR_SUCCESS);
}

}  // namespace platform
