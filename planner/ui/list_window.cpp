/*
 * Shows schedule entries as a table, for a date list or a plain list. SetRows stores the row set
 * and passes its rows to ScheduleListModel, which words the cells through ColumnText. Selection is
 * translated between view keys and rows by Selected and SelectEntry, and a change of it is
 * reported through on_selection.
 */
#include "planner/ui/list_window.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableView>
#include <QVBoxLayout>

namespace planner {

QVariant ScheduleListModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
  return QString::fromUtf8(ColumnTitle(section));
}

bool ScheduleListModel::SameValue(const ScheduleListRow& a, const ScheduleListRow& b) const {
  // The cheap fields are compared first, so the whole entry is compared just when they agree.
  if (a.other_user != b.other_user || a.status != b.status || a.type != b.type || a.time != b.time) return false;
  return a.entry == b.entry;
}

QVariant ScheduleListModel::Cell(const ScheduleListRow& r, int column, int role) const {
  if (role == Qt::DisplayRole) return QString::fromStdString(ColumnText(r, column, time_priority_));
  // Rows of another user are drawn in grey; other rows return no colour and keep the view's
  // default.
  if (role == Qt::ForegroundRole && r.other_user) return QColor(Qt::gray);
  return {};
}

ListWindow::ListWindow(bool date_list, std::uint32_t date, QWidget* parent)
    : QWidget(parent), date_list_(date_list), date_(date) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  model_ = new ScheduleListModel(date_list, this);
  view_ = new QTableView(this);
  view_->setModel(model_);
  view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view_->verticalHeader()->hide();
  view_->setShowGrid(false);
  view_->setWordWrap(false);
  view_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
  const int cw = fontMetrics().horizontalAdvance('0');
  // Column widths are counted in characters plus one for spacing: a width of 10 with digits 7
  // pixels wide gives 77 pixels.
  for (int c = 0; c < model_->columnCount(); ++c) view_->setColumnWidth(c, (ColumnWidth(c) + 1) * cw);
  new platform::gui::KeepSelection(view_);
  layout->addWidget(view_);
  connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    // Tested when the signal arrives, so the callback may be set after construction or left empty.
    if (on_selection) on_selection();
  });
}

void ListWindow::SetRows(RowSet rows, bool time_priority) {
  // The time priority goes in before the rows because Cell reads it when wording them.
  model_->SetTimePriority(time_priority);
  rows_ = std::move(rows);
  model_->Refresh(rows_.rows);
}

std::vector<ScheduleListRow> ListWindow::Selected() const {
  std::vector<ScheduleListRow> out;
  const std::vector<platform::gui::RowKey> keys = platform::gui::SelectedKeys(view_);
  // Walking the model's rows gives the result in list order, whatever order the keys come in.
  for (const auto& r : model_->rows())
    if (std::find(keys.begin(), keys.end(), r.Key()) != keys.end()) out.push_back(r);
  return out;
}

void ListWindow::SelectEntry(std::uint32_t entry) {
  // Several rows can carry the same entry number under different keys, so the matches are all
  // collected and selected together.
  std::vector<platform::gui::RowKey> keys;
  for (const auto& r : model_->rows())
    if (r.entry.number == entry) keys.push_back(r.Key());
  platform::gui::SelectKeys(view_, keys);
}

}  // namespace planner
