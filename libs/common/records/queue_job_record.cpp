/*
 * Converts queue job records between their fixed-size structs and two packed byte forms, plain and
 * detail. Both hold a fixed head, length-prefixed texts, counted exclusive names and counted box
 * numbers; detail has four more bytes before the texts. Packing runs through Writer and returns
 * the bytes used, or 0 when the output is too small. Unpacking runs through Reader and fills the
 * caller's struct only after the whole entry has been accepted. The order of the texts is the
 * format itself, so a change on one side must be made on the other.
 */
#include "libs/common/records/queue_job_record.h"

#include <cstdio>
#include <cstring>

namespace common {
namespace {

// Sequential writer over a byte span; any write past the end marks it
// failed and writes nothing further.
class Writer {
 public:
  explicit Writer(std::span<BYTE> out) : out_(out) {}
  void Bytes(const void* p, std::size_t n) {
    // pos_ never passes the span's size, so the subtraction cannot wrap; comparing pos_ + n with
    // the size could overflow for a huge n.
    if (!ok_ || out_.size() - pos_ < n) {
      ok_ = false;
      return;
    }
    if (n != 0) std::memcpy(out_.data() + pos_, p, n);
    pos_ += n;
  }
  void U32(DWORD v) { Bytes(&v, 4); }
  template <std::size_t N>
  void Text(const char (&field)[N]) {
    // Writes a four-byte length and then the characters without a terminator: "NODE1" takes 4 + 5
    // = 9 bytes. The cut at N - 1 keeps the length within what Reader::Text accepts for a field of
    // the same size.
    std::string_view t = FieldText(field);
    if (t.size() > N - 1) t = t.substr(0, N - 1);
    U32(static_cast<DWORD>(t.size()));
    Bytes(t.data(), t.size());
  }
  // A caller can chain writes unchecked and test only this result, because one failed write makes
  // it 0.
  std::size_t Done() const { return ok_ ? pos_ : 0; }

 private:
  std::span<BYTE> out_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The counterpart of Writer: the first short or invalid read makes every later read fail, so calls
// can be chained with &&.
class Reader {
 public:
  explicit Reader(std::span<const BYTE> in) : in_(in) {}
  bool Bytes(void* p, std::size_t n) {
    if (!ok_ || in_.size() - pos_ < n) return ok_ = false;
    if (n != 0) std::memcpy(p, in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool Skip(std::size_t n) {
    if (!ok_ || in_.size() - pos_ < n) return ok_ = false;
    pos_ += n;
    return true;
  }
  bool U32(DWORD* v) { return Bytes(v, 4); }
  // A length-prefixed text into a zeroed field; it must leave room for the
  // terminator.
  template <std::size_t N>
  bool Text(char (&field)[N]) {
    DWORD n = 0;
    if (!U32(&n)) return false;
    // For a 16-byte field 15 characters pass and 16 fail. The terminator is not in the input; it
    // is the zero already in the field.
    if (n > N - 1) return ok_ = false;
    return Bytes(field, n);
  }
  bool SkipText() {
    DWORD n = 0;
    return U32(&n) && Skip(n);
  }
  bool Names(DWORD* count, char (&names)[kMaxExclusiveNames][kExclusiveNameSize]) {
    if (!U32(count)) return false;
    // Must come before the loop, since the count is read from the input and would otherwise index
    // past the array.
    if (*count > kMaxExclusiveNames) return ok_ = false;
    for (DWORD i = 0; i < *count; ++i) {
      if (!Bytes(names[i], kExclusiveNameSize)) return false;
      // Names travel as whole fixed-size fields, so unlike the texts they carry their own
      // terminator, which has to be checked.
      if (!FieldTerminated(names[i])) return ok_ = false;
    }
    return true;
  }
  bool ok() const { return ok_; }

 private:
  std::span<const BYTE> in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// RecordSize is left out of the head; UnpackWith sets it again. A field added here needs its line
// in ApplyHead too, or it is lost on the way back.
TV_QUEUE_JOB_PACKED_HEAD HeadOf(const TV_QUEUE_JOB_RECORD& r) {
  TV_QUEUE_JOB_PACKED_HEAD h{};
  h.JobNo = r.JobNo;
  h.RootJobNo = r.RootJobNo;
  h.ParentJobNo = r.ParentJobNo;
  h.BoxNo = r.BoxNo;
  h.QueueState = r.QueueState;
  h.JobPriority = r.JobPriority;
  h.StdoutMode = r.StdoutMode;
  h.StdInHandle = r.StdInHandle;
  h.StdOutHandle = r.StdOutHandle;
  h.StdErrHandle = r.StdErrHandle;
  h.SubmitterPid = r.SubmitterPid;
  h.StartKind = r.StartKind;
  h.NoParentNotice = r.NoParentNotice;
  h.EnvTopPid = r.EnvTopPid;
  h.RepeatInterval = r.RepeatInterval;
  h.RepeatLimit = r.RepeatLimit;
  h.RepeatEndTime = r.RepeatEndTime;
  h.NoWatch = r.NoWatch;
  h.SubmitTime = r.SubmitTime;
  h.RunJobNo = r.RunJobNo;
  h.NestLevel = r.NestLevel;
  h.EarlierJobNo = r.EarlierJobNo;
  h.RepeatLastCount = r.RepeatLastCount;
  h.TimeLimit = r.TimeLimit;
  h.StartMethod = r.StartMethod;
  h.EndMessageTarget = r.EndMessageTarget;
  h.EventLogReport = r.EventLogReport;
  h.ExclusiveFlag = r.ExclusiveFlag;
  return h;
}

void ApplyHead(TV_QUEUE_JOB_RECORD* r, const TV_QUEUE_JOB_PACKED_HEAD& h) {
  r->JobNo = h.JobNo;
  r->RootJobNo = h.RootJobNo;
  r->ParentJobNo = h.ParentJobNo;
  r->BoxNo = h.BoxNo;
  r->QueueState = h.QueueState;
  r->JobPriority = h.JobPriority;
  r->StdoutMode = h.StdoutMode;
  r->StdInHandle = h.StdInHandle;
  r->StdOutHandle = h.StdOutHandle;
  r->StdErrHandle = h.StdErrHandle;
  r->SubmitterPid = h.SubmitterPid;
  r->StartKind = h.StartKind;
  r->NoParentNotice = h.NoParentNotice;
  r->EnvTopPid = h.EnvTopPid;
  r->RepeatInterval = h.RepeatInterval;
  r->RepeatLimit = h.RepeatLimit;
  r->RepeatEndTime = h.RepeatEndTime;
  r->NoWatch = h.NoWatch;
  r->SubmitTime = h.SubmitTime;
  r->RunJobNo = h.RunJobNo;
  r->NestLevel = h.NestLevel;
  r->EarlierJobNo = h.EarlierJobNo;
  r->RepeatLastCount = h.RepeatLastCount;
  r->TimeLimit = h.TimeLimit;
  r->StartMethod = h.StartMethod;
  r->EndMessageTarget = h.EndMessageTarget;
  r->EventLogReport = h.EventLogReport;
  r->ExclusiveFlag = h.ExclusiveFlag;
}

std::size_t PackWith(std::span<BYTE> out, const TV_QUEUE_JOB_RECORD& r, bool detail) {
  Writer w(out);
  const TV_QUEUE_JOB_PACKED_HEAD h = HeadOf(r);
  w.Bytes(&h, sizeof h);
  // Takes the four bytes that UnpackWith skips and ConvertDetailToPacked removes.
  if (detail) w.U32(0);
  w.Text(r.UserName);
  w.Text(r.SubmitMachine);
  w.Text(r.QueueName);
  w.Text(r.ExecMachine);
  w.Text(r.BusinessName);
  w.Text(r.Command);
  w.Text(r.Parameters);
  w.Text(r.WorkFolder);
  w.Text(r.EnvFile);
  w.Text(r.StdOutFolder);
  w.Text(r.UserStdOutFile);
  // The clamped count is both written and used for the copy, so the stored number always matches
  // the names that follow, even if the record claims more than its array holds.
  const DWORD names = r.ExclusiveCount < kMaxExclusiveNames ? r.ExclusiveCount : DWORD{kMaxExclusiveNames};
  w.U32(names);
  w.Bytes(r.ExclusiveNames, names * kExclusiveNameSize);
  const DWORD boxes = r.BoxCount < kMaxBoxNumbers ? r.BoxCount : DWORD{kMaxBoxNumbers};
  w.U32(boxes);
  w.Bytes(r.BoxNumbers, boxes * 4);
  return w.Done();
}

// Works on a zeroed local record, which gives the texts their terminators and leaves *out
// untouched on failure. Bytes after the last box number are ignored.
bool UnpackWith(TV_QUEUE_JOB_RECORD* out, std::span<const BYTE> in, bool detail) {
  if (out == nullptr) return false;
  TV_QUEUE_JOB_RECORD r{};
  r.RecordSize = kQueueJobRecordSize;
  Reader rd(in);
  TV_QUEUE_JOB_PACKED_HEAD h{};
  if (!rd.Bytes(&h, sizeof h)) return false;
  if (detail && !rd.Skip(4)) return false;
  ApplyHead(&r, h);
  if (!(rd.Text(r.UserName) && rd.Text(r.SubmitMachine) && rd.Text(r.QueueName) && rd.Text(r.ExecMachine) &&
        rd.Text(r.BusinessName) && rd.Text(r.Command) && rd.Text(r.Parameters) && rd.Text(r.WorkFolder) &&
        rd.Text(r.EnvFile) && rd.Text(r.StdOutFolder) && rd.Text(r.UserStdOutFile)))
    return false;
  if (!rd.Names(&r.ExclusiveCount, r.ExclusiveNames)) return false;
  // The limit is tested before the count is used as a size, so the read below stays inside
  // BoxNumbers.
  if (!rd.U32(&r.BoxCount) || r.BoxCount > kMaxBoxNumbers) return false;
  if (!rd.Bytes(r.BoxNumbers, r.BoxCount * 4)) return false;
  *out = r;
  return true;
}

}  // namespace

std::size_t PackQueueJobRecord(std::span<BYTE> out, const TV_QUEUE_JOB_RECORD& rec) {
  return PackWith(out, rec, false);
}

std::size_t ConvertQueueJobToDetail(std::span<BYTE> out, const TV_QUEUE_JOB_RECORD& rec) {
  return PackWith(out, rec, true);
}

bool UnpackQueueJobRecord(TV_QUEUE_JOB_RECORD* rec, std::span<const BYTE> packed) {
  return UnpackWith(rec, packed, false);
}

bool UnpackQueueJobDetail(TV_QUEUE_JOB_RECORD* rec, std::span<const BYTE> detail) {
  return UnpackWith(rec, detail, true);
}

// Drops the four extra bytes without parsing the texts, so a 500-byte detail entry gives 496
// bytes. Returns 0 if the entry is shorter than its head or the output is too small.
std::size_t ConvertDetailToPacked(std::span<BYTE> out, std::span<const BYTE> detail) {
  if (detail.size() < kDetailTextsOffset) return 0;
  const std::size_t n = detail.size() - 4;
  if (out.size() < n) return 0;
  // memmove: the caller may convert in place.
  std::memmove(out.data(), detail.data(), kPackedTextsOffset);
  // When converting in place, the first move leaves the head where it is and this one slides the
  // rest down, so the tail is not overwritten before it is read.
  std::memmove(out.data() + kPackedTextsOffset, detail.data() + kDetailTextsOffset, detail.size() - kDetailTextsOffset);
  return n;
}

// Builds a detail entry from the shorter info struct. Head fields that the struct lacks stay zero.
std::size_t ConvertQueueJobToQInfo(std::span<BYTE> out, const TAV_QUEUEJOB_INFO& info) {
  BYTE head[kDetailTextsOffset] = {};
  auto put = [&head](std::size_t off, LONG v) { std::memcpy(head + off, &v, 4); };
  put(0, info.JobNo);
  put(4, info.RootJobNo);
  put(8, info.ParentJobNo);
  put(12, info.BoxNo);
  put(16, info.State);
  put(20, info.JobPriority);
  put(44, info.StartKind);
  put(72, info.EntryTime);
  put(112, info.ExclusiveFlag);
  head[116] = info.StartPending;
  Writer w(out);
  w.Bytes(head, sizeof head);
  w.Text(info.UserName);
  w.Text(info.SubmitMachine);
  w.Text(info.QueueName);
  w.Text(info.ExecMachine);
  w.Text(info.BusinessName);
  w.Text(info.Command);
  // Zero lengths stand for Parameters, WorkFolder, EnvFile, StdOutFolder and UserStdOutFile, which
  // keeps the later parts where UnpackWith expects them.
  for (int i = 0; i < 5; ++i) w.U32(0);
  // The count is signed here: without this test -1 would turn into a huge DWORD and be clamped to
  // the maximum instead of to 0.
  DWORD names = info.ExclusiveCount < 0 ? 0 : static_cast<DWORD>(info.ExclusiveCount);
  if (names > kMaxExclusiveNames) names = kMaxExclusiveNames;
  w.U32(names);
  w.Bytes(info.ExclusiveNames, names * kExclusiveNameSize);
  // No box numbers follow.
  w.U32(0);
  return w.Done();
}

// Also reads entries whose five middle texts are filled, since those are skipped by their lengths.
// It stops after the exclusive names, so box numbers are not looked at.
bool UnpackQueueJobInfo(TAV_QUEUEJOB_INFO* out, std::span<const BYTE> entry) {
  if (out == nullptr) return false;
  TAV_QUEUEJOB_INFO info{};
  info.Size = static_cast<LONG>(kQueueJobInfoSize);
  Reader rd(entry);
  BYTE head[kDetailTextsOffset];
  if (!rd.Bytes(head, sizeof head)) return false;
  auto get = [&head](std::size_t off) {
    LONG v;
    std::memcpy(&v, head + off, 4);
    return v;
  };
  info.JobNo = get(0);
  info.RootJobNo = get(4);
  info.ParentJobNo = get(8);
  info.BoxNo = get(12);
  info.State = get(16);
  info.JobPriority = get(20);
  info.StartKind = get(44);
  info.EntryTime = get(72);
  info.ExclusiveFlag = get(112);
  info.StartPending = head[116];
  if (!(rd.Text(info.UserName) && rd.Text(info.SubmitMachine) && rd.Text(info.QueueName) && rd.Text(info.ExecMachine) &&
        rd.Text(info.BusinessName) && rd.Text(info.Command)))
    return false;
  for (int i = 0; i < 5; ++i)
    if (!rd.SkipText()) return false;
  DWORD names = 0;
  if (!rd.Names(&names, info.ExclusiveNames)) return false;
  info.ExclusiveCount = static_cast<LONG>(names);
  *out = info;
  return true;
}

// The number is right-aligned in ten columns padded with spaces, not zeros: job 42 gives the
// prefix, "JOB", eight spaces and "42". Code that looks for these files must keep the spaces.
std::string QueueFileName(DWORD job_no, std::string_view prefix) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%10d", static_cast<int>(job_no));
  std::string name(prefix);
  name += "JOB";
  name += digits;
  return name;
}

}  // namespace common
