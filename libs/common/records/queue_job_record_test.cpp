/*
 * Checks the byte layout of queued-job records and what their serialized forms accept and refuse.
 * A fixed sample record or a randomly filled one is packed, looked at byte by byte or unpacked
 * again, and the result is compared with the source by memcmp. That comparison works because the
 * record has no compiler padding and its reserved bytes stay 0 on both sides. Buffers start at the
 * largest possible size and are cut to the returned length, since the checks on the box and name
 * lists count back from the end.
 */
#include "libs/common/records/queue_job_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libs/common/records/test_bytes.h"

namespace common {
namespace {

using test::BytesOf;
using test::ExpectFields;
using test::LeAt;
using test::TextAt;

// Shared input of the job record tests, which hard-code offsets that follow from it. Fields not
// set here stay 0, so ExecMachine, WorkFolder and StdOutFolder pack as bare zero lengths. The
// texts total 84 bytes, which puts the exclusive count at 116 + 44 + 84 = 244 and makes the packed
// form 326 bytes. A change in the number of names or boxes moves the tail offsets used below.
TV_QUEUE_JOB_RECORD SampleRecord() {
  TV_QUEUE_JOB_RECORD r{};
  r.RecordSize = kQueueJobRecordSize;
  r.JobNo = 1001;
  r.RootJobNo = 900;
  r.ParentJobNo = 950;
  r.BoxNo = 12;
  r.QueueState = kQueueStateWaiting;
  r.JobPriority = 2;
  r.StdoutMode = 3;
  r.SubmitterPid = 4242;
  r.StartKind = kStartKindRepeatLate;
  r.EnvTopPid = 0x55;
  r.BoxCount = 2;
  r.BoxNumbers[0] = 7;
  // The high bit is set so that a box number losing any of its 32 bits on the way would show.
  r.BoxNumbers[1] = 0x80000009;
  r.RepeatInterval = 60;
  r.NoWatch = 1;
  r.SubmitTime = 1700000123;
  SetFieldText(r.UserName, "alice");
  SetFieldText(r.SubmitMachine, "PC01");
  SetFieldText(r.QueueName, "QUEUE1");
  SetFieldText(r.BusinessName, "nightly");
  SetFieldText(r.Command, "C:\\bin\\nightly.exe");
  SetFieldText(r.Parameters, "/all");
  SetFieldText(r.EnvFile, "C:\\tavo\\TEMP\\_EV1A.tmp");
  r.RunJobNo = kRunJobNoRestoredHeld;
  r.NestLevel = 2;
  r.EarlierJobNo = 990;
  r.TimeLimit = 30;
  r.StartMethod = 2;
  r.EndMessageTarget = 1;
  r.EventLogReport = 4;
  r.ExclusiveFlag = 1;
  r.ExclusiveCount = 2;
  SetFieldText(r.ExclusiveNames[0], "backup");
  SetFieldText(r.ExclusiveNames[1], "reindex");
  SetFieldText(r.UserStdOutFile, "D:\\out\\nightly.log");
  return r;
}

TEST(QueueJobRecord, FileRecordFieldsLandAtTheirOffsets) {
  // A number row gives name, offset, width and value; a text row has 0 as its value and the
  // expected string last. Array elements are addressed by hand: BoxNumbers[1] is at 64 + 4 = 68.
  ExpectFields(BytesOf(SampleRecord()), {
                                            {"RecordSize", 0, 4, 4172},
                                            {"JobNo", 4, 4, 1001},
                                            {"QueueState", 20, 4, 7},
                                            {"StartKind", 48, 4, 3},
                                            {"BoxCount", 60, 4, 2},
                                            {"BoxNumbers[1]", 68, 4, 0x80000009},
                                            {"RepeatInterval", 2112, 4, 60},
                                            {"SubmitTime", 2128, 4, 1700000123},
                                            {"UserName", 2132, 41, 0, "alice"},
                                            {"QueueName", 2189, 16, 0, "QUEUE1"},
                                            {"BusinessName", 2221, 33, 0, "nightly"},
                                            {"Command", 2254, 257, 0, "C:\\bin\\nightly.exe"},
                                            {"EnvFile", 3025, 257, 0, "C:\\tavo\\TEMP\\_EV1A.tmp"},
                                            {"RunJobNo", 3540, 4, 0xFFFFFFFF},
                                            {"TimeLimit", 3556, 4, 30},
                                            {"StartMethod", 3560, 2, 2},
                                            {"EndMessageTarget", 3568, 4, 1},
                                            {"ExclusiveCount", 3580, 4, 2},
                                            {"ExclusiveNames[1]", 3584 + 33, 33, 0, "reindex"},
                                            {"UserStdOutFile", 3914, 257, 0, "D:\\out\\nightly.log"},
                                        });
}

TEST(QueueJobRecord, PackedFormPutsFixedWordsThenLengthPrefixedTexts) {
  std::vector<BYTE> buf(kQueueJobPackedMax);
  const std::size_t n = PackQueueJobRecord(buf, SampleRecord());
  ASSERT_GT(n, kPackedTextsOffset);
  // From here n is also the end of the buffer, so the tail can be found by subtraction.
  buf.resize(n);
  ExpectFields(buf, {
                        {"JobNo", 0, 4, 1001},
                        {"StartKind", 44, 4, 3},
                        {"EnvTopPid", 52, 4, 0x55},
                        {"RepeatInterval", 56, 4, 60},
                        {"NoWatch", 68, 4, 1},
                        {"SubmitTime", 72, 4, 1700000123},
                        {"RunJobNo", 76, 4, 0xFFFFFFFF},
                        {"TimeLimit", 92, 4, 30},
                        {"StartMethod", 96, 2, 2},
                        {"EndMessageTarget", 104, 4, 1},
                        {"ExclusiveFlag", 112, 4, 1},
                        {"user length", 116, 4, 5},
                        {"machine length", 125, 4, 4},
                    });
  // The five bytes of the name fill 120 to 124 with no terminator, so the next length word starts
  // at 125, which is not a multiple of 4.
  EXPECT_EQ(std::string(buf.begin() + 120, buf.begin() + 125), "alice");
  // The tail: two 33-byte names, then the box count and the two numbers.
  EXPECT_EQ(LeAt(buf, n - 12, 4), 2u);
  // The last 12 bytes are the box count and two numbers: with n = 326 they start at 314, 318 and
  // 322.
  EXPECT_EQ(LeAt(buf, n - 4, 4), 0x80000009u);
  EXPECT_EQ(TextAt(buf, n - 12 - 33, 33), "reindex");
  // Before the box count come two 33-byte slots (66 bytes), and before those the exclusive count,
  // at 326 - 12 - 66 - 4 = 244.
  EXPECT_EQ(LeAt(buf, n - 12 - 66 - 4, 4), 2u);

  // The detail form is the packed form with a zero word at 116.
  std::vector<BYTE> detail(kQueueJobDetailMax);
  const std::size_t dn = ConvertQueueJobToDetail(detail, SampleRecord());
  ASSERT_EQ(dn, n + 4);
  detail.resize(dn);
  EXPECT_EQ(LeAt(detail, 116, 4), 0u);
  EXPECT_EQ(LeAt(detail, 120, 4), 5u);
  std::vector<BYTE> back(n);
  // The target has exactly n bytes, so this also shows that a buffer without spare room is enough.
  ASSERT_EQ(ConvertDetailToPacked(back, detail), n);
  EXPECT_EQ(back, buf);
}

// Random records with texts of random lengths up to their widths; packing
// and unpacking (both forms) restore them byte for byte.
TEST(QueueJobRecord, PackedAndDetailFormsRoundTrip) {
  // The constant seed gives the same records on every run, so a reported round number can be
  // reproduced.
  std::mt19937 rng(20240601);
  auto text = [&rng](auto& field) {
    constexpr std::size_t n = sizeof(field);
    // The length runs from 0 to the field width less one, which leaves room for the terminator: at
    // most 40 characters for the 41-byte UserName.
    std::string s(rng() % n, 'a');
    // The characters run from 0x21 to 0x7E. A zero byte must not occur, as packing stops at the
    // first one and the rest of the text would be lost.
    for (char& c : s) c = static_cast<char>(0x21 + rng() % 0x5E);
    SetFieldText(field, s);
  };
  for (int round = 0; round < 200; ++round) {
    TV_QUEUE_JOB_RECORD r{};
    r.RecordSize = kQueueJobRecordSize;
    // These are the 27 DWORDs of the packed head. RecordSize and the two counts are set separately
    // because arbitrary values there would not survive the round trip; reserved bytes are left 0
    // because unpacking returns them as 0.
    DWORD* words[] = {&r.JobNo,          &r.RootJobNo,     &r.ParentJobNo,     &r.BoxNo,        &r.QueueState,
                      &r.JobPriority,    &r.StdoutMode,    &r.StdInHandle,     &r.StdOutHandle, &r.StdErrHandle,
                      &r.SubmitterPid,   &r.StartKind,     &r.NoParentNotice,  &r.EnvTopPid,    &r.RepeatInterval,
                      &r.RepeatLimit,    &r.RepeatEndTime, &r.NoWatch,         &r.SubmitTime,   &r.RunJobNo,
                      &r.NestLevel,      &r.EarlierJobNo,  &r.RepeatLastCount, &r.TimeLimit,    &r.EndMessageTarget,
                      &r.EventLogReport, &r.ExclusiveFlag};
    for (DWORD* w : words) *w = rng();
    r.StartMethod = static_cast<WORD>(rng());
    text(r.UserName);
    text(r.SubmitMachine);
    text(r.QueueName);
    text(r.ExecMachine);
    text(r.BusinessName);
    text(r.Command);
    text(r.Parameters);
    text(r.WorkFolder);
    text(r.EnvFile);
    text(r.StdOutFolder);
    text(r.UserStdOutFile);
    r.ExclusiveCount = rng() % (kMaxExclusiveNames + 1);
    // Only counted slots are filled. The form carries no others, so anything in an unused slot
    // would be missing after unpacking and fail the comparison; the same holds for the box
    // numbers.
    for (DWORD i = 0; i < r.ExclusiveCount; ++i) text(r.ExclusiveNames[i]);
    // Round 0 forces the full 512 box numbers, a count the random choice might not hit.
    r.BoxCount = round == 0 ? kMaxBoxNumbers : rng() % (kMaxBoxNumbers + 1);
    for (DWORD i = 0; i < r.BoxCount; ++i) r.BoxNumbers[i] = rng();

    std::vector<BYTE> packed(kQueueJobPackedMax);
    const std::size_t n = PackQueueJobRecord(packed, r);
    ASSERT_NE(n, 0u);
    packed.resize(n);
    TV_QUEUE_JOB_RECORD out;
    // The 0xCC fill proves that unpacking clears the whole record: reserved bytes, text tails and
    // unused slots would otherwise keep it and differ from r.
    std::memset(&out, 0xCC, sizeof out);
    ASSERT_TRUE(UnpackQueueJobRecord(&out, packed));
    ASSERT_EQ(std::memcmp(&out, &r, sizeof r), 0) << "round " << round;

    std::vector<BYTE> detail(kQueueJobDetailMax);
    const std::size_t dn = ConvertQueueJobToDetail(detail, r);
    ASSERT_EQ(dn, n + 4);
    detail.resize(dn);
    ASSERT_TRUE(UnpackQueueJobDetail(&out, detail));
    ASSERT_EQ(std::memcmp(&out, &r, sizeof r), 0) << "round " << round;
  }
}

TEST(QueueJobRecord, UnpackRefusesMalformedForms) {
  std::vector<BYTE> good(kQueueJobPackedMax);
  // The argument is evaluated before the vector shrinks, so packing still sees the full-size
  // buffer.
  good.resize(PackQueueJobRecord(good, SampleRecord()));
  const TV_QUEUE_JOB_RECORD sentinel = SampleRecord();

  // Every cut short of the box list's end is refused; the record stays.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    // A fresh copy for each cut, so that a change made by one refused call cannot be hidden by
    // another.
    TV_QUEUE_JOB_RECORD r = sentinel;
    ASSERT_FALSE(UnpackQueueJobRecord(&r, std::span<const BYTE>(good.data(), cut))) << cut;
    ASSERT_EQ(std::memcmp(&r, &sentinel, sizeof r), 0);
  }
  // Bytes behind the box list are ignored.
  std::vector<BYTE> longer = good;
  longer.resize(good.size() + 10, 0xEE);
  TV_QUEUE_JOB_RECORD r{};
  EXPECT_TRUE(UnpackQueueJobRecord(&r, longer));

  // Copies bytewise because the offsets in the variable part need not be aligned for a DWORD.
  auto put32 = [](std::vector<BYTE>& b, std::size_t off, DWORD v) { std::memcpy(b.data() + off, &v, 4); };
  const std::size_t names_at = good.size() - 12 - 66 - 4;  // exclusive count
  const std::size_t boxes_at = good.size() - 12;           // box count
  struct Case {
    const char* what;
    std::size_t offset;
    DWORD value;
  };
  // Each value is one above its limit. A 41-byte user text would fill the 41-byte field and leave
  // no place for the terminator, so 40 is the longest accepted.
  const Case kCases[] = {
      {"user text of 41 bytes leaves no terminator", 116, 41},
      {"exclusive count above 10", names_at, 11},
      {"box count above 512", boxes_at, 513},
  };
  for (const Case& c : kCases) {
    std::vector<BYTE> bad = good;
    // For the box count, 513 numbers need 2052 bytes, which the added 4096 cover, so the form is
    // not refused for being cut short.
    bad.resize(bad.size() + 4096, 'x');  // plenty of bytes: only the limit refuses
    put32(bad, c.offset, c.value);
    EXPECT_FALSE(UnpackQueueJobRecord(&r, bad)) << c.what;
  }
  std::vector<BYTE> unterminated = good;
  // Overwrites all 33 bytes of the first name slot, which starts right behind the 4-byte count, so
  // no zero is left in it.
  std::memset(unterminated.data() + names_at + 4, 'n', 33);
  EXPECT_FALSE(UnpackQueueJobRecord(&r, unterminated)) << "name without terminator";
}

TEST(QueueJobRecord, PackRefusesTooSmallBufferAndCapsCounts) {
  TV_QUEUE_JOB_RECORD r = SampleRecord();
  std::vector<BYTE> buf(kQueueJobPackedMax);
  const std::size_t n = PackQueueJobRecord(buf, r);
  // One byte less than needed is the tightest case that must fail.
  std::vector<BYTE> small(n - 1);
  EXPECT_EQ(PackQueueJobRecord(small, r), 0u);

  r.ExclusiveCount = 99;  // a record holds 10 names and 512 numbers
  r.BoxCount = 100000;
  // Without the cap, packing would read far beyond the record's arrays. With it the form is 244 +
  // 4 + 330 + 4 + 2048 = 2630 bytes; the slots the sample leaves zeroed count as valid empty
  // names.
  const std::size_t m = PackQueueJobRecord(buf, r);
  ASSERT_NE(m, 0u);
  TV_QUEUE_JOB_RECORD out{};
  ASSERT_TRUE(UnpackQueueJobRecord(&out, std::span<const BYTE>(buf.data(), m)));
  EXPECT_EQ(out.ExclusiveCount, kMaxExclusiveNames);
  EXPECT_EQ(out.BoxCount, kMaxBoxNumbers);
}

TEST(QueueJobInfo, RecordAndEntryFieldsLandAtTheirOffsets) {
  TAV_QUEUEJOB_INFO q{};
  // Unpacking sets Size to 780 itself, so the source needs it too for the memcmp at the end to
  // match.
  q.Size = kQueueJobInfoSize;
  q.JobNo = 31;
  q.RootJobNo = 30;
  q.State = kQueueStateHeld;
  q.JobPriority = 1;
  q.EntryTime = 1700000500;
  SetFieldText(q.UserName, "bob");
  SetFieldText(q.SubmitMachine, "PC02");
  SetFieldText(q.QueueName, "Q2");
  SetFieldText(q.ExecMachine, "NODE9");
  SetFieldText(q.BusinessName, "report");
  SetFieldText(q.Command, "report.bat");
  q.StartPending = 1;
  q.ExclusiveFlag = 1;
  q.ExclusiveCount = 1;
  SetFieldText(q.ExclusiveNames[0], "ledger");
  q.StartKind = kStartKindSchedule;
  ExpectFields(BytesOf(q), {{"Size", 0, 4, 780},
                            {"JobNo", 12, 4, 31},
                            {"State", 28, 4, 8},
                            {"EntryTime", 36, 4, 1700000500},
                            {"UserName", 40, 41, 0, "bob"},
                            {"ExecMachine", 113, 16, 0, "NODE9"},
                            {"Command", 162, 257, 0, "report.bat"},
                            {"StartPending", 419, 1, 1},
                            {"ExclusiveCount", 424, 4, 1},
                            {"ExclusiveNames[0]", 428, 33, 0, "ledger"},
                            {"StartKind", 760, 4, 1}});

  std::vector<BYTE> entry(kQueueInfoEntryMax);
  const std::size_t n = ConvertQueueJobToQInfo(entry, q);
  ASSERT_NE(n, 0u);
  entry.resize(n);
  // StartPending is a single byte but is compared over four, which also checks that the three
  // bytes behind it are zero.
  ExpectFields(entry, {{"JobNo", 0, 4, 31},
                       {"RootJobNo", 4, 4, 30},
                       {"State", 16, 4, 8},
                       {"zero", 24, 4, 0},
                       {"StartKind", 44, 4, 1},
                       {"EntryTime", 72, 4, 1700000500},
                       {"ExclusiveFlag", 112, 4, 1},
                       {"StartPending", 116, 4, 1},
                       {"user length", 120, 4, 3}});
  // Six texts, five empty ones, one name, the closing zero.
  const std::size_t texts = 6 * 4 + 3 + 4 + 2 + 5 + 6 + 10 + 5 * 4;
  // The six texts hold 30 characters, so texts is 24 + 30 + 20 = 74 and the entry is 120 + 74 + 4
  // + 33 + 4 = 235 bytes.
  EXPECT_EQ(n, kDetailTextsOffset + texts + 4 + 33 + 4);
  // In the detail form's shape this word stands where the box count would be, so the entry reads
  // as one with an empty box list.
  EXPECT_EQ(LeAt(entry, n - 4, 4), 0u);

  TAV_QUEUEJOB_INFO back{};
  ASSERT_TRUE(UnpackQueueJobInfo(&back, entry));
  EXPECT_EQ(std::memcmp(&back, &q, sizeof q), 0);
  // The cuts stop below n - 4 = 231, so each of them loses at least one byte of the name list or
  // of something before it.
  for (std::size_t cut = 0; cut < n - 4; ++cut)
    ASSERT_FALSE(UnpackQueueJobInfo(&back, std::span<const BYTE>(entry.data(), cut))) << cut;
}

TEST(QueueJobRecord, QueueFileNamesPadTheJobNumber) {
  struct Case {
    DWORD job;
    const char* prefix;
    const char* name;
  };
  // The cases cover a one-digit number padded with nine spaces, a ten-digit number that needs no
  // padding, and the failover prefix, which goes before JOB and does not use up any of the ten
  // characters.
  const Case kCases[] = {
      {5, "", "JOB         5"},
      {1234567890, "", "JOB1234567890"},
      {42, kQueueFilePrefixFailover, "FOJOB        42"},
  };
  for (const Case& c : kCases) EXPECT_EQ(QueueFileName(c.job, c.prefix), c.name);
}

}  // namespace
}  // namespace common
