// Box records as the definition makes them: what a box learns from its
// plug-in when it is made, however it is made.
#include <gtest/gtest.h>

#include "gui/tvevconsole/core/eve_driv_data.h"
#include "gui/tvevconsole/core/test_prompts.h"

namespace evconsole {
namespace {

Point Cell(int c, int r) { return {kCell * c + 20, kCell * r + 20}; }

// A plug-in that keeps data of its boxes beside the definition (action type
// 7 here) is asked about every box of its type: one the operator places
// from the menu as much as one read, dropped or pasted. A box that never
// asked would be saved without its data file.
TEST(BoxRecordTest, EveryNewBoxLearnsWhetherItsPluginKeepsData) {
  RecordingPrompts prompts;
  EditHooks hooks;
  hooks.edit_box = [](CBoxItemProp&, bool, bool) { return true; };
  hooks.learn_extra = [](CBoxItemProp& b) { b.keeps_extra = b.def.kind == evdef::kActionBox && b.def.type == 7; };
  CEveDrivData def(prompts, hooks);
  def.InitDefinition(nullptr, "USER", "PC");
  struct Case {
    const char* what;
    int kind, type;
    bool keeps;
  };
  const Case cases[] = {
      {"a box of the plug-in that keeps data", evdef::kActionBox, 7, true},
      {"a box of another action type", evdef::kActionBox, 2, false},
      {"an event box", evdef::kEventBox, 7, false},
  };
  int column = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    def.SelectPoint(Cell(column, 0));
    ASSERT_EQ(def.SelMode(), kSelPoint);
    ASSERT_TRUE(def.AddNewBox(c.kind, c.type, "box"));
    const CBoxItemProp* b = def.FindBoxAt(Cell(column, 0));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->keeps_extra, c.keeps);
    ++column;
  }
  // The save names the data file of the one box that keeps data.
  std::string text;
  ASSERT_TRUE(def.BuildSaveText(&text));
  const std::vector<int> extra = def.ExtraDataBoxes();
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(def.Box(extra[0])->def.type, 7);
  EXPECT_EQ(def.Box(extra[0])->extra_name, evdef::ExtraDataFileName(def.id(), 0));
}

// A name is taken only by a box of exactly that name: letter case counts,
// and a box never takes its own name from itself.
TEST(BoxRecordTest, ANameIsTakenOnlyByAnotherBoxOfExactlyThatName) {
  RecordingPrompts prompts;
  EditHooks hooks;
  hooks.edit_box = [](CBoxItemProp&, bool, bool) { return true; };
  CEveDrivData def(prompts, hooks);
  def.InitDefinition(nullptr, "USER", "PC");
  struct Case {
    const char* asked;
    const char* given;
  };
  const Case cases[] = {{"job", "job"}, {"JOB", "JOB"}, {"Job", "Job"}, {"job", "job1"}, {"job", "job2"}};
  int column = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    ASSERT_TRUE(def.AddBox(evdef::kActionBox, 2, Cell(column, 0), c.asked, {}));
    EXPECT_EQ(def.FindBoxAt(Cell(column, 0))->def.name, c.given);
    ++column;
  }
  // Its own sheet confirmed without a change keeps the name and asks nothing.
  def.SelectAt(Cell(0, 0), 0);
  ASSERT_TRUE(def.EditBoxProperties(false));
  EXPECT_EQ(def.FindBoxAt(Cell(0, 0))->def.name, "job");
  EXPECT_TRUE(prompts.shown.empty());
  std::string text;
  EXPECT_TRUE(def.BuildSaveText(&text)) << "no two names alike";
}

}  // namespace
}  // namespace evconsole
