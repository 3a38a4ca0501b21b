// The diagram of the job net being edited. It listens to the document and
// redraws; what the mouse and the keyboard ask for goes back as signals the
// frame turns into the document's edits (so that questions and messages
// stay in one place): a click selects (Ctrl adds or removes), a click on an
// empty cell moves the cell cursor there, a drag moves the selection,
// Shift+click links the current box to the clicked one (again: unlinks),
// a double click or Enter opens a box's dialog or makes a box, the arrow
// keys move the cursor. Files dropped on it arrive with their cell.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QAbstractScrollArea>

#include "designer/view/diagram_layout.h"
#include "designer/view/diagram_painter.h"

namespace designer {

class JobNetDocument;

class DiagramView : public QAbstractScrollArea {
  Q_OBJECT

 public:
  DiagramView(JobNetDocument& doc, DiagramLayout layout, DrawOptions options, QWidget* parent = nullptr);

  const DiagramLayout& layout() const { return layout_; }
  void SetLayout(const DiagramLayout& layout);
  DrawOptions& options() { return options_; }
  void SetZoom(int percent);
  int zoom() const { return layout_.zoom; }
  // In a read-only layout display nothing is edited.
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
  bool readOnly() const { return readOnly_; }
  Cell cursor() const { return cursor_; }
  void SetCursor(Cell c);
  // The cell of a point of the viewport.
  std::optional<Cell> CellAt(QPoint viewportPoint) const;
  QPoint CellCenter(Cell c) const;  // in viewport coordinates
  void Redraw() { viewport()->update(); }

 signals:
  void boxActivated(int slot);
  void createRequested(designer::Cell cell);
  void moveRequested(int rows, int columns);
  void linkRequested(int from, int to);
  void filesDropped(designer::Cell cell, const std::vector<std::string>& files);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void UpdateScrollRanges();
  QPoint Offset() const;

  JobNetDocument& doc_;
  DiagramLayout layout_;
  DrawOptions options_;
  Cell cursor_;
  bool readOnly_ = false;
  std::optional<Cell> pressCell_;
  std::optional<Cell> dragCell_;
};

}  // namespace designer
