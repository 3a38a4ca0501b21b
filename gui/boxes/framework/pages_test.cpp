// The common pages and the page base's operations, driven without widgets
// as the sheet's Qt face drives them.
#include <gtest/gtest.h>

#include "gui/boxes/framework/box_object.h"
#include "gui/boxes/framework/common_pages.h"
#include "gui/boxes/framework/plugin_exports.h"
#include "gui/boxes/framework/testing/box_testing.h"

namespace tvbox {
namespace {

using testing::RecordingEffects;

// One list for the whole program, passed to UsePublishedNames again each time a ProbeBox is built.
// Every test builds its own box, so filling the list has to stand repetition.
CPropNameList g_names;
constexpr evbox::PublishedName kNames[] = {{"戻り値", evbox::kAttrNumber, evbox::kNoLimit}};

// A page with a file, a folder and a list, to try the base's operations.
constexpr ControlSpec kProbeControls[] = {
    {1, CtlKind::kEdit, "", 0, 0, 10, 10, 0, 256},
    {2, CtlKind::kEdit, "", 0, 0, 10, 10, 0, 256},
    {3, CtlKind::kCombo, "", 0, 0, 10, 10},
};
constexpr DialogSpec kProbeDialog{25003, "指定項目", 100, 100, kProbeControls};

class ProbePage : public CSigDeskBoxPPageBase {
 public:
  ProbePage() : CSigDeskBoxPPageBase(kProbeDialog) {}
};

// The sheet under test: the probe page first, then the common pages. The pages are members handed
// over by address, so they live just as long as the sheet. The prepares argument fixes what
// PrepareSheet answers, which lets a test open the sheet with a failed preparation.
class ProbeSheet : public CSigDeskBoxPSheetEvt {
 public:
  explicit ProbeSheet(bool prepares) : CSigDeskBoxPSheetEvt("確認"), prepares_(prepares) {
    AddPage(&probe);
    AddCommonPages();
    help_context_ = 131232;
  }
  void InitSheet(CBoxPropDLL* box, std::uint8_t mode) override {
    CSigDeskBoxPSheetEvt::InitSheet(box, mode);
    probe.LoadFromBox(box, this);
  }
  bool PrepareSheet() override { return prepares_; }
  ProbePage probe;

 private:
  bool prepares_;
};

// The smallest box the framework accepts. Its own operations all answer success (0 for FormProp),
// so a failure seen in a test comes from the framework or the pages and not from the box.
class ProbeBox : public CBoxPropDLL {
 public:
  // Both the default and the current interval are non-zero, which makes this a polling box.
  // NoPolling has to clear both to turn it into one that does not poll.
  ProbeBox() { default_interval_ms_ = interval_ms_ = 1000; }
  CSigDeskBoxPSheet* CreatePropSheet() override { return new ProbeSheet(true); }
  std::int32_t FormProp(std::string*) override { return 0; }
  bool OpenProp(std::string) override { return true; }
  bool CopyOwnProp(const CBoxPropDLL&) override { return true; }
  bool BuildPNameList() override { return UsePublishedNames(g_names, kNames); }
  void NoPolling() { default_interval_ms_ = interval_ms_ = 0; }
};

// Each test gets a fresh box, while a sheet is made anew by every Open. A test can therefore
// commit one sheet, open another on the same box and see what was really stored.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a null
    // box_.
    ASSERT_TRUE(testing::Bound().ok) << testing::Bound().error;
    BoxHandle h = nullptr;
    ASSERT_TRUE(exports::Construct<ProbeBox>(&h, testing::HostFor("tvbox-probe.so")));
    // Construct stored a ProbeBox pointer as the void handle, so the cast back is to the same
    // type. From here the unique_ptr owns the box and nothing else may delete it.
    box_.reset(static_cast<ProbeBox*>(h));
    box_->SetBoxName("box1");
  }
  // Opens a sheet on the box in mode, the common page shown.
  void Open(std::uint8_t mode = 1, bool prepares = true) {
    sheet_ = std::make_unique<ProbeSheet>(prepares);
    // The effects go in before InitSheet and Open, so that messages raised while the sheet opens
    // are recorded too, such as the one about a failed preparation.
    sheet_->SetEffects(&fx_);
    sheet_->InitSheet(box_.get(), mode);
    sheet_->Open();
  }
  CBoxCommPPage& common() { return sheet_->common_page(); }
  CBoxEvtCommPPage& event() { return sheet_->event_page(); }
  // Finds the page by its address, since Activate takes an index. A page that is not in the sheet
  // is passed over without a failure, and a failed assertion leaves only this helper, not the
  // calling test.
  void Show(CSigDeskBoxPPageBase& p) {
    for (std::size_t i = 0; i < sheet_->pages().size(); ++i)
      if (sheet_->page(i) == &p) {
        ASSERT_TRUE(sheet_->Activate(i));
      }
  }
  void SetCommon(const std::string& text) {
    // SpreadCommData cuts what it reads off the front of its argument, so it works on a copy. In
    // the tests' texts each value stands as a semicolon, the value and a line feed. The first five
    // are the delay switch, the delay in ms, its unit, the interval in ms and its unit; the
    // comment is the seventh. Unit 0 is minutes and unit 2 milliseconds.
    std::string t = text;
    ASSERT_TRUE(box_->SpreadCommData(&t));
  }
  // Confirms and commits.
  int Confirm() {
    // Finish answers 1 when the pages accept, 0 when one of them refuses and 2 for a cancel. Only
    // after a 1 may the values be written to the box.
    const int r = sheet_->Finish(true);
    if (r == 1) sheet_->ApplySheet(true);
    return r;
  }

  std::unique_ptr<ProbeBox> box_;
  std::unique_ptr<ProbeSheet> sheet_;
  RecordingEffects fx_;
};

// The conversion starts from the text shown, not from the stored value. 90000 ms is 1.5 minutes
// and shows as 1; going back to milliseconds gives 1 * 60000 = 60000, so the half minute is gone,
// and that is what OK stores.
TEST_F(PagesTest, DelayUnitSwitchesConvertTheShownValue) {
  SetCommon(";1\n;90000\n;2\n;1000\n;1\n;0\n;\n;0\n");
  Open();
  Show(common());
  EXPECT_EQ(common().Text(kIdDelay), "90000");
  common().SetSelection(kIdDelayUnit, 0);
  // No widget is there to report the change, so the test sends the notice itself after setting the
  // selection.
  common().OnNotify(kIdDelayUnit, Notify::kSelChange);
  EXPECT_EQ(common().Text(kIdDelay), "1");
  common().SetSelection(kIdDelayUnit, 2);
  common().OnNotify(kIdDelayUnit, Notify::kSelChange);
  EXPECT_EQ(common().Text(kIdDelay), "60000");
  EXPECT_EQ(common().Ctl(kIdDelay).limit, 9);
  ASSERT_EQ(Confirm(), 1);
  EXPECT_EQ(box_->common().delay_ms, 60000u);
}

// The counterpart of the unit switch: as long as the user does not touch a field, its rounded text
// must not overwrite the exact milliseconds in the box.
TEST_F(PagesTest, ValuesShownRoundedAreKeptWhenNotChanged) {
  // 90000 ms shown as 1 minute: OK without a change keeps 90000.
  SetCommon(";1\n;90000\n;0\n;90000\n;0\n;0\n;\n;0\n");
  Open();
  Show(common());
  Show(event());
  EXPECT_EQ(common().Text(kIdDelay), "1");
  EXPECT_EQ(event().Text(kIdInterval), "1");
  ASSERT_EQ(Confirm(), 1);
  EXPECT_EQ(box_->common().delay_ms, 90000u);
  EXPECT_EQ(box_->GetInterval(), 90000u);
  // A changed value is written in the shown unit.
  Open();
  Show(event());
  event().SetText(kIdInterval, "2");
  ASSERT_EQ(Confirm(), 1);
  // The interval unit is still 0, so the typed 2 is stored as 2 * 60000 = 120000 ms.
  EXPECT_EQ(box_->GetInterval(), 120000u);
}

// A refusal has three signs: Finish gives 0, the message is shown and the focus moves to a
// control. Accepted cases must raise no message at all.
TEST_F(PagesTest, LeavingChecksTheNameAndTheDelay) {
  struct Case {
    const char* what;
    std::string name, delay;
    int unit;
    bool delay_on;
    const char* message;  // null: accepted
  };
  // The limit applies to the delay in milliseconds, 999999999 at most. 16666 minutes are 999960000
  // ms and still fit, while 16667 minutes are 1000020000 ms and do not. A delay of 0 is accepted,
  // unlike a polling interval of 0.
  const Case cases[] = {
      {"a semicolon in the name", "a;b", "0", 2, false, "ボックス名に不正な文字が含まれています"},
      {"the largest delay", "ok", "999999999", 2, true, nullptr},
      {"a delay of 0", "ok", "0", 2, true, nullptr},
      {"minutes above 16666", "ok", "16667", 0, true, "処理遅延時間が範囲外です"},
      {"not a number", "ok", "1x", 1, true, "処理遅延時間が不正です"},
      {"no delay: not checked", "ok", "1x", 1, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The stored delay is 5000, a value none of the cases types, so the checks after ApplySheet
    // can tell a kept delay from a written one.
    std::string common_data = std::string(";") + (c.delay_on ? "1" : "0") + "\n;5000\n;" + std::to_string(c.unit) +
                              "\n;1000\n;1\n;0\n;\n;0\n";
    SetCommon(common_data);
    // The recorder outlives the sheets, so a message from the case before would otherwise be taken
    // for one of this case.
    fx_.messages.clear();
    Open();
    Show(common());
    common().SetText(kIdBoxName, c.name);
    common().SetText(kIdDelay, c.delay);
    const int r = sheet_->Finish(true);
    if (c.message) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(fx_.Last(), c.message);
      EXPECT_NE(common().focus(), 0);
    } else {
      EXPECT_EQ(r, 1);
      EXPECT_TRUE(fx_.messages.empty()) << fx_.Last();
      sheet_->ApplySheet(true);
      if (c.delay_on && c.delay == "999999999") {
        EXPECT_EQ(box_->common().delay_ms, 999999999u);
      }
      if (!c.delay_on) {
        // With the delay switched off, the text 1x is neither checked nor written, and the box
        // keeps its 5000.
        EXPECT_EQ(box_->common().delay_ms, 5000u);
      }
    }
  }
}

// Zero is refused in each of the three units, and the focus goes to the interval field itself.
TEST_F(PagesTest, PollingIntervalMustBeAtLeastOne) {
  for (int unit : {0, 1, 2}) {
    SetCommon(";0\n;0\n;2\n;1000\n;" + std::to_string(unit) + "\n;0\n;\n;0\n");
    fx_.messages.clear();
    Open();
    Show(event());
    event().SetText(kIdInterval, "0");
    EXPECT_EQ(sheet_->Finish(true), 0);
    EXPECT_EQ(fx_.Last(), "ポーリング間隔が範囲外です");
    EXPECT_EQ(event().focus(), kIdInterval);
  }
  // A box that does not poll shows 0 and disables the interval.
  box_->NoPolling();
  Open();
  Show(event());
  EXPECT_EQ(event().Text(kIdInterval), "0");
  EXPECT_FALSE(event().Enabled(kIdInterval));
  // The same text 0 that was refused above is accepted here, because this box does not poll.
  EXPECT_EQ(sheet_->Finish(true), 1);
}

TEST_F(PagesTest, CancelChangesNothing) {
  SetCommon(";1\n;3000\n;1\n;1000\n;1\n;1\n;note\n;1\n");
  // Plain auto makes a copy, so before keeps the old values even if the sheet were to change the
  // box.
  const auto before = box_->common();
  Open();
  Show(common());
  common().SetText(kIdComment, "other");
  common().SetChecked(kIdSoundOn, false);
  Show(event());
  event().SetChecked(kIdEndEvent, false);
  event().SetChecked(kIdPassEvent, true);
  EXPECT_EQ(sheet_->Finish(false), 2);
  // ApplySheet is called after a cancel as well. With false it must leave the box alone, and the
  // edits made on both pages are lost.
  sheet_->ApplySheet(false);
  EXPECT_EQ(box_->common().comment, before.comment);
  EXPECT_EQ(box_->common().sound_on, 1);
  EXPECT_EQ(box_->GetPErrProc(), 0);
}

// In mode 0 a sheet whose preparation would fail opens without a message, and the controls checked
// are disabled. In mode 1 the same failure gives exactly one message and takes away only browsing:
// the name stays editable while the icon's browse button is disabled.
TEST_F(PagesTest, ViewingModeDisablesEverythingAndAskNoPreparation) {
  Open(0, false);
  Show(common());
  EXPECT_FALSE(sheet_->browse());
  EXPECT_TRUE(fx_.messages.empty());
  for (int id : std::initializer_list<int>{kIdBoxName, kIdDelayOn, kIdComment, kIdIconFile, kIdIconBrowse, 21001})
    EXPECT_FALSE(common().Enabled(id)) << id;
  Show(event());
  EXPECT_FALSE(event().Enabled(kIdEndEvent));

  Open(1, false);
  EXPECT_FALSE(sheet_->browse());
  ASSERT_EQ(fx_.messages.size(), 1u);
  EXPECT_EQ(fx_.Last(), "プロパティシート初期化失敗のため一部のボタンは無効になります");
  Show(common());
  EXPECT_TRUE(common().Enabled(kIdBoxName));
  EXPECT_FALSE(common().Enabled(kIdIconBrowse));
}

TEST_F(PagesTest, HelpOpensTheLibraryHelpAtTheSheetsTopic) {
  Open();
  sheet_->Help();
  ASSERT_EQ(fx_.help.size(), 1u);
  EXPECT_EQ(fx_.help[0].first, testing::Bound().help_path);
  EXPECT_EQ(fx_.help[0].second, 131232u);
}

// One text with an invalid character gives the folder's or the file's message depending on which
// check is called. An empty text passes only where the field is optional.
TEST_F(PagesTest, BaseChecksNameFilesAndFoldersApart) {
  Open();
  ProbePage& p = sheet_->probe;
  struct Case {
    std::string text;
    bool folder, optional;
    const char* message;
  };
  const Case cases[] = {
      {"C:\\a|b", true, false, "ディレクトリ名に無効な文字が含まれています"},
      {"C:\\a|b", false, false, "ファイル名に無効な文字が含まれています"},
      {"", false, true, nullptr},
      {"", false, false, "必須項目が入力されていません"},
      {"/opt/jobs/run.sh", false, false, nullptr},
      {std::string(257, 'a'), true, false, "指定ディレクトリ名が長すぎます"},
  };
  for (const Case& c : cases) {
    fx_.messages.clear();
    p.SetText(1, c.text);
    const bool ok = c.folder ? p.CheckFolderPath(1, c.optional) : p.CheckFilePath(1, c.optional);
    EXPECT_EQ(ok, c.message == nullptr) << c.text;
    if (c.message) {
      EXPECT_EQ(fx_.Last(), c.message);
    }
  }
  p.SetText(2, "0a1B");
  EXPECT_TRUE(p.CheckByteData(2, false));
  // Byte data is written as two hexadecimal digits for each byte, in either case, so three digits
  // leave half a byte and are refused.
  p.SetText(2, "0a1");
  EXPECT_FALSE(p.CheckByteData(2, false));
  EXPECT_EQ(fx_.Last(), "バイトデータが不適切です");
}

TEST_F(PagesTest, FillsFromTextsListsAndFilePaths) {
  Open();
  ProbePage& p = sheet_->probe;
  // Only lines ended by a line feed become items, so the last piece of this text is left out of
  // the list.
  const std::string text = "first\nsecond\nlast without a line feed";
  p.SetText(3, "typed");
  ASSERT_TRUE(p.FillComboFromText(3, &text, 2));
  EXPECT_EQ(p.Ctl(3).items, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(p.Text(3), "");  // emptying the box empties its edit field
  CNameListComm list;
  const char* names[] = {"x", "y"};
  list.SetNames(names);
  p.SetText(3, "typed");
  ASSERT_TRUE(p.FillComboFromList(3, &list, 2));
  EXPECT_EQ(p.Ctl(3).items, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(p.Text(3), "");
  p.SetText(3, "typed");
  // A null list counts as an empty one: the call succeeds and clears the box.
  ASSERT_TRUE(p.FillComboFromList(3, nullptr, 2));
  EXPECT_TRUE(p.Ctl(3).items.empty());
  EXPECT_EQ(p.Text(3), "");
  // Mode 2 inserts each name at its own index: after a missing element
  // the next index lies past the items, which the box refuses; other
  // modes add what is there.
  CNameListComm gap;
  gap.AddName(0, "a");
  gap.AddName(2, "c");
  gap.AddName(3, "d");
  // Index 0 takes a, index 1 is missing, and c at index 2 is refused because the box holds one
  // item. The call fails, but the item already added stays.
  EXPECT_FALSE(p.FillComboFromList(3, &gap, 2));
  EXPECT_EQ(p.Ctl(3).items, std::vector<std::string>{"a"});
  ASSERT_TRUE(p.FillComboFromList(3, &gap, 1));
  EXPECT_EQ(p.Ctl(3).items, (std::vector<std::string>{"a", "c"}));  // d lies past the count

  struct Case {
    std::string file, folder;
  };
  // The folder loses its last separator except at a root, where the separator is part of the name.
  // An empty file path gives no folder, so even mode 1, which replaces a folder that is set, keeps
  // the old text.
  const Case cases[] = {{"C:\\a.txt", "C:\\"},
                        {"C:\\dir\\a.txt", "C:\\dir"},
                        {"/opt/jobs/a.sh", "/opt/jobs"},
                        {"/a.sh", "/"},
                        {"", "kept"}};
  for (const Case& c : cases) {
    p.SetText(1, c.file);
    p.SetText(2, "kept");
    p.FillFolderFromFile(1, 2, 1);
    EXPECT_EQ(p.Text(2), c.folder) << c.file;
  }
  // Mode 2 leaves a folder that is set.
  p.SetText(1, "/opt/x/y.sh");
  p.SetText(2, "/mine");
  p.FillFolderFromFile(1, 2, 2);
  EXPECT_EQ(p.Text(2), "/mine");

  // Browsing: a chosen file and its folder; a cancelled picker changes nothing.
  const std::string chosen = "/opt/jobs/nightly.sh";
  fx_.file_answer = &chosen;
  p.SetText(2, "");
  p.BrowseFileAndFolder(1, 2);
  EXPECT_EQ(p.Text(1), chosen);
  EXPECT_EQ(p.Text(2), "/opt/jobs");
  // A null answer stands for a cancelled picker. The recorder holds only a pointer, so chosen has
  // to outlive the calls that read it.
  fx_.file_answer = nullptr;
  p.BrowseFile(1);
  EXPECT_EQ(p.Text(1), chosen);
}

// The folder taken from a long file path is cut to 255 bytes at a whole
// character: a double-byte character at the cut goes whole, never its
// lead byte alone.
TEST_F(PagesTest, FolderFromALongFilePathKeepsWholeCharacters) {
  Open();
  ProbePage& p = sheet_->probe;
  struct Case {
    std::string folder, want;
  };
  const std::string a254 = "/" + std::string(253, 'a');  // 254 bytes
  const std::string a253 = a254.substr(0, 253);
  // The sizes count ア as two bytes, which holds only with string literals in CP932. 254 + 2 = 256
  // is one byte too many, so the character is dropped, while 253 + 2 = 255 just fits.
  const Case cases[] = {
      // ア would stand in bytes 255 and 256: it goes whole.
      {a254 + "ア/", a254},
      // ア ends at byte 255 exactly: kept, the separator after it cut.
      {a253 + "ア/", a253 + "ア"},
      {a253 + "xy/", a253 + "xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.size());
    p.SetText(1, c.folder + "f.sh");
    p.SetText(2, "");
    p.FillFolderFromFile(1, 2, 1);
    EXPECT_EQ(p.Text(2), c.want);
  }
}

TEST_F(PagesTest, DecimalAndHexadecimalFieldsConvertInPlace) {
  Open();
  ProbePage& p = sheet_->probe;
  p.SetText(1, "255");
  // The second argument gives the direction: 0 turns decimal text into hexadecimal, 1 turns it
  // back. The field is rewritten with the result, so the next call reads FF. G is no hexadecimal
  // digit, hence the refusal of 12G.
  EXPECT_TRUE(p.CheckDecHexValue(1, 0, 0xFFFFFFFFu));
  EXPECT_EQ(p.Text(1), "FF");
  EXPECT_TRUE(p.CheckDecHexValue(1, 1, 0xFFFFFFFFu));
  EXPECT_EQ(p.Text(1), "255");
  p.SetText(1, "12G");
  EXPECT_FALSE(p.CheckDecHexValue(1, 1, 0xFFFFFFFFu));
  EXPECT_EQ(fx_.Last(), "入力項目が不適切です");
}

}  // namespace
}  // namespace tvbox
