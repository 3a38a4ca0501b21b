/*
 * Drives StartupJobs against real folders under a temporary machine root, with real events but a
 * recorded submit callback in place of the API client. Each test lays out folders and files, sets
 * permit or refuse, and runs an object from Make. It then compares the result with the bodies and
 * event ids the callbacks collected. Those collections belong to the fixture, so they add up over
 * several runs in one test unless cleared.
 */
#include "services/tvopsvc/jobs/startup_jobs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "platform/error/error.h"
#include "platform/sync/sync.h"
#include "platform/text/text.h"
#include "tests/support/machine_root.h"

namespace opsvc {
namespace {

// Holds the events and records that the objects from Make point into, so those objects must not
// outlive the test.
class StartupTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // Both events stay set until reset: some tests set permit once and then run several times.
    permit = platform::CreateEvent(true, false);
    refuse = platform::CreateEvent(true, false);
  }
  // Creates every level of the path in turn: "startup/tebu/auto" makes three folders. The result
  // of mkdir is ignored, so levels that already exist do no harm.
  void Folder(const std::string& sub) {
    std::string path = install_dir();
    std::size_t start = 0;
    while (start <= sub.size()) {
      std::size_t slash = sub.find('/', start);
      path += "/" + sub.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      ::mkdir(path.c_str(), 0755);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  // The mode is set by chmod after writing, so the umask cannot take away the write bits a test
  // asks for.
  void File(const std::string& path, mode_t mode = 0755) {
    tvtest::WriteFile(install_dir() + "/" + path, "#!/bin/sh\n");
    ::chmod((install_dir() + "/" + path).c_str(), mode);
  }
  // Gives a new object at each call, with error_stop as it is at that moment.
  StartupJobs Make() {
    StartupSettings s;
    s.install_folder = install_dir();
    s.use_retry = 0;
    s.use_retry_interval_ms = 0;
    // With both retry values 0 the whole wait is 0 * 0 + 200 = 200 ms, which keeps the timeout
    // case short.
    s.extra_wait_ms = 200;
    s.error_stop_svc = error_stop;
    s.service_user = "root";
    s.computer_name = "SRV";
    s.permit = &permit;
    s.refuse = &refuse;
    s.submit = [this](const common::TVAPI_THROW_REQUEST& b) -> DWORD {
      // Recorded before the result is looked up, so refused submissions are counted in bodies too.
      bodies.push_back(b);
      auto it = results.find(b.BusinessName);
      // A business name without an entry in results is accepted.
      return it == results.end() ? 0 : it->second;
    };
    s.report = [this](WORD, DWORD id, const std::vector<std::string>&) { events.push_back(id); };
    return StartupJobs(std::move(s));
  }
  platform::Event permit, refuse;
  bool error_stop = false;
  std::map<std::string, DWORD> results;
  std::vector<common::TVAPI_THROW_REQUEST> bodies;
  std::vector<DWORD> events;
};

TEST_F(StartupTest, FoldersInUse) {
  EXPECT_EQ(Make().DetectStartupFolders(), 0u) << "no folder";
  Folder("startup/tebu/auto");
  // "startup" already contains the folder "tebu" here, which shows that a subfolder does not count
  // as a file.
  EXPECT_EQ(Make().DetectStartupFolders(), 0u) << "empty folders";
  File("startup/a");
  File("startup/tebu/auto/b");
  EXPECT_EQ(Make().DetectStartupFolders(), kStartupFolderAll | kStartupFolderAuto)
      << "manual is missing: the checks end there";
  Folder("startup/tebu/manual");
  File("startup/tebu/manual/c");
  EXPECT_EQ(Make().DetectStartupFolders(), kStartupFolderAll | kStartupFolderAuto | kStartupFolderManual);
}

// Four files are laid out and two are expected: the ".JIC" file is skipped whatever its case, and
// "startup/sub" is not entered.
TEST_F(StartupTest, SubmitsEachFileOnceWithItsBody) {
  Folder("startup/sub");
  File("startup/nightly");
  File("startup/report.sh");
  File("startup/skip.JIC");
  File("startup/sub/deeper");
  permit.Set();
  StartupJobs j = Make();
  EXPECT_EQ(j.RunStartupJobs(kPowerOnUnknown), 0u);
  ASSERT_EQ(bodies.size(), 2u);
  // Looked up by name because the order of directory entries is not fixed. The checks on bodies[0]
  // cover only fields that are equal for both files.
  std::map<std::string, std::string> by_name;
  for (auto& b : bodies) by_name[b.BusinessName] = b.Command;
  EXPECT_EQ(by_name["nightly"], install_dir() + "/startup/nightly") << "no extension: the whole name";
  EXPECT_EQ(by_name["report"], install_dir() + "/startup/report.sh");
  EXPECT_STREQ(bodies[0].UserName, "root");
  EXPECT_STREQ(bodies[0].MachineName, "SRV");
  EXPECT_STREQ(bodies[0].QueueName, "SRV");
  EXPECT_EQ(bodies[0].JobType, 0u);
  EXPECT_EQ(bodies[0].Priority, 2u);
}

// A start-up file's name crosses from the system's set into the request's
// CP932 whole: a Japanese name is submitted in CP932, one without a
// faithful form (the wave dash, whose code reads back as another sign) is
// not submitted at all, and a long name's business name is cut without
// splitting a character.
TEST_F(StartupTest, NamesCrossIntoTheRequestFaithfullyOrNotAtAll) {
  ASSERT_EQ(platform::SystemCodeset(), "UTF-8") << "the test names files in UTF-8";
  Folder("startup");
  File("startup/\xE5\xA4\x9C\xE9\x96\x93\xE5\x87\xA6\xE7\x90\x86.sh");  // 夜間処理.sh
  File(
      "startup/a\xE3\x80\x9C"
      "b");  // a〜b
  std::string long_name;
  for (int i = 0; i < 20; ++i) long_name += "\xE6\x97\xA5";  // 日 × 20: 40 bytes in CP932
  File("startup/x" + long_name);
  permit.Set();
  StartupJobs j = Make();
  EXPECT_EQ(j.RunStartupJobs(kPowerOnUnknown), 0u);
  std::map<std::string, std::string> by_command;
  // Keyed by the command, which holds the full path, since the business name is the part that gets
  // cut.
  for (auto& b : bodies) by_command[b.Command] = b.BusinessName;
  ASSERT_EQ(bodies.size(), 2u) << "the name without a faithful form was submitted";
  const std::string night = platform::Cp932FromUtf8("\xE5\xA4\x9C\xE9\x96\x93\xE5\x87\xA6\xE7\x90\x86");
  ASSERT_EQ(by_command.count(install_dir() + "/startup/" + night + ".sh"), 1u);
  EXPECT_EQ(by_command[install_dir() + "/startup/" + night + ".sh"], night);
  const std::string cut = by_command[install_dir() + "/startup/x" + platform::Cp932FromUtf8(long_name)];
  // 1 + 15 * 2 = 31 bytes; a sixteenth character would need 33.
  EXPECT_EQ(cut.size(), 31u) << "x and 15 whole characters";
  EXPECT_EQ(cut, "x" + platform::Cp932FromUtf8(long_name).substr(0, 30));
}

// One file is refused with a different code in each case; only the last combination may reach the
// caller.
TEST_F(StartupTest, ErrorStopDecidesWhichRefusalsStopTheStart) {
  struct Case {
    bool error_stop;
    DWORD refusal;
    DWORD result;
  };
  const Case kCases[] = {{false, 0x60000007, 0},
                         {true, 0x60000005, 0},
                         {true, 0x60000008, 0},
                         {true, 0x60000009, 0},
                         {true, 0x60000007, 0x60000007}};
  for (const Case& c : kCases) {
    bodies.clear();
    events.clear();
    Folder("startup");
    File("startup/only");
    error_stop = c.error_stop;
    results = {{"only", c.refusal}};
    permit.Set();
    StartupJobs j = Make();
    EXPECT_EQ(j.RunStartupJobs(kPowerOnUnknown), c.result) << std::hex << c.refusal;
    // One event per case, also where the start goes on: the refusal is reported before
    // ErrorStopSVC is considered.
    EXPECT_EQ(events, std::vector<DWORD>{0xE00005DE});
  }
}

// First the refusal alone, then neither event, so the second run has to use up its 200 ms.
TEST_F(StartupTest, WaitsForTheListener) {
  Folder("startup");
  File("startup/x");
  refuse.Set();
  EXPECT_EQ(Make().RunStartupJobs(kPowerOnUnknown), 1u);
  EXPECT_TRUE(bodies.empty());
  refuse.Reset();
  EXPECT_EQ(Make().RunStartupJobs(kPowerOnUnknown), platform::WAIT_TIMEOUT);
  // A single entry for two runs: the timeout was reported, the refusal was not.
  EXPECT_EQ(events, std::vector<DWORD>{0xE00005DE});
}

TEST_F(StartupTest, PowerOnKindAddsItsFolder) {
  Folder("startup/tebu/manual");
  File("startup/a");
  File("startup/tebu/manual/m");
  permit.Set();
  // Both "a" from "startup" and "m" from the manual folder are submitted.
  EXPECT_EQ(Make().RunStartupJobs(kPowerOnManual), 0u);
  EXPECT_EQ(bodies.size(), 2u);
  bodies.clear();
  // Automatic, but its folder is missing: "startup" is submitted, then the
  // start fails with the attribute result.
  EXPECT_EQ(Make().RunStartupJobs(kPowerOnAutomatic), 0xFFFFFFFFu);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_STREQ(bodies[0].BusinessName, "a");
}

// 0777 has write bits for group and others, so "writable" is passed over, while the run still
// returns 0 and goes on to "fine".
TEST_F(StartupTest, FilesOthersCouldHavePlacedAreNotRun) {
  Folder("startup");
  File("startup/writable", 0777);
  File("startup/fine");
  permit.Set();
  EXPECT_EQ(Make().RunStartupJobs(kPowerOnUnknown), 0u);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_STREQ(bodies[0].BusinessName, "fine");
}

}  // namespace
}  // namespace opsvc
