// A job queue (JobQueue) with its settings under JOBQUEUE\<name>, its job
// list of queue elements and its related running machines (JobMachine);
// the holder of jobs without a queue (NonQueue). Every operation of a queue
// runs with the queue manager's lock held by the caller.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "libs/common/records/queue_admin.h"
#include "libs/common/records/queue_job_record.h"
#include "services/tvopsvc/jobs/service_links.h"
#include "services/tvopsvc/queues/queue_file.h"
#include "services/tvopsvc/queues/task_thread.h"

namespace opsvc {

class JobQueueManager;
using common::TAV_QUEUE_RECORD;
using common::TV_QUEUE_JOB_RECORD;

inline constexpr DWORD kErrUnknownQueue = 0x60000007;
inline constexpr DWORD kErrQueueFull = 0x60000008;
inline constexpr DWORD kErrQueueClosed = 0x60000009;
inline constexpr DWORD kErrNoSuchJob = 0x6000000A;
inline constexpr DWORD kErrNoParentNotice = 0x60000011;
inline constexpr DWORD kErrReleaseFailed = 0x60000028;
inline constexpr DWORD kErrMoveBadJob = 0xFFFF020B;
inline constexpr DWORD kErrMoveNotWaiting = 0xFFFF020C;
inline constexpr DWORD kErrQueueInUse = 0xFFFF0306;
inline constexpr DWORD kErrNoMachineRunning = 0x30000000;

// One registered running machine.
struct JobMachine {
  virtual ~JobMachine() = default;
  common::tagTAV_MACHINEINFO info{};
  // A start handed to it got no answer (the connection failed): queues over
  // several machines try it last until it answers again (a start, the
  // machine checker or its own started notice), so that each job does not
  // wait for the same dead connection first.
  bool unanswered = false;
  std::string name() const { return std::string(common::FieldText(info.MachineName)); }
};

// One job in a queue: the queue-list fields, the queue's multiplicity when
// the element was built, the start retries and the exclusive-wait report.
struct QueueElem {
  DWORD max_running = 0;
  common::TAV_QUEUEJOB_INFO info{};
  DWORD retry_count = 0;
  bool exclusive_wait_reported = false;
  // Its place in the queue's and the machine's counts went back while it
  // was still listed (its end was counted first): leaving gives none back.
  bool place_given_back = false;
  // Its place in its queue's job list, rising from the front; the queue
  // keeps it.
  std::uint64_t place = 0;
  DWORD job_no() const { return static_cast<DWORD>(info.JobNo); }
  DWORD state() const { return static_cast<DWORD>(info.State); }
};

// Controllable waiting states: 7, 11, and 10 or 5 before the start.
bool IsControllableWaiting(const QueueElem& e);

// The settings (JOBQUEUE\<name>) and the counts of one queue.
struct JobQueueInfo {
  using Name = char[16];
  Name name = {};
  DWORD type = 0xFFFFFFFFu;
  DWORD condition = common::TAV_JOBQUE_BOTHCLOSE;
  DWORD max_running = 0;
  DWORD current_running = 0;
  // Jobs the last restore of this queue brought back held, and those of
  // them an earlier restore had held already (their files say so).
  DWORD held_at_restore = 0;
  DWORD held_again_at_restore = 0;
  DWORD max_entry = 100;
  DWORD entry_state = common::TAV_JOBQUE_ENTRY_NORMAL;
  DWORD pick_count = 0;
  DWORD priority = 8;
  DWORD retry_count = 0;
  DWORD retry_interval = 0;
  DWORD retry_state = common::TAV_JOBQUE_RETRY_NONE;
  DWORD running_count = 0;
  DWORD retry_loop_count = 0;
  DWORD current_loop_count = 0;
  DWORD machine_count = 0;
  std::vector<JobMachine*> machines;
};

class JobQueue {
 public:
  explicit JobQueue(JobQueueManager& manager);
  virtual ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // --- settings ---
  DWORD LoadProperty();
  DWORD SaveProperty();
  DWORD Update(const TAV_QUEUE_RECORD& rec);

  // --- job list ---
  DWORD AddJob(const TV_QUEUE_JOB_RECORD& rec);
  DWORD InsertJob(DWORD position, std::unique_ptr<QueueElem> elem);
  std::unique_ptr<QueueElem> RemoveJob(QueueElem* elem);
  DWORD MoveJob(DWORD job_no, DWORD position);
  QueueElem* FindJob(DWORD job_no);
  // The element `which` while it is still in this queue under job_no.
  const QueueElem* FindElem(DWORD job_no, const QueueElem* which) const;
  // Its place in jobs(), or jobs().end() when it is not there.
  std::list<std::unique_ptr<QueueElem>>::const_iterator PlaceOf(DWORD job_no, const QueueElem* which) const;
  void SetJobState(QueueElem* elem, DWORD state) {
    ChangeJob(elem, state, elem->info.StartPending, static_cast<DWORD>(elem->info.StartKind));
  }
  JobMachine* FindRelatedMachine(std::string_view name);
  bool HasActiveJobOnMachine(const char* name) const;
  bool IsEmpty() const { return jobs_.empty(); }
  bool IsFull() const { return jobs_.size() >= info_.max_entry; }
  bool IsEntryWarning() const;
  void Close() { info_.condition = common::TAV_JOBQUE_BOTHCLOSE; }
  void CollectChildJobs(DWORD job_no, std::vector<DWORD>* list) const;
  const std::list<std::unique_ptr<QueueElem>>& jobs() const { return jobs_; }
  std::size_t JobCount() const { return jobs_.size(); }

  // --- queue files ---
  std::string FilePath(DWORD job_no, std::string_view prefix = {}) const;
  DWORD DeleteJob(DWORD job_no, std::unique_ptr<QueueElem> elem, bool delete_file, Durable durable = Durable::kNow);
  DWORD MoveQueueFileToRoot(DWORD job_no);

  // --- dispatching ---
  DWORD TryDispatch(DWORD earlier_start);
  // Whether a pass at the dispatcher's interval may do here what no
  // wake-up announces: start a job that may start (one that lost its turn,
  // waits for an exclusive resource, or whose start stayed), count a retry
  // wait, set the entry state back. A closed queue, one without machines,
  // and a job waiting for a place in the queue or on its machines wait for
  // the change or the end that lets them on, which wakes the dispatcher.
  bool WantsTimedTurns() const;
  // Whether a start of this queue is under way (on its starter thread, or
  // in the dispatcher's pass with the manager's lock given up).
  bool StartInFlight() const { return start_in_flight_; }
  // Waits for the starter thread (without the manager's lock).
  void JoinStarter();
  // The local start the pass decided on for this queue, taken out (under
  // the manager's lock) so that the pass hands it to the starter thread
  // once the lock is free: a thread woken under the lock would first wait
  // for it.
  bool TakeLocalTurn(DWORD* job_no);
  // Hands a taken start to the starter thread (without the manager's lock);
  // with no thread to be had, makes it on the calling thread.
  void HandLocalTurn(DWORD job_no);
  JobMachine* FirstFreeMachine();

  // --- control ---
  DWORD ControlJob(DWORD job_no, DWORD mode, DWORD exit_code);
  void ControlTopLevelJobs(const char* machine, DWORD mode, DWORD exit_code);
  void ControlJobsOfMachine(const char* machine, DWORD mode, DWORD exit_code);
  void HoldJobsOfMachine(const char* machine);

  // --- restore ---
  DWORD GetQueMaxJobNo(const char* prefix, bool trace = true) const;
  // adopted: jobs whose process outlived the service; their files come
  // back as started jobs.
  void LoadQueueFiles(const char* prefix, DWORD control, DWORD save_days, const std::vector<DWORD>& adopted = {});

  // The queue's settings and counts, as the manager, the administration
  // and the queue list read them (under the manager's lock).
  const JobQueueInfo& info() const { return info_; }
  void SetName(std::string_view name);
  // The entry state the manager's entry check reached.
  void SetEntryState(DWORD state) { info_.entry_state = state; }
  // A job moved in from another queue (was_empty: this queue held none).
  void CountMovedJob(bool was_empty) {
    if (was_empty) info_.running_count = 0;
    ++info_.running_count;
  }
  // A started job of the queue ended: its place is free again.
  void FreeRunningPlace() {
    if (info_.current_running > 0) --info_.current_running;
  }
  // And its place on the machine it ran on, when that machine is one of
  // the queue's; either may let a waiting job start, so the dispatcher is
  // woken.
  void FreeMachinePlace(std::string_view machine, DWORD job_no);
  void ClearHeldAtRestore() { info_.held_at_restore = info_.held_again_at_restore = 0; }

  // ---- for tests and benchmarks
  // Settings changed in place, without the registry.
  JobQueueInfo& info_for_test() { return info_; }
  // Whether the dispatcher's lists of startable and repeat jobs and the
  // elements' places agree with a walk of the job list.
  bool StartListsAgree() const;

 private:
  // Steps of the operations above, made only by the queue itself.

  // Gives a listed element another job number.
  void RenumberJob(QueueElem* elem, DWORD job_no);
  // Every change of a listed element's state, start mark or start kind
  // is made here, so that the dispatcher's lists of the jobs it may start
  // and of the repeat jobs it may demote follow it.
  void ChangeJob(QueueElem* elem, DWORD state, BYTE start_pending, DWORD start_kind);
  void SetStartKind(QueueElem* elem, DWORD start_kind) {
    ChangeJob(elem, elem->state(), elem->info.StartPending, start_kind);
  }
  bool HasJobsForMachine(std::string_view name) const;
  // A job that may start and a free place for it in the queue's count.
  bool HasRoomAndWork() const { return !startable_.empty() && info_.current_running < info_.max_running; }
  bool IsEntryNormal() const;
  DWORD WriteQueueFile(const char* prefix, const TV_QUEUE_JOB_RECORD& rec);
  DWORD RenameQueueFile(DWORD job_no, const char* prefix);
  DWORD EndJob(TV_QUEUE_JOB_RECORD* buffer, DWORD exit_code, DWORD job_no, DWORD status,
               std::unique_ptr<QueueElem> elem, bool release);
  DWORD EndJobAndRelease(TV_QUEUE_JOB_RECORD* buffer, DWORD exit_code, DWORD job_no, DWORD status,
                         std::unique_ptr<QueueElem> elem) {
    return EndJob(buffer, exit_code, job_no, status, std::move(elem), true);
  }
  DWORD Dispatch();
  bool CheckDispatch();
  bool PickJob();
  bool AcquireExclusives(QueueElem* elem);
  DWORD StartPickedJob();
  DWORD StartOnMachine(JobMachine* machine, TV_QUEUE_JOB_RECORD* rec);
  void SortMachines();
  DWORD CancelJob(DWORD job_no, DWORD mode, DWORD exit_code);
  DWORD SuspendJob(DWORD job_no);
  DWORD ResumeJob(DWORD job_no);
  DWORD HoldJob(DWORD job_no);
  DWORD ReleaseJob(DWORD job_no);
  DWORD DeleteWaitingJob(DWORD job_no);
  void NotifyParentOfForcedEnd(const TV_QUEUE_JOB_RECORD& rec, DWORD job_no);
  DWORD RenumberFailoverJob(std::string* path, const char* prefix, DWORD old_job_no);
  DWORD ReadAndCreateJob(const char* prefix, const std::string& path, DWORD control, DWORD save_days);
  // The file of a job whose process still runs or ran on after a crash: a
  // started job of this queue again, under its own number.
  // With `remote`, the job log's record of a job whose start was handed to
  // another machine: it is taken back as running there.
  // remote: the job log's record of a job handed to another machine, at
  // logged_at in the log.
  DWORD AdoptQueueFile(const std::string& path, DWORD job_no, const common::tagTAV_LOGINFO* remote = nullptr,
                       LONG logged_at = 0);
  bool HandedToAnotherMachine(DWORD job_no, common::tagTAV_LOGINFO* logged, LONG* position);
  // The file of a job whose end the job log already holds (the service
  // went down between the end's log record and the file's removal): the
  // end is finished as it would have been, the file removed (or kept at
  // the queue folder root, as such jobs' files are). True when it was.
  bool FinishLoggedEnd(const std::string& path, DWORD job_no);
  // Deletes a queue file that the restore's setting drops, with a job-log
  // record of the deleted job (`read`: the record when already read).
  void DeleteRestoredJob(const std::string& path, const common::TV_QUEUE_JOB_RECORD* read = nullptr);
  // A file whose name reads as no job number: reported and renamed aside.
  void SetAsideQueueFile(const std::string& folder, const std::string& file);

  std::unique_ptr<QueueElem> BuildElem(const TV_QUEUE_JOB_RECORD& rec) const;
  std::list<std::unique_ptr<QueueElem>>::iterator Locate(DWORD position, bool waiting_only);
  void DemoteRepeatJobs();
  void WaitForRetry(QueueElem* elem);
  // A start whose machine is another computer's runs on the starter
  // thread, so that a machine that does not answer holds up only this
  // queue: the manager's lock is given up while the start is sent.
  bool NeedsRemoteStart() const;
  void BeginRemoteTurn();
  void RemoteTurn(DWORD job_no);
  // A start on this computer: its place is held, and the pass hands it to
  // the starter thread after its decisions.
  void BeginLocalTurn();
  void LocalTurn(DWORD job_no);
  // The machine a start of the picked job tries first.
  JobMachine* FirstStartMachine() const;
  // The counts of a start handed to the starter thread, until it commits.
  void Reserve(JobMachine* machine);
  void ReleaseReservation();
  DWORD FinishStart(DWORD start_result);
  void CommitStart(QueueElem* elem, JobMachine* machine);
  void SecondFinishNotice(const TV_QUEUE_JOB_RECORD& rec);
  ServiceLinks& links() const;
  void Trace(const std::string& line) const;
  // Whether the dispatch path's frequent trace lines are made (the trace
  // was on as the pass began): a full queue's turn is traced every pass.
  bool Tracing() const;

  using JobList = std::list<std::unique_ptr<QueueElem>>;
  void Index(JobList::iterator it);
  // A job the pass may pick: waiting, in retry wait, or waiting for a
  // resource with no start under way.
  static bool Startable(const QueueElem& e);
  // A waiting repeat job whose start time still has priority.
  static bool RepeatWaiting(const QueueElem& e);
  // Gives a newly listed element its place and enters it in the lists.
  void Place(JobList::iterator it);
  // New places for the whole list, evenly spaced, in the same order.
  void SpreadPlaces();
  void Unlist(QueueElem* e);
  void List(QueueElem* e);

  struct ByPlace {
    bool operator()(const QueueElem* a, const QueueElem* b) const { return a->place < b->place; }
  };
  using PlaceSet = std::set<QueueElem*, ByPlace>;

  JobQueueManager& manager_;
  // Guarded by the manager's lock (manager_.mutex()), as the rest.
  JobQueueInfo info_;
  JobList jobs_;
  // Each element of jobs_ by its job number, so that a job is found and
  // taken out without a walk of the list.
  std::unordered_multimap<DWORD, JobList::iterator> index_;
  // The jobs a pass may pick and the repeat jobs it may demote, each in
  // list order, so that a pass costs what it can start, not every job the
  // queue holds.
  PlaceSet startable_;
  PlaceSet repeat_waiting_;
  // The dispatch pass's picked job and machine.
  QueueElem* picked_ = nullptr;
  JobMachine* chosen_ = nullptr;
  bool start_in_flight_ = false;            // under the manager's lock
  bool unlocked_start_ = false;             // the lock is given up around each engine call
  bool reserved_ = false;                   // current_running holds a handed start's place
  JobMachine* reserved_machine_ = nullptr;  // and this machine's RunningJob
  bool turn_to_hand_ = false;               // a local start decided, not yet handed
  DWORD turn_job_ = 0;                      // its job
  TaskThread starter_;                      // runs the queue's turns, one at a time
};

// A job without a queue, from its start request until its process was
// created (or its start failed).
struct NonQueueElem {
  DWORD job_no = 0;
  DWORD root_job_no = 0;
  DWORD parent_job_no = 0;
  DWORD state = 7;  // 7 registered, 9 start accepted
  char machine[16] = {};
};

class NonQueue {
 public:
  virtual ~NonQueue() = default;
  // The holder always takes its lock: the switch that turned it off
  // would leave the list without protection.
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  std::recursive_mutex& mutex() { return lock_; }
  DWORD Add(std::unique_ptr<NonQueueElem> elem);
  void Remove(DWORD job_no);
  NonQueueElem* Find(DWORD job_no);
  NonQueueElem* FindByState(const char* machine, DWORD state);
  bool IsRunningOn(const char* machine);
  DWORD CollectChildJobs(DWORD job_no, std::vector<DWORD>* list);
  DWORD ControlJob(JobQueueManager& manager, DWORD job_no, DWORD mode, DWORD exit_code);
  const std::list<std::unique_ptr<NonQueueElem>>& elems() const { return list_; }

 private:
  std::recursive_mutex lock_;
  std::list<std::unique_ptr<NonQueueElem>> list_;
};

}  // namespace opsvc
