// The registration property sheet of a schedule entry (register, change,
// refer): the schedule page with its rules, period and rest-day handling
// and the month of run days the engine computes for them; the calendar
// page; the job page; the notification page; the exclusive-control and
// option pages. The pages edit one SheetForm; form() reads it back. In
// refer mode every input is disabled.
#pragma once

#include <memory>
#include <vector>

#include <QDialog>

#include "planner/core/month_matrix.h"
#include "planner/core/sheet_form.h"

class QTabWidget;

namespace planner {

class ScheduleSheet : public QDialog {
 public:
  ScheduleSheet(SheetForm form, const std::vector<tvcsv::CalendarFile>& calendars,
                std::vector<std::string> business_names, QWidget* parent = nullptr);
  ~ScheduleSheet() override;
  void SetForm(const SheetForm& form);
  SheetForm form() const;
  // The page shown (0 schedule, 1 calendar, 2 job, 3 notification, 4
  // exclusive control, 5 options).
  void ShowPage(int page);
  int page_count() const;
  // The month of run days shown on the schedule page.
  void ShowMonth(int year, int month);
  MonthMatrix shown_month() const;
  // The sheet's Clear button: the page shown empties itself.
  void ClearPage();

 private:
  struct Pages;
  std::unique_ptr<Pages> p_;
  QTabWidget* tabs_;
};

}  // namespace planner
