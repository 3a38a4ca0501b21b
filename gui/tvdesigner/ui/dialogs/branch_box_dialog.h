// The branch dialog ("分岐処理"): the condition's name and kind (the
// preceding job's end code in a range, a parameter's value, a file's
// existence) with its values.
#pragma once

#include <QDialog>

#include "gui/tvdesigner/core/box_forms.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QRadioButton;

namespace platform::gui {
class Effects;
}

namespace designer {

class BranchBoxDialog : public QDialog {
  Q_OBJECT

 public:
  BranchBoxDialog(const jobnet::BoxRecord& record, platform::gui::Effects& effects, QWidget* parent = nullptr);
  BranchForm& form() { return form_; }
  void Fill(const BranchForm& f);
  const jobnet::BoxRecord& record() const { return record_; }
  void accept() override;

 private:
  void UpdateEnabling();

  platform::gui::Effects& effects_;
  jobnet::BoxRecord record_;
  BranchForm form_;
  QLineEdit *name_, *low_, *high_, *variable_, *value_, *file_;
  QRadioButton *code_, *param_, *fileKind_, *decimal_, *hex_;
  QCheckBox* empty_;
  QLabel *tilde_, *equals_;
};

}  // namespace designer
