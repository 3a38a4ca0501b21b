/*
 * Exercises the service's in-memory lists: queued positions looked up by job number, the names the
 * computer answers to, and counted uses of a name with an event that waiters block on. The first
 * two are plain value checks on one thread. The Exclusives tests register uses and open the wait
 * events between Lock and Unlock, then release outside the lock and look at both the count and the
 * event. The last test adds real threads, so that waking is seen through waits and not only
 * through IsSet.
 */
#include "services/tvopsvc/service/lists.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "platform/sync/sync.h"
#include "tests/support/machine_root.h"

namespace opsvc {
namespace {

TEST(ErrJobsTest, TakeRemovesTheFirstEntryOfTheJob) {
  ErrJobs jobs;
  jobs.Add(7, 100);
  jobs.Add(8, 200);
  jobs.Add(7, 300);
  EXPECT_EQ(jobs.GetCount(), 3u);
  EXPECT_TRUE(jobs.Contains(8));
  DWORD pos = 0;
  // Job 7 has two entries, so the takes must give 100 and then 300, in the order of adding; the
  // entry of job 8 between them must stay.
  EXPECT_EQ(jobs.Take(7, &pos), 0u);
  EXPECT_EQ(pos, 100u);
  EXPECT_EQ(jobs.Take(7, &pos), 0u);
  EXPECT_EQ(pos, 300u);
  // A marker value: a Take that finds nothing has to leave the caller's position alone, so 55 must
  // survive.
  pos = 55;
  EXPECT_EQ(jobs.Take(7, &pos), kErrNotFound);
  EXPECT_EQ(pos, 55u);
  std::vector<ErrJobs::Entry> copy;
  jobs.CopyTo(&copy);
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0].job_no, 8u);
}

TEST(MachineNamesTest, OwnNamesWithoutBlanksOrDuplicates) {
  MachineNames names;
  // Own name plus five listed names give four: "server1" repeats the own name, the padded "ALIAS"
  // loses its blanks and so makes "alias" a duplicate, and the long name is cut to 15 characters.
  ASSERT_EQ(names.RefreshFrom("SERVER1",
                              {"server1", "ALIAS           ", "10.0.0.5", "A-VERY-LONG-NAME-OF-THIS-HOST", "alias"}),
            0u);
  std::vector<MachineName> list;
  names.CopyTo(&list);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].str(), "SERVER1");
  EXPECT_EQ(list[1].str(), "ALIAS");
  EXPECT_EQ(list[2].str(), "10.0.0.5");
  EXPECT_EQ(list[3].str(), "A-VERY-LONG-NAM");
  EXPECT_TRUE(names.Contains("server1"));
  EXPECT_TRUE(names.Contains("Alias"));
  EXPECT_FALSE(names.Contains("OTHER"));
}

// A refresh whose transport listing fails keeps the names the computer
// answered to; the first one still knows the computer's own name.
TEST(MachineNamesTest, AFailedListingKeepsTheOldNames) {
  struct Case {
    std::vector<std::string> before;  // empty: no refresh before
    std::vector<std::string> after;
  };
  const Case kCases[] = {
      {{}, {"SERVER1"}},
      {{"VIRTUAL1", "10.0.0.5"}, {"SERVER1", "VIRTUAL1", "10.0.0.5"}},
  };
  for (const Case& c : kCases) {
    MachineNames names;
    if (!c.before.empty()) {
      ASSERT_EQ(names.RefreshFrom("SERVER1", c.before), 0u);
    }
    // The false argument reports the listing as failed. The empty list must then not be taken for
    // a computer without names.
    ASSERT_EQ(names.RefreshFrom("SERVER1", {}, false), 0u);
    std::vector<MachineName> list;
    names.CopyTo(&list);
    std::vector<std::string> got;
    got.reserve(list.size());
    for (const MachineName& n : list) got.push_back(n.str());
    EXPECT_EQ(got, c.after) << c.before.size();
  }
}

class ExclusivesTest : public tvtest::MachineRootTest {};

TEST_F(ExclusivesTest, CountsUsesAndFiresOnTheLastRelease) {
  Exclusives ex;
  ex.Lock();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ex.Register("Nightly"), 0u);
  platform::Event wait = ex.OpenWaitEvent("NIGHTLY");
  ex.Unlock();
  ASSERT_TRUE(wait);
  EXPECT_EQ(ex.Count("nightly"), 3u);
  ex.Release("nightly");
  ex.Release("Nightly");
  EXPECT_EQ(ex.Count("Nightly"), 1u);
  // Three uses less two releases leave one, so the event must still be unset; only the release
  // that brings the count to 0 sets it.
  EXPECT_FALSE(wait.IsSet());
  ex.Release("Nightly");
  EXPECT_EQ(ex.Count("Nightly"), 0u);
  EXPECT_TRUE(wait.IsSet());
  EXPECT_EQ(ex.Release("never-registered"), 0u);
  // A new use of the name starts with an event of its own, not the old one.
  ex.Lock();
  ex.Register("Nightly");
  ex.Register("Nightly");
  platform::Event again = ex.OpenWaitEvent("Nightly");
  ex.Unlock();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again.IsSet());
}

TEST_F(ExclusivesTest, ReleaseAndClearWakeEveryWaiter) {
  struct Case {
    bool clear;
  };
  const Case kCases[] = {{false}, {true}};
  for (const Case& c : kCases) {
    Exclusives ex;
    constexpr int kWaiters = 5;
    ex.Lock();
    ex.Register("A");  // the runner
    ex.Register("B");
    std::vector<platform::Event> events;
    for (int i = 0; i < kWaiters; ++i) {
      ex.Register("A");
      events.push_back(ex.OpenWaitEvent("A"));
    }
    platform::Event other = ex.OpenWaitEvent("B");
    ex.Unlock();
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    threads.reserve(kWaiters);
    for (int i = 0; i < kWaiters; ++i) {
      threads.emplace_back([&, i] {
        // The time-out turns a missed wake-up into a count below kWaiters instead of a test that
        // hangs.
        if (platform::WaitForSingleObject(events[i], 30000) == platform::WAIT_OBJECT_0) ++woken;
      });
    }
    if (c.clear) {
      ex.Clear();
      EXPECT_TRUE(other.IsSet());
    } else {
      // "A" was registered once for the runner and once for each of the 5 waiters, so it takes 6
      // releases (0 to 5) to reach zero.
      for (int i = 0; i <= kWaiters; ++i) ex.Release("A");
      EXPECT_FALSE(other.IsSet());
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken.load(), kWaiters) << c.clear;
  }
}

}  // namespace
}  // namespace opsvc
