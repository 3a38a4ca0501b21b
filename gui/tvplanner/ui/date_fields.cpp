/*
 * Builds edit rows for a date, a month and a time, where a stored value is kept apart from the
 * text in the edits. Typing changes just the text; a step of the arrows or the loss of focus
 * either turns it into the stored value or rewrites it from there. An event filter on the edits
 * starts the check on leaving and, for dates and times, records which part the arrows act on.
 * SetDate, SetMonth and SetTime do not call on_changed, while steps and accepted edits report
 * through it.
 */
#include "gui/tvplanner/ui/date_fields.h"

#include <algorithm>
#include <tuple>

#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace planner {

// The two buttons are children of the returned box, so the pointers handed back live as long as it
// does. Auto-repeat makes a held arrow send clicked again and again, one step each time.
QWidget* SpinButton(QWidget* parent, QToolButton** up, QToolButton** down) {
  auto* box = new QWidget(parent);
  auto* l = new QVBoxLayout(box);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  for (auto [b, arrow] : {std::pair{up, Qt::UpArrow}, std::pair{down, Qt::DownArrow}}) {
    *b = new QToolButton(box);
    (*b)->setArrowType(arrow);
    (*b)->setFocusPolicy(Qt::NoFocus);
    (*b)->setAutoRepeat(true);
    (*b)->setFixedSize(16, 11);
    l->addWidget(*b);
  }
  return box;
}

namespace {

QLineEdit* Part(QWidget* parent, int chars) {
  auto* e = new QLineEdit(parent);
  e->setMaxLength(chars);
  // The width is measured for one digit more than the edit accepts, plus 12 pixels: a four-digit
  // year gets room for five zeros.
  e->setFixedWidth(e->fontMetrics().horizontalAdvance(QString(chars + 1, '0')) + 12);
  return e;
}

// -1 marks text that does not parse. It lies below the ranges the month and time fields accept,
// and unlike 0 it cannot be taken for a typed zero.
int Number(const QLineEdit* e) {
  int v = 0;
  return ParseFieldNumber(e->text().toStdString(), &v) ? v : -1;
}

// Pads to two digits, 7 to "07"; a longer number is not cut.
QString Two(int v) { return QString("%1").arg(v, 2, 10, QChar('0')); }

// No range check here: 0x07CA0101 gives 1994, 1, 1, and 0 gives 0, 0, 0. Callers that need a real
// date must test the result.
DateValue Unpack(std::uint32_t d) { return {int(d >> 16), int((d >> 8) & 0xFF), int(d & 0xFF)}; }
// Month and day must fit in eight bits, or they would spill into the part above.
std::uint32_t Pack(const DateValue& d) {
  return std::uint32_t(d.year) << 16 | std::uint32_t(d.month) << 8 | std::uint32_t(d.day);
}

}  // namespace

DateFields::DateFields(QWidget* parent) : QWidget(parent) {
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  const int chars[3] = {4, 2, 2};
  const char* labels[3] = {"/", "/", ""};
  for (int i = 0; i < 3; ++i) {
    edits_[i] = Part(this, chars[i]);
    edits_[i]->installEventFilter(this);
    l->addWidget(edits_[i]);
    if (*labels[i]) l->addWidget(new QLabel(labels[i], this));
    // Only digits may be typed; what the digits say is checked on leaving.
    connect(edits_[i], &QLineEdit::textEdited, this, [this, i, n = chars[i]](const QString& text) {
      // textEdited reports typing and not setText, so putting the old text back does not run this
      // handler again. last_ holds the text accepted last.
      if (TypedNumberFits(text.toStdString(), n, 9999)) last_[i] = text;
      else edits_[i]->setText(last_[i]);
    });
  }
  l->addWidget(SpinButton(this, &up_, &down_));
  l->addStretch();
  connect(up_, &QToolButton::clicked, this, [this] { StepUp(); });
  connect(down_, &QToolButton::clicked, this, [this] { StepDown(); });
  Show();
}

void DateFields::SetDate(std::uint32_t date) {
  const DateValue d = Unpack(date);
  // An invalid date leaves the stored one in place, and Show then drops whatever was typed. The
  // lowest date is not applied here.
  if (IsValidPlanDate(d.year, d.month, d.day)) stored_ = d;
  Show();
}

std::uint32_t DateFields::date() const { return Pack(stored_); }

std::uint32_t DateFields::typed() const {
  // The -1 of an unreadable part is raised to 0 before the conversion to unsigned; otherwise it
  // would become a huge number and be cut to 0xFFFF or 0xFF.
  auto part = [this](int i) { return std::uint32_t(std::max(0, Number(edits_[i]))); };
  return std::min(part(0), 0xFFFFu) << 16 | std::min(part(1), 0xFFu) << 8 | std::min(part(2), 0xFFu);
}

void DateFields::SetLowest(std::uint32_t date) { lowest_ = Unpack(date); }

void DateFields::SetReadOnly(bool on) {
  read_only_ = on;
  for (QLineEdit* e : edits_) e->setReadOnly(on);
  up_->setEnabled(!on);
  down_->setEnabled(!on);
}

void DateFields::Show() {
  const QString texts[3] = {QString::number(stored_.year), Two(stored_.month), Two(stored_.day)};
  // last_ is set together with the text, so a refused keystroke goes back to what is shown now and
  // not to an older entry.
  for (int i = 0; i < 3; ++i) edits_[i]->setText(last_[i] = texts[i]);
}

bool DateFields::StepUp() { return Step(+1); }
bool DateFields::StepDown() { return Step(-1); }

// Returns false without calling on_changed when the fields are read-only or the spin refuses the
// step.
bool DateFields::Step(int delta) {
  if (read_only_) return false;
  // The other parts as typed when they make a date, else as stored.
  DateValue d{Number(edits_[0]), Number(edits_[1]), Number(edits_[2])};
  // One bad part replaces the whole date by the stored one. The text of the stepped part still
  // reaches the spin function on its own.
  if (!IsValidPlanDate(d.year, d.month, d.day)) d = stored_;
  const int at = int(focus_);
  const std::string typed = edits_[at]->text().toStdString();
  // The lowest date is handed to the step down alone.
  const bool stepped = delta > 0 ? SpinDateUp(&d, focus_, typed) : SpinDateDown(&d, focus_, typed, lowest_);
  if (!stepped) {
    // The part's own edit is undone.
    const QString texts[3] = {QString::number(stored_.year), Two(stored_.month), Two(stored_.day)};
    edits_[at]->setText(last_[at] = texts[at]);
    return false;
  }
  // The date is stored and shown before on_changed runs, so a handler that calls date() gets the
  // new value.
  stored_ = d;
  Show();
  edits_[at]->setFocus();
  if (on_changed) on_changed();
  return true;
}

// The three parts are checked together, but just the part being left is put back. With 2026/01/15
// stored, a month of 13 returns to 01 while year and day keep their text.
void DateFields::Leave(int part) {
  // With the check off, the text stays as typed and stored_ does not follow it, so the dialog has
  // to read typed() instead of date().
  if (!check_on_leave_ || read_only_) return;
  const DateValue d{Number(edits_[0]), Number(edits_[1]), Number(edits_[2])};
  if (IsValidPlanDate(d.year, d.month, d.day) && !(lowest_on_leave_ && Before(d, lowest_))) {
    const bool changed = !(d == stored_);
    stored_ = d;
    Show();
    // Leaving a field unchanged still redraws it, which pads a typed 5 to 05, but reports nothing.
    if (changed && on_changed) on_changed();
    return;
  }
  const QString texts[3] = {QString::number(stored_.year), Two(stored_.month), Two(stored_.day)};
  edits_[part]->setText(last_[part] = texts[part]);
  edits_[part]->selectAll();
}

bool DateFields::eventFilter(QObject* watched, QEvent* event) {
  for (int i = 0; i < 3; ++i) {
    if (watched != edits_[i]) continue;
    // The cast relies on the enumerators following the order of the edits. focus_ is not reset on
    // FocusOut, so the arrows go on stepping the last part used.
    if (event->type() == QEvent::FocusIn) focus_ = DateField(i);
    if (event->type() == QEvent::FocusOut) Leave(i);
  }
  return QWidget::eventFilter(watched, event);
}

// Both parts are built by one loop; step is 0 for the year and 1 for the month, and picks the
// stepping method and the digit limit.
MonthFields::MonthFields(QWidget* parent, const char* colon) : QWidget(parent) {
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  year_edit_ = Part(this, 4);
  month_edit_ = Part(this, 2);
  for (auto [edit, text, step] : {std::tuple{year_edit_, "年(&Y)", 0}, std::tuple{month_edit_, "月(&M)", 1}}) {
    edit->installEventFilter(this);
    l->addWidget(edit);
    auto* label = new QLabel(QString::fromUtf8(text) + QString::fromUtf8(colon), this);
    // The buddy makes the label's Alt+Y or Alt+M move the focus into its edit.
    label->setBuddy(edit);
    l->addWidget(label);
    QToolButton *up, *down;
    l->addWidget(SpinButton(this, &up, &down));
    // step is copied by an init capture because C++17 lambdas cannot capture a structured binding
    // by name.
    connect(up, &QToolButton::clicked, this, [this, step = step] { step ? StepMonth(+1) : StepYear(+1); });
    connect(down, &QToolButton::clicked, this, [this, step = step] { step ? StepMonth(-1) : StepYear(-1); });
    connect(edit, &QLineEdit::textEdited, this, [e = edit, n = step ? 2 : 4](const QString& t) {
      // There is no record of the last good text here, so the edit's own undo history takes the
      // keystroke back.
      if (!TypedNumberFits(t.toStdString(), n, 9999)) e->undo();
    });
  }
  l->addStretch();
  Show();
}

void MonthFields::Show() {
  year_edit_->setText(QString::number(year_));
  month_edit_->setText(Two(month_));
}

// Takes year and month unchecked: the callers bound them first. Equal values still redraw the
// edits, replacing typed text, but are not reported.
void MonthFields::Set(int year, int month) {
  const bool changed = year != year_ || month != month_;
  year_ = year, month_ = month;
  Show();
  if (changed && on_changed) on_changed(year_, month_);
}

void MonthFields::SetMonth(int year, int month) {
  // Out-of-range values are pulled to the nearest bound: year 1990 becomes 1994, month 13 becomes
  // 12.
  year_ = std::clamp(year, 1994, 2037);
  month_ = std::clamp(month, 1, 12);
  Show();
}

void MonthFields::StepYear(int delta) {
  const int y = year_ + delta;
  // The step starts from the stored year, not from the text. At 1994 or 2037 a step outward
  // changes nothing, yet the edit still gets the focus.
  if (y >= 1994 && y <= 2037) Set(y, month_);
  year_edit_->setFocus();
}

void MonthFields::StepMonth(int delta) {
  int y = year_, m = month_ + delta;
  // December 2026 goes up to January 2027, but December 2037 goes to January 2037, since the year
  // stays at its bound.
  if (m > 12) m = 1, y = y < 2037 ? y + 1 : y;
  if (m < 1) m = 12, y = y > 1994 ? y - 1 : y;
  Set(y, m);
  month_edit_->setFocus();
}

bool MonthFields::StepByKey(bool previous) {
  int y = year_, m = month_ + (previous ? -1 : 1);
  if (m < 1) m = 12, --y;
  if (m > 12) m = 1, ++y;
  // Tested after the wrap and before Set, so December 2037 going forward gives 2038 and returns
  // false with nothing changed.
  if (y < 1994 || y > 2037) return false;
  Set(y, m);
  return true;
}

bool MonthFields::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusOut && (watched == year_edit_ || watched == month_edit_)) {
    const int y = Number(year_edit_), m = Number(month_edit_);
    // The part that was left is stored beside the stored value of the other one.
    if (watched == year_edit_ && y >= 1994 && y <= 2037) Set(y, month_);
    else if (watched == month_edit_ && m >= 1 && m <= 12) Set(year_, m);
    else {
      Show();
      static_cast<QLineEdit*>(watched)->selectAll();
    }
  }
  return QWidget::eventFilter(watched, event);
}

// The arrows start on the last part, so they work before a field has had the focus.
TimeFields::TimeFields(Kind kind, QWidget* parent)
    : QWidget(parent), kind_(kind), focus_(kind == kWithSeconds ? TimeField::kSecond : TimeField::kMinute) {
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  for (int i = 0; i < parts(); ++i) {
    const int chars = i == 0 && kind_ == kTimeOut ? 4 : 2;
    edits_[i] = Part(this, chars);
    edits_[i]->installEventFilter(this);
    l->addWidget(edits_[i]);
    // A time-out has a unit after both fields; a time of day has a colon between parts and none
    // after the last.
    if (kind_ == kTimeOut) l->addWidget(new QLabel(i == 0 ? "時間" : "分", this));
    else if (i + 1 < parts()) l->addWidget(new QLabel(":", this));
    connect(edits_[i], &QLineEdit::textEdited, this, [this, i, chars](const QString& text) {
      if (TypedNumberFits(text.toStdString(), chars, Max(i))) {
        last_[i] = text;
      } else if (kind_ == kTimeOut) {
        edits_[i]->setText(last_[i] = "0");  // the time-out fields take 0 for a wrong number
      } else {
        edits_[i]->setText(last_[i]);
      }
    });
  }
  l->addWidget(SpinButton(this, &up_, &down_));
  l->addStretch();
  connect(up_, &QToolButton::clicked, this, [this] { StepUp(); });
  connect(down_, &QToolButton::clicked, this, [this] { StepDown(); });
  Show();
}

// The highest value of a part; hours depend on the kind, minutes and seconds do not.
int TimeFields::Max(int part) const { return part == 0 ? (kind_ == kTimeOut ? 1000 : 23) : 59; }

void TimeFields::SetTime(int hour, int minute, int second) {
  // 25:70 becomes 23:59, and a time-out of 1200 hours becomes 1000. Seconds are stored even when
  // no field shows them.
  stored_ = {std::clamp(hour, 0, Max(0)), std::clamp(minute, 0, 59), std::clamp(second, 0, 59)};
  Show();
}

void TimeFields::SetReadOnly(bool on) {
  read_only_ = on;
  // Two-part kinds leave edits_[2] null, so loops over the edits must stop at parts().
  for (int i = 0; i < parts(); ++i) edits_[i]->setReadOnly(on);
  up_->setEnabled(!on);
  down_->setEnabled(!on);
}

void TimeFields::Show() {
  const int v[3] = {stored_.hour, stored_.minute, stored_.second};
  for (int i = 0; i < parts(); ++i)
    edits_[i]->setText(last_[i] = i == 0 && kind_ == kTimeOut ? QString::number(v[i]) : Two(v[i]));
}

bool TimeFields::Step(int delta) {
  if (read_only_) return false;
  const int at = int(focus_);
  TimeValue t = stored_;
  // The limit passed is one above the highest hour: 24 for a time of day, 1001 for a time-out. The
  // step starts from the stored time plus the typed text of the focused part.
  if (!SpinTime(&t, focus_, edits_[at]->text().toStdString(), delta, Max(0) + 1)) {
    Show();  // the part's own edit is undone
    return false;
  }
  stored_ = t;
  Show();
  edits_[at]->setFocus();
  if (on_changed) on_changed();
  return true;
}

void TimeFields::Leave(int part) {
  if (read_only_) return;
  // Parts are independent here, so the one being left is checked and stored without looking at the
  // others.
  int v = Number(edits_[part]);
  if (edits_[part]->text().isEmpty() && empty_reads_zero_) v = 0;
  // A part left empty or without a value in range gets its stored value
  // back, selected.
  if (v >= 0 && v <= Max(part)) {
    int* slot[3] = {&stored_.hour, &stored_.minute, &stored_.second};
    const bool changed = *slot[part] != v;
    *slot[part] = v;
    Show();
    if (changed && on_changed) on_changed();
    return;
  }
  Show();
  edits_[part]->selectAll();
}

bool TimeFields::eventFilter(QObject* watched, QEvent* event) {
  for (int i = 0; i < parts(); ++i) {
    if (watched != edits_[i]) continue;
    if (event->type() == QEvent::FocusIn) focus_ = TimeField(i);
    if (event->type() == QEvent::FocusOut) {
      Leave(i);
      // The time-out's spin steps the minutes while neither of its fields
      // has the focus (the spin buttons never take it); a focus lost to
      // another window or a menu comes back to the same field.
      const Qt::FocusReason why = static_cast<QFocusEvent*>(event)->reason();
      // Qt sends FocusOut to the old field before FocusIn to the new one, so moving between the
      // two fields ends with focus_ on the field entered.
      if (kind_ == kTimeOut && why != Qt::ActiveWindowFocusReason && why != Qt::PopupFocusReason)
        focus_ = TimeField::kMinute;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace planner
