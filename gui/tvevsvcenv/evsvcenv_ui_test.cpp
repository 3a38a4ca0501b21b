// tvevsvcenv's dialogs offscreen: the server selection and the settings
// dialog answered through their widgets, with screenshots.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "gui/tvevsvcenv/evsvcenv_fakes.h"
#include "gui/tvevsvcenv/evsvcenv_host.h"
#include "gui/tvevsvcenv/evsvcenv_window.h"
#include "platform/gui/gui.h"
#include "platform/gui/testing/fake_pickers.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"
#include "tests/support/machine_root.h"

namespace evsvcenv {
namespace {

const char kIni[] =
    "[LOGPATH]\r\nDATALOG=D:\\EM\\LOG\\\r\n[OUTPATH]\r\nOUTLOG=D:\\EM\\TVEV\\\r\n[LOGKEEPLINE]\r\nLOGKEEPLINE=500\r\n"
    "[RETRY]\r\nCOUNT=3\r\n[WAITCOUNT]\r\nWAIT=10\r\n";

using platform::gui::testing::RecordingEffects;
using platform::gui::testing::SaveScreenshot;

TEST(EvSvcEnvUiTest, ServerSelection) {
  platform::gui::testing::App();
  FakeHost host;
  host.found = {"SRV02", "SRV03"};
  RecordingEffects fx;
  ServerSelectDialog d(host, fx, "");
  auto* servers = d.findChild<QComboBox*>("servers");
  EXPECT_EQ(servers->currentText(), "THISPC");  // this computer without /S
  d.findChild<QPushButton*>("search")->click();
  EXPECT_EQ(servers->count(), 2);
  EXPECT_EQ(servers->currentText(), "SRV02");
  d.show();
  EXPECT_TRUE(SaveScreenshot(&d, "tvevsvcenv-select"));
  servers->setEditText("\\\\SRV02");
  d.findChild<QPushButton*>("1")->click();
  EXPECT_EQ(fx.numbers(), std::vector<int>{114});
  EXPECT_TRUE(d.isVisible());
  servers->setEditText("srv02");
  d.findChild<QPushButton*>("1")->click();
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(d.selection().server, "SRV02");
  EXPECT_EQ(d.selection().folder, "D:\\EM\\bin\\");
}

// The server lookups and the reads of other machines' shares run off the
// window's thread: each call of the host comes from another thread, and
// the selection and the settings still follow their results.
TEST(EvSvcEnvUiTest, TheHostIsCalledOffTheWindowsThread) {
  platform::gui::testing::App();
  struct ThreadHost : FakeHost {
    std::set<std::thread::id> seen;
    bool Discover(std::vector<std::string>* names, std::string* error) override {
      seen.insert(std::this_thread::get_id());
      return FakeHost::Discover(names, error);
    }
    bool ImagePath(const std::string& server, std::string* out) override {
      seen.insert(std::this_thread::get_id());
      return FakeHost::ImagePath(server, out);
    }
    DWORD CheckUser(const std::string& user, DWORD mask, bool* allowed) override {
      seen.insert(std::this_thread::get_id());
      return FakeHost::CheckUser(user, mask, allowed);
    }
  } host;
  host.found = {"SRV02"};
  RecordingEffects fx;
  ServerSelectDialog d(host, fx, "");
  d.findChild<QPushButton*>("search")->click();
  d.findChild<QComboBox*>("servers")->setEditText("SRV02");
  d.findChild<QPushButton*>("1")->click();
  EXPECT_EQ(d.selection().server, "SRV02");
  ASSERT_FALSE(host.seen.empty());
  EXPECT_EQ(host.seen.count(std::this_thread::get_id()), 0u) << "no lookup on the window's thread";
}

class EvSvcEnvSettingsUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::gui::testing::App();
    host.files[path] = kIni;
    host.folders = {"D:\\EM\\binLOG", "D:\\EM\\binTVEV"};
  }
  SettingsForm Form(DWORD rights) {
    Selection s{"SRV02", "D:\\EM\\bin\\", rights};
    Location l = Locate(host, s);
    Settings st;
    EXPECT_EQ(ReadSettings(host, l, s, &st), 0);
    return SettingsForm(s, l, st);
  }
  FakeHost host;
  RecordingEffects fx;
  const std::string path = "\\\\SRV02\\D$\\EM\\bin\\tvevsvc.ini";
};

TEST_F(EvSvcEnvSettingsUiTest, EditsEnableOkAndDefaultsAreWritten) {
  SettingsDialog d(host, fx, Form(0x103));
  d.show();
  auto* ok = d.findChild<QPushButton*>("1");
  auto* lines = d.findChild<QLineEdit*>("1004");
  EXPECT_FALSE(ok->isEnabled());
  EXPECT_EQ(lines->text(), "500");
  EXPECT_EQ(lines->maxLength(), 5);
  EXPECT_EQ(d.findChild<QLabel*>("1023")->text(), "SRV02");
  lines->setText("50000");
  d.findChild<QWidget*>("1009")->findChild<QToolButton*>("up")->click();
  EXPECT_EQ(lines->text(), "1");
  EXPECT_TRUE(ok->isEnabled());
  EXPECT_TRUE(SaveScreenshot(&d, "tvevsvcenv-settings"));
  fx.answer_message = [](const platform::gui::NumberedMessage& m) {
    return m.buttons == platform::gui::Buttons::Ok ? platform::gui::Answer::Ok : platform::gui::Answer::Yes;
  };
  d.findChild<QPushButton*>("1012")->click();
  EXPECT_EQ(fx.numbers(), std::vector<int>{108});
  EXPECT_EQ(d.findChild<QLineEdit*>("1000")->text(), "D:\\EM\\binLOG");
  EXPECT_EQ(lines->text(), "1000");
  // OK: the confirmation, then the message of the written file.
  ok->click();
  EXPECT_EQ(fx.numbers(), (std::vector<int>{108, 106, 115}));
  EXPECT_TRUE(QString::fromStdString(fx.messages.back().text).startsWith("SRV02"));
  EXPECT_FALSE(d.isVisible());
  EXPECT_NE(host.files[path].find("DATALOG=D:\\EM\\binLOG\\"), std::string::npos);
  EXPECT_NE(host.files[path].find("LOGKEEPLINE=1000"), std::string::npos);
}

// The folders reach the service as typed: OK with WAVE DASH in one is
// refused naming the field and nothing is written.
TEST_F(EvSvcEnvSettingsUiTest, AFolderWithoutAFaithfulFormIsRefused) {
  struct Case {
    const char* id;
    const char* label;
  };
  for (const Case& c : {Case{"1000", "ﾛｸﾞﾌｧｲﾙ用ﾃﾞｨﾚｸﾄﾘ"}, Case{"1002", "ｲﾍﾞﾝﾄ定義ﾌｧｲﾙ用ﾃﾞｨﾚｸﾄﾘ"}}) {
    SCOPED_TRACE(c.id);
    const std::string before = host.files[path];
    SettingsDialog d(host, fx, Form(0x103));
    d.show();
    auto* edit = d.findChild<QLineEdit*>(c.id);
    edit->setText(QString::fromUtf8("D:\\wave\u301Cdash"));
    Q_EMIT edit->textEdited(edit->text());
    fx.Clear();
    d.findChild<QPushButton*>("1")->click();
    ASSERT_EQ(fx.messages.size(), 1u);
    EXPECT_EQ(fx.messages[0].text, std::string(c.label) + "に使用できない文字が含まれています。\nD:\\wave\u301Cdash");
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(host.files[path], before);
  }
}

// "参照" asks the pickers for a folder, titled for its field and starting
// at the field's folder; a choice fills the field, a cancel leaves it.
TEST_F(EvSvcEnvSettingsUiTest, TheFoldersAreChosenThroughThePickers) {
  platform::gui::testing::FakePickers pickers;
  SettingsDialog d(host, fx, Form(0x103), &pickers);
  d.show();
  struct Case {
    const char* button;
    const char* field;
    std::string title;
    std::optional<std::string> answer;
    std::string shown;
  } const kCases[] = {
      {"1001", "1000", "ﾛｸﾞﾌｧｲﾙ用ﾃﾞｨﾚｸﾄﾘの選択", "D:\\NEWLOG", "D:\\NEWLOG"},
      {"1003", "1002", "ｲﾍﾞﾝﾄ定義ﾌｧｲﾙ用ﾃﾞｨﾚｸﾄﾘの選択", std::nullopt, "D:\\EM\\TVEV\\"},
  };
  for (const Case& c : kCases) {
    pickers.folder_answers.push_back(c.answer ? platform::gui::testing::FakePickers::Scripted(*c.answer)
                                              : platform::gui::testing::FakePickers::Scripted(std::nullopt));
    d.findChild<QPushButton*>(c.button)->click();
    ASSERT_FALSE(pickers.folders.empty()) << c.button;
    EXPECT_EQ(pickers.folders.back().caption, c.title) << c.button;
    EXPECT_EQ(d.findChild<QLineEdit*>(c.field)->text().toStdString(), c.shown) << c.button;
  }
}

TEST_F(EvSvcEnvSettingsUiTest, ReferenceModeDisablesTheEdits) {
  SettingsDialog d(host, fx, Form(0x003));
  d.show();
  EXPECT_TRUE(d.windowTitle().endsWith(QString::fromUtf8("　参照ﾓｰﾄﾞ")));
  for (const char* id : {"1000", "1002", "1004", "1001", "1003", "1012"})
    EXPECT_FALSE(d.findChild<QWidget*>(id)->isEnabled()) << id;
  EXPECT_TRUE(SaveScreenshot(&d, "tvevsvcenv-reference"));
}

// One utility per server: while one holds the lock of SRV01, another
// (here a thread: the lock is its holder's, not shared within a thread)
// waits a second and is refused, whatever the name's case; another server
// is free; the lock of a utility that ends is free again.
class EvSvcEnvLockTest : public tvtest::MachineRootTest {};

TEST_F(EvSvcEnvLockTest, OneUtilityPerServer) {
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;  // 1 the first holds the lock, 2 it may end
  bool first = false;
  std::thread holder([&] {
    platform::Mutex lock;
    first = LockServer("SRV01", &lock);
    std::unique_lock<std::mutex> l(mu);
    step = 1;
    cv.notify_all();
    cv.wait(l, [&] { return step == 2; });
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return step == 1; });
  }
  ASSERT_TRUE(first);
  platform::Mutex second;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(LockServer("srv01", &second));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
  EXPECT_FALSE(second);
  platform::Mutex other;
  EXPECT_TRUE(LockServer("SRV02", &other));
  {
    std::lock_guard<std::mutex> l(mu);
    step = 2;
  }
  cv.notify_all();
  holder.join();  // ends holding it: the lock is left to the next one
  EXPECT_TRUE(LockServer("Srv01", &second));
  EXPECT_TRUE(second.Release());
}

}  // namespace
}  // namespace evsvcenv
