// The monitor's child windows as objects that know their kind (monitor,
// detail, search result, Gantt chart, hidden-job list), their list type,
// their creation time (their identity in the layout files), their source
// window and how they are written into the layout files.
#pragma once

#include <functional>
#include <vector>

#include <QMdiSubWindow>
#include <QPointer>

#include "gui/tvmonitor/core/layout_files.h"
#include "gui/tvmonitor/core/search.h"
#include "gui/tvmonitor/ui/windows/list_view.h"
#include "platform/gui/row_model.h"

namespace monitor {

enum class WindowKind { kMonitor = 1, kDetail = 2, kSearch = 3, kGantt = 4, kHidden = 5 };

class ChildWindow : public QMdiSubWindow {
  Q_OBJECT
 public:
  ChildWindow(WindowKind kind, ListType type, DWORD created);
  WindowKind kind() const { return kind_; }
  ListType type() const { return type_; }
  DWORD created() const { return created_; }
  void set_created(DWORD t) { created_ = t; }
  // The placement of the layout records: the normal rectangle and the
  // state (minimised, maximised).
  Placement Place() const;
  void PlaceAt(const Placement& p);
  // The monitor windows never close; the hidden-job list hides instead
  // while the hidden-job mode is wanted.
  bool hide_on_close = false;
  // Called when the window is about to close for good (its dependents
  // are handed over or closed then, while it still exists).
  std::function<void(ChildWindow*)> on_closing;
  // Called first when the window is closed or hidden by the user (the
  // focus goes elsewhere then).
  std::function<void(ChildWindow*)> on_leaving;

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  WindowKind kind_;
  ListType type_;
  DWORD created_;
};

// A list window: a subset of the jobs or the queued jobs (filter) in the
// list type's column set (columns), drawn by its view.
class ListWindow : public ChildWindow {
  Q_OBJECT
 public:
  ListWindow(WindowKind kind, ListType type, DWORD created, QAbstractItemModel* rows, const UpdateLook* look,
             const ColumnSet& set);
  ListView* view() const { return view_; }
  platform::gui::RowFilter* filter() const { return filter_; }
  platform::gui::ColumnSet* columns() const { return columns_; }
  void SetColumns(const ColumnSet& set);
  // The keys of the rows the window lists, in its order.
  std::vector<platform::gui::RowKey> Keys() const;

  // Detail windows: the job whose started jobs are listed.
  JobEntry parent;
  // Search results: the running number, the window searched (null: the
  // monitor window of the type) and the conditions applied in order.
  int number = 0;
  QPointer<ListWindow> source;
  std::vector<SearchCondition> conditions;

  DetailLayout DetailRecord() const { return {Place(), created(), parent}; }
  SearchLayout SearchRecord() const;

 private:
  ListView* view_;
  platform::gui::RowFilter* filter_;
  platform::gui::ColumnSet* columns_;
};

}  // namespace monitor
