// Jobs whose process outlived the service. The engine writes a run record
// (the job's process id and start time) before the program runs, and the
// process's keeper or the job daemon, its parent, writes how it ended
// (libs/common/records/job_process.h). At start such a job is taken back as a
// running job instead of being started again; its end, whenever it comes,
// is processed as the job's end notice.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <thread>

#include "platform/text/text.h"
#include "services/tvopsvc/jobs/format.h"
#include "services/tvopsvc/jobs/job_manager.h"
#include "services/tvopsvc/queues/queue_file.h"
#include "services/tvopsvc/queues/queue_manager.h"

namespace opsvc {

using namespace common;

namespace {

// How long the end record may lag behind the end of the process (the
// keeper writes it as the program ends, the daemon as soon as it sees it).
constexpr auto kEndRecordWait = std::chrono::seconds(5);

// Whether an end record is that of the run recorded: its process and not
// from before the run began. End records are written into reused files
// without a sync, so after a power loss the file may still hold the end
// of an earlier job whose records were removed; that one ended before
// this run started (a process of the same number could not run beside it).
bool EndIsOfThisRun(const platform::ProcessEndRecord& end, const JOB_RUN_RECORD& run) {
  return static_cast<DWORD>(end.pid) == run.ProcessId && end.end_time >= run.StartTime;
}

template <std::size_t N>
void CopyField(char (&dst)[N], const char* src) {
  std::memset(dst, 0, N);
  platform::CopyCut(dst, N, src ? src : "");
}

// The CPU figures of a job's record from its process's end record: the
// same milliseconds and shares the engine reports for a job it watched to
// its end. What the log held of them was the last look while it ran.
void TakeEndTimes(const platform::ProcessEndRecord& end, tagTAV_LOGINFO* rec) {
  const std::uint64_t user = end.user_time / 10000, kernel = end.kernel_time / 10000;
  const std::uint64_t total = user + kernel;
  if (total > 0xFFFFFFFFu) return;  // not times of one job's process
  rec->UserTime = static_cast<DWORD>(user);
  rec->KernelTime = static_cast<DWORD>(kernel);
  rec->TotalTime = static_cast<DWORD>(total);
  rec->KernelPercent = total == 0 ? 0 : static_cast<DWORD>(kernel * 100 / total);
  rec->UserPercent = total == 0 ? 0 : static_cast<DWORD>(user * 100 / total);
}

bool IsTerminating(DWORD mode) {
  return mode == kJobControlTerminate || mode == kJobControlPowerOff || mode == kJobControlElapsedTimeout ||
         mode == kJobControlWithCode;
}

}  // namespace

std::vector<DWORD> JobManager::AdoptJobs() {
  std::vector<DWORD> taken;
  if (record_folder_.empty() || !JobProcessFolderTrusted(record_folder_)) return taken;
  for (DWORD job_no : ListJobRunRecords(record_folder_)) {
    auto a = std::make_unique<Adopted>();
    a->job_no = job_no;
    if (!ReadJobRunRecord(JobRunRecordPath(record_folder_, job_no), &a->run) || a->run.JobNo != job_no) {
      RemoveJobProcessRecords(record_folder_, job_no);
      continue;
    }
    // The same process only: a pid read back is checked against the start
    // time recorded with it, so that a process that took over the number
    // is never taken for the job.
    std::uint64_t ticks = 0;
    a->alive = platform::ProcessStartTicks(a->run.ProcessId, &ticks) && ticks == a->run.StartTicks &&
               platform::OpenProcess(a->run.ProcessId, &a->process) == 0;
    if (a->alive && (!platform::ProcessStartTicks(a->run.ProcessId, &ticks) || ticks != a->run.StartTicks)) {
      a->alive = false;  // it ended and its number was reused while being opened
      a->process.Close();
    }
    platform::ProcessEndRecord end;
    bool ended =
        platform::ReadProcessEndRecord(JobEndRecordPath(record_folder_, job_no), &end) && EndIsOfThisRun(end, a->run);
    if (!a->alive && ended && end.ran == 0) {
      // The service was gone before the program was let run: nothing ran,
      // and the job comes back from its queue file as the setting says.
      Trace(Fmt("[AdoptJobs] 未実行のジョブ(jobno=%u)", job_no));
      RemoveJobProcessRecords(record_folder_, job_no);
      continue;
    }

    // The job's record: the log's when it has one (it may be marked
    // unknown by the log check), else the queue file's, else the run
    // record's own fields.
    tagTAV_LOGINFO rec{};
    LONG position = 0;
    bool logged = log_.IsOpened() && log_.FindRecord(job_no, &rec, &position) == 0;
    if (logged && !a->alive &&
        (rec.Status == kJobStatusFinished || rec.Status == kJobStatusTerminated ||
         rec.Status == kJobStatusStartError)) {
      // Its end is in the job log already: the service had taken it and was
      // gone before it removed the records and its queue file. Taken back, it
      // would end once more (as unknown when its end record went first); its
      // queue file left, the restore would run it again.
      Trace(Fmt("[AdoptJobs] 終了済みのジョブ(jobno=%u,stat=%u)", job_no, rec.Status));
      if (queues_ && a->run.QueueName[0])
        DeleteQueueFile(QueueFilePath(queues_->job_que_dir(), a->run.QueueName, job_no), Durable::kNow);
      RemoveJobProcessRecords(record_folder_, job_no);
      continue;
    }
    if (!logged) {
      TV_QUEUE_JOB_RECORD q{};
      std::string path = queues_ && a->run.QueueName[0]
                             ? QueueFilePath(queues_->job_que_dir(), a->run.QueueName, job_no)
                             : std::string();
      if (!path.empty() && ReadQueueFileAt(path, &q) == 0 && q.JobNo == job_no) {
        MakeQueueJobLogRecord(&rec, q, job_no, kJobStatusRunning, 0, a->run.ExecMachine);
      } else {
        std::memset(&rec, 0, sizeof rec);
        rec.JobNo = job_no;
        CopyField(rec.UserName, a->run.UserName);
        CopyField(rec.QueueName, a->run.QueueName);
        CopyField(rec.ExecMachine, a->run.ExecMachine);
        CopyField(rec.Command, a->run.Command);
        CopyField(rec.BusinessName, a->run.Command);
        rec.NoQueue = a->run.QueueName[0] ? 0 : 1;
        rec.RecordSize = JobRecordSizeOf(rec);
      }
    }
    rec.Status = kJobStatusRunning;
    rec.ExitCode = 0;
    rec.EndTime = 0;
    if (rec.StartTime == 0) rec.StartTime = static_cast<DWORD>(a->run.StartTime);
    if (rec.ExecMachine[0] == '\0') CopyField(rec.ExecMachine, a->run.ExecMachine);
    if (!links_.IsRunningMachine() && log_.IsOpened()) {
      LONG unknown = 0;
      if (!logged && links_.FindUnknownJob(job_no, &unknown)) position = unknown;
      log_.UpdateLogRecord(rec, &position);
    }
    {
      std::lock_guard g(mutex());
      if (!Find(job_no)) {
        auto e = std::make_unique<CProcElem>();
        e->record = rec;
        e->log_position = position;
        Add(std::move(e));
      }
    }
    Trace(Fmt("[AdoptJobs] 実行中だったジョブを引き継ぎ(jobno=%u,pid=%u,alive=%d)", job_no, a->run.ProcessId,
              a->alive ? 1 : 0));
    taken.push_back(job_no);
    std::lock_guard g(adopted_lock_);
    adopted_[job_no] = std::move(a);
  }
  return taken;
}

void JobManager::WatchAdoptedJobs() {
  std::lock_guard g(adopted_lock_);
  for (auto& [no, a] : adopted_) {
    if (a->watcher.joinable()) continue;
    Adopted* job = a.get();
    a->watcher = std::jthread([this, job](std::stop_token st) { WatchAdopted(job, st); });
  }
}

std::size_t JobManager::AdoptedCount() {
  std::lock_guard g(adopted_lock_);
  return adopted_.size();
}

void JobManager::WatchAdopted(Adopted* job, std::stop_token stop) {
  if (job->alive) {
    for (;;) {
      if (stop.stop_requested()) return;  // the job runs on; the next start takes it back
      pollfd p{job->process.pidfd(), POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) break;
    }
  }
  // The end as recorded by the process's parent; it follows the end at once.
  platform::ProcessEndRecord end;
  bool known = false;
  bool with_times = false;
  const std::string path = JobEndRecordPath(record_folder_, job->job_no);
  auto deadline = std::chrono::steady_clock::now() + kEndRecordWait;
  bool terminated;
  DWORD terminate_code;
  for (;;) {
    known = platform::ReadProcessEndRecord(path, &end, &with_times) && EndIsOfThisRun(end, job->run) && end.ran == 1;
    {
      std::lock_guard g(adopted_lock_);
      terminated = job->terminated;
      terminate_code = job->terminate_code;
    }
    if (known || terminated || !job->alive || std::chrono::steady_clock::now() >= deadline || stop.stop_requested())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!terminated && job->run.Terminated && (!known || end.exit_code == platform::ExitCodeFromSignal(SIGKILL))) {
    // The engine was ending it by a control when the service went, and it
    // did not end by itself first.
    terminated = true;
    terminate_code = job->run.TerminateCode;
  }
  tagTAV_LOGINFO rec{};
  if (!Find(job->job_no, &rec)) return;
  DWORD kind;
  if (terminated) {
    kind = TAVO_MAILID_TERM;
    rec.Status = kJobStatusTerminated;
    rec.ExitCode = terminate_code;
    rec.EndTime = known ? static_cast<DWORD>(end.end_time) : static_cast<DWORD>(std::time(nullptr));
  } else if (known) {
    kind = TAVO_MAILID_FINISH;
    rec.Status = kJobStatusFinished;
    rec.ExitCode = end.exit_code;
    rec.EndTime = static_cast<DWORD>(end.end_time);
  } else {
    // Nobody saw how it ended: unknown, never a normal end.
    kind = TAVO_MAILID_FINISH;
    rec.Status = kJobStatusUnknown;
    rec.ExitCode = 0xFFFFFFFFu;
    rec.EndTime = static_cast<DWORD>(std::time(nullptr));
  }
  if (known && with_times && rec.HasChildren == 0) {
    // The whole run's times, as the engine's last figures notice before
    // the end would have brought them (a job with derived jobs keeps the
    // sums the log holds).
    tagTAV_LOGINFO perf = rec;
    TakeEndTimes(end, &perf);
    perf.EndTime = static_cast<DWORD>(end.end_time);
    perf.ElapsedTime = perf.EndTime >= perf.StartTime ? perf.EndTime - perf.StartTime : 0;
    DispatchRecord(TAVO_MAILID_PERF, perf);
  }
  Trace(Fmt("[AdoptJobs] 引き継いだジョブの終了(jobno=%u,stat=%u,exitcode=0x%08x)", job->job_no, rec.Status,
            rec.ExitCode));
  DispatchRecord(kind, rec);
}

bool JobManager::ControlAdopted(DWORD job_no, DWORD mode, DWORD exit_code, DWORD* result) {
  std::lock_guard g(adopted_lock_);
  auto it = adopted_.find(job_no);
  if (it == adopted_.end()) return false;
  Adopted& a = *it->second;
  if (!IsTerminating(mode)) {
    *result = 0x6000000Au;
    return true;
  }
  if (!a.alive) {
    *result = 0;
    return true;
  }
  if (!a.terminated) {
    a.terminated = true;
    a.terminate_code = mode == kJobControlTerminate ? 0xFFFFFFFFu : exit_code;
  }
  // The whole group the job leads (or that its keeper leads for it).
  pid_t pid = static_cast<pid_t>(a.run.ProcessId);
  pid_t group = ::getpgid(pid);
  if (group > 1 && group != ::getpgrp()) ::kill(-group, SIGKILL);
  *result = a.process.Terminate(a.terminate_code, false);
  return true;
}

void JobManager::ForgetJobProcess(DWORD job_no) {
  // The end record goes first, as RemoveJobProcessRecords removes them; in
  // the status processor's removal batch together with the group's others
  // (the run record's inode is kept for a later job's run record).
  if (!record_folder_.empty())
    RemoveFilesInBatch(
        {common::JobEndRecordPath(record_folder_, job_no), common::JobRunRecordPath(record_folder_, job_no)},
        &common::RemoveJobProcessFile);
}

void JobManager::StopAdopted() {
  std::map<DWORD, std::unique_ptr<Adopted>> gone;
  {
    std::lock_guard g(adopted_lock_);
    for (auto& [no, a] : adopted_) a->watcher.request_stop();
    gone.swap(adopted_);
  }
  gone.clear();  // joins the watchers
}

}  // namespace opsvc
