// The calendar settings dialog: a calendar's name, whether holidays and
// make-up holidays are rest days, the weekly rest days by week of the
// month, and the rest and work days chosen on the month grid (a click on
// a working day makes it a rest day, on a rest day a work day). OK
// registers it; Delete removes it from the service.
#pragma once

#include <functional>

#include <QDialog>

#include "planner/core/month_matrix.h"

class QCheckBox;
class QLabel;
class QLineEdit;

namespace planner {

class MonthView;

class CalendarDialog : public QDialog {
 public:
  CalendarDialog(tvcsv::CalendarFile calendar, int year, int month, QWidget* parent = nullptr);
  const tvcsv::CalendarFile& calendar() const { return calendar_; }
  tvcsv::CalendarFile form() const;  // the calendar as the controls hold it
  void SetForm(const tvcsv::CalendarFile& calendar);
  void ShowMonth(int year, int month);
  // A click on a day: false (message 50) when its table is full.
  bool ToggleDay(int day);
  MonthView* month_view() const { return view_; }
  // Asked for the message of a full table.
  std::function<void(int message)> on_message;
  bool delete_requested() const { return delete_requested_; }

 private:
  void Rebuild();
  tvcsv::CalendarFile calendar_;
  int year_, month_;
  QLineEdit* name_;
  QCheckBox *holidays_, *make_up_;
  QCheckBox* weekly_[7][5];
  QLabel* title_;
  MonthView* view_;
  bool delete_requested_ = false;
};

}  // namespace planner
