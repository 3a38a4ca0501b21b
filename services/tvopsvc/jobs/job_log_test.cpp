// The job log's ring: a record it overwrites takes the displaced job's
// kept standard output with it, named as the engine records it, and never
// a file that the job's submitter named.
#include "services/tvopsvc/jobs/job_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libs/common/records/names.h"
#include "platform/base/unique_fd.h"
#include "services/tvopsvc/queues/testing/queue_fixture.h"

namespace opsvc::testing {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void Touch(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_GE(fd.get(), 0) << path << ": " << std::strerror(errno);
}

using JobLogRingTest = QueueCoreTest;

TEST_F(JobLogRingTest, AnOverwrittenRecordTakesItsKeptOutputNotTheSubmittersFile) {
  // The folder as the settings hold it, with a trailing separator as an
  // operator may type it; the engine drops it before the file's name.
  const std::string folder = tmp() + "/STDOUT";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  links->stdout_path = folder + "/";
  const std::string own = tmp() + "/own.out";  // named by a submitter
  Touch(own);
  const DWORD capacity = 1000;  // the fixture's log
  const DWORD extra = 10;
  for (DWORD no = 1; no <= capacity + extra; ++no) {
    tagTAV_LOGINFO r{};
    r.RecordSize = sizeof r;
    r.JobNo = no;
    r.Status = common::kJobStatusFinished;
    std::strcpy(r.QueueName, "Q1");
    const std::string path = common::KeptOutputRecordPath(links->stdout_path, no);
    if (no == 5) {
      std::strcpy(r.OutputFile, own.c_str());
    } else {
      std::strcpy(r.OutputFile, path.c_str());
      Touch(folder + "/" + common::KeptOutputFileName(no));
    }
    LONG pos = -1;
    ASSERT_EQ(log->UpdateLogRecord(r, &pos), 0u) << no;
  }
  for (DWORD no = 1; no <= extra; ++no) {
    if (no == 5) continue;
    EXPECT_FALSE(Exists(folder + "/" + common::KeptOutputFileName(no))) << "job " << no << "'s kept output stayed";
  }
  EXPECT_TRUE(Exists(own)) << "a file the submitter named was deleted";
  for (DWORD no = extra + 1; no <= capacity + extra; no += 97)
    EXPECT_TRUE(Exists(folder + "/" + common::KeptOutputFileName(no))) << "job " << no << " is still in the log";
}

}  // namespace
}  // namespace opsvc::testing
