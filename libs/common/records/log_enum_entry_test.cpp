/*
 * Tests the ENUMLOG packers and decoder together and against fixed offsets. FullRecord and
 * FullQueued build inputs with full-width texts, PackJob and PackQueued turn them into byte
 * vectors, and ExpectedOf states what the decoder should give, which ExpectEntry compares field by
 * field. A second test looks at the packed bytes directly, since a mistake shared by packer and
 * decoder would cancel out in a round trip. The last one covers the size of the output buffer.
 */
#include "libs/common/records/log_enum_entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libs/common/records/test_bytes.h"

namespace common {
namespace {

using test::ExpectFields;
using test::LeAt;

template <std::size_t N>
void Fill(char (&field)[N], char c) {
  // N - 1 characters are the longest text that leaves room for the terminator.
  SetFieldText(field, std::string(N - 1, c));
}

// A job record with every field the entry carries set, and every text at its
// full width (each text its own letter).
tagTAV_LOGINFO FullRecord() {
  // Neighbouring words get different values, so two that are swapped or shifted by one place show
  // up in the comparison.
  tagTAV_LOGINFO r{};
  r.RecordSize = kJobRecordBaseSize;
  r.JobFlags = 0x0102;
  r.BoxNo = 7;
  r.JobNetRevision = 0x0203;
  r.HasChildren = 1;
  r.NoParentFlag = 1;
  // Fields that the entry does not carry are set as well; if a packer copied one by mistake, it
  // would disturb a value that is checked.
  r.LinkId = 0xDEAD;  // not carried
  r.JobNo = 4711;
  r.RootJobNo = 4700;  // not carried
  r.ParentJobNo = 4705;
  r.ExitCode = 0xFFFFFFFE;  // -2
  r.Status = 3;
  r.Priority = 2;
  r.MinWorkingSet = 11;
  r.MaxWorkingSet = 12;
  r.UserTime = 13;
  r.KernelTime = 14;
  r.TotalTime = 15;
  r.KernelPercent = 16;
  r.UserPercent = 17;
  r.RepeatInterval = 60;
  r.RepeatLimit = 19;
  r.RepeatCount = 20;
  r.RepeatEndTime = 1700009999;
  r.StartTime = 1700000000;
  r.EndTime = 1700000123;
  r.ElapsedTime = 123;
  r.EarlierJobNo = 4690;
  r.NoQueue = 1;  // not carried
  r.TimeLimit = 30;
  r.StartMethod = 2;
  Fill(r.EventId, 'e');
  Fill(r.UserName, 'u');
  Fill(r.SubmitMachine, 's');
  Fill(r.QueueName, 'q');
  Fill(r.ExecMachine, 'x');
  Fill(r.BusinessName, 'b');
  Fill(r.Command, 'c');
  Fill(r.WorkFolder, 'w');
  Fill(r.OutputFile, 'o');
  Fill(r.Parameters, 'p');
  r.ConditionCode = 5;
  // ConditionText1 counts up from 1 and ConditionText2 down from 0xFF, so swapping the two blocks
  // or moving either by one byte changes what is read.
  for (std::size_t i = 0; i < 64; ++i) {
    r.ConditionText1[i] = static_cast<BYTE>(i + 1);
    r.ConditionText2[i] = static_cast<BYTE>(0xFF - i);
  }
  // Fills eight bytes although the entry takes six; A6 and A7 must not appear in it.
  for (std::size_t i = 0; i < 8; ++i) r.Reserved1420[i] = static_cast<BYTE>(0xA0 + i);
  return r;
}

TAV_QUEUEJOB_INFO FullQueued() {
  // RootJobNo and ParentJobNo have no place in a queued entry, so ExpectedOf does not mention
  // them.
  TAV_QUEUEJOB_INFO q{};
  q.Size = kQueueJobInfoSize;
  q.JobNo = 812;
  q.RootJobNo = 800;
  q.ParentJobNo = 805;
  // The bits between the two carried parts are 0 here, so this input gives 0x8005 and does not
  // show that bits 15 to 30 are dropped.
  q.BoxNo = static_cast<LONG>(0x80000005u);  // top bit and low 15 bits carried
  q.State = 7;
  q.JobPriority = 4;
  q.EntryTime = 1700000456;
  Fill(q.UserName, 'U');
  Fill(q.SubmitMachine, 'S');
  Fill(q.QueueName, 'Q');
  Fill(q.ExecMachine, 'X');
  Fill(q.BusinessName, 'B');
  Fill(q.Command, 'C');
  // Together with a start kind from 1 to 3 this gives both queue flags, 0x8 and 0x8000.
  q.ExclusiveFlag = 1;
  q.StartKind = kStartKindRepeatPriority;
  return q;
}

// What the list reads of a job record, written field by field from the
// record (the mapping the layout fixes).
LogEnumEntry ExpectedOf(const tagTAV_LOGINFO& r, bool long_layout) {
  // Assigns by field name where the packer copies 17 words as a block, so a wrong order in the
  // block or in the decoder's table makes the two results differ.
  LogEnumEntry e{};
  e.JobFlags = r.JobFlags;
  e.NoParent = r.NoParentFlag == 1;
  e.HasChildren = r.HasChildren == 1;
  e.BoxNo = r.BoxNo;
  e.JobNetRevision = r.JobNetRevision;
  e.JobNo = r.JobNo;
  e.ExitCode = r.ExitCode;
  e.Status = r.Status;
  e.Priority = r.Priority;
  e.MinWorkingSet = r.MinWorkingSet;
  e.MaxWorkingSet = r.MaxWorkingSet;
  e.UserTime = r.UserTime;
  e.KernelTime = r.KernelTime;
  e.TotalTime = r.TotalTime;
  e.KernelPercent = r.KernelPercent;
  e.UserPercent = r.UserPercent;
  e.RepeatInterval = r.RepeatInterval;
  e.RepeatLimit = r.RepeatLimit;
  e.RepeatCount = r.RepeatCount;
  e.RepeatEndTime = r.RepeatEndTime;
  e.StartTime = r.StartTime;
  e.EndTime = r.EndTime;
  e.ElapsedTime = r.ElapsedTime;
  e.EarlierJobNo = r.EarlierJobNo;
  e.TimeLimit = r.TimeLimit;
  e.StartMethod = r.StartMethod;
  // For the short layout these stay 0, although the record has values in them.
  if (long_layout) {
    e.ConditionCode = r.ConditionCode;
    std::memcpy(e.ConditionText1, r.ConditionText1, 64);
    std::memcpy(e.ConditionText2, r.ConditionText2, 64);
    std::memcpy(e.Record1420, r.Reserved1420, 6);
  }
  // Copies the field with its terminator, using the entry's width as the count; the record's field
  // must be at least that wide.
  std::memcpy(e.EventId, r.EventId, sizeof e.EventId);
  std::memcpy(e.UserName, r.UserName, sizeof e.UserName);
  std::memcpy(e.SubmitMachine, r.SubmitMachine, sizeof e.SubmitMachine);
  std::memcpy(e.QueueName, r.QueueName, sizeof e.QueueName);
  std::memcpy(e.ExecMachine, r.ExecMachine, sizeof e.ExecMachine);
  std::memcpy(e.BusinessName, r.BusinessName, sizeof e.BusinessName);
  std::memcpy(e.Command, r.Command, sizeof e.Command);
  std::memcpy(e.WorkFolder, r.WorkFolder, sizeof e.WorkFolder);
  std::memcpy(e.OutputFile, r.OutputFile, sizeof e.OutputFile);
  std::memcpy(e.Parameters, r.Parameters, sizeof e.Parameters);
  return e;
}

LogEnumEntry ExpectedOf(const TAV_QUEUEJOB_INFO& q) {
  LogEnumEntry e{};
  // 0x8 | 0x8000 = 0x8008, which fits the 16-bit JobFlags. NoParent and HasChildren stay false
  // because the queue packer sets neither bit.
  e.JobFlags = static_cast<WORD>(kLogEnumQueuedExclusive | kLogEnumQueuedScheduled);
  e.BoxNo = 0x8005;
  e.JobNo = static_cast<DWORD>(q.JobNo);
  e.Status = static_cast<DWORD>(q.State);
  e.Priority = static_cast<DWORD>(q.JobPriority);
  // The entry time is packed at offset 72, which the decoder reads as StartTime.
  e.StartTime = static_cast<DWORD>(q.EntryTime);
  // EventId, WorkFolder, OutputFile and Parameters are left empty, as the queue packer writes only
  // terminators for them.
  std::memcpy(e.UserName, q.UserName, sizeof e.UserName);
  std::memcpy(e.SubmitMachine, q.SubmitMachine, sizeof e.SubmitMachine);
  std::memcpy(e.QueueName, q.QueueName, sizeof e.QueueName);
  std::memcpy(e.ExecMachine, q.ExecMachine, sizeof e.ExecMachine);
  std::memcpy(e.BusinessName, q.BusinessName, sizeof e.BusinessName);
  std::memcpy(e.Command, q.Command, sizeof e.Command);
  return e;
}

template <std::size_t N>
std::string Text(const char (&field)[N]) {
  // Ends at the terminator, so the comparison ignores whatever follows it in the field.
  return std::string(FieldText(field));
}
template <std::size_t N>
std::vector<BYTE> Bytes(const BYTE (&field)[N]) {
  // A vector compares by content; two plain arrays given to EXPECT_EQ would be compared by
  // address.
  return std::vector<BYTE>(field, field + N);
}

void ExpectEntry(const LogEnumEntry& got, const LogEnumEntry& want) {
  EXPECT_EQ(got.JobFlags, want.JobFlags);
  EXPECT_EQ(got.NoParent, want.NoParent);
  EXPECT_EQ(got.HasChildren, want.HasChildren);
  EXPECT_EQ(got.BoxNo, want.BoxNo);
  EXPECT_EQ(got.JobNetRevision, want.JobNetRevision);
  // Pointers to members let one loop compare the DWORD fields and name a failure by its index, for
  // example "word 3" for Priority. The WORD and bool fields have other types and are compared on
  // their own.
  const DWORD LogEnumEntry::*words[] = {
      &LogEnumEntry::JobNo,         &LogEnumEntry::ExitCode,      &LogEnumEntry::Status,
      &LogEnumEntry::Priority,      &LogEnumEntry::MinWorkingSet, &LogEnumEntry::MaxWorkingSet,
      &LogEnumEntry::UserTime,      &LogEnumEntry::KernelTime,    &LogEnumEntry::TotalTime,
      &LogEnumEntry::KernelPercent, &LogEnumEntry::UserPercent,   &LogEnumEntry::RepeatInterval,
      &LogEnumEntry::RepeatLimit,   &LogEnumEntry::RepeatCount,   &LogEnumEntry::RepeatEndTime,
      &LogEnumEntry::StartTime,     &LogEnumEntry::EndTime,       &LogEnumEntry::ElapsedTime,
      &LogEnumEntry::EarlierJobNo,  &LogEnumEntry::TimeLimit,     &LogEnumEntry::ConditionCode};
  for (std::size_t i = 0; i < std::size(words); ++i) EXPECT_EQ(got.*words[i], want.*words[i]) << "word " << i;
  EXPECT_EQ(got.StartMethod, want.StartMethod);
  EXPECT_EQ(Bytes(got.ConditionText1), Bytes(want.ConditionText1));
  EXPECT_EQ(Bytes(got.ConditionText2), Bytes(want.ConditionText2));
  EXPECT_EQ(Bytes(got.Record1420), Bytes(want.Record1420));
  EXPECT_EQ(Text(got.EventId), Text(want.EventId));
  EXPECT_EQ(Text(got.UserName), Text(want.UserName));
  EXPECT_EQ(Text(got.SubmitMachine), Text(want.SubmitMachine));
  EXPECT_EQ(Text(got.QueueName), Text(want.QueueName));
  EXPECT_EQ(Text(got.ExecMachine), Text(want.ExecMachine));
  EXPECT_EQ(Text(got.BusinessName), Text(want.BusinessName));
  EXPECT_EQ(Text(got.Command), Text(want.Command));
  EXPECT_EQ(Text(got.WorkFolder), Text(want.WorkFolder));
  EXPECT_EQ(Text(got.OutputFile), Text(want.OutputFile));
  EXPECT_EQ(Text(got.Parameters), Text(want.Parameters));
  // Every text ends inside its field.
  EXPECT_TRUE(FieldTerminated(got.UserName) && FieldTerminated(got.Command) && FieldTerminated(got.Parameters));
}

// Empties the texts from the first-th on (0 EventId .. 9 Parameters).
void EmptyTextsFrom(LogEnumEntry* e, std::size_t first) {
  // The table has to follow the order of the texts in the entry, because first counts in that
  // order.
  struct Field {
    char* text;
    std::size_t width;
  } fields[] = {{e->EventId, sizeof e->EventId},
                {e->UserName, sizeof e->UserName},
                {e->SubmitMachine, sizeof e->SubmitMachine},
                {e->QueueName, sizeof e->QueueName},
                {e->ExecMachine, sizeof e->ExecMachine},
                {e->BusinessName, sizeof e->BusinessName},
                {e->Command, sizeof e->Command},
                {e->WorkFolder, sizeof e->WorkFolder},
                {e->OutputFile, sizeof e->OutputFile},
                {e->Parameters, sizeof e->Parameters}};
  // An index of 10 or more would clear nothing.
  for (std::size_t i = first; i < std::size(fields); ++i) std::memset(fields[i].text, 0, fields[i].width);
}

std::vector<BYTE> PackJob(const tagTAV_LOGINFO& r, bool long_layout) {
  // The 0xEE filling makes a byte that the packer fails to clear visible as non-zero.
  std::vector<BYTE> out(kLogEnumEntryMax, 0xEE);
  // Shrinks the vector to the packed length. A refusal returns 0 and leaves it empty, which the
  // tests catch by checking the size first.
  out.resize(PackLogEnumJob(out, r, long_layout));
  return out;
}

std::vector<BYTE> PackQueued(const TAV_QUEUEJOB_INFO& q) {
  // Starts from the same non-zero filling as PackJob, for the same check of the padding.
  std::vector<BYTE> out(kLogEnumEntryMax, 0xEE);
  out.resize(PackLogEnumQueueJob(out, q));
  return out;
}

// Where the texts of full-width fields start (EventId .. BusinessName take
// 5 + 41 + 16 + 16 + 16 + 33 bytes with their terminators).
constexpr std::size_t kCommandShort = 100 + 127;
// 365, against 227 in the short layout; the 127 bytes are the six texts before Command.
constexpr std::size_t kCommandLong = 238 + 127;

// The real decoder reads what the real packers wrote, whole and cut short.
TEST(LogEnumEntry, DecoderReadsWhatThePackersWrote) {
  const tagTAV_LOGINFO full = FullRecord();
  tagTAV_LOGINFO unterminated = full;  // a UserName filling its field
  // Overwrites all 41 bytes, so no terminator is left in the field. The packer must stop at the
  // field's width, and 40 letters are expected back.
  std::memset(unterminated.UserName, 'n', sizeof unterminated.UserName);
  LogEnumEntry unterminated_want = ExpectedOf(full, true);
  Fill(unterminated_want.UserName, 'n');

  LogEnumEntry cut_in_command = ExpectedOf(full, true);
  // Text 6 is Command. It is emptied with the ones after it, then given back the ten letters that
  // lie before the cut at 365 + 10.
  EmptyTextsFrom(&cut_in_command, 6);
  std::memset(cut_in_command.Command, 'c', 10);
  LogEnumEntry cut_after_event_id = ExpectedOf(full, false);
  // 105 bytes end just behind EventId's terminator, so the decoder keeps EventId and finds no room
  // for UserName.
  EmptyTextsFrom(&cut_after_event_id, 1);
  // The expected values come from the short form because 237 bytes are one too few for the long
  // fields: the decoder returns after StartMethod, without the condition fields or texts.
  LogEnumEntry long_head_only = ExpectedOf(full, false);
  EmptyTextsFrom(&long_head_only, 0);

  // The largest size_t marks a case that is not cut; no packed entry is that long.
  constexpr std::size_t kWhole = static_cast<std::size_t>(-1);
  struct Case {
    const char* name;
    std::vector<BYTE> packed;
    bool long_layout;
    std::size_t cut;  // bytes the decoder is given
    LogEnumEntry want;
  };
  const Case kCases[] = {
      {"job record, short layout", PackJob(full, false), false, kWhole, ExpectedOf(full, false)},
      {"job record, long layout", PackJob(full, true), true, kWhole, ExpectedOf(full, true)},
      {"queued job", PackQueued(FullQueued()), true, kWhole, ExpectedOf(FullQueued())},
      {"a text filling its field is cut to its width less one", PackJob(unterminated, true), true, kWhole,
       unterminated_want},
      {"cut inside Command: the rest empty", PackJob(full, true), true, kCommandLong + 10, cut_in_command},
      {"short layout cut after EventId", PackJob(full, false), false, 105, cut_after_event_id},
      {"long layout cut before its long fields end", PackJob(full, true), true, 237, long_head_only},
      {"cut inside the fixed words: all 0", PackJob(full, true), true, 99, LogEnumEntry{}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // An empty vector means that the packer refused. Stopping here also keeps first() below from
    // being asked for more bytes than there are.
    ASSERT_GT(c.packed.size(), 0u);
    std::span<const BYTE> in(c.packed);
    if (c.cut != kWhole) in = in.first(c.cut);
    ExpectEntry(DecodeLogEnumEntry(in, c.long_layout), c.want);
  }
}

// The packed form against the layout: fixed words at their offsets, the
// texts where the layout puts them, the length word's formula and the zero
// padding behind the texts.
TEST(LogEnumEntry, PackedFieldsLandAtTheirOffsets) {
  const tagTAV_LOGINFO full = FullRecord();
  // The strings are named locals because the rows keep only their c_str() pointers, which must
  // stay valid until the loop below has run.
  const std::string u40(40, 'u');
  const std::string c256(256, 'c');
  const std::string p256(256, 'p');
  const std::string queued_user(40, 'U');
  const std::string queued_command(256, 'C');
  struct Case {
    const char* name;
    std::vector<BYTE> packed;
    std::size_t length;     // the length word; every text full width
    std::size_t texts_end;  // offset after the last terminator
    std::vector<test::FieldCase> fields;
  };
  // Ten texts of full width take 1155 bytes with their terminators.
  const Case kCases[] = {
      {"job record, short layout",
       PackJob(full, false),
       100 + 1155 - 100 + 104,
       100 + 1155,
       {{"flags", 4, 4, 0x30102},
        {"BoxNo", 8, 2, 7},
        {"JobNetRevision", 10, 2, 0x0203},
        {"JobNo", 12, 4, 4711},
        {"ExitCode", 16, 4, 0xFFFFFFFE},
        {"StartTime", 72, 4, 1700000000},
        {"ElapsedTime", 80, 4, 123},
        {"EarlierJobNo", 84, 4, 4690},
        {"TimeLimit", 88, 4, 30},
        {"StartMethod", 92, 2, 2},
        {"spare", 94, 6, 0},
        {"EventId", 100, 5, 0, "eeee"},
        {"UserName", 105, 41, 0, u40.c_str()},
        {"Command", kCommandShort, 257, 0, c256.c_str()},
        {"Parameters", 100 + 1155 - 257, 257, 0, p256.c_str()}}},
      {"job record, long layout",
       PackJob(full, true),
       238 + 1155 - 100 + 240,
       238 + 1155,
       {{"flags", 4, 4, 0x30102},
        {"JobNo", 12, 4, 4711},
        {"TimeLimit", 88, 4, 30},
        {"ConditionCode", 100, 4, 5},
        {"ConditionText1", 104, 2, 0x0201},
        {"ConditionText2", 168, 2, 0xFEFF},
        {"record bytes 1420..1425", 232, 6, 0xA5A4A3A2A1A0},
        {"EventId", 238, 5, 0, "eeee"},
        {"UserName", 243, 41, 0, u40.c_str()},
        {"Command", kCommandLong, 257, 0, c256.c_str()},
        {"Parameters", 238 + 1155 - 257, 257, 0, p256.c_str()}}},
      {"queued job",
       PackQueued(FullQueued()),
       239 + 41 + 16 + 16 + 16 + 33 + 257 + 3 - 100 + 240,
       239 + 41 + 16 + 16 + 16 + 33 + 257 + 3,
       {{"flags", 4, 4, 0x8008},
        {"BoxNo", 8, 2, 0x8005},
        {"JobNo", 12, 4, 812},
        {"State", 20, 4, 7},
        {"JobPriority", 24, 4, 4},
        {"EntryTime", 72, 4, 1700000456},
        {"no long fields", 100, 4, 0},
        {"EventId", 238, 1, 0},
        {"UserName", 239, 41, 0, queued_user.c_str()},
        {"Command", 239 + 122, 257, 0, queued_command.c_str()}}},
  };
  // Multi-byte rows read low byte first: ConditionText1 starts 01 02 and is expected as 0x0201,
  // and the six record bytes A0 to A5 as 0xA5A4A3A2A1A0. The queued texts end at 621, so that
  // entry's length is 621 - 100 + 240 = 761.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The vector's size is the value the packer returned; the next check compares the length word
    // stored in the entry with the same number.
    ASSERT_EQ(c.packed.size(), c.length);
    EXPECT_EQ(LeAt(c.packed, 0, 2), c.length);
    EXPECT_EQ(LeAt(c.packed, 2, 2), 0u);
    ExpectFields(c.packed, c.fields);
    // Covers 4 bytes in the short layout and 140 in the long one.
    for (std::size_t i = c.texts_end; i < c.length; ++i) EXPECT_EQ(c.packed[i], 0) << "padding at " << i;
  }
}

// The packers write nothing into a buffer smaller than the largest entry,
// and zero the whole buffer they are given room in.
TEST(LogEnumEntry, PackersNeedTheirWholeRoom) {
  // One byte less than required. These entries are shorter than 2048 bytes, so the refusal depends
  // on the fixed minimum and not on the entry's own length.
  std::vector<BYTE> small(kLogEnumEntryMax - 1, 0xEE);
  EXPECT_EQ(PackLogEnumJob(small, FullRecord(), true), 0u);
  EXPECT_EQ(PackLogEnumQueueJob(small, FullQueued()), 0u);
  // The untouched 0xEE bytes show that the size check comes before the clearing.
  EXPECT_EQ(small, std::vector<BYTE>(kLogEnumEntryMax - 1, 0xEE));
  std::vector<BYTE> room(kLogEnumEntryMax, 0xEE);
  const std::size_t n = PackLogEnumQueueJob(room, FullQueued());
  ASSERT_GT(n, 0u);
  // Starts behind the returned length, where only the clearing of the full 2048 bytes can have
  // replaced 0xEE.
  for (std::size_t i = n; i < room.size(); ++i) ASSERT_EQ(room[i], 0) << i;
}

}  // namespace
}  // namespace common
