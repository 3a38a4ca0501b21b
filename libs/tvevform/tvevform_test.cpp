#include "libs/tvevform/tvevform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "libs/tvevform/tvevform_exports.h"

// Memory that runs out on request: every allocation of the process, the
// library's included, fails while g_no_memory is set.
namespace {
std::atomic<bool> g_no_memory{false};
}  // namespace
void* operator new(std::size_t n) {
  if (g_no_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tvevform {
namespace {

// The exports the console binds by name answer false (DivideRecord 0)
// when memory runs out; nothing is thrown at their caller.
TEST(TvEvFormTest, TheExportsAnswerFalseWhenMemoryRunsOut) {
  // Every text long enough that what is cut or built needs memory.
  const std::string long_text(200, 'x');
  const std::string stored = "E03990012;" + long_text + "\n;" + long_text + "\nL1;" + long_text + "\n";
  std::string out, text = stored, record, key, rest, element, delimiter = ";";
  std::string to_cut = long_text + ";rest", to_split = long_text + ";rest";
  std::string header = long_text + ";" + long_text + "\n", data = ";" + long_text + "\n";
  std::string divided = "E1;" + long_text + "\n;" + long_text;
  const FormValue values[] = {std::string_view(long_text)};
  std::string into;
  const SpreadSlot slots[] = {&into};
  bool results[8];
  int letter = -1;
  g_no_memory = true;
  try {
    results[0] = ::CutRecord(&record, &text);
    results[1] = ::CutElement(&element, &to_cut);
    results[2] = ::CutString(&out, &to_split, &delimiter, false);
    results[3] = ::FormatRecHeader(&out, "%s", values, 1);
    results[4] = ::FormatRecData(&out, "%s", values, 1);
    results[5] = ::FormatElem(&out, &long_text);
    results[6] = ::SpreadRecHeader(&header, "%s", slots, 1);
    results[7] = ::SpreadRecData(&data, "%s", slots, 1);
    letter = ::DivideRecord(&divided, &key, &rest);
  } catch (...) {
    g_no_memory = false;
    FAIL() << "an export let an exception out";
  }
  g_no_memory = false;
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(results[i]) << i;
  EXPECT_EQ(letter, 0);
  // With memory again they work.
  text = stored;
  EXPECT_TRUE(::CutRecord(&record, &text));
  EXPECT_TRUE(::FormatRecData(&out, "%s", values, 1));
}

TEST(TvEvFormTest, BuildsHeaderAndDataRecords) {
  std::string out;
  ASSERT_TRUE(FormatRecHeader(out, "%S%d", {std::string_view("G00000000"), 5}));
  EXPECT_EQ(out, "G00000000;5\n");
  ASSERT_TRUE(FormatRecData(out, "%s%d", {std::string_view("ab"), 7}));
  EXPECT_EQ(out, ";ab\n;7\n");
  ASSERT_TRUE(FormatRecData(out, "no conversions", {}));
  EXPECT_EQ(out, "");
  // Too few values for the conversions is a caller fault, never a crash.
  EXPECT_FALSE(FormatRecHeader(out, "%d%d", {1}));
}

struct QuoteCase {
  const char* value;
  const char* written;
};
const QuoteCase kQuoteCases[] = {
    {"a;b", "\"a;b\""},
    {"x\";y", "\"x\"\";y\""},
    {"\"", "\"\"\"\""},
    {"", ""},
    {"plain", "plain"},
    // A double-byte character whose trail byte is 0x5C or 0x3B-like stays whole.
    {"\x83\x5C", "\x83\x5C"},
};

TEST(TvEvFormTest, HeaderTextsRoundTripWhateverTheyHold) {
  for (const QuoteCase& c : kQuoteCases) {
    std::string line;
    ASSERT_TRUE(FormatRecHeader(line, "%S%s%d", {std::string_view("T"), std::string_view(c.value), 9}));
    EXPECT_EQ(line, std::string("T;") + c.written + ";9\n") << c.value;
    std::string tag, value;
    std::int32_t n = 0;
    ASSERT_TRUE(SpreadRecHeader(line, "%s%s%d", {&tag, &value, &n}));
    EXPECT_EQ(tag, "T");
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(n, 9);
  }
}

TEST(TvEvFormTest, DataElementsAreVerbatimAndMissingOnesReadEmpty) {
  std::string rec;
  ASSERT_TRUE(FormatRecData(rec, "%s", {std::string_view("a;b")}));
  EXPECT_EQ(rec, ";a;b\n");
  std::string a, b;
  std::int32_t n = 7;
  char c = 'x';
  ASSERT_TRUE(SpreadRecData(rec, "%s%s%d%c", {&a, &b, &n, &c}));
  EXPECT_EQ(a, "a;b");
  EXPECT_EQ(b, "");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(c, '\0');
}

TEST(TvEvFormTest, VerbatimElementKeepsQuotesAndEndsAtSeparator) {
  std::string line = "\"a;b\";c";
  std::string x, y;
  ASSERT_TRUE(SpreadRecHeader(line, "%n%n", {&x, &y}));
  EXPECT_EQ(x, "\"a");
  EXPECT_EQ(y, "b\"");
}

TEST(TvEvFormTest, CutsRecordsAndDividesThemByLetter) {
  std::string text = "X1;a\n;b\n;c\nX2;d\n";
  std::string rec;
  ASSERT_TRUE(CutRecord(rec, text));
  EXPECT_EQ(rec, "X1;a\n;b\n;c");
  EXPECT_EQ(text, "X2;d\n");
  std::string empty;
  ASSERT_TRUE(CutRecord(rec, empty));
  EXPECT_EQ(rec, "");

  std::string key, rest;
  std::string e = "E01990000;1;2;Ev\n;\n;1";
  EXPECT_EQ(DivideRecord(e, key, rest), 'E');
  EXPECT_EQ(key, "E01990000;1;2;Ev");
  EXPECT_EQ(rest, ";\n;1");
  std::string g = "G00010000;3";
  EXPECT_EQ(DivideRecord(g, key, rest), 'G');
  EXPECT_EQ(key, "G00010000");
  EXPECT_EQ(rest, "3");
  std::string p = "P00000000;5;10000;1";
  key = "kept";
  EXPECT_EQ(DivideRecord(p, key, rest), 'P');
  EXPECT_EQ(key, "kept");
  EXPECT_EQ(rest, "5;10000;1");
  std::string bad = ";x";
  EXPECT_EQ(DivideRecord(bad, key, rest), 0);
}

// Only %S %s %n %c %d %u convert: any other letter after '%' builds
// nothing, yet reading it still takes one element away.
TEST(TvEvFormTest, AnotherLetterBuildsNothingAndReadsAwayOneElement) {
  std::string out;
  ASSERT_TRUE(FormatRecHeader(out, "%s%5d%%%d", {std::string_view("a"), 3}));
  EXPECT_EQ(out, "a;3\n");
  std::string line = "a;skipped;3\n", a;
  std::int32_t n = 0;
  ASSERT_TRUE(SpreadRecHeader(line, "%s%5d", {&a, &n}));
  EXPECT_EQ(a, "a");
  EXPECT_EQ(n, 0) << "%5d reads one element away and stores nothing";
  line = "a;skipped;3\n";
  ASSERT_TRUE(SpreadRecHeader(line, "%s%x%d", {&a, &n}));
  EXPECT_EQ(n, 3);
  std::string data = ";a\n;skipped\n;3\n";
  ASSERT_TRUE(SpreadRecData(data, "%s%q%d", {&a, &n}));
  EXPECT_EQ(n, 3);
}

// A line feed inside a value is not escaped: the value ends there, and a
// next line that begins with ';' reads as the next element.
TEST(TvEvFormTest, ALineFeedInAValueEndsIt) {
  std::string rec;
  ASSERT_TRUE(FormatRecData(rec, "%s%d", {std::string_view("one\n;two"), 5}));
  std::string a, b;
  std::int32_t n = 0;
  ASSERT_TRUE(SpreadRecData(rec, "%s%s%d", {&a, &b, &n}));
  EXPECT_EQ(a, "one");
  EXPECT_EQ(b, "two");
  EXPECT_EQ(n, 5);
  std::string text = "E1;x\n;one\ntwo\n", cut;
  ASSERT_TRUE(CutRecord(cut, text));
  EXPECT_EQ(cut, "E1;x\n;one");
  EXPECT_EQ(text, "two\n");
}

TEST(TvEvFormTest, CutStringAndNumbers) {
  std::string text = "ab--cd", out;
  ASSERT_TRUE(CutString(out, text, "--", true));
  EXPECT_EQ(out, "ab--");
  EXPECT_EQ(text, "cd");
  ASSERT_TRUE(CutString(out, text, "==", false));
  EXPECT_EQ(out, "cd");
  EXPECT_EQ(text, "");

  std::string big = "3000000000;12x;-4";
  std::uint32_t u = 0;
  std::int32_t d = 0, m = 0;
  ASSERT_TRUE(SpreadRecHeader(big, "%u%d%d", {&u, &d, &m}));
  EXPECT_EQ(u, 3000000000u);  // an unsigned element keeps its range
  EXPECT_EQ(d, 12);
  EXPECT_EQ(m, -4);
}

}  // namespace
}  // namespace tvevform
