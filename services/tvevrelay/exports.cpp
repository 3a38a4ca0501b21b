// The exports of libtvevrelay.so, by name, in the order of their ordinals.
#include "services/tvevrelay/exports.h"

#include "services/tvevrelay/relay.h"

extern "C" {

int TavoExecEventWork() {
  evrelay::TraceOpen();
  evrelay::Trace("MAIN", false, "TavoExecEventWork is not implemented.");
  return 0;
}

int TavoExecEventServer() {
  evrelay::TraceOpen();
  evrelay::Trace("MAIN", false, "TavoExecEventServer is not implemented.");
  return 0;
}

// Exceptions are caught here so that none crosses the C boundary into the host. A second call
// without a stop between changes nothing, as Start returns early.
void TavoStartEventManage(int role, int skip_marked, char marker) {
  try {
    evrelay::TraceOpen();
    evrelay::Trace("MAIN", true, "TavoStartEventManage(%d, %d, %c) called.", role, skip_marked,
                   marker == 0 ? ' ' : marker);
    evrelay::Manager().Start(role, skip_marked, marker);
  } catch (...) {
    evrelay::Trace("MAIN", true, "exception in start");
  }
}

// The trace is closed last because Stop and the threads it joins still write to it, and a throwing
// Stop does not prevent that.
void TavoStopEventManage() {
  try {
    evrelay::Manager().Stop();
  } catch (...) {
  }
  evrelay::TraceClose();
}

}  // extern "C"
