// tvevrecv: the suite-event receive box (elements: sending server, user
// and machine, event identifier, message). Waits, a second at a time so
// that a stop is seen soon, for an event sent to this machine with that
// identifier ("*" or empty: any); a given server, user or machine must be
// the sender's (without regard to case), a given message the event's own.
// The result holds the event's server, user, machine, identifier and
// message.
#include "libs/TAVO/tavo.h"
#include "platform/text/text.h"
#include "services/evboxes/box_util.h"

namespace {
bool Matches(const std::string& want, const char* got) { return want.empty() || platform::EqualsNoCase(want, got); }
}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t EvtWait(ALLINFO* box) {
  const auto p = tvevbox::BoxProps<evbox::ReceiveProps>(box);
  const std::string id = p.event_id.empty() ? "*" : p.event_id;
  for (;;) {
    if (EMStopSignalled(box)) return EM_EVT_NONE;
    char server[16] = {}, machine[16] = {}, user[41] = {}, message[129] = {}, got[5] = {};
    TAVO_DWORD rc = TavoReceiveEvent(id.c_str(), server, machine, user, message, got, 5);
    if (rc == 0) {
      if (!Matches(p.server, server) || !Matches(p.user, user) || !Matches(p.machine, machine) ||
          (!p.message.empty() && p.message != message)) {
        tvevbox::Trace("ReceiveBox", std::string("対象外 ") + got + " " + server + " " + user + " " + machine);
        continue;
      }
      EMAddResult(box, tvevbox::JoinFields({server, user, machine, got, message}).c_str());
      return EM_EVT_OCCURRED;
    }
    if (rc == TAVO_E_WAITTIMEOUT) continue;
    // The relay is not reachable: wait a little and try again.
    if (EMWaitStop(box, 1000)) return EM_EVT_NONE;
  }
}

// Numbers 2 to 6: the event's server, user, machine, identifier (without
// regard to case) and message (exactly).
extern "C" __attribute__((visibility("default"))) uint32_t MoveConditionCheck(ALLINFO* box, ALLINFO* line,
                                                                              uint32_t index) {
  const char* result = tvevbox::Result(box, index);
  const tvevbox::Condition c = tvevbox::LineCondition(line);
  if (result == nullptr || c.item < 2 || c.item > 6) return 1;
  const std::vector<std::string> f = tvevbox::SplitFields(result, 5);
  const std::string& got = f[std::size_t(c.item - 2)];
  const int sign = c.item == 6 ? got.compare(c.value) : platform::CompareNoCase(got, c.value);
  return tvevbox::Holds(tvevbox::Sign(sign), c.op) ? 0 : 1;
}
