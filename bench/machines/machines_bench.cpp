// What a running machine that does not answer costs the other queues:
//
//   machines_bench [--jobs N]
//
// Three machines in network namespaces (tests/support/suite_machines.h):
// the server MACHA and the running machines MACHB (queue QB) and MACHC
// (queue QC), with the socket retries ErrorRetry 5 x 1 s and UseRetry
// 6 x 5 s. In one run:
//   1. both machines up: N jobs (/bin/true) submitted to QB at once, and a
//      few to QC; jobs per second of QB from the first submission to the
//      last end;
//   2. MACHC's link cut (its bridge port down, so every packet to it is
//      lost): jobs submitted to QC, whose starts now wait on connects that
//      cannot succeed, then N jobs to QB as before.
// The figures of QB in both phases are printed; with the queue manager's
// lock held across a start to another machine, phase 2 would stall QB
// for the whole retry time of each QC start.
// Needs root, `ip netns` and a running munged; TAVO_BIN_DIR defaults to
// this program's folder.
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libs/TAVO/tavo.h"
#include "tests/support/machine_root.h"
#include "tests/support/suite_machines.h"

namespace {

double NowSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TAVO_DWORD Submit(const char* queue, const char* command, const char* args) {
  THROWINFOEX info;
  std::memset(&info, 0, sizeof info);
  info.dwSize = sizeof info;
  info.dwPriority = 2;
  std::snprintf(info.szQueueName, sizeof info.szQueueName, "%s", queue);
  std::snprintf(info.szCommand, sizeof info.szCommand, "%s", command);
  std::snprintf(info.szParameters, sizeof info.szParameters, "%s", args);
  std::snprintf(info.szWorkFolder, sizeof info.szWorkFolder, "/tmp/");
  std::snprintf(info.szJobName, sizeof info.szJobName, "bench");
  TAVO_DWORD no = 0;
  TAVO_DWORD r = TavoThrowJobEx(nullptr, &info, &no);
  return r == 0 ? no : 0;
}

bool WaitEnd(TAVO_DWORD job) {
  for (int i = 0; i < 120; ++i) {
    JOBINFO ji;
    std::memset(&ji, 0, sizeof ji);
    ji.dwSize = sizeof ji;
    TAVO_DWORD rc = TavoWaitJobExit(nullptr, static_cast<TAVO_LONG>(job), &ji, 5000);
    if (rc == 0) return true;
    if (rc != 0x6000000Cu) return false;
  }
  return false;
}

// N jobs to QB; jobs per second from the first submission to the last end.
double QueueRate(int n) {
  double t0 = NowSeconds();
  std::vector<TAVO_DWORD> jobs;
  for (int i = 0; i < n; ++i) {
    TAVO_DWORD no = Submit("QB", "/bin/true", "");
    if (no == 0) {
      std::fprintf(stderr, "submission %d to QB failed\n", i);
      return -1;
    }
    jobs.push_back(no);
  }
  double submitted = NowSeconds();
  for (TAVO_DWORD no : jobs) {
    if (!WaitEnd(no)) {
      std::fprintf(stderr, "job %u of QB did not end\n", no);
      return -1;
    }
  }
  double t1 = NowSeconds();
  std::printf("    %d jobs submitted in %.2f s, all ended after %.2f s\n", n, submitted - t0, t1 - t0);
  return n / (t1 - t0);
}

}  // namespace

int main(int argc, char** argv) {
  int n = 40;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc) n = std::atoi(argv[++i]);
  }
  if (std::getenv("TAVO_BIN_DIR") == nullptr) {
    char self[PATH_MAX] = {};
    ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = len > 0 ? std::string(self, static_cast<std::size_t>(len)) : std::string(".");
    ::setenv("TAVO_BIN_DIR", dir.substr(0, dir.rfind('/')).c_str(), 1);
  }
  tvtest::TempDir tmp;
  tvtest::SuiteMachines machines(tmp.path());
  tvtest::SuiteMachinesOptions o;
  o.machine_max = 10;
  o.queues = {{"QB", 1, {"MACHB"}, 10}, {"QC", 1, {"MACHC"}, 10}};
  o.service_ini = "[Socket]\r\nErrorRetry=5\r\nErrorRetryInterval=1\r\nUseRetry=6\r\nUseRetryInterval=5\r\n";
  std::string e = machines.Create(o);
  if (e.empty()) e = machines.StartAll();
  if (!e.empty()) {
    std::fprintf(stderr, "cannot set up the machines: %s\n", e.c_str());
    return 1;
  }
  std::printf("QB on MACHB, %d jobs of /bin/true per phase\n", n);

  std::printf("  1. MACHC up, 3 jobs in QC\n");
  for (int i = 0; i < 3; ++i) Submit("QC", "/bin/true", "");
  double up = QueueRate(n);

  std::string error;
  if (!machines.net().SetLink(2, false, &error)) {
    std::fprintf(stderr, "cannot cut MACHC's link: %s\n", error.c_str());
    return 1;
  }
  std::printf("  2. MACHC's link cut, 3 jobs in QC whose starts cannot reach it\n");
  std::vector<TAVO_DWORD> stuck;
  stuck.reserve(3);
  for (int i = 0; i < 3; ++i) stuck.push_back(Submit("QC", "/bin/true", ""));
  // Let QC's first start reach its connect retries before QB's jobs come.
  timespec ts{1, 0};
  ::nanosleep(&ts, nullptr);
  double down = QueueRate(n);
  for (TAVO_DWORD no : stuck) {
    JOBINFO ji;
    std::memset(&ji, 0, sizeof ji);
    ji.dwSize = sizeof ji;
    TAVO_DWORD r = TavoGetJobStatusEx(nullptr, static_cast<TAVO_LONG>(no), &ji);
    std::printf("    QC job %u meanwhile: %s (status %u)\n", no,
                r != 0             ? "gone"
                : ji.dwStatus == 9 ? "its start still travelling"
                                   : "not starting",
                r == 0 ? ji.dwStatus : 0u);
  }
  machines.net().SetLink(2, true, &error);

  if (up <= 0 || down <= 0) return 1;
  std::printf("QB jobs/s: %.2f with MACHC up, %.2f with MACHC's link cut (%.0f%%)\n", up, down, 100.0 * down / up);
  return 0;
}
