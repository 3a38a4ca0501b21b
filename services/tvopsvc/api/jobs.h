// The job wait and job information requests (WAITJOB, 0x70052) and the
// list of job waiters that the end-of-job processing wakes.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/common/records/job_record.h"
#include "services/tvopsvc/api/job_ties.h"
#include "services/tvopsvc/api/manager.h"

namespace opsvc::api {

// Answered when no source knows the job number.
inline constexpr DWORD kJobNotLogged = 0x60010000;

// Where the handlers find jobs: the holder of jobs without a queue, the
// queues, the running-job list and the job log, in that order.
class JobSource {
 public:
  virtual ~JobSource() = default;
  // 0 with the record and *active (true while the job is queued, running
  // or held without a queue), else kJobNotLogged or the job log's error.
  virtual DWORD FindJob(DWORD job_no, common::tagTAV_LOGINFO* record, bool* active) = 0;
  // What WAITJOB asks: 0 and *active while the job is held without a
  // queue, queued or running (the record is then not filled: the end
  // brings it), else as FindJob (the job log's record or error).
  virtual DWORD FindJobToWait(DWORD job_no, common::tagTAV_LOGINFO* record, bool* active) {
    return FindJob(job_no, record, active);
  }
};

// Waiters per job number. A waiter is registered before its job is
// examined, so an end processed between the two still wakes it.
class JobWaiters {
 public:
  struct Waiter {
    DWORD job_no = 0;
    bool waiting = true;
    common::tagTAV_LOGINFO record{};
    // Each waiter is woken on its own: an end wakes only its job's waiters,
    // not every client waiting on the service.
    std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
  };
  using Handle = std::multimap<DWORD, Waiter>::iterator;

  Handle Register(DWORD job_no);
  // 0 with the record copied, or 0x6000000C when the time-out passes.
  DWORD Wait(Handle h, DWORD timeout_ms, common::tagTAV_LOGINFO* out);
  void Remove(Handle h);
  // Called for every ended job: wakes its waiters with the record, and the
  // waiters of every number the job had before (Follow).
  void Notify(const common::tagTAV_LOGINFO& record);
  // A queued job takes a new number (a job restored at the start, or held
  // at the start and then released): waits on the old number, and on every
  // number tied to it before, follow it to the new one. Called before the
  // renumbering is carried out: with a tie file the tie is on disk when
  // this returns.
  void Follow(DWORD old_no, DWORD new_no);
  // The renumbering announced by Follow failed: the job keeps old_no.
  void Unfollow(DWORD old_no, DWORD new_no);
  // The service hands job_no out to a job: ties from it and to it belong to
  // a job that had the number before, and are dropped.
  void NumberHandedOut(DWORD job_no);
  // The number a job given as job_no has now: job_no itself unless it was
  // followed to another.
  DWORD Current(DWORD job_no) const;
  // Keeps the ties in the file at path from now on, starting from what it
  // holds (a file that is not the service's own, or damaged, is left
  // unread). Each finding goes to trace.
  void KeepTiesIn(const std::string& path, std::function<void(const std::string&)> trace);
  // The ties, oldest first.
  std::vector<JobTie> Ties() const;
  std::size_t count() const;
  // The service stops: every wait ends with 0x60000002, now and later.
  void WakeAll();

 private:
  bool stopped_ = false;
  mutable std::mutex lock_;
  std::multimap<DWORD, Waiter> waiters_;
  // Old number -> newest number, and back: a tie always names the job's
  // newest number (a number that is itself renumbered passes its ties on),
  // so no new number is also an old one. The ties in the order they were
  // made, so that the oldest go first once kMaxJobTies are kept.
  std::map<DWORD, DWORD> ties_;
  std::map<DWORD, std::vector<DWORD>> followers_;
  std::deque<DWORD> tie_order_;
  std::string tie_file_;
  std::function<void(const std::string&)> trace_;

  void FollowLocked(DWORD old_no, DWORD new_no);
  void EraseTieLocked(DWORD old_no);
  bool DropNumberLocked(DWORD job_no);
  void SaveLocked();
  std::vector<JobTie> TiesLocked() const;
};

// Carries out a job control (kill, suspend, resume, hold, release,
// delete) on a known job, and the stop and continuation of a job net.
class JobControl {
 public:
  virtual ~JobControl() = default;
  // 0, or the control's error (0x60000010, 0x60000014, 0x60000015 ...).
  virtual DWORD Control(DWORD job_no, DWORD control, DWORD exit_code) = 0;
  // Mode 7: 0, 0x6000000A (nothing runs) or 0x60000031.
  virtual DWORD StopJobNet(DWORD job_no) = 0;
  // Mode 8: the stopped net runs again as a new job submitted for the
  // session's caller; 0 with *new_job_no, or the error.
  virtual DWORD ContinueJobNet(TvapiManagerEx& m, TvapiSessionSock& s, DWORD job_no, DWORD* new_job_no) = 0;
};

// Operation-log entry: user, target, action, option.
using JobAudit = std::function<void(const std::string&, const std::string&, const std::string&, const std::string&)>;

// Installs the handlers of WAITJOB and 0x70052 on the server, and of
// CONTROLJOB when control is given (its entries go to audit).
void InstallJobHandlers(TvapiManagerEx& manager, JobSource* jobs, JobWaiters* waiters, JobControl* control = nullptr,
                        JobAudit audit = {});

}  // namespace opsvc::api
