// The server's side of a module host (tvevmodhost, module_wire.h): one
// child process per box thread, or per line condition, that loads the
// box's module and runs its function on copies of the box's records.
// Kill() ends the child from any thread; the call waiting on it then
// returns kLost, so a module that does not stop is ended without leaving a
// thread of the server inside it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "services/tvevserver/module_api.h"

namespace evsrv {

// The ids a module host takes on before it loads anything: an account's
// user and group ids and its supplementary groups.
struct HostAccount {
  bool change = false;  // false: the host keeps this process's ids
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string name, home, shell;  // also for this process's own account
};
// The account of user for a module host of this process. "" when found,
// else why not (no such user, or one this process may not become).
std::string FindHostAccount(const std::string& user, HostAccount* out);

class ModuleHost {
 public:
  ModuleHost() = default;
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;
  // Closes the channel (the child ends) and reaps the child.
  ~ModuleHost();

  // Starts the host program (ending a child started before) and has it
  // load module_path and resolve function. "" when loaded, else why not.
  // account: the user the module runs as, with that user's ids and groups
  // and nothing more (the definition's owner); "" for this process's own
  // account. A user this process may not become is refused: the module
  // never runs with more than its owner's rights.
  std::string Start(const std::string& program, const std::string& module_path, const char* function, bool trace,
                    const std::string& account = "", int timeout_ms = 20000);

  enum class Outcome { kReturned, kLost, kTimedOut };
  struct Result {
    std::uint32_t code = 0;
    std::uint32_t result_count = 0;
    std::int32_t save_at_stop = 0;
    std::vector<std::string> results;
  };
  struct CallOptions {
    std::uint32_t kind = 0;         // wire::kCall*
    const ALLINFO* line = nullptr;  // conditions: the line and the index
    std::uint32_t index = 0;
    int stop_fd = -1;                               // readable: pass a stop on (once)
    int timeout_ms = -1;                            // -1: until it returns or is lost
    std::function<void(const std::string&)> trace;  // the module's logout lines
    std::function<void()> wait_set;                 // the module has set its watch (EMWaitSet)
  };
  // Calls the function on a copy of box; waits for its return.
  Outcome Call(const ALLINFO& box, const CallOptions& options, Result* result);

  // Closes the channel and reaps the child, which ends when the channel
  // closes (killed when it does not within 2 s).
  void End() { Close(); }
  // Ends the child at once (SIGKILL); safe from any thread.
  void Kill();
  pid_t pid() const;
  // The child has ended or stopped answering since it was started.
  bool Lost() const { return lost_; }
  // The loaded module tells when its watch is set (EMReportsWaitSet).
  bool ReportsWaitSet() const { return reports_wait_set_; }

 private:
  void Close();
  Outcome Exchange(const ALLINFO& box, const CallOptions& options, Result* result);
  mutable std::mutex m_;
  pid_t pid_ = -1;
  platform::UniqueFd fd_;
  bool lost_ = true;
  bool reports_wait_set_ = false;
};

}  // namespace evsrv
