// The box object base through a small box class of the test's own.
#include "gui/boxes/framework/box_object.h"

#include <gtest/gtest.h>

#include "gui/boxes/framework/common_pages.h"
#include "gui/boxes/framework/plugin_exports.h"
#include "gui/boxes/framework/testing/box_testing.h"

namespace tvbox {
namespace {

using testing::HostFor;

// Static switches, because a test has to set them before the box exists. SetUp clears the four
// flags but not destroyed, so a test compares that count with its value beforehand.
struct TestBoxState {
  static inline bool names_fail = false;
  static inline bool names_throw = false;
  static inline bool copy_fails = false;
  static inline bool no_sheet = false;
  static inline int destroyed = 0;
};

// Stays filled once a box has been built, across tests too.
CPropNameList g_test_names;
constexpr evbox::PublishedName kNames[] = {{"戻り値", evbox::kAttrNumber, evbox::kNoLimit}};

class TestSheet : public CSigDeskBoxPSheetEvt {
 public:
  TestSheet() : CSigDeskBoxPSheetEvt("テスト") { AddCommonPages(); }
};

class TestBox : public CBoxPropDLL {
 public:
  // The interval starts equal to the default, so a fresh box polls at 1000 even without a
  // SetInterval call.
  TestBox() {
    default_interval_ms_ = 1000;
    interval_ms_ = 1000;
  }
  ~TestBox() override { ++TestBoxState::destroyed; }
  CSigDeskBoxPSheet* CreatePropSheet() override { return TestBoxState::no_sheet ? nullptr : new TestSheet; }
  std::int32_t FormProp(std::string* out) override { return FormatOwn(out, "%s", {std::string_view(own)}); }
  bool OpenProp(std::string data) override { return SpreadOwn(&data, "%s", {&own}); }
  bool CopyOwnProp(const CBoxPropDLL& from) override {
    if (TestBoxState::copy_fails) return false;
    own = static_cast<const TestBox&>(from).own;
    return true;
  }
  bool BuildPNameList() override {
    // Both failures come before UsePublishedNames, which would otherwise succeed at once on a list
    // filled by an earlier test.
    if (TestBoxState::names_throw) throw std::bad_alloc();
    return !TestBoxState::names_fail && UsePublishedNames(g_test_names, kNames);
  }
  void SetDefault(std::uint32_t ms) { default_interval_ms_ = ms; }
  std::string own;
};

class BoxObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running.
    ASSERT_TRUE(testing::Bound().ok) << testing::Bound().error;
    // Needed because the flags outlive a test: the dialog test, for one, ends with no_sheet still
    // true.
    TestBoxState::names_fail = TestBoxState::names_throw = TestBoxState::copy_fails = TestBoxState::no_sheet = false;
  }
  // Takes over the object behind the handle, so the box is destroyed when the test's pointer goes.
  // The check inside is an EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  std::unique_ptr<TestBox> Make() {
    BoxHandle h = nullptr;
    EXPECT_TRUE(exports::Construct<TestBox>(&h, HostFor("tvbox-test.so")));
    return std::unique_ptr<TestBox>(static_cast<TestBox*>(h));
  }
};

TEST_F(BoxObjectTest, CommonSaveDataHasEightElements) {
  auto box = Make();
  box->SetInterval(0);
  std::string data;
  ASSERT_TRUE(box->FormatCommData(&data));
  // The 0 passed to SetInterval shows up as the default 1000 in the fourth element; the 2 and the
  // 1 are the constructor's delay and interval units.
  EXPECT_EQ(data, ";0\n;0\n;2\n;1000\n;1\n;0\n;\n;0\n");

  // Reading cuts the common part off and leaves the own data; missing
  // elements read as 0 and empty, an empty interval as 0.
  struct Case {
    std::string text, rest;
    std::uint32_t delay, interval;
    std::string comment;
  };
  // Each box starts with an interval of 1000, so the 0 expected in both cases shows that reading
  // overwrites it. The first text has all eight elements and leaves ";own\n"; the second stops
  // after the delay of 700 and leaves nothing.
  const Case cases[] = {
      {";1\n;2500\n;2\n;\n;1\n;1\n;look here\n;1\n;own\n", ";own\n", 2500, 0, "look here"},
      {";1\n;700\n", "", 700, 0, ""},
  };
  for (const Case& c : cases) {
    auto b = Make();
    std::string text = c.text;
    ASSERT_TRUE(b->SpreadCommData(&text));
    EXPECT_EQ(text, c.rest);
    EXPECT_EQ(b->common().delay_ms, c.delay);
    EXPECT_EQ(b->common().poll_ms, c.interval);
    EXPECT_EQ(b->GetDefInterval(), 1000u);  // the default is not put in
    EXPECT_EQ(b->common().comment, c.comment);
  }
}

// What a box class that overrides none of them gets: a fresh box saves
// the constructor's common values, keeps no extra data and asks nothing.
TEST_F(BoxObjectTest, AFreshBoxAnswersTheBaseDefaults) {
  auto box = Make();
  // The default has to be cleared first; in the other order SetInterval(0) would store 1000.
  box->SetDefault(0);
  box->SetInterval(0);
  // Old text in the output shows that formatting replaces it and does not append.
  std::string data = "stale";
  ASSERT_TRUE(box->FormatCommData(&data));
  EXPECT_EQ(data, ";0\n;0\n;2\n;0\n;1\n;0\n;\n;0\n");
  EXPECT_EQ(box->GetBoxName(), "");
  EXPECT_EQ(box->GetPIconIdx(), 0);
  EXPECT_EQ(box->GetPErrProc(), 0);
  EXPECT_EQ(box->GetPIconFName(), "");
  EXPECT_EQ(box->library_file(), "tvbox-test.so");
  // The path is shared by the whole process, so this relies on earlier boxes having brought the
  // same one.
  EXPECT_EQ(LibraryHelpFile(), testing::Bound().help_path);
  EXPECT_TRUE(box->ChkEssentiProp());
  EXPECT_FALSE(box->IsOwnOtherData());
  EXPECT_EQ(box->sheet(), nullptr);

  // The extra-data and server-information operations empty what they
  // fill, leave what they are given and answer true.
  std::string name = "x", text = "y";
  EXPECT_TRUE(box->GetOtherDataName(&name));
  EXPECT_TRUE(box->FormatOtherData(&text));
  EXPECT_EQ(name + text, "");
  name = "kept";
  text = "kept";
  EXPECT_TRUE(box->SetOtherDataName(&name));
  EXPECT_TRUE(box->SpreadOtherData(&text));
  EXPECT_TRUE(box->SpreadServInfo(kServInfoServerName, &text));
  EXPECT_EQ(name + text, "keptkept");
  box->FreeServInfo();
}

TEST_F(BoxObjectTest, ZeroIntervalTakesTheDefault) {
  auto box = Make();
  box->SetInterval(0);
  EXPECT_EQ(box->GetInterval(), 1000u);
  // The interval is 1000 at this point, so the 0 read afterwards proves that a zero is stored, not
  // ignored, when there is no default.
  box->SetDefault(0);
  box->SetInterval(0);
  EXPECT_EQ(box->GetInterval(), 0u);
}

TEST_F(BoxObjectTest, ConstructionFailsWholeWhenTheNamesCannotBeBuilt) {
  // Building the names may answer false or run out of memory: either way
  // the output stays as it was and the object is gone.
  for (bool* why : {&TestBoxState::names_fail, &TestBoxState::names_throw}) {
    // Clears the previous pass's cause, so each pass tests one failure alone.
    TestBoxState::names_fail = TestBoxState::names_throw = false;
    *why = true;
    const int before = TestBoxState::destroyed;
    // A marker that is only compared and never followed; it shows whether Construct wrote to the
    // output.
    BoxHandle h = reinterpret_cast<BoxHandle>(0x1234);
    EXPECT_FALSE(exports::Construct<TestBox>(&h, HostFor("x")));
    EXPECT_EQ(h, reinterpret_cast<BoxHandle>(0x1234));
    // Exactly one more destruction means the half-made box was neither leaked nor deleted twice.
    EXPECT_EQ(TestBoxState::destroyed, before + 1) << (why == &TestBoxState::names_throw ? "thrown" : "false");
  }
}

TEST_F(BoxObjectTest, CopyTakesTheCommonPartEvenWhenTheOwnCopyFails) {
  auto from = Make(), to = Make();
  std::string common = ";1\n;3000\n;1\n;5000\n;1\n;1\n;c\n;1\n";
  ASSERT_TRUE(from->SpreadCommData(&common));
  from->own = "source";
  from->SetBoxName("from");
  from->SetPIconIdx(3);
  from->SetPErrProc(1);
  to->SetBoxName("to");
  // Acts only in CopyOwnProp, so the common values found in the target after the false result were
  // copied before it and are not rolled back.
  TestBoxState::copy_fails = true;
  EXPECT_FALSE(exports::Copy(to.get(), from.get()));
  EXPECT_EQ(to->common().delay_ms, 3000u);
  EXPECT_EQ(to->common().comment, "c");
  EXPECT_EQ(to->own, "");
  TestBoxState::copy_fails = false;
  EXPECT_TRUE(exports::Copy(to.get(), from.get()));
  EXPECT_EQ(to->own, "source");
  // The target keeps its own name, icon and error choice even after a full copy; the source had
  // "from", 3 and 1.
  EXPECT_EQ(to->GetBoxName(), "to");
  EXPECT_EQ(to->GetPIconIdx(), 0);
  EXPECT_EQ(to->GetPErrProc(), 0);
}

TEST_F(BoxObjectTest, TheDialogNameIsTheFieldOnlyWhenConfirmed) {
  // Static, so the runner below can read both without capturing them.
  static std::string typed;
  static int answer;
  SetSheetRunner([](CSigDeskBoxPSheet& sheet) {
    sheet.Open();
    sheet.page(0)->SetText(kIdBoxName, typed);
    // Only an answer of 1 confirms the sheet; any result of Finish other than 1 is reported as 2.
    return sheet.Finish(answer == 1) == 1 ? 1 : 2;
  });
  auto box = Make();
  box->SetBoxName("before");
  typed = "after";
  answer = 2;
  EXPECT_EQ(box->DispPropDialog(1), 2);
  EXPECT_EQ(box->GetBoxName(), "before");
  // Frees the cancelled sheet before the next dialog; the name was already settled in
  // DispPropDialog.
  box->CancelProp();
  answer = 1;
  EXPECT_EQ(box->DispPropDialog(1), 1);
  EXPECT_EQ(box->GetBoxName(), "after");
  box->FixProp();
  box->FixProp();  // without a sheet: nothing
  TestBoxState::no_sheet = true;
  // With no sheet made, the call returns before it reaches the runner.
  EXPECT_EQ(box->DispPropDialog(1), -1);
  // The runner is shared by all boxes, so it is removed to keep later tests from using this one.
  SetSheetRunner(nullptr);
}

TEST_F(BoxObjectTest, NoServerInformationByDefault) {
  auto box = Make();
  // The three start values differ from the expected answers, so the checks fail if
  // GetParamServInfo leaves an output unwritten.
  const std::uint32_t* codes = reinterpret_cast<const std::uint32_t*>(1);
  std::int32_t count = -1;
  std::uint8_t lines = 9;
  box->GetParamServInfo(&codes, &count, &lines);
  EXPECT_EQ(codes, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(lines, 0);
  EXPECT_EQ(box->GetNListNumServInfo(1), 0);
  // One entry is enough, since the base writes only the first.
  CNameListComm* lists[1] = {reinterpret_cast<CNameListComm*>(1)};
  EXPECT_TRUE(box->GetNListServInfo(lists, 1));
  EXPECT_EQ(lists[0], nullptr);
}

}  // namespace
}  // namespace tvbox
