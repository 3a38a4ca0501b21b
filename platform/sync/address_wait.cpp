// Waits on a word of shared memory: the futex of the word itself, in its
// shared (not process-private) form, so that it works across processes that
// map the same file, whatever their protection.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/error/error.h"
#include "platform/sync/sync.h"

namespace platform {

DWORD WaitOnAddress(const volatile std::uint32_t* address, std::uint32_t expected, DWORD timeout_ms) {
  auto* word = const_cast<std::uint32_t*>(address);
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  if (timeout_ms != INFINITE) {
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  for (;;) {
    if (std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_acquire) != expected) {
      return WAIT_OBJECT_0;
    }
    timespec left{};
    const timespec* limit = nullptr;
    if (timeout_ms != INFINITE) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      long long ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
      if (ns <= 0) return WAIT_TIMEOUT;
      left.tv_sec = static_cast<time_t>(ns / 1000000000LL);
      left.tv_nsec = static_cast<long>(ns % 1000000000LL);
      limit = &left;
    }
    long r = ::syscall(SYS_futex, word, FUTEX_WAIT, expected, limit, nullptr, 0);
    if (r == 0) return WAIT_OBJECT_0;  // woken (a spurious wake reads as a change)
    if (errno == EAGAIN) return WAIT_OBJECT_0;
    if (errno == ETIMEDOUT) return WAIT_TIMEOUT;
    // EINTR: sleep on for what is left.
  }
}

void WakeByAddressAll(const volatile std::uint32_t* address) {
  ::syscall(SYS_futex, const_cast<std::uint32_t*>(address), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace platform
