// tvevsvcbox: the service event box. Slot 0: the service name; slot 1: the
// state to wait for (1 stopped, 4 running; default 1). Fires when the
// service, last seen in another state, is seen in that state (polled once
// a second, or at the box's polling interval).
#include <string>

#include "outside/tvevboxes/box_util.h"
#include "platform/service/service.h"

namespace {
platform::DWORD StateOf(const std::string& name) {
  platform::ScHandle manager, service;
  if (platform::OpenSCManager("", "", platform::SC_MANAGER_CONNECT, &manager) != 0) return 0;
  if (platform::OpenService(manager, name, platform::SERVICE_QUERY_STATUS, &service) != 0) return 0;
  platform::SERVICE_STATUS st{};
  if (platform::QueryServiceStatus(service, &st) != 0) return 0;
  return st.dwCurrentState;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t EvtWait(ALLINFO* box) {
  std::string name = tvevbox::Slot(box, 0);
  if (name.empty()) return 0x80000001u;
  platform::DWORD wanted = platform::DWORD(tvevbox::SlotNumber(box, 1, 1));
  int poll = box->detail->poll_ms > 0 ? box->detail->poll_ms : 1000;
  platform::DWORD last = StateOf(name);
  tvevbox::Trace("ServiceBox", "監視開始 " + name + " " + std::to_string(last));
  if (!tvevbox::WaitUntil(box, poll, [&] {
        platform::DWORD now = StateOf(name);
        if (now != last) tvevbox::Trace("ServiceBox", name + " 状態 " + std::to_string(now));
        bool fired = now == wanted && last != wanted;
        last = now;
        return fired;
      }))
    return EM_EVT_NONE;
  EMAddResult(box, name.c_str());
  return EM_EVT_OCCURRED;
}

extern "C" __attribute__((visibility("default"))) uint32_t MoveConditionCheck(ALLINFO*, ALLINFO*, uint32_t) {
  return 0;
}
