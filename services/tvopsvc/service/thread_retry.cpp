/*
 * Repeats thread creation and malloc after a failure, sleeping in between, and reports the last
 * error or throws once the tries are used up.
 */
#include "services/tvopsvc/service/thread_retry.h"

#include <cstdlib>
#include <new>
#include <system_error>

#include "platform/error/error.h"

namespace opsvc {

platform::DWORD CreateThreadRetry(std::jthread* out, std::function<void(std::stop_token)> body, int tries,
                                  platform::DWORD interval_ms) {
  // Returned as it stands when tries is 0 or less, since the loop then never runs.
  platform::DWORD last = platform::ERROR_NOT_ENOUGH_MEMORY;
  for (int i = 0; i < tries; ++i) {
    try {
      *out = std::jthread(body);
      return platform::ERROR_SUCCESS;
    } catch (const std::system_error& e) {
      last = platform::Win32FromErrno(e.code().value());
    } catch (const std::bad_alloc&) {
      last = platform::ERROR_NOT_ENOUGH_MEMORY;
    }
    // No wait follows the last try: 3 tries sleep twice.
    if (i + 1 < tries) std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  return last;
}

void* MallocRetry(std::size_t size) {
  for (int i = 0; i < 100; ++i) {
    // malloc(0) may return null, which would pass for a failure.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::bad_alloc();
}

void MemFree(void* p) { std::free(p); }

}  // namespace opsvc
