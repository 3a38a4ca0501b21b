#pragma once

#include <QFileDialog>

class QRadioButton;

namespace monitor {

// "ＣＳＶ形式で保存": the file of a CSV export ("CSVﾌｧｲﾙ(*.csv)" first, then
// "全てのﾌｧｲﾙ(*.*)"; extension "csv" by default) and what goes into it:
// "表示のみ" (the shown columns, selected at the start) or "すべて".
class CsvSaveDialog : public QFileDialog {
  Q_OBJECT
 public:
  explicit CsvSaveDialog(QWidget* parent);
  // The chosen file; empty when none.
  QString file() const;
  bool allColumns() const;

 private:
  QRadioButton *shown_only_ = nullptr, *all_ = nullptr;
};

}  // namespace monitor
