// However the monitor ends, it says why: the installed program killed by a
// signal writes the reason to TVMONITOR.LOG and to standard error, a lost
// pipe (SIGPIPE) does not end it, and an exception that nobody catches, in
// an event's handler or elsewhere, ends it with its text in the trace.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <QTimer>

#include "gui/tvmonitor/core/last_word.h"
#include "platform/gui/application.h"
#include "tests/support/machine_root.h"

namespace monitor {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether the process has a handler of its own for the signal (its program
// has installed its last words).
bool Catches(pid_t pid, int signo) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signo - 1)) & 1;
  return false;
}

class MonitorLastWordTest : public tvtest::MachineRootTest {
 protected:
  // The monitor copied into a folder of the test's own, whose trace it
  // writes there, started without a server (it shows its message and
  // waits), its standard error into a file.
  pid_t StartMonitor() {
    folder_ = tmp() + "/prog/";
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(BinDir() + "/tvmonitor", folder_ + "tvmonitor");
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int err = ::open((folder_ + "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(err, STDERR_FILENO);
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      ::execl((folder_ + "tvmonitor").c_str(), "tvmonitor", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pid_ = pid;
    return pid;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    MachineRootTest::TearDown();
  }
  // Waits for the program to end; its wait status.
  int Wait() {
    int st = 0;
    EXPECT_EQ(::waitpid(pid_, &st, 0), pid_);
    pid_ = 0;
    return st;
  }
  bool WaitUntilCatching(int signo) {
    for (int i = 0; i < tvtest::TimeLimitMs(30000) / 50; ++i) {
      if (Catches(pid_, signo)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string folder_;
  pid_t pid_ = 0;
};

TEST_F(MonitorLastWordTest, ASignalThatEndsTheMonitorIsWrittenDown) {
  struct Case {
    int signo;
    const char* why;
  } const kCases[] = {
      {SIGTERM, "tvmonitor ends on signal 15 (SIGTERM)"},
      {SIGHUP, "tvmonitor ends on signal 1 (SIGHUP)"},
      {SIGSEGV, "tvmonitor ends on signal 11 (SIGSEGV)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    StartMonitor();
    ASSERT_TRUE(WaitUntilCatching(SIGTERM)) << "the monitor came up";
    ASSERT_EQ(::kill(pid_, c.signo), 0);
    const int st = Wait();
    // It still ends as the signal ends it.
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), c.signo);
    const std::string trace = Read(folder_ + "TVMONITOR.LOG");
    EXPECT_NE(trace.find("Comment:     " + std::string(c.why) + "\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Type:        ERROR"), std::string::npos) << trace;
    EXPECT_NE(Read(folder_ + "stderr.txt").find(c.why), std::string::npos);
    std::filesystem::remove_all(folder_);
  }
}

// A lost pipe is no end: the monitor goes on after SIGPIPE.
TEST_F(MonitorLastWordTest, ALostPipeDoesNotEndTheMonitor) {
  StartMonitor();
  ASSERT_TRUE(WaitUntilCatching(SIGTERM));
  ASSERT_EQ(::kill(pid_, SIGPIPE), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int st = 0;
  EXPECT_EQ(::waitpid(pid_, &st, WNOHANG), 0) << "the monitor ended on SIGPIPE";
}

// The record a signal writes from its handler, with the time filled in
// there, reads as a record of the trace written at that time.
TEST(MonitorLastWord, TheSignalRecordCarriesTheTimeOfTheEnd) {
  tvtest::TempDir dir;
  const std::string trace = dir.path() + "/TVMONITOR.LOG";
  const pid_t pid = ::fork();
  if (pid == 0) {
    InstallLastWords(trace);
    ::raise(SIGTERM);
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st));
  const std::time_t now = std::time(nullptr);
  std::tm at{};
  localtime_r(&now, &at);
  const std::string text = Read(trace);
  const std::string expected = SignalRecordText(SIGTERM, at);
  // The same record but for the seconds, which may have moved on.
  ASSERT_EQ(text.size(), expected.size()) << text;
  const auto date = expected.find("Date:");
  EXPECT_EQ(text.substr(0, date), expected.substr(0, date));
  EXPECT_EQ(text.substr(date, 23), expected.substr(date, 23)) << text;
}

// An exception that nobody catches ends the program with its text in the
// trace and on standard error, from an event's handler (the application's
// hook) as from anywhere else (the terminate handler).
TEST(MonitorLastWord, AnExceptionNobodyCaughtIsWrittenDown) {
  struct Case {
    const char* name;
    bool in_event;
  } const kCases[] = {{"uncaught", false}, {"in an event's handler", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    tvtest::TempDir dir;
    const std::string trace = dir.path() + "/TVMONITOR.LOG";
    const pid_t pid = ::fork();
    if (pid == 0) {
      InstallLastWords(trace);
      // Out of a thread's body, where nothing (the test runner neither)
      // catches it.
      if (!c.in_event) std::thread([] { throw std::runtime_error("the list went wrong"); }).join();
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      int argc = 1;
      char name[] = "last_word_test";
      char* argv[] = {name, nullptr};
      platform::gui::GuardedApplication app(argc, argv);
      app.set_escape_hook([](const char* what) {
        SayLastWord(std::string("ends in an event: ") + what);
        ::_exit(3);
      });
      QTimer::singleShot(0, [] { throw std::runtime_error("the detail went wrong"); });
      app.exec();
      ::_exit(0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    const std::string text = Read(trace);
    if (c.in_event) {
      ASSERT_TRUE(WIFEXITED(st));
      EXPECT_EQ(WEXITSTATUS(st), 3);
      EXPECT_NE(text.find("ends in an event: the detail went wrong"), std::string::npos) << text;
    } else {
      ASSERT_TRUE(WIFSIGNALED(st));
      EXPECT_EQ(WTERMSIG(st), SIGABRT);
      EXPECT_NE(text.find("tvmonitor ends on an exception nobody caught: the list went wrong"), std::string::npos)
          << text;
      // The abort that follows adds no second record.
      EXPECT_EQ(text.find("SIGABRT"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace monitor
