// Settings of the event functions and of the transport's retries, the
// machine-wide event sequence counter and the event trace file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "libs/TAVO/exports.h"
#include "libs/TAVO/tavo.h"
#include "libs/common/records/names.h"
#include "platform/base/admin_file.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"

using namespace tavo;

namespace {

// TAVO.INI first; a missing key (or -1) falls through to TVOPSVC.INI, then
// to the default.
DWORD ReadInt(std::string_view section, std::string_view key, DWORD def) {
  DWORD v = IniInt(SuiteIniPath(), section, key, -1);
  if (v != 0xFFFFFFFFu) return v;
  std::string opsvc = OpsvcIniPath();
  if (!opsvc.empty()) {
    v = IniInt(opsvc, section, key, -1);
    if (v != 0xFFFFFFFFu) return v;
  }
  return def;
}

DWORD MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<DWORD>(ts.tv_sec * 1000ull + ts.tv_nsec / 1000000);
}

// The counter and trace mutexes are the service account's own objects: a
// mutex any user could open is one any user could hold, and every other
// user's send would then wait out its time-outs. Other accounts cannot
// write the counter anyway (the registry is the administrators'), and
// their trace lines are single appending writes that never interleave;
// they go on without the mutexes, at once.
const platform::SyncSecurity kServiceObjects{0600};

platform::Mutex OpenServiceMutex(const char* name) {
  platform::Mutex m = platform::OpenMutex(name);
  if (!m) m = platform::CreateMutex(false, name, &kServiceObjects);
  return m;
}

// A refusal or a name this account may not make is no passing failure.
bool Refused(DWORD e) { return e == platform::ERROR_ACCESS_DENIED || e == platform::ERROR_PATH_NOT_FOUND; }

}  // namespace

namespace tavo {

EventSettings ReadEventSettings() {
  EventSettings s;
  if (InstallFolder().empty()) return s;
  std::string sys = IniString(SuiteIniPath(), "EventInfo", "SYS", "", 16);
  if (platform::EqualsNoCase(sys, "ON")) {
    s.stamping = true;
  } else if (platform::EqualsNoCase(sys, "OFF")) {
    s.stamping = false;
  } else {
    s.stamping = platform::EqualsNoCase(IniString(OpsvcIniPath(), "EventInfo", "SYS", "", 16), "ON");
  }
  s.error_retry = ReadInt("Socket", "ErrorRetry", 5);
  s.error_interval_ms = ReadInt("Socket", "ErrorRetryInterval", 1) * 1000u;
  s.use_retry = ReadInt("Socket", "UseRetry", 2);
  s.use_interval_ms = ReadInt("Socket", "UseRetryInterval", 120) * 1000u;
  LONG limit = static_cast<LONG>(ReadInt("Socket", "RecvTimeLimit", 30));
  s.recv_time_limit = limit < 0 ? 2147483647u : static_cast<DWORD>(limit);
  s.api_retry = ReadInt("Win32API", "APIRetry", 2);
  s.api_interval_ms = ReadInt("Win32API", "APIRetryInterval", 1) * 1000u;
  s.pipe = IniInt(SuiteIniPath(), "EVTENV", "PIPE", 1);
  return s;
}

}  // namespace tavo

namespace {

// The event trace: TAVODLLE.log in the LOG folder of the settings folder,
// shared by the processes of the machine.
struct EventTrace {
  std::mutex lock;        // kind 1, and the state below
  platform::Mutex mutex;  // kind 2
  bool loaded = false;
  DWORD kind = 2;
  bool per_process = false;
  std::string path;
  int fd = -1;
};

EventTrace& Trace() {
  static EventTrace* trace = new EventTrace;
  return *trace;
}

void LoadTrace(EventTrace& t) {
  if (t.loaded) return;
  t.loaded = true;
  std::string ini = SuiteIniPath();
  t.per_process = IniInt(ini, "Debug", "Trace_File", 0) != 0;
  t.kind = IniInt(ini, "Debug", "Trace_Exce", 2);
  if (t.kind == 2) {
    t.mutex = OpenServiceMutex(common::kMutexEventTrace);
    // Without it the lines of this process keep to the lock of the process.
    if (!t.mutex) t.kind = 1;
  }
}

// Closes the event trace when the library is unloaded: takes the lock,
// closes the file, releases the lock.
struct EventTraceCloser {
  ~EventTraceCloser() {
    EventTrace& t = Trace();
    bool named = false;
    if (t.kind == 2 && t.mutex) {
      DWORD w = platform::WaitForSingleObject(t.mutex, 5000);
      named = w == platform::WAIT_OBJECT_0 || w == platform::WAIT_ABANDONED;
    }
    {
      std::lock_guard<std::mutex> guard(t.lock);
      if (t.fd >= 0) ::close(t.fd);
      t.fd = -1;
    }
    if (named) t.mutex.Release();
    t.mutex.Close();
  }
} g_event_trace_closer;

}  // namespace

extern "C" {

// Every process of a machine shares one namespace of named objects here,
// so names need no global prefix.
TAVO_DWORD TavoEventNamespaceSeparated(void) { return 0; }

void TavoGetEventInfo(TAVO_BOOL* stamping, TAVO_DWORD* error_retry, TAVO_DWORD* error_interval_ms,
                      TAVO_DWORD* use_retry, TAVO_DWORD* use_interval_ms, TAVO_DWORD* pipe_retry,
                      TAVO_DWORD* pipe_interval_ms, TAVO_DWORD* recv_time_limit) {
  try {
    EventSettings s = ReadEventSettings();
    // The stamping switch is the one read when the library was loaded.
    if (stamping != nullptr) *stamping = Settings().stamping ? 1 : 0;
    if (error_retry != nullptr) *error_retry = s.error_retry;
    if (error_interval_ms != nullptr) *error_interval_ms = s.error_interval_ms;
    if (use_retry != nullptr) *use_retry = s.use_retry;
    if (use_interval_ms != nullptr) *use_interval_ms = s.use_interval_ms;
    if (pipe_retry != nullptr) *pipe_retry = s.api_retry;
    if (pipe_interval_ms != nullptr) *pipe_interval_ms = s.api_interval_ms;
    if (recv_time_limit != nullptr) *recv_time_limit = s.recv_time_limit;
  } catch (...) {
  }
}

TAVO_DWORD GetSeqCount(TAVO_DWORD retry, TAVO_DWORD interval_ms) {
  try {
    auto pause = [&] { ::usleep(static_cast<useconds_t>(interval_ms) * 1000u); };
    auto fallback = [](const char* what) {
      TavoWriteEventTrace(1, what);
      return MonotonicMs();
    };
    // Each failed try is traced, so that the trace shows why the counter
    // fell back (or took long).
    auto failed_try = [](const char* what, DWORD error, DWORD attempt) {
      char line[128];
      std::snprintf(line, sizeof line, "GetSeqCount: %s failed (%u), try %u", what, error, attempt + 1);
      TavoWriteEventTrace(1, line);
    };
    platform::Mutex mutex;
    for (DWORD i = 0; i <= retry; ++i) {
      mutex = OpenServiceMutex(common::kMutexEventCounter);
      if (mutex) break;
      const DWORD why = platform::GetLastError();
      failed_try("counter mutex", why, i);
      if (Refused(why)) break;
      if (i < retry) pause();
    }
    if (!mutex) return fallback("GetSeqCount: counter mutex not created");
    ProductDetails product;
    DWORD e = 0;
    for (DWORD i = 0; i <= retry; ++i) {
      e = ReadProduct(&product);
      if (e == 0 && product.type >= 1 && product.type <= 3) break;
      failed_try(e != 0 ? "product information" : "installation type", e != 0 ? e : static_cast<DWORD>(product.type),
                 i);
      if (i < retry) pause();
    }
    if (e != 0) return fallback("GetSeqCount: product information not read");
    DWORD w = platform::WaitForSingleObject(mutex, 10000);
    if (w != platform::WAIT_OBJECT_0 && w != platform::WAIT_ABANDONED) {
      return fallback("GetSeqCount: counter mutex not acquired");
    }
    const char* key_path = product.type == 1 ? "SOFTWARE\\Halvik\\TAVO" : "SOFTWARE\\Halvik\\ORTV";
    DWORD n = 0;
    bool done = false;
    for (DWORD i = 0; i <= retry && !done; ++i) {
      platform::RegKey key;
      e = key.Open(platform::RegRoot::LocalMachine, key_path, platform::KEY_QUERY_VALUE | platform::KEY_SET_VALUE);
      // Read and increment in one registry transaction as well, so that
      // no other writer of the value can slip in between.
      if (e == 0) {
        e = key.ModifyValue("Event", [&](bool exists, DWORD& type, std::string& data) -> DWORD {
          if (!exists || data.size() != 4) return platform::ERROR_FILE_NOT_FOUND;
          std::memcpy(&n, data.data(), 4);
          DWORD next = n + 1;
          type = platform::REG_DWORD;
          data.assign(reinterpret_cast<const char*>(&next), 4);
          return 0;
        });
      }
      if (e == 0) {
        done = true;
        break;
      }
      failed_try("counter", e, i);
      if (Refused(e)) break;  // not this account's to write
      if (i < retry) pause();
    }
    mutex.Release();
    if (!done) return fallback("GetSeqCount: counter not read");
    return n;
  } catch (...) {
    return MonotonicMs();
  }
}

TAVO_DWORD TavoWriteEventTrace(TAVO_DWORD level, const char* text) {
  if (text == nullptr) return 0;
  try {
    EventTrace& t = Trace();
    std::string ini;
    {
      std::lock_guard<std::mutex> guard(t.lock);
      LoadTrace(t);
    }
    ini = SuiteIniPath();
    if (ini.empty()) return 0;
    if (IniInt(ini, "Debug", "EvtTrace", 1) == 0) return 1;
    DWORD mb = IniInt(ini, "Debug", "Trace_Size", 5);
    if (mb == 0) mb = 5;

    std::unique_lock<std::mutex> local(t.lock, std::defer_lock);
    bool named = false;
    if (t.kind == 1) local.lock();
    if (t.kind == 2 && t.mutex) {
      DWORD w = platform::WaitForSingleObject(t.mutex, 5000);
      named = w == platform::WAIT_OBJECT_0 || w == platform::WAIT_ABANDONED;
    }
    // The file handle is process state: guard it even without a lock kind.
    std::unique_lock<std::mutex> state(t.lock, std::defer_lock);
    if (!local.owns_lock()) state.lock();
    DWORD result = 1;
    if (t.fd < 0) {
      if (t.path.empty()) {
        std::string name = "TAVODLLE.log";
        if (t.per_process) {
          char pid[16];
          std::snprintf(pid, sizeof pid, ".%08x", static_cast<unsigned>(::getpid()));
          name += pid;
        }
        t.path = platform::JoinPath(SettingsFolder(), "LOG", name);
      }
      // The administrators' file, as the library's debug log: made with its
      // own mode whatever the umask, never opened through a link.
      t.fd = platform::OpenAdminFile(t.path, O_WRONLY | O_CREAT | O_APPEND, true);
    }
    if (t.fd < 0) {
      result = 0;
    } else {
      // The caller's text is shown, never obeyed: one line of the shared log.
      std::string line = LogLinePrefix() + platform::TerminalSafe(text) + "\r\n";
      if (::write(t.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ::close(t.fd);
        t.fd = -1;
        result = 0;
      } else {
        if (level == 1) ::fdatasync(t.fd);
        struct stat st {};
        if (::fstat(t.fd, &st) == 0 &&
            static_cast<std::uint64_t>(st.st_size) > static_cast<std::uint64_t>(mb) * 1048576u) {
          ::close(t.fd);
          t.fd = -1;
          std::string old = t.path + ".old";
          ::unlink(old.c_str());
          ::rename(t.path.c_str(), old.c_str());
        }
      }
    }
    if (named) t.mutex.Release();
    return result;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
