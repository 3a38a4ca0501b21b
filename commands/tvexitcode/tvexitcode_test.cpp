/*
 * Runs the built tvexitcode program and checks its exit status, its standard output and whether
 * the exit-code file is still there afterwards. One table drives the first test, whose loop sets
 * up the file afresh for each row; the second test covers the help text.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "tests/support/machine_root.h"

namespace {

using tvcmdtest::U8;

const std::string kOptionError = U8(u8"オプションの指定が違います。(エラーコード:20000001)\n");
const std::string kUnreadable = U8(u8"終了コード保存ファイルを読込できませんでした。(エラーコード:20000013)\n");

struct Case {
  const char* name;
  const char* content;            // of the exit-code file F; null: no file
  std::vector<std::string> args;  // "F" stands for the file's path
  // Code files hold hexadecimal, so "1f" gives 1 * 16 + 15 = 31.
  int status;
  std::string out;
  // Also false for rows that never had a file.
  bool file_left;
};

class TvexitcodeTest : public tvtest::MachineRootTest {};

TEST_F(TvexitcodeTest, CodesFilesAndOptions) {
  const Case kCases[] = {
      {"file's code, file deleted", "1f\r\n", {"F"}, 31, "", false},
      {"/U keeps the file", "1f\r\n", {"/U", "F"}, 31, "", true},
      {"/undelete in any case", "1f\r\n", {"/undelete", "F"}, 31, "", true},
      {"empty file keeps /CODE:", "", {"/CODE:7", "F"}, 7, "", false},
      {"/C:0x10 without a file", nullptr, {"/C:0x10"}, 16, "", false},
      {"last /CODE: counts", nullptr, {"/CODE:5", "/code:9"}, 9, "", false},
      {"no such file", nullptr, {"F", "ignored", "/X"}, 0x13, kUnreadable, false},
      // A file name of one level in the root is a file, not an option.
      {"no such file in the root", nullptr, {"/no-such-exitcode.txt"}, 0x13, kUnreadable, false},
      {"unknown option", nullptr, {"/UN", "F"}, 1, kOptionError, false},
      {"/U with a value", nullptr, {"/U:1"}, 1, kOptionError, false},
      {"/CODE: without digits", nullptr, {"/CODE:x"}, 1, kOptionError, false},
      {"/CODE: too long", nullptr, {"/CODE:12345678901"}, 1, kOptionError, false},
      {"large code keeps its low byte", "c0000005\r\n", {"F"}, 5, "", false},
      {"words after the file are ignored", "3\r\n", {"F", "/BAD"}, 3, "", false},
      {"no argument", nullptr, {}, 255, "", false},
  };
  // All rows share this path, and the /U rows leave the file behind, so it must be unlinked before
  // each run.
  const std::string file = tmp() + "/code.txt";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(file.c_str());
    // An empty string still creates a file, which the row with /CODE:7 relies on; only null leaves
    // none.
    if (c.content != nullptr) tvtest::WriteFile(file, c.content);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(a == "F" ? file : a);
    auto r = tvcmdtest::Run(BinDir() + "/tvexitcode", args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(::access(file.c_str(), F_OK) == 0, c.file_left);
  }
}

// "/???" as batch files have it, and "/?" and "--help" as every other
// command takes them.
TEST_F(TvexitcodeTest, UsageForThreeQuestionMarksOneAndHelp) {
  for (const char* help : {"/???", "/?", "--help"}) {
    auto r = tvcmdtest::Run(BinDir() + "/tvexitcode", {help});
    // The low byte of the value noted here is 0, which a caller would take for success; 255 is
    // expected instead.
    EXPECT_EQ(r.status, 255) << help;  // 0x60000000
    // Searching backwards from position 0 can match only there, so this is a prefix test.
    EXPECT_EQ(r.out.rfind(U8(u8"\n使用方法：TVEXITCODE.EXE [ｵﾌﾟｼｮﾝ] [終了ｺｰﾄﾞﾌｧｲﾙ名]\n\n"), 0), 0u) << help;
    EXPECT_NE(r.out.find(U8(u8"　　○ｵﾌﾟｼｮﾝ指定は最初の１文字のみでも可能です。\n")), std::string::npos);
  }
}

}  // namespace
