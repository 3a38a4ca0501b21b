// A small service program for the manager's tests. Options (on the program's
// command line, that is in the service's image path):
//   --log PATH       append one line per event: "start <name> <params...>",
//                    "<name> control <code>", "<name> stop"
//   --gate NAME      before each start check point after the first, and
//                    before reporting the stop, wait for the named
//                    auto-reset event NAME
//   --accept MASK    controls accepted once running (default 7)
//   --specific N     report the stop with 1066 and service-specific code N
//   --crash-code N   control 200 ends the process at once with exit code N
//   --plain          exit with code 7 without starting a dispatcher
//   --pending        pause and continue stay pending (PAUSE_PENDING,
//                    CONTINUE_PENDING) until the next control
// Control 201 kills the process with SIGKILL.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/error/error.h"
#include "platform/service/dispatcher.h"
#include "platform/sync/sync.h"

using namespace platform;

namespace {

std::string g_log;
std::string g_gate;
std::string g_name;
DWORD g_accept = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
DWORD g_specific = 0;
int g_crash_code = 3;
bool g_pending = false;

SERVICE_STATUS_HANDLE g_handle = 0;
SERVICE_STATUS g_status;
std::mutex g_mutex;
std::condition_variable g_stop_cv;
bool g_stop = false;

void Log(const std::string& line) {
  if (g_log.empty()) return;
  int fd = ::open(g_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, l.data(), l.size());
  ::close(fd);
}

// The service's thread and the control handler's both report.
std::mutex g_report_mutex;

void Report(DWORD state, DWORD check_point, DWORD wait_hint, DWORD accepted) {
  std::lock_guard lock(g_report_mutex);
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = accepted;
  g_status.dwCheckPoint = check_point;
  g_status.dwWaitHint = wait_hint;
  SetServiceStatus(g_handle, g_status);
}

void WaitGate() {
  if (g_gate.empty()) return;
  Event gate = OpenEvent(g_gate);
  if (!gate) gate = CreateEvent(false, false, g_gate);
  WaitForSingleObject(gate, 60000);
}

DWORD Handler(DWORD control, DWORD, void*, void*) {
  Log(g_name + " control " + std::to_string(control));
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      Report(SERVICE_STOP_PENDING, 1, 10000, 0);
      std::lock_guard lock(g_mutex);
      g_stop = true;
      g_stop_cv.notify_all();
      return 0;
    }
    case SERVICE_CONTROL_PAUSE:
      Report(g_pending ? SERVICE_PAUSE_PENDING : SERVICE_PAUSED, g_pending ? 1 : 0, 0, g_accept);
      return 0;
    case SERVICE_CONTROL_CONTINUE:
      Report(g_pending ? SERVICE_CONTINUE_PENDING : SERVICE_RUNNING, g_pending ? 1 : 0, 0, g_accept);
      return 0;
    case 200: std::_Exit(g_crash_code);
    case 201: ::kill(::getpid(), SIGKILL); return 0;
    case 202: return ERROR_CALL_NOT_IMPLEMENTED;
    default: Report(SERVICE_RUNNING, 0, 0, g_accept); return 0;
  }
}

void ServiceMain(DWORD argc, char** argv) {
  std::string line = "start";
  for (DWORD i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
  Log(line);
  g_name = argv[0];
  g_handle = RegisterServiceCtrlHandlerEx(argv[0], Handler, nullptr);
  if (g_handle == 0) return;
  Report(SERVICE_START_PENDING, 1, 5000, 0);
  WaitGate();
  Report(SERVICE_START_PENDING, 2, 5000, 0);
  WaitGate();
  Report(SERVICE_RUNNING, 0, 0, g_accept);
  {
    std::unique_lock lock(g_mutex);
    g_stop_cv.wait(lock, [] { return g_stop; });
  }
  WaitGate();
  Log(g_name + " stop");
  if (g_specific != 0) {
    std::lock_guard lock(g_report_mutex);
    g_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    g_status.dwServiceSpecificExitCode = g_specific;
  }
  Report(SERVICE_STOPPED, 0, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--log" && more) g_log = argv[++i];
    else if (a == "--gate" && more) g_gate = argv[++i];
    else if (a == "--accept" && more) g_accept = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 0));
    else if (a == "--specific" && more) g_specific = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 0));
    else if (a == "--crash-code" && more) g_crash_code = std::atoi(argv[++i]);
    else if (a == "--plain") return 7;
    else if (a == "--pending") g_pending = true;
  }
  SERVICE_TABLE_ENTRY table[] = {{"tvscm_test", ServiceMain}, {nullptr, nullptr}};
  DWORD e = StartServiceCtrlDispatcher(table);
  return e == 0 ? 0 : 20;
}
