// A power-off period on a real instance: the operation service's suspend
// signal reaches both plug-ins through the host, so a run that falls due
// meanwhile is not submitted, and an event that arrives meanwhile starts
// nothing; after the resume signal the next run and the next event start
// their jobs, and the suspended minute is not replayed. The schedule
// service alone runs with a clock moved by libfaketime to shortly before
// 09:00 tomorrow.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/names.h"
#include "platform/sync/sync.h"
#include "tests/support/instance.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace tvtest {
namespace {

constexpr char kFakeTime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PowerE2e : public InstanceTest {
 protected:
  // The schedule service again, its clock at fake_start now.
  void RestartWithClock(std::time_t fake_start) {
    const long long offset = static_cast<long long>(fake_start) - static_cast<long long>(std::time(nullptr));
    ASSERT_TRUE(instance().StopDaemon("tvplansvc"));
    ::setenv("LD_PRELOAD", PreloadVariable(kFakeTime).substr(std::string("LD_PRELOAD=").size()).c_str(), 1);
    ::setenv("FAKETIME", ("+" + std::to_string(offset)).c_str(), 1);
    ::setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
    std::string started = instance().StartDaemon("tvplansvc");
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("FAKETIME");
    ::unsetenv("FAKETIME_DONT_FAKE_MONOTONIC");
    // Returned once this start's ready line is out: the service answers.
    ASSERT_EQ(started, "") << instance().DaemonOutput("tvplansvc");
    offset_ = offset;
  }
  std::time_t FakeNow() const { return std::time(nullptr) + offset_; }
  void WaitFake(std::time_t t) {
    while (FakeNow() < t) ::usleep(100000);
  }
  long long offset_ = 0;
};

std::string Script(const std::string& path, const std::string& marker) {
  std::ofstream(path) << "#!/bin/sh\necho ran >> " << marker << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TAVO_DWORD Register(const std::string& title, const std::string& path, int hour, int minute) {
  TAV_SCHEDULE_ENTRY head{};
  head.wPointCount = 1;
  TAV_SCHEDULE_JOB job{};
  std::strncpy(job.szTitle, title.c_str(), sizeof job.szTitle - 1);
  std::strncpy(job.szJobName, path.c_str(), sizeof job.szJobName - 1);
  std::strcpy(job.szWorkFolder, "/tmp");
  TAV_SCHEDULE_POINT p{};
  p.dwTime = TAVO_DWORD(hour) << 16 | TAVO_DWORD(minute) << 8;
  TAVO_DWORD no = 0;
  EXPECT_EQ(TavoAddSchedule(nullptr, &head, &job, &p, nullptr, nullptr, nullptr, &no), 0u) << title;
  return no;
}

// Sets the power event and waits until the service has passed it to every
// plug-in (it resets the event then).
void Signal(const char* name) {
  platform::Event e = platform::OpenEvent(name);
  ASSERT_TRUE(static_cast<bool>(e)) << name;
  e.Set();
  for (int i = 0; i < TimeLimitMs(30000) / 10 && e.IsSet(); ++i) ::usleep(10000);
  ASSERT_FALSE(e.IsSet()) << name << " was not taken";
}

TEST_F(PowerE2e, SuspendedRunsAndEventsStartNothingAndResumeGoesOn) {
  TV_REQUIRE(::access(kFakeTime, R_OK) == 0) << "libfaketime is missing";
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  tm.tm_mday += 1;
  tm.tm_hour = 9;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  // The clock starts a minute (times the build's time scale) before 09:00
  // tomorrow: the restart, the registrations and the first event fit in it.
  const std::time_t nine = std::mktime(&tm);
  const std::time_t start = nine - TimeLimitMs(60000) / 1000;
  ASSERT_NO_FATAL_FAILURE(RestartWithClock(start));
  instance().Activate();

  const std::string dir = tmp();
  const std::string due = dir + "/due.txt", next = dir + "/next.txt", event = dir + "/event.txt";
  Register("停電中", Script(dir + "/due.sh", due), 9, 0);
  Register("再開後", Script(dir + "/next.sh", next), 9, 1);
  TAV_SCHEVENT_ENTRY head{};
  head.wEventCount = 1;
  head.dwState = 1;
  TAV_SCHEDULE_JOB job{};
  std::strcpy(job.szTitle, "停電イベント");
  std::strncpy(job.szJobName, Script(dir + "/event.sh", event).c_str(), sizeof job.szJobName - 1);
  std::strcpy(job.szWorkFolder, "/tmp");
  char ids[5] = "PWRE";
  TAVO_DWORD no = 0;
  ASSERT_EQ(TavoAddSchevent(nullptr, &head, &job, ids, nullptr, &no), 0u);
  // An event before the period starts its job.
  ASSERT_EQ(TavoSendEvent(nullptr, nullptr, "PWRE", "before"), 0u);
  for (int i = 0; i < TimeLimitMs(40000) / 100 && Slurp(event).empty(); ++i) ::usleep(100000);
  ASSERT_EQ(Slurp(event), "ran\n");
  std::fprintf(stderr, "pre event at fake +%lld s\n", static_cast<long long>(FakeNow() - start));
  ASSERT_LT(FakeNow(), nine - 10) << "before 09:00";

  // The power-off period begins before 09:00 and ends after it.
  ASSERT_NO_FATAL_FAILURE(Signal(common::kEventScheduleSuspend));
  ASSERT_EQ(TavoSendEvent(nullptr, nullptr, "PWRE", "suspended"), 0u);
  ::usleep(5000000);
  EXPECT_EQ(Slurp(event), "ran\n") << "an event in the power-off period starts nothing";
  WaitFake(nine + 20);  // 09:00:20
  ASSERT_NO_FATAL_FAILURE(Signal(common::kEventScheduleResume));
  ::usleep(2000000);
  ASSERT_EQ(TavoSendEvent(nullptr, nullptr, "PWRE", "resumed"), 0u);
  for (int i = 0; i < TimeLimitMs(90000) / 100 && Slurp(next).empty(); ++i) ::usleep(100000);
  EXPECT_EQ(Slurp(next), "ran\n") << "the 09:01 run after the resume\n" << instance().DaemonOutput("tvplansvc");
  for (int i = 0; i < TimeLimitMs(30000) / 100 && Slurp(event) == "ran\n"; ++i) ::usleep(100000);
  EXPECT_EQ(Slurp(event), "ran\nran\n") << "the event after the resume";
  ::usleep(3000000);
  EXPECT_EQ(Slurp(due), "") << "the 09:00 run fell in the power-off period and is not replayed";
  EXPECT_EQ(Slurp(event), "ran\nran\n");
}

}  // namespace
}  // namespace tvtest
