/*
 * Turns mouse and key events into selections, moves, copies and lines on the shown definition. A
 * left press selects and records where it fell, mouse moves then start a drag, a rubber band or a
 * line depending on what is selected, and the release carries the gesture out. mode_ holds the
 * gesture under way, and ResetMode is the common way back to idle. The definition is changed
 * directly, while menus, property dialogs and keyboard moves go through the hooks, which may be
 * empty. A timer scrolls the view while a gesture is held outside the visible part.
 */
#include "gui/tvevconsole/ui/diagram_view.h"

#include <algorithm>
#include <cstdlib>

#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>

namespace evconsole {

CEveDrivView::CEveDrivView(DiagramScene* scene, Hooks hooks, QWidget* parent)
    : QGraphicsView(scene, parent), scene_(scene), hooks_(std::move(hooks)) {
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setRenderHint(QPainter::Antialiasing, false);
  setDragMode(QGraphicsView::NoDrag);
  // Moves are wanted without a button too: while the keyboard moves boxes, Move only sets the
  // pointer's shape.
  setMouseTracking(true);
  autoscroll_.setInterval(150);
  // Reads the pointer's position at each tick, so scrolling goes on while the mouse rests outside
  // and sends no moves.
  connect(&autoscroll_, &QTimer::timeout, this, [this] { AutoScroll(viewport()->mapFromGlobal(QCursor::pos())); });
}

Point CEveDrivView::ToDoc(QPoint client) const {
  const QPointF at = mapToScene(client);
  // The conversion cuts towards zero: 10.7 becomes 10, and -0.4 becomes 0, still inside the
  // diagram.
  return {int(at.x()), int(at.y())};
}

// Inside means that no scrolling is due, so the strip at the right and bottom where scrolling
// starts counts as outside for every gesture.
bool CEveDrivView::InClient(QPoint client) const { return AutoScrollStep(client).isNull(); }

// One cell per axis, both at once in a corner. With a view 400 wide and a scroll bar extent of 16,
// x = 384 gives no step, 385 a step right and -1 a step left. The extent is taken off whether or
// not a bar is shown.
QPoint CEveDrivView::AutoScrollStep(QPoint client) const {
  const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  QPoint step;
  if (client.x() < 0) step.setX(-kCell);
  else if (client.x() > viewport()->width() - bar) step.setX(kCell);
  if (client.y() < 0) step.setY(-kCell);
  else if (client.y() > viewport()->height() - bar) step.setY(kCell);
  return step;
}

bool CEveDrivView::AutoScroll(QPoint client) {
  // A tick that finds no drag, band or line under way stops the timer.
  if (mode_ != kDrag && mode_ != kBand && mode_ != kLineDraw) {
    autoscroll_.stop();
    return false;
  }
  const QPoint step = AutoScrollStep(client);
  if (step.isNull()) return false;
  // The scroll bars keep the position within the diagram.
  horizontalScrollBar()->setValue(horizontalScrollBar()->value() + step.x());
  verticalScrollBar()->setValue(verticalScrollBar()->value() + step.y());
  // The diagram has moved under a resting pointer, so the band's far corner lies on another cell
  // and the selection is extended to it. A dragged outline or a line needs no such step, being
  // hidden while the mouse is outside.
  if (mode_ == kBand) RubberBand(client);
  return true;
}

// ---- modes ----

void CEveDrivView::StartLineMode() {
  CEveDrivData* d = def();
  if (!d) return;
  if (d->SelMode() != kSelNone) d->ClearSelection();
  // Ends any earlier gesture first; the cursor and the mode have to be set after it, since it
  // resets both.
  CancelMode();
  viewport()->setCursor(Qt::CrossCursor);
  mode_ = kLineArmed;
}

// Clears the selection only when a gesture or the line command is under way. In kIdle the
// selection stays, which LeftUp uses by setting the mode to idle before it ends a band.
void CEveDrivView::CancelMode(bool keep_selection) {
  CEveDrivData* d = def();
  if (mode_ == kDrag || mode_ == kBand || mode_ == kLineArmed || mode_ == kLineDraw) {
    if (d && !keep_selection && d->SelMode() != kSelNone) d->ClearSelection();
    scene_->update();
  }
  ResetMode();
}

void CEveDrivView::ResetMode() {
  // Leaves the selection and button_down_ as they are; a caller that wants those changed does it
  // itself.
  autoscroll_.stop();
  viewport()->setCursor(Qt::ArrowCursor);
  mode_ = kIdle;
  drag_state_ = kShown;
  outline_.reset();
  preview_.reset();
  scene_->SetBand(std::nullopt);
  scene_->SetFeedback(std::nullopt, std::nullopt);
}

// ---- the left button ----

void CEveDrivView::LeftDown(QPoint client, Qt::KeyboardModifiers mods) {
  // The order of the tests decides what a press means: placing a keyboard move, then Alt for
  // joining, then plain selection in a definition not being edited, then the line command, and
  // only then Ctrl, Shift and a simple click.
  button_down_ = true;
  CEveDrivData* d = def();
  if (!d) return;
  const Point p = ToDoc(client);
  // The drag distance and the number of cells a drop moves are both measured from this point.
  press_ = p;
  // A click while the keyboard moves boxes places them.
  if (KeyMoving()) {
    // A click outside commits nothing, but the keyboard move ends all the same.
    if (InClient(client) && hooks_.commit_key_move) hooks_.commit_key_move(p);
    ResetMode();
    if (hooks_.end_key_move) hooks_.end_key_move();
    return;
  }
  const bool editing = Editing();
  if (editing && (mods & Qt::AltModifier)) {
    // Alt with Shift joins the selection to the box clicked, Alt with Ctrl separates them. Alt
    // alone does nothing, and the press is still used up.
    if (mods & Qt::ShiftModifier) ConnectSelectedTo(client, true);
    else if (mods & Qt::ControlModifier) ConnectSelectedTo(client, false);
    return;
  }
  // Selecting is all a press does here; no gesture can follow, because Move returns early when not
  // editing.
  if (!editing) {
    d->SelectAt(p, 0);
    return;
  }
  if (mode_ == kLineArmed) {
    LineModeClick(p);
    return;
  }
  if (mods & Qt::ControlModifier) {
    d->ToggleAt(p);
    return;
  }
  if (mods & Qt::ShiftModifier) {
    d->ExtendAt(p);
    return;
  }
  ClickSelect(p);
}

void CEveDrivView::ClickSelect(Point p) {
  CEveDrivData* d = def();
  // One box, after one other box picked by a click: the two are joined by
  // a line, or the line between them (either way) is removed.
  if (d->SelectAt(p, 0) == kSelBox) d->ConnectPickedPair();
  if (mode_ != kIdle) CancelMode();
}

void CEveDrivView::LineModeClick(Point p) {
  // A box becomes the line's start and the command stays armed until the mouse moves. A press on
  // anything else ends the command.
  if (def()->SelectAt(p, CEveDrivData::kBoxesOnly) != kSelBox) CancelMode();
}

void CEveDrivView::ConnectSelectedTo(QPoint client, bool connect) {
  CEveDrivData* d = def();
  if (InClient(client)) {
    if (connect) d->ConnectSelectionTo(ToDoc(client));
    else d->DisconnectSelectionFrom(ToDoc(client));
  }
  // The mode is reset even when the point was outside. ResetMode is used and not CancelMode, so
  // the selection is not cleared here.
  ResetMode();
}

void CEveDrivView::LeftUp(QPoint client, Qt::KeyboardModifiers mods) {
  button_down_ = false;
  CEveDrivData* d = def();
  if (!d) return;
  autoscroll_.stop();
  const bool inside = InClient(client);
  const Point p = ToDoc(client);
  switch (mode_) {
    case kDrag:
      // A drag ends inside the diagram; the ground a wide window shows
      // past its last column or row takes nothing.
      if (inside && InFrame(p)) {
        // The boxes go as many cells as the mouse went.
        const Point offset = CellBox(p) - CellBox(press_);
        // Both points are reduced to their cells first, so a release in the cell of the press
        // gives {0, 0} and moves nothing, however far the mouse went in between.
        if (offset != Point{0, 0}) {
          // Ctrl is read at the release, so it is the key's state at the drop that chooses between
          // a copy and a move.
          if (mods & Qt::ControlModifier) d->DuplicateSelection(offset);
          else d->MoveSelection(offset);
        }
      }
      CancelMode();
      break;
    case kBand:
      mode_ = kIdle;  // the band's selection stays
      CancelMode();
      break;
    case kLineDraw:
      if (inside) {
        const CBoxItemProp* to = d->FindBoxAt(p);
        const int from = d->CurrentBox();
        // The current box is the one the line started from, negative when there is none. A release
        // on empty ground or on the starting box makes no line.
        if (to && from >= 0 && to->def.number != from) d->CreateLine(from, to->def.number);
      }
      CancelMode();
      break;
    // The armed line command comes through here: a click on a box without moving leaves it armed.
    default: break;
  }
}

// ---- the mouse moving ----

void CEveDrivView::Move(QPoint client, Qt::KeyboardModifiers mods, Qt::MouseButtons buttons) {
  CEveDrivData* d = def();
  if (!d || !Editing()) return;
  last_client_ = client;
  if (KeyMoving()) {
    viewport()->setCursor(Qt::SizeAllCursor);
    return;
  }
  const int sel = d->SelMode();
  // A gesture under way is continued; otherwise OnMouseMoveIdle decides whether this move starts
  // one.
  if (mode_ == kDrag && (sel == kSelBox || sel == kSelBoxes)) DragSelection(client, mods);
  else if (mode_ == kBand) RubberBand(client);
  else if (mode_ == kLineDraw) DrawLine(client);
  else OnMouseMoveIdle(client, mods, buttons);
}

void CEveDrivView::OnMouseMoveIdle(QPoint client, Qt::KeyboardModifiers mods, Qt::MouseButtons buttons) {
  // Both button tests are needed: button_down_ is also set by the right button, and the left
  // button can be held without a press that counts here, as after the focus was lost. With Ctrl or
  // Shift the press has already changed the selection and starts no gesture.
  if (!button_down_ || (mods & (Qt::ControlModifier | Qt::ShiftModifier)) || KeyMoving() || !(buttons & Qt::LeftButton))
    return;
  CEveDrivData* d = def();
  switch (d->SelMode()) {
    case kSelBox:
      // A press on the box that was selected already drags it; after the
      // line command the mouse draws a line; else a band starts.
      if (d->FocusUnchanged()) DragSelection(client, mods);
      else if (mode_ == kLineArmed || mode_ == kLineDraw) DrawLine(client);
      else RubberBand(client);
      break;
    case kSelPoint: RubberBand(client); break;
    case kSelBoxes: DragSelection(client, mods); break;
    default: break;
  }
}

void CEveDrivView::RubberBand(QPoint client) {
  CEveDrivData* d = def();
  Point p = ToDoc(client);
  if (mode_ != kBand) {
    BeginRubberBand(p);
    // Still too near the anchor: nothing is selected or drawn yet.
    if (mode_ != kBand) return;
  }
  // Held to the diagram: the band never reaches past the last cell.
  p.x = std::clamp(p.x, 0, kCanvasWidth - 1);
  p.y = std::clamp(p.y, 0, kCanvasHeight - 1);
  d->SelectRange(p);
  const Point a = CellBox(d->Anchor()), z = CellBox(p);
  // The smaller and larger coordinates are taken so that the band may be drawn in any direction. A
  // QRect made from two corners includes the second one, hence the 1 taken off.
  scene_->SetBand(QRect(QPoint(std::min(a.x, z.x), std::min(a.y, z.y)),
                        QPoint(std::max(a.x, z.x) + kBoxSize - 1, std::max(a.y, z.y) + kBoxSize - 1)));
  if (InClient(client)) {
    viewport()->setCursor(Qt::ArrowCursor);
    autoscroll_.stop();
  } else {
    viewport()->setCursor(Qt::ForbiddenCursor);
    if (!autoscroll_.isActive()) autoscroll_.start();
  }
}

void CEveDrivView::BeginRubberBand(Point p) {
  CEveDrivData* d = def();
  if (d->SelMode() != kSelBox && d->SelMode() != kSelPoint) return;
  // More than two boxes from where the selection starts.
  const Point anchor = d->Anchor();
  // Exactly two box sizes away on both axes is still too near; one pixel more on either axis
  // starts the band. Once started it goes on even if the mouse comes back.
  if (std::abs(p.x - anchor.x) <= 2 * kBoxSize && std::abs(p.y - anchor.y) <= 2 * kBoxSize) return;
  mode_ = kBand;
}

// Works out the outline or the line for the pointer at p, and hides both when p is empty. At most
// one of them is set, since each needs its own mode.
void CEveDrivView::Feedback(std::optional<Point> p) {
  outline_.reset();
  preview_.reset();
  if (p && mode_ == kDrag) outline_ = QRect(p->x + drag_offset_.x, p->y + drag_offset_.y, drag_size_.x, drag_size_.y);
  if (p && mode_ == kLineDraw) {
    if (const CBoxItemProp* b = def()->Box(def()->CurrentBox()))
      preview_ = QLine(b->Center().x, b->Center().y, p->x, p->y);
  }
  scene_->SetFeedback(outline_, preview_);
}

void CEveDrivView::FollowMouse(QPoint client, Qt::CursorShape inside) {
  // Shared by the drag and the line. The first move outside hides the feedback, and a further one
  // starts the scrolling. Coming back takes two moves as well: the first stops the scrolling, the
  // second shows the feedback again. drag_state_ remembers which of these steps was reached.
  const Point p = ToDoc(client);
  if (InClient(client)) {
    viewport()->setCursor(inside);
    switch (drag_state_) {
      case kShown: Feedback(p); break;
      case kLeft:
        drag_state_ = kBack;
        autoscroll_.stop();
        break;
      default:  // kBack
        Feedback(p);
        drag_state_ = kShown;
        break;
    }
    last_ = p;
    return;
  }
  viewport()->setCursor(Qt::ForbiddenCursor);
  if (drag_state_ == kShown) {
    Feedback(std::nullopt);
    drag_state_ = kLeft;
  } else if (!autoscroll_.isActive()) {
    autoscroll_.start();
  }
}

void CEveDrivView::DragSelection(QPoint client, Qt::KeyboardModifiers mods) {
  if (mode_ != kDrag) {
    BeginDrag(client, mods);
    return;
  }
  FollowMouse(client, (mods & Qt::ControlModifier) ? Qt::DragCopyCursor : Qt::SizeAllCursor);
}

void CEveDrivView::BeginDrag(QPoint client, Qt::KeyboardModifiers mods) {
  const Point p = ToDoc(client);
  // Within the drag distance across and down (each tested on its own), the
  // press has not moved yet.
  const int distance = QApplication::startDragDistance();
  // With a distance of 10, a move of 9 across and 9 down does not start the drag, while 10 across
  // and none down does.
  if (std::abs(p.x - press_.x) < distance && std::abs(p.y - press_.y) < distance) return;
  Point top_left, bottom_right;
  if (!def()->SelectionRect(&top_left, &bottom_right)) return;
  viewport()->setCursor((mods & Qt::ControlModifier) ? Qt::DragCopyCursor : Qt::SizeAllCursor);
  mode_ = kDrag;
  drag_state_ = kShown;
  // Keeps the outline at the same place under the pointer. A selection at (100,100) taken at
  // (110,120) gives (-10,-20), so with the pointer at (160,120) the outline is drawn at (150,100).
  drag_offset_ = top_left - p;
  drag_size_ = bottom_right - top_left;
  Feedback(p);
  last_ = p;
}

void CEveDrivView::DrawLine(QPoint client) {
  if (mode_ != kLineDraw) {
    BeginLine(ToDoc(client));
    return;
  }
  FollowMouse(client, Qt::CrossCursor);
}

// Needs no minimum distance: the first move after the press shows the line, from the middle of the
// current box to the pointer.
void CEveDrivView::BeginLine(Point p) {
  viewport()->setCursor(Qt::CrossCursor);
  mode_ = kLineDraw;
  drag_state_ = kShown;
  Feedback(p);
  last_ = p;
}

// ---- double click and the right button ----

void CEveDrivView::DoubleClickAt(QPoint client, QPoint global) {
  CEveDrivData* d = def();
  if (!d) return;
  // Comes before the selection below, because it can clear what is selected.
  CancelMode();
  switch (d->SelectAt(ToDoc(client), 0)) {
    case kSelBox:
      if (hooks_.box_properties) hooks_.box_properties();
      break;
    case kSelLine:
      // In this mode a double click removes the line just selected, but only while editing;
      // otherwise it opens the line's properties.
      if (line_delete_mode && Editing()) {
        if (hooks_.cut) hooks_.cut();
      } else if (hooks_.line_properties) {
        hooks_.line_properties();
      }
      break;
    case kSelPoint:
      if (hooks_.context_menu) hooks_.context_menu(0, global);
      break;
    default: break;
  }
}

void CEveDrivView::RightDown(QPoint client, QPoint global) {
  button_down_ = true;
  CEveDrivData* d = def();
  if (!d) return;
  // During a gesture or an armed line command the right button only cancels, and no menu opens.
  if (mode_ != kIdle) {
    CancelMode();
    return;
  }
  if (KeyMoving()) {
    // Ends the keyboard move without the commit a left click would give.
    if (hooks_.end_key_move) hooks_.end_key_move();
    scene_->update();
    return;
  }
  // What lies there alone, a box inside a selection of several too.
  d->ClearSelection();
  d->SelectAt(ToDoc(client), 0);
  ShowMenu(global);
}

void CEveDrivView::ShowMenu(QPoint global) {
  // The kinds passed on are 0 for an empty cell, 1 for an event box, 2 for another box and 3 for a
  // line. DoubleClickAt passes the same 0 for an empty cell.
  CEveDrivData* d = def();
  if (!d || !hooks_.context_menu) return;
  // A box's menu by its kind, the line's, or the empty cell's; nothing for
  // several boxes or none.
  int kind = -1;
  if (d->SelMode() == kSelLine) {
    kind = 3;
  } else if (d->SelMode() == kSelBox) {
    const CBoxItemProp* b = d->Box(d->CurrentBox());
    kind = b && b->IsEvent() ? 1 : 2;
  } else if (d->SelMode() == kSelPoint) {
    kind = 0;
  }
  if (kind >= 0) hooks_.context_menu(kind, global);
}

// ---- events ----

void CEveDrivView::mousePressEvent(QMouseEvent* e) {
  // None of the four mouse handlers calls the base class, so the items in the scene get no mouse
  // events through them.
  const QPoint at = e->position().toPoint();
  if (e->button() == Qt::LeftButton) LeftDown(at, e->modifiers());
  else if (e->button() == Qt::RightButton) RightDown(at, e->globalPosition().toPoint());
}

// While a button is held Qt keeps sending moves from outside the widget, with negative or too
// large positions; the automatic scrolling depends on them.
void CEveDrivView::mouseMoveEvent(QMouseEvent* e) { Move(e->position().toPoint(), e->modifiers(), e->buttons()); }

void CEveDrivView::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) LeftUp(e->position().toPoint(), e->modifiers());
  else if (e->button() == Qt::RightButton) button_down_ = false;
}

void CEveDrivView::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) DoubleClickAt(e->position().toPoint(), e->globalPosition().toPoint());
}

void CEveDrivView::contextMenuEvent(QContextMenuEvent* e) {
  // The mouse's menu came with its button; the menu key shows the menu of
  // what is selected.
  if (e->reason() == QContextMenuEvent::Keyboard) ShowMenu(e->globalPos());
}

void CEveDrivView::focusOutEvent(QFocusEvent* e) {
  // A gesture ends with the focus; what it selected stays.
  CancelMode(true);
  // With the selection kept, a button still held could otherwise start a new gesture at the next
  // move.
  button_down_ = false;
  QGraphicsView::focusOutEvent(e);
}

void CEveDrivView::keyPressEvent(QKeyEvent* e) {
  CEveDrivData* d = def();
  // Ctrl pressed during a drag turns the move into a copy at once, not at
  // the next mouse move.
  if (e->key() == Qt::Key_Control && mode_ == kDrag) {
    viewport()->setCursor(Qt::DragCopyCursor);
    return;
  }
  static const std::pair<int, Key> kKeys[] = {{Qt::Key_Left, Key::kLeft},    {Qt::Key_Up, Key::kUp},
                                              {Qt::Key_Right, Key::kRight},  {Qt::Key_Down, Key::kDown},
                                              {Qt::Key_Return, Key::kEnter}, {Qt::Key_Enter, Key::kEnter},
                                              {Qt::Key_Space, Key::kSpace},  {Qt::Key_Escape, Key::kEscape}};
  // A key of this table is used up here even when there is no definition or no hook, so it never
  // scrolls the view. Other keys go to the base class.
  for (const auto& [qt, key] : kKeys) {
    if (e->key() != qt) continue;
    if (!d) return;
    if (mode_ != kIdle) {
      // The keys reach the keyboard only while the mouse is idle; Escape
      // ends the mouse's gesture.
      if (key == Key::kEscape) CancelMode();
      return;
    }
    if (hooks_.key) hooks_.key(key, e->modifiers() & Qt::ShiftModifier);
    return;
  }
  QGraphicsView::keyPressEvent(e);
}

void CEveDrivView::keyReleaseEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Control && mode_ == kDrag) {
    // Only the pointer's shape changes back; whether the drop copies is decided in LeftUp.
    viewport()->setCursor(Qt::SizeAllCursor);
    return;
  }
  QGraphicsView::keyReleaseEvent(e);
}

}  // namespace evconsole
