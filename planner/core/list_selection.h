// The selection of a schedule list, by the list's own rules: a plain click
// or a plain Up/Down selects one row, Ctrl+click toggles a row, Shift+click
// and Shift+Up/Down select from the anchor to the current row. Rows are
// 1-based; row 0 is "none".
#pragma once

#include <vector>

namespace planner {

class ListSelection {
 public:
  // The list's rows and selection as the view holds them (after a reload
  // the view restores the selection by key): the current row and the
  // anchor are kept when they still exist.
  void Sync(int rows, const std::vector<bool>& selected, int current);

  void Click(int row, bool ctrl, bool shift);
  // The Shift key pressed (the anchor is taken from the current row unless
  // a multiple selection is under way) and released.
  void ShiftPressed();
  void ShiftReleased() { shift_ = false; }
  // Up (-1) or Down (+1) from the current row; with no current row the
  // given top row becomes current and selected. False when nothing moved.
  bool Move(int step, int top);

  int rows() const { return int(selected_.size()); }
  bool selected(int row) const { return row >= 1 && row <= rows() && selected_[std::size_t(row - 1)]; }
  int selected_count() const { return count_; }
  int current() const { return current_; }
  int anchor() const { return anchor_; }
  bool multi() const { return multi_; }
  bool shift() const { return shift_; }

 private:
  void Set(int row, bool on);
  void ClearAll();
  std::vector<bool> selected_;
  int count_ = 0, current_ = 0, anchor_ = 0;
  bool multi_ = false, shift_ = false;
};

}  // namespace planner
