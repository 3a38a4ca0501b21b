// Which frame commands of the schedule manager are enabled, without
// widgets: the frame reads what its windows show into PlanCommandState and
// the rule decides each command.
#pragma once

#include <vector>

#include "gui/tvplanner/core/frame_commands.h"

namespace planner {

// A selected row of the active schedule list.
struct PlanSelectedRow {
  bool ran = false;         // status bit 1: the run is over
  bool other_user = false;  // registered by a user the settings leave out
};

struct PlanCommandState {
  bool connected = false;
  bool calendar_shown = false;
  bool event_window_active = false;  // the event-start window is the active child
  int event_starts_selected = 0;     // its chosen event starts
  bool list_active = false;          // a schedule list is the active child
  bool date_list = false;            // that list is a date list
  std::vector<PlanSelectedRow> selected;
};

bool PlanCommandEnabled(int command, const PlanCommandState& s);

}  // namespace planner
