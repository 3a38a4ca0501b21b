/*
 * Checks the byte layout and the small helper functions of the job record and the job log header.
 * The layout tests fill a zeroed struct, take its raw bytes through BytesOf and let ExpectFields
 * compare them with rows of offset, width and value, so a moved or resized field fails under its
 * own name. The other tests call the helpers at their limits: record size, text length, stdout
 * mode bits and the set of active statuses.
 */
#include "libs/common/records/job_record.h"

#include <gtest/gtest.h>

#include <string>

#include "libs/common/records/test_bytes.h"

namespace common {
namespace {

using test::BytesOf;
using test::ExpectFields;

TEST(JobRecord, FieldsLandAtTheirOffsets) {
  tagTAV_LOGINFO r{};
  r.JobFlags = kJobFlagScheduled | kJobFlagExclusive | 5;
  r.BoxNo = 0x1234;
  // Four different bytes, so a swapped byte order or a shifted offset gives another number.
  r.LinkId = 0xA1A2A3A4;
  r.JobNo = 0x7FFFFFFF;
  r.RootJobNo = 41;
  r.ParentJobNo = 42;
  r.ExitCode = 0xFFFFFFF9;  // -7
  r.Status = kJobStatusUnknown;
  r.RepeatEndTime = 0x01020304;
  r.StartTime = 1700000000;
  r.NoParentFlag = 1;
  ASSERT_TRUE(SetFieldText(r.EventId, "EV01"));
  ASSERT_TRUE(SetFieldText(r.UserName, "operator"));
  ASSERT_TRUE(SetFieldText(r.ExecMachine, "NODE2"));
  ASSERT_TRUE(SetFieldText(r.BusinessName, "ジョブ"));
  r.EarlierJobNo = 77;
  r.StartMethod = 2;
  ASSERT_TRUE(SetFieldText(r.Command, "C:\\jobs\\run.bat"));
  ASSERT_TRUE(SetFieldText(r.WorkFolder, "C:\\work"));
  ASSERT_TRUE(SetFieldText(r.OutputFile, "out.txt"));
  ASSERT_TRUE(SetFieldText(r.Parameters, "-a -b"));
  r.ConditionCode = 3;
  r.ConditionText2[0] = 0x81;
  // Comes after the texts because the size is computed from OutputFile and Parameters: 766 + 8 for
  // "out.txt" + 6 for "-a -b", both with their terminators, gives 780.
  r.RecordSize = JobRecordSizeOf(r);

  // Text rows pass 0 as the number and add the expected text. The three katakana of BusinessName
  // are stored as six CP932 bytes, so the field's width counts bytes, not characters.
  ExpectFields(BytesOf(r), {
                               {"RecordSize", 0, 2, 766 + 8 + 6},
                               {"JobFlags", 2, 2, 0x8015},
                               {"BoxNo", 4, 2, 0x1234},
                               {"LinkId", 16, 4, 0xA1A2A3A4},
                               {"JobNo", 24, 4, 0x7FFFFFFF},
                               {"RootJobNo", 28, 4, 41},
                               {"ParentJobNo", 32, 4, 42},
                               {"ExitCode", 40, 4, 0xFFFFFFF9},
                               {"Status", 44, 4, 127},
                               {"RepeatEndTime", 92, 4, 0x01020304},
                               {"StartTime", 96, 4, 1700000000},
                               {"NoParentFlag", 108, 1, 1},
                               {"EventId", 109, 5, 0, "EV01"},
                               {"UserName", 114, 41, 0, "operator"},
                               {"ExecMachine", 187, 16, 0, "NODE2"},
                               {"BusinessName (CP932)", 203, 33, 0, "\x83\x57\x83\x87\x83\x75"},
                               {"EarlierJobNo", 236, 4, 77},
                               {"StartMethod", 248, 2, 2},
                               {"Command", 260, 257, 0, "C:\\jobs\\run.bat"},
                               {"WorkFolder", 517, 257, 0, "C:\\work"},
                               {"OutputFile", 774, 257, 0, "out.txt"},
                               {"Parameters", 1031, 257, 0, "-a -b"},
                               {"ConditionCode", 1288, 4, 3},
                               {"ConditionText2", 1356, 1, 0x81},
                           });
}

TEST(JobRecord, RecordSizeCountsBothVariableTexts) {
  tagTAV_LOGINFO r{};
  // Two empty texts still count one terminator each: 766 + 1 + 1.
  EXPECT_EQ(JobRecordSizeOf(r), 768);
  // 256 characters and the terminator fill the 257-byte field exactly.
  ASSERT_TRUE(SetFieldText(r.OutputFile, std::string(256, 'o')));
  ASSERT_TRUE(SetFieldText(r.Parameters, std::string(256, 'p')));
  EXPECT_EQ(JobRecordSizeOf(r), 766 + 257 + 257);
}

TEST(JobRecord, BusinessNameOfThirtyTwoCharactersEndsInTheLastByte) {
  tagTAV_LOGINFO r{};
  ASSERT_TRUE(SetFieldText(r.BusinessName, std::string(32, 'B')));
  const auto b = BytesOf(r);
  // Offset 234 holds the last character and 235 the terminator; EarlierJobNo follows directly at
  // 236.
  EXPECT_EQ(b[203 + 31], 'B');
  EXPECT_EQ(b[203 + 32], 0);
  EXPECT_EQ(FieldText(r.BusinessName).size(), 32u);
  // One more character has no room for its terminator: refused, unchanged.
  EXPECT_FALSE(SetFieldText(r.BusinessName, std::string(33, 'X')));
  EXPECT_EQ(FieldText(r.BusinessName), std::string(32, 'B'));
}

TEST(JobRecord, StdoutModeBitsAndActiveStatuses) {
  struct Case {
    DWORD mode;
    WORD bits;
  };
  // Modes 1 to 4 give 0x1000 + (mode - 1) x 0x400, so 3 gives 0x1800; 0 and the out-of-range 5
  // give no bits.
  const Case kModes[] = {{0, 0}, {1, 0x1000}, {2, 0x1400}, {3, 0x1800}, {4, 0x1C00}, {5, 0}};
  for (const Case& c : kModes) EXPECT_EQ(JobFlagsForStdoutMode(c.mode), c.bits) << c.mode;

  // The range runs past 127, the value of kJobStatusUnknown, so that status is shown to be
  // inactive too.
  for (DWORD s = 0; s <= 130; ++s) {
    const bool active = s == 0 || s == 4 || s == 5 || s == 6 || s == 10 || s == 12 || s == 14 || s == 15;
    EXPECT_EQ(JobStatusStillActive(s), active) << s;
  }
  EXPECT_TRUE(JobKeepsQueueFile(kJobFlagRepeat | 2));
  EXPECT_TRUE(JobKeepsQueueFile(kJobTypeJobNet | kJobFlagScheduled));
  EXPECT_FALSE(JobKeepsQueueFile(0x0013));
}

TEST(JobLogHeader, FieldsLandAtTheirOffsets) {
  tagTAV_LOGHEDREC h{};
  h.RecordCount = 3;
  // Both positions are multiples of the 2048-byte slot: 2 x 2048 and 3 x 2048.
  h.StartSeekPos = 4096;
  h.NextSeekPos = 6144;
  ASSERT_TRUE(SetFieldText(h.CreateVersion, "07.10"));
  ASSERT_TRUE(SetFieldText(h.CurrentVersion, "07.20"));
  h.MaxRecordCount = 1500;
  h.SlotSize = kLogSlotSize;
  // ReservedFlag is not assigned above, so its row checks that the four bytes at 12 stay 0.
  ExpectFields(BytesOf(h), {{"RecordCount", 0, 4, 3},
                            {"StartSeekPos", 4, 4, 4096},
                            {"NextSeekPos", 8, 4, 6144},
                            {"ReservedFlag", 12, 4, 0},
                            {"CreateVersion", 20, 6, 0, "07.10"},
                            {"CurrentVersion", 26, 6, 0, "07.20"},
                            {"MaxRecordCount", 32, 4, 1500},
                            {"SlotSize", 36, 2, 2048}});
  // 1000 slots of 2048 bytes.
  EXPECT_EQ(kLogBlockSize, 2048000u);
}

}  // namespace
}  // namespace common
