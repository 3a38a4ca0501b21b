// GETUSERINFO through real connections: whose rights a caller may read,
// the answer's layout, and bad bodies.
#include "opsvc/api/userinfo.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/records/api_userinfo.h"
#include "opsvc/api/test_peer.h"
#include "tests/support/require.h"

namespace opsvc::api {
namespace {

namespace tvapi = common::tvapi;

// Rights by name; "admin" holds the Control right. Queues: only Q1, for
// everyone known; groups: only "staff".
class Lookup : public RightsLookup {
 public:
  // Writes rights only together with a result of 1, and ignores the queue for a group.
  int Check(const std::string&, bool is_group, const std::string& name, const char* queue,
            DWORD* rights) override {
    if (is_group) return name == "staff" ? (*rights = 0x13, 1) : 0;
    DWORD word = name == "root" ? common::kRightsAll : name == "nobody" ? 0x3 : 0;
    if (word == 0) return 0;
    // The queue's own word 0x2 replaces the user's, so "nobody" gets 0x2 on Q1 and result 0 on Q2.
    if (queue != nullptr) return std::string(queue) == "Q1" ? (*rights = 0x2, 1) : 0;
    *rights = word;
    return 1;
  }
};

// Starts from a zeroed record, so an empty name or queue reaches the server as an all-zero field.
std::string Body(DWORD wanted, const char* name, const char* queue = "") {
  common::TvapiGetUserInfoRequest r{};
  r.Wanted = wanted;
  common::SetFieldText(r.ServerName, "SRV01");
  common::SetFieldText(r.Name, name);
  common::SetFieldText(r.QueueName, queue);
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// The fields what and rights are compared only when error is 0.
struct Case {
  const char* name;
  std::string body;
  DWORD error;
  DWORD what, rights;
};

// Sends all cases over one connection, so a refused or malformed request must leave it usable for
// the next case.
void RunCases(testing::RawClient& c, const char* user, const std::vector<Case>& cases) {
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(c.Send(tvapi::GETUSERINFO, k.body, user), 0u);
    common::TVAPI_RESPONSE_HEADER h{};
    std::string data;
    ASSERT_EQ(c.Receive(&h, &data), 0u);
    EXPECT_EQ(h.ResponseId, 0x8006002Bu);
    EXPECT_EQ(h.Error, k.error);
    // An error answer must be a bare header, with no data to decode.
    if (k.error != 0) {
      EXPECT_EQ(data.size(), 0u);
      continue;
    }
    // The exact size is asserted before the copy, which takes its length from the received data.
    ASSERT_EQ(data.size(), common::kUserInfoAnswerSize);
    common::tagTAV_USERDATA a{};
    std::memcpy(&a, data.data(), data.size());
    EXPECT_EQ(a.What, k.what);
    EXPECT_EQ(a.Rights, k.rights);
  }
}

class UserInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_REQUIRE(testing::MungeRunning()) << "munged is not running";
    ManagerOptions o;
    o.any_port = true;
    o.address_be = 0x0100007f;
    manager_ = std::make_unique<TvapiManagerEx>(o);
    InstallUserInfoHandlers(*manager_, &lookup_);
    ASSERT_EQ(manager_->Start(), 0u);
  }
  void TearDown() override {
    if (manager_) manager_->Stop();
  }
  // Declared before manager_ and so destroyed after it, because the installed handlers were given
  // a pointer to it.
  Lookup lookup_;
  std::unique_ptr<TvapiManagerEx> manager_;
};

TEST_F(UserInfoTest, OrdinaryUserReadsOnlyItsOwnRights) {
  TV_REQUIRE(!testing::CredentialOfNobody().empty()) << "no uid 65534";
  const DWORD kRefused = common::tverr::kRightsCheckFailed;
  std::string unterminated = Body(1, "nobody");
  // Overwrites the 41 bytes of the name, from offset 20, so that no terminator is left in it.
  std::memset(&unterminated[20], 'x', 41);
  const std::vector<Case> kCases = {
      {"own rights", Body(1, "nobody"), 0, 1, 0x3},
      {"own name in another case", Body(1, "NOBODY"), 0, 1, 0x3},
      {"empty name: the caller", Body(1, ""), 0, 1, 0x3},
      {"own right on a queue", Body(2, "nobody", "Q1"), 0, 1, 0x2},
      {"own right on another queue", Body(2, "nobody", "Q2"), kRefused, 0, 0},
      {"menu bits only: nothing found", Body(0x10, "nobody"), 0, 0, 0},
      {"root's rights", Body(1, "root"), kRefused, 0, 0},
      {"a group's rights", Body(1 | common::kUserInfoGroup, "staff"), kRefused, 0, 0},
      {"short body", std::string(40, '\0'), common::tverr::kParameter, 0, 0},
      {"name without terminator", unterminated, common::tverr::kParameter, 0, 0},
  };
  // The connection itself is authenticated as uid 65534, and the sub-header sent by RunCases names
  // the same user.
  testing::RawClient c(manager_->port(), true);
  ASSERT_TRUE(c.authenticated());
  RunCases(c, "nobody", kCases);
}

TEST_F(UserInfoTest, ServiceAccountReadsAnyonesRights) {
  const std::vector<Case> kCases = {
      {"another user", Body(1, "nobody"), 0, 1, 0x3},
      {"a group", Body(1 | common::kUserInfoGroup, "staff"), 0, 1, 0x13},
      {"an unknown user", Body(1, "ghost"), common::tverr::kRightsCheckFailed, 0, 0},
  };
  // Authenticates as the test process, so these expectations need it to run as the service
  // account.
  testing::RawClient c(manager_->port());
  ASSERT_TRUE(c.authenticated());
  RunCases(c, "root", kCases);
}

}  // namespace
}  // namespace opsvc::api
