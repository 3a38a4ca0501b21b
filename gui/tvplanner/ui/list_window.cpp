/*
 * Shows schedule rows in a table with its own selection rules and reports to its owner through
 * callbacks. SetRows feeds the model and the notice for an empty list. ListView answers clicks,
 * Up, Down and Shift by copying Qt's selection into a ListSelection (Sync), applying the rule
 * there and writing the result back (Apply). Column widths are shared, so the open windows stand
 * in one static list and follow a drag in one of them.
 */
#include "gui/tvplanner/ui/list_window.h"

#include "gui/tvplanner/core/list_selection.h"

#include <QHeaderView>
#include <algorithm>

#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QTableView>
#include <QVBoxLayout>

namespace planner {

QVariant ScheduleListModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
  return QString::fromUtf8(ColumnTitle(section));
}

bool ScheduleListModel::SameValue(const ScheduleListRow& a, const ScheduleListRow& b) const {
  if (a.other_user != b.other_user || a.status != b.status || a.type != b.type || a.time != b.time) return false;
  return a.entry == b.entry;
}

QVariant ScheduleListModel::Cell(const ScheduleListRow& r, int column, int role) const {
  if (role == Qt::DisplayRole) return QString::fromStdString(ColumnText(r, column, time_priority_));
  if (role == Qt::ForegroundRole && r.other_user) return QColor(Qt::gray);
  return {};
}

namespace {

// The table of a list with the list's own selection rules (ListSelection)
// in place of the view's: a plain click, Ctrl+click and Shift+click, Up and
// Down with and without Shift, the anchor of a Shift selection.
class ListView : public QTableView {
 public:
  // NoSelection stops Qt from selecting on its own; selectionModel() still takes the ranges that
  // Apply writes.
  explicit ListView(QWidget* parent) : QTableView(parent) { setSelectionMode(QAbstractItemView::NoSelection); }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    // Has to run before the base class handles the press, which moves the current index to the
    // clicked row: ListSelection must still see the old one.
    Sync();
    const QModelIndex at = indexAt(e->position().toPoint());
    QTableView::mousePressEvent(e);  // focus, the pressed row for a double click
    if (e->button() != Qt::LeftButton || !at.isValid()) return;
    const Qt::KeyboardModifiers m = e->modifiers();
    selection_.Click(at.row() + 1, m & Qt::ControlModifier, m & Qt::ShiftModifier);
    Apply();
  }
  void mouseMoveEvent(QMouseEvent*) override {}  // no selection by dragging
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Shift) {
      Sync();
      selection_.ShiftPressed();
      return;
    }
    if (e->key() != Qt::Key_Up && e->key() != Qt::Key_Down) return QTableView::keyPressEvent(e);
    Sync();
    // Shift may have gone down while another widget had the keyboard, so its press is made up for
    // before the move.
    if ((e->modifiers() & Qt::ShiftModifier) && !selection_.shift()) selection_.ShiftPressed();
    // The first visible row, counted from 1 as ListSelection does: view row 4 at the top gives 5.
    // In an empty table rowAt gives -1, and the result is 1.
    const int top = std::max(rowAt(0), 0) + 1;
    if (selection_.Move(e->key() == Qt::Key_Up ? -1 : +1, top)) Apply();
    if (selection_.current() != 0) scrollTo(model()->index(selection_.current() - 1, 0));
  }
  void keyReleaseEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Shift) selection_.ShiftReleased();
    QTableView::keyReleaseEvent(e);
  }

 private:
  // The rows and the selection the view holds now (a reload restores the
  // selection by key).
  void Sync() {
    const int rows = model()->rowCount();
    std::vector<bool> on(std::size_t(rows), false);
    for (int r = 0; r < rows; ++r) on[std::size_t(r)] = selectionModel()->isRowSelected(r, QModelIndex());
    selection_.Sync(rows, on, currentIndex().isValid() ? currentIndex().row() + 1 : 0);
  }
  // Joins neighbouring selected rows into one range: rows 2, 3 and 5 become the view ranges 1 to 2
  // and 4 to 4. Setting r to end makes the loop go on behind the range.
  void Apply() {
    QItemSelection sel;
    const int last = model()->columnCount() - 1;
    for (int r = 1; r <= selection_.rows(); ++r) {
      if (!selection_.selected(r)) continue;
      int end = r;
      while (end < selection_.rows() && selection_.selected(end + 1)) ++end;
      sel.select(model()->index(r - 1, 0), model()->index(end - 1, last));
      r = end;
    }
    const QModelIndex current = selection_.current() ? model()->index(selection_.current() - 1, 0) : QModelIndex();
    // The current row moves first, with NoUpdate, so handlers of selectionChanged already find it
    // in place when the select call replaces the selection.
    selectionModel()->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
    selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  ListSelection selection_;

 public:
  bool multi() const { return selection_.multi(); }
};

}  // namespace

ListWindow::ListWindow(bool date_list, std::uint32_t date, QWidget* parent)
    : QWidget(parent), date_list_(date_list), date_(date) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  model_ = new ScheduleListModel(date_list, this);
  view_ = new ListView(this);
  view_->setModel(model_);
  view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  view_->verticalHeader()->hide();
  view_->setShowGrid(false);
  view_->setWordWrap(false);
  view_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
  const int cw = fontMetrics().horizontalAdvance('0');
  // Widths are kept in characters, with one more added for space: 10 characters at 7 pixels a
  // digit give 77 pixels. Done before sectionResized is connected, so building a list changes no
  // shared width.
  for (int c = 0; c < model_->columnCount(); ++c) view_->setColumnWidth(c, (ColumnWidth(c) + 1) * cw);
  // A divider dragged sets the width for the lists opened from now on and
  // for the settings written at exit.
  // A drag stops at the column's widest; every open list follows.
  connect(view_->horizontalHeader(), &QHeaderView::sectionResized, this, [this, cw](int column, int, int size) {
    if (size <= 0 || following_) return;
    // The inverse of the pixel formula: 80 pixels at 7 a digit give 11 - 1 = 10 characters, and 3
    // pixels would give -1, raised to 1. The loop below includes this window, so its column snaps
    // to 77.
    const int chars = std::min(std::max(1, size / cw - 1), ColumnMaxWidth(column));
    SetColumnWidth(column, chars);
    for (ListWindow* w : Open()) w->FollowWidths();
  });
  Open().push_back(this);
  new platform::gui::KeepSelection(view_);
  layout->addWidget(view_);
  // setModel installs a new selection model, so this connection has to come after it.
  connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (on_selection) on_selection();
  });
  // A double click or Space refers to the row, Delete deletes.
  connect(view_, &QTableView::doubleClicked, this, [this](const QModelIndex& at) {
    if (at.isValid() && on_command) on_command(kListRefer);
  });
  view_->installEventFilter(this);
  // Without rows: what the list holds none of.
  empty_ = new QLabel(view_->viewport());
  empty_->move(4, 2);
  empty_->hide();
}

std::vector<ListWindow*>& ListWindow::Open() {
  static std::vector<ListWindow*> open;
  return open;
}

ListWindow::~ListWindow() {
  // The list holds plain pointers; one left behind would be called by the next drag in another
  // window.
  auto& open = Open();
  open.erase(std::remove(open.begin(), open.end(), this), open.end());
}

void ListWindow::FollowWidths() {
  const int cw = fontMetrics().horizontalAdvance('0');
  // setColumnWidth raises sectionResized at once; the flag keeps that handler from starting
  // another round through the windows.
  following_ = true;
  for (int c = 0; c < model_->columnCount(); ++c)
    if (view_->columnWidth(c) != (ColumnWidth(c) + 1) * cw) view_->setColumnWidth(c, (ColumnWidth(c) + 1) * cw);
  following_ = false;
}

bool ListWindow::eventFilter(QObject* watched, QEvent* event) {
  // F9 shows a hidden calendar window; Tab and Shift+Tab go to the
  // calendar window's 指定日一覧 box and its day grid while it is shown.
  if (watched == view_ && event->type() == QEvent::KeyPress && on_command) {
    // These keys work in an empty list too, while Space and Delete below need a current row.
    // Returning true keeps the key from ListView.
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_F9) return on_command(kListShowCalendar), true;
    if (key == Qt::Key_Tab) return on_command(kListTabToCalendar), true;
    if (key == Qt::Key_Backtab) return on_command(kListBacktabToCalendar), true;
  }
  if (watched == view_ && event->type() == QEvent::KeyPress && view_->currentIndex().isValid() && on_command) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Space) return on_command(kListRefer), true;
    if (key == Qt::Key_Delete) return on_command(kListDelete), true;
  }
  return QWidget::eventFilter(watched, event);
}

void ListWindow::SetRows(RowSet rows, bool time_priority) {
  // Cell reads this flag when it makes the texts, so it is set before the rows are refreshed.
  model_->SetTimePriority(time_priority);
  rows_ = std::move(rows);
  model_->Refresh(rows_.rows);
  empty_->setText(rows_.registered == 0 ? "スケジュールが登録されていません。"
                                        : "表示可能なスケジュールが登録されていません。");
  empty_->adjustSize();
  empty_->setVisible(rows_.rows.empty());
}

std::vector<ScheduleListRow> ListWindow::Selected() const {
  std::vector<ScheduleListRow> out;
  const std::vector<platform::gui::RowKey> keys = platform::gui::SelectedKeys(view_);
  for (const auto& r : model_->rows())
    if (std::find(keys.begin(), keys.end(), r.Key()) != keys.end()) out.push_back(r);
  return out;
}

std::vector<ScheduleListRow> ListWindow::PrintRows() const {
  return static_cast<const ListView*>(view_)->multi() ? Selected() : model_->rows();
}

void ListWindow::SelectEntry(std::uint32_t entry) {
  std::vector<platform::gui::RowKey> keys;
  // One entry can have several runs in a date list; each matching row is selected.
  for (const auto& r : model_->rows())
    if (r.entry.number == entry) keys.push_back(r.Key());
  platform::gui::SelectKeys(view_, keys);
}

}  // namespace planner

namespace planner {
QString ListWindow::empty_text() const {
  // isVisible is false while the window itself is not shown, so the rows are checked as well.
  return empty_->isVisible() || rows_.rows.empty() ? empty_->text() : QString();
}
}  // namespace planner
