// The Qt face of a box sheet, offscreen: its buttons and keys.
#include "gui/boxes/framework/gui/sheet_dialog.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QTest>

#include <gtest/gtest.h>

#include "gui/boxes/framework/box_object.h"
#include "gui/boxes/framework/common_pages.h"
#include "gui/boxes/framework/plugin_exports.h"
#include "gui/boxes/framework/testing/box_testing.h"
#include "platform/gui/effects.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"

namespace tvbox {
namespace {

CPropNameList g_names;

class HelpSheet : public CSigDeskBoxPSheetEvt {
 public:
  HelpSheet() : CSigDeskBoxPSheetEvt("確認") {
    AddCommonPages();
    help_context_ = 131239;
  }
};

class HelpBox : public CBoxPropDLL {
 public:
  CSigDeskBoxPSheet* CreatePropSheet() override { return new HelpSheet; }
  std::int32_t FormProp(std::string*) override { return 0; }
  bool OpenProp(std::string) override { return true; }
  bool CopyOwnProp(const CBoxPropDLL&) override { return true; }
  bool BuildPNameList() override { return UsePublishedNames(g_names, evbox::kActionNames); }
};

TEST(SheetDialogTest, F1AndTheHelpButtonOpenTheSheetsTopic) {
  platform::gui::testing::App();
  ASSERT_TRUE(testing::Bound().ok) << testing::Bound().error;
  BoxHandle h = nullptr;
  ASSERT_TRUE(exports::Construct<HelpBox>(&h, testing::HostFor("tvbox-help.so")));
  std::unique_ptr<HelpBox> box(static_cast<HelpBox*>(h));
  std::unique_ptr<CSigDeskBoxPSheet> sheet(box->CreatePropSheet());
  sheet->InitSheet(box.get(), 1);

  platform::gui::testing::RecordingEffects fx;
  platform::gui::Effects::SetProcess(&fx);
  {
    gui::SheetDialog dialog(*sheet);
    dialog.show();
    // F1 in a field reaches the sheet: the field does not take it.
    auto* name = dialog.findChild<QLineEdit*>(QString::number(kIdBoxName));
    ASSERT_NE(name, nullptr);
    QTest::keyClick(name, Qt::Key_F1);
    ASSERT_EQ(fx.help_pages.size(), 1u);
    EXPECT_EQ(fx.help_pages[0].file, QString::fromStdString(testing::Bound().help_path));
    EXPECT_EQ(fx.help_pages[0].topic, 131239);
    // A modified F1 is no Help command.
    QTest::keyClick(name, Qt::Key_F1, Qt::ShiftModifier);
    EXPECT_EQ(fx.help_pages.size(), 1u);
    auto* help = dialog.findChild<QPushButton*>("9");
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->text(), QStringLiteral("ﾍﾙﾌﾟ"));
    help->click();
    EXPECT_EQ(fx.help_pages.size(), 2u);
    EXPECT_TRUE(dialog.isVisible());  // help leaves the sheet open
  }
  platform::gui::Effects::SetProcess(nullptr);
}

// The drop-down lists of the common pages (the delay's and the interval's
// units) show each of their items whole in the closed box.
TEST(SheetDialogTest, UnitListsShowTheirItemsWhole) {
  platform::gui::testing::App();
  ASSERT_TRUE(testing::Bound().ok) << testing::Bound().error;
  BoxHandle h = nullptr;
  ASSERT_TRUE(exports::Construct<HelpBox>(&h, testing::HostFor("tvbox-help.so")));
  std::unique_ptr<HelpBox> box(static_cast<HelpBox*>(h));
  std::unique_ptr<CSigDeskBoxPSheet> sheet(box->CreatePropSheet());
  sheet->InitSheet(box.get(), 1);
  gui::SheetDialog dialog(*sheet);
  dialog.show();
  auto* tabs = dialog.findChild<QTabBar*>("tabs");
  ASSERT_NE(tabs, nullptr);
  const std::pair<int, int> lists[] = {{0, kIdDelayUnit}, {1, kIdIntervalUnit}};
  for (const auto& [tab, id] : lists) {
    SCOPED_TRACE(id);
    tabs->setCurrentIndex(tab);
    auto* list = dialog.findChild<QComboBox*>(QString::number(id));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 3);
    QStyleOptionComboBox opt;
    opt.initFrom(list);
    opt.rect = list->rect();
    opt.frame = list->hasFrame();
    const int room =
        list->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, list).width();
    for (int i = 0; i < list->count(); ++i)
      EXPECT_GE(room, list->fontMetrics().horizontalAdvance(list->itemText(i))) << list->itemText(i).toStdString();
    // Still within the page.
    EXPECT_LE(list->geometry().right(), list->parentWidget()->minimumWidth());
  }
}

}  // namespace
}  // namespace tvbox
