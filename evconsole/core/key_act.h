// The diagram's keyboard: the arrows move a caret from cell to cell and
// select what they reach (with Shift, boxes are added), Enter or Space
// opens the properties of the selection, Escape deselects; after the move
// command the arrows move the selected boxes as a group until Enter places
// them (one move, with its undo) or Escape gives up.
#pragma once

#include <functional>

#include "evconsole/core/eve_driv_data.h"

namespace evconsole {

enum class Key { kLeft, kUp, kRight, kDown, kEnter, kSpace, kEscape };

class CKeyAct {
 public:
  enum Mode : int { kIdle = 0, kCaret = 1, kExtend = 3, kMoveStarted = 4, kMoving = 5 };
  explicit CKeyAct(CEveDrivData& def) : def_(def) {}
  int GetMode() const { return mode_; }
  Point Caret() const { return caret_; }
  // The offset of the moving boxes from where they stand.
  Point MoveOffset() const { return offset_; }
  // The move command: false without boxes selected in edit.
  bool StartMove();
  void EndMode() { mode_ = kIdle, offset_ = {0, 0}; }
  // false: refused (the step would leave the diagram).
  bool OnKeyDown(Key key, bool shift);
  std::function<void()> open_properties;  // Enter or Space on a box or line
  std::function<void()> open_menu;        // Enter or Space on an empty cell

 private:
  static Point Step(Key key);
  CEveDrivData& def_;
  int mode_ = kIdle;
  Point caret_{20, 20};
  Point offset_{0, 0};
};

}  // namespace evconsole
