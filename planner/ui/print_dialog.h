// The print settings dialog: which header items to print and the margins
// (0 to 50 mm); OK refuses a margin out of range with its message and
// stays open.
#pragma once

#include <functional>

#include <QDialog>

#include "planner/core/list_print.h"

class QCheckBox;
class QLineEdit;

namespace planner {

class PrintDialog : public QDialog {
 public:
  PrintDialog(const PrintOptions& options, std::function<void(int message)> say, QWidget* parent = nullptr);
  void SetForm(const PrintOptions& o);
  PrintOptions form() const;
  // OK: the margins checked; false (message shown, the dialog stays) when
  // one is out of range.
  bool Confirm();
  // A margin's spin button (0 top, 1 bottom, 2 left): up 50 gives 0,
  // down 0 gives 50; no number counts as 0.
  void StepMargin(int field, int delta);

 private:
  std::function<void(int)> say_;
  QCheckBox *page_, *date_, *title_;
  QLineEdit *top_, *bottom_, *left_;
};

}  // namespace planner
