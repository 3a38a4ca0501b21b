// The console's two background exchanges, each with a server link of its
// own: the keep-alive sends the edit-lock notice for the definitions this
// console edits, the log poll fetches new result-log lines. The window runs
// each on a call worker of its own (platform/gui/call_worker.h), so that
// neither waits for the other nor for the document's calls, and takes the
// rows back on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/tvevconsole/core/commu_serv.h"

namespace evconsole {

// An exchange in the background skips its turn while another exchange is
// open. (A failed one does not stop it: the keep-alives would end for good
// after one failed exchange, and the lock with them.)
inline bool WorkerMayExchange() { return CCommuServ::GetConnectState() != kConnected; }

// A background exchange's failures as the operator hears them: the first
// one after a success (or the start), not each turn's again while the
// server stays away.
class FailureOnce {
 public:
  std::function<void(std::uint32_t code)> told;  // on the worker's thread
  void Note(std::uint32_t code) {
    if (code == 0) {
      failing_ = false;
      return;
    }
    if (!failing_ && told) told(code);
    failing_ = true;
  }

 private:
  bool failing_ = false;
};

class KeepAlive {
 public:
  KeepAlive(Transport t, Identity me) : link_(std::move(t), std::move(me), nullptr) {}
  // One round of notices, for the ids of the definitions in edit.
  void SendNow(const std::vector<std::uint32_t>& ids);
  int sent = 0;
  FailureOnce failures;

 private:
  CCommuServ link_;
};

class LogPoll {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds since 1970
  // rows: the text and its row count, on the thread that polls.
  LogPoll(Transport t, Identity me, std::function<void(std::string, std::uint32_t)> rows, Clock clock = {});
  // One poll; full: from everything (after a connect), else what is new.
  // True when nothing failed. Each step is written to the console's trace
  // (the transport's).
  bool PollNow(bool full);
  // After a poll that asked nothing because the last fetch was 10 seconds
  // ago or less: the seconds until one would ask; else 0.
  int too_soon_by() const { return too_soon_by_; }
  std::optional<std::uint32_t> last_asked;  // the seconds of the last request (tests)
  FailureOnce failures;

 private:
  void Trace(const std::string& line) const;

  std::function<void(const std::string&)> trace_;
  CCommuServ link_;
  std::function<void(std::string, std::uint32_t)> rows_;
  Clock clock_;
  std::int64_t last_fetch_ = 0;
  int too_soon_by_ = 0;
};

}  // namespace evconsole
