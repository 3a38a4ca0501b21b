/*
 * Declares the receiving window, which keeps its progress state apart from the widgets that draw
 * it.
 */
#pragma once

#include <QDialog>

#include "gui/tvmonitor/core/dialog_forms.h"

class QLabel;
class QProgressBar;

namespace monitor {

// "ジョブ情報受信": shown while the first cycle after connecting arrives.
class ReceiveDialog : public QDialog {
  Q_OBJECT
 public:
  ReceiveDialog(QWidget* parent, bool bar, unsigned long max_jobs);
  void Update(int what, long count);
  // Changes the progress object alone; the label and the bar follow at the next Update.
  void SetMaximum(unsigned long max_jobs) { progress_.set_maximum(max_jobs); }
  QString text() const;
  int position() const { return progress_.position(); }
 signals:
  void cancelled();

 private:
  ReceiveProgress progress_;
  QLabel* text_ = nullptr;
  QProgressBar* bar_ = nullptr;
};

}  // namespace monitor
