// Commands registered once by id: menus and tool bars built from id lists
// share one action per command, separators stand where the lists say, an
// id the table does not know is left out, the widget-free rule enables the
// actions, and triggering one runs its id.
#include "platform/gui/commands.h"

#include <gtest/gtest.h>
#include <QAction>
#include <QMenu>
#include <QToolBar>
#include <QWidget>

#include "platform/gui/testing/gui_testing.h"

namespace platform::gui {
namespace {

const CommandTable& Table() {
  static const CommandTable t{
      {1, "開く(&O)", "ファイルを開きます", "", {QKeySequence("Ctrl+O")}, {}, false},
      {2, "保存(&S)", "保存します", "保存", {}, {}, false},
      {3, "常に手前(&T)", "", "", {}, {}, true},
  };
  return t;
}

TEST(Commands, MenusAndBarsShareOneActionPerIdAndFollowTheRule) {
  testing::App();
  QWidget host;
  std::vector<int> ran;
  CommandActions actions(Table(), &host, [&](int id) { ran.push_back(id); });
  std::unique_ptr<QMenu> menu(actions.BuildMenu({"ファイル(&F)", {1, 0, 2, 99}}, nullptr));
  QToolBar bar;
  actions.Fill(&bar, {2, 0, 1});
  ASSERT_EQ(menu->actions().size(), 3);  // 99 is unknown
  EXPECT_EQ(menu->title(), QString::fromUtf8("ファイル(&F)"));
  EXPECT_TRUE(menu->actions()[1]->isSeparator());
  EXPECT_EQ(menu->actions()[0], actions.Action(1));
  EXPECT_EQ(bar.actions()[0], menu->actions()[2]) << "one action, two places";
  EXPECT_EQ(actions.Action(1)->shortcut(), QKeySequence("Ctrl+O"));
  EXPECT_EQ(actions.Action(1)->statusTip(), QString::fromUtf8("ファイルを開きます"));
  EXPECT_EQ(actions.Action(2)->toolTip(), QString::fromUtf8("保存"));
  EXPECT_EQ(actions.Action(1)->toolTip(), QString::fromUtf8("ファイルを開きます")) << "the prompt without a tip";
  actions.Apply([](int id) { return id != 2; });
  EXPECT_TRUE(actions.Action(1)->isEnabled());
  EXPECT_FALSE(actions.Action(2)->isEnabled());
  actions.Action(1)->trigger();
  actions.Action(2)->trigger();  // disabled: nothing runs
  EXPECT_EQ(ran, std::vector<int>{1});
  actions.SetChecked(3, true);
  EXPECT_TRUE(actions.Action(3)->isChecked());
  EXPECT_EQ(actions.Action(99), nullptr);
}

}  // namespace
}  // namespace platform::gui
