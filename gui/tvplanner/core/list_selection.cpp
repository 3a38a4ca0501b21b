/*
 * Moves the current row by keyboard, landing on a single row or a range from the anchor.
 */
#include "gui/tvplanner/core/list_selection.h"

#include <algorithm>

namespace planner {

bool ListSelection::Move(int step, int top) {
  if (rows() == 0) return false;
  if (current() == 0) {
    // With 6 rows, top 9 becomes 6 and top 0 becomes 1.
    SelectOnly(std::clamp(top, 1, rows()));
    return true;
  }
  const int target = current() + step;
  if (target < 1 || target > rows()) return false;
  if (shift() && anchor() == 0) set_anchor(current());  // Shift was pressed with no current row
  if (shift()) ExtendStep(target);
  else SelectOnly(target);
  return true;
}

}  // namespace planner
