/*
 * Plays both ends of the event socket in one process: the fixture opens a listener on a free port,
 * and the tests connect to it as client and accept from it as server. Connects run on a thread of
 * their own while the test thread accepts and asks for the peer's user, so a connect that waits
 * for the server's side can finish before the join. Discovery is tried over loopback on a port of
 * its own.
 */
#include "libs/tvevsocket/tvevsocket.h"
#include "libs/tvevsocket/tvevsocket_exports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstring>
#include <thread>

#include "platform/auth/auth.h"
#include "platform/base/machine.h"
#include "platform/socket/socket.h"
#include "tests/support/require.h"

namespace tvevsocket {
namespace {

class TvEvSocketTest : public ::testing::Test {
 protected:
  // The credential probe comes first, so that a missing munged is reported as such and not as a
  // failed connect later. Port 0 leaves the choice to the system; the port really taken is read
  // back for the clients.
  void SetUp() override {
    std::string c;
    TV_REQUIRE(platform::MakeCredential("probe", &c).ok()) << "munged is not running";
    ASSERT_EQ(TavoEvtSockInit(), 0u);
    ASSERT_EQ(TavoEvtSockListenPort(&listener_, 0), 0u);
    port_ = TavoEvtSockPort(listener_);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { TavoEvtSockExit(); }

  // Polls the non-blocking accept as the server's listen thread does.
  Handle AcceptOne() {
    // 500 tries with 10 ms between them give a client about 5 seconds; after that the result is 0,
    // which callers must check.
    for (int i = 0; i < 500; ++i) {
      Handle c = 0;
      EXPECT_EQ(TavoEvtSockAccept(listener_, &c), 0u);
      if (c) return c;
      ::usleep(10000);
    }
    return 0;
  }

  Handle listener_ = 0;
  std::uint16_t port_ = 0;
};

TEST_F(TvEvSocketTest, AcceptReturnsAtOnceAndPeerIsTheCredentialsUser) {
  // Starts at 1 so that the 0 expected below proves that the call wrote it.
  Handle none = 1;
  ASSERT_EQ(TavoEvtSockAccept(listener_, &none), 0u);
  EXPECT_EQ(none, 0u);

  Handle client = 0;
  std::thread connector([&] { EXPECT_EQ(TavoEvtSockConnectPort(&client, ".", port_), 0u); });
  const Handle server = AcceptOne();
  ASSERT_NE(server, 0u);
  std::string user;
  ASSERT_EQ(TavoEvtSockPeerUser(server, &user), 0u);
  connector.join();
  EXPECT_EQ(user, platform::UserNameOf(::geteuid()));

  ASSERT_EQ(TavoEvtSockSend(client, "hello", 5), 0u);
  char buf[16] = {};
  std::uint32_t got = 0;
  ASSERT_EQ(TavoEvtSockRecv(server, buf, sizeof buf, &got), 0u);
  EXPECT_EQ(std::string(buf, got), "hello");
  ASSERT_EQ(TavoEvtSockClose(client), 0u);
  // A closed peer is success with 0 bytes, not an error; readers must test the count to see the
  // end.
  ASSERT_EQ(TavoEvtSockRecv(server, buf, sizeof buf, &got), 0u);
  EXPECT_EQ(got, 0u);  // the peer has closed
  EXPECT_EQ(TavoEvtSockClose(server), 0u);
}

// An accept that may wait takes a client that comes during the wait in the
// same call (the server's listen thread waits so, with no pause between).
TEST_F(TvEvSocketTest, AWaitingAcceptTakesTheClientThatComes) {
  Handle client = 0;
  // The 50 ms pause lets the accept below start waiting before the client comes.
  std::thread connector([&] {
    ::usleep(50000);
    EXPECT_EQ(TavoEvtSockConnectPort(&client, ".", port_), 0u);
  });
  Handle server = 0;
  EXPECT_EQ(TavoEvtSockAccept(listener_, &server, 30000), 0u);
  EXPECT_NE(server, 0u);
  std::string user;
  // EXPECT and a plain if up to the join: an ASSERT would return with a joinable thread, and its
  // destructor ends the process.
  if (server != 0) {
    EXPECT_EQ(TavoEvtSockPeerUser(server, &user), 0u);
  }
  connector.join();
  if (server != 0) TavoEvtSockClose(server);
  if (client != 0) TavoEvtSockClose(client);
}

TEST_F(TvEvSocketTest, AClientWithoutCredentialIsNeverServed) {
  platform::Socket raw;
  platform::ConnectOptions o;
  ASSERT_EQ(platform::ConnectTcp("127.0.0.1", port_, o, &raw), 0u);
  const char request[8] = {92, 0, 0, 0, 1, 0, 0, 0};
  ASSERT_EQ(platform::SendAll(raw.fd(), request, sizeof request), 0u);
  // The accept itself succeeds for a client without credential; the refusal shows only in the
  // receive and the peer query, and none of the 8 bytes sent are handed over.
  const Handle server = AcceptOne();
  ASSERT_NE(server, 0u);
  char buf[8];
  std::uint32_t got = 0;
  EXPECT_NE(TavoEvtSockRecv(server, buf, sizeof buf, &got), 0u);
  EXPECT_EQ(got, 0u);
  std::string user;
  EXPECT_NE(TavoEvtSockPeerUser(server, &user), 0u);
  // The listener still accepts the next client.
  Handle client = 0;
  std::thread connector([&] { EXPECT_EQ(TavoEvtSockConnectPort(&client, ".", port_), 0u); });
  const Handle next = AcceptOne();
  ASSERT_NE(next, 0u);
  EXPECT_EQ(TavoEvtSockPeerUser(next, &user), 0u);
  connector.join();
}

TEST_F(TvEvSocketTest, DiscoveryAnswersWithThisMachinesName) {
  // Gives ports 42000 to 43999, so that test processes running side by side seldom meet: process
  // 12345 takes 42345.
  const std::uint16_t port = static_cast<std::uint16_t>(42000 + ::getpid() % 2000);
  // The jthread's destructor also requests the stop and joins, so an ASSERT that returns early
  // does not leave the thread behind.
  std::jthread ack([port](std::stop_token stop) { TavoEvtSockUDPAck(stop, port); });
  std::uint8_t answers[30 * kAnswerSize] = {};
  std::uint32_t n = 0;
  // The answering thread may not be listening yet when the first question goes out, hence up to 20
  // tries.
  for (int i = 0; i < 20 && n == 0; ++i) {
    n = TavoEvtSockUDPBroad(answers, 30, port, htonl(INADDR_LOOPBACK), 200);
  }
  ASSERT_EQ(n, 1u);
  // The expected name is cut to leave room for the NUL: a 16-byte field holds 15 characters.
  EXPECT_STREQ(reinterpret_cast<char*>(answers + kAnswerNameOffset),
               platform::ComputerName().substr(0, kAnswerNameSize - 1).c_str());
  ack.request_stop();
}

// The exported connect reaches the port an endpoint name stands for and
// no other: a number is that port; a name that stands for none, or a
// number that is no port, is refused with 0x70000001 at once, never
// taken for the default endpoint of another instance.
TEST_F(TvEvSocketTest, AnEndpointNameReachesItsOwnPortOrNone) {
  Handle client = 0;
  const std::string number = std::to_string(port_);
  // The leading :: names the extern "C" export, the one that programs bind by name.
  std::thread connector([&] { EXPECT_EQ(::TavoEvtSockConnect(&client, "127.0.0.1", number.c_str()), 0u); });
  const Handle server = AcceptOne();
  std::string user;
  EXPECT_EQ(TavoEvtSockPeerUser(server, &user), 0u);
  connector.join();
  ASSERT_NE(server, 0u) << "a number is its port";
  TavoEvtSockClose(server);
  TavoEvtSockClose(client);
  // 0 and 65536 lie just outside the valid ports 1 to 65535; the others are unknown names, a
  // number with a letter behind it, a negative one and one too large.
  for (const char* name : {"NoSuchEndpoint", "TavoEvtDrv2", "0", "65536", "007031x", "-1", "123456"}) {
    // The 7 must be gone afterwards: a refused connect or listen sets the handle to 0.
    Handle c = 7;
    EXPECT_EQ(::TavoEvtSockConnect(&c, "127.0.0.1", name), kSockFailed) << name;
    EXPECT_EQ(c, 0u) << name;
    Handle l = 7;
    EXPECT_EQ(TavoEvtSockListen(&l, name), kSockFailed) << name;
    EXPECT_EQ(l, 0u) << name;
  }
  std::uint16_t port = 0;
  EXPECT_TRUE(PortOfEndpoint(number.c_str(), &port));
  EXPECT_EQ(port, port_);
  EXPECT_TRUE(PortOfEndpoint(kEndpoint, &port));
  EXPECT_EQ(port, EndpointPort());
}

TEST_F(TvEvSocketTest, NoServerIsNoConnection) {
  TavoEvtSockClose(listener_);
  Handle c = 0;
  // With the listener closed nobody holds the port, and the caller gets a code of its own for
  // that, not the one for a bad endpoint name.
  EXPECT_EQ(TavoEvtSockConnectPort(&c, ".", port_), kSockNoConnection);
  EXPECT_EQ(c, 0u);
}

}  // namespace
}  // namespace tvevsocket
