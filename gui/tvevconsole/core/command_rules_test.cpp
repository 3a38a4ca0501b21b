/*
 * Checks the rule that enables each console command by feeding it hand-built ConsoleCommandState
 * values, so no document, widget or server is needed. The first test varies the selection in the
 * diagram, the second the active pane and the mouse, the third the document's rights and the
 * definition's state. Expected values stand in tables whose columns follow the order of the
 * struct's fields, so a row and its struct must be changed together.
 */
#include "gui/tvevconsole/core/command_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "gui/tvevconsole/core/eve_driv_data.h"
#include "gui/tvevconsole/core/plugin_host.h"

namespace evconsole {
namespace {

// A definition being edited in the diagram, with what is selected.
ConsoleCommandState Editing(int mode) {
  // Starts from the defaults and opens the conditions for editing, so that a test can close one
  // and see its effect. The line's rule stays at its default, so Editing(kSelLine) is an or line.
  // Two boxes and a filled clipboard leave creating a line and pasting open.
  ConsoleCommandState s;
  s.diagram_pane_active = true;
  s.view_idle = true;
  s.keys_may_move = true;
  s.update_right = true;
  s.has_current = true;
  s.can_edit = true;
  s.select_mode = mode;
  s.can_undo = true;
  s.clipboard_empty = false;
  s.boxes = 2;
  return s;
}

// The diagram's edit commands by what is selected: boxes are cut, copied
// and moved, a line cut and switched between and/or, a point takes a new
// box or the clipboard; nothing edits while the diagram takes no edits.
TEST(ConsoleCommandRules, DiagramEditsFollowTheSelection) {
  // These variants differ from Editing() in one field each, so a changed result points to that
  // field.
  ConsoleCommandState and_line = Editing(kSelLine);
  and_line.selected_line_and = true;
  ConsoleCommandState locked = Editing(kSelBox);
  locked.can_edit = false;
  ConsoleCommandState moving = Editing(kSelBoxes);
  moving.keys_may_move = false;
  // Two conditions are closed at once: the single box turns create_line off, the empty clipboard
  // turns paste off. The box commands stay enabled on the same point.
  ConsoleCommandState one_box = Editing(kSelPoint);
  one_box.boxes = 1;
  one_box.clipboard_empty = true;
  struct Case {
    std::string name;
    ConsoleCommandState state;
    bool cut, copy, move, paste, box, and_rule, or_rule, create_line;
  };
  const Case cases[] = {
      {"nothing selected", Editing(kSelNone), false, false, false, false, false, false, false, true},
      {"one box", Editing(kSelBox), true, true, true, true, false, false, false, true},
      {"boxes", Editing(kSelBoxes), true, true, true, false, false, false, false, true},
      {"or line", Editing(kSelLine), true, false, false, false, false, true, false, true},
      {"and line", and_line, true, false, false, false, false, false, true, true},
      {"a point", Editing(kSelPoint), false, false, false, true, true, false, false, true},
      {"a point, one box, empty clipboard", one_box, false, false, false, false, true, false, false, false},
      {"a key move under way", moving, false, false, false, false, false, false, false, false},
      {"no edits", locked, false, false, false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cut and delete share the expected column c.cut, so a rule that separates the two needs a new
    // column.
    EXPECT_EQ(ConsoleCommandEnabled(kCmdCut, c.state), c.cut);
    EXPECT_EQ(ConsoleCommandEnabled(kCmdDeleteSel, c.state), c.cut);
    EXPECT_EQ(ConsoleCommandEnabled(kCmdCopy, c.state), c.copy);
    EXPECT_EQ(ConsoleCommandEnabled(kCmdMove, c.state), c.move);
    EXPECT_EQ(ConsoleCommandEnabled(kCmdPaste, c.state), c.paste);
    // The box commands form a range of ids; its two ends are probed, not the ids between.
    EXPECT_EQ(ConsoleCommandEnabled(kFirstBoxCommand, c.state), c.box);
    EXPECT_EQ(ConsoleCommandEnabled(kLastBoxCommand, c.state), c.box);
    // The rule offered is the one the line does not have: an or line enables kCmdAnd, an and line
    // kCmdOr.
    EXPECT_EQ(ConsoleCommandEnabled(kCmdAnd, c.state), c.and_rule);
    EXPECT_EQ(ConsoleCommandEnabled(kCmdOr, c.state), c.or_rule);
    EXPECT_EQ(ConsoleCommandEnabled(kCmdCreateLine, c.state), c.create_line);
    // Select all and undo do not depend on the selection, so their expectation is computed from
    // the state. It is false just for the last two rows.
    EXPECT_EQ(ConsoleCommandEnabled(kCmdSelectAll, c.state), c.state.can_edit && c.state.keys_may_move);
    EXPECT_EQ(ConsoleCommandEnabled(kCmdUndo, c.state), c.state.can_edit && c.state.keys_may_move);
  }
}

// The editing keys stand for their menu commands only while the diagram
// pane is active and its mouse idle.
TEST(ConsoleCommandRules, EditingKeysNeedTheIdleDiagramPane) {
  ConsoleCommandState other_pane = Editing(kSelBox);
  other_pane.diagram_pane_active = false;
  ConsoleCommandState dragging = Editing(kSelBox);
  dragging.view_idle = false;
  ConsoleCommandState no_undo = Editing(kSelBox);
  no_undo.can_undo = false;
  const struct {
    int key, menu;
  } forms[] = {{kCmdEditCopy, kCmdCopy}, {kCmdEditCut, kCmdCut}, {kCmdEditPaste, kCmdPaste}, {kCmdEditUndo, kCmdUndo}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.key);
    EXPECT_EQ(MenuFormOf(f.key), f.menu);
    // One selected box with a filled clipboard and something to undo is a state in which the four
    // menu forms are all enabled, so only the pane and the mouse can turn the keys off.
    EXPECT_TRUE(ConsoleCommandEnabled(f.key, Editing(kSelBox)));
    EXPECT_FALSE(ConsoleCommandEnabled(f.key, other_pane));
    EXPECT_FALSE(ConsoleCommandEnabled(f.key, dragging));
    EXPECT_TRUE(ConsoleCommandEnabled(f.menu, other_pane));  // the menu itself stays
  }
  // The key also keeps its menu command's own condition, here something to undo.
  EXPECT_FALSE(ConsoleCommandEnabled(kCmdEditUndo, no_undo));
  EXPECT_EQ(MenuFormOf(kCmdCopy), 0);
}

// The definition commands by the document's rights and the current
// definition's state.
TEST(ConsoleCommandRules, DefinitionCommandsFollowTheDocument) {
  ConsoleCommandState none;
  ConsoleCommandState running;
  // The state has no update_right, so the commands expected here must not ask for it.
  running.has_current = true;
  running.can_stop = true;
  running.can_run_action_now = true;
  running.box_valid_applies = true;
  running.select_mode = kSelBox;
  running.current_box_is_job = true;
  // Differs from running in one flag, and kCmdRunNow is the one row where the two columns differ.
  ConsoleCommandState event_box = running;
  event_box.current_box_is_job = false;
  ConsoleCommandState writer;
  writer.update_right = true;
  writer.can_save = true;
  writer.can_delete = true;
  writer.can_run = true;
  writer.edit_enabled = true;
  const struct {
    int command;
    bool none, running, event_box, writer;
  } cases[] = {
      {kCmdNew, false, false, false, true},
      {kCmdImport, false, false, false, true},
      {kCmdLineDeleteMode, false, false, false, true},
      {kCmdSave, false, false, false, true},
      {kCmdRename, false, false, false, true},
      {kCmdDelete, false, false, false, true},
      {kCmdRunFromStart, false, false, false, true},
      {kCmdEdit, false, false, false, true},
      {kCmdStop, false, true, true, false},
      {kCmdRedisplay, false, true, true, false},
      {kCmdRunNow, false, true, false, false},
      {kCmdBoxValid, false, true, true, false},
      {kCmdPrint, false, true, true, false},
      {kCmdDefProperties, false, true, true, false},
      {kCmdExit, true, true, true, true},
      {kCmdRefresh, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(ConsoleCommandEnabled(c.command, none), c.none);
    EXPECT_EQ(ConsoleCommandEnabled(c.command, running), c.running);
    EXPECT_EQ(ConsoleCommandEnabled(c.command, event_box), c.event_box);
    EXPECT_EQ(ConsoleCommandEnabled(c.command, writer), c.writer);
  }
}

}  // namespace
}  // namespace evconsole
