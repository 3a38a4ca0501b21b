// The client environment dialog: the log pane's rows, its automatic
// update and interval, and its filter (exit values, date, other users).
#pragma once

#include <functional>

#include <QDialog>

#include "gui/boxes/tvboxcommon/tvboxcommon_exports.h"
#include "gui/tvevconsole/core/settings.h"

class QCheckBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;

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
  QSpinBox* rows() const { return rows_; }
  QCheckBox* auto_update() const { return auto_; }
  QSpinBox* interval() const { return interval_; }
  QCheckBox* exit_filter() const { return value_on_; }
  QLineEdit* low() const { return low_; }
  QLineEdit* high() const { return high_; }
  QRadioButton* hex() const { return hex_; }
  QRadioButton* decimal() const { return dec_; }
  QDateEdit* date() const { return date_; }
  QCheckBox* date_on() const { return date_on_; }

 private:
  // The exit values in the base shown, each checked as the box common
  // library checks them; "" when both pass, else the message (*focus at
  // the field).
  QString CheckExitValues(std::uint32_t* low, std::uint32_t* high, QLineEdit** focus) const;
  // A click on the other base: both values converted, or the radio back.
  void SwitchBase(bool to_hex);

  ConsoleSettings base_;
  const tvbox::BoxCommonExports& common_;
  QSpinBox* rows_;
  QCheckBox* auto_;
  QSpinBox* interval_;
  QCheckBox* value_on_;
  QLineEdit* low_;
  QLineEdit* high_;
  QRadioButton* hex_;
  QRadioButton* dec_;
  bool hex_base_;  // the base the exit values are shown in
  QRadioButton* show_;
  QCheckBox* date_on_;
  QDateEdit* date_;
  QLabel* date_label_;  // "以降を表示", enabled with the date
  QCheckBox* others_;
};

}  // namespace evconsole
