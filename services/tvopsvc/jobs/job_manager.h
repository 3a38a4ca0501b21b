// JobManager: the running-job list, the status notices of the job control
// engines (status pipe TavoJobStatusP, or TUNNELING from another service),
// the single status processor that applies them to the list, the job log,
// the queues, the waiters and the end-of-job notices; job starts and job
// controls to the engine of this machine or of a running machine; the
// service-to-service requests 0xFF0001..0xFF000A.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/common/records/job_process.h"
#include "libs/common/records/queue_job_record.h"
#include "libs/common/records/status_message.h"
#include "platform/process/process.h"
#include "services/tvopsvc/jobs/job_engine.h"
#include "services/tvopsvc/jobs/job_log.h"
#include "services/tvopsvc/jobs/proc_list.h"
#include "services/tvopsvc/jobs/service_links.h"
#include "services/tvopsvc/jobs/start_ledger.h"

namespace platform {
class NamedPipe;
}

namespace opsvc {

class JobQueueManager;
class CTvmLogDB;

using common::TV_QUEUE_JOB_RECORD;

inline constexpr DWORD kErrMemory = 0x60000001;
inline constexpr DWORD kErrComm = 0x60000002;
inline constexpr DWORD kErrPowerOff = 0x60000020;
inline constexpr DWORD kErrBadArgument = 0x60000000;

// The end-of-job message's own event-log report (text and target), made
// beside the delivery to the user's terminals.
inline constexpr DWORD kEventEndMessage = 0x60000712;

// The most notices the status processor applies under one log commit.
inline constexpr std::size_t kNoticeGroupMax = 128;

class JobManager : public CProcList {
 public:
  JobManager(ServiceLinks& links, JobEngine& engine, JobLog& log);
  ~JobManager() override;
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  void SetQueueManager(JobQueueManager* queues) { queues_ = queues; }
  void SetLogDB(CTvmLogDB* db) { db_ = db; }
  ServiceLinks& links() { return links_; }
  JobLog& log() { return log_; }

  // Starts the status processor (and on a running machine the log sender).
  DWORD Start();
  DWORD Stop();

  // One message of a status-pipe instance: read (up to 1432 bytes), handle,
  // answer. A read error is returned to the pipe server.
  DWORD OnRequest(platform::NamedPipe& pipe);
  // Between these two calls, the pipe notices this thread queues wake the
  // status processor only once, at the release (a reader that answers
  // several connections' notices in one round wakes it once for them).
  void HoldProcessorWake();
  void ReleaseProcessorWake();
  // A message read from the pipe (pipe given) or carried by TUNNELING (no
  // pipe; the message is the payload and may be rewritten as the reply).
  DWORD DoDispatch(BYTE* message, DWORD size, platform::NamedPipe* pipe);
  // A message carried by TUNNELING from another machine. The sender forgets
  // a job notice (or an unsent record) once it is answered 0, so one is
  // answered 0 only once its log record is durable; it is refused with
  // kErrComm, so that the sender keeps it and sends it again, while the
  // remote notices are not open yet (the restore has not taken the jobs
  // running on other machines back) and once the status processor no
  // longer takes notices up (it stopped). Requests are as DoDispatch.
  DWORD DispatchRemote(BYTE* message, DWORD size);
  // From now on DispatchRemote takes job notices and unsent records: the
  // server calls it once its restore has taken back the queue files (a
  // running machine's Start does it, as it restores none).
  void OpenRemoteNotices();
  // The status pipe's reader owns the engines' kept connections and
  // answers their notices through this sink: while the reader has set
  // AnswerLater(connection), a notice it dispatches is not answered at once
  // but handed to the sink once its log record is durable (durable true),
  // or with durable false when it is not (the reader then drops the
  // connection, so that the engine sends the notice again). An engine
  // forgets a notice once it is answered: answered before its record was
  // written, a kill of this service in between lost it (a job on a running
  // machine, whose process this service cannot take back, stayed running
  // here for good).
  using AnswerSink = std::function<void(std::uint64_t connection, const common::TvStatusAck& ack, bool durable)>;
  void SetAnswerSink(AnswerSink sink);
  // The connection the calling thread's next notices come from (0: each is
  // answered at once, on its pipe).
  static void AnswerLater(std::uint64_t connection);
  // While on, a notice the calling thread dispatches from its pipe is
  // answered (by DoDispatch, which waits for it) once its log record is
  // durable, and its pipe closed when it is not: a status-pipe connection
  // served on a thread of its own.
  static void AnswerOnceDurable(bool on);
  // Sends kind + record to the job manager of the server.
  DWORD ForwardRecord(DWORD kind, const tagTAV_LOGINFO& record);
  // A notice of `kind` that carries the whole job record, processed here
  // as one that came through TUNNELING (monitored).
  DWORD DispatchRecord(DWORD kind, const tagTAV_LOGINFO& record);

  // --- job start ---
  // Whether a job for `machine` runs on this machine's own engine (no
  // machine, the server itself, one of this computer's names, or any
  // machine when this service is a running machine).
  bool IsLocal(const char* machine) const;
  DWORD StartJob(const char* machine, TV_QUEUE_JOB_RECORD* rec, DWORD start_mode, DWORD no_queue, DWORD batch_queue,
                 DWORD* running_machine, const char* parent_machine);
  DWORD JobExecProc(TV_QUEUE_JOB_RECORD* rec, DWORD start_mode, DWORD no_queue, DWORD batch_queue,
                    const char* parent_machine, const char* server_name);
  // The job log's record of a start handed to another machine: with that
  // machine while the start goes (handed), without it once it did not.
  void LogHandOver(DWORD job_no, bool handed);
  // Asks the machine whether the start of the job (the number it runs
  // under, its submission time) reached it: 0 and its answer (a
  // StartLedger::Answer), or why it could not be asked.
  DWORD AskStart(const char* machine, DWORD run_no, DWORD submit_time, DWORD* answer);
  // Ends a job whose machine never got its start with the start error
  // 0x60000002, as its engine's error notice would; false when it is not
  // (or no longer) a job here.
  bool EndUnstartedJob(DWORD job_no);
  static DWORD RunNumber(const common::TV_QUEUE_JOB_RECORD& r);
  // The job request of a queue job record; texts point into `rec`.
  void FillJobRequest(common::TV_JOB_REQUEST* req, const TV_QUEUE_JOB_RECORD& rec, DWORD start_mode, DWORD no_queue,
                      DWORD batch_queue, const char* parent_machine, const char* server_name,
                      std::string* parent_buffer);

  // --- controls and notices to an engine ---
  DWORD ControlJob(const char* machine, DWORD job_no, DWORD mode);
  DWORD ControlJobWithCode(const char* machine, DWORD job_no, DWORD mode, DWORD exit_code);
  DWORD ControlLocalJob(const char* machine, DWORD job_no, DWORD mode, DWORD exit_code);
  DWORD NotifyParameterUpdate(const char* machine);
  DWORD NotifyJobThrow(const char* machine, DWORD parent, DWORD job_no, DWORD box);
  DWORD NotifyJobFinish(const char* machine, DWORD parent, DWORD job_no, DWORD box, DWORD status, DWORD exit_code,
                        const DWORD* figures, const char* stdout_file);
  DWORD NotifyJobRetry(const char* machine, DWORD parent, DWORD job_no, DWORD box);
  DWORD NotifyJobExclusive(const char* machine, DWORD parent, DWORD job_no, DWORD box);
  DWORD NotifyJobResume(const char* machine, DWORD job_no);

  // --- job-state processing ---
  void ProcessNotice(DWORD kind, tagTAV_LOGINFO* record, DWORD monitored);
  // log_position: where the job's record already is in the job log (0
  // none known), for a job registered anew.
  DWORD CreateJobProc(const tagTAV_LOGINFO& record, DWORD monitored, bool write_log, LONG log_position = 0);
  DWORD FinishJobProc(DWORD kind, tagTAV_LOGINFO* record, DWORD monitored);
  DWORD InfoJobProc(DWORD kind, tagTAV_LOGINFO* record, DWORD monitored);
  DWORD CreateErrorJobProc(tagTAV_LOGINFO* record, DWORD monitored);
  DWORD PerfJobProc(const tagTAV_LOGINFO& record);
  void LinkParentJob(tagTAV_LOGINFO* record);
  DWORD KeepClientRecord(const tagTAV_LOGINFO& record);
  void ReleaseExclusive(DWORD kind, const tagTAV_LOGINFO& record);
  DWORD MarkUnsent(tagTAV_LOGINFO* record, LONG* position);

  // --- end-of-job notices ---
  void SendJobEndMessage(DWORD kind, WORD flags, DWORD job_no, DWORD start_time, const char* business, const char* user,
                         const char* machine, DWORD exit_code);
  // Delivers the message to the user's (or the machine's) terminals and the
  // event log; true when it reached at least one terminal.
  bool ShowEndMessage(DWORD kind, WORD flags, DWORD job_no, const char* business, const char* user, const char* machine,
                      DWORD exit_code);

  // --- controls over the list ---
  void ControlJobsByMode(DWORD state, DWORD mode, const char* machine);
  void ControlJobs(DWORD state, DWORD mode, DWORD exit_code, const char* machine);
  void ControlMachineJobs(DWORD state, DWORD mode, DWORD exit_code, const char* machine);

  // Number of notices waiting for the status processor (tests, bench).
  std::size_t PendingNotices();

  // --- jobs whose process outlived the service (adopt.cpp) ---
  // The folder of the records that job processes leave
  // (libs/common/records/job_process.h); "" keeps none.
  void SetRecordFolder(std::string folder) { record_folder_ = std::move(folder); }
  const std::string& record_folder() const { return record_folder_; }
  // At start, after the job log's check and before the queue files are
  // restored: every job with a run record whose program ran is taken back
  // into the running list and the job log as running. Returns their
  // numbers: their queue files come back as started jobs, never to run
  // again. A record whose program never ran is dropped.
  std::vector<DWORD> AdoptJobs();
  // Then, once the queues hold them: each taken-back job's end is awaited
  // (or known already) and processed as the job's end notice, with the
  // real exit code where its keeper or the job daemon recorded it, else
  // as unknown (status 127, exit code -1).
  void WatchAdoptedJobs();
  // The job's end is in the job log: its process records go.
  void ForgetJobProcess(DWORD job_no);
  std::size_t AdoptedCount();

 private:
  // The answer a remote sender waits for: its notice's log record is
  // durable (1), or it is not (2).
  struct NoticeCommit {
    std::mutex lock;
    std::condition_variable cv;
    int state = 0;  // 0 waiting
    void Set(int s);
    // Waits for the answer; true when the record is durable.
    bool WaitDurable();
  };
  struct MessageElem {
    DWORD kind = 0;
    tagTAV_LOGINFO record{};
    DWORD monitored = 0;
    bool report_end = false;  // an end received on the status pipe: reported as it is taken up
    // A remote sender waiting for the commit of the notice's group; told
    // "not durable" when the notice goes without one.
    std::shared_ptr<NoticeCommit> commit;
    // A status-pipe connection whose answer waits for the group's commit.
    std::uint64_t answer_to = 0;
    common::TvStatusAck ack{};
    MessageElem() = default;
    MessageElem(const MessageElem&) = delete;
    MessageElem& operator=(const MessageElem&) = delete;
    ~MessageElem();
  };

  DWORD ConvertNotice(const BYTE* message, DWORD size, MessageElem* elem, platform::NamedPipe* pipe);
  // A notice through TUNNELING carries the whole job record behind its kind
  // (a forwarded record, or a termination the service built itself); it is
  // processed as monitored. False, logged, when the message is too short.
  bool TakeRecord(MessageElem* elem, const BYTE* message, DWORD size);
  bool AckNotice(platform::NamedPipe* pipe, DWORD kind, DWORD job_no);
  DWORD HandleControlRequest(const BYTE* message, DWORD size);
  DWORD HandleServerRequest(BYTE* message, DWORD size);
  void StatusProcessor(std::stop_token stop);
  // On the status processor, inside a group: done once the group's log
  // records are durable; anywhere else: done now.
  void AfterCommit(std::function<void()> step);
  void LogInfoNotify(std::stop_token stop);
  bool InQueue(DWORD job_no);
  // Inside the status processor's group: gives the ended job's place in its
  // queue's and machine's running counts back before the group's commit
  // (once, however many of its end notices the group holds), so that the
  // next job of the queue can start while the commit is under way. True
  // when the counts are given back (or were already in this group).
  bool ReleaseRunningCountsEarly(const common::tagTAV_LOGINFO& rec);
  DWORD SendRemote(const char* machine, std::string payload, std::string* reply = nullptr);
  void DbWrite(const tagTAV_LOGINFO& record);
  void Trace(const std::string& line) { links_.Trace(line); }

  struct Adopted {
    DWORD job_no = 0;
    common::JOB_RUN_RECORD run{};
    bool alive = false;         // the process ran on when the service started
    platform::Process process;  // while alive
    bool terminated = false;    // ended by a control of this service
    DWORD terminate_code = 0;
    std::jthread watcher;
  };
  void WatchAdopted(Adopted* job, std::stop_token stop);
  // A terminating control of a taken-back job: true when the job is one.
  bool ControlAdopted(DWORD job_no, DWORD mode, DWORD exit_code, DWORD* result);
  void StopAdopted();

  ServiceLinks& links_;
  JobEngine& engine_;
  JobLog& log_;
  JobQueueManager* queues_ = nullptr;
  CTvmLogDB* db_ = nullptr;

  std::mutex order_lock_;  // a pipe notice's acknowledgement and its queueing
  std::mutex queue_lock_;
  std::condition_variable_any queue_cv_;
  std::deque<std::unique_ptr<MessageElem>> queue_;
  // Under queue_lock_: the status processor takes notices up (from Start
  // until it has drained its queue at a stop).
  bool processing_ = false;
  std::atomic<bool> remote_open_{false};  // see OpenRemoteNotices
  // On a running machine: the starts its server sent.
  StartLedger& Ledger();
  std::once_flag ledger_once_;
  StartLedger ledger_;
  std::mutex answer_lock_;
  AnswerSink answer_sink_;  // under answer_lock_
  std::jthread processor_;

  std::string record_folder_;
  std::mutex adopted_lock_;
  std::map<DWORD, std::unique_ptr<Adopted>> adopted_;

  std::mutex sender_lock_;
  std::condition_variable_any sender_cv_;
  bool sender_wake_ = false;
  std::jthread sender_;

  // End-of-job notices for other machines' sessions (machine, text), sent
  // through their hostd by a thread of their own.
  void SendRemoteNotice(const std::string& machine, const std::string& text);
  void NoticeSender(std::stop_token stop);
  std::mutex notice_lock_;
  std::condition_variable_any notice_cv_;
  std::deque<std::pair<std::string, std::string>> notices_;
  std::jthread notice_sender_;  // last: stops before the members it uses go
};

}  // namespace opsvc
