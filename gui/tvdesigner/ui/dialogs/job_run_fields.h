// How a tool job runs beside its command, as the alert, mail and event
// dialogs show it: standard output (watch, overwrite or append, the file
// with its chooser), the time limit in hours and minutes (not for event
// boxes), and the start method.
#pragma once

#include <QWidget>

#include "gui/tvdesigner/core/box_forms.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;

namespace designer {

class JobRunFields : public QWidget {
  Q_OBJECT

 public:
  JobRunFields(bool timeLimit, QWidget* parent);
  void Fill(const JobRunForm& form);
  // Other keys for the watch check and the append radio.
  void SetWatchTexts(const QString& watch, const QString& append);
  JobRunForm Read() const;
  // The output file as typed while the output is watched (else empty).
  QString TypedOutputFile() const;

 private:
  void UpdateEnabling();

  QCheckBox *watch_, *limit_ = nullptr;
  QRadioButton *overwrite_, *append_;
  QLineEdit *outfile_, *hours_ = nullptr, *minutes_ = nullptr;
  QComboBox* start_;
};

}  // namespace designer
