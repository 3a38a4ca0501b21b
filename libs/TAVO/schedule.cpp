// Exports of the schedule, event-start and schedule-service settings
// families: each one request on an API session, which the operation
// service passes on to its schedule service.
#include <cstring>
#include <vector>

#include "libs/TAVO/exports.h"
#include "libs/TAVO/internal.h"
#include "libs/TAVO/tavo.h"
#include "libs/common/records/api_headers.h"

using namespace tavo;

namespace {

namespace tvapi = common::tvapi;
constexpr DWORD kMode = common::kTvapiModeDll;
// Answer for arguments that fail a check, and for a request whose pieces exceed the data buffer
// size.
constexpr DWORD kParam = 0x60000000;
// Answer when no session could be entered or the reply does not fit what was asked for.
constexpr DWORD kComm = 0x60000002;
// The schedule service's "nothing registered".
constexpr DWORD kNothingFound = 0x62000002;

constexpr DWORD kJob = sizeof(TAV_SCHEDULE_JOB);

// One stretch of request data, borrowed from the caller for the length of the call. The pointer
// may be null when size is 0, because SendPieces skips such a piece.
struct Piece {
  const void* data;
  std::size_t size;
};

// The header with the total size, then each piece as one send.
DWORD SendPieces(Session& s, DWORD id, std::initializer_list<Piece> pieces) {
  // The header announces the total before any data leaves, so the sizes are summed first, and the
  // limit is tested on the wide sum before it is narrowed to a DWORD.
  std::size_t total = 0;
  for (const Piece& p : pieces) total += p.size;
  if (total > common::kTvapiDataBufferSize) return kParam;
  // This only queues the header in the session; it goes out together with the first piece that is
  // not empty.
  DWORD e = SendRequestHeader(s, id, static_cast<DWORD>(total), kMode);
  for (const Piece& p : pieces)
    if (e == 0 && p.size != 0) e = SendData(s, p.data, p.size);
  return e;
}

// A registration: the pieces out, the u32 entry number back.
DWORD Register(const char* server, DWORD id, std::initializer_list<Piece> pieces, DWORD* no) {
  // A false SessionUse means that no session could be had for this server, so nothing has been
  // sent.
  SessionUse s(server);
  if (!s) return kComm;
  DWORD e = SendPieces(*s, id, pieces);
  if (e != 0) return e;
  DWORD announced = 0;
  if ((e = ReceiveResponseHeader(*s, &announced)) != 0) return e;
  // A reply under four bytes cannot hold the entry number. Marking the session broken keeps
  // EnterSession from handing it out again with the reply half read.
  if (announced < 4) {
    s->broken = true;
    return kComm;
  }
  DWORD v = 0;
  if ((e = ReceiveData(*s, &v, 4)) != 0) return e;
  // Bytes announced beyond the entry number must not be taken for the start of the next response:
  // 12 announced leaves 8 for FinishReply to deal with.
  FinishReply(*s, announced - 4);
  // The caller's number is written on success alone, and a null pointer means it is not wanted.
  if (no != nullptr) *no = v;
  return 0;
}

// A request with a fixed reply of `want` bytes (0: none).
DWORD Simple(const char* server, DWORD id, const void* data, DWORD size, void* out = nullptr, DWORD want = 0) {
  // With want 0 the null reply pointer makes Request dispose of any data the server sends anyway.
  // Otherwise RequestFixedReply insists on at least want bytes and drops the rest.
  SessionUse s(server);
  if (!s) return kComm;
  if (want == 0) return Request(*s, id, kMode, data, size, nullptr);
  return RequestFixedReply(*s, id, kMode, data, size, out, want);
}

// Reads an entry list: the count, then for each entry its head and the
// body whose size body_size computes from the head; deliver gets each
// until it asks to stop. Never reads past the announced size.
template <class Head, class SizeFn, class Deliver>
DWORD EnumEntries(const char* server, DWORD id, DWORD no, SizeFn body_size, Deliver deliver) {
  // The whole list is read on one session, and deliver runs while that session is still in use,
  // between two receives.
  SessionUse s(server);
  if (!s) return kComm;
  DWORD left = 0;
  // The four bytes of no are the whole request: an entry number for the entry lists, a date for
  // the day list. The announced reply size lands in left, the budget for all reads below.
  DWORD e = Request(*s, id, kMode, &no, 4, &left);
  if (e == kNothingFound) return 0;  // an empty list
  if (e != 0) return e;
  // Each read is charged to left before it happens. With 10 bytes left, a 16-byte head breaks the
  // session instead of waiting for bytes the server did not announce.
  auto take = [&](void* out, std::size_t n) -> DWORD {
    if (n > left) {
      s->broken = true;
      return kComm;
    }
    left -= static_cast<DWORD>(n);
    return ReceiveData(*s, out, n) == 0 ? 0 : kComm;
  };
  DWORD count = 0;
  if ((e = take(&count, 4)) != 0) return e;
  std::vector<unsigned char> body;
  bool stopped = false;
  for (DWORD k = 0; k < count; ++k) {
    Head head{};
    if ((e = take(&head, sizeof head)) != 0) return e;
    // The size comes from counts in the received head, so body_size must follow the same layout as
    // the sender.
    std::size_t n = body_size(head);
    // Tested before the buffer is made, so counts that do not fit the reply cannot cause a large
    // allocation.
    if (n > left) {
      s->broken = true;
      return kComm;
    }
    // Room for the largest job blocks even when the body is short.
    body.assign(n + 2 * kJob, 0);
    if ((e = take(body.data(), n)) != 0) return e;
    // After deliver asks to stop, the remaining entries are still read but no longer delivered,
    // which keeps the stream in step. The body is overwritten by the next entry, so pointers into
    // it are good only during the call.
    if (!stopped && deliver(&head, body.data(), n) != 0) stopped = true;
  }
  FinishReply(*s, left);
  return 0;
}

// Serves both TavoAddSchedule and TavoUpdateSchedule. The head says what follows it, so each
// optional section is checked against the head before a session is entered.
DWORD AddSchedule(const char* server, const TAV_SCHEDULE_ENTRY* head, const TAV_SCHEDULE_JOB* job,
                  const TAV_SCHEDULE_POINT* points, const TAVO_DWORD* calendars, const char* names,
                  const TAV_SCHEDULE_JOB* second, TAVO_DWORD* no) {
  if (head == nullptr || job == nullptr) return kParam;
  // The flag in dwNotice decides, not the pointer: a second job passed without the flag is not
  // sent.
  const bool two = (head->dwNotice & TAV_SCHEDULE_SECOND_JOB) != 0;
  // A section may be null when its count is 0; a count above 0 with a null pointer is refused.
  if ((two && second == nullptr) || (head->wPointCount != 0 && points == nullptr) ||
      (head->wCalendarCount != 0 && calendars == nullptr) || (head->wNameCount != 0 && names == nullptr))
    return kParam;
  // The order of the pieces is the wire layout, and TavoEnumSchedule takes entries apart in the
  // same order, so the two must change together. Calendars take 4 bytes and names 33: one calendar
  // and three names add 4 + 99 = 103 bytes.
  return Register(server, tvapi::ADDSCHEDULE,
                  {{head, sizeof *head},
                   {job, kJob},
                   {second, two ? kJob : 0},
                   {points, sizeof(TAV_SCHEDULE_POINT) * head->wPointCount},
                   {calendars, 4u * head->wCalendarCount},
                   {names, 33u * head->wNameCount}},
                  no);
}

// Same scheme as AddSchedule with one job and two lists. Events take 5 bytes and names 33, so four
// events and two names put 20 + 66 = 86 bytes after the job.
DWORD AddSchevent(const char* server, const TAV_SCHEVENT_ENTRY* head, const TAV_SCHEDULE_JOB* job, const char* events,
                  const char* names, TAVO_DWORD* no) {
  if (head == nullptr || job == nullptr || (head->wEventCount != 0 && events == nullptr) ||
      (head->wNameCount != 0 && names == nullptr))
    return kParam;
  return Register(
      server, tvapi::ADDSCHEVENT,
      {{head, sizeof *head}, {job, kJob}, {events, 5u * head->wEventCount}, {names, 33u * head->wNameCount}}, no);
}

// The 16 bytes that name one planned run.
struct RunKey {
  // Four DWORDs leave no padding, and the struct is copied to the wire as it stands, so the field
  // order is part of the request format.
  DWORD entry, schedule, date, time;
};

}  // namespace

extern "C" {

TAVO_DWORD TavoAddSchedule(const char* server, const TAV_SCHEDULE_ENTRY* head, const TAV_SCHEDULE_JOB* job,
                           const TAV_SCHEDULE_POINT* points, const TAVO_DWORD* calendars, const char* names,
                           const TAV_SCHEDULE_JOB* second_job, TAVO_DWORD* entry_no) {
  return Guarded([&] { return AddSchedule(server, head, job, points, calendars, names, second_job, entry_no); });
}

// Sends the same ADDSCHEDULE request as TavoAddSchedule; what sets the two apart is the head the
// caller fills in.
TAVO_DWORD TavoUpdateSchedule(const char* server, const TAV_SCHEDULE_ENTRY* head, const TAV_SCHEDULE_JOB* job,
                              const TAV_SCHEDULE_POINT* points, const TAVO_DWORD* calendars, const char* names,
                              const TAV_SCHEDULE_JOB* second_job, TAVO_DWORD* entry_no) {
  return Guarded([&] { return AddSchedule(server, head, job, points, calendars, names, second_job, entry_no); });
}

TAVO_DWORD TavoDeleteSchedule(const char* server, TAVO_DWORD entry_no) {
  return Guarded([&] { return Simple(server, tvapi::DELSCHEDULE, &entry_no, 4); });
}

// With no data to push it out, the header waits in the session until the receive of the response
// flushes it.
TAVO_DWORD TavoClearSchedule(const char* server) {
  return Guarded([&] { return Simple(server, tvapi::CLEARSCHEDULE, nullptr, 0); });
}

TAVO_DWORD TavoEnumSchedule(const char* server, TAVO_DWORD entry_no, TAVO_ENUMSCHEDULE_PROC proc, void* user) {
  return Guarded([&] {
    // Must add up the same sections that AddSchedule sends after the head; a wrong sum would shift
    // every later entry in the reply.
    auto size = [](const TAV_SCHEDULE_ENTRY& h) {
      return kJob * ((h.dwNotice & TAV_SCHEDULE_SECOND_JOB) ? 2 : 1) + sizeof(TAV_SCHEDULE_POINT) * h.wPointCount +
             4u * h.wCalendarCount + 33u * h.wNameCount;
    };
    return EnumEntries<TAV_SCHEDULE_ENTRY>(
        server, tvapi::ENUMSCHEDULE, entry_no, size, [&](TAV_SCHEDULE_ENTRY* h, unsigned char* b, std::size_t) -> LONG {
          // Without a callback the list is still read to its end, so the call reports whether the
          // request worked.
          if (proc == nullptr) return 0;
          const bool two = (h->dwNotice & TAV_SCHEDULE_SECOND_JOB) != 0;
          auto* job = reinterpret_cast<TAV_SCHEDULE_JOB*>(b);
          auto* second = two ? reinterpret_cast<TAV_SCHEDULE_JOB*>(b + kJob) : nullptr;
          // The points start after one job block or two, depending on the flag; calendars and
          // names then follow without gaps.
          unsigned char* points = b + kJob * (two ? 2 : 1);
          unsigned char* calendars = points + sizeof(TAV_SCHEDULE_POINT) * h->wPointCount;
          unsigned char* names = calendars + 4u * h->wCalendarCount;
          // Calendars, names and the second job are passed as null when the entry has none, while
          // the points pointer is set even for a count of 0. A nonzero result from proc ends the
          // delivery.
          return proc(h, job, reinterpret_cast<TAV_SCHEDULE_POINT*>(points),
                      h->wCalendarCount ? reinterpret_cast<TAVO_DWORD*>(calendars) : nullptr,
                      h->wNameCount ? reinterpret_cast<char*>(names) : nullptr, second, user);
        });
  });
}

// Each run is a head without a body, so the size function returns 0, and the date travels where
// the other lists send an entry number.
TAVO_DWORD TavoEnumDaySchedule(const char* server, TAVO_DWORD date, TAVO_ENUMDAYSCHEDULE_PROC proc, void* user) {
  return Guarded([&] {
    return EnumEntries<TAV_DAY_RUN>(
        server, tvapi::ENUMDAYSCHEDULE, date, [](const TAV_DAY_RUN&) { return std::size_t(0); },
        [&](TAV_DAY_RUN* run, unsigned char*, std::size_t) -> LONG { return proc != nullptr ? proc(run, user) : 0; });
  });
}

TAVO_DWORD TavoChangeSchedule(const char* server, TAVO_DWORD entry_no, TAVO_DWORD schedule_no, TAVO_DWORD date,
                              TAVO_DWORD time, TAV_SCHEDULE_POINT point, TAVO_DWORD power_check) {
  return Guarded([&] {
    // Packed by hand: the run key at 0, the point at 16 and the power check at 44 make 48 bytes.
    unsigned char body[48];
    RunKey key{entry_no, schedule_no, date, time};
    std::memcpy(body, &key, 16);
    std::memcpy(body + 16, &point, 28);
    std::memcpy(body + 44, &power_check, 4);
    return Simple(server, tvapi::CHANGESCHEDULE, body, sizeof body);
  });
}

TAVO_DWORD TavoTriggerSchedule(const char* server, TAVO_DWORD entry_no, TAVO_DWORD schedule_no, TAVO_DWORD date,
                               TAVO_DWORD time, TAV_SCHEDULE_POINT point, TAVO_DWORD* state, TAVO_DWORD* start_time,
                               TAVO_DWORD* reserved) {
  return Guarded([&] {
    // The same key and point as in TavoChangeSchedule, without the trailing power check: 16 + 28 =
    // 44 bytes.
    unsigned char body[44];
    RunKey key{entry_no, schedule_no, date, time};
    std::memcpy(body, &key, 16);
    std::memcpy(body + 16, &point, 28);
    DWORD reply[3] = {};
    DWORD e = Simple(server, tvapi::TRIGGERSCHEDULE, body, sizeof body, reply, sizeof reply);
    if (e != 0) return e;
    // The outputs are filled after the whole reply has arrived, so a failed call leaves them
    // untouched; each may be null.
    if (state != nullptr) *state = reply[0];
    if (start_time != nullptr) *start_time = reply[1];
    if (reserved != nullptr) *reserved = reply[2];
    // The cast keeps the lambda's return type the same as that of the earlier return of e; a plain
    // 0 would not compile.
    return DWORD(0);
  });
}

TAVO_DWORD TavoCancelSchedule(const char* server, TAVO_DWORD entry_no, TAVO_DWORD schedule_no, TAVO_DWORD date,
                              TAVO_DWORD time) {
  return Guarded([&] {
    RunKey key{entry_no, schedule_no, date, time};
    return Simple(server, tvapi::CANCELSCHEDULE, &key, sizeof key);
  });
}

TAVO_DWORD TavoAddSchevent(const char* server, const TAV_SCHEVENT_ENTRY* head, const TAV_SCHEDULE_JOB* job,
                           const char* events, const char* names, TAVO_DWORD* entry_no) {
  return Guarded([&] { return AddSchevent(server, head, job, events, names, entry_no); });
}

TAVO_DWORD TavoUpdateSchevent(const char* server, const TAV_SCHEVENT_ENTRY* head, const TAV_SCHEDULE_JOB* job,
                              const char* events, const char* names, TAVO_DWORD* entry_no) {
  return Guarded([&] {
    // An update has to name an existing entry, so number 0 is refused before any session is
    // entered. Otherwise it sends the same request as TavoAddSchevent.
    if (head == nullptr || head->dwEntryNo == 0) return kParam;
    return AddSchevent(server, head, job, events, names, entry_no);
  });
}

TAVO_DWORD TavoDeleteSchevent(const char* server, TAVO_DWORD entry_no) {
  return Guarded([&] { return Simple(server, tvapi::DELSCHEVENT, &entry_no, 4); });
}

TAVO_DWORD TavoClearSchevent(const char* server) {
  return Guarded([&] { return Simple(server, tvapi::CLEARSCHEVENT, nullptr, 0); });
}

TAVO_DWORD TavoEnumSchevent(const char* server, TAVO_DWORD entry_no, TAVO_ENUMSCHEVENT_PROC proc, void* user) {
  return Guarded([&] {
    // Mirrors what AddSchevent sends after the head: two events and one name give kJob + 10 + 33
    // bytes.
    auto size = [](const TAV_SCHEVENT_ENTRY& h) { return kJob + 5u * h.wEventCount + 33u * h.wNameCount; };
    return EnumEntries<TAV_SCHEVENT_ENTRY>(
        server, tvapi::ENUMSCHEVENT, entry_no, size, [&](TAV_SCHEVENT_ENTRY* h, unsigned char* b, std::size_t) -> LONG {
          if (proc == nullptr) return 0;
          char* events = reinterpret_cast<char*>(b + kJob);
          char* names = events + 5u * h->wEventCount;
          // Empty lists are handed over as null. All pointers lead into the buffer of EnumEntries
          // and must be copied by a callback that wants to keep the data.
          return proc(h, reinterpret_cast<TAV_SCHEDULE_JOB*>(b), h->wEventCount ? events : nullptr,
                      h->wNameCount ? names : nullptr, user);
        });
  });
}

TAVO_DWORD TavoChangeSchevent(const char* server, TAVO_DWORD entry_no, TAVO_DWORD on) {
  return Guarded([&] {
    DWORD body[2] = {entry_no, on};
    return Simple(server, tvapi::CHANGESCHEVENT, body, sizeof body);
  });
}

TAVO_DWORD TavoTriggerSchevent(const char* server, TAVO_DWORD entry_no, TAVO_DWORD* first, TAVO_DWORD* date,
                               TAVO_DWORD* third) {
  return Guarded([&] {
    // The three words are received here first and copied out only on success, so a failure changes
    // none of the caller's variables.
    DWORD reply[3] = {};
    DWORD e = Simple(server, tvapi::TRIGGERSCHEVENT, &entry_no, 4, reply, sizeof reply);
    if (e != 0) return e;
    if (first != nullptr) *first = reply[0];
    if (date != nullptr) *date = reply[1];
    if (third != nullptr) *third = reply[2];
    return DWORD(0);
  });
}

TAVO_DWORD TavoGetPlansvcInfo(const char* server, TAV_PLANSVC_CONFIG* config) {
  return Guarded([&] {
    if (config == nullptr) return kParam;
    // The reply goes into a local copy, so the caller's structure is not left half filled when the
    // receive fails.
    TAV_PLANSVC_CONFIG c{};
    DWORD e = Simple(server, tvapi::GETPLANSVCCONFIG, nullptr, 0, &c, sizeof c);
    if (e == 0) *config = c;
    return e;
  });
}

TAVO_DWORD TavoSetPlansvcInfo(const char* server, const TAV_PLANSVC_CONFIG* config) {
  return Guarded([&] {
    if (config == nullptr) return kParam;
    // The structure is sent whole, so a caller who means to change one field should start from
    // what TavoGetPlansvcInfo returned.
    return Simple(server, tvapi::SETPLANSVCCONFIG, config, sizeof *config);
  });
}

}  // extern "C"
