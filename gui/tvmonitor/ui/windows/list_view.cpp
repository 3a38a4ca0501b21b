#include "gui/tvmonitor/ui/windows/list_view.h"

#include <algorithm>

#include <QHeaderView>
#include <QItemSelection>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmapCache>
#include <QScrollBar>

#include "gui/tvmonitor/ui/windows/list_models.h"
#include "gui/tvmonitor/ui/windows/row_pictures.h"

namespace monitor {

namespace {

constexpr int kStateKind = 5;

// The combined marks of a job (bits of JobMark) at a size, drawn once and
// kept: a list shows few combinations, repainted every cycle.
QPixmap MarksPicture(int bits, QSize size) {
  const QString key = QStringLiteral("tvmonitor-marks-%1-%2x%3").arg(bits).arg(size.width()).arg(size.height());
  QPixmap pm;
  if (QPixmapCache::find(key, &pm)) return pm;
  std::vector<JobMark> marks;
  for (int m = 0; m <= static_cast<int>(JobMark::kRptC); ++m)
    if (bits & (1 << m)) marks.push_back(static_cast<JobMark>(m));
  pm = CombinedMarks(marks, size);
  QPixmapCache::insert(key, pm);
  return pm;
}

// Update colours under which the highlight text reads better.
bool DarkColour(int index) {
  switch (index) {
    case 0:
    case 1:
    case 4:
    case 6:
    case 7:
    case 9: return true;
    default: return false;
  }
}

}  // namespace

ListDelegate::ListDelegate(ListType type, const UpdateLook* look, QObject* parent)
    : QStyledItemDelegate(parent), type_(type), look_(look) {}

QSize ListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  return QSize(0, option.fontMetrics.height() + 2);
}

void ListDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QRect r = option.rect;
  const bool selected = (option.state & QStyle::State_Selected) != 0;
  const bool updated = index.data(kUpdatedRole).toBool();
  const QColor colour = UpdateColor(look_->colour);
  const QPalette& pal = option.palette;
  QColor back = Qt::white;
  if (selected) back = pal.color(QPalette::Highlight);
  else if (updated && look_->type == 1) back = colour;
  p->fillRect(r, back);
  QColor text = pal.color(QPalette::WindowText);
  if (selected) text = pal.color(QPalette::HighlightedText);
  else if (updated && look_->type == 1)
    text = DarkColour(look_->colour) ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::WindowText);
  else if (updated && look_->type != 2) text = colour;
  const int kind = index.data(kKindRole).toInt();
  if (kind == kMarkColumn && type_ == ListType::Jobs) {
    const int bits = index.data(kMarksRole).toInt();
    if (bits != 0) p->drawPixmap(r.x() + 2, r.y() + 1, MarksPicture(bits, MarkSize(option.fontMetrics)));
  } else {
    // A start error shows its state word in red, selected or not.
    if (type_ == ListType::Jobs && kind == kStateKind && index.data(kStateRole).toInt() == 3) text = QColor(255, 0, 0);
    p->save();
    p->setPen(text);
    p->setFont(option.font);
    p->setClipRect(r);
    // One line from the left, centred in the row and cut at the cell's
    // edge.
    const int top = r.top() + (r.height() - option.fontMetrics.height()) / 2;
    p->drawStaticText(QPoint(r.left() + 2, top), Laid(index.data(Qt::DisplayRole).toString(), option.font));
    p->restore();
  }
  if (updated && !selected && look_->type == 2) {
    p->save();
    p->setPen(colour);
    p->drawLine(r.left(), r.bottom(), r.right(), r.bottom());
    p->restore();
  }
}

const QStaticText& ListDelegate::Laid(const QString& text, const QFont& font) const {
  // A bound on the texts kept: a list's visible cells are a few hundred.
  constexpr qsizetype kMaxTexts = 4096;
  if (font != laid_font_ || laid_.size() > kMaxTexts) {
    laid_.clear();
    laid_font_ = font;
  }
  auto it = laid_.find(text);
  if (it == laid_.end()) {
    QStaticText t(text);
    t.setTextFormat(Qt::PlainText);
    t.setPerformanceHint(QStaticText::AggressiveCaching);
    t.prepare(QTransform(), font);
    it = laid_.insert(text, t);
  }
  return *it;
}

ListView::ListView(ListType type, const UpdateLook* look, QWidget* parent) : QTreeView(parent), type_(type) {
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  // The selection and the scrolling follow the lists' own rules
  // (ListRules); the view neither selects nor scrolls by itself.
  setSelectionMode(QAbstractItemView::NoSelection);
  setAutoScroll(false);
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  setItemDelegate(new ListDelegate(type, look, this));
  header()->setStretchLastSection(false);
  header()->setSectionsMovable(false);
  header()->setMinimumSectionSize(1);
  connect(header(), &QHeaderView::sectionResized, this,
          [this](int logical, int old_size, int new_size) { SectionResized(logical, old_size, new_size); });
  // The view sets its range whenever it lays the rows out; it is widened
  // at once (before the value is held to it) so the top entry stays.
  connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { FitBar(TopEntry()); });
  connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, [this](int action) { OnBarAction(action); });
}

int ListView::VisibleRows() const {
  const int h = model() && model()->rowCount() > 0 ? rowHeight(model()->index(0, 0)) : 0;
  const int row = h > 0 ? h : fontMetrics().height() + 2;
  return std::max(1, viewport()->height() / row);
}

int ListView::TopEntry() const { return verticalScrollBar()->value() + 1; }

void ListView::SyncRules() {
  const int n = model() ? model()->rowCount() : 0;
  std::vector<bool> on(static_cast<std::size_t>(n), false);
  if (selectionModel())
    for (const QItemSelectionRange& r : selectionModel()->selection())
      for (int row = std::max(r.top(), 0); row <= r.bottom() && row < n; ++row)
        on[static_cast<std::size_t>(row)] = true;
  const QModelIndex cur = currentIndex();
  rules_.Sync(n, on, cur.isValid() ? cur.row() + 1 : 0, TopEntry());
}

void ListView::ApplyRules() {
  QAbstractItemModel* m = model();
  if (!m || !selectionModel()) return;
  QItemSelection sel;
  const int last = m->columnCount() - 1;
  for (int e = 1; e <= rules_.entries(); ++e) {
    if (!rules_.selected(e)) continue;
    int end = e;
    while (end < rules_.entries() && rules_.selected(end + 1)) ++end;
    sel.select(m->index(e - 1, 0), m->index(end - 1, last));
    e = end;
  }
  const QModelIndex current = rules_.current() ? m->index(rules_.current() - 1, 0) : QModelIndex();
  selectionModel()->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
  selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  FitBar(rules_.top());
  verticalScrollBar()->setValue(rules_.top() - 1);
}

void ListView::FitBar(int top) {
  if (fitting_) return;
  const int n = model() ? model()->rowCount() : 0;
  const bool shown = n >= VisibleRows() || top != 1;
  const int max = shown ? std::max(0, n - 1) : 0;
  QScrollBar* bar = verticalScrollBar();
  if (bar->minimum() == 0 && bar->maximum() == max) return;
  fitting_ = true;
  bar->setRange(0, max);
  fitting_ = false;
}

void ListView::OnBarAction(int action) {
  // A page of the bar is half a window (the value is still the old one).
  if (action != QAbstractSlider::SliderPageStepAdd && action != QAbstractSlider::SliderPageStepSub) return;
  SyncRules();
  rules_.Scroll(action == QAbstractSlider::SliderPageStepAdd ? ListScroll::kPageDown : ListScroll::kPageUp,
                VisibleRows());
  verticalScrollBar()->setSliderPosition(rules_.top() - 1);
}

void ListView::FollowEnd() {
  SyncRules();
  rules_.ResetScroll(VisibleRows(), true);
  FitBar(rules_.top());
  verticalScrollBar()->setValue(rules_.top() - 1);
}

void ListView::keyPressEvent(QKeyEvent* e) {
  const bool shift = (e->modifiers() & Qt::ShiftModifier) != 0;
  ListKey key;
  switch (e->key()) {
    case Qt::Key_Shift:
      SyncRules();
      rules_.ShiftPressed();
      return;
    case Qt::Key_Up: key = ListKey::kUp; break;
    case Qt::Key_Down: key = ListKey::kDown; break;
    case Qt::Key_PageUp: key = ListKey::kPageUp; break;
    case Qt::Key_PageDown: key = ListKey::kPageDown; break;
    case Qt::Key_Left:
    case Qt::Key_Right:
      if (horizontalScrollBar()->isVisible())
        horizontalScrollBar()->triggerAction(e->key() == Qt::Key_Left ? QAbstractSlider::SliderSingleStepSub
                                                                      : QAbstractSlider::SliderSingleStepAdd);
      return;
    default:
      e->ignore();  // the frame's keys
      return;
  }
  SyncRules();
  if (rules_.Move(key, shift, VisibleRows())) ApplyRules();
}

void ListView::keyReleaseEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Shift) rules_.ShiftReleased();
  e->ignore();
}

void ListView::mousePressEvent(QMouseEvent* e) {
  // Only the left button selects; a right click leaves the selection.
  if (e->button() != Qt::LeftButton) return;
  SyncRules();
  const QModelIndex at = indexAt(e->position().toPoint());
  QTreeView::mousePressEvent(e);  // the pressed entry of a double click
  if (!at.isValid()) return;
  const Qt::KeyboardModifiers m = e->modifiers();
  rules_.Click(at.row() + 1, (m & Qt::ControlModifier) != 0, (m & Qt::ShiftModifier) != 0);
  ApplyRules();
}

// Widths are counted in characters of a fixed pitch; in a proportional
// font a digit is wider than the average character, and the fixed columns
// (numbers, dates, times) are digits.
int ListView::CharWidth() const {
  return std::max({1, fontMetrics().averageCharWidth(), fontMetrics().horizontalAdvance(QLatin1Char('0'))});
}

void ListView::ApplyColumns(const ColumnSet& set) {
  set_ = set;
  applying_ = true;
  const int cw = CharWidth();
  QHeaderView* h = header();
  // The mark cell: four characters of a job list, two of a queue list.
  if (h->count() > 0) {
    h->setSectionResizeMode(0, QHeaderView::Fixed);
    h->resizeSection(0, (type_ == ListType::Jobs ? 4 : 2) * cw);
  }
  for (int i = 0; i < static_cast<int>(set.size()) && i + 1 < h->count(); ++i) {
    const Column& c = set[static_cast<std::size_t>(i)];
    h->setSectionResizeMode(i + 1, Resizable(c.kind) ? QHeaderView::Interactive : QHeaderView::Fixed);
    h->resizeSection(i + 1, (c.width + 1) * cw);
  }
  applying_ = false;
}

void ListView::SectionResized(int logical, int, int new_size) {
  if (applying_ || logical < 1 || logical - 1 >= static_cast<int>(set_.size())) return;
  const Column& c = set_[static_cast<std::size_t>(logical - 1)];
  const int cw = CharWidth();
  // A fixed kind keeps its width; a resizable one stays within its range
  // and on whole characters.
  int chars = Resizable(c.kind) ? (new_size - cw) / cw : c.width;
  const auto [low, high] = WidthRange(c.kind);
  if (Resizable(c.kind)) chars = std::clamp(chars, low, high);
  applying_ = true;
  header()->resizeSection(logical, (chars + 1) * cw);
  applying_ = false;
  if (chars != c.width && on_width) on_width(c.kind, chars);
}

void ListView::paintEvent(QPaintEvent* e) {
  QTreeView::paintEvent(e);
  if (!model() || model()->rowCount() != 0) return;
  QPainter p(viewport());
  p.setPen(palette().color(QPalette::WindowText));
  const char* text =
      type_ == ListType::Queue ? "  表示するジョブキュー情報がありません。" : "  表示するジョブ情報がありません。";
  p.drawText(QPoint(0, fontMetrics().ascent() + 3), QString::fromUtf8(text));
}

}  // namespace monitor
