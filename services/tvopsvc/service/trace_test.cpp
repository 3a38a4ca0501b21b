/*
 * Exercises both traces: the keyword and area tables and the record layout as plain function
 * calls, and the line trace through a real INI and trace file in a temporary install. The line
 * trace keeps its state for the whole process, so the fixture points the program folder at the
 * install and calls TraceInit before each test. A test then writes the INI, traces and reads the
 * file back. The first TraceWrite after the trace comes on writes only the header, so tests spend
 * one throwaway message before the ones they look for.
 */
#include "services/tvopsvc/service/trace.h"
#include "services/tvopsvc/service/trace_unit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "services/tvopsvc/service/service_log.h"
#include "tests/support/machine_root.h"

namespace opsvc {
namespace {

TEST(TraceKeywords, LevelsOfTheTraceSetting) {
  struct Case {
    const char* value;
    int level;
  };
  // Keywords are compared as prefixes and the last match in the table wins. "QUEJOB" first matches
  // QUE (25), then QUEJOB (31), and ends as 31; "OPSVC" gets 24 through OPS. "TAVOWAT" is shorter
  // than its keyword, so it matches nothing and stays 0.
  const Case kCases[] = {
      {"", 0},           {"OFF", 0},     {"ON", -1},    {"on", -1},    {"YES", 16},    {"TAVOWATCH", 19},
      {"TAVOPANEL", 20}, {"TVJNET", 21}, {"TVENV", 22}, {"TVCTL", 23}, {"TVCTL2", 29}, {"OPSVC", 24},
      {"OPS", 24},       {"API", 18},    {"api2", 26},  {"QUE", 25},   {"QUEJOB", 31}, {"NOQUE", 30},
      {"ORVKLV", 27},    {"ORVK", 27},   {"INIT", 28},  {"MEM", -16},  {"TBL", 32},    {"EXC", 33},
      {"UNKNOWN", 0},    {"TAVOWAT", 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(TraceLevelFromKeyword(c.value), c.level) << c.value;
}

TEST(TraceAreas, KindsWrittenPerArea) {
  struct Case {
    int area;
    int kind;
    bool written;
  };
  // An area need not select the kind of its own number: 32 takes kinds 30 and 31 but not 32. Areas
  // 0, 16 and 40 have no case in the switch and select nothing, while -1 takes even the unlisted
  // kind 99.
  const Case kCases[] = {
      {32, 30, true},   {32, 31, true},  {32, 32, false}, {16, 30, false}, {16, 16, false}, {0, 1, false},
      {18, 16, true},   {18, 18, true},  {18, 17, false}, {19, 17, true},  {20, 16, true},  {20, 17, true},
      {20, 20, true},   {21, 20, false}, {24, 16, true},  {24, 24, true},  {23, 23, true},  {23, 16, false},
      {-16, -16, true}, {33, 33, true},  {-1, 99, true},  {40, 40, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(TraceAreaSelects(c.area, c.kind), c.written) << c.area << "/" << c.kind;
  }
  int type = 0;
  EXPECT_TRUE(TraceAreaSelects(-1, 6, &type));
  EXPECT_EQ(type, kTraceInformation);
}

TEST(TraceRecord, FramesAndDumps) {
  // 17 bytes fill one row of 16 and leave one byte for a second row. That last byte is 0x41 + 16 =
  // 0x51, 'Q', at offset 0010; the 0x01 put at index 3 must show as a dot in the text column.
  unsigned char data[17];
  for (int i = 0; i < 17; ++i) data[i] = static_cast<unsigned char>(0x41 + i);
  data[3] = 0x01;
  std::string text = FormatTraceRecord(kTraceError, 0x1234ABCD, 17, data, "note", 0);
  EXPECT_NE(text.find("Type:        ERROR       (ERROR CODE:1234ABCDh)\r\n"), std::string::npos);
  EXPECT_NE(text.find("Comment:     note\r\n"), std::string::npos);
  EXPECT_NE(text.find("Data Length: 0011h\r\n"), std::string::npos);
  std::size_t ruler = text.find("      0  1  2  3");
  ASSERT_NE(ruler, std::string::npos);
  std::string rest = text.substr(text.find("\r\n", ruler) + 2);
  std::size_t l1 = rest.find("\r\n");
  std::string first = rest.substr(0, l1);
  std::string second = rest.substr(l1 + 2, rest.find("\r\n", l1 + 2) - l1 - 2);
  EXPECT_EQ(first.size(), 78u);
  EXPECT_EQ(first.substr(0, 16), "0000 41 42 43 01");
  EXPECT_EQ(first.substr(58, 16), "ABC.EFGHIJKLMNOP");
  EXPECT_EQ(second.size(), 78u);
  EXPECT_EQ(second.substr(0, 7), "0010 51");
  // The hex of a row's first byte ends at column 6 and the text column starts at 58, so a row with
  // one byte has 58 - 7 = 51 blanks between them.
  EXPECT_EQ(second.substr(7, 51), std::string(51, ' '));
  EXPECT_EQ(second[58], 'Q');
  // No data: no ruler.
  EXPECT_EQ(FormatTraceRecord(9, 0, 0, nullptr, "", 0).find("      0  1"), std::string::npos);
  // Type 9 has no name, so the name field is filled with blanks to keep the columns in place.
  EXPECT_NE(FormatTraceRecord(9, 0, 0, nullptr, "", 0).find("Type:                 "), std::string::npos);
}

class LineTraceTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // Must come before TraceInit, which builds the trace and INI paths from the program folder and
    // places its watch there.
    SetProgramDir(install_dir());
    TraceInit();
  }
  void TearDown() override {
    SetProgramDir("");
    MachineRootTest::TearDown();
  }
  void Ini(const std::string& text) { tvtest::WriteFile(install_dir() + "/TVOPSVC.INI", text); }
  std::string Trace() { return tvtest::ReadFile(install_dir() + "/TVLSTRACE.TXT"); }
  static int Count(const std::string& s, const std::string& what) {
    int n = 0;
    // Moves on by one character after a match, so overlapping matches would count too.
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(LineTraceTest, RepeatsCollapseAndLongMessagesAreCut) {
  Ini("[Debug]\nTrace2=1\n");
  TraceWrite("opens the file");  // writes the header only
  TraceWrite("same");
  TraceWrite("same");
  TraceWrite("same");
  // A run of equal messages is only counted while it lasts; the summary line goes out when a
  // different message arrives. Here the first "same" is written, the other two make the count 2,
  // and this message flushes it. Its 300 characters are over the limit of 255, so it is cut to 252
  // plus "...".
  TraceWrite("%s", std::string(300, 'x').c_str());
  std::string t = Trace();
  EXPECT_EQ(Count(t, "Date       Time     mSec Thread   Message\r\n"), 1);
  EXPECT_EQ(Count(t, "opens the file"), 0);
  EXPECT_EQ(Count(t, ",same"), 1);
  EXPECT_EQ(Count(t, "Previous Message 00000002 times"), 1);
  EXPECT_NE(t.find(std::string(252, 'x') + "...\r\n"), std::string::npos);
  EXPECT_EQ(t.find(std::string(253, 'x')), std::string::npos);
}

TEST_F(LineTraceTest, SwitchingOffAndOnWritesANewHeader) {
  Ini("[Debug]\nTrace2=1\n");
  TraceWrite("a");
  TraceWrite("first");
  Ini("[Debug]\nTrace2=0\n");
  // This call finds Trace2 at 0 and closes the file, which is why the next call with the trace on
  // opens it again and adds a second header.
  TraceWrite("while off");
  Ini("[Debug]\nTrace2=1\r\n");  // another size: the change is seen at once
  TraceWrite("b");
  TraceWrite("second");
  std::string t = Trace();
  EXPECT_EQ(Count(t, "Message\r\n"), 2);
  EXPECT_EQ(Count(t, "while off"), 0);
  EXPECT_LT(t.find("first"), t.rfind("Message\r\n"));
  EXPECT_GT(t.find("second"), t.rfind("Message\r\n"));
}

// A caller's text with line feeds and escape sequences is one line in
// every log of the service, its controls shown as ^X: no forged line, no
// sequence for the terminal of whoever reads the log.
TEST_F(LineTraceTest, ACallersControlsAreShownInEveryLog) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"x\n10:00:00.000 SERVICE STOPPED", "x^J10:00:00.000 SERVICE STOPPED"},
      {"t\x1b]0;owned\x07", "t^[]0;owned^G"},
      {"cr\r\nlf", "cr^M^Jlf"},
      {"del\x7f tab\tend", "del^? tab\tend"},
      {"\x93\xfa\x96\x7b\n", "\x93\xfa\x96\x7b^J"},  // 日本 and a line feed
  };
  Ini("[Debug]\nTrace2=1\n");
  TraceWrite("opens the file");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ServiceLog("[LOGON] refused: user \"%s\"", c.text);
    TraceWrite("named %s", c.text);
    const std::string log = tvtest::ReadFile(ServiceLogPath());
    // Searching back from size - 2 steps over the final line feed and finds the one before the
    // last line. With a single line rfind gives npos, and npos + 1 wraps to 0, the start of the
    // log.
    const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_EQ(last.substr(24), std::string("[LOGON] refused: user \"") + c.shown + "\"\n");
    const std::string trace = Trace();
    const std::size_t at = trace.rfind(",named ");
    ASSERT_NE(at, std::string::npos);
    // The piece starts at the comma found above, so the name must follow at index 1.
    EXPECT_EQ(trace.substr(at, trace.find("\r\n", at) - at).find(std::string("named ") + c.shown), 1u);
    EXPECT_EQ(trace.find('\x1b'), std::string::npos);
    const std::string record = FormatTraceRecord(kTraceError, 0, 0, nullptr, c.text, 0);
    EXPECT_NE(record.find(std::string("Comment:     ") + c.shown + "\r\n"), std::string::npos);
  }
  EXPECT_EQ(tvtest::ReadFile(ServiceLogPath()).find('\x1b'), std::string::npos);
}

// A unit of work looks at the settings once; a change is seen from the
// next unit on, and a unit open on another thread holds nothing back here.
TEST_F(LineTraceTest, UnitsSeeAChangeFromTheNextUnitAndOnlyOnTheirThread) {
  Ini("[Debug]\nTrace2=1\n");
  TraceWrite("opens the file");
  {
    TraceUnit unit;
    TraceWrite("on in a unit");
    TraceWrite("and again");
  }
  Ini("[Debug]\nTrace2=0\n");
  // The two promises fix the order: the main thread goes on only after the other unit has made its
  // call with the trace off, and that unit stays open until release is set. The messages traced in
  // between therefore fall within its lifetime.
  std::promise<void> found_off, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread other([&] {
    TraceUnit unit;
    TraceWrite("off in the other unit");
    found_off.set_value();
    released.wait();
  });
  found_off.get_future().wait();
  Ini("[Debug]\nTrace2=1\r\n");
  TraceWrite("reopens the file");
  TraceWrite("while the other unit is open");
  release.set_value();
  other.join();
  Ini("[Debug]\nTrace2=0\n");
  {
    TraceUnit unit;
    TraceWrite("off in my unit");
    {
      TraceUnit inner;
      // The outer unit's call has closed the file and marked the trace quiet, so this one can be
      // turned away without the lock, and the unit may remember that answer.
      TraceWrite("off in the inner unit");
    }
    // Changed while the outer unit is still open; the unit after it must not inherit the
    // remembered "off".
    Ini("[Debug]\nTrace2=1\n");
  }
  {
    TraceUnit unit;
    TraceWrite("reopens the file");
    TraceWrite("next unit");
  }
  std::string t = Trace();
  EXPECT_NE(t.find(",on in a unit"), std::string::npos) << t;
  EXPECT_NE(t.find(",and again"), std::string::npos) << t;
  EXPECT_EQ(t.find("off in the other unit"), std::string::npos) << t;
  EXPECT_NE(t.find(",while the other unit is open"), std::string::npos) << t;
  EXPECT_EQ(t.find("off in my unit"), std::string::npos) << t;
  EXPECT_NE(t.find(",next unit"), std::string::npos) << t;
}

TEST_F(LineTraceTest, SizeLimitWritesOverFromTheStart) {
  Ini("[Debug]\nTrace2=1\nTrace2_Size=1\n");
  TraceWrite("open");
  // The numbers make each message different, so none collapse into a repeat count and the file
  // really grows.
  for (int i = 0; i < 6000; ++i) TraceWrite("message %d", i);
  std::string t = Trace();
  // Lines are 245 bytes: 6000 of them pass 1 MB, and the file stays near it.
  EXPECT_LE(t.size(), 1048576u + 600u);
  // The position goes back to 0 before a write once it has reached the limit, so the newest line
  // ends up with older lines behind it, and message 0 at the start is gone.
  EXPECT_NE(t.find("message 5999"), std::string::npos);
  EXPECT_EQ(t.find("message 0\x20"), std::string::npos);  // written over
}

// Every way the INI can be changed is seen by the very next call, from any
// thread, while the trace is off (when calls skip the lock) and while on.
enum class IniChange { kInPlaceSameSizeAndTime, kReplacedByRename, kRemovedAndCreated };

struct IniChangeCase {
  const char* name;
  IniChange how;
};

class LineTraceIniChangeTest : public LineTraceTest, public ::testing::WithParamInterface<IniChangeCase> {
 protected:
  std::string ini() { return install_dir() + "/TVOPSVC.INI"; }
  // Trace2 set to on (1) or off (0) the way the case changes the file.
  void Switch(int on) {
    // "1" and "0" are equally long, so the file size never gives the change away.
    std::string text = std::string("[Debug]\nTrace2=") + (on ? "1" : "0") + "\n";
    switch (GetParam().how) {
      case IniChange::kInPlaceSameSizeAndTime: {
        // Same size, and the old time stamps put back: only the content
        // tells the change.
        struct stat before {};
        ASSERT_EQ(::stat(ini().c_str(), &before), 0);
        Ini(text);
        // The access time comes first, then the modification time. RefreshSettings returns early
        // when time and size both match, so this case passes only because a watch event makes
        // CheckSettings clear ini_seen.
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, ini().c_str(), times, 0), 0);
        break;
      }
      case IniChange::kReplacedByRename: {
        // The new file lies in the same folder, so the rename replaces the INI with another inode.
        // The folder's watch reports it, and the file's watch is then placed on the new inode.
        std::string tmp = ini() + ".new";
        tvtest::WriteFile(tmp, text);
        ASSERT_EQ(std::rename(tmp.c_str(), ini().c_str()), 0);
        break;
      }
      case IniChange::kRemovedAndCreated:
        // Off is the file missing (Trace2 defaults to 0); on creates it.
        if (on) {
          Ini(text);
        } else {
          // Needs the file to be there, so a switch to off has to follow a state that was on.
          ASSERT_EQ(::unlink(ini().c_str()), 0);
        }
        break;
    }
  }
  static void FromAnotherThread(const char* message) {
    // Joining before the return keeps the messages in the order of the calls.
    std::thread([message] { TraceWrite("%s", message); }).join();
  }
};

TEST_P(LineTraceIniChangeTest, SeenAtTheNextCall) {
  Ini("[Debug]\nTrace2=1\n");
  TraceWrite("opens the file");
  TraceWrite("first");
  Switch(0);
  FromAnotherThread("while off");
  TraceWrite("still off");
  // The earlier calls have marked the trace quiet; until the watch has an event or a second has
  // passed, these return before the lock.
  for (int i = 0; i < 100; ++i) TraceWrite("off %d", i);  // the calls that skip the lock
  Switch(1);
  // Spent on the header, which shows that a thread other than the one that found the trace off
  // sees the change first.
  FromAnotherThread("reopens the file");
  TraceWrite("second");
  Switch(0);
  TraceWrite("off again");
  std::string t = Trace();
  EXPECT_EQ(Count(t, "Message\r\n"), 2) << t;
  EXPECT_EQ(Count(t, "off"), 0) << t;
  EXPECT_NE(t.find(",first"), std::string::npos);
  EXPECT_GT(t.find(",second"), t.rfind("Message\r\n"));
}

// The case name becomes part of the test's name, where gtest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Ways, LineTraceIniChangeTest,
                         ::testing::Values(IniChangeCase{"in_place_same_size_and_time",
                                                         IniChange::kInPlaceSameSizeAndTime},
                                           IniChangeCase{"replaced_by_rename", IniChange::kReplacedByRename},
                                           IniChangeCase{"removed_and_created", IniChange::kRemovedAndCreated}),
                         [](const ::testing::TestParamInfo<IniChangeCase>& i) { return std::string(i.param.name); });

TEST_F(LineTraceTest, RecordTraceHonoursTheArea) {
  std::string path = install_dir() + "/TVOPSVC.LOG";
  SetRecordTrace(32, path);
  TraceDump(30, 1, 0, nullptr, "kept");
  TraceDump(16, 1, 0, nullptr, "dropped");
  // Area 16 selects no kind at all, so even kind 30, kept a moment ago under area 32, is dropped.
  SetRecordTrace(16, path);
  TraceDump(30, 1, 0, nullptr, "dropped too");
  // The area and path are shared by the whole process; an empty path makes TraceDump return at
  // once, so later tests write nothing here.
  SetRecordTrace(0, "");
  std::string t = tvtest::ReadFile(path);
  EXPECT_NE(t.find("Comment:     kept"), std::string::npos);
  EXPECT_EQ(t.find("dropped"), std::string::npos);
}

}  // namespace
}  // namespace opsvc
