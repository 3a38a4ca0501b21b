/*
 * Edits a private copy of the designer's settings. Show() carries the copy to the widgets, both at
 * the start and after the defaults are restored, and accept() carries the widgets back.
 * RunSettingsDialogFor() hands the result to the caller's form only after OK, so neither Cancel
 * nor the defaults button alone changes it.
 */
#include "gui/tvdesigner/ui/dialogs/settings_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "gui/tvdesigner/ui/dialogs/dialog_support.h"
#include "platform/gui/effects.h"

namespace designer {

SettingsDialog::SettingsDialog(const SettingsForm& form, QWidget* parent) : QDialog(parent), form_(form) {
  setWindowTitle(QStringLiteral("動作環境設定"));
  auto* top = new QVBoxLayout(this);
  // The user interface: the bars (and the extended commands, which have
  // no visible control).
  auto* ui = new QGroupBox(QStringLiteral("ﾕｰｻﾞｲﾝﾀﾌｪｰｽ"), this);
  auto* ul = new QVBoxLayout(ui);
  toolBar_ = new QCheckBox(QStringLiteral("ﾂｰﾙﾊﾞｰ表示(&T)"), ui);
  statusBar_ = new QCheckBox(QStringLiteral("ｽﾃｰﾀｽﾊﾞｰ表示(&S)"), ui);
  extended_ = new QCheckBox(QStringLiteral("拡張機能(&V)"), ui);
  // Hidden, but still set by Show() and read by accept(), so the stored value passes through the
  // dialog unchanged instead of being lost.
  extended_->hide();
  ul->addWidget(toolBar_);
  ul->addWidget(statusBar_);
  ul->addWidget(extended_);
  // What a dropped file does.
  auto* drop = new QGroupBox(QStringLiteral("ﾄﾞﾗｯｸﾞ&&ﾄﾞﾛｯﾌﾟ操作"), this);
  auto* dl = new QVBoxLayout(drop);
  open_ = new QRadioButton(QStringLiteral("ｼﾞｮﾌﾞﾈｯﾄﾜｰｸﾌｧｲﾙ読み込み(&R)"), drop);
  boxes_ = new QRadioButton(QStringLiteral("ｼﾞｮﾌﾞﾎﾞｯｸｽ登録(&C)"), drop);
  dl->addWidget(open_);
  dl->addWidget(boxes_);
  // The backup product's menu items, which follow at the next start.
  auto* menu = new QGroupBox(QStringLiteral("ﾒﾆｭｰ表示"), this);
  auto* ml = new QVBoxLayout(menu);
  ml->addWidget(new QLabel(QStringLiteral("※TavoDesign再起動後に反映※"), menu));
  backup_ = new QCheckBox(QStringLiteral("ARCserve連携ﾒﾆｭｰ表示(&A)"), menu);
  ml->addWidget(backup_);
  top->addWidget(ui);
  top->addWidget(drop);
  top->addWidget(menu);
  // OK, ｷｬﾝｾﾙ and 既定値 in this order on every desktop (a button box
  // would put a reset button first).
  auto* row = new QHBoxLayout;
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  auto* cancel = new QPushButton(QStringLiteral("ｷｬﾝｾﾙ"), this);
  auto* defaults = new QPushButton(QStringLiteral("既定値"), this);
  ok->setDefault(true);
  row->addStretch(1);
  row->addWidget(ok);
  row->addWidget(cancel);
  row->addWidget(defaults);
  top->addLayout(row);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(defaults, &QPushButton::clicked, this, &SettingsDialog::Defaults);
  // Runs after all the widgets exist, since Show() touches each of the check boxes and radio
  // buttons.
  Show();
  PlaceSmallDialog(*this);
}

// Every setting a widget holds must appear here and in accept(). One missing here would be
// overwritten on OK with the widget's unset state.
void SettingsDialog::Show() {
  toolBar_->setChecked(form_.toolBar);
  statusBar_->setChecked(form_.statusBar);
  extended_->setChecked(form_.extended);
  backup_->setChecked(form_.backupMenu);
  open_->setChecked(form_.dropOpensFile);
  // Both buttons are set because Qt does not let the checked button of an exclusive pair be
  // unchecked by itself. Going from opening files to adding boxes works only by checking the other
  // one.
  boxes_->setChecked(!form_.dropOpensFile);
}

// Changes form_ and the widgets at once, dropping entries not yet accepted. Cancel still discards
// the result, as the caller's form is not touched.
void SettingsDialog::Defaults() {
  form_.Defaults();
  Show();
}

void SettingsDialog::accept() {
  form_.toolBar = toolBar_->isChecked();
  form_.statusBar = statusBar_->isChecked();
  form_.extended = extended_->isChecked();
  form_.backupMenu = backup_->isChecked();
  form_.dropOpensFile = open_->isChecked();
  QDialog::accept();
}

// Returns true only when OK was pressed; otherwise *form keeps its old values.
bool RunSettingsDialogFor(QWidget* owner, platform::gui::Effects& effects, SettingsForm* form) {
  SettingsDialog dialog(*form, owner);
  if (effects.RunDialog(dialog) != QDialog::Accepted) return false;
  *form = dialog.form();
  return true;
}

}  // namespace designer
