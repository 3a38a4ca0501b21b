/*
 * Runs the monitor's exchanges with a service over one pipe and keeps the decoded jobs and queues
 * that callers read afterwards. Poll connects when necessary, takes the job set and then the queue
 * set, while Send and Submit put one request through the same Request and Receive pair and turn
 * its single answer into a ControlResult. Failures go through Fail or FailWithCode, which fill
 * failure_, close the connection and settle whether the next Connect counts as a reconnection.
 * Polls and controls share the pipe, failure_ and the traces without a lock, so calls must not
 * overlap: one request's answers have to be read before the next request goes out.
 */
#include "gui/tvmonitor/core/monitor_session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "libs/common/records/client_pipe.h"
#include "platform/text/text.h"

namespace monitor {

namespace {

// A reply set never has more messages than this; a server that keeps
// sending is cut off as garbled instead of holding the monitor.
constexpr int kMaxSetReplies = 200000;
constexpr std::size_t kBodyArea = kPipeBufferSize - kHeaderSize;
// The kDetail values are the first detail word of a Failure. Fail shifts that word into the upper
// half of the trace code, so kDetailData with a second word of 0 is recorded as 0x00080000.
constexpr DWORD kDetailLine = 0x0001;
constexpr DWORD kDetailBroken = 0x000C;
constexpr DWORD kDetailRead = 0x000D;
constexpr DWORD kDetailWrite = 0x0004;
constexpr DWORD kDetailData = 0x0008;
// A record of no named type: its type word is 11 blanks.
constexpr TraceType kBlankType = static_cast<TraceType>(0);

constexpr char kBusyText[] = "他のプロセスがアクセス中のため、ジョブ情報を取得できませんでした。";
constexpr char kUnreadableText[] = "データの受信に異常が発生したため、情報を取得できませんでした。";

// The reply id that Send takes as the acknowledgement of a control. The switch has no default
// label, so a compiler can warn when a new Control is missing here; the 0 below is reached only
// for a value outside the enum.
DWORD AckOf(Control c) {
  switch (c) {
    case Control::Kill: return 263;
    case Control::Pause: return 266;
    case Control::Resume: return 267;
    case Control::Delete: return 269;
    case Control::Release: return 270;
    case Control::ToHead: return 272;
    case Control::Hold: return 353;
    case Control::Move: return 354;
    case Control::MoveQueue: return 355;
    case Control::ReleaseExclusive: return 357;
    case Control::StopRepeat: return 358;
    case Control::ContinueRepeat: return 359;
  }
  return 0;
}

// Copies at most N - 1 bytes, so an 8-byte field takes 7. No terminator is written: the field must
// already be zeroed, which the callers ensure by value-initializing the body with {}.
template <std::size_t N>
void Put(char (&field)[N], const std::string& text) {
  const std::string_view cut = platform::CutToBytes(text, N - 1);
  std::memcpy(field, cut.data(), cut.size());
}

// Copies the four bytes because a record offset need not be aligned for a DWORD. The value is read
// in the machine's own byte order, and the caller must have checked that four bytes are there.
DWORD Word(const unsigned char* p) {
  DWORD v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

// Packs month and day into one number: 31 December is 1231 and 1 January is 101, so that step
// returns true. The first call, with a negative remembered value, stores the day and returns
// false. The year is not part of the comparison.
bool RequestDayChanged(int* remembered, const std::tm& now) {
  const int day = (now.tm_mon + 1) * 100 + now.tm_mday;
  const bool changed = *remembered >= 0 && *remembered != day;
  *remembered = day;
  return changed;
}

// Only code 0 means success; an unlisted code gives 61. JobSet turns that 61 into no message,
// while Send and Submit pass it on to the caller.
int MessageOfResult(DWORD code, DWORD detail) {
  switch (code) {
    case 0: return 0;
    case 0xFFFF0001: return 1;
    case 0xFFFF0005:
    case 0xFFFF00FF: return 56;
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
    // The one code whose detail word matters: detail 352 selects message 352, any other detail
    // gives 61.
    case 0xFFFF0206: return detail == 352 ? 352 : 61;
    default: return 61;  // refused for another reason: never shown as done
  }
}

// Reply 261 answers Submit; the other ids are those AckOf expects for Send. The result is a
// literal, never null, so it can go straight into a std::string.
const char* AcknowledgementText(DWORD reply) {
  switch (reply) {
    case 261: return "ジョブを投入中...";
    case 263: return "ジョブを強制終了中...";
    case 266: return "ジョブを一時停止...";
    case 267: return "ジョブを再開中...";
    case 269: return "ジョブを削除中...";
    case 270: return "ジョブを保留解除中...";
    case 272:
    case 354:
    case 355: return "ジョブを移動中...";
    case 353: return "ジョブを保留中...";
    case 357: return "排他資源を強制解除中...";
    case 358: return "繰り返しジョブを停止中...";
    case 359: return "繰り返しジョブを継続中...";
    default: return "";
  }
}

// Takes ownership of the channel and opens nothing; the pipe is opened by Connect, or by the first
// Poll, Send or Submit.
MonitorSession::MonitorSession(SessionOptions options, std::unique_ptr<ReplyChannel> channel)
    : options_(std::move(options)), pipe_(std::move(channel), kPipeBufferSize) {}

// Only stores the settings. The folder, the trace switch and the ring size take effect at the next
// Connect, whereas reply dumps and error codes are looked up at each Receive and so change at
// once.
void MonitorSession::SetTraceFolder(std::string folder, bool trace, unsigned ring_records, bool dump_replies,
                                    bool error_codes) {
  error_codes_ = error_codes;
  trace_folder_ = std::move(folder);
  trace_on_ = trace;
  ring_records_ = ring_records;
  dump_replies_ = dump_replies;
}

// Always returns false, so a caller can fail and return in one statement. The status text is left
// empty; a caller that has one sets it in failure_ after this returns, since setting it earlier
// would be overwritten.
bool MonitorSession::Fail(int message, DWORD d1, DWORD d2, const std::string& what, bool fatal) {
  failure_ = {message, d1, d2, fatal, what, {}};
  // Has to come before Disconnect, which closes the trace.
  trace_.Write(TraceType::Error, (d1 << 16) | (d2 & 0xFFFF), nullptr, 0, what, true);
  Disconnect();
  AfterFailure(fatal);
  return false;
}

// Never fatal, so with automatic reconnection switched on a failure reported here leads to a
// reconnection. The details shown to the user and the code in the trace are separate: a broken
// pipe has details 000C and 0 but is recorded with 109.
bool MonitorSession::FailWithCode(int message, DWORD d1, DWORD d2, DWORD code, const std::string& what) {
  failure_ = {message, d1, d2, false, what, {}};
  if (!what.empty()) trace_.Write(TraceType::Error, code, nullptr, 0, what, true);
  Disconnect();
  AfterFailure(false);
  return false;
}

void MonitorSession::AfterFailure(bool fatal) {
  // With automatic reconnection the next Connect is a reconnection: the
  // trace keeps what it holds and each attempt is recorded, counted from
  // the first failure.
  if (!reconnecting_) connect_attempts_ = 0;
  // A fatal refusal clears the flag even in the middle of a reconnection. Otherwise the count
  // survives: after the first failure it is 0, the next Connect makes it 1, and a failure of that
  // one leaves it at 1 for the following attempt to raise to 2.
  reconnecting_ = !fatal && options_.auto_reconnect;
}

// Unchanged names leave a live connection alone. After a change nothing is reopened here, and the
// old server's jobs stay in the store until the first full answer of the new one replaces them.
void MonitorSession::SetServer(const std::string& server, const std::string& rights_server) {
  if (server == options_.server && rights_server == options_.rights_server) return;
  Disconnect();
  options_.server = server;
  options_.rights_server = rights_server;
}

void MonitorSession::Disconnect() {
  // connected_ must still hold its old value here, because Close is told whether a connection was
  // established. This also runs with nothing open, as at the start of Connect; failure_ is left
  // untouched so that it can be read afterwards.
  pipe_.Close(connected_);
  connected_ = false;
  trace_.Write(TraceType::Information, 0, nullptr, 0, "DisConnectPipe");
  trace_.Close();
  ring_.Close();
}

// Writes one request and does not wait for its answer, which the caller must fetch with Receive.
// On false the connection is already closed and failure_ says why.
bool MonitorSession::Request(DWORD id, const void* body, std::size_t body_len) {
  trace_.Write(TraceType::Information, id, nullptr, 0, "WritePipe dwID");
  ring_.Write(TraceType::Information, id, 0, "要求 ID");
  if (!pipe_.Request(id, body, body_len, options_.timeout_ms)) {
    if (pipe_.error() == kWaitTimeout) {
      // The write's watchdog ran out: a line error, as for a read.
      trace_.Write(TraceType::Error, 0, nullptr, 0, "Write Time Out", true);
      trace_.Write(TraceType::Error, 1, nullptr, 0, "Write Time Out(F)", true);
      trace_.Write(TraceType::Error, 0, nullptr, 0, "TVLK_WM_LINE_ERROR");
      return FailWithCode(202, kDetailLine, 0, 0, options_.auto_reconnect ? "" : "回線エラー");
    }
    // For a write the system's error is shown as the second detail as well as traced; the read
    // errors in Receive show 0 there and keep the system's code for the trace.
    return FailWithCode(202, kDetailWrite, pipe_.error(), pipe_.error(), "ﾊﾟｲﾌﾟ書き込み ｴﾗｰ NT");
  }
  return true;
}

// Reads one reply and turns each pipe fault into a failure: 208 when the bytes do not form a
// reply, 201 or 202 when the line gave out. A result reply still returns true, since its meaning
// depends on the request and is judged by the caller.
bool MonitorSession::Receive(Reply* out, bool hello) {
  trace_.Write(TraceType::Information, 0, nullptr, 0, "非同期読み込み呼び出し");
  if (!pipe_.Receive(out, options_.timeout_ms)) {
    switch (pipe_.fault()) {
      case clientpipe::Fault::kTooLong: return Fail(208, kDetailData, 0, "over-long reply");
      case clientpipe::Fault::kBrokenPipe:
        ring_.Write(TraceType::Information, 109, 109, "ERROR_BROKEN_PIPE(dwErr2)");
        return FailWithCode(201, kDetailBroken, 0, 109, "ERROR_BROKEN_PIPE2");
      case clientpipe::Fault::kShort: return Fail(208, kDetailData, 0, "short reply");
      case clientpipe::Fault::kRead:
        // Must be tested before the general time-out below, which would report the silent service
        // as a line error (202) instead of 201 with detail 5.
        if (pipe_.error() == kWaitTimeout && hello) {
          // No answer to the hello in time: the service is not there to
          // check the rights; "cannot connect" (0005-0000).
          trace_.Write(TraceType::Error, 0, nullptr, 0, "ｾｷｭﾘﾃｨ待ち ﾀｲﾑｱｳﾄ", true);
          return FailWithCode(201, 5, 0, 0, "");
        }
        if (pipe_.error() == kWaitTimeout) {
          // The read's watchdog ran out: a line error, reported as such
          // unless a reconnection follows.
          trace_.Write(TraceType::Error, 0, nullptr, 0, "Read Time Out", true);
          trace_.Write(TraceType::Error, 1, nullptr, 0, "Read Time Out(F)", true);
          trace_.Write(TraceType::Error, 0, nullptr, 0, "TVLK_WM_LINE_ERROR");
          return FailWithCode(202, kDetailLine, 0, 0, options_.auto_reconnect ? "" : "回線エラー");
        }
        [[fallthrough]];
      default:
        ring_.Write(TraceType::Information, pipe_.error(), pipe_.error(), "DEFAULT(dwErr2)");
        // The line error's details are 000D and 0; the record keeps the
        // system's code.
        return FailWithCode(201, kDetailRead, 0, pipe_.error(), "ReadFile ERR default");
    }
  }
  ring_.Write(TraceType::Information, out->id, static_cast<DWORD>(out->got), "Read ID");
  if (dump_replies_)
    trace_.Write(TraceType::Information, out->id, pipe_.reply_bytes().data(), out->got, "Read Pipe End", true);
  // Eight bytes are needed for the two words: the code, then the detail at offset 4. A shorter
  // result is handed on without these records.
  if (out->id == kRspResult && out->body_len >= 8) {
    const DWORD code = Word(out->body), detail = Word(out->body + 4);
    if (error_codes_) {
      trace_.Write(TraceType::Information, code, nullptr, 0, "ERROR CODE", true);
      trace_.Write(TraceType::Information, detail, nullptr, 0, "DETAIL CODE", true);
    }
    if (code == 0xFFFF0008u) trace_.Write(TraceType::Error, code, nullptr, 0, "ｸﾗｲｱﾝﾄ接続 ｴﾗｰ");
  }
  // The reply's own length word, never more than what arrived; the hello's
  // answer uses its length word as the disk-space flag.
  if (out->length_past_reply && out->id != kRspName) return Fail(208, kDetailData, 0, "length past the reply");
  return true;
}

// Drops any existing connection, then goes through opening, hello and settings in that order; each
// answer is checked before the next request goes out. On false the connection is closed again and
// failure_ describes this attempt only, as it is cleared first.
bool MonitorSession::Connect() {
  failure_ = {};
  Disconnect();
  if (!trace_folder_.empty()) {
    trace_.set_enabled(trace_on_);
    trace_.Open(trace_folder_ + "TVMONITOR.LOG", reconnecting_);
    ring_.Open(trace_folder_ + "TVLKRDTH.LOG", ring_records_);
  }
  const std::string pipe = ClientPipeName(options_.server, options_.computer);
  const auto* name = reinterpret_cast<const unsigned char*>(pipe.data());
  trace_.Write(TraceType::Information, 0, name, pipe.size(), "ﾊﾟｲﾌﾟ名");
  // A connection that does not come about leaves its own record after
  // the cause's, whether tracing is on or not.
  const auto not_connected = [this](int message, DWORD d1, DWORD d2, DWORD code, const char* cause) {
    trace_.Write(TraceType::Error, code, nullptr, 0, cause, true);
    trace_.Write(TraceType::Error, 0, nullptr, 0, "ConnectPipe()NG", true);
    // The text is passed empty because the cause has just been recorded; passing it would write a
    // second record. It is put into failure_ afterwards, and both records above have to precede
    // this call because it closes the trace.
    FailWithCode(message, d1, d2, code, "");
    failure_.what = cause;
    return false;
  };
  const bool opened = pipe_.Open(pipe);
  ++connect_attempts_;
  if (reconnecting_)
    trace_.Write(TraceType::Error, static_cast<std::uint32_t>(connect_attempts_), nullptr, 0, "再接続中・・", true);
  if (!opened) {
    // The pipe's name goes with the error even when tracing is off.
    if (!trace_on_) trace_.Write(TraceType::Information, 0, name, pipe.size(), "ﾊﾟｲﾌﾟ名", true);
    return not_connected(202, kDetailWrite, 0, pipe_.error(), "ﾊﾟｲﾌﾟ ｵｰﾌﾟﾝ ｴﾗｰ NT");
  }
  connected_ = true;
  // Makes Poll repeat a busy cycle at once rather than wait, since there may be no lists to show
  // yet.
  first_cycle_ = true;
  // The hello states the whole body area as its length: the replies then
  // come in buffers of the monitor's size.
  const clientpipe::Hello hello{kClientVersion, options_.rights_server, options_.user, options_.computer, kClientTag};
  if (!pipe_.SendHello(hello, static_cast<DWORD>(kBodyArea), options_.timeout_ms)) {
    // The trace code joins detail and system error: an error of 5 is recorded as 0x00040005.
    return not_connected(202, kDetailWrite, pipe_.error(), (kDetailWrite << 16) | (pipe_.error() & 0xFFFF), "hello");
  }
  Reply r;
  if (!Receive(&r, true)) return false;
  // The count word of a refusal carries its reason: 3 gives message 205, any other value 204. Both
  // are fatal, so no reconnection follows.
  if (r.id == kRspRightsRefused) return Fail(r.count == 3 ? 205 : 204, 0, 0, "ｾｷｭﾘﾃｨ照合 ｴﾗｰ", true);
  if (r.id == kRspVersionRefused) return Fail(207, 0, 0, "version refused", true);
  if (r.id != kRspName) return Fail(208, kDetailData, 0, "未定義のﾊﾟｲﾌﾟID");
  // In this reply the count word holds the user's rights. Either of the two lowest bits admits the
  // monitor and 0x400 allows submitting: 0x401 gives both, while 0x400 alone is turned away below
  // with message 203.
  permission_ = static_cast<DWORD>(r.count);
  trace_.Write(TraceType::Information, permission_, nullptr, 0, "ｾｷｭﾘﾃｨ受信");
  low_disk_ = r.length == 0x0FFFFFFFu;
  if ((permission_ & 3) == 0) return Fail(203, 0, 0, "no monitor right", true);
  trace_.Write(TraceType::Information, 0, nullptr, 0, "環境設定情報要求");
  if (!Request(kReqEnvData, nullptr, 0) || !Receive(&r)) return false;
  if (r.id != kRspEnv) return Fail(208, kDetailData, 0, "未定義のﾊﾟｲﾌﾟID");
  trace_.Write(TraceType::Information, 0, nullptr, 0, "環境設定情報受信");
  // The service's settings: monitored jobs and the output share, at their
  // record offsets (header included).
  const std::size_t got = kHeaderSize + r.body_len;
  const unsigned char* rec = pipe_.reply_bytes().data();
  // All four bytes must have arrived; a reply that ends earlier sets the maximum to 0. The share
  // below needs only one byte, and its reader is given the remaining length as its limit.
  store_.set_max_jobs(got >= common::kEnvReplyMaxJobsAt + 4 ? Word(rec + common::kEnvReplyMaxJobsAt) : 0);
  stdout_share_ = got > common::kEnvReplyStdoutShareAt
                      ? FieldText(rec + common::kEnvReplyStdoutShareAt, got - common::kEnvReplyStdoutShareAt)
                      : std::string();
  // The store may hold jobs of an earlier connection, so the next poll asks for everything. The
  // reconnection ends only here: a failure after the pipe opened but before the settings arrived
  // still counts as an attempt of the same one.
  full_next_ = true;
  reconnecting_ = false;
  connect_attempts_ = 0;
  return true;
}

// Returns false only after a failure that ended the connection. True also covers a busy server and
// a refused job request, where the lists keep what they held; status() and answer_message() tell
// these from a completed cycle.
bool MonitorSession::Poll(bool full) {
  if (!connected_ && !Connect()) return false;
  // Has to follow Connect, which sets full_next_ for a new connection.
  full = full || full_next_;
  answer_message_ = 0;
  for (int attempt = 0;; ++attempt) {
    JobAnswer a = JobSet(full);
    if (a == JobAnswer::kFailed) return false;
    // A refusal in place of the jobs ends this cycle; the next poll asks
    // as this one did.
    if (a == JobAnswer::kRefused) {
      full_next_ = full_next_ || full;
      return true;
    }
    const bool jobs_busy = a == JobAnswer::kBusy;
    if (!jobs_busy) {
      a = QueueSet();
      if (a == JobAnswer::kFailed) return false;
      // A busy queue set falls through to the handling of a busy job set, with jobs_busy false to
      // tell the two apart.
      if (a == JobAnswer::kDone) break;
    }
    // A busy server (its job log or queues locked by another process).
    if (!first_cycle_) {
      // Later cycles just wait for the next poll; the lists stay, and a
      // full request that was not answered is asked for again.
      status_ = kBusyText;
      // When only the queues were busy, the full job set has already been stored, so this poll
      // adds no new demand for one. A demand already pending stays until a cycle completes.
      full_next_ = full_next_ || (full && jobs_busy);
      return true;
    }
    // The first cycle asks again at once, as often as [ENV] Retry allows;
    // then the connection is reset (and reconnected when automatic
    // reconnection is on).
    if (attempt < options_.busy_retries) {
      if (progress) progress(4, attempt + 1);
      // The whole cycle is repeated, jobs included, even when only the queues were busy.
      full = true;
      continue;
    }
    // Message 0 makes this a reset without a message; the status text is the only thing to show
    // and must be set after Fail, which replaces failure_.
    Fail(0, 0, 0, "busy");
    failure_.status = kBusyText;
    return false;
  }
  full_next_ = false;
  first_cycle_ = false;
  return true;
}

// Sends one job request and reads replies until the end mark. kFailed means the connection is
// already closed; kBusy and kRefused leave it open.
MonitorSession::JobAnswer MonitorSession::JobSet(bool full) {
  common::TVLK_JINFO_REQUEST body{};
  if (options_.start_day_mode) {
    body.DateMode = 1;
    // Counts back whole days of 86400 seconds from now and takes the local date: 0 is today, 2 the
    // day before yesterday.
    const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(options_.start_day) * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[32];
    std::snprintf(date, sizeof date, "%d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    common::SetFieldText(body.StartDate, date);
    trace_.Write(TraceType::Information, 0, reinterpret_cast<const unsigned char*>(date), std::strlen(date),
                 "日付け指定");
  }
  body.Restart = full ? 1 : 0;
  // The request's records carry a blank type word.
  trace_.Write(kBlankType, full ? 1 : 0, nullptr, 0, "ｼﾞｮﾌﾞ要求(ﾓｰﾄﾞ)");
  if (!Request(kReqJobInfo, body)) return JobAnswer::kFailed;
  Reply r;
  // Starts out as full, so a full answer clears the store even if no time reply comes before its
  // records.
  bool changed = false, start_over = full;
  for (int n = 0; n < kMaxSetReplies; ++n) {
    if (!Receive(&r)) return JobAnswer::kFailed;
    if (r.id == kRspJobTime) {
      server_time_ = static_cast<DWORD>(r.count);
      store_.set_server_time(server_time_);
      trace_.Write(TraceType::Information, server_time_, nullptr, 0, "ｼﾞｮﾌﾞ要求時刻");
      if (full) trace_.Write(TraceType::Test, 0, nullptr, 0, "ｼﾞｮﾌﾞ解放");
      store_.ClearChangeMarks();
      // A full answer starts the store over, but only once the server
      // answers with the set: a busy answer leaves the lists as they were.
      start_over = full;
      if (progress) progress(3, static_cast<long>(store_.max_jobs()));
      continue;
    }
    if (r.id == kRspResult) {
      // A result too short for its two words counts as code 0, and so ends below as a refusal
      // without a message.
      const DWORD code = r.body_len >= 8 ? Word(r.body) : 0;
      const DWORD detail = r.body_len >= 8 ? Word(r.body + 4) : 0;
      if (code == kResultLineError) {
        Fail(202, kDetailLine, 0, "TVLK_WM_LINE_ERROR");
        return JobAnswer::kFailed;
      }
      if (code == kResultUnexpected && detail == kDetailUnreadable) {
        Fail(352, 0, 0, "job answer unreadable");
        failure_.status = kUnreadableText;
        return JobAnswer::kFailed;
      }
      // Any other result is the service's refusal of the request: its own
      // message (none for a code the monitor has no message for), and the
      // connection stays.
      const int message = MessageOfResult(code, detail);
      answer_message_ = message == 61 ? 0 : message;
      return JobAnswer::kRefused;
    }
    if (r.id != kRspJobs) {
      Fail(208, kDetailData, 0, "未定義のﾊﾟｲﾌﾟID " + std::to_string(r.id));
      return JobAnswer::kFailed;
    }
    // Converts to microseconds: 50 ms becomes 50000. The wait also precedes a busy or end reply,
    // as the count is looked at only afterwards.
    if (options_.job_reply_pause_ms > 0) ::usleep(static_cast<useconds_t>(options_.job_reply_pause_ms) * 1000);
    if (r.count == kSetBusy) return JobAnswer::kBusy;
    // Comes before the end mark is tested, so that a full answer without any job empties the
    // store. The flag is dropped at once, or each further reply would wipe out the records of the
    // one before.
    if (start_over) {
      store_.Clear();
      start_over = false;
    }
    trace_.Write(TraceType::Information, static_cast<std::uint32_t>(r.count), nullptr, 0, "受信ﾃﾞｰﾀ件数");
    if (r.count == kSetEnd) {
      trace_.Write(TraceType::Test, 0, nullptr, 0, "ｼﾞｮﾌﾞｾｯﾄ");
      break;
    }
    // Decoded into a local list first, so a garbled reply adds none of its own records; those of
    // earlier replies stay in the store.
    std::vector<JobEntry> got;
    if (DecodeJobRecords(r.body, r.body_len, r.count, server_time_, &got) != Decode::Ok) {
      Fail(208, kDetailData, 0, "garbled job record");
      return JobAnswer::kFailed;
    }
    // Add must stand on the left of the ||: the other way round, the first change would
    // short-circuit the rest and later records would never be stored.
    for (JobEntry& e : got) changed = store_.Add(std::move(e), full) || changed;
    // The receive window hears of each reply's records at once.
    if (progress) progress(1, static_cast<long>(store_.size()));
    if (n + 1 == kMaxSetReplies) {
      Fail(208, kDetailData, 0, "endless job set");
      return JobAnswer::kFailed;
    }
  }
  status_ = changed || full ? "ジョブ情報を受信しました。" : "更新情報はありません。";
  return JobAnswer::kDone;
}

// Two exchanges: the queue names, then the queued jobs. Each list is gathered locally and replaces
// its member only at its end mark, so a set broken off midway leaves the old list; the names may
// already be new when the jobs turn out busy.
MonitorSession::JobAnswer MonitorSession::QueueSet() {
  const auto fail = [this](int message, const char* what) {
    Fail(message, message == 208 ? kDetailData : 0, 0, what);
    return JobAnswer::kFailed;
  };
  common::TVLK_QUEUE_REQUEST list{};
  list.Mode = 1;
  trace_.Write(kBlankType, 0, nullptr, 0, "ｷｭｰ要求");
  if (!Request(kReqJobQueues, list)) return JobAnswer::kFailed;
  std::vector<QueueName> names;
  Reply r;
  for (int n = 0;; ++n) {
    if (n == kMaxSetReplies) return fail(208, "endless queue list");
    if (!Receive(&r)) return JobAnswer::kFailed;
    if (r.id != kRspJobQueues) return fail(208, "unexpected reply in the queue list");
    if (r.count == kSetBusy) return JobAnswer::kBusy;
    trace_.Write(TraceType::Information, static_cast<std::uint32_t>(r.count), nullptr, 0, "受信ﾃﾞｰﾀ件数");
    if (r.count == kSetEnd) break;
    if (DecodeQueueNames(r.body, r.body_len, r.count, &names) != Decode::Ok) return fail(208, "garbled queue list");
    if (progress) progress(2, static_cast<long>(names.size()));
  }
  queue_names_ = std::move(names);
  // A server without a queue is a failure with message 209, which also closes the connection; the
  // stored names are empty by then.
  if (queue_names_.empty()) return fail(209, "no job queue");
  const common::TVLK_QUEUE_REQUEST jobs_request{};
  if (!Request(kReqQueueInfo, jobs_request)) return JobAnswer::kFailed;
  std::vector<QueueEntry> jobs;
  for (int n = 0;; ++n) {
    if (n == kMaxSetReplies) return fail(208, "endless queue set");
    if (!Receive(&r)) return JobAnswer::kFailed;
    // Only recorded: the new list started empty, so there is nothing to release here.
    if (r.id == kRspQueueTime) {
      trace_.Write(TraceType::Test, 0, nullptr, 0, "ｷｭｰ解放");
      continue;
    }
    if (r.id != kRspQueueJobs) return fail(208, "unexpected reply in the queue set");
    if (r.count == kSetBusy) return JobAnswer::kBusy;
    trace_.Write(TraceType::Information, static_cast<std::uint32_t>(r.count), nullptr, 0, "受信ﾃﾞｰﾀ件数");
    if (r.count == kSetEnd) {
      trace_.Write(TraceType::Test, 0, nullptr, 0, "ｷｭｰｾｯﾄ");
      break;
    }
    if (DecodeQueueRecords(r.body, r.body_len, r.count, &jobs) != Decode::Ok) return fail(208, "garbled queue record");
    if (progress) progress(5, static_cast<long>(jobs.size()));
  }
  queued_ = std::move(jobs);
  // The end of the queue set is the cycle's last word in the message pane.
  status_ = "ジョブキュー情報を受信しました。";
  return JobAnswer::kDone;
}

// Called after the message has been looked up, and overrides it: 0xFFFF0204 first gives 61, then 0
// here, because the message to show is now the one in failure_. connection_lost tells the caller
// to look there.
void MonitorSession::ResultEndsConnection(ControlResult* res) {
  if (res->code == kResultLineError) {
    // The service's "any other refusal": a line error, then a reconnection.
    Fail(202, kDetailLine, 0, "TVLK_WM_LINE_ERROR");
    res->message = 0;
    res->connection_lost = true;
  } else if (res->code == kResultUnexpected && res->detail == kDetailUnreadable) {
    Fail(352, 0, 0, "answer unreadable");
    failure_.status = kUnreadableText;
    res->message = 0;
    res->connection_lost = true;
  }
}

// Connects if need be, sends the body that belongs to the control and reads exactly one answer.
// Every way out is a ControlResult; when the connection could not be made or broke, its message is
// copied from failure_.
ControlResult MonitorSession::Send(const ControlRequest& q) {
  ControlResult res;
  if (!connected_ && !Connect()) {
    res.message = failure_.message;
    res.connection_lost = true;
    return res;
  }
  bool sent = false;
  switch (q.what) {
    case Control::ReleaseExclusive: {
      common::TVLK_EXCLUSIVE_OPEN_BODY b{};
      if (q.all) {
        b.All = 1;
      } else {
        // Names beyond the tenth are not sent: with twelve, the first ten go out and Count is 10.
        const std::size_t n = std::min<std::size_t>(q.resources.size(), 10);
        b.Count = static_cast<DWORD>(n);
        for (std::size_t i = 0; i < n; ++i) Put(b.Names[i], q.resources[i]);
      }
      sent = Request(kReqExclusiveOpen, b);
      break;
    }
    case Control::Kill: {
      common::TVLK_ABORT_BODY b{};
      b.JobNo = q.job_no;
      Put(b.ExecMachine, q.machine);
      sent = Request(kReqAbort, b);
      break;
    }
    case Control::Pause:
    case Control::Resume:
    case Control::StopRepeat: {
      common::TVLK_JOB_CONTROL_BODY b{};
      b.JobNo = q.job_no;
      Put(b.ExecMachine, q.machine);
      // The last arm stands for whatever is not named before it, so a control added to these case
      // labels needs an arm of its own or it goes out as a stop of the repeats. The same holds for
      // the waiting-job requests further down.
      sent = Request(q.what == Control::Pause    ? kReqJntPause
                     : q.what == Control::Resume ? kReqJntRestart
                                                 : kReqLoopStop,
                     b);
      break;
    }
    case Control::ContinueRepeat: {
      // The order of the request, not that of the job information record
      // (which keeps the end time before the repeats done).
      common::TVLK_LOOP_CONTINUE_BODY b{q.job_no, q.repeat_interval, q.repeat_limit, q.repeats_done, q.repeat_end};
      sent = Request(kReqLoopContinue, b);
      break;
    }
    case Control::Move:
    case Control::MoveQueue: {
      common::TVLK_QJOB_MOVE_BODY b{};
      b.JobNo = q.job_no;
      b.AtJobNo = q.before;
      Put(b.SourceQueue, q.queue);
      // For a move within the queue the target stays blank, and the request id tells the two kinds
      // of move apart.
      if (q.what == Control::MoveQueue) Put(b.TargetQueue, q.target_queue);
      sent = Request(q.what == Control::Move ? kReqQJobMove : kReqQJobMountMove, b);
      break;
    }
    case Control::Delete:
    case Control::Release:
    case Control::ToHead:
    case Control::Hold: {
      common::TVLK_QJOB_BODY b{};
      b.JobNo = q.job_no;
      Put(b.QueueName, q.queue);
      sent = Request(q.what == Control::Delete    ? kReqQJobDel
                     : q.what == Control::Release ? kReqQJobCancel
                     : q.what == Control::ToHead  ? kReqQJobChgPri
                                                  : kReqQJobPending,
                     b);
      break;
    }
  }
  Reply r;
  if (!sent || !Receive(&r)) {
    res.message = failure_.message;
    res.connection_lost = true;
    return res;
  }
  res.reply = r.id;
  if (r.id == AckOf(q.what)) {
    res.accepted = true;
    res.status = AcknowledgementText(r.id);
    return res;
  }
  if (r.id == kRspResult && r.body_len >= 8) {
    res.code = Word(r.body);
    res.detail = Word(r.body + 4);
    // A result with code 0 also counts as accepted, but brings no status text, unlike an
    // acknowledgement.
    res.accepted = res.code == 0;
    res.message = MessageOfResult(res.code, res.detail);
    ResultEndsConnection(&res);
    return res;
  }
  // Reached by an unknown reply id, by the acknowledgement of a different control and by a result
  // shorter than eight bytes; the answers can no longer be matched to requests, so the connection
  // is closed.
  Fail(208, kDetailData, 0, "未定義のﾊﾟｲﾌﾟID");
  res.message = 208;
  res.connection_lost = true;
  return res;
}

// Follows the same course as Send with a start request. Texts longer than their field are cut by
// Put without notice to the caller.
ControlResult MonitorSession::Submit(const Submission& job) {
  ControlResult res;
  if (!connected_ && !Connect()) {
    res.message = failure_.message;
    res.connection_lost = true;
    return res;
  }
  common::TVLK_START_BODY b{};
  Put(b.QueueName, job.queue);
  b.OutputMode = static_cast<DWORD>(job.output_mode);
  b.Priority = static_cast<DWORD>(job.priority);
  Put(b.RunFolder, job.run_dir);
  Put(b.BusinessName, job.business);
  Put(b.Command, job.command);
  Put(b.Parameters, job.parameters);
  b.TimeLimit = job.time_limit;
  b.StartMethod = static_cast<std::uint16_t>(job.start_method);
  Put(b.OutputFile, job.output_file);
  Reply r;
  if (!Request(kReqStart, b) || !Receive(&r)) {
    res.message = failure_.message;
    res.connection_lost = true;
    return res;
  }
  res.reply = r.id;
  if (r.id == common::TVLK_RECID_RSP_START) {
    res.accepted = true;
    // On acceptance code carries the count word of the start reply, not an error, so accepted has
    // to be read before code is interpreted.
    res.code = static_cast<DWORD>(r.count);
    res.status = AcknowledgementText(r.id);
  } else if (r.id == kRspResult && r.body_len >= 8) {
    res.code = Word(r.body);
    res.detail = Word(r.body + 4);
    res.message = MessageOfResult(res.code, res.detail);
    ResultEndsConnection(&res);
  } else {
    Fail(208, kDetailData, 0, "未定義のﾊﾟｲﾌﾟID");
    res.message = 208;
    res.connection_lost = true;
  }
  return res;
}

}  // namespace monitor
