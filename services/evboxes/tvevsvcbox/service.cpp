// tvevsvcbox: the service event box (elements: the service's display name
// as the server lists it, the operation: 0 start, 1 stop, 2 pause, 3
// resume). Fires when the service, last seen in another state, is seen in
// the state the operation leads to (running after start and resume, from
// a paused state only for resume; stopped; paused; pending states pass),
// looked at every polling interval. The result is the service's display name.
#include <string>

#include "platform/service/service.h"
#include "services/evboxes/box_util.h"

namespace {

// The service's current state, 0 when it cannot be read; key gets the
// service's name (a display name or the name itself may be given).
platform::DWORD StateOf(const std::string& given, std::string* key) {
  platform::ScHandle manager, service;
  if (platform::OpenSCManager("", "", platform::SC_MANAGER_CONNECT, &manager) != 0) return 0;
  std::string name;
  if (platform::GetServiceKeyName(manager, given, &name) != 0) name = given;
  *key = name;
  if (platform::OpenService(manager, name, platform::SERVICE_QUERY_STATUS, &service) != 0) return 0;
  platform::SERVICE_STATUS st{};
  if (platform::QueryServiceStatus(service, &st) != 0) return 0;
  return st.dwCurrentState;
}

bool Settled(platform::DWORD s) {
  return s == platform::SERVICE_STOPPED || s == platform::SERVICE_RUNNING || s == platform::SERVICE_PAUSED;
}

// settled: the last state the service rested in (pending states pass).
bool Reached(int operation, platform::DWORD settled, platform::DWORD now) {
  if (!Settled(now) || now == settled) return false;
  switch (operation) {
    case 0: return now == platform::SERVICE_RUNNING && settled != platform::SERVICE_PAUSED;
    case 1: return now == platform::SERVICE_STOPPED;
    case 2: return now == platform::SERVICE_PAUSED;
    case 3: return now == platform::SERVICE_RUNNING && settled == platform::SERVICE_PAUSED;
  }
  return false;
}

}  // namespace

// The server shows the box waiting only once its watch is set.
extern "C" __attribute__((visibility("default"))) const int32_t EMReportsWaitSet = 1;

extern "C" __attribute__((visibility("default"))) uint32_t EvtWait(ALLINFO* box) {
  const auto p = tvevbox::BoxProps<evbox::ServiceProps>(box);
  if (p.service.empty() || p.operation < 0 || p.operation > 3) return 0x80000001u;
  const int poll = box->detail->poll_ms > 0 ? box->detail->poll_ms : 5000;
  std::string key;
  platform::DWORD last = StateOf(p.service, &key);
  platform::DWORD settled = Settled(last) ? last : 0;
  tvevbox::Trace("ServiceBox", "監視開始 " + key + " " + std::to_string(last));
  EMWaitSet(box);  // changes from the state read above on count
  if (!tvevbox::WaitUntil(box, poll, [&] {
        const platform::DWORD now = StateOf(p.service, &key);
        if (now != last) tvevbox::Trace("ServiceBox", key + " 状態 " + std::to_string(now));
        last = now;
        const bool fired = Reached(p.operation, settled, now);
        if (Settled(now)) settled = now;
        return fired;
      }))
    return EM_EVT_NONE;
  EMAddResult(box, p.service.c_str());
  return EM_EVT_OCCURRED;
}

extern "C" __attribute__((visibility("default"))) uint32_t MoveConditionCheck(ALLINFO*, ALLINFO*, uint32_t) {
  return 1;  // the box publishes "戻り値" only, which the server compares
}
