/*
 * Runs services as child processes and answers clients' requests about them over a Unix socket. An
 * accepting thread gives each connection its own thread, a monitor thread polls the processes for
 * their end, and an optional thread does the automatic start. A start goes through StartLocked,
 * which brings up dependencies first, to Launch, which waits until the new program connects back
 * with its token and ServeAttach hands its socket to the Runtime. mutex_ guards runtimes, handles
 * and the database lock; waits on changed_ release it so that status reports and process ends can
 * get in. Stop therefore ends the services first, while those threads still run, and joins the
 * threads afterwards.
 */
#include "platform/hostd/scm/manager.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/hostd/server.h"
#include "platform/hostlink/protocol.h"
#include "platform/path/path.h"
#include "platform/process/process.h"
#include "platform/service/scm_wire.h"
#include "platform/text/text.h"

namespace hostd::scm {

using namespace platform;
using namespace platform::scm_wire;
using Clock = std::chrono::steady_clock;

namespace {

void ScmLog(const std::string& line) { hostd::Log("scm: " + line); }

// The most a caller without admin rights may hold on the manager. GrantAccess refuses a request
// that goes beyond this set instead of trimming it.
constexpr DWORD kManagerReadable =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
constexpr DWORD kServiceReadable =
    SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE | READ_CONTROL;
// Bits 16 to 20, which GrantAccess keeps beside the 16 object-specific bits below them.
constexpr DWORD kStandardRights = 0x001F0000;

// The rights asked for, generic rights mapped; ERROR_ACCESS_DENIED when the
// caller may not have them all.
DWORD GrantAccess(DWORD asked, bool manager, bool admin, DWORD* granted) {
  const DWORD all = manager ? SC_MANAGER_ALL_ACCESS : SERVICE_ALL_ACCESS;
  const DWORD allowed = admin ? all : (manager ? kManagerReadable : kServiceReadable);
  // Generic bits and MAXIMUM_ALLOWED are masked off here and come back below as specific rights;
  // other high bits are ignored, not refused.
  DWORD r = asked & (0xFFFF | kStandardRights);
  if (asked & GENERIC_READ) {
    r |= manager ? (SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL)
                 : (kServiceReadable & ~SERVICE_INTERROGATE);
  }
  if (asked & GENERIC_WRITE) {
    r |= manager ? (SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG | READ_CONTROL)
                 : (SERVICE_CHANGE_CONFIG | READ_CONTROL);
  }
  // Without admin rights this mapping ends in a refusal: it holds SC_MANAGER_LOCK for the manager
  // and SERVICE_START for a service, and neither is in the readable sets. GENERIC_READ stays
  // within them and is granted.
  if (asked & GENERIC_EXECUTE) {
    r |= manager ? (SC_MANAGER_CONNECT | SC_MANAGER_LOCK | READ_CONTROL)
                 : (SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE |
                    SERVICE_USER_DEFINED_CONTROL | READ_CONTROL);
  }
  if (asked & GENERIC_ALL) r |= all;
  // Adds only what the caller may have, so this bit alone never causes a refusal.
  if (asked & MAXIMUM_ALLOWED) r |= allowed;
  if (r & ~allowed) return ERROR_ACCESS_DENIED;
  // A manager handle carries the connect right even when 0 was asked for. A service handle opened
  // with 0 keeps no right, and Held then refuses it for every request that needs one.
  if (manager) r |= SC_MANAGER_CONNECT;
  *granted = r;
  return 0;
}

// Length counts bytes, not characters. A NUL is looked for explicitly because a std::string read
// from a request can carry one in its middle.
bool ValidName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxServiceNameLength && name.find_first_of("/\\") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// 16 random bytes become 32 lowercase hex digits; byte 0x3F, for example, gives "3f".
std::string Token() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on until all
    // 16 are filled.
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char* kHex = "0123456789abcdef";
  std::string t;
  for (unsigned char c : raw) {
    t += kHex[c >> 4];
    t += kHex[c & 15];
  }
  return t;
}

bool IEquals(const std::string& a, const std::string& b) { return FoldName(a) == FoldName(b); }

// The user a service account names: "" for hostd's own account
// (LocalSystem); false when the account is not one of this machine.
bool AccountUser(const std::string& account, std::string* user) {
  std::string a = account;
  // An empty account means LocalSystem. The empty user name tells Launch to keep hostd's own HOME,
  // USER and LOGNAME.
  if (a.empty() || IEquals(a, "LocalSystem") || IEquals(a, ".\\LocalSystem")) {
    user->clear();
    return true;
  }
  // Both built-in accounts run as "nobody", and count as valid only where that user exists.
  if (IEquals(a, "NT AUTHORITY\\LocalService") || IEquals(a, "NT AUTHORITY\\NetworkService")) {
    *user = "nobody";
    return ::getpwnam("nobody") != nullptr;
  }
  // Domain parts are dropped without being checked: "HOST\svc" and "svc@host" both become "svc". A
  // lone "HOST\" leaves nothing and is refused below.
  std::size_t slash = a.rfind('\\');
  if (slash != std::string::npos) a.erase(0, slash + 1);
  std::size_t at = a.find('@');
  if (at != std::string::npos) a.erase(at);
  if (a.empty()) return false;
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  // getpwnam_r returns 0 with a null result when there is no such user, so both have to be tested.
  if (::getpwnam_r(a.c_str(), &pw, buf, sizeof buf, &out) != 0 || out == nullptr) return false;
  *user = out->pw_name;
  return true;
}

// %NAME% parts from this process's environment; unknown names stay.
std::string ExpandEnvironment(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // With ROOT=/opt, "%ROOT%/a" becomes "/opt/a". A '%' without a closing partner, as in "100%",
    // gets npos here and is copied as it is, and so is the first '%' of "%%".
    std::size_t end = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
    if (end != std::string::npos && end > i + 1) {
      const char* v = std::getenv(text.substr(i + 1, end - i - 1).c_str());
      if (v != nullptr) {
        out += v;
        i = end + 1;
        continue;
      }
    }
    // After an unknown name only its opening '%' is copied, so its closing '%' may open the next
    // name: "%A%B%" with only B set gives "%A" followed by B's value.
    out += text[i++];
  }
  return out;
}

// path is CP932, as the image path; the process layer starts the program
// under the system's spelling, so that is where it is looked for.
bool IsFile(const std::string& path) {
  std::string system;
  if (!Cp932ToSystem(path, &system)) return false;
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts. Permission to execute is not
  // looked at here; a path that cannot be converted counts as no file.
  return ::stat(system.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The program of an image path written for the other platform: as given,
// with '/' for '\', then without a final ".exe".
std::string ResolveProgram(const std::string& program) {
  // The order decides when several exist. "C:\svc\a.exe" is tried as written, then as
  // "C:/svc/a.exe", then as "C:\svc\a", and last as "C:/svc/a".
  std::vector<std::string> tries = {program, ToSlashes(program)};
  // n is taken before the loop because the loop appends to the vector; the shortened names must
  // not be visited again.
  for (std::size_t i = 0, n = tries.size(); i < n; ++i) {
    const std::string& t = tries[i];
    if (t.size() > 4 && IEquals(t.substr(t.size() - 4), ".exe")) {
      // push_back may move the vector's storage and leave t dangling, so t must not be used after
      // this call.
      tries.push_back(t.substr(0, t.size() - 4));
    }
  }
  for (const auto& t : tries) {
    if (IsFile(t)) return t;
  }
  // When none of them exists the slash form is returned, and the failure then shows up when the
  // process is started.
  return tries[1];
}

// Pending states count as active, so a service that is still stopping can neither be started again
// nor be removed.
bool IsActive(DWORD state) { return state != SERVICE_STOPPED; }

}  // namespace

// Admin rights come from uid 0, from membership of the group "tavoadm", or from owning the machine
// root directory. They are worked out once, so a session keeps them even if group membership
// changes later.
Caller MakeCaller(uid_t uid, gid_t gid, const std::string& user, std::vector<gid_t> groups, bool remote, pid_t pid) {
  Caller c;
  c.uid = uid;
  c.gid = gid;
  c.user = user;
  c.groups = std::move(groups);
  c.remote = remote;
  c.pid = pid;
  c.admin = uid == 0;
  if (!c.admin) {
    struct group gr {};
    struct group* out = nullptr;
    char buf[4096];
    if (::getgrnam_r("tavoadm", &gr, buf, sizeof buf, &out) == 0 && out != nullptr) {
      // The primary group is compared on its own because the list of supplementary groups need not
      // contain it.
      c.admin = gid == out->gr_gid || std::find(c.groups.begin(), c.groups.end(), out->gr_gid) != c.groups.end();
    }
  }
  if (!c.admin) {
    // The embedded instance: the developer who owns the machine root.
    struct stat st {};
    c.admin = ::stat(MachineRoot().c_str(), &st) == 0 && st.st_uid == uid;
  }
  return c;
}

// ---- state ----------------------------------------------------------------

struct ServiceManager::Runtime {
  std::string name;
  // Starts as "never started" in RuntimeOf, is reset by Launch, and is then moved by the program's
  // reports and by the monitor when the process ends.
  SERVICE_STATUS_PROCESS status;
  // Set by Launch and cleared by the monitor once the process has ended. It can still be set while
  // the status is SERVICE_STOPPED, because a program reports its stop before it exits.
  std::unique_ptr<Process> process;
  // Raised for each launched process. Code that gave up mutex_ compares it with the value it saw
  // before, to tell its own process from a later one under the same name.
  std::uint64_t generation = 0;
  // Proof a new program shows when it attaches; empty when no attach is expected.
  std::string token;
  // The service name first, then the caller's arguments, sent to the program as the answer to its
  // control attach.
  std::vector<std::string> start_args;
  // Shared, so that SendControl can go on using the socket without mutex_ while Launch replaces
  // it.
  std::shared_ptr<Socket> control;  // the manager's end of the control channel
  bool control_attached = false;
  bool status_attached = false;
  // Not held together with mutex_: SendControl gives that one up before taking this one, and takes
  // it back only after this one is released.
  std::mutex control_mutex;  // one control on the channel at a time
  DWORD unanswered = 0;      // controls whose answer came too late (under control_mutex)
  // Open service handles over all sessions. A service marked for delete stays until this reaches
  // 0.
  int handles = 0;
  bool marked_delete = false;
};

// Held by unique_ptr in connections_, so the raw pointer its thread uses stays valid while the
// list changes. An entry is destroyed only after its thread has been joined.
struct ServiceManager::Connection {
  Socket socket;
  std::jthread thread;
  // Set by the connection's thread as it ends, read by the accepting thread.
  std::atomic<bool> done{false};
};

// The id marks this session as owner of the database lock, where 0 stands for no owner. Taking it
// needs the manager's mutex, as connections create sessions on several threads.
ClientSession::ClientSession(ServiceManager* manager, Caller caller) : manager_(manager), caller_(std::move(caller)) {
  std::lock_guard lock(manager_->mutex_);
  id_ = manager_->next_session_++;
}

// ReleaseSession locks the manager's mutex, so a session must not be destroyed by a thread that
// holds it, nor after the manager is gone.
ClientSession::~ClientSession() { manager_->ReleaseSession(this); }

// Needs mutex_. The entry handed out points into the session's map and is good until that handle
// is closed.
DWORD ClientSession::Held(std::uint64_t id, ScHandle::Kind kind, DWORD right, Entry** e) {
  auto it = handles_.find(id);
  if (it == handles_.end() || it->second.kind != kind) return ERROR_INVALID_HANDLE;
  // One common bit is enough to pass, so callers ask for a single right at a time.
  if (!(it->second.access & right)) return ERROR_ACCESS_DENIED;
  *e = &it->second;
  return 0;
}

// The returned string is a ready reply body holding the new id. Ids only count up, so a closed
// handle's value does not come to mean another object. Service handles must go through
// AddServiceHandle, which also counts them in the Runtime.
std::string ClientSession::Add(ScHandle::Kind kind, DWORD access, std::string key) {
  std::uint64_t id = next_++;
  handles_[id] = {kind, access, std::move(key)};
  BodyWriter w;
  w.U64(id);
  return w.Take();
}

ServiceManager::ServiceManager() = default;

ServiceManager::~ServiceManager() { Stop(); }

// Breaks the monitor out of its endless poll so that it builds its list again. Several wakes
// before it runs add up in the counter and are cleared by one read.
void ServiceManager::Wake() {
  std::uint64_t one = 1;
  if (wake_fd_.ok()) {
    [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
  }
}

DWORD ServiceManager::Start(const ManagerOptions& options) {
  options_ = options;
  socket_path_ = options.socket_path.empty() ? ControlSocketPath() : options.socket_path;
  MakeDirs(MachineRunDir());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its final NUL. With the 108 bytes Linux gives sun_path, 107 characters
  // fit and 108 are refused.
  if (socket_path_.size() >= sizeof addr.sun_path) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Win32FromErrno(errno);
  listener_.Reset(fd);
  ::unlink(socket_path_.c_str());
  // The unlink before this removes a socket file left by an earlier run, which would make bind
  // fail with EADDRINUSE.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // errno is read before Close, which could overwrite it.
    DWORD e = Win32FromErrno(errno);
    listener_.Close();
    return e;
  }
  // Every local user may connect; what each may do is decided per request.
  ::chmod(socket_path_.c_str(), 0666);
  // Has to exist before the monitor thread starts, since that thread puts it first in its poll
  // list.
  wake_fd_ = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

  // Deletes that a stop interrupted.
  for (const auto& s : LoadAllServices()) {
    // The flag is in the database, so a delete that waited for a handle or a running process is
    // completed here, before any client is accepted.
    if (s.delete_flag) {
      ScmLog("removing " + s.config.service_name + ", marked for delete");
      RemoveService(s.config.service_name);
    }
  }
  // Set only once the socket is listening. After a failed Start, Stop finds it false and does
  // nothing.
  started_ = true;
  accept_thread_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
  monitor_thread_ = std::jthread([this](std::stop_token st) { MonitorLoop(st); });
  if (options_.start_automatic) {
    auto_thread_ = std::jthread([this] { AutomaticStart(); });
  } else {
    std::lock_guard lock(mutex_);
    // Without an automatic start there is nothing to wait for, so WaitAutomaticStart returns true
    // at once.
    auto_done_ = true;
  }
  return 0;
}

bool ServiceManager::WaitAutomaticStart(DWORD timeout_ms) {
  std::unique_lock lock(mutex_);
  // True means that the automatic start is over, not that every service runs: failures are only
  // logged, and a stop may cut the run short.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return auto_done_; });
}

void ServiceManager::AutomaticStart() {
  std::unique_lock lock(mutex_);
  // The list is read once and gives only the order and the candidates. StartLocked loads each
  // service again, so changes made while it waited without the mutex are seen.
  auto all = LoadAllServices();
  for (const auto& key : StartOrder(all)) {
    if (stopping_) break;
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const StoredService& s) { return FoldName(s.config.service_name) == key; });
    // Services of other start types are passed over here, but can still come up as a dependency of
    // an automatic one.
    if (it == all.end() || it->config.start_type != SERVICE_AUTO_START) continue;
    auto rt = FindRuntime(key);
    // It may already run, brought up as a dependency of an earlier one or by a client.
    if (rt && IsActive(rt->status.dwCurrentState)) continue;
    // A fresh set for each service. One shared set would report a service that was tried earlier
    // as a circular dependency.
    std::set<std::string> visiting;
    DWORD e = StartLocked(lock, it->config.service_name, {}, nullptr, &visiting);
    if (e != 0 && e != ERROR_SERVICE_ALREADY_RUNNING) {
      ScmLog("automatic start of " + it->config.service_name + " failed: error " + std::to_string(e));
    }
  }
  auto_done_ = true;
  changed_.notify_all();
}

void ServiceManager::Stop() {
  if (!started_) return;
  std::unique_lock lock(mutex_);
  // A second caller returns here without waiting for the first to finish.
  if (stopping_) return;
  stopping_ = true;
  // Lets StartLocked's wait for a dependency see stopping_ and give up.
  changed_.notify_all();
  // The automatic start needs mutex_ to finish, so joining it with the mutex held would deadlock.
  lock.unlock();
  if (auto_thread_.joinable()) auto_thread_.join();
  lock.lock();

  auto all = LoadAllServices();
  std::vector<std::string> order = StartOrder(all);
  // Dependents go first. If A needs B, the start order is B, A and services are stopped as A, B.
  std::reverse(order.begin(), order.end());
  // Services not in the database any more but still running go last.
  for (const auto& [key, rt] : runtimes_) {
    if (std::find(order.begin(), order.end(), key) == order.end()) order.push_back(key);
  }
  for (const auto& key : order) {
    auto rt = FindRuntime(key);
    if (!rt || !rt->process) continue;
    // SendControl and the waits below give up mutex_, so the end of this process is recognised by
    // its generation or by the cleared pointer.
    const std::uint64_t gen = rt->generation;
    auto ended = [&] { return !rt->process || rt->generation != gen; };
    // The control the service takes now: shutdown, else stop; none while
    // its start is pending (it accepts none then) or it is stopping.
    auto control_now = [&]() -> DWORD {
      const DWORD accepted = rt->status.dwControlsAccepted;
      if (!rt->control_attached || !IsActive(rt->status.dwCurrentState) ||
          rt->status.dwCurrentState == SERVICE_STOP_PENDING)
        return 0;
      return (accepted & SERVICE_ACCEPT_SHUTDOWN) ? SERVICE_CONTROL_SHUTDOWN
             : (accepted & SERVICE_ACCEPT_STOP)   ? SERVICE_CONTROL_STOP
                                                  : 0;
    };
    // Each service gets its own full stop time, counted from its turn.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.stop_timeout_ms);
    // A service still starting is sent its control as soon as it reports a
    // state that accepts one, within the same stop time.
    bool sent = false;
    while (!ended()) {
      if (!sent) {
        if (DWORD control = control_now(); control != 0) {
          // Set before SendControl, which gives up mutex_. A control is sent once only, even if
          // the service refuses it or answers too late.
          sent = true;
          SendControl(lock, rt, control);
          // The state may have changed while the mutex was free, so it is tested again before any
          // waiting.
          continue;
        }
      }
      // wait_until returns false only if the deadline passes with the condition still unmet; the
      // service is then ended by force below.
      if (!changed_.wait_until(lock, deadline, [&] { return ended() || (!sent && control_now() != 0); })) break;
    }
    if (!ended()) {
      ScmLog(rt->name + " did not stop in time; ending it");
      rt->process->Terminate(ERROR_PROCESS_ABORTED, true);
      // The monitor thread is still running and clears the process pointer when it sees the end,
      // which is what fulfils this wait.
      changed_.wait_for(lock, std::chrono::seconds(10), ended);
    }
  }
  // Connection threads take mutex_ when their sessions are released, so the joins below must run
  // without it.
  lock.unlock();

  accept_thread_.request_stop();
  // Shutting the listener down gets the accepting thread out of accept4. The descriptor is closed
  // only after the join, so its number cannot be reused under that thread.
  listener_.ShutdownBoth();
  if (accept_thread_.joinable()) accept_thread_.join();
  listener_.Close();
  ::unlink(socket_path_.c_str());
  {
    std::lock_guard cl(connections_mutex_);
    // Makes blocked reads and writes fail, so each connection's thread runs to its end and can be
    // joined.
    for (auto& c : connections_) c->socket.ShutdownBoth();
  }
  for (;;) {
    std::unique_ptr<Connection> c;
    {
      std::lock_guard cl(connections_mutex_);
      if (connections_.empty()) break;
      // Each connection leaves the list under the lock and is joined outside it. No new one can
      // come in, as the accepting thread has ended.
      c = std::move(connections_.front());
      connections_.pop_front();
    }
    if (c->thread.joinable()) c->thread.join();
  }
  monitor_thread_.request_stop();
  // The wake follows the stop request. The other way round the monitor could wake, see no request
  // and go back into its poll.
  Wake();
  if (monitor_thread_.joinable()) monitor_thread_.join();
  lock.lock();
  for (auto& [key, rt] : runtimes_) {
    // A service program still attached sees the end of its control channel.
    if (rt->control) rt->control->ShutdownBoth();
  }
  // Closed only now that the monitor, which polls and reads it, has been joined.
  wake_fd_ = platform::UniqueFd();
  started_ = false;
}

// ---- connections ------------------------------------------------------------

void ServiceManager::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stop.stop_requested()) break;
      // Out of descriptors or memory: the connection stays pending, so trying again at once would
      // spin. A pause of 100 ms gives others time to release some.
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
        ::poll(nullptr, 0, 100);
        continue;
      }
      break;
    }
    auto c = std::make_unique<Connection>();
    c->socket.Reset(fd);
    Connection* raw = c.get();
    // Held until the thread has been assigned below, so nobody who takes this lock finds a listed
    // connection without its thread.
    std::lock_guard cl(connections_mutex_);
    // Reap connections that have ended.
    for (auto it = connections_.begin(); it != connections_.end();) {
      // done is the last thing a connection's thread sets, so the join hardly waits.
      if ((*it)->done) {
        (*it)->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    connections_.push_back(std::move(c));
    raw->thread = std::jthread([this, raw] {
      Serve(raw);
      raw->done = true;
    });
  }
}

void ServiceManager::Serve(Connection* c) {
  const int fd = c->socket.fd();
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, so the uid does not depend on anything the client says.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
  Frame frame;
  if (RecvFrame(fd, &frame, kInfinite, 30000) != 0) return;
  // An attach counts only as the first frame. Later in a session the same code reaches Handle,
  // which answers ERROR_INVALID_FUNCTION.
  if (frame.op == kOpScmAttach) {
    ServeAttach(c, frame);
    return;
  }
  std::string user;
  std::vector<gid_t> groups;
  struct passwd pwbuf {};
  struct passwd* pw = nullptr;
  char buf[4096];
  // A uid without a passwd entry is still served, with an empty user name and no groups.
  if (::getpwuid_r(cred.uid, &pwbuf, buf, sizeof buf, &pw) == 0 && pw != nullptr) {
    user = pw->pw_name;
    int n = 64;
    groups.resize(static_cast<std::size_t>(n));
    // getgrouplist returns -1 when the array is too small and stores the needed count in n. With
    // 80 groups the first call fails, n becomes 80 and the second call fits.
    while (::getgrouplist(pw->pw_name, cred.gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<std::size_t>(n));
    }
    groups.resize(static_cast<std::size_t>(n));
  }
  // Lives as long as this loop, so however the connection ends, its handles are closed and its
  // database lock is released.
  ClientSession session(this, MakeCaller(cred.uid, cred.gid, user, groups, false, cred.pid));
  for (;;) {
    std::string reply;
    // Requests of one connection run one after the other. A long start holds up this client's next
    // request, while others go on whenever mutex_ is free.
    DWORD status = Handle(session, frame, &reply);
    if (SendFrame(fd, frame.op, status, reply, 30000) != 0) return;
    if (RecvFrame(fd, &frame, kInfinite, 30000) != 0) return;
  }
}

void ServiceManager::ServeAttach(Connection* c, const Frame& first) {
  const int fd = c->socket.fd();
  ucred cred{};
  socklen_t len = sizeof cred;
  ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
  BodyReader r(first.body);
  std::string token = r.Bytes(256);
  DWORD channel = r.U32();
  std::unique_lock lock(mutex_);
  std::shared_ptr<Runtime> rt;
  // Runtimes that expect no attach have an empty token, so an empty one must not get as far as the
  // comparison.
  if (r.Done() && !token.empty()) {
    for (auto& [key, candidate] : runtimes_) {
      // Token and process id must both match, so a child that inherited the environment of a
      // service cannot attach in its place.
      if (candidate->process && candidate->token == token && static_cast<pid_t>(candidate->process->id()) == cred.pid) {
        rt = candidate;
        break;
      }
    }
  }
  // Each channel can be attached once per launch, and channel numbers above the status channel are
  // refused.
  const bool taken = rt && ((channel == kChannelControl && rt->control_attached) ||
                            (channel == kChannelStatus && rt->status_attached) || channel > kChannelStatus);
  if (!rt || taken) {
    lock.unlock();
    ScmLog("refused a service attach from process " + std::to_string(cred.pid));
    SendFrame(fd, kOpScmAttach, ERROR_ACCESS_DENIED, {}, 5000);
    return;
  }
  const std::uint64_t gen = rt->generation;
  if (channel == kChannelControl) {
    BodyWriter w;
    w.U32(static_cast<DWORD>(rt->start_args.size()));
    for (const auto& a : rt->start_args) w.Bytes(a);
    // If the arguments cannot be delivered the runtime stays unattached, and Launch goes on
    // waiting until its own time is up.
    if (SendFrame(fd, kOpScmAttach, 0, w.str(), 5000) != 0) return;
    // The channel belongs to the service's runtime from now on; this
    // connection's thread ends without closing it.
    rt->control = std::make_shared<Socket>(c->socket.Release());
    // This flag is what Launch waits for: the start counts as taken from here, even if the status
    // is still SERVICE_START_PENDING.
    rt->control_attached = true;
  } else {
    if (SendFrame(fd, kOpScmAttach, 0, {}, 5000) != 0) return;
    rt->status_attached = true;
  }
  // With both channels attached the token has done its work, and clearing it ends its use.
  if (rt->control_attached && rt->status_attached) rt->token.clear();
  changed_.notify_all();
  if (channel == kChannelControl) return;

  // The status channel: one report after the other.
  lock.unlock();
  // A bad report is answered with an error and the channel stays open; only a failed read or write
  // ends the loop.
  for (;;) {
    Frame f;
    if (RecvFrame(fd, &f, kInfinite, 30000) != 0) return;
    BodyReader sr(f.body);
    SERVICE_STATUS_PROCESS s = GetStatus(sr);
    DWORD result = 0;
    if (f.op != kOpScmSetStatus || !sr.Done()) {
      result = ERROR_INVALID_DATA;
    } else if (s.dwCurrentState < SERVICE_STOPPED || s.dwCurrentState > SERVICE_PAUSED ||
               (s.dwServiceType & SERVICE_WIN32) == 0) {
      result = ERROR_INVALID_DATA;
    } else {
      lock.lock();
      // A late report must not change the status of a newer process or of one the monitor has
      // already seen end.
      if (rt->generation != gen || !rt->process) {
        result = ERROR_INVALID_HANDLE;
      } else {
        // The process id and flags are set by the manager, whatever the program sent. A stopped
        // service shows process id 0 and accepts no controls.
        s.dwProcessId = s.dwCurrentState == SERVICE_STOPPED ? 0 : rt->process->id();
        s.dwServiceFlags = 0;
        if (s.dwCurrentState == SERVICE_STOPPED) s.dwControlsAccepted = 0;
        rt->status = s;
        changed_.notify_all();
      }
      lock.unlock();
    }
    if (SendFrame(fd, kOpScmSetStatus, result, {}, 30000) != 0) {
      return;
    }
  }
}

void ServiceManager::ReleaseSession(ClientSession* session) {
  std::lock_guard lock(mutex_);
  for (auto& [id, e] : session->handles_) {
    if (e.kind == ScHandle::Kind::kService) {
      if (auto rt = FindRuntime(e.key)) {
        --rt->handles;
        // The last handle may have been all that kept a stopped service marked for delete.
        TryRemove(e.key);
      }
    }
  }
  session->handles_.clear();
  // A client that disconnects or dies with the database locked does not leave it locked.
  if (lock_owner_ == session->id_) lock_owner_ = 0;
}

// ---- processes ----------------------------------------------------------------

void ServiceManager::MonitorLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds;
    // Entry i - 1 belongs to fds[i], as fds[0] is the wake descriptor. The shared pointers keep
    // the runtimes alive during the poll, which runs without mutex_.
    std::vector<std::pair<std::shared_ptr<Runtime>, std::uint64_t>> owners;
    {
      std::lock_guard lock(mutex_);
      fds.push_back({wake_fd_.get(), POLLIN, 0});
      auto watch = [&](const std::shared_ptr<Runtime>& rt) {
        if (rt->process && rt->process->pidfd() >= 0) {
          fds.push_back({rt->process->pidfd(), POLLIN, 0});
          owners.emplace_back(rt, rt->generation);
        }
      };
      for (auto& [key, rt] : runtimes_) watch(rt);
      // Runtimes already removed from the map whose process has not ended yet.
      for (auto& rt : retired_) watch(rt);
    }
    // An interrupted poll starts over with a fresh list. There is no timeout, so a process
    // launched during the poll is watched only because Launch calls Wake.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      // Resets the counter; otherwise the next poll would return at once, again and again.
      [[maybe_unused]] ssize_t n = ::read(wake_fd_.get(), &v, sizeof v);
    }
    std::lock_guard lock(mutex_);
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      auto& [rt, gen] = owners[i - 1];
      if (rt->generation != gen || !rt->process) continue;
      DWORD code = 0;
      (void)rt->process->GetExitCode(&code);
      if (code == STILL_ACTIVE) continue;
      // A program that reported its stop keeps the exit codes it gave. Otherwise
      // ERROR_PROCESS_ABORTED is recorded, with the real exit code in the service-specific field.
      if (rt->status.dwCurrentState != SERVICE_STOPPED) {
        ScmLog(rt->name + " ended without stopping: exit code " + std::to_string(code));
        rt->status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
        rt->status.dwServiceSpecificExitCode = code;
      }
      rt->status.dwCurrentState = SERVICE_STOPPED;
      rt->status.dwControlsAccepted = 0;
      rt->status.dwCheckPoint = 0;
      rt->status.dwWaitHint = 0;
      rt->status.dwProcessId = 0;
      // Waits in Stop and Launch look for this null pointer. Process descriptors are closed here,
      // on the thread that polls them.
      rt->process.reset();
      // Frees a SendControl that is blocked on this channel; it then finds the service stopped and
      // reports ERROR_SERVICE_NOT_ACTIVE.
      if (rt->control) rt->control->ShutdownBoth();
      rt->token.clear();
      rt->control_attached = rt->status_attached = false;
      changed_.notify_all();
      std::erase(retired_, rt);
      // A retired runtime's name may belong to a new service by now, so removal is tried only if
      // the map still holds this same runtime.
      if (FindRuntime(FoldName(rt->name)) == rt) TryRemove(FoldName(rt->name));
    }
  }
}

// ---- helpers (mutex_ held) ----------------------------------------------------

std::shared_ptr<ServiceManager::Runtime> ServiceManager::FindRuntime(const std::string& key) {
  auto it = runtimes_.find(key);
  return it == runtimes_.end() ? nullptr : it->second;
}

std::shared_ptr<ServiceManager::Runtime> ServiceManager::RuntimeOf(const StoredService& s) {
  const std::string key = FoldName(s.config.service_name);
  // Creates the entry on first use, unlike FindRuntime. Runtimes thus exist only for services that
  // were opened, started or otherwise touched.
  auto& rt = runtimes_[key];
  if (!rt) {
    rt = std::make_shared<Runtime>();
    rt->name = s.config.service_name;
    rt->status.dwServiceType = s.config.service_type;
    rt->status.dwCurrentState = SERVICE_STOPPED;
    rt->status.dwWin32ExitCode = ERROR_SERVICE_NEVER_STARTED;
  }
  // The mark is only ever added, so a service loaded before its flag was written cannot clear it.
  rt->marked_delete = rt->marked_delete || s.delete_flag;
  return rt;
}

// Reads without creating a runtime, so listing services does not fill the map.
SERVICE_STATUS_PROCESS ServiceManager::StatusOf(const StoredService& s) {
  if (auto rt = FindRuntime(FoldName(s.config.service_name))) return rt->status;
  SERVICE_STATUS_PROCESS st;
  st.dwServiceType = s.config.service_type;
  st.dwCurrentState = SERVICE_STOPPED;
  st.dwWin32ExitCode = ERROR_SERVICE_NEVER_STARTED;
  return st;
}

bool ServiceManager::LockedByOther(const ClientSession* session) const {
  // With owner 3, session 3 may go on while session 4 may not. A null session, as the automatic
  // start passes, is held off by any owner.
  return lock_owner_ != 0 && (session == nullptr || session->id_ != lock_owner_);
}

DWORD ServiceManager::Changeable(const Runtime& rt, const ClientSession* session) const {
  if (rt.marked_delete) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (LockedByOther(session)) return ERROR_SERVICE_DATABASE_LOCKED;
  return 0;
}

// Callable at any time with mutex_ held; it does nothing until the service is marked, closed by
// everyone and stopped. It is therefore called wherever one of these may just have become true: on
// a delete, a closed handle and an ended process.
void ServiceManager::TryRemove(const std::string& key) {
  auto rt = FindRuntime(key);
  if (!rt || !rt->marked_delete || rt->handles > 0 || rt->status.dwCurrentState != SERVICE_STOPPED) {
    return;
  }
  ScmLog("removing " + rt->name);
  RemoveService(rt->name);
  runtimes_.erase(key);
  // A program that reported its stop may take a moment to end; it is still
  // watched so that it is reaped, but the name is free at once.
  if (rt->process) retired_.push_back(rt);
}

std::vector<std::string> ServiceManager::StartOrder(const std::vector<StoredService>& all) const {
  std::map<std::string, const StoredService*> by_key;
  for (const auto& s : all) by_key[FoldName(s.config.service_name)] = &s;
  std::vector<std::string> order;
  std::set<std::string> seen;
  std::function<void(const std::string&)> visit = [&](const std::string& key) {
    // Marked before its dependencies are visited, so a cycle in the data ends the descent instead
    // of recursing for ever.
    if (!seen.insert(key).second) return;
    auto it = by_key.find(key);
    // A dependency that is not in the database is left out of the order; StartLocked reports it
    // when the service is started.
    if (it == by_key.end()) return;
    for (const auto& d : it->second->config.dependencies) {
      if (!d.empty() && d[0] != SC_GROUP_IDENTIFIER) visit(FoldName(d));
    }
    // Added after its dependencies. With A needing C, and B on its own, visiting in key order
    // gives C, A, B.
    order.push_back(key);
  };
  for (const auto& [key, s] : by_key) visit(key);
  return order;
}

// Collects direct and indirect dependents. If B needs A and C needs B, the result for A is C, B,
// which is also the order in which they can be stopped.
std::vector<std::string> ServiceManager::Dependents(const std::string& key,
                                                    const std::vector<StoredService>& all) const {
  std::set<std::string> found;
  std::vector<std::string> todo = {key};
  while (!todo.empty()) {
    std::string k = todo.back();
    todo.pop_back();
    for (const auto& s : all) {
      const std::string sk = FoldName(s.config.service_name);
      // Skipping what is already found, and the service itself, keeps the search finite when
      // dependencies form a cycle.
      if (found.count(sk) || sk == key) continue;
      for (const auto& d : s.config.dependencies) {
        if (FoldName(d) == k) {
          found.insert(sk);
          todo.push_back(sk);
          break;
        }
      }
    }
  }
  // Stoppable one after the other: the reverse of the start order.
  std::vector<std::string> out;
  for (const auto& k : StartOrder(all)) {
    if (found.count(k)) out.push_back(k);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

DWORD ServiceManager::CheckConfig(const StoredService& s, const std::vector<StoredService>& all, bool creating) const {
  const ServiceConfig& c = s.config;
  if (!ValidName(c.service_name)) return ERROR_INVALID_NAME;
  // Only programs that hold a single service are taken, with or without the interactive flag;
  // drivers and shared processes are refused.
  if ((c.service_type & ~SERVICE_INTERACTIVE_PROCESS) != SERVICE_WIN32_OWN_PROCESS) {
    return ERROR_INVALID_PARAMETER;
  }
  // Leaves automatic, manual and disabled, the values 2 to 4. The boot and system start types, 0
  // and 1, are refused.
  if (c.start_type < SERVICE_AUTO_START || c.start_type > SERVICE_DISABLED) {
    return ERROR_INVALID_PARAMETER;
  }
  if (c.error_control > SERVICE_ERROR_CRITICAL) return ERROR_INVALID_PARAMETER;
  if (c.binary_path.empty() || c.display_name.size() > kMaxServiceNameLength) {
    return ERROR_INVALID_PARAMETER;
  }
  std::string user;
  if (!AccountUser(c.service_start_name, &user)) return ERROR_INVALID_SERVICE_ACCOUNT;
  const std::string key = FoldName(c.service_name);
  for (const auto& o : all) {
    const std::string ok = FoldName(o.config.service_name);
    if (ok == key) {
      // A name waiting for its delete is still taken, but gets its own error so that the caller
      // can tell the cases apart.
      if (creating) return o.delete_flag ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
      continue;
    }
    // A display name must differ from the display names and the service names of all others,
    // ignoring case as FoldName does, so that a lookup by display name has one answer.
    if (FoldName(o.config.display_name) == FoldName(c.display_name) || ok == FoldName(c.display_name)) {
      return ERROR_DUPLICATE_SERVICE_NAME;
    }
  }
  // No dependency may lead back to the service itself.
  std::map<std::string, const ServiceConfig*> by_key;
  for (const auto& o : all) by_key[FoldName(o.config.service_name)] = &o.config;
  // Puts the new settings over the stored ones, so the search sees the dependencies as they would
  // be after the write.
  by_key[key] = &c;
  std::set<std::string> seen;
  std::vector<std::string> todo;
  for (const auto& d : c.dependencies) {
    if (d.empty()) return ERROR_INVALID_PARAMETER;
    if (d[0] != SC_GROUP_IDENTIFIER) todo.push_back(FoldName(d));
  }
  while (!todo.empty()) {
    std::string k = todo.back();
    todo.pop_back();
    // If A already needs B and B is changed to need A, the search starts at A, reaches B and stops
    // here.
    if (k == key) return ERROR_CIRCULAR_DEPENDENCY;
    if (!seen.insert(k).second) continue;
    auto it = by_key.find(k);
    // A dependency that does not exist yet is accepted.
    if (it == by_key.end()) continue;
    for (const auto& d : it->second->dependencies) {
      if (!d.empty() && d[0] != SC_GROUP_IDENTIFIER) todo.push_back(FoldName(d));
    }
  }
  return 0;
}

// Called and returns with the lock held, but gives it up while waiting, so state read before a
// nested start or a wait has to be read again. A null session stands for the manager itself.
DWORD ServiceManager::StartLocked(std::unique_lock<std::mutex>& lock, const std::string& name,
                                  const std::vector<std::string>& args, const ClientSession* session,
                                  std::set<std::string>* visiting) {
  if (stopping_) return ERROR_SHUTDOWN_IN_PROGRESS;
  StoredService s;
  DWORD e = LoadService(name, &s);
  if (e != 0) return e;
  const std::string key = FoldName(s.config.service_name);
  // The set is passed down through the dependencies, so a cycle is reported here instead of
  // recursing without end.
  if (!visiting->insert(key).second) return ERROR_CIRCULAR_DEPENDENCY;
  auto rt = RuntimeOf(s);
  if (DWORD ce = Changeable(*rt, session)) return ce;
  if (s.config.start_type == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  if (IsActive(rt->status.dwCurrentState)) return ERROR_SERVICE_ALREADY_RUNNING;

  for (const auto& dep : s.config.dependencies) {
    if (dep.empty() || dep[0] == SC_GROUP_IDENTIFIER) continue;
    StoredService ds;
    // A missing dependency fails the start before the service's own program is touched.
    if (LoadService(dep, &ds) != 0) return ERROR_SERVICE_DEPENDENCY_DELETED;
    auto drt = RuntimeOf(ds);
    if (!IsActive(drt->status.dwCurrentState)) {
      DWORD de = StartLocked(lock, dep, {}, session, visiting);
      // ERROR_SERVICE_ALREADY_RUNNING is fine here: someone else started the dependency while the
      // mutex was free.
      if (de != 0 && de != ERROR_SERVICE_ALREADY_RUNNING) {
        ScmLog(s.config.service_name + ": dependency " + dep + " did not start: error " + std::to_string(de));
        // A deleted dependency further down is reported as such; every other cause becomes
        // ERROR_SERVICE_DEPENDENCY_FAIL, with the real one in the log only.
        return de == ERROR_SERVICE_DEPENDENCY_DELETED ? de : ERROR_SERVICE_DEPENDENCY_FAIL;
      }
    }
    // Wait for the dependency to run; a pending state that makes progress
    // keeps the wait going.
    auto deadline = Clock::now() + std::chrono::milliseconds(options_.dependency_timeout_ms);
    for (;;) {
      DWORD st = drt->status.dwCurrentState;
      // A paused service, or one on its way into or out of pause, counts as up. Only
      // SERVICE_START_PENDING is left to wait for.
      if (st == SERVICE_RUNNING || st == SERVICE_PAUSED || st == SERVICE_PAUSE_PENDING ||
          st == SERVICE_CONTINUE_PENDING) {
        break;
      }
      if (st == SERVICE_STOPPED || st == SERVICE_STOP_PENDING || stopping_) {
        return ERROR_SERVICE_DEPENDENCY_FAIL;
      }
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        return ERROR_SERVICE_DEPENDENCY_FAIL;
      }
    }
    // The service itself may have been started meanwhile.
    if (IsActive(rt->status.dwCurrentState)) return ERROR_SERVICE_ALREADY_RUNNING;
  }
  return Launch(lock, s, args);
}

DWORD ServiceManager::Launch(std::unique_lock<std::mutex>& lock, const StoredService& s,
                             const std::vector<std::string>& args) {
  auto rt = RuntimeOf(s);
  // A program that reported stopped but has not ended yet gets a moment.
  if (rt->process) {
    // The wait ends when the old process is gone or when another caller has launched a new one
    // meanwhile; the checks below tell the two apart.
    const std::uint64_t old = rt->generation;
    if (!changed_.wait_for(lock, std::chrono::milliseconds(options_.stop_timeout_ms),
                           [&] { return !rt->process || rt->generation != old; })) {
      rt->process->Terminate(ERROR_PROCESS_ABORTED, true);
      changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !rt->process; });
    }
    if (rt->process) return ERROR_SERVICE_ALREADY_RUNNING;
    if (IsActive(rt->status.dwCurrentState)) return ERROR_SERVICE_ALREADY_RUNNING;
  }
  std::string user;
  // The account was checked when the configuration was written, but the user may have been removed
  // since.
  if (!AccountUser(s.config.service_start_name, &user)) return ERROR_SERVICE_LOGON_FAILED;

  StartInfo info;
  // Variables are expanded before the split, so spaces in a value take part in the splitting like
  // the rest of the text.
  info.argv = SplitCommandLine(ExpandEnvironment(s.config.binary_path));
  if (info.argv.empty()) return ERROR_FILE_NOT_FOUND;
  info.argv[0] = ResolveProgram(info.argv[0]);
  info.application = info.argv[0];
  const std::string token = Token();
  std::vector<std::string> env;
  for (auto& v : CurrentEnvironment()) {
    // Variables with this prefix in hostd's own environment are not handed on; the service gets
    // the values set below.
    if (v.rfind("TAVO_SERVICE_", 0) == 0) continue;
    // Another user's service must not inherit hostd's home and login names; they are added again
    // below from that user's passwd entry.
    if (!user.empty() && (v.rfind("HOME=", 0) == 0 || v.rfind("USER=", 0) == 0 || v.rfind("LOGNAME=", 0) == 0)) {
      continue;
    }
    env.push_back(v);
  }
  env.push_back(std::string(kServiceSocketEnv) + "=" + socket_path_);
  env.push_back(std::string(kServiceTokenEnv) + "=" + token);
  env.push_back(std::string(kServiceNameEnv) + "=" + s.config.service_name);
  struct passwd pwbuf {};
  struct passwd* pw = nullptr;
  char pwtext[4096];
  if (!user.empty() && ::getpwnam_r(user.c_str(), &pwbuf, pwtext, sizeof pwtext, &pw) == 0 && pw != nullptr) {
    {
      env.push_back(std::string("HOME=") + pw->pw_dir);
      env.push_back("USER=" + user);
      env.push_back("LOGNAME=" + user);
    }
  }
  info.environment = env;
  info.working_folder = "/";
  info.std_in = StdHandle::Null();
  info.new_session = true;
  info.user = user;

  auto process = std::make_unique<Process>();
  // Runs with mutex_ held. A quick program may connect before the runtime is filled in, but
  // ServeAttach has to wait for the mutex and so finds the token and process in place.
  DWORD e = StartProcess(info, process.get());
  if (e != 0) {
    ScmLog("cannot start " + s.config.service_name + " (" + info.application + "): error " + std::to_string(e));
    if (e == ERROR_NO_SUCH_USER) e = ERROR_SERVICE_LOGON_FAILED;
    // Nothing in the runtime has been changed yet, so a failed start leaves the earlier status as
    // it was.
    return e;
  }
  // From here on, waits and reports that belong to the previous process no longer match.
  ++rt->generation;
  const std::uint64_t gen = rt->generation;
  rt->process = std::move(process);
  rt->token = token;
  rt->start_args.clear();
  rt->start_args.push_back(s.config.service_name);
  rt->start_args.insert(rt->start_args.end(), args.begin(), args.end());
  rt->control.reset();
  rt->control_attached = rt->status_attached = false;
  rt->status = SERVICE_STATUS_PROCESS{};
  rt->status.dwServiceType = s.config.service_type;
  rt->status.dwCurrentState = SERVICE_START_PENDING;
  rt->status.dwWaitHint = 2000;
  rt->status.dwProcessId = rt->process->id();
  ScmLog("started " + s.config.service_name + " as process " + std::to_string(rt->process->id()) +
         (user.empty() ? std::string() : " (user " + user + ")"));
  changed_.notify_all();
  // The monitor may be inside its poll with a list made before this process existed.
  Wake();

  // The start is taken once the program's dispatcher has its parameters.
  const bool taken = changed_.wait_for(lock, std::chrono::milliseconds(options_.start_timeout_ms),
                                       [&] { return rt->generation != gen || !rt->process || rt->control_attached; });
  // Success means that the program has taken its arguments, not that it runs; callers who need a
  // running service go on to watch the status.
  if (rt->generation == gen && rt->control_attached) return 0;
  if (rt->generation == gen && rt->process && !taken) {
    ScmLog(s.config.service_name + " did not take the start in time");
    // The process pointer is left for the monitor, which clears it and sets the status once the
    // process has really ended.
    rt->process->Terminate(ERROR_SERVICE_REQUEST_TIMEOUT, true);
    return ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  // The program ended, or was replaced by a newer one, before it attached.
  return ERROR_PROCESS_ABORTED;
}

// Returns with the lock held again, but gives it up for the whole exchange. The service may report
// its status before it answers, and ServeAttach needs mutex_ for that.
DWORD ServiceManager::SendControl(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Runtime>& rt,
                                  DWORD control) {
  // This copy keeps the socket open even if a new launch resets the runtime's pointer during the
  // exchange.
  std::shared_ptr<Socket> channel = rt->control;
  const std::uint64_t gen = rt->generation;
  if (!channel) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  const DWORD timeout = options_.control_timeout_ms;
  lock.unlock();
  DWORD result = 0;
  bool broken = false;
  {
    std::lock_guard cl(rt->control_mutex);
    Frame reply;
    // Answers to earlier controls that came too late are dropped first.
    while (rt->unanswered > 0 && RecvFrame(channel->fd(), &reply, timeout, timeout) == 0) {
      --rt->unanswered;
    }
    BodyWriter w;
    w.U32(control).U32(0);
    // While an older answer is still due nothing is sent, because that answer would be taken for
    // the reply to this control.
    DWORD e = rt->unanswered > 0 ? WSAETIMEDOUT : SendFrame(channel->fd(), kOpScmServiceControl, 0, w.str(), timeout);
    if (e == 0) e = RecvFrame(channel->fd(), &reply, timeout, timeout);
    if (e == 0 && reply.op != kOpScmServiceControl) e = ERROR_INVALID_DATA;
    if (e == 0) {
      // What the service itself answered, which may be an error of its own.
      result = reply.status;
    } else if (e == WSAETIMEDOUT) {
      ++rt->unanswered;
      result = ERROR_SERVICE_REQUEST_TIMEOUT;
    } else {
      broken = true;
    }
  }
  lock.lock();
  if (broken) {
    // Judged only after mutex_ is held again: a channel breaks when the process ends, and the
    // runtime shows whether that has been recorded.
    result = (rt->generation != gen || rt->status.dwCurrentState == SERVICE_STOPPED) ? ERROR_SERVICE_NOT_ACTIVE
                                                                                     : ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  return result;
}

// ---- requests ---------------------------------------------------------------------

DWORD ServiceManager::BeginServiceRequest(ClientSession& s, std::uint64_t id, DWORD right, ServiceRequest* q) {
  // The lock stays in q, so mutex_ is held until the caller's request goes out of scope, and the
  // handle pointer stays good that long. The service is read from the database for each request,
  // not cached.
  q->lock = std::unique_lock(mutex_);
  if (DWORD he = s.Held(id, ScHandle::Kind::kService, right, &q->handle)) return he;
  return LoadService(q->handle->key, &q->service);
}

DWORD ServiceManager::BeginServiceRequest(ClientSession& s, const Frame& f, DWORD right, ServiceRequest* q) {
  BodyReader r(f.body);
  std::uint64_t id = r.U64();
  // For requests whose body is nothing but the handle; extra bytes make them invalid.
  if (!r.Done()) return ERROR_INVALID_DATA;
  return BeginServiceRequest(s, id, right, q);
}

std::string ServiceManager::AddServiceHandle(ClientSession& s, const StoredService& st, DWORD granted) {
  auto rt = RuntimeOf(st);
  // Matches the decrement on close and in ReleaseSession. A handle added without it would let the
  // service be removed too early.
  ++rt->handles;
  return s.Add(ScHandle::Kind::kService, granted, FoldName(st.config.service_name));
}

DWORD ServiceManager::Handle(ClientSession& s, const Frame& f, std::string* reply) {
  // Failed requests normally send an empty body. OpControl is different and also sends the
  // service's status with its errors.
  reply->clear();
  BodyReader r(f.body);
  // Tests the kind only. Name lookups use it because they need a manager handle but no particular
  // right.
  auto entry = [&](std::uint64_t id, ScHandle::Kind kind) -> ClientSession::Entry* {
    auto it = s.handles_.find(id);
    if (it == s.handles_.end() || it->second.kind != kind) return nullptr;
    return &it->second;
  };
  switch (f.op) {
    case kOpScmOpenManager: {
      DWORD access = r.U32();
      if (!r.Done()) return ERROR_INVALID_DATA;
      DWORD granted = 0;
      if (DWORD e = GrantAccess(access, true, s.caller_.admin, &granted)) return e;
      std::lock_guard lock(mutex_);
      *reply = s.Add(ScHandle::Kind::kManager, granted);
      return 0;
    }
    case kOpScmOpenService: return OpOpenService(s, f, reply);
    case kOpScmCreate: return OpCreate(s, f, reply);
    case kOpScmDelete: {
      ServiceRequest q;
      if (DWORD e = BeginServiceRequest(s, f, DELETE, &q)) return e;
      auto rt = RuntimeOf(q.service);
      if (DWORD ce = Changeable(*rt, &s)) return ce;
      // Written to the database before the runtime is marked, so the delete is finished at the
      // next start if hostd ends in between.
      if (DWORD we = SetDeleteFlag(q.service.config.service_name)) return we;
      rt->marked_delete = true;
      ScmLog(q.service.config.service_name + " marked for delete by " + s.caller_.user);
      TryRemove(q.handle->key);
      return 0;
    }
    case kOpScmChangeConfig: return OpChangeConfig(s, f);
    case kOpScmLock: {
      std::uint64_t id = r.U64();
      if (!r.Done()) return ERROR_INVALID_DATA;
      std::lock_guard lock(mutex_);
      ClientSession::Entry* e = nullptr;
      if (DWORD he = s.Held(id, ScHandle::Kind::kManager, SC_MANAGER_LOCK, &e)) return he;
      // The lock does not nest: even the session that owns it gets this error.
      if (lock_owner_ != 0) return ERROR_SERVICE_DATABASE_LOCKED;
      lock_owner_ = s.id_;
      *reply = s.Add(ScHandle::Kind::kLock, 0);
      return 0;
    }
    case kOpScmStart: return OpStart(s, f);
    case kOpScmControl: return OpControl(s, f, reply);
    case kOpScmQueryStatus: {
      ServiceRequest q;
      if (DWORD e = BeginServiceRequest(s, f, SERVICE_QUERY_STATUS, &q)) return e;
      BodyWriter w;
      PutStatus(w, StatusOf(q.service));
      *reply = w.Take();
      return 0;
    }
    case kOpScmQueryConfig: {
      ServiceRequest q;
      if (DWORD e = BeginServiceRequest(s, f, SERVICE_QUERY_CONFIG, &q)) return e;
      ServiceConfig& c = q.service.config;
      // Changes only the copy being sent; the stored account stays empty.
      if (c.service_start_name.empty()) c.service_start_name = "LocalSystem";
      BodyWriter w;
      PutConfig(w, c);
      *reply = w.Take();
      return 0;
    }
    case kOpScmEnumServices: return OpEnum(s, f, reply, false);
    case kOpScmEnumDependents: return OpEnum(s, f, reply, true);
    case kOpScmDisplayName:
    case kOpScmKeyName: {
      std::uint64_t id = r.U64();
      std::string name = r.Bytes(4096);
      if (!r.Done()) return ERROR_INVALID_DATA;
      std::lock_guard lock(mutex_);
      if (entry(id, ScHandle::Kind::kManager) == nullptr) return ERROR_INVALID_HANDLE;
      const std::string folded = FoldName(name);
      for (const auto& st : LoadAllServices()) {
        const bool match = f.op == kOpScmDisplayName ? FoldName(st.config.service_name) == folded
                                                     : FoldName(st.config.display_name) == folded;
        if (match) {
          BodyWriter w;
          w.Bytes(f.op == kOpScmDisplayName ? st.config.display_name : st.config.service_name);
          *reply = w.Take();
          return 0;
        }
      }
      return ERROR_SERVICE_DOES_NOT_EXIST;
    }
    case kOpScmClose: {
      std::uint64_t id = r.U64();
      if (!r.Done()) return ERROR_INVALID_DATA;
      std::lock_guard lock(mutex_);
      auto it = s.handles_.find(id);
      if (it == s.handles_.end()) return ERROR_INVALID_HANDLE;
      // Copied before the erase, because its kind and key are still needed afterwards.
      ClientSession::Entry e = it->second;
      s.handles_.erase(it);
      if (e.kind == ScHandle::Kind::kLock && lock_owner_ == s.id_) lock_owner_ = 0;
      if (e.kind == ScHandle::Kind::kService) {
        if (auto rt = FindRuntime(e.key)) {
          --rt->handles;
          TryRemove(e.key);
        }
      }
      return 0;
    }
    default: return ERROR_INVALID_FUNCTION;
  }
}

DWORD ServiceManager::OpOpenService(ClientSession& s, const Frame& f, std::string* reply) {
  BodyReader r(f.body);
  std::uint64_t id = r.U64();
  std::string name = r.Bytes(4096);
  DWORD access = r.U32();
  if (!r.Done()) return ERROR_INVALID_DATA;
  std::lock_guard lock(mutex_);
  auto it = s.handles_.find(id);
  if (it == s.handles_.end() || it->second.kind != ScHandle::Kind::kManager) {
    return ERROR_INVALID_HANDLE;
  }
  if (!ValidName(name)) return ERROR_INVALID_NAME;
  StoredService st;
  if (DWORD e = LoadService(name, &st)) return e;
  DWORD granted = 0;
  if (DWORD e = GrantAccess(access, false, s.caller_.admin, &granted)) return e;
  *reply = AddServiceHandle(s, st, granted);
  return 0;
}

DWORD ServiceManager::OpCreate(ClientSession& s, const Frame& f, std::string* reply) {
  BodyReader r(f.body);
  std::uint64_t id = r.U64();
  DWORD access = r.U32();
  StoredService st;
  st.config = GetConfig(r);
  if (!r.Done()) return ERROR_INVALID_DATA;
  std::lock_guard lock(mutex_);
  ClientSession::Entry* h = nullptr;
  if (DWORD he = s.Held(id, ScHandle::Kind::kManager, SC_MANAGER_CREATE_SERVICE, &h)) return he;
  DWORD granted = 0;
  // Worked out before anything is written, so a request for too many rights does not leave a
  // service behind.
  if (DWORD e = GrantAccess(access, false, s.caller_.admin, &granted)) return e;
  if (LockedByOther(&s)) return ERROR_SERVICE_DATABASE_LOCKED;
  if (st.config.display_name.empty()) st.config.display_name = st.config.service_name;
  // The tag sent by the client is not kept.
  st.config.tag_id = 0;
  auto all = LoadAllServices();
  if (DWORD e = CheckConfig(st, all, true)) return e;
  if (DWORD e = WriteService(st)) return e;
  ScmLog("created " + st.config.service_name + " (" + st.config.binary_path + ") by " + s.caller_.user);
  *reply = AddServiceHandle(s, st, granted);
  return 0;
}

DWORD ServiceManager::OpChangeConfig(ClientSession& s, const Frame& f) {
  BodyReader r(f.body);
  std::uint64_t id = r.U64();
  // The declarations are evaluated from left to right, so the reads follow the order of the fields
  // in the request.
  DWORD type = r.U32(), start = r.U32(), error_control = r.U32(), mask = r.U32();
  std::string path = r.Bytes(), group = r.Bytes(), deps = r.Bytes(), account = r.Bytes(), display = r.Bytes();
  if (!r.Done()) return ERROR_INVALID_DATA;
  ServiceRequest q;
  if (DWORD e = BeginServiceRequest(s, id, SERVICE_CHANGE_CONFIG, &q)) return e;
  if (DWORD e = Changeable(*RuntimeOf(q.service), &s)) return e;
  ServiceConfig& c = q.service.config;
  // Numbers have a special value for "no change". Strings use the mask instead, since an empty
  // string is a real setting, such as no dependencies.
  if (type != SERVICE_NO_CHANGE) c.service_type = type;
  if (start != SERVICE_NO_CHANGE) c.start_type = start;
  if (error_control != SERVICE_NO_CHANGE) c.error_control = error_control;
  if (mask & kChangeBinaryPath) c.binary_path = path;
  if (mask & kChangeGroup) c.load_order_group = group;
  if (mask & kChangeDependencies) c.dependencies = SplitNames(deps);
  if (mask & kChangeAccount) c.service_start_name = account;
  if (mask & kChangeDisplayName) c.display_name = display.empty() ? c.service_name : display;
  // The merged settings are checked as a whole, under the same lock as the load and the write. A
  // running process is not touched; the new settings count from its next start.
  if (DWORD e = CheckConfig(q.service, LoadAllServices(), false)) return e;
  if (DWORD e = WriteService(q.service)) return e;
  ScmLog("changed " + c.service_name + " by " + s.caller_.user);
  return 0;
}

DWORD ServiceManager::OpStart(ClientSession& s, const Frame& f) {
  BodyReader r(f.body);
  std::uint64_t id = r.U64();
  DWORD n = r.U32();
  std::vector<std::string> args;
  // r.ok() ends the loop as soon as the body runs out, so a huge count in a short request does not
  // keep it going.
  for (DWORD i = 0; i < n && r.ok(); ++i) args.push_back(r.Bytes());
  if (!r.Done()) return ERROR_INVALID_DATA;
  std::unique_lock lock(mutex_);
  ClientSession::Entry* h = nullptr;
  if (DWORD he = s.Held(id, ScHandle::Kind::kService, SERVICE_START, &h)) return he;
  // A copy, since StartLocked gives up mutex_ while it waits and h points into the handle table.
  const std::string key = h->key;
  std::set<std::string> visiting;
  return StartLocked(lock, key, args, &s, &visiting);
}

DWORD ServiceManager::OpControl(ClientSession& s, const Frame& f, std::string* reply) {
  BodyReader r(f.body);
  std::uint64_t id = r.U64();
  DWORD control = r.U32();
  if (!r.Done()) return ERROR_INVALID_DATA;
  DWORD needed = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: needed = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: needed = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: needed = SERVICE_INTERROGATE; break;
    default:
      // Controls 128 to 255 are the service's own; everything else not named above is refused
      // before the handle is looked at.
      if (control < SERVICE_CONTROL_USER_FIRST || control > SERVICE_CONTROL_USER_LAST) {
        return ERROR_INVALID_PARAMETER;
      }
      needed = SERVICE_USER_DEFINED_CONTROL;
  }
  ServiceRequest q;
  if (DWORD e = BeginServiceRequest(s, id, needed, &q)) return e;
  auto rt = RuntimeOf(q.service);
  // Puts the status as it is at the time of the call into the reply, so after SendControl it
  // already shows what the service reported meanwhile.
  auto status_reply = [&](DWORD result) {
    BodyWriter w;
    PutStatus(w, rt->status);
    *reply = w.Take();
    return result;
  };
  const DWORD state = rt->status.dwCurrentState;
  const DWORD accepted = rt->status.dwControlsAccepted;
  if (state == SERVICE_STOPPED) return status_reply(ERROR_SERVICE_NOT_ACTIVE);
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || !rt->control_attached) {
    return status_reply(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  }
  // Interrogate and user-defined controls do not depend on the accepted mask and are passed on in
  // any state that gets this far.
  const bool refused = (control == SERVICE_CONTROL_STOP && !(accepted & SERVICE_ACCEPT_STOP)) ||
                       ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
                        !(accepted & SERVICE_ACCEPT_PAUSE_CONTINUE)) ||
                       (control == SERVICE_CONTROL_SHUTDOWN && !(accepted & SERVICE_ACCEPT_SHUTDOWN));
  if (refused) return status_reply(ERROR_INVALID_SERVICE_CONTROL);
  // Only a stop is held back by active dependents; the caller has to stop those first. A shutdown
  // control is not checked for them.
  if (control == SERVICE_CONTROL_STOP) {
    auto all = LoadAllServices();
    for (const auto& k : Dependents(q.handle->key, all)) {
      auto drt = FindRuntime(k);
      if (drt && IsActive(drt->status.dwCurrentState)) {
        return status_reply(ERROR_DEPENDENT_SERVICES_RUNNING);
      }
    }
  }
  DWORD result = SendControl(q.lock, rt, control);
  return status_reply(result);
}

DWORD ServiceManager::OpEnum(ClientSession& s, const Frame& f, std::string* reply, bool dependents) {
  BodyReader r(f.body);
  std::uint64_t id = r.U64();
  // A request for dependents carries no type on the wire, so all types are taken.
  DWORD type = dependents ? SERVICE_TYPE_ALL : r.U32();
  DWORD state = r.U32();
  if (!r.Done()) return ERROR_INVALID_DATA;
  std::lock_guard lock(mutex_);
  const auto kind = dependents ? ScHandle::Kind::kService : ScHandle::Kind::kManager;
  const DWORD needed = dependents ? SERVICE_ENUMERATE_DEPENDENTS : SC_MANAGER_ENUMERATE_SERVICE;
  ClientSession::Entry* h = nullptr;
  if (DWORD he = s.Held(id, kind, needed, &h)) return he;
  // The state is a mask: 1 for active, 2 for inactive, 3 for both.
  if (state < SERVICE_ACTIVE || state > SERVICE_STATE_ALL) return ERROR_INVALID_PARAMETER;
  if ((type & (SERVICE_WIN32 | SERVICE_DRIVER)) == 0 || (type & ~SERVICE_TYPE_ALL) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  auto all = LoadAllServices();
  std::vector<const StoredService*> picked;
  if (dependents) {
    // The outer loop follows Dependents, so the list keeps the order in which the services can be
    // stopped.
    for (const auto& k : Dependents(h->key, all)) {
      for (const auto& st : all) {
        if (FoldName(st.config.service_name) == k) picked.push_back(&st);
      }
    }
  } else {
    for (const auto& st : all) picked.push_back(&st);
  }
  std::vector<ENUM_SERVICE_STATUS> list;
  for (const auto* st : picked) {
    // The interactive flag is masked out, so a match needs a common driver or program type.
    if ((st->config.service_type & type & (SERVICE_WIN32 | SERVICE_DRIVER)) == 0) continue;
    SERVICE_STATUS_PROCESS status = StatusOf(*st);
    const bool active = IsActive(status.dwCurrentState);
    if ((active && !(state & SERVICE_ACTIVE)) || (!active && !(state & SERVICE_INACTIVE))) continue;
    list.push_back({st->config.service_name, st->config.display_name, status});
  }
  BodyWriter w;
  PutList(w, list);
  *reply = w.Take();
  return 0;
}

}  // namespace hostd::scm
