#include "platform/gui/list_selection.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace platform::gui {
namespace {

// Steps, space-separated: "c3" click row 3, "C3" Ctrl+click, "S3"
// Shift+click, "s"/"r" Shift down/up, "d"/"u" a key step down/up (with
// Shift held a range step), "R3" a refresh that leaves 3 rows, the
// selection and the current row as they were.
void Play(ListSelection& sel, const std::string& steps) {
  std::istringstream in(steps);
  std::string step;
  while (in >> step) {
    const int row = step.size() > 1 ? std::stoi(step.substr(1)) : 0;
    switch (step[0]) {
      case 'c': sel.Click(row, false, false); break;
      case 'C': sel.Click(row, true, false); break;
      case 'S': sel.Click(row, false, true); break;
      case 's': sel.ShiftPressed(); break;
      case 'r': sel.ShiftReleased(); break;
      case 'd':
      case 'u': {
        const int target = sel.current() + (step[0] == 'd' ? 1 : -1);
        if (sel.shift_held()) sel.ExtendStep(target);
        else sel.SelectOnly(target);
        break;
      }
      case 'R': {
        std::vector<bool> flags;
        for (int r = 1; r <= row; ++r) flags.push_back(sel.selected(r));
        sel.Sync(row, flags, sel.current());
        break;
      }
      default: FAIL() << "unknown step " << step;
    }
  }
}

std::vector<int> Chosen(const ListSelection& sel) {
  std::vector<int> out;
  for (int r = 1; r <= sel.rows(); ++r)
    if (sel.selected(r)) out.push_back(r);
  return out;
}

constexpr auto kShiftDown = AnchorRule::kShiftDown;
constexpr auto kFirstRange = AnchorRule::kFirstRange;

struct Case {
  AnchorRule rule;
  int rows;
  std::string steps;
  std::vector<int> selected;
  int current, anchor;
  bool extended;
};

TEST(ListSelection, ClicksKeysAndRefreshesByEachRule) {
  const Case cases[] = {
      // A plain click selects one row.
      {kShiftDown, 6, "c2 c4", {4}, 4, 0, false},
      {kFirstRange, 6, "c2 c4", {4}, 4, 0, false},
      // Ctrl toggles; the last one unselected leaves the first selected current.
      {kShiftDown, 6, "c2 C4 C2", {4}, 4, 0, true},
      {kFirstRange, 6, "c1 C2 C3 C2", {1, 3}, 2, 0, true},
      // Shift+click ranges from the current row.
      {kShiftDown, 6, "c2 S5 S1", {1, 2}, 1, 2, true},
      {kFirstRange, 6, "c2 S5 S1", {1, 2}, 1, 2, true},
      // With no current row: from row 1, or from the clicked row itself.
      {kShiftDown, 6, "S3", {1, 2, 3}, 3, 0, true},
      {kFirstRange, 6, "S3", {3}, 3, 3, true},
      // Shift let go between two ranges: a new anchor, or the first range's.
      {kShiftDown, 6, "c2 S4 r S6", {4, 5, 6}, 6, 4, true},
      {kFirstRange, 6, "c2 S4 r S6", {2, 3, 4, 5, 6}, 6, 2, true},
      // A plain click ends a multiple selection; the next range starts there.
      {kShiftDown, 8, "c2 S4 r c6 s S8", {6, 7, 8}, 8, 6, true},
      {kFirstRange, 8, "c2 S4 c6 s S8", {6, 7, 8}, 8, 6, true},
      // Shift held over key steps; a step back toward the anchor unselects.
      {kShiftDown, 6, "c3 s d d u", {3, 4}, 4, 3, true},
      {kFirstRange, 6, "c3 s d d u", {3, 4}, 4, 3, true},
      {kShiftDown, 6, "c3 s u u d", {2, 3}, 2, 3, true},
      // A plain key step ends the range.
      {kShiftDown, 6, "c3 s d d r d", {6}, 6, 3, false},
      // A refresh keeps what still exists: the current row and the anchor go
      // with their rows, the selection of the rest stays.
      {kShiftDown, 6, "c2 S5 R3", {2, 3}, 0, 2, true},
      {kFirstRange, 6, "c2 S5 R1", {}, 0, 0, false},
      {kShiftDown, 6, "c2 C3 R2", {2}, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.rule == kShiftDown ? "shift-down: " : "first-range: ") + c.steps);
    ListSelection sel(c.rule);
    sel.Sync(c.rows, {}, 0);
    Play(sel, c.steps);
    EXPECT_EQ(Chosen(sel), c.selected);
    EXPECT_EQ(sel.selected_count(), static_cast<int>(c.selected.size()));
    EXPECT_EQ(sel.current(), c.current);
    EXPECT_EQ(sel.anchor(), c.anchor);
    EXPECT_EQ(sel.extended(), c.extended);
  }
}

// A refresh hands over a selection the view restored by key: a plain click
// then unselects only the current row under the shift-down rule, every row
// under the first-range rule; an empty list hears Shift only by the latter.
TEST(ListSelection, PlainClickAfterARestoredSelectionAndShiftOnAnEmptyList) {
  ListSelection down(kShiftDown), first(kFirstRange);
  for (ListSelection* sel : {&down, &first}) {
    sel->Sync(5, {true, false, false, false, false}, 3);
    sel->Click(4, false, false);
  }
  EXPECT_EQ(Chosen(down), (std::vector<int>{1, 4}));
  EXPECT_EQ(Chosen(first), (std::vector<int>{4}));

  ListSelection empty_down(kShiftDown), empty_first(kFirstRange);
  empty_down.ShiftPressed();
  empty_first.ShiftPressed();
  EXPECT_FALSE(empty_down.shift_held());
  EXPECT_TRUE(empty_first.shift_held());
}

}  // namespace
}  // namespace platform::gui
