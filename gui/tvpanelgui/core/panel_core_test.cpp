// The business menu's logic without windows: settings and command line,
// the grid layout, the open menu's editing with undo, the clipboard
// record, bulk change, the client-pipe records and replies, the item
// dialog's rules, bitmaps and icons.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/tvpanelgui/core/bulk_replace.h"
#include "gui/tvpanelgui/core/clip_record.h"
#include "gui/tvpanelgui/core/command_rules.h"
#include "gui/tvpanelgui/core/grid_layout.h"
#include "gui/tvpanelgui/core/images.h"
#include "gui/tvpanelgui/core/item_form.h"
#include "gui/tvpanelgui/core/menu_client.h"
#include "gui/tvpanelgui/core/open_menu.h"
#include "gui/tvpanelgui/core/panel_settings.h"
#include "gui/tvpanelgui/testing/panel_fixtures.h"
#include "platform/text/text.h"

namespace panel {
namespace {

using menufile::MenuItem;

std::string TempDir() {
  char t[] = "/tmp/tvpanel_core_XXXXXX";
  return std::string(::mkdtemp(t)) + "/";
}

MenuItem Item(const std::string& caption, const std::string& program = "/bin/true") {
  MenuItem m;
  m.caption = caption;
  m.program = program;
  return m;
}

// ---- settings ------------------------------------------------------------

TEST(PanelSettingsTest, BoundsAndDefaultsOfBothFiles) {
  const std::string dir = TempDir();
  testing::WriteFile(dir + "TAVOPANEL.INI",
                     "[ENV_max_mini]\r\nButtonNum_MAX=0\r\nBottonSize_tate_MINI=10\r\n"
                     "[ENV]\r\nBottonSize_tate=10\r\nBottonSize_yoko=150\r\nRed=300\r\nGreen=12\r\n"
                     "MainMenuMoveInfo=1\r\n[Option]\r\nTimeOut=0\r\nMouseScrollTime=-70\r\nOnline=0\r\n"
                     "[ENV_PLACE]\r\nShowCmd=1\r\n");
  testing::WriteFile(dir + "TAVO.INI", "[Control]\r\nSERVER_NAME=host1\r\n[ENV]\r\nTimeOut=0\r\nRetry=9\r\n");
  const PanelSettings s = LoadSettings(dir);
  EXPECT_EQ(s.limits.button_num_max, 40);
  EXPECT_EQ(s.limits.size_tate_min, 34);  // never below icon and two borders
  EXPECT_EQ(s.env.size_tate, 100);
  EXPECT_EQ(s.env.size_yoko, 150);
  EXPECT_EQ(s.env.red, 255);
  EXPECT_EQ(s.env.green, 12);
  EXPECT_TRUE(s.main_menu_move_info);
  EXPECT_EQ(s.options.timeout, 50);
  EXPECT_EQ(s.options.mouse_scroll_time, 70);
  EXPECT_FALSE(s.options.online);
  EXPECT_EQ(s.place.show_cmd, 1);
  EXPECT_EQ(s.home_server, "HOST1");
  EXPECT_EQ(s.env_timeout, 50);
  EXPECT_EQ(s.attempts(), 5);
  EXPECT_EQ(LoadSettings(TempDir()).limits.button_num_max, 40);  // no files: defaults

  testing::WriteFile(dir + "TAVOPANEL.INI", "[ENV_max_mini]\r\nButtonNum_MAX=120\r\n");
  EXPECT_EQ(LoadSettings(dir).limits.button_num_max, kButtonNumCap);
  EXPECT_EQ(NumberFieldDigits(9), 1);
  EXPECT_EQ(NumberFieldDigits(40), 2);
  EXPECT_EQ(NumberFieldDigits(120), 3);
}

TEST(PanelSettingsTest, ExitWritesEnvAndPlacementOnlyWhenAskedAndVexoAlways) {
  const std::string dir = TempDir();
  PanelSettings s = LoadSettings(dir);
  s.env.red = 10;
  s.place = {3, 1, 2, 300, 400};
  s.vexo = true;
  ASSERT_TRUE(WriteExitSettings(s, false));
  EXPECT_EQ(LoadSettings(dir).env.red, 255);
  EXPECT_NE(testing::ReadFile(dir + "TAVOPANEL.INI").find("VEXO=1"), std::string::npos);
  ASSERT_TRUE(WriteExitSettings(s, true));
  const PanelSettings back = LoadSettings(dir);
  EXPECT_EQ(back.env.red, 10);
  EXPECT_EQ(back.place, s.place);
}

TEST(PanelSettingsTest, RecentFilesNewestFirstAtMostFourAndKeptAcrossExit) {
  const std::string dir = TempDir();
  PanelSettings s = LoadSettings(dir);
  EXPECT_TRUE(s.recent.empty());
  for (const char* p : {"/m/a.tpn", "/m/b.tpn", "/m/c.tpn", "/m/d.tpn", "/m/e.tpn", "/m/c.tpn"})
    AddRecentFile(&s.recent, p);
  AddRecentFile(&s.recent, "");
  const std::vector<std::string> want{"/m/c.tpn", "/m/e.tpn", "/m/d.tpn", "/m/b.tpn"};
  EXPECT_EQ(s.recent, want);
  ASSERT_TRUE(WriteExitSettings(s, false));  // kept also when the service keeps [ENV]
  EXPECT_EQ(LoadSettings(dir).recent, want);
  // A shorter list leaves no stale key behind.
  s.recent = {"/m/z.tpn"};
  ASSERT_TRUE(WriteExitSettings(s, false));
  EXPECT_EQ(LoadSettings(dir).recent, std::vector<std::string>{"/m/z.tpn"});
  EXPECT_EQ(testing::ReadFile(dir + "TAVOPANEL.INI").find("File2="), std::string::npos);
}

TEST(PanelSettingsTest, CommandLine) {
  struct Case {
    const char* line;
    const char* server;
    const char* file;
  } kCases[] = {
      {"-s host2 /menus/a.tpn", "HOST2", "/menus/a.tpn"},
      {"\"-Server  Big /m/b.tpn\"", "BIG", "/m/b.tpn"},
      {"/m/only.tpn", "", "/m/only.tpn"},
      {"-SERVER\thost3", "HOST3", ""},
      {"-select.tpn", "", "-select.tpn"},
  };
  for (const Case& c : kCases) {
    const CommandLine l = ParseCommandLine(c.line);
    EXPECT_EQ(l.server, c.server) << c.line;
    EXPECT_EQ(l.menu_file, c.file) << c.line;
  }
}

// ---- grid ------------------------------------------------------------------

TEST(GridLayoutTest, ColumnsMarginsRowsAndScrolling) {
  GridMetrics m;
  m.reserve_scrollbar = false;
  GridLayout g = LayoutButtons(m, 500, 400, 5, -1, false);
  EXPECT_EQ(g.columns, 3);
  EXPECT_EQ(g.left, 68);
  EXPECT_EQ(g.top, 32);
  // 400 - 32: 100, then 132 twice fit (368 - 364 = 4 left, not above VS).
  EXPECT_EQ(g.rows, 3);
  EXPECT_FALSE(g.partial);

  m.reserve_scrollbar = true;
  m.scrollbar_width = 16;
  g = LayoutButtons(m, 500, 400, 5, -1, false);
  EXPECT_EQ(g.columns, 3);
  EXPECT_EQ(g.left, (500 - 264 - 100 - 16) / 2 + 1);
  // The bar shown gives its width back: the same layout, without the border.
  EXPECT_EQ(LayoutButtons(m, 484, 400, 5, -1, true).left, (500 - 264 - 100 - 16) / 2);

  // C x R items: no bar; one more: a row more and a maximum of 1.
  m.reserve_scrollbar = false;
  EXPECT_FALSE(LayoutButtons(m, 500, 400, 9, -1, false).scrollbar());
  g = LayoutButtons(m, 500, 400, 10, -1, false);
  EXPECT_EQ(g.total_rows, 4);
  EXPECT_EQ(g.max_first, 1);
  // Selecting item 10 (row 4) scrolls so that it is the last full row.
  g = LayoutButtons(m, 500, 400, 10, 9, false);
  EXPECT_EQ(g.first_row, 1);
  EXPECT_EQ(ButtonAt(m, g, 9).y, 32 + 2 * 132);
  EXPECT_FALSE(ButtonAt(m, g, 0).visible);

  // A partly visible last row.
  g = LayoutButtons(m, 500, 300, 12, -1, false);
  // 268: 100, 132 (36 left, above VS), then a row of which 36 show.
  EXPECT_EQ(g.rows, 3);
  EXPECT_TRUE(g.partial);
  EXPECT_EQ(g.max_first, 4 + 1 - 3);
  EXPECT_EQ(PageRows(g), 2);
  EXPECT_EQ(LayoutButtons(m, 500, 300, 12, 8, false).first_row, 1);  // row 3 of 3 partial
  EXPECT_EQ(ScrolledRow(g, 10), g.max_first);
  // Too narrow for one button.
  EXPECT_EQ(LayoutButtons(m, 120, 400, 3, -1, false).columns, 0);
}

TEST(GridLayoutTest, HitTestTakesEdgesAndSkipsTheDraggedItem) {
  GridMetrics m;
  m.reserve_scrollbar = false;
  const GridLayout g = LayoutButtons(m, 500, 400, 5, -1, false);
  EXPECT_EQ(HitTest(m, g, 5, 68, 32), 0);
  EXPECT_EQ(HitTest(m, g, 5, 168, 132), 0);
  EXPECT_EQ(HitTest(m, g, 5, 169, 50), -1);
  EXPECT_EQ(HitTest(m, g, 5, 200, 50), 1);
  EXPECT_EQ(HitTest(m, g, 5, 200, 50, 1), -1);
  EXPECT_EQ(HitTest(m, g, 5, 400, 200), -1);  // the sixth cell holds no item
}

TEST(GridLayoutTest, CaptionLines) {
  EXPECT_EQ(CaptionLines("A  B"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(CaptionLines(" \tone\ntwo three "), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(CaptionLines("   ").empty());
  EXPECT_EQ(CaptionLines(std::string(100, 'x'))[0].size(), 80u);
}

// ---- the open menu ---------------------------------------------------------

class OpenMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    menufile::Menu m;
    for (int i = 1; i <= 5; ++i) m.items.push_back(Item("item" + std::to_string(i)));
    open.Reset(m, "/menus/a.tpn", menufile::MenuTrust::Own());
    open.SetEditMode(true);
  }
  std::vector<std::string> Captions() const {
    std::vector<std::string> c;
    for (const MenuItem& m : open.menu().items) c.push_back(m.caption);
    return c;
  }
  OpenMenu open{7, 8};
};

TEST_F(OpenMenuTest, DeleteTheLastItemSelectsTheOneBefore) {
  open.Select(4);
  ASSERT_TRUE(open.Delete(4));
  EXPECT_EQ(open.selection(), 3);
  EXPECT_TRUE(open.modified());
  ASSERT_TRUE(open.Undo());
  EXPECT_EQ(Captions().back(), "item5");
  EXPECT_EQ(open.last(), LastOp::kPaste);
  ASSERT_TRUE(open.Undo());  // the undo of the undo deletes it again
  EXPECT_EQ(open.count(), 4);
}

TEST_F(OpenMenuTest, CutThenUndoThenUndoAgain) {
  MenuItem removed;
  ASSERT_TRUE(open.Cut(1, &removed));
  EXPECT_EQ(removed.caption, "item2");
  EXPECT_EQ(open.last(), LastOp::kCut);
  ASSERT_TRUE(open.Undo());
  EXPECT_EQ(Captions(), (std::vector<std::string>{"item1", "item2", "item3", "item4", "item5"}));
  EXPECT_EQ(open.selection(), 1);
  ASSERT_TRUE(open.Undo());
  EXPECT_EQ(open.count(), 4);
  EXPECT_EQ(open.last(), LastOp::kDelete);
}

TEST_F(OpenMenuTest, MoveAndItsUndoRepeat) {
  ASSERT_TRUE(open.Move(1, 4));  // item 2 onto item 5
  EXPECT_EQ(Captions(), (std::vector<std::string>{"item1", "item3", "item4", "item5", "item2"}));
  EXPECT_EQ(open.selection(), 4);
  ASSERT_TRUE(open.Undo());
  EXPECT_EQ(Captions(), (std::vector<std::string>{"item1", "item2", "item3", "item4", "item5"}));
  ASSERT_TRUE(open.Undo());
  EXPECT_EQ(Captions(), (std::vector<std::string>{"item1", "item3", "item4", "item5", "item2"}));
  EXPECT_FALSE(open.Move(2, 2));
}

TEST_F(OpenMenuTest, PasteAddModifyAndDroppedFiles) {
  open.Select(-1);
  EXPECT_EQ(open.Paste(Item("pasted")), 5);  // nothing selected: at the end
  open.Select(0);
  EXPECT_EQ(open.Paste(Item("first")), 0);
  EXPECT_TRUE(open.full());
  EXPECT_EQ(open.Paste(Item("more")), -1);
  EXPECT_EQ(open.Add(Item("more")), -1);
  ASSERT_TRUE(open.Undo());  // removes the one pasted last
  EXPECT_EQ(Captions().front(), "item1");

  // Modify: Undo brings the item back as it was before the dialog.
  open.Modify(2, Item("changed"));
  ASSERT_TRUE(open.Undo());
  EXPECT_EQ(open.item(2).caption, "item3");
  ASSERT_TRUE(open.Undo());
  EXPECT_EQ(open.item(2).caption, "changed");

  // Three files with one free place: one goes in; Undo removes only it.
  ASSERT_EQ(open.count(), 6);
  EXPECT_EQ(open.AppendDropped({Item("d1"), Item("d2"), Item("d3")}), 1);
  EXPECT_EQ(open.last(), LastOp::kPaste);
  ASSERT_TRUE(open.Undo());
  EXPECT_EQ(open.count(), 6);
  EXPECT_EQ(Captions().back(), "pasted");
}

// Every change of the menu goes through its operations and is announced:
// the items, the header, a menu replacing the level's.
TEST_F(OpenMenuTest, EveryChangeIsAnnouncedToEachListener) {
  std::vector<std::string> heard, also;
  MenuListener l;
  l.items_changed = [&] { heard.push_back("items"); };
  l.header_changed = [&] { heard.push_back("header"); };
  l.menu_replaced = [&] { heard.push_back("menu"); };
  const int token = open.Listen(l);
  MenuListener other;
  other.items_changed = [&] { also.push_back("items"); };
  open.Listen(other);
  open.Delete(0);
  open.Paste(Item("p"));
  open.Add(Item("a"));
  open.Modify(0, Item("m"));
  open.Move(0, 1);
  open.AppendDropped({Item("d")});
  open.Undo();
  EXPECT_EQ(heard, std::vector<std::string>(7, "items"));
  EXPECT_EQ(also.size(), 7u) << "each listener hears";
  heard.clear();
  menufile::MenuHeader h = open.header();
  h.wallpaper = "/walls/a.bmp";
  open.SetHeader(h);
  EXPECT_EQ(open.header().wallpaper, "/walls/a.bmp");
  EXPECT_TRUE(open.modified());
  EXPECT_EQ(heard, std::vector<std::string>{"header"});
  // The bulk change: the menu's own operation, modified and announced;
  // a refused one changes and announces nothing.
  heard.clear();
  open.Saved("/menus/a.tpn");
  EXPECT_EQ(open.BulkChange(BulkField::kCaption, BulkMode::kDelete, "", ""), BulkOutcome::kCaptionKept);
  EXPECT_TRUE(heard.empty());
  EXPECT_FALSE(open.modified());
  EXPECT_EQ(open.BulkChange(BulkField::kCaption, BulkMode::kReplaceWhole, "", "n$NUM"), BulkOutcome::kDone);
  EXPECT_EQ(open.item(1).caption, "n2");
  EXPECT_TRUE(open.modified());
  EXPECT_EQ(heard, std::vector<std::string>{"items"});
  heard.clear();
  open.Reset({}, "/menus/b.tpn", menufile::MenuTrust::Own());
  EXPECT_EQ(heard, std::vector<std::string>{"menu"});
  open.Unlisten(token);
  heard.clear();
  open.Add(Item("x"));
  EXPECT_TRUE(heard.empty()) << "a listener taken off hears no more";
}

TEST_F(OpenMenuTest, LevelsAndModes) {
  menufile::Menu sub;
  sub.items.push_back(Item("sub"));
  const menufile::MenuTrust foreign{false, "the menu file belongs to another user"};
  for (int i = 1; i < 8; ++i)
    ASSERT_TRUE(open.Push(sub, "/menus/l" + std::to_string(i) + ".tpn", menufile::MenuTrust::Own())) << i;
  EXPECT_EQ(open.level(), 7);
  EXPECT_FALSE(open.CanPush());  // FileNest_MAX 8: no level 8
  EXPECT_FALSE(open.Push(sub, "/x.tpn", foreign));
  EXPECT_TRUE(open.trust().may_run) << "a refused push leaves the menu and its decision";
  open.Pop({}, foreign);
  EXPECT_EQ(open.level(), 6);
  EXPECT_EQ(open.path(), "/menus/l6.tpn");
  EXPECT_FALSE(open.trust().may_run);
  EXPECT_EQ(open.trust().why, foreign.why);
  open.Reset(sub, "/menus/b.tpn", foreign);
  EXPECT_EQ(open.level(), 0);
  open.Add(Item("x"));
  open.SetEditMode(false);  // leaving edit mode forgets the operation, not the change
  EXPECT_EQ(open.last(), LastOp::kNone);
  EXPECT_TRUE(open.modified());
  EXPECT_FALSE(open.Undo());
  open.Saved("/menus/c.tpn");
  EXPECT_FALSE(open.modified());
  EXPECT_FALSE(open.trust().may_run) << "saving does not change what was read";
  open.New();
  EXPECT_TRUE(open.trust().may_run);
  EXPECT_EQ(open.count(), 0);
  EXPECT_EQ(open.path(), "");
  EXPECT_EQ(open.menu().header.icon_display, 1);
}

// ---- clipboard record --------------------------------------------------------

TEST(ClipRecordTest, RoundTripAndBlocksFromOtherWriters) {
  MenuItem m = Item("請求書", "C:\\bin\\bill.exe");
  m.parameters = "-q 1";
  m.queue = "Q1";
  m.icon_index = "3";
  m.priority = 1;
  m.output_flags = 5;
  m.time_limit_on = 1;
  m.time_limit = 150;
  m.start_method = 2;
  m.image = std::string("\x0C\r\nimage\0bytes", 14);
  const std::string block = EncodeClipRecord(m);
  ASSERT_EQ(block.size(), kClipHeaderSize + m.image.size());
  EXPECT_EQ(block.compare(5, m.caption.size(), m.caption), 0);
  EXPECT_EQ(block.compare(86, 15, "C:\\bin\\bill.exe"), 0);
  MenuItem back;
  ASSERT_TRUE(DecodeClipRecord(block, &back));
  EXPECT_EQ(back.caption, m.caption);
  EXPECT_EQ(back.queue, "Q1");
  EXPECT_EQ(back.time_limit, 150u);
  EXPECT_EQ(back.start_method, 2);
  EXPECT_EQ(back.image, m.image);

  // A stated image length beyond the block, a short block, a text without
  // its zero: refused, the item unchanged.
  std::string lying = block;
  lying[1516] = static_cast<char>(0xFF);
  lying[1517] = static_cast<char>(0xFF);
  MenuItem kept = Item("kept");
  EXPECT_FALSE(DecodeClipRecord(lying, &kept));
  EXPECT_FALSE(DecodeClipRecord(block.substr(0, 1000), &kept));
  std::string unterminated = block;
  std::memset(&unterminated[854], 'Q', 17);
  EXPECT_FALSE(DecodeClipRecord(unterminated, &kept));
  EXPECT_EQ(kept.caption, "kept");
}

// ---- bulk change -----------------------------------------------------------------

TEST(BulkReplaceTest, ModesFieldsAndNumbers) {
  menufile::Menu menu;
  for (int i = 1; i <= 3; ++i) {
    MenuItem m = Item("c" + std::to_string(i), i == 3 ? "C:\\old\\a.exe" : "D:\\keep.exe");
    m.description = "desc";
    m.queue = "QUEUE";
    m.parameters = "x x";
    menu.items.push_back(m);
  }
  std::vector<BulkField> done;
  ASSERT_EQ(RunBulkChange(menu, BulkField::kCaption, BulkMode::kReplaceWhole, "", "Job$NUM", &done),
            BulkOutcome::kDone);
  EXPECT_EQ(menu.items[1].caption, "Job2");
  EXPECT_EQ(done, std::vector<BulkField>{BulkField::kCaption});
  ASSERT_EQ(RunBulkChange(menu, BulkField::kProgram, BulkMode::kReplacePart, "C:\\old", "D:\\new$num"),
            BulkOutcome::kDone);
  EXPECT_EQ(menu.items[2].program, "D:\\new3\\a.exe");
  EXPECT_EQ(menu.items[0].program, "D:\\keep.exe");
  ASSERT_EQ(RunBulkChange(menu, BulkField::kParameters, BulkMode::kReplacePart, "x", "yy"), BulkOutcome::kDone);
  EXPECT_EQ(menu.items[0].parameters, "yy yy");  // both occurrences
  ASSERT_EQ(RunBulkChange(menu, BulkField::kFolder, BulkMode::kReplacePart, "longer", "z"), BulkOutcome::kDone);
  EXPECT_EQ(menu.items[0].folder, "");  // shorter than the before-text: kept
  ASSERT_EQ(RunBulkChange(menu, BulkField::kQueue, BulkMode::kReplacePart, "QUEUE", "ABCDEFGHIJKLMNOPQRST"),
            BulkOutcome::kDone);
  EXPECT_EQ(menu.items[0].queue, "ABCDEFGHIJKLMNO");
  ASSERT_EQ(RunBulkChange(menu, BulkField::kDescription, BulkMode::kDelete, "", ""), BulkOutcome::kDone);
  EXPECT_EQ(menu.items[2].description, "");

  const menufile::Menu before = menu;
  EXPECT_EQ(RunBulkChange(menu, BulkField::kCaption, BulkMode::kDelete, "", ""), BulkOutcome::kCaptionKept);
  EXPECT_EQ(RunBulkChange(menu, BulkField::kProgram, BulkMode::kDelete, "", ""), BulkOutcome::kProgramKept);
  EXPECT_EQ(RunBulkChange(menu, BulkField::kAll, BulkMode::kReplaceWhole, "", "x"), BulkOutcome::kAllNeedsPart);
  EXPECT_EQ(RunBulkChange(menu, BulkField::kFolder, BulkMode::kReplacePart, "", "x"), BulkOutcome::kEmptyText);
  EXPECT_EQ(RunBulkChange(menu, BulkField::kFolder, BulkMode::kReplaceWhole, "", ""), BulkOutcome::kEmptyText);
  EXPECT_EQ(menu.items[0].caption, before.items[0].caption);
  EXPECT_EQ(menu.items[0].program, before.items[0].program);

  done.clear();
  menu.items[0].icon_file = "Job-old";
  ASSERT_EQ(RunBulkChange(menu, BulkField::kAll, BulkMode::kReplacePart, "Job", "Task", &done), BulkOutcome::kDone);
  EXPECT_EQ(done.size(), 9u);
  EXPECT_EQ(done.back(), BulkField::kAll);
  EXPECT_EQ(menu.items[0].caption, "Task1");
  EXPECT_EQ(menu.items[0].icon_file, "Task-old");
  EXPECT_EQ(ReplaceNum("a$nUmb$NUM", 12), "a12b12");
}

// A result longer than its field is cut to the field's bytes without
// splitting a double-byte character: a 20-byte queue keeps 15 bytes or,
// where the 15th byte would start a character, 14.
TEST(BulkReplaceTest, ACutNeverSplitsADoubleByteCharacter) {
  const std::string kana = "\x83\x4c\x83\x85\x81\x5b";  // キュー in CP932
  struct Case {
    BulkMode mode;
    std::string before, after, field, stored;
  } kCases[] = {
      {BulkMode::kReplaceWhole, "", "ABCDEFGHIJKLMNOPQRST", "Q", "ABCDEFGHIJKLMNO"},
      {BulkMode::kReplaceWhole, "", "ABCDEFGH" + kana + kana, "Q", "ABCDEFGH" + kana},
      {BulkMode::kReplaceWhole, "", "ABCDEFG" + kana + kana, "Q", "ABCDEFG" + kana + kana.substr(0, 2)},
      {BulkMode::kReplacePart, "Q", "ABCDEFGH" + kana + kana, "Q", "ABCDEFGH" + kana},
      {BulkMode::kReplacePart, "Q", "AB" + kana + kana + kana, "QQ", "AB" + kana + kana},
  };
  for (const Case& c : kCases) {
    menufile::Menu menu;
    MenuItem m = Item("c");
    m.queue = c.field;
    menu.items = {m};
    ASSERT_EQ(RunBulkChange(menu, BulkField::kQueue, c.mode, c.before, c.after), BulkOutcome::kDone);
    EXPECT_EQ(menu.items[0].queue, c.stored) << platform::Utf8FromCp932(c.after);
    EXPECT_LE(menu.items[0].queue.size(), 15u);
  }
}

// ---- client pipe -------------------------------------------------------------------

TEST(MenuClientTest, WhereAnItemRunsAndWhatIsSubmitted) {
  struct Case {
    const char* queue;
    int watch;
    RunPlace place;
  } kCases[] = {
      {"", 0, RunPlace::kLocal},       {"", 1, RunPlace::kSubmit},      {"host1", 0, RunPlace::kLocal},
      {"HOST1", 1, RunPlace::kSubmit}, {"BATCH", 0, RunPlace::kSubmit},
  };
  for (const Case& c : kCases) {
    MenuItem m = Item("x");
    m.queue = c.queue;
    m.watch = c.watch;
    EXPECT_EQ(PlaceOf(m, "HOST1"), c.place) << c.queue << " " << c.watch;
  }
  MenuItem m = Item(platform::Cp932FromUtf8("あいうえおかきくけこさしすせそたち"), "/bin/echo");  // 34 bytes
  m.parameters = "a b";
  m.folder = "/tmp";
  m.priority = 3;
  m.output_flags = 5;  // kept, appended
  m.output_file = "/tmp/out.txt";
  m.time_limit_on = 1;
  m.time_limit = 90;
  m.end_notice = 1;
  m.start_method = 2;
  const common::TVLK_START_BODY b = StartBodyOf(m, "HOST1");
  EXPECT_STREQ(b.QueueName, "HOST1");
  EXPECT_EQ(std::strlen(b.BusinessName), 32u);  // 16 characters, none split
  EXPECT_EQ(b.OutputMode, 4u);
  EXPECT_EQ(b.Priority, 3u);
  EXPECT_EQ(b.TimeLimit, 90u);
  EXPECT_EQ(b.StartMethod, 2);
  EXPECT_EQ(b.OptionValue, 2u);
  EXPECT_STREQ(b.OutputFile, "/tmp/out.txt");
  EXPECT_STREQ(b.Command, "/bin/echo");
  m.output_flags = 2;
  m.time_limit_on = 0;
  EXPECT_EQ(StartBodyOf(m, "HOST1").OutputMode, 0u);
  EXPECT_EQ(StartBodyOf(m, "HOST1").TimeLimit, 0u);
  m.output_flags = 3;
  m.output_file.clear();
  EXPECT_EQ(OutputModeOf(m), 1u);

  m.parameters = "one \"two three\"  four";
  const LocalCommand lc = LocalCommandOf(m);
  EXPECT_EQ(lc.program, "/bin/echo");
  EXPECT_EQ(lc.args, (std::vector<std::string>{"one", "two three", "four"}));
}

clientpipe::Reply Reply(DWORD id, std::int32_t count, const std::vector<unsigned char>& body) {
  static std::vector<unsigned char> keep;
  keep = body;
  clientpipe::Reply r;
  r.id = id;
  r.count = count;
  r.body = keep.data();
  r.body_len = keep.size();
  return r;
}

TEST(MenuClientTest, RepliesGiveTheFrameItsOutcomes) {
  struct Level {
    DWORD word;
    int level;
  } kLevels[] = {{0x100, 1}, {0x010, 1}, {0x002, 2}, {0x001, 2}, {0x000, 9}, {0x400, 9}};
  for (const Level& l : kLevels) {
    ClientState s;
    const ReplyResult r = HandleClientReply(s, Reply(256, static_cast<std::int32_t>(l.word), {}));
    EXPECT_EQ(s.level, l.level) << l.word;
    EXPECT_EQ(r.send_menu_query, l.level != 9);
  }
  ClientState refused;
  (void)HandleClientReply(refused, Reply(common::kClientHelloRefused, 3, {}));
  EXPECT_EQ(refused.level, 3);
  (void)HandleClientReply(refused, Reply(common::kClientVersionRefused, 0, {}));
  EXPECT_EQ(refused.level, 7);

  struct Refusal {
    std::int32_t code;
    int message;
  } kRefusals[] = {{kQueueMissing, 56}, {kQueueFull, 57}, {kQueueClosed, 58}, {kQueueNoRight, 59}, {-1, 55}};
  for (const Refusal& f : kRefusals) {
    ClientState s;
    s.last_request = common::TVLK_RECID_COM_START;
    std::vector<unsigned char> body(8);
    std::memcpy(body.data(), &f.code, 4);
    const ReplyResult r = HandleClientReply(s, Reply(259, -1, body));
    EXPECT_EQ(r.message, f.message);
    EXPECT_EQ(r.outcome, kSubmitDone);
  }
  ClientState s;
  s.last_request = common::TVLK_RECID_COM_START;
  ReplyResult r = HandleClientReply(s, Reply(261, 1234, {}));
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.job_no, 1234u);

  // The initial menu with the user's settings.
  std::vector<unsigned char> tpn(344);
  PanelEnv env;
  env.red = 12;
  Placement place{1, 5, 6, 700, 800};
  PutMenuSettings(env, place, tpn.data() + 4);
  std::memcpy(tpn.data() + 85, "/menus/mine.tpn", 15);
  s.last_request = common::TVLK_RECID_COM_TPNINF;
  r = HandleClientReply(s, Reply(273, 0, tpn));
  EXPECT_EQ(r.outcome, kInitialMenuArrived);
  EXPECT_EQ(s.initial_menu, "/menus/mine.tpn");
  ASSERT_TRUE(r.has_settings);
  EXPECT_EQ(r.env, env);
  EXPECT_EQ(r.place, place);
  tpn[0] = 1;  // settings only
  EXPECT_EQ(HandleClientReply(s, Reply(273, 0, tpn)).outcome, kNoInitialMenu);
  s.own_user = false;
  tpn[0] = 2;
  EXPECT_EQ(HandleClientReply(s, Reply(273, 0, tpn)).outcome, kUserMenu);

  // The user records come in parts; -1 ends them. A part's length word
  // counts its header: the bytes behind its names (here a name left from
  // an earlier part) are not read.
  std::vector<unsigned char> part = {'A', 'L', 'I', 0, 'B', 'O', 0};
  const std::size_t names = part.size();
  part.insert(part.end(), {'O', 'L', 'D', 0});
  clientpipe::Reply first = Reply(275, 2, part);
  first.length = static_cast<DWORD>(common::kClientHeaderSize + names);
  EXPECT_EQ(HandleClientReply(s, first).outcome, kNothing);
  EXPECT_EQ(HandleClientReply(s, Reply(275, -1, {})).outcome, kUsersDone);
  EXPECT_EQ(s.users, (std::vector<std::string>{"ALI", "BO"}));
  EXPECT_TRUE(HandleClientReply(s, Reply(0xFFFFFFFFu, 0, {})).link_lost);
}

// ---- command states ---------------------------------------------------------------------

TEST(CommandRulesTest, WhichCommandsEachStateAllows) {
  CommandState waiting;  // online, never connected
  struct Case {
    const char* what;
    CommandState state;
    std::vector<int> on, off;
  };
  CommandState run = waiting;
  run.connected = run.started = true;
  run.has_initial_menu = true;
  run.level = 1;
  CommandState edit = run;
  edit.edit_mode = true;
  edit.has_selection = true;
  edit.clipboard = true;
  edit.level = 0;
  edit.at_initial_menu = true;
  CommandState full = edit;
  full.full = true;
  full.has_selection = false;
  CommandState local;
  local.online = false;
  local.started = true;
  local.edit_mode = true;
  CommandState run_only = run;
  run_only.edit_right = 0;
  CommandState broken_initial = run;
  broken_initial.initial_menu_failed = true;
  const Case kCases[] = {
      {"waiting", waiting, {kExit, kConnect, kHelpContents, kAbout}, {kNew, kOpen, kEnvironment, kEditMode, kUndo}},
      {"run mode",
       run,
       {kOpen, kInitialMenu, kEditMode, kUserInfo},
       {kNew, kSave, kSaveAs, kCut, kPaste, kAdd, kExtended, kConnect}},
      {"edit mode", edit, {kNew, kSave, kCut, kCopy, kDelete, kModify, kPaste, kAdd, kExtended}, {kUndo, kInitialMenu}},
      {"full", full, {kExtended}, {kPaste, kAdd, kCut, kModify}},
      {"local", local, {kNew, kAdd, kEditMode}, {kInitialMenu, kUserInfo, kConnect}},
      {"run only", run_only, {kOpen}, {kEditMode, kUserInfo}},
      {"an initial menu that could not be read", broken_initial, {kOpen}, {kInitialMenu}},
  };
  for (const Case& c : kCases) {
    const CommandMasks m = MasksFor(c.state);
    for (int id : c.on) EXPECT_TRUE(Enabled(m, id)) << c.what << " " << id;
    for (int id : c.off) EXPECT_FALSE(Enabled(m, id)) << c.what << " " << id;
  }
  EXPECT_FALSE(BackButtonEnabled(MasksFor(edit)));
  EXPECT_TRUE(BackButtonEnabled(MasksFor(run)));
  EXPECT_FALSE(NumberFieldEnabled(MasksFor(waiting)));
}

// A top-level menu is greyed when the commands its rule looks at are all
// off: File and Edit all of theirs, Settings its first, Help all four.
TEST(CommandRulesTest, WhichTopLevelMenusAreGreyed) {
  struct Case {
    const char* what;
    CommandMasks masks;
    bool file, edit, settings, help;
  };
  const Case kCases[] = {
      {"nothing off", {0, 0, 0, 0, 0, 0}, false, false, false, false},
      {"all off", {0x7F, 0xFF, 0x7, 0xF, 0, 0}, true, true, true, true},
      {"File but Exit", {0x3F, 0, 0, 0, 0, 0}, false, false, false, false},
      {"Edit but extended information", {0, 0x7F, 0, 0, 0, 0}, false, false, false, false},
      {"Settings' environment alone", {0, 0, 0x1, 0, 0, 0}, false, false, true, false},
      {"Settings but the environment", {0, 0, 0x6, 0, 0, 0}, false, false, false, false},
      {"Help but the about box", {0, 0, 0, 0x7, 0, 0}, false, false, false, false},
  };
  for (const Case& c : kCases) {
    const GreyedMenus g = GreyedMenusOf(c.masks);
    EXPECT_EQ(g.file, c.file) << c.what;
    EXPECT_EQ(g.edit, c.edit) << c.what;
    EXPECT_EQ(g.settings, c.settings) << c.what;
    EXPECT_EQ(g.help, c.help) << c.what;
  }
  // As the program's states give them: online and never connected, only
  // File (for Exit) and Help stay; in run mode Edit is greyed.
  CommandState waiting;
  const GreyedMenus w = GreyedMenusOf(MasksFor(waiting));
  EXPECT_FALSE(w.file);
  EXPECT_TRUE(w.edit);
  EXPECT_TRUE(w.settings);
  EXPECT_FALSE(w.help);
  CommandState run = waiting;
  run.connected = run.started = true;
  EXPECT_TRUE(GreyedMenusOf(MasksFor(run)).edit);
  run.edit_mode = true;
  EXPECT_FALSE(GreyedMenusOf(MasksFor(run)).edit);
}

// ---- images --------------------------------------------------------------------------

TEST(ImagesTest, BitmapsOfEveryHeaderKind) {
  Pixels p;
  ASSERT_TRUE(DecodeBitmap(testing::Bitmap24(7, 5, true), &p));
  EXPECT_EQ(p.width, 7);
  EXPECT_EQ(p.height, 5);
  Pixels bare;
  ASSERT_TRUE(DecodeBitmap(testing::Bitmap24(7, 5, false), &bare));  // no file header
  EXPECT_EQ(bare.argb, p.argb);
  // The top row is the file's last: its green is the smallest.
  EXPECT_LT((p.argb[0] >> 8) & 0xFF, (p.argb[4 * 7] >> 8) & 0xFF);

  ASSERT_TRUE(DecodeBitmap(testing::CoreBitmap1(16, 2, 0x0000FF, 0x00FF00), &p));
  EXPECT_EQ(p.argb[0], 0xFF0000FFu);
  EXPECT_EQ(p.argb[15], 0xFF00FF00u);
  EXPECT_EQ(ColourCubeEntry(9), 0x202000u);

  std::string odd = testing::Bitmap24(4, 4, true);
  odd[14] = 64;  // a header of another size
  EXPECT_FALSE(DecodeBitmap(odd, &p));
  // A version 5 header (as today's image tools write): 84 more bytes after
  // the 40, the bits where the file header says.
  std::string v5 = testing::Bitmap24(7, 5, true);
  v5.insert(54, std::string(84, '\0'));
  v5[14] = 124;
  v5[10] = static_cast<char>(54 + 84);
  ASSERT_TRUE(DecodeBitmap(v5, &bare));
  ASSERT_TRUE(DecodeBitmap(testing::Bitmap24(7, 5, true), &p));
  EXPECT_EQ(bare.argb, p.argb);
  EXPECT_FALSE(DecodeBitmap(testing::Bitmap24(4, 4, true).substr(0, 60), &p));
  EXPECT_FALSE(LoadBitmapFile("/nonexistent.bmp", &p));
}

// A bitmap file made here: the file header, a 40-byte header of the kind
// given, what follows it (masks, colour table) and the pixel data.
std::string BitmapFile(int width, int height, int bpp, std::uint32_t compression, const std::string& after_header,
                       const std::string& data) {
  auto put = [](std::string& b, std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string info(40, '\0');
  put(info, 0, 40, 4);
  put(info, 4, static_cast<std::uint32_t>(width), 4);
  put(info, 8, static_cast<std::uint32_t>(height), 4);
  put(info, 12, 1, 2);
  put(info, 14, static_cast<std::uint32_t>(bpp), 2);
  put(info, 16, compression, 4);
  put(info, 20, static_cast<std::uint32_t>(data.size()), 4);
  if (bpp <= 8) put(info, 32, static_cast<std::uint32_t>(after_header.size() / 4), 4);  // the colours given
  std::string fh(14, '\0');
  fh[0] = 'B';
  fh[1] = 'M';
  put(fh, 10, static_cast<std::uint32_t>(14 + 40 + after_header.size()), 4);
  return fh + info + after_header + data;
}

// Bitmaps as the system draws them though they are packed: run lengths of
// 8 and 4 bits (repeats, a run as it is, a move, the end), bit fields of 16
// and 32 bits; a run past its data is refused.
TEST(ImagesTest, RunLengthAndBitFieldBitmaps) {
  const std::string grey_red_blue = std::string("\x80\x80\x80\0\0\0\xFF\0\xFF\0\0\0", 12);
  const std::uint32_t grey = 0xFF808080u, red = 0xFFFF0000u, blue = 0xFF0000FFu;
  Pixels p;
  // 4 x 2, 8 bits: bottom row 1 1 2 2, then a move up; top row: 2 at x 1.
  const std::string rle8 = std::string("\x02\x01\x02\x02\x00\x00\x00\x02\x01\x00\x01\x02\x00\x01", 14);
  ASSERT_TRUE(DecodeBitmap(BitmapFile(4, 2, 8, 1, grey_red_blue, rle8), &p));
  EXPECT_EQ(p.argb, (std::vector<std::uint32_t>{grey, blue, grey, grey, red, red, blue, blue}));
  // 4 bits: a run of three as it is (1 2 1) in two bytes, then a
  // repeat of the pair 2 1 for one pixel.
  const std::string rle4 = std::string("\x00\x03\x12\x10\x01\x21\x00\x01", 8);
  ASSERT_TRUE(DecodeBitmap(BitmapFile(4, 1, 4, 2, grey_red_blue, rle4), &p));
  EXPECT_EQ(p.argb, (std::vector<std::uint32_t>{red, blue, red, blue}));
  EXPECT_FALSE(DecodeBitmap(BitmapFile(4, 1, 8, 1, grey_red_blue, std::string("\x00\x05\x01", 3)), &p));

  // 16 bits in 5-6-5 fields: full red, full green, full blue, one grey.
  const std::string masks565 = std::string("\x00\xF8\0\0\xE0\x07\0\0\x1F\0\0\0", 12);
  const std::string px565 = std::string("\x00\xF8\xE0\x07\x1F\x00\x10\x84", 8);
  ASSERT_TRUE(DecodeBitmap(BitmapFile(4, 1, 16, 3, masks565, px565), &p));
  EXPECT_EQ(p.argb, (std::vector<std::uint32_t>{red, 0xFF00FF00u, blue, 0xFF848284u}));
  // 32 bits with the red and blue fields the other way round.
  const std::string masks32 = std::string("\xFF\0\0\0\0\xFF\0\0\0\0\xFF\0", 12);
  ASSERT_TRUE(DecodeBitmap(BitmapFile(1, 1, 32, 3, masks32, std::string("\x11\x22\x33\0", 4)), &p));
  EXPECT_EQ(p.argb, std::vector<std::uint32_t>{0xFF112233u});
  EXPECT_FALSE(DecodeBitmap(BitmapFile(1, 1, 24, 3, masks32, std::string(4, '\0')), &p)) << "no fields of 24 bits";
}

TEST(ImagesTest, IconImagesOfFourBitsShowAndOthersDoNot) {
  Pixels p;
  ASSERT_TRUE(DecodeIconImage(testing::IconImage4(3), 32, &p));
  EXPECT_EQ(p.argb[0] >> 24, 0u);  // under the mask: transparent
  EXPECT_EQ(p.argb[10 * 32 + 10] >> 24, 0xFFu);
  EXPECT_FALSE(DecodeIconImage(testing::IconImage4(3, 24), 32, &p));
  EXPECT_FALSE(DecodeIconImage(testing::IconImage4(3), 16, &p));
  EXPECT_FALSE(DecodeIconImage("short", 32, &p));
}

// ---- item dialog rules --------------------------------------------------------------------

TEST(ItemFormTest, ValuesFromTheProgram) {
  struct Case {
    const char* program;
    const char* caption;
    const char* folder;
  } kCases[] = {
      {"C:\\tools\\report.exe", "report", "C:\\tools"},
      {"C:\\run.bat", "run", "C:\\"},
      {"/usr/local/bin/job.sh", "job", "/usr/local/bin"},
      {"/job", "job", ""},
      {"plain", "plain", ""},
      {"\\\\srv\\share\\x\\a.cmd", "a", "\\\\srv\\share\\x"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(CaptionFromProgram(c.program), c.caption) << c.program;
    EXPECT_EQ(FolderFromProgram(c.program), c.folder) << c.program;
  }
  EXPECT_EQ(CaptionFromProgram("/x/" + std::string(90, 'n') + ".exe").size(), 80u);
}

TEST(ItemFormTest, RepairTimeFieldsAndOkChecks) {
  MenuItem m = Item("x");
  m.priority = 7;
  m.output_flags = 7;
  m.start_method = 5;
  m.end_notice = 1;
  RepairForDialog(m);
  EXPECT_EQ(m.priority, 2);
  EXPECT_EQ(m.output_flags, 2);
  EXPECT_EQ(m.start_method, 0);
  EXPECT_EQ(m.end_notice, 2);
  EXPECT_EQ(HoursField("1200"), 1000);
  EXPECT_EQ(MinutesField("75"), 59);
  EXPECT_EQ(MinutesField("x"), 0);
  EXPECT_EQ(HoursField("2") * 60 + MinutesField("30"), 150);
  struct Step {
    TimeFields from;
    bool minutes;
    int delta;
    TimeFields to;
  } kSteps[] = {
      {{0, 0}, true, -1, {1000, 59}}, {{2, 59}, true, 1, {3, 0}},    {{1000, 59}, true, 1, {0, 0}},
      {{5, 30}, true, 1, {5, 31}},    {{1000, 0}, false, 1, {0, 0}}, {{0, 7}, false, -1, {1000, 7}},
  };
  for (const Step& st : kSteps)
    EXPECT_EQ(UpDownStep(st.from, st.minutes, st.delta), st.to) << st.from.hours << ":" << st.from.minutes;
  EXPECT_EQ(CheckItemForOk(Item("x", "")), 153);
  MenuItem icon = Item("x");
  icon.icon_file = "/nonexistent/a.ico";
  EXPECT_EQ(CheckItemForOk(icon), 154);
  EXPECT_EQ(CheckItemForOk(Item("x")), 0);

  const std::string dir = TempDir();
  testing::WriteFile(dir + "a.ico", testing::IconFile(testing::IconImage4(1)));
  MenuItem with_icon = Item("x", dir + "prog");
  with_icon.icon_file = dir + "a.ico";
  std::string image;
  ASSERT_TRUE(IconImageFor(with_icon, 0, &image));
  EXPECT_EQ(image, testing::IconImage4(1));
  const MenuItem dropped = ItemFromDroppedFile(dir + "a.ico");
  EXPECT_EQ(dropped.caption, "a");
  EXPECT_EQ(dropped.watch, 1);
  EXPECT_EQ(dropped.image, image);
}

// A 32-bit executable of headers only: no resources, so no icon.
std::string PeWithoutResources() {
  std::string f(0x200, '\0');
  f[0] = 'M';
  f[1] = 'Z';
  f[60] = static_cast<char>(0x80);
  f.replace(0x80, 4, std::string("PE\0\0", 4));
  f[0x84] = static_cast<char>(0x4c);
  f[0x85] = 0x01;                    // i386
  f[0x94] = static_cast<char>(224);  // optional header size
  f[0x98] = 0x0b;
  f[0x99] = 0x01;  // PE32
  return f;
}

// The stored image of an item's icon and when the dialog says 51: a
// Windows executable without the icon asked for says so; a script, an
// icon file of another type, or a program that is not on this machine has
// no image and says nothing; an index past an icon file's icons takes its
// first.
TEST(ItemFormTest, IconImagesAndWhenTheyAreReported) {
  const std::string dir = TempDir();
  testing::WriteFile(dir + "a.ico", testing::IconFile(testing::IconImage4(3)));
  testing::WriteFile(dir + "noicon.exe", PeWithoutResources());
  testing::WriteFile(dir + "job.sh", "#!/bin/sh\nexit 0\n");
  std::string cursor = testing::IconFile(testing::IconImage4(3));
  cursor[2] = 2;  // a cursor file, not an icon file
  testing::WriteFile(dir + "b.ico", cursor);
  struct Case {
    std::string program, icon_file;
    int index;
    bool ok;
    std::string image;
  } kCases[] = {
      {dir + "noicon.exe", "", 0, false, ""},
      {dir + "job.sh", "", 0, true, ""},
      {"/elsewhere/prog.exe", "", 0, true, ""},
      {dir + "job.sh", dir + "b.ico", 0, true, ""},
      {dir + "job.sh", dir + "a.ico", 0, true, testing::IconImage4(3)},
      {dir + "job.sh", dir + "a.ico", 4, true, testing::IconImage4(3)},
      {dir + "job.sh", "/elsewhere/a.ico", 0, false, ""},
  };
  for (const Case& c : kCases) {
    MenuItem m = Item("x", c.program);
    m.icon_file = c.icon_file;
    std::string image = "stale";
    EXPECT_EQ(IconImageFor(m, c.index, &image), c.ok) << c.program << " " << c.icon_file;
    EXPECT_EQ(image, c.image) << c.program << " " << c.icon_file;
  }
  // A dropped executable without an icon still becomes an item, silently.
  EXPECT_EQ(ItemFromDroppedFile(dir + "noicon.exe").image, "");
}

}  // namespace
}  // namespace panel
