// The layout zoom dialog ("レイアウト画面倍率設定"), also asked before
// printing ("印刷倍率設定"): a percentage from 20 to 200.
#pragma once

#include <QDialog>

#include "gui/tvdesigner/core/box_forms.h"

class QLineEdit;

namespace platform::gui {
class Effects;
}

namespace designer {

class ZoomDialog : public QDialog {
  Q_OBJECT

 public:
  ZoomDialog(const ZoomForm& form, platform::gui::Effects& effects, QWidget* parent = nullptr);
  ZoomForm& form() { return form_; }
  void SetText(const QString& text);
  void accept() override;

 private:
  platform::gui::Effects& effects_;
  ZoomForm form_;
  QLineEdit* percent_;
};

bool RunZoomDialogFor(QWidget* owner, platform::gui::Effects& effects, ZoomForm* form);

}  // namespace designer
