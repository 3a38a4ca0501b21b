// Process start: a new process created suspended, directly or through the
// job daemon, announced, resumed and watched; or a running process watched.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "libs/common/records/job_process.h"
#include "libs/common/records/names.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/text/text.h"
#include "services/tvrunner/engine.h"
#include "services/tvrunner/nqs.h"

namespace runner {

namespace {

std::vector<std::string> EightStrings(const JobOption* opt, const JobInfo* info, const char* fmt, DWORD error) {
  return {kEngineName,     Fmt("%lu", static_cast<unsigned long>(opt->job_no)),
          info->job_name,  info->parameters,
          opt->user_name,  Cb()->computer_name,
          opt->queue_name, Fmt(fmt, static_cast<unsigned long>(error))};
}

// The warning of one failed start try (try k+1 of n) with its error.
void ReportFailedTry(const JobOption* opt, const JobInfo* info, DWORD k, DWORD n, DWORD error) {
  TvReportEvent(platform::EVENTLOG_WARNING_TYPE, 0xA0000C21,
                {kEngineName, Fmt("%lu", static_cast<unsigned long>(k) + 1), Fmt("%lu", static_cast<unsigned long>(n)),
                 Fmt("%lu", static_cast<unsigned long>(opt->job_no)), info->job_name, info->parameters, opt->user_name,
                 Cb()->computer_name, opt->queue_name, Fmt("%lu", static_cast<unsigned long>(error))});
}

// The folder of the records a service started again after a crash reads
// (libs/common/records/job_process.h); "" when this engine cannot keep them.
std::string RecordFolder() {
  std::string folder = common::JobProcessFolder(Cb()->install_folder);
  // Made only when it is not there yet as it must be: a make attempt locks
  // the installation folder for every other start.
  if (common::JobProcessFolderTrusted(folder)) return folder;
  return common::PrepareJobProcessFolder(folder) ? folder : std::string();
}

// Before the program runs: which process runs the job. A start that dies
// before this leaves nothing that could run on.
void WriteRunRecord(const std::string& folder, JobOption* opt, JobInfo* info) {
  if (folder.empty()) return;
  common::JOB_RUN_RECORD r;
  std::memset(&r, 0, sizeof r);
  r.Magic = common::kJobRunMagic;
  r.JobNo = opt->job_no;
  r.ProcessId = info->process_id;
  r.ViaDaemon = info->from_daemon ? 1 : 0;
  // The handle made at the start knows when its process began.
  std::uint64_t ticks = 0;
  if (info->process.valid() && info->process.id() == info->process_id) {
    ticks = info->process.start_ticks();
  } else {
    platform::ProcessStartTicks(info->process_id, &ticks);
  }
  r.StartTicks = ticks;
  r.StartTime = static_cast<std::int64_t>(::time(nullptr));
  platform::CopyCut(r.UserName, sizeof r.UserName, info->user.name);
  platform::CopyCut(r.QueueName, sizeof r.QueueName, opt->queue_name);
  platform::CopyCut(r.ExecMachine, sizeof r.ExecMachine, Cb()->computer_name);
  platform::CopyCut(r.Command, sizeof r.Command, info->job_name);
  if (!common::WriteJobRunRecord(folder, r))
    TvTrace(kTraceStart, "[%ld]プロセス記録の書き込み失敗", static_cast<long>(opt->job_no));
}

}  // namespace

void TvRecordJobTerminating(JobOption* opt, DWORD code) {
  std::string folder = RecordFolder();
  if (folder.empty()) return;
  common::JOB_RUN_RECORD r;
  if (!common::ReadJobRunRecord(common::JobRunRecordPath(folder, opt->job_no), &r) || r.JobNo != opt->job_no ||
      r.Terminated)
    return;
  r.Terminated = 1;
  r.TerminateCode = code;
  common::WriteJobRunRecord(folder, r);
}

namespace {

// At most one start per processor is under way at a time: starts overlap
// (each waits while its new process loads its exec helper and sets itself
// up), but a burst of hundreds at once does not thrash the machine.
class StartGate {
 public:
  StartGate() {
    unsigned n = std::thread::hardware_concurrency();
    limit_ = n < 2 ? 2 : n;
  }
  void Enter() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return busy_ < limit_; });
    ++busy_;
  }
  void Leave() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      --busy_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned busy_ = 0, limit_ = 2;
};

StartGate& Gate() {
  static StartGate* gate = new StartGate();  // lives for the process
  return *gate;
}

void FailStart(JobInfo* info, DWORD code) {
  info->end_code = code;
  info->state = kStateStartError;
  info->start_time = info->end_time = TvNow();
}

// The direct start. 1 created and announced, 2 created but not announced,
// 0 not created.
int TvCreateJobProcess(JobOption* opt, JobEnvironment* env, JobInfo* info) {
  ControlBlock* cb = Cb();
  DWORD n = opt->exec_retry_count;
  DWORD last_error = 0;
  bool retried = false;
  bool created = false;
  platform::Process process;
  for (DWORD k = 0; !created; ++k) {
    platform::StartInfo si;
    std::vector<std::string> argv = JobArguments(*info);
    si.application = argv[0];
    si.argv = argv;
    si.environment = env->env;
    if (!info->work_folder.empty()) si.working_folder = LocalPath(info->work_folder);
    si.std_in = platform::StdHandle::Inherit();
    si.std_out = platform::StdHandle::Null();
    si.std_err = platform::StdHandle::Null();
    if (info->stdout_fd >= 0) {
      si.std_out = platform::StdHandle::Fd(info->stdout_fd);
      si.std_err = platform::StdHandle::Fd(info->stdout_fd);
    }
    if (env->std_fds[0].ok()) si.std_in = platform::StdHandle::Fd(env->std_fds[0].get());
    if (env->std_fds[1].ok()) si.std_out = platform::StdHandle::Fd(env->std_fds[1].get());
    if (env->std_fds[2].ok()) si.std_err = platform::StdHandle::Fd(env->std_fds[2].get());
    // A top-level job leads a session and process group of its own, so that
    // its forced end reaches everything it started.
    si.new_session = opt->root_job_no == 0;
    si.priority_class = PriorityClass(opt->priority);
    si.user = info->user.name;
    if (info->user.valid() && !si.user.empty()) {
      // The account the job thread looked up: the start reads no database.
      platform::StartInfo::Account account;
      account.uid = info->user.uid;
      account.gid = info->user.gid;
      account.groups.assign(info->user.groups.begin(), info->user.groups.end());
      account.name = info->user.name;
      account.home = info->user.home;
      account.shell = info->user.shell;
      si.account = std::move(account);
    }
    si.suspended = true;
    // A keeper, the program's parent, records its end even when this
    // service is gone by then.
    if (std::string folder = RecordFolder(); !folder.empty()) {
      si.end_record = common::JobEndRecordPath(folder, opt->job_no);
      // An old record of this number goes; looking first spares the
      // folder's lock when there is none, as there almost never is.
      struct stat old_record {};
      if (::lstat(si.end_record.c_str(), &old_record) == 0) ::unlink(si.end_record.c_str());
    }
    // The memory check, right before the process is made, under the
    // creation lock. The making itself takes no lock: no console or other
    // object of the engine is lent to one creation at a time here, and a
    // lock over the spawn (which waits until the new process has loaded
    // its exec helper) made concurrent starts queue one behind another.
    bool low_memory = false;
    si.before_spawn = [&]() -> DWORD {
      std::lock_guard<std::mutex> lock(cb->create_lock);
      if (CheckFreeMemory2(env)) return 0;
      low_memory = true;
      return platform::ERROR_NOT_ENOUGH_MEMORY;
    };
    Gate().Enter();
    DWORD e = platform::StartProcess(si, &process);
    Gate().Leave();
    if (low_memory) {
      if (retried) cb->retry_event.Set();
      return 0;
    }
    if (e == 0) {
      created = true;
      break;
    }
    last_error = e;
    TvTrace(kTraceStart, "[%ld]プロセス起動失敗(エラー:%lu)", static_cast<long>(opt->job_no),
            static_cast<unsigned long>(e));
    if (e == platform::ERROR_DIRECTORY) {
      env->error = kErrFolder;
      if (retried) cb->retry_event.Set();
      return 0;
    }
    if (n == 0) break;  // one attempt, no reports
    // Every failed attempt is reported; the pause only when another follows.
    ReportFailedTry(opt, info, k, n, e);
    cb->retry_event.Reset();
    retried = true;
    if (k + 1 >= n) break;
    SleepMs(opt->exec_retry_interval);
  }
  if (!created) {
    if (retried) cb->retry_event.Set();
    if (n > 0) {
      TvReportEvent(platform::EVENTLOG_ERROR_TYPE, 0xE0000C22, EightStrings(opt, info, "%lu", last_error));
    }
    env->error = kErrStart;
    return 0;
  }
  if (retried) {
    TvReportEvent(platform::EVENTLOG_INFORMATION_TYPE, 0x60000C23, EightStrings(opt, info, "%lu", last_error));
    cb->retry_event.Set();
  }
  info->process = std::move(process);
  info->process_id = info->process.id();
  info->suspended_thread = true;
  info->from_daemon = false;
  TvGetJobInfo(env, info, nullptr, 1);
  info->state = kStateRunning;
  return TvMailToService(opt, env, info, nullptr, 2) ? 1 : 2;
}

int TvExecJobWithType(DWORD value, JobOption* opt, JobEnvironment* env, JobInfo* info) {
  auto direct = [&]() {
    if (opt->start_method == 0) opt->start_method = 1;
    return TvCreateJobProcess(opt, env, info);
  };
  auto daemon = [&](bool* connected) {
    if (opt->start_method == 0) opt->start_method = 2;
    *connected = TvOpenDMPipe(opt, &info->dm_pipe, &info->dm_pipe_reused);
    if (!*connected) return 0;
    int started = TvRequestDMStart(opt, env, info);
    // A daemon that went away during the exchange made nothing that runs
    // (a process it made is never let run): tried again like one that
    // cannot be reached.
    if (started == 0 && env->error == kErrDaemonPipe) *connected = false;
    return started;
  };
  bool connected = false;
  int r = 0;
  switch (value) {
    case 0: return direct();
    case 1: {
      // A job daemon that is gone (killed, restarting) is asked again as
      // the queue's execution-retry settings say, as a failed process
      // creation is: each failed try is reported, the start given up only
      // after the last.
      const DWORD n = opt->exec_retry_count;
      bool retried = false;
      for (DWORD k = 0;; ++k) {
        r = daemon(&connected);
        if (connected || n == 0) break;
        TvTrace(kTraceStart, "[%ld]ジョブデーモンに接続できない(%lu/%lu)", static_cast<long>(opt->job_no),
                static_cast<unsigned long>(k) + 1, static_cast<unsigned long>(n));
        ReportFailedTry(opt, info, k, n, kErrDaemonPipe);
        retried = true;
        if (k + 1 >= n) break;
        // The pause ends early once a job daemon runs again.
        for (DWORD waited = 0; waited < opt->exec_retry_interval; waited += 200) {
          if (platform::OpenMutex(common::kMutexJobDaemon)) break;
          SleepMs(std::min<DWORD>(200, opt->exec_retry_interval - waited));
        }
      }
      if (!connected) {
        if (n > 0)
          TvReportEvent(platform::EVENTLOG_ERROR_TYPE, 0xE0000C22, EightStrings(opt, info, "%lu", kErrDaemonPipe));
        env->error = kErrDaemonPipe;
      } else if (retried) {
        TvReportEvent(platform::EVENTLOG_INFORMATION_TYPE, 0x60000C23, EightStrings(opt, info, "%lu", kErrDaemonPipe));
      }
      return r;
    }
    case 2:
      r = direct();
      if (r == 0) r = daemon(&connected);
      return r;
    case 3:
      r = daemon(&connected);
      if (r != 0) return r;
      info->dm_pipe.Close();
      if (platform::OpenMutex(common::kMutexJobDaemon)) {
        char data[310];
        std::memset(data, 0, sizeof data);
        // The system's error the daemon met, as the warning's reader
        // looks for it; the job's own code is in its start notice.
        std::string t = Fmt("err=%lx,no=%lu,file=%s", static_cast<unsigned long>(info->dm_system_error),
                            static_cast<unsigned long>(opt->job_no), info->job_name.c_str());
        std::memcpy(data, t.data(), std::min(t.size(), sizeof data - 1));
        TvReportEvent(platform::EVENTLOG_WARNING_TYPE, 0xA0000C2B, {kEngineName}, data, sizeof data);
      }
      env->error = 0;
      return direct();
    default: env->error = kErrStart; return 0;
  }
}

}  // namespace

DWORD PriorityClass(LONG priority) {
  switch (priority) {
    case 0:
    case 1: return platform::HIGH_PRIORITY_CLASS;
    case 3: return platform::IDLE_PRIORITY_CLASS;
    default: return platform::NORMAL_PRIORITY_CLASS;
  }
}

DWORD ShowWindowValue(const JobInfo& info) {
  ControlBlock* cb = Cb();
  if (info.window_flag == 1) return cb->settings.ShowWindowOfGUI == 1 ? 7 : 1;
  DWORD cui = cb->settings.ShowWindowOfCUI;
  if (cui == 0) return 1;
  if (cui == 2) return 0;
  return 7;
}

std::vector<std::string> JobArguments(const JobInfo& info) {
  std::vector<std::string> argv;
  DWORD kind = info.job_type & 0xF;
  if (kind == kKindBatch || kind == kKindCmd) {
    argv = platform::SplitCommandLine(Cb()->command_interpreter);
    if (argv.empty()) argv.push_back("/bin/sh");
  }
  argv.push_back(info.program.empty() ? info.job_name : info.program);
  for (auto& a : platform::SplitCommandLine(info.parameters)) argv.push_back(a);
  return argv;
}

void TvInheritParentStdHandles(JobOption* opt, JobEnvironment* env, JobInfo* info) {
  ControlBlock* cb = Cb();
  for (platform::UniqueFd& fd : env->std_fds) fd = platform::UniqueFd();
  bool here = opt->root_job_no == 0
                  ? platform::EqualsNoCase(opt->machine_name, cb->computer_name)
                  : (!opt->parent_machine.empty() && platform::EqualsNoCase(opt->parent_machine, cb->computer_name));
  if (!here || opt->submitter_pid == 0) return;
  bool outputs =
      info->save_file.empty() || (cb->settings.StdoutPriority == 1 && opt->root_job_no != 0 && opt->stdout_mode == 1);
  auto named = [&](int slot) {
    DWORD value = opt->std_handles[slot];
    return value != 0xFFFFFFFF && static_cast<int>(value) >= 0;
  };
  // Nothing to copy: the submitter need not be looked at.
  if (!named(0) && !(outputs && (named(1) || named(2)))) return;
  // Descriptors are copied only from a process that runs wholly as the
  // job's account: the pid is a claim of the request, and a process of the
  // user may be a set-user-id program holding what the user may not open.
  // The process is held by its pidfd from here on, so the checks and the
  // copies concern it alone, never another that takes its id.
  platform::Process submitter;  // closed when the copies are made
  platform::ProcessCredentials cred;
  const std::uint32_t uid = static_cast<std::uint32_t>(info->user.uid);
  // Root's own process passes on its ids alone; any other account's also
  // on its /proc entry's owner and its capabilities, read by id.
  auto read = [&] {
    if (uid == 0) return platform::GetProcessIds(submitter, &cred);
    return platform::GetProcessCredentials(submitter, &cred);
  };
  bool own = info->user.valid() &&
             platform::OpenProcess(opt->submitter_pid, &submitter, platform::StartTimeRead::kAtFirstNeed) == 0 &&
             read();
  for (int i = 0; own && i < 4; ++i) own = cred.uid[i] == uid;
  if (own && uid != 0) own = cred.proc_owner == uid && !cred.capabilities;
  if (!own) {
    TvTrace(kTraceStart, "[%ld]投入元プロセスのユーザ不一致(%lu)", static_cast<long>(opt->job_no),
            static_cast<unsigned long>(opt->submitter_pid));
    return;
  }
  int wanted[3] = {-1, -1, -1};
  for (int slot = 0; slot < 3; ++slot) {
    if (slot > 0 && !outputs) break;
    if (named(slot)) wanted[slot] = static_cast<int>(opt->std_handles[slot]);
  }
  // Taken with the job user's own rights: the system then refuses what
  // that user could not take from the process itself.
  int copies[3];
  DuplicateProcessFdsAsUser(info->user, submitter, wanted, copies, 3);
  for (int slot = 0; slot < 3; ++slot) {
    platform::UniqueFd held(copies[slot]);
    const int copy = held.get();
    if (copy < 0) continue;
    DWORD type = platform::GetFileType(copy);
    // The submitter's terminal is the job's console: its output and errors
    // go there as they are written. Its keyboard stays the submitter's.
    const bool terminal = slot > 0 && type == platform::FILE_TYPE_CHAR && ::isatty(copy) == 1;
    if (type == platform::FILE_TYPE_DISK || type == platform::FILE_TYPE_PIPE || terminal)
      env->std_fds[slot] = std::move(held);
  }
}

void TvCloseParentStdHandles(JobEnvironment* env) {
  for (platform::UniqueFd& fd : env->std_fds) fd = platform::UniqueFd();
}

void TerminateAfterFailure(JobOption* opt, JobInfo* info) {
  ControlBlock* cb = Cb();
  DWORD n = opt->exec_retry_count;
  bool failed_before = false;
  for (DWORD k = 1;; ++k) {
    DWORD code = 0;
    if (info->process.GetExitCode(&code) == 0 && code != platform::STILL_ACTIVE) return;
    DWORD e = info->process.Terminate(0xFFFFFFFF, opt->root_job_no == 0);
    if (e == 0 || n == 0) {
      if (e == 0 && failed_before) {
        cb->retry_event.Set();
        TvReportEvent(platform::EVENTLOG_INFORMATION_TYPE, 0x60000C26, EightStrings(opt, info, "%lx", e));
      }
      return;
    }
    TvReportEvent(platform::EVENTLOG_WARNING_TYPE, 0xA0000C24,
                  {kEngineName, Fmt("%lu", static_cast<unsigned long>(k)), Fmt("%lu", static_cast<unsigned long>(n)),
                   Fmt("%lu", static_cast<unsigned long>(opt->job_no)), info->job_name, info->parameters,
                   opt->user_name, cb->computer_name, opt->queue_name, Fmt("%lx", static_cast<unsigned long>(e))});
    cb->retry_event.Reset();
    failed_before = true;
    if (k >= n) {
      TvReportEvent(platform::EVENTLOG_ERROR_TYPE, 0xE0000C25, EightStrings(opt, info, "%lx", e));
      return;
    }
    SleepMs(opt->exec_retry_interval);
  }
}

DWORD TvRunProcessJob(JobOption* opt, JobEnvironment* env, JobInfo* info) {
  ControlBlock* cb = Cb();
  info->own.min_memory = 0xFFFFFFFF;
  info->own.max_memory = 0;
  if (opt->nqs()) return TvRunNqsJob(opt, env, info);
  if (opt->linked_pid != 0) {
    info->process_id = opt->linked_pid;
    if (platform::OpenProcess(opt->linked_pid, &info->process) != 0) {
      env->error = kErrGeneral;
      FailStart(info, kErrGeneral);
      return kResultStateKept;
    }
    info->start_time = TvNow();
    info->state = kStateRunning;
    if (!TvMailToService(opt, env, info, nullptr, 2)) {
      info->end_code = kErrNotDelivered;
      info->state = kStateStartError;
      info->end_time = info->start_time;
      return kResultStateKept;
    }
    TvWatchJobProcess(opt, env, info);
    return 1;
  }
  TvInheritParentStdHandles(opt, env, info);
  DWORD value;
  if (opt->start_method == 1) {
    value = 0;
  } else if (opt->start_method == 2) {
    value = 1;
  } else {
    value = info->window_flag == 1 ? cb->settings.UseOfDMOnGUI.load() : cb->settings.UseOfDMOnCUI.load();
  }
  int r = TvExecJobWithType(value, opt, env, info);
  TvCloseParentStdHandles(env);
  if (r == 0) {
    FailStart(info, env->error != 0 ? env->error : kErrStart);
    opt->start_method = 0;
    return 0;
  }
  if (r == 2) {
    TerminateAfterFailure(opt, info);
    FailStart(info, env->error);
    return kResultStateKept;
  }
  // A job daemon that went away between making the process and letting it
  // run never lets it run (its process ends without running the program):
  // the start goes to the daemon again, as the queue's execution-retry
  // settings say, like a daemon that cannot be reached. A program the
  // system cannot run (found only when its process is let run) is a failed
  // creation, whichever way it started: each try reported, tried again as
  // the queue says, the last an error entry.
  const DWORD n = opt->exec_retry_count;
  DWORD exec_tries = 0;
  DWORD last_exec_error = 0;
  for (DWORD k = 0;; ++k) {
    WriteRunRecord(RecordFolder(), opt, info);
    if (TvResumeJobThread(opt, env, info)) break;
    const DWORD exec_error = info->exec_error;
    const bool daemon_gone = exec_error == 0 && info->from_daemon && !info->dm_pipe.valid();
    bool again = daemon_gone && k < n;
    if (exec_error != 0) {
      TvTrace(kTraceStart, "[%ld]プログラム実行失敗(エラー:%lu)", static_cast<long>(opt->job_no),
              static_cast<unsigned long>(exec_error));
      last_exec_error = exec_error;
      if (n > 0) {
        ReportFailedTry(opt, info, exec_tries, n, exec_error);
        cb->retry_event.Reset();
      }
      again = ++exec_tries < n;
    }
    if (!again) {
      if (exec_error != 0 && n > 0) {
        cb->retry_event.Set();
        TvReportEvent(platform::EVENTLOG_ERROR_TYPE, 0xE0000C22, EightStrings(opt, info, "%lu", exec_error));
      }
      info->end_code = env->error;
      info->state = kStateStartError;
      TerminateAfterFailure(opt, info);
      info->end_time = TvNow();
      return 0;
    }
    if (exec_error != 0) {
      TerminateAfterFailure(opt, info);
      SleepMs(opt->exec_retry_interval);
    } else {
      TvTrace(kTraceStart, "[%ld]ジョブデーモンが起動途中で終了(%lu/%lu)", static_cast<long>(opt->job_no),
              static_cast<unsigned long>(k) + 1, static_cast<unsigned long>(n));
      ReportFailedTry(opt, info, k, n, kErrDaemonPipe);
    }
    info->process.Close();
    info->from_daemon = false;
    env->error = 0;
    r = TvExecJobWithType(value, opt, env, info);
    if (r == 0) {
      FailStart(info, env->error != 0 ? env->error : kErrStart);
      return 0;
    }
    if (r == 2) {
      TerminateAfterFailure(opt, info);
      FailStart(info, env->error);
      return kResultStateKept;
    }
  }
  if (exec_tries > 0) {
    TvReportEvent(platform::EVENTLOG_INFORMATION_TYPE, 0x60000C23, EightStrings(opt, info, "%lu", last_exec_error));
    cb->retry_event.Set();
  }
  TvWatchJobProcess(opt, env, info);
  return 1;
}

}  // namespace runner
