// tvevsvc: the event manager service host. It loads libtvevserver.so from
// its own folder, calls lsnopenproc when the service starts and
// lsncloseproc when it stops. Under hostd's service manager it runs as the
// service "tvevsvc"; "-console" runs it in the foreground until Ctrl+C or
// SIGTERM; "-install", "-remove", "-start" and "-stop" manage the service.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "libs/tvevmsg/tvevmsg.h"
#include "platform/service/dispatcher.h"
#include "platform/service/service.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"

namespace {

using platform::DWORD;
constexpr char kServiceName[] = "tvevsvc";
constexpr char kDisplayName[] = "ORVEX/TAVO SignalDesk Service";

// The folder of the running program with its closing slash, so a file name can be appended
// directly: /a/b/tvevsvc gives /a/b/. If the link cannot be read, the current folder is used.
std::string OwnFolder() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  // readlink writes no closing NUL, so the length must come from its return value.
  std::string p(buf, std::size_t(n));
  return p.substr(0, p.rfind('/') + 1);
}

// The server library and its entry points. Load must succeed before open or close is called. The
// library is not unloaded, so the pointers stay valid until the process ends.
struct Server {
  void* lib = nullptr;
  int (*open)() = nullptr;
  int (*close)() = nullptr;
  int (*wait_started)(int) = nullptr;

  bool Load() {
    std::string path = OwnFolder() + "libtvevserver.so";
    // RTLD_NOW makes an unresolved function fail here, with a message, and not later at its first
    // call. RTLD_GLOBAL offers the library's symbols to libraries loaded after it.
    lib = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!lib) {
      std::fprintf(stderr, "tvevsvc: %s\n", dlerror());
      return false;
    }
    open = reinterpret_cast<int (*)()>(dlsym(lib, "lsnopenproc"));
    close = reinterpret_cast<int (*)()>(dlsym(lib, "lsncloseproc"));
    wait_started = reinterpret_cast<int (*)(int)>(dlsym(lib, "TvEvServerWaitStarted"));
    // wait_started may be missing without failing the load, so callers test it before use.
    return open && close;
  }
};

Server g_server;
// Set by Control or ConsoleHandler and waited for by ServiceMain or RunUntilExit. main creates it
// before either handler is registered.
platform::Event g_exit;
platform::SERVICE_STATUS_HANDLE g_status_handle = 0;
std::mutex g_status_mutex;

// Sends the whole status each time. A stop is accepted only in the running state, so none is
// offered while the start or the stop is pending. The mutex keeps reports from Control and
// ServiceMain from overlapping.
void Report(DWORD state, DWORD exit_code = 0, DWORD wait_hint = 0) {
  std::lock_guard l(g_status_mutex);
  platform::SERVICE_STATUS st{};
  st.dwServiceType = platform::SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == platform::SERVICE_RUNNING ? platform::SERVICE_ACCEPT_STOP : 0;
  st.dwWin32ExitCode = exit_code;
  st.dwWaitHint = wait_hint;
  if (g_status_handle != 0) platform::SetServiceStatus(g_status_handle, st);
}

// Only announces the stop and wakes ServiceMain, which does the closing itself; the handler
// therefore returns without waiting for the server. Other controls change nothing.
void Control(DWORD control) {
  if (control == platform::SERVICE_CONTROL_STOP || control == platform::SERVICE_CONTROL_SHUTDOWN) {
    Report(platform::SERVICE_STOP_PENDING, 0, 60000);
    g_exit.Set();
  }
}

int RunUntilExit() {
  if (!g_server.Load()) return 1;
  if (g_server.open() != 0) return 1;
  if (g_server.wait_started && g_server.wait_started(60000)) std::printf("tvevsvc: 開始しました。接続できます...\n");
  else std::printf("tvevsvc: 開始できませんでした\n");
  // Output to a pipe or file is buffered, so without the flush the line would not be seen while
  // the service runs.
  std::fflush(stdout);
  platform::WaitForSingleObject(g_exit, platform::INFINITE);
  g_server.close();
  std::printf("tvevsvc: 停止しました\n");
  std::fflush(stdout);
  return 0;
}

void ServiceMain(DWORD, char**) {
  // The handle comes first, because Report sends nothing while it is 0.
  g_status_handle = platform::RegisterServiceCtrlHandler(kServiceName, &Control);
  if (g_status_handle == 0) return;
  Report(platform::SERVICE_START_PENDING, 0, 10000);
  if (!g_server.Load() || g_server.open() != 0) {
    Report(platform::SERVICE_STOPPED, 1);
    return;
  }
  // Running once the server listens (its start goes on in a thread).
  if (g_server.wait_started && !g_server.wait_started(60000)) {
    // open has succeeded by now, so the server must be closed before the stop is reported; the
    // failure above returns without a close.
    g_server.close();
    Report(platform::SERVICE_STOPPED, 1);
    return;
  }
  Report(platform::SERVICE_RUNNING);
  platform::WaitForSingleObject(g_exit, platform::INFINITE);
  g_server.close();
  // Reported only after close has returned, since the manager may take the process for finished
  // from here on.
  Report(platform::SERVICE_STOPPED);
}

// Returning 1 marks the signal as handled, so the process lives on until the waiting thread has
// closed the server.
platform::BOOL ConsoleHandler(DWORD) {
  g_exit.Set();
  return 1;
}

// Carries out one management command. Each step runs only while rc is 0, so the first error is the
// one printed, and it makes the exit code 1.
int Manage(const std::string& what) {
  platform::ScHandle manager, service;
  DWORD rc = platform::OpenSCManager("", "", platform::SC_MANAGER_ALL_ACCESS, &manager);
  if (rc != 0) {
    std::fprintf(stderr, "tvevsvc: service manager (%u)\n", rc);
    return 1;
  }
  if (what == "install") {
    platform::ServiceConfig c;
    c.service_name = kServiceName;
    c.display_name = kDisplayName;
    c.service_type = platform::SERVICE_WIN32_OWN_PROCESS;
    c.start_type = platform::SERVICE_AUTO_START;
    c.error_control = platform::SERVICE_ERROR_NORMAL;
    // The path carries no argument, so a start by the manager reaches the dispatcher in main.
    c.binary_path = OwnFolder() + "tvevsvc";
    c.dependencies = {"tvopsvc"};
    c.service_start_name = "LocalSystem";
    rc = platform::CreateService(manager, c, platform::SERVICE_ALL_ACCESS, &service);
    // Done only for a newly created service; its result is ignored, so it cannot fail the
    // installation.
    if (rc == 0) (void)tvevmsg::Register();
  } else {
    rc = platform::OpenService(manager, kServiceName, platform::SERVICE_ALL_ACCESS, &service);
    platform::SERVICE_STATUS st{};
    if (rc == 0 && what == "start") rc = platform::StartService(service);
    if (rc == 0 && what == "stop") rc = platform::ControlService(service, platform::SERVICE_CONTROL_STOP, &st);
    if (rc == 0 && what == "remove") {
      (void)platform::ControlService(service, platform::SERVICE_CONTROL_STOP, &st);
      // The stop before this is only an attempt: its result is dropped, because a service that is
      // not running must still be removable.
      rc = platform::DeleteService(service);
    }
  }
  if (rc != 0) std::fprintf(stderr, "tvevsvc: %s (%u)\n", what.c_str(), rc);
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that only the waiting thread takes them.
  platform::TakeConsoleSignals();
  g_exit = platform::CreateEvent(true, false);
  if (argc > 1) {
    std::string a = argv[1];
    // Only a word with a prefix is lowered: -Install and /INSTALL both become install, while a
    // lone dash stays as it is and gets the usage text.
    if (a.size() > 1 && (a[0] == '-' || a[0] == '/')) a = platform::LowerAscii(a.substr(1));
    if (a == "console") {
      platform::SetConsoleCtrlHandler(&ConsoleHandler, 1);
      return RunUntilExit();
    }
    if (a == "install" || a == "remove" || a == "start" || a == "stop") return Manage(a);
    std::printf("Usage: tvevsvc [-console | -install | -remove | -start | -stop]\n");
    return 1;
  }
  // The null entry ends the table.
  static const platform::SERVICE_TABLE_ENTRY table[] = {{kServiceName, &ServiceMain}, {nullptr, nullptr}};
  if (platform::StartServiceCtrlDispatcher(table) != 0) {
    // Not started by the service manager: run in the foreground.
    platform::SetConsoleCtrlHandler(&ConsoleHandler, 1);
    return RunUntilExit();
  }
  return 0;
}
