/*
 * Turns clicks and arrow keys into changes of a flag per row, a running count, a current row, an
 * anchor and two mode flags. Sync gives the list its size, so it must run before Click or Move can
 * do anything. Later flag changes go through Set or ClearAll, which keep the count in step.
 */
#include "planner/core/list_selection.h"

#include <algorithm>

namespace planner {

void ListSelection::Sync(int rows, const std::vector<bool>& selected, int current) {
  selected_.assign(std::size_t(std::max(rows, 0)), false);
  count_ = 0;
  for (int r = 1; r <= this->rows() && std::size_t(r - 1) < selected.size(); ++r) Set(r, selected[std::size_t(r - 1)]);
  current_ = current >= 1 && current <= this->rows() ? current : 0;
  if (anchor_ > this->rows()) anchor_ = 0;
  // A count of exactly one leaves multi_ as it was, so a single row reached by Ctrl+click keeps
  // its mode across a reload.
  if (count_ > 1) multi_ = true;
  if (count_ == 0) multi_ = false;
}

void ListSelection::Set(int row, bool on) {
  auto&& flag = selected_[std::size_t(row - 1)];
  // Without this return, setting a row twice would count it twice.
  if (flag == on) return;
  flag = on;
  count_ += on ? 1 : -1;
}

void ListSelection::ClearAll() {
  std::fill(selected_.begin(), selected_.end(), false);
  count_ = 0;
}

void ListSelection::Click(int row, bool ctrl, bool shift) {
  if (row < 1 || row > rows()) return;
  if (ctrl) {
    const bool on = !selected(row);
    Set(row, on);
    if (on) {
      current_ = row;
    } else if (count_ > 1) {
      current_ = row;
    } else {
      // At most one row is still selected here; it becomes current, or 0 if none is left.
      current_ = 0;
      for (int r = 1; r <= rows() && current_ == 0; ++r)
        if (selected(r)) current_ = r;
    }
    multi_ = true;
    shift_ = false;
    return;
  }
  if (shift) {
    ClearAll();
    if (anchor_ == 0) anchor_ = current_ != 0 ? current_ : row;
    for (int r = std::min(anchor_, row); r <= std::max(anchor_, row); ++r) Set(r, true);
    current_ = row;
    multi_ = true;
    return;
  }
  if (multi_) anchor_ = 0;
  ClearAll();
  Set(row, true);
  current_ = row;
  multi_ = false;
}

void ListSelection::ShiftPressed() {
  if (shift_) return;
  if (!multi_) anchor_ = current_;
  shift_ = true;
}

bool ListSelection::Move(int step, int top) {
  if (rows() == 0) return false;
  if (current_ == 0) {
    const int row = std::clamp(top, 1, rows());
    ClearAll();
    Set(row, true);
    current_ = row;
    multi_ = false;
    return true;
  }
  const int target = current_ + step;
  if (target < 1 || target > rows()) return false;
  if (shift_ && anchor_ == 0) anchor_ = current_;  // Shift was pressed with no current row
  if (!shift_) {
    ClearAll();
    Set(target, true);
    multi_ = false;
  } else {
    // With anchor 3 and current row 5, Up finds row 4 already selected, so row 5 is dropped and 4
    // becomes current.
    if (!selected(target)) Set(target, true);
    else if (current_ != anchor_) Set(current_, false);  // back toward the anchor
    multi_ = true;
  }
  current_ = target;
  return true;
}

}  // namespace planner
