/*
 * Checks the settings against real INI files in a temporary folder: defaults, limits, user roles
 * and values written back. SetUp makes a new folder for each SettingsTest and TearDown removes it,
 * so the tests share no files.
 */
#include "planner/core/plan_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace planner {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvpl_settingsXXXXXX";
    // The loader appends file names straight to the folder, so the closing slash is needed.
    dir_ = std::string(::mkdtemp(tmpl)) + "/";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  // Opening the stream truncates the file, so a second Write replaces the earlier keys. The
  // temporary stream closes at the end of the statement, before a load reads the file.
  void Write(const char* name, const std::string& text) { std::ofstream(dir_ + name) << text; }
  std::string dir_;
};

TEST_F(SettingsTest, DefaultsWithoutFiles) {
  PlanSettings s = LoadPlanSettings(dir_, "", "tavouser");
  EXPECT_EQ(s.retries, 10);
  EXPECT_EQ(s.job_max, 200);
  EXPECT_EQ(s.default_calendar, "ｶﾚﾝﾀﾞｰ");
  EXPECT_TRUE(s.tool_bar);
  EXPECT_EQ(s.csv_mode, 0);
  EXPECT_EQ(s.Filter().role, 0);
  EXPECT_FALSE(s.TimePriority());
}

TEST_F(SettingsTest, FilesAndServerSwitch) {
  Write("TAVO.INI", "[Control]\nSERVER_NAME=alpha\n[ENV]\nRetry=0\n");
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
  // -SERVER wins and is cut to 16 characters.
  EXPECT_EQ(LoadPlanSettings(dir_, "beta12345678901234567", "x").server, "BETA123456789012");
  EXPECT_EQ(LoadPlanSettings(dir_, "", "other").TitleSuffix(), " [他ユーザ非表示]");
  Write("tvplan.ini", "[CONTROL]\nSJobMax=50\n[ENV]\nScheduleFilter=2\n");
  s = LoadPlanSettings(dir_, "", "x");
  EXPECT_EQ(s.job_max, 200);
  EXPECT_EQ(s.Filter().role, 0) << "a filter value outside 0..1 counts as 0";
  // The writer leaves s as it was, so the next check loads the file again.
  EXPECT_TRUE(s.WriteBars(false, true));
  EXPECT_FALSE(LoadPlanSettings(dir_, "", "x").tool_bar);
  int x, y, w, h;
  long state;
  // No MainWindow key has been written yet, so the empty text yields no numbers.
  EXPECT_FALSE(s.MainWindow(&x, &y, &w, &h, &state));
  ASSERT_TRUE(s.WriteMainWindow(10, 20, 800, 600, 0x1000000L));
  EXPECT_TRUE(LoadPlanSettings(dir_, "", "x").MainWindow(&x, &y, &w, &h, &state));
  EXPECT_EQ(w, 800);
  EXPECT_EQ(state, 0x1000000L);
}

TEST(UserList, CommasAndBlanks) {
  EXPECT_TRUE(IsUserInList("ADMIN", ",  admin ,,"));
  EXPECT_FALSE(IsUserInList("ADMIN", ""));
  // Neither a longer name nor a prefix counts as a match.
  EXPECT_FALSE(IsUserInList("ADMIN", "administrator, adm"));
}

}  // namespace
}  // namespace planner
