// The calendar settings dialog: a calendar's name, whether holidays and
// make-up holidays are rest days (only while holidays are), the weekly
// rest days by week of the month, and the rest and work days chosen on the
// month grid (a click on a working day makes it a rest day, on a rest day
// a work day). The frame registers it on OK.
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

 private:
  void Rebuild();
  tvcsv::CalendarFile calendar_;
  int year_, month_;
  QLineEdit* name_;
  QCheckBox *holidays_, *make_up_;
  QCheckBox* weekly_[7][5];
  QLabel* title_;
  MonthView* view_;
};

}  // namespace planner
