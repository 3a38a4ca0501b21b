#include "platform/process/process_child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/process/process.h"

namespace platform::process_child {

[[noreturn]] void Report(int fd, int stage, int err) {
  ChildReport r {stage, err};
  ssize_t ignored = ::write(fd, &r, sizeof r);
  (void)ignored;
  ::_exit(127);
}

namespace {

// The keeper, in the child after the kept program was forked from it: waits for the program, writes how it ended and ends the same way.
// Async-signal-safe calls only.
[[noreturn]] void KeeperMain(const ChildPlan& p, pid_t job, int exec_note) {
  ::close(3);
  if (p.go_r >= 0) ::close(4);  // without a go channel 4 may be exec_note
  int null_fd = ::open("/dev/null", O_RDWR);
  for (int i = 0; i < 3; ++i) ::dup2(null_fd, i);
  if (null_fd > 2) ::close(null_fd);
  // Signals meant for the program's group leave the keeper waiting; only
  // SIGKILL (a forced end of the whole group) ends it.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP,
                SIGTTIN, SIGTTOU})
    ::sigaction(s, &ign, nullptr);
  char note = 0;
  ssize_t n;
  do {
    n = ::read(exec_note, &note, 1);
  } while (n < 0 && errno == EINTR);
  ::close(exec_note);
  int status = 0;
  while (::waitpid(job, &status, 0) < 0) {
    if (errno != EINTR) {
      status = 0;
      break;
    }
  }
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  ProcessEndRecord rec;
  rec.ran = n == 1 ? 1 : 0;
  rec.pid = job;
  rec.exit_code = WIFSIGNALED(status) ? ExitCodeFromSignal(WTERMSIG(status))
                                      : static_cast<std::uint32_t>(WEXITSTATUS(status));
  rec.end_time = now.tv_sec;
  int fd = ::open(p.keep_tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    bool whole = ::write(fd, &rec, sizeof rec) == static_cast<ssize_t>(sizeof rec);
    ::close(fd);
    if (!whole || ::rename(p.keep_tmp, p.keep_path) != 0) ::unlink(p.keep_tmp);
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    rlimit none {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

}  // namespace

[[noreturn]] void RunPlannedChild(const ChildPlan& p) {
  // A kept program's group is its own, without its keeper: a forced end
  // of the group leaves the keeper to record it.
  if (p.keep_path == nullptr) {
    if (p.session) {
      ::setsid();
    } else if (p.group) {
      ::setpgid(0, 0);
    }
  }
  // Priority before the account change: only the original account may raise it.
  if (p.set_nice && ::setpriority(PRIO_PROCESS, 0, p.nice) != 0) Report(3, kStagePriority, errno);
  // A kept program is forked once more: this process stays its keeper, in
  // the caller's account, and the program goes on below.
  int exec_note = -1;
  if (p.keep_path != nullptr) {
    int note[2];
    if (::pipe2(note, O_CLOEXEC) != 0) Report(3, kStageExec, errno);
    pid_t job = ::fork();
    if (job < 0) Report(3, kStageExec, errno);
    if (job > 0) {
      ::close(note[1]);
      KeeperMain(p, job, note[0]);
    }
    ::close(note[0]);
    exec_note = note[1];
    if (p.session) {
      ::setsid();
    } else if (p.group) {
      ::setpgid(0, 0);
    }
    ChildReport id {kKeptPid, static_cast<int>(::getpid())};
    if (::write(3, &id, sizeof id) != sizeof id) ::_exit(127);
  }
  if (p.set_user) {
    if (::syscall(SYS_setgroups, p.ngroups, p.groups) != 0) Report(3, kStageUser, errno);
    if (::syscall(SYS_setresgid, p.gid, p.gid, p.gid) != 0) Report(3, kStageUser, errno);
    if (::syscall(SYS_setresuid, p.uid, p.uid, p.uid) != 0) Report(3, kStageUser, errno);
  }
  // The working folder is entered with the rights of the account the
  // program runs as, never with the caller's: a folder that account may not
  // enter fails the start as a bad working folder.
  if (p.folder != nullptr && ::chdir(p.folder) != 0) Report(3, kStageFolder, errno);
  if (::access(p.path, X_OK) != 0) Report(3, kStageExec, errno);
  if (p.go_r >= 0) {
    ChildReport ready {kReady, 0};
    if (::write(3, &ready, sizeof ready) != sizeof ready) ::_exit(127);
    char go = 0;
    ssize_t n;
    do {
      n = ::read(4, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(127);  // released without Resume: run nothing
    ::close(4);
  }
  if (exec_note >= 0) {
    char ran = 1;
    if (::write(exec_note, &ran, 1) != 1) ::_exit(127);
  }
  ::execve(p.path, p.argv, p.envp);
  Report(3, kStageExec, errno);
}


}  // namespace platform::process_child
