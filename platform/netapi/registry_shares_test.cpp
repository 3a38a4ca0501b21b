// The share table in the machine's registry, and path resolution through it.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"
#include "platform/registry/registry.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace platform {
namespace {

// Runs the overloads that use the machine's registry, with the computer name fixed to HOST1 and
// one shared folder prepared.
class RegistryShares : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ::setenv("TAVO_COMPUTER_NAME", "HOST1", 1);
    data_ = tmp() + "/data";
    ASSERT_TRUE(MakeDirs(data_ + "/out"));
  }
  void TearDown() override {
    ::unsetenv("TAVO_COMPUTER_NAME");
    // The resolver is set for the process, not for the fixture, so it would otherwise stay in
    // place for later tests.
    SetShareResolver(nullptr);
    MachineRootTest::TearDown();
  }
  std::string data_;
};

// Adds shares both through the calls and directly through the registry, then uses them for path
// conversion, so both sides must agree on the stored form.
TEST_F(RegistryShares, TableLivesUnderTheSharesKey) {
  TV_REQUIRE(::geteuid() == 0) << "changing the share table needs an administrator";
  std::vector<ShareInfo> list;
  ASSERT_EQ(NetShareEnum("", &list), ERROR_SUCCESS) << "no key yet: no shares";
  EXPECT_TRUE(list.empty());

  ShareInfo s;
  s.name = "DATA";
  s.path = data_;
  s.remark = "job output";
  ASSERT_EQ(NetShareAdd("", s), ERROR_SUCCESS);
  // The same share under another case: the name must count as taken.
  s.name = "data";
  EXPECT_EQ(NetShareAdd("", s), NERR_DuplicateShare);

  // Reads the value back without the share code, which shows where it lives, its type and its
  // exact bytes.
  RegKey key;
  ASSERT_EQ(key.Open(RegRoot::LocalMachine, kSharesKey), ERROR_SUCCESS);
  DWORD type = 0;
  std::string stored;
  ASSERT_EQ(key.QueryValue("DATA", &type, &stored), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(stored, EncodeShareValue({"DATA", data_, "job output"}));

  // A share written by another tool: only its "Path=" entry matters.
  RegKey w;
  ASSERT_EQ(w.Create(RegRoot::LocalMachine, kSharesKey), ERROR_SUCCESS);
  // Built from counted pieces because of the NULs: 7 bytes of "Remark=", one NUL and 5 of "Path="
  // make 13. The empty remark must not be taken for the end of the list, as its entry still has
  // the text "Remark=".
  std::string other = std::string("Remark=\0Path=", 13) + data_ + "/out" + std::string("\0Type=0\0\0", 9);
  ASSERT_EQ(w.SetValue("OUT", REG_MULTI_SZ, other.data(), static_cast<DWORD>(other.size())), ERROR_SUCCESS);

  ASSERT_EQ(NetShareEnum("", &list), ERROR_SUCCESS);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "DATA");
  EXPECT_EQ(list[1].name, "OUT");
  EXPECT_EQ(list[1].path, data_ + "/out");

  std::string unc, local;
  // DATA covers this file too, but OUT has the longer folder and wins.
  ASSERT_TRUE(LocalPathToShare(data_ + "/out/job.txt", &unc));
  EXPECT_EQ(unc, "\\\\HOST1\\OUT\\job.txt");
  ASSERT_TRUE(ShareToLocalPath("\\\\host1\\data\\out\\job.txt", &local));
  EXPECT_EQ(local, data_ + "/out/job.txt");

  // From here on ToLocalPath answers share paths from the table filled above.
  InstallShareResolver();
  struct Case {
    const char* path;
    DWORD result;
    std::string local;
  };
  const Case kCases[] = {
      {"\\\\HOST1\\DATA\\out\\x.log", ERROR_SUCCESS, data_ + "/out/x.log"},
      {"\\\\localhost\\Out\\x.log", ERROR_SUCCESS, data_ + "/out/x.log"},
      {"\\\\HOST1\\NOPE\\x.log", ERROR_BAD_NET_NAME, ""},
      {"\\\\OTHERHOST\\DATA\\x.log", ERROR_BAD_NETPATH, ""},
      // The hidden share of the root, for an administrator (this test's
      // root); no drive table gives D$ a folder.
      {"\\\\HOST1\\C$\\srv\\x.log", ERROR_SUCCESS, "/srv/x.log"},
      {"\\\\host1\\c$\\", ERROR_SUCCESS, "/"},
      {"\\\\HOST1\\D$\\x.log", ERROR_BAD_NET_NAME, ""},
      {"\\\\HOST1\\CC$\\x.log", ERROR_BAD_NET_NAME, ""},
  };
  for (const auto& c : kCases) {
    std::string got;
    EXPECT_EQ(ToLocalPath(c.path, &got), c.result) << c.path;
    // The local path is compared only on success; the test makes no claim about it after an error.
    if (c.result == ERROR_SUCCESS) {
      EXPECT_EQ(got, c.local) << c.path;
    }
  }

  ShareInfo info;
  ASSERT_EQ(NetShareDel("", "Data"), ERROR_SUCCESS);
  EXPECT_EQ(NetShareGetInfo("", "DATA", &info), NERR_NetNameNotFound);
  EXPECT_EQ(NetShareDel("", "DATA"), NERR_NetNameNotFound);
}

// Adds a share as root, then repeats a read, an add and a delete as an ordinary user in a child
// process.
TEST_F(RegistryShares, PlainUsersReadButMayNotChangeTheTable) {
  passwd* pw = ::getpwnam("tavouser");
  TV_REQUIRE(::geteuid() == 0 && pw != nullptr) << "needs root and the user tavouser";
  ShareInfo s;
  s.name = "DATA";
  s.path = data_;
  ASSERT_EQ(NetShareAdd("", s), ERROR_SUCCESS);
  // The child must be able to reach data_. Otherwise NetShareAdd would fail at its folder check
  // with NERR_UnknownDevDir, before the registry could refuse the write.
  ASSERT_EQ(::chmod(tmp().c_str(), 0755), 0);
  // Root cannot be regained after setuid, so the change of user is confined to a child.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because setgid needs the rights that setuid gives up. The child
    // reports by exit code, since a failed EXPECT would be recorded in its own memory only, and
    // _exit skips the test program's normal shutdown.
    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(100);
    std::string local;
    if (!ShareToLocalPath("\\\\HOST1\\DATA\\f", &local) || local != data_ + "/f") ::_exit(101);
    ShareInfo more;
    more.name = "MORE";
    more.path = data_;
    if (NetShareAdd("", more) != ERROR_ACCESS_DENIED) ::_exit(102);
    if (NetShareDel("", "DATA") != ERROR_ACCESS_DENIED) ::_exit(103);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this must hold before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "100 setuid, 101 read, 102 add, 103 delete";
}

}  // namespace
}  // namespace platform
