/*
 * Pins the byte layout of the status and service messages, checks which message numbers count as
 * answered kinds or service requests, and takes the job block through its coding and back. The
 * layout tests fill a record, copy it out with BytesOf and let ExpectFields compare it at literal
 * offsets, so a moved field fails even though the struct still compiles. SampleCreate supplies the
 * job block for the layout test and both coding tests. There EncodeJobBlockMessage rewrites the
 * message in place and returns the length that DecodeJobBlockMessage is then given.
 */
#include "libs/common/records/status_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libs/common/records/test_bytes.h"

namespace common {
namespace {

using test::BytesOf;
using test::ExpectFields;

// The layout test repeats these values in its table, so change both together. The texts are short
// on purpose of the coding test: it expects the message to shrink to about a quarter, which long
// texts would prevent.
TvStatusJobBlockMessage SampleCreate() {
  TvStatusJobBlockMessage m{};
  m.Kind = TAVO_MAILID_CREATE;
  STATUS_MESSAGE_BLOCK& b = m.Block;
  // The flags and the 2 share one 16-bit field; the layout test expects them combined as 0x1202.
  b.Flags = kBlockFlagStdoutSaved | kBlockFlagOption1 | 2;
  b.BoxNo = 4;
  b.JobNo = 5001;
  b.RootJobNo = 5000;
  b.EndKind = 0;
  b.RootJobPid = 0x400;
  b.NoQueue = 1;
  b.StatusValue = 17;
  b.TimeLimit = 15;
  b.StartMethod = 2;
  b.NoWatch = 1;
  b.StartTime = 1700001000;
  SetFieldText(b.UserName, "carol");
  SetFieldText(b.MachineName, "PC04");
  SetFieldText(b.QueueName, "Q4");
  SetFieldText(b.ExecMachine, "NODE4");
  SetFieldText(b.BusinessName, "etl");
  SetFieldText(b.Command, "etl.exe");
  SetFieldText(b.Parameters, "--full");
  SetFieldText(b.WorkFolder, "D:\\etl");
  SetFieldText(b.OutputFile, "D:\\tavo\\stdout\\0000138a.tmp");
  return m;
}

// The texts follow one another without padding from offset 101: UserName takes 41 bytes, so
// MachineName begins at 142, and Command at 223 plus 257 bytes puts Parameters at 480. Offsets
// missing from the table, such as 8 to 11, are not checked.
TEST(StatusMessage, JobBlockFieldsLandAtMessageOffsets) {
  // Message offset = block offset + 4.
  ExpectFields(BytesOf(SampleCreate()), {
                                            {"kind", 0, 4, 16},
                                            {"Flags", 4, 2, 0x1202},
                                            {"BoxNo", 6, 2, 4},
                                            {"JobNo", 12, 4, 5001},
                                            {"RootJobNo", 16, 4, 5000},
                                            {"RootJobPid", 36, 4, 0x400},
                                            {"NoQueue", 44, 4, 1},
                                            {"StatusValue", 48, 4, 17},
                                            {"TimeLimit", 68, 4, 15},
                                            {"StartMethod", 72, 2, 2},
                                            {"NoWatch", 80, 4, 1},
                                            {"StartTime", 88, 4, 1700001000},
                                            {"UserName", 101, 41, 0, "carol"},
                                            {"MachineName", 142, 16, 0, "PC04"},
                                            {"QueueName", 158, 16, 0, "Q4"},
                                            {"ExecMachine", 174, 16, 0, "NODE4"},
                                            {"BusinessName", 190, 33, 0, "etl"},
                                            {"Command", 223, 257, 0, "etl.exe"},
                                            {"Parameters", 480, 257, 0, "--full"},
                                            {"WorkFolder", 737, 257, 0, "D:\\etl"},
                                            {"OutputFile", 994, 258, 0, "D:\\tavo\\stdout\\0000138a.tmp"},
                                        });
}

TEST(StatusMessage, SmallRecordsLandAtTheirOffsets) {
  // The values are given by position, so reordering the struct's fields moves them. The seventh
  // value, 0, fills the place before HasChildren, whose 1 is expected at offset 28. The exit code
  // is 32 bits of -10 and is compared unsigned.
  const TvStatusEndMessage end{TAVO_MAILID_TERM, 7, 0xFFFFFFF6, 2, 3, 1, 0, 1, 0};
  ExpectFields(BytesOf(end), {{"kind", 0, 4, 18},
                              {"JobNo", 4, 4, 7},
                              {"ExitCode", 8, 4, 0xFFFFFFF6},
                              {"EndKind", 12, 4, 2},
                              {"RepeatCount", 16, 4, 3},
                              {"NoQueue", 20, 4, 1},
                              {"HasChildren", 28, 2, 1}});
  // Twelve values of four bytes each: the eleventh, 33, lands at 10 * 4 = 40 and the last at 44.
  const TvStatusPerfMessage perf{TAVO_MAILID_PERF, 8, 60, 1700002000, 100, 900, 10, 20, 30, 66, 33, 1};
  ExpectFields(BytesOf(perf), {{"ElapsedTime", 8, 4, 60},
                               {"MaxMemory", 20, 4, 900},
                               {"UserTime", 24, 4, 10},
                               {"Share2", 40, 4, 33},
                               {"NoWatch", 44, 4, 1}});
  TvStatusConditionMessage cond{};
  cond.Kind = TAVO_MAILID_CONDITION;
  cond.BranchSummary = 0xC;
  cond.DivergeCount = 2;
  // Branches count from 1, eight to a byte, lowest bit first: branch 9 is byte (9 - 1) / 8 = 1,
  // bit 0, and branch 512 is byte 63, bit 7. With the first map at offset 20 and 64 bytes long,
  // the second begins at 84 and its last byte is 147.
  cond.BranchResult[1] = 0x01;      // branch 9 true
  cond.BranchEvaluated[63] = 0x80;  // branch 512 evaluated
  ExpectFields(BytesOf(cond), {{"BranchSummary", 8, 4, 0xC},
                               {"DivergeCount", 16, 4, 2},
                               {"BranchResult[1]", 21, 1, 1},
                               {"BranchEvaluated[63]", 147, 1, 0x80}});
  TvEventWaitMessage wait{};
  wait.Kind = TAVO_MAILID_EVENT;
  wait.JobNo = 9;
  wait.State = kJobStatusEventWait;
  SetFieldText(wait.EventId, "*");
  ExpectFields(BytesOf(wait), {{"kind", 0, 4, 20}, {"State", 8, 4, 4}, {"EventId", 12, 8, 0, "*"}});
  ExpectFields(BytesOf(TvStatusAck{TAVO_MAILID_FINISH, 77}), {{"kind", 0, 4, 17}, {"JobNo", 4, 4, 77}});
}

TEST(StatusMessage, ServiceRequestsLandAtTheirOffsets) {
  TvSvcJobFinish fin{};
  fin.Code = kSvcReqJobFinish;
  fin.ParentJobNo = 1;
  fin.JobNo = 2;
  fin.BoxNo = 3;
  fin.Status = kJobStatusFinished;
  fin.ExitCode = 0;
  // Index 4 is the last that fits before StdoutFile: it covers bytes 40 to 43 and the text begins
  // at 44.
  fin.Figures[4] = 99;
  SetFieldText(fin.StdoutFile, "C:\\out.tmp");
  ExpectFields(BytesOf(fin), {{"code", 0, 4, 0xFF0003},
                              {"BoxNo", 12, 4, 3},
                              {"Status", 16, 4, 1},
                              {"Figures[4]", 40, 4, 99},
                              {"StdoutFile", 44, 260, 0, "C:\\out.tmp"}});
  TvSvcJobStartHead start{};
  start.Code = kSvcReqJobStart;
  start.StartMode = 2;
  start.BatchQueue = 1;
  SetFieldText(start.ParentMachine, "NODE1");
  SetFieldText(start.ServerName, "SERVER");
  ExpectFields(BytesOf(start), {{"code", 0, 4, 0xFF0008},
                                {"StartMode", 8, 4, 2},
                                {"BatchQueue", 16, 4, 1},
                                {"ParentMachine", 20, 16, 0, "NODE1"},
                                {"ServerName", 36, 16, 0, "SERVER"}});
  // An exit code with all bits set shows that the full 32 bits are carried unchanged.
  ExpectFields(BytesOf(TvSvcJobControl{kSvcReqJobControl, 5, kJobControlWithCode, 0xFFFFFFFF}),
               {{"code", 0, 4, 0xFF000A}, {"Mode", 8, 4, 64}, {"ExitCode", 12, 4, 0xFFFFFFFF}});
  // The expected 28 counts from the start of the request, code included, not from the start of the
  // embedded record.
  TvSvcUnsentRecord unsent{};
  unsent.Code = kSvcReqUnsentRecord;
  unsent.Record.JobNo = 123;
  ExpectFields(BytesOf(unsent), {{"code", 0, 4, 0xFF0007}, {"record JobNo", 28, 4, 123}});
}

TEST(StatusMessage, KindsThatGetAnAnswer) {
  // The range runs past both ends of 16..33, so the limits are tested as well as the two gaps, 20
  // (TAVO_MAILID_EVENT) and 24.
  for (DWORD k = 0; k < 40; ++k) {
    const bool answered = k >= 16 && k <= 33 && k != 20 && k != 24;
    EXPECT_EQ(StatusKindAnswered(k), answered) << k;
  }
  // Service requests are tested at both ends of their range, 0xFF0001 and 0xFF000A, then one
  // number above it and with an ordinary status kind.
  EXPECT_TRUE(IsServiceRequest(0xFF0001));
  EXPECT_TRUE(IsServiceRequest(0xFF000A));
  EXPECT_FALSE(IsServiceRequest(0xFF000B));
  EXPECT_FALSE(IsServiceRequest(TAVO_MAILID_CREATE));
}

TEST(StatusMessage, JobBlockTravelsCodedAndComesBackWhole) {
  // Encoding overwrites its argument, so this copy remains the reference for every later
  // comparison.
  const TvStatusJobBlockMessage plain = SampleCreate();
  TvStatusJobBlockMessage msg = plain;
  const std::size_t n = EncodeJobBlockMessage(&msg);
  ASSERT_LT(n, 4 + kJobBlockSize / 4);  // mostly zero text fields code small
  // The uncoded head (kind and block bytes 0..91) is readable as sent.
  EXPECT_EQ(std::memcmp(&msg, &plain, 4 + kJobBlockCodedFrom), 0);

  // The receiver holds the message in a zeroed buffer of the largest read.
  TvStatusJobBlockMessage rx{};
  // Only the n coded bytes are copied, as a receiver would get them; the rest of the block must
  // come from decoding.
  std::memcpy(&rx, &msg, n);
  ASSERT_TRUE(DecodeJobBlockMessage(&rx, n));
  EXPECT_EQ(std::memcmp(&rx, &plain, sizeof plain), 0);

  // A cut message is refused.
  TvStatusJobBlockMessage cut{};
  // The buffer behind the cut holds readable zeros, so only the length passed in tells the decoder
  // that a byte is missing.
  std::memcpy(&cut, &msg, n - 1);
  EXPECT_FALSE(DecodeJobBlockMessage(&cut, n - 1));

  // Kind 25 travels plain.
  TvStatusJobBlockMessage criant = plain;
  // The kind now differs from the reference, so the comparison below covers the block alone.
  criant.Kind = TAVO_MAILID_CRIANT;
  EXPECT_EQ(EncodeJobBlockMessage(&criant), kJobBlockMessageSize);
  EXPECT_EQ(std::memcmp(&criant.Block, &plain.Block, kJobBlockSize), 0);
  EXPECT_TRUE(DecodeJobBlockMessage(&criant, kJobBlockMessageSize));
}

// Covers the case where coding does not pay. In a zero-run code a lone zero between nonzero bytes
// grows to two bytes, and full texts leave just such zeros, their terminators.
TEST(StatusMessage, BlockWithEveryTextFullGoesPlainAndIsTakenPlain) {
  TvStatusJobBlockMessage m = SampleCreate();
  m.Kind = TAVO_MAILID_ERROR;
  STATUS_MESSAGE_BLOCK& b = m.Block;
  // Each text is one byte shorter than its field, for example 40 characters in 41 bytes, which
  // leaves room for the NUL.
  SetFieldText(b.UserName, std::string(40, 'u'));
  SetFieldText(b.MachineName, std::string(15, 'm'));
  SetFieldText(b.QueueName, std::string(15, 'q'));
  SetFieldText(b.ExecMachine, std::string(15, 'e'));
  SetFieldText(b.BusinessName, std::string(32, 'b'));
  SetFieldText(b.Command, std::string(256, 'c'));
  SetFieldText(b.Parameters, std::string(256, 'p'));
  SetFieldText(b.WorkFolder, std::string(256, 'w'));
  SetFieldText(b.OutputFile, std::string(257, 'o'));
  const TvStatusJobBlockMessage plain = m;
  // The full size as result means the message was left plain, and the next check confirms that no
  // byte changed.
  EXPECT_EQ(EncodeJobBlockMessage(&m), kJobBlockMessageSize);
  EXPECT_EQ(std::memcmp(&m, &plain, sizeof m), 0);
  // Given the full length, the decoder must accept the bytes as they are; expanding them would
  // damage the block.
  EXPECT_TRUE(DecodeJobBlockMessage(&m, kJobBlockMessageSize));
  EXPECT_EQ(std::memcmp(&m, &plain, sizeof m), 0);
}

}  // namespace
}  // namespace common
