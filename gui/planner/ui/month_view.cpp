/*
 * Draws one month as a grid of seven columns and seven rows, the top row for weekday names and six
 * for days, and turns mouse presses into callbacks. Painting and hit testing share CellRect, so
 * what is drawn and what is clicked agree. The callbacks are optional and tested before each call.
 */
#include "gui/planner/ui/month_view.h"

#include <algorithm>

#include <QMouseEvent>
#include <QPainter>

namespace planner {
namespace {

// The lowest byte is red: 0xFF8000 gives red 0, green 128, blue 255.
QColor Colour(std::uint32_t bgr) { return QColor(int(bgr & 0xFF), int((bgr >> 8) & 0xFF), int((bgr >> 16) & 0xFF)); }

const char* const kWeekdays[7] = {"日", "月", "火", "水", "木", "金", "土"};

}  // namespace

// A weekday counts only when all five low bits of its WeeklyRest are set. Full rest on weekdays 0
// and 6 gives 1 + 64 = 65; a null calendar gives 0.
std::uint32_t FullRestWeekdays(const tvcsv::CalendarFile* c) {
  std::uint32_t bits = 0;
  if (c != nullptr)
    for (int w = 0; w < 7; ++w)
      if ((WeeklyRest(*c, w) & 0x1F) == 0x1F) bits |= 1u << w;
  return bits;
}

MonthView::MonthView(QWidget* parent) : QWidget(parent) { setMinimumSize(7 * 28, 7 * 20); }

void MonthView::SetMatrix(const MonthMatrix& m) {
  matrix_ = m;
  update();
}

QRect MonthView::CellRect(int row, int column) const {
  // Integer division leaves a strip that belongs to no cell: a width of 200 gives 28 a column, so
  // the last 4 pixels are outside the grid.
  const int w = width() / 7, h = height() / 7;
  return QRect(column * w, (row + 1) * h, w, h);
}

// Returns 0 both outside the grid and on a blank cell, so callers need one test.
int MonthView::DayAt(const QPoint& p) const {
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 7; ++c)
      if (CellRect(r, c).contains(p)) return matrix_.cells[r][c].day;
  return 0;
}

void MonthView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().base());
  const int w = width() / 7, h = height() / 7;
  for (int c = 0; c < 7; ++c) {
    p.setPen((red_weekdays_ >> c) & 1 ? QColor(255, 0, 0) : palette().text().color());
    p.drawText(QRect(c * w, 0, w, h), Qt::AlignCenter, QString::fromUtf8(kWeekdays[c]));
  }
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 7; ++c) {
      const DayCell& cell = matrix_.cells[r][c];
      const QRect box = CellRect(r, c).adjusted(1, 1, -1, -1);
      if (cell.day == 0) continue;
      const std::uint32_t date = PackDate(matrix_.year, matrix_.month, cell.day);
      const bool valid = date >= first_ && date <= last_;
      const QColor invalid_back =
          colours_.invalid_from_system ? palette().color(QPalette::Button) : Colour(colours_.back_invalid);
      // Being outside first_ to last_ wins over the schedule mark.
      QColor back = !valid                                       ? invalid_back
                    : schedule_marks_ && (cell.flags & CELL_RUN) ? Colour(colours_.back_schedule)
                                                                 : Colour(colours_.back_effect);
      p.fillRect(box, back);
      if (cell.flags & CELL_SHIFTED) {
        p.setPen(QPen(QColor(0, 128, 0), 2, Qt::DotLine));
        p.drawRect(box.adjusted(2, 2, -2, -2));
      }
      const bool rest = cell.flags & CELL_REST;
      if (!valid && !rest && colours_.invalid_from_system) {
        p.setPen(palette().color(QPalette::ButtonText));
      } else {
        p.setPen(Colour(valid ? (rest ? colours_.char_holiday : colours_.char_weekday)
                              : (rest ? colours_.char_invalid_holiday : colours_.char_invalid_weekday)));
      }
      p.drawText(box, Qt::AlignCenter, QString::number(cell.day));
      if (cell.flags & CELL_HOLIDAY) {
        p.setPen(QPen(Colour(valid ? colours_.mark_nation : colours_.mark_invalid_nation), 2));
        p.drawLine(box.left() + 6, box.bottom() - 3, box.right() - 6, box.bottom() - 3);
      }
      if (today_ == PackDate(matrix_.year, matrix_.month, cell.day)) {
        p.setPen(QPen(Colour(colours_.mark_today), 2));
        p.drawRect(box.adjusted(1, 1, -1, -1));
      }
      // The frames are inset by 1 for today, 2 for a shifted day and 3 for the selection, so they
      // can show together.
      if (selected_ == cell.day) {
        p.setPen(QPen(palette().highlight().color(), 2, Qt::DashLine));
        p.drawRect(box.adjusted(3, 3, -3, -3));
      }
    }
  }
}

void MonthView::mousePressEvent(QMouseEvent* e) {
  const QPoint at = e->position().toPoint();
  if (at.y() < height() / 7) {
    // The width test avoids a division by zero. The minimum maps the leftover strip to the last
    // column: at width 200, x 198 gives 7, taken as 6.
    if (on_weekday && width() >= 7) on_weekday(std::min(6, at.x() / (width() / 7)));
    return;
  }
  const int day = DayAt(at);
  if (day == 0) return;
  selected_ = day;
  update();
  if (on_day) on_day(day);
}

}  // namespace planner

namespace planner {
// Qt delivers the second press of a double click here instead of to mousePressEvent, so without a
// double-click handler it is reported as an ordinary click.
void MonthView::mouseDoubleClickEvent(QMouseEvent* e) {
  const int day = DayAt(e->position().toPoint());
  if (day == 0) return;
  if (on_day_double) on_day_double(day);
  else if (on_day) on_day(day);
}
}  // namespace planner
