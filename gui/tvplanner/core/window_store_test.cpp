// The stored MDI windows: texts read back, the reopening order, windows
// whose values are damaged left out, and a new save replacing the old one.
#include "gui/tvplanner/core/window_store.h"

#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "tests/support/machine_root.h"

namespace planner {
namespace {

// For the tests that reach the registry. The reopening test expects no saved windows at its start,
// so nothing may carry over from another test. The text tests need no fixture.
class WindowStoreTest : public tvtest::MachineRootTest {};

SavedWindow Window(int kind, int left, long state = 0, std::uint32_t date = 0, int weekday = 0) {
  SavedWindow w;
  w.kind = kind;
  // left and top differ by one, so swapping them in the text or the parser would show.
  w.left = left, w.top = left + 1, w.width = 640, w.height = 300;
  w.state = state;
  w.date = date;
  w.weekday = weekday;
  return w;
}

TEST(WindowTextsTest, SizeAndInfoReadBack) {
  const SavedWindow day = Window(kWindowDateList, -4, kWindowMaximised, 2026u << 16 | 12u << 8 | 16u, 3);
  EXPECT_EQ(WindowSizeText(day), "-4,-3,640,300,16777216");
  EXPECT_EQ(WindowInfoText(day), "DAY:2026,12,16,3");
  EXPECT_EQ(WindowInfoText(Window(kWindowAllList, 0)), "ALL:0,0,0,0");
  EXPECT_EQ(WindowInfoText(Window(kWindowEventList, 0)), "EVT:0,0,0,0");
  EXPECT_EQ(WindowInfoText(Window(7, 0)), "OTR:0,0,0,0");
  SavedWindow back;
  // Set by hand, as neither parser fills in the kind and the comparison below covers every field.
  back.kind = kWindowDateList;
  ASSERT_TRUE(ParseWindowSize(WindowSizeText(day), &back));
  ASSERT_TRUE(ParseWindowInfo(WindowInfoText(day), &back));
  EXPECT_EQ(back, day);
  // Refused are the empty text, one number too few, one too many and a letter in the last place.
  for (const char* bad : {"", "1,2,3,4", "1,2,3,4,5,6", "1,2,3,4,x"}) EXPECT_FALSE(ParseWindowSize(bad, &back)) << bad;
  // In turn: another kind's prefix, month 13, too few numbers, and day 0.
  for (const char* bad : {"ALL:0,0,0,0", "DAY:2026,13,1,0", "DAY:2026,12", "DAY:2026,12,0,1"})
    EXPECT_FALSE(ParseWindowInfo(bad, &back)) << bad;
}

TEST_F(WindowStoreTest, WindowsReopenBottomFirstAndANewSaveReplacesTheOld) {
  EXPECT_TRUE(LoadWindows().empty()) << "nothing saved yet";
  const std::vector<SavedWindow> first = {
      Window(kWindowAllList, 10), Window(kWindowDateList, 20, 0, 2027u << 16 | 1u << 8 | 4u, 1),
      Window(kWindowDateList, 30, kWindowMinimised, 2027u << 16 | 1u << 8 | 5u, 2), Window(kWindowEventList, 40)};
  ASSERT_TRUE(SaveWindows(first));
  const std::vector<SavedWindow> back = LoadWindows();
  ASSERT_EQ(back.size(), first.size());
  // Saved topmost first, loaded bottom first: back[0] has to be first[3], the event list at 40.
  for (std::size_t k = 0; k < first.size(); ++k) EXPECT_EQ(back[k], first[first.size() - 1 - k]) << k;
  // Fewer windows the next time: none of the old ones comes back.
  ASSERT_TRUE(SaveWindows({Window(kWindowEventList, 50)}));
  const std::vector<SavedWindow> second = LoadWindows();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].left, 50);
  // LoadWindows alone would not notice a leftover, since Num is now 1; so the subkey of the old
  // second window is looked up directly.
  platform::RegKey old;
  EXPECT_NE(old.Open(platform::RegRoot::CurrentUser, "Software\\Halvik\\TAVO\\tvplanner\\MDIInfo\\2"), 0u);
}

TEST_F(WindowStoreTest, AWindowWithDamagedValuesIsLeftOut) {
  ASSERT_TRUE(SaveWindows({Window(kWindowAllList, 1), Window(kWindowDateList, 2, 0, 2027u << 16 | 2u << 8 | 1u, 1),
                           Window(kWindowEventList, 3)}));
  platform::RegKey key;
  ASSERT_EQ(
      key.Open(platform::RegRoot::CurrentUser, "Software\\Halvik\\TAVO\\tvplanner\\MDIInfo", platform::KEY_ALL_ACCESS),
      0u);
  platform::RegKey one, two;
  ASSERT_EQ(one.Open(key, "1", platform::KEY_ALL_ACCESS), 0u);
  // Num stays 3, so loading still visits this subkey and has to skip it by itself.
  ASSERT_EQ(one.DeleteValue("FLG"), 0u);  // no kind
  ASSERT_EQ(two.Open(key, "2", platform::KEY_ALL_ACCESS), 0u);
  // SIZE and FLG are untouched here, so only the unreadable day can cause the window to be left
  // out.
  ASSERT_EQ(two.SetString("INFO", "DAY:garbage"), 0u);  // a date list without its day
  const std::vector<SavedWindow> back = LoadWindows();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].kind, kWindowEventList);
}

}  // namespace
}  // namespace planner
