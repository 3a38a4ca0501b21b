/*
 * Exercises the socket layer against real loopback connections and a hosts table written by the
 * tests. Table-driven tests check service ports, name resolution and the retry classes, while the
 * others drive live sockets. A shared fixture opens a listener on a free port, connects to it and
 * accepts, so its tests start with both ends of a connection. Calls that block run in a std::async
 * thread while the test thread supplies the data or the stop that releases them. Most waits have
 * generous limits, so a call that hangs is reported as a failure.
 */
#include "platform/socket/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "tests/support/machine_root.h"

namespace platform {
namespace {

// In network order, as ListenOptions::address_be and the address overload of ConnectTcp expect it.
const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char may hold.
std::string UpperName(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// With no retries a failing connect returns after its first try. The default settings would pause
// 1000 ms before each error retry and two minutes before each use retry.
ConnectOptions QuickConnect() {
  ConnectOptions o;
  o.retry = RetrySettings{0, 0, 0, 0};
  o.timeout_ms = 5000;
  return o;
}

TEST(ServicePortTest, DatabaseEntryOrFallback) {
  struct Case {
    const char* service;
    WORD fallback;
    WORD expected;
  };
  // The fallback 1 for ssh differs from the expected 22, so that answer can come only from the
  // services database. The suite's own services expect their fallbacks, which holds while the
  // database does not give them other ports.
  const Case kCases[] = {
      {"ssh", 1, 22},  // present in every services database
      {"tavo", kTavoFallbackPort, 7011},
      {"tvevrelay", kEvRelayFallbackPort, 7001},
      {"tvhostd", kHostdFallbackPort, 7020},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ServicePort(c.service, c.fallback), c.expected) << c.service;
  }
}

class ResolveTest : public tvtest::MachineRootTest {};

TEST_F(ResolveTest, DotAddressesAndHostsTable) {
  // The odd lines each test one parsing rule. The line with a bad address must be skipped without
  // ending the read, as machc follows it. The machd line mixes tabs and blanks and ends in a
  // carriage return, which must not become part of the name machd.alias.
  tvtest::WriteFile(HostsTablePath(),
                    "# machines of this test\n"
                    "10.250.0.2   MACHB machb.test  # the other one\n"
                    "not-an-address  IGNORED\n"
                    "10.250.0.3 machc\n"
                    "\t10.250.0.5\tmachd \t machd.alias\r\n"
                    "#10.250.0.8 commented\n"
                    "10.250.0.6 mache");  // a last line without its newline
  struct Case {
    const char* target;
    DWORD error;
    const char* address;
  };
  const Case kCases[] = {
      {".", 0, "127.0.0.1"},           {"192.0.2.7", 0, "192.0.2.7"},
      {"MACHB", 0, "10.250.0.2"},      {"machb", 0, "10.250.0.2"},
      {"MachB.Test", 0, "10.250.0.2"}, {"MACHC", 0, "10.250.0.3"},
      {"machd", 0, "10.250.0.5"},      {"MACHD.ALIAS", 0, "10.250.0.5"},
      {"mache", 0, "10.250.0.6"},      {"", WSAHOST_NOT_FOUND, nullptr},
  };
  for (const Case& c : kCases) {
    std::uint32_t a = 0;
    EXPECT_EQ(ResolveIPv4(c.target, &a), c.error) << c.target;
    if (c.address != nullptr) {
      EXPECT_EQ(FormatIPv4(a), c.address) << c.target;
    }
  }
}

// The table is read afresh whenever it changes, however it changes.
TEST_F(ResolveTest, HostsTableChangesAreSeenAtTheNextResolve) {
  struct Step {
    const char* what;
    const char* table;    // null: the table removed
    const char* address;  // null: not answered from the table
  };
  const Step kSteps[] = {
      {"written", "10.250.0.2 machb\n", "10.250.0.2"},
      {"same size in place", "10.250.0.7 machb\n", "10.250.0.7"},
      {"name moved to another line", "10.250.0.7 other\n10.250.0.9 machb\n", "10.250.0.9"},
      {"removed", nullptr, nullptr},
      {"back", "10.250.0.4 machb\n", "10.250.0.4"},
  };
  for (const Step& k : kSteps) {
    SCOPED_TRACE(k.what);
    if (k.table != nullptr) tvtest::WriteFile(HostsTablePath(), k.table);
    else std::remove(HostsTablePath().c_str());
    // The second pass resolves with the table unchanged, so an answer remembered from the first
    // pass is checked too.
    for (int again = 0; again < 2; ++again) {
      std::uint32_t a = 0;
      DWORD e = ResolveIPv4("machb", &a);
      if (k.address != nullptr) {
        ASSERT_EQ(e, 0u);
        EXPECT_EQ(FormatIPv4(a), k.address);
      } else {
        // Without the table the system resolver decides, and it may fail or know a machb of its
        // own. Only an address starting with 10.250.0. is wrong here, as it would be left over
        // from the removed table; rfind with position 0 tests just that prefix.
        EXPECT_TRUE(e != 0 || FormatIPv4(a).rfind("10.250.0.", 0) != 0) << FormatIPv4(a);
      }
    }
  }
}

// Names of /etc/hosts resolve to what the system resolver answers for them.
TEST(ResolveSystemTest, AgreesWithTheSystemResolverOnEtcHosts) {
  std::ifstream in("/etc/hosts");
  std::string line;
  std::vector<std::string> names;
  while (std::getline(in, line)) {
    // Without a '#', find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address, name;
    in_addr a{};
    // Blank lines and IPv6 entries are passed over, since only IPv4 addresses are compared.
    if (!(words >> address) || ::inet_pton(AF_INET, address.c_str(), &a) != 1) continue;
    while (words >> name) names.push_back(name);
  }
  ASSERT_FALSE(names.empty()) << "no IPv4 names in /etc/hosts";
  for (const std::string& name : names) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    ASSERT_EQ(::getaddrinfo(name.c_str(), nullptr, &hints, &list), 0) << name;
    std::uint32_t expected = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(list);
    // The upper-case spelling must give the same address, because names compare without ASCII
    // case.
    for (const std::string& spelled : {name, UpperName(name)}) {
      std::uint32_t got = 0;
      ASSERT_EQ(ResolveIPv4(spelled, &got), 0u) << spelled;
      EXPECT_EQ(FormatIPv4(got), FormatIPv4(expected)) << spelled;
    }
  }
}

TEST(RetryRuleTest, WhichErrorsAreRetried) {
  using enum SocketOp;
  using enum RetryClass;
  struct Case {
    RetryRule rule;
    SocketOp op;
    DWORD error;
    RetryClass expected;
  };
  const RetryRule S = RetryRule::kService, C = RetryRule::kClientLibrary;
  // Several errors appear under more than one operation or rule because the answer depends on all
  // three values. WSAEHOSTUNREACH on connect fails at once for the service but is retried by the
  // client library, and WSAECONNRESET is retried by the service's send but not by its close or
  // accept.
  const Case kCases[] = {
      {S, kCreate, WSAEMFILE, kErrorRetry},     {S, kCreate, WSAEACCES, kFail},
      {S, kConnect, WSAEADDRINUSE, kUseRetry},  {S, kConnect, WSAECONNREFUSED, kErrorRetry},
      {S, kConnect, WSAETIMEDOUT, kErrorRetry}, {S, kConnect, WSAEISCONN, kSuccess},
      {S, kConnect, WSAEHOSTUNREACH, kFail},    {S, kSend, WSAECONNRESET, kErrorRetry},
      {S, kSend, WSAESHUTDOWN, kFail},          {S, kRecv, WSAETIMEDOUT, kErrorRetry},
      {S, kRecv, WSAENETUNREACH, kFail},  // retried by send, not by receive
      {S, kClose, WSAEINTR, kErrorRetry},       {S, kClose, WSAECONNRESET, kFail},
      {S, kBind, WSAEADDRINUSE, kUseRetry},     {S, kBind, WSAEACCES, kFail},
      {S, kListen, WSAEISCONN, kSuccess},       {S, kAccept, WSAEMFILE, kErrorRetry},
      {S, kAccept, WSAECONNRESET, kFail},       {C, kCreate, WSAEACCES, kErrorRetry},
      {C, kConnect, WSAEADDRINUSE, kUseRetry},  {C, kConnect, WSAEHOSTUNREACH, kErrorRetry},
      {C, kSend, WSAECONNRESET, kFail},         {C, kRecv, WSAETIMEDOUT, kFail},
  };
  for (const Case& c : kCases) {
    // A scoped enum has no stream output, so rule and operation are printed as numbers.
    EXPECT_EQ(ClassifySocketError(c.rule, c.op, c.error), c.expected)
        << "rule " << static_cast<int>(c.rule) << " op " << static_cast<int>(c.op) << " error " << c.error;
  }
}

TEST(RetrierTest, ErrorAndUseCountsAreKeptApart) {
  // Two error retries and one use retry, both without a pause. The first three calls use them up
  // in the order error, use, error, so from then on either kind is refused until Reset.
  Retrier r(RetryRule::kService, SocketOp::kConnect, RetrySettings{2, 0, 1, 0});
  EXPECT_TRUE(r.Retry(WSAECONNREFUSED));
  EXPECT_TRUE(r.Retry(WSAEADDRINUSE));
  EXPECT_TRUE(r.Retry(WSAECONNREFUSED));
  EXPECT_FALSE(r.Retry(WSAEADDRINUSE));    // one use retry only
  EXPECT_FALSE(r.Retry(WSAECONNREFUSED));  // two error retries used
  EXPECT_FALSE(r.Retry(WSAEHOSTUNREACH));  // never retried
  r.Reset();
  EXPECT_TRUE(r.Retry(WSAECONNREFUSED));
}

TEST(RetrierTest, StopEndsTheWait) {
  std::stop_source stop;
  // The pause is ten minutes and the test waits 30 seconds, so a result in time shows that the
  // stop ended it. The stop may arrive before or during the pause; Retry must return false either
  // way.
  Retrier r(RetryRule::kService, SocketOp::kAccept, RetrySettings{5, 600000, 0, 0}, stop.get_token());
  // The thread uses r by reference. The future is declared after r, so it is destroyed first, and
  // its destructor waits for the thread even when an assertion leaves the test early.
  auto waiting = std::async(std::launch::async, [&] { return r.Retry(WSAEMFILE); });
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

// A listener on a free loopback port with one accepted connection.
class ConnectedPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ListenOptions lo;
    lo.address_be = kLoopback;
    ASSERT_EQ(listener_.Listen(0, lo), 0u);
    ASSERT_NE(listener_.port(), 0);
    // Connecting before accepting works in one thread because the kernel completes the handshake
    // and keeps the connection in the listener's backlog.
    ASSERT_EQ(ConnectTcp(".", listener_.port(), QuickConnect(), &client_), 0u);
    std::uint32_t peer = 0;
    ASSERT_EQ(listener_.Accept(&server_, 10000, &peer), 0u);
    EXPECT_EQ(FormatIPv4(peer), "127.0.0.1");
  }
  TcpListener listener_;
  Socket client_, server_;
};

TEST_F(ConnectedPair, SendAndReceiveLargeBuffers) {
  // Larger than the socket buffers, so that both sides wait for each other.
  std::vector<char> out(8 << 20);
  // i * 7 alone repeats every 256 bytes. The shifted term changes the pattern at each 4096-byte
  // block (byte 0 is 0, byte 4096 is 1), so blocks that are swapped or lost nearby show up.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7 + (i >> 12));
  // Sending needs its own thread: on this one it would fill the buffers and wait for a reader that
  // has not started.
  auto sending = std::async(std::launch::async, [&] { return SendAll(client_.fd(), out.data(), out.size(), 60000); });
  std::vector<char> in(out.size());
  std::size_t got = 0;
  EXPECT_EQ(RecvAll(server_.fd(), in.data(), in.size(), 60000, &got), 0u);
  EXPECT_EQ(sending.get(), 0u);
  EXPECT_EQ(got, in.size());
  EXPECT_TRUE(in == out);
}

// Every accepted connection sends small writes at once (TCP_NODELAY), the
// first and the later ones alike, whether the listener's setting carried
// over or was set on each.
TEST_F(ConnectedPair, AcceptedConnectionsSendWithoutDelay) {
  auto nodelay = [](const Socket& s) {
    int on = 0;
    socklen_t len = sizeof on;
    EXPECT_EQ(::getsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    return on != 0;
  };
  EXPECT_TRUE(nodelay(server_));
  for (int i = 0; i < 3; ++i) {
    Socket client, server;
    ASSERT_EQ(ConnectTcp(".", listener_.port(), QuickConnect(), &client), 0u);
    ASSERT_EQ(listener_.Accept(&server, 10000), 0u);
    // The fixture accepted connection 1, so the loop's first is number 2.
    EXPECT_TRUE(nodelay(server)) << "connection " << i + 2;
  }
}

// A read without a time limit waits for data that comes later and for the
// end of the connection, on a blocking socket (the read itself waits) and
// on a non-blocking one (it is polled).
TEST_F(ConnectedPair, ReadsWithoutATimeLimitWaitForLaterDataAndTheEnd) {
  for (bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
    Socket client, server;
    ASSERT_EQ(ConnectTcp(".", listener_.port(), QuickConnect(), &client), 0u);
    ASSERT_EQ(listener_.Accept(&server, 10000), 0u);
    if (nonblocking) ::fcntl(server.fd(), F_SETFL, ::fcntl(server.fd(), F_GETFL) | O_NONBLOCK);
    // The pauses let each read start before its data exists and keep "hi" and "there" apart, so
    // that RecvSome returns with the first piece alone.
    auto later = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(SendAll(client.fd(), "hi", 2), 0u);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(SendAll(client.fd(), "there", 5), 0u);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      client.Close();
    });
    char buf[16] = {};
    std::size_t got = 0;
    EXPECT_EQ(RecvSome(server.fd(), buf, sizeof buf, kInfinite, &got), 0u);
    EXPECT_EQ(std::string(buf, got), "hi");
    EXPECT_EQ(RecvAll(server.fd(), buf, 5, kInfinite, &got), 0u);
    EXPECT_EQ(std::string(buf, got), "there");
    // The peer closes without sending more, so RecvAll reports the early end with a count of 0.
    EXPECT_EQ(RecvAll(server.fd(), buf, sizeof buf, kInfinite, &got), WSAEDISCON);
    EXPECT_EQ(got, 0u);
    later.get();
  }
}

TEST_F(ConnectedPair, ReceiveEndsOnTimeOutAndOnPeerClose) {
  char buf[16] = {};
  std::size_t got = 99;
  ASSERT_EQ(SendAll(client_.fd(), "abc", 3), 0u);
  // Three of the 16 bytes arrive before the time-out. They are counted and already taken from the
  // socket, which is why the RecvSome that follows finds nothing.
  EXPECT_EQ(RecvAll(server_.fd(), buf, sizeof buf, 100, &got), WSAETIMEDOUT);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(RecvSome(server_.fd(), buf, sizeof buf, 50, &got), WSAETIMEDOUT);
  ASSERT_EQ(SendAll(client_.fd(), "defg", 4), 0u);
  client_.Close();
  // Data sent before the close is still delivered, so the four bytes come first and then the end.
  // RecvAll treats that end as an error, while RecvSome below returns 0 with a count of 0.
  EXPECT_EQ(RecvAll(server_.fd(), buf, sizeof buf, 10000, &got), WSAEDISCON);
  EXPECT_EQ(std::string(buf, got), "defg");
  EXPECT_EQ(RecvSome(server_.fd(), buf, sizeof buf, 10000, &got), 0u);
  EXPECT_EQ(got, 0u);  // end of the connection
}

TEST_F(ConnectedPair, SendToClosedPeerFailsWithoutSignal) {
  server_.Close();
  std::vector<char> data(1 << 20, 'x');
  DWORD e = 0;
  // The first send may still land in the buffers; a later one sees the reset.
  for (int i = 0; i < 50 && e == 0; ++i) e = SendAll(client_.fd(), data.data(), data.size(), 10000);
  // Timing decides which of the two errors the failing send meets. A raised SIGPIPE would end the
  // whole test process instead.
  EXPECT_TRUE(e == WSAECONNRESET || e == WSAESHUTDOWN) << e;
}

TEST(TcpListenerTest, StopWakesAcceptAndLaterCalls) {
  TcpListener listener;
  ListenOptions lo;
  lo.address_be = kLoopback;
  ASSERT_EQ(listener.Listen(0, lo), 0u);
  Socket s;
  EXPECT_EQ(listener.Accept(&s, 50), WSAETIMEDOUT);
  auto waiting = std::async(std::launch::async, [&] {
    Socket accepted;
    return listener.Accept(&accepted);
  });
  // The stop may come before the thread has entered Accept. The result is the same, because a stop
  // lasts and is not just a single wake-up.
  listener.Stop();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), WSAEINTR);
  // With a time-out of 0 the stop must still win over WSAETIMEDOUT.
  EXPECT_EQ(listener.Accept(&s, 0), WSAEINTR);
  EXPECT_FALSE(s.valid());
}

TEST(TcpListenerTest, PortInUseAndRefusedConnect) {
  TcpListener first;
  ListenOptions lo;
  lo.address_be = kLoopback;
  ASSERT_EQ(first.Listen(0, lo), 0u);
  TcpListener second;
  // SO_REUSEADDR does not let two sockets listen on the same address and port at once.
  EXPECT_EQ(second.Listen(first.port(), lo), WSAEADDRINUSE);
  WORD port = first.port();
  first.Close();
  Socket s;
  ConnectOptions co = QuickConnect();
  // The interval stays 0, so the three tries follow each other without a pause and the last
  // refusal is returned.
  co.retry.error_retry = 2;  // refused is retried, then returned
  EXPECT_EQ(ConnectTcp(kLoopback, port, co, &s), WSAECONNREFUSED);
  EXPECT_FALSE(s.valid());
}

TEST(SocketTest, MoveKeepsOneOwner) {
  Socket a(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(a.valid());
  int fd = a.fd();
  Socket b(std::move(a));
  EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is what is checked
  EXPECT_EQ(b.fd(), fd);
  Socket c;
  // Assigning to an empty Socket hands the descriptor on unchanged; c is then the one that closes
  // it.
  c = std::move(b);
  EXPECT_EQ(c.fd(), fd);
  EXPECT_EQ(c.Close(), 0u);
  EXPECT_EQ(c.Close(), 0u);  // closing twice is harmless
}

}  // namespace
}  // namespace platform
