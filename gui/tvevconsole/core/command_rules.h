// The console's command ids and which of them are enabled, without
// widgets: the frame reads the document, the current definition and its
// diagram pane into ConsoleCommandState and the rule decides each command.
#pragma once

namespace evconsole {

class CKeyAct;
class CSigDeskClientDoc;

// Command identifiers of the menus.
enum Command : int {
  kCmdNew = 57600,
  kCmdSave = 32806,
  kCmdDelete = 32791,
  kCmdRename = 32820,
  kCmdImport = 32842,
  kCmdExport = 32840,
  kCmdRefresh = 32804,
  kCmdRunFromStart = 32839,
  kCmdRunFromMiddle = 32838,
  kCmdStop = 32835,
  kCmdEdit = 32788,
  kCmdRedisplay = 32794,
  kCmdDefProperties = 32789,
  kCmdItemProperties = 32801,
  kCmdRunNow = 32780,
  kCmdBoxValid = 32777,
  kCmdForce = 32832,
  kCmdAnd = 32783,
  kCmdOr = 32781,
  kCmdUndo = 32823,
  kCmdCut = 32828,
  kCmdCopy = 32827,
  kCmdPaste = 32826,
  kCmdDeleteSel = 32825,
  kCmdSelectAll = 32829,
  kCmdCreateLine = 32845,
  kCmdLineDeleteMode = 32843,
  kCmdBoxNames = 32798,
  kCmdReconnect = 32848,
  kCmdEnv = 32836,
  kCmdExit = 57665,
  kCmdMove = 32824,
  kCmdPrint = 57607,
  kCmdPrintPreview = 57609,
  kCmdPrintSetup = 57606,
  kCmdHelpTopics = 57667,
  kCmdHelp = 57670,
  kCmdToolBar = 59392,
  kCmdStatusBar = 59393,
  kCmdNextPane = 57680,
  kCmdPreviousPane = 57681,
  kCmdContextHelp = 57669,
  // The keys of the editing commands, served by the diagram pane while it
  // is the active pane and its mouse is idle.
  kCmdEditCopy = 57634,
  kCmdEditCut = 57635,
  kCmdEditPaste = 57637,
  kCmdEditUndo = 57643,
};

// The menu command a key command of the diagram pane stands for; 0: none.
int MenuFormOf(int key_command);

struct ConsoleCommandState {
  // The diagram pane.
  bool diagram_pane_active = false;  // the active pane
  bool view_idle = false;            // its mouse is idle
  bool keys_may_move = false;        // a key move has not started
  // The document and its current definition.
  bool update_right = false;
  bool can_save = false, can_delete = false, can_run = false, can_stop = false;
  bool edit_enabled = false;  // the edit command (its mark aside)
  bool can_run_action_now = false, can_force = false;
  bool has_current = false;
  bool box_valid_applies = false;   // current, not edited elsewhere, running or being edited
  bool can_edit = false;            // the diagram takes edits now
  int select_mode = 0;              // SelectMode of the current definition
  bool current_box_is_job = false;  // the current box exists and is no event box
  bool selected_line_and = false;   // the selected line's and-rule
  bool can_undo = false;
  bool clipboard_empty = true;
  int boxes = 0;
};

// What the rule reads, from the document and the diagram pane.
ConsoleCommandState ReadCommandState(const CSigDeskClientDoc& d, bool diagram_focused, bool diagram_pane_active,
                                     bool view_idle, const CKeyAct* keys);

bool ConsoleCommandEnabled(int command, const ConsoleCommandState& s);

}  // namespace evconsole
