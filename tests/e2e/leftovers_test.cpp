// A test that ends without stopping what it started, killed as ctest kills
// a test at its time limit: its temporary folders are removed, and the
// daemons of an instance it made with scripts/instance are stopped, its
// ports given back and its folder removed. Each case runs in a child (this
// program again, with a filter) that the test kills with SIGKILL.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/road_support.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

extern char** environ;

namespace {

constexpr char kReportVar[] = "TAVO_LEFTOVERS_REPORT";

// In the child: what was made, written to the report file line by line
// ("dir PATH", "pid PID"), then "ready"; then it waits to be killed.
void Report(const std::vector<std::string>& lines) {
  const std::string file = std::getenv(kReportVar);
  {
    std::ofstream out(file + ".new");
    for (const auto& l : lines) out << l << "\n";
    out << "ready\n";
  }
  ::rename((file + ".new").c_str(), file.c_str());
  for (;;) ::pause();
}

std::vector<std::string> PidLines(const std::string& run_dir) {
  std::vector<std::string> lines;
  for (const char* d : {"hostd", "tvjobdaemon", "tvopsvc", "tvplansvc", "tvevsvc"}) {
    std::ifstream in(run_dir + "/" + d + ".pid");
    long pid = 0;
    if (in >> pid && pid > 0) lines.push_back("pid " + std::to_string(pid));
  }
  return lines;
}

struct Made {
  std::vector<std::string> dirs;
  std::vector<pid_t> pids;
  std::vector<std::string> logs;
};

// Runs the current test in a child, kills it once it reported, and returns
// what it had made.
Made RunAndKill(const std::string& report) {
  Made m;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string var = std::string(kReportVar) + "=" + report;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(var.data());
  envp.push_back(nullptr);
  char* args[] = {const_cast<char*>("leftovers_test"), filter.data(), nullptr};
  pid_t child = ::fork();
  if (child == 0) {
    ::execve("/proc/self/exe", args, envp.data());
    ::_exit(127);
  }
  EXPECT_GT(child, 0);
  if (child <= 0) return m;
  const long long deadline = tvtest::MonotonicMs() + tvtest::TimeLimitMs(300000);
  std::vector<std::string> lines;
  while (tvtest::MonotonicMs() < deadline) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      ADD_FAILURE() << "the child ended before it reported";
      return m;
    }
    lines.clear();
    std::ifstream in(report);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (!lines.empty() && lines.back() == "ready") break;
    ::usleep(100000);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (const auto& l : lines) {
    if (l.rfind("dir ", 0) == 0) m.dirs.push_back(l.substr(4));
    if (l.rfind("pid ", 0) == 0) m.pids.push_back(pid_t(std::atol(l.c_str() + 4)));
    if (l.rfind("log ", 0) == 0) m.logs.push_back(l.substr(4));
  }
  EXPECT_FALSE(m.dirs.empty()) << "the child did not report in time";
  return m;
}

// Waits until every process has ended and every folder is gone; what is
// still there after the limit is ended and removed here, and named.
void ExpectCleanedUp(const Made& m, int limit_ms) {
  const long long deadline = tvtest::MonotonicMs() + tvtest::TimeLimitMs(limit_ms);
  auto left = [&] {
    bool any = false;
    for (pid_t p : m.pids) any = any || roadtest::ProcessAlive(p);
    for (const auto& d : m.dirs) any = any || ::access(d.c_str(), F_OK) == 0;
    return any;
  };
  while (left() && tvtest::MonotonicMs() < deadline) ::usleep(200000);
  for (pid_t p : m.pids) {
    EXPECT_FALSE(roadtest::ProcessAlive(p)) << "daemon " << p << " still runs";
    if (roadtest::ProcessAlive(p)) ::kill(p, SIGKILL);
  }
  for (const auto& d : m.dirs) {
    EXPECT_NE(::access(d.c_str(), F_OK), 0) << d << " is still there";
    tvtest::RemoveTree(d);
  }
}

bool InChild() { return std::getenv(kReportVar) != nullptr; }

TEST(Leftovers, AKilledTestsFoldersAreRemoved) {
  if (InChild()) {
    auto* a = new tvtest::TempDir();  // never destroyed: the process is killed
    auto* b = new tvtest::TempDir();
    tvtest::WriteFile(a->path() + "/file", "x");
    ::mkdir((b->path() + "/sub").c_str(), 0755);
    // A daemon of the test's own, run from its folder, outliving it.
    const std::string daemon = b->path() + "/sub/daemon";
    tvtest::WriteFile(daemon, tvtest::ReadFile("/bin/sleep"));
    ::chmod(daemon.c_str(), 0755);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::execl(daemon.c_str(), "daemon", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // A command of a machine root in the folder (another program's).
    const std::string root = "TAVO_MACHINE_ROOT=" + a->path() + "/root";
    pid_t command = ::fork();
    if (command == 0) {
      ::setsid();
      char* env[] = {const_cast<char*>(root.c_str()), nullptr};
      ::execle("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr), env);
      ::_exit(127);
    }
    Report({"dir " + a->path(), "dir " + b->path(), "pid " + std::to_string(pid), "pid " + std::to_string(command)});
  }
  tvtest::TempDir mine;
  ExpectCleanedUp(RunAndKill(mine.path() + "/report"), 30000);
}

TEST(Leftovers, AKilledTestsInstanceIsStoppedAndRemoved) {
  if (InChild()) {
    std::string why = roadtest::EnterPrivateNetwork();
    if (!why.empty()) Report({"dir /nonexistent", why});
    auto* tmp = new tvtest::TempDir();
    ::chmod(tmp->path().c_str(), 0755);
    auto* inst = new roadtest::Instance(tmp->path());
    std::string error;
    if (!inst->Create("", &error) || !inst->Start(&error)) Report({"dir /nonexistent", error});
    std::vector<std::string> lines = PidLines(inst->root() + "/run");
    lines.push_back("dir " + inst->dir());
    lines.push_back("dir " + tmp->path());
    Report(lines);
  }
  TV_REQUIRE(::geteuid() == 0) << "needs root (a network namespace)";
  tvtest::TempDir mine;
  Made m = RunAndKill(mine.path() + "/report");
  EXPECT_GE(m.pids.size(), 3u) << "the instance's daemons were not all found";
  ExpectCleanedUp(m, 180000);
}

// An instance whose start failed part way (the operation service's port
// held by another program: hostd and the job daemon run, the service never
// starts), with a command still running with the instance's environment
// (a program of no installation), and then the test killed: the guard ends
// every process of the instance, whatever its stop did, and its log names
// each one.
TEST(Leftovers, AKilledTestsPartWayStartedInstanceLeavesNothingRunning) {
  if (InChild()) {
    std::string why = roadtest::EnterPrivateNetwork();
    if (!why.empty()) Report({"dir /nonexistent", why});
    auto* tmp = new tvtest::TempDir();
    ::chmod(tmp->path().c_str(), 0755);
    auto* inst = new roadtest::Instance(tmp->path());
    std::string error;
    if (!inst->Create("", &error)) Report({"dir /nonexistent", error});
    int api_port = 0;
    {
      std::ifstream ini(inst->install() + "/TAVO.INI");
      bool in_socket = false;
      for (std::string l; api_port == 0 && std::getline(ini, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty() && l[0] == '[') in_socket = l == "[TAVOSocket]";
        else if (in_socket && l.rfind("Port=", 0) == 0) api_port = std::atoi(l.c_str() + 5);
      }
    }
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(api_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (api_port == 0 || ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(holder, 1) != 0)
      Report({"dir /nonexistent", "cannot hold the API port"});
    if (inst->Start(&error)) Report({"dir /nonexistent", "the start did not fail"});
    std::vector<std::string> lines = PidLines(inst->root() + "/run");
    // A command of the instance's, outliving the test (in a session of its own).
    std::vector<std::string> env = inst->Environment();
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t command = ::fork();
    if (command == 0) {
      ::setsid();
      char* args[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("600"), nullptr};
      ::execve(args[0], args, envp.data());
      ::_exit(127);
    }
    lines.push_back("pid " + std::to_string(command));
    lines.push_back("dir " + inst->dir());
    lines.push_back("log " + tmp->path() + "/instance-guard.log");
    Report(lines);
  }
  TV_REQUIRE(::geteuid() == 0) << "needs root (a network namespace)";
  tvtest::TempDir mine;
  Made m = RunAndKill(mine.path() + "/report");
  EXPECT_EQ(m.pids.size(), 3u) << "hostd, the job daemon and the command were not all found";
  ASSERT_EQ(m.logs.size(), 1u);
  // The guard's log, read while it is there (the folder guard removes it
  // once the guard is done).
  std::string log;
  auto read_log = [&] {
    std::ifstream in(m.logs[0]);
    std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (now.size() > log.size()) log = now;
  };
  auto any_alive = [&] {
    for (pid_t p : m.pids)
      if (roadtest::ProcessAlive(p)) return true;
    return false;
  };
  const long long deadline = tvtest::MonotonicMs() + tvtest::TimeLimitMs(60000);
  while (tvtest::MonotonicMs() < deadline && any_alive()) {
    read_log();
    ::usleep(50000);
  }
  read_log();
  for (std::size_t i = 0; i < m.pids.size(); ++i) {
    const pid_t p = m.pids[i];
    EXPECT_FALSE(roadtest::ProcessAlive(p)) << "process " << p << " of the instance still runs; the guard's log:\n"
                                            << log;
    // The daemons the stop reached are named by the stop, the rest by the guard.
    const bool named = log.find("ended " + std::to_string(p) + ":") != std::string::npos ||
                       (i == 0 && log.find("stopped hostd") != std::string::npos) ||
                       (i == 1 && log.find("stopped tvjobdaemon") != std::string::npos);
    EXPECT_TRUE(named) << "the guard's log does not name process " << p << ":\n" << log;
    if (roadtest::ProcessAlive(p)) ::kill(p, SIGKILL);
  }
  ExpectCleanedUp(m, 180000);
}

// Two processes of one daemon's program of the instance, no pid file naming
// either: scripts/instance stop ends both and says so (it once ended at
// once, silently, with SIGPIPE's status).
TEST(Leftovers, AStopEndsTwoProcessesOfOneProgramWithoutAPidFile) {
  tvtest::TempDir tmp;
  roadtest::Instance inst(tmp.path());
  ASSERT_EQ(::mkdir(inst.dir().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(inst.install().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(inst.root().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((inst.root() + "/run").c_str(), 0755), 0);
  const std::string program = inst.install() + "/hostd";
  tvtest::WriteFile(program, tvtest::ReadFile("/bin/sleep"));
  ::chmod(program.c_str(), 0755);
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::execl(program.c_str(), "hostd", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  ASSERT_TRUE(roadtest::ProcessAlive(pids[0]) && roadtest::ProcessAlive(pids[1]));
  std::string out;
  EXPECT_EQ(inst.Script("stop", &out), 0) << out;
  EXPECT_NE(out.find("stopped hostd"), std::string::npos) << out;
  for (pid_t p : pids) {
    EXPECT_FALSE(roadtest::ProcessAlive(p)) << "process " << p << " still runs after the stop:\n" << out;
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
}

namespace {

// A bare instance folder whose hostd is a copy of sleep: what the stop
// finds of it is only processes of that program and the pid file.
std::string MakeSleepingHostd(const roadtest::Instance& inst) {
  for (const std::string& d : {inst.dir(), inst.install(), inst.root(), inst.root() + "/run"}) ::mkdir(d.c_str(), 0755);
  std::string program = inst.install() + "/hostd";
  tvtest::WriteFile(program, tvtest::ReadFile("/bin/sleep"));
  ::chmod(program.c_str(), 0755);
  return program;
}

// Runs `program 600` in a session of its own, collected the moment it
// ends (as hostd collects its services), and returns its pid.
pid_t StartCollected(const std::string& program, std::vector<std::thread>* reapers) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::execl(program.c_str(), "hostd", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid > 0) reapers->emplace_back([pid] { ::waitpid(pid, nullptr, 0); });
  return pid;
}

// A shell function exported to scripts/instance in place of a builtin or
// program of the same name, for the length of one scope.
class ExportedFunction {
 public:
  ExportedFunction(const std::string& name, const std::string& body) : var_("BASH_FUNC_" + name + "%%") {
    ::setenv(var_.c_str(), ("() { " + body + "; }").c_str(), 1);
  }
  ~ExportedFunction() { ::unsetenv(var_.c_str()); }
  ExportedFunction(const ExportedFunction&) = delete;
  ExportedFunction& operator=(const ExportedFunction&) = delete;

 private:
  std::string var_;
};

}  // namespace

// A daemon process that ends, and is collected, between the stop's look at
// it and its use has stopped: the stop goes on (it once ended there at
// once with status 1, kill failing under errexit with no word, or a
// $(<FILE) of a thread's children that had gone). A builtin of the shell
// is wrapped (an exported function of the same name) so that the process
// ends just after the look, at each place the stop looks and then acts.
TEST(Leftovers, AStopGoesOnWhenADaemonEndsJustAfterItsLook) {
  // The builtin wrapped; in its body PID is the pid of the process that
  // ends, and END ends it and waits until it has been collected.
  constexpr char kEnd[] =
      "builtin kill -KILL PID; for _ in $(seq 1 200); do builtin [ -e /proc/PID ] || break; sleep 0.05; done";
  struct Case {
    const char* what;
    int processes;  // of hostd's program
    bool pid_file;  // naming the first of them
    int ends;       // the one that ends
    bool stopped;   // the stop says "stopped hostd"
    const char* builtin;
    const char* body;
  };
  const Case kCases[] = {
      {"the daemon its pid file names, before its TERM", 1, true, 0, true, "kill",
       "if [ \"$1\" = -TERM ] && [ \"$2\" = PID ]; then END; fi; builtin kill \"$@\""},
      {"a daemon whose pid file is lost, before its TERM", 1, false, 0, true, "kill",
       "if [ \"$1\" = -TERM ] && [ \"$2\" = PID ]; then END; fi; builtin kill \"$@\""},
      {"a second process of its program, before its TERM as a stray", 2, true, 1, true, "kill",
       "if [ \"$1\" = -TERM ] && [ \"$2\" = PID ]; then END; fi; builtin kill \"$@\""},
      {"hostd, after the look at its children file", 1, true, 0, false, "[",
       "if builtin [ \"$1\" = -r ] && builtin [ \"$2\" = /proc/PID/task/PID/children ]; then END; return 0; fi; "
       "builtin [ \"$@\""},
  };
  auto fill = [](std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    tvtest::TempDir tmp;
    roadtest::Instance inst(tmp.path());
    const std::string program = MakeSleepingHostd(inst);
    std::vector<std::thread> reapers;
    std::vector<pid_t> pids;
    pids.reserve(c.processes);
    for (int i = 0; i < c.processes; ++i) pids.push_back(StartCollected(program, &reapers));
    ASSERT_EQ(std::count_if(pids.begin(), pids.end(), roadtest::ProcessAlive), c.processes);
    if (c.pid_file) tvtest::WriteFile(inst.root() + "/run/hostd.pid", std::to_string(pids[0]) + "\n");
    const std::string ending = std::to_string(pids[static_cast<std::size_t>(c.ends)]);
    std::string out;
    int status = 0;
    {
      ExportedFunction hook(c.builtin, fill(fill(c.body, "END", kEnd), "PID", ending));
      status = inst.Script("stop", &out);
    }
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("stopped hostd") != std::string::npos, c.stopped) << out;
    EXPECT_EQ(out.find("failed with status"), std::string::npos) << out;
    for (pid_t p : pids) {
      EXPECT_FALSE(roadtest::ProcessAlive(p)) << "process " << p << " still runs after the stop:\n" << out;
      ::kill(p, SIGKILL);
    }
    for (std::thread& t : reapers) t.join();
  }
}

// A failure the stop does not expect ends it with the line and the command
// that failed, never silently (here rm, failing as a full or read-only
// file system would make it).
TEST(Leftovers, AStopThatFailsUnexpectedlySaysWhere) {
  tvtest::TempDir tmp;
  roadtest::Instance inst(tmp.path());
  MakeSleepingHostd(inst);
  std::string out;
  int status = 0;
  {
    ExportedFunction hook("rm", "return 3");
    status = inst.Script("stop", &out);
  }
  EXPECT_EQ(status, 3) << out;
  // The line of the stop's rm of a stopped daemon's pid file, where it failed.
  const char* source = std::getenv("TAVO_SOURCE_DIR");
  const std::string script =
      tvtest::ReadFile(std::string(source != nullptr && *source ? source : TAVO_E2E_SOURCE_DIR) + "/scripts/instance");
  const std::size_t at = script.find("running \"$d\" || { rm -f");
  ASSERT_NE(at, std::string::npos);
  const long line = std::count(script.begin(), script.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
  EXPECT_NE(out.find("scripts/instance stop: line " + std::to_string(line) + " (in stop): "), std::string::npos) << out;
  EXPECT_NE(out.find("failed with status 3"), std::string::npos) << out;
}

// The guards are started as detached processes reading their descriptor
// 3: they get it whatever number the socket's end had here (3 itself is
// the first free one in a process that opened nothing else), and a word
// to one that has gone is lost, not a SIGPIPE that ends the test.
TEST(Leftovers, ADetachedProcessGetsItsDescriptorAndOneGoneCostsNothing) {
  tvtest::TempDir dir;
  const int saved = ::fcntl(3, F_DUPFD_CLOEXEC, 100);  // -1: 3 was free
  for (bool three_free : {true, false}) {
    SCOPED_TRACE(three_free ? "3 free" : "3 taken");
    ::close(3);
    if (!three_free) {
      ASSERT_EQ(::open("/dev/null", O_RDONLY | O_CLOEXEC), 3);
    }
    const std::string out = dir.path() + (three_free ? "/free" : "/taken");
    std::vector<std::string> args = {"/bin/bash", "-c", "IFS= read -r w <&3; printf %s \"$w\" > \"$1\"", "detached",
                                     out};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int fd = tvtest::StartDetached(argv.data(), environ, "");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(tvtest::SendToDetached(fd, "word\n"));
    std::string got;
    for (int i = 0; i < 500 && got != "word"; ++i) {
      ::usleep(20000);
      std::ifstream in(out);
      got.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(got, "word");
    // It has gone now: a word sent is lost, and this process goes on.
    for (int i = 0; i < 100 && tvtest::SendToDetached(fd, "more\n"); ++i) ::usleep(20000);
    EXPECT_FALSE(tvtest::SendToDetached(fd, "more\n"));
    ::close(fd);
  }
  ::close(3);
  if (saved >= 0) {
    EXPECT_EQ(::dup3(saved, 3, 0), 3);
    ::close(saved);
  }
}

}  // namespace
