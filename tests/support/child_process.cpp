/*
 * Runs test code and programs in child processes, some under another account, and brings back
 * their exit codes or output. Functions run in a child go through Start, which forks, switches the
 * account if asked and makes the body's result the exit code; WaitChild turns the wait status back
 * into a number. ReadChildOutput and RunOnTerminal collect output against deadlines on the
 * MonotonicMs clock. StartDetached instead leaves a guard process behind that is no child of the
 * test and is reached through the socket it returns, which SendToDetached writes to.
 */
#include "tests/support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace tvtest {
namespace {

// user null: no switch.
pid_t Start(const char* user, uid_t uid, gid_t gid, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The order matters: once the user id is given up, the process may no longer change its groups.
  // Real, effective and saved ids are all set, so the body cannot switch back.
  if (user != nullptr &&
      (::initgroups(user, gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
    // _exit rather than exit: the child must not run the test program's exit handlers or flush
    // output buffers copied from the parent.
    _exit(kChildSwitchFailed);
  }
  // Only the low eight bits reach the parent, so a body returning 256 looks like 0.
  _exit(body());
}

// The account's ids; getpwnam_r, as tests call these from several threads
// at once and getpwnam's buffer is shared.
bool LookUp(const char* user, uid_t* uid, gid_t* gid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // An unknown name is no error to getpwnam_r: it returns 0 and leaves found null, so both are
  // checked.
  if (::getpwnam_r(user, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
  *uid = pw.pw_uid;
  *gid = pw.pw_gid;
  return true;
}

int Run(const char* user, uid_t uid, gid_t gid, const std::function<int()>& body) {
  pid_t pid = Start(user, uid, gid, body);
  if (pid < 0) return kChildAbnormalEnd;
  return WaitChild(pid);
}

}  // namespace

// A negative pid is turned away before waitpid, where -1 would mean any child. That lets Start's
// and StartAs's result be passed on unchecked. A child ended by a signal also gives
// kChildAbnormalEnd.
int WaitChild(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return kChildAbnormalEnd;
  return WEXITSTATUS(status);
}

// The account is looked up before the fork, so -1 means either an unknown account or a failed
// fork.
pid_t StartAs(const char* user, const std::function<int()>& body) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (!LookUp(user, &uid, &gid)) return -1;
  return Start(user, uid, gid, body);
}

int RunInChild(const std::function<int()>& body) { return Run(nullptr, 0, 0, body); }

// An unknown account is reported without starting a child; a failed switch comes back as the
// child's own exit code, kChildSwitchFailed.
int RunAs(const char* user, const std::function<int()>& body) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (!LookUp(user, &uid, &gid)) return kChildUserUnknown;
  return Run(user, uid, gid, body);
}

long long MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Only the soft limit is moved, and only downwards: with 1024 in force, 64 gives 64, while with 32
// in force it stays 32. The limit belongs to the whole process, so other threads feel it while fn
// runs.
void WithDescriptorLimit(unsigned n, const std::function<void()>& fn) {
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  if (low.rlim_cur > n) low.rlim_cur = n;
  ::setrlimit(RLIMIT_NOFILE, &low);
  fn();
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// A negative deadline_ms means no deadline. On false the child is neither ended nor reaped,
// *wait_status is untouched and *out keeps what was read so far.
bool ReadChildOutput(int fd, pid_t pid, long long deadline_ms, std::string* out, int* wait_status) {
  char buf[4096];
  bool collected = false;
  int st = 0;
  for (;;) {
    // Waiting in slices lets the loop notice that the child has ended even when a process it
    // started keeps the pipe open. With 50 ms left to the deadline the slice shrinks to 50.
    int wait_ms = 200;
    if (deadline_ms >= 0) {
      long long left = deadline_ms - MonotonicMs();
      if (left <= 0) return false;
      if (left < wait_ms) wait_ms = static_cast<int>(left);
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        out->append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || errno != EINTR) break;  // every writer is gone
      continue;
    }
    if (r == 0 && ::waitpid(pid, &st, WNOHANG) == pid) {
      // Ended, while something else holds the pipe: what is in it is all.
      collected = true;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      // The descriptor is non-blocking by now, so this ends when the pipe is empty instead of
      // waiting for the other holder.
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out->append(buf, static_cast<std::size_t>(n));
      break;
    }
  }
  // A child collected in the loop is already reaped, and a second waitpid would fail.
  if (!collected) {
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  *wait_status = st;
  return true;
}

// *status stays -1 when the terminal cannot be set up, the child cannot be started, a signal ends
// it or it outlasts the 60 seconds.
std::string RunOnTerminal(const std::vector<std::string>& argv, const std::string& user,
                          const std::vector<std::string>& env, int* status) {
  *status = -1;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    if (master >= 0) ::close(master);
    return "";
  }
  const std::string device = ::ptsname(master);
  // Raw: the bytes come back as written, with no line discipline between.
  const int slave = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    ::close(master);
    return "";
  }
  termios tio{};
  ::tcgetattr(slave, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave, TCSANOW, &tio);
  if (!user.empty()) {
    if (passwd* pw = ::getpwnam(user.c_str()); pw != nullptr) (void)!::fchown(slave, pw->pw_uid, -1);
  }
  // The copies dup2 makes on 1 and 2 lack close-on-exec and survive the exec; master and slave
  // themselves do not. Standard input stays the test's.
  auto body = [&]() -> int {
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    // putenv keeps the pointer itself; the strings live in the child's copy of env until the exec.
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    return 127;
  };
  const pid_t pid = user.empty() ? Start(nullptr, 0, 0, body) : StartAs(user.c_str(), body);
  ::close(slave);
  std::string out;
  if (pid < 0) {
    ::close(master);
    return out;
  }
  const long long deadline = MonotonicMs() + 60000;
  bool ended = false;
  int wait_status = 0;
  while (MonotonicMs() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
    }
    // The program has ended and the terminal holds nothing more.
    if (ended) break;
    // An end seen here is acted on only after one more poll finds nothing, so output written just
    // before the exit is still read.
    ended = ::waitpid(pid, &wait_status, WNOHANG) == pid;
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wait_status, 0);
  } else if (WIFEXITED(wait_status)) {
    *status = WEXITSTATUS(wait_status);
  }
  ::close(master);
  return out;
}

// argv and envp end with a null pointer, and argv[0] must be a path, as execve does not search
// PATH. The guard finds its end of the socket on descriptor 3. A failed exec is not reported here:
// the guard exits and the socket closes.
int StartDetached(char* const argv[], char* const envp[], const std::string& log) {
  // A stream socket rather than a pipe: a word sent to a guard that has
  // gone is lost (send with MSG_NOSIGNAL), never a SIGPIPE that ends the
  // test. Its end, as a pipe's, comes when every holder of fds[1] is gone.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // The process in the middle leaves at once, so the guard is not the test's child, and not
    // being a session leader it cannot gain a controlling terminal.
    if (::fork() != 0) ::_exit(0);
    int out = log.empty() ? -1 : ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ::dup2(null_fd, 0);
    ::dup2(out >= 0 ? out : null_fd, 1);
    ::dup2(out >= 0 ? out : null_fd, 2);
    // dup2 onto itself would keep close-on-exec, and the guard would start
    // without its descriptor 3.
    if (fds[0] == 3) ::fcntl(3, F_SETFD, 0);
    else ::dup2(fds[0], 3);
    ::close_range(4, ~0U, 0);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  ::close(fds[0]);
  if (null_fd >= 0) ::close(null_fd);
  if (pid < 0) {
    ::close(fds[1]);
    return -1;
  }
  int status = 0;
  // Reaps the middle process, which has exited or is about to, so no zombie stays behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return fds[1];
}

// Bash functions for a script to include; end_processes_of is the entry. The match is on text:
// "/tmp/a" also takes in "/tmp/ab/x", "/tmp/a/" does not. Pid and start time together identify a
// process. In stat, the text after the last ") " begins at field 3, so field 22 is index 19. Each
// pass sends TERM, waits up to 50 times 0.1 seconds, then sends KILL to what is left; up to five
// passes catch processes started meanwhile.
const char kEndProcessesOf[] = R"GUARD(
belongs_to() {  # PID PREFIX
  local exe e n
  local -a args env
  [ "$1" = "$$" ] && return 1
  mapfile -d '' -t args 2>/dev/null < "/proc/$1/cmdline" || return 1
  n=${#args[@]}
  [ "$n" -gt 0 ] || return 1  # a kernel thread or a zombie
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) && [[ "$exe" == "$2"* ]] && return 0
  [[ "${args[0]}" == "$2"* ]] && return 0
  if [ "$n" -ge 3 ] && [[ "${args[n-3]}" == */scripts/instance && "${args[n-1]}/" == "$2"* ]]; then return 0; fi
  mapfile -d '' -t env 2>/dev/null < "/proc/$1/environ" || return 1
  for e in "${env[@]}"; do
    case "$e" in TAVO_MACHINE_ROOT="$2"* | TAVO_INSTALL_DIR="$2"*) return 0 ;; esac
  done
  return 1
}
start_time_of() {  # PID: field 22 of its stat, "" once it has ended (a zombie too)
  local line
  local -a f
  { read -r line < "/proc/$1/stat"; } 2>/dev/null || return 0
  read -r -a f <<< "${line##*) }"
  [ "${f[0]:-}" != Z ] && echo "${f[19]:-}"
  return 0
}
end_processes_of() {  # PREFIX
  local p pass pids what when n
  local -A start=()
  for pass in 1 2 3 4 5; do
    pids=""
    for p in /proc/[0-9]*; do
      p=${p#/proc/}
      belongs_to "$p" "$1" || continue
      start[$p]=$(start_time_of "$p")
      [ -n "${start[$p]}" ] || continue
      what=$(tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null)
      echo "ended $p: ${what% }"
      pids="$pids $p"
    done
    [ -n "$pids" ] || return 0
    kill -TERM $pids 2>/dev/null
    for n in $(seq 1 50); do
      when=""
      for p in $pids; do [ "$(start_time_of "$p")" = "${start[$p]}" ] && when=1; done
      [ -n "$when" ] || break
      sleep 0.1
    done
    # Only a process that still is the one seen above: never one that took its pid since.
    for p in $pids; do [ "$(start_time_of "$p")" = "${start[$p]}" ] && kill -KILL "$p" 2>/dev/null; done
    sleep 0.2
  done
  return 0
}
)GUARD";

// True means the socket took the whole text, not that the guard has read it; a partial send counts
// as failure and is not continued.
bool SendToDetached(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

}  // namespace tvtest
