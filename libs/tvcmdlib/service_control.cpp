// Service status and control through the platform's service manager calls
// (hostd's manager on this machine or on the named one).
#include "libs/tvcmdlib/service_control.h"

#include <time.h>

#include "platform/error/error.h"
#include "platform/service/service.h"

namespace tvcmdlib {

namespace {

using platform::DWORD;

// Milliseconds of the monotonic clock (<chrono> does not build with this
// project's execution character set).
long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void CopyStatus(const platform::SERVICE_STATUS& s, TVC_SERVICE_STATUS* out) {
  out->dwServiceType = s.dwServiceType;
  out->dwCurrentState = s.dwCurrentState;
  out->dwControlsAccepted = s.dwControlsAccepted;
  out->dwWin32ExitCode = s.dwWin32ExitCode;
  out->dwServiceSpecificExitCode = s.dwServiceSpecificExitCode;
  out->dwCheckPoint = s.dwCheckPoint;
  out->dwWaitHint = s.dwWaitHint;
}

DWORD OpenOne(const std::string& computer, const std::string& service, DWORD access, platform::ScHandle* out) {
  platform::ScHandle manager;
  DWORD rc = platform::OpenSCManager(computer, "", platform::SC_MANAGER_CONNECT, &manager);
  if (rc != 0) return rc;
  return platform::OpenService(manager, service, access, out);
}

}  // namespace

DWORD QueryServiceState(const std::string& computer, const std::string& service, TVC_SERVICE_STATUS* status) {
  platform::ScHandle h;
  DWORD rc = OpenOne(computer, service, platform::SERVICE_QUERY_STATUS, &h);
  if (rc != 0) return rc;
  platform::SERVICE_STATUS s;
  rc = platform::QueryServiceStatus(h, &s);
  if (rc != 0) return rc;
  CopyStatus(s, status);
  return 0;
}

DWORD ControlServiceAndWait(const std::string& computer, const std::string& service, DWORD mode, DWORD timeout_ms) {
  DWORD access = platform::SERVICE_QUERY_STATUS;
  DWORD target = 0;
  switch (mode) {
    case TVC_SERVICE_START:
      access |= platform::SERVICE_START;
      target = platform::SERVICE_RUNNING;
      break;
    case TVC_SERVICE_STOP:
      access |= platform::SERVICE_STOP;
      target = platform::SERVICE_STOPPED;
      break;
    case TVC_SERVICE_PAUSE:
      access |= platform::SERVICE_PAUSE_CONTINUE;
      target = platform::SERVICE_PAUSED;
      break;
    case TVC_SERVICE_CONTINUE:
      access |= platform::SERVICE_PAUSE_CONTINUE;
      target = platform::SERVICE_RUNNING;
      break;
    default: return platform::ERROR_INVALID_PARAMETER;
  }
  platform::ScHandle h;
  DWORD rc = OpenOne(computer, service, access, &h);
  if (rc != 0) return rc;
  platform::SERVICE_STATUS s;
  rc = platform::QueryServiceStatus(h, &s);
  if (rc != 0) return rc;
  if (s.dwCurrentState == target) return 0;

  if (mode == TVC_SERVICE_START) {
    rc = platform::StartService(h);
  } else {
    DWORD control = mode == TVC_SERVICE_STOP    ? platform::SERVICE_CONTROL_STOP
                    : mode == TVC_SERVICE_PAUSE ? platform::SERVICE_CONTROL_PAUSE
                                                : platform::SERVICE_CONTROL_CONTINUE;
    rc = platform::ControlService(h, control, &s);
  }
  if (rc != 0) return rc;

  // The manager answers once the service has taken the request; the state
  // asked for may come later (a pending state first).
  const long long deadline = NowMs() + timeout_ms;
  for (;;) {
    rc = platform::QueryServiceStatus(h, &s);
    if (rc != 0) return rc;
    if (s.dwCurrentState == target) return 0;
    // A start that ended stopped has failed: give the service's reason.
    if (mode == TVC_SERVICE_START && s.dwCurrentState == platform::SERVICE_STOPPED) {
      return s.dwWin32ExitCode != 0 ? s.dwWin32ExitCode : platform::ERROR_SERVICE_NOT_ACTIVE;
    }
    if (NowMs() >= deadline) {
      return platform::ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    const timespec pause{0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace tvcmdlib
