// The day grid of a month (Sunday first) as every calendar display of the
// schedule manager draws it: days outside the valid range on the invalid
// background, run days on the schedule colour, rest days' numbers in the
// holiday colour, holidays underlined, today framed; a click chooses a day,
// a click on a heading a weekday.
#pragma once

#include <functional>

#include <QFont>
#include <QWidget>

#include "gui/tvplanner/core/month_matrix.h"

namespace planner {

struct MonthColours {
  std::uint32_t back_effect = 0xA0FFFF, back_invalid = 0xC0C0C0, back_schedule = 0xFFFF00, char_weekday = 0,
                char_holiday = 0x0000FF, mark_nation = 0x0000FF, mark_today = 0xFF0000;
  // The days outside the valid range: their digits and holiday mark.
  std::uint32_t char_invalid_weekday = 0, char_invalid_holiday = 0x0000FF, mark_invalid_nation = 0x0000FF;
  // No colour set for the invalid days: their background and weekday digits
  // are the system's button face and button text, read at every paint so a
  // change of the desktop's colours shows at once.
  bool invalid_from_system = false;
  // The font of the day numbers and weekday names: with a face, the
  // system font scaled by height and width percent (0 unchanged), the
  // weight (0 unchanged) and italic; without one the widget's own font.
  std::string font_face;
  int font_height = 0, font_width = 0, font_weight = 0;
  bool font_italic = false;
};

// The font a calendar draws with, from the widget's font and the settings.
QFont CalendarFont(const QFont& base, const MonthColours& c);

// Bits of the weekdays whose every occurrence a calendar rests on (their
// headings are drawn red); 0 without a calendar.
std::uint32_t FullRestWeekdays(const tvcsv::CalendarFile* c);

class MonthView : public QWidget {
 public:
  explicit MonthView(QWidget* parent = nullptr);
  void SetMatrix(const MonthMatrix& m);
  const MonthMatrix& matrix() const { return matrix_; }
  void SetColours(const MonthColours& c) { colours_ = c, update(); }
  void SetToday(std::uint32_t date) { today_ = date, update(); }
  std::uint32_t today() const { return today_; }
  std::uint32_t valid_first() const { return first_; }
  void SetSelectedDay(int day) { selected_ = day, update(); }
  // The days shown as valid (year<<16|month<<8|day, inclusive); the others
  // take the "invalid" background. All days unless set.
  void SetValidRange(std::uint32_t first, std::uint32_t last) { first_ = first, last_ = last, update(); }
  // Run days on the schedule colour (not in the calendar settings).
  void SetScheduleMarks(bool on) { schedule_marks_ = on, update(); }
  // Weekday headings drawn red (bit w for weekday w: every such weekday
  // is a rest day).
  void SetRedWeekdays(std::uint32_t bits) { red_weekdays_ = bits, update(); }
  int selected_day() const { return selected_; }
  std::function<void(int day)> on_day;  // a day was clicked
  std::function<void(int weekday)> on_weekday;
  std::function<void(int day)> on_day_double;  // a day double-clicked  // a weekday heading (0 Sunday) was clicked
  // The keyboard's focus cell is the selected day; the arrows move it.
  // Leaving the month asks the owner to step it (previous or next): the
  // owner sets the new month's matrix before it returns, or keeps the
  // month, and the focus then wraps inside it.
  std::function<void(bool previous)> on_step_month;
  // Set by the calendar window, which takes every key: Home and End go to
  // the first and last day, Enter and Space choose the focus cell. Other
  // owners take only the arrows here.
  std::function<void(int day)> on_day_key;
  QSize sizeHint() const override { return {7 * 44, 7 * 30}; }
  // The weekday names are a stop of Tab of their own, before the days:
  // Tab from before comes to them first, Shift+Tab from the days goes to
  // them. There Home and End go to Sunday and Saturday, the arrows to the
  // weekday before or after (wrapping), Enter and Space choose it.
  bool weekdays_focused() const { return header_focus_ && hasFocus(); }
  int weekday_focus() const { return weekday_focus_; }
  // The day under a point of the widget; 0 outside the month.
  int DayAt(const QPoint& p) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  bool focusNextPrevChild(bool next) override;

 private:
  QRect CellRect(int row, int column) const;
  MonthMatrix matrix_;
  MonthColours colours_;
  std::uint32_t today_ = 0;
  int selected_ = 0;
  std::uint32_t first_ = 0, last_ = 0xFFFFFFFFu;
  bool schedule_marks_ = true;
  std::uint32_t red_weekdays_ = 0;
  bool header_focus_ = false;
  int weekday_focus_ = 0;
};

}  // namespace planner
