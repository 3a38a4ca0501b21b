// The calendar window: the month of the current calendar, or of the
// schedule entry selected in a list (its run days as the engine plans
// them); a calendar can be chosen; a day's date list opens with
// "指定日一覧".
#pragma once

#include <functional>
#include <vector>

#include <QWidget>

#include "gui/tvplanner/core/month_matrix.h"

class QAction;
class QCheckBox;
class QComboBox;
class QTimer;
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
  // The day of the active date list, marked while its month is shown (0:
  // none). An entry's runs take its place while they are shown.
  void SetMarkedDate(std::uint32_t date);
  std::uint32_t marked_date() const { return marked_; }
  std::uint16_t current_calendar() const { return current_; }
  int year() const { return year_; }
  int month() const { return month_; }
  MonthView* month_view() const { return view_; }
  // A day chosen (a click, after 500 ms without a second one; new_window
  // for a double click), or "指定日一覧" checked: its date list.
  std::function<void(std::uint32_t date, bool new_window)> on_date_list;
  // Asked at the click itself, before a date list is waited for: false
  // (after its message) leaves the day unchosen.
  std::function<bool(std::uint32_t date)> may_choose;
  // "指定日一覧" cleared: the list of all registrations.
  std::function<void()> on_all_list;
  void ChooseDay(int day, bool new_window);
  // A single click waiting for its 500 ms.
  bool choice_pending() const;
  // Checked while a date list is the active list, cleared for the list
  // of all registrations.
  void SetDateListMode(bool on);
  // Tab from a list: the 指定日一覧 box (true) or the day grid.
  void FocusPart(bool box);
  QWidget* focused_part() const { return focused_; }
  // "自動アイコン化": hidden whenever it loses the activation.
  QAction* auto_hide() const { return auto_hide_; }

  std::function<void(std::uint16_t calendar)> on_calendar;
  // Tab in the day grid: the focus goes to the main window.
  std::function<void()> on_tab_out;
  // Shown or hidden (also by its own menu, its close button or the
  // auto-hide): the frame's ｶﾚﾝﾀﾞｰ表示 follows.
  std::function<void()> on_visibility;

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  void Rebuild();
  void MarkChosen(int day);
  const std::vector<tvcsv::CalendarFile>* calendars_ = nullptr;
  std::uint16_t current_ = 0;
  bool has_entry_ = false;
  std::uint32_t marked_ = 0;
  tvcsv::ScheduleRow entry_;
  int year_ = 2026, month_ = 1;
  QComboBox* choice_;
  QCheckBox* date_lists_;
  QAction* auto_hide_;
  QWidget* focused_ = nullptr;
  QTimer* click_timer_;
  int pending_day_ = 0;
  MonthFields* month_fields_;
  MonthView* view_;
};

}  // namespace planner
