// Two machines as network namespaces, each with its own root and hostd.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/auth/auth.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/hostlink/client.h"
#include "platform/hostlink/transport.h"
#include "platform/mailslot/mailslot.h"
#include "platform/netapi/netapi.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/registry.h"
#include "platform/share/share_file.h"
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
    // The credential itself is not used; making one here reports a missing munged by name instead
    // of as failed calls later.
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
    // A transport error comes first, then the status hostd put in the reply; in both cases
    // computer and user are left as they were.
    if (e != 0 || reply.status != 0) return e != 0 ? e : reply.status;
    BodyReader r(reply.body);
    *computer = r.Bytes();
    *user = r.Bytes();
    // Checked once after both reads, so a short body gives ERROR_INVALID_DATA although the outputs
    // have been assigned.
    return r.ok() ? 0 : platform::ERROR_INVALID_DATA;
  }

  // Declared before machines_, so it is destroyed after it and the directory object outlives the
  // machines created in its path.
  tvtest::TempDir dir_;
  tvtest::TwoMachines machines_;
};

// Covers name resolution from machine A and, through the who-am-I call, the identity that hostd
// reports in both directions.
TEST_F(TwoMachineTest, EachMachineReachesTheOthersHostdByName) {
  std::string error;
  ASSERT_TRUE(machines_.StartHostd(0, &error)) << error;
  ASSERT_TRUE(machines_.StartHostd(1, &error)) << error;
  // The name checks below depend on this step: they ask which machine the process itself is on.
  ASSERT_TRUE(machines_.Enter(0, &error)) << error;
  EXPECT_EQ(platform::ComputerName(), "MACHA");
  EXPECT_FALSE(platform::IsOwnMachineName("MACHB"));
  EXPECT_FALSE(platform::IsOwnMachineName("10.250.0.2"));
  EXPECT_TRUE(platform::IsOwnMachineName("10.250.0.1"));

  struct Case {
    const char* target;
    const char* computer;
  };
  // Different spellings of one machine must all give "MACHB", which shows that the name comes from
  // the answering hostd and is not the target echoed back. The last case has machine A call
  // itself.
  const Case kCases[] = {
      {"MACHB", "MACHB"}, {"machb", "MACHB"}, {"\\\\MACHB", "MACHB"}, {"10.250.0.2", "MACHB"}, {"MACHA", "MACHA"}};
  for (const Case& c : kCases) {
    std::string computer, user;
    ASSERT_EQ(WhoAmI(c.target, &computer, &user), 0u) << c.target;
    EXPECT_EQ(computer, c.computer) << c.target;
    EXPECT_EQ(user, "root") << c.target;
  }

  // A plain user on machine B is known to machine A's hostd as that user.
  passwd* plain = ::getpwnam("tavouser");
  TV_REQUIRE(plain != nullptr) << "user tavouser is missing (scripts/daemons start-test-deps)";
  // The lambda reports through its return value: 10 for a failed call, 11 for the wrong computer,
  // 12 for the wrong user.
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
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the code below would go on with machines that were not created.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(machines_.StartHostd(0, &error)) << error;
    ASSERT_TRUE(machines_.StartHostd(1, &error)) << error;
    // The tests call Enter(0) themselves, which lets them seed machine B or start a peer there
    // first.
    InstallRemoteTransports();
  }

  // Sends each message over an open message pipe and reads the answers.
  static int Exchange(const std::string& path, const std::vector<std::string>& messages,
                      std::vector<std::string>* answers) {
    // Returns 0 on success, 2 to 4 for a failed mode change, write or read, and 20 or more when
    // the pipe could not be opened.
    platform::NamedPipe pipe;
    const DWORD access = platform::kPipeAccessRead | platform::kPipeAccessWrite;
    DWORD rc = platform::OpenNamedPipe(path, access, 0, &pipe);
    // Every instance busy (the server is between two clients): wait on the
    // other machine for a free one, as pipe clients do, and open again.
    for (int tries = 0; rc == platform::ERROR_PIPE_BUSY && tries < 10; ++tries) {
      rc = platform::WaitNamedPipe(path, 10000);
      if (rc == 0) rc = platform::OpenNamedPipe(path, access, 0, &pipe);
    }
    // Folds the status into 20 to 219, which keeps it below 256 and apart from the small step
    // codes; a status of 231 becomes 51.
    if (rc != 0) return static_cast<int>(rc % 200 + 20);
    // Without message mode a read could return bytes of two adjacent messages together, and the
    // boundaries could not be checked.
    if (pipe.SetReadMode(platform::PIPE_READMODE_MESSAGE) != 0) return 2;
    // Larger than the longest answer expected here, 100011 bytes, so one read can take a whole
    // message.
    std::string buf(300000, '\0');
    // Everything is written before the first answer is read, so several messages can be under way
    // at once and must still stay apart.
    for (const std::string& m : messages) {
      DWORD n = 0;
      if (pipe.Write(m.data(), static_cast<DWORD>(m.size()), &n) != 0) return 3;
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
      DWORD n = 0;
      if (pipe.Read(buf.data(), static_cast<DWORD>(buf.size()), &n) != 0) return 4;
      // Answers are appended, so a caller that reuses the vector has to clear it first.
      answers->push_back(buf.substr(0, n));
    }
    return 0;
  }
};

// The peer on machine B answers each pipe message with user, computer and the text, and answers
// "mailslot?" with the note it received. One pipe thus shows both the caller's identity and what
// arrived by mailslot.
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
  // The "root|MACHA|" prefix adds 11 bytes, so the long answer is 100011 bytes and must arrive as
  // one message.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(answers[i], "root|MACHA|" + messages[i]);

  // Mailslot messages to the other machine, by name and by broadcast.
  for (const char* to : {"\\\\MACHB\\mailslot\\tvecho", "\\\\*\\mailslot\\tvecho"}) {
    SCOPED_TRACE(to);
    platform::MailslotWriter writer;
    ASSERT_EQ(platform::OpenMailslot(to, &writer), 0u);
    // The target is part of the text, so the broadcast round cannot pass on the note left by the
    // named one.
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
    // 5 is a value Exchange does not return, so a wrong answer can be told from a failed exchange.
    return got.size() == 1 && got[0] == "tavouser|MACHA|mine" ? 0 : 5;
  });
  EXPECT_EQ(code, 0);

  // A pipe that does not exist there, and a machine without hostd.
  platform::NamedPipe none;
  // Machine B answers this time, so the status is about the missing pipe and not about the network
  // path.
  EXPECT_EQ(platform::OpenNamedPipe("\\\\MACHB\\pipe\\nosuch", platform::kPipeAccessRead, 0, &none),
            platform::ERROR_FILE_NOT_FOUND);
}

// Root on machine A creates "Count" through the remote key; the plain user must then be able to
// read it but not change it. The order matters, as the user's part expects to find 7.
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
  // One child was seeded, so index 1 is already past the end.
  EXPECT_EQ(key.EnumKey(1, &child), platform::ERROR_NO_MORE_ITEMS);
  // The administrator (root) writes; the value is on B, not on A.
  ASSERT_EQ(key.SetDword("Count", 7), 0u);
  platform::RegKey local;
  // The key is absent from machine A's own registry, which proves that the calls above went to B.
  EXPECT_EQ(local.Open(platform::RegRoot::LocalMachine, "SOFTWARE\\TvRemote"), platform::ERROR_FILE_NOT_FOUND);

  TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "user tavouser is missing";
  int code = machines_.RunAs(0, "tavouser", [] {
    InstallRemoteTransports();
    platform::RegKey root, k;
    if (platform::ConnectRegistry("MACHB", platform::RegRoot::LocalMachine, &root) != 0) return 10;
    // Write access is refused at the open. The key is then opened for reading, and writes through
    // that handle must be refused too.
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
  // Read through root's handle, still open since before the user's attempts.
  DWORD count = 0;
  EXPECT_EQ(key.GetDword("Count", &count), 0u);
  EXPECT_EQ(count, 7u);  // the refused write changed nothing
}

// The files lie in a directory this process can also reach directly, so results of share calls are
// checked against the file system. Root does the general operations first, then the plain user
// tries what the file modes allow and forbid.
TEST_F(TwoHostdTest, ShareFilesOfTheOtherMachineAreReachedWithTheCallersRights) {
  // Share OUT of machine B, with a file only root may read and a folder of
  // the plain user.
  TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "user tavouser is missing";
  passwd* pw = ::getpwnam("tavouser");
  // getpwnam returns static storage that a later call may overwrite, so the ids are copied out at
  // once.
  const uid_t plain_uid = pw->pw_uid;
  const gid_t plain_gid = pw->pw_gid;
  // The plain user must be able to pass through the temporary directory; otherwise even the reads
  // that should succeed would be refused.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string folder = dir_.path() + "/bshare";
  ASSERT_TRUE(platform::MakeDirs(folder + "/mine", 0755));
  // Only this subfolder belongs to the plain user; the share's top folder does not, and its mode
  // of 0755 gives others no write access.
  ASSERT_EQ(::chown((folder + "/mine").c_str(), plain_uid, plain_gid), 0);
  int seeded = machines_.RunAs(1, "", [folder] {
    platform::ShareInfo share;
    share.name = "OUT";
    share.path = folder;
    return static_cast<int>(platform::NetShareAdd("", share));
  });
  ASSERT_EQ(seeded, 0);
  {
    // The "e" opens the file close-on-exec, so programs started later do not inherit it.
    std::FILE* f = std::fopen((folder + "/secret").c_str(), "we");
    ASSERT_NE(f, nullptr);
    std::fputs("root only", f);
    std::fclose(f);
    // An explicit chmod sets the mode whatever the umask was.
    ASSERT_EQ(::chmod((folder + "/secret").c_str(), 0600), 0);
  }
  std::string error;
  ASSERT_TRUE(machines_.Enter(0, &error)) << error;

  using platform::WriteMode;
  const std::string dat = "\\\\MACHB\\OUT\\NoDspJob.dat";
  platform::FileStatus st;
  EXPECT_EQ(platform::ShareFileStatus(dat, &st), platform::ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(platform::WriteShareFile(dat, "0000000007\r\n", WriteMode::kReplace, &st), 0u);
  // Ten digits plus CR and LF.
  EXPECT_EQ(st.size, 12u);
  EXPECT_EQ(::access((folder + "/NoDspJob.dat").c_str(), F_OK), 0) << "the file is on machine B";
  ASSERT_EQ(platform::CopyShareFile(dat, "\\\\machb\\OUT\\NoDspJob.bak", false), 0u);
  std::string data;
  ASSERT_EQ(platform::ReadShareFile("\\\\MACHB\\OUT\\NoDspJob.bak", &data), 0u);
  EXPECT_EQ(data, "0000000007\r\n");
  platform::FileStatus again;
  ASSERT_EQ(platform::ShareFileStatus(dat, &again), 0u);
  // The status filled in by the write must match a later query, so a caller can keep it to detect
  // changes.
  EXPECT_EQ(again.mtime_ns, st.mtime_ns);
  // A file larger than one request goes and comes back in pieces.
  std::string big(2500000, 'b');
  // Puts a digit at every 4096th byte so that pieces joined in the wrong order show up: offset 0
  // holds '0', 4096 holds '6', 8192 holds '2'.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('0' + i % 10);
  ASSERT_EQ(platform::WriteShareFile("\\\\MACHB\\OUT\\big.tmp", big, WriteMode::kReplace), 0u);
  ASSERT_EQ(platform::ReadShareFile("\\\\MACHB\\OUT\\big.tmp", &data, &st), 0u);
  // Compared as a bool so that a failure prints the size and not two strings of 2.5 million bytes.
  EXPECT_TRUE(data == big) << data.size();
  EXPECT_EQ(st.size, big.size());
  ASSERT_EQ(platform::ReadShareFileAt("\\\\MACHB\\OUT\\big.tmp", 4096, 3, &data), 0u);
  // The three bytes are "6bb", so a read that ignored the offset would return "0bb" and fail.
  EXPECT_EQ(data, big.substr(4096, 3));
  EXPECT_EQ(platform::DeleteShareFile("\\\\MACHB\\OUT\\big.tmp"), 0u);
  EXPECT_EQ(platform::DeleteShareFile("\\\\MACHB\\OUT\\big.tmp"), platform::ERROR_FILE_NOT_FOUND);
  // Three failures that callers must be able to tell apart: an unknown share, a path that climbs
  // out of the share, and an unknown machine.
  EXPECT_EQ(platform::ReadShareFile("\\\\MACHB\\NOSHARE\\x", &data), platform::ERROR_BAD_NET_NAME);
  EXPECT_EQ(platform::ReadShareFile("\\\\MACHB\\OUT\\..\\x", &data), platform::ERROR_ACCESS_DENIED);
  EXPECT_EQ(platform::ReadShareFile("\\\\MACHZ\\OUT\\x", &data), platform::ERROR_BAD_NETPATH);

  int code = machines_.RunAs(0, "tavouser", [] {
    std::string got;
    if (platform::ReadShareFile("\\\\MACHB\\OUT\\secret", &got) != platform::ERROR_ACCESS_DENIED) return 10;
    if (platform::ReadShareFile("\\\\MACHB\\OUT\\NoDspJob.dat", &got) != 0 || got != "0000000007\r\n") return 11;
    if (platform::WriteShareFile("\\\\MACHB\\OUT\\NoDspJob.dat", "x", WriteMode::kReplace) !=
        platform::ERROR_ACCESS_DENIED)
      return 12;
    // kCreateNew suits a file that does not exist yet, in the one folder this user owns.
    if (platform::WriteShareFile("\\\\MACHB\\OUT\\mine\\list.dat", "0000000001\r\n", WriteMode::kCreateNew) != 0)
      return 13;
    return 0;
  });
  EXPECT_EQ(code, 0);
  struct stat made {};
  ASSERT_EQ(::stat((folder + "/mine/list.dat").c_str(), &made), 0);
  // The new file belongs to the caller and not to root, so the remote user's identity reached the
  // file system.
  EXPECT_EQ(made.st_uid, plain_uid);
}

}  // namespace
}  // namespace hostd
