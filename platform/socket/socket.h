// IPv4 TCP for the suite's protocols: service ports with their fallbacks,
// name resolution through the machine's hosts table, connect, send and
// receive with time-outs, the retry rules of the suite's socket users and a
// listener whose accept a stop wakes. Every failure is a Windows Sockets
// number (platform/error/error.h); nothing here throws.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "platform/base/unique_fd.h"

namespace platform {

// TCP services of the suite and the ports used when the services database
// has no entry for them.
inline constexpr char kTavoService[] = "tavo";
inline constexpr WORD kTavoFallbackPort = 7011;
inline constexpr char kEvRelayService[] = "tvevrelay";
inline constexpr WORD kEvRelayFallbackPort = 7001;
inline constexpr char kHostdService[] = "tvhostd";
inline constexpr WORD kHostdFallbackPort = 7020;

// Port (host order) of a TCP service in the services database, else the
// fallback.
WORD ServicePort(const char* service, WORD fallback);

// Resolves a target to an IPv4 address in network order: "." (any case) is
// 127.0.0.1, a dotted address is taken as it is, then the machine's hosts
// table <machine root>/hosts is consulted, then the system resolver.
// Returns 0 or WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA.
//
// The hosts table has the layout of /etc/hosts: one line per address, the
// dotted address first, then one or more names separated by blanks; '#'
// starts a comment. Names compare without ASCII case. It lets each machine
// (a network namespace in tests) name the others without touching DNS.
DWORD ResolveIPv4(const std::string& target, std::uint32_t* address_be);

// Path of the hosts table of the current machine root.
std::string HostsTablePath();

// The entries of the hosts table: each line's first name and its address
// (network order), in file order.
struct HostsEntry {
  std::string name;
  std::uint32_t address_be = 0;
};
std::vector<HostsEntry> ReadHostsTable();

// Dotted text of an address in network order.
std::string FormatIPv4(std::uint32_t address_be);

// A socket descriptor that closes itself. Descriptors are created
// close-on-exec, so child processes never inherit them.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : fd_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Reset(int fd = -1);
  // Closes the descriptor; 0 or the Windows Sockets error of close.
  DWORD Close();
  // shutdown() of both directions: a thread blocked in a receive on this
  // socket sees the end of the connection. Safe from another thread.
  void ShutdownBoth() const;
  // shutdown() of the sending direction only: the peer reads the end of
  // the stream and may still answer. 0 or the Windows Sockets error.
  DWORD ShutdownSend() const;

 private:
  int fd_ = -1;
};

// shutdown() of both directions of a descriptor another object owns: its
// owner's blocked calls see the end of the connection (for servers that
// end a connection from another thread). The owner still closes it.
void ShutdownSocket(int fd);

// Retry counts and intervals, as the Socket section of the settings gives
// them (ErrorRetry, ErrorRetryInterval, UseRetry, UseRetryInterval); the
// defaults are the settings' defaults.
struct RetrySettings {
  DWORD error_retry = 5;
  DWORD error_interval_ms = 1000;
  DWORD use_retry = 2;
  DWORD use_interval_ms = 120000;
};

// Which calls retry which errors:
//  kService: the service's API session and server. create: 10024, 10050,
//    10055; connect: 10048 (use retry), 10004, 10035, 10050, 10051, 10055,
//    10060, 10061, and 10056 counts as success; close: 10004, 10035, 10050;
//    send: 10004, 10035, 10050, 10051, 10054, 10055, 10060; receive: 10004,
//    10035, 10050, 10054, 10060; bind: 10050, 10055, 10048 (use retry);
//    listen: 10024, 10050, 10055, 10048 (use retry), 10056 success; accept:
//    10004, 10024, 10035, 10050, 10055.
//  kClientLibrary: the client API library. create: every error (ten tries
//    600 ms apart, see kClientCreateTries); connect: 10048 as use retry,
//    every other error as error retry; send and receive: none.
enum class RetryRule { kService, kClientLibrary };
enum class SocketOp { kCreate, kConnect, kClose, kSend, kRecv, kBind, kListen, kAccept };
enum class RetryClass { kFail, kSuccess, kErrorRetry, kUseRetry };

inline constexpr DWORD kClientCreateTries = 10;
inline constexpr DWORD kClientCreateIntervalMs = 600;

RetryClass ClassifySocketError(RetryRule rule, SocketOp op, DWORD wsa);

// Counts the retries of one operation. After a failed try, Retry(error)
// says whether to try again; it has then already slept the interval (a stop
// request ends the sleep and the loop). The error and use counts are kept
// apart. Reset() starts the counts again (after a partial send, or for the
// next accepted connection).
class Retrier {
 public:
  Retrier(RetryRule rule, SocketOp op, const RetrySettings& settings, std::stop_token stop = {});
  bool Retry(DWORD error);
  // True when the error counts as success for this operation (10056).
  bool IsSuccess(DWORD error) const;
  void Reset() { errors_ = uses_ = 0; }

 private:
  RetryRule rule_;
  SocketOp op_;
  RetrySettings settings_;
  std::stop_token stop_;
  DWORD errors_ = 0;
  DWORD uses_ = 0;
};

// Sleeps ms milliseconds unless the stop is requested first; false when
// stopped.
bool SleepUnlessStopped(DWORD ms, std::stop_token stop);

struct ConnectOptions {
  RetryRule rule = RetryRule::kService;
  RetrySettings retry{};
  // Limit of each connect try; kInfinite leaves it to the system.
  DWORD timeout_ms = 30000;
  // Ends a connect try and the pauses between tries.
  std::stop_token stop{};
  // For the suite's own protocols: an address of this machine is reached
  // through the server's local socket (LocalStreamPath) when it serves one
  // as the service account, with TCP as the way when it does not.
  bool local_first = false;
};

// A new stream socket (close-on-exec), with the create retries of the rule.
[[nodiscard]] DWORD CreateTcpSocket(const ConnectOptions& options, Socket* out);

// Connects to address:port (network-order address, host-order port) with
// the connect retries of the rule; TCP_NODELAY is set. A try that does not
// complete within timeout_ms fails with 10060.
[[nodiscard]] DWORD ConnectTcp(std::uint32_t address_be, WORD port, const ConnectOptions& options, Socket* out);
// A local connection to the server of a port on this machine, through its
// socket in LocalStreamPath(port): 0 when the server there runs as the
// service account (SO_PEERCRED), else a Windows Sockets error and *out
// empty (10061 when no one serves the socket or it is not the service's).
[[nodiscard]] DWORD ConnectLocalStream(WORD port, Socket* out);
// Resolves target (ResolveIPv4) and connects; a failed resolution returns
// its error at once.
[[nodiscard]] DWORD ConnectTcp(const std::string& target, WORD port, const ConnectOptions& options, Socket* out);

// Sends every byte. timeout_ms limits the whole call (kInfinite: none);
// 10060 when it runs out. Never raises SIGPIPE.
[[nodiscard]] DWORD SendAll(int fd, const void* data, std::size_t size, DWORD timeout_ms = kInfinite);

// Receives exactly size bytes; timeout_ms limits the whole call. 10060 on
// time-out; WSAEDISCON (10101) when the peer closes the connection before
// size bytes came. *received (optional) tells how many bytes arrived.
[[nodiscard]] DWORD RecvAll(int fd, void* data, std::size_t size, DWORD timeout_ms = kInfinite,
                            std::size_t* received = nullptr);

// One receive of at most size bytes, waiting at most timeout_ms for data.
// *received is 0 when the peer closed the connection.
[[nodiscard]] DWORD RecvSome(int fd, void* data, std::size_t size, DWORD timeout_ms, std::size_t* received);

// The socket's own receive and send time-outs (SO_RCVTIMEO, SO_SNDTIMEO);
// 0 waits without limit.
[[nodiscard]] DWORD SetReceiveTimeout(int fd, DWORD ms);
[[nodiscard]] DWORD SetSendTimeout(int fd, DWORD ms);

// Local and peer address of a connected socket (network order), port in
// host order. A local connection (LocalStreamPath) is 127.0.0.1 at both
// ends, the server's end at its port and the caller's at port 0.
[[nodiscard]] DWORD PeerAddress(int fd, std::uint32_t* address_be, WORD* port);
[[nodiscard]] DWORD LocalAddress(int fd, std::uint32_t* address_be, WORD* port);

// Where the server of a TCP port also listens for callers on this machine:
// <machine root>/run/tcp/<port>, in a folder only the service account may
// write. Such a caller is known by the socket's peer credentials, and the
// caller knows the server by them, so neither side needs a credential
// exchange (see AuthAcceptOn).
std::string LocalStreamPath(WORD port);

// True for a stream socket of this machine's local connections (AF_UNIX).
bool IsLocalStream(int fd);

struct ListenOptions {
  std::uint32_t address_be = 0;  // INADDR_ANY
  int backlog = 10;
  // Listens at LocalStreamPath(port) too, where it can (the service
  // account's folder) and when bound to every address or a loopback one:
  // a listener that cannot serves TCP alone, and local callers take TCP.
  bool local = false;
  // Bind and listen retries (kService rule); none by default.
  RetrySettings retry{0, 0, 0, 0};
  std::stop_token stop{};
};

// A listening TCP socket, with its local socket when asked for. Accept
// waits for a connection on either, a time-out or Stop(); Stop may be
// called from any thread and wakes every waiting Accept, which then fails
// with WSAEINTR, as do all later calls.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds (SO_REUSEADDR) and listens; port 0 takes a free port. After a
  // failure failed_call() names the step: "socket()", "bind()", "listen()".
  [[nodiscard]] DWORD Listen(WORD port, const ListenOptions& options = {});
  const char* failed_call() const { return failed_call_; }
  WORD port() const { return port_; }
  bool listening() const { return sock_.valid(); }
  // Whether the local socket is served too.
  bool listening_locally() const { return local_.valid(); }

  [[nodiscard]] DWORD Accept(Socket* out, DWORD timeout_ms = kInfinite, std::uint32_t* peer_address_be = nullptr,
                             WORD* peer_port = nullptr);
  void Stop();
  bool stopped() const { return stopped_.load(); }
  void Close();

 private:
  // Binds the local socket; leaves local_ empty when it cannot.
  void ListenLocally(int backlog);
  // Removes the local socket's file while it is still the one bound here.
  void UnlinkLocal();
  // Takes a waiting local caller; false when none waits (or, after a stop,
  // when the one taken was closed at once).
  bool AcceptLocal(Socket* out, std::uint32_t* peer_address_be, WORD* peer_port);

  Socket sock_;
  Socket local_;
  std::string local_path_;
  dev_t local_dev_ = 0;
  ino_t local_ino_ = 0;
  UniqueFd wake_fd_;
  WORD port_ = 0;
  const char* failed_call_ = "";
  std::atomic<bool> stopped_{false};
  // Whether accepted sockets come with the listener's TCP_NODELAY (set on
  // it at Listen): 0 not known yet (the first accepted one is asked), 1
  // they do, -1 they do not and each is set.
  std::atomic<int> nodelay_inherited_{0};
  // The TCP socket is tried first at the next accept (a local caller was
  // taken last).
  std::atomic<bool> tcp_turn_{false};
};

}  // namespace platform
