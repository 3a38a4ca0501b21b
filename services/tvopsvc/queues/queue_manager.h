// JobQueueManager: owns every job queue, every registered running machine
// and the holder of jobs without a queue; keeps its limits under JOBQUEUE
// and the machines under MACHINE in the registry; enters, moves and ends
// queued jobs; runs the dispatcher and the job-server checker. The controls
// (QueueControl, control.h) and the restore (QueueRestore, restore.h) work
// on it from outside. One re-entrant lock serialises all of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/tvopsvc/jobs/job_manager.h"
#include "services/tvopsvc/queues/job_queue.h"

namespace opsvc {

inline constexpr DWORD kErrTooManyQueues = 0xFFFF0301;
inline constexpr DWORD kErrNoSuchQueue = 0xFFFF0305;
inline constexpr DWORD kErrQueueExists = 0xFFFF030B;
inline constexpr DWORD kErrRegistry = 0xFFFF0113;
inline constexpr DWORD kErrManager = 0x60000034;
inline constexpr DWORD kErrStillHoldsJobs = 0x60000035;

// The manager's re-entrant lock, which knows how many threads wait for it.
// A mutex given back and taken again at once is nearly always taken again
// by the same thread: the one it woke is still on its way. A long walk that
// gives the lock back between its steps therefore lets the threads that
// were waiting in first (LetWaitersIn), so that they wait one step at most
// and not the whole walk.
class ManagerLock {
 public:
  void lock() {
    if (m_.try_lock()) return;
    waiting_.fetch_add(1);
    m_.lock();
    waiting_.fetch_sub(1);
    let_in_.fetch_add(1);
  }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }
  // Whether a thread waits for it now.
  bool Wanted() const { return waiting_.load() != 0; }
  // Called without the lock: returns once the threads that were waiting
  // for it have had it, or after limit_us microseconds.
  void LetWaitersIn(long limit_us = 2000) const;

 private:
  std::recursive_mutex m_;
  std::atomic<unsigned> waiting_{0};
  std::atomic<unsigned> let_in_{0};
};

class JobQueueManager {
 public:
  JobQueueManager(ServiceLinks& links, JobManager& jobs);
  virtual ~JobQueueManager();
  JobQueueManager(const JobQueueManager&) = delete;
  JobQueueManager& operator=(const JobQueueManager&) = delete;

  JobManager& jobs() { return jobs_; }

  void SetPaths(const std::string& product_key, const std::string& install_folder);
  ManagerLock& mutex() { return lock_; }
  std::string GetQueueDir();
  DWORD GetMachineCount();

  // --- configuration ---
  DWORD AddJobQueue(const TAV_QUEUE_RECORD& rec);
  DWORD UpdateJobQueue(const TAV_QUEUE_RECORD& rec);
  DWORD DeleteJobQueue(const char* name);
  DWORD AddMachine(const common::TAV_MACHINE_RECORD& rec);
  DWORD UpdateMachine(const common::TAV_MACHINE_RECORD& rec);
  DWORD DeleteMachine(const char* name);
  JobMachine* FindMachine(std::string_view name);
  DWORD EnumRelMachine(const char* queue, std::vector<std::string>* names);
  void CloseAllQueues();
  DWORD SetDefaultSecurity(const char* object);

  // --- queued jobs ---
  JobQueue* FindJobQueue(std::string_view name);
  QueueElem* FindJob(DWORD job_no, JobQueue** queue);
  DWORD WriteJobFile(const TV_QUEUE_JOB_RECORD& rec);
  DWORD MoveQueueJob(const char* queue, DWORD job_no, const char* target, DWORD position);
  bool GetQueueJobState(DWORD job_no, DWORD* state);
  void SetQueueJobState(DWORD job_no, DWORD state);
  DWORD ReadJobFile(DWORD job_no, TV_QUEUE_JOB_RECORD* rec);
  DWORD GetChildJobs(DWORD job_no, std::vector<DWORD>* list);
  // The end of a started job takes it out of its queue; *holds_place (when
  // given) says whether it was still there holding its place. Only then
  // does the place go back through CalcJobCount: a job that left its queue
  // earlier (a control ended it before its process was reported), or whose
  // end was counted first, gave its place back then.
  DWORD EndQueueJob(DWORD job_no, const char* queue, WORD job_flags, bool normal, bool* holds_place = nullptr);
  // Gives back the place of an ended job in its queue and on its machine,
  // and wakes the dispatcher. A job still listed is marked, so that its
  // removal does not give the place back a second time.
  void CalcJobCount(const tagTAV_LOGINFO& record);
  std::string GetJobExecMachine(DWORD job_no);
  // Step 3 of a job start: the queue file and the failover file take the
  // executing machine.
  void RewriteQueueFiles(const TV_QUEUE_JOB_RECORD& rec);

  // --- jobs without a queue ---
  DWORD StartNonQueueJob(TV_QUEUE_JOB_RECORD* rec);
  DWORD RemoveNonQueueJob(DWORD job_no);
  NonQueue& nonqueue() { return nonqueue_; }

  // --- machines and threads ---
  DWORD Start();
  DWORD Stop();
  void ResumeDispatcher();
  // Something that may let a job start has happened (a job entered a queue
  // or may start again, a place came free, a queue or machine changed): the
  // dispatcher makes a pass at once instead of at its interval. Wake-ups of
  // the dispatcher's own starts are left out (QuietWakes), so that a start
  // that leaves its job waiting is tried again at the interval, not at once.
  void WakeDispatcher();
  void SetMachineState(const char* name, DWORD state, DWORD mode);
  bool GetMachineState(const char* name, DWORD* state, DWORD* mode);
  bool IsMachineBusy(const char* name);

  // The controls of jobs are QueueControl's (control.h), the restore of
  // queue files QueueRestore's (restore.h).

  const std::vector<std::unique_ptr<JobQueue>>& queues() const { return queues_; }

  // Limits and settings (JOBQUEUE values) and the paths SetPaths set.
  DWORD max_entry_job() const { return max_entry_job_; }
  DWORD max_job_que_count() const { return max_job_que_count_; }
  const std::string& job_que_dir() const { return job_que_dir_; }
  const std::string& install_folder() const { return install_folder_; }
  // Run at the end of every dispatcher pass, under the manager's lock (the
  // performance-counter table is refreshed there while it is switched on).
  void SetAfterPass(std::function<void(JobQueueManager&)> hook);
  // While it answers true, the dispatcher makes its passes at the interval
  // even when no queue has anything to start (the performance-counter table
  // is refreshed at every pass).
  void SetKeepPassing(std::function<bool()> keep);
  // A queued job takes a new number (old, new): a job restored at the start
  // that starts at once, a failover job taken back, or a held restored job
  // released. renumbering is called under the manager's lock before the
  // queue file takes the new number; failed follows when it could not, and
  // the job keeps the old one.
  void SetRenumberHooks(std::function<void(DWORD, DWORD)> renumbering, std::function<void(DWORD, DWORD)> failed);
  // Before Start: the period of the job-server checker.
  void SetMachineCheckInterval(DWORD ms) { machine_check_interval_ = ms; }

  // ---- for tests and benchmarks: the steps the service's threads make
  DWORD LoadAll();
  QueueElem* FindJobInQueue(DWORD job_no, const char* queue);
  // One dispatcher pass over every queue (the dispatcher thread's body):
  // at most one start per queue, each made on its queue's starter thread.
  // wait_for_starts: return once those starts were made (the dispatcher
  // thread goes on at once; a queue whose start is still under way at its
  // next turn loses that turn).
  // timed: the pass comes at the interval (the dispatcher's other passes
  // follow wake-ups); only such passes count a queue's retry wait, so that
  // it lasts the time its setting gives however often the dispatcher wakes.
  void DispatchPass(bool wait_for_starts = true, bool timed = true);
  // The dispatcher thread alone (Start makes it after the loading), resumed.
  void StartDispatcher();
  // The passes the dispatcher thread has made, and those of them made at
  // the interval.
  std::uint64_t DispatcherPasses() const { return passes_.load(); }
  std::uint64_t TimedDispatcherPasses() const { return timed_passes_.load(); }
  void SetJobInterval(DWORD ms) {
    std::lock_guard g(wake_lock_);
    get_job_interval_ = ms;
  }
  // One round of the job-server checker.
  void CheckMachinesOnce();
  void SetMaxEntryJob(DWORD n) { max_entry_job_ = n; }

 private:
  // Steps of the operations above and of the queues' own, made by the
  // manager and its queues only.
  ServiceLinks& links() { return links_; }
  DWORD SerializeManagerConfig(bool load);
  DWORD SerializeMachineConfig(bool load);
  DWORD SaveMachine(const JobMachine& machine);
  DWORD SerializeJobQueueConfig(bool load);
  // Whether m is still one of the registered machines (under the lock).
  bool HasMachine(const JobMachine* m) const;
  // Whether q is still one of the queues (under the lock).
  bool HasQueue(const JobQueue* q) const;
  DWORD AddNonQueueJob(std::unique_ptr<NonQueueElem> elem) { return nonqueue_.Add(std::move(elem)); }
  // Starts of this computer handed to queues' starter threads.
  void LocalTurnBegun();
  void LocalTurnEnded();
  void WaitForLocalTurns();
  // Whether the trace was on as the last pass began: the queues' turns
  // make their trace lines only then.
  bool pass_tracing() const { return pass_tracing_.load(std::memory_order_relaxed); }
  // Wakes the checker (a machine was added).
  void WakeChecker();
  DWORD GetMaxQueueJobNo(const char* prefix);

  // Jobs the restore took back as handed to another machine whose start
  // that machine never confirmed: each is asked of its machine (again
  // until it answers) before it counts as running there for good.
  struct HandedStart {
    DWORD job_no;  // in its queue
    DWORD run_no;  // on its machine
    DWORD submit_time;
    std::string machine;
  };
  std::mutex handed_lock_;
  std::vector<HandedStart> handed_;  // under handed_lock_
  std::jthread handed_checker_;
  void NoteHandedStart(HandedStart h);
  void HandedStartThread(std::stop_token stop);
  // Why a job may not enter q now (0: it may), with the entry events.
  DWORD EntryRefusal(JobQueue* q, const TV_QUEUE_JOB_RECORD& rec);
  void SortQueues();
  void TraceQueue(const char* title, const JobQueue& q);
  void TraceMachine(const JobMachine& m);
  // The error-line report (0xE00004B5) of the error at the position.
  void ReportErrorLine(DWORD error, int position);
  void DispatcherThread(std::stop_token stop);
  // Whether a pass at the interval may do what no wake-up announces (under
  // the lock): some queue may start a job, counts a retry wait or sets its
  // entry state back, or the after-pass hook wants every pass; *counting:
  // whether some queue counts a retry wait.
  bool TimedPassesWanted(bool* counting);
  // A queue or machine was added, changed or deleted.
  void ConfigChanged() {
    config_changed_ = 1;
    WakeDispatcher();
  }
  // Whether the pass under way is one at the interval (under the lock).
  bool pass_timed() const { return pass_timed_; }
  // While one lives, WakeDispatcher does nothing on this thread: the
  // dispatcher's passes and starts, whose outcome decides the next pass.
  struct QuietWakes {
    QuietWakes();
    ~QuietWakes();
    QuietWakes(const QuietWakes&) = delete;
    QuietWakes& operator=(const QuietWakes&) = delete;
  };
  void CheckerThread(std::stop_token stop);

  ServiceLinks& links_;
  JobManager& jobs_;
  ManagerLock lock_;
  // Guarded by lock_.
  std::vector<std::unique_ptr<JobQueue>> queues_;
  std::map<std::string, std::unique_ptr<JobMachine>> machines_;
  NonQueue nonqueue_;  // has its own lock as well
  DWORD max_job_que_count_ = 26;
  DWORD max_entry_job_ = 100;
  DWORD warning_threshold_ = 90;
  DWORD normal_threshold_ = 80;
  DWORD get_job_interval_ = 200;
  std::function<void(JobQueueManager&)> after_pass_;
  std::function<bool()> keep_passing_;
  bool pass_timed_ = true;
  std::function<void(DWORD, DWORD)> on_renumbering_;
  std::function<void(DWORD, DWORD)> on_renumber_failed_;
  // Set by SetPaths, SerializeManagerConfig and the setters before Start.
  DWORD machine_check_interval_ = 30000;
  std::string product_key_;
  std::string machine_key_;
  std::string queue_key_;
  std::string job_que_dir_;      // the system's name of the folder
  std::string job_que_setting_;  // JobQueDir as stored (CP932)
  std::string default_queue_dir_;
  std::string install_folder_;
  // A queue or machine was added, changed or deleted since the last pass.
  std::atomic<DWORD> config_changed_{0};

  std::mutex turns_lock_;
  std::condition_variable turns_cv_;
  int local_turns_ = 0;
  std::atomic<bool> pass_tracing_{true};

  std::mutex wake_lock_;
  std::condition_variable_any wake_cv_;
  bool checker_wake_ = false;
  bool dispatcher_resumed_ = false;
  // The dispatcher's word (futex): a wake-up is due, the thread is to stop,
  // the thread sleeps on it. Wakers make the system call only when it sleeps.
  static constexpr std::uint32_t kDispatchWake = 1, kDispatchStop = 2, kDispatchSleeping = 4;
  std::uint32_t dispatch_word_ = 0;
  std::atomic<std::uint64_t> passes_{0};
  std::atomic<std::uint64_t> timed_passes_{0};
  std::jthread dispatcher_;
  std::jthread checker_;

  friend class JobQueue;
  friend class QueueControl;
  friend class QueueRestore;
  friend class QueueJobIterator;
  friend class QueuedJobBatches;
  friend class MachineIterator;
};

// Walks the queues; holds the manager's lock for its lifetime.
class QueueJobIterator {
 public:
  explicit QueueJobIterator(JobQueueManager& m) : m_(m), guard_(m.mutex()) {}
  JobQueue* NextQueue();

 private:
  JobQueueManager& m_;
  std::lock_guard<ManagerLock> guard_;
  std::size_t queue_ = static_cast<std::size_t>(-1);
};

// The queued jobs of every queue, in queue order and each queue's list
// order (or its reverse), handed out in batches for a client's listing.
// The order is taken in one walk under the manager's lock; each batch's
// records are then copied under the lock and handed out without it, so
// that a long list, or a client reading it slowly, never holds the other
// requests; the walk itself gives the lock back every kWalkStep jobs. Both
// let the threads that wait for the lock in before they take it again. A job
// that left its queue after the walk passed it is not listed, and one that
// entered a queue after the walk passed its place is not listed either.
class QueuedJobBatches {
 public:
  static constexpr std::size_t kBatch = 256;
  static constexpr std::size_t kWalkStep = 4096;
  // walk_step and between_steps (run without the lock between two steps of
  // the walk) are for tests.
  explicit QueuedJobBatches(JobQueueManager& m, bool reverse, std::size_t walk_step = kWalkStep,
                            const std::function<void()>& between_steps = {});
  // Up to max records into *out (cleared first); false once none is left.
  bool Next(std::vector<common::TAV_QUEUEJOB_INFO>* out, std::size_t max = kBatch);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint32_t queue;  // into queue_names_
    DWORD job_no;
    const QueueElem* elem;  // compared only, never read through
  };
  JobQueueManager& m_;
  std::vector<std::string> queue_names_;
  std::vector<Entry> entries_;
  std::size_t next_ = 0;
};

class MachineIterator {
 public:
  explicit MachineIterator(JobQueueManager& m) : m_(m), guard_(m.mutex()), it_(m.machines_.begin()) {}
  JobMachine* Next() {
    if (it_ == m_.machines_.end()) return nullptr;
    return (it_++)->second.get();
  }

 private:
  JobQueueManager& m_;
  std::lock_guard<ManagerLock> guard_;
  std::map<std::string, std::unique_ptr<JobMachine>>::iterator it_;
};

}  // namespace opsvc
