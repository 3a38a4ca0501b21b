/*
 * Holds jobs in order of arrival and finds them by number. index_ stores a running sequence
 * number, not a position, and base_ is the sequence number of the front entry, so dropping the
 * oldest job needs no renumbering: with base_ 2, a stored 5 means jobs_[3].
 */
#include "monitor/core/job_store.h"

namespace monitor {

void JobStore::Clear() {
  jobs_.clear();
  index_.clear();
  base_ = 0;
}

void JobStore::ClearChangeMarks() {
  for (JobEntry& j : jobs_)
    if (j.marks & 0x0001) j.marks = 0;
}

const JobEntry* JobStore::Find(DWORD job_no) const {
  const auto it = index_.find(job_no);
  return it == index_.end() ? nullptr : &jobs_[it->second - base_];
}

bool JobStore::Add(JobEntry e) {
  const auto it = index_.find(e.job_no);
  if (it != index_.end()) {
    JobEntry& old = jobs_[it->second - base_];
    // An ended job repeated by a difference answer stays as it was.
    if (!IsActiveJobState(old.state) && old.state != kJobStateUnknown) return false;
    const bool became_final = !IsActiveJobState(e.state) && e.state != kJobStateUnknown;
    // Only the value with bit 0x0001, set when a known job has just ended, is reset by
    // ClearChangeMarks; 0x8000 alone survives it.
    e.marks = became_final ? 0x8001 : 0x8000;
    old = std::move(e);
    return true;
  }
  e.marks = 0x8000;
  index_[e.job_no] = base_ + jobs_.size();
  jobs_.push_back(std::move(e));
  while (max_jobs_ != 0 && jobs_.size() > max_jobs_) DropOldest();
  return true;
}

void JobStore::DropOldest() {
  index_.erase(jobs_.front().job_no);
  jobs_.pop_front();
  ++base_;
  ++dropped_;
}

}  // namespace monitor
