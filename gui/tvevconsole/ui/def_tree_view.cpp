/*
 * Keeps one tree item per definition in step with the document and turns clicks, keys and label
 * edits into callbacks. AddDef, UpdateDef, RemoveDef and Renumber get only ids; the first two look
 * the definition up in the document and let Fill write its texts and picture. The map items_ and
 * the id stored on each item have to agree, because lookups go through the map while callbacks
 * report the stored id. While filling_ is set the tree's signals are not passed on, so Fill can
 * change a label in the tree without a rename being reported.
 */
#include "gui/tvevconsole/ui/def_tree_view.h"

#include <algorithm>

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QValidator>

#include "platform/gui/byte_limit.h"
#include "platform/gui/gui.h"

namespace evconsole {
namespace {
// The definition's id, kept on column 0. The root carries 0, which the selected callback hands on
// as no definition.
constexpr int kIdRole = Qt::UserRole + 1;
// The picture an item shows, so that an unchanged one is not set again.
constexpr int kImageRole = Qt::UserRole + 2;

// The label edit takes at most the longest definition name, in the bytes
// it is stored in. A longer name a definition already has is shown whole
// (never cut) and can only be shortened; renaming then refuses it until it
// fits, with the reason.
class NameDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& o, const QModelIndex& i) const override {
    QWidget* w = QStyledItemDelegate::createEditor(parent, o, i);
    // The validator is the editor's child and is deleted with it. It starts at kMaxName;
    // setEditorData then fits the limit to the name being edited.
    if (auto* e = qobject_cast<QLineEdit*>(w))
      e->setValidator(new platform::gui::Cp932ByteLimit(CEDrivTreeView::kMaxName, e));
    return w;
  }
  // Takes the larger of kMaxName and the size of the present name in bytes: a name of 20 bytes
  // leaves the limit at 128, one of 140 raises it to 140. The const_cast is needed because
  // QLineEdit hands out its validator as const.
  void setEditorData(QWidget* editor, const QModelIndex& i) const override {
    // The limit first: the edit holds a text its validator takes.
    if (auto* e = qobject_cast<QLineEdit*>(editor))
      if (auto* v = const_cast<platform::gui::Cp932ByteLimit*>(
              dynamic_cast<const platform::gui::Cp932ByteLimit*>(e->validator())))
        v->limit =
            std::max(CEDrivTreeView::kMaxName, int(platform::gui::ToCp932(i.data(Qt::EditRole).toString()).size()));
    QStyledItemDelegate::setEditorData(editor, i);
  }
};

// A small picture: a rounded square in the state's colour with a mark.
QIcon Drawn(QColor fill, QChar mark) {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(fill.darker(160));
  p.setBrush(fill);
  // The half-pixel offsets put the one-pixel border on pixel centres, so antialiasing does not
  // spread it over two rows.
  p.drawRoundedRect(QRectF(1.5, 1.5, 13, 13), 3, 3);
  p.setPen(Qt::black);
  QFont f = p.font();
  f.setPixelSize(10);
  f.setBold(true);
  p.setFont(f);
  p.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, QString(mark));
  return QIcon(pm);
}
}  // namespace

CEDrivTreeView::CEDrivTreeView(CSigDeskClientDoc& doc, QWidget* parent) : QTreeWidget(parent), doc_(doc) {
  setColumnCount(2);
  setHeaderLabels({QStringLiteral("イベント定義"), QStringLiteral("状態")});
  header()->setStretchLastSection(true);
  setColumnWidth(0, 170);
  setItemDelegateForColumn(0, new NameDelegate(this));
  root_ = new QTreeWidgetItem(this, {QStringLiteral("TAVO/tvevconsole")});
  root_->setData(0, kIdRole, 0u);
  root_->setIcon(0, Picture(kRootImage));
  root_->setExpanded(true);
  // The view starts no label edit on its own; one has to be started by a call such as editItem.
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // A current item of null is reported as 0, the same as the root.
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

// A stopped definition has two texts, because being edited here is a flag beside the state and not
// a state of its own.
QString CEDrivTreeView::StateText(const CDefLink& d) {
  switch (d.State()) {
    case kStopped: return d.IsEditing() ? QStringLiteral("編集中") : QStringLiteral("停止");
    case kActive: return QStringLiteral("実行中");
    case kEditedElsewhere: return QStringLiteral("他ﾕｰｻﾞ編集中");
    case kNew: return QStringLiteral("新規作成");
    default: return QStringLiteral("不明");
  }
}

// A new definition shares the editing picture with a stopped one being edited; only the text in
// column 1 tells them apart.
CEDrivTreeView::Image CEDrivTreeView::ImageForState(const CDefLink& d) {
  switch (d.State()) {
    case kActive: return kRunningImage;
    case kStopped: return d.IsEditing() ? kEditingImage : kStoppedImage;
    case kNew: return kEditingImage;
    case kEditedElsewhere: return kOtherEditingImage;
    default: return kUnknownImage;
  }
}

QIcon CEDrivTreeView::Picture(Image image) {
  switch (image) {
    case kRootImage: return QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
    case kRunningImage: return Drawn(QColor(0x5c, 0xc0, 0x5c), QChar(0x25B6));
    case kStoppedImage: return Drawn(QColor(0xc8, 0xc8, 0xc8), QChar(0x25A0));
    case kEditingImage: return Drawn(QColor(0xf0, 0xd0, 0x50), QChar('E'));
    case kOtherEditingImage: return Drawn(QColor(0xe0, 0x80, 0x80), QChar('L'));
    case kUnknownImage: break;
  }
  // Reached by kUnknownImage, and by a value outside the enumeration.
  return QApplication::style()->standardIcon(QStyle::SP_MessageBoxCritical);
}

// A null icon marks a picture not drawn yet. The array is sized by kUnknownImage, so that has to
// stay the last of the enumeration when a picture is added.
const QIcon& CEDrivTreeView::PictureOf(Image image) {
  QIcon& icon = pictures_[std::size_t(image)];
  if (icon.isNull()) icon = Picture(image);
  return icon;
}

QTreeWidgetItem* CEDrivTreeView::ItemOf(std::uint32_t id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

// Setting a text raises itemChanged once the item is in a tree, so a caller has to set filling_
// first or pass an item that has not joined yet.
void CEDrivTreeView::Fill(QTreeWidgetItem* item, const CDefLink& d) {
  item->setText(0, platform::gui::FromCp932(d.name()));
  item->setText(1, StateText(d));
  const Image image = ImageForState(d);
  // A new item has no value under this role, which differs from every picture number, so the first
  // Fill always sets the icon.
  if (item->data(0, kImageRole) != QVariant(int(image))) {
    item->setData(0, kImageRole, int(image));
    item->setIcon(0, PictureOf(image));
  }
}

// An id that already has an item is only refreshed, so adding it twice makes no second item.
void CEDrivTreeView::AddDef(std::uint32_t id) {
  if (ItemOf(id)) return UpdateDef(id);
  // Filled before it joins the tree: one insertion for the view to hear.
  auto* item = new QTreeWidgetItem;
  item->setData(0, kIdRole, id);
  item->setFlags(item->flags() | Qt::ItemIsEditable);
  if (const CEveDrivData* d = doc_.Map().Find(id)) Fill(item, *d);
  // After the items it does not sort before, by the comparison a sort
  // uses (the new item, outside the view, compares by its name).
  int low = 0, high = root_->childCount();
  // A binary search that relies on the children being in ascending order. Equal names go after
  // those present: for a new c among a, c, c, e the range 0 to 4 shrinks to 3 to 4 and then to 3,
  // between the last c and e.
  while (low < high) {
    const int mid = (low + high) / 2;
    if (*item < *root_->child(mid)) high = mid;
    else low = mid + 1;
  }
  filling_ = true;
  root_->insertChild(low, item);
  filling_ = false;
  items_[id] = item;
}

// Nothing here moves the item, so after a change of name it keeps its old place until Sort is
// called.
void CEDrivTreeView::UpdateDef(std::uint32_t id) {
  QTreeWidgetItem* item = ItemOf(id);
  const CEveDrivData* d = doc_.Map().Find(id);
  if (!item || !d) return;
  filling_ = true;
  Fill(item, *d);
  filling_ = false;
}

void CEDrivTreeView::RemoveDef(std::uint32_t id) {
  QTreeWidgetItem* item = ItemOf(id);
  if (!item) return;
  QTreeWidgetItem* next = nullptr;
  // The successor is looked up before the delete, while the item still has neighbours. When
  // another item is current, next stays null and the selection is left alone.
  if (item == currentItem()) {
    next = itemBelow(item);
    if (!next) next = itemAbove(item);
    if (!next || next == item) next = root_;
  }
  // Out of the map first, so that ItemOf cannot return the item while it is being destroyed.
  items_.erase(id);
  filling_ = true;
  delete item;
  filling_ = false;
  if (next) {
    setCurrentItem(next);
    // Deleting the current item can make Qt move to a neighbour while filling_ mutes the signal.
    // If that is already next, setCurrentItem raises nothing, so the callback is called directly.
    if (selected) selected(next->data(0, kIdRole).toUInt());
  }
}

void CEDrivTreeView::Renumber(std::uint32_t from, std::uint32_t to) {
  auto it = items_.find(from);
  if (it == items_.end()) return;
  // The pointer is copied first because the erase invalidates the iterator.
  QTreeWidgetItem* item = it->second;
  items_.erase(it);
  item->setData(0, kIdRole, to);
  items_[to] = item;
}

void CEDrivTreeView::SelectDef(std::uint32_t id) {
  if (QTreeWidgetItem* item = ItemOf(id)) setCurrentItem(item);
}

// The item becomes current before the menu opens, so the menu's commands find the definition
// clicked. A click on no item keeps the current one and asks for the root's menu.
void CEDrivTreeView::RightClick(QTreeWidgetItem* item, QPoint global) {
  if (item) setCurrentItem(item);
  const bool on_definition = item && item != root_;
  if (context_menu) context_menu(on_definition, global);
}

void CEDrivTreeView::DoubleClick(QTreeWidgetItem* item) {
  if (!item) return;
  setCurrentItem(item);
  // The callback carries no id and so depends on the line above having made the item current.
  if (item != root_ && open_properties) open_properties();
}

void CEDrivTreeView::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::RightButton) {
    RightClick(itemAt(e->position().toPoint()), e->globalPosition().toPoint());
    return;
  }
  QTreeWidget::mousePressEvent(e);
}

void CEDrivTreeView::mouseDoubleClickEvent(QMouseEvent* e) {
  // The root is only selected, no item does nothing; a definition opens
  // its properties.
  if (e->button() == Qt::LeftButton) {
    // The base class is left out, as it would also fold or unfold the root on a double click.
    DoubleClick(itemAt(e->position().toPoint()));
    return;
  }
  QTreeWidget::mouseDoubleClickEvent(e);
}

// While a label is edited these keys go to the base class, and so do they on the root, which has
// no properties to open.
void CEDrivTreeView::keyPressEvent(QKeyEvent* e) {
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) &&
      state() != EditingState && currentItem() && currentItem() != root_) {
    if (open_properties) open_properties();
    return;
  }
  QTreeWidget::keyPressEvent(e);
}

}  // namespace evconsole
