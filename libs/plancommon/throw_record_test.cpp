// The 1840-byte job record that the schedule engine hands to the job
// thrower, read back at its byte offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libs/plancommon/schedule_model.h"
#include "libs/plancommon/test_rules.h"

namespace tvss {
namespace {

std::uint32_t U32(const std::uint8_t* r, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, r + at, 4);
  return v;
}
std::uint16_t U16(const std::uint8_t* r, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, r + at, 2);
  return v;
}
// strnlen stops at the field's width, so a field filled without a closing NUL does not run on into
// the next one.
std::string Text(const std::uint8_t* r, std::size_t at, std::size_t width) {
  const char* p = reinterpret_cast<const char*>(r + at);
  return std::string(p, strnlen(p, width));
}

CTvssScheduleEntry JobEntry() {
  CTvssScheduleEntry e;
  e.title = std::string(40, 'T');  // longer than its 33-byte field
  e.path = "/opt/batch/run.sh";
  e.parameters = "-a 1";
  e.directory = "/var/batch";
  e.queue = "NIGHT";
  e.flags = 0;
  // Qualified to name the flags of the CTvssJob base; this 3 is what the first test expects at
  // offset 4.
  e.CTvssJob::flags = 3;
  e.timeout = 90;
  e.exec_type = 2;
  e.machine = "HOST1";
  e.user = "operator";
  e.alert_flags = kAlertStart | kAlertEnd;
  return e;
}

TEST(ThrowRecord, JobFieldsRepeatsAndNotices) {
  CTvssScheduleEntry e = JobEntry();
  std::uint8_t rec[kThrowRecordSize];
  CTvssSchedule plain = testing::DateRule(0, 0, 0, 23, 0);
  // Replaces the all-zero date from DateRule with a real run date, which the until case needs to
  // place its end on the following day.
  plain.exec_time = tvtime(2025, 3, 1, 23, 0, 0);
  e.BuildThrowRecord(plain, rec);
  EXPECT_EQ(U32(rec, 0), 1840u);
  EXPECT_EQ(U32(rec, 4), 3u);
  EXPECT_EQ(U32(rec, 8), 0u);
  EXPECT_EQ(Text(rec, 24, 16), "NIGHT");
  // Of the 40 letters 32 remain: the last byte of the 33-byte field holds the NUL, and the next
  // field starts at 40 + 33 = 73.
  EXPECT_EQ(Text(rec, 40, 33), std::string(32, 'T'));
  EXPECT_EQ(Text(rec, 73, 257), "/opt/batch/run.sh");
  EXPECT_EQ(Text(rec, 330, 257), "-a 1");
  EXPECT_EQ(Text(rec, 587, 257), "/var/batch");
  EXPECT_EQ(U32(rec, 860), 0u);  // not repeating
  EXPECT_EQ(U32(rec, 864), 1u);
  EXPECT_EQ(U32(rec, 876), 0u);
  EXPECT_EQ(Text(rec, 892, 16), "HOST1");
  EXPECT_EQ(Text(rec, 908, 41), "operator");
  EXPECT_EQ(U32(rec, 1220), 90u);
  EXPECT_EQ(U16(rec, 1224), 2u);
  EXPECT_EQ(U32(rec, 1240), 0x5u);  // normal start and end
  EXPECT_EQ(U32(rec, 1244), 0u);

  // Repeat until 01:00 from a 23:00 run ends on the next day.
  CTvssSchedule until = plain;
  until.RepeatUntil(600, 1, 0, 0, false);
  e.BuildThrowRecord(until, rec);
  EXPECT_EQ(U32(rec, 860), 1u);
  EXPECT_EQ(U32(rec, 876), 600u);
  EXPECT_EQ(U32(rec, 880), 0u);
  // Taken from ToTimeT instead of a fixed number because the seconds count depends on the system
  // time zone.
  EXPECT_EQ(U32(rec, 884), std::uint32_t(tvtime(2025, 3, 2, 1, 0, 0).ToTimeT()));
  // By count, every repetition watched, start times first.
  CTvssSchedule count = plain;
  count.RepeatByCount(300, 4, true);
  count.flags |= kRuleStartPriority;
  e.BuildThrowRecord(count, rec);
  EXPECT_EQ(U32(rec, 860), 0u);
  EXPECT_EQ(U32(rec, 864), 2u);
  EXPECT_EQ(U32(rec, 876), 300u);
  EXPECT_EQ(U32(rec, 880), 4u);
  // The same buffer held the until case's end time before, so this zero shows that the build
  // overwrites the field.
  EXPECT_EQ(U32(rec, 884), 0u);
}

TEST(ThrowRecord, OutputHandling) {
  struct Case {
    bool watch, overwrite;
    const char* file;
    // Without watch the mode is 0 and the file name is left out, even when one is set. With watch,
    // a file gives 3 or 4 and no file 1 or 2, the lower of each pair being for overwrite.
    std::uint32_t mode;
    const char* in_record;
  } const kCases[] = {
      {false, false, "/tmp/out", 0, ""}, {true, true, "/tmp/out", 3, "/tmp/out"},
      {true, true, "", 1, ""},           {true, false, "/tmp/out", 4, "/tmp/out"},
      {true, false, "", 2, ""},
  };
  for (const auto& c : kCases) {
    CTvssScheduleEntry e = JobEntry();
    e.CTvssJob::flags = 2 | (c.watch ? kJobWatchOutput : 0) | (c.overwrite ? kJobOverwrite : 0);
    e.output_file = c.file;
    std::uint8_t rec[kThrowRecordSize];
    e.BuildThrowRecord(testing::DateRule(0, 0, 0, 9, 0), rec);
    EXPECT_EQ(U32(rec, 8), c.mode) << c.watch << c.overwrite << c.file;
    EXPECT_EQ(Text(rec, 1582, 258), c.in_record) << c.watch << c.overwrite << c.file;
  }
}

// Ten slots of 33 bytes start at 1252 and end at 1252 + 330 = 1582, where the output file name
// begins, so an eleventh name has no room. The six exclusive names come first, then ADJ0 to ADJ3;
// ADJ4 is dropped.
TEST(ThrowRecord, ElevenExclusiveNamesGiveTheFirstTen) {
  CTvssScheduleEntry e = JobEntry();
  for (int i = 0; i < 6; ++i) e.exclusive.Append("EX" + std::to_string(i));
  for (int i = 0; i < 5; ++i) e.adj_exclusive.Append("ADJ" + std::to_string(i));
  std::uint8_t rec[kThrowRecordSize];
  e.BuildThrowRecord(testing::DateRule(0, 0, 0, 9, 0), rec);
  EXPECT_EQ(U32(rec, 1244), 1u);
  EXPECT_EQ(U32(rec, 1248), 10u);
  EXPECT_EQ(Text(rec, 1252, 33), "EX0");
  EXPECT_EQ(Text(rec, 1252 + 5 * 33, 33), "EX5");
  EXPECT_EQ(Text(rec, 1252 + 6 * 33, 33), "ADJ0");
  EXPECT_EQ(Text(rec, 1252 + 9 * 33, 33), "ADJ3");
}

}  // namespace
}  // namespace tvss
