/*
 * Edits the number of a connector box, with a spin box that lets out-of-range numbers be typed and
 * leaves the judging to OK. The form is read from the record and the model, and accept stores it
 * back into a copy.
 */
#include "gui/tvdesigner/ui/dialogs/connector_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QSpinBox>

#include <algorithm>

#include "gui/tvdesigner/ui/dialogs/dialog_support.h"

namespace designer {

namespace {

// The number field: typed, it takes any three digits for OK to judge; its
// arrows step within 1 to the join limit.
class ConnectorNumberBox : public QSpinBox {
 public:
  // The limit is raised to at least 1, since std::clamp in stepBy needs an upper bound not below
  // its lower one.
  ConnectorNumberBox(int maxJoinBox, QWidget* parent) : QSpinBox(parent), max_(std::max(1, maxJoinBox)) {
    setRange(0, 999);
  }
  // A number typed out of range comes back in one step: with a limit of 16, one step down from 500
  // gives 16, and one step up from 0 gives 1.
  void stepBy(int steps) override { setValue(std::clamp(value() + steps, 1, max_)); }

 protected:
  StepEnabled stepEnabled() const override {
    StepEnabled e = StepNone;
    if (value() < max_) e |= StepUpEnabled;
    if (value() > 1) e |= StepDownEnabled;
    return e;
  }

 private:
  int max_;
};

}  // namespace

// The model is kept by reference and read again on OK, so it must outlive the dialog.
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
  number_ = new ConnectorNumberBox(maxJoinBox_, this);
  number_->setObjectName(QStringLiteral("number"));
  // A text without a number gives 0, which the field can show although its arrows can't reach it.
  number_->setValue(std::atoi(form_.number.c_str()));
  f->addRow(QStringLiteral("番号(&N)： "), number_);
  auto* buttons = BoxDialogButtons(this, effects_);
  f->addRow(buttons);
  PlaceSmallDialog(*this);
}

void ConnectorDialog::accept() {
  form_.number = std::to_string(number_->value());
  jobnet::BoxRecord r = jobnet::CopyRecord(record_);
  // Anything but 0 is the number of the message to show; the dialog then stays open and record_ is
  // unchanged.
  if (int m = StoreConnectorForm(form_, model_, slot_, maxJoinBox_, &r)) {
    ShowDesignerMessage(effects_, this, m);
    return;
  }
  record_ = std::move(r);
  QDialog::accept();
}

}  // namespace designer
