/*
 * Carries out single service-manager operations (create, reconfigure, remove, stop, start, query)
 * for the setup exports and words their outcome. A step opens the manager, then the service where
 * one must exist already, and usually returns through Fail or Success, so that the error number
 * and the detail line agree. Remove, stop and state also poll through QueryWhile, whose time limit
 * comes from the environment. No step keeps anything between calls.
 */
#include "libs/tvsetup/steps.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libs/tvsetup/tvsetup.h"
#include "platform/error/error.h"
#include "platform/process/process.h"
#include "platform/service/service.h"
#include "platform/text/text.h"

namespace tvsetup {

using namespace platform;

// The result is cut at 2047 bytes, the buffer less its terminator.
std::string Format(const char* format, ...) {
  char buf[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

void PutText(char* text, const std::string& s) {
  if (text == nullptr) return;
  platform::CopyCut(text, TVIST_TEXT_SIZE, s);
}

std::string WithDetail(const char* format, const std::string& name, const std::string& detail) {
  return Format(format, name.c_str(), detail.c_str());
}

unsigned PendingWaitSeconds() {
  const char* v = std::getenv("TAVO_SERVICE_WAIT_SECONDS");
  if (v != nullptr) {
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    // The whole value must be a number in range: "20" gives 20, while "", "20s", "0" and "90000"
    // fall through to the default.
    if (end != v && *end == '\0' && n >= 1 && n <= 86400) return static_cast<unsigned>(n);
  }
  return 300;
}

// sleep() returns the seconds left when a signal interrupts it, so the loop sleeps on until the
// full time has passed.
void SleepSeconds(unsigned seconds) {
  while (seconds > 0) seconds = ::sleep(seconds);
}

// A lone separator is kept, so "/" stays the root and "//" becomes "/"; "/opt/tavo//" becomes
// "/opt/tavo". Null gives an empty string.
std::string TrimFolder(const char* folder) {
  std::string f = folder != nullptr ? folder : "";
  while (f.size() > 1 && (f.back() == '\\' || f.back() == '/')) f.pop_back();
  return f;
}

namespace {

bool Pending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_CONTINUE_PENDING ||
         state == SERVICE_PAUSE_PENDING;
}

// Queries the status, and again every second while still(state) holds, for
// PendingWaitSeconds at most: 0 with the last status, the query's error, or
// ERROR_SERVICE_REQUEST_TIMEOUT when the state did not move on.
template <class Still>
DWORD QueryWhile(const ScHandle& service, SERVICE_STATUS* st, Still still) {
  DWORD e = QueryServiceStatus(service, st);
  // Only the sleeps are counted, not the time the queries take. With a limit of 20 the status is
  // asked 21 times around 20 sleeps before the timeout is returned.
  for (unsigned waited = 0; e == 0 && still(st->dwCurrentState); ++waited) {
    if (waited >= PendingWaitSeconds()) return ERROR_SERVICE_REQUEST_TIMEOUT;
    SleepSeconds(1);
    e = QueryServiceStatus(service, st);
  }
  return e;
}

DWORD QueryPastPending(const ScHandle& service, SERVICE_STATUS* st) { return QueryWhile(service, st, Pending); }

// Hands e back so that a caller can write the detail line and return the error in one statement.
DWORD Fail(std::string* detail, const char* call, DWORD e) {
  *detail = Format("ERROR->%s: %lu", call, static_cast<unsigned long>(e));
  return e;
}

// The code goes only into the text; the result is 0 whatever it is. A caller that wants to return
// the code must do so itself, as ServiceStop does.
DWORD Success(std::string* detail, DWORD code = 0) {
  *detail = Format("SUCCESS: %lu", static_cast<unsigned long>(code));
  return 0;
}

}  // namespace

DWORD ServiceCreate(const ServiceParams& p, std::string* detail) {
  ScHandle manager, service;
  if (DWORD e = OpenSCManager("", "", SC_MANAGER_CREATE_SERVICE, &manager)) {
    return Fail(detail, "OpenSCManager()", e);
  }
  ServiceConfig c;
  c.service_name = p.name;
  c.display_name = p.display_name;
  c.service_type = SERVICE_WIN32_OWN_PROCESS;
  c.start_type = p.start_type;
  c.error_control = SERVICE_ERROR_NORMAL;
  c.binary_path = BuildCommandLine({p.program});
  c.dependencies = p.dependencies;
  c.service_start_name = p.account != nullptr ? p.account : "";
  if (DWORD e = CreateService(manager, c, SERVICE_ALL_ACCESS, &service)) {
    return Fail(detail, "CreateService()", e);
  }
  return Success(detail);
}

DWORD ServiceReconfigure(const ServiceParams& p, std::string* detail) {
  ScHandle manager, service;
  if (DWORD e = OpenSCManager("", "", SC_MANAGER_CONNECT, &manager)) {
    return Fail(detail, "OpenSCManager()", e);
  }
  if (DWORD e = OpenService(manager, p.name, SERVICE_CHANGE_CONFIG, &service)) {
    return Fail(detail, "OpenService()", e);
  }
  ServiceConfigChange c;
  c.service_type = SERVICE_WIN32_OWN_PROCESS;
  c.start_type = p.start_type;
  c.error_control = SERVICE_ERROR_NORMAL;
  c.binary_path = BuildCommandLine({p.program});
  c.load_order_group = std::string();
  c.dependencies = p.dependencies;
  // Assigned only for a given account: the field left unset is what keeps the present one.
  if (p.account != nullptr) c.service_start_name = std::string(p.account);
  c.display_name = p.display_name;
  if (DWORD e = ChangeServiceConfig(service, c)) return Fail(detail, "ChangeServiceConfig()", e);
  return Success(detail);
}

DWORD ServiceRemove(const std::string& name, std::string* detail) {
  ScHandle manager, service;
  if (DWORD e = OpenSCManager("", "", SC_MANAGER_CONNECT, &manager)) {
    return Fail(detail, "OpenSCManager()", e);
  }
  if (DWORD e = OpenService(manager, name, SERVICE_QUERY_STATUS | DELETE | SERVICE_STOP, &service)) {
    return Fail(detail, "OpenService()", e);
  }
  SERVICE_STATUS st;
  DWORD last = ControlService(service, SERVICE_CONTROL_STOP, &st);
  // A service that is not running has nothing to stop, so this one error leads straight on to the
  // deletion.
  if (last != 0 && last != ERROR_SERVICE_NOT_ACTIVE) return Fail(detail, "ControlService()", last);
  if (last == 0) {
    // The stop was taken: give the service time to end before it is deleted.
    SleepSeconds(2);
    DWORD e = QueryWhile(service, &st, [](DWORD state) { return state == SERVICE_STOP_PENDING; });
    if (e != 0) return Fail(detail, "QueryServiceStatus()", e);
    // The wait above ends at the first state other than stop pending. A service that still reports
    // running, for example, is therefore not deleted, and the caller gets a timeout.
    if (st.dwCurrentState != SERVICE_STOPPED) {
      return Fail(detail, "QueryServiceStatus()", ERROR_SERVICE_REQUEST_TIMEOUT);
    }
  }
  if (DWORD e = DeleteService(service)) return Fail(detail, "DeleteService()", e);
  return Success(detail);
}

DWORD ServiceStop(const std::string& name, std::string* detail) {
  ScHandle manager, service;
  if (DWORD e = OpenSCManager("", "", SC_MANAGER_CONNECT, &manager)) {
    return Fail(detail, "OpenSCManager()", e);
  }
  if (DWORD e = OpenService(manager, name, SERVICE_QUERY_STATUS | SERVICE_STOP | SERVICE_QUERY_CONFIG, &service)) {
    return Fail(detail, "OpenService()", e);
  }
  SERVICE_STATUS st;
  // A start or stop already under way is waited out first, so that the decision below rests on a
  // settled state.
  if (DWORD e = QueryPastPending(service, &st)) return Fail(detail, "QueryServiceStatus()", e);
  if (st.dwCurrentState == SERVICE_STOPPED) {
    // The text reads "SUCCESS: 1062" while the result is 1062, which lets the caller tell "was
    // already stopped" from "stopped now".
    Success(detail, ERROR_SERVICE_NOT_ACTIVE);
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  if (st.dwCurrentState != SERVICE_RUNNING && st.dwCurrentState != SERVICE_PAUSED) {
    return Success(detail);
  }
  if (DWORD e = ControlService(service, SERVICE_CONTROL_STOP, &st)) {
    return Fail(detail, "ControlService(SERVICE_CONTROL_STOP)", e);
  }
  SleepSeconds(1);
  // Running counts as "not yet" here, since a service may take the control and report stop pending
  // only later. ServiceRemove waits on stop pending alone.
  DWORD e =
      QueryWhile(service, &st, [](DWORD state) { return state == SERVICE_RUNNING || state == SERVICE_STOP_PENDING; });
  if (e == 0 && st.dwCurrentState == SERVICE_STOPPED) {
    // A stop that was seen through leaves an empty detail line, unlike the other steps with their
    // "SUCCESS: 0".
    detail->clear();
    return 0;
  }
  // Another state after the stop is no success either.
  return Fail(detail, "QueryServiceStatus()", e != 0 ? e : ERROR_SERVICE_REQUEST_TIMEOUT);
}

DWORD ServiceStart(const std::string& name, std::string* detail) {
  ScHandle manager, service;
  if (DWORD e = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS, &manager)) {
    return Fail(detail, "OpenSCManager()", e);
  }
  if (DWORD e = OpenService(manager, name, SERVICE_START | SERVICE_QUERY_STATUS, &service)) {
    return Fail(detail, "OpenService()", e);
  }
  // Returns once the start is accepted, without waiting for the running state. The detail line is
  // written by hand because its call name has no "()".
  if (DWORD e = StartService(service)) {
    *detail = Format("ERROR->StartService: %lu", static_cast<unsigned long>(e));
    return e;
  }
  return Success(detail);
}

// Existence check: the state is thrown away, but a pending one is still waited out, so the call
// can take as long as ServiceState.
DWORD ServiceProbe(const std::string& name, std::string* detail) {
  DWORD state = 0;
  return ServiceState(name, &state, detail);
}

DWORD ServiceState(const std::string& name, DWORD* state, std::string* detail) {
  ScHandle manager, service;
  if (DWORD e = OpenSCManager("", "", SC_MANAGER_CONNECT, &manager)) {
    return Fail(detail, "OpenSCManager()", e);
  }
  if (DWORD e = OpenService(manager, name, SERVICE_QUERY_STATUS, &service)) {
    return Fail(detail, "OpenService()", e);
  }
  SERVICE_STATUS st;
  // On an error *state is left untouched.
  if (DWORD e = QueryPastPending(service, &st)) return Fail(detail, "QueryServiceStatus()", e);
  *state = st.dwCurrentState;
  return Success(detail);
}

}  // namespace tvsetup
