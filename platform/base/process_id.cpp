#include "platform/base/process_id.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace platform {

namespace {

std::atomic<pid_t> g_pid{0};  // 0: not taken yet

void TakePid() { g_pid.store(static_cast<pid_t>(::syscall(SYS_getpid)), std::memory_order_relaxed); }

// Registered while the program starts, before it has threads that fork,
// and with no lazily made state a child could find half made.
struct PidForkHook {
  PidForkHook() { ::pthread_atfork(nullptr, nullptr, TakePid); }
} g_pid_fork_hook;

}  // namespace

pid_t CurrentPid() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    TakePid();
    pid = g_pid.load(std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace platform
