// A small in-process manual-reset event that overlapped pipe operations
// signal; stands in until the machine-wide events are available.
#pragma once

#include <condition_variable>  // durations and clocks (<chrono> itself has non-CP932 literals)
#include <condition_variable>
#include <mutex>

#include "platform/base/types.h"

namespace platform {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = false;
  }
  // True when the event is set within the time-out.
  bool Wait(DWORD timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    if (timeout_ms == kInfinite) {
      cv_.wait(lock, [&] { return set_; });
      return true;
    }
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace platform
