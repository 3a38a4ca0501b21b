// tvevsvcenv on a fresh instance, as scripts/instance makes it with the
// event manager service registered through the setup library: the server
// selection's OK leads straight to the settings dialog with the shipped
// settings, read through the server's hidden root share, with no message
// and no file picker.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "gui/tvevsvcenv/evsvcenv_host.h"
#include "gui/tvevsvcenv/evsvcenv_window.h"
#include "libs/tvsetup/tvsetup.h"
#include "platform/gui/gui.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"
#include "platform/netapi/netapi.h"
#include "tests/support/instance.h"

namespace evsvcenv {
namespace {

class EvSvcEnvInstanceTest : public tvtest::InstanceTest {
 protected:
  tvtest::InstanceOptions Options() override {
    tvtest::InstanceOptions o;
    o.daemons = {"hostd", "tvjobdaemon", "tvopsvc"};
    return o;
  }
};

TEST_F(EvSvcEnvInstanceTest, OkOpensTheShippedSettingsAtOnce) {
  const std::string install = instance().install();
  char text[TVIST_TEXT_SIZE] = {};
  ASSERT_EQ(TVIST_SetSignalDeskeService(install.c_str(), "", "", 1, 10, 1, text), 0) << text;
  platform::InstallShareResolver();
  platform::gui::testing::App();

  SystemHost host;
  platform::gui::testing::RecordingEffects fx;
  bool settings_shown = false;
  fx.answer_dialog = [&](QDialog& d) -> int {
    if (dynamic_cast<ServerSelectDialog*>(&d) != nullptr) {
      d.show();
      d.findChild<QPushButton*>("1")->click();
      return d.result();
    }
    if (dynamic_cast<SettingsDialog*>(&d) != nullptr) {
      settings_shown = true;
      d.show();
      EXPECT_EQ(d.findChild<QLabel*>("1023")->text().toStdString(), instance().server_name());
      EXPECT_EQ(d.findChild<QLineEdit*>("1000")->text().toStdString(), install + "/");
      EXPECT_EQ(d.findChild<QLineEdit*>("1002")->text().toStdString(), install + "/EVDEF/");
      EXPECT_EQ(d.findChild<QLineEdit*>("1004")->text(), "1000");
      EXPECT_TRUE(platform::gui::testing::SaveScreenshot(&d, "tvevsvcenv-fresh-instance"));
    }
    return QDialog::Rejected;  // the settings dialog left, a file picker cancelled
  };
  RunUtility(host, fx, "");
  EXPECT_TRUE(settings_shown);
  EXPECT_EQ(fx.numbers(), std::vector<int>{});
  for (const QString& title : fx.dialogs) EXPECT_NE(title, QString::fromUtf8("設定ファイル指定"));
}

}  // namespace
}  // namespace evsvcenv
