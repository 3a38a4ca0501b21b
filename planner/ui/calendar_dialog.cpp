/*
 * Edits a calendar through check boxes beside a month grid. The constructor and SetForm fill the
 * boxes from calendar_, form() lays the boxes over a copy of it, and Rebuild draws the grid from
 * form(), so the grid shows changes not yet confirmed. Single days have no control of their own:
 * ToggleDay writes them straight into calendar_.
 */
#include "planner/ui/calendar_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "planner/core/schedule_rows.h"
#include "planner/ui/month_view.h"

namespace planner {

CalendarDialog::CalendarDialog(tvcsv::CalendarFile calendar, int year, int month, QWidget* parent)
    : QDialog(parent), calendar_(std::move(calendar)), year_(year), month_(month) {
  setWindowTitle("カレンダー設定");
  auto* top = new QVBoxLayout(this);
  auto* nl = new QHBoxLayout;
  // The name was chosen in the calendar selection; here it is shown.
  name_ = new QLineEdit(QString::fromStdString(Utf8(calendar_.name)), this);
  name_->setReadOnly(true);
  name_->setFrame(false);
  nl->addWidget(new QLabel("ｶﾚﾝﾀﾞｰ名：", this));
  nl->addWidget(name_);
  top->addLayout(nl);
  holidays_ = new QCheckBox("祝日を休止日とする(&H)", this);
  make_up_ = new QCheckBox("振替休日を休止日とする", this);
  holidays_->setChecked(calendar_.flags & tvcsv::kCalNationalApply);
  // The make-up flag alone isn't shown as ticked; it needs the holiday flag too.
  make_up_->setChecked((calendar_.flags & tvcsv::kCalNationalApply) && (calendar_.flags & tvcsv::kCalMakeUp));
  make_up_->setEnabled(holidays_->isChecked());
  top->addWidget(holidays_);
  top->addWidget(make_up_);
  auto* grid = new QGridLayout;
  static const char* const kDays[] = {"日", "月", "火", "水", "木", "金", "土"};
  grid->addWidget(new QLabel("毎週の休止日:", this), 0, 0);
  for (int k = 0; k < 5; ++k) grid->addWidget(new QLabel(QString("第%1").arg(k + 1), this), 0, k + 1);
  for (int w = 0; w < 7; ++w) {
    grid->addWidget(new QLabel(kDays[w], this), w + 1, 0);
    // Bit k stands for week k + 1 of the month, so a mask of 0x5 ticks the first and third boxes
    // of the row.
    const std::uint32_t mask = WeeklyRest(calendar_, w);
    for (int k = 0; k < 5; ++k) {
      weekly_[w][k] = new QCheckBox(this);
      weekly_[w][k]->setChecked(mask & (1u << k));
      grid->addWidget(weekly_[w][k], w + 1, k + 1);
      // Connected after setChecked so that filling the boxes triggers no Rebuild: that would read
      // boxes, a title and a view not yet created.
      connect(weekly_[w][k], &QCheckBox::toggled, this, [this] { Rebuild(); });
    }
  }
  auto* body = new QHBoxLayout;
  body->addLayout(grid);
  auto* right = new QVBoxLayout;
  auto* nav = new QHBoxLayout;
  auto* prev = new QPushButton("<<", this);
  auto* next = new QPushButton(">>", this);
  title_ = new QLabel(this);
  nav->addWidget(prev);
  nav->addWidget(title_, 1, Qt::AlignCenter);
  nav->addWidget(next);
  right->addLayout(nav);
  view_ = new MonthView(this);
  right->addWidget(view_);
  body->addLayout(right, 1);
  top->addLayout(body);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Cancel)->setText("ｷｬﾝｾﾙ");
  top->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    // OK folds the boxes into calendar_, so calendar() then returns the full result. Days clicked
    // earlier are in calendar_ already, even if Cancel follows, so callers should take it only
    // after an accept.
    calendar_ = form();
    accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // Make-up holidays count only while holidays do: clearing the first
  // clears and disables the second.
  connect(holidays_, &QCheckBox::toggled, this, [this](bool on) {
    if (!on) make_up_->setChecked(false);
    make_up_->setEnabled(on);
    Rebuild();
  });
  connect(make_up_, &QCheckBox::toggled, this, [this] { Rebuild(); });
  // The capture delta = delta makes a copy, because C++17 doesn't let a lambda capture a
  // structured binding by name.
  for (auto [button, delta] : {std::pair{prev, -1}, std::pair{next, 1}})
    connect(button, &QPushButton::clicked, this, [this, delta = delta] {
      // The step is tried on copies, so a refused one leaves the shown month alone.
      int y = year_, m = month_;
      if (StepMonth(&y, &m, delta)) ShowMonth(y, m);
    });
  view_->on_day = [this](int day) {
    if (!ToggleDay(day) && on_message) on_message(50);
  };
  Rebuild();
  resize(720, 420);
}

tvcsv::CalendarFile CalendarDialog::form() const {
  // Starting from calendar_ keeps the days chosen on the grid, which no control holds.
  tvcsv::CalendarFile c = calendar_;
  c.name = Cp932(name_->text().toStdString());
  c.flags = std::uint16_t((holidays_->isChecked() ? tvcsv::kCalNationalApply : 0) |
                          (make_up_->isChecked() ? tvcsv::kCalMakeUp : 0));
  for (int w = 0; w < 7; ++w) {
    std::uint32_t mask = 0;
    for (int k = 0; k < 5; ++k)
      if (weekly_[w][k]->isChecked()) mask |= 1u << k;
    SetWeeklyRest(c, w, mask);
  }
  return c;
}

void CalendarDialog::SetForm(const tvcsv::CalendarFile& c) {
  // Must come before Rebuild, which reads calendar_ through form().
  calendar_ = c;
  name_->setText(QString::fromStdString(Utf8(c.name)));
  {
    // Blocking the signals prevents a redraw from half-filled boxes. The slot that would enable
    // make_up_ doesn't run either, so that is done by hand below.
    const QSignalBlocker b1(holidays_), b2(make_up_);
    holidays_->setChecked(c.flags & tvcsv::kCalNationalApply);
    make_up_->setChecked((c.flags & tvcsv::kCalNationalApply) && (c.flags & tvcsv::kCalMakeUp));
    make_up_->setEnabled(holidays_->isChecked());
  }
  for (int w = 0; w < 7; ++w) {
    const std::uint32_t mask = WeeklyRest(c, w);
    for (int k = 0; k < 5; ++k) {
      const QSignalBlocker block(weekly_[w][k]);
      weekly_[w][k]->setChecked(mask & (1u << k));
    }
  }
  Rebuild();
}

void CalendarDialog::ShowMonth(int year, int month) {
  year_ = year;
  month_ = month;
  Rebuild();
}

bool CalendarDialog::ToggleDay(int day) {
  // Takes in the boxes first, so the day is judged by the same state the grid shows.
  calendar_ = form();
  const MonthMatrix m = BuildMonthMatrix(&calendar_, year_, month_);
  // The click asks for the opposite of the shown state, whatever caused it: a day resting through
  // the weekly boxes becomes a work day.
  const bool rest = m.At(day).flags & CELL_REST;
  if (!ToggleRestDay(calendar_, year_, month_, day, !rest)) return false;
  Rebuild();
  return true;
}

void CalendarDialog::Rebuild() {
  const tvcsv::CalendarFile c = form();
  // The month is padded to two digits, as in 2026年03月.
  title_->setText(QString("%1年%2月").arg(year_).arg(month_, 2, 10, QChar('0')));
  view_->SetMatrix(BuildMonthMatrix(&c, year_, month_));
}

}  // namespace planner
