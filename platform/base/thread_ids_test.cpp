#include "platform/base/thread_ids.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace {

struct Ids {
  uid_t uid, euid;
  gid_t gid;
  bool operator==(const Ids& o) const { return uid == o.uid && euid == o.euid && gid == o.gid; }
};

Ids Asked() { return {platform::ThreadRealUid(), platform::ThreadEffectiveUid(), platform::ThreadRealGid()}; }
Ids Kernel() { return {::getuid(), ::geteuid(), ::getgid()}; }

// Takes on uid and gid 65534 for the calling thread alone, as the engine's
// user threads do (raw calls: glibc's would change every thread).
bool BecomeNobody() {
  return ::syscall(SYS_setresgid, 65534, 65534, 65534) == 0 && ::syscall(SYS_setresuid, 65534, 65534, 65534) == 0;
}

std::ostream& operator<<(std::ostream& os, const Ids& i) {
  return os << "uid " << i.uid << " euid " << i.euid << " gid " << i.gid;
}

// Ids belong to each thread: a thread that changed its own is answered its
// new ones at once, and neither a fixed scope of another thread nor an
// answer given before the change stands in for them.
TEST(ThreadIdsTest, EachThreadIsAnsweredItsOwnCurrentIds) {
  ASSERT_EQ(::geteuid(), 0u) << "the test changes a thread's ids: run it as root";
  const Ids root = Kernel();
  platform::FixedIdsScope here;  // this thread's ids never change
  EXPECT_EQ(Asked(), root);

  bool changed = false;
  Ids before{}, after{}, after_scope{}, kernel_after{};
  std::thread user([&] {
    before = Asked();
    changed = BecomeNobody();
    after = Asked();
    kernel_after = Kernel();
    platform::FixedIdsScope fixed;  // read as it opens: the new ids
    after_scope = Asked();
  });
  user.join();
  ASSERT_TRUE(changed);
  EXPECT_EQ(before, root);
  EXPECT_EQ(kernel_after, (Ids{65534, 65534, 65534}));
  EXPECT_EQ(after, kernel_after) << "a thread that took on another account must be answered its new ids";
  EXPECT_EQ(after_scope, kernel_after);
  // The other thread's change touched neither this thread nor a new one.
  EXPECT_EQ(Asked(), root);
  Ids fresh{};
  std::thread([&] { fresh = Asked(); }).join();
  EXPECT_EQ(fresh, root);
}

// A scope that ends leaves its thread asking the kernel again; nested
// scopes keep the ids the outer one read.
TEST(ThreadIdsTest, AnEndedScopeAsksAgain) {
  ASSERT_EQ(::geteuid(), 0u) << "the test changes a thread's ids: run it as root";
  Ids inner{}, after{};
  bool changed = false;
  std::thread t([&] {
    {
      platform::FixedIdsScope outer;
      {
        platform::FixedIdsScope nested;
        inner = Asked();
      }
    }
    changed = BecomeNobody();
    after = Asked();
  });
  t.join();
  ASSERT_TRUE(changed);
  EXPECT_EQ(inner, Kernel());
  EXPECT_EQ(after, (Ids{65534, 65534, 65534}));
}

}  // namespace
