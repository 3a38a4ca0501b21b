/*
 * Checks how the settings object loads, corrects, stores and hands out its values, against an
 * installation that the test fixture provides. The start tests plant registry values or INI text
 * first, then build a ServiceProperty and run InitializeProperty, because the start reads its
 * sources at that moment. They then compare three things: the values in memory, what was written
 * back to the registry, and what reached the event log or the trace. The remaining tests skip
 * InitializeProperty and drive single steps on an object that has only been constructed, so its
 * settings still hold the initial values of ServiceValues. The last test adds a second thread to
 * show that a held lock delays a change.
 */
#include "services/tvopsvc/service/service_property.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/machine.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "services/tvopsvc/service/lists.h"
#include "services/tvopsvc/service/service_log.h"
#include "services/tvopsvc/service/testing/installed_fixture.h"
#include "services/tvopsvc/service/trace.h"
#include "tests/support/machine_root.h"

namespace opsvc {
namespace {

using platform::RegKey;
using platform::RegRoot;

// The helpers go to the registry directly and not through ServiceProperty, so a test sees what is
// really stored, whatever the object holds in memory.
class PropertyTest : public testing::InstalledServiceTest {
 protected:
  // The path is relative to the product key, so "DM" and "LogDB" are siblings of "TVOPSVC", while
  // INITINFO and PERFORM need the "TVOPSVC\\" prefix.
  static std::string Key(const char* sub) { return std::string(platform::kProductKey) + "\\" + sub; }
  // Returns void because gtest's ASSERT macros leave a function with a plain return. A failure
  // here ends the helper and marks the test failed, but the calling test runs on.
  static void SetDword(const char* sub, const char* name, DWORD v) {
    RegKey k;
    ASSERT_EQ(k.Create(RegRoot::LocalMachine, Key(sub)), 0u);
    ASSERT_EQ(k.SetDword(name, v), 0u);
  }
  static void SetString(const char* sub, const char* name, const std::string& v) {
    RegKey k;
    ASSERT_EQ(k.Create(RegRoot::LocalMachine, Key(sub)), 0u);
    ASSERT_EQ(k.SetString(name, v), 0u);
  }
  // False covers both a key that does not open and a value that cannot be read as a number; the &&
  // keeps the read from running on a key that was not opened.
  static bool GetDword(const char* sub, const char* name, DWORD* v) {
    RegKey k;
    return k.Open(RegRoot::LocalMachine, Key(sub)) == 0 && k.GetDword(name, v) == 0;
  }
  static std::string GetString(const char* sub, const char* name) {
    RegKey k;
    std::string v;
    // The marker text keeps a missing value apart from a stored empty text, which would come back
    // as "".
    if (k.Open(RegRoot::LocalMachine, Key(sub)) != 0 || k.GetString(name, &v) != 0) return "(none)";
    return v;
  }
  // Positions of the error-line reports written so far.
  static std::vector<std::string> ErrorLinePositions() {
    std::vector<std::string> out;
    platform::EventLogReader r;
    // A log that cannot be opened gives the same empty list as a log without reports.
    if (r.Open("", "Application") != 0) return out;
    platform::EventRecord rec;
    // Reads one record after another from the oldest on, so the positions come out in the order
    // they were reported. The first nonzero result, the end of the log included, ends the loop.
    while (r.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec) == 0) {
      // The position number is the third text of the report. The size test comes before the index,
      // so a record with fewer texts is passed over and strings[2] always exists.
      if (rec.event_id == 0xE00004B5 && rec.strings.size() == 3) out.push_back(rec.strings[2]);
    }
    return out;
  }
};

TEST_F(PropertyTest, FreshRegistryTakesDefaultsAndWritesThemBack) {
  ServiceProperty p;
  ASSERT_EQ(p.InitializeProperty(), 0u);
  struct Case {
    const char* key;
    const char* name;
    DWORD value;
  };
  // These are the defaults as they must stand in the registry after one start with nothing set
  // beforehand.
  const Case kCases[] = {
      {"TVOPSVC\\INITINFO", "MaxJobNo", 3000},
      {"TVOPSVC\\INITINFO", "DR-OKA", 0},
      {"TVOPSVC\\INITINFO", "InterValOfJobStatus", 30000},
      {"TVOPSVC\\INITINFO", "UseOfDMOnCUI", 3},
      {"TVOPSVC\\INITINFO", "QueueJobControl", 0},
      {"TVOPSVC\\INITINFO", "MachineCheckIntervalTime", 30},
      {"TVOPSVC\\INITINFO", "ServiceStartMode", 0},
      {"TVOPSVC\\INITINFO", "QueueJobSaveDay", 0},
      {"TVOPSVC\\INITINFO", "SecurityCheck", 0},
      {"TVOPSVC\\INITINFO", "OldPipe", 1},
      {"TVOPSVC\\INITINFO", "TvoffParentTimeout", 0},
      {"TVOPSVC\\INITINFO", "SoxTrace", 0},
      {"TVOPSVC\\INITINFO", "SoxRotateMode", 3},
      {"TVOPSVC\\INITINFO", "SoxRotateSize", 10},
      {"TVOPSVC\\INITINFO", "SoxRetryInterval", 500},
      {"TVOPSVC\\INITINFO", "SoxRetryCount", 10},
      {"TVOPSVC\\INITINFO", "SoxServiceOption", 0},
      {"TVOPSVC\\PERFORM", "AutoJobInfo", 1},
      {"TVOPSVC\\PERFORM", "SamplingData", 0},
      {"TVOPSVC\\PERFORM", "SamplingTime", 30},
      {"TVOPSVC\\PERFORM", "CounterEnabled", 0},
      {"TVOPSVC", "QueueControl", 0},
      {"TVOPSVC", "StartUpQueueControl", 0},
      {"TVOPSVC", "StartUpType", 0},
      {"DM", "DMEnableLaunchUser", 0},
      {"DM", "DMRunasAdmin", 0},
      {"LogDB", "Enabled", 0},
  };
  for (const Case& c : kCases) {
    // Many of the expected defaults are 0, so the variable starts with a value that no case
    // expects; a read that stores nothing then cannot look like a match.
    DWORD v = 0xDEADBEEF;
    EXPECT_TRUE(GetDword(c.key, c.name, &v)) << c.name;
    EXPECT_EQ(v, c.value) << c.name;
  }
  // Values that are read but never written back.
  DWORD v = 0;
  for (const char* name : {"TvapiMulti", "ExceptionHandler", "NotifyVCOMStart", "SoxTraceRenew"}) {
    EXPECT_FALSE(GetDword("TVOPSVC\\INITINFO", name, &v)) << name;
  }
  EXPECT_EQ(GetString("TVOPSVC\\INITINFO", "SoxRotateTime"), "00:00");
  EXPECT_EQ(GetString("TVOPSVC\\INITINFO", "SoxLogPath"), install_dir() + "/SOX/");
  EXPECT_EQ(GetString("TVOPSVC\\INITINFO", "LogFilePath"), install_dir() + "/");
  EXPECT_EQ(GetString("TVOPSVC\\INITINFO", "StdOutPath"), install_dir() + "/");
  EXPECT_EQ(GetString("TVOPSVC\\INITINFO", "NqsConnectorChar"), "@");
  // Derived from the defaulted LogFilePath, which is the program folder with its separator,
  // followed by the fixed file name.
  EXPECT_EQ(p.values().job_log_path, install_dir() + "/TAVOWATCH.LOG");
  EXPECT_TRUE(p.values().exception_handler);
  EXPECT_FALSE(p.values().tvapi_multi);
  // The member starts as 0 in ServiceValues, so the 1 seen here was set during the start.
  EXPECT_EQ(p.values().nqs_link, 1u);
  EXPECT_EQ(p.values().nqs_connector, '@');
  // Service INI defaults, and Logoff written back.
  EXPECT_EQ(p.values().SetDef, 1u);
  EXPECT_EQ(p.values().recv_timeout_ms, 20u * 60000u);
  EXPECT_EQ(p.values().use_retry_interval_ms, 120000u);
  EXPECT_EQ(p.values().listen, 10u);
  EXPECT_TRUE(p.values().non_queue_lock);
  EXPECT_FALSE(p.values().logoff);
  EXPECT_NE(tvtest::ReadFile(install_dir() + "/TVOPSVC.INI").find("Logoff=NO"), std::string::npos);
  // The job-log database settings sit in a key only administrators read.
  RegKey k;
  ASSERT_EQ(k.Open(RegRoot::LocalMachine, Key("LogDB")), 0u);
  platform::RegKeyInfo info;
  ASSERT_EQ(k.QueryInfo(&info), 0u);
  EXPECT_TRUE(info.restricted);
  // Absent values with defaults are no errors of the start.
  EXPECT_EQ(ErrorLinePositions(), std::vector<std::string>{});
}

TEST_F(PropertyTest, RangesAndRounding) {
  struct Case {
    DWORD max_job_no;
    const char* ini;
    DWORD expect_max;
    DWORD expect_listen;
    DWORD expect_check_interval;
    DWORD expect_check_count;
  };
  // MaxJobNo goes up to the next full thousand: 1001 gives 2000, 2500 gives 3000, 1000 and 5000
  // stay, and 0 gives the default 3000. The INI numbers are not clamped: one out of range takes
  // its default. Listen keeps 1 and 200, but 0 and 300 both give 10. The retry interval keeps
  // 65535, while 0 and -1 give 1000. The retry count accepts 0, and 70000 gives 5.
  const Case kCases[] = {
      {2500, "", 3000, 10, 1000, 5},
      {0, "[Socket]\nListen=0\n", 3000, 10, 1000, 5},
      {1000, "[Socket]\nListen=300\n[SERVICECHECK]\nCheckErrorRetryInterval=0\n", 1000, 10, 1000, 5},
      {1001, "[Socket]\nListen=200\n[SERVICECHECK]\nCheckErrorRetryInterval=65535\nCheckErrorRetryCount=70000\n", 2000,
       200, 65535, 5},
      {5000, "[Socket]\nListen=1\n[SERVICECHECK]\nCheckErrorRetryCount=0\nCheckErrorRetryInterval=-1\n", 5000, 1, 1000,
       0},
  };
  // Each pass replaces MaxJobNo and the whole INI text before building a new object, so nothing of
  // the previous case's INI is left to influence the next one.
  for (const Case& c : kCases) {
    SetDword("TVOPSVC\\INITINFO", "MaxJobNo", c.max_job_no);
    tvtest::WriteFile(install_dir() + "/TVOPSVC.INI", c.ini);
    ServiceProperty p;
    ASSERT_EQ(p.InitializeProperty(), 0u);
    EXPECT_EQ(p.values().opsvc.MaxJobNo, c.expect_max) << c.max_job_no;
    EXPECT_EQ(p.values().listen, c.expect_listen) << c.ini;
    EXPECT_EQ(p.values().check_error_retry_interval, c.expect_check_interval) << c.ini;
    EXPECT_EQ(p.values().check_error_retry_count, c.expect_check_count) << c.ini;
    // The corrected number is written back, so after a start with 1001 the registry itself says
    // 2000.
    DWORD stored = 0;
    ASSERT_TRUE(GetDword("TVOPSVC\\INITINFO", "MaxJobNo", &stored));
    EXPECT_EQ(stored, c.expect_max);
  }
}

TEST_F(PropertyTest, WrongRegistryTypeTakesTheFallbackAndIsReported) {
  SetString("TVOPSVC\\INITINFO", "InterValOfJobStatus", "5");  // should be a number
  SetDword("TVOPSVC\\INITINFO", "LogFilePath", 7);             // should be a text
  // The number 0 has the right type and differs from the default 30, which shows that only a
  // failed read brings in the default, not a zero.
  SetDword("TVOPSVC\\PERFORM", "SamplingTime", 0);
  {
    RegKey k;
    ASSERT_EQ(k.Create(RegRoot::LocalMachine, Key("TVOPSVC\\PERFORM")), 0u);
    // Two raw bytes under a name that is read as a number: the value exists, but its type makes
    // the read fail.
    ASSERT_EQ(k.SetValue("AutoJobInfo", platform::REG_BINARY, "\x01\x02", 2), 0u);
  }
  ServiceProperty p;
  ASSERT_EQ(p.InitializeProperty(), 0u);  // SetDef 1: the start goes on
  EXPECT_EQ(p.values().opsvc.InterValOfJobStatus, 30000u);
  EXPECT_EQ(std::string(p.values().opsvc.LogFilePath), install_dir() + "/");
  EXPECT_EQ(p.values().opsvc.AutoJobInfo, 1u);
  EXPECT_EQ(p.values().opsvc.SamplingTime, 0u);  // a stored 0 is a value, not a miss
  auto positions = ErrorLinePositions();
  // Looks for single positions and does not compare the whole list, so further reports from the
  // same start do not matter.
  auto has = [&](const char* pos) { return std::find(positions.begin(), positions.end(), pos) != positions.end(); };
  EXPECT_TRUE(has("343"));  // InterValOfJobStatus
  EXPECT_TRUE(has("344"));  // LogFilePath
  EXPECT_TRUE(has("412"));  // AutoJobInfo
  // Written back with the right types.
  DWORD v = 0;
  EXPECT_TRUE(GetDword("TVOPSVC\\INITINFO", "InterValOfJobStatus", &v));
  EXPECT_EQ(v, 30000u);
  EXPECT_EQ(GetString("TVOPSVC\\INITINFO", "LogFilePath"), install_dir() + "/");
}

TEST_F(PropertyTest, WithoutSetDefABadLoadStopsTheStart) {
  // SetDef is 1 when the INI does not name it. It has to be in the file before InitializeProperty
  // runs, since it decides whether a missing value is quietly defaulted, as in the fresh-registry
  // test, or reported and made an error of the start.
  tvtest::WriteFile(install_dir() + "/TVOPSVC.INI", "[Env]\nSetDef=0\n");
  ServiceProperty p;
  EXPECT_NE(p.InitializeProperty(), 0u);  // MaxJobNo and the folders are missing
  // Without defaults the missing values are the errors that stop the start.
  auto positions = ErrorLinePositions();
  for (const char* pos : {"343", "344", "345"})
    EXPECT_NE(std::find(positions.begin(), positions.end(), pos), positions.end()) << pos;
}

TEST_F(PropertyTest, StartModeRunsOnceAndTheRoleFollowsServerName) {
  // Set once, outside the loop. The first start takes the 4 into start_mode and stores 0, so the
  // three later starts read that 0: the requested mode holds for a single start.
  SetDword("TVOPSVC\\INITINFO", "ServiceStartMode", 4);
  struct Case {
    std::string server;
    bool running_machine;
  };
  std::string own = platform::ComputerName();
  std::string lower = own;
  // The cast to unsigned char is needed because tolower has undefined behaviour for negative
  // values, which a plain char can hold.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A SERVER_NAME equal to this computer's name, in whatever case, makes it no running machine.
  // Another name makes it one, and so does an empty name.
  const Case kCases[] = {{lower, false}, {own, false}, {"OTHERHOST", true}, {"", true}};
  bool first = true;
  for (const Case& c : kCases) {
    tvtest::WriteFile(install_dir() + "/TAVO.INI", "[Control]\r\nSERVER_NAME=" + c.server + "\r\n");
    ServiceProperty p;
    ASSERT_EQ(p.InitializeProperty(), 0u);
    EXPECT_EQ(p.IsRunningMachine(), c.running_machine) << c.server;
    EXPECT_EQ(p.values().start_mode, first ? 4u : 0u);
    first = false;
    DWORD stored = 9;
    ASSERT_TRUE(GetDword("TVOPSVC\\INITINFO", "ServiceStartMode", &stored));
    EXPECT_EQ(stored, 0u);
  }
}

TEST_F(PropertyTest, JobNumbersWrapAndStayAboveTheFloor) {
  struct Case {
    LONG counter, floor, above;
    LONG expect;
  };
  // The next number is one above the largest of counter, floor and the given number: counter 1200
  // with floor 1500 gives 1501, and counter 3000 with 2000 given gives 3001. After 0x7FFFFFFF the
  // numbers start again at 1 and do not overflow into negatives.
  const Case kCases[] = {
      {0, 0, 0, 1},          {1200, 1500, 0, 1501},          {1500, 1200, 0, 1501},
      {0x7FFFFFFF, 0, 0, 1}, {0x7FFFFFFE, 0, 0, 0x7FFFFFFF}, {10, 0, 2000, 2001},
      {3000, 0, 2000, 3001},
  };
  for (const Case& c : kCases) {
    ServiceProperty p;
    p.mutable_values_for_test().job_counter = c.counter;
    p.RaiseJobNoFloor(c.floor);
    // An above of 0 marks the cases that use the plain call without a lower bound.
    LONG got = c.above != 0 ? p.GetNextJobNoAbove(c.above) : p.GetNextJobNo();
    EXPECT_EQ(got, c.expect) << c.counter << "/" << c.floor;
    // The number handed out becomes the new counter, so the following call continues from it.
    EXPECT_EQ(p.values().job_counter, c.expect);
  }
}

TEST_F(PropertyTest, PasswordIsNeitherTracedNorLogged) {
  // Tracing is switched on before the start so that there is a trace to search; the DSN check at
  // the end proves that the database settings really were traced.
  tvtest::WriteFile(install_dir() + "/TVOPSVC.INI", "[Debug]\nTrace2=1\nTrace=ON\n");
  TraceWrite("open");
  ServiceProperty p;
  ASSERT_EQ(p.InitializeProperty(), 0u);
  common::OpsvcConfig& edit = p.mutable_values_for_test().opsvc;
  std::strcpy(edit.DSN, "jobs");
  std::strcpy(edit.AuthStr, "s3cretPW");
  edit.Enabled = 1;
  // Saving and then loading through a second object sends the password through the registry, so
  // the check on q proves that it is stored there and not merely absent everywhere.
  ASSERT_EQ(p.LoadLogDbProperty(true), 0u);
  ServiceProperty q;
  ASSERT_EQ(q.LoadLogDbProperty(false), 0u);
  EXPECT_STREQ(q.values().opsvc.AuthStr, "s3cretPW");
  for (const char* f : {"/TVLSTRACE.TXT", "/TVOPSVC.LOG", "/LOG/TVOPSVC.LOG"}) {
    std::string text = tvtest::ReadFile(install_dir() + f);
    EXPECT_EQ(text.find("s3cretPW"), std::string::npos) << f;
  }
  EXPECT_NE(tvtest::ReadFile(install_dir() + "/TVLSTRACE.TXT").find("DSN=jobs"), std::string::npos);
}

// Every value of the start is traced with its name or meaning.
TEST_F(PropertyTest, EveryStartValueIsTracedWithItsMeaning) {
  tvtest::WriteFile(install_dir() + "/TVOPSVC.INI",
                    "[Debug]\nTrace2=1\n[Socket]\nErrorRetry=7\nListen=300\n[Win32API]\nAPIRetry=4\n"
                    "[SERVICECHECK]\nCheckStatusRetryCount=9\n");
  TraceWrite("open");
  ServiceProperty p;
  ASSERT_EQ(p.InitializeProperty(), 0u);
  const std::string trace = tvtest::ReadFile(install_dir() + "/TVLSTRACE.TXT");
  // The trace shows the values in use, in readable units. Listen=300 is out of range and appears
  // as 10, while ErrorRetry=7 is accepted and appears as 7. The address-in-use interval of 120000
  // ms is printed as 120 seconds. Each line is searched for in the whole trace, so their order is
  // free.
  for (const char* line : {
           "ログオンタイムアウト時間(分)=20分",
           "ソケットエラー時リトライ間隔(秒)=1秒",
           "ソケットエラー時リトライ回数=7回",
           "アドレス使用中リトライ間隔(秒)=120秒",
           "アドレス使用中リトライ回数=2回",
           "recvタイムアウト時間(秒)=5秒",
           "listenキュー数=10",
           "API再試行間隔(秒)=1秒",
           "API再試行回数=4回",
           "サービス確認エラー時リトライ回数=5回",
           "サービス確認エラー時リトライ間隔(ミリ秒)=1000ミリ秒",
           "サービス状態確認リトライ回数=9回",
           "サービス状態確認リトライ間隔(ミリ秒)=5000ミリ秒",
           "[LoadProperty] DR-OKA=OFF",
           "[LoadProperty] InterValOfJobStatus=30000",
           "[LoadProperty] UseOfDMOnCUI=3(ジョブデーモン優先)",
           "[LoadProperty] QueueJobControl=0(全て保留)",
           "[LoadProperty] MachineCheckIntervalTime=30",
           "[LoadProperty] ServiceStartMode=0",
           "[LoadProperty] QueueJobSaveDay=0",
           "[LoadProperty] SecurityCheck=0",
           "[LoadProperty] TvapiMulti=OFF",
           "[LoadProperty] OldPipe=ON",
           "[LoadProperty] ExceptionHandler=ON",
           "[LoadProperty] TvoffParentTimeout=0",
           "[LoadProperty] NotifyVCOMStart=OFF",
           "[LoadProperty] SoxTraceRenew=0",
       }) {
    EXPECT_NE(trace.find(line), std::string::npos) << line;
  }
}

// A job-log folder stored by a settings request names the same file the
// start would: the folder's local path, then "TAVOWATCH.LOG".
TEST_F(PropertyTest, AStoredLogFolderGivesTheLocalJobLogPath) {
  std::string data_form = install_dir();
  // Turns the local path into the data's form by changing the separators only.
  for (char& c : data_form) c = c == '/' ? '\\' : c;
  struct Case {
    std::string folder;
    std::string path;
  };
  // Backslashes, slashes and a missing final separator must all lead to the same file, with
  // exactly one separator before the file name.
  const Case kCases[] = {
      {data_form + "\\LOG\\", install_dir() + "/LOG/TAVOWATCH.LOG"},
      {install_dir() + "/LOG/", install_dir() + "/LOG/TAVOWATCH.LOG"},
      {install_dir() + "/LOG", install_dir() + "/LOG/TAVOWATCH.LOG"},
  };
  for (const Case& c : kCases) {
    ServiceProperty p;
    // Starts from the object's current record so that only the folder differs when it is stored.
    common::OpsvcConfig config = p.values().opsvc;
    std::snprintf(config.LogFilePath, sizeof config.LogFilePath, "%s", c.folder.c_str());
    p.StoreOpsvcConfig(config);
    EXPECT_EQ(p.values().job_log_path, c.path) << c.folder;
    EXPECT_EQ(JobLogPathIn(c.folder), c.path) << c.folder;
  }
}

TEST_F(PropertyTest, SettingsRecordsCopyTheirFields) {
  ServiceProperty p;
  common::OpsvcConfig c{};
  c.MaxJobNo = 5000;
  std::strcpy(c.LogFilePath, "/var/log/tavo/");
  c.AutoJobInfo = 0;
  c.SamplingTime = 60;
  c.CounterEnabled = 1;
  p.SetOpsvcConfig(c);
  EXPECT_EQ(p.values().opsvc.MaxJobNo, 5000u);
  EXPECT_STREQ(p.values().opsvc.LogFilePath, "/var/log/tavo/");
  EXPECT_EQ(p.values().opsvc.SamplingTime, 60u);
  // The older record is shorter. Its fields overwrite the current ones, as CounterEnabled going
  // from 1 to 0 shows, and what it lacks must survive from the record set before.
  common::OpsvcConfigOld old{};
  old.MaxJobNo = 2000;
  old.CounterEnabled = 0;
  p.SetOpsvcConfigOld(old);
  EXPECT_EQ(p.values().opsvc.MaxJobNo, 2000u);
  EXPECT_EQ(p.values().opsvc.SamplingTime, 60u);  // the older record has no such field
  EXPECT_EQ(p.values().opsvc.CounterEnabled, 0u);
  ServiceProperty copy(p);
  EXPECT_EQ(copy.values().opsvc.MaxJobNo, 2000u);
  EXPECT_EQ(copy.values().product_key, p.values().product_key);
}

// The settings requests work on copies and the tests reset the live object
// by assignment: both carry every value, the connection limits included.
TEST_F(PropertyTest, CopyAndAssignmentCarryEveryValue) {
  // A mutex cannot be copied, so the class needs copy operations of its own. The values set here
  // differ from the initial ones and cover plain numbers, a text, a guarded counter and all three
  // records, so a member left out of the copy would show.
  ServiceProperty p;
  ServiceValues& v = p.mutable_values_for_test();
  v.max_connections = 1024;
  v.max_peer_connections = 100;
  v.pipe_max_user_connections = 7;
  // The last element is used so that a copy of only part of the array would be noticed.
  v.connect_port_reject[9] = 4711;
  v.job_log_path = "/var/log/tavo/TAVOWATCH.LOG";
  v.job_floor = 1500;
  v.opsvc.MaxJobNo = 6000;
  std::strcpy(v.sox.SoxLogPath, "/var/sox/");
  v.dm.DMRunasAdmin = 1;
  ServiceProperty copied(p);
  // Built separately with its own initial values, so what is found in it later can only have come
  // through the assignment.
  ServiceProperty assigned;
  assigned = p;
  for (const ServiceProperty* c : {&copied, &assigned}) {
    const ServiceValues& got = c->values();
    EXPECT_EQ(got.max_connections, 1024u);
    EXPECT_EQ(got.max_peer_connections, 100u);
    EXPECT_EQ(got.pipe_max_user_connections, 7u);
    EXPECT_EQ(got.connect_port_reject[9], 4711u);
    EXPECT_EQ(got.job_log_path, "/var/log/tavo/TAVOWATCH.LOG");
    EXPECT_EQ(got.job_floor, 1500);
    EXPECT_EQ(got.opsvc.MaxJobNo, 6000u);
    EXPECT_STREQ(got.sox.SoxLogPath, "/var/sox/");
    EXPECT_EQ(got.dm.DMRunasAdmin, 1u);
  }
}

// A reader that holds the lock sees no settings request's change until it
// lets go.
TEST_F(PropertyTest, LockedValuesHoldOffTheChanges) {
  ServiceProperty p;
  std::atomic<bool> changed{false};
  // Declared outside the block because the join must come after the lock is released. Joining
  // while held still exists would deadlock, as the writer is waiting for that same lock.
  std::thread writer;
  {
    const auto held = p.Lock();
    // The change has to come from another thread: the mutex is recursive, so this thread could
    // take it again and would not be held off. The captured references stay valid because the
    // thread is joined before the test returns.
    writer = std::thread([&] {
      p.SetLoadBalance(0, 1, 60);
      changed = true;
    });
    // Gives the writer time to reach the lock. A slow writer cannot cause a false failure, since
    // changed stays false until SetLoadBalance has returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // EXPECT and not ASSERT, because leaving the test here would destroy a thread that has not
    // been joined, and that ends the whole process.
    EXPECT_FALSE(changed);
    // Still the initial 0, not the default 30, because InitializeProperty was not run; the
    // writer's 60 appears only after the block has ended.
    EXPECT_EQ(held->opsvc.SamplingTime, 0u);
  }
  writer.join();
  EXPECT_TRUE(changed);
  EXPECT_EQ(p.values().opsvc.SamplingTime, 60u);
}

}  // namespace
}  // namespace opsvc
