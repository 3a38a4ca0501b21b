#include "tests/support/child_process.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tvtest {
namespace {

// user null: no switch.
pid_t Start(const char* user, uid_t uid, gid_t gid, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (user != nullptr && (::initgroups(user, gid) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                          ::setresuid(uid, uid, uid) != 0)) {
    _exit(kChildSwitchFailed);
  }
  _exit(body());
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
  struct passwd* pw = ::getpwnam(user);
  if (pw == nullptr) return -1;
  std::string name = user;
  return Start(name.c_str(), pw->pw_uid, pw->pw_gid, body);
}

int RunInChild(const std::function<int()>& body) { return Run(nullptr, 0, 0, body); }

int RunAs(const char* user, const std::function<int()>& body) {
  struct passwd* pw = ::getpwnam(user);
  if (pw == nullptr) return kChildUserUnknown;
  // Copy the ids and the name before fork: getpwnam's buffer is shared.
  std::string name = user;
  return Run(name.c_str(), pw->pw_uid, pw->pw_gid, body);
}

}  // namespace tvtest
