// The client environment dialog: the log pane's rows, its automatic
// update and interval, and its filter (exit values, date, other users).
#pragma once

#include <functional>

#include <QDialog>

#include "evconsole/core/settings.h"

class QCheckBox;
class QDateEdit;
class QLineEdit;
class QRadioButton;
class QSpinBox;

namespace evconsole {

class CEnvDialog : public QDialog {
 public:
  CEnvDialog(const ConsoleSettings& s, QWidget* parent = nullptr);
  // The dialog's values over the given settings; false (with *why) when a
  // number cannot be read.
  bool Take(ConsoleSettings* s, QString* why) const;
  std::function<void(const ConsoleSettings&)> save;  // the save button
  std::function<void(const QString&)> warn;
  void accept() override;
  QSpinBox* rows() const { return rows_; }
  QCheckBox* auto_update() const { return auto_; }

 private:
  ConsoleSettings base_;
  QSpinBox* rows_;
  QCheckBox* auto_;
  QSpinBox* interval_;
  QCheckBox* value_on_;
  QLineEdit* low_;
  QLineEdit* high_;
  QRadioButton* hex_;
  QRadioButton* show_;
  QCheckBox* date_on_;
  QDateEdit* date_;
  QCheckBox* others_;
};

}  // namespace evconsole
