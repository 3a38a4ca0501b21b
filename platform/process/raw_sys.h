// System calls made directly, without the C library: the code a start runs
// in the new process before its program (process_child.cpp) uses only
// these, so that it runs the same in a forked child and in the exec helper,
// which is built without any library. Each returns the kernel's answer: a
// value >= 0, or -errno.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>

namespace platform::raw {

inline long Call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
#if defined(__x86_64__)
  long ret;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  asm volatile("syscall"
               : "=a"(ret)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return ret;
#elif defined(__aarch64__)
  register long x8 asm("x8") = n;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  register long x5 asm("x5") = f;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
  return x0;
#else
#error "raw system calls are written for x86-64 and AArch64"
#endif
}

template <typename... A>
inline long Sys(long n, A... a) {
  return Call(n, (long)a...);
}

// The kernel's own sigaction (handler, flags, restorer, mask).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

inline long Read(int fd, void* buf, unsigned long n) { return Sys(SYS_read, fd, buf, n); }
inline long Write(int fd, const void* buf, unsigned long n) { return Sys(SYS_write, fd, buf, n); }
inline long Pread(int fd, void* buf, unsigned long n, long off) { return Sys(SYS_pread64, fd, buf, n, off); }
inline long Close(int fd) { return Sys(SYS_close, fd); }
inline long CloseRange(unsigned first) { return Sys(SYS_close_range, first, ~0u, 0); }
inline long Dup2(int from, int to) { return from == to ? to : Sys(SYS_dup3, from, to, 0); }
inline long Fcntl(int fd, int cmd, long arg = 0) { return Sys(SYS_fcntl, fd, cmd, arg); }
inline long Open(const char* path, int flags, int mode = 0) { return Sys(SYS_openat, AT_FDCWD, path, flags, mode); }
inline long Lseek(int fd, long off, int whence) { return Sys(SYS_lseek, fd, off, whence); }
inline long Rename(const char* from, const char* to) { return Sys(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to); }
inline long Unlink(const char* path) { return Sys(SYS_unlinkat, AT_FDCWD, path, 0); }
inline long Link(const char* from, const char* to, int flags) {
  return Sys(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, flags);
}
inline long Pipe2(int fds[2], int flags) { return Sys(SYS_pipe2, fds, flags); }
inline long Fork() { return Sys(SYS_clone, SIGCHLD, 0, 0, 0, 0); }
inline long Wait4(int pid, int* status, struct rusage* usage = nullptr) {
  return Sys(SYS_wait4, pid, status, 0, usage);
}
inline long Setsid() { return Sys(SYS_setsid); }
inline long Setpgid(int pid, int pgid) { return Sys(SYS_setpgid, pid, pgid); }
inline long Getpid() { return Sys(SYS_getpid); }
inline long Setpriority(int nice) { return Sys(SYS_setpriority, PRIO_PROCESS, 0, nice); }
inline long Setgroups(unsigned long n, const gid_t* groups) { return Sys(SYS_setgroups, n, groups); }
inline long Setresgid(gid_t g) { return Sys(SYS_setresgid, g, g, g); }
// The real and effective ids only; the saved one stays as it is.
inline long SetRealAndEffectiveUid(uid_t u) { return Sys(SYS_setresuid, u, u, -1); }
inline long SetSavedUid(uid_t u) { return Sys(SYS_setresuid, -1, -1, u); }
inline long Chdir(const char* path) { return Sys(SYS_chdir, path); }
inline long Access(const char* path, int mode) { return Sys(SYS_faccessat, AT_FDCWD, path, mode); }
inline long Execve(const char* path, char* const* argv, char* const* envp) { return Sys(SYS_execve, path, argv, envp); }
inline long Kill(int pid, int sig) { return Sys(SYS_kill, pid, sig); }
inline long RealTime(long* seconds) {
  timespec ts{};
  long r = Sys(SYS_clock_gettime, CLOCK_REALTIME, &ts);
  *seconds = ts.tv_sec;
  return r;
}
inline long SetName(const char* name) { return Sys(SYS_prctl, 15 /* PR_SET_NAME */, name, 0, 0, 0); }
inline long NotDumpable() { return Sys(SYS_prctl, 4 /* PR_SET_DUMPABLE */, 0, 0, 0, 0); }
inline long NoCoreDump() {
  rlimit none{0, 0};
  return Sys(SYS_prlimit64, 0, RLIMIT_CORE, &none, 0);
}
inline long SetSignal(int sig, void (*handler)(int)) {
  KernelSigaction a{handler, 0, nullptr, 0};
  return Sys(SYS_rt_sigaction, sig, &a, 0, sizeof(unsigned long));
}
// SIG_SETMASK or SIG_UNBLOCK of a mask of signals 1-64 (bit sig - 1).
inline long SignalMask(int how, unsigned long mask) { return Sys(SYS_rt_sigprocmask, how, &mask, 0, sizeof mask); }
[[noreturn]] inline void Exit(int code) {
  for (;;) Sys(SYS_exit_group, code);
}

}  // namespace platform::raw
