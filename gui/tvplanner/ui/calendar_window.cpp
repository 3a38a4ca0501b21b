#include "gui/tvplanner/ui/calendar_window.h"

#include <ctime>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/tvplanner/core/schedule_rows.h"
#include "gui/tvplanner/ui/date_fields.h"
#include "gui/tvplanner/ui/month_view.h"

namespace planner {

CalendarWindow::CalendarWindow(QWidget* parent) : QWidget(parent) {
  setWindowTitle("カレンダー");
  // The controls in their order, which is also the order of Tab: the
  // 指定日一覧 box, the calendar's name, the year and month, the grid.
  auto* top = new QVBoxLayout(this);
  date_lists_ = new QCheckBox("指定日一覧", this);
  date_lists_->setChecked(true);
  top->addWidget(date_lists_);
  auto* names = new QHBoxLayout;
  names->addWidget(new QLabel("ｶﾚﾝﾀﾞｰ名", this));
  choice_ = new QComboBox(this);
  names->addWidget(choice_, 1);
  top->addLayout(names);
  month_fields_ = new MonthFields(this, ":");
  top->addWidget(month_fields_);
  view_ = new MonthView(this);
  view_->setFocusPolicy(Qt::StrongFocus);
  view_->installEventFilter(this);
  top->addWidget(view_, 1);
  // A single click shows the date after 500 ms unless a double click
  // comes, which shows it in a new list window.
  click_timer_ = new QTimer(this);
  click_timer_->setSingleShot(true);
  click_timer_->setInterval(500);
  connect(click_timer_, &QTimer::timeout, this, [this] { ChooseDay(pending_day_, false); });
  std::time_t now = std::time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  year_ = t.tm_year + 1900;
  month_ = t.tm_mon + 1;
  view_->SetToday(PackDate(year_, month_, t.tm_mday));
  view_->SetSelectedDay(t.tm_mday);
  month_fields_->on_changed = [this](int y, int m) { ShowMonth(y, m); };
  // The keyboard leaving the month steps it, within 1994 to 2037 (at the
  // ends the month stays); Enter and Space choose the day at once.
  view_->on_step_month = [this](bool previous) { month_fields_->StepByKey(previous); };
  view_->on_day_key = [this](int day) {
    click_timer_->stop();
    if (day > 0 && may_choose && !may_choose(PackDate(year_, month_, day))) return;
    MarkChosen(day);
    ChooseDay(day, false);
  };
  // A day the frame refuses (before the retention period) is told at the
  // click, not half a second later.
  view_->on_day = [this](int day) {
    if (day > 0 && may_choose && !may_choose(PackDate(year_, month_, day))) return;
    MarkChosen(day);
    pending_day_ = day;
    click_timer_->start();
  };
  view_->on_day_double = [this](int day) {
    click_timer_->stop();
    if (day > 0 && may_choose && !may_choose(PackDate(year_, month_, day))) return;
    MarkChosen(day);
    ChooseDay(day, true);
  };
  // Checked: the date list of the chosen day; cleared: the list of all
  // registrations.
  connect(date_lists_, &QCheckBox::clicked, this, [this](bool on) {
    if (on) {
      if (view_->selected_day() > 0 && on_date_list)
        on_date_list(PackDate(year_, month_, view_->selected_day()), false);
    } else {
      MonthMatrix m = view_->matrix();
      ClearRunMarks(m);
      view_->SetMatrix(m);
      if (on_all_list) on_all_list();
    }
  });
  // The window's menu (its context menu here): "自動アイコン化" hides it
  // whenever it loses the activation, "アイコン化" hides it now.
  setContextMenuPolicy(Qt::ActionsContextMenu);
  auto_hide_ = new QAction("自動アイコン化(&A)", this);
  auto_hide_->setCheckable(true);
  auto* hide_now = new QAction("アイコン化(&N)", this);
  addAction(auto_hide_);
  addAction(hide_now);
  connect(hide_now, &QAction::triggered, this, [this] { hide(); });
  connect(choice_, &QComboBox::activated, this, [this](int index) {
    current_ = std::uint16_t(choice_->itemData(index).toUInt());
    Rebuild();
    if (on_calendar) on_calendar(current_);
  });
}

void CalendarWindow::MarkChosen(int day) {
  // The chosen day alone is marked, at once, before its list is shown.
  if (day <= 0) return;
  MonthMatrix m = view_->matrix();
  ClearRunMarks(m);
  m.At(day).flags |= CELL_RUN;
  view_->SetSelectedDay(day);
  view_->SetMatrix(m);
}

bool CalendarWindow::choice_pending() const { return click_timer_->isActive(); }

void CalendarWindow::ChooseDay(int day, bool new_window) {
  if (day <= 0) return;
  date_lists_->setChecked(true);  // the date-list mode
  view_->SetSelectedDay(day);
  if (on_date_list) on_date_list(PackDate(year_, month_, day), new_window);
}

void CalendarWindow::SetDateListMode(bool on) { date_lists_->setChecked(on); }

void CalendarWindow::FocusPart(bool box) {
  focused_ = box ? static_cast<QWidget*>(date_lists_) : static_cast<QWidget*>(view_);
  activateWindow();
  // The grid is entered at its days (as Shift+Tab comes to it).
  focused_->setFocus(box ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

bool CalendarWindow::eventFilter(QObject* watched, QEvent* e) {
  // Tab in the days goes back to the main window; Shift+Tab to the
  // weekday names.
  if (watched == view_ && e->type() == QEvent::KeyPress) {
    const auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Tab && (k->modifiers() & Qt::ShiftModifier) == 0 && !view_->weekdays_focused() &&
        on_tab_out) {
      on_tab_out();
      return true;
    }
  }
  return QWidget::eventFilter(watched, e);
}

void CalendarWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (on_visibility) on_visibility();
}

void CalendarWindow::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  if (on_visibility) on_visibility();
}

bool CalendarWindow::event(QEvent* e) {
  // 自動アイコン化: hidden when the main window takes the activation from
  // it (not when another program does), once the activation has settled.
  if (e->type() == QEvent::WindowDeactivate && auto_hide_->isChecked() && isVisible())
    QTimer::singleShot(0, this, [this] {
      const QWidget* frame = parentWidget() != nullptr ? parentWidget()->window() : nullptr;
      if (auto_hide_->isChecked() && isVisible() && frame != nullptr && QApplication::activeWindow() == frame) hide();
    });
  return QWidget::event(e);
}

void CalendarWindow::SetCalendars(const std::vector<tvcsv::CalendarFile>* calendars, std::uint16_t current) {
  calendars_ = calendars;
  current_ = current;
  choice_->clear();
  if (calendars_ != nullptr)
    for (const auto& c : *calendars_) {
      choice_->addItem(QString::fromStdString(Utf8(c.name)), c.number);
      if (c.number == current) choice_->setCurrentIndex(choice_->count() - 1);
    }
  Rebuild();
}

void CalendarWindow::ShowMonth(int year, int month) {
  year_ = year;
  month_ = month;
  // A day the new month lacks gives its last day.
  if (view_->selected_day() > DaysInMonth(year, month)) view_->SetSelectedDay(DaysInMonth(year, month));
  Rebuild();
}

void CalendarWindow::ShowEntry(const tvcsv::ScheduleRow* entry) {
  has_entry_ = entry != nullptr;
  if (entry) entry_ = *entry;
  Rebuild();
}

void CalendarWindow::SetMarkedDate(std::uint32_t date) {
  marked_ = date;
  Rebuild();
}

void CalendarWindow::Rebuild() {
  month_fields_->SetMonth(year_, month_);
  static const std::vector<tvcsv::CalendarFile> kNone;
  const auto& cals = calendars_ ? *calendars_ : kNone;
  if (has_entry_) {
    const tvcsv::CalendarFile* first = nullptr;
    for (const auto& c : cals)
      if (!entry_.calendars.empty() && c.number == entry_.calendars[0]) first = &c;
    view_->SetRedWeekdays(FullRestWeekdays(first));
    view_->SetMatrix(BuildEntryMonth(entry_, cals, year_, month_));
    return;
  }
  const tvcsv::CalendarFile* cal = nullptr;
  for (const auto& c : cals)
    if (c.number == current_) cal = &c;
  view_->SetRedWeekdays(FullRestWeekdays(cal));
  MonthMatrix m = BuildMonthMatrix(cal, year_, month_);
  if (marked_ != 0 && int(marked_ >> 16) == year_ && int((marked_ >> 8) & 0xFF) == month_)
    m.At(int(marked_ & 0xFF)).flags |= CELL_RUN;
  view_->SetMatrix(m);
}

}  // namespace planner
