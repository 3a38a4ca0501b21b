// The dispatcher of a service program: the control channel read on the
// dispatcher thread, the service main on a thread of its own, the status
// channel used by SetServiceStatus from any thread.
#include "platform/service/dispatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/hostlink/protocol.h"
#include "platform/service/scm_wire.h"
#include "platform/socket/socket.h"

namespace platform {
namespace {

using scm_wire::Op;

// How long the manager may take to answer an attach or a status report.
constexpr DWORD kManagerTimeoutMs = 60000;
// One fixed value is enough because a process holds one service; it is nonzero because 0 means
// that registration failed.
constexpr SERVICE_STATUS_HANDLE kStatusHandle = 0x5C0001;

// State shared by the dispatcher thread, the service main and any thread that reports a status.
// Where both mutexes are held, status_mutex is taken first and mutex second; the reverse order
// could deadlock.
struct Dispatcher {
  std::mutex mutex;
  bool running = false;
  std::string socket_path;
  std::string token;
  UniqueFd wake_fd;
  // Set under mutex.
  LPHANDLER_FUNCTION handler = nullptr;
  LPHANDLER_FUNCTION_EX handler_ex = nullptr;
  void* context = nullptr;
  bool registered = false;
  // Set only after the manager has accepted a SERVICE_STOPPED report; it ends the control loop.
  bool stopped = false;
  bool main_returned = false;
  DWORD accepted = 0;  // the controls of the last status reported
  bool manager_lost = false;
  // The status channel; its mutex keeps one report on the wire at a time.
  std::mutex status_mutex;
  Socket status_socket;
};

Dispatcher& State() {
  static Dispatcher d;
  return d;
}

// Adds one to the eventfd counter, so several wakes before a read merge into one. Callers hold
// d.mutex, which keeps wake_fd from being replaced during the write.
void Wake(Dispatcher& d) {
  std::uint64_t one = 1;
  if (d.wake_fd.ok()) {
    [[maybe_unused]] ssize_t n = ::write(d.wake_fd.get(), &one, sizeof one);
  }
}

// Connects and attaches one channel; the descriptor or -1 with *error.
int Attach(const std::string& path, const std::string& token, DWORD channel, DWORD* error,
           std::vector<std::string>* args) {
  // Owns the connection until release(), so each early return closes it.
  UniqueFd conn(scm_wire::ConnectLocal(path, error));
  if (!conn.ok()) {
    *error = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    return -1;
  }
  hostd::BodyWriter w;
  w.Bytes(token).U32(channel);
  hostd::Frame reply;
  DWORD e = hostd::SendFrame(conn.get(), Op::kOpScmAttach, 0, w.str(), kManagerTimeoutMs);
  if (e == 0) e = hostd::RecvFrame(conn.get(), &reply, kManagerTimeoutMs, kManagerTimeoutMs);
  // The reply must carry the same op and status 0. The 1 only marks failure: the caller gets
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT whichever step failed.
  if (e == 0 && (reply.op != Op::kOpScmAttach || reply.status != 0)) e = 1;
  if (e == 0 && args != nullptr) {
    hostd::BodyReader r(reply.body);
    DWORD n = r.U32();
    // The body is a count followed by that many strings. Checking r.ok() ends the loop early when
    // the count promises more than the body holds.
    for (DWORD i = 0; i < n && r.ok(); ++i) args->push_back(r.Bytes());
    if (!r.Done()) e = 1;
  }
  if (e != 0) {
    *error = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    return -1;
  }
  return conn.release();
}

// Copies the handler under the lock but calls it unlocked, because a handler may call
// SetServiceStatus, which takes the same mutex. The extended handler's result is passed on, while
// a plain handler has none and counts as 0.
DWORD RunHandler(Dispatcher& d, DWORD control, DWORD event_type) {
  LPHANDLER_FUNCTION handler;
  LPHANDLER_FUNCTION_EX handler_ex;
  void* context;
  {
    std::lock_guard lock(d.mutex);
    handler = d.handler;
    handler_ex = d.handler_ex;
    context = d.context;
  }
  if (handler_ex != nullptr) return handler_ex(control, event_type, nullptr, context);
  if (handler != nullptr) {
    handler(control);
    return 0;
  }
  return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
}

SERVICE_STATUS_HANDLE Register(const char* name, LPHANDLER_FUNCTION handler, LPHANDLER_FUNCTION_EX handler_ex,
                               void* context) {
  (void)name;  // an own-process service: the one service of the process
  Dispatcher& d = State();
  // Held for the whole registration, so two callers cannot both attach a status channel. d.mutex
  // is released during the attach, which can wait long for the manager.
  std::lock_guard status_lock(d.status_mutex);
  std::string path, token;
  {
    std::lock_guard lock(d.mutex);
    if (!d.running) {
      SetLastError(ERROR_SERVICE_NOT_IN_EXE);
      return 0;
    }
    path = d.socket_path;
    token = d.token;
  }
  // A channel that is still valid is reused, so registering again only replaces the handler.
  if (!d.status_socket.valid()) {
    DWORD e = 0;
    int fd = Attach(path, token, scm_wire::kChannelStatus, &e, nullptr);
    if (fd < 0) {
      SetLastError(e);
      return 0;
    }
    d.status_socket.Reset(fd);
  }
  std::lock_guard lock(d.mutex);
  d.handler = handler;
  d.handler_ex = handler_ex;
  d.context = context;
  d.registered = true;
  SetLastError(0);
  return kStatusHandle;
}

// Runs after every exit from the control loop, but acts only when the manager was lost and a
// registered service is still going. Shutdown is preferred: a service accepting both stop and
// shutdown gets SERVICE_CONTROL_SHUTDOWN. One accepting neither gets no call, only the message.
void LoseManager(Dispatcher& d) {
  DWORD control = 0;
  {
    std::lock_guard lock(d.mutex);
    if (!d.manager_lost || d.stopped || d.main_returned || !d.registered) return;
    control = (d.accepted & SERVICE_ACCEPT_SHUTDOWN) ? SERVICE_CONTROL_SHUTDOWN
              : (d.accepted & SERVICE_ACCEPT_STOP)   ? SERVICE_CONTROL_STOP
                                                     : 0;
  }
  std::fprintf(stderr, "service control manager gone; the service stops (control %u)\n",
               static_cast<unsigned>(control));
  if (control != 0) RunHandler(d, control, 0);
}

}  // namespace

DWORD StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
  if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  Dispatcher& d = State();
  const char* path_env = std::getenv(scm_wire::kServiceSocketEnv);
  const char* token_env = std::getenv(scm_wire::kServiceTokenEnv);
  if (path_env == nullptr || token_env == nullptr || path_env[0] == '\0') {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  }
  {
    std::lock_guard lock(d.mutex);
    if (d.running) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return ERROR_SERVICE_ALREADY_RUNNING;
    }
    d.socket_path = path_env;
    d.token = token_env;
  }
  // The token is this process's alone: programs the service starts do not
  // inherit it.
  ::unsetenv(scm_wire::kServiceTokenEnv);

  std::vector<std::string> args;
  DWORD e = 0;
  Socket control(Attach(d.socket_path, d.token, scm_wire::kChannelControl, &e, &args));
  if (!control.valid()) {
    SetLastError(e);
    return e;
  }
  // Guarantees that the service main has an argv[0] even when the manager sent no strings.
  if (args.empty()) args.emplace_back(table[0].lpServiceName);
  int wake = ::eventfd(0, EFD_CLOEXEC);
  {
    std::lock_guard lock(d.mutex);
    // Set only once the control channel is attached; until then registration fails with
    // ERROR_SERVICE_NOT_IN_EXE.
    d.running = true;
    d.wake_fd = UniqueFd(wake);
    d.registered = d.stopped = d.main_returned = false;
    d.handler = nullptr;
    d.handler_ex = nullptr;
  }

  // The pointers refer to the strings in args, so args must not change while the service main
  // runs. Both vectors outlive the thread because it is joined before this function returns. The
  // closing null is not counted: two strings give a size of 3 and an argc of 2.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  LPSERVICE_MAIN_FUNCTION main_fn = table[0].lpServiceProc;
  std::thread main_thread([&d, main_fn, &argv] {
    main_fn(static_cast<DWORD>(argv.size() - 1), argv.data());
    std::lock_guard lock(d.mutex);
    d.main_returned = true;
    Wake(d);
  });

  // The flags are checked before each poll. A flag set between the check and the poll is not
  // missed, because its wake stays in the eventfd counter and poll returns at once.
  for (;;) {
    {
      std::lock_guard lock(d.mutex);
      if (d.stopped) break;
      // A service main that ended without ever registering can report
      // nothing more: the service is over.
      if (d.main_returned && !d.registered) break;
    }
    pollfd fds[2] = {{control.fd(), POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) continue;
    if (fds[1].revents & POLLIN) {
      std::uint64_t v;
      // Resets the counter to zero; otherwise each later poll would return immediately.
      [[maybe_unused]] ssize_t r = ::read(wake, &v, sizeof v);
    }
    // Hangup and error also lead to the receive, whose failure is what marks the manager as lost.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      hostd::Frame frame;
      if (hostd::RecvFrame(control.fd(), &frame, 0, kManagerTimeoutMs) != 0) {
        std::lock_guard lock(d.mutex);
        d.manager_lost = true;
        break;
      }
      if (frame.op != Op::kOpScmServiceControl) break;
      hostd::BodyReader r(frame.body);
      DWORD code = r.U32();
      DWORD event_type = r.U32();
      // The handler runs on this thread, so the next control is not read until it has returned and
      // its result has been sent. A malformed body is answered with ERROR_INVALID_DATA without
      // calling it.
      DWORD result = r.Done() ? RunHandler(d, code, event_type) : ERROR_INVALID_DATA;
      if (hostd::SendFrame(control.fd(), Op::kOpScmServiceControl, result, {}, kManagerTimeoutMs) != 0) {
        break;
      }
    }
  }
  // The manager went away (hostd ended without stopping its services): no
  // manager will ever control or restart this service again, so it stops
  // as at a shutdown and ends with its manager, instead of running on
  // unseen while a new manager starts another copy of it.
  LoseManager(d);
  // A stopped report does not end the service main, which may still be cleaning up; the dispatcher
  // waits for it however long it takes.
  main_thread.join();
  {
    // Taking status_mutex lets a report under way on another thread finish before its socket is
    // closed.
    std::lock_guard status_lock(d.status_mutex);
    d.status_socket.Close();
  }
  std::lock_guard lock(d.mutex);
  d.running = false;
  d.registered = false;
  d.wake_fd = UniqueFd();
  SetLastError(0);
  return 0;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* service_name, LPHANDLER_FUNCTION handler) {
  return Register(service_name, handler, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const char* service_name, LPHANDLER_FUNCTION_EX handler,
                                                   void* context) {
  return Register(service_name, nullptr, handler, context);
}

DWORD SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) {
  Dispatcher& d = State();
  if (handle != kStatusHandle) return SetLastError(ERROR_INVALID_HANDLE), ERROR_INVALID_HANDLE;
  if (status.dwCurrentState < SERVICE_STOPPED || status.dwCurrentState > SERVICE_PAUSED ||
      (status.dwServiceType & SERVICE_WIN32) == 0) {
    SetLastError(ERROR_INVALID_DATA);
    return ERROR_INVALID_DATA;
  }
  // Held across both send and receive, so each reply is read by the thread whose report it
  // answers.
  std::lock_guard status_lock(d.status_mutex);
  {
    std::lock_guard lock(d.mutex);
    // Recorded before the manager answers, so LoseManager can choose a control even if this
    // exchange fails.
    d.accepted = status.dwControlsAccepted;
  }
  // No channel exists before registration, after a failed exchange or once the dispatcher has
  // finished.
  if (!d.status_socket.valid()) return SetLastError(ERROR_INVALID_HANDLE), ERROR_INVALID_HANDLE;
  SERVICE_STATUS_PROCESS s;
  static_cast<SERVICE_STATUS&>(s) = status;
  hostd::BodyWriter w;
  scm_wire::PutStatus(w, s);
  hostd::Frame reply;
  DWORD e = hostd::SendFrame(d.status_socket.fd(), Op::kOpScmSetStatus, 0, w.str(), kManagerTimeoutMs);
  if (e == 0) e = hostd::RecvFrame(d.status_socket.fd(), &reply, kManagerTimeoutMs, kManagerTimeoutMs);
  if (e != 0) {
    // A late reply on this connection could be taken for the answer to the next report, so the
    // channel is dropped. Registering again can attach a new one.
    d.status_socket.Close();
    e = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  } else {
    e = reply.status;
  }
  // A refused stop leaves the loop running, so the manager can still send controls.
  if (e == 0 && status.dwCurrentState == SERVICE_STOPPED) {
    std::lock_guard lock(d.mutex);
    d.stopped = true;
    Wake(d);
  }
  SetLastError(e);
  return e;
}

}  // namespace platform
