// The monitor's job store: the jobs of the current answers in arrival
// order, at most max_jobs of them (the oldest dropped first), merged by job
// number for difference answers. Marks: 0x8000 changed by an answer,
// 0x0001 became final in the latest answer (both go at the start of the
// next answer); a job that is still running keeps 0x8000.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <unordered_map>
#include <vector>

#include "gui/tvmonitor/core/monitor_records.h"

namespace monitor {

class JobStore {
 public:
  void set_max_jobs(DWORD n) { max_jobs_ = n; }
  DWORD max_jobs() const { return max_jobs_; }
  // The server's time of the current answer: a running job's elapsed
  // time counts to it.
  void set_server_time(DWORD t) { server_time_ = t; }
  void Clear();
  // Start of an answer: a job that became final loses its mark.
  void ClearChangeMarks();
  bool AnyMarked() const;
  // Stores or merges one record of a full (full) or a difference answer;
  // true when something changed. A job already final stays as it was; a
  // stored job takes from a later record only its state, event, output
  // name, started-jobs value, CPU and memory values, and its end once it
  // is no longer running.
  bool Add(JobEntry entry, bool full);
  std::size_t size() const { return jobs_.size(); }
  const JobEntry& at(std::size_t i) const { return jobs_[i]; }
  const JobEntry* Find(DWORD job_no) const;
  // The jobs in order, in a vector of at least the capacity given.
  std::vector<JobEntry> Copy(std::size_t capacity = 0) const {
    std::vector<JobEntry> out;
    out.reserve(std::max(capacity, jobs_.size()));
    out.assign(jobs_.begin(), jobs_.end());
    return out;
  }
  std::size_t dropped() const { return dropped_; }

 private:
  void DropOldest();
  std::deque<JobEntry> jobs_;
  std::size_t base_ = 0;                          // absolute index of jobs_.front()
  std::unordered_map<DWORD, std::size_t> index_;  // job no → absolute index
  DWORD max_jobs_ = 0;                            // 0: no limit
  DWORD server_time_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace monitor
