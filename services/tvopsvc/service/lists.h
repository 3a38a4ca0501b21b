// The service-wide lists: unknown jobs, this computer's own names and the
// exclusive resources in use. Each is one process-wide object with its own
// lock (Errjobs(), OwnNames(), ExclusiveList()).
#pragma once

#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"
#include "platform/sync/sync.h"

namespace opsvc {

using platform::DWORD;

inline constexpr DWORD kErrNoMemory = 0x60000001;
inline constexpr DWORD kErrNotFound = 0x6000000A;

// Jobs the engine reports that this run did not start, with the place of
// their job-log record. Insertion order; duplicates allowed.
class ErrJobs {
 public:
  struct Entry {
    DWORD job_no = 0;
    DWORD position = 0;
  };
  ErrJobs() = default;
  virtual ~ErrJobs() = default;

  DWORD Add(DWORD job_no, DWORD position);
  // Removes the first entry of the job; 0 or kErrNotFound.
  DWORD Take(DWORD job_no, DWORD* position = nullptr);
  bool Contains(DWORD job_no);
  std::size_t GetCount() const { return count_; }
  void CopyTo(std::vector<Entry>* out);
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  std::list<Entry> entries_;
  std::size_t count_ = 0;
  std::recursive_mutex mu_;
};

// A machine name of at most 15 characters; equal ignoring ASCII case.
class MachineName {
 public:
  MachineName() = default;
  explicit MachineName(std::string_view name);
  virtual ~MachineName() = default;
  const char* c_str() const { return name_; }
  std::string str() const { return name_; }
  bool operator==(const MachineName& other) const;

 private:
  char name_[16] = {};
};

// This computer's configured name first, then the names its network
// transports answer to; no duplicates.
class MachineNames {
 public:
  MachineNames() = default;
  virtual ~MachineNames() = default;

  // Rebuilds the list from `computer_name` and the transports.
  DWORD Refresh(std::string_view computer_name);
  // The same from names given (the transport addresses). enumerated
  // false: the transports could not be listed, and the names the list
  // held stay (after `computer_name`, which a first refresh still stores).
  DWORD RefreshFrom(std::string_view computer_name, const std::vector<std::string>& transports, bool enumerated = true);
  bool Contains(std::string_view name);
  DWORD CopyTo(std::vector<MachineName>* out);
  void Trace();
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  std::vector<MachineName> names_;
  std::recursive_mutex mu_;
};

// One exclusive resource in use: its wait event (named after the resource),
// name (at most 32 characters) and use count. Destroying an entry that has
// its event signals the event first, which wakes every waiter.
class Exclusive {
 public:
  Exclusive() = default;
  explicit Exclusive(std::string_view name);  // count 1, new wait event
  Exclusive(Exclusive&& other) noexcept;      // moves the event
  Exclusive& operator=(Exclusive&& other) noexcept;
  virtual ~Exclusive();

  const std::string& name() const { return name_; }
  DWORD count() const { return count_; }
  void set_count(DWORD c) { count_ = c; }
  bool has_event() const { return static_cast<bool>(event_); }
  // The name of this entry's wait event (unique per entry, so that a
  // waiter of an earlier entry of the same resource never meets this one).
  const std::string& event_name() const { return event_name_; }

 private:
  void Fire();
  platform::Event event_;
  std::string event_name_;
  std::string name_;
  DWORD count_ = 0;
};

// The name of a resource's wait event for its entry number `serial`.
std::string ExclusiveEventName(std::string_view resource, unsigned long serial);

class Exclusives {
 public:
  Exclusives() = default;
  virtual ~Exclusives() = default;

  // The caller holds Lock() around the call and the opening of the wait
  // event. A new name gets count 1 and a new event, a known one count + 1.
  DWORD Register(std::string_view name);
  // Count - 1; at 0 the entry goes and its waiters wake. Unknown names are
  // no error.
  DWORD Release(std::string_view name);
  DWORD Clear();
  // The resource's wait event, or an empty event when it is not in use.
  platform::Event OpenWaitEvent(std::string_view name);
  // The use count, 0 when not in use.
  DWORD Count(std::string_view name);
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  std::list<Exclusive> entries_;
  std::recursive_mutex mu_;
};

ErrJobs& Errjobs();
MachineNames& OwnNames();
Exclusives& ExclusiveList();

}  // namespace opsvc
