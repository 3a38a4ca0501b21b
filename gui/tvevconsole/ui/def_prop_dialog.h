// The definition property dialog: name, retry count and interval (in a
// unit of choice), and the definition's state, user, machine and counts.
#pragma once

#include <functional>

#include <QDialog>

#include "gui/boxes/tvboxcommon/tvboxcommon_exports.h"
#include "gui/tvevconsole/core/def_props.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace platform::gui {
class UpDownEdit;
}

namespace evconsole {

class CEDrivPropDialog : public QDialog {
 public:
  // common: the box common library, whose number check judges the
  // interval.
  CEDrivPropDialog(const CEveDrivData& def, const CMapEveDriv& map, bool editable, const std::string& me,
                   const std::string& machine, const tvbox::BoxCommonExports& common, QWidget* parent = nullptr);
  DefPropsForm form() const;
  void SetForm(const DefPropsForm& f);
  void accept() override;
  std::function<void(const QString&)> warn;
  QLineEdit* interval() const { return interval_; }
  QComboBox* unit() const { return unit_; }
  QLineEdit* name() const { return name_; }
  platform::gui::UpDownEdit* count() const { return count_; }

 private:
  // The interval's text in the unit shown: false after its message (the
  // focus on the interval).
  bool CheckInterval(int unit);
  // The interval converted from unit `from` to the one chosen, with that
  // unit's limit of typed characters.
  void ChangeUnit(int from);
  // A unit chosen: taken when the interval passes in the unit before and
  // converts, else the list shows the unit before again.
  void OnUnitSelected(int unit);
  void SetUnitLimits(int unit);

  const CEveDrivData& def_;
  const CMapEveDriv& map_;
  NumberCheck check_;
  QLineEdit* name_;
  platform::gui::UpDownEdit* count_;
  QLineEdit* interval_;
  QComboBox* unit_;
  int unit_shown_ = 1;
};

}  // namespace evconsole
