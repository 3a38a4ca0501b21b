// Jobs handed to TvExecJob in this test process run as real processes and
// report to a fake status-pipe server.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/common/jobenv/job_environment.h"
#include "libs/common/records/control_pipe.h"
#include "libs/common/records/names.h"
#include "platform/base/unique_fd.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "services/tvrunner/engine.h"
#include "services/tvrunner/exports.h"
#include "services/tvrunner/pipe_send.h"
#include "services/tvrunner/tests/runner_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/require.h"

namespace runnertest {
namespace {

using common::TAVO_MAILID_CREATE;
using common::TAVO_MAILID_ERROR;
using common::TAVO_MAILID_FINISH;
using common::TAVO_MAILID_TERM;

class JobRunTest : public EngineTest {
 protected:
  // Runs `job` as `user` (the engine's own account when empty) with the
  // submitter `holder`, whose descriptor 7 it asks for as its input, and
  // gives what the job found as its input.
  std::string InputTakenFrom(FakeStatusServer& server, DWORD job_no, const std::string& job, pid_t holder,
                             const char* user = "") {
    auto req = Request(job_no, job);
    if (*user != 0) req.UserName = user;
    req.SubmitterPid = static_cast<DWORD>(holder);
    req.StdInHandle = 7;
    EXPECT_EQ(TvExecJob(&req), 0u);
    Notice finish;
    EXPECT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, job_no, &finish));
    return tvtest::ReadFile(SaveFile(job_no));
  }
};

TEST_F(JobRunTest, JobRunsWithItsEnvironmentFolderAndSavedOutput) {
  FakeStatusServer server;
  StartEngine();
  // The submitter's environment, saved where the engine takes it from.
  std::string ev = install_dir() + "TEMP/_EV1a2b.tmp";
  if (install_dir().back() != '/') ev = install_dir() + "/TEMP/_EV1a2b.tmp";
  tvtest::WriteFile(ev, jobenv::EncodeEnvironmentFile({"SAVED_VAR=from submitter", "PATH=/usr/bin:/bin"}));
  std::string job = Script("job.sh",
                           "echo \"cwd=$(pwd)\"\n"
                           "echo \"user=$(id -un)\"\n"
                           "echo \"saved=$SAVED_VAR\"\n"
                           "env | grep '^_TAVO_' | sort\n"
                           "echo \"args=$1,$2\"\n"
                           "exit 7\n");
  auto req = Request(42, job, "one \"two words\"");
  req.EnvFile = ev.c_str();
  req.BusinessName = "daily";
  ASSERT_EQ(TvExecJob(&req), 0u);

  Notice create, finish;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, 42, &create));
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 42, &finish));
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));

  const auto& b = create.block();
  EXPECT_EQ(b.JobNo, 42u);
  EXPECT_EQ(common::FieldText(b.Command), job);
  EXPECT_EQ(common::FieldText(b.Parameters), "one \"two words\"");
  EXPECT_EQ(common::FieldText(b.BusinessName), "daily");
  EXPECT_EQ(common::FieldText(b.UserName), "root");
  EXPECT_EQ(common::FieldText(b.QueueName), "TESTQ");
  EXPECT_EQ(b.Flags & 0xF, 2u);  // a program
  // Mode 1, kept in the system file: the saved bit alone.
  EXPECT_EQ(b.Flags & 0x1C00, common::kBlockFlagStdoutSaved);
  EXPECT_EQ(b.NoQueue, 0u);
  EXPECT_EQ(b.StartMethod, 1u);  // started directly
  EXPECT_NE(b.StartTime, 0u);
  EXPECT_LE(std::abs(static_cast<long>(b.StartTime) - static_cast<long>(::time(nullptr))), 60);
  EXPECT_EQ(finish.end().ExitCode, 7u);
  EXPECT_EQ(finish.end().EndKind, 1u);

  std::string out = tvtest::ReadFile(SaveFile(42));
  EXPECT_NE(out.find("cwd=" + work_dir_ + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("user=root\n"), std::string::npos) << out;
  EXPECT_NE(out.find("saved=from submitter\n"), std::string::npos) << out;
  EXPECT_NE(out.find("args=one,two words\n"), std::string::npos) << out;
  for (const char* line : {"_TAVO_CURJOBNO=0000002a", "_TAVO_PJOBNO=0000002a", "_TAVO_ROOTJOBNO=0000002a",
                           "_TAVO_QUEUENAME=TESTQ", "_TAVO_USERNAME=root", "_TAVO_LEVEL=1", "_TAVO_JOBNAME=daily",
                           "_TAVO_STDOUT_WATCH=1", "_TAVO_JOBTYPE=00000002"}) {
    EXPECT_NE(out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find("_TAVO_ROOTJOBPID"), std::string::npos);
  // The environment file is gone once it has been read.
  EXPECT_NE(::access(ev.c_str(), F_OK), 0);
  EXPECT_EQ(server.Count(TAVO_MAILID_ERROR, 42), 0);
}

TEST_F(JobRunTest, JobRunsAsItsSubmitterNotAsTheEngine) {
  TV_REQUIRE(::geteuid() == 0 && ::getpwnam("tavouser")) << "needs root and tavouser";
  FakeStatusServer server;
  StartEngine();
  std::string job = Script("who.sh", "id -un\ntouch mine\n");
  // A save file an earlier job of the number left readable by everyone.
  tvtest::WriteFile(SaveFile(43), "old output\n");
  ::chmod(SaveFile(43).c_str(), 0644);
  auto req = Request(43, job);
  req.UserName = "TAVOUSER";  // names compare without case
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice finish;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 43, &finish));
  EXPECT_EQ(finish.end().ExitCode, 0u);
  EXPECT_EQ(tvtest::ReadFile(SaveFile(43)), "tavouser\n");
  struct stat st {};
  ASSERT_EQ(::stat((work_dir_ + "/mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getpwnam("tavouser")->pw_uid);
  // The saved output is the service's alone: the job wrote it through its
  // descriptor, and no other local user (the job's own user included) may
  // read it outside the API.
  ASSERT_EQ(::stat(SaveFile(43).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  std::string save = SaveFile(43);
  EXPECT_EQ(tvtest::RunAs("tavouser", [&] { return ::access(save.c_str(), R_OK) == 0 ? 1 : 0; }), 0);
}

// What holds the descriptor a request names as its job's standard input.
enum class Holder {
  kUsersOwn,        // a process wholly of the job's user
  kSetUserId,       // real id the user's, effective and saved root
  kSavedRoot,       // effective id lowered, saved id still root
  kFileSystemRoot,  // every id the user's but the file-system id, with the capability for it
  kGaveUpRights,    // every id the user's, after it opened the file as root
  kOtherUser,       // a process of another user
};

// Starts a process in the state `holder` names with `path` open as
// descriptor 7; the caller kills it. The child makes only system calls
// between fork and exec: the test process has threads.
pid_t StartHolder(Holder holder, const std::string& path, const passwd& user) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  int ngroups = 32;
  gid_t groups[32];
  if (::getgrouplist(user.pw_name, user.pw_gid, groups, &ngroups) < 0) ngroups = 0;
  const uid_t u = user.pw_uid;
  const gid_t g = user.pw_gid;
  const char* sleep_argv[] = {"/bin/sleep", "300", nullptr};
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    char b = 0;
    bool ok = pid > 0 && ::read(ready[0], &b, 1) == 1;
    ::close(ready[0]);
    return ok ? pid : -1;
  }
  // NOLINTNEXTLINE(android-cloexec-open): handed to the program as descriptor 7, inheritable
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0 || ::dup2(fd, 7) != 7) ::_exit(1);
  if (::syscall(SYS_setgroups, ngroups, groups) != 0 || ::syscall(SYS_setresgid, g, g, g) != 0) ::_exit(2);
  bool exec = false;
  switch (holder) {
    case Holder::kUsersOwn:
    case Holder::kOtherUser:
      if (::syscall(SYS_setresuid, u, u, u) != 0) ::_exit(3);
      exec = true;  // a program of its own again: it may be examined by its user
      break;
    case Holder::kSetUserId:
      if (::syscall(SYS_setresuid, u, 0, 0) != 0) ::_exit(3);
      break;
    case Holder::kSavedRoot:
      if (::syscall(SYS_setresuid, u, u, 0) != 0) ::_exit(3);
      break;
    case Holder::kFileSystemRoot: {
      if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::syscall(SYS_setresuid, u, u, u) != 0) ::_exit(3);
      __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct d[2] = {};
      d[0].effective = d[0].permitted = 1u << CAP_SETUID;
      if (::syscall(SYS_capset, &h, d) != 0) ::_exit(4);
      ::syscall(SYS_setfsuid, 0);
      break;
    }
    case Holder::kGaveUpRights:
      if (::syscall(SYS_setresuid, u, u, u) != 0) ::_exit(3);
      break;
  }
  if (::write(ready[1], "r", 1) != 1) ::_exit(5);
  if (exec) ::execv(sleep_argv[0], const_cast<char**>(sleep_argv));
  for (;;) ::pause();
}

// A job's standard input comes from the submitter's process only when the
// job's user could have taken it from there: the request names the
// process, and a set-user-id program the user runs may hold a file the
// user may not open.
TEST_F(JobRunTest, StandardInputIsTakenOnlyFromAProcessWhollyOfTheJobsUser) {
  TV_REQUIRE(::geteuid() == 0 && ::getpwnam("tavouser") && ::getpwnam("tavoadmin"))
      << "needs root, tavouser and tavoadmin";
  FakeStatusServer server;
  StartEngine();
  const passwd user = *::getpwnam("tavouser");
  std::string user_name = user.pw_name;
  const passwd other = *::getpwnam("tavoadmin");
  std::string other_name = other.pw_name;
  const std::string secret = tmp() + "/secret.txt";
  tvtest::WriteFile(secret, "root only\n");
  ::chmod(secret.c_str(), 0600);
  const std::string mine = tmp() + "/mine.txt";
  tvtest::WriteFile(mine, "the user's own\n");
  ::chown(mine.c_str(), user.pw_uid, user.pw_gid);
  ::chmod(mine.c_str(), 0600);
  const std::string job = Script("stdin.sh", "readlink /proc/self/fd/0\n");
  struct Case {
    const char* name;
    Holder holder;
    bool inherited;
  };
  const Case kCases[] = {
      {"the user's own process", Holder::kUsersOwn, true},
      {"set-user-id", Holder::kSetUserId, false},
      {"saved id root", Holder::kSavedRoot, false},
      {"file-system id root", Holder::kFileSystemRoot, false},
      {"rights given up after the open", Holder::kGaveUpRights, false},
      {"another user's process", Holder::kOtherUser, false},
  };
  DWORD job_no = 60;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool other_user = c.holder == Holder::kOtherUser;
    const std::string& file = c.holder == Holder::kUsersOwn ? mine : secret;
    passwd as = other_user ? other : user;
    as.pw_name = const_cast<char*>(other_user ? other_name.c_str() : user_name.c_str());
    pid_t holder = StartHolder(c.holder, file, as);
    ASSERT_GT(holder, 0);
    const std::string stdin_of_job = InputTakenFrom(server, ++job_no, job, holder, "tavouser");
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    if (c.inherited) {
      EXPECT_EQ(stdin_of_job, file + "\n");
    } else {
      EXPECT_NE(stdin_of_job, secret + "\n") << "the job read a file its user may not open";
    }
  }
}

// A root process holding `path` as descriptor 7, made with the id `at`
// when given (the id of one that ended: the kernel hands it on only to a
// caller that may restore processes, as root may). It answers one byte on
// `command` by taking on the ids `later` (real, effective, saved and file
// system) and writing one byte back on `answer`. It is killed when the
// object goes, also when an assertion ends the test early.
struct RootHolder {
  pid_t pid = -1;
  platform::UniqueFd command, answer;
  RootHolder() = default;
  RootHolder(const RootHolder&) = delete;
  RootHolder& operator=(const RootHolder&) = delete;
  ~RootHolder() { End(); }
  void End() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
    command = platform::UniqueFd();
    answer = platform::UniqueFd();
  }
};

pid_t StartRootHolder(const std::string& path, pid_t at, uid_t later, RootHolder* holder) {
  holder->End();
  int ready[2], order[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  platform::UniqueFd ready_in(ready[0]), ready_out(ready[1]);
  if (::pipe2(order, O_CLOEXEC) != 0) return -1;
  platform::UniqueFd order_in(order[0]), order_out(order[1]);
  struct {
    std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size,
        cgroup;
  } args{};
  pid_t wanted = at;
  args.exit_signal = SIGCHLD;
  if (at > 0) {
    args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
    args.set_tid_size = 1;
  }
  const char* name = path.c_str();
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) {
    // Bare system calls from here on: the test process has threads, and a
    // checker's wrappers of open, dup2, read and write know nothing of a
    // process made by clone3.
    const long fd = ::syscall(SYS_openat, AT_FDCWD, name, O_RDONLY);
    if (fd < 0 || ::syscall(SYS_dup2, fd, 7) != 7) ::syscall(SYS_exit_group, 1);
    if (::syscall(SYS_write, ready[1], "r", 1) != 1) ::syscall(SYS_exit_group, 2);
    char b = 0;
    if (::syscall(SYS_read, order[0], &b, 1) == 1) {
      if (::syscall(SYS_setresuid, later, later, later) != 0) ::syscall(SYS_exit_group, 3);
      if (::syscall(SYS_write, ready[1], "u", 1) != 1) ::syscall(SYS_exit_group, 4);
    }
    for (;;) ::syscall(SYS_pause);
  }
  if (pid < 0) return -1;
  holder->pid = static_cast<pid_t>(pid);
  order_in = platform::UniqueFd();
  ready_out = platform::UniqueFd();
  char b = 0;
  if (::read(ready_in.get(), &b, 1) != 1) return -1;
  holder->command = std::move(order_out);
  holder->answer = std::move(ready_in);
  return holder->pid;
}

// A root job takes its standard input only from a process whose every id
// is root's: the ids come from the process the request names, and a
// process of another account (or one part root, part that account) gives
// nothing.
TEST_F(JobRunTest, RootsJobTakesStandardInputOnlyFromAWhollyRootProcess) {
  TV_REQUIRE(::geteuid() == 0 && ::getpwnam("tavouser")) << "needs root and tavouser";
  FakeStatusServer server;
  StartEngine();
  const passwd user = *::getpwnam("tavouser");
  const std::string file = tmp() + "/root-input.txt";
  tvtest::WriteFile(file, "root's\n");
  ::chmod(file.c_str(), 0644);
  const std::string job = Script("stdin.sh", "readlink /proc/self/fd/0\n");
  struct Case {
    const char* name;
    Holder holder;  // kUsersOwn here: root itself
    bool inherited;
  };
  const Case kCases[] = {
      {"root's own process", Holder::kUsersOwn, true},
      {"another user's process", Holder::kOtherUser, false},
      {"real id another user's, effective root", Holder::kSetUserId, false},
      {"saved id root only", Holder::kSavedRoot, false},
  };
  DWORD job_no = 80;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    pid_t holder = -1;
    RootHolder root;
    if (c.holder == Holder::kUsersOwn) {
      holder = StartRootHolder(file, 0, 0, &root);
    } else {
      holder = StartHolder(c.holder, file, user);
    }
    ASSERT_GT(holder, 0);
    const std::string stdin_of_job = InputTakenFrom(server, ++job_no, job, holder);
    if (root.pid > 0) {
      root.End();
    } else {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    if (c.inherited) {
      EXPECT_EQ(stdin_of_job, file + "\n");
    } else {
      EXPECT_NE(stdin_of_job, file + "\n");
    }
  }
}

// Each job looks at its submitter afresh: a submitter that ended gives
// nothing, a new process that took its id gives its own input, and a
// process that changed its ids since the last job is judged by its ids now.
TEST_F(JobRunTest, TheSubmitterIsLookedAtAgainForEachJob) {
  TV_REQUIRE(::geteuid() == 0 && ::getpwnam("tavouser")) << "needs root and tavouser";
  FakeStatusServer server;
  StartEngine();
  const uid_t user = ::getpwnam("tavouser")->pw_uid;
  const std::string first_file = tmp() + "/first.txt", second_file = tmp() + "/second.txt";
  tvtest::WriteFile(first_file, "first\n");
  tvtest::WriteFile(second_file, "second\n");
  const std::string job = Script("stdin.sh", "readlink /proc/self/fd/0\n");
  DWORD job_no = 90;
  auto run = [&](pid_t submitter) { return InputTakenFrom(server, ++job_no, job, submitter); };
  RootHolder holder;
  const pid_t first = StartRootHolder(first_file, 0, user, &holder);
  ASSERT_GT(first, 0);
  EXPECT_EQ(run(first), first_file + "\n");
  holder.End();
  EXPECT_NE(run(first), first_file + "\n") << "a submitter that ended";
  const pid_t second = StartRootHolder(second_file, first, user, &holder);
  ASSERT_EQ(second, first) << "the id could not be taken again";
  EXPECT_EQ(run(second), second_file + "\n") << "a new process with the old one's id";
  EXPECT_EQ(run(second), second_file + "\n");
  char b = 0;
  ASSERT_EQ(::write(holder.command.get(), "u", 1), 1);
  ASSERT_EQ(::read(holder.answer.get(), &b, 1), 1);
  EXPECT_NE(run(second), second_file + "\n") << "a submitter that took on another user's ids";
}

// Without the submitter's own environment a job gets the system's and its
// user's, never the engine process's: a variable only the service has
// (its dispatcher's token, say) does not reach the job.
TEST_F(JobRunTest, JobWithoutASavedEnvironmentGetsTheSystemsNotTheServices) {
  TV_REQUIRE(::geteuid() == 0 && ::getpwnam("tavouser")) << "needs root and tavouser";
  passwd* pw = ::getpwnam("tavouser");
  std::string home = pw->pw_dir;
  ::setenv("TVTEST_SERVICE_ONLY", "service secret", 1);
  ::setenv("TAVO_COMPUTER_NAME", "ENVHOST", 1);  // machine settings do reach jobs
  FakeStatusServer server;
  StartEngine();
  ::unsetenv("TVTEST_SERVICE_ONLY");
  ::unsetenv("TAVO_COMPUTER_NAME");
  std::string job = Script("env.sh", "env\n");
  auto req = Request(46, job);
  req.UserName = "tavouser";
  ASSERT_EQ(TvExecJob(&req), 0u);
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 46, nullptr));
  std::string out = "\n" + tvtest::ReadFile(SaveFile(46));
  EXPECT_EQ(out.find("TVTEST_SERVICE_ONLY"), std::string::npos) << out;
  for (const std::string& line :
       {"HOME=" + home, std::string("USER=tavouser"), std::string("LOGNAME=tavouser"),
        std::string("PATH=/usr/local/bin:/usr/bin:/bin"), std::string("TAVO_COMPUTER_NAME=ENVHOST"),
        "TAVO_MACHINE_ROOT=" + root(), std::string("_TAVO_CURJOBNO=0000002e")}) {
    EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << out;
  }
  EXPECT_NE(out.find("\nSHELL="), std::string::npos) << out;
}

TEST_F(JobRunTest, UserOutputFileIsWrittenWithTheUsersRights) {
  TV_REQUIRE(::geteuid() == 0 && ::getpwnam("tavouser")) << "needs root and tavouser";
  FakeStatusServer server;
  StartEngine();
  std::string job = Script("out.sh", "echo hello\n");
  // A file the user may not write: the job fails to start, nothing is written.
  std::string forbidden = tmp() + "/root_only.txt";
  tvtest::WriteFile(forbidden, "keep\n");
  ::chmod(forbidden.c_str(), 0644);
  auto req = Request(44, job);
  req.UserName = "tavouser";
  req.StdoutMode = 3;
  req.UserStdoutFile = forbidden.c_str();
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice error;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_ERROR, 44, &error));
  EXPECT_EQ(error.block().ExitCode, runner::kErrStdoutFile);
  EXPECT_EQ(tvtest::ReadFile(forbidden), "keep\n");

  // A relative name lands in the job's folder, owned by the user; the save
  // file holds its full path.
  auto req2 = Request(45, job);
  req2.UserName = "tavouser";
  req2.StdoutMode = 3;
  req2.UserStdoutFile = "result.txt";
  ASSERT_EQ(TvExecJob(&req2), 0u);
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 45, nullptr));
  EXPECT_EQ(tvtest::ReadFile(work_dir_ + "/result.txt"), "hello\n");
  EXPECT_EQ(tvtest::ReadFile(SaveFile(45)), work_dir_ + "/result.txt\r\n");
}

// The start notice's output bits, which the job log keeps and the monitor
// reads: 0x1000 whenever the output is kept in the system folder, 0x0400
// for the append modes, 0x0800 for a user's file; an inherited output
// (0x10) and no watch leave them clear.
TEST_F(JobRunTest, TheStartNoticeMarksTheKeptOutputByMode) {
  FakeStatusServer server;
  StartEngine();
  std::string job = Script("modes.sh", "echo out\n");
  struct Case {
    DWORD mode;
    unsigned bits;
  };
  const Case kCases[] = {{0, 0}, {1, 0x1000}, {2, 0x1400}, {3, 0x1800}, {4, 0x1C00}, {0x11, 0}};
  DWORD job_no = 60;
  for (const Case& c : kCases) {
    auto req = Request(job_no, job);
    req.StdoutMode = c.mode;
    const std::string user_file = tmp() + "/mode" + std::to_string(c.mode) + ".txt";
    if (c.mode == 3 || c.mode == 4) req.UserStdoutFile = user_file.c_str();
    ASSERT_EQ(TvExecJob(&req), 0u) << c.mode;
    Notice create;
    ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, job_no, &create)) << c.mode;
    EXPECT_EQ(create.block().Flags & 0x1C00u, c.bits) << "mode " << c.mode;
    ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, job_no, nullptr)) << c.mode;
    ++job_no;
  }
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
}

// The working folder is entered as the job's user: a folder closed to that
// user fails the start with the folder error, and nothing of the job runs.
TEST_F(JobRunTest, FolderTheUserCannotEnterFailsTheStart) {
  TV_REQUIRE(::geteuid() == 0 && ::getpwnam("tavouser")) << "needs root and tavouser";
  FakeStatusServer server;
  StartEngine();
  std::string closed = tmp() + "/closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  std::string marker = tmp() + "/ran";
  std::string job = Script("closed.sh", "touch " + marker + "\n");
  auto req = Request(46, job, "", closed);
  req.UserName = "tavouser";
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice error;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_ERROR, 46, &error));
  EXPECT_EQ(error.block().ExitCode, runner::kErrFolder);
  EXPECT_EQ(error.block().EndKind, 3u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  EXPECT_EQ(server.Count(TAVO_MAILID_CREATE, 46), 0);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST_F(JobRunTest, CpuTimeLimitEndsTheJobWithTheTimeOutCode) {
  FakeStatusServer server;
  StartEngine();
  std::string job = Script("spin.sh", "while :; do :; done\n");
  auto req = Request(50, job);
  req.CpuTimeLimit = 300;  // milliseconds
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice term;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_TERM, 50, &term, 60000));
  EXPECT_EQ(term.end().ExitCode, 0xFFFFFFFBu);
  EXPECT_EQ(term.end().EndKind, 2u);
  EXPECT_TRUE(runner::WaitJobThreadsIdle(30000));
}

TEST_F(JobRunTest, ElapsedTimeLimitEndsTheJobWithTheTimeOutCode) {
  FakeStatusServer server;
  StartEngine();
  std::string job = Script("sleep.sh", "sleep 600\n");
  auto req = Request(51, job);
  req.TimeLimit = 1;  // one minute: the shortest limit a request can carry
  LONG before = static_cast<LONG>(::time(nullptr));
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice term;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_TERM, 51, &term, 120000));
  EXPECT_EQ(term.end().ExitCode, 0xFFFFFFFBu);
  EXPECT_GE(static_cast<LONG>(::time(nullptr)) - before, 59);
}

TEST_F(JobRunTest, KillThroughTheControlPipeEndsTheJobWithTheGivenCode) {
  FakeStatusServer server;
  StartEngine();
  std::string job = Script("wait.sh", "sleep 600\n");
  auto req = Request(60, job);
  ASSERT_EQ(TvExecJob(&req), 0u);
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, 60, nullptr));

  // Records the server must drop: one longer than 512 bytes, one shorter
  // than its type, one of an unknown type, one for a job that does not run.
  std::string name = std::string("\\\\.\\pipe\\") + common::kPipeControl;
  auto send_raw = [&](const void* data, DWORD size) {
    platform::NamedPipe p;
    ASSERT_EQ(platform::WaitNamedPipe(name, 5000), 0u);
    ASSERT_EQ(platform::OpenNamedPipe(name, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &p), 0u);
    DWORD w = 0;
    (void)p.Write(data, size, &w);
  };
  std::vector<unsigned char> big(600, 0);
  DWORD head[3] = {60, common::kCtlTerminateWithCode, 9};
  std::memcpy(big.data(), head, sizeof head);
  send_raw(big.data(), static_cast<DWORD>(big.size()));
  send_raw(head, 12);
  DWORD unknown[8] = {60, 99, 9};  // a type no engine knows
  send_raw(unknown, sizeof unknown);
  EXPECT_EQ(TvJobControl2(computer_.c_str(), 61, 64, 4), 0u);  // no such job: still sent

  EXPECT_EQ(TvJobControl(computer_.c_str(), 60, 64), runner::kResRefused);  // mode 64 needs a code
  ASSERT_EQ(TvJobControl2(computer_.c_str(), 60, 64, 3), 0u);
  Notice term;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_TERM, 60, &term));
  EXPECT_EQ(term.end().ExitCode, 3u);
  EXPECT_EQ(term.end().EndKind, 2u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
}

// A control request whose pipe cannot be opened at all (a name no machine
// answers to): each failed open is an information entry with the "(Open)"
// text, the last limit reached gives one error entry, the sender's
// 0x60000002 and the export's 0xE0000BC0.
TEST_F(JobRunTest, ControlRequestThatCannotBeSentIsReportedAndRefused) {
  StartEngine();
  EXPECT_EQ(TvJobControl2("*", 5, 64, 1), runner::kResNotSent);
  size_t retries = 0, finals = 0;
  for (const auto& e : Events(0x60060C1E)) {
    ASSERT_EQ(e.strings.size(), 2u);
    if (e.event_type == platform::EVENTLOG_INFORMATION_TYPE) {
      ++retries;
      EXPECT_NE(e.strings[1].find("(Open)"), std::string::npos);
      EXPECT_NE(e.strings[1].find("強制終了要求(CODE指定)"), std::string::npos);
    } else {
      ++finals;
      EXPECT_EQ(e.event_type, platform::EVENTLOG_ERROR_TYPE);
    }
  }
  EXPECT_EQ(retries, 3u);  // RetryCountMaxOfJobStatusSend of the fixture
  EXPECT_EQ(finals, 1u);
  auto refused = Events(0xE0000BC0);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].strings,
            (std::vector<std::string>{"ジョブ制御", "*", "5", "終了コード指定強制終了", "60000002"}));
}

// A program the job's account may not run: the creation is tried as often
// as the queue's ExecErrorRetryCount says, each failed attempt a warning and
// the last an error entry; with a count of 0 one attempt and no entry. The
// job ends with the start error either way.
TEST_F(JobRunTest, FailedCreationIsRetriedAsTheQueueSays) {
  struct Case {
    const char* queue;
    DWORD count;
    size_t warnings, errors;
  };
  const Case kCases[] = {{"RETRY0", 0, 0, 0}, {"RETRY2", 2, 2, 1}};
  FakeStatusServer server;
  for (const Case& c : kCases) {
    platform::RegKey q;
    ASSERT_EQ(q.Create(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\JOBQUEUE\\" + c.queue),
              0u);
    EXPECT_EQ(q.SetDword("ExecErrorRetryCount", c.count), 0u);
    EXPECT_EQ(q.SetDword("ExecErrorRetryInterval", 0), 0u);
  }
  StartEngine();
  // A script without the right to run it: found and classified, not started.
  std::string job = tmp() + "/noexec.sh";
  tvtest::WriteFile(job, "#!/bin/sh\nexit 0\n");
  ::chmod(job.c_str(), 0644);
  DWORD job_no = 100;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.queue);
    auto req = Request(job_no, job);
    req.QueueName = c.queue;
    size_t warnings_before = Events(0xA0000C21).size();
    size_t errors_before = Events(0xE0000C22).size();
    ASSERT_EQ(TvExecJob(&req), 0u);
    Notice error;
    ASSERT_TRUE(server.WaitFor(TAVO_MAILID_ERROR, job_no, &error));
    ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
    EXPECT_EQ(error.block().ExitCode, runner::kErrStart);
    EXPECT_EQ(Events(0xA0000C21).size() - warnings_before, c.warnings);
    EXPECT_EQ(Events(0xE0000C22).size() - errors_before, c.errors);
    ++job_no;
  }
}

// An administrator changes the queue's retry count from a process of his
// own between two starts: the very next start of the queue tries as often
// as it now says, each way (a start looks at the registry once, and keeps
// nothing of that look for the next start).
TEST_F(JobRunTest, ARetryCountChangedBetweenTwoStartsCountsForTheNextOne) {
  const std::string path = std::string(common::kRegProductKey) + "\\JOBQUEUE\\RETRYSET";
  auto set_elsewhere = [&](DWORD count) {
    return tvtest::RunInChild([&] {
             platform::RegKey q;
             return q.Create(platform::RegRoot::LocalMachine, path) == 0 &&
                            q.SetDword("ExecErrorRetryCount", count) == 0 &&
                            q.SetDword("ExecErrorRetryInterval", 0) == 0
                        ? 0
                        : 1;
           }) == 0;
  };
  ASSERT_TRUE(set_elsewhere(0));
  FakeStatusServer server;
  StartEngine();
  std::string job = tmp() + "/noexec.sh";
  tvtest::WriteFile(job, "#!/bin/sh\nexit 0\n");
  ::chmod(job.c_str(), 0644);
  DWORD job_no = 300;
  for (DWORD count : {0u, 2u, 0u, 1u}) {
    SCOPED_TRACE(count);
    if (job_no != 300) {
      ASSERT_TRUE(set_elsewhere(count));
    }
    auto req = Request(job_no, job);
    req.QueueName = "RETRYSET";
    const size_t warnings_before = Events(0xA0000C21).size();
    ASSERT_EQ(TvExecJob(&req), 0u);
    Notice error;
    ASSERT_TRUE(server.WaitFor(TAVO_MAILID_ERROR, job_no, &error));
    ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
    EXPECT_EQ(Events(0xA0000C21).size() - warnings_before, count);
    ++job_no;
  }
}

// A job number runs once at a time: a second start of a running number is
// refused, and the number is free again once its job has ended.
TEST_F(JobRunTest, SecondStartOfARunningJobNumberIsRefused) {
  FakeStatusServer server;
  StartEngine();
  std::string job = Script("long.sh", "sleep 600\n");
  auto req = Request(110, job);
  ASSERT_EQ(TvExecJob(&req), 0u);
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, 110, nullptr));
  auto again = Request(110, Script("other.sh", "exit 0\n"));
  EXPECT_EQ(TvExecJob(&again), runner::kResDuplicate);
  ASSERT_EQ(TvJobControl2(computer_.c_str(), 110, 64, 1), 0u);
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_TERM, 110, nullptr));
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  EXPECT_EQ(server.Count(TAVO_MAILID_CREATE, 110), 1);
  auto later = Request(110, Script("later.sh", "exit 5\n"));
  ASSERT_EQ(TvExecJob(&later), 0u);
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 110, nullptr));
}

// The job's server cannot be reached and is not this machine: each notice
// goes to this machine's service as the job block of kind 25, with this
// machine's name and the end kind of the notice; running figures are lost.
TEST_F(JobRunTest, NoticesTheServerMissesGoToTheLocalService) {
  FakeStatusServer server;
  StartEngine();
  std::string job = Script("away.sh", "exit 6\n");
  auto req = Request(120, job);
  req.ServerName = "*";  // a name no pipe can be opened on
  ASSERT_EQ(TvExecJob(&req), 0u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(60000));
  // Start and end (the running figures are not handed over).
  ASSERT_TRUE(server.WaitForCount(common::TAVO_MAILID_CRIANT, 120, 2));
  EXPECT_EQ(server.Count(common::TAVO_MAILID_CRIANT, 120), 2);
  EXPECT_EQ(server.Count(TAVO_MAILID_CREATE, 120), 0);
  EXPECT_EQ(server.Count(TAVO_MAILID_FINISH, 120), 0);
  Notice first;
  ASSERT_TRUE(server.WaitFor(common::TAVO_MAILID_CRIANT, 120, &first));
  const auto& b = first.block();
  EXPECT_EQ(common::FieldText(b.ExecMachine), computer_);
  EXPECT_EQ(common::FieldText(b.Command), job);
  EXPECT_EQ(b.EndKind, 0u);  // the start notice
}

// The no-watch rule: a derived job marked no-watch sends its start and end
// but not its running figures; a job without a parent, or a derived job
// without the mark, sends all of them (the figures at least once, at its end).
TEST_F(JobRunTest, NoWatchDerivedJobsSendNoRunningFigures) {
  struct Case {
    const char* what;
    DWORD job, parent, no_watch;
    bool figures;
  };
  const Case kCases[] = {
      {"derived, no-watch", 130, 500, 1, false},
      {"derived, watched", 131, 500, 0, true},
      {"top job with the mark", 132, 0, 1, true},
  };
  FakeStatusServer server;
  StartEngine();
  std::string job = Script("figures.sh", "exit 0\n");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto req = Request(c.job, job);
    req.ParentJobNo = c.parent;
    req.RootJobNo = c.parent;
    req.NoWatch = c.no_watch;
    req.ParentMachine = computer_.c_str();
    ASSERT_EQ(TvExecJob(&req), 0u);
    Notice finish;
    ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, c.job, &finish));
    ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
    EXPECT_EQ(server.Count(TAVO_MAILID_CREATE, c.job), 1);
    // The no-watch value travels only for a derived job.
    EXPECT_EQ(finish.end().NoWatch, c.parent != 0 ? c.no_watch : 0u);
    EXPECT_EQ(server.Count(common::TAVO_MAILID_PERF, c.job) > 0, c.figures);
  }
}

// Running figures at IntervalOfJobStatus: from 10000 ms on, once before the
// watch begins and at each interval besides the figures at the end; below
// it, only those at the end. The memory figures come with them.
struct FiguresCase {
  const char* name;
  DWORD interval;
  int at_least, at_most;
};
const FiguresCase kFiguresCases[] = {
    {"every_10000_ms", 10000, 3, 100},
    {"below_10000_ms_off", 9999, 1, 1},
};

class RunningFiguresTest : public EngineTest, public ::testing::WithParamInterface<FiguresCase> {};

TEST_P(RunningFiguresTest, SentAtTheirInterval) {
  const FiguresCase& c = GetParam();
  SetSetting("IntervalOfJobStatus", c.interval);
  FakeStatusServer server;
  StartEngine();
  std::string job = Script("eleven.sh", "sleep 11\n");
  auto req = Request(140, job);
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice perf;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 140, nullptr, 60000));
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  int count = server.Count(common::TAVO_MAILID_PERF, 140);
  EXPECT_GE(count, c.at_least);
  EXPECT_LE(count, c.at_most);
  ASSERT_TRUE(server.WaitFor(common::TAVO_MAILID_PERF, 140, &perf));
  const auto& m = *reinterpret_cast<const common::TvStatusPerfMessage*>(perf.bytes.data());
  EXPECT_GT(m.MaxMemory, 0u);
  EXPECT_LE(m.MinMemory, m.MaxMemory);
}

INSTANTIATE_TEST_SUITE_P(Intervals, RunningFiguresTest, ::testing::ValuesIn(kFiguresCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A linked job watches a process that runs already: without a process it
// ends at once without any notice; with one it is announced, and a kill
// ends that process with the requested code.
TEST_F(JobRunTest, LinkedJobsWatchAProcessThatRunsAlready) {
  FakeStatusServer server;
  StartEngine();
  auto none = Request(150, "watched.exe");
  none.LinkedMode = 1;
  ASSERT_EQ(TvExecJob(&none), 0u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));

  platform::StartInfo si;
  si.argv = {"/bin/sleep", "600"};
  platform::Process outside;
  ASSERT_EQ(platform::StartProcess(si, &outside), 0u);
  auto linked = Request(151, "watched.exe");
  linked.LinkedMode = 1;
  linked.LinkedPid = outside.id();
  ASSERT_EQ(TvExecJob(&linked), 0u);
  Notice create, term;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, 151, &create));
  EXPECT_EQ(create.block().LinkedMode, 1u);
  ASSERT_EQ(TvJobControl2(computer_.c_str(), 151, 64, 7), 0u);
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_TERM, 151, &term));
  EXPECT_EQ(term.end().ExitCode, 7u);
  EXPECT_EQ(outside.Wait(30000), platform::WAIT_OBJECT_0);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  for (DWORD kind : {TAVO_MAILID_CREATE, TAVO_MAILID_ERROR, TAVO_MAILID_FINISH}) {
    EXPECT_EQ(server.Count(kind, 150), 0) << kind;
  }
}

// A job that threw a job: the derived job's start reaches the parent's
// table, a forced end of the parent is passed on to it with the parent's
// code, and the parent's end waits for the derived job's end.
TEST_F(JobRunTest, ForcedEndOfAParentReachesItsDerivedJob) {
  FakeStatusServer server;
  StartEngine();
  std::string job = Script("long.sh", "exec sleep 600\n");
  auto parent = Request(90, job);
  ASSERT_EQ(TvExecJob(&parent), 0u);
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, 90, nullptr));
  auto child = Request(91, job);
  child.ParentJobNo = 90;
  child.RootJobNo = 90;
  child.ParentMachine = computer_.c_str();
  ASSERT_EQ(TvExecJob(&child), 0u);
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, 91, nullptr));
  // Notices for jobs the parent never threw: an end before its start keeps
  // the end.
  DWORD figures[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(TvNotifyJobFinish(computer_.c_str(), 90, 95, 0, 1, 0, figures, nullptr), 0u);
  ASSERT_EQ(TvNotifyJobStart(computer_.c_str(), 90, 95, 0, 0, 0, nullptr), 0u);

  ASSERT_EQ(TvJobControl2(computer_.c_str(), 90, 64, 3), 0u);
  Notice child_term, parent_term;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_TERM, 91, &child_term));
  EXPECT_EQ(child_term.end().ExitCode, 3u);
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_TERM, 90, &parent_term));
  EXPECT_EQ(parent_term.end().ExitCode, 3u);
  EXPECT_EQ(parent_term.end().HasChildren, 1u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
}

// A linked process that is not the engine's child ends by itself: its real
// exit code is taken while it waits to be collected (never a 0 in its place).
TEST_F(JobRunTest, LinkedProcessThatEndsByItselfEndsWithItsOwnCode) {
  FakeStatusServer server;
  StartEngine();
  // The outside process ends up below this test process, which leaves it
  // uncollected until the end (wherever the machine's first process is).
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int go[2], report[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      char c;
      ::close(go[1]);
      (void)::read(go[0], &c, 1);  // until the test lets it end
      ::_exit(3);
    }
    (void)::write(report[1], &grandchild, sizeof grandchild);
    ::_exit(0);
  }
  ::close(go[0]);
  pid_t outside = 0;
  ASSERT_EQ(::read(report[0], &outside, sizeof outside), static_cast<ssize_t>(sizeof outside));
  int status = 0;
  ::waitpid(middle, &status, 0);
  auto linked = Request(152, "watched.exe");
  linked.LinkedMode = 1;
  linked.LinkedPid = static_cast<DWORD>(outside);
  ASSERT_EQ(TvExecJob(&linked), 0u);
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, 152, nullptr));
  ::close(go[1]);  // the outside process ends with 3
  Notice finish;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 152, &finish));
  EXPECT_EQ(finish.end().ExitCode, 3u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  ::waitpid(outside, &status, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ::close(report[0]);
  ::close(report[1]);
}

struct BadCase {
  const char* name;
  const char* command;  // relative to the test folder; "" for the script
  const char* folder;   // "" for the test's work folder
  DWORD code;
  DWORD event;       // the error entry the failure writes, 0 for none
  const char* data;  // the start of that entry's data
};
const BadCase kBadCases[] = {
    {"missing command", "no_such_program_here", "", runner::kErrNotFound, 0xE0000BBC, "File not found."},
    {"missing folder", "", "/nonexistent/folder", runner::kErrFolder, 0, ""},
    {"empty command", "-", "", runner::kErrNotFound, 0, ""},
    {"submission command", "tvsubmit", "", runner::kErrSubmitCommand, 0, ""},
    {"program kind that cannot start", "legacy.pif", "", runner::kErrCannotStart, 0, ""},
};

class BadInputTest : public EngineTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadInputTest, EndsInAStartErrorNotice) {
  const BadCase& c = GetParam();
  FakeStatusServer server;
  StartEngine();
  std::string job = Script("ok.sh", "exit 0\n");
  if (std::strcmp(c.command, "tvsubmit") == 0) job = Script("tvsubmit", "exit 0\n");
  std::string command = *c.command == '\0' || std::strcmp(c.command, "tvsubmit") == 0
                            ? job
                            : (std::strcmp(c.command, "-") == 0 ? "" : c.command);
  if (command == "legacy.pif") tvtest::WriteFile(work_dir_ + "/legacy.pif", "old\r\n");
  auto req = Request(70, command, "", c.folder);
  if (command.empty()) req.Command = nullptr;
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice error;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_ERROR, 70, &error)) << c.name;
  EXPECT_EQ(error.block().ExitCode, c.code) << c.name;
  EXPECT_EQ(error.block().EndKind, 3u);
  EXPECT_TRUE(runner::WaitJobThreadsIdle(30000));
  EXPECT_EQ(server.Count(TAVO_MAILID_CREATE, 70), 0);
  if (c.event != 0) {
    auto entries = Events(c.event);
    ASSERT_EQ(entries.size(), 1u) << c.name;
    ASSERT_EQ(entries[0].strings.size(), 10u);
    EXPECT_EQ(entries[0].strings[1], "70");
    EXPECT_EQ(entries[0].strings[4], command);
    EXPECT_EQ(entries[0].data.size(), 40u);
    EXPECT_EQ(entries[0].data.rfind(c.data, 0), 0u) << entries[0].data.c_str();
  }
}

// A command that is not found: its error entry names the command as it was
// asked for and the folder it was looked for in, in this system's form (the
// submission's separator at the end of the working folder left out; the
// engine's own folder when the job has none).
TEST_F(JobRunTest, ANotFoundCommandNamesTheFolderItWasLookedFor) {
  FakeStatusServer server;
  StartEngine();
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::string folder;  // as the request gives it
    std::string shown;
  } const kCases[] = {
      {work_dir_ + "\\", work_dir_},
      {work_dir_ + "/", work_dir_},
      {work_dir_, work_dir_},
      {"", cwd},
  };
  DWORD job_no = 90;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.folder);
    auto req = Request(++job_no, "./w/no_such_script.sh", "", c.folder);
    if (c.folder.empty()) req.WorkFolder = "";
    ASSERT_EQ(TvExecJob(&req), 0u);
    Notice error;
    ASSERT_TRUE(server.WaitFor(TAVO_MAILID_ERROR, job_no, &error));
    EXPECT_EQ(error.block().ExitCode, runner::kErrNotFound);
  }
  EXPECT_TRUE(runner::WaitJobThreadsIdle(30000));
  auto entries = Events(0xE0000BBC);
  ASSERT_EQ(entries.size(), std::size(kCases));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(entries[i].strings.size(), 10u);
    EXPECT_EQ(entries[i].strings[4], "./w/no_such_script.sh");
    EXPECT_EQ(entries[i].strings[6], kCases[i].shown) << kCases[i].folder;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, ::testing::ValuesIn(kBadCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n) {
    if (ch == ' ') ch = '_';
  }
  return n;
});

// A notice the service of this machine never takes is sent again a few
// times and then counts as not delivered: the job, which the service would
// never hear of, is not run, and the failure is reported.
TEST_F(JobRunTest, StatusServerThatNeverAnswersEndsTheJobWithoutAHungThread) {
  FakeStatusServer server(FakeStatusServer::Answer::kNever);
  StartEngine();
  std::string marker = tmp() + "/ran";
  std::string job = Script("late.sh", "touch " + marker + "\n");
  auto req = Request(80, job);
  ASSERT_EQ(TvExecJob(&req), 0u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(90000));
  // Three tries per send (the settings), four sends.
  EXPECT_EQ(server.Count(TAVO_MAILID_CREATE, 80), 12);
  EXPECT_EQ(server.Count(TAVO_MAILID_FINISH, 80), 0);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  std::vector<std::string> kinds;
  for (const auto& e : Events(0xE0000BBE)) kinds.push_back(e.strings.at(2));
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "起動通知"), kinds.end());
  EXPECT_FALSE(Events(0xE0000BBA).empty());  // the running job's notice was lost
}

// A kept connection waits for an answer within the reply time-out (500 ms
// here) as a new one does: answers that come later than that are given up
// on, and every notice is tried and lost as with a server that never
// answers.
TEST_F(JobRunTest, AnswersLaterThanTheTimeOutOnAKeptConnectionAreGivenUp) {
  FakeStatusServer server;
  StartEngine();
  auto first = Request(86, Script("first.sh", "exit 0\n"));
  ASSERT_EQ(TvExecJob(&first), 0u);
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 86, nullptr));
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  EXPECT_EQ(server.Count(TAVO_MAILID_CREATE, 86), 1);
  server.set_answer_delay_ms(1500);
  std::string marker = tmp() + "/ran";
  auto second = Request(87, Script("second.sh", "touch " + marker + "\n"));
  ASSERT_EQ(TvExecJob(&second), 0u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(90000));
  // Three tries per send, four sends; each read 1.5 s before it shows.
  ASSERT_TRUE(server.WaitForCount(TAVO_MAILID_CREATE, 87, 12, 60000));
  EXPECT_EQ(server.Count(TAVO_MAILID_FINISH, 87), 0);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

// The nice values of this process's threads.
std::vector<int> ThreadNiceValues() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string stat = tvtest::ReadFile(std::string("/proc/self/task/") + e->d_name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state is field 3, nice field 19.
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size()) {
      size_t sp = stat.find(' ', at);
      fields.push_back(stat.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
      if (sp == std::string::npos) break;
      at = sp + 1;
    }
    if (fields.size() > 16) out.push_back(std::stoi(fields[16]));
  }
  ::closedir(d);
  return out;
}

// A thread kept from one job runs the next at the job threads' priority,
// above the rest of the service, as a new thread would.
TEST_F(JobRunTest, AKeptJobThreadRunsTheNextJobAtTheJobThreadsPriority) {
  FakeStatusServer server;
  StartEngine();
  auto first = Request(84, Script("first.sh", "exit 0\n"));
  ASSERT_EQ(TvExecJob(&first), 0u);
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 84, nullptr));
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  const std::string go = tmp() + "/go";
  auto second = Request(85, Script("second.sh", "while [ ! -e '" + go + "' ]; do sleep 0.05; done\nexit 5\n"));
  ASSERT_EQ(TvExecJob(&second), 0u);
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, 85, nullptr));
  const std::vector<int> nice = ThreadNiceValues();
  tvtest::WriteFile(go, "");
  Notice finish;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 85, &finish));
  EXPECT_EQ(finish.end().ExitCode, 5u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  EXPECT_NE(std::find(nice.begin(), nice.end(), -2), nice.end()) << "no thread at the job threads' priority";
}

// A service that starts late still hears of the job: the notice it missed
// at first is sent again.
TEST_F(JobRunTest, LocalServiceThatComesLateStillGetsTheNotices) {
  std::string job = Script("late2.sh", "exit 4\n");
  StartEngine();
  auto req = Request(82, job);
  ASSERT_EQ(TvExecJob(&req), 0u);
  // The first send has failed (no pipe is there yet) once its failure is
  // reported.
  for (int i = 0; i < 300 && Events(0xE0000BBE).empty(); ++i) ::usleep(20000);
  ASSERT_FALSE(Events(0xE0000BBE).empty());
  FakeStatusServer server;
  Notice finish;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, 82, nullptr, 30000));
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 82, &finish, 30000));
  EXPECT_EQ(finish.end().ExitCode, 4u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
}

TEST_F(JobRunTest, WrongAnswersAreRetriedOnNewConnections) {
  FakeStatusServer server(FakeStatusServer::Answer::kWrong);
  StartEngine();
  std::string job = Script("quick.sh", "exit 0\n");
  auto req = Request(81, job);
  ASSERT_EQ(TvExecJob(&req), 0u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(90000));
  EXPECT_EQ(server.Count(TAVO_MAILID_CREATE, 81), 12);
  std::vector<int> used;
  for (const auto& n : server.Notices()) {
    if (n.kind == TAVO_MAILID_CREATE && n.job_no == 81) used.push_back(n.connection);
  }
  std::sort(used.begin(), used.end());
  EXPECT_EQ(std::adjacent_find(used.begin(), used.end()), used.end()) << "a wrong answer's connection was used again";
}

// The notices of one job, in the order the service read them.
std::vector<Notice> NoticesOf(const std::vector<Notice>& all, DWORD job_no) {
  std::vector<Notice> out;
  for (const auto& n : all) {
    if (n.job_no == job_no) out.push_back(n);
  }
  return out;
}

// Many jobs report at once: every notice arrives once and is answered,
// each job's in its own order (its start first, its end last), and they
// share a bounded number of connections that carry notice after notice.
// The engine holds one conversation with the services at a time: while a
// slow answer is awaited, no other job's notice is on its way.
TEST_F(JobRunTest, OneStatusConversationOfTheEngineAtATime) {
  FakeStatusServer server;
  server.set_answer_delay_ms(20);
  StartEngine();
  std::string job = Script("serial.sh", "exit 0\n");
  constexpr DWORD kFirst = 400, kJobs = 12;
  for (DWORD j = kFirst; j < kFirst + kJobs; ++j) {
    auto req = Request(j, job);
    ASSERT_EQ(TvExecJob(&req), 0u) << j;
  }
  ASSERT_TRUE(runner::WaitJobThreadsIdle(90000));
  for (DWORD j = kFirst; j < kFirst + kJobs; ++j) EXPECT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, j, nullptr)) << j;
  EXPECT_EQ(server.PeakConversations(), 1) << "status sends of several jobs were in flight at once";
}

TEST_F(JobRunTest, NoticesOfManyJobsAtOnceArriveInEachJobsOrderOnReusedConnections) {
  FakeStatusServer server;
  StartEngine();
  std::string job = Script("many.sh", "exit 3\n");
  constexpr DWORD kFirst = 300, kJobs = 30;
  for (DWORD j = kFirst; j < kFirst + kJobs; ++j) {
    auto req = Request(j, job);
    ASSERT_EQ(TvExecJob(&req), 0u) << j;
  }
  ASSERT_TRUE(runner::WaitJobThreadsIdle(90000));
  auto all = server.Notices();
  std::size_t notices = 0;
  std::vector<int> connections;
  for (DWORD j = kFirst; j < kFirst + kJobs; ++j) {
    auto mine = NoticesOf(all, j);
    ASSERT_GE(mine.size(), 2u) << j;
    EXPECT_EQ(mine.front().kind, TAVO_MAILID_CREATE) << j;
    EXPECT_EQ(mine.back().kind, TAVO_MAILID_FINISH) << j;
    EXPECT_EQ(mine.back().end().ExitCode, 3u) << j;
    std::vector<DWORD> kinds;
    for (const auto& n : mine) {
      EXPECT_TRUE(n.answered);
      if (n.kind != common::TAVO_MAILID_PERF) kinds.push_back(n.kind);
      connections.push_back(n.connection);
    }
    EXPECT_EQ(kinds, (std::vector<DWORD>{TAVO_MAILID_CREATE, TAVO_MAILID_FINISH})) << j;
    notices += mine.size();
  }
  std::sort(connections.begin(), connections.end());
  connections.erase(std::unique(connections.begin(), connections.end()), connections.end());
  EXPECT_LT(connections.size(), notices) << "every notice came on a connection of its own";
  EXPECT_LE(server.PeakConnections(), static_cast<int>(runner::kStatusConnections));
  for (const auto& e : Events(0x60060C1E)) {
    for (DWORD j = kFirst; j < kFirst + kJobs; ++j) {
      EXPECT_EQ(e.strings.at(1).find(":" + std::to_string(j) + "\r\n"), std::string::npos)
          << "job " << j << " needed a retry: " << e.strings.at(1);
    }
  }
}

// Every job has a thread of its own, also when the threads of jobs that
// have ended are taken up again: a wave of jobs that each wait until all
// of them run ends only when they all run at once.
TEST_F(JobRunTest, JobsRunAtOnceAlsoOnTheThreadsOfEndedJobs) {
  FakeStatusServer server;
  StartEngine();
  constexpr int kWave = 12;
  std::string dir = tmp() + "/wave";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  std::string quick = Script("quick.sh", "exit 0\n");
  std::string wait_all = Script("all.sh", "touch '" + dir +
                                              "/started.'\"$1\"\n"
                                              "i=0\n"
                                              "while [ \"$(ls '" +
                                              dir + "' | grep -c '^started')\" -lt " + std::to_string(kWave) +
                                              " ]; do\n"
                                              "  i=$((i + 1)); [ $i -gt 1200 ] && exit 9\n"
                                              "  sleep 0.05\n"
                                              "done\n"
                                              "exit 0\n");
  struct Wave {
    DWORD first;
    const std::string* command;
  };
  // The quick wave leaves threads that have done their job behind.
  const Wave kWaves[] = {{700, &quick}, {720, &wait_all}};
  for (const Wave& w : kWaves) {
    for (DWORD j = w.first; j < w.first + kWave; ++j) {
      auto req = Request(j, *w.command, std::to_string(j));
      ASSERT_EQ(TvExecJob(&req), 0u) << j;
    }
    for (DWORD j = w.first; j < w.first + kWave; ++j) {
      Notice end;
      ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, j, &end, 90000)) << j;
      EXPECT_EQ(end.end().ExitCode, 0u) << "job " << j << " did not see every job of its wave run";
    }
    ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  }
}

// A kept connection whose far end was closed meanwhile: the message goes
// on a new connection at once, with no failure counted or reported, and
// the new connection is the one kept. A failed write on a new connection
// is still a failure.
TEST_F(JobRunTest, AKeptConnectionClosedByItsPeerIsReplacedWithoutARetry) {
  StartEngine();
  const std::string name = "\\\\.\\pipe\\keptclosed";
  constexpr DWORD kMode = platform::PIPE_TYPE_MESSAGE | platform::PIPE_READMODE_MESSAGE;
  platform::NamedPipe first, second;
  ASSERT_EQ(platform::CreateNamedPipe(name, platform::PIPE_ACCESS_DUPLEX, kMode, 2, 4096, 4096, 0, &first), 0u);
  ASSERT_EQ(platform::CreateNamedPipe(name, platform::PIPE_ACCESS_DUPLEX, kMode, 2, 4096, 4096, 0, &second), 0u);
  platform::NamedPipe held;
  ASSERT_EQ(platform::OpenNamedPipe(name, platform::kPipeAccessRead | platform::kPipeAccessWrite, 0, &held), 0u);
  ASSERT_EQ(held.SetReadMode(platform::PIPE_READMODE_MESSAGE), 0u);
  DWORD e = first.Connect(10000);
  ASSERT_TRUE(e == 0 || e == platform::ERROR_PIPE_CONNECTED) << e;
  first.Close();  // the far end of the kept connection goes away

  std::string received;
  std::thread peer([&] {
    DWORD c = second.Connect(30000);
    if (c != 0 && c != platform::ERROR_PIPE_CONNECTED) return;
    char buf[64];
    DWORD n = 0;
    if (second.ReadWithin(buf, sizeof buf, &n, 30000) == 0) received.assign(buf, n);
  });
  std::vector<std::string> reports;
  runner::PipeSendHooks hooks;
  hooks.busy_on_open = [](DWORD) { return false; };
  hooks.report = [&](const char* step, DWORD, DWORD err) {
    reports.push_back(std::string(step) + " " + std::to_string(err));
  };
  EXPECT_EQ(runner::SendPipeMessage(name, "notice", 6, hooks, &held), 0u);
  peer.join();
  EXPECT_EQ(received, "notice");
  EXPECT_TRUE(reports.empty()) << reports.front();
  EXPECT_TRUE(held.valid()) << "the new connection is not kept";
}

// The service drops a connection after reading a notice, before its
// answer: the engine counts and reports the failed step, opens a new
// connection and sends the notice again, and the job's notices are each
// answered once, still in order.
TEST_F(JobRunTest, ConnectionDroppedBeforeTheAnswerIsReopenedAndTheNoticeSentAgain) {
  FakeStatusServer server(FakeStatusServer::Answer::kDropSecond);
  StartEngine();
  std::string job = Script("drop.sh", "exit 5\n");
  auto req = Request(340, job);
  ASSERT_EQ(TvExecJob(&req), 0u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(90000));
  auto mine = NoticesOf(server.Notices(), 340);
  std::vector<DWORD> answered;
  int dropped = 0;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    if (mine[i].answered) {
      answered.push_back(mine[i].kind);
      continue;
    }
    ++dropped;
    // The same notice again, whole, on another connection, before anything else.
    ASSERT_LT(i + 1, mine.size());
    EXPECT_EQ(mine[i + 1].kind, mine[i].kind);
    EXPECT_EQ(mine[i + 1].bytes, mine[i].bytes);
    EXPECT_NE(mine[i + 1].connection, mine[i].connection);
  }
  EXPECT_GE(dropped, 1);
  ASSERT_GE(answered.size(), 2u);
  EXPECT_EQ(answered.front(), TAVO_MAILID_CREATE);
  EXPECT_EQ(answered.back(), TAVO_MAILID_FINISH);
  auto sorted = answered;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end(),
                               [](DWORD a, DWORD b) { return a == b && a != common::TAVO_MAILID_PERF; }),
            sorted.end())
      << "a notice was taken twice";
  int reported = 0;
  for (const auto& e : Events(0x60060C1E)) {
    if (e.strings.at(1).find(":340\r\n") != std::string::npos) ++reported;
  }
  EXPECT_GE(reported, dropped);
  for (const auto& e : Events(0xE0000BBE)) EXPECT_NE(e.strings.at(1), "340");
}

}  // namespace
}  // namespace runnertest
