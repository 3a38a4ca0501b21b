#include "platform/process/process_child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process/process.h"
#include "platform/process/raw_sys.h"

namespace platform::process_child {

[[noreturn]] void Report(int fd, int stage, int err) {
  ChildReport r{stage, err};
  raw::Write(fd, &r, sizeof r);
  raw::Exit(127);
}

namespace {

unsigned long SignalBit(int sig) { return 1ul << (sig - 1); }

// Writes the end record as a file without a name in the record's folder
// and then gives it the record's name: a reader finds it whole or not at
// all, as with a renamed temporary file, but the folder is locked once (for
// the name) instead of twice, and never while the file is being made.
// false when this way is not open here (no such files on this file system,
// or a record of that name is there already); nothing is left behind then.
bool WriteRecordUnnamed(const char* path, const void* data, unsigned long size) {
  char folder[4096];
  unsigned long n = 0, slash = 0;
  while (path[n] != '\0') {
    if (n + 1 >= sizeof folder) return false;
    folder[n] = path[n];
    if (path[n] == '/') slash = n;
    ++n;
  }
  if (slash == 0) return false;
  folder[slash] = '\0';
  long fd = raw::Open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = raw::Write(static_cast<int>(fd), data, size) == static_cast<long>(size);
  if (ok) {
    // "/proc/self/fd/<fd>": the name a nameless file is linked through.
    char link[32] = "/proc/self/fd/";
    char digits[12];
    int k = 0;
    for (long v = fd; k == 0 || v > 0; v /= 10) digits[k++] = static_cast<char>('0' + v % 10);
    int at = 14;
    while (k > 0) link[at++] = digits[--k];
    link[at] = '\0';
    ok = raw::Link(link, path, AT_SYMLINK_FOLLOW) == 0;
  }
  raw::Close(static_cast<int>(fd));
  return ok;
}

// A time of the collection's usage in 100-ns units.
std::uint64_t HundredNs(const timeval& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 10000000u + static_cast<std::uint64_t>(t.tv_usec) * 10u;
}

// The keeper, in the child after the kept program was forked from it:
// waits for the program, writes how it ended and ends the same way.
[[noreturn]] void KeeperMain(const ChildPlan& p, int job, int exec_note) {
  raw::Close(3);
  if (p.go_r >= 0) raw::Close(4);  // without a go channel 4 may be exec_note
  long null_fd = raw::Open("/dev/null", O_RDWR);
  for (int i = 0; i < 3; ++i) raw::Dup2(static_cast<int>(null_fd), i);
  if (null_fd > 2) raw::Close(static_cast<int>(null_fd));
  // Signals meant for the program's group leave the keeper waiting; only
  // SIGKILL (a forced end of the whole group) ends it.
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU})
    raw::SetSignal(s, SIG_IGN);
  char note = 0;
  long n;
  do {
    n = raw::Read(exec_note, &note, 1);
  } while (n == -EINTR);
  raw::Close(exec_note);
  int status = 0;
  struct rusage usage {};
  for (;;) {
    long r = raw::Wait4(job, &status, &usage);
    if (r >= 0) break;
    if (r != -EINTR) {
      status = 0;
      usage = {};
      break;
    }
  }
  long now = 0;
  raw::RealTime(&now);
  ProcessEndRecord rec;
  rec.ran = n == 1 ? 1 : 0;
  rec.pid = job;
  rec.exit_code =
      WIFSIGNALED(status) ? ExitCodeFromSignal(WTERMSIG(status)) : static_cast<std::uint32_t>(WEXITSTATUS(status));
  rec.end_time = now;
  rec.user_time = HundredNs(usage.ru_utime);
  rec.kernel_time = HundredNs(usage.ru_stime);
  long fd = WriteRecordUnnamed(p.keep_path, &rec, sizeof rec)
                ? -1
                : raw::Open(p.keep_tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    bool whole = raw::Write(static_cast<int>(fd), &rec, sizeof rec) == static_cast<long>(sizeof rec);
    raw::Close(static_cast<int>(fd));
    if (!whole || raw::Rename(p.keep_tmp, p.keep_path) != 0) raw::Unlink(p.keep_tmp);
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    raw::NoCoreDump();
    raw::SetSignal(sig, SIG_DFL);
    raw::SignalMask(SIG_UNBLOCK, SignalBit(sig));
    raw::Kill(static_cast<int>(raw::Getpid()), sig);
    raw::Exit(128 + sig);
  }
  raw::Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

}  // namespace

[[noreturn]] void RunPlannedChild(const ChildPlan& p) {
  // A kept program's group is its own, without its keeper: a forced end
  // of the group leaves the keeper to record it.
  if (p.keep_path == nullptr) {
    if (p.session) {
      raw::Setsid();
    } else if (p.group) {
      raw::Setpgid(0, 0);
    }
  }
  long r;
  // Priority before the account change: only the original account may raise it.
  if (p.set_nice && (r = raw::Setpriority(p.nice)) < 0) Report(3, kStagePriority, static_cast<int>(-r));
  // A kept program is forked once more: this process stays its keeper, in
  // the caller's account, and the program goes on below.
  int exec_note = -1;
  if (p.keep_path != nullptr) {
    int note[2];
    if ((r = raw::Pipe2(note, O_CLOEXEC)) < 0) Report(3, kStageExec, static_cast<int>(-r));
    long job = raw::Fork();
    if (job < 0) Report(3, kStageExec, static_cast<int>(-job));
    if (job > 0) {
      raw::Close(note[1]);
      KeeperMain(p, static_cast<int>(job), note[0]);
    }
    raw::Close(note[0]);
    exec_note = note[1];
    if (p.session) {
      raw::Setsid();
    } else if (p.group) {
      raw::Setpgid(0, 0);
    }
    ChildReport id{kKeptPid, static_cast<int>(raw::Getpid())};
    if (raw::Write(3, &id, sizeof id) != static_cast<long>(sizeof id)) raw::Exit(127);
  }
  if (p.set_user) {
    // A child that shares its starter's memory must never be open to the
    // account it takes on: not dumpable before any id changes. A change of
    // the effective ids sets the flag to the system's rule for set-id
    // programs, so it is cleared again after each; the saved uid goes last,
    // since until then no process of the account may attach (its ids are
    // not all the account's), and giving it up changes the flag no more.
    raw::NotDumpable();
    if ((r = raw::Setgroups(p.ngroups, p.groups)) < 0) Report(3, kStageUser, static_cast<int>(-r));
    if ((r = raw::Setresgid(p.gid)) < 0) Report(3, kStageUser, static_cast<int>(-r));
    raw::NotDumpable();
    if ((r = raw::SetRealAndEffectiveUid(p.uid)) < 0) Report(3, kStageUser, static_cast<int>(-r));
    raw::NotDumpable();
    if ((r = raw::SetSavedUid(p.uid)) < 0) Report(3, kStageUser, static_cast<int>(-r));
  }
  // The working folder is entered with the rights of the account the
  // program runs as, never with the caller's: a folder that account may not
  // enter fails the start as a bad working folder.
  if (p.folder != nullptr && (r = raw::Chdir(p.folder)) < 0) Report(3, kStageFolder, static_cast<int>(-r));
  if ((r = raw::Access(p.path, X_OK)) < 0) Report(3, kStageExec, static_cast<int>(-r));
  if (p.go_r >= 0) {
    ChildReport ready{kReady, 0};
    if (raw::Write(3, &ready, sizeof ready) != static_cast<long>(sizeof ready)) raw::Exit(127);
    char go = 0;
    long n;
    do {
      n = raw::Read(4, &go, 1);
    } while (n == -EINTR);
    if (n != 1) raw::Exit(127);  // released without Resume: run nothing
    raw::Close(4);
  }
  if (exec_note >= 0) {
    char ran = 1;
    if (raw::Write(exec_note, &ran, 1) != 1) raw::Exit(127);
  }
  r = raw::Execve(p.path, p.argv, p.envp);
  Report(3, kStageExec, static_cast<int>(-r));
}

namespace {

// The hexadecimal mask after `key` in a /proc status text, or false.
bool StatusMask(const char* text, long size, const char* key, unsigned long long* mask) {
  long k = 0;
  while (key[k] != '\0') ++k;
  for (long at = 0; at + k < size; ++at) {
    if (at > 0 && text[at - 1] != '\n') continue;
    long i = 0;
    while (i < k && text[at + i] == key[i]) ++i;
    if (i < k) continue;
    long c = at + k;
    while (c < size && (text[c] == '\t' || text[c] == ' ')) ++c;
    unsigned long long m = 0;
    int digits = 0;
    for (; c < size && digits < 16; ++c, ++digits) {
      char h = text[c];
      int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
      if (v < 0) break;
      m = m << 4 | static_cast<unsigned>(v);
    }
    if (digits != 16 || (c < size && text[c] != '\n')) return false;
    *mask = m;
    return true;
  }
  return false;
}

// The signals of this process that are not at their default (ignored or
// caught), as the kernel shows them: bit s-1 for signal s. false when the
// status cannot be read; then every signal counts.
bool NonDefaultSignals(unsigned long long* set) {
  long fd = raw::Open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[8192];
  long size = 0, n;
  while (size < static_cast<long>(sizeof text) &&
         (n = raw::Read(static_cast<int>(fd), text + size, sizeof text - static_cast<unsigned long>(size))) > 0)
    size += n;
  raw::Close(static_cast<int>(fd));
  unsigned long long ignored = 0, caught = 0;
  if (!StatusMask(text, size, "SigIgn:", &ignored) || !StatusMask(text, size, "SigCgt:", &caught)) return false;
  *set = ignored | caught;
  return true;
}

}  // namespace

int SharedChildMain(void* arg) {
  const ChildPlan& p = *static_cast<const ChildPlan*>(arg);
  raw::SetName(kSharedWaitName);
  // The handlers are the starting process's code on its memory: none may
  // run here. Every signal is blocked since before the clone, so the
  // dispositions read here are those this process keeps until it sets
  // them; only those not at their default are set (one read in place of a
  // call per signal).
  unsigned long long set = ~0ull;
  if (!NonDefaultSignals(&set)) set = ~0ull;
  for (int s = 1; s <= 64; ++s) {
    if (s != SIGKILL && s != SIGSTOP && ((set >> (s - 1)) & 1) != 0) raw::SetSignal(s, SIG_DFL);
  }
  raw::SignalMask(SIG_SETMASK, 0);
  // Every descriptor kept goes above 4 first, then into place, so that
  // putting one in place never overwrites one still to be moved.
  long hi[5];
  for (int i = 0; i < 3; ++i) hi[i] = raw::Fcntl(p.src[i], F_DUPFD_CLOEXEC, 5);
  hi[3] = raw::Fcntl(p.report_w, F_DUPFD_CLOEXEC, 5);
  hi[4] = p.go_r >= 0 ? raw::Fcntl(p.go_r, F_DUPFD_CLOEXEC, 5) : -1;
  if (hi[3] < 0 || (p.go_r >= 0 && hi[4] < 0)) raw::Exit(127);
  for (int i = 0; i < 3; ++i) {
    if (hi[i] >= 0) {
      raw::Dup2(static_cast<int>(hi[i]), i);
    } else {
      raw::Close(i);
    }
  }
  raw::Dup2(static_cast<int>(hi[3]), 3);
  unsigned first_free = 4;
  if (hi[4] >= 0) {
    raw::Dup2(static_cast<int>(hi[4]), 4);
    first_free = 5;
  }
  raw::CloseRange(first_free);
  raw::Fcntl(3, F_SETFD, FD_CLOEXEC);
  if (hi[4] >= 0) raw::Fcntl(4, F_SETFD, FD_CLOEXEC);
  RunPlannedChild(p);
}

}  // namespace platform::process_child
