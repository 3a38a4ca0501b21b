// The day grid of a month (Sunday first) as every calendar display of the
// schedule manager draws it: rest days on the rest colour, holidays
// underlined in the holiday colour, days a schedule runs on the schedule
// colour, today framed; a click chooses a day.
#pragma once

#include <functional>

#include <QWidget>

#include "planner/core/month_matrix.h"

namespace planner {

struct MonthColours {
  std::uint32_t back_effect = 0xA0FFFF, back_invalid = 0xC0C0C0, back_schedule = 0xFFFF00, char_weekday = 0,
                char_holiday = 0x0000FF, mark_nation = 0x0000FF, mark_today = 0xFF0000;
};

class MonthView : public QWidget {
 public:
  explicit MonthView(QWidget* parent = nullptr);
  void SetMatrix(const MonthMatrix& m);
  const MonthMatrix& matrix() const { return matrix_; }
  void SetColours(const MonthColours& c) { colours_ = c, update(); }
  void SetToday(std::uint32_t date) { today_ = date, update(); }
  void SetSelectedDay(int day) { selected_ = day, update(); }
  int selected_day() const { return selected_; }
  std::function<void(int day)> on_day;  // a day was clicked
  std::function<void(int weekday)> on_weekday;
  std::function<void(int day)> on_day_double;  // a day double-clicked  // a weekday heading (0 Sunday) was clicked
  QSize sizeHint() const override { return {7 * 44, 7 * 30}; }
  // The day under a point of the widget; 0 outside the month.
  int DayAt(const QPoint& p) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;

 private:
  QRect CellRect(int row, int column) const;
  MonthMatrix matrix_;
  MonthColours colours_;
  std::uint32_t today_ = 0;
  int selected_ = 0;
};

}  // namespace planner
