// A new operator's first week on an instance made as scripts/instance
// makes it, with the installed programs: what an idle instance writes, who
// reads the job log, what the commands say without a display or for help.
// Runs in a network namespace of its own.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "tests/e2e/road_support.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

using roadtest::Outcome;

std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

long long SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

class FirstWeekTest : public roadtest::SuiteInstanceTest {
 protected:
  // The command in a UTF-8 locale, as user ("" for root).
  static Outcome Run(std::vector<std::string> argv, const std::string& user = "") {
    argv.insert(argv.begin(), {"env", "LC_ALL=C.UTF-8"});
    return inst_->Command(argv, user, 120000, tmp_->path());
  }
  static void RequireUsers() {
    TV_REQUIRE(::getpwnam("tavouser") != nullptr && ::getpwnam("tavoadmin") != nullptr &&
               ::getgrnam("tavoadm") != nullptr)
        << "test users are missing (scripts/daemons start-test-deps)";
  }
};

// Nothing happens on the instance: the relay's traces gain no line. (A
// listener that read and traced its settings at every wait for a sender
// wrote two lines a second, some 20 MB a day.) An idle state has no event
// to wait on: the test looks over a few seconds.
TEST_F(FirstWeekTest, AnIdleInstanceWritesNothingIntoTheRelayTraces) {
  const std::vector<std::string> traces = {"TAVOEVT.LOG", "TAVOEVTD.LOG", "TAVOEVTS.LOG", "TAVOEVTP.LOG",
                                           "TAVOEVTM.LOG"};
  // The instance's start itself is traced; its listeners are waiting once
  // the service answers commands.
  ASSERT_EQ(Run({"tvqueue"}).status, 0);
  std::vector<long long> before;
  before.reserve(traces.size());
  for (const std::string& f : traces) before.push_back(SizeOf(inst_->install() + "/" + f));
  ::sleep(3);
  for (std::size_t i = 0; i < traces.size(); ++i) {
    EXPECT_EQ(SizeOf(inst_->install() + "/" + traces[i]), before[i]) << traces[i] << " grew while idle";
  }
}

// The job log names every user's jobs: root and the members of tavoadm read
// it, nobody else writes it, and a plain operator who may not read it is
// told who may.
TEST_F(FirstWeekTest, TheJobLogIsForRootAndTavoadmAndTheRefusalSaysSo) {
  RequireUsers();
  ASSERT_EQ(Run({"tvsecurity", "tavouser", "use", "throw"}).status, 0);
  ASSERT_EQ(Run({"tvsubmit", U8(u8"/TITLE:初週"), "/WORK:/tmp", "/bin/true"}).status, 0);

  struct stat st {};
  ASSERT_EQ(::stat(inst_->JobLogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getgrnam("tavoadm")->gr_gid);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << std::oct << (st.st_mode & 07777);

  Outcome admin = Run({"tvlog-list"}, "tavoadmin");
  EXPECT_EQ(admin.status, 0) << admin.output;
  EXPECT_NE(admin.output.find(U8(u8"初週")), std::string::npos) << admin.output;

  Outcome plain = Run({"tvlog-list"}, "tavouser");
  EXPECT_EQ(plain.status, 1) << plain.output;
  EXPECT_NE(plain.output.find("Permission denied"), std::string::npos) << plain.output;
  EXPECT_NE(plain.output.find(U8(u8"root とグループ tavoadm のメンバー")), std::string::npos) << plain.output;

  // Listing changed nothing: a reader never writes the log.
  struct stat after {};
  ASSERT_EQ(::stat(inst_->JobLogPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
}

// A new user's first try of a command is its help: each shows its usage for
// "/?" and "--help" alone, before it looks for a server or its settings.
TEST_F(FirstWeekTest, CommandsShowTheirUsageForTheSlashQuestionAndHelp) {
  struct Case {
    const char* command;
    int status;
    const char8_t* usage;  // a line of the usage text
  };
  const Case kCases[] = {
      {"tvexitcode", 255, u8"使用方法：TVEXITCODE.EXE [ｵﾌﾟｼｮﾝ] [終了ｺｰﾄﾞﾌｧｲﾙ名]"},
      // No SMTP server is set on a fresh instance.
      {"tvmailer", 0, u8"使用方法：tvmailer <オプション> <本文>"},
      // No cluster service runs here.
      {"tvclusterctl", 0, u8"tvclusterctl status GROUP"},
  };
  for (const Case& c : kCases) {
    for (const char* help : {"/?", "--help"}) {
      Outcome o = Run({c.command, help});
      EXPECT_EQ(o.status, c.status) << c.command << " " << help << "\n" << o.output;
      EXPECT_NE(o.output.find(U8(c.usage)), std::string::npos) << c.command << " " << help << "\n" << o.output;
    }
  }
}

// A window started where there is no display ends with a message and 1
// instead of Qt's abort: without DISPLAY, and with a DISPLAY nobody serves.
TEST_F(FirstWeekTest, AWindowWithoutADisplaySaysSoAndEndsWithAnError) {
  for (const char* program : {"tvclusterenv", "tvnetstatus", "tvmonitor"}) {
    for (const char* display : {"", ":97"}) {
      std::vector<std::string> argv = {"env", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};
      if (*display == '\0') {
        argv.insert(argv.end(), {"-u", "DISPLAY"});
      } else {
        argv.push_back(std::string("DISPLAY=") + display);
      }
      argv.push_back(program);
      Outcome o = Run(argv);
      EXPECT_EQ(o.signal, 0) << program << " DISPLAY=" << display << "\n" << o.output;
      EXPECT_EQ(o.status, 1) << program << " DISPLAY=" << display << "\n" << o.output;
      EXPECT_NE(o.output.find(U8(u8"画面がないためウィンドウを開けません")), std::string::npos)
          << program << " DISPLAY=" << display << "\n"
          << o.output;
    }
  }
}

// A net the designer saved before it was complete (作成中: STATUS C) fails
// to start, and tvsubmit says why, as for every reader error it has a text
// for; the whole code stays in the message.
TEST_F(FirstWeekTest, ANetThatCannotStartNamesTheReason) {
  const std::string& dir = tmp_->path();
  auto net = [&](const std::string& name, const std::string& status, const std::string& box2) {
    std::string path = dir + "/" + name + ".jnt";
    tvtest::WriteFile(path, "[NET_INFORMATION]\r\n  VERSION = R6.00\r\n  REVISION = 0001\r\n  STATUS = " + status +
                                "\r\n  FILENAME = " + name +
                                ".jnt\r\n\r\n[NET_ENVIRONMENT]\r\n\r\n[EXECUTION]\r\n"
                                "  BOX_NO = 2\r\n  #BOX = 1\r\n    EXEC = /bin/true\r\n\r\n  #BOX = 2\r\n"
                                "    EXEC = /bin/true\r\n    COND = " +
                                box2 + "\r\n");
    ::chmod(path.c_str(), 0644);
    return path;
  };
  struct Case {
    std::string path;
    const char8_t* reason;
    const char* code;
  };
  const Case kCases[] = {
      {net("incomplete", "C", "1"), u8"ジョブネットが作成完になっていません", "20200003"},
      {net("dangling", "E", "7"), u8"ジョブネットファイルが存在しないボックス7を参照しています", "20250007"},
  };
  for (const Case& c : kCases) {
    Outcome o = Run({"tvsubmit", "/WORK:" + dir, c.path});
    EXPECT_NE(o.status, 0) << c.path << "\n" << o.output;
    EXPECT_NE(o.output.find(U8(u8"ジョブが起動できませんでした。") + U8(c.reason)), std::string::npos) << c.path << "\n"
                                                                                                       << o.output;
    EXPECT_NE(o.output.find(std::string("(") + U8(u8"エラーコード:") + c.code + ")"), std::string::npos) << o.output;
  }
}

// The example over the API that README shows makes a job queue, changes its
// multiplicity and removes it; between the two the suite's commands see it
// and run jobs on it, and a removal while it holds a job says so.
TEST_F(FirstWeekTest, TheExampleMakesChangesAndRemovesAJobQueue) {
  const std::string example = std::string(TAVO_E2E_BIN_DIR) + "/job_queue";
  struct Step {
    std::vector<std::string> argv;
    int status;
    const char8_t* shows;
  };
  const Step kSteps[] = {
      {{example, "add", "NIGHT", "2"}, 0, u8"made job queue NIGHT"},
      {{"tvqueue"}, 0, u8"キュー名：NIGHT"},
      {{example, "set", "NIGHT", "5"}, 0, u8"5 at once"},
      {{example, "show", "NIGHT"}, 0, u8"open, 5 at once"},
      {{"tvsubmit", "/QUEUE:NIGHT", "/WORK:/tmp", "/bin/echo", "queued"}, 0, u8"queued"},
      // A queue that holds a job is not removed, and the example says why;
      // with one at once, the next job of the queue waits for it to end.
      {{example, "set", "NIGHT", "1"}, 0, u8"1 at once"},
      {{"tvsubmit", "/NOWAIT", "/QUEUE:NIGHT", "/WORK:/tmp", "/bin/sleep", "3"}, 0, u8""},
      {{example, "delete", "NIGHT"}, 1, u8"job queue NIGHT still holds 1 job and is not removed"},
      {{"tvsubmit", "/QUEUE:NIGHT", "/WORK:/tmp", "/bin/echo", "after"}, 0, u8"after"},
      {{example, "add", "NIGHT"}, 1, u8"TavoAddJobQueue failed"},
      {{example, "set", "NIGHT", "500"}, 2, u8"usage: job_queue"},
      {{example, "delete", "NIGHT"}, 0, u8"removed job queue NIGHT"},
      {{example, "show", "NIGHT"}, 1, u8"no job queue NIGHT"},
  };
  for (const Step& s : kSteps) {
    Outcome o = Run(s.argv);
    EXPECT_EQ(o.status, s.status) << s.argv[0] << " " << s.argv[1] << "\n" << o.output;
    EXPECT_NE(o.output.find(U8(s.shows)), std::string::npos) << s.argv[0] << " " << s.argv[1] << "\n" << o.output;
  }
  EXPECT_EQ(Run({"tvqueue"}).output.find(U8(u8"キュー名：NIGHT")), std::string::npos) << "the queue is still listed";
}

// An operator turns the rights checks' success audit on and off while the
// service runs (the switch is a key an administrator makes in the
// instance's registry from a process of his own): the very next
// submission's checks are audited, and none after the switch is off again.
TEST_F(FirstWeekTest, TheAuditSwitchTurnedWhileTheServiceRunsCountsFromTheNextSubmission) {
  Activate();
  const std::string root = platform::ProductKeyPath() + "\\TavSecurity";
  const std::string name = "\"SuccessAudit";
  auto turn = [&](bool on) {
    platform::RegKey key;
    if (on) return key.Create(platform::RegRoot::LocalMachine, root + "\\" + name) == platform::ERROR_SUCCESS;
    if (key.Open(platform::RegRoot::LocalMachine, root, platform::KEY_ALL_ACCESS) != platform::ERROR_SUCCESS) {
      return false;
    }
    const platform::DWORD e = key.DeleteKey(name);
    return e == platform::ERROR_SUCCESS || e == platform::ERROR_FILE_NOT_FOUND;
  };
  // The suite's other tests run on the same instance: the switch is off
  // again however this one ends.
  struct Off {
    std::function<bool(bool)> turn;
    ~Off() { turn(false); }
  } off{turn};
  // The rights checks' audit records so far.
  auto audits = [] {
    std::size_t n = 0;
    platform::EventLogReader reader;
    if (reader.Open("", "Application") != 0) return n;
    platform::EventRecord r;
    while (reader.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &r) == 0) {
      if (r.event_id == 0x20031069u) ++n;
    }
    return n;
  };
  for (bool on : {false, true, false, true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    ASSERT_TRUE(turn(on));
    const std::size_t before = audits();
    Outcome o = Run({"tvsubmit", "/WORK:/tmp", "/bin/true"});
    ASSERT_EQ(o.status, 0) << o.output;
    if (on) {
      EXPECT_GT(audits(), before) << "the switch turned on before the submission was missed";
    } else {
      EXPECT_EQ(audits(), before) << "the switch turned off before the submission was missed";
    }
  }
}

// The commands of the README's first hour, block by block in the order it
// shows them, on an instance as scripts/demo leaves one (the first block,
// which brings it up, is what the fixture did): each ends with 0. The
// programs of the checkout's build are this build's; the plain user the
// README makes exists on a test machine already.
TEST_F(FirstWeekTest, TheReadmesFirstHourCommandsWorkInTheOrderShown) {
  RequireUsers();
  const std::string source = TAVO_E2E_SOURCE_DIR;
  const std::string readme = tvtest::ReadFile(source + "/README.md");
  const std::size_t from = readme.find("\n## A first hour");
  const std::size_t to = readme.find("\n## ", from + 1);
  ASSERT_NE(from, std::string::npos);
  const std::string section = readme.substr(from, to - from);
  std::vector<std::string> commands;
  bool in_block = false, first = true;
  std::string pending;
  std::size_t at = 0;
  while (at < section.size()) {
    std::size_t end = section.find('\n', at);
    if (end == std::string::npos) end = section.size();
    std::string line = section.substr(at, end - at);
    at = end + 1;
    if (line.rfind("```", 0) == 0) {
      in_block = !in_block;
      if (!in_block) first = false;
      continue;
    }
    if (!in_block || first) continue;
    if (!line.empty() && line.back() == '\\') {
      pending += line.substr(0, line.size() - 1);
      continue;
    }
    line = pending + line;
    pending.clear();
    if (line.find_first_not_of(' ') == std::string::npos) continue;
    if (line.rfind("useradd -m tavouser", 0) == 0) continue;  // made by the test machine's set-up
    const std::string build = "build/default/bin/", bin = std::string(TAVO_E2E_BIN_DIR) + "/";
    for (std::size_t p = line.find(build); p != std::string::npos; p = line.find(build, p + bin.size()))
      line.replace(p, build.size(), bin);
    commands.push_back(line);
  }
  ASSERT_GE(commands.size(), 10u) << "the README's blocks were not found";
  const std::string listing = tmp_->path() + "/schedules.csv";
  for (std::string c : commands) {
    // What the README writes into /tmp goes into the test's folder instead.
    const std::size_t out = c.find("/tmp/schedules.csv");
    if (out != std::string::npos) c.replace(out, std::strlen("/tmp/schedules.csv"), listing);
    SCOPED_TRACE(c);
    Outcome o = inst_->Command({"env", "LANG=C.UTF-8", "bash", "-c", c}, "", 180000, source);
    EXPECT_EQ(o.status, 0) << o.output;
  }
  // The event start root registered above is fired by root; the plain user
  // is told why he may not.
  Outcome fired = Run({"tveventfire", U8(u8"/t:受信処理")});
  EXPECT_EQ(fired.status, 0) << fired.output;
  Outcome refused = Run({"tveventfire", U8(u8"/t:受信処理")}, "tavouser");
  EXPECT_EQ(refused.status, 100) << refused.output;
  EXPECT_NE(refused.output.find(U8(u8"イベント起動[受信処理]は別のユーザが登録したものです。")), std::string::npos)
      << refused.output;
}

}  // namespace
