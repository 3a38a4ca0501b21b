// PerformanceCollector: the processor figures of the running machines, for
// load balancing by processor use. At every SamplingTime it takes the
// "System" object of each running machine's performance data (this
// machine's own, or another machine's through its hostd), derives the
// processor use, user-mode use and processor queue length from the last
// two samples, and copies the processor use into the machine's entry of
// the queue manager (tagTAV_MACHINEINFO::Perf: CpuLoad, CpuLoadKnown),
// where the dispatcher's machine ordering reads it.
//
// For other parts: Figures(machine) gives one machine's latest figures,
// AllFigures() every machine's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include "platform/base/types.h"

namespace opsvc {

class JobQueueManager;
class ServiceLinks;

using platform::DWORD;

// One machine's samples, kept from pass to pass (124 bytes).
#pragma pack(push, 4)
struct PerfSampleRecord {
  std::int64_t prev_time;  // the data block's 100-ns time
  std::int64_t cur_time;
  std::uint64_t prev_total;  // "% Total Processor Time" raw
  std::uint64_t cur_total;
  float processor_use;      // percent
  std::uint64_t prev_user;  // "% Total User Time" raw
  std::uint64_t cur_user;
  float user_use;            // percent
  std::uint32_t prev_queue;  // "Processor Queue Length"
  std::uint32_t cur_queue;
  float queue_length;
  std::uint32_t valid;  // 1 once a sample was taken
  std::uint8_t reserved[52];
};
#pragma pack(pop)
static_assert(sizeof(PerfSampleRecord) == 124);

// What the collector knows of a machine.
struct MachineCpuFigures {
  float processor_use = 0;  // percent, 0..100
  float user_use = 0;       // percent
  float queue_length = 0;   // runnable tasks waiting for a processor
  bool valid = false;       // false until the machine was measured once
};

// The indices of the counter names (0 when not found).
struct PerfCounterIndexes {
  DWORD system = 0;
  DWORD total_privileged = 0;
  DWORD total_processor = 0;
  DWORD total_user = 0;
  DWORD queue_length = 0;
};

struct PerformanceSettings {
  std::function<DWORD()> sampling_data;  // 0: take samples
  std::function<DWORD()> sampling_time;  // seconds between passes
};

class PerformanceCollector {
 public:
  PerformanceCollector(ServiceLinks& links, JobQueueManager& queues, PerformanceSettings settings);

  // The collector's thread: a pass, then SamplingTime seconds, until stop.
  DWORD Run(std::stop_token stop);
  // One pass over the running machines.
  void Pass();

  bool Figures(const std::string& machine, MachineCpuFigures* out) const;
  std::map<std::string, MachineCpuFigures> AllFigures() const;

  // The counter indices from the registry's counter names; false (the
  // indices left as they are) when they cannot be read.
  static bool LoadCounterIndexes(PerfCounterIndexes* indexes);
  // The performance data of the object on the machine ("" when it cannot
  // be had; traced).
  std::string QueryPerfData(DWORD object_index, const std::string& machine);
  // The same for a machine known to be this one (local) or another, whose
  // hostd answers; failures go to trace.
  static std::string QueryPerfDataOf(DWORD object_index, const std::string& machine, bool local,
                                     const std::function<void(const std::string&)>& trace);
  // Takes the block into the record: false when it has no "System" object.
  static bool ComputeMachinePerf(const std::string& block, const PerfCounterIndexes& indexes, PerfSampleRecord* record);
  // A counter's percentage from two samples.
  static float Percent(DWORD counter_type, std::int64_t prev_time, std::int64_t cur_time, std::uint64_t prev_value,
                       std::uint64_t cur_value);

  const PerfCounterIndexes& indexes() const { return indexes_; }

 private:
  ServiceLinks& links_;
  JobQueueManager& queues_;
  PerformanceSettings settings_;
  PerfCounterIndexes indexes_;
  mutable std::mutex mu_;
  std::map<std::string, PerfSampleRecord> samples_;
  std::mutex sleep_mu_;
  std::condition_variable_any sleep_cv_;
};

// The shared queue table of the outside performance-counter provider
// ("Global\\TvmPerfShm", guarded by "Global\\TvmPerfLock"; both made by the
// provider): u32 count, then per queue at 4 + 40 i: u32 jobs, u32 running,
// the name in UTF-16 (15 characters and the NUL), 2 bytes not written.
// 0, or the error of opening the mutex or the mapping; a mutex held by
// someone else gives up quietly (0). The dispatcher calls it in its passes
// while CounterEnabled is 1.
DWORD PublishQueueTable(JobQueueManager& queues);

inline constexpr std::size_t kPerfTableEntrySize = 40;

}  // namespace opsvc
