#include "gui/tvdesigner/core/command_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "gui/tvdesigner/core/box_search.h"

namespace designer {
namespace {

DesignerCommandState Editing(int selected) {
  DesignerCommandState s;
  s.selected = selected;
  return s;
}

// The edit commands by the selection, undo, the clipboard, a read-only
// diagram and a menu move under way.
TEST(DesignerCommandRules, EditCommandsFollowTheSelectionAndTheDiagram) {
  DesignerCommandState undo = Editing(0);
  undo.can_undo = true;
  DesignerCommandState clip_one = Editing(1);
  clip_one.clipboard_has_boxes = true;
  DesignerCommandState clip_two = Editing(2);
  clip_two.clipboard_has_boxes = true;
  DesignerCommandState read_only = clip_one;
  read_only.read_only = true;
  read_only.can_undo = true;
  DesignerCommandState moving = Editing(2);
  moving.menu_moving = true;
  struct Case {
    std::string name;
    DesignerCommandState state;
    bool undo, cut, paste, details;
  };
  const Case cases[] = {
      {"nothing selected", Editing(0), false, false, false, false},
      {"undo available", undo, true, false, false, false},
      {"one box, clipboard", clip_one, false, true, true, true},
      {"two boxes, clipboard", clip_two, false, true, false, false},
      {"read-only diagram", read_only, false, false, false, true},
      {"menu move under way", moving, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DesignerCommandEnabled(kCmdUndo, c.state), c.undo);
    for (int id : {kCmdCut, kCmdCopy, kCmdDelete, kCmdMove})
      EXPECT_EQ(DesignerCommandEnabled(id, c.state), c.cut) << id;
    EXPECT_EQ(DesignerCommandEnabled(kCmdPaste, c.state), c.paste);
    EXPECT_EQ(DesignerCommandEnabled(kCmdDetails, c.state), c.details);
  }
}

// The layout display and its search mode: search mode grays the file,
// edit, environment, detail and box-kind commands (and "icons only" when
// the display was entered in search mode) and the selection choices of the
// box menu, and is the only mode with the box search.
TEST(DesignerCommandRules, SearchModeLeavesLookingPrintingAndSettings) {
  DesignerCommandState net = Editing(1);  // the job-net display, one box selected, undo and a clipboard
  net.can_undo = true;
  net.clipboard_has_boxes = true;
  DesignerCommandState layout = net;
  layout.layout_map = true;
  DesignerCommandState search = layout;
  search.search_mode = true;
  DesignerCommandState entered = search;
  entered.search_view_mask = true;
  const struct {
    int command;
    bool net, layout, search, entered;
  } cases[] = {
      {kCmdNew, true, true, false, false},       {kCmdSaveCsv, true, true, false, false},
      {kCmdImportCsv, true, true, true, true},   {kCmdPrint, true, true, true, true},
      {kCmdUndo, true, true, false, false},      {kCmdPaste, true, true, false, false},
      {kCmdMove, true, true, false, false},      {kCmdEnvironment, true, true, false, false},
      {kCmdDetails, true, true, false, false},   {kCmdKindJob, true, true, false, false},
      {kCmdKindTo, true, true, false, false},    {kCmdKindMail, true, true, true, true},
      {kCmdIconsOnly, true, true, true, false},  {kCmdIconsOff, true, true, true, true},
      {kCmdSettings, true, true, true, true},    {kCmdEditMode, false, true, true, true},
      {kCmdDeselect, true, true, false, false},  {kCmdRangeSelect, true, true, false, false},
      {kCmdMultiLink, true, true, false, false}, {kSearchClear, false, false, true, true},
      {kSearchTo, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(DesignerCommandEnabled(c.command, net), c.net);
    EXPECT_EQ(DesignerCommandEnabled(c.command, layout), c.layout);
    EXPECT_EQ(DesignerCommandEnabled(c.command, search), c.search);
    EXPECT_EQ(DesignerCommandEnabled(c.command, entered), c.entered);
  }
}

}  // namespace
}  // namespace designer
