// The operation-log writer's exports (see tvauditlog.h for the file rules).
#include "libs/tvauditlog/tvauditlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/tvauditlog/audit_format.h"
#include "platform/base/admin_file.h"
#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"

namespace {

// A plug-in that links this library may be unloaded with it; the registry
// connections of the library's own copy of the registry code go with it.
__attribute__((destructor)) void ReleaseOnUnload() { platform::ReleaseRegistryConnections(); }

using platform::DWORD;
using tvaudit::Settings;

struct State {
  std::mutex mu;  // serialises the writers of this process
  std::string component;
  void (*stop)(void*) = nullptr;
  void* stop_context = nullptr;
  bool stop_sent = false;
};

State& S() {
  static State* s = new State();  // lives for the process
  return *s;
}

std::string DefaultComponent() {
  std::string base = platform::ProgramBaseName();
  for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (base == "tvplansvc") return "S";
  if (base.rfind("tvev", 0) == 0) return "E";
  return "L";
}

std::string Component() {
  State& s = S();
  if (s.component.empty()) s.component = DefaultComponent();
  return s.component;
}

DWORD ComponentBit(const std::string& c) {
  if (c == "L") return 1;
  if (c == "S") return 2;
  if (c == "E") return 4;
  return 0;
}

std::string InitInfoKey() { return platform::ProductKeyPath() + "\\TVOPSVC\\INITINFO"; }

Settings ReadSettings() {
  Settings st;
  st.folder = platform::JoinPath(platform::InstallFolder(), "SOX");
  platform::RegKey key;
  if (key.Open(platform::RegRoot::LocalMachine, InitInfoKey()) != platform::ERROR_SUCCESS) {
    return st;
  }
  DWORD v = 0;
  if (key.GetDword("SoxTrace", &v) == 0) st.trace = v;
  if (key.GetDword("SoxRotateMode", &v) == 0 && v != 0) st.rotate_mode = v;
  if (key.GetDword("SoxRotateSize", &v) == 0) st.rotate_size_mb = v;
  if (key.GetDword("SoxRetryInterval", &v) == 0) st.retry_interval_ms = v;
  if (key.GetDword("SoxRetryCount", &v) == 0) st.retry_count = v;
  if (key.GetDword("SoxServiceOption", &v) == 0) st.service_option = v;
  if (key.GetDword("SoxTraceRenew", &v) == 0) st.pending_renew = v;
  std::string text;
  if (key.GetString("SoxRotateTime", &text) == 0) tvaudit::ParseRotateTime(text, &st);
  if (key.GetString("SoxLogPath", &text) == 0 && !text.empty()) {
    std::string local;
    if (platform::ToLocalPath(text, &local) == 0) st.folder = local;
  }
  // Bound the retries so that a broken setting cannot hang a writer.
  st.retry_count = std::min<DWORD>(st.retry_count, 100);
  st.retry_interval_ms = std::min<DWORD>(st.retry_interval_ms, 60000);
  return st;
}

// The settings as one state of the registry, read in one look-up: every
// entry written reads them, and the product key, the install folder and
// each value would otherwise be a look-up of its own. They are kept while
// the registry is not written, so that an entry then costs one look at the
// registry's stamp.
Settings LoadSettings() {
  static std::mutex* mu = new std::mutex();  // lives for the process
  static std::string* kept_stamp = new std::string();
  static Settings* kept = new Settings();
  const std::string stamp = platform::RegistryStamp();
  if (!stamp.empty()) {
    std::lock_guard<std::mutex> lock(*mu);
    if (stamp == *kept_stamp) return *kept;
  }
  Settings st;
  (void)platform::RegistryRead([&st] {
    st = ReadSettings();
    return platform::ERROR_SUCCESS;
  });
  if (!stamp.empty()) {
    std::lock_guard<std::mutex> lock(*mu);
    *kept_stamp = stamp;
    *kept = st;
  }
  return st;
}

constexpr DWORD kNoChange = 0xFFFF0001u;  // ModifyValue: leave the value as it is

// Clears `bit` of the pending switches (or sets `add`) in one transaction.
bool UpdatePendingRenew(DWORD clear, DWORD add) {
  platform::RegKey key;
  if (key.Open(platform::RegRoot::LocalMachine, InitInfoKey(), platform::KEY_ALL_ACCESS) != 0) {
    return add == 0;  // nothing pending can be stored without the key
  }
  DWORD rc = key.ModifyValue("SoxTraceRenew", [&](bool exists, DWORD& type, std::string& data) {
    DWORD v = 0;
    if (exists && type == platform::REG_DWORD && data.size() == 4) std::memcpy(&v, data.data(), 4);
    DWORD nv = (v & ~clear) | add;
    if (exists && nv == v) return kNoChange;
    type = platform::REG_DWORD;
    data.assign(reinterpret_cast<const char*>(&nv), 4);
    return platform::ERROR_SUCCESS;
  });
  return rc == platform::ERROR_SUCCESS || rc == kNoChange;
}

// The component's files in the folder, oldest first.
std::vector<std::string> ComponentFiles(const std::string& folder, const std::string& c) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    if (tvaudit::IsComponentFileName(e->d_name, c)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string CurrentFile(const std::string& folder, const std::string& c) {
  auto names = ComponentFiles(folder, c);
  return names.empty() ? std::string() : platform::JoinPath(folder, names.back());
}

// Starts a new file for the component at `now`; its path, or "" on failure.
std::string NewFile(const std::string& folder, const std::string& c, std::time_t now) {
  std::string base = tvaudit::FileNameFor(c, now, 0);
  for (int n = 0; n < 1000; ++n) {
    std::string name = n == 0 ? base : tvaudit::FileNameFor(c, now, n);
    std::string path = platform::JoinPath(folder, name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd >= 0) {
      ::close(fd);
      // A name sorting after the newest file keeps "newest = current".
      std::string cur = CurrentFile(folder, c);
      if (cur == path) return path;
      ::unlink(path.c_str());
      continue;
    }
    if (errno != EEXIST) return {};
  }
  return {};
}

// The folder's lock file, held with flock for the whole of one entry. Only
// its writer may open it (0600): a reader's descriptor could hold the lock
// against every writer.
class FolderLock {
 public:
  FolderLock(const std::string& folder, const std::string& c) {
    std::string path = platform::JoinPath(folder, ".SOX" + c + ".lock");
    fd_ = platform::UniqueFd(platform::OpenOwnFile(path, O_RDWR | O_CREAT, 0600));
    if (fd_.ok()) {
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  bool ok() const { return fd_.ok(); }

 private:
  platform::UniqueFd fd_;  // its close releases the lock
};

bool WriteAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return ::fdatasync(fd) == 0;
}

// One try at writing the line under the locks; false on failure.
bool TryWrite(const Settings& st, const std::string& c, const std::string& line, bool force_switch) {
  if (!platform::MakeDirs(st.folder, 0750)) return false;
  FolderLock lock(st.folder, c);
  if (!lock.ok()) return false;
  std::time_t now = std::time(nullptr);
  std::string cur = CurrentFile(st.folder, c);
  bool switch_now = force_switch || cur.empty();
  if (!switch_now) {
    struct stat sb {};
    std::uint64_t size = ::stat(cur.c_str(), &sb) == 0 ? static_cast<std::uint64_t>(sb.st_size) : 0;
    std::time_t started = 0;
    tvaudit::ParseFileName(platform::FileNamePart(cur), &started);
    switch_now = tvaudit::NeedsSwitch(st, started, now, size, line.size());
  }
  if (switch_now) {
    std::string fresh = NewFile(st.folder, c, now);
    if (fresh.empty()) return false;
    cur = fresh;
  }
  int fd = platform::OpenOwnFile(cur, O_WRONLY | O_APPEND | O_CREAT, 0640);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, line);
  ::close(fd);
  return ok;
}

void StopHost() {
  State& s = S();
  if (s.stop_sent) return;
  s.stop_sent = true;
  ::syslog(LOG_ERR, "operation log cannot be written; stopping the service");
  if (s.stop != nullptr) {
    s.stop(s.stop_context);
  } else {
    ::kill(::getpid(), SIGTERM);
  }
}

}  // namespace

extern "C" {

int32_t TvAuditStart(void) {
  try {
    std::lock_guard<std::mutex> lock(S().mu);
    Settings st = LoadSettings();
    if (st.trace == 0) return 1;
    return platform::MakeDirs(st.folder, 0750) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t TvAuditWrite(const char* user, const char* target, const char* action, const char* option) {
  try {
    State& s = S();
    // The settings come from the registry; they are read before the lock,
    // so that the writers of this process do not queue behind each other's
    // reads (and, with the log off, never take the lock at all).
    Settings st = LoadSettings();
    if (st.trace != 1) return 1;
    std::lock_guard<std::mutex> lock(s.mu);
    std::string c = Component();
    DWORD bit = ComponentBit(c);
    bool renew = (st.pending_renew & bit) != 0;
    if (renew) {
      // Another writer may have made the switch meanwhile: asked again
      // under the lock, so that one request switches once.
      st = LoadSettings();
      if (st.trace != 1) return 1;
      renew = (st.pending_renew & bit) != 0;
    }
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    std::string line = tvaudit::FormatEntry(tv.tv_sec, static_cast<int>(tv.tv_usec / 1000), user ? user : "",
                                            target ? target : "", action ? action : "", option ? option : "");
    for (DWORD attempt = 0;; ++attempt) {
      if (TryWrite(st, c, line, renew)) {
        if (renew) UpdatePendingRenew(bit, 0);
        return 1;
      }
      if (attempt >= st.retry_count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(st.retry_interval_ms));
    }
    ::syslog(LOG_ERR, "operation log: cannot write to %s", st.folder.c_str());
    if (st.service_option == 1) StopHost();
    return 0;
  } catch (...) {
    return 0;
  }
}

int32_t TvAuditGetFileState(const char* component, char* path, uint64_t* created, uint64_t* size) {
  try {
    if (component == nullptr || ComponentBit(component) == 0) return 0;
    Settings st = LoadSettings();
    std::string cur = CurrentFile(st.folder, component);
    if (cur.empty()) return 0;
    struct stat sb {};
    if (::stat(cur.c_str(), &sb) != 0) return 0;
    if (path != nullptr) {
      std::size_t n = std::min<std::size_t>(cur.size(), 260);
      std::memcpy(path, cur.data(), n);
      path[n] = '\0';
    }
    if (created != nullptr) {
      std::time_t started = 0;
      tvaudit::ParseFileName(platform::FileNamePart(cur), &started);
      *created = tvaudit::FileTimeFromUnix(started);
    }
    if (size != nullptr) *size = static_cast<uint64_t>(sb.st_size);
    return 1;
  } catch (...) {
    return 0;
  }
}

int32_t TvAuditRenew(uint32_t bits) {
  try {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    std::string c = Component();
    DWORD own = ComponentBit(c) & bits;
    DWORD others = bits & 7u & ~own;
    bool ok = true;
    if (own != 0) {
      Settings st = LoadSettings();
      if (!platform::MakeDirs(st.folder, 0750)) return 0;
      FolderLock lock(st.folder, c);
      ok = lock.ok() && !NewFile(st.folder, c, std::time(nullptr)).empty();
    }
    if (ok && (own != 0 || others != 0)) ok = UpdatePendingRenew(own, others);
    return ok ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void TvAuditEnd(void) {
  // Nothing stays open between entries; the end only forgets a stop sent.
  std::lock_guard<std::mutex> lock(S().mu);
  S().stop_sent = false;
}

void TvAuditSetComponent(const char* component) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().component = (component != nullptr && ComponentBit(component) != 0) ? component : "";
}

void TvAuditSetStopHandler(void (*stop)(void* context), void* context) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().stop = stop;
  S().stop_context = context;
}

const char* TvAuditOrdinalName(int ordinal) {
  switch (ordinal) {
    case 1: return "TvAuditStart";
    case 2: return "TvAuditWrite";
    case 3: return "TvAuditGetFileState";
    case 4: return "TvAuditRenew";
    case 6: return "TvAuditEnd";
    default: return nullptr;
  }
}

}  // extern "C"
