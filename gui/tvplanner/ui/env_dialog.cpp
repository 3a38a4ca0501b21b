/*
 * Shows two check boxes filled from the caller's values and read back through tool_bar() and
 * status_bar(). Nothing is stored or applied here; that is left to the caller.
 */
#include "gui/tvplanner/ui/env_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/gui/gui.h"

namespace planner {

EnvDialog::EnvDialog(bool tool_bar, bool status_bar, QWidget* parent) : QDialog(parent) {
  setWindowTitle("動作環境設定");
  auto* top = new QVBoxLayout(this);
  tool_ = new QCheckBox("ﾂｰﾙﾊﾞｰ表示(&T)", this);
  status_ = new QCheckBox("ｽﾃｰﾀｽﾊﾞｰ表示(&S)", this);
  top->addWidget(tool_);
  top->addWidget(status_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // A button with the reset role sends neither accepted nor rejected, so the dialog stays open and
  // the defaults can still be cancelled.
  auto* def = buttons->addButton("既定値", QDialogButtonBox::ResetRole);
  top->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(def, &QPushButton::clicked, this, [this] { SetForm(true, true); });
  // The opening values take the same path as the defaults button, which passes true for both.
  SetForm(tool_bar, status_bar);
  // The focus on OK; centred on the screen, the left edge on a multiple
  // of 8.
  buttons->button(QDialogButtonBox::Ok)->setFocus();
  platform::gui::CenterOnScreen(this);
}

bool EnvDialog::tool_bar() const { return tool_->isChecked(); }
bool EnvDialog::status_bar() const { return status_->isChecked(); }
void EnvDialog::SetForm(bool tool_bar, bool status_bar) {
  tool_->setChecked(tool_bar);
  status_->setChecked(status_bar);
}

}  // namespace planner
