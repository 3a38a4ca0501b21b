// Control of a running program job: the request is stored by the control
// pipe's thread and carried out on the job's own thread.
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "services/tvrunner/engine.h"
#include "services/tvrunner/nqs.h"

namespace runner {

namespace {

// The modes that end the job; TvControlJobProc gives 1, 5 and 7 fixed end codes, while 64 takes
// the code stored with the request.
bool Terminating(DWORD mode) { return mode == 1 || mode == 5 || mode == 7 || mode == 64; }

}  // namespace

// There is one slot for a waiting request. An ending mode replaces a waiting 2, 3 or 4, but a
// waiting end is kept: 5 replaces 2, while 1 after 5 is dropped together with its code. The result
// is true in either case, and the event wakes its waiter even for a dropped request.
bool TvControlJob(JobEnvironment* env, JobInfo* info, DWORD mode, LONG code) {
  std::lock_guard<std::mutex> lock(env->control_lock);
  WORD pending = info->pending_mode;
  if (pending == 0 || ((pending == 2 || pending == 3 || pending == 4) && Terminating(mode))) {
    info->pending_mode = static_cast<WORD>(mode);
    info->control_code = code;
  }
  if (env->derived_event) env->derived_event.Set();
  return true;
}

// Returns true even when the end fails, so the outcome has to be read from info->state, which
// becomes kStateKilled on success and is left alone here otherwise.
bool TvControlJobProc(JobOption* opt, JobEnvironment* env, JobInfo* info, DWORD mode) {
  ControlBlock* cb = Cb();
  if (!Terminating(mode)) return true;  // pause and resume leave a program as it is
  LONG code = mode == 1 ? -1 : mode == 5 ? -4 : mode == 7 ? -5 : info->control_code;
  DWORD state = info->state;
  // A job in another state, such as one already killed, is left with the end code it has.
  if (!(state <= 2 || state == kStatePaused || state == kStateNetGoing)) return true;
  DWORD n = opt->exec_retry_count;
  bool failed_before = false;
  auto strings = [&](const char* fmt, DWORD v) {
    return std::vector<std::string>{kEngineName,     Fmt("%lu", static_cast<unsigned long>(opt->job_no)),
                                    info->job_name,  info->parameters,
                                    opt->user_name,  cb->computer_name,
                                    opt->queue_name, Fmt(fmt, static_cast<unsigned long>(v))};
  };
  // A service gone before it saw this end still ends the job as forced.
  TvRecordJobTerminating(opt, static_cast<DWORD>(code));
  // An exec_retry_count of 3 gives at most three attempts with a warning after each failure, two
  // sleeps between them and the error event at the end. A count of 0 still gives one attempt,
  // whose failure is not reported here.
  for (DWORD k = 1;; ++k) {
    DWORD e = opt->nqs() ? NqsTerminateOwnJob(opt, info)
                         : info->process.Terminate(static_cast<DWORD>(code), opt->root_job_no == 0);
    // Terminate may fail because the process has just exited by itself; an exit code other than
    // STILL_ACTIVE shows that, and the end counts as done.
    if (e != 0 && !opt->nqs()) {
      DWORD exit_code = 0;
      if (info->process.GetExitCode(&exit_code) == 0 && exit_code != platform::STILL_ACTIVE) e = 0;
    }
    if (e == 0) {
      info->control_code = code;
      // State and code are set before the events below, so a thread woken by them finds the result
      // in place. A later NqsFinishCallback sees this state and keeps the forced code.
      info->state = kStateKilled;
      info->end_code = static_cast<DWORD>(code);
      // Gives the local process up to 5 seconds to disappear; running out of time does not change
      // the result.
      if (!info->from_daemon && !opt->nqs()) (void)info->process.Wait(5000);
      env->derived_event.Set();
      env->end_event.Set();
      TvTrace(kTraceControl, "[%ld]強制終了(終了コード:%08lx)", static_cast<long>(opt->job_no),
              static_cast<unsigned long>(code));
      if ((cb->settings.EventlogReport & 0x40) && code == -5) {
        TvReportEvent(platform::EVENTLOG_INFORMATION_TYPE, 0x60000C20, strings("%08lx", static_cast<DWORD>(code)));
      }
      // Ends the retry phase that the failure branch opened by resetting retry_event, and reports
      // the recovery with error 0.
      if (failed_before) {
        cb->retry_event.Set();
        TvReportEvent(platform::EVENTLOG_INFORMATION_TYPE, 0x60000C26, strings("%ld", 0));
      }
      PassOnToDerived(opt, env, info, mode, false);
      return true;
    }
    if (n > 0) {
      TvReportEvent(platform::EVENTLOG_WARNING_TYPE, 0xA0000C24,
                    {kEngineName, Fmt("%lu", static_cast<unsigned long>(k)), Fmt("%lu", static_cast<unsigned long>(n)),
                     Fmt("%lu", static_cast<unsigned long>(opt->job_no)), info->job_name, info->parameters,
                     opt->user_name, cb->computer_name, opt->queue_name, Fmt("%ld", static_cast<long>(e))});
    }
    cb->retry_event.Reset();
    failed_before = true;
    if (n == 0) return true;
    if (k >= n) {
      TvReportEvent(platform::EVENTLOG_ERROR_TYPE, 0xE0000C25, strings("%ld", e));
      return true;
    }
    SleepMs(opt->exec_retry_interval);
  }
}

// api_lock is held during the call, so control requests made through here go out one at a time.
// For an NQS job exit_code is not passed on, and mode 3 comes back as the error 1.
DWORD TvAPIControlJob(JobOption* opt, JobEnvironment* env, DWORD mode, DWORD job_no, DWORD exit_code) {
  (void)env;
  ControlBlock* cb = Cb();
  std::lock_guard<std::mutex> lock(cb->api_lock);
  DWORD r = opt->nqs() ? NqsControlDerived(opt, mode, job_no)
                       : ApiControlJob(opt->server_name, mode, job_no, exit_code, mode == 3);
  if (r == 0) return 0;
  // These codes are traced and count as handled. NqsControlDerived uses the first three for a
  // failed end, a suspend and a resume, so a suspend of an NQS job returns 0 although nothing was
  // paused.
  if (r == 0x60000010 || r == 0x60000014 || r == 0x60000015 || r == 0x60000016) {
    TvTrace(kTraceControl, "[%ld]ジョブボックス実行制御要求失敗(JobNo：%lu 要求:%lu ErrorCode:%08lx)",
            static_cast<long>(opt->job_no), static_cast<unsigned long>(job_no), static_cast<unsigned long>(mode),
            static_cast<unsigned long>(r));
    return 0;
  }
  static const char* const kNames[] = {"強制終了", "一時停止", "再開", "終了コード強制終了"};
  TvReportEvent(platform::EVENTLOG_ERROR_TYPE, 0xE0000BBD,
                {kEngineName, Fmt("%ld", static_cast<long>(opt->job_no)), Fmt("%ld", static_cast<long>(job_no)),
                 mode < 4 ? kNames[mode] : "種別不明", Fmt("%08lx", static_cast<unsigned long>(r))});
  return r;
}

}  // namespace runner
