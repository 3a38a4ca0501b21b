// The event-start record the event-start sheet edits and the checks
// before it is sent: a job (53), identifiers of letters and digits only
// (702: all five cleared), at least one identifier (703), a validity
// period whose end is not before its start (720).
#pragma once

#include <string>
#include <vector>

#include "gui/tvplanner/core/plan_client.h"

namespace planner {

struct EventForm {
  std::uint16_t number = 0;  // a change: the event start
  std::string ids[5];
  bool enabled = true;
  std::uint32_t begin = 0, end = 0;
  tvcsv::EventStartRow row;  // the job part and the exclusive names (CP932)
};

// A fresh registration: priority NORMAL, standard output overwritten,
// no time-out, enabled, no period, no identifiers.
EventForm NewEventForm();
EventForm EventFormFromRow(const tvcsv::EventStartRow& row);
// 0, or kRejected after the check's message. The identifiers are
// compacted (filled ones first) into the row.
int CheckEventForm(EventForm& f, const Notify& notify);

}  // namespace planner
