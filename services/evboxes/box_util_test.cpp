// The priority a command box's program may start at, from the niceness
// its module host runs at and the lowest one its account may take.
#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "services/evboxes/box_util.h"

namespace {

TEST(AllowedPriorityClassTest, APriorityTheAccountMayNotTakeFallsBackToWhatItMay) {
  using namespace platform;
  constexpr DWORD kAsItIs = 0;
  const struct {
    DWORD wanted;
    int current, lowest;
    DWORD taken;
  } cases[] = {
      // at niceness 5 without a limit: nothing below 5
      {REALTIME_PRIORITY_CLASS, 5, 20, kAsItIs},
      {HIGH_PRIORITY_CLASS, 5, 20, kAsItIs},
      {NORMAL_PRIORITY_CLASS, 5, 20, kAsItIs},
      {IDLE_PRIORITY_CLASS, 5, 20, IDLE_PRIORITY_CLASS},
      // at niceness 0: normal is as it is
      {NORMAL_PRIORITY_CLASS, 0, 20, NORMAL_PRIORITY_CLASS},
      {HIGH_PRIORITY_CLASS, 0, 20, NORMAL_PRIORITY_CLASS},
      // a limit that allows down to -12: realtime falls to high
      {REALTIME_PRIORITY_CLASS, 5, -12, HIGH_PRIORITY_CLASS},
      {HIGH_PRIORITY_CLASS, 5, -12, HIGH_PRIORITY_CLASS},
      // down to -5: high falls to normal, which is still above niceness 5
      {HIGH_PRIORITY_CLASS, 5, -5, NORMAL_PRIORITY_CLASS},
      // already at -5: normal would lower the priority, so it stays as it is
      {HIGH_PRIORITY_CLASS, -5, 20, kAsItIs},
      {NORMAL_PRIORITY_CLASS, -5, 20, NORMAL_PRIORITY_CLASS},
      // a limit that allows everything
      {REALTIME_PRIORITY_CLASS, 5, -20, REALTIME_PRIORITY_CLASS},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tvevbox::AllowedPriorityClass(c.wanted, c.current, c.lowest), c.taken)
        << std::hex << c.wanted << std::dec << " at " << c.current << ", lowest " << c.lowest;
}

}  // namespace
