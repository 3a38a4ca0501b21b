/*
 * Edits the recovery job kept in a box's extension. The constructor copies the extension and
 * derives a form from it, which fills the text fields and the embedded run fields. accept()
 * gathers both groups back into the form and stores it into a copy of the extension. The dialog's
 * own extension is replaced, and the dialog closed, only when that store reports no message, so
 * callers read extension() after an accepted run.
 */
#include "gui/tvdesigner/ui/dialogs/recovery_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/tvdesigner/ui/dialogs/designer_messages.h"
#include "gui/tvdesigner/ui/dialogs/dialog_support.h"
#include "gui/tvdesigner/ui/dialogs/job_run_fields.h"

namespace designer {

RecoveryDialog::RecoveryDialog(const jobnet::BoxExtension& extension, platform::gui::Effects& effects, QWidget* parent)
    : QDialog(parent), effects_(effects), extension_(extension), form_(RecoveryFormFrom(extension)) {
  setWindowTitle(QStringLiteral("リカバリジョブ"));
  auto* top = new QVBoxLayout(this);
  auto* f = new QFormLayout;
  name_ = TextField(this, form_.name, 32);
  exec_ = TextField(this, form_.exec, 255);
  para_ = TextField(this, form_.para, 255);
  dir_ = TextField(this, form_.dir, 255);
  que_ = TextField(this, form_.que, 15);
  exec_->setObjectName(QStringLiteral("program"));
  para_->setObjectName(QStringLiteral("parameters"));
  dir_->setObjectName(QStringLiteral("folder"));
  f->addRow(QStringLiteral("業務名(&T)："), name_);
  QPushButton *execBrowse, *dirBrowse, *queBrowse;
  f->addRow(QStringLiteral("ｼﾞｮﾌﾞ名(&J)："), FieldWithBrowse(this, exec_, &execBrowse));
  f->addRow(QStringLiteral("ﾊﾟﾗﾒｰﾀ(&P)："), para_);
  para_->setObjectName(QStringLiteral("parameters"));
  InsertFileOnRightButton(para_);
  f->addRow(QStringLiteral("実行ﾃﾞｨﾚｸﾄﾘ(&D)："), FieldWithBrowse(this, dir_, &dirBrowse));
  f->addRow(QStringLiteral("ｼﾞｮﾌﾞｷｭｰ名(&A)："), FieldWithBrowse(this, que_, &queBrowse));
  top->addLayout(f);
  // Standard output and the time limit, each group enabled by its check
  // box; the start method.
  run_ = new JobRunFields(true, this);
  // The run fields have a form type of their own, so these seven values are copied over here and
  // copied back in accept(). A value added to one side is lost unless the other side gets it too.
  JobRunForm run;
  run.watch = form_.watch;
  run.append = form_.append;
  run.outfile = form_.outfile;
  run.timeLimit = form_.timeLimit;
  run.hours = form_.hours;
  run.minutes = form_.minutes;
  run.startMethod = form_.startMethod;
  run_->Fill(run);
  top->addWidget(run_);
  // A chosen program fills an empty business name and sets the folder.
  connect(execBrowse, &QPushButton::clicked, this, [this] {
    std::string path = FieldText(exec_);
    // A false return leaves the job, name and folder fields as they were.
    if (!PickFile(this, 22, &path)) return;
    exec_->setText(platform::gui::FromCp932(path));
    // An empty path has already cleared the job field; it stops here so that the name and folder
    // are not derived from nothing.
    if (path.empty()) return;
    if (FieldText(name_).empty()) name_->setText(platform::gui::FromCp932(JobNameFromCommand(path)));
    // Unlike the name, the folder is replaced even when one was already entered.
    dir_->setText(platform::gui::FromCp932(DirectoryOfCommand(path)));
  });
  // A job typed in names an unnamed recovery job when the field is left.
  connect(exec_, &QLineEdit::editingFinished, this, [this] {
    // Setting the job field from the browse button does not emit editingFinished, so that path
    // fills the name itself. Typing leaves the folder alone.
    const std::string exec = FieldText(exec_);
    if (!exec.empty() && FieldText(name_).empty()) name_->setText(platform::gui::FromCp932(JobNameFromCommand(exec)));
  });
  BrowseInto(dirBrowse, dir_, PickFolder);
  BrowseQueue(queBrowse, que_);
  top->addWidget(BoxDialogButtons(this, effects_));
  PlaceSmallDialog(*this);
}

// Runs the text check before the form is touched, so a refusal there leaves form_ unchanged. A
// refusal by the later store keeps the new entries in form_ but not in extension_.
void RecoveryDialog::accept() {
  // The recovery job, its parameters and paths reach the system as typed.
  if (platform::gui::RefuseUnfaithfulField(effects_, this, kMessageCaption,
                                           {{"ｼﾞｮﾌﾞ名", exec_->text()},
                                            {"ﾊﾟﾗﾒｰﾀ", para_->text()},
                                            {"実行ﾃﾞｨﾚｸﾄﾘ", dir_->text()},
                                            {"ﾌｧｲﾙ名", run_->TypedOutputFile()}}))
    return;
  form_.name = FieldText(name_);
  form_.exec = FieldText(exec_);
  form_.para = FieldText(para_);
  form_.dir = FieldText(dir_);
  form_.que = FieldText(que_);
  const JobRunForm run = run_->Read();
  form_.outfile = run.outfile;
  form_.watch = run.watch;
  form_.append = run.append;
  form_.timeLimit = run.timeLimit;
  form_.hours = run.hours;
  form_.minutes = run.minutes;
  form_.startMethod = run.startMethod;
  // The store works on a copy, so whatever it wrote before refusing never reaches extension().
  jobnet::BoxExtension e = extension_;
  if (int m = StoreRecoveryForm(form_, &e)) {
    ShowDesignerMessage(effects_, this, m);
    return;
  }
  extension_ = e;
  QDialog::accept();
}

}  // namespace designer
