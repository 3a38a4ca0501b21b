// The recovery job dialog ("リカバリジョブ"): the job that runs when its box
// ends abnormally, with its own folder, queue, output, time limit and
// start method.
#pragma once

#include <QDialog>

#include "gui/tvdesigner/core/box_forms.h"

class QLineEdit;

namespace platform::gui {
class Effects;
}

namespace designer {

class JobRunFields;

class RecoveryDialog : public QDialog {
  Q_OBJECT

 public:
  RecoveryDialog(const jobnet::BoxExtension& extension, platform::gui::Effects& effects, QWidget* parent = nullptr);
  RecoveryForm& form() { return form_; }
  const jobnet::BoxExtension& extension() const { return extension_; }
  JobRunFields& runFields() { return *run_; }
  void accept() override;

 private:
  platform::gui::Effects& effects_;
  jobnet::BoxExtension extension_;
  RecoveryForm form_;
  QLineEdit *name_, *exec_, *para_, *dir_, *que_;
  JobRunFields* run_;
};

}  // namespace designer
