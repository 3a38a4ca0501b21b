/*
 * Turns mouse and key input into selections and edits of the definition the scene shows. Press
 * decides between range selection, line drawing, a box drag and a possible rubber band; DragTo
 * starts and grows the band, and Release ends it or carries out the move or copy. dragging_,
 * band_armed_, band_ and line_mode_ carry the gesture from one event to the next. The autoscroll_
 * timer starts with a press that may become a drag and also feeds DragTo, because the scene moves
 * under a resting pointer. Editing depends on the can_edit hook, and a missing hook counts as no.
 */
#include "evconsole/app/diagram_view.h"

#include <algorithm>
#include <cstdlib>

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QCursor>
#include <QScrollBar>
#include <QStyle>

namespace evconsole {

CEveDrivView::CEveDrivView(DiagramScene* scene, Hooks hooks, QWidget* parent)
    : QGraphicsView(scene, parent), scene_(scene), hooks_(std::move(hooks)) {
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setRenderHint(QPainter::Antialiasing, false);
  setDragMode(QGraphicsView::NoDrag);
  autoscroll_.setInterval(150);
  // Asks for the pointer's position itself, since no move events arrive while the mouse rests
  // outside the view.
  connect(&autoscroll_, &QTimer::timeout, this, [this] { AutoScroll(viewport()->mapFromGlobal(QCursor::pos())); });
}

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
  // Stops the timer when the gesture ended without a release, as after a right click that cancels
  // it.
  if (!dragging_ && !band_ && !band_armed_) {
    autoscroll_.stop();
    return false;
  }
  const QPoint step = AutoScrollStep(client);
  if (step.isNull()) return false;
  // The scroll bars keep the position within the diagram.
  horizontalScrollBar()->setValue(horizontalScrollBar()->value() + step.x());
  verticalScrollBar()->setValue(verticalScrollBar()->value() + step.y());
  // Mapped after the scroll, so the band reaches the scene point now under the pointer.
  if (band_ || band_armed_) DragTo(mapToScene(client));
  return true;
}

int CEveDrivView::LineAt(QPointF at) const {
  return def() ? def()->FindLineAt({int(at.x()), int(at.y())}) : -1;
}

void CEveDrivView::Press(QPointF at, bool ctrl, bool shift) {
  CEveDrivData* d = def();
  if (!d) return;
  const Point p{int(at.x()), int(at.y())};
  // Drops what an earlier gesture left behind; line mode is kept, as its second pick arrives
  // through here.
  dragging_ = false;
  CancelMode();
  const bool editable = hooks_.can_edit && hooks_.can_edit();
  // Tested before the box lookup, so Shift extends the range even when the press lands on a box.
  if (shift && !line_mode_ && InFrame(p)) {
    d->SelectRange(p);
    return;
  }
  if (const CBoxItemProp* b = d->FindBoxAt(p)) {
    const int n = b->def.number;
    if (line_mode_) {
      // The first box picked, then the second: the pair is joined.
      if (line_pick_ < 0 || !d->Box(line_pick_) || line_pick_ == n) {
        line_pick_ = n;
        d->SelectBox(n, false);
        return;
      }
      // ConnectPickedPair takes no arguments; the two picks reach it by being selected in order
      // just before.
      d->SelectBox(line_pick_, false);
      d->SelectBox(n, false);
      if (hooks_.can_edit && hooks_.can_edit()) d->ConnectPickedPair();
      // Line mode ends after the second pick even when editing is not allowed.
      line_mode_ = false;
      line_pick_ = -1;
      return;
    }
    const auto& sel = d->SelectedBoxes();
    const bool in_selection = std::find(sel.begin(), sel.end(), n) != sel.end();
    if (ctrl) {
      d->SelectBox(n, true);
      // A drag starts only if the box is still selected after the Ctrl press.
      dragging_ = editable && d->IsSelected(n);
    } else if (!in_selection) {
      // A box not selected before: selected now; dragging from it draws
      // a rubber band, not a move.
      d->SelectBox(n, false);
      band_armed_ = editable;
    } else {
      dragging_ = editable;
    }
    drag_start_ = at;
    return;
  }
  // Pressing anywhere but on a box gives up line drawing.
  line_mode_ = false;
  line_pick_ = -1;
  if (int l = LineAt(at); l >= 0) {
    d->SelectLine(l);
    return;
  }
  if (InFrame(p)) {
    d->SelectPoint(p);
    band_armed_ = editable;
    drag_start_ = at;
  } else {
    d->ClearSelection();
  }
}

void CEveDrivView::DragTo(QPointF at) {
  CEveDrivData* d = def();
  if (!d || (!band_armed_ && !band_)) return;
  Point p{int(at.x()), int(at.y())};
  if (!band_) {
    const Point anchor = d->SelPoint();
    // Measured from the selection point, not from the mouse press. If kBoxSize were 10, a distance
    // of 20 would not start the band and 21 would; once started, it stays even when the pointer
    // comes back.
    if (std::abs(p.x - anchor.x) <= 2 * kBoxSize && std::abs(p.y - anchor.y) <= 2 * kBoxSize) return;
    band_ = true;
    band_armed_ = false;
    band_anchor_ = anchor;
  }
  // Held to the diagram: the band never reaches past the last cell.
  p.x = std::clamp(p.x, 0, kCanvasWidth - 1);
  p.y = std::clamp(p.y, 0, kCanvasHeight - 1);
  d->SelectRange(p);
  const Point z = CellBox(p);
  // Min and max make the band cover both end cells whichever way it is drawn. A QRect built from
  // two points includes the second, hence the -1: a cell at 0 with size 10 ends at 9.
  const QRect r(QPoint(std::min(band_anchor_.x, z.x), std::min(band_anchor_.y, z.y)),
                QPoint(std::max(band_anchor_.x, z.x) + kBoxSize - 1, std::max(band_anchor_.y, z.y) + kBoxSize - 1));
  scene_->SetBand(r);
}

// Leaves dragging_ alone, so callers that also end a box drag clear it themselves.
void CEveDrivView::CancelMode() {
  band_armed_ = false;
  if (band_) {
    band_ = false;
    scene_->SetBand(std::nullopt);
  }
}

void CEveDrivView::Release(QPointF at, bool ctrl) {
  CEveDrivData* d = def();
  CancelMode();  // a rubber band ends with its selection
  if (!d || !dragging_) return;
  dragging_ = false;
  // Both ends are reduced to cells, so a small shake within one cell gives no move; a drop outside
  // the frame is ignored too.
  const Point from = CellBox({int(drag_start_.x()), int(drag_start_.y())});
  const Point to = CellBox({int(at.x()), int(at.y())});
  if (from == to || !InFrame({int(at.x()), int(at.y())})) return;
  const Point offset = to - from;
  // Ctrl counts as it is at the release, so the choice between copy and move can change during the
  // drag.
  if (ctrl) d->DuplicateSelection(offset);
  else d->MoveSelection(offset);
}

void CEveDrivView::DoubleClick(QPointF at) {
  CEveDrivData* d = def();
  if (!d) return;
  const Point p{int(at.x()), int(at.y())};
  if (const CBoxItemProp* b = d->FindBoxAt(p)) {
    d->SelectBox(b->def.number, false);
    if (hooks_.box_properties) hooks_.box_properties();
    return;
  }
  if (int l = LineAt(at); l >= 0) {
    d->SelectLine(l);
    if (line_delete_mode && hooks_.can_edit && hooks_.can_edit()) {
      // Cleared first, so the selection does not point at a line that is about to go.
      d->ClearSelection();
      d->DeleteLine(l);
    } else if (hooks_.line_properties) {
      hooks_.line_properties();
    }
  }
}

void CEveDrivView::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    Press(mapToScene(e->pos()), e->modifiers() & Qt::ControlModifier, e->modifiers() & Qt::ShiftModifier);
    if (dragging_ || band_armed_) autoscroll_.start();
  } else if (e->button() == Qt::RightButton) {
    RightClick(mapToScene(e->pos()), e->globalPosition().toPoint());
  }
}

void CEveDrivView::RightClick(QPointF at, QPoint global) {
  CEveDrivData* d = def();
  if (!d) return;
  // During a gesture or line drawing the right button only cancels, and no menu appears.
  if (dragging_ || band_ || band_armed_ || line_mode_) {
    dragging_ = false;
    line_mode_ = false;
    CancelMode();
    return;
  }
  // With nothing selected, Press takes its select-alone path and starts no box drag; the
  // CancelMode after it takes back the band that Press may have armed.
  d->ClearSelection();
  Press(at, false);
  CancelMode();
  ShowMenu(global);
}

void CEveDrivView::ShowMenu(QPoint global) {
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

void CEveDrivView::mouseMoveEvent(QMouseEvent* e) {
  // Ctrl is left out because a copy needs no band: Release works from drag_start_ alone.
  if ((e->buttons() & Qt::LeftButton) && !(e->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier)))
    DragTo(mapToScene(e->pos()));
  QGraphicsView::mouseMoveEvent(e);
}

void CEveDrivView::focusOutEvent(QFocusEvent* e) {
  // The release may go to another window, so the gesture is ended here.
  CancelMode();
  dragging_ = false;
  autoscroll_.stop();
  QGraphicsView::focusOutEvent(e);
}

void CEveDrivView::mouseReleaseEvent(QMouseEvent* e) {
  autoscroll_.stop();
  if (e->button() == Qt::LeftButton) Release(mapToScene(e->pos()), e->modifiers() & Qt::ControlModifier);
}

void CEveDrivView::mouseDoubleClickEvent(QMouseEvent* e) {
  // Qt sends this in place of the second press, so Press runs once per double click.
  if (e->button() == Qt::LeftButton) DoubleClick(mapToScene(e->pos()));
}

void CEveDrivView::contextMenuEvent(QContextMenuEvent* e) {
  // The mouse's menu came with its button; the menu key shows the menu of
  // what is selected.
  if (e->reason() == QContextMenuEvent::Keyboard) ShowMenu(e->globalPos());
}

void CEveDrivView::keyPressEvent(QKeyEvent* e) {
  CEveDrivData* d = def();
  // Without the right to edit, Delete falls through to the base class.
  if (d && e->key() == Qt::Key_Delete && hooks_.can_edit && hooks_.can_edit()) {
    d->DeleteSelection(false);
    return;
  }
  static const std::pair<int, Key> kKeys[] = {{Qt::Key_Left, Key::kLeft},   {Qt::Key_Up, Key::kUp},
                                              {Qt::Key_Right, Key::kRight}, {Qt::Key_Down, Key::kDown},
                                              {Qt::Key_Return, Key::kEnter}, {Qt::Key_Enter, Key::kEnter},
                                              {Qt::Key_Space, Key::kSpace},  {Qt::Key_Escape, Key::kEscape}};
  // Ends line drawing and a box drag, then still goes on to the key hook through the table below.
  if (e->key() == Qt::Key_Escape) {
    line_mode_ = false;
    dragging_ = false;
  }
  for (const auto& [qt, key] : kKeys)
    if (e->key() == qt && d && hooks_.key) {
      hooks_.key(key, e->modifiers() & Qt::ShiftModifier);
      return;
    }
  QGraphicsView::keyPressEvent(e);
}

}  // namespace evconsole
