// The frame's command table: popups, texts, prompts, accelerators and the
// enable table's templates and menu switch, without a screen.
#include "gui/tvmonitor/core/frame_commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace monitor {
namespace {

// "0"/"1" for the listed commands, in order.
std::string Bits(const CommandEnable& e, std::initializer_list<int> ids) {
  std::string s;
  // Reads the raw entries and not Enabled, so untracked commands show what the table holds for
  // them.
  for (int id : ids) s += e.Entry(id) ? '1' : '0';
  return s;
}

TEST(FrameCommands, TemplatesAndTheMenuSwitchFillTheTable) {
  CommandEnable fresh;
  // The constructor applies the disconnected template; the ones stand at positions 9 to 11 and 18
  // to 20, that is 509 to 511 and 518 to 520.
  EXPECT_EQ(fresh.Bits(), "0000000001110000001110000000000000000") << "disconnected at start";
  const struct {
    const char* name;
    bool connected, may_submit, switched, queue_list, hidden;
    // Position i is command 500 + i. In the queue-list row the zeros at 3, 5, 14, 21 and 30 are
    // the five entries that the switch clears, and the final 1 is 536.
    std::string want;  // entries 500..536
  } kCases[] = {
      {"connected template", true, true, false, false, false, "1010111111111111111111111111111110000"},
      {"without the submission right", true, false, false, false, false, "0010111111111111111111111111111110000"},
      {"disconnected template", false, true, false, false, false, "0000000001110000001110000000000000000"},
      // 503, 505, 514, 521, 530 on and 536 off for a job list.
      {"job list", true, true, true, false, false, "1011111111111111111111111111111110000"},
      {"job list, hidden-job mode", true, true, true, false, true, "1011111111111111111111111111111111000"},
      {"queue list", true, true, true, true, false, "1010101111111101111110111111110110001"},
      {"disconnected menus", false, true, true, false, false, "0000000001110000001110000000000000000"},
  };
  for (const auto& c : kCases) {
    // A new table for each case keeps entries of one case from leaking into the next.
    CommandEnable e;
    e.ApplyTemplate(c.connected, c.may_submit);
    // The switch comes after the template, since the template would wipe its changes.
    if (c.switched) e.SwitchMenu(c.connected, c.queue_list, c.hidden);
    EXPECT_EQ(e.Bits(), c.want) << c.name;
  }
  // A connected table switched off again loses print, printer set-up and CSV.
  CommandEnable e;
  e.ApplyTemplate(true, true);
  e.SwitchMenu(false, false, false);
  // 504 was set by the connected template and stays 1, which shows that the disconnected switch
  // touches the first three alone.
  EXPECT_EQ(Bits(e, {505, 514, 521, 504}), "0001");
}

TEST(FrameCommands, UntrackedCommandsAreAlwaysEnabled) {
  CommandEnable e;
  e.ApplyTemplate(false, false);
  // 515, 516 and 532 hold 0 after this template and the last two numbers lie outside the table,
  // yet all count as enabled because Tracked is false for them.
  for (int id : {509, 510, 515, 516, 518, 532, 57664, 57665}) EXPECT_TRUE(e.Enabled(id)) << id;
  // Includes both ends of each tracked range: 500 and 508, 512 and 514, 521 and 531, 533 and 536.
  for (int id : {500, 501, 502, 505, 506, 508, 512, 514, 521, 531, 533, 536}) EXPECT_FALSE(e.Enabled(id)) << id;
  e.Set(506, true);
  EXPECT_TRUE(e.Enabled(506));
  e.Set(600, true);  // outside the table: ignored
  EXPECT_FALSE(e.Entry(600));
}

TEST(FrameCommands, PopupsItemsTextsAndPrompts) {
  const struct {
    Popup popup;
    const char* title;
    std::vector<int> items;
  } kPopups[] = {
      {Popup::File, "ﾌｧｲﾙ(&F)", {521, 514, 505, 0, 57665}},
      {Popup::JobControl, "ｼﾞｮﾌﾞ制御(&B)", {500, 0, 501, 522, 523, 524, 525}},
      {Popup::QueueControl, "ｼﾞｮﾌﾞｷｭｰ制御(&Q)", {500, 0, 501, 526, 527, 528, 529}},
      {Popup::DisplayWithHidden, "ｼﾞｮﾌﾞ表示(&D)", {502, 0, 503, 512, 513, 530, 531, 536, 0, 533, 534, 535, 0, 504}},
      {Popup::Display, "ｼﾞｮﾌﾞ表示(&D)", {502, 0, 503, 512, 513, 530, 531, 536, 0, 504}},
      {Popup::Settings, "環境設定(&S)", {515, 516}},
      {Popup::Window, "ｳｨﾝﾄﾞｳ(&W)", {506, 507, 508}},
      {Popup::Help, "ﾍﾙﾌﾟ(&H)", {509, 518, 0, 57664}},
  };
  // A set, because popups share commands: 500 and 501 stand in both control popups, and the plain
  // display popup repeats items of the longer one.
  std::set<int> seen;
  for (const auto& p : kPopups) {
    EXPECT_STREQ(PopupTitle(p.popup), p.title);
    EXPECT_EQ(PopupItems(p.popup), p.items) << p.title;
    for (int id : p.items)
      if (id) {
        seen.insert(id);
        // Stops the test on null, since the next lines read through the pointer.
        ASSERT_NE(FindCommand(id), nullptr) << id;
        EXPECT_FALSE(std::string(FindCommand(id)->text).empty()) << id;
        EXPECT_FALSE(PromptText(id).empty()) << id;
      }
  }
  // File gives 4, job control 6, queue control 4 new ones, display with hidden jobs 11, settings
  // 2, window 3 and help 3, together 33.
  EXPECT_EQ(seen.size(), 33u) << "every command of the menus has its item";
  // Mixes prompts with and without a tip and texts with and without a key name, so both branches
  // of ToolTipText are run.
  const struct {
    int id;
    const char *text, *prompt, *tip;
  } kItems[] = {
      {505, "印刷(&P)...", "現在アクティブなウィンドウの内容を印刷します。", "印刷"},
      {500, "投入(&G)...\tCTRL+G", "投入するジョブを指定して、実行します。", "投入"},
      {501, "強制終了(&E)...\tDEL", "選択されているジョブを強制終了します。", "強制終了"},
      {529, "最優先(&T)...", "選択されているジョブをジョブキューの先頭に移動します。", ""},
      {536, "ｼﾞｮﾌﾞｷｭｰ一括検索(&Q)...", "ｼﾞｮﾌﾞｷｭｰを一括検索します。", "ｼﾞｮﾌﾞｷｭｰ一括検索"},
      {533, "非表示ジョブ一覧(&W)...\tCTRL+W", "非表示ジョブの一覧を表示します。", ""},
      {507, "上下に並べて表示(&H)", "監視／詳細／検索ウィンドウを上下に並べて表示します。", "並べて"},
      {509, "目次(&C)...", "TAVO/TavoWatchのヘルプを呼び出します。", "ﾍﾙﾌﾟ"},
      {57665, "終了(&X)", "TAVO/TavoWatchを終了します。", ""},
  };
  for (const auto& k : kItems) {
    ASSERT_NE(FindCommand(k.id), nullptr) << k.id;
    // Compares characters; EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_STREQ(FindCommand(k.id)->text, k.text);
    EXPECT_EQ(PromptText(k.id), k.prompt) << k.id;
    EXPECT_EQ(ToolTipText(k.id), k.tip) << k.id;
  }
  // 510 has a command number, but its caption comes from ConnectCaption and not from the table.
  EXPECT_EQ(FindCommand(510), nullptr) << "connect has no menu item";
  EXPECT_EQ(ToolBarItems(), (std::vector<int>{500, 501, 0, 502, 503, 536, 504, 505, 0, 506, 508, 0, 509}));
  const struct {
    std::string key;
    int id;
  } kKeys[] = {{"Ctrl+F", 504}, {"Ctrl+G", 500}, {"Ctrl+R", 502}, {"F5", 502}, {"Ctrl+W", 533}};
  // Must hold before the loop, which indexes both lists with the same i.
  ASSERT_EQ(Accelerators().size(), std::size(kKeys));
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    // The expected key is a std::string, so this compares contents although the table holds a char
    // pointer.
    EXPECT_EQ(Accelerators()[i].key, kKeys[i].key);
    EXPECT_EQ(Accelerators()[i].id, kKeys[i].id);
  }
}

}  // namespace
}  // namespace monitor
