// The definition property dialog: name, retry count and interval (in a
// unit of choice), and the definition's state, user, machine and counts.
#pragma once

#include <functional>

#include <QDialog>

#include "evconsole/core/def_props.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;

namespace evconsole {

class CEDrivPropDialog : public QDialog {
 public:
  CEDrivPropDialog(const CEveDrivData& def, const CMapEveDriv& map, bool editable, const std::string& me,
                   const std::string& machine, QWidget* parent = nullptr);
  DefPropsForm form() const;
  void SetForm(const DefPropsForm& f);
  void accept() override;
  std::function<void(const QString&)> warn;

 private:
  const CEveDrivData& def_;
  const CMapEveDriv& map_;
  QLineEdit* name_;
  QSpinBox* count_;
  QLineEdit* interval_;
  QComboBox* unit_;
  int unit_shown_ = 1;
};

}  // namespace evconsole
