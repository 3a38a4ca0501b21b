#include "designer/dialogs/recovery_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QRadioButton>

#include "designer/dialogs/dialog_support.h"

namespace designer {

RecoveryDialog::RecoveryDialog(const jobnet::BoxExtension& extension, platform::gui::Effects& effects, QWidget* parent)
    : QDialog(parent), effects_(effects), extension_(extension), form_(RecoveryFormFrom(extension)) {
  setWindowTitle(QStringLiteral("リカバリジョブ詳細情報設定"));
  auto* f = new QFormLayout(this);
  name_ = TextField(this, form_.name, 32);
  exec_ = TextField(this, form_.exec, 255);
  para_ = TextField(this, form_.para, 255);
  dir_ = TextField(this, form_.dir, 255);
  que_ = TextField(this, form_.que, 15);
  outfile_ = TextField(this, form_.outfile, 255);
  watch_ = new QCheckBox(QStringLiteral("標準出力の監視(&O)"), this);
  watch_->setChecked(form_.watch);
  append_ = new QRadioButton(QStringLiteral("追加(&W)"), this);
  append_->setChecked(form_.append);
  auto* over = new QRadioButton(QStringLiteral("上書き(&U)"), this);
  over->setChecked(!form_.append);
  limit_ = new QCheckBox(QStringLiteral("実行経過時間ﾀｲﾑｱｳﾄ(&K)"), this);
  limit_->setChecked(form_.timeLimit);
  hours_ = TextField(this, form_.hours, 4);
  minutes_ = TextField(this, form_.minutes, 2);
  start_ = new QComboBox(this);
  start_->addItems({QStringLiteral("指定なし"), QStringLiteral("ｻｰﾋﾞｽｱｶｳﾝﾄで起動"), QStringLiteral("ﾛｸﾞｵﾝﾕｰｻﾞｱｶｳﾝﾄで起動")});
  start_->setCurrentIndex(form_.startMethod);
  f->addRow(QStringLiteral("業務名(&T)："), name_);
  f->addRow(QStringLiteral("ｼﾞｮﾌﾞ名(&J)："), exec_);
  f->addRow(QStringLiteral("ﾊﾟﾗﾒｰﾀ(&P)："), para_);
  f->addRow(QStringLiteral("実行ﾃﾞｨﾚｸﾄﾘ(&D)："), dir_);
  f->addRow(QStringLiteral("ｼﾞｮﾌﾞｷｭｰ名(&A)："), que_);
  f->addRow(watch_, outfile_);
  f->addRow(over, append_);
  f->addRow(limit_, hours_);
  f->addRow(QStringLiteral("分"), minutes_);
  f->addRow(QStringLiteral("ｼﾞｮﾌﾞ起動方式(&X)："), start_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  f->addRow(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  PlaceSmallDialog(*this);
}

void RecoveryDialog::accept() {
  form_.name = FieldText(name_);
  form_.exec = FieldText(exec_);
  form_.para = FieldText(para_);
  form_.dir = FieldText(dir_);
  form_.que = FieldText(que_);
  form_.outfile = FieldText(outfile_);
  form_.watch = watch_->isChecked();
  form_.append = append_->isChecked();
  form_.timeLimit = limit_->isChecked();
  form_.hours = hours_->text().toStdString();
  form_.minutes = minutes_->text().toStdString();
  form_.startMethod = start_->currentIndex();
  jobnet::BoxExtension e = extension_;
  if (int m = StoreRecoveryForm(form_, &e)) {
    ShowDesignerMessage(effects_, this, m);
    return;
  }
  extension_ = e;
  QDialog::accept();
}

}  // namespace designer
