// The program's outer shell: the command line with its three switches,
// the service main routine that talks to the service control manager, the
// control handler and the console run. The manager is reached through
// ScmPort, so that the routine and the handler can be driven by a test.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "platform/base/types.h"
#include "services/tvopsvc/service/service_property.h"

namespace opsvc {

using platform::DWORD;

// Service states and controls as the manager numbers them.
inline constexpr DWORD kStateStopped = 1;
inline constexpr DWORD kStateStartPending = 2;
inline constexpr DWORD kStateStopPending = 3;
inline constexpr DWORD kStateRunning = 4;
inline constexpr DWORD kStatePaused = 7;
inline constexpr DWORD kControlStop = 1;
inline constexpr DWORD kControlPause = 2;
inline constexpr DWORD kControlContinue = 3;
inline constexpr DWORD kControlInterrogate = 4;
inline constexpr DWORD kControlShutdown = 5;
inline constexpr DWORD kControlNormal = 128;    // TVLK_CTLID_NORMAL
inline constexpr DWORD kControlFailover = 129;  // TVLK_CTLID_FAILOVER

struct ServiceStatus {
  DWORD type = 0x10;
  DWORD state = kStateStopped;
  DWORD controls = 0;
  DWORD win32_exit = 0;
  DWORD specific_exit = 0;
  DWORD check_point = 0;
  DWORD wait_hint = 0;
};

// What the service needs of the service control manager.
class ScmPort {
 public:
  virtual ~ScmPort() = default;
  // Runs the dispatcher: calls service_main on a thread of its own and
  // returns when it has ended; an error when this process was not started
  // by the manager.
  virtual DWORD RunDispatcher(const std::function<void(int argc, char** argv)>& service_main) = 0;
  virtual bool RegisterHandler(const std::function<void(DWORD control)>& handler) = 0;
  virtual DWORD SetStatus(const ServiceStatus& status) = 0;
  // The service's configured type; an error when it cannot be read.
  virtual DWORD QueryServiceType(DWORD* type) = 0;
  // Sends a user control to the running service tvopsvc; on failure
  // *failed_call names the call that failed ("OpenSCManager",
  // "OpenService", "ControlService").
  virtual DWORD SendControl(DWORD code, std::string* failed_call) = 0;
};

// The process's port (the platform's manager unless a test set another).
ScmPort& Scm();
void SetScm(ScmPort* port);

// The state last reported (the API listener stops accepting at 3 and 1).
extern std::atomic<DWORD> CurrentServiceState;

// 100000 + error when the product information could not be read, 110000
// when the product is not installed, 120000 when its version is not
// recognised, else 0.
DWORD InstallationGateCode(const ServiceProperty& p);

// The service main routine and its control handler.
void ServiceMain(int argc, char** argv);
void ServiceControlHandler(DWORD control);
// The status last reported and the error kept from a refused report.
ServiceStatus LastServiceStatus();

// The foreground run: version check, controller start in normal mode, wait.
void ConsoleRun();

// Takes the machine's one lock of the operation service (a file under the
// machine root's run/ folder, held until the process ends). 0, or
// ERROR_SERVICE_ALREADY_RUNNING with a message naming the live service's
// process when another service holds it.
DWORD ClaimSingleInstance(std::string* message);

// Sends a control to the running service; prints one line on failure.
void SendServiceControl(DWORD code);

// The text after "<call> failed - ": the system's message for the error
// without its final line break, then " (0x%x)"; empty when the message is
// too long for the 256-byte buffer they share.
std::string ControlFailureText(std::string message, DWORD code);

// The program entry after the trace is set up; always 0.
int RunCommandLine(int argc, char** argv);

}  // namespace opsvc
