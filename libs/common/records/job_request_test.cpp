/*
 * Checks that TV_JOB_REQUEST fields can be found from their 32-bit offsets. The test fills a few
 * numbers and pointers, copies the struct to a byte array and reads the slots back through two
 * small lambdas, one for words and one for pointers.
 */
#include "libs/common/records/job_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace common {
namespace {

// Each field written through the struct shows up in the 8-byte slot whose
// number the 32-bit form's offset / 4 gives.
TEST(JobRequest, FieldsSitInTheirSlots) {
  static const char kServer[] = "SERVER";
  static const char kCommand[] = "run.bat";
  static const LONG kBoxes[] = {1, 2};
  TV_JOB_REQUEST r{};
  r.ServerName = kServer;
  r.JobNo = 0x11111111;
  r.LinkedMode = 1;
  r.StartMethod = 2;
  r.StatusValue = -5;
  r.ExecutedBoxCount = 2;
  r.ExecutedBoxes = kBoxes;
  r.Flags = kJobRequestFlagQueued | kJobRequestFlagNqs;
  r.Command = kCommand;
  r.RunningMachine = kServer;

  BYTE bytes[sizeof r];
  std::memcpy(bytes, &r, sizeof r);
  // Turns a 32-bit offset into a slot and then into a byte position: 68 / 4 = slot 17, at byte
  // 136. Only the first 4 bytes are read, because the rest of a DWORD's slot is padding with no
  // set value.
  auto slot_word = [&bytes](std::size_t offset32) {
    DWORD v;
    std::memcpy(&v, bytes + offset32 / 4 * kJobRequestSlotBytes, 4);
    return v;
  };
  auto slot_ptr = [&bytes](std::size_t offset32) {
    const void* p;
    std::memcpy(&p, bytes + offset32 / 4 * kJobRequestSlotBytes, sizeof p);
    return p;
  };
  struct Case {
    const char* name;
    std::size_t offset32;
    DWORD value;
  };
  const Case kWords[] = {{"JobNo", 8, 0x11111111},         {"LinkedMode", 68, 1},        {"StartMethod", 76, 2},
                         {"StatusValue", 104, 0xFFFFFFFB}, {"ExecutedBoxCount", 108, 2}, {"Flags", 152, 6}};
  for (const Case& c : kWords) EXPECT_EQ(slot_word(c.offset32), c.value) << c.name;
  // These compare addresses, not the characters behind them: the slot must hold the very pointer
  // that was stored.
  EXPECT_EQ(slot_ptr(0), kServer);
  EXPECT_EQ(slot_ptr(112), kBoxes);
  EXPECT_EQ(slot_ptr(164), kCommand);
  EXPECT_EQ(slot_ptr(184), kServer);
}

}  // namespace
}  // namespace common
