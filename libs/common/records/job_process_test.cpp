#include "libs/common/records/job_process.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/machine_root.h"

namespace common {
namespace {

JOB_RUN_RECORD Record(DWORD job_no, const char* command) {
  JOB_RUN_RECORD r;
  std::memset(&r, 0, sizeof r);
  r.Magic = kJobRunMagic;
  r.JobNo = job_no;
  r.ProcessId = 1000 + job_no;
  std::strncpy(r.Command, command, sizeof r.Command - 1);
  return r;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

off_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The folder's names that start with `prefix`.
std::vector<std::string> Names(const std::string& folder, const char* prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, prefix, std::strlen(prefix)) == 0) out.push_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

class JobProcessRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = JobProcessFolder(dir.path());
    ASSERT_TRUE(PrepareJobProcessFolder(folder));
  }
  tvtest::TempDir dir;
  std::string folder;
};

// A removed run record's inode serves the next run record written: the
// removed name is gone (the service's restart finds no job behind it), and
// the new record is whole, its own, and of its own size even where the
// spare held more.
TEST_F(JobProcessRecordsTest, RemovedRunRecordBecomesTheNextOne) {
  ASSERT_TRUE(WriteJobRunRecord(folder, Record(7, "first")));
  const std::string first = JobRunRecordPath(folder, 7);
  const ino_t inode = InodeOf(first);
  ASSERT_NE(inode, 0u);
  tvtest::WriteFile(JobEndRecordPath(folder, 7), "end");

  ASSERT_EQ(RemoveJobProcessFile(JobEndRecordPath(folder, 7).c_str()), 0);
  ASSERT_EQ(RemoveJobProcessFile(first.c_str()), 0);
  EXPECT_NE(::access(first.c_str(), F_OK), 0);
  EXPECT_NE(::access(JobEndRecordPath(folder, 7).c_str(), F_OK), 0);
  EXPECT_TRUE(ListJobRunRecords(folder).empty());
  ASSERT_EQ(Names(folder, ".spare-").size(), 2u);  // one of each kind
  ASSERT_EQ(Names(folder, ".spare-end-").size(), 1u);
  // A removal of what is not there says so, as unlink does.
  errno = 0;
  EXPECT_EQ(RemoveJobProcessFile(first.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);

  ASSERT_TRUE(WriteJobRunRecord(folder, Record(8, "second")));
  const std::string second = JobRunRecordPath(folder, 8);
  EXPECT_EQ(InodeOf(second), inode);
  JOB_RUN_RECORD back{};
  ASSERT_TRUE(ReadJobRunRecord(second, &back));
  EXPECT_EQ(back.JobNo, 8u);
  EXPECT_STREQ(back.Command, "second");
  EXPECT_EQ(ListJobRunRecords(folder), std::vector<DWORD>{8});
  EXPECT_EQ(Names(folder, ".spare-"), std::vector<std::string>{Names(folder, ".spare-end-")});
  EXPECT_TRUE(Names(folder, ".claim-").empty());
  ::unlink((folder + "/" + Names(folder, ".spare-end-").at(0)).c_str());

  // A spare longer than a record is cut to the record.
  tvtest::WriteFile(second, std::string(1000, 'x'));
  ASSERT_EQ(RemoveJobProcessFile(second.c_str()), 0);
  ASSERT_TRUE(WriteJobRunRecord(folder, Record(9, "third")));
  EXPECT_EQ(SizeOf(JobRunRecordPath(folder, 9)), static_cast<off_t>(sizeof(JOB_RUN_RECORD)));
  ASSERT_TRUE(ReadJobRunRecord(JobRunRecordPath(folder, 9), &back));
  EXPECT_EQ(back.JobNo, 9u);

  // Written again (the engine marks a job it is ending): replaced whole.
  JOB_RUN_RECORD ending = Record(9, "third");
  ending.Terminated = 1;
  ending.TerminateCode = 55;
  ASSERT_TRUE(WriteJobRunRecord(folder, ending));
  ASSERT_TRUE(ReadJobRunRecord(JobRunRecordPath(folder, 9), &back));
  EXPECT_EQ(back.Terminated, 1u);
  EXPECT_EQ(back.TerminateCode, 55u);
  EXPECT_EQ(SizeOf(JobRunRecordPath(folder, 9)), static_cast<off_t>(sizeof(JOB_RUN_RECORD)));

  // RemoveJobProcessRecords keeps the run record's inode the same way.
  RemoveJobProcessRecords(folder, 9);
  EXPECT_TRUE(ListJobRunRecords(folder).empty());
  EXPECT_EQ(Names(folder, ".spare-").size(), 1u);
}

// An end record's inode serves the next end record only, and a spare the
// writer cannot trust (another account's, or one another name still
// shares) is never written into: the record is made anew and the spare
// goes.
TEST_F(JobProcessRecordsTest, EndRecordsHaveTheirOwnSparesAndForeignOnesAreNotUsed) {
  const std::string end7 = JobEndRecordPath(folder, 7);
  const char kEnd[] = "end record of seven";
  ASSERT_EQ(WriteJobProcessFile(end7, kEnd, sizeof kEnd), 0u);
  const ino_t inode = InodeOf(end7);
  ASSERT_EQ(RemoveJobProcessFile(end7.c_str()), 0);
  ASSERT_EQ(Names(folder, ".spare-end-").size(), 1u);
  ASSERT_TRUE(WriteJobRunRecord(folder, Record(8, "run")));
  EXPECT_NE(InodeOf(JobRunRecordPath(folder, 8)), inode) << "a run record took an end record's spare";
  const std::string end8 = JobEndRecordPath(folder, 8);
  const char kOther[] = "eight";
  ASSERT_EQ(WriteJobProcessFile(end8, kOther, sizeof kOther), 0u);
  EXPECT_EQ(InodeOf(end8), inode);
  EXPECT_EQ(tvtest::ReadFile(end8), std::string(kOther, sizeof kOther));

  struct Case {
    const char* what;
    bool other_account;
    bool second_name;
  };
  std::vector<Case> cases = {{"one with a second name", false, true}};
  // Only root can hand a file to another account.
  if (::geteuid() == 0) cases.push_back({"another account's", true, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = tvtest::ReadFile(end8);
    const std::string again = std::string("again, ") + c.what;
    ASSERT_EQ(RemoveJobProcessFile(end8.c_str()), 0);
    const std::vector<std::string> spares = Names(folder, ".spare-end-");
    ASSERT_EQ(spares.size(), 1u);
    const std::string spare = folder + "/" + spares[0];
    const std::string link = dir.path() + "/elsewhere";
    if (c.other_account) {
      ASSERT_EQ(::chown(spare.c_str(), ::geteuid() + 4321, ::getegid()), 0);
    }
    if (c.second_name) {
      ASSERT_EQ(::link(spare.c_str(), link.c_str()), 0);
    }
    ASSERT_EQ(WriteJobProcessFile(end8, again.data(), again.size()), 0u);
    struct stat st {};
    ASSERT_EQ(::lstat(end8.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(tvtest::ReadFile(end8), again);
    EXPECT_TRUE(Names(folder, ".spare-end-").empty());
    EXPECT_TRUE(Names(folder, ".claim-").empty());
    if (c.second_name) {
      EXPECT_EQ(tvtest::ReadFile(link), before) << "the other name's file was written";
      ::unlink(link.c_str());
    }
  }
}

// Far more removals than spares kept: the folder holds a bounded number of
// spares, and the rest are removed.
TEST_F(JobProcessRecordsTest, SparesAreBounded) {
  constexpr DWORD kJobs = 600;
  for (DWORD n = 1; n <= kJobs; ++n) ASSERT_TRUE(WriteJobRunRecord(folder, Record(n, "job")));
  for (DWORD n = 1; n <= kJobs; ++n) ASSERT_EQ(RemoveJobProcessFile(JobRunRecordPath(folder, n).c_str()), 0) << n;
  EXPECT_TRUE(ListJobRunRecords(folder).empty());
  const std::size_t spares = Names(folder, ".spare-").size();
  EXPECT_GE(spares, 1u);
  EXPECT_LE(spares, 256u);
  // Every one serves again.
  for (DWORD n = 1; n <= kJobs; ++n) ASSERT_TRUE(WriteJobRunRecord(folder, Record(n, "again")));
  EXPECT_EQ(ListJobRunRecords(folder).size(), kJobs);
  EXPECT_TRUE(Names(folder, ".spare-").empty());
}

// Job threads write and the service removes at the same time: every record
// found is whole and its own job's, no two live records share an inode,
// and no claimed spare is left behind.
TEST_F(JobProcessRecordsTest, ConcurrentWritersAndRemoversNeverShareASpare) {
  constexpr int kThreads = 8;
  constexpr DWORD kPerThread = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (DWORD i = 0; i < kPerThread; ++i) {
        const DWORD job = static_cast<DWORD>(t) * 10000 + i + 1;
        const std::string command = "job " + std::to_string(job);
        if (!WriteJobRunRecord(folder, Record(job, command.c_str()))) ++wrong;
        JOB_RUN_RECORD back{};
        if (!ReadJobRunRecord(JobRunRecordPath(folder, job), &back) || back.JobNo != job || command != back.Command)
          ++wrong;
        // Half stay a while, so that spares and live records mix.
        if (i % 2 == 1) {
          RemoveJobProcessRecords(folder, job - 1);
          RemoveJobProcessRecords(folder, job);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(ListJobRunRecords(folder).empty());
  EXPECT_TRUE(Names(folder, ".claim-").empty());

  // Live records at once: each its own inode and its own content.
  std::set<ino_t> inodes;
  for (DWORD n = 1; n <= 40; ++n) {
    ASSERT_TRUE(WriteJobRunRecord(folder, Record(n, "live")));
    inodes.insert(InodeOf(JobRunRecordPath(folder, n)));
  }
  EXPECT_EQ(inodes.size(), 40u);
  for (DWORD n = 1; n <= 40; ++n) {
    JOB_RUN_RECORD back{};
    ASSERT_TRUE(ReadJobRunRecord(JobRunRecordPath(folder, n), &back));
    EXPECT_EQ(back.JobNo, n);
  }
}

// A writer that died holding a spare leaves its claim; the next process
// to write there removes it, but never a claim of a process still alive.
TEST_F(JobProcessRecordsTest, ClaimsOfEndedProcessesAreSwept) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = folder + "/.claim-" + std::to_string(child) + "-" + std::to_string(child);
  const std::string alive = folder + "/.claim-1-1";
  tvtest::WriteFile(dead, "stale");
  tvtest::WriteFile(alive, "held");
  ASSERT_TRUE(WriteJobRunRecord(folder, Record(3, "after")));
  EXPECT_NE(::access(dead.c_str(), F_OK), 0);
  EXPECT_EQ(::access(alive.c_str(), F_OK), 0);
  EXPECT_EQ(ListJobRunRecords(folder), std::vector<DWORD>{3});
}

}  // namespace
}  // namespace common
