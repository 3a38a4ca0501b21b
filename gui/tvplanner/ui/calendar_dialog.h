// The calendar settings dialog ("カレンダー設定") of one calendar: whether
// holidays and make-up holidays are rest days (the second only while the
// first is on), the weekly rest weeks of a weekday chosen by its heading
// (the weekday dialog), and the rest and work days chosen on the month grid
// (a click on a working day makes it a rest day, on a rest day a work
// day). The month shown is chosen in year and month fields. The frame
// registers the calendar on OK.
#pragma once

#include <functional>

#include <QDialog>

#include "gui/tvplanner/core/month_matrix.h"

class QCheckBox;
class QLabel;

namespace planner {

class MonthFields;
class MonthView;

class CalendarDialog : public QDialog {
 public:
  // Opens on today's month.
  explicit CalendarDialog(tvcsv::CalendarFile calendar, QWidget* parent = nullptr);
  const tvcsv::CalendarFile& calendar() const { return calendar_; }
  tvcsv::CalendarFile form() const;  // the calendar as the dialog holds it
  void SetForm(const tvcsv::CalendarFile& calendar);
  void ShowMonth(int year, int month);
  // A click on a day: false (message 50) when its table is full.
  bool ToggleDay(int day);
  // A weekday heading: the weekday dialog chooses its rest weeks.
  void ChooseWeekday(int weekday);
  MonthView* month_view() const { return view_; }
  // Asked for the message of a full table.
  std::function<void(int message)> on_message;
  // Runs the weekday dialog (the frame's RunDialog).
  std::function<int(QDialog&)> run_dialog;
  // The help button (topic 12326).
  std::function<void(int topic)> on_help;

 private:
  void Rebuild();
  tvcsv::CalendarFile calendar_;
  int year_, month_;
  QLabel* name_;
  QCheckBox *holidays_, *make_up_;
  MonthFields* month_fields_;
  MonthView* view_;
};

}  // namespace planner
