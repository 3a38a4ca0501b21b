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
// The selection is the GUI layer's (platform/gui/list_selection.h) with the
// anchor taken where Shift went down; this class adds the keys' and the
// scroll bar's rules.
#pragma once

#include <vector>

#include "platform/gui/list_selection.h"

namespace monitor {

enum class ListKey { kUp, kDown, kPageUp, kPageDown };
enum class ListScroll { kLineUp, kLineDown, kPageUp, kPageDown, kThumb, kTop, kBottom };

class ListRules : public platform::gui::ListSelection {
 public:
  ListRules() : platform::gui::ListSelection(platform::gui::AnchorRule::kShiftDown) {}

  // The list as the view holds it now (a cycle may have changed it): the
  // entries, their selection, the current entry and the top entry. The
  // anchor and the flags are kept while their entries exist.
  void Sync(int entries, const std::vector<bool>& selected, int current, int top);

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

  int entries() const { return this->rows(); }
  int top() const { return top_; }

 private:
  int top_ = 1;
};

}  // namespace monitor
