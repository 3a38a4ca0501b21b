// The service control manager as the service reaches it: hostd's manager
// through the platform's service calls and dispatcher.
#include <mutex>

#include "platform/error/error.h"
#include "platform/service/dispatcher.h"
#include "platform/service/service.h"
#include "services/tvopsvc/service/report.h"
#include "services/tvopsvc/service/service_process.h"

namespace opsvc {

namespace {

// The platform takes plain function pointers: the port keeps the routine and
// the handler here and hands the platform trampolines to them.
std::mutex g_mu;
// Set by RunDispatcher before the dispatcher starts and read by MainTrampoline, in both cases
// under g_mu.
std::function<void(int, char**)> g_main;
std::function<void(DWORD)> g_handler;
// 0 until RegisterHandler succeeds, and 0 again after a registration that fails; SetStatus then
// has nothing to report through.
platform::SERVICE_STATUS_HANDLE g_status_handle = 0;

void MainTrampoline(DWORD argc, char** argv) {
  // The routine runs on a copy, after g_mu is released. std::mutex is not recursive, so a routine
  // called under the lock would deadlock as soon as it used RegisterHandler or SetStatus.
  std::function<void(int, char**)> f;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    f = g_main;
  }
  if (f) f(static_cast<int>(argc), argv);
}

void HandlerTrampoline(DWORD control) {
  // Copied for the same reason as in MainTrampoline; a handler replaced meanwhile also stays alive
  // until this call returns.
  std::function<void(DWORD)> f;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    f = g_handler;
  }
  if (f) f(control);
}

class PlatformPort : public ScmPort {
 public:
  DWORD RunDispatcher(const std::function<void(int, char**)>& service_main) override {
    {
      // Stored before the dispatcher is entered, because the dispatcher is what leads to
      // MainTrampoline. The lock ends with the block; held any longer, it would block the
      // trampoline.
      std::lock_guard<std::mutex> lock(g_mu);
      g_main = service_main;
    }
    // The pair of nulls marks the end of the table.
    const platform::SERVICE_TABLE_ENTRY table[] = {{kServiceName, &MainTrampoline}, {nullptr, nullptr}};
    return platform::StartServiceCtrlDispatcher(table);
  }

  bool RegisterHandler(const std::function<void(DWORD)>& handler) override {
    {
      // The handler is in place before the platform learns of the trampoline, so a control that
      // arrives at once is not dropped.
      std::lock_guard<std::mutex> lock(g_mu);
      g_handler = handler;
    }
    platform::SERVICE_STATUS_HANDLE h = platform::RegisterServiceCtrlHandler(kServiceName, &HandlerTrampoline);
    std::lock_guard<std::mutex> lock(g_mu);
    g_status_handle = h;
    return h != 0;
  }

  DWORD SetStatus(const ServiceStatus& s) override {
    platform::SERVICE_STATUS st;
    st.dwServiceType = s.type;
    st.dwCurrentState = s.state;
    st.dwControlsAccepted = s.controls;
    st.dwWin32ExitCode = s.win32_exit;
    st.dwServiceSpecificExitCode = s.specific_exit;
    st.dwCheckPoint = s.check_point;
    st.dwWaitHint = s.wait_hint;
    platform::SERVICE_STATUS_HANDLE h;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      h = g_status_handle;
    }
    if (h == 0) return platform::ERROR_INVALID_HANDLE;
    return platform::SetServiceStatus(h, st);
  }

  // Returns the error of the first call that fails and writes *type only on success.
  DWORD QueryServiceType(DWORD* type) override {
    platform::ScHandle manager, service;
    DWORD rc = platform::OpenSCManager("", "", platform::SC_MANAGER_CONNECT, &manager);
    if (rc != 0) return rc;
    rc = platform::OpenService(manager, kServiceName, platform::SERVICE_QUERY_CONFIG, &service);
    if (rc != 0) return rc;
    platform::ServiceConfig config;
    rc = platform::QueryServiceConfig(service, &config);
    if (rc != 0) return rc;
    *type = config.service_type;
    return 0;
  }

  // On failure *failed_call names the step that returned the error; on success it is left as it
  // was.
  DWORD SendControl(DWORD code, std::string* failed_call) override {
    platform::ScHandle manager, service;
    DWORD rc = platform::OpenSCManager("", "", platform::SC_MANAGER_CONNECT, &manager);
    if (rc != 0) {
      *failed_call = "OpenSCManager";
      return rc;
    }
    rc = platform::OpenService(manager, kServiceName, platform::SERVICE_USER_DEFINED_CONTROL, &service);
    if (rc != 0) {
      *failed_call = "OpenService";
      return rc;
    }
    platform::SERVICE_STATUS status;
    rc = platform::ControlService(service, code, &status);
    if (rc != 0) {
      *failed_call = "ControlService";
      return rc;
    }
    return 0;
  }
};

}  // namespace

// The port is built on the first call and lives until the program ends; callers must not delete
// it. Its state is in the globals above, not in the object.
ScmPort* DefaultScmPort() {
  static PlatformPort port;
  return &port;
}

}  // namespace opsvc
