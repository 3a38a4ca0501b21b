#include "tests/support/instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "libs/tvsec/tvsec.h"
#include "platform/auth/auth.h"
#include "platform/base/machine.h"
#include "platform/ini/ini.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/require.h"

namespace tvtest {

namespace fs = std::filesystem;

namespace {

void Pause(int ms) {
  pollfd none{-1, 0, 0};
  ::poll(&none, 0, ms);
}

bool PortAccepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The ready line of tvplansvc and tvevsvc in their console output, in the
// terminal's set (UTF-8 here, where the locale names none) or as CP932.
constexpr char kListening[] = "接続できます...";
const std::string kListeningUtf8 = reinterpret_cast<const char*>(u8"接続できます...");

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::size_t ReadyLines(const std::string& output) { return Count(output, kListening) + Count(output, kListeningUtf8); }

std::string Tail(const std::string& text) { return text.size() > 2000 ? text.substr(text.size() - 2000) : text; }

}  // namespace

namespace {

// Whether a port of the kind can be bound on every address right now (a
// TCP port in TIME_WAIT counts as free, as the services reuse addresses).
bool Bindable(int port, int type) {
  int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int on = 1;
  if (type == SOCK_STREAM) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The ports tests take their instances' ports from: below the kernel's
// range of automatic ports, so that no connection's local port and no bind
// to port 0 of another test ever lands on one, and above the suite's
// defaults and the ports scripts/instance gives a user's instances.
void TestPortRange(int* lo, int* hi) {
  int auto_lo = 32768, auto_hi = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    if (std::fscanf(f, "%d %d", &auto_lo, &auto_hi) != 2) auto_lo = 32768, auto_hi = 60999;
    std::fclose(f);
  }
  *lo = 20000;
  *hi = std::min(auto_lo - 1, 32767);
  if (*hi - *lo < 1000) {  // a machine whose automatic range starts low: above it
    *lo = std::max(auto_hi + 1, 20000);
    *hi = 65000;
  }
}

// Takes a port of the test range that no other process (nor this one)
// holds and that is free for TCP and UDP: each port given out is held by
// an exclusive lock on a file of its own, kept for the life of the
// process, so that tests running side by side never share a port (a port
// that was free a moment ago, as a bind to port 0 finds it, may be another
// test's the moment after). 0 when none is left.
int ReservePort() {
  static std::mutex mu;
  static std::vector<int> held;  // the locks, released when the process ends
  std::lock_guard<std::mutex> lock(mu);
  constexpr char kFolder[] = "/tmp/tavo-test-ports";
  if (::mkdir(kFolder, 01777) == 0) ::chmod(kFolder, 01777);  // plain users' tests too
  int lo = 0, hi = 0;
  TestPortRange(&lo, &hi);
  const int span = hi - lo + 1;
  if (span <= 0) return 0;
  const int start =
      static_cast<int>((static_cast<unsigned>(::getpid()) * 2654435761u + static_cast<unsigned>(held.size()) * 7u) %
                       static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    const int port = lo + (start + i) % span;
    const std::string path = std::string(kFolder) + "/" + std::to_string(port);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !Bindable(port, SOCK_STREAM) || !Bindable(port, SOCK_DGRAM)) {
      ::close(fd);
      continue;
    }
    ::fchmod(fd, 0666);
    held.push_back(fd);
    return port;
  }
  return 0;
}

}  // namespace

int FreeTcpPort() { return ReservePort(); }
int FreeUdpPort() { return ReservePort(); }

// Runs bin/tvinstall on the installation folder (machine of this
// process's TAVO_MACHINE_ROOT); "" or what went wrong.
static std::string RunInstallationTool(const std::string& bin, const std::string& install,
                                       const std::vector<std::string>& words) {
  const std::string tool = bin + "/tvinstall";
  std::vector<std::string> args = {tool, install};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = install + "/../log/tvinstall.log";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    // NOLINTNEXTLINE(android-cloexec-open): the tool's stdout and stderr, inheritable
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(tool.c_str(), argv.data());
    ::_exit(127);
  }
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return "tvinstall: wait failed";
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return "";
  return "tvinstall failed (" + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1) + "): " + ReadFile(out);
}

bool LookupUser(const std::string& name, uid_t* uid, gid_t* gid) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
  if (uid) *uid = pw.pw_uid;
  if (gid) *gid = pw.pw_gid;
  return true;
}

int RunAsUser(const std::string& user, int (*fn)(void*), void* arg) {
  int r = RunAs(user.c_str(), [fn, arg] { return fn(arg); });
  return (r == kChildUserUnknown || r == kChildSwitchFailed || r == kChildAbnormalEnd) ? -1 : r;
}

Instance::Instance(std::string dir) : dir_(std::move(dir)) {
  root_ = dir_ + "/root";
  install_ = dir_ + "/install";
  logdir_ = dir_ + "/log";
}

Instance::~Instance() { Stop(); }

void Instance::Activate() const {
  ::setenv("TAVO_MACHINE_ROOT", root_.c_str(), 1);
  ::setenv("TAVO_INSTALL_DIR", install_.c_str(), 1);
  for (const char* v : {"_TAVO_SERVER", "_TAVO_USERNAME", "_TAVO_CURJOBNO", "_TAVO_ROOTJOBNO", "_TAVO_JOBBOXID",
                        "_TAVO_QUEUENAME", "_TAVO_MACHINENAME", "_TAVO_JOBTYPE", "_TAVO_LEVEL", "QOV_JOBID"})
    ::unsetenv(v);
}

std::vector<std::string> Instance::Environment() const {
  return {"TAVO_MACHINE_ROOT=" + root_, "TAVO_INSTALL_DIR=" + install_,
          "TAVO_HOSTD_PORT=" + std::to_string(hostd_port_)};
}

std::string Instance::Create(const InstanceOptions& options) {
  options_ = options;
  std::error_code ec;
  for (const std::string& d : {root_ + "/run", install_ + "/LOG", install_ + "/TEMP", logdir_}) {
    fs::create_directories(d, ec);
    if (ec) return "cannot make " + d + ": " + ec.message();
  }
  // Everyone may enter the installation (jobs of other users run there).
  for (const std::string& d : {dir_, install_, install_ + "/TEMP"}) ::chmod(d.c_str(), 0755);
  ::chmod((install_ + "/TEMP").c_str(), 01777);
  const char* bin_env = std::getenv("TAVO_BIN_DIR");
  std::string bin = bin_env != nullptr ? bin_env : "";
  if (bin.empty()) return "TAVO_BIN_DIR is not set (the build's program folder)";
  // The suite's programs and libraries as the build lists them; tests,
  // benchmarks and test helpers stay in the build folder.
  std::ifstream list(bin + "/.deliverables");
  if (!list) return "cannot read " + bin + "/.deliverables (configure and build again)";
  std::string name;
  while (std::getline(list, name)) {
    if (name.empty()) continue;
    fs::path from = fs::path(bin) / name;
    if (!fs::is_regular_file(from, ec)) continue;
    // The batch-queue linkage is an optional part, as in scripts/instance.
    if (name == "libtvnqslink.so" && !options.batch_queue_linkage) continue;
    fs::path to = fs::path(install_) / name;
    fs::create_hard_link(from, to, ec);
    if (ec) {
      ec.clear();
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return "cannot copy " + name + ": " + ec.message();
    }
  }
  Activate();
  server_ = options.server_name.empty() ? platform::ComputerName() : options.server_name;
  api_port_ = options.api_port != 0 ? options.api_port : FreeTcpPort();
  hostd_port_ = options.hostd_port != 0 ? options.hostd_port : FreeTcpPort();
  // Every port of its own: the event relay's too, so that no test reaches
  // an instance it did not start. The test's own lines go over these: a
  // section both name stays one section with the test's values (a second
  // section of the same name would be read by some readers only).
  platform::IniFile suite;
  suite.SetText("[Control]\r\nSERVER_NAME=" + server_ + "\r\n" + options.control_keys + "[TAVOSocket]\r\nPort=" +
                std::to_string(api_port_) + "\r\n[EventInfo]\r\nPort=" + std::to_string(FreeTcpPort()) + "\r\n");
  platform::IniFile extra;
  extra.SetText(options.extra_suite_ini);
  for (const std::string& section : extra.SectionNames()) {
    for (const std::string& entry : extra.SectionEntries(section)) {
      const std::size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      if (suite.SetString(section, entry.substr(0, eq), entry.substr(eq + 1)) != 0)
        return "TAVO.INI: cannot set " + section + " " + entry.substr(0, eq);
    }
  }
  WriteFile(install_ + "/TAVO.INI", suite.text());
  if (!options.service_ini.empty()) WriteFile(install_ + "/TVOPSVC.INI", options.service_ini);
  // The rest of an installation, as scripts/instance lays it down.
  std::string why =
      RunInstallationTool(bin, install_, {"COMPUTER=" + server_, "EVPORT=" + std::to_string(FreeTcpPort())});
  if (!why.empty()) return why;
  // The relay listens on the port TVOPSVC.INI names (else the host's
  // default one) while its senders look in TAVO.INI first: both name the
  // instance's relay port, unless the test gave the service its own.
  const std::string relay_port = suite.Value("EventInfo", "Port").value_or("");
  platform::DWORD e =
      platform::IniFile::Update(install_ + "/TVOPSVC.INI", [&](platform::IniFile& f) -> platform::DWORD {
        if (f.Value("EventInfo", "Port")) return 0;
        return f.SetString("EventInfo", "Port", relay_port);
      });
  if (e != 0) return "TVOPSVC.INI: cannot set the relay port (error " + std::to_string(e) + ")";
  // The event manager's discovery answers on a port of its own too.
  if (!platform::WritePrivateProfileString("SOCKET", "UDPPORT", std::to_string(FreeUdpPort()).c_str(),
                                           (install_ + "/tvevsvc.ini").c_str()))
    return "tvevsvc.ini: cannot set the discovery port";
  return "";
}

bool Instance::GrantRights(const std::string& user, unsigned rights, std::vector<std::string> queues) const {
  Activate();
  std::string server = "\\\\" + server_;
  if (TavControlSecurity(server.c_str(), server_.c_str(), 0, user.c_str(), nullptr, rights, 1) != 1) return false;
  if (queues.empty()) queues.push_back(server_);
  for (const std::string& q : queues) {
    if (TavControlSecurity(server.c_str(), server_.c_str(), 0, user.c_str(), q.c_str(), 0x2, 1) != 1) return false;
  }
  return true;
}

std::string Instance::Start() {
  for (const std::string& d : options_.daemons) {
    if (Running(d)) continue;
    std::string e = StartDaemon(d);
    if (!e.empty()) return e;
  }
  return "";
}

std::string Instance::StartDaemon(const std::string& name) {
  std::string prog = install_ + "/" + name;
  if (::access(prog.c_str(), X_OK) != 0) return name + " is not in this build";
  int ready[2] = {-1, -1};
  if (name == "hostd" && ::pipe2(ready, O_CLOEXEC) != 0) return "pipe failed";
  // Counted before the program starts: a quick start's own ready line must
  // not be taken for an earlier start's.
  const std::size_t lines_before = name == "tvopsvc"       ? Count(ServiceLog(), "WAIT STOP EVENT")
                                   : name == "tvjobdaemon" ? Count(DaemonOutput(name), "serving")
                                                           : ReadyLines(DaemonOutput(name));
  std::string out = logdir_ + "/" + name + ".log";
  std::vector<std::string> env = Environment();
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::setsid();
    for (const std::string& v : env) ::putenv(const_cast<char*>(v.c_str()));
    // NOLINTNEXTLINE(android-cloexec-open): the daemon's stdout and stderr, inheritable
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    int null = ::open("/dev/null", O_RDONLY);  // NOLINT(android-cloexec-open): the daemon's stdin, inheritable
    if (null >= 0) ::dup2(null, 0);
    if (::chdir(install_.c_str()) != 0) ::_exit(126);
    if (name == "hostd") {
      ::dup2(ready[1], 3);
      ::execl(prog.c_str(), prog.c_str(), "--foreground", "--ready-fd", "3", static_cast<char*>(nullptr));
    } else if (name == "tvopsvc" || name == "tvplansvc" || name == "tvevsvc") {
      ::execl(prog.c_str(), prog.c_str(), "-console", static_cast<char*>(nullptr));
    } else {
      ::execl(prog.c_str(), prog.c_str(), "--foreground", static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  if (ready[1] >= 0) ::close(ready[1]);
  pids_[name] = pid;
  std::string e = WaitReady(name, ready[0], lines_before);
  if (ready[0] >= 0) ::close(ready[0]);
  return e;
}

std::string Instance::WaitReady(const std::string& name, int ready_fd, std::size_t lines_before) {
  const long long deadline = MonotonicMs() + TimeLimitMs(options_.start_timeout_ms);
  pid_t pid = pids_[name];
  auto died = [&]() -> bool {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      pids_.erase(name);
      return true;
    }
    return false;
  };
  if (name == "hostd") {
    std::string line;
    pollfd p{ready_fd, POLLIN, 0};
    while (line.find('\n') == std::string::npos && MonotonicMs() < deadline) {
      if (::poll(&p, 1, 200) > 0) {
        char buf[64];
        ssize_t n = ::read(ready_fd, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
      }
      if (died()) break;
    }
    if (line.rfind("ready", 0) == 0) return "";
    return "hostd did not come up: " + Tail(DaemonOutput(name));
  }
  while (MonotonicMs() < deadline) {
    if (died()) return name + " ended at start: " + Tail(DaemonOutput(name)) + Tail(ServiceLog());
    if (name == "tvopsvc") {
      if (Count(ServiceLog(), "WAIT STOP EVENT") > lines_before && PortAccepts(api_port_)) return "";
    } else if (name == "tvjobdaemon") {
      // This start's line: a daemon started again finds its last one there.
      if (Count(DaemonOutput(name), "serving") > lines_before) return "";
    } else if (name == "tvplansvc" || name == "tvevsvc") {
      // The listener's line of this start: the schedule service writes it
      // once its plug-ins can answer, the event manager service once its
      // server has started.
      if (ReadyLines(DaemonOutput(name)) > lines_before) return "";
    } else {
      return "";
    }
    Pause(50);
  }
  return name + " did not come up: " + Tail(DaemonOutput(name)) + Tail(ServiceLog());
}

bool Instance::Running(const std::string& name) const {
  auto it = pids_.find(name);
  return it != pids_.end() && ::kill(it->second, 0) == 0;
}

pid_t Instance::Pid(const std::string& name) const {
  auto it = pids_.find(name);
  return it == pids_.end() ? -1 : it->second;
}

bool Instance::StopDaemon(const std::string& name, int timeout_ms) {
  auto it = pids_.find(name);
  if (it == pids_.end()) return true;
  pid_t pid = it->second;
  ::kill(pid, SIGTERM);
  const long long deadline = MonotonicMs() + TimeLimitMs(timeout_ms);
  int st = 0;
  bool ended = false;
  while (MonotonicMs() < deadline) {
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || r < 0) {
      ended = true;
      break;
    }
    Pause(20);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  pids_.erase(name);
  return ended;
}

void Instance::KillDaemon(const std::string& name) {
  auto it = pids_.find(name);
  if (it == pids_.end()) return;
  ::kill(it->second, SIGKILL);
  int st = 0;
  ::waitpid(it->second, &st, 0);
  pids_.erase(it);
}

void Instance::Stop() {
  for (auto it = options_.daemons.rbegin(); it != options_.daemons.rend(); ++it) StopDaemon(*it);
  for (auto& [name, pid] : std::map<std::string, pid_t>(pids_)) StopDaemon(name);
}

int Instance::RunProgram(const std::vector<std::string>& args, std::string* output, const std::string& user) const {
  if (args.empty()) return -1;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  uid_t uid = 0;
  gid_t gid = 0;
  if (!user.empty() && !LookupUser(user, &uid, &gid)) return -1;
  std::vector<std::string> env = Environment();
  env.push_back("PATH=" + install_ + ":/usr/bin:/bin");
  std::string prog = args[0].find('/') == std::string::npos ? install_ + "/" + args[0] : args[0];
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (!user.empty() && (::setgid(gid) != 0 || ::initgroups(user.c_str(), gid) != 0 || ::setuid(uid) != 0))
      ::_exit(126);
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv, envp;
    std::vector<std::string> a = args;
    a[0] = prog;
    for (std::string& v : a) argv.push_back(v.data());
    argv.push_back(nullptr);
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    ::execve(prog.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  int st = 0;
  ReadChildOutput(out[0], pid, -1, &text, &st);
  ::close(out[0]);
  if (output) *output = text;
  if (!WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

std::string Instance::ServiceLog() const { return ReadFile(install_ + "/LOG/TVOPSVC.LOG"); }

std::string Instance::DaemonOutput(const std::string& name) const { return ReadFile(logdir_ + "/" + name + ".log"); }

bool Instance::WaitServiceLog(const std::string& text, int timeout_ms) const {
  const long long deadline = MonotonicMs() + TimeLimitMs(timeout_ms);
  while (MonotonicMs() < deadline) {
    if (ServiceLog().find(text) != std::string::npos) return true;
    Pause(50);
  }
  return false;
}

void InstanceTest::SetUp() {
  TV_REQUIRE(::geteuid() == 0) << "an instance's daemons run as root";
  std::string c;
  TV_REQUIRE(platform::MakeCredential("probe", &c).ok()) << "munged is not running";
  dir_ = std::make_unique<TempDir>();
  instance_ = std::make_unique<Instance>(dir_->path());
  std::string e = instance_->Create(Options());
  ASSERT_EQ(e, "");
  BeforeStart();
  if (HasFatalFailure() || IsSkipped()) return;
  e = instance_->Start();
  ASSERT_EQ(e, "");
}

void InstanceTest::TearDown() {
  if (instance_) instance_->Stop();
  instance_.reset();
  dir_.reset();
}

}  // namespace tvtest
