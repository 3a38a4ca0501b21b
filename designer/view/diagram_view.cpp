/*
 * Shows the document's job net in a scrolling viewport and turns mouse, keyboard and dropped files
 * into selection changes or signals. Painting works in diagram coordinates shifted by the scroll
 * bars' values, and CellAt adds the same offset to get from a mouse position back to a cell. A
 * plain left press on a box fills pressCell_ and dragCell_, mouse moves update dragCell_,
 * paintEvent outlines the destination, and the release clears both and emits the distance in
 * cells. The boxes themselves are not moved here, only the selection and cursor_ change.
 */
#include "designer/view/diagram_view.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QUrl>

#include "designer/model/jobnet_document.h"
#include "platform/gui/gui.h"

namespace designer {

DiagramView::DiagramView(JobNetDocument& doc, DiagramLayout layout, DrawOptions options, QWidget* parent)
    : QAbstractScrollArea(parent), doc_(doc), layout_(layout), options_(std::move(options)) {
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
  setFocusPolicy(Qt::StrongFocus);
  connect(&doc_, &JobNetDocument::boxesChanged, this, [this] { Redraw(); });
  connect(&doc_, &JobNetDocument::selectionChanged, this, [this] { Redraw(); });
  // The cursor and the scroll position belonged to the net just replaced, so both are reset before
  // the repaint.
  connect(&doc_, &JobNetDocument::netReset, this, [this] {
    cursor_ = {};
    horizontalScrollBar()->setValue(0);
    verticalScrollBar()->setValue(0);
    Redraw();
  });
  UpdateScrollRanges();
}

void DiagramView::SetLayout(const DiagramLayout& layout) {
  layout_ = layout;
  // The ranges depend on the layout's extent, and setting them also pulls back a scroll value that
  // now lies past the end.
  UpdateScrollRanges();
  Redraw();
}

void DiagramView::SetZoom(int percent) {
  // A request of 10 becomes 20 and one of 250 becomes 200.
  layout_.zoom = std::clamp(percent, 20, 200);
  UpdateScrollRanges();
  Redraw();
}

void DiagramView::SetCursor(Cell c) {
  if (!doc_.InGrid(c)) return;
  cursor_ = c;
  Redraw();
}

QPoint DiagramView::Offset() const { return QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value()); }

// With the scroll bars at 300 and 100, a click at (40, 25) is looked up at (340, 125).
std::optional<Cell> DiagramView::CellAt(QPoint p) const { return layout_.CellAt(p + Offset()); }

QPoint DiagramView::CellCenter(Cell c) const { return layout_.CellRect(c).center() - Offset(); }

void DiagramView::UpdateScrollRanges() {
  QSize extent = layout_.Extent();
  QSize page = viewport()->size();
  // An extent of 2000 in a viewport 800 wide scrolls from 0 to 1200; a diagram that fits gets the
  // range 0 to 0.
  horizontalScrollBar()->setRange(0, std::max(0, extent.width() - page.width()));
  verticalScrollBar()->setRange(0, std::max(0, extent.height() - page.height()));
  horizontalScrollBar()->setPageStep(page.width());
  verticalScrollBar()->setPageStep(page.height());
  // One arrow click moves by a box and its gap at the current zoom, and by at least 1 when the
  // division rounds down to 0.
  horizontalScrollBar()->setSingleStep(std::max(1, (layout_.boxWidth + layout_.gapX) * layout_.zoom / 100));
  verticalScrollBar()->setSingleStep(std::max(1, (layout_.boxHeight + layout_.gapY) * layout_.zoom / 100));
}

void DiagramView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  UpdateScrollRanges();
}

void DiagramView::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  p.translate(-Offset());
  // The painter is already translated, so the visible part has to be given in diagram coordinates.
  p.setClipRect(QRect(Offset(), viewport()->size()));
  DrawOptions o = options_;
  if (!readOnly_) o.cursor = cursor_;
  else o.dots = false;
  if (layout_.zoom != 100) {
    // Scales a copy, so options_ keeps the size for zoom 100 and repeated paints do not shrink it
    // further. A 9 point font becomes 4.5 at zoom 50, while at zoom 40 the 3.6 is raised to 4.
    QFont f = o.font == QFont() ? p.font() : o.font;
    f.setPointSizeF(std::max(4.0, f.pointSizeF() * layout_.zoom / 100));
    o.font = f;
  }
  PaintNet(p, doc_.model(), layout_, o);
  // No outline until the pointer has reached another cell, so a plain click does not flash one.
  if (dragCell_ && pressCell_ && !(*dragCell_ == *pressCell_)) {
    // Where the selection would go.
    int dr = dragCell_->row - pressCell_->row, dc = dragCell_->column - pressCell_->column;
    p.setPen(QPen(Qt::darkGray, 1, Qt::DashLine));
    p.setBrush(Qt::NoBrush);
    for (int s : doc_.SelectedSlots()) {
      const jobnet::BoxLayout& l = doc_.model().at(s).layout;
      p.drawRect(layout_.CellRect({l.row + dr, l.column + dc}));
    }
  }
}

void DiagramView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  setFocus();
  auto cell = CellAt(event->position().toPoint());
  if (!cell) return;
  int slot = doc_.SlotAt(*cell);
  if (slot < 0) {
    doc_.ClearSelection();
    SetCursor(*cell);
    return;
  }
  // Returns before pressCell_ is set, so a drag cannot start in a read-only view.
  if (readOnly_) {
    doc_.Select(slot);
    return;
  }
  if (event->modifiers() & Qt::ShiftModifier) {
    int current = doc_.CurrentSlot();
    // Needs a current box other than the clicked one; otherwise the Shift+click does nothing.
    if (current >= 0 && current != slot) emit linkRequested(current, slot);
    return;
  }
  if (event->modifiers() & Qt::ControlModifier) {
    doc_.Select(slot, true);
    return;
  }
  const std::uint32_t state = doc_.model().at(slot).layout.state;
  // A box that is already current or marked is not selected anew, which keeps a group together
  // when the drag starts on one of its boxes.
  if (!(state & (jobnet::kStateCurrent | jobnet::kStateMarked))) doc_.Select(slot);
  cursor_ = *cell;
  pressCell_ = cell;
  dragCell_ = cell;
}

void DiagramView::mouseMoveEvent(QMouseEvent* event) {
  if (!pressCell_ || !(event->buttons() & Qt::LeftButton)) return;
  auto cell = CellAt(event->position().toPoint());
  // Repaints only when the cell changes. Off the grid there is no cell, and the last one reached
  // stays the destination.
  if (cell && !(dragCell_ && *cell == *dragCell_)) {
    dragCell_ = cell;
    Redraw();
  }
}

void DiagramView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // Copied and cleared before the signal goes out, so receivers do not run with a drag still under
  // way. From row 2, column 3 to row 4, column 1 the signal carries (2, -2).
  std::optional<Cell> from = pressCell_, to = dragCell_;
  pressCell_.reset();
  dragCell_.reset();
  Redraw();
  if (from && to && !(*from == *to)) emit moveRequested(to->row - from->row, to->column - from->column);
}

void DiagramView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  auto cell = CellAt(event->position().toPoint());
  if (!cell) return;
  // Qt sends another release after the double click; with both cells cleared it cannot emit a
  // move.
  pressCell_.reset();
  dragCell_.reset();
  int slot = doc_.SlotAt(*cell);
  if (slot >= 0) {
    doc_.Select(slot);
    emit boxActivated(slot);
  } else if (!readOnly_) {
    SetCursor(*cell);
    emit createRequested(*cell);
  }
}

void DiagramView::keyPressEvent(QKeyEvent* event) {
  Cell c = cursor_;
  int current = doc_.CurrentSlot();
  // Keys start from the current box when there is one, and from cursor_ otherwise.
  if (current >= 0) c = {doc_.model().at(current).layout.row, doc_.model().at(current).layout.column};
  const bool shift = event->modifiers() & Qt::ShiftModifier;
  int dr = 0, dc = 0;
  switch (event->key()) {
    case Qt::Key_Left: dc = -1; break;
    case Qt::Key_Right: dc = 1; break;
    case Qt::Key_Up: dr = -1; break;
    case Qt::Key_Down: dr = 1; break;
    case Qt::Key_Escape:
      doc_.ClearSelection();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space: {
      int slot = doc_.SlotAt(c);
      if (slot >= 0) emit boxActivated(slot);
      else if (!readOnly_) emit createRequested(c);
      return;
    }
    default: QAbstractScrollArea::keyPressEvent(event); return;
  }
  Cell next{c.row + dr, c.column + dc};
  // At the edge of the grid the key has no effect, and the selection stays as it was.
  if (!doc_.InGrid(next)) return;
  // Shift with an arrow moves the selected boxes; an arrow alone the cursor.
  if (shift && current >= 0 && !readOnly_) {
    emit moveRequested(dr, dc);
    return;
  }
  // Selection follows the cursor: a box in the new cell becomes the selected one, and an empty
  // cell clears the selection.
  cursor_ = next;
  int slot = doc_.SlotAt(next);
  if (slot >= 0) doc_.Select(slot);
  else doc_.ClearSelection();
  Redraw();
}

void DiagramView::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void DiagramView::dragMoveEvent(QDragMoveEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void DiagramView::dropEvent(QDropEvent* event) {
  std::vector<std::string> files;
  for (const QUrl& u : event->mimeData()->urls()) {
    // URLs that are not local files are skipped; if none is left, the drop is not accepted.
    if (u.isLocalFile()) files.push_back(platform::gui::ToCp932(u.toLocalFile()));
  }
  if (files.empty()) return;
  auto cell = CellAt(event->position().toPoint());
  event->acceptProposedAction();
  // A drop outside the grid uses the cursor's cell.
  emit filesDropped(cell.value_or(cursor_), files);
}

}  // namespace designer
