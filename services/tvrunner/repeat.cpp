// Repeat jobs: the parent throws one child job per run through the client
// API, follows the children through their notices and ends when its runs
// are over and no child runs any more.
#include <time.h>

#include <cstring>
#include <memory>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/status_message.h"
#include "libs/common/records/throw_request.h"
#include "platform/error/error.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"
#include "services/tvrunner/jobnet_run.h"

namespace runner {

namespace {

using namespace common;

// Runs a repeat job's parent: it throws one child per run and stays until the runs are over and
// the children are done. TvRunRepeatJob announces the parent and hands over to the runner's loop,
// which fills one throw record up front and reuses it for each child. Every pass merges the
// children's notices before it looks at the job's state, then handles control requests and limits,
// and only then decides whether a run is due. The run count and the child tables are shared
// through the environment, and where both locks are held, derived_lock is taken before table_lock.
template <std::size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  platform::CopyCut(field, N, text);
}

// Monotonic, so a change of the system clock does not disturb the figure interval. The run
// schedule uses TvNow instead.
std::uint64_t NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

bool In(DWORD v, std::initializer_list<DWORD> set) {
  for (DWORD s : set)
    if (v == s) return true;
  return false;
}

class RepeatRunner {
 public:
  RepeatRunner(JobOption* opt, JobEnvironment* env, JobInfo* info) : opt_(opt), env_(env), info_(info), cb_(Cb()) {}
  bool Loop();

 private:
  void FillThrow();
  bool RunsHere() const;
  bool Merge() { return MergePending(opt_, env_, info_, true); }
  // Carries out a pending control request; false when its notice failed.
  bool Control(bool* had);
  void Periodic();
  bool Mail(DWORD code) { return TvMailToService(opt_, env_, info_, nullptr, code); }
  // Throws the next child; false when the loop must end (error set).
  bool ThrowOne(bool* stop);
  // The event is cleared before the caller goes back to Merge, so a signal raised during that
  // merge still ends the next wait.
  void Wait(platform::Event& event, DWORD ms) {
    if (platform::WaitForSingleObject(event, ms) == platform::WAIT_OBJECT_0) event.Reset();
  }
  // Gives the first point of start_time + n * interval that lies strictly after now. With start
  // 1000, interval 60 and now 1130, 130 % 60 is 10 and the result is 1180; at exactly 1120 it is
  // also 1180. The interval must not be 0, and a start still ahead counts as now.
  LONG NextGrid(LONG now) const {
    LONG iv = opt_->repeat_interval;
    LONG since = now - info_->start_time;
    if (since < 0) since = 0;
    return now + iv - (since % iv);
  }

  JobOption* opt_;
  JobEnvironment* env_;
  JobInfo* info_;
  ControlBlock* cb_;
  THROWINFOEX rec_{};
  bool periodic_ = false;
  DWORD period_ = 0;
  std::uint64_t last_figures_ms_ = 0;
  bool limits_fired_ = false;
};

bool RepeatRunner::RunsHere() const {
  const std::string& q = opt_->queue_name;
  if (q.empty()) return !(opt_->flags & kJobRequestFlagCommonQueue);
  return platform::EqualsNoCase(q, cb_->computer_name) || platform::EqualsNoCase(q, opt_->running_machine);
}

// Sets what is the same for all runs; ThrowOne changes only the environment file and the run
// index. The percent variables are therefore expanded once, before the first run.
void RepeatRunner::FillThrow() {
  THROWINFOEX* t = &rec_;
  std::memset(t, 0, sizeof *t);
  t->dwSize = TAVO_THROWINFOEX_SIZE;
  t->dwPriority = static_cast<TAVO_DWORD>(opt_->priority);
  t->dwStdoutMode = opt_->stdout_mode < 2 ? opt_->stdout_mode : 0x11;
  t->hStdInput = opt_->std_handles[0];
  t->hStdOutput = opt_->std_handles[1];
  t->hStdError = opt_->std_handles[2];
  Put(t->szQueueName, opt_->queue_name);
  Put(t->szJobName, opt_->business_name);
  Put(t->szCommand, std::string(platform::CutToBytes(ExpandPercentFrom(env_->env, opt_->command), 256)));
  Put(t->szParameters, std::string(platform::CutToBytes(ExpandPercentFrom(env_->env, opt_->parameters), 256)));
  Put(t->szWorkFolder, std::string(platform::CutToBytes(ExpandPercentFrom(env_->env, opt_->work_folder), 256)));
  t->dwParentJobNo = info_->job_no;
  // A parent that is itself top-level becomes the root of its children.
  t->dwRootJobNo = opt_->root_job_no ? opt_->root_job_no : info_->job_no;
  t->dwProcessId = opt_->submitter_pid;
  t->dwJobType = kThrowJobTypeNoQueue;
  t->dwNoWatch = opt_->no_watch;
  Put(t->szMachineName, opt_->machine_name);
  Put(t->szUserName, opt_->user_name);
  t->dwNestLevel = static_cast<TAVO_DWORD>(opt_->level);
  t->dwInJob = 1;
  // Mode 1 leaves the time limit to each child, 0 to the parent's own check in Periodic, and 2
  // applies both. The child's limit is in whole minutes, so 150 seconds become 2.
  DWORD limit_mode = cb_->settings.LimitOfRepeatJob;
  if (limit_mode == 1 || limit_mode == 2) t->dwTimeLimit = static_cast<TAVO_DWORD>(opt_->time_limit / 60);
  t->wStartMethod = static_cast<TAVO_WORD>(opt_->start_method);
  t->dwSecondLimit = static_cast<TAVO_DWORD>(opt_->second_limit);
  t->dwOptionValue = opt_->option_value;
  t->dwThrowFlags = opt_->throw_flags;
  if (opt_->exclusive_count != 0 && !opt_->exclusive_names.empty()) {
    t->dwExclusive = 1;
    t->dwExclusiveCount = opt_->exclusive_count;
    for (std::size_t i = 0; i < opt_->exclusive_names.size() && i < 10; ++i)
      Put(t->szExclusive[i], opt_->exclusive_names[i]);
  }
}

bool RepeatRunner::Control(bool* had) {
  WORD mode;
  {
    // Taking and clearing the request in one step carries it out once. A request that arrives
    // while this one is handled stays for the next pass.
    std::lock_guard<std::mutex> lock(env_->control_lock);
    mode = info_->pending_mode;
    info_->pending_mode = 0;
  }
  *had = mode != 0;
  if (mode == 0) return true;
  return TvControlRepeatJobProc(opt_, env_, info_, mode);
}

void RepeatRunner::Periodic() {
  if (periodic_) {
    std::uint64_t now = NowMs();
    if (now - last_figures_ms_ >= period_) {
      last_figures_ms_ = now;
      TvSendJobInfo(opt_, env_, info_, nullptr);
    }
  }
  DWORD lm = cb_->settings.LimitOfRepeatJob;
  // Checked against the whole repeat job: time since its start, and CPU time summed over parent
  // and children. limits_fired_ keeps the request from being sent again on every later pass.
  if ((lm == 0 || lm == 2) && !limits_fired_ && (opt_->time_limit != 0 || opt_->cpu_time_limit != 0)) {
    TvGetJobInfo(env_, info_, nullptr, 0);
    bool reached = (opt_->time_limit != 0 && TvNow() - info_->start_time >= opt_->time_limit) ||
                   (opt_->cpu_time_limit != 0 && info_->sums.total >= static_cast<DWORD>(opt_->cpu_time_limit));
    if (reached) {
      limits_fired_ = true;
      TvAPIControlJob(opt_, env_, 3, opt_->job_no, 0xFFFFFFFB);
    }
  }
}

// Throws the run numbered by repeat_count. A false return makes the whole job a start error; a
// refused throw instead sets stop, so that children already running are still waited for.
bool RepeatRunner::ThrowOne(bool* stop) {
  if (RunsHere()) {
    Put(rec_.szEnvFile, WriteDerivedEnvFile(env_, info_));
  } else {
    rec_.szEnvFile[0] = '\0';
  }
  DWORD run;
  {
    std::lock_guard<std::mutex> l(env_->derived_lock);
    run = info_->repeat_count;
  }
  rec_.dwJobBoxId = run;
  DWORD child = 0;
  DWORD r = TvAPIThrowJob(opt_, env_, &rec_, &child);
  // The count is not advanced, so the same run is thrown again once exclusive_wait has been
  // cleared.
  if (r == kResExclusiveWait) {
    info_->exclusive_wait = true;
    if (info_->state != kStatePaused && !Mail(kMailCodeExclusive)) {
      env_->error = 2;
      return false;
    }
    return true;
  }
  if (r != 0 && r != kResNetKilled) {
    env_->error = r;
    info_->end_code = r;
    info_->last_throw = TvNow();
    *stop = true;
    return true;
  }
  {
    std::lock_guard<std::mutex> l1(env_->derived_lock);
    std::lock_guard<std::mutex> l2(env_->table_lock);
    // In bounds because Loop throws only while the count is below the planned size of the table. A
    // run answered with kResNetKilled still uses up its entry, but with job number 0, which keeps
    // it out of the summed figures.
    DerivedEntry& d = info_->derived[run];
    d.job_no = static_cast<LONG>(r == 0 ? child : 0);
    d.state = r == 0 ? kDerivedThrown : kDerivedKilled;
    info_->last_throw = TvNow();
    ++info_->repeat_count;
    info_->has_children = true;
  }
  TvTrace(kTraceRepeat, "[%ld]繰り返しジョブ投入(回:%lu ジョブ番号:%lu)", static_cast<long>(opt_->job_no),
          static_cast<unsigned long>(run) + 1, static_cast<unsigned long>(child));
  if (!Mail(kMailCodeLoopCount)) {
    env_->error = 2;
    return false;
  }
  return true;
}

bool RepeatRunner::Loop() {
  FillThrow();
  {
    std::lock_guard<std::mutex> l1(env_->derived_lock);
    std::lock_guard<std::mutex> l2(env_->table_lock);
    info_->repeat_count = 0;
    info_->notices.clear();
    info_->derived.clear();
    info_->last_throw = 0;
  }
  LONG limit = opt_->repeat_limit;
  // Runs already done count against the limit: 10 with 4 done leaves 6, and 10 with 12 done leaves
  // 0.
  if (limit != 0 && opt_->repeat_done != 0) limit = limit > opt_->repeat_done ? limit - opt_->repeat_done : 0;
  // Kept apart from limit, because a remainder of 0 means no runs are left, while a repeat_limit
  // of 0 means no limit by count.
  const bool count_limited = opt_->repeat_limit != 0;
  LONG now = TvNow();
  DWORD planned = 0;
  const LONG iv = opt_->repeat_interval;
  if (opt_->repeat_end_time != 0 && opt_->repeat_end_time > now) {
    // Both ends count: 600 seconds at an interval of 60 give 11 entries. If the count limit is
    // larger, it sets the table size; the loop still stops at whichever limit comes first.
    planned = static_cast<DWORD>((opt_->repeat_end_time - now) / iv + 1);
  }
  if (count_limited && static_cast<DWORD>(limit) > planned) planned = static_cast<DWORD>(limit);
  try {
    std::lock_guard<std::mutex> l1(env_->derived_lock);
    std::lock_guard<std::mutex> l2(env_->table_lock);
    info_->notices.assign(planned, DerivedEntry{});
    info_->derived.assign(planned, DerivedEntry{});
  } catch (const std::bad_alloc&) {
    env_->error = kErrNoMemory;
    return false;
  }
  period_ = cb_->settings.IntervalOfJobStatus;
  // The period is in milliseconds, so figures go out at most every 10 seconds. 0xFFFFFFFF needs
  // its own test because it would pass the lower bound.
  periodic_ = cb_->settings.SumJobInfo == 1 && period_ >= 10000 && period_ != 0xFFFFFFFF && !opt_->nqs();
  last_figures_ms_ = NowMs();
  const bool grid = opt_->repeat_kind == 3 || (opt_->repeat_kind == 2 && opt_->repeat_done != 0);
  LONG next_grid = grid ? NextGrid(TvNow()) : 0;

  bool stop = false;
  while (!stop) {
    if (!Merge()) return false;
    if (!In(info_->state, {kStateRunning, kStatePaused})) break;
    bool had = false;
    if (!Control(&had)) return false;
    // Carrying out a request may have changed the state, so it is looked at afresh before any
    // throw.
    if (had) continue;
    Periodic();
    now = TvNow();
    DWORD count;
    {
      std::lock_guard<std::mutex> l(env_->derived_lock);
      count = info_->repeat_count;
    }
    if (count >= planned || (count_limited && count >= static_cast<DWORD>(limit)) ||
        (opt_->repeat_end_time != 0 && now >= opt_->repeat_end_time)) {
      break;
    }
    if (info_->state == kStatePaused || info_->exclusive_wait) {
      // Grid points that pass during a pause or an exclusive wait are dropped, not made up for in
      // a burst afterwards.
      if (opt_->repeat_kind == 2 || opt_->repeat_kind == 3) next_grid = NextGrid(now);
    } else if (info_->last_throw == 0 || now - info_->last_throw >= iv) {
      // Kind 3 holds even its first run for a grid point. Kind 2 throws its very first run at once
      // and follows the grid after that.
      bool aligned = opt_->repeat_kind == 3 || (opt_->repeat_kind == 2 && opt_->repeat_done + count != 0);
      if (!(aligned && next_grid > now)) {
        if (!ThrowOne(&stop)) return false;
        // Taken after the throw: with start 1000 and interval 60, a throw that lasts until 1245 is
        // followed by 1300, not by the missed 1240.
        if (aligned) next_grid = NextGrid(TvNow());
        continue;
      }
    }
    Wait(env_->derived_event, 1000);
  }
  // End wait: the runs are over; the children still running are waited for
  // (after a forced end as long as a killed program job waits for its own).
  int killed_passes = 0;
  for (;; killed_passes += info_->state == kStateKilled ? 1 : 0) {
    // With waits of up to 500 ms, a killed job gives up on its children after about 31 seconds.
    if (killed_passes > 61) break;
    if (!Merge()) return false;
    Periodic();
    DWORD s = info_->state;
    if (s != kStateKilled && s != kStateStopping) {
      if (s != kStateRunning && s != kStatePaused) return true;
      bool had = false;
      if (!Control(&had)) return false;
      if (had) continue;
    }
    // Repeated on each pass, since a child may start only after the kill was passed on.
    PassKillToLateStarters(opt_, env_, info_);
    if (!AnyDerivedIn(env_, info_, {0, kDerivedThrown, kDerivedStarted, 7, 8, kDerivedRetrying})) {
      // Entries of runs made but never reported leave no child behind
      // only when they were counted: state 0 of an unthrown run is not one.
      break;
    }
    Wait(env_->end_event, 500);
  }
  // A job paused when its last child ends stays open until a control request or notice changes its
  // state.
  while (info_->state == kStatePaused) {
    if (!Merge()) return false;
    bool had = false;
    if (!Control(&had)) return false;
    Periodic();
    Wait(env_->derived_event, 500);
  }
  // Only a running job becomes ended; a state such as killed is kept.
  if (info_->state == kStateRunning) info_->state = kStateEnded;
  return true;
}

}  // namespace

DWORD TvRunRepeatJob(JobOption* opt, JobEnvironment* env, JobInfo* info) {
  ControlBlock* cb = Cb();
  // For these kinds start_time is the origin of the grid, so neither the start nor a failure may
  // overwrite it.
  const bool keep_start = opt->repeat_kind == 2 || opt->repeat_kind == 3;
  if (!keep_start) info->start_time = TvNow();
  // Settled once here, so that all children are started the same way.
  if (opt->start_method == 0) opt->start_method = cb->settings.UseOfDMOnCUI != 0 ? 2 : 1;
  info->state = kStateRunning;
  auto fail = [&](DWORD result) {
    info->end_code = env->error;
    info->state = kStateStartError;
    info->end_time = TvNow();
    if (!keep_start) info->start_time = info->end_time;
    return result;
  };
  if (!TvMailToService(opt, env, info, nullptr, kMailCodeCreate)) return fail(kResultStateKept);
  auto runner = std::make_unique<RepeatRunner>(opt, env, info);
  if (!runner->Loop()) return fail(0);
  info->end_time = TvNow();
  return 1;
}

}  // namespace runner
