// The record of a job queue on one machine, as the end-to-end tests add
// them to their instance: priority 5, one start retry a second later.
#pragma once

#include <cstring>
#include <string>

#include "libs/TAVO/tavo.h"

namespace tvtest {

inline tagTAV_JOBQUEUEINFO LocalQueueInfo(const std::string& machine, const char* name, TAVO_LONG max_running,
                                          TAVO_DWORD type = 1) {
  tagTAV_JOBQUEUEINFO q{};
  q.dwType = type;
  q.lMaxRunning = max_running;
  q.dwPriority = 5;
  q.dwMachineCount = 1;
  std::strncpy(q.szMachineNames[0], machine.c_str(), 16);
  std::strncpy(q.szQueueName, name, 15);
  q.dwRetryCount = 1;
  q.dwRetryInterval = 1;
  return q;
}

}  // namespace tvtest
