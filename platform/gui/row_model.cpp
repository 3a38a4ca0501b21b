/*
 * Feeds table views from row-based models and keeps their selection by row key. A source model may
 * pass through RowFilter, which drops rows, and then ColumnSet, which picks and orders columns but
 * leaves row numbers alone. ColumnSet forwards its source's signals, so each begin step must meet
 * its matching end step. The selection functions read keys through KeyRole from whatever model the
 * view shows, and KeepSelection uses keys to carry selection and current cell across a model
 * reset, which invalidates every index.
 */
#include "platform/gui/row_model.h"

#include <algorithm>
#include <unordered_set>

#include <QAbstractItemView>
#include <QItemSelectionModel>

namespace platform::gui {

// Joins neighbouring changed rows so that each run costs one signal. With flags {0,1,1,0,1}, a
// negative column and four columns it emits rows 1 to 2 and then row 4, each over columns 0 to 3.
void RowModelBase::ReportChanged(const std::vector<char>& changed, int column) {
  const int first_column = column < 0 ? 0 : column;
  const int last_column = column < 0 ? std::max(0, columnCount() - 1) : column;
  for (std::size_t i = 0; i < changed.size();) {
    if (!changed[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < changed.size() && changed[j]) ++j;
    // j stands one past the run, so the last changed row is j - 1.
    emit dataChanged(index(static_cast<int>(i), first_column), index(static_cast<int>(j - 1), last_column));
    i = j;
  }
}

// ---- RowFilter ------------------------------------------------------------------

RowFilter::RowFilter(QObject* parent) : QSortFilterProxyModel(parent) { setDynamicSortFilter(true); }

void RowFilter::SetPredicate(Predicate p) {
  accept_ = std::move(p);
  invalidateFilter();
}

// Needed when the data behind the predicate changes without a signal from the source: the proxy
// cannot notice that by itself.
void RowFilter::Refilter() { invalidateFilter(); }

bool RowFilter::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const {
  if (source_parent.isValid()) return false;
  // The predicate receives the source's row number, not the filtered one. Without a predicate
  // every top-level row passes.
  return !accept_ || accept_(source_row);
}

// ---- ColumnSet ------------------------------------------------------------------

ColumnSet::ColumnSet(QObject* parent) : QAbstractProxyModel(parent) {}

// Gives -1 for a column that is not shown. If a source column is listed twice, the first position
// is found.
int ColumnSet::ProxyColumn(int source_column) const {
  const auto it = std::find(columns_.begin(), columns_.end(), source_column);
  return it == columns_.end() ? -1 : static_cast<int>(it - columns_.begin());
}

void ColumnSet::setSourceModel(QAbstractItemModel* source) {
  beginResetModel();
  // The old source must stop driving this proxy before the new one is linked, or its row signals
  // would be forwarded as if they were the new source's.
  for (const auto& c : links_) disconnect(c);
  links_.clear();
  QAbstractProxyModel::setSourceModel(source);
  source_ = source;
  if (source) {
    using M = QAbstractItemModel;
    links_ = {
        connect(source, &QObject::destroyed, this, [this] { source_ = nullptr; }),
        connect(source, &M::rowsAboutToBeInserted, this,
                [this](const QModelIndex& p, int a, int b) {
                  // Rows map one to one, so the numbers pass unchanged. Child rows are ignored
                  // here and in the matching end handler alike, which keeps the begin and end
                  // calls paired.
                  if (!p.isValid()) beginInsertRows({}, a, b);
                }),
        connect(source, &M::rowsInserted, this,
                [this](const QModelIndex& p, int, int) {
                  if (!p.isValid()) endInsertRows();
                }),
        connect(source, &M::rowsAboutToBeRemoved, this,
                [this](const QModelIndex& p, int a, int b) {
                  if (!p.isValid()) beginRemoveRows({}, a, b);
                }),
        connect(source, &M::rowsRemoved, this,
                [this](const QModelIndex& p, int, int) {
                  if (!p.isValid()) endRemoveRows();
                }),
        connect(source, &M::rowsAboutToBeMoved, this,
                [this](const QModelIndex& p, int a, int b, const QModelIndex& d, int at) {
                  if (!p.isValid() && !d.isValid()) beginMoveRows({}, a, b, {}, at);
                }),
        connect(source, &M::rowsMoved, this,
                [this](const QModelIndex& p, int, int, const QModelIndex& d, int) {
                  if (!p.isValid() && !d.isValid()) endMoveRows();
                }),
        connect(source, &M::dataChanged, this,
                [this](const QModelIndex& tl, const QModelIndex& br, const QList<int>& roles) {
                  if (tl.parent().isValid() || columns_.empty()) return;
                  // Neighbouring source columns can lie apart here, so the full width is reported.
                  // With columns_ {4, 0, 2}, a change in source columns 0 to 2 touches positions 1
                  // and 2, and 0 to 2 is announced.
                  emit dataChanged(index(tl.row(), 0), index(br.row(), static_cast<int>(columns_.size()) - 1), roles);
                }),
        connect(source, &M::headerDataChanged, this,
                [this](Qt::Orientation o, int a, int b) {
                  if (o == Qt::Vertical) {
                    emit headerDataChanged(o, a, b);
                  } else if (!columns_.empty()) {
                    emit headerDataChanged(o, 0, static_cast<int>(columns_.size()) - 1);
                  }
                }),
        connect(source, &M::layoutAboutToBeChanged, this,
                [this] {
                  emit layoutAboutToBeChanged();
                  // Taken after the signal, so that persistent indexes which listeners create in
                  // response are included. Each one is stored at the same position as its source
                  // index, to be mapped back once the layout has changed.
                  layout_proxy_ = persistentIndexList();
                  layout_source_.clear();
                  for (const QModelIndex& i : std::as_const(layout_proxy_)) layout_source_ << mapToSource(i);
                }),
        connect(source, &M::layoutChanged, this,
                [this] {
                  for (int i = 0; i < layout_proxy_.size(); ++i)
                    changePersistentIndex(layout_proxy_[i], mapFromSource(layout_source_[i]));
                  layout_proxy_.clear();
                  layout_source_.clear();
                  emit layoutChanged();
                }),
        connect(source, &M::modelAboutToBeReset, this, [this] { beginResetModel(); }),
        connect(source, &M::modelReset, this, [this] { endResetModel(); }),
        // A change of the source's columns changes the mapping: start over.
        connect(source, &M::columnsAboutToBeInserted, this, [this] { beginResetModel(); }),
        connect(source, &M::columnsInserted, this, [this] { endResetModel(); }),
        connect(source, &M::columnsAboutToBeRemoved, this, [this] { beginResetModel(); }),
        connect(source, &M::columnsRemoved, this, [this] { endResetModel(); }),
    };
    // LearnRowFlags looks through a filter at the model behind it, so the answer must be worked
    // out again when the filter gets another source.
    if (auto* filter = qobject_cast<QAbstractProxyModel*>(source))
      links_.push_back(connect(filter, &QAbstractProxyModel::sourceModelChanged, this, [this] { LearnRowFlags(); }));
  }
  LearnRowFlags();
  endResetModel();
}

// Decides once whether flags() may use the fixed row flags, which spares a mapping and a source
// call per cell. It looks through one RowFilter at most; with no source the casts give null and
// the result is false.
void ColumnSet::LearnRowFlags() {
  const QAbstractItemModel* rows = source_;
  if (const auto* filter = dynamic_cast<const RowFilter*>(rows)) rows = filter->sourceModel();
  row_flags_ = dynamic_cast<const RowModelBase*>(rows) != nullptr;
}

Qt::ItemFlags ColumnSet::flags(const QModelIndex& index) const {
  if (!source_) return Qt::ItemFlags();
  if (!index.isValid()) return source_->flags(QModelIndex());
  if (row_flags_) return RowModelBase::RowFlags();
  return source_->flags(mapToSource(index)) | Qt::ItemNeverHasChildren;
}

void ColumnSet::SetColumns(std::vector<int> source_columns) {
  // New columns change what every existing index means, so views have to start over.
  beginResetModel();
  columns_ = std::move(source_columns);
  endResetModel();
}

QModelIndex ColumnSet::index(int row, int column, const QModelIndex& parent) const {
  if (parent.isValid() || row < 0 || column < 0 || row >= rowCount() || column >= columnCount()) return {};
  // The index carries just row and column, with no pointer; mapToSource needs nothing more.
  return createIndex(row, column);
}

QModelIndex ColumnSet::parent(const QModelIndex&) const { return {}; }

int ColumnSet::rowCount(const QModelIndex& parent) const {
  return parent.isValid() || !source_ ? 0 : source_->rowCount();
}

int ColumnSet::columnCount(const QModelIndex& parent) const {
  return parent.isValid() || !source_ ? 0 : static_cast<int>(columns_.size());
}

QModelIndex ColumnSet::mapToSource(const QModelIndex& proxy) const {
  // The column is checked because an index made before SetColumns may lie past a now shorter list.
  if (!proxy.isValid() || !source_ || proxy.column() >= columnCount()) return {};
  return source_->index(proxy.row(), columns_[static_cast<std::size_t>(proxy.column())]);
}

QModelIndex ColumnSet::mapFromSource(const QModelIndex& source) const {
  if (!source.isValid() || source.parent().isValid()) return {};
  const int c = ProxyColumn(source.column());
  // A source cell whose column is not shown has no counterpart and maps to an invalid index.
  return c < 0 ? QModelIndex() : index(source.row(), c);
}

QVariant ColumnSet::headerData(int section, Qt::Orientation o, int role) const {
  if (!source_) return {};
  if (o == Qt::Vertical) return source_->headerData(section, o, role);
  if (section < 0 || section >= columnCount()) return {};
  return source_->headerData(columns_[static_cast<std::size_t>(section)], o, role);
}

// In a flat table the starting index does not matter, so the target cell is built directly.
QModelIndex ColumnSet::sibling(int row, int column, const QModelIndex&) const { return index(row, column); }

bool ColumnSet::hasChildren(const QModelIndex& parent) const { return !parent.isValid() && rowCount() > 0; }

// ---- selection by key -------------------------------------------------------------

std::vector<RowKey> SelectedKeys(const QAbstractItemView* view) {
  std::vector<RowKey> out;
  if (!view || !view->selectionModel()) return out;
  // selectedRows counts only fully selected rows and promises no order, hence the sort into view
  // order.
  QModelIndexList rows = view->selectionModel()->selectedRows();
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  for (const QModelIndex& i : rows) out.push_back(i.data(KeyRole).toULongLong());
  return out;
}

// The key is written only when the result is true; otherwise the caller's value stays as it was.
bool CurrentKey(const QAbstractItemView* view, RowKey* key) {
  if (!view || !view->currentIndex().isValid()) return false;
  *key = view->currentIndex().data(KeyRole).toULongLong();
  return true;
}

// The view must not be null. Unknown keys are skipped and repeated ones do no harm; if none is
// found the present selection stays and the result is false.
bool SelectKeys(QAbstractItemView* view, const std::vector<RowKey>& keys) {
  QAbstractItemModel* m = view->model();
  if (!m || !view->selectionModel() || m->columnCount() == 0) return false;
  const std::unordered_set<RowKey> wanted(keys.begin(), keys.end());
  QItemSelection sel;
  QModelIndex first;
  for (int r = 0; r < m->rowCount(); ++r) {
    const QModelIndex i = m->index(r, 0);
    if (wanted.count(i.data(KeyRole).toULongLong()) == 0) continue;
    sel.select(i, m->index(r, m->columnCount() - 1));
    // The topmost match becomes current, whatever the order of the keys: for keys {9, 4} over rows
    // 4, 7, 9 it is the row with key 4.
    if (!first.isValid()) first = i;
  }
  if (!first.isValid()) return false;
  view->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  // NoUpdate moves the current cell without reducing the selection just made to that cell.
  view->selectionModel()->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
  return true;
}

// Binds to the model the view has at this moment, so the model must be set first. Slots run in the
// order they were connected, so those the view connected when it took the model act on the reset
// before Restore does.
KeepSelection::KeepSelection(QAbstractItemView* view) : QObject(view), view_(view) {
  if (QAbstractItemModel* m = view->model()) {
    connect(m, &QAbstractItemModel::modelAboutToBeReset, this, [this] { Save(); });
    connect(m, &QAbstractItemModel::modelReset, this, [this] { Restore(); });
  }
}

void KeepSelection::Save() {
  selected_ = SelectedKeys(view_);
  have_current_ = CurrentKey(view_, &current_);
  current_column_ = have_current_ ? view_->currentIndex().column() : 0;
}

// Selection and current cell are restored independently: a row that is gone is dropped from
// either, and the current row need not be a selected one.
void KeepSelection::Restore() {
  QAbstractItemModel* m = view_->model();
  if (!m || !view_->selectionModel()) return;
  const std::unordered_set<RowKey> wanted(selected_.begin(), selected_.end());
  QItemSelection sel;
  QModelIndex current;
  const int columns = m->columnCount();
  for (int r = 0; r < m->rowCount() && columns > 0; ++r) {
    const QModelIndex i = m->index(r, 0);
    const RowKey k = i.data(KeyRole).toULongLong();
    if (wanted.count(k) != 0) sel.select(i, m->index(r, columns - 1));
    // have_current_ is tested first because current_ means nothing without it. The column is
    // clamped to the new width: column 5 in a model of three columns becomes 2.
    if (have_current_ && k == current_) current = m->index(r, std::min(current_column_, columns - 1));
  }
  if (!sel.isEmpty()) view_->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
  if (current.isValid()) view_->selectionModel()->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
}

}  // namespace platform::gui
