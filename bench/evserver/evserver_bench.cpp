// Event manager server speed, in one run:
//
//   evserver_bench [definitions] [seconds]   (default 100 and 5)
//
// Brings up an embedded instance (hostd, job daemon, operation service) in
// a temporary folder and an event manager server in this process on it,
// then reports for that many running definitions, each an event box that
// fires at once leading to one action box:
//   1. event-to-action runs per second with an action that only counts;
//   2. the same with the job-submission box (the job /bin/true, not
//      waited for);
//   3. beside them, bare job submissions per second (TavoThrowJob in a
//      loop on one thread) to the same operation service;
//   4. what running definitions whose event box only waits cost: the CPU of
//      this process and of the module hosts it started, as a share of one
//      core, over the same seconds (256 definitions unless the third
//      argument says otherwise).
//
//   evserver_bench [definitions] [seconds] [waiting definitions]
// The default queue may hold many more registered jobs than an
// installation's 100, so that the job figures measure the servers and not
// that limit; refusals are counted apart.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libs/TAVO/tavo.h"
#include "libs/common/evdef/box_properties.h"
#include "libs/common/evdef/event_definition.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "services/tvevserver/files.h"
#include "services/tvevserver/server.h"
#include "services/tvevserver/tests/client.h"
#include "tests/support/instance.h"
#include "tests/support/machine_root.h"

namespace {

// Registered jobs a queue may hold in this bench.
constexpr platform::DWORD kMaxEntryJob = 100000;

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string BinDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string p(buf, std::size_t(n > 0 ? n : 0));
  return p.substr(0, p.rfind('/'));
}

evdef::DefBox Box(int kind, int type, int number, std::vector<std::string> props) {
  evdef::DefBox b;
  b.kind = kind;
  b.type = type;
  b.number = number;
  b.name = kind == evdef::kEventBox ? "event" : "action";
  b.properties = std::move(props);
  return b;
}

// An event box of the stub in `mode` ("now": fires at once, every call;
// "wait": only waits for its stop) leading to `action`.
std::string Definition(const evdef::DefBox& action, const std::string& mode = "now") {
  evdef::EventDefinition d;
  d.boxes = {Box(evdef::kEventBox, 90, 0, {mode}), action};
  evdef::DefLine l;
  l.number = 2;
  l.from = 0;
  l.to = 1;
  l.and_rule = 0;
  d.lines = {l};
  std::string text;
  evdef::BuildSaveText(d, &text);
  return text;
}

// Runs `count` definitions for `seconds`; the event-to-action runs.
double Measure(evsrv::Server& server, const evtest::Client& c, const std::string& prefix, const std::string& text,
               int count, int seconds, const std::function<long()>& runs) {
  for (int i = 0; i < count; ++i) {
    std::string name = prefix + std::to_string(i);
    if (c.Define(name, text, 3) == 0) std::fprintf(stderr, "could not register %s\n", name.c_str());
  }
  double t0 = Now();
  for (int i = 0; i < count; ++i) c.Run(prefix + std::to_string(i), 3);
  double started = Now();
  long before = runs();
  ::sleep(unsigned(seconds));
  long done = runs() - before;
  double t1 = Now();
  evtest::Reply list = c.Request(13, 0);
  for (std::uint32_t i = 0; i < list.file_id; ++i) {
    evsrv::DefRecord d;
    std::memcpy(&d, list.payload.data() + i * sizeof d, sizeof d);
    if (std::string(d.name).rfind(prefix, 0) == 0) c.Request(7, d.file_id);
  }
  std::printf("  (%d definitions started in %.2f s)\n", count, started - t0);
  (void)server;
  return double(done) / (t1 - started);
}

// The fields of /proc/PID/stat behind the process's name (state at 0,
// ppid at 1, utime at 11, stime at 12); empty when it is gone.
std::vector<std::string> StatFields(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::vector<std::string> v;
  if (!std::getline(f, line)) return v;
  std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return v;
  std::istringstream in(line.substr(close + 2));
  std::string field;
  while (in >> field) v.push_back(field);
  return v;
}

// This process and its children now alive (the module hosts).
std::vector<int> Tree() {
  const int self = ::getpid();
  std::vector<int> pids{self};
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == self) continue;
    std::vector<std::string> v = StatFields(pid);
    if (v.size() > 1 && std::atoi(v[1].c_str()) == self) pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

// CPU seconds (user and system) of the processes so far.
double CpuSeconds(const std::vector<int>& pids) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  double total = 0;
  for (int pid : pids) {
    std::vector<std::string> v = StatFields(pid);
    if (v.size() < 13) continue;
    total += double(std::atol(v[11].c_str()) + std::atol(v[12].c_str())) / double(ticks);
  }
  return total;
}

// Starts `count` definitions whose event box waits for its stop and
// returns the share of a core that they cost over `seconds`.
double Waiting(const evtest::Client& c, const std::string& text, int count, int seconds) {
  for (int i = 0; i < count; ++i) {
    std::string name = "wait" + std::to_string(i);
    if (c.Define(name, text, 3) == 0) std::fprintf(stderr, "could not register %s\n", name.c_str());
  }
  // The module hosts of the earlier parts' definitions are not counted.
  const std::vector<int> earlier = Tree();
  auto mine = [&] {
    std::vector<int> v;
    for (int pid : Tree())
      if (pid == ::getpid() || std::find(earlier.begin(), earlier.end(), pid) == earlier.end()) v.push_back(pid);
    return v;
  };
  for (int i = 0; i < count; ++i) c.Run("wait" + std::to_string(i), 3);
  // Every box's module host started (one each), and settled in its call.
  std::vector<int> pids = mine();
  for (int i = 0; i < 300 && int(pids.size()) < count + 1; ++i) {
    ::usleep(100000);
    pids = mine();
  }
  ::sleep(3);
  double cpu0 = CpuSeconds(pids), t0 = Now();
  ::sleep(unsigned(seconds));
  double share = (CpuSeconds(pids) - cpu0) / (Now() - t0);
  std::printf("  (%zu module hosts)\n", pids.size() - 1);
  evtest::Reply list = c.Request(13, 0);
  for (std::uint32_t i = 0; i < list.file_id; ++i) {
    evsrv::DefRecord d;
    std::memcpy(&d, list.payload.data() + i * sizeof d, sizeof d);
    if (std::string(d.name).rfind("wait", 0) == 0) c.Request(7, d.file_id);
  }
  return share;
}

}  // namespace

// A figure of 0 is a broken box or bench, not a speed: it ends the run
// with an error instead of standing in the table.
int Broken(evsrv::Server& server, tvtest::Instance& inst, const char* what) {
  std::fprintf(stderr, "evserver_bench: %s\n", what);
  server.Close();
  inst.Stop();
  return 1;
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int count = argc > 1 ? std::atoi(argv[1]) : 100;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  int waiting = argc > 3 ? std::atoi(argv[3]) : 256;
  ::setenv("TAVO_BIN_DIR", BinDir().c_str(), 0);
  tvtest::TempDir tmp;
  tvtest::Instance inst(tmp.path());
  tvtest::InstanceOptions o;
  o.daemons = {"hostd", "tvjobdaemon", "tvopsvc"};
  std::string e = inst.Create(o);
  // The job figures are the server's: the default queue takes every job
  // submitted while earlier ones still run, instead of refusing them at its
  // limit of registered jobs (100 in an installation).
  if (e.empty()) {
    platform::RegKey jq;
    if (jq.Create(platform::RegRoot::LocalMachine, std::string(platform::kProductKey) + "\\JOBQUEUE") != 0 ||
        jq.SetDword("MaxEntryJob", kMaxEntryJob) != 0)
      e = "cannot set the queues' limit of registered jobs";
  }
  if (e.empty()) e = inst.Start();
  if (!e.empty()) {
    std::fprintf(stderr, "instance: %s\n", e.c_str());
    return 1;
  }
  inst.Activate();
  std::string dir = tmp.path() + "/evserver/";
  ::mkdir(dir.c_str(), 0700);
  std::string counts = tmp.path() + "/actions";
  std::ofstream(dir + "tvevsvc.ini") << "[FILEID]\nFILEID=1\n[LOGKEEPLINE]\nLOGKEEPLINE=50000\n[LOADMODULE]\nE9099="
                                        "libtvevstub.so\nA9099=libtvevstub.so\n"
                                        "A0199=libtvevjob.so\n";
  for (const char* lib : {"libtvevserver.so", "tvevmodhost", "libtvevstub.so", "libtvevjob.so"})
    ::symlink((BinDir() + "/" + lib).c_str(), (dir + lib).c_str());
  evsrv::Server server;
  server.SetRightsCheck([](const std::string&, std::uint32_t, bool* ok) {
    *ok = true;
    return 0u;
  });
  if (server.Open(dir, -2) != 0 || !server.WaitStarted(10000)) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  evtest::Client c(server.Port(), "");
  std::printf("event manager server, %d running definitions, %d s each:\n", count, seconds);
  {
    THROWINFO t;
    std::memset(&t, 0, sizeof t);
    t.dwSize = TAVO_THROWINFO_SIZE;
    std::strcpy(t.szCommand, "/bin/true");
    long n = 0, refused = 0;
    double t0 = Now();
    while (Now() - t0 < seconds) {
      std::uint32_t no = 0;
      std::uint32_t rc = TavoThrowJob("", &t, &no);
      if (rc == 0) ++n;
      else ++refused;
    }
    std::printf("  bare job submission (one thread): %.0f jobs/s (%ld refused)\n", double(n) / (Now() - t0), refused);
    if (n == 0) return Broken(server, inst, "no bare job submission was taken");
  }

  double noop =
      Measure(server, c, "noop", Definition(Box(evdef::kActionBox, 90, 1, {counts, "0"})), count, seconds, [&] {
        std::string s;
        evsrv::ReadWholeFile(counts, &s);
        long n = 0;
        for (char ch : s) n += ch == '\n';
        return n;
      });
  std::printf("  event to counting action: %.0f runs/s\n", noop);
  if (noop <= 0) return Broken(server, inst, "no run of the counting action counted");

  // Job-submission boxes: counted in the result log (kept whole here),
  // submitted and refused apart.
  auto count_lines = [&](const std::string& what) {
    std::string s;
    evsrv::ReadWholeFile(server.log_dir() + evsrv::kResultLog, &s);
    long n = 0;
    for (std::size_t p = 0; (p = s.find(what, p)) != std::string::npos; ++p) ++n;
    return n;
  };
  server.ClearResultLog();  // a fresh result log for this part
  long refused_before = count_lines(";ACT;1610612744;");
  // The box's whole record, as the console stores it: /bin/true in /,
  // the box not waiting for the job's end, so that submissions are timed.
  evbox::JobSubmitProps job;
  job.job = "/bin/true";
  job.work_folder = "/";
  job.wait = 0;
  double job_rate =
      Measure(server, c, "job", Definition(Box(evdef::kActionBox, evbox::kJobSubmitType, 1, evbox::Elements(job))),
              count, seconds, [&] { return count_lines(";ACT;0;"); });
  long refused = count_lines(";ACT;1610612744;") - refused_before;
  std::printf("  event to job submission: %.0f submitted runs/s (%ld more refused: queue full)\n", job_rate, refused);
  if (job_rate <= 0) return Broken(server, inst, "no run of the job-submission box submitted its job");

  double share = Waiting(c, Definition(Box(evdef::kActionBox, 90, 1, {counts, "0"}), "wait"), waiting, seconds);
  std::printf("  %d running definitions whose event box waits: %.2f %% of a core\n", waiting, share * 100);
  server.Close();
  inst.Stop();
  return 0;
}
