#pragma once

#include <QDialog>

#include "gui/tvmonitor/core/submit_form.h"
#include "platform/gui/effects.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace monitor {

// The detail settings "詳細設定" of a submission.
class SubmitDetailDialog : public QDialog {
  Q_OBJECT
 public:
  SubmitDetailDialog(platform::gui::Effects& effects, QWidget* parent, SubmitDetail* block);
  void setAppend(bool on);
  // "設定": 0 and the block written, or the message shown (-1: the file
  // name has no faithful CP932 form).
  int Confirm();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  platform::gui::Effects& effects_;
  SubmitDetail* block_;
  QComboBox* priority_ = nullptr;
  QCheckBox* keep_ = nullptr;
  QLineEdit* file_ = nullptr;
  QWidget* overwrite_ = nullptr;
  QWidget* append_ = nullptr;
  QCheckBox* limit_ = nullptr;
  QLineEdit* hours_ = nullptr;
  QLineEdit* minutes_ = nullptr;
  QComboBox* method_ = nullptr;
  QWidget* arrows_ = nullptr;
  bool on_minutes_ = true;
};

}  // namespace monitor
