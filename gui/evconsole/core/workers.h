// The console's two worker threads, each with a server link of its own:
// the keep-alive thread sends the edit-lock notice for the definitions this
// console edits, the log thread fetches new result-log lines. Each waits
// for work handed over by the window and hands results back through a
// callback (the window posts it to its own thread).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/evconsole/core/commu_serv.h"

namespace evconsole {

class Worker {
 public:
  Worker() = default;
  ~Worker() { Stop(); }
  void Start();
  // Ends after the job in progress; waits for the thread.
  void Stop();
  void Post(std::function<void()> job);

 private:
  void Loop();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread t_;
};

// A worker skips its turn while another exchange is open. (A failed one
// does not stop it: the keep-alives would end for good after one failed
// exchange, and the lock with them.)
inline bool WorkerMayExchange() { return CCommuServ::GetConnectState() != kConnected; }

class KeepAliveThread {
 public:
  KeepAliveThread(Transport t, Identity me) : link_(std::move(t), std::move(me), nullptr) { worker_.Start(); }
  // The ids of the definitions in edit, for one round of notices.
  void Send(std::vector<std::uint32_t> ids);
  void Stop() { worker_.Stop(); }
  // Runs one round on the calling thread (tests).
  void SendNow(const std::vector<std::uint32_t>& ids);
  int sent = 0;

 private:
  CCommuServ link_;
  Worker worker_;
};

class LogThread {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds since 1970
  // rows: the text and its row count, on the log thread.
  LogThread(Transport t, Identity me, std::function<void(std::string, std::uint32_t)> rows, Clock clock = {});
  // full: from everything (after a connect), else what is new.
  void Poll(bool full);
  void Stop() { worker_.Stop(); }
  // One poll on the calling thread; true when nothing failed.
  bool PollNow(bool full);
  std::optional<std::uint32_t> last_asked;  // the seconds of the last request (tests)

 private:
  CCommuServ link_;
  std::function<void(std::string, std::uint32_t)> rows_;
  Clock clock_;
  std::int64_t last_fetch_ = 0;
  Worker worker_;
};

}  // namespace evconsole
