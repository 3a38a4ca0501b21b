// A scheduled run submitted to a real operation service: the engine's job
// pitcher hands the run to TavoThrowJobJS, and the job runs as the user who
// registered the entry.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "services/tvplansvc/tvplanlib/testing/test_engine.h"
#include "tests/e2e/road_support.h"
#include "tests/support/require.h"

namespace tvss {
namespace {

using testing::DailyAt;
using testing::MemorySession;
using testing::RegisterBody;

TEST(ScheduleE2E, DueRunIsSubmittedOnceAsItsRegistrar) {
  TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "no user tavouser (scripts/daemons start-test-deps makes it)";
  {
    std::string why = roadtest::EnterPrivateNetwork();
    TV_REQUIRE(why.empty()) << why;
  }
  tvtest::TempDir tmp;
  const std::string& dir = tmp.path();
  ::chmod(dir.c_str(), 01777);
  roadtest::Instance inst(dir + "/inst");
  ::mkdir((dir + "/inst").c_str(), 0755);
  std::string error;
  ASSERT_TRUE(inst.Create(roadtest::RightsSetting("tavouser", {roadtest::ComputerName()}), &error)) << error;
  ASSERT_TRUE(inst.Start(&error)) << error;
  ::setenv("TAVO_MACHINE_ROOT", inst.root().c_str(), 1);
  ::setenv("TAVO_INSTALL_DIR", inst.install().c_str(), 1);

  std::string job = dir + "/who.sh";
  // The job ends with 0 only when it runs as tavouser.
  tvtest::WriteFile(job, "#!/bin/sh\n[ \"$(id -un)\" = tavouser ] && exit 0\nexit 9\n");
  ::chmod(job.c_str(), 0755);
  std::string data = dir + "/data";
  ::mkdir(data.c_str(), 0755);
  platform::Event exit_event = platform::CreateEvent(true, false, kServiceExitEvent);
  TvssProductInfo info = DefaultProductInfo();
  std::strncpy(info.data_path, data.c_str(), sizeof info.data_path - 1);
  std::strncpy(info.trace_path, data.c_str(), sizeof info.trace_path - 1);
  info.trace = 1;
  info.trace_level = 5;
  ScheduleEngine en;  // the real thrower: TavoThrowJobJS to this machine
  en.SetManualMinutes(true);
  en.SetProgramFolder(dir);
  ASSERT_EQ(en.Start(info), 0u);
  ASSERT_TRUE(en.WaitReady(60000));

  tvtime now = en.Now();
  tvtime due = now;
  due.SetTime(now.hour_, now.minute_, 0);
  due.AddMinutes(2);
  due.ComputeWeekday();
  MemorySession reg(2000, RegisterBody(0, {DailyAt(due.hour_, due.minute_)}, "定時業務", job), "tavouser");
  ASSERT_EQ(Dispatch(en, reg), 0);
  ASSERT_EQ(reg.replies.at(0).error, 0);
  en.MinuteStep(false, due);
  en.WaitWorkers();
  en.MinuteStep(false, due);  // the same minute again submits nothing more
  en.WaitWorkers();

  // The job log's row of job 1: number, state, queue, exit code, start and
  // end, user.
  std::vector<std::string> row;
  std::string log;
  for (int i = 0; i < 600; ++i) {
    log = inst.Command({"tvlog-list"}).output;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      if (w.size() >= 9 && w[0] == "1" && w[1] == reinterpret_cast<const char*>(u8"終了")) row = w;
    }
    if (!row.empty()) break;
    ::usleep(100000);
  }
  ASSERT_FALSE(row.empty()) << log;
  EXPECT_EQ(row[3], "0") << log;  // it ran as tavouser
  EXPECT_EQ(row[8], "tavouser") << log;
  EXPECT_EQ(log.find("\n         2 "), std::string::npos) << log;  // one job only
  std::lock_guard lock(en.data_mutex());
  CTvssScheduleEntry e;
  tvfindex rec;
  en.schedules().Read(1, e, rec);
  int submitted = 0;
  for (const auto& r : e.runs)
    if (r.flags & kRunSubmitted) {
      ++submitted;
      EXPECT_GT(r.job_no, 0u);
    }
  EXPECT_EQ(submitted, 1) << tvtest::ReadFile(data + "/SCHEDULE.LOG");
}

}  // namespace
}  // namespace tvss
