// The connector dialog ("結合子FROM" / "結合子TO"): the connector's
// number, 1 to MaxJoinBox and unique on its side.
#pragma once

#include <QDialog>

#include "gui/tvdesigner/core/box_forms.h"

class QSpinBox;

namespace platform::gui {
class Effects;
}

namespace designer {

class ConnectorDialog : public QDialog {
  Q_OBJECT

 public:
  ConnectorDialog(const jobnet::BoxRecord& record, const jobnet::JobNetModel& model, int slot, int maxJoinBox,
                  platform::gui::Effects& effects, QWidget* parent = nullptr);
  ConnectorForm& form() { return form_; }
  const jobnet::BoxRecord& record() const { return record_; }
  void accept() override;

 private:
  platform::gui::Effects& effects_;
  const jobnet::JobNetModel& model_;
  int slot_, maxJoinBox_;
  jobnet::BoxRecord record_;
  ConnectorForm form_;
  QSpinBox* number_;
};

}  // namespace designer
