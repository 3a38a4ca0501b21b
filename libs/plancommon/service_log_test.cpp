#include "libs/plancommon/service_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/machine_root.h"

namespace tvss {
namespace {

class TraceLogTest : public ::testing::Test {
 protected:
  TraceSettings Settings() const {
    TraceSettings s;
    s.trace = true;
    s.level = 5;
    s.folder = dir_.path();
    return s;
  }
  std::string Log() const { return tvtest::ReadFile(dir_.path() + "/SCHEDULE.LOG"); }
  tvtest::TempDir dir_;
};

TEST_F(TraceLogTest, LevelsThreadsAndCommunicationRecords) {
  {
    TvssTraceLog log;
    log.Open(Settings(), "SCHEDULE.LOG");
    log.Trace(5, "five\r\n");
    // In the file at once, not only at its close: a module that fails
    // leaves its log complete up to the last line.
    EXPECT_NE(Log().find("  five\r\n"), std::string::npos);
    log.Trace(7, "seven\r\n");
    std::thread([&] { log.Trace(1, "other thread\r\n"); }).join();
    log.Comm(nullptr, 0, "\nnot written without CommDump\n");
  }
  std::string text = Log();
  EXPECT_NE(text.find("  five\r\n"), std::string::npos);
  EXPECT_EQ(text.find("seven"), std::string::npos);
  EXPECT_NE(text.find("\r\n ----- CHANGE THREAD ----- \r\n\r\n"), std::string::npos);
  EXPECT_EQ(text.find("CommDump"), std::string::npos);
  // Trace off and CommDump on: only the communication records.
  TraceSettings s = Settings();
  s.trace = false;
  s.comm_dump = true;
  {
    TvssTraceLog log;
    log.Open(s, "SCHEDULE.LOG");
    log.Trace(1, "a trace line\r\n");
    log.Comm("ab", 2, "\nreceived header\n");
  }
  text = Log();
  EXPECT_EQ(text.find("a trace line"), std::string::npos);
  EXPECT_NE(text.find("\nreceived header\n      61 62 "), std::string::npos) << text;
}

// A title, a user or a peer's name in a trace line keeps to its line: its
// line feeds and escapes are shown (^J, ^[), while the format's own line
// ends and every other conversion come out as printf writes them.
TEST_F(TraceLogTest, ATextArgumentKeepsToItsLine) {
  TraceSettings s = Settings();
  s.comm_dump = true;
  {
    TvssTraceLog log;
    log.Open(s, "SCHEDULE.LOG");
    log.Trace(1, "entry [%s] of %-6s|%5.2s|%*d|%.*s|%lu|%zu|%c|%%|%04x|%.1f\r\n",
              "NIGHT\r\n2026/01/01-00:00:00  forged\x1b]0;t\x07", "u", "abc", 4, 7, 2, "xyz", 9ul, std::size_t(3), 'k',
              0xAB, 1.25);
    log.Trace(1, "block\n%s\r\n", "a\nb");
    log.Trace(1, "%s", "a line of its own\r\n");  // a text's trailing line end stays
    log.Comm(nullptr, 0, "\nfrom %s\n", "peer\x1b[2J");
  }
  const std::string text = Log();
  EXPECT_NE(
      text.find("  entry [NIGHT^M^J2026/01/01-00:00:00  forged^[]0;t^G] of u     |   ab|   7|xy|9|3|k|%|00ab|1.2\r\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("  block\na^Jb\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  a line of its own\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nfrom peer^[[2J\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

// A link planted where the trace goes, in a trace folder others may
// write to: the trace never truncates or writes the file it names, and a
// trace made under umask 0 is not everyone's to write.
TEST_F(TraceLogTest, ALinkInPlaceOfTheTraceIsNeverFollowed) {
  const std::string target = dir_.path() + "/elsewhere";
  tvtest::WriteFile(target, "kept\n");
  ASSERT_EQ(::symlink(target.c_str(), (dir_.path() + "/SCHEDULE.LOG").c_str()), 0);
  const mode_t saved = ::umask(0);
  {
    TvssTraceLog log;
    log.Open(Settings(), "SCHEDULE.LOG");
    log.Trace(1, "through the link\r\n");
    TvssTraceLog own;
    own.Open(Settings(), "OWN.LOG");
    own.Trace(1, "a line\r\n");
  }
  ::umask(saved);
  EXPECT_EQ(tvtest::ReadFile(target), "kept\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() + "/OWN.LOG").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// TraceType 1 appends; with TraceSize the next line after the limit is
// written at the start of the file.
TEST_F(TraceLogTest, SizeLimitWritesOverFromTheStart) {
  std::string path = dir_.path() + "/SCHEDULE.LOG";
  std::ofstream(path, std::ios::binary) << std::string(1048576, 'x');
  TraceSettings s = Settings();
  s.type = 1;
  s.size_mb = 1;
  {
    TvssTraceLog log;
    log.Open(s, "SCHEDULE.LOG");
    log.Trace(1, "first after the limit\r\n");
  }
  std::string text = Log();
  EXPECT_EQ(text.size(), 1048576u);
  EXPECT_NE(text.find("first after the limit"), std::string::npos);
  EXPECT_LT(text.find("first after the limit"), 100u);
  // Without a limit the file grows; a new log (TraceType 0) starts empty.
  s.size_mb = 0;
  {
    TvssTraceLog log;
    log.Open(s, "SCHEDULE.LOG");
    log.Trace(1, "appended\r\n");
  }
  EXPECT_GT(Log().size(), 1048576u);
  s.type = 0;
  {
    TvssTraceLog log;
    log.Open(s, "SCHEDULE.LOG");
    log.Trace(1, "new\r\n");
  }
  EXPECT_LT(Log().size(), 200u);
}

// A new log at each start keeps the one before it as ".old" (the last
// start's); an appended log (TraceType 1) has none.
TEST_F(TraceLogTest, ANewLogKeepsThePreviousOne) {
  const std::string old = dir_.path() + "/SCHEDULE.LOG.old";
  TraceSettings s = Settings();
  for (const char* start : {"first start", "second start", "third start"}) {
    TvssTraceLog log;
    log.Open(s, "SCHEDULE.LOG");
    log.Trace(1, "%s\r\n", start);
  }
  EXPECT_NE(tvtest::ReadFile(old).find("second start"), std::string::npos);
  EXPECT_EQ(tvtest::ReadFile(old).find("first start"), std::string::npos);
  EXPECT_NE(Log().find("third start"), std::string::npos);
  EXPECT_EQ(Log().find("second start"), std::string::npos);
  ASSERT_EQ(::unlink(old.c_str()), 0);
  s.type = 1;
  {
    TvssTraceLog log;
    log.Open(s, "SCHEDULE.LOG");
    log.Trace(1, "appended\r\n");
  }
  EXPECT_NE(Log().find("third start"), std::string::npos);
  EXPECT_NE(::access(old.c_str(), F_OK), 0);
}

// The log of a start survives the starts after it up to the count kept:
// a crashed start's log is still there after two restarts in a row, the
// oldest beyond the count goes, and a link planted at a generation's name
// is replaced, never written through.
TEST_F(TraceLogTest, NewLogsKeepTheLogsOfTheLastStarts) {
  const std::string log = dir_.path() + "/SCHEDULE.LOG";
  const std::string target = dir_.path() + "/elsewhere";
  tvtest::WriteFile(target, "kept\n");
  ASSERT_EQ(::symlink(target.c_str(), (log + ".old.3").c_str()), 0);
  TraceSettings s = Settings();
  s.kept = 4;
  for (int start = 1; start <= 6; ++start) {
    TvssTraceLog t;
    t.Open(s, "SCHEDULE.LOG");
    t.Trace(1, "start %d\r\n", start);
  }
  struct Case {
    const char* name;
    const char* holds;  // nullptr: no such file
  } const kCases[] = {
      {"", "start 6"},       {".old", "start 5"},   {".old.2", "start 4"},
      {".old.3", "start 3"}, {".old.4", "start 2"}, {".old.5", nullptr},
  };
  for (const Case& c : kCases) {
    const std::string path = log + c.name;
    if (c.holds == nullptr) {
      EXPECT_NE(::access(path.c_str(), F_OK), 0) << path;
      continue;
    }
    const std::string text = tvtest::ReadFile(path);
    EXPECT_NE(text.find(c.holds), std::string::npos) << path << ": " << text;
    EXPECT_EQ(text.find("start 1\r"), std::string::npos) << path;
  }
  EXPECT_EQ(tvtest::ReadFile(target), "kept\n");
  // The count by default keeps more than one generation.
  EXPECT_GT(TraceSettings().kept, 1u);
}

TEST(TraceLog, HexDumpLines) {
  std::string sixteen(16, 'A');
  // A full line, then a line of 56 spaces (six, 48, two), then an empty one.
  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes += "41 ";
  EXPECT_EQ(TvssTraceLog::HexDump(sixteen.data(), 16),
            "      " + bytes + "  AAAAAAAAAAAAAAAA\n" + std::string(56, ' ') + "\n\n");
  EXPECT_EQ(TvssTraceLog::HexDump("\x01z", 2), "      01 7a " + std::string(3 * 14, ' ') + "  .z\n\n");
}

// The dump's text column shows printable ASCII only: an escape, DEL, a C1
// control (CSI 0x9B) and the bytes of a double-byte character are dots.
TEST(TraceLog, HexDumpShowsNoControlOfThePeer) {
  const std::string bytes = std::string("\x1b[\x7f\x9b") + "2J\x93\xfa~";
  EXPECT_EQ(TvssTraceLog::HexDump(bytes.data(), bytes.size()),
            "      1b 5b 7f 9b 32 4a 93 fa 7e " + std::string(3 * 7, ' ') + "  .[..2J..~\n\n");
}

TEST(EventReports, ErrorTexts) {
  struct Case {
    std::uint32_t code;
    const char* insertion;
    const char* text;
    const char* msg;
  } const kCases[] = {
      {0x80030050, "スケジュールエントリ", "スケジュールエントリファイルの作成", "H812"},
      {0x80030005, "", "スケジューリング処理中のためユーザ要求処理", ""},
      {0x80030002, "", "ファイルが見つからないためオープン", "H801"},
      {0x00030200, "", "内部処理", "H900"},  // the row without a text
      {0x12345678, "", "内部処理", "H900"},
      {0xE0010005, "", "共有メモリアクセス", "H906"},
  };
  for (const auto& c : kCases) {
    std::string text, msg;
    TvssEventReporter::ErrorText(c.code, c.insertion, &text, &msg);
    EXPECT_EQ(text, c.text) << std::hex << c.code;
    EXPECT_EQ(msg, c.msg) << std::hex << c.code;
  }
}

}  // namespace
}  // namespace tvss
