// The job monitor's view of the client-pipe records it reads: the job
// record of reply 257, the queued-job record of reply 268 and the queue
// list entry of reply 308, decoded into JobEntry / QueueEntry. Every walk
// over a reply body is bounded by the body: a record length that is too
// small for its fixed part, runs past the body, or a counted text that
// runs past its record ends the walk with a failure, never a read outside
// the reply.
//
// Job record (257), layout of clients from "07.10" (little-endian):
//   0 u16 total length   2 u16 kind/flags   8 u16 has children
//  12 u32 job no  16 parent  20 root  24 end code  28 state  32 priority
//  36 min mem  40 max mem  44 CPU  48 user CPU  60 u16 start method
//  72 u32 start  76 u32 end  80 char[5] event id  85 char[16] submitter
// 101 char[16] queue  117 char[16] runner  133 char[33] business
// 166 char[41] user  207 char[9] output file
// 354 u16 length of the command path (NUL included), then the path.
// Queued-job record (268): 0 u32 length  12 job no  28 queue state
//  40 char[41] user  81 char[16] submitter  97 char[16] queue
// 129 char[33] business  162 char[257] command  419 u8 running
// 760 u16 kind word (records of 762 bytes and more).
// Queue list entry (308): 56 bytes, 0 name, 24 i32 running limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace monitor {

using DWORD = std::uint32_t;

inline constexpr std::size_t kHeaderSize = 12;
// The monitor's whole request and reply buffer.
inline constexpr std::size_t kPipeBufferSize = 5132;
inline constexpr char kClientVersion[] = "07.10";
inline constexpr char kClientTag[] = "GLEAM";

// Requests and replies.
enum : DWORD {
  kReqHello = 1, kReqStart = 2, kReqAbort = 3, kReqJobInfo = 4, kReqEnvData = 8,
  kReqJntPause = 10, kReqJntRestart = 11, kReqQueueInfo = 12, kReqQJobDel = 13,
  kReqQJobCancel = 14, kReqQJobChgPri = 15, kReqJobQueues = 52, kReqQJobPending = 97,
  kReqQJobMove = 98, kReqQJobMountMove = 99,
  kRspName = 256, kRspJobs = 257, kRspResult = 259, kRspJobTime = 260, kRspEnv = 264,
  kRspQueueJobs = 268, kRspQueueTime = 271, kRspJobQueues = 308,
  kRspRightsRefused = 0xFFFF0100u, kRspVersionRefused = 0xFFFF0101u,
};
inline constexpr std::int32_t kSetEnd = -1;
inline constexpr std::int32_t kSetBusy = -16;

inline constexpr std::size_t kJobFixedSize = 354;
inline constexpr std::size_t kQueueJobMinSize = 420;
inline constexpr std::size_t kQueueJobKindAt = 760;
inline constexpr std::size_t kQueueNameEntry = 56;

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
  DWORD end_code = 0;
  int priority = 4;  // 0-3, 4 unknown
  DWORD cpu = 0, user_cpu = 0, min_mem = 0, max_mem = 0;
  DWORD start = 0, end = 0, elapsed = 0;
  std::uint16_t start_method = 0;
  // Texts as the wire carries them (CP932).
  std::string event_id, user, runner, submitter, output_file, job_name, business, queue, command;
};

struct QueueEntry {
  std::uint16_t kind = 0;
  DWORD job_no = 0;
  int state = kQueueStateUnknown;
  std::string queue, job_name, business, user, submitter, command;
  bool running = false;
  bool by_schedule() const { return kind >= 1 && kind <= 3; }
};

struct QueueName {
  std::string name;
  std::int32_t limit = -1;
};

enum class Decode { Ok, Garbled };

// The records of one reply body (count records from offset 0). server_time
// computes the elapsed time of running jobs.
Decode DecodeJobRecords(const unsigned char* body, std::size_t body_len, std::int32_t count,
                        DWORD server_time, std::vector<JobEntry>* out);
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
