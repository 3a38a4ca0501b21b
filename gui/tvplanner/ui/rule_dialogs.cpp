/*
 * Builds three modal dialogs that edit a SheetRule: its repeat interval, its day pattern and its
 * weekday pattern. Each constructor copies the rule into rule_, fills the widgets from it and
 * wires them up; accepting checks the input and writes the rule, and the dialog's result code
 * tells the caller how it ended. The day and weekday dialogs open the interval dialog on their own
 * copy and take its rule over on kOk, even before they are accepted themselves. The context
 * supplies the messages, the way a dialog is run, and the mode, where kRefer locks the editing
 * widgets.
 */
#include "gui/tvplanner/ui/rule_dialogs.h"

#include <algorithm>

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/tvplanner/core/date_spin.h"
#include "gui/tvplanner/core/month_matrix.h"
#include "gui/tvplanner/ui/date_fields.h"
#include "platform/gui/gui.h"

namespace planner {

namespace {

// Indexed by weekday number, with 0 for Sunday.
const char* const kWeekdayChars[] = {"日", "月", "火", "水", "木", "金", "土"};

// Without a notify callback the message is dropped and false comes back. The dialogs here ignore
// the result and refuse the input either way.
bool Say(const RuleDialogContext& c, const char* text) {
  Notice n;
  n.text = text;
  return c.notify ? c.notify(n) : false;
}

// A run callback in the context replaces exec(), and its return value is then treated as the
// dialog's result code.
int Run(const RuleDialogContext& c, QDialog& d) { return c.run ? c.run(d) : d.exec(); }

QLineEdit* Number(QWidget* parent, int chars, const QString& text) {
  auto* e = new QLineEdit(text, parent);
  e->setMaxLength(chars);
  // Room for one digit more than can be typed, plus 12 pixels, so a full field is not cramped.
  e->setFixedWidth(e->fontMetrics().horizontalAdvance(QString(chars + 1, '0')) + 12);
  return e;
}

// The field's text as a number of its range, or -1.
int Read(const QLineEdit* e, int max) {
  // Only the upper bound is tested here: with max 23, "24" gives -1. Callers test for a result
  // below 0.
  int v = 0;
  return ParseFieldNumber(e->text().toStdString(), &v) && v <= max ? v : -1;
}

// Pads to two digits but cuts nothing: 7 gives "07", 120 gives "120".
QString Two(int v) { return QString("%1").arg(v, 2, 10, QChar('0')); }

bool HasInterval(const SheetRule& r) { return r.every_h != 0 || r.every_m != 0 || r.every_s != 0; }

// An interval of 1 h 30 min gives "01 : 30 : 00毎" spaced and "01:30:00毎" unspaced; the day dialog
// uses the first form, the weekday dialog the second.
QString IntervalText(const SheetRule& r, bool spaced) {
  if (!HasInterval(r)) return "なし";
  return spaced ? QString::asprintf("%02d : %02d : %02d毎", r.every_h, r.every_m, r.every_s)
                : QString::asprintf("%02d:%02d:%02d毎", r.every_h, r.every_m, r.every_s);
}

// Centred on the screen, the left edge on a multiple of 8, whatever
// window opened it; called once the dialog is laid out.
void Centre(QDialog* d) {
  d->setModal(true);
  platform::gui::CenterOnScreen(d);
}

}  // namespace

// ---- interval dialog

IntervalDialog::IntervalDialog(const SheetRule& rule, const RuleDialogContext& context, QWidget* parent)
    : QDialog(parent), rule_(rule), context_(context) {
  setWindowTitle("時間周期");
  // A rule without repeats starts from the defaults: by count, one run,
  // every repeat watched.
  if (!HasInterval(rule_)) {
    // Take stores a rule without repeats with count 0 and watch_all off. Shown as they are, those
    // values would offer a count that Take itself refuses.
    rule_.until = false;
    rule_.count = 1;
    rule_.watch_all = true;
    rule_.time_priority = false;
  }
  auto* top = new QVBoxLayout(this);
  auto* f = new QFormLayout;
  // The interval and the end time as times of two-digit fields: what is
  // typed out of range is undone, a field left shows "%02d" (or its stored
  // value again), and the spin button steps the field with the focus, else
  // the seconds, with a carry.
  interval_time_ = new TimeFields(TimeFields::kWithSeconds, this);
  interval_time_->SetTime(rule_.every_h, rule_.every_m, rule_.every_s);
  // Pointers to the edits inside the time widget, so that Take can read each part and put the
  // focus on the one that is wrong.
  for (int i = 0; i < 3; ++i) every_[i] = interval_time_->field(TimeField(i));
  f->addRow("周期(&I)：", interval_time_);
  by_count_ = new QRadioButton("回数", this);
  by_time_ = new QRadioButton("時刻", this);
  auto* modes = new QButtonGroup(this);
  modes->addButton(by_count_);
  modes->addButton(by_time_);
  // A rule with an end time is stored with count 0, so the field shows 1 and is valid at once if
  // the user switches to counting.
  count_ = Number(this, 4, QString::number(rule_.until ? 1 : rule_.count));
  auto* cl = new QHBoxLayout;
  cl->addWidget(by_count_);
  cl->addWidget(count_);
  // The count's spin button steps within 1 to 1000.
  {
    QToolButton *up, *down;
    count_spin_ = SpinButton(this, &up, &down);
    cl->addWidget(count_spin_);
    for (auto [b, delta] : {std::pair{up, 1}, std::pair{down, -1}})
      connect(b, &QToolButton::clicked, this, [this, delta = delta] {
        if (!count_->isEnabled() || context_.mode == SheetMode::kRefer) return;
        int v = 0;
        // Unreadable text counts as 1 before the step: up gives 2, down stays at 1. The ends do
        // not wrap, so 1000 stays 1000 on up.
        if (!ParseFieldNumber(count_->text().toStdString(), &v)) v = 1;
        count_->setText(QString::number(std::clamp(v + delta, 1, 1000)));
      });
  }
  cl->addWidget(new QLabel("回", this));
  cl->addStretch();
  f->addRow(cl);
  auto* tl = new QHBoxLayout;
  tl->addWidget(by_time_);
  end_time_ = new TimeFields(TimeFields::kWithSeconds, this);
  if (rule_.until) end_time_->SetTime(rule_.end_h, rule_.end_m, rule_.end_s);
  for (int i = 0; i < 3; ++i) end_[i] = end_time_->field(TimeField(i));
  tl->addWidget(end_time_);
  tl->addWidget(new QLabel("まで", this));
  tl->addStretch();
  f->addRow(tl);
  top->addLayout(f);
  watch_all_ = new QCheckBox("周期ｼﾞｮﾌﾞを全て監視する", this);
  time_priority_ = new QCheckBox("起動時刻を優先", this);
  watch_all_->setChecked(rule_.watch_all);
  time_priority_->setChecked(rule_.time_priority);
  // Hiding the box does not clear it, so Take also tests the context flag before it stores the
  // value.
  time_priority_->setVisible(context_.time_priority);
  top->addWidget(watch_all_);
  top->addWidget(time_priority_);
  (rule_.until ? by_time_ : by_count_)->setChecked(true);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(context_.mode == SheetMode::kRefer    ? "終了"
                                       : context_.mode == SheetMode::kChange ? "変更"
                                                                             : "OK",
                                       QDialogButtonBox::AcceptRole);
  QPushButton* cancel = buttons->addButton("ｷｬﾝｾﾙ", QDialogButtonBox::RejectRole);
  QPushButton* defaults = buttons->addButton("既定値", QDialogButtonBox::ResetRole);
  top->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &IntervalDialog::accept);
  connect(cancel, &QPushButton::clicked, this, [this] { done(kCancelled); });
  connect(defaults, &QPushButton::clicked, this, [this] { Defaults(); });
  // One connection is enough: the two buttons exclude each other, so choosing either one toggles
  // by_count_.
  connect(by_count_, &QRadioButton::toggled, this, [this] { Follow(); });
  // A count typed below 0 becomes 0, above 1000 becomes 1000.
  connect(count_, &QLineEdit::textEdited, this, [this](const QString& t) {
    // textEdited comes from typing only, so the setText calls below do not run this again. Text
    // that is no number, such as an emptied field, is left for Take to judge.
    bool ok = false;
    const int v = t.toInt(&ok);
    if (ok && v > 1000) count_->setText("1000");
    if (ok && v < 0) count_->setText("0");
  });
  if (context_.mode == SheetMode::kRefer) {
    // The search finds only edits that already exist, so it has to follow the creation of the
    // fields.
    for (QLineEdit* e : findChildren<QLineEdit*>()) e->setReadOnly(true);
    interval_time_->SetReadOnly(true);
    end_time_->SetReadOnly(true);
    for (QWidget* w :
         {static_cast<QWidget*>(by_count_), static_cast<QWidget*>(by_time_), static_cast<QWidget*>(watch_all_),
          static_cast<QWidget*>(time_priority_), static_cast<QWidget*>(defaults), static_cast<QWidget*>(cancel)})
      w->setEnabled(false);
  }
  ok->setDefault(true);
  // Needed here because the mode was checked before the toggled signal was connected.
  Follow();
  Centre(this);
}

// Enables the input of the chosen mode and disables the other. The spin button also stays off in
// kRefer, where the count field is read-only but not disabled.
void IntervalDialog::Follow() {
  const bool count = by_count_->isChecked();
  count_->setEnabled(count);
  count_spin_->setEnabled(count && context_.mode != SheetMode::kRefer);
  end_time_->setEnabled(!count);
}

// Changes the widgets only; rule_ stays as it was until Take. Accepting right afterwards stores a
// rule without repeats, since the interval is 00:00:00.
void IntervalDialog::Defaults() {
  interval_time_->SetTime(0, 0, 0);
  end_time_->SetTime(0, 0, 0);
  count_->setText("1");
  by_count_->setChecked(true);
  watch_all_->setChecked(true);
  time_priority_->setChecked(false);
  Follow();
}

// Reads and checks everything into locals before it touches rule_, so a refused input leaves the
// rule as it was. The first wrong field gets the message and the focus.
bool IntervalDialog::Take() {
  int every[3], end[3] = {0, 0, 0};
  const int max[3] = {23, 59, 59};
  for (int i = 0; i < 3; ++i) {
    every[i] = Read(every_[i], max[i]);
    if (every[i] < 0) {
      Say(context_, "時間周期の指定が誤っています。<S072>");
      every_[i]->setFocus();
      return false;
    }
  }
  // The end time is read only when it is in use, so leftover text in the disabled fields cannot
  // block the dialog.
  if (by_time_->isChecked())
    for (int i = 0; i < 3; ++i) {
      end[i] = Read(end_[i], max[i]);
      if (end[i] < 0) {
        Say(context_, "時間周期の指定が誤っています。<S072>");
        end_[i]->setFocus();
        return false;
      }
    }
  int count = 0;
  if (by_count_->isChecked()) {
    // 9999 is the largest number that fits the four characters. A readable count such as 1500 thus
    // gets past this test and receives the range message below rather than the S073 one.
    count = Read(count_, 9999);
    if (count < 0) {
      Say(context_, "実行回数の指定が誤っています。<S073>");
      count_->setFocus();
      return false;
    }
    if (count < 1 || count > 1000) {
      // The count's own range (1 to 1000) is refused before the dialog ends.
      Say(context_, "1 から 1000 までの整数を入力してください。");
      count_->setFocus();
      return false;
    }
  }
  // By now the count has been checked even for a zero interval, so 00:00:00 with count 0 is
  // refused and does not get here.
  rule_.every_h = every[0], rule_.every_m = every[1], rule_.every_s = every[2];
  if (every[0] == 0 && every[1] == 0 && every[2] == 0) {
    // 00:00:00 is no repetition.
    rule_.until = false, rule_.count = 0, rule_.end_h = rule_.end_m = rule_.end_s = 0;
    rule_.watch_all = rule_.time_priority = false;
    return true;
  }
  // The end mode and the count exclude each other in the stored rule: the side not chosen is set
  // to zero, so no old value stays behind.
  rule_.until = by_time_->isChecked();
  if (rule_.until) {
    rule_.end_h = end[0], rule_.end_m = end[1], rule_.end_s = end[2];
    rule_.count = 0;
  } else {
    rule_.count = count;
    rule_.end_h = rule_.end_m = rule_.end_s = 0;
  }
  rule_.watch_all = watch_all_->isChecked();
  rule_.time_priority = context_.time_priority && time_priority_->isChecked();
  return true;
}

void IntervalDialog::accept() {
  // kRefer ends with 0 and skips Take, so the rule is neither checked nor changed.
  if (context_.mode == SheetMode::kRefer) return done(0);
  if (Take()) done(kOk);
}

// ---- day dialog

DayDialog::DayDialog(int year, int month, int day, const SheetRule& rule, bool existing,
                     const RuleDialogContext& context, QWidget* parent)
    : QDialog(parent), rule_(rule), context_(context), year_(year), month_(month), day_(day) {
  setWindowTitle("日設定");
  // An existing dated rule's own parts stand where it has them.
  if (rule_.kind != 0 && existing) {
    // Year and month are settled before the day, because the day is limited by the length of that
    // month. A monthly rule for day 31 opened in April gives day 30. Kind 5 takes the month's last
    // day and does not use its stored day, and kind 1 keeps the clicked day.
    if (rule_.kind == 4 && rule_.year) year_ = rule_.year;
    if ((rule_.kind == 4 || rule_.kind == 3) && rule_.month) month_ = rule_.month;
    if (rule_.kind == 5) day_ = DaysInMonth(year_, month_);
    else if (rule_.day && rule_.kind != 1) day_ = std::min(rule_.day, DaysInMonth(year_, month_));
  }
  auto* top = new QVBoxLayout(this);
  top->addWidget(new QLabel(QString::asprintf("%d日設定", day_), this));
  // The texts use the adjusted date, not the one passed in; accept stores the same members, so the
  // label and the result agree.
  const QString texts[5] = {QString::asprintf("%d年%d月%d日のみ", year_, month_, day_),
                            QString::asprintf("毎年%d月%d日", month_, day_), QString::asprintf("毎月%d日", day_),
                            "毎月月末", "毎日"};
  auto* group = new QButtonGroup(this);
  for (int i = 0; i < 5; ++i) {
    choices_[i] = new QRadioButton(texts[i], this);
    group->addButton(choices_[i]);
    top->addWidget(choices_[i]);
    connect(choices_[i], &QRadioButton::toggled, this, [this] { Follow(); });
  }
  // The month's end only on its last day.
  choices_[3]->setEnabled(day_ == DaysInMonth(year_, month_));
  auto* og = new QGroupBox("±n日設定", this);
  auto* ol = new QHBoxLayout(og);
  working_ = new QCheckBox("稼働日のみ", og);
  plus_ = new QRadioButton("＋", og);
  minus_ = new QRadioButton("－", og);
  offset_ = Number(og, 3, QString::number(rule_.offset));
  ol->addWidget(working_);
  ol->addWidget(plus_);
  ol->addWidget(minus_);
  ol->addWidget(offset_);
  // The offset's spin button steps 0 to 365, wrapping at both ends.
  QToolButton *up, *down;
  offset_spin_ = SpinButton(og, &up, &down);
  ol->addWidget(offset_spin_);
  for (auto [b, delta] : {std::pair{up, 1}, std::pair{down, -1}})
    connect(b, &QToolButton::clicked, this, [this, delta = delta] {
      int v = 0;
      // Text that is no number, or lies above 365, becomes 0 without a step. Otherwise 366 is
      // added so the remainder stays positive: 365 up gives 732 % 366 = 0, and 0 down gives 365 %
      // 366 = 365.
      if (!ParseFieldNumber(offset_->text().toStdString(), &v) || v > 365) v = 0;
      else v = (v + delta + 366) % 366;
      offset_->setText(Two(v));
    });
  ol->addWidget(new QLabel("日", og));
  top->addWidget(og);
  working_->setChecked(rule_.working_days);
  (rule_.backwards ? minus_ : plus_)->setChecked(true);
  auto* tl = new QFormLayout;
  time_ = new TimeFields(TimeFields::kTimeOfDay, this);
  time_->SetTime(rule_.hour, rule_.minute);
  tl->addRow("時刻(&T)：", time_);
  auto* il = new QHBoxLayout;
  interval_ = new QLabel(IntervalText(rule_, true), this);
  auto* set = new QPushButton("指定", this);
  il->addWidget(interval_, 1);
  il->addWidget(set);
  tl->addRow("時間周期：", il);
  top->addLayout(tl);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Cancel)->setText("ｷｬﾝｾﾙ");
  QPushButton* release = buttons->addButton("解除(&R)", QDialogButtonBox::DestructiveRole);
  release->setVisible(existing);
  top->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &DayDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, [this] { done(kDayNone); });
  connect(release, &QPushButton::clicked, this, [this] { done(kDayNone); });
  connect(set, &QPushButton::clicked, this, [this] { EditInterval(); });
  // Keeps rule_ in step with the box, so the copy handed to the interval dialog carries the
  // current value. accept sets it once more, taking the choice into account.
  connect(working_, &QCheckBox::toggled, this, [this](bool on) { rule_.working_days = on; });
  // An offset that is no number of 0 to 365 becomes 0; the sign keeps the
  // offset inside the clicked date's month.
  connect(offset_, &QLineEdit::textEdited, this, [this](const QString& t) {
    int v = 0;
    if (!ParseFieldNumber(t.toStdString(), &v) || v > 365) offset_->setText("0");
  });
  // On day 25 of a 30-day month, plus 5 stays and plus 6 becomes 0; minus 24 reaches day 1 and
  // stays, minus 25 becomes 0. It is tied to clicked, so it runs when the user clicks a sign and
  // not when code checks the button.
  auto keep_in_month = [this] {
    int v = 0;
    ParseFieldNumber(offset_->text().toStdString(), &v);
    if (plus_->isChecked() ? day_ + v > DaysInMonth(year_, month_) : day_ - v < 1) offset_->setText("0");
  };
  connect(plus_, &QRadioButton::clicked, this, keep_in_month);
  connect(minus_, &QRadioButton::clicked, this, keep_in_month);
  const int kinds[] = {4, 3, 2, 5, 0};  // the sheet's kinds of the five choices
  // Index 0, only this date, is the start for a new rule and for an existing one whose kind is not
  // in the list, such as a weekday rule of kind 1.
  int at = 0;
  if (existing)
    for (int i = 0; i < 5; ++i)
      if (rule_.kind == kinds[i]) at = i;
  // Checking the button fires toggled and so Follow, which clears the offset shown from the rule
  // when the choice takes none.
  choices_[at]->setChecked(true);
  if (context_.mode == SheetMode::kRefer) {
    // The 指定 button stays enabled, so the interval can still be viewed; that dialog gets the same
    // context and locks itself too.
    for (QRadioButton* c : choices_) c->setEnabled(false);
    for (QWidget* w : {static_cast<QWidget*>(og), static_cast<QWidget*>(buttons->button(QDialogButtonBox::Ok))})
      w->setEnabled(false);
    time_->SetReadOnly(true);
  }
  Follow();
  Centre(this);
}

void DayDialog::Follow() {
  // "only this date" and "every day" take no offset.
  const bool offset = !(choices_[0]->isChecked() || choices_[4]->isChecked());
  // The text is cleared, not just disabled: going from monthly with 3 days to only this date and
  // back to monthly shows 0.
  if (!offset) offset_->setText("0");
  for (QWidget* w : {static_cast<QWidget*>(working_), static_cast<QWidget*>(plus_), static_cast<QWidget*>(minus_),
                     static_cast<QWidget*>(offset_), offset_spin_})
    w->setEnabled(offset && context_.mode != SheetMode::kRefer);
}

void DayDialog::ShowInterval() { interval_->setText(IntervalText(rule_, true)); }

// The interval dialog works on its own copy, so any result but kOk leaves rule_ alone. A time just
// typed here is not yet in that copy; accept takes it from time_ later.
void DayDialog::EditInterval() {
  IntervalDialog d(rule_, context_, this);
  const int rc = Run(context_, d);
  if (rc == IntervalDialog::kOk) {
    rule_ = SheetRule(d.rule());
    ShowInterval();
  }
}

void DayDialog::Choose(DayChoice c) {
  // The position must match the order in which the constructor builds choices_. Any value not
  // named here, kDayNone included, selects every day.
  const int at = c == kDayOnly ? 0 : c == kDayYearly ? 1 : c == kDayMonthly ? 2 : c == kDayMonthEnd ? 3 : 4;
  choices_[at]->setChecked(true);
}

void DayDialog::SetOffset(int days, bool backwards, bool working_days) {
  // setText does not emit textEdited and checking a sign does not emit clicked, so neither the 0
  // to 365 test nor the month test runs on these values. Choosing only this date or every day
  // afterwards clears the offset again.
  offset_->setText(QString::number(days));
  (backwards ? minus_ : plus_)->setChecked(true);
  working_->setChecked(working_days);
}

void DayDialog::accept() {
  // Leaving the field ends an edit in progress, so the time widget has settled its value before
  // time() is read below.
  if (QWidget* w = focusWidget()) w->clearFocus();
  int offset = 0;
  ParseFieldNumber(offset_->text().toStdString(), &offset);
  const DayChoice results[5] = {kDayOnly, kDayYearly, kDayMonthly, kDayMonthEnd, kDayEvery};
  DayChoice chosen = kDayNone;
  for (int i = 0; i < 5; ++i)
    if (choices_[i]->isChecked()) chosen = results[i];
  if (chosen == kDayOnly || chosen == kDayEvery) offset = 0;
  // The changes go into a copy, so the refusal below returns with rule_ untouched and the dialog
  // still open.
  SheetRule r = rule_;
  r.hour = time_->time().hour;
  r.minute = time_->time().minute;
  if (context_.one_day && RuleCrossesMidnight(r)) return void(Say(context_, "日をまたぐ時間周期は設定できません。"));
  r.offset = offset;
  r.backwards = minus_->isChecked();
  // Follow disables the box for these two choices but leaves its mark, so the flag has to be
  // dropped here.
  r.working_days = working_->isChecked() && chosen != kDayOnly && chosen != kDayEvery;
  // The date parts the choice keeps.
  switch (chosen) {
    // For 29 February 2024 this keeps 2024, 2 and 29; yearly keeps 0, 2 and 29; monthly 0, 0 and
    // 29. A part of 0 is not fixed by the rule, and the constructor then keeps the clicked date's
    // value for it.
    case kDayOnly: r.kind = 4, r.year = year_, r.month = month_, r.day = day_; break;
    case kDayYearly: r.kind = 3, r.year = 0, r.month = month_, r.day = day_; break;
    case kDayMonthly: r.kind = 2, r.year = 0, r.month = 0, r.day = day_; break;
    case kDayMonthEnd: r.kind = 5, r.year = 0, r.month = 0, r.day = 99; break;
    default: r.kind = 0, r.year = r.month = r.day = 0; break;
  }
  rule_ = r;
  done(chosen);
}

// ---- weekday dialog

WeekDialog::WeekDialog(int weekday, std::uint32_t mask, const SheetRule& rule, bool calendar,
                       const RuleDialogContext& context, QWidget* parent)
    : QDialog(parent), rule_(rule), context_(context), weekday_(weekday), opened_(mask), calendar_(calendar) {
  // The remainder keeps the index inside the seven names, so 7 reads as Sunday; weekday_ keeps the
  // number as it was passed.
  const char* w = kWeekdayChars[weekday % 7];
  setWindowTitle("曜日設定");
  auto* top = new QVBoxLayout(this);
  top->addWidget(new QLabel(QString::asprintf("%s曜日設定", w), this));
  every_ = new QRadioButton(QString::asprintf("毎週%s曜日", w), this);
  chosen_ = new QRadioButton("週指定", this);
  top->addWidget(every_);
  top->addWidget(chosen_);
  auto* wl = new QHBoxLayout;
  for (int k = 0; k < 5; ++k) {
    weeks_[k] = new QCheckBox(QString::asprintf("第%d%s曜日", k + 1, w), this);
    wl->addWidget(weeks_[k]);
  }
  top->addLayout(wl);
  auto* tl = new QFormLayout;
  time_ = new TimeFields(TimeFields::kTimeOfDay, this);
  time_->SetTime(rule_.hour, rule_.minute);
  auto* il = new QHBoxLayout;
  interval_ = new QLabel(IntervalText(rule_, false), this);
  auto* set = new QPushButton("指定", this);
  il->addWidget(interval_, 1);
  il->addWidget(set);
  tl->addRow("時刻(&T)：", time_);
  tl->addRow("時間周期：", il);
  auto* timing = new QWidget(this);
  timing->setLayout(tl);
  top->addWidget(timing);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Cancel)->setText("ｷｬﾝｾﾙ");
  QPushButton* release = buttons->addButton("解除(&R)", QDialogButtonBox::DestructiveRole);
  release->setEnabled(mask != 0);
  top->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &WeekDialog::accept);
  // Cancelling returns the mask the dialog was opened with, so a caller that uses the result as
  // the pattern sees no change.
  connect(buttons, &QDialogButtonBox::rejected, this, [this] { done(int(opened_)); });
  connect(release, &QPushButton::clicked, this, [this] { Release(); });
  connect(set, &QPushButton::clicked, this, [this] { EditInterval(); });
  connect(every_, &QRadioButton::toggled, this, [this] { Follow(); });
  // In the calendar settings only the weeks are chosen.
  if (calendar_) timing->hide();
  // Runs after the widgets and connections exist, as it checks boxes and ends in Follow.
  SetWeeks(mask);
  if (context_.mode == SheetMode::kRefer) {
    for (QWidget* x : {static_cast<QWidget*>(every_), static_cast<QWidget*>(chosen_), static_cast<QWidget*>(release),
                       static_cast<QWidget*>(buttons->button(QDialogButtonBox::Ok))})
      x->setEnabled(false);
    for (QCheckBox* c : weeks_) c->setEnabled(false);
    time_->SetReadOnly(true);
  }
  Centre(this);
}

void WeekDialog::SetWeeks(std::uint32_t mask) {
  // A new rule (0) and every week: "毎週" with every box checked.
  const bool all = mask == 0 || (mask & 0x1F) == 0x1F;
  (all ? every_ : chosen_)->setChecked(true);
  // Bit 0 is the first week: mask 0x05 checks the first and third. Bits above the fifth are
  // ignored.
  for (int k = 0; k < 5; ++k) weeks_[k]->setChecked(all || (mask & (1u << k)));
  Follow();
}

// Locks the boxes without changing their marks, so going to 毎週 and back to 週指定 brings the earlier
// pattern back.
void WeekDialog::Follow() {
  for (QCheckBox* c : weeks_) c->setEnabled(chosen_->isChecked() && context_.mode != SheetMode::kRefer);
}

std::uint32_t WeekDialog::Mask() const {
  // 毎週 wins over the boxes, which may still hold a partial pattern. Otherwise the second and
  // fourth weeks give 0x02 | 0x08 = 0x0A.
  if (every_->isChecked()) return 0x1F;
  std::uint32_t m = 0;
  for (int k = 0; k < 5; ++k)
    if (weeks_[k]->isChecked()) m |= 1u << k;
  return m;
}

void WeekDialog::Release() {
  // A result of 0 can also come from accept in the calendar settings, so this flag marks the
  // release. It is set before done, which notifies listeners of the end.
  released_ = true;
  done(0);
}

void WeekDialog::EditInterval() {
  IntervalDialog d(rule_, context_, this);
  // On kOk the whole rule is replaced by the edited copy and the label redrawn; any other result
  // leaves both alone.
  if (Run(context_, d) == IntervalDialog::kOk) {
    rule_ = SheetRule(d.rule());
    interval_->setText(IntervalText(rule_, false));
  }
}

void WeekDialog::accept() {
  if (QWidget* w = focusWidget()) w->clearFocus();
  // Cleared at the start of each attempt, so it is true only after every check that applies has
  // passed.
  confirmed_ = false;
  const std::uint32_t mask = Mask();
  // The calendar settings take any pattern, none of the weeks too: that
  // weekday then rests in no week.
  if (calendar_) {
    // rule_ is not written on this path: the hidden time is ignored and the result code alone
    // carries the pattern.
    confirmed_ = true;
    return done(int(mask));
  }
  // A schedule's weekday rule: the time is checked first, then the weeks.
  SheetRule r = rule_;
  // Filled in on a copy, so a refusal for the time or for the weeks leaves rule_ as it was and the
  // dialog open.
  r.kind = 1;
  r.weekday = weekday_;
  r.weeks = mask;
  r.hour = time_->time().hour;
  r.minute = time_->time().minute;
  if (context_.one_day && RuleCrossesMidnight(r)) return void(Say(context_, "日をまたぐ時間周期は設定できません。"));
  if (mask == 0) return void(Say(context_, "実行する週の指定がありません。\n"));
  rule_ = r;
  confirmed_ = true;
  done(int(mask));
}

}  // namespace planner
