// Records of the queue and machine administration: tagTAV_MACHINEINFO
// (164 bytes), the state of one running machine as the queue manager keeps
// it; the queue record (3444 bytes) that adds or updates a job queue; the
// machine record (24 bytes) that adds or updates a machine.
//
// tagTAV_MACHINEINFO (offset width field):
//    0 char[16] MachineName   16 u32 MaxRunningJob   20 u32 Remain
//   24 u32 RunningJob         28 u32 ServiceState (0 stopped, 1 running, 2 shutting down)
//   32 124 bytes performance block: 0 f32 CpuLoad, 4 u32 CpuLoadKnown, rest spare
//  156 u32 ServiceMode (0 normal, 1 failover)   160 u32 MultiplexFree
//
// TAV_QUEUE_RECORD (offset width field):
//    0 u32 Type  4 u32 Condition  8 u32 MaxRunningJob  12 u32 Priority
//   16 u32 MachineCount (at most 200)  20 char[17] x 200 MachineNames
// 3420 char[16] QueueName  3436 u32 RetryCount  3440 u32 RetryInterval (minutes)
//
// TAV_MACHINE_RECORD: 0 char[20] MachineName, 20 u32 MaxRunningJob.
#pragma once

#include <cstddef>

#include "libs/common/records/fields.h"

namespace common {

struct TAV_MACHINE_PERF {
  float CpuLoad;       // percent
  DWORD CpuLoadKnown;  // 1 when CpuLoad holds a figure
  BYTE Reserved8[116];
};
static_assert(sizeof(TAV_MACHINE_PERF) == 124);

struct tagTAV_MACHINEINFO {
  char MachineName[16];
  DWORD MaxRunningJob;
  DWORD Remain;
  DWORD RunningJob;
  DWORD ServiceState;
  TAV_MACHINE_PERF Perf;
  DWORD ServiceMode;
  DWORD MultiplexFree;
};
inline constexpr std::size_t kMachineInfoSize = 164;
static_assert(sizeof(tagTAV_MACHINEINFO) == kMachineInfoSize);
static_assert(offsetof(tagTAV_MACHINEINFO, MaxRunningJob) == 16);
static_assert(offsetof(tagTAV_MACHINEINFO, Remain) == 20);
static_assert(offsetof(tagTAV_MACHINEINFO, RunningJob) == 24);
static_assert(offsetof(tagTAV_MACHINEINFO, ServiceState) == 28);
static_assert(offsetof(tagTAV_MACHINEINFO, Perf) == 32);
static_assert(offsetof(tagTAV_MACHINEINFO, ServiceMode) == 156);
static_assert(offsetof(tagTAV_MACHINEINFO, MultiplexFree) == 160);

inline constexpr DWORD kMachineStopped = 0;
inline constexpr DWORD kMachineRunning = 1;
inline constexpr DWORD kMachineShuttingDown = 2;

inline constexpr std::size_t kQueueRecordMachines = 200;
inline constexpr std::size_t kQueueMachineNameSize = 17;

struct TAV_QUEUE_RECORD {
  DWORD Type;       // TAV_JOBQUE_DEFAULT, _EACH, _COMMON
  DWORD Condition;  // TAV_JOBQUE_OPEN ... _RETRY
  DWORD MaxRunningJob;
  DWORD Priority;
  DWORD MachineCount;
  char MachineNames[kQueueRecordMachines][kQueueMachineNameSize];
  char QueueName[16];
  DWORD RetryCount;
  DWORD RetryInterval;
};
inline constexpr std::size_t kQueueRecordSize = 3444;
static_assert(sizeof(TAV_QUEUE_RECORD) == kQueueRecordSize);
static_assert(offsetof(TAV_QUEUE_RECORD, MachineCount) == 16);
static_assert(offsetof(TAV_QUEUE_RECORD, MachineNames) == 20);
static_assert(offsetof(TAV_QUEUE_RECORD, QueueName) == 3420);
static_assert(offsetof(TAV_QUEUE_RECORD, RetryCount) == 3436);
static_assert(offsetof(TAV_QUEUE_RECORD, RetryInterval) == 3440);

struct TAV_MACHINE_RECORD {
  char MachineName[20];
  DWORD MaxRunningJob;
};
static_assert(sizeof(TAV_MACHINE_RECORD) == 24);
static_assert(offsetof(TAV_MACHINE_RECORD, MaxRunningJob) == 20);

// Queue types and conditions.
inline constexpr DWORD TAV_JOBQUE_DEFAULT = 0;
inline constexpr DWORD TAV_JOBQUE_EACH = 1;
inline constexpr DWORD TAV_JOBQUE_COMMON = 2;
inline constexpr DWORD TAV_JOBQUE_OPEN = 0;
inline constexpr DWORD TAV_JOBQUE_CLOSE = 1;
inline constexpr DWORD TAV_JOBQUE_TOPCLOSE = 2;
inline constexpr DWORD TAV_JOBQUE_BOTHCLOSE = 3;
inline constexpr DWORD TAV_JOBQUE_RETRY = 4;
// Entry states and retry states of a queue.
inline constexpr DWORD TAV_JOBQUE_ENTRY_NORMAL = 0;
inline constexpr DWORD TAV_JOBQUE_ENTRY_WARNING = 1;
inline constexpr DWORD TAV_JOBQUE_ENTRY_ERROR = 2;
inline constexpr DWORD TAV_JOBQUE_RETRY_NONE = 0;
inline constexpr DWORD TAV_JOBQUE_RETRY_INPROGRESS = 1;
inline constexpr DWORD TAV_JOBQUE_RETRY_TIMEOUT = 2;

}  // namespace common
