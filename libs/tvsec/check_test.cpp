#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "libs/tvsec/sec_test_support.h"
#include "platform/base/machine.h"
#include "tests/support/child_process.h"
#include "tests/support/require.h"

namespace tvsec_test {
namespace {

using platform::DWORD;

class RightsTest : public SecTest {
 protected:
  void SetUp() override {
    SecTest::SetUp();
    accounts_.memberships = {{"alice", {"staff", "ops"}}, {"bob", {}}, {"carol", {"staff"}}, {"dave", {}}};
    struct Grant {
      int group;
      const char* name;
      const char* queue;
      std::uint32_t rights;
    };
    const Grant kGrants[] = {
        {0, "alice", nullptr, 0x004},     {1, "staff", nullptr, 0x010},     {1, "ops", nullptr, 0x400},
        {0, "*Everyone", nullptr, 0x001}, {1, "*Everyone", nullptr, 0x040}, {0, "dave", nullptr, 0x100},
        {0, "alice", "Q1", 0x002},        {1, "staff", "Q2", 0x002},
    };
    for (const Grant& g : kGrants) {
      ASSERT_EQ(TavControlSecurity("SRV", "\\\\srv", g.group, g.name, g.queue, g.rights, 1), 1) << g.name;
    }
  }
};

TEST_F(RightsTest, AUsersRightsAreItsOwnItsGroupsAndEveryones) {
  struct Case {
    int group;
    const char* name;
    const char* queue;
    std::uint32_t rights;
  };
  const Case kCases[] = {
      {0, "alice", nullptr, 0x004 | 0x010 | 0x400 | 0x001},
      {0, "bob", nullptr, 0x001},  // no group, no entry: exactly *Everyone
      {0, "carol", nullptr, 0x011},
      {0, "DAVE", nullptr, 0x101},  // the stored name's case does not matter
      {0, "nobody", nullptr, 0x001},
      {1, "staff", nullptr, 0x050},  // a group check reads *Everyone under Groups only
      {1, "*Everyone", nullptr, 0x040},
      {0, "*Everyone", nullptr, 0x001},
      {0, "alice", "Q1", 0x002},
      {0, "alice", "Q2", 0x002},  // through staff
      {0, "bob", "Q1", 0x000},    // the server object's entries do not count on a queue
      {0, "dave", "Q2", 0x000},
      {0, "root", nullptr, 0x557},  // the service account
      {0, "root", "Q1", 0x002},
      {0, "SYSTEM", nullptr, 0x557},  // asked by the service account itself
      {0, "SYSTEM", "", 0x557},
      {0, "system", "Q9", 0x002},
  };
  for (const Case& c : kCases) {
    std::uint32_t r = 0xDEAD;
    EXPECT_EQ(TavSecurityCheck(nullptr, "srv", 1, c.group, c.name, c.queue, &r), 1);
    EXPECT_EQ(r, c.rights) << c.name << " " << (c.queue ? c.queue : "-");
  }
  std::uint32_t r = 0;
  EXPECT_EQ(TavSecurityCheck(nullptr, "", 1, 0, "alice", nullptr, &r), 0);
  EXPECT_EQ(TavSecurityCheck(nullptr, "srv", 1, 0, nullptr, nullptr, &r), 0);
  EXPECT_EQ(TavSecurityCheck(nullptr, "srv", 1, 0, "alice", nullptr, nullptr), 0);
}

TEST_F(RightsTest, SystemIsAnOrdinaryNameForAnyOtherAccount) {
  passwd* pw = ::getpwnam("tavouser");
  TV_REQUIRE(pw != nullptr) << "test user tavouser is missing (scripts/daemons start-test-deps)";
  // The test's folders must be reachable by the other account.
  ::chmod(tmp().c_str(), 0755);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(2);
    std::uint32_t sys = 0, root = 0;
    if (TavSecurityCheck(nullptr, "srv", 1, 0, "SYSTEM", nullptr, &sys) != 1) ::_exit(3);
    if (TavSecurityCheck(nullptr, "srv", 1, 0, "root", nullptr, &root) != 1) ::_exit(4);
    // "SYSTEM" gets what *Everyone has; root, authenticated, is still the
    // service account.
    ::_exit(sys == 0x001 && root == 0x557 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RightsTest, SecurityModeTwoAnswersAllRightsAndLeavesTheStore) {
  tvtest::WriteFile(install_dir() + "/TAVO.INI", "[CONTROL]\nSM=2\n");
  ASSERT_EQ(TavUnlockSecurity(), 1);
  std::uint32_t r = 0;
  EXPECT_EQ(TavSecurityCheck(nullptr, "srv", 1, 0, "bob", "Q1", &r), 1);
  EXPECT_EQ(r, 0x557u);
}

TEST_F(RightsTest, AValueOfTheWrongTypeCountsAsNoRightsAndIsRepairedByTheNextGrant) {
  platform::RegKey users;
  ASSERT_EQ(users.Open(platform::RegRoot::LocalMachine, Root() + "\\\"SYSTEM\\SRV\\Users", platform::KEY_ALL_ACCESS),
            0u);
  struct Case {
    DWORD type;
    std::string data;
  };
  const Case kCases[] = {
      {platform::REG_SZ, std::string("1023\0", 5)},
      {platform::REG_BINARY, std::string("\xff\x07\0\0", 4)},
      {platform::REG_DWORD, std::string("\xff\x07", 2)},
      {platform::REG_DWORD, std::string("\xff\x07\0\0\0\0\0\0", 8)},
  };
  for (const Case& c : kCases) {
    ASSERT_EQ(users.SetValue("bob", c.type, c.data.data(), static_cast<DWORD>(c.data.size())), 0u);
    std::uint32_t r = 0;
    EXPECT_EQ(TavSecurityCheck(nullptr, "srv", 1, 0, "bob", nullptr, &r), 1);
    EXPECT_EQ(r, 0x001u) << c.type;  // *Everyone only
    std::uint32_t n = 0;
    tagTAV_SECURITYINFO* list = nullptr;
    ASSERT_EQ(TavSecurityUserEnum(platform::ComputerName().c_str(), nullptr, 0, &n, &list), 1);
    for (std::uint32_t i = 0; i < n; ++i) EXPECT_STRNE(list[i].name, "bob");
    std::free(list);
  }
  ASSERT_EQ(TavControlSecurity("SRV", "SRV", 0, "bob", nullptr, 0x004, 1), 1);
  DWORD value = 0;
  ASSERT_EQ(users.GetDword("bob", &value), 0u);
  EXPECT_EQ(value, 0x004u);
}

TEST_F(RightsTest, ChecksAreAuditedOnlyWhileTheSuccessSwitchIsOn) {
  const std::string here = platform::ComputerName();
  NewAudits();
  std::uint32_t r = 0;
  ASSERT_EQ(TavSecurityCheck(nullptr, "srv", 1, 0, "bob", nullptr, &r), 1);
  EXPECT_TRUE(NewAudits().empty());
  ASSERT_EQ(TavSetSuccessAudit(here.c_str(), 1), 1);
  int on = 0;
  EXPECT_EQ(TavGetSuccessAudit(here.c_str(), &on), 1);
  EXPECT_EQ(on, 1);
  ASSERT_EQ(TavSecurityCheck(nullptr, "srv", 1, 0, "bob", nullptr, &r), 1);
  ASSERT_EQ(TavSecurityCheck(nullptr, "srv", 1, 1, "staff", "Q2", &r), 1);
  auto events = NewAudits();
  ASSERT_EQ(Ids(events), (std::vector<DWORD>{0x20031069u, 0x20031069u}));
  EXPECT_EQ(events[0].event_type, 8);
  EXPECT_EQ(events[0].strings, (std::vector<std::string>{"セキュリティ", "srv", "ユーザ\"bob\"", ""}));
  EXPECT_EQ(events[1].strings, (std::vector<std::string>{"セキュリティ", "srv", "グループ\"staff\"", "Q2"}));
  EXPECT_EQ(events[0].uid, ::getuid());  // the real calling user
  EXPECT_EQ(events[0].source, "TAVO");
  ASSERT_EQ(TavSetSuccessAudit(here.c_str(), 0), 1);
  EXPECT_EQ(TavGetSuccessAudit(here.c_str(), &on), 0);
  EXPECT_EQ(on, 0);
  // Turned off, the very next check reports nothing (and on again, again).
  ASSERT_EQ(TavSecurityCheck(nullptr, "srv", 1, 0, "bob", nullptr, &r), 1);
  EXPECT_TRUE(NewAudits().empty());
  ASSERT_EQ(TavSetSuccessAudit(here.c_str(), 1), 1);
  ASSERT_EQ(TavSecurityCheck(nullptr, "srv", 1, 0, "bob", nullptr, &r), 1);
  EXPECT_EQ(Ids(NewAudits()), (std::vector<DWORD>{0x20031069u}));
  ASSERT_EQ(TavSetSuccessAudit(here.c_str(), 0), 1);
}

// The service checks each request's rights in a registry stamp scope (the
// caller's check, then the queue's). An administrator's turn of the
// switch from another process between two requests reaches the very next
// one; within one request the switch is looked at once, and a turn made
// by the request itself is honoured at once.
TEST_F(RightsTest, AnotherProcesssTurnOfTheAuditSwitchReachesTheNextRequest) {
  const std::string here = platform::ComputerName();
  auto turn_elsewhere = [&](int on) {
    return tvtest::RunInChild([&] { return TavSetSuccessAudit(here.c_str(), on) == 1 ? 0 : 1; }) == 0;
  };
  // One request: the caller's check and the queue's.
  auto request = [](const std::function<void()>& meanwhile = nullptr) {
    platform::RegistryStampScope scope;
    std::uint32_t r = 0;
    EXPECT_EQ(TavSecurityCheck(nullptr, "srv", 1, 0, "alice", nullptr, &r), 1);
    if (meanwhile) meanwhile();
    EXPECT_EQ(TavSecurityCheck(nullptr, "srv", 1, 0, "alice", "Q1", &r), 1);
  };
  NewAudits();
  request();
  EXPECT_TRUE(NewAudits().empty());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(turn_elsewhere(1));
    request();
    EXPECT_EQ(NewAudits().size(), 2u) << "the switch turned on before the request was missed";
    ASSERT_TRUE(turn_elsewhere(0));
    request();
    EXPECT_TRUE(NewAudits().empty()) << "the switch turned off before the request was missed";
  }
  // A turn by the request's own thread counts for its next check.
  request([&] { ASSERT_EQ(TavSetSuccessAudit(here.c_str(), 1), 1); });
  EXPECT_EQ(NewAudits().size(), 1u);
  ASSERT_EQ(TavSetSuccessAudit(here.c_str(), 0), 1);
}

}  // namespace
}  // namespace tvsec_test
