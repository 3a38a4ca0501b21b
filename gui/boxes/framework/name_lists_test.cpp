#include "gui/boxes/framework/name_lists.h"

#include <gtest/gtest.h>

namespace tvbox {
namespace {

std::vector<std::string> Names(const CNameListComm& l) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < l.GetCount(); ++i) out.push_back(l.GetName(i) ? l.GetName(i) : "<none>");
  return out;
}

TEST(NameListTest, SortsByNameEitherWay) {
  struct Case {
    std::vector<const char*> in;
    int order;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{"b", "a", "c"}, 1, {"a", "b", "c"}},
      {{"b", "a", "c"}, 0, {"c", "b", "a"}},
      {{"x"}, 1, {"x"}},
      {{}, 1, {}},
      // More than the first gap of 4: every gap is used.
      {{"m", "e", "z", "a", "q", "b", "k", "c", "y", "d", "n", "f", "o", "g"},
       1,
       {"a", "b", "c", "d", "e", "f", "g", "k", "m", "n", "o", "q", "y", "z"}},
      {{"B", "a", "A", "b"}, 1, {"A", "B", "a", "b"}},  // by code value
      // A double-byte character is one unit: half-width kana (one byte)
      // come before every double-byte character, whatever its lead byte.
      {{"あ", "ｱ", "a", "ア"}, 1, {"a", "ｱ", "あ", "ア"}},
      {{"ｱ", "漢", "ｲ"}, 0, {"漢", "ｲ", "ｱ"}},
  };
  for (const Case& c : cases) {
    CNameListComm l;
    ASSERT_EQ(l.SetNames(c.in), int(c.in.size()));
    ASSERT_TRUE(l.Sort(c.order));
    EXPECT_EQ(Names(l), c.out);
  }
}

TEST(NameListTest, LookupsAnswerNoneForWhatIsNotThere) {
  CNameListComm l;
  const char* names[] = {"one", "two"};
  l.SetNames(names);
  EXPECT_STREQ(l.GetName(1), "two");
  EXPECT_EQ(l.GetName(2), nullptr);
  ASSERT_TRUE(l.AddName(1, "deux"));  // replaces
  EXPECT_EQ(Names(l), (std::vector<std::string>{"one", "deux"}));

  CNameListPlus tree;
  tree.AddName(0, "Application");
  EXPECT_NE(tree.FindByName("Application"), nullptr);
  EXPECT_EQ(tree.FindByName("application"), nullptr);  // exact, case included
  tree.GetElem(0)->sub.AddName(0, "Src");
  EXPECT_STREQ(tree.GetElem(0)->sub.GetName(0), "Src");

  // An index below the count without an element: sorting refuses,
  // wherever the hole is, and moves nothing.
  CNameListComm gap;
  gap.AddName(0, "c");
  gap.AddName(2, "a");  // index 1 missing
  EXPECT_FALSE(gap.Sort(1));
  EXPECT_STREQ(gap.GetName(0), "c");
  CNameListComm lone;
  lone.AddName(5, "x");  // one element, none at index 0
  EXPECT_FALSE(lone.Sort(1));
}

TEST(NameListTest, PublishedNamesCarryKindAttributeAndLimit) {
  CPropNameList l;
  const char* names[] = {"a", "b"};
  l.SetNames(names);
  EXPECT_EQ(l.GetElem(0)->flags, 0u);
  EXPECT_EQ(l.GetElem(0)->limit, 256);
  const std::uint32_t flags[] = {1792, 260};
  l.SetFlagsAll(flags);
  EXPECT_EQ(l.GetAttr(0), 1792u);
  EXPECT_EQ(l.GetKind(0), 0u);
  EXPECT_EQ(l.GetAttr(1), 256u);
  EXPECT_EQ(l.GetKind(1), 4u);
  l.SetLimit(1, -1);
  EXPECT_EQ(l.GetLimit(1), -1);
  EXPECT_EQ(l.SetFlags(7, 1), nullptr);
}

}  // namespace
}  // namespace tvbox
