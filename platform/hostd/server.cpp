/*
 * Runs a threaded request server on a TCP listener. One thread accepts sockets and takes a place
 * for each from a connection gate; each admitted socket gets its own thread, which authenticates
 * the peer, counts it against that user's limit and then answers frames through handlers looked up
 * by operation number. The connection list is shared under one mutex, which also guards closing a
 * connection's socket. Handlers are read without that lock, so they must be registered before
 * Start.
 */
#include "platform/hostd/server.h"

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace hostd {

void Log(const std::string& line) {
  static std::mutex m;
  // Pipe, service and user names of peers are shown, never obeyed: one
  // line whatever they hold.
  std::string text = "hostd: " + platform::TerminalSafe(line) + "\n";
  // The text is built before the lock and written in one call, so lines from different connection
  // threads don't mix.
  std::lock_guard lock(m);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

namespace {
std::vector<gid_t> GroupsOf(const std::string& user, gid_t gid) {
  int n = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  // When the buffer is too small, getgrouplist fails and normally puts the needed count in n: with
  // 40 groups, the second pass has room for 40. If n comes back no larger, the size doubles, 32 to
  // 64, so the loop still advances.
  while (::getgrouplist(user.c_str(), gid, groups.data(), &n) < 0) {
    if (n <= static_cast<int>(groups.size())) n = static_cast<int>(groups.size()) * 2;
    groups.resize(static_cast<std::size_t>(n));
  }
  // Trims the unused tail, whose zero entries would otherwise read as membership of group 0.
  groups.resize(static_cast<std::size_t>(n));
  return groups;
}
}  // namespace

// The group lookup reads peer_, not the moved-from parameter, so peer_ must stay declared before
// groups_. The groups are fetched once, so later membership changes don't reach an open session.
Session::Session(int fd, platform::AuthPeer peer, std::string peer_address, std::stop_token stop)
    : fd_(fd),
      peer_(std::move(peer)),
      groups_(GroupsOf(peer_.user, peer_.gid)),
      peer_address_(std::move(peer_address)),
      stop_(std::move(stop)) {}

std::string Session::Who() const { return peer_.user + "@" + peer_address_; }

// Root passes without a lookup. For others the primary group is compared as well as the list, and
// a failed or empty group lookup means no.
bool Session::administrator() const {
  if (peer_.uid == 0) return true;
  struct group gr {};
  struct group* out = nullptr;
  char buf[4096];
  if (::getgrnam_r("tavoadm", &gr, buf, sizeof buf, &out) != 0 || out == nullptr) return false;
  return peer_.gid == out->gr_gid || std::find(groups_.begin(), groups_.end(), out->gr_gid) != groups_.end();
}

DWORD Session::Reply(WORD op, DWORD status, std::string_view body) { return SendFrame(fd_, op, status, body, 60000); }

// Returns an error even when the reply was sent, so a handler that returns this result makes Serve
// close the connection.
DWORD Session::Malformed(const Frame& request) {
  Reply(request.op, platform::ERROR_INVALID_DATA);
  Log(Who() + ": malformed request, operation " + std::to_string(request.op));
  return platform::ERROR_INVALID_DATA;
}

// The connection's own descriptor stays open until its thread ends; the
// thread works on a duplicate, so Stop and the gate can shut the socket
// down (which reaches every duplicate). The thread closes it under the
// server's lock, after giving its place back, so no shutdown races the
// close.
struct Server::Connection {
  platform::Socket socket;
  std::string address;
  platform::ConnectionGate::Place place;
  std::atomic<bool> done{false};
  // Declared last so that it is destroyed, and therefore joined, first, while the members Serve
  // uses still exist.
  std::jthread thread;
};

// A missing or out-of-range value leaves the caller's setting alone. The per-user limit is cut to
// the total last: 8 in total and 50 per user gives 8 per user. The idle time is in seconds, and
// its cap of 86400 keeps the product in milliseconds within a DWORD.
void ReadLimits(ServerOptions* options) {
  platform::RegKey key;
  if (key.Open(platform::RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\hostd\\Parameters",
               platform::KEY_READ) != 0)
    return;
  DWORD v = 0;
  if (key.GetDword("MaxConnections", &v) == 0 && v >= 8 && v <= 4096) options->max_connections = v;
  if (key.GetDword("MaxConnectionsPerUser", &v) == 0 && v >= 1 && v <= 4096) options->max_user_connections = v;
  if (key.GetDword("IdleTimeOut", &v) == 0 && v >= 1 && v <= 86400) options->idle_timeout_ms = v * 1000;
  if (options->max_user_connections > options->max_connections)
    options->max_user_connections = options->max_connections;
}

Server::Server() = default;

Server::~Server() { Stop(); }

void Server::Handle(WORD op, Handler handler) { handlers_[op] = std::move(handler); }

DWORD Server::Start(const ServerOptions& options) {
  options_ = options;
  gate_ = std::make_unique<platform::ConnectionGate>(
      platform::ConnectionGate::Limits{options.max_connections, options.max_user_connections});
  platform::ListenOptions lo;
  lo.address_be = options.address_be;
  lo.backlog = 64;
  lo.local = true;
  DWORD e = listener_.Listen(options.port, lo);
  if (e != 0) return e;
  accept_thread_ = std::jthread([this](std::stop_token stop) { AcceptLoop(stop); });
  return 0;
}

void Server::AcceptLoop(std::stop_token stop) {
  platform::Retrier retry(platform::RetryRule::kService, platform::SocketOp::kAccept,
                          platform::RetrySettings{5, 1000, 0, 0}, stop);
  while (!stop.stop_requested()) {
    platform::Socket s;
    std::uint32_t from = 0;
    DWORD e = listener_.Accept(&s, platform::kInfinite, &from);
    if (e == platform::WSAEINTR && listener_.stopped()) return;
    if (e != 0) {
      if (retry.Retry(e)) continue;
      Log("accept failed with " + std::to_string(e) + "; no more connections are taken");
      return;
    }
    retry.Reset();
    ReapFinished();
    auto c = std::make_unique<Connection>();
    c->socket = std::move(s);
    c->address = platform::FormatIPv4(from);
    Connection* raw = c.get();
    // The callback holds a raw pointer, which stays good when the unique_ptr moves into the list
    // because the Connection itself doesn't move.
    raw->place = gate_->Admit([raw] { raw->socket.ShutdownBoth(); });
    if (!raw->place) continue;  // every place is the service account's
    // Held until the thread is stored, so neither Stop nor ReapFinished can see a listed
    // connection without its thread.
    std::lock_guard lock(mutex_);
    if (stop.stop_requested()) return;
    connections_.push_back(std::move(c));
    raw->thread = std::jthread([this, raw](std::stop_token st) { Serve(raw, st); });
  }
}

void Server::ReapFinished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock (the jthread destructors); their descriptors
  // are closed already.
}

void Server::Serve(Connection* c, std::stop_token stop) {
  // Declared before the duplicate socket and the session, so on each return path it runs after
  // both are gone.
  struct Done {
    Server* server;
    Connection* c;
    ~Done() {
      c->place.Release();
      {
        std::lock_guard lock(server->mutex_);
        c->socket.Close();
      }
      // Set last, because from here ReapFinished may take the connection and join this thread.
      c->done.store(true);
    }
  } done{this, c};
  platform::Socket work(::fcntl(c->socket.fd(), F_DUPFD_CLOEXEC, 0));
  if (!work.valid()) return;
  platform::AuthPeer peer;
  platform::AuthResult auth = platform::AuthAccept(work, kPurpose, options_.auth_timeout_ms, &peer);
  if (!auth.ok()) {
    Log(c->address + ": refused: " + auth.detail);
    return;
  }
  if (!c->place.Identify(peer.user, platform::IsPipeServiceAccount(peer.uid))) {
    Log(peer.user + "@" + c->address + ": too many connections of this user; connection closed");
    return;
  }
  Session session(work.fd(), peer, c->address, stop);
  for (;;) {
    Frame request;
    DWORD e = RecvFrame(work.fd(), &request, options_.idle_timeout_ms, options_.body_timeout_ms);
    if (e == platform::WSAETIMEDOUT) {
      Log(session.Who() + ": no request within " + std::to_string(options_.idle_timeout_ms) + " ms; connection closed");
      return;
    }
    if (e == platform::ERROR_INVALID_DATA) {
      session.Reply(0, platform::ERROR_INVALID_DATA);
      Log(session.Who() + ": bad frame header; connection closed");
      return;
    }
    if (e == platform::WSAEDISCON) return;  // the client is done
    if (e != 0) {
      Log(session.Who() + ": connection ended with " + std::to_string(e));
      return;
    }
    if (request.status != 0) {
      session.Malformed(request);
      return;
    }
    auto h = handlers_.find(request.op);
    if (h == handlers_.end()) {
      // An unknown operation gets an error reply and the connection goes on, unlike a malformed
      // request.
      if (session.Reply(request.op, platform::ERROR_INVALID_FUNCTION) != 0) return;
      continue;
    }
    e = h->second(session, request);
    if (e != 0) {
      Log(session.Who() + ": operation " + std::to_string(request.op) + " ended the connection (" + std::to_string(e) +
          ")");
      return;
    }
    if (session.ending()) return;
  }
}

// The order matters: the accept thread is joined first, so no connection can be added after the
// list is emptied.
void Server::Stop() {
  listener_.Stop();
  if (accept_thread_.joinable()) {
    accept_thread_.request_stop();
    accept_thread_.join();
  }
  listener_.Close();  // new clients are refused, not left in the backlog
  std::list<std::unique_ptr<Connection>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) {
      c->thread.request_stop();
      c->socket.ShutdownBoth();  // no-op for one that closed already
    }
    all.swap(connections_);
  }
  // Done outside the lock, since each ending thread needs the mutex to close its socket and would
  // otherwise deadlock with the join.
  all.clear();  // joins every connection thread
}

void AddCoreHandlers(Server* server) {
  server->Handle(kOpWhoAmI, [](Session& s, const Frame& request) -> DWORD {
    if (!request.body.empty()) return s.Malformed(request);
    BodyWriter w;
    w.Bytes(platform::ComputerName())
        .Bytes(s.peer().user)
        .U32(static_cast<DWORD>(s.peer().uid))
        .U32(static_cast<DWORD>(s.peer().gid));
    return s.Reply(kOpWhoAmI, 0, w.str());
  });
}

}  // namespace hostd
