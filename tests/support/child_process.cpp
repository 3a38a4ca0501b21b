#include "tests/support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace tvtest {
namespace {

// user null: no switch.
pid_t Start(const char* user, uid_t uid, gid_t gid, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (user != nullptr &&
      (::initgroups(user, gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
    _exit(kChildSwitchFailed);
  }
  _exit(body());
}

// The account's ids; getpwnam_r, as tests call these from several threads
// at once and getpwnam's buffer is shared.
bool LookUp(const char* user, uid_t* uid, gid_t* gid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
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

int WaitChild(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return kChildAbnormalEnd;
  return WEXITSTATUS(status);
}

pid_t StartAs(const char* user, const std::function<int()>& body) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (!LookUp(user, &uid, &gid)) return -1;
  return Start(user, uid, gid, body);
}

int RunInChild(const std::function<int()>& body) { return Run(nullptr, 0, 0, body); }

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

void WithDescriptorLimit(unsigned n, const std::function<void()>& fn) {
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  if (low.rlim_cur > n) low.rlim_cur = n;
  ::setrlimit(RLIMIT_NOFILE, &low);
  fn();
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

bool ReadChildOutput(int fd, pid_t pid, long long deadline_ms, std::string* out, int* wait_status) {
  char buf[4096];
  bool collected = false;
  int st = 0;
  for (;;) {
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
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out->append(buf, static_cast<std::size_t>(n));
      break;
    }
  }
  if (!collected) {
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  *wait_status = st;
  return true;
}

}  // namespace tvtest
