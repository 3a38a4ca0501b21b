// DrOkaManager: the outside job-environment watch. An outside job
// environment announces each job it runs on the mailslot
// \\.\mailslot\TAVO_DROKA of its machine; a running machine forwards the
// message to the job server (TUNNELING, manager code 3), and the job server
// (when its DR-OKA setting is on) makes it a job of the service: a job
// number, a parent found by LinkId among the running jobs, then either a
// start error in the job log or a start without a queue.
//
// Senders: a message comes from the service account (the outside
// environment's own service) or from a user who announces a job of his
// own (UserName is the sender). A message naming another user is dropped.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "libs/common/records/job_record.h"
#include "libs/common/records/queue_job_record.h"
#include "libs/common/records/throw_request.h"
#include "platform/base/types.h"
#include "platform/sync/sync.h"

namespace opsvc {

class JobManager;
class JobLog;

using platform::BYTE;
using platform::DWORD;
using platform::WORD;

inline constexpr char kDrOkaMailslotName[] = "\\\\.\\mailslot\\TAVO_DROKA";
inline constexpr DWORD kDrOkaMessageSize = 384;

// The 384-byte message (little-endian; texts CP932). NULs are forced at
// 72, 88, 104, 113 and 383 before use, cutting each text to its room.
struct DrOkaMessage {
  WORD marker;        // 0: ignored
  WORD job_flags;     // -> JobFlags; bit 15 set by a forwarding running machine
  WORD box_no;        // -> BoxNo
  WORD word6;         // -> JobNetRevision (box number's high half)
  WORD word8;         // 0: find the parent by LinkId
  WORD has_children;  // -> HasChildren
  DWORD word12;
  DWORD link_id;    // -> LinkId
  DWORD pid;        // process id in the outside environment; 0: ignored
  DWORD exit_code;  // -> ExitCode
  DWORD status;     // -> Status; 3 start error, else start the job
  DWORD priority;   // -> Priority (word 48)
  BYTE unread36[8];
  DWORD start_time;    // -> StartTime
  DWORD end_time;      // -> EndTime
  char user_name[20];  // -> UserName
  char nul72;
  char submit_machine[15];  // -> SubmitMachine
  char nul88;
  char machine_name[15];  // -> ExecMachine (the machine that runs the job)
  char nul104;
  char output_file[8];  // -> OutputFile
  char nul113;
  BYTE byte114;  // -> byte 108 of the record (NoParentFlag)
  BYTE unread115[12];
  char command[256];  // -> Command; its file name also -> BusinessName
  char nul383;
};
static_assert(sizeof(DrOkaMessage) == kDrOkaMessageSize);
static_assert(offsetof(DrOkaMessage, link_id) == 16);
static_assert(offsetof(DrOkaMessage, pid) == 20);
static_assert(offsetof(DrOkaMessage, status) == 28);
static_assert(offsetof(DrOkaMessage, start_time) == 44);
static_assert(offsetof(DrOkaMessage, user_name) == 52);
static_assert(offsetof(DrOkaMessage, nul72) == 72);
static_assert(offsetof(DrOkaMessage, submit_machine) == 73);
static_assert(offsetof(DrOkaMessage, machine_name) == 89);
static_assert(offsetof(DrOkaMessage, output_file) == 105);
static_assert(offsetof(DrOkaMessage, byte114) == 114);
static_assert(offsetof(DrOkaMessage, command) == 127);
static_assert(offsetof(DrOkaMessage, nul383) == 383);

inline constexpr WORD kDrOkaForwarded = 0x8000;

struct DrOkaHooks {
  std::function<bool()> is_running_machine;
  std::function<bool()> dr_oka_on;     // the DR-OKA setting
  std::function<DWORD()> next_job_no;  // 0 when none could be given
  // TUNNELING with manager code 3 to the job server: its result.
  std::function<DWORD(DrOkaMessage* message)> forward_to_server;
  // The running-job list and the job log of the server.
  JobManager* jobs = nullptr;
  JobLog* log = nullptr;
  // Starts the queue job record without a queue (the submission's path).
  std::function<DWORD(common::TV_QUEUE_JOB_RECORD* rec)> submit_non_queue;
  std::function<std::string()> stdout_path;
  // The name of a local user id ("" when unknown), for the sender check.
  std::function<std::string(unsigned uid)> user_name;
  std::function<bool(unsigned uid)> is_service_account;
  std::function<void(const std::string& line)> trace;
  std::function<void(platform::WORD type, DWORD id, const std::vector<std::string>& strings)> report;
};

class DrOkaManager {
 public:
  explicit DrOkaManager(DrOkaHooks hooks);
  ~DrOkaManager();
  DrOkaManager(const DrOkaManager&) = delete;
  DrOkaManager& operator=(const DrOkaManager&) = delete;

  // Starts the listener thread; 0.
  DWORD Start(const std::string& mailslot_name = kDrOkaMailslotName);
  DWORD Stop();
  bool running() const { return thread_.joinable(); }

  // One message (read, or carried by TUNNELING): the result.
  DWORD DoDispatch(DrOkaMessage* message);
  // One message as the listener reads it, with its size and its sender's
  // uid: false when it is dropped (empty, a repeat, or from a user who
  // names another). `previous` is the last message taken.
  bool Accept(const BYTE* data, DWORD size, unsigned sender_uid, DrOkaMessage* previous, DrOkaMessage* out);

  common::tagTAV_LOGINFO BuildJobRecord(const DrOkaMessage& m);
  void RegisterJob(common::tagTAV_LOGINFO* record, WORD word8);
  DWORD StartJob(const common::tagTAV_LOGINFO& record);

  // Messages handed to DoDispatch by the listener (tests).
  unsigned long dispatched() const { return dispatched_; }

 private:
  void Listen(std::stop_token stop);
  void Trace(const std::string& line);

  DrOkaHooks hooks_;
  std::string name_;
  platform::Event stop_event_;
  std::jthread thread_;
  std::atomic<unsigned long> dispatched_{0};
};

}  // namespace opsvc
