// The selection and scrolling of a job or queue list window by the lists'
// own rules, without widgets: entries are 1-based (0 is "none"), `top` is
// the entry in the first row of the window and `rows` the number of full
// rows the window shows (V).
//
// - A plain click selects one entry, Ctrl+click toggles one, Shift+click
//   selects from the anchor (the current entry when Shift went down, entry
//   1 when there was none) to the clicked entry.
// - Up and Down move by one entry, PageUp and PageDown by V - 1; with
//   Shift held the entries passed over are selected (Up/Down back toward
//   the anchor unselect again). A page step from an entry outside the
//   window starts over at the window's top entry. Down on the last entry at
//   or below the last full row brings it to the top row.
// - The scroll bar moves the window by one entry or by half a window (V/2)
//   and lets the last entry become the top row.
#pragma once

#include <vector>

namespace monitor {

enum class ListKey { kUp, kDown, kPageUp, kPageDown };
enum class ListScroll { kLineUp, kLineDown, kPageUp, kPageDown, kThumb, kTop, kBottom };

class ListRules {
 public:
  // The list as the view holds it now (a cycle may have changed it): the
  // entries, their selection, the current entry and the top entry. The
  // anchor and the flags are kept while their entries exist.
  void Sync(int entries, const std::vector<bool>& selected, int current, int top);

  void Click(int entry, bool ctrl, bool shift);
  // The Shift key went down (with entries: the anchor becomes the current
  // entry unless an extended selection is under way) or up.
  void ShiftPressed();
  void ShiftReleased() { shift_held_ = false; }
  // A move by the keys; shift: Shift is held. False when nothing changed.
  bool Move(ListKey key, bool shift, int rows);
  // The vertical scroll bar; thumb: the thumb's entry for kThumb. False
  // when the top entry stayed.
  bool Scroll(ListScroll code, int rows, int thumb = 0);
  // After the list changed: the top entry held within the list, or with
  // follow_end the last entries shown above one empty row.
  void ResetScroll(int rows, bool follow_end);
  // Whether the window needs its vertical bar (whose range lets the last
  // entry become the top row).
  bool BarShown(int rows) const;

  int entries() const { return static_cast<int>(selected_.size()); }
  bool selected(int entry) const {
    return entry >= 1 && entry <= entries() && selected_[static_cast<std::size_t>(entry - 1)];
  }
  int selected_count() const { return count_; }
  int current() const { return current_; }
  int top() const { return top_; }
  int anchor() const { return anchor_; }
  bool extended() const { return extended_; }
  bool shift_held() const { return shift_held_; }

 private:
  void Set(int entry, bool on);
  void ClearAll();
  std::vector<bool> selected_;
  int count_ = 0, current_ = 0, top_ = 1, anchor_ = 0;
  bool extended_ = false, shift_held_ = false;
};

}  // namespace monitor
