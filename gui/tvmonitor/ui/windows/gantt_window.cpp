/*
 * Shows the jobs of a source list as bars over one day, in three panes that read their state from
 * the chart. Recount fetches the keys, keeps the jobs that belong to the day, sets the scroll
 * ranges and repaints; opening, refreshing, rescaling and changing the day all end there. The
 * scroll bars write the first row and the pixel offset back into the chart, and the panes draw
 * from these. Jobs are looked up by key at each use, so no job pointer is kept between calls.
 */
#include "gui/tvmonitor/ui/windows/gantt_window.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSplitter>
#include <QVBoxLayout>

#include "platform/gui/gui.h"

namespace monitor {

namespace gui = platform::gui;

QColor GanttHeaderColour() { return QColor(0, 255, 168); }

namespace {

QColor BarBrush(int state) {
  switch (BarColourOf(state)) {
    case BarColour::kYellow: return QColor(255, 255, 0);
    case BarColour::kBlue: return QColor(0, 0, 255);
    case BarColour::kRed: return QColor(255, 0, 0);
    // Green leaves the switch to share the final return, which also covers a value without a case.
    case BarColour::kGreen: break;
  }
  return QColor(0, 255, 0);
}

const QColor kGrid(0xC0, 0xC0, 0xC0);

}  // namespace

// The graph: rows of bars under the ruler.
class GanttGraph : public QWidget {
 public:
  explicit GanttGraph(GanttChart* c) : QWidget(c), c_(c) {
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(false);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    const int h = c_->LineHeight(), w = c_->scale_.hour_width;
    // One extra row covers the part left at the bottom: a height of 100 with lines of 16 gives 6 +
    // 1 = 7 rows.
    const int shown = height() / h + 1;
    for (int k = 0; k < shown; ++k) {
      const int y = k * h;
      p.setPen(kGrid);
      p.drawLine(0, y - 1 < 0 ? 0 : y - 1, width(), y - 1 < 0 ? 0 : y - 1);
      // Starts at or left of the edge so that the lines follow the scrolled hours: offset 130 with
      // 60 pixels per hour gives -10, then 50, 110.
      for (int x = -(c_->offset_ % w); x < width(); x += w) p.drawLine(x, y, x, y + h - 1);
      const int row = c_->top_ + k;
      // Goes on instead of stopping, because the grid is drawn down to the bottom even below the
      // last job.
      if (row >= static_cast<int>(c_->rows_.size())) continue;
      const QRect bar = c_->BarRect(row);
      const JobEntry* j = c_->lookup_(c_->rows_[static_cast<std::size_t>(row)]);
      // A key can outlive its job until the next Recount, so a failed lookup leaves the row blank.
      if (!j) continue;
      const GanttBar b = ComputeBarExtent(*j, c_->day_, c_->scale_, c_->server_);
      // BarRect is empty for a result of 1, so the start mark takes its position from the extent
      // itself.
      if (b.result == 1) {
        p.setPen(Qt::gray);
        p.drawLine(b.left - c_->offset_, y + 2, b.left - c_->offset_, y + h - 3);
      } else if (b.result == 0 && !bar.isEmpty()) {
        p.fillRect(bar, BarBrush(j->state));
        p.setPen(Qt::black);
        p.drawRect(bar);
      }
    }
  }
  void keyPressEvent(QKeyEvent* e) override { c_->KeyPressed(e->key(), (e->modifiers() & Qt::ShiftModifier) != 0); }
  void wheelEvent(QWheelEvent* e) override {
    c_->vbar_->setValue(c_->vbar_->value() + (e->angleDelta().y() < 0 ? 1 : -1));
  }

 private:
  GanttChart* c_;
};

// The ruler: quarter-hour ticks and the hours from the base hour.
class GanttRuler : public QWidget {
 public:
  explicit GanttRuler(GanttChart* c) : QWidget(c), c_(c) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), GanttHeaderColour());
    const int H = height();
    p.setPen(Qt::black);
    for (const RulerTick& t : RulerTicks(c_->scale_)) {
      const int x = t.x - c_->offset_;
      // A tick runs from its quarter of the height to the bottom: with H = 20 and top_quarters = 3
      // it goes from 15 to 20.
      p.drawLine(x, t.top_quarters * (H / 4), x, H);
      // A negative label means a tick without a number.
      if (t.label >= 0) p.drawText(x + 2, fontMetrics().ascent(), QString::number(t.label));
    }
  }
  void mouseDoubleClickEvent(QMouseEvent*) override { c_->SwitchRuler(); }

 private:
  GanttChart* c_;
};

// The business names of the chart's rows.
class GanttNames : public QWidget {
 public:
  explicit GanttNames(GanttChart* c) : QWidget(c), c_(c) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const int h = c_->LineHeight();
    // Equals the day bar and the ruler together, each h + 4 high, so that names and bars share the
    // same lines. With h = 16 both sides give 40; changing one height means changing the other.
    const int band = 2 * h + 8;
    p.fillRect(rect(), Qt::white);
    p.fillRect(QRect(0, 0, width(), band), GanttHeaderColour());
    p.setPen(Qt::black);
    p.drawText(2, h + 6 + fontMetrics().ascent() - 4, QString::fromUtf8("業務名"));
    p.drawLine(0, band - 1, width(), band - 1);
    if (c_->rows_.empty()) {
      p.drawText(2, band + fontMetrics().ascent(), QString::fromUtf8("該当業務は"));
      p.drawText(2, band + h + fontMetrics().ascent(), QString::fromUtf8("ありません。"));
      return;
    }
    const int x = -c_->name_offset_ * fontMetrics().averageCharWidth() + 2;
    for (int k = 0; band + k * h < height(); ++k) {
      const int row = c_->top_ + k;
      if (row >= static_cast<int>(c_->rows_.size())) break;
      const JobEntry* j = c_->lookup_(c_->rows_[static_cast<std::size_t>(row)]);
      if (!j) continue;
      // Class 1 jobs get their name in the grid's grey instead of the normal text colour.
      const bool mark_only = ClassifyChartJob(j, c_->day_, c_->server_) == 1;
      p.setPen(mark_only ? kGrid : palette().color(QPalette::WindowText));
      p.drawText(x, band + k * h + fontMetrics().ascent(), gui::FromCp932(j->business));
    }
  }

 private:
  GanttChart* c_;
};

GanttChart::GanttChart(Keys keys, Lookup lookup, QWidget* parent)
    : QWidget(parent), keys_(std::move(keys)), lookup_(std::move(lookup)) {
  auto* top = new QHBoxLayout(this);
  top->setContentsMargins(0, 0, 0, 0);
  split_ = new QSplitter(Qt::Horizontal, this);
  top->addWidget(split_);
  auto* left = new QWidget(split_);
  auto* lv = new QVBoxLayout(left);
  lv->setContentsMargins(0, 0, 0, 0);
  lv->setSpacing(0);
  names_ = new GanttNames(this);
  // The pane's constructor takes the chart to store its pointer, which also makes the chart its
  // parent; this moves the widget into the splitter's side. The ruler and the graph are handled
  // the same way.
  names_->setParent(left);
  lv->addWidget(names_);
  auto* right = new QWidget(split_);
  auto* rv = new QVBoxLayout(right);
  rv->setContentsMargins(0, 0, 0, 0);
  rv->setSpacing(0);
  // The day bar: its arrows move the chart by a day; the label between them.
  day_bar_ = new QScrollBar(Qt::Horizontal, right);
  // The bar holds no position: it rests at 1, the middle of 0 to 2, which leaves room for a step
  // in either direction.
  day_bar_->setRange(0, 2);
  day_bar_->setValue(1);
  day_bar_->setPageStep(1);
  day_label_ = new QLabel(day_bar_);
  day_label_->setAlignment(Qt::AlignCenter);
  day_label_->setAutoFillBackground(true);
  // The label lies on the bar without a layout, so it has to be placed again at each resize.
  day_bar_->installEventFilter(this);
  // The day moves on the action, not on the value, so resetting the value below does not move it
  // back.
  connect(day_bar_, &QScrollBar::actionTriggered, this, [this](int action) {
    if (action == QAbstractSlider::SliderSingleStepSub || action == QAbstractSlider::SliderPageStepSub) MoveDay(-1);
    if (action == QAbstractSlider::SliderSingleStepAdd || action == QAbstractSlider::SliderPageStepAdd) MoveDay(1);
  });
  // setValue(1) emits this signal again; the test against 1 ends the recursion.
  connect(day_bar_, &QScrollBar::valueChanged, this, [this](int v) {
    if (v != 1) day_bar_->setValue(1);
  });
  rv->addWidget(day_bar_);
  ruler_ = new GanttRuler(this);
  ruler_->setParent(right);
  rv->addWidget(ruler_);
  auto* area = new QWidget(right);
  auto* grid = new QVBoxLayout(area);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  graph_ = new GanttGraph(this);
  graph_->setParent(area);
  vbar_ = new QScrollBar(Qt::Vertical, area);
  row->addWidget(graph_, 1);
  row->addWidget(vbar_);
  grid->addLayout(row, 1);
  hbar_ = new QScrollBar(Qt::Horizontal, area);
  grid->addWidget(hbar_);
  rv->addWidget(area, 1);
  split_->setStretchFactor(1, 1);
  split_->setSizes({130, 600});
  // Horizontal scrolling concerns the ruler and the graph, vertical scrolling the graph and the
  // names, so each handler updates just its two panes.
  connect(hbar_, &QScrollBar::valueChanged, this, [this](int v) {
    offset_ = v;
    ruler_->update();
    graph_->update();
  });
  connect(vbar_, &QScrollBar::valueChanged, this, [this](int v) {
    top_ = v;
    graph_->update();
    names_->update();
  });
  const int h = LineHeight();
  day_bar_->setFixedHeight(h + 4);
  ruler_->setFixedHeight(h + 4);
}

QWidget* GanttChart::graph() const { return graph_; }
QWidget* GanttChart::names() const { return names_; }
QWidget* GanttChart::ruler() const { return ruler_; }

// The lower limit of 8 also keeps the divisions by the line height away from zero.
int GanttChart::LineHeight() const { return std::max(8, fontMetrics().height()); }

QString GanttChart::DayText() const { return QString::fromStdString(GanttDayLabel(day_, settings_.org_time_mode)); }

void GanttChart::Open(const GanttSettings& s, std::time_t first_start, DWORD server_time) {
  settings_ = s;
  // The scale has to be made before the day, which is built from its base hour.
  scale_ = MakeGanttScale(s.ruler_type, s.org_time_mode, s.org_time);
  day_ = MakeGanttDay(first_start, scale_.base_hour);
  server_ = server_time;
  top_ = 0;
  offset_ = 0;
  Recount();
}

void GanttChart::Refresh(DWORD server_time) {
  server_ = server_time;
  Recount();
}

void GanttChart::SetScale(const GanttSettings& s, bool home) {
  // The left edge in hours, taken before scale_ is replaced: offset 120 at 40 pixels per hour is
  // 3.0, which at 80 pixels per hour becomes 240.
  const double p = static_cast<double>(offset_) / scale_.hour_width;
  settings_ = s;
  scale_ = MakeGanttScale(s.ruler_type, s.org_time_mode, s.org_time);
  // The new settings can change the base hour, so the day is built again from its own start time.
  day_ = MakeGanttDay(day_.start_time, scale_.base_hour);
  offset_ = home ? 0 : static_cast<int>(p * scale_.hour_width);
  Recount();
}

void GanttChart::MoveDay(int days) {
  day_ = AddDays(day_, days, scale_.base_hour);
  top_ = 0;
  Recount();
}

void GanttChart::SwitchRuler() {
  // The time at the graph's left edge stays in place.
  GanttSettings s = settings_;
  s.ruler_type = s.ruler_type == 0 ? 1 : 0;
  SetScale(s, false);
}

void GanttChart::KeyPressed(int key, bool shift) {
  switch (key) {
    case Qt::Key_Left:
      if (shift) MoveDay(-1);
      else hbar_->setValue(hbar_->value() - scale_.step);
      break;
    case Qt::Key_Right:
      if (shift) MoveDay(1);
      else hbar_->setValue(hbar_->value() + scale_.step);
      break;
    // The rows move only while they need the vertical bar.
    case Qt::Key_Up:
      // isHidden tells whether the bar itself was hidden; isVisible would also be false while the
      // whole window is not shown.
      if (!vbar_->isHidden()) vbar_->setValue(vbar_->value() - 1);
      break;
    case Qt::Key_Down:
      if (!vbar_->isHidden()) vbar_->setValue(vbar_->value() + 1);
      break;
    default: break;
  }
}

void GanttChart::Recount() {
  rows_.clear();
  for (platform::gui::RowKey k : keys_()) {
    const JobEntry* j = lookup_(k);
    // A negative class keeps a job off the chart; jobs of class 1 still get a row.
    if (j && ClassifyChartJob(j, day_, server_) >= 0) rows_.push_back(k);
  }
  // The first row must exist after the list shrinks: with top_ at 9 and 4 rows left it becomes 3,
  // and with no rows 0.
  top_ = std::min(top_, std::max(0, static_cast<int>(rows_.size()) - 1));
  SetRanges();
  Repaint();
}

void GanttChart::SetRanges() {
  const int h = LineHeight();
  const int visible = std::max(1, graph_->height() / h);
  const int count = static_cast<int>(rows_.size());
  // The bar also stays while the chart is scrolled down, or a list that now fits could not be
  // scrolled back.
  vbar_->setVisible(count >= visible || top_ != 0);
  // The maximum is the last row, not the last full page, so any row can be brought to the top.
  vbar_->setRange(0, std::max(0, count - 1));
  vbar_->setPageStep(visible);
  vbar_->setValue(top_);
  const int u = std::max(1, graph_->width());
  // A day of 960 pixels in a graph 600 wide scrolls from 0 to 360; a graph wider than the day does
  // not scroll.
  hbar_->setRange(0, std::max(0, scale_.day_width - u));
  hbar_->setPageStep(u);
  hbar_->setSingleStep(scale_.step);
  offset_ = std::min(offset_, hbar_->maximum());
  hbar_->setValue(offset_);
}

bool GanttChart::eventFilter(QObject* watched, QEvent* event) {
  if (watched == day_bar_ && event->type() == QEvent::Resize) PlaceDayLabel();
  // The event is only observed and goes on to the bar, which needs its own resize handling.
  return QWidget::eventFilter(watched, event);
}

void GanttChart::PlaceDayLabel() {
  // The style's scroll bar extent stands for an arrow's width: at 16, a bar 200 wide gets a label
  // of 168 starting at 16.
  const int arrow = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  day_label_->setGeometry(arrow, 0, std::max(0, day_bar_->width() - 2 * arrow), day_bar_->height());
}

void GanttChart::Repaint() {
  day_label_->setText(DayText());
  PlaceDayLabel();
  names_->update();
  ruler_->update();
  graph_->update();
}

QRect GanttChart::BarRect(int row) const {
  if (row < top_ || row >= static_cast<int>(rows_.size())) return {};
  const JobEntry* j = lookup_(rows_[static_cast<std::size_t>(row)]);
  if (!j) return {};
  const GanttBar b = ComputeBarExtent(*j, day_, scale_, server_);
  if (b.result != 0) return {};
  const int h = LineHeight();
  const int y = (row - top_) * h;
  // The corners are inclusive and leave a gap between rows: with h = 16, the third visible row has
  // y = 32 and its bar spans 34 to 45. The max keeps a bar at least one pixel wide when its end is
  // not right of its start.
  return QRect(QPoint(b.left - offset_, y + 2), QPoint(std::max(b.left, b.right) - offset_, y + h - 3));
}

GanttWindow::GanttWindow(DWORD created, ListWindow* source, GanttChart::Lookup lookup)
    : ChildWindow(WindowKind::kGantt, ListType::Jobs, created), source_(source) {
  // source_ is a QPointer, so once the source window is destroyed the chart gets an empty list
  // instead of a dangling pointer.
  chart_ = new GanttChart([this] { return source_ ? source_->Keys() : std::vector<platform::gui::RowKey>{}; },
                          std::move(lookup), this);
  setWidget(chart_);
  if (source) setWindowTitle(QString::fromUtf8("ガントチャート - ［%1］").arg(source->windowTitle()));
}

GanttLayout GanttWindow::Record() const {
  GanttLayout l;
  l.place = Place();
  l.created = created();
  // 0 stands for a monitor window as well as for a source that is gone.
  l.source = source_ && source_->kind() != WindowKind::kMonitor ? source_->created() : 0;
  return l;
}

}  // namespace monitor
