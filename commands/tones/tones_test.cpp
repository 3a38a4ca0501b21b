// The signal-tone programs and the screen-saver stop run as programs on a
// machine without a sound device or a desktop session.
#include <string>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "tests/support/machine_root.h"

namespace {

class TonesTest : public tvtest::MachineRootTest {};

TEST_F(TonesTest, ChimeTakesFiveSecondsAndEnds) {
  auto r = tvcmdtest::Run(BinDir() + "/tvchime", {"ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_GE(r.seconds, 4.9);
  EXPECT_LT(r.seconds, 8);
  EXPECT_EQ(r.err, "no sound device: the signal is timed without sound\n");
}

TEST_F(TonesTest, RepeatingSignalsRunUntilStopped) {
  for (const char* p : {"tvsiren", "tvcallbell", "tvalarm"}) {
    SCOPED_TRACE(p);
    auto r = tvcmdtest::Run(BinDir() + "/" + p, {}, {}, 3);
    EXPECT_TRUE(r.timed_out) << "still sounding after 3 seconds";
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(TonesTest, SaverStopWithoutASessionEndsWithZero) {
  auto r = tvcmdtest::Run(BinDir() + "/tvsaverstop", {}, {"DBUS_SESSION_BUS_ADDRESS"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = tvcmdtest::Run(BinDir() + "/tvsaverstop", {"x"}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + tmp() + "/none"});
  EXPECT_EQ(r.status, 0) << "a session bus that cannot be reached";
}

}  // namespace
