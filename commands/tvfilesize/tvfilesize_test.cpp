// tvfilesize run as a program on files of the test's own folder.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "tests/support/machine_root.h"

namespace {

using tvcmdtest::U8;

class TvfilesizeTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    tvtest::WriteFile(tmp() + "/empty", "");
    tvtest::WriteFile(tmp() + "/ten", "0123456789");
    // More bytes than an exit status can hold: 300 - 256 = 44 is the status, while /o still prints
    // 300.
    tvtest::WriteFile(tmp() + "/big", std::string(300, 'x'));
    ::mkdir((tmp() + "/dir").c_str(), 0755);
  }
  std::string Program() const { return BinDir() + "/tvfilesize"; }
  // The program prints its argv[0] in the usage line, so this matches only when it is started by
  // the same path.
  std::string UsageLine() const { return U8(u8"\n使用方法 : ") + Program() + U8(u8" [/c] [/s] ファイル名\n\n"); }
};

TEST_F(TvfilesizeTest, ResultsByFileAndMode) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // a word starting with '@' is a file of the folder
    // With /s a missing file yields 0xFFFFFFFF: /o prints 4294967295 and the status is its low
    // byte, 255.
    int status;
    const char* out;
  };
  const Case kCases[] = {
      {"empty /c", {"/c", "@empty"}, 0, ""},
      {"empty /s", {"/s", "@empty"}, 0, ""},
      {"ten bytes /c", {"/c", "@ten"}, 1, ""},
      {"ten bytes /s", {"/s", "@ten"}, 10, ""},
      {"missing /c", {"/c", "@missing"}, 255, ""},
      {"missing /s is -1", {"/o", "/s", "@missing"}, 255, "4294967295\n"},
      {"no option acts as /c", {"@ten"}, 1, ""},
      {"/o /s prints the size", {"/o", "/s", "@ten"}, 10, "10\n"},
      {"/o /o /c", {"/o", "/o", "/c", "@ten"}, 1, "1\n"},
      {"options in any case", {"/O", "/S", "@ten"}, 10, "10\n"},
      {"300 bytes keep the low byte of the status", {"/o", "/s", "@big"}, 44, "300\n"},
      {"a folder is a file of size 0", {"/o", "/s", "@dir"}, 0, "0\n"},
      {"a missing file with /o /c", {"/o", "@missing"}, 255, "255\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    // Nothing creates "@missing", so its path leads to no file.
    for (const auto& a : c.args) args.push_back(a[0] == '@' ? tmp() + "/" + a.substr(1) : a);
    auto r = tvcmdtest::Run(Program(), args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(TvfilesizeTest, ParameterErrorsPrintTheUsageOnStandardErrorAndEndWithZero) {
  // /o counts only before the mode, a second mode is refused even if it repeats the first, and /h
  // asks for help only as the first word. Exactly one file name must follow the options.
  const std::vector<std::vector<std::string>> kCases = {
      {},
      {"/c", "/s", "@ten"},
      {"/s", "/c", "@ten"},
      {"/c", "/c", "@ten"},
      {"/x", "@ten"},
      {"/c", "/h"},
      {"/c"},
      {"@ten", "@empty"},
      {"/c", "@ten", "/o"},
      {"/c", "/o", "@ten"},
      {"/s", "/O", "/o", "@ten"},
  };
  for (const auto& c : kCases) {
    // Keeps the short "@" form of the words, so that a failure names the row without the folder's
    // path.
    std::string shown;
    std::vector<std::string> args;
    for (const auto& a : c) {
      args.push_back(a[0] == '@' ? tmp() + "/" + a.substr(1) : a);
      shown += a + " ";
    }
    SCOPED_TRACE(shown);
    auto r = tvcmdtest::Run(Program(), args);
    // An empty file also ends with 0 under /c and /s, so only the usage line on standard error
    // tells an error from that result.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, UsageLine());
  }
  EXPECT_EQ(tvtest::ReadFile(tmp() + "/ten"), "0123456789") << "nothing changed";
}

TEST_F(TvfilesizeTest, HelpAsTheFirstArgument) {
  for (const char* h : {"/h", "/H", "/?"}) {
    SCOPED_TRACE(h);
    // Help is answered before the words are counted or parsed, so the extra word causes no usage
    // error.
    auto r = tvcmdtest::Run(Program(), {h, "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The help opens with the same line as a parameter error, but on standard output.
    EXPECT_EQ(r.out.rfind(UsageLine(), 0), 0u);
    EXPECT_NE(r.out.find(U8(u8"             ファイルサイズの取得ができないとき ･･･ 255\n")), std::string::npos);
    EXPECT_NE(r.out.find(U8(u8"ファイルが存在しないときは、-1L を返します。\n\n")), std::string::npos);
    EXPECT_TRUE(r.out.ends_with(U8(u8"  パラメータエラーについては、0 を返します。\n\n")));
  }
}

}  // namespace
