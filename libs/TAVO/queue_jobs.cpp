// Exports of the queued-job family (details, list, move, release of
// exclusive resources) and of the schedule service's calendars, each one
// request and its response on an API session.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "libs/TAVO/exports.h"
#include "libs/TAVO/internal.h"
#include "libs/TAVO/tavo.h"
#include "libs/common/records/api_headers.h"
#include "libs/common/records/api_requests.h"
#include "libs/common/records/queue_job_record.h"
#include "platform/text/text.h"

using namespace tavo;

// Turns each exported call into a request on a session of the named server and hands the reply to
// the caller's record or callback. Most exports only wrap a function of the unnamed namespace in
// Guarded. Single replies are read whole into a buffer or a fixed word, while lists are read item
// by item and must be drained to their end even after the callback has asked to stop. Public
// records are filled by memcpy from the common ones, so both must keep one layout, which the
// assertions here hold at build time.
static_assert(sizeof(TV_QUEUE_JOB_RECORD) == sizeof(common::TV_QUEUE_JOB_RECORD));
// Equal sizes alone would not show two fields that changed places, so some offsets are compared as
// well.
static_assert(offsetof(TV_QUEUE_JOB_RECORD, szCommand) == offsetof(common::TV_QUEUE_JOB_RECORD, Command));
static_assert(offsetof(TV_QUEUE_JOB_RECORD, dwExclusiveCount) == offsetof(common::TV_QUEUE_JOB_RECORD, ExclusiveCount));
static_assert(offsetof(TV_QUEUE_JOB_RECORD, szStdoutFile) == offsetof(common::TV_QUEUE_JOB_RECORD, UserStdOutFile));
static_assert(sizeof(TAV_QUEUEJOB_INFO) == sizeof(common::TAV_QUEUEJOB_INFO));
static_assert(offsetof(TAV_QUEUEJOB_INFO, szExclusive) == offsetof(common::TAV_QUEUEJOB_INFO, ExclusiveNames));
static_assert(offsetof(TAV_QUEUEJOB_INFO, lStartOrigin) == offsetof(common::TAV_QUEUEJOB_INFO, StartKind));

namespace {

namespace tvapi = common::tvapi;
constexpr DWORD kDll = common::kTvapiModeDll;
constexpr DWORD kParam = 0x60000000;
constexpr DWORD kNoMemory = 0x60000001;
constexpr DWORD kComm = 0x60000002;

// Largest reply item the library takes: a detail or list entry never
// comes near it, anything bigger is a broken stream.
constexpr DWORD kMaxItem = 64 * 1024;

// Null gives an all-zero field and a long text is cut, where a name refused by PutName makes the
// callers return kParam. The memset also keeps stale stack bytes behind a short name out of the
// request.
template <std::size_t N>
void CopyName(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  if (text != nullptr) platform::CopyCut(field, N, text);
}

// The whole reply of an exchange whose data size is announced; a size
// beyond kMaxItem breaks the session (nothing is allocated for it).
DWORD ReadAnnounced(Session& s, DWORD announced, std::vector<BYTE>* out) {
  if (announced > kMaxItem) {
    s.broken = true;
    return kComm;
  }
  out->assign(announced, 0);
  // A size of 0 succeeds with an empty vector, so the caller has to check the length before using
  // the reply.
  return announced == 0 ? 0 : ReceiveData(s, out->data(), announced);
}

// The record is cleared only once a session is held: a refused argument or missing session leaves
// the caller's content as it was, and a later failure leaves it zeroed.
DWORD QueueJobDetails(const char* server, LONG job_no, const char* queue, TV_QUEUE_JOB_RECORD* record) {
  if (record == nullptr || !MemoryAccessible(record, sizeof *record, true)) return kParam;
  common::TvapiQueueJobDetailRequest req{};
  if (!PutName(req.QueueName, queue)) return kParam;
  SessionUse s(server);
  if (!s) return kComm;
  std::memset(record, 0, sizeof *record);
  req.JobNo = static_cast<DWORD>(job_no);
  DWORD announced = 0;
  DWORD e = Request(*s, tvapi::GETQUEJOBDETAILE, kDll, &req, sizeof req, &announced);
  if (e != 0) return e;
  std::vector<BYTE> reply;
  if ((e = ReadAnnounced(*s, announced, &reply)) != 0) return e;
  // The leading length word is not trusted; the form is read as far as it
  // goes, and a form that does not fit the record is refused.
  if (reply.size() < 4) return kComm;
  common::TV_QUEUE_JOB_RECORD rec;
  // subspan(4) relies on the length check above, being undefined on a shorter span. A reply of
  // exactly 4 bytes hands over an empty form.
  if (!common::UnpackQueueJobDetail(&rec, std::span<const BYTE>(reply).subspan(4))) {
    DebugLog("queue job details of %d do not fit the record", job_no);
    return kComm;
  }
  rec.RecordSize = 0;   // the record's own size word is not filled
  rec.StartMethod = 0;  // carried by the reply, not copied
  // Unpacking into a local first means a form that is refused never leaves the caller's record
  // half filled.
  std::memcpy(record, &rec, sizeof rec);
  return 0;
}

// Each entry is a sequence word, a size word and that many bytes; a sequence of 0 ends the list.
// The words 1 and 40, 40 bytes and then 0 make one entry. A callback that stops the list does not
// change the result, which is still 0.
DWORD EnumQueueJobs(const char* server, const char* queue, TAVO_ENUMQUEUEJOB_PROC proc, void* user) {
  SessionUse s(server);
  if (!s) return kComm;
  char body[16];
  CopyName(body, queue);
  // The list is a stream read by its own framing, whatever size the
  // header announces.
  DWORD announced = 0;
  DWORD e = Request(*s, tvapi::QINFO, kDll, body, sizeof body, &announced);
  if (e != 0) return e;
  bool stopped = false;
  std::vector<BYTE> item;
  for (;;) {
    DWORD seq = 0, size = 0;
    if ((e = ReceiveData(*s, &seq, 4)) != 0) return e;
    if (seq == 0) return 0;
    if ((e = ReceiveData(*s, &size, 4)) != 0) return e;
    // Checked before the buffer grows. The entry's bytes stay unread, so the place in the stream
    // is lost and the session is marked broken.
    if (size > kMaxItem) {
      s->broken = true;
      return kComm;
    }
    // The buffer only grows, so the span below is made with size: after an entry of 300 bytes, one
    // of 120 must not be unpacked with the 180 old bytes behind it.
    if (item.size() < size) item.resize(size);
    if ((e = ReceiveData(*s, item.data(), size)) != 0) return e;
    common::TAV_QUEUEJOB_INFO info;
    // The entry's bytes have already been received, so passing over it leaves the stream at the
    // next sequence word.
    if (!common::UnpackQueueJobInfo(&info, std::span<const BYTE>(item.data(), size))) {
      DebugLog("queued job %u of the list does not fit its record; passed over", seq);
      continue;
    }
    // Entries after a stop are still received, so that no rest of the list is left on the session
    // for the next exchange.
    if (stopped || proc == nullptr) continue;
    TAV_QUEUEJOB_INFO out;
    std::memcpy(&out, &info, sizeof out);
    // The callback gets a local of this pass and must copy whatever it wants to keep.
    if (proc(&out, user) != 0) stopped = true;
  }
}

DWORD MoveQueueJob(const char* server, LONG job_no, LONG position, const char* queue, const char* destination) {
  common::TvapiQueueJobMoveRequest req{};
  if (!PutName(req.QueueName, queue) || !PutName(req.DestQueueName, destination)) return kParam;
  SessionUse s(server);
  if (!s) return kComm;
  req.JobNo = static_cast<DWORD>(job_no);
  // The cast keeps the bit pattern: a position of -1 is sent as 0xFFFFFFFF.
  req.Position = static_cast<DWORD>(position);
  return Request(*s, tvapi::QJOBMOVE, kDll, &req, sizeof req, nullptr);
}

// Names may be null with a count above 0 only when mode is not 0; the count is then sent with no
// names after it.
DWORD FreeExclusive(const char* server, DWORD mode, const char (*names)[33], DWORD count) {
  if (count > 0 && mode == 0 && names == nullptr) return kParam;
  // The 64-bit factor keeps the product from wrapping: 130150525 names would come to only 29 bytes
  // in 32 bits.
  if (count > 0 && names != nullptr && !MemoryAccessible(names, count * 33ull, false)) return kParam;
  // mode, count, then each name with its terminator.
  std::vector<BYTE> body;
  try {
    body.resize(8);
    std::memcpy(body.data(), &mode, 4);
    std::memcpy(body.data() + 4, &count, 4);
    for (DWORD i = 0; names != nullptr && i < count; ++i) {
      // A name that fills all 33 bytes without a terminator is cut at 32. "ABC" adds 4 bytes, so a
      // body with that one name is 12 bytes long.
      std::size_t n = strnlen(names[i], 32);
      body.insert(body.end(), names[i], names[i] + n);
      body.push_back(0);
    }
  } catch (const std::bad_alloc&) {
    // The body is built before a session is taken, so running out of memory here has sent nothing.
    return kNoMemory;
  }
  SessionUse s(server);
  if (!s) return kComm;
  return Request(*s, tvapi::FREEEXCLUSIVE, kDll, body.data(), static_cast<DWORD>(body.size()), nullptr);
}

// ---- calendars -----------------------------------------------------------------

DWORD SendCalendar(const char* server, const CALENDARINFO* calendar, const CALENDARHOLIDAY* holidays, DWORD* number,
                   bool update) {
  if (calendar == nullptr || !MemoryAccessible(calendar, sizeof *calendar, false)) return kParam;
  // Adding needs number 0 and updating a nonzero one. Both go out as ADDCALENDAR and the update
  // flag is not sent, so the number in the body is what tells them apart.
  if (update ? calendar->dwCalendarNo == 0 : calendar->dwCalendarNo != 0) return kParam;
  const DWORD count = calendar->wHolidayCount;
  if (count > 0 && (holidays == nullptr || !MemoryAccessible(holidays, count * sizeof *holidays, false))) return kParam;
  std::vector<BYTE> body(sizeof *calendar + count * sizeof(CALENDARHOLIDAY));
  std::memcpy(body.data(), calendar, sizeof *calendar);
  if (count > 0) std::memcpy(body.data() + sizeof *calendar, holidays, count * sizeof *holidays);
  SessionUse s(server);
  if (!s) return kComm;
  DWORD given = 0;
  DWORD e = RequestFixedReply(*s, tvapi::ADDCALENDAR, kDll, body.data(), static_cast<DWORD>(body.size()), &given, 4);
  // The caller's number is written only on success and keeps its old value otherwise.
  if (e == 0 && number != nullptr) *number = given;
  return e;
}

// The reply is a count, then for each calendar its header directly followed by wHolidayCount
// holidays, so each header must be read before the size of the next read is known.
DWORD EnumCalendars(const char* server, DWORD number, TAVO_ENUMCALENDAR_PROC proc, void* user) {
  SessionUse s(server);
  if (!s) return kComm;
  DWORD announced = 0;  // the list is read by its count
  DWORD e = Request(*s, tvapi::ENUMCALENDAR, kDll, &number, 4, &announced);
  if (e != 0) return e;
  DWORD count = 0;
  if ((e = ReceiveData(*s, &count, 4)) != 0) return e;
  bool stopped = false;
  std::vector<CALENDARHOLIDAY> holidays;
  for (DWORD i = 0; i < count; ++i) {
    CALENDARINFO header{};
    if ((e = ReceiveData(*s, &header, sizeof header)) != 0) return e;
    if (holidays.size() < header.wHolidayCount) {
      // The work buffer only grows; a failing allocation is tried again.
      for (;;) {
        try {
          holidays.resize(header.wHolidayCount);
          break;
        } catch (const std::bad_alloc&) {
          ::usleep(100 * 1000);
        }
      }
    }
    if (header.wHolidayCount > 0 &&
        (e = ReceiveData(*s, holidays.data(), header.wHolidayCount * sizeof(CALENDARHOLIDAY))) != 0)
      return e;
    // The callback must go by wHolidayCount, not by the pointer: after a calendar with 10
    // holidays, one with 2 still has old entries at indexes 2 to 9, and one with none gets a
    // non-null pointer.
    if (!stopped && proc != nullptr && proc(&header, holidays.empty() ? nullptr : holidays.data(), user) != 0)
      stopped = true;
  }
  return 0;
}

}  // namespace

extern "C" {

TAVO_DWORD TavoGetQueJobDetails(const char* server, TAVO_LONG job_no, const char* queue, TV_QUEUE_JOB_RECORD* record) {
  return Guarded([&] { return QueueJobDetails(server, job_no, queue, record); });
}

TAVO_DWORD TavoEnumQueueJob(const char* server, const char* queue, TAVO_ENUMQUEUEJOB_PROC proc, void* user) {
  return Guarded([&] { return EnumQueueJobs(server, queue, proc, user); });
}

TAVO_DWORD TavoMoveQueueJob(const char* server, TAVO_LONG job_no, TAVO_LONG position, const char* queue,
                            const char* destination) {
  return Guarded([&] { return MoveQueueJob(server, job_no, position, queue, destination); });
}

TAVO_DWORD TavoFreeExclusive(const char* server, TAVO_DWORD mode, const char (*names)[33], TAVO_DWORD count) {
  return Guarded([&] { return FreeExclusive(server, mode, names, count); });
}

TAVO_DWORD TavoAddCalendar(const char* server, const CALENDARINFO* calendar, const CALENDARHOLIDAY* holidays,
                           TAVO_DWORD* number) {
  return Guarded([&] { return SendCalendar(server, calendar, holidays, number, false); });
}

TAVO_DWORD TavoUpdateCalendar(const char* server, const CALENDARINFO* calendar, const CALENDARHOLIDAY* holidays,
                              TAVO_DWORD* number) {
  return Guarded([&] { return SendCalendar(server, calendar, holidays, number, true); });
}

// A number of 0 is not refused here, unlike in an update; it goes to the server as given.
TAVO_DWORD TavoDeleteCalendar(const char* server, TAVO_DWORD number) {
  return Guarded([&]() -> DWORD {
    SessionUse s(server);
    if (!s) return kComm;
    return Request(*s, tvapi::DELCALENDAR, kDll, &number, 4, nullptr);
  });
}

TAVO_DWORD TavoEnumCalendar(const char* server, TAVO_DWORD number, TAVO_ENUMCALENDAR_PROC proc, void* user) {
  return Guarded([&] { return EnumCalendars(server, number, proc, user); });
}

}  // extern "C"
