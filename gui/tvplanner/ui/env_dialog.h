// The environment dialog: tool bar and status bar shown ("既定値" checks
// both).
#pragma once

#include <QDialog>

class QCheckBox;

namespace planner {

class EnvDialog : public QDialog {
 public:
  EnvDialog(bool tool_bar, bool status_bar, QWidget* parent = nullptr);
  bool tool_bar() const;
  bool status_bar() const;
  void SetForm(bool tool_bar, bool status_bar);

 private:
  QCheckBox *tool_, *status_;
};

}  // namespace planner
