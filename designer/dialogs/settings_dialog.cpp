/*
 * Shows the designer's settings as check boxes and radio buttons over a private copy of the form.
 * Show() moves form_ to the widgets and accept() moves the widgets back, so form_ does not follow
 * single clicks. RunSettingsDialogFor() wraps the whole run and copies the result to the caller's
 * form only after OK.
 */
#include "designer/dialogs/settings_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "designer/dialogs/dialog_support.h"
#include "platform/gui/effects.h"

namespace designer {

SettingsDialog::SettingsDialog(const SettingsForm& form, QWidget* parent) : QDialog(parent), form_(form) {
  setWindowTitle(QStringLiteral("動作環境設定"));
  auto* top = new QVBoxLayout(this);
  toolBar_ = new QCheckBox(QStringLiteral("ﾂｰﾙﾊﾞｰ表示(&T)"), this);
  statusBar_ = new QCheckBox(QStringLiteral("ｽﾃｰﾀｽﾊﾞｰ表示(&S)"), this);
  extended_ = new QCheckBox(this);
  extended_->hide();  // the extended mode has no visible control
  backup_ = new QCheckBox(QStringLiteral("ARCserveﾒﾆｭｰ表示(&A)"), this);
  auto* drop = new QGroupBox(QStringLiteral("ﾄﾞﾗｯｸﾞ&ﾄﾞﾛｯﾌﾟ"), this);
  auto* dl = new QVBoxLayout(drop);
  // Sharing the group box as parent makes the two choices exclusive, so accept() reads open_
  // alone.
  open_ = new QRadioButton(QStringLiteral("ｼﾞｮﾌﾞﾈｯﾄﾜｰｸﾌｧｲﾙ読み込み(&R)"), drop);
  boxes_ = new QRadioButton(QStringLiteral("ｼﾞｮﾌﾞﾎﾞｯｸｽ登録(&C)"), drop);
  dl->addWidget(open_);
  dl->addWidget(boxes_);
  top->addWidget(toolBar_);
  top->addWidget(statusBar_);
  top->addWidget(drop);
  top->addWidget(backup_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  QPushButton* defaults = buttons->addButton(QStringLiteral("既定値"), QDialogButtonBox::ResetRole);
  top->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(defaults, &QPushButton::clicked, this, &SettingsDialog::Defaults);
  Show();
  PlaceSmallDialog(*this);
}

void SettingsDialog::Show() {
  toolBar_->setChecked(form_.toolBar);
  statusBar_->setChecked(form_.statusBar);
  extended_->setChecked(form_.extended);
  backup_->setChecked(form_.backupMenu);
  open_->setChecked(form_.dropOpensFile);
  boxes_->setChecked(!form_.dropOpensFile);
}

// Drops the edits made so far and shows the defaults without closing. The caller's form is
// untouched until OK, so Cancel still undoes this.
void SettingsDialog::Defaults() {
  form_.Defaults();
  Show();
}

void SettingsDialog::accept() {
  form_.toolBar = toolBar_->isChecked();
  form_.statusBar = statusBar_->isChecked();
  // Nobody can click the hidden box, so this returns the value Show() last put there and carries
  // it through the dialog.
  form_.extended = extended_->isChecked();
  form_.backupMenu = backup_->isChecked();
  form_.dropOpensFile = open_->isChecked();
  QDialog::accept();
}

bool RunSettingsDialogFor(QWidget* owner, platform::gui::Effects& effects, SettingsForm* form) {
  SettingsDialog dialog(*form, owner);
  if (effects.RunDialog(dialog) != QDialog::Accepted) return false;
  *form = dialog.form();
  return true;
}

}  // namespace designer
