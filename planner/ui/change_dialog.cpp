/*
 * Asks for a one-time change to a scheduled run: another date and time, running it now, or
 * cancelling it. The constructor fills the controls from the list row, SetForm overwrites them
 * from a ChangeForm, and form() reads them back. The dialog only collects the choice; acting on it
 * is left to the caller.
 */
#include "planner/ui/change_dialog.h"

#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace planner {

ChangeDialog::ChangeDialog(const ScheduleListRow& row, int default_tab, QWidget* parent) : QDialog(parent) {
  setWindowTitle("一時変更");
  auto* top = new QVBoxLayout(this);
  top->addWidget(new QLabel(QString::fromStdString("業務名： " + ColumnText(row, 2, false) + "   時刻：" + ColumnText(row, 1, false)), this));
  // The three buttons share one parent, so Qt keeps them exclusive and checking one clears the
  // others.
  move_ = new QRadioButton("日時変更(&M)", this);
  now_ = new QRadioButton("即時実行(&R)", this);
  cancel_ = new QRadioButton("取り消し(&C)", this);
  top->addWidget(move_);
  auto* f = new QFormLayout;
  date_ = new QDateEdit(this);
  date_->setDisplayFormat("yyyy/MM/dd");
  date_->setDateRange(QDate(1994, 1, 1), QDate(2037, 12, 31));
  // The year is in the high 16 bits, then a byte each for month and day: 0x07EA030A is 10 March
  // 2026. Zero means no date, and today is shown.
  const std::uint32_t d = row.date;
  date_->setDate(d ? QDate(int(d >> 16), int((d >> 8) & 0xFF), int(d & 0xFF)) : QDate::currentDate());
  hour_ = new QSpinBox(this);
  hour_->setRange(0, 23);
  minute_ = new QSpinBox(this);
  minute_->setRange(0, 59);
  // Hour and minute are the third and second bytes, so 0x120F00 shows 18:15; the lowest byte isn't
  // used.
  const std::uint32_t t = row.TimeWord();
  hour_->setValue(int((t >> 16) & 0xFF));
  minute_->setValue(int((t >> 8) & 0xFF));
  auto* tl = new QHBoxLayout;
  tl->addWidget(hour_);
  tl->addWidget(new QLabel(":", this));
  tl->addWidget(minute_);
  f->addRow("日付(&D):", date_);
  f->addRow("時刻(&T):", tl);
  top->addLayout(f);
  top->addWidget(now_);
  top->addWidget(cancel_);
  (default_tab == 2 ? now_ : default_tab == 3 ? cancel_ : move_)->setChecked(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  top->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void ChangeDialog::SetForm(const ChangeForm& f) {
  (f.action == ChangeForm::kRunNow ? now_ : f.action == ChangeForm::kCancel ? cancel_ : move_)->setChecked(true);
  // A date of 0 leaves the date already shown.
  if (f.date) date_->setDate(QDate(int(f.date >> 16), int((f.date >> 8) & 0xFF), int(f.date & 0xFF)));
  hour_->setValue(f.hour);
  minute_->setValue(f.minute);
}

ChangeForm ChangeDialog::form() const {
  ChangeForm f;
  f.action = now_->isChecked() ? ChangeForm::kRunNow : cancel_->isChecked() ? ChangeForm::kCancel : ChangeForm::kMove;
  const QDate d = date_->date();
  // Packs the date in the layout the constructor unpacks. Date and time are filled in for every
  // action, so callers must look at action first.
  f.date = std::uint32_t(d.year()) << 16 | std::uint32_t(d.month()) << 8 | std::uint32_t(d.day());
  f.hour = hour_->value();
  f.minute = minute_->value();
  return f;
}

}  // namespace planner
