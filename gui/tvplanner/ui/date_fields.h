// The date and time fields of the schedule manager's dialogs: edits for
// the parts with a spin button beside them. The button steps the part that
// had the focus last (core/date_spin.h); a keystroke that spoils a part is
// undone; leaving a part stores a valid value and puts the stored one back
// otherwise (a dialog that checks its date on OK turns that off).
#pragma once

#include <cstdint>
#include <functional>

#include <QWidget>

#include "gui/tvplanner/core/date_spin.h"

class QLineEdit;
class QToolButton;

namespace planner {

// A spin button: two arrows that never take the focus, so the field
// being stepped keeps it.
QWidget* SpinButton(QWidget* parent, QToolButton** up, QToolButton** down);

class DateFields : public QWidget {
 public:
  explicit DateFields(QWidget* parent = nullptr);
  // Packed dates: year<<16|month<<8|day.
  void SetDate(std::uint32_t date);
  std::uint32_t date() const;
  // The three parts as typed (a part that is no number reads 0).
  std::uint32_t typed() const;
  // The date no step goes below (1994/01/01 unless set).
  void SetLowest(std::uint32_t date);
  void SetCheckOnLeave(bool on) { check_on_leave_ = on; }
  // Whether a date left before the lowest one is put back (else only
  // the steps keep to it).
  void SetLowestOnLeave(bool on) { lowest_on_leave_ = on; }
  void SetReadOnly(bool on);
  QLineEdit* field(DateField f) const { return edits_[int(f)]; }
  // The spin button's arrows; true when the date changed.
  bool StepUp();
  bool StepDown();
  // The stored date changed (a step, or a valid date left).
  std::function<void()> on_changed;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool Step(int delta);
  void Show();
  void Leave(int part);

  QLineEdit* edits_[3];
  QToolButton *up_, *down_;
  QString last_[3];
  DateValue stored_{1994, 1, 1}, lowest_{1994, 1, 1};
  DateField focus_ = DateField::kDay;
  bool check_on_leave_ = true, lowest_on_leave_ = true, read_only_ = false;
};

// The year and month of a shown month: each edit with its spin button;
// the year steps within 1994..2037, the month wraps into the next or the
// previous year (inside 1994..2037 only the month wraps). A value left
// that is no year or month is put back.
class MonthFields : public QWidget {
 public:
  // colon: what ends the labels "年(&Y)" and "月(&M)" (the calendar
  // window's take the plain one).
  explicit MonthFields(QWidget* parent = nullptr, const char* colon = "：");
  void SetMonth(int year, int month);
  int year() const { return year_; }
  int month() const { return month_; }
  // Spin 501 (year) and 503 (month).
  void StepYear(int delta);
  void StepMonth(int delta);
  // The keyboard of a day grid leaving the month: the previous or the
  // next month, kept at January 1994 and December 2037 (false then); the
  // focus stays in the grid.
  bool StepByKey(bool previous);
  std::function<void(int year, int month)> on_changed;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Show();
  void Set(int year, int month);
  QLineEdit *year_edit_, *month_edit_;
  int year_ = 2026, month_ = 1;
};

// Hour and minute (and second) of a time of day, or the hours (0 to 1000)
// and minutes of a time-out.
class TimeFields : public QWidget {
 public:
  enum Kind { kTimeOfDay, kWithSeconds, kTimeOut };
  explicit TimeFields(Kind kind = kTimeOfDay, QWidget* parent = nullptr);
  void SetTime(int hour, int minute, int second = 0);
  TimeValue time() const { return stored_; }
  void SetReadOnly(bool on);
  // An hour or minute left empty reads 00 (the temporary change's time);
  // otherwise it gets its stored value back.
  void SetEmptyReadsZero(bool on) { empty_reads_zero_ = on; }
  QLineEdit* field(TimeField f) const { return edits_[int(f)]; }
  bool StepUp() { return Step(+1); }
  bool StepDown() { return Step(-1); }
  std::function<void()> on_changed;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool Step(int delta);
  void Show();
  void Leave(int part);
  int Max(int part) const;
  int parts() const { return kind_ == kWithSeconds ? 3 : 2; }

  Kind kind_;
  QLineEdit* edits_[3] = {nullptr, nullptr, nullptr};
  QToolButton *up_, *down_;
  QString last_[3];
  TimeValue stored_;
  TimeField focus_;
  bool read_only_ = false;
  bool empty_reads_zero_ = false;
};

}  // namespace planner
