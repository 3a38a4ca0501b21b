// The temporary change dialog of one planned run of a date list: run it
// now, cancel it, or move it to another date and time. OK runs the checks
// and the request the frame hands it (on_ok); the dialog stays open while
// that refuses.
#pragma once

#include <functional>

#include <QDialog>

#include "gui/tvplanner/core/schedule_rows.h"
#include "gui/tvplanner/core/sheet_form.h"
#include "gui/tvplanner/core/spot_change.h"

class QLabel;
class QPushButton;
class QRadioButton;

namespace planner {

class DateFields;
class TimeFields;

class ChangeDialog : public QDialog {
 public:
  // default_tab: [SpotChgDlg] DefaultTab; today_rest: today is a rest day
  // of the current calendar (the change fields then start filled).
  ChangeDialog(const ScheduleListRow& row, int default_tab, bool today_rest, QWidget* parent = nullptr);
  void SetForm(const ChangeForm& f);
  ChangeForm form() const;
  // The checks and the request: true ends the dialog; false keeps it open
  // with the focus on *focus.
  std::function<bool(const ChangeForm&, SpotField* focus)> on_ok;
  void accept() override;
  DateFields* date_fields() const { return date_; }
  TimeFields* time_fields() const { return time_; }
  // The run's rule as the requests carry it: the interval as the dialog's
  // "時間周期" left it (flags of the interval only; none without one).
  common::TVSS_SCHRULE rule() const;
  // "時間周期": the interval dialog on the run's repeats.
  void EditInterval();
  // Runs the interval dialog (the frame's RunDialog) and the setting that
  // shows its start-time priority.
  std::function<int(QDialog&)> run_dialog;
  bool time_priority = false;

 private:
  void Choose(ChangeForm::Action a);
  // The change fields from the list's date and the run's time.
  void InitFromEntry();

  void ShowInterval();
  const ScheduleListRow row_;
  SheetRule interval_;  // the run's repeats, edited here
  QLabel* interval_text_;
  QRadioButton *now_, *cancel_, *move_;
  QPushButton* interval_button_;
  DateFields* date_;
  TimeFields* time_;
};

}  // namespace planner
