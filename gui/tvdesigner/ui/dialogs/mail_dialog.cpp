/*
 * Edits a mail job that is kept either in a box record or in the recovery part of a box extension.
 * The constructor parses the stored parameters into form_ and Fill shows them, while an embedded
 * JobRunFields holds the output, time limit and start settings. accept reads both, repeats the
 * mail check until it passes or the user has to correct something, tries the run settings on a
 * scratch extension and only then stores through the caller's pointer. A record that is not null
 * takes precedence; without one the extension must be given, and the target has to outlive the
 * dialog.
 */
#include "gui/tvdesigner/ui/dialogs/mail_dialog.h"

#include <strings.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QPushButton>

#include "gui/tvdesigner/ui/dialogs/designer_messages.h"
#include "gui/tvdesigner/ui/dialogs/dialog_support.h"
#include "gui/tvdesigner/ui/dialogs/job_run_fields.h"

namespace designer {

MailDialog::MailDialog(jobnet::BoxRecord* record, jobnet::BoxExtension* extension, platform::gui::Effects& effects,
                       QWidget* parent)
    : QDialog(parent), effects_(effects), record_(record), extension_(extension) {
  setWindowTitle(QStringLiteral("メール送信"));
  if (record_) {
    form_ = MailFormFromParameters(record_->name, record_->para, record_->que);
  } else if (strcasecmp(extension_->rec_exec.c_str(), "TVMAILER") == 0) {
    form_ = MailFormFromParameters(extension_->rec_name, extension_->rec_para, extension_->rec_que);
  } else {
    // A recovery job of another command: the working copy starts empty, so
    // none of that program's directory, output or time limit is kept.
    *extension_ = jobnet::BoxExtension{};
    // The reset above reaches the caller's extension at once and not on OK, so the caller has to
    // pass a working copy.
    extension_->rec_outFlags = 2;
    form_ = MailFormFromParameters("", "", "");
  }
  auto* f = new QFormLayout(this);
  name_ = TextField(this, {}, 32);
  to_ = TextField(this, {}, 32);
  cc_ = TextField(this, {}, 32);
  bcc_ = TextField(this, {}, 32);
  from_ = TextField(this, {}, 32);
  subject_ = TextField(this, {}, 32);
  body_ = TextField(this, {}, 64);
  useFile_ = new QCheckBox(QStringLiteral("ﾒｯｾｰｼﾞﾌｧｲﾙの指定(&A)："), this);
  file_ = TextField(this, {}, 250);
  file_->setObjectName(QStringLiteral("messageFile"));
  que_ = TextField(this, {}, 15);
  f->addRow(QStringLiteral("業務名(&N)："), name_);
  f->addRow(QStringLiteral("To(&T)："), to_);
  f->addRow(QStringLiteral("Cc(&C)："), cc_);
  f->addRow(QStringLiteral("Bcc(&B)："), bcc_);
  f->addRow(QStringLiteral("From(&F)："), from_);
  f->addRow(QStringLiteral("Subject(&S)："), subject_);
  f->addRow(QStringLiteral("ﾒｯｾｰｼﾞ本文(&M)："), body_);
  f->addRow(useFile_);
  QPushButton *fileBrowse, *queBrowse;
  f->addRow(QStringLiteral("ﾒｯｾｰｼﾞﾌｧｲﾙ名(&G)："), FieldWithBrowse(this, file_, &fileBrowse));
  f->addRow(QStringLiteral("ｼﾞｮﾌﾞｷｭｰ名(&Q)："), FieldWithBrowse(this, que_, &queBrowse));
  BrowseAnyFile(fileBrowse, file_);
  BrowseQueue(queBrowse, que_);
  run_ = new JobRunFields(true, this);
  f->addRow(run_);
  // The run settings are taken after the reset above; filled earlier, they would show those of the
  // replaced program.
  run_->Fill(record_ ? RunFormOf(*record_) : RunFormOf(*extension_));
  auto* buttons = BoxDialogButtons(this, effects_);
  f->addRow(buttons);
  connect(useFile_, &QCheckBox::toggled, this, &MailDialog::UpdateEnabling);
  Fill(form_);
  PlaceSmallDialog(*this);
}

void MailDialog::Fill(const MailForm& f) {
  form_ = f;
  name_->setText(platform::gui::FromCp932(f.name));
  to_->setText(platform::gui::FromCp932(f.to));
  cc_->setText(platform::gui::FromCp932(f.cc));
  bcc_->setText(platform::gui::FromCp932(f.bcc));
  from_->setText(platform::gui::FromCp932(f.from));
  subject_->setText(platform::gui::FromCp932(f.subject));
  body_->setText(platform::gui::FromCp932(f.body));
  useFile_->setChecked(f.messageFile);
  file_->setText(platform::gui::FromCp932(f.file));
  que_->setText(platform::gui::FromCp932(f.que));
  // toggled is not sent when useFile_ already had this state, so the enabling is set here as well.
  UpdateEnabling();
}

// A message file stands in for the addresses, subject and body together, so just one of the two
// sides can be edited. Disabling a field does not clear it.
void MailDialog::UpdateEnabling() {
  const bool file = useFile_->isChecked();
  for (QLineEdit* e : {to_, cc_, bcc_, from_, subject_, body_}) e->setEnabled(!file);
  file_->setEnabled(file);
}

// Maps a message number from BuildMailParameters to the field that should get the focus; null
// means that no single field is to blame.
QLineEdit* MailDialog::FieldOfMessage(int message) const {
  switch (message) {
    case 87: return to_;
    case 88: return from_;
    case 89:
    case 681: return body_;
    case 680: return subject_;
    case 91: return file_;
    case 90:
      // Message 90 is shared by four address fields, so the first one with a space is taken as the
      // cause: with a space in both Cc and From, Cc gets the focus.
      for (QLineEdit* e : {to_, cc_, bcc_, from_}) {
        if (FieldText(e).find(' ') != std::string::npos) return e;
      }
      return nullptr;
    default: return nullptr;
  }
}

void MailDialog::accept() {
  // The message file and the output file are read and written as typed.
  const QString message_file = useFile_->isChecked() ? file_->text() : QString();
  if (platform::gui::RefuseUnfaithfulField(effects_, this, kMessageCaption,
                                           {{"ﾒｯｾｰｼﾞﾌｧｲﾙ名", message_file}, {"ﾌｧｲﾙ名", run_->TypedOutputFile()}}))
    return;
  form_.name = FieldText(name_);
  form_.to = FieldText(to_);
  form_.cc = FieldText(cc_);
  form_.bcc = FieldText(bcc_);
  form_.from = FieldText(from_);
  form_.subject = FieldText(subject_);
  form_.body = FieldText(body_);
  form_.messageFile = useFile_->isChecked();
  form_.file = FieldText(file_);
  form_.que = FieldText(que_);
  // An earlier Yes does not carry over; each OK asks the two questions afresh.
  form_.noSubjectAccepted = form_.noBodyAccepted = false;
  JobRunForm run = run_->Read();
  if (!run.timeLimit) {
    // Without the time limit the stored limit stays, whatever the fields say.
    const JobRunForm stored = record_ ? RunFormOf(*record_) : RunFormOf(*extension_);
    // This also keeps half-typed text in the disabled time fields from failing the trial store
    // below.
    run.hours = stored.hours;
    run.minutes = stored.minutes;
  }
  // The mail's own checks first, each giving its field the focus; then
  // the time limit; nothing is stored before both passed.
  for (;;) {
    std::string para;
    // The call serves as the check here, and para is dropped. Each Yes sets a flag and starts
    // another round, so a mail that raises both questions takes three: 680, 681, then 0.
    int m = BuildMailParameters(form_, &para);
    if (m == 0) break;
    // The two questions: on Yes the mail goes without it.
    bool yes = ShowDesignerMessage(effects_, this, m);
    if (m == 680 && yes) {
      form_.noSubjectAccepted = true;
    } else if (m == 681 && yes) {
      form_.noBodyAccepted = true;
    } else {
      // A No to one of the questions ends here too, with the focus on the subject or the body it
      // was about.
      if (QLineEdit* field = FieldOfMessage(m)) field->setFocus();
      return;
    }
  }
  // The scratch extension is thrown away. Trying the run settings on it first means a refusal
  // cannot leave the mail stored without them.
  jobnet::BoxExtension trial;
  if (int m = StoreRunForm(run, &trial)) {
    ShowDesignerMessage(effects_, this, m);
    return;
  }
  if (record_) StoreMailBox(form_, record_);
  else StoreMailRecovery(form_, extension_);
  // The trial has already accepted these settings, so the result of this second store is not
  // looked at.
  if (record_) StoreRunForm(run, record_);
  else StoreRunForm(run, extension_);
  QDialog::accept();
}

}  // namespace designer
