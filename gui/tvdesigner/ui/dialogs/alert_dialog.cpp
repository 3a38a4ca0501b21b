/*
 * Edits one alert, held either in a job box's record or in the recovery part of another job, and
 * picks the source by whether record_ is null. The constructor parses the stored name, parameters
 * and queue into form_ and shows them; accept reads the widgets back, checks everything and only
 * then writes to the record or extension. Both pointers belong to the caller and must outlive the
 * dialog.
 */
#include "gui/tvdesigner/ui/dialogs/alert_dialog.h"

#include <strings.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>

#include "gui/tvdesigner/ui/dialogs/dialog_support.h"
#include "gui/tvdesigner/ui/dialogs/job_run_fields.h"

namespace designer {

AlertDialog::AlertDialog(jobnet::BoxRecord* record, jobnet::BoxExtension* extension, platform::gui::Effects& effects,
                         QWidget* parent)
    : QDialog(parent), effects_(effects), record_(record), extension_(extension) {
  setWindowTitle(QStringLiteral("アラート送信"));
  if (record_) {
    form_ = AlertFormFromParameters(record_->name, record_->para, record_->que);
  } else if (strcasecmp(extension_->rec_exec.c_str(), "TVALERT") == 0) {
    form_ = AlertFormFromParameters(extension_->rec_name, extension_->rec_para, extension_->rec_que);
  } else {
    // A recovery job of another command: the working copy starts empty, so
    // none of that program's directory, output or time limit is kept.
    *extension_ = jobnet::BoxExtension{};
    // The extension is reset as the dialog opens, not on OK, so the caller must pass a copy it can
    // throw away on cancel.
    extension_->rec_outFlags = 2;
    form_ = AlertFormFromParameters("", "", "");
  }
  auto* f = new QFormLayout(this);
  name_ = TextField(this, form_.name, 32);
  message_ = TextField(this, form_.message, 128);
  info_ = new QRadioButton(QStringLiteral("情報(&I)"), this);
  warning_ = new QRadioButton(QStringLiteral("警告(&W)"), this);
  error_ = new QRadioButton(QStringLiteral("エラー(&E)"), this);
  auto* levels = new QHBoxLayout;
  // The three buttons share the dialog as parent, so Qt keeps them exclusive and Fill needs to
  // check only one.
  for (QRadioButton* b : {info_, warning_, error_}) levels->addWidget(b);
  console_ = new QCheckBox(QStringLiteral("Hostwardenに通知（&S）"), this);
  pager_ = new QCheckBox(QStringLiteral("ページャに通知（&P）"), this);
  que_ = TextField(this, form_.que, 15);
  f->addRow(QStringLiteral("業務名(&T)："), name_);
  f->addRow(QStringLiteral("ﾒｯｾｰｼﾞ(&M)："), message_);
  f->addRow(QStringLiteral("ﾒｯｾｰｼﾞﾚﾍﾞﾙ(&V)："), levels);
  f->addRow(console_);
  f->addRow(pager_);
  // FieldWithBrowse sets this pointer, so it has to run before BrowseQueue uses it.
  QPushButton* queBrowse;
  f->addRow(QStringLiteral("ｼﾞｮﾌﾞｷｭｰ名(&Q)："), FieldWithBrowse(this, que_, &queBrowse));
  BrowseQueue(queBrowse, que_);
  run_ = new JobRunFields(true, this);
  // This dialog's keys: D for the output watch and A for appending (W is
  // the warning level's).
  run_->SetWatchTexts(QStringLiteral("標準出力の監視(&D)："), QStringLiteral("追加(&A)"));
  f->addRow(run_);
  // Comes after the reset above, so a recovery job of another command shows the emptied
  // extension's run settings here.
  run_->Fill(record_ ? RunFormOf(*record_) : RunFormOf(*extension_));
  auto* buttons = BoxDialogButtons(this, effects_);
  f->addRow(buttons);
  Fill(form_);
  PlaceSmallDialog(*this);
}

// A level other than 1 or 2 is shown as information. The constructor passes form_ itself, which
// makes the first line a self-assignment.
void AlertDialog::Fill(const AlertForm& f) {
  form_ = f;
  name_->setText(platform::gui::FromCp932(f.name));
  message_->setText(platform::gui::FromCp932(f.message));
  (f.level == 2 ? error_ : f.level == 1 ? warning_ : info_)->setChecked(true);
  console_->setChecked(f.console);
  pager_->setChecked(f.pager);
  que_->setText(platform::gui::FromCp932(f.que));
}

// A refused check leaves the dialog open with form_ already holding the typed values, but the
// record and extension untouched.
void AlertDialog::accept() {
  form_.name = FieldText(name_);
  form_.message = FieldText(message_);
  form_.level = error_->isChecked() ? 2 : warning_->isChecked() ? 1 : 0;
  form_.console = console_->isChecked();
  form_.pager = pager_->isChecked();
  form_.que = FieldText(que_);
  JobRunForm run = run_->Read();
  if (!run.timeLimit) {
    // Without the time limit the stored limit stays, whatever the fields say.
    const JobRunForm stored = record_ ? RunFormOf(*record_) : RunFormOf(*extension_);
    run.hours = stored.hours;
    run.minutes = stored.minutes;
  }
  // The message first, then the time limit; nothing is stored before both
  // passed.
  if (BuildAlertParameters(form_).empty()) {
    // An empty built text is the sign that the alert cannot be sent as entered.
    ShowDesignerMessage(effects_, this, 92);
    return;
  }
  // Storing into a throwaway extension serves as the check, in box mode too; a nonzero result is
  // the number of the message to show.
  jobnet::BoxExtension trial;
  if (int m = StoreRunForm(run, &trial)) {
    ShowDesignerMessage(effects_, this, m);
    return;
  }
  // The stores below ignore their results, relying on the trial having accepted the same run
  // settings.
  if (record_) StoreAlertBox(form_, record_);
  else StoreAlertRecovery(form_, extension_);
  if (record_) StoreRunForm(run, record_);
  else StoreRunForm(run, extension_);
  QDialog::accept();
}

}  // namespace designer
