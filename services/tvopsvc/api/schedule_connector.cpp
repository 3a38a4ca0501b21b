/*
 * Carries schedule, event and calendar requests from API sessions to the schedule service over a
 * named pipe and turns the answers back into API layouts. The connector opens the pipe and
 * announces the caller; after that come either Transact for a whole answer in one buffer or Send,
 * RecvHeader and RecvData for an answer taken piece by piece, and Disconnect at the end. Each
 * handler starts in Begin, repacks the fixed-slot body into the service's packed record and talks
 * over a connection made for that one request. Enumerations go through a spool file, because the
 * response header must state the total size before the first entry is sent. The handlers share one
 * ScheduleRequests object, which holds nothing but its options.
 */
#include "services/tvopsvc/api/schedule_connector.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/schedule_records.h"
#include "services/tvopsvc/api/handler_common.h"

#include "libs/common/records/api_headers.h"
#include "libs/common/records/fields.h"
#include "libs/common/records/schedule_session.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/sync/sync.h"

namespace opsvc::api {

namespace {

// Goes out as the last of the five texts in the connect record.
constexpr char kClientVersionText[] = "07.20";

// One read of up to size bytes within timeout_ms; 234 with the part of a
// longer message that fitted.
DWORD ReadSome(platform::NamedPipe& p, void* buffer, DWORD size, DWORD* got, DWORD timeout_ms) {
  *got = 0;
  // The event and the overlapped block live in this frame and the read refers to them, so the
  // function may not return while the read is still pending.
  platform::Event event = platform::CreateEvent(true, false);
  if (!event) return platform::ERROR_NOT_ENOUGH_MEMORY;
  platform::PipeOverlapped ov;
  ov.event = &event;
  DWORD rc = p.ReadOverlapped(buffer, size, got, &ov);
  // A read that finishes at once skips the wait, and its own result is returned.
  if (rc == platform::ERROR_IO_PENDING) {
    rc = p.WaitOverlapped(&ov, got, timeout_ms, nullptr);
    if (rc == platform::ERROR_SEM_TIMEOUT) {
      // Cancelling only asks for an end. The waiting GetOverlappedResult that follows holds this
      // frame until the read has really stopped, since it could otherwise still write to buffer or
      // ov. Bytes that slipped in meanwhile are dropped by resetting *got, and the caller sees the
      // timeout.
      p.CancelIo();
      DWORD ignored = 0;
      (void)p.GetOverlappedResult(&ov, &ignored, true);
      *got = 0;
    }
  }
  return rc;
}

}  // namespace

PlansvcConnector::PlansvcConnector(PlansvcOptions options) : options_(std::move(options)) {}

// Covers callers that leave without disconnecting; after an explicit Disconnect it finds the pipe
// closed and does nothing more.
PlansvcConnector::~PlansvcConnector() { Disconnect(); }

bool PlansvcConnector::connected() const {
  std::lock_guard<std::mutex> lock(lock_);
  return connected_;
}

// Collects exactly size bytes over as many reads as it takes. ERROR_MORE_DATA counts as progress:
// asking for 2 bytes of a 10-byte message ends with 234 and got = 2, and the other 8 wait for the
// next call. reply_timeout_ms applies to each read, not to the total. After a failure the front of
// buffer may already be filled. A size of 0 succeeds without touching the pipe.
DWORD PlansvcConnector::ReadExact(void* buffer, DWORD size) {
  auto* b = static_cast<unsigned char*>(buffer);
  DWORD done = 0;
  while (done < size) {
    DWORD got = 0;
    DWORD rc = ReadSome(pipe_, b + done, size - done, &got, options_.reply_timeout_ms);
    if (rc != 0 && rc != platform::ERROR_MORE_DATA) return rc;
    // An empty message carries nothing; anything else moves on.
    done += got;
  }
  return 0;
}

// The client kind depends on the request being served: TVSCH during a LOGON, TVAPI otherwise. The
// schedule handlers below are not LOGON requests and so connect as TVAPI.
DWORD PlansvcConnector::Connect(const TvapiSessionSock& session) {
  return Connect(std::string(common::FieldText(session.user_name)), std::string(common::FieldText(session.server_name)),
                 std::string(common::FieldText(session.workstation_name)),
                 session.request.RequestId == common::tvapi::LOGON);
}

// Holds lock_ through the retries and the wait for the reply, so connected() and Disconnect() on
// another thread block until the outcome is known. kPlanAlreadyConnected has two sources: this
// object is connected already, or the service answered busy. Any other refusal becomes
// kRightsCheckFailed. On failure a pipe opened here is closed again, so Connect can be called
// anew.
DWORD PlansvcConnector::Connect(const std::string& user, const std::string& server, const std::string& workstation,
                                bool schedule_gui) {
  std::lock_guard<std::mutex> lock(lock_);
  if (connected_) return kPlanAlreadyConnected;
  const std::string name = "\\\\.\\pipe\\" + options_.pipe_name;
  DWORD rc = platform::ERROR_FILE_NOT_FOUND;
  // A setting of 0 still makes one attempt, so rc below always comes from a real open.
  DWORD tries = options_.open_tries == 0 ? 1 : options_.open_tries;
  for (DWORD i = 0; i < tries; ++i) {
    platform::NamedPipe p;
    // Only a pipe the service account serves is the service's.
    rc = platform::OpenNamedPipe(name, platform::kPipeAccessRead | platform::kPipeAccessWrite,
                                 platform::PIPE_FILE_FLAG_OVERLAPPED | platform::PIPE_FLAG_SERVICE_SERVER, &p);
    if (rc == 0) {
      // Message mode makes a read stop at the message's end. The result can be ignored because
      // ReadExact counts bytes and works in either mode.
      if (p.is_message_type()) (void)p.SetReadMode(platform::PIPE_READMODE_MESSAGE);
      pipe_ = std::move(p);
      break;
    }
    // Waits between attempts but not after the last: 3 tries mean 2 pauses. Every open error is
    // retried alike.
    if (i + 1 < tries) ::usleep(options_.open_interval_ms * 1000);
  }
  if (rc != 0) return rc;

  // Session record 5002: five texts with their terminators.
  std::string texts;
  // The order is fixed and each terminator counts towards the size: user "A", server "B" and
  // workstation "C" give 2 + 2 + 2 + 6 + 6 = 18 bytes.
  for (const std::string& t :
       {user, server, workstation, std::string(schedule_gui ? "TVSCH" : "TVAPI"), std::string(kClientVersionText)}) {
    texts += t;
    texts += '\0';
  }
  // The size field covers the texts alone, without the header.
  common::TVSS_HEADER h{common::TVSS_RECID_CONNECT, static_cast<common::LONG>(texts.size())};
  std::string record(reinterpret_cast<const char*>(&h), sizeof h);
  record += texts;
  // Header and texts leave in a single write, so that a message pipe delivers them as one message.
  DWORD written = 0;
  rc = pipe_.Write(record.data(), static_cast<DWORD>(record.size()), &written);
  // The reply is read at a fixed length whether the service accepts or refuses. Taking all of it
  // matters: leftover bytes would be read as the start of the next answer's header.
  unsigned char reply[sizeof(common::TVSS_ANSHEADER) + common::kTvssConnectReplyDataSize] = {};
  if (rc == 0) rc = ReadExact(reply, sizeof reply);
  if (rc != 0) {
    pipe_.Close();
    return rc;
  }
  common::TVSS_ANSHEADER ans;
  std::memcpy(&ans, reply, sizeof ans);
  if (ans.Error == common::kTvssConnectAccepted) {
    // Set only after the service has accepted; an open pipe alone does not count as connected.
    connected_ = true;
    return 0;
  }
  // Closed directly rather than through Disconnect, which would take lock_ a second time while
  // this call still holds it.
  pipe_.Close();
  return ans.Error == common::kTvssConnectBusy ? kPlanAlreadyConnected : common::tverr::kRightsCheckFailed;
}

// Needs a Connect that returned 0. Neither lock_ nor connected_ is consulted here or in the
// receive calls, so an exchange belongs to one thread from its first byte to its last.
DWORD PlansvcConnector::Send(const void* buffer, DWORD size) {
  DWORD written = 0;
  return pipe_.Write(buffer, size, &written);
}

// The buffer must have room for a whole TVSS_ANSHEADER; no size is passed to check it. A refusal
// by the service comes back as kPlanErrorBase plus its error, which keeps it apart from errors of
// the pipe, and the header is in the buffer by then. Data that follows is left for RecvData.
DWORD PlansvcConnector::RecvHeader(void* buffer) {
  DWORD rc = ReadExact(buffer, sizeof(common::TVSS_ANSHEADER));
  if (rc != 0) return rc;
  common::TVSS_ANSHEADER ans;
  std::memcpy(&ans, buffer, sizeof ans);
  return ans.Error == 0 ? 0 : kPlanErrorBase + static_cast<DWORD>(ans.Error);
}

DWORD PlansvcConnector::RecvData(void* buffer, DWORD size) { return ReadExact(buffer, size); }

// Uses one buffer both ways: the first size bytes go out, then the answer's header and data
// overwrite them. On success the data starts right behind the header and DataSize fits within
// capacity, which Exchange relies on.
DWORD PlansvcConnector::Transact(void* buffer, DWORD size, DWORD capacity) {
  constexpr DWORD kHeader = sizeof(common::TVSS_ANSHEADER);
  // With capacity at least kHeader, the subtraction capacity - kHeader further down cannot wrap
  // around.
  if (capacity < kHeader || size > capacity) return platform::ERROR_INSUFFICIENT_BUFFER;
  DWORD rc = Send(buffer, size);
  if (rc != 0) return rc;
  auto* b = static_cast<unsigned char*>(buffer);
  rc = ReadExact(b, kHeader);
  if (rc != 0) return rc;
  common::TVSS_ANSHEADER ans;
  std::memcpy(&ans, b, sizeof ans);
  // Must come before the cast, which would turn a negative size into a huge unsigned one.
  if (ans.DataSize < 0) return platform::ERROR_INVALID_DATA;
  DWORD data = static_cast<DWORD>(ans.DataSize);
  if (data > capacity - kHeader) {
    // Read and dropped, so that the pipe stays in step.
    std::vector<unsigned char> sink(4096);
    // All of the data is drained, not just the part beyond capacity: 10000 bytes go as 4096, 4096
    // and 1808. The caller is left with the header and gets ERROR_INSUFFICIENT_BUFFER, whatever
    // Error the service put in it.
    for (DWORD left = data; left > 0;) {
      DWORD n = std::min<DWORD>(left, static_cast<DWORD>(sink.size()));
      rc = ReadExact(sink.data(), n);
      if (rc != 0) return rc;
      left -= n;
    }
    return platform::ERROR_INSUFFICIENT_BUFFER;
  }
  if (data != 0) {
    rc = ReadExact(b + kHeader, data);
    if (rc != 0) return rc;
  }
  // The service's error is looked at last, so that data sent along with a refusal has been read
  // off the pipe first.
  return ans.Error == 0 ? 0 : kPlanErrorBase + static_cast<DWORD>(ans.Error);
}

// May be called at any time and repeatedly, also when Connect failed or never ran. lock_ is not
// recursive, so code that holds it must close pipe_ itself.
void PlansvcConnector::Disconnect() {
  std::lock_guard<std::mutex> lock(lock_);
  if (pipe_.valid()) pipe_.Close();
  connected_ = false;
}

// ---- schedule requests forwarded to the schedule service ----------------------

namespace {

namespace tvapi = common::tvapi;
namespace tverr = common::tverr;
using Bytes = std::vector<std::uint8_t>;

constexpr DWORD kSchedHead = sizeof(TAV_SCHEDULE_ENTRY);     // 28
constexpr DWORD kJobPart = sizeof(TAV_SCHEDULE_JOB);         // 1144
constexpr DWORD kEventHead = sizeof(TAV_SCHEVENT_ENTRY);     // 100
constexpr DWORD kCalendarHead = sizeof(TAV_CALENDAR_ENTRY);  // 24
// Bytes per element in the lists behind the fixed heads: a planned-start rule, a name slot, an
// event identifier slot and a holiday rule. Both directions step through the lists by these
// widths.
constexpr DWORD kRule = 28, kName = 33, kEventId = 5, kHoliday = 12;
// The most that Spool::SendAll reads into the session's data buffer at once, so it may not exceed
// that buffer.
constexpr DWORD kPiece = 8192;
// Answers of the day list beyond this many starts do not fit the buffer.
constexpr DWORD kMaxDayStarts = (common::kTvapiDataBufferSize - 4) / 28;

// A failure of the schedule service's answer itself (a short or malformed
// record): the pipe's own error for bad data.
constexpr DWORD kBadAnswer = platform::ERROR_INVALID_DATA;

// Low byte first on any host, and only the low 16 bits: 0x12345 goes out as 45 23. Entry numbers
// that are 32 bits wide in the API are narrowed this way.
void Put16(Bytes& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
// Low byte first: 0x01020304 goes out as 04 03 02 01.
void Put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void PutRaw(Bytes& b, const void* p, std::size_t n) {
  // An empty vector's data() may be null, so nothing is done with the pointer in that case.
  if (n == 0) return;
  const auto* c = static_cast<const std::uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}
// A text of a fixed slot: up to its NUL, never past the slot's last byte.
void PutText(Bytes& b, const char* slot, std::size_t width) {
  // The bound holds even for a slot the caller filled without a NUL: a 33-byte name slot yields at
  // most 32 characters plus the terminator added here. width must be at least 1, or width - 1
  // wraps. An empty text takes 1 byte.
  std::size_t n = strnlen(slot, width - 1);
  PutRaw(b, slot, n);
  b.push_back(0);
}
template <std::size_t N>
void PutText(Bytes& b, const char (&slot)[N]) {
  // The width comes from the array type, so it cannot disagree with the slot.
  PutText(b, slot, N);
}

// Reads a record of the schedule service, every step bounded by its end.
struct Reader {
  // Borrowed, not owned; the record must outlive the Reader.
  const std::uint8_t* p;
  std::size_t n;
  // Never exceeds n, which keeps n - at from wrapping.
  std::size_t at = 0;
  // Once false it stays false, and later reads give zeros or nothing. The converters can therefore
  // read a whole record straight through and test ok once at the end.
  bool ok = true;
  bool Take(void* out, std::size_t k) {
    // Compares k with what is left instead of computing at + k, which could overflow. A failed
    // Take leaves out and at unchanged; the assignment inside the return is intended.
    if (!ok || n - at < k) return ok = false;
    if (k != 0) std::memcpy(out, p + at, k);
    at += k;
    return true;
  }
  std::uint32_t U16() {
    // Stays 0 when the record is too short, so a count that could not be read makes its list
    // empty.
    std::uint16_t v = 0;
    Take(&v, 2);
    return v;
  }
  std::uint32_t U32() {
    std::uint32_t v = 0;
    Take(&v, 4);
    return v;
  }
  // A NUL-terminated text into a slot of width bytes (cut to fit).
  void Text(char* slot, std::size_t width) {
    if (!ok) return;
    // The NUL must lie inside the record. Text running to the end without one marks the record as
    // malformed.
    const void* end = std::memchr(p + at, 0, n - at);
    if (end == nullptr) {
      ok = false;
      return;
    }
    std::size_t len = static_cast<const std::uint8_t*>(end) - (p + at);
    // Writes no terminator, so the slot has to be zeroed beforehand, as every caller here does.
    std::memcpy(slot, p + at, std::min(len, width - 1));
    // Moves past the full text even when it was cut, or the next field would start in its tail: a
    // 40-character name puts 32 characters into a 33-byte slot and moves at by 41.
    at += len + 1;
  }
  template <std::size_t N>
  void Text(char (&slot)[N]) {
    Text(slot, N);
  }
};

// A request record: header and body.
Bytes Record(std::int32_t id, const Bytes& body) {
  // The size counts the body alone: a 2-byte body makes a 10-byte record.
  Bytes r;
  Put32(r, static_cast<std::uint32_t>(id));
  Put32(r, static_cast<std::uint32_t>(body.size()));
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// One record out and its whole answer in; *data receives the answer data.
DWORD Exchange(PlansvcConnector& c, std::int32_t id, const Bytes& body, Bytes* data,
               DWORD capacity = common::kTvapiDataBufferSize) {
  Bytes buf = Record(id, body);
  const DWORD size = static_cast<DWORD>(buf.size());
  // Transact refuses a capacity below the outgoing size, hence the larger of the two. The default
  // capacity keeps the answer's data within what a session's data buffer can take.
  const DWORD cap = std::max<DWORD>(size, sizeof(common::TVSS_ANSHEADER) + capacity);
  buf.resize(cap);
  DWORD r = c.Transact(buf.data(), size, cap);
  if (r != 0) return r;
  common::TVSS_ANSHEADER a;
  std::memcpy(&a, buf.data(), sizeof a);
  // Within bounds because Transact has already rejected a DataSize that is negative or larger than
  // the room behind the header. When Transact fails, *data is not touched.
  if (data != nullptr) data->assign(buf.begin() + sizeof a, buf.begin() + sizeof a + static_cast<DWORD>(a.DataSize));
  return 0;
}

// Converts one entry of the schedule service's list into the API's layout
// (appended to out, zero-filled where no value goes).
using Convert = bool (*)(const Bytes& in, Bytes* out);

// Reads the fields in the order they have on the pipe, into a job that must be zeroed. The two
// owner names are present only in the first job of a schedule entry; asking for them elsewhere
// would swallow the fields that follow.
void JobFromPipe(Reader& r, TAV_SCHEDULE_JOB* j, bool with_owner) {
  j->dwJobFlags = r.U32();
  j->wTimeout = static_cast<WORD>(r.U16());
  j->wStartMethod = static_cast<WORD>(r.U16());
  r.Text(j->szTitle);
  r.Text(j->szJobName);
  r.Text(j->szParameters);
  r.Text(j->szWorkFolder);
  r.Text(j->szQueue);
  r.Text(j->szOutputFile);
  if (with_owner) {
    r.Text(j->szUserName);
    r.Text(j->szMachineName);
  }
}

// The two layouts order their parts differently. The pipe sends rules, calendars, first job,
// names, notice and perhaps a second job; the API wants the head, the jobs, then rules, calendars
// and names. Everything is gathered first, so out is extended only by a complete entry.
bool ScheduleFromPipe(const Bytes& in, Bytes* out) {
  Reader r{in.data(), in.size()};
  TAV_SCHEDULE_ENTRY h{};
  h.dwEntryNo = r.U16();
  h.wPointCount = static_cast<WORD>(r.U16());
  h.wNameCount = static_cast<WORD>(r.U16());
  h.wCalendarCount = static_cast<WORD>(r.U16());
  h.dwMode = r.U32();
  h.dwStartDate = r.U32();
  h.dwEndDate = r.U32();
  // Sized before it is known whether the record holds that many rules; the 16-bit count limits
  // this to 65535 * 28 = 1834980 bytes, and Take then fails if they are missing.
  Bytes rules(std::size_t(kRule) * h.wPointCount);
  r.Take(rules.data(), rules.size());
  std::vector<DWORD> calendars(h.wCalendarCount);
  // Calendar numbers take 2 bytes on the pipe and 4 in the API layout.
  for (DWORD& c : calendars) c = r.U16();
  auto first = std::make_unique<TAV_SCHEDULE_JOB>();
  std::memset(first.get(), 0, sizeof *first);
  JobFromPipe(r, first.get(), true);
  Bytes names(std::size_t(kName) * h.wNameCount, 0);
  for (DWORD k = 0; k < h.wNameCount; ++k) r.Text(reinterpret_cast<char*>(&names[kName * k]), kName);
  h.dwNotice = r.U32();
  auto second = std::make_unique<TAV_SCHEDULE_JOB>();
  std::memset(second.get(), 0, sizeof *second);
  // The flag also reaches the API reader through dwNotice, which is how it knows that a second job
  // follows the first.
  if (h.dwNotice & TAV_SCHEDULE_SECOND_JOB) JobFromPipe(r, second.get(), false);
  if (!r.ok) return false;
  // With 2 rules, 1 calendar, 1 name and no second job the entry takes 28 + 1144 + 56 + 4 + 33 =
  // 1265 bytes, the same sum AddSchedule demands of a body.
  PutRaw(*out, &h, sizeof h);
  PutRaw(*out, first.get(), kJobPart);
  if (h.dwNotice & TAV_SCHEDULE_SECOND_JOB) PutRaw(*out, second.get(), kJobPart);
  PutRaw(*out, rules.data(), rules.size());
  PutRaw(*out, calendars.data(), calendars.size() * 4);
  PutRaw(*out, names.data(), names.size());
  return true;
}

// Works like ScheduleFromPipe, with the identifiers ahead of the job on the pipe but behind it in
// the API layout. The job comes without owner names, so those slots stay zero.
bool EventFromPipe(const Bytes& in, Bytes* out) {
  Reader r{in.data(), in.size()};
  TAV_SCHEVENT_ENTRY h{};
  h.dwEntryNo = r.U16();
  h.wEventCount = static_cast<WORD>(r.U16());
  h.wNameCount = static_cast<WORD>(r.U16());
  h.dwState = r.U32();
  h.dwStartDate = r.U32();
  h.dwEndDate = r.U32();
  h.dwLastDate = r.U32();
  h.dwLastTime = r.U32();
  r.Take(h.szLastEvent, sizeof h.szLastEvent);
  // The slot was copied raw, so its terminator is enforced here; the texts read with Text need no
  // such step.
  h.szLastEvent[sizeof h.szLastEvent - 1] = 0;
  r.Text(h.szLastMessage);  // a longer message is cut to the slot
  Bytes ids(std::size_t(kEventId) * h.wEventCount);
  r.Take(ids.data(), ids.size());
  auto job = std::make_unique<TAV_SCHEDULE_JOB>();
  std::memset(job.get(), 0, sizeof *job);
  JobFromPipe(r, job.get(), false);
  Bytes names(std::size_t(kName) * h.wNameCount, 0);
  for (DWORD k = 0; k < h.wNameCount; ++k) r.Text(reinterpret_cast<char*>(&names[kName * k]), kName);
  if (!r.ok) return false;
  PutRaw(*out, &h, sizeof h);
  PutRaw(*out, job.get(), kJobPart);
  PutRaw(*out, ids.data(), ids.size());
  PutRaw(*out, names.data(), names.size());
  return true;
}

// Unlike names elsewhere, the calendar name travels as a full fixed slot, so it is taken raw and
// terminated here. The holiday rules have the same form on both sides and are copied unchanged.
bool CalendarFromPipe(const Bytes& in, Bytes* out) {
  Reader r{in.data(), in.size()};
  TAV_CALENDAR_ENTRY h{};
  h.dwNumber = r.U16();
  r.Take(h.szName, sizeof h.szName);
  h.szName[sizeof h.szName - 1] = 0;
  h.wFlags = static_cast<WORD>(r.U16());
  h.wHolidayCount = static_cast<WORD>(r.U16());
  Bytes rules(std::size_t(kHoliday) * h.wHolidayCount);
  r.Take(rules.data(), rules.size());
  if (!r.ok) return false;
  PutRaw(*out, &h, sizeof h);
  PutRaw(*out, rules.data(), rules.size());
  return true;
}

// The spool of one enumeration: an unnamed file in the folder, or one
// whose name is unlinked as soon as it is open (made exclusively, never
// through a link), so nothing of it outlives the request.
class Spool {
 public:
  DWORD Create(const std::string& setting, DWORD serial) {
    if (setting.empty()) return platform::ERROR_PATH_NOT_FOUND;
    std::string folder;
    if (DWORD e = platform::ToSystemPath(setting, &folder)) return e;
    // A file without a name where the system has them: nobody else can
    // open it, and it goes with its handle.
    fd_ = platform::UniqueFd(::open(folder.c_str(), O_RDWR | O_TMPFILE | O_EXCL | O_CLOEXEC, 0600));
    if (fd_.ok()) return 0;
    // errno still belongs to the open above. A missing folder would defeat the named file as well,
    // so it is reported at once; any other failure, such as a file system without unnamed files,
    // goes on to the fallback.
    if (errno == ENOENT || errno == ENOTDIR) return platform::ERROR_PATH_NOT_FOUND;
    // The serial is the session id, so sessions with different ids use different names: 17 gives
    // TVAPI17.TMP.
    std::string path = folder + "/TVAPI" + std::to_string(serial) + ".TMP";
    ::unlink(path.c_str());  // an old file of that name is replaced
    fd_ = platform::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_.ok()) return errno == ENOENT ? platform::ERROR_PATH_NOT_FOUND : platform::ERROR_ACCESS_DENIED;
    ::unlink(path.c_str());
    return 0;
  }
  // Appends all of b, going on after short or interrupted writes. size_ grows with each part
  // written, so after a failure the spool holds an incomplete entry and is of no further use;
  // Enumerate then answers with the error.
  DWORD Write(const Bytes& b) {
    std::size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::write(fd_.get(), b.data() + done, b.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return platform::ERROR_WRITE_FAULT;
      done += static_cast<std::size_t>(n);
      size_ += static_cast<std::size_t>(n);
    }
    return 0;
  }
  std::size_t size() const { return size_; }
  // Sends the content in pieces through the session's buffer; stops at the
  // first failure (the header has promised the whole size by then).
  void SendAll(TvapiSessionSock& s) {
    // Writing left the file position at the end, so it goes back to the start before the first
    // read.
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return;
    std::size_t left = size_;
    while (left > 0) {
      // Overwrites s.data, so whatever the buffer held must have been sent before. A spool of
      // 20000 bytes goes out as 8192, 8192 and 3616.
      ssize_t n = ::read(fd_.get(), s.data, std::min<std::size_t>(left, kPiece));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (s.ReturnResponseData(static_cast<DWORD>(n)) != 0) return;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  platform::UniqueFd fd_;
  std::size_t size_ = 0;
};

// Turns API requests into service records, one method per kind of request. A single instance
// serves all handlers; o_ is not changed after construction and each request builds its own
// connector and buffers, so requests share no changing state.
class ScheduleRequests {
 public:
  explicit ScheduleRequests(ScheduleRequestOptions o) : o_(std::move(o)) {}

  void AddSchedule(TvapiManagerEx&, TvapiSessionSock& s);
  void AddSchevent(TvapiManagerEx&, TvapiSessionSock& s);
  void AddCalendar(TvapiManagerEx&, TvapiSessionSock& s);
  void EnumSchedule(TvapiManagerEx&, TvapiSessionSock& s) {
    Enumerate(s, common::TVSS_RECID_ENTRY_GET, &ScheduleFromPipe);
  }
  void EnumSchevent(TvapiManagerEx&, TvapiSessionSock& s) {
    Enumerate(s, common::TVSS_RECID_EVENT_GET, &EventFromPipe);
  }
  void EnumCalendar(TvapiManagerEx&, TvapiSessionSock& s) {
    Enumerate(s, common::TVSS_RECID_CALENDAR_GET, &CalendarFromPipe);
  }
  void EnumDay(TvapiManagerEx&, TvapiSessionSock& s);
  // Deletions (u16 of the body's number) and clearings (no body).
  void Simple(TvapiSessionSock& s, std::int32_t id, bool numbered);
  void ChangeSchedule(TvapiManagerEx&, TvapiSessionSock& s);
  void TriggerSchedule(TvapiManagerEx&, TvapiSessionSock& s);
  void CancelSchedule(TvapiManagerEx&, TvapiSessionSock& s);
  void ChangeSchevent(TvapiManagerEx&, TvapiSessionSock& s);
  void TriggerSchevent(TvapiManagerEx&, TvapiSessionSock& s);

 private:
  // Reads the whole body the header announces (so that the session stays
  // in step whatever is refused) and tests the use right and the size.
  // False when the handler is done (nothing sent for a failed read).
  bool Begin(TvapiSessionSock& s, DWORD min_size, bool plain_id = false) {
    if (!handler::ReadBody(s)) return false;
    // The right is tested before the size, so a caller without it gets kNoUseRight even when the
    // body is too short as well.
    if (!handler::HasUse(s)) return Finish(s, tverr::kNoUseRight, plain_id), false;
    if (s.request.DataSize < min_size) return Finish(s, tverr::kParameter, plain_id), false;
    return true;
  }
  // The answer; the five planned-start and event-start operations answer
  // with the request id itself.
  static void Finish(TvapiSessionSock& s, DWORD error, bool plain_id = false, DWORD data_size = 0) {
    // An error answer announces no data, whatever size was passed. For a success the data must
    // already be in s.data.
    s.SetResponse(error, error == 0 ? data_size : 0);
    if (plain_id) s.response.ResponseId = s.request.RequestId;
    s.ReturnResponse();
  }
  DWORD Call(TvapiSessionSock& s, std::int32_t id, const Bytes& body, Bytes* data,
             DWORD capacity = common::kTvapiDataBufferSize) {
    // A fresh connection per request, announced with the names of this session. data is filled
    // only when 0 is returned.
    PlansvcConnector c(o_.plan);
    DWORD r = c.Connect(s);
    if (r == 0) r = Exchange(c, id, body, data, capacity);
    c.Disconnect();
    return r;
  }
  // The first registered number of a 2001/2201/4001 answer as the body.
  void AnswerNumber(TvapiSessionSock& s, DWORD r, const Bytes& data) {
    // The answer holds a 16-bit count and then 16-bit numbers, so 4 bytes are the least that
    // contain one: 01 00 07 00 yields 7.
    if (r == 0 && data.size() < 4) r = kBadAnswer;
    if (r != 0) return Finish(s, r);
    DWORD no = data[2] | (data[3] << 8);
    std::memcpy(s.data, &no, 4);
    Finish(s, 0, false, 4);
  }
  void Enumerate(TvapiSessionSock& s, std::int32_t id, Convert convert);

  ScheduleRequestOptions o_;
};

// Copies instead of casting, as p + at need not be aligned. It checks no bounds; callers have
// compared the body or answer size first.
DWORD U32At(const unsigned char* p, std::size_t at) {
  DWORD v;
  std::memcpy(&v, p + at, 4);
  return v;
}

void ScheduleRequests::AddSchedule(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!Begin(s, kSchedHead)) return;
  TAV_SCHEDULE_ENTRY h;
  std::memcpy(&h, s.data, sizeof h);
  const bool second = (h.dwNotice & TAV_SCHEDULE_SECOND_JOB) != 0;
  // The head's counts decide how long the body must be, and this is settled before a pointer into
  // the lists is formed. A longer body is accepted and its surplus ignored.
  const std::size_t need = kSchedHead + kJobPart * (second ? 2 : 1) + std::size_t(kRule) * h.wPointCount +
                           4u * h.wCalendarCount + std::size_t(kName) * h.wNameCount;
  if (s.request.DataSize < need) return Finish(s, tverr::kParameter);
  const unsigned char* at = s.data + kSchedHead;
  TAV_SCHEDULE_JOB job1, job2;
  std::memcpy(&job1, at, kJobPart);
  at += kJobPart;
  if (second) {
    std::memcpy(&job2, at, kJobPart);
    at += kJobPart;
  }
  const unsigned char* rules = at;
  const unsigned char* calendars = rules + std::size_t(kRule) * h.wPointCount;
  const char* names = reinterpret_cast<const char*>(calendars + 4u * h.wCalendarCount);
  // Leaves out szUserName and szMachineName, so owner names given in the body do not reach the
  // service; the user it learns of is the one from the connect record.
  auto put_job = [](Bytes& b, const TAV_SCHEDULE_JOB& j) {
    Put32(b, j.dwJobFlags);
    Put16(b, j.wTimeout);
    Put16(b, j.wStartMethod);
    PutText(b, j.szTitle);
    PutText(b, j.szJobName);
    PutText(b, j.szParameters);
    PutText(b, j.szWorkFolder);
    PutText(b, j.szQueue);
    PutText(b, j.szOutputFile);
  };
  Bytes entry;
  // From here on the order is the one ScheduleFromPipe reads back, except that the first job
  // carries no owner names.
  Put16(entry, h.dwEntryNo);
  Put16(entry, h.wPointCount);
  Put16(entry, h.wNameCount);
  Put16(entry, h.wCalendarCount);
  Put32(entry, h.dwMode);
  Put32(entry, h.dwStartDate);
  Put32(entry, h.dwEndDate);
  PutRaw(entry, rules, std::size_t(kRule) * h.wPointCount);
  for (DWORD k = 0; k < h.wCalendarCount; ++k) Put16(entry, U32At(calendars, 4u * k));
  put_job(entry, job1);
  for (DWORD k = 0; k < h.wNameCount; ++k) PutText(entry, names + kName * k, kName);
  Put32(entry, h.dwNotice);
  if (second) put_job(entry, job2);
  Bytes body;
  // A register record is a count followed by entries, each led by its 16-bit length, the same
  // framing Enumerate reads. One entry is sent per request.
  Put16(body, 1);
  Put16(body, static_cast<std::uint32_t>(entry.size()));
  body.insert(body.end(), entry.begin(), entry.end());
  Bytes data;
  DWORD r = Call(s, common::TVSS_RECID_ENTRY_REGISTER, body, &data);
  AnswerNumber(s, r, data);
}

// Follows AddSchedule with the event layout. The last-run fields of the head (date, time, event
// and message) are not forwarded.
void ScheduleRequests::AddSchevent(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!Begin(s, kEventHead)) return;
  TAV_SCHEVENT_ENTRY h;
  std::memcpy(&h, s.data, sizeof h);
  // With 3 identifiers and 2 names: 100 + 1144 + 15 + 66 = 1325 bytes.
  const std::size_t need =
      kEventHead + kJobPart + std::size_t(kEventId) * h.wEventCount + std::size_t(kName) * h.wNameCount;
  if (s.request.DataSize < need) return Finish(s, tverr::kParameter);
  TAV_SCHEDULE_JOB job;
  std::memcpy(&job, s.data + kEventHead, kJobPart);
  const unsigned char* ids = s.data + kEventHead + kJobPart;
  const char* names = reinterpret_cast<const char*>(ids + std::size_t(kEventId) * h.wEventCount);
  Bytes entry;
  Put16(entry, h.dwEntryNo);
  Put16(entry, h.wEventCount);
  Put16(entry, h.wNameCount);
  Put32(entry, h.dwState);
  Put32(entry, h.dwStartDate);
  Put32(entry, h.dwEndDate);
  for (DWORD k = 0; k < h.wEventCount; ++k) {
    // Identifiers keep their 5-byte slots; a slot always ends with its NUL.
    char id[5] = {};
    std::memcpy(id, ids + kEventId * k, 4);
    PutRaw(entry, id, 5);
  }
  Put32(entry, job.dwJobFlags);
  Put16(entry, job.wTimeout);
  Put16(entry, job.wStartMethod);
  PutText(entry, job.szTitle);
  PutText(entry, job.szJobName);
  PutText(entry, job.szParameters);
  PutText(entry, job.szWorkFolder);
  PutText(entry, job.szQueue);
  PutText(entry, job.szOutputFile);
  for (DWORD k = 0; k < h.wNameCount; ++k) PutText(entry, names + kName * k, kName);
  Bytes body;
  Put16(body, 1);
  Put16(body, static_cast<std::uint32_t>(entry.size()));
  body.insert(body.end(), entry.begin(), entry.end());
  Bytes data;
  DWORD r = Call(s, common::TVSS_RECID_EVENT_REGISTER, body, &data);
  AnswerNumber(s, r, data);
}

void ScheduleRequests::AddCalendar(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!Begin(s, kCalendarHead)) return;
  TAV_CALENDAR_ENTRY h;
  std::memcpy(&h, s.data, sizeof h);
  // Ten holidays need 24 + 120 = 144 bytes.
  if (s.request.DataSize < kCalendarHead + std::size_t(kHoliday) * h.wHolidayCount) return Finish(s, tverr::kParameter);
  Bytes entry;
  Put16(entry, h.dwNumber);
  char name[16] = {};
  // Copies 15 of the 16 bytes, so the last one stays NUL even if the caller's slot was full.
  std::memcpy(name, h.szName, 15);
  PutRaw(entry, name, 16);
  Put16(entry, h.wFlags);
  Put16(entry, h.wHolidayCount);
  PutRaw(entry, s.data + kCalendarHead, std::size_t(kHoliday) * h.wHolidayCount);
  Bytes body;
  Put16(body, 1);
  Put16(body, static_cast<std::uint32_t>(entry.size()));
  body.insert(body.end(), entry.begin(), entry.end());
  Bytes data;
  DWORD r = Call(s, common::TVSS_RECID_CALENDAR_REGISTER, body, &data);
  AnswerNumber(s, r, data);
}

// Fetches one entry, or all of them for number 0, converting each into the spool before anything
// is sent to the client. It speaks to the connector directly instead of using Call, as the whole
// list may be larger than one buffer.
void ScheduleRequests::Enumerate(TvapiSessionSock& s, std::int32_t id, Convert convert) {
  if (!Begin(s, 4)) return;
  // Masked to the 16 bits Put16 will send, so the test for 0 below agrees with the number the
  // service receives.
  const DWORD number = U32At(s.data, 0) & 0xFFFF;
  Spool spool;
  // Made before connecting, so a bad spool folder is reported without involving the service.
  DWORD r = spool.Create(o_.spool_folder, s.session_id.load());
  DWORD count = 0;
  if (r == 0) {
    PlansvcConnector c(o_.plan);
    r = c.Connect(s);
    Bytes body;
    Put16(body, number);
    Bytes rec = Record(id, body);
    if (r == 0) r = c.Send(rec.data(), static_cast<DWORD>(rec.size()));
    unsigned char head[sizeof(common::TVSS_ANSHEADER)];
    if (r == 0) r = c.RecvHeader(head);
    // Only a request for all entries is answered with a count; for a single number the entry
    // follows directly and the count stays 1.
    std::uint16_t n16 = 1;
    if (r == 0 && number == 0) r = c.RecvData(&n16, 2);
    count = n16;
    Bytes entry, converted;
    for (DWORD k = 0; r == 0 && k < count; ++k) {
      std::uint16_t len = 0;
      if ((r = c.RecvData(&len, 2)) != 0) break;
      entry.assign(len, 0);
      if (len != 0 && (r = c.RecvData(entry.data(), len)) != 0) break;
      converted.clear();
      // An entry of length 0 also ends here, since the converters find no head in it. The first
      // error ends the loop and drops the whole list.
      if (!convert(entry, &converted)) r = kBadAnswer;
      else r = spool.Write(converted);
    }
    // The list is complete or has failed by now, so the service is released before the client is
    // sent its data.
    c.Disconnect();
  }
  // The last point at which an error can still be answered; after the header the client expects
  // the promised bytes.
  if (r != 0) return Finish(s, r);
  // The extra 4 bytes are the count sent ahead of the entries.
  s.SetResponse(0, static_cast<DWORD>(spool.size() + 4));
  if (s.ReturnResponseHeader() != 0) return;
  std::memcpy(s.data, &count, 4);
  if (s.ReturnResponseData(4) != 0) return;
  spool.SendAll(s);
}

void ScheduleRequests::EnumDay(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!Begin(s, 4)) return;
  Bytes body, data;
  Put32(body, U32At(s.data, 0));
  // The capacity allows 2 bytes of count plus kMaxDayStarts starts of 28 bytes. Widening the count
  // to 4 bytes then still fits s.data, because kMaxDayStarts was derived with those 4 bytes set
  // aside. A larger answer fails in Transact.
  DWORD r = Call(s, common::TVSS_RECID_DAYLIST_GET2, body, &data, 2 + 28 * kMaxDayStarts);
  if (r == 0 && data.size() < 2) r = kBadAnswer;
  if (r != 0) return Finish(s, r);
  DWORD n = data[0] | (data[1] << 8);
  // The count must be backed by data: 3 starts need 86 bytes from the service and become an
  // 88-byte answer.
  if (data.size() < 2 + 28u * n) return Finish(s, kBadAnswer);
  std::memcpy(s.data, &n, 4);
  std::memcpy(s.data + 4, data.data() + 2, 28u * n);
  Finish(s, 0, false, 4 + 28 * n);
}

// Numbered requests must bring a 4-byte number, of which the low 16 bits are sent. The service's
// data, if any, is discarded and only the result is answered.
void ScheduleRequests::Simple(TvapiSessionSock& s, std::int32_t id, bool numbered) {
  if (!Begin(s, numbered ? 4 : 0)) return;
  Bytes body;
  if (numbered) Put16(body, U32At(s.data, 0));
  Finish(s, Call(s, id, body, nullptr));
}

// The 14 bytes every planned-start record begins with.
Bytes PointHead(const unsigned char* d) {
  Bytes b;
  // Shrinks the leading 4-byte number to 2 and keeps the next 12 bytes as they are. It reads 16
  // bytes of d, which the callers' minimum sizes guarantee.
  Put16(b, U32At(d, 0));
  PutRaw(b, d + 4, 12);
  return b;
}

void ScheduleRequests::ChangeSchedule(TvapiManagerEx&, TvapiSessionSock& s) {
  // 48 is the 16-byte head, a 28-byte rule and the 4-byte switch at offset 44. The record sent has
  // 14 + 28 + 1 = 43 bytes.
  if (!Begin(s, 48, true)) return;
  Bytes body = PointHead(s.data);
  PutRaw(body, s.data + 16, kRule);
  body.push_back(U32At(s.data, 44) != 0 ? 1 : 0);
  Finish(s, Call(s, common::TVSS_RECID_POINT_CHANGE, body, nullptr), true);
}

void ScheduleRequests::TriggerSchedule(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!Begin(s, 44, true)) return;
  Bytes body = PointHead(s.data);
  PutRaw(body, s.data + 16, kRule);
  Bytes data;
  DWORD r = Call(s, common::TVSS_RECID_POINT_RUNNOW, body, &data);
  if (r == 0 && data.size() < 6) r = kBadAnswer;
  if (r != 0) return Finish(s, r, true);
  // The service's 2-byte number is widened to the first DWORD, the 4 bytes after it fill the
  // second, and the third stays 0.
  DWORD answer[3] = {DWORD(data[0] | (data[1] << 8)), 0, 0};
  std::memcpy(&answer[1], data.data() + 2, 4);
  std::memcpy(s.data, answer, sizeof answer);
  Finish(s, 0, true, sizeof answer);
}

void ScheduleRequests::CancelSchedule(TvapiManagerEx&, TvapiSessionSock& s) {
  // The head alone identifies the planned start, so no rule is expected behind it.
  if (!Begin(s, 16, true)) return;
  Finish(s, Call(s, common::TVSS_RECID_POINT_CANCEL, PointHead(s.data), nullptr), true);
}

void ScheduleRequests::ChangeSchevent(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!Begin(s, 8, true)) return;
  Bytes body;
  Put16(body, U32At(s.data, 0));
  // Any nonzero switch enables, also one whose low 16 bits are 0.
  Put16(body, U32At(s.data, 4) != 0 ? 1 : 0);
  Finish(s, Call(s, common::TVSS_RECID_EVENT_SWITCH, body, nullptr), true);
}

void ScheduleRequests::TriggerSchevent(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!Begin(s, 4, true)) return;
  Bytes body, data;
  Put16(body, U32At(s.data, 0));
  body.push_back(0);  // no message
  DWORD r = Call(s, common::TVSS_RECID_EVENT_RUNNOW, body, &data);
  if (r == 0 && data.size() < 8) r = kBadAnswer;
  if (r != 0) return Finish(s, r, true);
  // Only the 4 bytes at offset 4 of the service's answer are passed on, in the second DWORD; the
  // other two are 0.
  DWORD answer[3] = {0, U32At(data.data(), 4), 0};
  std::memcpy(s.data, answer, sizeof answer);
  Finish(s, 0, true, sizeof answer);
}

}  // namespace

void InstallScheduleHandlers(TvapiManagerEx& manager, ScheduleRequestOptions options) {
  // Each handler holds a share of this object, so it lives as long as any of them is installed.
  auto q = std::make_shared<ScheduleRequests>(std::move(options));
  using Fn = void (ScheduleRequests::*)(TvapiManagerEx&, TvapiSessionSock&);
  // Turns a failed allocation inside a handler into a kNoMemory answer. Other exceptions pass
  // through.
  auto guarded = [](auto&& body) {
    return [body](TvapiManagerEx& m, TvapiSessionSock& s) {
      try {
        body(m, s);
      } catch (const std::bad_alloc&) {
        s.SetResponse(tverr::kNoMemory, 0);
        s.ReturnResponse();
      }
    };
  };
  // Captures by reference and is used only during this call; the handlers it installs copy q and
  // fn, so nothing in them refers to this frame.
  auto bind = [&](DWORD id, Fn fn) {
    manager.SetHandler(id, guarded([q, fn](TvapiManagerEx& m, TvapiSessionSock& s) { (q.get()->*fn)(m, s); }));
  };
  // For requests that differ only in record id: deletions pass true and carry a number, clearings
  // pass false and have no body.
  auto simple = [&](DWORD id, std::int32_t record, bool numbered) {
    manager.SetHandler(
        id, guarded([q, record, numbered](TvapiManagerEx&, TvapiSessionSock& s) { q->Simple(s, record, numbered); }));
  };
  bind(tvapi::ADDSCHEDULE, &ScheduleRequests::AddSchedule);
  simple(tvapi::DELSCHEDULE, common::TVSS_RECID_ENTRY_DELETE, true);
  bind(tvapi::ENUMSCHEDULE, &ScheduleRequests::EnumSchedule);
  simple(tvapi::CLEARSCHEDULE, common::TVSS_RECID_ENTRY_NEWSTART, false);
  bind(tvapi::ENUMDAYSCHEDULE, &ScheduleRequests::EnumDay);
  bind(tvapi::ADDSCHEVENT, &ScheduleRequests::AddSchevent);
  simple(tvapi::DELSCHEVENT, common::TVSS_RECID_EVENT_DELETE, true);
  bind(tvapi::ENUMSCHEVENT, &ScheduleRequests::EnumSchevent);
  simple(tvapi::CLEARSCHEVENT, common::TVSS_RECID_EVENT_NEWSTART, false);
  bind(tvapi::CHANGESCHEDULE, &ScheduleRequests::ChangeSchedule);
  bind(tvapi::TRIGGERSCHEDULE, &ScheduleRequests::TriggerSchedule);
  bind(tvapi::CANCELSCHEDULE, &ScheduleRequests::CancelSchedule);
  bind(tvapi::CHANGESCHEVENT, &ScheduleRequests::ChangeSchevent);
  bind(tvapi::TRIGGERSCHEVENT, &ScheduleRequests::TriggerSchevent);
  bind(tvapi::ADDCALENDAR, &ScheduleRequests::AddCalendar);
  simple(tvapi::DELCALENDAR, common::TVSS_RECID_CALENDAR_DELETE, true);
  bind(tvapi::ENUMCALENDAR, &ScheduleRequests::EnumCalendar);
}

}  // namespace opsvc::api
