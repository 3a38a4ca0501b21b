// The mail job dialog ("メール送信"), for a mail box or, from a job's
// recovery button, for the mail sent when the job ends abnormally.
#pragma once

#include <QDialog>

#include "gui/tvdesigner/core/mail_params.h"

class QCheckBox;
class QLineEdit;

namespace platform::gui {
class Effects;
}

namespace designer {

class JobRunFields;

class MailDialog : public QDialog {
  Q_OBJECT

 public:
  // Box mode: record; recovery mode: extension (record null).
  MailDialog(jobnet::BoxRecord* record, jobnet::BoxExtension* extension, platform::gui::Effects& effects,
             QWidget* parent = nullptr);
  MailForm& form() { return form_; }
  void Fill(const MailForm& f);
  void accept() override;

 private:
  void UpdateEnabling();
  // The field a refusal of the mail's checks puts the focus on.
  QLineEdit* FieldOfMessage(int message) const;

  platform::gui::Effects& effects_;
  jobnet::BoxRecord* record_;
  jobnet::BoxExtension* extension_;
  JobRunFields* run_;
  MailForm form_;
  QLineEdit *name_, *to_, *cc_, *bcc_, *from_, *subject_, *body_, *file_, *que_;
  QCheckBox* useFile_;
};

}  // namespace designer
