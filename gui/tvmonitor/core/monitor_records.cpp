/*
 * Turns the reply bodies of the client pipe into entries for the monitor's lists. Each decoder
 * walks the stated number of records from offset 0 and appends to the caller's vector without
 * clearing it, so entries decoded before a Garbled result stay there. State codes are translated
 * on the way into display states, which index the word tables. A job entry keeps its wire code and
 * start time as well, so that ElapsedAt can later recount its running time without a new record.
 */
#include "gui/tvmonitor/core/monitor_records.h"
#include "libs/common/records/queue_job_record.h"

#include <algorithm>
#include <cstring>

#include "platform/text/text.h"

namespace monitor {

namespace {

// Takes wire codes, not display states. These are exactly the codes whose JobDisplayState value
// IsActiveJobState accepts, so the two lists have to change together.
bool RunningLike(DWORD wire) {
  switch (wire) {
    case 0:
    case 4:
    case 5:
    case 6:
    case 10:
    case 12:
    case 14:
    case 15: return true;
    default: return false;
  }
}

}  // namespace

// Indexed by JobDisplayState, so the order is fixed by that mapping; the last word belongs to
// kJobStateUnknown.
const char* const kJobStateWords[13] = {"実行中",   "終了", "強制終了", "起動ｴﾗｰ", "一時停止", "ｲﾍﾞﾝﾄ待ち", "ｲﾍﾞﾝﾄ受信",
                                        "排他待ち", "ﾘﾄﾗｲ", "停止",     "停止中",  "BOXﾘﾄﾗｲ",  "*********"};
const char* const kQueueStateWords[14] = {"実行待ち",  "実行中", "保留",     "一時停止", "ｲﾍﾞﾝﾄ待ち",
                                          "ｲﾍﾞﾝﾄ受信", "起動中", "排他待ち", "起動ﾘﾄﾗｲ", "ﾘﾄﾗｲ",
                                          "停止",      "停止中", "BOXﾘﾄﾗｲ",  "*********"};

// Wire codes 4 and 5 swap places: 4 shows as state 5, and 5 as state 4. Codes 7, 8, 9 and 11,
// which QueueDisplayState knows, are unknown here.
int JobDisplayState(DWORD wire) {
  switch (wire) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 5: return 4;
    case 4: return 5;
    case 6: return 6;
    case 10: return 7;
    case 12: return 8;
    case 13: return 9;
    case 14: return 10;
    case 15: return 11;
    default: return kJobStateUnknown;
  }
}

// Queue states have their own numbering: wire 0 gives 1 here but 0 for a job. The result fits
// kQueueStateWords only, not IsActiveJobState.
int QueueDisplayState(DWORD wire) {
  switch (wire) {
    case 0: return 1;
    case 4: return 4;
    case 5: return 3;
    case 6: return 5;
    case 7: return 0;
    case 8: return 2;
    case 9: return 6;
    case 10: return 7;
    case 11: return 8;
    case 12: return 9;
    case 13: return 10;
    case 14: return 11;
    case 15: return 12;
    default: return kQueueStateUnknown;
  }
}

bool IsActiveJobState(int s) {
  switch (s) {
    case 0:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 10:
    case 11: return true;
    default: return false;
  }
}

// A field filled to its full width has no NUL; strnlen then stops at width.
std::string FieldText(const unsigned char* p, std::size_t width) {
  const char* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, width));
}

// A dot in first place is kept, so ".profile" stays whole, while "C:\jobs\day.end.bat" gives
// "day.end".
std::string JobNameOf(std::string_view path) {
  const std::size_t slash = platform::FindLastOf(path, "\\/:");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const std::size_t dot = platform::FindLastChar(path, '.');
  if (dot != std::string_view::npos && dot > 0) path = path.substr(0, dot);
  return std::string(platform::CutToBytes(path, 32));
}

// The comparison guards the unsigned subtraction: start 1000 and now 1060 give 60, but now 990
// gives 0 instead of a huge number.
DWORD ElapsedAt(const JobEntry& j, DWORD server_now) {
  if (j.state == kJobStateUnknown || !RunningLike(j.wire_state)) return j.elapsed;
  return (j.start != 0 && server_now > j.start) ? server_now - j.start : 0;
}

Decode DecodeJobRecords(const unsigned char* body, std::size_t body_len, std::int32_t count, DWORD server_time,
                        std::vector<JobEntry>* out) {
  if (count < 0) return Decode::Garbled;
  std::size_t at = 0;
  common::ClientJobRecord rec;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::size_t size = common::DecodeClientJobRecord(body + at, body_len - at, &rec);
    // Without a valid size the next record's offset is unknown, so the walk ends.
    if (size == 0) return Decode::Garbled;
    const common::TVLK_JOB_RECORD& r = rec.fixed;
    JobEntry e;
    e.kind = r.JobFlags;
    e.has_children = r.HasChildren;
    e.job_no = r.JobNo;
    e.parent = r.ParentJobNo;
    e.root = r.RootJobNo;
    e.end_code = r.ExitCode;
    e.state = JobDisplayState(r.Status);
    e.wire_state = r.Status;
    e.priority = r.Priority <= 3 ? static_cast<int>(r.Priority) : 4;
    e.min_mem = r.MinWorkingSet;
    e.max_mem = r.MaxWorkingSet;
    e.cpu = r.TotalTime;
    e.user_cpu = r.KernelPercent;
    e.start_method = r.StartMethod;
    e.start = r.StartTime;
    // An active job shows no end time, whatever its record holds.
    e.end = IsActiveJobState(e.state) ? 0 : r.EndTime;
    const DWORD until = RunningLike(r.Status) ? server_time : r.EndTime;
    e.elapsed = (e.start != 0 && until > e.start) ? until - e.start : 0;
    e.event_id = common::FieldText(r.EventId);
    e.submitter = common::FieldText(r.SubmitMachine);
    e.queue = common::FieldText(r.QueueName);
    e.runner = common::FieldText(r.ExecMachine);
    e.business = common::FieldText(r.BusinessName);
    e.user = common::FieldText(r.UserName);
    e.output_file = common::FieldText(r.OutputName);
    e.command = rec.command;
    e.job_name = JobNameOf(e.command);
    out->push_back(std::move(e));
    at += size;
  }
  return Decode::Ok;
}

Decode DecodeQueueRecords(const unsigned char* body, std::size_t body_len, std::int32_t count,
                          std::vector<QueueEntry>* out) {
  if (count < 0) return Decode::Garbled;
  std::size_t at = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    if (body_len - at < kQueueJobMinSize) return Decode::Garbled;
    const unsigned char* p = body + at;
    DWORD size;
    std::memcpy(&size, p, 4);
    // This check keeps at within body_len, so the unsigned body_len - at above cannot wrap on the
    // next pass.
    if (size < kQueueJobMinSize || size > body_len - at) return Decode::Garbled;
    // Records of earlier clients end at 420; the rest stays zero.
    common::TAV_QUEUEJOB_INFO r{};
    // A record longer than the struct is cut here, yet at still advances by its full size.
    std::memcpy(&r, p, std::min<std::size_t>(size, sizeof r));
    QueueEntry e;
    e.job_no = static_cast<DWORD>(r.JobNo);
    e.state = QueueDisplayState(static_cast<DWORD>(r.State));
    e.user = common::FieldText(r.UserName);
    e.submitter = common::FieldText(r.SubmitMachine);
    e.queue = common::FieldText(r.QueueName);
    e.machine = common::FieldText(r.ExecMachine);
    e.business = common::FieldText(r.BusinessName);
    e.command = common::FieldText(r.Command);
    e.job_name = JobNameOf(e.command);
    e.running = r.StartPending == 1;
    e.kind = static_cast<std::uint16_t>(r.StartKind & 0xFFFF);
    out->push_back(std::move(e));
    at += size;
  }
  return Decode::Ok;
}

Decode DecodeQueueNames(const unsigned char* body, std::size_t body_len, std::int32_t count,
                        std::vector<QueueName>* out) {
  // Dividing the body length avoids a product of count and entry size that could overflow.
  if (count < 0 || static_cast<std::size_t>(count) > body_len / common::kJobQueueListEntrySize) return Decode::Garbled;
  for (std::int32_t i = 0; i < count; ++i) {
    common::TAV_JOBQUEUE_LIST_ENTRY e;
    std::memcpy(&e, body + common::kJobQueueListEntrySize * static_cast<std::size_t>(i), sizeof e);
    QueueName q;
    q.name = std::string(platform::CutToBytes(common::FieldText(e.QueueName), 15));
    q.limit = e.MaxRunning;
    out->push_back(std::move(q));
  }
  return Decode::Ok;
}

}  // namespace monitor
