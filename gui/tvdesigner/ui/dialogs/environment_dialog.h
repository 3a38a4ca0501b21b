// The job-net environment dialog: the variables every job of the net
// gets, "NAME = value", at most 100.
#pragma once

#include <QDialog>

#include "gui/tvdesigner/core/box_forms.h"

class QLineEdit;
class QListWidget;

namespace platform::gui {
class Effects;
}

namespace designer {

class EnvironmentDialog : public QDialog {
  Q_OBJECT

 public:
  EnvironmentDialog(const EnvironmentForm& form, platform::gui::Effects& effects, QWidget* parent = nullptr);
  EnvironmentForm& form() { return form_; }
  // The "更新" and "削除" buttons.
  void Update();
  void Remove();
  void accept() override;

 private:
  void Refill(int select);

  platform::gui::Effects& effects_;
  EnvironmentForm form_;
  QListWidget* list_;
  QLineEdit *name_, *value_;
};

// Runs the dialog; true when OK changed the form's entries.
bool RunEnvironmentDialogFor(QWidget* owner, platform::gui::Effects& effects, EnvironmentForm* form);

}  // namespace designer
