// The performance data of another machine, from its hostd: two machines
// in network namespaces, this test on the first, the figures of the second.
#include <gtest/gtest.h>

#include "platform/hostlink/transport.h"
#include "platform/registry/perf_data.h"
#include "services/tvopsvc/jobs/perf_collector.h"
#include "tests/support/machine_root.h"
#include "tests/support/netns.h"
#include "tests/support/require.h"

namespace opsvc {
namespace {

TEST(PerfRemote, FiguresOfAnotherMachineComeThroughItsHostd) {
  std::string why = tvtest::NetnsUnavailableReason();
  TV_REQUIRE(why.empty()) << why;
  tvtest::TempDir dir;
  tvtest::TwoMachines machines;
  std::string error;
  ASSERT_TRUE(machines.Create(dir.path(), &error)) << error;
  ASSERT_TRUE(machines.StartHostd(1, &error)) << error;
  ASSERT_TRUE(machines.Enter(0, &error)) << error;
  hostd::InstallRemoteTransports();
  PerfCounterIndexes idx;
  idx.system = platform::kPerfIndexSystem;
  idx.total_processor = platform::kPerfIndexTotalProcessor;
  idx.total_user = platform::kPerfIndexTotalUser;
  idx.queue_length = platform::kPerfIndexQueueLength;
  PerfSampleRecord r{};
  std::vector<std::string> traces;
  auto trace = [&](const std::string& l) { traces.push_back(l); };
  for (int pass = 0; pass < 2; ++pass) {
    std::string block = PerformanceCollector::QueryPerfDataOf(idx.system, "MACHB", false, trace);
    ASSERT_FALSE(block.empty()) << (traces.empty() ? "" : traces.back());
    ASSERT_TRUE(PerformanceCollector::ComputeMachinePerf(block, idx, &r));
  }
  EXPECT_EQ(r.valid, 1u);
  EXPECT_GT(r.cur_time, r.prev_time);
  EXPECT_GE(r.processor_use, 0);
  EXPECT_LE(r.processor_use, 100);
  // A machine without a hostd keeps no figures and says why.
  traces.clear();
  EXPECT_TRUE(PerformanceCollector::QueryPerfDataOf(idx.system, "NOSUCHMACHINE", false, trace).empty());
  EXPECT_EQ(traces.size(), 1u);
}

}  // namespace
}  // namespace opsvc
