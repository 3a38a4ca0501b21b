// Jobs started through the job daemon tvjobdaemon, a real process beside
// this test host.
#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "libs/common/records/job_daemon.h"
#include "libs/common/records/job_process.h"
#include "libs/common/records/names.h"
#include "libs/common/records/status_message.h"
#include "platform/base/machine.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "services/tvrunner/engine.h"
#include "services/tvrunner/exports.h"
#include "services/tvrunner/tests/runner_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/require.h"

namespace runnertest {
namespace {

using common::TAVO_MAILID_CREATE;
using common::TAVO_MAILID_ERROR;
using common::TAVO_MAILID_FINISH;
using common::TAVO_MAILID_TERM;

// A queue's execution-retry settings (ExecErrorRetryInterval in minutes).
void RetryQueue(const char* queue, DWORD count, DWORD minutes) {
  platform::RegKey q;
  ASSERT_EQ(q.Create(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\JOBQUEUE\\" + queue),
            0u);
  EXPECT_EQ(q.SetDword("ExecErrorRetryCount", count), 0u);
  EXPECT_EQ(q.SetDword("ExecErrorRetryInterval", minutes), 0u);
}

// The last figures notice the service got of a job.
std::optional<common::TvStatusPerfMessage> LastPerfNotice(FakeStatusServer& server, DWORD job_no) {
  std::optional<common::TvStatusPerfMessage> last;
  for (const Notice& n : server.Notices()) {
    if (n.kind != common::TAVO_MAILID_PERF || n.job_no != job_no) continue;
    common::TvStatusPerfMessage m{};
    std::memcpy(&m, n.bytes.data(), std::min(n.bytes.size(), sizeof m));
    last = m;
  }
  return last;
}

class DaemonTest : public EngineTest {
 protected:
  // after_another: a daemon that ended just now may still be seen as
  // running for a moment; the new one is then started again.
  void StartDaemon(bool after_another = false) {
    for (int attempt = 0;; ++attempt) {
      int p[2];
      ASSERT_EQ(::pipe(p), 0);  // NOLINT(android-cloexec-pipe): the daemon's stdout, inheritable
      platform::StartInfo si;
      si.application = BinDir() + "/tvjobdaemon";
      si.argv = {si.application, "--foreground"};
      si.std_out = platform::StdHandle::Fd(p[1]);
      ASSERT_EQ(platform::StartProcess(si, &daemon_), 0u);
      ::close(p[1]);
      char buf[16] = {};
      ssize_t n = ::read(p[0], buf, 6);  // "ready\n" once the daemon serves
      ::close(p[0]);
      std::string said(buf, n > 0 ? static_cast<size_t>(n) : 0);
      if (said.empty() && after_another && attempt < 50) {
        (void)daemon_.Wait(10000);
        ::usleep(100000);
        continue;
      }
      ASSERT_EQ(said, "ready\n");
      return;
    }
  }
  void TearDown() override {
    if (daemon_.valid()) {
      daemon_.Terminate(0);
      (void)daemon_.Wait(10000);
    }
    EngineTest::TearDown();
  }
  platform::Process daemon_;
};

struct UserCase {
  const char* user;
};
class DaemonUserTest : public DaemonTest, public ::testing::WithParamInterface<UserCase> {};

TEST_P(DaemonUserTest, DaemonStartsTheJobAsItsUserAndReportsItsExitCode) {
  const char* user = GetParam().user;
  TV_REQUIRE(::getpwnam(user)) << "no account " << user;
  SetSetting("UseOfDMOnCUI", 1);  // the job daemon only
  FakeStatusServer server;
  StartDaemon();
  StartEngine();
  std::string job = Script("dm.sh",
                           "echo \"user=$(id -un)\"\necho \"cwd=$(pwd)\"\n"
                           "echo \"job=$_TAVO_CURJOBNO\"\nexit 5\n");
  auto req = Request(90, job);
  req.UserName = user;
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice create, finish;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, 90, &create));
  EXPECT_EQ(create.block().StartMethod, 2u);  // through the daemon
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 90, &finish));
  EXPECT_EQ(finish.end().ExitCode, 5u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  EXPECT_EQ(tvtest::ReadFile(SaveFile(90)), std::string("user=") + user + "\ncwd=" + work_dir_ + "\njob=0000005a\n");
}

INSTANTIATE_TEST_SUITE_P(Users, DaemonUserTest, ::testing::Values(UserCase{"root"}, UserCase{"tavouser"}),
                         [](const auto& info) { return std::string(info.param.user); });

// A job's memory figures are its program's own, never the daemon's: the
// engine takes them at the start while the process still waits for its
// resume sharing the daemon's memory (the figures are on), and again once
// it runs. For each kind of figure, the largest stays below the daemon's.
TEST_F(DaemonTest, AJobsMemoryFiguresNeverShowTheDaemonsMemory) {
  struct Case {
    const char* name;
    DWORD kind;
  };
  const Case kCases[] = {{"working set", 0}, {"virtual bytes", 1}, {"private bytes", 2}};
  SetSetting("UseOfDMOnCUI", 1);
  SetSetting("IntervalOfJobStatus", 10000);
  FakeStatusServer server;
  StartDaemon();
  StartEngine();
  DWORD job_no = 95;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    runner::Cb()->settings.KindOfJobMemInfo = c.kind;
    auto req = Request(job_no, Script("short.sh", "sleep 1\n"));
    ASSERT_EQ(TvExecJob(&req), 0u);
    ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, job_no, nullptr, 60000));
    ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
    platform::ProcessMemory daemon;
    ASSERT_EQ(daemon_.GetMemory(&daemon), 0u);
    const std::uint64_t daemons[] = {daemon.working_set, daemon.pagefile_usage, daemon.private_bytes};
    std::optional<common::TvStatusPerfMessage> perf = LastPerfNotice(server, job_no);
    ASSERT_TRUE(perf.has_value());
    const common::TvStatusPerfMessage* last = &*perf;
    EXPECT_LT(last->MaxMemory, daemons[c.kind]);
    EXPECT_LE(last->MinMemory, last->MaxMemory);
    ++job_no;
  }
}

// A job's CPU time is its program's, however it was started: the job
// daemon collects the processes it starts, and only it can read their
// times then, so its exit report carries them to the engine.
TEST_F(DaemonTest, AJobsCpuTimeIsReportedHoweverItWasStarted) {
  struct Case {
    const char* name;
    DWORD use_daemon;
  };
  const Case kCases[] = {{"started directly", 0}, {"through the daemon", 1}};
  SetSetting("IntervalOfJobStatus", 10000);
  FakeStatusServer server;
  StartDaemon();
  StartEngine();
  // About 0.4 s of CPU in a shell loop; the figure asked for is a quarter.
  std::string job = Script("burn.sh", "i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done\n");
  DWORD job_no = 120;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetSetting("UseOfDMOnCUI", c.use_daemon);
    runner::Cb()->settings.UseOfDMOnCUI = c.use_daemon;
    auto req = Request(job_no, job);
    ASSERT_EQ(TvExecJob(&req), 0u);
    Notice create;
    ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, job_no, &create));
    EXPECT_EQ(create.block().StartMethod == 2, c.use_daemon == 1);  // 2: through the daemon
    ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, job_no, nullptr, 60000));
    ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
    std::optional<common::TvStatusPerfMessage> perf = LastPerfNotice(server, job_no);
    ASSERT_TRUE(perf.has_value());
    const common::TvStatusPerfMessage* last = &*perf;
    EXPECT_GE(last->UserTime + last->KernelTime, 100u);
    EXPECT_EQ(last->TotalTime, last->UserTime + last->KernelTime);
    ++job_no;
  }
}

TEST_F(DaemonTest, KillOfADaemonJobEndsItWithTheGivenCode) {
  SetSetting("UseOfDMOnCUI", 1);
  FakeStatusServer server;
  StartDaemon();
  StartEngine();
  auto req = Request(91, Script("long.sh", "sleep 600\n"));
  ASSERT_EQ(TvExecJob(&req), 0u);
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, 91, nullptr));
  ASSERT_EQ(TvJobControl2(computer_.c_str(), 91, 64, 3), 0u);
  Notice term;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_TERM, 91, &term));
  EXPECT_EQ(term.end().ExitCode, 3u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
}

// The job daemon killed while its job runs takes the job's exit code with
// it: the job runs on to its end, and when nobody can read its code (its
// new parent reaped it at once, as a service host does) the end is
// reported as unknown, never as a normal end with a made-up code.
TEST_F(DaemonTest, AJobWhoseDaemonWasKilledEndsUnknown) {
  SetSetting("UseOfDMOnCUI", 1);
  // The daemon runs under a process that takes its orphans, whose ends the
  // system reaps at once.
  int ready[2], pid_pipe[2];
  ASSERT_EQ(::pipe(ready), 0);  // NOLINT(android-cloexec-pipe): the daemon's stdout, inheritable
  ASSERT_EQ(::pipe2(pid_pipe, O_CLOEXEC), 0);
  const std::string daemon = BinDir() + "/tvjobdaemon";
  const pid_t reaper = ::fork();
  ASSERT_GE(reaper, 0);
  if (reaper == 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::signal(SIGCHLD, SIG_IGN);  // its children leave no status behind
    const pid_t d = ::fork();
    if (d == 0) {
      ::dup2(ready[1], 1);
      ::execl(daemon.c_str(), daemon.c_str(), "--foreground", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(pid_pipe[1], &d, sizeof d);
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(pid_pipe[1]);
  pid_t daemon_pid = 0;
  ASSERT_EQ(::read(pid_pipe[0], &daemon_pid, sizeof daemon_pid), static_cast<ssize_t>(sizeof daemon_pid));
  char said[7] = {};
  ASSERT_EQ(::read(ready[0], said, 6), 6);
  ASSERT_STREQ(said, "ready\n");
  FakeStatusServer server;
  StartEngine();
  const std::string go = tmp() + "/go", ran = tmp() + "/ran", started = tmp() + "/started";
  auto req = Request(89, Script("orphan.sh", "echo $$ > '" + started + "'\nwhile [ ! -e '" + go +
                                                 "' ]; do sleep 0.05; done\necho ran > '" + ran + "'\nexit 5\n"));
  ASSERT_EQ(TvExecJob(&req), 0u);
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, 89, nullptr));
  for (int i = 0; i < 500 && tvtest::ReadFile(started).empty(); ++i) ::usleep(20000);
  ASSERT_FALSE(tvtest::ReadFile(started).empty()) << "the program never ran";
  ASSERT_EQ(::kill(daemon_pid, SIGKILL), 0);
  tvtest::WriteFile(go, "");
  Notice finish;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 89, &finish));
  EXPECT_EQ(tvtest::ReadFile(ran), "ran\n") << "the job ran on to its end";
  EXPECT_EQ(finish.end().EndKind, common::kEndKindUnknown);
  EXPECT_EQ(finish.end().ExitCode, runner::kEndCodeUnknown);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  ::close(ready[0]);
  ::close(pid_pipe[0]);
  ::waitpid(reaper, nullptr, 0);
}

// Jobs one after another: the second goes on the connection the first one
// ended on; after the daemon was started again, the third finds that
// connection over and opens a new one. Each job runs once.
TEST_F(DaemonTest, JobsRunOnceEachOnAKeptConnectionAndAfterADaemonRestart) {
  SetSetting("UseOfDMOnCUI", 1);
  SetSetting("TavoJobControlDebugMode", runner::kTraceDaemon);
  FakeStatusServer server;
  StartDaemon();
  StartEngine();
  const std::string runs = tmp() + "/runs";
  std::string job = Script("once.sh", "echo \"$1\" >> '" + runs + "'\nexit 4\n");
  for (DWORD no : {95u, 96u, 97u}) {
    SCOPED_TRACE(no);
    if (no == 97u) {
      daemon_.Terminate(0);
      ASSERT_EQ(daemon_.Wait(10000), platform::WAIT_OBJECT_0);
      StartDaemon(/*after_another=*/true);
    }
    auto req = Request(no, job, std::to_string(no));
    ASSERT_EQ(TvExecJob(&req), 0u);
    Notice create, finish;
    ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, no, &create));
    EXPECT_EQ(create.block().StartMethod, 2u);
    ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, no, &finish));
    EXPECT_EQ(finish.end().ExitCode, 4u);
    ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  }
  EXPECT_EQ(tvtest::ReadFile(runs), "95\n96\n97\n");
  // Only the first start and the one after the restart opened a connection.
  std::string log = tvtest::ReadFile(platform::JoinPath(runner::Cb()->work_folder, common::kFileRunnerLog));
  const std::string opened = "ジョブデーモンに接続しました";
  EXPECT_NE(log.find("[95]" + opened), std::string::npos);
  EXPECT_EQ(log.find("[96]" + opened), std::string::npos);
  EXPECT_NE(log.find("[97]" + opened), std::string::npos);
}

// A job started while the job daemon is gone (killed, not yet back) is
// not ended with a start error: the daemon is asked again as the queue's
// retry settings say, and the job runs once the daemon serves again.
TEST_F(DaemonTest, AStartWhileTheDaemonIsGoneRunsOnceItIsBack) {
  SetSetting("UseOfDMOnCUI", 1);
  RetryQueue("DMQ", 3, 1);
  FakeStatusServer server;
  StartEngine();
  const std::string runs = tmp() + "/runs";
  auto req = Request(98, Script("back.sh", "echo ran >> '" + runs + "'\nexit 4\n"));
  req.QueueName = "DMQ";
  const std::size_t warnings = Events(0xA0000C21).size();
  ASSERT_EQ(TvExecJob(&req), 0u);
  for (int i = 0; i < 300 && Events(0xA0000C21).size() == warnings; ++i) ::usleep(100000);
  ASSERT_GT(Events(0xA0000C21).size(), warnings) << "the failed try was not reported";
  EXPECT_EQ(server.Count(common::TAVO_MAILID_ERROR, 98), 0) << "ended before its retries";
  StartDaemon();
  Notice finish;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 98, &finish, 30000)) << "never ran after the daemon came back";
  EXPECT_EQ(finish.end().ExitCode, 4u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  EXPECT_EQ(tvtest::ReadFile(runs), "ran\n");
  EXPECT_EQ(server.Count(common::TAVO_MAILID_ERROR, 98), 0);
  EXPECT_FALSE(Events(0x60000C23).empty()) << "the start after retries is reported";
}

// A job daemon killed in the middle of a start, played by a process of this
// test that serves the daemon's pipe and ends (as at a kill -9) at the
// moment given: the start is tried again as the retry settings say and runs
// once the real daemon is back, never ends with a start error.
struct GoneCase {
  const char* name;
  enum Moment {
    // It replies to the start and goes, its suspended process ending with it.
    kAfterItsReply,
    // It first runs a job to its end on the connection, and goes with the
    // next start's request on that kept connection.
    kWithARequestOnAKeptConnection,
    // It takes the resume request and goes before it let the process run.
    kWithTheResume,
  } moment;
};
void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }
class DaemonGoneTest : public DaemonTest, public ::testing::WithParamInterface<GoneCase> {};

// Reads one start request and its environment; false when the peer went.
bool ReadStart(platform::NamedPipe* pipe, common::TV_DM_START_REQUEST* req) {
  alignas(8) unsigned char buf[common::kDmReplyBufferSize];
  DWORD got = 0;
  if (pipe->Read(buf, sizeof buf, &got) != 0) return false;
  std::memset(req, 0, sizeof *req);
  std::memcpy(req, buf, std::min<std::size_t>(got, sizeof *req));
  if (!common::DecodeDmStartRequest(req, got)) return false;
  for (DWORD env = 0; env < req->EnvSize; env += got - common::kDmEnvironmentHeader) {
    if (pipe->Read(buf, sizeof buf, &got) != 0 || got <= common::kDmEnvironmentHeader) return false;
  }
  return true;
}

bool Reply(platform::NamedPipe* pipe, DWORD pid) {
  common::TV_DM_START_REPLY reply{common::kDmReplyStart, 0, pid, pid, static_cast<DWORD>(::getpid())};
  DWORD w = 0;
  return pipe->Write(&reply, sizeof reply, &w) == 0;
}

TEST_P(DaemonGoneTest, AStartTheDaemonTookWithItIsTriedAgainAndRunsOnce) {
  const GoneCase& c = GetParam();
  SetSetting("UseOfDMOnCUI", 1);
  RetryQueue("DMQ", 3, 1);
  const std::string runs = tmp() + "/runs";
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  int result = -1;
  std::thread fake([&] {
    // 0: it played its part; other numbers say which step failed.
    result = tvtest::RunInChild([&] {
      platform::NamedPipe pipe;
      DWORD e = platform::CreateNamedPipe(
          std::string("\\\\.\\pipe\\") + common::kPipeJobDaemon, platform::PIPE_ACCESS_DUPLEX,
          platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE, 1, 4096, 4096, 0, &pipe);
      char ok = e == 0 ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1 || e != 0) return 1;
      e = pipe.Connect(30000);
      if (e != 0 && e != platform::ERROR_PIPE_CONNECTED) return 2;
      common::TV_DM_START_REQUEST req;
      if (!ReadStart(&pipe, &req)) return 3;
      platform::StartInfo si;
      si.application = common::FieldText(req.Command);
      si.argv.push_back(si.application);
      for (auto& a : platform::SplitCommandLine(std::string(common::FieldText(req.Parameters)))) si.argv.push_back(a);
      si.suspended = true;
      platform::Process process;
      if (platform::StartProcess(si, &process) != 0) return 4;
      const DWORD pid = process.id();
      if (c.moment == GoneCase::kAfterItsReply) {
        // Gone before the engine opens it, as when its daemon was killed.
        process.Terminate(0xFFFFFFFF, true);
        (void)process.Wait(5000);
        return Reply(&pipe, pid) ? 0 : 5;
      }
      if (!Reply(&pipe, pid)) return 5;
      common::TV_DM_RESUME_REQUEST resume{};
      DWORD got = 0;
      if (pipe.Read(&resume, sizeof resume, &got) != 0 || resume.Type != common::kDmRequestResume) return 6;
      if (c.moment == GoneCase::kWithTheResume) {
        // Killed with the resume request read: the process never runs its
        // program (it ends with its daemon).
        process.Terminate(0xFFFFFFFF, true);
        (void)process.Wait(5000);
        return 0;
      }
      common::TV_DM_RESUME_REPLY ack{common::kDmReplyResume, pid};
      if (pipe.Write(&ack, sizeof ack, &got) != 0) return 6;
      if (process.Resume() != 0) return 7;
      common::TV_DM_RESUME_RESULT runs_now{common::kDmReplyResumeResult, pid, 0};
      if (pipe.Write(&runs_now, sizeof runs_now, &got) != 0) return 7;
      if (process.Wait(30000) != platform::WAIT_OBJECT_0) return 7;
      DWORD code = 0;
      (void)process.GetExitCode(&code);
      common::TV_DM_EXIT_REPORT report{common::kDmReportExit, req.JobNo, pid, code, 0, 0, 0};
      if (pipe.Write(&report, sizeof report, &got) != 0) return 8;
      // The next start comes on this connection; the daemon goes with it.
      return ReadStart(&pipe, &req) ? 0 : 9;
    });
  });
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(ok, 'y');
  FakeStatusServer server;
  StartEngine();
  const bool kept = c.moment == GoneCase::kWithARequestOnAKeptConnection;
  if (kept) {
    auto first = Request(80, Script("first.sh", "echo first >> '" + runs + "'\nexit 3\n"));
    first.QueueName = "DMQ";
    ASSERT_EQ(TvExecJob(&first), 0u);
    Notice finish;
    ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 80, &finish));
    EXPECT_EQ(finish.end().ExitCode, 3u);
    ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  }
  const std::size_t warnings = Events(0xA0000C21).size();
  auto req = Request(81, Script("again.sh", "echo again >> '" + runs + "'\nexit 4\n"));
  req.QueueName = "DMQ";
  ASSERT_EQ(TvExecJob(&req), 0u);
  fake.join();
  ASSERT_EQ(result, 0) << "the daemon's part did not go as planned";
  for (int i = 0; i < 300 && Events(0xA0000C21).size() == warnings; ++i) ::usleep(100000);
  EXPECT_GT(Events(0xA0000C21).size(), warnings) << "the failed try was not reported";
  ASSERT_EQ(server.Count(TAVO_MAILID_ERROR, 81), 0) << "ended with a start error, not tried again";
  StartDaemon(/*after_another=*/true);
  Notice finish;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 81, &finish, 90000)) << "never ran after the daemon came back";
  EXPECT_EQ(finish.end().ExitCode, 4u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  EXPECT_EQ(tvtest::ReadFile(runs), kept ? "first\nagain\n" : "again\n") << "each job runs once";
  EXPECT_EQ(server.Count(TAVO_MAILID_ERROR, 81), 0);
}

INSTANTIATE_TEST_SUITE_P(Moment, DaemonGoneTest,
                         ::testing::Values(GoneCase{"AfterItsReply", GoneCase::kAfterItsReply},
                                           GoneCase{"WithARequestOnAKeptConnection",
                                                    GoneCase::kWithARequestOnAKeptConnection},
                                           GoneCase{"WithTheResume", GoneCase::kWithTheResume}),
                         [](const auto& info) { return std::string(info.param.name); });

// The daemon's pipe served by a plain user's process (as a pipe folder any
// user could write would allow): the engine hands it nothing, not the
// user, the command nor the environment, and the start fails.
TEST_F(DaemonTest, JobIsNotHandedToAPipeServedByAPlainUser) {
  TV_REQUIRE(::getpwnam("tavouser") != nullptr) << "no account tavouser";
  SetSetting("UseOfDMOnCUI", 1);
  const std::string folder = platform::MachineRunDir() + "/pipe";
  ASSERT_TRUE(platform::MakeDirs(folder));
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  int result = -1;
  std::thread fake([&] {
    // 0: a client came and sent nothing; 1: it sent the job; 2: nobody came.
    result = tvtest::RunAs("tavouser", [&] {
      platform::NamedPipe pipe;
      DWORD e = platform::CreateNamedPipe(
          std::string("\\\\.\\pipe\\") + common::kPipeJobDaemon, platform::PIPE_ACCESS_DUPLEX,
          platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE, 1, 4096, 4096, 0, &pipe);
      char c = e == 0 ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1 || e != 0) return 3;
      e = pipe.Connect(20000);
      if (e != 0 && e != platform::ERROR_PIPE_CONNECTED) return 2;
      char buf[4096];
      DWORD got = 0;
      return pipe.Read(buf, sizeof buf, &got) == 0 && got > 0 ? 1 : 0;
    });
  });
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  FakeStatusServer server;
  StartEngine();
  RetryQueue("NORETRY", 0, 0);  // refused at once, not asked again
  auto req = Request(93, Script("x.sh", "exit 4\n"));
  req.UserName = "tavouser";
  req.QueueName = "NORETRY";
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice n;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_ERROR, 93, &n));
  EXPECT_EQ(n.block().ExitCode, runner::kErrDaemonPipe);
  fake.join();
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(result, 0) << "the plain user's pipe received the job";
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
}

struct NoDaemonCase {
  DWORD use_of_dm;
  DWORD kind;
  DWORD code;
};
class NoDaemonTest : public EngineTest, public ::testing::WithParamInterface<NoDaemonCase> {};

TEST_P(NoDaemonTest, WithoutADaemon) {
  const NoDaemonCase& c = GetParam();
  SetSetting("UseOfDMOnCUI", c.use_of_dm);
  RetryQueue("NORETRY", 0, 0);  // the daemon is not asked again
  FakeStatusServer server;
  StartEngine();
  auto req = Request(92, Script("x.sh", "exit 4\n"));
  req.QueueName = "NORETRY";
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice n;
  ASSERT_TRUE(server.WaitFor(c.kind, 92, &n));
  DWORD code = c.kind == TAVO_MAILID_ERROR ? n.block().ExitCode : n.end().ExitCode;
  EXPECT_EQ(code, c.code);
}

// 3 (the default) falls back to a direct start; 1 asks for the daemon only.
INSTANTIATE_TEST_SUITE_P(Settings, NoDaemonTest,
                         ::testing::Values(NoDaemonCase{3, TAVO_MAILID_FINISH, 4},
                                           NoDaemonCase{1, TAVO_MAILID_ERROR, runner::kErrDaemonPipe},
                                           NoDaemonCase{2, TAVO_MAILID_FINISH, 4}));

// A program the system cannot run ends in the start error whichever way
// it starts, as a process that could not be created does: each failed try
// reported, tried again as its queue says, the last an error entry. Never
// as a run that ended with some exit code.
struct NotRunnableCase {
  const char* name;
  const char* file;  // in the work folder
  DWORD use_of_dm;   // 0 direct, 1 the job daemon only, 3 the default
  DWORD error;       // the system's error the entries name
};
void PrintTo(const NotRunnableCase& c, std::ostream* os) { *os << c.name; }
class NotRunnableTest : public DaemonTest, public ::testing::WithParamInterface<NotRunnableCase> {};

// The 64-byte header of an executable for a machine this one is not.
std::string ForeignElfHeader() {
  std::string h(64, '\0');
  const char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(h.data(), ident, sizeof ident);
  h[16] = 2;  // an executable
#if defined(__aarch64__)
  h[18] = 62;  // x86-64
#else
  h[18] = static_cast<char>(183);  // AArch64
#endif
  h[20] = 1;
  h[52] = 64;  // header size
  return h;
}

TEST_P(NotRunnableTest, EndsInTheStartErrorAfterItsRetries) {
  const NotRunnableCase& c = GetParam();
  SetSetting("UseOfDMOnCUI", c.use_of_dm);
  RetryQueue("EXECQ", 2, 0);
  FakeStatusServer server;
  if (c.use_of_dm != 0) StartDaemon();
  StartEngine();
  const std::string program = work_dir_ + "/" + c.file;
  const std::string name = c.file;
  if (name == "missing_interpreter.sh") {
    tvtest::WriteFile(program, "#!/nonexistent/interpreter\nexit 0\n");
  } else if (name == "text.exe") {
    tvtest::WriteFile(program, "this is not a program\r\n");
  } else {
    tvtest::WriteFile(program, ForeignElfHeader());
  }
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const std::size_t warnings = Events(0xA0000C21).size();
  const std::size_t errors = Events(0xE0000C22).size();
  auto req = Request(95, program);
  req.QueueName = "EXECQ";
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice n;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_ERROR, 95, &n, 60000)) << "not ended as a start error";
  EXPECT_EQ(n.block().ExitCode, runner::kErrStart);
  EXPECT_EQ(n.block().EndKind, 3u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  EXPECT_EQ(server.Count(TAVO_MAILID_FINISH, 95), 0) << "reported as a run";
  EXPECT_EQ(Events(0xA0000C21).size() - warnings, 2u) << "each failed try is reported";
  auto last = Events(0xE0000C22);
  ASSERT_EQ(last.size() - errors, 1u) << "the start given up is reported";
  ASSERT_EQ(last.back().strings.size(), 8u);
  EXPECT_EQ(last.back().strings[1], "95");
  EXPECT_EQ(last.back().strings[7], std::to_string(c.error)) << "names the system's error";
}

INSTANTIATE_TEST_SUITE_P(
    Programs, NotRunnableTest,
    ::testing::Values(
        NotRunnableCase{"MissingInterpreterDirect", "missing_interpreter.sh", 0, platform::ERROR_FILE_NOT_FOUND},
        NotRunnableCase{"MissingInterpreterJobDaemon", "missing_interpreter.sh", 1, platform::ERROR_FILE_NOT_FOUND},
        NotRunnableCase{"MissingInterpreterDefault", "missing_interpreter.sh", 3, platform::ERROR_FILE_NOT_FOUND},
        NotRunnableCase{"TextExeDirect", "text.exe", 0, platform::ERROR_BAD_EXE_FORMAT},
        NotRunnableCase{"TextExeJobDaemon", "text.exe", 1, platform::ERROR_BAD_EXE_FORMAT},
        NotRunnableCase{"ForeignMachineDirect", "foreign", 0, platform::ERROR_BAD_EXE_FORMAT},
        NotRunnableCase{"ForeignMachineJobDaemon", "foreign", 1, platform::ERROR_BAD_EXE_FORMAT}),
    [](const auto& info) { return std::string(info.param.name); });

// A daemon that runs but does not start the job. With the default method
// the job is then started directly, and the warning's data names the
// system's error the daemon answered with, not the job's own error code;
// with the daemon only, the job ends in the start error, whatever the
// daemon's reason.
struct RefusalCase {
  const char* name;
  DWORD use_of_dm;
  DWORD daemon_error;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
class DaemonRefusalTest : public DaemonTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DaemonRefusalTest, ARefusedStartIsReportedAndEndsAsTheMethodSays) {
  const RefusalCase& c = GetParam();
  SetSetting("UseOfDMOnCUI", c.use_of_dm);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const platform::UniqueFd ready[2] = {platform::UniqueFd(ends[0]), platform::UniqueFd(ends[1])};
  // Closed by the test once the job has ended: the fake daemon, and so its
  // object, lives until then.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const platform::UniqueFd release_read(ends[0]);
  platform::UniqueFd release(ends[1]);
  int result = -1;
  std::thread fake;
  struct Joined {
    std::thread& thread;
    platform::UniqueFd& release;
    ~Joined() {
      release = platform::UniqueFd();
      if (thread.joinable()) thread.join();
    }
  } joined{fake, release};
  fake = std::thread([&] {
    result = tvtest::RunInChild([&] {
      platform::SyncSecurity sec;
      sec.mode = 0600;
      platform::Mutex mutex = platform::CreateMutex(false, common::kMutexJobDaemon, &sec);
      platform::NamedPipe pipe;
      DWORD e = platform::CreateNamedPipe(
          std::string("\\\\.\\pipe\\") + common::kPipeJobDaemon, platform::PIPE_ACCESS_DUPLEX,
          platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE, 1, 4096, 4096, 0, &pipe);
      char ok = e == 0 && mutex ? 'y' : 'n';
      if (::write(ready[1].get(), &ok, 1) != 1 || ok != 'y') return 1;
      e = pipe.Connect(30000);
      if (e != 0 && e != platform::ERROR_PIPE_CONNECTED) return 2;
      common::TV_DM_START_REQUEST req;
      if (!ReadStart(&pipe, &req)) return 3;
      common::TV_DM_START_REPLY reply{common::kDmReplyStart, 1, c.daemon_error, 0, static_cast<DWORD>(::getpid())};
      DWORD w = 0;
      if (pipe.Write(&reply, sizeof reply, &w) != 0) return 4;
      // Its object stays while the engine looks whether a daemon runs.
      release = platform::UniqueFd();
      char c = 0;
      (void)::read(release_read.get(), &c, 1);
      return 0;
    });
  });
  char ok = 0;
  ASSERT_EQ(::read(ready[0].get(), &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  FakeStatusServer server;
  StartEngine();
  RetryQueue("NORETRY", 0, 0);
  const std::string job = Script("refused.sh", "exit 4\n");
  const std::size_t before = Events(0xA0000C2B).size();
  auto req = Request(97, job);
  req.QueueName = "NORETRY";
  ASSERT_EQ(TvExecJob(&req), 0u);
  if (c.use_of_dm == 3) {
    Notice finish;
    ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 97, &finish)) << "not started directly";
    EXPECT_EQ(finish.end().ExitCode, 4u);
  } else {
    Notice error;
    ASSERT_TRUE(server.WaitFor(TAVO_MAILID_ERROR, 97, &error)) << "no start error";
    EXPECT_EQ(error.block().ExitCode, runner::kErrStart);
    EXPECT_EQ(server.Count(TAVO_MAILID_CREATE, 97), 0);
  }
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  release = platform::UniqueFd();
  fake.join();
  ASSERT_EQ(result, 0) << "the daemon's part did not go as planned";
  auto entries = Events(0xA0000C2B);
  if (c.use_of_dm != 3) {
    EXPECT_EQ(entries.size(), before) << "only the method that goes on directly warns";
    return;
  }
  ASSERT_EQ(entries.size() - before, 1u);
  const auto& e = entries.back();
  ASSERT_EQ(e.strings.size(), 1u);
  ASSERT_EQ(e.data.size(), 310u);
  EXPECT_EQ(std::string(e.data.c_str()),
            runner::Fmt("err=%lx,no=97,file=", static_cast<unsigned long>(c.daemon_error)) + job);
}

INSTANTIATE_TEST_SUITE_P(Reasons, DaemonRefusalTest,
                         ::testing::Values(RefusalCase{"AccessDeniedThenDirect", 3, platform::ERROR_ACCESS_DENIED},
                                           RefusalCase{"FolderThenDirect", 3, platform::ERROR_DIRECTORY},
                                           RefusalCase{"AccessDeniedDaemonOnly", 1, platform::ERROR_ACCESS_DENIED},
                                           RefusalCase{"NoSuchUserDaemonOnly", 1, platform::ERROR_NO_SUCH_USER},
                                           RefusalCase{"NotFoundDaemonOnly", 1, platform::ERROR_FILE_NOT_FOUND}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a service started again after a crash reads: the job's process,
// written before the program runs, and its end, written by the process's
// parent (the keeper of a direct start, or the job daemon).
struct RecordCase {
  const char* name;
  DWORD use_of_dm;
  bool killed;  // ended by a control instead of by itself
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }
class JobRecordTest : public DaemonTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(JobRecordTest, RunAndEndRecordsNameTheProgramAndHowItEnded) {
  const RecordCase& c = GetParam();
  SetSetting("UseOfDMOnCUI", c.use_of_dm);
  FakeStatusServer server;
  if (c.use_of_dm) StartDaemon();
  StartEngine();
  const std::string pid_file = work_dir_ + "/pid";
  // A program that ends by itself first spends about 0.4 s of CPU in its
  // own process: its end record carries the times for a service that
  // takes the job back after a crash.
  auto req = Request(93,
                     Script("rec.sh", "echo $$ > \"$1\"\n" + std::string(c.killed ? "sleep 600\n"
                                                                                  : "i=0; while [ $i -lt 300000 ]; "
                                                                                    "do i=$((i+1)); done\nexit 4\n")),
                     pid_file);
  ASSERT_EQ(TvExecJob(&req), 0u);
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, 93, nullptr));
  const std::string folder = common::JobProcessFolder(install_dir());
  if (c.killed) {
    for (int i = 0; i < 500 && tvtest::ReadFile(pid_file).empty(); ++i) ::usleep(20000);
    ASSERT_EQ(TvJobControl2(computer_.c_str(), 93, 64, 3), 0u);
    ASSERT_TRUE(server.WaitFor(TAVO_MAILID_TERM, 93, nullptr));
  } else {
    ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 93, nullptr));
  }
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  const DWORD pid = static_cast<DWORD>(std::atol(tvtest::ReadFile(pid_file).c_str()));
  ASSERT_NE(pid, 0u);
  common::JOB_RUN_RECORD run{};
  ASSERT_TRUE(common::ReadJobRunRecord(common::JobRunRecordPath(folder, 93), &run));
  EXPECT_EQ(run.ProcessId, pid) << "the program's own process";
  EXPECT_EQ(run.ViaDaemon, c.use_of_dm);
  EXPECT_NE(run.StartTicks, 0u);
  EXPECT_EQ(run.Terminated, c.killed ? 1u : 0u);
  if (c.killed) {
    EXPECT_EQ(run.TerminateCode, 3u);
  }
  platform::ProcessEndRecord end;
  bool found = false, with_times = false;
  for (int i = 0;
       i < 500 && !(found = platform::ReadProcessEndRecord(common::JobEndRecordPath(folder, 93), &end, &with_times));
       ++i)
    ::usleep(20000);
  ASSERT_TRUE(found);
  EXPECT_EQ(static_cast<DWORD>(end.pid), pid);
  EXPECT_EQ(end.ran, 1u);
  EXPECT_EQ(end.exit_code, c.killed ? platform::ExitCodeFromSignal(SIGKILL) : 4u);
  EXPECT_TRUE(with_times);
  if (!c.killed) {
    EXPECT_GE(end.user_time + end.kernel_time, 1000000u) << "at least 100 ms of the loop";
  }
}

INSTANTIATE_TEST_SUITE_P(StartPath, JobRecordTest,
                         ::testing::Values(RecordCase{"Direct", 0, false}, RecordCase{"DirectKilled", 0, true},
                                           RecordCase{"JobDaemon", 1, false}, RecordCase{"JobDaemonKilled", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace runnertest
