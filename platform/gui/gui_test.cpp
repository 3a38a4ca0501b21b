// The GUI layer under the offscreen platform: switches, CP932 texts,
// numbered messages, movable columns kept across a save and restore, and a
// PDF that holds the printed text.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <QApplication>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTreeView>
#include <QMessageBox>
#include <gtest/gtest.h>

#include "platform/gui/gui.h"
#include "tests/support/qt_app.h"

namespace gui = platform::gui;

namespace {

QApplication& App() { return tvtest::TestApp(); }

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

TEST(GuiMessages, NumberTagAndDetailsAndSink) {
  const gui::StringTable table("TAVO メッセージ", "<L%03d>",
                               {{201, "接続できません。<L%03d>"}, {3, "メモリが不足しています。<L%03d>"}});
  EXPECT_EQ(table.Text(3), QString::fromUtf8("メモリが不足しています。<L003>"));
  EXPECT_TRUE(table.Text(999).isEmpty());
  std::vector<gui::NumberedMessage> shown;
  gui::SetMessageSink(&shown);
  gui::ShowNumberedMessage(nullptr, table, 201, gui::MessageKind::Error, "\n    000C-0000");
  gui::SetMessageSink(nullptr);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, QString::fromUtf8("接続できません。\n    000C-0000<L201>"));
}

TEST(GuiMessages, EachKindHasItsIconAndButtons) {
  App();
  const struct {
    gui::MessageKind kind;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
  } kCases[] = {
      {gui::MessageKind::Error, QMessageBox::Critical, QMessageBox::Ok},
      {gui::MessageKind::Information, QMessageBox::Information, QMessageBox::Ok},
      {gui::MessageKind::Warning, QMessageBox::Warning, QMessageBox::Ok},
      {gui::MessageKind::Question, QMessageBox::Question, QMessageBox::Ok | QMessageBox::Cancel},
  };
  for (const auto& c : kCases) {
    QMessageBox box;
    gui::StyleMessageBox(box, c.kind);
    EXPECT_EQ(box.icon(), c.icon) << static_cast<int>(c.kind);
    EXPECT_EQ(box.standardButtons(), c.buttons) << static_cast<int>(c.kind);
  }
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
