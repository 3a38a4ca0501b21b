// tvevcollect: gathers the event manager's diagnostic information of this
// and other machines into one folder per machine, or (/R) into one ZIP
// archive: registry keys as registry-editor text, event logs as backup
// files, data files, folder listings, the folders named in settings files
// and a system report, as the list file describes. Another machine is
// reached through its hostd, with the caller's rights there: its registry,
// its event logs (backed up into its temporary folder and fetched), and
// its files through its administrative share (C$, the root folder).
//
// Nothing from the list file reaches a shell: listings and the system
// report are produced here. Secrets stay out: values and settings keys
// that hold passwords are left out of exports and copies, and the
// service-account file is never copied. The archive is created readable
// by its owner only and is never written through a link; entries carry
// their machine's folder so that files of two machines do not collide.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "commands/common/command.h"
#include "libs/tvevsocket/tvevsocket.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/hostlink/client.h"
#include "platform/hostlink/transport.h"
#include "platform/ini/ini.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "platform/share/share_file.h"
#include "platform/text/text.h"

namespace {

namespace fs = std::filesystem;
using platform::DWORD;
using tvcmd::PrintStdout;
using tvcmd::WriteStdout;

constexpr std::size_t kMaxFiles = 1024;

const char* const kUsage[] = {
    "ｲﾍﾞﾝﾄﾏﾈ-ｼﾞｬｼｽﾃﾑの環境情報を出力します。\n",
    "\n",
    "tvevcollect [/L ﾘｽﾄﾌｧｲﾙ] [/S ｻ-ﾊﾞ名,ｻ-ﾊﾞ名,…] [/V] [/W 作業ﾃﾞｨﾚｸﾄﾘ] ﾃﾞｨﾚｸﾄﾘ名\n",
    "\n",
    "  /L ﾘｽﾄﾌｧｲﾙ     … 収集する情報の項目が記述されたﾘｽﾄﾌｧｲﾙを指定します。\n",
    "                    省略時にはﾃﾞﾌｫﾙﾄのﾘｽﾄﾌｧｲﾙが使用されます。\n",
    "  /S ｻ-ﾊﾞ名,…   … ｻ-ﾊﾞ名を指定します。複数指定することも可能です。\n",
    "                    省略時にはｺﾏﾝﾄﾞを実行したｻ-ﾊﾞ名が指定されます。\n",
    "  /V             … 処理過程の情報を出力します。\n",
    "  /W 作業ﾃﾞｨﾚｸﾄﾘ … 一時的な作業ﾃﾞｨﾚｸﾄﾘを指定します。\n",
    "                    省略時にはｼｽﾃﾑの作業ﾃﾞｨﾚｸﾄﾘが指定されます。\n",
    "  ﾃﾞｨﾚｸﾄﾘ名      … 出力ﾃﾞｨﾚｸﾄﾘ名を指定します。\n",
    "   /?            … ﾍﾙﾌﾟﾒｯｾ-ｼﾞを表示します。\n",
};

bool g_verbose = false;

// Paths here are in the system's characters, as the files and the system
// calls take them; what comes from the suite (the command line, the list
// file's values, the registry) is CP932 and crosses once, strictly, so that
// a name reaches the system as it was written or is refused.
bool ToSystem(const std::string& cp932, std::string* system) { return platform::Cp932ToSystem(cp932, system); }

// A path or name of the system's, or a user's text, as a message shows it:
// in CP932 for the console, under the terminal rule.
std::string Shown(const std::string& system) { return platform::TerminalSafe(platform::Cp932FromSystem(system)); }
std::string ShownCp932(const std::string& cp932) { return platform::TerminalSafe(cp932); }

// The progress mark of a run without /V: two backspaces and "*-", the
// next time "-*", and so on, after every progress step and entry.
void Mark() {
  static bool star_first = true;
  if (g_verbose) return;
  WriteStdout(star_first ? "\b\b*-" : "\b\b-*");
  star_first = !star_first;
}

void Verbose(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Verbose(const char* format, ...) {
  if (!g_verbose) return;
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  WriteStdout(buf);
}

// %NAME% parts replaced by the environment's value; unknown ones stay.
std::string Expand(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t a = text.find('%', i);
    if (a == std::string::npos) break;
    std::size_t b = text.find('%', a + 1);
    if (b == std::string::npos) break;
    out += text.substr(i, a - i);
    std::string name = text.substr(a + 1, b - a - 1);
    const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
    if (v != nullptr) {
      out += v;
      i = b + 1;
    } else {
      out += text.substr(a, b - a);
      i = b;
    }
  }
  return out + text.substr(i);
}

std::string Absolute(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(platform::ToSlashes(p), ec);
  return ec ? p : a.lexically_normal().string();
}

// The origin of a copied file kept visible in its new name.
std::string NamePrefix(const std::string& written) {
  std::string p = written.substr(0, 259);
  for (char& c : p) {
    if (c == ':') c = '&';
    else if (c == '\\' || c == '/') c = '!';
    else if (c == '%') c = '$';
  }
  return p;
}

// Names of values and settings keys that hold secrets.
bool IsSecretName(std::string_view name) {
  std::string n = platform::LowerAscii(name);
  for (const char* w : {"pass", "pwd", "authstr", "secret", "credential"})
    if (n.find(w) != std::string::npos) return true;
  return false;
}

bool IsSecretFile(std::string_view name) { return platform::LowerAscii(name).rfind("tavovainf", 0) == 0; }

struct Collector {
  std::string list_file, output, work, machines_text, computer;
  bool zip = false, sysinfo = false;
  std::vector<std::string> files;    // collected, in order
  std::vector<std::string> folders;  // created, in order
  std::string folder;                // the current machine's
  std::string machine;               // the machine being collected, "" for this one
  int temp_count = 0;

  bool Remote() const { return !machine.empty(); }
  // The path this program opens for a path of the machine being collected:
  // the path itself here, its administrative-share form there ("/a/b" is
  // \\M\C$\a\b, "D:\x" is \\M\D$\x).
  std::string Reach(const std::string& path) const {
    if (!Remote()) return path;
    std::string rest = path;
    char drive = 'C';
    if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
      drive = rest[0];
      rest = rest.substr(2);
    }
    for (char& c : rest)
      if (c == '/') c = '\\';
    if (rest.empty() || rest[0] != '\\') rest = "\\" + rest;
    return "\\\\" + machine + "\\" + drive + "$" + rest;
  }
  // A regular file of the machine being collected (links are not followed).
  bool ReadSource(const std::string& path, std::string* data) {
    platform::FileStatus st;
    if (platform::ShareFileStatus(Reach(path), &st) != 0 || st.kind != platform::FileStatus::kFile) return false;
    return platform::ReadShareFile(Reach(path), data) == 0;
  }
  bool ListSource(const std::string& dir, std::vector<platform::FolderEntry>* entries) {
    DWORD e = platform::ListShareFolder(Reach(dir), entries);
    return e == 0 || e == platform::ERROR_MORE_DATA;
  }

  std::string Ini(const char* section, const std::string& key, const char* def = "") const {
    char buf[261] = {};
    platform::GetPrivateProfileString(section, key.c_str(), def, buf, sizeof buf, list_file.c_str());
    return buf;
  }

  // A list file's value (CP932) as the system names it; a value without a
  // faithful form there is passed over, naming it.
  bool SystemValue(const std::string& cp932, std::string* system) {
    if (ToSystem(cp932, system)) return true;
    Verbose("エラー：文字コードを変換できません。 \"%s\".\n", ShownCp932(cp932).c_str());
    return false;
  }

  void Register(const std::string& path) {
    Verbose("Registering filename \"%s\".\n", Shown(path).c_str());
    if (files.size() >= kMaxFiles) {
      Verbose("エラー: ファイル名の処理に失敗しました。 (%d)\n削除 \"%s\".\n", -2, Shown(path).c_str());
      ::unlink(path.c_str());
      return;
    }
    files.push_back(path);
  }

  // Copies a regular file of the machine (never through a link); settings
  // files of INI form lose their secret keys on the way.
  bool CopyFile(const std::string& from, const std::string& to) {
    std::string data;
    if (!ReadSource(from, &data)) return false;
    if (to.size() > 4 && platform::EqualsNoCase(std::string_view(to).substr(to.size() - 4), ".ini")) {
      std::string kept;
      std::size_t pos = 0;
      while (pos < data.size()) {
        std::size_t end = data.find('\n', pos);
        std::string line = data.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
        pos = end == std::string::npos ? data.size() : end + 1;
        std::size_t eq = line.find('=');
        if (eq != std::string::npos && line[0] != '[' && IsSecretName(line.substr(0, eq))) continue;
        kept += line;
      }
      data = kept;
    }
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ok = ::close(fd) == 0 && ok;
    return ok;
  }

  // A registry key and its subkeys as a REGEDIT4 file; a key that cannot
  // be written whole (a value over 1,024 bytes, a failing subkey) leaves
  // no file and is reported as skipped.
  void ExportKey(const std::string& written, std::string out_name) {
    if (out_name.empty()) {
      std::size_t last = written.find_last_of('\\');
      out_name = (last == std::string::npos ? written : written.substr(last + 1)) + ".REG";
    }
    std::string file_name;
    if (!SystemValue(out_name, &file_name)) return;
    const std::string path = folder + "/" + file_name;
    Verbose("Saving [%s] into \"%s\".\n", ShownCp932(written).c_str(), Shown(path).c_str());
    std::size_t bs = written.find('\\');
    std::string root_name = platform::UpperAscii(written.substr(0, bs));
    std::string sub = bs == std::string::npos ? "" : written.substr(bs + 1);
    platform::RegRoot root = platform::RegRoot::LocalMachine;
    DWORD e = 0;
    if (root_name == "HKEY_LOCAL_MACHINE") root = platform::RegRoot::LocalMachine;
    else if (root_name == "HKEY_USERS") root = platform::RegRoot::Users;
    else if (root_name == "HKEY_CURRENT_USER") root = platform::RegRoot::CurrentUser;
    else e = platform::ERROR_FILE_NOT_FOUND;
    platform::RegKey top, key;
    if (e == 0) e = platform::ConnectRegistry(machine, root, &top);
    if (e == 0) e = key.Open(top, sub, platform::KEY_READ);
    std::string text = "REGEDIT4\r\n";
    if (e == 0) e = WriteKey(key, written, &text);
    if (e == 0) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        e = platform::Win32FromErrno(errno);
      } else {
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (::close(fd) != 0 || !ok) {
          e = platform::ERROR_WRITE_FAULT;
          ::unlink(path.c_str());
        }
      }
    }
    if (e != 0) {
      Verbose("Skipped [%s] (%u)\n", ShownCp932(written).c_str(), e);
      return;
    }
    Register(path);
  }

  // A string's data as the file writes it: up to its first zero, between
  // double quotes, each backslash doubled.
  static std::string Quoted(const std::string& s) {
    std::string q = "\"";
    for (char c : std::string(s.c_str())) {
      if (c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  }

  static std::string Hex(const std::string& data) {
    std::string h;
    char b[4];
    for (std::size_t i = 0; i < data.size(); ++i) {
      std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(data[i]));
      if (i) h += ',';
      h += b;
    }
    return h;
  }

  // One value's line after its name: strings and expandable strings as
  // their text (variables unexpanded), a 32-bit number as dword:, a
  // multi-string as hex(7):, every other type as hex:.
  static std::string ValueData(DWORD type, const std::string& data) {
    if (type == platform::REG_SZ || type == platform::REG_EXPAND_SZ) return Quoted(data);
    if (type == platform::REG_DWORD && data.size() == 4) {
      DWORD v;
      std::memcpy(&v, data.data(), 4);
      char b[32];
      std::snprintf(b, sizeof b, "dword:%08x", v);
      return b;
    }
    return (type == platform::REG_MULTI_SZ ? "hex(7):" : "hex:") + Hex(data);
  }

  // The key's section, then its subkeys'; 0 or the error that fails the
  // whole key.
  DWORD WriteKey(const platform::RegKey& key, const std::string& path, std::string* text) {
    constexpr std::size_t kMaxName = 260;   // names read
    constexpr std::size_t kMaxData = 1024;  // a value's data read
    *text += "\r\n[" + path + "]\r\n";
    for (DWORD i = 0;; ++i) {
      std::string name, data;
      DWORD type = 0;
      if (key.EnumValue(i, &name, &type, &data) != 0 || name.size() > kMaxName) break;
      if (data.size() > kMaxData) return platform::ERROR_MORE_DATA;
      if (IsSecretName(name)) continue;
      *text += "\"" + name + "\"=" + ValueData(type, data) + "\r\n";
    }
    for (DWORD i = 0;; ++i) {
      std::string name;
      if (key.EnumKey(i, &name) != 0 || name.size() > kMaxName) break;
      platform::RegKey sub;
      if (sub.Open(key, name, platform::KEY_READ) != 0) continue;  // left out
      if (DWORD e = WriteKey(sub, path + "\\" + name, text)) return e;
    }
    return 0;
  }

  void SaveEventLog(const std::string& log, std::string out_name) {
    if (out_name.empty()) out_name = log + ".EVT";
    std::string file_name;
    if (!SystemValue(out_name, &file_name)) return;
    std::string path = folder + "/" + file_name;
    Verbose("Saving [%s] into \"%s\".\n", ShownCp932(log).c_str(), Shown(path).c_str());
    DWORD e = 0;
    if (!Remote()) {
      platform::EventLogReader reader;
      e = reader.Open("", log);
      if (e == 0) e = reader.Backup(path);
    } else {
      e = FetchRemoteLog(log, path);
    }
    if (e != 0) {
      Verbose("Skipped [%s] (%u)\n", ShownCp932(log).c_str(), e);
      return;
    }
    ::chmod(path.c_str(), 0600);
    Register(path);
  }

  // The machine's hostd backs the log up into a new file of its temporary
  // folder, which is fetched and removed again.
  DWORD FetchRemoteLog(const std::string& log, const std::string& path) {
    hostd::HostConnection c;
    DWORD e = c.Open(machine);
    if (e != 0) return e;
    const std::string temp =
        Reach("/tmp/SEL" + std::to_string(::getpid()) + "_" + std::to_string(++temp_count) + ".EVT");
    hostd::Frame reply;
    e = c.Call(hostd::kOpEventLogBackup, hostd::BodyWriter().Bytes(log).Bytes(temp).str(), &reply);
    if (e == 0) e = reply.status;
    if (e != 0) return e;
    std::string data;
    e = platform::ReadShareFile(temp, &data);
    platform::DeleteShareFile(temp);
    if (e != 0) return e;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return platform::ERROR_ACCESS_DENIED;
    const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return ::close(fd) == 0 && ok ? 0 : platform::ERROR_WRITE_FAULT;
  }

  void CopyMatches(const std::string& value) {
    std::string written;
    if (!SystemValue(value, &written)) return;
    std::size_t cut = written.find_last_of("\\/");
    std::string prefix = NamePrefix(cut == std::string::npos ? "" : written.substr(0, cut + 1));
    std::string full = Remote() ? platform::ToSlashes(Expand(written)) : Absolute(Expand(written));
    std::string dir = fs::path(full).parent_path().string(), pattern = fs::path(full).filename().string();
    std::vector<platform::FolderEntry> entries;
    if (!ListSource(dir, &entries)) return;
    for (const platform::FolderEntry& e : entries) {
      if (e.status.kind != platform::FileStatus::kFile) continue;
      if (::fnmatch(pattern.c_str(), e.name.c_str(), FNM_CASEFOLD) != 0 || IsSecretFile(e.name)) continue;
      const std::string from = dir + "/" + e.name;
      Verbose("Saving \"%s\". (%lld bytes)\n", Shown(Reach(from)).c_str(), static_cast<long long>(e.status.size));
      std::string to = folder + "/" + prefix + e.name;
      if (CopyFile(from, to)) Register(to);
      else Verbose("エラー：コピーに失敗しました。 \"%s\". (%d)\n", Shown(Reach(from)).c_str(), errno);
    }
  }

  // The recursive listing of a folder, made here (no command interpreter).
  // The lines of a folder's listing and of its subfolders'.
  void ListLines(const std::string& dir, int depth, std::string* text) {
    std::vector<platform::FolderEntry> entries;
    if (depth > 32 || !ListSource(dir, &entries)) return;
    for (const platform::FolderEntry& e : entries) {
      const std::string path = dir + "/" + e.name;
      const time_t mtime = static_cast<time_t>(e.status.mtime_ns / 1000000000);
      struct tm tm {};
      localtime_r(&mtime, &tm);
      char line[80];
      std::strftime(line, sizeof line, "%Y/%m/%d  %H:%M", &tm);
      char size[32];
      std::snprintf(size, sizeof size, "%14lld", static_cast<long long>(e.status.size));
      const bool sub = e.status.kind == platform::FileStatus::kFolder;
      *text += std::string(line) + "    " + (sub ? std::string("<DIR>         ") : size) + " " + path + "\r\n";
      if (sub) ListLines(path, depth + 1, text);
    }
  }

  // The listing file is made first; a folder that cannot be listed (one
  // that is missing, say) gives an empty listing, as the listing command
  // writes nothing for it on its output.
  void ListFolder(const std::string& value) {
    std::string written;
    if (!SystemValue(value, &written)) return;
    std::string path = folder + "/" + NamePrefix(written) + ".TXT";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      Verbose("エラー：出力ファイルが開けません。 (%d)\n", static_cast<int>(platform::Win32FromErrno(errno)));
      return;
    }
    std::string dir = Remote() ? platform::ToSlashes(Expand(written)) : Absolute(Expand(written));
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    Verbose("Saving file list of \"%s\".\n", Shown(Reach(dir)).c_str());
    std::string text;
    ListLines(dir, 0, &text);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (::close(fd) != 0 || !ok) {
      ::unlink(path.c_str());
      return;
    }
    Register(path);
  }

  void IniFolders() {
    for (int s = 0;; ++s) {
      std::string section = "INIFILE" + std::to_string(s);
      char ini[261] = {};
      platform::GetPrivateProfileString(section.c_str(), "INI", "", ini, sizeof ini, list_file.c_str());
      if (ini[0] == '\0') break;
      // The machine's settings file, read here from a copy of it.
      std::string ini_file;
      if (!SystemValue(ini, &ini_file)) continue;
      std::string settings = Remote() ? platform::ToSlashes(Expand(ini_file)) : Absolute(Expand(ini_file));
      std::string text;
      // A settings file that cannot be read ends its own section only.
      if (!ReadSource(settings, &text)) continue;
      const std::string copy = work + "/tvevcollect-" + std::to_string(::getpid()) + ".ini";
      {
        int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) break;
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        if (!ok) break;
      }
      for (int k = 0;; ++k) {
        std::string name = Ini(section.c_str(), "INISECTION" + std::to_string(k));
        if (name.empty()) break;
        char keys[4096] = {};
        platform::GetPrivateProfileSection(name.c_str(), keys, sizeof keys, copy.c_str());
        std::string first = keys;
        std::size_t eq = first.find('=');
        if (eq == std::string::npos) break;
        std::string value = first.substr(eq + 1);
        if (value.empty()) break;
        if (value.back() != '\\' && value.back() != '/') value += '/';
        CopyMatches(value + "*");
        Mark();
      }
      ::unlink(copy.c_str());
    }
  }

  void SystemInfo() {
    if (Remote()) {
      // The report is made from this machine's own system files.
      Verbose("システム情報を取得しません。\n");
      return;
    }
    WriteStdout("\nシステム情報を収集しています...お待ち下さい。");
    std::string text;
    struct utsname u {};
    if (::uname(&u) == 0)
      text += std::string(u.sysname) + " " + u.nodename + " " + u.release + " " + u.version + " " + u.machine + "\r\n";
    for (const char* f : {"/proc/meminfo", "/proc/cpuinfo", "/proc/uptime", "/proc/loadavg"}) {
      std::ifstream in(f);
      text += std::string("[") + f + "]\r\n";
      for (std::string line; std::getline(in, line);) text += line + "\r\n";
    }
    std::string path = folder + "/SysInfo.txt";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    WriteStdout(" 完了。");
    if (ok) Register(path);
  }

  template <typename Fn>
  void Numbered(const char* section, const char* key, Fn fn) {
    for (int i = 0;; ++i) {
      std::string v = Ini(section, key + std::to_string(i));
      if (v.empty()) break;
      fn(i, v);
      Mark();
    }
  }

  // Each of the machine's steps begins with a progress step.
  void CollectMachine(const std::function<void()>& progress) {
    progress();
    Verbose("\nレジストリ情報を収集します。\n");
    Numbered("REGISTRY", "KEY",
             [&](int i, const std::string& v) { ExportKey(v, Ini("REGISTRY", "REGFILE" + std::to_string(i))); });
    progress();
    Verbose("\nイベントログを収集します。\n");
    Numbered("EVENTLOG", "SOURCE",
             [&](int i, const std::string& v) { SaveEventLog(v, Ini("EVENTLOG", "EVTFILE" + std::to_string(i))); });
    progress();
    Verbose("\nデータファイルを処理します。\n");
    Numbered("DATA", "FILE", [&](int, const std::string& v) { CopyMatches(v); });
    Numbered("DATA", "DIR", [&](int, const std::string& v) { ListFolder(v); });
    progress();
    Verbose("\nINIファイルを処理します。\n");
    IniFolders();
    if (sysinfo) {
      progress();
      Verbose("\nシステム情報を収集します。\n");
      SystemInfo();
    }
  }

  // The archive: updated when it exists, never through a link, readable
  // by its owner only.
  bool WriteArchive() {
    struct stat st {};
    if (::lstat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
    int err = 0;
    zip_t* za = zip_open(output.c_str(), ZIP_CREATE, &err);
    if (za == nullptr) return false;
    std::size_t base = work.size() + 1;
    for (const std::string& f : files) {
      zip_source_t* src = zip_source_file(za, f.c_str(), 0, -1);
      if (src == nullptr) {
        zip_discard(za);
        return false;
      }
      std::string name = f.size() > base ? f.substr(base) : fs::path(f).filename().string();
      zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_GUESS);
      if (idx < 0) {
        zip_source_free(src);
        zip_discard(za);
        return false;
      }
      zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 3);
      Verbose("  Compressed: \"%s\".\n", Shown(name).c_str());
      Mark();
    }
    mode_t old = ::umask(077);
    int rc = zip_close(za);
    ::umask(old);
    if (rc != 0) {
      zip_discard(za);
      return false;
    }
    int fd = ::open(output.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
  }
};

constexpr int kNoMemory = -10;
constexpr DWORD kNoRegistry = 1;
constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\TVEVSVC";

// The event manager folder of a machine ("" this one) from the service's
// registration, read through the machine's registry, in the system's
// characters: 0, kNoRegistry when the registry cannot be reached, or the
// error of the key or value (ERROR_NO_UNICODE_TRANSLATION for a folder
// without a faithful form there).
DWORD EventManagerFolderOf(const std::string& machine, std::string* folder) {
  platform::RegKey hklm, svc;
  if (platform::ConnectRegistry(machine, platform::RegRoot::LocalMachine, &hklm) != 0) return kNoRegistry;
  DWORD e = svc.Open(hklm, kServiceKey, platform::KEY_READ);
  std::string image;
  if (e == 0) e = svc.GetString("ImagePath", &image);
  if (e != 0) return e;
  // The registration is CP932; the folder is used as the system names it.
  if (!ToSystem(tvevsocket::ImageFolder(image), folder)) return platform::ERROR_NO_UNICODE_TRANSLATION;
  return folder->empty() ? platform::ERROR_FILE_NOT_FOUND : 0;
}

// The free share of physical memory in percent (100 less the memory
// load), from the system's memory counters (TAVO_MEMINFO names another
// file of their form, for tests).
int FreeMemoryPercent() {
  const char* file = std::getenv("TAVO_MEMINFO");
  std::ifstream in(file != nullptr && *file ? file : "/proc/meminfo");
  long long total = 0, available = -1;
  for (std::string line; std::getline(in, line);) {
    long long v = 0;
    if (std::sscanf(line.c_str(), "MemTotal: %lld", &v) == 1) total = v;
    if (std::sscanf(line.c_str(), "MemAvailable: %lld", &v) == 1) available = v;
  }
  if (total <= 0 || available < 0) return 100;  // nothing known: not held back
  return static_cast<int>(available * 100 / total);
}

bool IsOption(const std::string& a) {
  return a.size() >= 2 && (a[0] == '-' || (a[0] == '/' && tvcmd::IsOptionWord(a)));
}

bool PlainMachineName(const std::string& n) {
  if (n.empty() || n.size() > 15) return false;
  for (unsigned char c : n)
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tvcmd::InstallFaultHandler();
  if (argc >= 2 && IsOption(argv[1]) && (argv[1][1] == '?' || argv[1][1] == 'h' || argv[1][1] == 'H')) {
    for (const char* l : kUsage) WriteStdout(l);
    return 0;
  }
  Collector c;
  c.computer = platform::UpperAscii(platform::ComputerName());
  hostd::InstallRemoteTransports();  // other machines' registries through their hostd
  // The local event manager folder from its service registration.
  {
    std::string folder;
    if (EventManagerFolderOf("", &folder) != 0) {
      WriteStdout("エラー：初期化に失敗しました。\n");
      return -1 & 0xFF;
    }
    ::setenv("TAVOEVDIR", folder.c_str(), 1);
  }
  // The server the mode report names when no machines are given: the
  // event manager's own setting, else this computer.
  std::string report_server = c.computer;
  {
    char name[64] = {};
    platform::GetPrivateProfileString("SERVER_NAME", "Control", "", name, sizeof name,
                                      Expand("%TAVOEVDIR%tvevsvc.ini").c_str());
    if (name[0] != '\0') report_server = name;
  }
  c.list_file = Expand("%TAVOEVDIR%tvevcollect.lst");
  c.output = Expand("%TAVOEVDIR%TVEVCOLLECT");
  const char* tmp = std::getenv("TMPDIR");
  c.work = tmp != nullptr && tmp[0] ? tmp : "/tmp";
  while (c.work.size() > 1 && c.work.back() == '/') c.work.pop_back();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The command line is CP932 (converted from the terminal's charset);
    // its paths reach the system in its own characters.
    if (!IsOption(a)) {
      std::string output;
      if (!ToSystem(a, &output)) {
        PrintStdout("エラー：オプションエラーです。 (%d)\n", i - 1);
        return -2 & 0xFF;
      }
      c.output = Absolute(Expand(output));
      continue;
    }
    char letter = static_cast<char>(a[1] | 0x20);
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      ++i;
      return letter == 's' ? (*out = argv[i], true) : ToSystem(argv[i], out);
    };
    bool ok = true;
    if (letter == 'l') ok = value(&c.list_file), c.list_file = Absolute(c.list_file);
    else if (letter == 's') ok = value(&c.machines_text);
    else if (letter == 'w') ok = value(&c.work), c.work = Absolute(Expand(c.work));
    else if (letter == 'v') g_verbose = true;
    else if (letter == 'r') c.zip = true;
    else ok = false;
    if (!ok) {
      PrintStdout("エラー：オプションエラーです。 (%d)\n", i - 1);
      return -2 & 0xFF;
    }
  }
  if (c.zip) c.output += ".ZIP";
  Verbose(
      "\n--------------- 動作モード ---------------\nサーバ名   = %s\nリストファイル  = %s\n作業ディレクトリ  = "
      "%s\n出力名   = %s\n\n%s\n",
      ShownCp932(c.machines_text.empty() ? report_server : c.machines_text).c_str(), Shown(c.list_file).c_str(),
      Shown(c.work).c_str(), Shown(c.output).c_str(), std::string(46, '-').c_str());
  if (::access(c.list_file.c_str(), R_OK) != 0) {
    PrintStdout("リストファイルが開けません。(%s)\n", Shown(c.list_file).c_str());
    return -9 & 0xFF;
  }
  c.sysinfo = platform::EqualsNoCase(c.Ini("SYSTEM", "COLLECT", "NO"), "YES");
  // Nothing is collected on a machine nearly out of memory.
  if (FreeMemoryPercent() <= (c.sysinfo ? 2 : 1)) {
    WriteStdout("Memory Error. Not enough free memory.\n");
    return kNoMemory & 0xFF;
  }

  std::vector<std::string> machines;
  Verbose("\nサーバリストを作成しています...\n");
  if (c.machines_text.empty()) {
    Verbose(" %s\n", ShownCp932(c.computer).c_str());
    machines.push_back(c.computer);
  } else {
    std::size_t pos = 0;
    for (;;) {
      std::size_t comma = c.machines_text.find(',', pos);
      machines.push_back(platform::UpperAscii(
          c.machines_text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  const std::string base = c.zip ? c.work : c.output;
  int step = 0;
  const int total = static_cast<int>(machines.size()) * (c.sysinfo ? 5 : 4) + (c.zip ? 1 : 0);
  auto progress = [&]() {
    if (g_verbose) return;
    PrintStdout("\r処理中です。 [%d/%d]\t ", ++step, total);
    Mark();
  };
  for (const std::string& m : machines) {
    Verbose("\n[%s]\n", ShownCp932(m).c_str());
    // A name that is not a plain computer name never becomes a folder.
    if (!PlainMachineName(m)) {
      PrintStdout("Can't connect server. (%s))\n", ShownCp932(m).c_str());
      return -3 & 0xFF;
    }
    c.machine = platform::IsOwnMachineName(m) ? "" : m;
    std::string evdir;
    const DWORD found = EventManagerFolderOf(c.machine, &evdir);
    if (found != 0) {
      if (found == kNoRegistry) PrintStdout("Can't connect server. (%s))\n", m.c_str());
      else PrintStdout("Can't connect service.(%s)\n", kServiceKey);
      return -3 & 0xFF;
    }
    ::setenv("TAVOEVDIR", evdir.c_str(), 1);
    c.folder = base + "/" + m;
    Verbose("\nCreating directory \"%s\".\n", Shown(c.folder).c_str());
    std::error_code ec;
    struct stat st {};
    if (::lstat(c.folder.c_str(), &st) == 0) fs::remove_all(c.folder, ec);
    ::mkdir(base.c_str(), 0700);
    if (::mkdir(c.folder.c_str(), 0700) != 0) {
      PrintStdout("エラー：ディレクトリが作成できません。 (code:%d dir:%s)\n", errno, Shown(c.folder).c_str());
      return -4 & 0xFF;
    }
    Verbose("\nディレクトリを処理します。\n");
    c.folders.push_back(c.folder);
    c.CollectMachine(progress);
  }
  int result = 0;
  if (c.zip) {
    progress();
    Verbose("収集したデータを圧縮します...\n圧縮しています。 \"%s\".\n", Shown(c.output).c_str());
    if (!c.WriteArchive()) {
      WriteStdout("エラー：圧縮に失敗しました。\n");
      return -6 & 0xFF;
    }
    Verbose("一時ファイルを削除しています...\n");
    for (auto it = c.files.rbegin(); it != c.files.rend(); ++it)
      if (::unlink(it->c_str()) != 0) {
        PrintStdout("エラー：作業ファイルの削除に失敗しました。 (%d)\n", errno);
        result = -7;
      }
    for (auto it = c.folders.rbegin(); it != c.folders.rend(); ++it)
      if (::rmdir(it->c_str()) != 0) {
        PrintStdout("エラー：作業ディレクトリの削除に失敗しました。 (%d)\n", errno);
        result = -8;
      }
  }
  if (result == 0) WriteStdout("\n\n***** 正常に終了しました。 *****");
  return result & 0xFF;
}
