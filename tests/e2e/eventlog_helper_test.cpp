// The event log's helper of an instance made by scripts/instance, run by a
// plain user as any local account can run it: it writes records for him
// and nothing else. Listing, copying and clearing a log stay with the
// administrators, and what he writes under the service's own source and
// ids reads as his, not the service's, in the list, on the event-log box
// and in the computer column; his texts reach an administrator's terminal
// as text only.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/common/evdef/box_properties.h"
#include "platform/eventlog/eventlog.h"
#include "services/evboxes/testing/box_call.h"
#include "tests/e2e/road_support.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

using roadtest::Outcome;

// The service's "started" event, which every start of the instance writes.
constexpr platform::DWORD kServiceStarted = 0x600004B3;

class EventLogHelperTest : public roadtest::SuiteInstanceTest {
 protected:
  static void SetUpTestSuite() {
    SuiteInstanceTest::SetUpTestSuite();
    // Points this process's reader at the instance.
    if (inst_ != nullptr && error_.empty()) Activate();
  }
  void SetUp() override {
    SuiteInstanceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    TV_REQUIRE(::getpwnam("tavouser") != nullptr && ::getgrnam("tavoadm") != nullptr)
        << "test users are missing (scripts/daemons start-test-deps makes them)";
  }

  // The installed helper, as a user's shell finds it (PATH of the instance).
  static Outcome Helper(const std::vector<std::string>& args, const std::string& user) {
    std::vector<std::string> argv{"env", "LC_ALL=C.UTF-8", "tvp-eventlog"};
    argv.insert(argv.end(), args.begin(), args.end());
    return inst_->Command(argv, user, 60000, tmp_->path());
  }

  static std::vector<platform::EventRecord> Records(const std::string& log) {
    std::vector<platform::EventRecord> out;
    platform::EventLogReader reader;
    if (reader.Open("", log) != 0) return out;
    platform::EventRecord r;
    while (reader.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &r) == 0) {
      out.push_back(r);
    }
    return out;
  }

  // A folder of the user's own.
  static std::string UserFolder(const std::string& name, const char* user = "tavouser") {
    std::string dir = tmp_->path() + "/" + name;
    ::mkdir(dir.c_str(), 0755);
    passwd* pw = ::getpwnam(user);
    EXPECT_EQ(::chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
    return dir;
  }
};

TEST_F(EventLogHelperTest, APlainUserNeitherListsNorCopiesNorClearsTheLog) {
  const std::vector<platform::EventRecord> before = Records("Application");
  ASSERT_FALSE(before.empty()) << "the instance's start wrote no record";
  const std::string mine = UserFolder("plain");
  struct Case {
    std::vector<std::string> args;
    std::string file;  // what the command would have made
  };
  const Case cases[] = {
      {{"list", "Application", "-n", "100"}, ""},
      {{"list", "System"}, ""},
      {{"backup", "Application", mine + "/copy.db"}, mine + "/copy.db"},
      {{"clear", "Application"}, ""},
      {{"clear", "Application", mine + "/before-clear.db"}, mine + "/before-clear.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Outcome o = Helper(c.args, "tavouser");
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_NE(o.output.find("error 5"), std::string::npos) << o.output;
    EXPECT_EQ(o.output.find("user=root"), std::string::npos) << "root's records shown:\n" << o.output;
    if (!c.file.empty()) {
      EXPECT_NE(::access(c.file.c_str(), F_OK), 0) << c.file << " was made";
    }
  }
  EXPECT_EQ(Records("Application").size(), before.size()) << "the log lost records";

  // An administrator who is no root still does all of it with the same
  // program: the group is his own.
  TV_REQUIRE(::getpwnam("tavoadmin") != nullptr) << "no user tavoadmin (scripts/daemons start-test-deps makes it)";
  Outcome o = Helper({"list", "Application", "-n", "100"}, "tavoadmin");
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_NE(o.output.find("user=root"), std::string::npos) << o.output;
  const std::string copy = UserFolder("admin", "tavoadmin") + "/copy.db";
  o = Helper({"backup", "Application", copy}, "tavoadmin");
  EXPECT_EQ(o.status, 0) << o.output;
  platform::EventLogReader backup;
  ASSERT_EQ(backup.OpenBackup("", copy), 0u);
  platform::DWORD count = 0;
  ASSERT_EQ(backup.GetNumberOfRecords(&count), 0u);
  EXPECT_EQ(count, before.size());
}

TEST_F(EventLogHelperTest, APlainUsersRecordUnderTheServicesSourceIsMarkedInTheList) {
  ::setenv("TAVO_EVENTLOG_HELPER", (inst_->install() + "/tvp-eventlog").c_str(), 1);
  const int rc = tvtest::RunAs("tavouser", []() -> int {
    platform::EventSource src;
    if (src.Register("", "TAVO") != 0) return 1;
    const platform::DWORD e =
        src.Report(platform::EVENTLOG_INFORMATION_TYPE, 0, kServiceStarted, {"TAVO/TavoWatch サービス", "(通常)"});
    return e == 0 ? 0 : e == 5 ? 5 : 2;
  });
  ::unsetenv("TAVO_EVENTLOG_HELPER");
  ASSERT_EQ(rc, 0) << "the plain user's write failed";

  // In the reader's records the service's own start is unmarked, his is.
  int service = 0, his = 0;
  for (const platform::EventRecord& r : Records("Application")) {
    if (r.event_id != kServiceStarted) continue;
    if (r.user == "tavouser") {
      ++his;
      EXPECT_TRUE(r.plain_user) << "record " << r.record_number;
    } else {
      ++service;
      EXPECT_FALSE(r.plain_user) << "record " << r.record_number << " of " << r.user;
    }
  }
  EXPECT_EQ(his, 1);
  EXPECT_GE(service, 1);

  // The list's text line of his record says whose it is before the text.
  Outcome o = Helper({"list", "Application", "-n", "1000"}, "");
  ASSERT_EQ(o.status, 0) << o.output;
  int marked = 0;
  std::istringstream in(o.output);
  std::string head, text;
  while (std::getline(in, head)) {
    if (head.find("id=0x600004B3") == std::string::npos || !std::getline(in, text)) continue;
    const bool mark = text.rfind("  [written by plain user tavouser] ", 0) == 0;
    EXPECT_EQ(mark, head.find("user=tavouser") != std::string::npos) << head << "\n" << text;
    marked += mark;
  }
  EXPECT_EQ(marked, 1) << o.output;
}

// What the helper writes and where: the log comes from the source's
// registration, never from the request, and only an instance's machine
// root is written.
TEST_F(EventLogHelperTest, TheHelperWritesOnlyAnInstancesLogWhereTheSourceBelongs) {
  const std::string mine = UserFolder("roots");
  passwd* pw = ::getpwnam("tavouser");
  // A machine root of his own, with copies of the instance's files.
  const std::string own = mine + "/own";
  ::mkdir(own.c_str(), 0755);
  for (const char* f : {"/registry.db", "/eventlog.db"}) {
    std::ifstream from(inst_->root() + f, std::ios::binary);
    std::ofstream(own + f, std::ios::binary) << from.rdbuf();
    ASSERT_EQ(::chown((own + f).c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
  ASSERT_EQ(::chown(own.c_str(), pw->pw_uid, pw->pw_gid), 0);
  const std::string link = mine + "/link";
  ASSERT_EQ(::symlink(inst_->root().c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), pw->pw_uid, pw->pw_gid), 0);

  struct Case {
    const char* what;
    std::string root;  // TAVO_MACHINE_ROOT of the request
    const char* log;   // the log the request names
    int status;        // the helper's exit status
    bool lands;        // in the instance's Application log
  };
  const Case cases[] = {
      {"the instance's root, a request for System", inst_->root(), "System", 0, true},
      {"a link of his to the instance's root", link, "Application", 0, true},
      {"a root of his own", own, "Application", 5, false},
      {"Security", inst_->root(), "Security", 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t app = Records("Application").size();
    const std::size_t sys = Records("System").size();
    platform::EventRecord r;
    r.event_type = platform::EVENTLOG_INFORMATION_TYPE;
    r.event_id = kServiceStarted;
    r.log = c.log;
    r.source = "TAVO";
    r.strings = {"case " + std::to_string(++n)};
    const std::string request = mine + "/request-" + std::to_string(n);
    std::ofstream(request, std::ios::binary) << platform::EncodeHelperRequest(r);
    Outcome o =
        inst_->Command({"sh", "-c", "TAVO_MACHINE_ROOT=\"$1\" exec tvp-eventlog write < \"$2\"", "sh", c.root, request},
                       "tavouser", 60000, mine);
    EXPECT_EQ(o.status, c.status) << o.output;
    const std::vector<platform::EventRecord> now = Records("Application");
    EXPECT_EQ(now.size(), app + (c.lands ? 1 : 0));
    EXPECT_EQ(Records("System").size(), sys) << "the request chose the log";
    if (c.lands && now.size() == app + 1) {
      EXPECT_EQ(now.back().strings, r.strings);
      EXPECT_EQ(now.back().user, "tavouser");
      EXPECT_TRUE(now.back().plain_user);
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((own + "/eventlog.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, pw->pw_gid) << "the helper gave his file the administrators' group";
}

// What he writes, listed by root on a real terminal: the escape sequences
// and line ends of his texts are shown, never obeyed, and forge no record.
// The computer column is this machine's, not a name he set.
TEST_F(EventLogHelperTest, APlainUsersTextsReachTheListAsTextAndHisComputerIsTheMachines) {
  ::setenv("TAVO_EVENTLOG_HELPER", (inst_->install() + "/tvp-eventlog").c_str(), 1);
  const std::string title = "\x1b]0;owned\x07\x1b[2J\x1b[HFAKE";
  const std::string forged = "999 2001/01/01 00:00:00 information source=TAVO id=0x600004B3";
  const int rc = tvtest::RunAs("tavouser", [&]() -> int {
    ::setenv("TAVO_COMPUTER_NAME", "FORGEDPC", 1);
    platform::EventSource src;
    if (src.Register("", "TAVO") != 0) return 1;
    const platform::DWORD e =
        src.Report(platform::EVENTLOG_INFORMATION_TYPE, 0, kServiceStarted, {title, title + "\r\n" + forged, title});
    return e == 0 ? 0 : 2;
  });
  ::unsetenv("TAVO_EVENTLOG_HELPER");
  ASSERT_EQ(rc, 0) << "the plain user's write failed";
  const std::vector<platform::EventRecord> all = Records("Application");
  auto mine =
      std::find_if(all.rbegin(), all.rend(), [](const platform::EventRecord& r) { return r.user == "tavouser"; });
  ASSERT_NE(mine, all.rend());
  const platform::EventRecord& his = *mine;
  EXPECT_EQ(his.strings.front(), title) << "the record lost its bytes";
  EXPECT_NE(his.computer, "FORGEDPC") << "the computer column came from his environment";
  EXPECT_FALSE(his.computer.empty());

  int status = -1;
  const std::string out = tvtest::RunOnTerminal({inst_->install() + "/tvp-eventlog", "list", "Application", "-n", "50"},
                                                "", {"LC_ALL=C.UTF-8"}, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("^[]0;owned^G^[[2J^[[HFAKE"), std::string::npos) << out;
  for (char control : {'\x1b', '\x07', '\r'}) {
    EXPECT_EQ(out.find(control), std::string::npos) << "control " << int(control) << " reached the terminal:\n" << out;
  }
  EXPECT_EQ(out.find("\n" + forged), std::string::npos) << "a record was forged:\n" << out;
}

// The event-log box of a definition waits for the service's start record:
// the same record from a plain user is not the service's and fires only a
// box that waits for that user's records by name.
TEST_F(EventLogHelperTest, AnEventLogBoxNeverTakesAPlainUsersRecordForTheServices) {
  auto box = [](const std::string& user) {
    evbox::EventLogProps p;
    p.log = "Application";
    p.source = "TAVO";
    p.event_id = kServiceStarted;
    p.user = user;
    return evbox::Elements(p);
  };
  const std::string bin = TAVO_E2E_BIN_DIR;
  evtest::BoxCall any(box("")), his(box("tavouser"));
  ASSERT_EQ(any.Start(bin, "tvevlogbox"), "");
  ASSERT_EQ(his.Start(bin, "tvevlogbox"), "");
  ::usleep(500000);  // both watches set
  ::setenv("TAVO_EVENTLOG_HELPER", (inst_->install() + "/tvp-eventlog").c_str(), 1);
  const int rc = tvtest::RunAs("tavouser", []() -> int {
    platform::EventSource src;
    if (src.Register("", "TAVO") != 0) return 1;
    return src.Report(platform::EVENTLOG_INFORMATION_TYPE, 0, kServiceStarted, {"TAVO/TavoWatch サービス"}) == 0 ? 0
                                                                                                                 : 2;
  });
  ::unsetenv("TAVO_EVENTLOG_HELPER");
  ASSERT_EQ(rc, 0) << "the plain user's write failed";
  ASSERT_TRUE(his.WaitDone()) << "the box that names him missed his record";
  EXPECT_EQ(his.result().code, EM_EVT_OCCURRED);
  EXPECT_FALSE(any.WaitDone(1500)) << "his record was taken for the service's";
  platform::EventSource service;
  ASSERT_EQ(service.Register("", "TAVO"), 0u);
  ASSERT_EQ(service.Report(platform::EVENTLOG_INFORMATION_TYPE, 0, kServiceStarted, {"TAVO/TavoWatch サービス"}), 0u);
  ASSERT_TRUE(any.WaitDone()) << "the service's own record was missed";
  ASSERT_EQ(any.result().results.size(), 1u);
  EXPECT_EQ(any.result().results[0].find("tavouser"), std::string::npos) << any.result().results[0];
}

}  // namespace
