#include "commands/common/command.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/admin.h"
#include "commands/common/run_command.h"
#include "platform/text/text.h"
#include "tests/support/machine_root.h"

namespace {

std::string u8str(const char8_t* s) { return reinterpret_cast<const char*>(s); }

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  std::string w;
  while (tvcmd::NextWord(text, &pos, &w)) out.push_back(w);
  return out;
}

struct SplitCase {
  const char* text;
  std::vector<std::string> words;
};

TEST(CommandTest, WordSplitter) {
  const SplitCase kCases[] = {
      {"", {}},
      {"  \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"x\"y z\"w", {"xy zw"}},
      {"\"\" x", {"", "x"}},
      {"\"open to the end", {"open to the end"}},
      {"ジョブ\\表 名", {"ジョブ\\表", "名"}},
  };
  for (const SplitCase& c : kCases) {
    EXPECT_EQ(Words(c.text), c.words) << c.text;
  }
  // The position after a word points past its separator: the rest is kept
  // verbatim.
  std::string text = "job  \"p 1\"  p2";
  std::size_t pos = 0;
  std::string w;
  ASSERT_TRUE(tvcmd::NextWord(text, &pos, &w));
  EXPECT_EQ(text.substr(pos), " \"p 1\"  p2");
}

TEST(CommandTest, JoinedArgumentsSplitBackTheSame) {
  const std::vector<std::vector<std::string>> kCases = {
      {"/Q:A", "job", "a b", "", "c\td"},
      {"one"},
      {},
  };
  for (const auto& args : kCases) {
    std::vector<char*> argv = {const_cast<char*>("prog")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    std::string line = tvcmd::JoinCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(Words(line), args) << line;
  }
}

TEST(CommandTest, OptionsAndAbsolutePaths) {
  struct Case {
    const char* word;
    bool option;
  };
  const Case kCases[] = {{"/Q:A", true},       {"/NOWAIT", true},        {"/CODE:/tmp/x", true},   {"/", true},
                         {"/bin/echo", false}, {"/tmp/code.txt", false}, {"job", false},           {"", false},
                         {"/W:C:\\t", true},   {"/???", true},           {"/exitcode.txt", false}, {"/job_1", false},
                         {"/tmp", true}};
  for (const Case& c : kCases) EXPECT_EQ(tvcmd::IsOptionWord(c.word), c.option) << c.word;
}

TEST(CommandTest, ExitStatusKeepsFailuresVisible) {
  struct Case {
    std::uint32_t code;
    int status;
  };
  const Case kCases[] = {{0, 0},
                         {3, 3},
                         {255, 255},
                         {256, 255},
                         {0x60000000, 255},
                         {0x20000001, 1},
                         {0x20000012, 0x12},
                         {0x6000000C, 12},
                         {0xFFFFFFFD, 0xFD}};
  for (const Case& c : kCases) EXPECT_EQ(tvcmd::ProcessExitStatus(c.code), c.status) << c.code;
}

// Arguments arrive in the terminal's charset and reach the command in
// CP932: a file named in CP932 on disk is found by its name typed in UTF-8;
// under the C locale the CP932 bytes themselves still work; a UTF-8 text
// without a CP932 form and bytes that are no UTF-8 end the command with 50,
// naming the argument.
TEST(CommandTest, ArgumentsAreConvertedFromTheTerminalCharset) {
  tvtest::TempDir dir;
  const std::string cp932_name = dir.path() + "/" + platform::Cp932FromUtf8(u8str(u8"終了コード.txt"));
  const std::string utf8_name = dir.path() + "/" + u8str(u8"終了コード.txt");
  tvtest::WriteFile(cp932_name, "7\r\n");
  // tvexitcode opens the name as the suite spells it (CP932).
  tvtest::WriteFile(dir.path() + "/" + platform::Cp932FromUtf8(u8str(u8"wave\uFF5Edash.txt")), "9\r\n");
  const std::string prog = std::string(std::getenv("TAVO_BIN_DIR")) + "/tvexitcode";
  struct Case {
    const char* locale;
    std::string arg;
    int status;
    const char8_t* says;
  };
  const Case kCases[] = {
      {"LC_ALL=C.UTF-8", utf8_name, 7, u8""},
      {"LC_ALL=C", cp932_name, 7, u8""},
      {"LC_ALL=C.UTF-8", dir.path() + "/" + u8str(u8"𠀋.txt"), 50, u8"(引数2: "},
      {"LC_ALL=C.UTF-8", cp932_name, 50, u8"(引数2: "},
      // WAVE DASH has only ～'s code: the file named with ～ is not the
      // one typed, under UTF-8 and under C alike.
      {"LC_ALL=C.UTF-8", dir.path() + "/" + u8str(u8"wave\u301Cdash.txt"), 50, u8"(引数2: "},
      {"LC_ALL=C", dir.path() + "/" + u8str(u8"wave\u301Cdash.txt"), 50, u8"(引数2: "},
      {"LC_ALL=C.UTF-8", dir.path() + "/" + u8str(u8"wave\uFF5Edash.txt"), 9, u8""},
  };
  for (const Case& c : kCases) {
    tvcmdtest::Result r = tvcmdtest::Run(prog, {"/UNDELETE", c.arg}, {c.locale});
    EXPECT_EQ(r.status, c.status) << c.locale << " " << c.arg << "\n" << r.out;
    EXPECT_NE(r.out.find(u8str(c.says)), std::string::npos) << r.out;
  }
}

// The exit-code file tvsubmit writes is the one tvexitcode reads: every
// code, high bit and all, comes back whole (tvexitcode ends with it).
TEST(CommandTest, ExitCodeFileReadsBackAsWritten) {
  tvtest::TempDir dir;
  const std::string file = dir.path() + "/code.txt";
  const std::string prog = std::string(std::getenv("TAVO_BIN_DIR")) + "/tvexitcode";
  for (std::uint32_t code : {0u, 3u, 255u, 256u, 0x60000000u, 0xC0000005u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(tvcmd::WriteExitCodeFile(file, code));
    std::uint32_t back = 12345;
    ASSERT_TRUE(tvcmd::ReadExitCodeFile(file, &back));
    EXPECT_EQ(back, code);
    tvcmdtest::Result r = tvcmdtest::Run(prog, {"/UNDELETE", file});
    EXPECT_EQ(r.status, tvcmd::ProcessExitStatus(code)) << r.out;
  }
  std::uint32_t untouched = 7;
  EXPECT_FALSE(tvcmd::ReadExitCodeFile(dir.path() + "/none.txt", &untouched));
  tvtest::WriteFile(file, "not a number\r\n");
  EXPECT_TRUE(tvcmd::ReadExitCodeFile(file, &untouched));
  EXPECT_EQ(untouched, 7u);
}

// A job's program, its parameters and its folder reach the system as
// typed: one with a character whose CP932 code is a look-alike's ends the
// command with 50 naming it, before anything is asked of a service; its
// business name is only shown and keeps the look-alike.
TEST(CommandTest, SubmitRefusesLookAlikesInWhatReachesTheSystem) {
  const std::string prog = std::string(std::getenv("TAVO_BIN_DIR")) + "/tvsubmit";
  const std::string wave = u8str(u8"/tmp/wave\u301Cdash.txt");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char8_t* says;
  };
  const Case kCases[] = {
      {{"/WORK:/tmp", "/bin/cat", wave}, 50, u8"(引数3: /tmp/wave\u301Cdash.txt)(終了コード:50)"},
      {{u8str(u8"/WORK:/tmp/\u2016"), "/bin/cat"}, 50, u8"(引数1: "},
      {{"/N", u8str(u8"/tmp/\u2212job")}, 50, u8"(引数2: "},
      {{"/N", "/bin/echo", u8str(u8"\u00A2\u00A3\u00AC\u2014")}, 50, u8"(引数3: "},
      // A business name alone: taken, and the job is found missing.
      {{u8str(u8"/TITLE:\u301C\u2016")}, 9, u8"ジョブが指定されていません。"},
      {{u8str(u8"/T:\u301C")}, 9, u8"ジョブが指定されていません。"},
      // After the job, /T: is the job's own parameter.
      {{"/N", "/bin/echo", u8str(u8"/T:\u301C")}, 50, u8"(引数3: "},
      // The refused argument is shown under the terminal rule: its escape
      // sequence cannot reach the terminal.
      {{"/N", "/bin/echo", u8str(u8"\u301C\x1b[2J\u009b1m")}, 50, u8"(引数3: \u301C^[[2J1m)(終了コード:50)"},
  };
  for (const Case& c : kCases) {
    tvcmdtest::Result r = tvcmdtest::Run(prog, c.args, {"LC_ALL=C.UTF-8"});
    SCOPED_TRACE(c.args.front() + " ... " + c.args.back() + "\n" + r.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.out.find(u8str(c.says)), std::string::npos);
  }
  // The job would get the submitter's environment: a variable so spelled
  // is left out of it by name, and the submission goes on (here to find no
  // job); one with ～ itself is taken.
  tvcmdtest::Result r = tvcmdtest::Run(prog, {"/T:x"}, {"LC_ALL=C.UTF-8", u8str(u8"REPORT_DIR=/tmp/\u301C")});
  EXPECT_EQ(r.status, 9) << r.out;
  EXPECT_EQ(r.err,
            u8str(u8"環境変数の文字コードを変換できないため、ジョブの環境に含めません。(環境変数: REPORT_DIR)\n"));
  r = tvcmdtest::Run(prog, {"/T:x"}, {"LC_ALL=C.UTF-8", u8str(u8"REPORT_DIR=/tmp/\uFF5E")});
  EXPECT_EQ(r.status, 9) << r.out;
}

// The settings commands build their lines with Format: a line longer than
// the first buffer comes out whole.
TEST(CommandTest, FormatKeepsTheWholeText) {
  EXPECT_EQ(tvcmd::Format("%s:%lu", "q", 7UL), "q:7");
  const std::string long_value(3000, 'x');
  EXPECT_EQ(tvcmd::Format("[%s]\r\n", long_value.c_str()), "[" + long_value + "]\r\n");
  EXPECT_EQ(tvcmd::Format("%.4s", long_value.c_str()), "xxxx");
}

TEST(CommandTest, ServerOption) {
  struct Case {
    const char* option;
    std::size_t field;
    bool once_only;
    bool seen_before;
    bool ok;
    const char* server;
  };
  const Case kCases[] = {
      {"/s:host1", 16, true, false, true, "HOST1"},
      {"/S:Host1", 16, false, false, true, "HOST1"},
      {"/s:host1", 16, true, true, false, ""},       // the option twice
      {"/s:host1", 16, false, true, true, "HOST1"},  // twice where the last counts
      {"/s:", 16, true, false, false, ""},           // no name
      {"/s:a/b", 16, true, false, false, ""},        // a path character
      {"/s:aaaaaaaaaaaaaaa", 16, true, false, true, "AAAAAAAAAAAAAAA"},
      {"/s:aaaaaaaaaaaaaaaa", 16, true, false, false, ""},  // no room for the zero
      {"/s:aaaaaaaaaaaaaaaa", 18, true, false, true, "AAAAAAAAAAAAAAAA"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.option) + " field " + std::to_string(c.field));
    bool seen = c.seen_before;
    std::string server;
    EXPECT_EQ(tvcmd::ReadServerOption(c.option, c.field, c.once_only ? &seen : nullptr, &server), c.ok);
    EXPECT_EQ(server, c.server);
    if (c.once_only) {
      EXPECT_TRUE(seen || !c.ok);
    }
  }
}

}  // namespace
