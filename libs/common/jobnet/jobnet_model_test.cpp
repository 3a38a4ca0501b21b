/*
 * Builds small nets in memory and checks that links, connector numbers, completeness and sorting
 * stay consistent with one another. Most tests place boxes with Net or AddBox, join them through
 * ChangeLink, run one operation and then read the `cond` and `ref` lists or the returned verdict.
 * Slots follow the order of insertion, so the literal indexes in the expectations depend on the
 * order in which the boxes are added. Tables of cases cover the limits, with a label or count
 * printed on failure.
 */
#include "libs/common/jobnet/jobnet_model.h"

#include <gtest/gtest.h>

namespace jobnet {
namespace {

// A model with named job boxes at the given (row, column) cells.
JobNetModel Net(std::initializer_list<std::pair<int, int>> cells) {
  JobNetModel m;
  for (auto [row, col] : cells) {
    int s = m.AddBox(row, col);
    // Box names start at b1 for slot 0. The names are needed because IsJobNetComplete rejects a
    // placed box without one, and they identify boxes after a sort.
    m.at(s).record.name = "b" + std::to_string(s + 1);
  }
  return m;
}

// Drops the mark bits so that slots compare equal whatever path the link belongs to.
int Index(LinkEntry e) { return static_cast<int>(e & kLinkIndexMask); }

TEST(JobNetModelLinks, OrderRefusalAndRemoval) {
  JobNetModel m = Net({{0, 0}, {0, 1}, {1, 1}});
  // Slots 1 and 2 are both in column 1, so without keep-order there is no left-to-right direction
  // to store.
  EXPECT_EQ(m.ChangeLink(1, 2, kLinkOpAdd | kLinkOpSort, 0), 0) << "same column";
  // Asked right to left, stored left to right.
  ASSERT_EQ(m.ChangeLink(1, 0, kLinkOpAdd | kLinkOpSort, 0), 1);
  ASSERT_EQ(m.at(0).record.ref.size(), 1u);
  EXPECT_EQ(Index(m.at(0).record.ref[0]), 1);
  EXPECT_EQ(Index(m.at(1).record.cond[0]), 0);
  EXPECT_EQ(m.GetLinkKind(0, 1), 0x10);
  EXPECT_EQ(m.GetLinkKind(1, 0), 0x20);
  // Refused because the `cond` list of slot 1 already names slot 0.
  EXPECT_EQ(m.ChangeLink(0, 1, kLinkOpAdd | kLinkOpSort, 0), 0) << "existing link";
  // A removal that finds nothing reports success, and the existing link from 0 to 1 has to survive
  // it.
  EXPECT_EQ(m.ChangeLink(0, 2, kLinkOpRemove | kLinkOpSort, 0), 1) << "missing link";
  EXPECT_EQ(m.at(0).record.ref.size(), 1u);
  EXPECT_EQ(m.ChangeLink(0, 1, kLinkOpRemove | kLinkOpSort, 0), 1);
  EXPECT_TRUE(m.at(0).record.ref.empty());
  EXPECT_TRUE(m.at(1).record.cond.empty());
}

TEST(JobNetModelLinks, BranchMarksOnBothSides) {
  JobNetModel m = Net({{0, 0}, {0, 1}});
  ASSERT_EQ(m.ChangeLink(0, 1, kLinkOpAdd, kLinkBitTrue), 1);
  EXPECT_EQ(m.at(0).record.ref[0] & kLinkMarks, kLinkTrue);
  EXPECT_EQ(m.at(1).record.cond[0] & kLinkMarks, kLinkTrue);
  // 0x10 for slot 0 being the predecessor plus 0x02 for the true path.
  EXPECT_EQ(m.GetLinkKind(0, 1), 0x12);
}

TEST(JobNetModelLinks, FullListRefusesWithoutChange) {
  JobNetModel m;
  m.AddBox(0, 0);
  // One successor more than a list can hold: slots 1 to 257 in column 1. AddBox does not check the
  // row against the grid limits.
  for (int i = 0; i < static_cast<int>(kMaxLinks) + 1; ++i) m.AddBox(i, 1);
  for (int i = 1; i <= static_cast<int>(kMaxLinks); ++i) ASSERT_EQ(m.ChangeLink(0, i, kLinkOpAdd, 0), 1);
  EXPECT_EQ(m.ChangeLink(0, static_cast<int>(kMaxLinks) + 1, kLinkOpAdd, 0), 0);
  EXPECT_EQ(m.at(0).record.ref.size(), kMaxLinks);
  // The new successor still has room, so an empty list here shows that the size test comes before
  // both pushes and no half link is left.
  EXPECT_TRUE(m.at(static_cast<int>(kMaxLinks) + 1).record.cond.empty());
}

TEST(JobNetModelLinks, DeleteRenumbersEveryIndexAbove) {
  JobNetModel m = Net({{0, 0}, {0, 1}, {0, 2}, {0, 3}});
  m.ChangeLink(0, 1, kLinkOpAdd, 0);
  m.ChangeLink(1, 2, kLinkOpAdd, 0);
  m.ChangeLink(2, 3, kLinkOpAdd, 0);
  // Gives slot 3 a second predecessor, so its `cond` list holds one index below and one above the
  // deleted slot: 0 must stay and 2 must become 1.
  m.ChangeLink(0, 3, kLinkOpAdd, 0);
  m.DeleteBox(1);
  ASSERT_EQ(m.boxCount(), 3);
  for (const auto& b : m.boxes) {
    for (LinkEntry e : b->record.cond) EXPECT_LT(Index(e), 3);
    for (LinkEntry e : b->record.ref) EXPECT_LT(Index(e), 3);
  }
  // Old boxes 0, 2, 3 are now 0, 1, 2: links 1->2 and 0->2 remain.
  ASSERT_EQ(m.at(0).record.ref.size(), 1u);
  EXPECT_EQ(Index(m.at(0).record.ref[0]), 2);
  ASSERT_EQ(m.at(1).record.ref.size(), 1u);
  EXPECT_EQ(Index(m.at(1).record.ref[0]), 2);
  EXPECT_EQ(m.at(2).record.cond.size(), 2u);
}

TEST(JobNetModelConnectors, NextFreeNumber) {
  struct Case {
    std::vector<int> used;
    int want;
  };
  // The default join limit is 16. A gap is filled first, so 1, 2 and 4 give 3, and with all 16
  // taken the answer is 0.
  const Case kCases[] = {{{}, 1}, {{1, 2, 4}, 3}, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0}};
  for (const auto& c : kCases) {
    JobNetModel m;
    for (int n : c.used) {
      int s = m.AddBox(n, 0, kKindFrom);
      m.at(s).record.exec = std::to_string(n);
    }
    EXPECT_EQ(m.NextFreeConnectorNumber(kKindFrom), c.want) << c.used.size();
    // FROM and TO are numbered separately: the FROM boxes leave number 1 free on the other side.
    EXPECT_EQ(m.NextFreeConnectorNumber(kKindTo), 1);
  }
}

// Above a join limit of 32 the free number is still the lowest number no
// connector of the side carries, never one taken modulo 32 or none at all.
TEST(JobNetModelConnectors, NextFreeNumberBeyondThirtyTwo) {
  struct Case {
    const char* what;
    int used;  // FROM 1..used
    int maxJoinBox;
    int want;
  };
  // The first case would go wrong with a 32-bit mask, where 33 falls on the bit of 1. The last two
  // have a limit of exactly 32 and test the top number itself, both taken and free.
  const Case kCases[] = {
      {"32 of 64 taken", 32, 64, 33}, {"33 of 64 taken", 33, 64, 34}, {"all 40 taken", 40, 40, 0},
      {"all 32 taken", 32, 32, 0},    {"31 of 32 taken", 31, 32, 32},
  };
  for (const Case& c : kCases) {
    JobNetModel m;
    m.limits.rows = 256;
    m.limits.maxJoinBox = c.maxJoinBox;
    for (int n = 1; n <= c.used; ++n) {
      int s = m.AddBox(n - 1, 0, kKindFrom);
      m.at(s).record.exec = std::to_string(n);
    }
    EXPECT_EQ(m.NextFreeConnectorNumber(kKindFrom), c.want) << c.what;
  }
}

TEST(JobNetModelComplete, NamedBoxesBranchesAndConnectors) {
  {
    JobNetModel m = Net({{0, 0}});
    EXPECT_TRUE(m.IsJobNetComplete());
    m.at(0).record.name.clear();
    EXPECT_FALSE(m.IsJobNetComplete());
    // With namedTest the question is whether some placed box has a name, and the single box has
    // just lost its own.
    EXPECT_FALSE(m.IsJobNetComplete(true));
  }
  {
    JobNetModel m;
    EXPECT_FALSE(m.IsJobNetComplete()) << "no boxes";
  }
  {
    // A branch with two predecessors.
    JobNetModel m = Net({{0, 0}, {1, 0}, {0, 1}, {0, 2}});
    // The branch is in slot 2 and gets links from slots 0 and 1, while a complete net allows it
    // exactly one predecessor.
    m.at(2).record.kind = kKindBranch | kKindBranchCode;
    m.ChangeLink(0, 2, kLinkOpAdd, 0);
    m.ChangeLink(1, 2, kLinkOpAdd, 0);
    m.ChangeLink(2, 3, kLinkOpAdd, kLinkBitTrue);
    EXPECT_FALSE(m.IsJobNetComplete());
  }
  {
    // FROM 3 without TO 3.
    JobNetModel m = Net({{0, 0}, {0, 1}});
    m.at(1).record.kind = kKindFrom;
    m.at(1).record.exec = "3";
    m.ChangeLink(0, 1, kLinkOpAdd, 0);
    EXPECT_FALSE(m.IsJobNetComplete());
    int to = m.AddBox(2, 0, kKindTo);
    m.at(to).record.exec = "3";
    // Connectors need a name like other boxes; the number in `exec` alone would leave the net
    // incomplete.
    m.at(to).record.name = "3";
    int after = m.AddBox(2, 1);
    m.at(after).record.name = "after";
    // The pair counts as complete once the FROM has a predecessor and the TO a successor, so this
    // link is what turns the result to true.
    m.ChangeLink(to, after, kLinkOpAdd, 0);
    EXPECT_TRUE(m.IsJobNetComplete());
  }
}

// Connector numbers above 32 pair by their own number: FROM 33 without
// TO 33 leaves the net incomplete though 1 is paired.
TEST(JobNetModelComplete, ConnectorsPairByTheirWholeNumber) {
  struct Case {
    const char* what;
    int fromNumber, toNumber;
    bool want;
  };
  // A number of 0 leaves that side out. In the last case FROM 33 meets a second TO 1, which a mask
  // of 32 bits would take for its partner, as both fall on bit 0.
  const Case kCases[] = {
      {"33 and 33", 33, 33, true},
      {"33 without its TO", 33, 0, false},
      {"TO 65 without its FROM", 0, 65, false},
      {"33 and 1", 33, 1, false},
  };
  for (const Case& c : kCases) {
    // job -> FROM 1 ... TO 1 -> job, the pair that is always there.
    JobNetModel m = Net({{0, 0}, {0, 1}});
    m.limits.maxJoinBox = 64;
    m.at(1).record.kind = kKindFrom;
    m.at(1).record.exec = "1";
    m.ChangeLink(0, 1, kLinkOpAdd, 0);
    auto connector = [&m](std::uint32_t kind, int number, int row) {
      // FROM boxes go in column 1 and TO boxes in column 2, between the jobs in columns 0 and 3,
      // so that links run from left to right.
      int s = m.AddBox(row, kind == kKindFrom ? 1 : 2, kind);
      m.at(s).record.kind = kind;
      m.at(s).record.exec = m.at(s).record.name = std::to_string(number);
      return s;
    };
    auto job = [&m](int row, int column) {
      int s = m.AddBox(row, column);
      m.at(s).record.name = "job" + std::to_string(row) + std::to_string(column);
      return s;
    };
    const int to1 = connector(kKindTo, 1, 2);
    m.ChangeLink(to1, job(2, 3), kLinkOpAdd, 0);
    if (c.fromNumber) {
      const int from = connector(kKindFrom, c.fromNumber, 4);
      m.ChangeLink(job(4, 0), from, kLinkOpAdd, 0);
    }
    if (c.toNumber) {
      const int to = connector(kKindTo, c.toNumber, 6);
      m.ChangeLink(to, job(6, 3), kLinkOpAdd, 0);
    }
    EXPECT_EQ(m.IsJobNetComplete(), c.want) << c.what;
  }
}

TEST(JobNetModelComplete, DivergeLinks) {
  // job 0 -> branch 1 -> successors 2 and 3 with the given marks.
  struct Case {
    const char* what;
    int bits2, bits3;
    bool join;  // 2 and 3 lead into one box 4
    bool want;
  };
  // "two true" fails with t = 2 and "unmarked only" with t + f = 0. In "paths join again" the
  // marks are fine, but box 4 has two predecessors, which CheckBranchPath refuses.
  const Case kCases[] = {
      {"true and false", kLinkBitTrue, kLinkBitFalse, false, true},
      {"two true", kLinkBitTrue, kLinkBitTrue, false, false},
      {"unmarked only", 0, 0, false, false},
      {"paths join again", kLinkBitTrue, kLinkBitFalse, true, false},
  };
  for (const auto& c : kCases) {
    JobNetModel m = Net({{0, 0}, {0, 1}, {0, 2}, {1, 2}, {0, 3}});
    m.at(1).record.kind = kKindBranch | kKindBranchCode;
    m.ChangeLink(0, 1, kLinkOpAdd, 0);
    m.ChangeLink(1, 2, kLinkOpAdd, c.bits2);
    m.ChangeLink(1, 3, kLinkOpAdd, c.bits3);
    if (c.join) {
      m.ChangeLink(2, 4, kLinkOpAdd, 0);
      m.ChangeLink(3, 4, kLinkOpAdd, 0);
      // A job may have several predecessors, so the net itself is complete and the refusal below
      // comes from the branch test alone.
      EXPECT_TRUE(m.IsJobNetComplete()) << c.what;
    }
    EXPECT_EQ(m.CheckDivergeLinks(), c.want) << c.what;
  }
  JobNetModel m = Net({{0, 0}, {0, 1}, {0, 2}});
  m.at(1).record.kind = kKindBranch | kKindBranchCode;
  m.ChangeLink(0, 1, kLinkOpAdd, 0);
  m.ChangeLink(1, 2, kLinkOpAdd, kLinkBitTrue);
  EXPECT_TRUE(m.CheckDivergeLinks()) << "true successor only";
}

TEST(JobNetModelSort, ColumnByColumnKeepsLinks) {
  // With 20 rows the keys column * 20 + row are 41, 0, 40 and 23 for b1 to b4, which gives the
  // order b2, b4, b3, b1.
  JobNetModel m = Net({{1, 2}, {0, 0}, {0, 2}, {3, 1}});
  m.ChangeLink(1, 3, kLinkOpAdd, 0);              // b2 -> b4
  m.ChangeLink(3, 0, kLinkOpAdd, 0);              // b4 -> b1
  m.ChangeLink(3, 2, kLinkOpAdd, kLinkBitFalse);  // b4 -> b3
  m.SortBoxes(3, true);
  const char* order[] = {"b2", "b4", "b3", "b1"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m.at(i).record.name, order[i]);
  ASSERT_EQ(m.at(0).record.ref.size(), 1u);
  EXPECT_EQ(Index(m.at(0).record.ref[0]), 1);
  ASSERT_EQ(m.at(1).record.ref.size(), 2u);
  // b4 was linked to b1 before b3. Sorting the boxes rewrites the indexes to 3 and 2 but keeps the
  // list in the order the links were added.
  EXPECT_EQ(Index(m.at(1).record.ref[0]), 3);
  EXPECT_EQ(Index(m.at(1).record.ref[1]), 2);
  // b3 now names b4 by its new slot 1, and the false mark has survived the exchanges.
  EXPECT_EQ(m.at(2).record.cond[0], kLinkFalse | 1u);
  EXPECT_EQ(m.at(3).layout.boxNo, 4);
}

}  // namespace
}  // namespace jobnet
