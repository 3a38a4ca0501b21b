/*
 * Keeps two independent traces for the service. The line trace appends printf-style messages to a
 * text file that wraps at a size limit, is switched on and off by an INI file reread whenever it
 * changes, and folds repeated messages into a count. The record trace writes dated blocks with a
 * hex dump, filtered by an area number that a keyword can yield. Each trace has its own
 * process-wide state and mutex; TraceInit must run before TraceWrite writes anything, and
 * SetRecordTrace must supply a path and an area before TraceDump does.
 */
#include "opsvc/service/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/base/admin_file.h"
#include "opsvc/service/service_log.h"
#include "platform/ini/ini.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace opsvc {

namespace {

// State of the line trace, used under mu. An empty file means TraceInit has not run; fd is -1
// while tracing is off or the file is not yet open.
struct LineTrace {
  std::mutex mu;
  std::string file;
  int fd = -1;
  std::string previous;
  // Counts the repeats held back since previous was written, so the first occurrence is not
  // included.
  DWORD repeats = 0;
  struct timeval last_repeat {};
  // [Debug] Trace2 and Trace2_Size, read again whenever the INI changes.
  std::string ini;
  struct timespec ini_mtime {};
  // A size of -1 records that the INI file was absent at the last look.
  off_t ini_size = -1;
  bool ini_seen = false;
  DWORD trace2 = 0;
  DWORD size_mb = 5;
};

// The object is never deleted, so tracing still works while static objects are being destroyed at
// exit.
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

// Runs on every TraceWrite, so an unchanged INI costs one stat call; a change of modification time
// or size triggers a reload. The caller holds t.mu.
void RefreshSettings(LineTrace& t) {
  struct stat sb {};
  bool present = ::stat(t.ini.c_str(), &sb) == 0;
  if (t.ini_seen && present && sb.st_mtim.tv_sec == t.ini_mtime.tv_sec &&
      sb.st_mtim.tv_nsec == t.ini_mtime.tv_nsec && sb.st_size == t.ini_size) {
    return;
  }
  // The file was absent before and still is, so the defaults already loaded stay in force.
  if (t.ini_seen && !present && t.ini_size == -1) return;
  t.ini_seen = true;
  t.ini_mtime = present ? sb.st_mtim : timespec {};
  t.ini_size = present ? sb.st_size : -1;
  platform::IniFile ini;
  ini.Load(t.ini);
  t.trace2 = ini.GetInt("Debug", "Trace2", 0);
  t.size_mb = ini.GetInt("Debug", "Trace2_Size", 0);
  // A missing size and an explicit 0 both become 5 MB.
  if (t.size_mb == 0) t.size_mb = 5;
}

// Wraps the file instead of growing it: at 5 MB, once the position reaches 5242880 the next write
// goes to the start and overwrites the oldest text. The file is not truncated, so older lines may
// follow the newest, and the line that crosses the limit is still written whole.
void SizeCheck(LineTrace& t) {
  off_t pos = ::lseek(t.fd, 0, SEEK_CUR);
  if (pos >= static_cast<off_t>(t.size_mb) * 1048576) ::lseek(t.fd, 0, SEEK_SET);
}

// The outcome of the write is ignored, so a full disk loses trace text without disturbing the
// caller.
void Put(int fd, const std::string& s) {
  ssize_t rc = ::write(fd, s.data(), s.size());
  (void)rc;
}

std::string Stamp(const struct timeval& tv) {
  std::tm tm {};
  ::localtime_r(&tv.tv_sec, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d,%02d:%02d:%02d.%04d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

}  // namespace

// Closing the file and clearing ini_seen makes the next TraceWrite reread the settings and reopen
// the file, so calling this again is allowed.
void TraceInit() {
  LineTrace& t = L();
  std::lock_guard<std::mutex> lock(t.mu);
  if (t.fd >= 0) ::close(t.fd);
  t.fd = -1;
  std::string dir = ProgramDir();
  t.file = dir.empty() ? std::string("/TVLSTRACE.TXT") : platform::JoinPath(dir, "TVLSTRACE.TXT");
  t.ini = platform::JoinPath(dir, "TVOPSVC.INI");
  t.ini_seen = false;
  t.previous.clear();
  t.repeats = 0;
}

// Holds the lock from the settings check to the last write, so lines and repeat counts of
// different threads do not mix.
void TraceWrite(const char* format, ...) {
  LineTrace& t = L();
  std::lock_guard<std::mutex> lock(t.mu);
  if (t.file.empty()) return;  // TraceInit not called
  RefreshSettings(t);
  if (t.trace2 == 0) {
    // Switching the trace off discards a pending repeat count; switching it on again starts with a
    // new header.
    if (t.fd >= 0) ::close(t.fd);
    t.fd = -1;
    t.previous.clear();
    t.repeats = 0;
    return;
  }
  if (t.fd < 0) {
    t.fd = platform::OpenAdminFile(t.file, O_WRONLY | O_CREAT);  // administrators only
    if (t.fd < 0) return;
    ::lseek(t.fd, 0, SEEK_END);
    SizeCheck(t);
    Put(t.fd, "\r\nDate       Time     mSec Thread   Message\r\n" + std::string(43, '-') + "\r\n");
    return;  // this call's message is not written
  }
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::string msg = buf;
  // Leaves at most 255 bytes: 252 of text plus the three dots.
  if (msg.size() > 255) msg = std::string(platform::CutToBytes(msg, 252)) + "...";
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  // A repeat only updates the count and time; the summary is written when a different message
  // arrives.
  if (msg == t.previous) {
    ++t.repeats;
    t.last_repeat = now;
    return;
  }
  char line[600];
  if (t.repeats != 0) {
    // The padding of 184 brings the summary to 215 columns (17 + 8 + 6 + 184), the width of an
    // ordinary message field.
    std::snprintf(line, sizeof line, "%s,%08x,Previous Message %08u times%-184s\r\n",
                  Stamp(t.last_repeat).c_str(), ThreadId(), t.repeats, " ");
    SizeCheck(t);
    Put(t.fd, line);
  }
  std::snprintf(line, sizeof line, "%s,%08x,%-215s\r\n", Stamp(now).c_str(), ThreadId(),
                msg.c_str());
  SizeCheck(t);
  Put(t.fd, line);
  t.previous = msg;
  t.repeats = 0;
}

// Matches by prefix without regard to case, so text after the keyword is ignored; no match gives
// 0, which selects nothing.
int TraceLevelFromKeyword(std::string_view value) {
  struct Keyword {
    const char* letters;  // the letters compared at the value's start
    int level;
  };
  static const Keyword kKeywords[] = {
      {"ON", -1},    {"YES", 16},   {"TAVOWATCH", 19}, {"TAVOPANEL", 20}, {"TVJNET", 21},
      {"TVENV", 22}, {"TVCTL", 23}, {"OPS", 24},       {"API", 18},       {"QUE", 25},
      {"API2", 26},  {"ORVK", 27},  {"TVCTL2", 29},    {"INIT", 28},      {"MEM", -16},
      {"NOQUE", 30}, {"QUEJOB", 31}, {"TBL", 32},      {"EXC", 33},
  };
  int level = 0;
  // There is no early exit because the last match wins: "QUEJOB" first matches QUE (25), then
  // QUEJOB (31). A longer keyword must therefore stand after its own prefix in the table.
  for (const Keyword& k : kKeywords) {
    if (platform::StartsWithNoCase(value, k.letters)) level = k.level;
  }
  return level;
}

// Decides whether a record of this kind is written for the area, and gives the type to print
// through type, which may be null. Area -1 takes every kind, area 32 takes kinds 30 and 31 but not
// 32, and areas not listed take none.
bool TraceAreaSelects(int area, int kind, int* type) {
  if (type != nullptr) *type = kind;
  if (area == -1) {
    if (type != nullptr && kind >= 5 && kind <= 7) *type = kTraceInformation;
    return true;
  }
  switch (area) {
    case 18: return kind == 16 || kind == 18;
    case 19: return kind == 17 || kind == 19;
    case 20: case 21: case 22: return kind == 16 || kind == 17 || kind == area;
    case 24: return kind == 16 || kind == 24;
    case 32: return kind == 30 || kind == 31;
    case 23: case 25: case 26: case 27: case 28: case 29: case 30: case 31: case 33: case -16:
      return kind == area;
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

// Builds the whole record as text without touching shared state. A null comment prints as empty,
// and null data or zero length leaves out the dump.
std::string FormatTraceRecord(int type, DWORD code, DWORD length, const void* data,
                              const char* comment, long long now) {
  std::string out = "\r\n" + std::string(78, '-') + "\r\n";
  const char* name = type == kTraceNormal        ? "NORMAL     "
                     : type == kTraceError       ? "ERROR      "
                     : type == kTraceInformation ? "INFORMATION"
                                                 : "           ";
  char buf[160];
  std::snprintf(buf, sizeof buf, "Type:        %s (ERROR CODE:%08Xh)\r\n", name, code);
  out += buf;
  out += "Comment:     ";
  out += comment ? comment : "";
  out += "\r\n";
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm {};
  ::localtime_r(&t, &tm);
  std::snprintf(buf, sizeof buf, "Date:        %02d-%02d-%02d%19sTime:        %02d:%02d:%02d\r\n",
                tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, "", tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  out += buf;
  // Only the low 16 bits are shown, here and in the offsets, though the dump covers the full
  // length.
  std::snprintf(buf, sizeof buf, "Data Length: %04Xh\r\n", length & 0xFFFFu);
  out += buf;
  if (length != 0 && data != nullptr) {
    out += "      0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F\r\n";
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (DWORD off = 0; off < length; off += 16) {
      // Starting from 78 blanks keeps the columns fixed on a short last row: hex pairs begin at
      // column 5 and step by 3, characters begin at column 58. With 20 bytes, the second row fills
      // four of each.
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

// Opens, appends and closes for each record under the lock, so records from different threads stay
// whole.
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
