/*
 * Drives the console events through real signals, raised events and child processes, then checks
 * the service calls in a process that no manager started. Record and Decline append to one shared
 * list under g_mutex, so the order of the list shows the order in which the handlers ran. They run
 * on the event thread, so a test waits with WaitSeen before it compares the list. Cases meant to
 * end the process run inside EXPECT_EXIT, which checks the signal that killed the child.
 */
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "platform/service/dispatcher.h"

namespace {

using namespace platform;

std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<DWORD> g_seen;
bool g_take = true;

BOOL Record(DWORD event) {
  std::lock_guard lock(g_mutex);
  g_seen.push_back(event);
  g_cv.notify_all();
  return g_take ? 1 : 0;
}

// Adds 100 to tell its entries from Record's: CTRL_BREAK_EVENT (1) appears as 101. It needs no
// notify, since returning 0 lets Record run next and wake the waiter.
BOOL Decline(DWORD event) {
  std::lock_guard lock(g_mutex);
  g_seen.push_back(100 + event);
  return 0;
}

bool WaitSeen(std::size_t n) {
  std::unique_lock lock(g_mutex);
  return g_cv.wait_for(lock, std::chrono::seconds(30), [&] { return g_seen.size() >= n; });
}

TEST(ConsoleCtrl, SignalsBecomeEventsForTheLastHandlerFirst) {
  ASSERT_EQ(SetConsoleCtrlHandler(Record, 1), 0u);
  ASSERT_EQ(SetConsoleCtrlHandler(Decline, 1), 0u);
  struct Case {
    int signal;
    DWORD event;
  };
  const Case kCases[] = {
      {SIGINT, CTRL_C_EVENT}, {SIGQUIT, CTRL_BREAK_EVENT}, {SIGHUP, CTRL_LOGOFF_EVENT}, {SIGTERM, CTRL_SHUTDOWN_EVENT}};
  std::vector<DWORD> expected;
  for (const auto& c : kCases) {
    ASSERT_EQ(::kill(::getpid(), c.signal), 0);
    expected.push_back(100 + c.event);
    expected.push_back(c.event);
    // Waiting for both entries before the next kill keeps the order fixed; signals pending
    // together need not be taken in the order sent.
    ASSERT_TRUE(WaitSeen(expected.size()));
  }
  ASSERT_EQ(GenerateConsoleCtrlEvent(CTRL_CLOSE_EVENT), 0u);
  expected.push_back(100 + CTRL_CLOSE_EVENT);
  expected.push_back(CTRL_CLOSE_EVENT);
  ASSERT_TRUE(WaitSeen(expected.size()));
  {
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(g_seen, expected);
  }
  // Ignoring Ctrl+C keeps it from every handler; removal takes a handler off.
  ASSERT_EQ(SetConsoleCtrlHandler(nullptr, 1), 0u);
  ASSERT_EQ(SetConsoleCtrlHandler(Decline, 0), 0u);
  ASSERT_EQ(GenerateConsoleCtrlEvent(CTRL_C_EVENT), 0u);
  // This event follows the ignored Ctrl+C through the same pipe, so once it is recorded, the
  // earlier one has already been dropped.
  ASSERT_EQ(GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT), 0u);
  expected.push_back(CTRL_BREAK_EVENT);
  ASSERT_TRUE(WaitSeen(expected.size()));
  std::lock_guard lock(g_mutex);
  EXPECT_EQ(g_seen, expected);
  EXPECT_EQ(GenerateConsoleCtrlEvent(77), ERROR_INVALID_PARAMETER);
}

TEST(ConsoleCtrl, EventNobodyTakesEndsTheProcessAsItsSignal) {
  // The wait's predicate is never true, so the child idles until the signal kills it; reaching
  // _Exit(0) fails the expectation.
  EXPECT_EXIT(
      {
        g_take = false;
        SetConsoleCtrlHandler(Record, 1);
        GenerateConsoleCtrlEvent(CTRL_SHUTDOWN_EVENT);
        std::unique_lock lock(g_mutex);
        g_cv.wait_for(lock, std::chrono::seconds(30), [] { return false; });
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// Taken from main on but with no handler yet, a signal still ends the
// process as by default, and threads started afterwards never take it.
TEST(ConsoleCtrl, ASignalBeforeAnyHandlerEndsTheProcessAsByDefault) {
  EXPECT_EXIT(
      {
        if (!TakeConsoleSignals()) std::_Exit(2);
        std::thread later([] {
          // With a null new set the call only reads the mask this thread inherited.
          sigset_t mask;
          ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
          if (!sigismember(&mask, SIGTERM)) std::_Exit(3);
        });
        later.join();
        ::kill(::getpid(), SIGTERM);
        std::unique_lock lock(g_mutex);
        g_cv.wait_for(lock, std::chrono::seconds(30), [] { return false; });
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

void NoMain(DWORD, char**) {}

TEST(Dispatcher, OutsideTheManagerTheCallsSayWhy) {
  ::unsetenv("TAVO_SERVICE_SOCKET");
  SERVICE_TABLE_ENTRY table[] = {{"x", NoMain}, {nullptr, nullptr}};
  EXPECT_EQ(StartServiceCtrlDispatcher(table), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(RegisterServiceCtrlHandler("x", [](DWORD) {}), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
  SERVICE_STATUS s;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = SERVICE_RUNNING;
  // 12345 is refused before the status fields are looked at.
  EXPECT_EQ(SetServiceStatus(12345, s), ERROR_INVALID_HANDLE);
}

}  // namespace
