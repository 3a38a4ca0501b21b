// The row model keyed by identity, under QAbstractItemModelTester: each
// kind of refresh reports itself as inserts, removals and changes (no
// reset), the view's selection and current row follow their keys, only a
// new order of the kept rows resets the model and the selection comes back
// by key; a filter and a column set over it follow the same changes.
#include "platform/gui/row_model.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QAbstractItemModelTester>
#include <QItemSelectionModel>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTreeView>

#include "platform/gui/testing/gui_testing.h"

namespace platform::gui {
namespace {

struct Item {
  RowKey key;
  std::string text;
  bool operator==(const Item&) const = default;
};

class ItemModel : public RowModel<Item> {
 public:
  int columnCount(const QModelIndex& = {}) const override { return 3; }
  QVariant headerData(int s, Qt::Orientation o, int role) const override {
    if (o == Qt::Horizontal && role == Qt::DisplayRole) return QString("c%1").arg(s);
    return {};
  }

 protected:
  RowKey KeyOf(const Item& i) const override { return i.key; }
  bool SameValue(const Item& a, const Item& b) const override { return a == b; }
  QVariant Cell(const Item& i, int column, int role) const override {
    if (role != Qt::DisplayRole) return {};
    return column == 0 ? QVariant(static_cast<qulonglong>(i.key)) : QVariant(QString::fromStdString(i.text));
  }
};

std::vector<Item> Items(std::initializer_list<RowKey> keys, const std::string& text = "a") {
  std::vector<Item> out;
  for (RowKey k : keys) out.push_back({k, text});
  return out;
}

std::vector<RowKey> Keys(const QAbstractItemModel& m) {
  std::vector<RowKey> out;
  for (int r = 0; r < m.rowCount(); ++r) out.push_back(m.index(r, 0).data(KeyRole).toULongLong());
  return out;
}

class RowModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::App();
    tester = std::make_unique<QAbstractItemModelTester>(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    tree = std::make_unique<QTreeView>();
    tree->setModel(&model);
    tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    new KeepSelection(tree.get());
  }
  ItemModel model;
  std::unique_ptr<QAbstractItemModelTester> tester;
  std::unique_ptr<QTreeView> tree;
};

TEST_F(RowModelTest, RefreshesReportRowsAndKeepTheSelectionByKey) {
  model.Refresh(Items({1, 2, 3, 4, 5}));
  ASSERT_TRUE(SelectKeys(tree.get(), {3, 5}));
  struct Case {
    const char* what;
    std::vector<Item> rows;
    int inserts, removes, changes, resets;
    std::vector<RowKey> selected;  // after the refresh
  };
  const Case kCases[] = {
      {"append at the end", Items({1, 2, 3, 4, 5, 6, 7}), 1, 0, 0, 0, {3, 5}},
      {"oldest dropped", Items({3, 4, 5, 6, 7}), 0, 1, 0, 0, {3, 5}},
      {"values change", {{3, "b"}, {4, "a"}, {5, "b"}, {6, "a"}, {7, "b"}}, 0, 0, 3, 0, {3, 5}},
      {"one removed inside, one added inside", {{3, "b"}, {8, "a"}, {5, "b"}, {6, "a"}, {7, "b"}}, 1, 1, 0, 0, {3, 5}},
      {"a selected row goes", {{3, "b"}, {8, "a"}, {6, "a"}, {7, "b"}}, 0, 1, 0, 0, {3}},
      {"nothing changes", {{3, "b"}, {8, "a"}, {6, "a"}, {7, "b"}}, 0, 0, 0, 0, {3}},
      {"a new order starts over", {{7, "b"}, {6, "a"}, {3, "b"}}, 0, 0, 0, 1, {3}},
  };
  for (const Case& c : kCases) {
    QSignalSpy ins(&model, &QAbstractItemModel::rowsInserted), rem(&model, &QAbstractItemModel::rowsRemoved),
        chg(&model, &QAbstractItemModel::dataChanged), rst(&model, &QAbstractItemModel::modelReset);
    model.Refresh(c.rows);
    EXPECT_EQ(ins.count(), c.inserts) << c.what;
    EXPECT_EQ(rem.count(), c.removes) << c.what;
    EXPECT_EQ(rst.count(), c.resets) << c.what;
    if (c.changes) {
      EXPECT_GE(chg.count(), 1) << c.what;
    }
    if (!c.changes) {
      EXPECT_EQ(chg.count(), 0) << c.what;
    }
    std::vector<RowKey> want;
    for (const Item& i : c.rows) want.push_back(i.key);
    EXPECT_EQ(Keys(model), want) << c.what;
    EXPECT_EQ(SelectedKeys(tree.get()), c.selected) << c.what;
    RowKey current = 0;
    EXPECT_TRUE(CurrentKey(tree.get(), &current)) << c.what;
    EXPECT_EQ(current, 3u) << c.what;
  }
}

TEST_F(RowModelTest, ManyScatteredChangesStartOverAndKeepTheSelection) {
  std::vector<Item> rows;
  for (RowKey k = 1; k <= 1000; ++k) rows.push_back({k, "a"});
  model.Refresh(rows);
  ASSERT_TRUE(SelectKeys(tree.get(), {500, 998}));
  // Every other row goes: hundreds of runs.
  std::vector<Item> half;
  for (RowKey k = 2; k <= 1000; k += 2) half.push_back({k, "a"});
  QSignalSpy rst(&model, &QAbstractItemModel::modelReset);
  model.Refresh(half);
  EXPECT_EQ(rst.count(), 1);
  EXPECT_EQ(model.rowCount(), 500);
  EXPECT_EQ(SelectedKeys(tree.get()), (std::vector<RowKey>{500, 998}));
  EXPECT_EQ(model.RowOf(998), 498);
  EXPECT_EQ(model.RowOf(999), -1);
}

// A proxy over a proxy finds the rows by key while it handles an insert
// or a removal: the model's index of keys is up to date by then.
TEST_F(RowModelTest, KeyLookupsDuringAChangeSeeTheNewRows) {
  RowFilter all;
  all.setSourceModel(&model);
  RowFilter chained;
  chained.setSourceModel(&all);
  chained.SetPredicate([&](int r) {
    const Item* i = model.Find(all.index(r, 0).data(KeyRole).toULongLong());
    return i && i->text == "b";
  });
  model.Refresh({{1, "a"}, {2, "b"}, {3, "a"}, {4, "b"}});
  EXPECT_EQ(Keys(chained), (std::vector<RowKey>{2, 4}));
  model.Refresh({{2, "b"}, {3, "b"}, {4, "b"}, {5, "b"}});
  EXPECT_EQ(Keys(chained), (std::vector<RowKey>{2, 3, 4, 5}));
}

TEST_F(RowModelTest, DuplicateKeysKeepTheFirst) {
  model.Refresh({{1, "a"}, {2, "b"}, {1, "c"}});
  EXPECT_EQ(Keys(model), (std::vector<RowKey>{1, 2}));
  EXPECT_EQ(model.Find(1)->text, "a");
  // Later refreshes: a new key twice and a kept key twice, in order (an
  // insert and a change) and out of order (a reset).
  QSignalSpy ins(&model, &QAbstractItemModel::rowsInserted), rst(&model, &QAbstractItemModel::modelReset);
  model.Refresh({{1, "a"}, {3, "n"}, {3, "m"}, {2, "x"}, {2, "y"}});
  EXPECT_EQ(Keys(model), (std::vector<RowKey>{1, 3, 2}));
  EXPECT_EQ(model.Find(3)->text, "n");
  EXPECT_EQ(model.Find(2)->text, "x");
  EXPECT_EQ(ins.count(), 1);
  EXPECT_EQ(rst.count(), 0);
  model.Refresh({{2, "z"}, {4, "a"}, {2, "w"}, {4, "b"}, {1, "c"}});
  EXPECT_EQ(rst.count(), 1);
  EXPECT_EQ(Keys(model), (std::vector<RowKey>{2, 4, 1}));
  EXPECT_EQ(model.Find(2)->text, "z");
  EXPECT_EQ(model.Find(4)->text, "a");
  EXPECT_EQ(model.RowOf(1), 2);
  EXPECT_EQ(model.RowOf(3), -1);
}

TEST_F(RowModelTest, FilterAndColumnSetFollowTheSourceAndKeepTheSelection) {
  RowFilter odd;
  odd.setSourceModel(&model);
  odd.SetPredicate([this](int r) { return model.row(r).key % 2 == 1; });
  ColumnSet columns;
  columns.setSourceModel(&odd);
  columns.SetColumns({2, 0});
  QAbstractItemModelTester t1(&odd, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester t2(&columns, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QTreeView v;
  v.setModel(&columns);
  v.setSelectionBehavior(QAbstractItemView::SelectRows);
  v.setSelectionMode(QAbstractItemView::ExtendedSelection);
  KeepSelection k(&v);
  model.Refresh(Items({1, 2, 3, 4, 5}));
  EXPECT_EQ(Keys(columns), (std::vector<RowKey>{1, 3, 5}));
  EXPECT_EQ(columns.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "c2");
  EXPECT_EQ(columns.index(1, 1).data().toULongLong(), 3u);
  ASSERT_TRUE(SelectKeys(&v, {5}));
  model.Refresh({{3, "x"}, {4, "a"}, {5, "y"}, {7, "a"}});  // 1 gone, 7 new, 3 and 5 changed
  EXPECT_EQ(Keys(columns), (std::vector<RowKey>{3, 5, 7}));
  EXPECT_EQ(columns.index(0, 0).data().toString(), "x");
  EXPECT_EQ(SelectedKeys(&v), std::vector<RowKey>{5});
  // Another column set: the selection stays by key.
  columns.SetColumns({1});
  EXPECT_EQ(columns.columnCount(), 1);
  EXPECT_EQ(SelectedKeys(&v), std::vector<RowKey>{5});
  model.StartOver(Items({5, 9, 11}));
  EXPECT_EQ(SelectedKeys(&v), std::vector<RowKey>{5});
}

// A column set's rows never have children, and keep the flags of their
// source's rows: a row model's (directly or through a filter) without a
// lookup, any other model's as it gives them, also after a filter's source
// changed from one to the other.
TEST_F(RowModelTest, AColumnSetsRowsKeepTheirSourcesFlagsAndNeverHaveChildren) {
  model.Refresh(Items({1, 2}));
  QStandardItemModel other(2, 3);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) other.setItem(r, c, new QStandardItem);
  other.item(0, 2)->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
  other.item(1, 2)->setFlags(Qt::NoItemFlags);
  RowFilter all;
  ColumnSet columns;
  columns.SetColumns({2, 0});
  QAbstractItemModelTester t(&columns, QAbstractItemModelTester::FailureReportingMode::Fatal);
  const Qt::ItemFlags table = Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
  struct Case {
    const char* what;
    QAbstractItemModel* source;  // of the filter; null: the column set's own
    QAbstractItemModel* rows;
    Qt::ItemFlags first, second;
  } kCases[] = {
      {"a row model", nullptr, &model, table, table},
      {"a row model through a filter", &model, &all, table, table},
      {"another model through a filter", &other, &all,
       Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemNeverHasChildren, Qt::ItemNeverHasChildren},
      {"a row model again", &model, &all, table, table},
      {"another model", nullptr, &other, Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemNeverHasChildren,
       Qt::ItemNeverHasChildren},
  };
  for (const Case& c : kCases) {
    if (c.source) all.setSourceModel(c.source);
    columns.setSourceModel(c.rows);
    ASSERT_EQ(columns.rowCount(), 2) << c.what;
    EXPECT_EQ(columns.flags(columns.index(0, 0)), c.first) << c.what;
    EXPECT_EQ(columns.flags(columns.index(1, 0)), c.second) << c.what;
    EXPECT_EQ(columns.flags(QModelIndex()), c.rows->flags(QModelIndex())) << c.what << ": the root's, as they are";
  }
  // The filter's source changes under the column set.
  all.setSourceModel(&model);
  columns.setSourceModel(&all);
  all.setSourceModel(&other);
  EXPECT_EQ(columns.flags(columns.index(1, 0)), Qt::ItemNeverHasChildren) << "learnt again";
}

}  // namespace
}  // namespace platform::gui
