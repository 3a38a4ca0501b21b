// Events, mutexes and semaphores: creation, opening and the calls that
// change their state. The waits are in wait.cpp.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/error/error.h"
#include "platform/sync/object.h"
#include "platform/sync/sync.h"

namespace platform {

using sync_detail::A;
using sync_detail::Object;
using sync_detail::State;
using sync_detail::Type;

// Gives handles their ownership rules and carries out the calls that change events, mutexes and
// semaphores. A handle holds one reference to a per-process Object, whose State has the data;
// creating or opening yields such an Object, or null, which becomes an empty handle. Event and
// semaphore changes happen under the state's guard, bump seq when they may satisfy a waiter, and
// wake sleepers after the guard is dropped. A mutex instead relies on its own robust lock, whose
// word names the owning thread.
Waitable::~Waitable() { Drop(); }

Waitable::Waitable(Waitable&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }

Waitable& Waitable::operator=(Waitable&& other) noexcept {
  if (this != &other) {
    Drop();
    obj_ = other.obj_;
    other.obj_ = nullptr;
  }
  return *this;
}

// Also runs for empty and moved-from handles, so Unref gets null here.
void Waitable::Drop() {
  sync_detail::Unref(obj_);
  obj_ = nullptr;
}

FdWaitable::FdWaitable(FdWaitable&& other) noexcept : fd_(other.fd_), owned_(std::move(other.owned_)) {
  // A plain number survives a move, so it is reset by hand; otherwise both objects would name the
  // same descriptor.
  other.fd_ = -1;
}

FdWaitable& FdWaitable::operator=(FdWaitable&& other) noexcept {
  if (this != &other) {
    owned_ = std::move(other.owned_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FdWaitable::~FdWaitable() = default;

namespace {

// Takes over the caller's reference without adding one.
template <class Handle>
Handle Wrap(Object* o) {
  Handle h;
  sync_detail::WaitAccess::Put(h, o);
  return h;
}

Object* Make(Type type, std::string_view name, const SyncSecurity* security, sync_detail::InitFn init,
             const void* arg) {
  if (name.empty()) return sync_detail::NewLocal(type, init, arg);
  bool existed = false;
  return sync_detail::AcquireNamed(name, type, true, 0, security, init, arg, &existed);
}

Object* Open(Type type, std::string_view name) {
  bool existed = false;
  return sync_detail::AcquireNamed(name, type, false, 0, nullptr, nullptr, nullptr, &existed);
}

bool Invalid() {
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

// The kernel's thread id, because that is what the robust lock's word holds.
std::uint32_t ThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

struct EventInit {
  bool manual;
  bool initial;
};

void InitEvent(State* s, const void* arg) {
  auto* e = static_cast<const EventInit*>(arg);
  s->event.manual = e->manual ? 1 : 0;
  s->event.signaled = e->initial ? 1 : 0;
}

struct MutexInit {
  bool shared;
  bool owned;
};

void InitMutex(State* s, const void* arg) {
  auto* m = static_cast<const MutexInit*>(arg);
  sync_detail::InitMutexLock(&s->mutex.own, m->shared);
  // Taken before anyone else can see the object.
  if (m->owned && pthread_mutex_trylock(&s->mutex.own) == 0) {
    s->mutex.owner_pid = ::getpid();
    // Starts at 1 so that a single Release by the creating thread frees the mutex.
    s->mutex.recursion = 1;
  }
}

struct SemaphoreInit {
  LONG initial;
  LONG maximum;
};

void InitSemaphore(State* s, const void* arg) {
  auto* e = static_cast<const SemaphoreInit*>(arg);
  s->semaphore.count = e->initial;
  s->semaphore.maximum = e->maximum;
}

}  // namespace

// ---- events

Event CreateEvent(bool manual_reset, bool initial_state, std::string_view name, const SyncSecurity* security) {
  EventInit init{manual_reset, initial_state};
  return Wrap<Event>(Make(Type::kEvent, name, security, InitEvent, &init));
}

Event OpenEvent(std::string_view name) { return Wrap<Event>(Open(Type::kEvent, name)); }

bool Event::Set() {
  if (obj_ == nullptr) return Invalid();
  State* s = obj_->state;
  sync_detail::Lock(s);
  // Stored atomically even under the guard, since IsSet reads it without taking the guard.
  A(s->event.signaled).store(1);
  A(s->seq).fetch_add(1);
  sync_detail::Unlock(s);
  sync_detail::WakeWaiters(obj_);
  return true;
}

bool Event::Reset() {
  if (obj_ == nullptr) return Invalid();
  State* s = obj_->state;
  sync_detail::Lock(s);
  // seq stays as it is: clearing the event cannot satisfy a waiter.
  A(s->event.signaled).store(0);
  sync_detail::Unlock(s);
  return true;
}

bool Event::Pulse() {
  if (obj_ == nullptr) return Invalid();
  State* s = obj_->state;
  sync_detail::Lock(s);
  A(s->event.signaled).store(0);
  A(s->event.pulse_gen).fetch_add(1);
  // The token is set to 1, not counted up: two pulses before a waiter takes it raise pulse_gen by
  // 2 but leave one token.
  if (s->event.manual == 0) A(s->event.pulse_token).store(1);
  A(s->seq).fetch_add(1);
  sync_detail::Unlock(s);
  sync_detail::WakeWaiters(obj_);
  return true;
}

bool Event::IsSet() const {
  if (obj_ == nullptr) return Invalid();
  return A(obj_->state->event.signaled).load() != 0;
}

Event Event::Duplicate() const { return Wrap<Event>(sync_detail::Ref(obj_)); }

// ---- mutexes

Mutex CreateMutex(bool initial_owner, std::string_view name, const SyncSecurity* security) {
  MutexInit init{!name.empty(), initial_owner};
  return Wrap<Mutex>(Make(Type::kMutex, name, security, InitMutex, &init));
}

Mutex OpenMutex(std::string_view name) { return Wrap<Mutex>(Open(Type::kMutex, name)); }

bool Mutex::Release() {
  if (obj_ == nullptr) return Invalid();
  State* s = obj_->state;
  std::uint32_t w = A(*sync_detail::MutexWord(s)).load();
  // The mask strips the kernel's flag bits. A free lock has id 0, so releasing an unowned mutex
  // fails here too.
  if ((w & FUTEX_TID_MASK) != ThreadId() || (w & FUTEX_OWNER_DIED) != 0) {
    SetLastError(ERROR_NOT_OWNER);
    return false;
  }
  // After three acquisitions the count goes 3, 2, 1 and the first two releases return here; the
  // third reaches 0 and unlocks.
  if (--s->mutex.recursion > 0) return true;
  // Cleared while the lock is still held; after the unlock, this store could wipe out the next
  // owner's pid.
  std::atomic_ref<std::int32_t>(s->mutex.owner_pid).store(0);
  pthread_mutex_unlock(&s->mutex.own);
  sync_detail::WakeWaitersAfterRelease(obj_);
  return true;
}

Mutex Mutex::Duplicate() const { return Wrap<Mutex>(sync_detail::Ref(obj_)); }

// ---- semaphores

Semaphore CreateSemaphore(LONG initial_count, LONG maximum_count, std::string_view name, const SyncSecurity* security) {
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return {};
  }
  SemaphoreInit init{initial_count, maximum_count};
  return Wrap<Semaphore>(Make(Type::kSemaphore, name, security, InitSemaphore, &init));
}

Semaphore OpenSemaphore(std::string_view name) { return Wrap<Semaphore>(Open(Type::kSemaphore, name)); }

bool Semaphore::Release(LONG count, LONG* previous) {
  if (obj_ == nullptr) return Invalid();
  if (count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  State* s = obj_->state;
  sync_detail::Lock(s);
  LONG now = s->semaphore.count;
  // Subtracting avoids the overflow that now + count could cause. With maximum 10 and now 8, a
  // count of 3 exceeds 2 and is refused whole, leaving 8.
  if (count > s->semaphore.maximum - now) {
    sync_detail::Unlock(s);
    SetLastError(ERROR_TOO_MANY_POSTS);
    return false;
  }
  std::atomic_ref<std::int32_t>(s->semaphore.count).store(now + count);
  A(s->seq).fetch_add(1);
  sync_detail::Unlock(s);
  sync_detail::WakeWaiters(obj_);
  // Written on success alone, with the count read under the guard before the addition.
  if (previous != nullptr) *previous = now;
  return true;
}

Semaphore Semaphore::Duplicate() const { return Wrap<Semaphore>(sync_detail::Ref(obj_)); }

}  // namespace platform
