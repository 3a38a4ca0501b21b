// Two machines as network namespaces, each with its own root and hostd.
#include <pwd.h>
#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/hostlink/client.h"
#include "platform/hostlink/transport.h"
#include "platform/mailslot/mailslot.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/registry.h"
#include "platform/auth/auth.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "tests/support/machine_root.h"
#include "tests/support/netns.h"
#include "tests/support/require.h"

namespace hostd {
namespace {

class TwoMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = tvtest::NetnsUnavailableReason();
    TV_REQUIRE(why.empty()) << why;
    std::string c;
    TV_REQUIRE(platform::MakeCredential("probe", &c).ok()) << "munged is not running";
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
  TV_REQUIRE(plain != nullptr) << "user tavouser is missing (scripts/daemons start-test-deps)";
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

// Both machines with hostd, this process on machine A with the remote
// transports installed.
class TwoHostdTest : public TwoMachineTest {
 protected:
  void SetUp() override {
    TwoMachineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(machines_.StartHostd(0, &error)) << error;
    ASSERT_TRUE(machines_.StartHostd(1, &error)) << error;
    InstallRemoteTransports();
  }

  // Sends each message over an open message pipe and reads the answers.
  static int Exchange(const std::string& path, const std::vector<std::string>& messages,
                      std::vector<std::string>* answers) {
    platform::NamedPipe pipe;
    const DWORD access = platform::kPipeAccessRead | platform::kPipeAccessWrite;
    DWORD rc = platform::OpenNamedPipe(path, access, 0, &pipe);
    // Every instance busy (the server is between two clients): wait on the
    // other machine for a free one, as pipe clients do, and open again.
    for (int tries = 0; rc == platform::ERROR_PIPE_BUSY && tries < 10; ++tries) {
      rc = platform::WaitNamedPipe(path, 10000);
      if (rc == 0) rc = platform::OpenNamedPipe(path, access, 0, &pipe);
    }
    if (rc != 0) return static_cast<int>(rc % 200 + 20);
    if (pipe.SetReadMode(platform::PIPE_READMODE_MESSAGE) != 0) return 2;
    std::string buf(300000, '\0');
    for (const std::string& m : messages) {
      DWORD n = 0;
      if (pipe.Write(m.data(), static_cast<DWORD>(m.size()), &n) != 0) return 3;
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
      DWORD n = 0;
      if (pipe.Read(buf.data(), static_cast<DWORD>(buf.size()), &n) != 0) return 4;
      answers->push_back(buf.substr(0, n));
    }
    return 0;
  }
};

TEST_F(TwoHostdTest, MessagePipeClientReachesAServerOnTheOtherMachineAsItsRealUser) {
  std::string error;
  ASSERT_TRUE(machines_.StartReady(
      1, {std::string(std::getenv("TAVO_BIN_DIR")) + "/tvnetns_peer", "--ready-fd", "3", "pipe-echo", "tvecho"},
      &error))
      << error;
  ASSERT_TRUE(machines_.Enter(0, &error)) << error;

  // Messages keep their boundaries across the machines, a long one too.
  const std::vector<std::string> messages = {"first", std::string(100000, 'L'), "third"};
  std::vector<std::string> answers;
  ASSERT_EQ(Exchange("\\\\MACHB\\pipe\\tvecho", messages, &answers), 0);
  ASSERT_EQ(answers.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(answers[i], "root|MACHA|" + messages[i]);

  // Mailslot messages to the other machine, by name and by broadcast.
  for (const char* to : {"\\\\MACHB\\mailslot\\tvecho", "\\\\*\\mailslot\\tvecho"}) {
    SCOPED_TRACE(to);
    platform::MailslotWriter writer;
    ASSERT_EQ(platform::OpenMailslot(to, &writer), 0u);
    std::string note = std::string("note to ") + to;
    DWORD written = 0;
    ASSERT_EQ(writer.Write(note.data(), static_cast<DWORD>(note.size()), &written), 0u);
    answers.clear();
    ASSERT_EQ(Exchange("\\\\MACHB\\pipe\\tvecho", {"mailslot?"}, &answers), 0);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], "mailslot:" + note);
  }

  // A plain user's open reaches the server as that user.
  TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "user tavouser is missing";
  int code = machines_.RunAs(0, "tavouser", [] {
    InstallRemoteTransports();
    std::vector<std::string> got;
    int rc = Exchange("\\\\MACHB\\pipe\\tvecho", {"mine"}, &got);
    if (rc != 0) return rc;
    return got.size() == 1 && got[0] == "tavouser|MACHA|mine" ? 0 : 5;
  });
  EXPECT_EQ(code, 0);

  // A pipe that does not exist there, and a machine without hostd.
  platform::NamedPipe none;
  EXPECT_EQ(platform::OpenNamedPipe("\\\\MACHB\\pipe\\nosuch", platform::kPipeAccessRead, 0,
                                    &none),
            platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(TwoHostdTest, RemoteRegistryReadsForAllWritesForAdministratorsOnly) {
  // Seed machine B's registry on machine B.
  int seeded = machines_.RunAs(1, "", [] {
    platform::RegKey k;
    if (k.Create(platform::RegRoot::LocalMachine, "SOFTWARE\\TvRemote") != 0) return 1;
    if (k.SetString("Where", "on B") != 0) return 2;
    return platform::RegKey().Create(k, "Child") == 0 ? 0 : 3;
  });
  ASSERT_EQ(seeded, 0);
  std::string error;
  ASSERT_TRUE(machines_.Enter(0, &error)) << error;

  platform::RegKey hklm;
  ASSERT_EQ(platform::ConnectRegistry("\\\\MACHB", platform::RegRoot::LocalMachine, &hklm), 0u);
  platform::RegKey key;
  ASSERT_EQ(key.Open(hklm, "SOFTWARE\\TvRemote", platform::KEY_ALL_ACCESS), 0u);
  std::string text;
  EXPECT_EQ(key.GetString("Where", &text), 0u);
  EXPECT_EQ(text, "on B");
  std::string child;
  EXPECT_EQ(key.EnumKey(0, &child), 0u);
  EXPECT_EQ(child, "Child");
  EXPECT_EQ(key.EnumKey(1, &child), platform::ERROR_NO_MORE_ITEMS);
  // The administrator (root) writes; the value is on B, not on A.
  ASSERT_EQ(key.SetDword("Count", 7), 0u);
  platform::RegKey local;
  EXPECT_EQ(local.Open(platform::RegRoot::LocalMachine, "SOFTWARE\\TvRemote"),
            platform::ERROR_FILE_NOT_FOUND);

  TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "user tavouser is missing";
  int code = machines_.RunAs(0, "tavouser", [] {
    InstallRemoteTransports();
    platform::RegKey root, k;
    if (platform::ConnectRegistry("MACHB", platform::RegRoot::LocalMachine, &root) != 0) return 10;
    if (k.Open(root, "SOFTWARE\\TvRemote", platform::KEY_WRITE) != platform::ERROR_ACCESS_DENIED) {
      return 11;
    }
    if (k.Open(root, "SOFTWARE\\TvRemote", platform::KEY_READ) != 0) return 12;
    DWORD count = 0;
    if (k.GetDword("Count", &count) != 0 || count != 7) return 13;
    if (k.SetDword("Count", 8) != platform::ERROR_ACCESS_DENIED) return 14;
    if (k.DeleteValue("Where") != platform::ERROR_ACCESS_DENIED) return 15;
    return 0;
  });
  EXPECT_EQ(code, 0);
  DWORD count = 0;
  EXPECT_EQ(key.GetDword("Count", &count), 0u);
  EXPECT_EQ(count, 7u);  // the refused write changed nothing
}

}  // namespace
}  // namespace hostd
