// One connection of the monitor to an operation service and its poll
// cycles, without any window: hello (256), settings (8 → 264), then per
// cycle the job answer (4 → 260, 257 … 257 end), the job-queue list
// (52 → 308 …) and the queued jobs (12 → 271, 268 … 268 end). The GUI runs
// it on a worker thread and shows the snapshot; tests drive it directly.
//
// Every failure ends in Failure with the message number the monitor shows
// (201 broken pipe or read error, 202 open or write error, 208 a reply
// that does not parse, 203/204/205/207 refusals) and the connection
// closed; a later Connect() starts afresh (reconnection).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/tvmonitor/core/job_store.h"
#include "gui/tvmonitor/core/monitor_records.h"
#include "gui/tvmonitor/core/trace_log.h"
#include "libs/common/clientpipe/session.h"

namespace monitor {

// The client pipe's channel, shared with every GUI (libs/common/clientpipe).
using clientpipe::ClientPipeName;
using clientpipe::kBrokenPipe;
using clientpipe::kMoreData;
using clientpipe::kWaitTimeout;
using clientpipe::MakeGatewayChannel;
using clientpipe::ReplyChannel;

struct SessionOptions {
  std::string server;         // monitored server, upper case
  std::string rights_server;  // TAVO.INI SERVER_NAME
  std::string user;
  std::string computer;
  DWORD timeout_ms = 60000;  // [ENV] TimeOut
  int busy_retries = 5;      // [ENV] Retry
  bool start_day_mode = false;
  int start_day = 0;
  bool auto_reconnect = false;  // [CONNECT] Auto: a failure is followed by reconnection attempts
  int job_reply_pause_ms = 0;   // [ENV_DEF] ElapsGetJobInfo: a pause before each job records reply
};

struct Failure {
  int message = 0;  // 0: none (a reset without a message, e.g. a server busy for too long)
  DWORD detail1 = 0, detail2 = 0;
  bool fatal = false;  // refusals end the monitor instead of reconnecting
  std::string what;    // for the trace
  std::string status;  // the status text to show (UTF-8), "" none
};

enum class Control {
  Kill,              // 3
  Pause,             // 10
  Resume,            // 11
  Delete,            // 13 waiting job out of its queue
  Release,           // 14
  ToHead,            // 15
  Hold,              // 97
  Move,              // 98 within its queue, before `before`
  MoveQueue,         // 99 to another queue
  ReleaseExclusive,  // 101 the exclusive resources a queued job holds
  StopRepeat,        // 102 a repeating job (or a top-level job net) stops repeating
  ContinueRepeat,    // 103 an ended repeating job goes on repeating
};

struct ControlRequest {
  ControlRequest() = default;
  ControlRequest(Control w, DWORD job, std::string q = {}, std::string target = {}, DWORD at = 0)
      : what(w), job_no(job), queue(std::move(q)), target_queue(std::move(target)), before(at) {}
  Control what = Control::Kill;
  DWORD job_no = 0;
  std::string queue;                   // the job's queue
  std::string target_queue;            // MoveQueue
  DWORD before = 0;                    // Move/MoveQueue: the job at whose place it goes (0 none)
  std::vector<std::string> resources;  // ReleaseExclusive: at most 10 names
  bool all = false;                    // ReleaseExclusive: every exclusive resource
  std::string machine;                 // Kill, Pause, Resume, StopRepeat: the run machine
  // ContinueRepeat: the job's repeat settings as the client library reports
  // them (all 0 when it could not).
  DWORD repeat_interval = 0, repeat_limit = 0, repeats_done = 0, repeat_end = 0;
};

struct [[nodiscard]] ControlResult {
  bool accepted = false;
  DWORD reply = 0;
  DWORD code = 0, detail = 0;    // reply 259
  int message = 0;               // the message to show, 0 none
  std::string status;            // the status text (UTF-8)
  bool connection_lost = false;  // the answer ended the connection (line error)
};

struct Submission {
  std::string queue, command, parameters, business, run_dir;
  int priority = 2;
  int output_mode = 0;   // 0 none, 1 overwrite, 2 append, 3/4 to output_file
  DWORD time_limit = 0;  // minutes, 0 none
  int start_method = 0;
  std::string output_file{};
};

class MonitorSession {
 public:
  MonitorSession(SessionOptions options, std::unique_ptr<ReplyChannel> channel);

  // Opens the pipe, hello, settings request. True when connected.
  bool Connect();
  void Disconnect();
  bool connected() const { return connected_; }
  // The server for the next Connect (a reconnection that read the suite's
  // settings again); a connection to another server is ended first.
  void SetServer(const std::string& server, const std::string& rights_server);

  // One poll cycle; full when asked or when the store must be rebuilt.
  bool Poll(bool full = false);
  // Called during a cycle, when set: (3, monitored jobs at most) when the
  // job answer starts, (1, stored jobs) after every reply of job records,
  // (2, job queues) after every reply of the queue list, (5, queued jobs)
  // after every queue-record reply, (4, n) before the n-th retry of a
  // first cycle that found the server busy. Runs on the thread that polls.
  std::function<void(int what, long count)> progress;
  ControlResult Send(const ControlRequest& request);
  ControlResult Submit(const Submission& job);

  // The traces of the connection (TVMONITOR.LOG, TVLKRDTH.LOG); opened by
  // Connect when a folder is given, closed by Disconnect.
  // error_codes ([Debug] PipeErrTrace): every result reply's error and
  // detail codes are recorded.
  void SetTraceFolder(std::string folder, bool trace, unsigned ring_records, bool dump_replies,
                      bool error_codes = false);
  // A record of the windows' own (comment CP932) with the bytes it names
  // as its data (a path, say; may be empty); written while connected.
  void Trace(TraceType type, std::uint32_t code, const std::string& comment, const std::string& data = {},
             bool always = false) {
    trace_.Write(type, code, reinterpret_cast<const unsigned char*>(data.data()), data.size(), comment, always);
  }

  const Failure& failure() const { return failure_; }
  DWORD permission() const { return permission_; }
  bool may_submit() const { return (permission_ & 0x400) != 0; }
  const JobStore& jobs() const { return store_; }
  const std::vector<QueueEntry>& queued() const { return queued_; }
  const std::vector<QueueName>& queue_names() const { return queue_names_; }
  DWORD server_time() const { return server_time_; }
  DWORD max_jobs() const { return store_.max_jobs(); }
  const std::string& stdout_share() const { return stdout_share_; }
  // The status text of the last cycle (UTF-8).
  const std::string& status() const { return status_; }
  // The message of a result (259) that answered the last poll's job
  // request in place of the jobs: the cycle ended there, the connection
  // stays and the lists keep what they held. 0 when none.
  int answer_message() const { return answer_message_; }
  bool low_disk() const { return low_disk_; }
  // The first poll cycle after connecting has not completed yet.
  bool first_cycle() const { return first_cycle_; }

 private:
  using Reply = clientpipe::Reply;
  template <class Body>
  bool Request(DWORD id, const Body& body) {
    return Request(id, &body, sizeof body);
  }
  bool Request(DWORD id, const void* body, std::size_t body_len);
  // hello: the answer to the hello, whose time-out is "cannot connect".
  bool Receive(Reply* out, bool hello = false);
  bool Fail(int message, DWORD d1, DWORD d2, const std::string& what, bool fatal = false);
  // The same, the trace record carrying code (the system's error); an
  // empty what writes no record.
  bool FailWithCode(int message, DWORD d1, DWORD d2, DWORD code, const std::string& what);
  void AfterFailure(bool fatal);
  // The outcome of one set of answers (the jobs, the queues).
  enum class JobAnswer { kDone, kBusy, kFailed, kRefused };
  JobAnswer JobSet(bool full);
  JobAnswer QueueSet();
  // A control or submission answer that is neither its acknowledgement
  // nor a plain refusal: the result codes that end the connection.
  void ResultEndsConnection(ControlResult* res);

  SessionOptions options_;
  clientpipe::Session pipe_;
  bool connected_ = false;
  bool first_cycle_ = true;
  bool full_next_ = true;
  Failure failure_;
  DWORD permission_ = 0;
  bool low_disk_ = false;
  JobStore store_;
  std::vector<QueueEntry> queued_;
  std::vector<QueueName> queue_names_;
  DWORD server_time_ = 0;
  std::string stdout_share_;
  std::string status_;
  int answer_message_ = 0;
  std::string trace_folder_;
  bool trace_on_ = false, dump_replies_ = false, error_codes_ = false;
  unsigned ring_records_ = 0;
  bool reconnecting_ = false;
  int connect_attempts_ = 0;  // of the reconnection under way
  MonitorTrace trace_;
  ReaderTrace ring_;
};

// With [ENV] StartDayMode the start date counts back from the day of each
// request: true when the month or the day of now differs from the day
// remembered (-1: none yet), which now becomes; the request of a new day
// is then a full one.
bool RequestDayChanged(int* remembered, const std::tm& now);

// The message of a result reply 259's code (0 when none is shown).
int MessageOfResult(DWORD code, DWORD detail);
// Result codes with a meaning of their own: the service's "any other
// refusal", which the monitor takes as a line error, and the answer whose
// data the service could not read (detail 352).
inline constexpr DWORD kResultLineError = 0xFFFF0204u;
inline constexpr DWORD kResultUnexpected = 0xFFFF0206u;
inline constexpr DWORD kDetailUnreadable = 352;
// The status text of an acknowledgement reply (UTF-8), empty when unknown.
const char* AcknowledgementText(DWORD reply);

}  // namespace monitor
