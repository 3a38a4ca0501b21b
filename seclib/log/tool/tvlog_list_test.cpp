// tvlog-list over a job log of a few records: one line a record, the exit
// column readable whatever the code (a start error's code in hexadecimal,
// as the suite's messages write it, so the columns stay in place).
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/records/job_record.h"
#include "seclib/log/log_file.h"
#include "tests/support/machine_root.h"

namespace {

using platform::DWORD;
using platform::LONG;

class TvlogListTest : public tvtest::MachineRootTest {};

tagTAV_LOGINFO Record(DWORD job, DWORD status, std::uint32_t code) {
  tagTAV_LOGINFO r{};
  r.JobNo = job;
  r.Status = status;
  r.ExitCode = code;
  std::snprintf(r.QueueName, sizeof r.QueueName, "Q1");
  std::snprintf(r.UserName, sizeof r.UserName, "ann");
  std::snprintf(r.Command, sizeof r.Command, "/bin/job%u", job);
  r.RecordSize = 800;
  return r;
}

TEST_F(TvlogListTest, ExitColumnIsReadableForEveryKindOfCode) {
  const std::string path = tmp() + "/TAVOWATCH.LOG";
  {
    CTvmLogFile log;
    DWORD max = 10;
    ASSERT_EQ(log.Create(path.c_str(), &max, "07.20", "SOFTWARE\\TestSuite\\DAY"), 0u);
    for (const tagTAV_LOGINFO& r : {Record(1, common::kJobStatusFinished, 3),
                                    Record(2, common::kJobStatusStartError, 0x20000011u),
                                    Record(3, common::kJobStatusFinished, 0xFFFFFFFFu),
                                    Record(4, common::kJobStatusTerminated, 0xC0000005u)}) {
      LONG pos = 0;
      ASSERT_EQ(log.UpdateRecord(&r, &pos, nullptr), 0u);
    }
  }
  FILE* p = ::popen((BinDir() + "/tvlog-list '" + path + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ASSERT_EQ(WEXITSTATUS(::pclose(p)), 0) << out;
  // job, state, queue, exit: the fourth word of each record's line.
  const std::vector<std::string> want = {"3", "0x20000011", "-1", "0xc0000005"};
  std::istringstream in(out);
  std::string line;
  std::vector<std::string> exits;
  std::size_t column = std::string::npos;
  while (std::getline(in, line)) {
    if (line.find("  exit  ") != std::string::npos) column = line.find("exit") + 4;
    std::istringstream words(line);
    std::string job, state, queue, exit;
    if (!(words >> job >> state >> queue >> exit) || job.find_first_not_of("0123456789") != std::string::npos)
      continue;
    exits.push_back(exit);
    // Right-aligned under the heading.
    EXPECT_EQ(line.find(exit + "  ") + exit.size(), column) << line;
  }
  EXPECT_EQ(exits, want) << out;
}

}  // namespace
