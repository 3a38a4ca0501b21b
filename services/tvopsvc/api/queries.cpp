/*
 * Answers read requests about jobs, queues, machines, icons and server time on a client session.
 * The usual path is to read the body, test the caller's use right and the request's fields, gather
 * the data, and write it back through the session. ReadBody comes first, because later steps take
 * the request out of the session's buffer, which the answer then overwrites. Longer lists go out
 * as a header followed by chunks, either with a count in front or with numbered elements closed by
 * a zero counter. The Queries object holds the queue and job managers and is shared by the
 * handlers bound to it, while the remaining handlers are free functions.
 */
#include "services/tvopsvc/api/queries.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "libs/common/records/api_requests.h"
#include "libs/common/records/log_enum_entry.h"
#include "platform/path/path.h"
#include "platform/text/text.h"
#include "services/tvopsvc/api/handler_common.h"
#include "services/tvopsvc/jobs/job_manager.h"
#include "services/tvopsvc/queues/queue_file.h"
#include "services/tvopsvc/queues/queue_manager.h"

namespace opsvc::api {

namespace tvapi = common::tvapi;
namespace tverr = common::tverr;
using common::tagTAV_LOGINFO;
using handler::Answer;
using handler::HasUse;
using handler::MaySeeOwner;
using handler::ReadBody;
using handler::TakeBody;

namespace {

// Job states of the job log that stand for a job still active.
bool ActiveLogStatus(DWORD s) { return s == 0 || s == 4 || s == 5 || s == 6 || s == 12 || s == 14 || s == 15; }

}  // namespace

// Appends ".ico" unless the name already ends so in any case: "app.exe" becomes "app.exe.ico",
// "App.ICO" stays. A path that ToLocalPath cannot convert is tried as given. A missing file, a bad
// directory and an oversized image all give the same kNotFound, and image is written only on
// success.
DWORD ReadModuleIcon(const std::string& module, DWORD icon_id, std::string* image) {
  std::string path = module;
  if (path.size() < 4 || !platform::EqualsNoCase(path.substr(path.size() - 4), ".ico")) path += ".ico";
  std::string local;
  if (platform::ToLocalPath(path, &local) != 0) local = path;
  std::ifstream in(local, std::ios::binary);
  if (!in) return tverr::kNotFound;
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // ICONDIR: reserved 0, type 1, count; then 16-byte entries whose last
  // two words are the image's size and offset.
  auto u16 = [&](std::size_t at) {
    // Copied with memcpy because an offset into the file need not be aligned. There is no bounds
    // test here, so the caller must have checked that the bytes exist.
    WORD v;
    std::memcpy(&v, file.data() + at, 2);
    return static_cast<DWORD>(v);
  };
  auto u32 = [&](std::size_t at) {
    DWORD v;
    std::memcpy(&v, file.data() + at, 4);
    return v;
  };
  // The size test stands first, so that the header reads after it stay within the six bytes just
  // proven present.
  if (file.size() < 6 || u16(0) != 0 || u16(2) != 1) return tverr::kNotFound;
  DWORD count = u16(4);
  // The high half of the id is dropped, so 0x10002 selects image 2.
  DWORD index = icon_id & 0xFFFF;
  // Images count from 1, so 0 is refused. The whole directory must fit the file, 6 + 16 * 3 = 54
  // bytes for three images, which is what keeps the two entry reads below in bounds.
  if (index == 0 || index > count || 6 + 16 * static_cast<std::size_t>(count) > file.size()) return tverr::kNotFound;
  // Image 2 has its entry at 6 + 16 = 22, with its size at byte 30 and its offset at byte 34.
  std::size_t entry = 6 + 16 * static_cast<std::size_t>(index - 1);
  DWORD size = u32(entry + 8);
  DWORD offset = u32(entry + 12);
  // The size is compared with what is left after the offset instead of adding the two, as a 32-bit
  // sum could wrap. Testing the offset first keeps the subtraction from going below zero.
  if (size == 0 || offset > file.size() || size > file.size() - offset) return tverr::kNotFound;
  // The image travels in one data buffer.
  if (size > common::kTvapiDataBufferSize) return tverr::kNotFound;
  image->assign(file.data() + offset, size);
  return 0;
}

namespace {

class Queries {
 public:
  // The queue and job managers must be set, since the handlers use them without a test. Only
  // queue_rights may be left empty; EnumJobQueue then lists no queue.
  explicit Queries(QueryCore core) : c_(std::move(core)) {}

  void ChildJobs(TvapiManagerEx& m, TvapiSessionSock& s);
  void QueueJobDetail(TvapiManagerEx& m, TvapiSessionSock& s);
  void EnumLog(TvapiManagerEx& m, TvapiSessionSock& s);
  void EnumMachine(TvapiManagerEx& m, TvapiSessionSock& s);
  void EnumJobQueue(TvapiManagerEx& m, TvapiSessionSock& s);
  void EnumRelMachine(TvapiManagerEx& m, TvapiSessionSock& s);
  void QueueInfo(TvapiManagerEx& m, TvapiSessionSock& s);

 private:
  QueryCore c_;
};

// ---- GETCHILDJOB -----------------------------------------------------------

struct ChildWalk {
  // Matched against both the parent and the root number of a record, so deeper descendants are
  // found as well as direct children.
  DWORD parent;
  TvapiSessionSock* session;
  // Owned by ChildJobs. Being a set, it merges a job reported by several sources and puts the
  // answer in ascending order.
  std::set<LONG>* found;
};

// Log callback that adds one finished descendant per call. ChildJobs takes a non-zero result of
// the walk as its error and then sends no list at all.
DWORD ChildLogProc(CTvmLogFile*, tagTAV_LOGINFO* r, LONG, void* data) {
  auto* w = static_cast<ChildWalk*>(data);
  if (r->JobNo == 0) return 0;
  if (r->ParentJobNo != w->parent && r->RootJobNo != w->parent) return 0;
  // Jobs still active are left to the other sources, the running list and the queues, which the
  // request selects with their own bits.
  if (ActiveLogStatus(r->Status)) return 0;
  // Tested before the insert, so the log contributes at most 16384 numbers. Beyond that the
  // request fails instead of returning a shortened list.
  if (w->found->size() >= 16384) return tverr::kNoMemory;
  // One matching job that the caller may not see is returned as an error; it is not skipped
  // quietly.
  if (!MaySeeOwner(*w->session, common::FieldText(r->UserName))) return tverr::kOtherUsersJob;
  w->found->insert(static_cast<LONG>(r->JobNo));
  return 0;
}

void Queries::ChildJobs(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  common::TvapiChildJobRequest req;
  if (!TakeBody(s, &req)) return Answer(s, tverr::kParameter);
  std::set<LONG> found;
  DWORD e = 0;
  // The bits of ListKind choose the sources and can be combined: 0x1 the log, 0x10 the running
  // jobs, 0x100 the queues, so 0x111 asks for all three. A log that is not open adds nothing and
  // is no error.
  if (req.ListKind & 0x1) {
    JobLog& log = c_.jobs->log();
    if (log.IsOpened()) {
      ChildWalk w{req.JobNo, &s, &found};
      e = log.file().ForeachRecord(&ChildLogProc, &w);
    }
  }
  // Each later source is consulted only while no error has occurred, so the first failure is the
  // one answered.
  if (e == 0 && (req.ListKind & 0x10)) {
    CProcListIterator it(*c_.jobs);
    while (CProcElem* el = it.Next())
      if (el->record.ParentJobNo == req.JobNo || el->record.RootJobNo == req.JobNo)
        found.insert(static_cast<LONG>(el->record.JobNo));
  }
  if (e == 0 && (req.ListKind & 0x100)) {
    std::vector<DWORD> list;
    e = c_.queues->GetChildJobs(req.JobNo, &list);
    for (DWORD n : list) found.insert(static_cast<LONG>(n));
  }
  // An empty result is an error of its own, so a successful answer carries at least one number.
  if (e == 0 && found.empty()) e = tverr::kNothingFound;
  if (e != 0) return Answer(s, e);
  DWORD count = static_cast<DWORD>(found.size());
  // The length covers the count and four bytes a job: three jobs give 4 + 4 * 3 = 16. The header
  // goes out before the data, so an error code can no longer be sent after this point.
  s.SetResponse(0, 4 + 4 * count);
  if (s.ReturnResponseHeader() != 0) return;
  std::memcpy(s.data, &count, 4);
  if (s.ReturnResponseData(4) != 0) return;
  // The buffer size is a multiple of four, 2048 numbers to a full chunk.
  handler::Chunker out(s, 2048 * 4);
  for (LONG n : found)
    if (!out.AppendU32(static_cast<DWORD>(n))) return;
  out.Flush();
}

// ---- GETQUEJOBDETAILE ---------------------------------------------------------

void Queries::QueueJobDetail(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  common::TvapiQueueJobDetailRequest req;
  if (!TakeBody(s, &req) || !common::FieldTerminated(req.QueueName)) return Answer(s, tverr::kParameter);
  common::TV_QUEUE_JOB_RECORD rec{};
  std::string queue(common::FieldText(req.QueueName));
  // Result 2 is turned into kNoSuchJob, while other failures reach the client unchanged.
  DWORD r = ReadQueueJobFile(c_.queues->GetQueueDir(), &rec, queue.c_str(), req.JobNo);
  if (r == 2) return Answer(s, tverr::kNoSuchJob);
  if (r != 0) return Answer(s, r);
  DWORD state = 0;
  // When the queue manager knows the job, its state replaces the one read from the file; otherwise
  // the file's state stands.
  if (c_.queues->GetQueueJobState(req.JobNo, &state)) rec.QueueState = state;
  // ExclusiveFlag is derived for a repeating job: RepeatInterval 5, NoWatch 0 and ExclusiveCount 2
  // set it to 1. With NoWatch set or a count of 0 it stays as the file had it.
  if ((rec.RepeatInterval != 0 || rec.RepeatLimit != 0 || rec.RepeatEndTime != 0) && rec.NoWatch == 0 &&
      rec.ExclusiveCount != 0)
    rec.ExclusiveFlag = 1;
  // The owner is known only once the record has been read, so this test comes late, but still
  // before any of the record is put in the answer.
  if (!MaySeeOwner(s, common::FieldText(rec.UserName))) return Answer(s, tverr::kOtherUsersJob);
  // The detail is packed four bytes in, leaving room for its length in front. A length of 300
  // makes an answer of 304 bytes.
  std::size_t n = common::ConvertQueueJobToDetail(std::span<BYTE>(s.data + 4, sizeof s.data - 4), rec);
  if (n == 0) return Answer(s, tverr::kNoMemory);
  DWORD length = static_cast<DWORD>(n);
  std::memcpy(s.data, &length, 4);
  Answer(s, 0, length + 4);
}

// ---- ENUMLOG -------------------------------------------------------------------

class LogStream {
 public:
  // Keeps its own copy of the request, since Start may be changed here, and turns the packed date
  // into a local time once for the whole listing.
  LogStream(TvapiSessionSock& s, const common::TvapiEnumLogRequest& b) : s_(s), b_(b) {
    // In descending order Passes drops numbers above Start, so a Start of 0 would let no real job
    // through. The largest signed number stands in for "from the end".
    if (b_.Start == 0 && b_.Order == 1) b_.Start = 0x7FFFFFFF;
    if (b_.Date != 0) {
      std::tm tm{};
      // The date holds the year in the high word, then month and day in a byte each: 0x07E80305 is
      // 5 March 2024, giving tm_year 124 and tm_mon 2.
      tm.tm_year = static_cast<int>(b_.Date >> 16) - 1900;
      tm.tm_mon = static_cast<int>((b_.Date >> 8) & 0xFF) - 1;
      tm.tm_mday = static_cast<int>(b_.Date & 0xFF);
      // A negative value lets mktime decide whether daylight saving time applies, so date_ is the
      // start of that local day.
      tm.tm_isdst = -1;
      date_ = ::mktime(&tm);
    }
  }

  // A MaxCount of 0 is full from the start, and the request then ends in kNothingFound.
  bool Full() const { return sent_ >= b_.MaxCount; }
  bool failed() const { return failed_; }
  DWORD sent() const { return sent_; }

  // Match 0 compares the parent with Key and Match 1 the root, where a Key below 1 accepts any
  // root; other Match values do not filter by relation. Start is a lower bound for Order 0 and an
  // upper bound for Order 1. The numbers are compared as signed values.
  bool Passes(DWORD job_no, DWORD parent, DWORD root, long time, std::string_view user) const {
    if (b_.Match == 0 && parent != b_.Key) return false;
    if (b_.Match == 1 && static_cast<LONG>(b_.Key) >= 1 && root != b_.Key) return false;
    if (b_.Order == 0 && static_cast<LONG>(job_no) < static_cast<LONG>(b_.Start)) return false;
    if (b_.Order == 1 && static_cast<LONG>(job_no) > static_cast<LONG>(b_.Start)) return false;
    if (b_.Date != 0 && time < date_) return false;
    return MaySeeOwner(s_, user);
  }

  // Sends one element (packed by pack into the buffer after the counter).
  template <class Pack>
  bool Send(Pack pack) {
    if (failed_) return false;
    // The header waits for the first element, so that Finish can still send an error header when
    // nothing matched. Its length is 0 because the total is not known yet.
    if (sent_ == 0) {
      s_.SetResponse(0, 0);
      if (s_.ReturnResponseHeader() != 0) return !(failed_ = true);
    }
    // Counting before sending makes the first element number 1, which leaves 0 free to mark the
    // end of the stream.
    ++sent_;
    std::memcpy(s_.data, &sent_, 4);
    std::size_t n = pack(std::span<unsigned char>(s_.data + 4, sizeof s_.data - 4));
    if (s_.ReturnResponseData(static_cast<DWORD>(n + 4)) != 0) failed_ = true;
    return !failed_;
  }

  // Serves both log records and running jobs, as they share one record type. Elements past
  // MaxCount or after a failed send are dropped silently, so callers may go on feeding it.
  void Record(const tagTAV_LOGINFO& r) {
    if (Full() || failed_) return;
    if (!Passes(r.JobNo, r.ParentJobNo, r.RootJobNo, static_cast<long>(r.StartTime), common::FieldText(r.UserName)))
      return;
    // Kind 0 gets the short layout, any other kind the long one.
    bool long_layout = b_.Kind != 0;
    Send([&](std::span<unsigned char> out) { return common::PackLogEnumJob(out, r, long_layout); });
  }

  // The date filter looks at EntryTime here, where Record uses StartTime.
  void Queued(const common::TAV_QUEUEJOB_INFO& q) {
    if (Full() || failed_) return;
    if (!Passes(static_cast<DWORD>(q.JobNo), static_cast<DWORD>(q.ParentJobNo), static_cast<DWORD>(q.RootJobNo),
                q.EntryTime, common::FieldText(q.UserName)))
      return;
    Send([&](std::span<unsigned char> out) { return common::PackLogEnumQueueJob(out, q); });
  }

  // Must be called once after the last element. It closes a started stream with a zero counter,
  // reports kNothingFound if none was started, and stays silent after a failed send.
  void Finish() {
    if (failed_) return;
    if (sent_ == 0) {
      s_.SetResponse(tverr::kNothingFound, 0);
      s_.ReturnResponseHeader();
      return;
    }
    DWORD zero = 0;
    std::memcpy(s_.data, &zero, 4);
    s_.ReturnResponseData(4);
  }

  const common::TvapiEnumLogRequest& body() const { return b_; }

 private:
  TvapiSessionSock& s_;
  // Holds the request with Start already adjusted, which is also what body() returns.
  common::TvapiEnumLogRequest b_;
  long date_ = 0;
  DWORD sent_ = 0;
  // Stays set once a send has failed, and so stops further output on the session.
  bool failed_ = false;
};

// Feeds one log record to the stream. The non-zero return once the stream is full or failed asks
// the walk to end, as further records would only be dropped.
DWORD LogWalkProc(tagTAV_LOGINFO* r, void* data) {
  auto* st = static_cast<LogStream*>(data);
  if (st->Full() || st->failed()) return 1;
  if (r->JobNo == 0) return 0;
  // Kind 5 takes active records from the log too. For the other kinds they are skipped; kinds 0
  // and 1 already took the running jobs from the job list and would show them twice.
  if (st->body().Kind != 5 && ActiveLogStatus(r->Status)) return 0;
  st->Record(*r);
  return 0;
}

// Fits LogWalkProc to the callback type of the sorted walk, so both directions filter alike.
DWORD SortedLogProc(CTvmLogFile*, tagTAV_LOGINFO* r, LONG, void* data) { return LogWalkProc(r, data); }

// Kind selects the sources: 4 the queued jobs, 0 to 2 the running jobs, and 0, 1, 3 and 5 the log.
// MaxCount is shared among them: with a limit of 100 and 30 running jobs sent, the log can add 70.
void Queries::EnumLog(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  common::TvapiEnumLogRequest body;
  if (!TakeBody(s, &body)) return Answer(s, tverr::kParameter);
  LogStream st(s, body);
  const DWORD kind = body.Kind;
  const bool reverse = body.Order == 1;
  if (kind == 4) {
    QueuedJobBatches batches(*c_.queues, reverse);
    std::vector<common::TAV_QUEUEJOB_INFO> batch;
    // Fullness is tested between batches; within one, Queued drops whatever is over the limit.
    while (!st.Full() && !st.failed() && batches.Next(&batch))
      for (const auto& info : batch) st.Queued(info);
  }
  if (kind <= 2 && !st.failed()) {
    CProcListIterator it(*c_.jobs);
    // The direction applies inside each source. Running jobs still come before log records in
    // either order.
    for (CProcElem* e = reverse ? it.NextDescending() : it.Next(); e != nullptr && !st.Full();
         e = reverse ? it.NextDescending() : it.Next())
      st.Record(e->record);
  }
  if ((kind == 0 || kind == 1 || kind == 3 || kind == 5) && !st.failed() && !st.Full()) {
    JobLog& log = c_.jobs->log();
    if (log.IsOpened()) {
      if (reverse) log.file().ReverseForeachRecord(&LogWalkProc, &st);
      else log.file().SortedForeachRecord(&SortedLogProc, &st, -1);
    }
  }
  st.Finish();
}

// ---- ENUMMACHINE, ENUMJOBQUEUE, ENUMRELMACHINE -----------------------------------

struct MachineEntry {
  // Entries are sent as raw bytes, so field order and sizes are part of the protocol: 36 + 3 * 4 =
  // 48 with no padding.
  char Name[36];
  DWORD MaxRunningJob;
  DWORD RunningJob;
  DWORD State;
};
static_assert(sizeof(MachineEntry) == 48);

void Queries::EnumMachine(TvapiManagerEx&, TvapiSessionSock& s) {
  // Nothing is expected; whatever came is read so the session stays in step.
  if (!ReadBody(s)) return;
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  // Copied under the queue manager's lock and sent after it, so that a
  // client slow to read never holds up the dispatcher.
  std::vector<MachineEntry> entries;
  {
    MachineIterator it(*c_.queues);
    while (JobMachine* jm = it.Next()) {
      MachineEntry e{};
      std::string name = jm->name();
      // At most 35 bytes are copied into the zeroed entry, so a longer name is cut and still ends
      // in a zero.
      std::memcpy(e.Name, name.data(), std::min(name.size(), sizeof e.Name - 1));
      e.MaxRunningJob = jm->info.MaxRunningJob;
      e.RunningJob = jm->info.RunningJob;
      e.State = jm->info.ServiceState;
      entries.push_back(e);
    }
  }
  const DWORD count = static_cast<DWORD>(entries.size());
  // Two machines give 4 + 48 * 2 = 100 bytes. The literal 48 is held to the struct's size by the
  // static_assert.
  s.SetResponse(0, 4 + 48 * count);
  if (s.ReturnResponseHeader() != 0) return;
  handler::Chunker out(s, common::kTvapiDataBufferSize);
  out.AppendU32(count);
  for (const MachineEntry& e : entries)
    if (!out.Append(&e, sizeof e)) return;
  out.Flush();
}

struct QueueEntry {
  // Wire layout of one queue: two words, a 16-byte name and fifteen DWORDs, 4 + 16 + 60 = 80
  // bytes.
  WORD Size;
  WORD MachineCount;
  char Name[16];
  DWORD Type, Condition, MaxRunning, CurrentRunning, MaxEntry, JobCount, EntryState, PickCount, Priority, RetryCount,
      RetryInterval, RetryState, RunningCount, RetryLoopCount, CurrentLoopCount;
};
static_assert(sizeof(QueueEntry) == 80);

void Queries::EnumJobQueue(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  // A body shorter than four bytes counts as mode 0, which does not ask for the use right here.
  // The test of rights on each queue below applies in either mode.
  DWORD mode = 0;
  if (s.request.DataSize >= 4) std::memcpy(&mode, s.data, 4);
  if (mode != 0 && !HasUse(s)) return Answer(s, tverr::kNoUseRight);
  std::string server = m.options().session.configured_server;
  std::string user = handler::User(s);
  // Collected under the queue manager's lock, checked and sent outside it.
  std::vector<QueueEntry> all;
  {
    QueueJobIterator it(*c_.queues);
    while (JobQueue* q = it.NextQueue()) {
      QueueEntry e{};
      e.Size = 80;
      e.MachineCount = static_cast<WORD>(q->info().machine_count);
      std::memcpy(e.Name, q->info().name, sizeof e.Name);
      e.Name[15] = 0;
      e.Type = q->info().type;
      e.Condition = q->info().condition;
      e.MaxRunning = q->info().max_running;
      e.CurrentRunning = q->info().current_running;
      e.MaxEntry = q->info().max_entry;
      e.JobCount = static_cast<DWORD>(q->JobCount());
      e.EntryState = q->info().entry_state;
      e.PickCount = q->info().pick_count;
      e.Priority = q->info().priority;
      e.RetryCount = q->info().retry_count;
      e.RetryInterval = q->info().retry_interval;
      e.RetryState = q->info().retry_state;
      e.RunningCount = q->info().running_count;
      e.RetryLoopCount = q->info().retry_loop_count;
      e.CurrentLoopCount = q->info().current_loop_count;
      all.push_back(e);
    }
  }
  std::vector<QueueEntry> kept;
  for (const QueueEntry& e : all) {
    DWORD rights = 0;
    // A queue is listed only if the lookup succeeds and grants bit 0x2. A failed lookup hides that
    // queue without failing the request.
    if (c_.queue_rights && c_.queue_rights(server, user, e.Name, &rights) && (rights & 0x2)) kept.push_back(e);
  }
  // Sorted without regard to case, after filtering, so that "alpha" comes before "Beta".
  std::sort(kept.begin(), kept.end(),
            [](const QueueEntry& a, const QueueEntry& b) { return platform::CompareNoCase(a.Name, b.Name) < 0; });
  DWORD count = static_cast<DWORD>(kept.size());
  s.SetResponse(0, 4 + 80 * count);
  if (s.ReturnResponseHeader() != 0) return;
  handler::Chunker out(s, 4096);
  out.AppendU32(count);
  for (const QueueEntry& e : kept)
    if (!out.Append(&e, sizeof e)) return;
  out.Flush();
}

void Queries::EnumRelMachine(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  char name[16];
  if (!TakeBody(s, &name) || !common::FieldTerminated(name)) return Answer(s, tverr::kParameter);
  std::vector<std::string> names;
  DWORD e = c_.queues->EnumRelMachine(name, &names);
  // Any failure of the lookup is reported as an unknown queue.
  if (e != 0) return Answer(s, tverr::kNoSuchQueue);
  DWORD count = static_cast<DWORD>(names.size());
  // Names travel in fixed 17-byte slots, 16 characters and a zero, so two machines give 4 + 34 =
  // 38 bytes.
  s.SetResponse(0, 4 + 17 * count);
  if (s.ReturnResponseHeader() != 0) return;
  handler::Chunker out(s, 4096);
  out.AppendU32(count);
  for (const std::string& n : names) {
    char entry[17] = {};
    std::memcpy(entry, n.data(), std::min<std::size_t>(n.size(), 16));
    if (!out.Append(entry, sizeof entry)) return;
  }
  out.Flush();
}

// ---- QINFO -------------------------------------------------------------------------

void Queries::QueueInfo(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  // The request carries a queue name that is not used: every queue's jobs
  // are listed (those the caller may see), whatever name is sent.
  // Copied a batch at a time under the queue manager's lock, sent without it.
  QueuedJobBatches batches(*c_.queues, false);
  // Success is announced before any job has been looked at, so a caller with no visible jobs gets
  // just the closing zero and no error.
  s.SetResponse(0, 0);
  if (s.ReturnResponseHeader() != 0) return;
  // Each entry is its counter, its length and the packed job; entries go
  // out several to a send, as a reader of the stream takes them one by one.
  handler::Chunker out(s, sizeof s.data);
  // One buffer is reused for each entry; its first eight bytes hold the counter and the length.
  std::vector<BYTE> entry(8 + common::kQueueInfoEntryMax);
  DWORD counter = 0;
  std::vector<common::TAV_QUEUEJOB_INFO> batch;
  while (batches.Next(&batch)) {
    for (const common::TAV_QUEUEJOB_INFO& info : batch) {
      if (common::FieldText(info.Command).empty()) continue;
      if (!MaySeeOwner(s, common::FieldText(info.UserName))) continue;
      std::size_t n = common::ConvertQueueJobToQInfo(std::span<BYTE>(entry.data() + 8, entry.size() - 8), info);
      // Raised only for jobs that are sent, so skipped ones leave no gaps in the numbering.
      ++counter;
      DWORD length = static_cast<DWORD>(n);
      std::memcpy(entry.data(), &counter, 4);
      std::memcpy(entry.data() + 4, &length, 4);
      if (!out.Append(entry.data(), n + 8)) return;
    }
  }
  // A counter of 0 marks the end, as real entries start at 1.
  if (!out.AppendU32(0)) return;
  out.Flush();
}

// ---- the small ones -------------------------------------------------------------------

void HandleServerTime(TvapiManagerEx&, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Converts Unix time to the Windows FILETIME scale, 100-nanosecond steps since 1601; the
  // constant is the distance from 1601 to 1970. One second and 500 ns after 1970 gives
  // 116444736010000005.
  std::uint64_t ticks = static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull +
                        static_cast<std::uint64_t>(ts.tv_nsec) / 100 + 116444736000000000ull;
  std::memcpy(s.data, &ticks, 8);
  Answer(s, 0, 8);
}

void HandleSecurityCheck(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  // Rights already held by the session are returned without another check.
  if (s.rights == 0) {
    // The same check as a sub-header's: the store of the server the session
    // names only where the session's own check would take it, else the
    // configured server's.
    std::string account;
    DWORD rights = 0;
    if (s.CheckUser(std::string(common::FieldText(s.server_name)), handler::User(s), &account, &rights) != 0) {
      m.Log("[SECURITYCHK] refused: " + s.refusal());
      return Answer(s, tverr::kRightsCheckFailed);
    }
    // Stored in the session, so a later request finds the non-zero rights and skips the check
    // above.
    s.rights = rights;
  }
  std::memcpy(s.data, &s.rights, 4);
  Answer(s, 0, 4);
}

// Accepted and without effect: the body is read, nothing is answered.
void HandleSilent(TvapiManagerEx&, TvapiSessionSock& s) { ReadBody(s); }

void HandleGetIcon(TvapiManagerEx& m, TvapiSessionSock& s) {
  if (!ReadBody(s)) return;
  if (!HasUse(s)) return Answer(s, tverr::kNoUseRight);
  DWORD size = s.request.DataSize;
  // The body is a four-byte id and a zero-terminated name, so five bytes are the minimum. Finding
  // the zero inside the body keeps the string built below from reading past it.
  if (size < 5 || std::memchr(s.data + 4, 0, size - 4) == nullptr) return Answer(s, tverr::kParameter);
  DWORD id;
  std::memcpy(&id, s.data, 4);
  std::string module(reinterpret_cast<const char*>(s.data + 4));
  std::string image;
  DWORD e = ReadModuleIcon(module, id, &image);
  if (e != 0) {
    m.Log("[GETICON] icon " + std::to_string(id & 0xFFFF) + " of " + module + " not found");
    return Answer(s, e);
  }
  // Relies on the size limit in ReadModuleIcon, which refuses an image larger than one data
  // buffer.
  std::memcpy(s.data, image.data(), image.size());
  Answer(s, 0, static_cast<DWORD>(image.size()));
}

}  // namespace

void InstallQueryHandlers(TvapiManagerEx& manager, QueryCore core) {
  // Each bound handler holds a share of this object, so it lives as long as any of them. The
  // managers in core are plain pointers and must outlive the handlers.
  auto q = std::make_shared<Queries>(std::move(core));
  auto bind = [&](DWORD id, void (Queries::*fn)(TvapiManagerEx&, TvapiSessionSock&)) {
    manager.SetHandler(id, [q, fn](TvapiManagerEx& m, TvapiSessionSock& s) { (q.get()->*fn)(m, s); });
  };
  bind(tvapi::GETCHILDJOB, &Queries::ChildJobs);
  bind(tvapi::GETQUEJOBDETAILE, &Queries::QueueJobDetail);
  bind(tvapi::ENUMLOG, &Queries::EnumLog);
  bind(tvapi::ENUMMACHINE, &Queries::EnumMachine);
  bind(tvapi::ENUMJOBQUEUE, &Queries::EnumJobQueue);
  bind(tvapi::ENUMRELMACHINE, &Queries::EnumRelMachine);
  bind(tvapi::QINFO, &Queries::QueueInfo);
  manager.SetHandler(tvapi::GETSVTIME, &HandleServerTime);
  manager.SetHandler(tvapi::SECURITYCHK, &HandleSecurityCheck);
  manager.SetHandler(tvapi::GETICON, &HandleGetIcon);
  manager.SetHandler(tvapi::CURRENTJOBNO, &HandleSilent);
  manager.SetHandler(tvapi::SENDEVENENT, &HandleSilent);
  manager.SetHandler(tvapi::RECIEVEEVENT, &HandleSilent);
}

}  // namespace opsvc::api
