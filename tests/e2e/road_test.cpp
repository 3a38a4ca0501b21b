// The road of a job on a whole instance, as a user walks it after
// `eval "$(scripts/instance env DIR)"`: tvsubmit submits through libTAVO.so
// over authenticated TCP, the service queues and dispatches the job, the
// job control engine runs it, its notices land in the job log, and tvsubmit
// waits, copies the job's output and ends with the job's exit code. Also:
// a plain user's job, a time limit, an exclusive resource shared by two
// queues, a service killed with SIGKILL and started again under each
// QueueJobControl mode, and tvsubmit's bad input against the real service.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/job_record.h"
#include "tests/e2e/road_support.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

namespace {

using roadtest::Instance;
using roadtest::Outcome;

long long NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until cond holds, looking every 20 ms; false after timeout_ms.
bool WaitFor(const std::function<bool()>& cond, int timeout_ms = 90000) {
  const long long deadline = NowMs() + tvtest::TimeLimitMs(timeout_ms);
  while (!cond()) {
    if (NowMs() > deadline) return false;
    timespec ts{0, 20 * 1000000L};
    ::nanosleep(&ts, nullptr);
  }
  return true;
}

// The names in a folder ("." and ".." left out); none when it is missing.
std::vector<std::string> ListDir(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// One record of the job log as tvlog-list prints it.
struct LogRow {
  long job = 0;
  std::string state;  // named as below (StateKey), from tvlog-list's Japanese word
  std::string queue;
  long exit = 0;
  std::string user;
  std::string rest;  // business name, command, parameters
};

// tvlog-list's state words (UTF-8 here), by the names the tests use.
std::string StateKey(const std::string& word) {
  static const std::map<std::string, std::string> kKeys = {
      {U8(u8"実行中"), "running"},
      {U8(u8"終了"), "finished"},
      {U8(u8"強制終了"), "terminated"},
      {U8(u8"起動ｴﾗｰ"), "start-error"},
      {U8(u8"ｲﾍﾞﾝﾄ待ち"), "event-wait"},
      {U8(u8"一時停止"), "suspended"},
      {U8(u8"ｲﾍﾞﾝﾄ受信"), "event-received"},
      {U8(u8"起動中"), "start-requested"},
      {U8(u8"排他待ち"), "exclusive-wait"},
      {U8(u8"ﾘﾄﾗｲ"), "retry-wait"},
      {U8(u8"停止"), "stopped"},
      {U8(u8"停止中"), "stopping"},
      // An end nobody knows (the job ran while its keeper was killed) is
      // shown as the monitor shows it.
      {"*********", "unknown"},
  };
  auto it = kKeys.find(word);
  return it != kKeys.end() ? it->second : "?" + word;
}

std::vector<LogRow> ParseJobLog(const std::string& listing) {
  std::vector<LogRow> rows;
  std::vector<std::string> lines = Lines(listing);
  for (std::size_t i = 2; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    LogRow r;
    std::string t;
    std::string exit;
    if (!(in >> r.job >> r.state >> r.queue >> exit)) continue;
    r.state = StateKey(r.state);
    r.exit = std::strtol(exit.c_str(), nullptr, 0);  // start errors in hexadecimal
    for (int stamp = 0; stamp < 2; ++stamp) {        // start, end: date and time, or "-"
      in >> t;
      if (t != "-") in >> t;
    }
    in >> r.user;
    std::getline(in, r.rest);
    rows.push_back(r);
  }
  return rows;
}

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = roadtest::EnterPrivateNetwork();
    TV_REQUIRE(why.empty()) << why;
    dir_ = tmp_.path();
    ::chmod(dir_.c_str(), 0755);
    inst_ = std::make_unique<Instance>(dir_);
  }

  void TearDown() override { inst_.reset(); }

  // Makes the instance with these settings and starts it.
  void StartInstance(const std::string& settings) {
    std::string error;
    ASSERT_TRUE(inst_->Create(settings, &error)) << error;
    ASSERT_TRUE(inst_->Start(&error)) << error;
  }

  // This test process talks to the instance through the client library.
  void UseInstanceHere() {
    ::setenv("TAVO_MACHINE_ROOT", inst_->root().c_str(), 1);
    ::setenv("TAVO_INSTALL_DIR", inst_->install().c_str(), 1);
  }

  // An executable shell script in the test's folder.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    tvtest::WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  Outcome Run(const std::vector<std::string>& argv, const std::string& user = "", int timeout_ms = 120000) {
    return inst_->Command(argv, user, timeout_ms, dir_);
  }

  // A job of `queue` that holds its one slot until the test writes "go"
  // into the test's folder, submitted and seen running; its number (0 and
  // a failure of the test when it did not get so far).
  long HoldSlot(const std::string& queue) {
    const std::string blocker =
        Script("block.sh", "touch \"$1/started\"\nwhile [ ! -e \"$1/go\" ]; do sleep 0.05; done\n");
    const long b = SubmitNoWait({"/QUEUE:" + queue, blocker, dir_});
    if (b <= 0) {
      ADD_FAILURE() << "the slot's job was not submitted";
      return 0;
    }
    if (!WaitFor([&] { return Exists(dir_ + "/started"); })) {
      ADD_FAILURE() << "the slot's job never ran";
      return 0;
    }
    return b;
  }

  // tvsubmit /NOWAIT /VERBOSE ...: the job number it printed, 0 on failure.
  long SubmitNoWait(std::vector<std::string> args) {
    args.insert(args.begin(), {"tvsubmit", "/NOWAIT", "/VERBOSE"});
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 0) << o.output;
    return o.status == 0 ? std::atol(o.output.c_str()) : 0;
  }

  std::vector<LogRow> JobLog() {
    Outcome o = Run({"tvlog-list"});
    EXPECT_EQ(o.status, 0) << o.output;
    return ParseJobLog(o.output);
  }

  static const LogRow* Find(const std::vector<LogRow>&& rows, long job) = delete;
  static const LogRow* Find(const std::vector<LogRow>& rows, long job) {
    for (const auto& r : rows)
      if (r.job == job) return &r;
    return nullptr;
  }

  std::string QueueFile(const std::string& queue, long job) const {
    char name[32];
    std::snprintf(name, sizeof name, "JOB%10ld", job);
    return inst_->QueueDir() + "/" + queue + "/" + name;
  }

  tvtest::TempDir tmp_;
  std::string dir_;
  std::unique_ptr<Instance> inst_;
};

TEST_F(RoadTest, SubmittedJobPrintsThroughTvsubmitEndsWithItsCodeAndLandsInTheJobLog) {
  StartInstance("");
  const std::string job = Script("print3.sh", "echo 'road line 1'\necho 'road line 2'\nexit 3\n");
  const std::string code = dir_ + "/code.txt";
  // Found on PATH as after eval "$(scripts/instance env DIR)".
  Outcome o = Run({"tvsubmit", "/VERBOSE", "/CODE:" + code, job});
  ASSERT_FALSE(o.timed_out);
  EXPECT_EQ(o.status, 3) << o.output;
  // The job number first (/VERBOSE), then the job's own output unchanged.
  std::size_t eol = o.output.find('\n');
  ASSERT_NE(eol, std::string::npos) << o.output;
  const long job_no = std::atol(o.output.substr(0, eol).c_str());
  EXPECT_GT(job_no, 0);
  EXPECT_EQ(o.output.substr(0, eol), std::to_string(job_no)) << "the job number's line ends with LF alone";
  EXPECT_EQ(o.output.substr(eol + 1), "road line 1\nroad line 2\n");
  EXPECT_EQ(tvtest::ReadFile(code), "3\r\n");

  // A later batch step passes the code on and the file goes.
  Outcome e = Run({"tvexitcode", code});
  EXPECT_EQ(e.status, 3) << e.output;
  EXPECT_FALSE(Exists(code));

  std::vector<LogRow> rows = JobLog();
  const LogRow* r = Find(rows, job_no);
  ASSERT_NE(r, nullptr) << "job " << job_no << " not in the job log";
  EXPECT_EQ(r->state, "finished");
  EXPECT_EQ(r->exit, 3);
  EXPECT_EQ(r->queue, roadtest::ComputerName());
  EXPECT_NE(r->rest.find(job), std::string::npos) << r->rest;

  // The service's entries of the run (its start among them) read as text.
  Outcome ev = Run({"tvp-eventlog", "list", "Application", "-n", "1000", "--oldest-first"});
  EXPECT_EQ(ev.status, 0) << ev.output;
  EXPECT_NE(ev.output.find("id=0x600004B3"), std::string::npos) << ev.output;
  EXPECT_EQ(ev.output.find("has no message text"), std::string::npos) << ev.output;
}

TEST_F(RoadTest, JobRunsAsThePlainUserWhoSubmittedIt) {
  passwd* pw = ::getpwnam("tavouser");
  TV_REQUIRE(pw != nullptr) << "no user tavouser (scripts/daemons start-test-deps makes it)";
  StartInstance(roadtest::RightsSetting("tavouser", {roadtest::ComputerName()}));
  const std::string job = Script("who.sh", "id -un\npwd\n");
  Outcome o = Run({"tvsubmit", "/VERBOSE", job}, "tavouser");
  ASSERT_FALSE(o.timed_out);
  ASSERT_EQ(o.status, 0) << o.output;
  std::vector<std::string> lines = Lines(o.output);
  ASSERT_EQ(lines.size(), 3u) << o.output;
  EXPECT_EQ(lines[1], "tavouser");
  EXPECT_EQ(lines[2], dir_);  // the submitter's folder is the job's
  const std::vector<LogRow> rows = JobLog();
  const LogRow* r = Find(rows, std::atol(lines[0].c_str()));
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(strcasecmp(r->user.c_str(), "tavouser") == 0) << r->user;
}

// A plain user's job whose output is inherited from the job around it
// (_TAVO_STDOUT_WATCH with 0x10): the engine saves the output as the
// service account, and tvsubmit gets it through the server, which checks
// who asks; it is printed once and the saved file is gone afterwards. (An
// output watched with /OUTPUT is kept for the monitor instead.)
TEST_F(RoadTest, APlainUsersSavedOutputReachesTvsubmitThroughTheServer) {
  passwd* pw = ::getpwnam("tavouser");
  TV_REQUIRE(pw != nullptr) << "no user tavouser (scripts/daemons start-test-deps makes it)";
  StartInstance(roadtest::RightsSetting("tavouser", {roadtest::ComputerName()}));
  const std::string job = Script("said.sh", "echo saved-line-1\necho saved-line-2\n");
  Outcome o =
      Run({"/usr/bin/env", "_TAVO_STDOUT_WATCH=11", inst_->install() + "/tvsubmit", "/VERBOSE", job}, "tavouser");
  ASSERT_FALSE(o.timed_out);
  ASSERT_EQ(o.status, 0) << o.output;
  std::vector<std::string> lines = Lines(o.output);
  ASSERT_GE(lines.size(), 3u) << o.output;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "saved-line-1"), 1) << o.output;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "saved-line-2"), 1) << o.output;
  // No saved output file of the job is left behind.
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.tmp", std::atol(lines[0].c_str()));
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(inst_->dir(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    EXPECT_NE(strcasecmp(it->path().filename().c_str(), name), 0) << it->path();
}

TEST_F(RoadTest, JobOverItsTimeLimitIsEndedAndTvsubmitReportsIt) {
  StartInstance("");
  // The job itself becomes the sleeper and leaves its process id behind.
  const std::string job = Script("long.sh", "echo $$ > \"$0.pid\"\necho started\nexec sleep 601\n");
  const long long t0 = NowMs();
  Outcome o = Run({"tvsubmit", "/VERBOSE", "/LIMIT:1", job}, "", 300000);
  const long long took = NowMs() - t0;
  ASSERT_FALSE(o.timed_out) << "the job outlived its limit of one minute";
  EXPECT_GE(took, 55000);
  std::vector<std::string> lines = Lines(o.output);
  ASSERT_GE(lines.size(), 2u) << o.output;
  EXPECT_EQ(lines[1], "started");
  const std::vector<LogRow> rows = JobLog();
  const LogRow* r = Find(rows, std::atol(lines[0].c_str()));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->state, "terminated");
  EXPECT_NE(r->exit, 0);
  // tvsubmit ends with the low byte of the job's code, as the log has it.
  int low = static_cast<int>(static_cast<unsigned long>(r->exit) & 0xFF);
  EXPECT_EQ(o.status, low == 0 ? 255 : low);
  const pid_t pid = static_cast<pid_t>(std::atol(tvtest::ReadFile(job + ".pid").c_str()));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitFor([&] { return !roadtest::ProcessAlive(pid); }, 30000))
      << "the job's process " << pid << " still runs";
}

TEST_F(RoadTest, TwoQueuesSharingAnExclusiveResourceNeverRunTwoJobsAtOnce) {
  StartInstance(roadtest::QueueSettings({{"QA", 1, 1}, {"QB", 1, 2}}));
  UseInstanceHere();
  // Each job holds a folder while it runs; a second holder records an overlap.
  const std::string job = Script("excl.sh",
                                 "if ! mkdir \"$1/held\" 2>/dev/null; then echo \"$2\" >> \"$1/overlaps\"; fi\n"
                                 "echo \"$2\" >> \"$1/ran\"\nsleep 0.3\nrmdir \"$1/held\" 2>/dev/null\nexit 0\n");
  std::vector<TAVO_DWORD> jobs;
  for (int i = 0; i < 6; ++i) {
    THROWINFOEX info;
    std::memset(&info, 0, sizeof info);
    info.dwSize = sizeof info;
    info.dwPriority = 2;
    std::snprintf(info.szQueueName, sizeof info.szQueueName, "%s", i % 2 ? "QB" : "QA");
    std::snprintf(info.szCommand, sizeof info.szCommand, "%s", job.c_str());
    std::snprintf(info.szParameters, sizeof info.szParameters, "%s j%d", dir_.c_str(), i);
    std::snprintf(info.szWorkFolder, sizeof info.szWorkFolder, "%s/", dir_.c_str());
    // An exclusive job holds its business name while it runs and waits
    // while a job of a name on its list runs: all six are "RES1".
    std::snprintf(info.szJobName, sizeof info.szJobName, "RES1");
    info.dwExclusive = 1;
    info.dwExclusiveCount = 1;
    std::snprintf(info.szExclusive[0], sizeof info.szExclusive[0], "RES1");
    TAVO_DWORD no = 0;
    ASSERT_EQ(TavoThrowJobEx(nullptr, &info, &no), 0u) << "job " << i;
    jobs.push_back(no);
  }
  for (TAVO_DWORD no : jobs) {
    JOBINFO ji;
    TAVO_DWORD rc;
    do {
      std::memset(&ji, 0, sizeof ji);
      ji.dwSize = sizeof ji;
      rc = TavoWaitJobExit(nullptr, static_cast<TAVO_LONG>(no), &ji, 60000);
    } while (rc == 0x6000000Cu);
    ASSERT_EQ(rc, 0u) << "job " << no;
    EXPECT_EQ(ji.lExitCode, 0) << "job " << no;
  }
  EXPECT_EQ(Lines(tvtest::ReadFile(dir_ + "/ran")).size(), 6u);
  EXPECT_FALSE(Exists(dir_ + "/overlaps")) << "overlapping: " << tvtest::ReadFile(dir_ + "/overlaps") << "\njob log:\n"
                                           << Run({"tvlog-list"}).output;
}

// A program that is not there: the job ends with a start error, and the
// command says so on standard error and ends with the error's low byte,
// its /CODE: file holding the whole code.
TEST_F(RoadTest, AJobThatCannotStartIsReportedByTvsubmit) {
  StartInstance("");
  const std::string code = dir_ + "/code.txt";
  Outcome o = Run({"/bin/sh", "-c", "tvsubmit /VERBOSE /CODE:" + code + " /nonexistent/prog 2>" + dir_ + "/err.txt"});
  ASSERT_FALSE(o.timed_out);
  EXPECT_EQ(o.status, 1) << o.output;
  // It says why, and where the command was looked for: the submitter's
  // folder, the job's working folder on the default queue.
  EXPECT_EQ(tvtest::ReadFile(dir_ + "/err.txt"),
            U8(u8"ジョブが起動できませんでした。コマンドが見つかりません。(エラーコード:20100001)\n") +
                U8(u8"コマンド[/nonexistent/prog]は、作業フォルダ[") + dir_ + U8(u8"]から探しました。\n"));
  EXPECT_EQ(tvtest::ReadFile(code), "20100001\r\n");
  // Standard output holds only the job number.
  const long job_no = std::atol(o.output.c_str());
  EXPECT_EQ(o.output, std::to_string(job_no) + "\n");
  const LogRow* r = nullptr;
  std::vector<LogRow> rows = JobLog();
  r = Find(rows, job_no);
  ASSERT_NE(r, nullptr) << "job " << job_no << " not in the job log";
  EXPECT_EQ(r->state, "start-error");
  EXPECT_EQ(r->exit, 0x20100001);
}

// A program the system cannot run (its interpreter missing, a text named
// .exe, another machine's executable) ends in the start error, through the
// job daemon (the default) as when started directly: tvsubmit ends with the
// error's low byte, and the job log has the start error, never a run that
// ended with 255.
struct NotRunnableStart {
  const char* name;
  unsigned use_of_dm;
};
void PrintTo(const NotRunnableStart& c, std::ostream* os) { *os << c.name; }
class RoadNotRunnableTest : public RoadTest, public ::testing::WithParamInterface<NotRunnableStart> {};

TEST_P(RoadNotRunnableTest, AProgramTheSystemCannotRunEndsInTheStartError) {
  // One failed try, no pause: the queue's execution-retry settings.
  StartInstance(roadtest::InitInfoSetting("UseOfDMOnCUI", GetParam().use_of_dm) +
                roadtest::QueueSettings({{"XQ", 1, 1}}) +
                "\"ExecErrorRetryCount\" REG_DWORD 1\n\"ExecErrorRetryInterval\" REG_DWORD 0\n");
  std::string foreign(64, '\0');
  const char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(foreign.data(), ident, sizeof ident);
  foreign[16] = 2;
#if defined(__aarch64__)
  foreign[18] = 62;
#else
  foreign[18] = static_cast<char>(183);
#endif
  foreign[20] = 1;
  foreign[52] = 64;
  const std::pair<const char*, std::string> kPrograms[] = {
      {"nointerp.sh", "#!/nonexistent/interpreter\nexit 0\n"},
      {"text.exe", "this is not a program\r\n"},
      {"foreign", foreign},
  };
  for (const auto& [name, content] : kPrograms) {
    SCOPED_TRACE(name);
    const std::string program = dir_ + "/" + name;
    tvtest::WriteFile(program, content);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    const std::string code = dir_ + "/" + name + ".code";
    Outcome o = Run({"/bin/sh", "-c", "tvsubmit /VERBOSE /QUEUE:XQ /CODE:" + code + " " + program + " 2>/dev/null"});
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.status, 3) << o.output;
    EXPECT_EQ(tvtest::ReadFile(code), "20100003\r\n");
    const long job_no = std::atol(o.output.c_str());
    std::vector<LogRow> rows = JobLog();
    const LogRow* r = Find(rows, job_no);
    ASSERT_NE(r, nullptr) << "job " << job_no << " not in the job log";
    EXPECT_EQ(r->state, "start-error");
    EXPECT_EQ(r->exit, 0x20100003);
  }
}

INSTANTIATE_TEST_SUITE_P(StartPath, RoadNotRunnableTest,
                         ::testing::Values(NotRunnableStart{"Direct", 0}, NotRunnableStart{"JobDaemon", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// tvqueue QUEUE close stops the queue from starting jobs but not from
// taking them: a waiting tvsubmit says its job is queued on a closed queue,
// and the job runs once the queue is opened again.
TEST_F(RoadTest, AJobOnAClosedQueueWaitsAndTvsubmitSaysSo) {
  StartInstance("");
  const std::string queue = roadtest::ComputerName();
  Outcome q = Run({"tvqueue", queue, "close"});
  ASSERT_EQ(q.status, 0) << q.output;
  ASSERT_NE(q.output.find(U8(u8"　状態：閉\n")), std::string::npos) << q.output;
  const std::string job = Script("closed.sh", "touch \"$0.ran\"\necho ran\nexit 5\n");
  const std::string err = dir_ + "/err.txt";
  Outcome o;
  std::thread submit([&] { o = Run({"/bin/sh", "-c", "tvsubmit " + job + " 2>" + err}); });
  const std::string said_prefix = U8(u8"ジョブ(ジョブ番号:");
  const std::string said_rest =
      U8(u8")は閉状態のジョブキュー[") + queue + U8(u8"]に投入されています。キューが開かれるまで実行されません。\n");
  const bool said = WaitFor([&] { return tvtest::ReadFile(err).find(said_rest) != std::string::npos; });
  // Nothing ran while the queue was closed.
  EXPECT_FALSE(Exists(job + ".ran"));
  Outcome open = Run({"tvqueue", queue, "open"});
  EXPECT_EQ(open.status, 0) << open.output;
  submit.join();
  ASSERT_TRUE(said) << tvtest::ReadFile(err);
  EXPECT_EQ(o.status, 5) << o.output;
  EXPECT_EQ(o.output, "ran\n");
  const std::string text = tvtest::ReadFile(err);
  EXPECT_EQ(text.rfind(said_prefix, 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(said_rest)) << text;
}

// After `eval "$(scripts/instance env DIR)"` the commands are found by name
// and work against the instance.
TEST_F(RoadTest, CommandsRunByNameFromTheInstanceEnvironment) {
  StartInstance("");
  tvtest::WriteFile(dir_ + "/vb.txt", "  -3\n");
  struct Case {
    std::vector<std::string> argv;
    int status;
  };
  const Case kCases[] = {
      {{"tvtaskexit", "0x1F"}, 31},
      {{"tvvbexit", dir_ + "/vb.txt"}, 253},  // -3 as an exit status
      {{"tvsleep", "0"}, 0},
      {{"tvwaituntil", "/?"}, 0},
      {{"tvsubmit", "/NOWAIT", "/bin/true"}, 0},
      {{"tvsubmit", "/bin/sh", "-c", "exit 7"}, 7},
  };
  for (const Case& c : kCases) {
    Outcome o = Run(c.argv);
    EXPECT_EQ(o.status, c.status) << c.argv[0] << " " << c.argv[1] << ": " << o.output;
  }
}

// ---- scripts/instance itself ----------------------------------------------

// What the services write of everybody's work (the relay's trace of event
// names and senders, the schedule data files with every user's commands,
// the daemons' output) is closed to plain users: a plain user who tries to
// read each of them is refused, an administrator (group tavoadm) reads it.
TEST_F(RoadTest, ServiceDataIsClosedToPlainUsers) {
  TV_REQUIRE(::getpwnam("tavouser") != nullptr && ::getpwnam("tavoadmin") != nullptr)
      << "no users tavouser and tavoadmin";
  StartInstance("");
  Outcome o = Run({"tvsubmit", Script("ran.sh", "echo done\n")});
  EXPECT_EQ(o.status, 0) << o.output;
  const std::string install = inst_->install();
  const std::string log = inst_->dir() + "/log";
  const char* kFiles[] = {"TAVOEVT.LOG", "SCHEDULE/TVSSSCH.DAT", "SCHEDULE/TVSSCAL.DAT", "SCHEDULE/TVSSEVT.DAT"};
  std::vector<std::string> paths;
  for (const char* f : kFiles) paths.push_back(install + "/" + f);
  for (const char* f : {"hostd.log", "tvopsvc.log"}) paths.push_back(log + "/" + f);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u) << "the daemons' output folder is open to every user";
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // The schedule service writes its data files once its plug-ins run,
    // which may be after it reported running.
    ASSERT_TRUE(WaitFor([&] { return ::stat(path.c_str(), &st) == 0; }, 60000)) << "the service wrote no such file";
    if (path.rfind(install, 0) == 0) {
      EXPECT_EQ(st.st_mode & 0004, 0u) << "readable by every user";
    }
    Outcome r = Run({"/bin/cat", path}, "tavouser");
    EXPECT_NE(r.status, 0) << "a plain user read it:\n" << r.output;
    Outcome a = Run({"/bin/cat", path}, "tavoadmin");
    EXPECT_EQ(a.status, 0) << "an administrator could not read it:\n" << a.output;
  }
}

// The installation folder holds the suite's programs and libraries; the
// tests, benchmarks and test helpers of the build stay in the build folder.
TEST_F(RoadTest, InstanceHoldsOnlyTheSuitesPrograms) {
  std::string error;
  ASSERT_TRUE(inst_->Create("", &error)) << error;
  const char* bin = std::getenv("TAVO_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  std::set<std::string> installed;
  for (const auto& e : std::filesystem::directory_iterator(inst_->install())) {
    if (e.is_regular_file()) installed.insert(e.path().filename().string());
  }
  for (const char* name : {"hostd", "tvjobdaemon", "tvopsvc", "tvsubmit", "tvp-reg", "libTAVO.so", "libtvrunner.so"}) {
    EXPECT_TRUE(installed.count(name)) << name << " is missing";
  }
  for (const std::string& name : installed) {
    const bool helper = name.rfind("bench_", 0) == 0 || name.find("_bench") != std::string::npos ||
                        (name.size() > 5 && name.compare(name.size() - 5, 5, "_test") == 0) ||
                        name == "tvrunner_testhost" || name == "tvscm_test_service" || name == "tvnetns_peer";
    EXPECT_FALSE(helper) << name << " was installed";
  }
  // The helpers are built; they just do not go into an installation.
  EXPECT_TRUE(Exists(std::string(bin) + "/tvnetns_peer"));
}

// An installation made by copying keeps no program of another build: one
// whose time differs from the build's, newer as well as older, is
// replaced (programs of two builds may not speak the same handshake).
TEST_F(RoadTest, ACopiedInstallationTakesTheBuildsProgramOverAnotherBuildsNewerOne) {
  std::string error;
  ASSERT_TRUE(inst_->Create("", &error)) << error;
  const char* bin = std::getenv("TAVO_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string built = std::string(bin) + "/tvsubmit";
  const std::string installed = inst_->install() + "/tvsubmit";
  ASSERT_EQ(::unlink(installed.c_str()), 0);
  tvtest::WriteFile(installed, "#!/bin/sh\nexit 7\n");
  ::chmod(installed.c_str(), 0755);
  timespec later[2] = {{::time(nullptr) + 86400, 0}, {::time(nullptr) + 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, installed.c_str(), later, 0), 0);

  std::string out;
  ASSERT_EQ(inst_->Script("create", &out, /*link=*/false), 0) << out;
  EXPECT_TRUE(tvtest::ReadFile(installed) == tvtest::ReadFile(built))
      << "the other build's newer tvsubmit stayed in the installation";
}

// A daemon that ends at once is reported as such, with its log, and start
// fails; it is not announced as started.
TEST_F(RoadTest, InstanceStartReportsADaemonThatEndsAtOnce) {
  std::string error;
  ASSERT_TRUE(inst_->Create("", &error)) << error;
  tvtest::WriteFile(inst_->root() + "/registry.db", std::string(4096, '\x5A'));
  EXPECT_FALSE(inst_->Start(&error));
  // The damaged registry already refuses the service's registration.
  EXPECT_NE(error.find("tvopsvc did not start"), std::string::npos) << error;
  EXPECT_NE(error.find(inst_->dir() + "/log/tvopsvc.log"), std::string::npos) << error;
  EXPECT_EQ(error.find("started tvopsvc"), std::string::npos) << error;
  EXPECT_EQ(inst_->ServicePid(), 0);
  inst_->Stop();
}

// hostd killed with SIGKILL: the services it ran stop as at a shutdown and
// end with it, and the instance starts again (waiting for one that is still
// stopping) and stops with nothing left running.
TEST_F(RoadTest, ServicesEndWithAKilledHostdAndTheInstanceStartsAndStopsAgain) {
  StartInstance("");
  UseInstanceHere();
  const std::string program = inst_->install() + "/tvopsvc";
  const std::string quick = Script("quick.sh", "echo \"$2\" >> \"$1/ran\"\n");
  std::string error;

  const pid_t first = inst_->ServicePid();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(inst_->KillDaemon("hostd", &error)) << error;
  EXPECT_TRUE(WaitFor([&] { return !roadtest::ProcessAlive(first); }, 60000))
      << "the service runs on without its manager";

  // Killed again, and started again at once while the service may still be
  // stopping: one service runs afterwards, and it takes jobs.
  ASSERT_TRUE(inst_->Start(&error)) << error;
  const pid_t second = inst_->ServicePid();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  ASSERT_TRUE(inst_->KillDaemon("hostd", &error)) << error;
  ASSERT_TRUE(inst_->Start(&error)) << error;
  EXPECT_FALSE(roadtest::ProcessAlive(second)) << "the old service was not waited for";
  EXPECT_EQ(roadtest::ProcessesWith(program).size(), 1u) << "not exactly one service runs";
  ASSERT_EQ(Run({"tvsubmit", "/QUEUE:" + roadtest::ComputerName(), quick, dir_, "after"}).status, 0);
  EXPECT_EQ(tvtest::ReadFile(dir_ + "/ran"), "after\n");

  // Killed once more and stopped at once: nothing of the instance is left.
  const pid_t third = inst_->ServicePid();
  ASSERT_TRUE(inst_->KillDaemon("hostd", &error)) << error;
  inst_->Stop();
  EXPECT_FALSE(roadtest::ProcessAlive(third)) << "stop left the service running";
  EXPECT_TRUE(roadtest::ProcessesWith(inst_->install() + "/").empty());
}

// A stop whose pid files are gone (deleted by hand, or never written by a
// start that failed part way) still ends every daemon of the instance,
// hostd and the job daemon included: scripts/instance stop itself, before
// the test's own clean-up looks.
TEST_F(RoadTest, AStopEndsTheDaemonsWhosePidFilesAreLost) {
  StartInstance("");
  const std::string program_folder = inst_->install() + "/";
  ASSERT_GE(roadtest::ProgramsOf(program_folder).size(), 3u) << "the daemons do not run";
  struct Case {
    const char* lost;  // the pid files removed before the stop
    std::vector<std::string> files;
  };
  const Case kCases[] = {
      {"hostd's and the job daemon's", {"hostd", "tvjobdaemon"}},
      {"every daemon's", {"hostd", "tvjobdaemon", "tvopsvc", "tvplansvc", "tvevsvc"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.lost);
    std::string error;
    if (roadtest::ProgramsOf(program_folder).empty()) {
      ASSERT_TRUE(inst_->Start(&error)) << error;
    }
    for (const std::string& f : c.files) ::unlink((inst_->root() + "/run/" + f + ".pid").c_str());
    std::string out;
    EXPECT_EQ(inst_->Script("stop", &out), 0) << out;
    EXPECT_TRUE(roadtest::ProgramsOf(program_folder).empty()) << "still running after the stop:\n" << out;
    // Whatever the script left is ended before the next round.
    inst_->Stop();
  }
  // Started again afterwards, the instance runs as before.
  std::string error;
  ASSERT_TRUE(inst_->Start(&error)) << error;
  EXPECT_GT(inst_->ServicePid(), 0);
}

// hostd collects a service the moment it ends, so by the time a stop has
// had the service stopped its pid may be another program's. A process that
// takes the pid then (the kernel's next pid set to it) gets no signal of
// the stop: it blocks SIGTERM, so a TERM shows as pending and a KILL as
// its end.
TEST_F(RoadTest, AStopNeverSignalsTheProcessThatTookAStoppedServicesPid) {
  TV_REQUIRE(::access("/proc/sys/kernel/ns_last_pid", W_OK) == 0) << "needs root (the kernel's next pid)";
  StartInstance("");
  // Another process of the machine may take the freed pid before the taker
  // does; the round then goes again, on the instance started again.
  constexpr int kRounds = 5;
  pid_t s = 0;
  for (int round = 0; round < kRounds && s == 0; ++round) {
    std::string error;
    if (round > 0) {
      ASSERT_TRUE(inst_->Start(&error)) << error;
    }
    const pid_t service = inst_->ServicePid();
    ASSERT_GT(service, 0);
    std::atomic<pid_t> sentinel{0};
    std::atomic<bool> stopped{false};
    std::thread taker([&] {
      while (!stopped && ::access(("/proc/" + std::to_string(service)).c_str(), F_OK) == 0) ::usleep(1000);
      // Tried while the pid is free.
      for (int tries = 0; tries < 200 && !stopped; ++tries) {
        if (FILE* f = std::fopen("/proc/sys/kernel/ns_last_pid", "we")) {
          std::fprintf(f, "%d", service - 1);
          std::fclose(f);
        }
        pid_t child = ::fork();
        if (child == 0) {
          sigset_t term;
          sigemptyset(&term);
          sigaddset(&term, SIGTERM);
          ::sigprocmask(SIG_BLOCK, &term, nullptr);
          for (;;) ::pause();
        }
        if (child == service) {
          sentinel = child;
          return;
        }
        if (child > 0) {
          ::kill(child, SIGKILL);
          ::waitpid(child, nullptr, 0);
        }
        if (::access(("/proc/" + std::to_string(service)).c_str(), F_OK) == 0) return;
      }
    });
    inst_->Stop();
    stopped = true;
    taker.join();
    s = sentinel;
  }
  if (s == 0) GTEST_SKIP() << "other processes took the service's freed pid first in " << kRounds << " rounds";
  std::string status = tvtest::ReadFile("/proc/" + std::to_string(s) + "/status");
  int st = 0;
  const bool ended = ::waitpid(s, &st, WNOHANG) == s;
  if (!ended) {
    ::kill(s, SIGKILL);
    ::waitpid(s, nullptr, 0);
  }
  EXPECT_FALSE(ended) << "the stop killed the process holding the service's old pid";
  // SigPnd/ShdPnd: signals pending; SIGTERM is bit 15 (0x4000).
  for (const char* field : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
    std::size_t at = status.find(field);
    ASSERT_NE(at, std::string::npos) << status;
    unsigned long long pending = std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16);
    EXPECT_EQ(pending & (1ull << (SIGTERM - 1)), 0u) << "the stop sent SIGTERM to the process holding the pid";
  }
}

// ---- the service killed with SIGKILL and started again -----------------

enum class Comeback { kWaiting, kHeld, kDeleted };

struct RestartCase {
  const char* name;
  unsigned queue_job_control;
  Comeback submitted_jobs;  // what becomes of jobs submitted on demand
};

const RestartCase kRestartCases[] = {
    {"HoldAll", 0, Comeback::kHeld},
    {"StartAll", 1, Comeback::kWaiting},
    {"StartScheduledHoldOthers", 2, Comeback::kHeld},
    {"StartScheduledDeleteOthers", 3, Comeback::kDeleted},
    {"DeleteAll", 4, Comeback::kDeleted},
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class RestartTest : public RoadTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartTest, QueuedJobsComeBackAsTheModeSaysWithoutLossOrDuplicateNumbers) {
  const RestartCase& c = GetParam();
  StartInstance(roadtest::InitInfoSetting("QueueJobControl", c.queue_job_control) +
                roadtest::QueueSettings({{"RQ", 1, 1}}));
  UseInstanceHere();
  const std::string blocker = Script("block.sh",
                                     "touch \"$1/started\"\nwhile [ ! -e \"$1/go\" ]; do sleep 0.05; done\n"
                                     "echo \"$2\" >> \"$1/ran\"\n");
  const std::string quick = Script("quick.sh", "echo \"$2\" >> \"$1/ran\"\n");

  // One job runs and holds the queue of multiplicity 1; four wait behind it.
  const long b = SubmitNoWait({"/QUEUE:RQ", blocker, dir_, "blocker"});
  ASSERT_GT(b, 0);
  ASSERT_TRUE(WaitFor([&] { return Exists(dir_ + "/started"); })) << "the first job never ran";
  std::vector<long> queued;
  for (int i = 1; i <= 4; ++i) {
    long n = SubmitNoWait({"/QUEUE:RQ", quick, dir_, "q" + std::to_string(i)});
    ASSERT_GT(n, 0);
    queued.push_back(n);
    EXPECT_TRUE(Exists(QueueFile("RQ", n))) << "job " << n << " has no queue file";
  }
  std::set<long> old_numbers(queued.begin(), queued.end());
  old_numbers.insert(b);

  std::string error;
  ASSERT_TRUE(inst_->KillService(&error)) << error;
  tvtest::WriteFile(dir_ + "/go", "");  // the first job may end now, wherever it runs
  ASSERT_TRUE(inst_->Start(&error)) << error;

  auto ran = [&] { return Lines(tvtest::ReadFile(dir_ + "/ran")); };
  auto ran_count = [&](const std::string& name) {
    std::vector<std::string> r = ran();
    return std::count(r.begin(), r.end(), name);
  };
  auto all_queued_ran = [&] {
    for (int i = 1; i <= 4; ++i)
      if (ran_count("q" + std::to_string(i)) == 0) return false;
    return true;
  };

  switch (c.submitted_jobs) {
    case Comeback::kWaiting:
      ASSERT_TRUE(WaitFor(all_queued_ran)) << "queued jobs lost; ran: " << tvtest::ReadFile(dir_ + "/ran");
      break;
    case Comeback::kHeld:
      // Held under their old numbers, files kept.
      for (long n : queued) EXPECT_TRUE(Exists(QueueFile("RQ", n))) << "held job " << n << " lost";
      break;
    case Comeback::kDeleted:
      EXPECT_TRUE(WaitFor([&] {
        for (long n : queued)
          if (Exists(QueueFile("RQ", n))) return false;
        return true;
      })) << "queue files of deleted jobs stay";
      {
        // Each deleted job ends in the job log under its own number.
        std::vector<LogRow> rows = JobLog();
        for (long n : queued) {
          const LogRow* r = Find(rows, n);
          ASSERT_NE(r, nullptr) << "deleted job " << n << " left no job-log record";
          EXPECT_EQ(r->state, "terminated") << "job " << n;
          EXPECT_EQ(r->exit, -1) << "job " << n;
        }
      }
      break;
  }

  // A job submitted now queues behind whatever came back waiting and gets a
  // number above every number the service gave out before.
  const std::string code = dir_ + "/probe.txt";
  Outcome probe = Run({"tvsubmit", "/VERBOSE", "/QUEUE:RQ", quick, dir_, "probe"});
  ASSERT_EQ(probe.status, 0) << probe.output;
  const long probe_no = std::atol(probe.output.c_str());
  EXPECT_GT(probe_no, *old_numbers.rbegin());
  if (c.submitted_jobs != Comeback::kWaiting) {
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(ran_count("q" + std::to_string(i)), 0) << "q" << i;
  }
  if (c.submitted_jobs == Comeback::kHeld) {
    for (long n : queued) EXPECT_EQ(TavoControlJob(nullptr, 5, static_cast<TAVO_LONG>(n)), 0u) << "release " << n;
    ASSERT_TRUE(WaitFor(all_queued_ran)) << "released jobs did not run; ran: " << tvtest::ReadFile(dir_ + "/ran");
  }
  if (c.submitted_jobs != Comeback::kDeleted) {
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(ran_count("q" + std::to_string(i)), 1) << "q" << i;
  }

  // The jobs that ran after the restart ran under new numbers (their end
  // reaches the job log just after their output), and no number is in the
  // job log twice.
  auto finished_queued = [&](std::vector<LogRow>* rows) {
    *rows = JobLog();
    std::map<std::string, long> numbers;  // q1..q4 -> job number
    for (const auto& r : *rows) {
      for (int i = 1; i <= 4; ++i) {
        std::string tag = " q" + std::to_string(i);
        if (r.state == "finished" && r.rest.size() >= tag.size() &&
            r.rest.compare(r.rest.size() - tag.size(), tag.size(), tag) == 0)
          numbers[tag] = r.job;
      }
    }
    return numbers;
  };
  std::vector<LogRow> rows;
  if (c.submitted_jobs != Comeback::kDeleted) {
    std::map<std::string, long> numbers;
    EXPECT_TRUE(WaitFor([&] { return (numbers = finished_queued(&rows)).size() == 4; })) << "job log:\n"
                                                                                         << Run({"tvlog-list"}).output;
    for (const auto& [tag, no] : numbers)
      EXPECT_EQ(old_numbers.count(no), 0u) << tag << " ran under its old number " << no;
  } else {
    finished_queued(&rows);
  }
  std::map<long, int> seen;
  for (const auto& r : rows) ++seen[r.job];
  for (const auto& [no, count] : seen) EXPECT_EQ(count, 1) << "job number " << no << " twice";
}

INSTANTIATE_TEST_SUITE_P(QueueJobControl, RestartTest, ::testing::ValuesIn(kRestartCases),
                         [](const ::testing::TestParamInfo<RestartCase>& i) { return i.param.name; });

// With QueueJobControl 1 a job queued at a crash starts after the restart
// under a new number. Its submitter knows the old one: a waiting tvsubmit
// ends with the job's own exit code, and a wait, the job information and
// the kept output asked for by the old number are the job's under its new
// one.
TEST_F(RoadTest, AJobStartedAfterTheRestartIsFollowedFromItsOldNumber) {
  StartInstance(roadtest::InitInfoSetting("QueueJobControl", 1) + roadtest::QueueSettings({{"RQ", 1, 1}}));
  UseInstanceHere();
  // The waiting tvsubmit tries again each second until the service is back.
  inst_->AppendSuiteIni("[TVSUBMIT]\r\nTvsubmitRetryCount=300\r\n");
  // Arguments: folder, tag, exit code.
  const std::string job = Script("job.sh", "echo \"$2\" >> \"$1/ran\"\necho \"out $2\"\nexit \"$3\"\n");
  ASSERT_GT(HoldSlot("RQ"), 0);

  THROWINFOEX t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  t.dwStdoutMode = TAVO_STDOUT_OUTPUT;
  std::strcpy(t.szQueueName, "RQ");
  std::snprintf(t.szCommand, sizeof t.szCommand, "%s", job.c_str());
  std::snprintf(t.szParameters, sizeof t.szParameters, "%s kept 21", dir_.c_str());
  std::snprintf(t.szWorkFolder, sizeof t.szWorkFolder, "%s", dir_.c_str());
  TAVO_DWORD kept = 0;
  ASSERT_EQ(TavoThrowJobEx(nullptr, &t, &kept), 0u);
  Outcome waited;
  // The kill waits for the job number (/VERBOSE) that the answered
  // submission prints: the submitter then waits on the job.
  std::thread waiter([&] {
    waited = Run({"/bin/sh", "-c", "exec tvsubmit /VERBOSE /QUEUE:RQ \"$0\" \"$1\" waited 37 >\"$1/out\"", job, dir_});
  });
  auto out_text = [&] { return tvtest::ReadFile(dir_ + "/out"); };
  auto queued = [&] {
    int n = 0;
    for (const std::string& f : ListDir(inst_->QueueDir() + "/RQ")) n += f.rfind("JOB", 0) == 0;
    return n;
  };
  bool three = WaitFor([&] { return queued() == 3 && out_text().find('\n') != std::string::npos; }, 30000);
  std::string error;
  bool killed = three && inst_->KillService(&error);
  tvtest::WriteFile(dir_ + "/go", "");
  bool started = killed && inst_->Start(&error);
  waiter.join();
  ASSERT_TRUE(three) << "the two jobs were not queued behind the first, or the number not printed: " << out_text();
  ASSERT_TRUE(killed) << error;
  ASSERT_TRUE(started) << error;

  EXPECT_EQ(waited.status, 37) << out_text();
  EXPECT_EQ(out_text().find(U8(u8"エラー")), std::string::npos) << out_text();
  JOBINFO info{};
  info.dwSize = sizeof info;
  ASSERT_EQ(TavoWaitJobExit(nullptr, static_cast<TAVO_LONG>(kept), &info, 60000), 0u);
  EXPECT_EQ(info.lExitCode, 21);
  unsigned char record[1428] = {};
  ASSERT_EQ(TavoGetJobInfo(nullptr, static_cast<TAVO_LONG>(kept), record), 0u);
  TAVO_DWORD ran_as = 0;
  std::memcpy(&ran_as, record + offsetof(common::tagTAV_LOGINFO, JobNo), 4);
  EXPECT_NE(ran_as, kept) << "the job ran under the number it had before the restart";
  char out[256] = {};
  TAVO_DWORD length = sizeof out - 1;
  ASSERT_EQ(TavoGetStdout(nullptr, static_cast<TAVO_LONG>(kept), out, &length), 0u);
  EXPECT_EQ(std::string(out, length), "out kept\n");
  std::vector<std::string> ran = Lines(tvtest::ReadFile(dir_ + "/ran"));
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "kept"), 1);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "waited"), 1);
}

// A job renumbered at one restart may still be queued at the next crash:
// its slot is held by a job that outlives both kills. The tvsubmit waiting
// on the number it was given follows it through both restarts and ends
// with the job's own exit code.
TEST_F(RoadTest, AJobRenumberedAtARestartIsFollowedThroughTheNextCrash) {
  StartInstance(roadtest::InitInfoSetting("QueueJobControl", 1) + roadtest::QueueSettings({{"RQ", 1, 1}}));
  UseInstanceHere();
  inst_->AppendSuiteIni("[TVSUBMIT]\r\nTvsubmitRetryCount=300\r\n");
  const std::string job = Script("job.sh", "echo \"$2\" >> \"$1/ran\"\nexit \"$3\"\n");
  const long b = HoldSlot("RQ");
  ASSERT_GT(b, 0);
  Outcome waited;
  // The kill waits for the job number (/VERBOSE) that the answered
  // submission prints: the submitter then waits on the job.
  std::thread waiter([&] {
    waited = Run({"/bin/sh", "-c", "exec tvsubmit /VERBOSE /QUEUE:RQ \"$0\" \"$1\" waited 41 >\"$1/out\"", job, dir_},
                 "", 240000);
  });
  auto out_text = [&] { return tvtest::ReadFile(dir_ + "/out"); };
  // The queued job's file, by its number: every queue file but the blocker's.
  char own[32];
  std::snprintf(own, sizeof own, "JOB%10ld", b);
  auto queued = [&] {
    std::set<std::string> names;
    for (const std::string& f : ListDir(inst_->QueueDir() + "/RQ"))
      if (f.rfind("JOB", 0) == 0 && f != own) names.insert(f);
    return names;
  };
  std::set<std::string> first;
  bool two =
      WaitFor([&] { return (first = queued()).size() == 1 && out_text().find('\n') != std::string::npos; }, 30000);
  std::string error;
  bool killed = two && inst_->KillService(&error);
  bool started = killed && inst_->Start(&error);
  // The restart gives the queued job a new number; it waits behind the
  // blocker, which still runs.
  std::set<std::string> second;
  bool renumbered = started && WaitFor(
                                   [&] {
                                     second = queued();
                                     return second.size() == 1 && second != first;
                                   },
                                   30000);
  bool killed_again = renumbered && inst_->KillService(&error);
  bool started_again = killed_again && inst_->Start(&error);
  std::set<std::string> third;
  bool renumbered_again = started_again && WaitFor(
                                               [&] {
                                                 third = queued();
                                                 return third.size() == 1 && third != second && third != first;
                                               },
                                               30000);
  tvtest::WriteFile(dir_ + "/go", "");
  waiter.join();
  ASSERT_TRUE(two) << "the job was not queued behind the first, or its number not printed: " << out_text();
  ASSERT_TRUE(killed) << error;
  ASSERT_TRUE(started) << error;
  auto names = [](const std::set<std::string>& s) {
    std::string t;
    for (const std::string& n : s) t += " " + n;
    return t;
  };
  ASSERT_TRUE(renumbered) << "the first restart did not renumber the queued job:" << names(first) << " then"
                          << names(second);
  ASSERT_TRUE(killed_again) << error;
  ASSERT_TRUE(started_again) << error;
  EXPECT_TRUE(renumbered_again) << "the second restart did not renumber the queued job:" << names(second) << " then"
                                << names(third);

  EXPECT_EQ(waited.status, 41) << out_text();
  EXPECT_EQ(out_text().find(U8(u8"エラー")), std::string::npos) << out_text();
  std::vector<std::string> ran = Lines(tvtest::ReadFile(dir_ + "/ran"));
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "waited"), 1);
}

// A job submitted without /OUTPUT and queued at a crash cannot write to its
// waiting tvsubmit's descriptors after the restart (nothing ties them to the
// job any more): its output and errors are saved as the service saves a
// job's output, and the tvsubmit waiting on its old number prints them at the
// job's end, whether the restart starts the job (QueueJobControl 1) or holds
// it until it is released (0). No saved output is left behind.
struct RestartOutputCase {
  const char* name;
  unsigned queue_job_control;
  const char* user;  // who submits and waits; "" root
};

class RestartOutputTest : public RoadTest, public ::testing::WithParamInterface<RestartOutputCase> {};

TEST_P(RestartOutputTest, AJobQueuedAtARestartKeepsItsOutputForItsWaitingSubmitter) {
  const RestartOutputCase& c = GetParam();
  const std::string user = c.user;
  if (!user.empty()) {
    TV_REQUIRE(::getpwnam(c.user) != nullptr) << "no user " << user;
  }
  StartInstance(roadtest::InitInfoSetting("QueueJobControl", c.queue_job_control) +
                roadtest::QueueSettings({{"RQ", 1, 1}}) +
                (user.empty() ? std::string() : roadtest::RightsSetting(user, {"RQ"})));
  UseInstanceHere();
  inst_->AppendSuiteIni("[TVSUBMIT]\r\nTvsubmitRetryCount=300\r\n");
  const std::string job = Script("job.sh", "echo \"out $1\"\necho \"err $1\" >&2\nexit \"$2\"\n");
  // What the submitter prints, where its user may write.
  const std::string talk = dir_ + "/talk";
  ASSERT_EQ(::mkdir(talk.c_str(), 0777), 0);
  ::chmod(talk.c_str(), 0777);
  const long b = HoldSlot("RQ");
  ASSERT_GT(b, 0);
  Outcome waited;
  std::thread waiter([&] {
    waited =
        Run({"/bin/sh", "-c", "exec tvsubmit /VERBOSE /QUEUE:RQ \"$0\" waited 37 >\"$1/out\" 2>\"$1/err\"", job, talk},
            user, 240000);
  });
  auto out = [&] { return tvtest::ReadFile(talk + "/out"); };
  auto err = [&] { return tvtest::ReadFile(talk + "/err"); };
  auto queued = [&] {
    int n = 0;
    for (const std::string& f : ListDir(inst_->QueueDir() + "/RQ")) n += f.rfind("JOB", 0) == 0;
    return n;
  };
  bool two = WaitFor([&] { return queued() == 2 && out().find('\n') != std::string::npos; }, 30000);
  const long old_no = std::atol(out().c_str());
  std::string error;
  bool killed = two && inst_->KillService(&error);
  tvtest::WriteFile(dir_ + "/go", "");
  bool started = killed && inst_->Start(&error);
  // A held job is released by the number its submitter holds.
  bool released =
      started && (c.queue_job_control != 0 ||
                  WaitFor([&] { return TavoControlJob(nullptr, 5, static_cast<TAVO_LONG>(old_no)) == 0; }, 30000));
  waiter.join();
  ASSERT_TRUE(two) << "the job was not queued behind the first, or its number not printed: " << out();
  ASSERT_TRUE(killed) << error;
  ASSERT_TRUE(started) << error;
  ASSERT_TRUE(released) << "the held job was not released";

  EXPECT_EQ(waited.status, 37) << out() << err();
  EXPECT_EQ(out(), std::to_string(old_no) + "\nout waited\nerr waited\n") << err();
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(inst_->install(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    EXPECT_FALSE(name.size() == 12 && name.compare(8, 4, ".tmp") == 0 && it->path().parent_path().filename() == "OUT")
        << "saved output left: " << it->path();
  }
}

const RestartOutputCase kRestartOutputCases[] = {
    {"StartedAtOnce", 1, ""},
    {"HeldAndReleased", 0, ""},
    {"PlainUserStartedAtOnce", 1, "tavouser"},
};

void PrintTo(const RestartOutputCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(QueueJobControl, RestartOutputTest, ::testing::ValuesIn(kRestartOutputCases),
                         [](const ::testing::TestParamInfo<RestartOutputCase>& i) { return i.param.name; });

// With QueueJobControl 0 a job queued at a crash comes back held. Its
// waiting tvsubmit says so on standard error once, keeps waiting through a
// later restart and ends with the job's code when an operator releases it;
// each start that held jobs says in the event log how many and where.
TEST_F(RoadTest, AHeldJobsWaitingSubmitterIsToldAndWaitsForTheRelease) {
  StartInstance(roadtest::InitInfoSetting("QueueJobControl", 0) + roadtest::QueueSettings({{"HQ", 1, 1}}));
  UseInstanceHere();
  inst_->AppendSuiteIni("[TVSUBMIT]\r\nTvsubmitRetryCount=300\r\n");
  const std::string job = Script("job.sh", "echo \"$2\" >> \"$1/ran\"\nexit \"$3\"\n");
  const long b = HoldSlot("HQ");
  ASSERT_GT(b, 0);
  Outcome waited;
  // /VERBOSE prints the job number once the submission is answered: the
  // service is killed only then, when the submitter waits on the job (a
  // kill between the queue file and the answer leaves it without the
  // number, which it reports as a submission whose answer was lost).
  std::thread waiter([&] {
    waited = Run({"/bin/sh", "-c", "exec tvsubmit /VERBOSE /QUEUE:HQ \"$0\" \"$1\" waited 37 >\"$1/out\" 2>\"$1/err\"",
                  job, dir_},
                 "", 240000);
  });
  auto held_jobs = [&] {
    std::vector<long> out;
    for (const std::string& f : ListDir(inst_->QueueDir() + "/HQ"))
      if (f.rfind("JOB", 0) == 0 && std::atol(f.c_str() + 3) != b) out.push_back(std::atol(f.c_str() + 3));
    return out;
  };
  const std::string said = U8(u8"はTAVOサーバの再起動時からジョブキュー[HQ]で保留されています。");
  auto err = [&] { return tvtest::ReadFile(dir_ + "/err"); };
  auto out = [&] { return tvtest::ReadFile(dir_ + "/out"); };
  std::string error;
  bool queued = WaitFor(
      [&] {
        std::vector<long> h = held_jobs();
        return h.size() == 1 && out() == std::to_string(h[0]) + "\n";
      },
      30000);
  bool restarted = queued && inst_->KillService(&error);
  tvtest::WriteFile(dir_ + "/go", "");
  restarted = restarted && inst_->Start(&error);
  bool told = restarted && WaitFor([&] { return err().find(said) != std::string::npos; }, 60000);
  // Started again once more while the job is still held.
  bool again = told && inst_->KillService(&error) && inst_->Start(&error);
  std::vector<long> held = held_jobs();
  if (held.size() == 1) TavoControlJob(nullptr, 5, static_cast<TAVO_LONG>(held[0]));
  waiter.join();
  ASSERT_TRUE(queued) << "the job was not queued behind the first, or its number not printed: " << out();
  ASSERT_TRUE(restarted) << error;
  EXPECT_TRUE(told) << "standard error of the waiting tvsubmit: " << err() << "; it ended with " << waited.status
                    << ", its output: " << out();
  ASSERT_TRUE(again) << error;
  ASSERT_EQ(held.size(), 1u) << "the held job is not in its queue";

  EXPECT_EQ(waited.status, 37) << out() << err();
  std::string e = err();
  ASSERT_NE(e.find(said), std::string::npos) << e;
  EXPECT_EQ(e.find(said, e.find(said) + 1), std::string::npos) << "said more than once: " << e;
  EXPECT_NE(e.find(U8(u8"ジョブモニタで保留を解除するまで実行されません。")), std::string::npos) << e;
  EXPECT_EQ(Lines(tvtest::ReadFile(dir_ + "/ran")), std::vector<std::string>{"waited"});

  // One entry per start that held it, naming how many it held anew (the
  // second start none: the job was held already) and how many are held, by
  // queue.
  Outcome ev = Run({"tvp-eventlog", "list", "Application", "-n", "1000", "--oldest-first"});
  ASSERT_EQ(ev.status, 0) << ev.output;
  std::size_t entries = 0;
  std::vector<std::string> lines = Lines(ev.output);
  const std::string anew[] = {U8(u8"ジョブ 1 件を新たに保留しました。"), U8(u8"ジョブ 0 件を新たに保留しました。")};
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].find("id=0xA0000713") == std::string::npos) continue;
    // The entry's text follows its head line.
    if (entries < 2) {
      EXPECT_NE(lines[i + 1].find(anew[entries]), std::string::npos) << lines[i + 1];
    }
    ++entries;
    EXPECT_NE(lines[i + 1].find(U8(u8"合わせて 1 件です (HQ 1件)")), std::string::npos) << lines[i + 1];
    EXPECT_NE(lines[i + 1].find(U8(u8"ジョブモニタで保留を解除すると実行されます")), std::string::npos) << lines[i + 1];
  }
  EXPECT_EQ(entries, 2u) << ev.output;
}

// The disk of the installation's TEMP folder, where each submission's
// environment file is written before the request is sent, is full: every
// submission is refused at once (not after the write's retries) and says
// so, and the service says it once in the event log, and again once when
// the disk has room.
TEST_F(RoadTest, AFullSubmissionDiskIsRefusedAtOnceAndSaidOnceInTheEventLog) {
  // A mount namespace of the test's own, which the instance's daemons share.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  StartInstance("");
  UseInstanceHere();
  // Retries that a refused submission must not wait for.
  inst_->AppendSuiteIni("[WRITE]\r\nWriteCount=40\r\nWriteInterval=5000\r\n");
  const std::string temp = inst_->install() + "/TEMP";
  ::mkdir(temp.c_str(), 01777);
  ASSERT_EQ(::mount("tavo-test", temp.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=1777"), 0)
      << std::strerror(errno);
  struct Unmount {
    std::string folder;
    ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
  } unmount{temp};
  const std::string quick = Script("quick.sh", "true\n");
  // The entries of an event id, each with its text (the line after its head).
  auto entries = [&](const char* id) {
    Outcome ev = Run({"tvp-eventlog", "list", "Application", "-n", "1000", "--oldest-first"});
    std::vector<std::string> lines = Lines(ev.output), texts;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
      if (lines[i].find(id) != std::string::npos) texts.push_back(lines[i + 1]);
    return texts;
  };

  tvtest::FillDisk(temp + "/filler");
  EXPECT_TRUE(WaitFor([&] { return entries("id=0xE0000714").size() == 1; }, 30000))
      << "the full disk is not in the event log";
  for (int i = 0; i < 2; ++i) {
    Outcome o = Run({"tvsubmit", quick}, "", 60000);
    EXPECT_FALSE(o.timed_out) << "the refused submission waited for the write's retries";
    EXPECT_EQ(o.status, 0x70) << o.output;
    EXPECT_NE(o.output.find(U8(u8"ディスクに空きがないため")), std::string::npos) << o.output;
  }
  std::vector<std::string> full = entries("id=0xE0000714");
  ASSERT_EQ(full.size(), 1u) << "the full disk is said more than once";
  EXPECT_NE(full[0].find(temp), std::string::npos) << full[0];

  ::unlink((temp + "/filler").c_str());
  EXPECT_TRUE(WaitFor([&] { return entries("id=0x60000715").size() == 1; }, 30000))
      << "the end of the full disk is not in the event log";
  EXPECT_EQ(Run({"tvsubmit", quick}).status, 0);
  EXPECT_EQ(entries("id=0xE0000714").size(), 1u);
}

// ---- submissions while the service starts ------------------------------

// Jobs held in queue files are not in the job log. Submissions sent in a
// loop while the service starts again must wait for the restore: none may
// take the number of a held job, and every held job keeps its file.
TEST_F(RoadTest, SubmissionsDuringTheStartGetNoNumberOfAJobStillOnDisk) {
  StartInstance(roadtest::InitInfoSetting("QueueJobControl", 0) + roadtest::QueueSettings({{"HQ", 1, 1}}));
  UseInstanceHere();
  const std::string quick = Script("quick.sh", "true\n");
  ASSERT_GT(HoldSlot("HQ"), 0);
  std::set<long> held;
  for (int i = 0; i < 40; ++i) {
    long n = SubmitNoWait({"/QUEUE:HQ", quick, dir_});
    ASSERT_GT(n, 0);
    held.insert(n);
  }
  std::string error;
  ASSERT_TRUE(inst_->KillService(&error)) << error;
  tvtest::WriteFile(dir_ + "/go", "");
  // Each failed try ends at once, so that the loop meets the listener as
  // soon as it accepts.
  inst_->AppendSuiteIni("[Socket]\r\nErrorRetry=0\r\nUseRetry=0\r\n");

  std::atomic<bool> done{false};
  std::vector<long> late;
  std::thread submitter([&] {
    while (!done && late.size() < 6) {
      Outcome o = Run({"tvsubmit", "/NOWAIT", "/VERBOSE", "/QUEUE:HQ", quick, dir_}, "", 60000);
      if (o.status == 0) late.push_back(std::atol(o.output.c_str()));
    }
  });
  bool started = inst_->Start(&error);
  WaitFor([&] { return late.size() >= 6; }, 60000);
  done = true;
  submitter.join();
  ASSERT_TRUE(started) << error;
  ASSERT_FALSE(late.empty()) << "no submission was accepted after the start";
  for (long n : late) EXPECT_EQ(held.count(n), 0u) << "number " << n << " of a held job given again";
  for (long n : held) {
    EXPECT_TRUE(Exists(QueueFile("HQ", n))) << "held job " << n << " lost its file";
  }
}

// ---- start modes ------------------------------------------------------

// A start with modes 0x2, 0x4 and 0x10 together: the job log is copied to
// its .BAK and then cleared, the engine's standard-output files go, and of
// the queue files only those kept at the queue folder root go: jobs still
// queued come back as QueueJobControl says.
TEST_F(RoadTest, StartModesBackUpAndClearTheLogKeepingQueuedJobs) {
  const std::string initinfo = "HKLM\\SOFTWARE\\Halvik\\TAVO\\TVOPSVC\\INITINFO";
  const std::string sout = dir_ + "/sout";
  ASSERT_EQ(::mkdir(sout.c_str(), 0777), 0);
  StartInstance(roadtest::InitInfoSetting("QueueJobControl", 0) + roadtest::QueueSettings({{"MQ", 1, 1}}));
  UseInstanceHere();
  const std::string quick = Script("quick.sh", "echo \"$2\" >> \"$1/ran\"\n");
  Outcome first = Run({"tvsubmit", "/VERBOSE", "/QUEUE:MQ", quick, dir_, "before"});
  ASSERT_EQ(first.status, 0) << first.output;
  const long before = std::atol(first.output.c_str());
  {
    std::vector<LogRow> rows = JobLog();
    ASSERT_NE(Find(rows, before), nullptr);
  }
  ASSERT_GT(HoldSlot("MQ"), 0);
  std::vector<long> queued;
  queued.reserve(2);
  for (int i = 0; i < 2; ++i) queued.push_back(SubmitNoWait({"/QUEUE:MQ", quick, dir_, "q" + std::to_string(i)}));

  std::string error;
  ASSERT_TRUE(inst_->KillService(&error)) << error;
  tvtest::WriteFile(dir_ + "/go", "");
  ASSERT_NE(tvtest::ReadFile(inst_->JobLogPath()).find(dir_ + " before"), std::string::npos);
  char root_name[32];
  std::snprintf(root_name, sizeof root_name, "/JOB%10d", 99999);
  tvtest::WriteFile(inst_->QueueDir() + root_name, "kept at the root");
  for (const char* f : {"_TVM00000001.tmp", "mine.txt"}) tvtest::WriteFile(sout + "/" + f, "x");
  for (const auto& [name, type, value] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ServiceStartMode", "REG_DWORD", "22"}, {"StdOutPath", "REG_SZ", sout}}) {
    Outcome set = Run({inst_->install() + "/tvp-reg", "set", initinfo, name, type, value});
    ASSERT_EQ(set.status, 0) << set.output;
  }
  ASSERT_TRUE(inst_->Start(&error)) << error;

  std::string log_path = inst_->JobLogPath();
  std::string bak = log_path.substr(0, log_path.find_last_of('.')) + ".BAK";
  // The copy holds the job the cleared log no longer has.
  const std::string mark = dir_ + " before";
  EXPECT_NE(tvtest::ReadFile(bak).find(mark), std::string::npos) << "no copy of the log in " << bak;
  std::vector<LogRow> after = JobLog();
  EXPECT_EQ(Find(after, before), nullptr) << "the log was cleared";
  EXPECT_FALSE(Exists(inst_->QueueDir() + root_name)) << "root queue files go with the log";
  EXPECT_FALSE(Exists(sout + "/_TVM00000001.tmp"));
  EXPECT_TRUE(Exists(sout + "/mine.txt")) << "only the engine's own output files go";
  for (long n : queued) {
    EXPECT_TRUE(Exists(QueueFile("MQ", n))) << "queued job " << n << " was deleted";
    EXPECT_EQ(TavoControlJob(nullptr, 5, static_cast<TAVO_LONG>(n)), 0u) << "release " << n;
  }
  EXPECT_TRUE(WaitFor([&] {
    std::vector<std::string> r = Lines(tvtest::ReadFile(dir_ + "/ran"));
    return std::count(r.begin(), r.end(), "q0") == 1 && std::count(r.begin(), r.end(), "q1") == 1;
  })) << "ran: "
      << tvtest::ReadFile(dir_ + "/ran");
}

// ---- jobs running when the service goes away ----------------------------

// The tag a job of these tests carries as its last parameter.
std::string TagOf(const LogRow& r) {
  std::size_t sp = r.rest.find_last_of(' ');
  return sp == std::string::npos ? std::string() : r.rest.substr(sp + 1);
}

struct CrashCase {
  const char* name;
  unsigned use_of_dm;  // UseOfDMOnCUI: 0 direct starts, 1 through the job daemon
};

const CrashCase kCrashCases[] = {{"Direct", 0}, {"JobDaemon", 1}};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class CrashTest : public RoadTest, public ::testing::WithParamInterface<CrashCase> {};

// One job ends while the service is down, the other runs on after it came
// back: both run once, under their own numbers, and both ends reach the job
// log with the exit codes they really had, even with QueueJobControl 1
// (start all), and with the CPU time they spent after the service went.
// The queues they held are free again afterwards.
TEST_P(CrashTest, RunningJobsAreTakenBackAndNeverRunAgain) {
  StartInstance(roadtest::InitInfoSetting("QueueJobControl", 1) +
                roadtest::InitInfoSetting("UseOfDMOnCUI", GetParam().use_of_dm) +
                roadtest::QueueSettings({{"QA", 1, 1}, {"QB", 1, 1}}));
  UseInstanceHere();
  // Once let go, a job spends some 0.3 s of CPU in its own shell.
  const std::string blocker = Script("block.sh",
                                     "echo \"$2\" >> \"$1/ran\"\ntouch \"$1/started-$2\"\n"
                                     "while [ ! -e \"$1/go-$2\" ]; do sleep 0.05; done\n"
                                     "i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done\n"
                                     "touch \"$1/ended-$2\"\nexit $3\n");
  // The script's arguments: folder, tag, exit code.
  const long a = SubmitNoWait({"/QUEUE:QA", blocker, dir_, "ja", "5"});
  const long b = SubmitNoWait({"/QUEUE:QB", blocker, dir_, "jb", "6"});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_TRUE(WaitFor([&] { return Exists(dir_ + "/started-ja") && Exists(dir_ + "/started-jb"); }))
      << "the jobs never ran";

  std::string error;
  ASSERT_TRUE(inst_->KillService(&error)) << error;
  tvtest::WriteFile(dir_ + "/go-ja", "");  // ends while nobody watches
  ASSERT_TRUE(WaitFor([&] { return Exists(dir_ + "/ended-ja"); }));
  ASSERT_TRUE(inst_->Start(&error)) << error;
  tvtest::WriteFile(dir_ + "/go-jb", "");  // ends under the new service

  auto ended = [&](long job, const char* state, long code) {
    for (const auto& r : JobLog())
      if (r.job == job && r.state == state && r.exit == code) return true;
    return false;
  };
  EXPECT_TRUE(WaitFor([&] { return ended(a, "finished", 5); }))
      << "job " << a << " ended while the service was down; job log:\n"
      << Run({"tvlog-list"}).output;
  EXPECT_TRUE(WaitFor([&] { return ended(b, "finished", 6); }))
      << "job " << b << " ran on after the restart; job log:\n"
      << Run({"tvlog-list"}).output;
  for (long job : {a, b}) {
    JOBINFO ji{};
    ji.dwSize = sizeof ji;
    ASSERT_EQ(TavoWaitJobExit(nullptr, static_cast<TAVO_LONG>(job), &ji, 10000), 0u) << job;
    // User, kernel and total milliseconds: the loop's, not the last look
    // the engine took before the service went.
    EXPECT_GE(ji.dwProcessFigures[2], 100u) << "job " << job;
    EXPECT_EQ(ji.dwProcessFigures[2], ji.dwProcessFigures[0] + ji.dwProcessFigures[1]) << "job " << job;
  }

  // Free queues: a job of each runs now.
  const std::string quick = Script("quick.sh", "echo \"$2\" >> \"$1/ran\"\n");
  EXPECT_EQ(Run({"tvsubmit", "/QUEUE:QA", quick, dir_, "pa"}).status, 0);
  EXPECT_EQ(Run({"tvsubmit", "/QUEUE:QB", quick, dir_, "pb"}).status, 0);
  std::vector<std::string> ran = Lines(tvtest::ReadFile(dir_ + "/ran"));
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "ja"), 1) << tvtest::ReadFile(dir_ + "/ran");
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "jb"), 1) << tvtest::ReadFile(dir_ + "/ran");
  EXPECT_FALSE(Exists(QueueFile("QA", a)));
  EXPECT_FALSE(Exists(QueueFile("QB", b)));
  std::map<long, int> seen;
  for (const auto& r : JobLog()) ++seen[r.job];
  for (const auto& [no, count] : seen) EXPECT_EQ(count, 1) << "job number " << no << " twice";
}

INSTANTIATE_TEST_SUITE_P(StartPath, CrashTest, ::testing::ValuesIn(kCrashCases),
                         [](const ::testing::TestParamInfo<CrashCase>& i) { return i.param.name; });

struct StopCase {
  const char* name;
  unsigned use_of_dm;
  const char* user;  // who submits ("" this process, root)
};

const StopCase kStopCases[] = {
    {"Direct", 0, ""}, {"JobDaemon", 1, ""}, {"PlainUserDirect", 0, "tavouser"}, {"PlainUserJobDaemon", 1, "tavouser"}};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopTest : public RoadTest, public ::testing::WithParamInterface<StopCase> {};

// A stop of the service ends its running jobs: each end is in the job log
// (terminated, exit code -9), and the job does not come back to run again.
TEST_P(StopTest, RunningJobsEndInTheJobLogAndDoNotComeBack) {
  const StopCase& c = GetParam();
  if (*c.user) {
    ASSERT_NE(::getpwnam(c.user), nullptr) << "no user " << c.user << " (scripts/daemons start-test-deps makes it)";
  }
  StartInstance(roadtest::InitInfoSetting("QueueJobControl", 1) +
                roadtest::InitInfoSetting("UseOfDMOnCUI", c.use_of_dm) + roadtest::QueueSettings({{"RQ", 2, 1}}) +
                (*c.user ? roadtest::RightsSetting(c.user, {"RQ"}) : std::string()));
  UseInstanceHere();
  ::chmod(dir_.c_str(), 01777);
  const std::string blocker =
      Script("block.sh", "echo \"$2\" >> \"$1/ran\"\ntouch \"$1/started-$2\"\nexec sleep 600\n");
  std::vector<long> jobs;
  for (const char* tag : {"s1", "s2"}) {
    Outcome o = Run({"tvsubmit", "/NOWAIT", "/VERBOSE", "/QUEUE:RQ", blocker, dir_, tag}, c.user);
    ASSERT_EQ(o.status, 0) << o.output;
    jobs.push_back(std::atol(o.output.c_str()));
  }
  ASSERT_TRUE(WaitFor([&] { return Exists(dir_ + "/started-s1") && Exists(dir_ + "/started-s2"); }))
      << "the jobs never ran";
  inst_->Stop();
  std::string error;
  ASSERT_TRUE(inst_->Start(&error)) << error;
  std::vector<LogRow> rows = JobLog();
  for (long job : jobs) {
    const LogRow* r = Find(rows, job);
    ASSERT_NE(r, nullptr) << "no job-log record of " << job << "; job log:\n" << Run({"tvlog-list"}).output;
    EXPECT_EQ(r->state, "terminated") << job;
    EXPECT_EQ(r->exit, -9) << job;
    EXPECT_FALSE(Exists(QueueFile("RQ", job))) << "the ended job " << job << " came back";
  }
  const std::string quick = Script("quick.sh", "echo \"$2\" >> \"$1/ran\"\n");
  EXPECT_EQ(Run({"tvsubmit", "/QUEUE:RQ", quick, dir_, "probe"}).status, 0);
  std::vector<std::string> ran = Lines(tvtest::ReadFile(dir_ + "/ran"));
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "s1"), 1) << tvtest::ReadFile(dir_ + "/ran");
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "s2"), 1) << tvtest::ReadFile(dir_ + "/ran");
}

INSTANTIATE_TEST_SUITE_P(ServiceStop, StopTest, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& i) { return i.param.name; });

// ---- twenty kill -9 rounds under load for each QueueJobControl mode ------

struct KillCase {
  const char* name;
  unsigned queue_job_control;
  unsigned use_of_dm;              // half the modes start through the job daemon
  bool held;                       // jobs come back held and are released
  bool waiting_deleted;            // jobs that had not started may be deleted
  const char* killed = "tvopsvc";  // the daemon each round kills
  int rounds = 20;                 // TAVO_KILL_ROUNDS sets every case's count
};

const KillCase kKillCases[] = {
    {"HoldAll", 0, 0, true, false},
    {"StartAll", 1, 1, false, false},
    {"StartScheduledHoldOthers", 2, 0, true, false},
    {"StartScheduledDeleteOthers", 3, 1, false, true},
    {"DeleteAll", 4, 0, false, true},
    // The job daemon killed under load: starts that meet it gone are tried
    // again once it is back (the queue's execution-retry settings).
    {"JobDaemon", 1, 1, false, false, "tvjobdaemon"},
    // hostd killed under load: the services stop with it and start again.
    {"Hostd", 1, 0, false, false, "hostd"},
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KillNineTest : public RoadTest, public ::testing::WithParamInterface<KillCase> {};

// Each round submits five jobs of different lengths to a queue that runs
// three at once, kills the service with SIGKILL while some of them run and
// starts it again. At the end: every number given once, no job run twice,
// no accepted job lost (ran, or deleted unstarted where the mode deletes),
// and every job that ran has its end in the job log with its own exit code.
TEST_P(KillNineTest, TwentyRoundsLoseNothingRunNothingTwiceAndLogEveryEnd) {
  const KillCase& c = GetParam();
  StartInstance(roadtest::InitInfoSetting("QueueJobControl", c.queue_job_control) +
                roadtest::InitInfoSetting("UseOfDMOnCUI", c.use_of_dm) + roadtest::QueueSettings({{"KQ", 3, 1}}) +
                // A start that fails is tried again each minute, five times.
                "[HKLM\\SOFTWARE\\Halvik\\TAVO\\JOBQUEUE\\KQ]\n"
                "\"ExecErrorRetryCount\" REG_DWORD 5\n\"ExecErrorRetryInterval\" REG_DWORD 1\n");
  const bool service_killed = std::string(c.killed) == "tvopsvc";
  // Without hostd the services stop as at a shutdown, ending their running
  // jobs as a stop does (terminated, -9).
  const bool services_stopped = std::string(c.killed) == "hostd";
  UseInstanceHere();
  // Arguments: folder, exit code, seconds, tag (last, as the job log shows it).
  const std::string job = Script("job.sh", "echo \"$4\" >> \"$1/ran\"\nsleep \"$3\"\nexit \"$2\"\n");
  const char* const kSeconds[] = {"0", "0.1", "0.3", "0.7", "1.2"};
  std::map<std::string, long> code_of;
  std::set<long> numbers;
  std::set<std::string> refused;
  auto ran = [&] { return Lines(tvtest::ReadFile(dir_ + "/ran")); };
  auto release_held = [&] {
    for (const std::string& f : ListDir(inst_->QueueDir() + "/KQ")) {
      long n = std::atol(f.c_str() + 3);  // "JOB" and the padded number
      if (f.rfind("JOB", 0) == 0 && n > 0) TavoControlJob(nullptr, 5, static_cast<TAVO_LONG>(n));
    }
  };
  const long long began = NowMs();
  int rounds = c.rounds;
  if (const char* n = std::getenv("TAVO_KILL_ROUNDS"); n != nullptr && std::atoi(n) > 0) rounds = std::atoi(n);
  std::cerr << c.name << ": " << rounds << " kill -9 rounds of " << c.killed << "\n";
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> tags;
    for (int k = 0; k < 5; ++k) {
      std::string tag = "r" + std::to_string(round) + "j" + std::to_string(k);
      long code = (round * 5 + k) % 120 + 1;
      code_of[tag] = code;
      tags.push_back(tag);
      Outcome o =
          Run({"tvsubmit", "/NOWAIT", "/VERBOSE", "/QUEUE:KQ", job, dir_, std::to_string(code), kSeconds[k], tag});
      if (o.status != 0) {
        // Refused (a busy machine): not accepted, so never counted as lost;
        // it must still not run twice.
        std::cerr << "submission of " << tag << " refused: " << o.output << "\n";
        refused.insert(tag);
        continue;
      }
      long n = std::atol(o.output.c_str());
      ASSERT_GT(n, 0) << o.output;
      ASSERT_TRUE(numbers.insert(n).second) << "number " << n << " given twice";
    }
    // Killed while this round's jobs run.
    ASSERT_TRUE(WaitFor(
        [&] {
          std::vector<std::string> r = ran();
          for (const std::string& t : tags)
            if (std::count(r.begin(), r.end(), t) > 0) return true;
          return tags.size() == refused.size();
        },
        30000))
        << "round " << round << " never ran; ran: " << tvtest::ReadFile(dir_ + "/ran");
    std::string error;
    ASSERT_TRUE(inst_->KillDaemon(c.killed, &error)) << error;
    ASSERT_TRUE(inst_->Start(&error)) << error;
    if (c.held) release_held();
  }

  // Everything settles: no queue file left, nothing running in the log.
  std::vector<LogRow> rows;
  bool settled = WaitFor(
      [&] {
        if (c.held) release_held();
        for (const std::string& f : ListDir(inst_->QueueDir() + "/KQ"))
          if (f.rfind("JOB", 0) == 0) return false;
        rows = JobLog();
        for (const auto& r : rows)
          if (r.state == "running" || r.state == "start-requested") return false;
        return true;
      },
      120000);
  ASSERT_TRUE(settled) << "job log:\n" << Run({"tvlog-list"}).output;

  std::map<std::string, int> runs;
  for (const std::string& t : ran()) ++runs[t];
  std::map<std::string, int> ends, unknowns, deleted, stopped;  // stopped: ended by the services' stop
  std::map<long, int> seen;
  int unknown = 0;
  for (const auto& r : rows) {
    ++seen[r.job];
    std::string tag = TagOf(r);
    if (r.state == "unknown") {
      // Honest: never shown as a normal end.
      EXPECT_EQ(r.exit, -1) << "job " << r.job << " " << tag;
      ++unknown;
      ++unknowns[tag];
      continue;
    }
    if (c.waiting_deleted && r.state == "terminated") {
      // Deleted unstarted by the restore: logged so, and never run.
      EXPECT_EQ(r.exit, -1) << "job " << r.job << " " << tag;
      ++deleted[tag];
      continue;
    }
    ASSERT_EQ(code_of.count(tag), 1u) << "job " << r.job << ": " << r.rest;
    if (services_stopped && r.state == "terminated") {
      EXPECT_EQ(r.exit, -9) << "job " << r.job << " " << tag;
      ++stopped[tag];
    } else {
      ASSERT_EQ(r.state, "finished") << "job " << r.job << " " << tag;
      EXPECT_EQ(r.exit, code_of[tag]) << "job " << r.job << " " << tag << " ended with another code";
    }
    ++ends[tag];
  }
  for (const auto& [no, count] : seen) EXPECT_EQ(count, 1) << "job number " << no << " twice in the log";
  for (const auto& [tag, code] : code_of) {
    EXPECT_LE(runs[tag], 1) << tag << " ran twice";
    EXPECT_LE(ends[tag] + deleted[tag], 1) << tag << " ended twice";
    if (deleted[tag]) {
      EXPECT_EQ(runs[tag], 0) << tag << " deleted by the restore, yet it ran";
    }
    if (runs[tag] == 1) {
      EXPECT_TRUE(ends[tag] == 1 || unknowns[tag] > 0) << tag << " ran but its end is not in the job log";
    }
    if (c.waiting_deleted && !refused.count(tag)) {
      EXPECT_TRUE(runs[tag] >= 1 || deleted[tag] == 1)
          << tag << " was accepted, never ran and left no record of its deletion";
    }
    if (!c.waiting_deleted && !refused.count(tag) && stopped[tag] == 0) {
      EXPECT_GE(runs[tag], 1) << tag << " was accepted but never ran";
    }
  }
  int lost = 0, twice = 0;
  for (const auto& [tag, code] : code_of) {
    twice += runs[tag] > 1;
    lost += !refused.count(tag) && runs[tag] == 0 && deleted[tag] == 0 && stopped[tag] == 0;
  }
  const int ended_by_stop =
      std::accumulate(stopped.begin(), stopped.end(), 0, [](int n, const auto& d) { return n + d.second; });
  std::cerr << c.name << ": " << rounds << " rounds of " << c.killed << ", " << numbers.size() << " jobs accepted, "
            << refused.size() << " refused, " << lost << " lost, " << twice << " run twice, " << unknown << " unknown, "
            << std::accumulate(deleted.begin(), deleted.end(), 0, [](int n, const auto& d) { return n + d.second; })
            << " deleted unstarted, " << ended_by_stop << " ended by the services' stop, " << (NowMs() - began) / 1000
            << " s\n";
  // The keeper or the job daemon knows every end here; an unknown record
  // is left only by a start cut between its announcement and its program.
  // A killed job daemon takes the ends of its running jobs with it: those
  // are honest unknowns.
  if (service_killed) {
    EXPECT_LE(unknown, 2) << "ends the service should have known";
  }
}

INSTANTIATE_TEST_SUITE_P(QueueJobControl, KillNineTest, ::testing::ValuesIn(kKillCases),
                         [](const ::testing::TestParamInfo<KillCase>& i) { return i.param.name; });

// ---- tvsubmit's bad input against the real service --------------------

struct BadInputCase {
  const char* name;
  std::vector<std::string> options;  // before the job name
  bool plain_user;                   // run as tavouser, who has no rights
  // The codes the service may answer with; the command's exit status and
  // text must be those of the code it got.
  std::vector<unsigned> codes;
};

const BadInputCase kBadInputCases[] = {
    {"UnknownOption", {"/BOGUS"}, false, {0x20000001u}},
    {"MissingQueue", {"/QUEUE:NOSUCH"}, false, {0x60000007u}},
    {"UnreachableServer", {"/SERVER:FARHOST"}, false, {0x60000002u}},
    // A user the rights store gives nothing: no use right or no submit right.
    {"RefusedUser", {}, true, {0x60000004u, 0x60000005u}},
};

std::string ExpectedText(unsigned code) {
  char num[16];
  std::snprintf(num, sizeof num, "%08x", code);
  std::string text;
  switch (code) {
    case 0x20000001u: text = U8(u8"オプションの指定が違います。"); break;
    case 0x60000002u: text = U8(u8"ジョブ投入時にTAVOサーバと接続に失敗しました。"); break;
    case 0x60000004u: text = U8(u8"現在のユーザにTAVO利用権がありません。"); break;
    case 0x60000005u: text = U8(u8"現在のユーザにジョブ投入の権利がありません。"); break;
    case 0x60000007u: text = U8(u8"投入先のジョブキューがありません。"); break;
    case 0x60000013u: text = U8(u8"ジョブ投入時にセキュリティ情報の取得に失敗しました。"); break;
    default: text = "?";
  }
  return text + U8(u8"(エラーコード:") + num + ")\n";
}

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class BadInputTest : public RoadTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInputTest, TvsubmitEndsWithTheCodeAndTextOfTheFailureLeavingNothingRunning) {
  const BadInputCase& c = GetParam();
  TV_REQUIRE(!c.plain_user || ::getpwnam("tavouser") != nullptr) << "no user tavouser";
  StartInstance("");
  // Connection failures are retried once after a second, not for minutes.
  inst_->AppendSuiteIni("[Socket]\r\nErrorRetry=1\r\nErrorRetryInterval=1\r\nUseRetry=1\r\nUseRetryInterval=1\r\n");
  // A server name that resolves to an address where nothing listens.
  tvtest::WriteFile(inst_->root() + "/hosts", tvtest::ReadFile(inst_->root() + "/hosts") + "192.0.2.1 FARHOST\n");
  const std::string job = Script("never.sh", "touch \"$0.ran\"\nsleep 600\n");
  std::vector<std::string> argv{"tvsubmit"};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.push_back(job);
  Outcome o = Run(argv, c.plain_user ? "tavouser" : "", 240000);
  ASSERT_FALSE(o.timed_out);
  // Commands print in the terminal's character set: UTF-8 here.
  const std::string& text = o.output;
  unsigned got = 0;
  for (unsigned code : c.codes)
    if (text == ExpectedText(code)) got = code;
  ASSERT_NE(got, 0u) << "output: " << text;
  EXPECT_EQ(o.status, static_cast<int>(got & 0xFF));

  // Nothing ran or runs, nothing waits in a queue, no tvsubmit is left.
  EXPECT_FALSE(Exists(job + ".ran"));
  EXPECT_TRUE(roadtest::ProcessesWith(job).empty());
  for (const auto& r : JobLog()) EXPECT_NE(r.state, "running") << "job " << r.job;
  Outcome files = Run({"/bin/sh", "-c", "find '" + inst_->QueueDir() + "' -name 'JOB*' | wc -l"});
  EXPECT_EQ(std::atoi(files.output.c_str()), 0) << "a queue file was left";
}

INSTANTIATE_TEST_SUITE_P(Road, BadInputTest, ::testing::ValuesIn(kBadInputCases),
                         [](const ::testing::TestParamInfo<BadInputCase>& i) { return i.param.name; });

}  // namespace
