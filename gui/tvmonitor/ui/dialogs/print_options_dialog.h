#pragma once

#include <QDialog>

#include "gui/tvmonitor/core/dialog_forms.h"
#include "platform/gui/effects.h"

class QCheckBox;
class QLineEdit;

namespace monitor {

// Print options "印刷" (dialog 152) before a list is printed.
class PrintOptionsDialog : public QDialog {
  Q_OBJECT
 public:
  PrintOptionsDialog(platform::gui::Effects& effects, QWidget* parent, const PrintOptions& current);
  // "実行": true with options(), or message 180/181/182 and the field focused.
  bool Execute();
  const PrintOptions& options() const { return options_; }

 private:
  QCheckBox *page_ = nullptr, *date_ = nullptr, *title_ = nullptr;
  QLineEdit *top_ = nullptr, *bottom_ = nullptr, *left_ = nullptr;
  platform::gui::Effects& effects_;
  PrintOptions options_;
};

}  // namespace monitor
