/*
 * Turns keys into caret steps, selections and group moves on the definition. The mode decides the
 * path: after StartMove the arrows change only offset_, and the boxes themselves move when Enter
 * or Space passes it to MoveSelection. In the other modes the arrows move the caret and select
 * what lies there.
 */
#include "evconsole/core/key_act.h"

namespace evconsole {

Point CKeyAct::Step(Key key) {
  switch (key) {
    case Key::kLeft: return {-kCell, 0};
    case Key::kRight: return {kCell, 0};
    case Key::kUp: return {0, -kCell};
    case Key::kDown: return {0, kCell};
    default: return {0, 0};
  }
}

bool CKeyAct::StartMove() {
  const int mode = def_.SelMode();
  if (!def_.IsEditing() || (mode != kSelBox && mode != kSelBoxes)) return false;
  mode_ = kMoveStarted;
  offset_ = {0, 0};
  return true;
}

bool CKeyAct::OnKeyDown(Key key, bool shift) {
  if (mode_ == kMoveStarted || mode_ == kMoving) {
    if (key == Key::kEscape) {
      EndMode();
      return true;
    }
    if (key == Key::kEnter || key == Key::kSpace) {
      // Copied first, because EndMode clears offset_. A zero offset counts as done without calling
      // MoveSelection.
      const Point offset = offset_;
      EndMode();
      return offset == Point{0, 0} || def_.MoveSelection(offset);
    }
    // Every moving box must stay in the diagram.
    const Point next = offset_ + Step(key);
    // offset_ is the whole distance from the boxes' unchanged positions; if one box would leave
    // the diagram, the step is refused for all.
    for (int b : def_.SelectedBoxes())
      if (!InFrame(def_.Box(b)->Position() + next)) return false;
    offset_ = next;
    mode_ = kMoving;
    return true;
  }
  switch (key) {
    case Key::kEscape:
      def_.ClearSelection();
      mode_ = kIdle;
      return true;
    case Key::kEnter:
    case Key::kSpace:
      if (def_.SelMode() == kSelBox || def_.SelMode() == kSelLine) {
        if (open_properties) open_properties();
      } else if (open_menu) {
        open_menu();
      }
      return true;
    default:
      break;
  }
  // The caret starts at the selection's place.
  if (mode_ == kIdle && def_.SelMode() != kSelNone) caret_ = CellBox(def_.SelPoint());
  const Point next = caret_ + Step(key);
  if (!InFrame(next)) return false;
  caret_ = next;
  const CBoxItemProp* b = def_.FindBoxAt(caret_);
  // With Shift, an empty cell moves the caret but leaves the selection as it is.
  if (shift && def_.IsEditing()) {
    if (b) def_.SelectBox(b->def.number, true);
    mode_ = kExtend;
    return true;
  }
  if (b) def_.SelectBox(b->def.number, false);
  else def_.SelectPoint(caret_);
  mode_ = kCaret;
  return true;
}

}  // namespace evconsole
