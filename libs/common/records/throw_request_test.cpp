/*
 * Checks that a throw request filled through its struct and through ThrowBox has its numbers and
 * texts at the literal offsets of the wire layout. The values sit at field limits where a shift
 * would show: texts that fill their fields, the last exclusive name, and boxes on both sides of
 * the split between the two box arrays.
 */
#include "libs/common/records/throw_request.h"

#include <gtest/gtest.h>

#include <string>

#include "libs/common/records/test_bytes.h"

namespace common {
namespace {

using test::BytesOf;
using test::ExpectFields;

TEST(ThrowRequest, FieldsLandAtTheirOffsets) {
  TVAPI_THROW_REQUEST t{};
  t.CallerJobNo = 10;
  t.RootJobNo = 9;
  t.ParentJobNo = 10;
  t.JobBoxId = 3;
  t.StdoutMode = 4;
  t.StartOrigin = 2;
  t.JobType = kThrowJobTypeNoQueue;
  t.BoxCount = 130;
  // Four different bytes make the order visible: offset 68 must hold 0D, 0C, 0B, 0A.
  ThrowBox(t, 0) = 0x0A0B0C0D;
  // Indexes 127 and 128 straddle the split: the first is the end of Boxes1 at 68 + 508 = 576, the
  // second opens Boxes2 at 2620. Index 255 lands at 3128, the last four bytes of the 3132.
  ThrowBox(t, 127) = 127;
  ThrowBox(t, 128) = 128;
  ThrowBox(t, 255) = 255;
  t.RepeatEndTime = 0x12345678;
  SetFieldText(t.UserName, std::string(40, 'U'));
  SetFieldText(t.MachineName, "PC03");
  SetFieldText(t.QueueName, "QUEUE9");
  SetFieldText(t.BusinessName, "daily");
  SetFieldText(t.Command, "daily.cmd");
  SetFieldText(t.EnvFile, std::string(300, 'E'));  // the field is wider than the server reads
  t.NestLevel = 2;
  t.InJob = 1;
  t.OriginRef = 4;
  t.StartMethod = 1;
  t.OptionValue = 2;
  t.ThrowFlags = 5;
  t.ExclusiveCount = 1;
  // The tenth name starts at 2032 + 9 * 33 = 2329 and ends right before StdoutFile at 2362.
  SetFieldText(t.ExclusiveNames[9], "last");
  SetFieldText(t.StdoutFile, std::string(257, 'S'));

  // The c_str() pointers in this list belong to temporary strings that live until the call ends.
  // Moving the list into a named variable would leave them dangling.
  ExpectFields(BytesOf(t), {
                               {"CallerJobNo", 0, 4, 10},
                               {"ParentJobNo", 8, 4, 10},
                               {"StdoutMode", 20, 4, 4},
                               {"StartOrigin", 40, 4, 2},
                               {"JobType", 56, 4, 1},
                               {"BoxCount", 64, 4, 130},
                               {"box 1", 68, 4, 0x0A0B0C0D},
                               {"box 128", 68 + 127 * 4, 4, 127},
                               {"box 129", 2620, 4, 128},
                               {"box 256", 2620 + 127 * 4, 4, 255},
                               {"RepeatEndTime", 588, 4, 0x12345678},
                               {"UserName", 592, 41, 0, std::string(40, 'U').c_str()},
                               {"MachineName", 633, 16, 0, "PC03"},
                               {"QueueName", 649, 16, 0, "QUEUE9"},
                               {"BusinessName", 665, 33, 0, "daily"},
                               {"Command", 698, 257, 0, "daily.cmd"},
                               {"EnvFile", 1469, 515, 0, std::string(300, 'E').c_str()},
                               {"NestLevel", 1984, 4, 2},
                               {"InJob", 1992, 4, 1},
                               {"OriginRef", 1996, 4, 4},
                               {"StartMethod", 2004, 2, 1},
                               {"OptionValue", 2016, 4, 2},
                               {"ThrowFlags", 2020, 4, 5},
                               {"ExclusiveCount", 2028, 4, 1},
                               {"ExclusiveNames[9]", 2032 + 9 * 33, 33, 0, "last"},
                               {"StdoutFile", 2362, 258, 0, std::string(257, 'S').c_str()},
                           });
}

}  // namespace
}  // namespace common
