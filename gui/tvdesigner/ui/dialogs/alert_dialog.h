// The alert job dialog ("アラート送信"), for an alert box or, from a job's
// recovery button, for the alert sent when the job ends abnormally.
#pragma once

#include <QDialog>

#include "gui/tvdesigner/core/alert_params.h"

class QCheckBox;
class QLineEdit;
class QRadioButton;

namespace platform::gui {
class Effects;
}

namespace designer {

class JobRunFields;

class AlertDialog : public QDialog {
  Q_OBJECT

 public:
  // Box mode: record; recovery mode: extension (record null).
  AlertDialog(jobnet::BoxRecord* record, jobnet::BoxExtension* extension, platform::gui::Effects& effects,
              QWidget* parent = nullptr);
  AlertForm& form() { return form_; }
  void Fill(const AlertForm& f);
  void accept() override;

 private:
  platform::gui::Effects& effects_;
  jobnet::BoxRecord* record_;
  jobnet::BoxExtension* extension_;
  JobRunFields* run_;
  AlertForm form_;
  QLineEdit *name_, *message_, *que_;
  QRadioButton *info_, *warning_, *error_;
  QCheckBox *console_, *pager_;
};

}  // namespace designer
