// Inside the sync facility: the state of each kernel object, as it lies in
// shared memory (named objects) or in the process's heap (unnamed ones), and
// the per-process handle record that points at it.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/types.h"
#include "platform/base/unique_fd.h"
#include "platform/sync/sync.h"

namespace platform::sync_detail {

enum class Type : std::uint32_t { kEvent = 1, kMutex = 2, kSemaphore = 3, kMapping = 4 };

inline constexpr std::uint32_t kMagic = 0x4F535654;  // "TVSO"
// The state page comes first in a named object's file; a named shared-memory
// mapping keeps its bytes after it.
inline constexpr std::size_t kStatePage = 4096;
inline constexpr std::size_t kMaxBackingPath = 3072;

// Counters are futex words. Every change that may satisfy a waiter bumps
// seq; waiters sleep on seq (the mutex: on its lock word).
struct EventState {
  std::uint32_t manual;
  std::uint32_t signaled;
  std::uint32_t pulse_gen;    // bumped by every pulse
  std::uint32_t pulse_token;  // auto-reset: one waiter of the last pulse may take it
};

struct MutexState {
  pthread_mutex_t own;     // robust: the kernel marks it when the owner dies
  std::int32_t owner_pid;  // process of the owning thread, 0 when free
  std::uint32_t recursion;
};

struct SemaphoreState {
  std::int32_t count;
  std::int32_t maximum;
};

struct MappingState {
  std::uint64_t size;
  std::uint32_t file_backed;  // the bytes live in backing_path, not here
  std::uint32_t writable;
  char backing_path[kMaxBackingPath];
};

struct State {
  std::uint32_t magic;
  std::uint32_t type;
  std::uint32_t ready;  // set last by the creator
  std::uint32_t pad;
  pthread_mutex_t guard;  // robust, short holds only: protects the fields below
  std::uint32_t seq;
  std::uint32_t waiters;  // threads sleeping or about to sleep on this object
  union {
    EventState event;
    MutexState mutex;
    SemaphoreState semaphore;
    MappingState mapping;
  };
};
static_assert(sizeof(State) <= kStatePage);

// One per object per process, shared by all of the process's handles.
struct Object {
  std::atomic<int> refs{1};
  Type type{};
  bool shared = false;  // state in shared memory (futexes not private)
  State* state = nullptr;
  std::uint64_t id = 0;  // total order for locking several objects
  // Named objects.
  std::string path;
  uid_t owner = 0;  // of the object's file
  UniqueFd fd;
  void* map = nullptr;
  std::size_t map_len = 0;
  // Mappings: the descriptor holding the bytes when it is not fd (memfd of
  // an unnamed mapping, or the file of a file-backed one), opened on first
  // use by processes that opened the mapping by name.
  std::mutex backing_lock;
  UniqueFd backing_fd;
};

// Atomic views of the plain fields (they are shared across processes).
inline std::atomic_ref<std::uint32_t> A(std::uint32_t& v) { return std::atomic_ref<std::uint32_t>(v); }

// Guard: robust, so a process that dies inside a short hold does not block
// everyone; the state it protects is updated in single steps.
void Lock(State* s);
void Unlock(State* s);

// Futex word of the mutex's robust lock (its owner's thread id, plus the
// kernel's waiter and owner-died bits).
std::uint32_t* MutexWord(State* s);

void FutexWake(std::uint32_t* word, bool shared, int count);
// Wakes the object's sleepers if there are any.
void WakeWaiters(Object* o);
// The same after a store the sleepers check outside the guard (a mutex's
// unlock): the waiter count is read by a read-modify-write, so that it
// cannot be read before that store is seen (a waiter counts itself, then
// tries the lock). The thread sanitizer understands this, not a fence.
void WakeWaitersAfterRelease(Object* o);

Object* Ref(Object* o);
void Unref(Object* o);

// Creates or opens a named object (create == false: open only). init runs
// on fresh state before anyone else sees it. existed tells whether it was
// there already. Returns nullptr with the last error set.
using InitFn = void (*)(State*, const void* arg);
Object* AcquireNamed(std::string_view name, Type type, bool create, std::size_t data_size, const SyncSecurity* security,
                     InitFn init, const void* arg, bool* existed);
// An unnamed object in this process's memory.
Object* NewLocal(Type type, InitFn init, const void* arg);

// The file of a name in this machine's namespace (in the users' folder for
// names with kUserObjectPrefix), or "" when the name cannot be used or its
// folder is not safe to use (the last error says why).
std::string NamePath(std::string_view name);

// This machine's folder of objects (users: the sticky one plain users write
// into), made when missing by whoever may, as its real path; "" with the
// last error set when it is missing or SafeFolder refuses it.
std::string SyncFolder(bool users);
// True when real (a path without links) and every folder above it belong to
// the service account or this process's user and no one else may write
// them, except that folders above may be sticky (like /tmp); the users'
// folder itself must be sticky and writable by all.
bool SafeFolder(const std::string& real, bool users);

void InitGuard(pthread_mutex_t* m, bool shared);
void InitMutexLock(pthread_mutex_t* m, bool shared);

// Reaches the object behind a handle.
struct WaitAccess {
  static Object* Get(const Waitable& w) { return w.obj_; }
  static void Put(Waitable& w, Object* o) { w.obj_ = o; }
};

// For the sweep: takes the lifetime lock exclusively without waiting (true
// when no holder is left), and checks the path still names the file.
bool SetLockFor(int fd);
bool LinkedFor(int fd, const std::string& path);

// Test hooks.
std::uint32_t WaiterCount(const Object* o);
void SetUseWaitv(bool use);

}  // namespace platform::sync_detail
