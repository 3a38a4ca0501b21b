/*
 * Checks the delivery area's sequence protocol with one writer thread racing a reader, and checks
 * that the stamp and flag offsets add up to the sizes of the wire forms.
 */
#include "libs/common/records/event_message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace common {
namespace {

// A waiter never takes a message that mixes two writes: each write fills
// the message with one byte value.
TEST(EventArea, ReaderSeesWholeMessagesWhileTheWriterRuns) {
  // The sequence word is accessed through atomic_ref, which needs its alignment; zeroed storage
  // starts it at an even, stable value.
  alignas(8) static char area[kEventAreaSize] = {};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<char> msg(kEventFullSize);
    for (int i = 0; i < 20000; ++i) {
      std::fill(msg.begin(), msg.end(), static_cast<char>('A' + i % 26));
      EventAreaWrite(area, msg.data());
    }
    done = true;
  });
  std::vector<char> out(kEventFullSize);
  int reads = 0;
  // The reads == 0 part forces one checked read even if the writer finishes first.
  while (!done || reads == 0) {
    if (!EventAreaRead(area, out.data())) continue;
    ++reads;
    for (char c : out) ASSERT_EQ(c, out[0]);
  }
  writer.join();
  // Each write moves the word from even to odd to the next even value.
  EXPECT_EQ(EventAreaSequence(area).load() % 2, 0u);
}

TEST(EventRecordLayout, StampOffsetsMatchTheWireForms) {
  TV_EVENT_MESSAGE m{};
  EXPECT_EQ(reinterpret_cast<char*>(&m.stSendTime) - reinterpret_cast<char*>(&m), 1200);
  // 176 + 16 = 192 for the sequence, and 192 + 4 = 196 ends the form.
  EXPECT_EQ(kEventShortTimeOffset + 16, kEventShortSequenceOffset);
  EXPECT_EQ(kEventShortSequenceOffset + 4, kEventBasicStampedSize);
  EXPECT_EQ(kEventRelayedFlagShortOffset + 4, kEventRelayedSize);
}

}  // namespace
}  // namespace common
