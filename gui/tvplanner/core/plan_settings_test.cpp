/*
 * Checks the settings code against real ini files in a temporary folder made for each fixture
 * test. A typical step writes a file, loads a new PlanSettings and compares its fields; the load
 * is repeated after each change because a loaded object does not follow the file. Column widths
 * outlive the object, so their test resets them before and after. The placement and user list
 * checks are pure calculations and need no folder.
 */
#include "gui/tvplanner/core/plan_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace planner {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the template must be a writable array. The
    // slash is added because the loader appends file names directly.
    char tmpl[] = "/tmp/tvpl_settingsXXXXXX";
    dir_ = std::string(::mkdtemp(tmpl)) + "/";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  // Opening the stream truncates the file, so each call replaces the whole content and keys from
  // an earlier call are gone. The temporary stream closes at the end of the statement, before a
  // load can follow.
  void Write(const char* name, const std::string& text) { std::ofstream(dir_ + name) << text; }
  std::string dir_;
};

// The folder exists but is empty, so every value here comes from a default.
TEST_F(SettingsTest, DefaultsWithoutFiles) {
  PlanSettings s = LoadPlanSettings(dir_, "", "tavouser");
  EXPECT_EQ(s.retries, 10);
  EXPECT_EQ(s.job_max, 200);
  EXPECT_EQ(s.default_calendar, "ｶﾚﾝﾀﾞｰ");
  EXPECT_TRUE(s.tool_bar);
  EXPECT_EQ(s.csv_mode, 0);
  EXPECT_EQ(s.Filter().role, 0);
  EXPECT_FALSE(s.TimePriority());
  EXPECT_EQ(s.char_invalid_weekday, 0u);
  EXPECT_EQ(s.char_invalid_holiday, 0x0000FFu);
  EXPECT_EQ(s.mark_invalid_nation, 0x0000FFu);
}

TEST_F(SettingsTest, FilesAndServerSwitch) {
  // Retry=0 shows that a zero in the file is kept and not taken for a missing key. This file stays
  // in place for the rest of the test.
  Write("TAVO.INI", "[Control]\nSERVER_NAME=alpha\n[ENV]\nRetry=0\n");
  // The admin name sits between blanks and empty entries and differs in case from the user, which
  // the list match has to tolerate.
  Write("tvplan.ini",
        "[CONTROL]\nSJobMax=5000\nCSVMODE=1\n[ENV]\nScheduleFilter=1\nScheduleAdmins=,  TavoUser  ,,\n"
        "[TIMEINTERVAL]\nTIMEPRIORITY=on\n");
  PlanSettings s = LoadPlanSettings(dir_, "", "tavouser");
  EXPECT_EQ(s.server, "ALPHA");
  EXPECT_EQ(s.retries, 0);
  EXPECT_EQ(s.job_max, 1000);
  EXPECT_EQ(s.csv_mode, 1);
  EXPECT_TRUE(s.Filter().admin);
  EXPECT_EQ(s.TitleSuffix(), " [全ユーザ表示]");
  EXPECT_TRUE(s.TimePriority());
  // The colours of the days outside the valid range.
  Write("tvplan.ini",
        "[ENV]\nScheduleFilter=1\nCharInvalidWeekday=(1,2,3)\nCharInvalidHoliday=(4,5,6)\nMarkInvalidNation=(7,8,9)\n"
        "[CONTROL]\nSJobMax=5000\nCSVMODE=1\n");
  s = LoadPlanSettings(dir_, "", "tavouser");
  // Red goes in the low byte: 1, 2 and 3 give 0x030201.
  EXPECT_EQ(s.char_invalid_weekday, 0x030201u);
  EXPECT_EQ(s.char_invalid_holiday, 0x060504u);
  EXPECT_EQ(s.mark_invalid_nation, 0x090807u);
  // -SERVER wins and is cut to 16 characters.
  EXPECT_EQ(LoadPlanSettings(dir_, "beta12345678901234567", "x").server, "BETA123456789012");
  // The second tvplan.ini has no ScheduleAdmins, so with the filter on this user is in no list and
  // gets role 1.
  EXPECT_EQ(LoadPlanSettings(dir_, "", "other").TitleSuffix(), " [他ユーザ非表示]");
  Write("tvplan.ini", "[CONTROL]\nSJobMax=50\n[ENV]\nScheduleFilter=2\n");
  s = LoadPlanSettings(dir_, "", "x");
  EXPECT_EQ(s.job_max, 200);
  EXPECT_EQ(s.Filter().role, 0) << "a filter value outside 0..1 counts as 0";
  EXPECT_TRUE(s.WriteBars(false, true));
  // Needs a new load, since WriteBars leaves s.tool_bar as it was.
  EXPECT_FALSE(LoadPlanSettings(dir_, "", "x").tool_bar);
  int x, y, w, h;
  long state;
  // No MainWindow key existed when s was loaded, so the empty text yields no numbers.
  EXPECT_FALSE(s.MainWindow(&x, &y, &w, &h, &state));
  ASSERT_TRUE(s.WriteMainWindow(10, 20, 800, 600, 0x1000000L));
  // Loads again because s still holds the empty text. The state is stored in decimal, as 16777216,
  // and must come back equal.
  EXPECT_TRUE(LoadPlanSettings(dir_, "", "x").MainWindow(&x, &y, &w, &h, &state));
  EXPECT_EQ(w, 800);
  EXPECT_EQ(state, 0x1000000L);
}

TEST_F(SettingsTest, TheCalendarFontKeys) {
  // None unless a face is named.
  PlanSettings s = LoadPlanSettings(dir_, "", "tavouser");
  EXPECT_EQ(s.cal_face, "");
  EXPECT_EQ(s.cal_height + s.cal_width + s.cal_weight + s.cal_italic, 0);
  Write("tvplan.ini",
        "[ENV]\nCalFaceName=Noto Sans Mono CJK JP\nCalHeight=150\nCalWidth=90\nCalWeight=700\nCalItalic=1\n");
  // The font numbers must arrive exactly as written, with no scaling or limits.
  s = LoadPlanSettings(dir_, "", "tavouser");
  EXPECT_EQ(s.cal_face, "Noto Sans Mono CJK JP");
  EXPECT_EQ(s.cal_height, 150);
  EXPECT_EQ(s.cal_width, 90);
  EXPECT_EQ(s.cal_weight, 700);
  EXPECT_EQ(s.cal_italic, 1);
}

TEST_F(SettingsTest, ColumnWidthsReadForFiveColumnsAndWrittenForAll) {
  // Widths are shared by the whole process, so values left by another test would upset the
  // built-in ones expected below.
  ResetColumnWidths();
  Write("tvplan.ini",
        "[Dsplay]\nColumn_1=40\nColumn_3=30\nColumn_4=x\nColumn_5=0\nColumn_8=12\nColumn_11=300\nColumn_14=2\n");
  const PlanSettings s = LoadPlanSettings(dir_, "", "x");
  s.ReadColumnWidths();
  struct Case {
    int column;  // from 0
    int width;
  };
  const Case kCases[] = {
      {0, 20},    // Column_1 is not read
      {2, 30},    // business name
      {3, 16},    // not a number: built-in
      {4, 8},     // 0: built-in
      {7, 12},    // user
      {10, 255},  // held to the largest width
      {13, 10},   // Column_14 is not read
  };
  for (const Case& c : kCases) EXPECT_EQ(ColumnWidth(c.column), c.width) << "column " << c.column;
  // Column 5 is key 6, which is not read from the file but must still be written.
  SetColumnWidth(5, 14);  // a header drag
  ASSERT_TRUE(s.WriteColumnWidths());
  std::ifstream in(dir_ + "tvplan.ini");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file must now hold the widths in use, not its earlier text: Column_1 goes from 40 to 20
  // and Column_11 from 300 to 255.
  for (const char* key : {"Column_1=20", "Column_3=30", "Column_6=14", "Column_11=255", "Column_15=10"})
    EXPECT_NE(text.find(key), std::string::npos) << key << " in\n" << text;
  ResetColumnWidths();
}

// Without a BackInvalid key the invalid days take the system's button
// colours; any value there, even one that does not parse, is the file's.
TEST_F(SettingsTest, InvalidDaysFollowTheSystemOnlyWithoutTheirKey) {
  struct Case {
    const char* ini;
    bool from_system;
    std::uint32_t back_invalid;
  } const kCases[] = {
      {"", true, 0xC0C0C0u},
      {"[ENV]\nBackEffect=(1,2,3)\n", true, 0xC0C0C0u},
      {"[ENV]\nBackInvalid=(10,20,30)\n", false, 0x1E140Au},
      {"[ENV]\nBackInvalid=grey\n", false, 0xC0C0C0u},
  };
  // The "grey" case separates the two results: the key exists, so the system colours are off, yet
  // the colour stays at its initial 0xC0C0C0.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ini);
    Write("tvplan.ini", c.ini);
    const PlanSettings s = LoadPlanSettings(dir_, "", "x");
    EXPECT_EQ(s.invalid_from_system, c.from_system);
    EXPECT_EQ(s.back_invalid, c.back_invalid);
  }
  // The folder is 251 characters with its slash, above the 242 that the loader accepts.
  EXPECT_TRUE(LoadPlanSettings(std::string(250, 'd') + "/", "", "x").invalid_from_system)
      << "a folder too long for the files' names gives every default";
}

TEST(MainWindowPlacement, CentredWithItsLeftEdgeOnEightPixels) {
  struct Case {
    int sw, sh, w, h, left, top;
  } const kCases[] = {
      {1920, 1080, 1100, 700, 408, 190},  // (410 + 4) & ~7
      {1280, 1024, 1100, 700, 88, 162},   // 94 & ~7
      {1024, 768, 1100, 700, -40, 34},    // wider than the screen: left of it
  };
  // The third case checks rounding below zero: -38 plus 4 is -34, and clearing the low bits moves
  // it down to -40.
  for (const Case& c : kCases) {
    int left = 0, top = 0;
    CentredPlacement(c.sw, c.sh, c.w, c.h, &left, &top);
    EXPECT_EQ(left, c.left) << c.sw;
    EXPECT_EQ(top, c.top) << c.sh;
  }
}

TEST(UserList, CommasAndBlanks) {
  EXPECT_TRUE(IsUserInList("ADMIN", ",  admin ,,"));
  EXPECT_FALSE(IsUserInList("ADMIN", ""));
  // One entry is longer than the user's name and the other shorter, so neither kind of partial
  // match may count.
  EXPECT_FALSE(IsUserInList("ADMIN", "administrator, adm"));
}

}  // namespace
}  // namespace planner
