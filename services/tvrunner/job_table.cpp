// The job request, its copy into the job's blocks and the job table.
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "platform/error/error.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "services/tvrunner/engine.h"

namespace runner {

namespace {

std::string Text(const char* s) { return s && *s ? std::string(s) : std::string(); }

void FreeJob(RunningJob* job) {
  TvCloseParentStdHandles(&job->env);
  TvCloseStdoutFile(&job->info);
  delete job;
}

}  // namespace

bool TvCopyJobRequest(JobOption* opt, JobEnvironment* env, const common::TV_JOB_REQUEST* r) {
  (void)env;
  ControlBlock* cb = Cb();
  opt->server_name = Text(r->ServerName);
  opt->level = r->ParentLevel + 1;
  opt->job_no = r->JobNo;
  opt->parent_job_no = r->ParentJobNo;
  opt->root_job_no = r->RootJobNo;
  opt->root_job_pid = r->RootJobPid;
  opt->linked_pid = r->LinkedPid;
  opt->job_box_id = r->JobBoxId;
  opt->priority = r->Priority;
  opt->stdout_mode = r->StdoutMode & 0xFF;
  opt->sys_stdout_folder = Text(r->SysStdoutFolder);
  opt->user_stdout_file = Text(r->UserStdoutFile);
  opt->std_handles[0] = r->StdInHandle;
  opt->std_handles[1] = r->StdOutHandle;
  opt->std_handles[2] = r->StdErrHandle;
  opt->submitter_pid = r->SubmitterPid;
  opt->repeat_kind = r->RepeatKind & 0xFF;
  opt->linked_mode = r->LinkedMode & 0xFF;
  opt->flags = r->Flags & 0xFF;
  opt->time_limit = opt->nqs() ? 0 : r->TimeLimit * 60;
  opt->start_method = r->StartMethod & 0xFFFF;
  opt->cpu_time_limit = r->CpuTimeLimit;
  opt->option_value = r->OptionValue & 0xFF;
  opt->throw_flags = r->ThrowFlags & 0xFF;
  opt->second_limit = r->SecondLimit;
  opt->exclusive_flag = r->ExclusiveFlag & 0xFF;
  opt->status_value = r->StatusValue;
  opt->executed_box_count = r->ExecutedBoxCount;
  if (r->ExecutedBoxCount != 0 && r->ExecutedBoxes != nullptr) {
    opt->executed_boxes.assign(r->ExecutedBoxes, r->ExecutedBoxes + r->ExecutedBoxCount);
  }
  opt->env_file = Text(r->EnvFile);
  opt->repeat_interval = r->RepeatInterval;
  opt->repeat_limit = r->RepeatLimit;
  opt->repeat_end_time = r->RepeatEndTime;
  opt->repeat_done = r->RepeatDone;
  opt->no_watch = r->NoWatch & 0xFF;
  opt->user_name = Text(r->UserName);
  opt->machine_name = Text(r->MachineName);
  opt->queue_name = Text(r->QueueName);
  if (!opt->nqs()) platform::UpperAsciiInPlace(opt->queue_name);
  opt->parent_machine = Text(r->ParentMachine);
  opt->business_name = Text(r->BusinessName);
  opt->command = Text(r->Command);
  opt->parameters = Text(r->Parameters);
  opt->work_folder = Text(r->WorkFolder);
  if (cb->settings.UNCToLocalPath == 1) {
    if (!opt->command.empty()) opt->command = TvShareToLocalPath(opt->command);
    if (!opt->work_folder.empty()) opt->work_folder = TvShareToLocalPath(opt->work_folder);
  }
  opt->exclusive_count = r->ExclusiveCount;
  if (r->ExclusiveCount >= 1 && r->ExclusiveCount <= 10 && r->ExclusiveNames != nullptr) {
    for (DWORD i = 0; i < r->ExclusiveCount; ++i) {
      const char* p = r->ExclusiveNames + 33 * i;
      opt->exclusive_names.emplace_back(p, ::strnlen(p, 32));
    }
  }
  opt->running_machine = Text(r->RunningMachine);
  {
    std::lock_guard<std::mutex> lock(cb->settings_lock);
    TvReadQueueRetrySettings(opt);
  }
  if (opt->command.empty()) {
    TvTrace(kTraceNames, "[JOBNAMENULL] 2100 (ジョブ番号:%d, ジョブ名:%s)", static_cast<int>(opt->job_no), "");
  }
  return true;
}

RunningJob* TvFindRunningJob(DWORD job_no) {
  ControlBlock* cb = Cb();
  std::lock_guard<std::mutex> lock(cb->table_lock);
  for (RunningJob* job : cb->buckets[job_no % 10]) {
    if (job->opt.job_no == job_no && !job->delete_pending) {
      ++job->refs;
      return job;
    }
  }
  return nullptr;
}

void TvReleaseRunningJob(RunningJob* job) {
  ControlBlock* cb = Cb();
  bool free_it = false;
  {
    std::lock_guard<std::mutex> lock(cb->table_lock);
    if (job->refs > 0) --job->refs;
    free_it = job->refs == 0 && job->delete_pending;
  }
  if (free_it) FreeJob(job);
}

void TvAddRunningJob(RunningJob* job) {
  ControlBlock* cb = Cb();
  std::lock_guard<std::mutex> lock(cb->table_lock);
  cb->buckets[job->opt.job_no % 10].push_back(job);
}

void TvRemoveRunningJob(RunningJob* job) {
  ControlBlock* cb = Cb();
  bool free_it = false;
  {
    std::lock_guard<std::mutex> lock(cb->table_lock);
    auto& bucket = cb->buckets[job->opt.job_no % 10];
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
      if (*it == job) {
        bucket.erase(it);
        break;
      }
    }
    if (job->refs != 0) {
      job->delete_pending = true;
    } else {
      free_it = true;
    }
  }
  if (free_it) FreeJob(job);
}

DWORD ExecJob(const common::TV_JOB_REQUEST* req, bool with_start, LONG start_time) {
  ControlBlock* cb = Cb();
  if (!cb) return kResRefused;
  // The start's settings (the refreshed parameters, the queue's retry
  // settings) look at the registry once; the scope ends before the job's
  // thread is started.
  std::optional<platform::RegistryStampScope> registry_looks(std::in_place);
  TvRefreshParameters();
  if (!cb->counters_ready.exchange(true)) {
    TvTrace(kTraceFlow, "パフォーマンス初期化処理開始");
  }
  if (req == nullptr) {
    TvTrace(kTraceStart, "ジョブ起動要求(結果:%08lx)",
            static_cast<unsigned long>(kResSystem) + platform::ERROR_NOACCESS);
    return kResSystem + platform::ERROR_NOACCESS;
  }
  auto trace_start = [&](DWORD result) {
    TvTrace(kTraceStart,
            "ジョブ起動要求(ジョブ番号:%lu 親ジョブ番号:%lu ID:%08lx 結果:%08lx ユーザ名:%s "
            "業務名:%s コマンド:%s %s)",
            static_cast<unsigned long>(req->JobNo), static_cast<unsigned long>(req->ParentJobNo),
            static_cast<unsigned long>(req->JobBoxId), static_cast<unsigned long>(result),
            req->UserName ? req->UserName : "", req->BusinessName ? req->BusinessName : "",
            req->Command ? req->Command : "", req->Parameters ? req->Parameters : "");
  };
  // Every refusal is traced with the request, a lack of memory too.
  if (!CheckFreeMemory()) {
    trace_start(kResMemory);
    return kResMemory;
  }
  // A job number runs once: a second job of the same number would share the
  // first one's save file and control requests, so it is always refused.
  if (RunningJob* dup = TvFindRunningJob(req->JobNo)) {
    TvReleaseRunningJob(dup);
    trace_start(kResDuplicate);
    return kResDuplicate;
  }
  auto* job = new (std::nothrow) RunningJob();
  if (!job) {
    trace_start(kResSystem + platform::ERROR_NOT_ENOUGH_MEMORY);
    return kResSystem + platform::ERROR_NOT_ENOUGH_MEMORY;
  }
  if (!TvCopyJobRequest(&job->opt, &job->env, req)) {
    delete job;
    trace_start(kResMemory);
    return kResMemory;
  }
  registry_looks.reset();
  job->info.job_no = job->opt.job_no;
  job->info.job_name = job->opt.command;
  job->info.parameters = job->opt.parameters;
  job->info.work_folder = job->opt.work_folder;
  if (with_start && (job->opt.repeat_kind == 2 || job->opt.repeat_kind == 3)) {
    job->info.start_time = start_time;
  }
  if (job->info.job_name.empty()) {
    TvTrace(kTraceNames, "[JOBNAMENULL] 2110 (ジョブ番号:%d)", static_cast<int>(job->opt.job_no));
    TvTrace(kTraceNames, "[JOBNAMENULL] 2120 (ジョブ番号:%d)", static_cast<int>(job->opt.job_no));
  }
  TvAddRunningJob(job);
  try {
    {
      std::lock_guard<std::mutex> lock(cb->threads_mu);
      ++cb->running_threads;
    }
    RunJobThread(job);
  } catch (const std::system_error& e) {
    JobThreadEnded();
    TvRemoveRunningJob(job);
    trace_start(kResSystem + static_cast<DWORD>(e.code().value()));
    return kResSystem + static_cast<DWORD>(e.code().value());
  }
  trace_start(0);
  return 0;
}

}  // namespace runner
