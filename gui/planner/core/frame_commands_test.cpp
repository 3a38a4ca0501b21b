#include "gui/planner/core/frame_commands.h"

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

}  // namespace
}  // namespace planner
