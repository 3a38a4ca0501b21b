// Client ends: open, wait for a free instance, one-call transactions, and
// the hand-over to the transport for other machines.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>  // durations and clocks (<chrono> itself has non-CP932 literals)
#include <cstring>

#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/pipe/pipe_internal.h"
#include "platform/pipe/pipe_wire.h"
#include "platform/pipe/remote.h"

namespace platform {

namespace {

namespace w = pipewire;

// Opens client ends of named pipes. For a local name, PipeHello connects to the server's Unix
// socket and sends a fixed-size hello, PipeReadVerdict reads the answer, and OpenLocal wraps the
// socket in a connected PipeCore. A name with a host goes to the registered RemoteTransport
// instead, and no hello is sent from here. WaitNamedPipe uses the same hello with another kind,
// and CallNamedPipe combines open, wait and one transaction. The transport slot is the only shared
// state; its mutex is held just to copy or replace the pointer, never during a transport call.
DWORD Done(DWORD rc) {
  SetLastError(rc);
  return rc;
}

// A server answers a hello at once; this is only the bound for one that hangs.
constexpr DWORD kVerdictWaitMs = 10000;

std::mutex& TransportMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<RemoteTransport>& TransportSlot() {
  // Allocated once and never deleted, so no destructor at process exit takes the transport away
  // from threads still running.
  static auto* slot = new std::shared_ptr<RemoteTransport>();
  return *slot;
}

// fork waits while another thread holds the transport's lock, so that a
// child made by fork can open pipes of other machines.
struct TransportForkHooks {
  TransportForkHooks() {
    ::pthread_atfork([] { TransportMutex().lock(); }, [] { TransportMutex().unlock(); },
                     [] { TransportMutex().unlock(); });
  }
};
const TransportForkHooks g_transport_fork_hooks;

// A stream socket may take only part of the buffer, so the loop goes on from where the last send
// stopped. MSG_NOSIGNAL turns a vanished peer into a false return instead of a SIGPIPE that would
// end the process.
bool SendAll(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

PipeCorePtr ClientCore(PipeSockPtr sock, bool message_type, DWORD access, DWORD flags) {
  PipeCorePtr core = NewPipeCore();
  core->server = false;
  core->sock = std::move(sock);
  core->message_type = message_type;
  core->read_message = false;  // clients start in byte read mode
  core->overlapped = (flags & PIPE_FILE_FLAG_OVERLAPPED) != 0;
  core->can_read = (access & kPipeAccessRead) != 0;
  core->can_write = (access & kPipeAccessWrite) != 0;
  // A new core starts as kListening, which is meant for server instances; a client has its
  // connection already.
  core->state = PipeState::kConnected;
  return core;
}

DWORD OpenLocal(const std::string& name, DWORD access, DWORD flags, const PipeClientInfo* acting_for, NamedPipe* out) {
  PipeHelloResult conn;
  DWORD rc = PipeHello(name, w::kKindOpen, access, acting_for, &conn);
  if (rc != ERROR_SUCCESS) return rc;
  if ((flags & PIPE_FLAG_SERVICE_SERVER) != 0) {
    // The server's user as it was when it began to listen: a name served
    // by anyone but the service account is refused before anything of the
    // caller's own is sent to it.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.sock->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !IsPipeServiceAccount(cred.uid)) {
      return ERROR_ACCESS_DENIED;
    }
  }
  DWORD status = 0, timeout = 0, type = 0;
  // rc tells whether a verdict could be read at all, status is what the server answered; both must
  // be ERROR_SUCCESS before out is touched. On any earlier return conn closes the socket.
  rc = PipeReadVerdict(conn, kVerdictWaitMs, &status, &timeout, &type);
  if (rc == ERROR_SEM_TIMEOUT) return ERROR_PIPE_BUSY;  // a server that does not answer
  if (rc != ERROR_SUCCESS) return rc;
  if (status != ERROR_SUCCESS) return status;
  PipeAccess::Set(out, ClientCore(std::move(conn.sock), conn.message_type, access, flags));
  return ERROR_SUCCESS;
}

}  // namespace

DWORD PipeHello(const std::string& name, std::uint16_t kind, DWORD access, const PipeClientInfo* acting_for,
                PipeHelloResult* out) {
  std::string path = PipeSocketPath(name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  }
  if (!S_ISSOCK(st.st_mode)) return ERROR_FILE_NOT_FOUND;  // never follow a link out
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  int fd = -1;
  bool message_type = true;
  // The server's socket type is not known beforehand. Connecting with the wrong type fails with
  // EPROTOTYPE, which moves on to the next one, so the type that connects also tells whether the
  // pipe is of message type.
  for (int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
    fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return Win32FromErrno(errno);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      message_type = type == SOCK_SEQPACKET;
      break;
    }
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    fd = -1;
    if (err == EPROTOTYPE) continue;
    switch (err) {
      case ENOENT:
      case ECONNREFUSED:  // a file left by a server that is gone
        return ERROR_FILE_NOT_FOUND;
      case EACCES:
      case EPERM: return ERROR_ACCESS_DENIED;
      case EAGAIN: return ERROR_PIPE_BUSY;
      default: return Win32FromErrno(err);
    }
  }
  // Reached when neither type matched, for example with a datagram socket at this path.
  if (fd < 0) return ERROR_FILE_NOT_FOUND;
  // From here the PipeSock owns fd, so the error returns below close it.
  auto sock = std::make_shared<PipeSock>(fd);

  // Zero-filled, so without acting_for the flags and the user length stay 0, and a short user or
  // host is padded with zeros.
  unsigned char hello[w::kHelloSize] = {};
  w::Put32(hello + w::kHelloMagicOff, w::kHelloMagic);
  w::Put16(hello + w::kHelloVersionOff, w::kVersion);
  w::Put16(hello + w::kHelloKindOff, kind);
  w::Put32(hello + w::kHelloAccessOff, access);
  if (acting_for != nullptr) {
    if (acting_for->user.empty() || acting_for->user.size() > w::kUserField ||
        acting_for->host.size() > w::kHostField) {
      return ERROR_INVALID_PARAMETER;
    }
    w::Put32(hello + w::kHelloFlagsOff, w::kFlagIdentity);
    w::Put32(hello + w::kHelloUserLenOff, static_cast<std::uint32_t>(acting_for->user.size()));
    std::memcpy(hello + w::kHelloUserOff, acting_for->user.data(), acting_for->user.size());
    std::memcpy(hello + w::kHelloHostOff, acting_for->host.data(), acting_for->host.size());
  }
  if (!SendAll(fd, hello, sizeof hello)) return ERROR_FILE_NOT_FOUND;
  out->sock = std::move(sock);
  out->message_type = message_type;
  return ERROR_SUCCESS;
}

// May be called again on the same connection, as WaitNamedPipe does for a second verdict. The
// results are written only after a full verdict with the right magic has come.
DWORD PipeReadVerdict(const PipeHelloResult& conn, DWORD timeout_ms, DWORD* status, DWORD* default_timeout,
                      DWORD* type) {
  unsigned char v[w::kVerdictSize];
  std::size_t got = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got < sizeof v) {
    int wait = -1;
    if (timeout_ms != kInfinite) {
      // Worked out anew on each pass, so that interruptions and partial receives do not stretch
      // the wait: after 4000 ms of 10000, the next poll gets about 6000. A time-out of 0 returns
      // here before the socket is looked at.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return ERROR_SEM_TIMEOUT;
      wait = static_cast<int>(left);
    }
    pollfd p{conn.sock->fd, POLLIN, 0};
    int n = ::poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return ERROR_SEM_TIMEOUT;
    ssize_t r = ::recv(conn.sock->fd, v + got, sizeof v - got, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) return ERROR_FILE_NOT_FOUND;  // the server went away
    got += static_cast<std::size_t>(r);
    // A message socket delivers a verdict as one record, so a short one is malformed; a stream may
    // bring it in pieces.
    if (conn.message_type && got != sizeof v) return ERROR_BAD_PIPE;
  }
  if (w::Get32(v + w::kVerdictMagicOff) != w::kVerdictMagic) return ERROR_BAD_PIPE;
  *status = w::Get32(v + w::kVerdictStatusOff);
  *default_timeout = w::Get32(v + w::kVerdictTimeoutOff);
  *type = w::Get32(v + w::kVerdictTypeOff);
  return ERROR_SUCCESS;
}

DWORD OpenNamedPipe(const std::string& name, DWORD access, DWORD flags, NamedPipe* out) {
  if (out == nullptr) return Done(ERROR_INVALID_PARAMETER);
  // Whatever out held is closed even if the open then fails.
  out->Close();
  PipePath where;
  DWORD rc = ParsePipePath(name, &where);
  if (rc != ERROR_SUCCESS) return Done(rc);
  if (where.host.empty()) return Done(OpenLocal(where.name, access, flags, nullptr, out));
  std::shared_ptr<RemoteTransport> transport = GetRemoteTransport();
  if (!transport) return Done(ERROR_BAD_NETPATH);
  RemotePipeEnd end;
  rc = transport->OpenPipe(where.host, where.name, access, &end);
  if (rc != ERROR_SUCCESS) {
    // A transport that fails may still have filled in a descriptor; it is closed here.
    if (end.fd >= 0) ::close(end.fd);
    return Done(rc);
  }
  if (end.fd < 0) return Done(ERROR_BAD_NETPATH);
  PipeAccess::Set(out, ClientCore(std::make_shared<PipeSock>(end.fd), end.message_type, access, flags));
  return Done(ERROR_SUCCESS);
}

DWORD OpenNamedPipeFor(const std::string& name, DWORD access, DWORD flags, const PipeClientInfo& caller,
                       NamedPipe* out) {
  if (out == nullptr) return Done(ERROR_INVALID_PARAMETER);
  out->Close();
  PipePath where;
  DWORD rc = ParsePipePath(name, &where);
  if (rc != ERROR_SUCCESS) return Done(rc);
  // The caller's identity travels only in the local hello, so names with a host are refused.
  if (!where.host.empty()) return Done(ERROR_INVALID_NAME);
  return Done(OpenLocal(where.name, access, flags, &caller, out));
}

// Success reserves nothing: the connection is dropped on return, and another client may take the
// instance before the caller opens it.
DWORD WaitNamedPipe(const std::string& name, DWORD timeout_ms) {
  PipePath where;
  DWORD rc = ParsePipePath(name, &where);
  if (rc != ERROR_SUCCESS) return Done(rc);
  if (!where.host.empty()) {
    std::shared_ptr<RemoteTransport> transport = GetRemoteTransport();
    if (!transport) return Done(ERROR_BAD_NETPATH);
    return Done(transport->WaitPipe(where.host, where.name, timeout_ms));
  }
  auto start = std::chrono::steady_clock::now();
  PipeHelloResult conn;
  rc = PipeHello(where.name, w::kKindWait, 0, nullptr, &conn);
  if (rc != ERROR_SUCCESS) return Done(rc);
  DWORD status = 0, server_timeout = 0, type = 0;
  // This first answer is bounded by kVerdictWaitMs, whatever timeout_ms says. ERROR_IO_PENDING
  // means that a second verdict follows on the same connection.
  rc = PipeReadVerdict(conn, kVerdictWaitMs, &status, &server_timeout, &type);
  if (rc == ERROR_SEM_TIMEOUT) return Done(ERROR_SEM_TIMEOUT);
  if (rc != ERROR_SUCCESS) return Done(rc);
  if (status == ERROR_SUCCESS) return Done(ERROR_SUCCESS);
  if (status != ERROR_IO_PENDING) return Done(status);
  DWORD wait = timeout_ms;
  if (wait == NMPWAIT_USE_DEFAULT_WAIT) {
    wait = server_timeout != 0 ? server_timeout : kPipeDefaultWaitMs;
  }
  if (wait != NMPWAIT_WAIT_FOREVER) {
    auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The time already spent counts: 500 ms with 120 spent leaves 380. With 600 spent the result
    // is 0, where the unsigned subtraction would wrap to a huge wait.
    wait = spent >= static_cast<long long>(wait) ? 0 : wait - static_cast<DWORD>(spent);
  }
  rc = PipeReadVerdict(conn, wait == NMPWAIT_WAIT_FOREVER ? kInfinite : wait, &status, &server_timeout, &type);
  if (rc != ERROR_SUCCESS) return Done(rc);
  return Done(status);
}

// timeout_ms bounds only the wait for a free instance; the read of the reply has no limit. After
// the wait the open is tried once more, and can again end in ERROR_PIPE_BUSY.
DWORD CallNamedPipe(const std::string& name, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* read,
                    DWORD timeout_ms) {
  DWORD dummy = 0;
  if (read == nullptr) read = &dummy;
  *read = 0;
  NamedPipe pipe;
  DWORD rc = OpenNamedPipe(name, kPipeAccessRead | kPipeAccessWrite, 0, &pipe);
  if (rc == ERROR_PIPE_BUSY) {
    rc = WaitNamedPipe(name, timeout_ms);
    if (rc != ERROR_SUCCESS) return Done(rc);
    rc = OpenNamedPipe(name, kPipeAccessRead | kPipeAccessWrite, 0, &pipe);
  }
  if (rc != ERROR_SUCCESS) return Done(rc);
  // Transact refuses an end in byte read mode, which is how clients start. On a byte-type pipe
  // this call fails, and nothing of the request is sent.
  rc = pipe.SetReadMode(PIPE_READMODE_MESSAGE);
  if (rc != ERROR_SUCCESS) return Done(rc);
  // A reply of 100 bytes for an out_size of 40 gives ERROR_MORE_DATA with *read at 40; the other
  // 60 are dropped by Close.
  rc = pipe.Transact(in, in_size, out, out_size, read);
  pipe.Close();
  return Done(rc);
}

void SetRemoteTransport(std::shared_ptr<RemoteTransport> transport) {
  std::lock_guard<std::mutex> lock(TransportMutex());
  // If this drops the last reference to the old transport, its destructor runs under the lock, so
  // it must not call SetRemoteTransport or GetRemoteTransport.
  TransportSlot() = std::move(transport);
}

// The returned copy keeps the transport alive for the caller even if it is replaced meanwhile; it
// is null when none is set.
std::shared_ptr<RemoteTransport> GetRemoteTransport() {
  std::lock_guard<std::mutex> lock(TransportMutex());
  return TransportSlot();
}

}  // namespace platform
