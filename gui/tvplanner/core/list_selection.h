// The selection of a schedule list, by the list's own rules: a plain click
// or a plain Up/Down selects one row, Ctrl+click toggles a row, Shift+click
// and Shift+Up/Down select from the anchor to the current row. Rows are
// 1-based; row 0 is "none". The selection itself is the GUI layer's
// (platform/gui/list_selection.h) with the anchor set by the first range.
#pragma once

#include <vector>

#include "platform/gui/list_selection.h"

namespace planner {

class ListSelection : public platform::gui::ListSelection {
 public:
  ListSelection() : platform::gui::ListSelection(platform::gui::AnchorRule::kFirstRange) {}

  // Up (-1) or Down (+1) from the current row; with no current row the
  // given top row becomes current and selected. False when nothing moved.
  bool Move(int step, int top);

  bool multi() const { return extended(); }
  bool shift() const { return shift_held(); }
};

}  // namespace planner
