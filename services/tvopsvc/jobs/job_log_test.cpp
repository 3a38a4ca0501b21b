// The job log's ring: a record it overwrites takes the displaced job's
// kept standard output with it, named as the engine records it, and never
// a file that the job's submitter named.
#include "services/tvopsvc/jobs/job_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "libs/common/records/names.h"
#include "platform/base/unique_fd.h"
#include "platform/text/text.h"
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

namespace opsvc::testing {
namespace {

// What the opening of the log writes to the service log, the traces and
// the event log names its folder in CP932, as those logs are read, when
// the system spells the folder otherwise.
TEST_F(JobLogRingTest, StartUpLinesNameTheFolderInCp932) {
  const std::string night_utf8 = "\xE5\xA4\x9C\xE9\x96\x93";  // 夜間
  const std::string night = platform::Cp932FromUtf8(night_utf8);
  const std::string folder = platform::SystemPath(tmp() + "/" + night);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  struct Case {
    const char* name;
    const char* expected_line;  // one service-log line it must write
    std::function<void(JobLogSettings*)> prepare;
  };
  const std::string log_file = folder + "/" + common::kFileJobLog;
  const Case kCases[] = {
      {"a folder that is missing falls back to the installation", "LOGFILE SWITCHED",
       [&](JobLogSettings* s) {
         ::unlink(log_file.c_str());
         s->folder = tmp() + "/missing/";
         s->install_folder = folder;
       }},
      {"a log of another capacity is kept", "LOG FILE KEPT WITH ITS OWN CAPACITY",
       [&](JobLogSettings* s) { s->max_job_no = 2000; }},
      {"a damaged log is made again", "LOG FILE RECREATED",
       [&](JobLogSettings*) {
         platform::UniqueFd fd(::open(log_file.c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_GE(fd.get(), 0);
         ASSERT_EQ(::pwrite(fd.get(), "garbage!", 8, 0), 8);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    JobLogSettings s;
    s.folder = folder + "/";
    s.max_job_no = 1000;
    s.version = "07.20";
    s.day_key = std::string(kRegProductKey) + "\\TVOPSVC\\DAY";
    s.install_folder = install_dir();
    c.prepare(&s);
    links->log_lines.clear();
    links->trace_lines.clear();
    links->event_strings.clear();
    {
      JobLog other(*links);
      bool changed = false;
      ASSERT_EQ(other.Init(&s, &changed), 0u);
    }
    bool written = false;
    auto check = [&](const std::string& what, const std::string& line) {
      std::string back;
      EXPECT_TRUE(platform::Cp932ToUtf8(line, &back)) << what << " is not CP932: " << line;
      EXPECT_EQ(line.find(night_utf8), std::string::npos) << what << " spells the folder in UTF-8: " << line;
    };
    for (const std::string& line : links->log_lines) {
      check("service log", line);
      if (line.rfind(c.expected_line, 0) == 0) {
        written = true;
        EXPECT_NE(line.find(night), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(written) << c.expected_line;
    for (const std::string& line : links->trace_lines) check("trace", line);
    for (const auto& strings : links->event_strings)
      for (const std::string& text : strings) check("event", text);
  }
}

}  // namespace
}  // namespace opsvc::testing
