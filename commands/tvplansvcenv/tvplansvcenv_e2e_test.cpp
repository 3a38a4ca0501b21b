// tvplansvcenv against a real instance: the settings shown, each kind
// changed and read back through the client library, out-of-range values
// leaving the record alone, and a user without the change right refused.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "libs/TAVO/tavo.h"
#include "tests/support/instance.h"

namespace {

using tvcmdtest::U8;

class TvplansvcenvE2eTest : public tvtest::InstanceTest {
 protected:
  tvcmdtest::Result Command(const std::vector<std::string>& args) {
    return tvcmdtest::Run(instance().install() + "/tvplansvcenv", args, instance().Environment());
  }
  TAV_PLANSVC_CONFIG Config() {
    instance().Activate();
    TAV_PLANSVC_CONFIG c{};
    EXPECT_EQ(TavoGetPlansvcInfo(".", &c), 0u);
    return c;
  }
};

TEST_F(TvplansvcenvE2eTest, ShowsChangesAndReadsBack) {
  // The power-calendar word shares the record; no change may touch it.
  TAV_PLANSVC_CONFIG start = Config();
  start.wPowerCheck = 1;
  ASSERT_EQ(TavoSetPlansvcInfo(".", &start), 0u);
  const TAV_PLANSVC_CONFIG first = Config();
  ASSERT_EQ(first.wPowerCheck, 1u);
  tvcmdtest::Result r = Command({});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind(U8(u8"スケジュール保存期間：") + std::to_string(first.wSavePeriod) + U8(u8"日\n"), 0), 0u)
      << r.out;

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char8_t* shown;  // the whole display after the change
    TAVO_WORD days;
    TAVO_DWORD notice;
    int hour, minute;  // -1: not checked
  };
  const Case kCases[] = {
      {"expire", {"EXPIRE", "10"}, nullptr, 10, 0, -1, -1},
      {"notify both", {"notify", "s", "F"}, nullptr, 10, 0x3, -1, -1},
      {"ntime start and a time",
       {"ntime", "start", "08:30"},
       u8"スケジュール保存期間：10日\n投入通知：S(成功通知)\n　　　　　F(失敗通知)\n"
       u8"積残ジョブ通知タイミング：サービス起動時通知\n　　　　　　　　　　　　　指定時間(08:30)\n",
       10,
       0x30007,
       8,
       30},
      {"notify failure alone", {"notify", "f"}, nullptr, 10, 0x30006, 8, 30},
      {"ntime a time alone",
       {"ntime", "7:05"},
       u8"スケジュール保存期間：10日\n投入通知：F(失敗通知)\n積残ジョブ通知タイミング：指定時間(07:05)\n",
       10,
       0x20006,
       7,
       5},
      {"notify alone turns both off", {"notify"}, nullptr, 10, 0x20004, 7, 5},
      {"ntime alone sets no notice", {"ntime"}, u8"スケジュール保存期間：10日\n", 10, 0, -1, -1},
      {"expire 0", {"expire", "0", "ignored"}, u8"スケジュール保存期間：0日\n", 0, 0, -1, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    r = Command(c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    if (c.shown != nullptr) {
      EXPECT_EQ(r.out, U8(c.shown));
    }
    TAV_PLANSVC_CONFIG now = Config();
    EXPECT_EQ(now.wSavePeriod, c.days);
    EXPECT_EQ(now.dwNotice & 0x30007u, c.notice);
    EXPECT_EQ(now.wPowerCheck, first.wPowerCheck) << "left alone";
    if (c.hour >= 0) {
      EXPECT_EQ(now.bHour, c.hour);
      EXPECT_EQ(now.bMinute, c.minute);
    }
  }

  // Out-of-range values end with 50 and write nothing.
  ASSERT_EQ(Command({"ntime", "start", "08:30"}).status, 0);
  ASSERT_EQ(Command({"expire", "4"}).status, 0);
  const TAV_PLANSVC_CONFIG before = Config();
  const std::vector<std::string> kBad[] = {
      {"expire", "11"},
      {"expire"},
      {"expire", "-1"},
      {"ntime", "24:00"},
      {"ntime", "start", "08:60"},
      {"ntime", "08:30", "x:1"},
      {"notify", "s", "start"},
  };
  for (const auto& b : kBad) {
    r = Command(b);
    EXPECT_EQ(r.status, 50) << b[0] << "\n" << r.out;
  }
  const TAV_PLANSVC_CONFIG after = Config();
  EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0) << "nothing changed";
}

TEST_F(TvplansvcenvE2eTest, UserWithoutTheChangeRightIsRefused) {
  // Use and schedule rights (the schedule service serves no one without
  // the latter), but not the control right a change needs.
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x7));
  const TAV_PLANSVC_CONFIG before = Config();
  std::string out;
  EXPECT_EQ(instance().RunProgram({"tvplansvcenv"}, &out, "tavouser"), 0) << out;
  EXPECT_NE(out.find(U8(u8"スケジュール保存期間：")), std::string::npos) << out;
  EXPECT_EQ(instance().RunProgram({"tvplansvcenv", "expire", "9"}, &out, "tavouser"), 66) << out;
  const TAV_PLANSVC_CONFIG after = Config();
  EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0) << "nothing changed";
}

}  // namespace
