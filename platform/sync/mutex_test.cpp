// Mutexes, semaphores and waits that mix them with processes.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "platform/sync/sync.h"
#include "platform/sync/sync_test_util.h"
#include "tests/support/machine_root.h"

namespace platform {
namespace {

using synctest::AwaitWaiters;
using synctest::Child;
using synctest::ExitCode;

// Runs mutexes, semaphores and waits on several objects through their rules for ownership, counts
// and wake-ups, with contenders on other threads and in forked children. Order between them comes
// from events and from waiting until a given number of waiters is registered on an object, so
// timeouts mostly serve as upper bounds or to show that a wait stays blocked. The mutex tests
// follow ownership through release, thread end and process death, and the semaphore tests follow
// the count. The tests that mix objects with a child's process descriptor run twice, once for each
// setting of the wait switch.
class MutexTest : public tvtest::MachineRootTest {};

// Runs f on another thread and returns its result.
template <class F>
auto OnThread(F f) {
  // The result needs a default value because the thread assigns it later; the join makes reading
  // it safe. The thread has ended on return, so a mutex that f took and kept is abandoned by then.
  decltype(f()) r{};
  std::thread([&] { r = f(); }).join();
  return r;
}

TEST_F(MutexTest, RecursiveOwnershipAndReleaseByOwnerOnly) {
  // The same steps run on an unnamed mutex and on a named one.
  for (const char* name : {"", "TVUSR_MUX_USER"}) {
    SCOPED_TRACE(name);
    Mutex m = CreateMutex(true, name);
    ASSERT_TRUE(m);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // held three times now
    EXPECT_EQ(OnThread([&] { return WaitForSingleObject(m, 20); }), WAIT_TIMEOUT);
    // The error is read on the thread whose release failed, before that thread ends.
    EXPECT_EQ(OnThread([&] { return m.Release() ? 0u : GetLastError(); }), ERROR_NOT_OWNER);
    // Creation as owner counts once and the two waits once each, so the first two releases must
    // still leave other threads locked out.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(m.Release());
      if (i < 2) {
        EXPECT_EQ(OnThread([&] { return WaitForSingleObject(m, 0); }), WAIT_TIMEOUT);
      }
    }
    EXPECT_FALSE(m.Release());
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    // Free now; a thread that takes it and ends abandons it.
    EXPECT_EQ(OnThread([&] { return WaitForSingleObject(m, 0); }), WAIT_OBJECT_0);
    // An abandoned result still grants ownership. With the wait after it the mutex is held twice,
    // hence two releases.
    EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // owned after the abandonment
    EXPECT_TRUE(m.Release());
    EXPECT_TRUE(m.Release());
  }
  // The initial owner flag counts only for a new mutex.
  Mutex a = CreateMutex(false, "mx-existing");
  // Had the flag counted here, the short-lived thread would have ended as owner and the next wait
  // would report WAIT_ABANDONED instead of WAIT_OBJECT_0.
  Mutex b = OnThread([] { return CreateMutex(true, "mx-existing"); });
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(a.Release());
}

TEST_F(MutexTest, KilledOwnerProcessAbandonsItToTheNextWaiter) {
  Mutex m = CreateMutex(false, "Global\\_TAVO_JOBDAEMON");
  Event held = CreateEvent(true, false, "mx-held");
  pid_t pid = Child([] {
    Mutex mm = OpenMutex("Global\\_TAVO_JOBDAEMON");
    if (!mm || WaitForSingleObject(mm, 10000) != WAIT_OBJECT_0) return 1;
    // Set only once the mutex is owned, so the parent knows the child is the owner when its wait
    // on this event returns.
    OpenEvent("mx-held").Set();
    for (;;) ::pause();
  });
  ASSERT_EQ(WaitForSingleObject(held, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);

  // Two waiters asleep when the owner dies: one gets it abandoned, the other
  // gets it normally once that one lets it go.
  std::atomic<DWORD> results[2] = {0xAAAA, 0xAAAA};
  Semaphore got = CreateSemaphore(0, 2);
  Event let_go = CreateEvent(true, false);
  std::thread waiters[2];
  for (int i = 0; i < 2; ++i) {
    waiters[i] = std::thread([&, i] {
      Event never = CreateEvent(true, false);
      // The first event is never set, so only the mutex at index 1 can end the wait, and both
      // possible results carry + 1.
      results[i] = WaitForMultipleObjects({&never, &m}, false, 10000);
      got.Release();
      // Keeps the mutex owned until the test has checked that the other waiter is still blocked.
      // The event is manual-reset, so it also lets the second owner straight through later.
      WaitForSingleObject(let_go, 10000);
      m.Release();
    });
  }
  // Both threads must be waiting before the kill, or one might arrive late and not test the
  // wake-up of sleepers.
  ASSERT_TRUE(AwaitWaiters(m, 2));
  ::kill(pid, SIGKILL);
  EXPECT_EQ(ExitCode(pid), -1);
  ASSERT_EQ(WaitForSingleObject(got, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(got, 50), WAIT_TIMEOUT) << "two owners at once";
  let_go.Set();
  ASSERT_EQ(WaitForSingleObject(got, 10000), WAIT_OBJECT_0);
  for (auto& t : waiters) t.join();
  DWORD a = results[0], b = results[1];
  EXPECT_TRUE((a == WAIT_ABANDONED + 1 && b == WAIT_OBJECT_0 + 1) ||
              (b == WAIT_ABANDONED + 1 && a == WAIT_OBJECT_0 + 1))
      << a << " " << b;
  // The abandoned state was reported once and is gone: after two normal releases the mutex is
  // simply free.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(m.Release());
}

// A fork while another thread closes a named object: the child takes
// locks of its own on the objects it inherited, and must not wait for the
// parent's last close (which locks the file description both share) or it
// never gets to its exec.
TEST_F(MutexTest, AForkWhileAnotherThreadClosesANamedObjectDoesNotHangTheChild) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      // This is usually the only handle, so each pass ends in a last close, which tries for the
      // exclusive lock and unlinks the file.
      Mutex m = CreateMutex(false, "mx-fork-churn");
      for (int i = 0; i < 50; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
    }
  });
  int hung = 0;
  for (int round = 0; round < 600 && hung == 0; ++round) {
    pid_t pid = Child([] { return 0; });
    ASSERT_GT(pid, 0);
    // A process descriptor becomes readable when the process ends, which allows a wait with a time
    // limit where waitpid would block for as long as the child hangs.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) {
      // Ends the rounds after this one; the kill lets the waitpid below return.
      ++hung;
      ::kill(pid, SIGKILL);
    }
    ::close(pidfd);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  stop = true;
  churn.join();
  EXPECT_EQ(hung, 0) << "a forked child stayed in its fork handler";
}

TEST_F(MutexTest, SemaphoreCountsAndMaximum) {
  Semaphore s = CreateSemaphore(2, 3, "TAVO_EVT_SEMAPHO_MAP_READ");
  ASSERT_TRUE(s);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  LONG previous = -1;
  EXPECT_TRUE(s.Release(2, &previous));
  EXPECT_EQ(previous, 0);
  // A release that would pass the maximum adds nothing at all: the next successful one still
  // reports 2 as the previous count.
  EXPECT_FALSE(s.Release(2, &previous));  // 2 + 2 > 3
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_TRUE(s.Release(1, &previous));
  EXPECT_EQ(previous, 2);
  EXPECT_FALSE(s.Release(1));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_FALSE(s.Release(0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  struct Case {
    LONG initial, maximum;
  };
  // In turn: a zero maximum, a negative initial count, an initial count above the maximum, and a
  // negative maximum.
  const Case kBad[] = {{0, 0}, {-1, 1}, {2, 1}, {0, -5}};
  for (const auto& c : kBad) {
    EXPECT_FALSE(CreateSemaphore(c.initial, c.maximum)) << c.initial << "/" << c.maximum;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST_F(MutexTest, SemaphoreReleasedByAnotherProcess) {
  Semaphore s = CreateSemaphore(0, 10, "sem-cross");
  std::atomic<int> taken{0};
  std::thread waiter([&] {
    for (int i = 0; i < 3; ++i) {
      if (WaitForSingleObject(s, 10000) == WAIT_OBJECT_0) ++taken;
    }
  });
  // With the waiter already registered and the count at 0, the child's release must report 0 as
  // previous and wake a sleeper in another process.
  ASSERT_TRUE(AwaitWaiters(s, 1));
  pid_t pid = Child([] {
    Semaphore t = OpenSemaphore("sem-cross");
    LONG previous = -1;
    if (!t || !t.Release(3, &previous)) return 1;
    return previous == 0 ? 0 : 2;
  });
  EXPECT_EQ(ExitCode(pid), 0);
  waiter.join();
  EXPECT_EQ(taken.load(), 3);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
}

// The descriptor signals the child's end without reaping it, so the exit code can still be
// collected afterwards.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

class ProcessWaitTest : public MutexTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    MutexTest::SetUp();
    sync_detail::SetUseWaitv(GetParam());
  }
  void TearDown() override {
    // Puts the switch back to true, so that a fallback run does not leak its setting into later
    // tests.
    sync_detail::SetUseWaitv(true);
    MutexTest::TearDown();
  }
};

// Holds a mutex on its own thread until told to let go.
class Holder {
 public:
  // Returns once the thread has reported that it owns the mutex, or after ten seconds. The events
  // are members with initialisers, so they exist before the thread starts.
  explicit Holder(Mutex& m) : m_(m) {
    t_ = std::thread([this] {
      WaitForSingleObject(m_, INFINITE);
      held_.Set();
      WaitForSingleObject(release_, INFINITE);
      m_.Release();
    });
    WaitForSingleObject(held_, 10000);
  }
  // Joining after the signal means the mutex has been released, not abandoned, when the scope
  // ends, and that the thread is done with the events before they are destroyed.
  ~Holder() {
    release_.Set();
    t_.join();
  }

 private:
  Mutex& m_;
  Event held_ = CreateEvent(true, false);
  Event release_ = CreateEvent(true, false);
  std::thread t_;
};

TEST_P(ProcessWaitTest, AnyOverEventMutexAndChildProcess) {
  Event e = CreateEvent(false, false);
  Mutex m = CreateMutex(false, "mx-any");
  Event go = CreateEvent(true, false, "child-go");
  pid_t pid = Child([] {
    Event g = OpenEvent("child-go");
    return g && WaitForSingleObject(g, 10000) == WAIT_OBJECT_0 ? 7 : 1;
  });
  FdWaitable child(PidfdOpen(pid), true);
  ASSERT_TRUE(child);
  // The position in this array is what a wait for any object adds to WAIT_OBJECT_0: event 0, mutex
  // 1, child 2.
  const Waitable* all[] = {&e, &m, &child};

  {
    Holder h(m);
    EXPECT_EQ(WaitForMultipleObjects(3, all, false, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(3, all, false, 20), WAIT_TIMEOUT);
  }
  EXPECT_EQ(WaitForMultipleObjects(3, all, false, 10000), WAIT_OBJECT_0 + 1);
  EXPECT_TRUE(m.Release());

  {
    Holder h(m);
    std::thread ender([&] {
      // The child is told to end only once the main thread is registered as a waiter, so the
      // process descriptor has to wake a wait in progress.
      AwaitWaiters(e, 1);
      go.Set();
    });
    EXPECT_EQ(WaitForMultipleObjects(3, all, false, 10000), WAIT_OBJECT_0 + 2);
    ender.join();
    EXPECT_EQ(WaitForSingleObject(child, 0), WAIT_OBJECT_0);  // stays signalled
    e.Set();
    // Event and child are both signalled now, and the lowest index is the one reported.
    EXPECT_EQ(WaitForMultipleObjects(3, all, false, 0), WAIT_OBJECT_0);
  }
  EXPECT_EQ(ExitCode(pid), 7);
}

TEST_P(ProcessWaitTest, AllWaitsForEveryObjectAndTakesThemTogether) {
  Event manual = CreateEvent(true, true);
  Event autoe = CreateEvent(false, true);
  Mutex m = CreateMutex(false);
  Event go = CreateEvent(true, false, "child-go");
  pid_t pid = Child([] {
    Event g = OpenEvent("child-go");
    return g && WaitForSingleObject(g, 10000) == WAIT_OBJECT_0 ? 0 : 1;
  });
  FdWaitable child(PidfdOpen(pid), true);
  const Waitable* all[] = {&manual, &autoe, &m, &child};

  {
    Holder h(m);
    go.Set();  // the child ends, but the mutex is still held
    EXPECT_EQ(WaitForSingleObject(child, 10000), WAIT_OBJECT_0);
    // Three of the four are signalled, so only the held mutex keeps this wait from completing.
    EXPECT_EQ(WaitForMultipleObjects(4, all, true, 30), WAIT_TIMEOUT);
    EXPECT_TRUE(autoe.IsSet()) << "consumed by a wait that did not complete";
  }
  EXPECT_EQ(WaitForMultipleObjects(4, all, true, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(autoe.IsSet());
  EXPECT_TRUE(manual.IsSet());
  // The completed wait also took the mutex for this thread, so another thread cannot get it.
  EXPECT_EQ(OnThread([&] { return WaitForSingleObject(m, 0); }), WAIT_TIMEOUT);
  EXPECT_TRUE(m.Release());

  // Woken by the last object to come.
  manual.Reset();
  // The mutex is free and this event is set again, leaving the manual event as the one missing
  // object. The child is left out by the count of 3.
  autoe.Set();
  std::thread setter([&] {
    AwaitWaiters(manual, 1);
    manual.Set();
  });
  EXPECT_EQ(WaitForMultipleObjects(3, all, true, 10000), WAIT_OBJECT_0);
  setter.join();
  EXPECT_TRUE(m.Release());
  EXPECT_EQ(ExitCode(pid), 0);
}

// Runs each parameterised test with the switch on and off, and names the two variants.
INSTANTIATE_TEST_SUITE_P(Futex, ProcessWaitTest, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "waitv" : "fallback"; });

}  // namespace
}  // namespace platform
