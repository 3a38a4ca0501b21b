// The diagram's keyboard: the arrows move a caret from cell to cell and
// select what they reach (with Shift while editing, the range from the
// selection's anchor), Enter or Space opens the properties of the
// selected box or line (or the menu of an empty cell), Escape deselects;
// after the move command the arrows move the selected boxes as a group
// until Enter places them (one move, with its undo) or Escape gives up.
// What it asks of the view (scrolling, the menu, repainting, the mouse
// taken for a keyboard move) comes through KeyView.
#pragma once

#include <functional>

#include "gui/tvevconsole/core/eve_driv_data.h"

namespace evconsole {

enum class Key { kLeft, kUp, kRight, kDown, kEnter, kSpace, kEscape };

struct KeyView {
  std::function<Point()> scroll;              // the scroll position (the diagram at the view's top-left)
  std::function<void(Point)> scroll_to;       // the view keeps it within the diagram
  std::function<Point()> client_size;         // the visible part's width and height
  std::function<void()> open_properties;      // of the selected box or line
  std::function<void(Point cell)> open_menu;  // the empty cell's menu, at the cell
  // A part of the diagram repainted (top-left, bottom-right); both equal
  // and zero: all of it.
  std::function<void(Point, Point)> repaint;
  // true: the move cursor, the mouse taken for the keyboard move; false:
  // the mouse released, the normal cursor and mode.
  std::function<void(bool)> capture;
};

class CKeyAct {
 public:
  enum Mode : int { kIdle = 0, kCaret = 1, kExtend = 3, kMoveStarted = 4, kMoving = 5 };
  // The result of a refused arrow: the step would leave the diagram, or
  // there is nothing to move.
  static constexpr int kRefused = 99;
  explicit CKeyAct(CEveDrivData& def, KeyView view = {}) : def_(def), view_(std::move(view)) {}
  int GetMode() const { return mode_; }
  Point Caret() const { return caret_; }
  // The top-left of the moving selection where it is now, and before the
  // last step.
  Point MovePoint() const { return move_point_; }
  Point PreviousMovePoint() const { return previous_move_; }
  // How far the moving selection is from where it stands.
  Point MoveOffset() const { return mode_ >= kMoveStarted ? move_point_ - start_ : Point{0, 0}; }
  void Reset() {
    mode_ = kIdle;
    extension_anchor_ = {0, 0};
  }
  // The move command: mode 4 with one or several boxes selected in edit;
  // else nothing (the selection's state returned).
  int StartMove();
  // Ends the mode: after an extension or a keyboard move the mouse is
  // released and the selection deselected.
  void EndMode();
  // An arrow: the new mode or kRefused (and then nothing scrolls); Enter,
  // Space and Escape: 0.
  int OnKeyDown(Key key, bool shift);
  // The rectangle an arrow shows: the moving selection at the move point,
  // else a box at the caret (top-left, width and height).
  void ShownRect(Point* top_left, Point* size) const;

 private:
  int OnArrow(Key key, bool shift);
  int MoveCaret(Key key, bool extend);
  int MoveStep(Key key);
  int StepPoint(Key key, Point* p) const;
  void InvalidateMove();
  void ScrollForArrow(Key key);
  void EnsureVisible();
  bool Shown(Point top_left, Point size) const;
  void OnPlainKey(Key key);
  void OnMoveKey(Key key);
  void Repaint(Point a = {}, Point b = {}) {
    if (view_.repaint) view_.repaint(a, b);
  }

  CEveDrivData& def_;
  KeyView view_;
  int mode_ = kIdle;
  Point extension_anchor_{0, 0};
  Point caret_{kBoxSize / 2, kBoxSize / 2};
  Point start_{0, 0};      // the selection's top-left when the move started
  Point move_size_{0, 0};  // its width and height
  Point move_point_{0, 0};
  Point previous_move_{0, 0};
};

}  // namespace evconsole
