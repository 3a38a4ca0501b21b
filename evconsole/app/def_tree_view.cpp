/*
 * Keeps a two-column tree with one root for the server and a child for each definition added,
 * found by the id stored in the item rather than by its text or position. Names and states are
 * copied from the document's map by UpdateDef, and the callbacks report selections and renames by
 * id. AddDef, UpdateDef and RemoveDef raise filling_ while they change items, which keeps both
 * callbacks quiet.
 */
#include "evconsole/app/def_tree_view.h"

#include <QHeaderView>

#include "platform/gui/gui.h"

namespace evconsole {
namespace {
constexpr int kIdRole = Qt::UserRole + 1;
}

CEDrivTreeView::CEDrivTreeView(CSigDeskClientDoc& doc, QWidget* parent) : QTreeWidget(parent), doc_(doc) {
  setColumnCount(2);
  setHeaderLabels({QStringLiteral("イベント定義"), QStringLiteral("状態")});
  header()->setStretchLastSection(true);
  setColumnWidth(0, 170);
  root_ = new QTreeWidgetItem(this, {QStringLiteral("(未接続)")});
  // Selecting the root therefore reports 0, the same as no selection.
  root_->setData(0, kIdRole, 0u);
  root_->setExpanded(true);
  // Clicks and keys do not open an editor; a rename has to be started from code.
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  connect(this, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* now, QTreeWidgetItem*) {
    if (filling_ || !selected) return;
    selected(now ? now->data(0, kIdRole).toUInt() : 0);
  });
  connect(this, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
    if (filling_ || column != 0 || !renamed) return;
    renamed(item->data(0, kIdRole).toUInt(), item->text(0));
  });
}

void CEDrivTreeView::SetServer(const QString& name) { root_->setText(0, name); }

QString CEDrivTreeView::StateText(const CEveDrivData& d) {
  switch (d.State()) {
    case kStopped: return d.IsEditing() ? QStringLiteral("編集中") : QStringLiteral("停止");
    case kActive: return QStringLiteral("実行中");
    case kEditedElsewhere: return QStringLiteral("他ﾕｰｻﾞ編集中");
    case kNew: return QStringLiteral("新規作成");
    default: return QStringLiteral("不明");
  }
}

QTreeWidgetItem* CEDrivTreeView::ItemOf(std::uint32_t id) const {
  for (int i = 0; i < root_->childCount(); ++i)
    if (root_->child(i)->data(0, kIdRole).toUInt() == id) return root_->child(i);
  return nullptr;
}

void CEDrivTreeView::AddDef(std::uint32_t id) {
  // An id already in the tree is refreshed instead of getting a second row.
  if (ItemOf(id)) return UpdateDef(id);
  filling_ = true;
  auto* item = new QTreeWidgetItem(root_);
  item->setData(0, kIdRole, id);
  item->setFlags(item->flags() | Qt::ItemIsEditable);
  filling_ = false;
  UpdateDef(id);
}

void CEDrivTreeView::UpdateDef(std::uint32_t id) {
  QTreeWidgetItem* item = ItemOf(id);
  const CEveDrivData* d = doc_.Map().Find(id);
  // The definition must be in the document's map by now; without it a row just added stays blank.
  if (!item || !d) return;
  filling_ = true;
  item->setText(0, platform::gui::FromCp932(d->name));
  item->setText(1, StateText(*d));
  filling_ = false;
}

void CEDrivTreeView::RemoveDef(std::uint32_t id) {
  filling_ = true;
  // Deleting the current item makes Qt choose another, and filling_ keeps that from being
  // reported. An unknown id deletes null, which does nothing.
  delete ItemOf(id);
  filling_ = false;
}

void CEDrivTreeView::Renumber(std::uint32_t from, std::uint32_t to) {
  if (QTreeWidgetItem* item = ItemOf(from)) item->setData(0, kIdRole, to);
}

void CEDrivTreeView::SelectDef(std::uint32_t id) {
  // Calls selected through currentItemChanged unless the item is already current.
  if (QTreeWidgetItem* item = ItemOf(id)) setCurrentItem(item);
}

}  // namespace evconsole
