// The line property dialog: the condition of the line (a published name
// of its source box, an operator and a compare value), what its text
// shows, its description and the start rule of its destination box.
#pragma once

#include <functional>

#include <QDialog>

#include "evconsole/core/line_text.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;

namespace evconsole {

struct LineForm {
  int item = 0;  // 0 no condition, else the published name's number
  int op = 0;
  QString compare;
  int entry_base = 1;  // 0 hexadecimal, 1 decimal
  bool text_on = false;
  int text_kind = 0;  // 0 condition, 1 description, 2 occurrence count
  QString description;
  int and_rule = 1;
};

class CLinePropDialog : public QDialog {
 public:
  CLinePropDialog(const CLineItemProp& line, const CBoxItemProp& source, bool editable, QWidget* parent = nullptr);
  LineForm form() const;
  void SetForm(const LineForm& f);
  // The form's values into the line; false (with the message) when the
  // compare value cannot be stored for its name.
  static bool Apply(const LineForm& f, const std::vector<ConditionName>& names, CLineItemProp* line, QString* why);
  void accept() override;
  QString error;  // the last refusal
  std::function<void(const QString&)> warn;  // shows a refusal

 private:
  std::vector<ConditionName> names_;
  QComboBox* item_;
  QComboBox* op_;
  QLineEdit* compare_;
  QButtonGroup* base_;
  QCheckBox* text_on_;
  QButtonGroup* text_kind_;
  QLineEdit* description_;
  QButtonGroup* rule_;
};

}  // namespace evconsole
