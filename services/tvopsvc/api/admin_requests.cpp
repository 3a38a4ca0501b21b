/*
 * Carries out the administrative requests of the job engine: control of all jobs, machine and
 * queue definitions, moves of queued jobs and release of exclusive resources. InstallAdminHandlers
 * binds one shared Admin object to the request ids, and its handlers read the body, check its
 * shape and the caller's rights, call the job or queue manager and send one result code through
 * Answer. The free functions for job status, stopping and continuing job nets send no answer
 * themselves but return the code to their caller. ContinueJobNet goes furthest: it rebuilds a
 * submit request from the stopped run's queue file and log records and passes it to the submitter.
 */
#include "services/tvopsvc/api/admin_requests.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "libs/common/records/api_requests.h"
#include "libs/common/records/queue_admin.h"
#include "libs/common/records/status_message.h"
#include "services/tvopsvc/api/submit.h"
#include "services/tvopsvc/jobs/job_manager.h"
#include "services/tvopsvc/queues/control.h"
#include "services/tvopsvc/queues/queue_file.h"
#include "services/tvopsvc/queues/queue_manager.h"

namespace opsvc::api {

namespace tvapi = common::tvapi;
namespace tverr = common::tverr;
using common::tagTAV_LOGINFO;
using handler::Answer;
using handler::HasUse;
using handler::IsAdministrator;
using handler::ReadBody;
using handler::TakeBody;
using handler::User;

namespace {

std::string Num(long v) { return std::to_string(v); }

// Decides by whether the job's flags say its queue file is kept. This is a different test from the
// kJobTypeJobNet type mask that ContinueJobNet uses when it collects boxes.
bool IsJobNet(WORD flags) { return common::JobKeepsQueueFile(flags); }

// Copied straight from the request bytes, so the field order and the unused bytes fix the offsets:
// 36 + 4 + 8 = 48.
struct MachineBody {
  char Name[36];
  DWORD MaxRunning;
  BYTE Unused[8];
};
static_assert(sizeof(MachineBody) == 48);

// The fixed head of a queue request. The machine names follow it from byte 80 on, Count slots of
// 17 bytes each, and BuildQueue reads them from the session data because this struct does not
// cover them.
struct QueueBody {
  WORD Size, Count;
  char Name[16];
  DWORD Type, Condition, MaxRunning;
  BYTE Unused32[20];
  DWORD Priority, RetryCount, RetryInterval;
  BYTE Unused64[16];
};
static_assert(sizeof(QueueBody) == 80);

// One instance serves all the bound request ids. It keeps nothing about a request between calls;
// whatever belongs to a request lives in locals or in the session.
class Admin {
 public:
  explicit Admin(AdminCore core) : c_(std::move(core)) {}

  void ControlAllJobs(TvapiManagerEx& m, TvapiSessionSock& s);
  void AddMachine(TvapiManagerEx& m, TvapiSessionSock& s);
  void DelMachine(TvapiManagerEx& m, TvapiSessionSock& s);
  void UpdMachine(TvapiManagerEx& m, TvapiSessionSock& s);
  void AddJobQueue(TvapiManagerEx& m, TvapiSessionSock& s);
  void DelJobQueue(TvapiManagerEx& m, TvapiSessionSock& s);
  void UpdJobQueue(TvapiManagerEx& m, TvapiSessionSock& s);
  void MoveQueueJob(TvapiManagerEx& m, TvapiSessionSock& s);
  void FreeExclusive(TvapiManagerEx& m, TvapiSessionSock& s);

 private:
  // The audit hook is optional; without one the call does nothing. The user recorded is the
  // session's, not one named in the body.
  void Audit(const TvapiSessionSock& s, const std::string& target, const std::string& action,
             const std::string& option = "") const {
    if (c_.audit) c_.audit(User(s), target, action, option);
  }
  // Returns true when the request was turned down, and has then already sent the answer, so a
  // caller must return without answering again. Both refusals give the client the same code; only
  // the missing administrator right is written to the log.
  bool Refused(TvapiManagerEx& m, TvapiSessionSock& s, const char* what) {
    if (!HasUse(s)) {
      Answer(s, tverr::kNoUseRight);
      return true;
    }
    if (!IsAdministrator(s)) {
      m.Log(std::string("[") + what + "] refused: not an administrator: " + User(s));
      Answer(s, tverr::kNoUseRight);
      return true;
    }
    return false;
  }
  // Upper-cases a machine name so that different spellings reach the queue manager as one. A name
  // that contains the connector text keeps its case, since such an address carries text that is
  // not a plain machine name.
  std::string MachineName(std::string name) const {
    if (name.find(c_.nqs_connector) == std::string::npos) platform::UpperAsciiInPlace(name);
    return name;
  }
  // The queue record of an ADD/UPDJOBQUEUE body: false for a body that
  // does not hold what it announces.
  bool BuildQueue(const TvapiSessionSock& s, common::TAV_QUEUE_RECORD* rec) const;

  // The jobs and queues pointers are used without a test and must be set before a handler runs.
  // The hooks (audit, service_log, clear_exclusives, release_exclusive) may be empty and are
  // tested before each call.
  AdminCore c_;
};

// ---- CONTROLALLJOBS --------------------------------------------------------------

void Admin::ControlAllJobs(TvapiManagerEx& m, TvapiSessionSock& s) {
  // When ReadBody returns false the handler leaves without an answer; the other handlers keep to
  // the same rule.
  if (!ReadBody(s)) return;
  common::TvapiControlAllJobsRequest req;
  if (!TakeBody(s, &req) || !common::FieldTerminated(req.Name)) return Answer(s, tverr::kParameter);
  if (Refused(m, s, "CONTROLALLJOBS")) return;
  std::string name(common::FieldText(req.Name));
  // An empty name becomes a null pointer, which the stop walk below takes as no restriction to one
  // machine.
  const char* machine = name.empty() ? nullptr : name.c_str();
  m.Log("[CONTROLALLJOBS] mode " + Num(req.Action) + " machine " + name + " by " + User(s));
  // Modes 1, 2, 5, 6 and 8 are answered with a fixed error and touch no job. Mode 7 is the one
  // that leaves the switch and goes on to the stop code below; a mode not listed, such as 3, is
  // answered 0 with nothing done.
  switch (req.Action) {
    case 0:
      c_.jobs->ControlJobs(kElemTerminating, common::kJobControlWithCode, req.ExitCode, machine);
      return Answer(s, 0);
    case 1: return Answer(s, tverr::kSuspendFailed);
    case 2: return Answer(s, tverr::kResumeFailed);
    case 4: QueueControl(*c_.queues).ControlMachineJobs(machine); return Answer(s, 0);
    case 5: return Answer(s, tverr::kReleaseFailed);
    case 6: return Answer(s, tverr::kDeleteFailed);
    case 8: return Answer(s, tverr::kContinueFailed);
    case 7: break;
    default: return Answer(s, 0);
  }
  // Stop: every job net of the machine with no control pending.
  struct Target {
    std::string machine;
    DWORD job_no;
  };
  // The targets are copied out first and controlled only after the iterator is gone, so the
  // process list is not being walked while the stop requests go out.
  std::vector<Target> targets;
  {
    CProcListIterator it(*c_.jobs);
    while (CProcElem* e = it.Next()) {
      if (machine && !platform::EqualsNoCase(common::FieldText(e->record.ExecMachine), name)) continue;
      if (!IsJobNet(e->record.JobFlags) || e->state != kElemNoControl) continue;
      // Marking the element during the walk is what keeps a second stop request from picking the
      // same net again, as the test above takes only elements in kElemNoControl.
      e->state = kElemStopping;
      targets.push_back({std::string(common::FieldText(e->record.ExecMachine)), e->record.JobNo});
    }
  }
  DWORD result = 0;
  for (const Target& t : targets)
    if (c_.jobs->ControlJobWithCode(t.machine.c_str(), t.job_no, common::kJobControlStop, req.ExitCode) != 0)
      result = tverr::kJobNetStopFailed;
  if (targets.empty() || req.Value == 0) return Answer(s, 0);
  DWORD remaining = req.Value;
  bool emptied = false;
  // Waits up to req.Value milliseconds in steps of at most 200, looking at the job list before
  // each step: 450 is slept as 200, 200 and 50. The wait ends when the job manager holds no job at
  // all, not merely when the chosen nets are gone.
  while (remaining > 0) {
    if (c_.jobs->IsEmpty()) {
      emptied = true;
      break;
    }
    DWORD step = std::min<DWORD>(200, remaining);
    // The step goes into the nanosecond field alone, which must stay below one second; at most 200
    // * 1000000 = 200000000 keeps it in range.
    timespec ts{0, static_cast<long>(step) * 1000000L};
    ::nanosleep(&ts, nullptr);
    remaining -= step;
  }
  // Looks once more, because the list may have emptied during the last sleep. A timeout takes
  // precedence over a stop failure noted in result.
  if (!emptied && !c_.jobs->IsEmpty()) return Answer(s, tverr::kWaitTimeout);
  Answer(s, result);
}

// ---- machines -----------------------------------------------------------------------

void Admin::AddMachine(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  MachineBody b;
  if (!TakeBody(s, &b) || !common::FieldTerminated(b.Name)) return Answer(s, tverr::kParameter);
  std::string name(common::FieldText(b.Name));
  // Written before the rights check, so a refused attempt leaves an audit entry too. It shows the
  // name as the client sent it, before MachineName changes its case.
  Audit(s, name, "稼働マシン追加");
  if (Refused(m, s, "ADDMACHINE")) return;
  common::TAV_MACHINE_RECORD rec{};
  // The body's name field holds 36 bytes; SetFieldText reports through its result whether the name
  // could be stored in the record, and a failure is answered as a bad parameter.
  if (name.empty() || !common::SetFieldText(rec.MachineName, MachineName(name))) return Answer(s, tverr::kParameter);
  rec.MaxRunningJob = b.MaxRunning;
  if (c_.queues->AddMachine(rec) != 0) return Answer(s, tverr::kSaveFailed);
  Answer(s, c_.queues->SetDefaultSecurity(rec.MachineName) == 0 ? 0 : tverr::kSaveFailed);
}

// Deletes under the same normalised name that AddMachine stores. The client is told apart only one
// failure, a machine that still holds jobs; other errors are all answered as kSaveFailed.
void Admin::DelMachine(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  char name[16];
  if (!TakeBody(s, &name) || !common::FieldTerminated(name)) return Answer(s, tverr::kParameter);
  Audit(s, std::string(common::FieldText(name)), "稼働マシン削除");
  if (Refused(m, s, "DELMACHINE")) return;
  std::string n = MachineName(std::string(common::FieldText(name)));
  DWORD r = c_.queues->DeleteMachine(n.c_str());
  Answer(s, r == 0 ? 0 : r == tverr::kStillHoldsJobs ? r : tverr::kSaveFailed);
}

// Changes a machine's job limit and audits the change with the old and new value. Unlike adding
// and deleting, it audits only after the rights check and only when the value differs.
void Admin::UpdMachine(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  MachineBody b;
  if (!TakeBody(s, &b) || !common::FieldTerminated(b.Name)) return Answer(s, tverr::kParameter);
  if (Refused(m, s, "UPDMACHINE")) return;
  std::string name = MachineName(std::string(common::FieldText(b.Name)));
  common::TAV_MACHINE_RECORD rec{};
  if (name.empty() || !common::SetFieldText(rec.MachineName, name)) return Answer(s, tverr::kParameter);
  rec.MaxRunningJob = b.MaxRunning;
  {
    // The lock covers the lookup and the reading of the old limit, because the machine pointer
    // belongs to the queue manager. It is released before UpdateMachine is called.
    std::lock_guard g(c_.queues->mutex());
    if (JobMachine* jm = c_.queues->FindMachine(name)) {
      // Compares with the limit as capped by max_entry_job, not the stored one: with 500 stored
      // and a cap of 100, a request for 100 counts as no change and is not audited.
      DWORD current = std::min(jm->info.MaxRunningJob, c_.queues->max_entry_job());
      if (current != b.MaxRunning)
        Audit(s, jm->name(), "稼働マシン設定",
              "マシン多重度(" + Num(static_cast<LONG>(current)) + "⇒" + Num(static_cast<LONG>(b.MaxRunning)) + ")");
    }
  }
  Answer(s, c_.queues->UpdateMachine(rec) == 0 ? 0 : tverr::kSaveFailed);
}

// ---- job queues -------------------------------------------------------------------------

bool Admin::BuildQueue(const TvapiSessionSock& s, common::TAV_QUEUE_RECORD* rec) const {
  QueueBody b;
  if (!TakeBody(s, &b) || !common::FieldTerminated(b.Name)) return false;
  // Must come before the copy loop, as Count comes from the client and indexes rec->MachineNames.
  if (b.Count > common::kQueueRecordMachines) return false;
  // The body must really hold the announced slots: three machines need 80 + 3 * 17 = 131 bytes.
  // Without this test the loop would read past the received data.
  if (s.request.DataSize < 80u + 17u * b.Count) return false;
  // Clears the whole record first. The machine names below are copied without a terminator and
  // count on these zero bytes.
  std::memset(rec, 0, sizeof *rec);
  rec->Type = b.Type;
  rec->Condition = b.Condition;
  rec->MaxRunningJob = b.MaxRunning;
  rec->Priority = b.Priority;
  rec->MachineCount = b.Count;
  for (DWORD i = 0; i < b.Count; ++i) {
    const char* slot = reinterpret_cast<const char*>(s.data + 80 + 17 * i);
    // A slot must contain its own terminator, since it is turned into a string next; this leaves
    // at most 16 characters for a name.
    if (std::memchr(slot, 0, 17) == nullptr) return false;
    std::string n = MachineName(slot);
    std::memcpy(rec->MachineNames[i], n.data(), std::min<std::size_t>(n.size(), 16));
  }
  std::memcpy(rec->QueueName, b.Name, sizeof rec->QueueName);
  rec->RetryCount = b.RetryCount;
  rec->RetryInterval = b.RetryInterval;
  return !common::FieldText(rec->QueueName).empty();
}

// BuildQueue has rejected an empty queue name by the time the name is audited. The audit entry
// comes before the rights check, as in AddMachine.
void Admin::AddJobQueue(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  common::TAV_QUEUE_RECORD rec;
  bool ok = BuildQueue(s, &rec);
  if (!ok) return Answer(s, tverr::kParameter);
  std::string name(common::FieldText(rec.QueueName));
  Audit(s, name, "ジョブキュー追加");
  if (Refused(m, s, "ADDJOBQUEUE")) return;
  if (c_.queues->AddJobQueue(rec) != 0) return Answer(s, tverr::kSaveFailed);
  // Everyone may use a new queue until its rights are set.
  Answer(s, c_.queues->SetDefaultSecurity(name.c_str()) == 0 ? 0 : tverr::kSaveFailed);
}

void Admin::DelJobQueue(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  char name[16];
  if (!TakeBody(s, &name) || !common::FieldTerminated(name)) return Answer(s, tverr::kParameter);
  Audit(s, std::string(common::FieldText(name)), "ジョブキュー削除");
  if (Refused(m, s, "DELJOBQUEUE")) return;
  DWORD r = c_.queues->DeleteJobQueue(name);
  Answer(s, r == 0 ? 0 : r == tverr::kStillHoldsJobs ? r : tverr::kSaveFailed);
}

// Joins with a bar between the names and none at the ends: A and B give "A|B", and an empty list
// gives an empty string. UpdJobQueue uses it to compare and audit machine lists.
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? "|" : "") + names[i];
  return out;
}

// Writes one audit entry for each setting that differs from the queue's present one, then applies
// the whole record. An unknown queue yields no entries, and UpdateJobQueue's result decides the
// answer.
void Admin::UpdJobQueue(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  common::TAV_QUEUE_RECORD rec;
  if (!BuildQueue(s, &rec)) return Answer(s, tverr::kParameter);
  if (Refused(m, s, "UPDJOBQUEUE")) return;
  std::string name(common::FieldText(rec.QueueName));
  {
    // Held while the old values are compared and audited, since they are read through the queue
    // manager's own objects. The update itself runs after the lock is released.
    std::lock_guard g(c_.queues->mutex());
    if (JobQueue* q = c_.queues->FindJobQueue(name)) {
      const char* action = "ジョブキュー設定";
      auto open = [](DWORD c) { return c == 0 ? "開" : "閉"; };
      // Only open (0) against closed (not 0) matters here: going from condition 1 to 2 is not
      // audited as a change.
      if ((q->info().condition == 0) != (rec.Condition == 0))
        Audit(s, name, action, std::string("状態(") + open(q->info().condition) + "⇒" + open(rec.Condition) + ")");
      auto number = [&](const char* label, DWORD old_value, DWORD new_value) {
        if (old_value != new_value)
          Audit(s, name, action,
                std::string(label) + "(" + Num(static_cast<LONG>(old_value)) + "⇒" + Num(static_cast<LONG>(new_value)) +
                    ")");
      };
      number("ジョブキュー多重度", q->info().max_running, rec.MaxRunningJob);
      number("ジョブキュー優先度", q->info().priority, rec.Priority);
      number("リトライ回数", q->info().retry_count, rec.RetryCount);
      number("リトライ間隔", q->info().retry_interval, rec.RetryInterval);
      std::vector<std::string> now, wanted;
      for (JobMachine* jm : q->info().machines) now.push_back(jm->name());
      for (DWORD i = 0; i < rec.MachineCount; ++i)
        wanted.push_back(std::string(common::FieldText(rec.MachineNames[i])));
      std::string a = JoinNames(now), b = JoinNames(wanted);
      // The comparison ignores case but not order, so "A|B" against "B|A" is recorded as a change.
      if (!platform::EqualsNoCase(a, b)) Audit(s, name, action, "所属稼働マシン(" + a + "⇒" + b + ")");
    }
  }
  DWORD r = c_.queues->UpdateJobQueue(rec);
  Answer(s, r == 0 ? 0 : r == tverr::kStillHoldsJobs ? r : tverr::kSaveFailed);
}

// ---- QJOBMOVE, FREEEXCLUSIVE -----------------------------------------------------------------

void Admin::MoveQueueJob(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  common::TvapiQueueJobMoveRequest req;
  if (!TakeBody(s, &req) || !common::FieldTerminated(req.QueueName) || !common::FieldTerminated(req.DestQueueName))
    return Answer(s, tverr::kParameter);
  Audit(s, Num(static_cast<LONG>(req.JobNo)), "ジョブ最優先");
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  // Another user's queued job moves only with the other-users right.
  std::string owner;
  {
    // The owner's name is copied out under the lock, so the rights check and the log line below
    // need no pointer to the queue element.
    std::lock_guard g(c_.queues->mutex());
    if (QueueElem* e = c_.queues->FindJob(req.JobNo, nullptr)) owner = std::string(common::FieldText(e->info.UserName));
  }
  // An empty owner means no queued job was found, or one without a user name. The request then
  // goes on, and MoveQueueJob gives the result.
  if (!owner.empty() && !handler::MaySeeOwner(s, owner)) {
    m.Log("[QJOBMOVE] refused: job " + Num(static_cast<LONG>(req.JobNo)) + " of " + owner + " moved by " + User(s));
    return Answer(s, tverr::kOtherUsersJob);
  }
  std::string dest(common::FieldText(req.DestQueueName));
  Answer(s, c_.queues->MoveQueueJob(req.QueueName, req.JobNo, dest.empty() ? nullptr : dest.c_str(), req.Position));
}

// The body is a mode, a count and, for mode 0, that many zero-terminated names. Any other mode
// clears all exclusives and ignores the count. The names are parsed in full before the first
// release, so a malformed list releases nothing.
void Admin::FreeExclusive(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  if (s.request.DataSize < 8) return Answer(s, tverr::kParameter);
  DWORD mode, count;
  std::memcpy(&mode, s.data, 4);
  std::memcpy(&count, s.data + 4, 4);
  std::vector<std::string> names;
  if (mode == 0) {
    std::size_t at = 8;
    // Each name uses up at least its terminator, so a count larger than the body runs into the end
    // test instead of looping on. For "A" and "BC" the position goes from 8 to 10 to 13.
    for (DWORD i = 0; i < count; ++i) {
      if (at >= s.request.DataSize) return Answer(s, tverr::kParameter);
      const char* p = reinterpret_cast<const char*>(s.data + at);
      // The search is limited to the bytes left in the body; a last name without a terminator is
      // rejected before it is read as a string.
      const void* end = std::memchr(p, 0, s.request.DataSize - at);
      if (end == nullptr) return Answer(s, tverr::kParameter);
      names.emplace_back(p);
      at += names.back().size() + 1;
    }
  }
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  // Exclusive resources hold other users' jobs back: releasing them is an
  // administrator's or a holder of the other-users right's.
  if (!IsAdministrator(s) && (s.rights & handler::kRightStopBit) == 0) {
    m.Log("[FREEEXCLUSIVE] refused: " + User(s));
    return Answer(s, tverr::kNoUseRight);
  }
  char line[512];
  if (mode != 0) {
    DWORD r = c_.clear_exclusives ? c_.clear_exclusives() : tverr::kNoMemory;
    if (r == 0) {
      Audit(s, "全てのジョブ", "排他解除");
    } else if (c_.service_log) {
      std::snprintf(line, sizeof line, "排他クリア失敗 (errorcode = 0x%08x)", r);
      c_.service_log(line);
    }
    return Answer(s, r);
  }
  DWORD r = 0;
  for (const std::string& n : names) {
    r = c_.release_exclusive ? c_.release_exclusive(n) : tverr::kNoMemory;
    if (r == 0) {
      Audit(s, n, "排他解除");
    } else if (c_.service_log) {
      // snprintf cuts the text to the 512-byte buffer, so a very long resource name is shortened
      // in the log line.
      std::snprintf(line, sizeof line, "排他解除失敗 (errorcode = 0x%08x, resource = %s)", r, n.c_str());
      c_.service_log(line);
    }
  }
  Answer(s, r);
}

}  // namespace

// ---- job nets ------------------------------------------------------------------------------------

DWORD GetJobStatusRecord(JobManager& jobs, DWORD job_no, tagTAV_LOGINFO* out) {
  // The job manager is asked first, and the job log is the fallback for a job it no longer holds.
  // A log that is not open is treated like one without the record.
  if (jobs.Find(job_no, out)) return 0;
  JobLog& log = jobs.log();
  if (log.IsOpened() && log.QueryRecord(job_no, out) == 0) return 0;
  return tverr::kNoSuchJob;
}

// An empty job list is answered with kNoSuchJob, but a number not found among existing jobs gives
// kJobNetStopFailed, as does a job that is not a net. The element is marked as stopping before the
// control request is sent.
DWORD StopJobNet(JobManager& jobs, DWORD job_no) {
  if (jobs.IsEmpty()) return tverr::kNoSuchJob;
  tagTAV_LOGINFO rec;
  if (!jobs.Find(job_no, &rec) || !IsJobNet(rec.JobFlags)) return tverr::kJobNetStopFailed;
  jobs.SetElemState(job_no, kElemStopping);
  return jobs.ControlJob(rec.ExecMachine, job_no, common::kJobControlStop) == 0 ? 0 : tverr::kJobNetStopFailed;
}

namespace {

// Carries the arguments of BoxProc through the log walk's untyped data pointer. The set belongs to
// the caller and is shared by several walks, which lets box numbers from different runs merge.
struct BoxWalk {
  DWORD parent;
  std::set<DWORD>* boxes;
};

// Adds the box number of each direct child of the given parent. The mask drops the top bit of a
// 16-bit number, so 0x8005 counts as box 5, and values outside 1 to 511 are ignored. The set
// removes duplicates and keeps the numbers in ascending order.
DWORD BoxProc(CTvmLogFile*, tagTAV_LOGINFO* r, LONG, void* data) {
  auto* w = static_cast<BoxWalk*>(data);
  if (r->JobNo != 0 && r->ParentJobNo == w->parent) {
    DWORD box = r->BoxNo & 0x7FFF;
    if (box >= 1 && box < 512) w->boxes->insert(box);
  }
  return 0;
}

}  // namespace

// Starts a new run of a stopped job under a new number. The log record supplies the flags, the
// repeat count and the link to earlier runs; the queue file supplies the command and settings. The
// session's request header is changed on the way to the submitter.
DWORD ContinueJobNet(TvapiManagerEx& m, TvapiSessionSock& s, JobManager& jobs, JobQueueManager& queues,
                     JobSubmitter& submitter, DWORD job_no, DWORD* new_job_no) {
  JobLog& log = jobs.log();
  tagTAV_LOGINFO rec{};
  if (!log.IsOpened() || log.QueryRecord(job_no, &rec) != 0) return tverr::kNoSuchJob;
  common::TV_QUEUE_JOB_RECORD q{};
  if (queues.ReadJobFile(job_no, &q) != 0) {
    // Clears whatever the failed first read may have left, so that the fallback from the queue
    // folder starts with an empty record.
    std::memset(&q, 0, sizeof q);
    if (ReadQueueJobFile(queues.GetQueueDir(), &q, nullptr, job_no) != 0) return tverr::kContinueFailed;
  }
  // The new run may be started only by the stopped net's owner (or the
  // service account acting for it).
  if (!s.acts_as_service_account() &&
      !platform::EqualsNoCase(common::FieldText(q.UserName), common::FieldText(s.user_name)) &&
      (s.rights & handler::kRightStopBit) == 0)
    return tverr::kOtherUsersJob;
  auto body = std::make_unique<common::TVAPI_THROW_REQUEST>();
  std::memset(body.get(), 0, sizeof *body);
  body->Priority = q.JobPriority;
  body->StdoutMode = q.StdoutMode;
  body->StartOrigin = q.StartKind;
  body->NoWatch = q.NoWatch;
  body->RepeatInterval = q.RepeatInterval;
  body->RepeatLimit = q.RepeatLimit;
  body->RepeatEndTime = q.RepeatEndTime;
  body->TimeLimit = q.TimeLimit;
  body->StartMethod = q.StartMethod;
  body->OptionValue = q.EndMessageTarget;
  body->ThrowFlags = q.EventLogReport;
  std::memcpy(body->QueueName, q.QueueName, sizeof body->QueueName);
  std::memcpy(body->BusinessName, q.BusinessName, sizeof body->BusinessName);
  std::memcpy(body->Command, q.Command, sizeof body->Command);
  std::memcpy(body->Parameters, q.Parameters, sizeof body->Parameters);
  std::memcpy(body->WorkFolder, q.WorkFolder, sizeof body->WorkFolder);
  // Sized by the source field, unlike the copies around it; the rest of the target stays zero from
  // the memset above.
  std::memcpy(body->StdoutFile, q.UserStdOutFile, sizeof q.UserStdOutFile);
  // The new run is submitted under the requesting session's user and workstation, not under those
  // stored with the old job.
  std::memcpy(body->UserName, s.user_name, sizeof body->UserName);
  std::memcpy(body->MachineName, s.workstation_name, sizeof body->MachineName);
  // Links the new run to the one it continues. The loop below follows such links back when a
  // continued run is continued again.
  body->EarlierJobNo = job_no;
  body->OriginRef = rec.RepeatCount;
  if (rec.JobFlags & common::kJobFlagRepeat) {
    std::memcpy(body->ExclusiveNames, q.ExclusiveNames, sizeof body->ExclusiveNames);
  } else if ((rec.JobFlags & common::kJobFlagTypeMask) == common::kJobTypeJobNet) {
    // The boxes that already ran, over this run and the earlier ones.
    std::set<DWORD> boxes;
    BoxWalk w{job_no, &boxes};
    if (log.file().SortedForeachRecord(&BoxProc, &w, -1) != 0) return tverr::kContinueFailed;
    tagTAV_LOGINFO last = rec;
    // If run 30 continued 20 and 20 continued 10, the children of all three are merged: boxes {4},
    // {3} and {1, 2} give {1, 2, 3, 4}. The limit of 1000 steps ends the walk even if the links
    // form a circle. A failure in an earlier run only ends the search, while one in the stopped
    // run's own walk fails the request.
    for (int depth = 0; depth < 1000 && last.EarlierJobNo != 0; ++depth) {
      tagTAV_LOGINFO earlier{};
      if (log.QueryRecord(last.EarlierJobNo, &earlier) != 0) break;
      BoxWalk we{earlier.JobNo, &boxes};
      if (log.file().SortedForeachRecord(&BoxProc, &we, -1) != 0) break;
      last = earlier;
    }
    // The body holds 256 box numbers (128 in each of its two parts).
    DWORD n = 0;
    // Boxes are taken in ascending order, so beyond the limit the highest numbers are left out.
    // With 128 to a part, index 130 lands in Boxes2[2].
    for (DWORD box : boxes) {
      if (n == common::kThrowMaxBoxes) break;
      if (n < common::kThrowBoxesPerPart) body->Boxes1[n] = box;
      else body->Boxes2[n - common::kThrowBoxesPerPart] = box;
      ++n;
    }
    body->BoxCount = n;
  }
  DWORD exclusive = q.ExclusiveFlag != 0 || q.ExclusiveCount != 0 ? 1 : 0;
  body->ExclusiveFlag = exclusive;
  if (exclusive) {
    // Capped so that the count never announces more names than kMaxExclusiveNames, whatever the
    // queue file holds.
    body->ExclusiveCount = std::min<DWORD>(q.ExclusiveCount, common::kMaxExclusiveNames);
    std::memcpy(body->ExclusiveNames, q.ExclusiveNames, sizeof body->ExclusiveNames);
  }
  // The submitter gets the same session, so its header must describe the rebuilt body and not the
  // request that came in. After the call the id is set to CONTROLJOB; DataSize keeps the body's
  // size.
  s.request.RequestId = tvapi::THROWJOB2;
  s.request.DataSize = sizeof *body;
  // Start kind 3 goes through ResubmitJob with the original submit time, and so does kind 2 once
  // its repeat count is not 0. Kind 2 with a count of 0 is submitted as a new job.
  const bool resubmit = q.StartKind == 3 || (q.StartKind == 2 && body->OriginRef != 0);
  DWORD r = resubmit ? submitter.ResubmitJob(m, s, body.get(), new_job_no, q.SubmitTime)
                     : submitter.SubmitJob(m, s, body.get(), new_job_no);
  s.request.RequestId = tvapi::CONTROLJOB;
  return r;
}

// The handlers share ownership of the Admin object, so it lives as long as one of them is
// installed. The inner lambda must capture by value, as both the pointer and the method argument
// are gone once this function returns.
void InstallAdminHandlers(TvapiManagerEx& manager, AdminCore core) {
  auto a = std::make_shared<Admin>(std::move(core));
  auto bind = [&](DWORD id, void (Admin::*fn)(TvapiManagerEx&, TvapiSessionSock&)) {
    manager.SetHandler(id, [a, fn](TvapiManagerEx& m, TvapiSessionSock& s) { (a.get()->*fn)(m, s); });
  };
  bind(tvapi::CONTROLALLJOBS, &Admin::ControlAllJobs);
  bind(tvapi::ADDMACHINE, &Admin::AddMachine);
  bind(tvapi::DELMACHINE, &Admin::DelMachine);
  bind(tvapi::UPDMACHINE, &Admin::UpdMachine);
  bind(tvapi::ADDJOBQUEUE, &Admin::AddJobQueue);
  bind(tvapi::DELJOBQUEUE, &Admin::DelJobQueue);
  bind(tvapi::UPDJOBQUEUE, &Admin::UpdJobQueue);
  bind(tvapi::QJOBMOVE, &Admin::MoveQueueJob);
  bind(tvapi::FREEEXCLUSIVE, &Admin::FreeExclusive);
}

}  // namespace opsvc::api
