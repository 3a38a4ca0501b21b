#include "gui/tvdesigner/core/find_params.h"

#include <gtest/gtest.h>

namespace designer {
namespace {

TEST(FindParamsTest, TheSearchIsBuiltAndReadBack) {
  FindForm f;
  f.count = true;
  f.ignoreCase = true;
  f.text = "error";
  f.file = "/var/log/a.log";
  std::string p;
  ASSERT_EQ(BuildFindParameters(f, &p), 0);
  EXPECT_EQ(p, "/C /I \"error\" /var/log/a.log");
  FindForm back = FindFormFromParameters(p);
  EXPECT_TRUE(back.count);
  EXPECT_TRUE(back.ignoreCase);
  EXPECT_FALSE(back.notMatching);
  EXPECT_EQ(back.text, "error");
  EXPECT_EQ(back.file, "/var/log/a.log");
  f.file = "/var/log/my app.log";
  ASSERT_EQ(BuildFindParameters(f, &p), 0);
  EXPECT_EQ(FindFormFromParameters(p).file, "/var/log/my app.log") << "a file with a blank travels quoted";
  struct Case {
    const char* what;
    std::string text, file;
    int message;
  };
  const Case kCases[] = {
      {"no text", "", "x", 73}, {"no file", "x", "", 74}, {"too long", "t", std::string(260, 'f'), 75}};
  for (const Case& c : kCases) {
    FindForm g;
    g.text = c.text;
    g.file = c.file;
    EXPECT_EQ(BuildFindParameters(g, &p), c.message) << c.what;
  }
}

// A search text the dialog can take (64 bytes) is read back whatever its
// double quotes added to the stored text; one longer than that is not.
TEST(FindParamsTest, ASearchTextOfEveryLengthTheFieldTakesIsReadBack) {
  struct Case {
    const char* what;
    std::string text;
    bool readBack;
  };
  const Case kCases[] = {
      {"64 plain bytes", std::string(64, 'a'), true},
      {"32 double-byte characters",
       [] {
         std::string t;
         for (int i = 0; i < 32; ++i) t += "\x8a\xbf";
         return t;
       }(),
       true},
      {"half of it double quotes",
       [] {
         std::string t;
         for (int i = 0; i < 32; ++i) t += "a\"";
         return t;
       }(),
       true},
      {"all of it double quotes", std::string(64, '"'), true},
      {"ending in a backslash", std::string(63, '"') + "\\", true},
      {"65 bytes", std::string(65, 'a'), false},
  };
  for (const Case& c : kCases) {
    FindForm f;
    f.text = c.text;
    f.file = "/var/log/a.log";
    std::string p;
    ASSERT_EQ(BuildFindParameters(f, &p), 0) << c.what;
    FindForm back = FindFormFromParameters(p);
    EXPECT_EQ(back.text, c.readBack ? c.text : std::string()) << c.what;
    EXPECT_EQ(back.file, "/var/log/a.log") << c.what;
  }
}

}  // namespace
}  // namespace designer

namespace designer {
namespace {

// The search's parameter text at its edges: every option, a quote inside
// the text, an unquoted text, the last of several file words, and the
// length the command line may take (three per option, the quoted text,
// a blank and the file).
TEST(FindParamsTest, EdgesOfTheSearchText) {
  FindForm all;
  all.notMatching = all.count = all.lineNumbers = all.ignoreCase = true;
  all.text = "say \"hi\"";
  all.file = "a.txt";
  std::string p;
  ASSERT_EQ(BuildFindParameters(all, &p), 0);
  EXPECT_EQ(p, "/V /C /N /I \"say \\\"hi\\\"\" a.txt");
  EXPECT_EQ(FindFormFromParameters(p).text, "say \"hi\"");
  struct Read {
    const char* what;
    const char* para;
    const char* text;
    const char* file;
  };
  const Read kReads[] = {
      {"unquoted text", "abc a.txt", "", "a.txt"},
      {"the last file word wins", "\"abc\" one two", "abc", "two"},
      {"quoted file", "\"abc\" \"my file\"", "abc", "my file"},
      {"options in any case", "/v /c \"abc\" f", "abc", "f"},
  };
  for (const Read& r : kReads) {
    FindForm f = FindFormFromParameters(r.para);
    EXPECT_EQ(f.text, r.text) << r.what;
    EXPECT_EQ(f.file, r.file) << r.what;
  }
  EXPECT_TRUE(FindFormFromParameters("/v /c \"abc\" f").notMatching);
  FindForm longest = all;
  longest.text = std::string(64, 't');
  longest.file = std::string(180, 'f');
  EXPECT_EQ(BuildFindParameters(longest, &p), 75) << "12 + 66 + 1 + 180 = 259";
  longest.file = std::string(176, 'f');
  EXPECT_EQ(BuildFindParameters(longest, &p), 0) << "12 + 66 + 1 + 176 = 255";
}

}  // namespace
}  // namespace designer
