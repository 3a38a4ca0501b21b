/*
 * A spin box that keeps no number of its own: stepping and the arrows' state both parse the
 * field's text afresh. The range limits steps, not typing.
 */
#include "platform/gui/up_down_edit.h"

#include <algorithm>

#include <QLineEdit>

namespace platform::gui {

UpDownEdit::UpDownEdit(int minimum, int maximum, int max_length, QWidget* parent)
    : QAbstractSpinBox(parent), min_(minimum), max_(maximum) {
  lineEdit()->setMaxLength(max_length);
  setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
  setKeyboardTracking(true);
}

// The text stays even when it is now out of range; the repaint refreshes the arrows.
void UpDownEdit::setRange(int minimum, int maximum) {
  min_ = minimum;
  max_ = maximum;
  update();
}

void UpDownEdit::stepBy(int steps) {
  bool ok = false;
  const int now = lineEdit()->text().trimmed().toInt(&ok);
  // A field that holds no number starts from the lower end; one outside
  // the range comes back into it.
  const int next = ok ? std::clamp(now + steps, min_, max_) : min_;
  lineEdit()->setText(QString::number(next));
  lineEdit()->selectAll();
}

// With a range of 1 to 10, "12" allows only down, and stepping gives 10.
QAbstractSpinBox::StepEnabled UpDownEdit::stepEnabled() const {
  bool ok = false;
  const int now = lineEdit()->text().trimmed().toInt(&ok);
  if (!ok) return StepUpEnabled | StepDownEnabled;
  StepEnabled e = StepNone;
  if (now < max_) e |= StepUpEnabled;
  if (now > min_) e |= StepDownEnabled;
  return e;
}

}  // namespace platform::gui
