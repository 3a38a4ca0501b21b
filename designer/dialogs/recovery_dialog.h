// The recovery job dialog ("リカバリジョブ詳細情報設定"): the job that runs
// when its box ends abnormally, with its own folder, queue, output and
// time limit.
#pragma once

#include <QDialog>

#include "designer/model/box_forms.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;

namespace platform::gui {
class Effects;
}

namespace designer {

class RecoveryDialog : public QDialog {
  Q_OBJECT

 public:
  RecoveryDialog(const jobnet::BoxExtension& extension, platform::gui::Effects& effects, QWidget* parent = nullptr);
  RecoveryForm& form() { return form_; }
  const jobnet::BoxExtension& extension() const { return extension_; }
  void accept() override;

 private:
  platform::gui::Effects& effects_;
  jobnet::BoxExtension extension_;
  RecoveryForm form_;
  QLineEdit *name_, *exec_, *para_, *dir_, *que_, *outfile_, *hours_, *minutes_;
  QCheckBox *watch_, *limit_;
  QRadioButton* append_;
  QComboBox* start_;
};

}  // namespace designer
