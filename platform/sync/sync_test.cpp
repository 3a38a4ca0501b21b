/*
 * Runs the named and unnamed sync objects and their waits against real threads and child
 * processes. The usual pattern is that a thread or child goes to sleep on an object, the test
 * confirms this through AwaitWaiters or a "ready" event, and only then signals and checks the
 * result, so the outcome does not hang on scheduling. Last-error values are checked right after
 * the call that sets them, because the next call may replace them. Multi-object waits run twice,
 * once for each waiting method, and the last test covers descriptor ownership without any named
 * objects.
 */
#include "platform/sync/sync.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "platform/sync/sync_test_util.h"
#include "tests/support/machine_root.h"

namespace platform {
namespace {

using synctest::AwaitWaiters;
using synctest::Child;
using synctest::ExitCode;

class SyncTest : public tvtest::MachineRootTest {};

TEST_F(SyncTest, EventStatesAndResets) {
  // Only the auto-reset event that starts set gives two different results: the first wait takes
  // the signal, so the second times out. A manual-reset event answers both waits alike.
  struct Case {
    bool manual;
    bool initial;
    DWORD first;   // wait 0 right after creation
    DWORD second;  // and again
  };
  const Case kCases[] = {
      {true, true, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {true, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {false, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const auto& c : kCases) {
    for (const char* name : {"", "Global\\states"}) {
      SCOPED_TRACE(testing::Message() << c.manual << c.initial << " '" << name << "'");
      // e is the only handle and closes at the end of each pass. The next row can therefore reuse
      // the name and get a new object, not the previous row's with its reset mode.
      Event e = CreateEvent(c.manual, c.initial, name);
      ASSERT_TRUE(e);
      EXPECT_EQ(e.IsSet(), c.initial);
      EXPECT_EQ(WaitForSingleObject(e, 0), c.first);
      EXPECT_EQ(WaitForSingleObject(e, 0), c.second);
      ASSERT_TRUE(e.Set());
      EXPECT_TRUE(e.IsSet());  // peeking never consumes
      EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
      // The wait just above consumed the signal of an auto-reset event, so only a manual-reset one
      // is still set here.
      EXPECT_EQ(e.IsSet(), c.manual);
      ASSERT_TRUE(e.Reset());
      EXPECT_EQ(WaitForSingleObject(e, 10), WAIT_TIMEOUT);
    }
  }
}

TEST_F(SyncTest, ManualPulseWakesCurrentWaitersOnly) {
  Event e = CreateEvent(true, false, "pulse-manual");
  Event flag = OpenEvent("pulse-manual");  // a second handle to the same object
  ASSERT_TRUE(flag);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  waiters.reserve(3);
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(flag, 10000) == WAIT_OBJECT_0) ++woken;
    });
  }
  // A pulse is lost on threads that are not waiting yet. Without this step a late thread would
  // sleep out its 10 seconds and woken would stay below 3. The threads wait through flag while the
  // pulse goes through e, so both handles must reach the same state.
  ASSERT_TRUE(AwaitWaiters(e, 3));
  ASSERT_TRUE(e.Pulse());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  // The pulse left the event reset: a later waiter does not see it.
  EXPECT_FALSE(e.IsSet());
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT);
}

// Counts the waiters of an auto-reset event that got through; each Set or
// Pulse must let exactly one through.
TEST_F(SyncTest, AutoResetReleasesOneWaiterPerSetOrPulse) {
  for (bool pulse : {false, true}) {
    SCOPED_TRACE(pulse ? "pulse" : "set");
    Event e = CreateEvent(false, false);
    // Each waiter that gets through posts once, so the count tells how many were released without
    // joining the threads.
    Semaphore through = CreateSemaphore(0, 10);
    std::vector<std::thread> waiters;
    waiters.reserve(3);
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        if (WaitForSingleObject(e, 20000) == WAIT_OBJECT_0) through.Release();
      });
    }
    // Each signal ends one thread, so the number expected to be waiting goes 3, 2, 1.
    for (std::uint32_t left = 3; left > 0; --left) {
      ASSERT_TRUE(AwaitWaiters(e, left));
      ASSERT_TRUE(pulse ? e.Pulse() : e.Set());
      EXPECT_EQ(WaitForSingleObject(through, 10000), WAIT_OBJECT_0);
      // The 50 ms leave a wrongly released second waiter time to post before the test concludes
      // that there was just one.
      EXPECT_EQ(WaitForSingleObject(through, 50), WAIT_TIMEOUT) << "more than one released";
      EXPECT_FALSE(e.IsSet());
    }
    for (auto& t : waiters) t.join();
  }
  // A pulse with nobody waiting is lost.
  Event e = CreateEvent(false, false);
  e.Pulse();
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST_F(SyncTest, NamedEventCreateOpenAndErrors) {
  // Clears the last error so that the value checked below must come from OpenEvent.
  SetLastError(0);
  EXPECT_FALSE(OpenEvent("absent"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  Event a = CreateEvent(true, false, "Global\\TAVO_TVLS_STOP_EVENT");
  ASSERT_TRUE(a);
  // The failed open above left ERROR_FILE_NOT_FOUND, so this also shows that making a new object
  // resets the last error.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The existing object comes back, with its state, and 183.
  Event b = CreateEvent(false, true, "TAVO_TVLS_STOP_EVENT");
  ASSERT_TRUE(b);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The existing object keeps its own settings: b asked for an auto-reset event that starts set,
  // but gets the unset manual-reset one.
  EXPECT_FALSE(b.IsSet());
  b.Set();
  EXPECT_TRUE(a.IsSet());
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(a.IsSet());  // still manual-reset

  // A name held by another kind of object.
  EXPECT_FALSE(CreateMutex(false, "TAVO_TVLS_STOP_EVENT"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(OpenSemaphore("TAVO_TVLS_STOP_EVENT"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // Names with path characters stay inside the namespace; long ones still
  // make short file names, and names that differ stay apart.
  const std::string long_a = std::string(250, 'x') + "a", long_b = std::string(250, 'x') + "b";
  // Some of these names would collide under careless escaping: "a/b" and "a%2fb" become one file
  // if a slash is written as %2f and a percent sign is left alone. The two long names differ only
  // in their 251st character, so cutting them short would merge them.
  const std::string kNames[] = {"../../etc/x", "a/b",          "a%2fb", "..",  "TAVO_EVENT_WAIT_*",
                                "\\\\x\\y",    "ジョブキュー", long_a,  long_b};
  // Holds every event open to the end of the loop. Otherwise each object would vanish with its
  // handle, and a later name mapped to the same file would go unnoticed.
  std::vector<Event> keep;
  for (const std::string& name : kNames) {
    std::string path = sync_detail::NamePath(name);
    const std::string folder = sync_detail::SyncFolder(false) + "/";
    // rfind with position 0 matches only at the start, so this is a prefix test.
    ASSERT_EQ(path.rfind(folder, 0), 0u) << path;
    EXPECT_EQ(path.find('/', folder.size()), std::string::npos) << path;
    EXPECT_LT(path.size() - folder.size(), 255u);
    Event e = CreateEvent(true, false, name);
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << name;  // not taken by an earlier name
    e.Set();
    Event o = OpenEvent(name);
    ASSERT_TRUE(o) << name;
    EXPECT_TRUE(o.IsSet());
    keep.push_back(std::move(e));
  }
  // Nothing is left of this name once the prefix is dropped.
  EXPECT_FALSE(CreateEvent(true, true, "Global\\"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_FALSE(CreateEvent(true, true, std::string(261, 'n')));
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);

  // The object file carries the access asked for.
  struct Case {
    const char* name;
    const SyncSecurity* security;
    unsigned mode;
  };
  const SyncSecurity kShared{0666};
  const Case kModes[] = {{"mode-default", nullptr, 0600}, {"mode-shared", &kShared, 0666}};
  for (const auto& c : kModes) {
    Semaphore sem = CreateSemaphore(1, 1, c.name, c.security);
    ASSERT_TRUE(sem);
    struct stat st {};
    ASSERT_EQ(::stat(sync_detail::NamePath(c.name).c_str(), &st), 0);
    // Masks off the file type bits. Expecting exactly 0666 also means that a umask such as 022,
    // which would give 0644, must not narrow the mode.
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.name;
  }
}

TEST_F(SyncTest, NamedEventSetByAnotherProcess) {
  Event ready = CreateEvent(false, false, "child-ready");
  Event go = CreateEvent(true, false, "child-go");
  // Both events exist before the child starts, so its opens cannot come too early. Exit code 1
  // means an open failed, 2 that the wait did not succeed.
  pid_t pid = Child([] {
    Event r = OpenEvent("child-ready");
    Event g = OpenEvent("child-go");
    if (!r || !g) return 1;
    r.Set();
    return WaitForSingleObject(g, 10000) == WAIT_OBJECT_0 ? 0 : 2;
  });
  EXPECT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  go.Set();
  EXPECT_EQ(ExitCode(pid), 0);
}

TEST_F(SyncTest, ObjectsGoneWhenTheirHoldersEnd) {
  // Closed by its only holder.
  { Event e = CreateEvent(true, false, "short-lived"); }
  EXPECT_FALSE(OpenEvent("short-lived"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Made by a child that then dies without closing anything.
  Event made = CreateEvent(true, false, "made");
  for (bool crash : {false, true}) {
    // made is manual-reset and still set from the first pass. Left that way, the wait below would
    // return before the second child had made its objects.
    made.Reset();
    pid_t pid = Child([crash] {
      Event e = CreateEvent(true, true, "orphan");
      Mutex m = CreateMutex(true, "orphan-mutex");
      Semaphore s = CreateSemaphore(1, 1, "orphan-sem");
      OpenEvent("made").Set();
      if (crash) ::kill(::getpid(), SIGKILL);
      ::_exit(0);  // handles are not closed
      return 0;
    });
    ASSERT_EQ(WaitForSingleObject(made, 10000), WAIT_OBJECT_0);
    // The child must be gone before the opens below, since its objects live as long as it does.
    // The code itself is not checked because the two passes end differently.
    ExitCode(pid);
    EXPECT_FALSE(OpenEvent("orphan"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(OpenMutex("orphan-mutex"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A later Create starts fresh.
    Semaphore s = CreateSemaphore(0, 5, "orphan-sem");
    ASSERT_TRUE(s);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // The orphaned semaphore had a count of 1, so a time-out here proves the count is the new
    // object's 0.
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  }

  // Kept alive by a second process after its creator closed it.
  Event keep = CreateEvent(true, false, "kept");
  made.Reset();  // before the child starts: it may set it at once
  pid_t pid = Child([] {
    Event e = OpenEvent("kept");
    if (!e) return 1;
    OpenEvent("made").Set();
    return WaitForSingleObject(e, 10000) == WAIT_OBJECT_0 ? 0 : 2;
  });
  ASSERT_EQ(WaitForSingleObject(made, 10000), WAIT_OBJECT_0);
  // The child signalled only after opening "kept", so from here on it is the sole holder.
  keep.Close();
  Event again = OpenEvent("kept");
  ASSERT_TRUE(again) << GetLastError();
  // Waking the child proves that again is the object it holds and not a new one under the same
  // name.
  again.Set();
  EXPECT_EQ(ExitCode(pid), 0);
}

TEST_F(SyncTest, SweepRemovesOnlyWhatNoLiveProcessHolds) {
  Event mine = CreateEvent(true, false, "sweep-mine");
  Event made = CreateEvent(true, false, "sweep-made");
  pid_t pid = Child([] {
    Event e = CreateEvent(true, true, "sweep-a");
    Mutex m = CreateMutex(true, "sweep-b");
    FileMapping f = CreateFileMapping(-1, PAGE_READWRITE, 100, "sweep-c");
    Semaphore u = CreateSemaphore(0, 1, "Users\\sweep-d");  // the users' folder too
    Event shared = OpenEvent("sweep-mine");
    OpenEvent("sweep-made").Set();
    ::kill(::getpid(), SIGKILL);
    return 0;
  });
  ASSERT_EQ(WaitForSingleObject(made, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(ExitCode(pid), -1);
  // Counts sweep-a, sweep-b, sweep-c and the one in the users' folder. sweep-mine stays although
  // the dead child had it open too, because this process still holds it. The sweep has to come
  // before the OpenMutex below, as opening a dead name removes its file as well.
  EXPECT_EQ(SweepSyncObjects(), 4u);
  EXPECT_EQ(SweepSyncObjects(), 0u);
  EXPECT_TRUE(OpenEvent("sweep-mine"));
  EXPECT_FALSE(OpenMutex("sweep-b"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(SyncTest, MachineRootsDoNotShareObjects) {
  Event mine = CreateEvent(true, true, "Global\\same-name");
  ASSERT_TRUE(mine);
  std::string other_root = tmp() + "/other";
  ::setenv("TAVO_MACHINE_ROOT", other_root.c_str(), 1);
  EXPECT_FALSE(OpenEvent("Global\\same-name"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  Event theirs = CreateEvent(true, false, "Global\\same-name");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // mine was created set, so an unset event here cannot be the other root's object.
  EXPECT_FALSE(theirs.IsSet());
  ::setenv("TAVO_MACHINE_ROOT", root().c_str(), 1);
  EXPECT_TRUE(OpenEvent("Global\\same-name").IsSet());
}

// The multi-object waits, with futex_waitv and with its fallback.
class WaitTest : public SyncTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    sync_detail::SetUseWaitv(GetParam());
  }
  void TearDown() override {
    // The setting outlives the test object, so it is put back for whatever runs next in this
    // process.
    sync_detail::SetUseWaitv(true);
    SyncTest::TearDown();
  }
};

TEST_P(WaitTest, AnyReturnsTheFirstSignalledIndex) {
  Event a = CreateEvent(true, false);
  Event b = CreateEvent(false, false, "any-b");
  Event c = CreateEvent(true, false);
  EXPECT_EQ(WaitForMultipleObjects({&a, &b, &c}, false, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects({&a, &b, &c}, false, 30), WAIT_TIMEOUT);
  c.Set();
  b.Set();
  // b and c are both set and the lower index wins, although c was set first. That consumes
  // auto-reset b, so the next wait reports c at index 2.
  EXPECT_EQ(WaitForMultipleObjects({&a, &b, &c}, false, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects({&a, &b, &c}, false, 0), WAIT_OBJECT_0 + 2);
  c.Reset();

  // Woken from another thread while asleep on all three.
  std::thread setter([&] {
    AwaitWaiters(b, 1);
    b.Set();
  });
  EXPECT_EQ(WaitForMultipleObjects({&a, &b, &c}, false, 10000), WAIT_OBJECT_0 + 1);
  setter.join();

  // A pulse reaches a waiter of several objects too.
  std::thread pulser([&] {
    // The pulse is sent only once the main thread is counted as waiting on a; sent earlier, it
    // would be lost and the wait would time out.
    AwaitWaiters(a, 1);
    a.Pulse();
  });
  EXPECT_EQ(WaitForMultipleObjects({&c, &a}, false, 10000), WAIT_OBJECT_0 + 1);
  pulser.join();

  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(0, nullptr, false, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  Event closed;
  EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_P(WaitTest, AllTakesEverythingOrNothing) {
  Event manual = CreateEvent(true, true);
  Event autoe = CreateEvent(false, true, "all-auto");
  Semaphore sem = CreateSemaphore(0, 2);
  // Not all signalled: nothing is consumed.
  EXPECT_EQ(WaitForMultipleObjects({&manual, &autoe, &sem}, true, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects({&manual, &autoe, &sem}, true, 20), WAIT_TIMEOUT);
  // The semaphore alone held the wait back, and the auto-reset event still has its signal, so the
  // failed attempts took nothing.
  EXPECT_TRUE(autoe.IsSet());

  std::thread releaser([&] {
    AwaitWaiters(sem, 1);
    sem.Release();
  });
  EXPECT_EQ(WaitForMultipleObjects({&manual, &autoe, &sem}, true, 10000), WAIT_OBJECT_0);
  releaser.join();
  EXPECT_TRUE(manual.IsSet());
  EXPECT_FALSE(autoe.IsSet());
  // The single released unit went to the wait for all, leaving the count at 0.
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);

  // The same object twice cannot be waited for all at once.
  Event dup = autoe.Duplicate();
  // dup is a separate handle, so the duplicate has to be recognised by the object behind it. The
  // call fails outright instead of timing out, even though the event is unset.
  EXPECT_EQ(WaitForMultipleObjects({&autoe, &dup}, true, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(Futex, WaitTest, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "waitv" : "fallback"; });

// A waitable closes the descriptor it was given to own exactly once, with
// whichever waitable holds it last, and never one it only watches.
TEST(FdWaitableTest, ClosesOnlyWhatItOwnsOnce) {
  // F_GETFD fails on a closed descriptor number. The answer holds only while no new descriptor has
  // reused that number.
  auto open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  for (bool owned : {false, true}) {
    SCOPED_TRACE(owned ? "owned" : "watched");
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Closes the descriptor in the watched pass, where no waitable will. In the owned pass it
    // holds -1, so the descriptor is not closed twice.
    UniqueFd watched(owned ? -1 : fd);
    {
      FdWaitable last;
      {
        FdWaitable first(fd, owned);
        FdWaitable second(std::move(first));
        // Ownership has now gone from first through second to last, by move construction and then
        // move assignment, and last outlives the inner block.
        last = std::move(second);
      }  // the emptied ones close nothing
      EXPECT_TRUE(open(fd));
      EXPECT_EQ(last.WaitFd(), fd);
    }
    EXPECT_EQ(open(fd), !owned);
  }
  // Taking another descriptor closes the one held before.
  const int before = ::eventfd(0, EFD_CLOEXEC);
  const int after = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(before, 0);
  ASSERT_GE(after, 0);
  FdWaitable w(before, true);
  // The temporary gives up its descriptor in the move, so its destruction must leave after open
  // while before is closed by the assignment.
  w = FdWaitable(after, true);
  EXPECT_FALSE(open(before));
  EXPECT_TRUE(open(after));
}

}  // namespace
}  // namespace platform
