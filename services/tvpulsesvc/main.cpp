// tvpulsesvc: the event-driven job service as the suite's installer and
// administration commands see it. They register, start, stop, pause and
// continue it under the machine's service manager and query its state;
// that is all the suite asks of it. Starting jobs on outside events is the
// work of the separate product this service belongs to and is not done
// here.
#include <condition_variable>
#include <mutex>

#include "platform/error/error.h"
#include "platform/service/dispatcher.h"

using namespace platform;

namespace {

SERVICE_STATUS_HANDLE g_handle = 0;
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_stop = false;

constexpr DWORD kAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;

void Report(DWORD state, DWORD check_point, DWORD wait_hint, DWORD accepted) {
  SERVICE_STATUS s;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = accepted;
  s.dwCheckPoint = check_point;
  s.dwWaitHint = wait_hint;
  SetServiceStatus(g_handle, s);
}

DWORD Handler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      Report(SERVICE_STOP_PENDING, 1, 5000, 0);
      std::lock_guard lock(g_mutex);
      g_stop = true;
      g_cv.notify_all();
      return 0;
    }
    case SERVICE_CONTROL_PAUSE: Report(SERVICE_PAUSED, 0, 0, kAccepted); return 0;
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE: Report(SERVICE_RUNNING, 0, 0, kAccepted); return 0;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void ServiceMain(DWORD, char** argv) {
  g_handle = RegisterServiceCtrlHandlerEx(argv[0], Handler, nullptr);
  if (g_handle == 0) return;
  Report(SERVICE_RUNNING, 0, 0, kAccepted);
  {
    std::unique_lock lock(g_mutex);
    g_cv.wait(lock, [] { return g_stop; });
  }
  Report(SERVICE_STOPPED, 0, 0, 0);
}

}  // namespace

int main() {
  SERVICE_TABLE_ENTRY table[] = {{"tvpulsesvc", ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcher(table) == 0 ? 0 : 1;
}
