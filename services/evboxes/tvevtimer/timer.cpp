// tvevtimer: the timer event box (elements: command, parameters, working
// folder, retry interval in milliseconds, lowest and highest exit value,
// their radix on the page, the interval's unit on the page). The command
// runs as the definition's owner; when its exit value lies in the range
// the event has occurred (its result is the exit value in decimal), else
// the command is started again after the retry interval.
//
// The interval also comes before the command's first start: a definition
// passes through a timer box no faster than the interval its operator
// chose (a start box is called again as soon as it has fired, and a line
// may lead back to the box), where a command that ends in range at once
// would otherwise fire it many times a second. The box's page refuses an
// interval of 0; one read from a damaged file counts as the default 1 s.
#include "services/evboxes/box_util.h"

extern "C" __attribute__((visibility("default"))) uint32_t EvtWait(ALLINFO* box) {
  const auto p = tvevbox::BoxProps<evbox::TimerProps>(box);
  if (p.command.empty()) return 0x80000001u;
  const int retry = p.retry_ms == 0 ? 1000 : int(std::min<std::uint32_t>(p.retry_ms, 0x7FFFFFFF));
  for (;;) {
    if (EMWaitStop(box, retry)) return EM_EVT_NONE;
    const tvevbox::RunOutcome r = tvevbox::RunCommand(box, p.command, p.parameters, p.work_folder, 2, true);
    if (r.error != 0) return r.error;
    if (r.stopped) return EM_EVT_NONE;
    tvevbox::Trace("TimerBox", p.command + " 終了値 " + std::to_string(r.exit_code));
    if (r.exit_code >= p.low_exit && r.exit_code <= p.high_exit) {
      EMAddResult(box, std::to_string(r.exit_code).c_str());
      return EM_EVT_OCCURRED;
    }
  }
}

// "終了値" (number 2): the exit value against the line's number.
extern "C" __attribute__((visibility("default"))) uint32_t MoveConditionCheck(ALLINFO* box, ALLINFO* line,
                                                                              uint32_t index) {
  const char* result = tvevbox::Result(box, index);
  const tvevbox::Condition c = tvevbox::LineCondition(line);
  std::uint32_t value = 0;
  if (result == nullptr || c.item != 2 || !tvevbox::LineNumber(c.value, &value)) return 1;
  const long long exit_value = std::strtoll(result, nullptr, 10);
  return tvevbox::Holds(tvevbox::Sign(exit_value - (long long)value), c.op) ? 0 : 1;
}
