// The settings window offscreen: the list shows the groups' columns, the
// menus are the command lists, a CSV is written and read through the
// window's file commands, and its questions and messages go through the
// effects seam.
#include <cstdlib>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QRadioButton>
#include <QStandardItemModel>
#include <QTreeView>

#include <gtest/gtest.h>

#include "env_window.h"
#include "platform/gui/testing/fake_pickers.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"
#include "tests/support/machine_root.h"

namespace {

TEST(EnvWindowTest, ShowsTheGroupsAndExchangesTheCsv) {
  platform::gui::testing::App();
  platform::gui::testing::RecordingEffects effects;
  std::vector<CClusterGroup> groups(2);
  groups[0].m_strGroupName = "g1";
  groups[0].m_strVcomName = "TAVOVS";
  groups[0].m_dwServerType = 0;
  groups[0].m_strLogPath = "/srv/s/TAVO/LOG/";
  groups[0].m_strQuePath = "/srv/s/TAVO/QUE/";
  groups[0].m_strDriveName = "/srv/s";
  groups[1].m_strGroupName = "g2";
  groups[1].m_strVcomName = "JOBVS";
  groups[1].m_dwServerType = 1;
  groups[1].m_strQuePath = "/not/shown/";
  tvclenv::Library lib;
  lib.get_group = [&](tvcl::DWORD* count, CClusterGroup** out) -> tvcl::DWORD {
    *count = 2;
    if (out != nullptr) out[0] = &groups[0], out[1] = &groups[1];
    return 0;
  };
  lib.set_group_property = [](const CClusterGroup*) -> tvcl::DWORD { return 0; };
  tvclenv::EnvDocument doc(lib);
  tvclenv::Message error;
  ASSERT_TRUE(doc.Load(&error));
  tvclenv::EnvWindow window(&doc, effects);
  window.show();
  // The menu bar as the command lists say.
  const QList<QAction*> menus = window.menuBar()->actions();
  ASSERT_EQ(menus.size(), 4);
  EXPECT_EQ(menus[0]->menu()->actions().size(), 5);
  EXPECT_TRUE(menus[0]->menu()->actions()[3]->isSeparator());
  EXPECT_EQ(menus[1]->menu()->actions()[0], window.actions()->Action(tvclenv::kProperty));
  // Nothing selected: the property command says so.
  window.Run(tvclenv::kProperty);
  ASSERT_EQ(effects.messages.size(), 1u);
  EXPECT_EQ(effects.messages[0].text, std::string("仮想ｺﾝﾋﾟｭｰﾀ名が選択されていません。"));
  EXPECT_EQ(effects.messages[0].kind, platform::gui::MessageKind::Error);
  // The apply asks first; declined, nothing is applied.
  window.Run(tvclenv::kApply);
  ASSERT_EQ(effects.messages.size(), 2u);
  EXPECT_EQ(effects.messages[1].buttons, platform::gui::Buttons::YesNo);
  QStandardItemModel* m = window.model();
  ASSERT_EQ(m->rowCount(), 2);
  ASSERT_EQ(m->columnCount(), 7);
  EXPECT_EQ(m->horizontalHeaderItem(0)->text(), QString::fromUtf8("仮想ｺﾝﾋﾟｭｰﾀ名"));
  EXPECT_EQ(m->item(0, 0)->text(), "TAVOVS");
  EXPECT_EQ(m->item(0, 3)->text(), "/srv/s/TAVO/QUE/");
  EXPECT_EQ(m->item(1, 3)->text(), "") << "queue folder only for the suite's server";
  EXPECT_EQ(m->item(1, 6)->text(), "g2");

  tvtest::TempDir tmp;
  QString path = QString::fromStdString(tmp.path() + "/groups.csv");
  // The save command through the pickers: its file in CP932, offered as
  // a CSV file.
  platform::gui::testing::FakePickers pickers;
  pickers.save_answers.push_back(path.toStdString());
  window.set_pickers(pickers);
  window.Run(tvclenv::kSaveCsv);
  ASSERT_EQ(pickers.saved.size(), 1u);
  EXPECT_EQ(pickers.saved[0].default_suffix, "csv");
  ASSERT_EQ(pickers.saved[0].filters.size(), 1u);
  EXPECT_EQ(pickers.saved[0].filters[0].patterns, "*.csv");
  EXPECT_EQ(tvtest::ReadFile(tmp.path() + "/groups.csv"), doc.SaveCsv());
  groups[0].m_strLogPath = "/elsewhere/";  // the library's view changed since
  ASSERT_TRUE(window.ReadCsv(path));
  EXPECT_EQ(m->item(0, 1)->text(), "/srv/s/TAVO/LOG/") << "the file's settings are shown";
  EXPECT_TRUE(doc.modified());
}

// The property dialog's folders reach the system as typed: OK with WAVE
// DASH in one is refused naming the folder and the dialog stays; a type
// chosen meanwhile leaves the typed text as it is.
TEST(EnvWindowTest, APropertyFolderWithoutAFaithfulFormIsRefused) {
  platform::gui::testing::App();
  platform::gui::testing::RecordingEffects effects;
  tvclenv::PropertyForm form;
  form.type = tvcl::kServerTypeTavo;
  form.drive = "/srv/s";
  form.vcom = "TAVOVS";
  tvclenv::PropertyDialog d(form, effects, nullptr);
  d.show();
  const QList<QLineEdit*> folders = d.findChildren<QLineEdit*>();
  ASSERT_EQ(folders.size(), 4);
  const QString wave = QString::fromUtf8("/srv/s/wave\u301Cdash/");
  folders[1]->setText(wave);
  d.findChildren<QRadioButton*>()[0]->click();
  EXPECT_EQ(folders[1]->text(), wave) << "not turned into its look-alike";
  d.accept();
  EXPECT_NE(d.result(), QDialog::Accepted);
  ASSERT_EQ(effects.messages.size(), 1u);
  EXPECT_EQ(effects.messages[0].text,
            "標準出力ﾌｧｲﾙ格納ﾌｫﾙﾀﾞに使用できない文字が含まれています。\n" + wave.toStdString());
  folders[1]->setText(QString::fromUtf8("/srv/s/wave\uFF5Edash/"));
  d.accept();
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(d.form().out,
            "/srv/s/wave\x81\x60"
            "dash/");
}

// An apply shows its progress window: "設定を保存しています..." while the
// groups are written, "ｻｰﾋﾞｽのｽﾀｰﾄｱｯﾌﾟを変更しています..." while the
// services' start-up changes, and none once it has ended.
TEST(EnvWindowTest, AnApplyShowsWhatItIsDoing) {
  platform::gui::testing::App();
  platform::gui::testing::RecordingEffects effects;
  effects.answer_message = [](const platform::gui::NumberedMessage& m) {
    return m.buttons == platform::gui::Buttons::YesNo ? platform::gui::Answer::Yes : platform::gui::Answer::Ok;
  };
  std::vector<CClusterGroup> groups(1);
  groups[0].m_strGroupName = "g1";
  groups[0].m_strVcomName = "TAVOVS";
  groups[0].m_dwServerType = 0;
  groups[0].m_strLogPath = "/srv/s/TAVO/LOG/";
  groups[0].m_strDriveName = "/srv/s";
  auto progress = [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "progress" && w->isVisible()) return w->findChild<QLabel*>()->text();
    return QString();
  };
  std::vector<QString> seen;
  tvclenv::Library lib;
  lib.get_group = [&](tvcl::DWORD* count, CClusterGroup** out) -> tvcl::DWORD {
    *count = 1;
    if (out != nullptr) out[0] = &groups[0];
    return 0;
  };
  lib.set_group_property = [&](const CClusterGroup*) -> tvcl::DWORD {
    seen.push_back(progress());
    return 0;
  };
  lib.set_services_manual = [&] { seen.push_back(progress()); };
  tvclenv::EnvDocument doc(lib);
  tvclenv::Message error;
  ASSERT_TRUE(doc.Load(&error));
  tvclenv::EnvWindow window(&doc, effects);
  window.show();
  window.Run(tvclenv::kApply);
  EXPECT_EQ(seen, (std::vector<QString>{QString::fromUtf8("設定を保存しています..."),
                                        QString::fromUtf8("ｻｰﾋﾞｽのｽﾀｰﾄｱｯﾌﾟを変更しています...")}));
  EXPECT_EQ(progress(), QString()) << "closed once the apply ended";
}

}  // namespace
