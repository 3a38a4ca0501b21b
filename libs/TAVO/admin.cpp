// Exports of the job-log enumeration, the file copy, the job queue and
// machine families, the service settings and the users and rights
// families: each one request and its response on an API session.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libs/TAVO/exports.h"
#include "libs/TAVO/internal.h"
#include "libs/TAVO/tavo.h"
#include "libs/common/records/api_headers.h"
#include "libs/common/records/api_requests.h"
#include "libs/common/records/api_userinfo.h"
#include "libs/common/records/log_enum_entry.h"
#include "platform/text/text.h"

using namespace tavo;

namespace {

namespace tvapi = common::tvapi;
// The exported calls share one pattern: check the arguments, open a SessionUse on the named
// server, send a single Request and turn the reply into the caller's records, arrays or callbacks.
// The helpers at the top do the wire work, and the exports further down mostly choose the request
// id, adapt the callback and apply the capacity rules. Replies share one session stream, so list
// readers consume every entry even after the caller has had enough. A reply whose framing cannot
// be trusted marks the session broken. Calls return 0 on success or a 0x600000xx code.
constexpr DWORD kDll = common::kTvapiModeDll;
// Returned when an argument is missing, inaccessible or does not fit its request field, in nearly
// all cases before a session is opened.
constexpr DWORD kParam = 0x60000000;
// Returned when no session could be had, and when a reply's lengths contradict each other.
constexpr DWORD kComm = 0x60000002;

template <std::size_t N>
void CopyName(char (&field)[N], const char* text) {
  // The whole field is cleared first so that no stale bytes follow a short name. That matters
  // because these fields also travel inside fixed-size requests. A null text leaves the field all
  // zero.
  std::memset(field, 0, N);
  if (text != nullptr) platform::CopyCut(field, N, text);
}

DWORD ReadU32(Session& s, DWORD* v) { return ReceiveData(s, v, 4); }

// Reads a length-prefixed text into a field of width bytes (longer texts
// are cut, the rest read and dropped).
DWORD ReadText(Session& s, char* out, std::size_t width) {
  // The length word counts the bytes that follow. With width 41 and a length of 50, all 50 bytes
  // are taken off the stream, 40 are kept and out[40] becomes the terminator. The full read keeps
  // the next entry aligned.
  DWORD n = 0;
  DWORD e = ReadU32(s, &n);
  if (e != 0) return e;
  // A length above 65536 is treated as a lost position in the stream, not as a long text. The
  // session is marked broken because the start of the next entry can no longer be found.
  if (n > 0x10000) {
    s.broken = true;
    return kComm;
  }
  std::string t(n, '\0');
  if ((e = ReceiveData(s, t.data(), n)) != 0) return e;
  // The sent bytes may include a terminator or padding, so the text ends at the first NUL if there
  // is one. The later min leaves room for the terminator, which requires width to be at least 1.
  std::size_t len = strnlen(t.data(), t.size());
  len = std::min(len, width - 1);
  std::memcpy(out, t.data(), len);
  out[len] = '\0';
  return 0;
}

// ---- ENUMLOG ---------------------------------------------------------------

template <std::size_t N>
void CopyField(char (&to)[N], const char (&from)[N]) {
  // N is deduced from both arrays, so a wire field and a record field of different sizes fail to
  // compile instead of being cut or overrun.
  std::memcpy(to, from, N);
}

// Decodes one entry into the list record: wSize set, every other field the
// entry's (0 where the entry does not carry it).
void Unpack(const std::vector<unsigned char>& b, bool long_form, LOGENUMINFO* out) {
  const common::LogEnumEntry e = common::DecodeLogEnumEntry(b, long_form);
  // The caller reuses one record for the whole list, so clearing it here keeps values of the
  // previous entry from showing through.
  std::memset(out, 0, sizeof *out);
  out->wSize = TAVO_LOGENUMINFO_SIZE;
  out->wJobType = e.JobFlags;
  out->wHasChildren = e.HasChildren ? 1 : 0;
  out->bNoParent = e.NoParent ? 1 : 0;
  out->wBoxNo = e.BoxNo;
  out->wJobNetRevision = e.JobNetRevision;
  out->dwJobNo = e.JobNo;
  // The exit code is carried unsigned in the entry and becomes signed here, so 0xFFFFFFFF reads as
  // -1.
  out->lExitCode = static_cast<TAVO_LONG>(e.ExitCode);
  out->dwStatus = e.Status;
  out->dwPriority = e.Priority;
  out->dwMinWorkingSet = e.MinWorkingSet;
  out->dwMaxWorkingSet = e.MaxWorkingSet;
  out->dwUserTime = e.UserTime;
  out->dwKernelTime = e.KernelTime;
  out->dwTotalTime = e.TotalTime;
  out->dwKernelPercent = e.KernelPercent;
  out->dwUserPercent = e.UserPercent;
  out->dwRepeatInterval = e.RepeatInterval;
  out->dwRepeatLimit = e.RepeatLimit;
  out->dwRepeatCount = e.RepeatCount;
  out->dwRepeatEndTime = e.RepeatEndTime;
  out->dwStartTime = e.StartTime;
  out->dwEndTime = e.EndTime;
  out->dwElapsedTime = e.ElapsedTime;
  out->dwEarlierJobNo = e.EarlierJobNo;
  out->dwTimeLimit = e.TimeLimit;
  out->wStartMethod = e.StartMethod;
  out->dwConditionCode = e.ConditionCode;
  // These three copies take their size from the destination, so the decoded entry's fields must be
  // at least as large. Unlike CopyField, nothing checks that at compile time.
  std::memcpy(out->bConditionText1, e.ConditionText1, sizeof out->bConditionText1);
  std::memcpy(out->bConditionText2, e.ConditionText2, sizeof out->bConditionText2);
  std::memcpy(out->wWords1420, e.Record1420, sizeof out->wWords1420);
  CopyField(out->szEventId, e.EventId);
  CopyField(out->szUserName, e.UserName);
  CopyField(out->szSubmitMachine, e.SubmitMachine);
  CopyField(out->szQueueName, e.QueueName);
  CopyField(out->szExecMachine, e.ExecMachine);
  CopyField(out->szBusinessName, e.BusinessName);
  CopyField(out->szCommand, e.Command);
  CopyField(out->szWorkFolder, e.WorkFolder);
  CopyField(out->szOutputFile, e.OutputFile);
  CopyField(out->szParameters, e.Parameters);
}

// Once the server has answered, *count (when given) starts at 0 and, with
// count_each, counts every record as it arrives: a list that breaks off
// leaves the records received so far, never the caller's capacity.
DWORD EnumLogCall(const char* server, const common::TvapiEnumLogRequest& body, DWORD* count, bool count_each,
                  const std::function<LONG(LOGENUMINFO*)>& deliver) {
  SessionUse s(server);
  if (!s) return kComm;
  DWORD announced = 0;
  // The body holds the caller's capacity by now, which is why *count may be overwritten once this
  // succeeds. If the request itself fails, *count keeps the value the caller put there.
  DWORD e = Request(*s, tvapi::ENUMLOG, common::kTvapiModeApi, &body, sizeof body, &announced);
  if (e != 0) return e;
  if (count != nullptr) *count = 0;
  DWORD received = 0;
  bool stopped = false;
  std::vector<unsigned char> buf;
  LOGENUMINFO rec;
  // Each record is a 4-byte sequence word, a 2-byte length and the rest of the entry. A sequence
  // word of 0 ends the list, and its value is otherwise not used.
  for (;;) {
    DWORD seq = 0;
    if ((e = ReadU32(*s, &seq)) != 0) return e;
    if (seq == 0) break;
    WORD length = 0;
    if ((e = ReceiveData(*s, &length, 2)) != 0) return e;
    // The length includes its own two bytes, so anything below 2 is impossible. Letting it through
    // would make length - 2 wrap to a huge read.
    if (length < 2) {
      s->broken = true;
      return kComm;
    }
    buf.assign(length, 0);
    // The decoder gets the entry with its length word in front, so the two bytes already read are
    // put back. For a length of 100, 98 more bytes are then read behind them.
    std::memcpy(buf.data(), &length, 2);
    if ((e = ReceiveData(*s, buf.data() + 2, length - 2u)) != 0) return e;
    Unpack(buf, body.Kind != 0, &rec);
    // A nonzero return from deliver only ends the deliveries. Reading goes on to the closing 0 so
    // that the session is left at the end of the reply and can serve another request.
    if (!stopped && deliver(&rec) != 0) stopped = true;
    ++received;
    // This runs after deliver, so during the third callback *count is still 2. Records read after
    // a stop are counted as well.
    if (count != nullptr && count_each) *count = received;
  }
  return 0;
}

// Serves both array forms. With a null array the records are only counted. With an array, at most
// *count of them are stored, and *count then receives the number stored. If the list breaks off
// after the server has answered, *count is left at 0, even though some array elements may already
// be filled.
DWORD EnumLogArray(const char* server, LONG key, LONG bound, DWORD selector, LOGENUMINFO* array, DWORD* count) {
  if (count == nullptr || !MemoryAccessible(count, 4, true)) return kParam;
  // The capacity has to be saved here because EnumLogCall sets *count to 0 before the first record
  // is delivered.
  DWORD capacity = *count;
  // The values follow the order TavoEnumLog3 uses: key, bound, capacity, date, selector,
  // direction, key kind. The array forms therefore fix date at 0, direction at 1 and key kind at
  // 0.
  common::TvapiEnumLogRequest body{static_cast<DWORD>(key), static_cast<DWORD>(bound), capacity, 0, selector, 1, 0};
  DWORD stored = 0;
  DWORD e = EnumLogCall(server, body, count, false, [&](LOGENUMINFO* r) -> LONG {
    if (array == nullptr) {
      ++stored;
      return 0;
    }
    // An array of no capacity takes nothing, whatever the server sends.
    if (stored >= capacity) return 0x6000000d;
    array[stored++] = *r;
    return 0;
  });
  if (e == 0) *count = stored;
  return e;
}

// ---- queues and machines ------------------------------------------------------------

struct WireQueue {
  // These structs are copied to and from the stream byte for byte, so field order and widths are
  // the protocol. The size adds up as 4 + 16 + 15 * 4 = 80, and the assertion below catches a
  // change in the total but not a swap of fields.
  WORD Size, MachineCount;
  char Name[16];
  DWORD Values[15];
};
static_assert(sizeof(WireQueue) == 80);

struct WireMachine {
  // The wire name field is 36 bytes wide, yet the code in this document moves only 15 characters
  // of it in either direction. The total is 36 + 3 * 4 = 48.
  char Name[36];
  DWORD MaxJob, Running, State;
};
static_assert(sizeof(WireMachine) == 48);

void ToEnumInfo(const WireQueue& w, TAV_JOBQUEUE_ENUMINFO* out) {
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->szQueueName, w.Name, 16);
  // The wire name may fill all 16 bytes, so the last one is forced to 0 and 15 characters remain.
  out->szQueueName[15] = 0;
  // One copy fills 60 bytes starting at dwType. It relies on the record holding 15 consecutive
  // 4-byte fields there in wire order, so inserting or reordering fields in that stretch would
  // shift every later value.
  std::memcpy(&out->dwType, w.Values, sizeof w.Values);
  out->dwMachineCount = w.MachineCount;
}

// The queue list; deliver gets each queue in order.
DWORD EnumQueues(const char* server, DWORD flag, const std::function<void(const TAV_JOBQUEUE_ENUMINFO&)>& deliver) {
  SessionUse s(server);
  if (!s) return kComm;
  DWORD announced = 0;
  DWORD e = Request(*s, tvapi::ENUMJOBQUEUE, kDll, &flag, 4, &announced);
  if (e != 0) return e;
  DWORD count = 0;
  // A reply shorter than 4 bytes has no room for the count, so nothing is read and e is still 0.
  // That is how the branch tells a malformed reply, which breaks the session, from a failed read,
  // whose own code is returned.
  if (announced < 4 || (e = ReadU32(*s, &count)) != 0) {
    if (e == 0) s->broken = true;
    return e != 0 ? e : kComm;
  }
  // The count must account for the reply exactly: 3 queues need 3 * 80 + 4 = 244 bytes. The
  // product is taken in 64 bits because a count of 0x10000000 would wrap to 0 in 32 bits and
  // wrongly match a reply of 4 bytes.
  if (static_cast<std::uint64_t>(count) * 80 + 4 != announced) {
    s->broken = true;
    return kComm;
  }
  for (DWORD i = 0; i < count; ++i) {
    WireQueue w;
    if ((e = ReceiveData(*s, &w, sizeof w)) != 0) return e;
    TAV_JOBQUEUE_ENUMINFO info;
    ToEnumInfo(w, &info);
    // deliver has no way to stop the loop. Callers that want to stop keep their own flag and
    // ignore the remaining queues.
    deliver(info);
  }
  return 0;
}

// Collects the machine names belonging to one queue. The queue name goes out in a 16-byte field
// and the answer is a count followed by 17-byte names. Names are appended as they arrive, so after
// a failed read the vector may hold a partial list and callers should use it only on a return of
// 0.
DWORD RelMachines(const char* server, const char* queue, std::vector<std::string>* names) {
  char body[16];
  if (!PutName(body, queue)) return kParam;
  SessionUse s(server);
  if (!s) return kComm;
  DWORD announced = 0;
  DWORD e = Request(*s, tvapi::ENUMRELMACHINE, kDll, body, sizeof body, &announced);
  if (e != 0) return e;
  DWORD count = 0;
  // The same exact-length test as for queues, with 17-byte entries: 2 machines make 38 bytes.
  if (announced < 4 || (e = ReadU32(*s, &count)) != 0 || static_cast<std::uint64_t>(count) * 17 + 4 != announced) {
    if (e == 0) s->broken = true;
    return e != 0 ? e : kComm;
  }
  for (DWORD i = 0; i < count; ++i) {
    char n[17];
    if ((e = ReceiveData(*s, n, sizeof n)) != 0) return e;
    // The 17th byte is overwritten with the terminator whatever was sent, so a name has at most 16
    // characters.
    n[16] = 0;
    names->push_back(n);
  }
  return 0;
}

// Fills the caller's queue array and, if a machine array is given, links each queue to its
// machines by name. *count is changed only on success.
DWORD EnumQueueArray(const char* server, DWORD flag, TAV_JOBQUEUE_ENUMINFO* array, DWORD* count,
                     TAV_MACHINE_ENUMINFO* machines, DWORD machine_count) {
  if (count == nullptr || !MemoryAccessible(count, 4, true)) return kParam;
  DWORD capacity = *count;
  std::vector<TAV_JOBQUEUE_ENUMINFO> got;
  // The list is gathered completely before anything else happens. The queue session is then
  // finished when RelMachines sends its own requests, and a list that breaks off leaves the
  // caller's array untouched.
  DWORD e = EnumQueues(server, flag, [&](const TAV_JOBQUEUE_ENUMINFO& q) { got.push_back(q); });
  if (e != 0) return e;
  if (array == nullptr) {
    *count = static_cast<DWORD>(got.size());
    return 0;
  }
  // A capacity of 0 means no limit here, so the caller's array must have room for the whole list.
  // With capacity 5 and 8 queues, 5 are stored and *count becomes 5. The log arrays treat 0
  // differently and store nothing.
  DWORD n = capacity == 0 ? static_cast<DWORD>(got.size()) : std::min<DWORD>(capacity, static_cast<DWORD>(got.size()));
  for (DWORD i = 0; i < n; ++i) {
    array[i] = got[i];
    if (machines == nullptr || got[i].dwMachineCount == 0) continue;
    // One pointer slot per machine the queue reports, zeroed so that a name without a match stays
    // null. The block is handed to the caller through ppMachines and is not freed here. It comes
    // from calloc, so it is released with free.
    auto** list =
        static_cast<TAV_MACHINE_ENUMINFO**>(std::calloc(got[i].dwMachineCount, sizeof(TAV_MACHINE_ENUMINFO*)));
    if (list == nullptr) continue;
    array[i].ppMachines = list;
    std::vector<std::string> names;
    // A failure to get the names does not fail the call. The queue keeps its pointer list with
    // every slot null, so readers of ppMachines must test each slot.
    if (RelMachines(server, got[i].szQueueName, &names) != 0) continue;
    // The names come from a later request than dwMachineCount and may have grown in number, so the
    // loop is bounded by the allocated slots too.
    for (std::size_t k = 0; k < names.size() && k < got[i].dwMachineCount; ++k)
      for (DWORD m = 0; m < machine_count; ++m)
        if (platform::EqualsNoCase(machines[m].szMachineName, names[k])) {
          // The slot points into the caller's own machine array and is not a copy. That array must
          // stay in place as long as the queue records are used.
          list[k] = &machines[m];
          break;
        }
  }
  *count = n;
  return 0;
}

DWORD EnumMachines(const char* server, const std::function<void(const TAV_MACHINE_ENUMINFO&)>& deliver) {
  SessionUse s(server);
  if (!s) return kComm;
  DWORD announced = 0;
  DWORD e = Request(*s, tvapi::ENUMMACHINE, kDll, nullptr, 0, &announced);
  if (e != 0) return e;
  DWORD count = 0;
  // Same framing rule with 48-byte entries: 2 machines make 100 bytes.
  if (announced < 4 || (e = ReadU32(*s, &count)) != 0 || static_cast<std::uint64_t>(count) * 48 + 4 != announced) {
    if (e == 0) s->broken = true;
    return e != 0 ? e : kComm;
  }
  for (DWORD i = 0; i < count; ++i) {
    WireMachine w;
    if ((e = ReceiveData(*s, &w, sizeof w)) != 0) return e;
    TAV_MACHINE_ENUMINFO m{};
    // Only 15 characters are taken from the 36-byte wire field, and the record was zeroed just
    // above, so the rest of the name field stays 0.
    std::memcpy(m.szMachineName, w.Name, 15);
    m.lMaxJob = static_cast<LONG>(w.MaxJob);
    m.dwRunningJob = w.Running;
    m.dwServiceState = w.State;
    deliver(m);
  }
  return 0;
}

// Shared by adding and updating a machine, which differ only in the request id. Only the name and
// the job limit are sent; the running count and state stay 0.
DWORD SendMachine(const char* server, DWORD id, const tagTAV_MACHINEINFO* rec) {
  if (rec == nullptr || !MemoryAccessible(rec, sizeof *rec, false)) return kParam;
  SessionUse s(server);
  if (!s) return kComm;
  WireMachine w{};
  std::memcpy(w.Name, rec->szMachineName, 15);
  w.MaxJob = static_cast<DWORD>(rec->lMaxJob);
  return Request(*s, id, kDll, &w, sizeof w, nullptr);
}

DWORD SendQueue(const char* server, DWORD id, const tagTAV_JOBQUEUEINFO* rec) {
  if (rec == nullptr || !MemoryAccessible(rec, sizeof *rec, false)) return kParam;
  // Checked before the body is sized, so the machine count fits the 16-bit wire field and the
  // request is at most 80 + 17 * 200 = 3480 bytes.
  if (rec->dwMachineCount > 200) return kParam;
  SessionUse s(server);
  if (!s) return kComm;
  // The fixed 80-byte queue record is followed directly by the 17-byte machine names: 3 machines
  // give 131 bytes.
  std::vector<unsigned char> body(80 + 17 * rec->dwMachineCount, 0);
  WireQueue w{};
  w.Size = 80;
  w.MachineCount = static_cast<WORD>(rec->dwMachineCount);
  std::memcpy(w.Name, rec->szQueueName, 15);
  // The indices are positions in the same 15-word block that ToEnumInfo reads back from dwType
  // onward. Words not set here go out as 0.
  w.Values[0] = rec->dwType;
  w.Values[1] = rec->dwCondition;
  w.Values[2] = static_cast<DWORD>(rec->lMaxRunning);
  w.Values[8] = rec->dwPriority;
  w.Values[9] = rec->dwRetryCount;
  w.Values[10] = rec->dwRetryInterval;
  std::memcpy(body.data(), &w, sizeof w);
  // The names are copied as one block, which requires szMachineNames to be laid out as consecutive
  // 17-byte slots.
  std::memcpy(body.data() + 80, rec->szMachineNames, 17 * rec->dwMachineCount);
  return Request(*s, id, kDll, body.data(), static_cast<DWORD>(body.size()), nullptr);
}

// Shared by the two delete calls. The name is checked and packed first, so one that PutName
// refuses never opens a session.
DWORD SendName(const char* server, DWORD id, const char* name) {
  char body[16];
  if (name == nullptr || !PutName(body, name)) return kParam;
  SessionUse s(server);
  if (!s) return kComm;
  return Request(*s, id, kDll, body, sizeof body, nullptr);
}

// Fetches a settings record straight into the caller's memory. The type's layout is therefore the
// wire layout, and its size is the reply size asked for.
template <class T>
DWORD GetRecord(const char* server, DWORD id, T* out) {
  if (out == nullptr || !MemoryAccessible(out, sizeof *out, true)) return kParam;
  SessionUse s(server);
  if (!s) return kComm;
  return RequestFixedReply(*s, id, kDll, nullptr, 0, out, sizeof *out);
}

// Counterpart of GetRecord: the caller's record is sent as it lies in memory, padding included, so
// its layout must match the request.
template <class T>
DWORD SetRecord(const char* server, DWORD id, const T* in) {
  if (in == nullptr || !MemoryAccessible(in, sizeof *in, false)) return kParam;
  SessionUse s(server);
  if (!s) return kComm;
  return Request(*s, id, kDll, in, sizeof *in, nullptr);
}

// ---- users and rights ----------------------------------------------------------------

// GETUSERINFO with the given wanted bits; the reference server and the
// name default to the session's.
DWORD AskUserInfo(const char* server, DWORD wanted, const char* reference, const char* name, const char* queue,
                  common::tagTAV_USERDATA* answer) {
  // The request is built before the session is opened so that names that do not fit fail early.
  // The two defaults can only be filled in afterwards, because they come from the session.
  common::TvapiGetUserInfoRequest req{};
  if (!PutName(req.ServerName, reference) || !PutName(req.Name, name) || !PutName(req.QueueName, queue)) return kParam;
  SessionUse s(server);
  if (!s) return kComm;
  req.Wanted = wanted;
  // Without a reference the rights of the session's own (default) server
  // are asked, as for every rights question of a caller.
  if (reference == nullptr) CopyName(req.ServerName, s->own_server.c_str());
  if (name == nullptr) CopyName(req.Name, s->user.c_str());
  // A reply shorter than the full answer leaves the remaining fields 0, so callers see a clear
  // What bit instead of stale data. Before this point answer is untouched, so callers may read it
  // only after a return of 0.
  std::memset(answer, 0, sizeof *answer);
  DWORD announced = 0;
  DWORD e = Request(*s, tvapi::GETUSERINFO, kDll, &req, sizeof req, &announced);
  if (e != 0) return e;
  DWORD n = std::min<DWORD>(announced, common::kUserInfoAnswerSize);
  if ((e = ReceiveData(*s, answer, n)) != 0) return e;
  // At most the known answer size is read. Whatever the server announced beyond that is handed to
  // FinishReply, so a longer answer does not overrun the record.
  FinishReply(*s, announced - n);
  // The menu file text comes from the server and may fill its field, and callers go on to treat it
  // as a C string.
  answer->MenuFile[sizeof answer->MenuFile - 1] = 0;
  return 0;
}

// reference_is_target: a record without a reference server names the
// server the session is connected to.
DWORD SendUserData(const char* server, const common::tagTAV_USERDATA& rec, bool reference_is_target = false) {
  SessionUse s(server);
  if (!s) return kComm;
  // A copy is needed because the server name may be filled in, and the caller's record is const.
  common::tagTAV_USERDATA sent = rec;
  if (reference_is_target && sent.ServerName[0] == '\0') CopyName(sent.ServerName, s->target.c_str());
  return Request(*s, tvapi::SETUSERINFO, kDll, &sent, sizeof sent, nullptr);
}

// A list reply: count, then entries read by read_entry.
DWORD ReadList(Session& s, const std::function<DWORD(Session&)>& read_entry) {
  DWORD count = 0;
  DWORD e = ReadU32(s, &count);
  // The first failing read ends the loop and becomes the result. Entries read before that have
  // already reached the caller's callback.
  for (DWORD i = 0; e == 0 && i < count; ++i) e = read_entry(s);
  return e;
}

}  // namespace

extern "C" {

// The plain form is TavoEnumLog2 with selector 0.
TAVO_DWORD TavoEnumLog(const char* server, TAVO_LONG key, TAVO_LONG bound, LOGENUMINFO* array, TAVO_DWORD* count) {
  return Guarded([&] { return EnumLogArray(server, key, bound, 0, array, count); });
}

TAVO_DWORD TavoEnumLog2(const char* server, TAVO_LONG key, TAVO_LONG bound, TAVO_DWORD selector, LOGENUMINFO* array,
                        TAVO_DWORD* count) {
  return Guarded([&] { return EnumLogArray(server, key, bound, selector, array, count); });
}

TAVO_DWORD TavoEnumLog3(const char* server, TAVO_LONG key, TAVO_LONG bound, TAVO_DWORD date, TAVO_DWORD selector,
                        TAVO_DWORD direction, TAVO_DWORD key_kind, TAVO_DWORD* count, TAVO_ENUMLOG_PROC proc,
                        void* user) {
  return Guarded([&]() -> DWORD {
    if (count == nullptr || !MemoryAccessible(count, 4, true)) return kParam;
    // *count is copied into the request here, before EnumLogCall resets it and reuses it as a
    // running total. On input it is a capacity, on output the number of records received.
    common::TvapiEnumLogRequest body{
        static_cast<DWORD>(key), static_cast<DWORD>(bound), *count, date, selector, direction, key_kind};
    return EnumLogCall(server, body, count, true,
                       [&](LOGENUMINFO* r) -> LONG { return proc != nullptr ? proc(r, user) : 0; });
  });
}

TAVO_DWORD TavoCopyFile(const char* server, const char* source, const char* destination) {
  return Guarded([&]() -> DWORD {
    if (source == nullptr || destination == nullptr) return kParam;
    struct {
      char source[257];
      char destination[257];
    } body;
    // Both members are char arrays, so there is no padding and the struct can be sent as it
    // stands: 2 * 257 = 514.
    static_assert(sizeof body == 514);
    if (!PutName(body.source, source) || !PutName(body.destination, destination)) return kParam;
    SessionUse s(server);
    if (!s) return kComm;
    DWORD announced = 0;
    DWORD e = Request(*s, tvapi::COPYFILE, kDll, &body, sizeof body, &announced);
    if (e != 0) return e;
    // The caller names the file in CP932: the system spells it its own way.
    const std::string local = platform::SystemPath(destination);
    // The file is opened only after the server has accepted the request, so a refusal leaves an
    // existing destination as it was. From here on O_TRUNC has emptied it, and a later failure
    // removes it.
    int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A failed open does not return at once. The announced bytes must still be read off the
    // session, so the loop runs on without writing.
    bool failed = fd < 0;
    std::vector<char> piece(4096);
    DWORD left = announced;
    // The reply is nothing but file content, moved in pieces of up to 4096 bytes: 10000 bytes
    // arrive as 4096, 4096 and 1808. An announced length of 0 gives an empty file.
    while (left > 0) {
      DWORD n = std::min<DWORD>(left, 4096);
      // A broken transfer removes the partial file, so a destination that exists after a failure
      // is not mistaken for a full copy. The caller gets the communication code, whatever the read
      // returned.
      if ((e = ReceiveData(*s, piece.data(), n)) != 0) {
        if (fd >= 0) {
          ::close(fd);
          ::unlink(local.c_str());
        }
        return kComm;
      }
      left -= n;
      // A short write counts as a failure too. The file is closed and removed once, and the failed
      // flag keeps later pieces from touching the closed descriptor.
      if (!failed && ::write(fd, piece.data(), n) != static_cast<ssize_t>(n)) {
        ::close(fd);
        ::unlink(local.c_str());
        fd = -1;
        failed = true;
      }
    }
    // Local file trouble is reported only here, after the reply has been drained, and with a code
    // of its own.
    if (failed) return 0x60000040;
    ::close(fd);
    return 0;
  });
}

TAVO_DWORD TavoEnumJobQueue(const char* server, TAV_JOBQUEUE_ENUMINFO* array, TAVO_DWORD* count,
                            TAV_MACHINE_ENUMINFO* machines, TAVO_DWORD machine_count) {
  return Guarded([&] { return EnumQueueArray(server, 0, array, count, machines, machine_count); });
}
TAVO_DWORD TavoEnumJobQueueAll(const char* server, TAV_JOBQUEUE_ENUMINFO* array, TAVO_DWORD* count,
                               TAV_MACHINE_ENUMINFO* machines, TAVO_DWORD machine_count) {
  return Guarded([&] { return EnumQueueArray(server, 1, array, count, machines, machine_count); });
}

TAVO_DWORD TavoEnumJobQueue2(const char* server, TAVO_ENUMQUEUE_PROC proc, void* user) {
  return Guarded([&]() -> DWORD {
    bool stop = false;
    return EnumQueues(server, 1, [&](const TAV_JOBQUEUE_ENUMINFO& q) {
      // The callback takes a non-const pointer, so it gets its own copy. After it returns nonzero
      // the remaining queues are read but not passed on.
      TAV_JOBQUEUE_ENUMINFO copy = q;
      if (!stop && proc != nullptr && proc(&copy, user) != 0) stop = true;
    });
  });
}
TAVO_DWORD TavoEnumJobQueueAll2(const char* server, TAVO_ENUMQUEUE_PROC proc, void* user) {
  return Guarded([&]() -> DWORD {
    bool stop = false;
    return EnumQueues(server, 0, [&](const TAV_JOBQUEUE_ENUMINFO& q) {
      TAV_JOBQUEUE_ENUMINFO copy = q;
      if (!stop && proc != nullptr && proc(&copy, user) != 0) stop = true;
    });
  });
}

// Array form of the machine list for one queue. A null names array asks for the number only, and a
// capacity of 0 stores everything, so the array must then be large enough. *count changes only on
// success.
TAVO_DWORD TavoEnumRelMachine(const char* server, const char* queue, char (*names)[16], TAVO_DWORD* count) {
  return Guarded([&]() -> DWORD {
    if (count == nullptr || !MemoryAccessible(count, 4, true)) return kParam;
    std::vector<std::string> got;
    DWORD e = RelMachines(server, queue, &got);
    if (e != 0) return e;
    DWORD capacity = *count;
    if (names == nullptr) {
      *count = static_cast<DWORD>(got.size());
      return 0;
    }
    DWORD n =
        capacity == 0 ? static_cast<DWORD>(got.size()) : std::min<DWORD>(capacity, static_cast<DWORD>(got.size()));
    // The caller's slots hold 16 bytes while a received name can have 16 characters, so the copy
    // is bounded by the slot size.
    for (DWORD i = 0; i < n; ++i) CopyName(names[i], got[i].c_str());
    *count = n;
    return 0;
  });
}

TAVO_DWORD TavoEnumRelMachine2(const char* server, const char* queue, TAVO_ENUMRELMACHINE_PROC proc, void* user) {
  return Guarded([&]() -> DWORD {
    // The list is complete before the first callback, so the callback never runs in the middle of
    // a reply. Stopping can therefore be a plain break.
    std::vector<std::string> got;
    DWORD e = RelMachines(server, queue, &got);
    if (e != 0) return e;
    for (const std::string& n : got) {
      // The slot has one byte more than the longest name, and the zero fill supplies the
      // terminator. Unlike the array form, a name of 16 characters arrives whole.
      char slot[17] = {};
      std::memcpy(slot, n.data(), std::min<std::size_t>(n.size(), 16));
      if (proc != nullptr && proc(slot, user) != 0) break;
    }
    return 0;
  });
}

TAVO_DWORD TavoEnumMachine(const char* server, TAV_MACHINE_ENUMINFO* array, TAVO_DWORD* count) {
  return Guarded([&]() -> DWORD {
    if (count == nullptr || !MemoryAccessible(count, 4, true)) return kParam;
    DWORD capacity = *count;
    DWORD stored = 0, seen = 0;
    DWORD e = EnumMachines(server, [&](const TAV_MACHINE_ENUMINFO& m) {
      ++seen;
      // Machines beyond the capacity are still counted in seen but not stored. With capacity 2 and
      // 3 machines, stored ends at 2 and seen at 3; with a null array the caller gets 3.
      if (array != nullptr && (capacity == 0 || stored < capacity)) array[stored++] = m;
    });
    if (e == 0) *count = array == nullptr ? seen : stored;
    return e;
  });
}

TAVO_DWORD TavoEnumMachine2(const char* server, TAVO_ENUMMACHINE_PROC proc, void* user) {
  return Guarded([&]() -> DWORD {
    bool stop = false;
    return EnumMachines(server, [&](const TAV_MACHINE_ENUMINFO& m) {
      TAV_MACHINE_ENUMINFO copy = m;
      if (!stop && proc != nullptr && proc(&copy, user) != 0) stop = true;
    });
  });
}

TAVO_DWORD TavoAddMachine(const char* server, const tagTAV_MACHINEINFO* machine) {
  return Guarded([&] { return SendMachine(server, tvapi::ADDMACHINE, machine); });
}
TAVO_DWORD TavoUpdateMachine(const char* server, const tagTAV_MACHINEINFO* machine) {
  return Guarded([&] { return SendMachine(server, tvapi::UPDMACHINE, machine); });
}
TAVO_DWORD TavoDeleteMachine(const char* server, const char* name) {
  return Guarded([&] { return SendName(server, tvapi::DELMACHINE, name); });
}
TAVO_DWORD TavoAddJobQueue(const char* server, const tagTAV_JOBQUEUEINFO* queue) {
  return Guarded([&] { return SendQueue(server, tvapi::ADDJOBQUEUE, queue); });
}
TAVO_DWORD TavoUpdateJobQueue(const char* server, const tagTAV_JOBQUEUEINFO* queue) {
  return Guarded([&] { return SendQueue(server, tvapi::UPDJOBQUEUE, queue); });
}
TAVO_DWORD TavoDeleteJobQueue(const char* server, const char* name) {
  return Guarded([&] { return SendName(server, tvapi::DELJOBQUEUE, name); });
}

TAVO_DWORD _TavoGetJobQueue(const char* name, TAV_JOBQUEUE_STATUS* status) {
  return Guarded([&]() -> DWORD {
    std::string server = DefaultServerName();
    TAVO_LONG holds = 0;
    // Asks whether the session's own user, since no name is given, holds right 0x100 on the
    // default server. This comes before the argument checks, so a caller without the right gets
    // 0x60000033 even for a bad name.
    DWORD r = TavoCheckUser2("", server.c_str(), nullptr, 0x100, &holds);
    if (r != 0 || holds != 1) return 0x60000033;
    // 15 characters is the longest name that fits the 16-byte queue name field with its
    // terminator.
    if (name == nullptr || status == nullptr || name[0] == '\0' || std::strlen(name) >= 16) return kParam;
    TAV_JOBQUEUE_STATUS found{};
    bool matched = false;
    DWORD e = EnumQueues("", 1, [&](const TAV_JOBQUEUE_ENUMINFO& q) {
      // The first queue whose name matches without regard to case wins. The flag makes the later
      // ones fall through, since the enumeration cannot be cut short.
      if (matched || !platform::EqualsNoCase(q.szQueueName, name)) return;
      matched = true;
      found.dwSize = sizeof found;
      std::memcpy(found.szQueueName, q.szQueueName, 16);
      found.dwCondition = q.dwCondition;
      found.dwMaxRunning = static_cast<DWORD>(q.lMaxRunning);
      found.dwCurRunning = q.dwCurRunning;
      found.dwMaxEntry = q.dwMaxEntry;
      found.dwCurEntry = q.dwCurEntry;
      found.dwEntryState = q.dwEntryState;
    });
    // Not found is reported only when the list was read to its end. If the enumeration failed, its
    // own code is returned and *status still receives the record, zeroed unless the queue had
    // already been seen.
    if (e == 0 && !matched) return 0x60000007;
    *status = found;
    return e;
  });
}
TAVO_DWORD TavoGetJobQueue(const char* name, TAV_JOBQUEUE_STATUS* status) { return _TavoGetJobQueue(name, status); }

TAVO_DWORD TavoGetOpsvcInfo(const char* server, TAV_OPSVC_CONFIG* config) {
  return Guarded([&] { return GetRecord(server, tvapi::GETOPSVCCONFIG, config); });
}
TAVO_DWORD TavoSetOpsvcInfo(const char* server, const TAV_OPSVC_CONFIG* config) {
  return Guarded([&] { return SetRecord(server, tvapi::SETOPSVCCONFIG, config); });
}
TAVO_DWORD TavoGetSoxInfo(const char* server, TAV_SOX_CONFIG* config) {
  return Guarded([&] { return GetRecord(server, tvapi::GETSOXCONFIG, config); });
}
TAVO_DWORD TavoSetSoxInfo(const char* server, const TAV_SOX_CONFIG* config) {
  return Guarded([&] { return SetRecord(server, tvapi::SETSOXCONFIG, config); });
}
TAVO_DWORD TavoGetDMInfo(const char* server, TAV_DM_CONFIG* config) {
  return Guarded([&] { return GetRecord(server, tvapi::GETDMCONFIG, config); });
}
TAVO_DWORD TavoSetDMInfo(const char* server, const TAV_DM_CONFIG* config) {
  return Guarded([&] { return SetRecord(server, tvapi::SETDMCONFIG, config); });
}

TAVO_DWORD TavoCheckDMUser(const char* server, const char* user, TAVO_DWORD* result) {
  return Guarded([&]() -> DWORD {
    if (user == nullptr) return kParam;
    // The result is the reply's word, and 0 ("not listed") whenever no
    // reply came: a failed check never leaves an earlier answer standing.
    if (result != nullptr) *result = 0;
    struct {
      char user[44];
      unsigned char rest[4];
    } body{};
    static_assert(sizeof body == 48);
    if (!PutName(body.user, user)) return kParam;
    SessionUse s(server);
    if (!s) return kComm;
    unsigned char reply[48] = {};
    DWORD e = RequestFixedReply(*s, tvapi::CHECKDMUSER, kDll, &body, sizeof body, reply, 48);
    // The reply mirrors the 48-byte request, and the answer is its last word, at offset 44. memcpy
    // avoids reading a 4-byte value through a byte buffer.
    if (e == 0 && result != nullptr) std::memcpy(result, reply + 44, 4);
    return e;
  });
}

TAVO_DWORD TavoGetLoadBalance(const char* server, TAVO_LONG* method, TAVO_LONG* option, TAVO_LONG* interval) {
  return Guarded([&]() -> DWORD {
    SessionUse s(server);
    if (!s) return kComm;
    // The three words are method, option and interval in that order, the same as in
    // TavoSetLoadBalance. The outputs are written only after the whole reply has arrived, and each
    // pointer may be null.
    LONG v[3] = {};
    DWORD e = RequestFixedReply(*s, tvapi::GETLOADBALANCE, kDll, nullptr, 0, v, sizeof v);
    if (e != 0) return e;
    if (method != nullptr) *method = v[0];
    if (option != nullptr) *option = v[1];
    if (interval != nullptr) *interval = v[2];
    return 0;
  });
}

TAVO_DWORD TavoSetLoadBalance(const char* server, TAVO_LONG method, TAVO_LONG option, TAVO_LONG interval) {
  return Guarded([&]() -> DWORD {
    SessionUse s(server);
    if (!s) return kComm;
    LONG v[3] = {method, option, interval};
    return Request(*s, tvapi::SETLOADBALANCE, kDll, v, sizeof v, nullptr);
  });
}

TAVO_DWORD TavoGetQueueSecurity(const char* server, const char* reference, const char* name, TAVO_DWORD group,
                                const char* queue, TAVO_LONG* rights) {
  return Guarded([&]() -> DWORD {
    common::tagTAV_USERDATA a;
    DWORD wanted = common::kUserInfoQueueRight | (group == 1 ? common::kUserInfoGroup : 0);
    DWORD e = AskUserInfo(server, wanted, reference, name, queue, &a);
    if (e == 0 && rights != nullptr && (a.What & common::kUserInfoServerRights)) *rights = static_cast<LONG>(a.Rights);
    return e;
  });
}

TAVO_DWORD TavoSetQueueSecurity(const char* server, const char* reference, const char* name, TAVO_DWORD group,
                                const char* queue, const TAVO_LONG* rights) {
  return Guarded([&]() -> DWORD {
    common::tagTAV_USERDATA rec{};
    // Only the value 1 selects a group; any other value is taken as a user.
    rec.What = common::kUserInfoQueueRight | (group == 1 ? common::kUserInfoGroup : 0);
    // A null rights pointer sends 0 rather than leaving the rights out, because the queue right
    // bit in What is set either way.
    rec.Rights = rights != nullptr ? static_cast<DWORD>(*rights) : 0;
    if (!PutName(rec.ServerName, reference) || !PutName(rec.Name, name) || !PutName(rec.QueueName, queue))
      return kParam;
    // Without a reference the record names the server the session is connected to. AskUserInfo
    // differs: it falls back to the session's own server.
    return SendUserData(server, rec, reference == nullptr);
  });
}

TAVO_DWORD TavoCheckUser(const char* server, const char* user) {
  return Guarded([&]() -> DWORD {
    common::tagTAV_USERDATA a;
    // The target server is also the reference, so the rights asked about are those on that server.
    // Every failure, bad arguments and lost connections included, becomes 0x60000013.
    if (AskUserInfo(server, common::kUserInfoServerRights, server, user, nullptr, &a) != 0) return 0x60000013;
    // Either of the two low bits is enough: rights of 0x2 pass, rights of 0x4 give 0x60000004.
    return (a.Rights & 0x3) != 0 ? 0 : 0x60000004;
  });
}

TAVO_DWORD TavoCheckUser2(const char* server, const char* reference, const char* user, TAVO_DWORD mask,
                          TAVO_LONG* result) {
  return Guarded([&]() -> DWORD {
    common::tagTAV_USERDATA a;
    if (AskUserInfo(server, common::kUserInfoServerRights, reference, user, nullptr, &a) != 0) return 0x60000013;
    // All bits of the mask must be held, unlike TavoCheckUser. Rights 0x1 against mask 0x3 give 0,
    // and a mask of 0 gives 1. The return value says only whether the question was answered, so
    // callers must look at *result.
    if (result != nullptr) *result = (a.Rights & mask) == mask ? 1 : 0;
    return 0;
  });
}

TAVO_DWORD TavoGetUserInfo(const char* server, const char* user, char* menu_file) {
  return Guarded([&]() -> DWORD {
    common::tagTAV_USERDATA a;
    DWORD wanted = menu_file != nullptr ? common::kUserInfoMenuFile : 0;
    DWORD e = AskUserInfo(server, wanted, server, user, nullptr, &a);
    // menu_file must have room for 260 bytes. It is left as it was when the answer does not carry
    // the menu file bit.
    if (e == 0 && menu_file != nullptr && (a.What & common::kUserInfoMenuFile))
      platform::CopyCut(menu_file, 260, a.MenuFile);
    return e;
  });
}

TAVO_DWORD TavoGetUserData(const char* server, const char* reference, const char* name, TAVO_DWORD group,
                           TAVO_LONG* rights, char* menu_file, void* menu_data) {
  return Guarded([&]() -> DWORD {
    // The output pointers decide what is asked: each one given adds its bit, and null ones cost
    // nothing.
    DWORD wanted = (rights ? common::kUserInfoServerRights : 0) | (menu_file ? common::kUserInfoMenuFile : 0) |
                   (menu_data ? common::kUserInfoMenuEnv : 0) | (group == 1 ? common::kUserInfoGroup : 0);
    common::tagTAV_USERDATA a;
    DWORD e = AskUserInfo(server, wanted, reference, name, nullptr, &a);
    if (e != 0) return e;
    // Each output is written only if the answer's What confirms that part. A return of 0 can
    // therefore leave an output unchanged, so callers should initialise theirs.
    if (rights && (a.What & common::kUserInfoServerRights)) *rights = static_cast<LONG>(a.Rights);
    if (menu_file && (a.What & common::kUserInfoMenuFile)) platform::CopyCut(menu_file, 260, a.MenuFile);
    // The menu data is an opaque block of 40 bytes, so the caller's buffer must hold at least that
    // many.
    if (menu_data && (a.What & common::kUserInfoMenuEnv)) std::memcpy(menu_data, a.MenuEnv, 40);
    return 0;
  });
}

TAVO_DWORD TavoSetUserData(const char* server, const char* reference, const char* name, TAVO_DWORD group,
                           const TAVO_LONG* rights, const char* menu_file, const void* menu_data) {
  return Guarded([&]() -> DWORD {
    common::tagTAV_USERDATA rec{};
    // The bits in What tell the server which parts the record carries. A part whose pointer is
    // null stays zero with its bit clear, which is distinct from sending rights of 0.
    rec.What = (rights ? common::kUserInfoServerRights : 0) | (menu_file ? common::kUserInfoMenuFile : 0) |
               (menu_data ? common::kUserInfoMenuEnv : 0) | (group == 1 ? common::kUserInfoGroup : 0);
    if (rights) rec.Rights = static_cast<DWORD>(*rights);
    if (menu_file) platform::CopyCut(rec.MenuFile, sizeof rec.MenuFile, menu_file);
    if (menu_data) std::memcpy(rec.MenuEnv, menu_data, 40);
    if (!PutName(rec.ServerName, reference) || !PutName(rec.Name, name)) return kParam;
    // The target fallback is not asked for here, so a missing reference is sent as packed above.
    return SendUserData(server, rec);
  });
}

TAVO_DWORD TavoDelUserData(const char* server, const char* reference, const char* name, TAVO_DWORD group,
                           TAVO_DWORD rights, TAVO_DWORD menu_file, TAVO_DWORD menu_data) {
  return Guarded([&]() -> DWORD {
    // Fixed request layout: 8 + 16 + 41 + 19 = 84 bytes. Queue is left zero by this call.
    struct {
      DWORD What, Rights;
      char Server[16];
      char Name[41];
      char Queue[19];
    } req{};
    static_assert(sizeof req == 84);
    if (!PutName(req.Server, reference) || !PutName(req.Name, name)) return kParam;
    SessionUse s(server);
    if (!s) return kComm;
    req.What = (rights ? common::kUserInfoServerRights : 0) | (menu_file ? common::kUserInfoMenuFile : 0) |
               (menu_data ? common::kUserInfoMenuEnv : 0) | (group == 1 ? common::kUserInfoGroup : 0);
    // A nonzero rights argument both sets the rights bit in What and travels as the value itself.
    // The menu arguments act only as switches.
    req.Rights = rights;
    return Request(*s, tvapi::DELUSERINFO, kDll, &req, sizeof req, nullptr);
  });
}

TAVO_DWORD TavoEnumUser(const char* server, TAVO_ENUMUSER_PROC proc, void* user) {
  return Guarded([&]() -> DWORD {
    SessionUse s(server);
    if (!s) return kComm;
    DWORD e = Request(*s, tvapi::ENUMUSER, kDll, nullptr, 0, nullptr);
    if (e != 0) return e;
    bool stop = false;
    // The list describes its own length through the count and the length-prefixed texts, so the
    // announced size is not asked for.
    return ReadList(*s, [&](Session& ss) -> DWORD {
      char name[41] = {}, full[101] = {};
      // Both texts of an entry must be read, in this order, even after the callback has stopped,
      // or the next entry would start in the wrong place. Names are cut to 40 characters and full
      // names to 100.
      DWORD r = ReadText(ss, name, sizeof name);
      if (r == 0) r = ReadText(ss, full, sizeof full);
      if (r == 0 && !stop && proc != nullptr && proc(name, full, user) != 0) stop = true;
      return r;
    });
  });
}

TAVO_DWORD TavoEnumGroup(const char* server, TAVO_ENUMGROUP_PROC proc, void* user) {
  return Guarded([&]() -> DWORD {
    SessionUse s(server);
    if (!s) return kComm;
    DWORD e = Request(*s, tvapi::ENUMGROUP, kDll, nullptr, 0, nullptr);
    if (e != 0) return e;
    bool stop = false;
    return ReadList(*s, [&](Session& ss) -> DWORD {
      // The same scheme as TavoEnumUser, with a single text per entry.
      char name[41] = {};
      DWORD r = ReadText(ss, name, sizeof name);
      if (r == 0 && !stop && proc != nullptr && proc(name, user) != 0) stop = true;
      return r;
    });
  });
}

TAVO_DWORD TavoEnumSecurity(const char* server, TAVO_DWORD queue_switch, TAVO_DWORD group_switch, const char* domain,
                            const char* queue, TAVO_ENUMSECURITY_PROC proc, void* user) {
  return Guarded([&]() -> DWORD {
    common::TvapiEnumSecurityRequest req{};
    if (!PutName(req.QueueName, queue) || !PutName(req.ServerName, domain)) return kParam;
    SessionUse s(server);
    if (!s) return kComm;
    req.Kind = queue_switch;
    req.Group = group_switch;
    DWORD e = Request(*s, tvapi::ENUMSECURITY, kDll, &req, sizeof req, nullptr);
    if (e != 0) return e;
    bool stop = false;
    return ReadList(*s, [&](Session& ss) -> DWORD {
      DWORD rights = 0;
      char name[44] = {};
      // Each entry is a rights word followed by a name, cut to 43 characters here.
      DWORD r = ReadU32(ss, &rights);
      if (r == 0) r = ReadText(ss, name, sizeof name);
      // The callback gets the caller's own queue pointer back, which may be null, not a name sent
      // by the server.
      if (r == 0 && !stop && proc != nullptr && proc(queue, name, rights, user) != 0) stop = true;
      return r;
    });
  });
}

TAVO_DWORD TavoGetAudit(const char* server, TAVO_LONG* on) {
  return Guarded([&]() -> DWORD {
    SessionUse s(server);
    if (!s) return kComm;
    LONG v = 0;
    DWORD e = RequestFixedReply(*s, tvapi::GETAUDIT, kDll, nullptr, 0, &v, 4);
    // *on is written only when the reply arrived; on failure the caller's value stays.
    if (e == 0 && on != nullptr) *on = v;
    return e;
  });
}

TAVO_DWORD TavoSetAudit(const char* server, TAVO_LONG on) {
  return Guarded([&]() -> DWORD {
    SessionUse s(server);
    if (!s) return kComm;
    // The switch is sent as the 4-byte value the caller gave, without reducing it to 0 or 1.
    return Request(*s, tvapi::SETAUDIT, kDll, &on, 4, nullptr);
  });
}

TAVO_DWORD TavoRefreshTvusrCache(const char* server) {
  return Guarded([&]() -> DWORD {
    SessionUse s(server);
    if (!s) return kComm;
    return Request(*s, tvapi::REFRESHTVUSR, kDll, nullptr, 0, nullptr);
  });
}

}  // extern "C"
