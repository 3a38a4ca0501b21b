// bench_runner [jobs [direct|daemon [in-flight]]]: starts `jobs` jobs (default 200) of /bin/true in a
// temporary machine root and reports, for a bare process start, a start
// through TvExecJob directly and one through the job daemon: starts per
// second (26 jobs in flight, until the last end notice) and the
// latency from TvExecJob to the job's start notice (one job at a time),
// and the CPU time each start costs: this process (the engine, with the
// fake status server), the job daemon, and the started processes
// (their own set-up before the program and the program itself). A bare
// posix_spawn loop of the same program (26 threads, each starting one and
// waiting for it) runs first, and every way is set beside it: starts per
// second and CPU per start as ratios. Each way through the engine runs
// twice: with the running figures off (IntervalOfJobStatus -1) and at the
// service's default interval (30000 ms), where the engine also takes a
// job's figures while it waits for its resume.
//
// As the service does once a job's end is in its log, the fake status
// server removes the job's run and end records at its end notice, so that
// the next records are written into the spares that leaves, as under the
// service (records never removed would each take a new file, in a folder
// that grows with every job). That removal is the service's work: its CPU
// is taken out of this process's figure and shown on its own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/common/records/job_process.h"
#include "libs/common/records/names.h"
#include "libs/common/records/status_message.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "services/tvrunner/engine.h"
#include "services/tvrunner/exports.h"

namespace {

// Monotonic milliseconds (<chrono> does not build with the CP932 literals).
struct Clock {
  using time_point = double;
  using duration = double;
  static double now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
  }
};
using platform::DWORD;

// CPU nanoseconds the status server spent removing ended jobs' records.
std::atomic<long long> g_removal_ns{0};

long long ThreadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

// A status-pipe server that answers every notice and keeps when it came.
struct Server {
  std::string record_folder;  // the JOBPROC folder whose records go at a job's end
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::pair<DWORD, DWORD>, double> seen;  // (kind, job)
  // Answers notice after notice on one connection, as the service does
  // for its engines, until the engine closes it.
  void Serve(platform::NamedPipe* p) {
    platform::NamedPipe& pipe = *p;
    alignas(8) unsigned char buf[common::kStatusMessageMaxRead];
    DWORD got = 0;
    while (pipe.Read(buf, sizeof buf, &got) == 0 && got >= 8) {
      DWORD kind = 0, job = 0;
      std::memcpy(&kind, buf, 4);
      if (kind == common::TAVO_MAILID_CREATE || kind == common::TAVO_MAILID_ERROR) {
        auto* m = reinterpret_cast<common::TvStatusJobBlockMessage*>(buf);
        common::DecodeJobBlockMessage(m, got);
        job = m->Block.JobNo;
      } else {
        std::memcpy(&job, buf + 4, 4);
      }
      common::TvStatusAck ack{kind, job};
      DWORD w = 0;
      // An ack that does not go out ends the connection (the engine sees
      // its notice unanswered); the notice itself was received.
      const bool acked = pipe.Write(&ack, sizeof ack, &w) == 0 && pipe.Flush() == 0;
      {
        std::lock_guard<std::mutex> lock(mu);
        seen[{kind, job}] = Clock::now();
        cv.notify_all();
      }
      if (kind == common::TAVO_MAILID_FINISH && !record_folder.empty()) {
        long long t0 = ThreadCpuNs();
        common::RemoveJobProcessRecords(record_folder, job);
        g_removal_ns += ThreadCpuNs() - t0;
      }
      if (!acked) {
        std::fprintf(stderr, "status ack of job %u not sent\n", job);
        break;
      }
    }
  }
  // One instance per thread, each serving connection after connection, so
  // that the engine's jobs, which keep their connections, are answered at
  // once as by the service.
  void Run(int instances) {
    std::string name = std::string("\\\\.\\pipe\\") + common::kPipeJobStatus;
    for (int i = 0; i < instances; ++i) {
      auto pipe = std::make_shared<platform::NamedPipe>();
      if (platform::CreateNamedPipe(name, platform::PIPE_ACCESS_DUPLEX,
                                    platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE, 255, 1432, 1432, 0,
                                    pipe.get()) != 0) {
        std::fprintf(stderr, "status pipe not created\n");
        std::exit(1);
      }
      std::thread([this, pipe] {
        for (;;) {
          DWORD e = pipe->Connect();
          if (e != 0 && e != platform::ERROR_PIPE_CONNECTED) continue;
          Serve(pipe.get());
          pipe->Disconnect();
        }
      }).detach();
    }
  }
  double Wait(DWORD kind, DWORD job) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return seen.count({kind, job}) != 0; });
    return seen[{kind, job}];
  }
};

// A setting the engine reads; without it the figures would be of other
// settings, so a failure ends the bench.
void Setting(const char* name, DWORD value) {
  platform::RegKey key;
  DWORD r =
      key.Create(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\" + common::kRegInitInfo);
  if (r == 0) r = key.SetDword(name, value);
  if (r != 0) {
    std::fprintf(stderr, "setting %s not written: error %u\n", name, r);
    std::exit(1);
  }
}

common::TV_JOB_REQUEST Request(DWORD job_no, const std::string& computer) {
  static std::string server, user = "root", queue = "BENCH", command = "/bin/true";
  server = computer;
  common::TV_JOB_REQUEST r{};
  r.ServerName = server.c_str();
  r.JobNo = job_no;
  r.Priority = 2;
  r.StdInHandle = r.StdOutHandle = r.StdErrHandle = 0xFFFFFFFF;
  r.UserName = user.c_str();
  r.QueueName = queue.c_str();
  r.Command = command.c_str();
  return r;
}

double Ms(double d) { return d; }

// CPU milliseconds: this process, its collected children, and a process
// by id (itself and its collected children) from /proc.
struct Cpu {
  double self = 0, children = 0, other = 0, other_children = 0;
  double removal = 0;  // of self: the records' removal, the service's work
};
double TvMs(const timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; }
Cpu CpuNow(pid_t other) {
  Cpu c;
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  c.self = TvMs(ru.ru_utime) + TvMs(ru.ru_stime);
  c.removal = static_cast<double>(g_removal_ns.load()) / 1e6;
  ::getrusage(RUSAGE_CHILDREN, &ru);
  c.children = TvMs(ru.ru_utime) + TvMs(ru.ru_stime);
  if (other > 0) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(other));
    if (FILE* f = std::fopen(path, "re")) {
      char buf[2048] = {};
      size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      buf[n] = '\0';
      const char* p = std::strrchr(buf, ')');
      unsigned long long v[20] = {};
      // Fields after the name: state, then 4 ... 17; utime 14, stime 15,
      // cutime 16, cstime 17.
      if (p != nullptr) {
        p += 2;
        char state = 0;
        int k = std::sscanf(p, "%c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &state,
                            &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13], &v[14], &v[15],
                            &v[16], &v[17]);
        double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
        if (k == 15) {
          c.other = static_cast<double>(v[14] + v[15]) * tick;
          c.other_children = static_cast<double>(v[16] + v[17]) * tick;
        }
      }
    }
  }
  return c;
}
// The bare posix_spawn loop's figures, once measured: what the others are
// set beside.
double g_spawn_rate = 0, g_spawn_cpu = 0, g_spawn_started_cpu = 0;

void ReportCpu(const char* what, int jobs, const Cpu& a, const Cpu& b, bool daemon) {
  double removal = (b.removal - a.removal) / jobs;
  double self = (b.self - a.self) / jobs - removal;
  double started = ((b.children - a.children) + (b.other_children - a.other_children)) / jobs;
  double dm = daemon ? (b.other - a.other) / jobs : 0;
  std::printf("%-24s CPU ms per job: this process %.3f, started processes %.3f", what, self, started);
  if (daemon) std::printf(", job daemon %.3f", dm);
  if (g_spawn_cpu > 0)
    std::printf("; all %.3f = %.2f x posix_spawn, started processes %.2f x", self + started + dm,
                (self + started + dm) / g_spawn_cpu, g_spawn_started_cpu > 0 ? started / g_spawn_started_cpu : 0);
  if (removal > 0) std::printf(" (records' removal, apart: %.3f)", removal);
  std::printf("\n");
}

void Report(const char* what, int jobs, Clock::duration all, const std::vector<double>& lat) {
  std::vector<double> s = lat;
  std::sort(s.begin(), s.end());
  double sum = 0;
  for (double v : s) sum += v;
  double rate = jobs / (Ms(all) / 1000.0);
  std::printf("%-24s %8.1f starts/s", what, rate);
  if (g_spawn_rate > 0) std::printf(" (%.2f of posix_spawn)", rate / g_spawn_rate);
  std::printf("   latency ms: mean %6.2f  median %6.2f  p95 %6.2f\n", s.empty() ? 0 : sum / s.size(),
              s.empty() ? 0 : s[s.size() / 2], s.empty() ? 0 : s[s.size() * 95 / 100]);
}

extern "C" char** environ;

// posix_spawn of the program and a wait for it, from `threads` threads at
// once until `jobs` ran; the latency of a start is the spawn call alone.
void SpawnLoop(int jobs, int threads) {
  std::vector<double> lat(static_cast<std::size_t>(jobs));
  std::atomic<int> next{0};
  Cpu c0 = CpuNow(0);
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      char prog[] = "/bin/true";
      char* argv[] = {prog, nullptr};
      for (int i; (i = next.fetch_add(1)) < jobs;) {
        pid_t pid = -1;
        auto s = Clock::now();
        if (::posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) std::exit(1);
        lat[static_cast<std::size_t>(i)] = Ms(Clock::now() - s);
        int st = 0;
        ::waitpid(pid, &st, 0);
      }
    });
  }
  for (auto& t : pool) t.join();
  auto all = Clock::now() - t0;
  Cpu c1 = CpuNow(0);
  Report("posix_spawn loop", jobs, all, lat);
  ReportCpu("posix_spawn loop", jobs, c0, c1, false);
  g_spawn_rate = jobs / (Ms(all) / 1000.0);
  g_spawn_started_cpu = (c1.children - c0.children) / jobs;
  g_spawn_cpu = (c1.self - c0.self) / jobs + g_spawn_started_cpu;
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = argc > 1 ? std::atoi(argv[1]) : 200;
  // "direct" or "daemon" as a second argument: that way alone (profiles);
  // a third: the jobs in flight at once (default 26, as a service with 26
  // slots; 0 all at once).
  const std::string only = argc > 2 ? argv[2] : "";
  int in_flight = argc > 3 ? std::atoi(argv[3]) : 26;
  if (in_flight <= 0) in_flight = jobs;
  char tmpl[] = "/tmp/bench_runner.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string install = dir + "/install";
  platform::MakeDirs(install);
  ::setenv("TAVO_MACHINE_ROOT", (dir + "/root").c_str(), 1);
  if (platform::WriteProductInfo(install, "07.20") != 0) {
    std::fprintf(stderr, "the product information was not written\n");
    return 1;
  }
  std::string computer = platform::ComputerName();
  {
    FILE* f = std::fopen((install + "/TAVO.INI").c_str(), "we");
    if (f == nullptr) {
      std::perror("TAVO.INI");
      return 1;
    }
    std::fprintf(f, "[Control]\r\nSERVER_NAME=%s\r\n", computer.c_str());
    std::fclose(f);
  }
  Setting("UseOfDMOnCUI", 0);
  Server server;
  server.record_folder = common::JobProcessFolder(install);
  server.Run(128);
  DWORD nqs = 0;
  if (TvInitializeJobControl(&nqs) != 1) return 1;

  SpawnLoop(jobs, in_flight);

  // Bare process start: start and wait, one at a time.
  if (only.empty()) {
    std::vector<double> lat;
    Cpu c0 = CpuNow(0);
    auto t0 = Clock::now();
    for (int i = 0; i < jobs; ++i) {
      auto s = Clock::now();
      platform::StartInfo si;
      si.application = "/bin/true";
      si.argv = {"/bin/true"};
      platform::Process p;
      if (platform::StartProcess(si, &p) != 0) return 1;
      lat.push_back(Ms(Clock::now() - s));
      if (p.Wait(platform::INFINITE) != 0) {
        std::fprintf(stderr, "bare process start: the process could not be waited for\n");
        return 1;
      }
    }
    Report("bare process start", jobs, Clock::now() - t0, lat);
    ReportCpu("bare process start", jobs, c0, CpuNow(0), false);
  }

  DWORD next = 1;
  pid_t daemon_pid = 0;
  auto run = [&](const char* what) {
    std::vector<double> lat;
    for (int i = 0; i < std::min(jobs, 50); ++i) {
      DWORD n = next++;
      auto req = Request(n, computer);
      auto s = Clock::now();
      if (TvExecJob(&req) != 0) std::exit(1);
      lat.push_back(Ms(server.Wait(common::TAVO_MAILID_CREATE, n) - s));
      server.Wait(common::TAVO_MAILID_FINISH, n);
    }
    DWORD first = next;
    Cpu c0 = CpuNow(daemon_pid);
    auto t0 = Clock::now();
    for (int i = 0; i < jobs; ++i) {
      // As many in flight as a service with that many slots keeps.
      if (i >= in_flight) server.Wait(common::TAVO_MAILID_FINISH, first + static_cast<DWORD>(i - in_flight));
      auto req = Request(next++, computer);
      if (TvExecJob(&req) != 0) std::exit(1);
    }
    for (DWORD n = first; n < next; ++n) server.Wait(common::TAVO_MAILID_FINISH, n);
    auto t1 = Clock::now();
    // The last keepers end right after their end notices.
    ::usleep(200000);
    Report(what, jobs, t1 - t0, lat);
    ReportCpu(what, jobs, c0, CpuNow(daemon_pid), daemon_pid != 0);
  };
  // The figures' setting as the engine and the job daemon read it.
  auto figures = [](DWORD interval) {
    Setting("IntervalOfJobStatus", interval);
    std::lock_guard<std::mutex> lock(runner::Cb()->settings_lock);
    runner::Cb()->settings.IntervalOfJobStatus = interval;
  };
  struct Way {
    const char* direct;
    const char* daemon;
    DWORD interval;
  };
  const Way kWays[] = {
      {"TvExecJob, direct, -1", "TvExecJob, daemon, -1", 0xFFFFFFFF},
      {"TvExecJob, direct, 30000", "TvExecJob, daemon, 30000", 30000},
  };
  if (only.empty() || only == "direct") {
    for (const Way& w : kWays) {
      figures(w.interval);
      run(w.direct);
    }
  }
  if (only == "direct") return 0;

  // The job daemon from the build's program folder.
  std::string bin = platform::ProgramPath();
  bin = bin.substr(0, bin.find_last_of('/'));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return 1;
  platform::StartInfo si;
  si.application = bin + "/tvjobdaemon";
  si.argv = {si.application, "--foreground"};
  si.std_out = platform::StdHandle::Fd(p[1]);
  si.std_err = platform::StdHandle::Null();
  platform::Process daemon;
  if (platform::StartProcess(si, &daemon) != 0) {
    std::fprintf(stderr, "no job daemon at %s\n", si.application.c_str());
    return 1;
  }
  ::close(p[1]);
  char ready[8] = {};
  if (::read(p[0], ready, 6) != 6) return 1;
  Setting("UseOfDMOnCUI", 1);
  daemon_pid = static_cast<pid_t>(daemon.id());
  for (const Way& w : kWays) {
    figures(w.interval);
    run(w.daemon);
  }
  daemon.Terminate(0);
  // Best effort: the figures are out; a daemon slow to end goes with this process.
  (void)daemon.Wait(5000);
  std::string rm = "rm -rf '" + dir + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 0;
}
