// The pages of a printed diagram: how many, and where each one starts.
#include "gui/tvevconsole/core/print_layout.h"

#include <gtest/gtest.h>

#include "gui/tvevconsole/core/eve_driv_data.h"
#include "gui/tvevconsole/core/test_prompts.h"

namespace evconsole {
namespace {

TEST(PrintLayoutTest, PrinterScaleIsNeverBelowOne) {
  EXPECT_DOUBLE_EQ(PrinterScale(600, 96), 6.25);
  EXPECT_DOUBLE_EQ(PrinterScale(96, 600), 6.25);
  EXPECT_DOUBLE_EQ(PrinterScale(96, 96), 1);
  EXPECT_DOUBLE_EQ(PrinterScale(0, 96), 1);
}

TEST(PrintLayoutTest, PagesAndTheirOrigins) {
  struct Case {
    const char* what;
    Point extent;
    double sx, sy;
    int width, height;
    int count, cells_across, cells_down;
    std::vector<Point> origins;
  };
  const Case kCases[] = {
      {"fits on one page", {700, 500}, 1, 1, 1000, 800, 1, 12, 10, {{0, 0}}},
      // 1.5 pages wide: page 2 starts at the first cell page 1 could not hold.
      {"one and a half pages wide", {1440, 300}, 1, 1, 960, 800, 2, 12, 10, {{0, 0}, {960, 0}}},
      {"scaled, wide and tall",
       {1200, 800},
       6.25,
       6.25,
       4800,
       2400,
       6,
       9,
       4,
       {{0, 0}, {4500, 0}, {0, 2000}, {4500, 2000}, {0, 4000}, {4500, 4000}}},
      // Within the paper but past the last whole cell: a second page, not a cut box.
      {"past the last whole cell", {980, 100}, 1, 1, 1000, 800, 2, 12, 10, {{0, 0}, {960, 0}}},
      {"paper smaller than a cell", {100, 100}, 1, 1, 50, 50, 4, 1, 1, {{0, 0}, {80, 0}, {0, 80}, {80, 80}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const PrintPages p = LayOutPrintPages(c.extent, c.sx, c.sy, c.width, c.height);
    EXPECT_EQ(p.count, c.count);
    EXPECT_EQ(p.cells_across, c.cells_across);
    EXPECT_EQ(p.cells_down, c.cells_down);
    EXPECT_EQ(p.origins, c.origins);
    EXPECT_EQ(static_cast<int>(p.origins.size()), p.count);
  }
}

TEST(PrintLayoutTest, TheExtentIsTheFarthestBoxEdge) {
  RecordingPrompts prompts;
  CEveDrivData d(prompts, {});
  d.InitDefinition(nullptr, "", "");
  EXPECT_EQ(GetDiagramExtent(d), (Point{1, 1}));
  ASSERT_TRUE(d.AddBox(evdef::kEventBox, 2, {kCell * 3 + 20, 20}, "a", {}));
  ASSERT_TRUE(d.AddBox(evdef::kActionBox, 2, {20, kCell * 2 + 20}, "b", {}));
  EXPECT_EQ(GetDiagramExtent(d), (Point{kCell * 3 + 60, kCell * 2 + 60}));
}

}  // namespace
}  // namespace evconsole
