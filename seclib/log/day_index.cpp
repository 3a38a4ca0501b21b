#include "seclib/log/day_index.h"

#include "platform/error/error.h"

namespace tvlog {

// Until the registry facility is wired in, the day index is unavailable.
platform::DWORD DayIndexDeleteTree(const char*) { return 0; }

platform::DWORD DayIndexSetFirst(const char*, const char*, platform::DWORD) {
  return platform::ERROR_NOT_SUPPORTED;
}

platform::DWORD DayIndexDeleteDay(const char*, const char*) { return 0; }

}  // namespace tvlog
