#include "gui/tvevconsole/core/command_rules.h"

#include "gui/tvevconsole/core/document.h"
#include "gui/tvevconsole/core/key_act.h"
#include "gui/tvevconsole/core/plugin_host.h"

namespace evconsole {

int MenuFormOf(int key_command) {
  switch (key_command) {
    case kCmdEditCopy: return kCmdCopy;
    case kCmdEditCut: return kCmdCut;
    case kCmdEditPaste: return kCmdPaste;
    case kCmdEditUndo: return kCmdUndo;
    default: return 0;
  }
}

ConsoleCommandState ReadCommandState(const CSigDeskClientDoc& d, bool diagram_focused, bool diagram_pane_active,
                                     bool view_idle, const CKeyAct* keys) {
  ConsoleCommandState s;
  const CEveDrivData* c = d.Current();
  s.diagram_pane_active = diagram_pane_active;
  s.view_idle = view_idle;
  s.keys_may_move = keys && keys->GetMode() < CKeyAct::kMoveStarted;
  s.update_right = d.HasUpdateRight();
  s.can_save = d.CanSave();
  s.can_delete = d.CanDelete();
  s.can_run = d.CanRun();
  s.can_stop = d.CanStop();
  bool checked = false;
  s.edit_enabled = d.GetEditCheck(&checked);
  s.can_run_action_now = d.CanRunActionNow();
  s.can_force = d.CanForceTransition();
  s.clipboard_empty = d.clipboard.Empty();
  s.has_current = c != nullptr;
  s.select_mode = c ? c->SelMode() : kSelNone;
  // The diagram is edited only while it is the active pane: with the tree
  // or the log active the editing commands rest, whatever is selected.
  (void)diagram_focused;
  s.can_edit = d.CanEditDiagram(diagram_pane_active, view_idle);
  if (!c) return s;
  s.box_valid_applies = c->State() != kEditedElsewhere && (c->IsRunning() || c->IsEditing());
  const CBoxItemProp* box = c->Box(c->CurrentBox());
  s.current_box_is_job = box && !box->IsEvent();
  const CLineItemProp* line = s.select_mode == kSelLine ? c->Line(c->SelectedLine()) : nullptr;
  s.selected_line_and = line && line->def.and_rule;
  s.can_undo = c->CanUndo();
  s.boxes = static_cast<int>(c->Boxes().size());
  return s;
}

bool ConsoleCommandEnabled(int id, const ConsoleCommandState& s) {
  // The editing keys, served by the diagram pane while it is active and idle.
  if (const int menu = MenuFormOf(id)) return s.diagram_pane_active && s.view_idle && ConsoleCommandEnabled(menu, s);
  // A key move ends with Enter, Escape or a click before the diagram takes
  // another edit. A range the keys extend stays open to them: the move
  // command and the others act on it.
  const bool edit = s.can_edit && s.keys_may_move;
  const int mode = s.select_mode;
  const bool boxes_selected = mode == kSelBox || mode == kSelBoxes;
  if (id >= kFirstBoxCommand && id <= kLastBoxCommand) return edit && mode == kSelPoint;
  switch (id) {
    case kCmdNew:
    case kCmdImport: return s.update_right;
    case kCmdSave:
    case kCmdRename: return s.can_save;
    case kCmdDelete: return s.can_delete;
    case kCmdRunFromStart:
    case kCmdRunFromMiddle: return s.can_run;
    case kCmdStop:
    case kCmdRedisplay: return s.can_stop;
    case kCmdEdit: return s.edit_enabled;
    case kCmdDefProperties:
    case kCmdPrint:
    case kCmdPrintPreview: return s.has_current;
    case kCmdRunNow: return s.can_run_action_now && mode == kSelBox && s.current_box_is_job;
    case kCmdForce: return s.can_force;
    case kCmdBoxValid: return s.has_current && s.box_valid_applies;
    case kCmdAnd: return edit && mode == kSelLine && !s.selected_line_and;
    case kCmdOr: return edit && mode == kSelLine && s.selected_line_and;
    case kCmdUndo: return edit && s.can_undo;
    case kCmdCut:
    case kCmdDeleteSel: return edit && (boxes_selected || mode == kSelLine);
    case kCmdCopy: return edit && boxes_selected;
    case kCmdMove: return edit && boxes_selected;
    case kCmdPaste: return edit && !s.clipboard_empty && (mode == kSelBox || mode == kSelPoint);
    case kCmdSelectAll: return edit;
    case kCmdCreateLine: return edit && s.boxes > 1;
    case kCmdLineDeleteMode: return s.update_right;
    default: return true;
  }
}

}  // namespace evconsole
