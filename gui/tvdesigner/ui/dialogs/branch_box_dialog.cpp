/*
 * Edits the condition of a branch box: an end code range, a parameter compared with a value, or a
 * file's existence. The constructor reads the record into a form and the form into the widgets;
 * accept goes the other way and stores the form into a copy of the record. The form also holds the
 * number base in force for the end codes, which the base buttons change only when both texts
 * convert. The kind buttons decide which fields are enabled, while the texts of the disabled ones
 * are kept and still read on OK.
 */
#include "gui/tvdesigner/ui/dialogs/branch_box_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include "gui/tvdesigner/ui/dialogs/designer_messages.h"
#include "gui/tvdesigner/ui/dialogs/dialog_support.h"

namespace designer {

BranchBoxDialog::BranchBoxDialog(const jobnet::BoxRecord& record, platform::gui::Effects& effects, QWidget* parent)
    : QDialog(parent), effects_(effects), record_(jobnet::CopyRecord(record)), form_(BranchFormFrom(record)) {
  setWindowTitle(QStringLiteral("分岐処理"));
  auto* g = new QGridLayout(this);
  name_ = TextField(this, form_.name, 32);
  code_ = new QRadioButton(QStringLiteral("先行ｼﾞｮﾌﾞの終了ｺｰﾄﾞで指定（&C）："), this);
  param_ = new QRadioButton(QStringLiteral("投入ﾊﾟﾗﾒｰﾀ･置換ﾊﾟﾗﾒｰﾀで指定（&P）："), this);
  fileKind_ = new QRadioButton(QStringLiteral("ﾌｧｲﾙの存在で指定(&F)："), this);
  // All five radio buttons have the dialog as parent, and Qt would treat them as one exclusive
  // set. The two groups let a kind and a base be checked at the same time.
  auto* kinds = new QButtonGroup(this);
  for (QRadioButton* b : {code_, param_, fileKind_}) kinds->addButton(b);
  // Ten decimal digits or eight hexadecimal ones: 4294967295 and FFFFFFFF, the same number, both
  // just fit.
  low_ = TextField(this, form_.low, form_.decimal ? 10 : 8);
  high_ = TextField(this, form_.high, form_.decimal ? 10 : 8);
  decimal_ = new QRadioButton(QStringLiteral("10進入力(&E)"), this);
  hex_ = new QRadioButton(QStringLiteral("16進入力(&H)"), this);
  auto* radix = new QButtonGroup(this);
  radix->addButton(decimal_);
  radix->addButton(hex_);
  (form_.decimal ? decimal_ : hex_)->setChecked(true);
  variable_ = TextField(this, form_.variable, 100);
  value_ = TextField(this, form_.value, 255);
  file_ = TextField(this, form_.file, 255);
  file_->setObjectName(QStringLiteral("file"));
  empty_ = new QCheckBox(QStringLiteral("ｻｲｽﾞが 0 の時は存在しないとみなす(&S)"), this);
  empty_->setChecked(form_.emptyIsMissing);
  g->addWidget(new QLabel(QStringLiteral("条件名(&T)： "), this), 0, 0);
  g->addWidget(name_, 0, 1, 1, 4);
  g->addWidget(code_, 1, 0, 1, 5);
  g->addWidget(low_, 2, 1);
  tilde_ = new QLabel(QStringLiteral("～"), this);
  g->addWidget(tilde_, 2, 2);
  g->addWidget(high_, 2, 3);
  g->addWidget(decimal_, 3, 1);
  g->addWidget(hex_, 3, 3);
  g->addWidget(param_, 4, 0, 1, 5);
  g->addWidget(variable_, 5, 1);
  equals_ = new QLabel(QStringLiteral("="), this);
  g->addWidget(equals_, 5, 2);
  g->addWidget(value_, 5, 3);
  g->addWidget(fileKind_, 6, 0, 1, 5);
  QPushButton* fileBrowse;
  // FieldWithBrowse sets fileBrowse, so it has to run before the button is connected below.
  g->addWidget(FieldWithBrowse(this, file_, &fileBrowse), 7, 1, 1, 3);
  BrowseAnyFile(fileBrowse, file_);
  g->addWidget(empty_, 8, 1, 1, 3);
  auto* buttons = BoxDialogButtons(this, effects_);
  g->addWidget(buttons, 9, 0, 1, 5);
  // The base radios convert the end codes typed, or refuse with 65 and
  // keep the base and the texts.
  auto switchBase = [this](bool decimal) {
    std::string low = low_->text().toStdString(), high = high_->text().toStdString();
    // The click has already checked the new button, but form_.decimal still tells the old base
    // until the conversion succeeds. The buttons are therefore set again from the form, which
    // after a refusal moves the mark back.
    if (SwitchEndCodeTexts(&low, &high, &form_.decimal, decimal) != 0) ShowDesignerMessage(effects_, this, 65);
    (form_.decimal ? decimal_ : hex_)->setChecked(true);
    (form_.decimal ? decimal_ : hex_)->setFocus();
    // The limit changes before the texts go in. FFFFFFFF becomes 4294967295, and under the old
    // limit of 8 it would be cut to 42949672.
    for (QLineEdit* e : {low_, high_}) SetFieldLimit(e, form_.decimal ? 10 : 8);
    low_->setText(QString::fromStdString(low));
    high_->setText(QString::fromStdString(high));
  };
  // clicked comes from the user only, not from setChecked, so setting the buttons inside
  // switchBase or in Fill doesn't start another conversion.
  connect(decimal_, &QRadioButton::clicked, this, [switchBase] { switchBase(true); });
  connect(hex_, &QRadioButton::clicked, this, [switchBase] { switchBase(false); });
  (form_.kind == BranchKind::Code ? code_ : form_.kind == BranchKind::Parameter ? param_ : fileKind_)->setChecked(true);
  for (QRadioButton* b : {code_, param_, fileKind_})
    connect(b, &QRadioButton::toggled, this, &BranchBoxDialog::UpdateEnabling);
  // The kind was checked before the toggled signals were connected, so the first enabling has to
  // be done by hand.
  UpdateEnabling();
  PlaceSmallDialog(*this);
}

// Puts a whole form into the dialog as if it had been entered. form_ is replaced first, so a later
// change of base starts from the base of the new form.
void BranchBoxDialog::Fill(const BranchForm& f) {
  form_ = f;
  name_->setText(platform::gui::FromCp932(f.name));
  (f.kind == BranchKind::Code ? code_ : f.kind == BranchKind::Parameter ? param_ : fileKind_)->setChecked(true);
  (f.decimal ? decimal_ : hex_)->setChecked(true);
  // As in the constructor's base switch, the limits must fit the new base before the texts are
  // set, or a ten-digit code would lose its end.
  for (QLineEdit* e : {low_, high_}) SetFieldLimit(e, f.decimal ? 10 : 8);
  low_->setText(QString::fromStdString(f.low));
  high_->setText(QString::fromStdString(f.high));
  variable_->setText(platform::gui::FromCp932(f.variable));
  value_->setText(platform::gui::FromCp932(f.value));
  file_->setText(platform::gui::FromCp932(f.file));
  empty_->setChecked(f.emptyIsMissing);
  UpdateEnabling();
}

// The browse button isn't listed because it follows the enabled state of file_ by itself, through
// the filter FieldWithBrowse installs.
void BranchBoxDialog::UpdateEnabling() {
  const bool code = code_->isChecked(), param = param_->isChecked(), file = fileKind_->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(low_), static_cast<QWidget*>(high_), static_cast<QWidget*>(decimal_),
                     static_cast<QWidget*>(hex_), static_cast<QWidget*>(tilde_)}) {
    w->setEnabled(code);
  }
  variable_->setEnabled(param);
  value_->setEnabled(param);
  equals_->setEnabled(param);
  file_->setEnabled(file);
  empty_->setEnabled(file);
}

// Returning without QDialog::accept keeps the dialog open with the user's entries. That happens
// when the file text is refused or the form can't be stored.
void BranchBoxDialog::accept() {
  // The file whose presence decides is looked for as typed.
  const QString file = fileKind_->isChecked() ? file_->text() : QString();
  if (platform::gui::RefuseUnfaithfulField(effects_, this, kMessageCaption, {{"ﾌｧｲﾙ", file}})) return;
  form_.name = FieldText(name_);
  form_.kind = code_->isChecked() ? BranchKind::Code : param_->isChecked() ? BranchKind::Parameter : BranchKind::File;
  form_.decimal = decimal_->isChecked();
  form_.low = low_->text().toStdString();
  form_.high = high_->text().toStdString();
  form_.variable = FieldText(variable_);
  form_.value = FieldText(value_);
  form_.file = FieldText(file_);
  form_.emptyIsMissing = empty_->isChecked();
  jobnet::BoxRecord r = jobnet::CopyRecord(record_);
  // The store may run twice: first with the reversed range not accepted, then, if the user agrees
  // to it, with the flag set. Both runs write into the copy r, so record_ stays untouched until
  // one returns 0.
  if (StoreAskingForReversedRange(effects_, this, [&](bool accepted) {
        form_.reversedRangeAccepted = accepted;
        return StoreBranchForm(form_, &r);
      }) != 0) {
    return;
  }
  // record_ is set before the dialog closes, because the caller reads record() once the result is
  // Accepted.
  record_ = std::move(r);
  QDialog::accept();
}

}  // namespace designer
