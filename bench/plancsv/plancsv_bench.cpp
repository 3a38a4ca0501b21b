// The schedule CSV import:
//
//   plancsv_bench [rows [instance rows]]   (default 10000 and 1000)
//
// 1. The codec alone: a file of rows entries (three rules each, every
//    column filled) read, checked and turned into registration records.
// 2. tvplancsv on a whole instance (hostd, tvjobdaemon, tvopsvc, tvplansvc
//    in a temporary folder) with the service's entry limit at its most,
//    1000: /sa of a 1000-row file, /so of the result and /sn of it again.
//    A service holds at most 1000 entries, so a 10,000-row file cannot be
//    registered whole; the per-row time of the 1000-row import is shown.
// Run as root with munged running.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "libs/plancsv/schedule_csv.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "tests/support/instance.h"
#include "tests/support/machine_root.h"

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::vector<tvcsv::ScheduleRow> Rows(int n) {
  std::vector<tvcsv::ScheduleRow> rows;
  for (int i = 0; i < n; ++i) {
    tvcsv::ScheduleRow r;
    r.rules = {{1, tvcsv::kRuleWeekly, 5u << 16 | unsigned(i % 7), 0, unsigned(i % 24) << 16, 0, 0},
               {2, tvcsv::kRuleCount | tvcsv::kRuleWatchAll, unsigned(1 + i % 28), 0, 6u << 16 | 30u << 8, 1800, 4},
               {3, tvcsv::kRuleWorkingDays, 12u << 8 | 31, 1, 23u << 16, 0, 0}};
    char title[33];
    std::snprintf(title, sizeof title, "BENCH業務%05d", i);
    r.job = {1 | 0x100, 90, 0, title, "/bin/true", "-a b", "/tmp", "", "/tmp/bench.out"};
    r.names = {"他業務"};
    r.notice = tvcsv::kNoticeEnd;
    rows.push_back(std::move(r));
  }
  return rows;
}

void Report(const char* what, int rows, double s) {
  std::printf("%-58s %6d rows %8.3f s %9.0f rows/s\n", what, rows, s, rows / s);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::string big = tvcsv::WriteScheduleCsv(Rows(n), {});
  double t0 = Now();
  tvcsv::ScheduleCsvResult read = tvcsv::ReadScheduleCsv(big, {});
  std::size_t bytes = 0;
  for (const auto& r : read.rows) bytes += tvcsv::EncodeScheduleRow(r).size();
  double t = Now() - t0;
  if (int(read.rows.size()) != n || !read.errors.empty()) {
    std::fprintf(stderr, "the codec refused rows\n");
    return 1;
  }
  Report("codec: read, check and encode", n, t);
  std::printf("(%zu bytes of CSV, %zu bytes of records)\n", big.size(), bytes);

  if (std::getenv("TAVO_BIN_DIR") == nullptr) ::setenv("TAVO_BIN_DIR", TAVO_BENCH_BIN_DIR, 1);
  tvtest::TempDir dir;
  tvtest::Instance inst(dir.path());
  std::string e = inst.Create();
  if (e.empty()) {
    platform::RegKey k;
    if (k.Create(platform::RegRoot::LocalMachine, std::string(platform::kProductKey) + "\\TavoPlan\\Parameters") != 0 ||
        k.SetDword("MaxNumSchEntry", 1000) != 0)
      e = "the entry limit cannot be set";
  }
  if (e.empty()) e = inst.Start();
  if (!e.empty()) {
    std::fprintf(stderr, "instance: %s\n", e.c_str());
    return 1;
  }
  const int m = argc > 2 ? std::atoi(argv[2]) : 1000;
  const std::string file = dir.path() + "/plan.csv", out = dir.path() + "/out.csv";
  std::ofstream(file, std::ios::binary) << tvcsv::WriteScheduleCsv(Rows(m), {});
  struct Step {
    const char* what;
    std::vector<std::string> args;
  } steps[] = {
      {"tvplancsv /sa: import into an empty service", {"tvplancsv", "/sa", file}},
      {"tvplancsv /so: export", {"tvplancsv", "/so", out}},
      {"tvplancsv /sn: delete all, import the export again", {"tvplancsv", "/sn", out}},
  };
  for (const Step& s : steps) {
    std::string output;
    t0 = Now();
    int rc = inst.RunProgram(s.args, &output);
    t = Now() - t0;
    if (rc != 0) {
      std::fprintf(stderr, "%s: exit %d\n%s", s.what, rc, output.c_str());
      return 1;
    }
    Report(s.what, m, t);
  }
  inst.Stop();
  return 0;
}
