// The result log of the server, one row per line, newest at the bottom,
// at most LogRowMax rows; opening an event or action row shows its box.
#pragma once

#include <cstdint>
#include <functional>

#include <QTreeWidget>

#include "gui/tvevconsole/core/log_rows.h"

namespace evconsole {

class CSigDeskLogView : public QTreeWidget {
 public:
  explicit CSigDeskLogView(QWidget* parent = nullptr);
  void AddLogRows(const std::string& text, std::uint32_t count);
  void SetRowLimit(int limit);
  void ClearRows() { clear(); }
  // The character the default column widths are counted in.
  int CharWidth() const;
  std::function<void(std::uint32_t definition, int box)> show_box;
  LogFilter filter;

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void Open(QTreeWidgetItem* item);
  void FitTextColumns();
  int limit_ = 100;
};

}  // namespace evconsole
