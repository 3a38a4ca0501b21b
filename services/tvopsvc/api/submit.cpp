/*
 * Takes a submit request from the API, turns its body into a queue job record, and either writes
 * it to a queue or starts the job directly. Submit settles the job's user and message machine
 * first, waits until submissions are open, then draws a job number; refusals after that point
 * mostly go through RejectJob, which records the job as ended. A direct job whose exclusive
 * resource is in use gets a waiting thread instead. One mutex guards the hold and stop flags and
 * the list of those threads, and Stop ends them.
 */
#include "services/tvopsvc/api/submit.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "libs/common/records/api_requests.h"
#include "libs/common/records/names.h"
#include "libs/common/records/status_message.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/socket/socket.h"
#include "platform/text/text.h"
#include "services/tvopsvc/jobs/format.h"
#include "services/tvopsvc/jobs/job_manager.h"
#include "services/tvopsvc/queues/queue_file.h"
#include "services/tvopsvc/queues/queue_manager.h"

namespace opsvc::api {

namespace tvapi = common::tvapi;
using common::tagTAV_LOGINFO;
using common::TV_QUEUE_JOB_RECORD;
using common::TVAPI_THROW_REQUEST;

namespace {

constexpr DWORD kSubmitRequest = 0x70051;
// Stands for "no such job" where job flags are expected. All 16 bits are set, so compare with it
// before testing single flags, or each flag would seem present.
constexpr WORD kUnknownJobState = 65535;
constexpr DWORD kStartErrorExitCode = 0x20000003;

// Copies one text of the body into its record field. The text may run
// into the next body field (its length is measured up to the body's end);
// a text of exactly the field's width is kept cut by one byte, a longer
// one is refused.
bool CopyText(char* field, std::size_t width, const char* text, const char* body_end) {
  std::size_t room = static_cast<std::size_t>(body_end - text);
  std::size_t len = strnlen(text, room);
  // No terminator before the body's end gives len == room and is refused. For a 16-byte field, 15
  // characters are kept whole, 16 are cut to 15 and 17 are refused.
  if (len == room || len > width) return false;
  std::size_t keep = len < width ? len : width - 1;
  std::memset(field, 0, width);
  std::memcpy(field, text, keep);
  return true;
}

// Prints the value as signed, so 0xFFFFFFFF comes out as "-1".
std::string Num(DWORD v) { return std::to_string(static_cast<long>(static_cast<LONG>(v))); }

}  // namespace

// Fills the record from the request alone. JobNo and ExecMachine stay zero; Submit sets the number
// later. When a check fails the record is left partly filled and must not be used.
DWORD BuildQueueJobRecord(TV_QUEUE_JOB_RECORD* rec, const TVAPI_THROW_REQUEST& b, std::string_view stdout_folder) {
  std::memset(rec, 0, sizeof *rec);
  const char* end = reinterpret_cast<const char*>(&b) + sizeof b;
  // The texts in the order the build checks them.
  struct Text {
    char* field;
    std::size_t width;
    const char* from;
  };
  const Text texts[] = {
      {rec->UserName, sizeof rec->UserName, b.UserName},
      {rec->SubmitMachine, sizeof rec->SubmitMachine, b.MachineName},
      {rec->QueueName, sizeof rec->QueueName, b.QueueName},
      {rec->BusinessName, sizeof rec->BusinessName, b.BusinessName},
      {rec->Command, sizeof rec->Command, b.Command},
      {rec->Parameters, sizeof rec->Parameters, b.Parameters},
      {rec->WorkFolder, sizeof rec->WorkFolder, b.WorkFolder},
      {rec->EnvFile, sizeof rec->EnvFile, b.EnvFile},
      {rec->UserStdOutFile, sizeof rec->UserStdOutFile, b.StdoutFile},
  };
  // The texts and counts are checked before the other fields are copied, because the loops below
  // trust BoxCount as their limit.
  for (const Text& t : texts)
    if (!CopyText(t.field, t.width, t.from, end)) return common::tverr::kParameter;
  // A request carries at most 256 box numbers and 10 exclusive names; a
  // count above what the body holds is refused rather than read beyond it.
  if (b.BoxCount > common::kThrowMaxBoxes) return common::tverr::kParameter;
  // The count matters only with the flag set; without it neither the count nor the names are
  // copied, so an odd count does no harm.
  if (b.ExclusiveFlag != 0 && b.ExclusiveCount > common::kMaxExclusiveNames) return common::tverr::kParameter;

  rec->RecordSize = common::kQueueJobRecordSize;
  rec->RootJobNo = b.RootJobNo;
  rec->ParentJobNo = b.ParentJobNo;
  rec->BoxNo = b.JobBoxId;
  rec->QueueState = common::kQueueStateWaiting;
  rec->JobPriority = b.Priority;
  rec->StdoutMode = b.StdoutMode;
  rec->StdInHandle = b.StdInHandle;
  rec->StdOutHandle = b.StdOutHandle;
  rec->StdErrHandle = b.StdErrHandle;
  rec->SubmitterPid = b.SubmitterPid;
  rec->StartKind = b.StartOrigin;
  rec->NoParentNotice = b.NoParentNotice;
  rec->EnvTopPid = b.RootJobPid;
  rec->NoWatch = b.NoWatch;
  rec->BoxCount = b.BoxCount;
  // ThrowBox is given a local copy, so the caller's request stays as it came.
  TVAPI_THROW_REQUEST copy = b;
  for (DWORD i = 0; i < b.BoxCount; ++i) rec->BoxNumbers[i] = common::ThrowBox(copy, i);
  rec->RepeatInterval = b.RepeatInterval;
  rec->RepeatLimit = b.RepeatLimit;
  rec->RepeatEndTime = b.RepeatEndTime;
  rec->SubmitTime = static_cast<DWORD>(std::time(nullptr));
  // At most 256 bytes are taken. No terminator is copied; the rest of the field keeps the zeros of
  // the memset above.
  std::string folder(stdout_folder.substr(0, 256));
  std::memcpy(rec->StdOutFolder, folder.data(), folder.size());
  rec->NestLevel = b.NestLevel;
  rec->EarlierJobNo = b.EarlierJobNo;
  rec->RepeatLastCount = b.OriginRef;
  rec->TimeLimit = b.TimeLimit;
  rec->StartMethod = b.StartMethod;
  // Request and record use different names here. The value 2 in EndMessageTarget makes
  // CheckMessageMachine verify SubmitMachine, and the low bits of EventLogReport become report
  // flags in the job record.
  rec->EndMessageTarget = b.OptionValue;
  rec->EventLogReport = b.ThrowFlags;
  rec->ExclusiveFlag = b.ExclusiveFlag;
  if (b.ExclusiveFlag != 0) {
    rec->ExclusiveCount = b.ExclusiveCount;
    for (std::size_t i = 0; i < common::kMaxExclusiveNames; ++i) {
      // All name slots are copied, whatever the count, and each gets a forced terminator, since
      // these names did not pass through CopyText.
      std::memcpy(rec->ExclusiveNames[i], b.ExclusiveNames[i], common::kExclusiveNameSize - 1);
      rec->ExclusiveNames[i][common::kExclusiveNameSize - 1] = '\0';
    }
  }
  // A repeated job leaves its exclusive resources to the engine.
  if ((b.RepeatInterval != 0 || b.RepeatLimit != 0 || b.RepeatEndTime != 0) && b.NoWatch == 0) rec->ExclusiveFlag = 0;
  return 0;
}

// Gives the job-log form of a queue record. RejectJob uses it and then overwrites the status, exit
// code and times, which a queue record does not supply in final form.
void BuildJobRecordFromQueueJob(tagTAV_LOGINFO* r, const TV_QUEUE_JOB_RECORD& q) {
  std::memset(r, 0, sizeof *r);
  r->JobNo = q.JobNo;
  r->RootJobNo = q.RootJobNo;
  r->ParentJobNo = q.ParentJobNo;
  // The job record holds only 16 bits of the box number: 0x12345 becomes 0x2345.
  r->BoxNo = static_cast<WORD>(q.BoxNo & 0xFFFF);
  r->Status = q.QueueState;
  r->Priority = q.JobPriority;
  WORD flags = 0;
  if (q.StartKind >= 1 && q.StartKind <= 3) flags |= common::kJobFlagScheduled;
  // Modes 1 to 4 become 4 to 7 in the bits from 10 up: mode 1 gives 0x1000, mode 4 gives 0x1C00.
  // Other modes leave these bits zero.
  if (q.StdoutMode >= 1 && q.StdoutMode <= 4) flags |= static_cast<WORD>((3 + q.StdoutMode) << 10);
  if (q.EndMessageTarget == 1) flags |= common::kJobFlagMessageUser;
  else if (q.EndMessageTarget == 2) flags |= common::kJobFlagMessageMachine;
  // One report flag at most is set and the lowest bit wins: a value of 6 sets only the start-error
  // flag.
  if (q.EventLogReport & 1) flags |= common::kJobFlagReportStart;
  else if (q.EventLogReport & 2) flags |= common::kJobFlagReportStartError;
  else if (q.EventLogReport & 4) flags |= common::kJobFlagReportEnd;
  if (q.ExclusiveFlag == 1) flags |= common::kJobFlagExclusive;
  r->JobFlags = flags;
  r->NoParentFlag = q.NoParentNotice == 1 ? 1 : 0;
  r->RepeatInterval = q.RepeatInterval;
  r->RepeatLimit = q.RepeatLimit;
  r->RepeatEndTime = q.RepeatEndTime;
  // The sizes come from the destination, so each field of the queue record must be at least as
  // wide as its counterpart here.
  std::memcpy(r->UserName, q.UserName, sizeof r->UserName);
  std::memcpy(r->SubmitMachine, q.SubmitMachine, sizeof r->SubmitMachine);
  std::memcpy(r->QueueName, q.QueueName, sizeof r->QueueName);
  std::memcpy(r->ExecMachine, q.ExecMachine, sizeof r->ExecMachine);
  std::memcpy(r->BusinessName, q.BusinessName, sizeof r->BusinessName);
  std::memcpy(r->Command, q.Command, sizeof r->Command);
  std::memcpy(r->WorkFolder, q.WorkFolder, sizeof r->WorkFolder);
  std::memcpy(r->Parameters, q.Parameters, sizeof r->Parameters);
  r->EarlierJobNo = q.EarlierJobNo;
  r->TimeLimit = q.TimeLimit;
  r->StartMethod = q.StartMethod;
  // The size every job record carries; the job log passes over a slot
  // whose size is below its fixed part, so a smaller figure would lose the
  // record there.
  r->RecordSize = common::JobRecordSizeOf(*r);
}

JobSubmitter::JobSubmitter(SubmitSettings settings) : settings_(std::move(settings)) {}

JobSubmitter::~JobSubmitter() { Stop(); }

// Final: stopping_ is never cleared again. A second call, such as the destructor's after an
// explicit Stop, finds an empty list and does nothing more.
void JobSubmitter::Stop() {
  std::list<WaitThread> threads;
  {
    std::lock_guard<std::mutex> g(waits_mu_);
    stopping_ = true;
    // The threads are moved out so that they are joined without holding the mutex.
    threads.swap(waits_);
  }
  // Wakes submissions blocked in WaitOpen, which would otherwise wait for an OpenSubmissions that
  // may not come.
  open_cv_.notify_all();
  // All threads are asked to stop before the first join, so their last wait slices of up to 500 ms
  // overlap instead of adding up.
  for (auto& t : threads) t.thread.request_stop();
  threads.clear();  // joins
}

void JobSubmitter::HoldSubmissions() {
  std::lock_guard<std::mutex> g(waits_mu_);
  held_ = true;
}

void JobSubmitter::OpenSubmissions() {
  {
    std::lock_guard<std::mutex> g(waits_mu_);
    held_ = false;
  }
  open_cv_.notify_all();
}

// Blocks while submissions are held. The result depends on held_ alone: a stop during the hold
// gives false, but a stop after opening still gives true, and then StartExclusiveWait is what
// refuses new waits.
bool JobSubmitter::WaitOpen() {
  std::unique_lock<std::mutex> g(waits_mu_);
  open_cv_.wait(g, [this] { return !held_ || stopping_; });
  return !held_;
}

std::size_t JobSubmitter::exclusive_waits() {
  std::lock_guard<std::mutex> g(waits_mu_);
  return waits_.size();
}

// Returns the job's flags, not its status. Jobs known to the job manager come first, then the job
// log if it is open.
WORD JobSubmitter::GetJobState(DWORD job_no) {
  tagTAV_LOGINFO rec;
  if (settings_.jobs->Find(job_no, &rec)) return rec.JobFlags;
  JobLog& log = settings_.jobs->log();
  if (log.IsOpened() && log.QueryRecord(job_no, &rec) == 0) return rec.JobFlags;
  return kUnknownJobState;
}

// The queue manager's answer wins; without one the submitting machine stands in.
// CheckMessageMachine may have replaced that name, so it has to run before this is called.
std::string JobSubmitter::ParentMachine(DWORD parent, const TV_QUEUE_JOB_RECORD& rec) {
  std::string m = settings_.queues->GetJobExecMachine(parent);
  if (m.empty()) m = common::FieldText(rec.SubmitMachine);
  return m;
}

void JobSubmitter::CheckMessageMachine(TvapiManagerEx& m, TvapiSessionSock& s, TV_QUEUE_JOB_RECORD* rec) {
  // The service account may name any machine, as it may name any user.
  if (rec->EndMessageTarget != 2 || s.peer_is_service_account()) return;
  std::string named(common::FieldText(rec->SubmitMachine));
  std::uint32_t peer = 0;
  WORD port = 0;
  std::string machine;
  // A peer address that cannot be read counts as this computer, as does a loopback address.
  bool here = platform::PeerAddress(s.fd(), &peer, &port) != 0 || platform::IsLoopbackAddress(peer);
  if (here) {
    // From this computer: any of its own names stands for it.
    if (named.empty() || settings_.links->IsOwnName(named)) return;
    machine = settings_.links->ComputerName();
  } else {
    std::uint32_t address = 0;
    // From another computer, the name is kept only if it resolves to the very address the
    // connection comes from.
    if (!named.empty() && platform::ResolveIPv4(named, &address) == 0 && address == peer) return;
    machine = platform::FormatIPv4(peer);
  }
  m.Log("[THROWJOB2] machine \"" + named + "\" named by a request from " +
        (here ? std::string("this computer") : machine) + ": the end message goes to " + machine);
  // A name that does not match is replaced rather than refused, so the job still runs. The field
  // is cleared first so that nothing of a longer old name remains.
  std::memset(rec->SubmitMachine, 0, sizeof rec->SubmitMachine);
  std::memcpy(rec->SubmitMachine, machine.data(), std::min(machine.size(), sizeof rec->SubmitMachine - 1));
}

DWORD JobSubmitter::SubmitJob(TvapiManagerEx& m, TvapiSessionSock& s, TVAPI_THROW_REQUEST* body, DWORD* job_no) {
  return Submit(m, s, body, job_no, nullptr);
}

// Differs from SubmitJob by the earlier submit time it passes on. Its presence also keeps Submit
// from writing a second audit entry for the same job.
DWORD JobSubmitter::ResubmitJob(TvapiManagerEx& m, TvapiSessionSock& s, TVAPI_THROW_REQUEST* body, DWORD* job_no,
                                DWORD submit_time) {
  return Submit(m, s, body, job_no, &submit_time);
}

// Runs the checks in a fixed order. Up to the job number, a refusal only returns an error; after
// it, the refusals made here leave a job record through RejectJob. A nonzero result is not always
// final: kExclusiveWait means that the job waits for a resource.
DWORD JobSubmitter::Submit(TvapiManagerEx& m, TvapiSessionSock& s, TVAPI_THROW_REQUEST* body, DWORD* job_no,
                           const DWORD* resubmit_time) {
  TV_QUEUE_JOB_RECORD rec;
  DWORD r = BuildQueueJobRecord(&rec, *body, settings_.links->StdOutPath());
  if (r != 0) {
    m.Log("[THROWJOB2] refused: a text of the request runs past its field");
    return r;
  }
  // The record was just stamped with the current time. Only start kind 3, or kind 2 with a nonzero
  // OriginRef, gets the earlier time back; other resubmitted jobs keep the new one.
  if (resubmit_time != nullptr && (rec.StartKind == 3 || (rec.StartKind == 2 && body->OriginRef != 0)))
    rec.SubmitTime = *resubmit_time;
  // The job runs as the user the record names: that must be the caller
  // itself, unless the caller is the service account acting for others.
  std::string named(common::FieldText(rec.UserName));
  const std::string& caller = s.peer().user;
  if (!s.peer_is_service_account() && !named.empty() && !platform::EqualsNoCase(named, caller)) {
    m.Log("[THROWJOB2] refused: user \"" + named + "\" named by authenticated user \"" + caller + "\"");
    return common::tverr::kRightsCheckFailed;
  }
  // The library sends the name upper-cased; the account's own spelling is
  // what the job is started under. The service account may name others.
  std::string owner = named;
  // With no name given, a service account's job belongs to the session's user, which a sub-header
  // may have set, and anyone else's to the authenticated caller.
  if (named.empty()) owner = s.peer_is_service_account() ? std::string(common::FieldText(s.user_name)) : caller;
  if (platform::EqualsNoCase(named, caller)) owner = caller;
  std::memset(rec.UserName, 0, sizeof rec.UserName);
  std::memcpy(rec.UserName, owner.data(), std::min(owner.size(), sizeof rec.UserName - 1));
  CheckMessageMachine(m, s, &rec);

  // Job numbers are drawn only once submissions are open, so a request that arrives during the
  // hold waits here on its own thread of control.
  if (!WaitOpen()) {
    m.Log("[THROWJOB2] refused: the service stopped before its queues were restored");
    return common::tverr::kCommunication;
  }
  DWORD no = settings_.links->GetNextJobNo();
  if (no == 0) return common::tverr::kNoMemory;
  rec.JobNo = no;

  if (settings_.audit && resubmit_time == nullptr) {
    settings_.audit(std::string(common::FieldText(s.user_name)), std::to_string(no), "ジョブ投入",
                    Num(body->ParentJobNo) + " " + std::string(common::FieldText(s.program_name)));
  }

  if (settings_.links->PowerOffInProgress()) {
    // Only the installation's own power-off tool passes: a command of that
    // name anywhere else is refused like any other.
    std::string_view command = common::FieldText(rec.Command);
    platform::PathParts parts = platform::SplitPath(command);
    std::string folder(platform::FolderPart(command));
    const std::string& install = settings_.queues->install_folder();
    // Both the name and the exact folder must match. With an install folder of /opt/app,
    // /opt/app/TVOFF passes and /tmp/TVOFF does not. An empty install folder lets nothing pass.
    bool own_tool = platform::EqualsNoCase(parts.name, "TVOFF") && !install.empty() &&
                    (folder == install + "/" || folder == install + "\\");
    if (!own_tool) {
      RejectJob(&rec, common::tverr::kPowerOffInProgress, common::kJobStatusStartError);
      return common::tverr::kPowerOffInProgress;
    }
    // Asks for a direct start instead of a queue. A nonzero queue_control below still sends the
    // job through its queue.
    body->JobType = common::kThrowJobTypeNoQueue;
  }

  if (body->ParentJobNo != 0) {
    if (body->NoParentNotice == 0) {
      WORD flags = GetJobState(body->ParentJobNo);
      // The parent may no longer be known, so the root job's flags stand in for it.
      if (flags == kUnknownJobState) flags = GetJobState(body->RootJobNo);
      // The parent's side is told of the new job unless the flags found are unknown, or mark a
      // repeated job or a job net.
      if (flags != kUnknownJobState && (flags & common::kJobFlagRepeat) == 0 &&
          (flags & common::kJobFlagTypeMask) != common::kJobTypeJobNet) {
        std::string machine = ParentMachine(body->ParentJobNo, rec);
        settings_.jobs->NotifyJobThrow(machine.c_str(), body->ParentJobNo, no, body->JobBoxId);
      }
    }
    // Both jobs are looked at even after one is found suspending, because a terminating one
    // outweighs it: parent suspending and root terminating still means rejection. If only
    // suspension is found, the job goes on in the suspended state.
    for (DWORD job : {body->ParentJobNo, rec.RootJobNo}) {
      if (job == 0) continue;
      DWORD st = settings_.jobs->GetElemState(job);
      if (st == kElemTerminating) {
        RejectJob(&rec, 0xFFFFFFFFu, common::kJobStatusTerminated);
        return common::tverr::kParentBeingKilled;
      }
      if (st == kElemSuspending) rec.QueueState = common::kQueueStateSuspended;
    }
  }

  // Without the callback the value is 0, which lets no-queue jobs start directly. Any other value
  // sends them to SubmitQueueJob, where the queue must exist and the user needs the right to it.
  DWORD queue_control = settings_.queue_control ? settings_.queue_control() : 0;
  if (body->JobType == common::kThrowJobTypeNoQueue && queue_control == 0) r = SubmitNonQueueJob(&rec);
  else r = SubmitQueueJob(s, &rec);
  // *job_no is written on success only; a job left waiting for a resource does not report its
  // number to the caller.
  if (r == 0) *job_no = no;
  m.Log("[THROWJOB2] job " + std::to_string(no) + " user " + std::string(common::FieldText(rec.UserName)) + " queue " +
        std::string(common::FieldText(rec.QueueName)) + " result " + std::to_string(r));
  return r;
}

DWORD JobSubmitter::SubmitQueueJob(TvapiSessionSock& s, TV_QUEUE_JOB_RECORD* rec) {
  std::string queue(common::FieldText(rec->QueueName));
  if (settings_.queues->FindJobQueue(queue) == nullptr) {
    RejectJob(rec, common::tverr::kNoSuchQueue, common::kJobStatusStartError);
    return common::tverr::kNoSuchQueue;
  }
  DWORD rights = 0;
  // Without a queue_rights callback, or when it fails, checked is false and the job is refused.
  bool checked =
      settings_.queue_rights && settings_.queue_rights(std::string(common::FieldText(s.server_name)),
                                                       std::string(common::FieldText(s.user_name)), queue, &rights);
  if (!checked || (rights & common::kRightUse2) == 0) {
    RejectJob(rec, common::tverr::kNoThrowRight, common::kJobStatusStartError);
    return common::tverr::kNoThrowRight;
  }
  DWORD r = settings_.queues->WriteJobFile(*rec);
  if (r != 0) RejectJob(rec, r, common::kJobStatusStartError);
  return r;
}

DWORD JobSubmitter::SubmitNonQueueJob(TV_QUEUE_JOB_RECORD* rec) {
  ServiceLinks& links = *settings_.links;
  std::string business(common::FieldText(rec->BusinessName));
  if (rec->ExclusiveFlag != 0) {
    // The lock covers both the look at the names and the registration. Otherwise two submissions
    // could each find a resource free and both take it.
    links.LockExclusives();
    platform::Event in_use;
    DWORD count = std::min<DWORD>(rec->ExclusiveCount, common::kMaxExclusiveNames);
    // Stops at the first name in use; one event is enough to wait on. Empty names are passed over.
    for (DWORD i = 0; i < count && !in_use; ++i) {
      std::string_view n = common::FieldText(rec->ExclusiveNames[i]);
      if (n.empty()) continue;
      if (settings_.open_wait_event) in_use = settings_.open_wait_event(n);
    }
    if (in_use) {
      // Unlocked before the wait starts, so that other submissions can go on meanwhile.
      links.UnlockExclusives();
      ExclusiveWait w;
      w.event = std::move(in_use);
      w.parent_job_no = rec->ParentJobNo;
      w.job_no = rec->JobNo;
      w.box_no = rec->BoxNo;
      w.machine = ParentMachine(rec->ParentJobNo, *rec);
      DWORD r = StartExclusiveWait(std::move(w));
      if (r != 0) {
        if (settings_.report_code) settings_.report_code(3, static_cast<long>(r));
        RejectJob(rec, r, common::kJobStatusStartError);
        return r;
      }
      // The job is not rejected here, since its waiting thread will report through
      // NotifyJobExclusive once the resource is free.
      return common::tverr::kExclusiveWait;
    }
    DWORD r = links.RegisterExclusive(business);
    links.UnlockExclusives();
    if (r != 0) {
      char line[160];
      std::snprintf(line, sizeof line, "排他設定失敗 (errorcode = 0x%08x, jobno = %u, resouce = %s)", r, rec->JobNo,
                    business.c_str());
      links.ServiceLog(line);
      if (settings_.report_code) settings_.report_code(3, 8);
      RejectJob(rec, common::tverr::kNoMemory, common::kJobStatusStartError);
      return r;
    }
  }
  DWORD r = settings_.queues->StartNonQueueJob(rec);
  if (r == 0) return 0;
  // The job never ran in a queue, so its error record carries no queue name.
  std::memset(rec->QueueName, 0, sizeof rec->QueueName);
  LONG code = static_cast<LONG>(r);
  // Start results -2 and -3 (0xFFFFFFFE and 0xFFFFFFFD) are recorded as exit code 0x20000003,
  // while the caller still receives the original result.
  RejectJob(rec, (code == -2 || code == -3) ? kStartErrorExitCode : r, common::kJobStatusStartError);
  if (rec->ExclusiveFlag != 0) {
    // Gives back the registration made above, since no started job is there to release it. A
    // failure is only logged and does not change the result.
    DWORD rr = links.ReleaseExclusive(business);
    if (rr != 0) {
      char line[120];
      std::snprintf(line, sizeof line, "排他解除失敗 (errorcode = 0x%08x, jobno = %u)", rr, rec->JobNo);
      links.ServiceLog(line);
    }
  }
  return r;
}

DWORD JobSubmitter::StartExclusiveWait(ExclusiveWait w) {
  std::lock_guard<std::mutex> g(waits_mu_);
  // Tested under the mutex that Stop holds when it takes the list, so no thread can be added after
  // that and miss its join.
  if (stopping_) return platform::ERROR_SERVICE_DOES_NOT_EXIST;
  // Ended threads are joined here, so the list holds only live waits.
  for (auto it = waits_.begin(); it != waits_.end();) {
    // The thread sets done as its last step, so the join in erase waits only for the thread to
    // return.
    if (*it->done) it = waits_.erase(it);
    else ++it;
  }
  JobManager* jobs = settings_.jobs;
  // Shared by the list entry and the thread, so the flag lives as long as either needs it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  WaitThread& slot = waits_.emplace_back();
  slot.done = done;
  slot.thread = std::jthread([jobs, w = std::move(w), done](std::stop_token st) mutable {
    // The event fires when the resource's last user lets it go; a service
    // stop ends the wait too (the job is then not submitted again).
    while (!st.stop_requested()) {
      // Waits in slices of 500 ms so that a stop request is noticed even if the event never fires.
      if (platform::WaitForSingleObject(w.event, 500) == platform::WAIT_OBJECT_0) {
        jobs->NotifyJobExclusive(w.machine.c_str(), w.parent_job_no, w.job_no, w.box_no);
        break;
      }
    }
    w.event.Close();
    *done = true;
  });
  return 0;
}

// Finishes a job that will not run: sends the error message, removes its environment file, tells
// the parent, writes the job record and wakes those waiting for the job. It returns 0 in every
// case; callers return their own error code.
DWORD JobSubmitter::RejectJob(TV_QUEUE_JOB_RECORD* q, DWORD exit_code, DWORD status) {
  tagTAV_LOGINFO rec;
  BuildJobRecordFromQueueJob(&rec, *q);
  DWORD now = static_cast<DWORD>(std::time(nullptr));
  rec.ExitCode = exit_code;
  rec.Status = status;
  // For start kinds 2 and 3 the start time stays 0, and the end message below carries that 0 too.
  if (q->StartKind != 2 && q->StartKind != 3) rec.StartTime = now;
  rec.EndTime = now;
  JobManager& jm = *settings_.jobs;
  jm.SendJobEndMessage(common::TAVO_MAILID_ERROR, rec.JobFlags, rec.JobNo, rec.StartTime, rec.BusinessName,
                       rec.UserName, rec.SubmitMachine, rec.ExitCode);
  // Only the submitter's environment-save file of the installation's TEMP
  // folder is removed; a path the request names elsewhere is kept.
  std::string env(common::FieldText(q->EnvFile));
  // A failed removal does not stop the rejection. It is traced unless the code is 2.
  if (DWORD err = DeleteEnvFile(env, settings_.queues->install_folder()); err != 0 && err != 2)
    settings_.links->Trace(
        Fmt("[RejectJob] 環境ファイル削除失敗(%s エラー:%u)", platform::TerminalSafe(env).c_str(), err));
  // The root number decides whether there is anyone to tell, but the notice is addressed to the
  // parent.
  if (q->RootJobNo != 0) {
    std::string parent = ParentMachine(q->ParentJobNo, *q);
    jm.NotifyJobFinish(parent.c_str(), q->ParentJobNo, q->JobNo, q->BoxNo, status, exit_code, nullptr, nullptr);
  }
  jm.CreateErrorJobProc(&rec, 1);
  settings_.links->NotifyJobWaiters(rec);
  return 0;
}

void InstallSubmitHandler(TvapiManagerEx& manager, JobSubmitter* submitter) {
  manager.SetHandler(kSubmitRequest, [submitter](TvapiManagerEx& m, TvapiSessionSock& s) {
    // The body is read before the rights are checked, so that a refused request leaves none of its
    // bytes to be taken for the next header. If the read fails there is no answer, as the session
    // is already marked unused.
    if (s.RetrieveRequestData(s.request.DataSize) != 0) return;
    DWORD error = 0, job_no = 0;
    if ((s.rights & common::kRightThrow) == 0) {
      error = common::tverr::kNoThrowRight;
    } else if (s.request.DataSize < sizeof(TVAPI_THROW_REQUEST)) {
      error = common::tverr::kParameter;
    } else {
      TVAPI_THROW_REQUEST body;
      // Works on a copy because Submit may change the job type and s.data is reused for the
      // answer. Bytes beyond the structure are ignored.
      std::memcpy(&body, s.data, sizeof body);
      error = submitter->SubmitJob(m, s, &body, &job_no);
    }
    if (error == 0) {
      // A successful answer is the bare job number; an error answer carries no data.
      std::memcpy(s.data, &job_no, sizeof job_no);
      s.SetResponse(0, sizeof job_no);
    } else {
      s.SetResponse(error, 0);
    }
    s.ReturnResponse();
  });
}

}  // namespace opsvc::api
