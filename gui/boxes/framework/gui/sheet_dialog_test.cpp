// The Qt face of a box sheet, offscreen: its buttons and keys.
#include "gui/boxes/framework/gui/sheet_dialog.h"

#include <span>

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

// One list serves every HelpBox in these tests. It has static storage, so it outlives each box
// that BuildPNameList points at it.
CPropNameList g_names;

// The smallest sheet the dialog can show: the common pages and a help topic, with no page of its
// own. The context number set here is the topic the F1 test expects to see recorded.
class HelpSheet : public CSigDeskBoxPSheetEvt {
 public:
  HelpSheet() : CSigDeskBoxPSheetEvt("確認") {
    AddCommonPages();
    help_context_ = 131239;
  }
};

// A box with just enough behaviour to be constructed and to hand out a HelpSheet. The other
// overrides return fixed values, as the tests exercise only the sheet and its dialog.
class HelpBox : public CBoxPropDLL {
 public:
  // The caller owns the returned sheet; the tests put it straight into a unique_ptr.
  CSigDeskBoxPSheet* CreatePropSheet() override { return new HelpSheet; }
  std::int32_t FormProp(std::string*) override { return 0; }
  bool OpenProp(std::string) override { return true; }
  bool CopyOwnProp(const CBoxPropDLL&) override { return true; }
  bool BuildPNameList() override { return UsePublishedNames(g_names, evbox::kActionNames); }
};

// Checks both ways into the help command against a recorder instead of a real viewer: the key
// pressed in an edit field, then the button. The count of recorded pages goes 1, stays 1 on the
// modified key, then 2.
TEST(SheetDialogTest, F1AndTheHelpButtonOpenTheSheetsTopic) {
  platform::gui::testing::App();
  ASSERT_TRUE(testing::Bound().ok) << testing::Bound().error;
  BoxHandle h = nullptr;
  // Construct gives the box back through an untyped handle argument, so the cast below must name
  // the same class as the template argument here.
  ASSERT_TRUE(exports::Construct<HelpBox>(&h, testing::HostFor("tvbox-help.so")));
  std::unique_ptr<HelpBox> box(static_cast<HelpBox*>(h));
  // Declared after the box, so it is destroyed before it. InitSheet is given a raw pointer to that
  // box, and the dialog in turn holds a reference to the sheet; the order box, sheet, dialog must
  // be kept.
  std::unique_ptr<CSigDeskBoxPSheet> sheet(box->CreatePropSheet());
  sheet->InitSheet(box.get(), 1);

  platform::gui::testing::RecordingEffects fx;
  // The recorder takes the place of the process-wide effects. The dialog lives in an inner scope
  // so that it is gone before the recorder is taken out again below.
  platform::gui::Effects::SetProcess(&fx);
  {
    gui::SheetDialog dialog(*sheet);
    dialog.show();
    // F1 in a field reaches the sheet: the field does not take it.
    auto* name = dialog.findChild<QLineEdit*>(QString::number(kIdBoxName));
    ASSERT_NE(name, nullptr);
    QTest::keyClick(name, Qt::Key_F1);
    // An ASSERT, not an EXPECT: the next two lines index element 0, which must exist.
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
  // Pairs of tab index and control id: the delay's unit list is on the first page, the interval's
  // on the second.
  const std::pair<int, int> lists[] = {{0, kIdDelayUnit}, {1, kIdIntervalUnit}};
  for (const auto& [tab, id] : lists) {
    SCOPED_TRACE(id);
    // The list's page is made the current one before the list's geometry is measured.
    tabs->setCurrentIndex(tab);
    auto* list = dialog.findChild<QComboBox*>(QString::number(id));
    ASSERT_NE(list, nullptr);
    // The exact count also keeps the width loop below from passing on an empty list.
    ASSERT_EQ(list->count(), 3);
    // The option is filled by hand because QComboBox's own initStyleOption is protected. The frame
    // flag matters, since the style may take the frame's width off the text area.
    QStyleOptionComboBox opt;
    opt.initFrom(list);
    opt.rect = list->rect();
    opt.frame = list->hasFrame();
    // The width left for text once the style has taken off the arrow and the frame; the whole
    // widget's width would be too generous a measure.
    const int room =
        list->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, list).width();
    for (int i = 0; i < list->count(); ++i)
      EXPECT_GE(room, list->fontMetrics().horizontalAdvance(list->itemText(i))) << list->itemText(i).toStdString();
    // Still within the page.
    EXPECT_LE(list->geometry().right(), list->parentWidget()->minimumWidth());
  }
}

// Every control of the two common pages stands where its dialog places it
// (x, y, width, height in dialog units); a drop-down list keeps its place
// and at least its width (it may widen to show its items whole), its height
// being the closed box's.
TEST(SheetDialogTest, CommonPagesStandWhereTheirDialogsPlaceThem) {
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
  struct Place {
    int id, x, y, w, h;
    bool list;
  };
  // Each row is id, x, y, width, height and whether the control is a drop-down list. For a list
  // the height is not compared: 1083 starts at y 143 with height 98, which would end at 241, well
  // below the 183 units asked of the page's height.
  const Place common[] = {
      {21001, 14, 15, 81, 10, false},   {1082, 106, 13, 135, 14, false}, {21002, 14, 34, 53, 8, false},
      {25003, 106, 33, 135, 10, false}, {21003, 28, 52, 55, 8, false},   {25004, 106, 49, 45, 14, false},
      {25005, 153, 49, 10, 14, false},  {5016, 165, 49, 34, 47, true},   {5012, 14, 70, 83, 8, false},
      {5017, 106, 69, 87, 10, false},   {5018, 28, 88, 74, 8, false},    {5013, 106, 85, 135, 14, false},
      {5015, 14, 107, 57, 8, false},    {5014, 107, 106, 72, 10, false}, {21004, 14, 125, 87, 8, false},
      {1084, 106, 123, 108, 14, false}, {8000, 217, 123, 24, 14, false}, {21005, 14, 145, 56, 8, false},
      {1083, 106, 143, 44, 98, true},
  };
  const Place event[] = {
      {21006, 14, 13, 57, 8, false}, {1013, 107, 13, 83, 10, false},  {1014, 107, 28, 81, 10, false},
      {21007, 14, 51, 83, 8, false}, {25000, 107, 48, 49, 14, false}, {25001, 157, 48, 10, 14, false},
      {5019, 169, 49, 34, 47, true},
  };
  // The spans only refer to the two arrays above. The first number is both the tab to select and
  // the index into names.
  const std::pair<int, std::span<const Place>> pages[] = {{0, common}, {1, event}};
  // Object names of the page widgets. Both strings are also control ids in the first table;
  // findChild returns the match closest to the dialog, and a page sits above its controls.
  const char* names[] = {"25004", "25005"};
  for (const auto& [tab, places] : pages) {
    tabs->setCurrentIndex(tab);
    QWidget* page = dialog.findChild<QWidget*>(names[tab]);
    ASSERT_NE(page, nullptr) << names[tab];
    for (const Place& p : places) {
      SCOPED_TRACE(p.id);
      // Searched from the page, not the dialog, so that a control on the other page cannot match.
      QWidget* w = page->findChild<QWidget*>(QString::number(p.id));
      ASSERT_NE(w, nullptr);
      // Geometry is relative to the parent widget, so it compares directly with the dialog table's
      // coordinates.
      const QRect at = w->geometry();
      EXPECT_EQ(at.x(), gui::DluX(p.x));
      EXPECT_EQ(at.y(), gui::DluY(p.y));
      if (p.list) {
        EXPECT_GE(at.width(), gui::DluX(p.w));
      } else {
        EXPECT_EQ(at.width(), gui::DluX(p.w));
        EXPECT_EQ(at.height(), gui::DluY(p.h));
      }
    }
    EXPECT_GE(page->minimumWidth(), gui::DluX(tab == 0 ? 255 : 218));
    EXPECT_GE(page->minimumHeight(), gui::DluY(tab == 0 ? 183 : 77));
    platform::gui::testing::SaveScreenshot(&dialog, QStringLiteral("box-common-page-%1").arg(names[tab]));
  }
}

}  // namespace
}  // namespace tvbox
