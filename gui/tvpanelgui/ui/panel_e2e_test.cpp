// The business menu against the real operation service of an instance:
// the user's initial menu registered over the service's "mnu" pipe (with
// tvpanelenv) opens at start, a job item is submitted and ends in the job
// log under the user's name, the user-menu dialog registers another
// initial menu that "mnu" then reports, an item added in edit mode (with
// an undo between) is saved and reads back and then runs here as the
// user, and the exit stores the user's settings with the service.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>

#include "gui/tvpanelgui/testing/panel_fixtures.h"
#include "gui/tvpanelgui/ui/env_dialog.h"
#include "gui/tvpanelgui/ui/item_dialog.h"
#include "gui/tvpanelgui/ui/panel_window.h"
#include "gui/tvpanelgui/ui/user_dialog.h"
#include "libs/TAVO/tavo.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"
#include "platform/netapi/netapi.h"
#include "platform/text/text.h"
#include "tests/support/instance.h"

namespace panel {
namespace {

namespace gui = platform::gui;
using gui::testing::Eventually;

class PanelE2eTest : public tvtest::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    instance().Activate();
    platform::InstallShareResolver();
    gui::testing::App();
    menus = tmp() + "/menus/";
    ::mkdir(menus.c_str(), 0755);
    const passwd* pw = ::getpwuid(::getuid());
    user = pw ? pw->pw_name : "root";
    effects.answer_message = [](const gui::NumberedMessage& m) {
      return m.kind == gui::MessageKind::Question ? gui::Answer::Yes : gui::Answer::Ok;
    };
  }
  void TearDown() override {
    window.reset();
    InstanceTest::TearDown();
  }
  std::string MenuFile(const std::string& name, const std::vector<menufile::MenuItem>& items) {
    std::string path = menus + name;
    testing::WriteFile(path, testing::MenuText("Ver5.00", items));
    ::chmod(path.c_str(), 0644);
    return path;
  }
  // tvpanelenv: the user's initial menu over "mnu" (set, or shown).
  std::string PanelEnv(const std::vector<std::string>& args) {
    std::vector<std::string> a = {instance().install() + "/tvpanelenv"};
    a.insert(a.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(instance().RunProgram(a, &out), 0) << out;
    return platform::Utf8FromCp932(out);
  }
  PanelWindow& Open() {
    PanelStart s;
    s.settings = LoadSettings(instance().install() + "/");
    s.settings.env.exe_info = 0;
    s.user = user;
    s.computer = instance().server_name();
    s.channel = [] { return clientpipe::MakeGatewayChannel(); };
    window = std::make_unique<PanelWindow>(std::move(s), effects);
    window->show();
    QSignalSpy started(window.get(), &PanelWindow::started);
    window->Start();
    EXPECT_TRUE(started.count() > 0 || started.wait(60000)) << instance().ServiceLog();
    return *window;
  }

  std::string menus, user;
  gui::testing::RecordingEffects effects;
  std::unique_ptr<PanelWindow> window;
};

TEST_F(PanelE2eTest, InitialMenuFromTheServiceAJobInTheLogAndTheUserMenu) {
  menufile::MenuItem job;
  job.caption = "e2e-job";
  job.program = "/bin/echo";
  job.parameters = "from-the-business-menu";
  job.folder = "/tmp";
  job.watch = 1;  // no queue, watched: submitted to this computer's queue
  const std::string first = MenuFile("first.tpn", {job});
  const std::string second = MenuFile("second.tpn", {job, job});
  const std::string set = PanelEnv({first});
  ASSERT_NE(set.find("first.tpn"), std::string::npos) << set;

  PanelWindow& w = Open();
  ASSERT_TRUE(w.connected()) << effects.LastNumber() << instance().ServiceLog();
  EXPECT_EQ(w.rights(), 1);
  ASSERT_EQ(w.menu().count(), 1) << effects.LastNumber();
  EXPECT_NE(w.initialMenu().find("first.tpn"), std::string::npos);
  EXPECT_TRUE(w.windowTitle().contains(QString::fromStdString(instance().server_name())));
  EXPECT_TRUE(effects.messages.empty()) << effects.LastNumber();

  // The job item: submitted, accepted, ended in the job log as the user.
  QSignalSpy done(&w, &PanelWindow::submitDone);
  w.RunItem(0);
  ASSERT_TRUE(done.count() > 0 || done.wait(60000)) << instance().ServiceLog();
  ASSERT_TRUE(done.at(0).at(0).toBool()) << effects.LastNumber() << instance().ServiceLog();
  const DWORD job_no = w.lastJob();
  ASSERT_NE(job_no, 0u);
  EXPECT_EQ(w.messagePane(), QString("ジョブを投入しました。"));
  JOBINFO info{};
  ASSERT_TRUE(Eventually(
      [&] {
        std::memset(&info, 0, sizeof info);
        info.dwSize = sizeof info;
        return TavoGetJobStatus(instance().server_name().c_str(), static_cast<TAVO_LONG>(job_no), &info) == 0 &&
               info.dwStatus >= 1 && info.dwStatus <= 3;
      },
      90000))
      << instance().ServiceLog();
  EXPECT_TRUE(platform::EqualsNoCase(info.szUserName, user)) << info.szUserName;
  EXPECT_STREQ(info.szJobName, "e2e-job");

  // The user-menu dialog registers the second menu for the user.
  effects.answer_dialog = [&](QDialog& d) {
    auto* u = qobject_cast<UserDialog*>(&d);
    if (!u) return int(QDialog::Rejected);
    EXPECT_NE(u->form().menu_file->text().toStdString().find("first.tpn"), std::string::npos);
    u->form().menu_file->setText(QString::fromStdString(second));
    u->Enter();
    EXPECT_TRUE(Eventually([&] { return u->idle(); }, 30000));
    EXPECT_NE(u->form().menu_file->text().toStdString().find("second.tpn"), std::string::npos);
    return int(QDialog::Accepted);
  };
  w.Run(kUserInfo);
  ASSERT_TRUE(Eventually([&] { return effects.dialogs.size() == 1; }, 30000)) << effects.LastNumber();
  EXPECT_TRUE(effects.Shown(402)) << effects.LastNumber();
  EXPECT_NE(PanelEnv({}).find("second.tpn"), std::string::npos);
  // The initial menu command now returns to it.
  w.Run(kInitialMenu);
  EXPECT_EQ(w.menu().count(), 2);

  // A local item (no queue, not watched) starts here as the user.
  const std::string mark = tmp() + "/local-ran";
  menufile::MenuItem local;
  local.caption = "local";
  local.program = "/bin/sh";
  local.parameters = "-c \"id -un > " + mark + "\"";
  local.watch = 0;
  // Edit mode (the user may edit): add it, undo, add again, save, read back.
  w.Run(kEditMode);
  ASSERT_TRUE(w.menu().edit_mode());
  effects.answer_dialog = [&](QDialog& d) {
    auto* item = qobject_cast<ItemDialog*>(&d);
    if (!item) return int(QDialog::Rejected);
    item->form().caption->setText("local");
    item->form().program->setText(QString::fromStdString(local.program));
    item->form().parameters->setText(QString::fromStdString(local.parameters));
    item->form().watch->setChecked(false);
    item->Ok();
    return item->result();
  };
  w.Run(kAdd);
  ASSERT_EQ(w.menu().count(), 3);
  w.Run(kUndo);
  ASSERT_EQ(w.menu().count(), 2);
  w.Run(kAdd);
  w.Run(kSave);
  menufile::Menu back;
  ASSERT_TRUE(menufile::ReadMenuFile(second, menufile::GuiReadOptions(), &back).ok());
  ASSERT_EQ(back.items.size(), 3u);
  EXPECT_EQ(back.items[2].parameters, local.parameters);
  EXPECT_EQ(back.items[2].watch, 0);
  w.Run(kEditMode);
  effects.really_start = true;
  w.RunItem(2);
  ASSERT_TRUE(Eventually([&] { return testing::ReadFile(mark) == user + "\n"; }, 20000)) << testing::ReadFile(mark);

  // Exit: the service keeps the user's settings, then the window closes.
  w.close();
  ASSERT_TRUE(Eventually([&] { return !w.isVisible(); }, 30000)) << instance().ServiceLog();
}

// A user the fresh instance's service keeps nothing for: the menu opens
// with the shipped defaults (tool bar, status bar, white ground, a
// question before a run), not with every setting 0; what the user then
// changes is kept by the service at the exit and comes back at the next
// start.
TEST_F(PanelE2eTest, ANewUserGetsTheShippedDefaultsAndWhatHeChangesComesBack) {
  PanelWindow& w = Open();
  ASSERT_TRUE(w.connected()) << effects.LastNumber() << instance().ServiceLog();
  const PanelSettings& s = w.settings();
  EXPECT_EQ(s.env, s.env_default);
  EXPECT_EQ(s.env.exe_info, 1);
  EXPECT_TRUE(w.findChild<QToolBar*>("toolbar")->isVisible());
  EXPECT_TRUE(w.statusBar()->isVisible());
  QTest::qWait(50);
  const QImage shot = w.view()->viewport()->grab().toImage();
  EXPECT_EQ(shot.pixelColor(shot.width() - 4, shot.height() - 4), QColor(255, 255, 255)) << "the view's ground";
  EXPECT_TRUE(gui::testing::SaveFirstHourShot(&w, "tvpanelgui"));

  effects.answer_dialog = [](QDialog& d) {
    auto* env = qobject_cast<EnvDialog*>(&d);
    if (!env) return int(QDialog::Rejected);
    env->form().status_bar->setChecked(false);
    return env->Ok() == 0 ? int(QDialog::Accepted) : int(QDialog::Rejected);
  };
  w.Run(kEnvironment);
  ASSERT_EQ(w.settings().env.status_bar, 0);
  w.close();
  ASSERT_TRUE(Eventually([&] { return !w.isVisible(); }, 30000)) << instance().ServiceLog();
  window.reset();
  effects.answer_dialog = nullptr;

  PanelWindow& again = Open();
  ASSERT_TRUE(again.connected()) << effects.LastNumber();
  panel::PanelEnv want = again.settings().env_default;
  want.status_bar = 0;
  EXPECT_EQ(again.settings().env, want);
  EXPECT_FALSE(again.statusBar()->isVisible());
  EXPECT_TRUE(again.findChild<QToolBar*>("toolbar")->isVisible());
}

}  // namespace
}  // namespace panel
