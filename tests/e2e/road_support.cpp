#include "tests/e2e/road_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

extern char** environ;

namespace roadtest {

namespace {

void PauseMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

std::string SourceDir() {
  const char* s = std::getenv("TAVO_SOURCE_DIR");
  return s != nullptr && *s ? s : TAVO_E2E_SOURCE_DIR;
}

std::string BinDir() {
  const char* s = std::getenv("TAVO_BIN_DIR");
  return s != nullptr && *s ? s : TAVO_E2E_BIN_DIR;
}

}  // namespace

std::string ComputerName() {
  if (const char* c = std::getenv("TAVO_COMPUTER_NAME"); c != nullptr && *c) {
    std::string n = c;
    for (auto& ch : n) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return n.substr(0, 15);
  }
  char h[256] = {};
  ::gethostname(h, sizeof h - 1);
  std::string n = h;
  n = n.substr(0, n.find('.'));
  for (auto& ch : n) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return n.substr(0, 15);
}

namespace {

// Runs argv as user in cwd with env, output into one pipe; waits up to
// timeout_ms, then kills the whole process group.
// Reads a terminal's output until every holder of its other side has
// closed it (EIO) or the deadline passes; false at the deadline.
bool ReadTerminal(int master, long long deadline_ms, std::string* out) {
  char buf[4096];
  for (;;) {
    const long long left = deadline_ms - tvtest::MonotonicMs();
    if (left <= 0) return false;
    pollfd p{master, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left < 200 ? left : 200));
    if (r < 0 && errno != EINTR) return true;
    if (r <= 0) continue;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return true;  // EIO: nobody holds the terminal any more
  }
}

Outcome Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& user,
              int timeout_ms, const std::string& cwd, bool terminal = false) {
  Outcome out;
  uid_t uid = 0;
  gid_t gid = 0;
  if (!user.empty()) {
    passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr) {
      out.output = "no user " + user;
      return out;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  // A bare name is looked up in the PATH of the given environment, as the
  // user's shell would.
  std::string program = argv.empty() ? std::string() : argv[0];
  if (!program.empty() && program.find('/') == std::string::npos) {
    std::string path;
    for (const auto& e : env)
      if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t colon = path.find(':', start);
      if (colon == std::string::npos) colon = path.size();
      std::string candidate = path.substr(start, colon - start) + "/" + argv[0];
      if (colon > start && ::access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
      start = colon + 1;
    }
  }
  int fds[2];
  std::string slave_name;
  if (terminal) {
    // A pseudo-terminal that passes bytes unchanged (no CR before LF), so
    // that what the programs wrote is what is compared.
    fds[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fds[0] < 0 || ::grantpt(fds[0]) != 0 || ::unlockpt(fds[0]) != 0) return out;
    slave_name = ::ptsname(fds[0]);
    fds[1] = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fds[1] < 0) return out;
    termios t{};
    ::tcgetattr(fds[1], &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fds[1], TCSANOW, &t);
    if (!user.empty()) ::chown(slave_name.c_str(), uid, static_cast<gid_t>(-1));
  } else if (::pipe2(fds, O_CLOEXEC) != 0) {
    return out;
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
  }
  if (pid == 0) {
    if (terminal) {
      // The terminal's session leader, as a login shell is.
      ::setsid();
      ::ioctl(fds[1], TIOCSCTTY, 0);
      ::dup2(fds[1], 0);
    } else {
      ::setpgid(0, 0);
      int null = ::open("/dev/null", O_RDONLY);  // NOLINT(android-cloexec-open): the program's stdin, inheritable
      if (null >= 0) ::dup2(null, 0);
    }
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    if (!user.empty()) {
      if (::initgroups(user.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  if (!terminal) ::setpgid(pid, pid);
  ::close(fds[1]);
  const long long deadline = tvtest::MonotonicMs() + tvtest::TimeLimitMs(timeout_ms);
  int st = 0;
  bool ended = false;
  if (terminal) {
    // Everything written to the terminal, also by processes that outlive
    // the program (a job that was given the terminal).
    ended = ReadTerminal(fds[0], deadline, &out.output);
    if (ended) ::waitpid(pid, &st, 0);
  } else {
    ended = tvtest::ReadChildOutput(fds[0], pid, deadline, &out.output, &st);
  }
  ::close(fds[0]);
  if (!ended) {
    out.timed_out = true;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return out;
  }
  if (WIFEXITED(st)) out.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) out.signal = WTERMSIG(st);
  return out;
}

bool Chmod755Up(const std::string& path) {
  // Every folder from path up to the temporary base becomes traversable.
  std::string p = path;
  while (!p.empty() && p != "/" && p != "/tmp") {
    ::chmod(p.c_str(), 0755);
    std::size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    p.resize(slash);
  }
  return true;
}

}  // namespace

std::string EnterPrivateNetwork() {
  if (::geteuid() != 0) return "needs root (a network namespace of the test's own)";
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "socket failed";
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok ? "" : std::string("loopback up: ") + std::strerror(errno);
}

Instance::Instance(std::string dir) : base_(std::move(dir)) {
  dir_ = base_ + "/inst";
  root_ = dir_ + "/root";
  install_ = dir_ + "/install";
}

Instance::~Instance() {
  if (started_) Stop();
  EndGuard();
}

std::vector<std::string> Instance::ScriptEnvironment(bool link) const {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TAVO_INSTANCE_LINK=", 19) != 0) env.emplace_back(*e);
  }
  env.push_back("TAVO_BUILD_BIN=" + BinDir());
  env.push_back(link ? "TAVO_INSTANCE_LINK=1" : "TAVO_INSTANCE_LINK=0");
  // Ports above the suite's defaults, never one a user's instance would
  // take (the ports are reserved machine-wide while the instance lives).
  bool ports_given = false;
  for (const std::string& e : env) ports_given = ports_given || e.rfind("TAVO_INSTANCE_PORTS=", 0) == 0;
  if (!ports_given) env.push_back("TAVO_INSTANCE_PORTS=free");
  return env;
}

int Instance::Script(const std::string& what, std::string* output, bool link) const {
  if (what == "create" || what == "start") StartGuard();
  // A start waits for each daemon in turn (at most a minute each), longer
  // on a busy machine.
  Outcome o = Spawn({"bash", SourceDir() + "/scripts/instance", what, dir_}, ScriptEnvironment(link), "",
                    tvtest::TimeLimitMs(300000), "");
  if (output != nullptr) *output = o.output;
  return o.status;
}

// The guard: a process outside this test's process tree (ctest ends a test
// at its time limit by killing its tree, and a test that aborts runs no
// destructor) that waits on a pipe whose writing end this process alone
// holds. When the pipe ends without a word from the destructor, the test
// ended without stopping its instance: the guard removes it (stops its
// daemons, gives its ports back, deletes its folder; with
// TAVO_KEEP_TEST_DIRS=1 it stops it only), and then, whatever that did,
// ends every process that still belongs to the instance (see
// kEndProcessesOf): a start that failed or still runs, a stop that failed
// part way, the instance's commands and jobs. It holds scripts/instance
// open from its own start, so that a checkout removed since takes nothing
// of this away. It shares the test's network namespace, in which the
// instance's daemons are reached.
void Instance::StartGuard() const {
  if (guard_fd_ >= 0) return;
  const char* keep = std::getenv("TAVO_KEEP_TEST_DIRS");
  const std::string what = keep != nullptr && std::string(keep) == "1" ? "stop" : "remove";
  const std::string script = std::string(tvtest::kEndProcessesOf) +
                             "exec 4< \"$1\" || echo \"cannot read $1: the instance will not be stopped by it\" >&2\n"
                             "while IFS= read -r word <&3; do [ \"$word\" = gone ] && exit 0; done\n"
                             "cd /\n"
                             "echo \"the test of $2 ended without stopping it: $3\" >&2\n"
                             "if [ -e \"$2\" ] && [ -e /dev/fd/4 ]; then\n"
                             "  bash /dev/fd/4 \"$3\" \"$2\"\n"
                             "  rc=$?\n"
                             "  [ $rc -eq 0 ] || echo \"scripts/instance $3 $2 ended with $rc\" >&2\n"
                             "fi\n"
                             "exec 4<&-\n"
                             "end_processes_of \"$2/\" >&2\n"
                             "exit 0\n";
  std::vector<std::string> args = {"/bin/bash", "-c", script, "instance-guard", SourceDir() + "/scripts/instance",
                                   dir_,        what};
  std::vector<std::string> env = ScriptEnvironment(true);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int fd = tvtest::StartDetached(argv.data(), envp.data(), base_ + "/instance-guard.log");
  if (fd >= 0) guard_fd_ = fd;
}

void Instance::EndGuard() {
  if (guard_fd_ < 0) return;
  (void)tvtest::SendToDetached(guard_fd_, "gone\n");
  ::close(guard_fd_);
  guard_fd_ = -1;
}

bool Instance::Create(const std::string& settings, std::string* error) {
  ::mkdir(base_.c_str(), 0755);
  ::mkdir(dir_.c_str(), 0755);
  Chmod755Up(dir_);
  std::string out;
  if (Script("create", &out) != 0) {
    *error = "scripts/instance create failed: " + out;
    return false;
  }
  ::chmod(root_.c_str(), 0755);
  ::chmod(install_.c_str(), 0755);
  {
    std::ofstream hosts(root_ + "/hosts", std::ios::app);
    hosts << "127.0.0.1 " << ComputerName() << "\n";
  }
  if (!settings.empty()) {
    std::string file = dir_ + "/settings.reg";
    {
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      f << settings;
    }
    Outcome o = Command({install_ + "/tvp-reg", "import", file});
    if (o.status != 0) {
      *error = "tvp-reg import: " + o.output;
      return false;
    }
  }
  return true;
}

bool Instance::Start(std::string* error) {
  std::string out;
  // A start that fails part way leaves daemons running: they are stopped
  // as those of a start that succeeded.
  started_ = true;
  if (Script("start", &out) != 0) {
    *error = "scripts/instance start failed: " + out;
    return false;
  }
  // The service answers once its API listener is up. Its port as the
  // suite reads it: of a section named twice only the first counts.
  int port = 0;
  {
    std::ifstream ini(install_ + "/TAVO.INI");
    std::string line;
    int section = 0;  // 1 in the first [TAVOSocket], 2 after it
    while (port == 0 && section < 2 && std::getline(ini, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] == '[') section = section == 1 ? 2 : strcasecmp(line.c_str(), "[TAVOSocket]") == 0;
      else if (section == 1 && strncasecmp(line.c_str(), "Port=", 5) == 0) port = std::atoi(line.c_str() + 5);
    }
  }
  if (port == 0) {
    *error = "TAVO.INI of the instance names no API port";
    return false;
  }
  const long long deadline = tvtest::MonotonicMs() + tvtest::TimeLimitMs(60000);
  while (tvtest::MonotonicMs() < deadline) {
    if (ServicePid() == 0) break;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (up) return true;
    PauseMs(50);
  }
  std::string log;
  {
    std::ifstream in(dir_ + "/log/tvopsvc.log");
    std::stringstream ss;
    ss << in.rdbuf();
    log = ss.str();
  }
  std::string trace;
  {
    std::ifstream in(install_ + "/LOG/TVOPSVC.LOG");
    std::string line;
    std::vector<std::string> last;
    while (std::getline(in, line)) {
      last.push_back(line);
      if (last.size() > 15) last.erase(last.begin());
    }
    for (const auto& l : last) trace += l + "\n";
  }
  *error = "the operation service did not come up; its output: " + log + "\nits log:\n" + trace;
  return false;
}

void Instance::AppendSuiteIni(const std::string& text) const {
  std::ofstream ini(install_ + "/TAVO.INI", std::ios::app | std::ios::binary);
  ini << text;
}

void Instance::Stop() {
  std::string out;
  const int status = Script("stop", &out);
  // Whatever the script did not reach (it failed part way, or a daemon's
  // pid file was lost) is ended here: a test leaves nothing of its
  // instance running, and says what it had to end.
  const std::vector<pid_t> left = ProgramsOf(install_ + "/");
  if (status != 0 || !left.empty()) {
    std::cerr << "scripts/instance stop " << dir_ << " ended with " << status << ", leaving " << left.size()
              << " of its processes running (ended now); its output:\n"
              << out;
  }
  for (int sig : {SIGTERM, SIGKILL}) {
    for (pid_t pid : ProgramsOf(install_ + "/")) ::kill(pid, sig);
    const long long deadline = tvtest::MonotonicMs() + tvtest::TimeLimitMs(10000);
    while (!ProgramsOf(install_ + "/").empty() && tvtest::MonotonicMs() < deadline) PauseMs(50);
  }
  started_ = false;
}

pid_t Instance::ServicePid() const {
  std::ifstream in(root_ + "/run/tvopsvc.pid");
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  return ProcessAlive(static_cast<pid_t>(pid)) ? static_cast<pid_t>(pid) : 0;
}

bool Instance::KillService(std::string* error) { return KillDaemon("tvopsvc", error); }

bool Instance::KillDaemon(const std::string& name, std::string* error) {
  pid_t pid = 0;
  {
    std::ifstream in(root_ + "/run/" + name + ".pid");
    long v = 0;
    if (in >> v) pid = static_cast<pid_t>(v);
  }
  if (pid <= 0 || !ProcessAlive(pid)) {
    *error = name + " does not run";
    return false;
  }
  ::kill(pid, SIGKILL);
  const long long deadline = tvtest::MonotonicMs() + tvtest::TimeLimitMs(30000);
  while (ProcessAlive(pid)) {
    if (tvtest::MonotonicMs() > deadline) {
      *error = name + " did not end after SIGKILL";
      return false;
    }
    PauseMs(20);
  }
  return true;
}

std::vector<std::string> Instance::Environment() const {
  if (!env_cache_.empty()) return env_cache_;
  std::string out;
  Script("env", &out);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // Evaluated by the shell, as a user's eval would.
  Outcome o = Spawn({"bash", "-c", out + "\nenv -0"}, env, "", 30000, "");
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < o.output.size()) {
    std::size_t end = o.output.find('\0', start);
    if (end == std::string::npos) end = o.output.size();
    std::string kv = o.output.substr(start, end - start);
    // Outer test settings of the build do not belong to a user's shell.
    if (!kv.empty() && kv.rfind("TAVO_BIN_DIR=", 0) != 0 && kv.rfind("TAVO_SOURCE_DIR=", 0) != 0) result.push_back(kv);
    start = end + 1;
  }
  env_cache_ = result;
  return result;
}

Outcome Instance::Command(const std::vector<std::string>& argv, const std::string& user, int timeout_ms,
                          const std::string& cwd) const {
  std::vector<std::string> env = Environment();
  if (!user.empty()) {
    // A plain user's own home and name, as a login would give them.
    if (passwd* pw = ::getpwnam(user.c_str())) {
      for (auto& e : env) {
        if (e.rfind("HOME=", 0) == 0) e = std::string("HOME=") + pw->pw_dir;
        if (e.rfind("USER=", 0) == 0) e = "USER=" + user;
        if (e.rfind("LOGNAME=", 0) == 0) e = "LOGNAME=" + user;
      }
    }
  }
  return Spawn(argv, env, user, timeout_ms, cwd);
}

Outcome Instance::CommandWith(const std::vector<std::string>& argv, const std::string& user,
                              const std::vector<std::string>& settings, bool terminal, const std::string& cwd,
                              int timeout_ms) const {
  std::vector<std::string> env = Environment();
  auto name_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  bool locale_given = false;
  for (const auto& kv : settings) locale_given = locale_given || name_of(kv) == "LANG";
  std::vector<std::string> kept;
  passwd* pw = user.empty() ? nullptr : ::getpwnam(user.c_str());
  for (auto& e : env) {
    const std::string name = name_of(e);
    // A LANG of the test names the locale alone.
    if (locale_given && (name == "LC_ALL" || name == "LC_CTYPE" || name == "LC_MESSAGES")) continue;
    bool replaced = false;
    for (const auto& kv : settings) replaced = replaced || name_of(kv) == name;
    if (replaced) continue;
    if (pw != nullptr && name == "HOME") e = std::string("HOME=") + pw->pw_dir;
    if (pw != nullptr && (name == "USER" || name == "LOGNAME")) e = name + "=" + user;
    kept.push_back(e);
  }
  for (const auto& kv : settings) kept.push_back(kv);
  return Spawn(argv, kept, user, timeout_ms, cwd, terminal);
}

std::string Instance::JobLogPath() const { return install_ + "/TAVOWATCH.LOG"; }

std::string Instance::QueueDir() const { return install_ + "/QUE"; }

std::string QueueSettings(const std::vector<QueueSpec>& queues) {
  std::string text;
  const std::string product = "HKLM\\SOFTWARE\\Halvik\\TAVO";
  const std::string machine = ComputerName();
  // The queues' machine: this computer, with room for every job.
  text += "[" + product + "\\MACHINE\\" + machine + "]\n";
  text += "\"MaxRunningJob\" REG_DWORD 100\n";
  std::string slot;  // the related machine's 17-byte name slot, in hex
  for (std::size_t i = 0; i < 17; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", i < machine.size() ? static_cast<unsigned char>(machine[i]) : 0);
    slot += b;
  }
  for (const auto& q : queues) {
    text += "[" + product + "\\JOBQUEUE\\" + q.name + "]\n";
    text += "\"JobQueType\" REG_DWORD 0\n";
    text += "\"JobQueCondition\" REG_DWORD 0\n";
    text += "\"MaxRunningJob\" REG_DWORD " + std::to_string(q.multiplicity) + "\n";
    text += "\"Priority\" REG_DWORD " + std::to_string(q.priority) + "\n";
    text += "\"MachineCount\" REG_DWORD 1\n";
    text += "\"MachineName\" REG_MULTI_SZ hex:" + slot + "\n";
  }
  return text;
}

std::string RightsSetting(const std::string& user, const std::vector<std::string>& queues) {
  // Every right on the server object and on each queue, under the user's
  // name as the system spells it (upper case) and as the account is named.
  std::string upper = user;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string root = "HKLM\\SOFTWARE\\Halvik\\TAVO\\TavSecurity\\";
  const std::string machine = ComputerName();
  std::string text;
  std::vector<std::string> objects{"\"SYSTEM"};
  for (const auto& q : queues) objects.push_back(q);
  for (const auto& o : objects) {
    text += "[" + root + o + "\\" + machine + "\\Users]\n";
    text += "\"" + user + "\" REG_DWORD 0x557\n";
    if (upper != user) text += "\"" + upper + "\" REG_DWORD 0x557\n";
  }
  return text;
}

std::string InitInfoSetting(const std::string& name, unsigned value) {
  return "[HKLM\\SOFTWARE\\Halvik\\TAVO\\TVOPSVC\\INITINFO]\n\"" + name + "\" REG_DWORD " + std::to_string(value) +
         "\n";
}

// A /proc file of a process that may end while it is read ("" then; the
// stream library throws on such a read).
static std::string ReadProcFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // A zombie has ended.
  std::string all = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t paren = all.rfind(')');
  if (paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'Z') return false;
  return true;
}

namespace {

// The living processes but this one for which `match` holds, given the
// name of their /proc folder.
std::vector<pid_t> ProcessesWhere(const std::function<bool(const std::string& proc)>& match) {
  std::vector<pid_t> found;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid == ::getpid()) continue;
    if (match(std::string("/proc/") + e->d_name) && ProcessAlive(static_cast<pid_t>(pid)))
      found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::vector<pid_t> ProgramsOf(const std::string& folder) {
  return ProcessesWhere([&](const std::string& proc) {
    char exe[4096];
    const ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    return n > 0 && std::string(exe, static_cast<std::size_t>(n)).rfind(folder, 0) == 0;
  });
}

std::vector<pid_t> ProcessesWith(const std::string& needle) {
  return ProcessesWhere(
      [&](const std::string& proc) { return ReadProcFile(proc + "/cmdline").find(needle) != std::string::npos; });
}

std::string SuiteInstanceTest::skip_, SuiteInstanceTest::error_;
tvtest::TempDir* SuiteInstanceTest::tmp_ = nullptr;
Instance* SuiteInstanceTest::inst_ = nullptr;

void SuiteInstanceTest::SetUpTestSuite() {
  skip_.clear();
  error_.clear();
  std::string why = EnterPrivateNetwork();
  if (!why.empty()) {
    skip_ = why;
    return;
  }
  tmp_ = new tvtest::TempDir();
  ::chmod(tmp_->path().c_str(), 0755);
  inst_ = new Instance(tmp_->path());
  if (!inst_->Create("", &error_) || !inst_->Start(&error_)) return;
}

void SuiteInstanceTest::TearDownTestSuite() {
  delete inst_;
  delete tmp_;
  inst_ = nullptr;
  tmp_ = nullptr;
}

void SuiteInstanceTest::SetUp() {
  TV_REQUIRE(skip_.empty()) << skip_;
  ASSERT_TRUE(error_.empty()) << error_;
}

void SuiteInstanceTest::Activate() {
  for (const std::string& kv : inst_->Environment()) {
    for (const char* name : {"TAVO_MACHINE_ROOT=", "TAVO_INSTALL_DIR=", "TAVO_HOSTD_PORT="}) {
      const std::size_t n = std::strlen(name);
      if (kv.compare(0, n, name) == 0) ::setenv(std::string(name, n - 1).c_str(), kv.c_str() + n, 1);
    }
  }
}

}  // namespace roadtest
