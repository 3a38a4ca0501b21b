// Queue files back into queued jobs at start and at a failover takeover;
// deletion of every queue file; the highest job number held in files.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "libs/common/records/names.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/text/text.h"
#include "services/tvopsvc/jobs/format.h"
#include "services/tvopsvc/queues/queue_file.h"
#include "services/tvopsvc/queues/queue_manager.h"
#include "services/tvopsvc/queues/restore.h"

namespace opsvc {

using namespace common;

namespace {

// The names in a folder that begin with `prefix`, listed once before any
// of them is renamed.
std::vector<std::string> ListFiles(const std::string& folder, std::string_view prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n.size() >= prefix.size() && n.substr(0, prefix.size()) == prefix) out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

bool Above(DWORD a, DWORD b) { return static_cast<LONG>(a) > static_cast<LONG>(b); }

// The standard-output handling of an output saved for its submitter rather
// than kept: the submitter waiting on the job prints it and has it removed.
constexpr DWORD kStdoutSavedForSubmitter = 0x10 | 1;

// Whether a restored job would have written to its submitter's output or
// errors: submitted on this computer without a save file, naming them, by
// a process that still runs (one that has ended never reads an output).
bool WroteToSubmitter(const TV_QUEUE_JOB_RECORD& rec) {
  auto named = [](DWORD h) { return h != 0xFFFFFFFFu && static_cast<LONG>(h) >= 0; };
  if (rec.StdoutMode != 0 || rec.SubmitterPid == 0 || static_cast<LONG>(rec.SubmitterPid) < 0) return false;
  if (!named(rec.StdOutHandle) && !named(rec.StdErrHandle)) return false;
  if (!platform::EqualsNoCase(FieldText(rec.SubmitMachine), platform::ComputerName())) return false;
  return ::kill(static_cast<pid_t>(rec.SubmitterPid), 0) == 0 || errno == EPERM;
}

// The name a queue file whose own name is no job number is kept under: it
// no longer matches "JOB*", so neither the number floor nor a later
// restore meets it again, and it stays for inspection.
std::string AsideName(const std::string& folder, const std::string& file) {
  std::string base = "BAD" + file;
  std::string path = folder + "/" + base;
  for (int k = 1; ::access(path.c_str(), F_OK) == 0 && k < 1000; ++k)
    path = folder + "/" + base + "." + std::to_string(k);
  return path;
}

}  // namespace

DWORD JobQueue::GetQueMaxJobNo(const char* prefix, bool trace) const {
  if (!info_.name[0]) return 0;
  std::string p = std::string(prefix ? prefix : "") + "JOB";
  DWORD max = 0;
  for (auto& f : ListFiles(QueueFolderPath(manager_.job_que_dir(), info_.name), p)) {
    DWORD n = JobNoFromFileName(f, prefix ? prefix : "");
    if (trace && links().Tracing())
      Trace(Fmt("[GetQueMaxJobNo] ジョブ番号比較しました(old=%u,new=%u,queue=\"%s\")", n, max, f.c_str()));
    if (Above(n, max)) max = n;
  }
  return max;
}

DWORD JobQueueManager::GetMaxQueueJobNo(const char* prefix) {
  std::lock_guard g(lock_);
  DWORD max = 0;
  // This search traces each number it compares; the restore's own first
  // walk for the number floor does not.
  for (auto& q : queues_) {
    DWORD n = q->GetQueMaxJobNo(prefix, true);
    if (Above(n, max)) max = n;
  }
  return max;
}

DWORD QueueRestore::DeleteAllQueueFiles() {
  std::lock_guard g(m_.lock_);
  for (auto& q : m_.queues_) {
    if (!q->info().name[0]) break;
    std::string folder = QueueFolderPath(m_.job_que_dir_, q->info().name);
    for (auto& f : ListFiles(folder, "JOB")) DeleteQueueFile(folder + "/" + f);
  }
  return 0;
}

DWORD QueueRestore::DeleteRootQueueFiles() {
  for (auto& f : ListFiles(m_.job_que_dir_, "JOB")) {
    std::string path = m_.job_que_dir_ + f;
    if (DeleteQueueFile(path) != 0) return 0xFFFFFFFFu;
  }
  return 0;
}

DWORD QueueRestore::RestoreQueueFiles(DWORD start_mode, DWORD control, DWORD save_days) {
  ServiceLinks& links = m_.links_;
  if (start_mode & 0x8) {
    DWORD r = DeleteAllQueueFiles();
    if (r != 0) {
      links.Trace(Fmt("All job queue file delete error = %u", r));
      return r;
    }
    r = DeleteRootQueueFiles();
    if (r != 0) links.Trace(Fmt("All job queue file continue error = %u", r));
    return r;
  }
  std::lock_guard g(m_.lock_);
  if (m_.queues_.empty()) return 0;
  BeginRestore(nullptr);
  for (auto& q : m_.queues_) q->LoadQueueFiles(nullptr, control, save_days, adopted_);
  ReportHeldJobs();
  return 0;
}

void QueueRestore::BeginRestore(const char* prefix) {
  ServiceLinks& links = m_.links_;
  DWORD log_max = links.JobNoFloor();
  DWORD queue_max = 0;
  for (auto& q : m_.queues_) {
    DWORD n = q->GetQueMaxJobNo(prefix, false);
    if (Above(n, queue_max)) queue_max = n;
  }
  links.RaiseJobNoFloor(queue_max);
  links.Trace(
      Fmt("[CreateJob] 保留ジョブ作成時 ログ内最大ジョブ番号とキュー内最大ジョブ番号 "
          "(LogMaxJobNo=%u, QueueMaxJobNo=%u)",
          log_max, queue_max));
  for (auto& q : m_.queues_) q->ClearHeldAtRestore();
}

// The jobs a restore held: how many of them it held anew (the others were
// held at an earlier start and never released), and how many jobs wait held
// in all, by queue, so that a series of starts does not count the same
// jobs as held again each time.
void QueueRestore::ReportHeldJobs() {
  DWORD restored = 0, anew = 0, held = 0;
  std::string queues;
  for (auto& q : m_.queues_) {
    if (q->info().held_at_restore == 0) continue;
    restored += q->info().held_at_restore;
    anew += q->info().held_at_restore - std::min(q->info().held_again_at_restore, q->info().held_at_restore);
    DWORD in_queue = 0;
    for (const auto& e : q->jobs())
      if (e->state() == kQueueStateHeld) ++in_queue;
    held += in_queue;
    if (!queues.empty()) queues += "、";
    queues += Fmt("%s %u件", q->info().name, in_queue);
    q->ClearHeldAtRestore();
  }
  if (restored == 0) return;
  m_.links_.Trace(Fmt("[LoadQueueFiles] 保留で復元したジョブ %u件 (新たに保留 %u件、保留中 %u件: %s)", restored, anew,
                      held, queues.c_str()));
  m_.links_.ReportEvent(kEventWarning, 0xA0000713, {std::to_string(anew), std::to_string(held), queues});
}

DWORD QueueRestore::RestoreFailoverQueueFiles(const char* prefix, const char* machine, DWORD control, DWORD save_days) {
  std::lock_guard g(m_.lock_);
  if (m_.queues_.empty()) return 0;
  BeginRestore(prefix);
  for (auto& q : m_.queues_) {
    if (machine && *machine && !q->FindRelatedMachine(machine)) continue;
    q->LoadQueueFiles(prefix, control, save_days, adopted_);
  }
  ReportHeldJobs();
  return 0;
}

void JobQueue::LoadQueueFiles(const char* prefix, DWORD control, DWORD save_days, const std::vector<DWORD>& adopted) {
  if (!info_.name[0]) return;
  std::string pre = prefix ? prefix : "";
  std::string folder = QueueFolderPath(manager_.job_que_dir(), info_.name);
  for (auto& f : ListFiles(folder, pre + "JOB")) {
    std::string path = folder + "/" + f;
    if (JobNoFromFileName(f, pre) == 0) {
      SetAsideQueueFile(folder, f);
      continue;
    }
    DWORD n = JobNoFromFileName(f);
    if (pre.empty() && n != 0 && FindJob(n)) continue;
    if (pre.empty() && n != 0 && std::find(adopted.begin(), adopted.end(), n) != adopted.end()) {
      AdoptQueueFile(path, n);
      continue;
    }
    tagTAV_LOGINFO handed;
    LONG handed_at = 0;
    if (pre.empty() && n != 0 && HandedToAnotherMachine(n, &handed, &handed_at)) {
      AdoptQueueFile(path, n, &handed, handed_at);
      continue;
    }
    if (pre.empty() && n != 0 && FinishLoggedEnd(path, n)) continue;
    if (control == 4) {
      DeleteRestoredJob(path);
      continue;
    }
    if (pre == kQueueFilePrefixFailover)
      RenumberFailoverJob(&path, prefix, JobNoFromFileName(f, kQueueFilePrefixFailover));
    ReadAndCreateJob(prefix, path, control, save_days);
  }
}

void JobQueue::DeleteRestoredJob(const std::string& path, const TV_QUEUE_JOB_RECORD* read) {
  // An accepted job that the restore deletes by its setting ends in the job
  // log as a deleted queued job does, so that its submitter and the
  // operators can see what became of it. A record that cannot be read, or
  // one of a job submitted from a job, leaves none (its number may be no
  // job at all).
  TV_QUEUE_JOB_RECORD rec{};
  bool known = read != nullptr;
  if (read) {
    rec = *read;
  } else {
    known = ReadQueueFileAt(path, &rec) == 0 && rec.JobNo != 0 && rec.JobNo <= 0x7FFFFFFFu && rec.RootJobNo == 0 &&
            !FieldText(rec.Command).empty();
  }
  if (known) {
    tagTAV_LOGINFO log;
    MakeQueueJobLogRecord(&log, rec, rec.JobNo, kJobStatusTerminated, 0xFFFFFFFFu, nullptr);
    std::memcpy(log.QueueName, info_.name, sizeof info_.name);
    manager_.jobs().CreateErrorJobProc(&log, 1);
    Trace(Fmt("[LoadQueueFiles] 復元設定によりジョブを削除(jobno=%u,queue=\"%s\")", rec.JobNo, info_.name));
  }
  DeleteQueueFile(path);
}

void JobQueue::SetAsideQueueFile(const std::string& folder, const std::string& file) {
  std::string from = folder + "/" + file;
  std::string to = AsideName(folder, file);
  DWORD r = MoveQueueFile(from, to);
  Trace(Fmt("[LoadQueueFiles] ジョブ番号として読めないキューファイルを退避(file=\"%s\",to=\"%s\",ret=%u)", from.c_str(),
            to.c_str(), r));
  links().ReportEvent(kEventWarning, 0xA0000712, {info_.name, from});
}

bool JobQueue::HandedToAnotherMachine(DWORD job_no, tagTAV_LOGINFO* logged, LONG* position) {
  // The job log knows where a started job went: a start handed to another
  // registered machine (still start-requested, or running and marked
  // unknown by the log check) may run there now.
  JobLog& log = manager_.jobs().log();
  if (!log.IsOpened() || log.FindRecord(job_no, logged, position) != 0) return false;
  if (logged->Status != kJobStatusUnknown && logged->Status != kJobStatusStartRequested &&
      logged->Status != kJobStatusRunning)
    return false;
  std::string machine(FieldText(logged->ExecMachine));
  return !machine.empty() && !links().IsOwnName(machine) && FindRelatedMachine(machine) != nullptr;
}

bool JobQueue::FinishLoggedEnd(const std::string& path, DWORD job_no) {
  // Every end writes the job's record to the log before its queue file
  // goes: a file whose job the log shows ended is the rest of an end that
  // a crash cut short. Brought back it would be held (or started) again,
  // though its process ran and its record has its real code.
  JobLog& log = manager_.jobs().log();
  if (!log.IsOpened()) return false;
  TV_QUEUE_JOB_RECORD rec{};
  if (ReadQueueFileAt(path, &rec) != 0 || rec.JobNo != job_no || rec.RootJobNo != 0) return false;
  // A released held job runs under the number its file carries in RunJobNo.
  const DWORD run_no = rec.RunJobNo != 0 && rec.RunJobNo != kRunJobNoRestoredHeld ? rec.RunJobNo : rec.JobNo;
  tagTAV_LOGINFO logged;
  if (log.QueryRecord(run_no, &logged) != 0 || logged.NoQueue != 0) return false;
  // The failover ends (-7, -10) keep the file for a takeover: left as ever.
  const LONG code = static_cast<LONG>(logged.ExitCode);
  const bool ended =
      logged.Status == kJobStatusFinished ||
      ((logged.Status == kJobStatusTerminated || logged.Status == kJobStatusStartError) && code != -7 && code != -10);
  if (!ended) return false;
  // The record must be this job's, not that of an earlier job of the number
  // (numbers come round again): the same queue, name and user, and an end
  // no earlier than this file's submission. An earlier job ended before
  // its number was free; a record that cannot show that leaves the file to
  // the restore.
  if (logged.EndTime < rec.SubmitTime || !platform::EqualsNoCase(FieldText(logged.QueueName), info_.name) ||
      FieldText(logged.BusinessName) != FieldText(rec.BusinessName) ||
      FieldText(logged.UserName) != FieldText(rec.UserName))
    return false;
  DWORD r;
  if (JobKeepsQueueFile(logged.JobFlags)) {
    std::string to = QueueFilePath(manager_.job_que_dir(), "", job_no);
    DeleteQueueFile(to);  // a kept file of the same number is replaced
    r = MoveQueueFile(path, to);
  } else {
    r = DeleteQueueFile(path);
  }
  Trace(Fmt("[LoadQueueFiles] 終了済みジョブのキューファイルを片付け(jobno=%u,status=%u,queue=\"%s\",ret=%u)", job_no,
            logged.Status, info_.name, r));
  return r == 0;
}

DWORD JobQueue::AdoptQueueFile(const std::string& path, DWORD job_no, const tagTAV_LOGINFO* remote, LONG logged_at) {
  TV_QUEUE_JOB_RECORD rec{};
  DWORD r = ReadQueueFileAt(path, &rec);
  if (r != 0) return r;
  if (rec.JobNo != job_no) return platform::ERROR_INVALID_DATA;
  if (remote != nullptr) {
    std::memset(rec.ExecMachine, 0, sizeof rec.ExecMachine);
    std::memcpy(rec.ExecMachine, remote->ExecMachine,
                std::min(sizeof rec.ExecMachine - 1, FieldText(remote->ExecMachine).size()));
  }
  std::string target = FilePath(rec.JobNo);
  if (!platform::EqualsNoCase(target, path) && (r = MoveQueueFile(path, target)) != 0) return r;
  rec.QueueState = kQueueStateRunning;
  if ((r = AddJob(rec)) != 0) return r;
  if (QueueElem* e = FindJob(job_no)) {
    std::memset(e->info.ExecMachine, 0, sizeof e->info.ExecMachine);
    std::memcpy(e->info.ExecMachine, rec.ExecMachine,
                std::min(sizeof e->info.ExecMachine - 1, FieldText(rec.ExecMachine).size()));
    // Started, as a job the dispatcher started is until its end: the queue
    // lists (the monitor's running count among them) show it running.
    e->info.StartPending = 1;
  }
  // It counts against the queue's and its machine's multiplicity until its
  // end notice, as a job the dispatcher started.
  ++info_.current_running;
  if (JobMachine* m = FindRelatedMachine(FieldText(rec.ExecMachine))) {
    ++m->info.RunningJob;
    m->info.Remain = m->info.RunningJob < m->info.MaxRunningJob ? m->info.MaxRunningJob - m->info.RunningJob : 0;
  }
  if (remote != nullptr) {
    // Its machine reports its end (or the machine checker finds the
    // machine gone): until then it is a running job there, never started
    // again from its file.
    // A start its machine never confirmed (no creation notice came) stays
    // a start, in the log too, so that a further kill still knows it as
    // one; that machine is asked before it counts as running there.
    const bool unconfirmed = remote->Status == kJobStatusStartRequested;
    tagTAV_LOGINFO running = *remote;
    running.Status = unconfirmed ? kJobStatusStartRequested : kJobStatusRunning;
    running.ExitCode = 0;
    running.EndTime = 0;
    // Over the hand-over's own record: the job keeps one record, which its
    // end (or its start error) completes.
    manager_.jobs().CreateJobProc(running, 1, true, logged_at);
    if (unconfirmed)
      manager_.NoteHandedStart({job_no, remote->JobNo, rec.SubmitTime, std::string(FieldText(rec.ExecMachine))});
    Trace(Fmt("[LoadQueueFiles] 他マシンで実行中のジョブを引き継ぎ(jobno=%u,machine=%s,queue=\"%s\")", job_no,
              rec.ExecMachine, info_.name));
    return 0;
  }
  Trace(Fmt("[LoadQueueFiles] 実行中だったジョブを引き継ぎ(jobno=%u,queue=\"%s\")", job_no, info_.name));
  return 0;
}

DWORD JobQueue::RenumberFailoverJob(std::string* path, const char* prefix, DWORD old_no) {
  tagTAV_LOGINFO logged;
  bool scheduled = false;
  DWORD repeat = 0;
  JobLog& log = manager_.jobs().log();
  if (log.IsOpened() && log.QueryRecord(old_no, &logged) == 0) {
    scheduled = (logged.JobFlags & kJobFlagScheduled) != 0;
    repeat = logged.RepeatCount;
  }
  DWORD fresh = links().GetNextJobNo();
  std::string to = QueueFolderPath(manager_.job_que_dir(), info_.name) + "/" + (prefix ? prefix : "") + "JOB" +
                   std::to_string(fresh);
  Trace(Fmt("[JobQueue] フェールオーバジョブのジョブ番号変更(旧:%u -> 新:%u)", old_no, fresh));
  // The tie goes first: a crash after the file took the new number finds
  // it at the next start.
  if (manager_.on_renumbering_) manager_.on_renumbering_(old_no, fresh);
  DWORD r = MoveQueueFile(*path, to);
  if (r != 0) {
    Trace(Fmt("[JobQueue] MoveFile失敗(jobno=%u,ret=%u)", old_no, r));
    if (manager_.on_renumber_failed_) manager_.on_renumber_failed_(old_no, fresh);
    return r;
  }
  if ((r = WriteQueueFileWord(to, offsetof(TV_QUEUE_JOB_RECORD, JobNo), fresh)) != 0) {
    Trace(Fmt("[JobQueue] 新ジョブ番号書き込み失敗(Oldjobno=%u,Newjobno=%u,ret=%u)", old_no, fresh, r));
    if (manager_.on_renumber_failed_) manager_.on_renumber_failed_(old_no, fresh);
    return r;
  }
  // A step that fails after the move has the caller read the file under
  // its new name all the same: a record that reads there is taken now
  // rather than left for a takeover that may not come before the next
  // start (its own read reports a file that does not).
  TV_QUEUE_JOB_RECORD rec{};
  if ((r = ReadQueueFileAt(to, &rec)) != 0) {
    Trace(
        Fmt("[JobQueue] キューファイル情報読み込み失敗(OldQueueFileName=%s, NewQueueFileName=%s, "
            "Oldjobno=%u,Newjobno=%u,ret=%u)",
            path->c_str(), to.c_str(), old_no, fresh, r));
    *path = to;
    return r;
  }
  if (scheduled && repeat > 0 &&
      (r = WriteQueueFileWord(to, offsetof(TV_QUEUE_JOB_RECORD, RepeatLastCount), repeat)) != 0) {
    Trace(Fmt("[JobQueue] 前回繰り返し回数書き込み失敗(dwRepeatLastCount=%u, Oldjobno=%u,Newjobno=%u,ret=%u)", repeat,
              old_no, fresh, r));
    *path = to;
    return r;
  }
  if (rec.StartKind == kStartKindRepeatPriority &&
      (r = WriteQueueFileWord(to, offsetof(TV_QUEUE_JOB_RECORD, StartKind), kStartKindRepeatLate)) != 0) {
    Trace(
        Fmt("[JobQueue] TavoWatchからの起動時刻優先繰り返しジョブ書き込み失敗(dwRepeatLastCount=%u, "
            "Oldjobno=%u,Newjobno=%u,ret=%u)",
            repeat, old_no, fresh, r));
    *path = to;
    return r;
  }
  *path = to;
  Trace(Fmt("[JobQueue] フェールオーバジョブのジョブ番号変更成功(旧:%u -> 新:%u)", old_no, fresh));
  return 0;
}

DWORD JobQueue::ReadAndCreateJob(const char* prefix, const std::string& path, DWORD control, DWORD save_days) {
  TV_QUEUE_JOB_RECORD rec{};
  DWORD r = ReadQueueFileAt(path, &rec);
  if (r != 0) {
    // A file that cannot be read whole, or whose record is not sound, stays
    // where it is for inspection; its neighbours load as usual.
    Trace(Fmt("[ReadAndCreateJob] キューファイル読み込み失敗(file=\"%s\",ret=%u)", path.c_str(), r));
    if (r == platform::ERROR_INVALID_DATA) links().ReportEvent(kEventWarning, 0xA0000712, {info_.name, path});
    return r;
  }
  if (rec.JobNo == 0 || rec.JobNo > 0x7FFFFFFFu || FieldText(rec.Command).empty() ||
      FieldText(rec.BusinessName).empty()) {
    DeleteQueueFile(path);
    return 0xFFFFFFFFu;
  }
  if (rec.RootJobNo != 0) {
    DeleteQueueFile(path);
    return 0;
  }
  if (control == 3 && rec.StartKind == kStartKindOrdinary) {
    DeleteRestoredJob(path, &rec);
    return 0;
  }
  if (IsQueueFileExpired(rec.SubmitTime, save_days)) {
    DeleteQueueFile(path);
    return 0;
  }
  if (rec.StartKind >= 1 && rec.StartKind <= 3 && rec.RepeatInterval != 0) {
    tagTAV_LOGINFO logged;
    JobLog& log = manager_.jobs().log();
    if (log.IsOpened() && log.QueryRecord(rec.JobNo, &logged) == 0 && logged.RepeatCount > 0)
      rec.RepeatLastCount = logged.RepeatCount;
  }
  if (rec.StartKind == kStartKindRepeatPriority) rec.StartKind = kStartKindRepeatLate;
  // A file an earlier restore wrote: the job was held at that start.
  const bool held_before = rec.RunJobNo == kRunJobNoRestoredHeld;
  links().RaiseJobNoFloor(rec.JobNo);
  // The submitter's descriptors are not lent after a restart (its process
  // may be gone, its number another's): what the job would have written to
  // them is saved for the submitter instead, who prints it at the job's end.
  if (WroteToSubmitter(rec)) rec.StdoutMode = kStdoutSavedForSubmitter;
  rec.StdInHandle = rec.StdOutHandle = rec.StdErrHandle = rec.SubmitterPid = 0;
  rec.EnvTopPid = 0;
  rec.RunJobNo = kRunJobNoRestoredHeld;
  // The queue name inside the file follows the folder it lies in.
  std::memset(rec.QueueName, 0, sizeof rec.QueueName);
  std::memcpy(rec.QueueName, info_.name, sizeof info_.name);
  std::string target = FilePath(rec.JobNo);
  std::string current = path;
  if (!platform::EqualsNoCase(target, current)) {
    if ((r = MoveQueueFile(current, target)) != 0) return r;
    current = target;
  }
  if ((r = opsvc::WriteQueueFile(current, rec)) != 0) {
    links().FileWriteFailed(0xE0000514, "O401", r, current);
    return r;
  }
  DWORD state;
  switch (control) {
    case 0: state = kQueueStateHeld; break;
    case 1: state = kQueueStateWaiting; break;
    case 2: state = rec.StartKind >= 1 && rec.StartKind <= 3 ? kQueueStateWaiting : kQueueStateHeld; break;
    case 3: state = kQueueStateWaiting; break;
    default: state = rec.QueueState; break;
  }
  rec.QueueState = state;
  if (state == kQueueStateWaiting) {
    DWORD highest = manager_.GetMaxQueueJobNo(prefix);
    DWORD fresh = links().GetNextJobNoAbove(highest);
    Trace(Fmt("[ReadAndCreateJob] ジョブ番号を新しく採番しました(old=%u,new=%u,que=%u,queue=\"%s\")", rec.JobNo, fresh,
              highest, info_.name));
    // Waits, status and output requests on the number its submitter was
    // given follow it to the new one: the tie is kept before the file takes
    // the number, so that a crash after that finds it at the next start.
    DWORD old_no = rec.JobNo;
    if (manager_.on_renumbering_) manager_.on_renumbering_(old_no, fresh);
    // The new number goes into the file before the file takes its name:
    // after a crash in between, the next restore renames it by its record.
    if (WriteQueueFileWord(current, offsetof(TV_QUEUE_JOB_RECORD, JobNo), fresh) == 0) {
      rec.JobNo = fresh;
      MoveQueueFile(current, FilePath(fresh));
    } else if (manager_.on_renumber_failed_) {
      manager_.on_renumber_failed_(old_no, fresh);
    }
  }
  r = AddJob(rec);
  if (r == 0 && state == kQueueStateHeld) {
    ++info_.held_at_restore;
    if (held_before) ++info_.held_again_at_restore;
  }
  return r;
}

}  // namespace opsvc
