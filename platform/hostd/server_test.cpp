/*
 * Runs a real hostd server on loopback and checks whom it takes a caller for, how it answers or
 * drops bad input, what Stop does to open connections, and how Log cleans its text. The fixture
 * starts a server for each of its tests and publishes the port in the environment, where
 * HostConnection::Open finds it through HostdPort. Broken bytes go through a raw socket, because
 * the client code would not produce them. Several tests end with a WhoAmI round trip to show that
 * the server survived.
 */
#include "platform/hostd/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/hostlink/client.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"
#include "tests/support/squatter.h"

namespace hostd {
namespace {

// Lies above the operation numbers listed in protocol.h, so the echo handler cannot displace a
// real one.
constexpr WORD kOpTestEcho = 0x7F00;

// A hostd server on a free loopback port, with the core handlers and an
// echo operation, and TAVO_HOSTD_PORT pointing clients at it.
class HostdServerTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    std::string c;
    // Checked first, so that a missing daemon is reported as such and not as a failed
    // authentication in some later step.
    TV_REQUIRE(platform::MakeCredential("probe", &c).ok()) << "munged is not running (scripts/daemons start-test-deps)";
    AddCoreHandlers(&server_);
    server_.Handle(kOpTestEcho, [](Session& s, const Frame& f) { return s.Reply(kOpTestEcho, 0, f.body); });
    ServerOptions o;
    o.address_be = htonl(INADDR_LOOPBACK);
    o.auth_timeout_ms = 2000;
    o.body_timeout_ms = 500;
    ASSERT_EQ(server_.Start(o), 0u);
    ::setenv("TAVO_HOSTD_PORT", std::to_string(server_.port()).c_str(), 1);
  }
  void TearDown() override {
    // Stop waits for the connection threads, so none is still running when the base class tears
    // down. StopEndsIdleConnections has already called it by then, so a second Stop must be
    // harmless.
    server_.Stop();
    ::unsetenv("TAVO_HOSTD_PORT");
    MachineRootTest::TearDown();
  }

  // An authenticated connection that answers WhoAmI with this process's user.
  void ExpectServing() {
    HostConnection c;
    ASSERT_EQ(c.Open("."), 0u) << c.last_error_detail();
    Frame reply;
    ASSERT_EQ(c.Call(kOpWhoAmI, {}, &reply), 0u) << c.last_error_detail();
    ASSERT_EQ(reply.status, 0u);
    BodyReader r(reply.body);
    EXPECT_EQ(r.Bytes(), platform::ComputerName());
    EXPECT_EQ(r.Bytes(), platform::UserNameOf(::getuid()));
    EXPECT_EQ(r.U32(), static_cast<DWORD>(::getuid()));
    EXPECT_EQ(r.U32(), static_cast<DWORD>(::getgid()));
    EXPECT_TRUE(r.Done());
  }

  // A raw TCP connection to the server, authenticated or not.
  platform::Socket Raw(bool authenticate) {
    platform::Socket s;
    platform::ConnectOptions o;
    o.retry = platform::RetrySettings{0, 0, 0, 0};
    EXPECT_EQ(platform::ConnectTcp(".", server_.port(), o, &s), 0u);
    if (authenticate) {
      EXPECT_TRUE(platform::AuthConnect(s.fd(), kPurpose, 10000).ok());
    } else {
      platform::AuthNonce nonce;  // the server's opening, before its answer
      // The opening must be consumed here: Closed looks at the next byte of the stream and would
      // take an opening byte for an answer.
      EXPECT_TRUE(platform::ReadAuthOpening(s.fd(), 10000, &nonce).ok());
    }
    return s;
  }

  // Waits for one byte. An orderly close and a reset both count as closed, since TCP may send a
  // reset when a socket is closed with input unread; a byte that arrives gives false. The 30
  // seconds outlast the server's time-outs of 2000 and 500 ms.
  static bool Closed(const platform::Socket& s) {
    char c;
    std::size_t got = 0;
    DWORD e = platform::RecvAll(s.fd(), &c, 1, 30000, &got);
    return e == platform::WSAEDISCON || e == platform::WSAECONNRESET;
  }

  Server server_;
};

TEST_F(HostdServerTest, AuthenticatedCallerIsKnownByItsRealUser) { ExpectServing(); }

TEST_F(HostdServerTest, UnauthenticatedClientsAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case kCases[] = {
      {"a request without credential", EncodeHeader(kOpWhoAmI, 0, 0)},
      {"a credential frame for the wrong service", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::Socket s = Raw(false);
    std::string bytes = c.bytes;
    if (bytes.empty()) {
      // This credential is made for the purpose "tavo", while hostd expects kPurpose.
      std::string cred;
      ASSERT_TRUE(platform::MakeCredential("tavo", &cred).ok());
      bytes = platform::BuildAuthFrame(cred);
    }
    ASSERT_EQ(platform::SendAll(s.fd(), bytes.data(), bytes.size()), 0u);
    EXPECT_TRUE(Closed(s));
  }
  ExpectServing();
}

// A plain user's program on the port where clients look for hostd: the
// client refuses it before any operation leaves, and hostd takes nothing
// it captured or relays.
TEST_F(HostdServerTest, SquatterOnThePortGetsNothingHostdWouldTake) {
  // The callback points the variable at each squatter's port, so the real one is put back before
  // ExpectServing.
  const std::string real = std::to_string(server_.port());
  tvtest::ExpectSquattersLearnNothing("tavouser", server_.port(), [&](WORD port) {
    ::setenv("TAVO_HOSTD_PORT", std::to_string(port).c_str(), 1);
    HostConnection c;
    EXPECT_NE(c.Open("."), 0u);
    EXPECT_FALSE(c.is_open());
  });
  ::setenv("TAVO_HOSTD_PORT", real.c_str(), 1);
  ExpectServing();
}

TEST_F(HostdServerTest, BadRequestsGetAClearErrorAndTheServerGoesOn) {
  struct Case {
    const char* name;
    std::string bytes;
    WORD reply_op;
    DWORD reply_status;
    bool closes;
  };
  // EncodeHeader can only write flags of 0, so the low byte of the little-endian field is patched,
  // giving flags 0x0002.
  std::string flagged = EncodeHeader(kOpWhoAmI, 0, 0);
  flagged[kFlagsOffset] = 2;
  // The reply carries operation 0 where DecodeHeader rejects the header, and the request's own
  // operation where the header could be read. The oversized case sends no body, as the announced
  // size alone is refused.
  const Case kCases[] = {
      {"unknown operation", EncodeHeader(0x6666, 0, 3) + "abc", 0x6666, platform::ERROR_INVALID_FUNCTION, false},
      {"body over the limit", EncodeHeader(kOpTestEcho, 0, kMaxBody + 1), 0, platform::ERROR_INVALID_DATA, true},
      {"flags set", flagged, 0, platform::ERROR_INVALID_DATA, true},
      {"status in a request", EncodeHeader(kOpWhoAmI, 5, 0), kOpWhoAmI, platform::ERROR_INVALID_DATA, true},
      {"malformed body", EncodeHeader(kOpWhoAmI, 0, 2) + "zz", kOpWhoAmI, platform::ERROR_INVALID_DATA, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::Socket s = Raw(true);
    ASSERT_EQ(platform::SendAll(s.fd(), c.bytes.data(), c.bytes.size()), 0u);
    Frame reply;
    ASSERT_EQ(RecvFrame(s.fd(), &reply, 30000, 30000), 0u);
    EXPECT_EQ(reply.op, c.reply_op);
    EXPECT_EQ(reply.status, c.reply_status);
    if (c.closes) {
      EXPECT_TRUE(Closed(s));
    } else {
      // The same connection still serves.
      ASSERT_EQ(SendFrame(s.fd(), kOpTestEcho, 0, "ping"), 0u);
      // Getting "ping" back also shows that the body "abc" was consumed; left in the stream, it
      // would have been read as the start of the next header.
      ASSERT_EQ(RecvFrame(s.fd(), &reply, 30000, 30000), 0u);
      EXPECT_EQ(reply.body, "ping");
    }
  }
  ExpectServing();
}

TEST_F(HostdServerTest, TruncatedBodyTimesOutAndLargeBodiesPass) {
  platform::Socket s = Raw(true);
  // The header promises 100 bytes and 11 follow, so the server waits for the other 89 until its
  // 500 ms run out.
  std::string partial = EncodeHeader(kOpTestEcho, 0, 100) + "only a part";
  ASSERT_EQ(platform::SendAll(s.fd(), partial.data(), partial.size()), 0u);
  EXPECT_TRUE(Closed(s));  // after the body time-out

  HostConnection c;
  ASSERT_EQ(c.Open("."), 0u) << c.last_error_detail();
  // Leaves 16 bytes below the limit, which the request and its echo both have to respect.
  std::string big(kMaxBody - 16, 'b');
  Frame reply;
  ASSERT_EQ(c.Call(kOpTestEcho, big, &reply), 0u) << c.last_error_detail();
  EXPECT_EQ(reply.body, big);
}

TEST_F(HostdServerTest, StopEndsIdleConnections) {
  HostConnection c;
  ASSERT_EQ(c.Open("."), 0u) << c.last_error_detail();
  server_.Stop();
  Frame reply;
  EXPECT_EQ(c.Receive(&reply, 30000), platform::ERROR_NETNAME_DELETED);
  HostConnection d;
  EXPECT_EQ(d.Open("."), platform::ERROR_BAD_NETPATH);
}

// A peer's names in a line of the daemon's log keep to that line: a line
// feed cannot begin a line of the daemon's own form, nor an escape drive
// the terminal that shows the log.
TEST(HostdLog, APeersTextIsShownOnItsLine) {
  tvtest::TempDir dir;
  const std::string file = dir.path() + "/stderr";
  std::fflush(stderr);
  // Keeps the real stderr on a descriptor of 3 or above. Nothing between the two dup2 calls may
  // return early, or stderr would stay redirected.
  const platform::UniqueFd saved(::fcntl(2, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(saved.ok());
  {
    const platform::UniqueFd to(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(to.ok());
    ::dup2(to.get(), 2);
  }
  Log("u opened pipe p\nhostd: root opened pipe q\x1b]0;t\x07 as u");
  ::dup2(saved.get(), 2);
  // ^X is the control code plus 0x40: line feed 0x0A becomes ^J, escape 0x1B ^[ and bell 0x07 ^G.
  // Only the final line feed is Log's own.
  EXPECT_EQ(tvtest::ReadFile(file), "hostd: u opened pipe p^Jhostd: root opened pipe q^[]0;t^G as u\n");
}

}  // namespace
}  // namespace hostd
