// The event relay's exports, as its host (the operation service) calls
// them: start in the master (1) or slave (0) role with the batch-queue
// linkage flag and machine marker, stop at service stop.
#pragma once

#include <string>

extern "C" {
int TavoExecEventWork();
int TavoExecEventServer();
void TavoStartEventManage(int role, int skip_marked, char marker);
void TavoStopEventManage();
}

namespace evrelay {
// The host's settings folder (TVOPSVC.INI, TAVO.INI, the trace logs and
// LOG/TAVOEVTR.DAT); without it the running program's folder.
void SetHostFolder(const std::string& folder);
}  // namespace evrelay
