// Engine start-up, settings, trace log, clock and free-memory checks.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>

#include "libs/common/records/names.h"
#include "platform/base/admin_file.h"
#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/hostlink/transport.h"
#include "platform/ini/ini.h"
#include "platform/path/path.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "services/tvrunner/engine.h"
#include "services/tvrunner/nqs.h"

namespace runner {

const char kEngineName[] = "ジョブ制御";

namespace {

ControlBlock* g_cb = nullptr;

struct SettingEntry {
  const char* name;
  std::atomic<DWORD> Settings::*member;
  bool server;
};

#define TV_S(name, server) \
  { #name, &Settings::name, server }
const SettingEntry kSettings[] = {
    TV_S(TavoJobControlDebugMode, false),
    TV_S(RouteOfJobInfoSend, false),
    TV_S(MinimamFreeMemoryOfJobExec, false),
    TV_S(MinimamFreeMemoryPerOfJobExec, false),
    TV_S(TypeOfJobPerformance, false),
    TV_S(RetryCountOfSchJobCheck, false),
    TV_S(RetryIntervalOfSchJobCheck, false),
    TV_S(RetryCountOfJobCheck, false),
    TV_S(RetryIntervalOfJobCheck, false),
    TV_S(RetryCountOfJobStatusSend, false),
    TV_S(RetryIntervalMinOfJobStatusSend, false),
    TV_S(RetryIntervalMaxOfJobStatusSend, false),
    TV_S(RetryCountMaxOfJobStatusSend, false),
    TV_S(RetryCountMaxOfCheckDirectory, false),
    TV_S(RetryIntervalOfCheckDirectory, false),
    TV_S(CheckOfFreeSpace, false),
    TV_S(RetryMaxCountOfGetJobStatus, false),
    TV_S(RetryStartIntervalOfGetJobStatus, false),
    TV_S(TimeOutOfJobStatusReply, false),
    TV_S(MaxOfJobLevel, true),
    TV_S(ShowWindowOfGUI, true),
    TV_S(UseOfDMOnCUI, true),
    TV_S(UseOfDMOnGUI, true),
    TV_S(CheckCodeOfExecuteError, true),
    TV_S(CheckCodeOfThrowError, true),
    TV_S(CheckCodeOfTerminateError, true),
    TV_S(QueueControlOfJobBox, true),
    TV_S(IntervalOfJobStatus, true),
    TV_S(IntegrateStdout, true),
    TV_S(CreateConsole, true),
    TV_S(StdoutDirectoryCheckInterval, true),
    TV_S(StdoutDirectoryFreeSpace, true),
    TV_S(TimeLimitCheckInterval, true),
    TV_S(SumJobInfo, true),
    TV_S(LimitOfRepeatJob, true),
    TV_S(ChildJobRetryInfo, true),
    TV_S(NoChangeBoxCurrentDir, true),
    TV_S(KindOfJobMemInfo, true),
    TV_S(StdoutPriority, true),
    TV_S(JobErrorMode, true),
    TV_S(JobDesktop, true),
    TV_S(UNCToLocalPath, true),
    TV_S(EventlogReport, true),
    TV_S(VerTavoRunJobNet, true),
};
#undef TV_S

std::string InitInfoKey() { return ProductKey() + "\\" + common::kRegInitInfo; }

bool ServerIsLocal(const std::string& server) { return server.empty() || platform::IsOwnMachineName(server); }

// Opens TVOPSVC\INITINFO of the server's registry (the local one when the
// server is this machine).
bool OpenServerInitInfo(const std::string& server, platform::RegKey* key) {
  if (ServerIsLocal(server)) {
    return key->Open(platform::RegRoot::LocalMachine, InitInfoKey()) == platform::ERROR_SUCCESS;
  }
  platform::RegKey root;
  if (platform::ConnectRegistry(server, platform::RegRoot::LocalMachine, &root) != platform::ERROR_SUCCESS) {
    return false;
  }
  return key->Open(root, InitInfoKey()) == platform::ERROR_SUCCESS;
}

void ReadGroup(const platform::RegKey& key, Settings* s, bool server) {
  if (server) {
    // The older form of ShowWindowOfCUI, which wins when both exist.
    DWORD dos = 0;
    if (key.GetDword("DosApMode", &dos) == platform::ERROR_SUCCESS) {
      if (dos == 0) s->ShowWindowOfCUI = 1;
      if (dos == 1) s->ShowWindowOfCUI = 2;
    }
    DWORD v = 0;
    if (key.GetDword("ShowWindowOfCUI", &v) == platform::ERROR_SUCCESS) s->ShowWindowOfCUI = v;
  }
  for (const auto& e : kSettings) {
    if (e.server != server) continue;
    DWORD v = 0;
    if (key.GetDword(e.name, &v) == platform::ERROR_SUCCESS) (s->*e.member) = v;
  }
  if (!server) {
    if (s->RetryMaxCountOfGetJobStatus == 0) s->RetryMaxCountOfGetJobStatus = 10;
    if (s->RetryStartIntervalOfGetJobStatus == 0) s->RetryStartIntervalOfGetJobStatus = 500;
  } else if (s->VerTavoRunJobNet > 1) {
    s->VerTavoRunJobNet = 1;
  }
}

// Trace file state, under the trace lock.
int g_trace_fd = -1;
off_t g_trace_pos = 0;

void WriteBanner();

// The trace file lies in a folder every user may write to: a link or a file
// that someone else made first is never written through; it is replaced by
// a file of the engine's own, which only the engine's account may read.
int OpenTraceFile(const std::string& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    platform::UniqueFd old(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (old.ok()) {
      const int fd = old.get();
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1) {
        if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return -1;
        int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        return old.release();
      }
      old = platform::UniqueFd();
      ::unlink(path.c_str());
    } else if (errno == ELOOP || errno == ENXIO || errno == EISDIR) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    } else if (errno != ENOENT) {
      return -1;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      (void)::fchmod(fd, 0600);  // whatever the umask
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

ControlBlock* Cb() { return g_cb; }

std::string ProductKey() { return platform::ProductKeyPath(); }

std::string Fmt(const char* format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

void SleepMs(DWORD ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

LONG TvNow() { return static_cast<LONG>(::time(nullptr)); }

DWORD Gcd(DWORD a, DWORD b) {
  while (b != 0) {
    DWORD t = a % b;
    a = b;
    b = t;
  }
  return a;
}

void TvSetDefaultSettings(ControlBlock* cb) {
  Settings& s = cb->settings;
  // The defaults are the members' initial values; the control block is new.
  platform::RegKey key;
  if (OpenServerInitInfo(cb->server_name, &key)) ReadGroup(key, &s, true);
  platform::RegKey local;
  if (local.Open(platform::RegRoot::LocalMachine, InitInfoKey()) == platform::ERROR_SUCCESS) {
    ReadGroup(local, &s, false);
    std::string interp;
    if (local.GetString("CommandInterpreter", &interp) == platform::ERROR_SUCCESS && !interp.empty()) {
      cb->command_interpreter = interp;
    }
  }
  cb->trace_mode = s.TavoJobControlDebugMode.load();
}

// Runs fn's reads of the local registry as one look-up (the product key,
// the key and each value would otherwise be one each); a remote server's
// registry is read as it comes, outside the local store's lock.
static DWORD ReadAsOne(const std::string& server, const std::function<DWORD()>& fn) {
  return ServerIsLocal(server) ? platform::RegistryRead(fn) : fn();
}

// The parameters each job start refreshes, as last read from this
// machine's registry, and the registry's stamp taken before that read.
struct RefreshedParameters {
  std::string stamp;
  bool opened = false;
  DWORD cui = 0, gui = 0, mode = 0;
  bool has_cui = false, has_gui = false;
};

void TvRefreshParameters() {
  ControlBlock* cb = Cb();
  if (!cb) return;
  std::lock_guard<std::mutex> lock(cb->settings_lock);
  // Read again only when the registry was written since the last read (a
  // remote server's registry always).
  static RefreshedParameters* kept = new RefreshedParameters();  // under settings_lock
  const std::string stamp = ServerIsLocal(cb->server_name) ? platform::RegistryStamp() : std::string();
  if (stamp.empty() || stamp != kept->stamp) {
    RefreshedParameters now;
    ReadAsOne(cb->server_name, [&]() -> DWORD {
      // May run again whole: every result is set afresh.
      now = RefreshedParameters();
      platform::RegKey key;
      now.opened = OpenServerInitInfo(cb->server_name, &key);
      if (!now.opened) return platform::ERROR_SUCCESS;
      now.has_cui = key.GetDword("UseOfDMOnCUI", &now.cui) == platform::ERROR_SUCCESS;
      now.has_gui = key.GetDword("UseOfDMOnGUI", &now.gui) == platform::ERROR_SUCCESS;
      if (key.GetDword(common::kRegValueJobControlDebugMode, &now.mode) != platform::ERROR_SUCCESS) {
        now.mode = 0;
      }
      return platform::ERROR_SUCCESS;
    });
    now.stamp = stamp;
    *kept = now;
  }
  if (!kept->opened) return;
  if (kept->has_cui) cb->settings.UseOfDMOnCUI = kept->cui;
  if (kept->has_gui) cb->settings.UseOfDMOnGUI = kept->gui;
  DWORD mode = kept->mode;
  DWORD old = cb->trace_mode.exchange(mode);
  cb->settings.TavoJobControlDebugMode = mode;
  if (old == 0 && mode != 0) WriteBanner();
}

void TvReadQueueRetrySettings(JobOption* opt) {
  opt->exec_retry_count = 5;
  opt->exec_retry_interval = 60000;
  if (opt->queue_name.empty()) return;
  // Each queue's settings as last read, while the registry is not written.
  struct Kept {
    DWORD count, interval;
  };
  static std::mutex* mu = new std::mutex();  // lives for the process
  static std::string* kept_stamp = new std::string();
  static std::map<std::string, Kept>* kept = new std::map<std::string, Kept>();
  const std::string stamp = platform::RegistryStamp();
  if (!stamp.empty()) {
    std::lock_guard<std::mutex> lock(*mu);
    if (stamp != *kept_stamp) {
      kept->clear();
      *kept_stamp = stamp;
    }
    auto it = kept->find(opt->queue_name);
    if (it != kept->end()) {
      opt->exec_retry_count = it->second.count;
      opt->exec_retry_interval = it->second.interval;
      return;
    }
  }
  DWORD count = 5, interval = 60000;
  (void)platform::RegistryRead([&]() -> DWORD {
    count = 5;
    interval = 60000;
    platform::RegKey key;
    std::string path = ProductKey() + "\\" + common::kRegJobQueue + "\\" + opt->queue_name;
    if (key.Open(platform::RegRoot::LocalMachine, path) != platform::ERROR_SUCCESS) {
      return platform::ERROR_SUCCESS;
    }
    DWORD v = 0;
    if (key.GetDword("ExecErrorRetryCount", &v) == platform::ERROR_SUCCESS) count = v;
    if (key.GetDword("ExecErrorRetryInterval", &v) == platform::ERROR_SUCCESS) interval = v * 60000;
    return platform::ERROR_SUCCESS;
  });
  opt->exec_retry_count = count;
  opt->exec_retry_interval = interval;
  if (!stamp.empty()) {
    std::lock_guard<std::mutex> lock(*mu);
    // Kept only under the stamp taken before the read; a queue name never
    // seen grows the list, so it is bounded.
    if (stamp == *kept_stamp) {
      if (kept->size() >= 1024) kept->clear();
      (*kept)[opt->queue_name] = Kept{count, interval};
    }
  }
}

// ---- trace ----

bool TvWriteTraceLine(const char* text) {
  ControlBlock* cb = Cb();
  if (!cb || cb->work_folder.empty()) return false;
  if (g_trace_fd < 0) {
    std::string path = platform::JoinPath(cb->work_folder, common::kFileRunnerLog);
    g_trace_fd = OpenTraceFile(path);
    if (g_trace_fd < 0) return false;
    g_trace_pos = 0;
  }
  std::string ini = platform::JoinPath(cb->install_folder, "TVRUNNER.INI");
  platform::UINT mb = platform::GetPrivateProfileInt("Debug", "Trace_Size", 0, ini.c_str());
  if (mb == 0) mb = 10;
  if (g_trace_pos >= static_cast<off_t>(mb) * 1024 * 1024) g_trace_pos = 0;
  char line[287];
  std::memset(line, 0, sizeof line);
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm lt{};
  ::localtime_r(&ts.tv_sec, &lt);
  std::snprintf(line, 27, "<%04u/%02u/%02u %02u:%02u:%02u:%03u> ", static_cast<unsigned>(lt.tm_year + 1900),
                static_cast<unsigned>(lt.tm_mon + 1), static_cast<unsigned>(lt.tm_mday),
                static_cast<unsigned>(lt.tm_hour), static_cast<unsigned>(lt.tm_min), static_cast<unsigned>(lt.tm_sec),
                static_cast<unsigned>(ts.tv_nsec / 1000000));
  size_t n = std::strlen(text);
  if (n > 260) n = 260;
  std::memcpy(line + 26, text, n);
  line[286] = '\n';
  if (::pwrite(g_trace_fd, line, sizeof line, g_trace_pos) != static_cast<ssize_t>(sizeof line)) {
    return false;
  }
  g_trace_pos += static_cast<off_t>(sizeof line);
  return true;
}

void TvTrace(DWORD level, const char* format, ...) {
  ControlBlock* cb = Cb();
  if (!cb) return;
  DWORD mode = cb->trace_mode;
  if (mode == 0 || (mode & level) != level) return;
  std::lock_guard<std::mutex> lock(cb->trace_lock);
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  // Names, commands and paths of jobs and peers are shown, never obeyed: a
  // line feed of theirs would forge a line of the trace.
  TvWriteTraceLine(platform::TerminalSafe(buf).c_str());
}

namespace {

void WriteBanner() {
  ControlBlock* cb = Cb();
  std::string module = platform::ModulePath(reinterpret_cast<const void*>(&WriteBanner));
  struct stat st {};
  if (module.empty() || ::stat(module.c_str(), &st) != 0) return;
  tm lt{};
  if (!::localtime_r(&st.st_mtim.tv_sec, &lt)) return;
  static const char* const kDays[] = {"日", "月", "火", "水", "木", "金", "土"};
  char buf[300];
  std::snprintf(buf, sizeof buf,
                "\n\n\n******  ジョブ制御 実行開始 [ModuleTime:%04u/%02u/%02u(%s) "
                "%02u:%02u:%02u.%04u]  ******\n",
                static_cast<unsigned>(lt.tm_year + 1900), static_cast<unsigned>(lt.tm_mon + 1),
                static_cast<unsigned>(lt.tm_mday), kDays[lt.tm_wday % 7], static_cast<unsigned>(lt.tm_hour),
                static_cast<unsigned>(lt.tm_min), static_cast<unsigned>(lt.tm_sec),
                static_cast<unsigned>(st.st_mtim.tv_nsec / 1000000));
  std::lock_guard<std::mutex> lock(cb->trace_lock);
  TvWriteTraceLine(buf);
}

}  // namespace

// ---- free memory ----

DWORD FreeMemoryPercent(std::uint64_t available, std::uint64_t total) {
  if (total == 0) return 0;
  if (available >= total) return 100;
  // The share in use is what the system reports as its memory load.
  return 100 - static_cast<DWORD>((total - available) * 100 / total);
}

namespace {

bool FreeMemory(std::uint64_t* available, DWORD* percent) {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return false;
  std::uint64_t total = static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
  std::uint64_t avail = static_cast<std::uint64_t>(si.freeram + si.bufferram) * si.mem_unit;
  if (FILE* f = std::fopen("/proc/meminfo", "re")) {
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
      unsigned long long kb = 0;
      // The third line: the rest of the file is not needed.
      if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
        avail = kb * 1024;
        break;
      }
    }
    std::fclose(f);
  }
  *available = avail;
  *percent = FreeMemoryPercent(avail, total);
  return true;
}

bool EnoughMemory(const char* tag) {
  ControlBlock* cb = Cb();
  // A limit of 0 is never undercut, and the answer needs both undercut:
  // nothing is read unless the figure is traced.
  const DWORD mode = cb->trace_mode;
  const bool traced = mode != 0 && (mode & kTraceFlow) == kTraceFlow;
  if (!traced && (cb->settings.MinimamFreeMemoryOfJobExec == 0 || cb->settings.MinimamFreeMemoryPerOfJobExec == 0)) {
    return true;
  }
  std::uint64_t avail = 0;
  DWORD percent = 0;
  if (!FreeMemory(&avail, &percent)) return true;
  TvTrace(kTraceFlow, "[%s] 空きメモリ容量：%llu bytes", tag, static_cast<unsigned long long>(avail));
  return !(avail < cb->settings.MinimamFreeMemoryOfJobExec && percent < cb->settings.MinimamFreeMemoryPerOfJobExec);
}

}  // namespace

bool CheckFreeMemory() { return EnoughMemory("CheckFreeMemory"); }

bool CheckFreeMemory2(JobEnvironment* env) {
  bool ok = EnoughMemory("CheckFreeMemory2");
  if (!ok && env) env->error = kErrNoMemory;
  return ok;
}

// ---- event log ----

void TvReportEvent(unsigned short type, DWORD id, const std::vector<std::string>& strings, const void* data,
                   DWORD size) {
  static std::mutex lock;
  static platform::EventSource source;
  std::lock_guard<std::mutex> guard(lock);
  if (!source.valid() && source.Register("", "TAVO") != platform::ERROR_SUCCESS) return;
  source.Report(type, 0, id, strings, data, size);
}

// ---- start ----

namespace {

void DeleteStaleEnvFiles(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() < 7 || name.compare(0, 3, common::kEnvFilePrefix) != 0) continue;
    std::string ext = name.substr(name.size() - 4);
    if (!platform::EqualsNoCase(ext, ".tmp")) continue;
    std::string path = platform::JoinPath(folder, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
  ::closedir(d);
}

}  // namespace

bool InitializeEngine(DWORD* nqs_flag) {
  if (g_cb) {
    if (nqs_flag) *nqs_flag = g_cb->nqs_open ? 1 : 0;
    return true;
  }
  std::srand(static_cast<unsigned>(::time(nullptr)));
  // Pipes and registries of other machines (the control pipes of other
  // engines, the server's status pipe and settings) are reached through
  // hostd there. The engine's copy of the platform layer is its own, so it
  // installs the remote transports itself.
  hostd::InstallRemoteTransports();
  auto* cb = new ControlBlock();
  // The installation folder is the product key's PathName; without one, the
  // folder of the engine's own module.
  std::string install = platform::InstallFolder();
  if (install.empty()) {
    install = std::string(platform::FolderPart(platform::ModulePath(reinterpret_cast<const void*>(&InitializeEngine))));
  }
  install = platform::ToSlashes(install);
  if (!install.empty() && install.back() != '/') install += '/';
  cb->install_folder = install;
  if (!install.empty()) {
    char buf[64] = {0};
    std::string ini = platform::JoinPath(install, common::kIniSuite);
    platform::GetPrivateProfileString(common::kIniSectionControl, common::kIniKeyServerName, "", buf, 18, ini.c_str());
    cb->server_name = buf;
    std::string work = install + "TEMP";
    struct stat st {};
    if (::stat(work.c_str(), &st) != 0) {
      // Submitters write their environment files here: writable by all,
      // each file removable only by its owner.
      if (::mkdir(work.c_str(), 01777) == 0) ::chmod(work.c_str(), 01777);
    }
    cb->work_folder = (::stat(work.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? work : install;
  }
  cb->computer_name = platform::ComputerName();
  // Only the engine and the services use it: a file others could open
  // would let any account keep an old one alive for the next engine.
  platform::SyncSecurity sec;
  sec.mode = 0600;
  cb->retry_event = platform::CreateEvent(true, true, common::kEventTvctlRetry, &sec);
  if (!cb->retry_event) {
    delete cb;
    return false;
  }
  TvSetDefaultSettings(cb);
  cb->saved_env = SystemEnvironment();
  g_cb = cb;
  cb->control_thread = std::thread(TvControlPipeThread);
  cb->control_thread.detach();
  if (!install.empty()) {
    DeleteStaleEnvFiles(install);
    DeleteStaleEnvFiles(cb->work_folder);
  }
  if (cb->trace_mode != 0) WriteBanner();
  // The batch-queue linkage (services/tvrunner/nqs.cpp); without it the engine runs
  // every other job.
  cb->nqs_open = OpenNqsLinkage();
  if (nqs_flag) *nqs_flag = cb->nqs_open ? 1 : 0;
  return true;
}

}  // namespace runner
