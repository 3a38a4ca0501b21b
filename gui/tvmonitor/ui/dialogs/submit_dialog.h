#pragma once

#include <QDialog>

#include "gui/tvmonitor/ui/dialogs/submit_detail_dialog.h"

#include "gui/tvmonitor/core/monitor_session.h"
#include "gui/tvmonitor/core/submit_form.h"
#include "platform/gui/effects.h"

class QLineEdit;
class QPushButton;

namespace monitor {

// The submission dialog "ジョブ投入". submit sends the job and reports the
// answer through answered().
class SubmitDialog : public QDialog {
  Q_OBJECT
 public:
  SubmitDialog(platform::gui::Effects& effects, QWidget* parent, SubmitSettings settings, const SubmitPrefill* prefill);
  // The five fields as typed (CP932), and set as a user types them.
  SubmitFields fields() const;
  void setFields(const SubmitFields& f);
  SubmitDetail& detail() { return detail_; }
  // "実行": builds the request; false (and the message shown) when invalid.
  bool Execute();
  void Clear();
  // Fills job name, business name and run folder from a file's path.
  void FillFromFile(const QString& path);
  // A file chosen from a list put into the parameters in place of their
  // selection (or at the caret), cut to 255 bytes: what the right button
  // does in the focused parameters field.
  void InsertParameterFile();
  // The service's answer (accepted or refused) closes the dialog.
  void Answered(bool accepted);
  const SubmitBuild& built() const { return built_; }

 signals:
  void submit(monitor::Submission job);

 private:
  platform::gui::Effects& effects_;
  SubmitSettings settings_;
  SubmitDetail detail_;
  SubmitBuild built_;
  QLineEdit* business_ = nullptr;
  QLineEdit* job_ = nullptr;
  QLineEdit* parameters_ = nullptr;
  QLineEdit* run_dir_ = nullptr;
  QLineEdit* queue_ = nullptr;
  QPushButton* ok_ = nullptr;
};

}  // namespace monitor
