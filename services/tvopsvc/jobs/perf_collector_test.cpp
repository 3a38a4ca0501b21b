/*
 * Checks the processor-load collector from the arithmetic up: percentages from raw counter pairs,
 * then figures from built data blocks, then a collector thread whose result must reach the
 * machine's entry in the queue manager. The remaining tests take the provider's place by creating
 * the named mutex and mapping themselves, then read the published queue table back as raw bytes.
 * Those objects must exist before PublishQueueTable is called, since it opens them and does not
 * make them.
 */
#include "services/tvopsvc/jobs/perf_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/registry/perf_data.h"
#include "platform/sync/sync.h"
#include "services/tvopsvc/queues/testing/queue_fixture.h"

namespace opsvc::testing {
namespace {

// Each row gives two sample times, two raw values and the expected percentage. The plain timer
// yields 250 of 1000, so 25; the inverse one counts idle time, so 75 of 100 leaves 25. The last
// rows pin the edges: a falling value gives 0, only the multi-processor type may exceed 100, and
// equal times give 0 instead of a division by zero.
TEST(PerfPercent, CounterTypes) {
  struct Case {
    const char* what;
    DWORD type;
    std::int64_t t0, t1;
    std::uint64_t v0, v1;
    float percent;
  };
  const Case kCases[] = {
      {"100-ns timer", 0x20510500, 0, 1000, 0, 250, 25},
      {"inverse timer: idle 75 of 100", 0x21510500, 1000, 1100, 500, 575, 25},
      {"value went backwards", 0x20510500, 0, 1000, 900, 100, 0},
      {"above 100 for a single-processor type", 0x20510500, 0, 100, 0, 150, 100},
      {"multi-processor timer may pass 100", 0x22510500, 0, 100, 0, 150, 150},
      {"other types divide by 1", 0x00010000, 0, 100, 0, 0, 0},
      {"no time passed", 0x20510500, 5, 5, 0, 10, 0},
  };
  for (const Case& c : kCases)
    EXPECT_FLOAT_EQ(PerformanceCollector::Percent(c.type, c.t0, c.t1, c.v0, c.v1), c.percent) << c.what;
}

// Takes the indices straight from the platform constants, so the block tests need no counter names
// in the registry.
PerfCounterIndexes Indexes() {
  PerfCounterIndexes i;
  i.system = platform::kPerfIndexSystem;
  i.total_privileged = platform::kPerfIndexTotalPrivileged;
  i.total_processor = platform::kPerfIndexTotalProcessor;
  i.total_user = platform::kPerfIndexTotalUser;
  i.queue_length = platform::kPerfIndexQueueLength;
  return i;
}

TEST(PerfCompute, TwoSamplesGiveTheFigures) {
  // Zeroed on purpose: the first block is then measured against time 0 and value 0, giving 5000000
  // idle of 10000000, hence 50 percent.
  PerfSampleRecord r{};
  platform::PerfSample s;
  s.time_100ns = 10000000;
  s.idle_100ns = 5000000;
  s.user_100ns = 3000000;
  s.queue_length = 2;
  ASSERT_TRUE(PerformanceCollector::ComputeMachinePerf(platform::BuildPerfDataBlock(s), Indexes(), &r));
  EXPECT_EQ(r.valid, 1u);
  EXPECT_FLOAT_EQ(r.processor_use, 50) << "the first pass counts from a zero sample";
  // The counters are running totals, so they are raised, not replaced. Only the differences count:
  // 2000000 idle of 10000000 leaves 80 percent use, and 6000000 user gives 60.
  s.time_100ns += 10000000;  // one second later:
  s.idle_100ns += 2000000;   // idle 20 %
  s.user_100ns += 6000000;   // user 60 %
  s.queue_length = 3;
  ASSERT_TRUE(PerformanceCollector::ComputeMachinePerf(platform::BuildPerfDataBlock(s), Indexes(), &r));
  EXPECT_FLOAT_EQ(r.processor_use, 80);
  EXPECT_FLOAT_EQ(r.user_use, 60);
  // The queue length is the latest reading, not a rate or a mean: samples of 2 and 3 give 3, not
  // 2.5.
  EXPECT_FLOAT_EQ(r.queue_length, 3);
  // A block without the System object, and a cut one.
  PerfCounterIndexes other = Indexes();
  other.system = 999;
  EXPECT_FALSE(PerformanceCollector::ComputeMachinePerf(platform::BuildPerfDataBlock(s), other, &r));
  EXPECT_FALSE(PerformanceCollector::ComputeMachinePerf(platform::BuildPerfDataBlock(s).substr(0, 100), Indexes(), &r));
  EXPECT_FALSE(PerformanceCollector::ComputeMachinePerf("", Indexes(), &r));
}

class CollectorTest : public QueueCoreTest {};

TEST_F(CollectorTest, MeasuresThisMachineAndGivesTheQueueManagerItsLoad) {
  PerfCounterIndexes before;
  // Must run before the names are installed, as it covers the failing read.
  EXPECT_FALSE(PerformanceCollector::LoadCounterIndexes(&before)) << "no counter names yet";
  ASSERT_EQ(platform::InstallPerfCounterNames(), 0u);
  PerformanceSettings s;
  DWORD sampling_data = 0;
  // Captured by reference so that the test can switch sampling off later; it does so only after
  // the thread has been joined, so the plain DWORD is not shared between threads.
  s.sampling_data = [&] { return sampling_data; };
  s.sampling_time = [] { return 1u; };
  PerformanceCollector pc(*links, *queues, s);
  PerfCounterIndexes idx;
  ASSERT_TRUE(PerformanceCollector::LoadCounterIndexes(&idx));
  EXPECT_EQ(idx.system, platform::kPerfIndexSystem);
  EXPECT_EQ(idx.total_processor, platform::kPerfIndexTotalProcessor);
  EXPECT_EQ(idx.queue_length, platform::kPerfIndexQueueLength);
  std::stop_source stop;
  // Run watches the token of the separate stop source, not the jthread's own, so request_stop must
  // be called on that source before the join or the join would not return.
  std::jthread t([&] { pc.Run(stop.get_token()); });
  MachineCpuFigures f;
  // Polls for the first valid figures, sleeping at most 300 times 10 ms, about 3 seconds; the
  // asserts after the join report a timeout.
  for (int i = 0; i < 300 && !(pc.Figures(kServer, &f) && f.valid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop.request_stop();
  t.join();
  ASSERT_TRUE(pc.Figures(kServer, &f));
  EXPECT_TRUE(f.valid);
  EXPECT_GE(f.processor_use, 0);
  EXPECT_LE(f.processor_use, 100);
  EXPECT_FALSE(std::isnan(f.processor_use));
  {
    // The machine entry belongs to the queue manager and is read under its mutex; the block
    // releases it before the next Pass.
    std::lock_guard g(queues->mutex());
    JobMachine* m = queues->FindMachine(kServer);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->info.Perf.CpuLoadKnown, 1u);
    EXPECT_FLOAT_EQ(m->info.Perf.CpuLoad, f.processor_use);
  }
  // With SamplingData 1 the figures stay and are still copied.
  sampling_data = 1;
  pc.Pass();
  MachineCpuFigures again;
  ASSERT_TRUE(pc.Figures(kServer, &again));
  EXPECT_FLOAT_EQ(again.processor_use, f.processor_use);
  EXPECT_FALSE(pc.Figures("NOSUCH", &again));
  // The lookup of an unknown machine must not have added an entry.
  EXPECT_EQ(pc.AllFigures().size(), 1u);
}

}  // namespace
}  // namespace opsvc::testing

namespace opsvc::testing {
namespace {

TEST_F(CollectorTest, QueueTableForTheCounterProvider) {
  EXPECT_NE(PublishQueueTable(*queues), 0u) << "no provider: the open fails";
  // The provider's objects, room for one queue more than the name alone.
  platform::Mutex lock = platform::CreateMutex(false, common::kMutexPerfQueues);
  ASSERT_TRUE(lock);
  // 4 bytes of count and two entries of 40, 84 bytes in all, which bounds how many queues can be
  // published.
  const std::size_t size = 4 + kPerfTableEntrySize * 2;
  platform::FileMapping map = platform::CreateFileMapping(-1, platform::PAGE_READWRITE, size, common::kMapPerfQueues);
  ASSERT_TRUE(map);
  ASSERT_EQ(AddQueue("Q1", 5), 0u);
  ASSERT_EQ(AddQueue("Q2", 5), 0u);
  ASSERT_EQ(PublishQueueTable(*queues), 0u);
  platform::MappedView view = platform::MapViewOfFile(map, platform::FILE_MAP_READ, 0, 0);
  ASSERT_TRUE(view);
  const auto* p = static_cast<const unsigned char*>(view.data());
  std::uint32_t count = 0;
  std::memcpy(&count, p, 4);
  EXPECT_EQ(count, 2u) << "the entries that fit";
  char16_t first[16] = {};
  // The name follows the count, jobs and running fields, 4 bytes each, hence offset 12. Only 30
  // bytes are copied into 16 zeroed characters, so the last one stays NUL and ends the string.
  std::memcpy(first, p + 12, 30);
  std::u16string name(first);
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), 15u);
}

// A queue's name in the table always ends with its NUL inside the 30
// bytes of its entry: a name of 15 characters keeps its first 14.
TEST_F(CollectorTest, QueueTableNamesEndInsideTheirField) {
  platform::Mutex lock = platform::CreateMutex(false, common::kMutexPerfQueues);
  ASSERT_TRUE(lock);
  const std::size_t size = 4 + kPerfTableEntrySize * 3;
  platform::FileMapping map = platform::CreateFileMapping(-1, platform::PAGE_READWRITE, size, common::kMapPerfQueues);
  ASSERT_TRUE(map);
  struct Case {
    const char* queue;
    std::u16string shown;
  };
  const Case kCases[] = {
      {"Q1", u"Q1"},
      {"ABCDEFGHIJKLMN", u"ABCDEFGHIJKLMN"},
      {"ABCDEFGHIJKLMNO", u"ABCDEFGHIJKLMN"},
  };
  for (const Case& c : kCases) ASSERT_EQ(AddQueue(c.queue, 5), 0u) << c.queue;
  ASSERT_EQ(PublishQueueTable(*queues), 0u);
  platform::MappedView view = platform::MapViewOfFile(map, platform::FILE_MAP_READ, 0, 0);
  ASSERT_TRUE(view);
  const auto* p = static_cast<const unsigned char*>(view.data());
  std::uint32_t count = 0;
  std::memcpy(&count, p, 4);
  ASSERT_EQ(count, 3u);
  std::vector<std::u16string> shown;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Exactly the 15 characters of the field with no spare terminator, so the check of field[14]
    // sees the published NUL itself. For the third entry the copy covers bytes 92 to 121 of the
    // 124.
    char16_t field[15] = {};
    std::memcpy(field, p + 12 + kPerfTableEntrySize * i, sizeof field);
    EXPECT_EQ(field[14], u'\0') << i;
    std::size_t n = 0;
    while (n < 15 && field[n] != u'\0') ++n;
    shown.emplace_back(field, n);
  }
  for (const Case& c : kCases) {
    EXPECT_NE(std::find(shown.begin(), shown.end(), c.shown), shown.end()) << c.queue;
  }
}

TEST_F(CollectorTest, EveryDispatcherPassRefreshesTheQueueTable) {
  platform::Mutex lock = platform::CreateMutex(false, common::kMutexPerfQueues);
  ASSERT_TRUE(lock);
  platform::FileMapping map =
      platform::CreateFileMapping(-1, platform::PAGE_READWRITE, 4 + kPerfTableEntrySize * 8, common::kMapPerfQueues);
  ASSERT_TRUE(map);
  int passes = 0;
  // The hook publishes after a pass, and the count of passes shows that adding a queue does not
  // run one by itself.
  queues->SetAfterPass([&](JobQueueManager& m) {
    ++passes;
    PublishQueueTable(m);
  });
  ASSERT_EQ(AddQueue("Q1", 5), 0u);
  queues->DispatchPass();
  platform::MappedView view = platform::MapViewOfFile(map, platform::FILE_MAP_READ, 0, 0);
  ASSERT_TRUE(view);
  std::uint32_t first = 0, second = 0;
  std::memcpy(&first, view.data(), 4);
  ASSERT_EQ(AddQueue("Q2", 5), 0u);
  queues->DispatchPass();
  // The same view is read again without remapping, because the table is rewritten in place in
  // shared memory.
  std::memcpy(&second, view.data(), 4);
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(second, first + 1) << "the new queue is in the table after the next pass";
  // The hook refers to the local pass counter, so it is taken out before that goes out of scope.
  queues->SetAfterPass(nullptr);
}

}  // namespace
}  // namespace opsvc::testing
