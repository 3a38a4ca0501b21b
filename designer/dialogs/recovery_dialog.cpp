/*
 * Edits the recovery job of a box as a form of widgets and turns the edits back into a box
 * extension. The constructor derives form_ from the extension and fills the widgets from it once;
 * accept() reads them back into form_ and tries to store that into a copy of extension_. The copy
 * replaces extension_ only when the store succeeds, so after a cancel or a refused OK extension()
 * still gives what the caller passed in.
 */
#include "designer/dialogs/recovery_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QPushButton>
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
  // Both radio buttons are children of the dialog, so Qt makes them exclude each other, and
  // accept() needs to read append_ alone.
  append_->setChecked(form_.append);
  auto* over = new QRadioButton(QStringLiteral("上書き(&U)"), this);
  over->setChecked(!form_.append);
  limit_ = new QCheckBox(QStringLiteral("実行経過時間ﾀｲﾑｱｳﾄ(&K)"), this);
  limit_->setChecked(form_.timeLimit);
  hours_ = TextField(this, form_.hours, 4);
  minutes_ = TextField(this, form_.minutes, 2);
  start_ = new QComboBox(this);
  start_->addItems({QStringLiteral("指定なし"), QStringLiteral("ｻｰﾋﾞｽｱｶｳﾝﾄで起動"), QStringLiteral("ﾛｸﾞｵﾝﾕｰｻﾞｱｶｳﾝﾄで起動")});
  // The position in the list is the stored value: accept() writes currentIndex() back as
  // startMethod, so reordering the entries would change what existing jobs mean.
  start_->setCurrentIndex(form_.startMethod);
  f->addRow(QStringLiteral("業務名(&T)："), name_);
  QPushButton *execBrowse, *dirBrowse, *queBrowse, *outBrowse;
  f->addRow(QStringLiteral("ｼﾞｮﾌﾞ名(&J)："), FieldWithBrowse(this, exec_, &execBrowse));
  f->addRow(QStringLiteral("ﾊﾟﾗﾒｰﾀ(&P)："), para_);
  f->addRow(QStringLiteral("実行ﾃﾞｨﾚｸﾄﾘ(&D)："), FieldWithBrowse(this, dir_, &dirBrowse));
  f->addRow(QStringLiteral("ｼﾞｮﾌﾞｷｭｰ名(&A)："), FieldWithBrowse(this, que_, &queBrowse));
  f->addRow(watch_, FieldWithBrowse(this, outfile_, &outBrowse));
  // A chosen program fills an empty business name and sets the folder.
  connect(execBrowse, &QPushButton::clicked, this, [this] {
    // The current text goes in through path and the choice comes back through it. The folder is
    // replaced on each choice, while a business name already entered stays.
    std::string path = FieldText(exec_);
    if (!PickFile(this, 22, &path)) return;
    exec_->setText(platform::gui::FromCp932(path));
    if (path.empty()) return;
    if (FieldText(name_).empty()) name_->setText(platform::gui::FromCp932(JobNameFromCommand(path)));
    dir_->setText(platform::gui::FromCp932(DirectoryOfCommand(path)));
  });
  BrowseInto(dirBrowse, dir_, PickFolder);
  BrowseQueue(queBrowse, que_);
  BrowseAnyFile(outBrowse, outfile_);
  f->addRow(over, append_);
  f->addRow(limit_, hours_);
  f->addRow(QStringLiteral("分"), minutes_);
  f->addRow(QStringLiteral("ｼﾞｮﾌﾞ起動方式(&X)："), start_);
  auto* buttons = BoxDialogButtons(this, effects_);
  f->addRow(buttons);
  PlaceSmallDialog(*this);
}

void RecoveryDialog::accept() {
  // form_ takes the entries even if the store then refuses them, so it can be ahead of extension_
  // while the dialog stays open.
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
  // Storing into a copy keeps extension_ whole, whatever a refused store has already written.
  jobnet::BoxExtension e = extension_;
  if (int m = StoreRecoveryForm(form_, &e)) {
    ShowDesignerMessage(effects_, this, m);
    return;
  }
  extension_ = e;
  QDialog::accept();
}

}  // namespace designer
