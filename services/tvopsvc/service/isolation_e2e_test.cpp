// A running instance as a plain local user meets it: the user cannot hold
// the pipes that carry the service's own traffic, jobs do not see the
// service's environment, and the logs that name every job's user and
// command stay closed to the user.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/job_record.h"
#include "libs/common/records/names.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "tests/support/child_process.h"
#include "tests/support/instance.h"
#include "tests/support/require.h"

namespace {

constexpr TAVO_DWORD kWaitMs = 60000;

THROWINFO MakeThrow(const std::string& command) {
  THROWINFO t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  std::strncpy(t.szCommand, command.c_str(), sizeof t.szCommand - 1);
  std::strncpy(t.szWorkFolder, "/tmp", sizeof t.szWorkFolder - 1);
  return t;
}

void PauseMs(int ms) {
  pollfd none{-1, 0, 0};
  ::poll(&none, 0, ms);
}

// A plain user's process that keeps opening `pipe` and holding every
// connection it gets without a word, until the parent closes `stop`. It
// writes one byte when its first open has been tried: 'h' when it held a
// connection, 'r' when it was refused. Its exit code: 0 when the service
// dropped its first held connection, 1 when it never held one, 2 when
// the first connection was still open at the end.
pid_t StartHolder(const std::string& pipe, uid_t uid, gid_t gid, int* ready_fd, int* stop_fd) {
  int ready[2], stop[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    ::close(stop[0]);
    *ready_fd = ready[0];
    *stop_fd = stop[1];
    return pid;
  }
  ::close(ready[0]);
  ::close(stop[1]);
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(90);
  std::vector<platform::NamedPipe*> held;
  platform::NamedPipe* first = nullptr;
  bool first_dropped = false;
  bool told = false;
  for (;;) {
    auto* p = new platform::NamedPipe();
    platform::DWORD rc = platform::OpenNamedPipe(pipe, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, p);
    if (rc == 0) {
      held.push_back(p);
      if (first == nullptr) first = p;
    } else {
      delete p;
    }
    if (!told) {
      char c = rc == 0 ? 'h' : 'r';
      if (::write(ready[1], &c, 1) != 1) ::_exit(91);
      told = true;
    }
    if (first != nullptr && !first_dropped) {
      pollfd f{first->native_handle(), POLLIN, 0};
      char b;
      if (::poll(&f, 1, 0) > 0 && ::recv(f.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        first_dropped = true;
      }
    }
    pollfd s{stop[0], POLLIN, 0};
    if (::poll(&s, 1, 20) > 0) break;  // the parent closed its end
  }
  ::_exit(first == nullptr ? 1 : first_dropped ? 0 : 2);
}

int Finish(pid_t pid, int stop_fd) {
  ::close(stop_fd);
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

class IsolationTest : public tvtest::InstanceTest {
 protected:
  tvtest::InstanceOptions Options() override {
    tvtest::InstanceOptions o;
    o.service_ini = "[Debug]\r\nTrace2=1\r\n";  // the service's trace as well
    return o;
  }
  void SetUp() override {
    TV_REQUIRE(tvtest::LookupUser("tavouser", &uid_, &gid_)) << "test user tavouser is missing";
    // A variable only the service has: a job must not inherit it.
    ::setenv("TVTEST_SERVICE_ONLY", "service secret", 1);
    InstanceTest::SetUp();
    ::unsetenv("TVTEST_SERVICE_ONLY");
  }
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = instance().dir() + "/" + name;
    tvtest::WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The status pipe has one instance: a plain user who connects and says
// nothing, over and over, must neither keep the engine's notices out (the
// job's end arrives) nor keep the connection (it is dropped).
TEST_F(IsolationTest, PlainUserHoldingTheStatusPipeCannotStopJobEnds) {
  const std::string pipe = std::string("\\\\.\\pipe\\") + common::kPipeJobStatus;
  int ready = -1, stop = -1;
  pid_t holder = StartHolder(pipe, uid_, gid_, &ready, &stop);
  ASSERT_GT(holder, 0);
  char c = 0;
  ASSERT_EQ(::read(ready, &c, 1), 1);
  ::close(ready);
  EXPECT_EQ(c, 'h') << "a job's process may send its event notices, so the user connects";

  THROWINFO t = MakeThrow(Script("three.sh", "exit 3\n"));
  TAVO_DWORD job_no = 0;
  ASSERT_EQ(TavoThrowJob(".", &t, &job_no), 0u);
  JOBINFO info{};
  info.dwSize = sizeof info;
  // Well inside the engine's retries: the end is not merely late.
  EXPECT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job_no), &info, 20000), 0u);
  EXPECT_EQ(info.lExitCode, 3);
  // The silent connection is dropped after the service's limit.
  PauseMs(static_cast<int>(7000));
  EXPECT_EQ(Finish(holder, stop), 0) << "the silent connection was kept";
}

// The control pipe: a plain user is refused at once and never holds the
// engine's instance, so a kill goes through at once.
TEST_F(IsolationTest, PlainUserHoldingTheControlPipeCannotStopKills) {
  const std::string pipe = std::string("\\\\.\\pipe\\") + common::kPipeControl;
  THROWINFO t = MakeThrow(Script("sleeper.sh", "sleep 120\n"));
  TAVO_DWORD job_no = 0;
  ASSERT_EQ(TavoThrowJob(".", &t, &job_no), 0u);
  common::tagTAV_LOGINFO rec{};
  for (int i = 0; i < 1200; ++i) {
    if (TavoGetJobInfo(".", static_cast<TAVO_LONG>(job_no), &rec) == 0 && rec.Status == common::kJobStatusRunning &&
        rec.StartTime != 0)
      break;
    PauseMs(50);
  }
  ASSERT_EQ(rec.Status, common::kJobStatusRunning);

  int ready = -1, stop = -1;
  pid_t holder = StartHolder(pipe, uid_, gid_, &ready, &stop);
  ASSERT_GT(holder, 0);
  char c = 0;
  ASSERT_EQ(::read(ready, &c, 1), 1);
  ::close(ready);
  EXPECT_EQ(c, 'r') << "a plain user reached the control pipe";

  ASSERT_EQ(TavoControlJob(".", 0, static_cast<TAVO_LONG>(job_no)), 0u);
  JOBINFO info{};
  info.dwSize = sizeof info;
  EXPECT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job_no), &info, 20000), 0u);
  EXPECT_EQ(info.dwStatus, common::kJobStatusTerminated);
  EXPECT_EQ(Finish(holder, stop), 1);  // never held a connection
}

// The service was started with a variable of its own: its jobs get the
// system's environment and their user's, not the service's.
TEST_F(IsolationTest, JobDoesNotInheritTheServicesEnvironment) {
  std::string out = instance().dir() + "/env.txt";
  THROWINFO t = MakeThrow(Script("env.sh", "env > '" + out + "'\n"));
  TAVO_DWORD job_no = 0;
  ASSERT_EQ(TavoThrowJob(".", &t, &job_no), 0u);
  JOBINFO info{};
  info.dwSize = sizeof info;
  ASSERT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job_no), &info, kWaitMs), 0u);
  std::string env = "\n" + tvtest::ReadFile(out);
  EXPECT_EQ(env.find("TVTEST_SERVICE_ONLY"), std::string::npos) << env;
  EXPECT_EQ(env.find("\nTAVO_SERVICE_"), std::string::npos) << env;  // the dispatcher's own
  for (const std::string& line :
       {std::string("USER=root"), std::string("HOME=/root"), "TAVO_MACHINE_ROOT=" + instance().root()}) {
    EXPECT_NE(env.find("\n" + line + "\n"), std::string::npos) << line << env;
  }
}

// The service log, its trace and the event log name every job's user and
// command: they are the administrators' (root and group tavoadm) and closed
// to a plain user.
TEST_F(IsolationTest, LogsThatNameJobsAreForAdministratorsOnly) {
  THROWINFO t = MakeThrow(Script("one.sh", "exit 1\n"));
  TAVO_DWORD job_no = 0;
  ASSERT_EQ(TavoThrowJob(".", &t, &job_no), 0u);
  JOBINFO info{};
  info.dwSize = sizeof info;
  ASSERT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job_no), &info, kWaitMs), 0u);
  group* adm = ::getgrnam("tavoadm");
  TV_REQUIRE(adm != nullptr) << "group tavoadm is missing";
  struct Case {
    std::string path;
    unsigned mode;
  };
  const Case kCases[] = {{instance().install() + "/LOG/TVOPSVC.LOG", 0640},
                         {instance().install() + "/TVLSTRACE.TXT", 0640},
                         {instance().root() + "/eventlog.db", 0660}};
  for (const Case& c : kCases) {
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
    EXPECT_EQ(st.st_gid, adm->gr_gid) << c.path;
    std::string path = c.path;
    auto readable = [path] { return ::access(path.c_str(), R_OK) == 0 ? 1 : 0; };
    EXPECT_EQ(tvtest::RunAs("tavouser", readable), 0) << "a plain user reads " << c.path;
    if (tvtest::LookupUser("tavoadmin", nullptr, nullptr)) {
      EXPECT_EQ(tvtest::RunAs("tavoadmin", readable), 1) << "an administrator cannot read " << c.path;
    }
  }
}

}  // namespace
