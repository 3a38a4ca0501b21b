#include "commands/common/command.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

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
  const Case kCases[] = {{"/Q:A", true},          {"/NOWAIT", true},    {"/CODE:/tmp/x", true},
                         {"/", true},             {"/bin/echo", false}, {"/tmp/code.txt", false},
                         {"job", false},          {"", false},          {"/W:C:\\t", true}};
  for (const Case& c : kCases) EXPECT_EQ(tvcmd::IsOptionWord(c.word), c.option) << c.word;
}

TEST(CommandTest, ExitStatusKeepsFailuresVisible) {
  struct Case {
    std::uint32_t code;
    int status;
  };
  const Case kCases[] = {{0, 0},          {3, 3},          {255, 255},        {256, 255},
                         {0x60000000, 255}, {0x20000001, 1}, {0x20000012, 0x12}, {0x6000000C, 12},
                         {0xFFFFFFFD, 0xFD}};
  for (const Case& c : kCases) EXPECT_EQ(tvcmd::ProcessExitStatus(c.code), c.status) << c.code;
}

}  // namespace
