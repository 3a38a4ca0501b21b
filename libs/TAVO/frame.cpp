// The library frame: its folders and settings files, the caller's server
// and identity, the version check of the public records, the debug log and
// the per-process trace file.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <condition_variable>  // steady_clock (<chrono> itself does not build with CP932 literals)
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "libs/TAVO/internal.h"
#include "libs/common/records/names.h"
#include "platform/auth/auth.h"
#include "platform/base/admin_file.h"
#include "platform/base/file_stamp.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/ini/ini.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace tavo {

namespace {

std::string StripSeparators(std::string s) {
  while (s.size() > 1 && platform::IsPathSeparator(s.back())) s.pop_back();
  return s;
}

std::mutex g_folder_lock;
// The folder last found, for the machine root it was found under: while the
// registry cannot be read the library goes on with it (a process pointed
// at another machine root, another installation, never does).
std::string g_install_folder;
std::string g_install_root;

}  // namespace

std::string ModuleFolder() {
  static const std::string folder = [] {
    std::string path = platform::ModulePath(reinterpret_cast<const void*>(&ModuleFolder));
    if (path.empty()) return std::string();
    return std::string(platform::StripTrailingSeparators(platform::FolderPart(path)));
  }();
  return folder;
}

std::string InstallFolder() {
  const std::string root = platform::MachineRoot();
  std::string folder;
  if (LocalInstallFolder(&folder) == 0 && !folder.empty()) {
    folder = StripSeparators(folder);
    std::lock_guard<std::mutex> lock(g_folder_lock);
    g_install_folder = folder;
    g_install_root = root;
    return folder;
  }
  std::lock_guard<std::mutex> lock(g_folder_lock);
  return g_install_root == root ? g_install_folder : std::string();
}

std::string SettingsFolder() {
  std::string folder = InstallFolder();
  return folder.empty() ? ModuleFolder() : folder;
}

std::string SuiteIniPath() {
  std::string folder = SettingsFolder();
  return folder.empty() ? std::string() : platform::JoinPath(folder, common::kIniSuite);
}

std::string OpsvcIniPath() {
  std::string folder = InstallFolder();
  return folder.empty() ? std::string() : platform::JoinPath(folder, common::kIniOpsvc);
}

namespace {

// Parsed settings files, since the library reads a key of TAVO.INI at every
// receive and every trace line. An entry counts while the file is the same
// one: a write through the INI writer replaces the file (a new inode), an
// edit in place changes its size or times. A missing file is never kept.
struct KeptIni {
  platform::FileStamp stamp;
  std::shared_ptr<const platform::IniFile> ini;
};
std::mutex g_ini_lock;
std::map<std::string, KeptIni> g_inis;
constexpr std::size_t kKeptInis = 16;

// Identities of settings files taken in the exported call running on this
// thread, with when each was taken.
struct CallStamps {
  int depth = 0;
  struct Taken {
    platform::FileStamp stamp;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Taken, std::less<>> taken;
  // The registry's stamp as taken in the call.
  bool registry_taken = false;
  std::chrono::steady_clock::time_point registry_at;
  std::string registry;
};
CallStamps& ThisThreadCall() {
  thread_local CallStamps call;
  return call;
}
// A long call (a wait of hours) still sees an edit within about this.
constexpr auto kCallStampLife = std::chrono::seconds(1);

std::shared_ptr<const platform::IniFile> LoadIni(const std::string& path) {
  static const auto empty = std::make_shared<const platform::IniFile>();
  if (path.empty()) return empty;
  // The file's identity is taken before it is read: a change during the
  // read leaves an entry the next read finds different.
  const platform::FileStamp stamp = SettingsFileStamp(path);
  if (!stamp.exists) return empty;
  {
    std::lock_guard<std::mutex> lock(g_ini_lock);
    auto it = g_inis.find(path);
    if (it != g_inis.end() && it->second.stamp == stamp) return it->second.ini;
  }
  auto ini = std::make_shared<platform::IniFile>();
  if (ini->Load(path) != 0) return empty;
  std::lock_guard<std::mutex> lock(g_ini_lock);
  if (g_inis.size() >= kKeptInis && g_inis.find(path) == g_inis.end()) g_inis.erase(g_inis.begin());
  g_inis[path] = KeptIni{stamp, ini};
  return ini;
}

}  // namespace

SettingsCallScope::SettingsCallScope() { ++ThisThreadCall().depth; }

SettingsCallScope::~SettingsCallScope() {
  CallStamps& call = ThisThreadCall();
  if (--call.depth == 0) {
    call.taken.clear();
    call.registry_taken = false;
    call.registry.clear();
  }
}

const std::string& SettingsRegistryStamp() {
  CallStamps& call = ThisThreadCall();
  if (call.depth == 0) {
    thread_local std::string outside;
    outside = platform::RegistryStateStamp();
    return outside;
  }
  const auto now = std::chrono::steady_clock::now();
  if (call.registry_taken && now - call.registry_at < kCallStampLife) return call.registry;
  call.registry = platform::RegistryStateStamp();
  call.registry_at = now;
  call.registry_taken = true;
  return call.registry;
}

platform::FileStamp SettingsFileStamp(const std::string& path) {
  CallStamps& call = ThisThreadCall();
  if (call.depth == 0 || path.empty()) return platform::FileStamp::Of(path);
  const auto now = std::chrono::steady_clock::now();
  auto it = call.taken.find(path);
  if (it != call.taken.end() && now - it->second.at < kCallStampLife) return it->second.stamp;
  const platform::FileStamp stamp = platform::FileStamp::Of(path);
  call.taken[path] = CallStamps::Taken{stamp, now};
  return stamp;
}

std::string IniString(const std::string& path, std::string_view section, std::string_view key, std::string_view def,
                      std::size_t size) {
  if (path.empty()) return std::string(def);
  return LoadIni(path)->GetString(section, key, def, size);
}

DWORD IniInt(const std::string& path, std::string_view section, std::string_view key, int def) {
  if (path.empty()) return static_cast<DWORD>(def);
  return LoadIni(path)->GetInt(section, key, def);
}

TransportSettings Settings() {
  // Kept while the settings files are the same files they were read from
  // (and the installation the same), so that an edit of the retry settings
  // reaches a process that is already running; stamps are taken before the
  // read, so that a change during it is seen at the next call.
  struct Kept {
    bool valid = false;
    std::string suite_path, opsvc_path;
    platform::FileStamp suite, opsvc;
    TransportSettings settings;
  };
  static std::mutex lock;
  static Kept kept;
  const std::string suite_path = InstallFolder().empty() ? std::string() : SuiteIniPath();
  const std::string opsvc_path = OpsvcIniPath();
  const platform::FileStamp suite = SettingsFileStamp(suite_path);
  const platform::FileStamp opsvc = SettingsFileStamp(opsvc_path);
  {
    std::lock_guard<std::mutex> guard(lock);
    if (kept.valid && kept.suite_path == suite_path && kept.opsvc_path == opsvc_path && kept.suite == suite &&
        kept.opsvc == opsvc) {
      return kept.settings;
    }
  }
  EventSettings e = ReadEventSettings();
  TransportSettings t;
  t.retry.error_retry = e.error_retry;
  t.retry.error_interval_ms = e.error_interval_ms;
  t.retry.use_retry = e.use_retry;
  t.retry.use_interval_ms = e.use_interval_ms;
  t.stamping = e.stamping;
  std::lock_guard<std::mutex> guard(lock);
  kept = Kept{true, suite_path, opsvc_path, suite, opsvc, t};
  return t;
}

// ---- Environment ------------------------------------------------------------

bool GetEnv(const char* name, std::string* value, std::size_t max_chars) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string_view text(v);
  if (text.size() > max_chars) text = platform::CutToBytes(text, max_chars);
  if (value != nullptr) value->assign(text);
  return true;
}

DWORD GetEnvHex(const char* name, DWORD def) {
  std::string v;
  if (!GetEnv(name, &v, 8)) return def;
  return static_cast<DWORD>(std::strtoul(v.c_str(), nullptr, 16));
}

// ---- Identity ---------------------------------------------------------------

std::string DefaultServerName() {
  std::string module = ModuleFolder();
  std::string name;
  if (!module.empty()) {
    name = IniString(platform::JoinPath(module, common::kIniSuite), common::kIniSectionControl,
                     common::kIniKeyServerName, "", 18);
  }
  if (name.empty()) {
    std::string install = InstallFolder();
    if (install.empty()) return std::string();
    name = IniString(platform::JoinPath(install, common::kIniSuite), common::kIniSectionControl,
                     common::kIniKeyServerName, "", 18);
  }
  return name;
}

DWORD CallerServerName(std::string* out) {
  std::string name;
  if (GetEnv(common::kEnvServer, &name, 256) && !name.empty()) {
    *out = name;
    return 0;
  }
  name = DefaultServerName();
  if (name.empty()) return 0x60000003;
  *out = name;
  return 0;
}

std::string RealUserName() {
  // Looked up once per thread and user id: each session asks, and each
  // look-up reads the name-service files. (Per thread, so that no lock is
  // held that a fork could leave taken.)
  thread_local uid_t known_uid = static_cast<uid_t>(-1);
  thread_local std::string known;
  const uid_t uid = ::getuid();
  if (uid == known_uid && !known.empty()) return known;
  std::string name = platform::UserNameOf(uid);
  if (name.empty()) name = std::to_string(uid);
  known = std::string(platform::CutToBytes(platform::UpperAscii(name), 40));
  known_uid = uid;
  return known;
}

bool CallerIsServiceAccount() { return ::getuid() == 0; }

std::string PermittedUserName(std::string_view claimed) {
  std::string real = RealUserName();
  if (claimed.empty()) return real;
  if (CallerIsServiceAccount() || platform::EqualsNoCase(claimed, real)) {
    return std::string(platform::CutToBytes(claimed, 127));
  }
  DebugLog("user name \"%.*s\" is not the caller's; sending %s", static_cast<int>(claimed.size()), claimed.data(),
           real.c_str());
  return real;
}

void FillClientIdentity(std::string* user, std::string* server, std::string* computer) {
  if (user != nullptr && user->empty()) {
    std::string claimed;
    if (GetEnv(common::kEnvUserName, &claimed, 127) && !claimed.empty()) {
      *user = PermittedUserName(claimed);
    } else {
      *user = RealUserName();
    }
  }
  if (server != nullptr && server->empty()) {
    std::string name;
    if (CallerServerName(&name) == 0) *server = name;
  }
  if (computer != nullptr && computer->empty()) {
    *computer = std::string(platform::CutToBytes(platform::ComputerName(), 15));
  }
}

bool SuperMode() {
  std::string module = ModuleFolder();
  std::string folder = module.empty() ? SettingsFolder() : module;
  std::string mode =
      IniString(platform::JoinPath(folder, common::kIniSuite), common::kIniSectionControl, "MODE", "", 10);
  if (mode.empty() && folder != SettingsFolder()) {
    mode = IniString(SuiteIniPath(), common::kIniSectionControl, "MODE", "", 10);
  }
  return platform::EqualsNoCase(mode, "SUPER");
}

pid_t CallerThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// ---- Records ----------------------------------------------------------------

bool MemoryAccessible(const void* p, std::size_t size, bool writable) {
  if (p == nullptr) return false;
  if (size == 0) return true;
  // The kernel copies through the process's own page tables and reports
  // EFAULT for any byte that is not mapped (or not writable), without a
  // signal.
  // The records checked are small: their copy stays on the stack.
  char small[4096];
  std::vector<char> large;
  char* copy = small;
  if (size > sizeof small) {
    large.resize(size);
    copy = large.data();
  }
  iovec local{copy, size};
  iovec remote{const_cast<void*>(p), size};
  if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size)) {
    return false;
  }
  if (!writable) return true;
  return ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

DWORD CheckRecord(RecordType type, const void* record, bool writable, DWORD* size, DWORD* kind) {
  if (!MemoryAccessible(record, 4, writable)) return 0x60000000;
  DWORD announced = 0;
  std::memcpy(&announced, record, 4);
  DWORD s = 0, k = 0;
  if (type == RecordType::kThrowInfo) {
    switch (announced) {
      case 844: k = kKindShortV2; break;
      case 1120: k = kKindShortV3; break;
      case 1128: k = kKindShort710; break;
      case 1216: k = kKindLongV2; break;
      case 1832: k = kKindLongV3; break;
      case 1840: k = kKindLong710; break;
      default: break;
    }
    s = k != 0 ? announced : 844;
    if (k == 0) k = kKindShortV2;
  } else {
    switch (announced) {
      case 1252: k = kKindJobInfoV2; break;
      case 1264:
      case 1272: k = kKindJobInfo710; break;
      default: break;
    }
    // The library writes the record: a size below its smallest form (a
    // record of an older, smaller layout) is refused rather than written
    // past; 0, which every call leaves in the record it filled and a
    // caller passes again with it, and a larger unknown size take the
    // smallest form.
    if (k == 0 && announced != 0 && announced < 1252) {
      TraceLine("record of size %u is smaller than any form", announced);
      return 0x60000000;
    }
    s = k != 0 ? announced : 1252;
    if (k == 0) k = kKindJobInfoV2;
  }
  if (!MemoryAccessible(record, s, writable)) {
    TraceLine("record of size %u not accessible", announced);
    return 0x60000000;
  }
  TraceLine("record kind %u size %u", k, s);
  if (size != nullptr) *size = s;
  if (kind != nullptr) *kind = k;
  return 0;
}

// ---- Diagnostics ------------------------------------------------------------

std::string LogLinePrefix() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm t{};
  ::localtime_r(&tv.tv_sec, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "<%04u/%02u/%02u %02u:%02u:%02u:%03u %08x %08x> ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<unsigned>(tv.tv_usec / 1000),
                static_cast<unsigned>(::getpid()), static_cast<unsigned>(CallerThreadId()));
  return buf;
}

namespace {
std::mutex g_debug_lock;
std::mutex g_trace_lock;

std::string Format(const char* format, va_list args) {
  char buf[1025];
  std::vsnprintf(buf, sizeof buf, format, args);
  return buf;
}
}  // namespace

void DebugLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  std::string folder = SettingsFolder();
  if (folder.empty()) return;
  std::string path = platform::JoinPath(folder, "LOG", "TAVODLL.log");
  std::lock_guard<std::mutex> lock(g_debug_lock);
  // The log names users and commands: administrators only (who may all
  // append to it).
  int fd = platform::OpenAdminFile(path, O_WRONLY | O_APPEND | O_CREAT, true);
  if (fd < 0) return;
  // A caller's name or command is shown, never obeyed: one line.
  std::string line = LogLinePrefix() + platform::TerminalSafe(text) + "\n";
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  struct stat st {};
  bool big = false;
  if (::fstat(fd, &st) == 0) {
    DWORD mb = IniInt(platform::JoinPath(folder, common::kIniSuite), "Debug", "Trace_Size", 5);
    if (static_cast<LONG>(mb) < 1) mb = 5;
    big = static_cast<std::uint64_t>(st.st_size) > static_cast<std::uint64_t>(mb) * 1048576u;
  }
  ::close(fd);
  if (big) {
    std::string old = path + ".old";
    ::unlink(old.c_str());
    ::rename(path.c_str(), old.c_str());
  }
}

TraceFile::TraceFile(std::string switch_ini, std::string trace_path)
    : switch_ini_(std::move(switch_ini)), path_(std::move(trace_path)) {}

TraceFile::~TraceFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool TraceFile::Active() {
  DWORD on = IniInt(switch_ini_, "DEBUG", "TRACE", 0);
  if (on == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return on != 0;
}

void TraceFile::Write(std::string_view message) {
  if (Active()) Append(message);
}

void TraceFile::Append(std::string_view message) {
  if (fd_ < 0) {
    fd_ = platform::OpenAdminFile(path_, O_WRONLY | O_CREAT | O_APPEND, true);
    if (fd_ < 0) return;
    std::string heading = "\r\nDate       Time     mSec Thread   Message\r\n";
    heading += std::string(heading.size() - 2, '-');
    heading += "\r\n";
    ssize_t ignored = ::write(fd_, heading.data(), heading.size());
    (void)ignored;
  }
  std::string text = platform::TerminalSafe(platform::CutToBytes(message, 1024));
  if (text.size() > 255) {
    text = std::string(platform::CutToBytes(text, 252)) + "...";
  }
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm t{};
  ::localtime_r(&tv.tv_sec, &t);
  char buf[400];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d %04d %08x %-215s\r\n", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(tv.tv_usec / 1000),
                static_cast<unsigned>(CallerThreadId()), text.c_str());
  ssize_t ignored = ::write(fd_, buf, std::strlen(buf));
  (void)ignored;
}

void TraceLine(const char* format, ...) {
  static TraceFile* trace = [] {
    std::string folder = platform::ProgramFolder();
    char name[40];
    std::snprintf(name, sizeof name, "TAVOTRACE%d.TXT", static_cast<int>(::getpid()));
    // Kept for the life of the process, as the trace file stays open.
    return new TraceFile(platform::JoinPath(folder, common::kIniSuite), platform::JoinPath(folder, name));
  }();
  std::lock_guard<std::mutex> lock(g_trace_lock);
  // The switch is read at every line (its file looked at once in a call,
  // see SettingsCallScope); a line is made only while it is on.
  if (!trace->Active()) return;
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  trace->Append(text);
}

}  // namespace tavo
