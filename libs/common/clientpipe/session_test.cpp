// The client-pipe session against the fake service: the hello states the
// buffer's body area and carries the identity in its fields, every request
// is the whole buffer, and each way a reply can go wrong ends in its own
// fault, never in a read past what arrived.
#include "libs/common/clientpipe/session.h"

#include <cstring>

#include <gtest/gtest.h>

#include "libs/common/clientpipe/fake_server.h"

namespace clientpipe {
namespace {

using testing::FakeService;

// Leaves 5120 bytes of body area after the 12-byte header.
constexpr std::size_t kBuffer = 5132;

// Follows one session from hello to polite end, checking both the replies and what the fake
// recorded of the requests.
TEST(ClientSession, HelloAndRequestsAreWholeBuffersWithTheRecordsFields) {
  FakeService fake;
  Session s(testing::MakeFakeChannel(&fake), kBuffer);
  ASSERT_TRUE(s.Open(ClientPipeName("srv1", "WS1")));
  // States 5120 although the hello body is smaller. The lower-case names show that the session
  // capitalises server, user and computer itself.
  ASSERT_TRUE(s.SendHello({common::kMonitorVersion, "srv1", "root", "ws1", common::kMonitorTag}, kBuffer - 12, 1000));
  Reply r;
  ASSERT_TRUE(s.Receive(&r, 1000));
  EXPECT_EQ(r.id, common::TVLK_RECID_RSP_NAME);
  // The hello's reply carries the permission word in its count field, hence the cast from signed.
  EXPECT_EQ(static_cast<DWORD>(r.count), fake.permission);
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(fake.pipes[0], "\\\\SRV1\\pipe\\tavoCLN");
  const FakeService::Request& hello = fake.requests[0];
  EXPECT_EQ(hello.size, kBuffer);
  EXPECT_EQ(hello.stated, kBuffer - 12);
  common::TAV_CLIENT_HELLO h;
  // Copied out of the byte vector rather than cast, so alignment does not matter.
  std::memcpy(&h, hello.body.data(), sizeof h);
  EXPECT_EQ(common::FieldText(h.Version), "07.10");
  EXPECT_EQ(common::FieldText(h.ServerName), "SRV1");
  EXPECT_EQ(common::FieldText(h.UserName), "ROOT");
  EXPECT_EQ(common::FieldText(h.ComputerName), "WS1");
  EXPECT_EQ(common::FieldText(h.ProgramTag), "GLEAM");

  common::TVLK_QUEUE_REQUEST q{};
  q.Mode = 1;
  // The model may change in mid-session, because the fake builds its answer from the queues when
  // the request arrives.
  fake.queues = {testing::Queue("Q1", 3), testing::Queue("Q2")};
  ASSERT_TRUE(s.Request(common::TAVO_COM_REQUEST_JOBQUE, q, 1000));
  ASSERT_TRUE(s.Receive(&r, 1000));
  EXPECT_EQ(r.id, common::TAVO_RSP_REQUEST_JOBQUE);
  ASSERT_EQ(r.count, 2);
  // The body length covers just the two entries, not the whole reply buffer.
  ASSERT_EQ(r.body_len, 2 * common::kJobQueueListEntrySize);
  common::TAV_JOBQUEUE_LIST_ENTRY e;
  std::memcpy(&e, r.body, sizeof e);
  EXPECT_EQ(common::FieldText(e.QueueName), "Q1");
  EXPECT_EQ(e.MaxRunning, 3);
  EXPECT_EQ(fake.requests.back().size, kBuffer);
  s.Close(true);
  // The goodbye reaches the fake as an ordinary request, so it is the last one recorded.
  EXPECT_EQ(fake.requests.back().id, common::TVLK_RECID_COM_DISCON);
  // The names differ only in case, which still counts as this computer and gives the local pipe.
  EXPECT_EQ(ClientPipeName("ws1", "WS1"), "\\\\.\\pipe\\tavoCLN");
}

// Feeds one prepared reply per case through the hook and checks the fault that Receive leaves.
TEST(ClientSession, EachBrokenReplyHasItsFault) {
  struct Case {
    const char* what;
    testing::Message reply;
    Fault fault;
    // Set for the case where Receive succeeds but must flag a length word larger than what
    // arrived.
    bool past = false;
  };
  // The sizes sit just outside the limits: 5133 bytes against a buffer of 5132, and 3 bytes
  // against a 12-byte header. A time-out has no fault of its own and ends as kRead.
  const Case kCases[] = {
      {"closed", {{}, kBrokenPipe}, Fault::kBrokenPipe},
      {"silent", {{}, kWaitTimeout}, Fault::kRead},
      {"longer than the buffer", {std::vector<unsigned char>(kBuffer + 1), 0}, Fault::kTooLong},
      {"shorter than a header", {{1, 2, 3}, 0}, Fault::kShort},
      {"length word past the bytes", {testing::Record(257, 1, "abcd", 4, 400), 0}, Fault::kNone, true},
  };
  for (const Case& c : kCases) {
    // Declared before the session, so it outlives the channel that points to it; the session's
    // destructor still closes that channel.
    FakeService fake;
    // Returning true makes the appended message the whole answer, whatever the request id.
    fake.hook = [&](DWORD, const std::vector<unsigned char>&, std::deque<testing::Message>* out) {
      out->push_back(c.reply);
      return true;
    };
    Session s(testing::MakeFakeChannel(&fake), kBuffer);
    ASSERT_TRUE(s.Open("\\\\.\\pipe\\tavoCLN"));
    ASSERT_TRUE(s.Request(common::TVLK_RECID_COM_JINFO, nullptr, 0, 1000));
    Reply r;
    EXPECT_EQ(s.Receive(&r, 1000), c.fault == Fault::kNone) << c.what;
    EXPECT_EQ(s.fault(), c.fault) << c.what;
    if (c.past) {
      EXPECT_TRUE(r.length_past_reply);
      // Of the 400 bytes stated only "abcd" arrived, so the body is cut to 4.
      EXPECT_EQ(r.body_len, 4u);
    }
  }
}

TEST(ClientSession, AFailedOpenIsReportedWithItsError) {
  FakeService fake;
  // Makes the fake refuse the open with error 2, which the session must pass on unchanged.
  fake.silent = true;
  Session s(testing::MakeFakeChannel(&fake), kBuffer);
  EXPECT_FALSE(s.Open("\\\\SRV\\pipe\\tavoCLN"));
  EXPECT_EQ(s.fault(), Fault::kOpen);
  EXPECT_EQ(s.error(), 2u);
  // The failed open left the session closed, so the request fails at once without reaching the
  // channel.
  EXPECT_FALSE(s.Request(4, nullptr, 0, 10));
}

}  // namespace
}  // namespace clientpipe
