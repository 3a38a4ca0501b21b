// Two machines as network namespaces, each with its own root and hostd.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hostd/client.h"
#include "platform/auth/auth.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "tests/support/machine_root.h"
#include "tests/support/netns.h"

namespace hostd {
namespace {

class TwoMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = tvtest::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    std::string c;
    if (!platform::MakeCredential("probe", &c).ok()) GTEST_SKIP() << "munged is not running";
    std::string error;
    ASSERT_TRUE(machines_.Create(dir_.path(), &error)) << error;
  }

  // Who hostd of machine `to` says the caller is; the status of the call.
  static DWORD WhoAmI(const std::string& to, std::string* computer, std::string* user) {
    HostConnection c;
    DWORD e = c.Open(to);
    if (e != 0) return e;
    Frame reply;
    e = c.Call(kOpWhoAmI, {}, &reply);
    if (e != 0 || reply.status != 0) return e != 0 ? e : reply.status;
    BodyReader r(reply.body);
    *computer = r.Bytes();
    *user = r.Bytes();
    return r.ok() ? 0 : platform::ERROR_INVALID_DATA;
  }

  tvtest::TempDir dir_;
  tvtest::TwoMachines machines_;
};

TEST_F(TwoMachineTest, EachMachineReachesTheOthersHostdByName) {
  std::string error;
  ASSERT_TRUE(machines_.StartHostd(0, &error)) << error;
  ASSERT_TRUE(machines_.StartHostd(1, &error)) << error;
  ASSERT_TRUE(machines_.Enter(0, &error)) << error;
  EXPECT_EQ(platform::ComputerName(), "MACHA");
  EXPECT_FALSE(platform::IsOwnMachineName("MACHB"));
  EXPECT_FALSE(platform::IsOwnMachineName("10.250.0.2"));
  EXPECT_TRUE(platform::IsOwnMachineName("10.250.0.1"));

  struct Case {
    const char* target;
    const char* computer;
  };
  const Case kCases[] = {{"MACHB", "MACHB"}, {"machb", "MACHB"}, {"\\\\MACHB", "MACHB"},
                         {"10.250.0.2", "MACHB"}, {"MACHA", "MACHA"}};
  for (const Case& c : kCases) {
    std::string computer, user;
    ASSERT_EQ(WhoAmI(c.target, &computer, &user), 0u) << c.target;
    EXPECT_EQ(computer, c.computer) << c.target;
    EXPECT_EQ(user, "root") << c.target;
  }

  // A plain user on machine B is known to machine A's hostd as that user.
  passwd* plain = ::getpwnam("tavouser");
  if (plain == nullptr) GTEST_SKIP() << "user tavouser is missing (scripts/daemons start-test-deps)";
  int code = machines_.RunAs(1, "tavouser", [] {
    std::string computer, user;
    if (WhoAmI("MACHA", &computer, &user) != 0) return 10;
    if (computer != "MACHA") return 11;
    return user == "tavouser" ? 0 : 12;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(TwoMachineTest, UnknownOrSilentMachinesAreBadNetPaths) {
  std::string error;
  ASSERT_TRUE(machines_.Enter(0, &error)) << error;
  std::string computer, user;
  // MACHB has no hostd running; MACHZ is in no hosts table and no resolver
  // is asked for a dotted form.
  EXPECT_EQ(WhoAmI("MACHB", &computer, &user), platform::ERROR_BAD_NETPATH);
  EXPECT_EQ(WhoAmI("10.250.0.77", &computer, &user), platform::ERROR_BAD_NETPATH);
}

}  // namespace
}  // namespace hostd
