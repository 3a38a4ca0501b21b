#pragma once

#include <QDialog>
#include <QPoint>
#include <QStringList>

#include "gui/tvmonitor/core/columns.h"

namespace monitor {

// The legend of the job list's row marks "ジョブタイプアイコン" (dialog
// 157) and the job queue guide "ジョブキューガイド" (dialog 159), shown
// with their top-left corner at a screen point.
class LegendDialog : public QDialog {
  Q_OBJECT
 public:
  LegendDialog(QWidget* parent, ListType type, QPoint at);
  QStringList texts() const;
};

}  // namespace monitor
