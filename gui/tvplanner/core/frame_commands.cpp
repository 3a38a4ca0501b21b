/*
 * Decides which commands hide the calendar and which date a reloaded list shows, using local dates
 * packed so that a later day is a larger number.
 */
#include "gui/tvplanner/core/frame_commands.h"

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

namespace {

std::uint32_t LocalDate(std::time_t t) {
  tm d{};
  localtime_r(&t, &d);
  return std::uint32_t(d.tm_year + 1900) << 16 | std::uint32_t(d.tm_mon + 1) << 8 | std::uint32_t(d.tm_mday);
}

}  // namespace

std::uint32_t OldestShownDate(int retention_days, std::time_t now) {
  // 30 days back from noon on 2026/03/10 gives 2026/02/08.
  return LocalDate(now - std::time_t(retention_days) * 86400);
}

std::uint32_t ReloadedListDate(std::uint32_t date, int retention_days, std::time_t now) {
  // The oldest date itself is still kept.
  return date < OldestShownDate(retention_days, now) ? LocalDate(now) : date;
}

}  // namespace planner
