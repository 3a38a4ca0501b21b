// tvboxcommon bound by name: its icon picker and pickers (a Qt file).
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QTimer>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "gui/boxes/framework/plugin_loader.h"
#include "gui/boxes/framework/testing/box_testing.h"
#include "platform/gui/testing/gui_testing.h"
#include "tests/support/machine_root.h"

namespace tvbox {
namespace {

class BoxCommonQtTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    BindFailure why;
    ASSERT_TRUE(LoadBoxCommon(LibraryPath(testing::BinDir(), "tvboxcommon.dll"), &fn_, &why)) << why.Describe();
  }
  BoxCommonExports fn_;
};

// An icon file of count 16x16 images.
void WriteIcon(const std::string& path, int count) {
  std::string f;
  auto u16 = [&](int v) { f += char(v & 0xFF), f += char((v >> 8) & 0xFF); };
  auto u32 = [&](std::uint32_t v) { u16(int(v & 0xFFFF)), u16(int(v >> 16)); };
  const int image = 40 + 16 * 16 * 4 + 16 * 4;
  u16(0), u16(1), u16(count);
  for (int i = 0; i < count; ++i) {
    f += char(16), f += char(16), f += char(0), f += char(0);
    u16(1), u16(32), u32(image), u32(6 + 16 * count + image * i);
  }
  for (int i = 0; i < count; ++i) {
    u32(40), u32(16), u32(32), u16(1), u16(32), u32(0), u32(16 * 16 * 4), u32(0), u32(0), u32(0), u32(0);
    for (int p = 0; p < 256; ++p) f += char(40 * i), f += char(80), f += char(200), f += char(255);
    f += std::string(16 * 4, '\0');
  }
  std::ofstream(path, std::ios::binary) << f;
}

TEST_F(BoxCommonQtTest, IconPickerFallsBackToTheDefaultFile) {
  platform::gui::testing::App();
  const std::string three = tmp() + "/three.ico", one = tmp() + "/one.ico";
  WriteIcon(three, 3);
  WriteIcon(one, 1);
  QComboBox combo;
  const std::string empty;
  CBoxComm* p = fn_.InitIconCBox(&one, &empty, &combo, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(combo.count(), 2);  // the default file's one icon, and one more
  fn_.SetIconCBox(p, &three);
  EXPECT_EQ(combo.count(), 4);
  EXPECT_EQ(combo.currentIndex(), 0);
  combo.setCurrentIndex(2);
  fn_.SetIconCBox(p, &three);  // the same file: not reloaded
  EXPECT_EQ(combo.currentIndex(), 2);
  const std::string missing = tmp() + "/none.ico";
  fn_.SetIconCBox(p, &missing);
  EXPECT_EQ(combo.count(), 2);
  fn_.EndIconCBox(p);
  fn_.EndIconCBox(nullptr);
  // A box library's own icons, by its file name, once it is loaded (as the
  // console loads the plug-ins of its list).
  BoxPluginExports plugin_fn;
  BindFailure why;
  ASSERT_TRUE(LoadBoxPlugin(LibraryPath(testing::BinDir(), "tvbox-fileupdate.dll"), &plugin_fn, &why))
      << why.Describe();
  const std::string plugin = "tvbox-fileupdate.dll";
  CBoxComm* q = fn_.InitIconCBox(&plugin, &empty, &combo, 1);
  EXPECT_EQ(combo.count(), 2);
  EXPECT_EQ(combo.currentIndex(), 1);
  EXPECT_FALSE(combo.itemIcon(0).isNull());
  fn_.EndIconCBox(q);
}

bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  return std::string(std::istreambuf_iterator<char>(maps), {}).find(path) != std::string::npos;
}

// A box sheet shows the icon file its definition names: a library (under
// a library's name or an image file's) is never loaded to look for icons;
// the picker shows the box plug-in's own icons instead.
TEST_F(BoxCommonQtTest, IconPickerNeverLoadsALibraryItIsGiven) {
  platform::gui::testing::App();
  BoxPluginExports plugin_fn;
  BindFailure why;
  ASSERT_TRUE(LoadBoxPlugin(LibraryPath(testing::BinDir(), "tvbox-fileupdate.dll"), &plugin_fn, &why))
      << why.Describe();
  const std::string mark = tmp() + "/loaded";
  ::setenv("TVTEST_LOADED_MARK", mark.c_str(), 1);
  const std::string plugin = "tvbox-fileupdate.dll";
  QComboBox combo;
  for (const char* name : {"/icons.so", "/icons.dll", "/icons.ico"}) {
    const std::string file = tmp() + name;
    {
      std::ifstream in(testing::BinDir() + "/libtvtestloadmark.so", std::ios::binary);
      std::ofstream out(file, std::ios::binary);
      out << in.rdbuf();
    }
    CBoxComm* p = fn_.InitIconCBox(&plugin, &file, &combo, 0);
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(combo.count(), 2) << name << ": the plug-in's one icon, and one more";
    EXPECT_FALSE(combo.itemIcon(0).isNull()) << name;
    fn_.SetIconCBox(p, &file);
    fn_.EndIconCBox(p);
    EXPECT_FALSE(Mapped(file)) << name << " was loaded";
  }
  ::unsetenv("TVTEST_LOADED_MARK");
  struct stat st {};
  EXPECT_NE(::stat(mark.c_str(), &st), 0) << "a library's constructor ran";
}

TEST_F(BoxCommonQtTest, CancelledPickersLeaveOrEmptyThePath) {
  platform::gui::testing::App();
  auto cancel_next = [] {
    QTimer::singleShot(0, [] {
      if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->reject();
    });
  };
  std::string path = "/before";
  cancel_next();
  EXPECT_EQ(fn_.RefBtnProcFile(&path, "all(*.*)\0*.*\0"), 1);
  EXPECT_EQ(path, "/before");
  cancel_next();
  EXPECT_EQ(fn_.RefBtnProcDir(nullptr, &path), 1);
  EXPECT_EQ(path, "");
}

// The file pickers are open dialogs that take a typed name as it stands:
// a box may name a file that its job has yet to make (the file-update box
// waits for it), so a name that does not exist yet is chosen too.
TEST_F(BoxCommonQtTest, FilePickersTakeANameNotMadeYet) {
  platform::gui::testing::App();
  auto choose_next = [](const QString& name) {
    QTimer::singleShot(0, [name] {
      if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
        d->selectFile(name);
        QMetaObject::invokeMethod(d, "accept");
      }
    });
    // A dialog that refused the name (and any warning over it) is closed,
    // so that the refusal shows as a cancel.
    QTimer::singleShot(500, [] {
      while (auto* w = qobject_cast<QDialog*>(QApplication::activeModalWidget())) w->reject();
    });
  };
  const std::string existing = tmp() + "/made.txt", later = tmp() + "/later.txt";
  std::ofstream(existing) << "x";
  struct Case {
    const char* what;
    std::string name;
    bool any;  // RefBtnProc, else RefBtnProcFile
  };
  const Case cases[] = {
      {"an existing file", existing, false},
      {"a file not made yet", later, false},
      {"a file not made yet, every file", later, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = "/before";
    choose_next(QString::fromStdString(c.name));
    EXPECT_EQ(c.any ? fn_.RefBtnProc(&path) : fn_.RefBtnProcFile(&path, "all(*.*)\0*.*\0"), 0);
    EXPECT_EQ(path, c.name);
  }
  struct stat st {};
  EXPECT_NE(::stat(later.c_str(), &st), 0) << "the picker made the file";
}

// The file pickers show each filter's description as the caller gave it
// (the CP932 filter block), under the title ファイル指定; "*.*" lists
// every file, a name without a dot too.
TEST_F(BoxCommonQtTest, FilePickersShowTheFiltersAsGiven) {
  platform::gui::testing::App();
  struct Seen {
    QString title;
    QStringList shown, filters;
  };
  auto look_and_cancel = [](Seen* seen) {
    QTimer::singleShot(0, [seen] {
      auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (d == nullptr) return;
      seen->title = d->windowTitle();
      seen->filters = d->nameFilters();
      if (auto* combo = d->findChild<QComboBox*>("fileTypeCombo"))
        for (int i = 0; i < combo->count(); ++i) seen->shown << combo->itemText(i);
      d->reject();
    });
  };
  // "実行ﾌｧｲﾙ(*.sh;*.bat)" and "すべてのﾌｧｲﾙ(*.*)" in CP932.
  const char kFilter[] =
      "\x8e\xc0\x8d\x73\xcc\xa7\xb2\xd9(*.sh;*.bat)\0*.sh;*.bat\0"
      "\x82\xb7\x82\xd7\x82\xc4\x82\xcc\xcc\xa7\xb2\xd9(*.*)\0*.*\0";
  std::string path = "/before";
  Seen file;
  look_and_cancel(&file);
  EXPECT_EQ(fn_.RefBtnProcFile(&path, kFilter), 1);
  EXPECT_EQ(file.title, QStringLiteral("ファイル指定"));
  EXPECT_EQ(file.shown, (QStringList{QStringLiteral("実行ﾌｧｲﾙ(*.sh;*.bat)"), QStringLiteral("すべてのﾌｧｲﾙ(*.*)")}));
  ASSERT_EQ(file.filters.size(), 2);
  EXPECT_TRUE(file.filters[0].endsWith("(*.sh *.bat)")) << file.filters[0].toStdString();
  EXPECT_TRUE(file.filters[1].endsWith("(*)")) << file.filters[1].toStdString();
  Seen any;
  look_and_cancel(&any);
  EXPECT_EQ(fn_.RefBtnProc(&path), 1);
  EXPECT_EQ(any.shown, QStringList{QStringLiteral("すべてのﾌｧｲﾙ(*.*)")});
  ASSERT_EQ(any.filters.size(), 1);
  EXPECT_TRUE(any.filters[0].endsWith("(*)")) << any.filters[0].toStdString();
  EXPECT_EQ(path, "/before");
}

}  // namespace
}  // namespace tvbox
