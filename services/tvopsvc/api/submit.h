// Job submission (THROWJOB2, request 0x70051): the 3132-byte submission
// body becomes a queue job record with a new job number; after the
// operation-log entry and the power-off and parent checks the job enters
// its queue or starts at once without a queue. A submission refused after
// it got its number is written to the job log as a start error, the
// submitter is told and the parent's engine learns that its derived job
// ended. The record conversions are here too, for the other handlers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "libs/common/records/job_record.h"
#include "libs/common/records/queue_job_record.h"
#include "libs/common/records/throw_request.h"
#include "platform/sync/sync.h"
#include "services/tvopsvc/api/manager.h"

namespace opsvc {
class JobManager;
class JobQueueManager;
class ServiceLinks;
}  // namespace opsvc

namespace opsvc::api {

// Longest texts of the body's fields, in the order the build checks them.
// 0 or 0x60000000 (a text runs past its field).
DWORD BuildQueueJobRecord(common::TV_QUEUE_JOB_RECORD* rec, const common::TVAPI_THROW_REQUEST& body,
                          std::string_view stdout_folder);
void BuildJobRecordFromQueueJob(common::tagTAV_LOGINFO* out, const common::TV_QUEUE_JOB_RECORD& rec);

struct SubmitSettings {
  JobQueueManager* queues = nullptr;
  JobManager* jobs = nullptr;
  ServiceLinks* links = nullptr;
  // The rights store for the queue right (server, user, queue): true with
  // the rights word when the check was made.
  std::function<bool(const std::string& server, const std::string& user, const std::string& queue, DWORD* rights)>
      queue_rights;
  // QueueControl: 0 lets box jobs start without a queue.
  std::function<DWORD()> queue_control;
  // The wait event of an exclusive resource in use (empty when free);
  // called with the exclusive list locked.
  std::function<platform::Event(std::string_view name)> open_wait_event;
  // Operation-log entry (user, target, action, option).
  std::function<void(const std::string&, const std::string&, const std::string&, const std::string&)> audit;
  // The service's coded event report (index, number); may be empty.
  std::function<void(int index, long number)> report_code;
};

class JobSubmitter {
 public:
  explicit JobSubmitter(SubmitSettings settings);
  ~JobSubmitter();
  JobSubmitter(const JobSubmitter&) = delete;
  JobSubmitter& operator=(const JobSubmitter&) = delete;

  // The request handler's body: 0 and *job_no, or the error to answer.
  DWORD SubmitJob(TvapiManagerEx& m, TvapiSessionSock& s, common::TVAPI_THROW_REQUEST* body, DWORD* job_no);
  // The same submission for a continued job net: the submission time is
  // the given one for start kind 3 (and 2 when the body counts earlier
  // runs), and no operation-log entry is written.
  DWORD ResubmitJob(TvapiManagerEx& m, TvapiSessionSock& s, common::TVAPI_THROW_REQUEST* body, DWORD* job_no,
                    DWORD submit_time);
  DWORD SubmitQueueJob(TvapiSessionSock& s, common::TV_QUEUE_JOB_RECORD* rec);
  DWORD SubmitNonQueueJob(common::TV_QUEUE_JOB_RECORD* rec);
  // Records a submission refused after it got its number; always 0.
  DWORD RejectJob(common::TV_QUEUE_JOB_RECORD* rec, DWORD exit_code, DWORD status);

  // JobFlags of a job (running list, else job log); 65535 when unknown.
  WORD GetJobState(DWORD job_no);
  // Ends every exclusive wait (service stop) and joins the wait threads.
  void Stop();
  // From HoldSubmissions until OpenSubmissions a submission waits before it
  // takes a number: the service holds them while its start restores the
  // queue files, so that no number is given below a job still on disk and
  // no submission is answered before the queues hold their jobs again. A
  // stop ends the wait with 0x60000002.
  void HoldSubmissions();
  void OpenSubmissions();
  std::size_t exclusive_waits();

 private:
  struct ExclusiveWait {
    platform::Event event;
    DWORD parent_job_no = 0;
    DWORD job_no = 0;
    DWORD box_no = 0;
    std::string machine;
  };
  DWORD StartExclusiveWait(ExclusiveWait wait);
  DWORD Submit(TvapiManagerEx& m, TvapiSessionSock& s, common::TVAPI_THROW_REQUEST* body, DWORD* job_no,
               const DWORD* resubmit_time);
  std::string ParentMachine(DWORD parent_job_no, const common::TV_QUEUE_JOB_RECORD& rec);
  // A job whose end message goes to every session of its submitting
  // machine keeps the machine its request names only when the request
  // came from that machine; otherwise the record names the machine the
  // connection came from (this computer, or the peer's address).
  void CheckMessageMachine(TvapiManagerEx& m, TvapiSessionSock& s, common::TV_QUEUE_JOB_RECORD* rec);

  bool WaitOpen();

  SubmitSettings settings_;
  std::mutex waits_mu_;
  std::condition_variable open_cv_;
  bool held_ = false;
  bool stopping_ = false;
  struct WaitThread {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<WaitThread> waits_;
};

// Installs the THROWJOB2 handler.
void InstallSubmitHandler(TvapiManagerEx& manager, JobSubmitter* submitter);

}  // namespace opsvc::api
