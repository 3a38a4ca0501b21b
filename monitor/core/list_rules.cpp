/*
 * Tracks the selection, current entry, anchor and top row of a list as plain numbers and flags.
 * Sync loads the view's state first; clicks, keys and scrolling then change it, and the view can
 * read the result back. Selection changes go through Set and ClearAll, which keep count_ equal to
 * the number of selected entries. extended_ and shift_held_ carry over between events and decide
 * whether the next one replaces the selection or moves the anchor.
 */
#include "monitor/core/list_rules.h"

#include <algorithm>

namespace monitor {

void ListRules::Sync(int entries, const std::vector<bool>& selected, int current, int top) {
  // All flags start cleared with count_ at 0, so Set recounts from scratch. Entries beyond the end
  // of a shorter selected vector stay unselected.
  selected_.assign(static_cast<std::size_t>(std::max(entries, 0)), false);
  count_ = 0;
  for (int e = 1; e <= this->entries() && static_cast<std::size_t>(e - 1) < selected.size(); ++e)
    Set(e, selected[static_cast<std::size_t>(e - 1)]);
  current_ = current >= 1 && current <= this->entries() ? current : 0;
  // The top entry is at least 1 even in an empty list.
  top_ = std::clamp(top, 1, std::max(1, this->entries()));
  if (anchor_ > this->entries()) anchor_ = 0;
  // With exactly one entry selected, extended_ keeps its earlier value, since the selection alone
  // does not tell how it was made.
  if (count_ > 1) extended_ = true;
  if (count_ == 0) extended_ = false;
}

// The entry must lie within 1 to entries(); there is no check here. Setting a flag to the value it
// has returns early, so count_ is not changed twice.
void ListRules::Set(int entry, bool on) {
  auto&& flag = selected_[static_cast<std::size_t>(entry - 1)];
  if (flag == on) return;
  flag = on;
  count_ += on ? 1 : -1;
}

void ListRules::ClearAll() {
  std::fill(selected_.begin(), selected_.end(), false);
  count_ = 0;
}

void ListRules::Click(int entry, bool ctrl, bool shift) {
  if (entry < 1 || entry > entries()) return;
  if (ctrl) {
    if (selected(entry)) {
      Set(entry, false);
      // Several still selected: the clicked entry stays current; else the
      // first selected one (none left: no current entry).
      if (count_ > 1) {
        current_ = entry;
      } else {
        current_ = 0;
        for (int e = 1; e <= entries() && current_ == 0; ++e)
          if (selected(e)) current_ = e;
      }
    } else {
      Set(entry, true);
      current_ = entry;
    }
    extended_ = true;
    shift_held_ = false;
    return;
  }
  if (shift) {
    ClearAll();
    // The anchor is fixed at the first Shift+click and reused while Shift is held. From current
    // entry 3, a click on 6 selects 3 to 6; a further click on 2 selects 2 to 3.
    if (!shift_held_) {
      anchor_ = current_;
      shift_held_ = true;
    }
    const int from = anchor_ != 0 ? std::min(anchor_, entry) : 1;
    const int to = anchor_ != 0 ? std::max(anchor_, entry) : entry;
    for (int e = from; e <= to; ++e) Set(e, true);
    current_ = entry;
    extended_ = true;
    return;
  }
  if (extended_) {
    ClearAll();
    shift_held_ = false;
  }
  if (current_ != 0) Set(current_, false);
  Set(entry, true);
  current_ = entry;
  extended_ = false;
}

void ListRules::ShiftPressed() {
  if (entries() == 0 || shift_held_) return;
  if (!extended_) anchor_ = current_;
  shift_held_ = true;
}

bool ListRules::Move(ListKey key, bool shift, int rows) {
  const int n = entries();
  const int v = std::max(rows, 1);
  const bool page = key == ListKey::kPageUp || key == ListKey::kPageDown;
  if (n == 0) return false;
  // With entry 1 current but scrolled out of view, Up goes on and brings the window back to the
  // top.
  if (key == ListKey::kUp && current_ == 1 && top_ == 1) return false;
  if (key == ListKey::kPageDown && current_ == n) return false;
  if (key == ListKey::kPageUp && current_ == 1) return false;
  if (shift && !shift_held_) ShiftPressed();  // Shift went down outside the window
  // A page step from an entry outside the window starts at its top.
  if (page && current_ != 0 && !shift && (current_ < top_ || current_ > top_ + v - 2)) {
    ClearAll();
    current_ = 0;
  }
  if (current_ == 0) {
    ClearAll();
    Set(top_, true);
    current_ = top_;
    return true;
  }
  if (!shift && extended_) {
    ClearAll();
    extended_ = false;
  }
  int target = current_;
  switch (key) {
    case ListKey::kUp: target = current_ - 1; break;
    case ListKey::kDown: target = current_ + 1; break;
    case ListKey::kPageDown: target = current_ + v - 1; break;
    case ListKey::kPageUp: target = current_ < v ? 1 : current_ - v + 1; break;
  }
  target = std::clamp(target, 1, n);
  // With v 10 and top_ 5, Down from 13 gives target 14, and 15 >= 15 scrolls to top_ 14 - 10 + 2 =
  // 6. The target then stands on row 9, leaving the last full row below it.
  if (target + 1 >= top_ + v) {
    // Scrolling down: the target would not be above the last full row.
    if (current_ == n && target == n)
      top_ = n;
    else if (key == ListKey::kPageDown)
      top_ += v - 1;
    else
      top_ = target - v + 2;  // Up and Down (and a page up far below the window)
  } else if (target < top_) {
    if (current_ == 1 && target == 1) {
      top_ = 1;
    } else if (key == ListKey::kPageUp) {
      // With v 10, top_ 5 and current_ 12, the target 3 is above the window; it becomes 12 - 5 + 1
      // = 8, the same row once top_ is 1.
      if (target < v - 1 && top_ != 1) {
        // Back to the list's start, the target on the row it had.
        target = std::clamp(current_ - top_ + 1, 1, n);
        top_ = 1;
      } else {
        top_ = std::max(1, top_ - (v - 1));
      }
    } else {
      top_ = target;
    }
  }
  top_ = std::clamp(top_, 1, n);
  if (shift) {
    extended_ = true;
    if (!page) {
      if (selected(target) && target != current_) {
        // With anchor 3 and 3 to 6 selected, Up from 6 finds 5 already selected and so unselects
        // 6. The anchor itself is not unselected this way.
        if (current_ != anchor_) Set(current_, false);  // back toward the anchor
      } else {
        Set(target, true);
      }
    } else {
      for (int e = std::min(current_, target); e <= std::max(current_, target); ++e) Set(e, true);
    }
  } else {
    ClearAll();
    Set(target, true);
  }
  current_ = target;
  return true;
}

// Moves only the window, so the current entry may end up out of view; Move handles that case.
bool ListRules::Scroll(ListScroll code, int rows, int thumb) {
  const int n = entries();
  if (n == 0) return false;
  const int half = std::max(rows, 1) / 2;
  const int before = top_;
  switch (code) {
    case ListScroll::kLineUp: top_ = std::max(1, top_ - 1); break;
    case ListScroll::kLineDown: top_ = std::min(n, top_ + 1); break;
    case ListScroll::kPageUp: top_ = std::max(1, top_ - half); break;
    case ListScroll::kPageDown: top_ = std::min(n, top_ + half); break;
    // A thumb of 0 goes to entry 1; a negative one or one past the end goes to the last entry.
    case ListScroll::kThumb: top_ = thumb >= 0 && thumb <= n ? std::max(1, thumb) : n; break;
    case ListScroll::kTop: top_ = 1; break;
    case ListScroll::kBottom: top_ = n; break;
  }
  return top_ != before;
}

void ListRules::ResetScroll(int rows, bool follow_end) {
  const int n = entries();
  int v = std::max(rows, 1);
  if (n < v) {
    top_ = 1;
    return;
  }
  if (follow_end) {
    // One row less is counted to leave it empty: 20 entries in 10 rows give top_ 20 - 9 + 1 = 12,
    // so 12 to 20 fill nine rows.
    if (v > 1) --v;
    top_ = v == n ? 1 : n - v + 1;
  }
  top_ = std::clamp(top_, 1, n);
}

// A list exactly as long as the window already shows the bar, and so does a shorter one that is
// scrolled away from entry 1.
bool ListRules::BarShown(int rows) const { return entries() >= std::max(rows, 1) || top_ != 1; }

}  // namespace monitor
