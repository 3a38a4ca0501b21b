#include "platform/socket/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/base/file_stamp.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool InList(DWORD code, std::initializer_list<DWORD> list) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

// Milliseconds left before a deadline; kInfinite stays kInfinite.
class Deadline {
 public:
  explicit Deadline(DWORD timeout_ms)
      : infinite_(timeout_ms == kInfinite),
        end_(Clock::now() + std::chrono::milliseconds(infinite_ ? 0 : timeout_ms)) {}
  // poll() time-out: -1 for no limit, else the remaining ms (0 when over).
  int PollMs() const {
    if (infinite_) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
  }

 private:
  bool infinite_;
  Clock::time_point end_;
};

// Waits for events on fd; 0 when ready, 10060 on time-out, else the error.
DWORD WaitFd(int fd, short events, int poll_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, poll_ms);
    if (r > 0) return 0;
    if (r == 0) return WSAETIMEDOUT;
    if (errno == EINTR) continue;
    return WsaFromErrno(errno);
  }
}

}  // namespace

WORD ServicePort(const char* service, WORD fallback) {
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (::getservbyname_r(service, "tcp", &entry, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return fallback;
}

std::string HostsTablePath() { return MachineRoot() + "/hosts"; }

std::string FormatIPv4(std::uint32_t address_be) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address_be;
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

namespace {

// A hosts-format file as parsed: the IPv4 lines in file order, and whether
// every line's address was one the system resolver reads alike (dotted
// IPv4 or IPv6 text), so that a look-up here answers as it would.
struct HostsLines {
  struct Line {
    std::uint32_t address_be;
    std::vector<std::string> names;
  };
  std::vector<Line> lines;
  bool exact = true;
};

// The whole of a small file, read with plain system calls (empty when it
// cannot be read): a short-lived client reads these once, where stream
// set-up costs more than the read.
std::string ReadWhole(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return text;
}

// The blank-separated words of one line, as a stream's >> splits them.
class Words {
 public:
  explicit Words(std::string_view line) : rest_(line) {}
  bool Next(std::string_view* word) {
    static constexpr char kBlanks[] = " \t\n\v\f\r";
    std::size_t start = rest_.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return false;
    rest_.remove_prefix(start);
    std::size_t end = rest_.find_first_of(kBlanks);
    *word = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end);
    return true;
  }

 private:
  std::string_view rest_;
};

// Calls f with each line of text, without its '\n'.
template <typename F>
void EachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

HostsLines ParseHosts(const std::string& path) {
  HostsLines out;
  const std::string text = ReadWhole(path);
  EachLine(text, [&](std::string_view line) {
    auto hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    Words words(line);
    std::string_view word;
    if (!words.Next(&word)) return;
    const std::string address(word);
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1) {
      in6_addr a6{};
      if (::inet_pton(AF_INET6, address.c_str(), &a6) != 1) out.exact = false;
      return;
    }
    std::vector<std::string> names;
    while (words.Next(&word)) names.emplace_back(word);
    if (!names.empty()) out.lines.push_back({a.s_addr, std::move(names)});
  });
  return out;
}

// Hosts files read at every connect (the machine's table, /etc/hosts): kept
// parsed while each stays the same file.
std::shared_ptr<const HostsLines> KeptHosts(const std::string& path) {
  struct Kept {
    FileStamp stamp;
    std::shared_ptr<const HostsLines> hosts;
  };
  static std::mutex lock;
  static std::map<std::string, Kept> kept;
  static const auto none = std::make_shared<const HostsLines>();
  const FileStamp stamp = FileStamp::Of(path);
  if (!stamp.exists) return none;
  {
    std::lock_guard<std::mutex> guard(lock);
    auto it = kept.find(path);
    if (it != kept.end() && it->second.stamp == stamp) return it->second.hosts;
  }
  auto hosts = std::make_shared<const HostsLines>(ParseHosts(path));
  std::lock_guard<std::mutex> guard(lock);
  if (kept.size() >= 8 && kept.find(path) == kept.end()) kept.erase(kept.begin());
  kept[path] = Kept{stamp, hosts};
  return hosts;
}

// True when the "hosts:" line of nsswitch.conf names "files" first, so
// that the system resolver answers from /etc/hosts before anything else.
bool HostsFilesFirst() {
  static std::mutex lock;
  static FileStamp seen;
  static bool checked = false, first = false;
  const std::string path = "/etc/nsswitch.conf";
  const FileStamp stamp = FileStamp::Of(path);
  std::lock_guard<std::mutex> guard(lock);
  if (checked && stamp == seen) return first;
  first = false;
  if (stamp.exists) {
    EachLine(ReadWhole(path), [&](std::string_view line) {
      Words words(line);
      std::string_view key, source;
      if (!words.Next(&key) || key != "hosts:") return;
      first = words.Next(&source) && source == "files";  // the last such line counts
    });
  }
  seen = stamp;
  checked = true;
  return first;
}

bool LookUpHostsTable(const std::string& name, std::uint32_t* address_be) {
  for (const auto& l : KeptHosts(HostsTablePath())->lines) {
    for (const auto& n : l.names) {
      if (EqualNoCase(n, name)) {
        *address_be = l.address_be;
        return true;
      }
    }
  }
  return false;
}

// The answer /etc/hosts gives the system resolver, when that is certain:
// the file comes first, reads alike, and holds exactly one IPv4 address
// for the name (with several, the resolver orders them by its own rules).
bool LookUpSystemHosts(const std::string& name, std::uint32_t* address_be) {
  if (!HostsFilesFirst()) return false;
  auto hosts = KeptHosts("/etc/hosts");
  if (!hosts->exact) return false;
  bool found = false;
  std::uint32_t address = 0;
  for (const auto& l : hosts->lines) {
    for (const auto& n : l.names) {
      if (!EqualNoCase(n, name)) continue;
      if (found && address != l.address_be) return false;
      found = true;
      address = l.address_be;
      break;
    }
  }
  if (found) *address_be = address;
  return found;
}

}  // namespace

std::vector<HostsEntry> ReadHostsTable() {
  std::vector<HostsEntry> entries;
  for (const auto& l : KeptHosts(HostsTablePath())->lines) entries.push_back({l.names.front(), l.address_be});
  return entries;
}

DWORD ResolveIPv4(const std::string& target, std::uint32_t* address_be) {
  if (target == ".") {
    *address_be = htonl(INADDR_LOOPBACK);
    return 0;
  }
  in_addr a{};
  if (::inet_pton(AF_INET, target.c_str(), &a) == 1) {
    *address_be = a.s_addr;
    return 0;
  }
  if (target.empty()) return WSAHOST_NOT_FOUND;
  if (LookUpHostsTable(target, address_be)) return 0;
  if (LookUpSystemHosts(target, address_be)) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int r = ::getaddrinfo(target.c_str(), nullptr, &hints, &list);
  if (r != 0) return WsaFromGai(r);
  *address_be = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(list);
  return 0;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int Socket::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::Reset(int fd) {
  Close();
  fd_ = fd;
}

DWORD Socket::Close() {
  if (fd_ < 0) return 0;
  int fd = fd_;
  fd_ = -1;
  // close() releases the descriptor even when it reports an error.
  if (::close(fd) != 0 && errno != EINTR) return WsaFromErrno(errno);
  return 0;
}

void Socket::ShutdownBoth() const { ShutdownSocket(fd_); }

void ShutdownSocket(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

DWORD Socket::ShutdownSend() const {
  if (fd_ < 0) return WSAENOTSOCK;
  return ::shutdown(fd_, SHUT_WR) == 0 ? 0 : WsaFromErrno(errno);
}

RetryClass ClassifySocketError(RetryRule rule, SocketOp op, DWORD e) {
  if (e == 0) return RetryClass::kSuccess;
  if (rule == RetryRule::kClientLibrary) {
    switch (op) {
      case SocketOp::kCreate: return RetryClass::kErrorRetry;
      case SocketOp::kConnect: return e == WSAEADDRINUSE ? RetryClass::kUseRetry : RetryClass::kErrorRetry;
      default: return RetryClass::kFail;
    }
  }
  switch (op) {
    case SocketOp::kCreate:
      return InList(e, {WSAEMFILE, WSAENETDOWN, WSAENOBUFS}) ? RetryClass::kErrorRetry : RetryClass::kFail;
    case SocketOp::kConnect:
      if (e == WSAEISCONN) return RetryClass::kSuccess;
      if (e == WSAEADDRINUSE) return RetryClass::kUseRetry;
      return InList(e,
                    {WSAEINTR, WSAEWOULDBLOCK, WSAENETDOWN, WSAENETUNREACH, WSAENOBUFS, WSAETIMEDOUT, WSAECONNREFUSED})
                 ? RetryClass::kErrorRetry
                 : RetryClass::kFail;
    case SocketOp::kClose:
      return InList(e, {WSAEINTR, WSAEWOULDBLOCK, WSAENETDOWN}) ? RetryClass::kErrorRetry : RetryClass::kFail;
    case SocketOp::kSend:
      return InList(e, {WSAEINTR, WSAEWOULDBLOCK, WSAENETDOWN, WSAENETUNREACH, WSAECONNRESET, WSAENOBUFS, WSAETIMEDOUT})
                 ? RetryClass::kErrorRetry
                 : RetryClass::kFail;
    case SocketOp::kRecv:
      return InList(e, {WSAEINTR, WSAEWOULDBLOCK, WSAENETDOWN, WSAECONNRESET, WSAETIMEDOUT}) ? RetryClass::kErrorRetry
                                                                                             : RetryClass::kFail;
    case SocketOp::kBind:
      if (e == WSAEADDRINUSE) return RetryClass::kUseRetry;
      return InList(e, {WSAENETDOWN, WSAENOBUFS}) ? RetryClass::kErrorRetry : RetryClass::kFail;
    case SocketOp::kListen:
      if (e == WSAEISCONN) return RetryClass::kSuccess;
      if (e == WSAEADDRINUSE) return RetryClass::kUseRetry;
      return InList(e, {WSAEMFILE, WSAENETDOWN, WSAENOBUFS}) ? RetryClass::kErrorRetry : RetryClass::kFail;
    case SocketOp::kAccept:
      return InList(e, {WSAEINTR, WSAEMFILE, WSAEWOULDBLOCK, WSAENETDOWN, WSAENOBUFS}) ? RetryClass::kErrorRetry
                                                                                       : RetryClass::kFail;
  }
  return RetryClass::kFail;
}

bool SleepUnlessStopped(DWORD ms, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (ms == 0) return true;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never holds, so the wait ends by time-out or by the stop;
  // only the stop token tells which.
  cv.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; });
  return !stop.stop_requested();
}

Retrier::Retrier(RetryRule rule, SocketOp op, const RetrySettings& settings, std::stop_token stop)
    : rule_(rule), op_(op), settings_(settings), stop_(std::move(stop)) {
  if (rule_ == RetryRule::kClientLibrary && op_ == SocketOp::kCreate) {
    settings_.error_retry = kClientCreateTries - 1;
    settings_.error_interval_ms = kClientCreateIntervalMs;
  }
}

bool Retrier::IsSuccess(DWORD error) const { return ClassifySocketError(rule_, op_, error) == RetryClass::kSuccess; }

bool Retrier::Retry(DWORD error) {
  switch (ClassifySocketError(rule_, op_, error)) {
    case RetryClass::kErrorRetry:
      if (errors_ >= settings_.error_retry) return false;
      ++errors_;
      return SleepUnlessStopped(settings_.error_interval_ms, stop_);
    case RetryClass::kUseRetry:
      if (uses_ >= settings_.use_retry) return false;
      ++uses_;
      return SleepUnlessStopped(settings_.use_interval_ms, stop_);
    default: return false;
  }
}

DWORD CreateTcpSocket(const ConnectOptions& options, Socket* out) {
  Retrier retrier(options.rule, SocketOp::kCreate, options.retry, options.stop);
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      out->Reset(fd);
      return 0;
    }
    DWORD e = WsaFromErrno(errno);
    if (!retrier.Retry(e)) {
      out->Reset();
      return e;
    }
  }
}

namespace {
// One connect try with a time-out: non-blocking connect, wait for
// writability, read the result, back to blocking. A stop request ends the
// wait within a tenth of a second (10004).
DWORD ConnectOnce(int fd, const sockaddr_in& to, DWORD timeout_ms, const std::stop_token& stop) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return WsaFromErrno(errno);
  DWORD result = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      result = WsaFromErrno(errno);
    } else {
      Deadline deadline(timeout_ms);
      for (;;) {
        const int left = deadline.PollMs();
        const int slice = stop.stop_possible() && (left < 0 || left > 100) ? 100 : left;
        result = WaitFd(fd, POLLOUT, slice);
        if (result != WSAETIMEDOUT || slice == left) break;
        if (stop.stop_requested()) {
          result = WSAEINTR;
          break;
        }
      }
      if (result == 0) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) result = WsaFromErrno(err);
      }
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return result;
}
}  // namespace

std::string LocalStreamPath(WORD port) { return MachineRunDir() + "/tcp/" + std::to_string(port); }

bool IsLocalStream(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
}

namespace {
// The address of a local stream socket, or false when the path does not fit.
bool LocalStreamAddress(const std::string& path, sockaddr_un* a) {
  *a = sockaddr_un{};
  a->sun_family = AF_UNIX;
  if (path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.data(), path.size());
  return true;
}
}  // namespace

DWORD ConnectLocalStream(WORD port, Socket* out) {
  out->Reset();
  const std::string path = LocalStreamPath(port);
  sockaddr_un a{};
  if (!LocalStreamAddress(path, &a)) return WSAECONNREFUSED;
  struct stat st {};
  // Never through a link: the name itself must be the server's socket.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return WSAECONNREFUSED;
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return WsaFromErrno(errno);
  // Non-blocking: a server whose backlog is full answers at once (EAGAIN),
  // and the caller takes TCP instead of waiting.
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    return errno == EAGAIN || errno == ENOENT || errno == ECONNREFUSED ? WSAECONNREFUSED : WsaFromErrno(errno);
  }
  // The server as the kernel knows it, as it was when it began to listen:
  // a socket anyone but the service account serves is never spoken to.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !IsServiceAccount(cred.uid)) {
    return WSAECONNREFUSED;
  }
  const int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return WsaFromErrno(errno);
  *out = std::move(s);
  return 0;
}

DWORD ConnectTcp(std::uint32_t address_be, WORD port, const ConnectOptions& options, Socket* out) {
  if (options.local_first && IsOwnAddress(address_be) && ConnectLocalStream(port, out) == 0) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address_be;
  Retrier retrier(options.rule, SocketOp::kConnect, options.retry, options.stop);
  for (;;) {
    Socket s;
    DWORD e = CreateTcpSocket(options, &s);
    if (e != 0) {
      out->Reset();
      return e;
    }
    e = ConnectOnce(s.fd(), to, options.timeout_ms, options.stop);
    if (e == 0 || retrier.IsSuccess(e)) {
      int one = 1;
      ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      *out = std::move(s);
      return 0;
    }
    // A failed connect leaves the socket unusable: the next try takes a
    // new one.
    s.Close();
    if (!retrier.Retry(e)) {
      out->Reset();
      return e;
    }
  }
}

DWORD ConnectTcp(const std::string& target, WORD port, const ConnectOptions& options, Socket* out) {
  std::uint32_t address = 0;
  DWORD e = ResolveIPv4(target, &address);
  if (e != 0) {
    out->Reset();
    return e;
  }
  return ConnectTcp(address, port, options, out);
}

DWORD SendAll(int fd, const void* data, std::size_t size, DWORD timeout_ms) {
  const char* p = static_cast<const char*>(data);
  Deadline deadline(timeout_ms);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return WsaFromErrno(errno);
    DWORD e = WaitFd(fd, POLLOUT, deadline.PollMs());
    if (e != 0) return e;
  }
  return 0;
}

// Without a time limit a read waits in the call itself, with no poll
// before it: on a blocking socket it returns once data (or the end) came;
// a non-blocking one answers EAGAIN at once and is waited for by poll.
namespace {
int RecvFlags(DWORD timeout_ms) { return timeout_ms == kInfinite ? 0 : MSG_DONTWAIT; }
}  // namespace

DWORD RecvSome(int fd, void* data, std::size_t size, DWORD timeout_ms, std::size_t* received) {
  *received = 0;
  Deadline deadline(timeout_ms);
  const int flags = RecvFlags(timeout_ms);
  for (;;) {
    ssize_t n = ::recv(fd, data, size, flags);
    if (n >= 0) {
      *received = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return WsaFromErrno(errno);
    DWORD e = WaitFd(fd, POLLIN, deadline.PollMs());
    if (e != 0) return e;
  }
}

DWORD RecvAll(int fd, void* data, std::size_t size, DWORD timeout_ms, std::size_t* received) {
  char* p = static_cast<char*>(data);
  std::size_t got = 0;
  Deadline deadline(timeout_ms);
  DWORD result = 0;
  const int flags = RecvFlags(timeout_ms);
  while (got < size) {
    ssize_t n = ::recv(fd, p + got, size - got, flags);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      result = WSAEDISCON;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result = WsaFromErrno(errno);
      break;
    }
    result = WaitFd(fd, POLLIN, deadline.PollMs());
    if (result != 0) break;
  }
  if (received != nullptr) *received = got;
  return result;
}

namespace {
DWORD SetTimeoutOption(int fd, int option, DWORD ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return WsaFromErrno(errno);
  return 0;
}

// The port a local stream socket's path names (".../tcp/<port>"), 0 for
// the caller's own unnamed end.
WORD LocalStreamPort(const sockaddr_un& a, socklen_t len) {
  if (len <= offsetof(sockaddr_un, sun_path)) return 0;
  std::string_view path(a.sun_path, strnlen(a.sun_path, len - offsetof(sockaddr_un, sun_path)));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.substr(0, slash).ends_with("/tcp") == false) return 0;
  unsigned long value = 0;
  for (char c : path.substr(slash + 1)) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 0xFFFF) return 0;
  }
  return static_cast<WORD>(value);
}

DWORD SocketName(int fd, bool peer, std::uint32_t* address_be, WORD* port) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  auto* any = reinterpret_cast<sockaddr*>(&storage);
  int r = peer ? ::getpeername(fd, any, &len) : ::getsockname(fd, any, &len);
  if (r != 0) return WsaFromErrno(errno);
  if (storage.ss_family == AF_UNIX) {
    if (address_be != nullptr) *address_be = htonl(INADDR_LOOPBACK);
    if (port != nullptr) *port = LocalStreamPort(*reinterpret_cast<const sockaddr_un*>(&storage), len);
    return 0;
  }
  if (storage.ss_family != AF_INET) return WSAEAFNOSUPPORT;
  const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
  if (address_be != nullptr) *address_be = a->sin_addr.s_addr;
  if (port != nullptr) *port = ntohs(a->sin_port);
  return 0;
}
}  // namespace

DWORD SetReceiveTimeout(int fd, DWORD ms) { return SetTimeoutOption(fd, SO_RCVTIMEO, ms); }
DWORD SetSendTimeout(int fd, DWORD ms) { return SetTimeoutOption(fd, SO_SNDTIMEO, ms); }

DWORD PeerAddress(int fd, std::uint32_t* address_be, WORD* port) { return SocketName(fd, true, address_be, port); }
DWORD LocalAddress(int fd, std::uint32_t* address_be, WORD* port) { return SocketName(fd, false, address_be, port); }

TcpListener::TcpListener() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TcpListener::~TcpListener() { Close(); }

DWORD TcpListener::Listen(WORD port, const ListenOptions& options) {
  if (stopped_.load()) return WSAEINTR;
  if (!wake_fd_.ok()) return WSAEMFILE;
  ConnectOptions create{};
  create.retry = options.retry;
  create.stop = options.stop;
  Socket s;
  failed_call_ = "socket()";
  DWORD e = CreateTcpSocket(create, &s);
  if (e != 0) return e;
  failed_call_ = "bind()";
  int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted sockets take it over from the listener on Linux: no call per
  // connection (Accept checks the first one).
  nodelay_inherited_.store(::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 ? 0 : -1);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = options.address_be;
  Retrier bind_retry(RetryRule::kService, SocketOp::kBind, options.retry, options.stop);
  while (::bind(s.fd(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    e = WsaFromErrno(errno);
    if (!bind_retry.Retry(e)) return e;
  }
  failed_call_ = "listen()";
  Retrier listen_retry(RetryRule::kService, SocketOp::kListen, options.retry, options.stop);
  int backlog = options.backlog > 0 ? options.backlog : 10;
  while (::listen(s.fd(), backlog) != 0) {
    e = WsaFromErrno(errno);
    if (listen_retry.IsSuccess(e)) break;
    if (!listen_retry.Retry(e)) return e;
  }
  // Accept polls first, so the socket itself may stay non-blocking: a
  // connection that goes away between poll and accept must not block.
  ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) | O_NONBLOCK);
  WORD bound = 0;
  e = LocalAddress(s.fd(), nullptr, &bound);
  if (e != 0) return e;
  port_ = bound;
  sock_ = std::move(s);
  failed_call_ = "";
  // The local socket names a port, not an address: a listener bound to one
  // address of the machine (a cluster's virtual server) serves TCP alone.
  if (options.local && (options.address_be == INADDR_ANY || IsLoopbackAddress(options.address_be))) {
    ListenLocally(backlog);
  }
  return 0;
}

void TcpListener::ListenLocally(int backlog) {
  const std::string path = LocalStreamPath(port_);
  sockaddr_un a{};
  if (!LocalStreamAddress(path, &a) || !MakeSocketFolder(MachineRunDir() + "/tcp")) return;
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return;
  // A name left by an earlier server of this port (its TCP port is ours
  // now, so it no longer serves): taken over.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return;
  if (::lstat(path.c_str(), &st) != 0 || ::chmod(path.c_str(), 0666) != 0 || ::listen(s.fd(), backlog) != 0) {
    ::unlink(path.c_str());
    return;
  }
  local_path_ = path;
  local_dev_ = st.st_dev;
  local_ino_ = st.st_ino;
  local_ = std::move(s);
}

bool TcpListener::AcceptLocal(Socket* out, std::uint32_t* peer_address_be, WORD* peer_port) {
  Socket accepted(::accept4(local_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!accepted.valid() || stopped_.load()) return false;
  tcp_turn_.store(true, std::memory_order_relaxed);
  *out = std::move(accepted);
  if (peer_address_be != nullptr) *peer_address_be = htonl(INADDR_LOOPBACK);
  if (peer_port != nullptr) *peer_port = 0;
  return true;
}

void TcpListener::UnlinkLocal() {
  if (local_path_.empty()) return;
  struct stat st {};
  if (::lstat(local_path_.c_str(), &st) == 0 && st.st_dev == local_dev_ && st.st_ino == local_ino_) {
    ::unlink(local_path_.c_str());
  }
  local_path_.clear();
}

DWORD TcpListener::Accept(Socket* out, DWORD timeout_ms, std::uint32_t* peer_address_be, WORD* peer_port) {
  out->Reset();
  if (stopped_.load()) return WSAEINTR;
  if (!sock_.valid()) return WSAEINVAL;
  Deadline deadline(timeout_ms);
  // Both sockets are non-blocking and polled first (with the stop event):
  // poll answers at once for a connection already waiting, and only the
  // socket it shows ready is accepted from, so that no accept is tried on
  // an empty backlog (the call that blocked before the wait, and on the
  // other socket after it, each cost a system call for nothing).
  constexpr short kReady = POLLIN | POLLERR | POLLHUP;
  for (;;) {
    pollfd p[3] = {{sock_.fd(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}, {local_.fd(), POLLIN, 0}};
    int r = ::poll(p, local_.valid() ? 3 : 2, deadline.PollMs());
    if (stopped_.load()) return WSAEINTR;
    if (r == 0) return WSAETIMEDOUT;
    if (r < 0) {
      if (errno == EINTR) continue;
      return WsaFromErrno(errno);
    }
    const bool tcp_ready = (p[0].revents & kReady) != 0;
    const bool local_ready = local_.valid() && (p[2].revents & kReady) != 0;
    // A caller of this machine at the local socket: known by its
    // credentials, at 127.0.0.1 port 0 for the listener's accounting. The
    // two sockets take turns when both are ready, so that neither one's
    // callers keep the other's waiting.
    const bool local_turn = local_ready && (!tcp_ready || !tcp_turn_.load(std::memory_order_relaxed));
    if (local_turn && AcceptLocal(out, peer_address_be, peer_port)) return 0;
    if (!tcp_ready) continue;  // another thread took it, or only the stop event
    sockaddr_in from{};
    socklen_t len = sizeof from;
    UniqueFd accepted(::accept4(sock_.fd(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC));
    if (!accepted.ok()) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) {
        if (!local_turn && local_ready && AcceptLocal(out, peer_address_be, peer_port)) return 0;
        if (stopped_.load()) return WSAEINTR;
        continue;
      }
      return WsaFromErrno(error);
    }
    tcp_turn_.store(false, std::memory_order_relaxed);
    if (stopped_.load()) return WSAEINTR;
    const int fd = accepted.get();
    int inherited = nodelay_inherited_.load(std::memory_order_relaxed);
    if (inherited == 0) {
      int on = 0;
      socklen_t on_len = sizeof on;
      inherited = ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_len) == 0 && on != 0 ? 1 : -1;
      nodelay_inherited_.store(inherited, std::memory_order_relaxed);
    }
    if (inherited < 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (peer_address_be != nullptr) *peer_address_be = from.sin_addr.s_addr;
    if (peer_port != nullptr) *peer_port = ntohs(from.sin_port);
    out->Reset(accepted.release());
    return 0;
  }
}

void TcpListener::Stop() {
  stopped_.store(true);
  if (wake_fd_.ok()) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
  }
}

void TcpListener::Close() {
  UnlinkLocal();
  local_.Close();
  sock_.Close();
}

}  // namespace platform
