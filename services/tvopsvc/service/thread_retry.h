// Thread start and allocation with retries, as every part of the service
// uses them: a thread start that fails is tried again after `interval_ms`,
// at most `tries` times; an allocation 100 times, 100 ms apart.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <thread>

#include "platform/base/types.h"

namespace opsvc {

// Starts body on a new thread into *out. 0, or the system error of the
// last failed try (ERROR_NOT_ENOUGH_MEMORY when it had none).
platform::DWORD CreateThreadRetry(std::jthread* out, std::function<void(std::stop_token)> body, int tries = 100,
                                  platform::DWORD interval_ms = 100);

// Allocates size bytes (malloc); after 100 failed tries throws
// std::bad_alloc. MemFree releases.
void* MallocRetry(std::size_t size);
void MemFree(void* p);

}  // namespace opsvc
