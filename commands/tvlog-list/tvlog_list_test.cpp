// tvlog-list over a job log of a few records: one line a record, Japanese
// headings and states in the terminal's charset, the exit column readable
// whatever the code (a start error's code in hexadecimal, as the suite's
// messages write it, so the columns stay in place); its usage.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/common/records/job_record.h"
#include "libs/common/records/names.h"
#include "libs/tvlog/log_file.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_root.h"

namespace {

using platform::DWORD;
using platform::LONG;

std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

class TvlogListTest : public tvtest::MachineRootTest {
 protected:
  // tvlog-list with these arguments (shell words) under a UTF-8 locale:
  // what it printed on standard output, and its exit status.
  std::string Run(const std::string& args, int* status, const std::string& env = "") {
    FILE* p = ::popen((env + "LANG=C.UTF-8 " + BinDir() + "/tvlog-list " + args + " 2>/dev/null").c_str(), "r");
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
    for (const tagTAV_LOGINFO& r :
         {Record(1, common::kJobStatusFinished, 3), Record(2, common::kJobStatusStartError, 0x20000011u),
          Record(3, common::kJobStatusFinished, 0xFFFFFFFFu), Record(4, common::kJobStatusTerminated, 0xC0000005u)}) {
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
    if (!(words >> job >> state >> queue >> exit) || job.find_first_not_of("0123456789") != std::string::npos) continue;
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

// Without an argument the log of the LogFilePath setting is listed. The
// setting is CP932; a folder with a Japanese name is found under the name
// the system gives it, and one without a faithful form there is refused,
// never read as another folder.
TEST_F(TvlogListTest, TheLogFolderSettingIsFoundUnderTheSystemsName) {
  const std::string folder = tmp() + "/" + U8(u8"ジョブログ置場");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  {
    CTvmLogFile log;
    DWORD max = 10;
    ASSERT_EQ(log.Create((folder + "/TAVOWATCH.LOG").c_str(), &max, "07.20", "SOFTWARE\\TestSuite\\DAY"), 0u);
    const tagTAV_LOGINFO r = Record(7, common::kJobStatusFinished, 0);
    LONG pos = 0;
    ASSERT_EQ(log.UpdateRecord(&r, &pos, nullptr), 0u);
  }
  platform::RegKey key;
  ASSERT_EQ(key.Create(platform::RegRoot::LocalMachine, platform::ProductKeyPath() + "\\" + common::kRegInitInfo), 0u);
  const struct {
    std::string setting;
    int status;
    bool listed;
  } cases[] = {
      {platform::Cp932FromUtf8(folder), 0, true},
      {platform::Cp932FromUtf8(folder) + "/", 0, true},
      {tmp() + "/\x85\x40", 1, false},  // a code CP932 leaves unassigned
  };
  for (const auto& c : cases) {
    ASSERT_EQ(key.SetString("LogFilePath", c.setting), 0u);
    int status = -1;
    const std::string out = Run("", &status);
    EXPECT_EQ(status, c.status) << c.setting << "\n" << out;
    EXPECT_EQ(out.find("/bin/job7") != std::string::npos, c.listed) << c.setting << "\n" << out;
  }
}

// Start and end times as the local clock of the zone showed them, second
// by second across minute and hour changes, a change of summer time and a
// zone whose offset was not a whole minute (Monrovia until 1972).
// A submitter's business name and command with a terminal's escape
// sequences and a line end, listed by root on a real terminal: shown as
// text, never obeyed, each record on its one line; the log keeps them.
TEST_F(TvlogListTest, ASubmittersTextsAreShownNeverObeyed) {
  const std::string path = tmp() + "/TAVOWATCH.LOG";
  const char* const kName = "\x1b]0;owned\x07\x1b[2J\x1b[HFAKE";
  const char* const kCommand = "/bin/true\n        99  forged";
  {
    CTvmLogFile log;
    DWORD max = 10;
    ASSERT_EQ(log.Create(path.c_str(), &max, "07.20", "SOFTWARE\\TestSuite\\DAY"), 0u);
    tagTAV_LOGINFO r = Record(1, common::kJobStatusFinished, 0);
    std::snprintf(r.BusinessName, sizeof r.BusinessName, "%s", kName);
    std::snprintf(r.Command, sizeof r.Command, "%s", kCommand);
    std::snprintf(r.Parameters, sizeof r.Parameters,
                  "a\x9b"
                  "2J\x7f");
    LONG pos = 0;
    ASSERT_EQ(log.UpdateRecord(&r, &pos, nullptr), 0u);
  }
  int status = -1;
  const std::string out = tvtest::RunOnTerminal({BinDir() + "/tvlog-list", path}, "", {"LANG=C.UTF-8"}, &status);
  ASSERT_EQ(status, 0) << out;
  for (char control : {'\x1b', '\x07', '\x7f', '\r'}) {
    EXPECT_EQ(out.find(control), std::string::npos) << "control " << int(control) << " reached the terminal:\n" << out;
  }
  EXPECT_NE(out.find("^[]0;owned^G^[[2J^[[HFAKE  /bin/true^J        99  forged a?2J^?"), std::string::npos) << out;
  EXPECT_EQ(out.find("\n        99"), std::string::npos) << "a line of the listing was forged:\n" << out;
  CTvmLogFile log;
  ASSERT_EQ(log.OpenForReading(path.c_str()), 0u);
  std::string kept;
  ASSERT_EQ(log.SortedForeachRecord(
                [](CTvmLogFile*, tagTAV_LOGINFO* r, LONG, void* data) -> DWORD {
                  *static_cast<std::string*>(data) = r->BusinessName;
                  return 0;
                },
                &kept, -1),
            0u);
  EXPECT_EQ(kept, kName) << "the record lost its bytes";
}

TEST_F(TvlogListTest, TimesAreTheLocalClockOfEveryZone) {
  struct Case {
    const char* zone;
    std::uint32_t first;  // the first start time; each next record 59 s later
  };
  const Case kCases[] = {
      {"Asia/Tokyo", 1766069940u},            // 2025-12-18 23:59:00 local
      {"America/New_York", 1772952900u},      // 2026-03-08 01:55:00 local, summer time at 2:00
      {"Africa/Monrovia", 63072000u - 200u},  // 1971-12-31, offset -0:44:30
  };
  for (const Case& c : kCases) {
    const std::string path = tmp() + "/" + std::to_string(c.first) + ".LOG";
    std::vector<std::string> want;
    {
      CTvmLogFile log;
      DWORD max = 20;
      ASSERT_EQ(log.Create(path.c_str(), &max, "07.20", ""), 0u);
      const std::string old_tz = std::getenv("TZ") ? std::getenv("TZ") : "";
      ::setenv("TZ", c.zone, 1);
      ::tzset();
      for (DWORD i = 0; i < 12; ++i) {
        tagTAV_LOGINFO r = Record(i + 1, common::kJobStatusFinished, 0);
        r.StartTime = c.first + i * 59;
        r.EndTime = r.StartTime + 61;
        for (std::uint32_t t : {r.StartTime, r.EndTime}) {
          std::time_t tt = t;
          std::tm tm{};
          ::localtime_r(&tt, &tm);
          char buf[32];
          std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
          want.push_back(buf);
        }
        LONG pos = 0;
        ASSERT_EQ(log.UpdateRecord(&r, &pos, nullptr), 0u);
      }
      if (old_tz.empty()) ::unsetenv("TZ");
      else ::setenv("TZ", old_tz.c_str(), 1);
      ::tzset();
    }
    int status = -1;
    const std::string out = Run("'" + path + "'", &status, std::string("TZ=") + c.zone + " ");
    ASSERT_EQ(status, 0) << out;
    std::istringstream in(out);
    std::string line;
    std::vector<std::string> got;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string job, state, queue, exit, d1, t1, d2, t2;
      if (!(words >> job >> state >> queue >> exit >> d1 >> t1 >> d2 >> t2) ||
          job.find_first_not_of("0123456789") != std::string::npos)
        continue;
      got.push_back(d1 + " " + t1);
      got.push_back(d2 + " " + t2);
    }
    EXPECT_EQ(got, want) << c.zone << "\n" << out;
  }
}

TEST_F(TvlogListTest, UsageForTheSlashQuestionAndHelpAndACommandLineError) {
  for (const char* ask : {"/?", "--help"}) {
    int status = -1;
    std::string out = Run(ask, &status);
    EXPECT_EQ(status, 0) << ask;
    EXPECT_EQ(
        out.rfind(U8(u8"ジョブログの記録を古い順に一覧表示します。\n使い方：tvlog-list [ジョブログファイル名]\n"), 0),
        0u)
        << ask << "\n"
        << out;
  }
  int status = -1;
  Run("a b", &status);
  EXPECT_EQ(status, 50);
  Run("-x", &status);
  EXPECT_EQ(status, 50);
}

}  // namespace
