// hostd's TCP server: accepts connections, authenticates each (purpose
// "tvhostd"), then reads requests (platform/hostlink/protocol.h) one after the other
// and hands each to the handler registered for its operation, acting for
// the authenticated user. One thread per connection; Stop ends them all.
//
// Connections pass a connection gate: max_connections in all, of them at
// most max_user_connections of one authenticated user (the service account
// is not limited); when every place is taken, a connection that has not
// authenticated yet, else the oldest one of the user who holds the most,
// gives way. A connection that waits for its next request longer than
// idle_timeout_ms is closed, and a closed connection's descriptor goes at
// once.
#pragma once

#include <sys/types.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/auth/auth.h"
#include "platform/hostlink/protocol.h"
#include "platform/socket/gate.h"
#include "platform/socket/socket.h"

namespace hostd {

// Writes one line to stderr, prefixed "hostd: ", whole lines only; a
// control character of the line is shown as ^X (the terminal rule).
void Log(const std::string& line);

// One authenticated connection as handlers see it.
class Session {
 public:
  Session(int fd, platform::AuthPeer peer, std::string peer_address, std::stop_token stop);

  const platform::AuthPeer& peer() const { return peer_; }
  // The user's groups on this machine (primary group included).
  const std::vector<gid_t>& groups() const { return groups_; }
  const std::string& peer_address() const { return peer_address_; }
  // "user@address", for log lines.
  std::string Who() const;
  // root, or a member of the administrators' group tavoadm.
  bool administrator() const;
  int fd() const { return fd_; }
  std::stop_token stop() const { return stop_; }

  // Sends the response to a request.
  DWORD Reply(WORD op, DWORD status, std::string_view body = {});
  // Answers a malformed request with ERROR_INVALID_DATA and returns it, so
  // that a handler's `return session.Malformed(request);` ends the
  // connection.
  DWORD Malformed(const Frame& request);

  // Per-connection state of a handler family (the registry acting for this
  // user, say), made on first use and dropped with the connection.
  template <class T>
  std::shared_ptr<T> State(const std::string& key, const std::function<std::shared_ptr<T>()>& make) {
    auto it = state_.find(key);
    if (it == state_.end()) it = state_.emplace(key, std::shared_ptr<void>(make())).first;
    return std::static_pointer_cast<T>(it->second);
  }

  // A handler that has taken over the connection (a pipe relay) calls this;
  // the connection ends when the handler returns.
  void EndAfterThis() { end_ = true; }
  bool ending() const { return end_; }

 private:
  int fd_;
  platform::AuthPeer peer_;
  std::vector<gid_t> groups_;
  std::string peer_address_;
  std::stop_token stop_;
  std::map<std::string, std::shared_ptr<void>> state_;
  bool end_ = false;
};

// Answers one request. Returns 0 to go on with the next request; any other
// value ends the connection (and is logged).
using Handler = std::function<DWORD(Session&, const Frame& request)>;

struct ServerOptions {
  WORD port = 0;                  // 0: a free port (tests read port())
  std::uint32_t address_be = 0;   // INADDR_ANY
  DWORD auth_timeout_ms = 10000;  // the whole credential frame
  DWORD body_timeout_ms = 30000;  // a request body after its header
  std::size_t max_connections = 256;
  std::size_t max_user_connections = 32;
  DWORD idle_timeout_ms = 20 * 60000;  // between requests
};

// The limits of HKLM\SYSTEM\CurrentControlSet\Services\hostd\Parameters
// ("MaxConnections", "MaxConnectionsPerUser", "IdleTimeOut" in seconds)
// over those of options; values out of range keep the defaults.
void ReadLimits(ServerOptions* options);

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers the handler of an operation; before Start.
  void Handle(WORD op, Handler handler);
  DWORD Start(const ServerOptions& options);
  WORD port() const { return listener_.port(); }
  // Stops accepting, ends every connection and waits for their threads.
  void Stop();

 private:
  struct Connection;
  void AcceptLoop(std::stop_token stop);
  void Serve(Connection* c, std::stop_token stop);
  void ReapFinished();

  ServerOptions options_;
  std::map<WORD, Handler> handlers_;
  platform::TcpListener listener_;
  std::jthread accept_thread_;
  std::unique_ptr<platform::ConnectionGate> gate_;
  std::mutex mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
};

// The operations every hostd serves whatever else is built in: kOpWhoAmI.
void AddCoreHandlers(Server* server);

}  // namespace hostd
