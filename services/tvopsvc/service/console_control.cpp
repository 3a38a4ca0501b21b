#include "services/tvopsvc/service/console_control.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/service/dispatcher.h"
#include "services/tvopsvc/service/service_log.h"

namespace opsvc {

namespace {

int g_pipe[2] = {-1, -1};
std::mutex g_mu;
// Never destroyed: the watching thread lives for the process and may
// deliver a signal while the process exits.
std::function<void(platform::DWORD)>& g_handler = *new std::function<void(platform::DWORD)>();

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t rc = ::write(g_pipe[1], &b, 1);
  (void)rc;
  errno = saved;
}

platform::DWORD EventOf(int sig) {
  switch (sig) {
    case SIGINT: return kCtrlC;
    case SIGQUIT: return kCtrlBreak;
    case SIGHUP: return kCtrlLogoff;
    default: return kCtrlShutdown;
  }
}

void Deliver(platform::DWORD event) {
  std::function<void(platform::DWORD)> h;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    h = g_handler;
  }
  if (h) h(event);
}

void Watch() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    Deliver(EventOf(b));
  }
}

// The crash filter's line, made without allocating (signal context).
char g_log_path[4096];

void Hex(char* out, unsigned long v) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 7; i >= 0; --i) {
    out[i] = kDigits[v & 0xF];
    v >>= 4;
  }
}

void OnCrash(int sig, siginfo_t* info, void*) {
  char line[80] = "* EXCEPTION 0x00000000 OCCURED AT 0x00000000\n";
  Hex(line + 14, static_cast<unsigned long>(sig));
  Hex(line + 36, reinterpret_cast<unsigned long>(info != nullptr ? info->si_addr : nullptr));
  // The service log's own mode (administrators only); no lookups in a
  // signal handler.
  int fd = ::open(g_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd >= 0) {
    ssize_t rc = ::write(fd, line, std::strlen(line));
    (void)rc;
    ::close(fd);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

bool InstallConsoleCtrlHandler(std::function<void(platform::DWORD)> handler) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_handler = std::move(handler);
  if (g_pipe[0] >= 0) return true;
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return false;
  // The signals are blocked (from main on, in every thread) and taken by a
  // waiting thread, which passes them on to the pipe as the handler does;
  // the handler serves only a thread started before they were blocked.
  platform::SetConsoleSignalTaker(OnSignal);
  std::thread(Watch).detach();  // lives for the process, like the signals
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  return true;
}

bool TakeConsoleSignals() { return platform::TakeConsoleSignals(); }

void RaiseConsoleCtrlEvent(platform::DWORD event) { Deliver(event); }

void InstallCrashFilter() {
  std::string path = ServiceLogPath();
  std::strncpy(g_log_path, path.c_str(), sizeof g_log_path - 1);
  struct sigaction sa {};
  sa.sa_sigaction = OnCrash;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace opsvc
