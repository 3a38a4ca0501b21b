/*
 * Receives announcements of jobs from a mailslot on a thread of its own and brings them into the
 * service. Listen reads a message, Accept filters it and DoDispatch decides its way: a running
 * machine forwards it to the server, any other builds a job record, links it to a parent and
 * starts it outside the queues. Apart from Accept's last message, which Listen keeps, no message
 * depends on an earlier one here. The hooks are optional and each is tested before use. Stopping
 * needs both the stop token and the event, because the thread sleeps on the event.
 */
#include "services/tvopsvc/outside/droka_manager.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/error/error.h"
#include "platform/mailslot/mailslot.h"
#include "platform/text/text.h"
#include "services/tvopsvc/api/submit.h"
#include "services/tvopsvc/jobs/job_log.h"
#include "services/tvopsvc/jobs/job_manager.h"
#include "services/tvopsvc/service/event_types.h"

namespace opsvc {

namespace {

// The event is reported once, at exactly this attempt: after 999 waits of 5 seconds, about 83
// minutes.
constexpr int kCreateReportAt = 1000;
constexpr auto kRetryWait = std::chrono::seconds(5);

template <std::size_t N, std::size_t M>
void CopyText(char (&to)[N], const char (&from)[M]) {
  // The source may fill its array without a terminating zero, so the length is bounded by M.
  std::size_t n = strnlen(from, M);
  // Text that does not fit is cut to N - 1 bytes; the target always ends in a zero.
  if (n >= N) n = N - 1;
  std::memcpy(to, from, n);
  to[n] = 0;
}

// The command's file name without folder and extension.
std::string BaseName(std::string_view command) {
  std::size_t slash = command.find_last_of("\\/");
  std::string_view name = slash == std::string_view::npos ? command : command.substr(slash + 1);
  // Only the last extension goes: "a.b.exe" becomes "a.b".
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

}  // namespace

DrOkaManager::DrOkaManager(DrOkaHooks hooks) : hooks_(std::move(hooks)) {}

// The thread uses this object, so it must end before the members do. The jthread's own destructor
// would request the stop but not set the event the thread sleeps on.
DrOkaManager::~DrOkaManager() { Stop(); }

void DrOkaManager::Trace(const std::string& line) {
  if (hooks_.trace) hooks_.trace(line);
}

DWORD DrOkaManager::Start(const std::string& mailslot_name) {
  // A second start while the thread runs changes nothing, not even the mailslot name.
  if (thread_.joinable()) return 0;
  name_ = mailslot_name;
  // Made anew before the thread that waits on it, so a start after a stop does not find the old
  // event still set.
  stop_event_ = platform::CreateEvent(true, false);
  thread_ = std::jthread([this](std::stop_token st) { Listen(st); });
  return 0;
}

DWORD DrOkaManager::Stop() {
  if (!thread_.joinable()) return 0;
  // Requested before the event is set, so a thread woken by the event already sees the stop. After
  // the join a further call returns at once.
  thread_.request_stop();
  if (stop_event_) stop_event_.Set();
  thread_.join();
  return 0;
}

// Fills out in every case, but only a true result lets the message be used.
bool DrOkaManager::Accept(const BYTE* data, DWORD size, unsigned sender_uid, DrOkaMessage* previous,
                          DrOkaMessage* out) {
  std::memset(out, 0, sizeof *out);
  // A short message leaves the rest of out zero; bytes beyond the structure are ignored.
  std::memcpy(out, data, std::min<DWORD>(size, sizeof *out));
  if (out->marker == 0 || out->pid == 0) return false;
  // Drops a message equal in every byte to the one before it; the same message after a different
  // one passes.
  if (std::memcmp(out, previous, sizeof *out) == 0) return false;
  // Kept before the sender is checked, so a refused message sent again straight away is dropped
  // without a second trace line.
  std::memcpy(previous, out, sizeof *out);
  // Without the hook nobody counts as the service account, and the check of the user name applies
  // to every sender.
  bool service = hooks_.is_service_account && hooks_.is_service_account(sender_uid);
  if (!service) {
    // A user announces only jobs of his own: the job would run as the
    // user the message names.
    std::string sender = hooks_.user_name ? hooks_.user_name(sender_uid) : std::string();
    char named[21] = {};
    std::memcpy(named, out->user_name, sizeof out->user_name);
    // The test for an empty sender matters: a uid without a name would otherwise equal a message
    // that names no user.
    if (sender.empty() || !platform::EqualsNoCase(sender, named)) {
      Trace("[DrOkaManager] refused: uid " + std::to_string(sender_uid) + " announced a job of \"" + named + "\"");
      return false;
    }
  }
  return true;
}

void DrOkaManager::Listen(std::stop_token stop) {
  platform::Mailslot slot;
  for (int attempt = 1; !stop.stop_requested(); ++attempt) {
    DWORD e = platform::CreateMailslot(name_, 0, platform::MAILSLOT_WAIT_FOREVER, &slot);
    if (e == 0) break;
    Trace("[DrOkaManager] メールスロット作成失敗 (" + std::to_string(e) + ")");
    if (attempt == kCreateReportAt && hooks_.report)
      hooks_.report(kEventError, 0xE000044F, {"O103", std::to_string(e), name_});
    // Waits on the stop event instead of sleeping, so Stop does not have to sit out the 5 seconds.
    if (platform::WaitForSingleObject(stop_event_, 5000) == platform::WAIT_OBJECT_0) return;
  }
  DrOkaMessage previous{};
  std::string buf(32768, '\0');
  while (!stop.stop_requested()) {
    DWORD read = 0;
    platform::MailslotSender sender;
    DWORD e = slot.Read(buf.data(), static_cast<DWORD>(buf.size()), &read, &stop_event_, &sender);
    // Tested before the error, so a read ended by the stop is not traced as a failure.
    if (stop.stop_requested()) break;
    if (e != 0) {
      Trace("[DrOkaManager] メールスロット読み込み失敗 (" + std::to_string(e) + ")");
      // The pause keeps a lasting read error from turning into a busy loop.
      if (platform::WaitForSingleObject(stop_event_, 5000) == platform::WAIT_OBJECT_0) break;
      continue;
    }
    DrOkaMessage m;
    if (!Accept(reinterpret_cast<const BYTE*>(buf.data()), read, sender.uid, &previous, &m)) continue;
    ++dispatched_;
    (void)DoDispatch(&m);
  }
}

// Returns 0 also where the message is dropped; only forwarding can give an error.
DWORD DrOkaManager::DoDispatch(DrOkaMessage* m) {
  m->nul72 = m->nul88 = m->nul104 = m->nul113 = m->nul383 = 0;
  if (hooks_.is_running_machine && hooks_.is_running_machine()) {
    // Marks the message as passed on by a running machine; no job is registered on this side.
    m->job_flags |= kDrOkaForwarded;
    return hooks_.forward_to_server ? hooks_.forward_to_server(m) : common::tverr::kCommunication;
  }
  // The flag is cleared whatever the message carried, so it does not get into the job record.
  m->job_flags &= static_cast<WORD>(~kDrOkaForwarded);
  if (!hooks_.dr_oka_on || !hooks_.dr_oka_on()) return 0;
  common::tagTAV_LOGINFO record = BuildJobRecord(*m);
  // 0 stands for no number, also when the hook is missing, and no job is registered without one.
  if (record.JobNo == 0) {
    Trace("[DrOkaManager] ジョブ番号を取得できない");
    return 0;
  }
  RegisterJob(&record, m->word8);
  return 0;
}

common::tagTAV_LOGINFO DrOkaManager::BuildJobRecord(const DrOkaMessage& m) {
  common::tagTAV_LOGINFO r{};
  r.JobNo = hooks_.next_job_no ? hooks_.next_job_no() : 0;
  r.JobFlags = m.job_flags;
  r.BoxNo = m.box_no;
  r.JobNetRevision = m.word6;
  r.Reserved8 = m.word8;
  r.HasChildren = m.has_children;
  std::memcpy(r.Reserved12, &m.word12, sizeof r.Reserved12);
  r.LinkId = m.link_id;
  // The announced process id travels in this field; StartJob takes it out again as SubmitterPid
  // and RootJobPid.
  r.ConditionResult = m.pid;
  r.ExitCode = m.exit_code;
  r.Status = m.status;
  r.Priority = m.priority;
  r.StartTime = m.start_time;
  r.EndTime = m.end_time;
  r.NoParentFlag = m.byte114;
  CopyText(r.UserName, m.user_name);
  CopyText(r.SubmitMachine, m.submit_machine);
  CopyText(r.ExecMachine, m.machine_name);
  CopyText(r.OutputFile, m.output_file);
  CopyText(r.Command, m.command);
  std::string business = BaseName(common::FieldText(r.Command));
  // The record starts zeroed and the last byte is never written, so a cut name still ends in a
  // zero.
  std::strncpy(r.BusinessName, business.c_str(), sizeof r.BusinessName - 1);
  // The record's size as every job record counts it (the parameters, empty
  // here, take their terminator), so that the job log reads it back.
  r.RecordSize = static_cast<WORD>(common::kJobRecordBaseSize + strnlen(r.OutputFile, sizeof r.OutputFile) + 1 +
                                   strnlen(r.Parameters, sizeof r.Parameters) + 1);
  return r;
}

void DrOkaManager::RegisterJob(common::tagTAV_LOGINFO* rec, WORD word8) {
  // A parent is looked for only when word8 is 0; otherwise the root and parent numbers stay 0.
  if (word8 == 0 && hooks_.jobs != nullptr) {
    common::tagTAV_LOGINFO parent_update{};
    LONG parent_pos = 0;
    bool write_parent = false;
    {
      CProcListIterator it(*hooks_.jobs);
      while (CProcElem* e = it.Next()) {
        // Only jobs that have no root themselves can be the parent, matched by LinkId.
        if (e->record.RootJobNo != 0 || e->record.LinkId != rec->LinkId) continue;
        // The parent is itself the root, so both numbers are the same: under job 40 the new job
        // gets 40 twice.
        rec->RootJobNo = rec->ParentJobNo = e->record.JobNo;
        if (e->record.HasChildren == 0) {
          e->record.HasChildren = 1;
          // Copied out so that the log can be written after the iterator is gone. This happens
          // only when the flag changes from 0 to 1; a parent already marked needs no new log
          // entry.
          parent_update = e->record;
          parent_pos = e->log_position;
          write_parent = true;
          break;
        }
      }
    }
    if (write_parent && hooks_.log != nullptr && hooks_.log->IsOpened()) {
      LONG pos = parent_pos;
      hooks_.log->UpdateLogRecord(parent_update, &pos);
    }
  }
  // A job that already failed to start outside is only recorded in the job log, never started
  // here.
  if (rec->Status == common::kJobStatusStartError) {
    if (hooks_.log != nullptr && hooks_.log->IsOpened()) {
      LONG pos = 0;  // a new record
      DWORD r = hooks_.log->UpdateLogRecord(*rec, &pos);
      Trace("[DrOkaManager] 起動エラーをジョブログに記録(jobno=" + std::to_string(rec->JobNo) +
            ", ret=" + std::to_string(r) + ")");
    }
    return;
  }
  (void)StartJob(*rec);
}

DWORD DrOkaManager::StartJob(const common::tagTAV_LOGINFO& r) {
  common::TVAPI_THROW_REQUEST body{};
  body.CallerJobNo = r.JobNo;
  body.RootJobNo = r.RootJobNo;
  body.ParentJobNo = r.ParentJobNo;
  // The box number takes the low 16 bits and the revision the high 16: box 5, revision 2 gives
  // 0x00020005.
  body.JobBoxId = static_cast<DWORD>(r.BoxNo) | (static_cast<DWORD>(r.JobNetRevision) << 16);
  body.Priority = r.Priority;
  // The standard handles stay 0: a job of the outside environment never
  // writes into the service's own output.
  body.SubmitterPid = r.ConditionResult;
  body.NoParentNotice = 1;
  body.RootJobPid = r.ConditionResult;
  body.JobType = 1;
  CopyText(body.UserName, r.UserName);
  CopyText(body.MachineName, r.SubmitMachine);
  CopyText(body.QueueName, r.QueueName);
  CopyText(body.BusinessName, r.BusinessName);
  CopyText(body.Command, r.Command);
  CopyText(body.Parameters, r.Parameters);
  CopyText(body.WorkFolder, r.WorkFolder);
  common::TV_QUEUE_JOB_RECORD rec{};
  std::string stdout_path = hooks_.stdout_path ? hooks_.stdout_path() : std::string();
  DWORD b = api::BuildQueueJobRecord(&rec, body, stdout_path);
  // A body that cannot be turned into a record is not submitted, and the error goes back without a
  // trace line.
  if (b != 0) return b;
  // Set on the finished record, since the body above has been given no execution machine.
  rec.JobNo = r.JobNo;
  CopyText(rec.ExecMachine, r.ExecMachine);
  // Without the hook the job counts as failed with a communication error.
  DWORD result = hooks_.submit_non_queue ? hooks_.submit_non_queue(&rec) : common::tverr::kCommunication;
  Trace("[DrOkaManager] ジョブ起動(jobno=" + std::to_string(r.JobNo) + ", ret=" + std::to_string(result) + ")");
  return result;
}

}  // namespace opsvc
