/*
 * Keeps TCP listeners and connections in one process-wide table and gives callers a number for
 * each. A listener yields accepted connections, and the first send, receive or user query on one
 * of those runs the credential check; an outgoing connection presents its credential before it
 * gets a handle. Sends and receives look the connection up under the table's lock and do the
 * network work without it, so a slow peer does not hold up other handles. Discovery uses UDP
 * sockets of its own and touches no handle.
 */
#include "libs/tvevsocket/tvevsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/auth/auth.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/ini/ini.h"
#include "platform/path/path.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/socket/socket.h"

namespace tvevsocket {
namespace {

using platform::DWORD;
using namespace platform;  // Windows Sockets numbers

// Eight characters with no terminating NUL, so sizeof is the exact datagram length sent and
// compared.
constexpr char kDiscoveryQuery[8] = {'T', 'V', 'E', 'V', 'D', 'I', 'S', 'C'};

// Held by shared_ptr, so a call that has looked a connection up keeps the object alive even if
// another thread closes the handle meanwhile.
struct Connection {
  platform::Socket socket;
  bool server_side = false;
  bool authenticated = false;
  std::string user;
  std::mutex lock;  // one authentication at a time
};

// Both maps draw from one counter, which lets TavoEvtSockClose take either kind of handle. The
// lock guards the counter and the maps, not the sockets behind them.
struct Table {
  std::mutex lock;
  Handle next = 1;
  std::map<Handle, std::unique_ptr<platform::TcpListener>> listeners;
  std::map<Handle, std::shared_ptr<Connection>> connections;

  // The caller must hold the lock. After 0xFFFFFFFF the counter wraps to 0 and is moved on to 1,
  // because 0 tells callers there is no handle.
  Handle NewHandle() {
    Handle h = next++;
    if (next == 0) next = 1;
    return h;
  }
};

Table& table() {
  static Table t;
  return t;
}

// Gives a shared reference taken under the lock, or null for an unknown handle, a listener's
// included.
std::shared_ptr<Connection> FindConnection(Handle h) {
  std::lock_guard g(table().lock);
  auto it = table().connections.find(h);
  return it == table().connections.end() ? nullptr : it->second;
}

// Takes the table lock itself, so the caller must not hold it: std::mutex is not recursive.
Handle AddConnection(std::shared_ptr<Connection> c) {
  std::lock_guard g(table().lock);
  const Handle h = table().NewHandle();
  table().connections[h] = std::move(c);
  return h;
}

// Checks the client's credential frame once per server-side connection.
std::uint32_t EnsureAuthenticated(Connection& c) {
  // An outgoing connection has already presented its credential in TavoEvtSockConnectPort.
  if (!c.server_side) return 0;
  std::lock_guard g(c.lock);
  // Tested under the connection's lock: of two threads making the first call, one runs the check
  // while the other waits and finds it done.
  if (c.authenticated) return 0;
  if (!c.socket.valid()) return kSockCut;
  platform::AuthPeer peer;
  const platform::AuthResult r = platform::AuthAccept(c.socket, kEndpoint, kAuthTimeoutMs, &peer);
  if (!r.ok()) return kSockFailed;  // AuthAccept has closed the socket
  c.user = peer.user;
  c.authenticated = true;
  return 0;
}

// A reset and an orderly disconnect both count as cut; codes not named here become kSockIo.
std::uint32_t MapError(DWORD wsa) {
  if (wsa == 0) return 0;
  if (wsa == WSAETIMEDOUT) return kSockTimeout;
  if (wsa == WSAEDISCON || wsa == WSAECONNRESET) return kSockCut;
  return kSockIo;
}

// Both discovery functions resolve port 0 through here, so by default they use the same lookup and
// fallback.
std::uint16_t DiscoveryPort(std::uint16_t port) {
  return port ? port : platform::ServicePort(kDiscoveryService, kDiscoveryFallbackPort);
}

}  // namespace

std::uint32_t TavoEvtSockInit() { return 0; }

std::uint32_t TavoEvtSockExit() {
  std::lock_guard g(table().lock);
  for (auto& [h, l] : table().listeners) l->Stop();
  table().listeners.clear();
  table().connections.clear();
  return 0;
}

std::string ImageFolder(std::string image) {
  // With no closing quote find returns npos, and the resulting huge count makes substr take the
  // rest of the string.
  if (!image.empty() && image[0] == '"') image = image.substr(1, image.find('"', 1) - 1);
  const std::size_t cut = image.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : image.substr(0, cut + 1);
}

std::string EventManagerFolder() {
  platform::RegKey svc;
  std::string image;
  if (svc.Open(platform::RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\TVEVSVC") == 0 &&
      svc.GetString("ImagePath", &image) == 0) {
    std::string folder = ImageFolder(image);
    if (!folder.empty()) return folder;
  }
  std::string install = platform::InstallFolder();
  // ImageFolder keeps its separator, so one is added here to give both sources the same form. An
  // empty folder stays empty instead of turning into the root "/".
  if (!install.empty() && install.back() != '/' && install.back() != '\\') install += '/';
  return install;
}

std::uint16_t EndpointPort(const std::string& settings_folder) {
  const std::string folder = settings_folder.empty() ? EventManagerFolder() : settings_folder;
  if (!folder.empty()) {
    const std::string ini = platform::JoinPath(folder, "tvevsvc.ini");
    // The default 0 lies outside the accepted range, so a missing entry goes on to the services
    // database just as a PORT of 70000 does.
    const unsigned port = platform::GetPrivateProfileInt("SOCKET", "PORT", 0, ini.c_str());
    if (port >= 1 && port <= 65535) return static_cast<std::uint16_t>(port);
  }
  return platform::ServicePort(kEndpoint, kFallbackPort);
}

// Whenever this returns false, *port is 0.
bool PortOfEndpoint(const char* endpoint, std::uint16_t* port) {
  *port = 0;
  if (endpoint == nullptr || *endpoint == '\0' || std::strcmp(endpoint, kEndpoint) == 0) {
    *port = EndpointPort();
    return true;
  }
  const std::string name = endpoint;
  if (name.find_first_not_of("0123456789") == std::string::npos) {
    // Five digits are enough for 65535, and the limit keeps std::stoul from throwing on a long run
    // of digits. Leading zeros count: "07031" gives 7031, "007031" is refused.
    if (name.size() > 5) return false;
    const unsigned long n = std::stoul(name);
    if (n < 1 || n > 65535) return false;
    *port = static_cast<std::uint16_t>(n);
    return true;
  }
  *port = platform::ServicePort(endpoint, 0);
  return *port != 0;
}

std::uint32_t TavoEvtSockListen(Handle* listener, const char* endpoint) {
  *listener = 0;
  std::uint16_t port = 0;
  if (!PortOfEndpoint(endpoint, &port)) return kSockFailed;
  return TavoEvtSockListenPort(listener, port);
}

// The listener enters the table only once it is listening, so a failure leaves no handle behind.
std::uint32_t TavoEvtSockListenPort(Handle* listener, std::uint16_t port) {
  *listener = 0;
  auto l = std::make_unique<platform::TcpListener>();
  platform::ListenOptions options;
  options.local = true;
  if (l->Listen(port, options) != 0) return kSockFailed;
  std::lock_guard g(table().lock);
  const Handle h = table().NewHandle();
  table().listeners[h] = std::move(l);
  *listener = h;
  return 0;
}

// An unknown handle gives 0, which is no usable port.
std::uint16_t TavoEvtSockPort(Handle listener) {
  std::lock_guard g(table().lock);
  auto it = table().listeners.find(listener);
  return it == table().listeners.end() ? 0 : it->second->port();
}

std::uint32_t TavoEvtSockAccept(Handle listener, Handle* connection, std::uint32_t wait_ms) {
  *connection = 0;
  platform::TcpListener* l = nullptr;
  {
    std::lock_guard g(table().lock);
    auto it = table().listeners.find(listener);
    if (it == table().listeners.end()) return kSockFailed;
    l = it->second.get();
  }
  platform::Socket s;
  const DWORD e = l->Accept(&s, wait_ms);
  if (e == WSAETIMEDOUT) return 0;
  // A connection that went away before it was taken is no failure of the
  // listener; the caller polls again.
  if (e == WSAECONNABORTED || e == WSAECONNRESET) return 0;
  // Out of descriptors or buffers: the caller polls again after the wait
  // it asked for, not at once, since the shortage lasts a while.
  if (e == WSAEMFILE || e == WSAENOBUFS) {
    if (wait_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    return 0;
  }
  if (e != 0) return kSockFailed;
  auto c = std::make_shared<Connection>();
  c->socket = std::move(s);
  // Leaves the credential check to EnsureAuthenticated, on whichever thread first uses the handle.
  c->server_side = true;
  *connection = AddConnection(std::move(c));
  return 0;
}

std::uint32_t TavoEvtSockConnect(Handle* connection, const char* server, const char* endpoint) {
  *connection = 0;
  std::uint16_t port = 0;
  if (!PortOfEndpoint(endpoint, &port)) return kSockFailed;
  return TavoEvtSockConnectPort(connection, server, port);
}

// The handle is made only after both the connect and the credential exchange succeed. On failure c
// is the sole reference, so the connection object goes with it.
std::uint32_t TavoEvtSockConnectPort(Handle* connection, const char* server, std::uint16_t port) {
  *connection = 0;
  platform::ConnectOptions options;
  options.retry = platform::RetrySettings{0, 0, 0, 0};
  options.timeout_ms = kAuthTimeoutMs;
  options.local_first = true;
  auto c = std::make_shared<Connection>();
  if (platform::ConnectTcp(server && *server ? server : ".", port, options, &c->socket) != 0) {
    return kSockNoConnection;
  }
  if (!platform::AuthConnect(c->socket.fd(), kEndpoint, kAuthTimeoutMs).ok()) {
    return kSockNoConnection;
  }
  *connection = AddConnection(std::move(c));
  return 0;
}

// On an accepted connection this may be the first use, and then the client's credential is awaited
// before any data goes out.
std::uint32_t TavoEvtSockSend(Handle connection, const void* data, std::uint32_t size) {
  auto c = FindConnection(connection);
  if (!c) return kSockFailed;
  if (const std::uint32_t a = EnsureAuthenticated(*c)) return a;
  return MapError(platform::SendAll(c->socket.fd(), data, size, kIoTimeoutMs));
}

std::uint32_t TavoEvtSockRecv(Handle connection, void* data, std::uint32_t size, std::uint32_t* received) {
  *received = 0;
  auto c = FindConnection(connection);
  if (!c) return kSockFailed;
  if (const std::uint32_t a = EnsureAuthenticated(*c)) return a;
  std::size_t n = 0;
  const DWORD e = platform::RecvSome(c->socket.fd(), data, size, kIoTimeoutMs, &n);
  // A reset counts as a close here, while TavoEvtSockSend reports it as kSockCut. Callers must
  // therefore test the count as well as the result.
  if (e == WSAECONNRESET || e == WSAEDISCON) return 0;  // closed: count 0
  *received = static_cast<std::uint32_t>(n);
  return MapError(e);
}

std::uint32_t TavoEvtSockClose(Handle connection) {
  std::lock_guard g(table().lock);
  if (auto it = table().listeners.find(connection); it != table().listeners.end()) {
    it->second->Stop();
    table().listeners.erase(it);
    return 0;
  }
  if (auto it = table().connections.find(connection); it != table().connections.end()) {
    // Shutting down first ends a call blocked on this socket in another thread. Erasing drops only
    // the table's reference; the object lasts until that call releases its own.
    it->second->socket.ShutdownBoth();
    table().connections.erase(it);
    return 0;
  }
  return kSockFailed;
}

// The table entry stays, so the handle remains taken until TavoEvtSockClose.
std::uint32_t TavoEvtSockShutdown(Handle connection) {
  auto c = FindConnection(connection);
  if (!c) return kSockFailed;
  c->socket.ShutdownBoth();
  return 0;
}

std::uint32_t TavoEvtSockPeerUser(Handle connection, std::string* user) {
  auto c = FindConnection(connection);
  if (!c || !c->server_side) return kSockFailed;
  // The user is stored before authenticated is set, under the connection's lock, and is not
  // changed afterwards, so it can be read below without that lock.
  if (const std::uint32_t a = EnsureAuthenticated(*c)) return a;
  *user = c->user;
  return 0;
}

// Blocks its caller until stop is requested, so it needs a thread of its own.
std::uint32_t TavoEvtSockUDPAck(std::stop_token stop, std::uint16_t port) {
  platform::Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return kSockFailed;
  const int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(DiscoveryPort(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return kSockFailed;
  std::uint8_t answer[kAnswerSize] = {};
  const std::string name = platform::ComputerName();
  // At most 15 bytes are copied into the zeroed 16-byte field, so the name stays terminated: a
  // 20-character name is sent as its first 15.
  std::memcpy(answer + kAnswerNameOffset, name.data(), std::min(name.size(), kAnswerNameSize - 1));
  while (!stop.stop_requested()) {
    pollfd p{s.fd(), POLLIN, 0};
    // The 200 ms limit bounds how long a stop request goes unnoticed on a quiet socket.
    if (::poll(&p, 1, 200) <= 0) continue;
    // Larger than the query on purpose: a longer datagram that merely begins with the 8 bytes
    // gives a larger n and fails the length test instead of being cut down to a match.
    char query[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(s.fd(), query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n != sizeof kDiscoveryQuery || std::memcmp(query, kDiscoveryQuery, sizeof kDiscoveryQuery) != 0) {
      continue;  // anything else is not a discovery
    }
    ::sendto(s.fd(), answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  return 0;
}

// Returns the number of answers, not a transport code; a socket or send failure gives 0, as does
// silence.
std::uint32_t TavoEvtSockUDPBroad(std::uint8_t* answers, std::uint32_t count, std::uint16_t port,
                                  std::uint32_t address_be, std::uint32_t wait_ms) {
  platform::Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return 0;
  const int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(DiscoveryPort(port));
  // The address is already in network byte order, so it is stored without htonl.
  to.sin_addr.s_addr = address_be;
  if (::sendto(s.fd(), kDiscoveryQuery, sizeof kDiscoveryQuery, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    return 0;
  }
  std::uint32_t got = 0;
  while (got < count) {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait_ms)) <= 0) break;
    std::uint8_t buf[64];
    const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    // A datagram of another size is dropped without using up a slot.
    if (n != static_cast<ssize_t>(kAnswerSize)) continue;
    buf[kAnswerNameOffset + kAnswerNameSize - 1] = 0;  // never trust the peer's terminator
    // Records are packed back to back: with got at 2, the third one starts at byte 40.
    std::memcpy(answers + got * kAnswerSize, buf, kAnswerSize);
    ++got;
  }
  return got;
}

}  // namespace tvevsocket
