// The line property dialog: the condition of the line (a published name
// of its source box, an operator and a compare value), what its text
// shows, its description and the start rule of its destination box. The
// value controls follow the chosen name: a typed value (hidden for a
// secret, in capitals for capitals and numbers), a choice of its values,
// a typed value with suggestions, or none; the operators it allows; the
// entry base for a number.
#pragma once

#include <functional>
#include <string>

#include <QDialog>

#include "gui/boxes/tvboxcommon/tvboxcommon_exports.h"
#include "gui/tvevconsole/core/line_text.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QValidator;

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
  static constexpr int kMaxDescription = 128;  // CP932 bytes
  // checks: tvboxcommon's checks and conversions of typed values (none:
  // only the stored form is checked).
  CLinePropDialog(const CLineItemProp& line, const CBoxItemProp& source, bool editable,
                  const tvbox::BoxCommonExports* checks = nullptr, QWidget* parent = nullptr);
  LineForm form() const;
  // Sets the controls as a user would: the name first (which resets the
  // operator and the value), then the rest.
  void SetForm(const LineForm& f);
  // The form's values into the line; false (with the message) when the
  // compare value cannot be stored for its name.
  static bool Apply(const LineForm& f, const std::vector<ConditionName>& names, CLineItemProp* line, QString* why);
  void accept() override;
  // The names the source box's plug-in offers for a published name (its
  // index from 0), shown with a typed value with suggestions.
  void SetSuggestions(std::function<std::vector<std::string>(int name_index)> suggestions);
  // The file chooser of the browse button (a file or path name): the
  // chosen path in CP932, "" when none was chosen.
  std::function<std::string()> browse;
  void Browse();                             // the browse button
  QString error;                             // the last refusal
  std::function<void(const QString&)> warn;  // shows a refusal

  // What the user sees (tests).
  QComboBox* names() const { return item_; }
  QComboBox* operators() const { return op_; }
  QLineEdit* value_edit() const { return compare_; }
  QLineEdit* description_edit() const { return description_; }
  QComboBox* value_list() const { return choice_; }
  QButtonGroup* base() const { return base_; }
  QComboBox* text_kind() const { return text_kind_; }
  QPushButton* browse_button() const { return browse_; }

 private:
  const ConditionName* Current() const;
  // The operators and value controls of the name at index (0: none).
  void NameChosen(int index);
  // A click on the other entry base: the typed number converted, or the
  // base kept.
  void BaseClicked(int base);
  // The typed value checked by the kind of its name; "" when it passes.
  QString CheckValue();

  void FillSuggestions();
  std::vector<ConditionName> names_;
  std::function<std::vector<std::string>(int)> suggestions_;
  const tvbox::BoxCommonExports* checks_;
  bool editable_;
  int shown_base_ = 1;
  QComboBox* item_;
  QComboBox* op_;
  QLineEdit* compare_;
  QPushButton* browse_;
  QComboBox* choice_;
  QButtonGroup* base_;
  QCheckBox* text_on_;
  QComboBox* text_kind_;
  QWidget* op_label_ = nullptr;     // 条件, enabled with the operators
  QWidget* value_label_ = nullptr;  // 値, enabled while a value applies
  QLineEdit* description_;
  std::string stored_description_;       // the line's comment when the dialog opened
  QValidator* compare_limit_ = nullptr;  // the value edit's limit in bytes
  int and_rule_ = 0;
};

}  // namespace evconsole
