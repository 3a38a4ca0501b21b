/*
 * Edits one calendar: its rest days, weekly rest and two holiday settings. The dialog works on its
 * own copy, calendar_, and keeps the month shown in year_ and month_. A click on a day or weekday,
 * a check box or a month step changes these members first and then calls Rebuild, which redraws
 * the month from them. The check boxes hold the current flags, so form() merges them into
 * calendar_ before it is worked on.
 */
#include "gui/tvplanner/ui/calendar_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/tvplanner/core/date_spin.h"
#include "gui/tvplanner/core/schedule_rows.h"
#include "gui/tvplanner/ui/date_fields.h"
#include "gui/tvplanner/ui/month_view.h"
#include "gui/tvplanner/ui/rule_dialogs.h"
#include "platform/gui/gui.h"

namespace planner {

CalendarDialog::CalendarDialog(tvcsv::CalendarFile calendar, QWidget* parent)
    : QDialog(parent),
      calendar_(std::move(calendar)),
      year_(int(TodayPacked() >> 16)),
      month_(int((TodayPacked() >> 8) & 0xFF)) {
  setWindowTitle("カレンダー設定");
  auto* top = new QVBoxLayout(this);
  auto* nl = new QHBoxLayout;
  // The name was chosen in the calendar selection; here it is shown.
  name_ = new QLabel(this);
  nl->addWidget(new QLabel("ｶﾚﾝﾀﾞｰ名：", this));
  nl->addWidget(name_, 1);
  top->addLayout(nl);
  month_fields_ = new MonthFields(this);
  top->addWidget(month_fields_);
  view_ = new MonthView(this);
  view_->setMinimumSize(7 * 44, 7 * 30);
  top->addWidget(view_, 1);
  holidays_ = new QCheckBox("祝日を休止日とする(&H)", this);
  make_up_ = new QCheckBox("振替休日を休止日とする", this);
  top->addWidget(holidays_);
  top->addWidget(make_up_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Cancel)->setText("ｷｬﾝｾﾙ");
  QPushButton* help = buttons->addButton("ﾍﾙﾌﾟ", QDialogButtonBox::HelpRole);
  connect(help, &QPushButton::clicked, this, [this] {
    if (on_help) on_help(12326);
  });
  top->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    calendar_ = form();
    accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // Make-up holidays count only while holidays do: clearing the first
  // clears and disables the second.
  connect(holidays_, &QCheckBox::toggled, this, [this](bool on) {
    if (!on) make_up_->setChecked(false);
    make_up_->setEnabled(on);
    // form() reads both boxes, so it has to run after the second one has been cleared.
    calendar_ = form();
    Rebuild();
  });
  connect(make_up_, &QCheckBox::toggled, this, [this] {
    calendar_ = form();
    Rebuild();
  });
  month_fields_->on_changed = [this](int y, int m) { ShowMonth(y, m); };
  // The arrows leaving the month step it as in the calendar window.
  view_->on_step_month = [this](bool previous) { month_fields_->StepByKey(previous); };
  view_->on_day = [this](int day) {
    if (!ToggleDay(day) && on_message) on_message(50);
  };
  view_->on_weekday = [this](int weekday) { ChooseWeekday(weekday); };
  // Today framed and the days before it invalid, and after midnight the
  // new today (checked every minute); no run marks here.
  auto today = [this] {
    view_->SetToday(TodayPacked());
    view_->SetValidRange(TodayPacked(), PackDate(2037, 12, 31));
  };
  // Called once directly, since the timer first fires only after a minute.
  today();
  view_->SetScheduleMarks(false);
  auto* refresh = new QTimer(this);
  connect(refresh, &QTimer::timeout, this, today);
  refresh->start(60000);
  SetForm(calendar_);
  resize(420, 420);
  platform::gui::CenterOnScreen(this);
}

tvcsv::CalendarFile CalendarDialog::form() const {
  tvcsv::CalendarFile c = calendar_;
  // The flags are made from the two boxes alone; all other fields come from calendar_.
  c.flags = std::uint16_t((holidays_->isChecked() ? tvcsv::kCalNationalApply : 0) |
                          (make_up_->isChecked() ? tvcsv::kCalMakeUp : 0));
  return c;
}

void CalendarDialog::SetForm(const tvcsv::CalendarFile& c) {
  calendar_ = c;
  name_->setText(QString::fromStdString(Utf8(c.name)));
  {
    // Without the blockers the first setChecked could run the toggled handler, which writes
    // calendar_.flags from boxes only half set. The constructor passes calendar_ itself as c, so
    // the next line would then read changed flags. As the handler is held off, setEnabled is
    // called here by hand.
    const QSignalBlocker b1(holidays_), b2(make_up_);
    holidays_->setChecked(c.flags & tvcsv::kCalNationalApply);
    make_up_->setChecked((c.flags & tvcsv::kCalNationalApply) && (c.flags & tvcsv::kCalMakeUp));
    make_up_->setEnabled(holidays_->isChecked());
  }
  Rebuild();
}

void CalendarDialog::ShowMonth(int year, int month) {
  year_ = year;
  month_ = month;
  Rebuild();
}

bool CalendarDialog::ToggleDay(int day) {
  calendar_ = form();
  const MonthMatrix m = BuildMonthMatrix(&calendar_, year_, month_);
  // The state comes from a month matrix built as for the view, so the click asks for the opposite
  // of what is shown.
  const bool rest = m.At(day).flags & CELL_REST;
  // On refusal nothing is redrawn, and the day handler set in the constructor shows the message.
  if (!ToggleRestDay(calendar_, year_, month_, day, !rest)) return false;
  Rebuild();
  return true;
}

void CalendarDialog::ChooseWeekday(int weekday) {
  if (weekday < 0 || weekday > 6) return;
  calendar_ = form();
  RuleDialogContext context;
  context.run = run_dialog;
  WeekDialog d(weekday, WeeklyRest(calendar_, weekday), SheetRule{}, true, context, this);
  // run_dialog, when set, runs the dialog in place of exec().
  if (run_dialog) run_dialog(d);
  else d.exec();
  std::uint32_t mask = WeeklyRest(calendar_, weekday);
  // Release comes first and clears the weekday's mask; a confirmed dialog supplies the new mask;
  // closing it otherwise leaves the weekly rest as it was.
  if (d.released()) mask = 0;
  else if (d.confirmed()) mask = std::uint32_t(d.result());
  else return;
  SetWeeklyRest(calendar_, weekday, mask);
  Rebuild();
}

void CalendarDialog::Rebuild() {
  month_fields_->SetMonth(year_, month_);
  view_->SetRedWeekdays(FullRestWeekdays(&calendar_));
  view_->SetMatrix(BuildMonthMatrix(&calendar_, year_, month_));
}

}  // namespace planner
