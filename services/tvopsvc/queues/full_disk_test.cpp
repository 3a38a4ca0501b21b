// Files of the service on a full disk: a queue file that cannot be written
// refuses the job, and the job log that cannot be made stops the start;
// either way the service log and the event log name the file. Runs as root
// in a mount namespace of the test's own, with a tiny tmpfs that is full.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "services/tvopsvc/queues/testing/queue_fixture.h"

namespace opsvc::testing {
namespace {

class FullDiskTest : public QueueCoreTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root for a mount namespace";
    // Before any thread starts, as unshare needs.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    QueueCoreTest::SetUp();
  }
  void TearDown() override {
    QueueCoreTest::TearDown();
    for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
  }
  // A full tmpfs on `folder` (made when missing).
  void FullDiskAt(const std::string& folder) {
    ::mkdir(folder.c_str(), 0755);
    ASSERT_EQ(::mount("tavo-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755"), 0)
        << std::strerror(errno);
    mounts_.push_back(folder);
    int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    char block[4096];
    std::memset(block, 'x', sizeof block);
    while (::write(fd, block, sizeof block) > 0) {
    }
    ::close(fd);
  }
  // The service-log lines and the strings of the events with this id that
  // name `path`.
  std::size_t LinesNaming(const std::string& path) {
    std::lock_guard g(links->lock);
    std::size_t n = 0;
    for (const std::string& l : links->log_lines) n += l.find(path) != std::string::npos;
    return n;
  }
  std::vector<std::vector<std::string>> Events(DWORD id) {
    std::lock_guard g(links->lock);
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < links->events.size(); ++i) {
      if (links->events[i] == id) out.push_back(links->event_strings[i]);
    }
    return out;
  }

  std::vector<std::string> mounts_;
};

TEST_F(FullDiskTest, QueueFileThatCannotBeWrittenIsLoggedWithItsName) {
  ASSERT_EQ(AddQueue("Q1", 5), 0u);
  FullDiskAt(queue_dir + "Q1");
  auto job = MakeJob(links->GetNextJobNo(), "Q1");
  const std::string file = QueueFilePath(queue_dir, "Q1", job.JobNo);
  EXPECT_EQ(Submit(job), platform::ERROR_DISK_FULL);
  EXPECT_FALSE(queues->FindJob(job.JobNo, nullptr)) << "a job without its file is not accepted";
  EXPECT_EQ(LinesNaming(file), 1u);
  auto events = Events(0xE0000514);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (std::vector<std::string>{"O401", "112", file}));
}

TEST_F(FullDiskTest, JobLogThatCannotBeMadeIsLoggedWithItsName) {
  const std::string folder = tmp() + "/fulllog";
  FullDiskAt(folder);
  JobLog other(*links);
  JobLogSettings s;
  s.folder = folder + "/";
  s.max_job_no = 1000;
  s.version = "07.20";
  s.day_key = std::string(kRegProductKey) + "\\TVOPSVC\\DAY2";
  s.install_folder = install_dir();
  bool changed = false;
  EXPECT_EQ(other.Init(&s, &changed), static_cast<DWORD>(-1));
  const std::string file = folder + "/" + common::kFileJobLog;
  EXPECT_GE(LinesNaming(file), 1u);
  auto events = Events(0xE0000514);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (std::vector<std::string>{"O300", "112", file}));
}

// A disk that holds fewer records than MaxJobNo: the log is made with what
// fits, and the next start, still configured for more, opens that log with
// its records instead of taking its header for damaged and making it anew.
TEST_F(FullDiskTest, ShortenedJobLogKeepsItsRecordsAtTheNextStart) {
  const std::string folder = tmp() + "/smalllog";
  ::mkdir(folder.c_str(), 0755);
  ASSERT_EQ(::mount("tavo-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=3m,mode=0755"), 0)
      << std::strerror(errno);
  mounts_.push_back(folder);
  auto settings = [&] {
    JobLogSettings s;
    s.folder = folder + "/";
    s.max_job_no = 3000;
    s.version = "07.20";
    s.day_key = std::string(kRegProductKey) + "\\TVOPSVC\\DAY3";
    s.install_folder = install_dir();
    return s;
  };
  DWORD job_no = 0;
  {
    JobLog first(*links);
    JobLogSettings s = settings();
    bool changed = false;
    ASSERT_EQ(first.Init(&s, &changed), 0u);
    EXPECT_TRUE(changed);
    EXPECT_EQ(s.max_job_no, 1000u);
    tagTAV_LOGINFO r{};
    r.RecordSize = sizeof r;
    r.JobNo = job_no = 4711;
    r.Status = common::kJobStatusStartError;
    std::strcpy(r.QueueName, "Q1");
    LONG pos = -1;
    tagTAV_LOGINFO displaced{};
    ASSERT_EQ(first.file().UpdateRecord(&r, &pos, &displaced), 0u);
    first.Close();
  }
  JobLog second(*links);
  JobLogSettings s = settings();
  bool changed = false;
  ASSERT_EQ(second.Init(&s, &changed), 0u);
  EXPECT_TRUE(changed) << "the caller must save the capacity the log has";
  EXPECT_EQ(s.max_job_no, 1000u);
  tagTAV_LOGINFO back{};
  EXPECT_EQ(second.file().QueryRecord(job_no, &back), 0u) << "the record survived the restart";
  EXPECT_EQ(Events(0xE0000516).size(), 0u) << "no re-creation was reported";
  second.Close();
}

}  // namespace
}  // namespace opsvc::testing
