// The service's small synchronisation classes and the single-consumer
// pointer queue the job manager's status processor reads.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "platform/base/types.h"
#include "platform/error/error.h"
#include "platform/sync/sync.h"

namespace opsvc {

// A critical section: recursive, entered and left by one thread at a time.
class section {
 public:
  section() = default;
  virtual ~section() = default;
  section(const section&) = delete;
  section& operator=(const section&) = delete;
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

// Holds a section entered for its lifetime.
class sectlock {
 public:
  explicit sectlock(section& s) : s_(s) { s_.lock(); }
  virtual ~sectlock() { s_.unlock(); }
  sectlock(const sectlock&) = delete;
  sectlock& operator=(const sectlock&) = delete;

 private:
  section& s_;
};

// A manual-reset, unnamed event, initially not signalled.
class event {
 public:
  event() : ev_(platform::CreateEvent(true, false)) {}
  virtual ~event() = default;
  event(const event&) = delete;
  event& operator=(const event&) = delete;
  // True only when the event was signalled within the time-out.
  bool wait(platform::DWORD timeout_ms) {
    return platform::WaitForSingleObject(ev_, timeout_ms) == platform::WAIT_OBJECT_0;
  }
  void set() { ev_.Set(); }
  void reset() { ev_.Reset(); }
  const platform::Event& handle() const { return ev_; }

 private:
  platform::Event ev_;
};

// Pointers to elements that belong to the queue while they are in it. One
// consumer calls pop; any thread may push.
template <typename T>
class ptrqueue {
 public:
  ptrqueue() = default;
  virtual ~ptrqueue() {
    sectlock lock(sect_);
    for (T* e : queue_) delete e;
    queue_.clear();
  }
  ptrqueue(const ptrqueue&) = delete;
  ptrqueue& operator=(const ptrqueue&) = delete;

  void push(T* element) {
    sectlock lock(sect_);
    queue_.push_back(element);
    added_.set();
  }
  // Waits without limit while the queue is empty.
  T* pop() {
    for (;;) {
      {
        sectlock lock(sect_);
        if (!queue_.empty()) {
          T* e = queue_.front();
          queue_.pop_front();
          if (queue_.empty()) added_.reset();
          return e;
        }
        added_.reset();
      }
      added_.wait(platform::kInfinite);
    }
  }
  std::size_t size() {
    sectlock lock(sect_);
    return queue_.size();
  }
  // The event that is set while elements wait (for waits with a stop event).
  const platform::Event& ready() const { return added_.handle(); }

 private:
  std::deque<T*> queue_;
  section sect_;
  event added_;
};

}  // namespace opsvc
