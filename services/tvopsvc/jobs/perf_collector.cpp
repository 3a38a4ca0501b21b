/*
 * Samples CPU figures of machines, keeps them in samples_ and copies them into the machine
 * entries; a separate function publishes queue counts through shared memory. Run looks up the
 * counter indexes once and then repeats Pass, which fetches a data block per machine with
 * QueryPerfData and has ComputeMachinePerf turn it into figures. Percentages come from the
 * difference between two samples, so each record carries its previous values along. mu_ guards
 * samples_ and is not held during a query, so Figures and AllFigures need not wait for a slow
 * machine.
 */
#include "services/tvopsvc/jobs/perf_collector.h"

#include <cstring>
#include <vector>

#include "libs/common/records/fields.h"
#include "libs/common/records/names.h"
#include "platform/error/error.h"
#include "platform/registry/perf_data.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"
#include "services/tvopsvc/jobs/service_links.h"
#include "services/tvopsvc/queues/queue_manager.h"

namespace opsvc {

namespace {

constexpr char kPerflibKey[] = "software\\microsoft\\windows nt\\currentversion\\perflib";
constexpr char kPerflibNames[] = "software\\microsoft\\windows nt\\currentversion\\perflib\\009";
constexpr DWORD kFirstBufferSize = 40960;
constexpr DWORD kBufferStep = 4096;
constexpr DWORD kMachineRunning = 1;

// For these types Percent divides the counter difference by the elapsed time; for others the
// difference itself is the ratio.
bool IsTimer100ns(DWORD type) {
  return type == 0x20510500 || type == 0x21510500 || type == 0x22510500 || type == 0x23510500;
}
bool IsInverse(DWORD type) { return type == 0x21410500 || type == 0x21510500; }
// These types are exempt from the upper limit of 100 in Percent.
bool IsMulti(DWORD type) {
  return type == 0x22510500 || type == 0x23510500 || type == 0x22410500 || type == 0x23410500;
}

// Copies a T out of the block only if it lies wholly inside. The offset is tested first so the
// subtraction cannot wrap: in a 10-byte block, offset 8 leaves 2 bytes and a 4-byte read is
// refused. memcpy also makes the offset's alignment irrelevant.
template <typename T>
bool ReadAt(const std::string& block, std::size_t offset, T* out) {
  if (offset > block.size() || block.size() - offset < sizeof(T)) return false;
  std::memcpy(out, block.data() + offset, sizeof(T));
  return true;
}

}  // namespace

PerformanceCollector::PerformanceCollector(ServiceLinks& links, JobQueueManager& queues, PerformanceSettings settings)
    : links_(links), queues_(queues), settings_(std::move(settings)) {}

// For type 0x20510500, times 1000 to 2000 and values 300 to 550 give 250 / 1000, so 25 percent;
// the inverse type 0x21510500 gives 75 for the same numbers.
float PerformanceCollector::Percent(DWORD type, std::int64_t prev_time, std::int64_t cur_time, std::uint64_t prev_value,
                                    std::uint64_t cur_value) {
  double divisor = IsTimer100ns(type) ? static_cast<double>(cur_time - prev_time) : 1.0;
  // The signed cast turns a counter that went backwards into a small negative difference instead
  // of a huge positive one; for a type that is not inverse the result then ends at 0.
  double diff = static_cast<double>(static_cast<std::int64_t>(cur_value - prev_value));
  double ratio = divisor != 0 ? diff / divisor : 0.0;
  if (IsInverse(type)) ratio = 1.0 - ratio;
  double percent = ratio * 100.0;
  if (percent < 0) percent = 0;
  if (percent > 100 && !IsMulti(type)) percent = 100;
  return static_cast<float>(percent);
}

// Finds the numeric indexes under which the performance data lists its counters. The text list
// alternates index and name, so "2", "System" sets system to 2. On false, idx is untouched; a slot
// of 0 counts as not found.
bool PerformanceCollector::LoadCounterIndexes(PerfCounterIndexes* idx) {
  platform::RegKey key;
  if (key.Open(platform::RegRoot::LocalMachine, kPerflibKey) != 0) return false;
  DWORD last = 0;
  if (key.GetDword("Last Counter", &last) != 0) return false;
  platform::RegKey names;
  if (names.Open(platform::RegRoot::LocalMachine, kPerflibNames) != 0) return false;
  std::vector<std::string> items;
  if (names.GetMultiString("Counters", &items) != 0) return false;
  PerfCounterIndexes found;
  // The first entry with a given name wins; later duplicates are ignored.
  auto take = [](DWORD* slot, DWORD index) {
    if (*slot == 0) *slot = index;
  };
  // Testing i + 1 skips an index without a name at the end of the list and copes with an empty
  // one.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    DWORD index = static_cast<DWORD>(std::strtoul(items[i].c_str(), nullptr, 10));
    const std::string& n = items[i + 1];
    if (platform::EqualsNoCase(n, "System")) take(&found.system, index);
    if (platform::EqualsNoCase(n, "% Total Privileged Time")) take(&found.total_privileged, index);
    if (platform::EqualsNoCase(n, "% Total Processor Time")) take(&found.total_processor, index);
    if (platform::EqualsNoCase(n, "% Total User Time")) take(&found.total_user, index);
    if (platform::EqualsNoCase(n, "Processor Queue Length")) take(&found.queue_length, index);
  }
  *idx = found;
  return true;
}

std::string PerformanceCollector::QueryPerfData(DWORD object_index, const std::string& machine) {
  return QueryPerfDataOf(object_index, machine, links_.IsOwnName(machine),
                         [this](const std::string& line) { links_.Trace(line); });
}

// Every failure comes back as an empty string, so callers need only test for that. A failed open
// or connect is traced for local and remote machines alike, a failed query only for remote ones.
std::string PerformanceCollector::QueryPerfDataOf(DWORD object_index, const std::string& machine, bool local,
                                                  const std::function<void(const std::string&)>& trace) {
  platform::RegKey key;
  DWORD e = local ? key.Open(platform::RegRoot::PerformanceData, "")
                  : platform::ConnectRegistry("\\\\" + machine, platform::RegRoot::PerformanceData, &key);
  if (e != 0) {
    if (trace)
      trace("[PERF] マシン:" + machine +
            " のパフォーマンスデータ取得失敗(RegConnectRegistry)(ret=" + std::to_string(e) + ")");
    return {};
  }
  const std::string value = std::to_string(object_index);
  std::string buf(kFirstBufferSize, '\0');
  // The needed size is not known beforehand, so the buffer grows until the data fits: 40960 bytes,
  // then 45056, and so on. size is set anew in each round because QueryValue overwrites it.
  for (;;) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD type = 0;
    e = key.QueryValue(value, &type, buf.data(), &size);
    if (e == platform::ERROR_MORE_DATA) {
      buf.resize(buf.size() + kBufferStep);
      continue;
    }
    // Cut to the bytes received, so that ReadAt's bounds check works against real data and not the
    // unused rest of the buffer.
    if (e == 0) buf.resize(size);
    break;
  }
  // A block begins with PERF in UTF-16, four characters of two bytes; the length test must come
  // first so that memcmp has 8 bytes to read.
  if (e == 0 && (buf.size() < 8 || std::memcmp(buf.data(), u"PERF", 8) != 0)) e = platform::ERROR_INVALID_DATA;
  if (e != 0) {
    if (!local && trace)
      trace("[PERF] マシン:" + machine + " のパフォーマンスデータ取得失敗(RegQueryValueEx)(ret=" + std::to_string(e) +
            ")");
    return {};
  }
  return buf;
}

// Moves the current values to the previous ones first, so it must be called once per new block; a
// second call with the same block would compare it with itself. Returns false when the block is
// cut short or lacks the System object, leaving valid as it was.
bool PerformanceCollector::ComputeMachinePerf(const std::string& block, const PerfCounterIndexes& idx,
                                              PerfSampleRecord* r) {
  r->prev_time = r->cur_time;
  r->prev_total = r->cur_total;
  r->prev_user = r->cur_user;
  r->prev_queue = r->cur_queue;
  platform::PerfDataBlock head{};
  if (!ReadAt(block, 0, &head)) return false;
  r->cur_time = head.PerfTime100nSec;
  std::size_t at = head.HeaderLength;
  for (std::uint32_t i = 0; i < head.NumObjectTypes; ++i) {
    platform::PerfObjectType obj{};
    // A zero length would keep the walk on the same object, so it ends the parse.
    if (!ReadAt(block, at, &obj) || obj.TotalByteLength == 0) return false;
    if (obj.ObjectNameTitleIndex != idx.system || idx.system == 0) {
      at += obj.TotalByteLength;
      continue;
    }
    std::size_t def_at = at + obj.HeaderLength;
    // Counter values follow the object's definitions. With the object at 96, DefinitionLength 500
    // and CounterOffset 8, the value is at 604.
    const std::size_t counters = at + obj.DefinitionLength;
    for (std::uint32_t c = 0; c < obj.NumCounters; ++c) {
      platform::PerfCounterDefinition d{};
      if (!ReadAt(block, def_at, &d) || d.ByteLength == 0) break;
      def_at += d.ByteLength;
      const std::size_t value_at = counters + d.CounterOffset;
      if (d.CounterNameTitleIndex == idx.total_privileged) continue;
      if (d.CounterNameTitleIndex == idx.total_processor || d.CounterNameTitleIndex == idx.total_user) {
        std::uint64_t v = 0;
        if (!ReadAt(block, value_at, &v)) continue;
        if (d.CounterNameTitleIndex == idx.total_processor) {
          r->cur_total = v;
          r->processor_use = Percent(d.CounterType, r->prev_time, r->cur_time, r->prev_total, r->cur_total);
        } else {
          r->cur_user = v;
          r->user_use = Percent(d.CounterType, r->prev_time, r->cur_time, r->prev_user, r->cur_user);
        }
      } else if (d.CounterNameTitleIndex == idx.queue_length) {
        std::uint32_t v = 0;
        if (!ReadAt(block, value_at, &v)) continue;
        r->cur_queue = v;
        r->queue_length = static_cast<float>(v);
      }
    }
    r->valid = 1;
    return true;
  }
  return false;
}

// Works in three steps: register running machines, sample the registered ones, then copy the
// figures to machines still running. Entries are not removed here, so a machine once seen running
// is still queried after it stops.
void PerformanceCollector::Pass() {
  // Names are copied out so that the iterator is gone before the queries, which may wait on remote
  // machines.
  std::vector<std::string> running;
  {
    MachineIterator it(queues_);
    while (JobMachine* m = it.Next())
      if (m->info.ServiceState == kMachineRunning) running.push_back(m->name());
  }
  {
    std::lock_guard g(mu_);
    for (const std::string& n : running) samples_.try_emplace(n);
  }
  // A missing setting or a value of 0 means sampling. Otherwise the queries are skipped, but the
  // last known figures are still copied below.
  const bool sample = !settings_.sampling_data || settings_.sampling_data() == 0;
  if (sample) {
    std::vector<std::string> names;
    {
      std::lock_guard g(mu_);
      for (auto& [n, rec] : samples_) names.push_back(n);
    }
    for (const std::string& n : names) {
      std::string block = QueryPerfData(indexes_.system, n);
      if (block.empty()) {
        links_.Trace("[PERF] マシン:" + n + " パフォーマンスデータ取得失敗");
        continue;
      }
      std::lock_guard g(mu_);
      // The result is not needed: after a failure the record keeps its last figures, and valid
      // tells whether there ever were some.
      ComputeMachinePerf(block, indexes_, &samples_[n]);
    }
  }
  // The iterator is created before mu_ is taken; code that needs both should keep this order to
  // avoid a deadlock.
  MachineIterator it(queues_);
  std::lock_guard g(mu_);
  while (JobMachine* m = it.Next()) {
    if (m->info.ServiceState != kMachineRunning) continue;
    auto s = samples_.find(m->name());
    if (s == samples_.end()) continue;
    m->info.Perf.CpuLoad = s->second.processor_use;
    m->info.Perf.CpuLoadKnown = s->second.valid;
  }
}

// A failed index lookup does not end the loop. While system is 0, ComputeMachinePerf finds no
// object and valid stays unset.
DWORD PerformanceCollector::Run(std::stop_token stop) {
  LoadCounterIndexes(&indexes_);
  while (!stop.stop_requested()) {
    Pass();
    DWORD seconds = settings_.sampling_time ? settings_.sampling_time() : 30;
    std::unique_lock lk(sleep_mu_);
    // The predicate is false throughout, so a spurious wakeup does not shorten the pause; only the
    // timeout or a stop request ends it. The pause comes on top of the time the pass took.
    sleep_cv_.wait_for(lk, stop, std::chrono::seconds(seconds), [] { return false; });
  }
  return 0;
}

// Tries the exact name first, then scans without regard to case; if several names match, the last
// in map order is used. False leaves out untouched, while true with valid false means the machine
// is known but has no usable sample yet.
bool PerformanceCollector::Figures(const std::string& machine, MachineCpuFigures* out) const {
  std::lock_guard g(mu_);
  auto it = samples_.find(machine);
  if (it == samples_.end()) {
    for (auto i = samples_.begin(); i != samples_.end(); ++i)
      if (platform::EqualsNoCase(i->first, machine)) it = i;
  }
  if (it == samples_.end()) return false;
  out->processor_use = it->second.processor_use;
  out->user_use = it->second.user_use;
  out->queue_length = it->second.queue_length;
  out->valid = it->second.valid != 0;
  return true;
}

// Returns a copy made under the lock, so the caller can walk it while sampling goes on.
std::map<std::string, MachineCpuFigures> PerformanceCollector::AllFigures() const {
  std::map<std::string, MachineCpuFigures> out;
  std::lock_guard g(mu_);
  for (auto& [n, r] : samples_) out[n] = MachineCpuFigures{r.processor_use, r.user_use, r.queue_length, r.valid != 0};
  return out;
}

// Writes a table of a 4-byte count followed by fixed-size entries: job count at 0, running count
// at 4 and the name at 8. It only opens the mutex and mapping, so another party must have created
// them.
DWORD PublishQueueTable(JobQueueManager& queues) {
  platform::Mutex lock = platform::OpenMutex(common::kMutexPerfQueues);
  if (!lock) return platform::GetLastError();
  platform::FileMapping map = platform::OpenFileMapping(platform::FILE_MAP_WRITE, common::kMapPerfQueues);
  if (!map) return platform::GetLastError();
  platform::MappedView view = platform::MapViewOfFile(map, platform::FILE_MAP_WRITE, 0, 0);
  if (!view) return platform::GetLastError();
  // Does not wait: if another holder has the mutex, this update is dropped and 0 returned.
  // WAIT_ABANDONED also grants ownership, and the table is written afresh anyway.
  DWORD w = platform::WaitForSingleObject(lock, 0);
  if (w != platform::WAIT_OBJECT_0 && w != platform::WAIT_ABANDONED) return 0;
  auto* base = static_cast<unsigned char*>(view.data());
  const std::size_t size = view.size();
  std::uint32_t count = 0;
  {
    std::lock_guard g(queues.mutex());
    for (const auto& q : queues.queues()) {
      const std::size_t at = 4 + kPerfTableEntrySize * count;
      // Stops at the first entry that does not fit, so further queues are left out. The last two
      // bytes of an entry are never written, so they may lie past the end of the view.
      if (at + kPerfTableEntrySize - 2 > size) break;
      std::uint32_t jobs = static_cast<std::uint32_t>(q->JobCount());
      std::uint32_t running = q->info().running_count;
      std::memcpy(base + at, &jobs, 4);
      std::memcpy(base + at + 4, &running, 4);
      // Starting from zeros terminates the name and wipes a longer one from an earlier update. A
      // 20-character name keeps 14, and the fifteenth unit stays NUL.
      std::u16string wide(16, u'\0');
      std::string name(common::FieldText(q->info().name));
      std::u16string converted = platform::Utf16FromCp932(name);
      // 30 bytes: at most 15 UTF-16 characters with the terminating NUL.
      if (converted.size() > 14) converted.resize(14);
      std::copy(converted.begin(), converted.end(), wide.begin());
      std::memcpy(base + at + 8, wide.data(), 30);
      ++count;
    }
  }
  // Written last, when the number of entries that really fitted is known.
  if (size >= 4) std::memcpy(base, &count, 4);
  lock.Release();
  return 0;
}

}  // namespace opsvc
