/*
 * Draws one month as seven columns under a heading row and turns clicks and keys into callbacks
 * for its owner. SetMatrix supplies the days, and painting, hit testing and the arrow keys all
 * read that matrix. The keyboard is either on the headings or on the days, as header_focus_ says,
 * and Tab passes between the two before it leaves the widget. An arrow past the month's edge calls
 * on_step_month and then looks up the target day in whatever matrix is set when it returns.
 */
#include "gui/tvplanner/ui/month_view.h"

#include <algorithm>

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace planner {
namespace {

// The lowest byte is red: 0xA0FFFF gives red 255, green 255, blue 160.
QColor Colour(std::uint32_t bgr) { return QColor(int(bgr & 0xFF), int((bgr >> 8) & 0xFF), int((bgr >> 16) & 0xFF)); }

const char* const kWeekdays[7] = {"日", "月", "火", "水", "木", "金", "土"};

}  // namespace

QFont CalendarFont(const QFont& base, const MonthColours& c) {
  if (c.font_face.empty()) return base;
  QFont f = base;
  f.setFamily(QString::fromStdString(c.font_face));
  // A percentage of whichever size the base font carries: 10 points at 120 become 12. A font set
  // in pixels reports no positive point size, hence the second branch.
  if (c.font_height > 0) {
    if (f.pointSizeF() > 0) f.setPointSizeF(f.pointSizeF() * c.font_height / 100.0);
    else if (f.pixelSize() > 0) f.setPixelSize(std::max(1, f.pixelSize() * c.font_height / 100));
  }
  if (c.font_width > 0) f.setStretch(std::clamp(c.font_width, 1, 4000));
  if (c.font_weight > 0) f.setWeight(QFont::Weight(std::clamp(c.font_weight, 100, 900)));
  f.setItalic(c.font_italic);
  return f;
}

std::uint32_t FullRestWeekdays(const tvcsv::CalendarFile* c) {
  // A weekday counts when all five low bits of WeeklyRest are set; 0x0F is not enough. With Sunday
  // and Saturday resting in full the result is 1 | 64 = 0x41.
  std::uint32_t bits = 0;
  if (c != nullptr)
    for (int w = 0; w < 7; ++w)
      if ((WeeklyRest(*c, w) & 0x1F) == 0x1F) bits |= 1u << w;
  return bits;
}

MonthView::MonthView(QWidget* parent) : QWidget(parent) {
  setMinimumSize(7 * 28, 7 * 20);
  // A stop of Tab in every dialog, so that its keys can be reached.
  setFocusPolicy(Qt::StrongFocus);
}

void MonthView::SetMatrix(const MonthMatrix& m) {
  matrix_ = m;
  update();
}

QRect MonthView::CellRect(int row, int column) const {
  // The heading takes the top row, hence row + 1. Whole-number division leaves a strip at the
  // right and bottom that belongs to no cell: 200 pixels give columns of 28 and 4 left over.
  const int w = width() / 7, h = height() / 7;
  return QRect(column * w, (row + 1) * h, w, h);
}

int MonthView::DayAt(const QPoint& p) const {
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 7; ++c)
      if (CellRect(r, c).contains(p)) return matrix_.cells[r][c].day;
  return 0;
}

namespace {

// A cell's frame inside its rectangle, 2 pixels in from its left and top
// and 3 from its right and bottom: a black outer line and a bevel of two
// lines, raised (white over dark grey) for every cell, sunken (grey over
// white) for the cell with the focus.
void DrawCellFrame(QPainter& p, const QRect& cell, bool raised) {
  const QRect r(QPoint(cell.left() + 2, cell.top() + 2), QPoint(cell.right() - 2, cell.bottom() - 2));
  p.setPen(QPen(Qt::black, 1));
  p.setBrush(Qt::NoBrush);
  p.drawRect(r.adjusted(0, 0, -1, -1));
  const QColor light = raised ? QColor(255, 255, 255) : QColor(128, 128, 128);
  const QColor dark = raised ? QColor(128, 128, 128) : QColor(255, 255, 255);
  for (int i = 1; i <= 2; ++i) {
    const QRect b = r.adjusted(i, i, -i - 1, -i - 1);
    p.setPen(light);
    p.drawLine(b.topLeft(), b.topRight());
    p.drawLine(b.topLeft(), b.bottomLeft());
    p.setPen(dark);
    p.drawLine(b.bottomLeft(), b.bottomRight());
    p.drawLine(b.topRight(), b.bottomRight());
  }
}

}  // namespace

void MonthView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(CalendarFont(font(), colours_));
  p.fillRect(rect(), palette().base());
  const int w = width() / 7, h = height() / 7;
  for (int c = 0; c < 7; ++c) {
    p.setPen((red_weekdays_ >> c) & 1 ? QColor(255, 0, 0) : palette().text().color());
    // DrawCellFrame changes the painter's pen, so the name's colour is kept and set again.
    const QPen name = p.pen();
    DrawCellFrame(p, QRect(c * w, 0, w, h), !(c == weekday_focus_ && weekdays_focused()));
    p.setPen(name);
    p.drawText(QRect(c * w, 0, w, h), Qt::AlignCenter, QString::fromUtf8(kWeekdays[c]));
  }
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 7; ++c) {
      const DayCell& cell = matrix_.cells[r][c];
      // Inside the cell's frame.
      const QRect box = CellRect(r, c).adjusted(5, 5, -5, -5);
      // Blank cells hold day 0, as does selected_ without a selection; without the first test they
      // would all be drawn sunken.
      DrawCellFrame(p, CellRect(r, c), !(cell.day != 0 && selected_ == cell.day));
      if (cell.day == 0) continue;
      // Year, month and day are packed from high bits to low, so comparing the numbers compares
      // the dates.
      const std::uint32_t date = PackDate(matrix_.year, matrix_.month, cell.day);
      const bool valid = date >= first_ && date <= last_;
      const QColor invalid_back =
          colours_.invalid_from_system ? palette().color(QPalette::Button) : Colour(colours_.back_invalid);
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
    }
  }
}

void MonthView::mousePressEvent(QMouseEvent* e) {
  const QPoint at = e->position().toPoint();
  if (at.y() < height() / 7) {
    // A weekday clicked takes the focus there (where weekdays are chosen).
    if (on_weekday && width() >= 7) {
      // The strip left over at the right would give column 7: x 198 in a width of 200 is 198 / 28
      // = 7, held to 6.
      weekday_focus_ = std::min(6, at.x() / (width() / 7));
      setFocus(Qt::MouseFocusReason);
      // Set after setFocus, because focusInEvent clears it for a mouse reason.
      header_focus_ = true;
      update();
      on_weekday(weekday_focus_);
    }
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
void MonthView::mouseDoubleClickEvent(QMouseEvent* e) {
  const int day = DayAt(e->position().toPoint());
  if (day == 0) return;
  // The second press of a quick pair arrives as a double click, not as a press; without a handler
  // of its own it counts as another click on the day.
  if (on_day_double) on_day_double(day);
  else if (on_day) on_day(day);
}
}  // namespace planner

namespace planner {
namespace {

// The day of the first (or last) row of a column that holds one; 0 when
// the column has none.
int DayOfColumn(const MonthMatrix& m, int column, bool last) {
  // With 31 days starting on a Wednesday, column 3 holds 1, 8, 15, 22 and 29: the first is 1, the
  // last 29.
  int found = 0;
  for (int r = 0; r < 6; ++r) {
    const int d = m.cells[r][column].day;
    if (d == 0) continue;
    if (!last) return d;
    found = d;
  }
  return found;
}

}  // namespace

void MonthView::focusInEvent(QFocusEvent* e) {
  // Coming forwards the weekday names take the focus first, coming back
  // (or by a click) the days.
  header_focus_ = e->reason() == Qt::TabFocusReason;
  QWidget::focusInEvent(e);
  update();
}

bool MonthView::focusNextPrevChild(bool next) {
  // Between the two parts of the calendar Tab stays here.
  if (next == header_focus_) {
    header_focus_ = !next;
    update();
    return true;
  }
  return QWidget::focusNextPrevChild(next);
}

void MonthView::keyPressEvent(QKeyEvent* e) {
  if (header_focus_) {
    const int key = e->key();
    // Adding 6 modulo 7 is one step back with a wrap, from 0 to 6. Moving calls nothing;
    // on_weekday waits for Enter or Space.
    int to = weekday_focus_;
    if (key == Qt::Key_Home) to = 0;
    else if (key == Qt::Key_End) to = 6;
    else if (key == Qt::Key_Left || key == Qt::Key_Up) to = (weekday_focus_ + 6) % 7;
    else if (key == Qt::Key_Right || key == Qt::Key_Down) to = (weekday_focus_ + 1) % 7;
    else if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
      e->accept();
      if (on_weekday) on_weekday(weekday_focus_);
      return;
    } else {
      QWidget::keyPressEvent(e);
      return;
    }
    e->accept();
    weekday_focus_ = to;
    update();
    return;
  }
  const int length = matrix_.year > 0 ? DaysInMonth(matrix_.year, matrix_.month) : 0;
  const bool allKeys = static_cast<bool>(on_day_key);
  const int key = e->key();
  const bool arrow = key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down;
  const bool own = arrow || (allKeys && (key == Qt::Key_Home || key == Qt::Key_End || key == Qt::Key_Return ||
                                         key == Qt::Key_Enter || key == Qt::Key_Space));
  if (length == 0 || !own) {
    QWidget::keyPressEvent(e);
    return;
  }
  // Without a usable selection the move starts from the last day, for instance when day 31 was
  // selected and the month now has 30.
  int day = selected_ >= 1 && selected_ <= length ? selected_ : length;
  // Taken before a step, as it belongs to the month still shown: first_column 3 and day 31 give 33
  // % 7 = 5.
  const int column = (matrix_.first_column + day - 1) % 7;
  // Past the month's edge the owner steps the month (or keeps it); the
  // focus then goes to the day of the month now shown.
  auto step = [this](bool previous) {
    if (on_step_month) on_step_month(previous);
  };
  switch (key) {
    case Qt::Key_Home: day = 1; break;
    case Qt::Key_End: day = length; break;
    case Qt::Key_Left:
      if (day > 1) {
        --day;
      } else {
        step(true);
        // matrix_ is read again because the callback may have replaced it; length still describes
        // the old month.
        day = DaysInMonth(matrix_.year, matrix_.month);
      }
      break;
    case Qt::Key_Right:
      if (day < length) {
        ++day;
      } else {
        step(false);
        day = 1;
      }
      break;
    case Qt::Key_Up:
      if (day > 7) {
        day -= 7;
      } else {
        step(true);
        // Each column holds a day, since a month has at least 28. If the owner keeps the month, Up
        // from day 3 wraps to the last day of its column, such as 31.
        day = DayOfColumn(matrix_, column, true);
      }
      break;
    case Qt::Key_Down:
      if (day + 7 <= length) {
        day += 7;
      } else {
        step(false);
        day = DayOfColumn(matrix_, column, false);
      }
      break;
    default:  // Enter, Space
      e->accept();
      // Reached only with on_day_key set, as own lets these keys through in that case alone.
      // selected_ is not changed here.
      on_day_key(day);
      return;
  }
  e->accept();
  // Stored after the callback, so it replaces a selection the owner made while stepping. Arrow
  // keys do not call on_day.
  selected_ = day;
  update();
}

}  // namespace planner
