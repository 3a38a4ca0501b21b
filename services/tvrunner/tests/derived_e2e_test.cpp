// Derived jobs on a real instance: repeat jobs throw one child per run,
// jobs that throw jobs through the client library see them as children and
// take them along when they are killed, and the saved output of a job
// reaches the client that waits for it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/job_record.h"
#include "tests/support/instance.h"

namespace {

constexpr TAVO_DWORD kWaitMs = 120000;

class DerivedJobTest : public tvtest::InstanceTest {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = instance().dir() + "/" + name;
    tvtest::WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string Path(const std::string& name) { return instance().dir() + "/" + name; }
  bool Exists(const std::string& name) { return ::access(Path(name).c_str(), F_OK) == 0; }
  // Waits until `name` exists (a job leaves it); false after a minute.
  bool WaitFor(const std::string& name) {
    for (int i = 0; i < 600 && !Exists(name); ++i) ::usleep(100000);
    return Exists(name);
  }
  JOBINFO Wait(TAVO_DWORD job_no) {
    JOBINFO info{};
    info.dwSize = sizeof info;
    EXPECT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job_no), &info, kWaitMs), 0u) << instance().ServiceLog();
    return info;
  }
  std::vector<TAVO_DWORD> Children(TAVO_DWORD job_no) {
    TAVO_DWORD jobs[64] = {};
    TAVO_DWORD count = 64;
    // Ended (job log), running and queued children; 0x60000018: none.
    TAVO_DWORD e = TavoGetChildJobList(".", static_cast<TAVO_LONG>(job_no), 0x111, &count, jobs);
    if (e == 0x60000018) return {};
    EXPECT_EQ(e, 0u);
    std::vector<TAVO_DWORD> out(jobs, jobs + std::min<TAVO_DWORD>(count, 64));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(DerivedJobTest, RepeatJobRunsItsCountAtItsInterval) {
  std::string job = Script("tick.sh", "date +%s >> " + Path("ticks") + "\nexit 3\n");
  THROWINFOEX t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  std::strncpy(t.szCommand, job.c_str(), sizeof t.szCommand - 1);
  std::strncpy(t.szWorkFolder, instance().dir().c_str(), sizeof t.szWorkFolder - 1);
  t.dwRepeatInterval = 2;
  t.dwRepeatLimit = 3;
  TAVO_DWORD job_no = 0;
  ASSERT_EQ(TavoThrowJob(".", &t, &job_no), 0u);
  JOBINFO info = Wait(job_no);
  EXPECT_EQ(info.dwStatus, common::kJobStatusFinished);
  EXPECT_EQ(info.lExitCode, 3);  // the last child's end code
  std::istringstream in(tvtest::ReadFile(Path("ticks")));
  std::vector<long> ticks;
  for (long v; in >> v;) ticks.push_back(v);
  ASSERT_EQ(ticks.size(), 3u) << instance().ServiceLog();
  EXPECT_GE(ticks[1] - ticks[0], 1);  // one interval apart (seconds, rounded)
  EXPECT_GE(ticks[2] - ticks[1], 1);
  std::vector<TAVO_DWORD> children = Children(job_no);
  EXPECT_EQ(children.size(), 3u);
  for (TAVO_DWORD c : children) {
    JOBINFO ci = Wait(c);
    EXPECT_EQ(ci.dwStatus, common::kJobStatusFinished) << c;
    EXPECT_EQ(ci.lExitCode, 3) << c;
  }
}

TEST_F(DerivedJobTest, RepeatJobKilledTakesItsRunningChildAlong) {
  std::string job = Script("long.sh", "touch " + Path("long.$$") + "\nexec sleep 120\n");
  THROWINFOEX t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  std::strncpy(t.szCommand, job.c_str(), sizeof t.szCommand - 1);
  std::strncpy(t.szWorkFolder, instance().dir().c_str(), sizeof t.szWorkFolder - 1);
  t.dwRepeatInterval = 600;
  t.dwRepeatLimit = 5;
  TAVO_DWORD job_no = 0;
  ASSERT_EQ(TavoThrowJob(".", &t, &job_no), 0u);
  std::vector<TAVO_DWORD> children;
  for (int i = 0; i < 600 && children.empty(); ++i) {
    ::usleep(100000);
    children = Children(job_no);
  }
  ASSERT_EQ(children.size(), 1u) << instance().ServiceLog();
  ASSERT_EQ(TavoControlJob(".", 0, static_cast<TAVO_LONG>(job_no)), 0u);
  JOBINFO info = Wait(job_no);
  EXPECT_EQ(info.dwStatus, common::kJobStatusTerminated);
  JOBINFO child = Wait(children[0]);
  EXPECT_EQ(child.dwStatus, common::kJobStatusTerminated);
  EXPECT_EQ(Children(job_no).size(), 1u);  // no further run was thrown
}

TEST_F(DerivedJobTest, JobsThrownByAJobAreItsChildrenAndDieWithIt) {
  std::string child = Script("child.sh", "touch " + Path("child.$1") + "\nexec sleep 120\n");
  std::string submit = instance().install() + "/tvsubmit";
  std::string parent = Script("parent.sh", submit + " /NOWAIT " + child + " one\n" + submit + " /NOWAIT " + child +
                                               " two\ntouch " + Path("parent") + "\nexec sleep 120\n");
  THROWINFO t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  std::strncpy(t.szCommand, parent.c_str(), sizeof t.szCommand - 1);
  std::strncpy(t.szWorkFolder, instance().dir().c_str(), sizeof t.szWorkFolder - 1);
  TAVO_DWORD job_no = 0;
  ASSERT_EQ(TavoThrowJob(".", &t, &job_no), 0u);
  ASSERT_TRUE(WaitFor("parent")) << instance().ServiceLog();
  ASSERT_TRUE(WaitFor("child.one")) << instance().ServiceLog();
  ASSERT_TRUE(WaitFor("child.two")) << instance().ServiceLog();
  std::vector<TAVO_DWORD> children = Children(job_no);
  ASSERT_EQ(children.size(), 2u);

  ASSERT_EQ(TavoControlJob(".", 0, static_cast<TAVO_LONG>(job_no)), 0u);
  JOBINFO info = Wait(job_no);
  EXPECT_EQ(info.dwStatus, common::kJobStatusTerminated);
  for (TAVO_DWORD c : children) {
    JOBINFO ci = Wait(c);
    EXPECT_EQ(ci.dwStatus, common::kJobStatusTerminated) << c;
  }
}

// An inherited output (mode with 0x10) is saved without the kept bit: the
// waiting client prints it and removes the file. An output watched with
// /OUTPUT is kept for the monitor: the job carries the kept bit, nothing is
// printed and the file stays.
TEST_F(DerivedJobTest, SavedOutputReachesTheWaitingClientAndIsRemoved) {
  std::string job = Script("talk.sh", "echo saved-line-$1\n");
  std::string out;
  EXPECT_EQ(instance().RunProgram(
                {"/usr/bin/env", "_TAVO_STDOUT_WATCH=11", instance().install() + "/tvsubmit", job, "one"}, &out),
            0)
      << out;
  EXPECT_NE(out.find("saved-line-one"), std::string::npos) << out;

  struct Case {
    TAVO_DWORD mode;
    bool kept;
  };
  for (const Case c : {Case{0x11, false}, Case{TAVO_STDOUT_OUTPUT, true}}) {
    THROWINFO t{};
    t.dwSize = sizeof t;
    t.dwPriority = TAVO_PRIORITY_NORMAL;
    t.dwStdoutMode = c.mode;
    std::strncpy(t.szCommand, job.c_str(), sizeof t.szCommand - 1);
    std::strncpy(t.szParameters, "two", sizeof t.szParameters - 1);
    TAVO_DWORD job_no = 0;
    ASSERT_EQ(TavoThrowJob(".", &t, &job_no), 0u);
    JOBINFO info = Wait(job_no);
    EXPECT_EQ(info.dwStatus, common::kJobStatusFinished) << c.mode;
    EXPECT_EQ((info.dwJobType & TAVO_JOBFLAG_STDOUT_KEPT) != 0, c.kept) << c.mode;
    ASSERT_NE(info.szStdoutFile[0], '\0') << c.mode;
    // The service names the file with a backslash before its base name.
    std::string saved = info.szStdoutFile;
    std::replace(saved.begin(), saved.end(), '\\', '/');
    EXPECT_EQ(::access(saved.c_str(), F_OK) == 0, c.kept) << c.mode << " " << saved;
  }
}

}  // namespace
