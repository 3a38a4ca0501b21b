// The service manager as the library's service operations need it: one
// status query and one control that waits for the state it asks for.
// Kept behind these two functions so that the rest of the library does not
// depend on how the manager is reached.
#pragma once

#include <string>

#include "libs/tvcmdlib/tvcmdlib.h"
#include "platform/base/types.h"

namespace tvcmdlib {

// The status of service on computer ("" for this one); a Win32 error when
// the manager or the service cannot be reached.
platform::DWORD QueryServiceState(const std::string& computer, const std::string& service, TVC_SERVICE_STATUS* status);

// Starts (mode 0), stops (1), pauses (2) or continues (3) the service and
// waits, polling its status, until it is in the matching state (running,
// stopped, paused, running) or timeout_ms have passed
// (ERROR_SERVICE_REQUEST_TIMEOUT). A service already in that state is
// success.
platform::DWORD ControlServiceAndWait(const std::string& computer, const std::string& service, platform::DWORD mode,
                                      platform::DWORD timeout_ms);

}  // namespace tvcmdlib
