// A unit of one thread's work for the line trace: a group of status
// notices, a queue task, one API request, one dispatcher pass. While a unit is open, a trace
// found off at one of its lines stays off for its later lines for up to
// kTraceUnitHoldNs, so that the trace's settings are looked at once for a
// unit's dozen lines, not at every line; a change of the settings is seen
// from the next unit on (or once that time has passed in a long one).
// Outside any unit every line looks, as before. Header only: the job and
// queue core open units without linking the service's trace.
#pragma once

namespace opsvc {

inline constexpr long long kTraceUnitHoldNs = 10000000LL;  // 10 ms

struct TraceUnitState {
  int depth = 0;
  bool off = false;         // found off within the open unit
  long long off_since = 0;  // CLOCK_MONOTONIC ns when it was found off
};

inline thread_local TraceUnitState t_trace_unit;

class TraceUnit {
 public:
  TraceUnit() { ++t_trace_unit.depth; }
  ~TraceUnit() {
    if (--t_trace_unit.depth == 0) t_trace_unit.off = false;
  }
  TraceUnit(const TraceUnit&) = delete;
  TraceUnit& operator=(const TraceUnit&) = delete;
};

}  // namespace opsvc
