// The event-start window ("イベント起動一覧"), three panes side by side:
// the identifiers in use; the event starts that react to the selected
// identifier (business name with its switch as an icon, date and time of
// the last start, number); the identifiers of the selected event start,
// the one that started it last with that event's message. The panes keep
// their selections across a reload (by identifier, then by row).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QWidget>

#include "libs/plancsv/event_csv.h"

class QTreeWidget;

namespace planner {

class EventWindow : public QWidget {
 public:
  explicit EventWindow(QWidget* parent = nullptr);
  // last: each event start's last start, in the order of rows (may be
  // empty).
  void SetRows(std::vector<tvcsv::EventStartRow> rows, std::vector<tvcsv::EventLastStart> last = {});
  const std::vector<tvcsv::EventStartRow>& rows() const { return rows_; }
  // The event start selected in the second pane.
  std::vector<tvcsv::EventStartRow> Selected() const;
  void Select(std::uint32_t number);
  // The first pane's identifier.
  void SelectId(const std::string& id);
  const std::string& selected_id() const { return id_; }
  // The second pane was the one used last (a registration then starts as
  // a copy of its event start).
  bool jobs_pane_active() const { return jobs_active_; }
  QTreeWidget* ids_pane() const { return ids_; }
  QTreeWidget* jobs_pane() const { return jobs_; }
  QTreeWidget* detail_pane() const { return detail_; }
  // A double click on an event start (its reference), Delete there, and a
  // double click or Enter on an identifier of the third pane (sending that
  // event).
  // A double click on an event start's switch icon switches it.
  std::function<void(std::uint32_t number)> on_refer, on_delete, on_switch;
  std::function<void(const std::string& id)> on_send;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FillIds();
  void FillJobs();
  void FillDetail();
  const tvcsv::EventStartRow* Current() const;

  std::vector<tvcsv::EventStartRow> rows_;
  std::vector<tvcsv::EventLastStart> last_;
  std::string id_;            // the selected identifier
  std::uint32_t number_ = 0;  // the selected event start
  int job_row_ = -1;          // its row, kept when it is gone after a reload
  QTreeWidget *ids_, *jobs_, *detail_;
  bool filling_ = false, jobs_active_ = false;
};

}  // namespace planner
