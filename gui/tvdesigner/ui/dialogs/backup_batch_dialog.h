// The backup batch job dialog ("ARCserveバックアップ(cabatch)"): the server
// a backup script is submitted to, the script, the replacement of the
// source and destination computer names, waiting for the backup job and
// free options, built into the box's parameters and confirmed, over the
// fixed-command frame.
#pragma once

#include <QDialog>

#include "gui/tvdesigner/core/backup_params.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace platform::gui {
class Effects;
}

namespace designer {

class FixedCommandFrame;

class BackupBatchDialog : public QDialog {
  Q_OBJECT

 public:
  BackupBatchDialog(const jobnet::BoxRecord& record, platform::gui::Effects& effects, QWidget* parent = nullptr);
  const CabatchForm& form() const { return form_; }
  void Fill(const CabatchForm& f);
  FixedCommandFrame& frame() { return *frame_; }
  const jobnet::BoxRecord& record() const { return record_; }
  void accept() override;
  // The script chooser's starting point, kept from one dialog to the next.
  static std::string& RememberedScript();

 private:
  void Read();
  void UpdateEnabling();

  platform::gui::Effects& effects_;
  jobnet::BoxRecord record_;
  CabatchForm form_;
  FixedCommandFrame* frame_;
  QLineEdit *server_, *script_, *source_, *dest_;
  QCheckBox *replaceSource_, *replaceDest_, *noWait_, *freeOn_;
  QPlainTextEdit* free_;
  QPushButton *sourceBrowse_ = nullptr, *destBrowse_ = nullptr;
};

}  // namespace designer
