// The relay's five trace logs beside the host program: one per kind of
// thread, chosen by the calling thread alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/base/admin_file.h"
#include "platform/base/unique_fd.h"
#include "platform/ini/ini.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "services/tvevrelay/relay.h"

namespace evrelay {
namespace {

// Index 0 serves every thread without a registration of its own. Indexes 1 to 4 follow the order
// of kLabels shifted by one, so both tables must change together.
constexpr const char* kFiles[5] = {"TAVOEVT.LOG", "TAVOEVTD.LOG", "TAVOEVTS.LOG", "TAVOEVTP.LOG", "TAVOEVTM.LOG"};
constexpr const char* kLabels[4] = {"DISPATCH", "SOCK", "PIPE", "MAILSLOT"};

struct TraceState {
  std::mutex lock;  // rotation and reopening change the handles
  std::string path[5];
  platform::UniqueFd fd[5];
  // Atomic because Trace compares these without taking the lock; owner[i] writes to file i + 1.
  std::atomic<pid_t> owner[4] = {};  // registered thread ids (files 1 to 4)
  std::uint64_t limit = 5u * 1048576u;
  std::string ini;
  std::atomic<unsigned> generation{0};  // counts TraceOpen calls
};

// A receiver thread's file: index 1 to 4, valid for one TraceOpen generation.
struct Follow {
  unsigned generation = 0;
  int which = 0;
};
thread_local Follow t_follow;

TraceState& T() {
  // Never deleted, so threads still tracing while the process exits find a live lock.
  static TraceState* t = new TraceState;
  return *t;
}

pid_t ThreadId() { return static_cast<pid_t>(::gettid()); }

void WriteHeader(int fd) {
  // The column widths 11+9+5+9+83 make 117, as long as the dashed rule, plus the terminating null.
  char titles[118];
  std::snprintf(titles, sizeof titles, "%-11s%-9s%-5s%-9s%-83s", "Date", "Time", "mSec", "ID", "Message");
  std::string h = "\r\n" + std::string(titles) + "\r\n" + std::string(117, '-') + "\r\n";
  if (::write(fd, h.data(), h.size()) < 0) return;
}

// Opens file i at its end with its header lines; none on failure.
platform::UniqueFd OpenFile(TraceState& t, int i) {
  if (t.path[i].empty()) return {};
  // Event names and senders: for the service account and administrators.
  platform::UniqueFd fd(platform::OpenAdminFile(t.path[i], O_WRONLY | O_CREAT | O_APPEND));
  if (fd.ok()) WriteHeader(fd.get());
  return fd;
}

}  // namespace

void TraceOpen() {
  TraceState& t = T();
  std::lock_guard<std::mutex> hold(t.lock);
  for (int i = 0; i < 5; ++i) {
    t.fd[i] = platform::UniqueFd();
    t.path[i].clear();
  }
  for (auto& o : t.owner) o = 0;
  // Together with the cleared owners this voids every earlier TraceRegister and TraceFollow, so
  // threads must register after this call or their lines go to file 0.
  ++t.generation;
  std::string dir = HostFolder();
  if (dir.empty()) return;
  t.ini = platform::JoinPath(dir, "TVOPSVC.INI");
  platform::UINT mb = platform::GetPrivateProfileInt("Debug", "EvtTrace_size", 5, t.ini.c_str());
  // A configured 0 counts as 5; a 2 gives 2097152 bytes.
  t.limit = static_cast<std::uint64_t>(mb == 0 ? 5 : mb) * 1048576u;
  for (int i = 0; i < 5; ++i) {
    t.path[i] = platform::JoinPath(dir, kFiles[i]);
    t.fd[i] = OpenFile(t, i);
  }
}

void TraceClose() {
  TraceState& t = T();
  std::lock_guard<std::mutex> hold(t.lock);
  // The paths stay set, so a later Trace opens its file again.
  for (platform::UniqueFd& fd : t.fd) fd = platform::UniqueFd();
}

void TraceRegister(const char* label) {
  if (label == nullptr) return;
  for (int i = 0; i < 4; ++i) {
    if (platform::EqualsNoCase(label, kLabels[i])) T().owner[i] = ThreadId();
  }
}

void TraceFollow(const char* label) {
  if (label == nullptr) return;
  for (int i = 0; i < 4; ++i) {
    // Kept per thread, so many receivers can share one file without displacing the listener's
    // entry in owner.
    if (platform::EqualsNoCase(label, kLabels[i])) t_follow = Follow{T().generation.load(), i + 1};
  }
}

std::string TracePath(int which) {
  std::lock_guard<std::mutex> hold(T().lock);
  return which >= 0 && which < 5 ? T().path[which] : std::string();
}

void Trace(const char* label, bool flush, const char* format, ...) {
  if (label == nullptr || format == nullptr) return;
  TraceState& t = T();
  std::string ini;
  {
    std::lock_guard<std::mutex> hold(t.lock);
    // Copied under the lock so that the settings lookup below, made on every call, runs without
    // holding it.
    ini = t.ini;
  }
  if (ini.empty() || platform::GetPrivateProfileInt("Debug", "EvtTrace", 1, ini.c_str()) == 0) {
    return;
  }
  int which = 0;
  pid_t me = ThreadId();
  for (int i = 0; i < 4; ++i) {
    if (t.owner[i] == me) {
      which = i + 1;
      break;
    }
  }
  // A registration wins over a follow, and a follow from before the latest TraceOpen is ignored.
  // The label argument is only printed and does not choose the file.
  if (which == 0 && t_follow.which != 0 && t_follow.generation == t.generation.load()) which = t_follow.which;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  std::string msg = text;
  // 80 bytes pass whole; 81 become at most 78 plus three dots, which still fits the 83-wide
  // column.
  if (msg.size() > 80) msg = std::string(platform::CutToBytes(msg, 78)) + "...";

  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  tm lt{};
  ::localtime_r(&tv.tv_sec, &lt);
  char line[256];
  int n = std::snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d:%02d %04d %-8s %-83s\r\n", lt.tm_year + 1900,
                        lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
                        static_cast<int>(tv.tv_usec / 1000), label, msg.c_str());
  if (n <= 0) return;
  // snprintf returns the length it wanted, so a long label could otherwise make the write read
  // past the buffer.
  if (n >= static_cast<int>(sizeof line)) n = sizeof line - 1;

  std::lock_guard<std::mutex> hold(t.lock);
  // Reopens after a failed open, a failed write or a rotation.
  if (!t.fd[which].ok()) t.fd[which] = OpenFile(t, which);
  const int fd = t.fd[which].get();
  if (fd < 0) return;
  // A short write counts as a failure too: the line is not repeated, and the next Trace to this
  // file starts with a fresh handle.
  if (::write(fd, line, static_cast<std::size_t>(n)) != n) {
    t.fd[which] = platform::UniqueFd();
    return;
  }
  if (flush) ::fdatasync(fd);
  struct stat st {};
  // Checked after the write, so a file may pass the limit by its last line.
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > t.limit) {
    // Closed before the rename, so the next line creates a new file with headers instead of
    // following the old one. One older file is kept.
    t.fd[which] = platform::UniqueFd();
    std::string old = t.path[which] + ".old";
    ::unlink(old.c_str());
    ::rename(t.path[which].c_str(), old.c_str());
  }
}

}  // namespace evrelay
