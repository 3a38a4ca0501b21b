// tvjobdaemon on its pipe, spoken to by hand: the job's environment comes in
// parts after the start request on the same connection, whole and checked,
// a connection carries job after job, and a plain peer still gets processes
// of its own account only. A stop ends the daemon only after its
// connections' threads.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/common/records/job_daemon.h"
#include "libs/common/records/job_process.h"
#include "libs/common/records/names.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_root.h"

namespace {

using namespace common;
using platform::DWORD;

std::string Part(DWORD type, const std::string& bytes, DWORD length) {
  std::string m(kDmEnvironmentHeader, '\0');
  std::memcpy(m.data(), &type, 4);
  std::memcpy(m.data() + 4, &length, 4);
  return m + bytes;
}

// The block in parts of the largest size.
std::vector<std::string> Parts(const std::string& block) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < block.size(); at += kDmEnvironmentPart) {
    std::string chunk = block.substr(at, kDmEnvironmentPart);
    out.push_back(Part(kDmRequestEnvironment, chunk, static_cast<DWORD>(chunk.size())));
  }
  return out;
}

struct Outcome {
  DWORD result = 99;
  DWORD value = 0;
  std::string output;  // what the job wrote
  DWORD exit_code = 0;
  bool resume_acknowledged = false;
  DWORD resume_error = 99;  // 99: no result of the resume came
  bool exit_reported = false;
};

// A connection to the daemon.
bool OpenDaemon(platform::NamedPipe* out) {
  platform::NamedPipe& pipe = *out;
  const std::string name = std::string("\\\\.\\pipe\\") + kPipeJobDaemon;
  // The daemon makes its next free instance only after it has handed the
  // last one to its connection's thread; until then a client is told the
  // pipe is busy and waits for it, as the engine does.
  DWORD e = platform::ERROR_PIPE_BUSY;
  for (int tries = 0; tries < 100 && e == platform::ERROR_PIPE_BUSY; ++tries) {
    e = platform::OpenNamedPipe(name, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &pipe);
    if (e == platform::ERROR_PIPE_BUSY) platform::WaitNamedPipe(name, tvtest::TimeLimitMs(1000));
  }
  return e == 0 && pipe.SetReadMode(platform::PIPE_READMODE_MESSAGE) == 0;
}

// One start on the connection: the request naming env_size bytes, the
// messages after it, and (when the daemon started the process) the resume
// and the job's output and exit report.
bool RunJobOn(platform::NamedPipe& pipe, const std::string& script, DWORD env_size,
              const std::vector<std::string>& messages, Outcome* out, DWORD job_no = 7,
              const std::function<void(DWORD pid)>& before_resume = nullptr) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  TV_DM_START_REQUEST req{};
  req.Type = kDmRequestStart;
  req.JobNo = job_no;
  req.SubmitterPid = static_cast<DWORD>(::getpid());
  req.StdInHandle = kDmNoHandle;
  req.StdOutHandle = static_cast<DWORD>(p[1]);
  req.StdErrHandle = static_cast<DWORD>(p[1]);
  req.EnvSize = env_size;
  SetFieldText(req.Command, script.c_str());
  std::size_t size = EncodeDmStartRequest(&req);
  DWORD w = 0;
  bool ok = pipe.Write(&req, static_cast<DWORD>(size), &w) == 0;
  // A daemon that refused may have closed already; its reply is still there.
  for (const std::string& m : messages) {
    if (pipe.Write(m.data(), static_cast<DWORD>(m.size()), &w) != 0) break;
  }
  char buf[kDmReplyBufferSize];
  DWORD got = 0;
  TV_DM_START_REPLY reply{};
  ok = ok && pipe.Read(buf, sizeof buf, &got) == 0 && got >= sizeof reply;
  ::close(p[1]);
  if (ok) {
    std::memcpy(&reply, buf, sizeof reply);
    out->result = reply.Result;
    out->value = reply.ProcessIdOrError;
  }
  if (ok && reply.Result == 0) {
    if (before_resume) before_resume(reply.ProcessIdOrError);
    TV_DM_RESUME_REQUEST resume{kDmRequestResume, reply.ThreadHandle};
    (void)pipe.Write(&resume, sizeof resume, &w);
    // The resume is acknowledged before the program runs.
    TV_DM_RESUME_REPLY ack{};
    out->resume_acknowledged = pipe.Read(&ack, sizeof ack, &got) == 0 && got == sizeof ack &&
                               ack.Type == kDmReplyResume && ack.ProcessId == reply.ProcessIdOrError;
    // Then whether the program itself runs.
    TV_DM_RESUME_RESULT result{};
    if (pipe.Read(&result, sizeof result, &got) == 0 && got == sizeof result && result.Type == kDmReplyResumeResult &&
        result.ProcessId == reply.ProcessIdOrError) {
      out->resume_error = result.Error;
    }
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out->output.append(buf, n);
    TV_DM_EXIT_REPORT report{};
    if (pipe.Read(&report, sizeof report, &got) == 0 && report.Type == kDmReportExit) {
      out->exit_reported = true;
      out->exit_code = report.ExitCode;
    }
  }
  ::close(p[0]);
  return ok;
}

// One start on a new connection.
bool StartJob(const std::string& script, DWORD env_size, const std::vector<std::string>& messages, Outcome* out) {
  platform::NamedPipe pipe;
  return OpenDaemon(&pipe) && RunJobOn(pipe, script, env_size, messages, out);
}

// One start on a new connection, the process looked at before its resume.
bool StartJobWatching(const std::string& script, const std::string& block, Outcome* out,
                      const std::function<void(DWORD pid)>& before_resume) {
  platform::NamedPipe pipe;
  return OpenDaemon(&pipe) &&
         RunJobOn(pipe, script, static_cast<DWORD>(block.size()), Parts(block), out, 7, before_resume);
}

class JobDaemonTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ::signal(SIGPIPE, SIG_IGN);
    ::chmod(tmp().c_str(), 0755);
    log_ = tmp() + "/daemon.log";
    ASSERT_EQ(StartDaemon(&daemon_, log_), "ready\n");
    script_ = tmp() + "/job.sh";
    tvtest::WriteFile(script_, "#!/bin/sh\nprintf '%s|%s' \"$(id -un)\" \"${#BIG}\"\nexit 6\n");
    ::chmod(script_.c_str(), 0755);
  }
  void TearDown() override {
    if (daemon_.valid()) {
      daemon_.Terminate(0);
      (void)daemon_.Wait(10000);
    }
    MachineRootTest::TearDown();
  }
  // Starts a daemon; the first line it prints ("ready" once it serves).
  std::string StartDaemon(platform::Process* daemon, const std::string& log) {
    int p[2];
    if (::pipe(p) != 0) return "no pipe";  // NOLINT(android-cloexec-pipe): the daemon's stdout, inheritable
    platform::StartInfo si;
    si.application = BinDir() + "/tvjobdaemon";
    si.argv = {si.application, "--foreground"};
    si.std_out = platform::StdHandle::Fd(p[1]);
    si.std_err = platform::StdHandle::File(log);
    const DWORD e = platform::StartProcess(si, daemon);
    ::close(p[1]);
    char buf[16] = {};
    ssize_t n = e == 0 ? ::read(p[0], buf, 6) : 0;
    ::close(p[0]);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  static std::string Block(const std::string& user, std::size_t big) {
    return platform::EnvironmentBlock(
        {std::string(kEnvUserName) + "=" + user, "PATH=/usr/bin:/bin", "BIG=" + std::string(big, 'b')});
  }
  platform::Process daemon_;
  std::string script_;
  std::string log_;
};

TEST_F(JobDaemonTest, EnvironmentInPartsReachesTheJobWhole) {
  const std::string block = Block("tavouser", 9000);
  std::vector<std::string> parts = Parts(block);
  ASSERT_GT(parts.size(), 4u);
  Outcome o;
  ASSERT_TRUE(StartJob(script_, static_cast<DWORD>(block.size()), parts, &o));
  ASSERT_EQ(o.result, 0u) << o.value;
  EXPECT_TRUE(o.resume_acknowledged);
  EXPECT_EQ(o.resume_error, 0u) << "the program runs";
  EXPECT_EQ(o.output, "tavouser|9000");
  EXPECT_EQ(o.exit_code, 6u);
}

// A program the system cannot run: after its acknowledgement the resume's
// result names the system's error, no exit is reported (nothing ran), and
// the connection ends.
TEST_F(JobDaemonTest, AProgramThatCannotRunIsReportedAsNotRun) {
  struct Case {
    const char* name;
    std::string text;
    DWORD error;
  } const kCases[] = {
      {"missing interpreter", "#!/nonexistent/interpreter\nexit 0\n", platform::ERROR_FILE_NOT_FOUND},
      {"text of no format", "this is not a program\r\n", platform::ERROR_BAD_EXE_FORMAT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string program = tmp() + "/bad.exe";
    tvtest::WriteFile(program, c.text);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    const std::string block = Block("tavouser", 1);
    platform::NamedPipe pipe;
    ASSERT_TRUE(OpenDaemon(&pipe));
    Outcome o;
    ASSERT_TRUE(RunJobOn(pipe, program, static_cast<DWORD>(block.size()), Parts(block), &o));
    ASSERT_EQ(o.result, 0u) << o.value;
    EXPECT_TRUE(o.resume_acknowledged);
    EXPECT_EQ(o.resume_error, c.error);
    EXPECT_FALSE(o.exit_reported);
    char buf[kDmReplyBufferSize];
    DWORD got = 0;
    EXPECT_NE(pipe.Read(buf, sizeof buf, &got), 0u) << "the connection goes on";
  }
}

TEST_F(JobDaemonTest, BadEnvironmentPartsAreRefused) {
  const std::string block = Block("tavouser", 3000);
  const DWORD size = static_cast<DWORD>(block.size());
  std::vector<std::string> whole = Parts(block);
  struct Case {
    const char* what;
    DWORD env_size;
    std::function<std::vector<std::string>()> messages;
  };
  const Case kCases[] = {
      {"larger than the limit", kDmMaxEnvironment + 1, [&] { return whole; }},
      {"a part longer than what is left", size - 10, [&] { return whole; }},
      {"a part of another type", size,
       [&] {
         auto m = whole;
         m[0] = Part(kDmRequestResume, block.substr(0, kDmEnvironmentPart), kDmEnvironmentPart);
         return m;
       }},
      {"a length that is not the part's", size,
       [&] {
         auto m = whole;
         m[0] = Part(kDmRequestEnvironment, block.substr(0, 100), 200);
         return m;
       }},
      {"an empty part", size, [&] { return std::vector<std::string>{Part(kDmRequestEnvironment, "", 0)}; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Outcome o;
    ASSERT_TRUE(StartJob(script_, c.env_size, c.messages(), &o));
    EXPECT_EQ(o.result, 1u);
    EXPECT_EQ(o.value, platform::ERROR_INVALID_DATA);
    EXPECT_EQ(o.output, "");
  }
  // The daemon serves on.
  Outcome o;
  ASSERT_TRUE(StartJob(script_, size, whole, &o));
  EXPECT_EQ(o.result, 0u);
  EXPECT_EQ(o.output, "tavouser|3000");
}

// After a job's exit report the connection carries the next job, each
// checked as the first was; a refused start ends the connection.
TEST_F(JobDaemonTest, ConnectionCarriesJobAfterJobUntilAStartIsRefused) {
  platform::NamedPipe pipe;
  ASSERT_TRUE(OpenDaemon(&pipe));
  const std::size_t kBig[] = {1, 5000, 20};
  for (std::size_t k = 0; k < std::size(kBig); ++k) {
    SCOPED_TRACE(k);
    const std::string block = Block("tavouser", kBig[k]);
    Outcome o;
    ASSERT_TRUE(
        RunJobOn(pipe, script_, static_cast<DWORD>(block.size()), Parts(block), &o, static_cast<DWORD>(10 + k)));
    ASSERT_EQ(o.result, 0u) << o.value;
    EXPECT_EQ(o.output, "tavouser|" + std::to_string(kBig[k]));
    EXPECT_EQ(o.exit_code, 6u);
  }
  const std::string block = Block("tavouser", 30);
  Outcome refused;
  ASSERT_TRUE(
      RunJobOn(pipe, script_, static_cast<DWORD>(block.size()), {Part(kDmRequestEnvironment, "", 0)}, &refused));
  EXPECT_EQ(refused.result, 1u);
  // The daemon closes its end: the next read finds the connection over.
  pollfd pfd{pipe.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, static_cast<int>(tvtest::TimeLimitMs(10000))), 1);
  char buf[kDmReplyBufferSize];
  DWORD got = 0;
  EXPECT_NE(pipe.Read(buf, sizeof buf, &got), 0u);
}

// A started process waits for its resume sharing the daemon's memory, with
// no second program loaded, whatever the server's figures' setting: an
// engine that takes a job's figures while it waits (IntervalOfJobStatus
// not -1, the service's default 30000) reads none of the daemon's memory
// then, only the program's own once it runs. Either way the job runs the
// same.
TEST_F(JobDaemonTest, AJobWaitsSharingTheDaemonAndShowsNoneOfItsMemory) {
  struct Case {
    const char* name;
    bool set;
    DWORD interval;
  };
  const Case kCases[] = {
      {"figures off (not set)", false, 0},
      {"figures off (-1)", true, 0xFFFFFFFF},
      {"figures every 10 s", true, 10000},
      {"figures every 30 s (the service's default)", true, 30000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      platform::RegKey key;
      ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, platform::ProductKeyPath() + "\\" + kRegInitInfo), 0u);
      if (c.set) {
        ASSERT_EQ(key.SetDword("IntervalOfJobStatus", c.interval), 0u);
      } else {
        key.DeleteValue("IntervalOfJobStatus");
      }
    }
    const std::string block = Block("tavouser", 3);
    std::string exe;
    platform::ProcessMemory waiting;
    waiting.working_set = waiting.pagefile_usage = 1;
    DWORD figures = 1;
    Outcome o;
    ASSERT_TRUE(StartJobWatching(script_, block, &o, [&](DWORD pid) {
      char link[4096] = {};
      ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof link - 1);
      if (n > 0) exe.assign(link, static_cast<std::size_t>(n));
      platform::Process job;
      if (platform::OpenProcess(pid, &job) == 0) figures = job.GetMemory(&waiting);
    }));
    ASSERT_EQ(o.result, 0u) << o.value;
    EXPECT_EQ(figures, 0u);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "tvjobdaemon");
    EXPECT_EQ(waiting.working_set, 0u);
    EXPECT_EQ(waiting.pagefile_usage, 0u);
#endif
    EXPECT_EQ(o.output, "tavouser|3");
    EXPECT_EQ(o.exit_code, 6u);
  }
}

TEST_F(JobDaemonTest, PlainPeerGetsProcessesOfItsOwnAccountOnly) {
  const std::string script = script_;
  int r = tvtest::RunAs("tavouser", [&] {
    Outcome named_root, own;
    const std::string as_root = Block("root", 1), as_self = Block("tavouser", 2);
    if (!StartJob(script, static_cast<DWORD>(as_root.size()), Parts(as_root), &named_root)) return 1;
    if (named_root.result != 1 || named_root.value != platform::ERROR_ACCESS_DENIED) return 2;
    if (!StartJob(script, static_cast<DWORD>(as_self.size()), Parts(as_self), &own)) return 3;
    return own.result == 0 && own.output == "tavouser|2" ? 0 : 4;
  });
  EXPECT_EQ(r, 0);
}

// The account a plain peer names is logged with the refusal on its one
// line: a line feed or an escape of the name is shown as ^J or ^[, never
// a line of the daemon's own form.
TEST_F(JobDaemonTest, AnAccountAPlainPeerNamesIsLoggedOnItsLine) {
  const std::string script = script_;
  int r = tvtest::RunAs("tavouser", [&] {
    Outcome o;
    const std::string forged = Block("root\n2026/01/01 00:00:00 tvjobdaemon: stopped\x1b]0;t\x07", 1);
    if (!StartJob(script, static_cast<DWORD>(forged.size()), Parts(forged), &o)) return 1;
    return o.result == 1 && o.value == platform::ERROR_ACCESS_DENIED ? 0 : 2;
  });
  EXPECT_EQ(r, 0);
  const std::string log = tvtest::ReadFile(log_);
  EXPECT_NE(log.find("(tavouser) may not start processes as root^J2026/01/01 00:00:00 tvjobdaemon: stopped^[]0;t^G\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n2026/01/01"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

}  // namespace

// A stop ends the daemon only once its connections' threads have done what
// the stop leaves them: a start still waiting for its resume is ended and its
// end recorded, a start whose environment is still coming is answered, and a
// running job goes on without holding up the stop.
TEST_F(JobDaemonTest, AStopEndsTheDaemonOnlyAfterItsConnections) {
  ASSERT_TRUE(platform::WriteProductInfo(install_dir(), "test") == 0);
  const std::string block = Block("tavouser", 10);
  const DWORD size = static_cast<DWORD>(block.size());
  auto request = [&](DWORD job_no, const std::string& command) {
    TV_DM_START_REQUEST req{};
    req.Type = kDmRequestStart;
    req.JobNo = job_no;
    req.StdInHandle = req.StdOutHandle = req.StdErrHandle = kDmNoHandle;
    req.EnvSize = size;
    SetFieldText(req.Command, command.c_str());
    std::size_t n = EncodeDmStartRequest(&req);
    return std::string(reinterpret_cast<const char*>(&req), n);
  };
  auto send = [](platform::NamedPipe& pipe, const std::string& m) {
    DWORD w = 0;
    return pipe.Write(m.data(), static_cast<DWORD>(m.size()), &w) == 0;
  };
  auto reply = [](platform::NamedPipe& pipe, TV_DM_START_REPLY* r) {
    pollfd pfd{pipe.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(tvtest::TimeLimitMs(20000))) != 1) return false;
    char buf[kDmReplyBufferSize];
    DWORD got = 0;
    if (pipe.Read(buf, sizeof buf, &got) != 0 || got < sizeof *r) return false;
    std::memcpy(r, buf, sizeof *r);
    return true;
  };
  const std::string sleeper = tmp() + "/sleeper.sh";
  tvtest::WriteFile(sleeper, "#!/bin/sh\nexec sleep 30\n");
  ::chmod(sleeper.c_str(), 0755);

  // Started, never resumed.
  platform::NamedPipe unresumed;
  ASSERT_TRUE(OpenDaemon(&unresumed));
  ASSERT_TRUE(send(unresumed, request(31, script_)));
  for (const std::string& m : Parts(block)) ASSERT_TRUE(send(unresumed, m));
  TV_DM_START_REPLY started{};
  ASSERT_TRUE(reply(unresumed, &started));
  ASSERT_EQ(started.Result, 0u) << started.ProcessIdOrError;
  // Running.
  platform::NamedPipe running;
  ASSERT_TRUE(OpenDaemon(&running));
  ASSERT_TRUE(send(running, request(32, sleeper)));
  for (const std::string& m : Parts(block)) ASSERT_TRUE(send(running, m));
  TV_DM_START_REPLY job{};
  ASSERT_TRUE(reply(running, &job));
  ASSERT_EQ(job.Result, 0u) << job.ProcessIdOrError;
  TV_DM_RESUME_REQUEST resume{kDmRequestResume, job.ThreadHandle};
  ASSERT_TRUE(send(running, std::string(reinterpret_cast<const char*>(&resume), sizeof resume)));
  TV_DM_RESUME_REPLY ack{};
  DWORD got = 0;
  ASSERT_EQ(running.Read(&ack, sizeof ack, &got), 0u);
  // Its environment still to come.
  platform::NamedPipe half;
  ASSERT_TRUE(OpenDaemon(&half));
  ASSERT_TRUE(send(half, request(33, script_)));
  ::usleep(300 * 1000);  // the daemon waits in the environment's first part

  ASSERT_EQ(::kill(static_cast<pid_t>(daemon_.id()), SIGTERM), 0);
  ASSERT_EQ(daemon_.Wait(tvtest::TimeLimitMs(20000)), platform::WAIT_OBJECT_0);
  DWORD code = 99;
  (void)daemon_.GetExitCode(&code);
  EXPECT_EQ(code, 0u);
  daemon_.Close();
  ::kill(static_cast<pid_t>(job.ProcessIdOrError), SIGKILL);

  TV_DM_START_REPLY refused{};
  ASSERT_TRUE(reply(half, &refused)) << "the waiting start had no answer";
  EXPECT_EQ(refused.Result, 1u);
  platform::ProcessEndRecord end{};
  const std::string folder = JobProcessFolder(install_dir());
  ASSERT_TRUE(platform::ReadProcessEndRecord(JobEndRecordPath(folder, 31), &end));
  EXPECT_EQ(end.ran, 0);
  EXPECT_EQ(static_cast<DWORD>(end.pid), started.ProcessIdOrError);
  std::string log = tvtest::ReadFile(log_);
  EXPECT_NE(log.find("job 31: pid"), std::string::npos) << log;
  EXPECT_EQ(log.rfind("stopped"), log.size() - std::string("stopped\n").size()) << log;
}

// Only a running daemon keeps the next one from starting: a process that
// merely looked at the daemon's mutex (an engine asking whether a daemon
// runs) still holds it after the daemon was killed, and a daemon started
// then serves all the same.
TEST_F(JobDaemonTest, OnlyARunningDaemonKeepsAnotherFromStarting) {
  platform::Mutex looked = platform::OpenMutex(kMutexJobDaemon);
  ASSERT_TRUE(looked);
  platform::Process second;
  EXPECT_EQ(StartDaemon(&second, tmp() + "/second.log"), "");
  ASSERT_EQ(second.Wait(tvtest::TimeLimitMs(10000)), platform::WAIT_OBJECT_0);
  DWORD code = 0;
  (void)second.GetExitCode(&code);
  EXPECT_EQ(code, 1u);
  EXPECT_NE(tvtest::ReadFile(tmp() + "/second.log").find("another job daemon runs"), std::string::npos);

  ASSERT_EQ(::kill(static_cast<pid_t>(daemon_.id()), SIGKILL), 0);
  ASSERT_EQ(daemon_.Wait(tvtest::TimeLimitMs(10000)), platform::WAIT_OBJECT_0);
  daemon_.Close();
  ASSERT_EQ(StartDaemon(&daemon_, log_), "ready\n") << tvtest::ReadFile(log_);
  const std::string block = Block("tavouser", 10);
  Outcome out;
  ASSERT_TRUE(StartJob(script_, static_cast<DWORD>(block.size()), Parts(block), &out));
  EXPECT_EQ(out.result, 0u) << out.value;
  EXPECT_EQ(out.exit_code, 6u);
}
