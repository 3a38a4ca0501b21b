#include "gui/tvpanelgui/ui/grid_view.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStyle>
#include <QThread>
#include <QUrl>

#include "gui/tvpanelgui/core/images.h"
#include "platform/gui/gui.h"

namespace panel {

GridView::GridView(OpenMenu& menu, QWidget* parent) : QAbstractScrollArea(parent), menu_(menu) {
  setFocusPolicy(Qt::StrongFocus);
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The grid follows the thumb where it is let go, not while it is dragged.
  verticalScrollBar()->setTracking(false);
  setFrameShape(QFrame::NoFrame);
  default_icon_ = DefaultIcon();
  scroll_timer_.setSingleShot(true);
  connect(&scroll_timer_, &QTimer::timeout, this, [this] { AutoScroll(); });
  // The items as the menu announces them: their icons made anew, the grid
  // laid out again (while the view is there: the menu may outlive it).
  MenuListener heard;
  heard.items_changed = [view = QPointer<GridView>(this)] {
    if (!view) return;
    view->RebuildIcons();
    view->Relayout();
  };
  menu_.Listen(std::move(heard));
}

QImage GridView::DefaultIcon() {
  // The program's own icon: a document with a gear-like mark, drawn once.
  static const QImage kIcon = [] {
    QImage img(32, 32, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(40, 60, 110), 1.5));
    p.setBrush(QColor(235, 240, 250));
    p.drawRoundedRect(QRectF(5, 3, 22, 26), 2, 2);
    p.setBrush(QColor(60, 110, 190));
    p.drawEllipse(QRectF(10, 9, 12, 12));
    p.setBrush(QColor(235, 240, 250));
    p.drawEllipse(QRectF(13.5, 12.5, 5, 5));
    p.setPen(QPen(QColor(40, 60, 110), 1.2));
    p.drawLine(QPointF(9, 24.5), QPointF(23, 24.5));
    return img;
  }();
  return kIcon;
}

void GridView::SetLook(const Look& look) {
  look_ = look;
  look_.metrics.scrollbar_width = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  Relayout();
}

void GridView::SetWallpaper(const QImage& image) {
  wallpaper_ = image;
  viewport()->update();
}

int GridView::RebuildIcons() {
  icons_.assign(static_cast<std::size_t>(menu_.count()), QImage());
  int first_failed = 0;
  for (int i = 0; i < menu_.count(); ++i) {
    const std::string& image = menu_.item(i).image;
    if (image.empty()) continue;
    Pixels px;
    if (!DecodeIconImage(image, 32, &px)) {
      if (first_failed == 0) first_failed = i + 1;
      continue;
    }
    QImage img(reinterpret_cast<const uchar*>(px.argb.data()), px.width, px.height, QImage::Format_ARGB32);
    icons_[static_cast<std::size_t>(i)] = img.copy();
  }
  viewport()->update();
  return first_failed;
}

void GridView::Relayout() {
  GridMetrics m = look_.metrics;
  m.top_margin = menu_.menu().header.top_margin;
  look_.metrics.top_margin = m.top_margin;
  const bool bar_shown = verticalScrollBar()->isVisible() && layout_.max_first > 0;
  layout_ = LayoutButtons(m, viewport()->width(), viewport()->height(), menu_.count(), menu_.selection(), bar_shown);
  UpdateScrollBar();
  viewport()->update();
}

void GridView::UpdateScrollBar() {
  updating_bar_ = true;
  QScrollBar* bar = verticalScrollBar();
  bar->setRange(0, layout_.max_first);
  bar->setPageStep(std::max(PageRows(layout_), 1));
  bar->setSingleStep(1);
  bar->setValue(layout_.first_row);
  updating_bar_ = false;
}

void GridView::scrollContentsBy(int, int) {
  if (updating_bar_) return;
  layout_.first_row = std::clamp(verticalScrollBar()->value(), 0, layout_.max_first);
  viewport()->update();
}

void GridView::EnsureVisible(int index) {
  if (!menu_.valid(index) || layout_.columns == 0 || InFullRows(layout_, index)) return;
  const int row = index / layout_.columns;
  if (row < layout_.first_row) layout_.first_row = row;
  else layout_.first_row = std::clamp(row - std::max(layout_.full_rows(), 1) + 1, 0, layout_.max_first);
  UpdateScrollBar();
  viewport()->update();
}

void GridView::SetFocusLook(bool on) {
  focus_look_ = on;
  viewport()->update();
}

QRect GridView::ButtonRect(int index) const {
  const ButtonPos p = ButtonAt(look_.metrics, layout_, index);
  if (!p.visible || !menu_.valid(index)) return {};
  return QRect(p.x, p.y, look_.metrics.width, look_.metrics.height);
}

void GridView::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  Relayout();
}

// ---- painting --------------------------------------------------------------

void GridView::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  p.fillRect(viewport()->rect(), look_.background);
  if (!wallpaper_.isNull()) p.drawImage(0, 0, wallpaper_);
  if (layout_.columns == 0) return;
  const int first = layout_.first_row * layout_.columns;
  const int last = std::min(menu_.count(), (layout_.first_row + layout_.rows) * layout_.columns);
  for (int i = first; i < last; ++i) {
    State s = State::kNormal;
    if (dragging_ && i == pressed_) s = State::kPlaceholder;
    else if (held_ && i == pressed_ && !dragging_) s = State::kPressed;
    else if (i == menu_.selection() || (dragging_ && i == drag_target_)) s = State::kSelected;
    PaintButton(p, i, s);
  }
  // The selection's caption highlight goes over its neighbours, last.
  const int sel = menu_.selection();
  if (focus_look_ && !dragging_ && sel >= first && sel < last) PaintCaptionHighlight(p, sel);
}

QRect GridView::CaptionRect(int index, const QRect& b, bool pressed) const {
  const QFontMetrics fm = fontMetrics();
  const int border = look_.metrics.border;
  const bool icons = menu_.menu().header.icon_display != 0;
  const int icon_top = std::max(b.top() * 3 / 5 + (b.bottom() + 1) * 2 / 5 - 16, b.top() + border);
  const int start = (icons ? icon_top + 32 : icon_top + 10) + (pressed ? 6 : 5) * border;
  const QString caption = platform::gui::FromCp932(menu_.item(index).caption);
  QStringList lines;
  if (look_.multi_line)
    for (const std::string& l : CaptionLines(menu_.item(index).caption)) lines << platform::gui::FromCp932(l);
  else lines << caption;
  int width = 0;
  for (const QString& l : lines) width = std::max(width, fm.horizontalAdvance(l));
  // Broken into lines, the caption keeps six borders of room below its
  // last one.
  const int height =
      fm.height() * static_cast<int>(std::max<qsizetype>(lines.size(), 1)) + (look_.multi_line ? 6 * border : 0);
  return QRect(b.center().x() - width / 2 - 1, start, width + 3, height);
}

void GridView::PaintButton(QPainter& p, int index, State state) {
  const QRect b = ButtonRect(index);
  if (b.isEmpty()) return;
  const QPalette& pal = palette();
  const int border = look_.metrics.border;
  const bool pressed = state == State::kPressed;
  p.fillRect(b, pal.color(QPalette::Button));
  p.setPen(pal.color(QPalette::WindowText));
  p.drawRect(b.adjusted(0, 0, -1, -1));
  const QString number = QString::number(index + 1);
  if (state == State::kPlaceholder) {
    p.drawText(b.left() + 5, b.top() + 5 + fontMetrics().ascent(), number);
    return;
  }
  if (state == State::kSelected || pressed) p.drawRect(b.adjusted(1, 1, -2, -2));
  // Two bevel rings inside the outline.
  const int in = state == State::kNormal ? 1 : 2;
  for (int ring = 0; ring < 2; ++ring) {
    const QRect r = b.adjusted(in + ring, in + ring, -1 - in - ring, -1 - in - ring);
    p.setPen(pressed ? pal.color(QPalette::Dark) : Qt::white);
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    if (!pressed) {
      p.setPen(pal.color(QPalette::Dark));
      p.drawLine(r.bottomLeft(), r.bottomRight());
      p.drawLine(r.topRight(), r.bottomRight());
    }
  }
  const int shift = pressed ? border : 0;
  p.setPen(pal.color(QPalette::ButtonText));
  p.drawText(b.left() + 5 + shift, b.top() + 5 + shift + fontMetrics().ascent(), number);
  if (menu_.menu().header.icon_display != 0) {
    const QImage& icon =
        static_cast<std::size_t>(index) < icons_.size() && !icons_[static_cast<std::size_t>(index)].isNull()
            ? icons_[static_cast<std::size_t>(index)]
            : default_icon_;
    const int x = std::max((b.left() + b.right() + 1 - icon.width()) / 2, b.left() + border);
    const int y = std::max(b.top() * 3 / 5 + (b.bottom() + 1) * 2 / 5 - icon.height() / 2, b.top() + border);
    p.drawImage(x + shift, y + shift, icon);
  }
  // The selection's caption is drawn by its highlight; a drag target's, or
  // any caption while dragging, is drawn here.
  if (state == State::kSelected && focus_look_ && !dragging_ && index == menu_.selection()) return;
  const QRect c = CaptionRect(index, b, pressed);
  p.save();
  p.setClipRect(b.adjusted(border, border, -border, -border));
  const QFontMetrics fm = fontMetrics();
  if (look_.multi_line) {
    int y = c.top();
    for (const std::string& l : CaptionLines(menu_.item(index).caption)) {
      if (y + fm.height() > b.bottom() - 6 * border) break;
      p.drawText(QRect(b.left() + shift, y, b.width(), fm.height()), Qt::AlignHCenter | Qt::TextSingleLine,
                 platform::gui::FromCp932(l));
      y += fm.height();
    }
  } else {
    p.drawText(QRect(b.left() + shift, c.top(), b.width(), fm.height()), Qt::AlignHCenter | Qt::TextSingleLine,
               platform::gui::FromCp932(menu_.item(index).caption));
  }
  p.restore();
}

void GridView::PaintCaptionHighlight(QPainter& p, int index) {
  const QRect b = ButtonRect(index);
  if (b.isEmpty()) return;
  const QRect c = CaptionRect(index, b, false).intersected(viewport()->rect());
  p.fillRect(c, palette().color(QPalette::Highlight));
  p.setPen(palette().color(QPalette::HighlightedText));
  const QFontMetrics fm = fontMetrics();
  int y = c.top();
  if (look_.multi_line) {
    for (const std::string& l : CaptionLines(menu_.item(index).caption)) {
      p.drawText(QRect(c.left(), y, c.width(), fm.height()), Qt::AlignHCenter | Qt::TextSingleLine,
                 platform::gui::FromCp932(l));
      y += fm.height();
    }
  } else {
    p.drawText(c, Qt::AlignHCenter | Qt::TextSingleLine, platform::gui::FromCp932(menu_.item(index).caption));
  }
}

// ---- input ----------------------------------------------------------------------

int GridView::Hit(const QPoint& pt, int skip) const {
  return HitTest(look_.metrics, layout_, menu_.count(), pt.x(), pt.y(), skip);
}

void GridView::focusInEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusInEvent(e);
  focus_look_ = true;
  if (activation_pending_) {
    activation_pending_ = false;  // the look is as it was before
    return;
  }
  viewport()->update();
}

void GridView::mousePressEvent(QMouseEvent* e) {
  acted_on_ = -1;  // a new click: what the last one did is past
  Press(e);
}

void GridView::Press(QMouseEvent* e) {
  if (blocked_ || e->button() != Qt::LeftButton) return;
  if (activation_pending_) {
    activation_pending_ = false;
    SetFocusLook(true);
  }
  setFocus(Qt::MouseFocusReason);
  held_ = true;
  press_point_ = e->position().toPoint();
  dragging_ = false;
  drag_target_ = -1;
  const int hit = Hit(press_point_);
  pressed_ = hit;
  if (hit < 0) {
    viewport()->update();
    return;
  }
  pressed_on_selection_ = hit == menu_.selection();
  menu_.Select(hit);
  emit selectionShown(hit);
  viewport()->update();
}

void GridView::mouseMoveEvent(QMouseEvent* e) {
  if (blocked_ || !held_ || pressed_ < 0 || !menu_.edit_mode()) return;
  last_point_ = e->position().toPoint();
  if (!dragging_) {
    const QPoint d = last_point_ - press_point_;
    if (std::abs(d.x()) <= 10 && std::abs(d.y()) <= 10) return;
    dragging_ = true;
    scrolled_rows_ = 0;
    const QImage& icon =
        static_cast<std::size_t>(pressed_) < icons_.size() && !icons_[static_cast<std::size_t>(pressed_)].isNull()
            ? icons_[static_cast<std::size_t>(pressed_)]
            : default_icon_;
    drag_cursor_ = QCursor(QPixmap::fromImage(icon), icon.width() / 2, icon.height() / 2);
    QApplication::setOverrideCursor(drag_cursor_);
    viewport()->update();  // the dragged item turns into its placeholder now
  }
  const QRect area = viewport()->rect();
  if (area.contains(last_point_)) {
    QApplication::changeOverrideCursor(drag_cursor_);
    scroll_timer_.stop();
    scrolled_rows_ = 0;
    const int target = Hit(last_point_, pressed_);
    if (target != drag_target_) {
      // The number and description follow the target; none clears them.
      drag_target_ = target;
      emit selectionShown(target);
      viewport()->update();
    }
    return;
  }
  QApplication::changeOverrideCursor(Qt::ForbiddenCursor);
  if (last_point_.y() < area.top()) scroll_direction_ = 1;
  else if (last_point_.y() > area.bottom()) scroll_direction_ = 2;
  else return;  // beside the view: nothing scrolls
  AutoScroll();
}

void GridView::AutoScroll() {
  if (!dragging_ || !held_) return;
  const QRect area = viewport()->rect();
  const bool above = last_point_.y()<area.top(), below = last_point_.y()> area.bottom();
  if (!(scroll_direction_ == 1 && above) && !(scroll_direction_ == 2 && below)) return;
  const int before = layout_.first_row;
  layout_.first_row = ScrolledRow(layout_, scroll_direction_ == 1 ? -1 : 1);
  if (layout_.first_row != before) {
    UpdateScrollBar();
    viewport()->update();
    if (look_.page_stop_ms > 0 && ++scrolled_rows_ >= std::max(layout_.full_rows(), 1)) {
      scrolled_rows_ = 0;
      QThread::msleep(static_cast<unsigned long>(look_.page_stop_ms));
    }
  }
  scroll_timer_.start(look_.mouse_scroll_ms);
}

void GridView::mouseReleaseEvent(QMouseEvent* e) {
  scroll_timer_.stop();
  if (!held_ || e->button() != Qt::LeftButton) return;
  held_ = false;
  const bool was_dragging = dragging_;
  if (was_dragging) QApplication::restoreOverrideCursor();
  dragging_ = false;
  const QPoint pt = e->position().toPoint();
  const bool inside = viewport()->rect().contains(pt);
  const int released = inside ? Hit(pt) : -1;
  const int pressed = pressed_;
  pressed_ = -1;
  const bool was_empty_click = empty_click_;
  empty_click_ = false;
  viewport()->update();
  if (!menu_.edit_mode()) {
    if (pressed >= 0 && released == pressed && pressed_on_selection_) {
      acted_on_ = pressed;
      emit runRequested(pressed);
    }
    return;
  }
  if (was_dragging) {
    const int target = inside ? Hit(pt, pressed) : -1;
    drag_target_ = -1;
    if (target >= 0 && target != pressed) {
      emit moveRequested(pressed, target);
    } else {
      menu_.Select(pressed);
      emit selectionShown(pressed);
    }
    return;
  }
  if (pressed < 0 && released < 0 && inside) {
    (void)was_empty_click;
    empty_click_ = true;
    return;
  }
  if (pressed >= 0 && released == pressed && pressed_on_selection_) {
    acted_on_ = pressed;
    emit modifyRequested(pressed);
  }
}

void GridView::CancelPress() {
  if (!held_) return;
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(-1, -1), QPointF(-1, -1), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  mouseReleaseEvent(&release);
}

void GridView::mouseDoubleClickEvent(QMouseEvent* e) {
  if (blocked_ || e->button() != Qt::LeftButton) return;
  const QPoint pt = e->position().toPoint();
  if (menu_.edit_mode() && Hit(pt) < 0) {
    if (empty_click_) {
      empty_click_ = false;
      emit addRequested();
    }
    return;
  }
  // Over an item a double click is a second click; but when its first
  // click already ran the item (or opened its properties), the gesture has
  // done its one action and the second click does nothing.
  const int hit = Hit(pt);
  if (hit >= 0 && hit == acted_on_) {
    acted_on_ = -1;
    return;
  }
  Press(e);
}

void GridView::MoveSelection(int to) {
  if (!menu_.valid(to)) return;
  menu_.Select(to);
  if (!InFullRows(layout_, to)) EnsureVisible(to);
  emit selectionShown(to);
  viewport()->update();
}

void GridView::keyPressEvent(QKeyEvent* e) {
  if (blocked_ || held_) return;
  const int sel = menu_.selection(), c = std::max(layout_.columns, 1);
  switch (e->key()) {
    case Qt::Key_Left:
      if (sel >= 1) MoveSelection(sel - 1);
      return;
    case Qt::Key_Right: MoveSelection(sel < 0 ? 0 : sel + 1); return;
    case Qt::Key_Up:
      if (sel >= c) MoveSelection(sel - c);
      return;
    case Qt::Key_Down:
      if (sel < 0) MoveSelection(0);
      else if (sel + c < menu_.count()) MoveSelection(sel + c);
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      if (!menu_.valid(sel)) return;
      EnsureVisible(sel);
      if (menu_.edit_mode()) emit modifyRequested(sel);
      else emit runRequested(sel);
      return;
    case Qt::Key_Delete: emit deleteRequested(); return;
    default: QAbstractScrollArea::keyPressEvent(e);
  }
}

void GridView::dragEnterEvent(QDragEnterEvent* e) {
  if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}
void GridView::dragMoveEvent(QDragMoveEvent* e) {
  if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}
void GridView::dropEvent(QDropEvent* e) {
  QStringList paths;
  for (const QUrl& u : e->mimeData()->urls())
    if (u.isLocalFile()) paths << u.toLocalFile();
  if (!paths.isEmpty()) {
    e->acceptProposedAction();
    emit filesDropped(paths);
  }
}

}  // namespace panel
