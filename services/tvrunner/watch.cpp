// The watch loop: waits for the job's process, carries out control requests,
// sends running information and enforces the time limits.
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/sync/sync.h"
#include "services/tvrunner/engine.h"

namespace runner {

namespace {

constexpr DWORD kTimeoutExitCode = 0xFFFFFFFB;  // -5

// Asks for the job's own forced end at a limit: through the server, which
// sends the request back to this engine; when the server cannot be reached
// the engine ends the job itself, so that a limit always holds.
void LimitReached(JobOption* opt, JobEnvironment* env, JobInfo* info) {
  DWORD r = TvAPIControlJob(opt, env, 3, opt->job_no, kTimeoutExitCode);
  TvTrace(kTraceControl, "[%ld]時間制限超過(結果:%08lx)", static_cast<long>(opt->job_no),
          static_cast<unsigned long>(r));
  if (r != 0) TvControlJob(env, info, kControlModeWithCode, static_cast<LONG>(kTimeoutExitCode));
}

}  // namespace

void TvWatchJobProcess(JobOption* opt, JobEnvironment* env, JobInfo* info) {
  ControlBlock* cb = Cb();
  // Atomic: read as it stands, without waiting for the settings' lock.
  DWORD interval = cb->settings.IntervalOfJobStatus.load();
  if (opt->nqs()) interval = 0;
  const bool periodic = interval >= 10000 && interval != 0xFFFFFFFF;
  const DWORD space_interval = cb->settings.StdoutDirectoryCheckInterval;
  bool space_check =
      opt->stdout_mode != 0 && !opt->sys_stdout_folder.empty() && space_interval != 0 && space_interval != 0xFFFFFFFF;
  bool limit_check = opt->time_limit != 0 || opt->cpu_time_limit != 0;
  const DWORD limit_interval = cb->settings.TimeLimitCheckInterval;
  DWORD t = platform::INFINITE;
  if (periodic) t = interval;
  if (space_check) t = t == platform::INFINITE ? space_interval : Gcd(t, space_interval);
  if (limit_check) t = t == platform::INFINITE ? limit_interval : Gcd(t, limit_interval);
  // A wait of 0 would spin: the loop waits at least a little.
  if (t == 0) t = 100;
  platform::FdWaitable proc(info->process.pidfd());
  // An NQS job has no process here: the linkage's end event stands for it.
  const platform::Waitable* ends = opt->nqs() ? static_cast<const platform::Waitable*>(&info->nqs_end) : &proc;
  if (periodic) TvSendJobInfo(opt, env, info, nullptr);
  DWORD info_total = 0, limit_total = 0, space_total = 0;
  bool fresh = false;
  bool ended = false;
  while (!ended) {
    MergePending(opt, env, info, false);
    if (env->table_failed) {
      info->state = kStateStartError;
      break;
    }
    if (info->state != kStateRunning) break;
    WORD mode;
    {
      std::lock_guard<std::mutex> lock(env->control_lock);
      mode = info->pending_mode;
      info->pending_mode = 0;
    }
    if (mode != 0) {
      TvControlJobProc(opt, env, info, mode);
      continue;
    }
    // A process a look has found ended already (the figures sent with a
    // notice, say) is what the wait would find first: no need to ask.
    const bool end_seen = !opt->nqs() && info->process.end_seen();
    DWORD w =
        end_seen ? platform::WAIT_OBJECT_0 : platform::WaitForMultipleObjects({ends, &env->derived_event}, false, t);
    if (w == platform::WAIT_OBJECT_0) {
      ended = true;
    } else if (w == platform::WAIT_OBJECT_0 + 1) {
      env->derived_event.Reset();
    } else if (w == platform::WAIT_TIMEOUT) {
      if (periodic) {
        info_total += t;
        if (info_total >= interval) {
          info_total = 0;
          TvSendJobInfo(opt, env, info, nullptr);
          fresh = true;
        }
      }
      if (limit_check) {
        limit_total += t;
        if (limit_total >= limit_interval) {
          limit_total = 0;
          if (!fresh) TvGetJobInfo(env, info, nullptr, 0);
          if (opt->time_limit != 0 && info->elapsed >= opt->time_limit) {
            LimitReached(opt, env, info);
            limit_check = false;
          }
          if (limit_check && opt->cpu_time_limit != 0 && info->own.total >= static_cast<DWORD>(opt->cpu_time_limit)) {
            LimitReached(opt, env, info);
            limit_check = false;
          }
        }
      }
      if (space_check) {
        space_total += t;
        if (space_total >= space_interval) {
          space_total = 0;
          std::string text;
          DWORD err = 0;
          std::string file = !info->user_output_file.empty() ? info->user_output_file : LocalPath(info->save_file);
          std::uint64_t free_bytes = TvGetFileFolderFreeSpace(file, nullptr, &text, &err);
          if (free_bytes > cb->settings.StdoutDirectoryFreeSpace) {
            info->disk_warned = false;
          } else if (!info->disk_warned) {
            char data[620] = {0};
            std::string d = text + " ,ErrCode = " + Fmt("%ld", static_cast<long>(err));
            d.copy(data, sizeof data - 1);
            TvReportEvent(platform::EVENTLOG_WARNING_TYPE, 0xA0000BC1,
                          {kEngineName, Fmt("%lu", static_cast<unsigned long>(opt->job_no)), info->job_name,
                           info->parameters, cb->computer_name, opt->queue_name},
                          data, sizeof data);
            space_check = false;
            info->disk_warned = true;
          }
        }
      }
      fresh = false;
    } else {
      SleepMs(100);  // a failing wait must not spin
    }
  }
  if (info->state == kStateKilled) {
    // The derived jobs get time to report their ends.
    for (int pass = 0; pass < 61; ++pass) {
      MergePending(opt, env, info, false);
      if (env->table_failed) {
        info->state = kStateStartError;
        break;
      }
      PassKillToLateStarters(opt, env, info);
      if (!AnyDerivedIn(env, info, {kDerivedThrown, kDerivedStarted, kDerivedRetrying})) break;
      if (platform::WaitForSingleObject(env->end_event, 500) == platform::WAIT_OBJECT_0) env->end_event.Reset();
    }
  }
  if (info->state == kStateRunning) info->state = kStateEnded;
  // An NQS job's end code was stored by the linkage's finish callback.
  if (info->state == kStateEnded && !opt->nqs()) {
    DWORD code = 0;
    bool known = false;
    if (info->from_daemon) {
      // The daemon, the process's parent, reports the exit code.
      known = ReadDaemonExitCode(info, 10000, &code);
    }
    if (!known) {
      known = info->process.GetExitCode(&code) == 0 && code != platform::STILL_ACTIVE;
    }
    if (!known) {
      // A process that is not ours (a linked one) leaves no code behind:
      // its end is logged as unknown, never as a normal end with 0.
      code = kEndCodeUnknown;
      info->end_unknown = true;
      TvTrace(kTraceRelease, "[%ld]終了コード不明(プロセスID:%lu)", static_cast<long>(opt->job_no),
              static_cast<unsigned long>(info->process_id));
    }
    info->end_code = code;
  } else if (info->from_daemon) {
    DWORD ignored = 0;
    ReadDaemonExitCode(info, 2000, &ignored);
  }
}

}  // namespace runner
