/*
 * Drives the list selection with short scripts of clicks and key steps and checks what comes out.
 * Play turns a script into calls, and Chosen reads the selection back as row numbers. The first
 * test runs a table of scripts, each on a new list of six rows with nothing selected. The second
 * carries one selection through reloads with fewer rows, so its steps depend on the state left by
 * the ones before.
 */
#include "gui/tvplanner/core/list_selection.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace planner {
namespace {

// Steps, space-separated: "c3" click row 3, "C3" Ctrl+click, "S3"
// Shift+click, "s"/"r" Shift pressed/released, "u"/"d" Up/Down (with
// the list's top row at 1), "t3" Up with no current row and top row 3.
void Play(ListSelection& sel, const std::string& steps) {
  std::istringstream in(steps);
  std::string step;
  while (in >> step) {
    // A step without digits, such as "d", gets row 0, which the key steps do not use.
    const int row = step.size() > 1 ? std::stoi(step.substr(1)) : 0;
    switch (step[0]) {
      case 'c': sel.Click(row, false, false); break;
      case 'C': sel.Click(row, true, false); break;
      case 'S': sel.Click(row, false, true); break;
      case 's': sel.ShiftPressed(); break;
      case 'r': sel.ShiftReleased(); break;
      case 'u': sel.Move(-1, 1); break;
      case 'd': sel.Move(+1, 1); break;
      case 't': sel.Move(-1, row); break;
      // FAIL() returns from the enclosing function, which is why Play has to return void.
      default: FAIL() << "unknown step " << step;
    }
  }
}

// Rows come out in ascending order whatever order they were selected in, so the expected vectors
// must be ascending too.
std::vector<int> Chosen(const ListSelection& sel) {
  std::vector<int> out;
  for (int r = 1; r <= sel.rows(); ++r)
    if (sel.selected(r)) out.push_back(r);
  return out;
}

TEST(ListSelection, MouseAndKeyboardFollowTheAnchorRules) {
  struct Case {
    const char* what;
    const char* steps;
    std::vector<int> selected;
    int current, anchor;
    bool multi;
  };
  const Case cases[] = {
      {"a plain click selects one row", "c2 c5", {5}, 5, 0, false},
      {"Ctrl+click adds a row and makes it current", "c2 C4", {2, 4}, 4, 0, true},
      {"Ctrl+click off leaving one row: that row is current", "c2 C4 C4", {2}, 2, 0, true},
      {"Ctrl+click off leaving several: the clicked row is current", "c1 C2 C3 C2", {1, 3}, 2, 0, true},
      {"Ctrl+click on the only selected row leaves none", "c2 C2", {}, 0, 0, true},
      {"Shift+click selects from the anchor", "c2 s S5", {2, 3, 4, 5}, 5, 2, true},
      {"a second Shift+click reaches back over the anchor", "c2 s S5 S1", {1, 2}, 1, 2, true},
      {"Shift released and pressed again keeps the anchor", "c2 s S5 r s S4", {2, 3, 4}, 4, 2, true},
      {"Shift+click without the key seen: the current row anchors", "c3 S1", {1, 2, 3}, 1, 3, true},
      {"a plain click after a multiple selection drops the anchor", "c2 s S4 r c5 S6", {5, 6}, 6, 5, true},
      {"after Ctrl the Shift key keeps no anchor: the current row anchors", "c1 C4 s S6", {4, 5, 6}, 6, 4, true},
      {"Shift+Down extends", "c2 s d d", {2, 3, 4}, 4, 2, true},
      {"Shift+Up back toward the anchor shrinks", "c2 s d d u", {2, 3}, 3, 2, true},
      {"Shift+Up past the anchor extends the other way", "c3 s d u u u", {1, 2, 3}, 1, 3, true},
      {"a plain Down after Shift selects one row", "c2 s d r d", {4}, 4, 2, false},
      {"Down on the last row selects nothing new", "c6 d", {6}, 6, 0, false},
      {"Up on the first row does nothing", "c1 u", {1}, 1, 0, false},
      {"no current row: the top row becomes current", "t3", {3}, 3, 0, false},
      {"Shift with no current row: the next step anchors", "s t3 d", {3, 4}, 4, 3, true},
  };
  for (const Case& c : cases) {
    // Puts the case's text and script into each failure message, since all the cases share the
    // same expectations.
    SCOPED_TRACE(std::string(c.what) + ": " + c.steps);
    ListSelection sel;
    // A new list per case: no flags, current row 0 and no anchor left from the case before.
    sel.Sync(6, {}, 0);
    Play(sel, c.steps);
    EXPECT_EQ(Chosen(sel), c.selected);
    EXPECT_EQ(sel.selected_count(), int(c.selected.size()));
    EXPECT_EQ(sel.current(), c.current);
    EXPECT_EQ(sel.anchor(), c.anchor);
    EXPECT_EQ(sel.multi(), c.multi);
  }
}

TEST(ListSelection, AReloadKeepsWhatStillExists) {
  ListSelection sel;
  sel.Sync(6, {}, 0);
  // The script ends with Shift still down and the anchor on row 2, which the reload below has to
  // keep for "S1" to give rows 1 and 2.
  Play(sel, "c2 s S5");
  // Fewer rows come back with the view's restored selection.
  sel.Sync(3, {false, true, true}, 3);
  EXPECT_EQ(Chosen(sel), (std::vector<int>{2, 3}));
  EXPECT_EQ(sel.anchor(), 2);
  EXPECT_TRUE(sel.multi());
  Play(sel, "S1");
  EXPECT_EQ(Chosen(sel), (std::vector<int>{1, 2}));
  // The anchor row gone, the current row anchors the next Shift+click;
  // clicks beyond the last row are ignored.
  sel.Sync(1, {true}, 1);
  // Row 4 lies beyond the single row left, so "c4" changes nothing and "S1" selects the range from
  // row 1 to row 1.
  Play(sel, "c4 S1");
  EXPECT_EQ(Chosen(sel), (std::vector<int>{1}));
  EXPECT_EQ(sel.current(), 1);
}

}  // namespace
}  // namespace planner
