/*
 * Checks the event definition codec from both ends: definitions built in memory go through
 * BuildSaveText and come back through ReadText, while hand-written record texts go straight to the
 * reader. The builder tests compare result codes, exact text and an untouched output after a
 * refusal. The reader tests count the boxes and lines that stay in the definition, because reading
 * may stop at a fault or drop one record and go on. The rest covers the helpers around the codec,
 * for unique names, compare values, extra-data names, property lines and icon files, mostly as
 * tables of cases.
 */
#include "libs/common/evdef/event_definition.h"
#include "libs/common/evdef/icon_file.h"

#include <set>

#include <gtest/gtest.h>

namespace evdef {
namespace {

// The smallest definition with a connection: event box 0, action box 1 and one line from 0 to 1.
// The action box's properties hold separators and an empty element, so a codec that split or
// skipped them would fail the round trip. Tests change single fields of this valid start, so that
// a refusal can be put down to that change.
EventDefinition TwoBoxes() {
  EventDefinition def;
  def.save_count = 1;
  def.application = "イベントドリブン";
  DefBox ev;
  ev.kind = kEventBox;
  ev.type = 1;
  ev.number = 0;
  ev.x = 10;
  ev.y = 20;
  ev.name = "Ev";
  DefBox act;
  act.kind = kActionBox;
  act.type = 2;
  act.number = 1;
  act.x = 30;
  act.y = 40;
  act.name = "Act";
  act.properties = {"job;with;separators", "", "last"};
  def.boxes = {ev, act};
  DefLine line;
  line.from = 0;
  line.to = 1;
  def.lines = {line};
  return def;
}

// Compares the whole text, so a change in record order, defaults or separators shows up here. The
// count in G00040000 is 3 for two boxes plus one line, and the line is numbered 2 because
// numbering goes on after boxes 0 and 1.
TEST(EventDefinitionTest, WritesTheDocumentedLayout) {
  EventDefinition def = TwoBoxes();
  def.boxes[1].properties.clear();
  std::string text;
  ASSERT_EQ(BuildSaveText(def, &text), BuildResult::kOk);
  // The eight common elements at their defaults, one per line. The 2 and the 1 are the default
  // units of the delay and the poll time, and the lone ';' is the empty comment.
  const std::string common = ";0\n;0\n;2\n;0\n;1\n;0\n;\n;0\n";
  EXPECT_EQ(text,
            "G00000000;1.0\nG00010000;1\nG00020000;イベントドリブン\nG00030000;\nG00040000;3\n"
            "P00000000;5;10000;1\n"
            "E01990000;10;20;Ev;0;1;1;\n;\n;1\n" +
                common + "A02990001;30;40;Act;0;1;1;\n;0\n;\n" + common + "L99990002;0;0;;0\n;0\n;1\n;1\n;0\n;0\n;\n");
}

// Boxes 2 and 5 become 0 and 1, and the line's ends have to follow them; a build that renumbered
// the boxes alone would leave the line pointing at boxes that no longer exist.
TEST(EventDefinitionTest, RoundTripsAfterRenumbering) {
  EventDefinition def = TwoBoxes();
  def.boxes[0].number = 2;  // gaps close at the save
  def.boxes[1].number = 5;
  def.lines[0].from = 2;
  def.lines[0].to = 5;
  // The description sits between other elements of the record's first line, so its quotes and its
  // ';' must be told from the syntax. The compare value below has a data line to itself, where a
  // ';' after the first belongs to the value.
  def.lines[0].description = "say \"hi\"; twice";
  def.lines[0].compare = "a;b";
  def.boxes[0].common.comment = "c;omment";
  def.save_count = 12000;
  std::string text;
  ASSERT_EQ(BuildSaveText(def, &text), BuildResult::kOk);

  EventDefinition back;
  ASSERT_EQ(ReadText(text, &back), ReadResult::kOk);
  ASSERT_EQ(back.boxes.size(), 2u);
  ASSERT_EQ(back.lines.size(), 1u);
  EXPECT_EQ(back.boxes[0].number, 0);
  EXPECT_EQ(back.boxes[1].number, 1);
  EXPECT_EQ(back.boxes[1].ModuleKey(), "A0299");
  EXPECT_EQ(back.boxes[1].properties, def.boxes[1].properties);
  EXPECT_EQ(back.boxes[0].common.comment, "c;omment");
  // The destinations were not set by the test: the build derives them from the line between the
  // two boxes.
  EXPECT_EQ(back.boxes[0].destinations, std::vector<int>{1});
  EXPECT_EQ(back.lines[0].number, 2);
  EXPECT_EQ(back.lines[0].from, 0);
  EXPECT_EQ(back.lines[0].to, 1);
  EXPECT_EQ(back.lines[0].description, "say \"hi\"; twice");
  EXPECT_EQ(back.lines[0].compare, "a;b");
  EXPECT_EQ(back.save_count, 9999u);  // a count above 9999 reads as 9999
}

// One text variable serves all four refusals, so the last check proves that none of them appended
// part of a save text before failing.
TEST(EventDefinitionTest, RefusesWhatCannotBeWritten) {
  EventDefinition none;
  std::string text;
  EXPECT_EQ(BuildSaveText(none, &text), BuildResult::kNoBox);
  EventDefinition dup = TwoBoxes();
  dup.boxes[1].name = "Ev";
  EXPECT_EQ(BuildSaveText(dup, &text), BuildResult::kDuplicateName);
  EventDefinition semi = TwoBoxes();
  semi.boxes[0].name = "a;b";
  EXPECT_EQ(BuildSaveText(semi, &text), BuildResult::kBadItem);
  EventDefinition feed = TwoBoxes();
  feed.boxes[1].properties[0] = "a\nG00000000;x";  // would forge a record
  EXPECT_EQ(BuildSaveText(feed, &text), BuildResult::kBadItem);
  EXPECT_TRUE(text.empty());
}

// The box id keeps the box type number in two digits: a number it cannot
// hold is refused, never written as another type.
TEST(EventDefinitionTest, ABoxTypeTheIdCannotHoldIsRefused) {
  // A null id marks a refused type. For the others the id is the kind letter, two digits of type,
  // 99 and four digits of box number, so type 0 of action box 1 gives A00990001.
  struct Case {
    int type;
    BuildResult result;
    const char* id;
  } cases[] = {
      {0, BuildResult::kOk, "A00990001;"},   {99, BuildResult::kOk, "A99990001;"},
      {100, BuildResult::kBadItem, nullptr}, {123, BuildResult::kBadItem, nullptr},
      {-1, BuildResult::kBadItem, nullptr},
  };
  for (const Case& c : cases) {
    EventDefinition def = TwoBoxes();
    def.boxes[1].type = c.type;
    std::string text;
    EXPECT_EQ(BuildSaveText(def, &text), c.result) << c.type;
    // The line feed in front of the id makes the match start at the beginning of a record, not
    // somewhere inside a value.
    if (c.id) EXPECT_NE(text.find(std::string("\n") + c.id), std::string::npos) << c.type << "\n" << text;
    else EXPECT_TRUE(text.empty()) << c.type;
  }
}

// One text for the reader. The two counts are what must be left in the definition afterwards, also
// when the result is an error.
struct DamagedCase {
  const char* name;
  std::string text;
  ReadResult result;
  std::size_t boxes;
  std::size_t lines;
};

// An event box of type 1 with just the source and destination lines; the reader accepts a record
// that ends before its common elements. The format writes a fixed 0 and three digits for the
// four-digit box number, so n must stay within 0 to 999: 7 gives E01990007 with the name B7.
std::string BoxRecord(int n) {
  char tag[64];
  std::snprintf(tag, sizeof tag, "E01990%03d;0;0;B%d;0;1;1;\n;\n;\n", n, n);
  return tag;
}

// Numbers and names both differ from box to box, so the duplicate rules don't interfere and the
// box limit alone decides the result.
std::string ManyBoxes(int n) {
  std::string t;
  for (int i = 0; i < n; ++i) t += BoxRecord(i);
  return t;
}

// Two kinds of outcome are mixed here. A structural fault ends reading with an error and keeps
// what came before, so the 129th box leaves 128. A bad tag, a repeated box number or a line to box
// 7, which doesn't exist, costs just that record, and the result is still kOk.
const DamagedCase kDamaged[] = {
    {"unknown record", "G00000000;1.0\nX1;2\n", ReadResult::kDamaged, 0, 0},
    {"starts with a property line", ";x\nG00000000;1.0\n", ReadResult::kMemory, 0, 0},
    {"129th box", ManyBoxes(129), ReadResult::kDamaged, 128, 0},
    {"128 boxes", ManyBoxes(128), ReadResult::kOk, 128, 0},
    {"line to a missing box", ManyBoxes(1) + "L99990005;0;0;;0\n;0\n;7\n", ReadResult::kOk, 1, 0},
    {"bad box tag", "E0x;0;0;B;0;1;1;\n", ReadResult::kOk, 0, 0},
    {"duplicate box number", BoxRecord(1) + BoxRecord(1), ReadResult::kOk, 1, 0},
    {"no final line feed", "G00010000;3", ReadResult::kOk, 0, 0},
    {"empty", "", ReadResult::kOk, 0, 0},
};

TEST(EventDefinitionTest, DamagedTextsStopOrSkipAsDocumented) {
  for (const DamagedCase& c : kDamaged) {
    EventDefinition def;
    EXPECT_EQ(ReadText(c.text, &def), c.result) << c.name;
    EXPECT_EQ(def.boxes.size(), c.boxes) << c.name;
    EXPECT_EQ(def.lines.size(), c.lines) << c.name;
  }
}

// Where a text's records end: what follows them is no part of the
// definition, whatever it holds.
TEST(EventDefinitionTest, RecordsEndAtAnEmptyLineOrAnEndMark) {
  // This ends in a line feed, so what a case appends starts a new line unless it begins with a
  // line feed itself. The expected lengths count from there: the unfinished box header adds its 22
  // characters, and ";abc" adds 4 before the end mark. The carriage return case is 15 bytes plus
  // 4, the whole text.
  const std::string recs = "G00000000;7.0\nP00000000;5;10000;1\nA02990001;0;0;a;0;1;1;\n;0\n;\nL99990002;0;0;;0\n;0\n";
  const struct {
    const char* name;
    std::string text;
    std::size_t length;
  } cases[] = {
      {"records only", recs, recs.size()},
      {"no final line feed", recs + "E01990003;0;0;e;0;1;1;", recs.size() + 22},
      {"carriage returns", "G00000000;6.0\r\n;x\r\n", 19},
      {"NUL after them", recs + std::string(1, '\0') + "E01990003\n", recs.size()},
      {"end mark inside a line", recs + ";abc\x1a;def\n", recs.size() + 4},
      {"an empty line", recs + "\nG00010000;1\n", recs.size()},
      {"an unknown record", recs + "X1;2\n", recs.size() + 5},
      {"an empty line first", "\n" + recs, 0},
      {"blanks without a line feed", recs + std::string(4096, ' '), recs.size()},
      {"a line of blanks", recs + "   \nG00010000;1\n", recs.size()},
      {"a line of digits", recs + "0123", recs.size()},
      {"empty", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordsLength(c.text), c.length) << c.name;
}

// The filter turns away type 2, the action box. The line goes too, although its source box was
// accepted, since its destination is missing.
TEST(EventDefinitionTest, UnknownBoxTypesAreLeftOutWithTheirLines) {
  EventDefinition def = TwoBoxes();
  std::string text;
  ASSERT_EQ(BuildSaveText(def, &text), BuildResult::kOk);
  EventDefinition back;
  ASSERT_EQ(ReadText(text, &back, [](int, int type) { return type != 2; }), ReadResult::kOk);
  EXPECT_EQ(back.boxes.size(), 1u);
  EXPECT_TRUE(back.lines.empty());
}

// A line's condition names a published name of its source box: the event-log
// box publishes nine, the command box one, a type nobody builds here an
// unknown number.
TEST(EventDefinitionTest, ConditionsBeyondTheSourceBoxsNamesAreRefusedAndDropped) {
  struct Case {
    const char* name;
    int source_kind;
    int source_type;
    std::int32_t item;
    bool kept;
  } kCases[] = {
      {"no condition", kEventBox, 1, 0, true},
      {"exit value", kEventBox, 1, 1, true},
      {"last event-log name", kEventBox, 1, 9, true},
      {"one beyond the event-log names", kEventBox, 1, 10, false},
      {"negative", kEventBox, 1, -1, false},
      {"command box's exit value", kActionBox, 2, 1, true},
      {"beyond the command box's one name", kActionBox, 2, 2, false},
      {"type nobody builds here", kEventBox, 42, 30, true},
      {"negative on such a type", kEventBox, 42, -3, false},
  };
  // Each case is tried twice, first through the builder, which refuses the whole definition, then
  // through the reader, which drops the line and still succeeds.
  for (const Case& c : kCases) {
    EventDefinition def = TwoBoxes();
    def.boxes[0].kind = c.source_kind;
    def.boxes[0].type = c.source_type;
    def.lines[0].item = c.item;
    def.lines[0].op = 1;
    def.lines[0].compare = "1";
    std::string text;
    EXPECT_EQ(BuildSaveText(def, &text), c.kept ? BuildResult::kOk : BuildResult::kBadItem) << c.name;
    EXPECT_EQ(text.empty(), !c.kept) << c.name;

    // The same line written by hand (as an older or edited file holds it)
    // is read only when its name is there; the boxes stay either way.
    char line[96];
    // The data lines are source 0, destination 1, start rule 1, the item under test, operator 1
    // (==) and compare value 1. Apart from the item everything is valid, so the item alone decides
    // whether the line is kept.
    std::snprintf(line, sizeof line, "L99990002;0;0;;0\n;0\n;1\n;1\n;%d\n;1\n;1\n", c.item);
    char source[64];
    // The source box's kind and type are what set the range of valid items: type 42 of an event
    // box gives the tag E42990000. It has number 0 to match the line's source.
    std::snprintf(source, sizeof source, "%c%02d990000;0;0;S;0;1;1;\n;\n;1\n", c.source_kind == kEventBox ? 'E' : 'A',
                  c.source_type);
    EventDefinition back;
    EXPECT_EQ(ReadText(std::string(source) + "A02990001;0;0;T;0;1;1;\n;0\n;\n" + line, &back), ReadResult::kOk)
        << c.name;
    EXPECT_EQ(back.boxes.size(), 2u) << c.name;
    EXPECT_EQ(back.lines.size(), c.kept ? 1u : 0u) << c.name;
  }
}

// The second B0 becomes B0 plus 1. The third finds both B0 and B01 taken and moves on to 2, so
// suffixes are tested against names already changed by the reader.
TEST(EventDefinitionTest, DuplicateNamesReadBackWithASuffix) {
  const std::string text = BoxRecord(0) + "E01990001;0;0;B0;0;1;1;\n;\n;\n" + "E01990002;0;0;B0;0;1;1;\n;\n;\n";
  EventDefinition def;
  ASSERT_EQ(ReadText(text, &def), ReadResult::kOk);
  ASSERT_EQ(def.boxes.size(), 3u);
  EXPECT_EQ(def.boxes[0].name, "B0");
  EXPECT_EQ(def.boxes[1].name, "B01");
  EXPECT_EQ(def.boxes[2].name, "B02");
}

TEST(EventDefinitionTest, UniqueNamesStayWithinTheLimit) {
  std::set<std::string> used;
  // Captures the set by reference, so assigning a new set to used for a case changes what this
  // reports.
  auto in_use = [&](const std::string& n) { return used.count(n) > 0; };
  const std::string long_name(64, 'a');
  // A double-byte character at the cut is dropped whole.
  const std::string wide = std::string(62, 'b') + "\x82\xa0";
  // The prefixed names are split into two literals because a hex escape takes all hex digits that
  // follow: \xb0 directly before 1 would be read as one escape. For the wide name a cut at 63
  // bytes would split the last character, so 62 bytes and the suffix remain, 63 in all.
  struct Case {
    std::string name, prefix;
    std::set<std::string> taken;
    std::string want;
  } kCases[] = {
      {"X", "", {}, "X"},
      {"X", "", {"X"}, "X1"},
      {"X",
       "\xba\xcb\xdf\xb0",
       {"X",
        "X\xba\xcb\xdf\xb0"
        "1"},
       "X\xba\xcb\xdf\xb0"
       "2"},
      {long_name, "", {long_name}, std::string(63, 'a') + "1"},
      {wide, "", {wide}, std::string(62, 'b') + "1"},
  };
  for (const Case& c : kCases) {
    used = c.taken;
    const std::string got = MakeUniqueBoxName(c.name, c.prefix, in_use);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), kMaxBoxName);
  }
  // Every suffix 1 to 224 taken: the name stays as it was.
  used = {"Y"};
  // Together with Y itself this takes the whole suffix range, so the search runs out and the
  // caller gets back a name that is still in use.
  for (int i = 1; i <= 224; ++i) used.insert("Y" + std::to_string(i));
  EXPECT_EQ(MakeUniqueBoxName("Y", "", in_use), "Y");
}

// Encodes a value and decodes the stored form again. Numbers are stored in decimal whatever base
// they were typed in, so hexadecimal 1F is stored as 31 and shown as 1F. 4294967296 is one more
// than 32 bits can hold and is refused.
TEST(EventDefinitionTest, CompareValuesStoreByTheKindOfTheirItem) {
  const std::vector<std::string> kinds = {"info", "warning", "error"};
  struct Case {
    CompareKind kind;
    std::string shown;
    int base;
    bool ok;
    std::string stored;
  } kCases[] = {
      {CompareKind::kChoice, "warning", 0, true, "2"}, {CompareKind::kChoice, "nosuch", 0, false, ""},
      {CompareKind::kNumber, "1F", 0, true, "31"},     {CompareKind::kNumber, "0x10", 0, true, "16"},
      {CompareKind::kNumber, "31", 1, true, "31"},     {CompareKind::kNumber, "4294967296", 1, false, ""},
      {CompareKind::kNumber, "-1", 1, false, ""},      {CompareKind::kNumber, "12z", 1, false, ""},
      {CompareKind::kText, "a;b", 0, true, "a;b"},
  };
  for (const Case& c : kCases) {
    std::string stored;
    EXPECT_EQ(EncodeCompare(c.kind, c.shown, c.base, kinds, &stored), c.ok) << c.shown;
    if (!c.ok) continue;
    EXPECT_EQ(stored, c.stored) << c.shown;
    // The 0x prefix is accepted on entry but isn't stored, so this one value comes back in a
    // different spelling.
    const std::string shown = c.shown == "0x10" ? "10" : c.shown;
    EXPECT_EQ(DecodeCompare(c.kind, stored, c.base, kinds), shown) << c.shown;
  }
  // A choice read back from a file: no number or 0 is the first value, a
  // position beyond the values shows none.
  const struct {
    const char* stored;
    const char* shown;
  } kChoices[] = {{"", "info"}, {"0", "info"}, {"3", "error"}, {"4", ""}, {"-2", ""}};
  for (const auto& c : kChoices)
    EXPECT_EQ(DecodeCompare(CompareKind::kChoice, c.stored, 0, kinds), c.shown) << c.stored;
  // Checks that the scrambled form doesn't show the text and that it can be turned back; the nine
  // characters entered take 24 in storage.
  std::string secret;
  ASSERT_TRUE(EncodeCompare(CompareKind::kSecret, "pass word", 0, {}, &secret));
  EXPECT_EQ(secret.find("pass"), std::string::npos);
  EXPECT_EQ(secret.size(), 24u);
  EXPECT_EQ(DecodeCompare(CompareKind::kSecret, secret, 0, {}), "pass word");
  EXPECT_FALSE(EncodeCompare(CompareKind::kSecret, "\x82\xa0", 0, {}, &secret));
}

// The widths in the file name are minimums: 7 is padded to 007, while 1234 is printed in full. An
// empty property still gets a line with its ';', which keeps the later properties at their
// positions.
TEST(EventDefinitionTest, ExtraDataNamesAndPropertyLines) {
  EXPECT_EQ(ExtraDataFileName(42, 7), "000000042_007.tmp");
  EXPECT_EQ(ExtraDataFileName(999999999, 1234), "999999999_1234.tmp");
  DefBox box;
  box.properties = {"a;b", "", "c"};
  EXPECT_EQ(PropertyLines(box), ";a;b\n;\n;c\n");
  std::vector<std::string> back;
  ASSERT_TRUE(PropertiesFromLines(PropertyLines(box), &back));
  EXPECT_EQ(back, box.properties);
  EXPECT_FALSE(PropertiesFromLines("x\n", &back));
}

// Icon files: image files by their extension, without case; a library, a
// program or a name without an extension is none. In a definition text
// every box header counts, a quoted element and one after a record a
// reader would stop at too.
TEST(EventDefinitionTest, OnlyImageFilesAreIconFiles) {
  // The extension is taken from the part after the last folder separator, so a folder named x.ico
  // doesn't help the file lib. The last dot counts, which turns down a.ico.so, and a dot at the
  // very start, as in .ico, doesn't begin an extension.
  struct Case {
    const char* file;
    bool allowed;
  } cases[] = {{"", true},           {"box.ico", true},         {"C:\\icons\\BOX.ICO", true},
               {"/x/a.png", true},   {"a.jpeg", true},          {"/home/u/icons.so", false},
               {"icons.DLL", false}, {"tvbox-timer.so", false}, {"a.ico.so", false},
               {"a.exe", false},     {"icons", false},          {"/x.ico/lib", false},
               {".ico", false},      {"a.ico\r", false}};
  for (const Case& c : cases) EXPECT_EQ(IconFileAllowed(c.file), c.allowed) << c.file;

  EventDefinition def;
  def.boxes.resize(2);
  for (int i = 0; i < 2; ++i) {
    def.boxes[std::size_t(i)].number = i;
    def.boxes[std::size_t(i)].name = "b" + std::to_string(i);
    def.boxes[std::size_t(i)].type = 2;
  }
  def.boxes[0].icon_file = "C:\\icons\\box.ico";
  std::string text;
  ASSERT_EQ(BuildSaveText(def, &text), BuildResult::kOk);
  EXPECT_EQ(DisallowedIconFile(text), "");
  def.boxes[1].icon_file = "/home/u/a;b.so";  // written quoted
  std::string bad;
  ASSERT_EQ(BuildSaveText(def, &bad), BuildResult::kOk);
  EXPECT_EQ(DisallowedIconFile(bad), "/home/u/a;b.so");
  // The leading line feed finds the header of box 1 as a record. An unknown record is then put in
  // front of it, one at which ReadText would stop, to show that the icon check goes on past it.
  const std::size_t second = bad.find("\nE02990001");
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(DisallowedIconFile(bad.substr(0, second + 1) + "X0000\n" + bad.substr(second + 1)), "/home/u/a;b.so");
}

}  // namespace
}  // namespace evdef
