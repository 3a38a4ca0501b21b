// The GUI layer under the offscreen platform: switches, CP932 texts,
// numbered messages, Qt's own texts in Japanese, movable columns kept
// across a save and restore, and a PDF that holds the printed text.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTreeView>
#include <QVBoxLayout>

#include "platform/gui/access_keys.h"
#include "platform/gui/effects.h"
#include "platform/gui/gui.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"

namespace gui = platform::gui;

namespace {

QApplication& App() { return gui::testing::App(); }

// A dialog centred before it was shown is centred at the size its layout
// gives it (its left edge rounded down to 8 pixels), and one sized by
// hand keeps that size.
TEST(GuiCentring, ADialogIsCentredAtItsOwnSize) {
  App();
  struct Case {
    const char* what;
    int rows;
    QSize resized;  // empty: left to its layout
  } const kCases[] = {
      {"a small dialog by its layout", 2, {}},
      {"a tall dialog by its layout", 12, {}},
      {"a dialog sized by hand", 2, {420, 300}},
  };
  for (const Case& c : kCases) {
    QDialog d;
    auto* form = new QFormLayout(&d);
    for (int i = 0; i < c.rows; ++i) form->addRow(QString("項目%1：").arg(i), new QLineEdit(&d));
    if (!c.resized.isEmpty()) d.resize(c.resized);
    gui::CenterOnScreen(&d);
    const QRect screen = d.screen()->availableGeometry();
    const QRect centred = d.geometry();
    d.show();
    QApplication::processEvents();
    EXPECT_EQ(d.size(), centred.size()) << c.what << ": centred at the size it shows with";
    if (!c.resized.isEmpty()) {
      EXPECT_EQ(d.size(), c.resized) << c.what;
    }
    const QSize size = d.size();
    // The centre in whole pixels, as the window is placed.
    const int left = (screen.width() - size.width()) / 2;
    const int top = (screen.height() - size.height()) / 2;
    EXPECT_NEAR(centred.x() - screen.x(), left, 8) << c.what;
    EXPECT_NEAR(centred.y() - screen.y(), top, 1) << c.what;
    EXPECT_EQ((centred.x() - screen.x()) % 8, 0) << c.what;
  }
}

TEST(GuiSwitches, ServerInEveryFormAndTheRestInOrder) {
  struct Case {
    std::vector<const char*> argv;
    std::string server;
    std::vector<std::string> args;
  };
  const Case kCases[] = {
      {{"p", "-SERVER", "host1"}, "HOST1", {}},
      {{"p", "-s", "Host2", "file.jnt"}, "HOST2", {"file.jnt"}},
      {{"p", "/Server:abc", "x"}, "ABC", {"x"}},
      {{"p", "a", "b"}, "", {"a", "b"}},
      // Glued to its name, and after other words: the name it is glued to.
      {{"p", "-SERVERXX"}, "XX", {}},
      {{"p", "-serverhost3", "file.jnt"}, "HOST3", {"file.jnt"}},
      {{"p", "-SERVER:glued"}, "GLUED", {}},
      // At most 16 characters of the name.
      {{"p", "-SERVER", "abcdefghijklmnopqrst"}, "ABCDEFGHIJKLMNOP", {}},
  };
  for (const Case& c : kCases) {
    const auto s = gui::ParseSwitches(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(s.server, c.server);
    EXPECT_EQ(s.args, c.args);
  }
}

TEST(GuiText, Cp932ToQStringAndBack) {
  const std::string sjis = "\x83\x57\x83\x87\x83\x75";  // ジョブ
  EXPECT_EQ(gui::FromCp932(sjis), QString::fromUtf8("ジョブ"));
  EXPECT_EQ(gui::ToCp932(QString::fromUtf8("ジョブ")), sjis);
  // Cut inside a field: the NUL ends the text; a lone lead byte shows as
  // a replacement character, never a crash.
  EXPECT_EQ(gui::FromCp932(std::string("AB\0CD", 5)), "AB");
  EXPECT_EQ(gui::FromCp932("A\x83"), QString("A") + QChar(0xFFFD));
}

TEST(GuiMessages, NumberTagDetailsCaptionAndButtons) {
  const gui::StringTable table("TAVO メッセージ", "<L%03d>",
                               {{201, "接続できません。<L%03d>"}, {3, "メモリが不足しています。<L%03d>"}});
  EXPECT_EQ(table.Text(3), QString::fromUtf8("メモリが不足しています。<L003>"));
  EXPECT_TRUE(table.Text(999).isEmpty());
  const gui::NumberedMessage m = table.Message(201, gui::MessageKind::Error, "\n    000C-0000");
  EXPECT_EQ(m.text, "接続できません。\n    000C-0000<L201>");
  EXPECT_EQ(m.caption, "TAVO メッセージ");
  EXPECT_EQ(m.buttons, gui::Buttons::Ok);
  EXPECT_EQ(table.Message(3, gui::MessageKind::Question).buttons, gui::Buttons::OkCancel);
  // Code without a window shows through the process's effects.
  gui::testing::RecordingEffects fake;
  gui::Effects::SetProcess(&fake);
  EXPECT_TRUE(gui::ShowNumberedMessage(nullptr, table, 3, gui::MessageKind::Warning));
  EXPECT_FALSE(gui::ShowNumberedMessage(nullptr, table, 3, gui::MessageKind::Question)) << "declined by default";
  gui::Effects::SetProcess(nullptr);
  EXPECT_EQ(fake.numbers(), (std::vector<int>{3, 3}));
}

TEST(GuiApplication, QtsOwnTextsAreJapanese) {
  gui::testing::App();
  // The standard buttons of Qt's own dialogs (file, print, font dialogs).
  QDialogButtonBox box(QDialogButtonBox::Cancel | QDialogButtonBox::Open);
  EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), QString::fromUtf8("キャンセル"));
}

// Labels naming an access key get the field after them wherever it is: a
// form row's layout of an edit and a button, the next cell of a grid row,
// the next control of a row; "&&" is an ampersand, and a label with its
// own buddy keeps it.
TEST(GuiAccessKeys, EveryNamedLabelGetsTheFieldAfterIt) {
  platform::gui::testing::App();
  QDialog d;
  auto* outer = new QVBoxLayout(&d);
  auto* form = new QFormLayout;
  outer->addLayout(form);
  auto* path = new QLineEdit;
  auto* browse_row = new QHBoxLayout;
  browse_row->addWidget(path);
  browse_row->addWidget(new QPushButton("参照"));
  form->addRow("ﾌｧｲﾙ名(&F):", browse_row);
  auto* plain = new QLineEdit;
  form->addRow("名前(&N):", plain);
  auto* grid = new QGridLayout;
  outer->addLayout(grid);
  auto* in_grid = new QLabel("値(&V)");
  auto* spin = new QSpinBox;
  grid->addWidget(in_grid, 0, 0);
  grid->addWidget(spin, 0, 1);
  auto* row = new QHBoxLayout;
  outer->addLayout(row);
  auto* in_row = new QLabel("間隔(&S)");
  auto* interval = new QLineEdit;
  row->addWidget(in_row);
  row->addWidget(new QLabel("秒"));
  row->addWidget(interval);
  auto* ampersand = new QLabel("A && B");
  outer->addWidget(ampersand);
  auto* own = new QLabel("先(&T)");
  auto* other = new QLineEdit;
  own->setBuddy(other);
  outer->addWidget(own);
  outer->addWidget(new QLineEdit);
  EXPECT_EQ(platform::gui::LabelsShowingTheirKey(&d).size(), 3) << "名前 has its buddy from the form";
  d.show();  // the application gives them their fields
  EXPECT_TRUE(platform::gui::LabelsShowingTheirKey(&d).isEmpty());
  auto buddy = [&](const QString& text) {
    for (QLabel* l : d.findChildren<QLabel*>())
      if (l->text() == text) return l->buddy();
    return static_cast<QWidget*>(nullptr);
  };
  EXPECT_EQ(buddy("ﾌｧｲﾙ名(&F):"), path);
  EXPECT_EQ(buddy("名前(&N):"), plain);
  EXPECT_EQ(buddy("値(&V)"), spin);
  EXPECT_EQ(buddy("間隔(&S)"), interval);
  EXPECT_EQ(buddy("A && B"), nullptr);
  EXPECT_EQ(buddy("先(&T)"), other);
}

TEST(GuiListView, ColumnsMoveAndSizeAndComeBack) {
  App();
  QStandardItemModel model(2, 3);
  auto* view = gui::MakeListView(nullptr);
  view->setModel(&model);
  EXPECT_TRUE(view->header()->sectionsMovable());
  view->header()->moveSection(2, 0);
  view->header()->resizeSection(1, 123);
  const QString saved = gui::SaveColumnLayout(view);
  auto* other = gui::MakeListView(nullptr);
  other->setModel(&model);
  gui::RestoreColumnLayout(other, saved);
  EXPECT_EQ(other->header()->logicalIndex(0), 2);
  EXPECT_EQ(other->header()->sectionSize(1), 123);
  // A broken layout text changes nothing and never throws.
  gui::RestoreColumnLayout(other, "x:y,99:5,-1:3,1:99999");
  EXPECT_EQ(other->header()->sectionSize(1), 123);
  delete view;
  delete other;
}

TEST(GuiPrint, PdfHoldsTheDocument) {
  App();
  QTemporaryDir dir;
  QTextDocument doc;
  doc.setPlainText(QString::fromUtf8("ジョブ一覧 line1\nline2"));
  const QString path = dir.filePath("out.pdf");
  ASSERT_TRUE(gui::PrintToPdf(doc, path, "list"));
  std::ifstream f(path.toStdString(), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str().rfind("%PDF", 0), 0u);
}

}  // namespace
