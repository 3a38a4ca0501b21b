/*
 * Tests the job net document through its editing calls, then the clipboard block and the connector
 * form. Most document tests build a small net, run an edit and compare a fingerprint of the model
 * with one taken earlier, so an unwanted change shows up as well as a missing one. Boxes are
 * mostly found by cell through SlotAt, because removing a box renumbers the slots. An edit returns
 * 0 when done, or fault bits; questions among these can be accepted in advance through the last
 * argument of Paste and MoveSelection.
 */
#include "gui/tvdesigner/core/jobnet_document.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>
#include <QUndoStack>

#include "gui/tvdesigner/core/box_block.h"
#include "gui/tvdesigner/core/box_forms.h"
#include "gui/tvdesigner/core/test_nets.h"

namespace designer {
namespace {

using testnets::Fingerprint;
using testnets::Job;

// A chain a -> b -> c in row 0, and d below b, linked from a.
void Chain(JobNetDocument& doc) {
  // Needs the cells {0, 0} to {0, 2} and {1, 1} free and room for four boxes. It leaves seven
  // edits behind it, four boxes and three links.
  doc.CreateBox({0, 0}, Job("a", "a.sh"));
  doc.CreateBox({0, 1}, Job("b", "b.sh"));
  doc.CreateBox({0, 2}, Job("c", "c.sh"));
  doc.CreateBox({1, 1}, Job("d", "d.sh"));
  doc.AddLink(doc.SlotAt({0, 0}), doc.SlotAt({0, 1}));
  doc.AddLink(doc.SlotAt({0, 1}), doc.SlotAt({0, 2}));
  doc.AddLink(doc.SlotAt({0, 0}), doc.SlotAt({1, 1}));
}

TEST(JobNetDocumentTest, EveryBoxKindIsMadeThroughTheVerbs) {
  JobNetDocument doc({});
  testnets::BuildEveryKind(doc);
  const jobnet::JobNetModel& m = doc.model();
  // The counts belong to BuildEveryKind; a box added there changes them here.
  EXPECT_EQ(m.boxCount(), 15);
  EXPECT_EQ(m.CountDivergeBoxes(), 3);
  EXPECT_EQ(m.at(doc.SlotAt({0, 3})).record.exec, "1") << "a new connector takes the lowest free number";
  EXPECT_EQ(m.at(doc.SlotAt({6, 0})).record.name, "1");
  EXPECT_EQ(m.at(doc.SlotAt({0, 0})).record.reserved, 26u);
  // 0x10 is what GetLinkKind gives for the links between ordinary jobs in the tests below; this
  // link has 0x02 set as well.
  EXPECT_EQ(m.GetLinkKind(doc.SlotAt({0, 2}), doc.SlotAt({0, 3})), 0x10 | 0x02);
  EXPECT_TRUE(doc.isModified());
}

TEST(JobNetDocumentTest, LinksKeepTheRulesOfBranchesAndConnectors) {
  JobNetDocument doc({});
  // The boxes are asserted, not just expected, because the cases below look them up by cell and
  // would otherwise work on a slot that isn't there.
  ASSERT_EQ(doc.CreateBox({0, 0}, Job("a", "a")), 0);
  ASSERT_EQ(doc.CreateBox({1, 0}, Job("b", "b")), 0);
  ASSERT_EQ(doc.CreateBox({0, 1}, Job("br", "", jobnet::kKindBranch | jobnet::kKindBranchCode)), 0);
  ASSERT_EQ(doc.CreateBox({1, 1}, Job("", "1", jobnet::kKindFrom)), 0);
  ASSERT_EQ(doc.CreateBox({2, 1}, Job("", "1", jobnet::kKindTo)), 0);
  ASSERT_EQ(doc.CreateBox({0, 2}, Job("c", "c")), 0);
  ASSERT_EQ(doc.CreateBox({1, 2}, Job("", "2", jobnet::kKindTo)), 0);
  auto at = [&](int r, int c) { return doc.SlotAt({r, c}); };
  // These two links use up the one entry that the branch and the FROM allow, which makes the first
  // two cases second links.
  ASSERT_EQ(doc.AddLink(at(0, 0), at(0, 1)), 0);  // a into the branch
  ASSERT_EQ(doc.AddLink(at(0, 0), at(1, 1)), 0);  // a into the FROM
  struct Case {
    const char* what;
    Cell source, target;
    int message;
  };
  // The cases share one document and run in order. The five refusals come first and leave the net
  // alone; the two accepted links come last and stay in it.
  const Case cases[] = {
      {"a second link into a branch", {1, 0}, {0, 1}, 22},
      {"a second link into a FROM", {1, 0}, {1, 1}, 27},
      {"two connectors", {2, 1}, {1, 2}, 24},
      {"out of a FROM", {1, 1}, {0, 2}, 25},
      {"into a TO", {1, 0}, {2, 1}, 26},
      {"out of a TO", {2, 1}, {0, 2}, 0},
      {"asked right to left", {0, 2}, {1, 0}, 0},
  };
  for (const Case& c : cases) {
    const int a = at(c.source.row, c.source.column), b = at(c.target.row, c.target.column);
    EXPECT_EQ(doc.LinkRefusal(a, b), c.message) << c.what;
    // Taken anew for each case, since an accepted link changes the net for the next one.
    auto before = Fingerprint(doc.model());
    // AddLink is held only to agreeing on yes or no; the message number itself is checked through
    // LinkRefusal.
    EXPECT_EQ(doc.AddLink(a, b) == 0, c.message == 0) << c.what;
    if (c.message != 0) {
      EXPECT_EQ(Fingerprint(doc.model()), before) << c.what;
    }
  }
}

TEST(JobNetDocumentTest, RefusedEditsChangeNothing) {
  // Limits so small that the three boxes below fill them: three boxes in all, one branch and one
  // connector.
  jobnet::JobNetLimits small;
  small.maxBox = 3;
  small.maxDivBox = 1;
  small.maxJoinBox = 1;
  JobNetDocument doc(small);
  // The slots 0, 1 and 2 used as plain numbers further down are these boxes in the order they are
  // made.
  ASSERT_EQ(doc.CreateBox({0, 0}, Job("a", "a")), 0);
  ASSERT_EQ(doc.CreateBox({0, 1}, Job("b", "", jobnet::kKindBranch | jobnet::kKindBranchCode)), 0);
  ASSERT_EQ(doc.CreateBox({0, 2}, Job("", "", jobnet::kKindFrom)), 0);
  struct Case {
    const char* what;
    std::function<int()> edit;
    int fault;
  };
  const Case kCases[] = {
      {"taken cell",
       [&] {
         // The net is already full here, yet the taken cell alone must be reported, without the
         // box limit.
         return doc.CreateBox({0, 0}, Job("x", "x"));
       },
       kPlaceCellTaken},
      {"off the grid",
       [&] {
         // Rows count from 0, so row 20 is the first one outside a grid of 20. Again the full net
         // isn't reported along with it.
         return doc.CreateBox({20, 0}, Job("x", "x"));
       },
       kPlaceOutside},
      {"box limit",
       [&] {
         // A free cell inside the grid, so the box limit is the one reason left to refuse.
         return doc.CreateBox({1, 0}, Job("x", "x"));
       },
       kPlaceTooManyBoxes},
      {"same column link", [&] { return doc.AddLink(0, 0); }, kPlaceNothing},
      {"unknown link removed", [&] { return doc.RemoveLink(0, 2); }, kPlaceNothing},
  };
  // One fingerprint serves for all cases, since none of them may change the net.
  auto before = Fingerprint(doc.model());
  for (const Case& c : kCases) {
    EXPECT_EQ(c.edit(), c.fault) << c.what;
    EXPECT_EQ(Fingerprint(doc.model()), before) << c.what;
  }
  // A link asked right to left is stored left to right.
  ASSERT_EQ(doc.AddLink(1, 0), 0);
  // Asked as 1 to 0, but found as 0 to 1, because box 0 lies in the column further left.
  EXPECT_EQ(doc.model().GetLinkKind(0, 1), 0x10);
  EXPECT_EQ(doc.AddLink(0, 1), kPlaceNothing) << "a second link between the same boxes";
}

// Undo and redo of every kind of edit: undo gives back the net before the
// edit, redo the net after it, and a second undo does nothing.
TEST(JobNetDocumentTest, UndoAndRedoOfEveryEditKind) {
  struct Case {
    const char* what;
    EditKind kind;
    std::function<int(JobNetDocument&)> edit;
  };
  const Case kCases[] = {
      {"create", EditKind::CreateBox,
       [](JobNetDocument& d) {
         return d.CreateBox({3, 3}, Job("n", "n.sh"));
       }},
      {"cut", EditKind::Cut,
       [](JobNetDocument& d) {
         d.Select(d.SlotAt({0, 1}));
         // CutSelection returns the block text rather than a fault, so an empty text is turned
         // into a nonzero result for the shared check.
         return d.CutSelection().empty() ? 1 : 0;
       }},
      {"delete", EditKind::Delete,
       [](JobNetDocument& d) {
         d.SelectSlots({d.SlotAt({0, 1}), d.SlotAt({1, 1})});
         return d.DeleteSelection();
       }},
      {"paste over two boxes", EditKind::Paste,
       [](JobNetDocument& d) {
         // The block's base is {0, 0}. Pasted at {0, 1}, the copy of a falls on b and the copy of
         // d on the free cell {1, 2}, so overwriting has to be accepted beforehand.
         d.SelectSlots({d.SlotAt({0, 0}), d.SlotAt({1, 1})});
         std::string block = d.CopySelection();
         return d.Paste(block, {0, 1}, kPlaceOverwrites);
       }},
      {"link", EditKind::AddLinks,
       [](JobNetDocument& d) {
         return d.AddLink(d.SlotAt({1, 1}), d.SlotAt({0, 2}));
       }},
      {"unlink", EditKind::RemoveLinks,
       [](JobNetDocument& d) {
         return d.RemoveLink(d.SlotAt({0, 1}), d.SlotAt({0, 2}));
       }},
      {"change", EditKind::ChangeBox,
       [](JobNetDocument& d) {
         jobnet::BoxRecord r = Job("renamed", "other.sh");
         r.para = "-x";
         return d.ChangeBox(d.SlotAt({0, 1}), std::move(r));
       }},
      {"move", EditKind::Move,
       [](JobNetDocument& d) {
         // Two rows down takes d to {3, 1}, a free cell in the same column. Its link from a still
         // runs to the right, so there is no question to accept and 0 is enough.
         d.Select(d.SlotAt({1, 1}));
         return d.MoveSelection(2, 0, 0);
       }},
      {"drop", EditKind::DropFiles,
       [](JobNetDocument& d) {
         // The drop starts on the cell b occupies and must still succeed. Both files belong to one
         // command, so a single undo has to remove both boxes.
         return d.DropFiles({0, 1}, {"/srv/jobs/x.sh", "/srv/jobs/y.sh"});
       }},
  };
  for (const Case& c : kCases) {
    // A fresh document for each case, so the history of one can't help or hide the next.
    JobNetDocument doc({});
    Chain(doc);
    auto before = Fingerprint(doc.model());
    ASSERT_EQ(c.edit(doc), 0) << c.what;
    EXPECT_EQ(doc.lastEdit(), c.kind) << c.what;
    auto after = Fingerprint(doc.model());
    // Guards against an edit that reports success without doing anything; the undo check would
    // then pass for no reason.
    EXPECT_NE(after, before) << c.what;
    doc.undoStack().undo();
    EXPECT_EQ(Fingerprint(doc.model()), before) << c.what;
    // Chain made seven edits before this one, yet nothing is left to undo: the document keeps a
    // single step.
    EXPECT_FALSE(doc.undoStack().canUndo()) << c.what << ": one step of undo";
    doc.undoStack().redo();
    EXPECT_EQ(Fingerprint(doc.model()), after) << c.what;
    doc.undoStack().undo();
    doc.undoStack().undo();
    EXPECT_EQ(Fingerprint(doc.model()), before) << c.what << ": a second undo does nothing";
  }
}

// What an undo leaves selected: the two boxes of a link given back or taken
// away (the later one current), the box whose properties came back, the
// boxes of a delete as they went, and nothing after dropped files.
TEST(JobNetDocumentTest, AnUndoSelectsTheBoxesItGaveBack) {
  struct Case {
    const char* what;
    std::function<int(JobNetDocument&)> edit;
    std::vector<Cell> selected;  // in slot order of the cells given
    Cell current;                // {-1, -1}: none
  };
  const Case kCases[] = {
      {"link",
       [](JobNetDocument& d) {
         return d.AddLink(d.SlotAt({1, 1}), d.SlotAt({0, 2}));
       },
       {{1, 1}, {0, 2}},
       {0, 2}},
      {"unlink",
       [](JobNetDocument& d) {
         // Given as c to b, against the direction the link is stored in; it must still find the
         // link from b to c.
         return d.RemoveLink(d.SlotAt({0, 2}), d.SlotAt({0, 1}));
       },
       {{0, 1}, {0, 2}},
       {0, 2}},
      {"change",
       [](JobNetDocument& d) {
         return d.ChangeBox(d.SlotAt({1, 1}), Job("renamed", "other.sh"));
       },
       {{1, 1}},
       {1, 1}},
      {"delete",
       [](JobNetDocument& d) {
         d.Select(d.SlotAt({0, 1}));
         return d.DeleteSelection();
       },
       {{0, 1}},
       {0, 1}},
      {"drop",
       [](JobNetDocument& d) {
         return d.DropFiles({2, 0}, {"/srv/jobs/x.sh"});
       },
       {},
       {-1, -1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    JobNetDocument doc({});
    Chain(doc);
    // Selects a box that no case expects to find selected afterwards, so a selection merely left
    // over from before the edit fails the test.
    doc.Select(doc.SlotAt({0, 0}));
    ASSERT_EQ(c.edit(doc), 0);
    int emitted = 0;
    // Connected after the edit, so the count holds only what Undo emits.
    QObject::connect(&doc, &JobNetDocument::selectionChanged, [&emitted] { ++emitted; });
    ASSERT_TRUE(doc.Undo());
    EXPECT_GE(emitted, 1) << "the kind list follows what is selected";
    // Looked up after the undo, when the slots are those of the restored net. Sorting is needed
    // because the cells aren't listed in slot order: for the link case d is slot 3 and c slot 2,
    // while the document answers 2, 3.
    std::vector<int> want;
    for (const Cell& cell : c.selected) want.push_back(doc.SlotAt(cell));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(doc.SelectedSlots(), want);
    EXPECT_EQ(doc.CurrentSlot(), c.current.row < 0 ? -1 : doc.SlotAt(c.current));
    EXPECT_FALSE(doc.Undo()) << "one step of undo";
  }
}

TEST(JobNetDocumentTest, DeletingABoxRenumbersTheLinksAndUndoBringsThemBack) {
  JobNetDocument doc({});
  Chain(doc);
  doc.Select(doc.SlotAt({0, 0}));
  ASSERT_EQ(doc.DeleteSelection(), 0);
  // The reference is kept across the undo below, so the document must go on using the same model
  // object.
  const jobnet::JobNetModel& m = doc.model();
  ASSERT_EQ(m.boxCount(), 3);
  for (int i = 0; i < m.boxCount(); ++i) {
    // A link entry carries the slot of the other box in its masked bits. Three boxes leave the
    // slots 0 to 2, so an entry still holding 3 would point past the end.
    for (auto e : m.at(i).record.cond) EXPECT_LT(static_cast<int>(e & jobnet::kLinkIndexMask), 3);
  }
  // cond holds the links from predecessors, and a was the only one d had.
  EXPECT_TRUE(m.at(doc.SlotAt({1, 1})).record.cond.empty());
  doc.undoStack().undo();
  EXPECT_EQ(m.GetLinkKind(doc.SlotAt({0, 0}), doc.SlotAt({1, 1})), 0x10);
  EXPECT_EQ(m.GetLinkKind(doc.SlotAt({0, 0}), doc.SlotAt({0, 1})), 0x10);
}

// Copy in one designer, paste in another through the clipboard block:
// links inside the selection travel, links to the rest do not, and a
// connector whose number is taken gets the lowest free one.
TEST(JobNetDocumentTest, CopyAndPasteBetweenTwoDesigners) {
  JobNetDocument a({}), b({});
  Chain(a);
  // FROM 2 lies outside the links of the chain, so the selection below mixes linked boxes with a
  // connector.
  a.CreateBox({2, 0}, Job("", "2", jobnet::kKindFrom));
  ASSERT_EQ(a.model().at(a.SlotAt({2, 0})).record.exec, "2") << "a free number asked for is kept";
  a.SelectSlots({a.SlotAt({0, 1}), a.SlotAt({0, 2}), a.SlotAt({2, 0})});
  std::string block = a.CopySelection();
  ASSERT_FALSE(block.empty());
  Block parsed;
  ASSERT_TRUE(ParseBoxBlock(block, 256, &parsed));
  // The base is the smallest row and the smallest column taken separately. The cells are {0, 1},
  // {0, 2} and {2, 0}, which gives {0, 0} although no copied box stands there.
  EXPECT_EQ(parsed.baseRow, 0);
  EXPECT_EQ(parsed.baseColumn, 0);
  ASSERT_EQ(parsed.boxes.size(), 3u);

  b.CreateBox({9, 9}, Job("", "2", jobnet::kKindFrom));  // FROM 2 taken in b
  ASSERT_EQ(b.Paste(block, {4, 4}, 0), 0);
  const jobnet::JobNetModel& m = b.model();
  ASSERT_EQ(m.boxCount(), 4);
  // Each box keeps its distance from the base: {0, 1} goes to {4, 5}, {0, 2} to {4, 6} and {2, 0}
  // to {6, 4}.
  int pb = b.SlotAt({4, 5}), pc = b.SlotAt({4, 6}), pf = b.SlotAt({6, 4});
  // SlotAt gives a negative slot for an empty cell, which must not reach m.at below.
  ASSERT_GE(pb, 0);
  ASSERT_GE(pc, 0);
  ASSERT_GE(pf, 0);
  EXPECT_EQ(m.GetLinkKind(pb, pc), 0x10);
  EXPECT_TRUE(m.at(pb).record.cond.empty()) << "the link from a stayed behind";
  EXPECT_EQ(m.at(pf).record.exec, "1") << "the lowest free FROM number";
  EXPECT_EQ(m.at(pf).record.name, "1");
  EXPECT_TRUE(m.at(pb).layout.state & jobnet::kStateDropMark);
}

// The block holds a, b and d. At {0, 1} it replaces b and c, so 4 - 2 + 3 = 5 boxes stay within 6.
// At {19, 10} the copy of d would fall on row 20; the box limit is reported there too, because the
// check counts the whole block, 4 + 3 = 7, and not just the two boxes that would land.
TEST(JobNetDocumentTest, PasteAndMoveChecksAskBeforeTheyChangeAnything) {
  jobnet::JobNetLimits lim;
  lim.maxBox = 6;
  JobNetDocument doc(lim);
  Chain(doc);  // 4 boxes
  doc.SelectSlots({doc.SlotAt({0, 0}), doc.SlotAt({0, 1}), doc.SlotAt({1, 1})});
  std::string three = doc.CopySelection();
  // 4 + 3 > 6: refused; over two boxes it fits after the question.
  EXPECT_EQ(doc.CheckPaste(three, {5, 5}), kPlaceTooManyBoxes);
  // Accepting every question doesn't lift the limit: too many boxes is a refusal, not a question.
  EXPECT_EQ(doc.Paste(three, {5, 5}, kPlaceQuestions), kPlaceTooManyBoxes);
  EXPECT_EQ(doc.CheckPaste(three, {0, 1}), kPlaceOverwrites);
  // With nothing accepted in advance, Paste returns the question and leaves the net as it was.
  EXPECT_EQ(doc.Paste(three, {0, 1}, 0), kPlaceOverwrites);
  EXPECT_EQ(doc.model().boxCount(), 4);
  // Partly below the last row: asked, then the rest is placed.
  EXPECT_EQ(doc.CheckPaste(three, {19, 10}), kPlaceOutside | kPlaceTooManyBoxes);

  // Moving b past its successor c releases that link.
  doc.Select(doc.SlotAt({0, 1}));
  // b goes from column 1 to column 3 and c stands in column 2, so the link from b to c would run
  // to the left.
  EXPECT_EQ(doc.CheckMove(0, 2), kPlaceReleasesLinks);
  EXPECT_EQ(doc.MoveSelection(0, 2, 0), kPlaceReleasesLinks);
  ASSERT_EQ(doc.MoveSelection(0, 2, kPlaceReleasesLinks), 0);
  int b = doc.SlotAt({0, 3});
  ASSERT_GE(b, 0);
  EXPECT_EQ(doc.model().GetLinkKind(doc.SlotAt({0, 0}), b), 0x10) << "the predecessor link still runs right";
  // 0 means there is no link between the two boxes.
  EXPECT_EQ(doc.model().GetLinkKind(b, doc.SlotAt({0, 2})), 0);
  doc.undoStack().undo();
  EXPECT_EQ(doc.model().GetLinkKind(doc.SlotAt({0, 1}), doc.SlotAt({0, 2})), 0x10);
}

TEST(JobNetDocumentTest, PasteBeyondTheGridDropsWhatFallsOff) {
  JobNetDocument doc({});
  Chain(doc);
  doc.SelectSlots({doc.SlotAt({0, 1}), doc.SlotAt({1, 1})});
  std::string two = doc.CopySelection();
  // b would land on {19, 5}, the last row, and d on {20, 5}, outside the grid.
  EXPECT_EQ(doc.CheckPaste(two, {19, 5}), kPlaceOutside);
  ASSERT_EQ(doc.Paste(two, {19, 5}, kPlaceOutside), 0);
  // Four boxes and the one that fitted; d's copy is dropped without a fault once kPlaceOutside is
  // accepted.
  EXPECT_EQ(doc.model().boxCount(), 5);
  EXPECT_GE(doc.SlotAt({19, 5}), 0);
}

TEST(BoxBlockTest, ABlockReadsBackAndBrokenBytesAreRefused) {
  JobNetDocument doc({});
  testnets::BuildEveryKind(doc);
  std::vector<int> all;
  all.reserve(doc.model().boxCount());
  for (int i = 0; i < doc.model().boxCount(); ++i) all.push_back(i);
  doc.SelectSlots(all);
  std::string block = doc.CopySelection();
  ASSERT_FALSE(block.empty());
  Block b;
  ASSERT_TRUE(ParseBoxBlock(block, 256, &b));
  ASSERT_EQ(b.boxes.size(), all.size());
  EXPECT_EQ(b.boxes[0].record.extension->rec_exec, "mend.sh");
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string wrongSize = block;
  // Changes one bit of the stored size, so it no longer agrees with the length of the text.
  wrongSize[0] ^= 1;
  const Case kCases[] = {{"truncated", block.substr(0, block.size() - 3)},
                         {"size field", wrongSize},
                         {"header only", block.substr(0, 16)},
                         {"empty", ""}};
  for (const Case& c : kCases) {
    Block x;
    EXPECT_FALSE(ParseBoxBlock(c.bytes, 256, &x)) << c.what;
    // The document must turn down the same bytes by itself, as it is handed clipboard text
    // directly.
    EXPECT_EQ(doc.CheckPaste(c.bytes, {0, 10}), kPlaceNothing) << c.what;
  }
  // More than 65536 bytes is no clipboard block.
  JobNetDocument big({});
  // Fills ten columns of 20 rows. Each box carries 255 + 255 bytes of text, so 200 boxes come to
  // at least 102000 bytes, well over the bound.
  for (int i = 0; i < 200; ++i) {
    jobnet::BoxRecord r = Job("j", std::string(255, 'x'));
    r.para = std::string(255, 'p');
    big.CreateBox({i % 20, i / 20}, std::move(r));
  }
  std::vector<int> slotList(200);
  for (int i = 0; i < 200; ++i) slotList[static_cast<std::size_t>(i)] = i;
  big.SelectSlots(slotList);
  BlockFault fault = BlockFault::None;
  EXPECT_TRUE(big.CopySelection(&fault).empty());
  EXPECT_EQ(fault, BlockFault::TooLarge);
  // Nor is such a selection deleted: its undo could not give it back.
  EXPECT_EQ(big.DeleteSelection(), kPlaceTooLarge);
  EXPECT_EQ(big.model().boxCount(), 200);
  // Two such boxes fit into a block, so the same document deletes them and can give them back.
  big.SelectSlots({0, 1});
  EXPECT_EQ(big.DeleteSelection(), 0);
  EXPECT_EQ(big.model().boxCount(), 198);
  EXPECT_TRUE(big.Undo());
  EXPECT_EQ(big.model().boxCount(), 200);
}

}  // namespace
}  // namespace designer

namespace designer {
namespace {

// A connector proposes the lowest free number of its side (1 when all are
// taken); OK refuses a number out of 1..MaxJoinBox (77) and one another box
// of the same side carries (76).
// A join limit above 32 proposes the numbers above 32 as well: the lowest
// number no box of the side carries.
TEST(ConnectorFormTest, TheProposalLooksBeyondThirtyTwo) {
  struct Case {
    const char* what;
    int used;  // FROM boxes 1..used
    int maxJoinBox;
    const char* proposed;
  };
  const Case kCases[] = {
      {"33 is free", 32, 40, "33"},    {"40 is free", 39, 40, "40"},     {"all 40 taken", 40, 40, "1"},
      {"32 taken of 32", 32, 32, "1"}, {"33 taken of 64", 33, 64, "34"},
  };
  for (const Case& c : kCases) {
    jobnet::JobNetModel m;
    // The connectors are stacked in column 0, one to a row, and up to 40 of them need more than
    // the usual 20 rows.
    m.limits.rows = 256;
    for (int n = 1; n <= c.used; ++n) {
      const int slot = m.AddBox(n - 1, 0, jobnet::kKindFrom);
      m.at(slot).record.kind = jobnet::kKindFrom;
      m.at(slot).record.exec = std::to_string(n);
    }
    jobnet::BoxRecord from;
    from.kind = jobnet::kKindFrom;
    // The limit is passed in as an argument; the form doesn't have to take it from the model.
    EXPECT_EQ(ConnectorFormFrom(from, m, c.maxJoinBox).number, c.proposed) << c.what;
  }
}

TEST(ConnectorFormTest, NumbersAreProposedAndCheckedPerSide) {
  jobnet::JobNetModel m;
  auto connector = [&m](std::uint32_t side, int number) {
    const int slot = m.AddBox(m.boxCount(), 0, side);
    m.at(slot).record.kind = side;
    m.at(slot).record.exec = std::to_string(number);
    return slot;
  };
  const int five = connector(jobnet::kKindFrom, 5);
  // Together with 5 this leaves 3 as the gap on the FROM side. The single TO carries 7, so the TO
  // side starts free at 1.
  for (int n : {1, 2, 4}) connector(jobnet::kKindFrom, n);
  connector(jobnet::kKindTo, 7);
  jobnet::BoxRecord from, to;
  from.kind = jobnet::kKindFrom;
  to.kind = jobnet::kKindTo;
  EXPECT_EQ(ConnectorFormFrom(from, m, 16).number, "3");
  EXPECT_EQ(ConnectorFormFrom(to, m, 16).number, "1");
  EXPECT_EQ(ConnectorFormFrom(from, m, 5).number, "3");
  // 1 and 2 are both in use under a limit of 2, so the proposal falls back to 1 although a box has
  // it; refusing it is left to StoreConnectorForm.
  EXPECT_EQ(ConnectorFormFrom(from, m, 2).number, "1") << "every number taken";

  struct Case {
    const char* what;
    bool fromSide;
    const char* number;
    int slot;
    int message;
  };
  // The slot names the box being edited, whose own number doesn't count as taken. -1 stands for a
  // box not yet in the net, so a number found on the same side is then another's.
  const Case kCases[] = {
      {"the box keeps its own number", true, "5", five, 0},
      {"another FROM has it", true, "4", -1, 76},
      {"a TO has it: another side", true, "7", -1, 0},
      {"the highest", true, "16", -1, 0},
      {"above MaxJoinBox", true, "17", -1, 77},
      {"zero", false, "0", -1, 77},
      {"letters", false, "a1", -1, 77},
      {"empty", false, "", -1, 77},
  };
  for (const Case& c : kCases) {
    ConnectorForm f;
    f.from = c.fromSide;
    f.number = c.number;
    jobnet::BoxRecord r;
    EXPECT_EQ(StoreConnectorForm(f, m, c.slot, 16, &r), c.message) << c.what;
    if (c.message == 0) {
      // An accepted number is stored as both exec and name, and the kind comes from the form's
      // side, since r starts out blank.
      EXPECT_EQ(r.exec, c.number) << c.what;
      EXPECT_EQ(r.name, c.number) << c.what;
      EXPECT_EQ(r.kind, c.fromSide ? jobnet::kKindFrom : jobnet::kKindTo) << c.what;
    }
  }
}

}  // namespace
}  // namespace designer
