// The definition's selection as the gestures and the server's answers leave
// it: what a reset puts back, and what the keyboard then starts from.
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

}  // namespace
}  // namespace evconsole
