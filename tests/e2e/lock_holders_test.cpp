// A plain user against a whole instance, holding a lock on the files that
// decide which service runs: the operation service's lock file and the job
// daemon's object. The user opens what they can read-only and waits for a
// shared lock, as any account may on a file it can open; the services
// start again all the same (a second one still refuses), and submissions
// run. The files as an older release left them, open to all and held
// since, are no longer taken for a running service either, and an engine
// whose daemon is gone does not wait minutes on its pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/base/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/instance.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

// A process of the plain user that opens a file read-only and then waits
// (F_OFD_SETLKW) for a shared lock on it, holding it until the end.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    report_ = platform::UniqueFd(ends[0]);
    platform::UniqueFd writer(ends[1]);
    const int out = writer.get();
    pid_ = tvtest::StartAs("tavouser", [path, out] {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char c = fd >= 0 ? 'o' : 'd';
      if (::write(out, &c, 1) != 1 || fd < 0) return 0;
      struct flock fl {};
      fl.l_type = F_RDLCK;
      fl.l_whence = SEEK_SET;
      while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
        if (errno != EINTR) return 1;
      }
      c = 'l';
      if (::write(out, &c, 1) != 1) return 2;
      for (;;) ::pause();
    });
  }
  ~LockHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      tvtest::WaitChild(pid_);
    }
  }
  bool started() const { return pid_ > 0; }
  // Whether the user could open the file (waits for the answer).
  bool Opened() { return Next(60000) == 'o'; }
  // Whether the user holds the lock, waiting up to timeout_ms for it.
  bool Locked(int timeout_ms) { return Next(timeout_ms) == 'l'; }

 private:
  char Next(int timeout_ms) {
    pollfd p{report_.get(), POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, timeout_ms) != 1 || ::read(report_.get(), &c, 1) != 1) return 0;
    return c;
  }
  platform::UniqueFd report_;
  pid_t pid_ = -1;
};

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class LockHoldersTest : public tvtest::InstanceTest {
 protected:
  tvtest::InstanceOptions Options() override {
    tvtest::InstanceOptions o;
    o.daemons = {"hostd", "tvjobdaemon", "tvopsvc"};
    return o;
  }
  void SetUp() override {
    InstanceTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The plain user reaches the instance's folders, as on a real host.
    // Only the test's own folders: the system's temporary folder keeps its
    // mode (sticky, 1777) for every other user and test.
    for (std::string d = instance().root(); d.size() >= tmp().size(); d = d.substr(0, d.rfind('/')))
      ::chmod(d.c_str(), 0755);
    marker_ = instance().dir() + "/ran";
    job_ = instance().dir() + "/mark.sh";
    tvtest::WriteFile(job_, "#!/bin/sh\necho ran >> " + marker_ + "\n");
    ASSERT_EQ(::chmod(job_.c_str(), 0755), 0);
  }
  // A job submitted by root runs to its end.
  void ExpectSubmissionRuns() {
    ::unlink(marker_.c_str());
    std::string out;
    EXPECT_EQ(instance().RunProgram({"tvsubmit", job_}, &out), 0) << out;
    EXPECT_EQ(tvtest::ReadFile(marker_), "ran\n") << out;
  }
  std::string marker_, job_;
};

struct HeldCase {
  const char* what;
  // The file's mode as an older release made it, set before the user
  // opens it; 0: as this build makes it.
  unsigned legacy_mode;
};

const HeldCase kHeldCases[] = {
    {"as the service makes it", 0},
    {"open to all, as an older release made it", 0644},
};

TEST_F(LockHoldersTest, OperationServiceStartsBesideAUsersLockOnItsLockFile) {
  const std::string lock = instance().root() + "/run/tvopsvc.lock";
  for (const HeldCase& c : kHeldCases) {
    SCOPED_TRACE(c.what);
    if (c.legacy_mode != 0) {
      ASSERT_EQ(::chmod(lock.c_str(), c.legacy_mode), 0);
    }
    LockHolder holder(lock);
    ASSERT_TRUE(holder.started());
    const bool opened = holder.Opened();
    EXPECT_EQ(opened, c.legacy_mode != 0) << "mode " << std::oct << ModeOf(lock);
    ASSERT_TRUE(instance().StopDaemon("tvopsvc"));
    if (opened) {
      EXPECT_TRUE(holder.Locked(60000)) << "the user never got the lock";
    }
    ASSERT_EQ(instance().StartDaemon("tvopsvc"), "") << instance().DaemonOutput("tvopsvc");
    EXPECT_EQ(ModeOf(lock), 0600u);
    // A second service still refuses while the first runs.
    std::string out;
    EXPECT_EQ(instance().RunProgram({"tvopsvc", "-console"}, &out), 3) << out;
    EXPECT_NE(out.find("already runs"), std::string::npos) << out;
    ExpectSubmissionRuns();
  }
}

TEST_F(LockHoldersTest, JobDaemonStartsBesideAUsersLockOnItsObject) {
  const std::string object = instance().root() + "/run/sync/_TAVO_JOBDAEMON";
  for (const HeldCase& c : kHeldCases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(ModeOf(object), 0u) << "the daemon's object is not there";
    if (c.legacy_mode != 0) {
      ASSERT_EQ(::chmod(object.c_str(), c.legacy_mode), 0);
    }
    LockHolder holder(object);
    ASSERT_TRUE(holder.started());
    const bool opened = holder.Opened();
    EXPECT_EQ(opened, c.legacy_mode != 0) << "mode " << std::oct << ModeOf(object);
    if (opened) {
      EXPECT_TRUE(holder.Locked(60000)) << "the user never got the lock";
    }
    ASSERT_TRUE(instance().StopDaemon("tvjobdaemon"));
    ASSERT_EQ(instance().StartDaemon("tvjobdaemon"), "") << instance().DaemonOutput("tvjobdaemon");
    EXPECT_EQ(ModeOf(object), 0600u);
    std::string out;
    EXPECT_NE(instance().RunProgram({"tvjobdaemon"}, &out), 0) << "a second job daemon ran: " << out;
    ExpectSubmissionRuns();
  }
}

// With the daemon stopped and its old object held alive by the user, a
// job still starts (without the daemon) once the engine finds no pipe,
// well within a minute rather than after its hundred tries.
TEST_F(LockHoldersTest, EngineGivesUpADaemonWhosePipeIsGone) {
  const std::string object = instance().root() + "/run/sync/_TAVO_JOBDAEMON";
  ASSERT_EQ(::chmod(object.c_str(), 0644), 0);  // as an older release made it
  LockHolder holder(object);
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(holder.Opened());
  ASSERT_TRUE(holder.Locked(60000));
  ASSERT_TRUE(instance().StopDaemon("tvjobdaemon"));
  ASSERT_NE(ModeOf(object), 0u) << "the held object should outlive the daemon";
  ::unlink(marker_.c_str());
  std::string out;
  ASSERT_EQ(instance().RunProgram({"tvsubmit", "/NOWAIT", job_}, &out), 0) << out;
  bool ran = false;
  for (long long end = tvtest::MonotonicMs() + 60000; !ran && tvtest::MonotonicMs() < end; ::usleep(200000)) {
    ran = tvtest::ReadFile(marker_) == "ran\n";
  }
  EXPECT_TRUE(ran) << "the job did not start within a minute\n" << instance().ServiceLog();
}

}  // namespace
