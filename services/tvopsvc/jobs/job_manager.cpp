/*
 * Carries jobs from start request to end: it starts and controls them through the engine or a
 * message to another machine, and turns the engine's notices into changes of the running-job list,
 * the job log and the queues. Notices from pipes and other machines become log records in one
 * queue. A single thread applies them in groups, commits the log once per group, and then answers
 * the senders and runs the steps that had to wait for the commit. A running machine forwards its
 * records to the server; those that fail are logged as unsent for the sender thread to deliver.
 */
#include "services/tvopsvc/jobs/job_manager.h"

#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/text/text.h"
#include "services/tvopsvc/jobs/format.h"
#include "services/tvopsvc/jobs/log_db.h"
#include "services/tvopsvc/queues/queue_file.h"
#include "services/tvopsvc/queues/queue_manager.h"
#include "services/tvopsvc/service/trace_unit.h"

namespace opsvc {
namespace {

using namespace common;

// Copied byte by byte because the offset need not be aligned. There is no bounds check, so the
// caller must have tested the message size first.
DWORD Word(const BYTE* m, std::size_t off) {
  DWORD v;
  std::memcpy(&v, m + off, 4);
  return v;
}
void PutWord(BYTE* m, std::size_t off, DWORD v) { std::memcpy(m + off, &v, 4); }
// The notice record of type T at the start of m (which holds at least
// sizeof T bytes), copied out whatever m's alignment.
template <typename T>
T NoticeAs(const BYTE* m) {
  // The buffer passed in must be a full kStatusMessageMaxRead long; this check then keeps the copy
  // inside it. ConvertNotice makes such a buffer, padded with zeros.
  static_assert(sizeof(T) <= kStatusMessageMaxRead);
  T t;
  std::memcpy(&t, m, sizeof t);
  return t;
}

// Copies a text up to its NUL, never more than the field holds.
template <std::size_t N>
void CopyText(char (&dst)[N], const void* src, std::size_t src_width) {
  // src_width bounds the read for a source field that has no NUL. For a 5-byte target, ABCDEFG is
  // stored as ABCD and a NUL.
  const char* s = static_cast<const char*>(src);
  std::size_t n = 0;
  while (n < src_width && n < N - 1 && s[n] != '\0') ++n;
  std::memcpy(dst, s, n);
  // The rest is zeroed, so no part of a longer earlier text stays behind the new one in a record
  // that goes to disk or to another machine.
  std::memset(dst + n, 0, N - n);
}
template <std::size_t N>
void CopyText(char (&dst)[N], const char* s) {
  // A null source gives an empty field. StartJob counts on this when it has no machine or parent
  // machine to name.
  CopyText(dst, s ? s : "", s ? std::strlen(s) : 0);
}

// For the traces alone; a mode without a text here still goes to the engine by its number.
const char* ModeName(DWORD mode) {
  switch (mode) {
    case 0: return "強制終了";
    case 1: return "一時停止";
    case 2: return "再開";
    case 3: return "電源断強制終了";
    case 4: return "経過時間タイムアウト強制終了";
    case 5: return "停止";
    case 64: return "コード指定強制終了";
    default: return "不明(?)";
  }
}

// Kind 16 is the first entry and kind 33 the last, so 18 names are needed in the order of the
// numbers. A new kind needs both its name and a higher bound.
const char* KindName(DWORD kind) {
  static const char* const kNames[] = {"TAVO_MAILID_CREATE",    "TAVO_MAILID_FINISH",      "TAVO_MAILID_TERM",
                                       "TAVO_MAILID_ERROR",     "TAVO_MAILID_EVENT",       "TAVO_MAILID_PAUSE",
                                       "TAVO_MAILID_RESTART",   "TAVO_MAILID_PERF",        "TAVO_MAILID_RECEIVE",
                                       "TAVO_MAILID_CRIANT",    "TAVO_MAILID_RETRY",       "TAVO_MAILID_CONDITION",
                                       "TAVO_MAILID_EXCLUSIVE", "TAVO_MAILID_CREATERETRY", "TAVO_MAILID_RUNNING",
                                       "TAVO_MAILID_STOP",      "TAVO_MAILID_STOPPING",    "TAVO_MAILID_LOOPCOUNT"};
  if (kind < 16 || kind > 33) return nullptr;
  return kNames[kind - 16];
}

// An unknown job (127) or a failed start does not count as ended, so an unknown job can still take
// its real end.
bool Ended(DWORD status) { return status == kJobStatusFinished || status == kJobStatusTerminated; }

// While a thread holds the status processor's wake-up: whether a notice it
// queued still owes one.
thread_local bool t_hold_wake = false;
thread_local bool t_wake_owed = false;
// The status-pipe connection whose notices this thread dispatches are
// answered after their commit (0: at once).
thread_local std::uint64_t t_answer_to = 0;
// This thread's pipe notices are answered by DoDispatch once durable.
thread_local bool t_answer_durable = false;

// Keeps a null or empty machine name out of the %s of a trace line.
const char* OrStar(const char* m) { return (m && *m) ? m : "*"; }

}  // namespace

JobManager::JobManager(ServiceLinks& links, JobEngine& engine, JobLog& log)
    : links_(links), engine_(engine), log_(log) {}

// The threads use the members of this object, so they must be joined before those members go.
JobManager::~JobManager() { Stop(); }

DWORD JobManager::Start() {
  // The joinable tests here and below make a second call harmless: a thread already running is not
  // started again.
  if (links_.IsRunningMachine() && !sender_.joinable()) {
    links_.ServiceLog("START LOG SENDER");
    {
      std::lock_guard g(sender_lock_);
      // Set before the thread exists, so its first pass runs at once and picks up records an
      // earlier run left unsent.
      sender_wake_ = true;
    }
    sender_ = std::jthread([this](std::stop_token st) { LogInfoNotify(st); });
  }
  if (!processor_.joinable()) {
    links_.ServiceLog("START JOB STATUS PROCESSOR");
    {
      std::lock_guard g(queue_lock_);
      // Set before the thread starts, because DispatchRemote turns notices away while it is false.
      processing_ = true;
    }
    processor_ = std::jthread([this](std::stop_token st) { StatusProcessor(st); });
  }
  // A running machine restores no queue files: nothing to wait for.
  if (links_.IsRunningMachine()) OpenRemoteNotices();
  return 0;
}

// The release pairs with the acquire in DispatchRemote: a thread that sees the flag set also sees
// the job list as the restore left it.
void JobManager::OpenRemoteNotices() { remote_open_.store(true, std::memory_order_release); }

// The status processor is stopped last and leaves only when its queue is empty, so notices already
// queued are still applied. The joinable tests let the destructor call this again after an
// explicit stop.
DWORD JobManager::Stop() {
  StopAdopted();
  if (notice_sender_.joinable()) {
    notice_sender_.request_stop();
    notice_cv_.notify_all();
    notice_sender_.join();
  }
  if (sender_.joinable()) {
    links_.ServiceLog("STOP LOG SENDER");
    sender_.request_stop();
    sender_cv_.notify_all();
    sender_.join();
  }
  if (processor_.joinable()) {
    links_.ServiceLog("STOP JOB STATUS PROCESSOR");
    // This ends the wait for new notices, not the work: the join lasts until the notices still
    // queued have been applied.
    processor_.request_stop();
    queue_cv_.notify_all();
    processor_.join();
  }
  return 0;
}

// Notices already moved into the processor's current group are no longer counted.
std::size_t JobManager::PendingNotices() {
  std::lock_guard g(queue_lock_);
  return queue_.size();
}

// ---------------------------------------------------------------- the pipe

void JobManager::SetAnswerSink(AnswerSink sink) {
  // The processor calls the sink under this lock, so once this returns, a sink that was replaced
  // is neither running nor called again.
  std::lock_guard g(answer_lock_);
  answer_sink_ = std::move(sink);
}

// Holds for the calling thread until it is set again; 0 goes back to answering at once.
void JobManager::AnswerLater(std::uint64_t connection) { t_answer_to = connection; }

// Also set per thread. If AnswerLater named a connection as well, that takes precedence in
// ConvertNotice.
void JobManager::AnswerOnceDurable(bool on) { t_answer_durable = on; }

// Must be paired with ReleaseProcessorWake on the same thread, or a queued notice may lie there
// unseen. It does not go together with AnswerOnceDurable, whose wait inside DoDispatch needs the
// processor awake.
void JobManager::HoldProcessorWake() { t_hold_wake = true; }

void JobManager::ReleaseProcessorWake() {
  t_hold_wake = false;
  // One wake-up is enough for any number of notices queued meanwhile, since the processor goes on
  // until the queue is empty.
  if (t_wake_owed) {
    t_wake_owed = false;
    queue_cv_.notify_one();
  }
}

// Handles one message. A read error is the one result passed on; what DoDispatch returns is
// dropped, because a sender learns the outcome from the acknowledgement or its absence.
DWORD JobManager::OnRequest(platform::NamedPipe& pipe) {
  BYTE buffer[kStatusMessageMaxRead] = {};
  DWORD read = 0;
  DWORD r = pipe.Read(buffer, sizeof buffer, &read);
  if (r != 0) return r;
  DoDispatch(buffer, read, &pipe);
  return 0;
}

// Common entry for pipe messages and, with a null pipe, for messages from DispatchRemote and
// DispatchRecord. Control and server requests are carried out at once on the calling thread;
// everything else is taken as a notice and queued. A pipe notice is packed and goes through
// ConvertNotice, while one without a pipe must bring a whole log record after its code.
DWORD JobManager::DoDispatch(BYTE* message, DWORD size, platform::NamedPipe* pipe) {
  if (size < 4) return kErrBadArgument;
  DWORD code = Word(message, 0);

  if (pipe) {
    // Only the service account (the engines of this and the other
    // machines) may send requests and job notices; a job's own process may
    // send the event-wait notices of its own job.
    platform::PipeClientInfo peer;
    // Root and the service's own effective user pass. A client that cannot be identified is
    // treated like any other user.
    bool trusted = pipe->GetClient(&peer) == 0 && (peer.uid == 0 || peer.uid == ::geteuid());
    if (!trusted) {
      bool own_event = false;
      if ((code == TAVO_MAILID_EVENT || code == TAVO_MAILID_RECEIVE) && size >= 8) {
        tagTAV_LOGINFO rec{};
        // The word after the code is the job number. The job must be in the running list, and its
        // user must be the sender, compared without case.
        own_event =
            Find(Word(message, 4), &rec) != nullptr && platform::EqualsNoCase(FieldText(rec.UserName), peer.user);
      }
      if (!own_event) {
        Trace(Fmt("[JobManager] 権限のない送信者の通知を拒否(uid=%u, code=0x%08x)", static_cast<unsigned>(peer.uid),
                  code));
        return platform::ERROR_ACCESS_DENIED;
      }
    }
  }

  if ((code >= kSvcReqParameterUpdate && code <= kSvcReqJobResume) || code == kSvcReqJobControl)
    return HandleControlRequest(message, size);
  if (code >= kSvcReqUnsentRecord && code <= kSvcReqJobStartReply) return HandleServerRequest(message, size);

  auto elem = std::make_unique<MessageElem>();
  elem->kind = code;
  if (pipe) {
    // Notices come on several pipe instances at once. Acknowledging one and
    // queueing it are one step, so the status processor takes them in the
    // order they were acknowledged: a job's next notice, sent only after
    // the answer to the one before, never overtakes it.
    std::shared_ptr<NoticeCommit> commit;
    // Copied out of the element, which belongs to the queue after the push and may be processed
    // and destroyed before the answer is written.
    TvStatusAck ack{};
    {
      // ConvertNotice may write to the pipe. Just this lock is held for that; the queue's own lock
      // is taken for the push alone, so a slow client does not hold up the status processor.
      std::lock_guard order(order_lock_);
      if (ConvertNotice(message, size, elem.get(), pipe) == 0) return 0;
      commit = elem->commit;  // answered here once durable
      ack = elem->ack;
      {
        std::lock_guard g(queue_lock_);
        queue_.push_back(std::move(elem));
      }
    }
    if (t_hold_wake) {
      t_wake_owed = true;  // woken once, when the hold ends
    } else {
      queue_cv_.notify_one();
    }
    // Waited for outside both locks, so other connections can queue their notices meanwhile and
    // share the same commit.
    if (commit) {
      // Not durable: the connection goes, and the engine sends it again.
      if (!commit->WaitDurable()) pipe->Close();
      else AckNotice(pipe, ack.Kind, ack.JobNo);
    }
    return 0;
  } else if (!TakeRecord(elem.get(), message, size)) {
    return kErrBadArgument;
  }
  {
    std::lock_guard g(queue_lock_);
    queue_.push_back(std::move(elem));
  }
  // Without a pipe, 0 means that the notice is queued, not that it has been applied.
  queue_cv_.notify_one();
  return 0;
}

// For messages that carry a whole log record after the code word. A shorter one is refused; bytes
// beyond the record are ignored.
bool JobManager::TakeRecord(MessageElem* elem, const BYTE* message, DWORD size) {
  if (size < 4 + kJobRecordSize) {
    links_.ServiceLog(Fmt("不完全な通知を破棄しました (ID=0x%08x, size=%u)", elem->kind, size));
    return false;
  }
  std::memcpy(&elem->record, message + 4, kJobRecordSize);
  // The record came as raw bytes, so its texts are terminated before anything reads them as
  // strings.
  JobLog::Mend(&elem->record);
  // Such a message has no field that says the job goes unwatched, so it is taken as watched.
  elem->monitored = 1;
  return true;
}

// 0 is undecided, 1 durable, 2 lost, and the first decision stands. So the 2 that a destroyed
// MessageElem sets does not undo the 1 of a group that was committed.
void JobManager::NoticeCommit::Set(int s) {
  {
    std::lock_guard g(lock);
    if (state != 0) return;
    state = s;
  }
  cv.notify_all();
}

// Cannot wait for ever once the element is let go: either the group's commit decides, or the
// destructor of MessageElem does.
bool JobManager::NoticeCommit::WaitDurable() {
  std::unique_lock g(lock);
  cv.wait(g, [this] { return state != 0; });
  return state == 1;
}

JobManager::MessageElem::~MessageElem() {
  if (commit) commit->Set(2);  // gone without its commit (if it had none yet)
}

// Takes messages sent by other machines. For a queued notice, 0 means its group is committed, so
// the sender may forget it; kErrComm means keep it and send it again. A start query is answered
// inside the message itself.
DWORD JobManager::DispatchRemote(BYTE* message, DWORD size) {
  if (size < 4) return kErrBadArgument;
  DWORD code = Word(message, 0);
  if ((code >= kSvcReqParameterUpdate && code <= kSvcReqJobResume) || code == kSvcReqJobControl ||
      code == kSvcReqJobStart || code == kSvcReqJobStartReply)
    return DoDispatch(message, size, nullptr);
  if (code == kSvcReqJobStartQuery) {
    if (size < sizeof(TvSvcJobStartQuery) || !links_.IsRunningMachine()) return kErrBadArgument;
    const DWORD job = Word(message, 4), submitted = Word(message, 8);
    const DWORD answer = Ledger().Ask(job, submitted);
    Trace(Fmt("[ServerManager] ジョブ開始の到着確認(jobno=%u, answer=%u)", job, answer));
    // The answer goes into the fourth word of the query, after the code, job number and submit
    // time. AskStart reads it back from the same place.
    PutWord(message, 12, answer);
    return 0;
  }
  // Before the restore has taken back the jobs running on other machines a
  // job's end would find no job here and be answered as done, and the
  // restore would then bring the job back as running for good: the sender
  // is told to keep the notice and send it again.
  if (!remote_open_.load(std::memory_order_acquire)) {
    Trace(Fmt("[JobManager] キュー復元前のため稼働マシンの通知を拒否(code=0x%08x, jobno=%u)", code,
              size >= 4 + kJobRecordSize ? Word(message, 4 + offsetof(tagTAV_LOGINFO, JobNo)) : 0u));
    return kErrComm;
  }
  // An unsent record is processed at once, its log writes each synced.
  if (code == kSvcReqUnsentRecord) return HandleServerRequest(message, size);
  auto elem = std::make_unique<MessageElem>();
  elem->kind = code;
  if (!TakeRecord(elem.get(), message, size)) return kErrBadArgument;
  // Shared with the queued element, which the processor destroys after its group, while this
  // thread may still be waiting on it.
  auto commit = std::make_shared<NoticeCommit>();
  elem->commit = commit;
  {
    std::lock_guard g(queue_lock_);
    // The processor clears this flag under the same lock, after it has found the queue empty. So
    // no notice can slip in behind its exit and leave the sender waiting for a commit that will
    // not come.
    if (!processing_) {
      Trace(Fmt("[JobManager] 状態処理停止中のため稼働マシンの通知を拒否(code=0x%08x, jobno=%u)", code,
                elem->record.JobNo));
      elem->commit.reset();
      return kErrComm;
    }
    queue_.push_back(std::move(elem));
  }
  queue_cv_.notify_one();
  // Answered once the group that holds it is committed to the job log.
  return commit->WaitDurable() ? 0 : kErrComm;
}

// The answer repeats the notice's kind and job number. If it cannot be written in full, the pipe
// is closed and false keeps the notice out of the queue, so that taking it twice is avoided when
// the engine sends it again.
bool JobManager::AckNotice(platform::NamedPipe* pipe, DWORD kind, DWORD job_no) {
  if (!pipe) return true;
  TvStatusAck ack{kind, job_no};
  DWORD written = 0;
  if (pipe->Write(&ack, sizeof ack, &written) != 0 || written != sizeof ack) {
    pipe->Close();
    return false;
  }
  return true;
}

// Unpacks a pipe notice into the element's record by its kind, then answers it in one of three
// ways: later through the answer sink, later in DoDispatch, or here at once. Fields the notice
// does not carry stay zero, and the processing methods must not take them for values. 1 means
// queue it; 0 means drop it unanswered.
DWORD JobManager::ConvertNotice(const BYTE* message, DWORD size, MessageElem* elem, platform::NamedPipe* pipe) {
  BYTE m[kStatusMessageMaxRead] = {};
  // Padded with zeros to the full read size, so a message shorter than its notice type reads as
  // zeros there.
  std::memcpy(m, message, std::min<std::size_t>(size, sizeof m));
  tagTAV_LOGINFO& r = elem->record;
  std::memset(&r, 0, sizeof r);
  DWORD kind = elem->kind;
  DWORD job = 0;
  switch (kind) {
    case TAVO_MAILID_CREATE:
    case TAVO_MAILID_ERROR:
    case TAVO_MAILID_CRIANT: {
      // The create and error notices have to be decoded first; the third kind of this group is
      // read as it came.
      if (kind != TAVO_MAILID_CRIANT) {
        auto* msg = reinterpret_cast<TvStatusJobBlockMessage*>(m);
        if (!DecodeJobBlockMessage(msg, std::min<std::size_t>(size, kJobBlockMessageSize))) {
          Trace(Fmt("[JobManager] 通知の展開に失敗 (ID=%u)", kind));
          return 0;  // not acknowledged: the engine sends it again
        }
      }
      const STATUS_MESSAGE_BLOCK b = NoticeAs<TvStatusJobBlockMessage>(m).Block;
      r.JobFlags = b.Flags;
      r.BoxNo = b.BoxNo;
      r.JobNetRevision = b.JobNetRevision;
      r.HasChildren = b.HasChildren;
      r.JobNo = b.JobNo;
      r.RootJobNo = b.RootJobNo;
      r.ParentJobNo = b.ParentJobNo;
      r.ExitCode = b.ExitCode;
      // Some fields change their names on the way: EndKind becomes Status, RootJobPid becomes
      // LinkId and StatusValue becomes EarlierJobNo.
      r.Status = b.EndKind;
      r.Priority = b.Priority;
      r.LinkId = b.RootJobPid;
      r.NoQueue = b.NoQueue;
      r.EarlierJobNo = b.StatusValue;
      r.MinWorkingSet = b.MinMemory;
      r.MaxWorkingSet = b.MaxMemory;
      r.RepeatInterval = b.RepeatInterval;
      r.RepeatLimit = b.RepeatLimit;
      r.TimeLimit = b.TimeLimit;
      r.StartMethod = b.StartMethod;
      r.RepeatEndTime = b.RepeatEndTime;
      r.StartTime = b.StartTime;
      r.EndTime = b.EndTime;
      CopyText(r.EventId, b.EventId, sizeof b.EventId);
      CopyText(r.UserName, b.UserName, sizeof b.UserName);
      CopyText(r.SubmitMachine, b.MachineName, sizeof b.MachineName);
      CopyText(r.QueueName, b.QueueName, sizeof b.QueueName);
      CopyText(r.ExecMachine, b.ExecMachine, sizeof b.ExecMachine);
      CopyText(r.BusinessName, b.BusinessName, sizeof b.BusinessName);
      CopyText(r.Command, b.Command, sizeof b.Command);
      CopyText(r.Parameters, b.Parameters, sizeof b.Parameters);
      CopyText(r.WorkFolder, b.WorkFolder, sizeof b.WorkFolder);
      CopyText(r.OutputFile, b.OutputFile, sizeof b.OutputFile);
      // Worked out from the filled record, so it has to follow the copying. It must not stay 0,
      // since the walks over the log take a record of size 0 for an empty slot.
      r.RecordSize = JobRecordSizeOf(r);
      // The notice says not watched, the element says watched, hence the reversal here and in the
      // cases below.
      elem->monitored = b.NoWatch == 0 ? 1 : 0;
      job = r.JobNo;
      // A job of the outside job environment while its watch is off: the
      // notice is still taken (dropping it unacknowledged would leave the
      // job without a log record and its queue entry for ever).
      if (kind != TAVO_MAILID_CRIANT && r.LinkId != 0 && !links_.DrOka())
        Trace(
            Fmt("[JobManager] DR-OKA連携なしでLinkId付きの通知 (ID=%u, jobno=%u, LinkId=%u)", kind, r.JobNo, r.LinkId));
      break;
    }
    case TAVO_MAILID_FINISH:
    case TAVO_MAILID_TERM: {
      // Six values and the watch flag are all that an end notice brings; FinishJobProc joins them
      // to the job's running record, which has the names and times.
      const auto e = NoticeAs<TvStatusEndMessage>(m);
      r.JobNo = e.JobNo;
      r.ExitCode = e.ExitCode;
      r.Status = e.EndKind;
      r.RepeatCount = e.RepeatCount;
      r.NoQueue = e.NoQueue;
      r.HasChildren = e.HasChildren;
      elem->monitored = e.NoWatch == 0 ? 1 : 0;
      job = r.JobNo;
      break;
    }
    case TAVO_MAILID_EVENT:
    case TAVO_MAILID_RECEIVE: {
      const auto e = NoticeAs<TvEventWaitMessage>(m);
      r.JobNo = e.JobNo;
      r.Status = e.State;
      CopyText(r.EventId, e.EventId, sizeof e.EventId);
      // Not a watched notice: the running job's record in the list and
      // its queue entry take the state, the job log is left as the job's
      // watched notices wrote it (an unknown job's logged record would
      // otherwise take this notice's zero exit code and counts).
      elem->monitored = 0;
      // Leaves before the answering step below, so these two kinds are not acknowledged.
      return 1;
    }
    case TAVO_MAILID_PAUSE:
    case TAVO_MAILID_RESTART:
    case TAVO_MAILID_RETRY:
    case TAVO_MAILID_EXCLUSIVE:
    case TAVO_MAILID_CREATERETRY:
    case TAVO_MAILID_RUNNING:
    case TAVO_MAILID_STOP:
    case TAVO_MAILID_STOPPING: {
      // These eight kinds share one short form: job number, new state and watch flag.
      const auto n = NoticeAs<TvStatusShortMessage>(m);
      r.JobNo = n.JobNo;
      r.Status = n.State;
      elem->monitored = n.NoWatch == 0 ? 1 : 0;
      job = r.JobNo;
      break;
    }
    case TAVO_MAILID_PERF: {
      // Status stays 0 here, which does no harm because PerfJobProc copies the figures and nothing
      // else.
      const auto f = NoticeAs<TvStatusPerfMessage>(m);
      r.JobNo = f.JobNo;
      r.ElapsedTime = f.ElapsedTime;
      r.EndTime = f.EndTime;
      r.MinWorkingSet = f.MinMemory;
      r.MaxWorkingSet = f.MaxMemory;
      r.UserTime = f.UserTime;
      r.KernelTime = f.KernelTime;
      r.TotalTime = f.TotalTime;
      r.KernelPercent = f.Share1;
      r.UserPercent = f.Share2;
      elem->monitored = f.NoWatch == 0 ? 1 : 0;
      job = r.JobNo;
      break;
    }
    case TAVO_MAILID_CONDITION: {
      const auto c = NoticeAs<TvStatusConditionMessage>(m);
      r.JobNo = c.JobNo;
      r.ConditionResult = c.BranchSummary;
      r.ConditionCode = c.DivergeCount;
      std::memcpy(r.ConditionText1, c.BranchResult, sizeof c.BranchResult);
      std::memcpy(r.ConditionText2, c.BranchEvaluated, sizeof c.BranchEvaluated);
      elem->monitored = c.NoWatch == 0 ? 1 : 0;
      job = r.JobNo;
      break;
    }
    case TAVO_MAILID_LOOPCOUNT: {
      // This notice and the condition notice have no state, so Status stays 0. InfoJobProc must
      // leave the job's status alone for both kinds, or they would reset it.
      const auto l = NoticeAs<TvStatusLoopCountMessage>(m);
      r.JobNo = l.JobNo;
      r.RepeatCount = l.RepeatCount;
      elem->monitored = l.NoWatch == 0 ? 1 : 0;
      job = r.JobNo;
      break;
    }
    // Such a kind gets no acknowledgement, and ProcessNotice does no more than trace it.
    default: return 1;  // queued with an empty record
  }
  // A connection named by AnswerLater goes first, then the thread's wish for a durable answer.
  // Otherwise the notice is acknowledged before it is queued, and a failed acknowledgement drops
  // it.
  if (t_answer_to != 0) {
    // Answered by the status processor once the record is durable.
    elem->answer_to = t_answer_to;
    elem->ack = TvStatusAck{kind, job};
  } else if (t_answer_durable) {
    // Answered by DoDispatch once the record is durable.
    elem->commit = std::make_shared<NoticeCommit>();
    elem->ack = TvStatusAck{kind, job};
  } else if (!AckNotice(pipe, kind, job)) {
    return 0;
  }
  // These kinds bring the job's flags, names and times with them, so they can be reported straight
  // away without the running list.
  if (kind == TAVO_MAILID_CREATE || kind == TAVO_MAILID_ERROR || kind == TAVO_MAILID_CRIANT) {
    SendJobEndMessage(kind, r.JobFlags, r.JobNo, r.StartTime, r.BusinessName, r.UserName, r.SubmitMachine, r.ExitCode);
  } else if (kind == TAVO_MAILID_FINISH || kind == TAVO_MAILID_TERM) {
    // An end is reported from the job's running record, which its start
    // notice makes once the status processor takes that up; a quick job's
    // end can be received before. So the status processor reports it, just
    // before it takes the end up.
    elem->report_end = true;
  }
  return 1;
}

namespace {
// The status processor's open group: the steps that must follow the
// durability of the group's log records, in the order of their notices.
thread_local std::vector<std::function<void()>>* t_after_commit = nullptr;
// While the group's steps run: the ended jobs whose waiters are woken once
// the group's files are removed.
thread_local std::vector<tagTAV_LOGINFO>* t_wake_after = nullptr;
// The jobs of the open group whose running counts were given back early.
thread_local std::set<DWORD>* t_released = nullptr;

// While a group's steps run, the record is set aside and its waiters are called after the group's
// files are gone. On any other path they are called at once.
void WakeWaiters(ServiceLinks& links, const tagTAV_LOGINFO& record) {
  if (t_wake_after != nullptr) {
    t_wake_after->push_back(record);
  } else {
    links.NotifyJobWaiters(record);
  }
}

// Removes the files of the status processor's groups and then wakes their
// ended jobs' waiters, on a thread of its own, so that the next group's
// notices are taken up meanwhile (on the processor's own thread when none
// wait and nothing before is unfinished). Everything handed to it is done
// before it is destroyed.
class GroupFinisher {
 public:
  explicit GroupFinisher(ServiceLinks& links) : links_(links) {
    try {
      // Started in the body, when the lock, the condition and the lists that Run uses have all
      // been constructed.
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // Without a thread of its own every group is finished at once.
    }
  }
  ~GroupFinisher() {
    {
      // Set under the lock, or Run could test the flag, miss the change and then sleep through the
      // one notification.
      std::lock_guard g(mu_);
      done_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // `notices_wait`: whether notices wait for the caller's next group.
  void Hand(PendingRemovals removals, std::vector<tagTAV_LOGINFO> wake, bool notices_wait) {
    // A group without ended jobs (starts, figures, states) leaves nothing
    // to finish: its thread is not woken for it.
    if (removals.empty() && wake.empty()) return;
    if (!thread_.joinable()) {
      Finish(removals, wake);
      return;
    }
    {
      std::lock_guard g(mu_);
      // With no notice waiting and every group before this one finished,
      // the caller has nothing to take up meanwhile: it finishes the group
      // itself rather than wake the thread for it.
      if (!notices_wait && !busy_ && removals_.empty() && wake_.empty()) {
        // Claimed under the lock, to show that a group is under way on the caller's own thread.
        busy_ = true;
      } else {
        removals_.Append(std::move(removals));
        for (auto& r : wake) wake_.push_back(r);
        // Both are emptied after the move, since the test below tells by their emptiness that the
        // group was handed over and need not be finished here.
        removals = PendingRemovals();
        wake.clear();
      }
    }
    if (removals.empty() && wake.empty()) {
      cv_.notify_one();
      return;
    }
    // Run without the lock, as removing files and calling waiters may take long.
    Finish(removals, wake);
    std::lock_guard g(mu_);
    busy_ = false;
  }

 private:
  void Run() {
    std::unique_lock g(mu_);
    for (;;) {
      cv_.wait(g, [this] { return done_ || !removals_.empty() || !wake_.empty(); });
      // With done_ set and work still there, the loop goes on; the thread ends when nothing is
      // left.
      if (removals_.empty() && wake_.empty()) return;  // done and drained
      // Every group handed so far goes in one round: their removals side
      // by side, then their waiters in the groups' order.
      PendingRemovals removals = std::move(removals_);
      // A moved-from object need not be empty, and the wait above relies on it being so.
      removals_ = PendingRemovals();
      std::vector<tagTAV_LOGINFO> wake;
      wake.swap(wake_);
      // Stays set while the lock is released, so that Hand appends the next group instead of
      // finishing it alongside, which could wake waiters out of order.
      busy_ = true;
      g.unlock();
      Finish(removals, wake);
      g.lock();
      busy_ = false;
    }
  }

  void Finish(PendingRemovals& removals, const std::vector<tagTAV_LOGINFO>& wake) {
    removals.Run();
    for (const auto& r : wake) links_.NotifyJobWaiters(r);
  }

  ServiceLinks& links_;
  // Guards done_, busy_, removals_ and wake_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool busy_ = false;  // groups under way, on the thread or the caller's
  PendingRemovals removals_;
  std::vector<tagTAV_LOGINFO> wake_;
  std::thread thread_;
};
}  // namespace

// Puts a step off until the group's log records are committed, or runs it at once outside a group.
// A deferred step runs after its caller has returned, so it must hold copies of what it uses and
// no references to the caller's variables.
void JobManager::AfterCommit(std::function<void()> step) {
  if (t_after_commit != nullptr) {
    t_after_commit->push_back(std::move(step));
  } else {
    step();
  }
}

// The one thread that applies queued notices. Each round takes a group from the queue, applies it
// between BeginGroup and CommitGroup, answers the senders, runs the deferred steps, and hands file
// removal and waking to the finisher. The vectors are emptied at the end of a round and used
// again.
void JobManager::StatusProcessor(std::stop_token stop) {
  std::vector<std::unique_ptr<MessageElem>> batch;
  std::vector<std::function<void()>> after;
  std::vector<tagTAV_LOGINFO> wake;
  std::set<DWORD> released;
  // Declared after what it may still use; drained before the processor
  // returns, so that no ended job's files outlive a stop.
  GroupFinisher finisher(links_);
  for (;;) {
    {
      std::unique_lock g(queue_lock_);
      queue_cv_.wait(g, stop, [this] { return !queue_.empty(); });
      if (queue_.empty()) {  // stop requested, every notice taken up
        // Cleared under the queue's lock in the same step that finds the queue empty, so
        // DispatchRemote either queues before this or is refused.
        processing_ = false;
        return;
      }
      // The limit bounds how long the first sender of a group waits for its answer while others
      // keep coming.
      while (!queue_.empty() && batch.size() < kNoticeGroupMax) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    // The notices waiting are applied together: their log records are
    // written one by one and made durable by one sync, and what follows
    // a record (the queues, the job's process records, the waiters) is
    // done after that sync, in the notices' order.
    TraceUnit trace_unit;  // the group's lines look at the trace settings once
    log_.file().BeginGroup();
    // Set for the applying of the notices alone. With these pointers null, AfterCommit and
    // ReleaseRunningCountsEarly behave as they do outside a group.
    t_after_commit = &after;
    t_released = &released;
    for (auto& elem : batch) {
      // Has to come before ProcessNotice, because FinishJobProc takes the running record, which
      // the report is made from, off the list.
      if (elem->report_end)
        SendJobEndMessage(elem->kind, 0, elem->record.JobNo, 0, nullptr, nullptr, nullptr, elem->record.ExitCode);
      ProcessNotice(elem->kind, &elem->record, elem->monitored);
    }
    t_released = nullptr;
    t_after_commit = nullptr;
    released.clear();
    DWORD r = log_.file().CommitGroup();
    if (r != 0) log_.NoteCommit(r);
    // Remote senders are answered now that their notices are durable (or
    // told to send them again when they are not).
    for (auto& elem : batch) {
      // A thread in WaitDurable goes on from here, in DoDispatch or in DispatchRemote.
      if (elem->commit) elem->commit->Set(r == 0 ? 1 : 2);
      if (elem->answer_to != 0) {
        // Under the lock, so that a sink taken away is no longer called.
        std::lock_guard g(answer_lock_);
        if (answer_sink_) answer_sink_(elem->answer_to, elem->ack, r == 0);
      }
    }
    {
      // The group's queue and process-record files are removed together
      // after its steps (several at once, on the finisher's thread while
      // the next group is taken up, or here when no notice waits), and only
      // then are the waiters of its ended jobs woken: a client that saw its
      // job end never finds the job's files still there.
      RemovalBatch removals;
      t_wake_after = &wake;
      for (auto& step : after) step();
      t_wake_after = nullptr;
      bool notices_wait;
      {
        std::lock_guard g(queue_lock_);
        // Just a hint for the finisher: a notice that comes right after this look costs some time
        // but no correctness.
        notices_wait = !queue_.empty();
      }
      finisher.Hand(removals.Take(), std::move(wake), notices_wait);
    }
    // Its content was moved away above; clearing makes sure it is empty for the next round.
    wake.clear();
    after.clear();
    batch.clear();
  }
}

// ----------------------------------------------------------- the requests

DWORD JobManager::HandleControlRequest(const BYTE* m, DWORD size) {
  DWORD code = Word(m, 0);
  // Tested before any word is read. 16 bytes, for example, are the code and three arguments.
  auto need = [size](DWORD n) { return size >= n; };
  switch (code) {
    // All these calls pass no machine name, which IsLocal takes as this machine. So a request that
    // came from elsewhere is carried out here and not sent on again.
    case kSvcReqParameterUpdate: return NotifyParameterUpdate(nullptr);
    case kSvcReqJobThrow:
      if (!need(16)) return kErrBadArgument;
      return NotifyJobThrow(nullptr, Word(m, 4), Word(m, 8), Word(m, 12));
    case kSvcReqJobFinish: {
      if (!need(44)) return kErrBadArgument;
      // The five figures take bytes 24 to 43, and what follows from 44 on is an optional file
      // path.
      DWORD figures[5];
      std::memcpy(figures, m + 24, sizeof figures);
      char path[261] = {};
      // At most 260 bytes go into the zeroed 261, so the path is terminated. A message of 50 bytes
      // brings 6 characters of it.
      if (size > 44) std::memcpy(path, m + 44, std::min<std::size_t>(size - 44, 260));
      return NotifyJobFinish(nullptr, Word(m, 4), Word(m, 8), Word(m, 12), Word(m, 16), Word(m, 20), figures,
                             path[0] ? path : nullptr);
    }
    case kSvcReqJobRetry:
      if (!need(16)) return kErrBadArgument;
      return NotifyJobRetry(nullptr, Word(m, 4), Word(m, 8), Word(m, 12));
    case kSvcReqJobExclusive:
      if (!need(16)) return kErrBadArgument;
      return NotifyJobExclusive(nullptr, Word(m, 4), Word(m, 8), Word(m, 12));
    case kSvcReqJobResume:
      if (!need(8)) return kErrBadArgument;
      return NotifyJobResume(nullptr, Word(m, 4));
    case kSvcReqJobControl:
      if (!need(16)) return kErrBadArgument;
      return ControlLocalJob(nullptr, Word(m, 4), Word(m, 8), Word(m, 12));
  }
  return kErrBadArgument;
}

// Takes an unsent record from a running machine or a job start for this one; a start reply needs
// no action. The start's reply is written over the request in the same buffer, which is why the
// message is not const.
DWORD JobManager::HandleServerRequest(BYTE* m, DWORD size) {
  DWORD code = Word(m, 0);
  if (code == kSvcReqJobStartReply) return 0;
  if (code == kSvcReqUnsentRecord) {
    Trace("[ServerManager] 未通知ログ情報通知");
    if (size < 4 + kJobRecordSize) return kErrBadArgument;
    tagTAV_LOGINFO rec;
    std::memcpy(&rec, m + 4, sizeof rec);
    JobLog::Mend(&rec);
    // Comes before ProcessNotice: the end takes the job off the list, and figures arriving after
    // that would miss the record that gets logged.
    DWORD result = PerfJobProc(rec);
    DWORD kind = 0;
    // Status 1 and 127 are handled as a finish, 2 as a termination, 3 as an error and 13 as a
    // stop. With any other status the record leaves its figures and nothing more.
    switch (rec.Status) {
      case 1:
      case 127: kind = TAVO_MAILID_FINISH; break;
      case 2: kind = TAVO_MAILID_TERM; break;
      case 3: kind = TAVO_MAILID_ERROR; break;
      case 13: kind = TAVO_MAILID_STOP; break;
      default: return result;
    }
    ProcessNotice(kind, &rec, 1);
    // A derived job's end also has to reach its parent. The parent's machine is told here if it is
    // another than the job's own; the names are compared over 16 characters, the length a machine
    // field can carry.
    if (rec.RootJobNo != 0) {
      std::string parent = queues_ ? queues_->GetJobExecMachine(rec.ParentJobNo) : std::string();
      if (!parent.empty() &&
          platform::CompareNoCase(parent.substr(0, 16), std::string(FieldText(rec.ExecMachine)).substr(0, 16)) != 0)
        NotifyJobFinish(parent.c_str(), rec.ParentJobNo, rec.JobNo, rec.BoxNo, rec.Status, rec.ExitCode, nullptr,
                        nullptr);
    }
    return result;
  }
  // 0xFF0008: a job start for this machine.
  Trace("[ServerManager] ジョブ開始要求");
  if (size < kSvcJobStartHeadSize) return kErrBadArgument;
  TvSvcJobStartHead head;
  std::memcpy(&head, m, sizeof head);
  TV_QUEUE_JOB_RECORD rec;
  DWORD result;
  if (!UnpackQueueJobRecord(&rec, std::span<const BYTE>(m + kSvcJobStartHeadSize, size - kSvcJobStartHeadSize))) {
    result = kErrBadArgument;
  } else {
    // The message fields hold up to 16 characters and may have no NUL, so they are copied into 17
    // zeroed bytes.
    char parent[17] = {}, server[17] = {};
    std::memcpy(parent, head.ParentMachine, 16);
    std::memcpy(server, head.ServerName, 16);
    // Noted before it goes, so that a server killed meanwhile learns from
    // here whether it came; one the server was told never came stays out.
    const DWORD run_no = RunNumber(rec);
    if (!Ledger().Take(run_no, rec.SubmitTime)) {
      Trace(Fmt("[ServerManager] 未着と回答済みのジョブ開始要求を拒否(jobno=%u)", run_no));
      result = kErrComm;
    } else {
      result = JobExecProc(&rec, head.StartMode, head.NoQueue, head.BatchQueue, parent[0] ? parent : nullptr,
                           server[0] ? server : nullptr);
      // The start was noted as arrived before it was tried, so a failed one has to be reported to
      // the ledger as well.
      if (result != 0) Ledger().Failed(run_no, rec.SubmitTime);
    }
  }
  // The reply takes the first three words: the reply code, the result and whether this is a
  // running machine. The size check above made sure they exist.
  PutWord(m, 0, kSvcReqJobStartReply);
  PutWord(m, 4, result);
  PutWord(m, 8, links_.IsRunningMachine() ? 1 : 0);
  Trace(Fmt("[ServerManager] JobExecProc Status=%u(0x%08x) , ClientFlag=%d", result, result,
            links_.IsRunningMachine() ? 1 : 0));
  return result;
}

// The payload goes out and comes back in the same string, so after the call it holds the other
// side's reply. The reply is handed over whatever the result, and the caller must check its
// length.
DWORD JobManager::SendRemote(const char* machine, std::string payload, std::string* reply) {
  DWORD r = links_.SendTunneling(machine ? machine : "", kTunnelJobManager, &payload);
  if (reply) *reply = std::move(payload);
  return r;
}

// Sends a record through the same queue as the engine's notices, so it is applied in turn by the
// status processor. 0 means queued.
DWORD JobManager::DispatchRecord(DWORD kind, const tagTAV_LOGINFO& record) {
  BYTE payload[4 + kJobRecordSize];
  PutWord(payload, 0, kind);
  std::memcpy(payload + 4, &record, kJobRecordSize);
  return DoDispatch(payload, sizeof payload, nullptr);
}

// Code word and record in one message to the server, the form TakeRecord reads. When this fails,
// the callers on a running machine keep the record with MarkUnsent.
DWORD JobManager::ForwardRecord(DWORD kind, const tagTAV_LOGINFO& record) {
  std::string payload(4 + kJobRecordSize, '\0');
  std::memcpy(payload.data(), &kind, 4);
  std::memcpy(payload.data() + 4, &record, kJobRecordSize);
  DWORD r = SendRemote(links_.ServerName().c_str(), std::move(payload));
  if (r != 0) Trace(Fmt("[ForwardRecord] サーバへの通知失敗(kind=%u, jobno=%u, ret=0x%08x)", kind, record.JobNo, r));
  return r;
}

// -------------------------------------------------------------- job start

bool JobManager::IsLocal(const char* machine) const {
  // A running machine treats any name as its own and so does not pass jobs on to a third one. On
  // the server, an empty name, the server's name and its own other names are local.
  if (links_.IsRunningMachine()) return true;
  if (!machine || !*machine) return true;
  return platform::EqualsNoCase(machine, links_.ServerName()) || links_.IsOwnName(machine);
}

// Registers the job first, then either runs it through the engine here or sends it to the named
// machine. Registering first lets a quick job's notices find it in the list. A transfer that fails
// is reported as kErrComm whatever the cause, and *running_machine is set on the local path alone.
DWORD JobManager::StartJob(const char* machine, TV_QUEUE_JOB_RECORD* rec, DWORD start_mode, DWORD no_queue,
                           DWORD batch_queue, DWORD* running_machine, const char* parent_machine) {
  tagTAV_LOGINFO record;
  MakeQueueJobLogRecord(&record, *rec, 0, kJobStatusStartRequested, 0, machine);
  record.NoQueue = no_queue;
  // Without writing to the log: the record gets there through LogHandOver or the job's creation
  // notice.
  DWORD r = CreateJobProc(record, 1, false);
  if (r != 0) return r;
  // Put into the record before the queue files are rewritten, so that they name the machine too.
  CopyText(rec->ExecMachine, machine);
  if (no_queue != 1 && queues_) queues_->RewriteQueueFiles(*rec);
  if (IsLocal(machine)) {
    Trace(Fmt("[StartJob] %s はTAVOサーバ", OrStar(machine)));
    r = JobExecProc(rec, start_mode, no_queue, batch_queue, parent_machine, links_.ServerName().c_str());
    if (running_machine) *running_machine = links_.IsRunningMachine() ? 1 : 0;
    return r;
  }
  Trace(Fmt("[StartJob] %s は稼働マシン", machine));
  // In the job log before it goes: a service started again after a kill
  // knows from the log that the job may run on that machine, also when the
  // machine's creation notice had not reached it yet.
  LogHandOver(record.JobNo, true);
  std::string payload(kSvcJobStartHeadSize + kQueueJobPackedMax, '\0');
  TvSvcJobStartHead head{};
  head.Code = kSvcReqJobStart;
  head.StartMode = start_mode;
  head.NoQueue = no_queue;
  head.BatchQueue = batch_queue;
  CopyText(head.ParentMachine, parent_machine);
  CopyText(head.ServerName, links_.ServerName().c_str());
  std::memcpy(payload.data(), &head, sizeof head);
  std::size_t packed = PackQueueJobRecord(
      std::span<BYTE>(reinterpret_cast<BYTE*>(payload.data()) + kSvcJobStartHeadSize, kQueueJobPackedMax), *rec);
  // The buffer was made for the largest record and is cut to what was packed. If packing gave
  // nothing, the message shrinks to kSvcJobStartNoPackedSize.
  payload.resize(packed ? kSvcJobStartHeadSize + packed : kSvcJobStartNoPackedSize);
  r = SendRemote(machine, std::move(payload));
  if (r == 0) {
    Trace(Fmt("[StartJob] 稼動マシン\"%s\"への転送完了", machine));
    return 0;
  }
  Trace(Fmt("[StartJob] 稼動マシン\"%s\"への転送失敗(ret=%u)", machine, r));
  // Takes back the note made before sending, so a restart does not look for the job on a machine
  // that did not take it.
  LogHandOver(record.JobNo, false);
  return kErrComm;
}

// Asks a machine whether a start reached it. The query goes out with the answer set to
// kCannotTell. *answer is written only when a full reply came, so the caller must look at the
// result first.
DWORD JobManager::AskStart(const char* machine, DWORD run_no, DWORD submit_time, DWORD* answer) {
  TvSvcJobStartQuery q{kSvcReqJobStartQuery, run_no, submit_time, StartLedger::kCannotTell};
  std::string reply;
  DWORD r = SendRemote(machine, std::string(reinterpret_cast<const char*>(&q), sizeof q), &reply);
  if (r != 0) return r;
  if (reply.size() < sizeof q) return kErrBadArgument;
  std::memcpy(answer, reply.data() + offsetof(TvSvcJobStartQuery, Answer), sizeof *answer);
  return 0;
}

bool JobManager::EndUnstartedJob(DWORD job_no) {
  // The machine never got it: it ends as a start that could not reach its
  // machine does, through the status processor as an engine's error would.
  tagTAV_LOGINFO rec;
  // A job that has left the list or has ended needs no second end. True means that the error
  // notice was queued.
  if (!Find(job_no, &rec) || Ended(rec.Status)) return false;
  rec.Status = kJobStatusStartError;
  rec.ExitCode = kErrComm;
  rec.EndTime = static_cast<DWORD>(std::time(nullptr));
  return DispatchRecord(TAVO_MAILID_ERROR, rec) == 0;
}

// The folder is settled by the first call and not looked at again, so on a running machine the log
// must have its path before anyone asks for the ledger.
StartLedger& JobManager::Ledger() {
  std::call_once(ledger_once_, [this] {
    if (!links_.IsRunningMachine() || log_.path().empty()) return;
    std::string folder = log_.path();
    std::size_t slash = folder.rfind('/');
    // With the log at /data/log/TAVOWATCH.LOG, the ledger's folder is /data/log/TVSTARTS.
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
    ledger_.SetFolder(folder + "/TVSTARTS");
  });
  return ledger_;
}

// RunJobNo counts if it is set and is not the marker for a restored held job. JobNo 12 with
// RunJobNo 40 gives 40; with RunJobNo 0 it gives 12.
DWORD JobManager::RunNumber(const TV_QUEUE_JOB_RECORD& r) {
  return (r.RunJobNo != 0 && r.RunJobNo != kRunJobNoRestoredHeld) ? r.RunJobNo : r.JobNo;
}

void JobManager::LogHandOver(DWORD job_no, bool handed) {
  if (links_.IsRunningMachine() || !log_.IsOpened()) return;
  std::lock_guard g(mutex());
  CProcElem* e = Find(job_no);
  // A job that has moved on already has a newer record from its notices, which this older state
  // must not overwrite.
  if (!e || e->record.Status != kJobStatusStartRequested) return;
  // Position 0 means the job has no slot in the log yet. If it is registered as unknown, its old
  // slot is used, so the job does not get a second record.
  if (e->log_position == 0) {
    LONG pos = 0;
    if (links_.FindUnknownJob(job_no, &pos)) e->log_position = pos;
  }
  // A copy, so that clearing the machine's name below changes the log and not the running list.
  tagTAV_LOGINFO logged = e->record;
  // The start did not go: the record no longer names the machine, so that
  // a restart brings the job back from its queue file as a queued one.
  if (!handed) std::memset(logged.ExecMachine, 0, sizeof logged.ExecMachine);
  DWORD r = log_.UpdateLogRecord(logged, &e->log_position);
  if (r != 0) Trace(Fmt("[StartJob] 引き渡しのログ更新失敗(jobno=%u,ret=%u)", job_no, r));
}

// The request holds pointers into the queue record, the name arguments and parent_buffer, so all
// of them must outlive its use. JobExecProc keeps them as locals until the engine call returns.
void JobManager::FillJobRequest(TV_JOB_REQUEST* q, const TV_QUEUE_JOB_RECORD& r, DWORD start_mode, DWORD no_queue,
                                DWORD batch_queue, const char* parent_machine, const char* server_name,
                                std::string* parent_buffer) {
  std::memset(q, 0, sizeof *q);
  q->ServerName = server_name;
  q->ParentLevel = static_cast<LONG>(r.NestLevel);
  q->JobNo = (r.RunJobNo != 0 && r.RunJobNo != kRunJobNoRestoredHeld) ? r.RunJobNo : r.JobNo;
  q->ParentJobNo = r.ParentJobNo;
  q->RootJobNo = r.RootJobNo;
  // With NoParentNotice at 1, the record's TimeLimit field holds the root process number. It goes
  // to RootJobPid then, and the request's own time limit is 0.
  bool no_parent = r.NoParentNotice == 1;
  q->RootJobPid = no_parent ? r.TimeLimit : r.EnvTopPid;
  q->LinkedPid = no_parent ? r.SubmitterPid : 0;
  q->JobBoxId = r.BoxNo;
  q->Priority = static_cast<LONG>(r.JobPriority);
  q->StdoutMode = r.StdoutMode;
  q->SysStdoutFolder = r.StdOutFolder;
  q->UserStdoutFile = r.UserStdOutFile;
  q->StdInHandle = r.StdInHandle;
  q->StdOutHandle = r.StdOutHandle;
  q->StdErrHandle = r.StdErrHandle;
  q->SubmitterPid = r.SubmitterPid;
  q->RepeatKind = r.StartKind;
  q->LinkedMode = r.NoParentNotice;
  q->TimeLimit = no_parent ? 0 : static_cast<LONG>(r.TimeLimit);
  q->StartMethod = r.StartMethod;
  q->OptionValue = r.EndMessageTarget;
  q->ThrowFlags = r.EventLogReport;
  q->ExclusiveFlag = r.ExclusiveFlag;
  q->StatusValue = static_cast<LONG>(r.EarlierJobNo);
  // Held to the size of the array, so a larger stored count cannot make the engine read past it.
  // The exclusive names below are bounded in the same way.
  q->ExecutedBoxCount = std::min<DWORD>(r.BoxCount, kMaxBoxNumbers);
  q->ExecutedBoxes = reinterpret_cast<const LONG*>(r.BoxNumbers);
  q->EnvFile = r.EnvFile;
  q->RepeatInterval = static_cast<LONG>(r.RepeatInterval);
  q->RepeatLimit = static_cast<LONG>(r.RepeatLimit);
  q->RepeatEndTime = static_cast<LONG>(r.RepeatEndTime);
  q->RepeatDone = static_cast<LONG>(r.RepeatLastCount);
  q->NoWatch = r.NoWatch;
  q->UserName = r.UserName;
  q->MachineName = r.SubmitMachine;
  q->QueueName = r.QueueName;
  // Start mode 2 with no_queue 0 and batch_queue 0, for example, gives the common-queue and the
  // queued flag together.
  q->Flags = (start_mode == 2 ? kJobRequestFlagCommonQueue : 0) | (no_queue != 1 ? kJobRequestFlagQueued : 0) |
             (batch_queue == 1 ? kJobRequestFlagNqs : 0);
  // A given parent machine is used, or the server's name in its place for a batch queue. If none
  // is given and the job has a root, the queue manager is asked, and the text is kept in
  // parent_buffer because the request just points to it.
  if (parent_machine && *parent_machine) {
    q->ParentMachine = batch_queue != 0 ? server_name : parent_machine;
  } else if (r.RootJobNo != 0 && queues_) {
    *parent_buffer = queues_->GetJobExecMachine(r.ParentJobNo);
    q->ParentMachine = parent_buffer->empty() ? nullptr : parent_buffer->c_str();
  }
  q->BusinessName = r.BusinessName;
  q->Command = r.Command;
  q->Parameters = r.Parameters;
  q->WorkFolder = r.WorkFolder;
  bool repeat = r.RepeatInterval != 0 || r.RepeatLimit != 0 || r.RepeatEndTime != 0;
  // Exclusive names go along for a repeated, watched job that has some; for others the count stays
  // 0.
  if (repeat && r.NoWatch == 0 && r.ExclusiveCount != 0) {
    q->ExclusiveCount = std::min<DWORD>(r.ExclusiveCount, kMaxExclusiveNames);
    q->ExclusiveNames = &r.ExclusiveNames[0][0];
  }
  q->RunningMachine = r.ExecMachine;
}

// Hands a job to the engine on this machine, both for local starts and for those that came from
// the server. Nothing is started once the power-off is under way.
DWORD JobManager::JobExecProc(TV_QUEUE_JOB_RECORD* rec, DWORD start_mode, DWORD no_queue, DWORD batch_queue,
                              const char* parent_machine, const char* server_name) {
  if (links_.PowerOffInProgress()) {
    Trace("[JobExecProc] 電源切断処理中エラー");
    return kErrPowerOff;
  }
  // Held in a variable of its own, since the request keeps a pointer to its characters.
  std::string server = server_name && *server_name ? server_name : links_.ServerName();
  std::string parent_buffer;
  TV_JOB_REQUEST req;
  FillJobRequest(&req, *rec, start_mode, no_queue, batch_queue, parent_machine, server.c_str(), &parent_buffer);
  DWORD r;
  // These two kinds use the call that also takes the submit time.
  if (req.RepeatKind == 2 || req.RepeatKind == 3) {
    r = engine_.ExecJob2(req, static_cast<LONG>(rec->SubmitTime));
    Trace(Fmt("[--->TVRUNNER] ジョブ実行要求2(jobno=%u) (ret=%u) (tBgn=%u)", req.JobNo, r, rec->SubmitTime));
  } else {
    r = engine_.ExecJob(req);
    Trace(Fmt("[--->TVRUNNER] ジョブ実行要求(jobno=%u) (ret=%u)", req.JobNo, r));
  }
  return r;
}

// ---------------------------------------------------- controls and notices

DWORD JobManager::ControlJob(const char* machine, DWORD job_no, DWORD mode) {
  return ControlJobWithCode(machine, job_no, mode, 0xFFFFFFFFu);
}

DWORD JobManager::ControlJobWithCode(const char* machine, DWORD job_no, DWORD mode, DWORD exit_code) {
  // With the linkage on, a name that contains the connector character is handled on this machine
  // and not sent to the name as it stands.
  bool nqs = links_.NqsLinkage() && machine && std::strchr(machine, links_.NqsConnector());
  if (IsLocal(machine) || nqs) return ControlLocalJob(machine, job_no, mode, exit_code);
  std::string payload(sizeof(TvSvcJobControl), '\0');
  TvSvcJobControl c{kSvcReqJobControl, job_no, mode, exit_code};
  std::memcpy(payload.data(), &c, sizeof c);
  DWORD r = SendRemote(machine, std::move(payload));
  Trace(
      Fmt("[--->TVRUNNER] TVRUNNERジョブ制御要求(稼働マシン\"%s\"):(jobno=%u,mode=%s,"
          "exitcode=0x%08x,ret=%u)",
          machine, job_no, ModeName(mode), exit_code, r));
  return r;
}

// Jobs taken over from an earlier run are tried first; ControlAdopted returns true if the job is
// one of them and leaves the outcome in r. The rest go to the engine, under this computer's name
// if none was given.
DWORD JobManager::ControlLocalJob(const char* machine, DWORD job_no, DWORD mode, DWORD exit_code) {
  std::string name = machine && *machine ? machine : links_.ComputerName();
  DWORD r = 0;
  if (ControlAdopted(job_no, mode, exit_code, &r)) {
    Trace(Fmt("[ControlLocalJob] 引き継いだジョブの制御(jobno=%u, mode=%s) (ret=%u)", job_no, ModeName(mode), r));
    return r;
  }
  r = engine_.JobControl2(name.c_str(), job_no, mode, exit_code);
  Trace(Fmt("[--->TVRUNNER] ジョブ制御要求(comp=%s, jobno=%u, mode=%s, exitcode=0x%08x) (ret=%u)", OrStar(machine),
            job_no, ModeName(mode), exit_code, r));
  return r;
}

DWORD JobManager::NotifyParameterUpdate(const char* machine) {
  bool nqs = links_.NqsLinkage() && machine && std::strchr(machine, links_.NqsConnector());
  if (!machine || !*machine || nqs || IsLocal(machine)) {
    DWORD r = engine_.UpdateParameter(machine);
    Trace(Fmt("[--->TVRUNNER] パラメータ変更通知(comp=%s) (ret=%u)", OrStar(machine), r));
    return r;
  }
  // The code word is the whole message: HandleControlRequest asks for no arguments with this one.
  std::string payload(4, '\0');
  PutWord(reinterpret_cast<BYTE*>(payload.data()), 0, kSvcReqParameterUpdate);
  return SendRemote(machine, std::move(payload));
}

namespace {
// Four words, which HandleControlRequest reads back at offsets 4, 8 and 12 after the code. The
// throw, retry and exclusive notices share this form.
std::string DerivedPayload(DWORD code, DWORD parent, DWORD job, DWORD box) {
  TvSvcDerivedNotice n{code, parent, job, box};
  return std::string(reinterpret_cast<const char*>(&n), sizeof n);
}
}  // namespace

// Tells the parent's engine about a derived job. If the parent runs elsewhere, the message ends up
// in this same method on that machine, then with no name and so as a local call. The other notices
// of this family work the same way.
DWORD JobManager::NotifyJobThrow(const char* machine, DWORD parent, DWORD job_no, DWORD box) {
  if (!IsLocal(machine)) return SendRemote(machine, DerivedPayload(kSvcReqJobThrow, parent, job_no, box));
  std::string name = machine && *machine ? machine : links_.ComputerName();
  DWORD r = engine_.NotifyJobThrow(name.c_str(), parent, job_no, box);
  Trace(Fmt("[--->TVRUNNER] 派生ジョブ実行通知(comp=%s, jobno=%u, childjobno=%u, childboxno=%u) (ret=%u)", name.c_str(),
            parent, job_no, box, r));
  return r;
}

DWORD JobManager::NotifyJobFinish(const char* machine, DWORD parent, DWORD job_no, DWORD box, DWORD status,
                                  DWORD exit_code, const DWORD* figures, const char* stdout_file) {
  if (!IsLocal(machine)) {
    TvSvcJobFinish f{};
    f.Code = kSvcReqJobFinish;
    f.ParentJobNo = parent;
    f.JobNo = job_no;
    f.BoxNo = box;
    f.Status = status;
    f.ExitCode = exit_code;
    // Missing figures travel as zeros and a missing file as an empty text. On arrival an empty
    // text becomes null again, while the figures are passed on as five zeros.
    if (figures) std::memcpy(f.Figures, figures, sizeof f.Figures);
    if (stdout_file) CopyText(f.StdoutFile, stdout_file);
    return SendRemote(machine, std::string(reinterpret_cast<const char*>(&f), sizeof f));
  }
  std::string name = machine && *machine ? machine : links_.ComputerName();
  DWORD r = engine_.NotifyJobFinish(name.c_str(), parent, job_no, box, status, exit_code, figures, stdout_file);
  Trace(
      Fmt("[--->TVRUNNER] 派生ジョブ終了通知(comp=%s, jobno=%u, childjobno=%u, childboxno=%u, "
          "status=%u, exitcode=0x%08x, stdout=%s) (ret=%u)",
          name.c_str(), parent, job_no, box, status, exit_code, stdout_file ? stdout_file : "N/A", r));
  return r;
}

DWORD JobManager::NotifyJobRetry(const char* machine, DWORD parent, DWORD job_no, DWORD box) {
  if (!IsLocal(machine)) return SendRemote(machine, DerivedPayload(kSvcReqJobRetry, parent, job_no, box));
  std::string name = machine && *machine ? machine : links_.ComputerName();
  DWORD r = engine_.NotifyJobRetry(name.c_str(), parent, job_no, box);
  Trace(Fmt("[--->TVRUNNER] 派生ジョブリトライ通知(comp=%s, jobno=%u, childjobno=%u, childboxno=%u) (ret=%u)",
            name.c_str(), parent, job_no, box, r));
  return r;
}

DWORD JobManager::NotifyJobExclusive(const char* machine, DWORD parent, DWORD job_no, DWORD box) {
  if (!IsLocal(machine)) return SendRemote(machine, DerivedPayload(kSvcReqJobExclusive, parent, job_no, box));
  std::string name = machine && *machine ? machine : links_.ComputerName();
  DWORD r = engine_.NotifyJobExclusive(name.c_str(), parent, job_no, box);
  Trace(Fmt("[--->TVRUNNER] 派生ジョブ排他待ち通知(comp=%s, jobno=%u, childjobno=%u, childboxno=%u) (ret=%u)",
            name.c_str(), parent, job_no, box, r));
  return r;
}

DWORD JobManager::NotifyJobResume(const char* machine, DWORD job_no) {
  // Needs the job number alone, so its message is two words long.
  if (!IsLocal(machine)) {
    TvSvcJobResume n{kSvcReqJobResume, job_no};
    return SendRemote(machine, std::string(reinterpret_cast<const char*>(&n), sizeof n));
  }
  std::string name = machine && *machine ? machine : links_.ComputerName();
  DWORD r = engine_.NotifyJobResume(name.c_str(), job_no);
  Trace(Fmt("[--->TVRUNNER] 派生ジョブ再開通知(comp=%s, jobno=%u) (ret=%u)", name.c_str(), job_no, r));
  return r;
}

// ------------------------------------------------------ job-state processing

void JobManager::DbWrite(const tagTAV_LOGINFO& record) {
  if (db_ && db_->IsEnabled()) db_->Write(record);
}

// Keeps a record the server did not take in this machine's own log. It is written before the
// sender is woken, because the sender finds its work by walking the log for this mark.
DWORD JobManager::MarkUnsent(tagTAV_LOGINFO* record, LONG* position) {
  record->Unsent = 1;
  DWORD r = log_.UpdateLogRecord(*record, position);
  {
    std::lock_guard g(sender_lock_);
    // The flag remembers the wake-up if the sender is busy with a pass and not waiting.
    sender_wake_ = true;
  }
  sender_cv_.notify_all();
  return r;
}

// Applies one notice: the list and the log change now, while work on queues, process records and
// waiters is put off with AfterCommit. The record is not const, because FinishJobProc and
// CreateErrorJobProc fill in what the notice lacked, and the deferred steps copy it after that.
void JobManager::ProcessNotice(DWORD kind, tagTAV_LOGINFO* rec, DWORD monitored) {
  const char* name = KindName(kind);
  if (name) Trace(Fmt("[TVRUNNER--->] %s (jobno = %u)", name, rec->JobNo));
  else Trace("[TVRUNNER--->] invalid record");
  bool queued = rec->NoQueue == 0;
  switch (kind) {
    case TAVO_MAILID_CREATE:
      CreateJobProc(*rec, monitored, true);
      if (queues_) {
        tagTAV_LOGINFO full;
        // The list's record is preferred, as it also has what earlier steps added; the notice
        // serves if the job is not listed.
        if (!Find(rec->JobNo, &full)) full = *rec;
        AfterCommit([this, full, job = rec->JobNo, monitored, queued] {
          // A watched job becomes running in its queue. An unwatched one leaves the queue at its
          // start, and a job outside the queues loses its entry in either case.
          if (monitored) {
            if (queued) queues_->SetQueueJobState(job, kQueueStateRunning);
            else queues_->RemoveNonQueueJob(job);
          } else if (queued) {
            bool holds_place = false;
            queues_->EndQueueJob(full.JobNo, full.QueueName, full.JobFlags, true, &holds_place);
            if (holds_place) queues_->CalcJobCount(full);
          } else {
            queues_->RemoveNonQueueJob(job);
          }
        });
      }
      break;
    case TAVO_MAILID_FINISH:
    case TAVO_MAILID_STOP:
      // Comes first, since it reads flags and business name from the running record that
      // FinishJobProc is about to remove.
      ReleaseExclusive(kind, *rec);
      FinishJobProc(kind, rec, monitored);
      // The captures are worked out here and not when the step runs: r is the record FinishJobProc
      // completed, and the running counts are given back before the commit. Then counted keeps the
      // step from lowering them a second time.
      AfterCommit(
          [this, r = *rec, monitored, counted = monitored && rec->NoQueue == 0 && ReleaseRunningCountsEarly(*rec)] {
            // Only a job still in its queue is ended there, so a repeated
            // notice never lowers the running counts twice.
            if (queues_ && monitored && r.NoQueue == 0 && InQueue(r.JobNo)) {
              bool holds_place = false;
              queues_->EndQueueJob(r.JobNo, r.QueueName, r.JobFlags, true, &holds_place);
              if (!counted && holds_place) queues_->CalcJobCount(r);
            }
            if (monitored) ForgetJobProcess(r.JobNo);
            WakeWaiters(links_, r);
          });
      break;
    case TAVO_MAILID_TERM: {
      ReleaseExclusive(kind, *rec);
      FinishJobProc(kind, rec, monitored);
      // Unlike a finish, a termination takes even an unwatched job out of its queue.
      AfterCommit([this, r = *rec, monitored, counted = rec->NoQueue == 0 && ReleaseRunningCountsEarly(*rec)] {
        if (queues_ && r.NoQueue == 0 && InQueue(r.JobNo)) {
          // A machine the queue manager does not know (deleted meanwhile)
          // counts as one in normal mode: its job still leaves the queue.
          DWORD mode = 0;
          if (links_.IsOwnName(FieldText(r.ExecMachine))) mode = links_.ServiceMode();
          else if (!queues_->GetMachineState(r.ExecMachine, nullptr, &mode)) mode = 0;
          LONG code = static_cast<LONG>(r.ExitCode);
          // The exit code is read as signed: 0xFFFFFFF9 is -7 and makes the end not normal in any
          // mode, while -10 does so in mode 1 alone.
          bool normal = !(code == -7 || (code == -10 && mode == 1));
          bool holds_place = false;
          queues_->EndQueueJob(r.JobNo, r.QueueName, r.JobFlags, normal, &holds_place);
          if (!counted && holds_place) queues_->CalcJobCount(r);
        }
        if (monitored) ForgetJobProcess(r.JobNo);
        WakeWaiters(links_, r);
      });
      break;
    }
    case TAVO_MAILID_ERROR:
      ReleaseExclusive(kind, *rec);
      // An unwatched error leaves list and log alone, but the step below still clears the queue
      // entry.
      if (monitored) CreateErrorJobProc(rec, monitored);
      AfterCommit([this, r = *rec, monitored, queued] {
        if (queues_) {
          if (queued) {
            if (InQueue(r.JobNo)) {
              bool holds_place = false;
              queues_->EndQueueJob(r.JobNo, r.QueueName, r.JobFlags, true, &holds_place);
              if (holds_place) queues_->CalcJobCount(r);
            }
          } else {
            queues_->RemoveNonQueueJob(r.JobNo);
          }
        }
        if (monitored) ForgetJobProcess(r.JobNo);
        WakeWaiters(links_, r);
      });
      break;
    case TAVO_MAILID_EVENT:
    case TAVO_MAILID_PAUSE:
    case TAVO_MAILID_RECEIVE:
    case TAVO_MAILID_RETRY:
    case TAVO_MAILID_CONDITION:
    case TAVO_MAILID_EXCLUSIVE:
    case TAVO_MAILID_CREATERETRY:
    case TAVO_MAILID_RUNNING:
    case TAVO_MAILID_STOPPING:
    case TAVO_MAILID_LOOPCOUNT: InfoJobProc(kind, rec, monitored); break;
    case TAVO_MAILID_RESTART:
      InfoJobProc(kind, rec, monitored);
      // InfoJobProc has just put the job's machine into the record; the notice itself names none,
      // and an empty name would mean this machine.
      NotifyJobResume(rec->ExecMachine, rec->JobNo);
      break;
    case TAVO_MAILID_PERF: PerfJobProc(*rec); break;
    case TAVO_MAILID_CRIANT:
      if (monitored) KeepClientRecord(*rec);
      break;
    default: break;
  }
}

// Gives the job's running counts back while its group is still open, ahead of the commit. True
// means they have been given back and the deferred step must not do it again; false means the step
// has to see to it.
bool JobManager::ReleaseRunningCountsEarly(const tagTAV_LOGINFO& rec) {
  if (t_after_commit == nullptr || t_released == nullptr || !queues_) return false;
  // The job stays in its queue until the group's steps run, so a second end in the same group
  // would pass the queue test below and lower the counts twice.
  if (t_released->count(rec.JobNo) != 0) return true;
  if (!InQueue(rec.JobNo)) return false;
  t_released->insert(rec.JobNo);
  queues_->CalcJobCount(rec);
  return true;
}

bool JobManager::InQueue(DWORD job_no) {
  JobQueue* queue = nullptr;
  // queues_ must be set, which the callers test. The answer holds for the moment of the lock
  // alone.
  std::lock_guard g(queues_->mutex());
  return queues_->FindJob(job_no, &queue) != nullptr;
}

void JobManager::LinkParentJob(tagTAV_LOGINFO* rec) {
  if (rec->ParentJobNo == 0 && rec->LinkId == 0) return;
  std::lock_guard g(mutex());
  CProcElem* parent = Find(rec->ParentJobNo);
  if (!parent) return;
  // A job that shares its parent's LinkId but names no root is tied to that parent, which becomes
  // both root and parent in its record.
  if (rec->LinkId != 0 && rec->RootJobNo == 0 && parent->record.LinkId == rec->LinkId) {
    rec->RootJobNo = parent->record.JobNo;
    rec->ParentJobNo = parent->record.JobNo;
  }
  // Done for the first child alone, so a parent with many children is written or forwarded once.
  if (parent->record.HasChildren == 0) {
    parent->record.HasChildren = 1;
    if (links_.IsRunningMachine()) {
      if (ForwardRecord(TAVO_MAILID_CREATE, parent->record) != 0) MarkUnsent(&parent->record, &parent->log_position);
    } else {
      log_.UpdateLogRecord(parent->record, &parent->log_position);
    }
  }
}

// Runs twice for a job started here: StartJob registers it without a log write, then the creation
// notice finds it listed and writes it. A job that is first heard of through its notice is
// registered and written in one go.
DWORD JobManager::CreateJobProc(const tagTAV_LOGINFO& in, DWORD monitored, bool write_log, LONG log_position) {
  tagTAV_LOGINFO record = in;
  if (monitored) LinkParentJob(&record);
  std::lock_guard g(mutex());
  CProcElem* elem = Find(record.JobNo);
  bool added = false;
  if (!elem) {
    auto e = std::make_unique<CProcElem>();
    e->record = record;
    elem = e.get();
    if (Add(std::move(e)) != 0) return kErrMemory;
    added = true;
  } else {
    // The job's own event-wait notice can be applied before its creation notice. The later running
    // state must not undo the wait, so the status and event id are carried over.
    bool keep_wait = elem->record.Status == kJobStatusEventWait && record.Status == kJobStatusRunning;
    char event[5];
    std::memcpy(event, elem->record.EventId, sizeof event);
    elem->record = record;
    if (keep_wait) {
      elem->record.Status = kJobStatusEventWait;
      std::memcpy(elem->record.EventId, event, sizeof event);
    }
  }
  if (added && record.NoQueue == 1) std::memset(elem->record.QueueName, 0, sizeof elem->record.QueueName);
  DWORD r = 0;
  if (added && write_log) {
    Trace("RUNJOBテーブル登録");
    if (links_.IsRunningMachine()) {
      // A running machine writes to its own log only if the server could not be told.
      if (ForwardRecord(TAVO_MAILID_CREATE, elem->record) != 0) r = MarkUnsent(&elem->record, &elem->log_position);
    } else {
      LONG pos = 0;
      // The slot of an unknown job comes first, then a position the caller gave. With neither, the
      // position stays 0 and the log picks a slot, which is stored back in the element.
      if (monitored && links_.FindUnknownJob(record.JobNo, &pos)) {
        Trace(Fmt("[CreateJobProc] 不明ジョブの起動通知なので、不明ジョブ情報を更新(jobno=%u)", record.JobNo));
        elem->log_position = pos;
      } else if (log_position != 0) {
        elem->log_position = log_position;
      }
      r = log_.UpdateLogRecord(elem->record, &elem->log_position);
    }
  } else if (!added && write_log && !links_.IsRunningMachine()) {
    // The start registered the job without writing it; its creation is
    // the first time the job reaches the log.
    r = log_.UpdateLogRecord(elem->record, &elem->log_position);
  }
  return r;
}

// Takes the job off the running list and writes its final record. Once the element is removed,
// this function alone owns it, so the log and database writes happen outside the list's lock. On
// return *rec holds the whole record, which ProcessNotice needs for the queue steps.
DWORD JobManager::FinishJobProc(DWORD kind, tagTAV_LOGINFO* rec, DWORD monitored) {
  std::unique_ptr<CProcElem> elem;
  {
    std::lock_guard g(mutex());
    CProcElem* found = Find(rec->JobNo);
    if (!found) {
      LONG pos = 0;
      // The job is not running as far as this service knows, but its record may lie in the log as
      // unknown and then takes its end here. A repeated notice for a job long gone finds neither
      // and changes nothing.
      if (monitored && links_.FindUnknownJob(rec->JobNo, &pos)) {
        log_.UpdateUnknownJobRecord(*rec, pos);
        Trace("終了通知LOGファイル出力(New)");
        Trace(Fmt("[FinishJobProc] 不明ジョブ(jobno=%u)の状態変更->終了", rec->JobNo));
        tagTAV_LOGINFO logged;
        // Read back after the merge, because the database gets the whole record and the notice has
        // a few fields only.
        if (log_.ReadRecord(&logged, pos) == 0) DbWrite(logged);
      }
      return 0;
    }
    if (Ended(found->record.Status)) return 0;
    elem = Remove(rec->JobNo);
  }
  // A stop changes the status and leaves exit code and repeat count as the job had them.
  if (kind == TAVO_MAILID_STOP) {
    elem->record.Status = rec->Status;
  } else {
    elem->record.ExitCode = rec->ExitCode;
    elem->record.Status = rec->Status;
    elem->record.RepeatCount = rec->RepeatCount;
  }
  // The notice can set this but not clear it: children noted by LinkParentJob stay noted.
  if (elem->record.HasChildren == 0) elem->record.HasChildren = rec->HasChildren;
  // A stop keeps an end time that the figures already brought. Other ends take the notice's time,
  // or the present one if it is 0, as it is for end notices read from the pipe.
  if (elem->record.EndTime == 0 || kind != TAVO_MAILID_STOP)
    elem->record.EndTime = rec->EndTime ? rec->EndTime : static_cast<DWORD>(std::time(nullptr));
  *rec = elem->record;
  DWORD r = 0;
  if (!links_.IsRunningMachine()) {
    if (monitored) {
      r = log_.UpdateLogRecord(elem->record, &elem->log_position);
      Trace(Fmt("[FinishJobProc] ログ更新(jobno=%u,stat=%u) ret=%u", rec->JobNo, rec->Status, r));
      Trace("終了通知LOGファイル出力(New)");
      DbWrite(elem->record);
      // Registered with its log position, so that a later notice can still find and correct the
      // record.
      if (rec->Status == kJobStatusUnknown) {
        if (links_.AddUnknownJob(rec->JobNo, elem->log_position) == 0)
          Trace(Fmt("[FinishJobProc]不明ジョブ(jobno=%u)を不明ジョブリストに登録", rec->JobNo));
        else Trace(Fmt("[FinishJobProc]不明ジョブ(jobno=%u)を不明ジョブリストに登録できない", rec->JobNo));
      }
    }
  } else if (ForwardRecord(kind, elem->record) != 0) {
    r = MarkUnsent(&elem->record, &elem->log_position);
  }
  return r;
}

// Takes a state change that does not end the job into the running record, then logs it on the
// server or forwards it from a running machine. A job that is not listed may still be an unknown
// one in the log.
DWORD JobManager::InfoJobProc(DWORD kind, tagTAV_LOGINFO* rec, DWORD monitored) {
  Trace(Fmt("[InfoJobProc] ジョブ状態通知処理(jobno=%u)", rec->JobNo));
  DWORD r = 0;
  DWORD new_status = rec->Status;
  bool update_queue = false;
  {
    std::lock_guard g(mutex());
    CProcElem* e = Find(rec->JobNo);
    if (!e) {
      LONG pos = 0;
      if (monitored && links_.FindUnknownJob(rec->JobNo, &pos)) {
        log_.UpdateUnknownJobRecord(*rec, pos);
        Trace(Fmt("[InfoJobProc] 不明ジョブの状態更新(jobno=%u)", rec->JobNo));
      } else {
        Trace(Fmt("[InfoJobProc] ジョブなし(jobno=%u)", rec->JobNo));
      }
      return 0;
    }
    if (Ended(e->record.Status)) {
      Trace(Fmt("[InfoJobProc] 終了中なので無視(jobno=%u)", rec->JobNo));
      return 0;
    }
    Trace(Fmt("[InfoJobProc] 状態更新(jobno=%u, currstat=%u, nextstat=%u)", rec->JobNo, e->record.Status, rec->Status));
    // Loop counts and conditions come with Status 0, which is no state and must not replace the
    // job's.
    if (kind != TAVO_MAILID_LOOPCOUNT && kind != TAVO_MAILID_CONDITION) e->record.Status = rec->Status;
    new_status = e->record.Status;
    if (kind == TAVO_MAILID_EVENT || kind == TAVO_MAILID_RECEIVE)
      std::memcpy(e->record.EventId, rec->EventId, sizeof rec->EventId);
    // Handed back for ProcessNotice, which has to resume the job on the machine it runs on.
    if (kind == TAVO_MAILID_RESTART) std::memcpy(rec->ExecMachine, e->record.ExecMachine, sizeof rec->ExecMachine);
    if (kind == TAVO_MAILID_CONDITION) {
      e->record.ConditionResult = rec->ConditionResult;
      e->record.ConditionCode = rec->ConditionCode;
      std::memcpy(e->record.ConditionText1, rec->ConditionText1, 64);
      std::memcpy(e->record.ConditionText2, rec->ConditionText2, 64);
    }
    if (kind == TAVO_MAILID_LOOPCOUNT) e->record.RepeatCount = rec->RepeatCount;
    if (!links_.IsRunningMachine()) {
      // A loop count is logged even for an unwatched job; other states of such a job stay in
      // memory.
      if (monitored || kind == TAVO_MAILID_LOOPCOUNT) {
        r = log_.UpdateLogRecord(e->record, &e->log_position);
        Trace(Fmt("[InfoJobProc] ログ更新(jobno=%u) ret=%u", rec->JobNo, r));
      }
      // Decided under the lock from the listed record, because the notice does not say whether the
      // job is queued.
      update_queue = e->record.NoQueue == 0 && kind != TAVO_MAILID_LOOPCOUNT && kind != TAVO_MAILID_CONDITION;
    } else if (ForwardRecord(kind, e->record) == 0) {
      Trace(Fmt("[InfoJobProc] TAVOサーバに送信(jobno=%u)", rec->JobNo));
    } else {
      r = MarkUnsent(&e->record, &e->log_position);
      Trace(Fmt("[InfoJobProc] 稼働マシンのログに出力(jobno=%u)", rec->JobNo));
    }
  }
  // Called after the list's lock is released, so it is not held while the queue manager takes its
  // own.
  if (update_queue && queues_) queues_->SetQueueJobState(rec->JobNo, new_status);
  return r;
}

// Stores the figures in the running record without logging them; on the server they reach the disk
// when FinishJobProc writes that record. An unknown job has no running record, so its figures go
// straight into the log.
DWORD JobManager::PerfJobProc(const tagTAV_LOGINFO& rec) {
  std::lock_guard g(mutex());
  CProcElem* e = Find(rec.JobNo);
  auto take = [&rec](tagTAV_LOGINFO& t) {
    t.ElapsedTime = rec.ElapsedTime;
    t.EndTime = rec.EndTime;
    t.MinWorkingSet = rec.MinWorkingSet;
    t.MaxWorkingSet = rec.MaxWorkingSet;
    t.UserTime = rec.UserTime;
    t.KernelTime = rec.KernelTime;
    t.TotalTime = rec.TotalTime;
    t.KernelPercent = rec.KernelPercent;
    t.UserPercent = rec.UserPercent;
  };
  if (e) {
    if (Ended(e->record.Status)) return 0;
    take(e->record);
    if (links_.IsRunningMachine() && ForwardRecord(TAVO_MAILID_PERF, e->record) != 0)
      return MarkUnsent(&e->record, &e->log_position);
    return 0;
  }
  LONG pos = 0;
  if (links_.FindUnknownJob(rec.JobNo, &pos)) {
    DWORD r = log_.UpdateUnknownJobPerf(rec, pos);
    // The figures do not end the job, so it is registered again with its position, and its end
    // notice can still find the record.
    links_.AddUnknownJob(rec.JobNo, pos);
    return r;
  }
  return 0;
}

// Ends a job that failed to start or run. A listed job gives its fuller record and lends the
// notice its queue and machine names, which the queue steps need; an unlisted one is built from
// the notice.
DWORD JobManager::CreateErrorJobProc(tagTAV_LOGINFO* rec, DWORD monitored) {
  if (monitored) LinkParentJob(rec);
  std::unique_ptr<CProcElem> elem;
  {
    std::lock_guard g(mutex());
    CProcElem* found = Find(rec->JobNo);
    if (found) {
      if (Ended(found->record.Status)) return 0;
      elem = Remove(rec->JobNo);
      elem->record.ExitCode = rec->ExitCode;
      elem->record.Status = rec->Status;
      elem->record.RepeatCount = rec->RepeatCount;
      std::memcpy(rec->QueueName, elem->record.QueueName, sizeof rec->QueueName);
      std::memcpy(rec->ExecMachine, elem->record.ExecMachine, sizeof rec->ExecMachine);
    } else {
      elem = std::make_unique<CProcElem>();
      elem->record = *rec;
    }
  }
  if (rec->Status == kJobStatusStartError) rec->StartMethod = 0;
  DWORD r = 0;
  if (links_.IsRunningMachine()) {
    Trace(Fmt("[CreateErrorJobProc] サーバ\"%s\"に、TAVO_MAILID_ERRORを通知(jobno=%u)", links_.ServerName().c_str(),
              rec->JobNo));
    if (ForwardRecord(TAVO_MAILID_ERROR, elem->record) != 0) r = MarkUnsent(&elem->record, &elem->log_position);
  } else if (monitored) {
    // Looks the job up by its number, as it may or may not have been logged before. So an earlier
    // record is overwritten and the job does not appear twice.
    r = log_.WriteOrAddLogRecord(*rec);
    DbWrite(*rec);
  }
  return r;
}

DWORD JobManager::KeepClientRecord(const tagTAV_LOGINFO& rec) {
  // Just running machines keep such records, and just for states up to 3.
  if (!links_.IsRunningMachine() || rec.Status > 3) return 0;
  tagTAV_LOGINFO copy = rec;
  if (copy.NoQueue == 1) std::memset(copy.QueueName, 0, sizeof copy.QueueName);
  // No known slot: the record is added as a new one, marked unsent for the sender to deliver.
  LONG pos = 0;
  return MarkUnsent(&copy, &pos);
}

void JobManager::ReleaseExclusive(DWORD kind, const tagTAV_LOGINFO& rec) {
  WORD flags = 0;
  std::string business;
  // An error notice brings flags and business name along. End notices do not, so these come from
  // the running list or, for an unknown job, from the log; if neither has it, the flags stay 0 and
  // nothing is released.
  if (kind == TAVO_MAILID_ERROR) {
    flags = rec.JobFlags;
    business = FieldText(rec.BusinessName);
  } else {
    tagTAV_LOGINFO found;
    LONG pos = 0;
    if (Find(rec.JobNo, &found)) {
      flags = found.JobFlags;
      business = FieldText(found.BusinessName);
    } else if (links_.FindUnknownJob(rec.JobNo, &pos) && log_.QueryRecord(rec.JobNo, &found) == 0) {
      flags = found.JobFlags;
      business = FieldText(found.BusinessName);
    }
  }
  if (!(flags & kJobFlagExclusive)) return;
  DWORD e = links_.ReleaseExclusive(business);
  if (e != 0) {
    std::string line = Fmt("排他解除失敗 (errorcode = 0x%08x, jobno = %u)", e, rec.JobNo);
    links_.ServiceLog(line);
    Trace(line);
  }
}

// ---------------------------------------------------- controls over the list

void JobManager::ControlJobsByMode(DWORD state, DWORD mode, const char* machine) {
  CProcListIterator it(*this);
  while (CProcElem* e = it.Next()) {
    // With no machine given, the request goes to all listed jobs.
    if (machine && !platform::EqualsNoCase(FieldText(e->record.ExecMachine), machine)) continue;
    e->state = state;
    ControlJob(e->record.ExecMachine, e->record.JobNo, mode);
  }
}

void JobManager::ControlJobs(DWORD state, DWORD mode, DWORD exit_code, const char* machine) {
  CProcListIterator it(*this);
  while (CProcElem* e = it.Next()) {
    if (machine && !platform::EqualsNoCase(FieldText(e->record.ExecMachine), machine)) continue;
    // Noted before the request goes out, so the element already shows it when the job's next
    // notice arrives.
    e->state = state;
    ControlJobWithCode(e->record.ExecMachine, e->record.JobNo, mode, exit_code);
  }
}

// Ends the jobs of one machine, going through the root job for derived ones. Jobs whose machine
// cannot be reached are collected and ended by the service itself after the walk.
void JobManager::ControlMachineJobs(DWORD state, DWORD mode, DWORD exit_code, const char* machine) {
  std::vector<tagTAV_LOGINFO> unreachable;
  {
    CProcListIterator it(*this);
    while (CProcElem* e = it.Next()) {
      if (machine && !platform::EqualsNoCase(FieldText(e->record.ExecMachine), machine)) continue;
      if (e->record.RootJobNo != 0) {
        CProcElem* root = Find(e->record.RootJobNo);
        if (!root) continue;
        // A root on the same machine is met by this walk itself and controlled there. Otherwise it
        // is controlled here: job 20 on B with root 10 on A makes job 10 on A receive the request
        // when B is given.
        if (machine && platform::EqualsNoCase(FieldText(root->record.ExecMachine), machine)) continue;
        root->state = state;
        ControlJobWithCode(root->record.ExecMachine, root->record.JobNo, mode, exit_code);
        continue;
      }
      e->state = state;
      DWORD r = ControlJobWithCode(e->record.ExecMachine, e->record.JobNo, mode, exit_code);
      // Just a machine out of reach is handled this way; other errors come from a machine that did
      // answer.
      if (r == kErrComm) {
        // Copied, since the notices go out after the iterator's scope has ended, when the element
        // may be gone.
        tagTAV_LOGINFO t = e->record;
        t.ExitCode = exit_code;
        t.Status = kJobStatusTerminated;
        t.EndTime = static_cast<DWORD>(std::time(nullptr));
        unreachable.push_back(t);
      }
    }
  }
  // The machine cannot end them: the service ends them itself with a
  // termination that carries the whole record.
  for (auto& t : unreachable) {
    DWORD r = 0;
    if (links_.IsRunningMachine()) {
      // A running machine reports the end to the server; the server puts it into its own queue,
      // where it is applied like an engine's notice.
      r = ForwardRecord(TAVO_MAILID_TERM, t);
    } else {
      r = DispatchRecord(TAVO_MAILID_TERM, t);
    }
    if (r != 0) links_.ServiceLog(Fmt("強制終了通知の送信失敗 (kind=%u, ret=0x%08x)", TAVO_MAILID_TERM, r));
  }
}

// ------------------------------------------------------------ log sender

void JobManager::LogInfoNotify(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Trace("[LogInfoNotify] スレッド開始要求待ち");
    {
      std::unique_lock g(sender_lock_);
      sender_cv_.wait(g, stop, [this] { return sender_wake_; });
      if (stop.stop_requested()) return;
      // Cleared before the pass, so a record marked unsent while the log is being walked brings
      // another pass.
      sender_wake_ = false;
    }
    Trace("[LogInfoNotify] スレッド開始要求を受信し処理開始");
    std::string server = links_.ServerName();
    auto pause = [&](int seconds) {
      std::unique_lock g(sender_lock_);
      // The condition is never true, so the wait lasts its full time unless the service is
      // stopping.
      sender_cv_.wait_for(g, stop, std::chrono::seconds(seconds), [] { return false; });
    };
    if (links_.ServiceCheck(server)) {
      Trace("[LogInfoNotify] 未通知ログを通知");
      struct Pass {
        JobManager* self;
        bool kept = false;  // a record the server did not take: sent again next pass
      } pass{this};
      auto proc = [](CTvmLogFile* file, tagTAV_LOGINFO* rec, LONG pos, void* data) -> DWORD {
        auto* pass = static_cast<Pass*>(data);
        JobManager* self = pass->self;
        // Skips empty slots and records the server already has.
        if (rec->RecordSize == 0 || rec->Unsent != 1) return 0;
        self->Trace(Fmt("[LogInfoNotify] 未通知のジョブ情報を通知(jobno=%u)", rec->JobNo));
        BYTE payload[4 + kJobRecordSize];
        PutWord(payload, 0, kSvcReqUnsentRecord);
        std::memcpy(payload + 4, rec, kJobRecordSize);
        std::string p(reinterpret_cast<char*>(payload), sizeof payload);
        DWORD r = self->SendRemote(self->links_.ServerName().c_str(), std::move(p));
        if (r == 0) {
          self->Trace(Fmt("[LogInfoNotify] 未通知ジョブ情報通知成功(jobno=%u)", rec->JobNo));
          // The mark is cleared after the server accepted the record. A stop between the two sends
          // it twice rather than losing it.
          rec->Unsent = 0;
          file->WriteRecord(rec, pos);
        } else {
          self->Trace(Fmt("[LogInfoNotify] 未通知ジョブ情報通知失敗(jobno=%u, ret=0x%08x)", rec->JobNo, r));
          // The walk goes on after a failure, so one refused record does not hold back those
          // behind it.
          pass->kept = true;
        }
        return 0;
      };
      log_.file().SortedForeachRecord(proc, &pass, -1);
      pause(10);
      // A record the server refused (it was not ready for it) or did not
      // answer stays unsent: the next pass comes after the pause.
      if (pass.kept) {
        std::lock_guard g(sender_lock_);
        sender_wake_ = true;
      }
    } else {
      Trace(Fmt("[LogInfoNotify] サーバ\"%s\"は、起動していない", server.c_str()));
      pause(60);
      std::lock_guard g(sender_lock_);
      // Nothing else would wake the thread for the records already waiting, so it asks itself to
      // look again after the minute.
      sender_wake_ = true;
    }
  }
}

}  // namespace opsvc
