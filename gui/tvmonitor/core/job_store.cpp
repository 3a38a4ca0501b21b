#include "gui/tvmonitor/core/job_store.h"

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

bool JobStore::AnyMarked() const {
  for (const JobEntry& j : jobs_)
    if (j.marks & 0x8001) return true;
  return false;
}

const JobEntry* JobStore::Find(DWORD job_no) const {
  const auto it = index_.find(job_no);
  return it == index_.end() ? nullptr : &jobs_[it->second - base_];
}

namespace {

bool Final(int state) { return !IsActiveJobState(state) && state != kJobStateUnknown; }

bool RunningLike(DWORD wire) {
  switch (wire) {
    case 0:
    case 4:
    case 5:
    case 6:
    case 10:
    case 12:
    case 14:
    case 15: return true;
    default: return false;
  }
}

}  // namespace

bool JobStore::Add(JobEntry e, bool full) {
  const auto it = index_.find(e.job_no);
  if (it != index_.end()) {
    JobEntry& old = jobs_[it->second - base_];
    // An ended job repeated by a later answer stays as it was; so does a job
    // without information when the answer has none either.
    if (Final(old.state)) return false;
    if (old.state == kJobStateUnknown && e.wire_state == 127) return false;
    e.marks = RunningLike(e.wire_state) ? 0x8000 : 0x8001;
    old = std::move(e);
    return true;
  }
  // New in a difference answer: changed, and final when it ended; new in a
  // full answer: marked only while it runs.
  if (full) e.marks = IsActiveJobState(e.state) ? 0x8000 : 0;
  else e.marks = Final(e.state) ? 0x8001 : 0x8000;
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
