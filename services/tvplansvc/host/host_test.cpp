// The schedule pipe's sessions: identity from the connection, rights
// enforced at session open, the schedule manager slot, and records no
// plug-in takes.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"

#include "libs/plancommon/test_pipe_client.h"
#include "libs/tvsec/tvsec.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "services/tvplansvc/host/listener.h"
#include "services/tvplansvc/host/service.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

// The object type system of the data file library's runtime.
extern "C" unsigned long g_type_from_name(const char* name);

namespace tvss {
namespace {

using Client = testing::PlanPipeClient;
using Reply = testing::PipeReply;

// The result of record 5002 claiming `claim`, sent by a process of the
// plain user pw: the error of reply 5003, or 20 and above when the process
// could not switch, open or read.
int ConnectAsUser(const passwd* pw, const std::string& claim) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(20);
    Client cl;
    if (!cl.Open()) ::_exit(21);
    Reply r = cl.Connect(claim);
    ::_exit(r.id == 5003 ? r.error : 22);
  }
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

class HostTest : public tvtest::MachineRootTest {
 protected:
  virtual std::uint32_t ConnectTimeoutMs() const { return 30000; }
  void SetUp() override {
    MachineRootTest::SetUp();
    ListenerOptions o;
    o.connect_timeout_ms = ConnectTimeoutMs();
    o.rights = [this](const std::string& user, std::uint32_t* rights) {
      auto it = rights_.find(user);
      *rights = it == rights_.end() ? 0 : it->second;
      return !user.empty();
    };
    listener_ = std::make_unique<TvssListener>(plugins_, o);
    ASSERT_EQ(listener_->Start(), 0u);
    ASSERT_TRUE(listener_->WaitReady(10000));
  }
  void TearDown() override {
    if (listener_) listener_->Stop();
    MachineRootTest::TearDown();
  }

  std::map<std::string, std::uint32_t> rights_{
      {"tavouser", TAV_RIGHT_USE | TAV_RIGHT_SCHEDULE}, {"tavoadmin", TAV_RIGHT_ALL}, {"norights", TAV_RIGHT_USE}};
  CTvssDLLs plugins_;
  std::unique_ptr<TvssListener> listener_;
};

// What the service account's own processes may do: relay a user by name.
TEST_F(HostTest, RelayedUsersNeedTheScheduleRight) {
  struct Case {
    const char* user;
    std::int32_t result;
  } const kCases[] = {{"tavouser", 1}, {"tavoadmin", 1}, {"norights", 0}, {"nobody-known", 0}, {"", 0}};
  for (const auto& c : kCases) {
    Client cl;
    ASSERT_TRUE(cl.Open());
    Reply r = cl.Connect(c.user);
    EXPECT_EQ(r.id, 5003) << c.user;
    EXPECT_EQ(r.size, 10) << c.user;
    EXPECT_EQ(r.error, c.result) << c.user;
    if (c.result != 1) {
      EXPECT_TRUE(cl.Closed()) << c.user;
    }
  }
}

TEST_F(HostTest, SessionAnswersUnknownRecordsAndDisconnects) {
  Client cl;
  ASSERT_TRUE(cl.Open());
  ASSERT_EQ(cl.Connect("tavouser").error, 1);
  ASSERT_TRUE(cl.Send(9999, "abcd"));
  Reply r = cl.Receive();
  EXPECT_EQ(r.id, 0);
  EXPECT_EQ(r.size, 0);
  EXPECT_EQ(r.error, 1);
  ASSERT_TRUE(cl.Send(5004, ""));
  r = cl.Receive();
  EXPECT_EQ(r.id, 5005);
  EXPECT_EQ(r.error, 0);
  EXPECT_TRUE(cl.Closed());
}

TEST_F(HostTest, LegacyCheckAndVersionRule) {
  Client v1;
  ASSERT_TRUE(v1.Open());
  ASSERT_TRUE(v1.Send(5000, std::string(17, 'x')));
  Reply r = v1.Receive();
  EXPECT_EQ(r.id, 5001);
  EXPECT_EQ(r.size, 0);
  EXPECT_TRUE(v1.Closed());
  struct Case {
    const char* kind;
    const char* version;
    bool ok;
  } const kCases[] = {
      {"TVAPI", "07.10", true}, {"TVAPI", "05.00", false}, {"TVENV", "03.00", true}, {"TVENV", "06.00", false}};
  for (const auto& c : kCases)
    EXPECT_EQ(ClientVersionAccepted(c.kind, c.version, "07.20"), c.ok) << c.kind << c.version;
  Client old;
  ASSERT_TRUE(old.Open());
  EXPECT_EQ(old.Connect("tavouser", "TVAPI", "05.00").error, 11);
}

// The one manager slot: an administrator holds it; a plain user's manager
// session does not lock others out.
TEST_F(HostTest, ManagerSlotHeldByAdministratorOnly) {
  Client plain;
  ASSERT_TRUE(plain.Open());
  ASSERT_EQ(plain.Connect("tavouser", "TVSCH").error, 1);
  Client admin;
  ASSERT_TRUE(admin.Open());
  ASSERT_EQ(admin.Connect("tavoadmin", "TVSCH").error, 1);
  Client second;
  ASSERT_TRUE(second.Open());
  EXPECT_EQ(second.Connect("tavoadmin", "TVSCH").error, 12);
  ASSERT_TRUE(admin.Send(5004, ""));
  EXPECT_EQ(admin.Receive().id, 5005);
  for (int i = 0; i < 200; ++i) {
    Client again;
    ASSERT_TRUE(again.Open());
    Reply r = again.Connect("tavoadmin", "TVSCH");
    if (r.error == 1) return;
    ::usleep(10000);
  }
  ADD_FAILURE() << "the slot was not given back";
}

// A plain user's process names itself or is refused; the name in the
// record never makes it another user.
TEST_F(HostTest, PlainPeerCannotClaimAnotherUser) {
  passwd* pw = ::getpwnam("tavouser");
  TV_REQUIRE(pw != nullptr) << "no user tavouser (scripts/daemons start-test-deps makes it)";
  struct Case {
    const char* claim;
    int result;
  } const kCases[] = {{"tavoadmin", 0}, {"SYSTEM", 0}, {"tavouser", 1}};
  // The plain user reaches the pipe through the test's machine root.
  ::chmod(tmp().c_str(), 0755);
  ::chmod(root().c_str(), 0755);
  for (const auto& c : kCases) EXPECT_EQ(ConnectAsUser(pw, c.claim), c.result) << c.claim;
}

// A client that connects and never sends its connect record holds up
// nobody: other clients are answered at once, the silent one is closed
// after the connect time-out, and one peer's pile of silent connections
// does not keep another user out.
class SilentClientTest : public HostTest {
 protected:
  std::uint32_t ConnectTimeoutMs() const override { return 1500; }
};

TEST_F(SilentClientTest, SilentConnectionsHoldUpNobodyElse) {
  Client silent;
  ASSERT_TRUE(silent.Open());
  Client other;
  ASSERT_TRUE(other.Open());
  EXPECT_EQ(other.Connect("tavouser").error, 1);
  ASSERT_TRUE(other.Send(5004, ""));
  EXPECT_EQ(other.Receive().id, 5005);
  EXPECT_TRUE(silent.Closed()) << "closed after the connect time-out";

  // This process fills its share of waiting connections; one more of it is
  // closed at once, while another user's client still gets its session.
  std::vector<std::unique_ptr<Client>> pile;
  for (std::size_t i = 0; i < kMaxPendingPerPeer; ++i) {
    pile.push_back(std::make_unique<Client>());
    ASSERT_TRUE(pile.back()->Open());
  }
  Client extra;
  ASSERT_TRUE(extra.Open());
  EXPECT_TRUE(extra.Closed());
  passwd* pw = ::getpwnam("tavouser");
  TV_REQUIRE(pw != nullptr) << "no user tavouser (scripts/daemons start-test-deps makes it)";
  ::chmod(tmp().c_str(), 0755);
  ::chmod(root().c_str(), 0755);
  EXPECT_EQ(ConnectAsUser(pw, "tavouser"), 1);
}

// The product block takes the kind, platform and names from the product
// registry: a brand installation's reports go out under its own source
// and title, not the built-in defaults.
class ProductBlockTest : public tvtest::MachineRootTest {};

TEST_F(ProductBlockTest, KindPlatformAndNamesComeFromTheProductRegistry) {
  struct Case {
    const char* key;
    std::int32_t kind;
    const char* name;
    const char* short_name;
    const char* title;
  } cases[] = {
      {"SOFTWARE\\Halvik\\TAVO", 1, "TAVO/ジョブ運用管理", "TAVO", "TAVO/TavoPlanサービス"},
      {"SOFTWARE\\Halvik\\ORTV", 2, "ORVEX/TAVO", "ORVEX/TAVO", "ORVEX/TAVO TavoPlanサービス"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    platform::RegKey k;
    ASSERT_EQ(k.Create(platform::RegRoot::LocalMachine, c.key), 0u);
    ASSERT_EQ(k.SetString("CurrentVersion", "07.20"), 0u);
    ASSERT_EQ(k.SetString("PathName", install_dir()), 0u);
    ASSERT_EQ(k.SetDword("InstallType", 1), 0u);
    TvssProductInfo info{};
    ASSERT_EQ(LoadProductInfo(&info), 0u);
    TAVO_LONG kind = 0, platform_kind = 0;
    char name[260] = {}, short_name[260] = {};
    ASSERT_EQ(TavoGetPPRegInfoEx(0, nullptr, &kind, &platform_kind, name, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, short_name, nullptr),
              0u);
    EXPECT_EQ(info.product_kind, c.kind);
    EXPECT_EQ(info.platform, platform_kind);
    EXPECT_EQ(std::string(info.product_name), c.name);
    EXPECT_EQ(std::string(info.short_name), c.short_name);
    EXPECT_EQ(std::string(info.service_title), c.title);
  }
}

TEST(PlanServiceCommandLine, OptionsAndVersions) {
  CommandLine c = ParseCommandLine({"-stop", "-start"});
  EXPECT_TRUE(c.stop && c.start && !c.invalid);
  EXPECT_TRUE(ParseCommandLine({"-start", "-stop"}).invalid);
  EXPECT_TRUE(ParseCommandLine({"console"}).invalid);
  EXPECT_TRUE(ParseCommandLine({"/CONSOLE"}).console);
  EXPECT_TRUE(ParseCommandLine({"-clean", "-bogus"}).clean);
  struct Case {
    const char* installed;
    bool ok;
  } const kCases[] = {{"07.20", true}, {"07.30", true}, {"08.00", true},   {"07.10", false},
                      {"7.2", true},   {"0720", false}, {"1234.5", false}, {"07.x", false}};
  for (const auto& k : kCases) EXPECT_EQ(VersionSatisfies(k.installed, "07.20"), k.ok) << k.installed;
}

// Both schedule plug-ins link the data file library, each its own copy, and
// each copy starts the library on first use. Two engines opening their
// files at once started it twice on two threads and the service failed to
// start ("cannot register existing type"): loading the plug-ins starts it
// once, before any of them runs.
class PluginModules : public tvtest::MachineRootTest {};

TEST_F(PluginModules, LoadingStartsTheDataFileLibraryBeforeAnyPlugInRuns) {
  const std::string product = platform::kProductKey;
  {
    platform::RegKey k;
    ASSERT_EQ(k.Create(platform::RegRoot::LocalMachine, product + "\\" + kPluginKey), 0u);
    ASSERT_EQ(k.SetString("Plan", "tvplanlib.dll"), 0u);
    ASSERT_EQ(k.SetString("Event", "tvplanevent.dll"), 0u);
  }
  CTvssDLLs dlls;
  ASSERT_FALSE(BinDir().empty()) << "TAVO_BIN_DIR names the build's program folder";
  dlls.SetLibraryFolder(BinDir());
  TvssProductInfo info{};
  std::memcpy(info.product_key, product.data(), std::min(product.size(), sizeof info.product_key));
  ASSERT_EQ(dlls.LoadAll(info), 0u);
  EXPECT_EQ(dlls.size(), 2u);
  for (const char* type : {"GsfInputMemory", "GsfInfileMSOle", "GsfOutputStdio", "GsfOutfileMSOle"})
    EXPECT_NE(g_type_from_name(type), 0u) << type;
}

}  // namespace
}  // namespace tvss
