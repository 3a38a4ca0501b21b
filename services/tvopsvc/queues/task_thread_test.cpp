#include "services/tvopsvc/queues/task_thread.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace opsvc {
namespace {

// Tasks handed over one after another run one at a time, in order, on the
// one thread, which is not the caller's.
TEST(TaskThreadTest, RunsTasksInTurnOnOneKeptThread) {
  TaskThread t;
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> ids;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 20; ++i) {
    t.Run([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      ::usleep(1000);
      std::lock_guard g(mu);
      order.push_back(i);
      ids.push_back(std::this_thread::get_id());
      running.fetch_sub(1);
    });
  }
  t.Join();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  for (auto id : ids) {
    EXPECT_EQ(id, ids.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

// An idle thread ends after its time; the next task gets a new one. The
// object's end waits for the task under way.
TEST(TaskThreadTest, IdleThreadEndsAndTheNextTaskGetsANewOne) {
  std::atomic<bool> done{false};
  {
    TaskThread t(std::chrono::milliseconds(20));
    std::thread::id first, second;
    t.Run([&] { first = std::this_thread::get_id(); });
    t.Join();
    EXPECT_TRUE(t.Alive());
    for (int i = 0; i < 200 && t.Alive(); ++i) ::usleep(5000);
    EXPECT_FALSE(t.Alive());
    t.Run([&] { second = std::this_thread::get_id(); });
    t.Join();
    EXPECT_NE(second, std::thread::id());
    EXPECT_NE(second, std::this_thread::get_id());
    t.Run([&] {
      ::usleep(50 * 1000);
      done = true;
    });
  }
  EXPECT_TRUE(done);
}

// Quick tasks handed from several threads at once, each as soon as the
// one before is done (while the thread is between a task's end and its
// next wait): every task runs once, none is lost or left waiting.
TEST(TaskThreadTest, QuickTasksHandedFromSeveralThreadsEachRunOnce) {
  TaskThread t;
  constexpr int kCallers = 4, kEach = 500;
  std::atomic<int> ran{0};
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> callers;
  callers.reserve(kCallers);
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        t.Run([&] {
          if (running.fetch_add(1) != 0) overlapped = true;
          ran.fetch_add(1);
          running.fetch_sub(1);
        });
      }
    });
  }
  for (auto& c : callers) c.join();
  t.Join();
  EXPECT_EQ(ran.load(), kCallers * kEach);
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace opsvc
