// The event-start list window: one row per event start (number, switch,
// identifiers, business name, job, queue, validity period).
#pragma once

#include <functional>
#include <vector>

#include <QWidget>

#include "plansvc/csv/event_csv.h"
#include "platform/gui/row_model.h"

class QTableView;

namespace planner {

// Supplies the column texts and the row identity; storing and refreshing the rows is left to
// RowModel.
class EventListModel : public platform::gui::RowModel<tvcsv::EventStartRow> {
 public:
  using RowModel::RowModel;
  // A valid parent means a cell, and cells in this flat table have no children.
  int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 8; }
  QVariant headerData(int section, Qt::Orientation o, int role) const override;

 protected:
  // The event number identifies a row, so two rows in one list must not share it.
  platform::gui::RowKey KeyOf(const tvcsv::EventStartRow& r) const override { return r.number; }
  bool SameValue(const tvcsv::EventStartRow& a, const tvcsv::EventStartRow& b) const override { return a == b; }
  QVariant Cell(const tvcsv::EventStartRow& r, int column, int role) const override;
};

// Wraps the model and its view; the constructor creates both, and the accessors rely on them from
// then on.
class EventWindow : public QWidget {
 public:
  explicit EventWindow(QWidget* parent = nullptr);
  void SetRows(std::vector<tvcsv::EventStartRow> rows);
  // Refers to the model's own rows, so copy them if they must outlast a SetRows.
  const std::vector<tvcsv::EventStartRow>& rows() const { return model_->rows(); }
  std::vector<tvcsv::EventStartRow> Selected() const;
  void Select(std::uint32_t number);
  QTableView* view() const { return view_; }

 private:
  EventListModel* model_;
  QTableView* view_;
};

}  // namespace planner
