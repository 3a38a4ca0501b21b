/*
 * Decodes job, queue and queue name records from raw bytes into entries, and maps wire states to
 * the display states used elsewhere. The job and queue decoders walk records that carry their own
 * size, checking it against the remaining bytes before reading fields. They append as they go, so
 * a Garbled result can leave the records before the bad one in out. Display states index the word
 * tables and feed the control rules, so their numbering must agree in all these places.
 */
#include "monitor/core/monitor_records.h"
#include "monitor/core/record_bytes.h"

#include <cstring>

#include "platform/text/text.h"

namespace monitor {

namespace {


// Takes wire values. JobDisplayState maps these eight to the eight states IsActiveJobState
// accepts, so both lists must change together.
bool RunningLike(DWORD wire) {
  switch (wire) {
    case 0: case 4: case 5: case 6: case 10: case 12: case 14: case 15: return true;
    default: return false;
  }
}

}  // namespace

// Indexed by display state: wire 5 becomes display state 4, whose word is the fifth one here.
const char* const kJobStateWords[13] = {
    "実行中", "終了", "強制終了", "起動ｴﾗｰ", "一時停止", "ｲﾍﾞﾝﾄ待ち", "ｲﾍﾞﾝﾄ受信",
    "排他待ち", "ﾘﾄﾗｲ", "停止", "停止中", "BOXﾘﾄﾗｲ", "*********"};
const char* const kQueueStateWords[14] = {
    "実行待ち", "実行中", "保留", "一時停止", "ｲﾍﾞﾝﾄ待ち", "ｲﾍﾞﾝﾄ受信", "起動中",
    "排他待ち", "起動ﾘﾄﾗｲ", "ﾘﾄﾗｲ", "停止", "停止中", "BOXﾘﾄﾗｲ", "*********"};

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

// A numbering of its own, not interchangeable with the job one: wire 0 is 1 here but 0 in
// JobDisplayState, and wire 5 is 3 here but 4 there.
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
    case 0: case 4: case 5: case 6: case 7: case 8: case 10: case 11: return true;
    default: return false;
  }
}

// A field may fill its whole width without a terminating null, so the length is bounded by width.
std::string FieldText(const unsigned char* p, std::size_t width) {
  const char* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, width));
}

std::string JobNameOf(std::string_view path) {
  const std::size_t slash = platform::FindLastOf(path, "\\/:");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const std::size_t dot = platform::FindLastChar(path, '.');
  // "/bin/run.sh" gives "run". A dot in first place is not taken as the start of an extension, so
  // ".profile" keeps its name instead of becoming empty.
  if (dot != std::string_view::npos && dot > 0) path = path.substr(0, dot);
  return std::string(platform::CutToBytes(path, 32));
}

Decode DecodeJobRecords(const unsigned char* body, std::size_t body_len, std::int32_t count,
                        DWORD server_time, std::vector<JobEntry>* out) {
  if (count < 0) return Decode::Garbled;
  std::size_t at = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    // at never exceeds body_len, because each size is checked before it is added; the unsigned
    // subtraction therefore cannot wrap.
    if (body_len - at < kJobFixedSize + 2) return Decode::Garbled;
    const unsigned char* r = body + at;
    const std::size_t size = Get16(r);
    // The lower bound also makes each round advance and keeps the subtraction in the text length
    // check from wrapping.
    if (size < kJobFixedSize + 2 || size > body_len - at) return Decode::Garbled;
    const std::size_t text_len = Get16(r + kJobFixedSize);
    if (text_len > size - kJobFixedSize - 2) return Decode::Garbled;
    JobEntry e;
    e.kind = Get16(r + 2);
    e.has_children = Get16(r + 8);
    e.job_no = Get32(r + 12);
    e.parent = Get32(r + 16);
    e.root = Get32(r + 20);
    e.end_code = Get32(r + 24);
    const DWORD wire = Get32(r + 28);
    e.state = JobDisplayState(wire);
    const DWORD prio = Get32(r + 32);
    // Values above 3 all become 4.
    e.priority = prio <= 3 ? static_cast<int>(prio) : 4;
    e.min_mem = Get32(r + 36);
    e.max_mem = Get32(r + 40);
    e.cpu = Get32(r + 44);
    e.user_cpu = Get32(r + 48);
    e.start_method = Get16(r + 60);
    e.start = Get32(r + 72);
    e.end = IsActiveJobState(e.state) ? 0 : Get32(r + 76);
    const DWORD until = RunningLike(wire) ? server_time : Get32(r + 76);
    // An active job is measured up to the server's time, another up to its recorded end: start
    // 1000 and server time 1060 give 60. A missing start, or an end not after it, gives 0 instead
    // of an unsigned wrap.
    e.elapsed = (e.start != 0 && until > e.start) ? until - e.start : 0;
    e.event_id = FieldText(r + 80, 5);
    // Each offset is the one before plus its width, as in 85 + 16 = 101, so changing a width moves
    // all later fields.
    e.submitter = FieldText(r + 85, 16);
    e.queue = FieldText(r + 101, 16);
    e.runner = FieldText(r + 117, 16);
    e.business = FieldText(r + 133, 33);
    e.user = FieldText(r + 166, 41);
    e.output_file = FieldText(r + 207, 9);
    e.command = FieldText(r + kJobFixedSize + 2, text_len);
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
    const unsigned char* r = body + at;
    // The size is a 32-bit value here, while job records hold it in 16 bits.
    const std::size_t size = Get32(r);
    if (size < kQueueJobMinSize || size > body_len - at) return Decode::Garbled;
    QueueEntry e;
    e.job_no = Get32(r + 12);
    e.state = QueueDisplayState(Get32(r + 28));
    e.user = FieldText(r + 40, 41);
    e.submitter = FieldText(r + 81, 16);
    e.queue = FieldText(r + 97, 16);
    e.business = FieldText(r + 129, 33);
    e.command = FieldText(r + 162, 257);
    e.job_name = JobNameOf(e.command);
    e.running = r[419] == 1;
    // The kind is read only from records long enough to hold it; in shorter ones the entry keeps
    // its initial value.
    if (size >= kQueueJobKindAt + 2) e.kind = Get16(r + kQueueJobKindAt);
    out->push_back(std::move(e));
    at += size;
  }
  return Decode::Ok;
}

Decode DecodeQueueNames(const unsigned char* body, std::size_t body_len, std::int32_t count,
                        std::vector<QueueName>* out) {
  // Entries have a fixed size, so one check covers the whole loop and a refused body adds nothing
  // to out. Dividing body_len avoids the overflow a multiplied count could cause.
  if (count < 0 || static_cast<std::size_t>(count) > body_len / kQueueNameEntry)
    return Decode::Garbled;
  for (std::int32_t i = 0; i < count; ++i) {
    const unsigned char* r = body + kQueueNameEntry * static_cast<std::size_t>(i);
    QueueName q;
    q.name = std::string(platform::CutToBytes(FieldText(r, 24), 15));
    q.limit = static_cast<std::int32_t>(Get32(r + 24));
    out->push_back(std::move(q));
  }
  return Decode::Ok;
}

}  // namespace monitor
