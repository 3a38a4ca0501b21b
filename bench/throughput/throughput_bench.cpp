// bench_throughput: trivial jobs (a program that exits at once) submitted
// and waited for, in one run, four ways:
//   api      through libTAVO.so from this process with many threads
//            (TavoThrowJobEx, then TavoWaitJobExit until the job ended)
//   tvsubmit one tvsubmit process per job (it submits and waits)
//   tsp      task-spooler with the same number of slots, one `tsp -f`
//            client per job (it queues and waits)
//   xargs    a bare `xargs -P` run of the program: the machine's limit
//   spawn    a loop of `slots` threads, each starting the program with
//            posix_spawn (as this program starts tvsubmit) and waiting for it
//   tvsubmit-one  one tvsubmit at a time (queue by queue), each run in
//            turn with a bare run of the program: the wall time and CPU of
//            each, and tvsubmit's as a ratio of the bare program's
// and two more through the library that measure when each job started:
//   latency  one client per queue (clients = queues), each submitting its
//            queue's next job once its last one ended, so that with one
//            slot per queue a job waits for the dispatcher alone, never for
//            a free slot: submit to start is then the dispatch latency
//   api-stamped  as api (the same clients, two per slot by default), so
//            that jobs also wait for a free slot in their queue
// and one more of task-spooler's, their comparator one job at a time:
//   tsp-latency  one tsp client, a server of one slot, the stamper as its
//            job, each job submitted once the last one ended; beside it
//            the latency way with --queues 1 (one client, one job at a
//            time) prints its mean submit to start as a ratio of this one
// Their job is not the program but bench_start_stamp (built beside this
// program; --stamper PATH), a static program that takes CLOCK_MONOTONIC
// first thing and appends "JOB-INDEX NANOSECONDS" to a file of the run's;
// "submit to start" is that time less the one taken before the submission
// call (TavoThrowJobEx). The stamper is not the program (it opens and
// writes a file; being static, it loads nothing), so the CPU and rate
// figures of these two ways are their own, never those of api. With as
// many clients as the queues the service runs near its full rate: the
// latency figure holds the wait for the service's threads as well as the
// dispatcher's interval. --latency-pause MS has each latency client wait
// MS after a job ended before it submits the next: less load, the same
// figures.
// and prints jobs per second for each, their ratios and the core count, and
// the CPU time each way costs per job, from /proc and getrusage: the
// clients (this process and the processes it started: tvsubmit, tsp
// clients, xargs), the task-spooler server, and each process of the
// instance (tvopsvc, the job daemon and, as its collected children, the
// jobs, hostd, the other daemons) and munged. The whole set runs --rounds
// times (default 3), the ways alternating within each round, so that the
// ratios of one round are taken on the same machine state.
// The suite's ways run against an instance this program makes and starts
// itself (scripts/instance) in a temporary folder, once for each run asked
// for (GetJobInterval and the priority of every queue), from the programs
// beside this one when the service is among them (run a copy of a build's
// bin folder to measure that build), else from the build it came from,
// with the jobs spread
// over the queues; each run is set beside the dispatcher's bound: the
// passes that one start per queue and pass, and for priorities above 0 the
// turn rule (behind a queue that started a job, a queue has its turn every
// priority + 1 passes), need for these jobs as the clients submit them
// (RulePasses). The default runs: 200 ms at priority 0 (about 5 x queues
// jobs/s), 200 ms at the default priority 8, and 1 ms at priority 0.
//
// The figures per job of api and api-stamped: "submit to end", from before
// TavoThrowJobEx to TavoWaitJobExit's answer that the job ended (with "the
// submission call", TavoThrowJobEx alone); of latency and api-stamped also
// "submit to start" (as above) and "answer to start", from the submission
// call's answer to the start (below 0 when the job ran before the answer
// came). For latency at priority 0 the goal is printed beside p99: the
// interval + 5 ms.
//
//   bench_throughput [--jobs N] [--slots S] [--clients C] [--queues Q]
//                    [--runs MS:PRIO[,MS:PRIO...]] [--program PATH]
//                    [--only api,tvsubmit,tvsubmit-one,tsp,tsp-latency,xargs,spawn,latency,api-stamped]
//                    [--rounds N] [--keep] [--job-figures on|off] [--stamper PATH]
//                    [--latency-pause MS]
// --job-figures off sets the service's performance data collection off
// (InterValOfJobStatus -1; on, 30000 ms, is the service's default): the
// engine then takes no figures of a job's process while it waits for its
// resume, and the job daemon starts it without the exec helper.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/TAVO/tavo.h"

extern char** environ;

namespace {

double NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// The clock of NowMs in whole nanoseconds, as bench_start_stamp writes it.
long long NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void SleepMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

struct Options {
  int jobs = 2000;
  int slots = 26;
  int clients = 0;  // 0: twice the slots, so that every slot always has work
  int queues = 26;
  // GetJobInterval and the priority of every queue, one instance each.
  std::vector<std::pair<int, int>> runs{{200, 0}, {200, 8}, {1, 0}};
  std::string program = "/bin/true";
  std::string stamper;    // the job of the start passes; empty: beside this program
  int latency_pause = 0;  // ms a latency client waits between its jobs
  std::vector<std::string> only;
  bool keep = false;
  bool job_figures = true;
  int rounds = 3;
  bool Want(const char* way) const { return only.empty() || std::find(only.begin(), only.end(), way) != only.end(); }
};

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> SplitSemicolon(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find(';', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--keep") {
      o->keep = true;
    } else if (a == "--job-figures" && value(&v) && (v == "on" || v == "off")) {
      o->job_figures = v == "on";
    } else if (a == "--jobs" && value(&v)) {
      o->jobs = std::atoi(v.c_str());
    } else if (a == "--slots" && value(&v)) {
      o->slots = std::atoi(v.c_str());
    } else if (a == "--clients" && value(&v)) {
      o->clients = std::atoi(v.c_str());
    } else if (a == "--queues" && value(&v)) {
      o->queues = std::atoi(v.c_str());
    } else if (a == "--runs" && value(&v)) {
      o->runs.clear();
      for (const auto& p : SplitComma(v)) {
        std::size_t colon = p.find(':');
        int prio = colon == std::string::npos ? 0 : std::atoi(p.c_str() + colon + 1);
        o->runs.push_back({std::atoi(p.c_str()), prio});
      }
    } else if (a == "--rounds" && value(&v)) {
      o->rounds = std::atoi(v.c_str());
    } else if (a == "--program" && value(&v)) {
      o->program = v;
    } else if (a == "--stamper" && value(&v)) {
      o->stamper = v;
    } else if (a == "--latency-pause" && value(&v)) {
      o->latency_pause = std::atoi(v.c_str());
    } else if (a == "--only" && value(&v)) {
      o->only = SplitComma(v);
    } else {
      return false;
    }
  }
  if (o->clients <= 0) o->clients = 2 * o->slots;
  return o->rounds > 0 && o->latency_pause >= 0 && o->jobs > 0 && o->slots > 0 && o->queues > 0 && o->queues <= 99 &&
         !o->runs.empty();
}

// Runs argv with the environment env (null: this process's), standard
// output and error to /dev/null unless show; the exit code, -1 when it
// could not run or was killed.
int Run(const std::vector<std::string>& argv, char** env = nullptr, bool show = false) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!show) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env ? env : environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int RunShell(const std::string& script, bool show = true) { return Run({"/bin/sh", "-c", script}, nullptr, show); }

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// An environment block: this process's with some variables replaced.
class Env {
 public:
  explicit Env(const std::vector<std::pair<std::string, std::string>>& set) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      bool replaced = false;
      for (const auto& [k, v] : set) {
        if (kv.rfind(k + "=", 0) == 0) replaced = true;
      }
      if (!replaced) text_.push_back(kv);
    }
    for (const auto& [k, v] : set) text_.push_back(k + "=" + v);
    for (auto& s : text_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  char** get() { return ptrs_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> ptrs_;
};

struct Result {
  std::string way;
  int interval = -1;  // -1: not a suite way
  int priority = 0;
  int jobs = 0;
  int failed = 0;
  double ms = 0;
  double mean_ms = 0;  // per job, submit to end (api only)
  double p95_ms = 0;
  double p99_ms = 0;
  double submit_mean_ms = 0;  // the submission call alone (api only)
  double submit_p95_ms = 0;
  double submit_max_ms = 0;
  // The start passes (latency, api-stamped): their clients, submit to
  // start, answer to start, and the jobs that ended without a stamp.
  bool stamped = false;
  int clients = 0;
  int pause_ms = 0;  // latency: each client's wait between its jobs
  double start_mean_ms = 0, start_p95_ms = 0, start_p99_ms = 0, start_max_ms = 0;
  double answer_start_mean_ms = 0, answer_start_p99_ms = 0;
  int unstamped = 0;
  // tvsubmit-one: one tvsubmit at a time beside the bare program, in turn:
  // the wall time of each run (mean and median) and each process's CPU.
  double one_mean_ms = 0, one_median_ms = 0, bare_mean_ms = 0, bare_median_ms = 0;
  double one_cpu_ms = 0, bare_cpu_ms = 0;
  bool ran = false;
  // CPU milliseconds per job, by who spent them ("clients", "tvopsvc",
  // "jobs", ...), in the order measured.
  std::vector<std::pair<std::string, double>> cpu;
  std::string note;
  double PerSecond() const { return ms > 0 ? (jobs - failed) * 1000.0 / ms : 0; }
  double CpuPerJob() const {
    double sum = 0;
    for (const auto& [who, v] : cpu) sum += v;
    return sum;
  }
  double Cpu(const std::string& who) const {
    for (const auto& [w, v] : cpu)
      if (w == who) return v;
    return 0;
  }
};

// ---- CPU time from /proc --------------------------------------------------

double TickMs() { return 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

double RusageMs(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

struct ProcCpu {
  std::string group;     // whom its own time is counted to
  std::string children;  // whom its collected children's time is counted to ("": nobody)
  double self = 0, kids = 0;
};

// /proc/<pid>/stat: parent, own and collected children's CPU in ms.
bool ReadProcStat(int pid, int* ppid, double* self, double* kids) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[2048];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return false;
  char state = 0;
  long long f[18] = {};
  // Fields after the name: state 3, ppid 4, ... utime 14, stime 15,
  // cutime 16, cstime 17.
  if (std::sscanf(p + 2, "%c %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld", &state, &f[4],
                  &f[5], &f[6], &f[7], &f[8], &f[9], &f[10], &f[11], &f[12], &f[13], &f[14], &f[15], &f[16],
                  &f[17]) != 15)
    return false;
  *ppid = static_cast<int>(f[4]);
  *self = static_cast<double>(f[14] + f[15]) * TickMs();
  *kids = static_cast<double>(f[16] + f[17]) * TickMs();
  return true;
}

std::string ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool EnvironHas(int pid, const std::string& entry) {
  std::string path = "/proc/" + std::to_string(pid) + "/environ";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  for (std::size_t at = 0; at < text.size(); at = text.find('\0', at) + 1) {
    if (text.compare(at, entry.size() + 1, entry + '\0') == 0) return true;
    if (text.find('\0', at) == std::string::npos) break;
  }
  return false;
}

// The processes a way's CPU is read from: those of the installation
// `install` (by program: tvopsvc, tvjobdaemon, hostd, others as "daemons";
// the job daemon's collected children are the jobs), munged, and a
// task-spooler server with `tsp_socket` in its environment. The processes
// this program started itself are left out: their time comes from
// getrusage once they are collected.
std::map<int, ProcCpu> SnapshotProcs(const std::string& install, const std::string& tsp_socket) {
  std::map<int, ProcCpu> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  const int me = ::getpid();
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int pid = std::atoi(e->d_name);
    std::string base = std::string("/proc/") + e->d_name;
    std::string exe = ReadLink(base + "/exe");
    ProcCpu c;
    std::string name = exe.substr(exe.rfind('/') + 1);
    if (!install.empty() && exe.rfind(install + "/", 0) == 0) {
      if (name == "tvopsvc") {
        c.group = "tvopsvc";
        c.children = "jobs";
      } else if (name == "tvjobdaemon") {
        c.group = "jobdaemon";
        c.children = "jobs";
      } else if (name == "hostd") {
        c.group = "hostd";
        c.children = "daemons";
      } else {
        c.group = "daemons";
        c.children = "daemons";
      }
    } else if (name == "munged") {
      c.group = "munged";
    } else if (!tsp_socket.empty() && name == "tsp" && EnvironHas(pid, "TS_SOCKET=" + tsp_socket)) {
      c.group = "tsp server";
      c.children = "jobs";
    } else {
      continue;
    }
    int ppid = 0;
    if (!ReadProcStat(pid, &ppid, &c.self, &c.kids) || ppid == me) continue;
    out[pid] = c;
  }
  ::closedir(d);
  return out;
}

// CPU spent between two snapshots, by group (a process that began in
// between counts whole; one that ended in between is lost, as daemons do
// not end during a run).
void AddCpu(const std::map<int, ProcCpu>& before, const std::map<int, ProcCpu>& after,
            std::map<std::string, double>* by_group) {
  for (const auto& [pid, a] : after) {
    auto b = before.find(pid);
    double self = a.self, kids = a.kids;
    if (b != before.end()) {
      self -= b->second.self;
      kids -= b->second.kids;
    }
    (*by_group)[a.group] += self;
    if (!a.children.empty()) (*by_group)[a.children] += kids;
  }
}

// Measures the CPU of one way: this process and its collected children as
// "clients" (or as `children_as` for the children), the processes of
// SnapshotProcs by group.
class CpuMeter {
 public:
  CpuMeter(std::string install, std::string tsp_socket, std::string children_as = "clients")
      : install_(std::move(install)), tsp_(std::move(tsp_socket)), children_as_(std::move(children_as)) {
    before_ = SnapshotProcs(install_, tsp_);
    self_ = RusageMs(RUSAGE_SELF);
    kids_ = RusageMs(RUSAGE_CHILDREN);
  }
  void Stop(Result* r) {
    double self = RusageMs(RUSAGE_SELF) - self_;
    double kids = RusageMs(RUSAGE_CHILDREN) - kids_;
    std::map<std::string, double> by;
    AddCpu(before_, SnapshotProcs(install_, tsp_), &by);
    int n = std::max(1, r->jobs - r->failed);
    r->cpu.clear();
    r->cpu.push_back({"bench", self / n});
    r->cpu.push_back({children_as_, kids / n});
    for (const char* g : {"tsp server", "tvopsvc", "jobdaemon", "jobs", "munged", "hostd", "daemons"}) {
      auto it = by.find(g);
      if (it == by.end()) continue;
      bool merged = false;
      for (auto& [w, v] : r->cpu) {
        if (w == g) {
          v += it->second / n;
          merged = true;
        }
      }
      if (!merged) r->cpu.push_back({g, it->second / n});
    }
  }

 private:
  std::string install_, tsp_, children_as_;
  std::map<int, ProcCpu> before_;
  double self_ = 0, kids_ = 0;
};

// One result as a line of text, for the way back from a measuring process.
std::string Encode(const Result& r) {
  char line[768];
  std::snprintf(line, sizeof line,
                "%s %d %d %d %d %d %.3f %.3f %.3f %.3f %.3f %.3f %.3f %d %d %.3f %.3f %.3f %.3f %.3f "
                "%.3f %d %d %.4f %.4f %.4f %.4f %.4f %.4f ",
                r.way.c_str(), r.interval, r.priority, r.jobs, r.failed, r.ran ? 1 : 0, r.ms, r.mean_ms, r.p95_ms,
                r.p99_ms, r.submit_mean_ms, r.submit_p95_ms, r.submit_max_ms, r.stamped ? 1 : 0, r.clients,
                r.start_mean_ms, r.start_p95_ms, r.start_p99_ms, r.start_max_ms, r.answer_start_mean_ms,
                r.answer_start_p99_ms, r.unstamped, r.pause_ms, r.one_mean_ms, r.one_median_ms, r.bare_mean_ms,
                r.bare_median_ms, r.one_cpu_ms, r.bare_cpu_ms);
  // The CPU parts as one word: who=ms;who=ms (blanks in names as '_').
  std::string cpu = "cpu:";
  for (const auto& [who, v] : r.cpu) {
    std::string w = who;
    for (char& c : w)
      if (c == ' ') c = '_';
    char part[96];
    std::snprintf(part, sizeof part, "%s=%.4f;", w.c_str(), v);
    cpu += part;
  }
  std::string note = r.note;
  for (char& c : note)
    if (c == '\n') c = ' ';
  return line + cpu + " " + note + "\n";
}

std::vector<Result> Decode(const std::string& text) {
  std::vector<Result> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    char way[64] = {};
    Result r;
    int ran = 0, stamped = 0, used = 0;
    if (std::sscanf(
            line.c_str(),
            "%63s %d %d %d %d %d %lf %lf %lf %lf %lf %lf %lf %d %d %lf %lf %lf %lf %lf %lf %d %d %lf %lf %lf %lf %lf "
            "%lf %n",
            way, &r.interval, &r.priority, &r.jobs, &r.failed, &ran, &r.ms, &r.mean_ms, &r.p95_ms, &r.p99_ms,
            &r.submit_mean_ms, &r.submit_p95_ms, &r.submit_max_ms, &stamped, &r.clients, &r.start_mean_ms,
            &r.start_p95_ms, &r.start_p99_ms, &r.start_max_ms, &r.answer_start_mean_ms, &r.answer_start_p99_ms,
            &r.unstamped, &r.pause_ms, &r.one_mean_ms, &r.one_median_ms, &r.bare_mean_ms, &r.bare_median_ms,
            &r.one_cpu_ms, &r.bare_cpu_ms, &used) < 29)
      continue;
    r.way = way;
    r.ran = ran != 0;
    r.stamped = stamped != 0;
    std::string rest = line.substr(static_cast<std::size_t>(used));
    std::size_t blank = rest.find(' ');
    std::string cpu = rest.substr(0, blank);
    r.note = blank == std::string::npos ? "" : rest.substr(blank + 1);
    if (cpu.rfind("cpu:", 0) == 0) {
      for (const auto& part : SplitSemicolon(cpu.substr(4))) {
        std::size_t eq = part.find('=');
        if (eq == std::string::npos) continue;
        std::string who = part.substr(0, eq);
        for (char& c : who)
          if (c == '_') c = ' ';
        r.cpu.push_back({who, std::atof(part.c_str() + eq + 1)});
      }
    }
    out.push_back(r);
  }
  return out;
}

// Times `threads` client threads, client(t, failed) on thread t, counting
// its failed jobs in *failed.
Result TimedClients(const char* way, int jobs, int threads, const std::function<void(int, std::atomic<int>*)>& client) {
  Result r;
  r.way = way;
  r.jobs = jobs;
  std::atomic<int> failed{0};
  double start = NowMs();
  std::vector<std::thread> running;
  running.reserve(threads);
  for (int t = 0; t < threads; ++t) running.emplace_back([&, t] { client(t, &failed); });
  for (auto& t : running) t.join();
  r.ms = NowMs() - start;
  r.failed = failed.load();
  r.ran = true;
  return r;
}

// Runs body(i) for i in 0..jobs-1 on `clients` threads; body returns false
// for a failed job.
Result Pool(const char* way, int jobs, int clients, const std::function<bool(int)>& body) {
  std::atomic<int> next{0};
  return TimedClients(way, jobs, std::min(clients, jobs), [&](int, std::atomic<int>* failed) {
    for (int i; (i = next.fetch_add(1)) < jobs;) {
      if (!body(i)) failed->fetch_add(1);
    }
  });
}

// Job i on thread i % queues, each thread one job after another: thread q
// submits only to queue q (job i goes to queue i % queues), and never
// before its last job ended.
Result PoolByQueue(const char* way, int jobs, int queues, const std::function<bool(int)>& body) {
  return TimedClients(way, jobs, std::min(queues, jobs), [&](int q, std::atomic<int>* failed) {
    for (int i = q; i < jobs; i += queues) {
      if (!body(i)) failed->fetch_add(1);
    }
  });
}

// Mean, 95th and 99th percentile and largest of a set of times.
struct Spread {
  double mean = 0, p95 = 0, p99 = 0, max = 0;
};

Spread SpreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  double sum = 0;
  for (double t : v) sum += t;
  s.mean = sum / static_cast<double>(v.size());
  std::sort(v.begin(), v.end());
  s.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  s.max = v.back();
  return s;
}

// The stamps of a start pass's file: "INDEX NANOSECONDS" a line, the
// first one of a job counting; 0 for a job that left none.
std::vector<long long> ReadStamps(const std::string& file, int jobs) {
  std::vector<long long> started(static_cast<std::size_t>(jobs), 0);
  if (std::FILE* f = std::fopen(file.c_str(), "re")) {
    long long index = 0, ns = 0;
    while (std::fscanf(f, "%lld %lld", &index, &ns) == 2) {
      if (index >= 0 && index < jobs && started[static_cast<std::size_t>(index)] == 0)
        started[static_cast<std::size_t>(index)] = ns;
    }
    std::fclose(f);
  }
  return started;
}

std::string MakeTemp() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tvbench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// ---- bare xargs -P and task-spooler ------------------------------------

Result RunXargs(const Options& o) {
  Result r;
  r.way = "xargs";
  r.jobs = o.jobs;
  CpuMeter meter("", "", "xargs+jobs");
  double start = NowMs();
  int rc = RunShell("seq 1 " + std::to_string(o.jobs) + " | xargs -P " + std::to_string(o.slots) + " -n 1 " +
                        Quote(o.program) + " >/dev/null",
                    false);
  r.ms = NowMs() - start;
  r.failed = rc == 0 ? 0 : o.jobs;
  r.ran = true;
  meter.Stop(&r);
  return r;
}

// The program started by `slots` threads with posix_spawn and waited for,
// one after another: a start as bare as a start can be.
Result RunSpawn(const Options& o) {
  CpuMeter meter("", "", "jobs");
  Result r = Pool("spawn", o.jobs, o.slots, [&](int) { return Run({o.program}) == 0; });
  meter.Stop(&r);
  return r;
}

Result RunTsp(const Options& o, const std::string& tmp) {
  Result r;
  r.way = "tsp";
  r.jobs = o.jobs;
  if (Run({"/bin/sh", "-c", "command -v tsp"}) != 0) {
    r.note = "tsp is not installed (apt-get install task-spooler)";
    return r;
  }
  // A server of its own: its socket and output files in the temporary folder.
  Env env({{"TS_SOCKET", tmp + "/tsp.socket"},
           {"TMPDIR", tmp},
           {"TS_MAXFINISHED", "100"},
           {"TS_MAXCONN", std::to_string(o.clients + 16)}});
  if (Run({"tsp", "-S", std::to_string(o.slots)}, env.get()) != 0) {
    r.note = "tsp -S failed";
    return r;
  }
  CpuMeter meter("", tmp + "/tsp.socket", "tsp clients");
  r = Pool("tsp", o.jobs, o.clients, [&](int) { return Run({"tsp", "-n", "-f", o.program}, env.get()) == 0; });
  meter.Stop(&r);
  Run({"tsp", "-K"}, env.get());
  return r;
}

// Task-spooler with one slot and one client, one job at a time, its job
// the start stamper: submit to start (before the tsp client is started to
// the stamper's start) of a spooler that starts a job as soon as it is
// queued. The comparator of the latency way with one queue (--queues 1),
// whose one client likewise submits a job once the last one ended.
Result RunTspLatency(const Options& o, const std::string& tmp) {
  Result r;
  r.way = "tsp-latency";
  r.jobs = o.jobs;
  r.stamped = true;
  r.clients = 1;
  if (Run({"/bin/sh", "-c", "command -v tsp"}) != 0) {
    r.note = "tsp is not installed (apt-get install task-spooler)";
    return r;
  }
  if (::access(o.stamper.c_str(), X_OK) != 0) {
    r.note = "no stamper at " + o.stamper + " (build bench_start_stamp or give --stamper)";
    return r;
  }
  const std::string socket = tmp + "/tsp-latency.socket";
  const std::string file = tmp + "/starts-tsp-latency";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    r.note = "cannot make " + file;
    return r;
  }
  ::close(fd);
  Env env({{"TS_SOCKET", socket}, {"TMPDIR", tmp}, {"TS_MAXFINISHED", "100"}});
  if (Run({"tsp", "-S", "1"}, env.get()) != 0) {
    r.note = "tsp -S failed";
    return r;
  }
  std::vector<long long> before(static_cast<std::size_t>(o.jobs), 0);
  CpuMeter meter("", socket, "tsp clients");
  Result p = Pool("tsp-latency", o.jobs, 1, [&](int i) {
    before[static_cast<std::size_t>(i)] = NowNs();
    return Run({"tsp", "-n", "-f", o.stamper, file, std::to_string(i)}, env.get()) == 0;
  });
  meter.Stop(&p);
  Run({"tsp", "-K"}, env.get());
  r.ms = p.ms;
  r.failed = p.failed;
  r.cpu = p.cpu;
  r.ran = true;
  std::vector<long long> started = ReadStamps(file, o.jobs);
  std::vector<double> to_start;
  for (std::size_t i = 0; i < started.size(); ++i) {
    if (started[i] == 0) {
      ++r.unstamped;
      continue;
    }
    to_start.push_back(static_cast<double>(started[i] - before[i]) / 1e6);
  }
  Spread s = SpreadOf(to_start);
  r.start_mean_ms = s.mean;
  r.start_p95_ms = s.p95;
  r.start_p99_ms = s.p99;
  r.start_max_ms = s.max;
  return r;
}

// ---- the suite ------------------------------------------------------------

std::string ComputerName();

// The first queue is the machine's default queue (named after it), which
// the service makes anyway; the others are the benchmark's own, so that the
// count stays within the service's limit of queues.
std::string QueueName(int i) {
  if (i == 0) return ComputerName();
  char name[16];
  std::snprintf(name, sizeof name, "TQ%02d", i + 1);
  return name;
}

// This computer's name as the suite sees it (upper case, 15 characters).
std::string ComputerName() {
  std::string n;
  if (const char* c = std::getenv("TAVO_COMPUTER_NAME"); c != nullptr && *c) {
    n = c;
  } else {
    char h[256] = {};
    ::gethostname(h, sizeof h - 1);
    n = h;
    n = n.substr(0, n.find('.'));
  }
  for (auto& ch : n) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return n.substr(0, 15);
}

// A queue's related machine: a 17-byte slot holding the name, in hex.
std::string MachineSlot(const std::string& name) {
  std::string hex;
  for (std::size_t i = 0; i < 17; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", i < name.size() ? static_cast<unsigned char>(name[i]) : 0);
    hex += b;
  }
  return hex;
}

// The build the instances take their programs from: the folder of this
// program when the service is beside it (a copy of a build's bin folder,
// so that two builds are measured in turn), else the build it came from.
std::string BuildBin() {
  std::string self = ReadLink("/proc/self/exe");
  std::string here = self.substr(0, self.rfind('/'));
  if (!here.empty() && ::access((here + "/tvopsvc").c_str(), X_OK) == 0) return here;
  return TAVO_BUILD_BIN;
}

class Instance {
  using DWORD = TAVO_DWORD;

 public:
  Instance(const Options& o, std::string dir, int interval, int priority)
      : o_(o), dir_(std::move(dir)), interval_(interval), priority_(priority) {}

  ~Instance() {
    if (created_) Script("stop");
  }

  bool Create(std::string* why) {
    // From here on the folder may hold daemons: the destructor stops them
    // whatever happens, before the folder is removed.
    created_ = true;
    if (Script("create") != 0) return Fail(why, "scripts/instance create failed");
    root_ = dir_ + "/root";
    install_ = dir_ + "/install";
    // Settings before the first start: the dispatcher interval, the machine's
    // multiplicity and the queues, each open with multiplicity slots/queues
    // (at least 1), so that the suite runs as many jobs at once as the others.
    int per_queue = std::max(1, o_.slots / o_.queues);
    std::string text;
    const std::string product = "HKLM\\SOFTWARE\\Halvik\\TAVO";
    const std::string machine = ComputerName();
    text += "[" + product + "\\JOBQUEUE]\n";
    text += "\"GetJobInterval\" REG_DWORD " + std::to_string(interval_) + "\n";
    if (!o_.job_figures) {
      text += "[" + product + "\\TVOPSVC\\INITINFO]\n";
      text += "\"InterValOfJobStatus\" REG_DWORD 0xffffffff\n";
    }
    text += "[" + product + "\\MACHINE\\" + machine + "]\n";
    text += "\"MaxRunningJob\" REG_DWORD 100\n";
    // The machine's default queue (the first) is written here too, so that
    // it has the same settings as the others.
    for (int q = 0; q < o_.queues; ++q) {
      text += "[" + product + "\\JOBQUEUE\\" + QueueName(q) + "]\n";
      text += "\"JobQueType\" REG_DWORD 0\n";
      text += "\"JobQueCondition\" REG_DWORD 0\n";
      text += "\"MaxRunningJob\" REG_DWORD " + std::to_string(per_queue) + "\n";
      text += "\"Priority\" REG_DWORD " + std::to_string(priority_) + "\n";
      text += "\"MachineCount\" REG_DWORD 1\n";
      text += "\"MachineName\" REG_MULTI_SZ hex:" + MachineSlot(machine) + "\n";
    }
    // The API listener's backlog at its largest (1 to 200, default 10): all
    // clients connect at once, and a full backlog drops connection requests
    // that the client's TCP then sends again only after a second.
    if (std::FILE* ini = std::fopen((install_ + "/TVOPSVC.INI").c_str(), "ae")) {
      std::fprintf(ini, "[Socket]\r\nListen=200\r\n");
      std::fclose(ini);
    } else {
      return Fail(why, "cannot write TVOPSVC.INI");
    }
    std::string file = dir_ + "/settings.reg";
    if (std::FILE* f = std::fopen(file.c_str(), "we")) {
      std::fputs(text.c_str(), f);
      std::fclose(f);
    } else {
      return Fail(why, "cannot write " + file);
    }
    Env env({{std::string("TAVO_MACHINE_ROOT"), root_}});
    if (Run({install_ + "/tvp-reg", "import", file}, env.get(), true) != 0) return Fail(why, "tvp-reg import failed");
    return true;
  }

  bool Start(std::string* why) {
    if (Script("start") != 0) return Fail(why, "scripts/instance start failed; see " + dir_ + "/log");
    // This process talks to the instance through the client library.
    ::setenv("TAVO_MACHINE_ROOT", root_.c_str(), 1);
    ::setenv("TAVO_INSTALL_DIR", install_.c_str(), 1);
    // Ready once a first job goes through (60 s at most).
    double deadline = NowMs() + 60000;
    DWORD last = 0;
    while (NowMs() < deadline) {
      last = RunApiJob(0);
      if (last == 0) return true;
      SleepMs(200);
    }
    char code[16];
    std::snprintf(code, sizeof code, "%08x", last);
    return Fail(why,
                std::string("the instance did not run a first job (last result ") + code + "); see " + dir_ + "/log");
  }

  // When a job was submitted (before the call), answered and reported ended.
  struct JobTimes {
    long long before_ns = 0, answered_ns = 0, ended_ns = 0;
  };

  // One job through the library: submit, wait until it ended. 0 or the
  // failing result. The command is the program, with no parameters, unless
  // given.
  DWORD RunApiJob(int i, const std::string* command = nullptr, const std::string* parameters = nullptr,
                  JobTimes* times = nullptr) {
    THROWINFO info;
    std::memset(&info, 0, sizeof info);
    info.dwSize = sizeof info;
    info.dwPriority = 2;
    std::string q = QueueName(i % o_.queues);
    std::snprintf(info.szQueueName, sizeof info.szQueueName, "%s", q.c_str());
    std::snprintf(info.szCommand, sizeof info.szCommand, "%s", command ? command->c_str() : o_.program.c_str());
    if (parameters) std::snprintf(info.szParameters, sizeof info.szParameters, "%s", parameters->c_str());
    DWORD job = 0;
    JobTimes local;
    if (times == nullptr) times = &local;
    times->before_ns = NowNs();
    DWORD rc = TavoThrowJobEx(nullptr, &info, &job);
    times->answered_ns = NowNs();
    if (rc != 0) return rc;
    JOBINFO ji;
    for (;;) {
      std::memset(&ji, 0, sizeof ji);
      ji.dwSize = sizeof ji;
      rc = TavoWaitJobExit(nullptr, static_cast<TAVO_LONG>(job), &ji, 60000);
      if (rc != 0x6000000Cu) break;
    }
    times->ended_ns = NowNs();
    if (rc != 0) return rc;
    return ji.lExitCode == 0 ? 0 : 0xFFFFFFFFu;
  }

  Result RunApi() {
    std::mutex mu;
    std::vector<double> times, submits;
    times.reserve(o_.jobs);
    submits.reserve(o_.jobs);
    CpuMeter meter(install_, "");
    Result r = Pool("api", o_.jobs, o_.clients, [&](int i) {
      JobTimes jt;
      bool ok = RunApiJob(i, nullptr, nullptr, &jt) == 0;
      std::lock_guard<std::mutex> g(mu);
      times.push_back(static_cast<double>(jt.ended_ns - jt.before_ns) / 1e6);
      submits.push_back(static_cast<double>(jt.answered_ns - jt.before_ns) / 1e6);
      return ok;
    });
    meter.Stop(&r);
    SetSubmitFigures(times, submits, &r);
    r.interval = interval_;
    r.priority = priority_;
    return r;
  }

  // Jobs of the start stamper through the library, each stamping the moment
  // it runs into a file of this pass: by one client per queue, each
  // submitting its queue's next job once its last one ended (per_queue), or
  // by the clients of RunApi.
  Result RunStamped(const char* way, bool per_queue) {
    Result r;
    r.way = way;
    r.interval = interval_;
    r.priority = priority_;
    r.jobs = o_.jobs;
    r.stamped = true;
    r.clients = per_queue ? std::min(o_.queues, o_.jobs) : std::min(o_.clients, o_.jobs);
    r.pause_ms = per_queue ? o_.latency_pause : 0;
    // The jobs run as the submitting user, this program's: the file is its.
    std::string file = dir_ + "/starts-" + way;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      r.note = "cannot make " + file;
      return r;
    }
    ::close(fd);
    // The stamper as the command, the file and the job's index as its
    // parameters.
    auto blank = [](const std::string& s) { return s.find_first_of(" \t") != std::string::npos; };
    if (blank(o_.stamper) || blank(file) || o_.stamper.size() >= sizeof(THROWINFO::szCommand) ||
        file.size() + 1 + std::to_string(o_.jobs).size() >= sizeof(THROWINFO::szParameters)) {
      r.note = "the stamper (" + o_.stamper + ") or its file (" + file + ") holds a blank or is too long";
      return r;
    }
    if (::access(o_.stamper.c_str(), X_OK) != 0) {
      r.note = "no stamper at " + o_.stamper + " (build bench_start_stamp or give --stamper)";
      return r;
    }
    std::vector<JobTimes> jt(static_cast<std::size_t>(o_.jobs));
    std::vector<char> ok(static_cast<std::size_t>(o_.jobs), 0);
    // Each job's entries are written by the one thread that runs it.
    auto body = [&](int i) {
      std::string parameters = file + " " + std::to_string(i);
      bool good = RunApiJob(i, &o_.stamper, &parameters, &jt[static_cast<std::size_t>(i)]) == 0;
      ok[static_cast<std::size_t>(i)] = good ? 1 : 0;
      if (per_queue && o_.latency_pause > 0) SleepMs(o_.latency_pause);
      return good;
    };
    CpuMeter meter(install_, "");
    Result p = per_queue ? PoolByQueue(way, o_.jobs, o_.queues, body) : Pool(way, o_.jobs, o_.clients, body);
    meter.Stop(&p);
    r.ms = p.ms;
    r.failed = p.failed;
    r.cpu = p.cpu;
    r.ran = true;
    std::vector<double> times, submits;
    for (const auto& t : jt) {
      if (t.ended_ns == 0) continue;
      times.push_back(static_cast<double>(t.ended_ns - t.before_ns) / 1e6);
      submits.push_back(static_cast<double>(t.answered_ns - t.before_ns) / 1e6);
    }
    SetSubmitFigures(times, submits, &r);
    std::vector<long long> started = ReadStamps(file, o_.jobs);
    std::vector<double> to_start, answer_to_start;
    for (std::size_t i = 0; i < started.size(); ++i) {
      if (started[i] == 0) {
        if (ok[i]) ++r.unstamped;
        continue;
      }
      to_start.push_back(static_cast<double>(started[i] - jt[i].before_ns) / 1e6);
      answer_to_start.push_back(static_cast<double>(started[i] - jt[i].answered_ns) / 1e6);
    }
    Spread s = SpreadOf(to_start);
    r.start_mean_ms = s.mean;
    r.start_p95_ms = s.p95;
    r.start_p99_ms = s.p99;
    r.start_max_ms = s.max;
    Spread a = SpreadOf(answer_to_start);
    r.answer_start_mean_ms = a.mean;
    r.answer_start_p99_ms = a.p99;
    return r;
  }

  Result RunTvsubmit() {
    Env env({{"TAVO_MACHINE_ROOT", root_},
             {"TAVO_INSTALL_DIR", install_},
             {"PATH", install_ + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")}});
    std::string prog = install_ + "/tvsubmit";
    CpuMeter meter(install_, "", "tvsubmit");
    Result r = Pool("tvsubmit", o_.jobs, o_.clients, [&](int i) {
      return Run({prog, "/QUEUE:" + QueueName(i % o_.queues), o_.program}, env.get()) == 0;
    });
    meter.Stop(&r);
    r.interval = interval_;
    r.priority = priority_;
    return r;
  }

  // One tvsubmit at a time, each run in turn with the bare program (the
  // same program, started the same way), so that both meet the same
  // machine: a user's script that runs one job and waits for it.
  Result RunTvsubmitOne() {
    Env env({{"TAVO_MACHINE_ROOT", root_},
             {"TAVO_INSTALL_DIR", install_},
             {"PATH", install_ + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")}});
    const std::string prog = install_ + "/tvsubmit";
    Result r;
    r.way = "tvsubmit-one";
    r.interval = interval_;
    r.priority = priority_;
    r.jobs = o_.jobs;
    r.clients = 1;
    std::vector<double> one, bare;
    double one_cpu = 0, bare_cpu = 0;
    const double begin = NowMs();
    for (int i = 0; i < o_.jobs; ++i) {
      double cpu = RusageMs(RUSAGE_CHILDREN), at = NowMs();
      if (Run({prog, "/QUEUE:" + QueueName(i % o_.queues), o_.program}, env.get()) != 0) ++r.failed;
      double mid_cpu = RusageMs(RUSAGE_CHILDREN), mid = NowMs();
      Run({o_.program}, env.get());
      one.push_back(mid - at);
      bare.push_back(NowMs() - mid);
      one_cpu += mid_cpu - cpu;
      bare_cpu += RusageMs(RUSAGE_CHILDREN) - mid_cpu;
    }
    r.ms = NowMs() - begin;
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[v.size() / 2];
    };
    r.one_mean_ms = SpreadOf(one).mean;
    r.bare_mean_ms = SpreadOf(bare).mean;
    r.one_median_ms = median(one);
    r.bare_median_ms = median(bare);
    r.one_cpu_ms = one.empty() ? 0 : one_cpu / static_cast<double>(one.size());
    r.bare_cpu_ms = bare.empty() ? 0 : bare_cpu / static_cast<double>(bare.size());
    r.ran = true;
    return r;
  }

 private:
  int Script(const char* what) {
    std::string script = std::string(TAVO_SOURCE_DIR) + "/scripts/instance";
    // Ports of this instance's own (scripts/instance takes free ones), so
    // that it never meets another instance of this machine.
    Env env({{std::string("TAVO_BUILD_BIN"), BuildBin()},
             {std::string("TAVO_INSTANCE_LINK"), std::string("1")},
             {std::string("TAVO_INSTANCE_PORTS"), std::string("free")}});
    return Run({"bash", script, what, dir_}, env.get(), false);
  }
  static void SetSubmitFigures(const std::vector<double>& ends, const std::vector<double>& submits, Result* r) {
    Spread e = SpreadOf(ends);
    r->mean_ms = e.mean;
    r->p95_ms = e.p95;
    r->p99_ms = e.p99;
    Spread s = SpreadOf(submits);
    r->submit_mean_ms = s.mean;
    r->submit_p95_ms = s.p95;
    r->submit_max_ms = s.max;
  }
  static bool Fail(std::string* why, const std::string& text) {
    *why = text;
    return false;
  }

  const Options& o_;
  std::string dir_;
  std::string root_;
  std::string install_;
  int interval_;
  int priority_;
  bool created_ = false;
};

// The passes the dispatcher's rule needs to start every job of a run, as
// the clients submit them: job i goes to queue i % queues; each client
// submits its next job once its last one ended. The jobs are taken to end,
// and their clients to submit again, before the next pass, and every start
// to succeed, so the figure is the rule's own (one start per queue and pass
// then never meets a queue's or the machine's multiplicity). The turn
// rule: the first queue, or one that no queue before it in the pass
// started a job, has its turn (and its count goes back to 0); behind a
// queue that started, a queue's count goes up by one and it has its turn
// when the count exceeds its priority.
long RulePasses(const Options& o, int priority) {
  const int queues = o.queues;
  std::vector<long> waiting(static_cast<std::size_t>(queues), 0);
  std::vector<long> count(static_cast<std::size_t>(queues), 0);
  long next = 0, ended = 0, passes = 0, last = 0;
  for (int c = 0; c < std::min(o.clients, o.jobs); ++c) ++waiting[static_cast<std::size_t>(next++ % queues)];
  while (ended < o.jobs) {
    ++passes;
    bool earlier = false;
    long started = 0;
    for (std::size_t q = 0; q < waiting.size(); ++q) {
      bool turn = !earlier;
      if (turn) {
        count[q] = 0;
      } else if (++count[q] > priority) {
        count[q] = 0;
        turn = true;
      }
      if (turn && waiting[q] > 0) {
        --waiting[q];
        ++started;
        earlier = true;
        last = passes;
      }
    }
    for (long i = 0; i < started; ++i, ++ended)
      if (next < o.jobs) ++waiting[static_cast<std::size_t>(next++ % queues)];
  }
  return std::max(1L, last);
}

// The figures a round's results are set beside.
struct Base {
  double xargs_rate = 0, tsp_rate = 0, spawn_rate = 0;
  double xargs_cpu = 0;     // CPU per job of xargs and its jobs
  double program_cpu = 0;   // CPU of one program started by the spawn loop
  double tsp_start_ms = 0;  // tsp-latency's mean submit to start
};

void Print(const Result& r, const Base& b) {
  std::string name = r.way;
  if (r.interval >= 0) name += " (" + std::to_string(r.interval) + " ms, prio " + std::to_string(r.priority) + ")";
  if (r.stamped && r.ran)
    std::printf(
        "  %s: %d clients%s%s; its jobs are the start stamper: its rate and CPU are its own\n", name.c_str(), r.clients,
        r.way == "latency" ? ", one per queue" : "",
        r.pause_ms > 0 ? (", each waiting " + std::to_string(r.pause_ms) + " ms between its jobs").c_str() : "");
  if (!r.ran) {
    std::printf("  %-30s not run: %s\n", name.c_str(), r.note.c_str());
    return;
  }
  if (r.way == "tvsubmit-one") {
    // Its rate holds the bare runs too: the figures are the runs' own.
    std::printf("  %-30s %6d jobs, one at a time, each in turn with the bare program%s\n", name.c_str(), r.jobs,
                r.failed ? (" (" + std::to_string(r.failed) + " failed)").c_str() : "");
    double ratio = r.bare_mean_ms > 0 ? r.one_mean_ms / r.bare_mean_ms : 0;
    std::printf(
        "  %-30s wall per run: tvsubmit mean %.2f ms, median %.2f ms; the bare program mean %.2f ms, median %.2f ms; "
        "mean %.2f x, median %.2f x the bare program (goal: at most 3 x, %s)\n",
        "", r.one_mean_ms, r.one_median_ms, r.bare_mean_ms, r.bare_median_ms, ratio,
        r.bare_median_ms > 0 ? r.one_median_ms / r.bare_median_ms : 0, ratio > 0 && ratio <= 3 ? "met" : "not met");
    std::printf("  %-30s CPU per process: tvsubmit %.3f ms, the bare program %.3f ms (%.2f x)\n", "", r.one_cpu_ms,
                r.bare_cpu_ms, r.bare_cpu_ms > 0 ? r.one_cpu_ms / r.bare_cpu_ms : 0);
    return;
  }
  std::printf("  %-30s %6d jobs %9.1f ms %8.1f jobs/s", name.c_str(), r.jobs, r.ms, r.PerSecond());
  if (b.xargs_rate > 0) std::printf("  %5.3f of xargs", r.PerSecond() / b.xargs_rate);
  if (b.spawn_rate > 0 && r.way != "spawn") std::printf("  %5.3f of spawn", r.PerSecond() / b.spawn_rate);
  if (b.tsp_rate > 0 && r.way.rfind("tsp", 0) != 0 && r.way != "xargs" && r.way != "spawn")
    std::printf("  %5.2f x tsp", r.PerSecond() / b.tsp_rate);
  if (r.failed) std::printf("  (%d failed)", r.failed);
  std::printf("\n");
  if (!r.cpu.empty()) {
    std::printf("  %-30s CPU ms/job %6.3f", "", r.CpuPerJob());
    if (b.xargs_cpu > 0) std::printf(" (%4.2f x xargs)", r.CpuPerJob() / b.xargs_cpu);
    std::printf(":");
    for (const auto& [who, v] : r.cpu) std::printf(" %s %.3f", who.c_str(), v);
    std::printf("\n");
    if (r.interval >= 0 && b.xargs_cpu > 0) {
      // The service side: what the machine spends on a job beside its
      // client (tvopsvc, the job daemon with the jobs it collected, munged).
      double service = r.Cpu("tvopsvc") + r.Cpu("jobdaemon") + r.Cpu("jobs") + r.Cpu("munged");
      std::printf("  %-30s service side %.3f ms/job = %4.2f x xargs", "", service, service / b.xargs_cpu);
      if (r.way == "tvsubmit" && b.program_cpu > 0)
        std::printf("; tvsubmit %.3f ms/process = %4.2f x the program started so", r.Cpu("tvsubmit"),
                    r.Cpu("tvsubmit") / b.program_cpu);
      std::printf("\n");
    }
  }
  if (r.mean_ms > 0)
    std::printf(
        "  %-30s submit to end: mean %.1f ms, p95 %.1f ms, p99 %.1f ms (the submission "
        "call: mean %.1f ms, p95 %.1f ms, longest %.1f ms)\n",
        "", r.mean_ms, r.p95_ms, r.p99_ms, r.submit_mean_ms, r.submit_p95_ms, r.submit_max_ms);
  if (r.stamped && r.ran) {
    std::printf("  %-30s submit to start: mean %.1f ms, p95 %.1f ms, p99 %.1f ms, longest %.1f ms", "", r.start_mean_ms,
                r.start_p95_ms, r.start_p99_ms, r.start_max_ms);
    // The goal is the dispatch latency at priority 0: above it the turn
    // rule holds a queue back for up to priority + 1 passes by design.
    if (r.way == "latency" && r.priority == 0 && r.unstamped + r.failed < r.jobs) {
      int goal = r.interval + 5;
      std::printf(" (goal: p99 at most the interval + 5 = %d ms, %s)", goal,
                  r.start_p99_ms <= goal ? "met" : "not met");
    }
    // One job at a time (one client) is set beside task-spooler's.
    if (r.way == "latency" && r.clients == 1 && b.tsp_start_ms > 0)
      std::printf(" (mean %.2f x tsp-latency's %.1f ms)", r.start_mean_ms / b.tsp_start_ms, b.tsp_start_ms);
    if (r.way == "tsp-latency") {
      if (r.unstamped) std::printf("; %d ended jobs left no stamp", r.unstamped);
      std::printf("\n");
      return;
    }
    std::printf("; answer to start: mean %.1f ms, p99 %.1f ms", r.answer_start_mean_ms, r.answer_start_p99_ms);
    if (r.unstamped) std::printf("; %d ended jobs left no stamp", r.unstamped);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: bench_throughput [--jobs N] [--slots S] [--clients C] [--queues Q]\n"
                 "         [--runs MS:PRIO[,MS:PRIO...]] [--program PATH]\n"
                 "         [--only api,tvsubmit,tvsubmit-one,tsp,tsp-latency,xargs,spawn,latency,api-stamped]\n"
                 "         [--rounds N] [--keep] [--job-figures on|off] [--stamper PATH]\n"
                 "         [--latency-pause MS]\n"
                 "Ways: api (the program through the library from C clients), tvsubmit,\n"
                 "tvsubmit-one (one tvsubmit at a time, in turn with the bare program), tsp,\n"
                 "tsp-latency (one tsp client, one slot, the stamper as its job, one job at a\n"
                 "time: the comparator of latency with --queues 1), xargs, spawn; latency (one client per queue: a job "
                 "waits for the dispatcher\n"
                 "alone) and api-stamped (api's clients), whose jobs are the start stamper\n"
                 "(bench_start_stamp beside this program, or --stamper PATH) instead of the\n"
                 "program: their rate and CPU are their own; --latency-pause MS: each latency\n"
                 "client waits MS between its jobs. Figures per job: submit to end\n"
                 "(before TavoThrowJobEx to TavoWaitJobExit's answer; the submission call is\n"
                 "TavoThrowJobEx alone), submit to start (before TavoThrowJobEx to the\n"
                 "stamper's start; for latency at priority 0 beside the goal, the\n"
                 "interval + 5 ms), answer to start (TavoThrowJobEx's answer to the start).\n");
    return 2;
  }
  if (o.stamper.empty()) {
    // The stamper is built beside this program.
    std::string self = ReadLink("/proc/self/exe");
    o.stamper = self.substr(0, self.rfind('/') + 1) + "bench_start_stamp";
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string tmp = MakeTemp();
  if (tmp.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  unsigned cores = std::thread::hardware_concurrency();
  std::printf("bench_throughput: %d jobs of %s, %d slots, %d clients, %d queues, %u cores, job figures %s\n", o.jobs,
              o.program.c_str(), o.slots, o.clients, o.queues, cores, o.job_figures ? "on" : "off");
  std::fflush(stdout);

  int status = 0;
  for (int round = 1; round <= o.rounds; ++round) {
    std::vector<Result> results;
    Result xargs, tsp, spawn, tsp_latency;
    if (o.Want("xargs")) xargs = RunXargs(o);
    if (o.Want("tsp")) tsp = RunTsp(o, tmp);
    if (o.Want("tsp-latency")) tsp_latency = RunTspLatency(o, tmp);
    if (o.Want("spawn")) spawn = RunSpawn(o);
    // Each instance is measured from a child process of its own: the client
    // library keeps the installation it met first for the life of a process.
    for (auto [interval, priority] : o.runs) {
      if (!o.Want("api") && !o.Want("tvsubmit") && !o.Want("tvsubmit-one") && !o.Want("latency") &&
          !o.Want("api-stamped"))
        break;
      std::fflush(stdout);
      // Close-on-exec: a daemon the instance starts (munged) must not hold the
      // write end, or the read below never sees its end.
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
      pid_t child = ::fork();
      if (child == 0) {
        ::close(fds[0]);
        std::vector<Result> mine;
        {
          std::string dir = tmp + "/instance-" + std::to_string(round) + "-" + std::to_string(interval) + "-" +
                            std::to_string(priority);
          Instance inst(o, dir, interval, priority);
          std::string why;
          if (!inst.Create(&why) || !inst.Start(&why)) {
            Result r;
            r.way = "suite";
            r.interval = interval;
            r.priority = priority;
            r.note = why;
            mine.push_back(r);
          } else {
            if (o.Want("api")) mine.push_back(inst.RunApi());
            if (o.Want("tvsubmit")) mine.push_back(inst.RunTvsubmit());
            if (o.Want("tvsubmit-one")) mine.push_back(inst.RunTvsubmitOne());
            if (o.Want("latency")) mine.push_back(inst.RunStamped("latency", true));
            if (o.Want("api-stamped")) mine.push_back(inst.RunStamped("api-stamped", false));
          }
        }
        std::string text;
        for (const auto& r : mine) text += Encode(r);
        for (std::size_t done = 0; done < text.size();) {
          ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
      }
      ::close(fds[1]);
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
      ::close(fds[0]);
      int st = 0;
      ::waitpid(child, &st, 0);
      std::vector<Result> got = Decode(text);
      if (got.empty()) {
        Result r;
        r.way = "suite";
        r.interval = interval;
        r.priority = priority;
        r.note = "the measuring process failed";
        got.push_back(r);
      }
      for (auto& r : got) {
        if (!r.ran) status = 1;
        results.push_back(r);
      }
    }

    Base b;
    b.xargs_rate = xargs.ran ? xargs.PerSecond() : 0;
    b.tsp_rate = tsp.ran ? tsp.PerSecond() : 0;
    b.spawn_rate = spawn.ran ? spawn.PerSecond() : 0;
    b.xargs_cpu = xargs.ran ? xargs.CpuPerJob() : 0;
    b.program_cpu = spawn.ran ? spawn.Cpu("jobs") : 0;
    b.tsp_start_ms = tsp_latency.ran && tsp_latency.unstamped < tsp_latency.jobs ? tsp_latency.start_mean_ms : 0;
    std::printf("round %d of %d (%u cores):\n", round, o.rounds, cores);
    if (o.Want("xargs")) Print(xargs, b);
    if (o.Want("tsp")) Print(tsp, b);
    if (o.Want("tsp-latency")) Print(tsp_latency, b);
    if (o.Want("spawn")) Print(spawn, b);
    for (const auto& r : results) Print(r, b);
    for (const auto& r : results) {
      if (r.ran && r.interval >= 100) {
        // The passes the rule needs for these jobs as this program submits
        // them, each at its interval: the pass bound with a turn for every
        // queue in every pass, the turn bound with the queues' priority.
        // The latency way submits from one client per queue.
        Options as = o;
        if (r.way == "latency") as.clients = o.queues;
        double pass_bound = r.jobs * 1000.0 / (r.interval * RulePasses(as, 0));
        double turn_bound = r.jobs * 1000.0 / (r.interval * RulePasses(as, r.priority));
        std::printf("  %s at %d ms, prio %d: %.1f%% of the pass bound of %.1f jobs/s", r.way.c_str(), r.interval,
                    r.priority, 100.0 * r.PerSecond() / pass_bound, pass_bound);
        if (r.priority > 0)
          std::printf(", %.1f%% of the turn bound of %.1f jobs/s", 100.0 * r.PerSecond() / turn_bound, turn_bound);
        std::printf("\n");
      }
    }
    std::fflush(stdout);
  }
  if (o.keep) {
    std::printf("kept %s\n", tmp.c_str());
  } else {
    RunShell("rm -rf " + Quote(tmp), false);
  }
  return status;
}
