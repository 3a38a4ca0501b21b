// The service control manager as the service reaches it. hostd's manager
// and the service-side dispatcher are not part of this build yet: until
// they are, the process is never started by a manager, so the dispatcher
// fails as it does for a program started from a console, and controls
// cannot be sent.
#include "opsvc/service/service_process.h"
#include "platform/error/error.h"

namespace opsvc {

namespace {

class NoManagerPort : public ScmPort {
 public:
  DWORD RunDispatcher(const std::function<void(int, char**)>&) override {
    return platform::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  }
  bool RegisterHandler(const std::function<void(DWORD)>&) override { return false; }
  DWORD SetStatus(const ServiceStatus&) override { return platform::ERROR_INVALID_HANDLE; }
  DWORD QueryServiceType(DWORD*) override {
    return platform::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  }
  DWORD SendControl(DWORD, std::string* failed_call) override {
    *failed_call = "OpenSCManager";
    return platform::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  }
};

}  // namespace

ScmPort* DefaultScmPort() {
  static NoManagerPort port;
  return &port;
}

}  // namespace opsvc
