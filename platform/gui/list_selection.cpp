/*
 * Tracks which rows are selected, along with the current row and the anchor a range grows from.
 * Sync rebuilds this state from the view, then clicks and key steps alter it through Set and
 * ClearAll, which keep count_ equal to the number of set flags. extended_ and shift_held_ carry
 * over between calls and, with the anchor rule, decide where the next range starts and what a
 * plain click clears.
 */
#include "platform/gui/list_selection.h"

#include <algorithm>

namespace platform::gui {

void ListSelection::Sync(int rows, const std::vector<bool>& selected, int current) {
  selected_.assign(static_cast<std::size_t>(std::max(rows, 0)), false);
  count_ = 0;
  for (int r = 1; r <= this->rows() && static_cast<std::size_t>(r - 1) < selected.size(); ++r)
    Set(r, selected[static_cast<std::size_t>(r - 1)]);
  current_ = current >= 1 && current <= this->rows() ? current : 0;
  if (anchor_ > this->rows()) anchor_ = 0;
  // With exactly one row left, extended_ keeps its value: rows 2 and 3 cut down to row 2 still
  // count as a multiple selection.
  if (count_ > 1) extended_ = true;
  if (count_ == 0) extended_ = false;
}

void ListSelection::Set(int row, bool on) {
  // vector<bool> yields a proxy, hence auto&&. The row must lie in 1..rows(), as it is not checked
  // here.
  auto&& flag = selected_[static_cast<std::size_t>(row - 1)];
  if (flag == on) return;
  flag = on;
  count_ += on ? 1 : -1;
}

void ListSelection::ClearAll() {
  std::fill(selected_.begin(), selected_.end(), false);
  count_ = 0;
}

void ListSelection::SelectOnly(int row) {
  ClearAll();
  Set(row, true);
  current_ = row;
  extended_ = false;
}

void ListSelection::Click(int row, bool ctrl, bool shift) {
  if (row < 1 || row > rows()) return;
  if (ctrl) {
    if (selected(row)) {
      Set(row, false);
      // count_ is already lowered: taking 2 from {1, 2, 3} leaves two rows, so 2 stays current
      // though unselected; taking 2 from {2, 4} makes 4 current.
      if (count_ > 1) {
        current_ = row;
      } else {
        current_ = 0;
        for (int r = 1; r <= rows() && current_ == 0; ++r)
          if (selected(r)) current_ = r;
      }
    } else {
      Set(row, true);
      current_ = row;
    }
    extended_ = true;
    shift_held_ = false;
    return;
  }
  if (shift) {
    ClearAll();
    int from = 1;
    if (rule_ == AnchorRule::kShiftDown) {
      if (!shift_held_) {
        anchor_ = current_;
        shift_held_ = true;
      }
      if (anchor_ != 0) from = anchor_;
    } else {
      if (anchor_ == 0) anchor_ = current_ != 0 ? current_ : row;
      from = anchor_;
    }
    for (int r = std::min(from, row); r <= std::max(from, row); ++r) Set(r, true);
    current_ = row;
    extended_ = true;
    return;
  }
  if (rule_ == AnchorRule::kShiftDown) {
    if (extended_) {
      ClearAll();
      shift_held_ = false;
    }
    // Rows other than the current one survive: with row 1 selected and row 3 current, a click on 4
    // leaves {1, 4}.
    if (current_ != 0) Set(current_, false);
  } else {
    if (extended_) anchor_ = 0;
    ClearAll();
  }
  Set(row, true);
  current_ = row;
  extended_ = false;
}

void ListSelection::ShiftPressed() {
  if (shift_held_ || (rule_ == AnchorRule::kShiftDown && rows() == 0)) return;
  if (!extended_) anchor_ = current_;
  shift_held_ = true;
}

void ListSelection::ExtendStep(int target) {
  // From anchor 3 with 3 to 5 selected and 5 current, a step to 4 unselects 5. The anchor row
  // itself is never unselected by leaving it.
  if (selected(target) && target != current_) {
    if (current_ != anchor_) Set(current_, false);  // back toward the anchor
  } else {
    Set(target, true);
  }
  current_ = target;
  extended_ = true;
}

}  // namespace platform::gui
