// The service's own API client against the API server in this process:
// logon, one exchange per connection and several on one, TUNNELING without
// logon, error answers with and without data, answers larger than the
// buffer, refused logons and unreachable targets.
#include "services/tvopsvc/api/client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "libs/common/records/api_requests.h"
#include "platform/error/error.h"
#include "services/tvopsvc/api/jobs.h"
#include "services/tvopsvc/api/manager.h"
#include "services/tvopsvc/api/test_peer.h"
#include "tests/support/require.h"
#include "tests/support/squatter.h"

namespace opsvc::api {
namespace {

namespace tvapi = common::tvapi;

// Refuses user "denied"; everyone else as the default rights say.
class Rights : public RightsSource {
 public:
  bool Check(const std::string& server, const std::string& user, DWORD* rights) override {
    if (user == "denied") return false;
    return base_.Check(server, user, rights);
  }

 private:
  DefaultRights base_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_REQUIRE(testing::MungeRunning()) << "munged is not running";
    jobs_.Add(42, "alice", 1);
    ManagerOptions o;
    o.any_port = true;
    o.address_be = 0x0100007f;
    o.session.recv_time_limit_ms = 2000;
    o.rights = &rights_;
    manager_ = std::make_unique<TvapiManagerEx>(o);
    InstallJobHandlers(*manager_, &jobs_, &waiters_);
    // GETSVTIME stands for any request: it answers what the test asks.
    manager_->SetHandler(tvapi::GETSVTIME, [this](TvapiManagerEx&, TvapiSessionSock& s) {
      if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
      std::memset(s.data, 0x5a, sizeof s.data);
      if (answer_size_ > sizeof s.data) {
        // More than the buffer: header and two pieces.
        s.SetResponse(answer_error_, answer_size_);
        s.ReturnResponseHeader();
        s.ReturnResponseData(sizeof s.data);
        s.ReturnResponseData(answer_size_ - sizeof s.data);
        return;
      }
      s.SetResponse(answer_error_, answer_size_);
      s.ReturnResponse();
    });
    manager_->SetHandler(tvapi::TUNNELING, [this](TvapiManagerEx&, TvapiSessionSock& s) {
      if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
      {
        std::lock_guard<std::mutex> lock(tunnel_lock_);
        // No LOGON and no sub-header: no rights check has run.
        tunnel_user_ = "sub-header " + std::to_string(s.request.SubHeaderSize) + " rights " + std::to_string(s.rights);
        tunnel_body_.assign(reinterpret_cast<const char*>(s.data), s.request.DataSize);
      }
      std::memcpy(s.data, "done", 4);
      s.SetResponse(0, 4);
      s.ReturnResponse();
    });
    ASSERT_EQ(manager_->Start(), 0u);
    settings_.port = manager_->port();
    settings_.recv_time_limit_ms = 2000;
    settings_.retry = platform::RetrySettings{0, 0, 0, 0};
  }
  void TearDown() override {
    if (manager_) manager_->Stop();
  }
  std::unique_ptr<TvapiClient> MakeClient(const std::string& user = "alice") {
    auto c = std::make_unique<TvapiClient>(settings_);
    c->SetIdentity(".", user, "WS1", "TvApi", "07.20");
    return c;
  }

  Rights rights_;
  testing::FixedJobs jobs_;
  JobWaiters waiters_;
  std::unique_ptr<TvapiManagerEx> manager_;
  ClientSettings settings_;
  DWORD answer_error_ = 0;
  DWORD answer_size_ = 0;
  std::mutex tunnel_lock_;
  std::string tunnel_user_, tunnel_body_;
};

TEST_F(ClientTest, OpenLogsOnAndKeepsThePreparedRequest) {
  auto c = MakeClient();
  DWORD job = 42;
  ASSERT_TRUE(c->SetRequest(tvapi::GETJOBINFO, &job, 4));
  ASSERT_EQ(c->Open("127.0.0.1"), 0u);
  EXPECT_TRUE(c->connected());
  EXPECT_EQ(c->session_id, 0u);
  EXPECT_EQ(c->rights, common::kRightUse);
  EXPECT_EQ(c->request.RequestId, tvapi::GETJOBINFO);
  EXPECT_EQ(c->request.DataSize, 4u);
  DWORD kept;
  std::memcpy(&kept, c->data, 4);
  EXPECT_EQ(kept, 42u);
  // Two exchanges on the open connection, which stays open.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c->SetRequest(tvapi::GETJOBINFO, &job, 4));
    ASSERT_EQ(c->Transaction(), 0u);
    EXPECT_EQ(c->response.ResponseId, 0x80070052u);
    ASSERT_EQ(c->response.DataSize, sizeof(common::tagTAV_LOGINFO));
    common::tagTAV_LOGINFO rec;
    std::memcpy(&rec, c->data, sizeof rec);
    EXPECT_EQ(rec.JobNo, 42u);
    EXPECT_TRUE(c->connected());
  }
  c->Logoff();
  EXPECT_FALSE(c->connected());
}

TEST_F(ClientTest, TransactionWithTargetUsesItsOwnConnection) {
  auto c = MakeClient();
  DWORD job = 42;
  ASSERT_TRUE(c->SetRequest(tvapi::GETJOBINFO, &job, 4));
  ASSERT_EQ(c->Transaction("."), 0u);
  EXPECT_FALSE(c->connected());
  EXPECT_EQ(c->response.DataSize, sizeof(common::tagTAV_LOGINFO));
  job = 7;
  ASSERT_TRUE(c->SetRequest(tvapi::GETJOBINFO, &job, 4));
  EXPECT_EQ(c->Transaction("."), kJobNotLogged);
  EXPECT_EQ(c->response.DataSize, 0u);
}

TEST_F(ClientTest, AnswersWithErrorsAndSizesOnOneConnection) {
  struct Case {
    const char* name;
    DWORD error, size;
    DWORD result, response_error;
    bool stays_open;
  };
  const Case kCases[] = {
      {"error without data", 0x60000004, 0, 0x60000004, 0x60000004, true},
      {"error with data: a failure, connection in step", 0x60000004, 16, common::tverr::kCommunication, 0x60000004,
       true},
      {"a full buffer", 0, 8192, 0, 0, true},
      {"larger than the buffer: closed", 0, 8192 + 100, common::tverr::kCommunication, common::tverr::kCommunication,
       false},
  };
  auto c = MakeClient();
  ASSERT_EQ(c->Open("."), 0u);
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    answer_error_ = k.error;
    answer_size_ = k.size;
    ASSERT_TRUE(c->SetRequest(tvapi::GETSVTIME, nullptr, 0));
    EXPECT_EQ(c->Transaction(), k.result);
    EXPECT_EQ(c->response.Error, k.response_error);
    EXPECT_EQ(c->connected(), k.stays_open);
    if (k.result == 0 && k.size != 0) {
      EXPECT_EQ(c->data[k.size - 1], 0x5a);
    }
  }
  // Closed: the next exchange fails without a connection.
  ASSERT_TRUE(c->SetRequest(tvapi::GETSVTIME, nullptr, 0));
  EXPECT_EQ(c->Transaction(), common::tverr::kCommunication);
}

// A long answer of small entries, read a field at a time while the server
// sends it in pieces that cut the fields anywhere: every byte arrives in
// order, the next exchange on the connection reads its own answer, and
// what a closed connection had received is gone with it.
TEST_F(ClientTest, AStreamOfSmallEntriesReadsInStepWhateverItsPieces) {
  constexpr DWORD kEntries = 3000;
  auto entry_length = [](DWORD i) { return (i * 37) % 700; };
  manager_->SetHandler(tvapi::QINFO, [&](TvapiManagerEx&, TvapiSessionSock& s) {
    if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
    std::string stream;
    auto u32 = [&stream](DWORD v) { stream.append(reinterpret_cast<const char*>(&v), 4); };
    for (DWORD i = 1; i <= kEntries; ++i) {
      u32(i);
      u32(entry_length(i));
      stream.append(entry_length(i), static_cast<char>(i & 0xff));
    }
    u32(0);
    s.SetResponse(0, 0);
    if (s.ReturnResponseHeader() != 0) return;
    const std::size_t pieces[] = {1, 3, 4, 7, 8192, 5000, 2, 9, 6000};
    for (std::size_t at = 0, k = 0; at < stream.size(); ++k) {
      std::size_t n = std::min(pieces[k % std::size(pieces)], stream.size() - at);
      std::memcpy(s.data, stream.data() + at, n);
      if (s.ReturnResponseData(static_cast<DWORD>(n)) != 0) return;
      at += n;
    }
  });
  auto c = MakeClient();
  ASSERT_EQ(c->Open("."), 0u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(c->SetRequest(tvapi::QINFO, nullptr, 0));
    ASSERT_EQ(c->SendRequest(), 0u);
    ASSERT_EQ(c->RecvResponseHeader(), 0u);
    for (DWORD i = 1;; ++i) {
      ASSERT_EQ(c->RecvResponseData(4), 0u);
      DWORD counter, length;
      std::memcpy(&counter, c->data, 4);
      if (counter == 0) {
        EXPECT_EQ(i, kEntries + 1);
        break;
      }
      ASSERT_EQ(counter, i);
      ASSERT_EQ(c->RecvResponseData(4), 0u);
      std::memcpy(&length, c->data, 4);
      ASSERT_EQ(length, entry_length(i));
      if (length == 0) continue;
      ASSERT_EQ(c->RecvResponseData(length), 0u);
      EXPECT_EQ(std::count(c->data, c->data + length, static_cast<unsigned char>(i & 0xff)), static_cast<long>(length))
          << "entry " << i;
    }
    // The next exchange on the same connection reads its own answer.
    answer_size_ = 16;
    ASSERT_TRUE(c->SetRequest(tvapi::GETSVTIME, nullptr, 0));
    ASSERT_EQ(c->Transaction(), 0u);
    EXPECT_EQ(c->response.ResponseId, tvapi::GETSVTIME | common::kTvapiResponseBit);
    EXPECT_EQ(c->response.DataSize, 16u);
  }
  // Closed in the middle of a stream: a new connection starts clean.
  ASSERT_TRUE(c->SetRequest(tvapi::QINFO, nullptr, 0));
  ASSERT_EQ(c->SendRequest(), 0u);
  ASSERT_EQ(c->RecvResponseHeader(), 0u);
  ASSERT_EQ(c->RecvResponseData(4), 0u);
  c->Close();
  ASSERT_EQ(c->Open("."), 0u);
  ASSERT_TRUE(c->SetRequest(tvapi::GETSVTIME, nullptr, 0));
  ASSERT_EQ(c->Transaction(), 0u);
  EXPECT_EQ(c->response.ResponseId, tvapi::GETSVTIME | common::kTvapiResponseBit);
  EXPECT_EQ(c->response.DataSize, 16u);
  c->Logoff();
}

TEST_F(ClientTest, RefusedLogonClosesAndReturnsTheServersCode) {
  auto c = MakeClient("denied");
  EXPECT_EQ(c->Open("."), common::tverr::kRightsCheckFailed);
  EXPECT_FALSE(c->connected());
  // A request with a target fails the same way.
  ASSERT_TRUE(c->SetRequest(tvapi::GETSVTIME, nullptr, 0));
  EXPECT_EQ(c->Transaction("."), common::tverr::kRightsCheckFailed);
}

TEST_F(ClientTest, TunnelingSendsNoLogonAndGivesUpTheLockWhileConnecting) {
  std::atomic<int> released{0}, retaken{0};
  settings_.release_during_connect = [&]() -> std::function<void()> {
    ++released;
    return [&] { ++retaken; };
  };
  TvapiClient c(settings_);
  const char payload[] = "notice";
  ASSERT_EQ(c.SendTunneling(".", common::kTunnelJobManager, payload, sizeof payload), 0u);
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(retaken.load(), 1);
  EXPECT_EQ(std::memcmp(c.data, "done", 4), 0);
  EXPECT_FALSE(c.connected());
  {
    std::lock_guard<std::mutex> lock(tunnel_lock_);
    EXPECT_EQ(tunnel_user_, "sub-header 0 rights 0") << "no LOGON and no sub-header";
    ASSERT_EQ(tunnel_body_.size(), 4 + sizeof payload);
    DWORD code;
    std::memcpy(&code, tunnel_body_.data(), 4);
    EXPECT_EQ(code, common::kTunnelJobManager);
    EXPECT_STREQ(tunnel_body_.data() + 4, "notice");
  }
  // Payloads that do not fit the buffer are refused before connecting.
  std::string big(8192, 'x');
  EXPECT_EQ(c.SendTunneling(".", 1, big.data(), static_cast<DWORD>(big.size())), common::tverr::kParameter);
  EXPECT_EQ(released.load(), 1);
}

TEST_F(ClientTest, UnreachableTargetGivesTheConnectError) {
  // A port nobody listens on: the server's, once it has stopped.
  manager_->Stop();
  TvapiClient c(settings_);
  EXPECT_EQ(c.SendTunneling("127.0.0.1", 1, "x", 1), platform::WSAECONNREFUSED);
  auto d = MakeClient();
  EXPECT_EQ(d->Open("127.0.0.1"), platform::WSAECONNREFUSED);
}

// A plain user's program on the port a service connects to: the service's
// client refuses it before anything of the logon or the request leaves,
// and the real server takes nothing it captured or relays.
TEST_F(ClientTest, SquatterOnThePortGetsNothingTheServerWouldTake) {
  tvtest::ExpectSquattersLearnNothing("tavouser", manager_->port(), [&](WORD port) {
    ClientSettings s = settings_;
    s.port = port;
    TvapiClient c(s);
    c.SetIdentity(".", "root", "WS1", "TvApi", "07.20");
    DWORD job = 42;
    ASSERT_TRUE(c.SetRequest(tvapi::GETJOBINFO, &job, 4));
    std::string target = "127.0.0.1";
    EXPECT_NE(c.Transaction(&target), 0u);
    EXPECT_FALSE(c.connected());
  });
  // The server still serves an honest client.
  auto c = MakeClient();
  ASSERT_EQ(c->Open("127.0.0.1"), 0u);
  c->Logoff();
}

}  // namespace
}  // namespace opsvc::api
