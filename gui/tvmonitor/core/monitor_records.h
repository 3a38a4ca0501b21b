// The job monitor's view of the client-pipe records it reads: the job
// record of reply 257, the queued-job record of reply 268 and the queue
// list entry of reply 308 (their layouts are libs/common/records/client_pipe.h
// and queue_job_record.h), decoded into JobEntry / QueueEntry. Every walk
// over a reply body is bounded by the body: a record length that is too
// small for its fixed part, runs past the body, or a counted text that
// runs past its record ends the walk with a failure, never a read outside
// the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/records/client_pipe.h"

namespace monitor {

using DWORD = std::uint32_t;

inline constexpr std::size_t kHeaderSize = common::kClientHeaderSize;
// The monitor's whole request and reply buffer.
inline constexpr std::size_t kPipeBufferSize = 5132;
inline constexpr const char* kClientVersion = common::kMonitorVersion;
inline constexpr const char* kClientTag = common::kMonitorTag;

// Requests and replies.
enum : DWORD {
  kReqHello = common::TVLK_RECID_COM_NAME,
  kReqStart = common::TVLK_RECID_COM_START,
  kReqAbort = common::TVLK_RECID_COM_ABORT,
  kReqJobInfo = common::TVLK_RECID_COM_JINFO,
  kReqEnvData = common::TAVO_COM_REQUEST_ENVDATA,
  kReqJntPause = common::TVLK_RECID_COM_JNTPAUSE,
  kReqJntRestart = common::TVLK_RECID_COM_JNTRESTART,
  kReqQueueInfo = common::TVLK_RECID_COM_QINFO,
  kReqQJobDel = common::TVLK_RECID_COM_QJOBDEL,
  kReqQJobCancel = common::TVLK_RECID_COM_QJOBCANCEL,
  kReqQJobChgPri = common::TVLK_RECID_COM_QJOBCHGPRI,
  kReqJobQueues = common::TAVO_COM_REQUEST_JOBQUE,
  kReqQJobPending = common::TVLK_RECID_COM_QJOBPENDING,
  kReqQJobMove = common::TVLK_RECID_COM_QJOBMOVE,
  kReqQJobMountMove = common::TVLK_RECID_COM_QJOBMOUNTMOVE,
  kReqExclusiveOpen = common::TVLK_RECID_COM_EXCLUSIVEOPEN,
  kReqLoopStop = common::TVLK_RECID_COM_LOOPJOBSTOP,
  kReqLoopContinue = common::TVLK_RECID_COM_LOOPJOBCONTINU,
  kRspName = common::TVLK_RECID_RSP_NAME,
  kRspJobs = common::TVLK_RECID_RSP_JINFO,
  kRspResult = common::TVLK_RECID_RSP_RESULT,
  kRspJobTime = common::TVLK_RECID_RSP_JOBTIME,
  kRspEnv = common::TVLK_RECID_RSP_ENVDATA,
  kRspQueueJobs = common::TVLK_RECID_RSP_JOBQUE,
  kRspQueueTime = common::TVLK_RECID_RSP_QUEUETIME,
  kRspJobQueues = common::TAVO_RSP_REQUEST_JOBQUE,
  kRspRightsRefused = common::kClientHelloRefused,
  kRspVersionRefused = common::kClientVersionRefused,
};
inline constexpr std::int32_t kSetEnd = common::kClientSetEnd;
inline constexpr std::int32_t kSetBusy = common::kClientSetBusy;

// The smallest queued-job record a reply carries (clients below "03.00").
inline constexpr std::size_t kQueueJobMinSize = 420;

// Display states of jobs (index into kJobStateWords) and of queued jobs.
inline constexpr int kJobStateUnknown = 12;
inline constexpr int kQueueStateUnknown = 13;
int JobDisplayState(DWORD wire_state);
int QueueDisplayState(DWORD wire_state);
bool IsActiveJobState(int display_state);
// The state words as the lists show them (UTF-8).
extern const char* const kJobStateWords[13];
extern const char* const kQueueStateWords[14];

struct JobEntry {
  std::uint16_t marks = 0;  // 0x8000 changed by the latest answer, 0x0001 became final
  std::uint16_t kind = 0;
  DWORD job_no = 0, parent = 0, root = 0;
  DWORD has_children = 0;
  int state = kJobStateUnknown;
  DWORD wire_state = 127;  // the record's state code (127: no information)
  DWORD end_code = 0;
  int priority = 4;  // 0-3, 4 unknown
  DWORD cpu = 0, user_cpu = 0, min_mem = 0, max_mem = 0;
  DWORD start = 0, end = 0, elapsed = 0;
  std::uint16_t start_method = 0;
  // Texts as the wire carries them (CP932).
  std::string event_id, user, runner, submitter, output_file, job_name, business, queue, command;
  bool operator==(const JobEntry&) const = default;
};

struct QueueEntry {
  std::uint16_t kind = 0;
  DWORD job_no = 0;
  int state = kQueueStateUnknown;
  std::string queue, job_name, business, user, submitter, command;
  std::string machine;  // the machine it runs on (empty while it waits)
  bool running = false;
  bool by_schedule() const { return kind >= 1 && kind <= 3; }
  bool operator==(const QueueEntry&) const = default;
};

struct QueueName {
  std::string name;
  std::int32_t limit = -1;
};

enum class Decode { Ok, Garbled };

// The elapsed seconds of a job at the server's time server_now: a job in
// a running-like state counts from its start (never negative); any other
// job keeps the elapsed time its record gave.
DWORD ElapsedAt(const JobEntry& j, DWORD server_now);

// The records of one reply body (count records from offset 0). server_time
// computes the elapsed time of running jobs.
Decode DecodeJobRecords(const unsigned char* body, std::size_t body_len, std::int32_t count, DWORD server_time,
                        std::vector<JobEntry>* out);
Decode DecodeQueueRecords(const unsigned char* body, std::size_t body_len, std::int32_t count,
                          std::vector<QueueEntry>* out);
Decode DecodeQueueNames(const unsigned char* body, std::size_t body_len, std::int32_t count,
                        std::vector<QueueName>* out);

// The job name of a command path: its file name without folder and
// extension, cut to 32 bytes without splitting a double-byte character.
std::string JobNameOf(std::string_view command_path);
// A NUL-terminated text of a field of the given width (CP932 bytes).
std::string FieldText(const unsigned char* p, std::size_t width);

}  // namespace monitor
