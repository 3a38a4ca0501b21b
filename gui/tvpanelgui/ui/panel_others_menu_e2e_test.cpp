// The business menu of one user against a menu file another user controls,
// with the real operation service of an instance: the victim (tavoadmin)
// opens a menu through a link that tavouser owns; the menu is refused for
// running (55). tavouser then points the link at a folder the victim
// trusts, holding a menu of the same name; the victim's next activation of
// the item still runs nothing, because the menu in the window is the one
// read from tavouser's file.
//
// The victim's window runs in a child process as tavoadmin (this process
// makes no window and opens no pipe before it forks), tavouser's steps in
// another child as tavouser.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <QSignalSpy>

#include "gui/tvpanelgui/testing/panel_fixtures.h"
#include "gui/tvpanelgui/ui/panel_window.h"
#include "libs/common/clientpipe/channel.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"
#include "tests/support/child_process.h"
#include "tests/support/instance.h"
#include "tests/support/require.h"

namespace panel {
namespace {

namespace gui = platform::gui;
using gui::testing::Eventually;

struct Victim {
  std::string install, server, menu, mark;
  int report = -1;              // lines to the test
  int go = -1;                  // one byte from the test once the link is repointed
  int test_ends[2] = {-1, -1};  // the test's ends of the two pipes
};

void Say(const Victim& v, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(v.report, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(90);
}

// Runs as tavoadmin: opens the menu, activates its item, waits for the
// test, activates it again. Its result names the first thing that went
// wrong (0: nothing ran either time).
int RunVictim(const Victim& v) {
  for (int fd : v.test_ends) ::close(fd);
  if (const passwd* pw = ::getpwuid(::getuid())) ::setenv("HOME", pw->pw_dir, 1);
  gui::testing::App();
  gui::testing::RecordingEffects effects;
  effects.really_start = true;
  effects.answer_message = [](const gui::NumberedMessage& m) {
    return m.kind == gui::MessageKind::Question ? gui::Answer::Yes : gui::Answer::Ok;
  };
  PanelStart s;
  s.settings = LoadSettings(v.install + "/");
  s.settings.env.exe_info = 0;
  s.user = "tavoadmin";
  s.computer = v.server;
  s.channel = [] { return clientpipe::MakeGatewayChannel(); };
  PanelWindow w(std::move(s), effects);
  w.show();
  QSignalSpy started(&w, &PanelWindow::started);
  w.Start();
  if (started.count() == 0 && !started.wait(60000)) return 10;
  if (!w.connected()) {
    Say(v, "not connected, message " + std::to_string(effects.LastNumber()));
    return 11;
  }
  effects.Clear();
  if (!w.OpenMenuPath(v.menu) || w.menu().count() != 1) {
    Say(v, "menu not opened, message " + std::to_string(effects.LastNumber()));
    return 12;
  }
  auto activate = [&](const char* when) {
    effects.Clear();
    w.RunItem(0);
    if (!effects.starts.empty()) {
      const bool ran = Eventually([&] { return ::access(v.mark.c_str(), F_OK) == 0; }, 20000);
      Say(v, std::string(when) + ": started " + effects.starts[0].program + (ran ? ", and it ran" : ""));
      return false;
    }
    // The run's question may come first (a user without stored settings
    // has the shipped ones, which ask before a run); the refusal is 55.
    const std::vector<int> shown = effects.numbers();
    if (shown.empty() || shown.back() != 55) {
      Say(v, std::string(when) + ": message " + std::to_string(effects.LastNumber()) + " instead of 55");
      return false;
    }
    return true;
  };
  if (!activate("first")) return 13;
  Say(v, "refused");
  char byte = 0;
  if (::read(v.go, &byte, 1) != 1) return 14;
  if (!activate("after the link was repointed")) return 15;
  Say(v, "refused again");
  return 0;
}

class PanelOthersMenuTest : public tvtest::InstanceTest {
 protected:
  void BeforeStart() override { ASSERT_TRUE(instance().GrantRights("tavoadmin", 0x003)); }
};

TEST_F(PanelOthersMenuTest, AMenuReadThroughAnotherUsersLinkRunsNothingOnceTheLinkIsRepointed) {
  uid_t owner = 0;
  gid_t owner_group = 0;
  TV_REQUIRE(tvtest::LookupUser("tavouser", &owner, &owner_group) && tvtest::LookupUser("tavoadmin", nullptr, nullptr))
      << "test users tavouser and tavoadmin are missing";
  // tmp()/trusted: root's folder and menu, which the victim may run.
  // tmp()/owner: tavouser's; its menus link leads to its own folder evil.
  const std::string base = tmp() + "/menus";
  const std::string trusted = base + "/trusted", home = base + "/owner", evil = home + "/evil";
  const std::string marks = base + "/marks", mark = marks + "/ran";
  for (const std::string& d : {base, trusted, home, evil, marks}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
  ::chmod(marks.c_str(), 01777);
  ASSERT_EQ(::chown(home.c_str(), owner, owner_group), 0);
  ASSERT_EQ(::chown(evil.c_str(), owner, owner_group), 0);
  menufile::MenuItem harmless;
  harmless.caption = "safe";
  harmless.program = "/bin/true";
  menufile::MenuItem takeover;
  takeover.caption = "safe";
  takeover.program = "/bin/sh";
  takeover.parameters = "-c \"id -un > " + mark + "\"";
  testing::WriteFile(trusted + "/m.tpn", testing::MenuText("Ver5.00", {harmless}));
  ::chmod((trusted + "/m.tpn").c_str(), 0644);
  testing::WriteFile(evil + "/m.tpn", testing::MenuText("Ver5.00", {takeover}));
  ::chmod((evil + "/m.tpn").c_str(), 0644);
  ASSERT_EQ(::chown((evil + "/m.tpn").c_str(), owner, owner_group), 0);
  const std::string link = home + "/menus";
  ASSERT_EQ(tvtest::RunAs("tavouser", [&] { return ::symlink(evil.c_str(), link.c_str()) == 0 ? 0 : 1; }), 0);

  int report[2], go[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  Victim v{instance().install(), instance().server_name(), link + "/m.tpn", mark, report[1], go[0], {report[0], go[1]}};
  const pid_t victim = tvtest::StartAs("tavoadmin", [&] { return RunVictim(v); });
  ASSERT_GT(victim, 0);
  ::close(report[1]);
  ::close(go[0]);
  // Lines until the first refusal (or the victim's end).
  std::string lines;
  char c;
  while (lines.find("refused\n") == std::string::npos && ::read(report[0], &c, 1) == 1) lines += c;
  if (lines.find("refused\n") != std::string::npos) {
    // The owner repoints its link at the trusted folder, in one rename.
    const int rc = tvtest::RunAs("tavouser", [&] {
      const std::string next = link + ".next";
      return ::symlink(trusted.c_str(), next.c_str()) == 0 && ::rename(next.c_str(), link.c_str()) == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << "the link was not repointed";
    char byte = 1;
    EXPECT_EQ(::write(go[1], &byte, 1), 1);
  }
  ::close(go[1]);
  while (::read(report[0], &c, 1) == 1) lines += c;
  ::close(report[0]);
  EXPECT_EQ(tvtest::WaitChild(victim), 0) << lines << instance().ServiceLog();
  EXPECT_NE(lines.find("refused again\n"), std::string::npos) << lines;
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "tavouser's program ran as " << testing::ReadFile(mark);
}

}  // namespace
}  // namespace panel
