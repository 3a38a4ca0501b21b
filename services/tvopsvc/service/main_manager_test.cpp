// The controller's role start: a part that fails to start ends the start,
// and what had been started is stopped again before the controller ends.
#include "services/tvopsvc/service/main_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/machine.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/product.h"
#include "platform/text/text.h"
#include "services/tvopsvc/service/report.h"
#include "services/tvopsvc/service/service_log.h"
#include "services/tvopsvc/service/service_property.h"
#include "services/tvopsvc/service/testing/installed_fixture.h"
#include "services/tvopsvc/service/trace.h"
#include "tests/support/instance.h"
#include "tests/support/machine_root.h"

namespace opsvc {
namespace {

class RoleStartTest : public testing::InstalledServiceTest {
 protected:
  // Records the order in which the slots ran.
  void Note(const char* what) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(what);
  }
  bool Called(const std::string& what) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& c : calls)
      if (c == what) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST_F(RoleStartTest, FailedPartStopsWhatTheStartHadBegun) {
  struct Case {
    const char* failing;
    DWORD result;
  };
  const Case kCases[] = {{"start_tcp_api", 8}, {"start_queue_dispatcher", 5}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.failing);
    calls.clear();
    MainManager m;
    ServiceParts& p = m.parts();
    std::string failing = c.failing;
    DWORD code = c.result;
    p.initialize_log_file = [this] {
      Note("initialize_log_file");
      return DWORD{0};
    };
    p.close_log_file = [this] { Note("close_log_file"); };
    p.create_queue_manager = [this] {
      Note("create_queue_manager");
      return DWORD{0};
    };
    p.start_tcp_api = [this, failing, code] {
      Note("start_tcp_api");
      return failing == "start_tcp_api" ? code : DWORD{0};
    };
    p.start_queue_dispatcher = [this, failing, code] {
      Note("start_queue_dispatcher");
      return failing == "start_queue_dispatcher" ? code : DWORD{0};
    };
    p.stop_tcp_api = [this] { Note("stop_tcp_api"); };
    p.stop_queue_manager = [this] { Note("stop_queue_manager"); };
    p.start_job_status_pipe = [this] { Note("start_job_status_pipe"); };
    ASSERT_EQ(m.Start(kModeNormal), 0u);
    ASSERT_TRUE(m.Wait(60000));
    EXPECT_EQ(m.result(), code);
    EXPECT_TRUE(Called("stop_tcp_api"));
    EXPECT_TRUE(Called("stop_queue_manager"));
    EXPECT_TRUE(Called("close_log_file"));
    // The parts after the failing one never started.
    EXPECT_FALSE(Called("start_job_status_pipe"));
  }
}

// The ends of the jobs at a server stop and at a logoff: the exit code of
// each stop mode for every known machine, and a logoff that ends every
// job only when the setting asks for it.
TEST_F(RoleStartTest, StopAndLogoffEndJobsWithTheCodesOfTheirMode) {
  struct Ended {
    LONG code;
    std::string machine;
    bool operator<(const Ended& o) const { return std::tie(code, machine) < std::tie(o.code, o.machine); }
    bool operator==(const Ended& o) const { return code == o.code && machine == o.machine; }
  };
  struct Case {
    const char* name;
    DWORD mode;
    LONG code;
  };
  const Case kCases[] = {{"plain stop", kModeNormal, -9}, {"failover stop", kModeFailover, -10}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::set<Ended> ended;
    MainManager m;
    ServiceParts& p = m.parts();
    p.known_machines = [] { return std::vector<std::string>{"M1", "M2"}; };
    p.terminate_jobs = [&](LONG code, const std::string& machine) {
      std::lock_guard<std::mutex> g(mu);
      ended.insert({code, machine});
    };
    p.running_job_count = [] { return std::size_t{0}; };
    p.start_job_status_pipe = [this] { Note("started"); };
    ASSERT_EQ(m.Start(c.mode), 0u);
    // Stopped once the parts are up; the stop ends every machine's jobs.
    for (int i = 0; i < 600 && !Called("started"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m.SignalStop();
    ASSERT_TRUE(m.Wait(60000));
    EXPECT_EQ(m.result(), 0u);
    EXPECT_EQ(ended, (std::set<Ended>{{c.code, "M1"}, {c.code, "M2"}}));
    EXPECT_EQ(m.last_job_wait_seconds(), 0) << "no running job: no wait";
    calls.clear();
  }

  for (bool logoff : {false, true}) {
    SCOPED_TRACE(logoff ? "Logoff=YES" : "Logoff=NO");
    std::vector<Ended> ended;
    MainManager m;
    m.parts().terminate_jobs = [&](LONG code, const std::string& machine) { ended.push_back({code, machine}); };
    Property().mutable_values_for_test().logoff = logoff;
    m.OnLogoff();
    Property().mutable_values_for_test().logoff = false;
    if (logoff) {
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(ended[0].code, -8);
      EXPECT_EQ(ended[0].machine, "") << "every machine";
    } else {
      EXPECT_TRUE(ended.empty());
    }
  }
}

// The one-time actions of the start mode: 0x2 keeps a copy of the job log
// beside it, 0x4 clears the log and asks for the root queue files to go,
// 0x10 deletes the engine's standard-output files and nothing else there.
TEST_F(RoleStartTest, StartModeBitsDoWhatEachSays) {
  const std::string log = root() + "/LOG/TAVOWATCH.LOG";
  const std::string out = root() + "/SOUT";
  ::mkdir((root() + "/LOG").c_str(), 0755);
  ::mkdir(out.c_str(), 0755);
  ServiceValues& prop = Property().mutable_values_for_test();
  std::string saved_log = prop.job_log_path;
  char saved_out[sizeof prop.opsvc.StdOutPath];
  std::memcpy(saved_out, prop.opsvc.StdOutPath, sizeof saved_out);
  prop.job_log_path = log;
  std::memset(prop.opsvc.StdOutPath, 0, sizeof prop.opsvc.StdOutPath);
  std::memcpy(prop.opsvc.StdOutPath, out.data(), out.size());

  struct Case {
    DWORD mode;
    bool backed_up, cleared, stdout_deleted;
  };
  const Case kCases[] = {
      {0x0, false, false, false},
      {0x2, true, false, false},
      {0x4, false, true, false},
      {0x10, false, false, true},
      {0x2 | 0x4 | 0x10, true, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    ::unlink((root() + "/LOG/TAVOWATCH.BAK").c_str());
    tvtest::WriteFile(log, "records");
    for (const char* f : {"_TVM00000001.tmp", "_TVM00000002", "0000002a.tmp", "0000002B.TMP", "keep.txt", "TVM3",
                          "0000002a", "0000002a.txt", "notes.tmp"})
      tvtest::WriteFile(out + "/" + f, "x");
    MainManager m;
    int clears = 0, queue_deletes = 0;
    m.parts().clear_job_log = [&] {
      ++clears;
      tvtest::WriteFile(log, "");
      return DWORD{0};
    };
    m.parts().delete_queue_files = [&] { ++queue_deletes; };
    ASSERT_EQ(m.ProcessServiceStartMode(c.mode), 0u);
    EXPECT_EQ(tvtest::ReadFile(root() + "/LOG/TAVOWATCH.BAK"), c.backed_up ? "records" : "");
    EXPECT_EQ(clears, c.cleared ? 1 : 0);
    EXPECT_EQ(queue_deletes, c.cleared ? 1 : 0);
    struct stat st {};
    EXPECT_EQ(::stat((out + "/_TVM00000001.tmp").c_str(), &st) != 0, c.stdout_deleted);
    EXPECT_EQ(::stat((out + "/_TVM00000002").c_str(), &st) != 0, c.stdout_deleted);
    EXPECT_EQ(::stat((out + "/0000002a.tmp").c_str(), &st) != 0, c.stdout_deleted) << "a job's kept output";
    EXPECT_EQ(::stat((out + "/0000002B.TMP").c_str(), &st) != 0, c.stdout_deleted);
    for (const char* f : {"keep.txt", "TVM3", "0000002a", "0000002a.txt", "notes.tmp"})
      EXPECT_EQ(::stat((out + "/" + f).c_str(), &st), 0) << f << ": not the engine's, kept";
  }
  // A failed clear fails the start.
  MainManager m;
  m.parts().clear_job_log = [] { return DWORD{5}; };
  EXPECT_EQ(m.ProcessServiceStartMode(0x4), 5u);

  prop.job_log_path = saved_log;
  std::memcpy(prop.opsvc.StdOutPath, saved_out, sizeof saved_out);
}

// The folder setting is CP932; the folder is found under the name the
// system gives it, and its kept outputs go.
TEST_F(RoleStartTest, StartMode0x10FindsAFolderWithAJapaneseName) {
  ASSERT_EQ(platform::SystemCodeset(), "UTF-8") << "the test names folders in UTF-8";
  const std::string out = root() + reinterpret_cast<const char*>(u8"/標準出力");
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  tvtest::WriteFile(out + "/0000002a.tmp", "x");
  tvtest::WriteFile(out + "/keep.txt", "x");
  ServiceValues& prop = Property().mutable_values_for_test();
  char saved_out[sizeof prop.opsvc.StdOutPath];
  std::memcpy(saved_out, prop.opsvc.StdOutPath, sizeof saved_out);
  const std::string setting = root() + "/標準出力/";  // compiled to CP932
  std::memset(prop.opsvc.StdOutPath, 0, sizeof prop.opsvc.StdOutPath);
  std::memcpy(prop.opsvc.StdOutPath, setting.data(), setting.size());
  MainManager m;
  EXPECT_EQ(m.ProcessServiceStartMode(0x10), 0u);
  struct stat st {};
  EXPECT_NE(::stat((out + "/0000002a.tmp").c_str(), &st), 0) << "the kept output is still there";
  EXPECT_EQ(::stat((out + "/keep.txt").c_str(), &st), 0);
  std::memcpy(prop.opsvc.StdOutPath, saved_out, sizeof saved_out);
}

}  // namespace
}  // namespace opsvc

namespace opsvc {
namespace {

// The coded reports carry the display name, the code and the number; a
// file follows only where the caller names one.
TEST(ReportCodeEventTest, StringsAreTheCodeTheNumberAndAGivenFile) {
  struct Case {
    int index;
    DWORD id;
    const char* file;
    std::vector<std::string> after_number;
  };
  const Case kCases[] = {
      {0, 0xE0000514, "", {}},
      {1, 0xE0000515, "", {}},
      {2, 0xE0000516, "/var/tavo/TVJOBLOG.LOG", {"/var/tavo/TVJOBLOG.LOG"}},
      {3, 0xE00005DC, "", {}},
  };
  // A number of this run alone finds its own entries in the shared log.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long number =
      700000000L +
      static_cast<long>((static_cast<unsigned long>(::getpid()) * 1000003UL + static_cast<unsigned long>(now.tv_nsec)) %
                        100000000UL);
  const char* codes[] = {"O300", "O301", "O302", "O500"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(codes[c.index]);
    EXPECT_EQ(ReportCodeEvent(c.index, number, c.file), -1);
    platform::EventLogReader log;
    ASSERT_EQ(log.Open("", "Application"), 0u);
    platform::EventRecord rec;
    std::vector<std::vector<std::string>> found;
    while (log.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec) == 0)
      if (rec.event_id == c.id && rec.strings.size() > 2 && rec.strings[2] == std::to_string(number))
        found.push_back(rec.strings);
    std::vector<std::string> want{kDisplayName, codes[c.index], std::to_string(number)};
    want.insert(want.end(), c.after_number.begin(), c.after_number.end());
    EXPECT_EQ(found, std::vector<std::vector<std::string>>{want});
  }
  // Any other index reports nothing and still answers -1.
  EXPECT_EQ(ReportCodeEvent(4, number), -1);
}

// A report the event log does not take is answered as a failure, and the
// service log keeps it for the operator; one the log takes is only there.
class ReportFailureTest : public testing::InstalledServiceTest {};

TEST_F(ReportFailureTest, AnEntryTheLogDoesNotTakeIsKeptInTheServiceLog) {
  struct Case {
    const char* name;
    bool damaged;  // the event-log file is not a database
  };
  const Case kCases[] = {{"sound", false}, {"damaged", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case its own machine root, so that the log is opened afresh.
    const std::string case_root = root() + "/" + c.name;
    ASSERT_TRUE(platform::MakeDirs(case_root + "/run"));
    ::setenv("TAVO_MACHINE_ROOT", case_root.c_str(), 1);
    if (c.damaged) tvtest::WriteFile(case_root + "/eventlog.db", std::string(8192, 'x'));
    ::unlink(ServiceLogPath().c_str());
    const std::string job = c.damaged ? "0000000042" : "0000000041";
    EXPECT_EQ(ClientReportEvent(kEventInformation, 0x6000070A, {kDisplayName, job, "NIGHT\nRUN"}, nullptr, 0),
              c.damaged ? 0 : 1);
    ServiceReportEvent(kEventInformation, 0x6000070A, {job, "NIGHT\nRUN"});
    std::string log = tvtest::ReadFile(ServiceLogPath());
    if (c.damaged) {
      EXPECT_NE(log.find("EVENT LOG WRITE ERROR (id=0x6000070A) [" + job + "] [NIGHT^JRUN]"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("EVENT LOG WRITE ERROR"), std::string::npos) << log;
      platform::EventLogReader reader;
      ASSERT_EQ(reader.Open("", "Application"), 0u);
      platform::EventRecord rec;
      int found = 0;
      while (reader.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec) == 0)
        found += rec.event_id == 0x6000070A && rec.strings.size() == 3 && rec.strings[1] == job;
      EXPECT_EQ(found, 2);
    }
  }
}

}  // namespace
}  // namespace opsvc
