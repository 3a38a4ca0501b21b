// bench_jobnet: in one run,
//   - the start-to-end time per box of a job net that is a chain of 200
//     trivial boxes, and of one that fans out into 100 trivial boxes, each
//     beside the same jobs submitted through the client library: one by one
//     for the chain (submit, wait, next), all at once for the fan-out;
//   - how long the job-net file library takes to read and to write (R6.00)
//     a net of 256 boxes.
// The jobs run on an instance this program makes and starts itself
// (scripts/instance) in a temporary folder.
//
// With --interval the job queues' dispatcher interval (GetJobInterval,
// milliseconds) and a multiplicity of --slots jobs at once on the machine and
// its default queue are set before the first start; without it the
// instance keeps the product's defaults.
//
//   bench_jobnet [--chain N] [--fan N] [--interval MS] [--slots N] [--program PATH] [--keep]
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libs/TAVO/tavo.h"
#include "libs/common/jobnet/jobnet_file.h"
#include "platform/base/machine.h"

extern char** environ;

namespace {

double NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

int Run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& e : extra_env) env_text.push_back(e);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Script(const std::string& what, const std::string& dir) {
  return Run({"bash", std::string(TAVO_SOURCE_DIR) + "/scripts/instance", what, dir},
             {std::string("TAVO_BUILD_BIN=") + TAVO_BUILD_BIN, "TAVO_INSTANCE_LINK=1"});
}

void WriteFile(const std::string& path, const std::string& text) {
  if (std::FILE* f = std::fopen(path.c_str(), "wbe")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

std::string Box(int n, const std::string& exec, int after, int column, int row) {
  std::string s = "  #BOX = " + std::to_string(n) + "\r\n    exec = " + exec +
                  "\r\n    adr = " + std::to_string(column) + "," + std::to_string(row) + "\r\n";
  if (after > 0) s += "    cond = " + std::to_string(after) + "\r\n";
  return s + "\r\n";
}

// A net of `count` boxes of `program`: a chain (each after the one before)
// or a fan-out (all at once).
std::string NetText(int count, bool chain, const std::string& program) {
  std::string s =
      "[NET_INFORMATION]\r\n  VERSION = R6.00\r\n  REVISION = 0001\r\n  STATUS = E\r\n  FILENAME = bench.jnt\r\n\r\n"
      "[NET_ENVIRONMENT]\r\n\r\n[EXECUTION]\r\n  BOX_NO = " +
      std::to_string(count) + "\r\n\r\n";
  for (int i = 1; i <= count; ++i) {
    s += Box(i, program, chain && i > 1 ? i - 1 : 0, (i - 1) % 64, (i - 1) / 64);
  }
  return s;
}

TAVO_DWORD Submit(const std::string& command, TAVO_DWORD* job) {
  THROWINFO t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  std::snprintf(t.szCommand, sizeof t.szCommand, "%s", command.c_str());
  return TavoThrowJobEx(nullptr, &t, job);
}

TAVO_DWORD WaitEnd(TAVO_DWORD job) {
  for (;;) {
    JOBINFO ji{};
    ji.dwSize = sizeof ji;
    TAVO_DWORD rc = TavoWaitJobExit(nullptr, static_cast<TAVO_LONG>(job), &ji, 60000);
    if (rc != 0x6000000Cu) return rc;
  }
}

// One net run, submit to end, in milliseconds (negative on failure).
double RunNet(const std::string& path) {
  double t0 = NowMs();
  TAVO_DWORD job = 0;
  if (Submit(path, &job) != 0 || WaitEnd(job) != 0) return -1;
  return NowMs() - t0;
}

double OneByOne(int count, const std::string& program) {
  double t0 = NowMs();
  for (int i = 0; i < count; ++i) {
    TAVO_DWORD job = 0;
    if (Submit(program, &job) != 0 || WaitEnd(job) != 0) return -1;
  }
  return NowMs() - t0;
}

double AllAtOnce(int count, const std::string& program) {
  double t0 = NowMs();
  std::vector<TAVO_DWORD> jobs(static_cast<std::size_t>(count));
  for (auto& j : jobs)
    if (Submit(program, &j) != 0) return -1;
  for (TAVO_DWORD j : jobs)
    if (WaitEnd(j) != 0) return -1;
  return NowMs() - t0;
}

void FileFigures(const std::string& program) {
  std::string text = NetText(256, true, program);
  const int rounds = 200;
  jobnet::JobNetModel model;
  double t0 = NowMs();
  for (int i = 0; i < rounds; ++i) {
    model = jobnet::JobNetModel{};
    if (!jobnet::ReadJobNetText(text, jobnet::ToolReadOptions(), model).failure.ok()) {
      std::printf("  256-box net: the reader refused it\n");
      return;
    }
  }
  double read_ms = (NowMs() - t0) / rounds;
  std::string out;
  t0 = NowMs();
  for (int i = 0; i < rounds; ++i) out = jobnet::WriteJobNetText(model, jobnet::ToolWriteOptions("bench.jnt"));
  double write_ms = (NowMs() - t0) / rounds;
  std::printf("  256-box net file (%zu bytes): read %.3f ms, write R6.00 %.3f ms (%zu bytes), mean of %d\n",
              text.size(), read_ms, write_ms, out.size(), rounds);
}

bool ImportSettings(const std::string& dir, int interval, int slots) {
  const std::string product = "HKLM\\SOFTWARE\\Halvik\\TAVO";
  const std::string machine = platform::ComputerName();
  std::string slot;
  for (std::size_t i = 0; i < 17; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", i < machine.size() ? static_cast<unsigned char>(machine[i]) : 0);
    slot += b;
  }
  std::string text = "[" + product + "\\JOBQUEUE]\n\"GetJobInterval\" REG_DWORD " + std::to_string(interval) + "\n";
  text += "[" + product + "\\MACHINE\\" + machine + "]\n\"MaxRunningJob\" REG_DWORD " + std::to_string(slots) + "\n";
  text += "[" + product + "\\JOBQUEUE\\" + machine + "]\n\"JobQueType\" REG_DWORD 0\n\"JobQueCondition\" REG_DWORD 0\n";
  text += "\"MaxRunningJob\" REG_DWORD " + std::to_string(slots) + "\n\"Priority\" REG_DWORD 1\n";
  text += "\"MachineCount\" REG_DWORD 1\n\"MachineName\" REG_MULTI_SZ hex:" + slot + "\n";
  WriteFile(dir + "/settings.reg", text);
  return Run({dir + "/install/tvp-reg", "import", dir + "/settings.reg"}, {"TAVO_MACHINE_ROOT=" + dir + "/root"}) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int chain = 200, fan = 100;
  std::string program = "/bin/true";
  bool keep = false;
  int interval = -1, slots = 100;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--chain" && i + 1 < argc) chain = std::atoi(argv[++i]);
    else if (a == "--fan" && i + 1 < argc) fan = std::atoi(argv[++i]);
    else if (a == "--program" && i + 1 < argc) program = argv[++i];
    else if (a == "--interval" && i + 1 < argc) interval = std::atoi(argv[++i]);
    else if (a == "--slots" && i + 1 < argc) slots = std::atoi(argv[++i]);
    else if (a == "--keep") keep = true;
    else {
      std::fprintf(stderr,
                   "usage: bench_jobnet [--chain N] [--fan N] [--interval MS] [--slots N] [--program PATH] [--keep]\n");
      return 2;
    }
  }
  if (chain < 1 || chain > 256 || fan < 1 || fan > 256) {
    std::fprintf(stderr, "bench_jobnet: a net holds 1 to 256 boxes\n");
    return 2;
  }
  std::printf(
      "bench_jobnet: %s, %ld cores, %s\n", program.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN),
      interval < 0
          ? "the product's queue settings"
          : ("GetJobInterval " + std::to_string(interval) + " ms, " + std::to_string(slots) + " jobs at once").c_str());
  FileFigures(program);

  char tmpl[] = "/tmp/bench_jobnet.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  if (Script("create", dir) != 0 || (interval >= 0 && !ImportSettings(dir, interval, slots)) ||
      Script("start", dir) != 0) {
    std::fprintf(stderr, "bench_jobnet: the instance in %s did not start\n", dir.c_str());
    return 1;
  }
  ::setenv("TAVO_MACHINE_ROOT", (dir + "/root").c_str(), 1);
  ::setenv("TAVO_INSTALL_DIR", (dir + "/install").c_str(), 1);
  int rc = 0;
  double warm = -1;
  for (int i = 0; i < 300 && warm < 0; ++i) {
    warm = OneByOne(1, program);
    if (warm < 0) ::usleep(200000);
  }
  if (warm < 0) {
    std::fprintf(stderr, "bench_jobnet: the instance runs no job (see %s/log)\n", dir.c_str());
    rc = 1;
  } else {
    std::string chain_net = dir + "/chain.jnt", fan_net = dir + "/fan.jnt";
    WriteFile(chain_net, NetText(chain, true, program));
    WriteFile(fan_net, NetText(fan, false, program));
    double c = RunNet(chain_net), c1 = OneByOne(chain, program);
    double f = RunNet(fan_net), f1 = AllAtOnce(fan, program);
    auto line = [](const char* what, int n, double net, double jobs, const char* how) {
      if (net < 0 || jobs < 0) {
        std::printf("  %-22s failed\n", what);
        return;
      }
      std::printf(
          "  %-22s %3d boxes: %8.1f ms, %6.2f ms a box | the jobs %s: %8.1f ms, %6.2f ms a job | net/jobs %.2f\n", what,
          n, net, net / n, how, jobs, jobs / n, net / jobs);
    };
    line("chain", chain, c, c1, "one by one");
    line("fan-out", fan, f, f1, "all at once");
    if (c < 0 || f < 0 || c1 < 0 || f1 < 0) rc = 1;
  }
  Script("stop", dir);
  if (!keep) Run({"rm", "-rf", dir}, {});
  return rc;
}
