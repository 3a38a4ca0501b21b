#include "libs/plancommon/channel.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/machine_root.h"

namespace tvss {
namespace {

class ChannelTest : public tvtest::MachineRootTest {
 protected:
  platform::NamedPipe Client() {
    platform::NamedPipe c;
    EXPECT_EQ(platform::OpenNamedPipe(kSchedulePipe, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &c),
              0u);
    return c;
  }
  static void Write(platform::NamedPipe& c, const void* p, std::size_t n) {
    platform::DWORD w = 0;
    ASSERT_EQ(c.Write(p, platform::DWORD(n), &w), 0u);
  }
};

TEST_F(ChannelTest, HeadersBodiesRepliesAndDrain) {
  CTvssCom server;
  ASSERT_TRUE(server.CreatePipe());
  auto client = Client();
  ASSERT_TRUE(server.Connect());
  // A header alone with data size 2 (as a client sends 2006), then a header
  // with a body that arrives in two pieces, then 20 bytes nobody reads.
  common::TVSS_HEADER h1{2006, 2};
  Write(client, &h1, 8);
  common::TVSS_HEADER h;
  ASSERT_TRUE(server.ReceiveHeader(&h));
  EXPECT_EQ(h.RecordId, 2006);
  ASSERT_TRUE(server.SendRecord(2007, 0, 0, nullptr));
  common::TVSS_HEADER h2{2002, 2};
  Write(client, &h2, 8);
  ASSERT_TRUE(server.ReceiveHeader(&h));
  EXPECT_EQ(h.RecordId, 2002);  // the previous request's data size was not read as body
  std::thread late([&] {
    Write(client, "\x05", 1);
    Write(client, "\x00", 1);
  });
  std::uint8_t body[2];
  ASSERT_TRUE(server.ReceiveData(2, body));
  late.join();
  EXPECT_EQ(body[0], 5);
  common::TVSS_HEADER h3{2200, 20};
  Write(client, &h3, 8);
  Write(client, std::string(20, 'x').data(), 20);
  ASSERT_TRUE(server.ReceiveHeader(&h));
  ASSERT_TRUE(server.DrainData());
  EXPECT_EQ(server.AvailableBytes(), 0u);
  ASSERT_TRUE(server.SendRecord(0, 0, 1, nullptr));
  std::uint8_t reply[24];
  platform::DWORD got = 0, total = 0;
  while (total < 24 && client.Read(reply + total, 24 - total, &got) == 0) total += got;
  ASSERT_EQ(total, 24u);
  std::int32_t words[6];
  std::memcpy(words, reply, 24);
  EXPECT_EQ(words[0], 2007);
  EXPECT_EQ(words[3], 0);
  EXPECT_EQ(words[5], 1);
}

// A client that announces a body and stops sending ends its session after
// the time-out, and the stop event ends any wait at once.
TEST_F(ChannelTest, SilentClientTimesOutAndStopEndsWaits) {
  CTvssCom server;
  ASSERT_TRUE(server.CreatePipe());
  auto client = Client();
  ASSERT_TRUE(server.Connect());
  server.SetIoTimeout(200);
  common::TVSS_HEADER hdr{2000, 100};
  Write(client, &hdr, 8);
  Write(client, "\x01\x00", 2);
  common::TVSS_HEADER h;
  ASSERT_TRUE(server.ReceiveHeader(&h));
  std::uint8_t body[100];
  EXPECT_FALSE(server.ReceiveData(100, body));
  platform::Event stop = platform::CreateEvent(true, false);
  CTvssCom copy(server);
  copy.SetExitEvent(&stop);
  std::thread stopper([&] { stop.Set(); });
  EXPECT_FALSE(copy.ReceiveHeader(&h));
  stopper.join();
  client.Close();
  CTvssCom again(server);
  EXPECT_FALSE(again.ReceiveHeader(&h));  // the client went away
}

// The communication log names the step that failed: a client that goes
// away while the server waits for a header fails the pending read itself,
// with its system code; the exit event ends the wait as a failed reception.
TEST_F(ChannelTest, FailedHeaderWaitsAreLoggedByTheirCause) {
  TraceSettings ts;
  ts.comm_dump = true;
  ts.folder = tmp();
  TvssTraceLog log;
  log.Open(ts, "COMM.LOG");
  CTvssCom server;
  server.SetLog(&log);
  ASSERT_TRUE(server.CreatePipe());
  auto client = Client();
  ASSERT_TRUE(server.Connect());
  std::thread leaver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client.Close();
  });
  common::TVSS_HEADER h;
  EXPECT_FALSE(server.ReceiveHeader(&h));
  leaver.join();

  CTvssCom other;
  other.SetLog(&log);
  ASSERT_TRUE(other.CreatePipe());
  auto client2 = Client();
  ASSERT_TRUE(other.Connect());
  platform::Event stop = platform::CreateEvent(true, false);
  other.SetExitEvent(&stop);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.Set();
  });
  EXPECT_FALSE(other.ReceiveHeader(&h));
  stopper.join();
  log.Close();
  const std::string text = tvtest::ReadFile(tmp() + "/COMM.LOG");
  EXPECT_NE(text.find("\nGetOverlappedResult Err GLE= 109\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nheader reception failed\n"), std::string::npos) << text;
}

// A reply written at once is logged with its header and sizes; one that
// had to wait for the client to read (more than the system holds) is
// not logged.
TEST_F(ChannelTest, OnlyRepliesWrittenAtOnceAreLogged) {
  TraceSettings ts;
  ts.comm_dump = true;
  ts.folder = tmp();
  TvssTraceLog log;
  log.Open(ts, "COMM.LOG");
  CTvssCom server;
  server.SetLog(&log);
  ASSERT_TRUE(server.CreatePipe());
  auto client = Client();
  ASSERT_TRUE(server.Connect());
  ASSERT_TRUE(server.SendRecord(1003, 0, 0, nullptr));
  std::vector<std::uint8_t> big(4u << 20, 0x41);  // more than the system buffers
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::uint8_t> in(12 + 12 + big.size());
    platform::DWORD got = 0, total = 0;
    while (total < in.size() && client.Read(in.data() + total, platform::DWORD(in.size() - total), &got) == 0)
      total += got;
  });
  ASSERT_TRUE(server.SendRecord(2005, std::int32_t(big.size()), 0, big.data()));
  reader.join();
  log.Close();
  const std::string text = tvtest::ReadFile(tmp() + "/COMM.LOG");
  EXPECT_NE(text.find("\nsent record\n    recordID : 1003\n    datasize : 0\n    errorcode: 0\n    orgsize  : 0\n"
                      "    realsize : 0\n    data:\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("recordID : 2005"), std::string::npos) << text;
}

}  // namespace
}  // namespace tvss
