// Which control the monitor offers for a selected job: the job lists'
// rules by display state and kind, the queue lists' table by queue state.
// A control that does not apply is never sent.
#pragma once

#include "monitor/core/monitor_records.h"
#include "monitor/core/monitor_session.h"

namespace monitor {

bool IsControlApplicable(const JobEntry& j, Control what);
bool IsControlApplicable(const QueueEntry& q, Control what);
// The confirmation's caption and verb phrase (CP932).
const char* ControlCaption(Control what);
const char* ControlVerb(Control what);

}  // namespace monitor
