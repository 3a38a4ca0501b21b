/*
 * Gives the monitor's subwindows their closing and placement rules, and builds the chain behind a
 * list window: row model, filter, column set, view. Rows pass through the filter before the
 * columns are picked, so Keys can read the filter and ignore the column layout. Place and PlaceAt
 * share one record type, which lets a stored placement be applied again. closeEvent decides
 * whether a window refuses, hides or goes.
 */
#include "gui/tvmonitor/ui/windows/child_windows.h"

#include <QCloseEvent>
#include <QMdiArea>

#include "gui/tvmonitor/ui/windows/list_models.h"

namespace monitor {

ChildWindow::ChildWindow(WindowKind kind, ListType type, DWORD created) : kind_(kind), type_(type), created_(created) {
  if (kind == WindowKind::kMonitor) setWindowFlags(windowFlags() & ~Qt::WindowCloseButtonHint);
}

Placement ChildWindow::Place() const {
  const QRect r = normalGeometry().isValid() ? normalGeometry() : geometry();
  // A window behind a maximised active one is recorded as maximised too; minimised still takes
  // precedence below.
  const bool maximised =
      isMaximized() || (mdiArea() && mdiArea()->activeSubWindow() && mdiArea()->activeSubWindow()->isMaximized());
  return {isMinimized() ? kStateMinimised : maximised ? kStateMaximised : 0u, r.x(), r.y(), r.width(), r.height()};
}

void ChildWindow::PlaceAt(const Placement& p) {
  if (p.width > 0 && p.height > 0) setGeometry(p.left, p.top, p.width, p.height);
  if (p.state & kStateMinimised) showMinimized();
  else if (p.state & kStateMaximised) showMaximized();
}

void ChildWindow::closeEvent(QCloseEvent* e) {
  // Dropping the close button does not stop close() calls, so the event itself is refused here.
  if (kind_ == WindowKind::kMonitor) return e->ignore();
  // Runs before both the hiding and the closing path, while on_closing is reserved for a window
  // that really goes.
  if (on_leaving) on_leaving(this);
  if (hide_on_close) {
    hide();
    return e->ignore();
  }
  if (on_closing) on_closing(this);
  QMdiSubWindow::closeEvent(e);
}

ListWindow::ListWindow(WindowKind kind, ListType type, DWORD created, QAbstractItemModel* rows, const UpdateLook* look,
                       const ColumnSet& set)
    : ChildWindow(kind, type, created) {
  filter_ = new platform::gui::RowFilter(this);
  filter_->setSourceModel(rows);
  columns_ = new platform::gui::ColumnSet(this);
  columns_->setSourceModel(filter_);
  view_ = new ListView(type, look, this);
  view_->setModel(columns_);
  new platform::gui::KeepSelection(view_);
  setWidget(view_);
  SetColumns(set);
}

void ListWindow::SetColumns(const ColumnSet& set) {
  columns_->SetColumns(SourceColumns(set));
  view_->ApplyColumns(set);
}

std::vector<platform::gui::RowKey> ListWindow::Keys() const {
  std::vector<platform::gui::RowKey> out;
  const int n = filter_->rowCount();
  out.reserve(static_cast<std::size_t>(n));
  // A filter that lets every row through shows its source's rows in order:
  // the keys come from the source without the filter's mapping per row.
  const QAbstractItemModel* all = filter_->sourceModel();
  const QAbstractItemModel* rows = all && all->rowCount() == n ? all : filter_;
  for (int r = 0; r < n; ++r) out.push_back(rows->index(r, 0).data(platform::gui::KeyRole).toULongLong());
  return out;
}

SearchLayout ListWindow::SearchRecord() const {
  SearchLayout l;
  l.place = Place();
  l.created = created();
  l.source = source ? source->created() : 0;
  // A monitor window as source is written as 0, the same as no source.
  if (source && source->kind() == WindowKind::kMonitor) l.source = 0;
  l.conditions = conditions;
  return l;
}

}  // namespace monitor
