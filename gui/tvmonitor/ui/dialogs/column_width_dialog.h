#pragma once

#include <QDialog>

#include "platform/gui/effects.h"

class QLineEdit;

namespace monitor {

// Column width "桁数" of one kind (dialog 143).
class ColumnWidthDialog : public QDialog {
  Q_OBJECT
 public:
  ColumnWidthDialog(platform::gui::Effects& effects, QWidget* parent, int kind, int width);
  // OK: true and the width kept, or message 167.
  bool Confirm(const QString& typed);
  int width() const { return width_; }

 private:
  platform::gui::Effects& effects_;
  int kind_, width_;
  QLineEdit* edit_ = nullptr;
};

}  // namespace monitor
