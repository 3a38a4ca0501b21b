// Kernel objects shared by the suite's processes: events, mutexes,
// semaphores and file mappings, named in a per-machine namespace, and the
// waits over them (and over any descriptor-based object such as a process).
//
// Named objects are files in a folder of the machine root (so two roots on
// one host never meet) that only the service account can write, so no
// plain user can make one of the machine's names first. Objects that plain
// users' processes must make, such as the client library's shared mutexes,
// carry kUserObjectPrefix in their names and live in a sticky folder of
// their own. A process of the service account opens only objects the
// service account made (others give ERROR_ACCESS_DENIED). An object lives while a live process holds a handle to it;
// when the last holder closes it or dies, it is gone (Open then fails with 2 and Create starts a fresh one). "Global\"
// and "Local\" prefixes are ignored. Unnamed objects live in the process's own memory and cost no system call unless a
// wait has to sleep.
//
// Calls report failure as the Win32 number through GetLastError (and as the
// values the waits return); Create of an object that already existed
// returns it and leaves ERROR_ALREADY_EXISTS as the last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "platform/base/types.h"
#include "platform/base/unique_fd.h"

namespace platform {

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Names beginning with this (after "Global\" or "Local\") are objects any
// user may make, kept apart from the machine's own objects.
inline constexpr std::string_view kUserObjectPrefix = "Users\\";

// A 32-bit word in memory that processes share (a view of a mapping, which
// readers may map read-only): WaitOnAddress sleeps while the word still
// holds `expected`, until WakeByAddressAll on the same word in any process
// or the time-out; WAIT_OBJECT_0 when woken or changed, WAIT_TIMEOUT. Nothing
// but the word is shared, so a writer never depends on its readers.
DWORD WaitOnAddress(const volatile std::uint32_t* address, std::uint32_t expected, DWORD timeout_ms);
void WakeByAddressAll(const volatile std::uint32_t* address);

// Access to a named object for other users: the file mode (and group, when
// gid is not -1) of its shared-memory file, set when the object is made.
// The default lets only the creator's user (and root) open it; objects that
// other users' jobs must reach say so (0666, or 0660 with a group).
struct SyncSecurity {
  unsigned mode = 0600;
  int gid = -1;
};

namespace sync_detail {
struct Object;
struct WaitAccess;
}  // namespace sync_detail

// Anything a wait can wait on. The suite's own objects keep their state in
// memory the waits reach directly; descriptor-based objects (a process's
// pidfd, a socket) override WaitFd: the object is signalled while the
// descriptor reads as ready, and waiting never consumes it.
class Waitable {
 public:
  virtual ~Waitable();
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  // A descriptor that polls readable while the object is signalled, or -1.
  virtual int WaitFd() const { return -1; }

 protected:
  Waitable() = default;
  Waitable(Waitable&& other) noexcept;
  Waitable& operator=(Waitable&& other) noexcept;
  void Drop();

  sync_detail::Object* obj_ = nullptr;
  friend struct sync_detail::WaitAccess;
};

// A waitable over a descriptor (for example pidfd_open of a child: readable
// once the child has ended). Owns the descriptor only when told to.
class FdWaitable : public Waitable {
 public:
  FdWaitable() = default;
  explicit FdWaitable(int fd, bool take_ownership = false) : fd_(fd), owned_(take_ownership ? fd : -1) {}
  FdWaitable(FdWaitable&& other) noexcept;
  FdWaitable& operator=(FdWaitable&& other) noexcept;
  ~FdWaitable() override;
  int WaitFd() const override { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  UniqueFd owned_;  // fd_ when this waitable closes it
};

// Manual-reset or auto-reset event.
class Event : public Waitable {
 public:
  Event() = default;
  Event(Event&&) noexcept = default;
  Event& operator=(Event&&) noexcept = default;
  ~Event() override = default;

  explicit operator bool() const { return obj_ != nullptr; }
  bool Set();
  bool Reset();
  // Releases the threads waiting now (every one for a manual-reset event,
  // at most one for an auto-reset event) and leaves the event reset; a
  // waiter that comes later does not see the pulse.
  bool Pulse();
  // The state, without consuming it (also for auto-reset events).
  bool IsSet() const;
  // Another handle to the same object.
  Event Duplicate() const;
  void Close() { Drop(); }
};

Event CreateEvent(bool manual_reset, bool initial_state, std::string_view name = {},
                  const SyncSecurity* security = nullptr);
Event OpenEvent(std::string_view name);

// Mutex owned by one thread at a time, recursive within that thread. When
// the owning thread or its process ends without releasing it, the next
// waiter gets it with WAIT_ABANDONED.
class Mutex : public Waitable {
 public:
  Mutex() = default;
  Mutex(Mutex&&) noexcept = default;
  Mutex& operator=(Mutex&&) noexcept = default;
  ~Mutex() override = default;

  explicit operator bool() const { return obj_ != nullptr; }
  // Undoes one acquisition; ERROR_NOT_OWNER unless the calling thread owns it.
  bool Release();
  Mutex Duplicate() const;
  void Close() { Drop(); }
};

// initial_owner applies only when the mutex is made new.
Mutex CreateMutex(bool initial_owner, std::string_view name = {}, const SyncSecurity* security = nullptr);
Mutex OpenMutex(std::string_view name);

// Counting semaphore; any thread of any process may release it.
class Semaphore : public Waitable {
 public:
  Semaphore() = default;
  Semaphore(Semaphore&&) noexcept = default;
  Semaphore& operator=(Semaphore&&) noexcept = default;
  ~Semaphore() override = default;

  explicit operator bool() const { return obj_ != nullptr; }
  // Adds count (> 0); ERROR_TOO_MANY_POSTS, and no change, when that would
  // pass the maximum. previous receives the count before the release.
  bool Release(LONG count = 1, LONG* previous = nullptr);
  Semaphore Duplicate() const;
  void Close() { Drop(); }
};

Semaphore CreateSemaphore(LONG initial_count, LONG maximum_count, std::string_view name = {},
                          const SyncSecurity* security = nullptr);
Semaphore OpenSemaphore(std::string_view name);

// Waits. Results: WAIT_OBJECT_0 + i, WAIT_ABANDONED + i (an abandoned
// mutex, now owned by the caller), WAIT_TIMEOUT, or WAIT_FAILED with the
// last error set. Waiting for all acquires every object at once, only when
// all are signalled; a pulse counts only for waits for any one object.
DWORD WaitForSingleObject(const Waitable& object, DWORD timeout_ms);
DWORD WaitForMultipleObjects(DWORD count, const Waitable* const* objects, bool wait_all, DWORD timeout_ms);
DWORD WaitForMultipleObjects(std::initializer_list<const Waitable*> objects, bool wait_all, DWORD timeout_ms);

// Removes the files of this machine's named objects that no live process
// holds any more (left by processes that died); returns how many. Opening
// such a name removes it too, so this only tidies up; it also makes the
// objects' folders when they are missing. The machine daemon calls it when
// it starts, so plain users find their folder made by the service account.
std::size_t SweepSyncObjects();

// File mappings.
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD FILE_MAP_COPY = 0x01;
inline constexpr DWORD FILE_MAP_WRITE = 0x02;
inline constexpr DWORD FILE_MAP_READ = 0x04;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001Fu;

class MappedView;

class FileMapping {
 public:
  FileMapping() = default;
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  explicit operator bool() const { return obj_ != nullptr; }
  std::uint64_t size() const;
  void Close();

 private:
  sync_detail::Object* obj_ = nullptr;
  friend FileMapping CreateFileMapping(int, DWORD, std::uint64_t, std::string_view, const SyncSecurity*);
  friend FileMapping OpenFileMapping(DWORD, std::string_view);
  friend MappedView MapViewOfFile(const FileMapping&, DWORD, std::uint64_t, std::size_t);
};

// file_fd -1: shared memory of exactly size bytes (zero-filled when new).
// Otherwise the mapping shows that open file: size 0 means its current
// size, a larger size grows the file (PAGE_READWRITE only). A named mapping
// that exists is returned as it is (ERROR_ALREADY_EXISTS).
FileMapping CreateFileMapping(int file_fd, DWORD protect, std::uint64_t size, std::string_view name = {},
                              const SyncSecurity* security = nullptr);
FileMapping OpenFileMapping(DWORD access, std::string_view name);

// A mapped view; unmapped on destruction. Offsets are multiples of the
// page size; size 0 maps from the offset to the end of the mapping.
class MappedView {
 public:
  MappedView() = default;
  MappedView(MappedView&& other) noexcept;
  MappedView& operator=(MappedView&& other) noexcept;
  ~MappedView();
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  void* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool Flush();
  void Unmap();

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  void* base_ = nullptr;
  std::size_t base_len_ = 0;
  friend MappedView MapViewOfFile(const FileMapping&, DWORD, std::uint64_t, std::size_t);
};

MappedView MapViewOfFile(const FileMapping& mapping, DWORD access, std::uint64_t offset = 0, std::size_t size = 0);
inline bool UnmapViewOfFile(MappedView& view) {
  bool had = static_cast<bool>(view);
  view.Unmap();
  return had;
}

}  // namespace platform
