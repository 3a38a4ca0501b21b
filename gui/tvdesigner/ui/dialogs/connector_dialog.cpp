#include "gui/tvdesigner/ui/dialogs/connector_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QSpinBox>

#include "gui/tvdesigner/ui/dialogs/dialog_support.h"

namespace designer {

ConnectorDialog::ConnectorDialog(const jobnet::BoxRecord& record, const jobnet::JobNetModel& model, int slot,
                                 int maxJoinBox, platform::gui::Effects& effects, QWidget* parent)
    : QDialog(parent),
      effects_(effects),
      model_(model),
      slot_(slot),
      maxJoinBox_(maxJoinBox),
      record_(jobnet::CopyRecord(record)),
      form_(ConnectorFormFrom(record, model, maxJoinBox)) {
  setWindowTitle(form_.from ? QStringLiteral("結合子FROM") : QStringLiteral("結合子TO"));
  auto* f = new QFormLayout(this);
  number_ = new QSpinBox(this);
  // The field takes any number; OK refuses what is out of range.
  number_->setRange(0, 999);
  number_->setValue(std::atoi(form_.number.c_str()));
  f->addRow(QStringLiteral("番号(&N)： "), number_);
  auto* buttons = BoxDialogButtons(this, effects_);
  f->addRow(buttons);
  PlaceSmallDialog(*this);
}

void ConnectorDialog::accept() {
  form_.number = std::to_string(number_->value());
  jobnet::BoxRecord r = jobnet::CopyRecord(record_);
  if (int m = StoreConnectorForm(form_, model_, slot_, maxJoinBox_, &r)) {
    ShowDesignerMessage(effects_, this, m);
    return;
  }
  record_ = std::move(r);
  QDialog::accept();
}

}  // namespace designer
