// The calendar window: the month of the current calendar, or of the
// schedule entry selected in a list (its run days as the engine plans
// them); a calendar can be chosen; a day's date list opens with
// "指定日一覧".
#pragma once

#include <functional>
#include <vector>

#include <QWidget>

#include "planner/core/month_matrix.h"

class QComboBox;
class QLabel;

namespace planner {

class MonthFields;
class MonthView;

class CalendarWindow : public QWidget {
 public:
  explicit CalendarWindow(QWidget* parent = nullptr);
  void SetCalendars(const std::vector<tvcsv::CalendarFile>* calendars, std::uint16_t current);
  void ShowMonth(int year, int month);
  // Marks the runs of an entry (null: the calendar alone).
  void ShowEntry(const tvcsv::ScheduleRow* entry);
  std::uint16_t current_calendar() const { return current_; }
  int year() const { return year_; }
  int month() const { return month_; }
  MonthView* month_view() const { return view_; }
  std::function<void(std::uint32_t date)> on_date_list;
  std::function<void(std::uint16_t calendar)> on_calendar;

 private:
  void Rebuild();
  const std::vector<tvcsv::CalendarFile>* calendars_ = nullptr;
  std::uint16_t current_ = 0;
  bool has_entry_ = false;
  tvcsv::ScheduleRow entry_;
  int year_ = 2026, month_ = 1;
  QComboBox* choice_;
  MonthFields* month_fields_;
  MonthView* view_;
};

}  // namespace planner
