/*
 * Checks with one and two threads that the queue keeps push order and frees its leftovers, that
 * the event stays set until reset, and that nested locks are fully released when their scope ends.
 */
#include "services/tvopsvc/service/sync_classes.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace opsvc {
namespace {

struct Element {
  explicit Element(int v, std::atomic<int>* freed = nullptr) : value(v), freed(freed) {}
  ~Element() {
    if (freed) ++*freed;
  }
  int value;
  std::atomic<int>* freed;
};

TEST(PtrQueue, PopsInPushOrderAndBlocksWhenEmpty) {
  ptrqueue<Element> q;
  for (int i = 1; i <= 3; ++i) q.push(new Element(i));
  EXPECT_EQ(q.size(), 3u);
  for (int i = 1; i <= 3; ++i) {
    Element* e = q.pop();
    EXPECT_EQ(e->value, i);
    delete e;
  }
  std::atomic<int> got{0};
  std::thread consumer([&] {
    Element* e = q.pop();
    got = e->value;
    delete e;
  });
  // The consumer may already be blocked in pop or may not have reached it yet; either way it must
  // receive 42, or join would hang.
  q.push(new Element(42));
  consumer.join();
  EXPECT_EQ(got.load(), 42);
}

TEST(PtrQueue, DestroyingFreesWhatIsLeft) {
  std::atomic<int> freed{0};
  {
    ptrqueue<Element> q;
    for (int i = 0; i < 4; ++i) q.push(new Element(i, &freed));
    delete q.pop();
  }
  // One element was deleted by hand and three by the queue's destructor: 1 + 3 = 4.
  EXPECT_EQ(freed.load(), 4);
}

TEST(EventAndSection, ManualResetEventAndNestedLocks) {
  event ev;
  EXPECT_FALSE(ev.wait(0));
  ev.set();
  EXPECT_TRUE(ev.wait(0));
  EXPECT_TRUE(ev.wait(0));  // manual reset: stays signalled
  ev.reset();
  EXPECT_FALSE(ev.wait(0));
  section s;
  {
    sectlock a(s);
    sectlock b(s);  // a critical section may be entered again by its owner
  }
  std::thread other([&] { sectlock c(s); });
  other.join();
}

}  // namespace
}  // namespace opsvc
