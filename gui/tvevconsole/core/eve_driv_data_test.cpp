// The definition's editing operations, their undo, the checks before a run
// and the save text, without a window.
#include "gui/tvevconsole/core/eve_driv_data.h"
#include "gui/tvevconsole/core/line_text.h"

#include <sys/stat.h>

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "gui/boxes/framework/plugin_loader.h"
#include "gui/tvevconsole/core/console_paths.h"
#include "gui/tvevconsole/core/test_prompts.h"
#include "platform/base/machine.h"
#include "platform/netapi/netapi.h"
#include "tests/support/machine_root.h"

namespace evconsole {
namespace {

Point Cell(int c, int r) { return {kCell * c + 20, kCell * r + 20}; }

class DefinitionTest : public ::testing::Test {
 protected:
  DefinitionTest() : def_(prompts_, Hooks()) { def_.InitDefinition(nullptr, "USER", "PC"); }
  EditHooks Hooks() {
    EditHooks h;
    h.edit_box = [this](CBoxItemProp& b, bool, bool) {
      if (sheet_) sheet_(b);
      return sheet_ok_;
    };
    h.edit_line = [this](CLineItemProp& l, const CBoxItemProp&, bool) {
      l.def.description = "edited";
      l.def.op = 1;
      l.def.compare = "0";
      return true;
    };
    h.has_required = [this](const CBoxItemProp& b) { return b.def.name != missing_; };
    return h;
  }
  int Add(int kind, int c, int r, const std::string& name) {
    EXPECT_TRUE(def_.AddBox(kind, kind == evdef::kEventBox ? 2 : 2, Cell(c, r), name, {"p"})) << name;
    return def_.FindBoxAt(Cell(c, r))->def.number;
  }
  int BoxAt(int c, int r) {
    const CBoxItemProp* b = def_.FindBoxAt(Cell(c, r));
    return b ? b->def.number : -1;
  }
  // The diagram as text: boxes by position with name and validity, lines
  // by their end positions with rule and description.
  std::string Picture() const {
    std::ostringstream o;
    std::vector<std::string> boxes;
    for (const auto& [n, b] : def_.Boxes()) {
      std::ostringstream s;
      s << "B(" << b.def.x << "," << b.def.y << ")" << b.def.name << "/" << b.def.valid << b.shown_valid << "/"
        << b.def.properties.size() << (b.def.properties.empty() ? "" : b.def.properties[0]);
      boxes.push_back(s.str());
    }
    std::sort(boxes.begin(), boxes.end());
    for (auto& b : boxes) o << b << " ";
    std::vector<std::string> lines;
    for (const auto& [n, l] : def_.Lines()) {
      std::ostringstream s;
      s << "L" << def_.Box(l.def.from)->def.name << ">" << def_.Box(l.def.to)->def.name << "/" << l.def.and_rule
        << l.def.description;
      lines.push_back(s.str());
    }
    std::sort(lines.begin(), lines.end());
    for (auto& l : lines) o << l << " ";
    return o.str();
  }

  RecordingPrompts prompts_;
  std::function<void(CBoxItemProp&)> sheet_;
  bool sheet_ok_ = true;
  std::string missing_ = "\x01";
  CEveDrivData def_;
};

TEST_F(DefinitionTest, ANewDefinitionStartsInEditWithItsDefaults) {
  EXPECT_EQ(def_.State(), kNew);
  EXPECT_TRUE(def_.IsEditing());
  EXPECT_EQ(def_.name(), "新規作成");
  EXPECT_EQ(def_.retry_count(), 5u);
  EXPECT_EQ(def_.retry_ms(), 10000u);
  EXPECT_EQ(def_.retry_unit(), 1);
  EXPECT_EQ(def_.user(), "USER");
  // The revision stops at 9999 and at 0; a failed save puts it back.
  def_.SaveFailed(9999);
  EXPECT_EQ(def_.BeginSave(), 9999);
  EXPECT_EQ(def_.save_count(), 9999);
  def_.SaveFailed(0);
  def_.CountSave(false);
  EXPECT_EQ(def_.save_count(), 0);
  EXPECT_EQ(def_.BeginSave(), 0);
  EXPECT_EQ(def_.save_count(), 1);
  def_.SaveFailed(0);
  EXPECT_EQ(def_.save_count(), 0);
}

// Every kind of edit, then undo: the diagram is as it was before the edit.
TEST_F(DefinitionTest, UndoTakesBackEveryKindOfEdit) {
  struct Case {
    const char* name;
    std::function<void()> edit;
  };
  const Case kCases[] = {
      {"add box",
       [&] {
         def_.SelectPoint(Cell(5, 5));
         ASSERT_TRUE(def_.AddNewBox(evdef::kActionBox, 2, "new"));
       }},
      {"line replacing the reverse one", [&] { ASSERT_TRUE(def_.CreateLine(BoxAt(1, 0), BoxAt(0, 0))); }},
      {"lines from several boxes",
       [&] {
         def_.SelectBox(BoxAt(0, 0), false);
         def_.SelectBox(BoxAt(2, 0), true);
         ASSERT_TRUE(def_.ConnectSelectionTo(Cell(3, 0)));
       }},
      {"lines removed from several boxes",
       [&] {
         def_.SelectBox(BoxAt(0, 0), false);
         ASSERT_TRUE(def_.DisconnectSelectionFrom(Cell(1, 0)));
       }},
      {"move over a box",
       [&] {
         def_.SelectBox(BoxAt(0, 0), false);
         ASSERT_TRUE(def_.MoveSelection({kCell * 2, 0}));  // onto the box at (2,0)
       }},
      {"delete boxes",
       [&] {
         def_.SelectBox(BoxAt(1, 0), false);
         def_.SelectBox(BoxAt(2, 0), true);
         def_.DeleteSelection(true);
       }},
      {"delete line",
       [&] {
         def_.SelectLine(def_.LineFromTo(BoxAt(0, 0), BoxAt(1, 0)));
         def_.DeleteSelection(true);
       }},
      {"paste over a box",
       [&] {
         CAryCopyBox clip;
         def_.SelectBox(BoxAt(0, 0), false);
         def_.SelectBox(BoxAt(1, 0), true);
         ASSERT_TRUE(def_.CopySelection(&clip));
         def_.SelectBox(BoxAt(2, 0), false);  // pasted at the selected box
         ASSERT_TRUE(def_.PasteCopies(clip, nullptr));
       }},
      {"duplicate by drag",
       [&] {
         def_.SelectBox(BoxAt(1, 0), false);
         ASSERT_TRUE(def_.DuplicateSelection({0, kCell * 3}));
       }},
      {"valid switch",
       [&] {
         def_.SelectBox(BoxAt(1, 0), false);
         ASSERT_TRUE(def_.ToggleSelectedBoxValid());
       }},
      {"start rule",
       [&] {
         def_.SelectLine(def_.LineFromTo(BoxAt(0, 0), BoxAt(1, 0)));
         ASSERT_TRUE(def_.SetSelectedLineRule(0));
       }},
      {"box properties",
       [&] {
         sheet_ = [](CBoxItemProp& b) {
           b.def.name = "renamed";
           b.def.properties = {"changed", "more"};
         };
         def_.SelectBox(BoxAt(1, 0), false);
         ASSERT_TRUE(def_.EditBoxProperties(false));
       }},
      {"line properties",
       [&] {
         def_.SelectLine(def_.LineFromTo(BoxAt(0, 0), BoxAt(1, 0)));
         ASSERT_TRUE(def_.EditLineProperties());
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    def_.RemoveAllItems();
    sheet_ = nullptr;
    // ev(0,0) -> act(1,0); act2(2,0); act3(3,0)
    Add(evdef::kEventBox, 0, 0, "ev");
    Add(evdef::kActionBox, 1, 0, "act");
    Add(evdef::kActionBox, 2, 0, "act2");
    Add(evdef::kActionBox, 3, 0, "act3");
    ASSERT_TRUE(def_.CreateLine(BoxAt(0, 0), BoxAt(1, 0)));
    const std::string before = Picture();
    c.edit();
    EXPECT_NE(Picture(), before) << "the edit changed nothing";
    ASSERT_TRUE(def_.CanUndo());
    def_.UndoLast();
    EXPECT_EQ(Picture(), before);
    EXPECT_FALSE(def_.CanUndo()) << "an undone entry is gone: there is no redo";
  }
}

TEST_F(DefinitionTest, OnlyTheLastChangeCanBeUndone) {
  Add(evdef::kEventBox, 0, 0, "ev");
  Add(evdef::kActionBox, 1, 0, "act");
  const std::string one_box_more = Picture();
  ASSERT_TRUE(def_.CreateLine(BoxAt(0, 0), BoxAt(1, 0)));
  def_.UndoLast();
  EXPECT_EQ(Picture(), one_box_more);
  EXPECT_FALSE(def_.CanUndo());
  // Leaving the edit empties the history.
  ASSERT_TRUE(def_.CreateLine(BoxAt(0, 0), BoxAt(1, 0)));
  def_.SetEditing(false);
  EXPECT_FALSE(def_.CanUndo());
}

TEST_F(DefinitionTest, ShiftClicksSelectTheBoxesOfARange) {
  Add(evdef::kEventBox, 0, 0, "a");
  Add(evdef::kActionBox, 2, 1, "b");
  Add(evdef::kActionBox, 4, 4, "c");
  def_.SelectRange(Cell(1, 1));  // nothing to extend: a plain click
  EXPECT_EQ(def_.SelMode(), kSelPoint);
  def_.SelectBox(BoxAt(0, 0), false);
  def_.SelectRange(Cell(3, 2));
  EXPECT_EQ(def_.SelectedBoxes().size(), 2u);
  def_.SelectRange(Cell(4, 4));  // from the same anchor, further
  EXPECT_EQ(def_.SelectedBoxes().size(), 3u);
  def_.SelectRange(Cell(0, 0));
  EXPECT_EQ(def_.SelMode(), kSelBox);
}

TEST_F(DefinitionTest, CtrlClicksAndSelectAllFollowTheFocus) {
  // Select all on an empty diagram marks the first cell.
  def_.SelectAll();
  EXPECT_EQ(def_.SelMode(), kSelPoint);
  EXPECT_EQ(def_.SelPoint(), Cell(0, 0));
  Add(evdef::kEventBox, 0, 0, "a");
  Add(evdef::kActionBox, 2, 1, "b");
  const int a = BoxAt(0, 0), b = BoxAt(2, 1);
  def_.SelectBox(a, false);
  def_.SelectBox(b, true);
  EXPECT_EQ(def_.CurrentBox(), b);
  // Ctrl on the focus takes it out and leaves no focus: one box without
  // a focus still counts as several.
  def_.SelectBox(b, true);
  EXPECT_EQ(def_.SelMode(), kSelBoxes);
  EXPECT_EQ(def_.CurrentBox(), -1);
  EXPECT_TRUE(def_.IsSelected(a));
  EXPECT_FALSE(def_.IsSelected(b));
  // Ctrl on a box that is not the focus keeps the focus, alone now.
  def_.SelectBox(a, false);
  def_.SelectBox(b, true);
  def_.SelectBox(a, true);
  EXPECT_EQ(def_.SelMode(), kSelBox);
  EXPECT_EQ(def_.CurrentBox(), b);
  def_.SelectBox(b, true);
  EXPECT_EQ(def_.SelMode(), kSelNone);
  // A range gives the focus to the box farthest towards the point, either way.
  def_.SelectBox(a, false);
  def_.SelectRange(Cell(3, 3));
  EXPECT_EQ(def_.CurrentBox(), b);
  def_.SelectBox(b, false);
  def_.SelectRange(Cell(0, 0));
  EXPECT_EQ(def_.CurrentBox(), a);
}

TEST_F(DefinitionTest, LinesFollowTheirRules) {
  const int a = Add(evdef::kEventBox, 0, 0, "a");
  const int b = Add(evdef::kActionBox, 1, 0, "b");
  const int c = Add(evdef::kEventBox, 0, 1, "c");
  ASSERT_TRUE(def_.CreateLine(a, b));
  EXPECT_FALSE(def_.CreateLine(a, b)) << "a second line the same way changes nothing";
  ASSERT_TRUE(def_.CreateLine(b, a));
  EXPECT_EQ(def_.LineFromTo(a, b), -1) << "the reverse line was replaced";
  ASSERT_TRUE(def_.CreateLine(a, b));
  // Every line into one box carries one start rule.
  def_.SelectLine(def_.LineFromTo(a, b));
  ASSERT_TRUE(def_.SetSelectedLineRule(0));
  ASSERT_TRUE(def_.CreateLine(c, b));
  EXPECT_EQ(def_.Line(def_.LineFromTo(c, b))->def.and_rule, 0);
  // Picking a pair joined by a line removes it.
  def_.SelectBox(c, false);
  def_.SelectBox(b, false);
  def_.ConnectPickedPair();
  EXPECT_EQ(def_.LineFromTo(c, b), -1);
}

TEST_F(DefinitionTest, LimitsAndCancelledSheetsChangeNothing) {
  Add(evdef::kEventBox, 0, 0, "ev");
  ASSERT_TRUE(def_.CreateLine(BoxAt(0, 0), BoxAt(0, 0)) == false);
  const std::string before = Picture();
  sheet_ok_ = false;
  def_.SelectPoint(Cell(4, 4));
  EXPECT_FALSE(def_.AddNewBox(evdef::kActionBox, 2, "gone"));
  EXPECT_EQ(Picture(), before) << "a cancelled sheet takes the new box away";
  EXPECT_EQ(def_.SelMode(), kSelNone) << "and leaves no selection of a box that is not there";
  EXPECT_EQ(def_.CurrentBox(), -1);
  CAryCopyBox nothing;
  EXPECT_FALSE(def_.CopySelection(&nothing)) << "a copy of no box";
  // Paste names: X, Xｺﾋﾟｰ1, Xｺﾋﾟｰ2.
  CAryCopyBox clip;
  def_.SelectBox(BoxAt(0, 0), false);
  ASSERT_TRUE(def_.CopySelection(&clip));
  def_.SelectPoint(Cell(5, 5));
  ASSERT_TRUE(def_.PasteCopies(clip, nullptr));
  EXPECT_EQ(def_.FindBoxAt(Cell(5, 5))->def.name, "evｺﾋﾟｰ1");
  def_.SelectPoint(Cell(6, 5));
  ASSERT_TRUE(def_.PasteCopies(clip, nullptr));
  EXPECT_EQ(def_.FindBoxAt(Cell(6, 5))->def.name, "evｺﾋﾟｰ2");
  // A move that would take every box out of the frame does nothing, asks nothing.
  prompts_.shown.clear();
  def_.SelectBox(BoxAt(0, 0), false);
  EXPECT_TRUE(def_.MoveSelection({-kCell, 0}));
  EXPECT_NE(BoxAt(0, 0), -1);
  EXPECT_TRUE(prompts_.shown.empty());
  // Declining the overwrite question moves nothing.
  prompts_.answers = {Answer::Cancel};
  def_.SelectBox(BoxAt(0, 0), false);
  const std::string kept = Picture();
  EXPECT_TRUE(def_.MoveSelection({kCell * 5, kCell * 5}));
  EXPECT_EQ(Picture(), kept);
  EXPECT_EQ(prompts_.Last(), msg::kOverwriteMove);
}

// Undoing a move puts the boxes back and selects them again, the box that
// had the focus before the move with the focus again (not the last box of
// the selection).
TEST_F(DefinitionTest, AnUndoneMoveGivesTheFocusBackToItsBox) {
  const int a = Add(evdef::kEventBox, 0, 0, "a"), b = Add(evdef::kActionBox, 1, 0, "b");
  const int c = Add(evdef::kActionBox, 2, 0, "c");
  (void)b;
  // From c leftwards to a: a, the box farthest that way, has the focus.
  def_.SelectAt(Cell(2, 0), 0);
  ASSERT_EQ(def_.ExtendAt(Cell(0, 0), 1), kSelBoxes);
  ASSERT_EQ(def_.CurrentBox(), a);
  ASSERT_TRUE(def_.MoveSelection({0, kCell}));
  ASSERT_EQ(BoxAt(0, 1), a);
  ASSERT_TRUE(def_.UndoLast());
  EXPECT_EQ(BoxAt(0, 0), a);
  EXPECT_EQ(BoxAt(2, 0), c);
  EXPECT_EQ(def_.SelectedBoxes().size(), 3u);
  EXPECT_EQ(def_.CurrentBox(), a);
}

// What an undo selects: deleted boxes come back selected (the focus on the
// box that had it, if one had it), moved boxes are selected at their old
// places; boxes a move or a paste overwrote come back unselected.
TEST_F(DefinitionTest, AnUndoSelectsOnlyTheBoxesTheEditHadSelected) {
  struct Case {
    const char* what;
    std::function<void()> edit;
    std::vector<Point> selected;  // after the undo
    std::optional<Point> focus;   // (0, 0): none; none given: not looked at
  };
  const Case kCases[] = {
      {"paste over a box",
       [&] {
         CAryCopyBox clip;
         def_.SelectBox(BoxAt(0, 0), false);
         ASSERT_TRUE(def_.CopySelection(&clip));
         def_.SelectBox(BoxAt(2, 0), false);
         ASSERT_TRUE(def_.PasteCopies(clip, nullptr));
       },
       {},
       Point{}},
      {"move over a box",
       [&] {
         def_.SelectBox(BoxAt(0, 0), false);
         ASSERT_TRUE(def_.MoveSelection({kCell * 2, 0}));
       },
       {Cell(0, 0)},
       Cell(0, 0)},
      {"delete with a focus",
       [&] {
         def_.SelectBox(BoxAt(1, 0), false);
         def_.SelectBox(BoxAt(2, 0), true);
         def_.DeleteSelection(true);
       },
       {Cell(1, 0), Cell(2, 0)},
       Cell(2, 0)},
      {"delete without a focus",
       [&] {
         def_.SelectBox(BoxAt(1, 0), false);
         def_.SelectBox(BoxAt(2, 0), true);
         def_.SelectBox(BoxAt(3, 0), true);
         def_.SelectBox(BoxAt(3, 0), true);  // the focus box deselected
         ASSERT_EQ(def_.CurrentBox(), -1);
         def_.DeleteSelection(true);
       },
       {Cell(1, 0), Cell(2, 0)},
       std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    def_.RemoveAllItems();
    Add(evdef::kEventBox, 0, 0, "ev");
    Add(evdef::kActionBox, 1, 0, "act");
    Add(evdef::kActionBox, 2, 0, "act2");
    Add(evdef::kActionBox, 3, 0, "act3");
    const std::string before = Picture();
    c.edit();
    ASSERT_TRUE(def_.UndoLast());
    EXPECT_EQ(Picture(), before);
    std::vector<Point> selected;
    for (int b : def_.SelectedBoxes()) selected.push_back(def_.Box(b)->Position());
    std::sort(selected.begin(), selected.end(), [](Point a, Point b) { return a.x < b.x; });
    EXPECT_EQ(selected, c.selected);
    const CBoxItemProp* focus = def_.Box(def_.CurrentBox());
    if (c.focus) {
      EXPECT_EQ(focus ? focus->Position() : Point{}, *c.focus);
    }
  }
}

// The data a box's plug-in keeps beside the definition is part of what its
// sheet edits: OK keeps the sheet's, undo brings back what was before.
TEST_F(DefinitionTest, TheSheetsOwnDataIsKeptAndUndone) {
  const int n = Add(evdef::kActionBox, 0, 0, "act");
  def_.SetExtraText(n, "before");
  sheet_ = [](CBoxItemProp& b) {
    b.keeps_extra = true;
    b.extra_text = "after";
  };
  def_.SelectBox(n, false);
  ASSERT_TRUE(def_.EditBoxProperties(false));
  EXPECT_EQ(def_.Box(n)->extra_text, "after");
  EXPECT_TRUE(def_.Box(n)->keeps_extra);
  ASSERT_TRUE(def_.UndoLast());
  const CBoxItemProp* back = def_.FindBoxAt(Cell(0, 0));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->extra_text, "before");
  // A cancelled sheet keeps nothing of what it held.
  sheet_ok_ = false;
  def_.SelectBox(back->def.number, false);
  EXPECT_FALSE(def_.EditBoxProperties(false));
  EXPECT_EQ(def_.FindBoxAt(Cell(0, 0))->extra_text, "before");
}

// The text of a definition of 128 boxes, row by row from the top left.
std::string FullDefinitionText() {
  std::string text;
  for (int i = 0; i < evdef::kMaxBoxes; ++i) {
    char rec[64];
    std::snprintf(rec, sizeof rec, "A02990%03d;%d;%d;b%d;0;1;1;\n;\n;\n", i, 20 + (i % 15) * 80, 20 + (i / 15) * 80, i);
    text += rec;
  }
  return text;
}

TEST_F(DefinitionTest, TheTooManyItemsLimitRefusesThe129thBox) {
  // 128 boxes do not fit on the grid; fill the map past the grid through a text.
  const std::string text = FullDefinitionText();
  CEveDrivData full(prompts_, Hooks());
  ASSERT_EQ(full.InitDefinition(&text, "", ""), evdef::ReadResult::kOk);
  ASSERT_EQ(full.Boxes().size(), 128u);
  full.SetEditing(true);
  EXPECT_FALSE(full.AddBox(evdef::kActionBox, 2, Cell(14, 9), "one too many", {}));
  EXPECT_EQ(prompts_.Last(), msg::kTooManyItems);
}

// A paste counts against the limits only the boxes it adds on free cells
// (and their lines): boxes it lays over others replace them.
TEST_F(DefinitionTest, APasteOverBoxesCountsOnlyTheBoxesItAdds) {
  const std::string text = FullDefinitionText();
  struct Case {
    const char* what;
    Point at;  // where the copy of the top left box goes
    bool pasted;
  } kCases[] = {
      {"over another box", Cell(1, 0), true},
      {"on a free cell", Cell(14, 9), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    CEveDrivData full(prompts_, Hooks());
    ASSERT_EQ(full.InitDefinition(&text, "", ""), evdef::ReadResult::kOk);
    full.SetEditing(true);
    CAryCopyBox clip;
    full.SelectBox(full.FindBoxAt(Cell(0, 0))->def.number, false);
    ASSERT_TRUE(full.CopySelection(&clip));
    if (const CBoxItemProp* there = full.FindBoxAt(c.at)) full.SelectBox(there->def.number, false);
    else full.SelectPoint(c.at);
    prompts_.shown.clear();
    EXPECT_EQ(full.PasteCopies(clip, nullptr), c.pasted);
    EXPECT_EQ(full.Boxes().size(), 128u);
    EXPECT_EQ(full.FindBoxAt(c.at) && full.FindBoxAt(c.at)->def.name == "b0ｺﾋﾟｰ1", c.pasted);
    if (!c.pasted) {
      EXPECT_EQ(prompts_.Last(), msg::kTooManyItems);
    }
  }
}

TEST_F(DefinitionTest, PlacementChecksNameTheBoxAtFault) {
  struct Case {
    const char* name;
    std::vector<int> kinds;  // E=1 / A=2 per box, at cells (i,0)
    std::vector<std::pair<int, int>> lines;
    bool ok;
    const char* message;
    int bad;
  } kCases[] = {
      {"event to action", {1, 2}, {{0, 1}}, true, "", -1},
      {"single event", {1}, {}, false, msg::kEventPlacement, 0},
      {"single action", {2}, {}, false, msg::kActionPlacement, 0},
      {"event action action", {1, 2, 2}, {{0, 1}, {1, 2}}, true, "", -1},
      {"event action event", {1, 2, 1}, {{0, 1}, {1, 2}}, false, msg::kEventPlacement, 2},
      {"circle after a start", {1, 2, 2, 2}, {{0, 1}, {1, 2}, {2, 3}, {3, 1}}, false, msg::kClosedBoxes, 1},
      {"circle without a start", {2, 2, 2}, {{0, 1}, {1, 2}, {2, 0}}, false, msg::kClosedBoxes, -1},
      {"two events to one action", {1, 1, 2}, {{0, 2}, {1, 2}}, true, "", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    def_.RemoveAllItems();
    std::vector<int> n;
    for (std::size_t i = 0; i < c.kinds.size(); ++i) n.push_back(Add(c.kinds[i], int(i), 0, "b" + std::to_string(i)));
    for (auto [f, t] : c.lines) ASSERT_TRUE(def_.CreateLine(n[std::size_t(f)], n[std::size_t(t)]));
    prompts_.shown.clear();
    int bad = -2;
    EXPECT_EQ(def_.CheckPlacement(&bad), c.ok);
    // The message names the box at fault on its own line.
    const std::string named =
        c.bad < 0 ? std::string(c.message) : std::string(c.message) + "\n表示名：b" + std::to_string(c.bad);
    EXPECT_EQ(prompts_.Last(), named);
    EXPECT_EQ(bad, c.bad < 0 ? -1 : n[std::size_t(c.bad)]);
  }
  // Required properties, even with a sound placement.
  def_.RemoveAllItems();
  Add(evdef::kEventBox, 0, 0, "ev");
  Add(evdef::kActionBox, 1, 0, "needs");
  def_.CreateLine(BoxAt(0, 0), BoxAt(1, 0));
  missing_ = "needs";
  int bad = -1;
  EXPECT_FALSE(def_.CheckRequiredItems(&bad));
  EXPECT_EQ(bad, BoxAt(1, 0));
  EXPECT_EQ(prompts_.Last(), std::string(msg::kRequired) + "\n表示名：needs");
}

TEST_F(DefinitionTest, SavingRenumbersAndReadsBackTheSameDiagram) {
  Add(evdef::kEventBox, 0, 0, "ev");
  const int gap = Add(evdef::kActionBox, 1, 0, "gone");
  Add(evdef::kActionBox, 2, 0, "act");
  def_.SelectBox(gap, false);
  def_.DeleteSelection(true);
  ASSERT_TRUE(def_.CreateLine(BoxAt(0, 0), BoxAt(2, 0)));
  def_.SelectLine(def_.LineFromTo(BoxAt(0, 0), BoxAt(2, 0)));
  ASSERT_TRUE(def_.EditLineProperties());
  const std::string before = Picture();
  std::string text;
  ASSERT_TRUE(def_.BuildSaveText(&text));
  EXPECT_EQ(BoxAt(2, 0), 1) << "boxes 0 and 2 became 0 and 1";
  EXPECT_EQ(Picture(), before);
  CEveDrivData back(prompts_, Hooks());
  ASSERT_EQ(back.InitDefinition(&text, "", ""), evdef::ReadResult::kOk);
  EXPECT_FALSE(back.IsEditing());
  EXPECT_EQ(back.Boxes().size(), 2u);
  EXPECT_EQ(back.Lines().size(), 1u);
  EXPECT_EQ(back.Lines().begin()->second.def.description, "edited");
  // Nothing to save, a missing required value: the messages of the save.
  def_.RemoveAllItems();
  EXPECT_FALSE(def_.BuildSaveText(&text));
  EXPECT_EQ(prompts_.Last(), msg::kNoBox);
  Add(evdef::kEventBox, 0, 0, "needs");
  missing_ = "needs";
  EXPECT_FALSE(def_.BuildSaveText(&text));
  EXPECT_EQ(prompts_.Last(), msg::kRequired);
  // A damaged text: its message, the boxes read so far kept.
  CEveDrivData damaged(prompts_, Hooks());
  const std::string bad = "E02990000;20;20;x;0;1;1;\n;\n;\nX1;2\n";
  EXPECT_EQ(damaged.InitDefinition(&bad, "", ""), evdef::ReadResult::kDamaged);
  EXPECT_EQ(prompts_.Last(), msg::kDamaged);
  EXPECT_EQ(damaged.Boxes().size(), 1u);
}

// A save that keeps every box's number but closes a gap among the lines
// renumbers a line: the views are told to start over, or they would keep
// the line under a number the definition no longer has.
TEST_F(DefinitionTest, ASaveThatRenumbersOnlyALineResetsTheViews) {
  Add(evdef::kEventBox, 0, 0, "ev");
  Add(evdef::kActionBox, 2, 0, "act");
  const int gone = Add(evdef::kActionBox, 1, 2, "gone");
  ASSERT_TRUE(def_.CreateLine(BoxAt(0, 0), BoxAt(2, 0)));
  const int line = def_.LineFromTo(BoxAt(0, 0), BoxAt(2, 0));
  ASSERT_EQ(line, 3);
  def_.SelectBox(gone, false);
  def_.DeleteSelection(true);
  int resets = 0;
  DefListener l;
  l.reset = [&] { ++resets; };
  const auto token = def_.Listen(std::move(l));
  std::string text;
  ASSERT_TRUE(def_.BuildSaveText(&text));
  EXPECT_EQ(BoxAt(0, 0), 0);
  EXPECT_EQ(BoxAt(2, 0), 1);
  EXPECT_EQ(def_.LineFromTo(0, 1), 2);
  EXPECT_EQ(resets, 1);
  // Saved again unchanged: nothing renumbered, nothing reset.
  ASSERT_TRUE(def_.BuildSaveText(&text));
  EXPECT_EQ(resets, 1);
  def_.Unlisten(token);
}

TEST_F(DefinitionTest, RunStatesColourTheBoxesAndClearAgain) {
  const int ev = Add(evdef::kEventBox, 0, 0, "ev");
  const int act = Add(evdef::kActionBox, 1, 0, "act");
  ASSERT_TRUE(def_.CreateLine(ev, act));
  const int line = def_.LineFromTo(ev, act);
  EXPECT_EQ(def_.Box(ev)->StateColor(), (Rgb{255, 255, 0}));
  def_.ApplyRunStates(
      {{std::uint32_t(ev), 1, 2, 0, 1}, {std::uint32_t(act), 2, 2, 0, 1}, {std::uint32_t(line), 3, 0, 7, 0}});
  EXPECT_EQ(def_.Box(ev)->StateColor(), (Rgb{136, 255, 17}));
  EXPECT_EQ(def_.Box(act)->StateColor(), (Rgb{0, 192, 192})) << "a state the action table lacks";
  EXPECT_EQ(def_.Line(line)->count, 7u);
  def_.ApplyRunStates({{std::uint32_t(ev), 1, 0, 0, 0}});
  EXPECT_EQ(def_.Box(ev)->StateColor(), (Rgb{192, 192, 0})) << "invalid whatever the state";
  EXPECT_EQ(def_.Box(ev)->def.valid, 1) << "the saved flag stays";
  def_.ClearRunStates();
  EXPECT_EQ(def_.Box(ev)->StateColor(), (Rgb{255, 255, 0}));
}

// A copy holds the selected boxes and the lines between them; a paste puts
// the copies' top-left corner on the paste point, joins the pasted boxes
// (never the originals) by the copied lines and leaves the copy to be
// pasted again, here or in another definition.
TEST_F(DefinitionTest, ACopyKeepsItsInnerLinesAndPastesAtThePointAgainAndAgain) {
  const int a = Add(evdef::kEventBox, 0, 0, "a"), b = Add(evdef::kActionBox, 2, 1, "b");
  const int c = Add(evdef::kActionBox, 4, 0, "c");
  ASSERT_TRUE(def_.CreateLine(a, b));
  ASSERT_TRUE(def_.CreateLine(b, c));
  def_.SelectLine(def_.LineFromTo(a, b));
  ASSERT_TRUE(def_.EditLineProperties());
  // The copy takes the saved validity, not one a run shows.
  def_.SelectBox(a, false);
  ASSERT_TRUE(def_.ToggleSelectedBoxValid());
  def_.SetShownValid(a, 1);
  def_.SetShownValid(b, 0);
  def_.SelectBox(a, false);
  def_.SelectBox(b, true);
  CAryCopyBox clip;
  ASSERT_TRUE(def_.CopySelection(&clip));
  ASSERT_EQ(clip.boxes.size(), 2u);
  ASSERT_EQ(clip.lines.size(), 1u) << "the line to the box left out stays behind";
  def_.SelectPoint(Cell(5, 5));
  ASSERT_TRUE(def_.PasteCopies(clip, nullptr));
  const CBoxItemProp* a2 = def_.FindBoxAt(Cell(5, 5));
  const CBoxItemProp* b2 = def_.FindBoxAt(Cell(7, 6));
  ASSERT_TRUE(a2 && b2) << Picture();
  EXPECT_EQ(a2->def.name, "aｺﾋﾟｰ1");
  EXPECT_EQ(a2->def.valid, 0);
  EXPECT_EQ(a2->shown_valid, 0);
  EXPECT_EQ(b2->shown_valid, 1);
  const int pasted = def_.LineFromTo(a2->def.number, b2->def.number);
  ASSERT_GE(pasted, 0) << Picture();
  EXPECT_EQ(def_.Line(pasted)->def.description, "edited");
  EXPECT_EQ(def_.Line(pasted)->def.op, 1);
  EXPECT_EQ(def_.Lines().size(), 3u) << "the originals keep theirs; no line to c was made";
  EXPECT_GE(def_.LineFromTo(a, b), 0);
  // Again: the copy is still whole.
  def_.SelectPoint(Cell(10, 2));
  ASSERT_TRUE(def_.PasteCopies(clip, nullptr));
  ASSERT_NE(def_.FindBoxAt(Cell(10, 2)), nullptr);
  EXPECT_EQ(def_.FindBoxAt(Cell(10, 2))->def.name, "aｺﾋﾟｰ2");
  EXPECT_EQ(def_.Lines().size(), 4u);
  // In another definition the names are free and kept.
  CEveDrivData other(prompts_, Hooks());
  other.InitDefinition(nullptr, "USER", "PC");
  other.SelectPoint(Cell(0, 0));
  ASSERT_TRUE(other.PasteCopies(clip, nullptr));
  ASSERT_NE(other.FindBoxAt(Cell(0, 0)), nullptr);
  EXPECT_EQ(other.FindBoxAt(Cell(0, 0))->def.name, "a");
  EXPECT_EQ(other.FindBoxAt(Cell(2, 1))->def.name, "b");
  EXPECT_EQ(other.Lines().size(), 1u);
}

// Only a validity of 0 shows a box invalid; any other value the server
// reports shows it valid, coloured by its state.
TEST_F(DefinitionTest, OnlyAShownValidityOfZeroColoursABoxInvalid) {
  const int ev = Add(evdef::kEventBox, 0, 0, "ev");
  const int act = Add(evdef::kActionBox, 1, 0, "act");
  struct Case {
    std::uint8_t valid;
    std::uint32_t state;
    Rgb event, action;
  };
  const Case cases[] = {
      {0, 0, {192, 192, 0}, {0, 192, 192}}, {1, 0, {255, 255, 0}, {0, 255, 255}},  {2, 0, {255, 255, 0}, {0, 255, 255}},
      {255, 6, {255, 0, 0}, {255, 0, 128}}, {0, 99, {192, 192, 0}, {0, 192, 192}},
  };
  for (const Case& c : cases) {
    def_.ApplyRunStates({{std::uint32_t(ev), 1, c.state, 0, c.valid}, {std::uint32_t(act), 2, c.state, 0, c.valid}});
    EXPECT_EQ(def_.Box(ev)->StateColor(), c.event) << "validity " << int(c.valid) << ", state " << c.state;
    EXPECT_EQ(def_.Box(act)->StateColor(), c.action) << "validity " << int(c.valid) << ", state " << c.state;
  }
}

}  // namespace
}  // namespace evconsole

#include "gui/tvevconsole/core/def_props.h"
#include "gui/tvevconsole/core/document.h"

namespace evconsole {
namespace {

TEST(LineTextTest, TheLabelShowsTheConditionTheCommentOrTheCount) {
  CBoxItemProp timer;  // exit value and end value, both numbers
  timer.def.kind = evdef::kEventBox;
  timer.def.type = 2;
  CBoxItemProp eventlog;  // its eighth name is a typed text
  eventlog.def.kind = evdef::kEventBox;
  eventlog.def.type = 1;
  std::string long_text = "a";
  for (int i = 0; i < 15; ++i) long_text += "あ";  // 31 bytes
  struct Case {
    const CBoxItemProp* source;
    int text_on, kind, item, op, base;
    std::string compare;
    std::uint32_t count;
    std::string shown;
  } cases[] = {
      {&timer, 0, 0, 1, 1, 1, "0", 0, ""},
      {&timer, 1, 0, 0, 0, 0, "", 0, "(  \"\")"},
      {&timer, 1, 0, 1, 1, 1, "0", 0, "(戻り値 == \"0\")"},
      {&timer, 1, 0, 1, 3, 0, "255", 0, "(戻り値 > \"FF\")"},
      {&timer, 1, 0, 1, 3, 1, "255", 0, "(戻り値 > \"255\")"},
      // 30 bytes of the value, one less where the 30th halves a character.
      {&eventlog, 1, 0, 8, 1, 1, long_text, 0, "(説明 == \"" + long_text.substr(0, 29) + "\")"},
      {&timer, 1, 1, 1, 1, 1, "0", 0, "夜間"},
      {&timer, 1, 2, 1, 1, 1, "0", 7, "発生カウント = 7"},
  };
  for (const Case& c : cases) {
    CLineItemProp l;
    l.def.text_on = c.text_on;
    l.def.text_kind = c.kind;
    l.def.item = c.item;
    l.def.op = c.op;
    l.def.entry_base = c.base;
    l.def.compare = c.compare;
    l.def.description = "夜間";
    l.count = c.count;
    EXPECT_EQ(LineText(l, *c.source), c.shown) << c.item << " " << c.compare;
  }
}

TEST(DefPropsTest, TheIntervalKeepsItsUnitAndOkChecksTheForm) {
  EXPECT_EQ(ToUnit(90, 1, 0), 1u);  // 90 seconds are 1 minute ...
  EXPECT_EQ(ToUnit(1, 0, 1), 60u);  // ... and back 60 seconds
  EXPECT_EQ(ToUnit(10000, 2, 1), 10u);
  RecordingPrompts prompts;
  CMapEveDriv map;
  CEveDrivData* a = map.Add(std::make_unique<CEveDrivData>(prompts, EditHooks{}), false);
  CEveDrivData* b = map.Add(std::make_unique<CEveDrivData>(prompts, EditHooks{}), false);
  EXPECT_EQ(b->name(), "新規作成1") << "a new name made unique";
  EXPECT_EQ(a->id(), kFirstTemporaryId);
  EXPECT_EQ(b->id(), kFirstTemporaryId + 1);
  DefPropsForm f = FormOf(*a);
  EXPECT_EQ(f.interval, "10");
  EXPECT_EQ(f.unit, 1);
  // The box common library's number check, as the dialog binds it.
  const char* bin = std::getenv("TAVO_BIN_DIR");
  tvbox::BoxCommonExports common;
  tvbox::BindFailure why;
  ASSERT_TRUE(tvbox::LoadBoxCommon(tvbox::LibraryPath(bin ? bin : "", "tvboxcommon"), &common, &why)) << why.Describe();
  const NumberCheck check = [&](const std::string& t, std::uint32_t max) { return common.ChkNumStr(&t, max); };
  struct Case {
    std::string name, interval;
    int unit;
    const char* message;
  } kCases[] = {
      {"ok", "16666", 0, ""},
      {"ok", "0999", 1, "リトライ間隔が範囲外です"},  // a leading zero
      {"ok", "1000000", 1, "リトライ間隔が範囲外です"},
      {"", "1", 1, "イベント定義名が指定されていません"},
      {"a;b", "1", 1, "イベント定義名に不正な文字が含まれています"},
      {"新規作成1", "1", 1, "名前が重複します"},
      {"新規作成", "1", 1, ""},  // its own name
      {"ok", "", 1, "リトライ間隔が未入力です"},
      {"ok", "1x", 1, "リトライ間隔が不正です"},
      {"ok", "16667", 0, "リトライ間隔が範囲外です"},
      {"ok", "999999999", 2, ""},
  };
  for (const Case& c : kCases) {
    DefPropsForm g = f;
    g.name = c.name;
    g.interval = c.interval;
    g.unit = c.unit;
    EXPECT_EQ(CheckForm(g, *a, map, check), c.message) << c.name << " " << c.interval;
  }
  // The retry count as typed: a number of 0 to 1000, or the message of
  // the field it is read from; the interval is judged before it.
  EXPECT_EQ(f.retry_count, "5");
  const struct {
    std::string count, interval;
    const char* message;
  } kCounts[] = {
      {"0", "1", ""},
      {"1000", "1", ""},
      {"0005", "1", ""},
      {"1001", "1", "0 から 1000 までの整数を入力してください。"},
      {"9999", "1", "0 から 1000 までの整数を入力してください。"},
      {"00000000000000000000001", "1", ""},
      {"99999999999999999999999", "1", "0 から 1000 までの整数を入力してください。"},
      {"", "1", "正の整数を入力してください。"},
      {"-1", "1", "正の整数を入力してください。"},
      {" 5", "1", "正の整数を入力してください。"},
      {"1001", "", "リトライ間隔が未入力です"},
  };
  for (const auto& c : kCounts) {
    DefPropsForm g = f;
    g.retry_count = c.count;
    g.interval = c.interval;
    EXPECT_EQ(CheckForm(g, *a, map, check), c.message) << "count " << c.count;
  }
  f.retry_count = "0007";
  f.interval = "2";
  f.unit = 0;
  f.name = "renamed";
  ApplyForm(f, a);
  EXPECT_EQ(a->retry_ms(), 120000u);
  EXPECT_EQ(a->retry_count(), 7u);
  EXPECT_TRUE(a->IsNameChanged());
  EXPECT_TRUE(a->IsModified());
}

}  // namespace
}  // namespace evconsole

#include "gui/tvevconsole/core/key_act.h"

namespace evconsole {
namespace {

TEST(DefPropsTest, TheStatusGroupNamesWhoHoldsTheDefinition) {
  struct Case {
    int state;
    bool editing_here;
    DefStatusLines shown;
  };
  const Case kCases[] = {
      {kStopped, true, {"編集中", "編集中ユーザ:", "me", "編集中マシン:", "HERE"}},
      {kStopped, false, {"停止", "登録ユーザ:", "owner", "", ""}},
      {kActive, false, {"実行中", "起動ユーザ:", "owner", "", ""}},
      {kActive, true, {"実行中", "起動ユーザ:", "owner", "編集中マシン:", "HERE"}},
      {kEditedElsewhere, false, {"他ﾕｰｻﾞ編集中", "編集中ユーザ:", "owner", "編集中マシン:", "THERE"}},
      {kNew, false, {"新規作成", "", "", "", ""}},
      {kNew, true, {"新規作成", "編集中ユーザ:", "me", "編集中マシン:", "HERE"}},
      {7, false, {"不明", "登録ユーザ:", "owner", "", ""}},
  };
  RecordingPrompts prompts;
  for (const Case& c : kCases) {
    CEveDrivData d(prompts, EditHooks{});
    d.SetServerInfo(5, c.state, 0, "owner", "THERE");
    d.SetDefStatus(c.state);
    d.SetEditing(c.editing_here);
    const DefStatusLines l = StatusLinesOf(d, "me", "HERE");
    SCOPED_TRACE(testing::Message() << c.state << " " << c.editing_here);
    EXPECT_EQ(l.state, c.shown.state);
    EXPECT_EQ(l.user_label, c.shown.user_label);
    EXPECT_EQ(l.user, c.shown.user);
    EXPECT_EQ(l.machine_label, c.shown.machine_label);
    EXPECT_EQ(l.machine, c.shown.machine);
  }
}

TEST(KeyActTest, ArrowsSelectCellsAndMoveTheSelectedBoxes) {
  RecordingPrompts prompts;
  CEveDrivData def(prompts, {});
  def.InitDefinition(nullptr, "", "");
  auto at = [](int c, int r) { return Point{kCell * c + 20, kCell * r + 20}; };
  ASSERT_TRUE(def.AddBox(evdef::kEventBox, 2, at(0, 0), "a", {}));
  ASSERT_TRUE(def.AddBox(evdef::kActionBox, 2, at(1, 0), "b", {}));
  const int a = def.FindBoxAt(at(0, 0))->def.number, b = def.FindBoxAt(at(1, 0))->def.number;
  int opened = 0, captured = 0, released = 0;
  std::vector<Point> menus;
  KeyView view;
  view.open_properties = [&] { ++opened; };
  view.open_menu = [&](Point cell) { menus.push_back(cell); };
  view.capture = [&](bool on) { ++(on ? captured : released); };
  CKeyAct keys(def, view);
  // Up from an empty cell reaches box a; the top edge refuses.
  def.SelectPoint(at(0, 1));
  EXPECT_EQ(keys.OnKeyDown(Key::kUp, false), CKeyAct::kCaret);
  EXPECT_EQ(def.CurrentBox(), a);
  EXPECT_EQ(keys.OnKeyDown(Key::kUp, false), CKeyAct::kRefused) << "the top edge";
  EXPECT_EQ(def.CurrentBox(), a);
  EXPECT_EQ(keys.OnKeyDown(Key::kRight, false), CKeyAct::kCaret);
  EXPECT_EQ(def.CurrentBox(), b);
  keys.OnKeyDown(Key::kEnter, false);
  EXPECT_EQ(opened, 1);
  // Shift and arrows: the range from the anchor (box b) to the caret.
  EXPECT_EQ(keys.OnKeyDown(Key::kRight, false), CKeyAct::kCaret);
  EXPECT_EQ(def.SelMode(), kSelPoint);
  EXPECT_EQ(keys.OnKeyDown(Key::kLeft, true), CKeyAct::kExtend);
  EXPECT_EQ(def.CurrentBox(), b) << "the cell of b, from the empty anchor";
  EXPECT_EQ(keys.OnKeyDown(Key::kLeft, true), CKeyAct::kExtend);
  EXPECT_EQ(def.SelMode(), kSelBoxes);
  EXPECT_EQ(def.SelectedBoxes().size(), 2u);
  EXPECT_EQ(keys.Caret(), at(0, 0));
  // Enter on several boxes opens nothing; the extension ends deselected.
  keys.OnKeyDown(Key::kEnter, false);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(def.SelMode(), kSelNone);
  EXPECT_EQ(keys.GetMode(), CKeyAct::kIdle);
  // Nothing selected: the arrow selects what is at the saved point, no step.
  EXPECT_EQ(keys.OnKeyDown(Key::kDown, false), CKeyAct::kCaret);
  EXPECT_EQ(def.SelMode(), kSelBox);
  EXPECT_EQ(def.CurrentBox(), a) << "the range's focus, where the selection was";
  // The move: two down, one step refused at the left edge, Enter places them.
  def.SelectBox(a, false);
  def.SelectBox(b, true);
  released = 0;
  ASSERT_EQ(keys.StartMove(), CKeyAct::kMoveStarted);
  EXPECT_EQ(captured, 1);
  EXPECT_EQ(keys.MovePoint(), at(0, 0));
  EXPECT_EQ(keys.OnKeyDown(Key::kDown, false), CKeyAct::kMoving);
  EXPECT_EQ(keys.OnKeyDown(Key::kDown, false), CKeyAct::kMoving);
  EXPECT_EQ(keys.OnKeyDown(Key::kLeft, false), CKeyAct::kRefused);
  EXPECT_EQ(keys.MovePoint(), at(0, 2));
  EXPECT_EQ(keys.PreviousMovePoint(), at(0, 2));
  EXPECT_EQ(keys.MoveOffset(), (Point{0, 2 * kCell}));
  EXPECT_NE(def.FindBoxAt(at(0, 0)), nullptr) << "the boxes stay until Enter";
  EXPECT_EQ(keys.OnKeyDown(Key::kEnter, false), 0);
  EXPECT_NE(def.FindBoxAt(at(0, 2)), nullptr);
  EXPECT_NE(def.FindBoxAt(at(1, 2)), nullptr);
  EXPECT_EQ(keys.GetMode(), CKeyAct::kIdle);
  EXPECT_EQ(released, 1);
  def.UndoLast();
  EXPECT_NE(def.FindBoxAt(at(0, 0)), nullptr) << "one move, one undo";
  // Escape leaves the boxes where they were, deselected.
  def.SelectBox(a, false);
  ASSERT_EQ(keys.StartMove(), CKeyAct::kMoveStarted);
  keys.OnKeyDown(Key::kDown, false);
  keys.OnKeyDown(Key::kEscape, false);
  EXPECT_NE(def.FindBoxAt(at(0, 0)), nullptr);
  EXPECT_EQ(def.SelMode(), kSelNone);
  // A line: the arrow selects the cell of the clicked point, no step.
  ASSERT_TRUE(def.CreateLine(a, b));
  def.SelectLine(def.LineFromTo(a, b), Point{kCell + 10, 40});
  EXPECT_EQ(keys.OnKeyDown(Key::kRight, true), 0) << "no range from a line";
  EXPECT_EQ(def.SelMode(), kSelLine);
  EXPECT_EQ(keys.OnKeyDown(Key::kRight, false), CKeyAct::kCaret);
  EXPECT_EQ(def.CurrentBox(), b);
  // Enter and Space on an empty cell: its menu at the cell; Escape on the
  // cell changes nothing.
  keys.OnKeyDown(Key::kDown, false);
  ASSERT_EQ(def.SelMode(), kSelPoint);
  keys.OnKeyDown(Key::kSpace, false);
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0], at(1, 1));
  keys.OnKeyDown(Key::kEscape, false);
  EXPECT_EQ(def.SelMode(), kSelPoint);
  // Outside the edit Shift moves the caret as a plain arrow; no move.
  def.SetEditing(false);
  def.SelectPoint(at(1, 1));
  EXPECT_EQ(keys.OnKeyDown(Key::kUp, true), CKeyAct::kCaret);
  EXPECT_EQ(def.CurrentBox(), b);
  EXPECT_EQ(keys.StartMove(), kSelBox) << "only in edit";
  EXPECT_EQ(keys.GetMode(), CKeyAct::kCaret);
}

// After a move the selection's point is where the boxes went: an arrow
// then takes up the moved box, not the cell it left.
TEST(KeyActTest, AnArrowAfterAMoveTakesUpTheMovedBox) {
  RecordingPrompts prompts;
  CEveDrivData def(prompts, {});
  def.InitDefinition(nullptr, "", "");
  auto at = [](int c, int r) { return Point{kCell * c + 20, kCell * r + 20}; };
  ASSERT_TRUE(def.AddBox(evdef::kEventBox, 2, at(0, 0), "a", {}));
  ASSERT_TRUE(def.AddBox(evdef::kActionBox, 2, at(1, 0), "b", {}));
  const int a = def.FindBoxAt(at(0, 0))->def.number, b = def.FindBoxAt(at(1, 0))->def.number;
  KeyView view;
  CKeyAct keys(def, view);
  struct Case {
    const char* what;
    std::vector<int> boxes;  // selected, the last with the focus
    Point offset;
    int taken_up;
  } cases[] = {
      {"one box", {a}, {kCell * 2, kCell}, a},
      {"two boxes, b with the focus", {a, b}, {0, kCell * 3}, b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t i = 0; i < c.boxes.size(); ++i) def.SelectBox(c.boxes[i], i > 0);
    const Point went = def.Box(c.boxes.back())->Position() + c.offset;
    ASSERT_TRUE(def.MoveSelection(c.offset));
    ASSERT_EQ(def.SelMode(), kSelNone);
    ASSERT_EQ(def.FindBoxAt(went)->def.number, c.taken_up);
    EXPECT_EQ(keys.OnKeyDown(Key::kDown, false), CKeyAct::kCaret);
    EXPECT_EQ(def.SelMode(), kSelBox);
    EXPECT_EQ(def.CurrentBox(), c.taken_up);
  }
}

// The arrows scroll the view a cell when what they show leaves it, and
// then as far as the caret's box needs; a refused step scrolls nothing.
TEST(KeyActTest, TheCaretIsScrolledIntoTheView) {
  RecordingPrompts prompts;
  CEveDrivData def(prompts, {});
  def.InitDefinition(nullptr, "", "");
  auto at = [](int c, int r) { return Point{kCell * c + 20, kCell * r + 20}; };
  Point scroll{0, 0};
  std::vector<Point> scrolled;
  KeyView view;
  view.scroll = [&] { return scroll; };
  view.scroll_to = [&](Point p) {
    scroll = {std::max(0, p.x), std::max(0, p.y)};
    scrolled.push_back(scroll);
  };
  view.client_size = [] { return Point{3 * kCell, 2 * kCell}; };
  CKeyAct keys(def, view);
  def.SelectPoint(at(2, 0));
  keys.OnKeyDown(Key::kRight, false);  // (3,0): past the right edge
  ASSERT_EQ(scrolled.size(), 1u);
  EXPECT_EQ(scrolled[0], (Point{kCell, 0})) << "one cell";
  EXPECT_EQ(keys.Caret(), at(3, 0));
  // Far from the view (a saved point far right and down): a cell's step,
  // then the caret's cell at the view's left and top.
  scrolled.clear();
  scroll = {0, 0};
  def.SelectPoint(at(6, 4));
  keys.OnKeyDown(Key::kDown, false);
  ASSERT_EQ(scrolled.size(), 2u);
  EXPECT_EQ(scrolled[0], (Point{0, kCell}));
  EXPECT_EQ(scrolled[1], at(6, 5));
  // At the top-left corner a refused step scrolls nothing.
  scrolled.clear();
  def.SelectPoint(at(0, 0));
  EXPECT_EQ(keys.OnKeyDown(Key::kLeft, false), CKeyAct::kRefused);
  EXPECT_TRUE(scrolled.empty());
}

}  // namespace
}  // namespace evconsole

namespace evconsole {
namespace {

// On a machine root of its own: the dropped paths are looked up in the
// machine's share table.
class DropFilesTest : public tvtest::MachineRootTest {};

TEST_F(DropFilesTest, DroppedFilesBecomeBoxesDownTheColumnThenTheNext) {
  RecordingPrompts prompts;
  CEveDrivData def(prompts, {});
  def.InitDefinition(nullptr, "", "");
  auto at = [](int c, int r) { return Point{kCell * c + 20, kCell * r + 20}; };
  ASSERT_TRUE(def.AddBox(evdef::kEventBox, 2, at(3, 9), "taken", {}));
  const std::string long_name(40, 'n');
  ASSERT_TRUE(def.DropFiles({"/jobs/a.sh", "/jobs/" + long_name + ".sh", "/c;d.bat"}, at(3, 8), 1));
  // (3,8), then (3,9) is taken, the frame ends: the next column at the drop's height.
  const CBoxItemProp* first = def.FindBoxAt(at(3, 8));
  const CBoxItemProp* second = def.FindBoxAt(at(4, 8));
  const CBoxItemProp* third = def.FindBoxAt(at(4, 9));
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->def.type, 1);
  EXPECT_EQ(first->def.name, "a");
  EXPECT_EQ(first->def.properties[1], "/jobs/a.sh");
  EXPECT_EQ(first->def.properties[3], "/jobs");
  EXPECT_EQ(second->def.name.size(), 32u);
  EXPECT_EQ(third->def.name, "c_d");
  EXPECT_EQ(third->def.properties[3], "/");
  def.UndoLast();
  EXPECT_EQ(def.Boxes().size(), 1u) << "one undo takes every dropped box";
  ASSERT_TRUE(def.DropFiles({"/bin/tool"}, at(0, 0), 2));
  EXPECT_EQ(def.FindBoxAt(at(0, 0))->def.properties, (std::vector<std::string>{"/bin/tool", "", "/bin", "2", "1"}));
}

// A box's name is one element of its record, which holds no ";": a file
// named with one gives its box "_" there, so that the definition still
// saves; the path the box runs keeps the file's own name.
TEST_F(DropFilesTest, ASemicolonInADroppedFilesNameBecomesAnUnderscoreInItsBoxName) {
  RecordingPrompts prompts;
  CEveDrivData def(prompts, {});
  def.InitDefinition(nullptr, "", "");
  ASSERT_TRUE(def.DropFiles({"/jobs/pay;roll.sh", "/jobs/x;y;z"}, {20, 20}, 1));
  const CBoxItemProp* job = def.FindBoxAt({20, 20});
  const CBoxItemProp* other = def.FindBoxAt({20, 20 + kCell});
  ASSERT_TRUE(job && other);
  EXPECT_EQ(job->def.name, "pay_roll");
  EXPECT_EQ(job->def.properties[0], "pay_roll") << "the job name is the box name";
  EXPECT_EQ(job->def.properties[1], "/jobs/pay;roll.sh");
  EXPECT_EQ(other->def.name, "x_y_z");
  std::string text;
  EXPECT_TRUE(def.BuildSaveText(&text)) << "the definition saves";
  // The record cannot hold the name as the file has it.
  CEveDrivData kept(prompts, {});
  kept.InitDefinition(nullptr, "", "");
  ASSERT_TRUE(kept.AddBox(evdef::kActionBox, 1, {20, 20}, "pay;roll",
                          {"pay;roll", "/jobs/pay;roll.sh", "", "/jobs", "2", "", "0", "", "0", "0", "0", "1"}));
  EXPECT_FALSE(kept.BuildSaveText(&text));
}

TEST_F(DropFilesTest, AFileInASharedFolderIsNamedByItsNetworkPath) {
  const std::string data = tmp() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((data + "/Out").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp() + "/data2").c_str(), 0755), 0);
  ASSERT_EQ(platform::NetShareAdd("", platform::ShareInfo{"DATA", data, ""}), 0u);
  const std::string host = "\\\\" + platform::ComputerName() + "\\DATA";
  EXPECT_EQ(LocalPathToUNC(data + "/Out/Job.SH"), host + "\\Out\\Job.SH") << "the rest keeps its case";
  EXPECT_EQ(LocalPathToUNC(tmp() + "/data2/x.sh"), tmp() + "/data2/x.sh") << "a folder beside the share";
  EXPECT_EQ(LocalPathToUNC("relative/x.sh"), "relative/x.sh");
  EXPECT_EQ(LocalPathToUNC(""), "");

  RecordingPrompts prompts;
  CEveDrivData def(prompts, {});
  def.InitDefinition(nullptr, "", "");
  ASSERT_TRUE(def.DropFiles({data + "/Out/Job.SH", tmp() + "/data2/x.sh"}, {20, 20}, 1));
  const CBoxItemProp* shared = def.FindBoxAt({20, 20});
  const CBoxItemProp* plain = def.FindBoxAt({20, 100});
  ASSERT_TRUE(shared && plain);
  EXPECT_EQ(shared->def.name, "Job");
  EXPECT_EQ(shared->def.properties[1], host + "\\Out\\Job.SH");
  EXPECT_EQ(shared->def.properties[3], host + "\\Out");
  EXPECT_EQ(plain->def.properties[1], tmp() + "/data2/x.sh");
}

}  // namespace
}  // namespace evconsole

#include "gui/tvevconsole/core/line_geometry.h"

namespace evconsole {
namespace {

// A line runs between the edges of its boxes: the bottom and top edges of
// boxes in one column, else the side edges at each box's centre height.
TEST(LineGeometryTest, EndsLieOnTheEdgesTheirBoxesFace) {
  struct Case {
    Point from, to;
    LineEnds ends;
  } kCases[] = {
      {{20, 20}, {20, 180}, {{40, 60}, {40, 180}}},    // same column, lower
      {{20, 180}, {20, 20}, {{40, 180}, {40, 60}}},    // same column, higher
      {{20, 20}, {180, 180}, {{60, 40}, {180, 200}}},  // to the right, lower
      {{180, 180}, {20, 20}, {{180, 200}, {60, 40}}},  // to the left, higher
      {{20, 100}, {260, 20}, {{60, 120}, {260, 40}}},
  };
  for (const Case& c : kCases) EXPECT_EQ(RouteLine(c.from, c.to), c.ends) << c.from.x << "," << c.from.y;
}

TEST(LineGeometryTest, AClickHitsWithinItsBand) {
  const LineEnds upright{{40, 60}, {40, 180}};
  const LineEnds steep{{60, 40}, {80, 400}};  // slope 18
  const LineEnds slant{{60, 40}, {180, 200}};
  struct Case {
    const LineEnds* line;
    Point at;
    bool hit;
  } kCases[] = {
      {&upright, {44, 120}, true},  {&upright, {36, 120}, true}, {&upright, {45, 120}, false},
      {&upright, {40, 185}, false}, {&upright, {40, 55}, false}, {&steep, {70, 260}, true},
      {&steep, {70, 180}, true},    {&steep, {70, 275}, false},  {&steep, {90, 220}, false},
      {&slant, {120, 120}, true},   {&slant, {120, 129}, true},  {&slant, {120, 130}, false},
      {&slant, {200, 210}, false},
  };
  for (const Case& c : kCases) EXPECT_EQ(HitLine(*c.line, c.at), c.hit) << c.at.x << "," << c.at.y;
}

TEST(LineGeometryTest, TheArrowHeadLies12UnitsBackAt25Degrees) {
  // Rightwards: the wings at 155 and 205 degrees from the tip.
  const std::array<Point, 2> right = ArrowWings({{0, 0}, {100, 0}});
  EXPECT_EQ(right[0], (Point{89, 5}));
  EXPECT_EQ(right[1], (Point{89, -5}));
  const std::array<Point, 2> down = ArrowWings({{40, 60}, {40, 180}});
  EXPECT_EQ(down[0], (Point{34, 169}));
  EXPECT_EQ(down[1], (Point{45, 169}));
  // The band: about 13 units to each side of a level line (12.99...,
  // truncated toward zero).
  const std::array<Point, 4> band = LineBand({{0, 0}, {100, 0}});
  EXPECT_EQ(band[0], (Point{100, -12}));
  EXPECT_EQ(band[1], (Point{0, -12}));
  EXPECT_EQ(band[2], (Point{0, 12}));
  EXPECT_EQ(band[3], (Point{100, 12}));
}

}  // namespace
}  // namespace evconsole
