// The registration property sheet of a schedule entry (register, change,
// refer): the schedule page with its rules, period and rest-day handling
// and the month of run days the engine computes for them; the calendar
// page; the job page; the notification page; the exclusive-control and
// option pages. The pages edit one SheetForm; form() reads it back. In
// refer mode every input is disabled.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include <QDialog>

#include "gui/tvplanner/core/month_matrix.h"
#include "gui/tvplanner/core/sheet_form.h"
#include "gui/tvplanner/ui/job_pickers.h"
#include "gui/tvplanner/ui/month_view.h"

class QTabWidget;

namespace planner {

class ScheduleSheet : public QDialog {
 public:
  // business_names: the names the exclusive-control page offers;
  // current_calendar: the default calendar (marked "★", chosen when the
  // form names none that is loaded).
  ScheduleSheet(SheetForm form, const std::vector<tvcsv::CalendarFile>& calendars,
                std::vector<std::string> business_names, std::uint16_t current_calendar = 0, QWidget* parent = nullptr);
  // Messages of the pages (the limits of 31 rules and 10 exclusive names).
  void SetNotify(Notify notify);
  // The calendar colours of the settings for the month shown.
  void SetColours(const MonthColours& colours);
  // [TIMEINTERVAL] ONEDAY and TIMEPRIORITY for the rule dialogs, and how
  // they are run (the frame's RunDialog).
  void SetRuleContext(bool one_day, bool time_priority, std::function<int(QDialog&)> run);
  // The schedule page: a day of the month shown (the day dialog adds a
  // date rule), a weekday heading (the weekday dialog adds a weekday
  // rule), a rule of the list (its dialog edits it), "日時削除".
  void ClickDay(int day);
  void ClickWeekday(int weekday);
  void EditRule(int index);
  void DeleteRule(int index);
  // The schedule page's clock (every five seconds): today's date and the
  // time; at a new day the default period moves with it.
  void ClockTick(std::time_t now);
  // The help button: the help file at a topic (12321 register, 12322
  // change, 12325 refer).
  std::function<void(int topic)> on_help;
  ~ScheduleSheet() override;
  void SetForm(const SheetForm& form);
  SheetForm form() const;
  // The page shown (0 job, 1 schedule, 2 exclusive control, 3 calendar,
  // 4 notification, 5 options).
  void ShowPage(int page);
  int page_count() const;
  QWidget* page(int page) const;
  // The month of run days shown on the schedule page.
  void ShowMonth(int year, int month);
  MonthMatrix shown_month() const;
  // The sheet's Clear button: the page shown empties itself.
  void ClearPage();
  // The job and substitute-job reference buttons' pickers and the server
  // whose queues they offer (an empty queue field starts at its name).
  void SetPickers(Pickers& pickers, std::string server);
  // The job page's reference buttons: 0 job, 1 folder, 2 queue, 3 output.
  void PressJobPick(int which);

 private:
  // The pages from a form, the record's exclusive names left as they are.
  void Fill(const SheetForm& form);
  int RunNested(QDialog& d);
  struct Pages;
  std::unique_ptr<Pages> p_;
  QTabWidget* tabs_;
};

}  // namespace planner
