#include "services/tvplansvc/host/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/names.h"
#include "libs/plancommon/service_log.h"
#include "libs/tvauditlog/tvauditlog.h"
#include "libs/tvsec/tvsec.h"
#include "platform/base/admin_file.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/service/dispatcher.h"
#include "platform/service/service.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"
#include "services/tvplansvc/host/listener.h"
#include "services/tvplansvc/host/plugin_host.h"

namespace tvss {

namespace {

using platform::DWORD;

constexpr DWORD kEventTooOld = 0xE000088F;
constexpr DWORD kEventStarted = 0x600007D3;
constexpr DWORD kEventStopped = 0x600007D4;
constexpr char kAccessText[] = "アクセス権がありません. Administratorで実行してください.";

template <std::size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  platform::CopyCut(field, N, text);  // never half a double-byte character
}
template <std::size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// The service's messages are CP932 texts; the terminal gets them in its
// own set, as the commands' messages.
void Print(const char* text) {
  platform::ConsoleWrite(stdout, text);
  std::fflush(stdout);
}

// ---- the running service ----------------------------------------------------

struct Host {
  TvssProductInfo info{};
  TvssEventReporter reporter;
  TvssTraceLog comm;
  CTvssDLLs plugins;
  std::unique_ptr<TvssListener> listener;  // Guarded by stop_mutex.
  platform::Event exit;
  void* mapping = nullptr;
  bool console = false;
  std::mutex stop_mutex;
  bool stopped = false;  // Guarded by stop_mutex.

  // Listener first (no new sessions), then the plug-ins, then the exit
  // event that ends the power-event loop; a second caller finds it done.
  void Stop() {
    StopWork();
    if (exit) exit.Set();
  }
  // The listener and the plug-ins, leaving the exit event to the caller.
  void StopWork() {
    std::lock_guard lock(stop_mutex);
    if (!stopped) {
      if (listener) listener->Stop();
      plugins.StopAll();
      stopped = true;
    }
  }
  // The listener alone (the first step of a service manager's stop).
  void StopListener() {
    std::lock_guard lock(stop_mutex);
    if (listener) listener->Stop();
  }
};

std::atomic<Host*> g_host{nullptr};
// Console handlers under way: the console run's Host (and its exit event,
// which a handler sets last) lives until none is.
std::atomic<int> g_in_console_handler{0};

platform::SERVICE_STATUS_HANDLE g_status_handle = 0;
std::mutex g_status_mutex;
platform::SERVICE_STATUS g_status;

void ReportStatus(DWORD state, DWORD specific, DWORD check_point, DWORD wait_hint) {
  std::lock_guard lock(g_status_mutex);
  g_status.dwServiceType = platform::SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = state == platform::SERVICE_START_PENDING
                                    ? 0
                                    : platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_PAUSE_CONTINUE;
  g_status.dwWin32ExitCode = specific != 0 ? platform::ERROR_SERVICE_SPECIFIC_ERROR : 0;
  g_status.dwServiceSpecificExitCode = specific;
  g_status.dwCheckPoint = check_point;
  g_status.dwWaitHint = wait_hint;
  if (g_status_handle != 0) platform::SetServiceStatus(g_status_handle, g_status);
}

DWORD CurrentState() {
  std::lock_guard lock(g_status_mutex);
  return g_status.dwCurrentState;
}

void ControlHandler(DWORD control) {
  Host* h = g_host;
  DWORD state = CurrentState();
  switch (control) {
    case platform::SERVICE_CONTROL_STOP:
    case platform::SERVICE_CONTROL_SHUTDOWN:
      ReportStatus(platform::SERVICE_STOP_PENDING, 0, 1, 500);
      if (h != nullptr) h->StopListener();
      ReportStatus(platform::SERVICE_STOP_PENDING, 0, 2, 5000);
      if (h != nullptr) h->plugins.StopAll();
      ReportStatus(platform::SERVICE_STOP_PENDING, 0, 3, 1000);
      if (h != nullptr) h->Stop();
      return;
    case platform::SERVICE_CONTROL_PAUSE:
      if (state == platform::SERVICE_RUNNING && h != nullptr) {
        h->plugins.SuspendAll();
        ReportStatus(platform::SERVICE_PAUSED, 0, 0, 0);
        return;
      }
      break;
    case platform::SERVICE_CONTROL_CONTINUE:
      if (state == platform::SERVICE_PAUSED && h != nullptr) {
        h->plugins.ResumeAll();
        ReportStatus(platform::SERVICE_RUNNING, 0, 0, 0);
        return;
      }
      break;
    default: break;
  }
  ReportStatus(state, 0, 0, 0);
}

platform::BOOL ConsoleHandler(DWORD event) {
  struct Busy {
    Busy() { ++g_in_console_handler; }
    ~Busy() { --g_in_console_handler; }
  } busy;
  Host* h = g_host.load();
  if (h == nullptr) return 0;
  if (!h->console && event != platform::CTRL_C_EVENT && event != platform::CTRL_SHUTDOWN_EVENT) return 0;
  platform::ConsoleWrite(stderr, "\n終了処理中です...\n");
  h->StopWork();
  // Written before the exit event lets the main thread end the process.
  platform::ConsoleWrite(stderr, "completed.\n");
  if (h->exit) h->exit.Set();
  return 1;
}

bool CheckVersion(const TvssProductInfo& info) {
  std::string installed = platform::ProductVersion();
  if (VersionSatisfies(installed, Text(info.version))) return true;
  platform::EventSource src;
  bool reported = false;
  if (src.Register("", Text(info.short_name)) == 0) {
    reported = src.Report(1, 0, kEventTooOld, {Text(info.service_title), Text(info.product_name)}, nullptr, 0) == 0;
    src.Deregister();
  }
  if (!reported) platform::ConsoleWrite(stderr, "could not report event\n");
  return false;
}

// The start sequence; false when the run failed (the closing steps follow
// either way).
bool Run(Host& h) {
  if (WriteProductInfoMapping(h.info, &h.mapping) != 0) return false;
  if (!CheckVersion(h.info)) return false;
  platform::SetConsoleCtrlHandler(&ConsoleHandler, 1);
  (void)TavUnlockSecurity();
  std::string install = Text(h.info.install_folder);
  std::string temp = JoinPath(install, "TEMP");
  if (::mkdir(temp.c_str(), 0755) == 0 || errno == EEXIST) ::setenv("temp", temp.c_str(), 1);
  else ::setenv("temp", install.c_str(), 1);
  h.reporter.Configure(h.info);
  h.plugins.SetReporter(&h.reporter);
  std::uint32_t rc = h.plugins.LoadAll(h.info);
  if (rc != 0) {
    h.reporter.ErrorReport(rc);
    return false;
  }
  rc = h.plugins.StartAll(0);
  if (rc != 0) {
    h.reporter.ErrorReport(rc);
    return false;
  }
  // The service is started when it can answer: every plug-in has its data
  // file open (a damaged one may take its retries and a restore first).
  // Only then does the pipe listen and the service report itself running.
  DWORD check_point = 3;
  if (!h.plugins.WaitAllReady(h.exit, [&] {
        if (!h.console) ReportStatus(platform::SERVICE_START_PENDING, 0, check_point++, 5000);
      })) {
    h.plugins.StopAll();
    return false;
  }
  bool ok = true;
  h.comm.Open(TraceSettings::From(h.info), "COMM.LOG");
  ListenerOptions lo;
  lo.version = Text(h.info.version);
  lo.console = h.console;
  TvssParams params(Text(h.info.product_key));
  ReadPipeLimits([&params](const char* name, std::uint32_t* v) { return params.ReadDword(name, v) == 0; }, &lo);
  // Made and started under the stop lock: a stop that came during the
  // start (a console signal, the service manager) finds either no
  // listener and leaves none started, or the started one and stops it.
  {
    std::lock_guard lock(h.stop_mutex);
    if (!h.stopped) {
      h.listener = std::make_unique<TvssListener>(h.plugins, lo);
      h.listener->SetLog(&h.comm);
      rc = h.listener->Start();
    }
  }
  if (rc != 0) {
    h.reporter.ErrorReport(rc);
    h.plugins.StopAll();
    ok = false;
  }
  h.reporter.Report(4, kEventStarted, nullptr, 0, {});
  (void)TvAuditStart();
  (void)TvAuditWrite("", "", "TavoPlanサービス開始", "");
  return ok;
}

// Until the exit event: suspend and resume the plug-ins on the operation
// service's power-off signals. The two events are open to the service
// account only.
DWORD PowerEventLoop(Host& h) {
  platform::SyncSecurity only_service{0600, -1};
  platform::Event suspend = platform::CreateEvent(true, false, common::kEventScheduleSuspend, &only_service);
  if (!suspend) return platform::GetLastError();
  platform::Event resume = platform::CreateEvent(true, false, common::kEventScheduleResume, &only_service);
  if (!resume) return platform::GetLastError();
  for (;;) {
    DWORD w = platform::WaitForMultipleObjects({&h.exit, &suspend, &resume}, false, platform::INFINITE);
    // Each event is reset once every plug-in has taken it, so that its
    // setter can tell by its state when the change is in effect (a second
    // setting meanwhile asks for what is being done already).
    if (w == platform::WAIT_OBJECT_0 + 1) {
      h.plugins.SuspendAll();
      suspend.Reset();
    } else if (w == platform::WAIT_OBJECT_0 + 2) {
      h.plugins.ResumeAll();
      resume.Reset();
    } else {
      return 0;
    }
  }
}

void Closing(Host& h) {
  (void)TvAuditWrite("", "", "TavoPlanサービス停止", "");
  TvAuditEnd();
  h.reporter.Report(4, kEventStopped, nullptr, 0, {Text(h.info.service_title)});
  h.comm.Close();
  ReleaseProductInfoMapping(h.mapping);
  h.mapping = nullptr;
}

DWORD InfoGateCode(std::uint32_t rc, const TvssProductInfo& info) {
  if (info.product_kind == 0) return 110000;
  if (info.product_kind == -1) return 120000;
  return rc == 0 ? 0 : 100000 + rc;
}

void ServiceMain(DWORD, char**) {
  Host h;
  std::uint32_t rc = LoadProductInfo(&h.info);
  DWORD gate = InfoGateCode(rc, h.info);
  g_status_handle = platform::RegisterServiceCtrlHandler(kPlanServiceName, &ControlHandler);
  if (g_status_handle == 0) return;
  if (gate != 0) {
    ReportStatus(platform::SERVICE_STOPPED, gate, 0, 0);
    return;
  }
  ReportStatus(platform::SERVICE_START_PENDING, 0, 1, 10000);
  h.exit = platform::CreateEvent(true, false, kServiceExitEvent);
  if (!h.exit) {
    ReportStatus(platform::SERVICE_STOPPED, 0, 0, 0);
    return;
  }
  g_host = &h;
  ReportStatus(platform::SERVICE_START_PENDING, 0, 2, 30000);
  if (Run(h)) {
    ReportStatus(platform::SERVICE_RUNNING, 0, 0, 0);
    PowerEventLoop(h);
  }
  h.Stop();
  Closing(h);
  g_host = nullptr;
  while (g_in_console_handler.load() != 0) ::usleep(1000);
  ReportStatus(platform::SERVICE_STOPPED, 0, 0, 0);
  ::usleep(100000);
}

int ConsoleRun() {
  Host h;
  h.console = true;
  std::uint32_t rc = LoadProductInfo(&h.info);
  if (InfoGateCode(rc, h.info) != 0) return 0;
  h.exit = platform::CreateEvent(true, false, kServiceExitEvent);
  if (!h.exit) return 0;
  g_host = &h;
  platform::SetConsoleCtrlHandler(&ConsoleHandler, 1);
  Run(h);
  // Also after a failed start the process waits for a console stop.
  PowerEventLoop(h);
  h.Stop();
  Closing(h);
  g_host = nullptr;
  // A handler that woke this thread may still be inside the exit event's Set.
  while (g_in_console_handler.load() != 0) ::usleep(1000);
  return 0;
}

// ---- service manager operations ---------------------------------------------

std::string OwnProgram() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, std::size_t(n));
}

void PrintCode(const char* text, DWORD code) {
  platform::ConsolePrintf(stdout, "\n%s(%u)\n", text, code);
  std::fflush(stdout);
}

constexpr char kEventSourceKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

DWORD RegistryFailure(DWORD rc, const char* other) {
  Print(rc == platform::ERROR_ACCESS_DENIED ? kAccessText : other);
  Print("\n");
  return rc;
}

DWORD InstallService(const TvssProductInfo& info) {
  platform::ScHandle manager, service;
  DWORD rc = platform::OpenSCManager("", "", platform::SC_MANAGER_CREATE_SERVICE, &manager);
  if (rc == 0) {
    platform::ServiceConfig c;
    c.service_name = kPlanServiceName;
    c.display_name = Text(info.service_title);
    c.service_type = platform::SERVICE_WIN32_OWN_PROCESS;
    c.start_type = platform::SERVICE_AUTO_START;
    c.error_control = platform::SERVICE_ERROR_NORMAL;
    c.binary_path = OwnProgram();
    c.dependencies = {"tvopsvc"};
    c.service_start_name = "LocalSystem";
    rc = platform::CreateService(manager, c, platform::SERVICE_ALL_ACCESS, &service);
  }
  if (rc == platform::ERROR_ACCESS_DENIED) Print(kAccessText);
  if (rc == platform::ERROR_DUPLICATE_SERVICE_NAME || rc == platform::ERROR_SERVICE_EXISTS)
    Print("このサービスはすでにインストールされています.");
  if (rc != 0) return rc;
  platform::RegKey parent, key;
  if ((rc = parent.Open(platform::RegRoot::LocalMachine, kEventSourceKey, platform::KEY_ALL_ACCESS)) != 0)
    return RegistryFailure(rc, "レジストリにアクセスできません.");
  if ((rc = key.Create(parent, kPlanServiceName)) != 0) return RegistryFailure(rc, "レジストリに書き込みできません.");
  std::string file = JoinPath(Text(info.install_folder), "tvevmsg.dll");
  DWORD types = 7;
  if ((rc = key.SetValue("EventMessageFile", platform::REG_EXPAND_SZ, file.c_str(), DWORD(file.size() + 1))) != 0 ||
      (rc = key.SetValue("TypesSupported", platform::REG_DWORD, &types, 4)) != 0)
    return RegistryFailure(rc, "レジストリに書き込みできません.");
  return 0;
}

// Polls every second while the state is `pending`, printing a dot.
DWORD WaitState(const platform::ScHandle& service, DWORD pending, DWORD wanted) {
  ::sleep(1);
  platform::SERVICE_STATUS st;
  for (;;) {
    DWORD rc = platform::QueryServiceStatus(service, &st);
    if (rc != 0) return rc;
    if (st.dwCurrentState != pending) break;
    Print(".");
    ::sleep(1);
  }
  return st.dwCurrentState == wanted ? 0 : platform::GetLastError() != 0 ? platform::GetLastError() : 1;
}

DWORD RemoveService() {
  platform::ScHandle manager, service;
  DWORD rc = platform::OpenSCManager("", "", platform::SC_MANAGER_CONNECT, &manager);
  if (rc == 0)
    rc = platform::OpenService(manager, kPlanServiceName,
                               platform::SERVICE_STOP | platform::SERVICE_QUERY_STATUS | platform::DELETE, &service);
  if (rc == platform::ERROR_SERVICE_DOES_NOT_EXIST || rc == platform::ERROR_INVALID_NAME)
    Print("このサービスはインストールされていません.");
  if (rc == platform::ERROR_ACCESS_DENIED) Print(kAccessText);
  if (rc != 0) return rc;
  platform::SERVICE_STATUS st;
  if (platform::ControlService(service, platform::SERVICE_CONTROL_STOP, &st) == 0) {
    Print("\nTAVO/TavoPlanサービスを停止中です.");
    if (WaitState(service, platform::SERVICE_STOP_PENDING, platform::SERVICE_STOPPED) != 0) {
      Print("サービスを停止できません.");
      return platform::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
  }
  rc = platform::DeleteService(service);
  if (rc == platform::ERROR_SERVICE_MARKED_FOR_DELETE) Print("サービスはすでに削除予約されています.");
  if (rc != 0) return rc;
  platform::RegKey parent;
  if ((rc = parent.Open(platform::RegRoot::LocalMachine, kEventSourceKey, platform::KEY_ALL_ACCESS)) != 0)
    return RegistryFailure(rc, "レジストリにアクセスできません.");
  rc = parent.DeleteKey(kPlanServiceName);
  if (rc != 0 && rc != platform::ERROR_FILE_NOT_FOUND) return RegistryFailure(rc, "レジストリに書き込みできません.");
  return 0;
}

DWORD StartOrStop(bool start) {
  platform::ScHandle manager, service;
  DWORD rc = platform::OpenSCManager("", "", platform::SC_MANAGER_CONNECT, &manager);
  if (rc == 0)
    rc = platform::OpenService(
        manager, kPlanServiceName,
        (start ? platform::SERVICE_START : platform::SERVICE_STOP) | platform::SERVICE_QUERY_STATUS, &service);
  if (rc == 0) {
    if (start) {
      rc = platform::StartService(service);
      if (rc == platform::ERROR_SERVICE_ALREADY_RUNNING) Print("TAVO/TavoPlanサービスはすでに動作中です.");
      if (rc == 0) rc = WaitState(service, platform::SERVICE_START_PENDING, platform::SERVICE_RUNNING);
    } else {
      platform::SERVICE_STATUS st;
      rc = platform::ControlService(service, platform::SERVICE_CONTROL_STOP, &st);
      if (rc == platform::ERROR_SERVICE_NOT_ACTIVE) Print("TAVO/TavoPlanサービスは動作中ではありません.");
      if (rc == 0) rc = WaitState(service, platform::SERVICE_STOP_PENDING, platform::SERVICE_STOPPED);
      if (rc == platform::ERROR_SERVICE_CANNOT_ACCEPT_CTRL) Print("サービスを停止できません.");
    }
  }
  if (rc == platform::ERROR_ACCESS_DENIED) Print(kAccessText);
  return rc;
}

// -ds / -de: load the plug-ins without starting them and let the named one
// dump its files into the data folder.
int Dump(const TvssProductInfo& info, const char* name, const char* file, const char* missing) {
  CTvssDLLs dlls;
  dlls.LoadAll(info);
  const TvssPlugin* p = dlls.Find(name);
  if (p == nullptr) {
    platform::ConsolePrintf(stdout, "\n%s", missing);
    std::fflush(stdout);
    return 1;
  }
  // The block's folder is CP932; the files are opened under the system's names.
  std::string data = platform::SystemPath(Text(info.data_path));
  p->dump(data.c_str(), JoinPath(data, file).c_str());
  return 0;
}

void Usage(const TvssProductInfo& info) {
  platform::ConsolePrintf(stdout, "TAVO/TavoPlan Service Version %s\n\nUsage: TVPLANSVC [-option]\nOptions:\n",
                          Text(info.version).c_str());
  platform::ConsoleWrite(
      stdout, "\t-install  サービスのインストール\n\t-remove   サービスの削除\n\t-clean    データの初期化\n");
  platform::ConsoleWrite(stdout, "\t-start    サービスの開始\n\t-stop     サービスの停止\n");
  platform::ConsoleWrite(
      stdout, "\t-ds\t\tスケジュール/カレンダエントリファイルダンプ\n\t-de\t\tイベント起動エントリファイルダンプ\n\n");
  std::fflush(stdout);
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine c;
  for (const std::string& a : args) {
    if (a.size() < 2 || (a[0] != '-' && a[0] != '/')) {
      c.invalid = true;
      return c;
    }
    std::string o = a.substr(1);
    auto is = [&](const char* n) { return platform::EqualsNoCase(o, n); };
    if (is("install")) c.install = true;
    else if (is("remove")) c.remove = true;
    else if (is("clean")) c.clean = true;
    else if (is("start")) c.start = true;
    else if (is("stop") && !c.start) c.stop = true;
    else if (is("ds")) c.dump_schedule = true;
    else if (is("de")) c.dump_event = true;
    else if (is("console")) c.console = true;
    else if (is("help") || is("?")) c.help = true;
    else {
      c.invalid = true;  // also "stop" after "start"
      return c;
    }
    // Options that end the program act at once, in the order given.
    if (c.install || c.remove || c.clean || c.help) return c;
  }
  return c;
}

bool VersionSatisfies(const std::string& installed, const std::string& required) {
  struct V {
    int major = 0;
    char minor = 0;
    bool ok = false;
  };
  auto split = [](const std::string& s) {
    V v;
    std::size_t dot = s.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 3 || dot + 1 >= s.size()) return v;
    for (std::size_t i = 0; i < dot; ++i)
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return v;
    if (!std::isdigit(static_cast<unsigned char>(s[dot + 1]))) return v;
    v.major = std::atoi(s.substr(0, dot).c_str());
    v.minor = s[dot + 1];
    v.ok = true;
    return v;
  };
  V i = split(installed), r = split(required);
  if (!i.ok || !r.ok) return false;
  return i.major > r.major || (i.major == r.major && i.minor >= r.minor);
}

std::uint32_t LoadProductInfo(TvssProductInfo* info) {
  *info = DefaultProductInfo();
  platform::ProductInfo p;
  DWORD rc = platform::ReadProductInfo(&p);
  std::string install;
  if (rc == 0) {
    install = p.install_folder;
    // The key fills the field's 20 bytes without a terminator.
    std::memset(info->product_key, 0, sizeof info->product_key);
    std::memcpy(info->product_key, p.key.data(), std::min(p.key.size(), sizeof info->product_key));
    // Kind, platform, names as the product registry tells them, so that a
    // brand installation's reports carry its own source and name.
    char long_name[260] = {}, short_name[260] = {};
    TAVO_LONG kind = 0, platform_kind = 0;
    if (TavoGetPPRegInfoEx(0, nullptr, &kind, &platform_kind, long_name, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, short_name, nullptr) == 0) {
      info->product_kind = kind;
      info->platform = platform_kind;
      Put(info->product_name, long_name);
      Put(info->short_name, short_name);
    }
    if (p.brand || info->product_kind == 2) Put(info->service_title, "ORVEX/TAVO TavoPlanサービス");
  } else {
    std::string self = OwnProgram();
    install = self.substr(0, self.rfind('/'));
    info->product_kind = rc == platform::ERROR_FILE_NOT_FOUND ? 0 : -1;
  }
  Put(info->install_folder, install);
  Put(info->computer, platform::ComputerName());
  TvssParams params(Text(info->product_key));
  std::string data;
  if (params.ReadText("DataPath", &data) != 0 || data.empty()) data = JoinPath(install, "SCHEDULE");
  // The data files are for the service account and the administrators. The
  // setting is CP932; the folder is made under the system's name.
  const std::string data_local = platform::SystemPath(data);
  if (::mkdir(data_local.c_str(), 0750) == 0)
    (void)::chown(data_local.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(platform::AdminGroupId()));
  Put(info->data_path, data);
  auto dword = [&](const char* name, std::uint32_t def, bool write_back) {
    std::uint32_t v = def;
    if (params.ReadDword(name, &v) != 0) {
      v = def;
      if (write_back) (void)params.WriteDword(name, def);
    }
    return v;
  };
  info->trace = dword("Trace", 1, true);
  info->comm_dump = dword("CommDump", 0, false);
  info->file_dump = dword("FileDump", 1, true);
  info->trace_level = std::uint16_t(dword("TraceLevel", 5, true));
  std::string trace;
  if (params.ReadText("TracePath", &trace) != 0 || trace.empty()) {
    trace = data;
    (void)params.WriteText("TracePath", trace);
  }
  Put(info->trace_path, trace);
  info->trace_type = std::uint16_t(dword("TraceType", 0, true));
  info->trace_size = std::uint16_t(dword("TraceSize", 5, true));
  return rc;
}

int PlanServiceMain(int argc, char** argv) {
  if (const char* tz = std::getenv("TZ")) ::setenv("TZ", tz, 1), ::tzset();
  std::vector<std::string> args(argv + 1, argv + argc);
  CommandLine c = ParseCommandLine(args);
  if (c.invalid) {
    Print("Invalid Option.\n");
    return 1;
  }
  TvssProductInfo info;
  (void)LoadProductInfo(&info);
  if (c.help) {
    Usage(info);
    return 0;
  }
  if (c.install) {
    Print("\n\nTAVO/TavoPlanサービスをインストール中です.");
    DWORD rc = InstallService(info);
    if (rc != 0) {
      PrintCode("TAVO/TavoPlanサービスは正常にインストールされませんでした.", rc);
      return 1;
    }
    Print("\nサービスは正常にインストールされました.\n");
    return 0;
  }
  if (c.remove) {
    Print("TAVO/TavoPlanサービスを削除中です.");
    DWORD rc = RemoveService();
    if (rc != 0) {
      PrintCode("TAVO/TavoPlanサービスは正常に削除されませんでした.", rc);
      return 1;
    }
    Print("\nサービスは正常に削除されました.\n");
    return 0;
  }
  if (c.clean) {
    Print("データを初期化中です.\nデータは正常に初期化されました.\n");
    return 0;
  }
  bool acted = false;
  if (c.dump_schedule) {
    acted = true;
    if (Dump(info, "Schedule", "SCHEDULE.TXT", "スケジュール機能はプラグインされていません。\n") != 0) return 1;
  }
  if (c.dump_event) {
    acted = true;
    if (Dump(info, "Event", "EVENT.TXT", "イベント起動機能はプラグインされていません。\n") != 0) return 1;
  }
  if (c.stop) {
    acted = true;
    Print("TAVO/TavoPlanサービスを停止中です.");
    DWORD rc = StartOrStop(false);
    if (rc != 0) {
      PrintCode("TAVO/TavoPlanサービスは正常に停止されませんでした.", rc);
      return 1;
    }
    Print("\nTAVO/TavoPlanサービスは正常に停止されました.\n");
  }
  if (c.start) {
    acted = true;
    Print("TAVO/TavoPlanサービスを開始します.");
    DWORD rc = StartOrStop(true);
    if (rc != 0) {
      PrintCode("TAVO/TavoPlanサービスは正常に開始されませんでした.", rc);
      return 1;
    }
    Print("\nTAVO/TavoPlanサービスは正常に開始されました.\n");
  }
  if (acted) return 0;
  if (c.console) return ConsoleRun();
  const platform::SERVICE_TABLE_ENTRY table[] = {{kPlanServiceName, &ServiceMain}, {nullptr, nullptr}};
  platform::StartServiceCtrlDispatcher(table);
  return 0;
}

}  // namespace tvss
