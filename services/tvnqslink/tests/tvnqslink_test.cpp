// The batch-queue linkage against a real single-node Slurm cluster of the
// test's own: jobs run in Slurm as their user, their end codes come back
// through the finish callback, a delete cancels them in Slurm, and bad
// input or a controller that is down gives the linkage's error, not a hang.
#include "services/tvnqslink/tvnqslink.h"

#include <dlfcn.h>
#include <pwd.h>
#include <slurm/slurm_errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/TAVO/tavo.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "services/tvnqslink/testing/slurm_cluster.h"
#include "tests/support/machine_root.h"
#include "tests/support/require.h"

// libslurm leaks the controller's answer when it refuses a submission (its
// error path returns before freeing the message); nothing of ours is
// allocated inside that call.
extern "C" const char* __lsan_default_suppressions() { return "leak:slurm_submit_batch_job\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

namespace {

using tvnqslink::kNqsErrorBase;

// Ends reported through the finish callback.
struct Ends {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint32_t, std::uint32_t> codes;
  int calls = 0;
};
Ends& TheEnds() {
  static Ends* e = new Ends;
  return *e;
}
void OnFinish(std::uint32_t job_no, std::uint32_t code) {
  Ends& e = TheEnds();
  std::lock_guard<std::mutex> lock(e.mu);
  e.codes[job_no] = code;
  ++e.calls;
  e.cv.notify_all();
}

struct Linkage {
  void* lib = nullptr;
  TavoNqsOpenFn open = nullptr;
  TavoNqsQsubFn qsub = nullptr;
  TavoNqsQsubEnvFn qsub_env = nullptr;
  TavoNqsQdelFn qdel = nullptr;
  TavoGetNqsStatusFn status = nullptr;
  TavoGetNqsQueStatusFn que = nullptr;
  TavoNqsCloseFn close = nullptr;
};

class NqsLinkTest : public tvtest::MachineRootTest {
 protected:
  static void SetUpTestSuite() { slurm_.Start(); }
  static void TearDownTestSuite() { slurm_.Stop(); }

  // The spool folder's name under the test's folder, as the system names it.
  virtual std::string SpoolName() const { return "spool"; }

  void SetUp() override {
    MachineRootTest::SetUp();
    TV_REQUIRE(tvtest::SlurmCluster::Installed()) << "Slurm is not installed (scripts/setup)";
    TV_REQUIRE(slurm_.started) << "the test's Slurm cluster did not start: " << slurm_.error;
    ASSERT_EQ(platform::WriteProductInfo(install_dir(), "07.20"), 0u);
    ::chmod(tmp().c_str(), 0755);
    spool_ = tmp() + "/" + SpoolName();
    platform::RegKey key;
    ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, platform::ProductKeyPath() + "\\TVNQSLINK"), 0u);
    ASSERT_EQ(key.SetString("SlurmConf", slurm_.cluster->conf()), 0u);
    // The setting is CP932; spool_ is the system's name of the folder.
    ASSERT_EQ(key.SetString("SpoolFolder", platform::Cp932FromSystem(spool_)), 0u);
    ASSERT_EQ(key.SetDword("PollInterval", 100), 0u);
    std::string path = MachineRootTest::BinDir() + "/" + tvnqslink::kLibraryFile;
    l_.lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(l_.lib, nullptr) << ::dlerror();
    l_.open = reinterpret_cast<TavoNqsOpenFn>(::dlsym(l_.lib, "TavoNqsOpen"));
    l_.qsub = reinterpret_cast<TavoNqsQsubFn>(::dlsym(l_.lib, "TavoNqsQsub"));
    l_.qdel = reinterpret_cast<TavoNqsQdelFn>(::dlsym(l_.lib, "TavoNqsQdel"));
    l_.qsub_env = reinterpret_cast<TavoNqsQsubEnvFn>(::dlsym(l_.lib, "TavoNqsQsubEnv"));
    ASSERT_NE(l_.qsub_env, nullptr);
    l_.status = reinterpret_cast<TavoGetNqsStatusFn>(::dlsym(l_.lib, "TavoGetNqsStatus"));
    l_.que = reinterpret_cast<TavoGetNqsQueStatusFn>(::dlsym(l_.lib, "TavoGetNqsQueStatus"));
    l_.close = reinterpret_cast<TavoNqsCloseFn>(::dlsym(l_.lib, "TavoNqsClose"));
    for (const char* name : {"TavoNqsOpen", "TavoNqsQsub", "TavoNqsQstat", "TavoNqsQdel", "TavoGetNqsStatus",
                             "TavoGetNqsQueStatus", "TavoNqsClose", "TavoNqsMain"}) {
      ASSERT_NE(::dlsym(l_.lib, name), nullptr) << name;
    }
    ASSERT_EQ(l_.open(&OnFinish), 0u);
    opened_ = true;
  }

  void TearDown() override {
    if (opened_) l_.close();
    if (l_.lib) ::dlclose(l_.lib);
    MachineRootTest::TearDown();
  }

  // A submission record as the engine builds it.
  THROWINFOEX Record(const std::string& address, const std::string& command, const std::string& params = "",
                     const char* user = "root") {
    THROWINFOEX t;
    std::memset(&t, 0, sizeof t);
    t.dwSize = 1120;
    t.dwPriority = 2;
    platform::CopyCut(t.szQueueName, sizeof t.szQueueName, address);
    platform::CopyCut(t.szJobName, sizeof t.szJobName, "nqstest");
    platform::CopyCut(t.szCommand, sizeof t.szCommand, command);
    platform::CopyCut(t.szParameters, sizeof t.szParameters, params);
    platform::CopyCut(t.szWorkFolder, sizeof t.szWorkFolder, tmp());
    platform::CopyCut(t.szUserName, sizeof t.szUserName, user);
    return t;
  }

  std::string Script(const std::string& name, const std::string& body) {
    std::string path = tmp() + "/" + name;
    tvtest::WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Waits for the finish call of a job; false after the time-out.
  static bool WaitEnd(std::uint32_t job_no, std::uint32_t* code, int timeout_ms = 60000) {
    Ends& e = TheEnds();
    std::unique_lock<std::mutex> lock(e.mu);
    bool got = e.cv.wait_for(lock, std::chrono::milliseconds(tvtest::TimeLimitMs(timeout_ms)),
                             [&] { return e.codes.count(job_no) != 0; });
    if (got && code) *code = e.codes[job_no];
    return got;
  }
  static bool Ended(std::uint32_t job_no) {
    Ends& e = TheEnds();
    std::lock_guard<std::mutex> lock(e.mu);
    return e.codes.count(job_no) != 0;
  }

  static tvtest::SharedSlurmCluster slurm_;
  Linkage l_;
  bool opened_ = false;
  std::string spool_;
};

tvtest::SharedSlurmCluster NqsLinkTest::slurm_;

// Each job runs in Slurm and its end code comes back through the callback.
TEST_F(NqsLinkTest, JobsRunInSlurmAndReportTheirEndCodes) {
  struct Case {
    const char* name;
    const char* body;
    const char* params;
    std::uint32_t want;
  } const kCases[] = {
      {"ok.sh", "exit 0\n", "", 0},
      {"seven.sh", "exit 7\n", "", 7},
      // Words with blanks and shell characters arrive as they are, never
      // as shell code.
      {"args.sh", "[ \"$1\" = 'a b' ] && [ \"$2\" = '$(x);`y`' ] && exit 3; exit 9\n", "\"a b\" $(x);`y`", 3},
  };
  std::uint32_t job_no = 4101;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    THROWINFOEX t = Record("tvq@req1", Script(c.name, c.body), c.params);
    ASSERT_EQ(l_.qsub(0, job_no, &t), 0u);
    std::uint32_t id = slurm_.cluster->FindJob(job_no);
    EXPECT_NE(id, 0u) << "no Slurm job for " << job_no;
    std::uint32_t code = 0;
    ASSERT_TRUE(WaitEnd(job_no, &code));
    EXPECT_EQ(code, c.want);
    EXPECT_EQ(slurm_.cluster->WaitJobState(id, "COMPLETED|FAILED", 10000), c.want == 0 ? "COMPLETED" : "FAILED");
    ++job_no;
  }
}

// The job's output reaches the save file that the record names, through
// the spool, and the spool is emptied; handling 3 lets Slurm write the
// user's own file.
TEST_F(NqsLinkTest, OutputReachesTheNamedFile) {
  std::string save = tmp() + "/save.tmp";
  tvtest::WriteFile(save, "");
  THROWINFOEX t = Record("tvq@r", Script("out.sh", "echo from-slurm\nexit 0\n"));
  t.dwStdoutMode = 1;
  platform::CopyCut(t.szStdoutFile, sizeof t.szStdoutFile, save);
  ASSERT_EQ(l_.qsub(0, 4201, &t), 0u);
  ASSERT_TRUE(WaitEnd(4201, nullptr));
  EXPECT_EQ(tvtest::ReadFile(save), "from-slurm\n");
  struct stat st {};
  ASSERT_EQ(::stat(spool_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u) << "the spool must not be writable by others";
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + spool_ + "')\"").c_str()), 0) << "spool left behind";

  std::string user_file = tmp() + "/mine.txt";
  THROWINFOEX u = Record("tvq@r", Script("out3.sh", "echo to-user-file\n"));
  u.dwStdoutMode = 3;
  platform::CopyCut(u.szStdoutFile, sizeof u.szStdoutFile, user_file);
  ASSERT_EQ(l_.qsub(0, 4202, &u), 0u);
  ASSERT_TRUE(WaitEnd(4202, nullptr));
  EXPECT_EQ(tvtest::ReadFile(user_file), "to-user-file\n");
}

// A spool folder setting with a Japanese name: the spool is made under the
// system's name of the folder, the service account's own, and the job's
// output passes through it to the saved file.
class NqsLinkJapaneseSpoolTest : public NqsLinkTest {
 protected:
  std::string SpoolName() const override { return platform::SystemPath("ジョブスプール"); }
};

TEST_F(NqsLinkJapaneseSpoolTest, TheSpoolIsMadeUnderTheSystemsName) {
  std::string save = tmp() + "/save.tmp";
  tvtest::WriteFile(save, "");
  THROWINFOEX t = Record("tvq@r", Script("out.sh", "echo through-the-spool\nexit 0\n"));
  t.dwStdoutMode = 1;
  platform::CopyCut(t.szStdoutFile, sizeof t.szStdoutFile, save);
  ASSERT_EQ(l_.qsub(0, 4211, &t), 0u);
  ASSERT_TRUE(WaitEnd(4211, nullptr));
  EXPECT_EQ(tvtest::ReadFile(save), "through-the-spool\n");
  struct stat st {};
  ASSERT_EQ(::stat(spool_.c_str(), &st), 0) << "no spool under the system's name";
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 022, 0u);
}

// The Slurm job gets the environment the engine hands over, with its job
// number and the account's basic variables where they are missing, and
// never a variable of the submitting process's own.
TEST_F(NqsLinkTest, JobGetsTheGivenEnvironment) {
  ::setenv("TVNQS_SERVICE_ONLY", "leaked", 1);
  std::string job = Script("env.sh",
                           "echo \"mine=$MY_VAR\"\n"
                           "echo \"cur=$_TAVO_CURJOBNO\"\n"
                           "echo \"svc=${TVNQS_SERVICE_ONLY-unset}\"\n"
                           "echo \"no=$TAVO_NQS_JOBNO\"\n"
                           "echo \"path=$PATH\"\n"
                           "echo \"user=$USER home=$HOME\"\n");
  struct Case {
    const char* what;
    std::vector<std::string> env;  // empty: TavoNqsQsub
    std::vector<std::string> want;
  } const kCases[] = {
      {"given",
       {"MY_VAR=a b;$(c)", "_TAVO_CURJOBNO=00001130", "PATH=/usr/bin:/bin", "TAVO_NQS_JOBNO=1", "=C:=C:\\x",
        "NOEQUALS"},
       {"mine=a b;$(c)", "cur=00001130", "svc=unset", "no=4400", "path=/usr/bin:/bin", "user=root home=/root"}},
      {"none", {}, {"mine=", "cur=", "svc=unset", "no=4400", "path=/usr/local/bin:/usr/bin:/bin"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string save = tmp() + "/env-" + c.what + ".tmp";
    tvtest::WriteFile(save, "");
    THROWINFOEX t = Record("tvq@r", job);
    t.dwStdoutMode = 1;
    platform::CopyCut(t.szStdoutFile, sizeof t.szStdoutFile, save);
    std::vector<const char*> entries;
    for (const auto& e : c.env) entries.push_back(e.c_str());
    if (c.env.empty()) {
      ASSERT_EQ(l_.qsub(0, 4400, &t), 0u);
    } else {
      ASSERT_EQ(l_.qsub_env(0, 4400, &t, entries.data(), static_cast<std::uint32_t>(entries.size())), 0u);
    }
    ASSERT_TRUE(WaitEnd(4400, nullptr));
    {
      Ends& e = TheEnds();
      std::lock_guard<std::mutex> lock(e.mu);
      e.codes.erase(4400);
    }
    std::string out = tvtest::ReadFile(save);
    for (const auto& line : c.want) {
      EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
    }
  }
  ::unsetenv("TVNQS_SERVICE_ONLY");
}

// The table of submitted jobs outlives a close: a job that runs on in Slurm
// while the linkage is closed and opened again still gets its finish call,
// once, and its output. The table is the service account's own file; one
// that others could have written is not read.
TEST_F(NqsLinkTest, JobsAreWatchedAgainAfterAReopen) {
  std::string save = tmp() + "/again.tmp";
  tvtest::WriteFile(save, "");
  std::string go = tmp() + "/go";
  THROWINFOEX t = Record("tvq@r",
                         Script("again.sh",
                                "while [ ! -e \"$1\" ]; do sleep 0.2; done\n"
                                "echo after-reopen\nexit 4\n"),
                         go);
  t.dwStdoutMode = 1;
  platform::CopyCut(t.szStdoutFile, sizeof t.szStdoutFile, save);
  ASSERT_EQ(l_.qsub(0, 4800, &t), 0u);
  std::uint32_t id = slurm_.cluster->FindJob(4800);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(slurm_.cluster->WaitJobState(id, "RUNNING", tvtest::TimeLimitMs(20000)), "RUNNING");
  l_.close();
  std::string table = spool_ + "/jobs.tbl";
  struct stat st {};
  ASSERT_EQ(::lstat(table.c_str(), &st), 0) << "no table in the spool folder";
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_NE(tvtest::ReadFile(table).find("4800\t" + std::to_string(id) + "\t"), std::string::npos);

  // Written by others, the table is not read: the job stays unknown.
  ::chmod(table.c_str(), 0644);
  ASSERT_EQ(l_.open(&OnFinish), 0u);
  TV_NQS_JOB_STATUS status{};
  EXPECT_EQ(l_.status(0, 4800, "tvq@r", &status), tvnqslink::kNqsNoJob);
  l_.close();
  ::chmod(table.c_str(), 0600);

  int calls_before;
  {
    Ends& e = TheEnds();
    std::lock_guard<std::mutex> lock(e.mu);
    calls_before = e.calls;
  }
  ASSERT_EQ(l_.open(&OnFinish), 0u);
  ASSERT_EQ(l_.status(0, 4800, "tvq@r", &status), 0u);
  EXPECT_EQ(status.slurm_job_id, id);
  EXPECT_EQ(l_.qsub(0, 4800, &t), tvnqslink::kNqsDuplicate);
  tvtest::WriteFile(go, "");
  std::uint32_t code = 0;
  ASSERT_TRUE(WaitEnd(4800, &code));
  EXPECT_EQ(code, 4u);
  EXPECT_EQ(tvtest::ReadFile(save), "after-reopen\n");
  // A few more looks of the poller: no second call.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  {
    Ends& e = TheEnds();
    std::lock_guard<std::mutex> lock(e.mu);
    EXPECT_EQ(e.calls - calls_before, 1);
  }
  EXPECT_NE(::access(table.c_str(), F_OK), 0) << "the table of no jobs is left";
  EXPECT_EQ(l_.status(0, 4800, "tvq@r", &status), tvnqslink::kNqsNoJob);
}

// A job runs in Slurm as the account the record names: the engine's
// resolved user of the job, never the submitting process's own.
TEST_F(NqsLinkTest, JobRunsAsItsUser) {
  passwd* pw = ::getpwnam("tavouser");
  TV_REQUIRE(pw != nullptr) << "test user tavouser is missing (scripts/daemons start-test-deps)";
  std::string mark = tmp() + "/who";
  ::chmod(tmp().c_str(), 0777);
  THROWINFOEX t = Record("tvq@r", Script("who.sh", "id -un > \"$1\"\n"), mark, "DOMAIN\\tavouser");
  ASSERT_EQ(l_.qsub(0, 4301, &t), 0u);
  std::uint32_t id = slurm_.cluster->FindJob(4301);
  std::uint32_t code = 1;
  ASSERT_TRUE(WaitEnd(4301, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(tvtest::ReadFile(mark), "tavouser\n");
  EXPECT_NE(slurm_.cluster->Run("scontrol -o show job " + std::to_string(id)).find("UserId=tavouser("),
            std::string::npos);
  ::chmod(tmp().c_str(), 0755);
}

// A delete cancels the job in Slurm; only the job's own request id and user
// may do so, and a deleted job gets no finish call.
TEST_F(NqsLinkTest, DeleteCancelsTheJobInSlurm) {
  THROWINFOEX t = Record("tvq@req9", Script("long.sh", "sleep 120\n"));
  ASSERT_EQ(l_.qsub(0, 4401, &t), 0u);
  std::uint32_t id = slurm_.cluster->FindJob(4401);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(slurm_.cluster->WaitJobState(id, "RUNNING", tvtest::TimeLimitMs(20000)), "RUNNING");
  TV_NQS_JOB_STATUS st{};
  ASSERT_EQ(l_.status(0, 4401, "tvq@req9", &st), 0u);
  EXPECT_EQ(st.state, tvnqslink::kNqsStateRunning);
  EXPECT_EQ(st.slurm_job_id, id);
  EXPECT_STREQ(st.state_text, "RUNNING");
  EXPECT_EQ(l_.status(0, 4401, "other@req9", &st), tvnqslink::kNqsWrongJob);

  EXPECT_EQ(l_.qdel(0, 4401, "req9", "tavouser"), tvnqslink::kNqsWrongJob);
  EXPECT_EQ(l_.qdel(0, 4401, "req8", "root"), tvnqslink::kNqsWrongJob);
  EXPECT_EQ(l_.qdel(0, 4999, "req9", "root"), tvnqslink::kNqsNoJob);
  EXPECT_EQ(slurm_.cluster->JobState(id), "RUNNING");

  ASSERT_EQ(l_.qdel(0, 4401, "REQ9", "root"), 0u);
  EXPECT_EQ(slurm_.cluster->WaitJobState(id, "CANCELLED", tvtest::TimeLimitMs(20000)), "CANCELLED");
  // The poller has seen the end by now and let the job go without a call.
  for (int i = 0; i < 50 && l_.status(0, 4401, "tvq@req9", &st) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(l_.status(0, 4401, "tvq@req9", &st), tvnqslink::kNqsNoJob);
  EXPECT_FALSE(Ended(4401));
}

// Bad input is refused with the linkage's own error at once.
TEST_F(NqsLinkTest, BadSubmissionsAreRefused) {
  std::string ok = Script("never.sh", "exit 0\n");
  struct Case {
    const char* what;
    THROWINFOEX record;
    std::uint32_t want;
  } kCases[] = {
      {"unknown partition", Record("nosuch@r", ok), kNqsErrorBase + ESLURM_INVALID_PARTITION_NAME},
      {"no partition", Record("@r", ok), tvnqslink::kNqsBadAddress},
      {"no connector", Record("tvq", ok), tvnqslink::kNqsBadAddress},
      {"unknown user", Record("tvq@r", ok, "", "no-such-user-x"), tvnqslink::kNqsNoUser},
      {"empty user", Record("tvq@r", ok, "", ""), tvnqslink::kNqsNoUser},
      {"no command", Record("tvq@r", ""), tvnqslink::kNqsBadRecord},
  };
  std::uint32_t job_no = 4501;
  for (auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(l_.qsub(0, job_no, &c.record), c.want);
    EXPECT_EQ(slurm_.cluster->FindJob(job_no), 0u);
    ++job_no;
  }
  THROWINFOEX twice = Record("tvq@r", Script("slow.sh", "sleep 30\n"));
  ASSERT_EQ(l_.qsub(0, 4599, &twice), 0u);
  EXPECT_EQ(l_.qsub(0, 4599, &twice), tvnqslink::kNqsDuplicate);
  EXPECT_EQ(l_.qdel(0, 4599, "r", "root"), 0u);
}

// The partition's state as the queue status.
TEST_F(NqsLinkTest, QueueStatusOfPartitions) {
  std::uint32_t running = 9, jobs = 9;
  ASSERT_EQ(l_.que(0, "tvq@x", &running, &jobs), 0u);
  EXPECT_EQ(running, 1u);
  EXPECT_EQ(jobs, 0u);
  ASSERT_EQ(l_.que(0, "tvdown@x", &running, &jobs), 0u);
  EXPECT_EQ(running, 0u);
  EXPECT_EQ(l_.que(0, "nosuch@x", &running, &jobs), kNqsErrorBase + ESLURM_INVALID_PARTITION_NAME);
  EXPECT_EQ(l_.que(0, "tvq", &running, &jobs), tvnqslink::kNqsBadAddress);
}

// Without a configuration the linkage does not open (libslurm would end
// the process on a missing file); closed, it refuses every request.
TEST_F(NqsLinkTest, NoConfigurationAndClosedLinkage) {
  l_.close();
  opened_ = false;
  platform::RegKey key;
  ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, platform::ProductKeyPath() + "\\TVNQSLINK"), 0u);
  ASSERT_EQ(key.SetString("SlurmConf", tmp() + "/missing.conf"), 0u);
  EXPECT_EQ(l_.open(&OnFinish), tvnqslink::kNqsNoConfig);
  THROWINFOEX t = Record("tvq@r", Script("x.sh", "exit 0\n"));
  EXPECT_EQ(l_.qsub(0, 4601, &t), tvnqslink::kNqsNotOpen);
  EXPECT_EQ(l_.qdel(0, 4601, "r", "root"), tvnqslink::kNqsNotOpen);
}

// With the controller down a submission fails with Slurm's connection
// error within the cluster's message time-out, and the linkage stays
// usable. Runs last in its process: the cluster's controller stays down.
TEST_F(NqsLinkTest, ZControllerDownGivesAnError) {
  slurm_.cluster->StopController();
  THROWINFOEX t = Record("tvq@r", Script("x.sh", "exit 0\n"));
  auto start = std::chrono::steady_clock::now();
  std::uint32_t r = l_.qsub(0, 4701, &t);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r, kNqsErrorBase + SLURMCTLD_COMMUNICATIONS_CONNECTION_ERROR);
  EXPECT_LT(took, std::chrono::seconds(30));
  std::uint32_t running = 0, jobs = 0;
  EXPECT_EQ(l_.que(0, "tvq@x", &running, &jobs), kNqsErrorBase + SLURMCTLD_COMMUNICATIONS_CONNECTION_ERROR);
  EXPECT_EQ(l_.qdel(0, 4701, "r", "root"), tvnqslink::kNqsNoJob);
}

}  // namespace
