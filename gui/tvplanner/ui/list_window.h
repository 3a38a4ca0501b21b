// A schedule list window: the registered entries ("全登録一覧") or the runs
// of one date ("指定日一覧"), one row per entry or run, with the columns of
// the rows' texts; selection kept by key across reloads.
#pragma once

#include <functional>
#include <vector>

#include <QWidget>

#include "gui/tvplanner/core/schedule_rows.h"
#include "platform/gui/row_model.h"

class QLabel;
class QTableView;

namespace planner {

class ScheduleListModel : public platform::gui::RowModel<ScheduleListRow> {
 public:
  explicit ScheduleListModel(bool date_list, QObject* parent = nullptr) : RowModel(parent), date_list_(date_list) {}
  int columnCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : (date_list_ ? kColumnCount : kColumnCount - 1);
  }
  QVariant headerData(int section, Qt::Orientation o, int role) const override;
  void SetTimePriority(bool on) { time_priority_ = on; }

 protected:
  platform::gui::RowKey KeyOf(const ScheduleListRow& r) const override { return r.Key(); }
  bool SameValue(const ScheduleListRow& a, const ScheduleListRow& b) const override;
  QVariant Cell(const ScheduleListRow& r, int column, int role) const override;

 private:
  bool date_list_;
  bool time_priority_ = false;
};

class ListWindow : public QWidget {
 public:
  ListWindow(bool date_list, std::uint32_t date, QWidget* parent = nullptr);
  ~ListWindow() override;
  // The columns set to the shared widths (after a drag in any list).
  void FollowWidths();
  bool date_list() const { return date_list_; }
  std::uint32_t date() const { return date_; }
  // A date list moved to another date (the frame reloads it).
  void SetDate(std::uint32_t date) { date_ = date; }
  void SetRows(RowSet rows, bool time_priority);
  const RowSet& rows() const { return rows_; }
  // The selected rows, in list order.
  std::vector<ScheduleListRow> Selected() const;
  void SelectEntry(std::uint32_t entry);  // tests and the calendar window
  // The rows a print takes: after a Ctrl or Shift selection the selected
  // ones (however many), else every row; a plain click or a plain Up or
  // Down ends the multi-selection.
  std::vector<ScheduleListRow> PrintRows() const;
  QTableView* view() const { return view_; }
  ScheduleListModel* model() const { return model_; }
  std::function<void()> on_selection;
  // A double click or Space on a row (refer), Delete (delete), F9 (show
  // the calendar window), Tab and Shift+Tab (to the calendar window).
  enum ListCommand { kListRefer, kListDelete, kListShowCalendar, kListTabToCalendar, kListBacktabToCalendar };
  std::function<void(ListCommand)> on_command;
  // The text shown without rows ("" while rows are shown).
  QString empty_text() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool date_list_;
  std::uint32_t date_;
  RowSet rows_;
  ScheduleListModel* model_;
  QTableView* view_;
  QLabel* empty_;
  bool following_ = false;
  static std::vector<ListWindow*>& Open();
};

}  // namespace planner
