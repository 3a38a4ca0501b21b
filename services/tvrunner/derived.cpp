// Derived jobs: submission and control through the client API, the table
// of what a parent knows of its derived jobs (program jobs and repeat
// jobs), its merge on the job's thread, and control passed on to them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libs/TAVO/tavo.h"
#include "libs/common/jobenv/job_environment.h"
#include "libs/common/records/control_pipe.h"
#include "libs/common/records/status_message.h"
#include "platform/base/unique_fd.h"
#include "platform/eventlog/eventlog.h"
#include "platform/text/text.h"
#include "services/tvrunner/jobnet_run.h"

namespace runner {

using namespace common;

namespace {

// Linear test used for the state rules below. States written as bare numbers, such as 7 and 8, are
// compared like the named ones.
bool In(DWORD v, std::initializer_list<DWORD> set) {
  for (DWORD s : set)
    if (v == s) return true;
  return false;
}

// Record fields have a fixed width and may fill it with no closing zero, so the scan stops at the
// width.
std::string Field(const char* p, std::size_t width) { return std::string(p, ::strnlen(p, width)); }

// The notice-table entry of a program job's derived job, appended when new.
DerivedEntry* FindOrAdd(JobEnvironment* env, JobInfo* info, LONG job_no) {
  // The caller must hold derived_lock. An entry's position matters: the merge pairs notices[i]
  // with derived[i], so entries are only appended and never moved.
  for (DerivedEntry& e : info->notices)
    if (e.job_no == job_no) return &e;
  try {
    // Growing the vector may move its entries, so a pointer returned earlier must not be used
    // after another append.
    info->notices.push_back({});
  } catch (const std::bad_alloc&) {
    env->error = kErrNoMemory;
    return nullptr;
  }
  info->notices.back().job_no = job_no;
  return &info->notices.back();
}

// Either event may not have been created, so each is tested before it is set.
void WakeBoth(JobEnvironment* env) {
  if (env->end_event) env->end_event.Set();
  if (env->derived_event) env->derived_event.Set();
}

// The forced ends. PassOnToDerived remembers these modes in passed_kill, so that jobs starting
// late are ended too; a suspend or resume is not remembered.
bool Terminating(DWORD mode) {
  return In(mode, {kCtlTerminate, kCtlPowerOffTerminate, kCtlTimeoutTerminate, kCtlTerminateWithCode});
}

// Copies as many bytes as the entry's array holds, so the source must have at least five values.
void TakeFigures(DerivedEntry* e, const DWORD* figures) { std::memcpy(e->figures, figures, sizeof e->figures); }

}  // namespace

// api_lock is held over the whole submission, so the engine's API calls here run one at a time.
// Returns 0 on success, otherwise the API's own result code.
DWORD TvAPIThrowJob(JobOption* opt, JobEnvironment* env, void* record, DWORD* job_no) {
  (void)env;
  ControlBlock* cb = Cb();
  TvTrace(kTraceFlow, "TvAPIThrowJob");
  auto* t = static_cast<THROWINFOEX*>(record);
  std::lock_guard<std::mutex> lock(cb->api_lock);
  *job_no = 0;
  TvTrace(kTraceStart, "[%ld]派生ジョブ投入(サーバ:%s 業務名:%s ジョブ名:%s %s 作業フォルダ:%s ユーザ名:%s キュー:%s)",
          static_cast<long>(opt->job_no), opt->server_name.c_str(), t->szJobName, t->szCommand, t->szParameters,
          t->szWorkFolder, t->szUserName, t->szQueueName);
  DWORD r = ApiThrowJob(opt->server_name, record, job_no);
  if (r == 0) {
    TvTrace(kTraceStart, "[%ld]派生ジョブ投入成功(ジョブ番号:%lu 環境ファイル:%s)", static_cast<long>(opt->job_no),
            static_cast<unsigned long>(*job_no), t->szEnvFile);
    return 0;
  }
  // A submission that did not take never leaves its environment file.
  if (t->szEnvFile[0] != '\0' && ::unlink(t->szEnvFile) != 0 && errno != ENOENT) {
    TvTrace(kTraceStart, "[%ld]環境ファイル削除失敗(%s エラー:%d)", static_cast<long>(opt->job_no), t->szEnvFile,
            errno);
  }
  // These two results are traced but write no error event, and the caller gets the code to act on.
  // The environment file is already gone here as well, so a further attempt needs a newly written
  // one.
  if (r == kResNetKilled || r == kResExclusiveWait) {
    TvTrace(kTraceStart, "[%ld]派生ジョブ投入(結果:%08lx)", static_cast<long>(opt->job_no),
            static_cast<unsigned long>(r));
    return r;
  }
  // The folder string stays empty when none was given, because ShownFolder would put the engine's
  // current folder in its place.
  TvReportEvent(platform::EVENTLOG_ERROR_TYPE, 0xE0000BBC,
                {kEngineName, Fmt("%ld", static_cast<long>(opt->job_no)), opt->server_name, t->szJobName, t->szCommand,
                 t->szParameters, (t->szWorkFolder[0] != '\0' ? ShownFolder(t->szWorkFolder) : std::string()),
                 t->szUserName, t->szQueueName, Fmt("%08lx", static_cast<unsigned long>(r))});
  return r;
}

// Returns the path of a complete file or an empty string. On success the file belongs to the
// caller; TvAPIThrowJob deletes it when the submission fails.
std::string WriteDerivedEnvFile(JobEnvironment* env, JobInfo* info) {
  ControlBlock* cb = Cb();
  std::lock_guard<std::mutex> l(cb->stdout_lock);
  std::string path = cb->work_folder;
  // The work folder may or may not end in a separator, so one is added only where it is missing.
  if (!path.empty() && path.back() != '/') path.push_back('/');
  // The name start-up removes when a file is left behind: "_EV*.tmp".
  path += "_EVXXXXXX.tmp";
  // The 4 is the length of ".tmp": mkstemps replaces the six X before that suffix inside path
  // itself, and creates the file readable by its owner alone, hence the change of owner below.
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return {};
  const std::string data = jobenv::EncodeEnvironmentFile(env->env);
  // A short write counts as a failure, so a derived job is never given a cut-off environment.
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  // The derived job's engine reads it with the job user's rights.
  if (ok && info->user.valid() && EngineUid() == 0) ok = ::fchown(fd, info->user.uid, info->user.gid) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return {};
  }
  return path;
}

// True means there was nothing to do, the output was appended, or the write failed and was
// reported. False means the name was refused, or the file could not be read or was empty.
bool TvAppendToStdoutFile(JobOption* opt, JobEnvironment* env, JobInfo* info, const std::string& file) {
  (void)env;
  ControlBlock* cb = Cb();
  // With no open output, no file name or mode 1 there is nothing to append, which is not an error.
  if (info->stdout_fd < 0 || file.empty() || opt->stdout_mode == 1) return true;
  // The name comes from another engine: only a file in the standard-output
  // or engine folders is read, with the job user's rights.
  std::string path = LocalPath(file);
  std::string folder = LocalPath(opt->sys_stdout_folder);
  bool inside = InsideEngineFolders(path);
  // A comparison of text, after the check of the engine folders. The added separator keeps a
  // sibling out: for folder "/var/out" the prefix is "/var/out/", so "/var/outside/a" does not
  // match. A path that climbs with "/../" is refused too.
  if (!inside && !folder.empty()) {
    if (folder.back() != '/') folder.push_back('/');
    inside = path.compare(0, folder.size(), folder) == 0 && path.find("/../") == std::string::npos;
  }
  if (!inside) {
    TvTrace(kTraceBox, "[%ld]標準出力ファイル不正(%s)", static_cast<long>(opt->job_no), file.c_str());
    return false;
  }
  DWORD err = 0;
  std::string data;
  ssize_t n;
  {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The inner
    // block closes the descriptor before the output is written and the file removed.
    platform::UniqueFd fd(OpenAsUser(info->user, platform::SystemPath(path), O_RDONLY | O_NOFOLLOW, 0, &err));
    if (!fd.ok()) return false;
    char buf[65536];
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
  }
  // After a read error nothing is appended, not even the part already read, and the source file
  // stays.
  if (n < 0 || data.empty()) return false;
  std::size_t done = 0;
  // write may take only part of the data, so each turn continues at the offset reached. The first
  // call that writes nothing ends the loop.
  while (done < data.size()) {
    ssize_t w = ::write(info->stdout_fd, data.data() + done, data.size() - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  if (done < data.size()) {
    // The flag limits a row of failures to one event; the next append that succeeds clears it. The
    // source file is deleted only after a full append, so here it stays on disk.
    if (!info->append_failed) {
      TvReportEvent(platform::EVENTLOG_WARNING_TYPE, 0xA0000BC1,
                    {kEngineName, Fmt("%lu", static_cast<unsigned long>(opt->job_no)), info->job_name, info->parameters,
                     cb->computer_name, opt->queue_name});
      info->append_failed = true;
    }
    return true;
  }
  info->append_failed = false;
  ::unlink(path.c_str());
  return true;
}

// ---- notices (control-pipe thread) --------------------------------------

bool TvDerivedJobNotice(RunningJob* job, const void* record, const std::string& sender) {
  JobEnvironment* env = &job->env;
  JobInfo* info = &job->info;
  const auto* rec = static_cast<const TvCtlDerivedRecord*>(record);
  {
    // The lock covers the entry and the pending mark together, so the job's thread never sees one
    // without the other. The events are set after it is released, so a woken thread need not wait
    // for it.
    std::lock_guard<std::mutex> l(env->derived_lock);
    DerivedEntry* e = FindOrAdd(env, info, static_cast<LONG>(rec->DerivedJobNo));
    if (!e) {
      // Only a throw or start that finds no memory sets table_failed; the other types just return
      // false.
      if (rec->Type == kCtlDerivedThrown || rec->Type == kCtlDerivedStarted) env->table_failed = true;
      return false;
    }
    switch (rec->Type) {
      case kCtlDerivedThrown:
        // Notices can arrive out of order. A throw that comes after its start finds state 2 and
        // leaves it, so the entry never goes backwards.
        if (e->state == 0) e->state = kDerivedThrown;
        break;
      case kCtlDerivedStarted: {
        const auto* s = static_cast<const TvCtlStartedRecord*>(record);
        // A start may replace a retry not yet merged. The merge then sees only the start, and
        // retry_count is right because neither step was counted.
        if (s->StartKind == 0 && In(e->state, {0, kDerivedThrown, kDerivedRetrying, kDerivedInfo})) {
          e->state = kDerivedStarted;
          e->machine = sender;
        }
        break;
      }
      case kCtlDerivedFinished: {
        const auto* f = static_cast<const TvCtlFinishedRecord*>(record);
        // Ended, killed and error are missing from the set, so the first end notice holds until it
        // is merged. An end repeated after that is turned away by ApplyNotice.
        if (In(e->state, {0, kDerivedThrown, kDerivedStarted, 7, kDerivedRetrying, kDerivedInfo})) {
          if (f->EndKind == 1) e->state = kDerivedEnded;
          else if (f->EndKind == 2) e->state = kDerivedKilled;
          else if (f->EndKind == 3) e->state = kDerivedError;
          TakeFigures(e, f->Figures);
          e->machine = sender;
        }
        break;
      }
      case kCtlDerivedInfo: {
        // Running values never take the place of a notice the merge has
        // still to take (a throw, a start, a retry): they ride along with it.
        const auto* n = static_cast<const TvCtlInfoRecord*>(record);
        if (In(e->state, {0, kDerivedInfo})) {
          e->state = kDerivedInfo;
          TakeFigures(e, n->Figures);
          e->machine = sender;
        } else if (In(e->state, {kDerivedThrown, kDerivedStarted, 7, kDerivedRetrying})) {
          // Only the figures change here: state and machine stay as the pending notice left them.
          TakeFigures(e, n->Figures);
        }
        break;
      }
      case kCtlDerivedRetrying:
        // A retry never replaces a pending end, and a second retry changes nothing.
        if (In(e->state, {0, kDerivedThrown, kDerivedStarted, 7, kDerivedInfo})) {
          e->state = kDerivedRetrying;
          e->machine = sender;
        }
        break;
      default: break;
    }
    info->notice_pending = true;
  }
  WakeBoth(env);
  return true;
}

// Entries are found by repetition number, not by job number, and none are added here: a number
// beyond the table is only traced.
bool TvRepeatJobNotice(RunningJob* job, const void* record, const std::string& sender) {
  JobEnvironment* env = &job->env;
  JobInfo* info = &job->info;
  const auto* rec = static_cast<const TvCtlDerivedRecord*>(record);
  const DWORD run = rec->JobBoxId;  // the repetition's number
  std::string output;
  if (rec->Type == kCtlDerivedFinished) {
    // The end can overtake the loop's count of the child: wait for it.
    for (int i = 0; i < 5; ++i) {
      {
        // Waits at most 5 times 200 ms, one second in all. The lock is released before each sleep
        // so that another thread can raise the count and grow the table meanwhile.
        std::lock_guard<std::mutex> l(env->derived_lock);
        if (run < info->repeat_count && run < info->notices.size()) break;
      }
      SleepMs(200);
    }
    const auto* f = static_cast<const TvCtlFinishedRecord*>(record);
    output = Field(f->StdoutFile, sizeof f->StdoutFile);
  }
  {
    std::lock_guard<std::mutex> l(env->derived_lock);
    // Tested again because the wait may have run out and the other record types do not wait at
    // all. The answer is true, since false stands for a table that cannot grow.
    if (run >= info->repeat_count || run >= info->notices.size()) {
      TvTrace(kTraceRepeat, "[%ld]不明な繰り返し回の通知(回:%lu ジョブ番号:%lu)", static_cast<long>(info->job_no),
              static_cast<unsigned long>(run), static_cast<unsigned long>(rec->DerivedJobNo));
      return true;
    }
    DerivedEntry& e = info->notices[run];
    switch (rec->Type) {
      case kCtlDerivedStarted: {
        const auto* s = static_cast<const TvCtlStartedRecord*>(record);
        if (s->StartKind == 0 && In(e.state, {0, kDerivedThrown, kDerivedRetrying, kDerivedInfo})) {
          // Each accepted notice writes the job number, because the merge clears it with the rest
          // of the entry and skips entries where it is 0.
          e.job_no = static_cast<LONG>(rec->DerivedJobNo);
          e.state = kDerivedStarted;
          e.machine = sender;
        }
        break;
      }
      case kCtlDerivedFinished: {
        const auto* f = static_cast<const TvCtlFinishedRecord*>(record);
        if (In(e.state, {0, kDerivedThrown, kDerivedStarted, 7, kDerivedRetrying, kDerivedInfo})) {
          e.job_no = static_cast<LONG>(rec->DerivedJobNo);
          // A normal or killed end leaves its code in end_code at once, so the latest child wins.
          // For errors the first nonzero code is kept: errors 5 and then 9 leave first_error at 5,
          // which the merge copies to end_code.
          if (f->EndKind == 1 || f->EndKind == 2) {
            e.state = f->EndKind == 1 ? kDerivedEnded : kDerivedKilled;
            info->end_code = f->EndCode;
          } else if (f->EndKind == 3) {
            e.state = kDerivedError;
            if (info->first_error == 0) info->first_error = f->EndCode;
          }
          TakeFigures(&e, f->Figures);
          e.machine = sender;
        }
        // Kept outside the state test, so a child's output is still appended when its end notice
        // itself was not accepted.
        if (!output.empty()) e.output = output;
        break;
      }
      case kCtlDerivedInfo: {
        // As for derived jobs: never in the place of a pending notice.
        const auto* n = static_cast<const TvCtlInfoRecord*>(record);
        if (In(e.state, {0, kDerivedInfo})) {
          e.job_no = static_cast<LONG>(rec->DerivedJobNo);
          e.state = kDerivedInfo;
          TakeFigures(&e, n->Figures);
          e.machine = sender;
        } else if (In(e.state, {kDerivedThrown, kDerivedStarted, 7, kDerivedRetrying})) {
          TakeFigures(&e, n->Figures);
        }
        break;
      }
      case kCtlDerivedRetrying:
        if (In(e.state, {0, kDerivedThrown, kDerivedStarted, 7, kDerivedInfo})) {
          e.job_no = static_cast<LONG>(rec->DerivedJobNo);
          e.state = kDerivedRetrying;
          e.machine = sender;
        }
        break;
      // An unknown type leaves without the pending mark and without waking anyone.
      default: return true;
    }
    info->notice_pending = true;
  }
  WakeBoth(env);
  return true;
}

// ---- merges (job thread) ------------------------------------------------

namespace {

// One notice entry applied to its table entry (the rule table of the merge).
void ApplyNotice(JobInfo* info, DerivedEntry& n, DerivedEntry& d, bool repeat) {
  // The table keeps the first job number it learns for an entry.
  if (d.job_no == 0) d.job_no = n.job_no;
  switch (n.state) {
    case kDerivedThrown:
      if (d.state == 0) d.state = kDerivedThrown;
      break;
    case kDerivedStarted:
      if (In(d.state, {0, kDerivedThrown, kDerivedRetrying})) {
        // retry_count is the number of table entries now retrying, so leaving that state takes one
        // off. The test for zero keeps the unsigned count from wrapping round.
        if (d.state == kDerivedRetrying && info->retry_count > 0) --info->retry_count;
        d.state = kDerivedStarted;
        d.machine = n.machine;
      }
      break;
    case kDerivedEnded:
    case kDerivedKilled:
    case kDerivedError:
      // An entry that has reached an end state is final: no later notice changes its state.
      if (In(d.state, {0, kDerivedThrown, kDerivedStarted, 7, kDerivedRetrying})) {
        if (d.state == kDerivedRetrying && info->retry_count > 0) --info->retry_count;
        d.state = n.state;
        d.machine = n.machine;
        // A repeat child's error brings the first error code to the job and leaves the table's
        // figures as they were.
        if (repeat && n.state == kDerivedError) {
          info->end_code = info->first_error;
        } else {
          std::memcpy(d.figures, n.figures, sizeof d.figures);
        }
      }
      break;
    case kDerivedInfo:
      // Running values count only for an entry known to be started; for others they are dropped.
      if (In(d.state, {kDerivedStarted, 7})) {
        d.machine = n.machine;
        std::memcpy(d.figures, n.figures, sizeof d.figures);
      }
      break;
    case kDerivedRetrying:
      // Retrying is absent from the set, so an entry that retries again is not counted twice.
      if (In(d.state, {0, kDerivedThrown, kDerivedStarted, 7})) {
        d.state = kDerivedRetrying;
        d.machine = n.machine;
        ++info->retry_count;
      }
      break;
    default: break;
  }
}

// r0 and r1 are the retry counts before and after a merge, and only a change from or to zero is
// reported. From 0 to 2 sends the retry code, 2 to 1 sends nothing, 1 to 0 sends the running code.
// The bit selects the kind of job in the setting: 4 for program jobs, 1 for repeat jobs.
bool RetryNotices(JobOption* opt, JobEnvironment* env, JobInfo* info, DWORD r0, DWORD r1, DWORD bit) {
  if (!(Cb()->settings.ChildJobRetryInfo & bit) || info->state != kStateRunning) return true;
  // A repeat job waiting for exclusive control sends no retry notices; the release of that wait
  // chooses the code itself.
  if (bit == 1 && info->exclusive_wait) return true;
  DWORD code = 0;
  if (r0 == 0 && r1 > 0) code = kMailCodeCreateRetry;
  if (r0 > 0 && r1 == 0) code = kMailCodeRunning;
  if (code == 0 || TvMailToService(opt, env, info, nullptr, code)) return true;
  env->error = 2;
  return false;
}

}  // namespace

bool TvMergeDerivedJobTable(JobOption* opt, JobEnvironment* env, JobInfo* info) {
  DWORD r0, r1;
  {
    // Both merges take derived_lock first and table_lock second. Code that needs both must keep
    // this order or it can deadlock. The notice to the service goes out after both are released.
    std::lock_guard<std::mutex> l1(env->derived_lock);
    std::lock_guard<std::mutex> l2(env->table_lock);
    if (info->derived.size() < info->notices.size()) {
      try {
        info->derived.resize(info->notices.size());
      } catch (const std::bad_alloc&) {
        env->error = kErrNoMemory;
        return false;
      }
    }
    r0 = info->retry_count;
    for (std::size_t i = 0; i < info->notices.size(); ++i) {
      DerivedEntry& n = info->notices[i];
      if (n.job_no == 0) continue;
      ApplyNotice(info, n, info->derived[i], false);
      // The number survives the clearing because FindOrAdd looks entries up by it. Without it the
      // next notice would append a second entry for the same job.
      LONG keep = n.job_no;
      n = DerivedEntry{};
      n.job_no = keep;
    }
    r1 = info->retry_count;
    info->has_children = info->has_children || !info->derived.empty();
  }
  return RetryNotices(opt, env, info, r0, r1, 4);
}

bool TvMergeRepeatJobTable(JobOption* opt, JobEnvironment* env, JobInfo* info) {
  DWORD r0, r1;
  std::vector<std::string> outputs;
  {
    std::lock_guard<std::mutex> l1(env->derived_lock);
    std::lock_guard<std::mutex> l2(env->table_lock);
    r0 = info->retry_count;
    // Unlike the merge for program jobs, this one does not grow the table; it stops at the shorter
    // of the two.
    for (std::size_t i = 0; i < info->notices.size() && i < info->derived.size(); ++i) {
      DerivedEntry& n = info->notices[i];
      // Taken before the job number is tested, so output is not lost with an entry that is
      // skipped. The files are read and appended only after the locks are released, so slow disks
      // do not hold up notices.
      if (!n.output.empty()) outputs.push_back(std::move(n.output));
      if (n.job_no == 0) {
        n = DerivedEntry{};
        continue;
      }
      ApplyNotice(info, n, info->derived[i], true);
      // The whole entry is cleared, number included, since its place is fixed by the repetition.
      n = DerivedEntry{};
    }
    r1 = info->retry_count;
  }
  // Outputs are appended in order of repetition within one merge. The result is ignored: an output
  // that cannot be read does not fail the merge.
  for (const std::string& f : outputs) TvAppendToStdoutFile(opt, env, info, f);
  return RetryNotices(opt, env, info, r0, r1, 1);
}

bool MergePending(JobOption* opt, JobEnvironment* env, JobInfo* info, bool repeat) {
  bool pending;
  {
    std::lock_guard<std::mutex> lock(env->derived_lock);
    pending = info->notice_pending;
    // Cleared before the merge, not after: a notice that arrives while the merge runs sets the
    // mark again and is taken next time instead of being lost.
    info->notice_pending = false;
  }
  if (!pending) return true;
  return repeat ? TvMergeRepeatJobTable(opt, env, info) : TvMergeDerivedJobTable(opt, env, info);
}

bool AnyDerivedIn(JobEnvironment* env, JobInfo* info, std::initializer_list<DWORD> states) {
  std::lock_guard<std::mutex> l(env->table_lock);
  for (const DerivedEntry& d : info->derived)
    if (d.job_no != 0 && In(d.state, states)) return true;
  return false;
}

// ---- control ------------------------------------------------------------

bool PassOnKinds(DWORD mode, DWORD* api, DWORD* engine) {
  // The server knows fewer kinds than an engine: power-off, time-out and end with code all go to
  // it as 3, while an engine gets 3, 4 or 64. For a mode that is not passed on, the outputs are
  // left untouched.
  switch (mode) {
    case kCtlTerminate:
      *api = 0;
      *engine = 0;
      return true;
    case kCtlSuspend:
      *api = 1;
      *engine = 1;
      return true;
    case kCtlResume:
      *api = 2;
      *engine = 2;
      return true;
    case kCtlResumeContinue:
      *api = 2;
      *engine = 2;
      return true;
    case kCtlPowerOffTerminate:
      *api = 3;
      *engine = 3;
      return true;
    case kCtlTimeoutTerminate:
      *api = 3;
      *engine = 4;
      return true;
    case kCtlTerminateWithCode:
      *api = 3;
      *engine = 64;
      return true;
    default: return false;
  }
}

// Called without table_lock, as each call may wait on another machine. A failed call is only
// traced, and the remaining jobs still get theirs.
void CarryOutControlCalls(JobOption* opt, JobEnvironment* env, const std::vector<ControlCall>& calls, DWORD mode,
                          DWORD api, DWORD engine, DWORD value) {
  for (const ControlCall& c : calls) {
    // The value always goes to the server; an engine is told to use it only with kind 64.
    DWORD r = c.server ? TvAPIControlJob(opt, env, api, c.job_no, value)
                       : JobControl(c.machine.c_str(), c.job_no, engine, value, engine == 64);
    TvTrace(kTraceControl, "[%ld]派生ジョブ実行制御(JobNo:%lu 要求:%lu 結果:%08lx)", static_cast<long>(opt->job_no),
            static_cast<unsigned long>(c.job_no), static_cast<unsigned long>(mode), static_cast<unsigned long>(r));
  }
}

void PassOnToDerived(JobOption* opt, JobEnvironment* env, JobInfo* info, DWORD mode, bool repeat) {
  DWORD api = 0, engine = 0;
  if (!PassOnKinds(mode, &api, &engine)) return;
  // A repeat job's resume reaches its children through the server alone.
  const bool to_engine = !(repeat && mode == kCtlResume);
  // Replaces the usual kind 2 from PassOnKinds for this one case.
  if (repeat && mode == kCtlResume) api = 7;
  std::vector<ControlCall> calls;
  {
    std::lock_guard<std::mutex> l(env->table_lock);
    for (const DerivedEntry& d : info->derived) {
      if (d.job_no <= 0) continue;
      // A repeat child in state 0 that already has a number counts as not started. The two loops
      // overlap for repeat jobs: a retrying child whose machine is known gets a call through the
      // server and one to its engine.
      bool not_started = repeat ? In(d.state, {0, kDerivedThrown, 7, kDerivedRetrying})
                                : In(d.state, {kDerivedThrown, kDerivedRetrying});
      if (not_started) calls.push_back({true, static_cast<DWORD>(d.job_no), {}});
    }
    for (DerivedEntry& d : info->derived) {
      if (d.job_no <= 0 || d.machine.empty() || !to_engine) continue;
      bool running = repeat ? In(d.state, {kDerivedThrown, kDerivedStarted, 7, 8, kDerivedRetrying})
                            : In(d.state, {kDerivedStarted, 7, 8});
      if (running) {
        calls.push_back({false, static_cast<DWORD>(d.job_no), d.machine});
        // Marks the entry so that PassKillToLateStarters does not send it the same end again.
        d.told = true;
      }
    }
    // Set under the same lock as the lists, so a job merged as started afterwards is seen as a
    // late starter.
    if (Terminating(mode)) info->passed_kill = static_cast<WORD>(mode);
  }
  CarryOutControlCalls(opt, env, calls, mode, api, engine, static_cast<DWORD>(info->control_code));
}

// May be called again and again: told lets each entry through once. A program job's child that was
// only thrown at the kill had a server call but no mark; once its start is merged with a machine,
// it is ended here.
void PassKillToLateStarters(JobOption* opt, JobEnvironment* env, JobInfo* info) {
  DWORD api = 0, engine = 0;
  if (info->passed_kill == 0 || !PassOnKinds(info->passed_kill, &api, &engine)) return;
  std::vector<ControlCall> calls;
  {
    std::lock_guard<std::mutex> l(env->table_lock);
    for (DerivedEntry& d : info->derived) {
      if (d.job_no > 0 && !d.told && !d.machine.empty() && In(d.state, {kDerivedStarted, 7, 8})) {
        calls.push_back({false, static_cast<DWORD>(d.job_no), d.machine});
        d.told = true;
      }
    }
  }
  CarryOutControlCalls(opt, env, calls, info->passed_kill, api, engine, static_cast<DWORD>(info->control_code));
}

void TvControlRepeatJob(JobEnvironment* env, JobInfo* info, DWORD mode, LONG code) {
  std::lock_guard<std::mutex> lock(env->control_lock);
  WORD pending = info->pending_mode;
  // One request waits at a time, and 0 means none. A waiting 2, 3, 4 or 8 gives way to 1, 5, 7, 8
  // or 64, while other waiting modes stay: 2 then 64 leaves 64 with its code, 1 then 2 leaves 1.
  // The event is set either way.
  if (pending == 0 || (In(pending, {2, 3, 4, 8}) && In(mode, {1, 5, 7, 8, 64}))) {
    info->pending_mode = static_cast<WORD>(mode);
    info->control_code = code;
  }
  if (env->derived_event) env->derived_event.Set();
}

bool TvControlRepeatJobProc(JobOption* opt, JobEnvironment* env, JobInfo* info, DWORD mode) {
  auto mail = [&](DWORD code) { return TvMailToService(opt, env, info, nullptr, code); };
  // The state is read once, so the tests below use the one from before this control changed it.
  const DWORD s = info->state;
  const bool may_end = In(s, {0, 1, kStateRunning, kStatePaused, kStateNetGoing, 14});
  switch (mode) {
    case kCtlTerminate:
    case kCtlPowerOffTerminate:
    case kCtlTimeoutTerminate:
    case kCtlTerminateWithCode: {
      // A job already ended or killed keeps its state and end code, and its children are not told
      // again.
      if (!may_end) return true;
      LONG code = mode == kCtlTerminate           ? -1
                  : mode == kCtlPowerOffTerminate ? -4
                  : mode == kCtlTimeoutTerminate  ? -5
                                                  : info->control_code;
      // State and codes are set before the wake, so a woken thread finds the job killed.
      // control_code must also be set before PassOnToDerived, which sends it as the value; as an
      // unsigned end code, -5 reads 0xFFFFFFFB.
      info->state = kStateKilled;
      info->end_code = static_cast<DWORD>(code);
      info->control_code = code;
      info->end_time = TvNow();
      WakeBoth(env);
      PassOnToDerived(opt, env, info, mode, true);
      return true;
    }
    case kCtlSuspend:
      info->state = kStatePaused;
      if (!mail(kMailCodePause)) return false;
      WakeBoth(env);
      PassOnToDerived(opt, env, info, mode, true);
      return true;
    case kCtlResume:
      // The state is not changed here; of the two resume modes, only kCtlResumeContinue sets it to
      // running.
      if (env->derived_event) env->derived_event.Set();
      if (!mail(kMailCodeRestart)) return false;
      PassOnToDerived(opt, env, info, mode, true);
      return true;
    case kCtlResumeContinue:
      info->state = kStateRunning;
      WakeBoth(env);
      // The job runs again but may still be held up, so the service is told why, the exclusive
      // wait before a retry. With neither, no notice is sent.
      if (info->exclusive_wait) {
        if (!mail(kMailCodeExclusive)) return false;
      } else if (info->retry_count > 0) {
        if (!mail(kMailCodeCreateRetry)) return false;
      }
      PassOnToDerived(opt, env, info, mode, true);
      return true;
    case kCtlStop:
      // A paused job does not take a stop. The stop is not passed on, so children already started
      // run to their end.
      if (!In(s, {0, kStateRunning, kStateNetGoing, 14})) return true;
      info->state = kStateStopping;
      WakeBoth(env);
      return mail(kMailCodeStopping);
    case kCtlDerivedExclusiveReleased:
      info->exclusive_wait = false;
      // While paused no notice is sent, so the service goes on showing the pause. Otherwise the
      // code depends on whether a child is still retrying.
      if (s != kStatePaused && !mail(info->retry_count == 0 ? kMailCodeRunning : kMailCodeCreateRetry)) return false;
      WakeBoth(env);
      return true;
    default: return true;
  }
}

}  // namespace runner
