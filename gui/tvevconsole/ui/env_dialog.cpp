/*
 * Builds the client environment dialog from a copy of the console settings and turns its edits
 * back into settings. The constructor fills the controls and wires the arrows, the base radios and
 * the check boxes. OK and the save button both go through Take, which runs the checks first and
 * writes only when they all pass. The exit value texts are always in the base that hex_base_
 * records, so a change of base has to convert both texts and the flag together. The date edits
 * share one pair of arrows, steered by the edit that last received the focus.
 */
#include "gui/tvevconsole/ui/env_dialog.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <QButtonGroup>
#include <QCheckBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace evconsole {
namespace {

// An up-down beside an edit, as the edit's buddy: each click reads the
// edit's number, steps it by one and keeps it in the range it is given
// (a text that is no number starts from the range's low end). The edit
// stays a plain text field, so what is typed is checked on OK.
QWidget* UpDown(const std::function<QLineEdit*()>& edit, const std::function<std::pair<int, int>()>& range,
                QToolButton** up, QToolButton** down) {
  // The box has no parent here; it gets one when the caller adds it to a layout.
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The two functions are captured by copy because the callers pass temporaries that are gone
  // before the first click.
  auto step = [edit, range](int by) {
    QLineEdit* e = edit();
    if (!e) return;
    const auto [low, high] = range();
    bool ok = false;
    const long long now = e->text().toLongLong(&ok);
    // The clamp follows the step, so with a range of 100 to 500 an up click turns 500 into 500 and
    // 7 into 100. An empty text also gives 100.
    const long long next = ok ? std::clamp<long long>(now + by, low, high) : low;
    e->setText(QString::number(next));
  };
  struct Arrow {
    QToolButton** button;
    Qt::ArrowType arrow;
    int by;
  };
  for (const Arrow& a : {Arrow{up, Qt::UpArrow, 1}, Arrow{down, Qt::DownArrow, -1}}) {
    auto* b = new QToolButton;
    b->setArrowType(a.arrow);
    b->setAutoRepeat(true);
    // Without focus of their own the arrows leave it in the edit, so a click on them never changes
    // which edit is being worked on.
    b->setFocusPolicy(Qt::NoFocus);
    b->setFixedSize(16, 11);
    const int by = a.by;
    // The box is the context of the connection, which therefore ends when the box is destroyed.
    QObject::connect(b, &QToolButton::clicked, box, [step, by] { step(by); });
    column->addWidget(b);
    *a.button = b;
  }
  return box;
}

// The days of a month in the Gregorian calendar: 29 for February 2024, 28 for February 2023. A
// month outside 1 to 12 counts as January, which keeps the table index in bounds while the month
// edit is empty or half typed.
int DaysOf(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) month = 1;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Puts the field's name before the text for a check's result: 1 is nothing entered, 3 is out of
// range, and every other code, including the 2 used when a library function is absent, is reported
// as invalid.
QString NumberMessage(std::int32_t rc, const QString& what) {
  return what + (rc == 1   ? QStringLiteral("が未入力です")
                 : rc == 3 ? QStringLiteral("が範囲外です")
                           : QStringLiteral("が不正です"));
}

}  // namespace

// The settings are copied into base_, but common is kept by reference and must outlive the dialog.
// Each edit is created before the arrows that serve it can be clicked, as their getters read the
// member at click time.
CEnvDialog::CEnvDialog(const ConsoleSettings& s, const tvbox::BoxCommonExports& common, QWidget* parent)
    : QDialog(parent), base_(s), common_(common) {
  setWindowTitle(QStringLiteral("環境設定"));
  auto* top = new QVBoxLayout(this);
  auto* log = new QGroupBox(QStringLiteral("ﾛｸﾞ設定"));
  auto* lg = new QGridLayout(log);
  rows_ = new QLineEdit(QString::number(s.log_row_max));
  rows_->setMaxLength(3);
  QToolButton* rows_down = nullptr;
  QWidget* rows_spin = UpDown([this] { return rows_; }, [] { return std::pair{100, 500}; }, &rows_up_, &rows_down);
  auto* rows_label = new QLabel(QStringLiteral("表示ﾛｸﾞ行数(&R)"));
  rows_label->setBuddy(rows_);
  lg->addWidget(rows_label, 0, 0);
  lg->addWidget(rows_, 0, 1);
  lg->addWidget(rows_spin, 0, 2);
  auto_ = new QCheckBox(QStringLiteral("ﾛｸﾞの自動更新を行う(&U)"));
  auto_->setChecked(s.update_log != 0);
  lg->addWidget(auto_, 1, 0, 1, 4);
  // Stored in milliseconds, shown in whole seconds: 10500 appears as 10. Take multiplies by 1000
  // again.
  interval_ = new QLineEdit(QString::number(s.log_interval_ms / 1000));
  interval_->setMaxLength(4);
  QToolButton* interval_down = nullptr;
  QWidget* interval_spin = UpDown([this] { return interval_; },
                                  [] {
                                    return std::pair{10, 9999};
                                  },
                                  &interval_up_, &interval_down);
  auto* interval_label = new QLabel(QStringLiteral("ﾛｸﾞ更新間隔(&I)"));
  interval_label->setBuddy(interval_);
  auto* seconds = new QLabel(QStringLiteral("秒"));
  lg->addWidget(interval_label, 2, 0);
  lg->addWidget(interval_, 2, 1);
  lg->addWidget(interval_spin, 2, 2);
  lg->addWidget(seconds, 2, 3);
  lg->setColumnStretch(4, 1);
  top->addWidget(log);

  auto* filter = new QGroupBox(QStringLiteral("ﾛｸﾞ表示ﾌｨﾙﾀ設定"));
  auto* fg = new QGridLayout(filter);
  value_on_ = new QCheckBox(QStringLiteral("終了値設定(&E)"));
  // The filter word holds one bit per choice: 1 exit values, 2 show rather than hide the matches,
  // 8 date, 16 other users. Take composes the same bits.
  value_on_->setChecked(s.log_filter & 1);
  fg->addWidget(value_on_, 0, 0, 1, 8);
  low_ = new QLineEdit;
  high_ = new QLineEdit;
  // Ten characters hold the largest 32-bit value in decimal, 4294967295; in hexadecimal it needs
  // eight.
  low_->setMaxLength(10);
  high_->setMaxLength(10);
  hex_ = new QRadioButton(QStringLiteral("16進入力(&X)"));
  dec_ = new QRadioButton(QStringLiteral("10進入力(&C)"));
  // A stored 0 means hexadecimal. This must be settled before the texts are filled in below, since
  // they are formatted in this base: 255 shows as FF or as 255.
  hex_base_ = s.log_hex == 0;
  (hex_base_ ? hex_ : dec_)->setChecked(true);
  // Connected to clicked and not to toggled, because SwitchBase sets a radio itself when it
  // refuses; setChecked emits no clicked, so that does not call it again.
  connect(hex_, &QRadioButton::clicked, this, [this] { SwitchBase(true); });
  connect(dec_, &QRadioButton::clicked, this, [this] { SwitchBase(false); });
  low_->setText(QString::number(s.log_low, hex_base_ ? 16 : 10).toUpper());
  high_->setText(QString::number(s.log_high, hex_base_ ? 16 : 10).toUpper());
  auto* range_label = new QLabel(QStringLiteral("終了値範囲(&L)"));
  range_label->setBuddy(low_);
  auto* tilde = new QLabel(QStringLiteral("～"));
  auto* range = new QHBoxLayout;
  range->addWidget(low_);
  range->addWidget(tilde);
  range->addWidget(high_);
  fg->addWidget(range_label, 1, 0);
  fg->addLayout(range, 1, 1, 1, 7);
  // Both radio pairs end up under the same group box, where Qt would make all four exclusive of
  // one another. A button group for each pair keeps the base and the show choice independent.
  auto* bases = new QButtonGroup(this);
  bases->addButton(hex_);
  bases->addButton(dec_);
  auto* base_row = new QHBoxLayout;
  base_row->addWidget(hex_);
  base_row->addWidget(dec_);
  base_row->addStretch(1);
  fg->addLayout(base_row, 2, 1, 1, 7);
  show_ = new QRadioButton(QStringLiteral("表示する(&D)"));
  auto* hide = new QRadioButton(QStringLiteral("表示しない(&N)"));
  auto* shows = new QButtonGroup(this);
  shows->addButton(show_);
  shows->addButton(hide);
  ((s.log_filter & 2) ? show_ : hide)->setChecked(true);
  auto* show_row = new QHBoxLayout;
  show_row->addWidget(show_);
  show_row->addWidget(hide);
  show_row->addStretch(1);
  fg->addLayout(show_row, 3, 1, 1, 7);

  date_on_ = new QCheckBox(QStringLiteral("日付設定(&T)"));
  date_on_->setChecked(s.log_filter & 8);
  fg->addWidget(date_on_, 4, 0, 1, 8);
  // Read as local time, matching the local midnight that Take stores.
  const QDate date = QDateTime::fromSecsSinceEpoch(s.log_filter_date).date();
  year_ = new QLineEdit(QString::number(date.year()));
  month_ = new QLineEdit(QString::number(date.month()));
  day_ = new QLineEdit(QString::number(date.day()));
  year_->setMaxLength(4);
  month_->setMaxLength(2);
  day_->setMaxLength(2);
  // The day is what the arrows step until a date edit receives the focus.
  date_target_ = day_;
  // The range is asked for at each click, so the day's upper end follows the year and month typed
  // at that moment.
  QWidget* date_spin = UpDown([this] { return date_target_; }, [this] { return DateRange(); }, &date_up_, &date_down_);
  auto* date_label = new QLabel(QStringLiteral("発生日付(&H)"));
  date_label->setBuddy(year_);
  auto* year_label = new QLabel(QStringLiteral("年"));
  auto* month_label = new QLabel(QStringLiteral("月"));
  auto* day_label = new QLabel(QStringLiteral("日"));
  auto* after = new QLabel(QStringLiteral("以降を表示"));
  auto* date_row = new QHBoxLayout;
  for (QWidget* w : {static_cast<QWidget*>(year_), static_cast<QWidget*>(year_label), static_cast<QWidget*>(month_),
                     static_cast<QWidget*>(month_label), static_cast<QWidget*>(day_), static_cast<QWidget*>(day_label),
                     date_spin, static_cast<QWidget*>(after)})
    date_row->addWidget(w);
  date_row->addStretch(1);
  fg->addWidget(date_label, 5, 0);
  fg->addLayout(date_row, 5, 1, 1, 7);
  for (QLineEdit* e : {year_, month_, day_}) e->installEventFilter(this);
  others_ = new QCheckBox(QStringLiteral("他ﾕｰｻﾞﾛｸﾞ出力(&O)"));
  others_->setChecked(s.log_filter & 16);
  fg->addWidget(others_, 6, 0, 1, 8);
  top->addWidget(filter);

  // Each number edit as wide as the digits it takes.
  for (QLineEdit* e : {rows_, interval_, year_, month_, day_})
    e->setFixedWidth(e->fontMetrics().horizontalAdvance(QString(e->maxLength() + 2, QLatin1Char('0'))) + 8);
  // Each check box enables its own controls, labels included.
  const std::vector<QWidget*> interval_controls = {interval_label, interval_, interval_spin, seconds};
  const std::vector<QWidget*> value_controls = {range_label, low_, tilde, high_, hex_, dec_, show_, hide};
  const std::vector<QWidget*> date_controls = {date_label, year_,     year_label, month_, month_label,
                                               day_,       day_label, date_spin,  after};
  // The vectors are locals of the constructor, so the lambda copies them; the widgets they point
  // to live as long as the dialog.
  auto enable = [=, this] {
    for (QWidget* w : interval_controls) w->setEnabled(auto_->isChecked());
    for (QWidget* w : value_controls) w->setEnabled(value_on_->isChecked());
    for (QWidget* w : date_controls) w->setEnabled(date_on_->isChecked());
  };
  // The toggled signal comes only with a change, so the state at opening has to be applied by
  // hand.
  enable();
  for (QCheckBox* c : {auto_, value_on_, date_on_}) connect(c, &QCheckBox::toggled, this, enable);
  // OK, ｷｬﾝｾﾙ and 保存(&P), in that order; OK is the default button.
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  box->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("ｷｬﾝｾﾙ"));
  box->button(QDialogButtonBox::Ok)->setDefault(true);
  auto* save_button = new QPushButton(QStringLiteral("保存(&P)"));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(box, 1);
  buttons->addWidget(save_button);
  // Saving leaves the dialog open. It starts from base_ each time, so fields the dialog does not
  // write keep the values it was opened with.
  connect(save_button, &QPushButton::clicked, this, [this] {
    ConsoleSettings s = base_;
    QString why;
    if (!Take(&s, &why)) {
      if (warn) warn(why);
    } else if (save) {
      save(s);
    }
  });
  // Through the virtual call this reaches the override below, which can refuse to close.
  connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  top->addLayout(buttons);
}

// The year's and month's limits are the ones CheckDate enforces. For the day, 2024 and 2 give 1 to
// 29; an unreadable month reads as 0 and gives 1 to 31.
std::pair<int, int> CEnvDialog::DateRange() const {
  if (date_target_ == year_) return {2001, 2037};
  if (date_target_ == month_) return {1, 12};
  return {1, DaysOf(year_->text().toInt(), month_->text().toInt())};
}

// Only notes which date edit gained the focus; the event itself goes on to its normal handling.
bool CEnvDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusIn) {
    for (QLineEdit* e : {year_, month_, day_})
      if (watched == e) date_target_ = e;
  }
  return QDialog::eventFilter(watched, event);
}

QString CEnvDialog::CheckRowsAndInterval(QLineEdit** focus) const {
  struct Field {
    QLineEdit* edit;
    std::uint32_t low, high;
    QString what;
    bool on;
  } fields[] = {
      {rows_, 100, 500, QStringLiteral("ログ行数"), true},
      {interval_, 10, 9999, QStringLiteral("ログ更新間隔"), auto_->isChecked()},
  };
  for (const Field& f : fields) {
    // An interval that is switched off is not checked, so a bad text in its disabled edit cannot
    // block OK.
    if (!f.on) continue;
    const std::string text = f.edit->text().toStdString();
    std::int32_t rc = common_.ChkNumStr ? common_.ChkNumStr(&text, f.high) : std::int32_t(2);
    // The library is given only the upper limit, so the lower one is tested here: 50 rows pass its
    // check, fall below 100 and become code 3, out of range.
    if (rc == 0 && std::strtoul(text.c_str(), nullptr, 10) < f.low) rc = 3;
    if (rc != 0) {
      *focus = f.edit;
      return NumberMessage(rc, f.what);
    }
  }
  return {};
}

// Tests year, month and day in turn and reports the first that fails. The day is compared only
// after the other two have passed, so DaysOf gets a real month: 2023, 2, 29 is refused at the day
// because that month has 28.
QString CEnvDialog::CheckDate(QLineEdit** focus) const {
  const int year = year_->text().toInt(), month = month_->text().toInt(), day = day_->text().toInt();
  bool ok[3] = {false, false, false};
  year_->text().toUInt(&ok[0]);
  month_->text().toUInt(&ok[1]);
  day_->text().toUInt(&ok[2]);
  QLineEdit* wrong = nullptr;
  if (!ok[0] || year < 2001 || year > 2037) wrong = year_;
  else if (!ok[1] || month < 1 || month > 12) wrong = month_;
  else if (!ok[2] || day < 1 || day > DaysOf(year, month)) wrong = day_;
  if (!wrong) return {};
  *focus = wrong;
  return QStringLiteral("日付が範囲外です");
}

QString CEnvDialog::CheckExitValues(std::uint32_t* low, std::uint32_t* high, QLineEdit** focus) const {
  // The library's kind: 0 decimal, 1 hexadecimal.
  const std::int32_t kind = hex_base_ ? 1 : 0;
  std::uint32_t values[2] = {0, 0};
  QLineEdit* edits[2] = {low_, high_};
  for (int i = 0; i < 2; ++i) {
    const std::string text = edits[i]->text().toStdString();
    const std::int32_t rc =
        common_.ChkValDeciHex ? common_.ChkValDeciHex(&text, 0xFFFFFFFFu, kind, &values[i]) : std::int32_t(2);
    if (rc != 0) {
      *focus = edits[i];
      return NumberMessage(rc, QStringLiteral("終了値"));
    }
  }
  // Equal ends are accepted as a range of one value. The outputs are written only after this test,
  // so a refusal leaves the caller's values alone.
  if (values[1] < values[0]) {
    *focus = low_;
    return QStringLiteral("終了値が不正です");
  }
  *low = values[0];
  *high = values[1];
  return {};
}

void CEnvDialog::SwitchBase(bool to_hex) {
  // A click on the base already in use must not convert, as the texts are in that base already.
  if (to_hex == hex_base_) return;
  QString why;
  QLineEdit* focus = nullptr;
  std::string texts[2];
  QLineEdit* edits[2] = {low_, high_};
  const std::int32_t kind = hex_base_ ? 1 : 0;
  // The results gather in texts and the loop stops at the first failure, so either both edits
  // change or neither does.
  for (int i = 0; i < 2 && why.isEmpty(); ++i) {
    const std::string text = edits[i]->text().toStdString();
    std::uint32_t v = 0;
    const std::int32_t rc = common_.ChkValDeciHex ? common_.ChkValDeciHex(&text, 0xFFFFFFFFu, kind, &v) : 2;
    if (rc != 0) {
      why = NumberMessage(rc, QStringLiteral("終了値"));
      focus = edits[i];
    } else if (!common_.ConvStrDeciHex || !common_.ConvStrDeciHex(&texts[i], &text, kind)) {
      why = QStringLiteral("終了値が不正です");
      focus = edits[i];
    }
  }
  if (!why.isEmpty()) {
    // The radio goes back to the base the values are in.
    (hex_base_ ? hex_ : dec_)->setChecked(true);
    if (warn) warn(why);
    if (focus) focus->setFocus();
    return;
  }
  low_->setText(QString::fromStdString(texts[0]));
  high_->setText(QString::fromStdString(texts[1]));
  // Changed last, because the checks above read the texts in the old base.
  hex_base_ = to_hex;
}

bool CEnvDialog::Take(ConsoleSettings* s, QString* why) {
  // Every check first, in the dialog's order, so that a refusal changes
  // nothing; the focus goes to the edit at fault.
  QLineEdit* focus = nullptr;
  std::uint32_t low = 0, high = 0;
  *why = CheckRowsAndInterval(&focus);
  if (why->isEmpty() && value_on_->isChecked()) *why = CheckExitValues(&low, &high, &focus);
  if (why->isEmpty() && date_on_->isChecked()) *why = CheckDate(&focus);
  if (!why->isEmpty()) {
    if (focus) focus->setFocus();
    return false;
  }
  s->log_row_max = rows_->text().toUInt();
  s->update_log = auto_->isChecked() ? 1 : 0;
  // With the automatic update off, the interval already in the settings stays.
  if (auto_->isChecked()) s->log_interval_ms = interval_->text().toUInt() * 1000;
  // Built up from zero, so an unchecked box clears its bit. Exit values on, shown, with other
  // users' output gives 1 + 2 + 16 = 19.
  std::uint32_t bits = 0;
  if (value_on_->isChecked()) {
    s->log_low = low;
    s->log_high = high;
    s->log_hex = hex_base_ ? 0 : 1;
    bits |= 1;
    if (show_->isChecked()) bits |= 2;
  }
  if (date_on_->isChecked()) {
    bits |= 8;
    const QDate day(year_->text().toInt(), month_->text().toInt(), day_->text().toInt());
    // Midnight local time at the start of the chosen day, so that whole day falls within the
    // filter's "from this date on".
    s->log_filter_date = QDateTime(day, QTime(0, 0)).toSecsSinceEpoch();
  }
  if (others_->isChecked()) bits |= 16;
  s->log_filter = bits;
  return true;
}

// Closes only when Take accepts the entries; otherwise the dialog stays open with the focus on the
// refused edit. The settings filled in here are dropped, so the values are read out by calling
// Take.
void CEnvDialog::accept() {
  ConsoleSettings s = base_;
  QString why;
  if (!Take(&s, &why)) {
    if (warn) warn(why);
    return;
  }
  QDialog::accept();
}

}  // namespace evconsole
