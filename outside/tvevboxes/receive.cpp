// tvevrecv: the suite-event receive box. Slot 0: the event identifier to
// wait for ("*" or empty: any). Waits, a second at a time so that a stop is
// seen within 5 s, for an event sent to this machine with TavoSendEvent; the result is
// the event's message text.
#include "api/tavo.h"
#include "outside/tvevboxes/box_util.h"

extern "C" __attribute__((visibility("default"))) uint32_t EvtWait(ALLINFO* box) {
  std::string id = tvevbox::Slot(box, 0);
  if (id.empty()) id = "*";
  for (;;) {
    if (EMStopSignalled(box)) return EM_EVT_NONE;
    char server[16] = {}, machine[16] = {}, user[41] = {}, message[65] = {}, got[5] = {};
    TAVO_DWORD rc = TavoReceiveEvent(id.c_str(), server, machine, user, message, got, 5);
    if (rc == 0) {
      EMAddResult(box, message);
      return EM_EVT_OCCURRED;
    }
    if (rc == TAVO_E_WAITTIMEOUT) continue;
    // The relay is not reachable: wait a little and try again.
    if (EMWaitStop(box, 1000)) return EM_EVT_NONE;
  }
}

extern "C" __attribute__((visibility("default"))) uint32_t MoveConditionCheck(ALLINFO* box, ALLINFO* line,
                                                                             uint32_t index) {
  // Slot 3 of the line: the message text the event must carry (operator 1
  // equal, 2 not equal); other operators hold.
  if (index >= EM_RESULT_SLOTS || box->detail->result[index] == nullptr) return 1;
  std::string value = line->detail->param[3] ? line->detail->param[3] : "";
  int op = line->detail->param[2] ? std::atoi(line->detail->param[2]) : 0;
  bool eq = value == box->detail->result[index];
  if (op == 1) return eq ? 0 : 1;
  if (op == 2) return eq ? 1 : 0;
  return 0;
}
