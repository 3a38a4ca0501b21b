/*
 * Checks the control pipe records at three levels: where each field lies in its struct, how many
 * bytes each type takes, and what encoding and decoding do to whole records. The typed structs are
 * filled by field name and then copied into the general 512-byte record, since the encoder and
 * decoder accept only that. Decoding is tried on intact, shortened and unknown records.
 */
#include "libs/common/records/control_pipe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libs/common/records/test_bytes.h"

namespace common {
namespace {

using test::BytesOf;
using test::ExpectFields;

// T must be trivially copyable and no larger than 512 bytes. The bytes behind it stay zero, which
// the whole-buffer comparison in the round trip depends on.
template <class T>
TV_CONTROL_PIPE_RECORD AsRecord(const T& r) {
  TV_CONTROL_PIPE_RECORD rec{};
  std::memcpy(&rec, &r, sizeof r);
  return rec;
}

TEST(ControlPipe, RecordsLandAtTheirOffsets) {
  TvCtlControlRecord ctl{};
  ctl.JobNo = 12;
  ctl.Type = kCtlTerminateWithCode;
  // With the high bit set, this value needs all four bytes to survive unchanged.
  ctl.Value = 0xFFFFFFFB;
  SetFieldText(ctl.Machine, "NODE1");
  ExpectFields(BytesOf(ctl),
               {{"JobNo", 0, 4, 12}, {"Type", 4, 4, 64}, {"Value", 8, 4, 0xFFFFFFFB}, {"Machine", 12, 20, 0, "NODE1"}});
  TvCtlFinishedRecord fin{};
  fin.JobNo = 1;
  fin.Type = kCtlDerivedFinished;
  fin.DerivedJobNo = 2;
  // The flag 0x8000 and box 7 share one word, giving the 0x8007 expected below.
  fin.JobBoxId = kJobBoxIdRecovery | 7;
  fin.EndKind = 3;
  fin.EndCode = 0x20000003;
  fin.Figures[0] = 11;
  SetFieldText(fin.Machine, "NODE2");
  SetFieldText(fin.StdoutFile, "C:\\o.tmp");
  ExpectFields(BytesOf(fin), {{"DerivedJobNo", 8, 4, 2},
                              {"JobBoxId", 12, 4, 0x8007},
                              {"EndKind", 16, 4, 3},
                              {"EndCode", 20, 4, 0x20000003},
                              {"Figures[0]", 24, 4, 11},
                              {"Machine", 44, 18, 0, "NODE2"},
                              {"StdoutFile", 62, 266, 0, "C:\\o.tmp"}});
  TvCtlStartedRecord st{};
  st.Type = kCtlDerivedStarted;
  SetFieldText(st.Machine, "NODE3");
  SetFieldText(st.StdoutFile, "x");
  ExpectFields(BytesOf(st),
               {{"StartKind", 16, 4, 0}, {"Machine", 20, 18, 0, "NODE3"}, {"StdoutFile", 38, 266, 0, "x"}});
  TvCtlInfoRecord info{};
  // The last figure is the telling one: 16 + 4 * 4 puts it at 32, right before Machine at 36.
  info.Figures[4] = 5;
  SetFieldText(info.Machine, "NODE4");
  ExpectFields(BytesOf(info), {{"Figures[4]", 32, 4, 5}, {"Machine", 36, 20, 0, "NODE4"}});
}

TEST(ControlPipe, SizesByType) {
  struct Case {
    DWORD type;
    std::size_t size;
  };
  // The three zero sizes cover a gap in the numbering (6), the number after the last derived
  // notice (22) and type 0.
  const Case kCases[] = {{1, 32},  {2, 32},   {3, 32},   {4, 32},  {5, 32},  {7, 32},  {8, 32}, {64, 32}, {128, 32},
                         {16, 36}, {17, 304}, {18, 328}, {19, 56}, {20, 36}, {21, 36}, {6, 0},  {22, 0},  {0, 0}};
  for (const Case& c : kCases) EXPECT_EQ(ControlRecordSize(c.type), c.size) << c.type;
}

TEST(ControlPipe, DerivedNoticesTravelCodedAndComeBackWhole) {
  TvCtlFinishedRecord fin{};
  fin.JobNo = 40;
  fin.Type = kCtlDerivedFinished;
  fin.DerivedJobNo = 41;
  fin.EndKind = 1;
  SetFieldText(fin.Machine, "NODE5");
  SetFieldText(fin.StdoutFile, "D:\\stdout\\00000029.tmp");
  TvCtlStartedRecord st{};
  st.JobNo = 40;
  st.Type = kCtlDerivedStarted;
  SetFieldText(st.Machine, "NODE5");
  for (const TV_CONTROL_PIPE_RECORD& plain : {AsRecord(fin), AsRecord(st)}) {
    SCOPED_TRACE(plain.Type);
    // Encoding overwrites its argument, so it works on a copy and plain remains for the
    // comparison.
    TV_CONTROL_PIPE_RECORD rec = plain;
    const std::size_t n = EncodeControlRecord(&rec);
    // A record that failed to code would return its full size and be accepted as plain, leaving
    // expansion untested; a smaller n rules that out.
    ASSERT_LT(n, ControlRecordSize(plain.Type));
    TV_CONTROL_PIPE_RECORD rx{};
    std::memcpy(&rx, &rec, n);
    ASSERT_TRUE(DecodeControlRecord(&rx, n));
    // Comparing all 512 bytes also shows that expansion wrote nothing behind the record's end.
    EXPECT_EQ(std::memcmp(&rx, &plain, sizeof plain), 0);
    TV_CONTROL_PIPE_RECORD cut{};
    std::memcpy(&cut, &rec, n - 1);
    // One byte short, the record neither expands nor has its full size, so the plain fallback
    // cannot accept it.
    EXPECT_FALSE(DecodeControlRecord(&cut, n - 1));
  }
}

TEST(ControlPipe, DecodeRefusesUnknownAndShortRecords) {
  TvCtlControlRecord ctl{};
  ctl.Type = kCtlSuspend;
  TV_CONTROL_PIPE_RECORD rec = AsRecord(ctl);
  EXPECT_EQ(EncodeControlRecord(&rec), kCtlControlSize);
  EXPECT_TRUE(DecodeControlRecord(&rec, kCtlControlSize));
  EXPECT_FALSE(DecodeControlRecord(&rec, kCtlControlSize - 1));
  EXPECT_FALSE(DecodeControlRecord(&rec, 4));
  // 513 is refused on the length alone, before the record is read.
  EXPECT_FALSE(DecodeControlRecord(&rec, kControlPipeBufferSize + 1));
  // A length of 32 would satisfy the head check, so the refusal below comes from the type.
  rec.Type = 99;
  EXPECT_EQ(EncodeControlRecord(&rec), 0u);
  EXPECT_FALSE(DecodeControlRecord(&rec, kCtlControlSize));
}

}  // namespace
}  // namespace common
