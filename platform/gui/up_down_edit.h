// A number field with its up-down arrows: the field takes any text up to
// its length (the dialog checks it on OK and names what is wrong), while
// the arrows and the Up and Down keys step the number within the
// setting's range and stop at its ends.
#pragma once

#include <QAbstractSpinBox>

class QLineEdit;

namespace platform::gui {

class UpDownEdit : public QAbstractSpinBox {
 public:
  UpDownEdit(int minimum, int maximum, int max_length, QWidget* parent = nullptr);
  QLineEdit* edit() const { return lineEdit(); }
  int minimum() const { return min_; }
  int maximum() const { return max_; }
  void setRange(int minimum, int maximum);
  void stepBy(int steps) override;

 protected:
  StepEnabled stepEnabled() const override;

 private:
  int min_, max_;
};

}  // namespace platform::gui
