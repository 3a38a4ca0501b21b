#include "platform/gui/settings_binder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/ini/ini.h"

namespace platform::gui {
namespace {

class SettingsBinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/settings_binder_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string File(const std::string& name, const std::string& text) const {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::string dir_;
};

// What the programs' own readers took from a key (a buffer of room + 1
// bytes, GetPrivateProfileInt, or atoi of a value that is there) is what the
// binder reads from files as they wrote them.
TEST_F(SettingsBinderTest, ReadsWhatTheFilesHoldAsTheProgramsReadThem) {
  const std::string path = File("watch.ini",
                                "[ENV]\r\nName=abcdefghij\r\nKana=\x83\x65\x83\x58\x83\x67\r\nHex=0x10\r\n"
                                "Mixed=12ab\r\nMinus= -3\r\nEmpty=\r\nPadded=  7\r\n");
  const SettingsBinder b(path);
  const struct {
    const char* key;
    std::size_t room;
    std::string text;
  } texts[] = {
      {"Name", 255, "abcdefghij"}, {"Name", 4, "abcd"}, {"Kana", 3, "\x83\x65"},  // never half a double-byte character
      {"Missing", 10, "def"},      {"Empty", 10, ""},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.key);
    EXPECT_EQ(b.Text("ENV", t.key, "def  ", t.room), t.text);
    // The old readers: GetPrivateProfileString into room + 1 bytes.
    std::string buf(t.room + 1, '\0');
    platform::GetPrivateProfileString("ENV", t.key, "def  ", buf.data(), DWORD(buf.size()), path.c_str());
    EXPECT_EQ(std::string(buf.c_str()), t.text);
  }
  const struct {
    const char* key;
    std::uint32_t number;
    int decimal;
  } numbers[] = {
      {"Hex", 16, 0},  {"Mixed", 12, 12}, {"Minus", 0xFFFFFFFDu, -3},
      {"Empty", 5, 5}, {"Padded", 7, 7},  {"Missing", 5, 5},
  };
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.key);
    EXPECT_EQ(b.Number("ENV", n.key, 5), n.number);
    EXPECT_EQ(b.Number("ENV", n.key, 5), platform::GetPrivateProfileInt("ENV", n.key, 5, path.c_str()));
    EXPECT_EQ(b.Decimal("ENV", n.key, 5), n.decimal);
  }
  EXPECT_TRUE(b.Flag("ENV", "Mixed", false));
  EXPECT_FALSE(b.Flag("ENV", "Empty", false));
  EXPECT_TRUE(b.Flag("ENV", "Missing", true));
  EXPECT_EQ(SettingsBinder(dir_ + "/none.ini").Text("ENV", "Name", "x", 10), "x");
}

// The binder writes the bytes the programs' own writers wrote (a key at a
// time through WritePrivateProfileString, numbers by "%ld" or
// std::to_string, switches as 1 and 0), whether key by key or several in
// one update, and what it wrote reads back the same.
TEST_F(SettingsBinderTest, WritesTheBytesTheOldWritersWrote) {
  const std::string before = "; kept\r\n[ENV]\r\nToolBar=0\r\nOther=x\r\n[Window]\r\nWndLeft=1\r\n";
  const std::string old_path = File("old.ini", before), one_path = File("one.ini", before),
                    all_path = File("all.ini", before);
  char number[32];
  std::snprintf(number, sizeof number, "%ld", -120L);
  platform::WritePrivateProfileString("ENV", "ToolBar", "1", old_path.c_str());
  platform::WritePrivateProfileString("Window", "WndLeft", number, old_path.c_str());
  platform::WritePrivateProfileString("Window", "WndTop", std::to_string(4000000000LL).c_str(), old_path.c_str());
  platform::WritePrivateProfileString("New", "Name", "\x83\x65\x83\x58 a", old_path.c_str());

  const SettingsBinder one(one_path);
  EXPECT_TRUE(one.PutFlag("ENV", "ToolBar", true));
  EXPECT_TRUE(one.Put("Window", "WndLeft", -120LL));
  EXPECT_TRUE(one.Put("Window", "WndTop", 4000000000LL));
  EXPECT_TRUE(one.Put("New", "Name", "\x83\x65\x83\x58 a"));
  const SettingsBinder all(all_path);
  EXPECT_TRUE(all.PutAll({{"ENV", "ToolBar", "1"},
                          {"Window", "WndLeft", "-120"},
                          {"Window", "WndTop", "4000000000"},
                          {"New", "Name", "\x83\x65\x83\x58 a"}}));
  const std::string old_text = Slurp(old_path);
  EXPECT_EQ(Slurp(one_path), old_text);
  EXPECT_EQ(Slurp(all_path), old_text);
  EXPECT_NE(old_text.find("; kept"), std::string::npos);

  EXPECT_TRUE(one.Flag("ENV", "ToolBar", false));
  EXPECT_EQ(one.Int("Window", "WndLeft", 0), -120);
  EXPECT_EQ(one.Text("New", "Name", "", 255), "\x83\x65\x83\x58 a");
  EXPECT_EQ(one.Text("ENV", "Other", "", 255), "x");
}

TEST_F(SettingsBinderTest, AFileThatCannotBeWrittenIsReported) {
  const SettingsBinder b(dir_ + "/no/such/folder/x.ini");
  EXPECT_FALSE(b.Put("ENV", "A", 1LL));
  EXPECT_FALSE(b.PutAll({{"ENV", "A", "1"}}));
}

}  // namespace
}  // namespace platform::gui
