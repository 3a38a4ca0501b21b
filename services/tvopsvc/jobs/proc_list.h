// The running-job list: one CProcElem per job that runs at this moment,
// keyed by job number, guarded by one lock that callers walking the list
// may take themselves (CProcList::Lock, CProcListIterator).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "libs/common/records/job_record.h"
#include "platform/base/types.h"

namespace opsvc {

using common::tagTAV_LOGINFO;
using platform::DWORD;
using platform::LONG;

// Control state word of an element.
inline constexpr DWORD kElemNoControl = 0;
inline constexpr DWORD kElemTerminating = 1;
inline constexpr DWORD kElemSuspending = 2;
inline constexpr DWORD kElemStopping = 3;

struct CProcElem {
  virtual ~CProcElem() = default;
  DWORD state = kElemNoControl;
  tagTAV_LOGINFO record{};
  LONG log_position = 0;  // the record's slot in the job log, 0 when not written
};

class CProcListIterator;

class CProcList {
 public:
  virtual ~CProcList() = default;

  // Takes ownership; an existing job number is left as it was (the element
  // is then freed). 0, or 0x60000001.
  DWORD Add(std::unique_ptr<CProcElem> elem);
  // Takes the element out of the map and hands it back (none when absent).
  std::unique_ptr<CProcElem> Remove(DWORD job_no);
  bool Contains(DWORD job_no);
  // The element (valid while the caller holds the lock) and a copy.
  CProcElem* Find(DWORD job_no, tagTAV_LOGINFO* copy = nullptr);
  CProcElem* FindByMachine(std::string_view machine, tagTAV_LOGINFO* copy = nullptr);
  CProcElem* First();
  bool IsEmpty();
  DWORD GetCount();
  DWORD GetElemState(DWORD job_no);
  bool SetElemState(DWORD job_no, DWORD value);
  DWORD Clear();

  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  std::recursive_mutex& mutex() { return lock_; }

 private:
  friend class CProcListIterator;
  std::recursive_mutex lock_;
  std::map<DWORD, std::unique_ptr<CProcElem>> map_;
};

// Holds the list lock for its lifetime. Next walks up from the lowest job
// number, NextDescending down from the highest; none at the end.
class CProcListIterator {
 public:
  explicit CProcListIterator(CProcList& list);
  ~CProcListIterator();
  CProcListIterator(const CProcListIterator&) = delete;
  CProcListIterator& operator=(const CProcListIterator&) = delete;
  CProcElem* Next();
  CProcElem* NextDescending();

 private:
  CProcList& list_;
  std::map<DWORD, std::unique_ptr<CProcElem>>::iterator up_;
  std::map<DWORD, std::unique_ptr<CProcElem>>::reverse_iterator down_;
  long count_up_ = -1;
  long count_down_ = -1;
};

}  // namespace opsvc
