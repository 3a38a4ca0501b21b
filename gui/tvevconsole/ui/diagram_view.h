// The diagram pane: shows the scene of the shown definition and turns the
// mouse into selection and edits of it. A plain click selects (and, with
// one box selected, a click on another box joins the two by a line or
// removes the line between them); a press on the selected box and a drag
// moves the selection (a copy when Ctrl is held at the release); a drag
// from another box or an empty cell draws a rubber band; after the line
// command a press on a box, a drag and a release on another box draws a
// line; Alt+Shift and Alt+Ctrl clicks connect or disconnect every selected
// box to the box clicked. The definition makes every change (with its
// undo entry); the view draws only the feedback of a gesture.
#pragma once

#include <functional>
#include <optional>

#include <QGraphicsView>
#include <QTimer>

#include "gui/tvevconsole/core/key_act.h"
#include "gui/tvevconsole/ui/diagram_scene.h"

namespace evconsole {

class CEveDrivView : public QGraphicsView {
 public:
  // The mouse's modes: idle, dragging the selection, a rubber band, line
  // drawing armed by the command, a line being drawn.
  enum Mode : int { kIdle = 0, kDrag = 1, kBand = 3, kLineArmed = 5, kLineDraw = 6 };
  // While dragging: the feedback shown at the last point, erased because
  // the mouse left the view, to be drawn again as it came back.
  enum DragState : int { kShown = 0, kLeft = 2, kBack = 3 };
  struct Hooks {
    std::function<bool()> can_edit;                             // the definition is edited here, with the right
    std::function<void()> box_properties;                       // double click on a box
    std::function<void()> line_properties;                      // double click on a line
    std::function<void()> cut;                                  // double click on a line in the line delete mode
    std::function<void(int kind, QPoint global)> context_menu;  // 1 event box, 2 action box, 3 line, 0 the empty cell
    std::function<void(Key key, bool shift)> key;               // the arrows, Enter, Space and Escape (idle only)
    std::function<bool()> key_moving;                           // the keyboard moves boxes (its modes 4 and 5)
    std::function<void(Point at)> commit_key_move;              // a click places them (at a point in the view)
    std::function<void()> end_key_move;                         // the right button gives up
  };
  CEveDrivView(DiagramScene* scene, Hooks hooks, QWidget* parent = nullptr);
  DiagramScene* diagram() const { return scene_; }
  // The line command: the selection cleared, the cross cursor; the next
  // press on a box, a drag and a release on another box draws a line.
  void StartLineMode();
  // Ends a gesture: its feedback erased and, unless keep_selection, the
  // selection cleared (after a drag, a band or a line); then ResetMode.
  void CancelMode(bool keep_selection = false);
  // The mode idle, the arrow cursor, no capture.
  void ResetMode();
  int mode() const { return mode_; }
  int drag_state() const { return drag_state_; }
  bool Idle() const { return mode_ == kIdle; }
  bool rubber_band() const { return mode_ == kBand; }
  bool line_delete_mode = false;
  // The feedback drawn now: the dragged outline, the line being drawn.
  std::optional<QRect> outline() const { return outline_; }
  std::optional<QLine> preview() const { return preview_; }
  // While the mouse drags boxes, a band or a line: a cell's step towards
  // the side where the pointer (viewport coordinates) left the view, or
  // lies on its last scroll-bar-wide strip at the right or bottom; the
  // view scrolls by it about every 150 ms.
  QPoint AutoScrollStep(QPoint client) const;
  // One step of that scrolling; false when the pointer asks for none or
  // no gesture is under way.
  bool AutoScroll(QPoint client);
  bool auto_scrolling() const { return autoscroll_.isActive(); }

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  Point ToDoc(QPoint client) const;
  bool InClient(QPoint client) const;
  bool Editing() const { return hooks_.can_edit && hooks_.can_edit(); }
  bool KeyMoving() const { return hooks_.key_moving && hooks_.key_moving(); }
  void LeftDown(QPoint client, Qt::KeyboardModifiers mods);
  void Move(QPoint client, Qt::KeyboardModifiers mods, Qt::MouseButtons buttons);
  void LeftUp(QPoint client, Qt::KeyboardModifiers mods);
  void DoubleClickAt(QPoint client, QPoint global);
  void RightDown(QPoint client, QPoint global);
  void ClickSelect(Point p);
  void LineModeClick(Point p);
  void ConnectSelectedTo(QPoint client, bool connect);
  void OnMouseMoveIdle(QPoint client, Qt::KeyboardModifiers mods, Qt::MouseButtons buttons);
  void RubberBand(QPoint client);
  void BeginRubberBand(Point p);
  void DragSelection(QPoint client, Qt::KeyboardModifiers mods);
  void BeginDrag(QPoint client, Qt::KeyboardModifiers mods);
  void DrawLine(QPoint client);
  void BeginLine(Point p);
  // The outline or the line preview at p (none: erased).
  void Feedback(std::optional<Point> p);
  // While the feedback is away, or back: the shared part of the drag and
  // the line drawing.
  void FollowMouse(QPoint client, Qt::CursorShape inside);
  void ShowMenu(QPoint global);
  // A scroll bar's line and page steps are one cell; the graphics view
  // sets them from the viewport's size each time it is laid out.
  void StepByCells();
  CEveDrivData* def() const { return scene_->definition(); }

  DiagramScene* scene_;
  Hooks hooks_;
  int mode_ = kIdle;
  int drag_state_ = kShown;
  bool button_down_ = false;
  Point press_;        // where the left button went down (document)
  Point last_;         // where the feedback was drawn last
  Point drag_offset_;  // the selection's top-left less the point where the drag began
  Point drag_size_;    // the selection's width and height
  std::optional<QRect> outline_;
  std::optional<QLine> preview_;
  QPoint last_client_;
  QTimer autoscroll_;
};

}  // namespace evconsole
