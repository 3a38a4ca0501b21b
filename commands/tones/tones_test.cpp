// The signal-tone programs and the screen-saver stop run as programs on a
// machine without a sound device or a desktop session.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A fault ends a tone program through the job-step commands' fault handler
// (the access-violation code's low byte), never as a death by signal that
// a job would report as killed.
TEST_F(TonesTest, AFaultEndsWithTheAccessViolationCode) {
  for (const char* p : {"tvsiren", "tvchime", "tvcallbell", "tvalarm"}) {
    SCOPED_TRACE(p);
    const std::string path = BinDir() + "/" + p;
    char* argv[] = {const_cast<char*>(p), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp), 0);
    ::usleep(300 * 1000);  // into its first tone
    ASSERT_EQ(::kill(pid, SIGSEGV), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    EXPECT_EQ(WEXITSTATUS(st), 5);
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
