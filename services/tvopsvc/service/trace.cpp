#include "services/tvopsvc/service/trace.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/base/admin_file.h"
#include "platform/base/unique_fd.h"
#include "platform/ini/ini.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "services/tvopsvc/service/service_log.h"
#include "services/tvopsvc/service/trace_unit.h"

namespace opsvc {

namespace {

// The INI's change check. Looking at the file (a stat of its path) at every
// call costs a path walk under the lock; instead an inotify watch on the
// file and on the entries of its folder is kept, and the file is looked at
// again only when the watch has something to say (or has failed, or a
// second has passed). The kernel queues an event before the write that
// caused it returns, so a change is still seen by the next call of any
// thread.
struct IniWatch {
  std::atomic<int> fd{-1};  // inotify descriptor; -1: look at the file every call
  int folder_wd = -1;
  int file_wd = -1;
  std::string folder;
};

struct LineTrace {
  std::mutex mu;
  std::string file;
  platform::UniqueFd fd;
  std::string previous;
  DWORD repeats = 0;
  struct timeval last_repeat {};
  // [Debug] Trace2 and Trace2_Size, read again whenever the INI changes.
  std::string ini;
  struct timespec ini_mtime {};
  off_t ini_size = -1;
  bool ini_seen = false;
  DWORD trace2 = 0;
  DWORD size_mb = 5;
  IniWatch watch;
  // Set (under mu) while the trace is off, its file closed and the
  // settings current: a call may then return without taking the lock
  // until the watch reports a change or `recheck_at` passes.
  std::atomic<bool> quiet{false};
  std::atomic<long long> recheck_at{0};  // CLOCK_MONOTONIC, nanoseconds
};

LineTrace& L() {
  static LineTrace* t = new LineTrace();
  return *t;
}

struct RecordTrace {
  std::mutex mu;
  int area = 0;
  std::string path;
};

RecordTrace& R() {
  static RecordTrace* t = new RecordTrace();
  return *t;
}

unsigned ThreadId() { return static_cast<unsigned>(::syscall(SYS_gettid)); }

constexpr long long kRecheckNs = 1000000000LL;  // the INI is looked at once a second anyway

long long SteadyNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void CloseWatch(IniWatch& w) {
  int fd = w.fd.exchange(-1);
  if (fd >= 0) ::close(fd);
  w.folder_wd = -1;
  w.file_wd = -1;
}

// (Re)places the watch on the INI itself: its inode changes when the file
// is replaced, and it is missing until created.
void WatchIniFile(LineTrace& t) {
  int fd = t.watch.fd.load();
  if (fd < 0) return;
  t.watch.file_wd =
      ::inotify_add_watch(fd, t.ini.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
}

void OpenWatch(LineTrace& t) {
  CloseWatch(t.watch);
  std::size_t slash = t.ini.rfind('/');
  t.watch.folder = slash == std::string::npos ? std::string(".")
                   : slash == 0               ? std::string("/")
                                              : t.ini.substr(0, slash);
  platform::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.ok()) return;
  // Entries made, removed or renamed in the folder (the INI written anew
  // beside itself and renamed, deleted, created); and the folder itself
  // going away, after which the watch cannot be trusted.
  t.watch.folder_wd = ::inotify_add_watch(
      fd.get(), t.watch.folder.c_str(),
      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (t.watch.folder_wd < 0) return;
  t.watch.fd.store(fd.release());
  WatchIniFile(t);
}

// Whether the watch has events waiting (or cannot tell): cheap, no lock.
bool WatchPending(const IniWatch& w) {
  int fd = w.fd.load(std::memory_order_acquire);
  if (fd < 0) return true;
  struct pollfd p {
    fd, POLLIN, 0
  };
  return ::poll(&p, 1, 0) != 0;
}

// Reads the waiting events; true when there were any (the INI may have
// changed; an overflow of the queue is an event too). A watch that lost
// its folder is given up.
bool DrainWatch(LineTrace& t) {
  int fd = t.watch.fd.load();
  if (fd < 0) return true;
  bool any = false, lost = false;
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) lost = true;
      break;
    }
    any = true;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      if (e->wd == t.watch.folder_wd && (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0)
        lost = true;  // the folder itself went away
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
  }
  if (lost) {
    CloseWatch(t.watch);  // from now on the file is looked at every call
    return true;
  }
  if (any) WatchIniFile(t);
  return any;
}

void RefreshSettings(LineTrace& t) {
  struct stat sb {};
  bool present = ::stat(t.ini.c_str(), &sb) == 0;
  if (t.ini_seen && present && sb.st_mtim.tv_sec == t.ini_mtime.tv_sec && sb.st_mtim.tv_nsec == t.ini_mtime.tv_nsec &&
      sb.st_size == t.ini_size) {
    return;
  }
  if (t.ini_seen && !present && t.ini_size == -1) return;
  t.ini_seen = true;
  t.ini_mtime = present ? sb.st_mtim : timespec{};
  t.ini_size = present ? sb.st_size : -1;
  platform::IniFile ini;
  (void)ini.Load(t.ini);
  t.trace2 = ini.GetInt("Debug", "Trace2", 0);
  t.size_mb = ini.GetInt("Debug", "Trace2_Size", 0);
  if (t.size_mb == 0) t.size_mb = 5;
}

// Brings the settings up to date (under mu): the INI is read again when
// the watch saw a change; with no watch or after a second it is looked at
// as it stands.
void CheckSettings(LineTrace& t) {
  long long now = SteadyNs();
  bool changed = DrainWatch(t);
  if (changed) t.ini_seen = false;  // read it again, whatever its time stamp says
  if (changed || now >= t.recheck_at.load() || t.watch.fd.load() < 0) {
    RefreshSettings(t);
    t.recheck_at.store(now + kRecheckNs);
  }
}

void SizeCheck(LineTrace& t) {
  off_t pos = ::lseek(t.fd.get(), 0, SEEK_CUR);
  if (pos >= static_cast<off_t>(t.size_mb) * 1048576) ::lseek(t.fd.get(), 0, SEEK_SET);
}

void Put(int fd, const std::string& s) {
  ssize_t rc = ::write(fd, s.data(), s.size());
  (void)rc;
}

std::string Stamp(const struct timeval& tv) {
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d,%02d:%02d:%02d.%04d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

}  // namespace

void TraceInit() {
  LineTrace& t = L();
  std::lock_guard<std::mutex> lock(t.mu);
  t.fd = platform::UniqueFd();
  std::string dir = ProgramDir();
  t.file = dir.empty() ? std::string("/TVLSTRACE.TXT") : platform::JoinPath(dir, "TVLSTRACE.TXT");
  t.ini = platform::JoinPath(dir, "TVOPSVC.INI");
  t.quiet.store(false);
  OpenWatch(t);
  t.ini_seen = false;
  t.recheck_at.store(0);
  t.previous.clear();
  t.repeats = 0;
}

bool TraceMayWrite() {
  LineTrace& t = L();
  TraceUnitState& unit = t_trace_unit;
  if (unit.depth > 0 && unit.off && SteadyNs() - unit.off_since < kTraceUnitHoldNs) return false;
  long long now = SteadyNs();
  bool may = !(t.quiet.load(std::memory_order_acquire) && !WatchPending(t.watch) &&
               now < t.recheck_at.load(std::memory_order_relaxed));
  if (unit.depth > 0) {
    unit.off = !may;
    unit.off_since = now;
  }
  return may;
}

void TraceWrite(const char* format, ...) {
  LineTrace& t = L();
  // Off and nothing changed: no lock, no look at the file.
  if (!TraceMayWrite()) return;
  std::lock_guard<std::mutex> lock(t.mu);
  if (t.file.empty()) return;  // TraceInit not called
  CheckSettings(t);
  if (t.trace2 == 0) {
    t.fd = platform::UniqueFd();
    t.previous.clear();
    t.repeats = 0;
    t.quiet.store(t.watch.fd.load() >= 0, std::memory_order_release);
    return;
  }
  t.quiet.store(false, std::memory_order_release);
  if (!t.fd.ok()) {
    t.fd = platform::UniqueFd(platform::OpenAdminFile(t.file, O_WRONLY | O_CREAT));  // administrators only
    if (!t.fd.ok()) return;
    ::lseek(t.fd.get(), 0, SEEK_END);
    SizeCheck(t);
    Put(t.fd.get(), "\r\nDate       Time     mSec Thread   Message\r\n" + std::string(43, '-') + "\r\n");
    return;  // this call's message is not written
  }
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  // A caller's text (a name, a command) is shown, never obeyed: one line.
  std::string msg = platform::TerminalSafe(buf);
  if (msg.size() > 255) msg = std::string(platform::CutToBytes(msg, 252)) + "...";
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  if (msg == t.previous) {
    ++t.repeats;
    t.last_repeat = now;
    return;
  }
  char line[600];
  if (t.repeats != 0) {
    std::snprintf(line, sizeof line, "%s,%08x,Previous Message %08u times%-184s\r\n", Stamp(t.last_repeat).c_str(),
                  ThreadId(), t.repeats, " ");
    SizeCheck(t);
    Put(t.fd.get(), line);
  }
  std::snprintf(line, sizeof line, "%s,%08x,%-215s\r\n", Stamp(now).c_str(), ThreadId(), msg.c_str());
  SizeCheck(t);
  Put(t.fd.get(), line);
  t.previous = msg;
  t.repeats = 0;
}

int TraceLevelFromKeyword(std::string_view value) {
  struct Keyword {
    const char* letters;  // the letters compared at the value's start
    int level;
  };
  static const Keyword kKeywords[] = {
      {"ON", -1},   {"YES", 16},   {"TAVOWATCH", 19}, {"TAVOPANEL", 20}, {"TVJNET", 21}, {"TVENV", 22},  {"TVCTL", 23},
      {"OPS", 24},  {"API", 18},   {"QUE", 25},       {"API2", 26},      {"ORVK", 27},   {"TVCTL2", 29}, {"INIT", 28},
      {"MEM", -16}, {"NOQUE", 30}, {"QUEJOB", 31},    {"TBL", 32},       {"EXC", 33},
  };
  int level = 0;
  for (const Keyword& k : kKeywords) {
    if (platform::StartsWithNoCase(value, k.letters)) level = k.level;
  }
  return level;
}

bool TraceAreaSelects(int area, int kind, int* type) {
  if (type != nullptr) *type = kind;
  if (area == -1) {
    if (type != nullptr && kind >= 5 && kind <= 7) *type = kTraceInformation;
    return true;
  }
  switch (area) {
    case 18: return kind == 16 || kind == 18;
    case 19: return kind == 17 || kind == 19;
    case 20:
    case 21:
    case 22: return kind == 16 || kind == 17 || kind == area;
    case 24: return kind == 16 || kind == 24;
    case 32: return kind == 30 || kind == 31;
    case 23:
    case 25:
    case 26:
    case 27:
    case 28:
    case 29:
    case 30:
    case 31:
    case 33:
    case -16: return kind == area;
    default: return false;
  }
}

void SetRecordTrace(int area, std::string path) {
  std::lock_guard<std::mutex> lock(R().mu);
  R().area = area;
  R().path = std::move(path);
}

int RecordTraceArea() {
  std::lock_guard<std::mutex> lock(R().mu);
  return R().area;
}

const std::string& RecordTracePath() { return R().path; }

std::string FormatTraceRecord(int type, DWORD code, DWORD length, const void* data, const char* comment,
                              long long now) {
  std::string out = "\r\n" + std::string(78, '-') + "\r\n";
  const char* name = type == kTraceNormal        ? "NORMAL     "
                     : type == kTraceError       ? "ERROR      "
                     : type == kTraceInformation ? "INFORMATION"
                                                 : "           ";
  char buf[160];
  std::snprintf(buf, sizeof buf, "Type:        %s (ERROR CODE:%08Xh)\r\n", name, code);
  out += buf;
  out += "Comment:     ";
  out += comment ? platform::TerminalSafe(comment) : std::string();
  out += "\r\n";
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::snprintf(buf, sizeof buf, "Date:        %02d-%02d-%02d%19sTime:        %02d:%02d:%02d\r\n", tm.tm_year % 100,
                tm.tm_mon + 1, tm.tm_mday, "", tm.tm_hour, tm.tm_min, tm.tm_sec);
  out += buf;
  std::snprintf(buf, sizeof buf, "Data Length: %04Xh\r\n", length & 0xFFFFu);
  out += buf;
  if (length != 0 && data != nullptr) {
    out += "      0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F\r\n";
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (DWORD off = 0; off < length; off += 16) {
      std::string line(78, ' ');
      std::snprintf(buf, sizeof buf, "%04X", off & 0xFFFFu);
      line.replace(0, 4, buf);
      for (DWORD i = 0; i < 16 && off + i < length; ++i) {
        unsigned char c = p[off + i];
        std::snprintf(buf, sizeof buf, "%02X", c);
        line.replace(4 + i * 3 + 1, 2, buf);
        line[58 + i] = (c < 0x20 || c > 0x7E) ? '.' : static_cast<char>(c);
      }
      out += line + "\r\n";
    }
  }
  return out;
}

void TraceDump(int kind, DWORD code, DWORD length, const void* data, const char* comment) {
  RecordTrace& r = R();
  std::lock_guard<std::mutex> lock(r.mu);
  int type = kind;
  if (r.path.empty() || !TraceAreaSelects(r.area, kind, &type)) return;
  std::string text = FormatTraceRecord(type, code, length, data, comment, std::time(nullptr));
  int fd = platform::OpenAdminFile(r.path, O_WRONLY | O_APPEND | O_CREAT);
  if (fd < 0) return;
  Put(fd, text);
  ::close(fd);
}

}  // namespace opsvc
