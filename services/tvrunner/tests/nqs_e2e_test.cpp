// NQS jobs on a real instance: a queue whose name holds the connector
// character hands its jobs to the Slurm cluster of the test's own through
// the engine and the linkage library; the waiting client sees the Slurm
// job's end code, and a kill through the client library cancels the job
// in Slurm.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "libs/common/records/job_record.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "services/tvnqslink/testing/slurm_cluster.h"
#include "tests/support/instance.h"
#include "tests/support/require.h"

namespace {

// Runs batch jobs from the client library down to a private Slurm cluster and checks both ends of
// the path. Each test adds a queue, submits a shell script to it and waits for the job through the
// client API, then compares the reported result with the state Slurm holds for the same job
// number. The tests share one cluster, which must be up before the instance settings are written,
// since those carry its configuration path.
class NqsInstanceTest : public tvtest::InstanceTest {
 protected:
  static void SetUpTestSuite() { slurm_.Start(); }
  static void TearDownTestSuite() { slurm_.Stop(); }

  void SetUp() override {
    // Checked ahead of the base set-up because BeforeStart goes through slurm_.cluster.
    TV_REQUIRE(tvtest::SlurmCluster::Installed()) << "Slurm is not installed (scripts/setup)";
    TV_REQUIRE(slurm_.started) << "the test's Slurm cluster did not start: " << slurm_.error;
    tvtest::InstanceTest::SetUp();
  }

  tvtest::InstanceOptions Options() override {
    tvtest::InstanceOptions o;
    o.batch_queue_linkage = true;
    return o;
  }

  void BeforeStart() override {
    platform::RegKey key;
    ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, platform::ProductKeyPath() + "\\TVNQSLINK"), 0u);
    ASSERT_EQ(key.SetString("SlurmConf", slurm_.cluster->conf()), 0u);
    ASSERT_EQ(key.SetDword("PollInterval", 200), 0u);
  }

  std::string Script(const std::string& name, const std::string& body) {
    std::string path = instance().dir() + "/" + name;
    tvtest::WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // The name is cut at 15 characters; q starts zeroed, so a shorter name such as "tvq@r1" keeps
  // its terminator.
  void AddNqsQueue(const char* name) {
    tagTAV_JOBQUEUEINFO q{};
    q.dwType = 1;
    q.lMaxRunning = -1;
    q.dwPriority = 5;
    q.dwMachineCount = 1;
    std::strncpy(q.szMachineNames[0], instance().server_name().c_str(), 16);
    std::strncpy(q.szQueueName, name, 15);
    q.dwRetryCount = 1;
    q.dwRetryInterval = 1;
    ASSERT_EQ(TavoAddJobQueue(".", &q), 0u) << instance().ServiceLog();
  }

  // A failed throw is recorded without stopping the test, and job_no then normally stays 0, so
  // callers assert that it is not 0 before using it.
  TAVO_DWORD Submit(const char* queue, const std::string& command) {
    THROWINFOEX t{};
    t.dwSize = sizeof t;
    t.dwPriority = TAVO_PRIORITY_NORMAL;
    std::strncpy(t.szCommand, command.c_str(), sizeof t.szCommand - 1);
    std::strncpy(t.szQueueName, queue, sizeof t.szQueueName - 1);
    std::strncpy(t.szWorkFolder, instance().dir().c_str(), sizeof t.szWorkFolder - 1);
    TAVO_DWORD job_no = 0;
    EXPECT_EQ(TavoThrowJobEx(".", &t, &job_no), 0u) << instance().ServiceLog();
    return job_no;
  }

  // Blocks for at most 120000 ms, that is two minutes.
  JOBINFO Wait(TAVO_DWORD job_no) {
    JOBINFO info{};
    info.dwSize = sizeof info;
    EXPECT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job_no), &info, 120000), 0u) << instance().ServiceLog();
    return info;
  }

  static tvtest::SharedSlurmCluster slurm_;
};

tvtest::SharedSlurmCluster NqsInstanceTest::slurm_;

TEST_F(NqsInstanceTest, QueuedJobRunsInSlurmAndEndsWithItsCode) {
  AddNqsQueue("tvq@r1");
  TAVO_DWORD job_no = Submit("tvq@r1", Script("nqs.sh", "exit 6\n"));
  ASSERT_NE(job_no, 0u);
  JOBINFO info = Wait(job_no);
  EXPECT_EQ(info.dwStatus, common::kJobStatusFinished) << instance().ServiceLog();
  EXPECT_EQ(info.lExitCode, 6);
  std::uint32_t id = slurm_.cluster->FindJob(job_no);
  ASSERT_NE(id, 0u) << "the job did not go to Slurm";
  // Slurm marks a job with a non-zero exit code as FAILED, so exit 6 gives this state although the
  // client sees a finished job.
  EXPECT_EQ(slurm_.cluster->JobState(id), "FAILED");
}

TEST_F(NqsInstanceTest, KillCancelsTheJobInSlurm) {
  AddNqsQueue("tvq@r2");
  TAVO_DWORD job_no = Submit("tvq@r2", Script("long.sh", "sleep 120\n"));
  ASSERT_NE(job_no, 0u);
  std::uint32_t id = 0;
  // The job number can be known before Slurm has the job, so the lookup is repeated up to 600
  // times at 100 ms, about 60 seconds; 0 means not found yet.
  for (int i = 0; i < 600 && id == 0; ++i) {
    ::usleep(100000);
    id = slurm_.cluster->FindJob(job_no);
  }
  ASSERT_NE(id, 0u) << instance().ServiceLog();
  // Waiting for RUNNING makes the kill hit a job that has started, not one still pending.
  ASSERT_EQ(slurm_.cluster->WaitJobState(id, "RUNNING", tvtest::TimeLimitMs(30000)), "RUNNING");
  ASSERT_EQ(TavoControlJob(".", 0, static_cast<TAVO_LONG>(job_no)), 0u) << instance().ServiceLog();
  JOBINFO info = Wait(job_no);
  EXPECT_EQ(info.dwStatus, common::kJobStatusTerminated);
  // Slurm's state may change after the client's wait returns, so it is waited for, not read once.
  EXPECT_EQ(slurm_.cluster->WaitJobState(id, "CANCELLED", tvtest::TimeLimitMs(30000)), "CANCELLED");
}

}  // namespace
