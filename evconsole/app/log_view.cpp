/*
 * Shows parsed log rows in a list, newest at the bottom, and opens the box a row belongs to. The
 * filter is applied when rows are added, so changing it leaves the rows already shown alone. The
 * definition and box numbers travel as item data from AddLogRows to Open.
 */
#include "evconsole/app/log_view.h"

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
  setHeaderLabels({QStringLiteral("発生時刻"), QStringLiteral("対象"), QStringLiteral("動作"), QStringLiteral("コメント")});
  setRootIsDecorated(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setColumnWidth(0, 175);
  setColumnWidth(1, 140);
  setColumnWidth(2, 200);
  connect(this, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* i, int) { Open(i); });
  connect(this, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* i, int) { Open(i); });
}

void CSigDeskLogView::AddLogRows(const std::string& text, std::uint32_t count) {
  // Indexed by r.image, which must lie within 0 to 2.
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
    // Rows with image 0 get no numbers, and Open takes the missing data as a sign that there is no
    // box to show.
    if (r.image != 0) {
      item->setData(0, kDefRole, r.definition);
      item->setData(0, kBoxRole, r.box);
    }
    while (topLevelItemCount() > limit_) delete takeTopLevelItem(0);
  }
  if (topLevelItemCount() > 0) scrollToItem(topLevelItem(topLevelItemCount() - 1));
}

// Rows go from the top, where the oldest are. limit must not be negative: the count cannot fall
// below 0, so the loop would not end.
void CSigDeskLogView::SetRowLimit(int limit) {
  limit_ = limit;
  while (topLevelItemCount() > limit_) delete takeTopLevelItem(0);
}

void CSigDeskLogView::Open(QTreeWidgetItem* item) {
  if (!item || !show_box || !item->data(0, kDefRole).isValid()) return;
  show_box(item->data(0, kDefRole).toUInt(), item->data(0, kBoxRole).toInt());
}

}  // namespace evconsole
