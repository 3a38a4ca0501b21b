#include "platform/ini/ini.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace platform {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string_view TrimTrailingBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

bool ContainsAny(std::string_view s, std::string_view bytes) {
  return s.find_first_of(bytes) != std::string_view::npos;
}

// Integer text as the private-profile integer read takes it.
UINT ParseProfileInt(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (IsBlank(s[i]) || s[i] == '\n')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  unsigned base = 10;
  if (i + 1 < s.size() && s[i] == '0') {
    char p = s[i + 1];
    if (p == 'x' || p == 'X') base = 16;
    else if (p == 'o' || p == 'O') base = 8;
    else if (p == 'b' || p == 'B') base = 2;
    if (base != 10) i += 2;
  }
  UINT value = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else break;
    if (d >= base) break;
    value = value * base + d;  // wraps at 32 bits as the system's read does
  }
  return negative ? 0u - value : value;
}

DWORD ReadWholeFile(const std::string& path, std::string* out, bool* exists) {
  out->clear();
  *exists = false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ENOENT || errno == ENOTDIR) return ERROR_SUCCESS;
    return Win32FromErrno(errno);
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out->clear();
      return Win32FromErrno(errno);
    }
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
  }
  *exists = true;
  return ERROR_SUCCESS;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The process's umask without changing it (umask() itself would race with
// other threads).
mode_t CurrentUmask() {
  std::string status;
  bool exists = false;
  if (ReadWholeFile("/proc/self/status", &status, &exists) == ERROR_SUCCESS) {
    std::size_t at = status.find("Umask:");
    if (at != std::string::npos) return static_cast<mode_t>(std::strtoul(status.c_str() + at + 6, nullptr, 8));
  }
  return 022;
}

std::string FolderOf(const std::string& path) {
  std::string_view folder = FolderPart(path);
  if (folder.empty()) return ".";
  return std::string(StripTrailingSeparators(folder));
}

}  // namespace

// ---- Parsing ----------------------------------------------------------------

namespace {

// What makes a file no settings file: a control byte, which no text of
// the suite holds (CP932 trail bytes lie above 0x3F). Tab, line ends and a
// DOS end-of-file mark are text. "" for a file without one.
std::string DamageOf(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x1A) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "a control byte (0x%02X) at byte %zu, where a settings file holds text", c, i);
      return buf;
    }
  }
  return "";
}

// A damaged settings file is named on standard error and in syslog once
// per process and file: every later read of it gives what can be read.
void ReportDamage(const std::string& path, const std::string& what) {
  static std::mutex mu;
  static std::set<std::string> told;
  std::lock_guard<std::mutex> lock(mu);
  if (!told.insert(path).second) return;
  const std::string line =
      "settings file " + path + " is damaged: " + what + "; its values that cannot be read take their defaults";
  std::fprintf(stderr, "%s\n", line.c_str());
  ::syslog(LOG_USER | LOG_ERR, "%s", line.c_str());
}

}  // namespace

DWORD IniFile::Load(const std::string& path) {
  path_ = path;
  std::string text;
  DWORD err = ReadWholeFile(path, &text, &exists_);
  damage_ = exists_ ? DamageOf(text) : std::string();
  if (!damage_.empty()) ReportDamage(path, damage_);
  SetText(std::move(text));
  return err;
}

void IniFile::SetText(std::string text) {
  text_ = std::move(text);
  Parse();
}

void IniFile::Parse() {
  lines_.clear();
  std::string_view all = text_;
  int section = -1;
  std::size_t pos = 0;
  while (pos < all.size()) {
    Line line;
    line.begin = pos;
    std::size_t nl = all.find('\n', pos);
    line.next = nl == std::string_view::npos ? all.size() : nl + 1;
    line.end = nl == std::string_view::npos ? all.size() : nl;
    if (line.end > line.begin && all[line.end - 1] == '\r') --line.end;
    std::string_view content = Trim(all.substr(line.begin, line.end - line.begin));
    if (content.empty()) {
      line.kind = Kind::kBlank;
    } else if (content[0] == ';') {
      line.kind = Kind::kComment;
    } else if (content[0] == '[') {
      std::size_t close = FindLastChar(content, ']');
      if (close == npos) {
        line.kind = Kind::kOther;
      } else {
        line.kind = Kind::kSection;
        line.SetName(all, Trim(content.substr(1, close - 1)));
        section = static_cast<int>(lines_.size());
      }
    } else {
      std::size_t eq = FindChar(content, '=');
      std::string_view key = eq == npos ? std::string_view() : Trim(content.substr(0, eq));
      if (key.empty()) {
        line.kind = Kind::kOther;
      } else {
        line.kind = Kind::kEntry;
        line.SetName(all, key);
        line.SetValue(all, Trim(content.substr(eq + 1)));
      }
    }
    line.section = line.kind == Kind::kSection ? -1 : section;
    lines_.push_back(line);
    pos = line.next;
  }
}

int IniFile::FindSection(std::string_view section) const {
  std::string_view want = Trim(section);
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].kind == Kind::kSection && EqualsNoCase(lines_[i].Name(text_), want)) return static_cast<int>(i);
  return -1;
}

int IniFile::FindEntry(int section_line, std::string_view key) const {
  if (section_line < 0) return -1;
  std::string_view want = Trim(key);
  for (std::size_t i = static_cast<std::size_t>(section_line) + 1; i < lines_.size(); ++i) {
    if (lines_[i].kind == Kind::kSection) break;
    if (lines_[i].kind == Kind::kEntry && EqualsNoCase(lines_[i].Name(text_), want)) return static_cast<int>(i);
  }
  return -1;
}

// ---- Reading ----------------------------------------------------------------

std::optional<std::string> IniFile::Value(std::string_view section, std::string_view key) const {
  int e = FindEntry(FindSection(section), key);
  if (e < 0) return std::nullopt;
  return std::string(Unquote(lines_[static_cast<std::size_t>(e)].Value(text_)));
}

std::string IniFile::GetString(std::string_view section, std::string_view key, std::string_view def) const {
  std::optional<std::string> v = Value(section, key);
  return v ? *v : std::string(TrimTrailingBlanks(def));
}

std::string IniFile::GetString(std::string_view section, std::string_view key, std::string_view def,
                               std::size_t size) const {
  if (size == 0) return {};
  std::string v = GetString(section, key, def);
  v.resize(CutLength(v, size - 1));
  return v;
}

UINT IniFile::GetInt(std::string_view section, std::string_view key, int def) const {
  std::optional<std::string> v = Value(section, key);
  if (!v || v->empty()) return static_cast<UINT>(def);
  return ParseProfileInt(*v);
}

std::vector<std::string> IniFile::SectionNames() const {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].kind == Kind::kSection && FindSection(lines_[i].Name(text_)) == static_cast<int>(i))
      names.emplace_back(lines_[i].Name(text_));
  return names;
}

bool IniFile::HasSection(std::string_view section) const { return FindSection(section) >= 0; }

std::vector<std::string> IniFile::KeyNames(std::string_view section) const {
  std::vector<std::string> names;
  int s = FindSection(section);
  if (s < 0) return names;
  for (std::size_t i = static_cast<std::size_t>(s) + 1; i < lines_.size(); ++i) {
    if (lines_[i].kind == Kind::kSection) break;
    if (lines_[i].kind == Kind::kEntry && FindEntry(s, lines_[i].Name(text_)) == static_cast<int>(i))
      names.emplace_back(lines_[i].Name(text_));
  }
  return names;
}

std::vector<std::string> IniFile::SectionEntries(std::string_view section) const {
  std::vector<std::string> entries;
  int s = FindSection(section);
  if (s < 0) return entries;
  for (std::size_t i = static_cast<std::size_t>(s) + 1; i < lines_.size(); ++i) {
    if (lines_[i].kind == Kind::kSection) break;
    if (lines_[i].kind != Kind::kEntry) continue;
    std::string e(lines_[i].Name(text_));
    e += '=';
    e += lines_[i].Value(text_);
    entries.push_back(std::move(e));
  }
  return entries;
}

// ---- Changing ---------------------------------------------------------------

std::string_view IniFile::Eol() const {
  std::size_t nl = text_.find('\n');
  if (nl != std::string::npos && (nl == 0 || text_[nl - 1] != '\r')) return "\n";
  return "\r\n";
}

void IniFile::Splice(std::size_t at, std::size_t len, std::string_view with) {
  text_.replace(at, len, with);
  Parse();
}

DWORD IniFile::SetString(std::string_view section, std::string_view key, std::string_view value) {
  const std::string_view kBreaks("\r\n\0", 3);
  std::string_view sec = Trim(section), k = Trim(key), v = Trim(value);
  if (ContainsAny(section, kBreaks) || ContainsAny(key, kBreaks) || ContainsAny(value, kBreaks) || k.empty() ||
      FindChar(k, '=') != npos || k[0] == ';' || k[0] == '[' || FindChar(sec, ']') != npos)
    return ERROR_INVALID_PARAMETER;

  const std::string_view eol = Eol();
  int s = FindSection(sec);
  if (s >= 0) {
    int e = FindEntry(s, k);
    if (e >= 0) {
      // Keep the key as the file spells it; only its value changes.
      const Line& line = lines_[static_cast<std::size_t>(e)];
      std::string entry(line.Name(text_));
      entry += '=';
      entry += v;
      Splice(line.begin, line.end - line.begin, entry);
      return ERROR_SUCCESS;
    }
    // After the last entry of the section, else right after its header.
    std::size_t after = static_cast<std::size_t>(s);
    for (std::size_t i = after + 1; i < lines_.size() && lines_[i].kind != Kind::kSection; ++i)
      if (lines_[i].kind == Kind::kEntry) after = i;
    const Line& line = lines_[after];
    std::string insert;
    if (line.next == line.end) insert += eol;  // last line without a line end
    insert += k;
    insert += '=';
    insert += v;
    insert += eol;
    Splice(line.next, 0, insert);
    return ERROR_SUCCESS;
  }
  std::string add;
  if (!text_.empty() && text_.back() != '\n') add += eol;
  add += '[';
  add += sec;
  add += ']';
  add += eol;
  add += k;
  add += '=';
  add += v;
  add += eol;
  Splice(text_.size(), 0, add);
  return ERROR_SUCCESS;
}

bool IniFile::DeleteKey(std::string_view section, std::string_view key) {
  bool found = false;
  for (int e = FindEntry(FindSection(section), key); e >= 0; e = FindEntry(FindSection(section), key)) {
    const Line& line = lines_[static_cast<std::size_t>(e)];
    Splice(line.begin, line.next - line.begin, {});
    found = true;
  }
  return found;
}

bool IniFile::DeleteSection(std::string_view section) {
  bool found = false;
  for (int s = FindSection(section); s >= 0; s = FindSection(section)) {
    std::size_t i = static_cast<std::size_t>(s) + 1;
    while (i < lines_.size() && lines_[i].kind != Kind::kSection) ++i;
    std::size_t begin = lines_[static_cast<std::size_t>(s)].begin;
    std::size_t end = i < lines_.size() ? lines_[i].begin : text_.size();
    Splice(begin, end - begin, {});
    found = true;
  }
  return found;
}

// ---- Writing ----------------------------------------------------------------

DWORD IniFile::Save() const {
  if (path_.empty()) return ERROR_INVALID_PARAMETER;
  // Replace the file a symbolic link names, not the link.
  std::string target = path_;
  if (char* real = ::realpath(path_.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  std::string folder = FolderOf(target);
  struct stat old {};
  bool had_file = ::stat(target.c_str(), &old) == 0;

  std::string temp = JoinPath(folder, "." + std::string(FileNamePart(target)) + ".XXXXXX");
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return e == ENOENT || e == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32FromErrno(e);
  }
  mode_t mode = had_file ? (old.st_mode & 07777) : (0666 & ~CurrentUmask());
  ::fchmod(fd, mode);
  if (had_file && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Keep the owner where we may (an administrator rewriting a user's file).
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) { /* not ours to give away */
    }
  }
  if (!WriteAll(fd, text_) || ::fsync(fd) != 0) {
    DWORD err = errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
    ::close(fd);
    ::unlink(temp.c_str());
    return err;
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
    DWORD err = Win32FromErrno(errno);
    ::unlink(temp.c_str());
    return err;
  }
  UniqueFd dfd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.ok()) ::fsync(dfd.get());
  return ERROR_SUCCESS;
}

namespace {

// How long a writer waits for a lock file that is not its own alone.
constexpr int kSharedLockWaitMs = 5000;
constexpr int kSharedLockPollMs = 10;

// The writers' lock of one settings file: a lock file ".<name>.lock"
// beside it. Anyone may open a folder read-only, so a lock on the folder
// (or on the settings file, mode 0644) could be held by any account against
// the services; the lock file is made mode 0600 and trusted only while it
// is the writer's own (a regular file, one link, no rights for others), so
// that no one else can open it. Its holder removes it before letting it go
// and a writer that got it checks that its name still leads to it, so no
// file stays behind. One that is not the writer's own (a folder others may
// write, a file someone else made) is waited for within a bound, then
// refused. A lock file that cannot be made (a folder the writer cannot
// write) leaves the write unlocked: it could not replace the file anyway.
class SettingsLock {
 public:
  SettingsLock() = default;
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;
  ~SettingsLock() {
    if (fd_.ok() && own_) ::unlink(path_.c_str());
  }

  DWORD Take(const std::string& target) {
    path_ = JoinPath(FolderOf(target), "." + std::string(FileNamePart(target)) + ".lock");
    for (;;) {
      UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
      if (!fd.ok()) {
        int e = errno;
        if (e == ENOENT || e == ENOTDIR) return ERROR_PATH_NOT_FOUND;
        if (e == EACCES || e == EPERM || e == EROFS) return ERROR_SUCCESS;
        return e == ELOOP ? ERROR_SHARING_VIOLATION : Win32FromErrno(e);
      }
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return Win32FromErrno(errno);
      if (!S_ISREG(st.st_mode)) return ERROR_SHARING_VIOLATION;
      // Opened just as its holder removed it: a lock nobody else will ask
      // for. The name's file (made anew) is the lock.
      if (st.st_nlink == 0) continue;
      const bool own = st.st_nlink == 1 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
      if (!own) {
        DWORD err = WaitBounded(fd.get(), target);
        if (err != ERROR_SUCCESS) return err;
      } else {
        while (::flock(fd.get(), LOCK_EX) != 0) {
          if (errno != EINTR) return Win32FromErrno(errno);
        }
      }
      // The holder before may have removed it meanwhile: take the name's file.
      if (NameLeadsTo(st)) {
        fd_ = std::move(fd);
        own_ = own;
        return ERROR_SUCCESS;
      }
    }
  }

 private:
  bool NameLeadsTo(const struct stat& st) const {
    struct stat now {};
    return ::lstat(path_.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
  }

  DWORD WaitBounded(int fd, const std::string& target) const {
    for (int waited = 0; ::flock(fd, LOCK_EX | LOCK_NB) != 0; waited += kSharedLockPollMs) {
      if (errno != EWOULDBLOCK && errno != EINTR) return Win32FromErrno(errno);
      if (waited >= kSharedLockWaitMs) {
        ::syslog(LOG_USER | LOG_WARNING,
                 "settings file %s: its lock %s is not the writer's own and stayed held; not written",
                 TerminalSafe(target).c_str(), TerminalSafe(path_).c_str());
        return ERROR_SHARING_VIOLATION;
      }
      ::usleep(kSharedLockPollMs * 1000);
    }
    return ERROR_SUCCESS;
  }

  std::string path_;
  UniqueFd fd_;
  bool own_ = false;
};

}  // namespace

DWORD IniFile::Update(const std::string& path, const std::function<DWORD(IniFile&)>& change) {
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  // The same file the write replaces (Save follows a symbolic link).
  std::string target = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  struct stat folder {};
  if (::stat(FolderOf(target).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return ERROR_PATH_NOT_FOUND;
  // The lock is held until it closes, whichever way this returns.
  SettingsLock lock;
  DWORD err = lock.Take(target);
  if (err != ERROR_SUCCESS) return err;
  IniFile ini;
  err = ini.Load(path);
  if (err == ERROR_SUCCESS) {
    std::string before = ini.text();
    err = change(ini);
    if (err == ERROR_SUCCESS && ini.text() != before) err = ini.Save();
  }
  return err;
}

// ---- The private-profile calls ------------------------------------------

namespace {

// Puts a list of strings, each NUL-terminated, and a final NUL into the
// buffer; a list that does not fit has its last string cut and two NULs.
DWORD FillList(const std::vector<std::string>& items, char* buffer, DWORD size) {
  if (size == 0 || buffer == nullptr) return 0;
  if (size == 1) {
    buffer[0] = '\0';
    return 0;
  }
  std::size_t pos = 0;
  for (const std::string& item : items) {
    // Room for the item, its NUL and the list's final NUL.
    if (pos + item.size() + 2 <= size) {
      std::memcpy(buffer + pos, item.data(), item.size());
      pos += item.size();
      buffer[pos++] = '\0';
      continue;
    }
    if (pos + 2 > size) {
      // The strings so far fill the buffer: the last one is "cut" to itself.
      buffer[size - 1] = '\0';
      return size - 2;
    }
    std::size_t n = CutLength(item, size - 2 - pos);
    std::memcpy(buffer + pos, item.data(), n);
    std::memset(buffer + pos + n, 0, size - pos - n);
    return size - 2;
  }
  buffer[pos] = '\0';
  return static_cast<DWORD>(pos);
}

DWORD CopyValue(std::string_view value, char* buffer, DWORD size) {
  if (size == 0 || buffer == nullptr) return 0;
  return static_cast<DWORD>(CopyCut(buffer, size, value));
}

// Parsed files kept for the reads, since programs read their settings on
// every trace line. An entry counts while the file is the same one: a write
// here replaces the file (a new inode), an edit in place changes its size or
// times.
struct CachedFile {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime, ctime;
  std::shared_ptr<const IniFile> ini;
};
std::mutex g_cache_mutex;
std::map<std::string, CachedFile> g_cache;
constexpr std::size_t kCacheFiles = 32;

bool SameFile(const CachedFile& c, const struct stat& st) {
  return c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size && c.mtime.tv_sec == st.st_mtim.tv_sec &&
         c.mtime.tv_nsec == st.st_mtim.tv_nsec && c.ctime.tv_sec == st.st_ctim.tv_sec &&
         c.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

DWORD LoadCached(const std::string& path, IniFile* ini) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ini->Load(path);
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    auto it = g_cache.find(path);
    if (it != g_cache.end() && SameFile(it->second, st)) {
      *ini = *it->second.ini;
      return ERROR_SUCCESS;
    }
  }
  DWORD err = ini->Load(path);
  if (err != ERROR_SUCCESS || !ini->exists()) return err;
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  if (g_cache.size() >= kCacheFiles && g_cache.find(path) == g_cache.end()) g_cache.erase(g_cache.begin());
  g_cache[path] =
      CachedFile{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, std::make_shared<const IniFile>(*ini)};
  return ERROR_SUCCESS;
}

// Loads the file for a read and sets the last error for a missing file.
bool LoadForRead(const char* file, IniFile* ini) {
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  DWORD err = LoadCached(file, ini);
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return false;
  }
  if (!ini->exists()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace

DWORD GetPrivateProfileString(const char* section, const char* key, const char* def, char* buffer, DWORD size,
                              const char* file) {
  std::string_view def_text = TrimTrailingBlanks(def ? def : "");
  IniFile ini;
  bool loaded = LoadForRead(file, &ini);
  if (section == nullptr || key == nullptr) {
    std::vector<std::string> list = section == nullptr ? ini.SectionNames() : ini.KeyNames(section);
    if (list.empty()) {
      if (loaded) SetLastError(ERROR_FILE_NOT_FOUND);
      DWORD n = CopyValue(def_text, buffer, size);
      if (size >= n + 2) buffer[n + 1] = '\0';
      return n;
    }
    return FillList(list, buffer, size);
  }
  std::optional<std::string> v = ini.Value(section, key);
  if (!v) {
    if (loaded) SetLastError(ERROR_FILE_NOT_FOUND);
    return CopyValue(def_text, buffer, size);
  }
  return CopyValue(*v, buffer, size);
}

UINT GetPrivateProfileInt(const char* section, const char* key, int def, const char* file) {
  if (section == nullptr || key == nullptr) return static_cast<UINT>(def);
  IniFile ini;
  bool loaded = LoadForRead(file, &ini);
  if (loaded && !ini.Value(section, key)) SetLastError(ERROR_FILE_NOT_FOUND);
  return ini.GetInt(section, key, def);
}

DWORD GetPrivateProfileSectionNames(char* buffer, DWORD size, const char* file) {
  IniFile ini;
  LoadForRead(file, &ini);
  return FillList(ini.SectionNames(), buffer, size);
}

DWORD GetPrivateProfileSection(const char* section, char* buffer, DWORD size, const char* file) {
  IniFile ini;
  bool loaded = LoadForRead(file, &ini);
  if (section == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FillList({}, buffer, size);
  }
  if (loaded && !ini.HasSection(section)) SetLastError(ERROR_FILE_NOT_FOUND);
  return FillList(ini.SectionEntries(section), buffer, size);
}

BOOL WritePrivateProfileString(const char* section, const char* key, const char* value, const char* file) {
  if (section == nullptr && key == nullptr && value == nullptr) {
    // Flushing a cache: every write here is already on disk.
    SetLastError(ERROR_SUCCESS);
    return 1;
  }
  if (section == nullptr || file == nullptr || *file == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD err = IniFile::Update(file, [&](IniFile& ini) -> DWORD {
    if (key == nullptr) {
      ini.DeleteSection(section);
      return ERROR_SUCCESS;
    }
    if (value == nullptr) {
      ini.DeleteKey(section, key);
      return ERROR_SUCCESS;
    }
    return ini.SetString(section, key, value);
  });
  SetLastError(err);
  return err == ERROR_SUCCESS ? 1 : 0;
}

}  // namespace platform
