/*
 * Builds two or three simulated machines out of network namespaces, runs code inside them and
 * takes them down again. Create comes first: it drives the ip program to make namespaces and
 * links, and fills the machine table from which the other methods take the namespace, root and
 * name. Programs and test bodies run in a forked child that joins the namespace before doing its
 * work, while Enter moves the calling thread itself. Long-running programs are remembered by pid,
 * so that the destructor can end them before it deletes the namespaces.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"

extern char** environ;

namespace tvtest {

namespace {

// Runs a program to its end without a shell; its output (both streams)
// goes to *output. Returns the exit code, -1 when it could not run.
int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  // Close-on-exec keeps the pipe out of programs that other threads start meanwhile; a stray copy
  // of the write end would hold back the end of file awaited below. The copies made by dup2 on 1
  // and 2 lose the flag and survive the exec.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The output is drained before waitpid: a program that fills the pipe would block and never exit
  // if the wait came first. Text is appended, so what the caller already had in the string stays.
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs ip, found through PATH, with the given arguments. On failure the error holds the command
// and what it printed; on success it is left untouched.
bool Ip(const std::vector<std::string>& args, std::string* error) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (RunProgram(argv, &out) == 0) return true;
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  *error = cmd + ": " + out;
  return false;
}

std::string BinDir() {
  const char* bin = std::getenv("TAVO_BIN_DIR");
  return bin != nullptr ? bin : "";
}

int OpenNetns(const std::string& name) { return ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC); }

// Makes the null-terminated array that execve expects. The pointers refer into the given strings,
// so that vector must outlive the array and must not be changed meanwhile.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  p.reserve(strings.size() + 1);
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Waits for a child with a time-out through its pidfd; -1 when it did
// not end in time (it is killed then) or failed.
int WaitChild(pid_t pid, int timeout_ms) {
  // A pidfd becomes readable when the process exits, which gives the wait a time limit without a
  // SIGCHLD handler or a polling loop.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (r == 0) ::kill(pid, SIGKILL);
  }
  // Reaps the child in the killed case too, so no zombie stays. A child ended by a signal has no
  // exit code and gives -1.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string NetnsUnavailableReason() {
  if (::geteuid() != 0) return "network namespaces need root";
  std::string out;
  if (RunProgram({"ip", "netns", "list"}, &out) != 0) return "`ip netns` is not available: " + out;
  return "";
}

bool TwoMachines::Create(const std::string& base_dir, std::string* error, int count) {
  static std::atomic<int> counter{0};
  if (count != 2 && count != 3) {
    *error = "two or three machines";
    return false;
  }
  count_ = count;
  // The pid separates test processes running in parallel, the counter separates objects within one
  // process. With pid 4321 the first call gives the tag 4321x0 and the namespaces tvns4321x0a and
  // tvns4321x0b.
  std::string tag = std::to_string(::getpid()) + "x" + std::to_string(counter++);
  const char* names[3] = {"MACHA", "MACHB", "MACHC"};
  const char* sides[3] = {"a", "b", "c"};
  // Plain users that tests run on a machine read its root (the hosts table).
  ::chmod(base_dir.c_str(), 0755);
  for (int i = 0; i < count_; ++i) {
    NetMachine& m = machines_[i];
    m.name = names[i];
    m.netns = "tvns" + tag + sides[i];
    m.address = "10.250.0." + std::to_string(i + 1);
    m.root = base_dir + "/" + m.name + "/root";
    if (!platform::MakeDirs(m.root + "/run")) {
      *error = "cannot make " + m.root;
      return false;
    }
  }
  for (int i = 0; i < count_; ++i) {
    if (!Ip({"netns", "add", machines_[i].netns}, error)) {
      // Takes back the namespaces made before the failing one. Clearing created_ keeps the
      // destructor from deleting them again; the failures further down just return and leave the
      // deletion to the destructor.
      std::string ignored;
      for (int j = 0; j < i; ++j) Ip({"netns", "del", machines_[j].netns}, &ignored);
      created_ = false;
      return false;
    }
    created_ = true;
  }
  // Linux limits interface names to 15 characters. The end of the name is kept because the counter
  // and the side stand there: tv4194304x1000hb has 16 characters and becomes v4194304x1000hb.
  auto link_name = [&](const char* side) {
    std::string n = "tv" + tag + side;
    return n.size() > 15 ? n.substr(n.size() - 15) : n;
  };
  // The device of each machine that carries its address.
  std::string devices[3];
  if (count_ == 2) {
    std::string va = link_name("a"), vb = link_name("b");
    // Both ends are created directly inside their namespaces, so neither device appears among the
    // host's own.
    if (!Ip({"link", "add", va, "netns", machines_[0].netns, "type", "veth", "peer", "name", vb, "netns",
             machines_[1].netns},
            error)) {
      return false;
    }
    devices[0] = va;
    devices[1] = vb;
  } else {
    // The bridge itself carries machine 0's address. The other machines each get a veth pair whose
    // hub end is a port of the bridge; that end's name is kept for SetLink.
    const std::string& hub = machines_[0].netns;
    std::string br = link_name("br");
    if (!Ip({"-n", hub, "link", "add", br, "type", "bridge"}, error) ||
        !Ip({"-n", hub, "link", "set", br, "up"}, error)) {
      return false;
    }
    devices[0] = br;
    for (int i = 1; i < count_; ++i) {
      std::string hub_end = link_name((std::string("h") + sides[i]).c_str());
      std::string end = link_name(sides[i]);
      if (!Ip({"link", "add", hub_end, "netns", hub, "type", "veth", "peer", "name", end, "netns", machines_[i].netns},
              error) ||
          !Ip({"-n", hub, "link", "set", hub_end, "master", br}, error) ||
          !Ip({"-n", hub, "link", "set", hub_end, "up"}, error)) {
        return false;
      }
      devices[i] = end;
      hub_ends_[i] = hub_end;
    }
  }
  std::string hosts;
  for (int i = 0; i < count_; ++i) {
    const NetMachine& m = machines_[i];
    // A new namespace starts with its loopback down, so local connections would fail without the
    // first command. The /24 puts all the machines on one directly reachable network.
    if (!Ip({"-n", m.netns, "link", "set", "lo", "up"}, error) ||
        !Ip({"-n", m.netns, "addr", "add", m.address + "/24", "dev", devices[i]}, error) ||
        !Ip({"-n", m.netns, "link", "set", devices[i], "up"}, error)) {
      return false;
    }
    hosts += m.address + " " + m.name + "\n";
  }
  for (int i = 0; i < count_; ++i) {
    const NetMachine& m = machines_[i];
    std::ofstream out(m.root + "/hosts");
    out << "# machines of this test\n" << hosts;
    if (!out.good()) {
      *error = "cannot write the hosts table of " + m.name;
      return false;
    }
  }
  return true;
}

bool TwoMachines::SetLink(int i, bool up, std::string* error) {
  // Machine 0 holds the bridge and has no cable of its own. An empty hub end means that Create has
  // not connected this machine.
  if (count_ != 3 || i < 1 || i >= count_ || hub_ends_[i].empty()) {
    *error = "only a machine on the bridge of three has a link to cut";
    return false;
  }
  return Ip({"-n", machines_[0].netns, "link", "set", hub_ends_[i], up ? "up" : "down"}, error);
}

// SIGTERM goes to all programs before the first wait, so they shut down side by side. They are
// reaped before the namespaces are deleted, because a namespace lives on while a process is still
// in it.
TwoMachines::~TwoMachines() {
  for (pid_t pid : children_) ::kill(pid, SIGTERM);
  for (pid_t pid : children_) WaitChild(pid, 10000);
  if (created_) {
    std::string ignored;
    for (int i = 0; i < count_; ++i) Ip({"netns", "del", machines_[i].netns}, &ignored);
  }
}

std::vector<std::string> TwoMachines::Environment(int i, const std::vector<std::string>& extra) const {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    // Inherited values are dropped rather than followed by a second entry, since a lookup commonly
    // stops at the first match. The extra entries are appended as they are and replace nothing.
    if (v.rfind("TAVO_MACHINE_ROOT=", 0) == 0 || v.rfind("TAVO_COMPUTER_NAME=", 0) == 0 ||
        v.rfind("TAVO_HOSTD_PORT=", 0) == 0) {
      continue;
    }
    env.push_back(v);
  }
  env.push_back("TAVO_MACHINE_ROOT=" + machines_[i].root);
  env.push_back("TAVO_COMPUTER_NAME=" + machines_[i].name);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

pid_t TwoMachines::Start(int i, const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  // Strings and arrays are prepared before the fork: in a child of a threaded process an
  // allocation could hang on a lock that another thread held. As execve does not search PATH,
  // argv[0] must be a path.
  std::vector<std::string> args = argv, env = Environment(i, extra_env);
  std::vector<char*> arg_ptrs = Pointers(args), env_ptrs = Pointers(env);
  int ns = OpenNetns(machines_[i].netns);
  if (ns < 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
    ::execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  ::close(ns);
  if (pid > 0) children_.push_back(pid);
  return pid;
}

// Works like Start but waits for the end itself and leaves children_ alone, so parallel calls
// share no changing state. Exit code 126 means the namespace could not be joined, 127 that the
// program could not be executed.
int TwoMachines::Run(int i, const std::vector<std::string>& argv, int timeout_ms) {
  std::vector<std::string> args = argv, env = Environment(i);
  std::vector<char*> arg_ptrs = Pointers(args), env_ptrs = Pointers(env);
  const platform::UniqueFd ns(OpenNetns(machines_[i].netns));
  if (!ns.ok()) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setns(ns.get(), CLONE_NEWNET) != 0) ::_exit(126);
    ::execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  return pid < 0 ? -1 : WaitChild(pid, timeout_ms);
}

bool TwoMachines::StartHostd(int i, std::string* error) {
  return StartReady(i, {BinDir() + "/hostd", "--foreground", "--ready-fd", "3"}, error);
}

bool TwoMachines::StartReady(int i, const std::vector<std::string>& argv, std::string* error) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    *error = "pipe";
    return false;
  }
  // The write end goes to hostd as descriptor 3; everything else stays
  // close-on-exec.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = Environment(i);
  std::vector<char*> arg_ptrs = Pointers(args), env_ptrs = Pointers(env);
  int ns = OpenNetns(machines_[i].netns);
  // A namespace that cannot be opened skips the fork and takes the same error path as a failed
  // fork.
  pid_t pid = ns < 0 ? -1 : ::fork();
  if (pid == 0) {
    if (::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
    ::dup2(ready[1], 3);  // dup2 clears close-on-exec on the copy
    ::execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  if (ns >= 0) ::close(ns);
  ::close(ready[1]);
  if (pid < 0) {
    ::close(ready[0]);
    *error = "cannot start " + argv[0];
    return false;
  }
  // Recorded before the wait, so a program that never reports ready is still ended by the
  // destructor.
  children_.push_back(pid);
  std::string line;
  pollfd p{ready[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
    char buf[64];
    ssize_t n = ::read(ready[0], buf, sizeof buf);
    // End of file comes when the program exits or closes its descriptor without a full line; the
    // parent closed its own write end above so that this can be seen.
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  if (line.rfind("ready", 0) != 0) {
    *error = argv[0] + " on " + machines_[i].name + " did not come up (see its log above)";
    return false;
  }
  return true;
}

bool TwoMachines::Enter(int i, std::string* error) {
  int ns = OpenNetns(machines_[i].netns);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
    *error = "cannot enter " + machines_[i].netns + ": " + std::strerror(errno);
    // Closed after the message is built, because close may change errno.
    if (ns >= 0) ::close(ns);
    return false;
  }
  ::close(ns);
  ::setenv("TAVO_MACHINE_ROOT", machines_[i].root.c_str(), 1);
  ::setenv("TAVO_COMPUTER_NAME", machines_[i].name.c_str(), 1);
  ::unsetenv("TAVO_HOSTD_PORT");
  return true;
}

int TwoMachines::RunAs(int i, const std::string& user, const std::function<int()>& body, int timeout_ms) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (!user.empty()) {
    passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr) return -1;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  int ns = OpenNetns(machines_[i].netns);
  if (ns < 0) return -1;
  std::string root = machines_[i].root, name = machines_[i].name;
  // The child leaves through _exit, so it runs no destructors, which would otherwise stop the
  // parent's programs and delete its namespaces. An exit code keeps 8 bits: a body that returns
  // 256 is reported as 0.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child must not hold the parent's connections open (a peer would
    // never see them end): drop every inherited socket.
    for (int fd = 3; fd < 4096; ++fd) {
      struct stat st {};
      if (fd != ns && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) ::close(fd);
    }
    // Joining a namespace needs root's rights, so it comes before the change of user.
    if (::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
    ::setenv("TAVO_MACHINE_ROOT", root.c_str(), 1);
    ::setenv("TAVO_COMPUTER_NAME", name.c_str(), 1);
    ::unsetenv("TAVO_HOSTD_PORT");
    if (!user.empty()) {
      // The user id changes last, since setting the groups needs the rights that setuid gives up.
      // Exit code 125 marks a failure here.
      if (::initgroups(user.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
        ::_exit(125);
      }
    }
    ::_exit(body());
  }
  ::close(ns);
  if (pid < 0) return -1;
  return WaitChild(pid, timeout_ms);
}

}  // namespace tvtest
