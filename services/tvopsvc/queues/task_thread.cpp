#include "services/tvopsvc/queues/task_thread.h"

#include <unistd.h>

#include <system_error>

#include "platform/base/process_id.h"
#include "services/tvopsvc/service/trace_unit.h"

namespace opsvc {

TaskThread::~TaskThread() {
  std::unique_lock g(mu_);
  stop_ = true;
  cv_.notify_all();
  g.unlock();
  // A child made by fork has no thread of its parent's to wait for.
  if (thread_.joinable()) {
    if (Owned()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
}

bool TaskThread::Owned() const { return pid_ == platform::CurrentPid(); }

void TaskThread::Run(std::function<void()> task) {
  std::unique_lock g(mu_);
  cv_.wait(g, [this] { return !busy_ || !Owned(); });
  if (!Owned()) {
    // After a fork the parent's thread is not this process's: start over.
    alive_ = false;
    busy_ = false;
    if (thread_.joinable()) thread_.detach();
  }
  next_ = std::move(task);
  busy_ = true;
  if (alive_) {
    // Woken after the lock is given up, the thread does not wait for it.
    g.unlock();
    cv_.notify_all();
    return;
  }
  // The last thread ended after its idle time (or none was made yet).
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    next_ = nullptr;
    busy_ = false;
    cv_.notify_all();
    throw;
  }
  alive_ = true;
  pid_ = platform::CurrentPid();
}

void TaskThread::Join() {
  std::unique_lock g(mu_);
  cv_.wait(g, [this] { return !busy_ || !Owned(); });
}

bool TaskThread::Alive() {
  std::lock_guard g(mu_);
  return alive_ && Owned();
}

void TaskThread::Loop() {
  std::unique_lock g(mu_);
  for (;;) {
    if (!cv_.wait_for(g, idle_, [this] { return next_ != nullptr || stop_; })) break;
    if (!next_) break;  // stopping with nothing handed over
    std::function<void()> task = std::move(next_);
    next_ = nullptr;
    g.unlock();
    {
      TraceUnit trace_unit;  // the task's lines look at the trace settings once
      task();
    }
    task = nullptr;  // what the task holds goes before the task counts as done
    g.lock();
    busy_ = false;
    if (stop_) break;
    // Whoever waits for the task to be done is woken without the lock, so
    // that it does not wait for this thread to take up waiting again. The
    // object stays meanwhile: it is destroyed only after joining this
    // thread.
    g.unlock();
    cv_.notify_all();
    g.lock();
  }
  cv_.notify_all();
  alive_ = false;
}

}  // namespace opsvc
