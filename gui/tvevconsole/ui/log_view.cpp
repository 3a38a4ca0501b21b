#include "gui/tvevconsole/ui/log_view.h"

#include <algorithm>

#include <QHeaderView>
#include <QKeyEvent>
#include <QStyle>

#include "platform/gui/gui.h"

namespace evconsole {
namespace {
constexpr int kDefRole = Qt::UserRole + 1;
constexpr int kBoxRole = Qt::UserRole + 2;
}  // namespace

CSigDeskLogView::CSigDeskLogView(QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(4);
  setHeaderLabels(
      {QStringLiteral("発生時刻"), QStringLiteral("対象"), QStringLiteral("動作"), QStringLiteral("コメント")});
  setRootIsDecorated(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
  // Default widths in characters of the view's font: time 20, target 20,
  // action 32, comment 128; the comment column keeps its width (a report
  // list does not stretch its last column), so a long comment is reached
  // with the horizontal scroll bar.
  header()->setStretchLastSection(false);
  const int w = CharWidth();
  const int chars[] = {20, 20, 32, 128};
  for (int i = 0; i < 4; ++i) setColumnWidth(i, chars[i] * w);
  // The time column also holds the row's picture.
  setColumnWidth(0, columnWidth(0) + style()->pixelMetric(QStyle::PM_SmallIconSize) + 8);
  // A double click opens the row's box once; Enter and Space open the
  // selected row's (keyPressEvent), not the list's own activation, which
  // a double click sets off as well.
  connect(this, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* i, int) { Open(i); });
}

void CSigDeskLogView::keyPressEvent(QKeyEvent* e) {
  const int k = e->key();
  if ((k == Qt::Key_Return || k == Qt::Key_Enter || k == Qt::Key_Space) && e->modifiers() == Qt::NoModifier) {
    const QList<QTreeWidgetItem*> sel = selectedItems();
    if (!sel.isEmpty()) Open(sel.front());
    e->accept();
    return;
  }
  QTreeWidget::keyPressEvent(e);
}

int CSigDeskLogView::CharWidth() const {
  // The font's average character, but never narrower than a digit: the
  // time is digits, which a proportional font draws wider.
  return std::max({1, fontMetrics().averageCharWidth(), fontMetrics().horizontalAdvance(QLatin1Char('0'))});
}

void CSigDeskLogView::FitTextColumns() {
  // The time, the target and the action are short texts a row must show
  // whole: their columns grow to the widest the rows in view hold (never
  // narrower than their default or saved width). The comment keeps its
  // width and is reached with the scroll bar.
  for (int c : {0, 1, 2}) {
    const int need = sizeHintForColumn(c);
    if (need > columnWidth(c)) setColumnWidth(c, need);
  }
}

void CSigDeskLogView::AddLogRows(const std::string& text, std::uint32_t count) {
  const QIcon icons[] = {style()->standardIcon(QStyle::SP_ComputerIcon), style()->standardIcon(QStyle::SP_MediaPlay),
                         style()->standardIcon(QStyle::SP_CommandLink)};
  for (const LogRow& r : ParseLogText(text, count)) {
    if (!Passes(r, filter)) continue;
    auto* item = new QTreeWidgetItem(this);
    item->setText(0, QString::fromStdString(LogTimeText(r.time)));
    item->setIcon(0, icons[r.image]);
    item->setText(1, platform::gui::FromCp932(r.target));
    item->setText(2, platform::gui::FromCp932(r.action));
    item->setText(3, platform::gui::FromCp932(r.comment));
    if (r.image != 0) {
      item->setData(0, kDefRole, r.definition);
      item->setData(0, kBoxRole, r.box);
    }
    while (topLevelItemCount() > limit_) delete takeTopLevelItem(0);
  }
  if (count == 0 || topLevelItemCount() == 0) return;
  // The newest row at the bottom, above the horizontal scroll bar: the
  // bars are laid out first (a new row may bring the horizontal bar,
  // which covers the last row of the viewport otherwise).
  executeDelayedItemsLayout();
  scrollToBottom();
  FitTextColumns();
  updateGeometries();
  scrollToBottom();
}

void CSigDeskLogView::SetRowLimit(int limit) {
  limit_ = limit;
  while (topLevelItemCount() > limit_) delete takeTopLevelItem(0);
}

void CSigDeskLogView::Open(QTreeWidgetItem* item) {
  if (!item || !show_box || !item->data(0, kDefRole).isValid()) return;
  show_box(item->data(0, kDefRole).toUInt(), item->data(0, kBoxRole).toInt());
}

}  // namespace evconsole
