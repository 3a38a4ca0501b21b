// tvclustersvc: the cluster service. While it runs it keeps the cluster
// library initialised with its group watch started, so that the suite's
// services follow the failover groups on this node, and serves the
// library's view of the groups on its pipe (operations.h).
//
//   tvclustersvc -Service      install the service (automatic start) and its AppID
//   tvclustersvc -RegServer    register a plain local server (no service)
//   tvclustersvc -UnregServer  remove both
//   tvclustersvc               run (as the service when the AppID says so)
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/TAVO/tavo.h"
#include "libs/tvcluster/tvcluster.h"
#include "operations.h"
#include "platform/base/admin_file.h"
#include "platform/error/error.h"
#include "platform/ini/ini.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/registry.h"
#include "platform/service/dispatcher.h"
#include "platform/service/service.h"

using namespace platform;

namespace {

constexpr char kServiceName[] = "tvclustersvc";
constexpr char kDisplayName[] = "ORVEX/TAVO TavoTwin Service";
constexpr char kAppId[] = "{5E2B8C41-7A0D-4F3B-9C61-2D7E4A1B9F30}";
constexpr char kAppIdKey[] = "SOFTWARE\\Classes\\AppID\\{5E2B8C41-7A0D-4F3B-9C61-2D7E4A1B9F30}";
constexpr char kAppIdExeKey[] = "SOFTWARE\\Classes\\AppID\\tvclustersvc.EXE";
// 31 tries with a wait of 10 seconds between them give a cluster that starts slowly 30 * 10 s = 5
// minutes.
constexpr DWORD kInitTries = 31;

// Stays 0 when the program runs as a plain local server, and ReportStatus then does nothing.
SERVICE_STATUS_HANDLE g_status = 0;
std::mutex g_mu;
std::condition_variable g_cv;
// Set once by Quit and never cleared. It is read and written under g_mu.
bool g_quit = false;
// Written by Run, and returned by main as the exit code once Run is over.
DWORD g_exit = 0;

// The flag changes under the lock, so a waiter cannot test it and then miss the notification.
void Quit() {
  std::lock_guard lock(g_mu);
  g_quit = true;
  g_cv.notify_all();
}

// Waits for the quit, or the time; true when quit.
bool WaitQuit(int ms) {
  std::unique_lock lock(g_mu);
  return g_cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_quit; });
}

void ReportStatus(DWORD state) {
  if (g_status == 0) return;
  SERVICE_STATUS s;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  // A stop is accepted in the running state alone, so none arrives while the service is starting
  // or already stopping.
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  s.dwWaitHint = state == SERVICE_STOP_PENDING ? 180000 : 0;
  SetServiceStatus(g_status, s);
}

// The service account, and the machine's administrators, may call.
bool MayCall(const PipeClientInfo& c) {
  // A caller that comes with a host name is refused before any account is looked at.
  if (!c.host.empty()) return false;
  if (IsPipeServiceAccount(c.uid)) return true;
  passwd* pw = ::getpwuid(c.uid);
  unsigned admin = AdminGroupId();
  if (pw == nullptr || admin == static_cast<unsigned>(-1)) return false;
  int n = 64;
  std::vector<gid_t> groups(n);
  // When the array is too small, getgrouplist returns -1 and puts the needed number in n, so the
  // second try has room for an account in more than 64 groups.
  if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) {
    groups.resize(n);
    if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) return false;
  }
  for (int i = 0; i < n; ++i)
    if (groups[i] == admin) return true;
  return false;
}

// The pipe of the operations: one thread per connection.
class OperationsPipe {
 public:
  ~OperationsPipe() { Stop(); }
  void Start() {
    listener_ = std::jthread([this](std::stop_token st) { Listen(st); });
  }
  // The order matters. The listener ends first, so no connection can be added. Disconnecting then
  // ends the reads on which workers block. The threads are moved out of the list and joined
  // without mu_, because each worker needs mu_ to remove its pipe.
  void Stop() {
    // Makes a second call harmless: Run stops the pipe itself and the destructor calls this again.
    if (!listener_.joinable()) return;
    listener_.request_stop();
    listener_.join();
    std::list<std::jthread> workers;
    {
      std::lock_guard lock(mu_);
      for (NamedPipe* p : serving_) p->Disconnect();
      workers.swap(workers_);
    }
    workers.clear();
  }

 private:
  // Makes a new pipe instance for each client, waits for the connection and hands it to a thread
  // of its own.
  void Listen(std::stop_token stop) {
    PipeServerRules rules;
    rules.may_connect = MayCall;
    rules.first_message_ms = 30000;
    while (!stop.stop_requested()) {
      auto pipe = std::make_unique<NamedPipe>();
      DWORD r = CreateNamedPipe(tvclsvc::kPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                PIPE_UNLIMITED_INSTANCES, tvclsvc::kMaxMessage, 65536, 0, pipe.get(), rules);
      if (r != 0) {
        // A short pause keeps a lasting failure from turning into a busy loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      DWORD c = pipe->Connect(kInfinite, stop);
      if (stop.stop_requested()) break;
      // ERROR_PIPE_CONNECTED means that the client came between the creation and this call, which
      // is a good connection.
      if (c != 0 && c != ERROR_PIPE_CONNECTED) continue;
      // The pipe and its thread are entered under one lock, so Stop sees both or neither.
      std::lock_guard lock(mu_);
      NamedPipe* raw = pipe.release();
      serving_.push_back(raw);
      workers_.emplace_back([this, raw](std::stop_token) {
        Serve(raw);
        std::lock_guard g(mu_);
        // Removed from the list before it is deleted, under the lock, so Stop cannot disconnect a
        // pipe that no longer exists.
        serving_.remove(raw);
        delete raw;
      });
    }
  }

  void Serve(NamedPipe* pipe) {
    // Lives as long as this client's connection, and the enumerators made on it go with it.
    tvclsvc::Connection connection;
    std::string buffer(65536, '\0');
    for (;;) {
      DWORD done = 0;
      // Any failed read ends the connection, whether the client left or Stop disconnected it.
      if (pipe->Read(buffer.data(), static_cast<DWORD>(buffer.size()), &done) != 0) return;
      std::string reply = tvclsvc::Dispatch(buffer.substr(0, done), &connection);
      if (pipe->Write(reply.data(), static_cast<DWORD>(reply.size()), &done) != 0) return;
    }
  }

  std::jthread listener_;
  std::mutex mu_;
  std::list<NamedPipe*> serving_;
  std::list<std::jthread> workers_;
};

// Reports to the event log under the suite's source: the display name
// first, then the strings.
void Report(TAVO_WORD type, DWORD id, std::vector<std::string> strings) {
  strings.insert(strings.begin(), kDisplayName);
  // The pointers are taken after the insertion, which may move the strings, and stay valid for the
  // call below.
  std::vector<const char*> p;
  p.reserve(strings.size());
  for (const std::string& s : strings) p.push_back(s.c_str());
  TavReportEvent(nullptr, type, id, static_cast<TAVO_WORD>(p.size()), p.data(), 0, nullptr);
}

std::string ProgramPath() {
  char path[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink writes no terminator, so the length decides. If it fails, the bare service name
  // serves as the path.
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string(kServiceName);
}

// The pipe opens and the service reports running before the cluster library is ready, so a cluster
// that is down does not hold up the service start. After that come the initialisation, the group
// watch, the wait for the quit and the clean-up, which is reached on failure too.
void Run() {
  OperationsPipe pipe;
  pipe.Start();
  ReportStatus(SERVICE_RUNNING);
  DWORD r = 0;
  for (DWORD i = 0; i < kInitTries; ++i) {
    r = TvclInitialize();
    // Ends on success, after the last try without another wait, or as soon as a quit is asked for.
    if (r == 0 || i + 1 == kInitTries || WaitQuit(10000)) break;
  }
  bool traced = false;
  if (r == 0) {
    TvclSetComponentName(kDisplayName);
    Report(4, 0x6000251D, {kDisplayName});
    std::string folder = ProgramPath().substr(0, ProgramPath().rfind('/'));
    if (GetPrivateProfileInt("DEBUG", "Trace", 0, (folder + "/TVCLUSTER.INI").c_str()) != 0) {
      TvclTraceOn((folder + "/TVCLUSTER.LOG").c_str());
      traced = true;
    }
    r = TvclStartGroupWatcher();
  }
  g_exit = r;
  if (r != 0) {
    Report(1, 0xE00025E6, {"初期化に失敗しました。"});
  } else {
    std::unique_lock lock(g_mu);
    g_cv.wait(lock, [] { return g_quit; });
  }
  // Tracing may be on although the watcher failed to start, so that case needs the clean-up as
  // well.
  if (r == 0 || traced) {
    TvclStopGroupWatcher();
    if (traced) TvclTraceOff();
  }
  TvclUninitialize();
  pipe.Stop();
}

// Stop pending is reported before Quit wakes Run, so it cannot arrive after the stopped state that
// ServiceMain reports at the end.
DWORD Handler(DWORD control, DWORD, void*, void*) {
  if (control != SERVICE_CONTROL_STOP) return 0;
  ReportStatus(SERVICE_STOP_PENDING);
  Quit();
  return 0;
}

void ServiceMain(DWORD, char** argv) {
  g_status = RegisterServiceCtrlHandlerEx(argv != nullptr && argv[0] ? argv[0] : kServiceName, Handler, nullptr);
  if (g_status == 0) return;
  ReportStatus(SERVICE_START_PENDING);
  Run();
  ReportStatus(SERVICE_STOPPED);
  Report(4, 0x6000251E, {});
}

// Returning 1 marks the signal as handled, so the process is not ended at once and Run can clean
// up.
BOOL ConsoleHandler(DWORD) {
  Quit();
  return 1;
}

// Writes the two AppID keys. LocalService is the value by which main later decides whether to run
// as the service.
DWORD RegisterAppId(bool as_service) {
  RegKey app, exe;
  DWORD r = app.Create(RegRoot::LocalMachine, kAppIdKey);
  if (r != 0) return r;
  (void)app.SetString("", "tvclustersvc");
  if (as_service) {
    (void)app.SetString("LocalService", kServiceName);
    (void)app.SetString("ServiceParameters", "-Service");
  } else {
    // Left over from an earlier registration as a service, these values would send main to the
    // service dispatcher.
    app.DeleteValue("LocalService");
    app.DeleteValue("ServiceParameters");
  }
  if ((r = exe.Create(RegRoot::LocalMachine, kAppIdExeKey)) != 0) return r;
  return exe.SetString("AppID", kAppId);
}

DWORD RemoveService() {
  ScHandle scm, svc;
  DWORD r = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS, &scm);
  if (r != 0) {
    std::fprintf(stderr, "%s: Couldn't open service manager\n", kDisplayName);
    return r;
  }
  if (OpenService(scm, kServiceName, SERVICE_ALL_ACCESS, &svc) != 0) return 0;  // not installed
  SERVICE_STATUS st;
  // The result does not matter, as the service may not be running.
  ControlService(svc, SERVICE_CONTROL_STOP, &st);
  r = DeleteService(svc);
  if (r != 0) std::fprintf(stderr, "%s: Service could not be deleted\n", kDisplayName);
  return r;
}

DWORD InstallService() {
  ScHandle scm, svc;
  DWORD r = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS, &scm);
  if (r != 0) {
    std::fprintf(stderr, "%s: Couldn't open service manager\n", kDisplayName);
    return r;
  }
  // A service that already exists is left with its settings, which is why main removes it before
  // calling this.
  if (OpenService(scm, kServiceName, SERVICE_QUERY_STATUS, &svc) == 0) return 0;
  ServiceConfig config;
  config.service_name = kServiceName;
  config.display_name = kDisplayName;
  config.start_type = SERVICE_AUTO_START;
  config.binary_path = ProgramPath();
  r = CreateService(scm, config, SERVICE_ALL_ACCESS, &svc);
  if (r != 0) std::fprintf(stderr, "%s: Couldn't create service\n", kDisplayName);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that only the waiting thread takes them.
  platform::TakeConsoleSignals();
  // The first known switch decides and ends the program. Case is ignored and '/' works like '-';
  // other arguments are passed over.
  for (int i = 1; i < argc; ++i) {
    const char* w = argv[i];
    if (w[0] != '-' && w[0] != '/') continue;
    ++w;
    if (::strcasecmp(w, "RegServer") == 0) {
      RemoveService();
      return static_cast<int>(RegisterAppId(false));
    }
    if (::strcasecmp(w, "Service") == 0) {
      RemoveService();
      DWORD r = RegisterAppId(true);
      if (r == 0) r = InstallService();
      return static_cast<int>(r);
    }
    // Returns 0 even if there was nothing to remove.
    if (::strcasecmp(w, "UnregServer") == 0) {
      RegKey root;
      if (root.Open(RegRoot::LocalMachine, "SOFTWARE\\Classes\\AppID", KEY_ALL_ACCESS) == 0) {
        root.DeleteTree("{5E2B8C41-7A0D-4F3B-9C61-2D7E4A1B9F30}", true);
        root.DeleteTree("tvclustersvc.EXE", true);
      }
      RemoveService();
      return 0;
    }
  }
  RegKey app;
  DWORD r = app.Open(RegRoot::LocalMachine, kAppIdKey, KEY_READ);
  // Without a registered AppID the program does not run at all and returns the registry's error
  // code.
  if (r != 0) return static_cast<int>(r);
  std::string local;
  bool as_service = app.GetString("LocalService", &local) == 0;
  app.Close();
  if (as_service) {
    SERVICE_TABLE_ENTRY table[] = {{kDisplayName, ServiceMain}, {nullptr, nullptr}};
    // Returns after the service has stopped. It fails when the program was not started by the
    // service manager, and control then falls through to the console run.
    if (StartServiceCtrlDispatcher(table) == 0) return static_cast<int>(g_exit);
  }
  // A plain local server (or started from a console): runs until stopped.
  SetConsoleCtrlHandler(ConsoleHandler, 1);
  Run();
  return static_cast<int>(g_exit);
}
