// The operating-environment settings dialog ("動作環境設定"): tool bar,
// status bar, the extended commands, what a dropped file does and the
// backup product's menu.
#pragma once

#include <QDialog>

#include "gui/tvdesigner/core/box_forms.h"

class QCheckBox;
class QRadioButton;

namespace platform::gui {
class Effects;
}

namespace designer {

class SettingsDialog : public QDialog {
  Q_OBJECT

 public:
  explicit SettingsDialog(const SettingsForm& form, QWidget* parent = nullptr);
  const SettingsForm& form() const { return form_; }
  void Defaults();  // "既定値"
  void accept() override;

 private:
  void Show();
  SettingsForm form_;
  QCheckBox *toolBar_, *statusBar_, *extended_, *backup_;
  QRadioButton *open_, *boxes_;
};

bool RunSettingsDialogFor(QWidget* owner, platform::gui::Effects& effects, SettingsForm* form);

}  // namespace designer
