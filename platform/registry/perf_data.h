// The performance data of HKEY_PERFORMANCE_DATA, computed from /proc, in
// the block layout the system's readers walk (little-endian, names UTF-16):
//
//   PerfDataBlock (88 bytes) "PERF", sizes, PerfTime100nSec
//   PerfObjectType (64 bytes) per object, then its counter definitions
//   PerfCounterDefinition (40 bytes) each, then the object's counter block
//   (a u32 byte length, then the values at the definitions' offsets)
//
// One object is served: "System" (index 2) with "% Total Processor Time"
// (240, 100-ns timer, inverse: the idle time), "% Total User Time" (242),
// "% Total Privileged Time" (244) (100-ns timers), "Processor Queue
// Length" (44, raw count: runnable tasks beyond the processors). Times are
// the sums over all processors divided by their number, so that a ratio
// against the block's 100-ns time stays within 0..1.
//
// Value names: the object index in decimal ("2"), "Global" (every object)
// and "Counter 009" (the index and name pairs, as the multi-string of
// perflib\009 "Counters").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace platform {

struct PerfDataBlock {
  char16_t Signature[4];
  std::uint32_t LittleEndian;
  std::uint32_t Version;
  std::uint32_t Revision;
  std::uint32_t TotalByteLength;
  std::uint32_t HeaderLength;
  std::uint32_t NumObjectTypes;
  std::int32_t DefaultObject;
  std::uint16_t SystemTime[8];
  std::uint32_t Reserved52;
  std::int64_t PerfTime;
  std::int64_t PerfFreq;
  std::int64_t PerfTime100nSec;
  std::uint32_t SystemNameLength;
  std::uint32_t SystemNameOffset;
};
static_assert(sizeof(PerfDataBlock) == 88);
static_assert(offsetof(PerfDataBlock, NumObjectTypes) == 28);
static_assert(offsetof(PerfDataBlock, PerfTime100nSec) == 72);

struct PerfObjectType {
  std::uint32_t TotalByteLength;
  std::uint32_t DefinitionLength;
  std::uint32_t HeaderLength;
  std::uint32_t ObjectNameTitleIndex;
  std::uint32_t ObjectNameTitle;
  std::uint32_t ObjectHelpTitleIndex;
  std::uint32_t ObjectHelpTitle;
  std::uint32_t DetailLevel;
  std::uint32_t NumCounters;
  std::int32_t DefaultCounter;
  std::int32_t NumInstances;  // -1: no instances, one counter block
  std::uint32_t CodePage;
  std::int64_t PerfTime;
  std::int64_t PerfFreq;
};
static_assert(sizeof(PerfObjectType) == 64);

struct PerfCounterDefinition {
  std::uint32_t ByteLength;
  std::uint32_t CounterNameTitleIndex;
  std::uint32_t CounterNameTitle;
  std::uint32_t CounterHelpTitleIndex;
  std::uint32_t CounterHelpTitle;
  std::int32_t DefaultScale;
  std::uint32_t DetailLevel;
  std::uint32_t CounterType;
  std::uint32_t CounterSize;
  std::uint32_t CounterOffset;  // from the start of the counter block
};
static_assert(sizeof(PerfCounterDefinition) == 40);

inline constexpr std::uint32_t kPerfIndexSystem = 2;
inline constexpr std::uint32_t kPerfIndexQueueLength = 44;
inline constexpr std::uint32_t kPerfIndexTotalProcessor = 240;
inline constexpr std::uint32_t kPerfIndexTotalUser = 242;
inline constexpr std::uint32_t kPerfIndexTotalPrivileged = 244;

inline constexpr std::uint32_t kPerf100nsTimer = 0x20510500;
inline constexpr std::uint32_t kPerf100nsTimerInverse = 0x21510500;
inline constexpr std::uint32_t kPerfRawCount = 0x00010000;

// The figures a block is made of (tests make blocks of their own).
struct PerfSample {
  std::int64_t time_100ns = 0;   // since boot
  std::uint64_t idle_100ns = 0;  // per processor
  std::uint64_t user_100ns = 0;
  std::uint64_t system_100ns = 0;
  std::uint32_t queue_length = 0;
};

// This machine's figures now; false when /proc cannot be read.
bool ReadPerfSample(PerfSample* sample);
// The "System" object's data block for a sample.
std::string BuildPerfDataBlock(const PerfSample& sample);
// The index and name pairs of the served counters (a multi-string).
std::string PerfCounterNames();

// HKEY_PERFORMANCE_DATA's provider: the value `name` (see above).
DWORD ProcPerformanceData(std::string_view name, std::string* data);

// Writes the counter names where the readers of the system look for them:
// HKLM "software\microsoft\windows nt\currentversion\perflib" value
// "Last Counter" and its subkey "009" value "Counters" (administrators;
// hostd does it at its start). 0 or the registry's error.
DWORD InstallPerfCounterNames();

}  // namespace platform
