// "拡張情報設定": the open menu's icon display, wallpaper and top margin.
#pragma once

#include <QDialog>

#include "gui/tvpanelgui/ui/file_kinds.h"
#include "libs/common/menufile/menu_file.h"
#include "platform/gui/effects.h"
#include "platform/gui/up_down_edit.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace panel {

class VexoDialog : public QDialog {
  Q_OBJECT

 public:
  VexoDialog(platform::gui::Effects& effects, platform::gui::Pickers& pickers, const menufile::MenuHeader& header,
             int margin_min, int margin_max, QWidget* parent = nullptr);
  struct Form {
    QCheckBox* icon_display;
    QLineEdit *wallpaper, *top_margin;
    platform::gui::UpDownEdit* top_margin_arrows;  // 0 to the largest spacing
    QPushButton *browse, *ok, *cancel, *help;
  };
  const Form& form() const { return form_; }
  const menufile::MenuHeader& header() const { return header_; }
  int Ok();  // 164 when the top margin is refused, else 0 (accepted)

 private:
  platform::gui::Effects& effects_;
  platform::gui::Pickers* pickers_;
  menufile::MenuHeader header_;
  int min_, max_;
  Form form_{};
};

}  // namespace panel
