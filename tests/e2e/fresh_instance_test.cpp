// A fresh instance as scripts/instance makes it, before anyone has set
// anything: its first start writes no error to the event log, every
// command of the suite does its work at once (no key or file it needs is
// missing), and the monitor finds its settings file with automatic
// polling on. Runs in a network namespace of its own.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/tvevsvcenv/evsvcenv.h"
#include "gui/tvevsvcenv/evsvcenv_host.h"
#include "gui/tvevsvcenv/evsvcenv_window.h"
#include "gui/tvlauncher/startup.h"
#include "gui/tvmonitor/core/settings.h"
#include "libs/common/clientpipe/channel.h"
#include "platform/eventlog/eventlog.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"
#include "platform/ini/ini.h"
#include "platform/registry/registry.h"
#include "tests/e2e/road_support.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

using roadtest::Instance;
using roadtest::Outcome;

std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

class FreshInstanceTest : public roadtest::SuiteInstanceTest {
 protected:
  // The command in a UTF-8 locale, in the test's folder.
  static Outcome Run(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "LC_ALL=C.UTF-8"});
    return inst_->Command(argv, "", 180000, tmp_->path());
  }
};

TEST_F(FreshInstanceTest, FirstStartWritesNoErrorToTheEventLog) {
  // "N date time type source=..." heads each entry of the listing.
  const std::regex error_entry(R"(^\d+ \S+ \S+ error )");
  for (const char* log : {"Application", "System"}) {
    Outcome o = Run({"tvp-eventlog", "list", log, "--oldest-first"});
    ASSERT_EQ(o.status, 0) << o.output;
    std::istringstream in(o.output);
    std::string line;
    while (std::getline(in, line)) EXPECT_FALSE(std::regex_search(line, error_entry)) << log << ":\n" << o.output;
  }
}

TEST_F(FreshInstanceTest, EveryCommandWorksWithoutASetupStep) {
  const std::string& dir = tmp_->path();
  tvtest::WriteFile(dir + "/job.sh", "#!/bin/sh\necho from the job\nexit 3\n");
  ::chmod((dir + "/job.sh").c_str(), 0755);
  struct Case {
    std::vector<std::string> argv;
    int status;
    const char8_t* shows;  // a text of the output that tells the work was done
  };
  const Case kCases[] = {
      // A title typed in a UTF-8 terminal reaches the job log as typed.
      {{"tvsubmit", "/CODE:" + dir + "/code.txt", U8(u8"/TITLE:売上集計1"), dir + "/job.sh"}, 3, u8"from the job"},
      {{"tvexitcode", dir + "/code.txt"}, 3, u8""},
      {{"tvlog-list"}, 0, u8"売上集計1"},
      {{"tvversion", "/p", "/q", "/m"}, 0, u8"キュー情報格納先ディレクトリ："},
      {{"tvqueue"}, 0, u8"デフォルトジョブキュー"},
      {{"tvopsvcenv"}, 0, u8"最大保存ログ件数：3000件"},
      {{"tvplansvcenv"}, 0, u8"スケジュール保存期間"},
      {{"tvsecurity", "root"}, 0, u8"USE(TAVO利用権)"},
      {{"tvauditctl"}, 0, u8"作成ディレクトリ"},
      {{"tvdaemoncfg"}, 0, u8"リトライ回数　　　　　  ：10"},
      {{"tvsvcctl", "/s", "status", "tvopsvc"}, 0, u8""},
      {{"tvplancsv", "/so", dir + "/schedules.csv"}, 0, u8""},
      {{"tvplancsv", "/eo", dir + "/events.csv"}, 0, u8""},
      {{"tvevctl", "/LIST"}, 0, u8""},
      {{"tvevcollect", dir + "/collected"}, 0, u8"正常に終了しました"},
      {{"tvpanelenv"}, 0, u8"ﾒﾆｭｰﾌｧｲﾙ名："},
      {{"tvsecmigrate"}, 0, u8"変換に成功しました"},
      // Clears the job log and numbers last: the services stop and start.
      {{"tvlogclear"}, 0, u8"正常終了しました。"},
  };
  for (const Case& c : kCases) {
    Outcome o = Run(c.argv);
    EXPECT_EQ(o.status, c.status) << c.argv[0] << "\n" << o.output;
    EXPECT_NE(o.output.find(U8(c.shows)), std::string::npos) << c.argv[0] << "\n" << o.output;
  }
}

// Every command that has a usage shows it for "--help" as for "/?", with
// the same exit code, instead of taking the word for a name or a file.
// (The tones and tvsaverstop read no arguments, and tvplanconv has no
// messages at all.)
TEST_F(FreshInstanceTest, EveryCommandShowsItsUsageForHelpAsForTheSlashQuestion) {
  const char* const kCommands[] = {
      "tvsubmit",     "tvexitcode",  "tvvbexit",     "tvtaskexit",    "tvsleep",      "tvwaituntil",
      "tvfilesize",   "tvshutdown",  "tvsvcctl",     "tvsvcctl2",     "tvmailer",     "tvversion",
      "tvqueue",      "tvopsvcenv",  "tvplansvcenv", "tvsecurity",    "tvauditctl",   "tvauditconv",
      "tvrenamehost", "tvstdoutdir", "tvlogclear",   "tvdaemoncfg",   "tvevctl",      "tvevcollect",
      "tvplancsv",    "tvplanshift", "tveventfire",  "tveventswitch", "tvcsv2net",    "tvnetedit",
      "tvpaneledit",  "tvpanelconv", "tvpanelenv",   "tvlog-list",    "tvsecmigrate", "tvp-exec",
  };
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    Outcome usage = Run({command, "/?"});
    Outcome help = Run({command, "--help"});
    ASSERT_FALSE(usage.timed_out || help.timed_out);
    EXPECT_GT(usage.output.size(), 20u) << usage.output;
    EXPECT_EQ(help.status, usage.status) << help.output;
    EXPECT_EQ(help.output, usage.output);
  }
}

// tvlogclear /s removes the saved standard outputs ("*.tmp", any case) of
// the standard-output folder and nothing else a user or program keeps there.
TEST_F(FreshInstanceTest, ClearingTheSavedOutputsTakesOnlyTheSavedOutputFiles) {
  const std::string out = inst_->install() + "/OUT/";
  const std::vector<std::string> saved = {"00000001.tmp", "00000002.TMP"};
  const std::vector<std::string> kept = {"notes.txt", "report.tmp.bak", "tmp"};
  for (const std::string& f : saved) tvtest::WriteFile(out + f, "output\n");
  for (const std::string& f : kept) tvtest::WriteFile(out + f, "kept\n");
  Outcome o = Run({"tvlogclear", "/s", "/n"});
  ASSERT_EQ(o.status, 0) << o.output;
  for (const std::string& f : saved) EXPECT_NE(::access((out + f).c_str(), F_OK), 0) << f << " is still there";
  for (const std::string& f : kept) EXPECT_EQ(::access((out + f).c_str(), F_OK), 0) << f << " was deleted";
}

// The event manager's console finds its plug-in list (with every plug-in
// it names) in the installation, and the launcher, which learns from the
// event manager's product key that the console is installed, offers it.
TEST_F(FreshInstanceTest, TheLauncherOffersTheConsoleAndTheConsoleFindsItsPlugIns) {
  const std::string install = inst_->install() + "/";
  std::ifstream list(install + "TvEDLLLst.ini", std::ios::binary);
  ASSERT_TRUE(list) << "the console's plug-in list is missing after the start";
  std::string line;
  int plugins = 0;
  while (std::getline(list, line)) {
    if (line.empty() || line[0] == ';') continue;
    const std::string library = line.substr(line.rfind(';') + 1);
    EXPECT_EQ(::access((install + library).c_str(), R_OK), 0) << library << " is not installed";
    ++plugins;
  }
  EXPECT_EQ(plugins, 8);

  Activate();
  launcher::StartupHooks hooks;
  hooks.channels = [] { return clientpipe::MakeGatewayChannel(); };
  std::vector<std::string> shown;
  hooks.show = [&](const launcher::Message& m) { shown.push_back(m.tag); };
  launcher::StartupState s;
  ASSERT_TRUE(launcher::RunStartup("-SERVER " + roadtest::ComputerName(), hooks, &s))
      << (shown.empty() ? "" : shown.back());
  const std::vector<int> icons = launcher::IconSet(s);
  EXPECT_NE(std::find(icons.begin(), icons.end(), 5), icons.end()) << "the launcher does not offer the console";
  EXPECT_EQ(launcher::LaunchFor(5, s).program, install + "tvevconsole");
}

// The event manager service's settings utility takes the settings file an
// installation ships: it finds it through the service's registration and
// finds every section it checks in it.
TEST_F(FreshInstanceTest, TheEventManagerSettingsUtilityTakesTheShippedSettingsFile) {
  Activate();
  struct NoUi : evsvcenv::Ui {
    void Show(int id, const std::string&) override { shown.push_back(id); }
    evsvcenv::Answer Ask(int id) override {
      shown.push_back(id);
      return evsvcenv::Answer::Yes;
    }
    std::vector<int> shown;
  } ui;
  evsvcenv::SystemHost host;
  evsvcenv::Selection sel;
  ASSERT_TRUE(evsvcenv::SelectServer(host, ui, roadtest::ComputerName(), &sel))
      << (ui.shown.empty() ? 0 : ui.shown.back());
  EXPECT_EQ(sel.folder, inst_->install() + "/");
  // Where no share covers the folder, the utility asks for the file.
  std::string file = inst_->install() + "/tvevsvc.ini";
  evsvcenv::Location where;
  evsvcenv::Settings read;
  ui.shown.clear();
  const bool opened = evsvcenv::OpenSettings(
      host, ui, sel, [&](const std::string&) { return file; }, &where, &read);
  EXPECT_TRUE(opened) << "message " << (ui.shown.empty() ? 0 : ui.shown.back());
  EXPECT_EQ(std::count(ui.shown.begin(), ui.shown.end(), 112), 0);
  EXPECT_EQ(read.lines, 1000u);
  // The settings dialog as it opens on the shipped file, for the first hour.
  ASSERT_TRUE(opened);
  platform::gui::testing::App();
  platform::gui::testing::RecordingEffects effects;
  evsvcenv::SettingsDialog dialog(host, effects, evsvcenv::SettingsForm(sel, where, read));
  dialog.show();
  platform::gui::testing::Eventually([&] { return dialog.isVisible(); }, 2000);
  EXPECT_TRUE(platform::gui::testing::SaveFirstHourShot(&dialog, "tvevsvcenv"));
}

// The event log's helper of the installation lets the programs of a plain
// user write the event log (it is set-group-id to the administrators'
// group); the record names that user.
TEST_F(FreshInstanceTest, APlainUsersProgramWritesTheEventLogThroughTheInstalledHelper) {
  struct group* adm = ::getgrnam("tavoadm");
  TV_REQUIRE(::getpwnam("tavouser") != nullptr && adm != nullptr) << "test users are missing";
  const std::string helper = inst_->install() + "/tvp-eventlog";
  struct stat st {};
  ASSERT_EQ(::stat(helper.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, adm->gr_gid);
  EXPECT_TRUE(st.st_mode & S_ISGID) << "the helper is not set-group-id";
  Activate();
  ::setenv("TAVO_EVENTLOG_HELPER", helper.c_str(), 1);
  const int rc = tvtest::RunAs("tavouser", []() -> int {
    platform::EventSource src;
    if (src.Register("", "TAVO") != 0) return 1;
    const platform::DWORD e = src.Report(platform::EVENTLOG_INFORMATION_TYPE, 0, 1, {"written by a plain user"});
    return e == 0 ? 0 : e == 5 ? 5 : 2;
  });
  ::unsetenv("TAVO_EVENTLOG_HELPER");
  ASSERT_EQ(rc, 0) << (rc == 5 ? "error 5 writing the event log" : "the write failed");
  Outcome o = Run({"tvp-eventlog", "list", "Application", "-n", "20"});
  ASSERT_EQ(o.status, 0) << o.output;
  EXPECT_NE(o.output.find("written by a plain user"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("tavouser"), std::string::npos) << o.output;
}

// Every settings file of the installation names each section once: a
// section named twice (names compare without case) is read as its first
// alone, so the keys of the second would never be seen.
TEST_F(FreshInstanceTest, NoSettingsFileOfTheInstallationNamesASectionTwice) {
  DIR* d = ::opendir(inst_->install().c_str());
  ASSERT_NE(d, nullptr);
  int files = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() < 4 || strcasecmp(name.c_str() + name.size() - 4, ".ini") != 0) continue;
    ++files;
    platform::IniFile ini;
    ASSERT_EQ(ini.Load(inst_->install() + "/" + name), 0u) << name;
    std::istringstream in(ini.text());
    std::string line;
    std::size_t headers = 0;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] == '[' && line.find(']') != std::string::npos) ++headers;
    }
    EXPECT_EQ(headers, ini.SectionNames().size()) << name << " names a section twice";
  }
  ::closedir(d);
  EXPECT_GT(files, 5);
}

// The GUIs' settings files are there with their shipped contents: the
// monitor reads its own without a message and polls by itself.
TEST(FreshInstallationTest, TheMonitorFindsItsSettingsAndPollsByItself) {
  std::string why = roadtest::EnterPrivateNetwork();
  TV_REQUIRE(why.empty()) << why;
  tvtest::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  Instance inst(tmp.path());
  std::string error;
  ASSERT_TRUE(inst.Create("", &error)) << error;
  monitor::MonitorSettings s = monitor::LoadSettings(inst.install() + "/", "");
  EXPECT_TRUE(s.messages.empty()) << "message " << (s.messages.empty() ? 0 : s.messages[0]);
  EXPECT_TRUE(s.auto_update);
  EXPECT_TRUE(s.throw_def) << "ThrowDef=ON of the shipped file is not seen";
  EXPECT_EQ(s.auto_sec, 30);
  EXPECT_EQ(s.server, roadtest::ComputerName());
  EXPECT_EQ(s.job_set.size(), 14u);
  EXPECT_EQ(s.queue_set.size(), 7u);
}

}  // namespace
