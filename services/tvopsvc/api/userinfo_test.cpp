// GETUSERINFO through real connections: whose rights a caller may read,
// the answer's layout, and bad bodies.
#include "services/tvopsvc/api/userinfo.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "libs/common/records/api_userinfo.h"
#include "platform/error/error.h"
#include "platform/registry/registry.h"
#include "services/tvopsvc/api/test_peer.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace opsvc::api {
namespace {

namespace tvapi = common::tvapi;

// Rights by name; "admin" holds the Control right. Queues: only Q1, for
// everyone known; groups: only "staff".
class Lookup : public RightsLookup {
 public:
  // The comma expressions set *rights and yield 1; on 0 *rights is untouched. Names are compared
  // with case, which lets the tests see how the handler spells them.
  int Check(const std::string&, bool is_group, const std::string& name, const char* queue, DWORD* rights) override {
    if (is_group) return name == "staff" ? (*rights = 0x13, 1) : 0;
    DWORD word = name == "root" ? common::kRightsAll : name == "nobody" ? 0x3 : 0;
    if (word == 0) return 0;
    // Reached only for known names, so an unknown user has no right on Q1 either.
    if (queue != nullptr) return std::string(queue) == "Q1" ? (*rights = 0x2, 1) : 0;
    *rights = word;
    return 1;
  }
};

// The record starts zeroed, so each text field is terminated unless a test overwrites it.
std::string Body(DWORD wanted, const char* name, const char* queue = "") {
  common::TvapiGetUserInfoRequest r{};
  r.Wanted = wanted;
  common::SetFieldText(r.ServerName, "SRV01");
  common::SetFieldText(r.Name, name);
  common::SetFieldText(r.QueueName, queue);
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// what and rights are compared only when error is 0.
struct Case {
  const char* name;
  std::string body;
  DWORD error;
  DWORD what, rights;
};

// All cases share one connection, so a refusal must leave it usable for the next case. A failed
// ASSERT here ends this function, not the test that called it.
void RunCases(testing::RawClient& c, const char* user, const std::vector<Case>& cases) {
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(c.Send(tvapi::GETUSERINFO, k.body, user), 0u);
    common::TVAPI_RESPONSE_HEADER h{};
    std::string data;
    ASSERT_EQ(c.Receive(&h, &data), 0u);
    // A refusal carries the same response id as a success, but no data.
    EXPECT_EQ(h.ResponseId, 0x8006002Bu);
    EXPECT_EQ(h.Error, k.error);
    if (k.error != 0) {
      EXPECT_EQ(data.size(), 0u);
      continue;
    }
    ASSERT_EQ(data.size(), common::kUserInfoAnswerSize);
    common::tagTAV_USERDATA a{};
    std::memcpy(&a, data.data(), data.size());
    EXPECT_EQ(a.What, k.what);
    EXPECT_EQ(a.Rights, k.rights);
  }
}

constexpr char kProductKey[] = "SOFTWARE\\Halvik\\TAVO";

class UserInfoTest : public tvtest::MachineRootTest {
 protected:
  // The handler is installed before Start, so no connection can meet a server without it.
  void SetUp() override {
    tvtest::MachineRootTest::SetUp();
    TV_REQUIRE(testing::MungeRunning()) << "munged is not running";
    ManagerOptions o;
    o.any_port = true;
    o.address_be = 0x0100007f;
    manager_ = std::make_unique<TvapiManagerEx>(o);
    InstallUserInfoHandlers(*manager_, &lookup_, kProductKey);
    ASSERT_EQ(manager_->Start(), 0u);
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that stopped early, when manager_ is still null. The server
    // stops before the base class takes down its machine root.
    if (manager_) manager_->Stop();
    tvtest::MachineRootTest::TearDown();
  }
  // The business-menu key of a user or group.
  platform::RegKey MenuKey(const std::string& name) {
    platform::RegKey k;
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(k.Create(platform::RegRoot::LocalMachine, std::string(kProductKey) + "\\TAVOPANEL\\" + name), 0u);
    return k;
  }
  // Declared before manager_ and so destroyed after it: the handler keeps a plain pointer to this
  // lookup.
  Lookup lookup_;
  std::unique_ptr<TvapiManagerEx> manager_;
};

TEST_F(UserInfoTest, OrdinaryUserReadsOnlyItsOwnRights) {
  // An empty credential means the child could not become uid 65534 or could not make one; the
  // cases below would then fail for the wrong reason.
  TV_REQUIRE(!testing::CredentialOfNobody().empty()) << "no uid 65534";
  const DWORD kRefused = common::tverr::kRightsCheckFailed;
  std::string unterminated = Body(1, "nobody");
  // Fills all 41 bytes of the name, from offset 20, leaving no room for a terminator.
  std::memset(&unterminated[20], 'x', 41);
  // "NOBODY" passes only because the handler replaces it with the session's spelling before the
  // lookup. The case with menu bits only succeeds with What 0, as no menu key exists.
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
  testing::RawClient c(manager_->port(), true);
  ASSERT_TRUE(c.authenticated());
  RunCases(c, "nobody", kCases);
}

TEST_F(UserInfoTest, ServiceAccountReadsAnyonesRights) {
  // The unknown user is refused by the lookup's 0, not by the check on the caller.
  const std::vector<Case> kCases = {
      {"another user", Body(1, "nobody"), 0, 1, 0x3},
      {"a group", Body(1 | common::kUserInfoGroup, "staff"), 0, 1, 0x13},
      {"an unknown user", Body(1, "ghost"), common::tverr::kRightsCheckFailed, 0, 0},
  };
  testing::RawClient c(manager_->port());
  ASSERT_TRUE(c.authenticated());
  RunCases(c, "root", kCases);
}

TEST_F(UserInfoTest, MenuSettingsComeFromTheUsersMenuKey) {
  const unsigned char env[40] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  {
    platform::RegKey k = MenuKey("nobody");
    ASSERT_EQ(k.SetString("TpnFileName", "/srv/menus/daily.tpn"), 0u);
    ASSERT_EQ(k.SetValue("TavoPanelEnvData", platform::REG_BINARY, env, sizeof env), 0u);
    // Only the file name: the environment bit stays clear.
    ASSERT_EQ(MenuKey("fileonly").SetString("TpnFileName", "/srv/menus/a.tpn"), 0u);
    // A menu file name that is not a text, and one too long for its slot.
    ASSERT_EQ(MenuKey("binary").SetValue("TpnFileName", platform::REG_BINARY, "abc", 3), 0u);
    // Longer than the 257 bytes the handler accepts, terminator included.
    ASSERT_EQ(MenuKey("longname").SetString("TpnFileName", std::string(300, 'm')), 0u);
  }
  // "ghost" succeeds here although its rights are refused elsewhere: 0x30 holds no rights bit, so
  // the lookup is not asked, and a missing key only leaves both bits clear. For "fileonly", 0x30
  // comes back as 0x10.
  const std::vector<Case> kCases = {
      {"file and environment", Body(0x30, "nobody"), 0, 0x30, 0},
      {"rights and menu file", Body(0x11, "nobody"), 0, 0x11, 0x3},
      {"file only stored", Body(0x30, "fileonly"), 0, 0x10, 0},
      {"never had menu settings", Body(0x30, "ghost"), 0, 0, 0},
      {"not a text", Body(0x10, "binary"), platform::ERROR_INVALID_DATA, 0, 0},
      {"longer than the slot", Body(0x10, "longname"), platform::ERROR_MORE_DATA, 0, 0},
  };
  testing::RawClient c(manager_->port());
  ASSERT_TRUE(c.authenticated());
  RunCases(c, "root", kCases);

  // RunCases compares only What and Rights, so the contents of both menu slots need a request of
  // their own.
  ASSERT_EQ(c.Send(tvapi::GETUSERINFO, Body(0x30, "nobody"), "root"), 0u);
  common::TVAPI_RESPONSE_HEADER h{};
  std::string data;
  ASSERT_EQ(c.Receive(&h, &data), 0u);
  ASSERT_EQ(data.size(), common::kUserInfoAnswerSize);
  common::tagTAV_USERDATA a{};
  std::memcpy(&a, data.data(), data.size());
  EXPECT_STREQ(a.MenuFile, "/srv/menus/daily.tpn");
  EXPECT_EQ(std::memcmp(a.MenuEnv, env, sizeof env), 0);
}

TEST_F(UserInfoTest, OrdinaryUserReadsOnlyItsOwnMenuSettings) {
  TV_REQUIRE(!testing::CredentialOfNobody().empty()) << "no uid 65534";
  ASSERT_EQ(MenuKey("nobody").SetString("TpnFileName", "/srv/menus/own.tpn"), 0u);
  // Root's key must exist: without the check on the caller, the request would then succeed with
  // 0x10 and the test would notice.
  ASSERT_EQ(MenuKey("root").SetString("TpnFileName", "/srv/menus/root.tpn"), 0u);
  const std::vector<Case> kCases = {
      {"own menu file", Body(0x10, "nobody"), 0, 0x10, 0},
      {"root's menu file", Body(0x10, "root"), common::tverr::kRightsCheckFailed, 0, 0},
  };
  testing::RawClient c(manager_->port(), true);
  ASSERT_TRUE(c.authenticated());
  RunCases(c, "nobody", kCases);
}

}  // namespace
}  // namespace opsvc::api
