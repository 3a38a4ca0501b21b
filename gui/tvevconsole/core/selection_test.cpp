// The definition's selection as the gestures and the server's answers leave
// it: what a reset puts back, what the keyboard then starts from, and what
// an undone move selects again.
#include <gtest/gtest.h>

#include "gui/tvevconsole/core/eve_driv_data.h"
#include "gui/tvevconsole/core/key_act.h"
#include "gui/tvevconsole/core/test_prompts.h"

namespace evconsole {
namespace {

Point Cell(int c, int r) { return {kCell * c + 20, kCell * r + 20}; }

// A change of the server's state or of the edit lock starts the selection
// over: nothing selected, no previous selection, and the point, the saved
// point and the anchor back on the first cell, so that the next arrow key
// marks the first cell rather than where the operator was before.
TEST(SelectionResetTest, StateAndEditLockChangesPutTheSelectionBackOnTheFirstCell) {
  struct Case {
    const char* what;
    std::function<void(CEveDrivData&)> before;  // before the box is clicked
    std::function<void(CEveDrivData&)> change;
  };
  const Case cases[] = {
      {"the edit lock released", [](CEveDrivData&) {}, [](CEveDrivData& d) { d.EditReleased(); }},
      {"the edit lock taken", [](CEveDrivData& d) { d.EditReleased(); }, [](CEveDrivData& d) { d.EditTaken(); }},
      {"the run started", [](CEveDrivData&) {}, [](CEveDrivData& d) { d.RunStarted(); }},
      {"the run stopped", [](CEveDrivData& d) { d.RunStarted(); }, [](CEveDrivData& d) { d.RunStopped(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingPrompts prompts;
    CEveDrivData def(prompts, {});
    def.InitDefinition(nullptr, "USER", "PC");
    ASSERT_TRUE(def.AddBox(evdef::kEventBox, 2, Cell(3, 2), "a", {}));
    ASSERT_TRUE(def.AddBox(evdef::kActionBox, 2, Cell(4, 2), "b", {}));
    c.before(def);
    def.SelectAt(Cell(4, 2), 0);
    def.SelectAt(Cell(3, 2), 0);
    ASSERT_EQ(def.SelMode(), kSelBox);
    c.change(def);
    EXPECT_EQ(def.SelMode(), kSelNone);
    EXPECT_EQ(def.SavedPoint(), Cell(0, 0));
    EXPECT_EQ(def.SelPoint(), Cell(0, 0));
    EXPECT_EQ(def.Anchor(), Cell(0, 0));
    KeyView view;
    CKeyAct keys(def, view);
    EXPECT_EQ(keys.OnKeyDown(Key::kDown, false), CKeyAct::kCaret);
    EXPECT_EQ(def.SelMode(), kSelPoint) << "the first cell is empty";
    EXPECT_EQ(def.SelPoint(), Cell(0, 0));
  }
}

// A server answer that leaves the state as it was is no reset: the
// operator's selection stays.
TEST(SelectionResetTest, AnUnchangedStateKeepsTheSelection) {
  RecordingPrompts prompts;
  CEveDrivData def(prompts, {});
  def.InitDefinition(nullptr, "USER", "PC");
  def.EditReleased();
  ASSERT_TRUE(def.AddBox(evdef::kEventBox, 2, Cell(3, 2), "a", {}));
  def.SelectAt(Cell(3, 2), 0);
  bool changed = false;
  ASSERT_TRUE(def.UpdateServerInfo(def.id(), def.State(), def.file_time(), "USER", "PC", &changed));
  EXPECT_EQ(def.SelMode(), kSelBox);
  EXPECT_EQ(def.SelPoint(), Cell(3, 2));
}

// The scroll position kept for a hidden definition belongs to the view as
// the selection does: the server's steps that start the selection over
// put it back on the top-left corner too, and an answer that changes
// nothing keeps it.
TEST(SelectionResetTest, TheKeptScrollFollowsTheStateAndEditLock) {
  struct Case {
    const char* what;
    std::function<void(CEveDrivData&)> before;  // before the scroll is kept
    std::function<void(CEveDrivData&)> change;
    Point kept;
  };
  const Point far{300, 200};
  const Case cases[] = {
      {"the edit lock released", [](CEveDrivData&) {}, [](CEveDrivData& d) { d.EditReleased(); }, {}},
      {"the edit lock taken", [](CEveDrivData& d) { d.EditReleased(); }, [](CEveDrivData& d) { d.EditTaken(); }, {}},
      {"the run started", [](CEveDrivData&) {}, [](CEveDrivData& d) { d.RunStarted(); }, {}},
      {"the run stopped", [](CEveDrivData& d) { d.RunStarted(); }, [](CEveDrivData& d) { d.RunStopped(); }, {}},
      {"the same state again", [](CEveDrivData& d) { d.EditReleased(); },
       [](CEveDrivData& d) {
         bool changed = false;
         ASSERT_TRUE(d.UpdateServerInfo(d.id(), d.State(), d.file_time(), "USER", "PC", &changed));
       },
       far},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingPrompts prompts;
    CEveDrivData def(prompts, {});
    def.InitDefinition(nullptr, "USER", "PC");
    c.before(def);
    def.KeepScroll(far);
    c.change(def);
    EXPECT_EQ(def.kept_scroll(), c.kept);
  }
}

// Undoing a move selects the boxes again one by one without moving the
// focus, then the box that had the focus as with a Ctrl click: a selection
// that had no focus comes back without one, and the focus box comes back
// as the focus wherever it stood among the others.
TEST(SelectionTest, AnUndoneMoveSelectsTheBoxesAgainWithTheFocusTheyHad) {
  struct Case {
    const char* what;
    bool drop_focus;  // Ctrl and click on the focus before the move
    int focus_column;
  };
  const Case cases[] = {
      {"the focus on the first box", false, 0},
      {"the focus on the last box", false, 2},
      {"no focus", true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingPrompts prompts;
    CEveDrivData def(prompts, {});
    def.InitDefinition(nullptr, "USER", "PC");
    for (int col : {0, 1, 2}) ASSERT_TRUE(def.AddBox(evdef::kActionBox, 2, Cell(col, 0), "b", {}));
    // A click on the first box, Ctrl and click on the others: the focus
    // goes to the box added last; a further Ctrl and click takes it out.
    const int focus_col = c.drop_focus ? 2 : c.focus_column;
    std::vector<int> order;
    for (int col : {0, 1, 2})
      if (col != focus_col) order.push_back(col);
    order.push_back(focus_col);
    def.SelectAt(Cell(order[0], 0), 0);
    for (std::size_t i = 1; i < order.size(); ++i) def.ToggleAt(Cell(order[i], 0));
    if (c.drop_focus) def.ToggleAt(Cell(focus_col, 0));
    ASSERT_EQ(def.SelectedBoxes().size(), c.drop_focus ? 2u : 3u);
    ASSERT_EQ(def.CurrentBox(), c.drop_focus ? -1 : def.FindBoxAt(Cell(focus_col, 0))->def.number);
    const std::size_t count = def.SelectedBoxes().size();
    ASSERT_TRUE(def.MoveSelection({0, 2 * kCell}));
    ASSERT_TRUE(def.UndoLast());
    EXPECT_EQ(def.SelMode(), kSelBoxes);
    EXPECT_EQ(def.SelectedBoxes().size(), count);
    if (c.drop_focus) {
      EXPECT_EQ(def.CurrentBox(), -1);
    } else {
      ASSERT_NE(def.FindBoxAt(Cell(focus_col, 0)), nullptr);
      EXPECT_EQ(def.CurrentBox(), def.FindBoxAt(Cell(focus_col, 0))->def.number);
    }
  }
}

}  // namespace
}  // namespace evconsole
