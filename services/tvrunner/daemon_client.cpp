// Starts through the job daemon: connection, start request with the job's
// environment after it, reply, resume request, and the exit report the
// daemon sends when the process ends.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "libs/common/records/job_daemon.h"
#include "libs/common/records/names.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/text/text.h"
#include "services/tvrunner/engine.h"

namespace runner {

using namespace common;

namespace {

const std::string& DaemonPipe() {
  static const std::string name = std::string("\\\\.\\pipe\\") + kPipeJobDaemon;
  return name;
}

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  size_t lead = 0;
  while (lead < text.size() && (text[lead] == ' ' || text[lead] == '\t')) ++lead;
  std::memset(field, 0, N);
  platform::CopyCut(field, N, std::string_view(text).substr(lead));
}

bool WriteWithRetries(platform::NamedPipe* pipe, const void* data, DWORD size, int attempts = 10,
                      DWORD* error = nullptr) {
  DWORD pause = 400;
  for (int i = 0; i < attempts; ++i) {
    DWORD written = 0;
    DWORD e = pipe->Write(data, size, &written);
    if (e == 0 && written == size) return true;
    if (error) *error = e != 0 ? e : platform::ERROR_WRITE_FAULT;
    if (i == attempts - 1) break;
    SleepMs(pause);
    pause *= 2;
    if (pause > 2000) pause = 400;
  }
  return false;
}

// Reads one message within `timeout_ms`; 0, or the error. The answers of
// an exchange are all waited for with the reply time-out, which the
// connection then carries: each wait is its one receive.
DWORD ReadMessage(platform::NamedPipe* pipe, void* buffer, DWORD size, DWORD* got, DWORD timeout_ms) {
  return pipe->ReadMessageWithin(buffer, size, got, timeout_ms);
}

// This process's id, which the daemon copies the descriptors from: asked
// of the system once (a forked child asks afresh).
DWORD EngineProcessId() {
  static std::atomic<DWORD> pid{0};
  static const bool hooked = [] { return ::pthread_atfork(nullptr, nullptr, [] { pid.store(0); }) == 0; }();
  (void)hooked;
  DWORD id = pid.load(std::memory_order_relaxed);
  if (id == 0) {
    id = static_cast<DWORD>(::getpid());
    pid.store(id, std::memory_order_relaxed);
  }
  return id;
}

// The job goes only to a daemon of the service account (or of the engine's
// own user): a pipe served by another user's process would receive the
// job's user, command and environment and could start anything in the
// engine's name.
bool ServedByServiceAccount(const platform::NamedPipe& pipe) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(pipe.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return false;
  }
  return platform::IsServiceAccount(cred.uid) || cred.uid == EngineUid();
}

// The environment block after the start request, in parts of at most
// kDmEnvironmentPart bytes.
bool WriteEnvironment(platform::NamedPipe* pipe, const std::string& block) {
  std::vector<BYTE> part(kDmEnvironmentHeader + kDmEnvironmentPart);
  for (size_t at = 0; at < block.size();) {
    const size_t n = std::min(kDmEnvironmentPart, block.size() - at);
    const DWORD head[2] = {kDmRequestEnvironment, static_cast<DWORD>(n)};
    std::memcpy(part.data(), head, sizeof head);
    std::memcpy(part.data() + kDmEnvironmentHeader, block.data() + at, n);
    if (!WriteWithRetries(pipe, part.data(), static_cast<DWORD>(kDmEnvironmentHeader + n))) {
      return false;
    }
    at += n;
  }
  return true;
}

// A daemon that stops answering must not hold the job's thread for ever.
constexpr DWORD kReplyTimeoutMs = 120000;

std::uint64_t MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// Connections whose last job ended with its exit report, for the next
// starts: such a start neither opens the pipe nor has the daemon take a new
// connection and make a thread for it. Each was checked when it was opened
// (the daemon's account); the daemon checked this engine then, and a
// connection's peers never change. The newest is used first, so that
// the few that stay busy are kept and the rest age out.
class IdleConnections {
 public:
  bool Take(platform::NamedPipe* pipe) {
    const std::uint64_t now = MonotonicMs();
    std::lock_guard<std::mutex> lock(mu_);
    while (!idle_.empty()) {
      Entry e = std::move(idle_.back());
      idle_.pop_back();
      // The daemon writes nothing on an idle connection: one that reads
      // (its end, or anything else) is over.
      pollfd pfd{e.pipe.native_handle(), POLLIN, 0};
      if (now - e.since < kDmConnectionReuseMs && ::poll(&pfd, 1, 0) == 0) {
        *pipe = std::move(e.pipe);
        return true;
      }
    }
    return false;
  }
  void Give(platform::NamedPipe pipe) {
    const std::uint64_t now = MonotonicMs();
    std::lock_guard<std::mutex> lock(mu_);
    // The oldest are at the front: those too old for use go now.
    size_t old = 0;
    while (old < idle_.size() && now - idle_[old].since >= kDmConnectionReuseMs) ++old;
    if (old > 0) idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(old));
    if (idle_.size() >= kMaxIdle) idle_.erase(idle_.begin());
    idle_.push_back({std::move(pipe), now});
  }

 private:
  static constexpr size_t kMaxIdle = 256;
  struct Entry {
    platform::NamedPipe pipe;
    std::uint64_t since;
  };
  std::mutex mu_;
  std::vector<Entry> idle_;
};

IdleConnections& Idle() {
  static IdleConnections* idle = new IdleConnections();  // lives for the process
  return *idle;
}

}  // namespace

bool TvOpenDMPipe(JobOption* opt, platform::NamedPipe* pipe, bool* reused) {
  if (reused != nullptr) {
    *reused = Idle().Take(pipe);
    if (*reused) return true;
  }
  DWORD wait = 50;
  // A running daemon makes its pipe right after its mutex and keeps it to
  // its end: a pipe missing for longer than that start takes means no
  // daemon serves it, whatever holds the mutex's name.
  constexpr std::uint64_t kMissingPipeMs = 5000;
  std::uint64_t missing_since = 0;
  bool first_failure = true;
  for (int attempt = 0; attempt < 100; ++attempt) {
    platform::NamedPipe p;
    DWORD e = platform::OpenNamedPipe(DaemonPipe(), platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &p);
    if (e == 0 && !ServedByServiceAccount(p)) {
      TvTrace(kTraceDaemon, "[%ld]ジョブデーモンのパイプの作成者がサービスアカウントではありません",
              static_cast<long>(opt->job_no));
      return false;
    }
    if (e == 0) {
      if (p.SetReadMode(platform::PIPE_READMODE_MESSAGE) == 0) {
        TvTrace(kTraceDaemon, "[%ld]ジョブデーモンに接続しました", static_cast<long>(opt->job_no));
        *pipe = std::move(p);
        return true;
      }
      e = platform::ERROR_INVALID_HANDLE;
    }
    if (e == platform::ERROR_PIPE_BUSY) attempt = -1;  // a busy daemon is waited for
    if (first_failure) {
      first_failure = false;
      if (!platform::OpenMutex(kMutexJobDaemon)) return false;  // no daemon runs
    }
    if (e == platform::ERROR_FILE_NOT_FOUND) {
      const std::uint64_t now = MonotonicMs();
      if (missing_since == 0) missing_since = now;
      if (now - missing_since >= kMissingPipeMs) {
        TvTrace(kTraceDaemon, "[%ld]ジョブデーモンのパイプがありません(%llu ms):デーモンは動いていません",
                static_cast<long>(opt->job_no), static_cast<unsigned long long>(now - missing_since));
        return false;
      }
    } else {
      missing_since = 0;
    }
    if (e != platform::ERROR_PIPE_BUSY) SleepMs(wait);
    if (platform::WaitNamedPipe(DaemonPipe(), wait) != 0) {
      wait *= 2;
      if (wait > 10000) wait = 50;
    }
  }
  return false;
}

int TvRequestDMStart(JobOption* opt, JobEnvironment* env, JobInfo* info) {
  ControlBlock* cb = Cb();
  info->dm_system_error = 0;
  TV_DM_START_REQUEST req;
  std::memset(&req, 0, sizeof req);
  std::string block;
  if (env->have_env && !env->env.empty()) block = platform::EnvironmentBlock(env->env);
  if (block.size() > kDmMaxEnvironment) {
    TvTrace(kTraceDaemon, "[%ld]環境変数が大きすぎます(サイズ:%zu)", static_cast<long>(opt->job_no), block.size());
    env->error = kErrGeneral;
    info->dm_pipe.Close();
    return 0;
  }
  req.Type = kDmRequestStart;
  req.JobNo = opt->job_no;
  req.CreationFlags = PriorityClass(opt->priority) | (cb->settings.JobErrorMode == 0 ? kDmDefaultErrorMode : 0);
  req.ShowWindow = ShowWindowValue(*info);
  // The descriptors travel as the engine's own copies: the daemon copies
  // them from its peer, never from a process a record names.
  int fds[3] = {env->std_fds[0].get(), env->std_fds[1].get(), env->std_fds[2].get()};
  if (fds[1] < 0) fds[1] = info->stdout_fd;
  if (fds[2] < 0) fds[2] = info->stdout_fd;
  DWORD* slots[3] = {&req.StdInHandle, &req.StdOutHandle, &req.StdErrHandle};
  bool any = false;
  for (int i = 0; i < 3; ++i) {
    *slots[i] = fds[i] >= 0 ? static_cast<DWORD>(fds[i]) : kDmNoHandle;
    any = any || fds[i] >= 0;
  }
  req.SubmitterPid = any ? EngineProcessId() : 0;
  req.EnvSize = static_cast<DWORD>(block.size());
  req.StdoutAppend = (!info->save_file.empty() && (opt->stdout_mode & 0xF) == 4) ? 1 : 0;
  req.RetryCount = opt->exec_retry_count;
  req.RetryIntervalMs = opt->exec_retry_interval;
  Put(req.QueueName, opt->queue_name);
  Put(req.ServerName, cb->server_name);
  std::vector<std::string> argv = JobArguments(*info);
  Put(req.Command, argv[0]);
  Put(req.Parameters, platform::BuildCommandLine(std::vector<std::string>(argv.begin() + 1, argv.end())));
  Put(req.WorkFolder, info->work_folder.empty() ? std::string() : LocalPath(info->work_folder));
  Put(req.StdoutFile, info->save_file);
  size_t size = EncodeDmStartRequest(&req);
  if (!CheckFreeMemory2(env)) {
    info->dm_pipe.Close();
    return 0;
  }
  if (!info->dm_pipe.valid() && !TvOpenDMPipe(opt, &info->dm_pipe, &info->dm_pipe_reused)) {
    env->error = kErrStart;
    info->end_code = kErrStart;
    return 0;
  }
  TvTrace(kTraceDaemon, "[%ld]ジョブデーモン起動要求(サイズ:%zu)", static_cast<long>(opt->job_no), size);
  alignas(8) BYTE buffer[kDmReplyBufferSize];
  TV_DM_START_REPLY reply{};
  // The request and its reply. A connection kept from an earlier job may
  // have ended meanwhile (the daemon went or gave it up): the request then
  // goes once more on a new one. That never starts the job twice: a
  // process the daemon made for a connection that ended is never resumed
  // and ends without running.
  enum class Sent { kReplied, kBroken, kFailed };
  auto exchange = [&]() {
    // A kept connection that refuses the request is over: no pauses for it.
    const int attempts = info->dm_pipe_reused ? 1 : 10;
    if (!WriteWithRetries(&info->dm_pipe, &req, static_cast<DWORD>(size), attempts, &info->dm_system_error)) {
      return Sent::kBroken;
    }
    if (!WriteEnvironment(&info->dm_pipe, block)) {
      info->dm_system_error = platform::ERROR_BROKEN_PIPE;
      return Sent::kBroken;
    }
    for (;;) {
      DWORD got = 0;
      std::memset(buffer, 0, sizeof buffer);
      DWORD e = ReadMessage(&info->dm_pipe, buffer, sizeof buffer, &got, kReplyTimeoutMs);
      if (e != 0 && e != platform::ERROR_MORE_DATA) info->dm_system_error = e;
      if (e == platform::ERROR_SEM_TIMEOUT) return Sent::kFailed;
      if (e != 0 && e != platform::ERROR_MORE_DATA) return Sent::kBroken;
      std::memcpy(&reply, buffer, sizeof reply);
      if (got >= 4 && reply.Type == kDmReplyStart) return Sent::kReplied;
    }
  };
  Sent sent = exchange();
  if (sent == Sent::kBroken && info->dm_pipe_reused) {
    info->dm_pipe.Close();
    info->dm_pipe_reused = false;
    TvTrace(kTraceDaemon, "[%ld]ジョブデーモンの接続を開き直します", static_cast<long>(opt->job_no));
    // No daemon to open a new one to: the one that held the request is
    // gone, as on a fresh connection that broke.
    sent = TvOpenDMPipe(opt, &info->dm_pipe, nullptr) ? exchange() : Sent::kBroken;
  }
  if (sent != Sent::kReplied) {
    // Broken: the daemon went away with the request.
    env->error = sent == Sent::kBroken ? kErrDaemonPipe : kErrStart;
    info->dm_pipe.Close();
    return 0;
  }
  if (reply.Result != 0) {
    TvTrace(kTraceDaemon, "[%ld]ジョブデーモン起動失敗(エラー:%lu)", static_cast<long>(opt->job_no),
            static_cast<unsigned long>(reply.ProcessIdOrError));
    info->dm_system_error = reply.ProcessIdOrError;
    env->error = kErrStart;
    return 0;
  }
  info->process_id = reply.ProcessIdOrError;
  if (reply.ThreadHandle == 0) {
    env->error = kErrStart;
    return 0;
  }
  // Its start time is read with the start's figures below, while it waits
  // for its resume and so cannot end.
  if (DWORD open_error =
          platform::OpenProcess(reply.ProcessIdOrError, &info->process, platform::StartTimeRead::kAtFirstNeed);
      open_error != 0) {
    info->dm_system_error = open_error;
    // The process the daemon made suspended is gone before its resume: its
    // program never ran. That is a daemon that went away after its reply
    // (its suspended processes end with it), so the start is tried again
    // like one whose daemon went with the request.
    TvTrace(kTraceDaemon, "[%ld]ジョブデーモンが作ったプロセスがありません(プロセスID:%lu)",
            static_cast<long>(opt->job_no), static_cast<unsigned long>(reply.ProcessIdOrError));
    env->error = kErrDaemonPipe;
    info->dm_pipe.Close();
    return 0;
  }
  info->suspended_thread = true;
  info->from_daemon = true;
  TvGetJobInfo(env, info, nullptr, 1);
  info->state = kStateRunning;
  if (!TvMailToService(opt, env, info, nullptr, 2)) {
    env->error = kErrNotDelivered;
    return 2;
  }
  return 1;
}

namespace {

// After the daemon's acknowledgement: whether the program runs. A daemon
// that cannot run it says so with the system's error, and the start fails
// as a process that could not be created does. A connection that ends or
// stays silent here may have carried a program that ran: it is watched as
// running, and its end comes as the watch finds it.
bool ReadResumeResult(JobOption* opt, JobEnvironment* env, JobInfo* info) {
  alignas(8) BYTE buffer[kDmReplyBufferSize];
  for (;;) {
    DWORD got = 0;
    DWORD e = ReadMessage(&info->dm_pipe, buffer, sizeof buffer, &got, kReplyTimeoutMs);
    if (e != 0 && e != platform::ERROR_MORE_DATA) {
      TvTrace(kTraceDaemon, "[%ld]ジョブデーモンの起動結果がありません", static_cast<long>(opt->job_no));
      return true;
    }
    TV_DM_RESUME_RESULT result{};
    std::memcpy(&result, buffer, std::min<size_t>(got, sizeof result));
    if (got >= kDmExitReportCodeSize && result.Type == kDmReportExit) {
      // A daemon that sends no result: the program ran and has ended.
      info->dm_read_ahead.assign(buffer, buffer + std::min<DWORD>(got, sizeof buffer));
      return true;
    }
    if (got < sizeof result || result.Type != kDmReplyResumeResult) continue;
    if (result.Error == 0) return true;
    TvTrace(kTraceDaemon, "[%ld]プログラムを実行できません(エラー:%lu)", static_cast<long>(opt->job_no),
            static_cast<unsigned long>(result.Error));
    info->exec_error = result.Error;
    env->error = kErrStart;
    // The daemon ends this connection after a program it could not run.
    info->dm_pipe.Close();
    return false;
  }
}

}  // namespace

bool TvResumeJobThread(JobOption* opt, JobEnvironment* env, JobInfo* info) {
  info->exec_error = 0;
  if (!info->dm_pipe.valid()) {
    DWORD e = info->process.Resume();
    info->suspended_thread = false;
    if (e != 0) {
      // A process already gone ran nothing; any other error is the
      // program's own that the system met in running it.
      if (e != platform::ERROR_INVALID_HANDLE) info->exec_error = e;
      env->error = kErrStart;
      return false;
    }
    return true;
  }
  TV_DM_RESUME_REQUEST req{kDmRequestResume, info->process_id};
  info->suspended_thread = false;
  if (!WriteWithRetries(&info->dm_pipe, &req, sizeof req)) {
    env->error = kErrStart;
    info->dm_pipe.Close();
    return false;
  }
  // The daemon acknowledges the resume before it lets the process run. A
  // connection that ends first is a daemon that went with the request: its
  // process ends without running the program, so the caller may start the
  // job again.
  alignas(8) BYTE buffer[kDmReplyBufferSize];
  for (;;) {
    DWORD got = 0;
    DWORD e = ReadMessage(&info->dm_pipe, buffer, sizeof buffer, &got, kReplyTimeoutMs);
    if (e == platform::ERROR_SEM_TIMEOUT) {
      // A daemon that stays silent may still let it run: watched as running.
      TvTrace(kTraceDaemon, "[%ld]ジョブデーモンの再開応答がありません", static_cast<long>(opt->job_no));
      break;
    }
    if (e != 0 && e != platform::ERROR_MORE_DATA) {
      TvTrace(kTraceDaemon, "[%ld]ジョブデーモンが再開前に終了しました", static_cast<long>(opt->job_no));
      env->error = kErrStart;
      info->dm_pipe.Close();
      return false;
    }
    TV_DM_RESUME_REPLY ack{};
    std::memcpy(&ack, buffer, std::min<size_t>(got, sizeof ack));
    if (got >= sizeof ack && ack.Type == kDmReplyResume) {
      return ReadResumeResult(opt, env, info);
    }
  }
  // The connection stays open: the daemon reports the exit code on it.
  return true;
}

bool ReadDaemonExitCode(JobInfo* info, DWORD timeout_ms, DWORD* code) {
  if (!info->dm_pipe.valid()) return false;
  alignas(8) BYTE buffer[kDmReplyBufferSize];
  for (;;) {
    DWORD got = 0;
    if (!info->dm_read_ahead.empty()) {
      got = static_cast<DWORD>(std::min(info->dm_read_ahead.size(), sizeof buffer));
      std::memcpy(buffer, info->dm_read_ahead.data(), got);
      info->dm_read_ahead.clear();
    } else {
      DWORD e = ReadMessage(&info->dm_pipe, buffer, sizeof buffer, &got, timeout_ms);
      if (e != 0 && e != platform::ERROR_MORE_DATA) break;
    }
    TV_DM_EXIT_REPORT report{};
    std::memcpy(&report, buffer, std::min<size_t>(got, sizeof report));
    if (got >= kDmExitReportCodeSize && report.Type == kDmReportExit) {
      *code = report.ExitCode;
      // The daemon collected the process: its figures are in the report
      // alone (without them the job would show the times seen before its
      // program ran).
      if (got >= sizeof report) {
        platform::ProcessTimes times;
        times.user = report.UserTime;
        times.kernel = report.KernelTime;
        info->process.TakeEndFigures(times, report.PeakWorkingSet);
      }
      // The exchange is complete: the connection serves the next start.
      Idle().Give(std::move(info->dm_pipe));
      info->dm_pipe = platform::NamedPipe();
      return true;
    }
  }
  info->dm_pipe.Close();
  return false;
}

}  // namespace runner
