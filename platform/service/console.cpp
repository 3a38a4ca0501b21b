// Console control events from signals: the signals are blocked and a thread
// of their own takes them with sigwaitinfo (a thread asleep elsewhere is
// never interrupted, and no runtime may defer the signal until that thread
// wakes); it writes the event's number to a pipe, and another thread reads
// it and calls the handlers, so they may do anything a thread may do. The
// signal handler, which writes the same number, still serves a thread that
// was started before the signals were blocked.
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/error/error.h"
#include "platform/service/dispatcher.h"

namespace platform {
namespace {

int g_pipe_write = -1;

struct SignalEvent {
  int signal;
  DWORD event;
};
constexpr SignalEvent kSignals[] = {
    {SIGINT, CTRL_C_EVENT},
    {SIGQUIT, CTRL_BREAK_EVENT},
    {SIGHUP, CTRL_LOGOFF_EVENT},
    {SIGTERM, CTRL_SHUTDOWN_EVENT},
};

int SignalOf(DWORD event) {
  if (event == CTRL_CLOSE_EVENT) return SIGHUP;
  for (const auto& s : kSignals) {
    if (s.event == event) return s.signal;
  }
  return 0;
}

extern "C" void OnSignal(int sig) {
  int saved = errno;
  for (const auto& s : kSignals) {
    if (s.signal == sig) {
      unsigned char b = static_cast<unsigned char>(s.event);
      [[maybe_unused]] ssize_t n = ::write(g_pipe_write, &b, 1);
    }
  }
  errno = saved;
}

sigset_t ConsoleSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const auto& s : kSignals) sigaddset(&set, s.signal);
  return set;
}

class Console {
 public:
  Console() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_fd_ = fds[0];
    g_pipe_write = fds[1];
    // Without a waiting thread the handler alone takes them.
    SetConsoleSignalTaker(OnSignal);
    thread_ = std::thread([this] { Run(); });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const auto& s : kSignals) ::sigaction(s.signal, &sa, nullptr);
  }
  ~Console() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      // A handler ended the process from the event thread itself.
      thread_.detach();
      return;
    }
    unsigned char quit = kQuit;
    [[maybe_unused]] ssize_t n = ::write(g_pipe_write, &quit, 1);
    thread_.join();
  }

  bool ok() const { return read_fd_ >= 0; }

  void Change(PHANDLER_ROUTINE handler, bool add) {
    std::lock_guard lock(mutex_);
    if (handler == nullptr) {
      ignore_ctrl_c_ = add;
      return;
    }
    if (add) {
      handlers_.push_back(handler);
    } else {
      auto it = std::find(handlers_.rbegin(), handlers_.rend(), handler);
      if (it != handlers_.rend()) handlers_.erase(std::next(it).base());
    }
  }

  void Raise(DWORD event) {
    unsigned char b = static_cast<unsigned char>(event);
    [[maybe_unused]] ssize_t n = ::write(g_pipe_write, &b, 1);
  }

 private:
  static constexpr unsigned char kQuit = 0xFF;

  void Run() {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(read_fd_, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kQuit) return;
      Dispatch(b);
    }
  }

  void Dispatch(DWORD event) {
    std::vector<PHANDLER_ROUTINE> handlers;
    bool ignore = false;
    {
      std::lock_guard lock(mutex_);
      handlers = handlers_;
      ignore = ignore_ctrl_c_ && event == CTRL_C_EVENT;
    }
    if (ignore) return;
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
      if ((*it)(event)) return;
    }
    // Nobody took it: the signal's own default ends the process.
    int sig = SignalOf(event);
    if (sig == 0) return;
    // Raised at this thread, which unblocks it: a signal sent to the
    // process would go back to the waiting thread.
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }

  int read_fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<PHANDLER_ROUTINE> handlers_;
  bool ignore_ctrl_c_ = false;
};

Console& TheConsole() {
  static Console console;
  return console;
}

}  // namespace

namespace {

std::atomic<void (*)(int)> g_taker{nullptr};
std::once_flag g_waiter_once;
bool g_waiter_started = false;

// The waiting thread: blocked signals are taken here only.
void WaitForSignals() {
  const sigset_t set = ConsoleSignals();
  for (;;) {
    siginfo_t info;
    int sig = ::sigwaitinfo(&set, &info);
    if (sig <= 0) continue;  // EINTR (a stop and continue): wait again
    if (auto* take = g_taker.load()) {
      take(sig);
      continue;
    }
    // Nobody takes it yet: the signal's default, raised at this thread,
    // which unblocks it (sent to the process it would come back here).
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }
}

}  // namespace

bool TakeConsoleSignals() {
  std::call_once(g_waiter_once, [] {
    sigset_t set = ConsoleSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
      std::thread(WaitForSignals).detach();  // lives for the process
      g_waiter_started = true;
    } catch (const std::system_error&) {
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
  });
  return g_waiter_started;
}

bool SetConsoleSignalTaker(void (*on_signal)(int sig)) {
  g_taker.store(on_signal);
  return TakeConsoleSignals();
}

DWORD SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  Console& c = TheConsole();
  if (!c.ok()) return SetLastError(ERROR_NOT_ENOUGH_MEMORY), ERROR_NOT_ENOUGH_MEMORY;
  c.Change(handler, add != 0);
  SetLastError(0);
  return 0;
}

DWORD GenerateConsoleCtrlEvent(DWORD ctrl_type) {
  if (SignalOf(ctrl_type) == 0) return SetLastError(ERROR_INVALID_PARAMETER), ERROR_INVALID_PARAMETER;
  Console& c = TheConsole();
  if (!c.ok()) return SetLastError(ERROR_NOT_ENOUGH_MEMORY), ERROR_NOT_ENOUGH_MEMORY;
  c.Raise(ctrl_type);
  SetLastError(0);
  return 0;
}

}  // namespace platform
