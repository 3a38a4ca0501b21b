// The client environment dialog: the log pane's rows, its automatic
// update and interval, and its filter (exit values, date, other users).
#pragma once

#include <functional>
#include <utility>

#include <QDialog>

#include "gui/boxes/tvboxcommon/tvboxcommon_exports.h"
#include "gui/tvevconsole/core/settings.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QToolButton;

namespace evconsole {

class CEnvDialog : public QDialog {
 public:
  // common: tvboxcommon's checks and conversions of the exit values.
  CEnvDialog(const ConsoleSettings& s, const tvbox::BoxCommonExports& common, QWidget* parent = nullptr);
  // The dialog's values over the given settings; false (with *why, the
  // focus on the field at fault) when one is refused.
  bool Take(ConsoleSettings* s, QString* why);
  std::function<void(const ConsoleSettings&)> save;  // the save button
  std::function<void(const QString&)> warn;
  void accept() override;
  QLineEdit* rows() const { return rows_; }
  QCheckBox* auto_update() const { return auto_; }
  QLineEdit* interval() const { return interval_; }
  QCheckBox* exit_filter() const { return value_on_; }
  QLineEdit* low() const { return low_; }
  QLineEdit* high() const { return high_; }
  QRadioButton* hex() const { return hex_; }
  QRadioButton* decimal() const { return dec_; }
  QLineEdit* year() const { return year_; }
  QLineEdit* month() const { return month_; }
  QLineEdit* day() const { return day_; }
  QCheckBox* date_on() const { return date_on_; }
  // The up-down beside the rows, the interval and the date (the one of the
  // date serves the date edit that last had the focus).
  QToolButton* rows_up() const { return rows_up_; }
  QToolButton* interval_up() const { return interval_up_; }
  QToolButton* date_up() const { return date_up_; }
  QToolButton* date_down() const { return date_down_; }
  // The range the date's up-down steps in, for the edit it serves.
  std::pair<int, int> DateRange() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The exit values in the base shown, each checked as the box common
  // library checks them; "" when both pass, else the message (*focus at
  // the field).
  QString CheckExitValues(std::uint32_t* low, std::uint32_t* high, QLineEdit** focus) const;
  // A click on the other base: both values converted, or the radio back.
  void SwitchBase(bool to_hex);
  // The rows, the interval and the date in the order they are checked; ""
  // when they pass, else the message (*focus at the edit).
  QString CheckRowsAndInterval(QLineEdit** focus) const;
  QString CheckDate(QLineEdit** focus) const;

  ConsoleSettings base_;
  const tvbox::BoxCommonExports& common_;
  QLineEdit* rows_;
  QToolButton* rows_up_;
  QCheckBox* auto_;
  QLineEdit* interval_;
  QToolButton* interval_up_;
  QCheckBox* value_on_;
  QLineEdit* low_;
  QLineEdit* high_;
  QRadioButton* hex_;
  QRadioButton* dec_;
  bool hex_base_;  // the base the exit values are shown in
  QRadioButton* show_;
  QCheckBox* date_on_;
  QLineEdit* year_;
  QLineEdit* month_;
  QLineEdit* day_;
  QLineEdit* date_target_;  // the date edit the up-down steps
  QToolButton* date_up_;
  QToolButton* date_down_;
  QCheckBox* others_;
};

}  // namespace evconsole
