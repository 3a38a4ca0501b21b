// NQS jobs of the engine through the real linkage library and a Slurm
// cluster of the test's own: the job runs in Slurm, its end code comes back
// through the finish callback into the end notice, a forced end cancels it
// in Slurm, and bad queues or a controller that is down end the job with a
// start error. The engine without a usable linkage library refuses NQS jobs.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <thread>

#include <slurm/slurm_errno.h>

#include "libs/common/records/names.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "services/tvnqslink/testing/slurm_cluster.h"
#include "services/tvnqslink/tvnqslink.h"
#include "services/tvrunner/engine.h"
#include "services/tvrunner/exports.h"
#include "services/tvrunner/nqs.h"
#include "services/tvrunner/tests/runner_fixture.h"
#include "tests/support/require.h"

// libslurm leaks the controller's answer when it refuses a submission (its
// error path returns before freeing the message); nothing of ours is
// allocated inside that call.
extern "C" const char* __lsan_default_suppressions() { return "leak:slurm_submit_batch_job\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

namespace runnertest {
namespace {

using common::TAVO_MAILID_CREATE;
using common::TAVO_MAILID_ERROR;
using common::TAVO_MAILID_FINISH;
using common::TAVO_MAILID_TERM;

class NqsEngineTest : public EngineTest {
 protected:
  static void SetUpTestSuite() { slurm_.Start(); }
  static void TearDownTestSuite() { slurm_.Stop(); }

  void SetUp() override {
    EngineTest::SetUp();
    TV_REQUIRE(tvtest::SlurmCluster::Installed()) << "Slurm is not installed (scripts/setup)";
    TV_REQUIRE(slurm_.started) << "the test's Slurm cluster did not start: " << slurm_.error;
    platform::RegKey key;
    ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, platform::ProductKeyPath() + "\\TVNQSLINK"), 0u);
    ASSERT_EQ(key.SetString("SlurmConf", slurm_.cluster->conf()), 0u);
    ASSERT_EQ(key.SetString("SpoolFolder", tmp() + "/spool"), 0u);
    ASSERT_EQ(key.SetDword("PollInterval", 100), 0u);
    runner::SetNqsLibraryPathForTest(BinDir() + "/" + tvnqslink::kLibraryFile);
  }

  void StartWithLinkage() {
    DWORD nqs = 7;
    ASSERT_EQ(TvInitializeJobControl(&nqs), 1u);
    ASSERT_EQ(nqs, 1u) << "the linkage did not open";
  }

  // An NQS job request for `queue`.
  common::TV_JOB_REQUEST NqsRequest(DWORD job_no, const std::string& command, const std::string& queue) {
    auto r = Request(job_no, command);
    queues_.push_back(std::make_unique<std::string>(queue));
    r.QueueName = queues_.back()->c_str();
    r.Flags = common::kJobRequestFlagNqs;
    return r;
  }

  static tvtest::SharedSlurmCluster slurm_;
  std::vector<std::unique_ptr<std::string>> queues_;
};

tvtest::SharedSlurmCluster NqsEngineTest::slurm_;

TEST_F(NqsEngineTest, JobRunsInSlurmAndItsEndCodeComesBack) {
  FakeStatusServer server;
  StartWithLinkage();
  EXPECT_EQ(Events(0x60001B59).size(), 1u);
  auto req = NqsRequest(71, Script("nqs.sh", "echo out-of-slurm\nexit 5\n"), "tvq@req71");
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice create, finish;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, 71, &create));
  EXPECT_EQ(common::FieldText(create.block().ExecMachine), "tvq@req71");
  std::uint32_t id = slurm_.cluster->FindJob(71);
  EXPECT_NE(id, 0u) << "the job is not in Slurm";
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 71, &finish, 90000));
  EXPECT_EQ(finish.end().ExitCode, 5u);
  EXPECT_EQ(finish.end().EndKind, 1u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  EXPECT_EQ(slurm_.cluster->JobState(id), "FAILED");
  EXPECT_NE(slurm_.cluster->Run("scontrol -o show job " + std::to_string(id)).find("UserId=root("), std::string::npos);
  EXPECT_NE(tvtest::ReadFile(SaveFile(71)).find("out-of-slurm\n"), std::string::npos);
  EXPECT_EQ(server.Count(TAVO_MAILID_ERROR, 71), 0);
}

// The Slurm job gets the job's environment as a local start gives it: the
// submitter's saved variables and the engine's _TAVO_ variables, never the
// engine process's own.
TEST_F(NqsEngineTest, JobEnvironmentReachesSlurm) {
  FakeStatusServer server;
  StartWithLinkage();
  ::setenv("TVNQS_ENGINE_ONLY", "leaked", 1);
  std::string ev = install_dir() + "/TEMP/_EVnqs1.tmp";
  std::string block("SAVED_VAR=from submitter\0PATH=/usr/bin:/bin\0\0", 45);
  block.push_back('\0');
  tvtest::WriteFile(ev, block);
  auto req = NqsRequest(74,
                        Script("env.sh",
                               "echo \"saved=$SAVED_VAR\"\n"
                               "echo \"engine=${TVNQS_ENGINE_ONLY-unset}\"\n"
                               "env | grep '^_TAVO_' | sort\n"),
                        "tvq@req74");
  req.EnvFile = ev.c_str();
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice finish;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 74, &finish, 90000));
  EXPECT_EQ(finish.end().ExitCode, 0u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  ::unsetenv("TVNQS_ENGINE_ONLY");
  std::string out = tvtest::ReadFile(SaveFile(74));
  for (const char* line : {"saved=from submitter", "engine=unset", "_TAVO_CURJOBNO=0000004a",
                           "_TAVO_QUEUENAME=tvq@req74", "_TAVO_USERNAME=root"}) {
    EXPECT_NE(out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << out;
  }
  EXPECT_NE(::access(ev.c_str(), F_OK), 0) << "the environment file is left";
}

// A forced end reaches the job where it runs: the queue address names this
// engine, and the job is cancelled in Slurm.
TEST_F(NqsEngineTest, KillCancelsTheJobInSlurm) {
  FakeStatusServer server;
  StartWithLinkage();
  auto req = NqsRequest(72, Script("long.sh", "sleep 120\n"), "tvq@req72");
  ASSERT_EQ(TvExecJob(&req), 0u);
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, 72, nullptr));
  std::uint32_t id = slurm_.cluster->FindJob(72);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(slurm_.cluster->WaitJobState(id, "RUNNING", tvtest::TimeLimitMs(30000)), "RUNNING");
  // The job's and the queue's status through the exports.
  TV_NQS_JOB_STATUS st{};
  ASSERT_EQ(TvnqsGetJobStatus(72, "tvq@req72", &st), 0u);
  EXPECT_EQ(st.state, tvnqslink::kNqsStateRunning);
  EXPECT_EQ(st.slurm_job_id, id);
  DWORD up = 0, jobs = 0;
  ASSERT_EQ(TvnqsGetQueStatus("tvq@any", &up, &jobs), 0u);
  EXPECT_EQ(up, 1u);
  EXPECT_EQ(jobs, 1u);
  EXPECT_EQ(TvnqsGetQueStatus("tvq", &up, &jobs), runner::kResNqsClosed);
  ASSERT_EQ(TvJobControl("tvq@req72", 72, 0), 0u);  // terminate
  Notice term;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_TERM, 72, &term, 60000));
  EXPECT_EQ(term.end().ExitCode, 0xFFFFFFFFu);
  EXPECT_EQ(slurm_.cluster->WaitJobState(id, "CANCELLED", tvtest::TimeLimitMs(30000)), "CANCELLED");
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  EXPECT_EQ(server.Count(TAVO_MAILID_FINISH, 72), 0);
}

// Bad queues end the job at once with a start error and its code.
TEST_F(NqsEngineTest, BadQueuesGiveStartErrors) {
  FakeStatusServer server;
  StartWithLinkage();
  struct Case {
    const char* queue;
    DWORD code;
  } const kCases[] = {
      {"nosuch@r", tvnqslink::kNqsErrorBase + ESLURM_INVALID_PARTITION_NAME},
      {"tvq", runner::kResNqsClosed},  // no connector character
  };
  std::string ok = Script("ok.sh", "exit 0\n");
  DWORD job_no = 80;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.queue);
    auto req = NqsRequest(job_no, ok, c.queue);
    ASSERT_EQ(TvExecJob(&req), 0u);
    Notice error;
    ASSERT_TRUE(server.WaitFor(TAVO_MAILID_ERROR, job_no, &error));
    EXPECT_EQ(error.block().ExitCode, c.code);
    EXPECT_EQ(server.Count(TAVO_MAILID_CREATE, job_no), 0);
    ++job_no;
  }
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
}

// A connector character from the settings: the queue name written with it
// runs in the partition before it.
TEST_F(NqsEngineTest, ConnectorCharacterFromTheSettings) {
  platform::RegKey key;
  ASSERT_EQ(
      key.Create(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\" + common::kRegInitInfo),
      0u);
  ASSERT_EQ(key.SetString("NqsConnectorChar", "#"), 0u);
  FakeStatusServer server;
  StartWithLinkage();
  char c = 0;
  ASSERT_EQ(runner::NqsConnectorChar(&c), 0u);
  EXPECT_EQ(c, '#');
  auto req = NqsRequest(73, Script("ok.sh", "exit 0\n"), "tvq#r73");
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice finish;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 73, &finish, 90000));
  EXPECT_EQ(finish.end().ExitCode, 0u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
}

// With the controller down the submission fails with the linkage's code
// within the cluster's message time-out, never a hang.
TEST_F(NqsEngineTest, ZControllerDownGivesAStartError) {
  FakeStatusServer server;
  StartWithLinkage();
  slurm_.cluster->StopController();
  auto req = NqsRequest(74, Script("ok.sh", "exit 0\n"), "tvq@r74");
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice error;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_ERROR, 74, &error, 30000));
  EXPECT_EQ(error.block().ExitCode, tvnqslink::kNqsErrorBase + SLURMCTLD_COMMUNICATIONS_CONNECTION_ERROR);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
}

// The queue address and request identifier of NQS queue names.
TEST(NqsNames, QueueAddressAndRequestId) {
  struct Case {
    const char* name;
    char connector;
    bool ok;
    const char* address;
    const char* id;
  } const kCases[] = {
      {"batch@123", '@', true, "batch@123", "123"},
      {"batch#123", '#', true, "batch@123", "123"},
      {"a#b#77", '#', true, "a#b@77", "77"},  // the last connector counts
      {"batch@123", '#', false, "", ""},
      {"batch", '@', false, "", ""},
      {"verylongqueuename@12345678901234567", '@', true, "verylongqueuena", "123456789012345"},  // both cut at 15
      {"q@", '@', true, "q@", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string address, id;
    EXPECT_EQ(runner::NqsQueueAddress(c.name, c.connector, &address), c.ok);
    EXPECT_EQ(runner::NqsRequestId(c.name, c.connector, &id), c.ok);
    if (c.ok) {
      EXPECT_EQ(address, c.address);
      EXPECT_EQ(id, c.id);
    }
  }
}

// No linkage library: the engine starts without NQS, gives no event, and
// refuses NQS jobs; a library that lacks a function is reported and stays
// unused; requests the linkage does not carry out are refused without it.
TEST_F(EngineTest, WithoutALinkageLibraryNqsJobsAreRefused) {
  runner::SetNqsLibraryPathForTest(tmp() + "/no-such-linkage.so");
  FakeStatusServer server;
  DWORD nqs = 7;
  ASSERT_EQ(TvInitializeJobControl(&nqs), 1u);
  EXPECT_EQ(nqs, 0u);
  EXPECT_TRUE(Events(0xE0001C21).empty());
  char c = 0;
  EXPECT_EQ(runner::NqsConnectorChar(&c), 0x60000025u);
  auto req = Request(90, Script("ok.sh", "exit 0\n"));
  req.Flags = common::kJobRequestFlagNqs;
  req.QueueName = "tvq@r";
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice error;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_ERROR, 90, &error));
  EXPECT_EQ(error.block().ExitCode, runner::kResNqsClosed);

  // Another library in its place: the lookup of the first function fails.
  runner::SetNqsLibraryPathForTest(BinDir() + "/libtvgateway.so");
  EXPECT_EQ(TvnqsOpen(&TvnqsFinishCallback), 0x60000025u);
  auto events = Events(0xE0001C21);
  ASSERT_EQ(events.size(), 1u);
  const std::string& data = events[0].data;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()),
                        ::strnlen(reinterpret_cast<const char*>(data.data()), data.size())),
            "GetProcAddress(TavoNqsOpen)");
  EXPECT_EQ(runner::NqsConnectorChar(&c), 0x60000025u);
  EXPECT_EQ(TvnqsTerminateJob(90, "tvq@r", 1, "root"), runner::kResNqsClosed);
  EXPECT_EQ(TvnqsTerminateJob(90, "tvq", 0, "root"), runner::kResNqsClosed);
  EXPECT_EQ(TvnqsDequeueJob(90, "tvq", "root"), runner::kResNqsClosed);
  EXPECT_EQ(TvnqsSuspendJob(90, "tvq@r"), runner::kResNqsClosed);
  EXPECT_EQ(TvnqsResumeJob(90, "tvq@r"), runner::kResNqsClosed);
  EXPECT_EQ(TvnqsHoldJob(), runner::kResNqsClosed);
  EXPECT_EQ(TvnqsReleaseJob(), runner::kResNqsClosed);
  EXPECT_EQ(TvnqsGetQueStatus("tvq", nullptr, nullptr), runner::kResNqsClosed);
  // Finish calls for no job or a job that does not run only trace (and
  // report the bad number).
  TvnqsFinishCallback(0xFFFFFFFF, 0);
  TvnqsFinishCallback(12345, 0);
  EXPECT_EQ(Events(0xE0000C27).size(), 1u);
  EXPECT_EQ(TvnqsClose(), 0u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
}

}  // namespace
}  // namespace runnertest

namespace runnertest {
namespace {

// The engine against the scriptable stand-in of the linkage.
class FakeNqsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    platform::RegKey q;
    ASSERT_EQ(q.Create(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\JOBQUEUE\\tvq@r"), 0u);
    EXPECT_EQ(q.SetDword("ExecErrorRetryCount", 1), 0u);
    EXPECT_EQ(q.SetDword("ExecErrorRetryInterval", 0), 0u);
    std::string path = BinDir() + "/libtvnqslink_fake.so";
    runner::SetNqsLibraryPathForTest(path);
    fake_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(fake_, nullptr) << ::dlerror();
    script_ =
        reinterpret_cast<void (*)(std::uint32_t, std::uint32_t, bool, std::uint32_t)>(::dlsym(fake_, "FakeNqsScript"));
    open_result_ = reinterpret_cast<void (*)(std::uint32_t)>(::dlsym(fake_, "FakeNqsOpenResult"));
    finish_ = reinterpret_cast<bool (*)(std::uint32_t, std::uint32_t)>(::dlsym(fake_, "FakeNqsFinish"));
    calls_ = reinterpret_cast<int (*)(const char*)>(::dlsym(fake_, "FakeNqsCalls"));
    last_ = reinterpret_cast<void (*)(const char*, char*, std::size_t)>(::dlsym(fake_, "FakeNqsLast"));
    ASSERT_TRUE(script_ && open_result_ && finish_ && calls_ && last_);
  }
  void StartWithFake() {
    DWORD nqs = 7;
    ASSERT_EQ(TvInitializeJobControl(&nqs), 1u);
    ASSERT_EQ(nqs, 1u);
  }
  common::TV_JOB_REQUEST NqsJob(DWORD job_no, const char* user = "root") {
    auto r = Request(job_no, Script("j.sh", "exit 0\n"));
    r.QueueName = "tvq@r";
    r.UserName = user;
    r.Flags = common::kJobRequestFlagNqs;
    return r;
  }
  std::string Last(const char* which) {
    char buf[300] = {0};
    last_(which, buf, sizeof buf);
    return buf;
  }

  void* fake_ = nullptr;
  void (*script_)(std::uint32_t, std::uint32_t, bool, std::uint32_t) = nullptr;
  void (*open_result_)(std::uint32_t) = nullptr;
  bool (*finish_)(std::uint32_t, std::uint32_t) = nullptr;
  int (*calls_)(const char*) = nullptr;
  void (*last_)(const char*, char*, std::size_t) = nullptr;
};

// A job that ends while its submission is being answered still ends with
// its code; the linkage gets the queue address and the job's resolved
// account, not the name the request holds.
TEST_F(FakeNqsTest, EndDuringTheSubmissionEndsTheJob) {
  script_(0, 0, true, 4);
  FakeStatusServer server;
  StartWithFake();
  auto req = NqsJob(110, "WORKGROUP\\root");
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice finish;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 110, &finish));
  EXPECT_EQ(finish.end().ExitCode, 4u);
  EXPECT_EQ(server.Count(TAVO_MAILID_CREATE, 110), 1);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
  EXPECT_EQ(Last("user"), "root");
  EXPECT_EQ(Last("queue"), "tvq@r");
  EXPECT_EQ(calls_("qsub"), 1);
}

// A delete that the linkage refuses is retried as the queue says and
// reported; the job goes on and ends when the batch system ends it.
TEST_F(FakeNqsTest, RefusedDeleteIsReportedAndTheJobGoesOn) {
  script_(0, 0x63000001, false, 0);
  FakeStatusServer server;
  StartWithFake();
  auto req = NqsJob(111);
  ASSERT_EQ(TvExecJob(&req), 0u);
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_CREATE, 111, nullptr));
  ASSERT_EQ(TvJobControl(computer_.c_str(), 111, 0), 0u);
  for (int i = 0; i < 100 && Events(0xE0000C25).empty(); ++i) runner::SleepMs(50);
  EXPECT_EQ(Events(0xE0000C25).size(), 1u);
  EXPECT_EQ(calls_("qdel"), 1);
  EXPECT_EQ(Last("id"), "r");
  EXPECT_EQ(server.Count(TAVO_MAILID_TERM, 111), 0);
  ASSERT_TRUE(finish_(111, 9));
  Notice finish;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_FINISH, 111, &finish));
  EXPECT_EQ(finish.end().ExitCode, 9u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
}

// A job whose start cannot be announced is not left running unseen in the
// batch system: the engine deletes it there.
TEST_F(FakeNqsTest, UnannouncedJobIsDeletedInTheBatchSystem) {
  script_(0, 0, false, 0);
  FakeStatusServer server(FakeStatusServer::Answer::kNever);
  StartWithFake();
  auto req = NqsJob(112);
  ASSERT_EQ(TvExecJob(&req), 0u);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(60000));
  EXPECT_EQ(calls_("qsub"), 1);
  EXPECT_EQ(calls_("qdel"), 1);
}

// An open that the linkage refuses: reported, no NQS jobs, but the library
// stays loaded and its connector character is known.
TEST_F(FakeNqsTest, RefusedOpenLeavesNqsOff) {
  open_result_(0x63F00007);
  FakeStatusServer server;
  DWORD nqs = 7;
  ASSERT_EQ(TvInitializeJobControl(&nqs), 1u);
  EXPECT_EQ(nqs, 0u);
  auto events = Events(0xE0001C22);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data.substr(0, 13), "g_TavoNqsOpen");
  ASSERT_GE(events[0].strings.size(), 2u);
  EXPECT_EQ(events[0].strings[1], "63f00007");
  char c = 0;
  EXPECT_EQ(runner::NqsConnectorChar(&c), 0u);
  EXPECT_EQ(c, '@');
  auto req = NqsJob(113);
  ASSERT_EQ(TvExecJob(&req), 0u);
  Notice error;
  ASSERT_TRUE(server.WaitFor(TAVO_MAILID_ERROR, 113, &error));
  EXPECT_EQ(error.block().ExitCode, runner::kResNqsClosed);
  EXPECT_EQ(calls_("qsub"), 0);
  ASSERT_TRUE(runner::WaitJobThreadsIdle(30000));
}

}  // namespace
}  // namespace runnertest
