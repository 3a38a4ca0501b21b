/*
 * Applies key steps and scroll-bar actions to a list, with the selection kept in the base class
 * and the top entry here. Sync loads the view's state first. Move then settles the target and the
 * top entry before it selects the target, since a page up may still change the target while
 * scrolling. Scroll and ResetScroll change the top entry alone.
 */
#include "gui/tvmonitor/core/list_rules.h"

#include <algorithm>

namespace monitor {

void ListRules::Sync(int entries, const std::vector<bool>& selected, int current, int top) {
  ListSelection::Sync(entries, selected, current);
  // The upper bound stays at 1 for an empty list, since std::clamp needs a low bound not above the
  // high one.
  top_ = std::clamp(top, 1, std::max(1, this->entries()));
}

bool ListRules::Move(ListKey key, bool shift, int rows) {
  const int n = entries();
  const int v = std::max(rows, 1);
  const bool page = key == ListKey::kPageUp || key == ListKey::kPageDown;
  if (n == 0) return false;
  if (key == ListKey::kUp && current() == 1 && top_ == 1) return false;
  if (key == ListKey::kPageDown && current() == n) return false;
  if (key == ListKey::kPageUp && current() == 1) return false;
  if (shift && !shift_held()) ShiftPressed();  // Shift went down outside the window
  // A page step from an entry outside the window starts at its top.
  if (page && current() != 0 && !shift && (current() < top_ || current() > top_ + v - 2)) {
    // Without a current entry, the block below selects the top entry and ends the step there.
    ClearAll();
    set_current(0);
  }
  if (current() == 0) {
    ClearAll();
    Set(top_, true);
    set_current(top_);
    return true;
  }
  if (!shift && extended()) {
    ClearAll();
    set_extended(false);
  }
  const int from = current();
  int target = from;
  switch (key) {
    case ListKey::kUp: target = from - 1; break;
    case ListKey::kDown: target = from + 1; break;
    case ListKey::kPageDown: target = from + v - 1; break;
    case ListKey::kPageUp: target = from < v ? 1 : from - v + 1; break;
  }
  target = std::clamp(target, 1, n);
  // The target may stand no lower than row V - 1. With V 10 and top 1, Down from 9 to 10 gives top
  // 10 - 10 + 2 = 2.
  if (target + 1 >= top_ + v) {
    // Scrolling down: the target would not be above the last full row.
    if (from == n && target == n) top_ = n;
    else if (key == ListKey::kPageDown) top_ += v - 1;
    else top_ = target - v + 2;  // Up and Down (and a page up far below the window)
  } else if (target < top_) {
    if (from == 1 && target == 1) {
      top_ = 1;
    } else if (key == ListKey::kPageUp) {
      // With V 10, top 5 and current 7, PageUp first aims at 1. Entry 7 was on row 3, so the
      // target becomes 3 and the top 1.
      if (target < v - 1 && top_ != 1) {
        // Back to the list's start, the target on the row it had.
        target = std::clamp(from - top_ + 1, 1, n);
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
    if (!page) {
      ExtendStep(target);
      return true;
    }
    set_extended(true);
    // Page steps only add to the selection, so paging back unselects nothing.
    for (int e = std::min(from, target); e <= std::max(from, target); ++e) Set(e, true);
  } else {
    ClearAll();
    Set(target, true);
  }
  set_current(target);
  return true;
}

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
    // Thumb 0 means entry 1; a negative thumb or one past the end goes to the last entry.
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
    // One row is given up for the empty one: V 10 and 30 entries give top 30 - 9 + 1 = 22.
    if (v > 1) --v;
    top_ = v == n ? 1 : n - v + 1;
  }
  top_ = std::clamp(top_, 1, n);
}

// A scrolled window keeps its bar even when few entries remain.
bool ListRules::BarShown(int rows) const { return entries() >= std::max(rows, 1) || top_ != 1; }

}  // namespace monitor
