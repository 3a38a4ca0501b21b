// tvlog-list over a job log of a few records: one line a record, Japanese
// headings and states in the terminal's charset, the exit column readable
// whatever the code (a start error's code in hexadecimal, as the suite's
// messages write it, so the columns stay in place); its usage.
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/records/job_record.h"
#include "seclib/log/log_file.h"
#include "platform/text/text.h"
#include "tests/support/machine_root.h"

namespace {

using platform::DWORD;
using platform::LONG;

std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

class TvlogListTest : public tvtest::MachineRootTest {
 protected:
  // tvlog-list with these arguments (shell words) under a UTF-8 locale:
  // what it printed on standard output, and its exit status.
  std::string Run(const std::string& args, int* status) {
    FILE* p = ::popen(("LANG=C.UTF-8 " + BinDir() + "/tvlog-list " + args + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    *status = WEXITSTATUS(::pclose(p));
    return out;
  }
};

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
  int status = -1;
  std::string out = Run("'" + path + "'", &status);
  ASSERT_EQ(status, 0) << out;
  // job, state, queue, exit: the first four words of each record's line.
  const std::vector<std::string> want = {"3", "0x20000011", "-1", "0xc0000005"};
  const std::vector<std::string> want_states = {U8(u8"終了"), U8(u8"起動ｴﾗｰ"), U8(u8"終了"), U8(u8"強制終了")};
  std::istringstream in(out);
  std::string line;
  std::vector<std::string> exits, states;
  std::size_t column = std::string::npos;
  bool heading = false;
  while (std::getline(in, line)) {
    // Columns as a terminal shows them: one a byte in CP932.
    const std::string shown = platform::Cp932FromUtf8(line);
    const std::string exit_heading = platform::Cp932FromUtf8(U8(u8"終了コード"));
    if (line.find(U8(u8"ジョブ番号")) != std::string::npos) {
      heading = true;
      EXPECT_NE(line.find(U8(u8"状態")), std::string::npos) << line;
      EXPECT_NE(line.find(U8(u8"ユーザ")), std::string::npos) << line;
      column = shown.find(exit_heading) + exit_heading.size();
    }
    std::istringstream words(line);
    std::string job, state, queue, exit;
    if (!(words >> job >> state >> queue >> exit) || job.find_first_not_of("0123456789") != std::string::npos)
      continue;
    exits.push_back(exit);
    states.push_back(state);
    // Right-aligned under the heading.
    EXPECT_EQ(shown.find(exit + "  ") + exit.size(), column) << line;
  }
  EXPECT_TRUE(heading) << out;
  EXPECT_EQ(exits, want) << out;
  EXPECT_EQ(states, want_states) << out;
  EXPECT_EQ(out.find("finished"), std::string::npos) << out;
}

TEST_F(TvlogListTest, UsageForTheSlashQuestionAndHelpAndACommandLineError) {
  for (const char* ask : {"/?", "--help"}) {
    int status = -1;
    std::string out = Run(ask, &status);
    EXPECT_EQ(status, 0) << ask;
    EXPECT_EQ(out.rfind(U8(u8"ジョブログの記録を古い順に一覧表示します。\n使い方：tvlog-list [ジョブログファイル名]\n"), 0), 0u)
        << ask << "\n" << out;
  }
  int status = -1;
  Run("a b", &status);
  EXPECT_EQ(status, 50);
  Run("-x", &status);
  EXPECT_EQ(status, 50);
}

}  // namespace
