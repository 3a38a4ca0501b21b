// TUNNELING on the API server: the body reaches the manager its code
// names and comes back as the manager left it; short bodies, unknown codes,
// managers this service lacks and bodies over the buffer get their answer
// without a manager being called; a caller that is not the service account
// is refused with the body unchanged.
#include "services/tvopsvc/service/tunnel_wiring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "libs/common/records/api_headers.h"
#include "services/tvopsvc/api/manager.h"
#include "services/tvopsvc/api/session.h"
#include "services/tvopsvc/api/test_peer.h"
#include "services/tvopsvc/service/server_manager.h"
#include "tests/support/require.h"

namespace opsvc {
namespace {

using api::testing::RawClient;

// Runs a real API manager on loopback and puts one fake manager behind codes 1, 3 and 4; slot 2
// stays empty to play the manager this service lacks.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_REQUIRE(api::testing::MungeRunning()) << "munged is not running";
    auto targets = std::make_shared<TunnelTargets>();
    for (DWORD code : {1u, 3u, 4u}) {
      // The fake notes its call, overwrites the first two payload bytes and returns 0x77, so a
      // reply shows both that the manager ran and that its change travelled back.
      targets->managers[code] = [this, code](BYTE* payload, DWORD size) -> DWORD {
        std::lock_guard g(lock_);
        calls_.push_back({code, size});
        if (size >= 2) std::memcpy(payload, "ok", 2);
        return 0x77;
      };
    }
    // With no names known, the loopback rule alone lets the test's connections pass the address
    // check.
    targets->peer_names = [] { return std::vector<std::string>{}; };  // loopback: this machine
    api::ManagerOptions o;
    o.any_port = true;
    o.address_be = 0x0100007f;
    o.session.recv_time_limit_ms = 2000;
    manager_ = std::make_unique<api::TvapiManagerEx>(o);
    InstallTunnelingHandler(*manager_, targets);
    ASSERT_EQ(manager_->Start(), 0u);
  }
  void TearDown() override {
    // Null when SetUp stopped early. Stopping here matters because calls_ and lock_, which the
    // fake managers use, are destroyed before manager_.
    if (manager_) manager_->Stop();
  }

  struct Call {
    DWORD code, size;
  };
  // Returns a copy taken under the lock, since the fakes may run on the server's threads.
  std::vector<Call> Calls() {
    std::lock_guard g(lock_);
    return calls_;
  }

  std::unique_ptr<api::TvapiManagerEx> manager_;
  std::mutex lock_;
  std::vector<Call> calls_;
};

// Puts the code in the first four bytes in host order, the way HandleTunneling copies it out.
std::string Body(DWORD code, const std::string& payload) {
  std::string b(4, '\0');
  std::memcpy(b.data(), &code, 4);
  return b + payload;
}

struct Case {
  const char* name;
  std::string body;
  DWORD error;
  int manager;  // the code of the manager called, or 0 for none
};

TEST_F(TunnelTest, EachBodyGetsItsAnswer) {
  // MACHB need not resolve: the loopback peer is accepted before any name is looked up. The 3-byte
  // body is too short for its code to be read at all.
  const Case kCases[] = {
      {"job manager", Body(4, std::string(12, 'x')), 0x77, 4},
      {"outside watch", Body(3, std::string(384, 'm')), 0x77, 3},
      {"server manager", Body(1, MakeServerRecord(kServerStarted, 0, "MACHB")), 0x77, 1},
      {"no power manager here", Body(2, std::string(80, 'p')), common::tverr::kCommunication, 0},
      {"unknown code", Body(9, "zz"), common::tverr::kParameter, 0},
      {"code 0", Body(0, "zz"), common::tverr::kParameter, 0},
      {"shorter than its code", std::string(3, '\4'), common::tverr::kParameter, 0},
      {"empty", std::string(), common::tverr::kParameter, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Calls add up over the cases, so each one is judged by the growth from here.
    std::size_t before = Calls().size();
    RawClient client(manager_->port());
    ASSERT_TRUE(client.authenticated());
    ASSERT_EQ(client.Send(common::tvapi::TUNNELING, c.body), 0u);
    common::TVAPI_RESPONSE_HEADER h{};
    std::string data;
    ASSERT_EQ(client.Receive(&h, &data), 0u);
    EXPECT_EQ(h.ResponseId, common::tvapi::TUNNELING | common::kTvapiResponseBit);
    EXPECT_EQ(h.Error, c.error);
    EXPECT_EQ(h.DataSize, c.body.size()) << "the whole body comes back";
    std::vector<Call> calls = Calls();
    if (c.manager == 0) {
      EXPECT_EQ(calls.size(), before) << "no manager is called";
      EXPECT_EQ(data, c.body) << "the body comes back unchanged";
    } else {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back().code, static_cast<DWORD>(c.manager));
      // The manager sees the body without its code: 16 bytes sent make a call of size 12.
      EXPECT_EQ(calls.back().size, c.body.size() - 4);
      EXPECT_EQ(data.substr(0, 4), c.body.substr(0, 4)) << "the target word comes back";
      EXPECT_EQ(data.substr(4, 2), "ok") << "with the payload as the manager left it";
    }
  }
}

TEST_F(TunnelTest, APlainUserIsRefusedWithItsBodyUnchanged) {
  // These codes all have a manager, so an empty call list at the end can come only from the
  // refusal.
  for (DWORD code : {1u, 3u, 4u}) {
    SCOPED_TRACE(code);
    std::string body =
        code == 1 ? Body(1, MakeServerRecord(kServerStopped, 0, "MACHB")) : Body(code, std::string(16, 'y'));
    // This client also connects over loopback, so its address would pass; it is the account check
    // that turns it away.
    RawClient client(manager_->port(), RawClient::Auth::kNobody);
    ASSERT_TRUE(client.authenticated());
    ASSERT_EQ(client.Send(common::tvapi::TUNNELING, body), 0u);
    common::TVAPI_RESPONSE_HEADER h{};
    std::string data;
    ASSERT_EQ(client.Receive(&h, &data), 0u);
    EXPECT_EQ(h.Error, 0x60000004u);
    EXPECT_EQ(data, body);
  }
  EXPECT_TRUE(Calls().empty());
}

TEST_F(TunnelTest, ABodyOverTheBufferIsNotServed) {
  RawClient client(manager_->port());
  ASSERT_TRUE(client.authenticated());
  // The payload alone fills the buffer, and the code puts the body four bytes over it.
  std::string body = Body(4, std::string(common::kTvapiDataBufferSize, 'x'));
  ASSERT_EQ(client.Send(common::tvapi::TUNNELING, body), 0u);
  EXPECT_TRUE(client.ClosedWithoutAnswer());
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace opsvc
