// The service-control job dialog ("サービス制御"): the control machine, the
// service (by display or service name, chosen from the machine's list),
// the control asked, dependents, the response time-out and the two end
// rules, built into tvsvcctl2's parameters; below them the fixed-command
// frame (business name, queue, standard output, time limit, start method,
// abnormal-end action), and OK, Cancel and Help.
#pragma once

#include <QDialog>

#include "gui/tvdesigner/core/box_forms.h"
#include "gui/tvdesigner/core/service_control.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;

namespace platform::gui {
class Effects;
}

namespace designer {

class FixedCommandFrame;

class ServiceControlDialog : public QDialog {
  Q_OBJECT

 public:
  ServiceControlDialog(const jobnet::BoxRecord& record, platform::gui::Effects& effects, QWidget* parent = nullptr);
  ServiceControlForm& form() { return form_; }
  void Fill(const ServiceControlForm& f);
  FixedCommandFrame& frame() { return *frame_; }
  const jobnet::BoxRecord& record() const { return record_; }
  // The "参照" of the service: the machine's service list.
  void ChooseService();
  void accept() override;

 private:
  void Read();
  void UpdateEnabling();

  platform::gui::Effects& effects_;
  jobnet::BoxRecord record_;
  ServiceControlForm form_;
  FixedCommandFrame* frame_;
  QLineEdit *machine_, *service_, *timeout_;
  QRadioButton *byDisplay_, *byName_;
  QComboBox *dependents_, *control_;
  QCheckBox *timeoutOn_, *failIfAlready_, *returnState_;
  QLabel* seconds_;
  QWidget* timeoutUpDown_;
};

}  // namespace designer
