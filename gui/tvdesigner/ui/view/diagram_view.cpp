#include "gui/tvdesigner/ui/view/diagram_view.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QUrl>

#include "gui/tvdesigner/core/jobnet_document.h"
#include "platform/gui/gui.h"

namespace designer {

namespace {

const QString kMoving = QStringLiteral("ボックスを移動します。");
const QString kCopying = QStringLiteral("ボックスを貼り付けます。");

bool Selected(const jobnet::BoxLayout& l) { return (l.state & (jobnet::kStateCurrent | jobnet::kStateMarked)) != 0; }

}  // namespace

DiagramView::DiagramView(JobNetDocument& doc, DiagramLayout layout, DrawOptions options, QWidget* parent)
    : QAbstractScrollArea(parent), doc_(doc), layout_(layout), options_(std::move(options)) {
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  viewport()->setBackgroundRole(QPalette::Base);
  viewport()->setAutoFillBackground(true);
  setFocusPolicy(Qt::StrongFocus);
  // A bar with nothing to scroll stays, disabled, so that the grid's place
  // in the window does not change with the window's size.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scrollTimer_.setSingleShot(true);
  connect(&scrollTimer_, &QTimer::timeout, this, &DiagramView::AutoScrollTick);
  connect(&doc_, &JobNetDocument::boxesChanged, this, [this] {
    // Slots moved: the search marks no longer name the same boxes.
    marks_.assign(static_cast<std::size_t>(doc_.model().boxCount()), 0);
    Redraw();
  });
  connect(&doc_, &JobNetDocument::selectionChanged, this, [this] { Redraw(); });
  connect(&doc_, &JobNetDocument::netReset, this, [this] {
    cursor_ = {};
    marks_.clear();
    horizontalScrollBar()->setValue(0);
    verticalScrollBar()->setValue(0);
    Redraw();
  });
  UpdateScrollRanges();
}

void DiagramView::SetLayout(const DiagramLayout& layout) {
  layout_ = layout;
  UpdateScrollRanges();
  Redraw();
}

void DiagramView::SetZoom(int percent) {
  layout_.zoom = std::clamp(percent, 20, 200);
  UpdateScrollRanges();
  Redraw();
}

void DiagramView::SetSearchMarks(std::vector<char> marks, bool highlight) {
  marks_ = std::move(marks);
  highlightMarks_ = highlight;
  Redraw();
}

void DiagramView::SetAutoScroll(int scrollMs, int pageStopMs) {
  scrollMs_ = scrollMs < 1 ? 50 : scrollMs;
  pageStopMs_ = std::max(0, pageStopMs);
}

void DiagramView::SetCursor(Cell c) {
  if (!doc_.InGrid(c)) return;
  cursor_ = c;
  Redraw();
}

// The bars count whole cells: the first visible row and column. The grid
// is shifted by as many cell pitches, so the top left cell always shows
// whole, the margins before it.
QPoint DiagramView::Offset() const {
  const Cell first{verticalScrollBar()->value(), horizontalScrollBar()->value()};
  return layout_.CellRect(first).topLeft() - layout_.CellRect({0, 0}).topLeft();
}

namespace {

// How many cells of a pitch fit into usable pixels (the last perhaps cut),
// and whether the last is cut.
struct Fit {
  int visible = 0;
  bool cut = false;
};
Fit CellsThatFit(int usable, int box, int pitch) {
  if (usable <= 0 || pitch <= 0) return {};
  const int whole = usable / pitch, rest = usable % pitch;
  if (rest < box) return {whole + (rest != 0 ? 1 : 0), rest != 0};
  return {whole + 1, false};
}

}  // namespace

std::optional<Cell> DiagramView::CellAt(QPoint p) const { return layout_.CellAt(p + Offset()); }

Cell DiagramView::ClampedCellAt(QPoint p) const {
  QPoint inside(std::clamp(p.x(), 0, std::max(0, viewport()->width() - 1)),
                std::clamp(p.y(), 0, std::max(0, viewport()->height() - 1)));
  QPoint g = inside + Offset();
  const int pitchX = std::max(1, (layout_.boxWidth + layout_.gapX) * layout_.zoom / 100);
  const int pitchY = std::max(1, (layout_.boxHeight + layout_.gapY) * layout_.zoom / 100);
  int x = g.x() - (layout_.left - layout_.gapX / 2) * layout_.zoom / 100;
  int y = g.y() - (layout_.top - layout_.gapY / 2) * layout_.zoom / 100;
  return {std::clamp(y / pitchY, 0, layout_.rows - 1), std::clamp(x / pitchX, 0, layout_.cols - 1)};
}

QPoint DiagramView::CellCenter(Cell c) const { return layout_.CellRect(c).center() - Offset(); }

DiagramView::Side DiagramView::SideOf(QPoint p) const {
  if (p.x() < 0) return kLeft;
  if (p.y() < 0) return kTop;
  if (p.x() >= viewport()->width()) return kRight;
  if (p.y() >= viewport()->height()) return kBottom;
  return kNoSide;
}

void DiagramView::UpdateScrollRanges() {
  // The cells that fit below the margin, less the band a branch's diamond
  // reaches into; the last one may be cut. The bar's page is the whole
  // cells shown, its end the first cell that still shows the last one.
  const QRect cell = layout_.CellRect({0, 0});
  const int pitchX = layout_.CellRect({0, 1}).left() - cell.left();
  const int pitchY = layout_.CellRect({1, 0}).top() - cell.top();
  const int overX = std::abs(layout_.divZoom) * layout_.gapX * layout_.zoom / 10000;
  const int overY = std::abs(layout_.divZoom) * layout_.gapY * layout_.zoom / 10000;
  const Fit cols = CellsThatFit(viewport()->width() - overX - cell.left(), cell.width(), pitchX);
  const Fit rows = CellsThatFit(viewport()->height() - overY - cell.top(), cell.height(), pitchY);
  auto set = [](QScrollBar* bar, int cells, Fit fit) {
    const int last = std::max(0, cells + (fit.cut ? 1 : 0) - fit.visible);
    bar->setRange(0, last);
    bar->setSingleStep(1);
    bar->setPageStep(std::max(1, fit.visible - (fit.cut ? 1 : 0)));
    bar->setEnabled(last > 0);
  };
  set(horizontalScrollBar(), layout_.cols, cols);
  set(verticalScrollBar(), layout_.rows, rows);
}

void DiagramView::EnsureVisible(Cell c) {
  auto follow = [](QScrollBar* bar, int at) {
    const int shown = std::max(1, bar->pageStep());
    if (at < bar->value()) bar->setValue(at);
    else if (at > bar->value() + shown - 1) bar->setValue(at - shown + 1);
  };
  follow(horizontalScrollBar(), c.column);
  follow(verticalScrollBar(), c.row);
}

void DiagramView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  UpdateScrollRanges();
}

std::optional<Cell> DiagramView::moveTarget() const {
  if ((drag_ != Drag::Move && drag_ != Drag::MenuMove) || !pressCell_ || !dragCell_) return std::nullopt;
  Cell first, last;
  if (!SelectionBounds(&first, &last)) return std::nullopt;
  return Cell{first.row + dragCell_->row - pressCell_->row, first.column + dragCell_->column - pressCell_->column};
}

void DiagramView::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  p.translate(-Offset());
  p.setClipRect(QRect(Offset(), viewport()->size()));
  DrawOptions o = options_;
  if (!readOnly_) {
    o.cursor = cursor_;
  } else {
    o.dots = false;
    o.readOnlyMap = true;
    if (highlightMarks_) o.marks = marks_;
  }
  if (layout_.zoom != 100) {
    QFont f = o.font == QFont() ? p.font() : o.font;
    f.setPointSizeF(std::max(4.0, f.pointSizeF() * layout_.zoom / 100));
    o.font = f;
  }
  PaintNet(p, doc_.model(), layout_, o);
  if (drag_ == Drag::Select && pressCell_ && lastRange_) {
    // The band around the cells a selection drag spans, a third of a gap
    // clear of them, dotted and inverting what it crosses.
    const Cell first{std::min(pressCell_->row, lastRange_->row), std::min(pressCell_->column, lastRange_->column)};
    const Cell last{std::max(pressCell_->row, lastRange_->row), std::max(pressCell_->column, lastRange_->column)};
    const int gx = layout_.gapX * layout_.zoom / 100, gy = layout_.gapY * layout_.zoom / 100;
    const QRect a = layout_.CellRect(first), b = layout_.CellRect(last);
    // (A rectangle's outline covers its right and bottom edges' pixels
    // one past them.)
    const QPoint topLeft(a.left() - gx / 3, a.top() - gy / 3);
    const QPoint outlineEnd(b.left() + b.width() + gx / 3 - 1, b.top() + b.height() + gy / 3 - 1);
    const QRect band(topLeft, QSize(outlineEnd.x() - topLeft.x(), outlineEnd.y() - topLeft.y()));
    p.save();
    p.setCompositionMode(QPainter::RasterOp_NotSourceXorDestination);
    p.setPen(QPen(Qt::black, 1, Qt::DotLine));
    p.setBrush(Qt::NoBrush);
    p.drawRect(band);
    p.restore();
  }
  const bool moving = (drag_ == Drag::Move && !outside_) || drag_ == Drag::MenuMove;
  if (moving && dragCell_ && pressCell_) {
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

bool DiagramView::SelectionBounds(Cell* first, Cell* last) const {
  std::vector<int> sel = doc_.SelectedSlots();
  if (sel.empty()) return false;
  *first = {layout_.rows, layout_.cols};
  *last = {-1, -1};
  for (int s : sel) {
    const jobnet::BoxLayout& l = doc_.model().at(s).layout;
    first->row = std::min(first->row, l.row);
    first->column = std::min(first->column, l.column);
    last->row = std::max(last->row, l.row);
    last->column = std::max(last->column, l.column);
  }
  return true;
}

void DiagramView::SelectRange(Cell a, Cell b) {
  const int r0 = std::min(a.row, b.row), r1 = std::max(a.row, b.row);
  const int c0 = std::min(a.column, b.column), c1 = std::max(a.column, b.column);
  std::vector<int> inside;
  for (int i = 0; i < doc_.model().boxCount(); ++i) {
    const jobnet::BoxLayout& l = doc_.model().at(i).layout;
    if (l.row >= r0 && l.row <= r1 && l.column >= c0 && l.column <= c1) inside.push_back(i);
  }
  doc_.SelectSlots(inside);
}

void DiagramView::MoveStatus(bool copy) { emit statusText(copy ? kCopying : kMoving); }

void DiagramView::ResetDrag() {
  if (drag_ == Drag::Select) Redraw();  // the band goes
  drag_ = Drag::None;
  pressCell_.reset();
  dragCell_.reset();
  lastRange_.reset();
  outside_ = false;
  scrollTimer_.stop();
  scrollSide_ = kNoSide;
  scrolledRows_ = scrolledColumns_ = 0;
  viewport()->unsetCursor();
}

bool DiagramView::BeginMenuMove() {
  if (readOnly_ || drag_ != Drag::None) return false;
  Cell first, last;
  if (!SelectionBounds(&first, &last)) return false;
  drag_ = Drag::MenuMove;
  pressCell_ = first;
  dragCell_ = first;
  setFocus();
  viewport()->setMouseTracking(true);
  viewport()->setCursor(Qt::SizeAllCursor);
  viewport()->grabMouse();
  MoveStatus(false);
  Redraw();
  return true;
}

void DiagramView::EndMenuMove(bool chosen) {
  const int dr = dragCell_ && pressCell_ ? dragCell_->row - pressCell_->row : 0;
  const int dc = dragCell_ && pressCell_ ? dragCell_->column - pressCell_->column : 0;
  viewport()->releaseMouse();
  viewport()->setMouseTracking(false);
  ResetDrag();
  Redraw();
  emit menuMoveEnded(chosen, dr, dc);
}

void DiagramView::CancelDrag() {
  if (drag_ == Drag::MenuMove) {
    EndMenuMove(false);
    return;
  }
  if (drag_ == Drag::Move) emit dragCancelled(false);
  ResetDrag();
  Redraw();
}

void DiagramView::mousePressEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (drag_ == Drag::MenuMove) {
    // The left button's release places the rectangle (a press moves it
    // there first); any other button cancels.
    if (event->button() != Qt::LeftButton) {
      EndMenuMove(false);
      return;
    }
    auto cell = SideOf(pos) == kNoSide ? CellAt(pos) : std::nullopt;
    if (cell) {
      dragCell_ = cell;
      Redraw();
    }
    return;
  }
  if (event->button() == Qt::RightButton) {
    if (boxMenu_ && !(event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier))) {
      emit menuRequested(event->globalPosition().toPoint());
    }
    return;
  }
  if (event->button() != Qt::LeftButton) return;
  setFocus();
  pressPos_ = lastPos_ = pos;
  auto cell = CellAt(pos);
  const int slot = cell ? doc_.SlotAt(*cell) : -1;
  if (readOnly_) {
    // A read-only layout display only takes the focus (and remembers the
    // box for a double click's dialog).
    if (slot >= 0) doc_.Select(slot);
    return;
  }
  // What the press is: Ctrl alone toggles, Shift alone extends the range,
  // Alt with either (or either alone with MultiLineOperate) links against
  // the whole selection; anything else, T or F held included, is a plain
  // press.
  const Qt::KeyboardModifiers mods = event->modifiers();
  const bool shift = mods & Qt::ShiftModifier, ctrl = mods & Qt::ControlModifier, alt = mods & Qt::AltModifier;
  const bool sideKey = heldT_ || heldF_;
  enum class Press { Plain, Toggle, Range, Multi } press = Press::Plain;
  if (multiLink_) {
    if (shift != ctrl && !alt) press = Press::Multi;
  } else if (!alt && ctrl && !sideKey) {
    press = Press::Toggle;
  } else if (!alt && shift && !sideKey) {
    press = Press::Range;
  } else if (alt && shift != ctrl) {
    press = Press::Multi;
  }
  switch (press) {
    case Press::Multi:
      // Shift connects, Ctrl disconnects; only onto an unselected box.
      if (slot >= 0 && !Selected(doc_.model().at(slot).layout) && !doc_.SelectedSlots().empty()) {
        emit multiLinkRequested(slot, shift);
      }
      return;
    case Press::Toggle:
      if (slot >= 0) {
        doc_.Select(slot, true);
        anchor_ = cell;
      } else if (cell && doc_.SelectedSlots().empty()) {
        SetCursor(*cell);
        anchor_ = cell;
      }
      return;
    case Press::Range: {
      if (!cell) return;
      Cell from = anchor_.value_or(cursor_);
      if (!anchor_) {
        int current = doc_.CurrentSlot();
        if (current >= 0) from = {doc_.model().at(current).layout.row, doc_.model().at(current).layout.column};
        anchor_ = from;
      }
      SelectRange(from, *cell);
      rangeEnd_ = cell;
      if (doc_.SelectedSlots().empty()) {
        SetCursor(*cell);
        anchor_ = cell;
      }
      return;
    }
    case Press::Plain: break;
  }
  if (!cell) {
    // Outside every cell: nothing selected, the range starts where the
    // pointer first meets a cell.
    doc_.ClearSelection();
    anchor_.reset();
    drag_ = Drag::Select;
    pressCell_.reset();
    return;
  }
  if (slot >= 0 && Selected(doc_.model().at(slot).layout)) {
    // A selected box: a drag moves the selection. Alone selected, the
    // box-kind list follows it again (it may have been changed since).
    if (doc_.SelectedSlots().size() == 1) doc_.Select(slot);
    cursor_ = *cell;
    pressCell_ = cell;
    dragCell_ = cell;
    drag_ = Drag::MovePending;
    return;
  }
  if (slot >= 0) {
    // With exactly one box selected, a box in another column is linked to
    // it (or unlinked); T or F (with Ctrl, or alone with NonCtlDivLine)
    // chooses the side of a link that leaves a branch.
    const std::vector<int> selected = doc_.SelectedSlots();
    if (selected.size() == 1) {
      const jobnet::Box& s = doc_.model().at(selected[0]);
      const bool keepOrder = (doc_.model().GetLinkKind(selected[0], slot) & 0x01) != 0;
      if (s.layout.column != doc_.model().at(slot).layout.column || keepOrder) {
        int side = 0;
        if ((sideKeysAlone_ || ctrl) && heldT_ != heldF_) side = heldT_ ? 1 : 2;
        emit linkRequested(selected[0], slot, side);
        return;
      }
    }
    doc_.Select(slot);
  } else {
    doc_.ClearSelection();
    SetCursor(*cell);
  }
  // Dragging on from here selects the range.
  cursor_ = *cell;
  anchor_ = cell;
  rangeEnd_ = cell;
  drag_ = Drag::Select;
  pressCell_ = cell;
}

void DiagramView::DragTo(QPoint pos) {
  lastPos_ = pos;
  const Side side = SideOf(pos);
  switch (drag_) {
    case Drag::Select: {
      if (side != kNoSide) StartAutoScroll(side);
      if (!pressCell_) {
        auto cell = CellAt(pos);
        if (!cell) return;
        pressCell_ = cell;
      }
      Cell at = ClampedCellAt(pos);
      if (lastRange_ && *lastRange_ == at) return;
      lastRange_ = at;
      SelectRange(*pressCell_, at);
      Redraw();  // the band
      return;
    }
    case Drag::MovePending:
      if (std::abs(pos.x() - pressPos_.x()) <= 5 && std::abs(pos.y() - pressPos_.y()) <= 5) return;
      drag_ = Drag::Move;
      viewport()->setCursor(Qt::SizeAllCursor);
      MoveStatus(QGuiApplication::keyboardModifiers() & Qt::ControlModifier);
      [[fallthrough]];
    case Drag::Move:
    case Drag::MenuMove: {
      if (side != kNoSide) {
        if (drag_ == Drag::Move && !outside_) {
          outside_ = true;
          viewport()->setCursor(Qt::ForbiddenCursor);
          Redraw();
        }
        StartAutoScroll(side);
        return;
      }
      if (outside_) {
        outside_ = false;
        viewport()->setCursor(Qt::SizeAllCursor);
      }
      scrollTimer_.stop();
      scrollSide_ = kNoSide;
      auto cell = CellAt(pos);
      if (!cell) return;
      // (In a menu move the pointer holds the rectangle's top-left corner,
      // which is the grabbed cell.)
      if (!(dragCell_ && *cell == *dragCell_)) {
        dragCell_ = cell;
        Redraw();
      }
      if (drag_ == Drag::Move) MoveStatus(QGuiApplication::keyboardModifiers() & Qt::ControlModifier);
      return;
    }
    case Drag::None: return;
  }
}

void DiagramView::mouseMoveEvent(QMouseEvent* event) {
  if (readOnly_ || drag_ == Drag::None) return;
  if (drag_ != Drag::MenuMove && !(event->buttons() & Qt::LeftButton)) return;
  DragTo(event->position().toPoint());
}

void DiagramView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  if (drag_ == Drag::MenuMove) {
    // Released on a cell of the grid: the rectangle's top-left corner goes
    // there; anywhere else the move is cancelled.
    const QPoint pos = event->position().toPoint();
    auto cell = SideOf(pos) == kNoSide ? CellAt(pos) : std::nullopt;
    if (cell) dragCell_ = cell;
    EndMenuMove(cell.has_value());
    return;
  }
  const Drag was = drag_;
  // Let go outside the window, or beyond the grid's last cells: no target.
  const bool outside = SideOf(event->position().toPoint()) != kNoSide || !CellAt(event->position().toPoint());
  const bool copy = event->modifiers() & Qt::ControlModifier;
  std::optional<Cell> from = pressCell_, to = dragCell_;
  ResetDrag();
  Redraw();
  if (was != Drag::Move) return;
  if (outside || !from || !to) {
    emit dragCancelled(copy);
    return;
  }
  if (*from == *to && !copy) {
    // Let go where it began: nothing moves, and the drag's text goes.
    emit statusText(QString());
    return;
  }
  // A copy let go on its own cell is a paste over the boxes themselves,
  // asked first like any paste over boxes.
  if (copy) emit copyRequested(to->row - from->row, to->column - from->column);
  else emit moveRequested(to->row - from->row, to->column - from->column);
}

void DiagramView::StartAutoScroll(Side side) {
  if (scrollTimer_.isActive() && side == scrollSide_) return;
  scrollSide_ = side;
  AutoScrollTick();
}

bool DiagramView::ScrollLine(Side side) {
  QScrollBar* bar = side == kLeft || side == kRight ? horizontalScrollBar() : verticalScrollBar();
  const int before = bar->value();
  bar->triggerAction(side == kLeft || side == kTop ? QAbstractSlider::SliderSingleStepSub
                                                   : QAbstractSlider::SliderSingleStepAdd);
  return bar->value() != before;
}

void DiagramView::AutoScrollTick() {
  // Only while the drag goes on and the pointer stays beyond that side.
  if (drag_ == Drag::None || scrollSide_ == kNoSide || SideOf(lastPos_) != scrollSide_) {
    scrollSide_ = kNoSide;
    return;
  }
  if (!ScrollLine(scrollSide_)) return;
  int interval = scrollMs_;
  if (pageStopMs_ > 0) {
    // A pause after each page of lines, so that a page can be read.
    const bool across = scrollSide_ == kLeft || scrollSide_ == kRight;
    const QScrollBar* bar = across ? horizontalScrollBar() : verticalScrollBar();
    const int page = std::max(1, bar->pageStep() / std::max(1, bar->singleStep()));
    int& count = across ? scrolledColumns_ : scrolledRows_;
    if (++count % page == 0) interval += pageStopMs_;
  }
  // What lies under the pointer now is where the drag is.
  const Side side = scrollSide_;
  if (drag_ == Drag::Select) {
    Cell at = ClampedCellAt(lastPos_);
    if (pressCell_ && !(lastRange_ && *lastRange_ == at)) {
      lastRange_ = at;
      SelectRange(*pressCell_, at);
      Redraw();
    }
  }
  scrollSide_ = side;
  scrollTimer_.start(interval);
}

void DiagramView::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || drag_ == Drag::MenuMove) return;
  auto cell = CellAt(event->position().toPoint());
  if (!cell) return;
  int slot = doc_.SlotAt(*cell);
  if (readOnly_) {
    // The layout display shows the box's dialog, read-only.
    ResetDrag();
    if (slot >= 0) {
      doc_.Select(slot);
      emit boxActivated(slot);
    }
    return;
  }
  // With Shift or Ctrl the second click of a toggle or a range does no
  // more than the first.
  if (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier)) return;
  if (slot >= 0 && !Selected(doc_.model().at(slot).layout)) {
    // A box the first click did not select (it ended a link) takes the
    // second click as one more press.
    ResetDrag();
    mousePressEvent(event);
    return;
  }
  ResetDrag();
  if (slot >= 0) {
    doc_.Select(slot);
    emit boxActivated(slot);
  } else {
    SetCursor(*cell);
    emit createRequested(*cell);
  }
}

void DiagramView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_T || event->key() == Qt::Key_F) {
    (event->key() == Qt::Key_T ? heldT_ : heldF_) = true;
    return;
  }
  int dr = 0, dc = 0;
  switch (event->key()) {
    case Qt::Key_Left: dc = -1; break;
    case Qt::Key_Right: dc = 1; break;
    case Qt::Key_Up: dr = -1; break;
    case Qt::Key_Down: dr = 1; break;
    default: break;
  }
  if (drag_ == Drag::MenuMove) {
    switch (event->key()) {
      case Qt::Key_Escape: EndMenuMove(false); return;
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Space: EndMenuMove(true); return;
      default: break;
    }
    if (dr == 0 && dc == 0) return;
    // The rectangle moves one cell unless it would leave the grid, and
    // stays in sight.
    Cell first, last;
    if (!SelectionBounds(&first, &last)) return;
    Cell target = *moveTarget();
    const Cell next{target.row + dr, target.column + dc};
    if (next.row < 0 || next.column < 0 || next.row + last.row - first.row >= layout_.rows ||
        next.column + last.column - first.column >= layout_.cols) {
      return;
    }
    dragCell_ = Cell{dragCell_->row + dr, dragCell_->column + dc};
    EnsureVisible(next);
    Redraw();
    return;
  }
  if (event->key() == Qt::Key_Control && drag_ == Drag::Move && !outside_) {
    viewport()->setCursor(Qt::DragCopyCursor);
    MoveStatus(true);
    return;
  }
  if (drag_ != Drag::None) return;  // no key acts while the button is down
  Cell c = cursor_;
  int current = doc_.CurrentSlot();
  if (current >= 0) c = {doc_.model().at(current).layout.row, doc_.model().at(current).layout.column};
  const bool shift = event->modifiers() & Qt::ShiftModifier;
  switch (event->key()) {
    case Qt::Key_Escape:
      // The read-only display keeps what was picked there.
      if (readOnly_) return;
      doc_.ClearSelection();
      anchor_.reset();
      rangeEnd_.reset();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space: {
      int slot = doc_.SlotAt(c);
      if (slot >= 0) emit boxActivated(slot);
      else if (!readOnly_) emit createRequested(c);
      return;
    }
    default:
      if (dr == 0 && dc == 0) {
        QAbstractScrollArea::keyPressEvent(event);
        return;
      }
  }
  if (readOnly_) {
    // A read-only layout display only scrolls.
    ScrollLine(dc < 0 ? kLeft : dc > 0 ? kRight : dr < 0 ? kTop : kBottom);
    return;
  }
  if (shift) {
    // Shift with an arrow extends the range from its moving corner.
    if (!anchor_) return;
    const Cell end = rangeEnd_.value_or(*anchor_);
    const Cell next{end.row + dr, end.column + dc};
    if (!doc_.InGrid(next)) return;
    rangeEnd_ = next;
    SelectRange(*anchor_, next);
    EnsureVisible(next);
    return;
  }
  Cell next{c.row + dr, c.column + dc};
  if (!doc_.InGrid(next)) return;
  cursor_ = next;
  anchor_ = next;
  rangeEnd_ = next;
  int slot = doc_.SlotAt(next);
  if (slot >= 0) doc_.Select(slot);
  else doc_.ClearSelection();
  EnsureVisible(next);
  Redraw();
}

void DiagramView::keyReleaseEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_T || event->key() == Qt::Key_F) && !event->isAutoRepeat()) {
    (event->key() == Qt::Key_T ? heldT_ : heldF_) = false;
    return;
  }
  if (event->key() == Qt::Key_Control && drag_ == Drag::Move && !outside_) {
    viewport()->setCursor(Qt::SizeAllCursor);
    MoveStatus(false);
    return;
  }
  QAbstractScrollArea::keyReleaseEvent(event);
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
    if (!u.isLocalFile()) continue;
    std::string file;
    if (platform::gui::ToCp932Exact(u.toLocalFile(), &file)) files.push_back(file);
    else emit dropRefused(u.toLocalFile());
  }
  if (files.empty()) return;
  auto cell = CellAt(event->position().toPoint());
  event->acceptProposedAction();
  // A drop outside the grid starts at the first cell.
  emit filesDropped(cell.value_or(Cell{0, 0}), files);
}

}  // namespace designer
