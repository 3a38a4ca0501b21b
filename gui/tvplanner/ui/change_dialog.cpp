/*
 * Edits one planned run: the three radio buttons choose the action, and Choose enables the fields
 * that fit it. The run's repeats are kept apart in interval_, which EditInterval replaces and
 * rule() merges back into the entry's first rule. On OK, accept() collects form() and passes it to
 * on_ok, whose answer decides whether the dialog closes. The row is copied, so the caller's may go
 * away while the dialog is open.
 */
#include "gui/tvplanner/ui/change_dialog.h"

#include <ctime>

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "gui/tvplanner/ui/date_fields.h"
#include "gui/tvplanner/ui/rule_dialogs.h"
#include "platform/gui/gui.h"

namespace planner {

ChangeDialog::ChangeDialog(const ScheduleListRow& row, int default_tab, bool today_rest, QWidget* parent)
    : QDialog(parent), row_(row) {
  setWindowTitle("スケジュール一時変更");
  auto* top = new QVBoxLayout(this);
  auto* head = new QFormLayout;
  // The date is packed as year << 16 | month << 8 | day: 0x07EA0305 is 5 March 2026 and shows as
  // "03月05日 ".
  const std::uint32_t d = row.date;
  head->addRow("変更前の日時：", new QLabel(QString::asprintf("%02d月%02d日 ", int((d >> 8) & 0xFF), int(d & 0xFF)) +
                                                QString::fromStdString(row.time),
                                            this));
  // Only the entry's first rule is used; an entry without rules starts from a zeroed one.
  const common::TVSS_SCHRULE rule = row.entry.rules.empty() ? common::TVSS_SCHRULE{} : row.entry.rules[0];
  interval_ = UnpackRule(rule);
  interval_text_ = new QLabel(this);
  head->addRow("時間周期：", interval_text_);
  ShowInterval();
  head->addRow("業務名：", new QLabel(QString::fromStdString(ColumnText(row, 2, false)), this));
  top->addLayout(head);
  now_ = new QRadioButton("即時実行(&R)", this);
  cancel_ = new QRadioButton("取り消し(&D)", this);
  move_ = new QRadioButton("日時変更(&C)", this);
  for (auto* b : {now_, cancel_, move_}) top->addWidget(b);
  auto* group = new QGroupBox("日時設定(&T)", this);
  auto* gf = new QFormLayout(group);
  date_ = new DateFields(group);
  // The changed date is checked on OK, with the focus on its wrong part.
  date_->SetCheckOnLeave(false);
  time_ = new TimeFields(TimeFields::kTimeOfDay, group);
  time_->SetEmptyReadsZero(true);
  gf->addRow("日付：", date_);
  gf->addRow("時刻：", time_);
  top->addWidget(group);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Cancel)->setText("ｷｬﾝｾﾙ");
  interval_button_ = buttons->addButton("時間周期", QDialogButtonBox::ActionRole);
  interval_button_->setObjectName("interval");
  connect(interval_button_, &QPushButton::clicked, this, [this] { EditInterval(); });
  top->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &ChangeDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // These use clicked, which setChecked does not emit, so Choose can check a button itself without
  // being called again.
  connect(now_, &QRadioButton::clicked, this, [this] { Choose(ChangeForm::kRunNow); });
  connect(cancel_, &QRadioButton::clicked, this, [this] { Choose(ChangeForm::kCancel); });
  connect(move_, &QRadioButton::clicked, this, [this] { Choose(ChangeForm::kMove); });
  // No change before today.
  std::time_t now = std::time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  date_->SetLowest(std::uint32_t(t.tm_year + 1900) << 16 | std::uint32_t(t.tm_mon + 1) << 8 | std::uint32_t(t.tm_mday));
  date_->SetDate(row.date);
  // Fills the date and time even when the default action is not a move, where Choose would leave
  // the time unset.
  if (today_rest) InitFromEntry();
  // Must come after all the controls exist, since Choose touches the buttons, both field groups
  // and the interval button.
  Choose(DefaultAction(default_tab));
  platform::gui::CenterOnScreen(this);
}

// Hours, minutes and seconds of 1, 30 and 0 show as "1時間30分0秒毎"; all zero shows "なし".
void ChangeDialog::ShowInterval() {
  const SheetRule& r = interval_;
  interval_text_->setText(r.every_h == 0 && r.every_m == 0 && r.every_s == 0
                              ? QString("なし")
                              : QString::asprintf("%d時間%d分%d秒毎", r.every_h, r.every_m, r.every_s));
}

// run_dialog and time_priority are read here, at the click, so the owner can set them after
// construction. Any result but kOk leaves interval_ untouched.
void ChangeDialog::EditInterval() {
  RuleDialogContext context;
  context.time_priority = time_priority;
  context.run = run_dialog;
  IntervalDialog d(interval_, context, this);
  const int rc = run_dialog ? run_dialog(d) : d.exec();
  if (rc == IntervalDialog::kOk) {
    interval_ = d.rule();
    ShowInterval();
  }
}

// Starts from the entry's first rule, so fields the interval does not cover keep their values. A
// zero interval clears the flags, interval and repeat together.
common::TVSS_SCHRULE ChangeDialog::rule() const {
  common::TVSS_SCHRULE w = row_.entry.rules.empty() ? common::TVSS_SCHRULE{} : row_.entry.rules[0];
  const common::TVSS_SCHRULE packed = PackRule(interval_);
  constexpr std::uint32_t kRepeatFlags = tvcsv::kRuleCount | tvcsv::kRuleUntil | tvcsv::kRuleWatchAll | 0x2000;
  if (packed.interval == 0) {
    w.flags = 0, w.interval = 0, w.repeat = 0;
  } else {
    // Bit 0 and the repeat flags are dropped, then the repeat flags alone are taken from the
    // edited interval; the remaining flags stay as the entry had them.
    w.flags = (w.flags & ~(1u | kRepeatFlags)) | (packed.flags & kRepeatFlags);
    w.interval = packed.interval;
    w.repeat = packed.repeat;
  }
  return w;
}

void ChangeDialog::InitFromEntry() {
  date_->SetDate(row_.date);
  // The hour is in bits 16 to 23 and the minute in bits 8 to 15: 0x00091E00 gives 9:30. The low
  // byte is not used.
  const std::uint32_t t = row_.TimeWord();
  time_->SetTime(int((t >> 16) & 0xFF), int((t >> 8) & 0xFF));
}

void ChangeDialog::Choose(ChangeForm::Action a) {
  (a == ChangeForm::kRunNow ? now_ : a == ChangeForm::kCancel ? cancel_ : move_)->setChecked(true);
  // Each choice of a move refills the fields from the row, discarding what was typed before.
  if (a == ChangeForm::kMove) InitFromEntry();
  date_->setEnabled(a == ChangeForm::kMove);
  time_->setEnabled(a == ChangeForm::kMove);
  // A cancelled run takes no repeats.
  interval_button_->setEnabled(a != ChangeForm::kCancel);
}

void ChangeDialog::SetForm(const ChangeForm& f) {
  // Comes first because choosing a move refills the fields from the row, which would overwrite the
  // form's values if done later.
  Choose(f.action);
  if (f.action != ChangeForm::kMove) return;
  const std::uint32_t d = f.date;
  date_->field(DateField::kYear)->setText(QString::number(d >> 16));
  date_->field(DateField::kMonth)->setText(QString::asprintf("%02d", int((d >> 8) & 0xFF)));
  date_->field(DateField::kDay)->setText(QString::asprintf("%02d", int(d & 0xFF)));
  time_->SetTime(f.hour, f.minute);
}

ChangeForm ChangeDialog::form() const {
  ChangeForm f;
  // A move is the result when neither of the other two buttons is checked. The date and time are
  // filled in for every action, so readers must look at the action first.
  f.action = now_->isChecked() ? ChangeForm::kRunNow : cancel_->isChecked() ? ChangeForm::kCancel : ChangeForm::kMove;
  f.date = date_->typed();
  f.hour = time_->time().hour;
  f.minute = time_->time().minute;
  return f;
}

void ChangeDialog::accept() {
  // A field being typed into is taken first.
  if (QWidget* w = focusWidget()) w->clearFocus();
  SpotField focus = SpotField::kNone;
  // Without on_ok the dialog simply closes. On a refusal, on_ok may name the wrong part through
  // focus.
  if (on_ok && !on_ok(form(), &focus)) {
    QLineEdit* e = focus == SpotField::kYear     ? date_->field(DateField::kYear)
                   : focus == SpotField::kMonth  ? date_->field(DateField::kMonth)
                   : focus == SpotField::kDay    ? date_->field(DateField::kDay)
                   : focus == SpotField::kMinute ? time_->field(TimeField::kMinute)
                                                 : nullptr;
    // The wrong part is selected whole, so typing replaces it. A refusal that names none of these
    // four parts focuses no field.
    if (e) e->setFocus(), e->selectAll();
    return;
  }
  QDialog::accept();
}

}  // namespace planner
