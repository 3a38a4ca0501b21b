// Table models for the suite's lists, keyed by each row's identity (a job
// number, an entry number, a definition id):
// - RowModel<Row>: the rows of a list. Refresh() takes the new rows and
//   reports precisely what changed: rows whose key is gone are removed,
//   new keys inserted where they stand, rows whose value changed reported
//   as changed. Views keep their selection and current row through it.
//   Only StartOver() (the data starts over) or a new order of the kept
//   rows resets the model; KeepSelection then restores the selection by key.
// - RowFilter: a subset of the rows of its source (a detail window, a
//   search result) by a predicate, following the source's changes.
// - ColumnSet: the columns a list shows, in its order, out of the source's
//   catalogue of columns.
// The key of a row is in KeyRole of every index (qulonglong), through the
// proxies as well.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <unordered_map>
#include <vector>

#include <QAbstractTableModel>
#include <QPersistentModelIndex>
#include <QSortFilterProxyModel>

class QAbstractItemView;

namespace platform::gui {

using RowKey = std::uint64_t;
inline constexpr int KeyRole = Qt::UserRole;

// The capacity to give a vector of n rows that a RowModel will adopt: the
// model keeps the vector it is first given, so with room to spare the rows
// of later refreshes go in without moving every row to new memory on the
// GUI thread. The producer (a session's thread) reserves it.
inline std::size_t RowsWithRoom(std::size_t n) { return n + n / 4 + 64; }

// The non-template half of RowModel: the runs of rows it reports.
class RowModelBase : public QAbstractTableModel {
 public:
  using QAbstractTableModel::QAbstractTableModel;
  // Every row is selectable and enabled and never has children; the same
  // for all rows, so that a ColumnSet over the model (or over a RowFilter
  // of it) answers a view's question for each row without asking.
  static Qt::ItemFlags RowFlags() { return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren; }
  Qt::ItemFlags flags(const QModelIndex& index) const final { return index.isValid() ? RowFlags() : Qt::ItemFlags(); }
  // Above this many separate runs of inserted or removed rows a refresh
  // starts over instead (cheaper than many small moves; KeepSelection keeps
  // the selection through it).
  static constexpr int kMaxRuns = 64;

 protected:
  // Emits dataChanged for the rows flagged, in runs, over every column
  // (or over the one column given).
  void ReportChanged(const std::vector<char>& changed, int column = -1);
};

template <class Row>
class RowModel : public RowModelBase {
 public:
  using RowModelBase::RowModelBase;

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
    const Row& r = rows_[static_cast<std::size_t>(index.row())];
    if (role == KeyRole) return static_cast<qulonglong>(KeyOf(r));
    return Cell(r, index.column(), role);
  }

  const std::vector<Row>& rows() const { return rows_; }
  // Changes rows in place where update(row) says it changed one (returns
  // true), and reports them as changed in that column only: for a value
  // that moves on by itself between refreshes, such as a running time.
  template <class Update>
  void UpdateColumn(int column, Update update) {
    std::vector<char> changed(rows_.size(), 0);
    bool any = false;
    for (std::size_t i = 0; i < rows_.size(); ++i) any |= (changed[i] = update(rows_[i]) ? 1 : 0) != 0;
    if (any) ReportChanged(changed, column);
  }
  const Row& row(int r) const { return rows_[static_cast<std::size_t>(r)]; }
  // The row of a key; -1 when there is none.
  int RowOf(RowKey key) const {
    const auto it = where_.find(key);
    return it == where_.end() ? -1 : static_cast<int>(it->second);
  }
  const Row* Find(RowKey key) const {
    const int r = RowOf(key);
    return r < 0 ? nullptr : &rows_[static_cast<std::size_t>(r)];
  }

  // The rows anew; the changes are reported row by row. Keys are unique
  // within rows (a later duplicate is dropped). The first rows are adopted
  // as they come, capacity included (see RowsWithRoom).
  void Refresh(std::vector<Row> rows) {
    if (rows_.empty()) {
      // The first rows: one insert, nothing to compare.
      auto where = Dedupe(&rows);
      if (rows.empty()) return;
      beginInsertRows({}, 0, static_cast<int>(rows.size()) - 1);
      rows_ = std::move(rows);
      where_ = std::move(where);
      endInsertRows();
      return;
    }
    // Where each new row stands now (kNew: not shown yet), looked up in the
    // model's own index: no table of all the keys is built per refresh.
    // A later duplicate is dropped; the kept rows must keep their order.
    constexpr std::size_t kNew = static_cast<std::size_t>(-1);
    std::vector<std::size_t> from;
    from.reserve(rows.size());
    std::vector<char> kept(rows_.size(), 0);
    std::unordered_map<RowKey, char> new_keys;
    bool in_order = true;
    std::size_t last = 0, out = 0;
    bool any_kept = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const RowKey key = KeyOf(rows[i]);
      const auto it = where_.find(key);
      std::size_t at = kNew;
      if (it != where_.end()) {
        at = it->second;
        if (kept[at]) continue;
        kept[at] = 1;
        if (any_kept && at < last) in_order = false;
        last = at;
        any_kept = true;
      } else if (!new_keys.emplace(key, 1).second) {
        continue;
      }
      if (out != i) rows[out] = std::move(rows[i]);
      from.push_back(at);
      ++out;
    }
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(out), rows.end());
    if (!in_order) return Reset(std::move(rows));
    // Few runs of removed and inserted rows, or one reset.
    int runs = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) runs += !kept[i] && (i == 0 || kept[i - 1]);
    for (std::size_t i = 0; i < from.size(); ++i) runs += from[i] == kNew && (i == 0 || from[i - 1] != kNew);
    if (runs > kMaxRuns) return Reset(std::move(rows));
    RemoveGone(kept);
    InsertNew(rows, from);
    // Now the same keys in the same order: report the values that differ
    // (the inserted rows were moved in as they are).
    std::vector<char> changed(rows.size(), 0);
    bool any = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (from[i] == kNew || SameValue(rows_[i], rows[i])) continue;
      rows_[i] = std::move(rows[i]);
      changed[i] = 1;
      any = true;
    }
    if (any) ReportChanged(changed);
  }

  // The data starts over: one reset.
  void StartOver(std::vector<Row> rows) {
    Dedupe(&rows);
    Reset(std::move(rows));
  }

 protected:
  virtual RowKey KeyOf(const Row& r) const = 0;
  // True when nothing that the model shows (or hands out) differs.
  virtual bool SameValue(const Row& a, const Row& b) const = 0;
  virtual QVariant Cell(const Row& r, int column, int role) const = 0;

 private:
  // rows without duplicate keys.
  void Reset(std::vector<Row> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    Reindex(0);
    endResetModel();
  }
  // Drops the later duplicates of a key; the rows' index by key.
  std::unordered_map<RowKey, std::size_t> Dedupe(std::vector<Row>* rows) const {
    std::unordered_map<RowKey, std::size_t> where;
    where.reserve(rows->size());
    std::size_t out = 0;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      if (!where.emplace(KeyOf((*rows)[i]), out).second) continue;
      if (out != i) (*rows)[out] = std::move((*rows)[i]);
      ++out;
    }
    rows->erase(rows->begin() + static_cast<std::ptrdiff_t>(out), rows->end());
    return where;
  }
  void Reindex(std::size_t from) {
    if (from == 0) where_.clear();
    where_.reserve(rows_.size());
    for (std::size_t i = from; i < rows_.size(); ++i) where_[KeyOf(rows_[i])] = i;
  }
  // kept: per row shown, whether it stays.
  void RemoveGone(const std::vector<char>& kept) {
    for (std::size_t end = rows_.size(); end > 0;) {
      if (kept[end - 1]) {
        --end;
        continue;
      }
      std::size_t begin = end - 1;
      while (begin > 0 && !kept[begin - 1]) --begin;
      beginRemoveRows({}, static_cast<int>(begin), static_cast<int>(end - 1));
      for (std::size_t i = begin; i < end; ++i) where_.erase(KeyOf(rows_[i]));
      rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(begin), rows_.begin() + static_cast<std::ptrdiff_t>(end));
      // The index is right before anybody hears of the change (a proxy
      // looks rows up by key while it handles it).
      Reindex(begin);
      endRemoveRows();
      end = begin;
    }
  }
  // from: per new row, kNew (-1) when it is not shown yet.
  void InsertNew(std::vector<Row>& rows, const std::vector<std::size_t>& from) {
    // rows_ holds the kept rows in the new order; the new ones go in
    // between, run by run.
    constexpr std::size_t kNew = static_cast<std::size_t>(-1);
    std::size_t at = 0;
    for (std::size_t i = 0; i < rows.size();) {
      if (from[i] != kNew) {
        ++at;
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < rows.size() && from[j] == kNew) ++j;
      beginInsertRows({}, static_cast<int>(at), static_cast<int>(at + (j - i) - 1));
      rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at),
                   std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(i)),
                   std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(j)));
      Reindex(at);
      endInsertRows();
      at += j - i;
      i = j;
    }
  }

  std::vector<Row> rows_;
  std::unordered_map<RowKey, std::size_t> where_;
};

// The rows of its source for which the predicate holds, in source order.
// The predicate gets the source row; Refilter() after its rule changed.
class RowFilter : public QSortFilterProxyModel {
 public:
  using Predicate = std::function<bool(int source_row)>;
  explicit RowFilter(QObject* parent = nullptr);
  void SetPredicate(Predicate p);
  void Refilter();
  // The source's flags, as they are.
  Qt::ItemFlags flags(const QModelIndex& index) const final { return QSortFilterProxyModel::flags(index); }

 protected:
  bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

 private:
  Predicate accept_;
};

// The source's columns chosen and ordered by a list of source columns.
class ColumnSet : public QAbstractProxyModel {
 public:
  explicit ColumnSet(QObject* parent = nullptr);
  void setSourceModel(QAbstractItemModel* source) override;
  // The source columns shown, in order; a change resets the proxy.
  void SetColumns(std::vector<int> source_columns);
  const std::vector<int>& columns() const { return columns_; }

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QModelIndex mapToSource(const QModelIndex& proxy) const override;
  QModelIndex mapFromSource(const QModelIndex& source) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;
  QModelIndex sibling(int row, int column, const QModelIndex& idx) const override;
  bool hasChildren(const QModelIndex& parent = {}) const override;
  // A row never has children. A view's layout asks for the flags of every
  // row: over a RowModel, or a RowFilter of one, they are its RowFlags
  // without a lookup through the source.
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  int ProxyColumn(int source_column) const;
  // Whether the source's rows are a RowModel's (directly or through a
  // RowFilter); known again when a filter's source changes.
  void LearnRowFlags();
  bool row_flags_ = false;
  // sourceModel() without its property lookup: views ask for every row.
  QAbstractItemModel* source_ = nullptr;
  std::vector<int> columns_;
  std::vector<QMetaObject::Connection> links_;
  QModelIndexList layout_proxy_;
  QList<QPersistentModelIndex> layout_source_;
};

// Keeps a view's selection and current row by key across resets of its
// model (the incremental changes keep them by themselves).
class KeepSelection : public QObject {
 public:
  explicit KeepSelection(QAbstractItemView* view);

 private:
  void Save();
  void Restore();
  QAbstractItemView* view_;
  std::vector<RowKey> selected_;
  RowKey current_ = 0;
  bool have_current_ = false;
  int current_column_ = 0;
};

// The keys of a view's selected rows, in row order.
std::vector<RowKey> SelectedKeys(const QAbstractItemView* view);
// The key of a view's current row (false: none).
bool CurrentKey(const QAbstractItemView* view, RowKey* key);
// Selects the rows of the keys (and makes the first current); false when
// none is in the view's model.
bool SelectKeys(QAbstractItemView* view, const std::vector<RowKey>& keys);

}  // namespace platform::gui
