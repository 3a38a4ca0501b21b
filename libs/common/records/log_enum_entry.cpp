/*
 * Converts job records and queued jobs to ENUMLOG entries and entries back to a list record. Both
 * packers clear the output, write fixed words at fixed offsets, then append the texts one behind
 * the other by passing a running offset through PutText, and let Finish write the length word. The
 * decoder walks the same offsets and the same text order, so a change to one side has to be made
 * on the other.
 */
#include "libs/common/records/log_enum_entry.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

namespace common {
namespace {

// Keeps the low 16 bits of v. The copy through memcpy works at any alignment and writes the
// machine's own byte order, which has to be little-endian to match the entry.
void Put16(BYTE* p, std::size_t at, DWORD v) {
  WORD w = static_cast<WORD>(v);
  std::memcpy(p + at, &w, 2);
}
void Put32(BYTE* p, std::size_t at, DWORD v) { std::memcpy(p + at, &v, 4); }

// Writes the field's text and its terminator at `at`; returns the offset
// after the terminator.
template <std::size_t N>
std::size_t PutText(BYTE* p, std::size_t at, const char (&field)[N]) {
  // The view is bounded by the field's width N, so the copy stays inside the field. "EV01" written
  // at 100 takes bytes 100 to 104 and gives 105 for the next text.
  std::string_view t = FieldText(field);
  std::memcpy(p + at, t.data(), t.size());
  p[at + t.size()] = 0;
  return at + t.size() + 1;
}

WORD Get16(const BYTE* p, std::size_t at) {
  WORD v;
  std::memcpy(&v, p + at, 2);
  return v;
}
DWORD Get32(const BYTE* p, std::size_t at) {
  DWORD v;
  std::memcpy(&v, p + at, 4);
  return v;
}

// The length word: the texts' end counted from 100, plus the fixed part of
// the layout.
std::size_t Finish(BYTE* p, std::size_t texts_end, bool long_layout) {
  // The result lies past the texts' end by 4 bytes in the short layout and by 140 in the long one.
  // Ten empty texts end at 110 in a short entry, which gives 114.
  std::size_t length = texts_end - kLogEnumShortTexts + (long_layout ? 240 : 104);
  Put16(p, 0, static_cast<DWORD>(length));
  return length;
}

}  // namespace

std::size_t PackLogEnumJob(std::span<BYTE> out, const tagTAV_LOGINFO& r, bool long_layout) {
  if (out.size() < kLogEnumEntryMax) return 0;
  BYTE* p = out.data();
  // Supplies the zeros of the spare bytes and of the padding behind the texts, which no later line
  // writes.
  std::memset(p, 0, kLogEnumEntryMax);
  DWORD flags = r.JobFlags;
  // Only the exact value 1 sets a flag. Both flags lie above the 16 job flag bits: 0x0102 with
  // both becomes 0x30102.
  if (r.NoParentFlag == 1) flags |= kLogEnumNoParent;
  if (r.HasChildren == 1) flags |= kLogEnumHasChildren;
  Put32(p, 4, flags);
  Put16(p, 8, r.BoxNo);
  Put16(p, 10, r.JobNetRevision);
  Put32(p, 12, r.JobNo);
  const auto* raw = reinterpret_cast<const BYTE*>(&r);
  // Copies ExitCode to ElapsedTime as one block, so it depends on these 17 words being adjacent in
  // the record and in the order of the decoder's table.
  std::memcpy(p + 16, raw + offsetof(tagTAV_LOGINFO, ExitCode), 17 * 4);
  Put32(p, 84, r.EarlierJobNo);
  Put32(p, 88, r.TimeLimit);
  Put16(p, 92, r.StartMethod);
  std::size_t at = kLogEnumShortTexts;
  if (long_layout) {
    Put32(p, 100, r.ConditionCode);
    std::memcpy(p + 104, r.ConditionText1, 64);
    std::memcpy(p + 168, r.ConditionText2, 64);
    std::memcpy(p + 232, r.Reserved1420, 6);
    at = kLogEnumLongTexts;
  }
  // The texts carry no tags or offsets; their order alone tells the decoder which is which.
  at = PutText(p, at, r.EventId);
  at = PutText(p, at, r.UserName);
  at = PutText(p, at, r.SubmitMachine);
  at = PutText(p, at, r.QueueName);
  at = PutText(p, at, r.ExecMachine);
  at = PutText(p, at, r.BusinessName);
  at = PutText(p, at, r.Command);
  at = PutText(p, at, r.WorkFolder);
  at = PutText(p, at, r.OutputFile);
  at = PutText(p, at, r.Parameters);
  return Finish(p, at, long_layout);
}

std::size_t PackLogEnumQueueJob(std::span<BYTE> out, const TAV_QUEUEJOB_INFO& q) {
  if (out.size() < kLogEnumEntryMax) return 0;
  BYTE* p = out.data();
  std::memset(p, 0, kLogEnumEntryMax);
  DWORD flags = 0;
  if (q.ExclusiveFlag == 1) flags |= kLogEnumQueuedExclusive;
  if (q.StartKind >= 1 && q.StartKind <= 3) flags |= kLogEnumQueuedScheduled;
  Put32(p, 4, flags);
  DWORD box = static_cast<DWORD>(q.BoxNo);
  // Bits 15 to 30 are dropped and bit 31 moves to bit 15: 0x80000005 becomes 0x8005.
  Put16(p, 8, (box & 0x7FFF) | ((box >> 31) << 15));
  Put32(p, 12, static_cast<DWORD>(q.JobNo));
  // State, priority and entry time take the places that the decoder reads as Status, Priority and
  // StartTime.
  Put32(p, 20, static_cast<DWORD>(q.State));
  Put32(p, 24, static_cast<DWORD>(q.JobPriority));
  Put32(p, 72, static_cast<DWORD>(q.EntryTime));
  std::size_t at = kLogEnumLongTexts;
  p[at++] = 0;  // EventId
  at = PutText(p, at, q.UserName);
  at = PutText(p, at, q.SubmitMachine);
  at = PutText(p, at, q.QueueName);
  at = PutText(p, at, q.ExecMachine);
  at = PutText(p, at, q.BusinessName);
  at = PutText(p, at, q.Command);
  // The cleared buffer already holds the three terminators, so stepping over them is enough to
  // count them in the length.
  at += 3;  // WorkFolder, OutputFile, Parameters: empty
  return Finish(p, at, true);
}

// Bounds come from the span's size; the length word inside the entry is not read. The zeroed
// result is what early returns and missing texts leave behind.
LogEnumEntry DecodeLogEnumEntry(std::span<const BYTE> entry, bool long_layout) {
  LogEnumEntry e{};
  const BYTE* p = entry.data();
  const std::size_t n = entry.size();
  if (n < kLogEnumShortTexts) return e;
  DWORD flags = Get32(p, 4);
  e.JobFlags = static_cast<WORD>(flags & 0xFFFF);
  e.NoParent = (flags & kLogEnumNoParent) != 0;
  e.HasChildren = (flags & kLogEnumHasChildren) != 0;
  e.BoxNo = Get16(p, 8);
  e.JobNetRevision = Get16(p, 10);
  e.JobNo = Get32(p, 12);
  // Order matters: element i is read from 16 + 4 x i, so StartTime, element 14, comes from 72.
  DWORD* words[] = {&e.ExitCode,       &e.Status,      &e.Priority,    &e.MinWorkingSet, &e.MaxWorkingSet,
                    &e.UserTime,       &e.KernelTime,  &e.TotalTime,   &e.KernelPercent, &e.UserPercent,
                    &e.RepeatInterval, &e.RepeatLimit, &e.RepeatCount, &e.RepeatEndTime, &e.StartTime,
                    &e.EndTime,        &e.ElapsedTime};
  static_assert(std::size(words) == 17);
  for (std::size_t i = 0; i < std::size(words); ++i) *words[i] = Get32(p, 16 + 4 * i);
  e.EarlierJobNo = Get32(p, 84);
  e.TimeLimit = Get32(p, 88);
  e.StartMethod = Get16(p, 92);
  std::size_t at = kLogEnumShortTexts;
  if (long_layout) {
    if (n < kLogEnumLongTexts) return e;
    e.ConditionCode = Get32(p, 100);
    std::memcpy(e.ConditionText1, p + 104, 64);
    std::memcpy(e.ConditionText2, p + 168, 64);
    std::memcpy(e.Record1420, p + 232, 6);
    at = kLogEnumLongTexts;
  }
  struct Field {
    char* out;
    std::size_t width;
  } fields[] = {{e.EventId, sizeof e.EventId},
                {e.UserName, sizeof e.UserName},
                {e.SubmitMachine, sizeof e.SubmitMachine},
                {e.QueueName, sizeof e.QueueName},
                {e.ExecMachine, sizeof e.ExecMachine},
                {e.BusinessName, sizeof e.BusinessName},
                {e.Command, sizeof e.Command},
                {e.WorkFolder, sizeof e.WorkFolder},
                {e.OutputFile, sizeof e.OutputFile},
                {e.Parameters, sizeof e.Parameters}};
  for (const Field& f : fields) {
    if (at >= n) break;
    // Without a terminator before the end, len is the rest of the entry; at then passes n and the
    // loop stops.
    std::size_t len = strnlen(reinterpret_cast<const char*>(p + at), n - at);
    // The last byte of the field stays 0 from the initialisation and ends the text. The offset
    // below moves by the full len, so a text that is cut does not shift the ones after it.
    std::memcpy(f.out, p + at, std::min(len, f.width - 1));
    at += len + 1;
  }
  return e;
}

}  // namespace common
