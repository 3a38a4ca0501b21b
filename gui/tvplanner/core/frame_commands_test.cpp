#include "gui/tvplanner/core/frame_commands.h"

#include <gtest/gtest.h>

namespace planner {
namespace {

// The commands that open a dialog or sheet hide the calendar window; the
// list, window and connection commands (and delete, whose dialog is small
// and whose lost connection hides it for good) leave it where it is.
TEST(FrameCommandsTest, WhichCommandsHideTheCalendarWindow) {
  const struct {
    int command;
    bool hides;
  } kCases[] = {
      {kCmdSaveCsv, true},
      {kCmdLoadCsv, true},
      {kCmdPrint, true},
      {kCmdRegister, true},
      {kCmdChange, true},
      {kCmdSpotChange, true},
      {kCmdRefer, true},
      {kCmdCalendar, true},
      {kCmdEnv, true},
      {kCmdPrinterSetup, true},
      {kCmdEventRegister, true},
      {kCmdDelete, false},
      {kCmdConnect, false},
      {kCmdHelp, false},
      {kCmdAllList, false},
      {kCmdDateList, false},
      {kCmdShowCalendar, false},
      {kCmdEventList, false},
      {kCmdTileH, false},
      {kCmdTileV, false},
      {kCmdCascade, false},
      {kCmdEventSwitch, false},
      {kCmdVersion, false},
      {kCmdExit, false},
      {0, false},
  };
  for (const auto& c : kCases) EXPECT_EQ(HidesCalendarWhileRunning(c.command), c.hides) << c.command;
}

// A date list reloaded after its date dropped out of the retention
// period moves to today; within it, it keeps its date.
TEST(FrameCommandsTest, ADateListOutOfTheRetentionPeriodMovesToToday) {
  tm noon{};
  noon.tm_year = 2026 - 1900, noon.tm_mon = 3 - 1, noon.tm_mday = 10, noon.tm_hour = 12, noon.tm_isdst = -1;
  const std::time_t now = std::mktime(&noon);
  auto d = [](unsigned m, unsigned day) { return 2026u << 16 | m << 8 | day; };
  const struct {
    std::uint32_t date;
    int retention;
    std::uint32_t shown;
  } kCases[] = {
      {d(3, 9), 1, d(3, 9)},                             // the oldest day kept
      {d(3, 8), 1, d(3, 10)},                            // dropped out: today
      {d(3, 12), 1, d(3, 12)},                           // a later day
      {d(3, 10), 0, d(3, 10)},                           // no retention: today only
      {d(3, 9), 0, d(3, 10)},   {d(2, 8), 30, d(2, 8)},  // thirty days back: kept
      {d(2, 7), 30, d(3, 10)},                           // one more: today
      {d(2, 28), 30, d(2, 28)},
  };
  EXPECT_EQ(OldestShownDate(30, now), d(2, 8));
  for (const auto& c : kCases)
    EXPECT_EQ(ReloadedListDate(c.date, c.retention, now), c.shown) << std::hex << c.date << " " << c.retention;
}

}  // namespace
}  // namespace planner
