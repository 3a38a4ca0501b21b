/*
 * Plays the operation service in memory for tests of the client. A FakeChannel logs each request
 * written to it in the shared FakeService and queues the replies at once, and Read hands them out
 * one message at a time. Whatever a test wants to see in an answer must therefore be set on the
 * service before the request is written. Write holds the service's lock while Answer and JobAnswer
 * run, so these two do not take it themselves. No call waits for a reply, and the time-out
 * arguments are ignored.
 */
#include "libs/common/clientpipe/fake_server.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/text/text.h"

namespace clientpipe::testing {

namespace {

// The code the real channel also gives for a read or write without an open pipe.
constexpr DWORD kNoPipe = 6;

template <std::size_t N>
void Put(char (&field)[N], const std::string& text) {
  // One byte stays free for the NUL: a 16-byte field takes at most 15 bytes of text.
  common::SetFieldText(field, platform::CutToBytes(text, N - 1));
}

// A body too short to hold the word reads as 0, so a job request that lacks its Restart word is
// not taken as asking for the full set.
DWORD Word(const std::vector<unsigned char>& b, std::size_t at) {
  DWORD v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The id that acknowledges a plain command; 0 means there is none, and Answer then sends nothing.
DWORD AckOf(DWORD request) {
  switch (request) {
    case common::TVLK_RECID_COM_START: return common::TVLK_RECID_RSP_START;
    case common::TVLK_RECID_COM_ABORT: return 263;
    case common::TVLK_RECID_COM_JNTPAUSE: return 266;
    case common::TVLK_RECID_COM_JNTRESTART: return 267;
    case common::TVLK_RECID_COM_QJOBDEL: return 269;
    case common::TVLK_RECID_COM_QJOBCANCEL: return 270;
    case common::TVLK_RECID_COM_QJOBCHGPRI: return 272;
    case common::TVLK_RECID_COM_QJOBPENDING: return 353;
    case common::TVLK_RECID_COM_QJOBMOVE: return 354;
    case common::TVLK_RECID_COM_QJOBMOUNTMOVE: return 355;
    case common::TVLK_RECID_COM_EXCLUSIVEOPEN: return 357;
    case common::TVLK_RECID_COM_LOOPJOBSTOP: return 358;
    case common::TVLK_RECID_COM_LOOPJOBCONTINU: return 359;
    default: return 0;
  }
}

}  // namespace

// A negative stated length writes the body's real size into the header. Any other value is written
// as given, while the message keeps its real size, so a test can send a header that disagrees with
// its body.
std::vector<unsigned char> Record(DWORD id, std::int32_t count, const void* body, std::size_t body_len, long stated) {
  std::vector<unsigned char> m(common::kClientHeaderSize + body_len, 0);
  const DWORD length = stated < 0 ? static_cast<DWORD>(body_len) : static_cast<DWORD>(stated);
  std::memcpy(m.data(), &id, 4);
  std::memcpy(m.data() + 4, &count, 4);
  std::memcpy(m.data() + 8, &length, 4);
  // An empty record may come with a null body, which memcpy must not be given.
  if (body_len != 0) std::memcpy(m.data() + common::kClientHeaderSize, body, body_len);
  return m;
}

common::ClientJobRecord Job(DWORD no, DWORD status, const std::string& command) {
  common::ClientJobRecord r;
  r.fixed.JobNo = no;
  r.fixed.Status = status;
  r.fixed.Priority = 2;
  Put(r.fixed.QueueName, "Q1");
  Put(r.fixed.UserName, "ROOT");
  Put(r.fixed.SubmitMachine, "SRV1");
  Put(r.fixed.ExecMachine, "SRV1");
  // The command sits outside the fixed part; JobAnswer asks the encoder for the size of each
  // record instead of assuming one.
  r.command = command;
  return r;
}

common::TAV_JOBQUEUE_LIST_ENTRY Queue(const std::string& name, LONG max_running) {
  common::TAV_JOBQUEUE_LIST_ENTRY q{};
  Put(q.QueueName, name);
  q.MaxRunning = max_running;
  return q;
}

common::TAV_QUEUEJOB_INFO Queued(DWORD no, LONG state, const std::string& queue, const std::string& command) {
  common::TAV_QUEUEJOB_INFO q{};
  q.Size = static_cast<LONG>(common::kQueueJobInfoSize);
  q.JobNo = static_cast<LONG>(no);
  q.State = state;
  Put(q.UserName, "ROOT");
  Put(q.SubmitMachine, "SRV1");
  Put(q.QueueName, queue);
  Put(q.Command, command);
  return q;
}

std::vector<DWORD> FakeService::RequestIds() {
  std::lock_guard lock(mu);
  std::vector<DWORD> out;
  for (const Request& r : requests) out.push_back(r.id);
  return out;
}

// Searches from the newest request back. An empty result means either that the id was never sent
// or that its last request had no body.
std::vector<unsigned char> FakeService::LastBody(DWORD id) {
  std::lock_guard lock(mu);
  for (auto it = requests.rbegin(); it != requests.rend(); ++it)
    if (it->id == id) return it->body;
  return {};
}

DWORD FakeChannel::Open(const std::string& pipe_name) {
  std::lock_guard lock(s_->mu);
  // Counted before the silent check, so refused attempts show up in opens and pipes as well.
  ++s_->opens;
  s_->pipes.push_back(pipe_name);
  out_.clear();
  if (s_->silent) return 2;
  open_ = true;
  // A new connection starts with the default reply size until its own hello states another.
  reply_size_ = common::kClientReplySize;
  return 0;
}

DWORD FakeChannel::Write(const unsigned char* data, std::size_t size, DWORD) {
  if (!open_) return kNoPipe;
  if (size < common::kClientHeaderSize) return 87;
  DWORD id, stated;
  std::memcpy(&id, data, 4);
  std::memcpy(&stated, data + 8, 4);
  // The body ends at the stated length or at the bytes really sent, whichever is less: a header
  // stating 100 with 28 bytes behind it keeps 28. The log holds the stated length and the full
  // size too, so a test can check both.
  std::vector<unsigned char> body(
      data + common::kClientHeaderSize,
      data + common::kClientHeaderSize + std::min<std::size_t>(stated, size - common::kClientHeaderSize));
  std::lock_guard lock(s_->mu);
  s_->requests.push_back({id, stated, body, size});
  // The hello's length decides how large later replies may be, and the list answers are split to
  // fit it. It must be set before Answer runs; a length outside the range leaves the size as it
  // was.
  if (id == common::TVLK_RECID_COM_NAME && stated >= 28 && stated <= common::kClientBodyMax)
    reply_size_ = common::kClientHeaderSize + stated;
  Answer(id, body, size);
  return 0;
}

DWORD FakeChannel::Read(unsigned char* buffer, std::size_t size, std::size_t* got, DWORD) {
  *got = 0;
  if (!open_) return kNoPipe;
  std::lock_guard lock(s_->mu);
  // Unlike the real channel, a time-out here leaves the pipe open, so a later Read can still fetch
  // a reply.
  if (s_->silent || out_.empty()) return kWaitTimeout;
  Message m = std::move(out_.front());
  out_.pop_front();
  // A queued error takes the place of a message. A broken pipe also closes the channel, so the
  // next call gets 6; kMoreData reports a full buffer without writing to it.
  if (m.error != 0) {
    if (m.error == kBrokenPipe) open_ = false;
    if (m.error == kMoreData) *got = size;
    return m.error;
  }
  // The message has already left the queue, so the part that does not fit is lost and the next
  // Read starts with the following message.
  if (m.bytes.size() > size) {
    *got = size;
    std::memcpy(buffer, m.bytes.data(), size);
    return kMoreData;
  }
  *got = m.bytes.size();
  std::memcpy(buffer, m.bytes.data(), m.bytes.size());
  return 0;
}

void FakeChannel::Answer(DWORD id, const std::vector<unsigned char>& body, std::size_t) {
  // A hook that returns true has replaced the whole answer, and may have queued nothing. It runs
  // under the lock that RequestIds and LastBody also take.
  if (s_->hook && s_->hook(id, body, &out_)) return;
  const DWORD now = s_->server_time != 0 ? s_->server_time : static_cast<DWORD>(std::time(nullptr));
  switch (id) {
    case common::TVLK_RECID_COM_NAME: {
      unsigned char b[28] = {};
      std::memcpy(b, "07.20", 5);
      if (s_->hello_reply != common::TVLK_RECID_RSP_NAME) {
        out_.push_back({Record(s_->hello_reply, s_->refuse_count, b, sizeof b)});
        return;
      }
      // The count word carries the permission. For a low disk only the stated length changes; the
      // body still has its 28 bytes.
      out_.push_back({Record(common::TVLK_RECID_RSP_NAME, static_cast<std::int32_t>(s_->permission), b, sizeof b,
                             s_->low_disk ? 0x0FFFFFFF : 28)});
      return;
    }
    case common::TAVO_COM_REQUEST_ENVDATA: {
      // The offsets count from the start of the whole message, so the header size is taken off to
      // index the body. At most 256 of the last 258 bytes are filled, which leaves the share name
      // ended by zeros.
      std::vector<unsigned char> b(common::kEnvReplyStdoutShareAt - common::kClientHeaderSize + 258, 0);
      std::memcpy(&b[common::kEnvReplyMaxJobsAt - common::kClientHeaderSize], &s_->max_jobs, 4);
      std::memcpy(&b[common::kEnvReplyStdoutShareAt - common::kClientHeaderSize], s_->stdout_share.data(),
                  std::min<std::size_t>(s_->stdout_share.size(), 256));
      out_.push_back({Record(common::TVLK_RECID_RSP_ENVDATA, 0, b.data(), b.size())});
      return;
    }
    case common::TVLK_RECID_COM_JINFO:
      JobAnswer(Word(body, offsetof(common::TVLK_JINFO_REQUEST, Restart)) == 1);
      return;
    case common::TAVO_COM_REQUEST_JOBQUE: {
      // Only whole entries go into a message: with room for 10, 25 queues go out as 10, 10 and 5,
      // followed by the end mark. An empty list sends the end mark alone.
      const std::size_t room = (reply_size_ - common::kClientHeaderSize) / common::kJobQueueListEntrySize;
      for (std::size_t at = 0; at < s_->queues.size(); at += room) {
        const std::size_t n = std::min(room, s_->queues.size() - at);
        out_.push_back({Record(common::TAVO_RSP_REQUEST_JOBQUE, static_cast<std::int32_t>(n), &s_->queues[at],
                               n * common::kJobQueueListEntrySize)});
      }
      out_.push_back({Record(common::TAVO_RSP_REQUEST_JOBQUE, common::kClientSetEnd)});
      return;
    }
    case common::TVLK_RECID_COM_QINFO: {
      out_.push_back({Record(common::TVLK_RECID_RSP_QUEUETIME, static_cast<std::int32_t>(now))});
      const std::size_t room = (reply_size_ - common::kClientHeaderSize) / common::kQueueJobInfoSize;
      for (std::size_t at = 0; at < s_->queued.size(); at += room) {
        const std::size_t n = std::min(room, s_->queued.size() - at);
        out_.push_back({Record(common::TVLK_RECID_RSP_JOBQUE, static_cast<std::int32_t>(n), &s_->queued[at],
                               n * common::kQueueJobInfoSize)});
      }
      out_.push_back({Record(common::TVLK_RECID_RSP_JOBQUE, common::kClientSetEnd)});
      return;
    }
    case common::TVLK_RECID_COM_DISCON: return;
    default: break;
  }
  const DWORD ack = AckOf(id);
  if (ack == 0) return;  // the service ignores ids it does not serve
  // Reached only for ids that have an acknowledgement; JobAnswer looks up the refusal of a job
  // request itself.
  if (const auto it = s_->refusals.find(id); it != s_->refusals.end()) {
    const DWORD words[2] = {it->second.first, it->second.second};
    out_.push_back({Record(common::TVLK_RECID_RSP_RESULT, common::kClientSetEnd, words, sizeof words)});
    return;
  }
  // For a start request the count word brings back the number of the submitted job.
  const std::int32_t count = id == common::TVLK_RECID_COM_START ? static_cast<std::int32_t>(s_->submitted_job) : 0;
  out_.push_back({Record(ack, count)});
}

void FakeChannel::JobAnswer(bool full) {
  const DWORD now = s_->server_time != 0 ? s_->server_time : static_cast<DWORD>(std::time(nullptr));
  // The service sends its time first, then the set or its busy answer.
  out_.push_back({Record(common::TVLK_RECID_RSP_JOBTIME, static_cast<std::int32_t>(now))});
  // Each busy answer uses up one of the count: with 2 set, two requests are told busy and the
  // third goes on to the checks below.
  if (s_->busy_answers > 0) {
    --s_->busy_answers;
    out_.push_back({Record(common::TVLK_RECID_RSP_JINFO, common::kClientSetBusy)});
    return;
  }
  // A job request the service refuses: a result in place of the set.
  if (const auto it = s_->refusals.find(common::TVLK_RECID_COM_JINFO); it != s_->refusals.end()) {
    const DWORD words[2] = {it->second.first, it->second.second};
    out_.push_back({Record(common::TVLK_RECID_RSP_RESULT, common::kClientSetEnd, words, sizeof words)});
    return;
  }
  if (const FakeService::Fault f = s_->fault; f != FakeService::Fault::kNone) {
    // A fault strikes once: it is cleared before it is played, so the client's next request gets
    // the normal set. A busy answer or a refusal returns earlier and leaves it waiting.
    s_->fault = FakeService::Fault::kNone;
    switch (f) {
      // Three bytes are less than a header, so the client cannot even read the record's id.
      case FakeService::Fault::kShort: out_.push_back({{1, 1, 0}}); break;
      case FakeService::Fault::kLong: out_.push_back({{}, kMoreData}); break;
      case FakeService::Fault::kGarbled: {
        const std::vector<unsigned char> zero(376, 0);  // a record whose size word is 0
        out_.push_back({Record(common::TVLK_RECID_RSP_JINFO, 1, zero.data(), zero.size())});
        break;
      }
      case FakeService::Fault::kCloseMid: out_.push_back({{}, kBrokenPipe}); break;
      case FakeService::Fault::kSilent: out_.push_back({{}, kWaitTimeout}); break;
      case FakeService::Fault::kNone: break;
    }
    // No end mark follows a fault, so the set stays unfinished for the client.
    return;
  }
  // The changes are sent only when the request did not ask for the full set and the test has
  // supplied some; otherwise the whole job list goes out.
  const std::vector<common::ClientJobRecord>& jobs = full || !s_->changes_set ? s_->jobs : s_->changes;
  const std::size_t room = reply_size_ - common::kClientHeaderSize;
  std::vector<unsigned char> body(room + common::kClientJobRecordMax);
  std::vector<unsigned char> one(common::kClientJobRecordMax);
  std::size_t used = 0;
  std::int32_t in = 0;
  for (const common::ClientJobRecord& j : jobs) {
    const std::size_t n = common::EncodeClientJobRecord(j, one.data());
    // A record is never split: with room for 1000 bytes and records of 400, the third would reach
    // 1200, so the first two are sent and it starts the next message.
    if (used + n > room) {
      out_.push_back({Record(common::TVLK_RECID_RSP_JINFO, in, body.data(), used)});
      used = 0;
      in = 0;
    }
    std::memcpy(body.data() + used, one.data(), n);
    used += n;
    ++in;
  }
  if (in != 0) out_.push_back({Record(common::TVLK_RECID_RSP_JINFO, in, body.data(), used)});
  out_.push_back({Record(common::TVLK_RECID_RSP_JINFO, common::kClientSetEnd)});
}

// Channels made for one service share its log and settings, but each keeps its own queue of
// replies.
std::unique_ptr<ReplyChannel> MakeFakeChannel(FakeService* service) { return std::make_unique<FakeChannel>(service); }

}  // namespace clientpipe::testing
