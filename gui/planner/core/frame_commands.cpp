/*
 * Tells which planner commands hide the calendar window while they run; a command not listed, 0
 * included, leaves it alone.
 */
#include "gui/planner/core/frame_commands.h"

namespace planner {

bool HidesCalendarWhileRunning(int command) {
  switch (command) {
    case kCmdSaveCsv:
    case kCmdLoadCsv:
    case kCmdPrint:
    case kCmdRegister:
    case kCmdChange:
    case kCmdSpotChange:
    case kCmdRefer:
    case kCmdCalendar:
    case kCmdEnv:
    case kCmdPrinterSetup:
    case kCmdEventRegister: return true;
    default: return false;
  }
}

}  // namespace planner
