// A fake operation service on the client pipe, for the tests and the
// benchmarks of the GUIs: it answers the job monitor's requests from a
// model of jobs, job queues and queued jobs, writing every reply with the
// records' own encoders (libs/common/records), and records what it was asked.
// One FakeService stands for the server; each FakeChannel is one
// connection to it (the program under test owns the channel).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/common/clientpipe/channel.h"
#include "libs/common/records/client_pipe.h"
#include "libs/common/records/queue_job_record.h"

namespace clientpipe::testing {

using common::LONG;

// A reply as the fake sends it: the bytes of a record, or a read outcome
// (a system error: 109 broken pipe, 234 longer than the buffer, 258 time-out).
struct Message {
  std::vector<unsigned char> bytes;
  DWORD error = 0;
};
// A record with header and body.
std::vector<unsigned char> Record(DWORD id, std::int32_t count, const void* body = nullptr, std::size_t body_len = 0,
                                  long stated = -1);

// A job of the model.
common::ClientJobRecord Job(DWORD no, DWORD status, const std::string& command = "/jobs/job.sh");
common::TAV_JOBQUEUE_LIST_ENTRY Queue(const std::string& name, LONG max_running = -1);
common::TAV_QUEUEJOB_INFO Queued(DWORD no, LONG state, const std::string& queue,
                                 const std::string& command = "/bin/sleep");

struct FakeService {
  // What a fault does to the next job answer (once).
  enum class Fault { kNone, kShort, kLong, kGarbled, kCloseMid, kSilent };

  std::mutex mu;  // the program's session may run on a thread of its own
  // The hello's answer: the permission word; low_disk sets the length word
  // 0x0FFFFFFF; refuse: 0xFFFF0100 with count refuse_count, or 0xFFFF0101.
  DWORD permission = 0x557;
  bool low_disk = false;
  DWORD hello_reply = common::TVLK_RECID_RSP_NAME;
  std::int32_t refuse_count = 0;
  // Reply 264.
  DWORD max_jobs = 1000;
  std::string stdout_share = "\\\\SRV1\\TAVSOUT\\";
  // The server time of replies 260 (0: the clock).
  DWORD server_time = 0;
  // The jobs of a full answer, in log order; a difference answer sends
  // `changes` when it is set, else every job of `jobs`.
  std::vector<common::ClientJobRecord> jobs;
  std::vector<common::ClientJobRecord> changes;
  bool changes_set = false;
  // Job answers that are answered busy (-16) before the real one.
  int busy_answers = 0;
  Fault fault = Fault::kNone;
  std::vector<common::TAV_JOBQUEUE_LIST_ENTRY> queues;
  std::vector<common::TAV_QUEUEJOB_INFO> queued;
  // Control and submission answers by request id: {code, detail} for a
  // refusal (reply 259); a request without an entry is acknowledged. An
  // entry for the job request (4) answers each poll's job request with it.
  std::map<DWORD, std::pair<DWORD, DWORD>> refusals;
  DWORD submitted_job = 900;  // the count of reply 261
  // An answer of the test's own for a request: when it returns true the
  // messages it appended are the answer.
  std::function<bool(DWORD id, const std::vector<unsigned char>& body, std::deque<Message>* out)> hook;
  // The fake falls silent: opens fail (2) and reads time out.
  bool silent = false;

  // What the connections did.
  struct Request {
    DWORD id = 0;
    DWORD stated = 0;  // the header's length word
    std::vector<unsigned char> body;
    std::size_t size = 0;  // bytes written
  };
  std::vector<Request> requests;
  std::vector<std::string> pipes;  // the pipe names opened
  int opens = 0;

  // The ids of the requests so far.
  std::vector<DWORD> RequestIds();
  // The body of the last request of the id (empty when none).
  std::vector<unsigned char> LastBody(DWORD id);
};

class FakeChannel : public ReplyChannel {
 public:
  explicit FakeChannel(FakeService* service) : s_(service) {}
  DWORD Open(const std::string& pipe_name) override;
  DWORD Write(const unsigned char* data, std::size_t size, DWORD timeout_ms) override;
  DWORD Read(unsigned char* buffer, std::size_t size, std::size_t* got, DWORD timeout_ms) override;
  void Close() override { open_ = false; }

 private:
  void Answer(DWORD id, const std::vector<unsigned char>& body, std::size_t size);
  void JobAnswer(bool full);
  FakeService* s_;
  bool open_ = false;
  std::size_t reply_size_ = common::kClientReplySize;
  std::deque<Message> out_;
};

std::unique_ptr<ReplyChannel> MakeFakeChannel(FakeService* service);

}  // namespace clientpipe::testing
