// A plain user against a whole instance, taking the API port while the
// operation service is stopped for maintenance: root's tvsubmit refuses the
// program on the port before anything of its job leaves, whether that
// program keeps the credential frame or answers with a proof of its own,
// and once the service is back what the program captured is refused and
// runs nothing.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/instance.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"
#include "tests/support/squatter.h"

namespace {

class ApiPortSquatTest : public tvtest::InstanceTest {
 protected:
  tvtest::InstanceOptions Options() override {
    tvtest::InstanceOptions o;
    o.daemons = {"hostd", "tvjobdaemon", "tvopsvc"};
    return o;
  }
};

TEST_F(ApiPortSquatTest, RootsSubmissionReachesNoSquatterAndNothingCapturedRunsAfterTheRestart) {
  // The job leaves a line with the uid it ran as.
  const std::string marker = instance().dir() + "/ran-as";
  const std::string job = instance().dir() + "/mark.sh";
  tvtest::WriteFile(job, "#!/bin/sh\nid -u >> " + marker + "\n");
  ASSERT_EQ(::chmod(job.c_str(), 0755), 0);

  ASSERT_TRUE(instance().StopDaemon("tvopsvc"));
  using Mode = tvtest::Squatter::Mode;
  std::string captured;
  for (Mode mode : {Mode::kCapture, Mode::kImpersonate}) {
    SCOPED_TRACE(mode == Mode::kCapture ? "keeps the frame" : "answers as itself");
    tvtest::Squatter squat;
    std::string started = squat.Start("tavouser", mode, static_cast<std::uint16_t>(instance().api_port()));
    TV_REQUIRE(started.empty()) << "no squatter on the API port: " << started;
    std::string out;
    EXPECT_NE(instance().RunProgram({"tvsubmit", "/NOWAIT", job}, &out), 0) << out;
    tvtest::SquatCapture got;
    ASSERT_TRUE(squat.Next(&got)) << "tvsubmit never came";
    EXPECT_FALSE(got.frame.empty()) << got.note;
    EXPECT_EQ(got.after.size(), 0u) << "the submission reached the squatter";
    if (mode == Mode::kCapture) captured = got.frame + got.after;
  }

  ASSERT_EQ(instance().StartDaemon("tvopsvc"), "");
  EXPECT_FALSE(tvtest::Accepted(tvtest::Replay(static_cast<std::uint16_t>(instance().api_port()), captured)))
      << "the service took the frame captured while it was down";
  // An honest submission runs to its end; it is the only job that ran.
  std::string out;
  EXPECT_EQ(instance().RunProgram({"tvsubmit", job}, &out), 0) << out;
  EXPECT_EQ(tvtest::ReadFile(marker), "0\n");
  EXPECT_TRUE(instance().WaitServiceLog("connection refused")) << instance().ServiceLog();
}

}  // namespace
