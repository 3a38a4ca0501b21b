/*
 * Keeps a process-wide table of TCP connections under numeric handles and sends and receives over
 * them, with reading shaped to SMTP replies. Connecting requires a prior start, adds a socket to
 * the table and hands back its number; send and receive look the socket up by that number, and
 * close or end drops it from the table. One mutex guards the table but is not held during network
 * calls, so a slow peer does not hold up other connections. Results are 0 or a Winsock error code.
 * Tracing is separate and uses none of this state.
 */
#include "libs/tvmailsock/tvmailsock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/admin_file.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/socket/socket.h"

namespace tvmailsock {
namespace {

struct State {
  std::mutex mu;
  bool started = false;
  Connection next = 1;
  std::map<Connection, std::shared_ptr<platform::Socket>> connections;
};

State& Lib() {
  static State* state = new State;  // lives to the end of the process
  return *state;
}

// The returned copy of the shared pointer keeps the socket alive after the lock is released, even
// if another thread closes the connection during a send or receive.
std::shared_ptr<platform::Socket> Find(Connection c) {
  State& s = Lib();
  std::lock_guard lock(s.mu);
  auto it = s.connections.find(c);
  return it == s.connections.end() ? nullptr : it->second;
}

// True when text ends a whole reply: its last line is complete and is not
// the continuation line of a multi-line SMTP reply ("250-...").
bool ReplyComplete(std::string_view text) {
  if (text.empty() || text.back() != '\n') return false;
  std::size_t end = text.size() - 1;
  // The search starts before the final newline, to find the one ahead of the last line. For
  // "250-a\r\n250 ok\r\n", end is 14, the newline found is at 6, and the line is "250 ok\r", so
  // the reply is whole.
  std::size_t begin = text.rfind('\n', end == 0 ? 0 : end - 1);
  begin = (begin == std::string_view::npos || begin >= end) ? 0 : begin + 1;
  std::string_view line = text.substr(begin, end - begin);
  return !(line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2])) &&
           line[3] == '-');
}

// Wait for the rest of a reply whose first part has come.
constexpr std::uint32_t kPartTimeoutMs = 1000;

}  // namespace

std::uint32_t tvmailsockStart() {
  State& s = Lib();
  std::lock_guard lock(s.mu);
  // A flag, not a count: one end call undoes any number of starts.
  s.started = true;
  return 0;
}

std::uint32_t tvmailsockEnd() {
  State& s = Lib();
  std::lock_guard lock(s.mu);
  // The next number is not reset, so handles from before do not at once come to mean new
  // connections after a restart.
  s.connections.clear();
  s.started = false;
  return 0;
}

std::uint32_t tvmailsockConnect(Connection* connection, const char* host, std::uint32_t port) {
  if (connection == nullptr || host == nullptr || *host == '\0' || port > 0xFFFF) return platform::WSAEINVAL;
  *connection = 0;
  {
    State& s = Lib();
    std::lock_guard lock(s.mu);
    if (!s.started) return platform::WSANOTINITIALISED;
  }
  platform::ConnectOptions options;
  options.retry.error_retry = 0;
  options.retry.use_retry = 0;
  options.timeout_ms = kConnectTimeoutMs;
  auto socket = std::make_shared<platform::Socket>();
  std::uint32_t e =
      platform::ConnectTcp(host, static_cast<std::uint16_t>(port == 0 ? kDefaultPort : port), options, socket.get());
  if (e != 0) return e;
  State& s = Lib();
  std::lock_guard lock(s.mu);
  Connection id = s.next++;
  // Skips 0 on wrap-around, as 0 is what a failed connect leaves in the caller's handle.
  if (s.next == 0) s.next = 1;
  s.connections[id] = std::move(socket);
  *connection = id;
  return 0;
}

std::uint32_t tvmailsockSend(Connection connection, const void* data, std::uint32_t size) {
  auto socket = Find(connection);
  if (socket == nullptr || (data == nullptr && size != 0)) return platform::WSAENOTSOCK;
  return platform::SendAll(socket->fd(), data, size, kSendTimeoutMs);
}

std::uint32_t tvmailsockRecv(Connection connection, char* buffer, std::uint32_t size, std::uint32_t* received,
                             std::uint32_t mode) {
  if (buffer == nullptr || size < 2 || received == nullptr || mode > 1) return platform::WSAEINVAL;
  *received = 0;
  buffer[0] = '\0';
  auto socket = Find(connection);
  if (socket == nullptr) return platform::WSAENOTSOCK;
  std::size_t have = 0;
  // One byte is kept for the terminating NUL, hence the minimum size of 2.
  const std::size_t room = size - 1;
  std::uint32_t wait = mode == 0 ? kReplyTimeoutMs : kMoreTimeoutMs;
  while (have < room) {
    std::size_t got = 0;
    std::uint32_t e = platform::RecvSome(socket->fd(), buffer + have, room - have, wait, &got);
    // A read of no bytes without an error means the peer closed; left as success, it would keep
    // the loop running.
    if (e == 0 && got == 0) e = platform::WSAEDISCON;
    if (e != 0) {
      // What arrived before the time-out or the close still counts.
      if (have > 0) break;
      return e;
    }
    have += got;
    buffer[have] = '\0';
    if (ReplyComplete(std::string_view(buffer, have))) break;
    // Only the first wait depends on mode; each later part gets its own shorter wait.
    wait = kPartTimeoutMs;
  }
  buffer[have] = '\0';
  *received = static_cast<std::uint32_t>(have);
  return 0;
}

std::uint32_t tvmailsockClose(Connection connection) {
  State& s = Lib();
  std::lock_guard lock(s.mu);
  return s.connections.erase(connection) == 1 ? 0 : platform::WSAENOTSOCK;
}

void tvmailsockTrace(const char* text) {
  if (text == nullptr) return;
  const char* named = std::getenv(kTraceVariable);
  std::string path =
      named != nullptr && *named != '\0' ? std::string(named) : platform::ProgramFolder() + "/" + kTraceFileName;
  int fd = platform::OpenAdminFile(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, true);
  if (fd < 0) return;
  std::size_t size = std::strlen(text);
  // A write may take only part of the text, so the rest is retried; on an error it is dropped
  // silently.
  while (size > 0) {
    ssize_t n = ::write(fd, text, size);
    if (n <= 0) break;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace tvmailsock
