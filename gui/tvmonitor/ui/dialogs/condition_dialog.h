#pragma once

#include <QDialog>
#include <QStringList>
#include <vector>

#include "gui/tvmonitor/core/columns.h"
#include "gui/tvmonitor/core/search.h"

class QListWidget;

namespace monitor {

// Condition display "検索条件": the conditions of a search window and of
// the search windows it was made from.
class ConditionDialog : public QDialog {
  Q_OBJECT
 public:
  ConditionDialog(QWidget* parent, const QString& title, ListType type, const std::vector<SearchCondition>& chain);
  QStringList lines() const;

 private:
  QListWidget* list_ = nullptr;
};

}  // namespace monitor
