// Schedule requests per second on a whole instance (hostd, tvjobdaemon,
// tvopsvc, tvplansvc in a temporary folder):
//
//   plansvcapi_bench [requests]   (default 2000)
//
// Registers 50 schedule entries, then reports, in one run, the reading of
// one entry (record 2004) straight over the schedule pipe on one session,
// and the same through libTAVO (TavoEnumSchedule: an API session to the
// operation service, which opens the pipe for each request), plus the day
// list through libTAVO. Run as root with munged running.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/schedule_records.h"
#include "libs/common/records/schedule_session.h"
#include "platform/base/machine.h"
#include "services/tvopsvc/api/schedule_connector.h"
#include "tests/support/instance.h"
#include "tests/support/machine_root.h"

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

TAVO_LONG One(TAV_SCHEDULE_ENTRY*, TAV_SCHEDULE_JOB*, TAV_SCHEDULE_POINT*, TAVO_DWORD*, char*, TAV_SCHEDULE_JOB*,
              void* user) {
  ++*static_cast<int*>(user);
  return 0;
}
TAVO_LONG Run(TAV_DAY_RUN*, void* user) {
  ++*static_cast<int*>(user);
  return 0;
}

void Report(const char* what, int n, double s) {
  std::printf("%-52s %7d requests %8.3f s %9.0f /s\n", what, n, s, n / s);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (std::getenv("TAVO_BIN_DIR") == nullptr) ::setenv("TAVO_BIN_DIR", TAVO_BENCH_BIN_DIR, 1);
  tvtest::TempDir dir;
  tvtest::Instance inst(dir.path());
  std::string e = inst.Create();
  if (e.empty()) e = inst.Start();
  if (!e.empty()) {
    std::fprintf(stderr, "instance: %s\n", e.c_str());
    return 1;
  }
  TAV_SCHEDULE_ENTRY head{};
  head.wPointCount = 1;
  TAV_SCHEDULE_JOB job{};
  std::strcpy(job.szJobName, "/bin/true");
  std::strcpy(job.szWorkFolder, "/tmp");
  TAV_SCHEDULE_POINT point{};
  point.dwTime = 23u << 16 | 59u << 8;
  TAVO_DWORD first = 0;
  for (int i = 0; i < 50; ++i) {
    std::snprintf(job.szTitle, sizeof job.szTitle, "BENCH%02d", i);
    TAVO_DWORD no = 0;
    if (TavoAddSchedule(nullptr, &head, &job, &point, nullptr, nullptr, nullptr, &no) != 0) {
      std::fprintf(stderr, "registration failed\n");
      return 1;
    }
    if (first == 0) first = no;
  }

  // Straight over the pipe, one session.
  opsvc::api::PlansvcConnector pipe;
  if (pipe.Connect("root", inst.server_name(), platform::ComputerName(), false) != 0) {
    std::fprintf(stderr, "pipe session refused\n");
    return 1;
  }
  std::vector<unsigned char> buf(65536);
  double t0 = Now();
  for (int i = 0; i < n; ++i) {
    common::TVSS_HEADER h{common::TVSS_RECID_ENTRY_GET, 2};
    std::memcpy(buf.data(), &h, sizeof h);
    std::uint16_t no = std::uint16_t(first + i % 50);
    std::memcpy(buf.data() + 8, &no, 2);
    if (pipe.Transact(buf.data(), 10, static_cast<platform::DWORD>(buf.size())) != 0) {
      std::fprintf(stderr, "pipe request failed\n");
      return 1;
    }
  }
  Report("one entry (2004) over the schedule pipe", n, Now() - t0);
  pipe.Disconnect();

  int seen = 0;
  t0 = Now();
  for (int i = 0; i < n; ++i) {
    if (TavoEnumSchedule(nullptr, first + i % 50, &One, &seen) != 0) {
      std::fprintf(stderr, "TavoEnumSchedule failed\n");
      return 1;
    }
  }
  Report("one entry through libTAVO (TavoEnumSchedule)", n, Now() - t0);

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  TAVO_DWORD today = TAVO_DWORD(tm.tm_year + 1900) << 16 | TAVO_DWORD(tm.tm_mon + 1) << 8 | TAVO_DWORD(tm.tm_mday);
  int runs = 0;
  t0 = Now();
  for (int i = 0; i < n / 4; ++i) {
    if (TavoEnumDaySchedule(nullptr, today, &Run, &runs) != 0) {
      std::fprintf(stderr, "TavoEnumDaySchedule failed\n");
      return 1;
    }
  }
  Report("today's runs of 50 entries through libTAVO", n / 4, Now() - t0);
  std::printf("(%d entries read, %d runs listed)\n", seen, runs);
  inst.Stop();
  return 0;
}
