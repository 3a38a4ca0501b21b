// tvjobdaemon: the job daemon. It owns the mutex Global\_TAVO_JOBDAEMON while
// it runs and serves \\.\pipe\tavoJobStart: for each job one start
// request and the job's environment after it on the same connection (the
// process is created suspended, as the job's user, with that environment
// and the standard handles copied from the engine), one reply, the resume
// request, and when the process has ended a report of its exit code, which
// only its parent, this daemon, can read. A connection then carries the
// next job of the same peer, when one comes soon. Everything about the job
// comes from the authenticated peer, nothing from a kernel object or file. For the
// service's jobs that end is also written to the installation folder's
// JOBPROC records, so that a service started again after a crash still
// learns it.
//
// Only root and the daemon's own account may have a process started as
// another user; any other peer gets processes of its own account only.
//
//   tvjobdaemon [--foreground]   runs until SIGTERM or SIGINT; writes
//                                "ready" on standard output once it serves.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/common/records/job_daemon.h"
#include "libs/common/records/job_process.h"
#include "libs/common/records/names.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/registry/product.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"

namespace {

using platform::DWORD;
using namespace common;

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

// The connections' threads still at work. The daemon ends only once they
// have: a thread that outlived main would run on while the program's static
// objects are destroyed, and what it still had to do at the stop (end an
// unresumed process and record that end) would be lost.
std::mutex g_serving_mu;
std::condition_variable g_serving_cv;
int g_serving = 0;

void ServingEnded() {
  std::lock_guard<std::mutex> lock(g_serving_mu);
  if (--g_serving == 0) g_serving_cv.notify_all();
}

std::string Now() {
  time_t t = ::time(nullptr);
  tm lt{};
  ::localtime_r(&t, &lt);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &lt);
  return buf;
}

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  // Commands and user names of jobs are shown, never obeyed: one line.
  std::fprintf(stderr, "%s tvjobdaemon: %s\n", Now().c_str(), platform::TerminalSafe(buf).c_str());
}

std::string AccountOf(uid_t uid) {
  passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : std::string();
}

std::string LocalAccount(std::string name) {
  size_t slash = name.find_last_of('\\');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  size_t at = name.find('@');
  if (at != std::string::npos) name = name.substr(0, at);
  return name;
}

bool SameAccount(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One message; false when the peer closed, on a failure, at a stop, or
// when none came within `limit_ms` (0: no limit).
bool ReadMessage(platform::NamedPipe* pipe, void* buf, DWORD size, DWORD* got, DWORD limit_ms = 0) {
  for (DWORD waited = 0;;) {
    if (g_stop) return false;
    if (limit_ms != 0 && waited >= limit_ms) return false;
    pollfd pfd{pipe->native_handle(), POLLIN, 0};
    int r = ::poll(&pfd, 1, 500);
    if (r < 0 && errno != EINTR) return false;
    if (r > 0) break;
    waited += 500;
  }
  DWORD e = pipe->Read(buf, size, got);
  return e == 0 || e == platform::ERROR_MORE_DATA;
}

void Reply(platform::NamedPipe* pipe, DWORD result, DWORD value, DWORD thread) {
  TV_DM_START_REPLY reply{kDmReplyStart, result, value, thread, static_cast<DWORD>(::getpid())};
  DWORD w = 0;
  (void)pipe->Write(&reply, sizeof reply, &w);
}

// The installation folder's JOBPROC folder. The product's registration is
// read again at most once a second, not for every job (it is several
// registry reads); a folder not found yet is looked up again at once.
std::string RecordFolder() {
  static std::mutex mu;
  static std::string folder;
  static time_t read_at = 0;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::lock_guard<std::mutex> lock(mu);
  if (folder.empty() || now.tv_sec != read_at) {
    folder = common::JobProcessFolder(platform::InstallFolder());
    read_at = now.tv_sec;
  }
  return folder;
}

// Where the end of a service job's process is recorded for a service
// started again after a crash (libs/common/records/job_process.h); "" when it
// cannot be, or for a peer that is not the service.
std::string EndRecordPath(bool privileged, DWORD job_no) {
  if (!privileged) return {};
  std::string folder = RecordFolder();
  // Made only when it is not there yet as it must be.
  if (!common::JobProcessFolderTrusted(folder) && !common::PrepareJobProcessFolder(folder)) return {};
  return common::JobEndRecordPath(folder, job_no);
}

void RecordEnd(const std::string& path, bool ran, DWORD pid, DWORD code, const platform::ProcessTimes& times = {}) {
  if (path.empty()) return;
  platform::ProcessEndRecord rec;
  rec.ran = ran ? 1 : 0;
  rec.pid = static_cast<std::int32_t>(pid);
  rec.exit_code = code;
  rec.user_time = times.user;
  rec.kernel_time = times.kernel;
  rec.end_time = static_cast<std::int64_t>(::time(nullptr));
  // Into a spare end record the service kept, where there is one.
  if (common::WriteJobProcessFile(path, &rec, sizeof rec) != 0)
    Log("end of pid %lu not recorded", static_cast<unsigned long>(pid));
}

// Refuses the start and lets the peer read why: a socket closed with
// messages still unread would end the peer's connection before it reads the
// reply, so what the peer is still sending is read and dropped first, until
// it closes (two seconds at most).
void Refuse(platform::NamedPipe* pipe, DWORD error) {
  Reply(pipe, 1, error, 0);
  alignas(8) unsigned char drop[kDmReplyBufferSize];
  for (int waited = 0; waited < 2000 && !g_stop; waited += 100) {
    pollfd pfd{pipe->native_handle(), POLLIN, 0};
    int r = ::poll(&pfd, 1, 100);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    DWORD got = 0;
    DWORD e = pipe->Read(drop, sizeof drop, &got);
    if (e != 0 && e != platform::ERROR_MORE_DATA) return;  // the peer closed
  }
}

// The environment block of EnvSize bytes in the parts that follow the start
// request; false when a part is missing, late, of another type or longer
// than what is left.
bool ReadEnvironment(platform::NamedPipe* pipe, DWORD size, std::string* block) {
  constexpr int kPartWaitMs = 30000;
  alignas(8) unsigned char part[kDmEnvironmentHeader + kDmEnvironmentPart];
  block->clear();
  block->reserve(size);
  while (block->size() < size) {
    int r = 0;
    for (int waited = 0; r == 0 && waited < kPartWaitMs && !g_stop; waited += 500) {
      pollfd pfd{pipe->native_handle(), POLLIN, 0};
      r = ::poll(&pfd, 1, 500);
      if (r < 0 && errno == EINTR) r = 0;
    }
    if (r <= 0 || g_stop) return false;
    DWORD got = 0;
    if (pipe->Read(part, sizeof part, &got) != 0 || got <= kDmEnvironmentHeader) return false;
    DWORD head[2];
    std::memcpy(head, part, sizeof head);
    const std::size_t left = size - block->size();
    if (head[0] != kDmRequestEnvironment || head[1] == 0 || head[1] > left || got != kDmEnvironmentHeader + head[1]) {
      return false;
    }
    block->append(reinterpret_cast<const char*>(part) + kDmEnvironmentHeader, head[1]);
  }
  return true;
}

// The account names of this daemon and of a connection's peer, looked up
// once for the connection.
struct Peer {
  platform::PipeClientInfo info;
  std::string account;  // the peer's
  std::string own;      // this daemon's
};

// One job on the connection: start request, environment, reply, resume,
// exit report. True when the job's exchange ended as it should, so that
// the connection may carry the next one. The process waits for its resume
// sharing this daemon's memory, with no second program loaded; until it
// runs its program it has no memory figures (an engine that takes a job's
// figures while it waits gets none), so this holds whatever the server's
// figures' setting.
bool ServeOne(platform::NamedPipe& pipe, const Peer& who, DWORD wait_ms) {
  const platform::PipeClientInfo& peer = who.info;
  alignas(8) unsigned char buf[kDmReplyBufferSize];
  std::memset(buf, 0, sizeof buf);
  DWORD got = 0;
  if (!ReadMessage(&pipe, buf, sizeof buf, &got, wait_ms)) return false;
  auto* req = reinterpret_cast<TV_DM_START_REQUEST*>(buf);
  if (got < 8 || req->Type != kDmRequestStart || !DecodeDmStartRequest(req, got)) {
    Log("refused a request of %lu bytes from pid %d", static_cast<unsigned long>(got), peer.pid);
    Refuse(&pipe, platform::ERROR_INVALID_DATA);
    return false;
  }
  const DWORD job_no = req->JobNo;
  std::vector<std::string> env;
  if (req->EnvSize > kDmMaxEnvironment) {
    Log("job %lu: refused an environment of %lu bytes from pid %d", static_cast<unsigned long>(job_no),
        static_cast<unsigned long>(req->EnvSize), peer.pid);
    Refuse(&pipe, platform::ERROR_INVALID_DATA);
    return false;
  }
  if (req->EnvSize > 0) {
    std::string block;
    if (!ReadEnvironment(&pipe, req->EnvSize, &block)) {
      Log("job %lu: the environment from pid %d did not come whole", static_cast<unsigned long>(job_no), peer.pid);
      Refuse(&pipe, platform::ERROR_INVALID_DATA);
      return false;
    }
    block.append(2, '\0');
    env = platform::EnvironmentFromBlock(block.data());
  }
  // The account: the job's user as the engine names it; only a privileged
  // peer may name another account than its own.
  std::string user;
  for (const auto& e : env) {
    if (e.compare(0, sizeof kEnvUserName, std::string(kEnvUserName) + "=") == 0) {
      user = LocalAccount(e.substr(sizeof kEnvUserName));
    }
  }
  bool privileged = peer.uid == 0 || peer.uid == ::geteuid();
  const std::string& peer_account = who.account;
  if (!privileged) {
    if (!user.empty() && !SameAccount(user, peer_account)) {
      Log("job %lu: pid %d (%s) may not start processes as %s", static_cast<unsigned long>(job_no), peer.pid,
          peer_account.c_str(), user.c_str());
      Reply(&pipe, 1, platform::ERROR_ACCESS_DENIED, 0);
      return false;
    }
    user = peer_account;
  } else if (user.empty() && ::geteuid() == 0) {
    Reply(&pipe, 1, platform::ERROR_NO_SUCH_USER, 0);  // never root for nobody
    return false;
  }
  // Standard handles, copied only from the peer itself.
  platform::UniqueFd fds[3];
  DWORD handles[3] = {req->StdInHandle, req->StdOutHandle, req->StdErrHandle};
  if (req->SubmitterPid != 0) {
    if (req->SubmitterPid != static_cast<DWORD>(peer.pid)) {
      Reply(&pipe, 1, platform::ERROR_ACCESS_DENIED, 0);
      return false;
    }
    for (int i = 0; i < 3; ++i) {
      if (handles[i] == kDmNoHandle) continue;
      int copy = -1;
      if (platform::DuplicateProcessFd(req->SubmitterPid, static_cast<int>(handles[i]), &copy) == 0) {
        fds[i] = platform::UniqueFd(copy);
      }
    }
  }
  platform::StartInfo si;
  si.application = FieldText(req->Command);
  si.argv.push_back(si.application);
  for (auto& a : platform::SplitCommandLine(std::string(FieldText(req->Parameters)))) {
    si.argv.push_back(a);
  }
  if (req->EnvSize > 0) si.environment = env;
  si.working_folder = FieldText(req->WorkFolder);
  si.std_in = fds[0].ok() ? platform::StdHandle::Fd(fds[0].get()) : platform::StdHandle::Null();
  si.std_out = fds[1].ok() ? platform::StdHandle::Fd(fds[1].get()) : platform::StdHandle::Null();
  si.std_err = fds[2].ok() ? platform::StdHandle::Fd(fds[2].get()) : platform::StdHandle::Null();
  si.new_session = true;
  si.priority_class = req->CreationFlags & ~kDmDefaultErrorMode;
  si.user = SameAccount(user, who.own) ? std::string() : user;
  si.suspended = true;
  platform::Process process;
  DWORD e = platform::StartProcess(si, &process);
  if (e != 0) {
    Log("job %lu: %s not started (error %lu)", static_cast<unsigned long>(job_no), si.application.c_str(),
        static_cast<unsigned long>(e));
    Reply(&pipe, 1, e, 0);
    return false;
  }
  const DWORD pid = process.id();
  const std::string end_record = EndRecordPath(privileged, job_no);
  // An old record of this number goes; looking first spares the folder's
  // lock when there is none, as there almost never is.
  struct stat old_record {};
  if (!end_record.empty() && ::lstat(end_record.c_str(), &old_record) == 0) {
    ::unlink(end_record.c_str());
  }
  Reply(&pipe, 0, pid, pid);
  for (platform::UniqueFd& fd : fds) fd = platform::UniqueFd();
  // The resume request on the same connection; without one the process
  // never runs its program.
  bool resumed = false;
  DWORD resume_error = 0;
  for (;;) {
    std::memset(buf, 0, sizeof buf);
    if (!ReadMessage(&pipe, buf, sizeof buf, &got)) break;
    TV_DM_RESUME_REQUEST r{};
    std::memcpy(&r, buf, std::min<size_t>(got, sizeof r));
    if (got >= sizeof r && r.Type == kDmRequestResume) {
      // Acknowledged before the process may run: an engine that sees the
      // connection end without this knows the program never ran. It is let
      // run even when the engine is gone (a restarted service takes the
      // job back from its end record).
      TV_DM_RESUME_REPLY ack{kDmReplyResume, pid};
      DWORD w = 0;
      (void)pipe.Write(&ack, sizeof ack, &w);
      // Whether the program itself runs: one the system cannot run (a
      // missing interpreter, a file of no format it knows) is a failed
      // start for the engine, never a run that ended.
      resume_error = process.Resume();
      resumed = resume_error == 0;
      TV_DM_RESUME_RESULT result{kDmReplyResumeResult, pid, resume_error};
      (void)pipe.Write(&result, sizeof result, &w);
      break;
    }
  }
  if (resume_error != 0) {
    (void)process.Wait(5000);
    RecordEnd(end_record, false, pid, 0xFFFFFFFF);
    Log("job %lu: %s could not be run (error %lu)", static_cast<unsigned long>(job_no), si.application.c_str(),
        static_cast<unsigned long>(resume_error));
    return false;
  }
  if (!resumed) {
    process.Terminate(0xFFFFFFFF, true);
    (void)process.Wait(5000);
    RecordEnd(end_record, false, pid, 0xFFFFFFFF);
    Log("job %lu: pid %lu ended without a resume", static_cast<unsigned long>(job_no), static_cast<unsigned long>(pid));
    return false;
  }
  while (process.Wait(500) == platform::WAIT_TIMEOUT) {
    if (g_stop) return false;  // the process goes on; nobody will read its code
  }
  DWORD code = 0;
  (void)process.GetExitCode(&code);
  TV_DM_EXIT_REPORT report{kDmReportExit, job_no, pid, code, 0, 0, 0};
  // Its figures as its collection left them: once collected, only its
  // parent, this daemon, knows them. The end record carries the times too,
  // for a service that takes the job back after a crash.
  platform::ProcessTimes times;
  platform::ProcessMemory memory;
  if (process.GetTimesAndMemory(&times, &memory) == 0) {
    report.UserTime = times.user;
    report.KernelTime = times.kernel;
    report.PeakWorkingSet = memory.peak_working_set;
  } else {
    times = {};
  }
  RecordEnd(end_record, true, pid, code, times);
  DWORD w = 0;
  return pipe.Write(&report, sizeof report, &w) == 0 && w == sizeof report;
}

// One connection: job after job, until the peer closes it, an exchange
// goes wrong, or no further start comes for a while.
void Serve(platform::NamedPipe connection) {
  struct Ended {
    ~Ended() { ServingEnded(); }
  } ended;
  // Closed before the count drops: closing touches the pipes' shared tables.
  platform::NamedPipe pipe = std::move(connection);
  Peer who;
  if (pipe.GetClient(&who.info) != 0 || !who.info.host.empty()) return;
  who.account = AccountOf(who.info.uid);
  who.own = AccountOf(::geteuid());
  for (DWORD wait_ms = 0; ServeOne(pipe, who, wait_ms); wait_ms = kDmConnectionIdleMs) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a != "--foreground" && a != "-console") {
      std::fprintf(stderr, "usage: tvjobdaemon [--foreground]\n");
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // The service account's alone: an account that could open its file
  // could hold it alive after this daemon ends, and every later daemon
  // would take it for a running one. Made rather than opened first, so
  // that such a file left by an older release is replaced, not taken for
  // a running daemon.
  platform::SyncSecurity sec;
  sec.mode = 0600;
  // A running daemon owns the mutex for as long as it runs. Its name alone
  // proves nothing: an engine that opened it to ask whether a daemon runs
  // keeps it in being for a moment after a killed daemon, whose ownership
  // the next daemon then takes over as abandoned.
  platform::Mutex mutex = platform::CreateMutex(true, kMutexJobDaemon, &sec);
  if (!mutex) {
    Log("mutex %s not created", kMutexJobDaemon);
    return 1;
  }
  if (platform::GetLastError() == platform::ERROR_ALREADY_EXISTS) {
    const DWORD w = platform::WaitForSingleObject(mutex, 0);
    if (w != platform::WAIT_OBJECT_0 && w != platform::WAIT_ABANDONED) {
      Log("another job daemon runs on this machine");
      return 1;
    }
  }
  const std::string name = std::string("\\\\.\\pipe\\") + kPipeJobDaemon;
  auto create = [&](platform::NamedPipe* pipe) {
    DWORD e = platform::CreateNamedPipe(
        name, platform::PIPE_ACCESS_DUPLEX, platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE,
        platform::PIPE_UNLIMITED_INSTANCES, kDmReplyBufferSize, kDmReplyBufferSize, 0, pipe);
    if (e != 0) Log("pipe %s not created (error %lu)", name.c_str(), static_cast<unsigned long>(e));
    return e == 0;
  };
  // Several instances wait for engines at once, each on a thread of its
  // own: starts that come together are taken up side by side instead of
  // one after another behind a single waiting instance.
  constexpr int kWaitingInstances = 4;
  std::atomic<bool> failed{false};
  auto accept = [&](platform::NamedPipe pipe) {
    while (!g_stop) {
      DWORD e = 0;
      for (;;) {
        if (g_stop) break;
        e = pipe.Connect(500);
        if (e == 0 || e == platform::ERROR_PIPE_CONNECTED) break;
      }
      if (g_stop) break;
      // The next instance is made before this one goes to its thread: a
      // connection that ends at once would otherwise close this waiting
      // place, and the name could be left without one.
      platform::NamedPipe next;
      if (!create(&next)) {
        failed = true;
        g_stop = true;
        break;
      }
      {
        std::lock_guard<std::mutex> lock(g_serving_mu);
        ++g_serving;
      }
      std::thread(Serve, std::move(pipe)).detach();
      pipe = std::move(next);
    }
  };
  std::vector<platform::NamedPipe> first(kWaitingInstances);
  for (auto& p : first) {
    if (!create(&p)) return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  Log("serving %s", name.c_str());
  std::vector<std::thread> acceptors;
  acceptors.reserve(first.size());
  for (auto& p : first) acceptors.emplace_back(accept, std::move(p));
  for (auto& t : acceptors) t.join();
  // Every connection's thread sees the stop within half a second; ending an
  // unresumed process takes at most five more.
  bool all_ended;
  {
    std::unique_lock<std::mutex> lock(g_serving_mu);
    all_ended = g_serving_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_serving == 0; });
  }
  if (!all_ended) {
    Log("stopped with connections still at work");
    std::fflush(stderr);
    ::_exit(1);  // not through the static destructors their threads still use
  }
  Log("stopped");
  return failed ? 1 : 0;
}
