// The definition tree: the connected server at the root, one item per
// definition with the picture and text of its state, sorted by name;
// selecting an item makes its definition the current one. Its label is
// edited in place to rename a definition; right clicks open the root's or
// the definition's menu, a double click (or Enter, Space) the definition's
// properties.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include <QTreeWidget>

#include "gui/tvevconsole/core/document.h"

namespace evconsole {

class CEDrivTreeView : public QTreeWidget {
 public:
  // The longest definition name the label edit takes.
  static constexpr int kMaxName = 128;
  // Pictures of the items: the root, and the states of a definition.
  enum Image { kRootImage, kRunningImage, kStoppedImage, kEditingImage, kOtherEditingImage, kUnknownImage };

  CEDrivTreeView(CSigDeskClientDoc& doc, QWidget* parent = nullptr);
  void SetServer(const QString& name);
  // The new item goes where the name order puts it, so that a tree in
  // order stays in order without a sort per definition.
  void AddDef(std::uint32_t id);
  void UpdateDef(std::uint32_t id);
  // Removing the current item selects the next one, else the one before,
  // else the root.
  void RemoveDef(std::uint32_t id);
  void Renumber(std::uint32_t from, std::uint32_t to);
  void SelectDef(std::uint32_t id);
  void Sort() { sortItems(0, Qt::AscendingOrder); }
  QTreeWidgetItem* ItemOf(std::uint32_t id) const;
  QTreeWidgetItem* root() const { return root_; }
  static QString StateText(const CDefLink& def);
  static Image ImageForState(const CDefLink& def);
  static QIcon Picture(Image image);
  std::function<void(std::uint32_t id)> selected;  // 0: none
  std::function<void(std::uint32_t id, const QString& name)> renamed;
  // A right click: on the root (or no item) or on a definition, which is
  // selected first; at a point of the screen.
  std::function<void(bool on_definition, QPoint global)> context_menu;
  // A double click, Enter or Space on a definition.
  std::function<void()> open_properties;
  // A definition's label is being edited (the window's keys wait).
  bool EditingLabel() const { return state() == QAbstractItemView::EditingState; }

  // The mouse and keys as a user gives them (tests call them directly).
  void RightClick(QTreeWidgetItem* item, QPoint global);
  void DoubleClick(QTreeWidgetItem* item);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  // The item's texts and picture from its definition.
  void Fill(QTreeWidgetItem* item, const CDefLink& def);
  const QIcon& PictureOf(Image image);

  CSigDeskClientDoc& doc_;
  QTreeWidgetItem* root_;
  bool filling_ = false;
  // The definitions' items by id (the root holds them all).
  std::unordered_map<std::uint32_t, QTreeWidgetItem*> items_;
  // Each picture drawn once, on first use.
  std::array<QIcon, kUnknownImage + 1> pictures_;
};

}  // namespace evconsole
