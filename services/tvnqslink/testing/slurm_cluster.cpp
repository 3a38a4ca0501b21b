/*
 * Runs slurmctld and slurmd as child processes on loopback ports and drives them through Slurm's
 * command-line tools. Start makes up to three tries of StartOnce, which writes the configuration,
 * spawns both daemons and polls until the node is idle. The queries and Stop go through Run, which
 * points each command at conf_, so they mean nothing before StartOnce has set it. ctld_ and
 * slurmd_ hold the process ids, with -1 for no process; StartOnce and End reset them once a child
 * is reaped.
 */
#include "services/tvnqslink/testing/slurm_cluster.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tvtest {

namespace {

// A port that is free now (the kernel's choice for a socket bound to 0).
int FreePort() {
  // The socket is closed again before the port is returned, so the number is only a likely free
  // one; Start's retries cover the gap. Returns -1 when a socket call fails.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

std::string ShortHostName() {
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  // A name such as "node7.lab" becomes "node7"; one without a dot is kept whole.
  std::string h = host;
  auto dot = h.find('.');
  return dot == std::string::npos ? h : h.substr(0, dot);
}

// The name goes into a shell command unquoted, so it must be a plain program name.
bool OnPath(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The first of these that exists as a folder wins; "" tells the callers that there is none.
std::string PluginDir() {
  for (const char* d : {"/usr/lib/x86_64-linux-gnu/slurm-wlm", "/usr/lib/aarch64-linux-gnu/slurm-wlm",
                        "/usr/lib/slurm-wlm", "/usr/lib64/slurm"}) {
    struct stat st {};
    if (::stat(d, &st) == 0 && S_ISDIR(st.st_mode)) return d;
  }
  return "";
}

}  // namespace

bool SlurmCluster::Installed() {
  return OnPath("slurmctld") && OnPath("slurmd") && OnPath("scontrol") && !PluginDir().empty();
}

// Returns the child's process id to the caller, or -1 when the fork fails; everything after the
// first return runs in the child alone, which either becomes the program or exits with 127.
pid_t SlurmCluster::Spawn(const char* program, const char* const* args, const std::string& log) {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The daemon ends with the test process, however that ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that died before the prctl call would never trigger the death signal, so a changed
  // parent id ends the child here.
  if (::getppid() != parent) ::_exit(127);
  // NOLINTNEXTLINE(android-cloexec-open): the daemon's stdout and stderr, inheritable
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  int null_fd = ::open("/dev/null", O_RDONLY);  // NOLINT(android-cloexec-open): the daemon's stdin, inheritable
  if (null_fd >= 0) ::dup2(null_fd, 0);
  ::setenv("SLURM_CONF", conf_.c_str(), 1);
  // The sanitizer runtime of the test must not reach the daemons.
  ::unsetenv("LD_PRELOAD");
  ::execvp(program, const_cast<char* const*>(args));
  ::_exit(127);
}

bool SlurmCluster::Start(const std::string& folder, std::string* error) {
  // A port taken between its choice and the daemon's bind ends the daemon
  // at once: such a start is tried again with other ports.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Only a daemon that ended early sets this; a missing plug-in folder or a node that never
    // becomes idle would not improve with new ports. Stop comes before the next try because the
    // other daemon may still be running.
    bool again = false;
    if (StartOnce(folder, error, &again)) return true;
    Stop();
    if (!again) return false;
  }
  return false;
}

// The folder must exist already. A later try reuses its state and spool folders, replaces
// slurm.conf with the new ports and appends to the daemons' .out files.
bool SlurmCluster::StartOnce(const std::string& folder, std::string* error, bool* again) {
  *again = false;
  folder_ = folder;
  conf_ = folder + "/slurm.conf";
  std::string plugins = PluginDir();
  if (plugins.empty()) {
    *error = "no Slurm plug-in folder";
    return false;
  }
  ::mkdir((folder + "/state").c_str(), 0700);
  ::mkdir((folder + "/spool").c_str(), 0755);
  int ctl_port = FreePort(), d_port = FreePort();
  while (d_port == ctl_port) d_port = FreePort();
  if (ctl_port <= 0 || d_port <= 0) {
    *error = "no free port";
    return false;
  }
  unsigned cpus = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, and the node needs at least one
  // CPU.
  if (cpus == 0) cpus = 1;
  std::ostringstream c;
  c << "ClusterName=tvtest\n"
    << "SlurmctldHost=" << ShortHostName() << "(127.0.0.1)\n"
    << "SlurmctldPort=" << ctl_port << "\n"
    << "SlurmdPort=" << d_port << "\n"
    << "SlurmUser=root\nSlurmdUser=root\n"
    << "AuthType=auth/munge\nCredType=cred/munge\n"
    << "StateSaveLocation=" << folder << "/state\n"
    << "SlurmdSpoolDir=" << folder << "/spool\n"
    << "SlurmctldPidFile=" << folder << "/slurmctld.pid\n"
    << "SlurmdPidFile=" << folder << "/slurmd.pid\n"
    << "SlurmctldLogFile=" << folder << "/slurmctld.log\n"
    << "SlurmdLogFile=" << folder << "/slurmd.log\n"
    << "PluginDir=" << plugins << "\n"
    << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
    << "SelectType=select/linear\nSchedulerType=sched/builtin\n"
    << "JobCompType=jobcomp/none\nAccountingStorageType=accounting_storage/none\n"
    << "JobAcctGatherType=jobacct_gather/none\nMpiDefault=none\n"
    << "MailProg=/bin/true\nReturnToService=2\n"
    << "MessageTimeout=2\nSlurmdTimeout=30\nInactiveLimit=0\nMinJobAge=600\nKillWait=1\n"
    << "NodeName=tvnode NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=" << cpus << " State=UNKNOWN\n"
    << "PartitionName=tvq Nodes=tvnode Default=YES MaxTime=INFINITE OverSubscribe=FORCE:4 State=UP\n"
    << "PartitionName=tvdown Nodes=tvnode MaxTime=INFINITE State=DOWN\n";
  {
    // The inner scope closes the file, and so flushes it, before the daemons read it.
    std::ofstream f(conf_);
    f << c.str();
    if (!f) {
      *error = "cannot write " + conf_;
      return false;
    }
  }
  // -D keeps each daemon in the foreground, so the id from fork stays the daemon's own and waitpid
  // and kill reach it.
  const char* ctld_args[] = {"slurmctld", "-D", "-i", "-f", conf_.c_str(), nullptr};
  ctld_ = Spawn("slurmctld", ctld_args, folder + "/slurmctld.out");
  const char* d_args[] = {"slurmd", "-D", "-N", "tvnode", "-f", conf_.c_str(), nullptr};
  slurmd_ = Spawn("slurmd", d_args, folder + "/slurmd.out");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // Until the controller answers, Run gives an empty string, which simply counts as not idle
    // yet.
    std::string node = Run("scontrol -o show node tvnode");
    if (node.find("State=IDLE") != std::string::npos) return true;
    int status = 0;
    // Both daemons are checked before the return, so that each one that ended is reaped and its id
    // cleared; Stop then never signals an id the system may have given to another process.
    bool ctld_ended = ::waitpid(ctld_, &status, WNOHANG) == ctld_;
    if (ctld_ended) ctld_ = -1;
    bool slurmd_ended = ::waitpid(slurmd_, &status, WNOHANG) == slurmd_;
    if (slurmd_ended) slurmd_ = -1;
    if (ctld_ended || slurmd_ended) {
      *error = "a Slurm daemon ended at its start; see " + folder;
      *again = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *error = "the Slurm node did not become idle; see " + folder;
  return false;
}

// Allows about 5 seconds (100 waits of 50 ms) after SIGTERM, then kills and waits without a limit.
// The id becomes -1, which makes a second call do nothing.
void SlurmCluster::End(pid_t* pid) {
  if (*pid <= 0) return;
  ::kill(*pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(*pid, &status, WNOHANG) == *pid) {
      *pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, &status, 0);
  *pid = -1;
}

void SlurmCluster::StopController() { End(&ctld_); }

void SlurmCluster::Stop() {
  // After StopController there is nobody to answer squeue or scancel, so the cancelling is
  // skipped.
  if (ctld_ > 0) {
    // Jobs still running end first, so that no job step outlives the node.
    std::string ids = Run("squeue -h -o %i");
    std::istringstream in(ids);
    std::string id;
    bool any = false;
    while (in >> id) {
      Run("scancel " + id);
      any = true;
    }
    // Waits about 10 seconds at most, plus the time of the commands, and not at all when no job
    // was listed. slurmd must still be up here, as it is what ends the jobs' processes.
    for (int i = 0; any && i < 100; ++i) {
      if (Run("squeue -h -t running,completing,pending -o %i").find_first_not_of(" \n") == std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  End(&slurmd_);
  End(&ctld_);
}

std::string SlurmCluster::Run(const std::string& command_line) const {
  // The command line reaches the shell as it is, so callers quote characters such as '|'
  // themselves. Errors are dropped: a failed command usually looks like one with no output.
  std::string cmd = "SLURM_CONF='" + conf_ + "' LD_PRELOAD= " + command_line + " 2>/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string SlurmCluster::JobState(std::uint32_t slurm_id) const {
  std::string s = Run("scontrol -o show job " + std::to_string(slurm_id));
  auto at = s.find("JobState=");
  if (at == std::string::npos) return "";
  // Skips the 9 characters of "JobState=": from "JobState=RUNNING Reason=None" the result is
  // "RUNNING".
  at += 9;
  auto end = s.find_first_of(" \n", at);
  return s.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::uint32_t SlurmCluster::FindJob(std::uint32_t job_no) const {
  std::string want = "tavo job " + std::to_string(job_no);
  std::istringstream in(Run("squeue -h -t all -o '%i|%k'"));
  std::string line;
  while (std::getline(in, line)) {
    auto bar = line.find('|');
    // The whole comment must match, so job 41 is not taken for job 4101. For "17|tavo job 4101"
    // the bar is at 2, the text from 3 on is compared, and 17 is returned.
    if (bar != std::string::npos && line.substr(bar + 1) == want) {
      return static_cast<std::uint32_t>(std::stoul(line.substr(0, bar)));
    }
  }
  return 0;
}

std::string SlurmCluster::WaitJobState(std::uint32_t slurm_id, const std::string& states, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string last;
  for (;;) {
    last = JobState(slurm_id);
    // The bars on both sides make only whole names match: "FAILED" is found in
    // "|COMPLETED|FAILED|", but "COMPLETE" is not.
    std::string padded = "|" + states + "|";
    if (!last.empty() && padded.find("|" + last + "|") != std::string::npos) return last;
    // Tested after the query, so even a time-out of 0 looks once. The result may be a state that
    // was not asked for, or "", and the caller has to compare it.
    if (std::chrono::steady_clock::now() >= deadline) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tvtest
