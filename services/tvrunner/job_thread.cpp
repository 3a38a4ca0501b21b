// One thread per job, from its preparation to its end.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/base/thread_ids.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "services/tvrunner/engine.h"

namespace runner {

namespace {

void NameCheck(int number, const std::string& tested, DWORD job_no) {
  if (tested.empty()) {
    TvTrace(kTraceNames, "[JOBNAMENULL] %d (ジョブ番号:%d)", number, static_cast<int>(job_no));
  }
}

// A thread's id never changes: asked of the system once per thread.
unsigned long ThreadId() {
  thread_local const unsigned long id = static_cast<unsigned long>(::syscall(SYS_gettid));
  return id;
}

void ErrorEnd(RunningJob* job, DWORD first_error) {
  JobOption* opt = &job->opt;
  JobInfo* info = &job->info;
  NameCheck(2270, opt->command, opt->job_no);
  NameCheck(2280, info->job_name, opt->job_no);
  TvFillJobName(opt, info);
  NameCheck(2290, opt->command, opt->job_no);
  NameCheck(2300, info->job_name, opt->job_no);
  LONG now = TvNow();
  if (opt->repeat_kind == 2 || opt->repeat_kind == 3) {
    info->end_time = now;
  } else {
    info->start_time = now;
    info->end_time = now;
  }
  info->end_code = first_error;
  info->state = kStateStartError;
  if (opt->repeat_kind >= 1 && opt->repeat_kind <= 3) info->job_type |= kTypeRepeat;
  if (opt->repeat_interval != 0) info->job_type = (info->job_type & ~0xFu) | 15 | kTypeRepeatParent;
  if (opt->executed_box_count != 0) info->job_type |= kTypeContinued;
  TvMailToService(opt, &job->env, info, &job->net, 6);
  TvTrace(kTraceStart, "[%ld]スレッド終了CP前(スレッドID:%08lx)", static_cast<long>(opt->job_no), ThreadId());
  TvRemoveRunningJob(job);
}

}  // namespace

void JobThreadEnded() {
  ControlBlock* cb = Cb();
  std::lock_guard<std::mutex> lock(cb->threads_mu);
  --cb->running_threads;
  cb->threads_cv.notify_all();
}

namespace {

// Threads for jobs. A thread that has run its job waits a little for the
// next one before it ends, so that a busy engine does not make and unmake
// a thread, and map and unmap its stack, for every job; each job still has
// a thread of its own from its preparation to its end.
class JobThreads {
 public:
  // Hands the job to a waiting thread, or to a new one; throws
  // std::system_error when no thread can be made.
  void Run(RunningJob* job) {
    bool queued = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_ > queue_.size()) {
        queue_.push_back(job);
        queued = true;
      }
    }
    // Woken after the lock is let go: a thread woken while it is held would
    // only wake to wait for it.
    if (queued) {
      cv_.notify_one();
      return;
    }
    std::thread([this, job] { Loop(job); }).detach();
  }

 private:
  static constexpr std::chrono::seconds kIdle{10};

  void Loop(RunningJob* job) {
    // A job thread never takes on another account (RunAsUser does that on
    // a thread of its own): its ids are read once, not at every check of
    // a record's owner.
    platform::FixedIdsScope fixed_ids;
    for (;;) {
      TvJobThread(job);
      std::unique_lock<std::mutex> lock(mu_);
      ++idle_;
      bool next = cv_.wait_for(lock, kIdle, [&] { return !queue_.empty(); });
      --idle_;
      if (!next) return;
      job = queue_.front();
      queue_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RunningJob*> queue_;
  size_t idle_ = 0;
};

}  // namespace

void RunJobThread(RunningJob* job) {
  // Never destroyed: waiting threads may outlive every static object.
  static JobThreads* threads = new JobThreads();
  threads->Run(job);
}

bool WaitJobThreadsIdle(DWORD timeout_ms) {
  ControlBlock* cb = Cb();
  std::unique_lock<std::mutex> lock(cb->threads_mu);
  return cb->threads_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return cb->running_threads == 0; });
}

void TvFillJobName(JobOption* opt, JobInfo* info) {
  if (info->job_name.empty() && !opt->command.empty()) {
    std::vector<std::string> words = SplitWords(opt->command, 1);
    if (!words.empty()) info->job_name = words[0];
  }
  if (opt->business_name.empty() && !info->job_name.empty()) {
    std::string_view base = platform::CommandBaseName(info->job_name);
    opt->business_name = std::string(platform::CutToBytes(base, 32));
  }
}

void TvJobThread(RunningJob* job) {
  ControlBlock* cb = Cb();
  JobOption* opt = &job->opt;
  JobEnvironment* env = &job->env;
  JobInfo* info = &job->info;
  // Every step of this job sees the account its first look-up found.
  JobUserScope user_scope;
  // Job threads run a little above the service's other threads. A thread
  // kept for the next job keeps its priority (nothing here changes a
  // thread's priority after), so it is set once per thread.
  thread_local const bool prioritised = [] {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(ThreadId()), -2);
    return true;
  }();
  (void)prioritised;
  NameCheck(2130, info->job_name, opt->job_no);
  NameCheck(2140, opt->command, opt->job_no);

  DWORD first = 0;
  auto keep = [&](bool ok) {
    if (!ok && first == 0) first = env->error != 0 ? env->error : kErrStart;
  };
  DWORD max_level = cb->settings.MaxOfJobLevel;
  if (max_level != 0 && opt->level > static_cast<LONG>(max_level)) first = kErrJobLevel;

  // The account the job runs as: its authenticated submitter.
  DWORD user_error = ResolveJobUser(opt->user_name, &info->user);
  if (user_error != 0) {
    TvTrace(kTraceStart, "[%ld]ジョブユーザ不正(ユーザ名:%s エラー:%lu)", static_cast<long>(opt->job_no),
            opt->user_name.c_str(), static_cast<unsigned long>(user_error));
    if (first == 0) first = kErrStart;
  }

  keep(TvSetParentEnvironment(opt, env));
  DeleteEnvFile(*opt);
  keep(TvExpandParentParameters(opt, env, info));
  NameCheck(2200, opt->command, opt->job_no);
  NameCheck(2210, info->job_name, opt->job_no);
  keep(TvExpandDollarVariables(env, info));
  NameCheck(2230, info->job_name, opt->job_no);
  int resolved = TvResolveCommand(opt, env, info);
  if (resolved == 2) {
    // Removing the job frees it (and opt with it): trace first.
    TvTrace(kTraceStart, "[%ld]スレッド終了NONE(スレッドID:%08lx)", static_cast<long>(opt->job_no), ThreadId());
    TvRemoveRunningJob(job);
    JobThreadEnded();
    return;
  }
  keep(resolved == 1);
  TvTrace(kTraceStart,
          "[%ld]ジョブ起動(スレッドID:%08lx 親ジョブ番号:%ld ID:%08lx 業務名:%s ユーザ名：%s "
          "コマンド：%s %s)",
          static_cast<long>(opt->job_no), ThreadId(), static_cast<long>(opt->parent_job_no),
          static_cast<unsigned long>(opt->job_box_id), opt->business_name.c_str(), opt->user_name.c_str(),
          info->job_name.c_str(), info->parameters.c_str());
  keep(TvSetJobEnvironment(opt, env, info));
  if (first != 0) {
    ErrorEnd(job, first);
    JobThreadEnded();
    return;
  }
  DWORD perf = cb->settings.TypeOfJobPerformance;
  DWORD kind = info->job_type & 0xF;
  bool repeat_parent = (info->job_type & kTypeRepeatParent) != 0;
  switch (perf) {
    case 1: info->sums_derived = kind == kKindJobNet || repeat_parent; break;
    case 2: info->sums_derived = kind == kKindBatch || kind == kKindCmd || kind == kKindJobNet || repeat_parent; break;
    case 3: info->sums_derived = true; break;
    default: info->sums_derived = false; break;
  }
  TvRunJobBody(opt, env, info, &job->net);
  TvTrace(kTraceStart, "[%ld]ジョブ終了(業務名：%s コード：%08lx)", static_cast<long>(opt->job_no),
          opt->business_name.c_str(), static_cast<unsigned long>(info->end_code));
  TvRemoveRunningJob(job);
  JobThreadEnded();
}

}  // namespace runner
