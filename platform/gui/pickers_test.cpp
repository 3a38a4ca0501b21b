// What a picker request becomes in the desktop's dialogs (caption, start
// folder, filters and the selected one, open or save), and the test fake
// answering from its script.
#include "platform/gui/pickers.h"

#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QTemporaryDir>
#include <QTimer>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/gui/testing/fake_pickers.h"
#include "platform/gui/testing/gui_testing.h"

namespace platform::gui {
namespace {

TEST(PickersTest, FileRequestsCarryCaptionStartAndFiltersIntoTheDialog) {
  testing::App();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string folder = dir.path().toStdString();
  std::ofstream(folder + "/menu.tpn") << "x";
  struct Case {
    const char* name;
    FileRequest request;
    bool save;
    QStringList filters;
    QString selected;
    QString directory;
    QString suffix;
    bool asks_overwrite = true;
  };
  const FileFilter menu{"ﾒﾆｭｰﾌｧｲﾙ(*.tpn)", "*.tpn"};
  const FileFilter all{"すべてのﾌｧｲﾙ(*.*)", "*.*"};
  const FileFilter programs{"実行ﾌｧｲﾙ(*.com;*.exe)", "*.com;*.exe"};
  const std::vector<Case> cases = {
      {"open, second filter first",
       {nullptr, "アイコンファイル", folder, {programs, all}, 1, ""},
       false,
       {"実行ﾌｧｲﾙ(*.com *.exe)", "すべてのﾌｧｲﾙ(*.*)"},
       "すべてのﾌｧｲﾙ(*.*)",
       dir.path(),
       ""},
      {"save starting at a file",
       {nullptr, "メニュー登録ファイルの保存", folder + "/menu.tpn", {menu, all}, 0, "tpn"},
       true,
       {"ﾒﾆｭｰﾌｧｲﾙ(*.tpn)", "すべてのﾌｧｲﾙ(*.*)"},
       "ﾒﾆｭｰﾌｧｲﾙ(*.tpn)",
       dir.path(),
       "tpn"},
      {"no filters: every file", {nullptr, "開く", folder, {}, 0, ""}, false, {}, {}, dir.path(), ""},
      {"save where the program asks before overwriting",
       {nullptr, "ＣＳＶ形式で保存", folder, {all}, 0, "csv", false},
       true,
       {"すべてのﾌｧｲﾙ(*.*)"},
       "すべてのﾌｧｲﾙ(*.*)",
       dir.path(),
       "csv",
       false},
      {"an index past the filters keeps the first; a label without its patterns",
       {nullptr, "開く", folder, {menu, {"CSV", "*.csv"}}, 5, ""},
       false,
       {"ﾒﾆｭｰﾌｧｲﾙ(*.tpn)", "CSV (*.csv)"},
       "ﾒﾆｭｰﾌｧｲﾙ(*.tpn)",
       dir.path(),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFileDialog d;
    SetUpFileDialog(d, c.request, c.save);
    EXPECT_EQ(d.windowTitle().toStdString(), c.request.caption);
    EXPECT_EQ(d.acceptMode(), c.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    if (!c.filters.isEmpty()) {
      EXPECT_EQ(d.nameFilters(), c.filters);
      EXPECT_EQ(d.selectedNameFilter(), c.selected);
    }
    EXPECT_EQ(QDir(d.directory()).canonicalPath(), QDir(c.directory).canonicalPath());
    EXPECT_EQ(d.defaultSuffix(), c.suffix);
    EXPECT_EQ(!d.testOption(QFileDialog::DontConfirmOverwrite), c.asks_overwrite);
  }
}

TEST(PickersTest, TheDesktopPickersGiveTheChosenPathInCp932) {
  testing::App();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  DesktopPickers pickers;
  static QString chosen;
  chosen = dir.filePath("out.tpn");
  pickers.on_open = [](QWidget* w) {
    auto* d = qobject_cast<QFileDialog*>(w);
    QTimer::singleShot(0, d, [d] {
      d->selectFile(chosen);
      static_cast<QDialog*>(d)->accept();
    });
  };
  FileRequest save{nullptr, "保存", dir.path().toStdString(), {{"ﾒﾆｭｰﾌｧｲﾙ(*.tpn)", "*.tpn"}}, 0, "tpn"};
  EXPECT_EQ(pickers.SaveFile(save), chosen.toStdString());

  pickers.on_open = [](QWidget* w) {
    auto* d = qobject_cast<QDialog*>(w);
    QTimer::singleShot(0, d, [d] { d->reject(); });
  };
  EXPECT_EQ(pickers.Folder({nullptr, "ディレクトリ参照", dir.path().toStdString()}), std::nullopt);

  pickers.on_open = [](QWidget* w) {
    auto* d = qobject_cast<QInputDialog*>(w);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->comboBoxItems(), QStringList({"HOSTA", "HOSTB"}));
    EXPECT_EQ(d->textValue(), "HOSTB") << "the current item first";
    QTimer::singleShot(0, d, [d] { d->accept(); });
  };
  ItemRequest computer;
  computer.list = ItemList::kComputers;
  computer.caption = "コンピュータ名を選択してください。";
  computer.items = {"HOSTA", "HOSTB"};
  computer.current = "HOSTB";
  EXPECT_EQ(pickers.Item(computer), "HOSTB");
}

TEST(PickersTest, TheFakeAnswersInOrderAndKeepsEveryRequest) {
  testing::FakePickers fake;
  fake.open_answers = {"/a", std::nullopt,
                       testing::FakePickers::Scripted([](const std::string& s) { return s + "/x"; })};
  Pickers& p = fake;
  EXPECT_EQ(p.OpenFile({nullptr, "one", "/s1", {}, 0, ""}), "/a");
  EXPECT_EQ(p.OpenFile({nullptr, "two", "/s2", {}, 0, ""}), std::nullopt);
  EXPECT_EQ(p.OpenFile({nullptr, "three", "/s3", {}, 0, ""}), "/s3/x");
  EXPECT_EQ(p.OpenFile({nullptr, "four", "/s4", {}, 0, ""}), std::nullopt) << "the script ran out: cancelled";
  ASSERT_EQ(fake.opened.size(), 4u);
  EXPECT_EQ(fake.opened[1].caption, "two");
  EXPECT_TRUE(fake.saved.empty()) << "each kind has its own script and record";
}

}  // namespace
}  // namespace platform::gui
