/*
 * Runs wire lengths on both sides of each limit through CheckEvLength and UploadTextLength, so
 * that the two are held to the same table.
 */
#include "libs/common/records/event_manager.h"

#include <gtest/gtest.h>

namespace common {
namespace {

struct LengthCase {
  DWORD n;
  EvLengthCheck check;
  bool upload_ok;
  DWORD text;
};
// 93 is the shortest upload taken, a header and the NUL with no text; 100 gives 100 - 92 - 1 = 7.
const LengthCase kLengths[] = {
    {0, EvLengthCheck::kZero, false, 0},
    {1, EvLengthCheck::kShort, false, 0},
    {91, EvLengthCheck::kShort, false, 0},
    {92, EvLengthCheck::kOk, false, 0},  // N - 93 would wrap
    {93, EvLengthCheck::kOk, true, 0},
    {100, EvLengthCheck::kOk, true, 7},
    {0xFFFFFFFFu, EvLengthCheck::kTooLong, false, 0},  // N + 1 would wrap
    {kEvMaxMessage + 1, EvLengthCheck::kTooLong, false, 0},
};

TEST(EventManagerRecordsTest, WireLengthsAreCheckedBeforeUse) {
  for (const LengthCase& c : kLengths) {
    EXPECT_EQ(CheckEvLength(c.n), c.check) << c.n;
    DWORD text = 12345;
    EXPECT_EQ(UploadTextLength(c.n, &text), c.upload_ok) << c.n;
    // A refused length leaves text unwritten, so it is compared only on success.
    if (c.upload_ok) {
      EXPECT_EQ(text, c.text) << c.n;
    }
  }
}

}  // namespace
}  // namespace common
