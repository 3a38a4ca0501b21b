#include "gui/tvdesigner/core/command_rules.h"

#include "gui/tvdesigner/core/box_search.h"

namespace designer {

bool DesignerCommandEnabled(int id, const DesignerCommandState& s) {
  const bool search = s.search_mode;
  // The layout display's search mode leaves only looking, printing and the
  // settings.
  if (search) {
    if ((id >= kCmdNew && id <= kCmdSaveCsv) || (id >= kCmdUndo && id <= kCmdMove) || id == kCmdEnvironment ||
        id == kCmdDetails || (id >= kCmdKindJob && id <= kCmdKindTo) || (id == kCmdIconsOnly && s.search_view_mask)) {
      return false;
    }
  }
  // The box menu: the edit mode belongs to the layout display, the box
  // search to its search mode, where the selection choices are grayed.
  if (id >= kSearchClear && id <= kSearchTo) return search;
  switch (id) {
    case kCmdUndo: return s.can_undo && !s.read_only;
    case kCmdCut:
    case kCmdCopy:
    case kCmdDelete:
    case kCmdMove: return s.selected > 0 && !s.read_only && !s.menu_moving;
    case kCmdPaste: return s.clipboard_has_boxes && s.selected <= 1 && !s.read_only;
    case kCmdDetails: return s.selected == 1;
    case kCmdEditMode: return s.layout_map;
    case kCmdDeselect:
    case kCmdRangeSelect:
    case kCmdMultiLink: return !search;
    default: return true;
  }
}

}  // namespace designer
