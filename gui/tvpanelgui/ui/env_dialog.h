// "動作環境設定": button size and spacing, the bars, the question before
// an item runs, caption line breaks and the background colour. It edits a
// copy; the caller keeps it only on OK.
#pragma once

#include <QDialog>

#include "gui/tvpanelgui/core/panel_settings.h"
#include "platform/gui/effects.h"
#include "platform/gui/up_down_edit.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollBar;

namespace panel {

class EnvDialog : public QDialog {
  Q_OBJECT

 public:
  EnvDialog(platform::gui::Effects& effects, const PanelSettings& settings, QWidget* parent = nullptr);

  struct Form {
    QCheckBox *tool_bar, *status_bar, *exe_info, *title;
    QLineEdit *height, *width, *vgap, *hgap;
    // Their up-down arrows, ranged by the settings' bounds.
    platform::gui::UpDownEdit *height_arrows, *width_arrows, *vgap_arrows, *hgap_arrows;
    QScrollBar *red, *green, *blue;
    QLabel *red_value, *green_value, *blue_value, *sample;
    QPushButton *ok, *cancel, *defaults, *help;
  };
  const Form& form() const { return form_; }
  const PanelEnv& env() const { return env_; }
  // OK: the fields checked (vertical spacing, horizontal spacing, height,
  // width); the message shown, 0 when the dialog ended with OK.
  int Ok();

 private:
  void Show();
  void Colour();
  platform::gui::Effects& effects_;
  PanelLimits limits_;
  PanelEnv env_, defaults_;
  Form form_{};
};

}  // namespace panel
