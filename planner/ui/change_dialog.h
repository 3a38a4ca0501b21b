// The temporary change dialog of one planned run of a date list: move it
// to another date and time, run it now, or cancel it. The choice is a
// form the tests fill; the frame sends it.
#pragma once

#include <QDialog>

#include "planner/core/schedule_rows.h"

class QDateEdit;
class QRadioButton;
class QSpinBox;

namespace planner {

struct ChangeForm {
  enum Action { kMove = 0, kRunNow = 1, kCancel = 2 } action = kMove;
  std::uint32_t date = 0;  // kMove: the new date
  int hour = 0, minute = 0;
};

class ChangeDialog : public QDialog {
 public:
  ChangeDialog(const ScheduleListRow& row, int default_tab, QWidget* parent = nullptr);
  void SetForm(const ChangeForm& f);
  ChangeForm form() const;

 private:
  QRadioButton *move_, *now_, *cancel_;
  QDateEdit* date_;
  QSpinBox *hour_, *minute_;
};

}  // namespace planner
