#include "platform/process/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error/error.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace platform {
namespace {

constexpr DWORD kLong = 30000;  // generous time-out for waits that must end

std::string Link(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::uint64_t NowFileTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull + static_cast<std::uint64_t>(ts.tv_nsec) / 100 +
         116444736000000000ull;
}

StartInfo Shell(const std::string& script, std::vector<std::string> extra = {}) {
  StartInfo info;
  info.argv = {"/bin/sh", "-c", script};
  for (auto& e : extra) info.argv.push_back(std::move(e));
  return info;
}

bool TestUserPresent() { return ::getpwnam("tavouser") != nullptr; }

TEST(CommandLine, SplitsAndRebuildsAsProgramsParseThem) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const Case kCases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"  prog\t a  ", {"prog", "a"}},
      {"\"C:\\Program Files\\x.exe\" -f", {"C:\\Program Files\\x.exe", "-f"}},
      {"a \"\" b", {"a", "", "b"}},
      {"a\\\\\\\"b", {"a\\\"b"}},     // 3 backslashes + quote: one backslash, literal quote
      {"\"a\\\\\" b", {"a\\", "b"}},  // 2 backslashes + quote: one backslash, quote closes
      {"a\\b\\\\c", {"a\\b\\\\c"}},   // backslashes not before a quote stay
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"", {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
    EXPECT_EQ(SplitCommandLine(BuildCommandLine(c.args)), c.args) << c.line;
  }
  EXPECT_EQ(BuildCommandLine({"/bin/x y", "plain", "tail\\"}), "\"/bin/x y\" plain tail\\");
}

TEST(Environment, BlockRoundTrip) {
  const char block[] = "A=1\0PATH=/bin\0EMPTY=\0\0";
  auto entries = EnvironmentFromBlock(block);
  ASSERT_EQ(entries, (std::vector<std::string>{"A=1", "PATH=/bin", "EMPTY="}));
  EXPECT_EQ(EnvironmentBlock(entries), std::string(block, sizeof block - 1));
  EXPECT_EQ(EnvironmentBlock({}), std::string("\0\0", 2));
}

TEST(Priority, ClassesMapToNiceAndBack) {
  const DWORD kClasses[] = {IDLE_PRIORITY_CLASS,         BELOW_NORMAL_PRIORITY_CLASS, NORMAL_PRIORITY_CLASS,
                            ABOVE_NORMAL_PRIORITY_CLASS, HIGH_PRIORITY_CLASS,         REALTIME_PRIORITY_CLASS};
  int last = 100;
  for (DWORD c : kClasses) {
    auto nice = ProcessNiceValue(c);
    ASSERT_TRUE(nice.has_value()) << c;
    EXPECT_LT(*nice, last) << "classes rise in order";
    last = *nice;
    EXPECT_EQ(PriorityClassFromNice(*nice), c);
  }
  EXPECT_FALSE(ProcessNiceValue(0x1234).has_value());
}

TEST(Process, SuspendedStartRunsNothingUntilResumed) {
  tvtest::TempDir dir;
  std::string marker = dir.path() + "/marker";
  StartInfo info = Shell("touch \"$0\"; exit 5", {marker});
  info.suspended = true;
  Process p;
  ASSERT_EQ(StartProcess(info, &p), ERROR_SUCCESS);
  ASSERT_TRUE(p.suspended());
  // The shell has not even been loaded, and nothing of this program was
  // copied: the waiting process shares this process's memory (a mapping
  // made after the start shows in its maps too), or, under the address and
  // thread sanitizers, runs the exec helper beside this program.
  void* probe = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
  char at[32];
  std::snprintf(at, sizeof at, "\n%lx-", reinterpret_cast<unsigned long>(probe));
  std::ifstream maps_file("/proc/" + std::to_string(p.id()) + "/maps");
  std::string maps = "\n" + std::string((std::istreambuf_iterator<char>(maps_file)), std::istreambuf_iterator<char>());
  const bool shares = maps.find(at) != std::string::npos;
  ::munmap(probe, 4096);
  std::string self = Link("/proc/self/exe");
  const bool helper =
      Link("/proc/" + std::to_string(p.id()) + "/exe") == self.substr(0, self.rfind('/') + 1) + "tvp-exec";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_TRUE(helper);
#else
  EXPECT_TRUE(shares) << maps;
#endif
  EXPECT_TRUE(shares || helper);
  EXPECT_FALSE(Exists(marker));
  DWORD code = 0;
  ASSERT_EQ(p.GetExitCode(&code), ERROR_SUCCESS);
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(p.Wait(0), WAIT_TIMEOUT);
  // A waiting start has no memory figures while it runs on this memory;
  // the helper's are its own.
  ProcessMemory mem;
  ASSERT_EQ(p.GetMemory(&mem), ERROR_SUCCESS);
  if (shares) {
    EXPECT_EQ(mem.working_set, 0u);
    EXPECT_EQ(mem.pagefile_usage, 0u);
    EXPECT_EQ(mem.private_bytes, 0u);
  } else {
    EXPECT_GT(mem.working_set, 0u);
    EXPECT_GE(mem.pagefile_usage, mem.working_set);
  }

  ASSERT_EQ(p.Resume(), ERROR_SUCCESS);
  EXPECT_FALSE(p.suspended());
  ASSERT_EQ(p.Wait(kLong), WAIT_OBJECT_0);
  EXPECT_TRUE(Exists(marker));
  ASSERT_EQ(p.GetExitCode(&code), ERROR_SUCCESS);
  EXPECT_EQ(code, 5u);
}

// A suspended start whose caller keeps the figures of the waiting process
// waits in the exec helper, with memory of its own, and runs the same.
TEST(Process, ASuspendedStartWithoutASharedWaitWaitsInTheHelper) {
  tvtest::TempDir dir;
  std::string marker = dir.path() + "/marker";
  StartInfo info = Shell("touch \"$0\"; exit 4", {marker});
  info.suspended = true;
  info.shared_wait = false;
  Process p;
  ASSERT_EQ(StartProcess(info, &p), ERROR_SUCCESS);
  std::string self = Link("/proc/self/exe");
  EXPECT_EQ(Link("/proc/" + std::to_string(p.id()) + "/exe"), self.substr(0, self.rfind('/') + 1) + "tvp-exec");
  ProcessMemory mine, waiting;
  Process me;
  ASSERT_EQ(OpenProcess(CurrentProcessId(), &me), ERROR_SUCCESS);
  ASSERT_EQ(me.GetMemory(&mine), ERROR_SUCCESS);
  ASSERT_EQ(p.GetMemory(&waiting), ERROR_SUCCESS);
  EXPECT_LT(waiting.working_set, mine.working_set);
  EXPECT_FALSE(Exists(marker));
  ASSERT_EQ(p.Resume(), ERROR_SUCCESS);
  ASSERT_EQ(p.Wait(kLong), WAIT_OBJECT_0);
  EXPECT_TRUE(Exists(marker));
  DWORD code = 0;
  ASSERT_EQ(p.GetExitCode(&code), ERROR_SUCCESS);
  EXPECT_EQ(code, 4u);
}

// A waiting start's memory figures never show its starter's memory: a
// starter with a large resident block starts a program suspended, and
// neither its own handle nor a handle that another process opened by id
// reads figures of it before the program runs (one sharing the starter's
// memory has none; the exec helper's are its own small ones), whether that
// handle read the start time at its open or reads it with the figures.
// After the resume they all read the program's own figures.
TEST(Process, AWaitingStartNeverShowsItsStartersMemory) {
  constexpr std::size_t kBlock = 256u << 20;
  struct Case {
    const char* name;
    bool shared_wait;
  };
  const Case kCases[] = {{"waits sharing the starter's memory", true}, {"waits in the exec helper", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int to_starter[2], from_starter[2], job_in[2], job_out[2];
    ASSERT_EQ(::pipe2(to_starter, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_starter, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(job_in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(job_out, O_CLOEXEC), 0);
    // What the starter saw of its own start: figures while waiting and
    // after the resume, and the resume's answer.
    struct Seen {
      DWORD pid = 0;
      std::uint64_t waiting = 0, waiting_virtual = 0, running = 0;
      DWORD resumed = 0;
    };
    pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      auto* block =
          static_cast<char*>(::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      if (block == MAP_FAILED) ::_exit(2);
      std::memset(block, 1, kBlock);  // resident
      StartInfo info = Shell("echo up; read x");
      info.std_in = StdHandle::Fd(job_in[0]);
      info.std_out = StdHandle::Fd(job_out[1]);
      info.suspended = true;
      info.shared_wait = c.shared_wait;
      Process p;
      Seen seen;
      if (StartProcess(info, &p) != ERROR_SUCCESS) ::_exit(3);
      ProcessMemory m;
      (void)p.GetMemory(&m);
      seen.pid = p.id();
      seen.waiting = m.working_set;
      seen.waiting_virtual = m.pagefile_usage;
      if (::write(from_starter[1], &seen, sizeof seen) != sizeof seen) ::_exit(4);
      char go = 0;
      if (::read(to_starter[0], &go, 1) != 1) ::_exit(5);
      seen.resumed = p.Resume();
      if (::read(to_starter[0], &go, 1) != 1) ::_exit(6);  // the program runs now
      (void)p.GetMemory(&m);
      seen.running = m.working_set;
      if (::write(from_starter[1], &seen, sizeof seen) != sizeof seen) ::_exit(7);
      (void)p.Wait(kLong);
      ::_exit(block[kBlock - 1] == 1 ? 0 : 8);
    }
    ::close(to_starter[0]);
    ::close(from_starter[1]);
    ::close(job_in[0]);
    ::close(job_out[1]);
    Seen seen;
    ASSERT_EQ(::read(from_starter[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
    // The one that reads its start with the figures is asked first (a
    // second open of the same process shares its handle's state).
    Process other, later;
    ASSERT_EQ(OpenProcess(seen.pid, &later, StartTimeRead::kAtFirstNeed), ERROR_SUCCESS);
    ProcessMemory waiting, waiting_later;
    ProcessTimes times;
    ASSERT_EQ(later.GetTimesAndMemory(&times, &waiting_later), ERROR_SUCCESS);
    std::uint64_t ticks = 0;
    ASSERT_TRUE(ProcessStartTicks(seen.pid, &ticks));
    EXPECT_EQ(later.start_ticks(), ticks);
    EXPECT_GT(times.creation, 0u);
    EXPECT_EQ(times.exit, 0u);
    ASSERT_EQ(OpenProcess(seen.pid, &other), ERROR_SUCCESS);
    ASSERT_EQ(other.GetMemory(&waiting), ERROR_SUCCESS);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const bool shares = false;
#else
    const bool shares = c.shared_wait;
#endif
    for (std::uint64_t figure : {seen.waiting, waiting.working_set, waiting_later.working_set}) {
      if (shares) {
        EXPECT_EQ(figure, 0u);
      } else {
        EXPECT_LT(figure, kBlock / 4);
      }
    }
    EXPECT_LT(seen.waiting_virtual, shares ? 1u : kBlock);
    EXPECT_LT(waiting.pagefile_usage, shares ? 1u : kBlock);
    EXPECT_LT(waiting.private_bytes, shares ? 1u : kBlock);
    EXPECT_LT(waiting_later.pagefile_usage, shares ? 1u : kBlock);
    EXPECT_LT(waiting_later.private_bytes, shares ? 1u : kBlock);

    char go = 1;
    ASSERT_EQ(::write(to_starter[1], &go, 1), 1);
    char up[3] = {};
    ASSERT_EQ(::read(job_out[0], up, sizeof up), 3);
    EXPECT_EQ(std::string(up, 3), "up\n");
    ProcessMemory running, running_later;
    ASSERT_EQ(other.GetMemory(&running), ERROR_SUCCESS);
    ASSERT_EQ(later.GetTimesAndMemory(&times, &running_later), ERROR_SUCCESS);
    ASSERT_EQ(::write(to_starter[1], &go, 1), 1);
    ASSERT_EQ(::read(from_starter[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
    EXPECT_EQ(seen.resumed, ERROR_SUCCESS);
    for (std::uint64_t figure : {seen.running, running.working_set, running_later.working_set}) {
      EXPECT_GT(figure, 0u);
      EXPECT_LT(figure, kBlock / 4);
    }
    for (std::uint64_t figure : {running.pagefile_usage, running_later.pagefile_usage, running_later.private_bytes}) {
      EXPECT_GT(figure, 0u);
      EXPECT_LT(figure, kBlock);
    }

    ASSERT_EQ(::write(job_in[1], "\n", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {to_starter[1], from_starter[0], job_in[1], job_out[0]}) ::close(fd);
  }
}

// What a start hands to the new process before its account and program take
// over is no business of other users: the program's environment and
// arguments never show in the command line of the waiting process, and the
// program gets exactly the environment it was given.
TEST(Process, SuspendedStartShowsNothingOfTheProgramsEnvironment) {
  tvtest::TempDir dir;
  std::string out = dir.path() + "/env";
  StartInfo info = Shell("env > \"$0\"", {out});
  info.environment =
      std::vector<std::string>{"SECRET_TOKEN=s3cr3t-value", "PATH=/usr/bin:/bin", "LD_PRELOAD=/nonexistent/preload.so"};
  info.suspended = true;
  Process p;
  ASSERT_EQ(StartProcess(info, &p), ERROR_SUCCESS);
  std::ifstream cmd("/proc/" + std::to_string(p.id()) + "/cmdline", std::ios::binary);
  std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
  EXPECT_EQ(line.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(line.find("touch"), std::string::npos);
  ASSERT_EQ(p.Resume(), ERROR_SUCCESS);
  ASSERT_EQ(p.Wait(kLong), WAIT_OBJECT_0);
  std::ifstream f(out);
  std::set<std::string> seen;
  for (std::string l; std::getline(f, l);) seen.insert(l);
  EXPECT_TRUE(seen.count("SECRET_TOKEN=s3cr3t-value"));
  EXPECT_TRUE(seen.count("LD_PRELOAD=/nonexistent/preload.so"));
  for (const std::string& l : seen)
    EXPECT_TRUE(l.rfind("SECRET_TOKEN=", 0) == 0 || l.rfind("PATH=", 0) == 0 || l.rfind("LD_PRELOAD=", 0) == 0 ||
                l.rfind("PWD=", 0) == 0 || l.rfind("_=", 0) == 0 || l.rfind("SHLVL=", 0) == 0)
        << "not given: " << l;
}

TEST(Process, SuspendedProcessWhoseHandleClosesRunsNothing) {
  tvtest::TempDir dir;
  std::string marker = dir.path() + "/marker";
  StartInfo info = Shell("touch \"$0\"", {marker});
  info.suspended = true;
  Process p;
  ASSERT_EQ(StartProcess(info, &p), ERROR_SUCCESS);
  Process watcher;
  ASSERT_EQ(OpenProcess(p.id(), &watcher), ERROR_SUCCESS);
  int fd = ::fcntl(p.pidfd(), F_DUPFD_CLOEXEC, 0);
  p.Close();
  watcher.Close();
  pollfd pf{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, static_cast<int>(kLong)), 1);
  ::close(fd);
  EXPECT_FALSE(Exists(marker));
}

// A start as an account whose waiting process shares this process's memory
// makes that memory not dumpable while it waits, so that the account's own
// processes can never read or change it through the child; the flag comes
// back once the program runs and nothing shares it. The child clears the
// flag itself: a start whose ids do not change (this process's own
// account), where the kernel's rule for a change of ids never applies, is
// kept the same way, so the protection does not rest on that rule or on
// the system's setting for set-id programs.
TEST(Process, ASharedStartAsAUserKeepsThisMemoryFromThatUser) {
  TV_REQUIRE(::geteuid() == 0 && TestUserPresent()) << "needs root and the user tavouser";
  for (const char* user : {"tavouser", "root"}) {
    SCOPED_TRACE(user);
    const std::string id = std::to_string(::getpwnam(user)->pw_uid);
    ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
    tvtest::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    std::string out = dir.path() + "/id";
    StartInfo info = Shell("id -u > \"$0\"", {out});
    info.user = user;
    info.suspended = true;
    Process p;
    ASSERT_EQ(StartProcess(info, &p), ERROR_SUCCESS);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    // The waiting process already runs as the account, every id of it.
    std::ifstream mem("/proc/" + std::to_string(p.id()) + "/status");
    std::string status((std::istreambuf_iterator<char>(mem)), std::istreambuf_iterator<char>());
    EXPECT_NE(status.find("Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n"), std::string::npos) << status;
#endif
    ASSERT_EQ(p.Resume(), ERROR_SUCCESS);
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
    ASSERT_EQ(p.Wait(kLong), WAIT_OBJECT_0);
    DWORD code = 1;
    ASSERT_EQ(p.GetExitCode(&code), ERROR_SUCCESS);
    EXPECT_EQ(code, 0u);
    std::ifstream ids(out);
    std::string line;
    std::getline(ids, line);
    EXPECT_EQ(line, id);
  }
}

TEST(Process, RunsAsUserWithEnvironmentFolderAndPriority) {
  TV_REQUIRE(::geteuid() == 0 && TestUserPresent()) << "needs root and the user tavouser";
  tvtest::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  std::string out = dir.path() + "/out.txt";
  const char block[] = "PATH=/usr/bin:/bin\0TV_VALUE=two words\0\0";
  StartInfo info = Shell(
      "id -un; pwd; printf '%s|%s\\n' \"$TV_VALUE\" \"$HOME\"; nice; id -G; "
      "read -r pid comm state ppid pgrp rest < /proc/$$/stat; [ \"$pgrp\" = $$ ] && echo leader; exit 7");
  info.environment = EnvironmentFromBlock(block);
  info.working_folder = dir.path();
  info.user = "TavoUser";  // account names ignore ASCII case
  info.priority_class = BELOW_NORMAL_PRIORITY_CLASS;
  info.std_out = StdHandle::File(out);
  info.std_in = StdHandle::Null();
  info.new_process_group = true;
  Process p;
  ASSERT_EQ(StartProcess(info, &p), ERROR_SUCCESS);
  ASSERT_EQ(p.Wait(kLong), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_EQ(p.GetExitCode(&code), ERROR_SUCCESS);
  EXPECT_EQ(code, 7u);
  // Every group of the account, its primary one first.
  passwd* pw = ::getpwnam("tavouser");
  ASSERT_NE(pw, nullptr);
  int n = 64;
  std::vector<gid_t> groups(64);
  ASSERT_GE(::getgrouplist("tavouser", pw->pw_gid, groups.data(), &n), 0);
  std::string ids = std::to_string(pw->pw_gid);
  for (int i = 0; i < n; ++i)
    if (groups[i] != pw->pw_gid) ids += " " + std::to_string(groups[i]);
  EXPECT_EQ(tvtest::ReadFile(out), "tavouser\n" + dir.path() + "\ntwo words|\n10\n" + ids + "\nleader\n");
}

// An account the caller looked up already is taken as it is given: its ids,
// groups, name, home and shell, with no look-up of its own (a name that
// the user database does not know shows that none was made).
TEST(Process, RunsAsTheAccountTheCallerLookedUp) {
  TV_REQUIRE(::geteuid() == 0 && TestUserPresent()) << "needs root and the user tavouser";
  passwd* pw = ::getpwnam("tavouser");
  ASSERT_NE(pw, nullptr);
  tvtest::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  std::string out = dir.path() + "/out.txt";
  StartInfo info = Shell("id -u; id -g; id -G; printf '%s|%s|%s|%s\\n' \"$USER\" \"$LOGNAME\" \"$HOME\" \"$SHELL\"");
  info.user = "not-in-the-database";
  StartInfo::Account account;
  account.uid = pw->pw_uid;
  account.gid = pw->pw_gid;
  account.groups = {pw->pw_gid, 4242};
  account.name = "chosen-name";
  account.home = dir.path();
  account.shell = "/bin/sh";
  info.account = account;
  info.std_out = StdHandle::File(out);
  info.std_in = StdHandle::Null();
  Process p;
  ASSERT_EQ(StartProcess(info, &p), ERROR_SUCCESS);
  ASSERT_EQ(p.Wait(kLong), WAIT_OBJECT_0);
  EXPECT_EQ(tvtest::ReadFile(out), std::to_string(pw->pw_uid) + "\n" + std::to_string(pw->pw_gid) + "\n" +
                                       std::to_string(pw->pw_gid) + " 4242\n" + "chosen-name|chosen-name|" +
                                       dir.path() + "|/bin/sh\n");
}

// The check before the spawn runs once every other check of the start has
// passed and before anything of the program exists; a refusal makes
// nothing and ends the start with the refusal's code.
TEST(Process, CheckBeforeTheSpawnMayRefuseTheStart) {
  tvtest::TempDir dir;
  struct Case {
    const char* what;
    std::string folder;
    DWORD refusal;
    DWORD result;
    bool called;
  };
  const Case kCases[] = {
      {"passed", "", ERROR_SUCCESS, ERROR_SUCCESS, true},
      {"refused", "", ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY, true},
      {"bad folder first", dir.path() + "/missing", ERROR_NOT_ENOUGH_MEMORY, ERROR_DIRECTORY, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string marker = dir.path() + "/" + c.what;
    StartInfo info = Shell("echo ran > '" + marker + "'");
    info.end_record = marker + ".end";
    info.working_folder = c.folder;
    bool called = false, nothing_yet = false;
    info.before_spawn = [&]() -> DWORD {
      called = true;
      nothing_yet = !Exists(marker) && !Exists(info.end_record);
      return c.refusal;
    };
    Process p;
    ASSERT_EQ(StartProcess(info, &p), c.result);
    EXPECT_EQ(called, c.called);
    if (c.called) {
      EXPECT_TRUE(nothing_yet);
    }
    if (c.result == ERROR_SUCCESS) {
      ASSERT_EQ(p.Wait(kLong), WAIT_OBJECT_0);
      EXPECT_TRUE(Exists(marker));
    } else {
      EXPECT_FALSE(p.valid());
      EXPECT_FALSE(Exists(marker));
      EXPECT_FALSE(Exists(info.end_record)) << "nothing ran, so nothing ended";
    }
  }
}

// The working folder is entered as the job's account, after the switch:
// a folder only root may enter fails the start, while the account's own
// closed folder works.
TEST(Process, WorkingFolderIsEnteredWithTheAccountsRights) {
  TV_REQUIRE(::geteuid() == 0 && TestUserPresent()) << "needs root and the user tavouser";
  passwd* pw = ::getpwnam("tavouser");
  tvtest::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string closed = dir.path() + "/root_only";
  std::string own = dir.path() + "/users_own";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(::chown(own.c_str(), pw->pw_uid, pw->pw_gid), 0);
  struct Case {
    const char* what;
    std::string folder;
    const char* user;
    DWORD error;
  };
  const Case kCases[] = {
      {"folder the account may not enter", closed, "tavouser", ERROR_DIRECTORY},
      {"the account's own closed folder", own, "tavouser", ERROR_SUCCESS},
      {"the same folder for root", closed, "", ERROR_SUCCESS},
  };
  for (const auto& c : kCases) {
    for (bool suspended : {false, true}) {
      StartInfo info = Shell("pwd > out.txt");
      info.working_folder = c.folder;
      info.user = c.user;
      info.suspended = suspended;
      Process p;
      ASSERT_EQ(StartProcess(info, &p), c.error) << c.what << (suspended ? " (suspended)" : "");
      if (c.error != ERROR_SUCCESS) {
        EXPECT_FALSE(p.valid());
        continue;
      }
      if (suspended) {
        ASSERT_EQ(p.Resume(), ERROR_SUCCESS);
      }
      ASSERT_EQ(p.Wait(kLong), WAIT_OBJECT_0);
      EXPECT_EQ(tvtest::ReadFile(c.folder + "/out.txt"), c.folder + "\n") << c.what;
    }
  }
}

TEST(Process, StandardHandlesAndNothingElseIsInherited) {
  int in[2], out[2];
  // Inheritable on purpose: the child's standard handles, and a stray that
  // StartProcess itself must keep from the child.
  ASSERT_EQ(::pipe(in), 0);                   // NOLINT(android-cloexec-pipe): the child's stdin, left inheritable
  ASSERT_EQ(::pipe(out), 0);                  // NOLINT(android-cloexec-pipe): the child's stdout, left inheritable
  int stray = ::open("/dev/null", O_RDONLY);  // NOLINT(android-cloexec-open): must still not reach the child
  tvtest::TempDir dir;
  std::string err = dir.path() + "/err.txt";
  StartInfo info = Shell("cat; ls /proc/self/fd >&2");
  info.std_in = StdHandle::Fd(in[0]);
  info.std_out = StdHandle::Fd(out[1]);
  info.std_err = StdHandle::File(err);
  Process p;
  ASSERT_EQ(StartProcess(info, &p), ERROR_SUCCESS);
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_EQ(::write(in[1], "job input\n", 10), 10);
  ::close(in[1]);
  EXPECT_EQ(ReadAll(out[0]), "job input\n");
  ::close(out[0]);
  ::close(stray);
  ASSERT_EQ(p.Wait(kLong), WAIT_OBJECT_0);
  // 0, 1, 2 and the folder ls itself opens.
  EXPECT_EQ(tvtest::ReadFile(err), "0\n1\n2\n3\n");
}

void CaughtForTheTest(int) {}

// The program starts with every signal at its default and none blocked,
// in each way a start is made (sharing this memory, suspended there or in
// the exec helper, under a keeper), whatever its starter set: signals it
// ignores and catches, standard and real-time, and a mask of its own.
TEST(Process, AProgramStartsWithDefaultSignalsAndNoneBlocked) {
  const int rt_ignored = SIGRTMIN + 3, rt_caught = SIGRTMIN + 5, rt_blocked = SIGRTMIN + 4;
  struct sigaction ign {
  }, catcher{};
  ign.sa_handler = SIG_IGN;
  catcher.sa_handler = CaughtForTheTest;
  std::vector<std::pair<int, struct sigaction>> saved;
  for (int sig : {SIGUSR1, rt_ignored, SIGUSR2, SIGTERM, rt_caught}) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    saved.emplace_back(sig, old);
    const bool ignored = sig == SIGUSR1 || sig == rt_ignored;
    ASSERT_EQ(::sigaction(sig, ignored ? &ign : &catcher, nullptr), 0);
  }
  sigset_t block, old_mask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGHUP);
  ::sigaddset(&block, rt_blocked);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  struct Way {
    const char* what;
    bool suspended, shared_wait, kept;
  };
  const Way ways[] = {
      {"shared", false, true, false},
      {"suspended_shared", true, true, false},
      {"suspended_in_the_helper", true, false, false},
      {"kept", false, true, true},
  };
  tvtest::TempDir dir;
  for (const Way& w : ways) {
    SCOPED_TRACE(w.what);
    StartInfo info;
    info.argv = {"/bin/cat", "/proc/self/status"};
    const std::string out = dir.path() + "/" + w.what + ".txt";
    info.std_out = StdHandle::File(out);
    info.suspended = w.suspended;
    info.shared_wait = w.shared_wait;
    if (w.kept) info.end_record = dir.path() + "/" + w.what + ".end";
    Process p;
    ASSERT_EQ(StartProcess(info, &p), ERROR_SUCCESS);
    if (w.suspended) {
      ASSERT_EQ(p.Resume(), ERROR_SUCCESS);
    }
    ASSERT_EQ(p.Wait(kLong), WAIT_OBJECT_0);
    std::map<std::string, std::string> masks;
    std::istringstream lines(tvtest::ReadFile(out));
    for (std::string line; std::getline(lines, line);) {
      for (const char* key : {"SigIgn", "SigCgt", "SigBlk"}) {
        if (line.rfind(std::string(key) + ":", 0) == 0) masks[key] = line.substr(line.find_first_not_of(" \t", 7));
      }
    }
    for (const char* key : {"SigIgn", "SigCgt", "SigBlk"}) EXPECT_EQ(masks[key], "0000000000000000") << key;
  }

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  for (auto& [sig, old] : saved) ::sigaction(sig, &old, nullptr);
}

// A suspended start, in each way it may wait (sharing this memory, in the
// exec helper, under a keeper): its program holds only its standard
// handles, none of the channel it waited on; and a program that fails only
// at its exec (executable, but no program) is refused by the resume with
// the exec's error, the process ending without running anything.
TEST(Process, ASuspendedStartHandsOnOnlyItsHandlesAndReportsALateExecFailure) {
  tvtest::TempDir dir;
  const std::string junk = dir.path() + "/junk";
  tvtest::WriteFile(junk, std::string("\x01\x02\x03 no program\0", 15));
  ASSERT_EQ(::chmod(junk.c_str(), 0755), 0);
  struct Way {
    const char* what;
    bool shared_wait;
    bool kept;
  };
  const Way kWays[] = {{"shared", true, false}, {"helper", false, false}, {"kept", true, true}};
  for (const Way& w : kWays) {
    SCOPED_TRACE(w.what);
    const std::string out = dir.path() + "/" + w.what + ".fds";
    StartInfo info = Shell("ls /proc/self/fd");
    info.std_out = StdHandle::File(out);
    info.suspended = true;
    info.shared_wait = w.shared_wait;
    if (w.kept) info.end_record = dir.path() + "/" + w.what + ".end";
    Process p;
    ASSERT_EQ(StartProcess(info, &p), ERROR_SUCCESS);
    ASSERT_EQ(p.Resume(), ERROR_SUCCESS);
    ASSERT_EQ(p.Wait(kLong), WAIT_OBJECT_0);
    // 0, 1, 2 and the folder ls itself opens.
    EXPECT_EQ(tvtest::ReadFile(out), "0\n1\n2\n3\n");

    StartInfo bad;
    bad.argv = {junk};
    bad.suspended = true;
    bad.shared_wait = w.shared_wait;
    if (w.kept) bad.end_record = dir.path() + "/" + w.what + ".bad.end";
    Process q;
    ASSERT_EQ(StartProcess(bad, &q), ERROR_SUCCESS);
    EXPECT_TRUE(q.suspended());
    EXPECT_EQ(q.Resume(), ERROR_BAD_EXE_FORMAT);
    EXPECT_FALSE(q.suspended());
    ASSERT_EQ(q.Wait(kLong), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_EQ(q.GetExitCode(&code), ERROR_SUCCESS);
    EXPECT_EQ(code, 127u);
  }
}

TEST(Process, StartFailuresGiveTheirCodes) {
  tvtest::TempDir dir;
  std::string plain = dir.path() + "/plain.txt";
  tvtest::WriteFile(plain, "not a program\n");
  struct Case {
    const char* what;
    StartInfo info;
    DWORD error;
  };
  std::vector<Case> cases;
  cases.push_back({"missing program", {}, ERROR_FILE_NOT_FOUND});
  cases.back().info.argv = {dir.path() + "/nothing"};
  cases.push_back({"missing name on PATH", {}, ERROR_FILE_NOT_FOUND});
  cases.back().info.command_line = "tavo-no-such-program-x arg";
  cases.push_back({"missing folder", Shell("exit 0"), ERROR_DIRECTORY});
  cases.back().info.working_folder = dir.path() + "/gone";
  cases.push_back({"unknown user", Shell("exit 0"), ERROR_NO_SUCH_USER});
  cases.back().info.user = "tavo-no-such-user";
  cases.push_back({"unknown priority class", Shell("exit 0"), ERROR_INVALID_PARAMETER});
  cases.back().info.priority_class = 0x1234;
  cases.push_back({"file without execute right", {}, ERROR_ACCESS_DENIED});
  cases.back().info.argv = {plain};
  cases.push_back({"nothing to run", {}, ERROR_INVALID_PARAMETER});
  for (auto& c : cases) {
    for (bool suspended : {false, true}) {
      c.info.suspended = suspended;
      Process p;
      EXPECT_EQ(StartProcess(c.info, &p), c.error) << c.what << (suspended ? " (suspended)" : "");
      EXPECT_FALSE(p.valid());
    }
  }
}

// The suite's CP932 program path, arguments, working folder, environment
// and output file reach the system in its character set (UTF-8 in the
// tests' locale), converted once; a text without a form there is refused.
TEST(Process, TheSuitesTextsReachTheProgramInTheSystemsCharset) {
  ASSERT_EQ(SystemCodeset(), "UTF-8") << "the test runs under a UTF-8 or plain locale";
  tvtest::TempDir dir;
  auto u8 = [](const char8_t* s) { return std::string(reinterpret_cast<const char*>(s)); };
  const std::string folder = dir.path() + u8(u8"/作業場");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  tvtest::WriteFile(folder + u8(u8"/挨拶.sh"), "#!/bin/sh\necho \"$1\"; pwd; echo \"$AISATSU\"\n");
  ASSERT_EQ(::chmod((folder + u8(u8"/挨拶.sh")).c_str(), 0755), 0);
  // The literals of this file are CP932.
  const std::string cp932_folder = dir.path() + "/作業場";
  StartInfo info;
  info.argv = {cp932_folder + "/挨拶.sh", "こんにちは"};
  info.working_folder = cp932_folder;
  info.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "AISATSU=やあ"};
  info.std_out = StdHandle::File(cp932_folder + "/出力.txt");
  Process p;
  ASSERT_EQ(StartProcess(info, &p), ERROR_SUCCESS);
  ASSERT_EQ(p.Wait(kLong), WAIT_OBJECT_0);
  EXPECT_EQ(tvtest::ReadFile(folder + u8(u8"/出力.txt")), u8(u8"こんにちは\n") + folder + u8(u8"\nやあ\n"));

  // 85 40 is a CP932 code with no character.
  StartInfo bad = Shell("exit 0", {"\x85\x40"});
  EXPECT_EQ(StartProcess(bad, &p), ERROR_NO_UNICODE_TRANSLATION);
  bad = Shell("exit 0");
  bad.working_folder = dir.path() + "/\x85\x40";
  EXPECT_EQ(StartProcess(bad, &p), ERROR_NO_UNICODE_TRANSLATION);
}

// What a caller that is not root may not do: run from a child that drops
// to the test user, reporting the start's result as its exit status.
TEST(Process, PlainUserMayNotRaisePriorityOrBecomeAnother) {
  TV_REQUIRE(::geteuid() == 0 && TestUserPresent()) << "needs root and the user tavouser";
  passwd* pw = ::getpwnam("tavouser");
  struct Case {
    const char* what;
    DWORD priority;
    const char* user;
    DWORD error;
  };
  const Case kCases[] = {
      {"raise priority", HIGH_PRIORITY_CLASS, "", ERROR_ACCESS_DENIED},
      {"another account", 0, "root", ERROR_ACCESS_DENIED},
      {"lower priority", IDLE_PRIORITY_CLASS, "", ERROR_SUCCESS},
      {"own account", 0, "tavouser", ERROR_SUCCESS},
  };
  for (const auto& c : kCases) {
    pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
      if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(200);
      StartInfo info = Shell("exit 0");
      info.priority_class = c.priority;
      info.user = c.user;
      Process p;
      DWORD r = StartProcess(info, &p);
      if (r == ERROR_SUCCESS && p.Wait(kLong) != WAIT_OBJECT_0) ::_exit(201);
      ::_exit(static_cast<int>(r));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(static_cast<DWORD>(WEXITSTATUS(status)), c.error) << c.what;
  }
}

TEST(Process, ExitCodesAndChosenTerminationCodes) {
  struct Case {
    const char* what;
    int action;  // 0 exits by itself, 1 Terminate(code), 2 SIGTERM from outside
    DWORD code;
    DWORD expected;
  };
  const Case kCases[] = {
      {"normal exit", 0, 0, 42},
      {"terminate -1", 1, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {"terminate -5", 1, 0xFFFFFFFBu, 0xFFFFFFFBu},
      {"terminate 3", 1, 3, 3},
      {"terminate 0", 1, 0, 0},
      {"signal from outside", 2, 0, ExitCodeFromSignal(SIGTERM)},
  };
  tvtest::TempDir dir;
  // The same with a keeper between this program and the program: the
  // handle shows the program's own end.
  for (bool kept : {false, true})
    for (const auto& c : kCases) {
      SCOPED_TRACE(kept ? "kept" : "direct");
      int in[2];
      ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
      StartInfo info = Shell(c.action == 0 ? "exit 42" : "read x");  // blocks on the open pipe
      info.std_in = StdHandle::Fd(in[0]);
      if (kept) info.end_record = dir.path() + "/end";
      Process p;
      ASSERT_EQ(StartProcess(info, &p), ERROR_SUCCESS) << c.what;
      if (kept && c.action != 0) {
        // The id is the program's; its parent is the keeper, not this program.
        std::vector<ProcessEntry> all = EnumProcesses();
        auto it = std::find_if(all.begin(), all.end(), [&](const ProcessEntry& e) { return e.pid == p.id(); });
        ASSERT_NE(it, all.end());
        EXPECT_NE(it->parent_pid, CurrentProcessId());
        EXPECT_NE(it->parent_pid, 0u);
      }
      if (c.action == 1) {
        ASSERT_EQ(p.Terminate(c.code), ERROR_SUCCESS) << c.what;
        ASSERT_EQ(p.Terminate(77), ERROR_SUCCESS) << "a second kill keeps the first code";
      }
      if (c.action == 2) ::kill(static_cast<pid_t>(p.id()), SIGTERM);
      ASSERT_EQ(p.Wait(kLong), WAIT_OBJECT_0) << c.what;
      DWORD code = 0;
      ASSERT_EQ(p.GetExitCode(&code), ERROR_SUCCESS) << c.what;
      EXPECT_EQ(code, c.expected) << c.what;
      Process again;  // another handle of this program sees the same code
      EXPECT_EQ(OpenProcess(p.id(), &again), ERROR_SUCCESS) << "known while a handle is open";
      ASSERT_EQ(again.GetExitCode(&code), ERROR_SUCCESS);
      EXPECT_EQ(code, c.expected) << c.what;
      ::close(in[0]);
      ::close(in[1]);
    }
}

// Waits until the keeper's record is there (it follows the program's end).
bool WaitForRecord(const std::string& path, ProcessEndRecord* rec) {
  for (int i = 0; i < 1500; ++i) {
    if (ReadProcessEndRecord(path, rec)) return true;
    timespec ts{0, 20 * 1000000L};
    ::nanosleep(&ts, nullptr);
  }
  return false;
}

TEST(Process, KeeperRecordsTheEndAfterTheCallerIsGone) {
  tvtest::TempDir dir;
  struct Case {
    const char* what;
    const char* script;
    bool resume;
    std::uint32_t ran;
    std::uint32_t code;
    bool old_record;  // a record of the same name is there before the start
  };
  const Case kCases[] = {
      {"exit code", "sleep 0.2; exit 7", true, 1, 7, false},
      {"own signal", "sleep 0.2; kill -TERM $$", true, 1, ExitCodeFromSignal(SIGTERM), false},
      {"never resumed", "exit 3", false, 0, 127, false},
      {"old record replaced", "exit 5", true, 1, 5, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string record = dir.path() + "/" + c.what;
    if (c.old_record) {
      ProcessEndRecord old;
      old.pid = 1;
      old.exit_code = 99;
      ASSERT_EQ(WriteProcessEndRecord(record, old), ERROR_SUCCESS);
    }
    int ids[2];
    ASSERT_EQ(::pipe2(ids, O_CLOEXEC), 0);
    // A caller that starts the program and dies at once, as a killed
    // service would.
    pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      StartInfo info = Shell(c.script);
      info.suspended = true;
      info.new_session = true;
      info.end_record = record;
      Process p;
      if (StartProcess(info, &p) != ERROR_SUCCESS) ::_exit(1);
      DWORD id = p.id();
      if (::write(ids[1], &id, sizeof id) != sizeof id) ::_exit(1);
      if (c.resume && p.Resume() != ERROR_SUCCESS) ::_exit(1);
      ::_exit(0);  // the handle is never closed: the process simply goes
    }
    ::close(ids[1]);
    DWORD id = 0;
    ASSERT_EQ(::read(ids[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
    ::close(ids[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(caller, &status, 0), caller);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ProcessEndRecord rec;
    for (int i = 0; c.old_record && i < 1500; ++i) {
      // The old record stays until the new one takes its name.
      if (ReadProcessEndRecord(record, &rec) && rec.pid != 1) break;
      timespec ts{0, 20 * 1000000L};
      ::nanosleep(&ts, nullptr);
    }
    ASSERT_TRUE(WaitForRecord(record, &rec));
    EXPECT_EQ(rec.pid, static_cast<std::int32_t>(id));
    EXPECT_EQ(rec.ran, c.ran);
    if (c.ran) {
      EXPECT_EQ(rec.exit_code, c.code);
    }
    EXPECT_NEAR(static_cast<double>(rec.end_time), static_cast<double>(::time(nullptr)), 30.0);
    struct stat st {};
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(Exists(record + ".tmp"));
  }
}

// Record files are written whole: a new one, one over an old record of the
// same name, and none at all in a folder that is not there; never a
// temporary file left behind.
TEST(ProcessRecordFile, IsWrittenWholeOrNotAtAll) {
  tvtest::TempDir dir;
  struct Case {
    const char* what;
    std::string path;
    const char* old_text;  // there before, or null
    bool written;
  };
  const Case kCases[] = {
      {"new record", dir.path() + "/new", nullptr, true},
      {"over an old one", dir.path() + "/old", "an old, longer record", true},
      {"folder missing", dir.path() + "/missing/rec", nullptr, false},
  };
  const std::string text = "record";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.old_text != nullptr) {
      std::ofstream(c.path) << c.old_text;
    }
    DWORD e = WriteRecordFile(c.path, text.data(), text.size());
    EXPECT_EQ(e == ERROR_SUCCESS, c.written) << e;
    EXPECT_FALSE(Exists(c.path + ".tmp"));
    if (!c.written) {
      EXPECT_FALSE(Exists(c.path));
      continue;
    }
    std::ifstream in(c.path);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, text);
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
  }
}

TEST(Process, KeptStartThatFailsLeavesNoRecord) {
  tvtest::TempDir dir;
  StartInfo info;
  info.argv = {dir.path() + "/missing-program"};
  info.end_record = dir.path() + "/end";
  info.suspended = true;
  Process p;
  EXPECT_NE(StartProcess(info, &p), ERROR_SUCCESS);
  info.argv = {"/bin/true"};
  info.working_folder = dir.path() + "/no-such-folder";
  EXPECT_EQ(StartProcess(info, &p), ERROR_DIRECTORY);
  EXPECT_FALSE(Exists(info.end_record));
}

TEST(Process, StartTicksNameOneProcess) {
  std::uint64_t a = 0, b = 0;
  ASSERT_TRUE(ProcessStartTicks(CurrentProcessId(), &a));
  ASSERT_TRUE(ProcessStartTicks(CurrentProcessId(), &b));
  EXPECT_EQ(a, b);
  Process p;
  ASSERT_EQ(StartProcess(Shell("exit 0"), &p), ERROR_SUCCESS);
  DWORD id = p.id();
  ASSERT_EQ(p.Wait(kLong), WAIT_OBJECT_0);
  p.Close();
  std::uint64_t t = 0;
  EXPECT_FALSE(ProcessStartTicks(id, &t)) << "an ended process has no start time";
  EXPECT_FALSE(ProcessStartTicks(0, &t));
}

TEST(Process, TerminatingASuspendedProcessReportsTheCode) {
  StartInfo info = Shell("exit 0");
  info.suspended = true;
  Process p;
  ASSERT_EQ(StartProcess(info, &p), ERROR_SUCCESS);
  ASSERT_EQ(p.Terminate(0xFFFFFFFCu), ERROR_SUCCESS);
  ASSERT_EQ(p.Wait(kLong), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_EQ(p.GetExitCode(&code), ERROR_SUCCESS);
  EXPECT_EQ(code, 0xFFFFFFFCu);
  EXPECT_NE(p.Resume(), ERROR_SUCCESS);
}

// A grandchild is no child of ours: this test process becomes a subreaper
// so that the orphan stays a zombie it can read, as a long-lived service
// reads jobs that a helper started.
class NonChild : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  // Starts "read x < fifo; exit 3" behind an intermediate shell; its pid.
  pid_t StartGrandchild(const std::string& fifo) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);  // NOLINT(android-cloexec-pipe): the child's stdout, handed on by StartProcess
    StartInfo info = Shell("sh -c 'read x < \"$0\"; exit 3' \"$0\" & echo $!", {fifo});
    info.std_out = StdHandle::Fd(out[1]);
    Process parent;
    EXPECT_EQ(StartProcess(info, &parent), ERROR_SUCCESS);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    EXPECT_EQ(parent.Wait(kLong), WAIT_OBJECT_0);
    return static_cast<pid_t>(std::stol(line));
  }
};

TEST_F(NonChild, WaitExitCodeAndTerminationByPid) {
  tvtest::TempDir dir;
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  pid_t first = StartGrandchild(fifo);
  pid_t second = StartGrandchild(fifo);

  Process a, b;
  ASSERT_EQ(OpenProcess(static_cast<DWORD>(first), &a), ERROR_SUCCESS);
  ASSERT_EQ(OpenProcess(static_cast<DWORD>(second), &b), ERROR_SUCCESS);
  EXPECT_GE(a.pidfd(), 0);
  EXPECT_EQ(a.Wait(0), WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_EQ(a.GetExitCode(&code), ERROR_SUCCESS);
  EXPECT_EQ(code, STILL_ACTIVE);

  ASSERT_EQ(b.Terminate(0xFFFFFFFBu), ERROR_SUCCESS);
  ASSERT_EQ(b.Wait(kLong), WAIT_OBJECT_0);
  ASSERT_EQ(b.GetExitCode(&code), ERROR_SUCCESS);
  EXPECT_EQ(code, 0xFFFFFFFBu);

  int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // the first one is its only reader now
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "go\n", 3), 3);
  ::close(w);
  ASSERT_EQ(a.Wait(kLong), WAIT_OBJECT_0);
  ASSERT_EQ(a.GetExitCode(&code), ERROR_SUCCESS);
  EXPECT_EQ(code, 3u);
  ProcessTimes t;
  ASSERT_EQ(a.GetTimes(&t), ERROR_SUCCESS);
  EXPECT_GT(t.creation, 0u);
  EXPECT_GE(t.exit, t.creation);

  ::waitpid(first, nullptr, 0);
  ::waitpid(second, nullptr, 0);
  // Collected by its parent: what was learnt stays, read after read.
  for (int i = 0; i < 2; ++i) {
    ProcessTimes again;
    ASSERT_EQ(a.GetTimes(&again), ERROR_SUCCESS);
    EXPECT_EQ(again.creation, t.creation);
    EXPECT_EQ(again.exit, t.exit);
    EXPECT_EQ(again.user + again.kernel, t.user + t.kernel);
    ASSERT_EQ(a.GetExitCode(&code), ERROR_SUCCESS);
    EXPECT_EQ(code, 3u);
  }
  a.Close();
  b.Close();
  Process gone;
  EXPECT_EQ(OpenProcess(static_cast<DWORD>(first), &gone), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OpenProcess(0, &gone), ERROR_INVALID_PARAMETER);
}

TEST(Process, TimesAndMemoryArePlausible) {
  std::uint64_t before = NowFileTime();
  Process p;
  ASSERT_EQ(StartProcess(Shell("i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done"), &p), ERROR_SUCCESS);
  ASSERT_EQ(p.Wait(kLong), WAIT_OBJECT_0);
  std::uint64_t after = NowFileTime();
  ProcessTimes t;
  ASSERT_EQ(p.GetTimes(&t), ERROR_SUCCESS);
  const std::uint64_t kTick = 200000;  // creation times have clock-tick grain (10 ms); allow two
  EXPECT_GE(t.creation + kTick, before);
  EXPECT_LE(t.creation, after);
  EXPECT_GE(t.exit, t.creation);
  EXPECT_LE(t.exit, after);
  EXPECT_GT(t.user + t.kernel, 0u);
  EXPECT_LE(t.user + t.kernel, after - before + kTick);
  ProcessMemory m;
  ASSERT_EQ(p.GetMemory(&m), ERROR_SUCCESS);
  EXPECT_GT(m.peak_working_set, 0u);
  EXPECT_LT(m.peak_working_set, 1ull << 32);
}

// A forked copy of this test that holds a touched block of `bytes` and
// waits until it is killed; it writes one byte to the pipe `ready` once
// the block is resident, which this waits for.
pid_t ForkHolder(std::size_t bytes, const int ready[2]) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (bytes != 0) {
      void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) ::_exit(2);
      std::memset(block, 1, bytes);
    }
    if (::write(ready[1], "r", 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  char c = 0;
  if (pid > 0 && ::read(ready[0], &c, 1) != 1) return -1;
  return pid;
}

// One look at a process gives what the separate queries give (their sizes
// read from the status file): for a handle that read the start time at its
// open and one that reads it with the figures. Once the process was
// collected by its parent, a handle that looked before keeps what it saw.
TEST(Process, OneLookGivesTheFiguresOfTheSeparateQueries) {
  constexpr std::size_t kBlock = 64u << 20;
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t pid = ForkHolder(kBlock, ready);
  ASSERT_GT(pid, 0);
  std::uint64_t ticks = 0;
  ASSERT_TRUE(ProcessStartTicks(static_cast<DWORD>(pid), &ticks));
  for (StartTimeRead how : {StartTimeRead::kNow, StartTimeRead::kAtFirstNeed}) {
    SCOPED_TRACE(how == StartTimeRead::kNow ? "start read at the open" : "start read with the figures");
    Process p;
    ASSERT_EQ(OpenProcess(static_cast<DWORD>(pid), &p, how), ERROR_SUCCESS);
    ProcessTimes one, times;
    ProcessMemory one_memory, memory;
    ASSERT_EQ(p.GetTimesAndMemory(&one, &one_memory), ERROR_SUCCESS);
    ASSERT_EQ(p.GetTimes(&times), ERROR_SUCCESS);
    ASSERT_EQ(p.GetMemory(&memory), ERROR_SUCCESS);
    EXPECT_EQ(p.start_ticks(), ticks);
    EXPECT_EQ(one.creation, times.creation);
    EXPECT_EQ(one.exit, 0u);
    EXPECT_EQ(one.user + one.kernel, times.user + times.kernel);  // it waits: no CPU
    EXPECT_GE(memory.working_set, kBlock);
    EXPECT_EQ(one_memory.working_set, memory.working_set);
    EXPECT_EQ(one_memory.pagefile_usage, memory.pagefile_usage);
    EXPECT_EQ(one_memory.private_bytes, memory.private_bytes);
    ProcessTimes no_memory;
    ASSERT_EQ(p.GetTimesAndMemory(&no_memory, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(no_memory.creation, times.creation);
  }

  Process looked, unasked;
  ASSERT_EQ(OpenProcess(static_cast<DWORD>(pid), &looked, StartTimeRead::kAtFirstNeed), ERROR_SUCCESS);
  ProcessTimes before;
  ProcessMemory seen;
  ASSERT_EQ(looked.GetTimesAndMemory(&before, &seen), ERROR_SUCCESS);
  looked.Close();
  ASSERT_EQ(OpenProcess(static_cast<DWORD>(pid), &looked, StartTimeRead::kAtFirstNeed), ERROR_SUCCESS);
  ASSERT_EQ(looked.GetTimesAndMemory(&before, &seen), ERROR_SUCCESS);
  ASSERT_EQ(OpenProcess(static_cast<DWORD>(pid), &unasked, StartTimeRead::kAtFirstNeed), ERROR_SUCCESS);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  ASSERT_EQ(looked.Wait(kLong), WAIT_OBJECT_0);
  ProcessTimes after;
  ProcessMemory kept;
  ASSERT_EQ(looked.GetTimesAndMemory(&after, &kept), ERROR_SUCCESS);
  EXPECT_EQ(after.creation, before.creation);
  EXPECT_GE(after.exit, after.creation);
  EXPECT_EQ(kept.working_set, seen.working_set);
  EXPECT_EQ(looked.start_ticks(), ticks);
  // The second open shared the first's state: it knows what the first saw.
  EXPECT_EQ(unasked.start_ticks(), ticks);
  ::close(ready[0]);
  ::close(ready[1]);
}

// A process that took over the id of one that ended and was collected is
// never the old handle's: in a pid namespace of its own the test makes a
// new process take the id at once (within the 10 ms grain of a start
// time), and the old handle, whether it read the start at its open or
// never, reads nothing of the new one, while a new open gets the new one.
int IdTakenAgainScenario() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 10;
  if (::mount("proc", "/proc", "proc", 0, nullptr) != 0) return 11;
  constexpr std::size_t kBlock = 32u << 20;
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 12;
  for (StartTimeRead how : {StartTimeRead::kNow, StartTimeRead::kAtFirstNeed}) {
    const int base = how == StartTimeRead::kNow ? 20 : 40;
    const pid_t first = ForkHolder(0, ready);
    if (first <= 0) return base;
    std::uint64_t first_ticks = 0;
    if (!ProcessStartTicks(static_cast<DWORD>(first), &first_ticks)) return base + 1;
    Process old;
    if (OpenProcess(static_cast<DWORD>(first), &old, how) != ERROR_SUCCESS) return base + 2;
    ::kill(first, SIGKILL);
    if (::waitpid(first, nullptr, 0) != first) return base + 3;
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << first - 1;
    }
    const pid_t second = ForkHolder(kBlock, ready);
    if (second != first) return base + 4;  // the id was not taken again
    if (old.Wait(0) != WAIT_OBJECT_0) return base + 5;
    DWORD code = 0;
    if (old.GetExitCode(&code) == ERROR_SUCCESS && code == STILL_ACTIVE) return base + 6;
    ProcessTimes t;
    ProcessMemory m;
    if (old.GetTimesAndMemory(&t, &m) != ERROR_SUCCESS || t.exit == 0) return base + 7;
    if (m.working_set != 0 || m.private_bytes != 0) return base + 8;
    if (old.GetMemory(&m) != ERROR_SUCCESS || m.working_set != 0) return base + 9;
    const std::uint64_t want = how == StartTimeRead::kNow ? first_ticks : 0;
    if (old.start_ticks() != want) return base + 10;
    Process fresh;
    if (OpenProcess(static_cast<DWORD>(second), &fresh, how) != ERROR_SUCCESS) return base + 11;
    if (fresh.GetExitCode(&code) != ERROR_SUCCESS || code != STILL_ACTIVE) return base + 12;
    if (fresh.GetTimesAndMemory(&t, &m) != ERROR_SUCCESS || m.working_set < kBlock) return base + 13;
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
  }
  {
    // A handle whose first look after the id was taken again asks for the
    // figures: it finds its own process ended and reads nothing of the new.
    const pid_t first = ForkHolder(0, ready);
    if (first <= 0) return 60;
    Process old;
    if (OpenProcess(static_cast<DWORD>(first), &old, StartTimeRead::kAtFirstNeed) != ERROR_SUCCESS) return 61;
    ::kill(first, SIGKILL);
    if (::waitpid(first, nullptr, 0) != first) return 62;
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << first - 1;
    }
    const pid_t second = ForkHolder(kBlock, ready);
    if (second != first) return 63;
    ProcessTimes t;
    ProcessMemory m;
    if (old.GetTimesAndMemory(&t, &m) != ERROR_SUCCESS || t.exit == 0) return 64;
    if (m.working_set != 0 || m.private_bytes != 0) return 65;
    if (old.start_ticks() != 0) return 66;
    if (!old.end_seen()) return 67;
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
  }
  return 0;
}

TEST(Process, AnIdTakenAgainIsNeverTheOldHandlesProcess) {
  TV_REQUIRE(::geteuid() == 0) << "needs root (a pid namespace of its own)";
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(90);
    const pid_t init = ::fork();  // the first process of the namespace
    if (init < 0) ::_exit(91);
    if (init == 0) ::_exit(IdTakenAgainScenario());
    int status = 0;
    if (::waitpid(init, &status, 0) != init) ::_exit(92);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 93);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // 2x: a handle that read the start at its open, 4x: one that did not,
  // 6x: one whose first look after the id was taken is for its figures;
  // 9x: the namespace could not be made.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Process, ListingUserAndCommandLine) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  StartInfo info = Shell("read x", {"arg with blank"});
  info.std_in = StdHandle::Fd(in[0]);
  Process p;
  ASSERT_EQ(StartProcess(info, &p), ERROR_SUCCESS);
  auto list = EnumProcesses();
  bool self = false, child = false;
  for (const auto& e : list) {
    if (e.pid == CurrentProcessId()) self = true;
    if (e.pid == p.id()) {
      child = true;
      EXPECT_EQ(e.parent_pid, CurrentProcessId());
    }
  }
  EXPECT_TRUE(self);
  EXPECT_TRUE(child);
  EXPECT_EQ(ProcessCommandLine(p.id()), BuildCommandLine(info.argv));
  EXPECT_EQ(ProcessUserName(p.id()), std::string(::getpwuid(::getuid())->pw_name));
  std::uint32_t uid = 12345;
  ASSERT_TRUE(ProcessRealUid(p.id(), &uid));
  EXPECT_EQ(uid, static_cast<std::uint32_t>(::getuid()));
  DWORD cls = 0;
  ASSERT_EQ(p.GetPriorityClass(&cls), ERROR_SUCCESS);
  ASSERT_EQ(p.SetPriorityClass(IDLE_PRIORITY_CLASS), ERROR_SUCCESS);
  ASSERT_EQ(p.GetPriorityClass(&cls), ERROR_SUCCESS);
  EXPECT_EQ(cls, IDLE_PRIORITY_CLASS);
  ::close(in[1]);
  ASSERT_EQ(p.Wait(kLong), WAIT_OBJECT_0);
  ::close(in[0]);
  DWORD gone = p.id();
  p.Close();
  EXPECT_FALSE(ProcessRealUid(gone, &uid)) << "a collected process has no user";
  EXPECT_FALSE(ProcessRealUid(0, &uid));
}

// A submitter's standard handles pass on only when they are files or pipes.
TEST(Process, DescriptorsOfAnotherProcessAndTheirKinds) {
  tvtest::TempDir dir;
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  StartInfo info = Shell("read x");
  info.std_in = StdHandle::Fd(in[0]);
  info.std_out = StdHandle::File(dir.path() + "/out.txt");
  info.std_err = StdHandle::Null();
  Process p;
  ASSERT_EQ(StartProcess(info, &p), ERROR_SUCCESS);
  struct Case {
    int fd;
    DWORD result;
    DWORD type;
  };
  const Case kCases[] = {
      {0, ERROR_SUCCESS, FILE_TYPE_PIPE},
      {1, ERROR_SUCCESS, FILE_TYPE_DISK},
      {2, ERROR_SUCCESS, FILE_TYPE_CHAR},
      {77, ERROR_INVALID_HANDLE, FILE_TYPE_UNKNOWN},
  };
  for (const auto& c : kCases) {
    int copy = -1;
    ASSERT_EQ(DuplicateProcessFd(p.id(), c.fd, &copy), c.result) << c.fd;
    if (copy >= 0) {
      EXPECT_EQ(GetFileType(copy), c.type) << c.fd;
      EXPECT_EQ(::fcntl(copy, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      ::close(copy);
    }
  }
  int copy = -1;
  EXPECT_EQ(DuplicateProcessFd(0, 0, &copy), ERROR_INVALID_PARAMETER);
  ::close(in[1]);
  ASSERT_EQ(p.Wait(kLong), WAIT_OBJECT_0);
  ::close(in[0]);
}

// The ids and the capability mark as the status file shows them, and the
// owner of the /proc entry: what GetProcessCredentials must give.
ProcessCredentials CredentialsFromStatusFile(pid_t pid) {
  ProcessCredentials c;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line.substr(line.find(':') + 1));
    if (line.rfind("Uid:", 0) == 0) fields >> c.uid[0] >> c.uid[1] >> c.uid[2] >> c.uid[3];
    if (line.rfind("Gid:", 0) == 0) fields >> c.gid[0] >> c.gid[1] >> c.gid[2] >> c.gid[3];
    if (line.rfind("CapPrm:", 0) == 0) {
      std::string hex;
      fields >> hex;
      c.capabilities = std::stoull(hex, nullptr, 16) != 0;
    }
  }
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0) c.proc_owner = st.st_uid;
  return c;
}

// Who a process runs as is what its status file and /proc entry say: for
// a process of this account, one wholly of another account, and one whose
// real and effective users are apart. A process that ended and was
// collected has no credentials.
TEST(Process, CredentialsAreThoseTheStatusFileShows) {
  TV_REQUIRE(::geteuid() == 0 && TestUserPresent()) << "needs root and the user tavouser";
  const passwd* pw = ::getpwnam("tavouser");
  ASSERT_NE(pw, nullptr);
  const uid_t u = pw->pw_uid;
  const gid_t g = pw->pw_gid;
  struct Case {
    const char* name;
    int change;  // 0 none, 1 wholly the account, 2 effective user only
    bool capabilities;
  };
  const Case kCases[] = {
      {"this account", 0, true}, {"wholly another account", 1, false}, {"real and effective users apart", 2, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.change == 1 && (::setgroups(0, nullptr) != 0 || ::setresgid(g, g, g) != 0 || ::setresuid(u, u, u) != 0))
        ::_exit(2);
      if (c.change == 2 && (::setresgid(0, g, 0) != 0 || ::setresuid(0, u, 0) != 0)) ::_exit(3);
      if (::write(ready[1], "r", 1) != 1) ::_exit(4);
      for (;;) ::pause();
    }
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    Process p;
    ASSERT_EQ(OpenProcess(static_cast<DWORD>(pid), &p, StartTimeRead::kAtFirstNeed), ERROR_SUCCESS);
    ProcessCredentials got;
    ASSERT_TRUE(GetProcessCredentials(p, &got));
    const ProcessCredentials want = CredentialsFromStatusFile(pid);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(got.uid[i], want.uid[i]) << i;
      EXPECT_EQ(got.gid[i], want.gid[i]) << i;
    }
    EXPECT_EQ(got.capabilities, want.capabilities);
    EXPECT_EQ(got.capabilities, c.capabilities);
    EXPECT_EQ(got.proc_owner, want.proc_owner);
    if (c.change == 1) {
      EXPECT_EQ(got.proc_owner, u);
    }
    EXPECT_EQ(got.uid[1], c.change == 0 ? 0u : u);
    // The ids alone are the same ids.
    ProcessCredentials ids;
    bool gone = true;
    ASSERT_TRUE(GetProcessIds(p, &ids, &gone));
    EXPECT_FALSE(gone);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(ids.uid[i], want.uid[i]) << i;
      EXPECT_EQ(ids.gid[i], want.gid[i]) << i;
    }
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    EXPECT_FALSE(GetProcessCredentials(p, &got));
    EXPECT_FALSE(GetProcessIds(p, &ids, &gone));
    EXPECT_TRUE(gone) << "a collected process's id may be another's now";
    ::close(ready[0]);
    ::close(ready[1]);
  }
}

// The watch loop's wait: the process and an event in one wait.
TEST(Process, WaitsTogetherWithEvents) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  StartInfo info = Shell("read x");
  info.std_in = StdHandle::Fd(in[0]);
  Process p;
  ASSERT_EQ(StartProcess(info, &p), ERROR_SUCCESS);
  FdWaitable ended(p.pidfd());
  Event notice = CreateEvent(true, false);
  ASSERT_TRUE(notice);
  EXPECT_EQ(WaitForMultipleObjects({&ended, &notice}, false, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(notice.Set());
  EXPECT_EQ(WaitForMultipleObjects({&ended, &notice}, false, kLong), WAIT_OBJECT_0 + 1);
  ASSERT_TRUE(notice.Reset());
  ASSERT_EQ(p.Terminate(0xFFFFFFFFu), ERROR_SUCCESS);
  EXPECT_EQ(WaitForMultipleObjects({&ended, &notice}, false, kLong), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_EQ(p.GetExitCode(&code), ERROR_SUCCESS);
  EXPECT_EQ(code, 0xFFFFFFFFu);
  EXPECT_EQ(WaitForSingleObject(ended, 0), WAIT_OBJECT_0) << "an ended process stays signalled";
  ::close(in[0]);
  ::close(in[1]);
}

}  // namespace
}  // namespace platform
