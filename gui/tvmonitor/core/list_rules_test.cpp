// The job lists' own selection and scroll rules as a table of cases: each
// case plays its steps on a list of 30 entries in a window of 10 full
// rows, then compares the selected entries, the current and top entries
// and the anchor.
#include "gui/tvmonitor/core/list_rules.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace monitor {
namespace {

constexpr int kEntries = 30;
// The expected numbers below rest on these two constants: a page key moves by 9, a page of the bar
// by 5. Changing either means working out the tables again.
constexpr int kRows = 10;

// Steps, space-separated: "c3" click entry 3, "C3" Ctrl+click, "S3"
// Shift+click; "s"/"r" Shift pressed/released; "u"/"d" Up/Down, "U"/"D"
// with Shift held; "p"/"n" PageUp/PageDown, "P"/"N" with Shift held; the
// scroll bar: "t5" thumb at entry 5, "b"/"B" a page down/up, "e" the end,
// "l"/"L" a line down/up.
void Play(ListRules& r, const std::string& steps) {
  std::istringstream in(steps);
  std::string step;
  while (in >> step) {
    // The number matters only to the clicks and the thumb; a step without one gets 0.
    const int n = step.size() > 1 ? std::stoi(step.substr(1)) : 0;
    switch (step[0]) {
      case 'c': r.Click(n, false, false); break;
      case 'C': r.Click(n, true, false); break;
      case 'S': r.Click(n, false, true); break;
      case 's': r.ShiftPressed(); break;
      case 'r': r.ShiftReleased(); break;
      case 'u': r.Move(ListKey::kUp, false, kRows); break;
      case 'd': r.Move(ListKey::kDown, false, kRows); break;
      // No "s" is needed before this: Move presses Shift itself when it is not yet held. It then
      // stays held until "r", so further steps extend from the same anchor.
      case 'U': r.Move(ListKey::kUp, true, kRows); break;
      case 'D': r.Move(ListKey::kDown, true, kRows); break;
      case 'p': r.Move(ListKey::kPageUp, false, kRows); break;
      case 'n': r.Move(ListKey::kPageDown, false, kRows); break;
      case 'P': r.Move(ListKey::kPageUp, true, kRows); break;
      case 'N': r.Move(ListKey::kPageDown, true, kRows); break;
      case 't': r.Scroll(ListScroll::kThumb, kRows, n); break;
      case 'b': r.Scroll(ListScroll::kPageDown, kRows); break;
      case 'B': r.Scroll(ListScroll::kPageUp, kRows); break;
      case 'e': r.Scroll(ListScroll::kBottom, kRows); break;
      case 'l': r.Scroll(ListScroll::kLineDown, kRows); break;
      case 'L': r.Scroll(ListScroll::kLineUp, kRows); break;
      // FAIL returns from Play alone, so the caller still runs its comparisons on the half-played
      // list.
      default: FAIL() << "unknown step " << step;
    }
  }
}

// Reads the flags in list order, so the result does not depend on the order of the clicks and can
// be compared with Range directly.
std::vector<int> Chosen(const ListRules& r) {
  std::vector<int> out;
  for (int e = 1; e <= r.entries(); ++e)
    if (r.selected(e)) out.push_back(e);
  return out;
}

// Both ends are included; a start past the end gives an empty list.
std::vector<int> Range(int from, int to) {
  std::vector<int> out;
  for (int e = from; e <= to; ++e) out.push_back(e);
  return out;
}

TEST(ListRules, KeysClicksAndTheScrollBarFollowTheListsRules) {
  struct Case {
    const char* what;
    const char* steps;
    std::vector<int> selected;
    // 0 stands for none. The current entry need not be selected, as after a Ctrl+click that takes
    // it off, and an anchor outlives both the release of Shift and a later plain click.
    int current, top, anchor;
  };
  // Two traces with V 10. "t20 c25 p" aims at 25 - 9 = 16, above the window, so the top also goes
  // back by 9, to 11. "t20 c25 N P" first runs to 30, the end of the list, with the top at 29,
  // then back to 21 with the top at 20; the entries 21 to 30 stay selected, while the anchor is
  // still 25.
  const Case kCases[] = {
      // The mouse.
      {"a plain click selects one entry", "c2 c5", {5}, 5, 1, 0},
      {"Ctrl+click adds an entry and makes it current", "c2 C4", {2, 4}, 4, 1, 0},
      {"Ctrl+click off leaving one: that one is current", "c2 C4 C4", {2}, 2, 1, 0},
      {"Ctrl+click off leaving several: the clicked entry stays current", "c1 C2 C3 C2", {1, 3}, 2, 1, 0},
      {"Shift+click selects from the anchor", "c2 s S5", Range(2, 5), 5, 1, 2},
      {"Shift+click back over the anchor", "c4 s S6 S2", Range(2, 4), 2, 1, 4},
      {"Shift+click before any entry was current: from entry 1", "s S4", Range(1, 4), 4, 1, 0},
      {"Shift+click without the key seen: the current entry anchors", "c3 S1", Range(1, 3), 1, 1, 3},
      {"after Ctrl+click the Shift key keeps the old anchor", "c2 s S3 r C6 s S8", Range(2, 8), 8, 1, 2},
      {"a plain click after a range selects one entry", "c2 s S5 r c7", {7}, 7, 1, 2},
      // Up and Down.
      {"Down moves by one entry", "c2 d", {3}, 3, 1, 0},
      {"Down onto the last full row scrolls by one", "c9 d", {10}, 10, 2, 0},
      {"Up on the first entry at the list's top does nothing", "c1 u", {1}, 1, 1, 0},
      {"Up above the window scrolls to the target", "t10 c10 u", {9}, 9, 9, 0},
      {"Down on the last entry at the last full row makes it the top row", "t21 c30 d", {30}, 30, 30, 0},
      {"no current entry: Down takes the window's top entry", "t4 d", {4}, 4, 4, 0},
      {"Shift+Down extends", "c2 D D", Range(2, 4), 4, 1, 2},
      {"Shift+Up back toward the anchor shrinks", "c2 D D U", {2, 3}, 3, 1, 2},
      {"Shift+Up past the anchor extends the other way", "c3 D U U U", Range(1, 3), 1, 1, 3},
      {"a plain Down after Shift selects one entry", "c2 D r d", {4}, 4, 1, 2},
      // PageUp and PageDown.
      {"PageDown moves by V - 1 entries", "c1 n", {10}, 10, 10, 0},
      {"Shift+PageDown selects every entry passed over", "c1 N", Range(1, 10), 10, 10, 1},
      {"Shift+PageUp after Shift+PageDown keeps what was passed over", "t20 c25 N P", Range(21, 30), 21, 20, 25},
      {"Shift+PageUp to near the list's start keeps the entry's row", "t5 c7 N P", Range(3, 16), 3, 1, 7},
      {"PageDown on the last entry does nothing", "t21 c30 n", {30}, 30, 21, 0},
      {"PageDown from an entry outside the window starts at its top entry", "c2 t15 n", {15}, 15, 15, 0},
      {"PageUp moves by V - 1 entries", "t20 c25 p", {16}, 16, 11, 0},
      {"PageUp near the list's start keeps the entry's row", "t5 c7 p", {3}, 3, 1, 0},
      {"PageUp on the first entry does nothing", "c1 p", {1}, 1, 1, 0},
      // The scroll bar moves the window, not the selection.
      {"a page of the bar is half a window", "c2 b", {2}, 2, 6, 0},
      {"a page up of the bar stops at entry 1", "t3 B", {}, 0, 1, 0},
      {"the bar's end brings the last entry to the top row", "e", {}, 0, 30, 0},
      {"a line down of the bar stops at the last entry", "e l", {}, 0, 30, 0},
      {"a line up of the bar", "t8 L", {}, 0, 7, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.steps);
    ListRules r;
    // Each case starts from a fresh object with nothing selected and no current entry, so "t4 d"
    // has to take the top entry instead of moving from one.
    r.Sync(kEntries, {}, 0, 1);
    Play(r, c.steps);
    EXPECT_EQ(Chosen(r), c.selected);
    // The count is compared on its own, so that it cannot drift from the flags read above.
    EXPECT_EQ(r.selected_count(), static_cast<int>(c.selected.size()));
    EXPECT_EQ(r.current(), c.current);
    EXPECT_EQ(r.top(), c.top);
    EXPECT_EQ(r.anchor(), c.anchor);
  }
}

// First a table for the top entry and the bar after a change, then one list that shrinks and
// finally empties while its selection state is carried along.
TEST(ListRules, AChangedListKeepsItsPlaceOrFollowsItsEnd) {
  struct Case {
    const char* what;
    int entries, top;
    bool follow_end;
    int want_top;
    bool bar;
  };
  // With the end followed, 10 entries give top 10 - 9 + 1 = 2, so even a list that just fills the
  // window scrolls by one. Nine entries are fewer than the rows and go back to top 1, whatever the
  // top was.
  const Case kCases[] = {
      {"fewer entries than rows: from the top, no bar", 9, 4, false, 1, false},
      {"a window's worth of entries has the bar", 10, 1, false, 1, true},
      {"the top entry kept", 30, 12, false, 12, true},
      {"the top entry held within the list", 30, 40, false, 30, true},
      {"the end followed: the last nine entries above one empty row", 30, 1, true, 22, true},
      {"the end of a window's worth", 10, 1, true, 2, true},
      {"the end of fewer entries than rows", 9, 1, true, 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ListRules r;
    // Sync already holds a top of 40 down to 30, so that case covers both calls.
    r.Sync(c.entries, {}, 0, c.top);
    r.ResetScroll(kRows, c.follow_end);
    EXPECT_EQ(r.top(), c.want_top);
    // Asked after ResetScroll, because the bar also depends on the top: nine entries at top 4
    // would still show it.
    EXPECT_EQ(r.BarShown(kRows), c.bar);
  }
  // A cycle that drops entries keeps the selection the view restored and
  // forgets an anchor past the list's end.
  ListRules r;
  r.Sync(kEntries, {}, 0, 1);
  // Shift goes down on entry 20, which becomes the anchor; the click then selects 20 to 25 and
  // marks the selection as extended.
  Play(r, "c20 s S25 r");
  std::vector<bool> kept(12, false);
  // The vector counts from 0, so these are the entries 11 and 12.
  kept[10] = kept[11] = true;
  // Anchor 20 lies past the new end of 12 and falls back to 0.
  r.Sync(12, kept, 12, 5);
  EXPECT_EQ(Chosen(r), (std::vector<int>{11, 12}));
  EXPECT_EQ(r.anchor(), 0);
  // The flag outlives the anchor, so the next plain key step still takes the extended path in
  // Move.
  EXPECT_TRUE(r.extended());
  // Entry 12 is current here, yet pressing Shift does not make it the anchor; otherwise the range
  // would be 9 to 12.
  Play(r, "s S9");
  EXPECT_EQ(Chosen(r), Range(1, 9)) << "no anchor left: the range starts at entry 1";
  // With no entries both calls return before they work out a target or a top entry.
  r.Sync(0, {}, 0, 1);
  EXPECT_FALSE(r.Move(ListKey::kDown, false, kRows)) << "an empty list ignores the keys";
  EXPECT_FALSE(r.Scroll(ListScroll::kPageDown, kRows));
}

}  // namespace
}  // namespace monitor
