// What the view keeps of a definition: its selection, the one before it,
// and the diagram's scroll position while the definition is not shown.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "gui/tvevconsole/core/def_data.h"

namespace evconsole {

// Selection modes.
enum SelectMode : int { kSelNone = 0, kSelBox = 1, kSelLine = 2, kSelPoint = 3, kSelBoxes = 4 };

class CDefSelection : public CDefData {
 public:
  // The diagram's scroll position, kept while the definition is not shown;
  // back to the top-left corner when its state or edit changes.
  Point kept_scroll() const { return kept_scroll_; }
  void KeepScroll(Point at) { kept_scroll_ = at; }

  // One of: nothing, one box (the focus), one line, an empty cell (the
  // caret, where a new box goes), several boxes. The point is where the
  // gestures are (the focus box's or the cell's top-left, the clicked
  // point on a line; it stays when the selection is cleared); the anchor
  // is where a range starts. Every gesture that replaces the selection
  // first saves the state it had (the previous selection).
  int SelMode() const { return sel_mode_; }
  const std::vector<int>& SelectedBoxes() const { return selected_; }
  int SelectedLine() const { return sel_mode_ == kSelLine ? sel_line_ : -1; }
  int CurrentBox() const { return sel_mode_ == kSelBox || sel_mode_ == kSelBoxes ? current_ : -1; }
  Point SavedPoint() const { return saved_point_; }
  // The previous selection was this same single box (a press on the box
  // that was selected already).
  bool FocusUnchanged() const { return saved_mode_ == kSelBox && sel_mode_ == kSelBox && saved_focus_ == current_; }
  Point SelPoint() const { return sel_point_; }
  Point Anchor() const { return anchor_; }
  // The rectangle around the selected boxes (top-left, bottom-right
  // exclusive); false without boxes.
  bool SelectionRect(Point* top_left, Point* bottom_right) const;
  // Saves the state, then nothing is selected (the point stays).
  void ClearSelection();
  // Flags of SelectAt: boxes only (lines are not hit); the point snapped
  // to its cell (a box anywhere in the cell is hit, a point off the
  // diagram hits nothing) and a box of several selected selected alone.
  static constexpr int kBoxesOnly = 1;
  static constexpr int kSnapped = 2;
  // A click at p: the box there, else (unless boxes only) the line, else
  // the empty cell; nothing off the diagram. A plain click on one of
  // several selected boxes keeps them all (to drag them). The new state.
  int SelectAt(Point p, int flags);
  // Ctrl and click: a box is added to or taken out of a box selection
  // (taking out the focus leaves no focus: what stays counts as several,
  // even one); beside every box nothing changes; without a box selection
  // as a click on boxes only.
  int ToggleAt(Point p);
  // Shift and click: the range from the anchor to p; from nothing or a
  // line as a click on boxes only (kSnapped too: as a click in the cell).
  int ExtendAt(Point p, int fallback_flags = kBoxesOnly);
  // A box alone (as a click on it), or added to / taken out of the box
  // selection (add).
  void SelectBox(int box, bool add);
  // A line (where it was clicked).
  void SelectLine(int line, Point at);
  void SelectAll();
  // The rubber band and Shift: every box in the cells between the anchor
  // and p; the focus is the last box that reaches p from the anchor, and
  // the point its top-left (the anchor without one).
  void SelectRange(Point p);

  // ---- for tests: selections set up directly, and what they read
  // A line (the point at its middle); the empty cell at p (nothing off the
  // diagram or on a box).
  void SelectLine(int line);
  void SelectPoint(Point p);
  bool IsSelected(int box) const { return std::find(selected_.begin(), selected_.end(), box) != selected_.end(); }

 protected:
  CDefSelection() = default;
  ~CDefSelection() = default;

  // The selection and the one before it.
  void SaveSelection();
  // Nothing selected or selected before, the points on the first cell.
  void ResetSelection();
  // The boxes at the positions added one by one without a focus, then
  // the box at focus (when given) as with Ctrl and click.
  void SelectBoxesAt(const std::vector<Point>& at, std::optional<Point> focus);
  // The box of the previous selection when it was one box, else -1.
  int PreviousBox() const { return saved_mode_ == kSelBox ? saved_focus_ : -1; }

  int sel_mode_ = kSelNone;
  std::vector<int> selected_;
  int current_ = -1;
  int sel_line_ = -1;
  // The top-left of the first cell until a gesture moves them.
  Point sel_point_{kBoxSize / 2, kBoxSize / 2};
  Point anchor_{kBoxSize / 2, kBoxSize / 2};
  int saved_mode_ = kSelNone;
  int saved_focus_ = -1;
  int made_box_ = -1;        // the box AddNewBox made, while it stays selected
  bool saved_made_ = false;  // the previous selection was that box
  Point saved_point_{kBoxSize / 2, kBoxSize / 2};
  Point kept_scroll_;
};

}  // namespace evconsole
