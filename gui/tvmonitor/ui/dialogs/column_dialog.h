#pragma once

#include <QDialog>

#include "gui/tvmonitor/ui/dialogs/column_width_dialog.h"

#include "gui/tvmonitor/core/columns.h"
#include "platform/gui/effects.h"

class QListWidget;

namespace monitor {

// Column choice "表示項目設定 - ..." (dialog 141).
class ColumnDialog : public QDialog {
  Q_OBJECT
 public:
  ColumnDialog(platform::gui::Effects& effects, QWidget* parent, ListType type, ColumnSet set);
  void Add();
  void Remove();
  // Changes the width of the selected shown column (false: not resizable).
  bool SetWidth(int width);
  // "設定": false while no column is shown.
  bool Confirm();
  const ColumnSet& result() const { return result_; }

 private:
  platform::gui::Effects& effects_;
  void Fill(QListWidget* list, int kind, int width);
  ListType type_;
  ColumnSet result_;
  QListWidget* hidden_ = nullptr;
  QListWidget* shown_ = nullptr;
};

}  // namespace monitor
