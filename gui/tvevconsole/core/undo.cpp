/*
 * Plays one recorded change backwards through the definition's own undo functions, finding boxes
 * and lines by position. An entry of several steps stops at the first that fails and returns
 * false, leaving the earlier steps done. Moves and pastes keep the boxes they overwrote in a
 * nested CUndoDelBox.
 */
#include "gui/tvevconsole/core/undo.h"

#include <algorithm>

#include "gui/tvevconsole/core/eve_driv_data.h"

namespace evconsole {

bool CUndoAddBox::Undo(CEveDrivData& def) { return def.UndoRemoveBoxAt(at_); }

bool CUndoDelLine::Undo(CEveDrivData& def) { return def.UndoRestoreLine(line_); }

bool CUndoAddLine::Undo(CEveDrivData& def) {
  // The new line must go before the replaced one returns, as both join the same two boxes.
  if (!def.UndoRemoveLine(from_, to_)) return false;
  return replaced_ ? replaced_->Undo(def) : true;
}

bool CUndoAddLineColl::Undo(CEveDrivData& def) {
  for (CUndoAddLine& l : lines_)
    if (!l.Undo(def)) return false;
  return true;
}

bool CUndoDelLineColl::Undo(CEveDrivData& def) {
  for (CUndoDelLine& l : lines_)
    if (!l.Undo(def)) return false;
  return true;
}

bool CUndoChgLineSt::Undo(CEveDrivData& def) { return def.UndoFlipStartRule(from_, to_); }

bool CUndoChgValidSt::Undo(CEveDrivData& def) { return def.UndoToggleValidAt(at_); }

bool CUndoDelBox::Undo(CEveDrivData& def) {
  // A move or paste that overwrote nothing succeeds here.
  if (copies_.Empty()) return true;
  if (!def.UndoRestoreBoxes(copies_)) return false;
  if (reselect_) {
    std::vector<Point> at;
    for (const CCopyBox& b : copies_.boxes) at.push_back(b.Position());
    def.SelectBoxesAt(at, restore_);
  }
  return true;
}

bool CUndoMoveBox::Undo(CEveDrivData& def) {
  // The moved boxes leave first: one moved from (20, 20) to (100, 20) still stands where an
  // overwritten box must return.
  if (!def.UndoMoveBoxes(end_, start_)) return false;
  if (!overwritten_.Undo(def)) return false;
  // The box that had the focus takes it again; without one, none does.
  def.SelectBoxesAt(start_, restore_);
  return true;
}

bool CUndoPasteBox::Undo(CEveDrivData& def) {
  for (Point p : pasted_)
    if (!def.UndoRemoveBoxAt(p)) return false;
  return overwritten_.Undo(def);
}

bool CUndoEditProp::Undo(CEveDrivData& def) {
  // Each constructor fills just one of the two copies.
  if (box_) return def.UndoRestoreBoxProps(*box_);
  if (line_) return def.UndoRestoreLineProps(*line_);
  return false;
}

}  // namespace evconsole
