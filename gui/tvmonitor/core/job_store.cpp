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
    // A difference record changes the state and what a run changes; the
    // rest (names, start, priority, queue) stays as the store first got it.
    old.state = e.state;
    old.wire_state = e.wire_state;
    old.event_id = std::move(e.event_id);
    old.output_file = std::move(e.output_file);
    old.has_children = e.has_children;
    old.cpu = e.cpu;
    old.user_cpu = e.user_cpu;
    old.min_mem = e.min_mem;
    old.max_mem = e.max_mem;
    if (RunningLike(e.wire_state)) {
      old.elapsed = server_time_ > old.start ? server_time_ - old.start : 0;
      old.marks = 0x8000;
    } else {
      old.end = e.end;
      old.end_code = e.end_code;
      old.elapsed = old.end > old.start ? old.end - old.start : 0;
      old.marks = 0x8001;
    }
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
