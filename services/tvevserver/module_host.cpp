#include "services/tvevserver/module_host.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "libs/common/jobenv/job_environment.h"
#include "platform/base/unique_fd.h"
#include "services/tvevserver/module_wire.h"

namespace evsrv {

namespace {

constexpr int kChildChannel = 3;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits up to ms (-1: no limit) for fd to be readable; false on time-out.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool LookUp(const std::string& name, passwd* pw, std::vector<char>* buf) {
  buf->assign(16384, '\0');
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), pw, buf->data(), buf->size(), &found) == 0 && found != nullptr) return true;
  // Names are compared without ASCII case: the account may be spelt
  // otherwise than the definition has it.
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return lower != name && ::getpwnam_r(lower.c_str(), pw, buf->data(), buf->size(), &found) == 0 && found != nullptr;
}

// The environment of a module host, and so of every program its box
// starts: the one a job of the account gets, never this service's.
std::vector<std::string> HostEnvironment(const HostAccount& a) {
  std::vector<std::string> env = jobenv::SystemEnvironment();
  if (!a.name.empty()) {
    jobenv::AddAccountVariables(&env, a.name, a.home, a.shell, a.uid);
    return env;
  }
  // No account named: the service's own.
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384, '\0');
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    jobenv::AddAccountVariables(&env, pw.pw_name, pw.pw_dir != nullptr ? pw.pw_dir : "/",
                                pw.pw_shell != nullptr ? pw.pw_shell : "", pw.pw_uid);
  }
  return env;
}

}  // namespace

std::string FindHostAccount(const std::string& user, HostAccount* out) {
  *out = HostAccount{};
  if (user.empty()) return "";
  passwd pw{};
  std::vector<char> buf;
  if (!LookUp(user, &pw, &buf)) return "no account " + user;
  out->uid = pw.pw_uid;
  out->gid = pw.pw_gid;
  out->name = pw.pw_name;
  out->home = pw.pw_dir != nullptr ? pw.pw_dir : "/";
  out->shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
  if (pw.pw_uid == ::geteuid()) return "";  // this process's own account
  if (::geteuid() != 0) {
    *out = HostAccount{};
    return "cannot run as " + user;
  }
  out->change = true;
  int n = 32;
  out->groups.resize(std::size_t(n));
  while (::getgrouplist(pw.pw_name, pw.pw_gid, out->groups.data(), &n) < 0) {
    out->groups.resize(std::size_t(n) + 16);
    n = int(out->groups.size());
  }
  out->groups.resize(std::size_t(n));
  return "";
}

ModuleHost::~ModuleHost() { Close(); }

pid_t ModuleHost::pid() const {
  std::lock_guard l(m_);
  return pid_;
}

void ModuleHost::Kill() {
  std::lock_guard l(m_);
  // The child is reaped only by Close under this lock, so pid_ still names it.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

void ModuleHost::Close() {
  std::lock_guard l(m_);
  fd_ = platform::UniqueFd();
  if (pid_ <= 0) return;
  // The child ends when its channel closes; one stuck before it reads
  // again (a module's start-up that hangs) is killed.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string ModuleHost::Start(const std::string& program, const std::string& module_path, const char* function,
                              bool trace, const std::string& account, int timeout_ms) {
  Close();
  lost_ = true;
  reports_wait_set_ = false;
  HostAccount as;
  if (std::string why = FindHostAccount(account, &as); !why.empty()) return why;
  // The host takes the account's ids first thing, before it reads a frame
  // (tvevmodhost): "--as uid gid group,group,...".
  std::vector<std::string> args = {program};
  if (as.change) {
    std::string groups;
    for (gid_t g : as.groups) groups += (groups.empty() ? "" : ",") + std::to_string(g);
    args.insert(args.end(), {"--as", std::to_string(as.uid), std::to_string(as.gid), groups.empty() ? "-" : groups});
  }
  std::vector<std::string> env = HostEnvironment(as);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return "socketpair failed";
  platform::UniqueFd parent(sv[0]), child(sv[1]);
  if (child.get() == kChildChannel) {
    // dup2 onto the same number would leave the close-on-exec flag set.
    child = platform::UniqueFd(::fcntl(child.get(), F_DUPFD_CLOEXEC, 10));
    if (!child.ok()) return "fcntl failed";
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, child.get(), kChildChannel);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  child = platform::UniqueFd();
  if (rc != 0) return "cannot start " + program;
  {
    std::lock_guard l(m_);
    pid_ = pid;
    fd_ = std::move(parent);
  }
  wire::Out load(wire::kLoad);
  load.Text(module_path);
  load.Text(function);
  load.U32(trace ? 1 : 0);
  if (!wire::WriteFrame(fd_.get(), load.Frame())) return "the module host ended";
  std::int64_t until = NowMs() + timeout_ms;
  for (;;) {
    int left = int(until - NowMs());
    if (left <= 0 || !Readable(fd_.get(), left)) {
      Kill();
      return "the module host did not answer";
    }
    char type = 0;
    std::string body;
    if (!wire::ReadFrame(fd_.get(), &type, &body)) return "the module host ended";
    if (type != wire::kLoaded) continue;  // a trace line of the module's start-up
    wire::In in(body.data(), body.size());
    std::uint32_t failed = in.U32();
    std::string why;
    in.Text(&why);
    const bool reports = in.U32() != 0;
    if (!in.ok()) return "bad answer of the module host";
    if (failed != 0) return why;
    reports_wait_set_ = reports;
    lost_ = false;
    return "";
  }
}

ModuleHost::Outcome ModuleHost::Call(const ALLINFO& box, const CallOptions& o, Result* result) {
  Outcome out = Exchange(box, o, result);
  if (out != Outcome::kReturned) lost_ = true;
  return out;
}

ModuleHost::Outcome ModuleHost::Exchange(const ALLINFO& box, const CallOptions& o, Result* result) {
  wire::Out call(wire::kCall);
  call.U32(o.kind);
  wire::PutItem(call, box);
  if (o.kind == wire::kCallCondition) {
    wire::PutItem(call, *o.line);
    call.U32(o.index);
  }
  if (!fd_.ok() || !wire::WriteFrame(fd_.get(), call.Frame())) return Outcome::kLost;
  bool stop_sent = o.stop_fd < 0;
  const std::int64_t until = o.timeout_ms < 0 ? 0 : NowMs() + o.timeout_ms;
  for (;;) {
    // The host's answer and the stop both wake the poll: with no time limit
    // a call that only waits costs nothing until one of them comes.
    int wait = -1;
    if (o.timeout_ms >= 0) {
      std::int64_t left = until - NowMs();
      if (left <= 0) return Outcome::kTimedOut;
      wait = int(std::min<std::int64_t>(left, 1 << 30));
    }
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_sent ? -1 : o.stop_fd, POLLIN, 0}};
    if (::poll(p, 2, wait) < 0 && errno != EINTR) return Outcome::kLost;
    if (!stop_sent && (p[1].revents & POLLIN)) {
      stop_sent = true;
      if (!wire::WriteFrame(fd_.get(), wire::Out(wire::kStop).Frame())) return Outcome::kLost;
    }
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char type = 0;
    std::string body;
    if (!wire::ReadFrame(fd_.get(), &type, &body)) return Outcome::kLost;
    wire::In in(body.data(), body.size());
    if (type == wire::kWaitSet) {
      if (o.wait_set) o.wait_set();
      continue;
    }
    if (type == wire::kTrace) {
      std::string text;
      in.Text(&text);
      if (o.trace) o.trace(text);
      continue;
    }
    if (type != wire::kReturn) return Outcome::kLost;
    result->code = in.U32();
    wire::ItemCopy copy;
    if (!wire::GetItem(in, &copy, false)) return Outcome::kLost;
    result->result_count = copy.detail.result_count;
    result->save_at_stop = copy.item.save_at_stop;
    result->results = std::move(copy.results);
    return Outcome::kReturned;
  }
}

}  // namespace evsrv
