/*
 * Shows a chain of search conditions as read-only lines of text in a fixed-pitch list, with one
 * button that closes it. The lines are made once in the constructor, so later changes to the chain
 * do not appear.
 */
#include "gui/tvmonitor/ui/dialogs/condition_dialog.h"

#include <cstdio>
#include <ctime>

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/tvmonitor/core/search_form.h"
#include "gui/tvmonitor/ui/dialogs/dialog_support.h"

namespace monitor {

ConditionDialog::ConditionDialog(QWidget* parent, const QString& title, ListType type,
                                 const std::vector<SearchCondition>& chain)
    : QDialog(parent) {
  setWindowTitle(U("検索条件"));
  auto* v = new QVBoxLayout(this);
  // A long title is cut to 100 characters, as the label would otherwise widen the dialog.
  v->addWidget(new QLabel(title.left(100), this));
  list_ = new QListWidget(this);
  list_->setFont(Fixed());
  list_->setMinimumSize(520, 240);
  v->addWidget(list_);
  for (const SearchCondition& c : chain)
    for (const std::string& line : ConditionLines(c, type)) list_->addItem(Cp(line));
  auto* row = new QHBoxLayout;
  v->addLayout(row);
  QPushButton* close = Button(this, row, "閉じる");
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

QStringList ConditionDialog::lines() const {
  QStringList out;
  for (int i = 0; i < list_->count(); ++i) out << list_->item(i)->text();
  return out;
}

}  // namespace monitor
