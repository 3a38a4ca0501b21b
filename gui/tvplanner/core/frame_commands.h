// The schedule manager frame's command ids and the rules that go with the
// command itself rather than with a window.
#pragma once

#include <cstdint>
#include <ctime>

namespace planner {

// Command ids of the frame.
enum PlanCommand {
  kCmdSaveCsv = 5000,
  kCmdLoadCsv = 5001,
  kCmdPrint = 5003,
  kCmdRegister = 5004,
  kCmdChange = 5005,
  kCmdSpotChange = 5006,
  kCmdDelete = 5007,
  kCmdRefer = 5008,
  kCmdCalendar = 5009,
  kCmdConnect = 5030,
  kCmdEnv = 5041,
  kCmdHelp = 5050,
  kCmdAllList = 5060,
  kCmdDateList = 5061,
  kCmdShowCalendar = 5070,
  kCmdEventList = 40032,
  kCmdEventRegister = 40035,
  kCmdTileH = 40036,
  kCmdTileV = 40037,
  kCmdCascade = 40041,
  kCmdEventSwitch = 40046,
  kCmdPrinterSetup = 57606,
  kCmdVersion = 57664,
  kCmdHelpKeyword = 57667,
  kCmdExit = 57665,
};

// Commands that open a dialog or sheet over the lists: a visible calendar
// window is hidden while they run and shown again afterwards, so that it
// never stands over what they open.
bool HidesCalendarWhileRunning(int command);

// The oldest date the lists show: today less the retention period of the
// service (local dates, year<<16|month<<8|day).
std::uint32_t OldestShownDate(int retention_days, std::time_t now);
// The date a date list shows when it is reloaded: its own, or today once
// it has dropped out of the retention period.
std::uint32_t ReloadedListDate(std::uint32_t date, int retention_days, std::time_t now);

}  // namespace planner
