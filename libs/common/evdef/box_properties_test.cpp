// The one layout of every box kind's own save data: what a plug-in writes
// with Values() reads back through Slots() and through a module's
// parameter slots; and the scrambler of secret values.
#include "libs/common/evdef/box_properties.h"

#include <set>

#include <gtest/gtest.h>

#include "libs/common/evdef/em_scramble.h"

namespace evbox {
namespace {

int Conversions(std::string_view f) {
  int n = 0;
  for (std::size_t i = 0; i + 1 < f.size(); ++i)
    if (f[i] == '%') ++n, ++i;
  return n;
}

// Writes p as its plug-in does, reads the record back as its plug-in does
// and as its module does, and compares all three.
template <typename Props>
void RoundTrip(Props p) {
  SCOPED_TRACE(Props::kFormat);
  ASSERT_EQ(int(p.Values().size()), Conversions(Props::kFormat));
  Props empty;
  ASSERT_EQ(int(empty.Slots().size()), Conversions(Props::kFormat));
  std::string record;
  ASSERT_TRUE(tvevform::FormatRecData(record, Props::kFormat, p.Values()));
  Props back;
  std::string rest = record;
  ASSERT_TRUE(tvevform::SpreadRecData(rest, Props::kFormat, back.Slots()));
  EXPECT_EQ(back, p);
  // The elements are the record's lines; the server hands them on as slots.
  const std::vector<std::string> el = Elements(p);
  std::string joined;
  std::vector<const char*> slots;
  for (const std::string& e : el) {
    joined += ";" + e + "\n";
    slots.push_back(e.c_str());
  }
  EXPECT_EQ(joined, record);
  EXPECT_EQ(FromSlots<Props>(slots.data(), slots.size()), p);
}

TEST(BoxPropertiesTest, EveryKindReadsBackWhatItsPlugInWrites) {
  FileUpdateProps fu;
  fu.watched_path = "C:\\data\\a;b \"x\".txt";
  RoundTrip(fu);
  EventLogProps el{"Application", "TVTEST", "分類1", 3, 4294967295u, "tavouser", "SRV01", "説明", "0A0B0C"};
  RoundTrip(el);
  TimerProps t{"/bin/check", "-x 1", "/tmp", 90000, 0xFF, 0x100, 0, 0};
  RoundTrip(t);
  ReceiveProps r{"SRV01", "tavouser", "PC01", "EV01", "hello world"};
  RoundTrip(r);
  FileTextProps ft{"/var/log/x.log", 1, 3000000000u, "0D0A", 0};
  RoundTrip(ft);
  ServiceProps sv{"Print Spooler", 2};
  RoundTrip(sv);
  JobSubmitProps js;
  js.business = "nightly";
  js.job = "/jobs/nightly.sh";
  js.queue = "QUEUE1";
  js.priority = 1;
  js.watch_stdout = 1;
  js.stdout_file = "/tmp/out.txt";
  js.output_mode = 1;
  js.timeout_on = 1;
  js.timeout_hours = 1000;
  js.timeout_minutes = 59;
  js.wait = 0;
  js.start_account = 2;
  RoundTrip(js);
  RoundTrip(CommandProps{"/bin/echo", "a b", "/tmp", 3, 0});
}

// What a new box stores: the defaults the plug-in Parts give.
TEST(BoxPropertiesTest, NewBoxesStoreTheirDefaults) {
  struct Case {
    std::string got, want;
  };
  auto data = [](auto p) {
    std::string out;
    EXPECT_TRUE(tvevform::FormatRecData(out, decltype(p)::kFormat, p.Values()));
    return out;
  };
  const Case cases[] = {
      {data(CommandProps{}), ";\n;\n;\n;2\n;1\n"},
      {data(ServiceProps{}), ";\n;0\n"},
      {data(JobSubmitProps{}), ";\n;\n;\n;\n;2\n;\n;0\n;\n;0\n;0\n;0\n;0\n;1\n;0\n"},
      {data(TimerProps{}), ";\n;\n;\n;1000\n;0\n;0\n;0\n;1\n"},
      {data(FileTextProps{}), ";\n;0\n;0\n;\n;1\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(BoxPropertiesTest, MissingSlotsReadAsEmptyAndZero) {
  const char* slots[] = {"/bin/x", nullptr};
  CommandProps c = FromSlots<CommandProps>(slots, 2);
  EXPECT_EQ(c.command, "/bin/x");
  EXPECT_EQ(c.parameters, "");
  EXPECT_EQ(c.priority, 0);
  EXPECT_EQ(c.wait, 0);
}

TEST(ScrambleTest, ScrambledTextsComeBackAndHideThePlainText) {
  for (const std::string& plain : {std::string("a"), std::string("abcd"), std::string("abcde"),
                                   std::string("p@ss word;\"x\""), std::string(256, 'z')}) {
    SCOPED_TRACE(plain.size());
    char out[evdef::kScrambleMaxText + 1];
    const int n = evdef::ScrambleText(plain.c_str(), out);
    ASSERT_EQ(n, int((plain.size() + 3) / 4 * 8));
    EXPECT_EQ(std::string(out).size(), std::size_t(n));
    // A text that is no run of hexadecimal digits itself never shows in them.
    if (plain.find_first_not_of("0123456789abcdef") != std::string::npos) {
      EXPECT_EQ(std::string(out).find(plain), std::string::npos);
    }
    for (int i = 0; i < n; ++i) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(out[i])) && !std::isupper(out[i]));
    char back[evdef::kScrambleMaxPlain + 1] = {};
    EXPECT_EQ(evdef::UnscrambleText(out, back), int(plain.size()));
    EXPECT_EQ(std::string(back), plain);
  }
  // The same text scrambles differently from call to call.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    char out[evdef::kScrambleMaxText + 1];
    evdef::ScrambleText("secret", out);
    seen.insert(out);
  }
  EXPECT_GT(seen.size(), 1u);
}

TEST(ScrambleTest, RefusesWhatItCannotKeepAndStopsAtABadGroup) {
  char out[8] = {'x', 0};
  EXPECT_EQ(evdef::ScrambleText("", out), 0);
  EXPECT_EQ(out[0], 'x');  // nothing written, not even a terminator
  char big[evdef::kScrambleMaxText + 1] = {'x', 0};
  EXPECT_EQ(evdef::ScrambleText(std::string(257, 'a').c_str(), big), -1);
  EXPECT_EQ(evdef::ScrambleText("パス", big), -1);  // double-byte text would not survive
  EXPECT_EQ(big[0], 'x');

  char scrambled[evdef::kScrambleMaxText + 1];
  ASSERT_EQ(evdef::ScrambleText("abcdefgh", scrambled), 16);
  std::string damaged = std::string(scrambled, 8) + "zz";
  char back[16] = {};
  EXPECT_EQ(evdef::UnscrambleText(damaged.c_str(), back), 4);
  EXPECT_EQ(std::string(back), "abcd");
  char none[16] = {};
  EXPECT_EQ(evdef::UnscrambleText("plain text", none), 0);  // a value stored in the clear
  EXPECT_EQ(evdef::UnscrambleText("f0000000", none), 0);    // no such mixing value
}

}  // namespace
}  // namespace evbox
