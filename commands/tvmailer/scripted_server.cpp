/*
 * Plays a line-based server from one background thread on a loopback port, so that a test can run
 * a real client against replies it chose. The constructor opens the port and starts Serve, which
 * accepts a client and hands the socket to Talk; Talk cuts the input into lines, records them and
 * sends back what the responder returns. The recorded lines, the mail text and the connection
 * count are shared with the test's thread under mu_. SmtpResponder builds a responder that gives
 * ordinary SMTP answers after its one-time exceptions.
 */
#include "commands/tvmailer/scripted_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace tvmailtest {

ScriptedServer::ScriptedServer(std::string greeting, Responder responder)
    : greeting_(std::move(greeting)), responder_(std::move(responder)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Not bound: port() stays 0, which no client reaches, and nothing serves.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  ::listen(listener_, 4);
  // The bind asked for port 0 (a is zeroed), so the system chose a free one; getsockname tells
  // which.
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

ScriptedServer::~ScriptedServer() {
  thread_.request_stop();
  // Joined before the close, because Serve goes on polling listener_ until it sees the stop
  // request.
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::vector<std::string> ScriptedServer::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string ScriptedServer::Data() {
  std::lock_guard lock(mu_);
  return data_;
}

int ScriptedServer::Connections() {
  std::lock_guard lock(mu_);
  return connections_;
}

void ScriptedServer::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit brings an idle loop back to the stop check.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    Talk(fd, stop);
    ::close(fd);
  }
}

namespace {
bool Write(int fd, const std::string& reply) {
  // A reply "a\fb" goes out as "a", then after 100 ms as "b".
  std::size_t from = 0;
  for (;;) {  // '\f' separates writes (a reply sent in parts)
    std::size_t ff = reply.find('\f', from);
    std::string part = reply.substr(from, ff == std::string::npos ? std::string::npos : ff - from);
    if (!part.empty() && ::send(fd, part.data(), part.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(part.size()))
      return false;
    if (ff == std::string::npos) return true;
    ::usleep(100000);
    from = ff + 1;
  }
}
}  // namespace

void ScriptedServer::Talk(int fd, std::stop_token stop) {
  if (!Write(fd, greeting_)) return;
  std::string in;
  bool in_data = false;
  char buf[4096];
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
    // One recv may bring several lines or half of one: complete lines are answered here, the rest
    // waits in in.
    for (;;) {
      std::string line;
      if (in_data) {
        std::size_t end = in.find("\r\n.\r\n");
        if (end == std::string::npos) break;
        {
          std::lock_guard lock(mu_);
          data_ = in.substr(0, end + 2);
          lines_.push_back(".");
        }
        in.erase(0, end + 5);
        in_data = false;
        line = ".";
      } else {
        std::size_t end = in.find("\r\n");
        if (end == std::string::npos) break;
        line = in.substr(0, end);
        in.erase(0, end + 2);
        // Held to the end of this branch only, so the responder runs without mu_.
        std::lock_guard lock(mu_);
        lines_.push_back(line);
      }
      std::string reply = responder_(line);
      if (reply == kDrop) return;
      if (reply.starts_with("354")) in_data = true;
      if (!reply.empty() && !Write(fd, reply)) return;
    }
  }
}

ScriptedServer::Responder SmtpResponder(std::vector<std::pair<std::string, std::string>> overrides) {
  // Shared, because std::function may copy the lambda and the copies must use up the same rules.
  auto rules = std::make_shared<std::vector<std::pair<std::string, std::string>>>(std::move(overrides));
  auto mu = std::make_shared<std::mutex>();
  return [rules, mu](const std::string& line) -> std::string {
    std::lock_guard lock(*mu);
    for (auto it = rules->begin(); it != rules->end(); ++it) {
      if (line.rfind(it->first, 0) == 0) {
        std::string reply = it->second;
        rules->erase(it);
        return reply;
      }
    }
    if (line == "DATA") return "354 go ahead\r\n";
    if (line == "QUIT") return "221 bye\r\n";
    return "250 ok\r\n";
  };
}

}  // namespace tvmailtest
