// What the API benches of a real instance share: the instance made from the
// programs beside the bench with room for many registered jobs, a queue
// BENCHQ on its server that keeps its jobs waiting (multiplicity 0), and
// the job they submit to it.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/names.h"
#include "platform/registry/registry.h"
#include "tests/support/instance.h"

namespace benchq {

inline double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

inline std::string ProgramFolder() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string p(path, static_cast<std::size_t>(n));
  return p.substr(0, p.find_last_of('/'));
}

// Creates and starts the instance, its queues' limit of registered jobs
// raised to max_entry, and adds BENCHQ: "" or what failed.
inline std::string StartWithWaitingQueue(tvtest::Instance& instance, platform::DWORD max_entry) {
  std::string e = instance.Create();
  if (e.empty()) {
    platform::RegKey key;
    if (key.Create(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\JOBQUEUE") != 0 ||
        key.SetDword("MaxEntryJob", max_entry) != 0)
      e = "MaxEntryJob not set";
  }
  if (e.empty()) e = instance.Start();
  if (!e.empty()) return "instance: " + e;
  tagTAV_JOBQUEUEINFO q{};
  q.dwType = 1;
  q.lMaxRunning = 0;
  q.dwPriority = 5;
  q.dwMachineCount = 1;
  std::strncpy(q.szMachineNames[0], instance.server_name().c_str(), 16);
  std::strcpy(q.szQueueName, "BENCHQ");
  q.dwRetryCount = 1;
  q.dwRetryInterval = 1;
  if (TavoAddJobQueue(".", &q) != 0) return "the queue was not added";
  return "";
}

// /bin/true for BENCHQ.
inline THROWINFO WaitingJob() {
  THROWINFO t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  std::strcpy(t.szCommand, "/bin/true");
  std::strcpy(t.szQueueName, "BENCHQ");
  std::strcpy(t.szWorkFolder, "/tmp");
  return t;
}

}  // namespace benchq
