// The job-net run: reading the net, submitting each ready job box as a
// derived job, evaluating branches and connectors, applying the boxes'
// notices, error actions and recovery jobs, and control of the net.
#include "services/tvrunner/jobnet_run.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/status_message.h"
#include "libs/common/records/throw_request.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"

namespace runner {

bool ThrownJobRunsHere(const std::string& queue, DWORD net_flags, bool recovery, const std::string& computer,
                       const std::string& running_machine) {
  if (queue.empty()) {
    // A recovery job stays off this machine also for a net job that came
    // queued or through the NQS linkage.
    DWORD elsewhere = common::kJobRequestFlagCommonQueue;
    if (recovery) elsewhere |= common::kJobRequestFlagQueued | common::kJobRequestFlagNqs;
    return (net_flags & elsewhere) == 0;
  }
  return platform::EqualsNoCase(queue, computer) || platform::EqualsNoCase(queue, running_machine);
}

namespace {

using namespace common;
using jobnet::BoxForm;
using jobnet::EngineBox;
using jobnet::EngineJob;

constexpr DWORD kNoticeStarted = 2, kNoticeEnded = 3, kNoticeKilled = 5, kNoticeStartError = 6, kNoticeInfo = 10,
                kNoticeRetry = 12;
constexpr int kOpenAttempts = 30;

bool In(DWORD v, std::initializer_list<DWORD> set) {
  for (DWORD s : set)
    if (v == s) return true;
  return false;
}

bool ActiveJobState(DWORD s) { return In(s, {kStateRunning, kStatePaused, kStateNetGoing, kStateStopping}); }

template <std::size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  platform::CopyCut(field, N, text);
}

const char* OutcomeWord(DWORD state) {
  switch (state) {
    case kBoxRunning: return "起動";
    case kBoxNormal: return "正常終了";
    case kBoxAbnormal: return "異常終了";
    case kBoxKilled: return "強制終了";
    case kBoxStartError: return "起動エラー";
    default: return "状態不明";
  }
}

// Everything the run of one net needs, so that its steps stay small.
class NetRunner {
 public:
  NetRunner(JobOption* opt, JobEnvironment* env, JobInfo* info, JobNetRun* run)
      : opt_(opt), env_(env), info_(info), run_(run), cb_(Cb()) {}

  DWORD Run(JobNetInfo* net);

 private:
  bool Expand();
  bool Restart();
  bool ApplyNotices();
  void Distinction();
  void Judge(std::size_t i);
  void ByErrorSetting(std::size_t i, DWORD setting, bool killed);
  int Completion();
  void StartReady();
  bool RequestPending() {
    std::lock_guard<std::mutex> l(env_->control_lock);
    return info_->pending_mode != 0;
  }
  bool RunJobBox(std::size_t i);
  void ThrowFailed(std::size_t i, DWORD r);
  void RunDivBox(std::size_t i);
  bool RangeHolds(const EngineBox& branch, std::size_t of, int depth) const;
  void RecordBranch(std::size_t i, bool truth);
  void MarkPaths(std::size_t i, bool truth);
  void Skip(std::size_t i, int depth);
  void ExecAbnormal();
  void ExecAbnormal2(std::size_t i);
  bool ExecRecovery();
  bool ExecRecovery2(std::size_t i);
  bool ControlProc(WORD request);
  void SendRequestChild(WORD request);
  // The branch notice carries the net's branch results; the others are
  // the net job's own.
  bool Mail(DWORD code) {
    return TvMailToService(opt_, env_, info_, code == kMailCodeCondition ? net_ : nullptr, code);
  }
  void Wake() {
    if (env_->derived_event) env_->derived_event.Set();
  }
  // The throw record of a box's job or its recovery job.
  void FillThrow(THROWINFOEX* t, const EngineBox& b, const EngineJob& j, bool recovery);
  void TimeLimits();
  // The net job's own words put in for %0 to %9 (the job-net file, then
  // the net's parameters), when the net has parameters.
  std::string WithNetWords(const std::string& text) const {
    if (info_->parameters.empty() || !TvHasParentReference(text)) return text;
    std::vector<std::string> words = SplitWords(opt_->command, 1);
    for (auto& w : SplitWords(info_->parameters, 9)) words.push_back(std::move(w));
    return TvReplaceParentReferences(text, words);
  }
  // A box's text as its job gets it: %name% from the job's environment,
  // then the net's words.
  std::string BoxText(const std::string& text) const { return WithNetWords(ExpandPercentFrom(env_->env, text)); }
  // A branch's text: %name%, then $name$, then the net's words.
  std::string BranchText(const std::string& text) const {
    return WithNetWords(TvExpandDollarText(env_->env, ExpandPercentFrom(env_->env, text)));
  }

  JobOption* opt_;
  JobEnvironment* env_;
  JobInfo* info_;
  JobNetRun* run_;
  JobNetInfo* net_ = nullptr;
  ControlBlock* cb_;
  bool time_fired_ = false;
  bool failed_check_ = false;
};

// ---- reading ------------------------------------------------------------

bool ReadAsUser(const JobInfo& info, const std::string& path, std::string* out, DWORD* err) {
  DWORD delay = 500;
  for (int attempt = 1;; ++attempt) {
    platform::UniqueFd fd(OpenAsUser(info.user, platform::SystemPath(path), O_RDONLY, 0, err));
    if (fd.ok()) {
      out->clear();
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out->append(buf, static_cast<std::size_t>(n));
      if (n < 0) return false;
      return true;
    }
    if (attempt >= kOpenAttempts) return false;
    SleepMs(delay);
    delay = delay * 2 > 2000 ? 500 : delay * 2;
  }
}

bool NetRunner::Expand() {
  std::string path = !info_->program.empty() ? info_->program : LocalPath(info_->job_name);
  std::string text;
  DWORD err = 0;
  if (!ReadAsUser(*info_, path, &text, &err)) {
    env_->error = jobnet::kNetErrRead;
    TvTrace(kTraceBox, "[%ld]ジョブネットファイルオープン失敗(%s エラー:%lu)", static_cast<long>(opt_->job_no),
            path.c_str(), static_cast<unsigned long>(err));
    char data[30] = "CreateFile failed!";
    TvReportEvent(platform::EVENTLOG_ERROR_TYPE, 0xE0000BBC,
                  {kEngineName, Fmt("%lu", static_cast<unsigned long>(opt_->job_no)), opt_->server_name,
                   opt_->business_name, info_->job_name, info_->parameters,
                   (info_->work_folder.empty() ? std::string() : ShownFolder(info_->work_folder)), opt_->user_name,
                   opt_->queue_name, Fmt("%lu", static_cast<unsigned long>(err))},
                  data, sizeof data);
    return false;
  }
  DWORD r = jobnet::ReadEngineJobNet(text, &run_->def);
  if (r != 0) {
    env_->error = r;
    return false;
  }
  // The net's variables reach every box's job through the environment block.
  for (const auto& [name, value] : run_->def.environment) {
    const std::string expanded = ExpandPercentFromProcess(value);
    if (expanded.empty() && !value.empty()) {
      env_->error = kErrEnvironment;
      return false;
    }
    EnvSet(&env_->env, name, expanded);
  }
  run_->boxes.assign(run_->def.boxes.size(), {});
  return true;
}

bool NetRunner::Restart() {
  bool recorded = false;
  for (DWORD k = 0; k < opt_->executed_box_count && k < opt_->executed_boxes.size(); ++k) {
    DWORD e = static_cast<DWORD>(opt_->executed_boxes[k]);
    int i = jobnet::FindBoxIndex(run_->def, e & 0x3FFFFFFF);
    if (i < 0) {
      env_->error = kNetErrRestartBox;
      return false;
    }
    const bool abnormal = (e & 0x80000000u) != 0;
    run_->boxes[static_cast<std::size_t>(i)].job.state = abnormal ? kBoxAbnormal : kBoxNormal;
    if (run_->def.boxes[static_cast<std::size_t>(i)].branch != 0) {
      if (!(e & 0x40000000u)) {
        RecordBranch(static_cast<std::size_t>(i), !abnormal);
        recorded = true;
      }
      MarkPaths(static_cast<std::size_t>(i), !abnormal);
    }
  }
  if (recorded && !Mail(kMailCodeCondition)) env_->error = 2;
  return true;
}

// ---- notices and verdicts -----------------------------------------------

bool NetRunner::ApplyNotices() {
  DWORD before, after;
  std::vector<std::string> outputs;
  {
    std::lock_guard<std::mutex> l(env_->derived_lock);
    if (!run_->notices_pending) return false;
    before = run_->retry_count;
    for (BoxRun& b : run_->boxes) {
      auto apply = [&](BoxJobRun& j, bool recovery) {
        if (In(j.notice, {kNoticeStarted, kNoticeEnded, kNoticeKilled, kNoticeStartError}) &&
            In(j.state, {kBoxWaiting, kBoxSubmitted, kBoxRunning, kBoxRunning7, kBoxRetry, kBoxRunning17})) {
          if (j.state == kBoxRetry && run_->retry_count > 0) --run_->retry_count;
          j.exit_code = j.notice_exit;
          if (recovery) j.state = j.notice;
          else b.pending = j.notice;
          std::memcpy(j.figures, j.notice_figures, sizeof j.figures);
          j.notice = 0;
        } else if (j.notice == kNoticeInfo && In(j.state, {kBoxRunning, kBoxRunning7, kBoxRunning17})) {
          std::memcpy(j.figures, j.notice_figures, sizeof j.figures);
          j.notice = 0;
        } else if (j.notice == kNoticeRetry &&
                   In(j.state, {kBoxWaiting, kBoxSubmitted, kBoxRunning, kBoxRunning7, kBoxRunning17})) {
          if (recovery) j.state = kBoxRetry;
          else b.pending = kBoxRetry;
          j.notice = 0;
          ++run_->retry_count;
        }
      };
      apply(b.job, false);
      apply(b.rec, true);
      if (!b.stdout_file.empty()) {
        outputs.push_back(std::move(b.stdout_file));
        b.stdout_file.clear();
      }
    }
    run_->notices_pending = false;
    after = run_->retry_count;
  }
  for (const std::string& f : outputs) TvAppendToStdoutFile(opt_, env_, info_, f);
  if ((cb_->settings.ChildJobRetryInfo & 0x2) && info_->state == kStateRunning && before != after &&
      (before == 0 || after == 0)) {
    if (!Mail(after != 0 ? kMailCodeCreateRetry : kMailCodeRunning)) {
      env_->error = 2;
      return false;
    }
  }
  Wake();
  return true;
}

void NetRunner::Judge(std::size_t i) {
  const EngineBox& d = run_->def.boxes[i];
  BoxJobRun& j = run_->boxes[i].job;
  const std::string& v = run_->def.version;
  bool normal = true;
  bool allright_counts = platform::CompareNoCase(v, "R2.00") >= 0 && platform::CompareNoCase(v, "R5.00") <= 0;
  if (!(allright_counts && d.endCondition == 1) && !d.ranges.empty()) {
    normal = false;
    for (const auto& [low, high] : d.ranges) normal = normal || (low <= j.exit_code && j.exit_code <= high);
  }
  j.state = normal ? kBoxNormal : kBoxAbnormal;
  if (!normal) run_->net_end_code = j.exit_code;
}

void NetRunner::ByErrorSetting(std::size_t i, DWORD setting, bool killed) {
  BoxJobRun& j = run_->boxes[i].job;
  switch (setting) {
    case 1:
      if (!killed) env_->error = info_->end_code = j.exit_code;
      Judge(i);
      break;
    case 2:
      j.state = kBoxAbnormal;
      env_->error = info_->end_code = run_->net_end_code = j.exit_code;
      break;
    case 3:
      run_->stop_on_error = true;
      env_->error = j.exit_code;
      if (!killed || ActiveJobState(info_->state)) info_->end_code = j.exit_code;
      run_->net_end_code = j.exit_code;
      info_->end_time = TvNow();
      break;
    case 4:
      run_->stop_on_error = true;
      env_->error = j.exit_code;
      if (ActiveJobState(info_->state)) info_->end_code = j.exit_code;
      TvControlJobNet(env_, info_, kCtlTerminate, 0);
      break;
    default: break;
  }
  run_->check_now = true;
}

void NetRunner::Distinction() {
  for (std::size_t i = 0; i < run_->boxes.size(); ++i) {
    BoxRun& b = run_->boxes[i];
    DWORD p;
    {
      std::lock_guard<std::mutex> l(env_->derived_lock);
      p = b.pending;
      b.pending = 0;
      if (p == 0) continue;
      switch (p) {
        case kNoticeStarted: b.job.state = kBoxRunning; break;
        case kNoticeEnded: Judge(i); break;
        case kNoticeKilled: b.job.state = kBoxKilled; break;
        case kNoticeStartError: b.job.state = kBoxStartError; break;
        case kNoticeRetry: b.job.state = kBoxRetry; break;
        default: break;
      }
    }
    if (p == kNoticeKilled) ByErrorSetting(i, cb_->settings.CheckCodeOfTerminateError, true);
    if (p == kNoticeStartError) ByErrorSetting(i, cb_->settings.CheckCodeOfExecuteError, false);
    run_->check_now = true;
    TvTrace(kTraceBox, "[%ld]ジョブボックス%u %s(%s)", static_cast<long>(opt_->job_no), run_->def.boxes[i].number,
            run_->def.boxes[i].job.name.c_str(), OutcomeWord(b.job.state));
    if (ActiveJobState(info_->state) && b.job.state == kBoxAbnormal) run_->abnormal_pending = true;
  }
}

// 1 while boxes are active, 0 when all are done, -1 on an unknown state.
int NetRunner::Completion() {
  if (run_->abnormal_pending) return 1;
  std::lock_guard<std::mutex> l(env_->derived_lock);
  bool active = false;
  for (const BoxRun& b : run_->boxes) {
    DWORD s = b.job.state;
    if (In(s, {kBoxSubmitted, kBoxRunning, kBoxRunning7, kBoxRetry, kBoxRunning17})) {
      active = true;
    } else if (s == kBoxWaiting) {
      active = active || (!run_->stop_on_error && In(info_->state, {kStateRunning, kStatePaused}));
    } else if (In(s, {kBoxAbnormal, kBoxKilled, kBoxStartError, kBoxRecovery})) {
      active = active ||
               (!run_->recovery_pending && In(b.rec.state, {kBoxSubmitted, kBoxRunning, kBoxRunning7, kBoxRunning17}));
    } else if (!In(s, {kBoxNormal, kBoxRecoveryWait, kBoxSkipped})) {
      env_->error = kErrGeneral;
      return -1;
    }
  }
  return active ? 1 : 0;
}

// ---- starting boxes -----------------------------------------------------

void NetRunner::StartReady() {
  for (std::size_t i = 0; i < run_->boxes.size(); ++i) {
    if (info_->state != kStateRunning || run_->stop_on_error) return;
    if (RequestPending()) return;
    const EngineBox& d = run_->def.boxes[i];
    {
      std::lock_guard<std::mutex> l(env_->derived_lock);
      if (run_->boxes[i].job.state != kBoxWaiting) continue;
      bool ready = true;
      for (const auto& c : d.cond) {
        DWORD s = run_->boxes[c.box].job.state;
        ready = ready && (c.falsePath ? s == kBoxAbnormal : s == kBoxNormal);
      }
      if (!ready) continue;
      if (d.branch == 0 && (d.form == BoxForm::From || d.form == BoxForm::To)) {
        run_->boxes[i].job.state = kBoxNormal;
        run_->check_now = true;
        continue;
      }
    }
    if (d.branch == 0) {
      if (!RunJobBox(i)) {
        Wake();
        return;
      }
    } else {
      RunDivBox(i);
    }
  }
}

void NetRunner::FillThrow(THROWINFOEX* t, const EngineBox& b, const EngineJob& j, bool recovery) {
  std::memset(t, 0, sizeof *t);
  t->dwSize = TAVO_THROWINFOEX_SIZE;
  t->dwPriority = static_cast<TAVO_DWORD>(opt_->priority);
  t->dwStdoutMode = j.outputType != 0 ? j.outputType : (opt_->stdout_mode < 2 ? opt_->stdout_mode : 0x11);
  if (recovery || opt_->submitter_pid != 0) {
    t->hStdInput = opt_->std_handles[0];
    t->hStdOutput = opt_->std_handles[1];
    t->hStdError = opt_->std_handles[2];
    t->dwProcessId = opt_->submitter_pid;
  }
  std::string queue = j.queue;
  if (recovery && queue.empty()) queue = b.job.queue;
  if (queue.empty()) {
    queue = opt_->queue_name;
    t->dwInJob = 1;
  }
  Put(t->szQueueName, queue);
  Put(t->szJobName, j.name);
  Put(t->szCommand, std::string(platform::CutToBytes(BoxText(j.command), 256)));
  Put(t->szParameters, std::string(platform::CutToBytes(BoxText(j.parameters), 256)));
  std::string folder = j.folder;
  if (recovery && folder.empty()) folder = b.job.folder;
  if (folder.empty()) {
    bool take = recovery || cb_->settings.NoChangeBoxCurrentDir == 0;
    if (!take && !opt_->queue_name.empty()) {
      take = platform::EqualsNoCase(queue, opt_->queue_name) || !(opt_->flags & common::kJobRequestFlagCommonQueue);
    }
    if (take) folder = info_->work_folder.empty() ? opt_->work_folder : info_->work_folder;
  }
  Put(t->szWorkFolder, BoxText(folder));
  t->dwParentJobNo = info_->job_no;
  t->dwRootJobNo = opt_->root_job_no ? opt_->root_job_no : info_->job_no;
  t->dwJobType =
      recovery || cb_->settings.QueueControlOfJobBox == 1 ? common::kThrowJobTypeQueued : common::kThrowJobTypeNoQueue;
  t->dwNoWatch = opt_->no_watch;
  t->dwJobBoxId = b.number | (recovery ? common::kJobBoxIdRecovery : 0);
  Put(t->szMachineName, opt_->machine_name);
  Put(t->szUserName, opt_->user_name);
  t->dwNestLevel = static_cast<TAVO_DWORD>(opt_->level);
  t->dwTimeLimit = j.timeLimit;
  t->wStartMethod = j.startMethod;
  if (cb_->settings.VerTavoRunJobNet == 1 && t->wStartMethod == 0)
    t->wStartMethod = static_cast<TAVO_WORD>(opt_->start_method);
  if (j.outputType == 3 || j.outputType == 4) Put(t->szStdoutFile, j.outputFile);
  if (ThrownJobRunsHere(queue, opt_->flags, recovery, cb_->computer_name, opt_->running_machine)) {
    Put(t->szEnvFile, WriteDerivedEnvFile(env_, info_));
  }
}

bool NetRunner::RunJobBox(std::size_t i) {
  const EngineBox& d = run_->def.boxes[i];
  auto t = std::make_unique<THROWINFOEX>();
  FillThrow(t.get(), d, d.job, false);
  DWORD no = 0;
  DWORD r = TvAPIThrowJob(opt_, env_, t.get(), &no);
  std::lock_guard<std::mutex> l(env_->derived_lock);
  BoxJobRun& j = run_->boxes[i].job;
  if (r == 0 || r == kResExclusiveWait) {
    j.job_no = no;
    if (j.state == kBoxWaiting) j.state = kBoxSubmitted;
    return true;
  }
  ThrowFailed(i, r);
  return false;
}

void NetRunner::ThrowFailed(std::size_t i, DWORD r) {
  BoxJobRun& j = run_->boxes[i].job;
  j.job_no = 0;
  if (r == kResNetKilled) {
    j.state = kBoxKilled;
    j.exit_code = 0xFFFFFFFF;
  } else {
    if (In(info_->state, {kStateRunning, kStatePaused})) info_->end_code = r;
    j.exit_code = r;
    j.state = kBoxStartError;
  }
  run_->check_now = true;
  switch (cb_->settings.CheckCodeOfThrowError) {
    case 1: {
      DWORD keep = j.exit_code;
      j.exit_code = kErrStart;
      Judge(i);
      j.exit_code = keep;
      if (j.state == kBoxAbnormal) {
        run_->abnormal_pending = true;
        run_->net_end_code = j.exit_code;
      }
      break;
    }
    case 2:
      j.state = kBoxAbnormal;
      env_->error = info_->end_code = run_->net_end_code = j.exit_code;
      run_->abnormal_pending = true;
      break;
    case 3:
      run_->stop_on_error = true;
      env_->error = r == kResNetKilled ? kResNetKilled : r;
      if (In(info_->state, {kStateRunning, kStatePaused, kStateNetGoing})) info_->end_code = j.exit_code;
      run_->abnormal_pending = true;
      run_->net_end_code = j.exit_code;
      info_->end_time = TvNow();
      break;
    case 4:
      run_->stop_on_error = true;
      env_->error = j.exit_code;
      if (In(info_->state, {kStateRunning, kStatePaused, kStateNetGoing})) info_->end_code = j.exit_code;
      TvControlJobNet(env_, info_, kCtlTerminate, 0);
      break;
    default: break;
  }
}

// ---- branches -----------------------------------------------------------

bool NetRunner::RangeHolds(const EngineBox& branch, std::size_t of, int depth) const {
  const EngineBox& d = run_->def.boxes[of];
  if (d.branch == 0) {
    if (branch.ranges.empty()) return true;
    DWORD code = run_->boxes[of].job.exit_code;
    return branch.ranges[0].first <= code && code <= branch.ranges[0].second;
  }
  if (depth > 512) return false;
  for (const auto& c : d.cond)
    if (!RangeHolds(branch, c.box, depth + 1)) return false;
  return true;
}

void NetRunner::RecordBranch(std::size_t i, bool truth) {
  unsigned n = run_->def.boxes[i].branch;
  if (n == 0) return;
  if (!platform::EqualsNoCase(run_->def.version, "R5.00") && n <= 16) {
    run_->branch_summary |= 1u << (2 * (n - 1));
    if (truth) run_->branch_summary |= 1u << (2 * (n - 1) + 1);
  }
  run_->branch_evaluated[(n - 1) / 8] |= static_cast<std::uint8_t>(1u << ((n - 1) % 8));
  if (truth) run_->branch_result[(n - 1) / 8] |= static_cast<std::uint8_t>(1u << ((n - 1) % 8));
}

void NetRunner::Skip(std::size_t i, int depth) {
  if (depth > 65535) return;
  for (const auto& r : run_->def.boxes[i].ref) Skip(r.box, depth + 1);
  if (run_->boxes[i].job.state == kBoxWaiting) run_->boxes[i].job.state = kBoxSkipped;
}

void NetRunner::MarkPaths(std::size_t i, bool truth) {
  std::lock_guard<std::mutex> l(env_->derived_lock);
  for (const auto& r : run_->def.boxes[i].ref) {
    if (r.falsePath == truth) Skip(r.box, 0);
  }
}

void NetRunner::RunDivBox(std::size_t i) {
  const EngineBox& d = run_->def.boxes[i];
  bool truth = false;
  switch (d.divKind) {
    case jobnet::kDivCode:
      truth = true;
      for (const auto& c : d.cond) truth = truth && RangeHolds(d, c.box, 0);
      break;
    case jobnet::kDivEnv: truth = BranchText(d.divName) == BranchText(d.divValue); break;
    case jobnet::kDivFile:
    case jobnet::kDivFile0: {
      std::string path = LocalPath(BranchText(d.branchFile));
      std::string folder = info_->work_folder.empty() ? opt_->work_folder : info_->work_folder;
      if (!path.empty() && path[0] != '/') {
        if (folder.empty()) break;
        path = LocalPath(folder) + (LocalPath(folder).back() == '/' ? "" : "/") + path;
      }
      // The test is made with the job user's rights: a file the user
      // cannot see is absent.
      glob_t g{};
      if (::glob(path.c_str(), GLOB_NOSORT, nullptr, &g) == 0 && g.gl_pathc > 0) {
        DWORD err = 0;
        platform::UniqueFd fd(OpenAsUser(info_->user, g.gl_pathv[0], O_RDONLY | O_NONBLOCK, 0, &err));
        if (fd.ok()) {
          struct stat st {};
          truth = d.divKind == jobnet::kDivFile || (::fstat(fd.get(), &st) == 0 && st.st_size != 0);
        } else if (err == ENOTDIR || err == EISDIR) {
          truth = d.divKind == jobnet::kDivFile;
        }
      }
      ::globfree(&g);
      break;
    }
    default: break;
  }
  {
    std::lock_guard<std::mutex> l(env_->derived_lock);
    run_->boxes[i].job.state = truth ? kBoxNormal : kBoxAbnormal;
  }
  RecordBranch(i, truth);
  if (!Mail(kMailCodeCondition)) env_->error = 2;
  MarkPaths(i, truth);
  run_->check_now = true;
  TvTrace(kTraceBox, "[%ld]条件分岐%u %s", static_cast<long>(opt_->job_no), d.number, truth ? "TRUE" : "FALSE");
}

// ---- error actions and recovery jobs ------------------------------------

void NetRunner::ExecAbnormal() {
  run_->error_action_taken = false;
  for (std::size_t i = 0; i < run_->boxes.size(); ++i) {
    if (run_->boxes[i].job.state == kBoxAbnormal) ExecAbnormal2(i);
  }
  run_->abnormal_pending = false;
}

void NetRunner::ExecAbnormal2(std::size_t i) {
  const EngineBox& d = run_->def.boxes[i];
  if (d.branch != 0 || d.form == BoxForm::Diverge) return;
  BoxJobRun& j = run_->boxes[i].job;
  run_->net_end_code = j.exit_code;
  auto kill_all = [&] {
    if (!run_->kill_all_sent) {
      run_->kill_all_sent = true;
      SendRequestChild(kCtlTerminate);
    }
  };
  auto to_recovery = [&] {
    run_->error_action_taken = true;
    j.state = kBoxRecoveryWait;
    if (info_->state == kStatePaused) TvAPIControlJob(opt_, env_, 2, info_->job_no, 0);
    else info_->state = kStateNetGoing;
    run_->recovery_pending = true;
  };
  switch (d.errorAction) {
    case jobnet::kActNone:
      j.state = kBoxNormal;
      run_->check_now = true;
      break;
    case jobnet::kActTerminate:
      run_->error_action_taken = true;
      j.state = kBoxNormal;
      info_->state = kStateNetGoing;
      env_->error = kNetErrTerminated + d.number;
      break;
    case jobnet::kActAllKill:
      run_->error_action_taken = true;
      j.state = kBoxNormal;
      info_->state = kStateNetGoing;
      kill_all();
      env_->error = kNetErrAllKilled + d.number;
      break;
    case jobnet::kActTerminateRec:
      to_recovery();
      env_->error = kNetErrTerminated + d.number;
      break;
    case jobnet::kActAllKillRec:
      to_recovery();
      kill_all();
      env_->error = kNetErrAllKilled + d.number;
      break;
    default: break;
  }
}

bool NetRunner::ExecRecovery() {
  for (std::size_t i = 0; i < run_->boxes.size(); ++i) {
    if (RequestPending()) return true;
    if (run_->boxes[i].job.state != kBoxRecoveryWait) continue;
    if (!ExecRecovery2(i)) {
      env_->error = kErrGeneral;
      return false;
    }
  }
  run_->recovery_pending = false;
  return true;
}

bool NetRunner::ExecRecovery2(std::size_t i) {
  const EngineBox& d = run_->def.boxes[i];
  auto t = std::make_unique<THROWINFOEX>();
  FillThrow(t.get(), d, d.recovery, true);
  DWORD no = 0;
  DWORD r = TvAPIThrowJob(opt_, env_, t.get(), &no);
  std::lock_guard<std::mutex> l(env_->derived_lock);
  BoxRun& b = run_->boxes[i];
  b.job.state = kBoxRecovery;
  if (r == 0 || r == kResExclusiveWait) {
    b.rec.job_no = no;
    if (b.rec.state == 0) b.rec.state = kBoxSubmitted;
    return true;
  }
  b.rec.job_no = 0;
  b.rec.exit_code = 0xFFFFFFFF;
  run_->check_now = true;
  if (r == kResNetKilled) {
    b.rec.state = kBoxKilled;
    env_->error = info_->end_code = 0xFFFFFFFF;
  } else {
    b.rec.state = kBoxStartError;
    run_->stop_on_error = true;
    env_->error = info_->end_code = r;
  }
  return false;
}

// ---- control ------------------------------------------------------------

bool NetRunner::ControlProc(WORD request) {
  DWORD s = info_->state;
  bool effect = false, pass = false;
  switch (request) {
    case kCtlTerminate:
    case kCtlPowerOffTerminate:
    case kCtlTimeoutTerminate:
    case kCtlTerminateWithCode:
      if (In(s, {kStateNone, 1, kStateRunning, kStatePaused, kStateNetGoing, kStateStopping})) {
        info_->state = kStateKilled;
        DWORD code = request == kCtlTerminate           ? 0xFFFFFFFF
                     : request == kCtlPowerOffTerminate ? 0xFFFFFFFC
                     : request == kCtlTimeoutTerminate  ? 0xFFFFFFFB
                                                        : static_cast<DWORD>(info_->control_code);
        info_->end_code = code;
        info_->control_code = static_cast<LONG>(code);
        run_->abnormal_pending = run_->recovery_pending = false;
        run_->check_now = true;
        info_->end_time = TvNow();
        effect = pass = true;
      }
      break;
    case kCtlSuspend:
      if (In(s, {kStateNone, 1, kStateRunning, kStateNetGoing}) && !run_->abnormal_pending) {
        info_->state = kStatePaused;
        if (!Mail(kMailCodePause)) return false;
        effect = pass = true;
      }
      break;
    case kCtlResume:
      if (!Mail(kMailCodeRestart)) return false;
      run_->check_now = true;
      break;
    case kCtlResumeContinue:
      info_->state = (run_->recovery_pending && !run_->abnormal_pending) || run_->error_action_taken ? kStateNetGoing
                                                                                                     : kStateRunning;
      if (run_->retry_count > 0 && !Mail(kMailCodeCreateRetry)) return false;
      effect = pass = true;
      break;
    case kCtlStop:
      if (In(s, {kStateNone, 1, kStateRunning, kStateNetGoing}) && !run_->abnormal_pending) {
        info_->state = kStateStopping;
        if (!Mail(kMailCodeStopping)) return false;
        effect = true;
      }
      break;
    default: break;
  }
  if (effect) {
    Wake();
    if (pass) SendRequestChild(request);
  }
  return true;
}

void NetRunner::SendRequestChild(WORD request) {
  DWORD api = 0, engine = 0;
  if (request == kCtlResume || !PassOnKinds(request, &api, &engine)) return;
  std::vector<ControlCall> calls;
  {
    std::lock_guard<std::mutex> l(env_->derived_lock);
    for (const BoxRun& b : run_->boxes) {
      DWORD s = b.job.state;
      bool via_server =
          request == kCtlSuspend ? In(s, {kBoxSubmitted, kBoxRetry}) : In(s, {kBoxSubmitted, kBoxRunning7, kBoxRetry});
      if (via_server && b.job.job_no) calls.push_back({true, b.job.job_no, {}});
      if (s == kBoxRecovery && b.rec.state == kBoxRetry && b.rec.job_no) calls.push_back({true, b.rec.job_no, {}});
      if (In(s, {kBoxRunning, kBoxRunning7}) && !b.job.machine.empty())
        calls.push_back({false, b.job.job_no, b.job.machine});
      if (s == kBoxRecovery && In(b.rec.state, {kBoxRunning, kBoxRunning7, kBoxRecovery, kBoxRunning17}) &&
          !b.rec.machine.empty())
        calls.push_back({false, b.rec.job_no, b.rec.machine});
    }
  }
  CarryOutControlCalls(opt_, env_, calls, request, api, engine, static_cast<DWORD>(info_->control_code));
}

// The elapsed-time and the CPU-time limit of the net job: a net has no
// process of its own, so its CPU time is that of its boxes (the running
// values refreshed with them). A reached limit asks once for the net's own
// end with -5.
void NetRunner::TimeLimits() {
  const bool elapsed_limit = opt_->time_limit > 0, cpu_limit = opt_->cpu_time_limit != 0;
  if (time_fired_ || (!elapsed_limit && !cpu_limit)) return;
  bool reached = elapsed_limit && TvNow() - info_->start_time >= opt_->time_limit;
  if (!reached && cpu_limit) {
    TvGetJobInfo(env_, info_, net_, 0);
    const Figures& f = info_->sums_derived ? info_->sums : info_->own;
    reached = f.total >= static_cast<DWORD>(opt_->cpu_time_limit);
  }
  if (reached) {
    time_fired_ = true;
    TvAPIControlJob(opt_, env_, 3, info_->job_no, 0xFFFFFFFB);
  }
}

DWORD NetRunner::Run(JobNetInfo* net) {
  net_ = net;
  auto fail = [&](DWORD result) {
    info_->state = kStateStartError;
    info_->end_code = env_->error;
    info_->start_time = info_->end_time = TvNow();
    return result;
  };
  if (!Expand()) return fail(0);
  net->box_count = static_cast<DWORD>(run_->boxes.size());
  net->revision = run_->def.revision;
  if ((opt_->parent_job_no == 0 && opt_->start_method == 0) || cb_->settings.VerTavoRunJobNet == 0) {
    opt_->start_method = cb_->settings.UseOfDMOnCUI ? 2 : 1;
  }
  info_->state = kStateRunning;
  info_->start_time = TvNow();
  if (!TvMailToService(opt_, env_, info_, net, kMailCodeCreate)) {
    env_->error = kErrNotDelivered;
    return fail(kResultStateKept);
  }
  if (!Restart()) return fail(0);
  run_->check_now = true;
  run_->stop_on_error = run_->abnormal_pending = run_->recovery_pending = false;
  run_->kill_all_sent = run_->error_action_taken = false;
  // Periodic figures of the net, with its boxes' (the same set its final
  // figures carry).
  const DWORD period = cb_->settings.IntervalOfJobStatus;
  const bool periodic = cb_->settings.SumJobInfo == 1 && period >= 10000 && period != 0xFFFFFFFF && !opt_->nqs();
  auto now_ms = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  };
  std::uint64_t last_figures = now_ms();

  while (true) {
    bool evaluate = ApplyNotices();
    evaluate = evaluate || run_->check_now;
    run_->check_now = false;
    if (periodic && now_ms() - last_figures >= period) {
      last_figures = now_ms();
      TvSendJobInfo(opt_, env_, info_, net_);
    }
    WORD request;
    {
      std::lock_guard<std::mutex> l(env_->control_lock);
      request = info_->pending_mode;
      info_->pending_mode = 0;
    }
    if (request != 0) {
      ControlProc(request);
      continue;
    }
    TimeLimits();
    if (evaluate) {
      Distinction();
      if (run_->abnormal_pending) {
        ExecAbnormal();
        continue;
      }
      int c = Completion();
      if (c < 0) {
        failed_check_ = true;
        break;
      }
      if (c == 1) {
        if (info_->state != kStatePaused) StartReady();
      } else if (run_->recovery_pending) {
        ExecRecovery();
        continue;
      } else {
        break;
      }
      if (run_->check_now) continue;
    }
    if (platform::WaitForSingleObject(env_->derived_event, 1000) == platform::WAIT_OBJECT_0) {
      env_->derived_event.Reset();
    } else {
      run_->check_now = true;
    }
  }
  info_->end_time = TvNow();
  if ((run_->error_action_taken || run_->stop_on_error) && info_->state != kStateKilled)
    info_->end_code = run_->net_end_code;
  if (failed_check_) {
    info_->state = kStateStartError;
    info_->end_code = env_->error;
  } else if (In(info_->state, {kStateRunning, kStatePaused, kStateNetGoing})) {
    info_->state = kStateEnded;
  }
  return 1;
}

}  // namespace

std::string ExpandPercent(const std::string& text, const std::function<const char*(const std::string&)>& lookup) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t a = text.find('%', pos);
    std::size_t b = a == std::string::npos ? a : text.find('%', a + 1);
    if (b == std::string::npos) {
      out += text.substr(pos);
      break;
    }
    out += text.substr(pos, a - pos);
    const std::string name = text.substr(a + 1, b - a - 1);
    const char* v = name.empty() ? nullptr : lookup(name);
    out += v ? std::string(v) : text.substr(a, b - a + 1);
    pos = b + 1;
  }
  return out;
}

std::string ExpandPercentFrom(const std::vector<std::string>& env, const std::string& text) {
  return ExpandPercent(text, [&](const std::string& name) -> const char* {
    const std::string* v = EnvGet(env, name);
    return v ? v->c_str() : nullptr;
  });
}

std::string ExpandPercentFromProcess(const std::string& text) {
  return ExpandPercent(text, [](const std::string& name) -> const char* { return ::getenv(name.c_str()); });
}

DWORD TvRunJobNet(JobOption* opt, JobEnvironment* env, JobInfo* info, JobNetInfo* net) {
  auto run = std::make_shared<JobNetRun>();
  {
    std::lock_guard<std::mutex> l(env->derived_lock);
    net->run = run;
  }
  NetRunner runner(opt, env, info, run.get());
  return runner.Run(net);
}

void TvControlJobNet(JobEnvironment* env, JobInfo* info, DWORD request, DWORD value) {
  {
    std::lock_guard<std::mutex> l(env->control_lock);
    WORD pending = info->pending_mode;
    if (pending == 0) {
      info->pending_mode = static_cast<WORD>(request);
      info->control_code = static_cast<LONG>(value);
    } else if (In(pending, {kCtlSuspend, kCtlResume, kCtlResumeContinue, kCtlStop}) &&
               In(request,
                  {kCtlTerminate, kCtlPowerOffTerminate, kCtlTimeoutTerminate, kCtlStop, kCtlTerminateWithCode})) {
      info->pending_mode = static_cast<WORD>(request);
      info->control_code = static_cast<LONG>(value);
    }
  }
  if (env->derived_event) env->derived_event.Set();
}

void TvJobBoxNotice(RunningJob* job, const common::TV_CONTROL_PIPE_RECORD* rec, const std::string& sender) {
  JobEnvironment* env = &job->env;
  JobInfo* info = &job->info;
  std::lock_guard<std::mutex> l(env->derived_lock);
  std::shared_ptr<JobNetRun> run = job->net.run;
  if (!run || run->boxes.empty()) return;
  const auto* d = reinterpret_cast<const common::TvCtlDerivedRecord*>(rec);
  const bool recovery = (d->JobBoxId & common::kJobBoxIdRecovery) != 0;
  int i = jobnet::FindBoxIndex(run->def, d->JobBoxId & common::kJobBoxIdBoxMask);
  if (i < 0) {
    TvTrace(kTraceBox, "[%ld]不明ジョブボックス通知(ID:%08lx)", static_cast<long>(info->job_no),
            static_cast<unsigned long>(d->JobBoxId));
    return;
  }
  BoxRun& b = run->boxes[static_cast<std::size_t>(i)];
  BoxJobRun& j = recovery ? b.rec : b.job;
  switch (rec->Type) {
    case common::kCtlDerivedStarted: {
      const auto* s = reinterpret_cast<const common::TvCtlStartedRecord*>(rec);
      if (s->StartKind != 0) return;
      if (!recovery && In(j.state, {kBoxWaiting, kBoxSubmitted, kBoxRetry}) &&
          In(j.notice, {0, kNoticeRetry, kNoticeInfo})) {
        j.notice = kNoticeStarted;
        run->notices_pending = true;
        j.machine = sender;
      } else if (recovery && In(j.state, {0, kBoxSubmitted, kBoxRetry})) {
        j.notice = kNoticeStarted;
        run->notices_pending = true;
        j.machine = sender;
      }
      return;  // a start wakes nobody
    }
    case common::kCtlDerivedFinished: {
      const auto* f = reinterpret_cast<const common::TvCtlFinishedRecord*>(rec);
      DWORD state = f->EndKind == 1 ? kNoticeEnded : f->EndKind == 2 ? kNoticeKilled : kNoticeStartError;
      if (!recovery) {
        if (In(j.state,
               {kBoxWaiting, kBoxSubmitted, kBoxRunning, kBoxRunning7, kBoxRecovery, kBoxRetry, kBoxRunning17}) &&
            In(j.notice, {0, kNoticeStarted, kNoticeRetry, kNoticeInfo})) {
          run->notices_pending = true;
          j.notice_exit = f->EndCode;
          j.notice = state;
          std::memcpy(j.notice_figures, f->Figures, sizeof j.notice_figures);
          j.machine = sender;
          if (ActiveJobState(info->state) && !run->kill_all_sent) info->end_code = f->EndCode;
        }
      } else {
        if (In(j.state, {0, kBoxSubmitted, kBoxRunning, kBoxRetry})) {
          j.notice_exit = f->EndCode;
          b.job.state = kBoxNormal;
          j.notice = state;
          std::memcpy(j.notice_figures, f->Figures, sizeof j.notice_figures);
          run->notices_pending = true;
        }
        j.machine = sender;
      }
      std::string out(f->StdoutFile, ::strnlen(f->StdoutFile, sizeof f->StdoutFile));
      if (!out.empty()) {
        run->notices_pending = true;
        b.stdout_file = out;
      }
      break;
    }
    case common::kCtlDerivedInfo: {
      const auto* n = reinterpret_cast<const common::TvCtlInfoRecord*>(rec);
      if (!recovery && In(j.state, {kBoxWaiting, kBoxSubmitted, kBoxRunning, kBoxRunning7, kBoxRecovery, kBoxRetry,
                                    kBoxRunning17})) {
        // Running values never take the place of a start, end or retry the
        // net has still to take: a start takes them with it, an end or a
        // retry brings its own.
        if (In(j.notice, {0, kNoticeInfo})) {
          run->notices_pending = true;
          j.notice = kNoticeInfo;
          std::memcpy(j.notice_figures, n->Figures, sizeof j.notice_figures);
          j.machine = sender;
        } else if (j.notice == kNoticeStarted) {
          std::memcpy(j.notice_figures, n->Figures, sizeof j.notice_figures);
        }
      } else if (recovery) {
        if (In(j.state, {kBoxRunning, kBoxRetry})) std::memcpy(j.notice_figures, n->Figures, sizeof j.notice_figures);
        j.machine = sender;
      }
      break;
    }
    case common::kCtlDerivedRetrying:
      if (!recovery &&
          In(j.state, {kBoxWaiting, kBoxSubmitted, kBoxRunning, kBoxRunning7, kBoxRecovery, kBoxRunning17})) {
        if (In(j.notice, {0, kNoticeInfo})) {
          j.notice = kNoticeRetry;
          run->notices_pending = true;
        }
        j.machine = sender;
      } else if (recovery) {
        if (In(j.state, {0, kBoxSubmitted})) {
          b.job.state = kBoxNormal;
          j.state = kBoxRetry;
        }
        j.machine = sender;
      }
      break;
    default: return;
  }
  if (env->derived_event) env->derived_event.Set();
}

}  // namespace runner
