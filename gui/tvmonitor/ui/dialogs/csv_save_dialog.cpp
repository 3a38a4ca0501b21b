/*
 * Extends Qt's file dialog for saving with a pair of radio buttons that choose the columns to
 * export. It only collects the choices: after it is accepted, the caller reads file() and
 * allColumns(), and has to ask about overwriting and write the file itself.
 */
#include "gui/tvmonitor/ui/dialogs/csv_save_dialog.h"

#include <cstdio>
#include <ctime>

#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>

#include "gui/tvmonitor/ui/dialogs/dialog_support.h"

namespace monitor {

CsvSaveDialog::CsvSaveDialog(QWidget* parent) : QFileDialog(parent) {
  // Qt's own dialog, so that the choice of columns sits in it.
  setOption(QFileDialog::DontUseNativeDialog);
  setWindowTitle(Ux("ＣＳＶ形式で保存"));
  setAcceptMode(QFileDialog::AcceptSave);
  setFileMode(QFileDialog::AnyFile);
  setNameFilters({Ux("CSVﾌｧｲﾙ(*.csv)"), Ux("全てのﾌｧｲﾙ(*.*)")});
  selectNameFilter(Ux("CSVﾌｧｲﾙ(*.csv)"));
  setDefaultSuffix("csv");
  // The overwrite question is the monitor's own message 404.
  setOption(QFileDialog::DontConfirmOverwrite);
  auto* row = new QHBoxLayout;
  auto* label = new QLabel(Ux("出力項目(&C):"), this);
  // The two buttons share a parent, which makes them exclude each other without a button group.
  shown_only_ = new QRadioButton(Ux("表示のみ"), this);
  all_ = new QRadioButton(Ux("すべて"), this);
  label->setBuddy(shown_only_);
  shown_only_->setChecked(true);
  row->addWidget(label);
  row->addWidget(shown_only_);
  row->addWidget(all_);
  row->addStretch(1);
  // The row goes below the last one of Qt's grid and spans its full width; a layout of another
  // type just gets it appended.
  if (auto* grid = qobject_cast<QGridLayout*>(layout()))
    grid->addLayout(row, grid->rowCount(), 0, 1, grid->columnCount());
  else if (layout()) layout()->addItem(row);
  gui::CenterOnScreen(this);
}

QString CsvSaveDialog::file() const {
  const QStringList f = selectedFiles();
  return f.isEmpty() ? QString() : f.front();
}

bool CsvSaveDialog::allColumns() const { return all_->isChecked(); }

}  // namespace monitor
