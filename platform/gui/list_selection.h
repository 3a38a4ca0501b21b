// The selection of the rows of a list or tree by the lists' own rules,
// without widgets: rows are 1-based (0 is "none"). The view hands over what
// it holds after a refresh (Sync keeps the current row and the anchor while
// their rows exist), feeds clicks and keys in, and shows the result.
//
// - A plain click selects one row, Ctrl+click toggles one (the clicked row
//   stays current while several are selected; else the first selected).
// - Shift+click selects from the anchor to the clicked row; where the
//   anchor lies is the list's rule (AnchorRule).
// - A key step with Shift held selects the row stepped onto; a step back
//   toward the anchor unselects the row left.
#pragma once

#include <cstddef>
#include <vector>

namespace platform::gui {

enum class AnchorRule {
  // The anchor is the current row when Shift went down (Shift held by
  // clicks alone takes it at the first Shift+click); with none the range
  // starts at row 1. A plain click unselects only the current row unless
  // several are selected, and ends the Shift hold; an empty list ignores
  // Shift going down.
  kShiftDown,
  // The anchor is set by the first range (the current row, else the
  // clicked one) and kept until a plain click ends a multiple selection; a
  // plain click clears every row.
  kFirstRange,
};

class ListSelection {
 public:
  explicit ListSelection(AnchorRule rule = AnchorRule::kShiftDown) : rule_(rule) {}

  // The rows and their selection as the view holds them now.
  void Sync(int rows, const std::vector<bool>& selected, int current);

  void Click(int row, bool ctrl, bool shift);
  // The Shift key went down (the anchor becomes the current row unless a
  // multiple selection is under way) or up.
  void ShiftPressed();
  void ShiftReleased() { shift_held_ = false; }
  // A step of the keys onto target with Shift held: target joins the
  // selection, or the row left unselects when target was selected already
  // (back toward the anchor). target becomes current.
  void ExtendStep(int target);

  // Primitives for a list's own key rules (page steps, scrolling).
  void Set(int row, bool on);
  void ClearAll();
  // Only row selected and current; ends a multiple selection.
  void SelectOnly(int row);
  void set_current(int row) { current_ = row; }
  void set_anchor(int row) { anchor_ = row; }
  void set_extended(bool on) { extended_ = on; }

  int rows() const { return static_cast<int>(selected_.size()); }
  bool selected(int row) const { return row >= 1 && row <= rows() && selected_[static_cast<std::size_t>(row - 1)]; }
  int selected_count() const { return count_; }
  int current() const { return current_; }
  int anchor() const { return anchor_; }
  bool extended() const { return extended_; }  // a multiple selection is under way
  bool shift_held() const { return shift_held_; }

 private:
  AnchorRule rule_;
  std::vector<bool> selected_;
  int count_ = 0, current_ = 0, anchor_ = 0;
  bool extended_ = false, shift_held_ = false;
};

}  // namespace platform::gui
