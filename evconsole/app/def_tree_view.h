// The definition tree: the connected server at the root, one item per
// definition with its state, sorted by name; selecting an item makes its
// definition the current one.
#pragma once

#include <cstdint>
#include <functional>

#include <QTreeWidget>

#include "evconsole/core/document.h"

namespace evconsole {

class CEDrivTreeView : public QTreeWidget {
 public:
  CEDrivTreeView(CSigDeskClientDoc& doc, QWidget* parent = nullptr);
  void SetServer(const QString& name);
  void AddDef(std::uint32_t id);
  void UpdateDef(std::uint32_t id);
  void RemoveDef(std::uint32_t id);
  void Renumber(std::uint32_t from, std::uint32_t to);
  void SelectDef(std::uint32_t id);
  void Sort() { sortItems(0, Qt::AscendingOrder); }
  QTreeWidgetItem* ItemOf(std::uint32_t id) const;
  static QString StateText(const CEveDrivData& def);
  std::function<void(std::uint32_t id)> selected;  // 0: none
  std::function<void(std::uint32_t id, const QString& name)> renamed;

 private:
  CSigDeskClientDoc& doc_;
  QTreeWidgetItem* root_;
  bool filling_ = false;
};

}  // namespace evconsole
