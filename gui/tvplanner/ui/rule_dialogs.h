// The three dialogs that fill one rule of the schedule page: the day
// dialog ("日設定") for a date of the month grid, the weekday dialog
// ("曜日設定") for a weekday heading (also the calendar settings' choice
// of a weekday's rest weeks, without time and interval), and the interval
// dialog ("時間周期") of a rule's repeats. Each edits a working copy of the
// rule; the caller keeps it when the result says so. In refer mode every
// input is disabled.
#pragma once

#include <functional>

#include <QDialog>

#include "gui/tvplanner/core/sheet_form.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace planner {

class TimeFields;

// Runs a nested dialog (the frame's RunDialog, so tests can answer it).
using DialogRunner = std::function<int(QDialog&)>;

struct RuleDialogContext {
  SheetMode mode = SheetMode::kRegister;
  bool one_day = false;        // [TIMEINTERVAL] ONEDAY
  bool time_priority = false;  // [TIMEINTERVAL] TIMEPRIORITY
  Notify notify;
  DialogRunner run;
};

class IntervalDialog : public QDialog {
 public:
  IntervalDialog(const SheetRule& rule, const RuleDialogContext& context, QWidget* parent = nullptr);
  const SheetRule& rule() const { return rule_; }
  // The interval, end and options as typed into the rule; false when the
  // input was refused (message 72 or 73, the focus on the field).
  bool Take();
  void accept() override;
  // "既定値".
  void Defaults();
  QLineEdit* interval_field(int part) const { return every_[part]; }
  QLineEdit* end_field(int part) const { return end_[part]; }
  // The interval and end time with their spin buttons.
  TimeFields* interval_time() const { return interval_time_; }
  TimeFields* end_time() const { return end_time_; }
  QLineEdit* count_field() const { return count_; }
  QRadioButton* by_time() const { return by_time_; }
  // The results: 1 OK (0 in refer mode), 2 cancelled.
  enum { kOk = 1, kCancelled = 2 };

 private:
  void Follow();
  SheetRule rule_;
  RuleDialogContext context_;
  TimeFields *interval_time_, *end_time_;
  QLineEdit* every_[3];
  QLineEdit* end_[3];
  QLineEdit* count_;
  QWidget* count_spin_;
  QRadioButton *by_count_, *by_time_;
  QCheckBox *watch_all_, *time_priority_;
};

// Results of the day dialog: the kind of date chosen.
enum DayChoice { kDayNone = 0, kDayOnly = 1, kDayYearly = 2, kDayMonthly = 4, kDayMonthEnd = 8, kDayEvery = 16 };

class DayDialog : public QDialog {
 public:
  // date: the day clicked (or the date the page derives for a rule being
  // edited); rule: the working copy (kind 0 for a new rule).
  DayDialog(int year, int month, int day, const SheetRule& rule, bool existing, const RuleDialogContext& context,
            QWidget* parent = nullptr);
  const SheetRule& rule() const { return rule_; }
  void Choose(DayChoice c);
  void SetOffset(int days, bool backwards, bool working_days);
  TimeFields* time_fields() const { return time_; }
  void accept() override;
  // The interval dialog ("指定").
  void EditInterval();

 private:
  void Follow();
  void ShowInterval();
  SheetRule rule_;
  RuleDialogContext context_;
  int year_, month_, day_;
  QRadioButton* choices_[5];
  QCheckBox* working_;
  QRadioButton *plus_, *minus_;
  QLineEdit* offset_;
  QWidget* offset_spin_;
  TimeFields* time_;
  QLabel* interval_;
};

class WeekDialog : public QDialog {
 public:
  // weekday 0 Sunday; mask the weeks it opens with (0 for a new rule);
  // calendar: the calendar settings' use (no time, no interval).
  WeekDialog(int weekday, std::uint32_t mask, const SheetRule& rule, bool calendar, const RuleDialogContext& context,
             QWidget* parent = nullptr);
  const SheetRule& rule() const { return rule_; }
  // The weeks: 0x1F for every week.
  void SetWeeks(std::uint32_t mask);
  TimeFields* time_fields() const { return time_; }
  void accept() override;
  // "解除(&R)": the dialog ends with 0 and released() is true.
  void Release();
  bool released() const { return released_; }
  // OK ended it (Cancel gives the mask it opened with as well).
  bool confirmed() const { return confirmed_; }
  void EditInterval();

 private:
  std::uint32_t Mask() const;
  void Follow();
  SheetRule rule_;
  RuleDialogContext context_;
  int weekday_;
  std::uint32_t opened_;
  bool calendar_, released_ = false, confirmed_ = false;
  QRadioButton *every_, *chosen_;
  QCheckBox* weeks_[5];
  TimeFields* time_;
  QLabel* interval_;
};

}  // namespace planner
