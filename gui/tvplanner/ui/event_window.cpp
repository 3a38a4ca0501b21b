/*
 * Shows event starts in three linked panes: identifiers, the event starts that use the chosen one,
 * and the identifiers of the chosen event start. Filling runs left to right, FillIds to FillJobs
 * to FillDetail, and a user's choice enters that chain at the next pane. id_, number_ and job_row_
 * hold the choice across reloads, while filling_ silences the selection handlers as the first two
 * panes are rebuilt. User actions go out through the on_ callbacks with an event start's number or
 * an identifier.
 */
#include "gui/tvplanner/ui/event_window.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSplitter>
#include <QTreeWidget>

#include "gui/tvplanner/core/schedule_rows.h"

namespace planner {

namespace {

QString Q(const std::string& cp932) { return QString::fromStdString(Utf8(cp932)); }

// The switch of an event start: on (filled) or off (hollow).
QIcon SwitchIcon(bool on) {
  QPixmap pm(16, 16);
  // A new pixmap has undefined contents, so it is made transparent before the circle is drawn.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(on ? QColor(0, 128, 0) : QColor(128, 128, 128), 2));
  p.setBrush(on ? QColor(0, 192, 0) : Qt::NoBrush);
  p.drawEllipse(QRect(3, 3, 10, 10));
  return QIcon(pm);
}

QTreeWidget* Pane(QWidget* parent, const QStringList& titles, const std::vector<int>& widths) {
  auto* t = new QTreeWidget(parent);
  t->setHeaderLabels(titles);
  t->setRootIsDecorated(false);
  t->setSelectionMode(QAbstractItemView::SingleSelection);
  // The headers take no clicks; the rows stay in the order they are filled in.
  t->header()->setSectionsClickable(false);
  for (std::size_t i = 0; i < widths.size(); ++i) t->setColumnWidth(int(i), widths[i]);
  return t;
}

}  // namespace

EventWindow::EventWindow(QWidget* parent) : QWidget(parent) {
  setWindowTitle("ｲﾍﾞﾝﾄ起動一覧");
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* split = new QSplitter(Qt::Horizontal, this);
  ids_ = Pane(split, {"ｲﾍﾞﾝﾄ起動ID"}, {80});
  jobs_ = Pane(split, {"　業務名", "起動日", "起動時刻", "ｲﾍﾞﾝﾄ起動NO"}, {110, 60, 65, 85});
  detail_ = Pane(split, {"ｲﾍﾞﾝﾄ起動ID", "ﾒｯｾｰｼﾞ"}, {160, 100});
  ids_->setObjectName("ids");
  jobs_->setObjectName("jobs");
  detail_->setObjectName("detail");
  split->addWidget(ids_);
  split->addWidget(jobs_);
  split->addWidget(detail_);
  split->setStretchFactor(0, 0);
  // On resizing, the identifier pane keeps its width and the other two share the difference 11 to
  // 9.
  split->setStretchFactor(1, 11);
  split->setStretchFactor(2, 9);
  split->setSizes({80, 330, 270});
  layout->addWidget(split);
  connect(ids_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    // Clearing and filling also change the current item; without this test a rebuild would
    // overwrite the choice it is about to restore.
    if (filling_ || item == nullptr) return;
    id_ = item->text(0).toStdString();
    // The event start chosen under the old identifier is forgotten, so FillJobs selects the first
    // row of the new list.
    job_row_ = -1;
    number_ = 0;
    jobs_active_ = false;
    FillJobs();
  });
  // A click on the identifier already chosen lists its event starts again
  // from the first one.
  connect(ids_, &QTreeWidget::itemPressed, this, [this](QTreeWidgetItem* item) {
    if (filling_ || item == nullptr || item->text(0).toStdString() != id_) return;
    job_row_ = -1;
    number_ = 0;
    jobs_active_ = false;
    FillJobs();
  });
  connect(jobs_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    if (filling_ || item == nullptr) return;
    number_ = item->data(0, Qt::UserRole).toUInt();
    // The row is kept beside the number, so that a reload in which the event start is gone can
    // select its neighbour.
    job_row_ = jobs_->indexOfTopLevelItem(item);
    jobs_active_ = true;
    FillDetail();
  });
  connect(jobs_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    if (on_refer) on_refer(item->data(0, Qt::UserRole).toUInt());
  });
  connect(detail_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    if (on_send) on_send(item->text(0).toStdString());
  });
  ids_->installEventFilter(this);
  jobs_->installEventFilter(this);
  // Mouse events arrive at the viewport and key events at the tree itself, so this pane needs the
  // filter on both.
  jobs_->viewport()->installEventFilter(this);
  detail_->installEventFilter(this);
}

bool EventWindow::eventFilter(QObject* watched, QEvent* event) {
  // A double click on the switch icon of a row switches that event start.
  if (watched == jobs_->viewport() && event->type() == QEvent::MouseButtonDblClick) {
    const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
    if (QTreeWidgetItem* item = jobs_->itemAt(at)) {
      const QRect cell = jobs_->visualItemRect(item);
      // Without a valid icon size 16 is assumed, so with the margin of 8 the first 24 pixels of
      // the row count as the icon.
      const int icon = jobs_->iconSize().isValid() ? jobs_->iconSize().width() : 16;
      if (at.x() - cell.left() < icon + 8 && on_switch) {
        jobs_->setCurrentItem(item);
        on_switch(item->data(0, Qt::UserRole).toUInt());
        // Taking the event here keeps itemDoubleClicked from being sent, which would open the
        // entry as well as switch it.
        return true;
      }
    }
  }
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Tab goes round the panes: the identifiers, the event starts (on to
    // the third pane only with an event start chosen), their identifiers.
    if (key == Qt::Key_Tab && (watched == ids_ || watched == jobs_ || watched == detail_)) {
      if (watched == ids_) jobs_->setFocus(Qt::TabFocusReason);
      else if (watched == detail_) ids_->setFocus(Qt::TabFocusReason);
      else if (number_ != 0) detail_->setFocus(Qt::TabFocusReason);
      // Tab is consumed even when the focus stays in the middle pane, so it does not leave the
      // window by the normal tab order.
      return true;
    }
    if (watched == jobs_ && key == Qt::Key_Delete && number_ != 0 && on_delete) {
      on_delete(number_);
      return true;
    }
    if (watched == detail_ && (key == Qt::Key_Return || key == Qt::Key_Enter) && detail_->currentItem() && on_send) {
      on_send(detail_->currentItem()->text(0).toStdString());
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void EventWindow::SetRows(std::vector<tvcsv::EventStartRow> rows, std::vector<tvcsv::EventLastStart> last) {
  rows_ = std::move(rows);
  last_ = std::move(last);
  // last_ is matched to rows_ by index. Resizing fills missing entries with empty ones, so that
  // later lookups stay in range.
  last_.resize(rows_.size());
  FillIds();
}

void EventWindow::FillIds() {
  std::vector<std::string> ids;
  for (const auto& r : rows_)
    for (const auto& id : r.ids)
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  // The rows each pane showed at its top: a reload that keeps the
  // identifier shows them there again.
  auto top_row = [](QTreeWidget* t) {
    const QModelIndex at = t->indexAt(QPoint(1, 1));
    return at.isValid() ? at.row() : 0;
  };
  // Read before the panes are cleared, as the old positions are lost after that.
  const int ids_top = top_row(ids_), jobs_top = top_row(jobs_);
  filling_ = true;
  ids_->clear();
  for (const auto& id : ids) new QTreeWidgetItem(ids_, {QString::fromStdString(id)});
  filling_ = false;
  // The identifier selected before, else the first one.
  const bool kept = !id_.empty() && std::find(ids.begin(), ids.end(), id_) != ids.end();
  if (!kept) {
    id_ = ids.empty() ? std::string() : ids.front();
    job_row_ = -1;
    number_ = 0;
  }
  // Selected under filling_, so the handler does not fill the second pane; FillJobs is called once
  // below.
  for (int i = 0; i < ids_->topLevelItemCount(); ++i)
    if (ids_->topLevelItem(i)->text(0).toStdString() == id_) {
      filling_ = true;
      ids_->setCurrentItem(ids_->topLevelItem(i));
      filling_ = false;
    }
  auto show_top = [](QTreeWidget* t, int row) {
    if (row > 0 && row < t->topLevelItemCount())
      t->scrollToItem(t->topLevelItem(row), QAbstractItemView::PositionAtTop);
    else t->scrollToTop();
  };
  show_top(ids_, kept ? ids_top : 0);
  FillJobs();
  // The old position means something just for the same identifier; for another one the list is
  // different.
  if (kept) show_top(jobs_, jobs_top);
}

void EventWindow::FillJobs() {
  jobs_->headerItem()->setText(
      0, id_.empty() ? QString("　業務名") : QString("　業務名 - %1").arg(QString::fromStdString(id_)));
  filling_ = true;
  jobs_->clear();
  int keep = -1;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const auto& r = rows_[i];
    if (std::find(r.ids.begin(), r.ids.end(), id_) == r.ids.end()) continue;
    const tvcsv::EventLastStart& l = last_[i];
    QString date, time;
    // The start is shown if year, month and day are all non-zero; otherwise both columns stay
    // blank. The time is packed with the hour above the minute: 0x090500 shows as 09:05.
    if ((l.date >> 16) != 0 && ((l.date >> 8) & 0xFF) != 0 && (l.date & 0xFF) != 0) {
      date = QString::asprintf("%04u/%02u/%02u", l.date >> 16, (l.date >> 8) & 0xFF, l.date & 0xFF);
      time = QString::asprintf("%02u:%02u", (l.time >> 16) & 0xFF, (l.time >> 8) & 0xFF);
    }
    auto* item = new QTreeWidgetItem(jobs_, {Q(r.title), date, time, QString::asprintf("%010u", r.number)});
    item->setIcon(0, SwitchIcon(r.enabled));
    // The number is stored as data, so handlers need not parse the zero-padded text of the last
    // column.
    item->setData(0, Qt::UserRole, r.number);
    if (r.number == number_) keep = jobs_->topLevelItemCount() - 1;
  }
  filling_ = false;
  // The event start selected before; gone, the row it stood in (or the
  // last); none before, the first.
  const int n = jobs_->topLevelItemCount();
  // If the chosen event start stood in row 4 and three rows are left, row 2 is selected.
  if (keep < 0 && n > 0) keep = job_row_ < 0 ? 0 : std::min(job_row_, n - 1);
  if (keep >= 0) {
    QTreeWidgetItem* item = jobs_->topLevelItem(keep);
    filling_ = true;
    jobs_->setCurrentItem(item);
    filling_ = false;
    // Set by hand because the selection handler was silenced; number_ would otherwise still name
    // the event start that is gone.
    number_ = item->data(0, Qt::UserRole).toUInt();
    job_row_ = keep;
  } else {
    number_ = 0;
  }
  FillDetail();
}

// The pointer leads into rows_ and holds until SetRows replaces the list.
const tvcsv::EventStartRow* EventWindow::Current() const {
  for (const auto& r : rows_)
    if (r.number == number_) return &r;
  return nullptr;
}

void EventWindow::FillDetail() {
  const tvcsv::EventStartRow* r = Current();
  detail_->headerItem()->setText(0, r ? QString("ｲﾍﾞﾝﾄ起動ID - %1").arg(Q(r->title)) : QString("ｲﾍﾞﾝﾄ起動ID"));
  // Taken before clear, which drops the current item; the same row is selected again below, or the
  // last if there are fewer now.
  const int before = detail_->currentItem() ? detail_->indexOfTopLevelItem(detail_->currentItem()) : 0;
  detail_->clear();
  if (r == nullptr) return;
  // The distance from the start of rows_ is the row's index, which finds its partner in last_.
  // This works because Current returns a pointer into rows_ and not to a copy.
  const tvcsv::EventLastStart& l = last_[std::size_t(r - rows_.data())];
  // The message appears beside the identifier recorded in the last start; the others get an empty
  // cell.
  for (const auto& id : r->ids)
    new QTreeWidgetItem(detail_, {QString::fromStdString(id), id == l.id ? Q(l.message) : QString()});
  if (detail_->topLevelItemCount() > 0)
    detail_->setCurrentItem(detail_->topLevelItem(std::min(before, detail_->topLevelItemCount() - 1)));
}

// Returns a copy of the chosen event start, or an empty list; the pane allows a single selection.
std::vector<tvcsv::EventStartRow> EventWindow::Selected() const {
  const tvcsv::EventStartRow* r = Current();
  return r ? std::vector<tvcsv::EventStartRow>{*r} : std::vector<tvcsv::EventStartRow>{};
}

void EventWindow::SelectId(const std::string& id) {
  // Runs with filling_ off, so a change of identifier refills the second pane through the handler.
  // An unknown identifier changes nothing.
  for (int i = 0; i < ids_->topLevelItemCount(); ++i)
    if (ids_->topLevelItem(i)->text(0).toStdString() == id) ids_->setCurrentItem(ids_->topLevelItem(i));
}

void EventWindow::Select(std::uint32_t number) {
  for (const auto& r : rows_) {
    // An event start without identifiers appears in no list, so it is passed over and the
    // selection stays.
    if (r.number != number || r.ids.empty()) continue;
    // Its identifier in the first pane (the one shown when it has it).
    if (std::find(r.ids.begin(), r.ids.end(), id_) == r.ids.end()) SelectId(r.ids.front());
    for (int i = 0; i < jobs_->topLevelItemCount(); ++i)
      if (jobs_->topLevelItem(i)->data(0, Qt::UserRole).toUInt() == number)
        jobs_->setCurrentItem(jobs_->topLevelItem(i));
    // Set again here because no signal comes when the row is already the current one.
    number_ = number;
    jobs_active_ = true;
    FillDetail();
    return;
  }
}

}  // namespace planner
