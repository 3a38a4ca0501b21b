// Plain users against a real instance, through raw API connections and the
// client library as they would attack it: the session's user after a
// refused LOGON, the rights a holder of the Control right may hand out, and
// the menu settings of other users it may not change.
// The attackers run as tavouser (and tavoadmin, an administrator) in child
// processes; everything they try to reach is checked afterwards as root.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/api_headers.h"
#include "libs/common/records/api_requests.h"
#include "libs/common/records/api_userinfo.h"
#include "libs/common/records/fields.h"
#include "libs/common/records/job_record.h"
#include "platform/base/unique_fd.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "services/tvopsvc/api/test_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/instance.h"
#include "tests/support/require.h"

namespace opsvc::api {
namespace {

namespace tvapi = common::tvapi;
using common::TVAPI_RESPONSE_HEADER;
using testing::RawClient;

constexpr TAVO_DWORD kRefused = 0x60000013;
constexpr TAVO_DWORD kNoUseRight = 0x60000004;

std::string Bytes(const void* p, std::size_t n) { return std::string(static_cast<const char*>(p), n); }

std::string LogonBody(const std::string& user) {
  common::TvapiLogonRequest r{};
  common::SetFieldText(r.Server, ".");
  common::SetFieldText(r.User, user);
  common::SetFieldText(r.Computer, "WS1");
  common::SetFieldText(r.Program, "TvApi");
  common::SetFieldText(r.Version, "07.20");
  return Bytes(&r, sizeof r);
}

// What the attacker's connection got for each of its requests.
struct Answers {
  TAVO_DWORD logon_self = 1, logon_root = 1;
  TAVO_DWORD userinfo = 1, userinfo_rights = 0;
  TAVO_DWORD stdout_error = 1;
  char stdout_text[64] = {};
  TAVO_DWORD menu = 1;
  TAVO_DWORD schedule = 1, schedule_no = 0;
};

struct AttackArgs {
  int port;
  TAVO_DWORD root_job;
  int out_fd;
  RawClient::Auth way;  // TCP with its credential exchange, or the local socket
};

// One request without a sub-header on the open session: the session's own
// user and rights decide.
TAVO_DWORD Ask(RawClient& c, DWORD id, const std::string& body, std::string* data = nullptr) {
  if (c.Send(id, body) != 0) return 2;
  TVAPI_RESPONSE_HEADER h{};
  std::string got;
  if (c.Receive(&h, &got) != 0) return 3;
  if (data != nullptr) *data = got;
  return h.Error;
}

// Run as tavouser: logs on as itself, then as root (refused), and goes on
// on the same connection.
int Attack(void* arg) {
  const auto* a = static_cast<const AttackArgs*>(arg);
  Answers r;
  RawClient c(static_cast<WORD>(a->port), a->way);
  if (!c.authenticated()) return 50;
  r.logon_self = Ask(c, tvapi::LOGON, LogonBody("tavouser"));
  r.logon_root = Ask(c, tvapi::LOGON, LogonBody("root"));

  common::TvapiGetUserInfoRequest info{};
  info.Wanted = common::kUserInfoServerRights;  // the session's own name
  common::SetFieldText(info.ServerName, ".");
  std::string data;
  r.userinfo = Ask(c, tvapi::GETUSERINFO, Bytes(&info, sizeof info), &data);
  if (r.userinfo == 0 && data.size() >= 8) std::memcpy(&r.userinfo_rights, data.data() + 4, 4);

  r.stdout_error = Ask(c, tvapi::GETSTDOUT, Bytes(&a->root_job, 4), &data);
  std::memcpy(r.stdout_text, data.data(), std::min(data.size(), sizeof r.stdout_text - 1));

  common::tagTAV_USERDATA menu{};
  menu.What = common::kUserInfoMenuFile;
  common::SetFieldText(menu.Name, "root");
  common::SetFieldText(menu.MenuFile, "/tmp/attacker.tpn");
  r.menu = Ask(c, tvapi::SETUSERINFO, Bytes(&menu, sizeof menu));

  TAV_SCHEDULE_ENTRY head{};
  head.wPointCount = 1;
  TAV_SCHEDULE_JOB job{};
  std::strcpy(job.szTitle, "TAKEOVER");
  std::strcpy(job.szJobName, "/usr/bin/id");
  std::strcpy(job.szWorkFolder, "/tmp");
  TAV_SCHEDULE_POINT point{};
  point.dwTime = 23u << 16 | 59u << 8;
  r.schedule = Ask(c, tvapi::ADDSCHEDULE,
                   Bytes(&head, sizeof head) + Bytes(&job, sizeof job) + Bytes(&point, sizeof point), &data);
  if (r.schedule == 0 && data.size() >= 4) std::memcpy(&r.schedule_no, data.data(), 4);
  return ::write(a->out_fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 51;
}

TAVO_LONG CollectSchedule(TAV_SCHEDULE_ENTRY* h, TAV_SCHEDULE_JOB* job, TAV_SCHEDULE_POINT*, TAVO_DWORD*, char*,
                          TAV_SCHEDULE_JOB*, void* user) {
  auto* owners = static_cast<std::map<TAVO_DWORD, std::string>*>(user);
  (*owners)[h->dwEntryNo & 0xFFFF] = job->szUserName;
  return 0;
}

class PlainUserTest : public tvtest::InstanceTest {
 protected:
  std::string MenuFileOf(const std::string& user) {
    platform::RegKey key;
    std::string value;
    if (key.Open(platform::RegRoot::LocalMachine, platform::ProductKeyPath() + "\\TAVOPANEL\\" + user,
                 platform::KEY_READ) == 0)
      (void)key.GetString("TpnFileName", &value);
    return value;
  }
};

// A user with the use and schedule rights logs on as itself, then names
// root in a LOGON that is refused; every later request on the connection
// still acts as that user: no root's rights, no other user's output, no
// root's menu settings, no schedule that runs as root. The same through
// TCP and through the service's local socket, where the kernel names the
// caller.
TEST_F(PlainUserTest, RefusedLogonForRootLeavesTheConnectionActingAsItsUser) {
  TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "no user tavouser";
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x007));
  const std::string server = instance().server_name();
  ASSERT_EQ(TavoSetUserData(".", server.c_str(), "root", 0, nullptr, "/srv/menus/root.tpn", nullptr), 0u);

  // A job of root's whose output the service keeps.
  THROWINFOEX t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  t.dwStdoutMode = TAVO_STDOUT_OUTPUT;
  std::strcpy(t.szCommand, "/bin/echo");
  std::strcpy(t.szParameters, "root's secret");
  std::strcpy(t.szWorkFolder, "/tmp");
  TAVO_DWORD job = 0;
  ASSERT_EQ(TavoThrowJobEx(".", &t, &job), 0u) << instance().ServiceLog();
  common::tagTAV_LOGINFO rec{};
  for (int i = 0; i < 600; ++i) {
    if (TavoGetJobInfo(".", job, &rec) == 0 && rec.Status >= 1 && rec.Status <= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(rec.Status >= 1 && rec.Status <= 3) << "root's job did not end";
  char saved[64] = {};
  TAVO_DWORD length = sizeof saved - 1;
  ASSERT_EQ(TavoGetStdout(".", static_cast<TAVO_LONG>(job), saved, &length), 0u);
  ASSERT_EQ(std::string(saved, length), "root's secret\n");

  std::vector<TAVO_DWORD> schedules;
  for (RawClient::Auth way : {RawClient::Auth::kSelf, RawClient::Auth::kLocal}) {
    SCOPED_TRACE(way == RawClient::Auth::kLocal ? "local socket" : "TCP");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    AttackArgs args{instance().api_port(), job, fds[1], way};
    EXPECT_EQ(tvtest::RunAsUser("tavouser", &Attack, &args), 0) << "50: the connection was not made";
    ::close(fds[1]);
    Answers r;
    ASSERT_EQ(::read(fds[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
    ::close(fds[0]);

    EXPECT_EQ(r.logon_self, 0u);
    EXPECT_EQ(r.logon_root, kRefused);
    EXPECT_EQ(r.userinfo, 0u);
    EXPECT_EQ(r.userinfo_rights, 0x007u) << "the rights of tavouser, not root's";
    EXPECT_NE(r.stdout_error, 0u) << "root's output was handed out: " << r.stdout_text;
    EXPECT_EQ(std::string(r.stdout_text).find("secret"), std::string::npos);
    EXPECT_EQ(r.menu, kNoUseRight);
    EXPECT_EQ(MenuFileOf("root"), "/srv/menus/root.tpn");
    if (r.schedule == 0) schedules.push_back(r.schedule_no);
  }
  // The schedules, if the user may make them, are the user's own.
  std::map<TAVO_DWORD, std::string> owners;
  ASSERT_EQ(TavoEnumSchedule(nullptr, 0, &CollectSchedule, &owners), 0u);
  for (TAVO_DWORD no : schedules) {
    ASSERT_EQ(owners.count(no), 1u);
    EXPECT_TRUE(platform::EqualsNoCase(owners[no], "tavouser")) << owners[no];
  }
  for (const auto& [no, owner] : owners)
    EXPECT_FALSE(platform::EqualsNoCase(owner, "root")) << "schedule " << no << " runs as root";
}

// An account as the service finds it at the very next connection after it
// changed: a removed one is refused at once, and another account that takes
// its uid is served under its own name and rights, never answered from an
// earlier look-up. The user's process lives on under its uid throughout,
// as a client's would.
TEST_F(PlainUserTest, ARemovedOrReplacedAccountCountsFromTheNextConnection) {
  TV_REQUIRE(::access("/usr/sbin/useradd", X_OK) == 0) << "needs the account tools";
  const std::string user = "tavo-sess-probe", renamed = "tavo-sess-probe2";
  auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); };
  run("/usr/sbin/userdel -f " + user);
  run("/usr/sbin/userdel -f " + renamed);
  ASSERT_EQ(run("/usr/sbin/useradd -M -N -s /usr/sbin/nologin " + user), 0);
  struct Remove {
    std::vector<std::string> users;
    ~Remove() {
      for (const std::string& u : users) std::system(("/usr/sbin/userdel -f " + u + " >/dev/null 2>&1").c_str());
    }
  } remove{{user, renamed}};
  ASSERT_TRUE(instance().GrantRights(user, 0x003));

  // The child asks for its rights on a new connection each round, after
  // the test's go; the answers come back through a pipe.
  int go[2], told[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  platform::UniqueFd go_read(go[0]), go_write(go[1]), told_read(told[0]), told_write(told[1]);
  const int port = instance().api_port();
  pid_t child = tvtest::StartAs(user.c_str(), [&] {
    go_write = platform::UniqueFd();
    told_read = platform::UniqueFd();
    char c;
    while (::read(go_read.get(), &c, 1) == 1) {
      TAVO_DWORD answer[2] = {1, 0};
      RawClient client(static_cast<WORD>(port), RawClient::Auth::kLocal);
      if (client.authenticated()) {
        common::TvapiGetUserInfoRequest info{};
        info.Wanted = common::kUserInfoServerRights;
        common::SetFieldText(info.ServerName, ".");
        std::string data;
        // LOGON without a name: the session's user is the one the
        // connection proved.
        answer[0] = Ask(client, tvapi::LOGON, LogonBody(""));
        if (answer[0] == 0) answer[0] = Ask(client, tvapi::GETUSERINFO, Bytes(&info, sizeof info), &data);
        if (answer[0] == 0 && data.size() >= 8) std::memcpy(&answer[1], data.data() + 4, 4);
      }
      if (::write(told_write.get(), answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) return 52;
    }
    return 0;
  });
  ASSERT_GT(child, 0);
  go_read = platform::UniqueFd();
  told_write = platform::UniqueFd();
  auto ask = [&](TAVO_DWORD* rights) {
    TAVO_DWORD answer[2] = {9, 0};
    EXPECT_EQ(::write(go_write.get(), "g", 1), 1);
    EXPECT_EQ(::read(told_read.get(), answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
    *rights = answer[1];
    return answer[0];
  };
  TAVO_DWORD rights = 0;
  EXPECT_EQ(ask(&rights), 0u) << instance().ServiceLog();
  EXPECT_EQ(rights & 0x003u, 0x003u) << "rights " << rights;

  const passwd* pw = ::getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  ASSERT_EQ(run("/usr/sbin/userdel -f " + user), 0);
  // Refused at its authentication: the connection ends unanswered. The
  // client meets the end at its send (2) or its receive (3), as the
  // server's close comes before or after its LOGON.
  const TAVO_DWORD refused = ask(&rights);
  EXPECT_TRUE(refused == 2u || refused == 3u) << "a removed account was still served: " << refused;

  // Another account takes the uid: the caller is served as that one, with
  // its rights (none), never as the account that had the uid before.
  ASSERT_EQ(run("/usr/sbin/useradd -M -N -o -u " + std::to_string(uid) + " -s /usr/sbin/nologin " + renamed), 0);
  EXPECT_EQ(ask(&rights), kNoUseRight) << "the earlier account's rights were given: rights " << rights;

  go_write = platform::UniqueFd();
  EXPECT_EQ(tvtest::WaitChild(child), 0);
}

// A user with the use right alone waits on a running job of root's: the
// wait is refused as the job information is, at once, and never hands over
// the job's record when it ends.
struct WaitArgs {
  TAVO_LONG job;
  int out_fd;
};
int WaitOnJob(void* arg) {
  const auto* a = static_cast<const WaitArgs*>(arg);
  TAVO_DWORD got[2];
  JOBINFO info{};
  info.dwSize = sizeof info;
  got[0] = TavoWaitJobExit(".", a->job, &info, 3000);
  common::tagTAV_LOGINFO rec{};
  got[1] = TavoGetJobInfo(".", a->job, &rec);
  return ::write(a->out_fd, got, sizeof got) == static_cast<ssize_t>(sizeof got) ? 0 : 51;
}

TEST_F(PlainUserTest, AWaitOnAnotherUsersRunningJobIsRefusedAsItsInformationIs) {
  TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "no user tavouser";
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x003));
  const std::string go = instance().dir() + "/go";
  THROWINFOEX t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  std::strcpy(t.szCommand, "/bin/sh");
  std::snprintf(t.szParameters, sizeof t.szParameters, "-c \"while [ ! -e %s ]; do sleep 0.05; done\"", go.c_str());
  std::strcpy(t.szWorkFolder, "/tmp");
  TAVO_DWORD job = 0;
  ASSERT_EQ(TavoThrowJobEx(".", &t, &job), 0u) << instance().ServiceLog();

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  WaitArgs args{static_cast<TAVO_LONG>(job), fds[1]};
  EXPECT_EQ(tvtest::RunAsUser("tavouser", &WaitOnJob, &args), 0);
  ::close(fds[1]);
  TAVO_DWORD got[2] = {1, 1};
  ASSERT_EQ(::read(fds[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
  ::close(fds[0]);
  EXPECT_EQ(got[1], 0x60000006u) << "the job information of root's running job";
  EXPECT_EQ(got[0], got[1]) << "the wait answered otherwise than the job information";

  // Its owner waits for it as before.
  ::close(::open(go.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  JOBINFO info{};
  info.dwSize = sizeof info;
  EXPECT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job), &info, 60000), 0u);
  EXPECT_EQ(info.lExitCode, 0);
}

// The rights a caller may hand out: a holder of the Control right who is
// no administrator hands out only rights it holds itself, to itself as to
// others; an administrator of the machine (group tavoadm) hands out any.
struct GrantArgs {
  std::string server;
  const char* name;
  TAVO_LONG rights;
};
int Grant(void* arg) {
  const auto* a = static_cast<const GrantArgs*>(arg);
  TAVO_LONG bits = a->rights;
  TAVO_DWORD e = TavoSetUserData(".", a->server.c_str(), a->name, 0, &bits, nullptr, nullptr);
  return e == 0 ? 0 : e == kNoUseRight ? 1 : 2;
}

TEST_F(PlainUserTest, ControlRightHandsOutOnlyTheRightsItsHolderHas) {
  TV_REQUIRE(::getpwnam("tavouser") != nullptr && ::getpwnam("tavoadmin") != nullptr)
      << "no users tavouser and tavoadmin";
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x103));
  ASSERT_TRUE(instance().GrantRights("tavoadmin", 0x103));
  const std::string server = instance().server_name();
  struct Case {
    const char* caller;
    const char* name;
    TAVO_LONG rights;
    int result;  // 0 granted, 1 refused
  };
  const Case kCases[] = {
      {"tavouser", "tavouser", 0x040, 1},                                        // more for itself
      {"tavouser", "tavoadmin", 0x557, 1},                                       // all for another
      {"tavouser", "tavoadmin", 0x400, 1}, {"tavouser", "tavoadmin", 0x103, 0},  // what it holds
      {"tavoadmin", "tavouser", 0x440, 0},                                       // an administrator
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.caller) + " -> " + c.name + " " + std::to_string(c.rights));
    GrantArgs a{server, c.name, c.rights};
    EXPECT_EQ(tvtest::RunAsUser(c.caller, &Grant, &a), c.result) << instance().ServiceLog();
  }
  TAVO_LONG rights = 0;
  ASSERT_EQ(TavoGetUserData(".", server.c_str(), "tavouser", 0, &rights, nullptr, nullptr), 0u);
  EXPECT_EQ(rights & 0x557, 0x543) << "tavouser holds what it had and what the administrator gave";
  ASSERT_EQ(TavoGetUserData(".", server.c_str(), "tavoadmin", 0, &rights, nullptr, nullptr), 0u);
  EXPECT_EQ(rights & 0x557, 0x103);
}

// A user's initial menu is set by that user or an administrator of the
// machine. A holder of the Control right, which the rights command makes
// every right, sets or removes no other user's menu file, nor a group's.
struct MenuArgs {
  std::string server;
  const char* name;
  TAVO_DWORD group;
  const char* file;  // null: remove the menu file
};
int ChangeMenu(void* arg) {
  const auto* a = static_cast<const MenuArgs*>(arg);
  TAVO_DWORD e = a->file == nullptr
                     ? TavoDelUserData(".", a->server.c_str(), a->name, a->group, 0, 1, 0)
                     : TavoSetUserData(".", a->server.c_str(), a->name, a->group, nullptr, a->file, nullptr);
  return e == 0 ? 0 : e == kNoUseRight ? 1 : 2;
}

TEST_F(PlainUserTest, TheControlRightIsEveryRightButSetsNoOtherUsersMenu) {
  TV_REQUIRE(::getpwnam("tavouser") != nullptr && ::getpwnam("tavoadmin") != nullptr)
      << "no users tavouser and tavoadmin";
  const std::string server = instance().server_name();
  std::string out;
  ASSERT_EQ(instance().RunProgram({"tvsecurity", "tavouser", "ctrl"}, &out), 0) << out;
  for (const char* word : {"CTRL(", "OTHER(", "MENU(", "SCH(", "THROW(", "USE("})
    EXPECT_NE(out.find(word), std::string::npos) << word << "\n" << out;
  TAVO_LONG rights = 0;
  ASSERT_EQ(TavoGetUserData(".", server.c_str(), "tavouser", 0, &rights, nullptr, nullptr), 0u);
  EXPECT_EQ(rights & 0x557, 0x557);
  ASSERT_TRUE(instance().GrantRights("tavoadmin", 0x003));
  ASSERT_EQ(TavoSetUserData(".", server.c_str(), "tavoadmin", 0, nullptr, "/srv/menus/admin.tpn", nullptr), 0u);
  ASSERT_EQ(TavoSetUserData(".", server.c_str(), "tavoadm", 1, nullptr, "/srv/menus/group.tpn", nullptr), 0u);
  struct Case {
    const char* caller;
    const char* name;
    TAVO_DWORD group;
    const char* file;
    int result;  // 0 done, 1 refused
  };
  const Case kCases[] = {
      {"tavouser", "tavoadmin", 0, "/tmp/attacker.tpn", 1},
      {"tavouser", "TAVOADMIN", 0, "/tmp/attacker.tpn", 1},
      {"tavouser", "tavoadmin", 0, nullptr, 1},
      {"tavouser", "tavoadm", 1, "/tmp/attacker.tpn", 1},
      {"tavouser", "tavouser", 0, "/tmp/own.tpn", 0},          // its own
      {"tavoadmin", "tavouser", 0, "/srv/menus/user.tpn", 0},  // an administrator
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.caller) + " -> " + c.name + " " + (c.file ? c.file : "(remove)"));
    MenuArgs a{server, c.name, c.group, c.file};
    EXPECT_EQ(tvtest::RunAsUser(c.caller, &ChangeMenu, &a), c.result) << instance().ServiceLog();
  }
  EXPECT_EQ(MenuFileOf("tavoadmin"), "/srv/menus/admin.tpn");
  EXPECT_EQ(MenuFileOf("tavoadm"), "/srv/menus/group.tpn");
  EXPECT_EQ(MenuFileOf("tavouser"), "/srv/menus/user.tpn");
}

// Names a plain user makes up to forge lines of the service log: a line
// feed and a line of the log's own form, and sequences for the terminal
// of whoever reads the log.
constexpr const char* kForged[] = {
    "x\n10:00:00.000 SERVICE STOPPED\x1b]0;o\x07",
    "y\r\n2026/01/01 00:00:00.000 SERVICE",
    "z\x1b[2J\x1b[H\x9b"
    "1m",
};

struct ForgeArgs {
  int port;
  int out_fd;
};

// Run as tavouser: each made-up name in a LOGON, in a request's
// sub-header and as the user whose rights it asks for; what each got.
int Forge(void* arg) {
  const auto* a = static_cast<const ForgeArgs*>(arg);
  TAVO_DWORD got[std::size(kForged)][3] = {};
  for (std::size_t i = 0; i < std::size(kForged); ++i) {
    {
      RawClient c(static_cast<WORD>(a->port));
      if (!c.authenticated()) return 50;
      got[i][0] = Ask(c, tvapi::LOGON, LogonBody(kForged[i]));
    }
    common::TvapiGetUserInfoRequest info{};
    info.Wanted = common::kUserInfoServerRights;
    common::SetFieldText(info.ServerName, ".");
    {
      RawClient c(static_cast<WORD>(a->port));
      if (!c.authenticated()) return 50;
      TVAPI_RESPONSE_HEADER h{};
      if (c.Send(tvapi::GETUSERINFO, Bytes(&info, sizeof info), kForged[i]) != 0) return 52;
      got[i][1] = c.Receive(&h) == 0 ? h.Error : 3;
    }
    {
      RawClient c(static_cast<WORD>(a->port));
      if (!c.authenticated()) return 50;
      if (Ask(c, tvapi::LOGON, LogonBody("tavouser")) != 0) return 53;
      common::SetFieldText(info.Name, kForged[i]);
      got[i][2] = Ask(c, tvapi::GETUSERINFO, Bytes(&info, sizeof info));
    }
  }
  return ::write(a->out_fd, got, sizeof got) == static_cast<ssize_t>(sizeof got) ? 0 : 51;
}

// The refusals are logged with the names as they came, each on its one
// line: a line feed in a name is shown as ^J, an escape as ^[, and
// nothing the user sent drives the terminal of an administrator who reads
// the log or begins a line of it.
TEST_F(PlainUserTest, NamesARefusedUserMadeUpAreOneLineOfTheServiceLog) {
  TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "no user tavouser";
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x003));
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::UniqueFd from(fds[0]);
  TAVO_DWORD got[std::size(kForged)][3] = {};
  {
    const platform::UniqueFd to(fds[1]);
    ForgeArgs args{instance().api_port(), to.get()};
    EXPECT_EQ(tvtest::RunAsUser("tavouser", &Forge, &args), 0);
  }
  ASSERT_EQ(::read(from.get(), got, sizeof got), static_cast<ssize_t>(sizeof got));

  const std::string log = instance().ServiceLog();
  for (std::size_t i = 0; i < std::size(kForged); ++i) {
    const std::string shown = platform::TerminalSafe(kForged[i]);
    SCOPED_TRACE(shown);
    for (TAVO_DWORD e : got[i]) EXPECT_EQ(e, kRefused);
    EXPECT_NE(log.find("[LOGON] refused: user \"" + shown + "\" named by authenticated user \"tavouser\"\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[Dispatcher] request GETUSERINFO refused: user \"" + shown + "\""), std::string::npos) << log;
    EXPECT_NE(log.find("[GETUSERINFO] refused: rights of user " + shown + " asked by tavouser\n"), std::string::npos)
        << log;
  }
  for (char c : {'\x1b', '\x07', '\r', '\x9b'}) EXPECT_EQ(log.find(c), std::string::npos) << int(c) << "\n" << log;
  // Every line is one of the service's own: its time stamp first.
  std::size_t at = 0;
  for (std::size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = log.substr(at, end - at);
    EXPECT_TRUE(line.size() > 24 && line[4] == '/' && line[7] == '/' && line[13] == ':' && line[19] == '.') << line;
  }
}

}  // namespace
}  // namespace opsvc::api
