// A thread that runs tasks one after another and, once idle, waits a while
// for the next before it ends: a queue that starts a job every pass, or the
// removals of every ended group, do not make and end a thread each time.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace opsvc {

class TaskThread {
 public:
  explicit TaskThread(std::chrono::milliseconds idle = std::chrono::seconds(10)) : idle_(idle) {}
  ~TaskThread();
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  // Waits until the task before is done, then hands `task` to the thread,
  // making one when none is waiting. Throws std::system_error when no
  // thread can be made (the task is then not run).
  void Run(std::function<void()> task);
  // Returns once no task is under way or handed over.
  void Join();
  // True while a thread of this object is alive (waiting or at work).
  bool Alive();

 private:
  void Loop();
  bool Owned() const;

  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> next_;
  bool busy_ = false;   // a task is handed over or under way
  bool alive_ = false;  // the thread waits or works
  bool stop_ = false;
  pid_t pid_ = 0;  // the process the thread belongs to
  std::thread thread_;
};

}  // namespace opsvc
