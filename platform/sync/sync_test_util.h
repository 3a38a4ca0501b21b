// Helpers for the sync tests: child processes and waiting until threads are
// really asleep in a wait.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <thread>

#include "platform/sync/object.h"
#include "platform/sync/sync.h"

namespace platform::synctest {

// Runs body in a forked child, which ends with body's result.
template <class F>
pid_t Child(F body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// The child's exit code, or -1 when it did not exit normally.
inline int ExitCode(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Until n waiters are registered on the object (10 s at most).
inline bool AwaitWaiters(const Waitable& w, std::uint32_t n) {
  const auto* o = sync_detail::WaitAccess::Get(w);
  timespec start{}, now{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  while (sync_detail::WaiterCount(o) < n) {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 10) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace platform::synctest
