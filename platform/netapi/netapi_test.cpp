/*
 * Runs the account, group, server, domain, transport and share calls and compares their answers
 * with known facts. The account tests read the machine's real user and group database, so some of
 * them need the test accounts, while the share tests work on an in-memory table built afresh for
 * each test. Tests that depend on the machine's name fix it through an environment variable, which
 * the calls must pick up at run time. The share tests convert paths in both directions and also
 * look at the raw stored bytes, since other programs may read or write that form.
 */
#include "platform/netapi/netapi.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace platform {
namespace {

bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// getpwnam answers null for an unknown name. Both accounts are needed: one is expected in the
// group tavoadm, the other outside it.
bool TestAccountsPresent() { return ::getpwnam("tavoadmin") != nullptr && ::getpwnam("tavouser") != nullptr; }

// The full list is the reference: each account in it is looked up again in the system database,
// and its login shell decides whether the filtered list should hold it.
TEST(Users, EnumerationHoldsRootAndOnlyLogonAccountsWhenFiltered) {
  std::vector<NetUser> all, normal;
  ASSERT_EQ(NetUserEnum("", FILTER_ALL_ACCOUNTS, &all), ERROR_SUCCESS);
  ASSERT_EQ(NetUserEnum("", FILTER_NORMAL_ACCOUNT, &normal), ERROR_SUCCESS);
  auto find = [](const std::vector<NetUser>& list, const std::string& name) {
    return std::find_if(list.begin(), list.end(), [&](const NetUser& u) { return u.name == name; });
  };
  // The iterator points into normal, which must not change while root is in use.
  auto root = find(normal, "root");
  ASSERT_NE(root, normal.end());
  EXPECT_TRUE(root->administrator);
  EXPECT_EQ(root->uid, 0u);
  EXPECT_LE(normal.size(), all.size());
  for (const auto& u : all) {
    passwd* pw = ::getpwnam(u.name.c_str());
    ASSERT_NE(pw, nullptr) << u.name;
    std::string shell = pw->pw_shell;
    // With no '/' in the shell, find_last_of gives npos, and npos + 1 wraps to 0, so the whole
    // text is the base name. "/usr/sbin/nologin" gives "nologin", and an empty shell gives "",
    // which counts as a logon account.
    std::string base = shell.substr(shell.find_last_of('/') + 1);
    bool nologin = base == "nologin" || base == "false" || base == "sync";
    // Comparing the two truth values checks both directions at once: a nologin account in the
    // filtered list fails, and so does a logon account left out of it.
    EXPECT_EQ(find(normal, u.name) == normal.end(), nologin) << u.name << " " << shell;
  }
}

// Names are asked in mixed case, but the answer must carry the spelling of the account database,
// because callers may hand it on to case-sensitive system calls.
TEST(Users, LookUpsIgnoreCaseAndAnswerTheStoredName) {
  TV_REQUIRE(TestAccountsPresent()) << "needs the test accounts (scripts/daemons start-test-deps)";
  struct Case {
    const char* asked;
    const char* name;
    bool administrator;
  };
  const Case kCases[] = {
      {"ROOT", "root", true},
      {"TavoAdmin", "tavoadmin", true},
      {"tavouser", "tavouser", false},
      {"TAVOUSER", "tavouser", false},
  };
  for (const auto& c : kCases) {
    NetUser u;
    ASSERT_EQ(NetUserGetInfo("", c.asked, &u), ERROR_SUCCESS) << c.asked;
    EXPECT_EQ(u.name, c.name);
    EXPECT_EQ(u.administrator, c.administrator) << c.asked;
  }
  NetUser u;
  EXPECT_EQ(NetUserGetInfo("", "tavo-no-such-user", &u), NERR_UserNotFound);
  NetGroup g;
  ASSERT_EQ(NetGroupGetInfo("", "TAVOADM", &g), ERROR_SUCCESS);
  EXPECT_EQ(g.name, "tavoadm");
  EXPECT_EQ(NetGroupGetInfo("", "tavo-no-such-group", &g), NERR_GroupNotFound);
}

// Membership is asked from the user's side, from the group's side and as a yes/no question, and
// the three must agree for the same pairs of names.
TEST(Groups, MembershipBothWays) {
  TV_REQUIRE(TestAccountsPresent()) << "needs the test accounts (scripts/daemons start-test-deps)";
  std::vector<std::string> groups;
  ASSERT_EQ(NetUserGetGroups("", "TavoAdmin", &groups), ERROR_SUCCESS);
  // Stops the test before groups[0] would read from an empty vector.
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups[0], "tavoadmin") << "the primary group comes first";
  EXPECT_TRUE(Contains(groups, "tavoadm"));
  // The vector still holds tavoadm from the call above, so the check below also proves that the
  // call replaces the old content instead of appending to it.
  ASSERT_EQ(NetUserGetLocalGroups("", "tavouser", &groups), ERROR_SUCCESS);
  EXPECT_FALSE(Contains(groups, "tavoadm"));

  std::vector<std::string> members;
  ASSERT_EQ(NetGroupGetUsers("", "TavoAdm", &members), ERROR_SUCCESS);
  EXPECT_TRUE(Contains(members, "tavoadmin"));
  EXPECT_FALSE(Contains(members, "tavouser"));
  // A group's own member list often leaves out users who have it as their primary group, so root
  // is found here only when primary group ids are counted too.
  ASSERT_EQ(NetLocalGroupGetMembers("", "root", &members), ERROR_SUCCESS);
  EXPECT_TRUE(Contains(members, "root")) << "members by primary group count";
  EXPECT_EQ(NetGroupGetUsers("", "tavo-no-such-group", &members), NERR_GroupNotFound);
  EXPECT_EQ(NetUserGetGroups("", "tavo-no-such-user", &groups), NERR_UserNotFound);

  EXPECT_TRUE(IsUserInGroup("TAVOADMIN", "tavoADM"));
  EXPECT_FALSE(IsUserInGroup("tavouser", "tavoadm"));
  // An unknown user is a plain false here, whereas NetUserGetGroups above reports it as an error.
  EXPECT_FALSE(IsUserInGroup("tavo-no-such-user", "tavoadm"));

  std::vector<NetGroup> all;
  ASSERT_EQ(NetGroupEnum("", &all), ERROR_SUCCESS);
  auto has = [&](const char* n) {
    return std::any_of(all.begin(), all.end(), [&](const NetGroup& g) { return g.name == n; });
  };
  EXPECT_TRUE(has("root"));
  EXPECT_TRUE(has("tavoadm"));
}

// An empty server, ".", and the machine's name with or without leading backslashes all mean this
// machine. Other names and addresses are refused, not contacted.
TEST(Servers, OwnNamesAnswerOthersAreRefused) {
  ::setenv("TAVO_COMPUTER_NAME", "HOST1", 1);
  struct Case {
    const char* server;
    DWORD result;
  };
  const Case kCases[] = {
      {"", ERROR_SUCCESS},  {"\\\\HOST1", ERROR_SUCCESS},         {"host1", ERROR_SUCCESS},
      {".", ERROR_SUCCESS}, {"\\\\OTHERHOST", ERROR_BAD_NETPATH}, {"192.0.2.77", ERROR_BAD_NETPATH},
  };
  // The loop uses EXPECT only, so a failing case does not return early and the variable set above
  // is still removed for the tests that follow.
  for (const auto& c : kCases) {
    std::vector<NetGroup> groups;
    EXPECT_EQ(NetGroupEnum(c.server, &groups), c.result) << c.server;
    NetUser u;
    // root is an account on this machine, so the result depends on the server name alone.
    EXPECT_EQ(NetUserGetInfo(c.server, "root", &u), c.result) << c.server;
  }
  ::unsetenv("TAVO_COMPUTER_NAME");
}

// With no domain configured, the computer name serves as the domain. A configured one is answered
// in upper case and matched without case, so "corp" is reported as "CORP" and "Corp" is accepted.
TEST(Domain, ThisMachineIsItsOwnDomainUnlessConfigured) {
  ::setenv("TAVO_COMPUTER_NAME", "HOST1", 1);
  ::unsetenv("TAVO_DOMAIN_NAME");
  EXPECT_EQ(DomainName(), "HOST1");
  WorkstationInfo w;
  ASSERT_EQ(NetWkstaGetInfo("", &w), ERROR_SUCCESS);
  EXPECT_EQ(w.computer_name, "HOST1");
  EXPECT_EQ(w.domain, "HOST1");
  ::setenv("TAVO_DOMAIN_NAME", "corp", 1);
  // The first call answered HOST1 in this same process, so a domain name cached at that point
  // would fail here.
  EXPECT_EQ(DomainName(), "CORP");
  struct Case {
    const char* domain;
    DWORD result;
  };
  const Case kCases[] = {{"", ERROR_SUCCESS}, {"Corp", ERROR_SUCCESS}, {"ELSEWHERE", NERR_DCNotFound}};
  for (const auto& c : kCases) {
    std::string dc;
    EXPECT_EQ(NetGetDCName("", c.domain, &dc), c.result) << c.domain;
    // The controller's name is checked only on success; for a domain not found, the test makes no
    // demand on dc.
    if (c.result == ERROR_SUCCESS) {
      EXPECT_EQ(dc, "\\\\HOST1");
    }
    EXPECT_EQ(NetGetAnyDCName("", c.domain, &dc), c.result) << c.domain;
  }
  ::unsetenv("TAVO_DOMAIN_NAME");
  ::unsetenv("TAVO_COMPUTER_NAME");
}

TEST(Transports, HostNameFirstNoDuplicatesAndOwnNames) {
  std::vector<ServerTransport> list;
  ASSERT_EQ(NetServerTransportEnum("", &list), ERROR_SUCCESS);
  char host[256] = {};
  // One byte less than the zeroed buffer is offered, so the name is terminated even if gethostname
  // cuts it off without a NUL.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // "srv.example" becomes "srv". Without a dot, find gives npos and substr keeps the whole name.
  std::string short_host = std::string(host).substr(0, std::string(host).find('.'));
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].address, short_host);
  for (size_t i = 0; i < list.size(); ++i) {
    // Starting j at i + 1 compares each pair once and never an entry with itself.
    for (size_t j = i + 1; j < list.size(); ++j) EXPECT_NE(list[i].address, list[j].address);
    // rfind with start 0 can match only at the beginning, so this is a prefix test.
    if (list[i].transport.rfind("inet:", 0) == 0) {
      EXPECT_TRUE(IsOwnMachineName(list[i].address));
    }
  }
  ::setenv("TAVO_COMPUTER_NAME", "JOBSRV", 1);
  auto names = OwnMachineNames();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "JOBSRV");
  // 15 characters is the length limit of a NetBIOS computer name.
  for (const auto& n : names) EXPECT_LE(n.size(), 15u) << n;
  ::unsetenv("TAVO_COMPUTER_NAME");
}

// ------------------------------------------------------------ shares

class Shares : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TAVO_COMPUTER_NAME", "HOST1", 1);
    base_ = dir_.path();
    // The folders must exist before the shares are added, because NetShareAdd refuses a path that
    // is not a directory.
    for (const char* sub : {"/work", "/work/bin", "/dat"}) ASSERT_TRUE(MakeDirs(base_ + sub));
    store_ = MemoryShareStore();
    // The memory store keeps the order of insertion, and the enumeration test relies on DATA
    // coming before BIN.
    Add("DATA", base_ + "/work");
    // The trailing '/' is deliberate: it must be ignored when paths are compared, yet come back
    // unchanged from an enumeration.
    Add("BIN", base_ + "/work/bin/");
    Add("DAT", base_ + "/dat");
  }
  void TearDown() override { ::unsetenv("TAVO_COMPUTER_NAME"); }

  // An ASSERT in a helper returns from the helper only. Google Test still sees the fatal failure
  // after SetUp and does not run the test body.
  void Add(const std::string& name, const std::string& path) {
    ShareInfo s;
    s.name = name;
    s.path = path;
    s.remark = "for " + name;
    ASSERT_EQ(NetShareAdd(*store_, "", s), ERROR_SUCCESS) << name;
  }

  tvtest::TempDir dir_;
  std::string base_;
  std::unique_ptr<ShareStore> store_;
};

// Covers the choice of share, the clean-up of the path and the rule that a share covers whole
// folder names only.
TEST_F(Shares, LocalPathsBecomeSharePaths) {
  struct Case {
    std::string local;
    const char* unc;  // nullptr: no share covers it
  };
  const Case kCases[] = {
      {base_ + "/work/bin/a.exe", "\\\\HOST1\\BIN\\a.exe"},          // the longer folder wins
      {base_ + "/work/binx/a.exe", "\\\\HOST1\\DATA\\binx\\a.exe"},  // BIN does not cover binx
      {base_ + "/work/", "\\\\HOST1\\DATA\\"},                       // a folder ends in '\'
      {base_ + "/work/x.log", "\\\\HOST1\\DATA\\x.log"},
      {base_ + "/work/Sub/Deep/", "\\\\HOST1\\DATA\\Sub\\Deep\\"},  // the rest keeps its case
      {base_ + "/work/./sub//f.txt", "\\\\HOST1\\DATA\\sub\\f.txt"},
      {base_ + "/data/x", nullptr},  // DAT does not cover data
      {base_ + "/Work/x", nullptr},  // folders are case-sensitive
      {"/elsewhere/f", nullptr},
      {"work/x", nullptr},
  };
  for (const auto& c : kCases) {
    // The marker text shows that a failed conversion leaves the caller's string alone.
    std::string unc = "unchanged";
    EXPECT_EQ(LocalPathToShare(*store_, c.local, &unc), c.unc != nullptr) << c.local;
    EXPECT_EQ(unc, c.unc != nullptr ? c.unc : "unchanged") << c.local;
  }
}

// Host and share names match without case and either slash separates the parts. The part after the
// share is cleaned up by text alone, so none of the files needs to exist.
TEST_F(Shares, OwnSharePathsBecomeLocalPaths) {
  struct Case {
    const char* unc;
    std::string local;  // "": false
  };
  const Case kCases[] = {
      {"\\\\HOST1\\DATA\\sub\\f.txt", base_ + "/work/sub/f.txt"},
      {"\\\\host1\\data\\sub\\f.txt", base_ + "/work/sub/f.txt"},
      {"//HOST1/BIN/a.exe", base_ + "/work/bin/a.exe"},
      {"\\\\HOST1\\DATA", base_ + "/work"},
      {"\\\\HOST1\\DATA\\", base_ + "/work/"},
      {"\\\\localhost\\DATA\\f", base_ + "/work/f"},
      {"\\\\HOST1\\DATA\\a\\..\\b", base_ + "/work/b"},
      {"\\\\HOST1\\DATA\\..\\..\\etc\\passwd", ""},  // may not climb out of the share
      {"\\\\HOST1\\DATA\\a\\..\\..", ""},
      {"\\\\OTHER\\DATA\\f.txt", ""},
      {"\\\\HOST1\\NOPE\\f", ""},
      {"\\\\HOST1\\DATAX\\f", ""},
      {"\\\\HOST1", ""},
      {"C:\\DATA\\f", ""},
  };
  for (const auto& c : kCases) {
    std::string local = "unchanged";
    EXPECT_EQ(ShareToLocalPath(*store_, c.unc, &local), !c.local.empty()) << c.unc;
    EXPECT_EQ(local, c.local.empty() ? "unchanged" : c.local) << c.unc;
  }
}

// The stored path "/" is stripped to an empty prefix for matching, which every absolute path
// begins with. Going back, the empty prefix is put before "/etc/hosts", so no double slash
// appears.
TEST_F(Shares, RootShareCoversEverything) {
  auto store = MemoryShareStore();
  ShareInfo root;
  root.name = "ROOT";
  root.path = "/";
  ASSERT_EQ(NetShareAdd(*store, "", root), ERROR_SUCCESS);
  std::string unc, local;
  ASSERT_TRUE(LocalPathToShare(*store, "/etc/hosts", &unc));
  EXPECT_EQ(unc, "\\\\HOST1\\ROOT\\etc\\hosts");
  ASSERT_TRUE(ShareToLocalPath(*store, unc, &local));
  EXPECT_EQ(local, "/etc/hosts");
}

// Follows a share table through refused additions, listing, the raw stored value, a value that is
// no share, and deletion. The steps build on each other, so their order matters.
TEST_F(Shares, AdministrationAndStoredForm) {
  struct Case {
    const char* what;
    std::string name, path;
    DWORD result;
  };
  // Each case is valid for the checks that come before the one it should trip. "data" has a good
  // name and an existing folder, so only the duplicate check can refuse it.
  const Case kCases[] = {
      {"same name in other case", "data", base_ + "/dat", NERR_DuplicateShare},
      {"missing folder", "NEW", base_ + "/gone", NERR_UnknownDevDir},
      {"relative folder", "NEW", "work", ERROR_INVALID_PARAMETER},
      {"empty name", "", base_ + "/dat", ERROR_INVALID_PARAMETER},
      {"backslash in name", "A\\B", base_ + "/dat", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : kCases) {
    ShareInfo s;
    s.name = c.name;
    s.path = c.path;
    EXPECT_EQ(NetShareAdd(*store_, "", s), c.result) << c.what;
  }
  ShareInfo s;
  // The share is still empty and would itself be invalid, so this result also shows that the
  // server is checked first.
  EXPECT_EQ(NetShareAdd(*store_, "\\\\OTHER", s), ERROR_BAD_NETPATH);

  std::vector<ShareInfo> list;
  ASSERT_EQ(NetShareEnum(*store_, "", &list), ERROR_SUCCESS);
  // The three shares from SetUp: none of the refused additions left anything behind.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "DATA");
  EXPECT_EQ(list[1].name, "BIN");
  EXPECT_EQ(list[1].path, base_ + "/work/bin/");
  EXPECT_EQ(list[1].remark, "for BIN");

  std::string data;
  ASSERT_EQ(store_->Get("DAT", &data), ERROR_SUCCESS);
  EXPECT_NE(data.compare(0, 5, "Path="), 0) << "Path= is never the first text";
  // The lengths are given because a string built from a bare literal would end at its first NUL.
  // The NUL on each side proves that Path= is an entry of its own and not part of another.
  EXPECT_NE(data.find(std::string("\0Path=", 6) + base_ + "/dat" + std::string("\0", 1)), std::string::npos);
  EXPECT_EQ(data.substr(data.size() - 2), std::string("\0\0", 2));

  // A value without "Path=" is no share.
  ASSERT_EQ(store_->Put("BROKEN", std::string("Remark=x\0Type=0\0\0", 17)), ERROR_SUCCESS);
  // The call succeeds and leaves BROKEN out; one unreadable entry must not hide the good ones.
  ASSERT_EQ(NetShareEnum(*store_, "", &list), ERROR_SUCCESS);
  EXPECT_EQ(list.size(), 3u);
  std::string local;
  EXPECT_FALSE(ShareToLocalPath(*store_, "\\\\HOST1\\BROKEN\\x", &local));

  ShareInfo got;
  ASSERT_EQ(NetShareGetInfo(*store_, "", "bin", &got), ERROR_SUCCESS);
  EXPECT_EQ(got.name, "BIN");
  ASSERT_EQ(NetShareDel(*store_, "", "Bin"), ERROR_SUCCESS);
  EXPECT_EQ(NetShareGetInfo(*store_, "", "BIN", &got), NERR_NetNameNotFound);
  EXPECT_EQ(NetShareDel(*store_, "", "BIN"), NERR_NetNameNotFound);
  std::string unc;
  // Deleting BIN removes a table entry, not the folder, so the path is still shared through DATA.
  ASSERT_TRUE(LocalPathToShare(*store_, base_ + "/work/bin/a.exe", &unc));
  EXPECT_EQ(unc, "\\\\HOST1\\DATA\\bin\\a.exe") << "without BIN the wider share covers it";
}

}  // namespace
}  // namespace platform
