// "メニュー項目一括変更": one field, or every text field, of all items
// emptied, partly replaced or replaced whole ("$NUM": the item's number).
#pragma once

#include <QDialog>

#include "gui/tvpanelgui/core/open_menu.h"
#include "platform/gui/effects.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QLabel;

namespace panel {

class BulkDialog : public QDialog {
  Q_OBJECT

 public:
  BulkDialog(platform::gui::Effects& effects, OpenMenu& menu, QWidget* parent = nullptr);
  struct Form {
    QComboBox* field;
    QRadioButton *remove, *part, *whole;
    QLineEdit *before, *after;
    QLabel *before_label, *after_label, *note;
    QPushButton *run, *close;
  };
  const Form& form() const { return form_; }
  // Runs the change (button "変換実行") through the menu; true when items
  // changed.
  bool Run();

 signals:
  void statusText(const QString& text);

 private:
  void Modes();
  BulkMode mode() const;
  platform::gui::Effects& effects_;
  OpenMenu& menu_;
  Form form_{};
};

}  // namespace panel
