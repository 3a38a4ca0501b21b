#include "services/tvopsvc/service/service_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/text/text.h"
#include "services/tvopsvc/service/main_manager.h"
#include "services/tvopsvc/service/report.h"
#include "services/tvopsvc/service/service_log.h"
#include "services/tvopsvc/service/trace.h"
#include "services/tvopsvc/service/version.h"

namespace opsvc {

std::atomic<DWORD> CurrentServiceState{kStateStopped};

namespace {

constexpr char kRequiredVersion[] = "07.20";

std::mutex g_status_mu;
ServiceStatus g_status;
DWORD g_saved_error = 0;
ScmPort* g_port = nullptr;

// Reports a state; false when the manager refused it (the error is kept,
// reported and the stop event signalled).
bool Report(DWORD state, DWORD win32_exit, DWORD specific, DWORD check_point, DWORD wait_hint) {
  ServiceStatus s;
  {
    std::lock_guard<std::mutex> lock(g_status_mu);
    g_status.state = state;
    g_status.controls = state == kStateStartPending ? 0 : 7;
    g_status.win32_exit = win32_exit;
    g_status.specific_exit = specific;
    g_status.check_point = check_point;
    g_status.wait_hint = wait_hint;
    s = g_status;
  }
  CurrentServiceState = state;
  DWORD rc = Scm().SetStatus(s);
  if (rc == 0) return true;
  {
    std::lock_guard<std::mutex> lock(g_status_mu);
    g_saved_error = rc;
  }
  char text[64];
  std::snprintf(text, sizeof text, "TAVO SERVICE error: %u", rc);
  ReportEventDirect(Property().values().short_name, kEventError, 0, {kDisplayName, text, "SetServiceStatus"});
  ServiceLog("SERVICE FAILURE CODE = %d(0x%x)", static_cast<int>(rc), rc);
  Controller().SignalStop();
  return false;
}

// The lock file that only one operation service of a machine holds, for
// the life of its process (the kernel drops it when the process ends).
int g_instance_fd = -1;
bool g_console_refused = false;

// True when the process runs as the service account (a running service);
// a lock of any other process, or of an open file description (no process
// to name), is no service's.
// Both its real and effective user count: a user's process that runs a
// set-user-ID program keeps its locks and its real user.
bool HeldByServiceAccount(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(proc.c_str(), "re");
  if (f == nullptr) return false;
  char line[256];
  bool service = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long real = 0, effective = 0;
    if (std::sscanf(line, "Uid: %lu %lu", &real, &effective) == 2) {
      service = platform::IsServiceAccount(static_cast<uid_t>(real)) &&
                platform::IsServiceAccount(static_cast<uid_t>(effective));
      break;
    }
  }
  std::fclose(f);
  return service;
}

}  // namespace

DWORD ClaimSingleInstance(std::string* message) {
  if (g_instance_fd >= 0) return 0;
  const std::string run = platform::MachineRoot() + "/run";
  ::mkdir(run.c_str(), 0755);
  const std::string path = run + "/tvopsvc.lock";
  // The file is the service account's alone: whoever can open a file can
  // hold a lock on it, and a lock no service holds would keep every later
  // service from starting. One such lock found (on a file an older
  // release made open to all, opened before it was made private) is the
  // file's end: a new one takes its name.
  platform::UniqueFd fd;
  for (int attempt = 0; !fd.ok(); ++attempt) {
    if (attempt == 5) {
      if (message) *message = path + " is held by a process that is no operation service";
      return platform::ERROR_ACCESS_DENIED;
    }
    platform::UniqueFd f(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!f.ok()) {
      DWORD e = platform::Win32FromErrno(errno);
      if (message) *message = "cannot open " + path + ": " + std::strerror(errno);
      return e;
    }
    struct stat st {};
    // A file another user made first is never taken for ours.
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
      if (message) *message = path + " is not the service's own lock file";
      return platform::ERROR_ACCESS_DENIED;
    }
    // A lock of this process (fcntl), not of the open file: the processes
    // the service forks (keepers of its jobs that may outlive it) never
    // hold it, so a service that was killed can be started again at once.
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (::fcntl(f.get(), F_SETLK, &lk) == 0) {
      if ((st.st_mode & 077) == 0) {
        fd = std::move(f);
        break;
      }
      // Ours, but open to others: not kept.
    } else {
      struct flock holder {};
      holder.l_type = F_WRLCK;
      holder.l_whence = SEEK_SET;
      pid_t pid = ::fcntl(f.get(), F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK ? holder.l_pid : 0;
      if (pid > 0 && HeldByServiceAccount(pid)) {
        if (message) {
          *message = "the operation service already runs on this machine (process " + std::to_string(pid) +
                     "); this instance does not start";
        }
        return platform::ERROR_SERVICE_ALREADY_RUNNING;
      }
      if (pid == 0) continue;  // let go meanwhile
    }
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
        ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      DWORD e = platform::Win32FromErrno(errno);
      if (message) *message = "cannot replace " + path + ": " + std::strerror(errno);
      return e;
    }
  }
  std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) == 0) {
    [[maybe_unused]] ssize_t w = ::pwrite(fd.get(), text.data(), text.size(), 0);
  }
  g_instance_fd = fd.release();
  return 0;
}

namespace {

DWORD CurrentState() {
  std::lock_guard<std::mutex> lock(g_status_mu);
  return g_status.state;
}

}  // namespace

ScmPort* DefaultScmPort();  // scm_port.cpp

ScmPort& Scm() { return g_port != nullptr ? *g_port : *DefaultScmPort(); }

void SetScm(ScmPort* port) { g_port = port; }

ServiceStatus LastServiceStatus() {
  std::lock_guard<std::mutex> lock(g_status_mu);
  return g_status;
}

DWORD InstallationGateCode(const ServiceProperty& property) {
  const ServiceValues& p = property.values();
  if (p.install_error != 0) return 100000 + p.install_error;
  if (p.install_kind == 0) return 110000;
  if (p.install_kind == -1) return 120000;
  return 0;
}

void ServiceControlHandler(DWORD control) {
  MainManager& m = Controller();
  DWORD state = CurrentState();
  switch (control) {
    case kControlStop:
    case kControlShutdown:
      Report(kStateStopPending, 0, 0, 1, 10000);
      ServiceLog(control == kControlStop ? "SERVICE STOP PENDING" : "SERVICE SHUTDOWN");
      TraceWrite(control == kControlStop ? "[ServiceControl] サービス停止要求(SERVICE_CONTROL_STOP)"
                                         : "[ServiceControl] サービス停止要求(SERVICE_CONTROL_SHUTDOWN)");
      m.SignalStop();
      return;
    default: break;
  }
  DWORD next = kStateRunning;
  switch (control) {
    case kControlPause:
      TraceWrite("[ServiceControl] サービス中断要求(SERVICE_CONTROL_PAUSE)");
      if (state == kStateRunning) {
        ServiceLog("SERVICE PAUSED");
        next = kStatePaused;
      }
      break;
    case kControlContinue:
      TraceWrite("[ServiceControl] サービス継続要求(SERVICE_CONTROL_CONTINUE)");
      if (state == kStatePaused) ServiceLog("SERVICE RUNNING");
      break;
    case kControlNormal:
      m.SetMode(kModeNormal);
      TraceWrite("[ServiceControl] サービス停止要求(TVLK_CTLID_NORMAL)");
      ServiceLog("NORMAL MODE");
      break;
    case kControlFailover:
      m.SetMode(kModeFailover);
      TraceWrite("[ServiceControl] フェールオーバ要求(TVLK_CTLID_FAILOVER)");
      ServiceLog("FAILOVER");
      break;
    default: break;
  }
  // Once a stop is under way the service never claims to run again: the
  // control is traced and logged, and the state stays what it is.
  if (state == kStateStopPending || state == kStateStopped) {
    Report(state, 0, 0, state == kStateStopPending ? 1 : 0, state == kStateStopPending ? 10000 : 0);
    return;
  }
  Report(next, 0, 0, 0, 0);
}

void ServiceMain(int argc, char** argv) {
  const ServiceValues& p = Property().values();
  ServiceLog("----- %s Ver %s -----", p.product_name.c_str(), p.product_version.c_str());
  ServiceLog("SERVICE START PENDING");
  DWORD mode = kModeNormal;
  if (argc > 1) {
    // The parameters come in the system's spelling; the log is CP932.
    for (int i = 0; i < argc; ++i) ServiceLog("START PARAM[%d] = %s", i, platform::Cp932FromSystem(argv[i]).c_str());
    if (platform::EqualsNoCase(argv[1], "Quorin")) mode = kModeFailover;
  }
  ServiceLog(mode == kModeFailover ? "Quorin MODE" : "NORMAL MODE");
  {
    std::lock_guard<std::mutex> lock(g_status_mu);
    g_saved_error = 0;
    g_status = ServiceStatus{};
  }
  if (!Scm().RegisterHandler(ServiceControlHandler)) {
    ServiceLog("SERVICE STOPPED");
    return;
  }
  DWORD type = 0;
  {
    std::lock_guard<std::mutex> lock(g_status_mu);
    g_status.type = Scm().QueryServiceType(&type) == 0 ? (0x10 | (type & 0x100)) : 0x110;
  }
  bool go = Report(kStateStartPending, 0, 0, 1, 10000);
  if (go) {
    DWORD gate = InstallationGateCode(Property());
    if (gate != 0) {
      Report(kStateStopped, platform::ERROR_SERVICE_SPECIFIC_ERROR, gate, 0, 0);
      return;
    }
    go = Report(kStateStartPending, 0, 0, 2, 10000) &&
         CheckInstalledVersion(1, p.product_key, kRequiredVersion, p.product_name, p.short_name);
  }
  std::string refusal;
  if (go && ClaimSingleInstance(&refusal) != 0) {
    ServiceLog("SERVICE NOT STARTED: %s", platform::Cp932FromSystem(refusal).c_str());
    std::fprintf(stderr, "tvopsvc: %s\n", refusal.c_str());
    Report(kStateStopped, platform::ERROR_SERVICE_ALREADY_RUNNING, 0, 0, 0);
    ServiceLog("SERVICE STOPPED");
    return;
  }
  if (go) {
    Controller().Start(mode);
    // Running is reported once the parts are up and the API accepts, not
    // while the controller still starts them: a caller that sees the
    // service running (a failover's client) must be able to submit.
    for (DWORD check = 3; !Controller().WaitStarted(5000); ++check) Report(kStateStartPending, 0, 0, check, 10000);
    if (!Controller().ended() && Report(kStateRunning, 0, 0, 0, 0)) {
      ServiceLog("SERVICE RUNNING");
      while (!Controller().Wait(10000)) Report(kStateStopPending, 0, 0, 1, 10000);
    } else {
      Controller().Wait(platform::kInfinite);
    }
  }
  DWORD saved;
  {
    std::lock_guard<std::mutex> lock(g_status_mu);
    saved = g_saved_error;
  }
  Report(kStateStopped, saved, 0, 0, 0);
  ServiceLog("SERVICE STOPPED");
}

void ConsoleRun() {
  const ServiceValues& p = Property().values();
  ServiceLog("----- %s Ver %s -----", p.product_name.c_str(), p.product_version.c_str());
  // A second service on a machine would check the live job log, mark its
  // running jobs as lost and stop the live service through the shared stop
  // event: it refuses before it touches anything.
  std::string refusal;
  if (ClaimSingleInstance(&refusal) != 0) {
    ServiceLog("SERVICE NOT STARTED: %s", platform::Cp932FromSystem(refusal).c_str());
    std::fprintf(stderr, "tvopsvc: %s\n", refusal.c_str());
    std::fflush(stderr);
    g_console_refused = true;
    return;
  }
  if (!CheckInstalledVersion(1, p.product_key, kRequiredVersion, p.product_name, p.short_name)) {
    ServiceLog("SERVICE STOPPED");
    return;
  }
  if (Controller().Start(kModeNormal) != 0) return;
  ServiceLog("SERVICE RUNNING");
  Controller().Wait(platform::kInfinite);
  ServiceLog("SERVICE STOPPED");
}

void SendServiceControl(DWORD code) {
  std::string failed;
  DWORD rc = Scm().SendControl(code, &failed);
  if (rc == 0) return;
  std::printf("%s failed - %s\n", failed.c_str(), ControlFailureText(platform::SystemMessage(rc), rc).c_str());
  std::fflush(stdout);
}

std::string ControlFailureText(std::string message, DWORD code) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  // The text and " (0x%x)" share a 256-byte buffer: a message too long for
  // it gives no text at all.
  if (message.size() + 14 > 256) return std::string();
  char tail[16];
  std::snprintf(tail, sizeof tail, " (0x%x)", code);
  return message + tail;
}

int RunCommandLine(int argc, char** argv) {
  if (argc > 1 && (argv[1][0] == '-' || argv[1][0] == '/')) {
    std::string rest = argv[1] + 1;
    for (int i = 2; i < argc; ++i) rest += std::string(" ") + argv[i];
    if (platform::EqualsNoCase(rest, "console")) {
      ConsoleRun();
      if (g_console_refused) return 3;
    } else if (platform::EqualsNoCase(rest, "normal")) {
      SendServiceControl(kControlNormal);
    } else if (platform::EqualsNoCase(rest, "failover")) {
      SendServiceControl(kControlFailover);
    }
    return 0;
  }
  DWORD rc = Scm().RunDispatcher([](int ac, char** av) { ServiceMain(ac, av); });
  (void)rc;
  return 0;
}

}  // namespace opsvc
