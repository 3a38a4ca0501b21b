/*
 * Turns arrow, Enter, Space and Escape presses into selection changes, group moves and scrolling
 * of the diagram. OnKeyDown is the entry: mode_ decides whether an arrow goes to MoveCaret or
 * MoveStep, and both take their steps through StepPoint, which keeps them inside the diagram. The
 * move modes begin with StartMove; until Enter is pressed only move_point_ changes and the boxes
 * stay where they are. The other keys act on the selection and then pass through EndMode, which
 * returns mode_ to kIdle.
 */
#include "gui/tvevconsole/core/key_act.h"

#include <algorithm>

namespace evconsole {

namespace {

bool IsArrow(Key key) { return key == Key::kLeft || key == Key::kUp || key == Key::kRight || key == Key::kDown; }

bool HoldsBoxes(const CEveDrivData& d) { return d.SelMode() == kSelBox || d.SelMode() == kSelBoxes; }

}  // namespace

int CKeyAct::OnKeyDown(Key key, bool shift) {
  if (!IsArrow(key)) {
    if (mode_ == kMoveStarted || mode_ == kMoving) OnMoveKey(key);
    else OnPlainKey(key);
    return 0;
  }
  // kRefused (99) lies outside the Mode values, so a refused step leaves here with nothing
  // repainted or scrolled. The repaint has to follow MoveStep, which sets the two positions it
  // covers.
  const int r = OnArrow(key, shift);
  if (r == kRefused) return r;
  if (r == kMoveStarted || r == kMoving) InvalidateMove();
  ScrollForArrow(key);
  EnsureVisible();
  return r;
}

int CKeyAct::OnArrow(Key key, bool shift) {
  if (mode_ == kMoveStarted || mode_ == kMoving) return MoveStep(key);
  return MoveCaret(key, shift && def_.IsEditing());
}

int CKeyAct::MoveCaret(Key key, bool extend) {
  Point p;
  switch (def_.SelMode()) {
    case kSelNone:
      // Back where the selection was, without a step.
      if (extend) return 0;
      p = def_.SavedPoint();
      break;
    case kSelLine:
      // The cell of the point where the line was clicked, without a step.
      if (extend) return 0;
      p = def_.SelPoint();
      break;
    default:
      if (!extend) {
        p = def_.SelPoint();
      } else {
        // Further from the caret while the range still starts where the
        // last extension started.
        p = def_.Anchor() == extension_anchor_ ? caret_ : def_.SelPoint();
        // Lets the next Shift arrow tell a continued range, which goes on from caret_, from a
        // selection begun elsewhere, which starts at its own point.
        extension_anchor_ = def_.Anchor();
      }
      // A refusal leaves the selection, caret_ and mode_ as they were.
      if (StepPoint(key, &p) == kRefused) return kRefused;
      break;
  }
  if (!extend) {
    def_.SelectAt(p, CEveDrivData::kBoxesOnly | CEveDrivData::kSnapped);
    mode_ = kCaret;
    extension_anchor_ = def_.Anchor();
  } else {
    def_.ExtendAt(p, CEveDrivData::kBoxesOnly | CEveDrivData::kSnapped);
    mode_ = kExtend;
  }
  caret_ = p;
  return mode_;
}

// Two box sizes make 80 units, one cell. From the last column, x = 14 * 80 + 20 = 1140, a step
// right gives 1220, and 1220 + 40 exceeds 1200: refused, with *p unchanged. A moving group is
// tested with its whole width and height.
int CKeyAct::StepPoint(Key key, Point* p) const {
  Point next = *p;
  switch (key) {
    case Key::kLeft: next.x -= 2 * kBoxSize; break;
    case Key::kRight: next.x += 2 * kBoxSize; break;
    case Key::kUp: next.y -= 2 * kBoxSize; break;
    case Key::kDown: next.y += 2 * kBoxSize; break;
    default: break;
  }
  // What is shown there must lie wholly inside the diagram.
  const Point size = mode_ == kMoveStarted || mode_ == kMoving ? move_size_ : Point{kBoxSize, kBoxSize};
  if (next.x < 0 || next.y < 0 || next.x + size.x > kCanvasWidth || next.y + size.y > kCanvasHeight) return kRefused;
  *p = next;
  return mode_;
}

int CKeyAct::StartMove() {
  if (!HoldsBoxes(def_) || !def_.IsEditing()) return def_.SelMode();
  Point top_left, bottom_right;
  def_.SelectionRect(&top_left, &bottom_right);
  mode_ = kMoveStarted;
  // start_ stays fixed while move_point_ steps on, so Enter can hand MoveSelection the whole
  // distance at once.
  start_ = move_point_ = previous_move_ = top_left;
  move_size_ = bottom_right - top_left;
  if (view_.capture) view_.capture(true);
  return mode_;
}

int CKeyAct::MoveStep(Key key) {
  if (!HoldsBoxes(def_) || (mode_ != kMoveStarted && mode_ != kMoving)) return kRefused;
  previous_move_ = move_point_;
  mode_ = kMoving;
  Point p = move_point_;
  if (StepPoint(key, &p) == kRefused) return kRefused;
  move_point_ = p;
  return kMoving;
}

void CKeyAct::InvalidateMove() {
  // The outline where it was and where it is, a little wider.
  const Point a = move_point_, b = previous_move_;
  // A 120 by 40 group stepping from (20, 20) to (100, 20) repaints (15, 15) to (226, 66).
  const Point top_left{std::min(a.x, b.x) - 5, std::min(a.y, b.y) - 5};
  const Point bottom_right{std::max(a.x, b.x) + move_size_.x + 1 + 5, std::max(a.y, b.y) + move_size_.y + 1 + 5};
  Repaint(top_left, bottom_right);
}

void CKeyAct::ShownRect(Point* top_left, Point* size) const {
  if (mode_ == kMoveStarted || mode_ == kMoving) {
    *top_left = move_point_;
    *size = move_size_;
  } else {
    *top_left = caret_;
    *size = {kBoxSize, kBoxSize};
  }
}

bool CKeyAct::Shown(Point top_left, Point size) const {
  // Without these callbacks everything counts as shown. ScrollForArrow and EnsureVisible test
  // Shown first, so they never call an empty function.
  if (!view_.scroll || !view_.client_size) return true;
  const Point c = top_left - view_.scroll(), area = view_.client_size();
  return c.x >= 0 && c.y >= 0 && c.x + size.x <= area.x && c.y + size.y <= area.y;
}

// Scrolls a single cell in the arrow's direction; for a caret still out of view EnsureVisible does
// the rest, while a moving group gets only this.
void CKeyAct::ScrollForArrow(Key key) {
  Point top_left, size;
  ShownRect(&top_left, &size);
  if (Shown(top_left, size) || !view_.scroll_to) return;
  Point at = view_.scroll();
  switch (key) {
    case Key::kLeft: at.x -= kCell; break;
    case Key::kRight: at.x += kCell; break;
    case Key::kUp: at.y -= kCell; break;
    case Key::kDown: at.y += kCell; break;
    default: break;
  }
  view_.scroll_to(at);
}

void CKeyAct::EnsureVisible() {
  if (mode_ != kCaret && mode_ != kExtend) return;
  const Point size{kBoxSize, kBoxSize};
  if (Shown(caret_, size) || !view_.scroll_to) return;
  // On each axis where the caret's box is not wholly shown, the caret at
  // the view's edge.
  const Point scroll = view_.scroll(), area = view_.client_size(), c = caret_ - scroll;
  Point at = scroll;
  if (c.x < 0 || c.x + size.x > area.x) at.x = caret_.x;
  if (c.y < 0 || c.y + size.y > area.y) at.y = caret_.y;
  view_.scroll_to(at);
}

void CKeyAct::OnPlainKey(Key key) {
  const bool open = key == Key::kEnter || key == Key::kSpace;
  switch (def_.SelMode()) {
    case kSelBox:
    case kSelLine:
      if (open && view_.open_properties) view_.open_properties();
      else if (key == Key::kEscape) def_.ClearSelection();
      break;
    case kSelPoint:
      if (open && view_.open_menu) view_.open_menu(def_.SelPoint());
      break;
    case kSelBoxes:
      if (key == Key::kEscape) def_.ClearSelection();
      break;
    default: break;
  }
  // Coming from kExtend this drops the range whatever the key was; coming from kCaret it leaves
  // the selection alone.
  EndMode();
}

void CKeyAct::OnMoveKey(Key key) {
  if (HoldsBoxes(def_)) {
    if (key == Key::kEnter || key == Key::kSpace) {
      const Point offset = move_point_ - start_;
      if (offset != Point{0, 0}) def_.MoveSelection(offset);
    } else if (key == Key::kEscape) {
      // EndMode repaints nothing for a move that never stepped, so Escape needs its own repaint.
      Repaint();
    }
  }
  EndMode();
}

void CKeyAct::EndMode() {
  if (mode_ == kExtend || mode_ == kMoving || mode_ == kMoveStarted) {
    if (view_.capture) view_.capture(false);
    // A move started but not stepped keeps its selection.
    if (mode_ != kMoveStarted) {
      if (def_.SelMode() != kSelNone) def_.ClearSelection();
      Repaint();
    }
  }
  // Set last, because the tests above read the mode being ended.
  mode_ = kIdle;
}

}  // namespace evconsole
