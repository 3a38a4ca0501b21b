/*
 * Talks to the schedule service over a pipe: a request goes out as one record, and the reply is
 * read back as a 12-byte header and a body. Connect opens the pipe and must succeed first; after
 * that the calls share that one pipe, so each reply has to be read to its end before the next
 * request. Send, ReadReply and Exchange carry the traffic, and the public calls add their own
 * body, messages and result codes. User messages and questions leave through the notify callback.
 * A broken exchange usually goes through Drop, after which Connect opens a new pipe.
 */
#include "gui/tvplanner/core/plan_client.h"

#include <cerrno>
#include <cstring>

#include "libs/common/records/schedule_session.h"
#include "platform/error/error.h"
#include "platform/hostlink/transport.h"
#include "platform/pipe/pipe.h"
#include "platform/pipe/remote.h"
#include "platform/text/text.h"

namespace planner {
namespace {

using common::TVSS_HEADER;

constexpr char kClientKind[] = "TVSCH";
constexpr char kClientVersion[] = "07.10";
// A reply that claims more than this is not believed (the largest list of
// the service fits well inside).
constexpr std::size_t kMaxReply = 64u << 20;
// Entry flag: the service checks the runs against the power calendar.
constexpr std::uint32_t kEntryPowerCheck = 0x100000;

// Integers are written low byte first whatever the machine's own order, and Get16 and Get32 read
// them back the same way.
void Put16(Bytes& b, std::uint32_t v) { b.push_back(std::uint8_t(v)), b.push_back(std::uint8_t(v >> 8)); }
void Put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
std::uint16_t Get16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
template <class T>
void PutRaw(Bytes& b, const T& v) {
  // Copies the object as it lies in memory, so T must be a plain struct whose layout and byte
  // order are already those of the wire.
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  b.insert(b.end(), p, p + sizeof v);
}

// The real pipe behind PlanClient. Each read and write leaves its code in error_, and a pipe that
// is not open reports an invalid handle instead of being called.
class NamedPipeTransport : public PlanPipe {
 public:
  std::uint32_t Open(const std::string& name) override {
    pipe_ = platform::NamedPipe();
    // Another machine's pipe is reached through that machine's hostd.
    if (!platform::GetRemoteTransport()) hostd::InstallRemoteTransports();
    return platform::OpenNamedPipe(name, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &pipe_);
  }
  bool Write(const void* data, std::size_t n) override {
    platform::DWORD w = 0;
    error_ = pipe_.valid() ? pipe_.Write(data, platform::DWORD(n), &w) : platform::ERROR_INVALID_HANDLE;
    // A short write is a failure as well, although LastError is then 0.
    return error_ == 0 && w == n;
  }
  bool Read(void* data, std::size_t n) override {
    auto* b = static_cast<char*>(data);
    // A pipe may deliver fewer bytes than asked for, so the loop goes on until n have arrived: 12
    // wanted and 8 received leaves a second read of 4.
    for (std::size_t got = 0; got < n;) {
      platform::DWORD k = 0;
      error_ = pipe_.valid() ? pipe_.Read(b + got, platform::DWORD(n - got), &k) : platform::ERROR_INVALID_HANDLE;
      // Nothing read and no error means the other end is finished; without turning this into an
      // error the loop would not end.
      if (error_ == 0 && k == 0) error_ = platform::ERROR_HANDLE_EOF;
      if (error_ != 0) return false;
      got += k;
    }
    return true;
  }
  void Close() override { pipe_ = platform::NamedPipe(); }
  // NamedPipe::Close ends calls racing with it on other threads.
  void Abort() override { pipe_.Close(); }
  std::uint32_t LastError() const override { return error_; }

 private:
  platform::NamedPipe pipe_;
  std::uint32_t error_ = 0;
};

}  // namespace

std::unique_ptr<PlanPipe> MakeNamedPipe() { return std::make_unique<NamedPipeTransport>(); }

// The local machine is addressed by a dot and another by its name in upper case. The comparison
// ignores case, so "tv01" and "TV01" are the same machine.
std::string SchedulePipeName(const std::string& server, const std::string& computer) {
  if (platform::EqualsNoCase(server, computer)) return "\\\\.\\pipe\\tvschsvc";
  return "\\\\" + platform::UpperAscii(server) + "\\pipe\\tvschsvc";
}

// The pipe must not be null, as Connect uses it without a test; the callback may be empty.
PlanClient::PlanClient(Notify notify, std::unique_ptr<PlanPipe> pipe)
    : notify_(std::move(notify)), pipe_(std::move(pipe)) {}

// Closing may exchange a disconnect record and raise a notice, so whatever the callback refers to
// has to outlive the client.
PlanClient::~PlanClient() { Close(); }

// Hands back the callback's answer, which matters for questions. Without a callback the result is
// false, so Ask then counts as "no".
bool PlanClient::Say(int number, Kind kind, bool has_code, long code) {
  Notice n;
  n.number = number;
  n.kind = kind;
  n.has_code = has_code;
  n.code = code;
  return notify_ ? notify_(n) : false;
}

bool PlanClient::Ask(int number) { return Say(number, Kind::Question); }

// Marks the connection as lost but leaves the pipe itself open; Connect or Close closes it later.
// connected_ is cleared before on_dropped runs, so the handler already sees the client as
// disconnected. Message 0 shows nothing.
void PlanClient::Drop(int message) {
  if (message != 0) Say(message);
  connected_ = false;
  if (on_dropped) on_dropped();
}

// A negative stated_size means the real body size goes into the header; 0 or more is written as
// given.
bool PlanClient::Send(std::int32_t id, const Bytes& body, std::int32_t stated_size) {
  if (!open_) return false;
  Bytes rec;
  rec.reserve(sizeof(TVSS_HEADER) + body.size());
  TVSS_HEADER h{id, stated_size >= 0 ? stated_size : std::int32_t(body.size())};
  PutRaw(rec, h);
  rec.insert(rec.end(), body.begin(), body.end());
  // Header and body go out in a single write, so the service receives the request as one piece.
  const bool ok = pipe_->Write(rec.data(), rec.size());
  if (trace_ != nullptr && trace_->on()) {
    trace_->Write(kTraceInformation, 0, rec.data(), rec.size(), "書き込みデータ");
    if (!ok) {
      const std::string e = "ﾊﾟｲﾌﾟ書き込みｴﾗｰ\nERROR: " + std::to_string(pipe_->LastError());
      trace_->Write(kTraceInformation, 0, e.data(), e.size(), "書き込みエラー");
    }
  }
  return ok;
}

bool PlanClient::Read(void* data, std::size_t n) {
  const bool tracing = trace_ != nullptr && trace_->on();
  // The caller's buffer before the read, then what the read delivered.
  if (tracing) trace_->Write(kTraceInformation, 0, data, n, "読み込み前データ");
  const bool ok = pipe_->Read(data, n);
  if (tracing) {
    if (ok) {
      trace_->Write(kTraceInformation, 0, data, n, "読み込み後データ");
    } else {
      const std::uint32_t code = pipe_->LastError();
      trace_->Write(kTraceInformation, 0, &code, 4, "読み込み失敗");
      // The end of the pipe gets just the failure note above; other errors are also written out as
      // text.
      if (code != platform::ERROR_HANDLE_EOF) {
        const std::string e = "ﾊﾟｲﾌﾟ読み込みｴﾗｰ\nERROR: " + std::to_string(code);
        trace_->Write(kTraceInformation, 0, e.data(), e.size(), "読み込みエラー3");
      }
    }
  }
  return ok;
}

// The header holds id, body size and error code, four bytes each. False means that no complete
// reply was obtained; an error code sent by the service still returns true and is left for the
// caller to judge.
bool PlanClient::ReadReply(Reply* r) {
  std::uint8_t h[12];
  if (!open_ || !Read(h, 12)) return false;
  r->id = std::int32_t(Get32(h));
  r->size = std::int32_t(Get32(h + 4));
  r->error = std::int32_t(Get32(h + 8));
  // The size is tested before memory is reserved for it, and the negative case first, since the
  // cast would turn it into a huge number.
  if (r->size < 0 || std::size_t(r->size) > kMaxReply) return false;
  r->body.assign(std::size_t(r->size), 0);
  return r->body.empty() || Read(r->body.data(), r->body.size());
}

void PlanClient::TraceNote(const void* data, std::size_t n, const char* comment) {
  if (trace_ != nullptr && trace_->on()) trace_->Write(kTraceInformation, 0, data, n, comment);
}

// Puts the header back in front of the body, so the trace shows the reply as it came through the
// pipe.
void PlanClient::TraceReply(const Reply& r, const char* comment) {
  if (trace_ == nullptr || !trace_->on()) return;
  Bytes b;
  Put32(b, std::uint32_t(r.id));
  Put32(b, std::uint32_t(r.size));
  Put32(b, std::uint32_t(r.error));
  b.insert(b.end(), r.body.begin(), r.body.end());
  TraceNote(b.data(), b.size(), comment);
}

// The reply's body holds just the count; the items follow it in the pipe, each behind its own
// 16-bit length. They must all be read here, or the next reply would begin in the middle of them.
// A count of 3 with lengths 40, 0 and 52 gives two items. A body too short for a count means no
// items.
bool PlanClient::ReadItems(const Reply& r, std::vector<Bytes>* items) {
  items->clear();
  if (r.body.size() < 2) return true;
  std::uint32_t count = Get16(r.body.data());
  for (std::uint32_t k = 0; k < count; ++k) {
    std::uint8_t size[2];
    if (!Read(size, 2)) return false;
    std::size_t n = Get16(size);
    if (n == 0) continue;  // an entry the service could not read
    Bytes item(n);
    if (!Read(item.data(), n)) return false;
    items->push_back(std::move(item));
  }
  return true;
}

// Returns 1 when the service accepted the user and 0 otherwise. refused_ tells the two kinds of
// failure apart: it is set when the service answered but the login, version or rights did not
// pass, and stays false when the exchange itself failed. On a live connection the pipe is kept and
// the handshake is repeated.
int PlanClient::Connect(const ConnectInfo& info) {
  refused_ = false;
  if (!connected_) {
    // A dropped connection or a failed handshake leaves the old pipe open, so it is closed before
    // a new one is opened.
    if (open_) pipe_->Close(), open_ = false;
    const std::string name = info.pipe_name.empty() ? SchedulePipeName(info.server, info.computer) : info.pipe_name;
    // The attempts follow each other without a pause; with retries at 0 none is made and message
    // 281 appears.
    for (int i = 0; i < info.retries && !open_; ++i) {
      const std::uint32_t rc = pipe_->Open(name);
      open_ = rc == 0;
      if (!open_ && trace_ != nullptr && trace_->on()) {
        trace_->Write(kTraceInformation, 0, name.data(), name.size(), "パイプ名");
        trace_->Write(kTraceInformation, rc, &rc, 4, "エラーコード");
      }
    }
    if (!open_) {
      Say(281, Kind::Error);
      return 0;
    }
    connected_ = true;
  }
  // The handshake: user, rights server, computer, kind, version.
  Bytes body;
  for (const std::string& s :
       {platform::UpperAscii(info.user), platform::UpperAscii(info.rights_server.substr(0, 15)),
        platform::UpperAscii(info.computer), std::string(kClientKind), std::string(kClientVersion)}) {
    // Each string ends with a zero byte, and the service is given no lengths, so the order of the
    // five is fixed.
    body.insert(body.end(), s.begin(), s.end());
    body.push_back(0);
  }
  Reply r;
  // The four bytes of rights are read from the body below, so a shorter reply counts as a failed
  // exchange.
  if (!Send(common::TVSS_RECID_CONNECT, body) || !ReadReply(&r) || r.body.size() < 4) {
    Say(188);
    connected_ = false;
    return 0;
  }
  TraceReply(r, "セキュリティ参照完了レコード");
  if (r.id != common::TVSS_RECID_CONNECT_REPLY) {
    Say(84);
    connected_ = false;
    return 0;
  }
  if (r.error != common::kTvssConnectAccepted) {
    Say(r.error == common::kTvssConnectBusy ? 187 : 189, Kind::Warning, true, r.error);
    connected_ = false;
    refused_ = true;
    return 0;
  }
  rights_ = Get32(r.body.data());
  // The version text follows the rights and may lack its zero byte; the length is therefore
  // limited to the rest of the body. A body of exactly 4 bytes gives an empty version, which the
  // next test refuses.
  server_version_.assign(reinterpret_cast<const char*>(r.body.data()) + 4,
                         strnlen(reinterpret_cast<const char*>(r.body.data()) + 4, r.body.size() - 4));
  // Compares the first two characters alone: "07.20" passes, "08.00" is refused.
  if (server_version_.compare(0, 2, std::string(kClientVersion, 2)) != 0) {
    Say(189, Kind::Error);
    connected_ = false;
    refused_ = true;
    return 0;
  }
  if ((rights_ & kScheduleRight) == 0) {
    Say(280, Kind::Error);
    connected_ = false;
    refused_ = true;
    return 0;
  }
  return 1;
}

// Says goodbye to the service if the connection still stands; after Drop it just closes the pipe.
// A second call finds nothing open and sends nothing.
void PlanClient::Close() {
  if (open_ && connected_) {
    Reply r;
    if (Send(common::TVSS_RECID_DISCONNECT, {}) && ReadReply(&r)) {
      TraceReply(r, "接続終了完了レコード");
      if (r.id != common::TVSS_RECID_DISCONNECT_REPLY) Say(84);
    }
  }
  if (open_) pipe_->Close();
  open_ = false;
  connected_ = false;
}

// The result starts at 1 day, and errors 2 and 4 keep that value and count as done. An accepted
// reply too short to hold the number is reported as a failure.
int PlanClient::GetRetention(int* days) {
  *days = 1;
  if (!Send(common::TVSS_RECID_SAVEPERIOD_GET, {})) {
    Drop(91);
    return kLost;
  }
  Reply r;
  if (!ReadReply(&r)) {
    Say(91);
    return kFailed;
  }
  TraceReply(r, "保存期間参照完了レコード");
  if (r.error == 0 && r.body.size() >= 2) {
    *days = Get16(r.body.data());
    return kDone;
  }
  if (r.error == 2 || r.error == 4) return kDone;
  Say(92, Kind::Warning, true, r.error);
  return kFailed;
}

// Shared by the calls that fetch all records of a kind. comm_message is shown when the pipe fails
// and fail_message when the service answers with an error. If the pipe fails midway, items still
// holds the records read before that.
int PlanClient::List(std::int32_t id, int comm_message, int fail_message, std::vector<Bytes>* items) {
  items->clear();
  Bytes body;
  Put16(body, 0);  // every record
  Reply r;
  const int rc = Exchange(id, body, comm_message, &r);
  if (rc != kDone) return rc < 0 ? kFailed : rc;
  TraceNote(&r.error, sizeof r.error, "要求結果");
  TraceReply(r, "応答完了レコード");
  // For calendars error 4 also means that none are stored; for other lists it is a failure.
  if (id == common::TVSS_RECID_CALENDAR_GET && r.error == 4) {
    static const char kNone[] = "休日情報なし。";
    TraceNote(kNone, sizeof kNone - 1, "休日情報なし。");
    return kDone;
  }
  if (r.error == 2) return kDone;  // none stored
  if (r.error != 0) {
    Say(fail_message, Kind::Warning, true, r.error);
    return kFailed;
  }
  if (!ReadItems(r, items)) {
    Drop(comm_message);
    return kLost;
  }
  return kDone;
}

// A reply carries the id of its request plus one. A different id gives -1 with the connection
// kept, and each caller turns that into its own result code. The error field is not examined here.
int PlanClient::Exchange(std::int32_t id, const Bytes& body, int comm_message, Reply* r) {
  if (!Send(id, body) || !ReadReply(r)) {
    Drop(comm_message);
    return kLost;
  }
  if (r->id != id + 1) {
    Say(84);
    return -1;
  }
  return kDone;
}

// Records that cannot be decoded are left out, and the rest are returned even when the list broke
// off, so the caller must look at the result code and not just at the list.
int PlanClient::GetCalendars(std::vector<tvcsv::CalendarFile>* out, CalendarMarks* marks) {
  out->clear();
  if (marks != nullptr) *marks = CalendarMarks{};
  std::vector<Bytes> items;
  const int rc = List(common::TVSS_RECID_CALENDAR_GET, 87, 88, &items);
  for (const Bytes& b : items) {
    tvcsv::ManagerCalendar c;
    if (!tvcsv::DecodeManagerCalendar(b.data(), b.size(), &c)) continue;
    // A table that overflows: its warning, once per table and calendar.
    for (const std::string& w : c.warnings) {
      Notice n;
      n.kind = Kind::Warning;
      // The decoder's warnings are in code page 932, while notices carry UTF-8.
      n.text = platform::Utf8FromCp932(w);
      if (notify_) notify_(n);
    }
    out->push_back(std::move(c.calendar));
    if (marks != nullptr) {
      // Added once for each calendar put into out, so the index of a mark is the index of its
      // calendar. The notice is one flag for the whole list.
      marks->convert.push_back(c.convert);
      marks->notice |= c.notice;
    }
  }
  return rc;
}

int PlanClient::GetScheduleList(std::vector<tvcsv::ScheduleRow>* out) {
  out->clear();
  std::vector<Bytes> items;
  const int rc = List(common::TVSS_RECID_ENTRY_GET, 183, 184, &items);
  out->reserve(items.size());
  for (const Bytes& b : items) {
    tvcsv::ScheduleRow row;
    if (!tvcsv::DecodeScheduleRow(b.data(), b.size(), &row)) continue;
    TraceNote(b.data(), b.size(), "取得ｽｹｼﾞｭｰﾙ内容");
    out->push_back(std::move(row));
  }
  return rc;
}

// Tries the request with repeat data first and falls back to the older one when the reply has
// another id. The body is the same for both, but the item size differs, so second_form decides how
// the reply is taken apart.
int PlanClient::GetDateList(std::uint32_t date, std::vector<DayRun>* out) {
  out->clear();
  Bytes body;
  Put32(body, date);
  Reply r;
  bool second_form = true;
  if (!Send(common::TVSS_RECID_DAYLIST_GET2, body) || !ReadReply(&r)) {
    Drop(183);
    return kLost;
  }
  if (r.id != common::TVSS_RECID_DAYLIST_GET2 + 1) {
    // A service that knows only the older request.
    second_form = false;
    if (!Send(common::TVSS_RECID_DAYLIST_GET, body) || !ReadReply(&r)) {
      Drop(183);
      return kLost;
    }
    if (r.id != common::TVSS_RECID_DAYLIST_GET + 1) {
      Say(84);
      return kFailed;
    }
  }
  // Error 2 means no runs on that date: done, with an empty list.
  if (r.error == 2) return kDone;
  if (r.error == 1) {
    Notice n;
    n.kind = Kind::Warning;
    n.text = "通信データ異常";
    if (notify_) notify_(n);
    return kFailed;
  }
  if (r.error != 0) {
    Say(184, Kind::Warning, true, r.error);
    return kFailed;
  }
  if (r.body.size() < 2) return kDone;
  TraceNote(r.body.data(), r.body.size(), "取得ｽｹｼﾞｭｰﾙ内容");
  const std::size_t item = second_form ? sizeof(common::TVSS_DAYITEM2) : sizeof(common::TVSS_DAYITEM);
  std::size_t count = Get16(r.body.data());
  // The count is cut to the whole items that really arrived: with items of 28 bytes, a body of 60
  // holds (60 - 2) / 28 = 2, whatever number it claims.
  if (2 + count * item > r.body.size()) count = (r.body.size() - 2) / item;
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint8_t* p = r.body.data() + 2 + k * item;
    DayRun d;
    d.entry = Get32(p);
    d.rule = Get32(p + 4);
    // One word carries two values: 0x00020001 is type 2, status 1.
    const std::uint32_t ts = Get32(p + 8);
    d.type = std::uint16_t(ts >> 16);
    d.status = std::uint16_t(ts & 0xFFFF);
    d.time = Get32(p + 12);
    // With the older form these fields keep their defaults, and has_repeat is not set here.
    if (second_form) {
      d.rule_flags = Get32(p + 16);
      d.interval = Get32(p + 20);
      d.repeat = Get32(p + 24);
      d.has_repeat = true;
    }
    out->push_back(d);
  }
  return kDone;
}

// Registers one entry, new when change_entry is 0, otherwise in place of that entry. The result
// tells the caller how to go on rather than plainly whether it worked: kFailed also follows a
// successful change or CSV entry, and kDone also follows a declined power question.
int PlanClient::RegisterSchedule(const Registration& reg, std::uint16_t* number) {
  tvcsv::ScheduleRow row = reg.row;
  row.flags |= kEntryPowerCheck;
  power_declined_ = false;
  if (reg.change_entry != 0 && !row.rules.empty())
    row.rules[0].number = reg.change_rule != 0 ? reg.change_rule : row.rules[0].number;
  // Runs again just when the user accepts a power-off conflict; every other answer returns.
  for (;;) {
    Bytes entry = tvcsv::EncodeScheduleRow(row);
    // The record begins with the entry number, low byte first. It is overwritten with the entry to
    // change, or with 0 for a new one, whatever number the row carried.
    entry[0] = std::uint8_t(reg.change_entry), entry[1] = std::uint8_t(reg.change_entry >> 8);
    // The length goes into a 16-bit field, so 65535 bytes is the most a record can have.
    if (entry.size() > 0xFFFF) {
      Say(94, Kind::Warning, true, 0);
      return kFailed;
    }
    Bytes body;
    Put16(body, 1);
    Put16(body, std::uint32_t(entry.size()));
    body.insert(body.end(), entry.begin(), entry.end());
    Reply r;
    if (!Send(common::TVSS_RECID_ENTRY_REGISTER, body) || !ReadReply(&r)) {
      Drop(93);
      return kLost;
    }
    if (r.id != common::TVSS_RECID_ENTRY_REGISTER + 1) {
      Say(84);
      return kLost;
    }
    if (r.error == 0) {
      // The reply holds the assigned number at offset 2; with a shorter body *number keeps its
      // value.
      if (number != nullptr && r.body.size() >= 4) *number = Get16(r.body.data() + 2);
      if (reg.from_csv || reg.change_entry != 0) return kFailed;  // the sheet closes
      if (reg.caller_asks) return kDone;
      // After a new entry the user is asked question 603, and the answer picks the result; the
      // entry is stored either way.
      return Ask(603) ? kDone : kFailed;
    }
    if (r.error == 13) {
      // A run falls into a power-off period: ask, and send again without
      // the power-calendar check.
      if (!Ask(608)) {
        // Nothing was registered, yet the result is kDone; power_declined_ is what tells the
        // caller so.
        power_declined_ = true;
        return kDone;
      }
      row.flags &= ~kEntryPowerCheck;
      continue;
    }
    if (r.error == 5) {
      Say(2);
      return kLimit;
    }
    Say(94, Kind::Warning, true, r.error);
    return kLost;
  }
}

// Sends all rows in one request: the count, then each record behind its length. Numbers and flags
// go out as they stand in the rows, so the power check is not switched on here as it is in
// RegisterSchedule.
int PlanClient::RegisterSchedules(const std::vector<tvcsv::ScheduleRow>& rows, bool replace_all) {
  Bytes body;
  Put16(body, std::uint32_t(rows.size()));
  for (const auto& row : rows) {
    Bytes entry = tvcsv::EncodeScheduleRow(row);
    Put16(body, std::uint32_t(entry.size()));
    body.insert(body.end(), entry.begin(), entry.end());
  }
  Reply r;
  const std::int32_t id = replace_all ? common::TVSS_RECID_ENTRY_REPLACE : common::TVSS_RECID_ENTRY_REGISTER;
  if (!Send(id, body) || !ReadReply(&r)) {
    Drop(93);
    return kLost;
  }
  if (r.id != id + 1) {
    Say(84);
    return kLost;
  }
  if (r.error == 0) return kDone;
  if (r.error == 5) {
    Say(2);
    return kLimit;
  }
  Say(94, Kind::Warning, true, r.error);
  return kFailed;
}

// A lost pipe gives kFailed here too, though Drop has already marked the connection as gone.
int PlanClient::BeginRegistration() {
  Reply r;
  // Header only: nothing follows, and the size field says so.
  if (!Send(common::TVSS_RECID_ENTRY_NEWSTART, {}, 0) || !ReadReply(&r)) {
    Drop(93);
    return kFailed;
  }
  if (r.id != common::TVSS_RECID_ENTRY_NEWSTART + 1) {
    Say(84);
    return kFailed;
  }
  if (r.error != 0) {
    Say(94, Kind::Warning, true, r.error);
    return kFailed;
  }
  return kDone;
}

int PlanClient::DeleteSchedule(std::uint16_t entry) {
  Bytes body;
  Put16(body, entry);
  Reply r;
  const int rc = Exchange(common::TVSS_RECID_ENTRY_DELETE, body, 93, &r);
  if (rc != kDone) return rc < 0 ? kFailed : rc;
  // Error 2 counts as done: an entry that does not exist needs no deleting.
  if (r.error == 0 || r.error == 2) return kDone;
  Say(96, Kind::Warning, true, r.error);
  return kFailed;
}

// On success the number the service assigned is written back into the calendar. Error 4 is also
// accepted, but leaves the number alone.
int PlanClient::RegisterCalendar(tvcsv::CalendarFile* calendar) {
  Bytes packed = tvcsv::EncodeCalendar(*calendar);
  Bytes body;
  Put16(body, 1);
  Put16(body, std::uint32_t(packed.size()));
  body.insert(body.end(), packed.begin(), packed.end());
  Reply r;
  const int rc = Exchange(common::TVSS_RECID_CALENDAR_REGISTER, body, 85, &r);
  if (rc != kDone) return rc < 0 ? kFailed : rc;
  TraceReply(r, "休止日ﾃﾞｰﾀ登録完了応答");
  if (r.error == 0 || r.error == 4) {
    if (r.error == 0 && r.body.size() >= 4) calendar->number = Get16(r.body.data() + 2);
    return kDone;
  }
  Say(86, Kind::Warning, true, r.error);
  return kFailed;
}

int PlanClient::DeleteCalendar(std::uint16_t number) {
  Bytes body;
  Put16(body, number);
  Reply r;
  const int rc = Exchange(common::TVSS_RECID_CALENDAR_DELETE, body, 93, &r);
  if (rc != kDone) return rc < 0 ? kFailed : rc;
  TraceNote(&r.error, sizeof r.error, "ｻｰﾋﾞｽｴﾗｰ");
  if (r.error == 0) return kDone;
  // Error 18 has a message of its own, shown without the code.
  if (r.error == 18) Say(101);
  else Say(96, Kind::Warning, true, r.error);
  return kFailed;
}

// The key and the rule are sent as they lie in memory, so the layout of both structs is part of
// the protocol. Errors 0 and 9 both count as done. A reply with a wrong id gives kLost here, where
// the list calls give kFailed.
int PlanClient::ChangeRun(const RunKey& key, const common::TVSS_SCHRULE& to, bool check_power) {
  for (;;) {
    Bytes body;
    PutRaw(body, key);
    PutRaw(body, to);
    body.push_back(check_power ? 1 : 0);
    Reply r;
    const int rc = Exchange(common::TVSS_RECID_POINT_CHANGE, body, 93, &r);
    if (rc != kDone) return rc < 0 ? kLost : rc;
    if (r.error == 0 || r.error == 9) return kDone;
    if (r.error != 13) {
      Say(182, Kind::Warning, true, r.error);
      return kFailed;
    }
    // The new time falls into a power-off period: ask, and send again
    // without the check.
    if (!Ask(608)) return kFailed;
    // The next request differs from the first in its last byte alone.
    check_power = false;
  }
}

int PlanClient::RunNow(const RunKey& key, const common::TVSS_SCHRULE& rule, std::uint16_t* outcome,
                       std::uint32_t* time) {
  Bytes body;
  PutRaw(body, key);
  PutRaw(body, rule);
  Reply r;
  const int rc = Exchange(common::TVSS_RECID_POINT_RUNNOW, body, 93, &r);
  if (rc != kDone) return rc < 0 ? kLost : rc;
  if (r.error != 0 && r.error != 9) {
    Say(98, Kind::Warning, true, r.error);
    return kFailed;
  }
  // The outcome takes the first two bytes and the time the next four. A shorter body is still a
  // success, but leaves both outputs untouched, so the caller should set them beforehand.
  if (r.body.size() >= 6) {
    if (outcome) *outcome = Get16(r.body.data());
    if (time) *time = Get32(r.body.data() + 2);
  }
  return kDone;
}

int PlanClient::CancelRun(const RunKey& key) {
  Bytes body;
  PutRaw(body, key);
  Reply r;
  const int rc = Exchange(common::TVSS_RECID_POINT_CANCEL, body, 93, &r);
  if (rc != kDone) return rc < 0 ? kLost : rc;
  if (r.error == 0 || r.error == 9) return kDone;
  Say(180, Kind::Warning, true, r.error);
  return kFailed;
}

// Row and last start come from the same record and are added together, so an index is valid for
// both lists.
int PlanClient::GetEventStarts(std::vector<tvcsv::EventStartRow>* out, std::vector<tvcsv::EventLastStart>* last) {
  out->clear();
  if (last) last->clear();
  std::vector<Bytes> items;
  const int rc = List(common::TVSS_RECID_EVENT_GET, 722, 710, &items);
  for (const Bytes& b : items) {
    tvcsv::EventStartRow row;
    tvcsv::EventLastStart l;
    if (!tvcsv::DecodeEventRow(b.data(), b.size(), &row, &l)) continue;
    out->push_back(std::move(row));
    if (last) last->push_back(std::move(l));
  }
  return rc;
}

// change_no 0 registers a new event start and any other number changes that one. It also picks the
// messages, 711 and 712 for a new one, 713 and 714 for a change.
int PlanClient::RegisterEventStart(const tvcsv::EventStartRow& row, std::uint16_t change_no) {
  Bytes entry = tvcsv::EncodeEventRow(row);
  entry[0] = std::uint8_t(change_no), entry[1] = std::uint8_t(change_no >> 8);
  Bytes body;
  Put16(body, 1);
  Put16(body, std::uint32_t(entry.size()));
  body.insert(body.end(), entry.begin(), entry.end());
  Reply r;
  if (!Send(common::TVSS_RECID_EVENT_REGISTER, body) || !ReadReply(&r)) {
    Drop(change_no == 0 ? 711 : 713);
    return kLost;
  }
  if (r.id != common::TVSS_RECID_EVENT_REGISTER + 1) {
    Say(84);
    return kLost;
  }
  if (r.error == 0) return kDone;
  if (r.error == 5) {
    Say(721, Kind::Error);
    return kLimit;
  }
  Say(change_no == 0 ? 712 : 714, Kind::Warning, true, r.error);
  return kLost;
}

// For requests whose reply has no data to read. An error equal to quiet_error still returns
// kFailed but shows no message; 0 switches this off.
int PlanClient::Simple(std::int32_t id, const Bytes& body, int fail_message, int comm_message, int quiet_error) {
  Reply r;
  const int rc = Exchange(id, body, comm_message, &r);
  if (rc != kDone) return rc < 0 ? kFailed : rc;
  if (r.error == 0) return kDone;
  if (quiet_error != 0 && r.error == quiet_error) return kFailed;  // answered, nothing to say
  Say(fail_message, Kind::Warning, true, r.error);
  return kFailed;
}

int PlanClient::DeleteEventStart(std::uint16_t number) {
  Bytes body;
  Put16(body, number);
  // Error 2: it is gone already; nothing is shown.
  return Simple(common::TVSS_RECID_EVENT_DELETE, body, 716, 715, 2);
}

int PlanClient::SwitchEventStart(std::uint16_t number, bool on) {
  Bytes body;
  Put16(body, number);
  Put16(body, on ? 1 : 0);
  return Simple(common::TVSS_RECID_EVENT_SWITCH, body, 708, 713);
}

int PlanClient::RunEventStartNow(std::uint16_t number, const std::string& message) {
  Bytes body;
  Put16(body, number);
  // At most 64 bytes, never half of a double-byte character.
  const std::string text(platform::CutToBytes(message, 64));
  body.insert(body.end(), text.begin(), text.end());
  body.push_back(0);
  // Error 5: the service takes no more jobs now; nothing further.
  return Simple(common::TVSS_RECID_EVENT_RUNNOW, body, 718, 717, 5);
}

int PlanClient::ClearEventStarts() { return Simple(common::TVSS_RECID_EVENT_NEWSTART, {}, 716, 715); }

}  // namespace planner
