// Console control events from signals: the signal handler only writes the
// event's number to a pipe; a thread of its own reads it and calls the
// handlers, so they may do anything a thread may do.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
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

class Console {
 public:
  Console() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_fd_ = fds[0];
    g_pipe_write = fds[1];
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
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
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
