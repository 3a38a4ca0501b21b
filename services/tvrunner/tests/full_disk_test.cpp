// A standard-output save file on a tiny filesystem that is full, or that
// the job fills: the start is refused with the no-space code, or the job
// ends normally with exactly one disk warning. Runs as root in a mount
// namespace of the test's own (the tmpfs is seen by nobody else).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "services/tvrunner/engine.h"
#include "services/tvrunner/exports.h"
#include "services/tvrunner/tests/runner_fixture.h"
#include "tests/support/require.h"

namespace runnertest {
namespace {

struct DiskCase {
  const char* name;
  bool full_at_start;  // the filesystem is full before the job starts
  DWORD check_ms;      // StdoutDirectoryCheckInterval; 0 keeps the default
  const char* body;    // the job's script
  DWORD end_kind;      // the notice the job ends with
  DWORD code;          // its exit or error code
  size_t warnings;     // disk warnings 0xA0000BC1 for the job
};
const DiskCase kDiskCases[] = {
    // Full before the start: refused with the no-space code, nothing runs.
    {"full_before_start", true, 0, "touch \"$0.ran\"\n", common::TAVO_MAILID_ERROR, runner::kErrNoSpace, 0},
    // Filled by the job, noticed at its end.
    {"filled_by_the_job", false, 0, "head -c 1048576 /dev/zero\nexit 4\n", common::TAVO_MAILID_FINISH, 4, 1},
    // Filled by the job and noticed while it runs: still one warning.
    {"filled_while_watched", false, 200, "head -c 1048576 /dev/zero\nsleep 2\nexit 0\n", common::TAVO_MAILID_FINISH, 0,
     1},
};

class FullDiskTest : public EngineTest, public ::testing::WithParamInterface<DiskCase> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    TV_REQUIRE(::geteuid() == 0) << "needs root for a mount namespace";
    // Still one thread here, as unshare needs.
    TV_REQUIRE(::unshare(CLONE_NEWNS) == 0) << "no mount namespace: " << std::strerror(errno);
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    disk_ = tmp() + "/disk";
    ASSERT_EQ(::mkdir(disk_.c_str(), 0755), 0);
    ASSERT_EQ(::mount("tavo-test", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755"), 0)
        << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    EngineTest::TearDown();
  }
  void Fill() {
    int fd = ::open((disk_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    char block[4096];
    std::memset(block, 'x', sizeof block);
    while (::write(fd, block, sizeof block) > 0) {
    }
    ::fsync(fd);
    ::close(fd);
  }

  std::string disk_;
  bool mounted_ = false;
};

TEST_P(FullDiskTest, SaveFileOnAFullDisk) {
  const DiskCase& c = GetParam();
  if (c.check_ms != 0) SetSetting("StdoutDirectoryCheckInterval", c.check_ms);
  if (c.full_at_start) Fill();
  FakeStatusServer server;
  StartEngine();
  std::string job = Script("disk.sh", c.body);
  auto req = Request(90, job);
  req.SysStdoutFolder = disk_.c_str();
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice end;
  ASSERT_TRUE(server.WaitFor(c.end_kind, 90, &end, 60000)) << c.name;
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000)) << c.name;
  if (c.end_kind == common::TAVO_MAILID_ERROR) {
    EXPECT_EQ(end.block().ExitCode, c.code);
    EXPECT_EQ(end.block().EndKind, 3u);
    EXPECT_EQ(server.Count(common::TAVO_MAILID_CREATE, 90), 0);
    EXPECT_NE(::access((job + ".ran").c_str(), F_OK), 0);
  } else {
    EXPECT_EQ(end.end().ExitCode, c.code);
    EXPECT_EQ(end.end().EndKind, 1u);
    // The save file holds what fitted.
    struct stat st {};
    ASSERT_EQ(::stat((disk_ + "/0000005a.tmp").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
  }
  auto warnings = Events(0xA0000BC1);
  EXPECT_EQ(warnings.size(), c.warnings) << c.name;
  for (const auto& w : warnings) {
    ASSERT_EQ(w.strings.size(), 6u);
    EXPECT_EQ(w.strings[1], "90");
    EXPECT_EQ(w.strings[2], job);
    EXPECT_EQ(w.strings[5], "TESTQ");
    EXPECT_EQ(w.data.size(), 620u);
    EXPECT_EQ(w.data.rfind("DiskSpace not Free! RootPathName = ", 0), 0u) << w.data.c_str();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDiskTest, ::testing::ValuesIn(kDiskCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace runnertest
