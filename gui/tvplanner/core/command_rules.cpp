#include "gui/tvplanner/core/command_rules.h"

namespace planner {
namespace {

// Change, temporary change, delete and reference by what is selected.
bool SelectionAllows(int id, const PlanCommandState& s) {
  // The event-start window: with an event start chosen.
  if (s.event_window_active) return s.event_starts_selected > 0;
  if (!s.list_active || s.selected.empty()) return false;  // register only
  if (s.selected.size() > 1) {
    // Several rows: delete only, in the list of all registrations, when
    // one of them has not run.
    if (id != kCmdDelete || s.date_list) return false;
    for (const auto& r : s.selected)
      if (!r.ran) return true;
    return false;
  }
  // One row: change and delete in the list of all registrations, the
  // temporary change in a date list, reference in both; another user's
  // entry is not changed, deleted or changed for once.
  const bool other = s.selected[0].other_user;
  switch (id) {
    case kCmdRefer: return true;
    case kCmdSpotChange: return s.date_list && !other;
    default: return !s.date_list && !other;
  }
}

}  // namespace

bool PlanCommandEnabled(int id, const PlanCommandState& s) {
  const bool on = s.connected;
  switch (id) {
    case kCmdConnect: return !on;
    case kCmdExit:
    case kCmdHelp:
    case kCmdHelpKeyword:
    case kCmdVersion: return true;
    case kCmdShowCalendar: return on && !s.calendar_shown;
    case kCmdPrint:
    case kCmdPrinterSetup: return on && !s.event_window_active;
    case kCmdEventSwitch: return on && s.event_window_active;
    case kCmdChange:
    case kCmdSpotChange:
    case kCmdDelete:
    case kCmdRefer: return on && SelectionAllows(id, s);
    default: return on;
  }
}

}  // namespace planner
