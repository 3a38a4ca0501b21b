// The console's document and server link against a real event manager
// service: a definition drawn, saved under the edit lock, run, its action's
// result in the result log; a second console sees the lock; a damaged
// definition file; the server gone in the middle of an edit.
#include <gtest/gtest.h>

#include "gui/tvevconsole/core/document.h"
#include "gui/tvevconsole/core/test_prompts.h"
#include "gui/tvevconsole/tests/console_instance.h"

namespace evconsole::testing {
namespace {

Point Cell(int c, int r) { return {kCell * c + 20, kCell * r + 20}; }

class ConsoleE2eTest : public ConsoleInstanceTest {
 protected:
  EditHooks Hooks() {
    EditHooks h;
    h.has_required = [](const CBoxItemProp&) { return true; };
    h.edit_line = [](CLineItemProp& l, const CBoxItemProp&, bool) {
      l.def.item = 1;  // the source box's exit value
      l.def.op = 1;    // ==
      l.def.compare = "0";
      l.def.text_on = 1;
      return true;
    };
    return h;
  }
  // Draws timer -> command (condition: exit value == 0) in a new definition.
  CEveDrivData* Draw(CSigDeskClientDoc& doc, const std::string& name, const std::string& script) {
    CEveDrivData* d = doc.NewDef();
    EXPECT_TRUE(doc.Rename(name));
    EXPECT_TRUE(d->AddBox(evdef::kEventBox, evbox::kTimerType, Cell(0, 0), "timer", TimerProps()));
    EXPECT_TRUE(d->AddBox(evdef::kActionBox, evbox::kCommandType, Cell(2, 0), "cmd", CommandProps(script)));
    EXPECT_TRUE(d->CreateLine(d->FindBoxAt(Cell(0, 0))->def.number, d->FindBoxAt(Cell(2, 0))->def.number));
    d->SelectLine(d->Lines().begin()->first);
    EXPECT_TRUE(d->EditLineProperties());
    return d;
  }
};

TEST_F(ConsoleE2eTest, ADrawnDefinitionIsSavedUnderTheLockRunAndItsActionLogged) {
  RecordingPrompts prompts;
  CCommuServ link(Link(), As(kOwner), &prompts);
  CSigDeskClientDoc doc(link, prompts, Hooks(), As(kOwner));
  ASSERT_TRUE(link.GetSecurityInfo(&doc.rights)) << prompts.Last();
  EXPECT_TRUE(doc.HasUpdateRight());
  ASSERT_TRUE(doc.LoadDefList(false)) << prompts.Last();

  CEveDrivData* d = Draw(doc, "nightly", Script("act"));
  EXPECT_GE(d->id(), kFirstTemporaryId);
  ASSERT_TRUE(doc.Save()) << prompts.Last();
  EXPECT_EQ(prompts.Last(), "nightlyを保存しました");
  EXPECT_LT(d->id(), kFirstTemporaryId) << "filed under the server's id";
  EXPECT_EQ(d->State(), kStopped);
  EXPECT_TRUE(d->IsEditing()) << "a save keeps the lock";
  EXPECT_FALSE(d->IsModified());
  EXPECT_EQ(d->save_count(), 1);

  // A second console: the definition is being edited by another user.
  RecordingPrompts other_prompts;
  CCommuServ other_link(Link(), As(kViewer), &other_prompts);
  CSigDeskClientDoc other(other_link, other_prompts, Hooks(), As(kViewer));
  other.rights = 0x557;
  ASSERT_TRUE(other.LoadDefList(false)) << other_prompts.Last();
  CEveDrivData* seen = other.Map().Find(d->id());
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->State(), kEditedElsewhere);
  EXPECT_EQ(seen->Boxes().size(), 2u);
  other.SelectDef(d->id());
  EXPECT_FALSE(other.ToggleEdit());
  EXPECT_EQ(other_prompts.Last(), "このイベント定義は編集できません");
  // Past the console's own check, the server refuses the lock too.
  bool gone = false;
  seen->SetDefStatus(kStopped);
  EXPECT_FALSE(other_link.EditStart(*seen, &gone));
  EXPECT_EQ(other_prompts.Last(), "他クライアントが編集中です");

  // Run: the edit ends first, then the timer fires the command.
  doc.SelectDef(d->id());
  ASSERT_TRUE(doc.Run(0)) << prompts.Last();
  EXPECT_EQ(prompts.Last(), "nightlyを実行しました");
  EXPECT_EQ(d->State(), kActive);
  EXPECT_FALSE(d->IsEditing());
  ASSERT_TRUE(WaitFor([&] { return Out("act").find("ran") != std::string::npos; }))
      << instance().DaemonOutput("tvevsvc");
  std::string log;
  std::uint32_t rows = 0;
  ASSERT_TRUE(WaitFor([&] {
    return link.GetLog(0, &log, &rows) == 0 && log.find(";ACT;0;" + std::to_string(d->id()) + ";") != std::string::npos;
  })) << log;
  ASSERT_TRUE(doc.Redisplay());
  // The live operations: an immediate run of the action, a forced
  // transition along the line from the event, the action made invalid.
  const int cmd = d->FindBoxAt(Cell(2, 0))->def.number;
  // The timer fires again and again, so the server may find the action
  // busy or between its states: whichever it answers is the message shown.
  d->SelectBox(cmd, false);
  if (doc.RunActionNow()) {
    EXPECT_EQ(prompts.Last(), "アクションを即時実行しました");
  } else {
    const std::string said = prompts.Last();
    EXPECT_TRUE(said == "このアクションはすでに実行中です" || said == "アクションの即時実行ができませんでした") << said;
  }
  d->SelectLine(d->Lines().begin()->first);
  ASSERT_TRUE(doc.ForceTransition()) << prompts.Last();
  EXPECT_EQ(prompts.Last(), "イベントより強制遷移しました");
  d->SelectBox(cmd, false);
  ASSERT_TRUE(doc.ChangeBoxValid()) << prompts.Last();
  EXPECT_EQ(d->Box(cmd)->shown_valid, 0);
  EXPECT_EQ(d->Box(cmd)->def.valid, 1) << "the saved flag stays";
  ASSERT_TRUE(doc.Stop()) << prompts.Last();
  EXPECT_EQ(d->State(), kStopped);

  // The second console's refresh takes the new state, without a progress
  // window; a third console's first load shows one while it fetches.
  std::vector<std::string> progress;
  auto record = [&](DocListener& l) {
    l.progress_shown = [&](std::size_t n) { progress.push_back("shown " + std::to_string(n)); };
    l.progress_step = [&](std::size_t n) { progress.push_back("step " + std::to_string(n)); };
    l.progress_hidden = [&] { progress.push_back("hidden"); };
  };
  record(other.listener);
  ASSERT_TRUE(other.LoadDefList(true));
  EXPECT_EQ(other.Map().Find(d->id())->State(), kStopped);
  EXPECT_TRUE(progress.empty()) << "a quiet refresh";
  RecordingPrompts third_prompts;
  CCommuServ third_link(Link(), As(kViewer), &third_prompts);
  CSigDeskClientDoc third(third_link, third_prompts, Hooks(), As(kViewer));
  record(third.listener);
  ASSERT_TRUE(third.LoadDefList(false)) << third_prompts.Last();
  EXPECT_EQ(progress, (std::vector<std::string>{"shown 0", "shown 1", "step 1", "hidden"}));
  // A load that finds one known and one new definition counts both.
  CEveDrivData* second = Draw(doc, "second", Script("second"));
  ASSERT_TRUE(doc.SaveDef(*second)) << prompts.Last();
  progress.clear();
  ASSERT_TRUE(third.LoadDefList(false)) << third_prompts.Last();
  EXPECT_EQ(progress, (std::vector<std::string>{"shown 0", "shown 2", "step 1", "step 2", "hidden"}));
}

TEST_F(ConsoleE2eTest, ExportAndImportCopyDefinitionsThroughAnotherServersList) {
  RecordingPrompts prompts;
  CCommuServ link(Link(), As(kOwner), &prompts);
  CSigDeskClientDoc doc(link, prompts, Hooks(), As(kOwner));
  doc.rights = 0x557;
  CEveDrivData* d = Draw(doc, "source", Script("src"));
  ASSERT_TRUE(doc.SaveDef(*d)) << prompts.Last();
  // Export to "another" server (this one, by its address), under a new name.
  CEveDrivData* copy = doc.NewDef();
  ASSERT_TRUE(doc.Rename("copy"));
  std::string text;
  ASSERT_TRUE(d->BuildSaveText(&text));
  ASSERT_EQ(copy->ReloadText(text), evdef::ReadResult::kOk);
  copy->SetModified(true);
  ASSERT_TRUE(doc.ExportDefs("127.0.0.1", {copy->id()})) << prompts.Last();
  std::vector<std::string> names;
  ASSERT_TRUE(doc.EnumDefsOn("127.0.0.1", &names));
  EXPECT_EQ(names, (std::vector<std::string>{"copy", "source"}));
  // Import: a new definition of this console with a numbered name.
  ASSERT_TRUE(doc.ImportDef("127.0.0.1", "source")) << prompts.Last();
  CEveDrivData* imported = doc.Map().FindByName("source1");
  ASSERT_NE(imported, nullptr);
  EXPECT_EQ(imported->State(), kNew);
  EXPECT_TRUE(imported->IsEditing());
  EXPECT_EQ(imported->Boxes().size(), 2u);
  EXPECT_EQ(imported->Lines().begin()->second.def.compare, "0");
}

TEST_F(ConsoleE2eTest, TheServerGoneMidEditAndADamagedFileLeaveTheStoredDefinitionWhole) {
  RecordingPrompts prompts;
  CCommuServ link(Link(), As(kOwner), &prompts);
  CSigDeskClientDoc doc(link, prompts, Hooks(), As(kOwner));
  doc.rights = 0x557;
  CEveDrivData* d = Draw(doc, "edited", Script("e"));
  ASSERT_TRUE(doc.SaveDef(*d)) << prompts.Last();
  std::string stored;
  ASSERT_TRUE(link.FetchFile("edited", 0, &stored));

  ASSERT_TRUE(instance().StopDaemon("tvevsvc"));
  d->SelectBox(d->FindBoxAt(Cell(2, 0))->def.number, false);
  d->DeleteSelection(true);
  EXPECT_FALSE(doc.Save());
  EXPECT_EQ(prompts.Last(), "サーバに接続できません、サーバが起動していない可能性があります");
  EXPECT_TRUE(d->IsModified()) << "the edit stays for a later save";
  EXPECT_EQ(d->save_count(), 1) << "a failed save gives the count back";

  ASSERT_EQ(instance().StartDaemon("tvevsvc"), "");
  std::string after;
  ASSERT_TRUE(link.FetchFile("edited", 0, &after)) << prompts.Last();
  EXPECT_EQ(after, stored) << "the stored definition is whole";

  // A damaged file on the server: the reading console's message.
  std::uint32_t time = 0;
  ASSERT_TRUE(link.SendFile("edited", 0, "G00000000;1.0\nX1;2\n", &time)) << prompts.Last();
  RecordingPrompts reader_prompts;
  CCommuServ reader_link(Link(), As(kViewer), &reader_prompts);
  CSigDeskClientDoc reader(reader_link, reader_prompts, Hooks(), As(kViewer));
  EXPECT_FALSE(reader.LoadDefList(false));
  EXPECT_NE(std::find(reader_prompts.shown.begin(), reader_prompts.shown.end(), "イベント定義に異常があります"),
            reader_prompts.shown.end());
}

// A plug-in that keeps data of its boxes beside the definition (none of
// the eight does): the command box stands in for one, through the hooks a
// plug-in answers.
TEST_F(ConsoleE2eTest, ExtraDataFilesTravelWithTheirDefinition) {
  EditHooks hooks = Hooks();
  hooks.learn_extra = [](CBoxItemProp& b) { b.keeps_extra = !b.IsEvent(); };
  RecordingPrompts prompts;
  CCommuServ link(Link(), As(kOwner), &prompts);
  CSigDeskClientDoc doc(link, prompts, hooks, As(kOwner));
  doc.rights = 0x557;
  CEveDrivData* d = Draw(doc, "extra", Script("x"));
  const int box = d->FindBoxAt(Cell(2, 0))->def.number;
  ASSERT_TRUE(d->Box(box)->keeps_extra);
  d->SetExtraText(box, "kept beside");  // as the plug-in's sheet leaves it
  ASSERT_TRUE(doc.SaveDef(*d)) << prompts.Last();
  // Named from the definition's id and the box's number before the save.
  const std::string name = evdef::ExtraDataFileName(d->id(), box);
  std::string stored;
  ASSERT_TRUE(link.FetchFile(name, 1, &stored)) << prompts.Last();
  EXPECT_EQ(stored, "kept beside");

  // Another console reads the definition and its box's file.
  EditHooks reader_hooks = Hooks();
  reader_hooks.learn_extra = [&](CBoxItemProp& b) {
    b.keeps_extra = !b.IsEvent();
    if (b.keeps_extra) b.extra_name = name;  // the plug-in knows its file
  };
  RecordingPrompts reader_prompts;
  CCommuServ reader_link(Link(), As(kViewer), &reader_prompts);
  CSigDeskClientDoc reader(reader_link, reader_prompts, reader_hooks, As(kViewer));
  ASSERT_TRUE(reader.LoadDefList(false)) << reader_prompts.Last();
  const CEveDrivData* seen = reader.Map().FindByName("extra");
  ASSERT_NE(seen, nullptr);
  const CBoxItemProp* b = seen->FindBoxAt(Cell(2, 0));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->extra_text, "kept beside");
}

}  // namespace
}  // namespace evconsole::testing
