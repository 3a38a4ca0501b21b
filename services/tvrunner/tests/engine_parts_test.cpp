// The engine's steps one by one, inside a started engine: start-up and
// settings, the trace log, command resolution, $-variables and the parent
// job's parameters (the client API's job query answered by a fake below).
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>

#include "libs/common/jobenv/job_environment.h"
#include "libs/common/records/control_pipe.h"
#include "libs/common/records/names.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/path/path.h"
#include "services/tvrunner/engine.h"
#include "services/tvrunner/exports.h"
#include "services/tvrunner/jobnet_run.h"
#include "services/tvrunner/tests/runner_fixture.h"
#include "services/tvrunner/user_access.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

// The client API's job query as the engine finds it in its host by name:
// the parents below, the first `unsettled` answers still holding a %1.
namespace {
struct FakeParent {
  std::string command, parameters;
  int unsettled = 0;
};
std::map<platform::DWORD, FakeParent> g_parents;
int g_queries = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) platform::DWORD TavoGetJobStatusJC(const char* server,
                                                                                     platform::DWORD job_no,
                                                                                     void* record) {
  (void)server;
  ++g_queries;
  auto it = g_parents.find(job_no);
  if (it == g_parents.end()) return 0x60000010;  // no such job
  auto* bytes = static_cast<unsigned char*>(record);
  std::string params = it->second.unsettled-- > 0 ? "%1 later" : it->second.parameters;
  std::strncpy(reinterpret_cast<char*>(bytes + 223), it->second.command.c_str(), 256);
  std::strncpy(reinterpret_cast<char*>(bytes + 480), params.c_str(), 256);
  return 0;
}

namespace runnertest {
namespace {

using runner::DWORD;

class EnginePartsTest : public EngineTest {};

TEST_F(EnginePartsTest, StaleEnvironmentFilesAreRemovedAtStart) {
  std::string temp = install_dir() + "/TEMP";
  ASSERT_TRUE(platform::MakeDirs(temp));
  struct Case {
    std::string path;
    bool folder;
    bool removed;
  };
  const Case kCases[] = {
      {install_dir() + "/_EV1.tmp", false, true}, {temp + "/_EVab12.tmp", false, true},
      {temp + "/_EVdir.tmp", true, false},  // a folder matching the pattern stays
      {temp + "/other.tmp", false, false},        {temp + "/_EV9.txt", false, false},
  };
  for (const Case& c : kCases) {
    if (c.folder) {
      ASSERT_EQ(::mkdir(c.path.c_str(), 0755), 0);
    } else {
      tvtest::WriteFile(c.path, "X=1");
    }
  }
  StartEngine();
  for (const Case& c : kCases) {
    EXPECT_EQ(::access(c.path.c_str(), F_OK) != 0, c.removed) << c.path;
  }
}

// The environment file the engine writes for a job it throws is one the
// next start removes if it is left behind: its name matches "_EV*.tmp".
TEST_F(EnginePartsTest, EnvironmentFileForADerivedJobHasTheNameStartUpRemoves) {
  StartEngine();
  runner::JobEnvironment env;
  env.env = {"A=1", "B=two"};
  runner::JobInfo info;
  std::string path = runner::WriteDerivedEnvFile(&env, &info);
  ASSERT_FALSE(path.empty());
  std::string name(platform::FileNamePart(path));
  EXPECT_EQ(name.compare(0, 3, "_EV"), 0) << name;
  EXPECT_TRUE(name.size() > 7 && name.compare(name.size() - 4, 4, ".tmp") == 0) << name;
  // In the one form every writer and reader of these files shares.
  EXPECT_EQ(tvtest::ReadFile(path), jobenv::EncodeEnvironmentFile(env.env));
  EXPECT_EQ(tvtest::ReadFile(path).compare(0, 10, std::string("A=1\0B=two\0", 10)), 0);
  ::unlink(path.c_str());
}

// The free share the memory checks compare with MinimamFreeMemoryPerOfJobExec
// is 100 less the share in use cut to a whole number: 4.5 % free is 5 %, so a
// limit of 5 % still lets the job start.
TEST(FreeMemoryTest, TheFreeShareIsWhatTheShareInUseLeaves) {
  struct Case {
    std::uint64_t available, total;
    DWORD percent;
  } const kCases[] = {
      {45, 1000, 5},
      {50, 1000, 5},
      {51, 1000, 6},
      {0, 1000, 0},
      {1000, 1000, 100},
      {999, 1000, 100},
      {1, 1000, 1},
      {0, 0, 0},
      {8ull << 30, 16ull << 30, 50},
      {(16ull << 30) - 1, 16ull << 30, 100},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(runner::FreeMemoryPercent(c.available, c.total), c.percent) << c.available << " of " << c.total;
  }
}

// Which jobs a net throws are given the net's environment in a file: those
// that run on this machine. Without any queue, a box's job runs here unless
// the net came from a common queue; a recovery job also not when the net
// job came queued or through the NQS linkage.
TEST(ThrownJobPlaceTest, OnlyAJobThatRunsHereGetsTheEnvironmentFile) {
  using common::kJobRequestFlagCommonQueue;
  using common::kJobRequestFlagNqs;
  using common::kJobRequestFlagQueued;
  struct Case {
    const char* queue;
    DWORD flags;
    bool recovery;
    bool here;
  } const kCases[] = {
      {"HOSTA", 0, false, true},
      {"hosta", kJobRequestFlagCommonQueue, true, true},  // a named queue: its name decides
      {"RUNNER", kJobRequestFlagNqs, true, true},         // the net job's running machine
      {"OTHER", 0, false, false},
      {"OTHER", 0, true, false},
      {"", 0, false, true},
      {"", 0, true, true},
      {"", kJobRequestFlagCommonQueue, false, false},
      {"", kJobRequestFlagCommonQueue, true, false},
      {"", kJobRequestFlagQueued, false, true},
      {"", kJobRequestFlagQueued, true, false},
      {"", kJobRequestFlagNqs, false, true},
      {"", kJobRequestFlagNqs, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.queue) + " flags " + std::to_string(c.flags) + (c.recovery ? " recovery" : " box"));
    EXPECT_EQ(runner::ThrownJobRunsHere(c.queue, c.flags, c.recovery, "HOSTA", "runner"), c.here);
  }
}

// Stored values and what the engine makes of them; one engine per process,
// so one case per test.
struct SettingCase {
  const char* name;
  std::vector<std::pair<const char*, DWORD>> stored;
  std::atomic<DWORD> runner::Settings::*member;
  DWORD expected;
};
const SettingCase kSettingCases[] = {
    {"DosApMode_1_alone", {{"DosApMode", 1}}, &runner::Settings::ShowWindowOfCUI, 2},
    {"ShowWindowOfCUI_wins", {{"DosApMode", 1}, {"ShowWindowOfCUI", 0}}, &runner::Settings::ShowWindowOfCUI, 0},
    {"DosApMode_0", {{"DosApMode", 0}}, &runner::Settings::ShowWindowOfCUI, 1},
    {"RetryMaxCount_0_is_10", {{"RetryMaxCountOfGetJobStatus", 0}}, &runner::Settings::RetryMaxCountOfGetJobStatus, 10},
    {"RetryStartInterval_0_is_500",
     {{"RetryStartIntervalOfGetJobStatus", 0}},
     &runner::Settings::RetryStartIntervalOfGetJobStatus,
     500},
    {"VerTavoRunJobNet_5_is_1", {{"VerTavoRunJobNet", 5}}, &runner::Settings::VerTavoRunJobNet, 1},
    {"IntervalOfJobStatus_default_off", {}, &runner::Settings::IntervalOfJobStatus, 0xFFFFFFFF},
    {"ChildJobRetryInfo_default", {}, &runner::Settings::ChildJobRetryInfo, 7},
    {"StdoutDirectoryCheckInterval_read",
     {{"StdoutDirectoryCheckInterval", 5000}},
     &runner::Settings::StdoutDirectoryCheckInterval,
     5000},
};

class SettingTest : public EngineTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingTest, StoredValueGivesTheSetting) {
  const SettingCase& c = GetParam();
  for (const auto& [name, value] : c.stored) SetSetting(name, value);
  StartEngine();
  EXPECT_EQ((runner::Cb()->settings.*c.member).load(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Values, SettingTest, ::testing::ValuesIn(kSettingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// TVRUNNER.LOG: 287-byte lines (26-byte time, 260-byte text field, line
// feed), written over in place from the start once Trace_Size is reached.
TEST_F(EnginePartsTest, TraceLinesHaveTheirFixedSizeAndWrapInPlace) {
  SetSetting("TavoJobControlDebugMode", 0x800);
  tvtest::WriteFile(install_dir() + "/TVRUNNER.INI", "[Debug]\r\nTrace_Size=1\r\n");
  StartEngine();  // writes the banner as line 0
  std::string log = platform::JoinPath(runner::Cb()->work_folder, common::kFileRunnerLog);
  ASSERT_TRUE(runner::TvWriteTraceLine(std::string(300, 'x').c_str()));  // line 1
  ASSERT_TRUE(runner::TvWriteTraceLine("ten chars!"));                   // line 2
  std::string data = tvtest::ReadFile(log);
  ASSERT_EQ(data.size(), 3u * 287);
  for (int line = 0; line < 3; ++line) {
    EXPECT_EQ(data[line * 287], '<');
    EXPECT_EQ(data[line * 287 + 25], ' ');
    EXPECT_EQ(data[line * 287 + 286], '\n');
  }
  EXPECT_EQ(data.substr(287 + 26, 260), std::string(260, 'x'));
  EXPECT_EQ(data.substr(2 * 287 + 26, 260), "ten chars!" + std::string(250, '\0'));

  // 1 MB holds 3654 lines; the 3655th goes to the start of the file.
  for (int line = 3; line < 3654; ++line) {
    ASSERT_TRUE(runner::TvWriteTraceLine(("L" + std::to_string(line)).c_str()));
  }
  EXPECT_EQ(tvtest::ReadFile(log).size(), 3654u * 287);
  ASSERT_TRUE(runner::TvWriteTraceLine("wrapped"));
  data = tvtest::ReadFile(log);
  EXPECT_EQ(data.size(), 3654u * 287);
  EXPECT_EQ(data.substr(26, 8), std::string("wrapped\0", 8));
  EXPECT_EQ(data.substr(287 + 26, 4), "xxxx");  // the next line is still the old one
}

// A job's or a peer's text in a trace line stays in its line's text
// field: its line feeds and escapes are shown as ^J and ^[.
TEST_F(EnginePartsTest, TracedTextsKeepToTheirLine) {
  SetSetting("TavoJobControlDebugMode", runner::kTraceStart);
  StartEngine();
  std::string log = platform::JoinPath(runner::Cb()->work_folder, common::kFileRunnerLog);
  const std::size_t before = tvtest::ReadFile(log).size();
  runner::TvTrace(runner::kTraceStart, "job(%s)", "a\n<2026/01/01 00:00:00:000> forged\x1b]0;t\x07");
  std::string data = tvtest::ReadFile(log).substr(before);
  ASSERT_EQ(data.size(), 287u);
  EXPECT_EQ(data.substr(26, data.find('\0', 26) - 26), "job(a^J<2026/01/01 00:00:00:000> forged^[]0;t^G)");
  EXPECT_EQ(data.find('\n'), 286u);
}

// The free-memory check before a start: a limit of 0 never refuses, since
// both limits must be undercut; the free figure is traced when the trace
// asks for it, whether or not a limit is set.
struct MemoryCase {
  const char* name;
  DWORD min_bytes, min_percent, trace_mode;
  bool traced;
};
const MemoryCase kMemoryCases[] = {
    {"no_limits_untraced", 0, 0, 0, false},
    {"bytes_limit_alone", 0xFFFFFFFF, 0, 0, false},
    {"percent_limit_alone", 0, 100, 0, false},
    {"no_limits_traced", 0, 0, 0x800, true},
};
class FreeMemoryTest : public EngineTest, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(FreeMemoryTest, ZeroLimitNeverRefusesAndTheFigureIsTracedWhenAsked) {
  const MemoryCase& c = GetParam();
  SetSetting("TavoJobControlDebugMode", c.trace_mode);
  SetSetting("MinimamFreeMemoryOfJobExec", c.min_bytes);
  SetSetting("MinimamFreeMemoryPerOfJobExec", c.min_percent);
  StartEngine();
  runner::JobEnvironment env;
  EXPECT_TRUE(runner::CheckFreeMemory2(&env));
  EXPECT_EQ(env.error, 0u);
  std::string log = tvtest::ReadFile(platform::JoinPath(runner::Cb()->work_folder, common::kFileRunnerLog));
  EXPECT_EQ(log.find("[CheckFreeMemory2] ") != std::string::npos, c.traced);
}

INSTANTIATE_TEST_SUITE_P(Limits, FreeMemoryTest, ::testing::ValuesIn(kMemoryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A start that is refused is traced at the start level with its result,
// like every start that runs.
TEST_F(EnginePartsTest, RefusedStartIsTracedWithItsResult) {
  SetSetting("TavoJobControlDebugMode", 0x4);
  StartEngine();
  EXPECT_EQ(TvExecJob(nullptr), runner::kResSystem + platform::ERROR_NOACCESS);
  std::string log = tvtest::ReadFile(platform::JoinPath(runner::Cb()->work_folder, common::kFileRunnerLog));
  EXPECT_NE(log.find("ジョブ起動要求(結果:610003e6)"), std::string::npos);
}

// A record for a job that does not run is only traced by the receiver,
// under the receiver's name of its type.
TEST_F(EnginePartsTest, RecordForAnUnknownJobIsTracedUnderItsName) {
  SetSetting("TavoJobControlDebugMode", 0x8);
  StartEngine();
  struct Case {
    DWORD type, size;
    const char* name;
  };
  const Case cases[] = {
      {common::kCtlTerminate, common::kCtlControlSize, "強制終了要求"},
      {common::kCtlStop, common::kCtlControlSize, "中断要求"},
      {common::kCtlDerivedThrown, common::kCtlDerivedSize, "投入通知"},
  };
  DWORD job_no = 424240;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alignas(8) unsigned char rec[common::kControlPipeBufferSize] = {};
    auto* r = reinterpret_cast<common::TV_CONTROL_PIPE_RECORD*>(rec);
    r->JobNo = ++job_no;
    r->Type = c.type;
    EXPECT_FALSE(runner::TvControlPipeDispatch(rec, c.size, false));
    std::string log = tvtest::ReadFile(platform::JoinPath(runner::Cb()->work_folder, common::kFileRunnerLog));
    EXPECT_NE(log.find(runner::Fmt("[%lu]不正ジョブへの%s受信(", static_cast<unsigned long>(job_no), c.name)),
              std::string::npos);
  }
}

// TVRUNNER.LOG lies in a folder every user may write to: what another user
// put there first (a link to a file of theirs or the engine's, a file they
// own and can read) is never written through; the engine's own file takes
// its place, readable by the engine's account only.
struct PlantedLog {
  const char* name;
  bool link;
};
class TraceFilePlantedTest : public EngineTest, public ::testing::WithParamInterface<PlantedLog> {};

TEST_P(TraceFilePlantedTest, IsReplacedByTheEnginesOwnFile) {
  SetSetting("TavoJobControlDebugMode", 0x800);
  std::string temp = install_dir() + "/TEMP";
  ASSERT_TRUE(platform::MakeDirs(temp));
  ::chmod(temp.c_str(), 01777);
  std::string log = temp + "/" + common::kFileRunnerLog;
  std::string victim = tmp() + "/victim";
  tvtest::WriteFile(victim, "keep");
  if (GetParam().link) {
    ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);
  } else {
    tvtest::WriteFile(log, "planted");
    ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
  }
  StartEngine();
  ASSERT_EQ(runner::Cb()->work_folder.rfind(temp, 0), 0u) << runner::Cb()->work_folder;
  ASSERT_TRUE(runner::TvWriteTraceLine("after"));
  EXPECT_EQ(tvtest::ReadFile(victim), "keep");
  struct stat st {};
  ASSERT_EQ(::lstat(log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(tvtest::ReadFile(log).find("planted"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, TraceFilePlantedTest,
                         ::testing::Values(PlantedLog{"link", true}, PlantedLog{"other_users_file", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The job table: a job removed while another thread holds it stays whole
// until that thread lets it go (under the sanitizers an early free shows).
TEST_F(EnginePartsTest, RemovedJobLivesUntilItsLastReference) {
  StartEngine();
  auto* a = new runner::RunningJob();
  a->opt.job_no = 21;
  auto* b = new runner::RunningJob();
  b->opt.job_no = 31;  // the same bucket
  runner::TvAddRunningJob(a);
  runner::TvAddRunningJob(b);
  runner::RunningJob* held = runner::TvFindRunningJob(21);
  ASSERT_EQ(held, a);
  runner::TvRemoveRunningJob(a);
  EXPECT_EQ(runner::TvFindRunningJob(21), nullptr);  // gone from the table
  EXPECT_EQ(held->opt.job_no, 21u);                  // but not freed
  held->info.parameters = "still usable";
  runner::TvReleaseRunningJob(held);  // freed here
  runner::RunningJob* other = runner::TvFindRunningJob(31);
  ASSERT_EQ(other, b);
  runner::TvReleaseRunningJob(other);
  runner::TvRemoveRunningJob(b);
  EXPECT_EQ(runner::TvFindRunningJob(31), nullptr);
}

// Notices of a derived job that come before the merge took the one before:
// running values (info) never take the place of a throw, start or end, and
// an end replaces running values still waiting. Each case is a run of
// notices with merges ("m") between; the table holds the last state.
TEST_F(EnginePartsTest, RunningValuesNeverTakeThePlaceOfADerivedJobsNotice) {
  StartEngine();
  struct Case {
    const char* steps;  // t throw, s start, i info, e end, r retry, m merge
    DWORD state;        // the table's state at the end
  };
  const Case kCases[] = {
      {"tmsmiem", runner::kDerivedEnded},                                         // an end after waiting figures
      {"tmsiem", runner::kDerivedEnded},     {"tmsim", runner::kDerivedStarted},  // the start is not lost
      {"tim", runner::kDerivedThrown},                                            // nor the throw
      {"tmsmirm", runner::kDerivedRetrying}, {"tmimsm", runner::kDerivedStarted},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.steps);
    runner::RunningJob job;
    job.opt.job_no = 40;
    const DWORD child = 41;
    for (const char* k = c.steps; *k; ++k) {
      if (*k == 'm') {
        ASSERT_TRUE(runner::TvMergeDerivedJobTable(&job.opt, &job.env, &job.info));
        continue;
      }
      common::TvCtlFinishedRecord f{};  // the largest record; the others are its prefix
      f.JobNo = 40;
      f.DerivedJobNo = child;
      switch (*k) {
        case 't': f.Type = common::kCtlDerivedThrown; break;
        case 's': f.Type = common::kCtlDerivedStarted; break;  // StartKind (EndKind's place) 0
        case 'i': f.Type = common::kCtlDerivedInfo; break;
        case 'r': f.Type = common::kCtlDerivedRetrying; break;
        case 'e':
          f.Type = common::kCtlDerivedFinished;
          f.EndKind = 1;
          f.EndCode = 7;
          break;
      }
      ASSERT_TRUE(runner::TvDerivedJobNotice(&job, &f, "M"));
    }
    ASSERT_EQ(job.info.derived.size(), 1u);
    EXPECT_EQ(job.info.derived[0].state, c.state);
  }
}

// Command resolution on a folder of files, each case in its own blocks.
TEST_F(EnginePartsTest, CommandResolutionFindsAndClassifies) {
  StartEngine();
  std::string dir = tmp() + "/cmds";
  ASSERT_TRUE(platform::MakeDirs(dir + "/sub"));
  auto file = [&](const std::string& name, const std::string& body, mode_t mode) {
    tvtest::WriteFile(dir + "/" + name, body);
    ::chmod((dir + "/" + name).c_str(), mode);
  };
  file("tool.bat", "echo bat\r\n", 0644);
  file("tool.exe", "#!/bin/sh\nexit 0\n", 0755);
  file("prog", "#!/bin/sh\nexit 0\n", 0755);
  file("data", "plain text\n", 0644);
  file("run.cmd", "echo cmd\r\n", 0644);
  file("net.jnt", "R6.00\r\n", 0644);
  file("old.exe", "MZ not ours\n", 0644);
  file("sub/TVSUBMIT.EXE", "#!/bin/sh\n", 0755);
  struct Case {
    const char* what;
    std::string command;
    DWORD linked_pid;
    LONG repeat_interval;
    DWORD flags;
    int result;
    DWORD type;        // job type on success
    std::string path;  // resolved command on success
    DWORD error;       // on failure
  };
  const Case kCases[] = {
      {"extension order: .exe before .bat", "tool", 0, 0, 0, 1, 2, dir + "/tool.exe", 0},
      {"a program without extension", "prog", 0, 0, 0, 1, 2, dir + "/prog", 0},
      {"full path", dir + "/prog", 0, 0, 0, 1, 2, dir + "/prog", 0},
      {"batch file", "tool.bat", 0, 0, 0, 1, 1, dir + "/tool.bat", 0},
      {"command script", "run.cmd", 0, 0, 0, 1, 7, dir + "/run.cmd", 0},
      {"job net", "net.jnt", 0, 0, 0, 1, 5, dir + "/net.jnt", 0},
      {"not a program of ours", "old.exe", 0, 0, 0, 1, 4, dir + "/old.exe", 0},
      {"repeat parent", "prog", 0, 30, 0, 1, 0x400F, dir + "/prog", 0},
      {"no extension, not a program", "data", 0, 0, 0, 0, 0, "", runner::kErrNotFound},
      {"no extension, batch-queue job", "data", 0, 0, common::kJobRequestFlagNqs, 1, 1, dir + "/data", 0},
      {"no extension, batch-queue program", "prog", 0, 0, common::kJobRequestFlagNqs, 1, 1, dir + "/prog", 0},
      {"linked: .bat looked for first", "tool.batch.exe", 4242, 0, 0, 1, 1, "tool.batch.exe", 0},
      {"missing", "nothing_here", 0, 0, 0, 0, 0, "", runner::kErrNotFound},
      {"the submission command", "sub/TVSUBMIT.EXE", 0, 0, 0, 0, 0, "", runner::kErrSubmitCommand},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    runner::RunningJob job;
    job.opt.job_no = 5;
    job.opt.linked_pid = c.linked_pid;
    job.opt.repeat_interval = c.repeat_interval;
    job.opt.flags = c.flags;
    job.env.env = {"PATH=/usr/bin:/bin"};
    job.info.job_name = c.command;
    job.info.work_folder = dir;
    int r = runner::TvResolveCommand(&job.opt, &job.env, &job.info);
    ASSERT_EQ(r, c.result);
    if (r == 1) {
      EXPECT_EQ(job.info.job_type, c.type);
      EXPECT_EQ(job.info.job_name, c.path);
    } else {
      EXPECT_EQ(job.env.error, c.error);
    }
  }
}

// The folders of a command's search are listed once and the listing kept
// while the folder is unchanged: an entry made or removed later, in the
// job's folder or along PATH, is still found (or no longer found) at the
// next resolution.
TEST_F(EnginePartsTest, CommandResolutionSeesFolderChanges) {
  StartEngine();
  const std::string work = tmp() + "/work", bin = tmp() + "/bin";
  ASSERT_TRUE(platform::MakeDirs(work));
  ASSERT_TRUE(platform::MakeDirs(bin));
  auto program = [](const std::string& path) {
    tvtest::WriteFile(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), 0755);
  };
  // Folders last changed long ago: their listings are kept.
  auto settle = [](const std::string& dir) {
    timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), old, 0), 0);
  };
  auto resolve = [&](const std::string& command) {
    runner::RunningJob job;
    job.opt.job_no = 6;
    job.env.env = {"PATH=" + bin};
    job.info.job_name = command;
    job.info.work_folder = work;
    return runner::TvResolveCommand(&job.opt, &job.env, &job.info) == 1 ? job.info.job_name : std::string("(none)");
  };
  program(bin + "/tool");
  program(work + "/tool.bat");
  settle(work);
  settle(bin);
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string command, expected;
  };
  const Step kSteps[] = {
      {"as first listed", [] {}, "tool", work + "/tool.bat"},
      {"an earlier extension made in the job's folder", [&] { program(work + "/tool.exe"); }, "tool",
       work + "/tool.exe"},
      {"removed again", [&] { ::unlink((work + "/tool.exe").c_str()); }, "tool", work + "/tool.bat"},
      {"a name made along PATH", [&] { program(bin + "/other"); }, "other", bin + "/other"},
      {"that name removed", [&] { ::unlink((bin + "/other").c_str()); }, "other", "(none)"},
      {"a full path in a folder listed before", [&] { program(bin + "/late.com"); }, bin + "/late", bin + "/late.com"},
  };
  // Each step first resolves against the settled folder, so that the
  // listing the change must invalidate is the kept one.
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.what);
    settle(work);
    settle(bin);
    (void)resolve(step.command);
    step.change();
    EXPECT_EQ(resolve(step.command), step.expected);
  }
}

TEST_F(EnginePartsTest, DollarVariablesExpandFromTheJobsEnvironment) {
  StartEngine();
  struct Case {
    const char* text;
    std::string expected;
  };
  const std::string long_value(600, 'v');
  const Case kCases[] = {
      {"$TEMP$ and $temp$", "/tmp/x and /tmp/x"},
      {"$$", "$$"},
      {"\"$TEMP $x$\"", "\"$TEMP $x$\""},  // a blank before the closing $: no reference
      {"$NOPE$ $B$", "$NOPE$ v"},
      {"$A$", "v"},                               // a value with a reference is expanded too
      {"$SELF$", "$SELF$"},                       // a value naming itself stops
      {"$LONG$-$LONG$", long_value + "-$LONG$"},  // never past 1024 bytes
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    runner::JobEnvironment env;
    env.env = {"A=$B$", "B=v", "LONG=" + long_value, "SELF=$SELF$", "TEMP=/tmp/x"};
    runner::JobInfo info;
    info.parameters = c.text;
    ASSERT_TRUE(runner::TvExpandDollarVariables(&env, &info));
    EXPECT_EQ(info.parameters, c.expected);
    EXPECT_LE(info.parameters.size(), 1024u);
  }
}

TEST_F(EnginePartsTest, ParentParametersReplacePercentReferences) {
  SetSetting("RetryMaxCountOfGetJobStatus", 3);
  SetSetting("RetryStartIntervalOfGetJobStatus", 10);
  StartEngine();
  g_parents[100] = {"backup.bat", "D: \"my files\"", 0};
  g_parents[101] = {"later.bat", "X", 2};   // settles at the third answer
  g_parents[102] = {"never.bat", "Y", 99};  // never settles
  struct Case {
    const char* what;
    DWORD parent, root;
    const char* parameters;
    bool ok;
    std::string expected;
    DWORD error;
    int queries;
  };
  const Case kCases[] = {
      {"words of the parent", 100, 100, "%1 %2 %0", true, "D: my files backup.bat", 0, 1},
      {"a word the parent lacks stays", 100, 100, "%7 %1", true, "%7 D:", 0, 1},
      {"a top job is never expanded", 0, 0, "%1", true, "%1", 0, 0},
      {"nothing to expand", 100, 100, "plain", true, "plain", 0, 0},
      {"asked again while the parent's hold references", 101, 101, "%1", true, "X", 0, 3},
      {"references that never settle", 102, 102, "%1", false, "%1", runner::kErrParentParams, 3},
      {"no such parent", 999, 999, "%1", false, "%1", 0x60000010, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    g_queries = 0;
    runner::RunningJob job;
    job.opt.job_no = 7;
    job.opt.parent_job_no = c.parent;
    job.opt.root_job_no = c.root;
    job.info.job_name = "child.bat";
    job.info.parameters = c.parameters;
    EXPECT_EQ(runner::TvExpandParentParameters(&job.opt, &job.env, &job.info), c.ok);
    EXPECT_EQ(job.info.parameters, c.expected);
    if (!c.ok) {
      EXPECT_EQ(job.env.error, c.error);
    }
    EXPECT_EQ(g_queries, c.queries);
  }
}

}  // namespace
}  // namespace runnertest

// A request's user name names the local account with its ids, groups,
// home and shell, the same inside a job's look-up scope as outside it, and
// within one scope every spelling keeps its first answer, failures too.
TEST(UserAccess, JobUserIsTheLocalAccountWithinAndOutsideAJobsScope) {
  TV_REQUIRE(::geteuid() == 0 && ::getpwnam("tavouser") != nullptr) << "needs root and the account tavouser";
  passwd* pw = ::getpwnam("tavouser");
  ASSERT_NE(pw, nullptr);
  const std::string home = pw->pw_dir, shell = pw->pw_shell;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  struct Case {
    const char* request_user;
    platform::DWORD result;
  };
  const Case kCases[] = {
      {"tavouser", 0},
      {"TavoUser", 0},
      {"DOMAIN\\tavouser", 0},
      {"tavouser@domain", 0},
      {"tavo-no-such-user", platform::ERROR_NO_SUCH_USER},
  };
  for (bool scoped : {false, true}) {
    std::optional<runner::JobUserScope> scope;
    if (scoped) scope.emplace();
    for (int round = 0; round < 2; ++round) {
      for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.request_user) + (scoped ? " scoped" : " unscoped"));
        runner::UserIdentity user;
        ASSERT_EQ(runner::ResolveJobUser(c.request_user, &user), c.result);
        if (c.result != 0) {
          EXPECT_FALSE(user.valid());
          continue;
        }
        EXPECT_EQ(user.name, "tavouser");
        EXPECT_EQ(user.uid, uid);
        EXPECT_EQ(user.gid, gid);
        EXPECT_EQ(user.home, home);
        EXPECT_EQ(user.shell, shell);
        ASSERT_FALSE(user.groups.empty());
        EXPECT_EQ(user.groups.front(), gid) << "the primary group comes first";
      }
    }
  }
}

// Files and folders that outside input names are reached with the job
// account's rights, on a thread of the engine that takes on the account
// alone: the engine keeps its own account and working folder.
TEST(UserAccess, FilesAndFoldersWithTheAccountsRightsOnly) {
  TV_REQUIRE(::geteuid() == 0 && ::getpwnam("tavouser") != nullptr) << "needs root and the account tavouser";
  runner::UserIdentity user;
  ASSERT_EQ(runner::ResolveJobUser("TavoUser", &user), 0u);
  tvtest::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string open_file = dir.path() + "/open.txt", closed_file = dir.path() + "/closed.txt";
  std::string open_dir = dir.path() + "/open", closed_dir = dir.path() + "/closed";
  for (const auto& [f, mode] : {std::pair{open_file, 0644}, std::pair{closed_file, 0600}}) {
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "head", 4), 4);
    ::close(fd);
    ASSERT_EQ(::chmod(f.c_str(), static_cast<mode_t>(mode)), 0);
  }
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(closed_dir.c_str(), 0700), 0);
  char cwd_before[4096];
  ASSERT_NE(::getcwd(cwd_before, sizeof cwd_before), nullptr);

  struct Case {
    const std::string* path;
    bool folder;
    bool allowed;
  };
  const Case kCases[] = {
      {&open_file, false, true},
      {&closed_file, false, false},
      {&open_dir, true, true},
      {&closed_dir, true, false},
  };
  for (const Case& c : kCases) {
    platform::DWORD err = 0;
    if (c.folder) {
      EXPECT_EQ(runner::CanEnterAsUser(user, *c.path, &err), c.allowed) << *c.path;
    } else {
      int fd = runner::OpenAsUser(user, *c.path, O_RDONLY, 0, &err);
      EXPECT_EQ(fd >= 0, c.allowed) << *c.path;
      if (fd >= 0) {
        char head[4] = {};
        EXPECT_EQ(::read(fd, head, sizeof head), 4);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        ::close(fd);
      }
    }
    if (!c.allowed) {
      EXPECT_EQ(err, platform::ERROR_ACCESS_DENIED) << *c.path;
    }
  }
  // A file made with the account's rights is the account's.
  platform::DWORD err = 0;
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  int fd = runner::OpenAsUser(user, open_dir + "/made.txt", O_WRONLY | O_CREAT | O_EXCL, 0644, &err);
  ASSERT_GE(fd, 0) << err;
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat((open_dir + "/made.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid);

  char cwd_after[4096];
  ASSERT_NE(::getcwd(cwd_after, sizeof cwd_after), nullptr);
  EXPECT_STREQ(cwd_after, cwd_before) << "a folder check moved the engine";
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getegid(), 0u);
  uid_t r = 1, e = 1, s = 1;
  ASSERT_EQ(::getresuid(&r, &e, &s), 0);
  EXPECT_EQ(r + e + s, 0u) << "the engine gave up its own account";
}

// A job user's account as the next job finds it right after the account
// database changed: a changed id and a removed account are never answered
// from an earlier look-up.
TEST(UserAccess, AnAccountChangedOrRemovedIsSeenByTheNextLookUp) {
  TV_REQUIRE(::geteuid() == 0 && ::access("/usr/sbin/useradd", X_OK) == 0) << "needs root and the account tools";
  const std::string name = "tavo-acct-probe";
  auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); };
  run("/usr/sbin/userdel -f " + name);
  ASSERT_EQ(run("/usr/sbin/useradd -M -N -s /usr/sbin/nologin " + name), 0);
  struct Remove {
    std::string command;
    ~Remove() { std::system((command + " >/dev/null 2>&1").c_str()); }
  } remove{"/usr/sbin/userdel -f " + name};

  runner::UserIdentity user;
  ASSERT_EQ(runner::ResolveJobUser(name, &user), 0u);
  const uid_t first = user.uid;
  uid_t next = first + 1;
  while (::getpwuid(next) != nullptr) ++next;
  ASSERT_EQ(run("/usr/sbin/usermod -u " + std::to_string(next) + " " + name), 0);
  ASSERT_EQ(runner::ResolveJobUser(name, &user), 0u);
  EXPECT_EQ(user.uid, next) << "the account's earlier id " << first << " was answered";

  ASSERT_EQ(run("/usr/sbin/userdel -f " + name), 0);
  EXPECT_EQ(runner::ResolveJobUser(name, &user), platform::ERROR_NO_SUCH_USER) << "a removed account was still found";
}

namespace runnertest {
namespace {

// The net's variables (from the engine's environment) and the boxes'
// commands (from the job's block) are expanded alike: a reference the
// source does not know stays whole and does not lend its closing '%' to
// the next one.
TEST(JobNetVariablesTest, BothExpansionsKeepAnUnknownReferenceWhole) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case kCases[] = {
      {"%TVXA%", "alpha"},
      {"x%TVXA%y%TVXB%z", "xalphaybetaz"},
      {"%TVXNONE%TVXA%", "%TVXNONE%TVXA%"},
      {"%TVXNONE%%TVXA%", "%TVXNONE%alpha"},
      {"%%TVXA%", "%%TVXA%"},
      {"50% off", "50% off"},
      {"%TVXA", "%TVXA"},
      {"", ""},
  };
  std::vector<std::string> block;
  runner::EnvSet(&block, "TVXA", "alpha");
  runner::EnvSet(&block, "TVXB", "beta");
  ::setenv("TVXA", "alpha", 1);
  ::setenv("TVXB", "beta", 1);
  ::unsetenv("TVXNONE");
  for (const Case& c : kCases) {
    EXPECT_EQ(runner::ExpandPercentFrom(block, c.text), c.want) << "job block: " << c.text;
    EXPECT_EQ(runner::ExpandPercentFromProcess(c.text), c.want) << "engine environment: " << c.text;
  }
  ::unsetenv("TVXA");
  ::unsetenv("TVXB");
}

}  // namespace
}  // namespace runnertest
