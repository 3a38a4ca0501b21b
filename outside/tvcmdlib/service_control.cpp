// The service manager runs inside hostd; until its client facility is part
// of the platform layer this build reaches no manager, and every service
// operation reports that as the system does for a machine whose manager is
// down.
#include "outside/tvcmdlib/service_control.h"

namespace tvcmdlib {

namespace {
constexpr platform::DWORD RPC_S_SERVER_UNAVAILABLE = 1722;
}

platform::DWORD QueryServiceState(const std::string&, const std::string&,
                                  TVC_SERVICE_STATUS*) {
  return RPC_S_SERVER_UNAVAILABLE;
}

platform::DWORD ControlServiceAndWait(const std::string&, const std::string&, platform::DWORD,
                                      platform::DWORD) {
  return RPC_S_SERVER_UNAVAILABLE;
}

}  // namespace tvcmdlib
