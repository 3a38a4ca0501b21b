// The lower half of the fixed-command job dialogs (the backup jobs and the
// service control): the business name and queue, standard output, the
// time limit, the start method and the action on an abnormal end with its
// recovery job, over a JobBoxForm. The dialog above it holds the
// command's options.
#pragma once

#include <QWidget>

#include "gui/tvdesigner/core/box_forms.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace platform::gui {
class Effects;
}

namespace designer {

// The recovery job, mail or alert of an abnormal-end action, edited in its
// own dialog; true when it was accepted into form.
bool EditRecoveryAction(JobBoxForm& form, platform::gui::Effects& effects, QWidget* owner);

class FixedCommandFrame : public QWidget {
  Q_OBJECT

 public:
  FixedCommandFrame(platform::gui::Effects& effects, QWidget* parent);
  // directionChosen: select the record's standard-output radio (a new box
  // has neither selected).
  void Fill(const JobBoxForm& form, bool directionChosen);
  // The widgets into form; true when a standard-output radio is selected.
  bool Read(JobBoxForm* form);
  JobBoxForm& form() { return form_; }
  // The output file as typed while the output is watched (else empty).
  QString TypedOutputFile() const;

 private:
  void UpdateEnabling();

  platform::gui::Effects& effects_;
  JobBoxForm form_;
  QLineEdit *name_, *que_, *outfile_, *hours_, *minutes_;
  QCheckBox *watch_, *limit_, *endRule_;
  QRadioButton *overwrite_, *append_;
  QComboBox *start_, *action_;
  QPushButton* recovery_;
  QLabel *fileLabel_, *actionLabel_, *hoursLabel_, *minutesLabel_;
};

}  // namespace designer
