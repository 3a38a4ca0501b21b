// tvp-exec: the first program of a start (StartProcess). The starting
// process runs it through posix_spawn, which shares the caller's memory
// only until this program is loaded; from here the start goes on as in a
// forked child: group or session, priority, keeper, account, working
// folder, the wait for Resume and the program itself.
//
// It is started as `tvp-exec TVPX1` with descriptors 0-2 the program's
// standard handles, 3 the report pipe, 4 the go channel (when the start is
// suspended) and 5 the plan, signals at their defaults and an empty
// environment. The plan is a file of NUL-ended strings
//   "FLAGS NICE UID GID ARGC ENVC NGROUPS GID..." PATH FOLDER KEEP KEEPTMP
//   ARG... ENV...
// (FOLDER, KEEP and KEEPTMP may be empty): the program's environment never
// acts on this process of the caller's account, and neither it nor the
// arguments show in this process's command line. It is no command for
// people.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/process/exec_helper.h"
#include "platform/process/process_child.h"

using namespace platform::process_child;

namespace {

bool NextNumber(const char** s, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(*s, &end, 10);
  if (end == *s || errno != 0) return false;
  *s = end;
  *out = v;
  return true;
}

// The plan's strings; empty when it cannot be read whole.
std::vector<char*> ReadPlan(int fd, std::vector<char>* text) {
  std::vector<char*> out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return out;
  text->resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < text->size()) {
    ssize_t n = ::pread(fd, text->data() + got, text->size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    got += static_cast<std::size_t>(n);
  }
  if (text->back() != '\0') return out;
  for (std::size_t i = 0; i < text->size(); i += std::strlen(text->data() + i) + 1)
    out.push_back(text->data() + i);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing but the descriptors of the start goes on to the program.
  if (::fcntl(3, F_GETFD) < 0) return 127;
  if (::syscall(SYS_close_range, 6, ~0u, 0) != 0) {
    for (int fd = 6; fd < 65536; ++fd) ::close(fd);
  }
  std::vector<char> text;
  std::vector<char*> plan = ReadPlan(5, &text);
  ::close(5);
  if (argc != 2 || std::strcmp(argv[1], platform::kExecHelperTag) != 0 || plan.size() < 5)
    Report(3, kStageExec, EINVAL);
  const char* s = plan[0];
  long long flags = 0, nice = 0, uid = 0, gid = 0, nargs = 0, nenv = 0, ngroups = 0;
  if (!NextNumber(&s, &flags) || !NextNumber(&s, &nice) || !NextNumber(&s, &uid) ||
      !NextNumber(&s, &gid) || !NextNumber(&s, &nargs) || !NextNumber(&s, &nenv) ||
      !NextNumber(&s, &ngroups) || nargs < 1 || nenv < 0 || ngroups < 0 ||
      static_cast<std::size_t>(5 + nargs + nenv) != plan.size())
    Report(3, kStageExec, EINVAL);
  std::vector<gid_t> groups;
  for (long long i = 0; i < ngroups; ++i) {
    long long g = 0;
    if (!NextNumber(&s, &g)) Report(3, kStageExec, EINVAL);
    groups.push_back(static_cast<gid_t>(g));
  }
  bool go = (flags & platform::kExecGo) != 0;
  if (go && ::fcntl(4, F_GETFD) < 0) Report(3, kStageExec, EBADF);
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  if (go) ::fcntl(4, F_SETFD, FD_CLOEXEC);

  std::vector<char*> args(plan.begin() + 5, plan.begin() + 5 + nargs);
  args.push_back(nullptr);
  std::vector<char*> env(plan.begin() + 5 + nargs, plan.end());
  env.push_back(nullptr);

  ChildPlan p;
  p.path = plan[1];
  p.argv = args.data();
  p.envp = env.data();
  p.report_w = 3;
  p.go_r = go ? 4 : -1;
  p.folder = plan[2][0] != '\0' ? plan[2] : nullptr;
  p.set_nice = (flags & platform::kExecNice) != 0;
  p.nice = static_cast<int>(nice);
  p.group = (flags & platform::kExecGroup) != 0;
  p.session = (flags & platform::kExecSession) != 0;
  p.set_user = (flags & platform::kExecUser) != 0;
  p.uid = static_cast<uid_t>(uid);
  p.gid = static_cast<gid_t>(gid);
  p.groups = groups.data();
  p.ngroups = groups.size();
  if (plan[3][0] != '\0') {
    p.keep_path = plan[3];
    p.keep_tmp = plan[4];
  }
  RunPlannedChild(p);
}
