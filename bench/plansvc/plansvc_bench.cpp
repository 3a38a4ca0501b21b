// Schedule engine speed, in one run:
//
//   plansvc_bench [entries]   (default 10000)
//
// Builds a schedule file of that many entries (daily, weekly, monthly on the
// 31st, month end minus one day and first-Monday rules, a tenth of them due
// at 09:00), then reports: the next-run computation per entry (planning
// from a fixed time and asking the next run), the start-up scheduling pass
// over every entry, one minute pass (the job pitcher at 09:00, submissions
// to a counting stand-in, and at 09:01 with nothing due, which the index
// records alone decide), and the commit of one changed entry. The data
// files and a machine root of their own live in a temporary folder.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "services/tvplansvc/tvplanlib/engine.h"
#include "services/tvplansvc/tvplanlib/requests.h"

namespace {

using namespace tvss;

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::atomic<std::uint32_t> g_submitted{0};
std::uint32_t CountingThrower(const char*, const void*, std::uint32_t* job_no) {
  *job_no = ++g_submitted;
  return 0;
}
std::time_t FixedClock() {  // 2025-03-03 08:00 local time, the day the file is planned for
  std::tm tm{};
  tm.tm_year = 125, tm.tm_mon = 2, tm.tm_mday = 3, tm.tm_hour = 8, tm.tm_isdst = -1;
  return std::mktime(&tm);
}

CTvssSchedule Rule(int kind, int i) {
  CTvssSchedule r;
  r.number = 1;
  r.time_type.year_ = r.time_type.month_ = r.time_type.day_ = kSelEvery;
  r.exec_time.SetTime(kind == 0 ? 9 : 10 + i % 10, i % 60, 0);
  switch (kind) {
    case 1: r.flags = kRuleWeekday, r.exec_time.week_ = 31, r.exec_time.weekday_ = std::int16_t(i % 7); break;
    case 2: r.time_type.day_ = kSelFixed, r.exec_time.day_ = 31; break;
    case 3: r.time_type.day_ = kSelLast, r.offset = 1, r.flags = kRuleBackwards; break;
    case 4: r.flags = kRuleWeekday, r.exec_time.week_ = 1, r.exec_time.weekday_ = 1; break;
    default: break;
  }
  if (kind == 0) r.exec_time.SetTime(9, 0, 0);
  return r;
}

int Run(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  char tmpl[] = "/tmp/plansvc-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("plansvc_bench: mkdtemp");
    return 1;
  }
  std::string dir = tmpl;
  std::string root = dir + "/root", data = dir + "/data";
  ::mkdir(root.c_str(), 0755);
  ::mkdir(data.c_str(), 0755);
  ::setenv("TAVO_MACHINE_ROOT", root.c_str(), 1);

  tvtime from(2025, 3, 3, 0, 0, 0);
  double t0 = Now(), plan_total = 0;
  {
    tventryfile<CTvssScheduleEntry> f(data + "/TVSSSCH.DAT", kEntryFileMode);
    for (int i = 0; i < n; ++i) {
      CTvssScheduleEntry e;
      e.title = "業務" + std::to_string(i);
      e.path = "/bin/true";
      e.user = "tavouser";
      e.rules.push_back(Rule(i % 10 == 0 ? 0 : 1 + i % 4, i));
      double p0 = Now();
      e.PlanRuns(from, false);
      tvtime next = from;
      e.NextRunTime(next);
      plan_total += Now() - p0;
      tvfindex rec{};
      rec.next_date = next.DateWord();
      rec.next_time = next.TimeWord(false);
      f.Write(std::uint16_t(i + 1), e, rec);
    }
    f.Commit();
  }
  double build = Now() - t0;

  double c0 = Now();
  const int commits = 20;
  {
    tventryfile<CTvssScheduleEntry> f(data + "/TVSSSCH.DAT", kEntryFileMode);
    c0 = Now();
    for (int k = 0; k < commits; ++k) {
      CTvssScheduleEntry e;
      tvfindex rec;
      f.Read(std::uint16_t(n / 2), e, rec);
      e.parameters = std::to_string(k);
      f.Write(std::uint16_t(n / 2), e, rec);
      f.Commit();
    }
  }
  double commit = (Now() - c0) / commits;

  platform::Event exit_event = platform::CreateEvent(true, false, kServiceExitEvent);
  TvssProductInfo info = DefaultProductInfo();
  std::strncpy(info.data_path, data.c_str(), sizeof info.data_path - 1);
  std::strncpy(info.trace_path, data.c_str(), sizeof info.trace_path - 1);
  ScheduleEngine engine;
  engine.SetThrower(&CountingThrower);
  engine.SetClock(&FixedClock);
  engine.SetManualMinutes(true);
  engine.SetProgramFolder(dir);
  double s0 = Now();
  if (engine.Start(info) != 0 || !engine.WaitReady(600000)) {
    std::fprintf(stderr, "plansvc_bench: the engine did not start\n");
    return 1;
  }
  double startup_pass = Now() - s0;
  double m0 = Now();
  engine.MinuteStep(false, tvtime(2025, 3, 3, 9, 0, 0));
  engine.WaitWorkers();
  double minute = Now() - m0;
  double i0 = Now();
  engine.MinuteStep(false, tvtime(2025, 3, 3, 9, 1, 0));
  engine.WaitWorkers();
  double idle = Now() - i0;
  engine.Exit();

  std::printf("entries                                  %d\n", n);
  std::printf("file built (write and plan each entry)   %.3f s\n", build);
  std::printf("next-run computation per entry           %.1f us\n", plan_total / n * 1e6);
  std::printf("start-up scheduling pass (all entries)   %.3f s\n", startup_pass);
  std::printf("minute pass at 09:00 (%u submitted)     %.3f s\n", g_submitted.load(), minute);
  std::printf("minute pass at 09:01 (nothing due)       %.2f ms\n", idle * 1e3);
  std::printf("commit of one changed entry              %.2f ms\n", commit * 1e3);
  std::string cmd = "rm -rf '" + dir + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const tvss::tvexception& e) {
    std::fprintf(stderr, "plansvc_bench: schedule file error %u\n", static_cast<unsigned>(e.code));
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plansvc_bench: %s\n", e.what());
    return 1;
  }
}
