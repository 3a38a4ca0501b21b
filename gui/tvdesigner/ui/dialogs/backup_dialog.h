// The backup job dialog ("ARCserveバックアップ(ca_backup)"): the options of
// the backup product's command-line backup (remote host, source machine,
// user and password, folder, media group, name or pool, definition file,
// waiting for the backup job, free options) built into the box's
// parameters and confirmed, over the fixed-command frame.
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

class BackupDialog : public QDialog {
  Q_OBJECT

 public:
  BackupDialog(const jobnet::BoxRecord& record, platform::gui::Effects& effects, QWidget* parent = nullptr);
  const CabackupForm& form() const { return form_; }
  void Fill(const CabackupForm& f);
  FixedCommandFrame& frame() { return *frame_; }
  const jobnet::BoxRecord& record() const { return record_; }
  void accept() override;

 private:
  void Read();
  void UpdateEnabling();

  platform::gui::Effects& effects_;
  jobnet::BoxRecord record_;
  CabackupForm form_;
  FixedCommandFrame* frame_;
  QLineEdit *host_, *source_, *user_, *password_, *folder_, *group_, *tape_, *pool_, *file_;
  QCheckBox *groupOn_, *tapeOn_, *poolOn_, *fileOn_, *noWait_, *freeOn_;
  QPlainTextEdit* free_;
  QPushButton* fileBrowse_ = nullptr;
};

}  // namespace designer
