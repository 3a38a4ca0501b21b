/*
 * Keeps the running jobs in a map that owns its elements and is ordered by job number, with each
 * list method holding one recursive lock during its call. A thread walking the list through an
 * iterator can therefore still call those methods, while other threads wait until the iterator is
 * destroyed. Raw pointers handed out by lookups end with the element's removal or Clear.
 */
#include "services/tvopsvc/jobs/proc_list.h"

#include "platform/text/text.h"

namespace opsvc {

// The element must not be null, as its job number is read first. A duplicate also returns 0.
DWORD CProcList::Add(std::unique_ptr<CProcElem> elem) {
  std::lock_guard g(lock_);
  DWORD job = elem->record.JobNo;
  map_.try_emplace(job, std::move(elem));
  return 0;
}

std::unique_ptr<CProcElem> CProcList::Remove(DWORD job_no) {
  std::lock_guard g(lock_);
  auto it = map_.find(job_no);
  if (it == map_.end()) return nullptr;
  auto elem = std::move(it->second);
  map_.erase(it);
  return elem;
}

bool CProcList::Contains(DWORD job_no) {
  std::lock_guard g(lock_);
  return map_.count(job_no) != 0;
}

CProcElem* CProcList::Find(DWORD job_no, tagTAV_LOGINFO* copy) {
  std::lock_guard g(lock_);
  auto it = map_.find(job_no);
  if (it == map_.end()) return nullptr;
  if (copy) *copy = it->second->record;
  return it->second.get();
}

CProcElem* CProcList::FindByMachine(std::string_view machine, tagTAV_LOGINFO* copy) {
  std::lock_guard g(lock_);
  for (auto& [job, elem] : map_) {
    if (platform::EqualsNoCase(common::FieldText(elem->record.ExecMachine), machine)) {
      if (copy) *copy = elem->record;
      return elem.get();
    }
  }
  return nullptr;
}

CProcElem* CProcList::First() {
  std::lock_guard g(lock_);
  return map_.empty() ? nullptr : map_.begin()->second.get();
}

bool CProcList::IsEmpty() {
  std::lock_guard g(lock_);
  return map_.empty();
}

DWORD CProcList::GetCount() {
  std::lock_guard g(lock_);
  return static_cast<DWORD>(map_.size());
}

// 0 for an absent job equals kElemNoControl; Contains tells the two apart.
DWORD CProcList::GetElemState(DWORD job_no) {
  std::lock_guard g(lock_);
  auto it = map_.find(job_no);
  return it == map_.end() ? 0 : it->second->state;
}

bool CProcList::SetElemState(DWORD job_no, DWORD value) {
  std::lock_guard g(lock_);
  auto it = map_.find(job_no);
  if (it == map_.end()) return false;
  it->second->state = value;
  return true;
}

DWORD CProcList::Clear() {
  std::lock_guard g(lock_);
  map_.clear();
  return 0;
}

CProcListIterator::CProcListIterator(CProcList& list) : list_(list) {
  list_.lock_.lock();
  up_ = list_.map_.begin();
  down_ = list_.map_.rbegin();
}

CProcListIterator::~CProcListIterator() { list_.lock_.unlock(); }

// The first call only raises the count from -1 and returns the starting element; later calls
// advance first. Jobs 3 and 7 give 3, 7, then null from there on. Removing the element just
// returned would invalidate up_ for the next call.
CProcElem* CProcListIterator::Next() {
  if (count_up_ >= 0 && up_ != list_.map_.end()) ++up_;
  ++count_up_;
  return up_ == list_.map_.end() ? nullptr : up_->second.get();
}

CProcElem* CProcListIterator::NextDescending() {
  if (count_down_ >= 0 && down_ != list_.map_.rend()) ++down_;
  ++count_down_;
  return down_ == list_.map_.rend() ? nullptr : down_->second.get();
}

}  // namespace opsvc
