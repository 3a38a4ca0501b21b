#include "gui/tvevconsole/core/def_selection.h"

#include <algorithm>
#include <optional>

namespace evconsole {

void CDefSelection::SaveSelection() {
  saved_mode_ = sel_mode_;
  saved_focus_ = sel_mode_ == kSelLine ? sel_line_ : current_;
  saved_point_ = sel_point_;
  // Whether that one box was selected by the console (a box just made), not
  // picked by a click; the mark lasts for one change of the selection.
  saved_made_ = sel_mode_ == kSelBox && made_box_ >= 0 && made_box_ == current_;
  made_box_ = -1;
}

void CDefSelection::ResetSelection() {
  ClearSelection();
  // A new server state or edit lock starts the gestures over: the keyboard
  // begins again at the first cell, not where the operator was before.
  saved_mode_ = kSelNone;
  saved_focus_ = -1;
  saved_made_ = false;
  sel_point_ = anchor_ = saved_point_ = Point{kBoxSize / 2, kBoxSize / 2};
}

bool CDefSelection::SelectionRect(Point* top_left, Point* bottom_right) const {
  if (selected_.empty()) return false;
  Point a{kCanvasWidth, kCanvasHeight}, z{0, 0};
  for (int n : selected_) {
    const CBoxItemProp& b = boxes_.at(n);
    a = {std::min(a.x, b.def.x), std::min(a.y, b.def.y)};
    z = {std::max(z.x, b.def.x + kBoxSize), std::max(z.y, b.def.y + kBoxSize)};
  }
  *top_left = a;
  *bottom_right = z;
  return true;
}

void CDefSelection::ClearSelection() {
  SaveSelection();
  if (sel_mode_ == kSelNone && selected_.empty()) return;
  sel_mode_ = kSelNone;
  selected_.clear();
  current_ = -1;
  sel_line_ = -1;
  NotifySelection();
}

int CDefSelection::SelectAt(Point p, int flags) {
  if (!InFrame(p)) {
    ClearSelection();
    return sel_mode_;
  }
  const Point at = (flags & kSnapped) ? CellBox(p) : p;
  const CBoxItemProp* b = FindBoxAt(at);
  const int line = b || (flags & kBoxesOnly) ? -1 : FindLineAt(p);
  if (b && !(flags & kSnapped) && sel_mode_ == kSelBoxes && IsSelected(b->def.number)) return sel_mode_;
  if (b) SelectBox(b->def.number, false);
  else if (line >= 0) SelectLine(line, p);
  else SelectPoint(p);
  return sel_mode_;
}

int CDefSelection::ToggleAt(Point p) {
  const CBoxItemProp* b = FindBoxAt(p);
  const bool boxes = sel_mode_ == kSelBox || sel_mode_ == kSelBoxes;
  if (!b) return boxes ? sel_mode_ : SelectAt(p, kBoxesOnly);
  if (!boxes) return SelectAt(p, kBoxesOnly);
  SelectBox(b->def.number, true);
  return sel_mode_;
}

int CDefSelection::ExtendAt(Point p, int fallback_flags) {
  if (sel_mode_ == kSelNone || sel_mode_ == kSelLine) return SelectAt(p, fallback_flags);
  SelectRange(p);
  return sel_mode_;
}

void CDefSelection::SelectBox(int box, bool add) {
  if (!Box(box)) return;
  const bool boxes = sel_mode_ == kSelBox || sel_mode_ == kSelBoxes;
  if (!add || !boxes) {
    SaveSelection();
    selected_.clear();
    current_ = -1;
  }
  if (add && boxes && IsSelected(box)) {
    selected_.erase(std::remove(selected_.begin(), selected_.end(), box), selected_.end());
    if (current_ == box) current_ = -1;
  } else {
    selected_.push_back(box);
    current_ = box;
    anchor_ = boxes_[box].Position();
  }
  sel_mode_ = selected_.empty() ? kSelNone : selected_.size() == 1 && current_ >= 0 ? kSelBox : kSelBoxes;
  sel_line_ = -1;
  sel_point_ = boxes_[box].Position();
  NotifySelection();
}

void CDefSelection::SelectLine(int line) {
  LineEnds e;
  if (!LineEndsOf(line, &e)) return;
  SelectLine(line, {(e.start.x + e.end.x) / 2, (e.start.y + e.end.y) / 2});
}

void CDefSelection::SelectLine(int line, Point at) {
  if (!Line(line)) return;
  SaveSelection();
  selected_.clear();
  current_ = -1;
  sel_line_ = line;
  sel_point_ = at;
  sel_mode_ = kSelLine;
  NotifySelection();
}

void CDefSelection::SelectPoint(Point p) {
  SaveSelection();
  selected_.clear();
  current_ = -1;
  sel_line_ = -1;
  if (!InFrame(p) || FindBoxAt(CellBox(p))) {
    // No caret off the diagram or on a box.
    const bool changed = sel_mode_ != kSelNone;
    sel_mode_ = kSelNone;
    if (changed) NotifySelection();
    return;
  }
  sel_point_ = anchor_ = CellBox(p);
  sel_mode_ = kSelPoint;
  NotifySelection();
}

void CDefSelection::SelectAll() {
  // A click on the first cell (boxes only), then the range to the far
  // corner of the diagram.
  SelectAt({kBoxSize / 2, kBoxSize / 2}, kBoxesOnly);
  SelectRange({kCanvasWidth - 1, kCanvasHeight - 1});
}

void CDefSelection::SelectRange(Point p) {
  if (sel_mode_ == kSelNone || sel_mode_ == kSelLine) {
    SelectAt(p, kBoxesOnly);
    return;
  }
  const Point a = CellBox(anchor_), z = CellBox(p);
  const int x0 = std::min(a.x, z.x), x1 = std::max(a.x, z.x), y0 = std::min(a.y, z.y), y1 = std::max(a.y, z.y);
  const Point anchor = anchor_;
  selected_.clear();
  current_ = -1;
  // The focus: each box that reaches the point so far (at first the
  // anchor) in the gesture's direction on both axes takes it over, so the
  // focus ends on the box farthest towards p.
  Point reach = anchor;
  for (const auto& [n, b] : boxes_) {
    if (b.def.x < x0 || b.def.x > x1 || b.def.y < y0 || b.def.y > y1) continue;
    selected_.push_back(n);
    const bool across = p.x >= anchor.x ? b.def.x + kBoxSize >= reach.x : reach.x >= b.def.x;
    const bool down = p.y >= anchor.y ? b.def.y + kBoxSize >= reach.y : reach.y >= b.def.y;
    if (across && down) {
      current_ = n;
      reach = b.Position();
    }
  }
  sel_line_ = -1;
  sel_mode_ = selected_.empty() ? kSelPoint : selected_.size() == 1 ? kSelBox : kSelBoxes;
  if (selected_.size() == 1) current_ = selected_.front();
  sel_point_ = reach;
  NotifySelection();
}

void CDefSelection::SelectBoxesAt(const std::vector<Point>& at, std::optional<Point> focus) {
  ClearSelection();
  for (Point p : at) {
    const CBoxItemProp* b = FindBoxAt(p);
    if (!b || (focus && b->HitTest(*focus)) || IsSelected(b->def.number)) continue;
    selected_.push_back(b->def.number);
    sel_point_ = b->Position();
  }
  // Boxes without a focus count as several, even one.
  if (!selected_.empty()) sel_mode_ = kSelBoxes;
  if (focus) ToggleAt(*focus);
  NotifySelection();
}
}  // namespace evconsole
