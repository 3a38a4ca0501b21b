/*
 * Runs tvvbexit and tvtaskexit as real programs and compares exit status, output and, for
 * tvvbexit, whether the input file is still there. The tvvbexit cases go through one table, each
 * starting from a fresh file or none, and a second test repeats the keep and delete paths with a
 * Japanese file name. The tvtaskexit cases need no file, as the number comes from the argument.
 * Both programs report errors on standard output, which is why successful runs must leave it
 * empty.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "tests/support/machine_root.h"

namespace {

using tvcmdtest::U8;

class TvvbexitTest : public tvtest::MachineRootTest {};

TEST_F(TvvbexitTest, NumbersFilesAndOptions) {
  struct Case {
    const char* name;
    const char* content;            // null: no file
    std::vector<std::string> args;  // "F" is the file's path
    int status;
    std::string out;
    bool file_left;
  };
  const std::string kNoFile = U8(u8"パラメータの指定が誤っています。(終了コード:50 詳細コード:0)\n");
  const std::string kMissing = U8(u8"ファイルまたはフォルダがありません。(終了コード:62 詳細コード:2)\n");
  // -3 ends as 253, which is 256 - 3. A file with only blanks counts as not yet written and is
  // kept, while "abc" has content and is deleted although it gives 0. The "\xff" literal is split
  // because a hex escape would otherwise take in the digits after it.
  const Case kCases[] = {
      {"blanks and a negative number", "  -3", {"F"}, 253, "", false},
      {"/u keeps the file", "  -3", {"/u", "F"}, 253, "", true},
      {"/U in capitals", "7\r\n", {"/U", "F"}, 7, "", true},
      {"/u after the file is ignored", "7\r\n", {"F", "/u"}, 7, "", false},
      {"only blanks: 0, file kept", "   ", {"F"}, 0, "", true},
      {"empty file: 0, file kept", "", {"F"}, 0, "", true},
      {"0xFF byte: 0, file kept",
       "\xff"
       "12",
       {"F"},
       0,
       "",
       true},
      {"no number: 0, file deleted", "abc", {"F"}, 0, "", false},
      {"no file name", nullptr, {"/u"}, 50, kNoFile, false},
      {"no argument", nullptr, {}, 50, kNoFile, false},
      {"file missing", nullptr, {"F"}, 62, kMissing, false},
  };
  const std::string file = tmp() + "/vb.txt";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(file.c_str());
    // The path was cleared just before, so a file kept by the previous case cannot reach this one.
    if (c.content != nullptr) tvtest::WriteFile(file, c.content);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(a == "F" ? file : a);
    auto r = tvcmdtest::Run(BinDir() + "/tvvbexit", args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(::access(file.c_str(), F_OK) == 0, c.file_left);
  }
  auto r = tvcmdtest::Run(BinDir() + "/tvvbexit", {"/?"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out.rfind(U8(u8"指定のファイルの内容を終了コードとして終了します\n使い方：tvvbexit [オプション] ファイル名\n"),
                  0),
      0u);
}

// A file named in Japanese, as a user types its name: read and deleted (or
// kept) under the name the system gives it.
TEST_F(TvvbexitTest, AFileWithAJapaneseName) {
  const std::string file = tmp() + "/" + U8(u8"終了コード.txt");
  const struct {
    std::vector<std::string> args;
    bool file_left;
  } cases[] = {{{"/u", file}, true}, {{file}, false}};
  // Written anew on each pass, so the second does not depend on what the first left.
  for (const auto& c : cases) {
    tvtest::WriteFile(file, "12\r\n");
    auto r = tvcmdtest::Run(BinDir() + "/tvvbexit", c.args);
    EXPECT_EQ(r.status, 12) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(::access(file.c_str(), F_OK) == 0, c.file_left);
  }
}

TEST_F(TvvbexitTest, TaskExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Only the first argument counts, and reading stops at the first character that is not a digit.
  // 256 gives 255, not the 0 its low byte alone would give.
  const Case kCases[] = {
      {{"0x1F"}, 31}, {{"1Fh"}, 31},   {{"31"}, 31},    {{"0X1f"}, 31}, {{"1fH"}, 31},
      {{"abc"}, 0},   {{"5", "7"}, 5}, {{"12abc"}, 12}, {{"256"}, 255}, {{"0x"}, 0},
  };
  for (const Case& c : kCases) {
    auto r = tvcmdtest::Run(BinDir() + "/tvtaskexit", c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  // Kept out of the table because the loop labels its failures with args[0].
  auto r = tvcmdtest::Run(BinDir() + "/tvtaskexit", {});
  EXPECT_EQ(r.status, 50);
  EXPECT_EQ(r.out, U8(u8"パラメータの指定が誤っています。(終了コード:50 詳細コード:0)\n"));
  r = tvcmdtest::Run(BinDir() + "/tvtaskexit", {"/?"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, U8(u8"指定した終了コードで終了します\n使い方：tvtaskexit 終了コード\n"
                      u8"　終了コード：このコマンドの終了コードを指定します\n"
                      u8"　　　　　　　最初に0xか最後にhがあったら16進数とみなします\n"));
}

}  // namespace
