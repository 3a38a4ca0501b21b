// The business menu's frame under the offscreen platform in the local
// mode: menu files of every layout opened, damaged and foreign files
// refused with the menu and the file left as they were, a local item run
// for real, programs refused from a menu another user could change, nested
// menus, editing with clipboard and undo saved and read back, the dialogs'
// checks, and screenshots of a menu with wallpaper and icons, edit mode
// and the property dialog.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QWindow>

#include "gui/tvpanelgui/core/bulk_replace.h"
#include "gui/tvpanelgui/core/item_form.h"
#include "gui/tvpanelgui/testing/panel_fixtures.h"
#include "gui/tvpanelgui/ui/bulk_dialog.h"
#include "gui/tvpanelgui/ui/env_dialog.h"
#include "gui/tvpanelgui/ui/item_dialog.h"
#include "gui/tvpanelgui/ui/panel_window.h"
#include "gui/tvpanelgui/ui/user_dialog.h"
#include "gui/tvpanelgui/ui/vexo_dialog.h"
#include "platform/gui/access_keys.h"
#include "platform/gui/gui.h"
#include "platform/gui/pickers.h"
#include "platform/gui/testing/fake_pickers.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

namespace panel {
namespace {

namespace gui = platform::gui;
using gui::testing::Eventually;
using menufile::MenuItem;
using testing::WriteFile;

MenuItem Item(const std::string& caption, const std::string& program, const std::string& image = "") {
  MenuItem m;
  m.caption = platform::Cp932FromUtf8(caption);
  m.program = program;
  m.description = platform::Cp932FromUtf8(caption + "の説明");
  m.image = image;
  return m;
}

// The kind letter of a file request, read back from its caption.
char KindOfCaption(const std::string& caption) {
  for (char k : std::string("ABEIORWM"))
    if (caption == FileKindOf(k).title) return k;
  return '?';
}

// Pickers answering every file request through answer(kind).
void AnswerFiles(gui::testing::FakePickers& pickers, std::function<std::string(char kind)> answer) {
  auto rule = [answer](const gui::FileRequest& r) -> std::optional<std::string> {
    std::string chosen = answer(KindOfCaption(r.caption));
    if (chosen.empty()) return std::nullopt;
    return chosen;
  };
  pickers.open_rule = rule;
  pickers.save_rule = rule;
}

class PanelWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui::testing::App();
    char t[] = "/tmp/tvpanel_window_XXXXXX";
    dir = std::string(::mkdtemp(t)) + "/";
    ::chmod(dir.c_str(), 0755);
    WriteFile(dir + "TAVOPANEL.INI", "[Option]\r\nOnline=0\r\n[ENV]\r\nExeInfo=0\r\n" + ini_extra);
    effects.answer_message = [this](const gui::NumberedMessage& m) {
      if (m.kind != gui::MessageKind::Question) return gui::Answer::Ok;
      return yes ? gui::Answer::Yes : gui::Answer::No;
    };
  }
  void TearDown() override { window.reset(); }
  PanelWindow& Open(const std::string& menu_file = "") {
    PanelStart s;
    s.settings = LoadSettings(dir);
    s.command_line.menu_file = menu_file;
    s.user = "tester";
    s.computer = "HOST1";
    AnswerFiles(pickers, [this](char kind) {
      picked_kinds += kind;
      return pick;
    });
    s.pickers = real_pickers != nullptr ? real_pickers : &pickers;
    window = std::make_unique<PanelWindow>(std::move(s), effects);
    window->resize(760, 560);
    window->show();
    window->Start();
    return *window;
  }
  std::string Menu(const std::string& name, const std::string& version, const std::vector<MenuItem>& items,
                   const std::string& wallpaper = "") {
    std::string path = dir + name;
    WriteFile(path, testing::MenuText(version, items, wallpaper));
    ::chmod(path.c_str(), 0644);
    return path;
  }
  std::vector<int> Numbers() const { return effects.numbers(); }

  std::string dir, ini_extra, pick;
  std::string picked_kinds;
  gui::testing::FakePickers pickers;
  gui::testing::FakePickers no_pickers;  // every request cancelled
  gui::Pickers* real_pickers = nullptr;  // the window's pickers instead of the script's
  bool yes = true;
  gui::testing::RecordingEffects effects;
  std::unique_ptr<PanelWindow> window;
};

TEST_F(PanelWindowTest, MenuFilesOfEveryLayoutOpen) {
  MenuItem old = Item("旧形式", "C:\\bin\\a.exe");
  old.output_flags = 1;
  MenuItem second = Item("二番", "/bin/true");
  second.output_flags = 0;  // what every layout reads
  const char* kVersions[] = {"Ver1.00", "Ver2.00", "Ver3.00", "Ver3.04", "Ver3.10", "Ver4.00", "Ver5.00"};
  PanelWindow& w = Open();
  for (const char* v : kVersions) {
    const std::string path = Menu(std::string("v") + v + ".tpn", v, {old, second});
    ASSERT_TRUE(w.OpenMenuPath(path)) << v << " " << effects.LastNumber();
    EXPECT_EQ(w.menu().count(), 2) << v;
    EXPECT_EQ(w.menu().item(0).caption, old.caption) << v;
    // Ver1 and Ver2 gave the output flags other meanings.
    EXPECT_EQ(w.menu().item(0).output_flags, std::string(v) < "Ver3" ? 3 : 1) << v;
    EXPECT_EQ(w.messagePane(), QString("メニューファイルを読み込みました。")) << v;
    EXPECT_TRUE(w.windowTitle().contains(QString::fromStdString(path))) << v;
  }
  EXPECT_TRUE(effects.messages.empty()) << effects.LastNumber();
}

// The first menu may not exist yet: a missing one starts an empty menu
// without a word; one that is there but cannot be opened says 151.
TEST_F(PanelWindowTest, TheFirstMenuSaysNothingOnlyWhenItIsMissing) {
  struct Case {
    const char* name;
    std::string path;
    std::vector<int> messages;
  } kCases[] = {
      {"missing", dir + "not-yet.tpn", {}},
      {"cannot be opened", dir + "INI.txt/menu.tpn", {151}},  // a file where a folder should be
  };
  WriteFile(dir + "INI.txt", "a file");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    window.reset();
    effects.Clear();
    PanelWindow& w = Open(c.path);
    EXPECT_EQ(effects.numbers(), c.messages);
    EXPECT_EQ(w.menu().count(), 0);
  }
}

TEST_F(PanelWindowTest, DamagedForeignAndMissingFilesChangeNothing) {
  const std::string good = Menu("good.tpn", "Ver5.00", {Item("良い", "/bin/true")});
  PanelWindow& w = Open(good);
  ASSERT_EQ(w.menu().count(), 1);
  struct Case {
    const char* name;
    std::string bytes;
    int message;
    QString text;
  } kCases[] = {
      {"damaged.tpn",
       [] {
         std::string t = testing::MenuText("Ver5.00", {Item("a", "/bin/a"), Item("b", "/bin/b")});
         t[t.size() - 1] = 'X';  // the second record loses its end
         t[t.size() - 2] = 'X';
         return t;
       }(),
       182, "2 番目の業務アイコン情報が誤っています。<M182>"},
      {"foreign.tpn", "PK\x03\x04 not a menu at all\r\n", 181, "ファイルヘッダの情報が誤っています。<M181>"},
      {"missing.tpn", "", 151, "メニューファイルをオープンすることができません。<M151>"},
  };
  for (const Case& c : kCases) {
    const std::string path = dir + c.name;
    if (!c.bytes.empty()) WriteFile(path, c.bytes);
    effects.Clear();
    EXPECT_FALSE(w.OpenMenuPath(path)) << c.name;
    ASSERT_EQ(effects.LastNumber(), c.message) << c.name;
    EXPECT_EQ(QString::fromStdString(effects.messages.back().text), c.text) << c.name;
    EXPECT_EQ(effects.messages.back().caption, std::string("TAVO メッセージ"));
    EXPECT_EQ(w.menu().count(), 1) << c.name;  // the menu shown stays
    EXPECT_EQ(w.menu().path(), good);
    if (!c.bytes.empty()) {
      EXPECT_EQ(testing::ReadFile(path), c.bytes) << c.name;
    }
  }
}

TEST_F(PanelWindowTest, RecentFilesOpenFromTheFileMenuAndAMissingOneLeavesIt) {
  const std::string a = Menu("a.tpn", "Ver5.00", {Item("甲", "/bin/true")});
  const std::string b = Menu("b.tpn", "Ver5.00", {Item("乙", "/bin/true"), Item("丙", "/bin/true")});
  const std::string gone = dir + "gone.tpn";
  WriteFile(dir + "TAVOPANEL.INI", "[Option]\r\nOnline=0\r\n[ENV]\r\nExeInfo=0\r\n[Recent File List]\r\nFile1=" + gone +
                                       "\r\nFile2=" + a + "\r\n");
  PanelWindow& w = Open();
  ASSERT_EQ(w.recentActions().size(), 3);  // two entries and their separator
  EXPECT_EQ(w.recentActions()[0]->text(), QString("&1 ") + QString::fromStdString(gone));
  EXPECT_EQ(w.recentActions()[1]->text(), QString("&2 ") + QString::fromStdString(a));
  EXPECT_TRUE(w.recentActions()[2]->isSeparator());
  // In the File menu: the initial-menu command, a separator, the entries,
  // a separator, Exit.
  QList<QAction*> file = w.menuBar()->actions().at(0)->menu()->actions();
  ASSERT_GE(file.size(), 5);
  EXPECT_EQ(file[file.size() - 4], w.recentActions()[0]);
  EXPECT_TRUE(file[file.size() - 5]->isSeparator());
  EXPECT_TRUE(file[file.size() - 2]->isSeparator());

  w.recentActions()[1]->trigger();
  EXPECT_EQ(w.menu().path(), a);
  EXPECT_EQ(w.menu().count(), 1);
  EXPECT_EQ(w.recentFiles(), (std::vector<std::string>{a, gone}));

  // Open through the dialog puts its file first.
  pick = b;
  w.Run(kOpen);
  ASSERT_EQ(w.menu().path(), b);
  EXPECT_EQ(w.recentFiles(), (std::vector<std::string>{b, a, gone}));
  EXPECT_EQ(w.recentActions()[0]->text(), QString("&1 ") + QString::fromStdString(b));

  // A file that is gone: the reading's message, the menu shown stays and
  // the entry leaves the list.
  effects.Clear();
  w.recentActions()[2]->trigger();
  EXPECT_EQ(Numbers(), std::vector<int>{151});
  EXPECT_EQ(w.menu().path(), b);
  EXPECT_EQ(w.menu().count(), 2);
  EXPECT_EQ(w.recentFiles(), (std::vector<std::string>{b, a}));
  EXPECT_EQ(w.recentActions().size(), 3);

  // The list is kept for the next start.
  w.close();
  EXPECT_EQ(LoadSettings(dir).recent, (std::vector<std::string>{b, a}));
}

TEST_F(PanelWindowTest, LocalItemsRunAndOthersMenusRunNothing) {
  const std::string mark = dir + "ran.txt";
  const std::string path =
      Menu("run.tpn", "Ver5.00", {Item("書く", "/bin/sh", ""), Item("ない", dir + "no-such-program")});
  {
    // The parameters of the first item: one argument in quotes.
    menufile::Menu m;
    ASSERT_TRUE(menufile::ReadMenuFile(path, menufile::GuiReadOptions(), &m).ok());
    m.items[0].parameters = "-c \"echo ran > " + mark + "\"";
    ASSERT_TRUE(menufile::SaveMenuFile(path, m).ok());
  }
  effects.really_start = true;
  PanelWindow& w = Open(path);
  ASSERT_EQ(w.menu().count(), 2);
  w.RunItem(0);
  ASSERT_EQ(effects.starts.size(), 1u);
  EXPECT_EQ(effects.starts[0].args, (std::vector<std::string>{"-c", "echo ran > " + mark}));
  ASSERT_TRUE(Eventually([&] { return testing::ReadFile(mark) == "ran\n"; }, 10000));
  EXPECT_EQ(w.messagePane(), QString("ジョブを投入しました。"));

  // A program that is not there: message 55.
  effects.Clear();
  w.RunItem(1);
  EXPECT_EQ(effects.numbers(), std::vector<int>{55});

  // The same menu file read while another user could write it: nothing
  // starts, and nothing starts either once the file is safe again (the
  // menu in the window is still the one read then) until it is read anew.
  ::chmod(path.c_str(), 0666);
  ::unlink(mark.c_str());
  ASSERT_TRUE(w.OpenMenuPath(path));
  for (const mode_t mode : {0666, 0644}) {
    ::chmod(path.c_str(), mode);
    effects.Clear();
    w.RunItem(0);
    EXPECT_TRUE(effects.starts.empty()) << mode;
    EXPECT_EQ(effects.numbers(), std::vector<int>{55}) << mode;
    EXPECT_TRUE(w.messagePane().contains("ジョブの起動に失敗しました。")) << mode;
    EXPECT_TRUE(w.messagePane().contains("other users may change the menu file")) << mode;
  }
  QTest::qWait(300);
  EXPECT_EQ(::access(mark.c_str(), F_OK), -1);
  ASSERT_TRUE(w.OpenMenuPath(path));
  effects.Clear();
  w.RunItem(0);
  EXPECT_EQ(effects.starts.size(), 1u) << effects.LastNumber();
  ASSERT_TRUE(Eventually([&] { return testing::ReadFile(mark) == "ran\n"; }, 10000));

  // Read while safe, then opened to others: the menu read runs (what was
  // read only its owner could have written).
  ::unlink(mark.c_str());
  ::chmod(path.c_str(), 0666);
  effects.Clear();
  w.RunItem(0);
  EXPECT_EQ(effects.starts.size(), 1u) << effects.LastNumber();
  ASSERT_TRUE(Eventually([&] { return testing::ReadFile(mark) == "ran\n"; }, 10000));
  ::chmod(path.c_str(), 0644);
}

// A menu named by the network path of a share of this computer (as the
// service keeps initial menus): read, trusted, run and saved through the
// share's folder, still named by its network path.
TEST_F(PanelWindowTest, AMenuOnAShareOfThisComputerRunsAndSaves) {
  const std::string folder = dir.substr(0, dir.size() - 1);
  platform::SetShareResolver([folder](std::string_view host, std::string_view share, std::string* f) -> DWORD {
    if (host != "HOST1" || share != "MENUS") return 53;  // ERROR_BAD_NETPATH
    *f = folder;
    return 0;
  });
  struct Reset {
    ~Reset() { platform::SetShareResolver(nullptr); }
  } reset;
  Menu("shared.tpn", "Ver5.00", {Item("共有", "/bin/true")});
  const std::string unc = "\\\\HOST1\\MENUS\\shared.tpn";
  PanelWindow& w = Open(unc);
  ASSERT_EQ(w.menu().count(), 1) << effects.LastNumber();
  EXPECT_EQ(w.menu().path(), unc);
  w.RunItem(0);
  EXPECT_EQ(effects.starts.size(), 1u) << "trusted through its folder: " << effects.LastNumber();
  w.Run(kEditMode);
  QTest::mouseClick(w.view()->viewport(), Qt::LeftButton, {}, w.view()->ButtonCentre(0));
  w.Run(kCopy);
  w.Run(kPaste);
  ASSERT_EQ(w.menu().count(), 2) << effects.LastNumber();
  effects.Clear();
  w.Run(kSave);
  EXPECT_EQ(Numbers(), std::vector<int>{651});
  EXPECT_EQ(w.messagePane(), QString("メニューファイルの保存を行いました。"));
  EXPECT_EQ(w.menu().path(), unc);
  menufile::Menu back;
  ASSERT_TRUE(menufile::ReadMenuFile(dir + "shared.tpn", menufile::GuiReadOptions(), &back).ok());
  EXPECT_EQ(back.items.size(), 2u);

  // An icon file named by its network path gives its image, and OK accepts it.
  WriteFile(dir + "blue.ico", testing::IconFile(testing::IconImage4(0)));
  MenuItem iconic = Item("絵", "/bin/true");
  iconic.icon_file = "\\\\HOST1\\MENUS\\blue.ico";
  std::string image;
  ASSERT_TRUE(IconImageFor(iconic, 0, &image));
  EXPECT_EQ(image, testing::IconImage4(0));
  EXPECT_EQ(CheckItemForOk(iconic), 0);

  // A wallpaper chosen by its network path (as the picker gives paths of
  // this computer's shares) shows.
  WriteFile(dir + "wall.bmp", testing::Bitmap24(32, 24));
  effects.answer_dialog = [](QDialog& d) {
    auto* v = qobject_cast<VexoDialog*>(&d);
    if (!v) return int(QDialog::Rejected);
    v->form().wallpaper->setText("\\\\HOST1\\MENUS\\wall.bmp");
    return v->Ok() == 0 ? int(QDialog::Accepted) : int(QDialog::Rejected);
  };
  w.Run(kExtended);
  EXPECT_TRUE(w.hasWallpaper());
}

TEST_F(PanelWindowTest, QuestionsBeforeRunningAndNestedMenus) {
  const std::string sub = Menu("sub.tpn", "Ver5.00", {Item("下位", "/bin/true")});
  MenuItem to_sub = Item("下位メニュー", sub);
  MenuItem ask = Item("確認", "/bin/true");
  ask.confirm_start = 1;
  const std::string top = Menu("top.tpn", "Ver5.00", {to_sub, ask});
  PanelWindow& w = Open(top);
  EXPECT_EQ(w.levelPane(), QString("階層 1"));
  // The item's own confirm flag asks 612 with its number; No runs nothing.
  yes = false;
  w.RunItem(1);
  EXPECT_EQ(effects.LastNumber(), 612);
  EXPECT_TRUE(QString::fromStdString(effects.messages.back().text).startsWith("2 番のジョブを実行します。"));
  EXPECT_TRUE(effects.starts.empty());
  EXPECT_EQ(w.messagePane(), QString("ジョブの実行を中止しました。"));
  yes = true;

  w.RunItem(0);
  EXPECT_EQ(w.menu().level(), 1);
  EXPECT_EQ(w.menu().path(), sub);
  EXPECT_EQ(w.levelPane(), QString("階層 2"));
  EXPECT_TRUE(w.backButton()->isEnabled());
  w.EnterNumber("99");  // back one level
  EXPECT_EQ(w.menu().level(), 0);
  EXPECT_EQ(w.menu().count(), 2);
  effects.Clear();
  w.EnterNumber("99");  // at level 0: no such item
  EXPECT_EQ(effects.numbers(), std::vector<int>{29});
  EXPECT_TRUE(w.numberField()->text().isEmpty());
  for (const char* typed : {"+1", " 1", "1a"}) {  // anything but digits
    effects.Clear();
    w.EnterNumber(typed);
    EXPECT_EQ(effects.numbers(), std::vector<int>{29}) << typed;
    EXPECT_EQ(w.menu().selection(), -1) << typed;
  }
}

TEST_F(PanelWindowTest, AMenuFileDroppedInRunMode) {
  const std::string a = Menu("a.tpn", "Ver5.00", {Item("a", "/bin/true")});
  const std::string b = Menu("b.tpn", "Ver5.00", {Item("b1", "/bin/true"), Item("b2", "/bin/true")});
  PanelWindow& w = Open();
  ASSERT_EQ(w.menu().count(), 0);
  // Nothing shown yet: the file opens here, at the same level.
  w.DropFiles({QString::fromStdString(a), QString::fromStdString(dir + "not-a-menu.txt")});
  EXPECT_EQ(w.menu().path(), a);
  EXPECT_EQ(w.menu().level(), 0);
  EXPECT_TRUE(effects.starts.empty());
  // A menu shown: another instance of the program opens the file.
  w.DropFiles({QString::fromStdString(b)});
  EXPECT_EQ(w.menu().path(), a);
  ASSERT_EQ(effects.starts.size(), 1u);
  EXPECT_EQ(effects.starts[0].args, std::vector<std::string>{b});
  EXPECT_FALSE(effects.starts[0].user_chosen);  // the installed program, checked
}

TEST_F(PanelWindowTest, TheNestingLimitStopsAMenuOpeningItself) {
  ini_extra = "[ENV_max_mini]\r\nFileNest_MAX=2\r\n";
  SetUp();
  const std::string self = dir + "self.tpn";
  Menu("self.tpn", "Ver5.00", {Item("自分", self)});
  PanelWindow& w = Open(self);
  w.RunItem(0);
  EXPECT_EQ(w.menu().level(), 1);
  w.RunItem(0);
  EXPECT_EQ(w.menu().level(), 1);
  EXPECT_EQ(effects.LastNumber(), 27);
  EXPECT_TRUE(QString::fromStdString(effects.messages.back().text).startsWith("2 階層を越える"));
}

// The item dialog filled as a user would; OK pressed.
int FillItem(QDialog& d, const std::string& caption, const std::string& program, const std::string& icon_file = "") {
  auto* item = qobject_cast<ItemDialog*>(&d);
  if (!item) return QDialog::Rejected;
  const ItemDialog::Form& f = item->form();
  f.caption->setText(QString::fromUtf8(caption.c_str()));
  f.program->setText(QString::fromStdString(program));
  item->ProgramChanged();
  if (!icon_file.empty()) {
    f.icon_file->setText(QString::fromStdString(icon_file));
    item->IconFileChanged();
  }
  item->Ok();
  return item->result();
}

TEST_F(PanelWindowTest, EditingWithClipboardAndUndoIsSavedAndReadsBack) {
  WriteFile(dir + "blue.ico", testing::IconFile(testing::IconImage4(0)));
  const std::string path =
      Menu("edit.tpn", "Ver3.10", {Item("一", "/bin/one"), Item("二", "/bin/two"), Item("三", "/bin/three")});
  PanelWindow& w = Open(path);
  w.Run(kEditMode);
  ASSERT_TRUE(w.menu().edit_mode());
  EXPECT_EQ(w.modePane(), QString("編集"));

  // Add through the property dialog, with an icon from an icon file.
  effects.answer_dialog = [&](QDialog& d) { return FillItem(d, "四番目", "/usr/bin/four", dir + "blue.ico"); };
  w.Run(kAdd);
  ASSERT_EQ(w.menu().count(), 4);
  EXPECT_EQ(w.menu().item(3).caption, platform::Cp932FromUtf8("四番目"));
  EXPECT_EQ(w.menu().item(3).image, testing::IconImage4(0));
  EXPECT_EQ(w.menu().item(3).folder, "");  // typed, not picked: the folder stays empty

  // Move item 1 onto item 3, undo, undo again.
  w.MoveItem(0, 2);
  EXPECT_EQ(w.menu().item(2).program, "/bin/one");
  EXPECT_EQ(w.numberField()->text(), "3");
  w.Run(kUndo);
  EXPECT_EQ(w.menu().item(0).program, "/bin/one");
  EXPECT_EQ(w.numberField()->text(), "1") << "the number field follows the selection the undo makes";
  w.Run(kUndo);
  EXPECT_EQ(w.menu().item(2).program, "/bin/one");
  w.Run(kUndo);

  // Copy item 4, paste it before item 1; cut item 2 (asked 613), undo.
  w.menu().Select(3);
  w.Run(kCopy);
  EXPECT_TRUE(w.CommandEnabled(kPaste));
  w.menu().Select(0);
  w.Run(kPaste);
  ASSERT_EQ(w.menu().count(), 5);
  EXPECT_EQ(w.menu().item(0).image, testing::IconImage4(0));
  w.menu().Select(1);
  w.Run(kCut);
  EXPECT_EQ(effects.LastNumber(), 613);
  EXPECT_EQ(w.menu().count(), 4);
  w.Run(kUndo);
  EXPECT_EQ(w.menu().count(), 5);
  EXPECT_EQ(w.menu().item(1).program, "/bin/one");

  // Modify item 3 and save; the file reads back the same, as Ver5.00.
  effects.answer_dialog = [&](QDialog& d) { return FillItem(d, "三・改", "/bin/three"); };
  w.ModifyItem(2);
  EXPECT_EQ(w.menu().item(2).caption, platform::Cp932FromUtf8("三・改"));
  w.Run(kSave);
  EXPECT_EQ(w.messagePane(), QString("メニューファイルの保存を行いました。"));
  EXPECT_FALSE(w.menu().modified());
  menufile::Menu back;
  ASSERT_TRUE(menufile::ReadMenuFile(path, menufile::GuiReadOptions(), &back).ok());
  ASSERT_EQ(back.items.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(back.items[static_cast<std::size_t>(i)].caption, w.menu().item(i).caption) << i;
    EXPECT_EQ(back.items[static_cast<std::size_t>(i)].image, w.menu().item(i).image) << i;
  }
  EXPECT_NE(testing::ReadFile(path).find("Ver5.00\r\n"), std::string::npos);
  EXPECT_EQ(::access((dir + "edit.bak").c_str(), F_OK), 0);

  // Delete asks 611; No keeps the item.
  yes = false;
  w.menu().Select(0);
  w.Run(kDelete);
  EXPECT_EQ(effects.LastNumber(), 611);
  EXPECT_EQ(w.menu().count(), 5);
  EXPECT_EQ(w.messagePane(), QString("業務アイコンボタンの削除を中止しました。"));
}

TEST_F(PanelWindowTest, SaveAsNewMenuAndLeavingAModifiedMenu) {
  PanelWindow& w = Open();
  w.Run(kEditMode);
  w.Run(kSave);  // nothing to save
  EXPECT_EQ(effects.LastNumber(), 28);
  effects.answer_dialog = [&](QDialog& d) { return FillItem(d, "新", "/bin/true"); };
  w.Run(kAdd);
  pick = dir + "new.tpn";
  w.Run(kSave);  // never saved: Save As, no question
  EXPECT_EQ(picked_kinds.back(), 'W');
  EXPECT_EQ(w.menu().path(), pick);
  ASSERT_EQ(::access(pick.c_str(), F_OK), 0);
  EXPECT_FALSE(effects.Shown(651));
  // Save over the file asks 651 first; No leaves the file as it was.
  const std::string saved = testing::ReadFile(pick);
  w.Run(kAdd);
  yes = false;
  effects.Clear();
  w.Run(kSave);
  EXPECT_EQ(Numbers(), std::vector<int>{651});
  EXPECT_EQ(w.messagePane(), QString("メニューファイルの保存を中止しました。"));
  EXPECT_EQ(testing::ReadFile(pick), saved);
  EXPECT_TRUE(w.menu().modified());
  yes = true;
  w.Run(kSave);
  EXPECT_EQ(w.messagePane(), QString("メニューファイルの保存を行いました。"));
  EXPECT_NE(testing::ReadFile(pick), saved);
  EXPECT_FALSE(w.menu().modified());
  // Save As over an existing file asks 650; No keeps it.
  yes = false;
  w.Run(kSaveAs);
  EXPECT_EQ(effects.LastNumber(), 650);
  EXPECT_EQ(w.messagePane(), QString("メニューファイルの保存を中止しました。"));
  // Closing a modified menu asks 601; Cancel keeps the program open.
  w.Run(kAdd);
  effects.answer_message = [](const gui::NumberedMessage& m) {
    return m.number == 601 ? gui::Answer::Cancel : gui::Answer::Ok;
  };
  EXPECT_FALSE(w.close());
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(effects.LastNumber(), 601);
}

// A long message in the status bar stays in its own pane: it ends before
// the mode pane ("実行") begins, and the window keeps its width.
TEST_F(PanelWindowTest, ALongStatusMessageStaysInItsPane) {
  PanelWindow& w = Open(Menu("status.tpn", "Ver5.00", {Item("a", "/bin/true")}));
  const int width = w.width();
  w.statusText(
      QString::fromUtf8("初期表示メニューが登録されていません。初期表示メニューを登録してください。").repeated(3));
  QApplication::processEvents();
  QLabel* mode = nullptr;
  QLabel* message = nullptr;
  for (QLabel* l : w.statusBar()->findChildren<QLabel*>()) {
    if (l->text() == "実行" || l->text() == "編集") mode = l;
    if (l->text().startsWith(QString::fromUtf8("初期表示"))) message = l;
  }
  ASSERT_NE(mode, nullptr);
  ASSERT_NE(message, nullptr);
  EXPECT_LE(message->geometry().right(), mode->geometry().left()) << "the message ends before the mode pane";
  // Each pane is a box of its own: the message's text never runs into
  // the mode's.
  EXPECT_GT(message->frameWidth(), 0);
  EXPECT_GT(mode->frameWidth(), 0);
  EXPECT_LE(message->contentsRect().right() + message->x(), mode->x() + mode->contentsRect().left() - 2);
  EXPECT_TRUE(mode->isVisible());
  EXPECT_EQ(w.width(), width);
  gui::testing::SaveScreenshot(&w, "panel_long_status");
}

// The folder and the name a user types into the real file dialog.
std::string typed_folder, typed_name;

void TypeIntoFileDialog(QWidget* dialog) {
  auto* d = qobject_cast<QFileDialog*>(dialog);
  if (d == nullptr) return;
  d->setOption(QFileDialog::DontUseNativeDialog);
  d->setDirectory(QString::fromStdString(typed_folder));
  QTimer::singleShot(0, d, [d] {
    auto* name = d->findChild<QLineEdit*>("fileNameEdit");
    if (name == nullptr) return d->reject();
    name->clear();
    name->setFocus();
    // Japanese arrives from the input method as a committed string.
    QInputMethodEvent typed;
    typed.setCommitString(QString::fromStdString(typed_name));
    QApplication::sendEvent(name, &typed);
    QTest::keyClick(name, Qt::Key_Return);
  });
}

// A Japanese name typed in the file dialog is saved under that name as
// the file system spells it (UTF-8 here, not CP932 bytes), and the menu
// opens again from it through the same dialog.
TEST_F(PanelWindowTest, AJapaneseFileNameIsTheSystemsNameOnDisk) {
  gui::DesktopPickers desktop;
  desktop.on_open = TypeIntoFileDialog;
  real_pickers = &desktop;
  PanelWindow& w = Open();
  w.Run(kEditMode);
  effects.answer_dialog = [&](QDialog& d) { return FillItem(d, "夜間", "/bin/true"); };
  w.Run(kAdd);
  effects.answer_dialog = nullptr;
  typed_folder = dir;
  typed_name = "夜間メニュー.tpn";
  w.Run(kSaveAs);
  EXPECT_EQ(w.messagePane(), QString("メニューファイルの保存を行いました。"));
  const std::string on_disk = dir + "夜間メニュー.tpn";  // UTF-8, as the shell shows it
  EXPECT_EQ(::access(on_disk.c_str(), F_OK), 0) << "saved under its UTF-8 name";
  EXPECT_NE(::access(platform::Cp932FromUtf8(on_disk).c_str(), F_OK), 0) << "not under its CP932 bytes";
  EXPECT_EQ(w.menu().path(), platform::Cp932FromUtf8(on_disk)) << "the menu keeps its path in CP932";
  // Opened again through the dialog, from a fresh menu.
  w.Run(kNew);
  EXPECT_EQ(w.menu().count(), 0);
  w.Run(kOpen);
  EXPECT_EQ(w.menu().count(), 1) << effects.LastNumber();
  EXPECT_EQ(w.menu().item(0).caption, platform::Cp932FromUtf8("夜間"));
}

TEST_F(PanelWindowTest, TheSessionEndingWithAChangedMenuAsksOnce) {
  const std::string path = Menu("end.tpn", "Ver5.00", {Item("一", "/bin/true")});
  const std::string before = testing::ReadFile(path);
  struct Case {
    const char* name;
    bool may_ask;
    gui::Answer answer;
    bool ends;
    std::vector<int> asked;
    int items_on_disk;
  } kCases[] = {
      {"no questions allowed", false, gui::Answer::Yes, false, {}, 1},
      {"cancel", true, gui::Answer::Cancel, false, {601}, 1},
      {"no", true, gui::Answer::No, true, {601}, 1},
      {"yes", true, gui::Answer::Yes, true, {601}, 2},
  };
  for (const Case& c : kCases) {
    WriteFile(path, before);
    PanelWindow& w = Open(path);
    w.Run(kEditMode);
    effects.answer_dialog = [&](QDialog& d) { return FillItem(d, "二", "/bin/true"); };
    w.Run(kAdd);
    ASSERT_TRUE(w.menu().modified()) << c.name;
    effects.Clear();
    effects.answer_message = [&](const gui::NumberedMessage& m) {
      return m.kind == gui::MessageKind::Question ? c.answer : gui::Answer::Ok;
    };
    EXPECT_EQ(w.QueryEndSession(c.may_ask), c.ends) << c.name;
    EXPECT_EQ(Numbers(), c.asked) << c.name;
    EXPECT_EQ(w.isVisible(), !c.ends) << c.name;
    menufile::Menu back;
    ASSERT_TRUE(menufile::ReadMenuFile(path, menufile::GuiReadOptions(), &back).ok()) << c.name;
    EXPECT_EQ(back.items.size(), static_cast<std::size_t>(c.items_on_disk)) << c.name;
    window.reset();
  }
}

TEST_F(PanelWindowTest, DialogBarFocusTakesTheFocusLookAndActivationLeavesIt) {
  PanelWindow& w = Open(Menu("focus.tpn", "Ver5.00", {Item("一番の長い名前", "/bin/true"), Item("二", "/bin/true")}));
  GridView* view = w.view();
  w.menu().Select(0);
  auto send = [](QObject* to, QEvent::Type t) {
    if (t == QEvent::ActivationChange) {
      QEvent e(t);
      QApplication::sendEvent(to, &e);
    } else {
      QFocusEvent e(t);
      QApplication::sendEvent(to, &e);
    }
  };
  auto look = [&] { return view->viewport()->grab().toImage(); };
  ASSERT_TRUE(view->focusLook());
  const QImage highlighted = look();

  send(w.numberField(), QEvent::FocusIn);
  EXPECT_FALSE(view->focusLook());
  EXPECT_FALSE(w.backButton()->isDefault());
  EXPECT_NE(look(), highlighted);  // the caption is drawn plain
  send(w.numberField(), QEvent::FocusOut);
  send(w.backButton(), QEvent::FocusIn);
  EXPECT_TRUE(w.backButton()->isDefault());
  EXPECT_FALSE(view->focusLook());
  send(w.backButton(), QEvent::FocusOut);
  EXPECT_FALSE(w.backButton()->isDefault());
  EXPECT_TRUE(view->focusLook());
  EXPECT_EQ(look(), highlighted);

  // Activation: the next focus of the view only consumes the mark.
  send(&w, QEvent::ActivationChange);
  EXPECT_TRUE(view->activationPending());
  EXPECT_EQ(look(), highlighted);  // the look stays as it was
  send(view, QEvent::FocusIn);
  EXPECT_FALSE(view->activationPending());
  EXPECT_TRUE(view->focusLook());
  // ... or a press, which brings the focus look back.
  send(w.numberField(), QEvent::FocusIn);
  send(&w, QEvent::ActivationChange);
  ASSERT_FALSE(view->focusLook());
  QTest::mousePress(view->viewport(), Qt::LeftButton, {}, view->ButtonCentre(1));
  QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, view->ButtonCentre(1));
  EXPECT_FALSE(view->activationPending());
  EXPECT_TRUE(view->focusLook());
  EXPECT_EQ(w.menu().selection(), 1);
}

TEST_F(PanelWindowTest, TabMovesAmongTheViewTheNumberFieldAndTheBackButton) {
  const std::string inner = Menu("inner.tpn", "Ver5.00", {Item("内", "/bin/true")});
  PanelWindow& w = Open(Menu("outer.tpn", "Ver5.00", {Item("外", inner)}));
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  GridView* view = w.view();
  auto tab = [] {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    return QApplication::focusWidget();
  };
  // Level 0: the back button is disabled, so Tab goes between view and field.
  view->setFocus();
  ASSERT_FALSE(w.backButton()->isEnabled());
  EXPECT_EQ(tab(), w.numberField());
  QTest::keyClick(w.numberField(), Qt::Key_Space);
  EXPECT_TRUE(w.numberField()->text().isEmpty()) << "Space types nothing into the number field";
  EXPECT_EQ(tab(), view);
  // Level 1: view, field, back button, view; Enter on the button goes back.
  w.RunItem(0);
  ASSERT_EQ(w.menu().level(), 1);
  ASSERT_TRUE(w.backButton()->isEnabled());
  EXPECT_EQ(tab(), w.numberField());
  EXPECT_EQ(tab(), w.backButton());
  EXPECT_EQ(tab(), view);
  EXPECT_EQ(tab(), w.numberField());
  EXPECT_EQ(tab(), w.backButton());
  QTest::keyClick(w.backButton(), Qt::Key_Return);
  EXPECT_EQ(w.menu().level(), 0);
  // Both controls disabled (online, not connected): Tab leaves the view be.
  w.numberField()->setEnabled(false);
  view->setFocus();
  EXPECT_EQ(tab(), view);
}

// The environment command: "既定値" then Cancel changes nothing; OK applies
// the values to the frame and the grid.
TEST_F(PanelWindowTest, EnvironmentDefaultsThenCancelKeepsEverySetting) {
  ini_extra = "BottonSize_tate=60\r\nBottonSize_yoko=70\r\nRed=10\r\nStatusBar=1\r\n[ENV_PLACE]\r\nShowCmd=1\r\n";
  SetUp();
  PanelWindow& w = Open(Menu("env.tpn", "Ver5.00", {Item("一", "/bin/true")}));
  // Started maximized (ShowCmd 1); the user restored and moved the window.
  w.showNormal();
  w.setGeometry(40, 30, 640, 480);
  const QRect where = w.geometry();
  const PanelEnv before = w.settings().env;
  ASSERT_EQ(before.size_tate, 60);
  effects.answer_dialog = [](QDialog& d) {
    auto* env = qobject_cast<EnvDialog*>(&d);
    if (!env) return int(QDialog::Rejected);
    // It opens with the colour as it is.
    EXPECT_EQ(env->form().red_value->text(), "10");
    EXPECT_EQ(env->form().green_value->text(), "255");
    EXPECT_EQ(env->form().blue_value->text(), "255");
    env->form().defaults->click();
    EXPECT_EQ(env->form().height->text(), "100");
    EXPECT_EQ(env->form().red_value->text(), "255");
    return int(QDialog::Rejected);
  };
  w.Run(kEnvironment);
  EXPECT_EQ(w.settings().env, before);
  EXPECT_EQ(w.view()->look().metrics.height, 60);

  effects.answer_dialog = [](QDialog& d) {
    auto* env = qobject_cast<EnvDialog*>(&d);
    if (!env) return int(QDialog::Rejected);
    env->form().defaults->click();
    env->form().status_bar->setChecked(false);
    return env->Ok() == 0 ? int(QDialog::Accepted) : int(QDialog::Rejected);
  };
  w.Run(kEnvironment);
  EXPECT_EQ(w.settings().env.size_tate, 100);
  EXPECT_EQ(w.settings().env.red, 255);
  EXPECT_EQ(w.settings().env.status_bar, 0);
  EXPECT_EQ(w.view()->look().metrics.height, 100);
  EXPECT_EQ(w.view()->look().background, QColor(255, 255, 255));
  EXPECT_FALSE(w.statusBar()->isVisible());
  EXPECT_FALSE(w.isMaximized());
  EXPECT_EQ(w.geometry(), where) << "the window stays where and as the user put it";

  // Shown again, the status bar carries the mode and the level.
  effects.answer_dialog = [](QDialog& d) {
    auto* env = qobject_cast<EnvDialog*>(&d);
    if (!env) return int(QDialog::Rejected);
    env->form().status_bar->setChecked(true);
    return env->Ok() == 0 ? int(QDialog::Accepted) : int(QDialog::Rejected);
  };
  w.Run(kEditMode);
  w.Run(kEnvironment);
  EXPECT_TRUE(w.statusBar()->isVisible());
  EXPECT_EQ(w.modePane(), QString("編集"));
}

// The extended information: a wallpaper and a top margin chosen in the
// dialog show at once, mark the menu changed and are saved with it.
TEST_F(PanelWindowTest, ExtendedInformationSetsTheWallpaperAndTheTopMargin) {
  WriteFile(dir + "wall.bmp", testing::Bitmap24(64, 48));
  const std::string path = Menu("vexo.tpn", "Ver5.00", {Item("一", "/bin/true")});
  PanelWindow& w = Open(path);
  w.Run(kEditMode);
  ASSERT_FALSE(w.hasWallpaper());
  const int top = w.view()->ButtonRect(0).top() - w.menu().menu().header.top_margin;
  pick = dir + "wall.bmp";
  effects.answer_dialog = [](QDialog& d) {
    auto* v = qobject_cast<VexoDialog*>(&d);
    if (!v) return int(QDialog::Rejected);
    v->form().browse->click();  // the bitmap picker
    v->form().top_margin->setText("40");
    return v->Ok() == 0 ? int(QDialog::Accepted) : int(QDialog::Rejected);
  };
  w.Run(kExtended);
  EXPECT_EQ(picked_kinds.back(), 'B');
  EXPECT_TRUE(w.hasWallpaper());
  EXPECT_TRUE(w.menu().modified());
  EXPECT_EQ(w.view()->ButtonRect(0).top(), top + 40);
  w.Run(kSave);
  menufile::Menu back;
  ASSERT_TRUE(menufile::ReadMenuFile(path, menufile::GuiReadOptions(), &back).ok());
  EXPECT_EQ(back.header.wallpaper, dir + "wall.bmp");
  EXPECT_EQ(back.header.top_margin, 40);
}

// The keys of the view: the selection moves by item and by row and the
// grid scrolls to keep it in sight; Enter runs in run mode and opens the
// properties in edit mode; Delete deletes only in edit mode.
TEST_F(PanelWindowTest, KeysMoveTheSelectionScrollRunModifyAndDelete) {
  std::vector<MenuItem> items;
  items.reserve(30);
  for (int i = 0; i < 30; ++i) items.push_back(Item("項目" + std::to_string(i + 1), "/bin/true"));
  PanelWindow& w = Open(Menu("keys.tpn", "Ver5.00", items));
  GridView* view = w.view();
  const GridLayout& g = view->gridLayout();
  ASSERT_GT(g.columns, 1);
  ASSERT_LT(g.full_rows() * g.columns, 30) << "the menu needs scrolling";
  auto key = [&](Qt::Key k) { QTest::keyClick(view, k); };
  auto shown = [&](int i) { return !view->ButtonRect(i).isEmpty() && InFullRows(g, i); };
  key(Qt::Key_Down);  // nothing selected: the first item
  EXPECT_EQ(w.menu().selection(), 0);
  EXPECT_EQ(w.numberField()->text(), "1");
  key(Qt::Key_Left);  // nothing before the first
  EXPECT_EQ(w.menu().selection(), 0);
  key(Qt::Key_Right);
  EXPECT_EQ(w.menu().selection(), 1);
  key(Qt::Key_Down);
  EXPECT_EQ(w.menu().selection(), 1 + g.columns);
  for (int i = 0; i < 10; ++i) key(Qt::Key_Down);  // as far as a row below goes
  const int last = w.menu().selection();
  EXPECT_GE(last + g.columns, 30);
  EXPECT_LT(last, 30);
  EXPECT_GT(g.first_row, 0);
  EXPECT_TRUE(shown(last));
  for (int i = 0; i < 10; ++i) key(Qt::Key_Up);
  EXPECT_EQ(w.menu().selection(), 1);
  EXPECT_EQ(g.first_row, 0);
  EXPECT_TRUE(shown(1));

  // Enter in run mode runs the selection (a second click's work).
  key(Qt::Key_Return);
  ASSERT_EQ(effects.starts.size(), 1u);
  // Delete does nothing in run mode.
  key(Qt::Key_Delete);
  EXPECT_EQ(w.menu().count(), 30);
  EXPECT_FALSE(effects.Shown(611));

  w.Run(kEditMode);
  int dialogs = 0;
  effects.answer_dialog = [&](QDialog& d) {
    dialogs += qobject_cast<ItemDialog*>(&d) != nullptr;
    return int(QDialog::Rejected);
  };
  key(Qt::Key_Return);
  EXPECT_EQ(dialogs, 1) << "Enter opens the properties in edit mode";
  key(Qt::Key_Delete);
  EXPECT_TRUE(effects.Shown(611));
  EXPECT_EQ(w.menu().count(), 29);
  EXPECT_EQ(w.menu().item(1).caption, platform::Cp932FromUtf8("項目3"));
}

// Typing into the dialog bar's number field selects as it goes: a number
// naming an item selects it (scrolled into view) and shows its
// description; one naming none, or an empty field, drops the selection and
// empties the message pane; a character other than a digit only drops the
// selection. With the status bar off nothing goes to its pane.
TEST_F(PanelWindowTest, TypingANumberSelectsAsItGoes) {
  std::vector<MenuItem> items;
  items.reserve(30);
  for (int i = 0; i < 30; ++i) items.push_back(Item("項目" + std::to_string(i + 1), "/bin/true"));
  const std::string path = Menu("typed.tpn", "Ver5.00", items);
  PanelWindow& w = Open(path);
  EXPECT_EQ(w.findChild<QLabel*>("numberLabel")->text(), QString("業務ｱｲｺﾝ番号"));
  w.Run(kEditMode);
  QLineEdit* number = w.numberField();
  auto type = [&](const QString& text) {
    number->selectAll();
    QTest::keyClick(number, Qt::Key_Backspace);
    QTest::keyClicks(number, text);
  };
  struct Case {
    const char* typed;
    int selection;
    const char* pane;  // nullptr: as it was
  } kCases[] = {
      {"3", 2, "項目3の説明"}, {"0", -1, ""},           {"7", 6, "項目7の説明"},
      {"31", -1, ""},          {"7", 6, "項目7の説明"}, {"", -1, ""},
      {"5", 4, "項目5の説明"}, {"5a", -1, nullptr},     {"29", 28, "項目29の説明"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.typed);
    const QString before = w.messagePane();
    type(QString::fromUtf8(c.typed));
    EXPECT_EQ(w.menu().selection(), c.selection);
    EXPECT_EQ(w.messagePane(), c.pane ? QString::fromUtf8(c.pane) : before);
    for (int id : {kCut, kCopy, kDelete, kModify}) EXPECT_EQ(w.CommandEnabled(id), c.selection >= 0) << id;
    if (c.selection >= 0) {
      EXPECT_TRUE(InFullRows(w.view()->gridLayout(), c.selection)) << "scrolled into view";
    }
  }

  // From the last rows back to one above them: the grid is laid out anew,
  // which shows the item's row as the last full one, or from the top.
  type("30");
  const GridLayout& g = w.view()->gridLayout();
  ASSERT_GT(g.first_row, 1);
  type("6");
  const int row = 5 / g.columns;
  EXPECT_TRUE(g.first_row == 0 || row == g.first_row + g.full_rows() - 1) << g.first_row;

  window.reset();
  ini_extra = "StatusBar=0\r\n";
  SetUp();
  PanelWindow& quiet = Open(path);
  QTest::keyClicks(quiet.numberField(), "4");
  EXPECT_EQ(quiet.menu().selection(), 3);
  EXPECT_TRUE(quiet.messagePane().isEmpty()) << "the status bar is off";
}

// Going back: in run mode with MainMenuMoveInfo on, 622 is asked (No
// keeps the level, 3011); in edit mode never; a changed menu is offered for
// saving first, and Cancel keeps the level; a level 0 never saved comes
// back empty with the header's defaults.
TEST_F(PanelWindowTest, GoingBackAsksWhatItsSettingsSayAndKeepsAChangedMenu) {
  ini_extra = "MainMenuMoveInfo=1\r\n";
  SetUp();
  std::map<int, gui::Answer> answers;
  effects.answer_message = [&](const gui::NumberedMessage& m) {
    if (m.kind != gui::MessageKind::Question) return gui::Answer::Ok;
    const auto it = answers.find(m.number);
    return it == answers.end() ? gui::Answer::Yes : it->second;
  };
  const std::string sub = Menu("sub.tpn", "Ver5.00", {Item("下位", "/bin/true")});
  PanelWindow& w = Open(Menu("top.tpn", "Ver5.00", {Item("下位メニュー", sub)}));
  w.RunItem(0);
  ASSERT_EQ(w.menu().level(), 1);
  answers[622] = gui::Answer::No;
  effects.Clear();
  QTest::mouseClick(w.backButton(), Qt::LeftButton);
  EXPECT_EQ(effects.numbers(), std::vector<int>{622});
  EXPECT_EQ(w.menu().level(), 1);
  EXPECT_EQ(w.messagePane(), QString("前のメニューに戻る処理を中止しました。"));

  w.Run(kEditMode);
  w.menu().MarkModified();
  answers[601] = gui::Answer::Cancel;
  effects.Clear();
  QTest::mouseClick(w.backButton(), Qt::LeftButton);
  EXPECT_EQ(effects.numbers(), std::vector<int>{601}) << "no 622 in edit mode";
  EXPECT_EQ(w.menu().level(), 1);
  answers[601] = gui::Answer::No;
  QTest::mouseClick(w.backButton(), Qt::LeftButton);
  EXPECT_EQ(w.menu().level(), 0);
  EXPECT_EQ(w.menu().count(), 1);
  EXPECT_EQ(w.messagePane(), QString("メニューを遷移しました。"));

  // A new menu, never saved, at level 0.
  w.Run(kNew);
  menufile::MenuHeader h;
  h.icon_display = 0;
  h.top_margin = 7;
  w.menu().SetHeader(h);
  w.menu().Add(Item("下位メニュー", sub));
  w.Run(kEditMode);  // 601: No
  w.RunItem(0);
  ASSERT_EQ(w.menu().level(), 1);
  answers.erase(622);
  QTest::mouseClick(w.backButton(), Qt::LeftButton);
  EXPECT_EQ(w.menu().level(), 0);
  EXPECT_EQ(w.menu().count(), 0);
  EXPECT_TRUE(w.menu().path().empty());
  EXPECT_EQ(w.menu().header().icon_display, 1);
  EXPECT_EQ(w.menu().header().top_margin, 0);
  EXPECT_FALSE(w.backButton()->isEnabled());
}

TEST_F(PanelWindowTest, DialogChecksAndBulkChange) {
  PanelWindow& w = Open(Menu("bulk.tpn", "Ver5.00", {Item("a", "C:\\old\\a.exe"), Item("b", "C:\\old\\b.exe")}));
  w.Run(kEditMode);
  // Environment: spacing is checked before height.
  EnvDialog env(effects, w.settings(), &w);
  env.form().height->setText("20");
  env.form().vgap->setText("500");
  EXPECT_EQ(env.Ok(), 162);
  env.form().vgap->setText("10");
  EXPECT_EQ(env.Ok(), 160);
  env.form().red->triggerAction(QAbstractSlider::SliderPageStepSub);
  env.form().red->triggerAction(QAbstractSlider::SliderPageStepSub);
  EXPECT_EQ(env.form().red_value->text(), "223");
  // Extended information: a top margin above the spacing's bound.
  VexoDialog vexo(effects, no_pickers, w.menu().menu().header, 0, 400, &w);
  vexo.form().top_margin->setText("401");
  EXPECT_EQ(vexo.Ok(), 164);
  vexo.form().top_margin->setText("0");
  // The wallpaper is read as typed: WAVE DASH is refused naming the field.
  const QString wallpaper = vexo.form().wallpaper->text();
  vexo.form().wallpaper->setText(QString::fromUtf8("/tmp/wave\u301Cdash.bmp"));
  effects.Clear();
  EXPECT_EQ(vexo.Ok(), -1);
  ASSERT_EQ(effects.messages.size(), 1u);
  EXPECT_EQ(effects.messages[0].text, "ﾋﾞｯﾄﾏｯﾌﾟﾌｧｲﾙに使用できない文字が含まれています。\n/tmp/wave\u301Cdash.bmp");
  vexo.form().wallpaper->setText(wallpaper);
  EXPECT_EQ(vexo.Ok(), 0);
  // Bulk change of the program with $NUM.
  BulkDialog bulk(effects, w.menu(), &w);
  QObject::connect(&bulk, &BulkDialog::statusText, &w, &PanelWindow::statusText);
  bulk.form().field->setCurrentIndex(1);
  bulk.form().part->setChecked(true);
  bulk.form().before->setText("C:\\old");
  bulk.form().after->setText("D:\\new$NUM");
  // A program is changed as typed: WAVE DASH is refused naming the text.
  bulk.form().after->setText(QString::fromUtf8("D:\\wave\u301C"));
  effects.Clear();
  EXPECT_FALSE(bulk.Run());
  ASSERT_EQ(effects.messages.size(), 1u);
  EXPECT_EQ(effects.messages[0].text, "編集後文字列に使用できない文字が含まれています。\nD:\\wave\u301C");
  bulk.form().after->setText("D:\\new$NUM");
  ASSERT_TRUE(bulk.Run());
  EXPECT_EQ(w.menu().item(1).program, "D:\\new2\\b.exe");
  EXPECT_EQ(w.messagePane(), QString("\"ｼﾞｮﾌﾞ名\" 項目の指定文字列置換を行いました。"));
  bulk.form().field->setCurrentIndex(0);
  bulk.form().remove->setChecked(true);
  effects.Clear();
  EXPECT_FALSE(bulk.Run());
  EXPECT_EQ(effects.messages.back().text, std::string("業務名は削除できません。"));
  // OK with an empty program: 153, the dialog stays.
  ItemDialog item(effects, no_pickers, {}, MenuItem{}, &w);
  item.Ok();
  EXPECT_EQ(effects.LastNumber(), 153);
  EXPECT_NE(item.result(), QDialog::Accepted);
}

// Each mode of the bulk change lights only what it reads: an edit and its
// label go dark together, and the $NUM note with the after-text.
TEST_F(PanelWindowTest, BulkChangeModesEnableEachEditWithItsLabel) {
  PanelWindow& w = Open(Menu("modes.tpn", "Ver5.00", {Item("a", "/bin/true")}));
  BulkDialog bulk(effects, w.menu(), &w);
  const BulkDialog::Form& f = bulk.form();
  struct Case {
    QRadioButton* mode;
    bool before, after;
  };
  for (const Case& c : {Case{f.remove, false, false}, Case{f.part, true, true}, Case{f.whole, false, true}}) {
    c.mode->setChecked(true);
    SCOPED_TRACE(c.mode->text().toStdString());
    EXPECT_EQ(f.before->isEnabled(), c.before);
    EXPECT_EQ(f.before_label->isEnabled(), c.before);
    EXPECT_EQ(f.after->isEnabled(), c.after);
    EXPECT_EQ(f.after_label->isEnabled(), c.after);
    EXPECT_EQ(f.note->isEnabled(), c.after);
  }
}

// The output-file and time-limit controls go dark with their labels:
// each follows its own box while the job is watched, and all are off
// while it is not.
TEST_F(PanelWindowTest, ItemDialogWatchOptionsEnableEachRowWithItsLabels) {
  PanelWindow& w = Open(Menu("rows.tpn", "Ver5.00", {Item("a", "/bin/true")}));
  ItemDialog d(effects, no_pickers, {}, MenuItem{}, &w);
  const ItemDialog::Form& f = d.form();
  struct Case {
    bool watch, output, time_limit;
  };
  for (const Case& c : {Case{true, false, false}, Case{true, true, false}, Case{true, false, true},
                        Case{true, true, true}, Case{false, false, false}}) {
    f.watch->setChecked(true);
    f.output->setChecked(c.output);
    f.time_limit->setChecked(c.time_limit);
    f.watch->setChecked(c.watch);
    SCOPED_TRACE(::testing::Message() << c.watch << c.output << c.time_limit);
    for (QWidget* out :
         std::initializer_list<QWidget*>{f.output_file_label, f.output_file, f.pick_output, f.overwrite, f.append})
      EXPECT_EQ(out->isEnabled(), c.output) << out->metaObject()->className();
    for (QWidget* time :
         std::initializer_list<QWidget*>{f.hours, f.hours_label, f.minutes, f.minutes_label, f.time_up, f.time_down})
      EXPECT_EQ(time->isEnabled(), c.time_limit) << time->metaObject()->className();
    for (QWidget* box : std::initializer_list<QWidget*>{f.output, f.time_limit, f.end_notice})
      EXPECT_EQ(box->isEnabled(), c.watch);
  }
}

// The item's job, parameters, folder and files reach the system as typed:
// OK with WAVE DASH in one is refused naming the field and the dialog
// stays; the full-width tilde, a character of its own, is stored as it is.
TEST_F(PanelWindowTest, TheItemDialogRefusesAFieldWithoutAFaithfulForm) {
  PanelWindow& w = Open(Menu("wave.tpn", "Ver5.00", {Item("a", "/bin/true")}));
  const QString wave = QString::fromUtf8("/tmp/wave\u301Cdash.txt");
  const QString tilde = QString::fromUtf8("/tmp/wave\uFF5Edash.txt");
  const std::string tilde_cp932 =
      "/tmp/wave\x81\x60"
      "dash.txt";
  struct Case {
    QLineEdit* ItemDialog::Form::*field;
    const char* label;
    std::string MenuItem::*stored;
  };
  const Case cases[] = {
      {&ItemDialog::Form::program, "ｼﾞｮﾌﾞ名", &MenuItem::program},
      {&ItemDialog::Form::parameters, "ﾊﾟﾗﾒｰﾀ", &MenuItem::parameters},
      {&ItemDialog::Form::folder, "実行ﾃﾞｨﾚｸﾄﾘ", &MenuItem::folder},
      {&ItemDialog::Form::output_file, "ﾌｧｲﾙ名", &MenuItem::output_file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ItemDialog item(effects, no_pickers, {}, MenuItem{}, &w);
    const ItemDialog::Form& f = item.form();
    f.program->setText("/bin/cat");
    f.output->setChecked(true);
    (f.*c.field)->setText(wave);
    effects.Clear();
    item.Ok();
    EXPECT_NE(item.result(), QDialog::Accepted);
    ASSERT_EQ(effects.messages.size(), 1u);
    EXPECT_EQ(effects.messages[0].text,
              std::string(c.label) + "に使用できない文字が含まれています。\n" + wave.toStdString());
    (f.*c.field)->setText(tilde);
    effects.Clear();
    item.Ok();
    EXPECT_EQ(item.result(), QDialog::Accepted) << effects.LastNumber();
    EXPECT_EQ(item.item().*c.stored, tilde_cp932);
  }
}

// The number fields of both dialogs are up-down controls ranged by their
// setting's bounds: an arrow stops at either end, and a typed number
// outside the range is still the dialog's to refuse on OK.
TEST_F(PanelWindowTest, NumberFieldsStepWithinTheirSettingsRange) {
  PanelWindow& w = Open(Menu("spin.tpn", "Ver5.00", {Item("a", "/bin/true")}));
  EnvDialog env(effects, w.settings(), &w);
  VexoDialog vexo(effects, no_pickers, w.menu().menu().header, 0, 400, &w);
  const PanelLimits& l = w.settings().limits;
  struct Case {
    const char* what;
    gui::UpDownEdit* arrows;
    int min, max;
  } const kCases[] = {
      {"button height", env.form().height_arrows, l.size_tate_min, l.size_tate_max},
      {"button width", env.form().width_arrows, l.size_yoko_min, l.size_yoko_max},
      {"vertical spacing", env.form().vgap_arrows, l.stance_tate_min, l.stance_tate_max},
      {"horizontal spacing", env.form().hgap_arrows, l.stance_yoko_min, l.stance_yoko_max},
      {"top margin", vexo.form().top_margin_arrows, 0, 400},
  };
  for (const Case& c : kCases) {
    ASSERT_NE(c.arrows, nullptr) << c.what;
    EXPECT_EQ(c.arrows->minimum(), c.min) << c.what;
    EXPECT_EQ(c.arrows->maximum(), c.max) << c.what;
    c.arrows->edit()->setText(QString::number(c.max - 1));
    c.arrows->stepBy(1);
    c.arrows->stepBy(1);
    EXPECT_EQ(c.arrows->edit()->text(), QString::number(c.max)) << c.what << ": up stops at the top";
    c.arrows->edit()->setText(QString::number(c.min + 1));
    c.arrows->stepBy(-5);
    EXPECT_EQ(c.arrows->edit()->text(), QString::number(c.min)) << c.what << ": down stops at the bottom";
    c.arrows->edit()->setText("abc");
    EXPECT_EQ(c.arrows->edit()->text(), "abc") << c.what << ": typing is the field's own";
    c.arrows->edit()->setText(QString::number(c.min));
  }
  env.show();
  gui::testing::SaveScreenshot(&env, "panel_env_dialog");
  env.form().height->setText("20");
  EXPECT_EQ(env.Ok(), 160) << "typed below the range, refused on OK";
}

// The three settings dialogs open at the screen's centre, their left
// edge rounded down to a multiple of 8.
TEST_F(PanelWindowTest, TheSettingsAndItemDialogsOpenCentred) {
  PanelWindow& w = Open(Menu("centre.tpn", "Ver5.00", {Item("a", "/bin/true")}));
  EnvDialog env(effects, w.settings(), &w);
  VexoDialog vexo(effects, no_pickers, w.menu().menu().header, 0, 400, &w);
  UserDialog user(no_pickers, {"TESTER"}, "TESTER", "", &w);
  ItemDialog item(effects, no_pickers, {}, MenuItem{}, &w);
  for (QDialog* d : std::initializer_list<QDialog*>{&env, &vexo, &user, &item}) {
    const QRect centred = d->geometry();
    d->show();
    QApplication::processEvents();
    const QRect screen = d->screen()->availableGeometry();
    EXPECT_EQ(d->pos(), centred.topLeft()) << d->windowTitle().toStdString();
    EXPECT_EQ(d->x() - screen.x(), ((screen.width() - d->width()) / 2 + 4) / 8 * 8) << d->windowTitle().toStdString();
    EXPECT_EQ(d->y() - screen.y(), (screen.height() - d->height()) / 2) << d->windowTitle().toStdString();
    d->hide();
  }
}

// Every label naming an access key shows it underlined, also where its
// field is a row of several controls.
TEST_F(PanelWindowTest, EveryDialogsLabelsUnderlineTheirKeys) {
  PanelWindow& w = Open(Menu("keys.tpn", "Ver5.00", {Item("a", "/bin/true")}));
  auto literal = [](QWidget& d) {
    d.show();
    std::string shown = gui::LabelsShowingTheirKey(&d).join(" | ").toStdString();
    d.hide();
    return shown;
  };
  EnvDialog env(effects, w.settings(), &w);
  EXPECT_EQ(literal(env), "") << "動作環境設定";
  VexoDialog vexo(effects, no_pickers, w.menu().menu().header, 0, 400, &w);
  EXPECT_EQ(literal(vexo), "") << "拡張情報設定";
  BulkDialog bulk(effects, w.menu(), &w);
  EXPECT_EQ(literal(bulk), "") << "一括変換";
  ItemDialogSetup setup{true, true, true, "HOST1", "HOST1"};
  ItemDialog item(effects, no_pickers, setup, w.menu().item(0), &w);
  EXPECT_EQ(literal(item), "") << "業務ｱｲｺﾝ";
  UserDialog user(no_pickers, {"TESTER"}, "TESTER", "", &w);
  EXPECT_EQ(literal(user), "") << "ﾕｰｻﾞ情報設定";
  EXPECT_EQ(literal(w), "") << "the frame";
}

TEST_F(PanelWindowTest, ScreenshotsOfWallpaperIconsEditModeAndTheDialog) {
  WriteFile(dir + "wall.bmp", testing::Bitmap24(900, 700));
  std::vector<MenuItem> items;
  const char* kNames[] = {"売上集計",     "在庫照会",   "月次 締め処理", "請求書発行", "給与計算",
                          "バックアップ", "日次バッチ", "帳票印刷",      "データ転送", "アクセスログ集計の長い業務名"};
  items.reserve(10);
  for (int i = 0; i < 10; ++i)
    items.push_back(Item(kNames[i], "/bin/true", i == 5 ? testing::IconImage4(i, 24) : testing::IconImage4(i)));
  PanelWindow& w = Open(Menu("shots.tpn", "Ver5.00", items, dir + "wall.bmp"));
  ASSERT_TRUE(w.hasWallpaper());
  // The 24-bit icon of item 6 shows the default icon and is reported.
  EXPECT_EQ(effects.LastNumber(), 183);
  EXPECT_TRUE(QString::fromStdString(effects.messages.back().text).startsWith("6 番目以降"));
  w.menu().Select(9);
  w.view()->setFocus();
  w.view()->Relayout();
  QTest::qWait(50);
  EXPECT_TRUE(gui::testing::SaveScreenshot(&w, "panel_menu_wallpaper_icons"));
  w.Run(kEditMode);
  w.menu().Select(2);
  w.view()->viewport()->update();
  QTest::qWait(50);
  EXPECT_TRUE(gui::testing::SaveScreenshot(&w, "panel_edit_mode"));
  ItemDialogSetup setup{true, true, true, "HOST1", "HOST1"};
  ItemDialog d(effects, no_pickers, setup, w.menu().item(2), &w);
  d.show();
  QTest::qWait(50);
  EXPECT_TRUE(gui::testing::SaveScreenshot(&d, "panel_item_dialog"));
  EXPECT_EQ(d.form().caption->text(), QString("月次 締め処理"));
}

// The selection's caption highlight while the view has the focus: the
// caption's extent, its lines all shown (past the button when they do not
// fit), with six borders of room below the last line; on one line just the
// text's height.
TEST_F(PanelWindowTest, TheCaptionHighlightHoldsEveryLineAndRoomBelow) {
  PanelWindow& w = Open(Menu("lines.tpn", "Ver5.00", {Item("一 二 三 四 五 六", "/bin/true")}));
  GridView* view = w.view();
  view->setFocus();
  w.menu().Select(0);
  auto highlight = [&] {
    view->viewport()->repaint();
    const QImage shot = view->viewport()->grab().toImage();
    const QRgb mark = view->palette().color(QPalette::Highlight).rgb();
    QRect box;
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x)
        if (shot.pixel(x, y) == mark) box |= QRect(x, y, 1, 1);
    return box;
  };
  const int line = view->fontMetrics().height();
  const QRect button = view->ButtonRect(0);
  QRect box = highlight();
  ASSERT_FALSE(box.isEmpty());
  EXPECT_EQ(box.height(), 6 * line + 6);
  EXPECT_GT(box.bottom(), button.bottom()) << "every line shows, past the button";

  GridView::Look one = view->look();
  one.multi_line = false;
  view->SetLook(one);
  box = highlight();
  EXPECT_EQ(box.height(), line);
  view->SetFocusLook(false);
  EXPECT_TRUE(highlight().isEmpty()) << "no highlight without the view focus";
}

// A button held down sinks: its number, icon and caption move one border
// right and down.
TEST_F(PanelWindowTest, AHeldButtonShiftsItsCaptionByOneBorder) {
  PanelWindow& w = Open(Menu("press.tpn", "Ver5.00", {Item("押下", "/bin/true"), Item("他", "/bin/true")}));
  GridView* view = w.view();
  view->SetFocusLook(false);  // the caption drawn on the face, not highlighted
  const QRect b = view->ButtonRect(0);
  // The caption's ink: dark pixels below the icon, inside the bevel.
  auto ink = [&] {
    view->viewport()->repaint();
    const QImage shot = view->viewport()->grab().toImage();
    QRect box;
    for (int y = b.top() + b.height() * 2 / 5 + 17; y < b.bottom() - 4; ++y)
      for (int x = b.left() + 4; x < b.right() - 4; ++x)
        if (qGray(shot.pixel(x, y)) < 128) box |= QRect(x, y, 1, 1);
    return box;
  };
  const QRect up = ink();
  ASSERT_FALSE(up.isEmpty());
  QTest::mousePress(view->viewport(), Qt::LeftButton, {}, view->ButtonCentre(0));
  view->SetFocusLook(false);
  const QRect down = ink();
  QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_EQ(down, up.translated(1, 1));
}

TEST_F(PanelWindowTest, MouseClicksSelectRunAndDragMoves) {
  const std::string path =
      Menu("mouse.tpn", "Ver5.00", {Item("一", "/bin/true"), Item("二", "/bin/true"), Item("三", "/bin/true")});
  PanelWindow& w = Open(path);
  QWidget* vp = w.view()->viewport();
  const QPoint first = w.view()->ButtonCentre(0), third = w.view()->ButtonCentre(2);
  QTest::mouseClick(vp, Qt::LeftButton, {}, first);
  EXPECT_EQ(w.menu().selection(), 0);
  EXPECT_TRUE(effects.starts.empty());  // the first click selects
  QTest::mouseClick(vp, Qt::LeftButton, {}, first);
  EXPECT_EQ(effects.starts.size(), 1u);  // the second runs
  // In edit mode a drag of item 1 onto item 3 moves it.
  w.Run(kEditMode);
  QTest::mousePress(vp, Qt::LeftButton, {}, first);
  QTest::mouseMove(vp, first + QPoint(11, 0));
  QTest::mouseMove(vp, third);
  EXPECT_EQ(w.numberField()->text(), "3") << "the drop target's number shows while dragging";
  QTest::mouseRelease(vp, Qt::LeftButton, {}, third);
  EXPECT_EQ(w.menu().item(2).caption, platform::Cp932FromUtf8("一"));
  EXPECT_EQ(w.menu().selection(), 2);
  // 10 pixels do not start a drag.
  QTest::mousePress(vp, Qt::LeftButton, {}, w.view()->ButtonCentre(0));
  QTest::mouseMove(vp, w.view()->ButtonCentre(0) + QPoint(10, 10));
  EXPECT_FALSE(w.view()->dragging());
  QTest::mouseRelease(vp, Qt::LeftButton, {}, w.view()->ButtonCentre(0));
}

// What the window shows of a button as last drawn (not drawn again for the
// look): the window's own pixels from the screen.
QImage ShownButton(GridView* view, int index) {
  QWidget* top = view->window();
  // The screen holds the window's pixels only once the window is mapped
  // and exposed; a grab before that finds none of them.
  EXPECT_TRUE(QTest::qWaitForWindowExposed(top));
  QApplication::processEvents();
  const QRect r = view->ButtonRect(index).translated(view->viewport()->mapTo(top, QPoint(0, 0)));
  return top->screen()->grabWindow(top->winId(), r.x(), r.y(), r.width(), r.height()).toImage();
}

// Pixels drawn on a button's face (icon, caption, highlight) away from its
// edges and bevels: rows from `from` to `to` of its height (fractions).
int Marked(const QImage& button, double from, double to) {
  const QRgb face = button.pixel(8, button.height() - 8);
  int n = 0;
  for (int y = static_cast<int>(button.height() * from); y < static_cast<int>(button.height() * to); ++y)
    for (int x = 8; x < button.width() - 8; ++x)
      if (button.pixel(x, y) != face) ++n;
  return n;
}

// A drag turns the dragged item into its placeholder (its number alone) as
// it starts, before any target; the target under the cursor keeps its
// caption while it is shown selected.
TEST_F(PanelWindowTest, ADragShowsItsPlaceholderAtOnceAndTheTargetKeepsItsCaption) {
  const std::string path = Menu(
      "drag.tpn", "Ver5.00", {Item("一一一一", "/bin/true"), Item("二", "/bin/true"), Item("三三三三", "/bin/true")});
  PanelWindow& w = Open(path);
  w.Run(kEditMode);
  GridView* view = w.view();
  QWidget* vp = view->viewport();
  const QImage normal = ShownButton(view, 2);
  ASSERT_GT(Marked(normal, 0.15, 0.9), 0) << "a normal button shows its icon and caption";
  QTest::mousePress(vp, Qt::LeftButton, {}, view->ButtonCentre(0));
  QTest::mouseMove(vp, view->ButtonCentre(0) + QPoint(11, 0));
  ASSERT_TRUE(view->dragging());
  EXPECT_EQ(Marked(ShownButton(view, 0), 0.3, 0.9), 0) << "the placeholder shows no icon and no caption";
  QTest::mouseMove(vp, view->ButtonCentre(2));
  const QImage target = ShownButton(view, 2);
  // Below the icon: the caption as on the normal button.
  const double below_icon = 0.4 + 20.0 / normal.height();
  EXPECT_GT(Marked(target, below_icon, 0.9), 0) << "the target's caption";
  EXPECT_EQ(Marked(target, below_icon, 0.9), Marked(normal, below_icon, 0.9));
  EXPECT_EQ(w.numberField()->text(), "3");
  EXPECT_EQ(w.messagePane(), QString::fromUtf8("三三三三の説明"));
  // Off the target onto empty space: its number and description go.
  const QPoint empty = vp->rect().bottomRight() - QPoint(4, 4);
  ASSERT_LT(view->ButtonRect(2).bottom(), empty.y());
  QTest::mouseMove(vp, empty);
  EXPECT_EQ(w.numberField()->text(), "");
  EXPECT_EQ(w.messagePane(), "");
  QTest::mouseMove(vp, view->ButtonCentre(2));
  QTest::mouseRelease(vp, Qt::LeftButton, {}, view->ButtonCentre(2));
  EXPECT_EQ(w.menu().item(2).caption, platform::Cp932FromUtf8("一一一一"));
}

// The tool bar as the window opens at its default size (700 x 600): every
// command a 16 x 16 picture, none pushed off into the bar's overflow, and
// the menu's exit item naming its key as it is.
TEST_F(PanelWindowTest, TheToolBarShowsEveryCommandAsAPictureAtTheDefaultSize) {
  PanelWindow& w = Open(Menu("bar.tpn", "Ver5.00", {Item("一", "/bin/true")}));
  const Placement place;
  w.resize(place.right - place.left, place.bottom - place.top);
  QTest::qWait(20);
  auto* bar = w.findChild<QToolBar*>("toolbar");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->toolButtonStyle(), Qt::ToolButtonIconOnly);
  int buttons = 0;
  for (QAction* a : bar->actions()) {
    if (a->isSeparator()) continue;
    ++buttons;
    const QString name = a->iconText();
    ASSERT_FALSE(a->icon().isNull()) << name.toStdString();
    EXPECT_EQ(a->icon().availableSizes().value(0), QSize(16, 16)) << name.toStdString();
    QWidget* b = bar->widgetForAction(a);
    ASSERT_NE(b, nullptr) << name.toStdString();
    EXPECT_TRUE(b->isVisible()) << name.toStdString() << " is in the overflow";
    EXPECT_TRUE(bar->rect().contains(b->geometry())) << name.toStdString();
    EXPECT_LE(b->width(), 32) << name.toStdString();
  }
  EXPECT_EQ(buttons, 13);
  QStringList exits;
  for (QAction* top : w.menuBar()->actions())
    if (top->menu())
      for (QAction* a : top->menu()->actions())
        if (a->text().startsWith("終了")) exits << a->text();
  EXPECT_TRUE(exits.contains("終了(&X)\tCTRL+F4")) << exits.join(",").toStdString();
  EXPECT_TRUE(gui::testing::SaveScreenshot(&w, "panel_tool_bar"));
}

// A double click as the window system delivers it (press, release, double
// click, release through the window): on a selected item it runs the item
// once, on another item the first click selects and the second runs, and
// in edit mode it opens the properties once.
TEST_F(PanelWindowTest, ADoubleClickRunsAnItemOnceAndOpensItsPropertiesOnce) {
  const std::string path = Menu("double.tpn", "Ver5.00", {Item("一", "/bin/true"), Item("二", "/bin/true")});
  PanelWindow& w = Open(path);
  QWidget* vp = w.view()->viewport();
  QWindow* win = w.windowHandle();
  ASSERT_NE(win, nullptr);
  auto double_click = [&](int item) {
    QTest::mouseDClick(win, Qt::LeftButton, {}, vp->mapTo(&w, w.view()->ButtonCentre(item)));
  };
  double_click(0);
  EXPECT_EQ(w.menu().selection(), 0);
  EXPECT_EQ(effects.starts.size(), 1u) << "an item not selected: selected, then run";
  double_click(0);
  EXPECT_EQ(effects.starts.size(), 2u) << "the selected item: run once";
  QTest::mouseClick(vp, Qt::LeftButton, {}, w.view()->ButtonCentre(0));
  EXPECT_EQ(effects.starts.size(), 3u) << "a click on the selection still runs it";
  w.Run(kEditMode);
  effects.answer_dialog = [](QDialog&) { return int(QDialog::Rejected); };
  double_click(1);
  EXPECT_EQ(effects.dialogs.size(), 1u) << "an item not selected: its properties once";
  double_click(1);
  EXPECT_EQ(effects.dialogs.size(), 2u) << "the selected item: its properties once";
  EXPECT_EQ(effects.starts.size(), 3u);
}

// A dragged item held below the view scrolls the grid row by row while
// the no-drop cursor shows; beside the view nothing scrolls; released
// outside, nothing moves.
TEST_F(PanelWindowTest, ADragBelowTheViewScrollsRowByRow) {
  std::vector<MenuItem> items;
  items.reserve(40);
  for (int i = 0; i < 40; ++i) items.push_back(Item("項目" + std::to_string(i + 1), "/bin/true"));
  items[0].image = testing::IconImage4(5);
  PanelWindow& w = Open(Menu("drag.tpn", "Ver5.00", items));
  w.Run(kEditMode);
  GridView* view = w.view();
  QWidget* vp = view->viewport();
  const GridLayout& g = view->gridLayout();
  ASSERT_GT(g.max_first, 1);
  const QPoint first = view->ButtonCentre(0);
  QTest::mousePress(vp, Qt::LeftButton, {}, first);
  QTest::mouseMove(vp, first + QPoint(0, 11));
  ASSERT_TRUE(view->dragging());
  const QPoint beside(vp->width() + 20, vp->height() / 2);
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  const QImage drag_look = QApplication::overrideCursor()->pixmap().toImage();
  EXPECT_NE(drag_look, GridView::DefaultIcon().convertToFormat(drag_look.format()))
      << "the drag cursor is made from the item's icon";
  QTest::mouseMove(vp, beside);
  EXPECT_EQ(g.first_row, 0);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::ForbiddenCursor);
  QTest::mouseMove(vp, first + QPoint(0, 30));  // back inside: the drag cursor again
  EXPECT_EQ(QApplication::overrideCursor()->pixmap().toImage(), drag_look);
  const QPoint below(vp->width() / 2, vp->height() + 20);
  QTest::mouseMove(vp, below);
  EXPECT_EQ(g.first_row, 1);
  EXPECT_TRUE(Eventually([&] { return g.first_row == g.max_first; }, 5000)) << "the timer goes on scrolling";
  QTest::mouseRelease(vp, Qt::LeftButton, {}, below);
  EXPECT_FALSE(view->dragging());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(w.menu().item(0).caption, platform::Cp932FromUtf8("項目1")) << "released outside: nothing moved";
  EXPECT_EQ(w.menu().selection(), 0);
  EXPECT_EQ(w.menu().last(), LastOp::kNone);
}

// The scroll bar moves the grid by rows: a line by one, a page by the
// fully visible rows, the thumb only where it is let go (the grid stays
// while the thumb is dragged).
TEST_F(PanelWindowTest, TheScrollBarMovesTheGridByLinesPagesAndTheReleasedThumb) {
  std::vector<MenuItem> items;
  items.reserve(40);
  for (int i = 0; i < 40; ++i) items.push_back(Item("項目" + std::to_string(i + 1), "/bin/true"));
  PanelWindow& w = Open(Menu("scroll.tpn", "Ver5.00", items));
  ASSERT_EQ(w.menu().count(), 40) << effects.LastNumber();
  GridView* view = w.view();
  const GridLayout& g = view->gridLayout();
  QScrollBar* bar = view->verticalScrollBar();
  ASSERT_GT(g.max_first, 3);
  EXPECT_EQ(bar->maximum(), g.max_first);
  EXPECT_EQ(bar->pageStep(), std::max(PageRows(g), 1));
  bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  EXPECT_EQ(g.first_row, 1);
  bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
  EXPECT_EQ(g.first_row, std::min(1 + std::max(PageRows(g), 1), g.max_first));
  bar->triggerAction(QAbstractSlider::SliderToMinimum);
  EXPECT_EQ(g.first_row, 0);
  bar->setSliderDown(true);
  bar->setSliderPosition(3);
  EXPECT_EQ(g.first_row, 0) << "the thumb dragged: the grid waits";
  bar->setSliderDown(false);
  EXPECT_EQ(g.first_row, 3);
}

TEST_F(PanelWindowTest, DroppedFilesBecomeItemsOrTheWallpaper) {
  WriteFile(dir + "TAVOPANEL.INI", "[Option]\r\nOnline=0\r\nBmpDragDrop=1\r\n[ENV_max_mini]\r\nButtonNum_MAX=3\r\n");
  WriteFile(dir + "tool.ico", testing::IconFile(testing::IconImage4(2)));
  WriteFile(dir + "wall.bmp", testing::Bitmap24(64, 64));
  PanelWindow& w = Open(Menu("drop.tpn", "Ver5.00", {Item("一", "/bin/true")}));
  w.Run(kEditMode);
  w.DropFiles({QString::fromStdString(dir + "wall.bmp")});
  EXPECT_EQ(w.menu().count(), 1);
  EXPECT_EQ(w.menu().menu().header.wallpaper, dir + "wall.bmp");
  EXPECT_TRUE(w.hasWallpaper());
  EXPECT_TRUE(w.menu().modified());
  // Three files, two free places: two items, message 26, Undo takes the second.
  w.DropFiles({QString::fromStdString(dir + "tool.ico"), "/usr/bin/b.sh", "/usr/bin/c.sh"});
  EXPECT_EQ(effects.LastNumber(), 26);
  ASSERT_EQ(w.menu().count(), 3);
  EXPECT_EQ(w.menu().item(1).caption, "tool");
  EXPECT_EQ(w.menu().item(1).image, testing::IconImage4(2));
  EXPECT_EQ(w.menu().item(2).folder, "/usr/bin");
  w.Run(kUndo);
  EXPECT_EQ(w.menu().count(), 2);
  EXPECT_EQ(w.menu().item(1).caption, "tool");
  // A name with no faithful CP932 form is refused, named, and adds nothing.
  effects.Clear();
  w.DropFiles({QString::fromUtf8("/usr/bin/wave\u301Cdash.sh")});
  EXPECT_EQ(w.menu().count(), 2);
  ASSERT_EQ(effects.messages.size(), 1u);
  EXPECT_EQ(effects.messages[0].text, "ファイル名に使用できない文字が含まれています。\n/usr/bin/wave\u301Cdash.sh");
}

TEST_F(PanelWindowTest, ItemDialogAsTheUserMeetsIt) {
  gui::testing::FakePickers files;
  AnswerFiles(files, [](char kind) { return kind == 'A' ? std::string("C:\\x.txt") : std::string(); });
  ItemDialogSetup setup{false, true, true, "HOST1", "HOST1"};
  ItemDialog d(effects, files, setup, MenuItem{}, nullptr);
  d.show();
  const ItemDialog::Form& f = d.form();
  // A new item watches its job; no queue shows the watch box.
  EXPECT_FALSE(f.watch->isHidden());
  EXPECT_TRUE(f.watch->isChecked());
  EXPECT_FALSE(f.remove->isEnabled());
  f.queue->setText("BATCH");
  d.QueueChanged();
  EXPECT_TRUE(f.watch->isHidden());
  EXPECT_TRUE(f.output->isEnabled());
  f.queue->clear();
  d.QueueChanged();
  EXPECT_FALSE(f.watch->isHidden());
  EXPECT_TRUE(f.watch->isChecked());
  // The time fields and their up-down control.
  f.time_limit->setChecked(true);
  QTest::keyClicks(f.hours, "1200");
  EXPECT_EQ(f.hours->text(), "1000");
  f.minutes->clear();
  QTest::keyClicks(f.minutes, "75");
  EXPECT_EQ(f.minutes->text(), "59");
  f.hours->setText("0");
  f.minutes->setText("0");
  f.minutes->setFocus();
  d.TimeStep(-1);
  EXPECT_EQ(f.hours->text(), "1000");
  EXPECT_EQ(f.minutes->text(), "59");
  // A file from the list goes in at the caret.
  f.parameters->setText("a b");
  f.parameters->setCursorPosition(2);
  d.InsertParameterFile();
  EXPECT_EQ(f.parameters->text(), "a C:\\x.txtb");
  // The rest stays as typed, a character without a faithful form included.
  f.parameters->setText(QString::fromUtf8("a \u301C"));
  f.parameters->setCursorPosition(2);
  d.InsertParameterFile();
  EXPECT_EQ(f.parameters->text(), QString::fromUtf8("a C:\\x.txt\u301C"));
  f.parameters->setText("a C:\\x.txtb");
  // OK stores the choices: 2 h 30 min, appended output.
  f.program->setText("/usr/bin/report");
  d.ProgramChanged();
  EXPECT_EQ(f.caption->text(), "report");
  f.hours->setText("2");
  f.minutes->setText("30");
  f.output->setChecked(true);
  f.append->click();
  d.Ok();
  ASSERT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(d.item().time_limit, 150u);
  EXPECT_EQ(d.item().time_limit_on, 1);
  EXPECT_EQ(d.item().output_flags, 5);
  EXPECT_EQ(d.item().watch, 1);
}

// OK on an existing item opened and closed without a change leaves its
// watch flag as stored, a queue or not; only a change of the queue turns
// watching on.
TEST_F(PanelWindowTest, ItemDialogOkKeepsTheWatchFlagUnlessTheQueueChanged) {
  struct Case {
    const char* queue;
    int watch;
    const char* typed;  // nullptr: the queue left alone
    int stored;
  } kCases[] = {
      {"BATCH", 0, nullptr, 0}, {"BATCH", 1, nullptr, 1}, {"", 0, nullptr, 0}, {"", 1, nullptr, 1},
      {"BATCH", 0, "BATCH", 0}, {"BATCH", 0, "OTHER", 1}, {"BATCH", 0, "", 1}, {"", 0, "BATCH", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.queue << "/" << c.watch << " typed " << (c.typed ? c.typed : "-"));
    MenuItem stored = Item("監視", "/bin/job");
    stored.queue = c.queue;
    stored.watch = c.watch;
    ItemDialogSetup setup;
    setup.existing = true;
    ItemDialog d(effects, no_pickers, setup, stored, nullptr);
    d.show();
    const ItemDialog::Form& f = d.form();
    EXPECT_EQ(f.watch->isHidden(), *c.queue != '\0');
    if (c.typed != nullptr) {
      f.queue->setText(c.typed);
      if (std::string(c.typed).empty()) d.QueueChanged();  // as leaving the field does
    }
    d.Ok();
    ASSERT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(d.item().watch, c.stored);
    EXPECT_EQ(d.item().queue, c.typed ? std::string(c.typed) : std::string(c.queue));
  }
}

// Every text field of the menu's dialogs takes what its record stores in
// CP932 bytes: full-width characters typed one by one stop at half the
// limit (a last single byte still fits an odd limit), never at the limit in
// characters.
TEST_F(PanelWindowTest, EveryTextFieldLimitsCp932Bytes) {
  PanelWindow& w = Open(Menu("limits.tpn", "Ver5.00", {Item("a", "/bin/true")}));
  ItemDialog item(effects, no_pickers, {}, MenuItem{}, &w);
  VexoDialog vexo(effects, no_pickers, w.menu().menu().header, 0, 400, &w);
  UserDialog user(no_pickers, {"TESTER"}, "TESTER", "", &w);
  BulkDialog bulk(effects, w.menu(), &w);
  bulk.form().field->setCurrentIndex(static_cast<int>(BulkField::kQueue));
  const BulkFieldInfo& queue = BulkInfo(BulkField::kQueue);
  const ItemDialog::Form& f = item.form();
  struct Case {
    const char* name;
    QLineEdit* edit;
    int bytes;
  } kCases[] = {
      {"業務名", f.caption, 80},
      {"ｼﾞｮﾌﾞ名", f.program, 255},
      {"ﾊﾟﾗﾒｰﾀ", f.parameters, 255},
      {"実行ﾃﾞｨﾚｸﾄﾘ", f.folder, 255},
      {"ｼﾞｮﾌﾞｷｭｰ名", f.queue, 15},
      {"ｼﾞｮﾌﾞ説明", f.description, 80},
      {"ｱｲｺﾝﾌｧｲﾙ名", f.icon_file, 255},
      {"ﾌｧｲﾙ名", f.output_file, 255},
      {"ﾋﾞｯﾄﾏｯﾌﾟﾌｧｲﾙ", vexo.form().wallpaper, 256},
      {"初期ﾒﾆｭｰﾌｧｲﾙ", user.form().menu_file, 256},
      {"ﾕｰｻﾞ名", user.form().user->lineEdit(), 40},
      {"編集前文字列", bulk.form().before, static_cast<int>(queue.before_limit)},
      {"編集後文字列", bulk.form().after, static_cast<int>(queue.after_limit)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.edit->clear();
    c.edit->setEnabled(true);
    for (int i = 0; i < c.bytes; ++i) {
      QInputMethodEvent typed;
      typed.setCommitString(QString::fromUtf8("漢"));
      QApplication::sendEvent(c.edit, &typed);
    }
    EXPECT_EQ(c.edit->text(), QString::fromUtf8("漢").repeated(c.bytes / 2));
    c.edit->insert("x");
    EXPECT_EQ(static_cast<int>(gui::ToCp932(c.edit->text()).size()), c.bytes / 2 * 2 + c.bytes % 2);
  }
}

// Fields whose whole text is selected as they take the focus, also by a
// click, so that typing replaces it.
TEST_F(PanelWindowTest, FieldsSelectTheirTextWhenTheyTakeTheFocus) {
  PanelWindow& w = Open(Menu("focus.tpn", "Ver5.00", {Item("a", "/bin/true")}));
  MenuItem stored = Item("業務", "/bin/job");
  stored.parameters = "-a";
  stored.folder = "/tmp";
  stored.queue = "BATCH";
  stored.icon_file = "/x/a.ico";
  ItemDialogSetup setup;
  setup.existing = true;
  ItemDialog item(effects, no_pickers, setup, stored, &w);
  EnvDialog env(effects, w.settings(), &w);
  menufile::MenuHeader header = w.menu().menu().header;
  header.wallpaper = "/x/w.bmp";
  VexoDialog vexo(effects, no_pickers, header, 0, 400, &w);
  const ItemDialog::Form& f = item.form();
  struct Case {
    QDialog* dialog;
    QLineEdit* edit;
  } kCases[] = {
      {&item, f.caption},
      {&item, f.program},
      {&item, f.parameters},
      {&item, f.folder},
      {&item, f.queue},
      {&item, f.description},
      {&item, f.icon_file},
      {&env, env.form().height},
      {&env, env.form().width},
      {&env, env.form().vgap},
      {&env, env.form().hgap},
      {&vexo, vexo.form().wallpaper},
      {&vexo, vexo.form().top_margin},
  };
  QDialog* shown = nullptr;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dialog->windowTitle().toStdString() + " " + c.edit->text().toStdString());
    if (shown != c.dialog) {
      if (shown) shown->hide();
      shown = c.dialog;
      shown->show();
      shown->raise();
      shown->activateWindow();
      ASSERT_TRUE(Eventually([&] { return QApplication::activeWindow() == shown; }, 5000));
    }
    ASSERT_FALSE(c.edit->text().isEmpty());
    f.help->setFocus(Qt::MouseFocusReason);  // somewhere else first
    env.form().ok->setFocus(Qt::MouseFocusReason);
    vexo.form().ok->setFocus(Qt::MouseFocusReason);
    c.edit->deselect();
    c.edit->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(c.edit->hasFocus());
    QApplication::processEvents();
    EXPECT_EQ(c.edit->selectedText(), c.edit->text());
  }
  if (shown) shown->hide();
}

// A program field emptied with no icon file leaves nothing to take an
// icon from: the icon list empties; with an icon file it keeps its icon.
TEST_F(PanelWindowTest, ItemDialogIconListEmptiesWithItsProgram) {
  for (const bool icon_file : {false, true}) {
    SCOPED_TRACE(icon_file);
    MenuItem stored = Item("a", "/bin/job");
    if (icon_file) {
      WriteFile(dir + "a.ico", testing::IconFile(testing::IconImage4(2)));
      stored.icon_file = dir + "a.ico";
    }
    ItemDialogSetup setup;
    setup.existing = true;
    ItemDialog d(effects, no_pickers, setup, stored, nullptr);
    ASSERT_EQ(d.form().icon->count(), 1);
    d.form().program->clear();
    d.ProgramChanged();
    EXPECT_EQ(d.form().icon->count(), icon_file ? 1 : 0);
  }
}

// The icon chosen (the third of the stored icon file) is given up only for
// another icon file that opens, or when the icon file is cleared; a name
// typed that leads nowhere, or the same file chosen again, keeps it.
TEST_F(PanelWindowTest, ItemDialogKeepsTheIconChosenUnlessAnotherIconFileOpens) {
  WriteFile(dir + "a.ico", testing::IconFile(testing::IconImage4(2)));
  WriteFile(dir + "b.ico", testing::IconFile(testing::IconImage4(3)));
  struct Case {
    const char* what;
    std::string text;  // typed, or chosen with the picker
    bool picked;
    std::string program;
    int chosen;
    int entries;
  };
  for (const Case& c :
       {Case{"unreadable", dir + "no-such.ico", false, "/bin/job", 2, 1},
        Case{"another", dir + "b.ico", false, "/bin/job", 0, 1},
        Case{"the same", dir + "a.ico", false, "/bin/job", 2, 1},
        Case{"picked again", dir + "a.ico", true, "/bin/job", 2, 1},
        Case{"another picked", dir + "b.ico", true, "/bin/job", 0, 1}, Case{"cleared", "", false, "/bin/job", 0, 1},
        Case{"cleared, no program", "", false, "", 0, 0}}) {
    SCOPED_TRACE(c.what);
    MenuItem stored = Item("a", c.program);
    stored.icon_file = dir + "a.ico";
    stored.icon_index = "2";
    ItemDialogSetup setup;
    setup.existing = true;
    AnswerFiles(pickers, [&](char) { return c.text; });
    ItemDialog d(effects, pickers, setup, stored, nullptr);
    ASSERT_EQ(d.form().icon->currentData().toInt(), 2);
    if (c.picked) {
      d.form().pick_icon->click();
    } else {
      d.form().icon_file->setText(QString::fromStdString(c.text));
      d.IconFileChanged();
    }
    EXPECT_EQ(d.form().icon_file->text().toStdString(), c.text);
    ASSERT_EQ(d.form().icon->count(), c.entries);
    if (c.entries > 0) {
      EXPECT_EQ(d.form().icon->currentData().toInt(), c.chosen);
    }
  }
}

// The property dialog's controls take the focus in the form's order.
TEST_F(PanelWindowTest, ItemDialogControlsStandInTheFormsOrder) {
  ItemDialog d(effects, no_pickers, {}, MenuItem{}, nullptr);
  d.show();
  const ItemDialog::Form& f = d.form();
  const std::vector<QWidget*> order = {
      f.caption,      f.program,     f.pick_program, f.parameters, f.folder,     f.pick_folder, f.queue, f.pick_queue,
      f.description,  f.icon_file,   f.pick_icon,    f.priority,   f.watch,      f.confirm,     f.icon,  f.output,
      f.output_file,  f.pick_output, f.overwrite,    f.append,     f.end_notice, f.time_limit,  f.hours, f.minutes,
      f.start_method, f.ok,          f.cancel,       f.remove,     f.help};
  std::vector<QWidget*> chain;
  for (QWidget* w = f.caption->nextInFocusChain(); w != f.caption && chain.size() < 200; w = w->nextInFocusChain())
    if (std::find(order.begin(), order.end(), w) != order.end()) chain.push_back(w);
  chain.insert(chain.begin(), f.caption);
  ASSERT_EQ(chain.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    EXPECT_EQ(chain[i], order[i]) << i << " " << chain[i]->metaObject()->className();
}

// The file dialogs by kind letter: titles and filters as the client
// library's picker takes them (label, patterns, ..., an empty text).
TEST(FileKindTest, TitlesAndFiltersOfEveryKind) {
  const std::string all = std::string("すべてのﾌｧｲﾙ(*.*)") + '\0' + "*.*" + '\0';
  const std::string menus = std::string("ﾒﾆｭｰﾌｧｲﾙ(*.tpn)") + '\0' + "*.tpn" + '\0';
  struct Case {
    char kind;
    const char* title;
    std::string filter;
  } kCases[] = {
      {'A', "ファイル一覧", all},
      {'B', "ビットマップファイル", std::string("ﾋﾞｯﾄﾏｯﾌﾟﾌｧｲﾙ(*.bmp)") + '\0' + "*.bmp" + '\0' + all},
      {'E', "業務選択",
       std::string("実行ﾌｧｲﾙ(*.com;*.exe;*.bat;*.cmd;*.jnt)") + '\0' + "*.com;*.exe;*.bat;*.cmd;*.jnt" + '\0' + menus +
           all},
      {'I', "アイコンファイル",
       std::string("ｱｲｺﾝﾌｧｲﾙ(*.ico)") + '\0' + "*.ico" + '\0' + "実行ﾌｧｲﾙ(*.com;*.exe;*.dll)" + '\0' +
           "*.com;*.exe;*.dll" + '\0' + all},
      {'O', "標準出力ファイル", std::string("ﾃｷｽﾄﾌｧｲﾙ(*.txt)") + '\0' + "*.txt" + '\0' + all},
      {'R', "メニューファイルを開く", menus + all},
      {'W', "メニュー登録ファイルの保存", menus + all},
      {'Z', "メニューファイル", menus + all},  // any other letter: the menu-file kind
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    const FileKind& k = FileKindOf(c.kind);
    EXPECT_STREQ(k.title, c.title);
    EXPECT_EQ(PickerFilter(k), platform::Cp932FromUtf8(c.filter) + '\0');
  }
  for (const auto& [name, menu] : std::vector<std::pair<std::string, bool>>{
           {"a.tpn", true}, {"/x/B.TPN", true}, {".tpn", false}, {"a.tpnx", false}, {"menu.tp", false}})
    EXPECT_EQ(IsMenuFileName(name), menu) << name;
}

TEST(UserDialogTest, TheListFillsOnFocusAndANameChosenOrTypedWhileWaitingIsAskedNext) {
  gui::testing::App();
  gui::testing::FakePickers none;
  UserDialog d(none, {"alice", "bob", "tester"}, "tester", "/menus/mine.tpn");
  std::vector<std::string> asked;
  QObject::connect(&d, &UserDialog::askMenu, [&](const std::string& u) { asked.push_back(u); });
  QComboBox* list = d.form().user;
  auto focus = [&](QEvent::Type t) {
    QFocusEvent e(t);
    QApplication::sendEvent(list, &e);
  };
  // Opened: the current user alone; the list takes every name on focus.
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(list->currentText(), "TESTER");
  EXPECT_EQ(d.form().menu_file->text(), "/menus/mine.tpn");
  EXPECT_FALSE(d.listFilled());
  focus(QEvent::FocusIn);
  ASSERT_EQ(list->count(), 3);
  EXPECT_EQ(list->itemText(0), "ALICE");
  EXPECT_EQ(list->currentText(), "TESTER");
  EXPECT_TRUE(asked.empty());

  d.Choose(0);
  d.Choose(1);  // while alice's answer is awaited
  EXPECT_EQ(asked, std::vector<std::string>{"ALICE"});
  d.MenuArrived("/menus/alice.tpn");
  EXPECT_EQ(asked, (std::vector<std::string>{"ALICE", "BOB"}));
  EXPECT_FALSE(d.idle());
  d.MenuArrived("/menus/bob.tpn");
  EXPECT_TRUE(d.idle());
  EXPECT_EQ(d.form().menu_file->text(), "/menus/bob.tpn");
  EXPECT_EQ(d.myMenu(), "/menus/mine.tpn");  // another user's answer

  // A name typed while an answer is awaited is asked once it has come; a
  // name typed and typed back to the asked one asks nothing more.
  d.Choose(2);
  list->setEditText("CAROL");
  focus(QEvent::FocusOut);
  d.MenuArrived("/menus/mine.tpn");
  EXPECT_EQ(d.myMenu(), "/menus/mine.tpn");
  EXPECT_EQ(asked, (std::vector<std::string>{"ALICE", "BOB", "TESTER", "CAROL"}));
  list->setEditText("DAVE");
  focus(QEvent::FocusIn);
  list->setEditText("CAROL");
  focus(QEvent::FocusOut);
  d.MenuArrived("/menus/carol.tpn");
  EXPECT_TRUE(d.idle());
  EXPECT_EQ(asked.size(), 4u);
  EXPECT_EQ(list->count(), 3);  // filled once
}

// The initial menu file is registered as typed: WAVE DASH is refused
// naming the field and nothing is registered; the full-width tilde is sent.
TEST(UserDialogTest, AMenuFileWithoutAFaithfulFormIsNotRegistered) {
  gui::testing::App();
  gui::testing::RecordingEffects effects;
  gui::Effects::SetProcess(&effects);
  gui::testing::FakePickers none;
  UserDialog d(none, {"tester"}, "tester", "");
  std::vector<std::string> registered;
  QObject::connect(&d, &UserDialog::registerMenu,
                   [&](const std::string&, const std::string& path) { registered.push_back(path); });
  d.form().menu_file->setText(QString::fromUtf8("/menus/wave\u301Cdash.tpn"));
  d.Enter();
  EXPECT_TRUE(registered.empty());
  ASSERT_EQ(effects.messages.size(), 1u);
  EXPECT_EQ(effects.messages[0].text, "初期ﾒﾆｭｰﾌｧｲﾙに使用できない文字が含まれています。\n/menus/wave\u301Cdash.tpn");
  d.form().menu_file->setText(QString::fromUtf8("/menus/wave\uFF5Edash.tpn"));
  d.Enter();
  EXPECT_EQ(registered, std::vector<std::string>{"/menus/wave\x81\x60"
                                                 "dash.tpn"});
  gui::Effects::SetProcess(nullptr);
}

TEST(UserDialogTest, ACurrentUserTheServiceDidNotListStaysFirst) {
  gui::testing::App();
  gui::testing::FakePickers none;
  UserDialog d(none, {"alice"}, "tester", "");
  d.ListFocus();
  ASSERT_EQ(d.form().user->count(), 2);
  EXPECT_EQ(d.form().user->itemText(0), "TESTER");
  EXPECT_EQ(d.form().user->currentIndex(), 0);
}

// A client pipe that answers from a script: what the service would say.
class ScriptChannel : public clientpipe::ReplyChannel {
 public:
  struct Script {
    DWORD open_error = 0;
    std::atomic<bool> hold{false};  // the open waits while it is set
    // With stall set, a read finding no reply waits for one (Answer) in
    // place of ending the line.
    std::atomic<bool> stall{false};
    std::atomic<bool> interrupted{false};
    std::mutex mu;
    std::vector<QByteArray> replies;
    std::vector<QByteArray> requests;
    void Answer(const QByteArray& r) {
      std::lock_guard<std::mutex> lock(mu);
      replies.push_back(r);
    }
  };
  explicit ScriptChannel(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  DWORD Open(const std::string&) override {
    while (s_->hold) ::usleep(1000);
    return s_->open_error;
  }
  DWORD Write(const unsigned char* data, std::size_t size, DWORD) override {
    s_->requests.emplace_back(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    return 0;
  }
  DWORD Read(unsigned char* buffer, std::size_t size, std::size_t* got, DWORD) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    while (s_->replies.empty() && s_->stall && !s_->interrupted) {
      lock.unlock();
      ::usleep(1000);
      lock.lock();
    }
    if (s_->replies.empty()) return clientpipe::kBrokenPipe;
    const QByteArray r = s_->replies.front();
    s_->replies.erase(s_->replies.begin());
    *got = std::min<std::size_t>(size, static_cast<std::size_t>(r.size()));
    std::memcpy(buffer, r.constData(), *got);
    return 0;
  }
  void Close() override {}
  void Interrupt() override { s_->interrupted = true; }

 private:
  std::shared_ptr<Script> s_;
};

QByteArray ReplyRecord(DWORD id, std::int32_t count, const QByteArray& body = QByteArray()) {
  QByteArray r(4012, '\0');
  const DWORD h[3] = {id, static_cast<DWORD>(count), static_cast<DWORD>(body.size())};
  std::memcpy(r.data(), h, 12);
  std::memcpy(r.data() + 12, body.constData(), static_cast<std::size_t>(body.size()));
  return r;
}

class PanelOnlineTest : public PanelWindowTest {
 protected:
  // The window made and shown, not yet started.
  PanelWindow& MakeOnline() {
    WriteFile(dir + "TAVOPANEL.INI", "[ENV]\r\nExeInfo=0\r\n");
    WriteFile(dir + "TAVO.INI", "[Control]\r\nSERVER_NAME=HOST1\r\n[ENV]\r\nRetry=1\r\nTimeOut=" + time_out + "\r\n");
    PanelStart s;
    s.settings = LoadSettings(dir);
    s.user = user;
    s.computer = "HOST1";
    auto script = this->script;
    s.channel = [script] { return std::make_unique<ScriptChannel>(script); };
    window = std::make_unique<PanelWindow>(std::move(s), effects);
    window->show();
    return *window;
  }
  PanelWindow& OpenOnline() {
    MakeOnline();
    QSignalSpy started(window.get(), &PanelWindow::started);
    window->Start();
    Eventually([&] { return started.count() > 0 || !window->isVisible(); }, 10000);
    return *window;
  }
  std::shared_ptr<ScriptChannel::Script> script = std::make_shared<ScriptChannel::Script>();
  std::string user = "tester";
  std::string time_out = "5";
};

// Until its first menu is shown the window says it is busy; without a
// logon name no hello is said and the start ends unconnected.
TEST_F(PanelOnlineTest, TheStartShowsItIsBusyAndNeedsALogonName) {
  script->hold = true;
  script->replies = {ReplyRecord(256, 0x110), ReplyRecord(273, 0, QByteArray(344, '\0'))};
  PanelWindow& w = MakeOnline();
  QSignalSpy started(&w, &PanelWindow::started);
  w.Start();
  EXPECT_EQ(w.cursor().shape(), Qt::WaitCursor);
  script->hold = false;
  ASSERT_TRUE(Eventually([&] { return started.count() > 0; }, 10000));
  EXPECT_TRUE(w.connected());
  EXPECT_EQ(w.cursor().shape(), Qt::ArrowCursor);

  window.reset();
  effects.Clear();
  script = std::make_shared<ScriptChannel::Script>();
  script->replies = {ReplyRecord(256, 0x110)};
  user.clear();
  PanelWindow& nobody = OpenOnline();
  EXPECT_FALSE(nobody.connected());
  EXPECT_EQ(effects.numbers(), std::vector<int>{206});
  EXPECT_TRUE(script->requests.empty()) << "no hello without a logon name";
  EXPECT_EQ(nobody.cursor().shape(), Qt::ArrowCursor);
}

// A submission refused because the service lost its own line: the
// submission says it failed, then the line is lost.
TEST_F(PanelOnlineTest, ALineFailureThatRefusesASubmissionSaysBoth) {
  MenuItem queued = Item("キュー", "/bin/job");
  queued.queue = "BATCH";
  const std::string path = Menu("initial.tpn", "Ver5.00", {queued});
  QByteArray tpn(344, '\0');
  tpn[0] = 2;
  std::memcpy(tpn.data() + 85, path.data(), path.size());
  std::int32_t failure = kLinkFailure;
  script->replies = {
      ReplyRecord(256, 0x110), ReplyRecord(273, 0, tpn),
      ReplyRecord(259, -1, QByteArray(reinterpret_cast<const char*>(&failure), 4) + QByteArray(4, '\0'))};
  PanelWindow& w = OpenOnline();
  ASSERT_EQ(w.menu().count(), 1) << effects.LastNumber();
  effects.Clear();
  QSignalSpy done(&w, &PanelWindow::submitDone);
  w.RunItem(0);
  ASSERT_TRUE(Eventually([&] { return !w.connected(); }, 10000));
  EXPECT_EQ(done.count(), 1);
  EXPECT_FALSE(w.submitting());
  EXPECT_EQ(effects.numbers(), (std::vector<int>{612, 55, 201}));  // 612: the run asked first
  EXPECT_TRUE(w.CommandEnabled(kConnect));
}

// The menu bar's titles grey with their commands: with no service Edit
// and Settings are greyed; File (Exit) and Help are not.
TEST_F(PanelOnlineTest, NoServiceGreysTheEditAndSettingsMenus) {
  script->open_error = 2;
  PanelWindow& w = OpenOnline();
  ASSERT_FALSE(w.connected());
  std::map<QString, bool> enabled;
  for (QAction* a : w.menuBar()->actions())
    if (a->menu() != nullptr) enabled[a->text()] = a->isEnabled();
  EXPECT_EQ(enabled, (std::map<QString, bool>{
                         {"ﾌｧｲﾙ(&F)", true}, {"編集(&E)", false}, {"環境設定(&S)", false}, {"ﾍﾙﾌﾟ(&H)", true}}));
}

TEST_F(PanelOnlineTest, NoServiceLeavesOnlyExitConnectAndHelp) {
  script->open_error = 2;
  PanelWindow& w = OpenOnline();
  EXPECT_EQ(effects.numbers(), std::vector<int>{206});
  EXPECT_FALSE(w.connected());
  for (int id : {kNew, kOpen, kSave, kInitialMenu, kUndo, kPaste, kEnvironment, kEditMode})
    EXPECT_FALSE(w.CommandEnabled(id)) << id;
  for (int id : {kExit, kConnect, kHelpContents}) EXPECT_TRUE(w.CommandEnabled(id)) << id;
  EXPECT_EQ(w.windowTitle(), QString("TAVO/TavoPanel"));
}

// A hello the service answers without rights, refuses, or refuses for
// this client's version: the program says so and ends.
class PanelRefusedTest : public PanelOnlineTest, public ::testing::WithParamInterface<std::tuple<DWORD, int, int>> {};

TEST_P(PanelRefusedTest, AUserWithoutRightsIsToldAndTheProgramEnds) {
  const auto [id, count, message] = GetParam();
  script->replies = {ReplyRecord(id, count)};
  PanelWindow& w = OpenOnline();
  ASSERT_TRUE(Eventually([&] { return !w.isVisible(); }, 10000));
  EXPECT_EQ(effects.numbers(), std::vector<int>{message});
  ASSERT_EQ(script->requests.size(), 1u) << "nothing asked after the hello";
  // The hello: version, user upper case, the client kind.
  EXPECT_EQ(script->requests[0].mid(12, 5), QByteArray("07.10"));
  EXPECT_EQ(script->requests[0].mid(12 + 22, 6), QByteArray("TESTER"));
  EXPECT_EQ(script->requests[0].mid(12 + 79, 5), QByteArray("TPANL"));
}

INSTANTIATE_TEST_SUITE_P(Hellos, PanelRefusedTest,
                         ::testing::Values(std::make_tuple(DWORD{256}, 0, 203),  // no right
                                           std::make_tuple(common::kClientHelloRefused, 3, 202),
                                           std::make_tuple(common::kClientHelloRefused, 0, 202),
                                           std::make_tuple(common::kClientVersionRefused, 0, 207)));

TEST_F(PanelOnlineTest, InitialMenuFromTheServiceAndSubmissionsAnswered) {
  MenuItem queued = Item("キュー", "/bin/job");
  queued.queue = "BATCH";
  const std::string path = Menu("initial.tpn", "Ver5.00", {queued});
  QByteArray tpn(344, '\0');
  tpn[0] = 2;  // the menu file only
  std::memcpy(tpn.data() + 85, path.data(), path.size());
  std::int32_t full = kQueueFull;
  script->replies = {ReplyRecord(256, 0x110), ReplyRecord(273, 0, tpn),
                     ReplyRecord(259, -1, QByteArray(reinterpret_cast<const char*>(&full), 4) + QByteArray(4, '\0')),
                     ReplyRecord(261, 4711)};
  PanelWindow& w = OpenOnline();
  ASSERT_TRUE(w.connected());
  ASSERT_EQ(w.menu().count(), 1) << effects.LastNumber();
  EXPECT_EQ(w.initialMenu(), path);
  EXPECT_EQ(w.windowTitle(), QString::fromStdString("TAVO/TavoPanel - HOST1 - [" + path + "]"));
  EXPECT_TRUE(w.CommandEnabled(kEditMode));
  // The first submission is refused (queue full), the second accepted.
  QSignalSpy done(&w, &PanelWindow::submitDone);
  w.RunItem(0);
  ASSERT_TRUE(done.count() > 0 || done.wait(10000));
  EXPECT_EQ(effects.LastNumber(), 57);
  ASSERT_EQ(script->requests.size(), 3u);
  const QByteArray start = script->requests[2];
  EXPECT_EQ(start.mid(12 + 28, 6), QByteArray("BATCH\0", 6));
  EXPECT_EQ(start.mid(12 + 342, 9), QByteArray("/bin/job\0", 9));
  w.RunItem(0);
  ASSERT_TRUE(done.count() > 1 || done.wait(10000));
  EXPECT_EQ(w.lastJob(), 4711u);
  EXPECT_EQ(w.messagePane(), QString("ジョブを投入しました。"));

  // Another menu shown, the initial one damaged meanwhile: returning to it
  // says why, keeps what is shown and leaves the command disabled.
  const std::string other = Menu("other.tpn", "Ver5.00", {Item("別", "/bin/true"), Item("別2", "/bin/true")});
  ASSERT_TRUE(w.OpenMenuPath(other));
  ASSERT_TRUE(w.CommandEnabled(kInitialMenu));
  WriteFile(path, "%%damaged\r\n");
  effects.Clear();
  w.Run(kInitialMenu);
  EXPECT_EQ(effects.numbers(), std::vector<int>{181});
  EXPECT_EQ(w.menu().path(), other);
  EXPECT_EQ(w.menu().count(), 2);
  EXPECT_FALSE(w.CommandEnabled(kInitialMenu));
}

// A submission to a queue other than the user's own waits for its answer
// under the time-out (no answer: message 31, the submission ends); one to
// the user's own queue, or without a queue, does not wait: it stays in
// progress until its answer comes and ends it.
TEST_F(PanelOnlineTest, OnlyAQueueOtherThanTheUsersOwnWaitsForItsAnswer) {
  struct Case {
    const char* queue;
    bool watch;
    bool waits;
  };
  for (const Case c : {Case{"BATCH", false, true}, Case{"tester2", false, true}, Case{"TESTER", false, false},
                       Case{"Tester", true, false}, Case{"", true, false}}) {
    SCOPED_TRACE(c.queue);
    window.reset();
    effects.Clear();
    script = std::make_shared<ScriptChannel::Script>();
    time_out = "1";
    MenuItem queued = Item("キュー", "/bin/job");
    queued.queue = c.queue;
    queued.watch = c.watch;
    const std::string path = Menu("initial.tpn", "Ver5.00", {queued});
    QByteArray tpn(344, '\0');
    tpn[0] = 2;
    std::memcpy(tpn.data() + 85, path.data(), path.size());
    script->replies = {ReplyRecord(256, 0x110), ReplyRecord(273, 0, tpn)};
    script->stall = true;
    PanelWindow& w = OpenOnline();
    ASSERT_TRUE(w.connected());
    ASSERT_EQ(w.menu().count(), 1) << effects.LastNumber();
    effects.Clear();
    QSignalSpy done(&w, &PanelWindow::submitDone);
    w.RunItem(0);
    ASSERT_TRUE(Eventually([&] { return script->requests.size() == 3; }, 10000));
    EXPECT_TRUE(w.submitting());
    QTest::qWait(1600);  // past the one-second time-out
    EXPECT_TRUE(w.connected());
    if (c.waits) {
      EXPECT_EQ(effects.numbers(), (std::vector<int>{612, 31}));
      EXPECT_FALSE(w.submitting());
      continue;
    }
    EXPECT_EQ(effects.numbers(), std::vector<int>{612});
    EXPECT_TRUE(w.submitting()) << "the submission lasts until its answer";
    EXPECT_NE(w.messagePane(), QString("ジョブを投入しました。"));
    // A second run while it lasts sends nothing.
    w.RunItem(0);
    QTest::qWait(100);
    EXPECT_EQ(script->requests.size(), 3u);
    script->Answer(ReplyRecord(261, 815));
    ASSERT_TRUE(done.count() > 0 || done.wait(10000));
    EXPECT_FALSE(w.submitting());
    EXPECT_EQ(w.lastJob(), 815u);
    EXPECT_EQ(effects.numbers(), (std::vector<int>{612, 612}));
    EXPECT_EQ(w.messagePane(), QString("ジョブを投入しました。"));
  }
  window.reset();
}

}  // namespace
}  // namespace panel
