/*
 * Keeps a connection to the job server, polls it for jobs and queues, and sends control and
 * submission requests over it. Poll connects when needed and reads the job set before the queue
 * set; Send and Submit each make one exchange on the same connection. After the hello, requests go
 * out through Request and answers come in through Receive, which reuse two fixed buffers, so a
 * reply body must be used before the next Receive. A broken exchange ends in Fail, which records
 * the reason and disconnects; the next call then starts again with Connect.
 */
#include "monitor/core/monitor_session.h"
#include "monitor/core/record_bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/text/text.h"

namespace monitor {

namespace {

// A reply set never has more messages than this; a server that keeps
// sending is cut off as garbled instead of holding the monitor.
constexpr int kMaxSetReplies = 200000;
// 5132 - 12 = 5120 bytes, the most that a request or reply can carry behind its header.
constexpr std::size_t kBodyArea = kPipeBufferSize - kHeaderSize;
// These detail words become d1 of a failure, and Fail puts them in the high half of the traced
// code.
constexpr DWORD kDetailBroken = 0x000C;
constexpr DWORD kDetailRead = 0x000D;
constexpr DWORD kDetailWrite = 0x0004;
constexpr DWORD kDetailData = 0x0008;


// The request id, the reply id that acknowledges it, and the body bytes to send. The size must not
// exceed the 340-byte body that Send fills.
struct ControlShape {
  DWORD id, ack;
  std::size_t size;
};
ControlShape ShapeOf(Control c) {
  switch (c) {
    case Control::Kill: return {kReqAbort, 263, 24};
    case Control::Pause: return {kReqJntPause, 266, 20};
    case Control::Resume: return {kReqJntRestart, 267, 20};
    case Control::Delete: return {kReqQJobDel, 269, 20};
    case Control::Release: return {kReqQJobCancel, 270, 20};
    case Control::ToHead: return {kReqQJobChgPri, 272, 20};
    case Control::Hold: return {kReqQJobPending, 353, 20};
    case Control::Move: return {kReqQJobMove, 354, 40};
    case Control::MoveQueue: return {kReqQJobMountMove, 355, 40};
    case Control::ReleaseExclusive: return {101, 357, 340};
    case Control::StopRepeat: return {102, 358, 20};
    case Control::ContinueRepeat: return {103, 359, 20};
  }
  // Reached only by a value outside the cases above; the zero size then means an empty body.
  return {0, 0, 0};
}

}  // namespace

// Turns a result code into a message number, where 0 means success. The detail word matters for
// 0xFFFF0206 alone: detail 352 keeps its own message, and other details fall to 61.
int MessageOfResult(DWORD code, DWORD detail) {
  switch (code) {
    case 0: return 0;
    case 0xFFFF0001: return 1;
    case 0xFFFF0005: case 0xFFFF00FF: return 56;
    case 0xFFFF0006: return 14;
    case 0xFFFF0008: return 15;
    case 0xFFFF0009: return 16;
    case 0xFFFF0011: return 5;
    case 0xFFFF0012: return 6;
    case 0xFFFF0013: return 7;
    case 0xFFFF0014: return 17;
    case 0xFFFF0015: return 18;
    case 0xFFFF0201: return 57;
    case 0xFFFF0202: return 58;
    case 0xFFFF0203: return 59;
    case 0xFFFF020D: return 60;
    case 0xFFFF0206: return detail == 352 ? 352 : 61;
    default: return 61;  // refused for another reason: never shown as done
  }
}

// Send looks this up with the reply id it has just matched against the shape, so a new control
// needs its acknowledgement id here too, or its status text stays empty.
const char* AcknowledgementText(DWORD reply) {
  switch (reply) {
    case 261: return "ジョブを投入中...";
    case 263: return "ジョブを強制終了中...";
    case 266: return "ジョブを一時停止...";
    case 267: return "ジョブを再開中...";
    case 269: return "ジョブを削除中...";
    case 270: return "ジョブを保留解除中...";
    case 272: case 354: case 355: return "ジョブを移動中...";
    case 353: return "ジョブを保留中...";
    case 357: return "排他資源を強制解除中...";
    case 358: return "繰り返しジョブを停止中...";
    case 359: return "繰り返しジョブを継続中...";
    default: return "";
  }
}

// Both buffers get their full size once and are never resized here, because Reply::body points
// into reply_.
MonitorSession::MonitorSession(SessionOptions options, std::unique_ptr<ReplyChannel> channel)
    : options_(std::move(options)),
      channel_(std::move(channel)),
      request_(kPipeBufferSize, 0),
      reply_(kPipeBufferSize, 0) {}

// Stores the choices without opening anything; Connect applies them when it opens the logs. The
// folder must end in a separator, since the log names are appended directly, and an empty folder
// skips the opening.
void MonitorSession::SetTraceFolder(std::string folder, bool trace, unsigned ring_records,
                                    bool dump_replies) {
  trace_folder_ = std::move(folder);
  trace_on_ = trace;
  ring_records_ = ring_records;
  dump_replies_ = dump_replies;
}

// Always returns false, so callers can end with "return Fail(...)". The traced code packs both
// details: d1 0x000D with d2 5 gives 0x000D0005. The entry has to be written before Disconnect,
// which closes the trace.
bool MonitorSession::Fail(int message, DWORD d1, DWORD d2, const std::string& what, bool fatal) {
  failure_ = {message, d1, d2, fatal, what};
  trace_.Write(TraceType::Error, (d1 << 16) | (d2 & 0xFFFF), nullptr, 0, what, true);
  Disconnect();
  // The next Connect is a reconnection: the trace keeps what it holds.
  reconnecting_ = !fatal;
  return false;
}

// Does nothing when both names are unchanged, so a live connection survives. Otherwise the old
// connection ends before the names change, and the next Poll, Send or Submit connects to the new
// server.
void MonitorSession::SetServer(const std::string& server, const std::string& rights_server) {
  if (server == options_.server && rights_server == options_.rights_server) return;
  Disconnect();
  options_.server = server;
  options_.rights_server = rights_server;
}

// May be called without a connection, as Connect does first of all: the farewell message goes out
// only while connected_ is set. It overwrites request_, so a request being built there is lost.
void MonitorSession::Disconnect() {
  if (connected_) {
    // A polite end; a failure to send it changes nothing.
    std::fill(request_.begin(), request_.end(), 0);
    Put32(request_.data(), 0xFFFFFFFFu);
    channel_->Write(request_.data(), request_.size(), 1000);
  }
  channel_->Close();
  connected_ = false;
  trace_.Write(TraceType::Information, 0, nullptr, 0, "DisConnectPipe");
  trace_.Close();
  ring_.Close();
}

// Sends the whole buffer whatever the body length; the word at offset 8 tells how much of it
// counts. Clearing first keeps bytes of an earlier, longer request out of this one. body_len must
// not exceed kBodyArea, as the copy does not check it.
bool MonitorSession::Request(DWORD id, const unsigned char* body, std::size_t body_len) {
  std::fill(request_.begin(), request_.end(), 0);
  Put32(request_.data(), id);
  Put32(request_.data() + 8, static_cast<DWORD>(body_len));
  if (body_len) std::memcpy(request_.data() + kHeaderSize, body, body_len);
  trace_.Write(TraceType::Information, id, nullptr, 0, "WritePipe dwID");
  ring_.Write(TraceType::Information, id, 0, "要求 ID");
  const DWORD rc = channel_->Write(request_.data(), request_.size(), options_.timeout_ms);
  if (rc != 0) return Fail(202, kDetailWrite, rc, "write");
  return true;
}

// Reads one message into reply_ and fills *out from its header: id at 0, count at 4, length at 8.
// On failure the connection is already closed and failure_ is set, so callers just return.
bool MonitorSession::Receive(Reply* out) {
  std::size_t got = 0;
  const DWORD rc = channel_->Read(reply_.data(), reply_.size(), &got, options_.timeout_ms);
  if (rc == kMoreData) return Fail(208, kDetailData, 0, "over-long reply");
  if (rc == kBrokenPipe) return Fail(201, kDetailBroken, 0, "broken pipe");
  if (rc != 0) return Fail(201, kDetailRead, rc, "read");
  // Without a full header, the three words read below would be left over from an earlier reply.
  if (got < kHeaderSize) return Fail(208, kDetailData, 0, "short reply");
  out->id = Get32(reply_.data());
  out->count = static_cast<std::int32_t>(Get32(reply_.data() + 4));
  ring_.Write(TraceType::Information, out->id, static_cast<DWORD>(got), "Read ID");
  if (dump_replies_)
    trace_.Write(TraceType::Information, out->id, reply_.data(), got, "Read Pipe End", true);
  out->body = reply_.data() + kHeaderSize;
  // The reply's own length word, never more than what arrived.
  const std::size_t stated = Get32(reply_.data() + 8) & 0xFFFF;
  out->body_len = std::min(stated, got - kHeaderSize);
  // The hello answer is exempt because Connect reads its length word as a low-disk mark:
  // 0x0FFFFFFF has the low half 65535, more than the buffer holds, and would otherwise fail here.
  if (stated > got - kHeaderSize && out->id != kRspName)
    return Fail(208, kDetailData, 0, "length past the reply");
  return true;
}

// Opens the channel, introduces the client, checks its rights and fetches the server's settings,
// in that order. Refusals of rights or version are fatal failures, which leave reconnecting_
// false; the other failures set it.
bool MonitorSession::Connect() {
  failure_ = {};
  Disconnect();
  if (!trace_folder_.empty()) {
    trace_.set_enabled(trace_on_);
    // The flag tells the trace that this is a reconnection, so that entries from before the
    // failure are kept.
    trace_.Open(trace_folder_ + "TVMONITOR.LOG", reconnecting_);
    ring_.Open(trace_folder_ + "TVLKRDTH.LOG", ring_records_);
  }
  const std::string pipe = ClientPipeName(options_.server, options_.computer);
  trace_.Write(TraceType::Information, 0, reinterpret_cast<const unsigned char*>(pipe.data()),
               pipe.size(), "ﾊﾟｲﾌﾟ名");
  const DWORD rc = channel_->Open(pipe);
  if (rc != 0) return Fail(202, kDetailWrite, 0, "ﾊﾟｲﾌﾟ ｵｰﾌﾟﾝ ｴﾗｰ NT");
  // Set before the hello, so that a failure from here on makes Disconnect send the end message.
  connected_ = true;
  // Five text fields back to back: 6 + 16 + 41 + 16 + 6 = 85 bytes. Changing one width moves all
  // the offsets after it.
  unsigned char hello[85] = {};
  PutText(hello, 6, kClientVersion);
  PutText(hello + 6, 16, platform::UpperAscii(options_.rights_server));
  PutText(hello + 22, 41, platform::UpperAscii(options_.user));
  PutText(hello + 63, 16, platform::UpperAscii(options_.computer));
  PutText(hello + 79, 6, kClientTag);
  // The hello states the whole body area as its length: the replies then
  // come in buffers of the monitor's size.
  std::fill(request_.begin(), request_.end(), 0);
  Put32(request_.data(), kReqHello);
  Put32(request_.data() + 8, static_cast<DWORD>(kBodyArea));
  std::memcpy(request_.data() + kHeaderSize, hello, sizeof hello);
  // Written directly because Request would state the 85 bytes of the hello as its length instead
  // of kBodyArea.
  if (DWORD w = channel_->Write(request_.data(), request_.size(), options_.timeout_ms); w != 0)
    return Fail(202, kDetailWrite, w, "hello");
  Reply r;
  if (!Receive(&r)) return false;
  if (r.id == kRspRightsRefused)
    return Fail(r.count == 3 ? 205 : 204, 0, 0, "rights refused", true);
  if (r.id == kRspVersionRefused) return Fail(207, 0, 0, "version refused", true);
  if (r.id != kRspName) return Fail(208, kDetailData, 0, "no hello answer");
  // For this reply the count word holds permission bits, not a number of records; at least one of
  // the two lowest must be set to go on.
  permission_ = static_cast<DWORD>(r.count);
  low_disk_ = (Get32(reply_.data() + 8) == 0x0FFFFFFFu);
  if ((permission_ & 3) == 0) return Fail(203, 0, 0, "no monitor right", true);
  if (!Request(kReqEnvData, nullptr, 0) || !Receive(&r)) return false;
  if (r.id != kRspEnv) return Fail(208, kDetailData, 0, "no settings answer");
  // Record offsets 24 (monitored jobs) and 289 (output share) of 264.
  const std::size_t got = kHeaderSize + r.body_len;
  store_.set_max_jobs(got >= 28 ? Get32(reply_.data() + 24) : 0);
  stdout_share_ = got > 289 ? FieldText(reply_.data() + 289, got - 289) : std::string();
  // A new connection must start with a full job set, because the jobs in the store may come from
  // an earlier one.
  full_next_ = true;
  reconnecting_ = false;
  return true;
}

// Runs one polling cycle. A pending full_next_ turns a partial request into a full one, and it is
// cleared once both sets have gone through.
bool MonitorSession::Poll(bool full) {
  if (!connected_ && !Connect()) return false;
  full = full || full_next_;
  for (int attempt = 0;; ++attempt) {
    const bool busy_first = JobSet(full);
    // JobSet returns false both when it is done and when it has failed; since Fail disconnects,
    // connected_ tells the two apart.
    if (!connected_) return false;
    // With busy_retries at 5, attempts 0 to 4 loop again and attempt 5 goes on to the queues,
    // which makes six job requests at most.
    if (busy_first && attempt < options_.busy_retries) continue;  // busy: ask again at once
    break;
  }
  if (!QueueSet()) return false;
  full_next_ = false;
  return true;
}

// True when the server answered busy in a first (full) cycle.
bool MonitorSession::JobSet(bool full) {
  unsigned char body[36] = {};
  // Asks for jobs from start_day days back, in local time. The date is ten characters for a
  // four-digit year, so it stays within bytes 4 to 15, ahead of the full flag at 16.
  if (options_.start_day_mode) {
    Put32(body, 1);
    const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(options_.start_day) * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[12];
    std::snprintf(date, sizeof date, "%d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    std::memcpy(body + 4, date, std::strlen(date));
  }
  Put32(body + 16, full ? 1 : 0);
  if (!Request(kReqJobInfo, body, sizeof body)) return false;
  Reply r;
  bool changed = false;
  for (int n = 0; n < kMaxSetReplies; ++n) {
    if (!Receive(&r)) return false;
    // The time reply has to be handled before the records, whose elapsed times are computed from
    // server_time_. The store is emptied here and not when the request is sent, so a busy answer
    // in place of the time leaves the old list in view.
    if (r.id == kRspJobTime) {
      server_time_ = static_cast<DWORD>(r.count);
      store_.ClearChangeMarks();
      if (full) store_.Clear();
      if (progress) progress(3, 0);
      continue;
    }
    if (r.id == kRspResult) {
      const DWORD code = r.body_len >= 8 ? Get32(r.body) : 0;
      if (code == 0xFFFF0204) return Fail(202, kDetailData, code, "line error answer");
      return Fail(208, kDetailData, code, "job answer refused");
    }
    if (r.id != kRspJobs)
      return Fail(208, kDetailData, 0, "unexpected reply in the job set: " + std::to_string(r.id));
    if (r.count == kSetBusy) {
      status_ = "他のプロセスがアクセス中のため、ジョブ情報を取得できませんでした。";
      full_next_ = full_next_ || full;
      // A busy partial request returns false and is not repeated in this cycle.
      return full;
    }
    if (r.count == kSetEnd) break;
    // Each message is decoded into its own list first, so a garbled one adds nothing to the store;
    // messages before it in the set have already been added.
    std::vector<JobEntry> got;
    if (DecodeJobRecords(r.body, r.body_len, r.count, server_time_, &got) != Decode::Ok)
      return Fail(208, kDetailData, 0, "garbled job record");
    for (JobEntry& e : got) {
      // Add stands on the left of the || so that it still runs once changed is true.
      changed = store_.Add(std::move(e)) || changed;
      if (progress) progress(1, static_cast<long>(store_.size()));
    }
    if (n + 1 == kMaxSetReplies) return Fail(208, kDetailData, 0, "endless job set");
  }
  status_ = changed || full ? "ジョブ情報を受信しました。" : "更新情報はありません。";
  return false;
}

// Fetches the queue names, then the queued jobs. Each list is built aside and moved into its
// member only at the end mark, so a busy or failed set leaves the previous list in place.
bool MonitorSession::QueueSet() {
  unsigned char body[36] = {};
  Put32(body + 16, 1);
  if (!Request(kReqJobQueues, body, sizeof body)) return false;
  std::vector<QueueName> names;
  Reply r;
  for (int n = 0;; ++n) {
    if (n == kMaxSetReplies) return Fail(208, kDetailData, 0, "endless queue list");
    if (!Receive(&r)) return false;
    if (r.id != kRspJobQueues) return Fail(208, kDetailData, 0, "unexpected reply in the queue list");
    if (r.count == kSetBusy) return true;  // tried again at the next poll
    if (r.count == kSetEnd) break;
    if (DecodeQueueNames(r.body, r.body_len, r.count, &names) != Decode::Ok)
      return Fail(208, kDetailData, 0, "garbled queue list");
  }
  queue_names_ = std::move(names);
  // Ends the cycle with a failure, since a server without any queue has nothing to ask the second
  // request about.
  if (queue_names_.empty()) return Fail(209, 0, 0, "no job queue");
  unsigned char qbody[36] = {};
  if (!Request(kReqQueueInfo, qbody, sizeof qbody)) return false;
  std::vector<QueueEntry> jobs;
  for (int n = 0;; ++n) {
    if (n == kMaxSetReplies) return Fail(208, kDetailData, 0, "endless queue set");
    if (!Receive(&r)) return false;
    // The time reply is skipped; queue records need no server time to decode.
    if (r.id == kRspQueueTime) continue;
    if (r.id != kRspQueueJobs) return Fail(208, kDetailData, 0, "unexpected reply in the queue set");
    if (r.count == kSetBusy) return true;
    if (r.count == kSetEnd) break;
    if (DecodeQueueRecords(r.body, r.body_len, r.count, &jobs) != Decode::Ok)
      return Fail(208, kDetailData, 0, "garbled queue record");
    if (progress) progress(2, static_cast<long>(jobs.size()));
  }
  queued_ = std::move(jobs);
  return true;
}

// Makes one control exchange, connecting first if needed. Three outcomes: the expected
// acknowledgement, a result code turned into a message with the connection kept, or any other
// reply, which counts as a protocol failure and disconnects.
ControlResult MonitorSession::Send(const ControlRequest& q) {
  ControlResult res;
  if (!connected_ && !Connect()) {
    res.message = failure_.message;
    return res;
  }
  const ControlShape shape = ShapeOf(q.what);
  unsigned char body[340] = {};
  switch (q.what) {
    case Control::ReleaseExclusive: {
      if (q.all) {
        Put32(body, 1);
        break;
      }
      // Ten names is the limit: 8 + 33 * 10 = 338 bytes, which fits the 340 of the body.
      const std::size_t n = std::min<std::size_t>(q.resources.size(), 10);
      Put32(body + 4, static_cast<DWORD>(n));
      for (std::size_t i = 0; i < n; ++i) PutText(body + 8 + 33 * i, 33, q.resources[i]);
      break;
    }
    // Unlike the other job controls, this one has its job number at offset 4 and the machine at 8,
    // ending at 8 + 16 = 24.
    case Control::Kill:
      Put32(body + 4, q.job_no);
      PutText(body + 8, 16, q.machine);
      break;
    case Control::Pause:
    case Control::Resume:
    case Control::StopRepeat:
      Put32(body, q.job_no);
      PutText(body + 4, 16, q.machine);
      break;
    case Control::ContinueRepeat:
      // The order of the request, not that of the job information record
      // (which keeps the end time before the repeats done).
      Put32(body, q.job_no);
      Put32(body + 4, q.repeat_interval);
      Put32(body + 8, q.repeat_limit);
      Put32(body + 12, q.repeats_done);
      Put32(body + 16, q.repeat_end);
      break;
    case Control::Move:
    case Control::MoveQueue:
      Put32(body, q.job_no);
      Put32(body + 4, q.before);
      PutText(body + 8, 16, q.queue);
      // Both requests are 40 bytes long; for Move, bytes 24 to 39 stay zero.
      if (q.what == Control::MoveQueue) PutText(body + 24, 16, q.target_queue);
      break;
    // Delete, Release, ToHead and Hold share this layout: 4 + 16 = 20 bytes.
    default:
      Put32(body, q.job_no);
      PutText(body + 4, 16, q.queue);
      break;
  }
  if (!Request(shape.id, body, shape.size)) {
    res.message = failure_.message;
    return res;
  }
  Reply r;
  if (!Receive(&r)) {
    res.message = failure_.message;
    return res;
  }
  res.reply = r.id;
  if (r.id == shape.ack) {
    res.accepted = true;
    res.status = AcknowledgementText(r.id);
    full_next_ = false;
    return res;
  }
  if (r.id == kRspResult && r.body_len >= 8) {
    res.code = Get32(r.body);
    res.detail = Get32(r.body + 4);
    res.accepted = res.code == 0;
    res.message = MessageOfResult(res.code, res.detail);
    return res;
  }
  Fail(208, kDetailData, 0, "unexpected control answer");
  res.message = 208;
  return res;
}

// Sends a job start request with fixed field offsets. Gaps between the fields stay zero, and the
// last text ends at 1474 + 257 = 1731, just inside the 1732 bytes.
ControlResult MonitorSession::Submit(const Submission& job) {
  ControlResult res;
  if (!connected_ && !Connect()) {
    res.message = failure_.message;
    return res;
  }
  std::vector<unsigned char> body(1732, 0);
  PutText(&body[28], 16, job.queue);
  Put32(&body[44], static_cast<DWORD>(job.output_mode));
  Put32(&body[48], static_cast<DWORD>(job.priority));
  PutText(&body[52], 257, job.run_dir);
  PutText(&body[309], 33, job.business);
  PutText(&body[342], 257, job.command);
  PutText(&body[599], 257, job.parameters);
  Put32(&body[1116], job.time_limit);
  const auto method = static_cast<std::uint16_t>(job.start_method);
  std::memcpy(&body[1120], &method, 2);
  PutText(&body[1474], 257, job.output_file);
  if (!Request(kReqStart, body.data(), body.size())) {
    res.message = failure_.message;
    return res;
  }
  Reply r;
  if (!Receive(&r)) {
    res.message = failure_.message;
    return res;
  }
  res.reply = r.id;
  if (r.id == 261) {
    res.accepted = true;
    // In this acknowledgement the count word is passed on as the result's code, so a nonzero code
    // is no error when accepted is set.
    res.code = static_cast<DWORD>(r.count);
    res.status = AcknowledgementText(261);
  } else if (r.id == kRspResult && r.body_len >= 8) {
    res.code = Get32(r.body);
    res.detail = Get32(r.body + 4);
    res.message = MessageOfResult(res.code, res.detail);
  } else {
    Fail(208, kDetailData, 0, "unexpected submission answer");
    res.message = 208;
  }
  return res;
}

}  // namespace monitor
