#include "platform/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>

#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/process/exec_helper.h"
#include "platform/process/process_child.h"
#include "platform/text/text.h"

extern char** environ;

namespace platform {

using namespace process_child;

namespace {

constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

std::uint64_t FileTimeFromNs(std::uint64_t ns) { return ns / 100 + kUnixEpochAsFileTime; }

std::uint64_t NowFileTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return FileTimeFromNs(static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec));
}

long ClockTicks() {
  static const long ticks = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
  }();
  return ticks;
}

// Clock ticks since boot to a file time: boot instant = realtime - boottime.
std::uint64_t FileTimeFromBootTicks(unsigned long long ticks) {
  timespec real{}, boot{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  long long real_ns = real.tv_sec * 1000000000ll + real.tv_nsec;
  long long boot_ns = boot.tv_sec * 1000000000ll + boot.tv_nsec;
  long long start_ns = real_ns - boot_ns + static_cast<long long>(ticks) * (1000000000ll / ClockTicks());
  return FileTimeFromNs(static_cast<std::uint64_t>(start_ns));
}

std::uint64_t HundredNsFromTicks(unsigned long long ticks) {
  return ticks * (10000000ull / static_cast<unsigned long long>(ClockTicks()));
}

std::uint64_t HundredNsFromTimeval(const timeval& tv) {
  return static_cast<std::uint64_t>(tv.tv_sec) * 10000000ull + static_cast<std::uint64_t>(tv.tv_usec) * 10ull;
}

// Fields of /proc/<pid>/stat, numbered as proc(5) numbers them (1 = pid),
// up to the exit code (52): parsed in place, with no allocation (a job's
// figures read it twice per job).
struct StatFields {
  static constexpr size_t kMax = 53;
  std::string comm;  // at most 15 bytes: held in the string itself
  char state = '?';
  size_t count = 0;  // fields read, numbered from 0 (fields 0-3 stay 0)
  unsigned long long n[kMax] = {};
  unsigned long long Field(size_t k) const { return k < count ? n[k] : 0; }
};

// Reads /proc/<pid>/<name> whole (at most size - 1 bytes) and ends it with
// a NUL; false when it cannot be read or is empty.
bool ReadProcFile(pid_t pid, const char* name, char* buf, size_t size) {
  char path[48] = "/proc/";
  char* p = path + 6;
  {
    char digits[12];
    int len = 0;
    for (unsigned v = static_cast<unsigned>(pid); len == 0 || v != 0; v /= 10)
      digits[len++] = static_cast<char>('0' + v % 10);
    while (len > 0) *p++ = digits[--len];
  }
  *p++ = '/';
  std::strncpy(p, name, sizeof path - static_cast<size_t>(p - path) - 1);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t len = ::read(fd, buf, size - 1);
  ::close(fd);
  if (len <= 0) return false;
  buf[len] = '\0';
  return true;
}

bool ReadStat(pid_t pid, StatFields* out) {
  char buf[2048];
  if (!ReadProcFile(pid, "stat", buf, sizeof buf)) return false;
  char* open_paren = std::strchr(buf, '(');
  char* close_paren = std::strrchr(buf, ')');
  if (open_paren == nullptr || close_paren == nullptr || close_paren < open_paren) return false;
  out->comm.assign(open_paren + 1, close_paren);
  char* p = close_paren + 1;
  while (*p == ' ') ++p;
  out->state = *p;
  if (*p != '\0') ++p;
  size_t k = 4;
  while (k < StatFields::kMax) {
    while (*p == ' ') ++p;
    bool negative = *p == '-';
    if (negative) ++p;
    if (*p < '0' || *p > '9') break;
    unsigned long long v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<unsigned>(*p++ - '0');
    out->n[k++] = negative ? static_cast<unsigned long long>(-static_cast<long long>(v)) : v;
  }
  out->count = k;
  return true;
}

// Calls fn(key, value text) for each "Key:\tvalue" line of
// /proc/<pid>/status, read whole with plain reads, until fn returns false.
template <typename Fn>
void ForEachStatusLine(pid_t pid, Fn fn) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[8192];
  size_t len = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + len, sizeof buf - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
    if (len == sizeof buf - 1) break;
  }
  ::close(fd);
  buf[len] = '\0';
  for (char* line = buf; line < buf + len;) {
    char* end = std::strchr(line, '\n');
    if (end == nullptr) end = buf + len;
    *end = '\0';
    char* colon = std::strchr(line, ':');
    if (colon != nullptr && !fn(std::string_view(line, static_cast<size_t>(colon - line)), colon + 1)) return;
    line = end + 1;
  }
}

constexpr size_t kStatPpid = 4, kStatFlags = 9, kStatUtime = 14, kStatStime = 15, kStatStart = 22, kStatExitCode = 52;
// The kernel's mark of a process that has run no program since it was made
// (a fork or clone not yet followed by an exec); the exec clears it after
// the process has its own memory. With the name a shared child bears, it
// marks a process that still runs on its starter's memory.
constexpr unsigned long long kTaskForkNoExec = 0x40;

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Whether the process a pidfd refers to still holds its id (it runs, or
// has ended and was not collected yet): no other process can have the id
// then, so what was read of the id since the pidfd was opened is its own.
bool PidfdHoldsId(int pidfd) {
  if (pidfd < 0) return false;
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
}

// The sizes of a process from /proc/<pid>/statm (in pages: the total, the
// resident set, ..., the data and stack in field 6), in bytes: the status
// file's VmSize, VmRSS and VmData + VmStk, summed the same way (the stat
// file's resident set is a cheaper estimate that may differ from them).
bool ReadSizes(pid_t pid, std::uint64_t* total, std::uint64_t* resident, std::uint64_t* data_and_stack) {
  char buf[256];
  if (!ReadProcFile(pid, "statm", buf, sizeof buf)) return false;
  unsigned long long v[6] = {};
  char* p = buf;
  for (unsigned long long& field : v) {
    char* end = nullptr;
    field = std::strtoull(p, &end, 10);
    if (end == p) return false;
    p = end;
  }
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  *total = v[0] * page;
  *resident = v[1] * page;
  *data_and_stack = v[5] * page;
  return true;
}

// A start whose child shares this process's memory until it runs its
// program (SpawnSharing): one mapping of its own holds the child's stack
// and a copy of its plan, so that nothing the child reads is ever freed or
// reused under it. It goes only once the child has left this memory: when
// its report pipe reads as ended (the descriptor closes when it runs its
// program, after it left the memory, or when it ends) or once it is
// collected.
struct SharedBlock {
  void* base = nullptr;
  size_t size = 0;
};

// A shared child that takes on an account makes the memory it shares not
// dumpable itself, before its ids change and whatever the system's rule for
// set-id programs says, so that the account's own processes can never read
// it through the child. The flag is
// given back only when no shared child is left: all under one lock, with
// the clones themselves.
std::mutex g_shared_mu;
int g_shared_children = 0;
int g_dumpable_before = -1;

void ReleaseShared(SharedBlock* b) {
  if (b->base == nullptr) return;
  ::munmap(b->base, b->size);
  b->base = nullptr;
  std::lock_guard<std::mutex> lock(g_shared_mu);
  if (--g_shared_children == 0 && g_dumpable_before > 0 && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != g_dumpable_before) {
    ::prctl(PR_SET_DUMPABLE, g_dumpable_before, 0, 0, 0);
  }
}

// Children whose every handle closed while they ran: collected later so
// that no zombie stays behind (and the memory a shared one ran on goes
// then).
struct Orphan {
  pid_t pid;
  SharedBlock shared;
};
std::mutex g_orphan_mu;
std::vector<Orphan> g_orphans;

void SweepOrphans() {
  std::lock_guard<std::mutex> lock(g_orphan_mu);
  for (size_t i = 0; i < g_orphans.size();) {
    pid_t r = ::waitpid(g_orphans[i].pid, nullptr, WNOHANG);
    if (r == 0) {
      ++i;
    } else {
      ReleaseShared(&g_orphans[i].shared);
      g_orphans[i] = g_orphans.back();
      g_orphans.pop_back();
    }
  }
}

DWORD ErrorFromReport(const ChildReport& r) {
  switch (r.stage) {
    case kStageFolder: return ERROR_DIRECTORY;
    case kStagePriority:
    case kStageUser: return (r.err == EPERM || r.err == EACCES) ? ERROR_ACCESS_DENIED : Win32FromErrno(r.err);
    default:
      if (r.err == ENOENT) return ERROR_FILE_NOT_FOUND;
      if (r.err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
      if (r.err == ENOEXEC) return ERROR_BAD_EXE_FORMAT;
      if (r.err == EACCES || r.err == EPERM) return ERROR_ACCESS_DENIED;
      return Win32FromErrno(r.err);
  }
}

// Reads one report; false at end of file (the child ran its program or died).
bool ReadReport(int fd, ChildReport* r) {
  char* p = reinterpret_cast<char*>(r);
  size_t got = 0;
  while (got < sizeof *r) {
    ssize_t n = ::read(fd, p + got, sizeof *r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

struct ProcessState {
  pid_t pid = 0;                 // the program: /proc figures, priority, signals
  pid_t reap_pid = 0;            // what this program waits for: the program, or its keeper
  platform::UniqueFd pidfd;      // of reap_pid
  platform::UniqueFd job_pidfd;  // of a kept program
  bool child = false;            // started here: this program collects its status
  unsigned long long start_ticks = 0;
  bool ticks_known = false;    // start_ticks read (or given up: ticks_lost)
  bool ticks_lost = false;     // collected before it could be read
  std::uint64_t creation = 0;  // file time; the open's time until the start is read

  std::mutex mu;
  platform::UniqueFd go_fd;      // suspended while open: one byte lets the child exec
  platform::UniqueFd report_fd;  // the child's reports until it runs its program
  bool ended = false;
  bool gone = false;       // ended and no longer in /proc: nothing more to read there
  bool collected = false;  // its pidfd showed it collected: the id is no longer its
  bool status_known = false;
  int wait_status = 0;
  bool have_rusage = false;
  rusage ru{};
  std::uint64_t exit_time = 0;
  bool terminated = false;
  DWORD terminate_code = 0;
  std::uint64_t last_user = 0, last_kernel = 0;
  ProcessMemory memory;
  bool ran_program = false;  // seen after its exec: its memory is its own
  SharedBlock shared;        // while a shared child may still run on it

  ~ProcessState();

  // Marks the end and collects what can be known of it. Caller holds mu.
  void CollectLocked();
  void SnapshotStatLocked();
  // Reads /proc/<pid>/stat when it is this process's: the process still
  // holds its id after the read, and its start time matches (or, not read
  // yet, is taken from it). Caller holds mu.
  bool ReadOwnStatLocked(StatFields* st);
  // Whether the process still holds its id: a child of ours until it is
  // collected here, any other while its pidfd says so. What was read of
  // the id before a true answer was its own. Caller holds mu.
  bool HoldsIdLocked() const {
    if (child && reap_pid == pid) return !status_known;
    if (collected) return false;
    return PidfdHoldsId(IdentityFd());
  }
  // Whether the process has ended, from one look at the pidfd. A pidfd
  // that also hangs up names a process already collected: it holds no id
  // any more, and no signal need ask that again. Caller holds mu.
  bool PollEndLocked() { return PollLocked() > 0; }
  // The same look: 1 ended, 0 running (so it holds its id), -1 no answer.
  int PollLocked() {
    pollfd p{pidfd.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, 0);
    if (r < 0) return -1;
    if (r == 0) return 0;
    if ((p.revents & POLLHUP) != 0 && IdentityFd() == pidfd.get()) collected = true;
    return 1;
  }
  // Not looked at yet (its start unknown), not started here and its pidfd
  // its own: its end and its id are one question to that pidfd. Caller
  // holds mu.
  bool FirstLookByPidfdLocked() const {
    return !ended && !gone && !ticks_known && !ticks_lost && !child && reap_pid == pid && !job_pidfd.ok() && pidfd.ok();
  }
  // Reads the start time if it is not known yet. Caller holds mu.
  void KnowStartLocked();
  void TakeTimesLocked(const StatFields& st) {
    last_user = HundredNsFromTicks(st.Field(kStatUtime));
    last_kernel = HundredNsFromTicks(st.Field(kStatStime));
  }
  // The pidfd of the process itself (a kept program's own, not its keeper's).
  int IdentityFd() const { return job_pidfd.ok() ? job_pidfd.get() : (reap_pid == pid ? pidfd.get() : -1); }
};

namespace {
std::mutex g_registry_mu;
std::map<pid_t, std::weak_ptr<ProcessState>> g_registry;
}  // namespace

ProcessState::~ProcessState() {
  go_fd = {};  // a suspended child sees the end and exits
  report_fd = {};
  if (child && !status_known) {
    if (::waitpid(reap_pid, nullptr, WNOHANG) == 0) {
      std::lock_guard<std::mutex> lock(g_orphan_mu);
      g_orphans.push_back({reap_pid, shared});
      shared = {};
    }
  }
  ReleaseShared(&shared);
  pidfd = {};
  job_pidfd = {};
  std::lock_guard<std::mutex> lock(g_registry_mu);
  auto it = g_registry.find(pid);
  if (it != g_registry.end() && it->second.expired()) g_registry.erase(it);
}

bool ProcessState::ReadOwnStatLocked(StatFields* st) {
  if (ticks_lost) return false;
  if (!ReadStat(pid, st)) return false;
  if (ticks_known && st->Field(kStatStart) != start_ticks) return false;
  // The pidfd was opened before the read: a process that holds its id
  // after the read held it all along (a start time alone has a grain of
  // 10 ms, within which an id may be taken again).
  if (!HoldsIdLocked()) return false;
  if (ticks_known) return true;
  start_ticks = st->Field(kStatStart);
  ticks_known = true;
  creation = FileTimeFromBootTicks(start_ticks);
  return true;
}

void ProcessState::KnowStartLocked() {
  if (ticks_known || ticks_lost) return;
  StatFields st;
  if (!ReadOwnStatLocked(&st) && !ticks_known) ticks_lost = true;
}

void ProcessState::SnapshotStatLocked() {
  if (gone) return;
  StatFields st;
  if (!ReadOwnStatLocked(&st)) {
    // An ended process whose entry is gone (or is another's now) stays so.
    if (ended) gone = true;
    return;
  }
  TakeTimesLocked(st);
}

void ProcessState::CollectLocked() {
  if (!ended) {
    ended = true;
    exit_time = NowFileTime();
  }
  if (status_known) return;
  if (child) {
    int status = 0;
    rusage r{};
    pid_t got = ::wait4(reap_pid, &status, WNOHANG, &r);
    if (got == reap_pid) {
      ReleaseShared(&shared);
      status_known = true;
      wait_status = status;
      have_rusage = true;
      ru = r;
      last_user = HundredNsFromTimeval(r.ru_utime);
      last_kernel = HundredNsFromTimeval(r.ru_stime);
      std::uint64_t peak = static_cast<std::uint64_t>(r.ru_maxrss) * 1024u;
      if (peak > memory.peak_working_set) memory.peak_working_set = peak;
    }
    return;
  }
  // Not ours: while it is a zombie its status is still in /proc. One that
  // no longer holds its id was collected by its parent: nothing to read.
  if (gone) return;
  StatFields st;
  if (!HoldsIdLocked() || !ReadOwnStatLocked(&st)) {
    gone = true;  // collected by its parent: the entry never comes back
    if (!ticks_known) ticks_lost = true;
    return;
  }
  if (st.state == 'Z' && st.count > kStatExitCode) {
    status_known = true;
    wait_status = static_cast<int>(st.Field(kStatExitCode));
    TakeTimesLocked(st);
  }
}

// ---------------------------------------------------------------- helpers

std::optional<int> ProcessNiceValue(DWORD priority_class) {
  switch (priority_class) {
    case IDLE_PRIORITY_CLASS: return 19;
    case BELOW_NORMAL_PRIORITY_CLASS: return 10;
    case NORMAL_PRIORITY_CLASS: return 0;
    case ABOVE_NORMAL_PRIORITY_CLASS: return -5;
    case HIGH_PRIORITY_CLASS: return -10;
    case REALTIME_PRIORITY_CLASS: return -20;
    default: return std::nullopt;
  }
}

DWORD PriorityClassFromNice(int nice) {
  struct Step {
    int nice;
    DWORD cls;
  };
  static const Step kSteps[] = {
      {0, NORMAL_PRIORITY_CLASS}, {10, BELOW_NORMAL_PRIORITY_CLASS}, {-5, ABOVE_NORMAL_PRIORITY_CLASS},
      {19, IDLE_PRIORITY_CLASS},  {-10, HIGH_PRIORITY_CLASS},        {-20, REALTIME_PRIORITY_CLASS},
  };
  DWORD best = NORMAL_PRIORITY_CLASS;
  int best_dist = 1000;
  for (const auto& s : kSteps) {
    int d = std::abs(s.nice - nice);
    if (d < best_dist) {
      best_dist = d;
      best = s.cls;
    }
  }
  return best;
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  std::string cur;
  bool in_arg = false, quoted = false;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      if (in_arg) {
        args.push_back(cur);
        cur.clear();
        in_arg = false;
      }
      ++i;
      continue;
    }
    in_arg = true;
    if (c == '\\') {
      size_t n = 0;
      while (i < line.size() && line[i] == '\\') {
        ++n;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        cur.append(n / 2, '\\');
        if (n % 2 == 1) {
          cur.push_back('"');
          ++i;
        }
      } else {
        cur.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        cur.push_back('"');  // "" inside quotes is one quote
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    cur.push_back(c);
    ++i;
  }
  if (in_arg) args.push_back(cur);
  return args;
}

std::string BuildCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t a = 0; a < argv.size(); ++a) {
    const std::string& arg = argv[a];
    if (a > 0) out.push_back(' ');
    bool needs = arg.empty() || arg.find_first_of(" \t\n\r\"") != std::string::npos;
    if (!needs) {
      out += arg;
      continue;
    }
    out.push_back('"');
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        out.append(backslashes * 2 + 1, '\\');
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
  }
  return out;
}

std::vector<std::string> EnvironmentFromBlock(const char* block) {
  std::vector<std::string> out;
  if (block == nullptr) return out;
  while (*block != '\0') {
    std::string entry(block);
    block += entry.size() + 1;
    out.push_back(std::move(entry));
  }
  return out;
}

std::string EnvironmentBlock(const std::vector<std::string>& entries) {
  std::string block;
  for (const auto& e : entries) {
    if (e.empty()) continue;  // an empty entry would end the block early
    block += e;
    block.push_back('\0');
  }
  if (block.empty()) block.push_back('\0');
  block.push_back('\0');
  return block;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

DWORD CurrentProcessId() { return static_cast<DWORD>(::getpid()); }

// ---------------------------------------------------------------- start

namespace {

// The child of a fork: signals at their defaults, the descriptors in
// place, then the planned start. Async-signal-safe calls only.
[[noreturn]] void ChildMain(const ChildPlan& p) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  }
  // Move every descriptor the child keeps above 4, then into place: 0-2 the
  // standard handles, 3 the report pipe, 4 the go channel; close the rest so
  // the program inherits nothing else (and no other start's pipes).
  int hi[5];
  for (int i = 0; i < 3; ++i) hi[i] = ::fcntl(p.src[i], F_DUPFD_CLOEXEC, 5);
  hi[3] = ::fcntl(p.report_w, F_DUPFD_CLOEXEC, 5);
  hi[4] = p.go_r >= 0 ? ::fcntl(p.go_r, F_DUPFD_CLOEXEC, 5) : -1;
  if (hi[3] < 0) ::_exit(127);
  for (int i = 0; i < 3; ++i) {
    if (hi[i] >= 0) {
      ::dup2(hi[i], i);
    } else {
      ::close(i);
    }
  }
  ::dup2(hi[3], 3);
  int first_free = 4;
  if (hi[4] >= 0) {
    ::dup2(hi[4], 4);
    first_free = 5;
  }
  if (::syscall(SYS_close_range, first_free, ~0u, 0) != 0) {
    for (int fd = first_free; fd < 65536; ++fd) ::close(fd);
  }
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  if (hi[4] >= 0) ::fcntl(4, F_SETFD, FD_CLOEXEC);
  RunPlannedChild(p);
}

std::string EnvValue(const std::vector<std::string>& env, const char* name) {
  size_t len = std::strlen(name);
  for (const auto& e : env) {
    if (e.size() > len && e.compare(0, len, name) == 0 && e[len] == '=') return e.substr(len + 1);
  }
  return {};
}

void SetEnvValue(std::vector<std::string>* env, const std::string& name, const std::string& value) {
  for (auto& e : *env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      e = name + "=" + value;
      return;
    }
  }
  env->push_back(name + "=" + value);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

DWORD ResolveProgram(const std::string& program, const std::string& folder, const std::vector<std::string>& env,
                     std::string* out) {
  if (program.empty()) return ERROR_INVALID_PARAMETER;
  if (program.find('/') != std::string::npos) {
    *out = (program[0] != '/' && !folder.empty()) ? folder + "/" + program : program;
    struct stat st {};
    if (::stat(out->c_str(), &st) != 0) return errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    return ERROR_SUCCESS;  // the child checks the right to run it as its account
  }
  std::string path = EnvValue(env, "PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = folder.empty() ? "." : folder;
    std::string candidate = dir + "/" + program;
    if (IsExecutableFile(candidate)) {
      *out = candidate;
      return ERROR_SUCCESS;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return ERROR_FILE_NOT_FOUND;
}

bool LookUpUser(const std::string& name, passwd* pw, std::vector<char>* buf) {
  buf->assign(16384, 0);
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), pw, buf->data(), buf->size(), &found) == 0 && found != nullptr) return true;
  // Account names compare without ASCII case: try the lower-case spelling.
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == name) return false;
  return ::getpwnam_r(lower.c_str(), pw, buf->data(), buf->size(), &found) == 0 && found != nullptr;
}

struct OwnedFds {
  std::vector<platform::UniqueFd> fds;
  int Add(int fd) {
    if (fd >= 0) fds.emplace_back(fd);
    return fd;
  }
};

// The exec helper beside the running program (tvp-exec), when it is a
// file of this account or root that nobody else may change; "" otherwise.
const std::string& ExecHelperPath() {
  static const std::string path = [] {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::string();
    std::string p(self, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return std::string();
    p = p.substr(0, slash + 1) + kExecHelperName;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 || (st.st_mode & 022) != 0 ||
        (st.st_uid != 0 && st.st_uid != ::geteuid()))
      return std::string();
    return p;
  }();
  return path;
}

// Starts the planned child through the exec helper with posix_spawn, which
// copies nothing of this process: its memory is shared until the helper is
// loaded. false when the helper is missing or could not be run (the caller
// then forks).
bool SpawnThroughHelper(const ChildPlan& p, pid_t* pid) {
  const std::string& helper = ExecHelperPath();
  if (helper.empty()) return false;
  std::string numbers;
  size_t nargs = 0, nenv = 0;
  while (p.argv[nargs] != nullptr) ++nargs;
  while (p.envp[nenv] != nullptr) ++nenv;
  long long flags = (p.go_r >= 0 ? kExecGo : 0) | (p.group ? kExecGroup : 0) | (p.session ? kExecSession : 0) |
                    (p.set_nice ? kExecNice : 0) | (p.set_user ? kExecUser : 0);
  numbers = std::to_string(flags) + " " + std::to_string(p.nice) + " " + std::to_string(p.uid) + " " +
            std::to_string(p.gid) + " " + std::to_string(nargs) + " " + std::to_string(nenv) + " " +
            std::to_string(p.set_user ? p.ngroups : 0);
  if (p.set_user)
    for (size_t i = 0; i < p.ngroups; ++i) numbers += " " + std::to_string(p.groups[i]);
  std::string text;
  auto add = [&text](const char* s) {
    text += s != nullptr ? s : "";
    text += '\0';
  };
  add(numbers.c_str());
  add(p.path);
  add(p.folder);
  add(p.keep_path);
  add(p.keep_tmp);
  for (size_t i = 0; i < nargs; ++i) add(p.argv[i]);
  for (size_t i = 0; i < nenv; ++i) add(p.envp[i]);

  OwnedFds owned;
  int memfd = owned.Add(static_cast<int>(::syscall(SYS_memfd_create, "tvp-exec-plan", MFD_CLOEXEC)));
  if (memfd < 0) return false;
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(memfd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  // Copies above the helper's six descriptors, so that putting them in
  // place never overwrites one still to be moved.
  const int sources[6] = {p.src[0], p.src[1], p.src[2], p.report_w, p.go_r, memfd};
  posix_spawn_file_actions_t fa;
  if (::posix_spawn_file_actions_init(&fa) != 0) return false;
  for (int slot = 0; slot < 6; ++slot) {
    int hi = sources[slot] >= 0 ? owned.Add(::fcntl(sources[slot], F_DUPFD_CLOEXEC, 6)) : -1;
    if (hi >= 0) {
      ::posix_spawn_file_actions_adddup2(&fa, hi, slot);
    } else if (slot == 3 || slot == 5) {
      ::posix_spawn_file_actions_destroy(&fa);
      return false;
    } else {
      ::posix_spawn_file_actions_addclose(&fa, slot);
    }
  }
  ::posix_spawn_file_actions_addclosefrom_np(&fa, 6);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(kExecHelperTag), nullptr};
  char* envp[] = {nullptr};
  int rc = ::posix_spawn(pid, helper.c_str(), &fa, &attr, argv, envp);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&fa);
  return rc == 0;
}

// Starts the planned child as a clone that shares this process's memory
// and runs the start's set-up itself before it runs the program: no copy
// of the process (as a fork makes) and no second program (as the exec
// helper is). Not for a kept program, whose keeper lives as long as the
// program and must not share this memory for so long, nor under the
// address sanitizer, whose checks of the child's own stack would be
// wrong, nor under the thread sanitizer, whose state of the calling thread
// the child would change as its own. false when it cannot be used (the
// caller then takes the helper).
bool SpawnSharing(const ChildPlan& p, pid_t* pid, SharedBlock* block) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  (void)p, (void)pid, (void)block;
  return false;
#else
  if (p.keep_path != nullptr) return false;
  size_t nargs = 0, nenv = 0;
  while (p.argv[nargs] != nullptr) ++nargs;
  while (p.envp[nenv] != nullptr) ++nenv;
  size_t text = std::strlen(p.path) + 1 + (p.folder != nullptr ? std::strlen(p.folder) + 1 : 0);
  for (size_t i = 0; i < nargs; ++i) text += std::strlen(p.argv[i]) + 1;
  for (size_t i = 0; i < nenv; ++i) text += std::strlen(p.envp[i]) + 1;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  constexpr size_t kStack = 64 * 1024;
  const size_t plan_at = page + kStack;
  const size_t ptrs_at = plan_at + (sizeof(ChildPlan) + 15) / 16 * 16;
  const size_t groups_at = ptrs_at + (nargs + 1 + nenv + 1) * sizeof(char*);
  const size_t text_at = groups_at + p.ngroups * sizeof(gid_t);
  const size_t size = (text_at + text + page - 1) / page * page;
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return false;
  auto* bytes = static_cast<char*>(base);
  ::mprotect(base, page, PROT_NONE);  // the stack's end faults instead of running into anything
  char* out = bytes + text_at;
  auto copy = [&out](const char* s) {
    size_t n = std::strlen(s) + 1;
    std::memcpy(out, s, n);
    char* at = out;
    out += n;
    return at;
  };
  auto* plan = new (bytes + plan_at) ChildPlan(p);
  auto** ptrs = reinterpret_cast<char**>(bytes + ptrs_at);
  for (size_t i = 0; i < nargs; ++i) ptrs[i] = copy(p.argv[i]);
  ptrs[nargs] = nullptr;
  char** env = ptrs + nargs + 1;
  for (size_t i = 0; i < nenv; ++i) env[i] = copy(p.envp[i]);
  env[nenv] = nullptr;
  auto* groups = reinterpret_cast<gid_t*>(bytes + groups_at);
  for (size_t i = 0; i < p.ngroups; ++i) groups[i] = p.groups[i];
  plan->path = copy(p.path);
  plan->folder = p.folder != nullptr ? copy(p.folder) : nullptr;
  plan->argv = ptrs;
  plan->envp = env;
  plan->groups = groups;

  // Every signal blocked across the clone: no handler of this process may
  // run in the child before it has set them all to their defaults.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  int child;
  {
    std::lock_guard<std::mutex> lock(g_shared_mu);
    if (g_dumpable_before < 0) g_dumpable_before = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    child = ::clone(SharedChildMain, bytes + plan_at, CLONE_VM | SIGCHLD, plan);
    if (child > 0) ++g_shared_children;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child <= 0) {
    ::munmap(base, size);
    return false;
  }
  block->base = base;
  block->size = size;
  *pid = child;
  return true;
#endif
}

}  // namespace

DWORD StartProcess(const StartInfo& info, Process* process) {
  if (process == nullptr) return ERROR_INVALID_PARAMETER;
  process->Close();
  SweepOrphans();

  std::vector<std::string> args = info.argv.empty() ? SplitCommandLine(info.command_line) : info.argv;
  std::string program = info.application.empty() ? (args.empty() ? info.application : args[0]) : info.application;
  if (program.empty()) return ERROR_INVALID_PARAMETER;
  if (args.empty()) args.push_back(program);

  std::vector<std::string> env = info.environment ? *info.environment : CurrentEnvironment();

  // What the caller gives is the suite's CP932; the program, its arguments,
  // its folder and the environment given are the system's from here on,
  // converted this once. A name or argument without a form there is
  // refused; an environment value without one passes as it is. The
  // process's own environment is the system's already.
  std::string working_folder = info.working_folder;
  for (std::string* text : {&program, &working_folder}) {
    std::string converted;
    if (!Cp932ToSystem(*text, &converted)) return ERROR_NO_UNICODE_TRANSLATION;
    *text = std::move(converted);
  }
  for (std::string& a : args) {
    std::string converted;
    if (!Cp932ToSystem(a, &converted)) return ERROR_NO_UNICODE_TRANSLATION;
    a = std::move(converted);
  }
  if (info.environment) {
    for (std::string& e : env) {
      std::string converted;
      if (Cp932ToSystem(e, &converted)) e = std::move(converted);
    }
  }

  ChildPlan plan;
  passwd pw{};
  std::vector<char> pwbuf;
  std::vector<gid_t> groups;
  if (!info.user.empty()) {
    StartInfo::Account account;
    if (info.account) {
      account = *info.account;
    } else {
      if (!LookUpUser(info.user, &pw, &pwbuf)) return ERROR_NO_SUCH_USER;
      int n = 64;
      groups.resize(static_cast<size_t>(n));
      while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n) + 16);
        n = static_cast<int>(groups.size());
      }
      groups.resize(static_cast<size_t>(n));
      account.uid = pw.pw_uid;
      account.gid = pw.pw_gid;
      account.groups.assign(groups.begin(), groups.end());
      account.name = pw.pw_name;
      account.home = pw.pw_dir != nullptr ? pw.pw_dir : "";
      account.shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
    }
    if (::geteuid() != 0 && account.uid != ::geteuid()) return ERROR_ACCESS_DENIED;
    groups.assign(account.groups.begin(), account.groups.end());
    plan.set_user = ::geteuid() == 0;  // otherwise it is the caller's own account
    plan.uid = account.uid;
    plan.gid = account.gid;
    plan.groups = groups.data();
    plan.ngroups = groups.size();
    if (!info.environment) {
      // The caller's own environment, but the account's identity and home.
      SetEnvValue(&env, "HOME", account.home);
      SetEnvValue(&env, "USER", account.name);
      SetEnvValue(&env, "LOGNAME", account.name);
      if (!account.shell.empty()) SetEnvValue(&env, "SHELL", account.shell);
    }
  }
  if (info.priority_class != 0) {
    auto nice = ProcessNiceValue(info.priority_class);
    if (!nice) return ERROR_INVALID_PARAMETER;
    plan.set_nice = true;
    plan.nice = *nice;
  }
  if (!working_folder.empty()) {
    struct stat st {};
    if (::stat(working_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
  }

  std::string path;
  DWORD err = ResolveProgram(program, working_folder, env, &path);
  if (err != ERROR_SUCCESS) return err;

  OwnedFds owned;
  const StdHandle* slots[3] = {&info.std_in, &info.std_out, &info.std_err};
  int null_fd = -1;  // one for every slot that has none
  for (int i = 0; i < 3; ++i) {
    const StdHandle& h = *slots[i];
    switch (h.kind) {
      case StdHandle::Kind::kInherit: plan.src[i] = i; break;
      case StdHandle::Kind::kNull:
        if (null_fd < 0) null_fd = owned.Add(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (null_fd < 0) return Win32FromErrno(errno);
        plan.src[i] = null_fd;
        break;
      case StdHandle::Kind::kFd:
        if (h.fd < 0 || ::fcntl(h.fd, F_GETFD) < 0) return ERROR_INVALID_HANDLE;
        plan.src[i] = h.fd;
        break;
      case StdHandle::Kind::kFile: {
        int flags = i == 0 ? O_RDONLY : (O_WRONLY | O_CREAT | (h.append ? O_APPEND : O_TRUNC));
        plan.src[i] = owned.Add(::open(SystemPath(h.path).c_str(), flags | O_CLOEXEC, 0666));
        if (plan.src[i] < 0) return Win32FromErrno(errno);
        break;
      }
    }
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Win32FromErrno(errno);
  owned.Add(report[1]);
  platform::UniqueFd report_r(report[0]);
  int go[2] = {-1, -1};
  if (info.suspended) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0) return Win32FromErrno(errno);
    owned.Add(go[1]);
  }
  platform::UniqueFd go_r(go[0]);

  std::vector<char*> argv_ptrs, env_ptrs;
  for (auto& a : args) argv_ptrs.push_back(const_cast<char*>(a.c_str()));
  argv_ptrs.push_back(nullptr);
  for (auto& e : env) env_ptrs.push_back(const_cast<char*>(e.c_str()));
  env_ptrs.push_back(nullptr);
  plan.path = path.c_str();
  plan.argv = argv_ptrs.data();
  plan.envp = env_ptrs.data();
  plan.report_w = report[1];
  plan.go_r = go[1];
  plan.folder = working_folder.empty() ? nullptr : working_folder.c_str();
  plan.group = info.new_process_group || info.new_session;
  plan.session = info.new_session;
  std::string keep_tmp = info.end_record + ".tmp";
  if (!info.end_record.empty()) {
    plan.keep_path = info.end_record.c_str();
    plan.keep_tmp = keep_tmp.c_str();
  }

  pid_t pid = -1;
  if (info.before_spawn) {
    if (DWORD refused = info.before_spawn(); refused != 0) return refused;
  }
  SharedBlock shared;
  const bool may_share = !info.suspended || info.shared_wait;
  if (!(may_share && SpawnSharing(plan, &pid, &shared)) && !SpawnThroughHelper(plan, &pid)) {
    pid = ::fork();
    if (pid < 0) {
      return Win32FromErrno(errno);
    }
    if (pid == 0) ChildMain(plan);
  }

  // Either side may win the race (a kept program sets its own group).
  if (plan.group && !plan.session && plan.keep_path == nullptr) ::setpgid(pid, pid);
  auto state = std::make_shared<ProcessState>();
  state->pid = pid;
  state->reap_pid = pid;
  state->child = true;
  state->pidfd = platform::UniqueFd(PidfdOpen(pid));
  // Kept now: the reads below would replace it.
  const int pidfd_errno = state->pidfd.ok() ? 0 : errno;
  state->go_fd = std::move(go_r);
  state->shared = shared;
  // Close our copies of the child's ends now so that reads see its end.
  owned.fds.clear();

  ChildReport r{};
  bool got = ReadReport(report_r.get(), &r);
  bool kept = plan.keep_path != nullptr;
  if (kept && got && r.stage == kKeptPid) {
    state->pid = static_cast<pid_t>(r.err);
    state->job_pidfd = platform::UniqueFd(PidfdOpen(state->pid));
    got = ReadReport(report_r.get(), &r);
  }
  StatFields st;
  state->ticks_known = true;
  if (ReadStat(state->pid, &st)) {
    state->start_ticks = st.Field(kStatStart);
    state->creation = FileTimeFromBootTicks(state->start_ticks);
  } else {
    state->creation = NowFileTime();
  }
  if (info.suspended && got && r.stage == kReady) {
    state->report_fd = std::move(report_r);  // exec errors arrive here after Resume
  } else {
    report_r = {};
    // The report pipe ended: a shared child has left this memory.
    if (!got) ReleaseShared(&state->shared);
    if (got || info.suspended || (kept && state->pid == pid)) {
      // Setup or exec failed, or the child died before it was ready.
      ::waitpid(pid, nullptr, 0);
      ReleaseShared(&state->shared);
      state->status_known = true;  // collected: nothing left to reap
      // A program that never ran leaves no end behind.
      if (kept) ::unlink(info.end_record.c_str());
      return got ? ErrorFromReport(r) : ERROR_GEN_FAILURE;
    }
  }
  if (!state->pidfd.ok()) {
    DWORD e = Win32FromErrno(pidfd_errno);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ReleaseShared(&state->shared);
    state->status_known = true;
    return e;
  }
  {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    g_registry[state->pid] = state;
  }
  process->state_ = std::move(state);
  return ERROR_SUCCESS;
}

DWORD WriteRecordFile(const std::string& path, const void* data, std::size_t size) {
  // The nameless way locks the folder once (for the name) instead of twice.
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    int fd = ::open(path.substr(0, slash).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      bool whole = ::write(fd, data, size) == static_cast<ssize_t>(size);
      char link[40];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      bool linked = whole && ::linkat(AT_FDCWD, link, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
      int e = errno;
      ::close(fd);
      if (linked) return ERROR_SUCCESS;
      if (!whole) return Win32FromErrno(e ? e : EIO);
    }
  }
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Win32FromErrno(errno);
  bool whole = ::write(fd, data, size) == static_cast<ssize_t>(size);
  int e = errno;
  ::close(fd);
  if (!whole || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (whole) e = errno;
    ::unlink(tmp.c_str());
    return Win32FromErrno(e ? e : EIO);
  }
  return ERROR_SUCCESS;
}

DWORD WriteProcessEndRecord(const std::string& path, const ProcessEndRecord& record) {
  return WriteRecordFile(path, &record, sizeof record);
}

bool ReadProcessEndRecord(const std::string& path, ProcessEndRecord* record, bool* with_times) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  ProcessEndRecord r;
  // One byte more than the record: a longer file is not one of them.
  unsigned char buf[sizeof r + 1];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  const bool whole = n == static_cast<ssize_t>(sizeof r);
  if (!whole && n != static_cast<ssize_t>(kProcessEndRecordShortSize)) return false;
  std::memcpy(&r, buf, static_cast<std::size_t>(n));
  if (r.magic != kProcessEndMagic) return false;
  if (!whole) r.user_time = r.kernel_time = 0;
  *record = r;
  if (with_times) *with_times = whole;
  return true;
}

DWORD ExitCodeFromWaitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return static_cast<DWORD>(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return ExitCodeFromSignal(WTERMSIG(wait_status));
  return 0xFFFFFFFFu;
}

bool ProcessStartTicks(DWORD pid, std::uint64_t* ticks) {
  StatFields st;
  if (pid == 0 || pid > 0x7FFFFFFFu || !ReadStat(static_cast<pid_t>(pid), &st)) return false;
  if (st.state == 'Z' || st.state == 'X') return false;
  *ticks = st.Field(kStatStart);
  return true;
}

DWORD OpenProcess(DWORD pid_value, Process* process, StartTimeRead start_time) {
  if (process == nullptr || pid_value == 0 || pid_value > 0x7FFFFFFFu) return ERROR_INVALID_PARAMETER;
  process->Close();
  pid_t pid = static_cast<pid_t>(pid_value);
  {
    // A handle of this program whose process still holds the id holds the
    // process the id names now: no other can have it meanwhile. Asked
    // before any open, so that a process held already costs no new pidfd.
    std::lock_guard<std::mutex> lock(g_registry_mu);
    auto it = g_registry.find(pid);
    if (it != g_registry.end()) {
      auto shared = it->second.lock();
      if (shared && PidfdHoldsId(shared->IdentityFd())) {
        process->state_ = std::move(shared);
        return ERROR_SUCCESS;
      }
    }
  }
  platform::UniqueFd fd(PidfdOpen(pid));
  if (!fd.ok() && errno == ESRCH) {
    // Collected already, but a handle of this program still holds it: the
    // process stays known (exit code, times) while any handle is open.
    std::lock_guard<std::mutex> lock(g_registry_mu);
    auto it = g_registry.find(pid);
    if (it != g_registry.end()) {
      if (auto shared = it->second.lock()) {
        process->state_ = std::move(shared);
        return ERROR_SUCCESS;
      }
    }
    return ERROR_INVALID_PARAMETER;
  }
  if (!fd.ok()) return Win32FromErrno(errno);
  auto state = std::make_shared<ProcessState>();
  state->pid = pid;
  state->reap_pid = pid;
  state->pidfd = std::move(fd);
  state->child = false;  // only starts of this layer are collected here
  state->creation = NowFileTime();
  if (start_time == StartTimeRead::kNow) {
    StatFields st;
    if (!state->ReadOwnStatLocked(&st)) return ERROR_INVALID_PARAMETER;  // the state closes fd
  }
  {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    auto& slot = g_registry[pid];
    if (slot.expired()) slot = state;
  }
  process->state_ = std::move(state);
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- handle

Process::Process() = default;
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

void Process::Close() { state_.reset(); }

DWORD Process::id() const { return state_ ? static_cast<DWORD>(state_->pid) : 0; }
int Process::pidfd() const { return state_ ? state_->pidfd.get() : -1; }
std::uint64_t Process::start_ticks() const {
  if (!state_) return 0;
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->KnowStartLocked();
  return state_->start_ticks;
}

bool Process::suspended() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->go_fd.ok();
}

bool Process::end_seen() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->ended;
}

DWORD Process::Resume() {
  if (!state_) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->go_fd.ok()) return ERROR_SUCCESS;
  char go = 1;
  ssize_t n = ::send(state_->go_fd.get(), &go, 1, MSG_NOSIGNAL);
  state_->go_fd = {};
  ChildReport r{};
  bool got = state_->report_fd.ok() && ReadReport(state_->report_fd.get(), &r);
  state_->report_fd = {};
  // The report pipe ended: a shared child ran its program (or ended) and
  // has left this memory. One that reported a failure may still be on its
  // way out: its memory goes once it is collected.
  if (!got) ReleaseShared(&state_->shared);
  if (got) return ErrorFromReport(r);
  if (n != 1) return ERROR_INVALID_HANDLE;  // the process had already ended
  return ERROR_SUCCESS;
}

DWORD Process::Terminate(DWORD exit_code, bool whole_group) {
  if (!state_) return ERROR_INVALID_HANDLE;
  ProcessState& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.ended || s.PollEndLocked()) return ERROR_SUCCESS;
  bool first = !s.terminated;
  s.terminated = true;
  if (first) s.terminate_code = exit_code;  // a second kill keeps the first code
  if (whole_group && ::getpgid(s.pid) == s.pid) ::kill(-s.pid, SIGKILL);
  // A kept program is killed; its keeper records that and ends the same way.
  int target = s.job_pidfd.ok() ? s.job_pidfd.get() : s.pidfd.get();
  if (::syscall(SYS_pidfd_send_signal, target, SIGKILL, nullptr, 0) != 0) {
    int e = errno;
    if (e == ESRCH) return ERROR_SUCCESS;
    if (first) s.terminated = false;
    return e == EPERM ? ERROR_ACCESS_DENIED : Win32FromErrno(e);
  }
  return ERROR_SUCCESS;
}

DWORD Process::Wait(DWORD timeout_ms) {
  if (!state_) return WAIT_FAILED;
  ProcessState& s = *state_;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long deadline = now.tv_sec * 1000ll + now.tv_nsec / 1000000 + timeout_ms;
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms != kInfinite) {
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      long long left = deadline - (now.tv_sec * 1000ll + now.tv_nsec / 1000000);
      if (left < 0) left = 0;
      wait_ms = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
    }
    pollfd p{s.pidfd.get(), POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      SetLastErrorFromErrno(errno);
      return WAIT_FAILED;
    }
    if (r > 0) {
      std::lock_guard<std::mutex> lock(s.mu);
      if ((p.revents & POLLHUP) != 0 && s.IdentityFd() == s.pidfd.get()) s.collected = true;
      s.CollectLocked();
      return WAIT_OBJECT_0;
    }
    if (wait_ms == 0) return WAIT_TIMEOUT;
  }
}

DWORD Process::GetExitCode(DWORD* code) {
  if (!state_ || code == nullptr) return ERROR_INVALID_HANDLE;
  ProcessState& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.ended) {
    if (!s.PollEndLocked()) {
      *code = STILL_ACTIVE;
      return ERROR_SUCCESS;
    }
  }
  s.CollectLocked();
  if (s.status_known) {
    if (WIFEXITED(s.wait_status)) {
      *code = static_cast<DWORD>(WEXITSTATUS(s.wait_status));
      return ERROR_SUCCESS;
    }
    if (WIFSIGNALED(s.wait_status)) {
      int sig = WTERMSIG(s.wait_status);
      *code = (s.terminated && sig == SIGKILL) ? s.terminate_code : ExitCodeFromSignal(sig);
      return ERROR_SUCCESS;
    }
  }
  if (s.terminated) {
    *code = s.terminate_code;
    return ERROR_SUCCESS;
  }
  return ERROR_NOT_SUPPORTED;
}

DWORD Process::GetTimes(ProcessTimes* times) {
  if (!state_ || times == nullptr) return ERROR_INVALID_HANDLE;
  ProcessState& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.ended && s.PollEndLocked()) s.CollectLocked();
  if (!s.ended || !s.status_known) s.SnapshotStatLocked();
  s.KnowStartLocked();
  times->creation = s.creation;
  times->exit = s.ended ? s.exit_time : 0;
  times->user = s.last_user;
  times->kernel = s.last_kernel;
  return ERROR_SUCCESS;
}

DWORD Process::GetMemory(ProcessMemory* memory) {
  if (!state_ || memory == nullptr) return ERROR_INVALID_HANDLE;
  ProcessState& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.ended && s.PollEndLocked()) s.CollectLocked();
  // A start that waits sharing its starter's memory would show the
  // starter's figures: it has none until it runs its program. One started
  // here that may still run on this memory is known by its shared block;
  // any other is asked, before its figures are read, whether it is such a
  // child that has not run a program yet (once it has, it never is again,
  // and figures read afterwards are the program's).
  bool own_memory = !s.ended && s.shared.base == nullptr;
  if (own_memory && !s.ran_program) {
    StatFields st;
    if (!s.ReadOwnStatLocked(&st)) {
      own_memory = false;
    } else if ((st.Field(kStatFlags) & kTaskForkNoExec) == 0) {
      s.ran_program = true;
    } else {
      own_memory = st.comm != kSharedWaitName;
    }
  }
  if (own_memory) {
    ProcessMemory m;
    std::uint64_t data = 0, stack = 0;
    bool any = false;
    ForEachStatusLine(s.pid, [&](std::string_view key, const char* value) {
      if (key.size() < 2 || key[0] != 'V' || key[1] != 'm') return true;
      std::uint64_t kb = std::strtoull(value, nullptr, 10) * 1024u;
      if (key == "VmRSS") m.working_set = kb, any = true;
      else if (key == "VmHWM") m.peak_working_set = kb;
      else if (key == "VmSize") m.pagefile_usage = kb;
      else if (key == "VmPeak") m.peak_pagefile_usage = kb;
      else if (key == "VmData") data = kb;
      else if (key == "VmStk") stack = kb;
      return true;
    });
    if (any && s.HoldsIdLocked()) {
      m.private_bytes = data + stack;
      if (m.peak_working_set < s.memory.peak_working_set) m.peak_working_set = s.memory.peak_working_set;
      if (m.peak_pagefile_usage < s.memory.peak_pagefile_usage) m.peak_pagefile_usage = s.memory.peak_pagefile_usage;
      s.memory = m;
    }
  }
  *memory = s.memory;
  return ERROR_SUCCESS;
}

DWORD Process::GetTimesAndMemory(ProcessTimes* times, ProcessMemory* memory) {
  if (!state_ || times == nullptr) return ERROR_INVALID_HANDLE;
  ProcessState& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  // One read of the stat file gives the times and whether the process runs
  // a program of its own yet (see GetMemory); the sizes come from statm.
  StatFields st;
  bool fresh = false;
  bool looked = false;
  if (s.FirstLookByPidfdLocked()) {
    // The first look at a process not started here reads its start in any
    // case: read first, then one look at the pidfd says whether it ended
    // and, when it has not, that the read was its own (a process that has
    // not ended holds its id, and the pidfd was opened before the read).
    StatFields early;
    const bool read = ReadStat(s.pid, &early);
    const int end = s.PollLocked();
    if (end > 0) {
      s.CollectLocked();  // the read may be another's: as an end seen first
    } else if (end == 0) {
      looked = true;
      if (read) {
        s.start_ticks = early.Field(kStatStart);
        s.ticks_known = true;
        s.creation = FileTimeFromBootTicks(s.start_ticks);
        st = early;
        fresh = true;
        s.TakeTimesLocked(st);
      }
    }
  }
  if (!looked) {
    if (!s.ended && s.PollEndLocked()) s.CollectLocked();
    if ((!s.ended || !s.status_known) && !s.gone) {
      fresh = s.ReadOwnStatLocked(&st);
      if (fresh) s.TakeTimesLocked(st);
      else if (s.ended) s.gone = true;
    }
  }
  s.KnowStartLocked();
  times->creation = s.creation;
  times->exit = s.ended ? s.exit_time : 0;
  times->user = s.last_user;
  times->kernel = s.last_kernel;
  if (memory == nullptr) return ERROR_SUCCESS;
  bool own_memory = fresh && !s.ended && s.shared.base == nullptr;
  if (own_memory && !s.ran_program) {
    if ((st.Field(kStatFlags) & kTaskForkNoExec) == 0) {
      s.ran_program = true;
    } else {
      own_memory = st.comm != kSharedWaitName;
    }
  }
  // No size: the process is leaving its memory (it is ending); the last
  // figures stay.
  std::uint64_t total = 0, resident = 0, data_and_stack = 0;
  if (own_memory && ReadSizes(s.pid, &total, &resident, &data_and_stack) && total != 0 && s.HoldsIdLocked()) {
    ProcessMemory& m = s.memory;
    m.working_set = resident;
    m.pagefile_usage = total;
    m.private_bytes = data_and_stack;
    if (m.working_set > m.peak_working_set) m.peak_working_set = m.working_set;
    if (m.pagefile_usage > m.peak_pagefile_usage) m.peak_pagefile_usage = m.pagefile_usage;
  }
  *memory = s.memory;
  return ERROR_SUCCESS;
}

void Process::TakeEndFigures(const ProcessTimes& times, std::uint64_t peak_working_set) {
  if (!state_) return;
  ProcessState& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.child) return;
  if (!s.ended) {
    s.ended = true;
    s.exit_time = NowFileTime();
  }
  s.gone = true;  // collected by its parent: its entry never comes back
  s.last_user = times.user;
  s.last_kernel = times.kernel;
  if (peak_working_set > s.memory.peak_working_set) s.memory.peak_working_set = peak_working_set;
}

DWORD Process::GetPriorityClass(DWORD* priority_class) {
  if (!state_ || priority_class == nullptr) return ERROR_INVALID_HANDLE;
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(state_->pid));
  if (nice == -1 && errno != 0) return Win32FromErrno(errno);
  *priority_class = PriorityClassFromNice(nice);
  return ERROR_SUCCESS;
}

DWORD Process::SetPriorityClass(DWORD priority_class) {
  if (!state_) return ERROR_INVALID_HANDLE;
  auto nice = ProcessNiceValue(priority_class);
  if (!nice) return ERROR_INVALID_PARAMETER;
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(state_->pid), *nice) != 0) {
    return (errno == EPERM || errno == EACCES) ? ERROR_ACCESS_DENIED : Win32FromErrno(errno);
  }
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- descriptors

DWORD GetFileType(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FILE_TYPE_UNKNOWN;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

namespace {
DWORD GetFdThrough(int pidfd, int fd, int* copy) {
  int got = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  int e = errno;
  if (got < 0) {
    if (e == EBADF) return ERROR_INVALID_HANDLE;
    if (e == EPERM || e == EACCES) return ERROR_ACCESS_DENIED;
    if (e == ESRCH) return ERROR_INVALID_PARAMETER;
    return Win32FromErrno(e);
  }
  *copy = got;
  return ERROR_SUCCESS;
}
}  // namespace

DWORD DuplicateProcessFd(DWORD pid, int fd, int* copy) {
  if (copy == nullptr || pid == 0 || pid > 0x7FFFFFFFu || fd < 0) return ERROR_INVALID_PARAMETER;
  int pidfd = PidfdOpen(static_cast<pid_t>(pid));
  if (pidfd < 0) return errno == ESRCH ? ERROR_INVALID_PARAMETER : Win32FromErrno(errno);
  DWORD e = GetFdThrough(pidfd, fd, copy);
  ::close(pidfd);
  return e;
}

DWORD DuplicateProcessFd(const Process& process, int fd, int* copy) {
  if (copy == nullptr || fd < 0 || process.pidfd() < 0) return ERROR_INVALID_PARAMETER;
  return GetFdThrough(process.pidfd(), fd, copy);
}

namespace {
// The ids of a process from its pidfd (PIDFD_GET_INFO, Linux 6.13 on):
// no text to make and parse, and always the pidfd's process. False where
// the kernel has no such request or the process was collected (*gone).
struct PidfdInfo {
  std::uint64_t mask = 0;
  std::uint64_t cgroupid = 0;
  std::uint32_t pid = 0, tgid = 0, ppid = 0;
  std::uint32_t ruid = 0, rgid = 0, euid = 0, egid = 0, suid = 0, sgid = 0, fsuid = 0, fsgid = 0;
  std::int32_t exit_code = 0;  // asked for only after an end; unused here
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t kPidfdInfoCreds = 1u << 1;

bool IdsThroughPidfd(int pidfd, ProcessCredentials* c, bool* gone) {
  PidfdInfo info;
  if (::ioctl(pidfd, kPidfdGetInfo, &info) != 0) {
    *gone = errno == ESRCH;
    return false;
  }
  if ((info.mask & kPidfdInfoCreds) == 0) return false;
  const std::uint32_t uids[4] = {info.ruid, info.euid, info.suid, info.fsuid};
  const std::uint32_t gids[4] = {info.rgid, info.egid, info.sgid, info.fsgid};
  std::copy(uids, uids + 4, c->uid);
  std::copy(gids, gids + 4, c->gid);
  return true;
}

// Whether a process holds a permitted capability (the status file's
// CapPrm), asked of the kernel directly; nullopt when it cannot be asked.
std::optional<bool> HoldsCapabilities(pid_t pid) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, pid};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return std::nullopt;
  for (const auto& d : data)
    if (d.permitted != 0) return true;
  return false;
}
}  // namespace

bool GetProcessCredentials(const Process& process, ProcessCredentials* out) {
  const int pidfd = process.pidfd();
  const DWORD pid = process.id();
  if (pidfd < 0 || pid == 0 || pid > 0x7FFFFFFFu) return false;
  ProcessCredentials c;
  int found = 0;
  bool gone = false;
  if (IdsThroughPidfd(pidfd, &c, &gone)) {
    found |= 3;
    if (auto caps = HoldsCapabilities(static_cast<pid_t>(pid))) {
      c.capabilities = *caps;
      found |= 4;
    }
  }
  auto four = [](const char* value, std::uint32_t* ids) {
    char* end = nullptr;
    for (int i = 0; i < 4; ++i) {
      ids[i] = static_cast<std::uint32_t>(std::strtoul(value, &end, 10));
      if (end == value) return false;
      value = end;
    }
    return true;
  };
  if (gone) return false;
  if (found != 7) {
    found = 0;
    ForEachStatusLine(static_cast<pid_t>(pid), [&](std::string_view key, const char* value) {
      if (key == "Uid" && four(value, c.uid)) found |= 1;
      else if (key == "Gid" && four(value, c.gid)) found |= 2;
      else if (key == "CapPrm") {
        c.capabilities = std::strtoull(value, nullptr, 16) != 0;
        found |= 4;
      }
      return found != 7;
    });
  }
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%lu", static_cast<unsigned long>(pid));
  struct stat st {};
  if (found != 7 || ::stat(path, &st) != 0) return false;
  c.proc_owner = static_cast<std::uint32_t>(st.st_uid);
  // What was read by id is the pidfd's process's only while it holds the id.
  if (!PidfdHoldsId(pidfd)) return false;
  *out = c;
  return true;
}

bool GetProcessIds(const Process& process, ProcessCredentials* out, bool* gone) {
  if (gone != nullptr) *gone = false;
  const int pidfd = process.pidfd();
  if (pidfd < 0) return false;
  ProcessCredentials c;
  bool ended = false;
  // Through the pidfd the ids are always its process's: nothing to confirm.
  if (IdsThroughPidfd(pidfd, &c, &ended)) {
    std::copy(c.uid, c.uid + 4, out->uid);
    std::copy(c.gid, c.gid + 4, out->gid);
    return true;
  }
  if (ended) {
    if (gone != nullptr) *gone = true;
    return false;
  }
  // A kernel without the request: the status file, confirmed by the pidfd.
  if (!GetProcessCredentials(process, &c)) {
    if (gone != nullptr) *gone = !PidfdHoldsId(pidfd);
    return false;
  }
  std::copy(c.uid, c.uid + 4, out->uid);
  std::copy(c.gid, c.gid + 4, out->gid);
  return true;
}

// ---------------------------------------------------------------- listing

namespace {
std::string UserNameOf(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return pw.pw_name;
  return std::to_string(uid);
}

bool ReadRealUid(pid_t pid, uid_t* uid) {
  bool found = false;
  ForEachStatusLine(pid, [&](std::string_view key, const char* value) {
    if (key != "Uid") return true;
    *uid = static_cast<uid_t>(std::strtoul(value, nullptr, 10));
    found = true;
    return false;
  });
  return found;
}
}  // namespace

bool ProcessRealUid(DWORD pid, std::uint32_t* uid) {
  uid_t u = 0;
  if (pid == 0 || pid > 0x7FFFFFFFu || !ReadRealUid(static_cast<pid_t>(pid), &u)) return false;
  *uid = static_cast<std::uint32_t>(u);
  return true;
}

std::vector<ProcessEntry> EnumProcesses() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid == 0) continue;
    StatFields st;
    if (!ReadStat(static_cast<pid_t>(pid), &st)) continue;
    ProcessEntry pe;
    pe.pid = static_cast<DWORD>(pid);
    pe.parent_pid = static_cast<DWORD>(st.Field(kStatPpid));
    pe.name = st.comm;
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/%lu/exe", pid);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      std::string exe(target);
      const std::string deleted = " (deleted)";
      if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
      pe.name = exe.substr(exe.find_last_of('/') + 1);
    }
    uid_t uid = 0;
    if (ReadRealUid(static_cast<pid_t>(pid), &uid)) pe.uid = uid;
    out.push_back(std::move(pe));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

std::string ProcessUserName(DWORD pid) {
  uid_t uid = 0;
  if (!ReadRealUid(static_cast<pid_t>(pid), &uid)) return {};
  return UserNameOf(uid);
}

std::string ProcessCommandLine(DWORD pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t nul = raw.find('\0', start);
    if (nul == std::string::npos) nul = raw.size();
    args.push_back(raw.substr(start, nul - start));
    start = nul + 1;
  }
  return BuildCommandLine(args);
}

}  // namespace platform
