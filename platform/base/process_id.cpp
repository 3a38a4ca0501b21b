#include "platform/base/process_id.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace platform {

namespace {

std::atomic<pid_t> g_pid{0};

void TakePid() { g_pid.store(static_cast<pid_t>(::syscall(SYS_getpid)), std::memory_order_relaxed); }

}  // namespace

pid_t CurrentPid() {
  static const bool registered = [] {
    TakePid();
    ::pthread_atfork(nullptr, nullptr, TakePid);
    return true;
  }();
  (void)registered;
  return g_pid.load(std::memory_order_relaxed);
}

}  // namespace platform
