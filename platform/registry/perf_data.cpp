/*
 * Serves processor load from /proc/stat as a binary performance data block, together with the name
 * table that labels its counters. A query samples the kernel's tick totals, scales them to 100 ns
 * units per processor and packs them behind a header, one object type and its counter definitions.
 * The same counter table drives both the definitions and the names, so their indexes agree.
 */
#include "platform/registry/perf_data.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/error/error.h"
#include "platform/registry/registry.h"

namespace platform {

namespace {

constexpr std::uint32_t kCounterBlockSize = 40;

struct Counter {
  std::uint32_t index;
  const char* name;
  std::uint32_t type;
  std::uint32_t size;
  std::uint32_t offset;
};

// The offsets must match the copies at the end of BuildPerfDataBlock: the block's own length sits
// at 0, the three 8-byte times at 8, 16 and 24, and the 4-byte queue length at 32, which leaves
// the 40-byte block padded with zeros.
const Counter kCounters[] = {
    {kPerfIndexTotalPrivileged, "% Total Privileged Time", kPerf100nsTimer, 8, 8},
    {kPerfIndexTotalProcessor, "% Total Processor Time", kPerf100nsTimerInverse, 8, 16},
    {kPerfIndexTotalUser, "% Total User Time", kPerf100nsTimer, 8, 24},
    {kPerfIndexQueueLength, "Processor Queue Length", kPerfRawCount, 4, 32},
};

template <typename T>
void Append(std::string* out, const T& v) {
  out->append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

// Leaves *s untouched when it returns false.
bool ReadPerfSample(PerfSample* s) {
  std::ifstream in("/proc/stat");
  if (!in) return false;
  std::string line;
  long cpus = 0;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  unsigned long running = 0;
  bool total = false;
  while (std::getline(in, line)) {
    // The trailing space picks the summary line. It has to be tested before the bare "cpu" prefix,
    // which would otherwise count the summary as one more processor.
    if (line.compare(0, 4, "cpu ") == 0) {
      // Four fields reach as far as idle; later ones that are absent stay 0.
      total = std::sscanf(line.c_str() + 4, "%llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle, &iowait,
                          &irq, &softirq) >= 4;
    } else if (line.compare(0, 3, "cpu") == 0) {
      ++cpus;
    } else if (line.compare(0, 14, "procs_running ") == 0) {
      running = std::strtoul(line.c_str() + 14, nullptr, 10);
    }
  }
  if (!total || cpus <= 0) return false;
  const long hz = ::sysconf(_SC_CLK_TCK);
  const std::uint64_t per_tick = 10000000ull / static_cast<std::uint64_t>(hz > 0 ? hz : 100);
  // The summary line adds up all processors, so the division brings it back to wall-clock scale.
  // With 100 ticks a second and 4 processors, 800 ticks become 800 * 100000 / 4 = 20000000, or 2
  // seconds.
  auto per_cpu = [&](unsigned long long ticks) { return ticks * per_tick / static_cast<std::uint64_t>(cpus); };
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  s->time_100ns = static_cast<std::int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
  s->idle_100ns = per_cpu(idle + iowait);
  s->user_100ns = per_cpu(user + nice);
  s->system_100ns = per_cpu(system + irq + softirq);
  // Running tasks beyond one per processor are taken as waiting: 6 on 4 processors give 2, and 3
  // give 0 instead of wrapping below zero.
  s->queue_length = running > static_cast<unsigned long>(cpus) ? static_cast<std::uint32_t>(running - cpus) : 0;
  return true;
}

std::string BuildPerfDataBlock(const PerfSample& s) {
  constexpr std::uint32_t n = sizeof kCounters / sizeof kCounters[0];
  // A reader finds the counter values this many bytes after the start of the object, so it must
  // cover the object header and every definition.
  const std::uint32_t definitions = sizeof(PerfObjectType) + n * sizeof(PerfCounterDefinition);
  const std::uint32_t object_size = definitions + kCounterBlockSize;
  PerfDataBlock b{};
  std::memcpy(b.Signature, u"PERF", sizeof b.Signature);
  b.LittleEndian = 1;
  b.Version = 1;
  b.Revision = 1;
  b.HeaderLength = sizeof b;
  b.TotalByteLength = sizeof b + object_size;
  b.NumObjectTypes = 1;
  b.DefaultObject = static_cast<std::int32_t>(kPerfIndexSystem);
  b.PerfTime = s.time_100ns;
  b.PerfFreq = 10000000;
  b.PerfTime100nSec = s.time_100ns;
  PerfObjectType o{};
  o.TotalByteLength = object_size;
  o.DefinitionLength = definitions;
  o.HeaderLength = sizeof o;
  o.ObjectNameTitleIndex = kPerfIndexSystem;
  o.ObjectHelpTitleIndex = kPerfIndexSystem + 1;
  o.NumCounters = n;
  // -1 marks an object without instances, so a single counter block follows the definitions
  // directly.
  o.NumInstances = -1;
  o.PerfTime = s.time_100ns;
  o.PerfFreq = 10000000;
  std::string out;
  Append(&out, b);
  Append(&out, o);
  for (const Counter& c : kCounters) {
    PerfCounterDefinition d{};
    d.ByteLength = sizeof d;
    d.CounterNameTitleIndex = c.index;
    d.CounterHelpTitleIndex = c.index + 1;
    d.CounterType = c.type;
    d.CounterSize = c.size;
    d.CounterOffset = c.offset;
    Append(&out, d);
  }
  std::string block(kCounterBlockSize, '\0');
  std::uint32_t len = kCounterBlockSize;
  std::uint64_t privileged = s.system_100ns, idle = s.idle_100ns, user = s.user_100ns;
  std::memcpy(block.data(), &len, 4);
  std::memcpy(block.data() + 8, &privileged, 8);
  // Idle time fills the % Total Processor Time slot because that counter has the inverse timer
  // type: the reader subtracts its share from 100%.
  std::memcpy(block.data() + 16, &idle, 8);
  std::memcpy(block.data() + 24, &user, 8);
  std::memcpy(block.data() + 32, &s.queue_length, 4);
  out += block;
  return out;
}

// Each entry is an index and a name, both NUL-terminated, such as "1" then "1847"; one more NUL
// closes the list as REG_MULTI_SZ requires.
std::string PerfCounterNames() {
  std::string out;
  auto pair = [&out](std::uint32_t index, const char* name) {
    out += std::to_string(index);
    out.push_back('\0');
    out += name;
    out.push_back('\0');
  };
  pair(1, "1847");
  pair(kPerfIndexSystem, "System");
  for (const Counter& c : kCounters) pair(c.index, c.name);
  out.push_back('\0');
  return out;
}

DWORD ProcPerformanceData(std::string_view name, std::string* data) {
  if (name == "Counter 009") {
    *data = PerfCounterNames();
    return ERROR_SUCCESS;
  }
  if (name == "Global" || name == std::to_string(kPerfIndexSystem)) {
    PerfSample s;
    if (!ReadPerfSample(&s)) return ERROR_GEN_FAILURE;
    *data = BuildPerfDataBlock(s);
    return ERROR_SUCCESS;
  }
  // An object this machine does not count: a block without objects.
  PerfSample s;
  ReadPerfSample(&s);
  std::string block = BuildPerfDataBlock(s);
  // Only the header is kept, so its object count and total length must be rewritten to stop a
  // reader from looking for an object behind it.
  PerfDataBlock b{};
  std::memcpy(&b, block.data(), sizeof b);
  b.NumObjectTypes = 0;
  b.TotalByteLength = sizeof b;
  data->assign(reinterpret_cast<const char*>(&b), sizeof b);
  return ERROR_SUCCESS;
}

// Stops at the first error without undoing earlier steps, so "Last Counter" may be set while the
// names are not.
DWORD InstallPerfCounterNames() {
  RegKey key;
  DWORD e = key.Create(RegRoot::LocalMachine, "software\\microsoft\\windows nt\\currentversion\\perflib");
  if (e != 0) return e;
  if ((e = key.SetDword("Last Counter", kPerfIndexTotalPrivileged + 1)) != 0) return e;
  RegKey names;
  if ((e = names.Create(key, "009")) != 0) return e;
  std::string counters = PerfCounterNames();
  return names.SetValue("Counters", REG_MULTI_SZ, counters.data(), static_cast<DWORD>(counters.size()));
}

}  // namespace platform
