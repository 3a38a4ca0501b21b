// The diagram pane: shows the scene of the shown definition and turns
// mouse and keys into the definition's edits (select, drag to move,
// Ctrl-drag to copy, line drawing, double click for properties).
#pragma once

#include <functional>

#include <QGraphicsView>
#include <QTimer>

#include "evconsole/app/diagram_scene.h"
#include "evconsole/core/key_act.h"

namespace evconsole {

class CEveDrivView : public QGraphicsView {
 public:
  struct Hooks {
    std::function<bool()> can_edit;             // the definition is edited here, with the right
    std::function<void()> box_properties;       // double click on a box
    std::function<void()> line_properties;      // double click on a line
    std::function<void(int kind, QPoint global)> context_menu;  // 1 event box, 2 action box, 3 line, 0 background
    std::function<void(Key key, bool shift)> key;  // the arrows, Enter, Space and Escape
  };
  CEveDrivView(DiagramScene* scene, Hooks hooks, QWidget* parent = nullptr);
  DiagramScene* diagram() const { return scene_; }
  // The next two boxes picked are joined (or a line between them removed).
  void ArmLineCreation() {
    line_mode_ = true;
    line_pick_ = -1;
  }
  bool line_mode() const { return line_mode_; }
  bool line_delete_mode = false;
  bool Idle() const { return !dragging_ && !line_mode_ && !band_; }
  bool rubber_band() const { return band_; }
  // Clicks at diagram points, as the mouse gives them (tests drive these).
  void Press(QPointF at, bool ctrl, bool shift = false);
  // The mouse moved with the left button held: a press on an empty cell,
  // or on a box that was not selected, turns into a rubber band once the
  // mouse is more than two boxes from where the selection starts.
  void DragTo(QPointF at);
  void Release(QPointF at, bool ctrl);
  // Ends a rubber band or drag and keeps the selection (focus lost, right click).
  void CancelMode();
  void DoubleClick(QPointF at);
  // The right button at a diagram point: a drag or band under way ends;
  // otherwise what lies there is selected alone (a box, a line or the
  // empty cell) and its menu shown at global.
  void RightClick(QPointF at, QPoint global);
  // While the mouse drags boxes or a rubber band: a cell's step towards
  // the side where the pointer (viewport coordinates) left the view, or
  // lies on its last scroll-bar-wide strip at the right or bottom; the
  // view scrolls by it about every 150 ms.
  QPoint AutoScrollStep(QPoint client) const;
  // One step of that scrolling; false when the pointer asks for none or
  // no drag is under way.
  bool AutoScroll(QPoint client);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  int LineAt(QPointF at) const;
  void ShowMenu(QPoint global);
  CEveDrivData* def() const { return scene_->definition(); }
  DiagramScene* scene_;
  Hooks hooks_;
  bool line_mode_ = false;
  int line_pick_ = -1;
  bool dragging_ = false;
  QPointF drag_start_;
  bool band_armed_ = false;  // pressed where a rubber band may start
  bool band_ = false;
  Point band_anchor_;
  QTimer autoscroll_;
};

}  // namespace evconsole
