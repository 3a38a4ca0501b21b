/*
 * Lists event starts in a table and lets callers read or set the selection by event number.
 * SetRows hands the rows to EventListModel, whose Cell turns a row into the text of a column on
 * demand. Selected and Select go through row keys, which are the event numbers, and not through
 * table positions.
 */
#include "planner/ui/event_window.h"

#include <QHeaderView>
#include <QTableView>
#include <QVBoxLayout>

#include "planner/core/schedule_rows.h"
#include "plansvc/csv/csv_fields.h"

namespace planner {

QVariant EventListModel::headerData(int section, Qt::Orientation o, int role) const {
  // The titles follow the column numbers in Cell; a new column needs a title, a case there, and
  // the 8 here and in columnCount raised together.
  static const char* const kTitles[] = {"番号", "状態", "イベント起動ID", "業務名", "ジョブ名", "キュー名", "開始日", "終了日"};
  if (o != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= 8) return {};
  return QString::fromUtf8(kTitles[section]);
}

QVariant EventListModel::Cell(const tvcsv::EventStartRow& r, int column, int role) const {
  if (role != Qt::DisplayRole) return {};
  auto q = [](const std::string& s) { return QString::fromStdString(Utf8(s)); };
  switch (column) {
    // Padded to four digits: 7 shows as 0007.
    case 0: return QString::asprintf("%04u", r.number);
    case 1: return r.enabled ? "有効" : "無効";
    case 2: {
      QStringList ids;
      for (const auto& id : r.ids) ids << q(id);
      return ids.join(' ');
    }
    case 3: return q(r.title);
    case 4: return q(r.path);
    case 5: return q(r.queue);
    case 6: return r.begin ? QString::fromStdString(tvcsv::FormatDate(r.begin)) : QString();
    // An end of 0 means no limit and is spelled out, while a begin of 0 leaves its cell empty.
    case 7: return r.end ? QString::fromStdString(tvcsv::FormatDate(r.end)) : QString("無期限");
    default: return {};
  }
}

EventWindow::EventWindow(QWidget* parent) : QWidget(parent) {
  setWindowTitle("イベント起動一覧");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  model_ = new EventListModel(this);
  view_ = new QTableView(this);
  view_->setModel(model_);
  view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  view_->verticalHeader()->hide();
  view_->setShowGrid(false);
  new platform::gui::KeepSelection(view_);
  layout->addWidget(view_);
}

void EventWindow::SetRows(std::vector<tvcsv::EventStartRow> rows) { model_->Refresh(std::move(rows)); }

std::vector<tvcsv::EventStartRow> EventWindow::Selected() const {
  std::vector<tvcsv::EventStartRow> out;
  // Keys the model no longer finds are skipped. The rows are copied, so the result stays usable
  // after the next SetRows.
  for (auto key : platform::gui::SelectedKeys(view_))
    if (const auto* r = model_->Find(key)) out.push_back(*r);
  return out;
}

void EventWindow::Select(std::uint32_t number) { platform::gui::SelectKeys(view_, {number}); }

}  // namespace planner
