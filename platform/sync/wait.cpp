// Waits over events, mutexes, semaphores and descriptor-based objects.
//
// A waiter takes a snapshot of each object's futex word, tries the objects,
// and sleeps on all the words at once (futex_waitv; a short-interval
// fallback where the kernel lacks it) until one changes or the time-out
// passes. Descriptors are watched by one epoll thread per process, which
// bumps a private futex word of the waiter when one becomes ready, so a
// wait over futex objects and a process needs no polling.
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/base/process_id.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/sync/object.h"
#include "platform/sync/sync.h"

namespace platform {

using sync_detail::A;
using sync_detail::Object;
using sync_detail::State;
using sync_detail::Type;

namespace {

std::atomic<bool> g_use_waitv{true};

std::uint32_t ThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// ---- time

timespec Deadline(DWORD ms) {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

bool Passed(const timespec& deadline) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Milliseconds left, rounded up, for poll.
int MsLeft(const timespec& deadline) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  long long ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
  if (ns <= 0) return 0;
  long long ms = (ns + 999999) / 1000000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// ---- futexes

struct Word {
  std::uint32_t* addr;
  std::uint32_t val;
  bool shared;
};

// Sleeps until a word differs from its value, a wake, or the deadline.
void Sleep(const Word* words, int n, const timespec* deadline) {
  if (n == 1 || !g_use_waitv.load(std::memory_order_relaxed)) {
    timespec cap{};
    const timespec* until = deadline;
    if (n > 1) {
      // Without futex_waitv: sleep on the first word for short spells and
      // look at everything again.
      cap = Deadline(2);
      if (deadline == nullptr ||
          (cap.tv_sec < deadline->tv_sec || (cap.tv_sec == deadline->tv_sec && cap.tv_nsec < deadline->tv_nsec))) {
        until = &cap;
      }
    }
    int op = FUTEX_WAIT_BITSET | (words[0].shared ? 0 : FUTEX_PRIVATE_FLAG);
    ::syscall(SYS_futex, words[0].addr, op, words[0].val, until, nullptr, FUTEX_BITSET_MATCH_ANY);
    return;
  }
  futex_waitv v[FUTEX_WAITV_MAX] = {};
  for (int i = 0; i < n; ++i) {
    v[i].val = words[i].val;
    v[i].uaddr = reinterpret_cast<std::uintptr_t>(words[i].addr);
    v[i].flags = FUTEX_32 | (words[i].shared ? 0 : FUTEX_PRIVATE_FLAG);
  }
  long r = ::syscall(SYS_futex_waitv, v, n, 0, deadline, CLOCK_MONOTONIC);
  if (r < 0 && errno == ENOSYS) g_use_waitv.store(false);
}

// ---- descriptor watcher

class FdWatcher {
 public:
  static FdWatcher& Get() {
    static FdWatcher* w = [] {
      auto* made = new FdWatcher;  // lives as long as the process
      // A fork must not catch the lock held by the watcher thread.
      pthread_atfork([] { Get().lock_.lock(); }, [] { Get().lock_.unlock(); }, [] { Get().lock_.unlock(); });
      return made;
    }();
    return *w;
  }

  // Watches fd once; *word is bumped and woken when it is ready.
  std::uint64_t Add(int fd, std::uint32_t* word) {
    std::lock_guard<std::mutex> hold(lock_);
    if (pid_ != CurrentPid()) Start();
    if (!ep_.ok()) return 0;
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy.ok()) return 0;
    std::uint64_t id = ++next_;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, copy.get(), &ev) != 0) return 0;
    regs_[id] = Reg{std::move(copy), word};
    return id;
  }

  void Rearm(std::uint64_t id) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = regs_.find(id);
    if (it == regs_.end() || pid_ != CurrentPid()) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = id;
    ::epoll_ctl(ep_.get(), EPOLL_CTL_MOD, it->second.fd.get(), &ev);
  }

  void Remove(std::uint64_t id) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = regs_.find(id);
    if (it == regs_.end()) return;
    if (pid_ == CurrentPid()) ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, it->second.fd.get(), nullptr);
    regs_.erase(it);
  }

 private:
  struct Reg {
    UniqueFd fd;
    std::uint32_t* word;
  };

  // (Re)starts the thread; also in a child after fork, where the parent's
  // thread does not exist and its epoll set must not be shared.
  void Start() {
    ep_ = UniqueFd();
    regs_.clear();
    pid_ = CurrentPid();
    ep_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!ep_.ok()) return;
    std::thread([this, ep = ep_.get()] { Run(ep); }).detach();
  }

  void Run(int ep) {
    epoll_event evs[16];
    for (;;) {
      int n = ::epoll_wait(ep, evs, 16, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard<std::mutex> hold(lock_);
      if (ep != ep_.get()) return;
      for (int i = 0; i < n; ++i) {
        auto it = regs_.find(evs[i].data.u64);
        if (it == regs_.end()) continue;  // removed after epoll_wait returned
        A(*it->second.word).fetch_add(1);
        sync_detail::FutexWake(it->second.word, false, 1);
      }
    }
  }

  std::mutex lock_;
  pid_t pid_ = 0;
  UniqueFd ep_;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, Reg> regs_;
};

// ---- one object

struct Item {
  Object* o = nullptr;
  int fd = -1;
  std::uint32_t gen0 = 0;  // events: pulse count when the wait began
  std::uint32_t snap = 0;  // futex word before the last try
  std::uint64_t reg = 0;   // descriptor watch
  bool taken = false;      // wait-all: acquired in this pass
};

enum class Try { kNo, kYes, kAbandoned, kFailed };

Try FdReady(int fd) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0 || (p.revents & POLLNVAL) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return Try::kFailed;
  }
  return r > 0 ? Try::kYes : Try::kNo;
}

Try TryMutex(State* s) {
  std::uint32_t me = ThreadId();
  std::uint32_t w = A(*sync_detail::MutexWord(s)).load();
  if ((w & FUTEX_TID_MASK) == me && (w & FUTEX_OWNER_DIED) == 0) {
    ++s->mutex.recursion;
    return Try::kYes;
  }
  int r = pthread_mutex_trylock(&s->mutex.own);
  if (r == 0 || r == EOWNERDEAD) {
    if (r == EOWNERDEAD) pthread_mutex_consistent(&s->mutex.own);
    std::atomic_ref<std::int32_t>(s->mutex.owner_pid).store(::getpid());
    s->mutex.recursion = 1;
    return r == 0 ? Try::kYes : Try::kAbandoned;
  }
  if (r == EBUSY) return Try::kNo;
  SetLastError(ERROR_INVALID_HANDLE);
  return Try::kFailed;
}

void UndoMutex(Object* o) {
  State* s = o->state;
  if (--s->mutex.recursion > 0) return;
  std::atomic_ref<std::int32_t>(s->mutex.owner_pid).store(0);
  pthread_mutex_unlock(&s->mutex.own);
  sync_detail::WakeWaitersAfterRelease(o);
}

// Takes the object if it is signalled (waits for any one object).
Try TryOne(Item& it) {
  if (it.o == nullptr) return FdReady(it.fd);
  State* s = it.o->state;
  switch (it.o->type) {
    case Type::kEvent: {
      Try r = Try::kNo;
      sync_detail::Lock(s);
      if (s->event.signaled != 0) {
        if (s->event.manual == 0) A(s->event.signaled).store(0);
        r = Try::kYes;
      } else if (s->event.pulse_gen != it.gen0) {
        if (s->event.manual != 0) {
          r = Try::kYes;
        } else if (s->event.pulse_token != 0) {
          s->event.pulse_token = 0;
          r = Try::kYes;
        }
      }
      sync_detail::Unlock(s);
      return r;
    }
    case Type::kSemaphore: {
      Try r = Try::kNo;
      sync_detail::Lock(s);
      if (s->semaphore.count > 0) {
        std::atomic_ref<std::int32_t>(s->semaphore.count).store(s->semaphore.count - 1);
        r = Try::kYes;
      }
      sync_detail::Unlock(s);
      return r;
    }
    case Type::kMutex: return TryMutex(s);
    default: SetLastError(ERROR_INVALID_HANDLE); return Try::kFailed;
  }
}

// Under the guards of all objects: would every one be taken?
bool Available(const Item& it) {
  if (it.o == nullptr) return FdReady(it.fd) == Try::kYes;
  State* s = it.o->state;
  switch (it.o->type) {
    case Type::kEvent: return s->event.signaled != 0;
    case Type::kSemaphore: return s->semaphore.count > 0;
    case Type::kMutex: {
      std::uint32_t w = A(*sync_detail::MutexWord(s)).load();
      return (w & FUTEX_TID_MASK) == 0 || (w & FUTEX_OWNER_DIED) != 0 || (w & FUTEX_TID_MASK) == ThreadId();
    }
    default: return false;
  }
}

// Waits for all: takes everything when everything is signalled, else
// nothing. Returns WAIT_OBJECT_0, WAIT_ABANDONED + i, or WAIT_TIMEOUT for
// "not now".
DWORD TryAll(Item* items, DWORD n, const std::uint32_t* order) {
  for (DWORD k = 0; k < n; ++k) {
    if (items[order[k]].o != nullptr) sync_detail::Lock(items[order[k]].o->state);
  }
  auto unlock = [&] {
    for (DWORD k = n; k-- > 0;) {
      if (items[order[k]].o != nullptr) sync_detail::Unlock(items[order[k]].o->state);
    }
  };
  for (DWORD i = 0; i < n; ++i) {
    if (!Available(items[i])) {
      unlock();
      return WAIT_TIMEOUT;
    }
  }
  // Mutexes can still be taken by a thread that does not use the guards;
  // take them first and give them back if one was lost.
  DWORD abandoned = WAIT_OBJECT_0;
  bool lost = false;
  for (DWORD i = 0; i < n && !lost; ++i) {
    Item& it = items[i];
    if (it.o == nullptr || it.o->type != Type::kMutex) continue;
    Try r = TryMutex(it.o->state);
    if (r == Try::kYes || r == Try::kAbandoned) {
      it.taken = true;
      if (r == Try::kAbandoned && abandoned == WAIT_OBJECT_0) abandoned = WAIT_ABANDONED + i;
    } else {
      lost = true;
    }
  }
  if (lost) {
    for (DWORD i = 0; i < n; ++i) {
      if (items[i].taken) UndoMutex(items[i].o);
      items[i].taken = false;
    }
    unlock();
    return WAIT_TIMEOUT;
  }
  for (DWORD i = 0; i < n; ++i) {
    Item& it = items[i];
    if (it.o == nullptr) continue;
    State* s = it.o->state;
    if (it.o->type == Type::kEvent && s->event.manual == 0) A(s->event.signaled).store(0);
    if (it.o->type == Type::kSemaphore) {
      std::atomic_ref<std::int32_t>(s->semaphore.count).store(s->semaphore.count - 1);
    }
  }
  unlock();
  return abandoned;
}

// Prepares the futex word to sleep on for an object found not signalled;
// false when it changed meanwhile and the caller should try again at once.
bool SleepWord(Item& it, Word* w) {
  State* s = it.o->state;
  if (it.o->type != Type::kMutex) {
    *w = Word{&s->seq, it.snap, it.o->shared};
    return true;
  }
  std::uint32_t* word = sync_detail::MutexWord(s);
  std::uint32_t v = A(*word).load();
  if ((v & FUTEX_TID_MASK) == 0 || (v & FUTEX_OWNER_DIED) != 0) return false;
  // The waiters bit makes the kernel wake a sleeper when the owner dies.
  if ((v & FUTEX_WAITERS) == 0 && !A(*word).compare_exchange_strong(v, v | FUTEX_WAITERS)) {
    return false;
  }
  *w = Word{word, v | FUTEX_WAITERS, true};
  return true;
}

DWORD Fail(DWORD error) {
  SetLastError(error);
  return WAIT_FAILED;
}

DWORD FdOnlyWait(const int* fds, DWORD n, DWORD timeout_ms) {
  pollfd p[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < n; ++i) p[i] = pollfd{fds[i], POLLIN, 0};
  timespec deadline = Deadline(timeout_ms == INFINITE ? 0 : timeout_ms);
  for (;;) {
    int ms = timeout_ms == INFINITE ? -1 : MsLeft(deadline);
    int r = ::poll(p, n, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Win32FromErrno(errno));
    }
    for (DWORD i = 0; i < n; ++i) {
      if ((p[i].revents & POLLNVAL) != 0) return Fail(ERROR_INVALID_HANDLE);
      if (p[i].revents != 0) return WAIT_OBJECT_0 + i;
    }
    if (r == 0) return WAIT_TIMEOUT;
  }
}

}  // namespace

namespace sync_detail {
void SetUseWaitv(bool use) { g_use_waitv.store(use); }
}  // namespace sync_detail

DWORD WaitForMultipleObjects(DWORD count, const Waitable* const* objects, bool wait_all, DWORD timeout_ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || objects == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  Item items[MAXIMUM_WAIT_OBJECTS];
  int fds[MAXIMUM_WAIT_OBJECTS];
  DWORD nfd = 0;
  for (DWORD i = 0; i < count; ++i) {
    if (objects[i] == nullptr) return Fail(ERROR_INVALID_HANDLE);
    items[i].o = sync_detail::WaitAccess::Get(*objects[i]);
    if (items[i].o == nullptr) {
      items[i].fd = objects[i]->WaitFd();
      if (items[i].fd < 0) return Fail(ERROR_INVALID_HANDLE);
      fds[nfd++] = items[i].fd;
    } else if (items[i].o->type == Type::kMapping) {
      return Fail(ERROR_INVALID_HANDLE);
    }
  }
  if (nfd == count && !wait_all) return FdOnlyWait(fds, count, timeout_ms);

  std::uint32_t order[MAXIMUM_WAIT_OBJECTS];
  if (wait_all) {
    for (DWORD i = 0; i < count; ++i) order[i] = i;
    std::sort(order, order + count, [&](std::uint32_t a, std::uint32_t b) {
      const Item& x = items[a];
      const Item& y = items[b];
      std::uint64_t kx = x.o != nullptr ? x.o->id : 0, ky = y.o != nullptr ? y.o->id : 0;
      return kx != ky ? kx < ky : a < b;
    });
    for (DWORD k = 1; k < count; ++k) {
      const Item& x = items[order[k - 1]];
      const Item& y = items[order[k]];
      if (x.o != nullptr && x.o == y.o) return Fail(ERROR_INVALID_PARAMETER);
      if (x.o != nullptr && y.o != nullptr && x.o->id == y.o->id) return Fail(ERROR_INVALID_PARAMETER);
    }
  }

  for (DWORD i = 0; i < count; ++i) {
    if (items[i].o == nullptr) continue;
    State* s = items[i].o->state;
    if (items[i].o->type == Type::kEvent) items[i].gen0 = A(s->event.pulse_gen).load();
    A(s->waiters).fetch_add(1);
  }
  std::uint32_t fd_word = 0;
  const timespec deadline = Deadline(timeout_ms == INFINITE ? 0 : timeout_ms);
  DWORD result = WAIT_TIMEOUT;
  bool watching = false;

  for (;;) {
    for (DWORD i = 0; i < count; ++i) {
      if (items[i].o != nullptr) items[i].snap = A(items[i].o->state->seq).load();
    }
    std::uint32_t fd_snap = A(fd_word).load();
    bool failed = false;
    if (wait_all) {
      result = TryAll(items, count, order);
    } else {
      result = WAIT_TIMEOUT;
      for (DWORD i = 0; i < count; ++i) {
        Try r = TryOne(items[i]);
        if (r == Try::kNo) continue;
        if (r == Try::kFailed) failed = true;
        result = r == Try::kAbandoned ? WAIT_ABANDONED + i : WAIT_OBJECT_0 + i;
        break;
      }
    }
    if (failed) {
      result = WAIT_FAILED;
      break;
    }
    if (result != WAIT_TIMEOUT) break;
    if (timeout_ms == 0 || (timeout_ms != INFINITE && Passed(deadline))) break;

    Word words[MAXIMUM_WAIT_OBJECTS + 1];
    int n = 0;
    bool again = false;
    for (DWORD i = 0; i < count && !again; ++i) {
      if (items[i].o == nullptr) continue;
      if (!SleepWord(items[i], &words[n])) {
        again = true;
      } else {
        ++n;
      }
    }
    if (again) continue;
    if (nfd > 0) {
      // Arm the watch of every descriptor that is not ready (a ready one in
      // a wait for all would only wake us again at once). Arming reports a
      // descriptor that became ready since the tries, through fd_word.
      for (DWORD i = 0; i < count; ++i) {
        if (items[i].o != nullptr) continue;
        if (!watching) {
          items[i].reg = FdWatcher::Get().Add(items[i].fd, &fd_word);
        } else if (items[i].reg != 0 && FdReady(items[i].fd) == Try::kNo) {
          FdWatcher::Get().Rearm(items[i].reg);
        }
      }
      watching = true;
      words[n++] = Word{&fd_word, fd_snap, false};
      for (DWORD i = 0; i < count; ++i) {
        if (items[i].o == nullptr && items[i].reg == 0) {
          // Not watched (out of descriptors): look again every few ms.
          timespec cap = Deadline(5);
          if (timeout_ms == INFINITE || cap.tv_sec < deadline.tv_sec ||
              (cap.tv_sec == deadline.tv_sec && cap.tv_nsec < deadline.tv_nsec)) {
            Sleep(words, n, &cap);
            goto slept;
          }
        }
      }
    }
    Sleep(words, n, timeout_ms == INFINITE ? nullptr : &deadline);
  slept:;
  }

  for (DWORD i = 0; i < count; ++i) {
    if (items[i].reg != 0) FdWatcher::Get().Remove(items[i].reg);
    if (items[i].o == nullptr) continue;
    State* s = items[i].o->state;
    A(s->waiters).fetch_sub(1);
    // The kernel wakes only one sleeper when a mutex owner dies; pass the
    // news on when this waiter did not take the mutex.
    if (items[i].o->type == Type::kMutex && (A(*sync_detail::MutexWord(s)).load() & FUTEX_OWNER_DIED) != 0) {
      sync_detail::FutexWake(sync_detail::MutexWord(s), true, INT_MAX);
    }
  }
  return result;
}

DWORD WaitForSingleObject(const Waitable& object, DWORD timeout_ms) {
  const Waitable* one = &object;
  return WaitForMultipleObjects(1, &one, false, timeout_ms);
}

DWORD WaitForMultipleObjects(std::initializer_list<const Waitable*> objects, bool wait_all, DWORD timeout_ms) {
  return WaitForMultipleObjects(static_cast<DWORD>(objects.size()), objects.begin(), wait_all, timeout_ms);
}

}  // namespace platform
