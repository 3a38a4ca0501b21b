// The mail sockets against a peer of the test's own on a loopback port:
// a reply sent in parts comes back whole, further parts and their absence,
// the end of a connection, calls before the start, and the trace file.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libs/tvmailsock/tvmailsock.h"
#include "platform/base/unique_fd.h"
#include "tests/support/machine_root.h"

namespace {

using namespace tvmailsock;

// The far end of the connection, made of plain socket calls. It listens on a loopback port,
// Accept() takes the waiting connection, and Send, Recv and Close then act on that one. Accept()
// blocks, so the client has to connect first when both run on the same thread.
class Peer {
 public:
  Peer() {
    listener_ = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(listener_.get(), 1);
    // The bind asked for port 0, which lets the system choose a free port; its number has to be
    // read back before port() can give it.
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  std::uint16_t port() const { return port_; }
  void Accept() { fd_ = platform::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
  void Send(const std::string& s) {
    ASSERT_EQ(::send(fd_.get(), s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  std::string Recv() {
    char buf[256];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  void Close() { fd_ = platform::UniqueFd(); }

 private:
  platform::UniqueFd listener_;
  platform::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

TEST(TvmailsockTest, RepliesWholeInPartsAndTheEndOfAConnection) {
  Connection c = 0;
  // Has to stay ahead of tvmailsockStart(), since the case is a call without a start.
  EXPECT_EQ(tvmailsockConnect(&c, "127.0.0.1", 1), 10093u) << "not started";
  ASSERT_EQ(tvmailsockStart(), 0u);
  Peer peer;
  ASSERT_EQ(tvmailsockConnect(&c, "127.0.0.1", peer.port()), 0u);
  peer.Accept();
  ASSERT_EQ(tvmailsockSend(c, "EHLO x\r\n", 8), 0u);
  EXPECT_EQ(peer.Recv(), "EHLO x\r\n");

  // The pause splits the second line into "250-AU" and "TH PLAIN" after a complete continuation
  // line. A receive that stopped at the first part or at the first line end would return less than
  // the reply. The sender runs in a thread of its own so that the receive can already be waiting.
  std::thread parts([&] {
    peer.Send("250-first\r\n250-AU");
    ::usleep(200000);
    peer.Send("TH PLAIN\r\n250 last\r\n");
  });
  char buf[64];
  std::uint32_t got = 0;
  ASSERT_EQ(tvmailsockRecv(c, buf, sizeof buf, &got, 0), 0u);
  parts.join();
  EXPECT_EQ(std::string(buf, got), "250-first\r\n250-AUTH PLAIN\r\n250 last\r\n");
  EXPECT_EQ(buf[got], '\0');

  EXPECT_NE(tvmailsockRecv(c, buf, sizeof buf, &got, 1), 0u) << "nothing more arrived";
  peer.Send("+OK more\r\n");
  ASSERT_EQ(tvmailsockRecv(c, buf, sizeof buf, &got, 1), 0u);
  EXPECT_EQ(std::string(buf, got), "+OK more\r\n");

  // 102 bytes are sent and the buffer of 10 takes 9 of them, so 93 stay queued.
  peer.Send(std::string(100, 'a') + "\r\n");
  ASSERT_EQ(tvmailsockRecv(c, buf, 10, &got, 0), 0u);
  EXPECT_EQ(got, 9u) << "the buffer stays zero-terminated";
  EXPECT_EQ(std::string(buf), std::string(9, 'a'));

  peer.Close();
  std::uint32_t e = 0;
  // Those 93 bytes are still delivered after the close, at most 63 a call, before the end of the
  // connection shows.
  while ((e = tvmailsockRecv(c, buf, sizeof buf, &got, 0)) == 0) {
  }
  EXPECT_EQ(e, 10101u) << "the server closed the connection";
  EXPECT_EQ(tvmailsockClose(c), 0u);
  EXPECT_NE(tvmailsockSend(c, "x", 1), 0u) << "closed";
  EXPECT_NE(tvmailsockConnect(&c, "no-such-host.invalid", 25), 0u);
  EXPECT_EQ(tvmailsockEnd(), 0u);
}

TEST(TvmailsockTest, TraceFileOfTheAdministrators) {
  tvtest::TempDir dir;
  std::string path = dir.path() + "/trace.log";
  ::setenv(kTraceVariable, path.c_str(), 1);
  // The second call must append to the first one's line, not replace it.
  tvmailsockTrace("one\r\n");
  tvmailsockTrace("two\r\n");
  ::unsetenv(kTraceVariable);
  EXPECT_EQ(tvtest::ReadFile(path), "one\r\ntwo\r\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u) << "others may not read the trace";
}

}  // namespace
