// The diagram of the job net being edited. It listens to the document and
// redraws; what the mouse and the keyboard ask for goes back as signals the
// frame turns into the document's edits (so that questions and messages
// stay in one place). A click on an empty cell puts the cell cursor there
// and a drag from it selects the boxes of the rectangle; a click selects a
// box, and with exactly one box selected a click on a box in another
// column links the two (again: unlinks; T or F with Ctrl picks a branch
// link's side); Ctrl+click adds or removes a box, Shift+click or
// Shift+arrow extends the range; Alt with Shift or Ctrl (or either alone
// with MultiLineOperate) links or unlinks the whole selection to a box. A
// drag of a selected box moves the selection (Ctrl held at the release
// copies it). A double click or Enter opens a box's dialog or makes a box,
// the arrow keys move the cursor. While a drag runs beyond the window's
// edge the diagram scrolls toward it by itself. The frame's move command
// hands the selection to the mouse: a rectangle follows the pointer (or
// the arrow keys) until a click, Enter or Space places it, or Esc or a
// click outside cancels. Files dropped on it arrive with their cell. A
// right click asks for the box menu.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QAbstractScrollArea>
#include <QTimer>

#include "gui/tvdesigner/ui/view/diagram_layout.h"
#include "gui/tvdesigner/ui/view/diagram_painter.h"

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
  // In a read-only layout display nothing is edited; with highlight on,
  // the boxes the search marked are drawn highlighted instead of the
  // selection.
  void SetReadOnly(bool readOnly) {
    readOnly_ = readOnly;
    Redraw();
  }
  bool readOnly() const { return readOnly_; }
  void SetSearchMarks(std::vector<char> marks, bool highlight);
  const std::vector<char>& searchMarks() const { return marks_; }
  // The box menu on a right click (PopupMenu).
  void SetBoxMenu(bool on) { boxMenu_ = on; }
  // MultiLineOperate: Shift+click on an unselected box links every
  // selected box to it, Ctrl+click unlinks them.
  void SetMultiLink(bool on) { multiLink_ = on; }
  // NonCtlDivLine: T and F choose a branch link's side without Ctrl.
  void SetSideKeysAlone(bool on) { sideKeysAlone_ = on; }
  // Auto-scroll: one line every scrollMs while the pointer is beyond an
  // edge during a drag, and a pause of pageStopMs after each page.
  void SetAutoScroll(int scrollMs, int pageStopMs);
  Cell cursor() const { return cursor_; }
  void SetCursor(Cell c);
  // The cell of a point of the viewport.
  std::optional<Cell> CellAt(QPoint viewportPoint) const;
  QPoint CellCenter(Cell c) const;  // in viewport coordinates
  void Redraw() { viewport()->update(); }

  // The move command: false when nothing is selected.
  bool BeginMenuMove();
  bool menuMoving() const { return drag_ == Drag::MenuMove; }
  // Where the moving rectangle's top-left cell is (during a move).
  std::optional<Cell> moveTarget() const;
  // Ends a running drag as a release would (the frame lost activation).
  void CancelDrag();

 signals:
  void boxActivated(int slot);
  void createRequested(designer::Cell cell);
  void moveRequested(int rows, int columns);
  void copyRequested(int rows, int columns);
  // A move or copy let go outside the window or the grid.
  void dragCancelled(bool copy);
  // The menu move's end: the offset chosen, or cancelled.
  void menuMoveEnded(bool chosen, int rows, int columns);
  // side: 0 the default, 1 true, 2 false (T or F held with Ctrl, or
  // alone with SetSideKeysAlone).
  void linkRequested(int from, int to, int side);
  void multiLinkRequested(int slot, bool connect);
  void filesDropped(designer::Cell cell, const std::vector<std::string>& files);
  // A dropped file whose name has no faithful CP932 form (left out of the drop).
  void dropRefused(const QString& path);
  void menuRequested(QPoint globalPos);
  // Texts for the status pane while a drag runs.
  void statusText(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  enum class Drag { None, Select, MovePending, Move, MenuMove };
  enum Side { kNoSide = 0, kLeft = 1, kTop = 2, kRight = 3, kBottom = 4 };
  void UpdateScrollRanges();
  QPoint Offset() const;
  // The cell under a point, clamped to the grid (a point beyond the grid
  // gives the nearest cell).
  Cell ClampedCellAt(QPoint viewportPoint) const;
  Side SideOf(QPoint viewportPoint) const;
  void DragTo(QPoint viewportPoint);
  void StartAutoScroll(Side side);
  void AutoScrollTick();
  bool ScrollLine(Side side);
  void EndMenuMove(bool chosen);
  void SelectRange(Cell from, Cell to);
  // The selection's top-left and bottom-right cells.
  bool SelectionBounds(Cell* first, Cell* last) const;
  void MoveStatus(bool copy);
  // Scrolls so that the cell is seen whole.
  void EnsureVisible(Cell c);
  void ResetDrag();

  JobNetDocument& doc_;
  DiagramLayout layout_;
  DrawOptions options_;
  Cell cursor_;
  bool readOnly_ = false;
  bool boxMenu_ = false;
  bool multiLink_ = false;
  bool sideKeysAlone_ = false;
  bool heldT_ = false, heldF_ = false;
  std::vector<char> marks_;
  bool highlightMarks_ = false;
  Drag drag_ = Drag::None;
  QPoint pressPos_, lastPos_;
  std::optional<Cell> pressCell_;  // the cell grabbed (move) or the anchor (selection)
  std::optional<Cell> dragCell_;   // the cell under the pointer
  std::optional<Cell> lastRange_;
  std::optional<Cell> anchor_, rangeEnd_;  // the range's fixed and moving corners
  bool outside_ = false;
  // Auto-scroll.
  QTimer scrollTimer_;
  Side scrollSide_ = kNoSide;
  int scrollMs_ = 50, pageStopMs_ = 0;
  int scrolledRows_ = 0, scrolledColumns_ = 0;
};

}  // namespace designer
