// The job list over a job log of its own: the first request sends every
// record from the oldest, later ones from the oldest job that may still
// change; the user filter and the job-number mode; a job that leaves the
// unknown-job list makes the scan start again at it; a job that ends while
// a request is answered is sent again with its end; the record layouts
// of the client versions, read at the protocol's offsets.
#include "services/tvopsvc/client/job_list.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/tvlog/log_file.h"
#include "tests/support/machine_root.h"

namespace opsvc::client {
namespace {

using common::tagTAV_LOGINFO;

constexpr char kDayKey[] = "SOFTWARE\\TestSuite\\TVOPSVC\\DAY";

DWORD W32(const std::vector<unsigned char>& v, std::size_t at) {
  DWORD w = 0;
  std::memcpy(&w, v.data() + at, 4);
  return w;
}

class JobListTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    DWORD max = 1000;
    ASSERT_EQ(log_.Create((tmp() + "/TAVOWATCH.LOG").c_str(), &max, "07.20", kDayKey), 0u);
    src_.log = &log_;
    src_.unknown_jobs = [this] { return unknown_; };
    src_.is_unknown = [this](DWORD job) {
      for (auto& e : unknown_)
        if (e.first == job) return true;
      return false;
    };
    src_.running_records = [this] { return running_; };
    src_.running_positions = [] { return std::vector<std::pair<LONG, DWORD>>{}; };
  }
  LONG Put(DWORD job, DWORD status, const char* user = "root", DWORD parent = 0) {
    tagTAV_LOGINFO r{};
    r.JobNo = job;
    r.ParentJobNo = parent;
    r.Status = status;
    r.StartTime = 1700000000;
    common::SetFieldText(r.UserName, user);
    common::SetFieldText(r.QueueName, "Q1");
    common::SetFieldText(r.Command, "/bin/job" + std::to_string(job));
    common::SetFieldText(r.OutputFile, "/out/JOB0000" + std::to_string(job) + ".txt");
    r.StartMethod = 3;
    r.RecordSize = static_cast<platform::WORD>(766 + std::strlen(r.OutputFile) + 1 + 1);
    LONG pos = positions_.count(job) ? positions_[job] : 0;
    EXPECT_EQ(log_.UpdateRecord(&r, &pos, nullptr), 0u);
    positions_[job] = pos;
    return pos;
  }
  // One request: the job numbers sent, in order.
  std::vector<DWORD> Ask(JobScanState& st, const std::string& user = "root", DWORD permission = 0x557,
                         JobRecordLayout layout = JobRecordLayout::V7) {
    JobScanClient c;
    c.user = user;
    c.permission = permission;
    c.layout = layout;
    c.reply_size = 4012;
    std::vector<DWORD> jobs;
    c.send = [&](LONG count, const unsigned char* body, DWORD length) {
      std::vector<unsigned char> b(body, body + length);
      last_batch_ = b;
      std::size_t at = 0;
      for (LONG i = 0; i < count; ++i) {
        std::uint16_t size;
        std::memcpy(&size, b.data() + at, 2);
        jobs.push_back(W32(b, at + 12));
        at += size;
      }
      return true;
    };
    EXPECT_EQ(ScanJobLog(src_, st, c), 0);
    return jobs;
  }

  CTvmLogFile log_;
  JobListSource src_;
  std::vector<std::pair<DWORD, LONG>> unknown_;
  std::vector<tagTAV_LOGINFO> running_;
  std::map<DWORD, LONG> positions_;
  std::vector<unsigned char> last_batch_;
};

using Jobs = std::vector<DWORD>;

TEST_F(JobListTest, LaterRequestsStartAtTheOldestJobThatMayStillChange) {
  Put(1, 1);
  Put(2, 0);  // running
  Put(3, 1);
  JobScanState st;
  EXPECT_EQ(Ask(st), (Jobs{1, 2, 3}));
  EXPECT_EQ(Ask(st), (Jobs{2, 3})) << "from the running job on";
  Put(2, 1);  // it ended: sent once more, then never again
  Put(4, 2);
  EXPECT_EQ(Ask(st), (Jobs{2, 3, 4}));
  EXPECT_EQ(Ask(st), Jobs{});
  Put(5, 0);
  EXPECT_EQ(Ask(st), (Jobs{5}));
  // The restart word forgets the position.
  unsigned char body[36] = {};
  DWORD one = 1;
  std::memcpy(body + 16, &one, 4);
  TakeJobListRequest(st, body);
  EXPECT_EQ(Ask(st), (Jobs{1, 2, 3, 4, 5}));
}

TEST_F(JobListTest, UsersWithoutTheOtherUsersRightSeeOnlyTheirOwnJobsAlsoByJobNumber) {
  Put(1, 1, "bob");
  Put(2, 1, "root");
  Put(3, 1, "Bob", 2);
  Put(4, 1, "root", 2);
  JobScanState st;
  EXPECT_EQ(Ask(st, "BOB", 0x3), (Jobs{1, 3}));
  JobScanState all;
  EXPECT_EQ(Ask(all, "bob", 0x43), (Jobs{1, 2, 3, 4}));
  // Job-number mode: job 2 and the jobs whose parent it is, of the caller's
  // own unless he may see every user's.
  unsigned char body[36] = {};
  DWORD one = 1, job = 2;
  std::memcpy(body + 20, &one, 4);
  std::memcpy(body + 32, &job, 4);
  JobScanState family;
  TakeJobListRequest(family, body);
  EXPECT_EQ(Ask(family, "bob", 0x3), (Jobs{3}));
  JobScanState whole;
  TakeJobListRequest(whole, body);
  EXPECT_EQ(Ask(whole, "bob", 0x43), (Jobs{2, 3, 4}));
}

TEST_F(JobListTest, AJobThatBecomesKnownIsSentAgain) {
  const LONG p1 = Put(1, 127);
  Put(2, 1);
  Put(3, 1);
  unknown_ = {{1, p1}};
  JobScanState st;
  EXPECT_EQ(Ask(st), (Jobs{1, 2, 3}));
  EXPECT_EQ(Ask(st), Jobs{}) << "an unknown job is final";
  Put(1, 1);
  unknown_.clear();
  EXPECT_EQ(Ask(st), (Jobs{1, 2, 3}));
}

TEST_F(JobListTest, ARunningJobIsSentWithItsOwnRecord) {
  Put(1, 0);
  tagTAV_LOGINFO live{};
  live.JobNo = 1;
  live.Status = 5;  // suspended since the log was written
  live.TotalTime = 4321;
  common::SetFieldText(live.UserName, "root");
  running_ = {live};
  JobScanState st;
  ASSERT_EQ(Ask(st), (Jobs{1}));
  EXPECT_EQ(W32(last_batch_, 28), 5u);
  EXPECT_EQ(W32(last_batch_, 44), 4321u);
}

// A job that ends while a request is answered: the running list was read
// before the job log's walk, so the job goes out still running although
// the log already holds its end. The next request sends it again with its
// end; it must not be passed over as a job that can no longer change, or
// the client shows it running for good.
TEST_F(JobListTest, AJobEndingDuringARequestIsSentAgainWithItsEnd) {
  struct Case {
    const char* what;
    DWORD end_status;
  } const kCases[] = {{"ended", 1}, {"ended by force", 2}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(log_.Clear("07.20"), 0u);
    positions_.clear();
    Put(1, 1);
    Put(2, 0);
    tagTAV_LOGINFO live{};
    live.JobNo = 2;
    live.Status = 0;
    common::SetFieldText(live.UserName, "root");
    running_ = {live};
    JobScanState st;
    ASSERT_EQ(Ask(st), (Jobs{1, 2}));
    // The job ends right after the running list was read.
    bool ended = false;
    src_.running_records = [&] {
      std::vector<tagTAV_LOGINFO> before = running_;
      if (!ended) {
        ended = true;
        Put(2, k.end_status);
        running_.clear();
      }
      return before;
    };
    ASSERT_EQ(Ask(st), (Jobs{2}));
    EXPECT_EQ(W32(last_batch_, 28), 0u) << "the running list's record";
    ASSERT_EQ(Ask(st), (Jobs{2})) << "sent again, with its end";
    EXPECT_EQ(W32(last_batch_, 28), k.end_status);
    EXPECT_EQ(Ask(st), Jobs{}) << "then no more";
    src_.running_records = [this] { return running_; };
  }
}

TEST_F(JobListTest, EachClientVersionGetsItsLayout) {
  Put(7, 1, "carol");
  struct Case {
    JobRecordLayout layout;
    const char* version;
    std::size_t fixed, user, queue, output;
    int start_method;  // -1: not in the layout
  } const kCases[] = {
      {JobRecordLayout::V1, "02.00", 196, 146, 81, 187, -1},
      {JobRecordLayout::V3, "03.00", 208, 158, 93, 199, -1},
      {JobRecordLayout::V5, "05.00", 346, 166, 101, 207, -1},
      {JobRecordLayout::V7, "07.20", 354, 166, 101, 207, 60},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.version);
    EXPECT_EQ(LayoutForVersion(k.version), k.layout);
    JobScanState st;
    ASSERT_EQ(Ask(st, "root", 0x557, k.layout), (Jobs{7}));
    const std::vector<unsigned char>& b = last_batch_;
    std::uint16_t size, len;
    std::memcpy(&size, b.data(), 2);
    std::memcpy(&len, b.data() + k.fixed, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + k.user)), "carol");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + k.queue)), "Q1");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + k.output)), "JOB00007");
    EXPECT_EQ(len, 10u) << "the command's length with its terminator";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + k.fixed + 2)), "/bin/job7");
    EXPECT_EQ(size, k.fixed + (2 + 10) + (2 + 1) + (2 + 1));
    if (k.start_method >= 0) {
      std::uint16_t m;
      std::memcpy(&m, b.data() + k.start_method, 2);
      EXPECT_EQ(m, 3u);
    }
  }
}

}  // namespace
}  // namespace opsvc::client
