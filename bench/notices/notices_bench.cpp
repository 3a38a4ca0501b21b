// notices_bench: the cost of one status notice on its whole way, in one
// process: the engine's sender (TvSendJobStatusToLogger with its kept
// connections) writes the notice to the status pipe TavoJobStatusP, the
// service's status pipe server (JobStatusPipe) hands it to the job manager,
// which answers it and queues it for the status processor, and the sender
// takes the answer. K sender threads send N notices each, one after
// another as a job's thread does, all at once.
//
// Reported: notices per second, and per notice the CPU of the whole
// process, the part of it spent on the sender threads (the engine's side)
// and the rest (the service's side: pipe server, job manager, processor),
// and the voluntary context switches (each one a thread that slept and was
// woken again).
//
// The notices are "running" notices of jobs the service does not know, so
// that the status processor's own work stays small and what is measured
// is the way of a notice, not a job-log write.
//
// notices_bench [--senders K] [--notices N] [--rounds R]
// Run as root (the status pipe takes notices of the service account).
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/common/records/names.h"
#include "libs/common/records/status_message.h"
#include "platform/base/machine.h"
#include "platform/path/path.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "services/tvopsvc/jobs/job_engine.h"
#include "services/tvopsvc/jobs/job_log.h"
#include "services/tvopsvc/jobs/job_manager.h"
#include "services/tvopsvc/service/controller_links.h"
#include "services/tvopsvc/service/service_log.h"
#include "services/tvopsvc/service/service_property.h"
#include "services/tvopsvc/service/status_pipe.h"
#include "services/tvrunner/engine.h"
#include "services/tvrunner/exports.h"

namespace {

using platform::DWORD;

double NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

double CpuMs(const rusage& u) {
  return u.ru_utime.tv_sec * 1000.0 + u.ru_utime.tv_usec / 1000.0 + u.ru_stime.tv_sec * 1000.0 +
         u.ru_stime.tv_usec / 1000.0;
}

// The service's engine is not needed: no job starts here.
class NoEngine final : public opsvc::JobEngine {
 public:
  DWORD ExecJob(const common::TV_JOB_REQUEST&) override { return 1; }
  DWORD ExecJob2(const common::TV_JOB_REQUEST&, platform::LONG) override { return 1; }
  DWORD JobControl2(const char*, DWORD, DWORD, DWORD) override { return 1; }
  DWORD UpdateParameter(const char*) override { return 0; }
  DWORD NotifyJobThrow(const char*, DWORD, DWORD, DWORD) override { return 0; }
  DWORD NotifyJobFinish(const char*, DWORD, DWORD, DWORD, DWORD, DWORD, const DWORD*, const char*) override {
    return 0;
  }
  DWORD NotifyJobRetry(const char*, DWORD, DWORD, DWORD) override { return 0; }
  DWORD NotifyJobExclusive(const char*, DWORD, DWORD, DWORD) override { return 0; }
  DWORD NotifyJobResume(const char*, DWORD) override { return 0; }
};

struct Options {
  int senders = 26;
  int notices = 2000;
  int rounds = 3;
};

bool ParseInt(const char* s, int* out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || v <= 0 || v > 10000000) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    int* into = a == "--senders" ? &o.senders : a == "--notices" ? &o.notices : a == "--rounds" ? &o.rounds : nullptr;
    if (into == nullptr || i + 1 >= argc || !ParseInt(argv[++i], into)) {
      std::fprintf(stderr, "usage: notices_bench [--senders K] [--notices N] [--rounds R]\n");
      return 2;
    }
  }
  if (::geteuid() != 0) std::fprintf(stderr, "note: not root; the status pipe takes notices of this user only\n");

  char tmpl[] = "/tmp/notices_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string dir = tmpl;
  std::string install = dir + "/install", log_dir = dir + "/log/", queue_dir = dir + "/que/";
  for (const std::string& d : {install, log_dir, queue_dir}) platform::MakeDirs(d);
  ::setenv("TAVO_MACHINE_ROOT", (dir + "/root").c_str(), 1);
  if (platform::WriteProductInfo(install, "07.20") != 0) {
    std::fprintf(stderr, "the product information was not written\n");
    return 1;
  }
  std::string computer = platform::ComputerName();
  {
    std::FILE* f = std::fopen((install + "/TAVO.INI").c_str(), "we");
    if (f == nullptr) {
      std::perror("TAVO.INI");
      return 1;
    }
    std::fprintf(f, "[Control]\r\nSERVER_NAME=%s\r\n", computer.c_str());
    std::fclose(f);
  }
  opsvc::SetProgramDir(install);
  if (DWORD r = opsvc::Property().InitializeProperty(); r != 0) {
    std::fprintf(stderr, "the service settings did not load: 0x%08X\n", r);
    return 1;
  }
  opsvc::ControllerLinks links;
  computer = links.ComputerName();
  NoEngine engine;
  opsvc::JobLog log(links);
  opsvc::JobLogSettings ls;
  ls.folder = log_dir;
  ls.max_job_no = 3000;
  ls.version = "07.20";
  ls.day_key = std::string(common::kRegProductKey) + "\\TVOPSVC\\DAY";
  ls.install_folder = install;
  bool changed = false;
  if (DWORD r = log.Init(&ls, &changed); r != 0) {
    std::fprintf(stderr, "job log: %u\n", r);
    return 1;
  }
  log.SetQueueRoot(queue_dir);
  opsvc::JobManager jobs(links, engine, log);
  jobs.Start();
  opsvc::JobStatusPipe pipe(jobs);
  if (DWORD r = pipe.Start(); r != 0) {
    std::fprintf(stderr, "status pipe: %u\n", r);
    return 1;
  }
  DWORD nqs = 0;
  if (TvInitializeJobControl(&nqs) != 1) {
    std::fprintf(stderr, "the job control engine did not start\n");
    return 1;
  }

  std::printf("notices_bench: %ld cores, %d senders x %d notices, %d rounds\n", ::sysconf(_SC_NPROCESSORS_ONLN),
              o.senders, o.notices, o.rounds);
  std::atomic<int> failed{0};
  for (int round = 0; round <= o.rounds; ++round) {  // round 0 warms up
    std::vector<double> sender_cpu(static_cast<std::size_t>(o.senders), 0.0);
    std::vector<std::thread> threads;
    threads.reserve(o.senders);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    double t0 = NowMs();
    for (int t = 0; t < o.senders; ++t) {
      threads.emplace_back([&, t] {
        rusage a{}, b{};
        ::getrusage(RUSAGE_THREAD, &a);
        DWORD job = 100000 + static_cast<DWORD>(t);
        for (int i = 0; i < o.notices; ++i) {
          common::TvStatusShortMessage m{common::TAVO_MAILID_RUNNING, job, 0, 0};
          common::TvStatusAck expected{common::TAVO_MAILID_RUNNING, job};
          if (runner::TvSendJobStatusToLogger(job, &computer, &m, &expected, sizeof m) != 0) ++failed;
        }
        ::getrusage(RUSAGE_THREAD, &b);
        sender_cpu[static_cast<std::size_t>(t)] = CpuMs(b) - CpuMs(a);
      });
    }
    for (auto& th : threads) th.join();
    double wall = NowMs() - t0;
    ::getrusage(RUSAGE_SELF, &after);
    if (round == 0) continue;
    double n = static_cast<double>(o.senders) * o.notices;
    double all = CpuMs(after) - CpuMs(before);
    double engine_side = 0;
    for (double v : sender_cpu) engine_side += v;
    double switches = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw);
    std::printf(
        "round %d: %9.0f notices/s  CPU per notice %6.1f us (engine side %5.1f, service "
        "side %5.1f)  voluntary switches per notice %4.2f\n",
        round, n / (wall / 1000.0), all * 1000.0 / n, engine_side * 1000.0 / n, (all - engine_side) * 1000.0 / n,
        switches / n);
  }
  if (failed != 0) std::printf("%d notices not delivered\n", failed.load());
  pipe.Stop();
  jobs.Stop();
  log.Close();
  std::string rm = "rm -rf '" + dir + "'";
  int rc = std::system(rm.c_str());
  (void)rc;
  return failed != 0 ? 1 : 0;
}
