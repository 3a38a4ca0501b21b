// A client's listing of the queued jobs: every job once, in queue order and
// each queue's list order (or its reverse), a batch at a time, with the
// manager's lock free between the batches; jobs that leave their queue
// while the list is read are not listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "services/tvopsvc/queues/control.h"
#include "services/tvopsvc/queues/testing/queue_fixture.h"

namespace opsvc::testing {
namespace {

class QueueListingTest : public QueueCoreTest {
 protected:
  // Submits jobs to the queue; they wait, as no dispatcher pass runs.
  std::vector<DWORD> SubmitJobs(const char* queue, int n) {
    std::vector<DWORD> out;
    for (int i = 0; i < n; ++i) {
      auto job = MakeJob(links->GetNextJobNo(), queue);
      EXPECT_EQ(Submit(job), 0u);
      out.push_back(job.JobNo);
    }
    return out;
  }
  static std::vector<DWORD> ReadAll(QueuedJobBatches& b, std::size_t batch, std::vector<std::size_t>* sizes = nullptr) {
    std::vector<DWORD> out;
    std::vector<common::TAV_QUEUEJOB_INFO> got;
    while (b.Next(&got, batch)) {
      if (sizes) sizes->push_back(got.size());
      for (const auto& i : got) out.push_back(static_cast<DWORD>(i.JobNo));
    }
    return out;
  }
  // Whether another thread can take the manager's lock now.
  bool LockFreeElsewhere() {
    return std::async(std::launch::async,
                      [this] {
                        if (!queues->mutex().try_lock()) return false;
                        queues->mutex().unlock();
                        return true;
                      })
        .get();
  }
};

TEST_F(QueueListingTest, EveryJobOnceInQueueOrderForwardAndReverse) {
  ASSERT_EQ(AddQueue("QA", 5), 0u);
  ASSERT_EQ(AddQueue("QB", 5), 0u);
  const auto a = SubmitJobs("QA", 7);
  const auto b = SubmitJobs("QB", 4);
  // A move inside the queue changes the list order the listing follows.
  ASSERT_EQ(queues->MoveQueueJob("QA", a[6], nullptr, a[0]), 0u);
  std::vector<DWORD> forward{a[6], a[0], a[1], a[2], a[3], a[4], a[5]};
  forward.insert(forward.end(), b.begin(), b.end());
  std::vector<DWORD> reverse{a[5], a[4], a[3], a[2], a[1], a[0], a[6], b[3], b[2], b[1], b[0]};

  struct Case {
    bool reverse;
    std::size_t batch;
    const std::vector<DWORD>* want;
  };
  for (const Case& c :
       {Case{false, 3, &forward}, Case{false, 256, &forward}, Case{true, 1, &reverse}, Case{true, 5, &reverse}}) {
    QueuedJobBatches batches(*queues, c.reverse);
    EXPECT_EQ(batches.size(), forward.size());
    std::vector<std::size_t> sizes;
    EXPECT_EQ(ReadAll(batches, c.batch, &sizes), *c.want) << "reverse=" << c.reverse << " batch=" << c.batch;
    for (std::size_t n : sizes) EXPECT_LE(n, c.batch);
  }
}

TEST_F(QueueListingTest, TheLockIsFreeBetweenBatches) {
  ASSERT_EQ(AddQueue("QA", 5), 0u);
  SubmitJobs("QA", 10);
  QueuedJobBatches batches(*queues, false);
  EXPECT_TRUE(LockFreeElsewhere()) << "the walk gives the lock back";
  std::vector<common::TAV_QUEUEJOB_INFO> got;
  ASSERT_TRUE(batches.Next(&got, 4));
  EXPECT_EQ(got.size(), 4u);
  EXPECT_TRUE(LockFreeElsewhere()) << "a batch gives the lock back";
  // Another request changes the queue between two batches.
  auto more = SubmitJobs("QA", 1);
  EXPECT_TRUE(batches.Next(&got, 100));
  EXPECT_EQ(got.size(), 6u) << "a job entered after the walk waits for the next listing";
  EXPECT_FALSE(batches.Next(&got, 100));
  EXPECT_TRUE(got.empty());
}

TEST_F(QueueListingTest, JobsThatLeaveTheirQueueDuringTheListingAreLeftOut) {
  ASSERT_EQ(AddQueue("QA", 5), 0u);
  ASSERT_EQ(AddQueue("QB", 5), 0u);
  const auto a = SubmitJobs("QA", 5);
  QueuedJobBatches batches(*queues, false);
  // One deleted and one moved to another queue after the walk.
  ASSERT_EQ(QueueControl(*queues).ControlJob(a[1], 3, 0), 0u);
  ASSERT_EQ(queues->MoveQueueJob("QA", a[3], "QB", 0xFFFFFFFFu), 0u);
  const std::vector<DWORD> want{a[0], a[2], a[4]};
  EXPECT_EQ(ReadAll(batches, 2), want);
}

// The walk in steps of two jobs with the queue changed between the steps:
// every job still in the queue at the end is listed once, whether the last
// job taken stayed, left, or moved.
TEST_F(QueueListingTest, AWalkInStepsListsEveryJobOnceWhateverChangesBetweenThem) {
  ASSERT_EQ(AddQueue("QA", 5), 0u);
  ASSERT_EQ(AddQueue("QB", 5), 0u);
  const auto a = SubmitJobs("QA", 6);
  const auto b = SubmitJobs("QB", 1);
  struct Case {
    const char* what;
    bool reverse;
    std::function<void(int step)> change;  // after step 1, 2, ...
    std::vector<DWORD> want;               // the QA jobs in the list's order
  };
  const std::vector<Case> cases{
      {"nothing changes", false, [](int) {}, {a[0], a[1], a[2], a[3], a[4], a[5]}},
      {"nothing changes, reverse", true, [](int) {}, {a[5], a[4], a[3], a[2], a[1], a[0]}},
      {"the last one taken moves to the end",
       false,
       [&](int step) {
         if (step == 1) {
           EXPECT_EQ(queues->MoveQueueJob("QA", a[1], nullptr, 0xFFFFFFFFu), 0u);
         }
       },
       {a[0], a[1], a[2], a[3], a[4], a[5]}},
      {"an earlier one moves behind the walk",
       false,
       [&](int step) {
         if (step == 1) {
           EXPECT_EQ(queues->MoveQueueJob("QA", a[0], nullptr, 0xFFFFFFFFu), 0u);
         }
       },
       {a[0], a[1], a[2], a[3], a[4], a[5]}},
      {"the last one taken moves to another queue, reverse",
       true,
       [&](int step) {
         if (step == 1) {
           EXPECT_EQ(queues->MoveQueueJob("QA", a[4], "QB", 0xFFFFFFFFu), 0u);
         }
       },
       {a[5], a[3], a[2], a[1], a[0]}},
  };
  for (const Case& c : cases) {
    int step = 0;
    QueuedJobBatches batches(*queues, c.reverse, 2, [&] { c.change(++step); });
    // QA's jobs as listed (QB's own job, and one moved there, left out).
    std::vector<DWORD> taken;
    for (DWORD n : ReadAll(batches, 256)) {
      if (std::find(c.want.begin(), c.want.end(), n) != c.want.end()) taken.push_back(n);
    }
    EXPECT_EQ(taken, c.want) << c.what;
    // Back to the start for the next case: QA's jobs in their first order.
    if (c.want.size() != a.size()) {
      ASSERT_EQ(queues->MoveQueueJob("QB", a[4], "QA", a[5]), 0u) << c.what;
    }
    for (std::size_t i = a.size(); i-- > 0;) {
      ASSERT_EQ(queues->MoveQueueJob("QA", a[i], nullptr, 0), 0u) << c.what;
    }
  }
}

// A request that came while a step of the walk held the lock is served
// before the walk takes it again, not after the walk's last step: a mutex
// given back and taken again at once is nearly always taken again by the
// same thread.
TEST_F(QueueListingTest, ARequestWaitingForTheLockIsLetInBetweenTwoSteps) {
  ASSERT_EQ(AddQueue("QA", 5), 0u);
  SubmitJobs("QA", 80);
  std::atomic<int> step{0}, served_at{-1};
  std::thread other;
  QueuedJobBatches batches(*queues, false, 2, [&] {
    if (++step != 1) return;
    // Held here as a step holds it, while the other request comes.
    std::lock_guard g(queues->mutex());
    other = std::thread([&] {
      std::lock_guard h(queues->mutex());
      served_at = step.load();
    });
    while (!queues->mutex().Wanted()) std::this_thread::yield();
  });
  other.join();
  const int steps = step.load();
  EXPECT_EQ(batches.size(), 80u);
  ASSERT_GE(steps, 30);
  // Let in at the first release it waited for, unless the machine did not
  // run it then; never only once the whole walk was done.
  EXPECT_GE(served_at.load(), 1);
  EXPECT_LT(served_at.load(), steps) << "served after the walk's last step";
}

}  // namespace
}  // namespace opsvc::testing
