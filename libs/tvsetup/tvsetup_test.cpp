/*
 * Calls the setup library's exports and compares both the result number and the exact message
 * text, then checks the effect through the platform layer: service configuration, registry keys,
 * shares, file modes and ACLs. The service tests run a service manager inside the test process,
 * with a test program standing in for the suite's services; the others need only the machine root.
 * Within a test the calls build on each other: later expectations rely on the services, shares,
 * keys and even the message text that earlier calls left, so their order matters.
 */
#include "libs/tvsetup/tvsetup.h"

#include <acl/libacl.h>
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/common/records/service_account.h"
#include "platform/base/machine.h"
#include "platform/error/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/hostd/scm/manager.h"
#include "platform/netapi/netapi.h"
#include "platform/registry/product.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "tests/support/machine_root.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;

// The message buffer of one export call.
struct Text {
  char buf[TVIST_TEXT_SIZE];
  // Filled with 'x' instead of zeros, so that a message compares equal only if the export wrote
  // both the text and its terminator.
  Text() { std::memset(buf, 'x', sizeof buf); }
  // Lets a Text be passed straight as the text argument. The buffer is not refilled between calls,
  // so an export that writes nothing leaves the previous message in it.
  operator char*() { return buf; }
  std::string str() const { return buf; }
};

class SetupLibrary : public tvtest::MachineRootTest {};

// Looks the names up in the built library itself, so a name that is in the table but not exported
// from the .so is caught.
TEST_F(SetupLibrary, EveryOrdinalOfTheTableIsAnExport) {
  std::string path = BinDir() + "/libtvsetup.so";
  // RTLD_NOW resolves the library's undefined functions at load, so a missing one fails here and
  // not at a later call.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  for (int ordinal = 0; ordinal <= 90; ++ordinal) {
    // Unused ordinals give null and are passed over; only names the table really holds are looked
    // up.
    if (const char* name = TVIST_OrdinalName(ordinal)) {
      EXPECT_NE(::dlsym(lib, name), nullptr) << name;
    }
  }
  // These exports are looked up by name, whether or not an ordinal is bound to them.
  for (const char* name :
       {"TVIST_SetTavoWatchService1", "TVIST_SetTvPlanService1", "TVIST_SetDrivenService1",
        "TVIST_SetSignalDeskeService", "TVIST_TavoWatchServiceStatus", "TVIST_ExistSignalDeskService",
        "TVIST_ReturnShareResource", "TVIST_GetServiceAccount_PWD"}) {
    EXPECT_NE(::dlsym(lib, name), nullptr) << name;
  }
  EXPECT_EQ(TVIST_OrdinalName(6), nullptr);
  ::dlclose(lib);
}

// ---------------------------------------------------------------- services

// A service manager in the test process; the suite's service programs in
// the installation folder are the manager tests' service program.
class SetupServiceTest : public tvtest::MachineRootTest {
 protected:
  void SetUp() override {
    // The base comes first because the folders used below belong to it. The wait limit of 20
    // seconds is set before any step runs; without it a service stuck in a pending state would
    // hold a test for 300.
    MachineRootTest::SetUp();
    ::setenv("TAVO_SERVICE_WAIT_SECONDS", "20", 1);
    manager_ = std::make_unique<hostd::scm::ServiceManager>();
    hostd::scm::ManagerOptions options;
    options.stop_timeout_ms = 5000;
    ASSERT_EQ(manager_->Start(options), 0u);
    // The exports register "<folder>/<service name>" as the program, so a copy under each of these
    // names is what the manager will start.
    for (const char* name : {"tvopsvc", "tvplansvc", "tvpulsesvc", "tvevsvc"}) {
      fs::copy_file(BinDir() + "/tvscm_test_service", install_dir() + "/" + name);
    }
  }
  void TearDown() override {
    // manager_ is still null if SetUp failed early. The manager is stopped before the base class
    // takes down the machine root it works on.
    if (manager_) manager_->Stop();
    manager_.reset();
    ::unsetenv("TAVO_SERVICE_WAIT_SECONDS");
    MachineRootTest::TearDown();
  }
  // Reads the configuration back through the service API. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value; after a failure the default configuration
  // comes back.
  ServiceConfig Config(const char* name) {
    ScHandle scm, svc;
    ServiceConfig c;
    EXPECT_EQ(OpenSCManager("", "", SC_MANAGER_CONNECT, &scm), 0u);
    EXPECT_EQ(OpenService(scm, name, SERVICE_QUERY_CONFIG, &svc), 0u) << name;
    EXPECT_EQ(QueryServiceConfig(svc, &c), 0u);
    return c;
  }
  // A single query without waiting, so it shows the state at the moment an export has returned.
  DWORD State(const char* name) {
    ScHandle scm, svc;
    SERVICE_STATUS st;
    EXPECT_EQ(OpenSCManager("", "", SC_MANAGER_CONNECT, &scm), 0u);
    EXPECT_EQ(OpenService(scm, name, SERVICE_QUERY_STATUS, &svc), 0u);
    EXPECT_EQ(QueryServiceStatus(svc, &st), 0u);
    return st.dwCurrentState;
  }
  // The start exports return with the start pending, as the manager's start
  // does.
  void WaitRunning(const char* name) {
    // 400 rounds of 50 ms allow about 20 seconds. A start that fails and falls back to stopped
    // also uses up the whole time.
    for (int i = 0; i < 400 && State(name) != SERVICE_RUNNING; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // ASSERT leaves only this helper; the calling test records the failure and goes on.
    ASSERT_EQ(State(name), SERVICE_RUNNING) << name;
  }
  std::unique_ptr<hostd::scm::ServiceManager> manager_;
};

TEST_F(SetupServiceTest, TheOperationServiceIsCreatedThenReconfiguredInPlace) {
  Text t;
  // Product form 1 gives the plain display name and kind 10 the automatic start.
  ASSERT_EQ(TVIST_SetTavoWatchService(install_dir().c_str(), "", "secret", 1, 10, t), 0) << t.str();
  EXPECT_EQ(t.str(), "サービスを登録しました。<TAVO/TavoWatch Service>\nSUCCESS: 0");
  ServiceConfig c = Config("tvopsvc");
  EXPECT_EQ(c.display_name, "TAVO/TavoWatch Service");
  EXPECT_EQ(c.start_type, SERVICE_AUTO_START);
  EXPECT_EQ(c.binary_path, install_dir() + "/tvopsvc");
  EXPECT_TRUE(c.dependencies.empty()) << "no browser service to wait for here";

  // Again from another folder, with trailing separators, kind 20 and an
  // account: changed in place.
  std::string other = tmp() + "/other";
  fs::create_directories(other);
  // TrimFolder's rule at work: other + "//" loses both separators, so the program path below has
  // exactly one before the service name. Form 2 changes the display name, but the service key
  // stays tvopsvc.
  ASSERT_EQ(TVIST_SetTavoWatchService((other + "//").c_str(), "tavouser", "pw", 2, 20, t), 0) << t.str();
  EXPECT_EQ(t.str(), "サービスを登録しました。<ORVEX/TAVO TavoWatch Service>\nSUCCESS: 0");
  c = Config("tvopsvc");
  EXPECT_EQ(c.binary_path, other + "/tvopsvc");
  // Kind 20 is neither 10 nor 30, hence disabled.
  EXPECT_EQ(c.start_type, SERVICE_DISABLED);
  EXPECT_EQ(c.display_name, "ORVEX/TAVO TavoWatch Service");
  EXPECT_EQ(c.service_start_name, "tavouser");

  // The variant with a start choice keeps the account of an existing one.
  ASSERT_EQ(TVIST_SetTavoWatchService1(install_dir().c_str(), "root", "pw", 1, 30, 1, t), 0) << t.str();
  c = Config("tvopsvc");
  // Kind 30 with choice 1 starts on demand. The account "root" passed in the call is ignored
  // because the service exists.
  EXPECT_EQ(c.start_type, SERVICE_DEMAND_START);
  EXPECT_EQ(c.service_start_name, "tavouser");
}

// The rows run against one machine root: from the second on, the service is already registered, so
// setting it again is covered as well.
TEST_F(SetupServiceTest, StartTypesFromKindAndChoice) {
  struct Case {
    int32_t kind, choice;
    int32_t result;
    DWORD start_type;
  };
  // Row {0, 7} shows that an out-of-range choice does not matter for a kind that is disabled
  // anyway; with kind 10 the choice 2 is refused with 87. The start type of that last row is not
  // compared.
  const Case kCases[] = {
      {10, 0, 0, SERVICE_AUTO_START},
      {30, 1, 0, SERVICE_DEMAND_START},
      {20, 0, 0, SERVICE_DISABLED},
      {0, 7, 0, SERVICE_DISABLED},
      {10, 2, 87, 0},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(testing::Message() << k.kind << "/" << k.choice);
    Text t;
    int32_t rc = TVIST_SetTvPlanService1(install_dir().c_str(), 1, k.kind, k.choice, t);
    EXPECT_EQ(rc, k.result) << t.str();
    if (k.result == 0) {
      EXPECT_EQ(Config("tvplansvc").start_type, k.start_type);
      // The dependency is recorded although nothing in this test registers tvopsvc.
      EXPECT_EQ(Config("tvplansvc").dependencies, std::vector<std::string>{"tvopsvc"});
    } else {
      // rfind with position 0 is a "starts with" test. The name of the failing call is left open;
      // only the number at the end is checked next.
      EXPECT_EQ(t.str().rfind("サービスの登録に失敗しました。<TAVO/TavoPlan Service>\nERROR->", 0), 0u) << t.str();
      EXPECT_NE(t.str().find(": 87"), std::string::npos) << t.str();
    }
  }
}

// Runs the operation service and the schedule service that depends on it through their life, with
// the messages for the wrong order, for repeated calls and for missing services.
TEST_F(SetupServiceTest, StopStartDeleteAndTheirAnswers) {
  Text t;
  ASSERT_EQ(TVIST_SetTavoWatchService(install_dir().c_str(), "", "", 1, 10, t), 0) << t.str();
  ASSERT_EQ(TVIST_SetTvPlanService(install_dir().c_str(), 1, 10, t), 0) << t.str();

  // Registered but not yet started: ServiceStop answers 1062, which the export turns into result 0
  // with a message of its own.
  EXPECT_EQ(TVIST_StopTvPlanService(1, 0, t), 0);
  EXPECT_EQ(t.str(), "サービスは既に停止しています。<TAVO/TavoPlan Service>\nSUCCESS: 1062");
  EXPECT_EQ(TVIST_StartTvPlanService(1, 0, t), 0) << t.str();  // starts the operation service first
  EXPECT_EQ(t.str(), "サービスを開始しました。<TAVO/TavoPlan Service>\nSUCCESS: 0");
  WaitRunning("tvplansvc");
  // The service already runs as a dependency of the one started before. That is no failure for the
  // caller (0), though the detail line keeps the error 1056.
  EXPECT_EQ(TVIST_StartTavoWatchService(1, 0, t), 0);
  EXPECT_EQ(t.str(), "サービスは既に実行中です。<TAVO/TavoWatch Service>\nERROR->StartService: 1056");
  // The status export returns the state itself: 4 is running, and 1 further down is stopped. Its
  // text has nothing but a comma before the detail line.
  EXPECT_EQ(TVIST_TavoWatchServiceStatus(t), 4) << t.str();
  EXPECT_EQ(t.str(), ",SUCCESS: 0");

  // The schedule service depends on the operation service and runs.
  EXPECT_EQ(TVIST_StopTavoWatchService(1, 0, t), 1051);
  // The refusal comes from the stop control itself, so tvopsvc goes on running. The schedule
  // service has to be stopped first, as the next calls do.
  EXPECT_EQ(t.str(),
            "依存しているサービスが実行中です。<TAVO/TavoWatch Service>\n"
            "ERROR->ControlService(SERVICE_CONTROL_STOP): 1051");
  EXPECT_EQ(TVIST_StopTvPlanService(1, 0, t), 0) << t.str();
  // Nothing follows the line break because ServiceStop clears the detail line after a stop it has
  // seen through.
  EXPECT_EQ(t.str(), "サービスを停止しました。<TAVO/TavoPlan Service>\n");
  EXPECT_EQ(State("tvplansvc"), SERVICE_STOPPED) << "stopped when the call returns";
  EXPECT_EQ(TVIST_StopTavoWatchService(1, 0, t), 0) << t.str();
  EXPECT_EQ(TVIST_TavoWatchServiceStatus(t), 1);

  // Missing services.
  EXPECT_EQ(TVIST_StartDrivenService(1, 0, t), 1060);
  EXPECT_EQ(t.str(), "開始するサービスは存在しません。<TAVO/Pulsix Service>\nERROR->OpenService(): 1060");
  EXPECT_EQ(TVIST_StopSdsvcService(2, 0, t), 0);
  EXPECT_EQ(t.str(), "停止するサービスは存在しません。<ORVEX/TAVO SignalDesk Service>\nERROR->OpenService(): 1060");
  EXPECT_EQ(TVIST_DeleteDrivenService(1, 0, t), 0);
  EXPECT_EQ(t.str(), "削除するサービスは存在しません。<TAVO/Pulsix Service>\nERROR->OpenService(): 1060");
  EXPECT_EQ(TVIST_DeleteOldService(1, 0, t), 0);
  EXPECT_EQ(t.str(), "削除するサービスは存在しません。<旧TAVOWATCHサービス>\nERROR->OpenService(): 1060");
  // The existence exports do pass 1060 on as the result; their text is the bare detail line.
  EXPECT_EQ(TVIST_ExistDrivenService(t), 1060);
  EXPECT_EQ(t.str(), "ERROR->OpenService(): 1060");
  EXPECT_EQ(TVIST_ExistServices(0, 0), 0);

  // A running service is stopped and then deleted.
  ASSERT_EQ(TVIST_StartTvPlanService(1, 0, t), 0) << t.str();
  // Waits for running so that the deletion meets a live service and takes the stop path of
  // ServiceRemove, not one that is still starting.
  WaitRunning("tvplansvc");
  EXPECT_EQ(TVIST_DeleteTvPlanService(1, 0, t), 0) << t.str();
  EXPECT_EQ(t.str(), "サービスを削除しました。<TAVO/TavoPlan Service>\nSUCCESS: 0");
  EXPECT_EQ(TVIST_ExistTvPlanService(t), 1060);
  // Deleting the schedule service leaves the one it depended on registered.
  EXPECT_EQ(TVIST_ExistTavoWatchService(t), 0);
  EXPECT_EQ(t.str(), "SUCCESS: 0");
  EXPECT_EQ(TVIST_DeleteTavoWatchService(1, 0, t), 0) << t.str();
  EXPECT_EQ(TVIST_ExistTavoWatchService(t), 1060);
}

// Covers services that are replaced instead of changed in place, and the two uninstall hooks with
// and without something to do.
TEST_F(SetupServiceTest, RegistrationAnewDropsTheOldAndUninstallHooksTolerateMissing) {
  Text t;
  EXPECT_EQ(UninstInitialize(0, 0, 0), 0) << "nothing to stop";
  EXPECT_EQ(UninstUnInitialize(0, 0, 0), 0) << "nothing to remove";
  ASSERT_EQ(TVIST_SetTavoWatchService(install_dir().c_str(), "", "", 1, 10, t), 0);
  ASSERT_EQ(TVIST_SetDrivenService(install_dir().c_str(), 1, 10, t), 0) << t.str();
  ASSERT_EQ(TVIST_StartDrivenService(1, 0, t), 0) << t.str();
  // The service must be running by now, or the new registration would not have to stop anything.
  WaitRunning("tvpulsesvc");
  // Registered again while it runs: stopped, deleted and created anew.
  ASSERT_EQ(TVIST_SetDrivenService(install_dir().c_str(), 2, 20, t), 0) << t.str();
  EXPECT_EQ(t.str(), "サービスを登録しました。<ORVEX/TAVO Pulsix Service>\nSUCCESS: 0");
  EXPECT_EQ(Config("tvpulsesvc").start_type, SERVICE_DISABLED);
  // The new registration is not started by the export, so nothing runs under the name any more.
  EXPECT_EQ(State("tvpulsesvc"), SERVICE_STOPPED);
  // Both exports register tvevsvc and differ in the display name: this one writes "TAVO SignalDesk
  // Service", the one with a start choice "TAVO/SignalDesk Service".
  ASSERT_EQ(TVIST_SetSdsvcService(install_dir().c_str(), "tavouser", "pw", 1, 10, t), 0) << t.str();
  EXPECT_EQ(Config("tvevsvc").service_start_name, "tavouser");
  EXPECT_EQ(Config("tvevsvc").display_name, "TAVO SignalDesk Service");
  ASSERT_EQ(TVIST_SetSignalDeskeService(install_dir().c_str(), "tavouser", "pw", 1, 10, 0, t), 0);
  EXPECT_EQ(Config("tvevsvc").display_name, "TAVO/SignalDesk Service");
  // The hook also removes a driven service that is registered but stopped, as the lookup after it
  // confirms.
  EXPECT_EQ(UninstUnInitialize(0, 0, 0), 0);
  EXPECT_EQ(TVIST_ExistDrivenService(t), 1060);
}

// ---------------------------------------------------------------- processes and shares

class SetupMachineTest : public tvtest::MachineRootTest {};

TEST_F(SetupMachineTest, ProgramsRunWithAndWithoutWaiting) {
  Text t;
  std::string marker = tmp() + "/ran";
  // This export does not wait for the program, so the marker file may not be there yet when it
  // returns; it is looked for at the end of the test.
  EXPECT_EQ(TVIST_CreateProc("/bin/touch", marker.c_str(), nullptr, 1, t), 0) << t.str();
  EXPECT_EQ(t.str(), "/bin/touchを起動しました。\nSUCCESS: 0");
  // The quotes keep "exit 3" together as one argument of sh. The program's exit code 3 becomes the
  // result; the message then speaks of failure, although the detail line says SUCCESS with the
  // code in brackets.
  EXPECT_EQ(TVIST_CreateProcWait("/bin/sh", "-c \"exit 3\"", tmp().c_str(), 0, t), 3);
  EXPECT_EQ(t.str(), "/bin/shの起動に失敗しました。\nSUCCESS: <3> 0");
  // pwd gets no parameters, and the folder is its working directory.
  EXPECT_EQ(TVIST_CreateProcWait("/bin/pwd", nullptr, tmp().c_str(), 0, t), 0) << t.str();
  // A program ended by a signal: its code as a signed number, in the text
  // and as the result.
  EXPECT_EQ(TVIST_CreateProcWait("/bin/sh", "-c \"kill -TERM $$\"", nullptr, 0, t), -1073741809);
  // The number is 0xC000000F read as signed 32 bits: 0xC0000000 plus 15, the number of SIGTERM.
  EXPECT_EQ(t.str(), "/bin/shの起動に失敗しました。\nSUCCESS: <-1073741809> 0");
  // The command line holds at most 263 characters; a longer one is refused
  // whole rather than cut.
  const std::string fits(263 - std::string("/bin/true ").size(), 'a'), longer = fits + "a";
  EXPECT_EQ(TVIST_CreateProcWait("/bin/true", fits.c_str(), nullptr, 0, t), 0) << t.str();
  EXPECT_EQ(TVIST_CreateProcWait("/bin/true", longer.c_str(), nullptr, 0, t), 206);
  // The detail line repeats the full command line that was refused, not a shortened one. Without
  // parameters, as in the next case, it holds just the program.
  EXPECT_EQ(t.str(), "/bin/trueの起動に失敗しました。\nERROR->CreateProcess(/bin/true " + longer + "): 206");
  EXPECT_EQ(TVIST_CreateProc("/nonexistent/prog", nullptr, nullptr, 1, t), 2);
  EXPECT_EQ(t.str(), "/nonexistent/progの起動に失敗しました。\nERROR->CreateProcess(/nonexistent/prog): 2");
  // Gives the program that was started without waiting up to 100 times 50 ms, or 5 seconds, to
  // create its marker.
  for (int i = 0; i < 100 && ::access(marker.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
}

TEST_F(SetupMachineTest, TheJobDaemonOfThisInstallationIsEndedOnlyWhenItRuns) {
  ASSERT_EQ(WriteProductInfo(install_dir(), "07.20"), 0u);
  Text t;
  // No running daemon is an answer and not a failure: result 0, with error 2 only in the detail
  // line.
  EXPECT_EQ(TVIST_DeleteDM(t), 0);
  EXPECT_EQ(t.str(), "DM.EXEは存在しません。\nERROR->FindWindow: 2");
  // A stand-in daemon: a program named tvjobdaemon in the installation.
  fs::copy_file("/bin/sleep", install_dir() + "/tvjobdaemon");
  pid_t pid = ::fork();
  // If the exec fails, _exit ends the child at once, so that it does not go on running the test
  // program's code as a second copy.
  if (pid == 0) {
    ::execl((install_dir() + "/tvjobdaemon").c_str(), "tvjobdaemon", "60", nullptr);
    ::_exit(127);
  }
  // Until the exec has happened, the child's exe link still names the test program and DeleteDM
  // would not recognise it. The link is polled for up to 2 seconds.
  for (int i = 0; i < 100; ++i) {
    std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
    if (exe == install_dir() + "/tvjobdaemon") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // An ended child stays behind as a zombie until its parent waits for it. Waiting in a second
  // thread lets the process vanish while DeleteDM is still running.
  std::thread reaper([pid] { ::waitpid(pid, nullptr, 0); });
  EXPECT_EQ(TVIST_DeleteDM(t), 0) << t.str();
  EXPECT_EQ(t.str(), "DM.EXEを終了しました。\nSUCCESS: 0");
  // A joinable std::thread must be joined before it is destroyed. If the daemon were not ended,
  // this would block until its 60 seconds are over.
  reaper.join();
}

TEST_F(SetupMachineTest, SharesAreAddedKeptAndRemovedByFolder) {
  // Two different folders on this file system whose names differ only in case; the removal at the
  // end treats them as one.
  std::string out = tmp() + "/Out", again = tmp() + "/OUT";
  fs::create_directories(out);
  fs::create_directories(again);
  Text t;
  char name[256] = "x";
  // The buffer receives the name of the share; a failed call empties it, as the relative path
  // shows below.
  ASSERT_EQ(TVIST_CreateShare(out.c_str(), "TAVOOUT", name, t), 0) << t.str();
  EXPECT_STREQ(name, "TAVOOUT");
  EXPECT_EQ(t.str(), "共有を作成しました。<TAVOOUT>");
  // The same name again, for another folder: kept as it is.
  ASSERT_EQ(TVIST_CreateShare(again.c_str(), "TAVOOUT", name, t), 0) << t.str();
  char path[512] = {};
  ASSERT_EQ(TVIST_ReturnShareResource("TAVOOUT", path, t), 0);
  // The share still points to the first folder: creating it again reported success without moving
  // it.
  EXPECT_EQ(std::string(path), out);
  EXPECT_EQ(t.str(), "共有を作成しました。<TAVOOUT>") << "a found share leaves the text as it was";
  // A share needs an absolute path; a relative one is refused with 87.
  EXPECT_EQ(TVIST_CreateShare("relative/path", "BAD", name, t), 87);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(t.str(), "共有の作成に失敗しました。\nERROR->NetShareAdd(BAD): 87");

  ASSERT_EQ(TVIST_CreateShare(out.c_str(), "SECOND", name, t), 0);
  ASSERT_EQ(TVIST_CreateShare(again.c_str(), "THIRD", name, t), 0);
  // By now TAVOOUT and SECOND share Out and THIRD shares OUT. One call removes all three,
  // comparing the folder without regard to case or a trailing separator.
  EXPECT_EQ(TVIST_DeleteShare((out + "/").c_str(), t), 0) << t.str();
  std::vector<ShareInfo> left;
  ASSERT_EQ(NetShareEnum("", &left), 0u);
  ASSERT_EQ(left.size(), 0u) << "both shares of the folder, in any case of its name";
  EXPECT_EQ(TVIST_DeleteShare(out.c_str(), t), 0) << "no share is no failure";
  // 2310 is the network API's error for an unknown share name.
  EXPECT_EQ(TVIST_ReturnShareResource("TAVOOUT", path, t), 2310);
  EXPECT_EQ(t.str(), "共有リソースの取得に失敗しました。 \nERROR->():NetShareGetInfo 2310");
}

// ---------------------------------------------------------------- security

std::string AclText(const std::string& path, acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t acl = ::acl_get_file(path.c_str(), type);
  if (acl == nullptr) return "<none>";
  char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
  std::string out = text != nullptr ? text : "";
  ::acl_free(text);
  ::acl_free(acl);
  return out;
}

// Uses lstat, so a link reports its own bits and not those of its target. A path that cannot be
// read gives 0. The mask keeps the sticky bit, which a later test compares.
mode_t Mode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The entry expected for the administrators' group, or an empty string on a machine without that
// group, where the callers skip the check.
std::string AdminEntry() {
  const group* gr = ::getgrnam("tavoadm");
  return gr != nullptr ? "group:" + std::to_string(gr->gr_gid) + ":rwx" : "";
}

TEST_F(SetupMachineTest, TheInstallationIsReadableByAllAndChangedOnlyByAdministrators) {
  const std::string dir = install_dir();
  tvtest::WriteFile(dir + "/TAVO.INI", "[Control]\r\n");
  tvtest::WriteFile(dir + "/TVLKNDWND.ENV", "layout");
  fs::create_directories(dir + "/OUT");
  ::chmod((dir + "/TAVO.INI").c_str(), 0666);
  Text t;
  // A trailing backslash is accepted as well as a slash.
  ASSERT_EQ(TVIST_SetFileSecurityTavo((dir + "\\").c_str(), t), 0) << t.str();
  EXPECT_EQ(t.str(), "ファイルセキュリティを設定しました。<TAVO>");
  // The file was set to 0666 before the call: everyone's write bit has to go, and the read bit has
  // to stay.
  EXPECT_EQ(Mode(dir + "/TAVO.INI") & 0002, 0u) << "a settings file the services read";
  EXPECT_EQ(Mode(dir + "/TAVO.INI") & 0004, 0004u);
  EXPECT_EQ(Mode(dir + "/TVLKNDWND.ENV") & 0006, 0006u) << "window layouts stay everyone's";
  EXPECT_EQ(Mode(dir + "/OUT") & 0007, 0005u);
  if (!AdminEntry().empty()) {
    // The last character is cut off, leaving "group:<gid>:rw", which matches both rw- and rwx:
    // execute is not required on a data file.
    EXPECT_NE(AclText(dir + "/TAVO.INI").find(AdminEntry().substr(0, AdminEntry().size() - 1)), std::string::npos)
        << AclText(dir + "/TAVO.INI");
    // The default ACL of the folder is what new files take their entries from, so here the full
    // rwx is expected.
    EXPECT_NE(AclText(dir, ACL_TYPE_DEFAULT).find(AdminEntry()), std::string::npos) << "new files inherit the list";
  }
}

TEST_F(SetupMachineTest, PatternWalksChangeWhatTheyMatchAndNeverFollowLinks) {
  const std::string dir = tmp() + "/tree";
  fs::create_directories(dir + "/sub/deeper");
  // Everything starts closed to others, so any bit found for them later was set by an export.
  for (const char* f : {"a.ini", "b.txt", "sub/c.ini", "sub/deeper/d.ini"}) {
    tvtest::WriteFile(dir + "/" + f, "x");
    ::chmod((dir + "/" + f).c_str(), 0600);
  }
  ::chmod(dir.c_str(), 0700);
  const std::string outside = tmp() + "/outside";
  tvtest::WriteFile(outside, "root's");
  ::chmod(outside.c_str(), 0600);
  // The link's name matches both "*.ini" and "*", and it leads out of the tree; the mode of its
  // target shows whether a walk went through it.
  fs::create_symlink(outside, dir + "/sub/link.ini");

  Text t;
  // A pattern like this applies to the named folder only: a.ini changes, while c.ini one level
  // down matches by name but keeps its mode.
  ASSERT_EQ(TVIST_SetFileSecurity(dir.c_str(), "*.ini", t), 0) << t.str();
  EXPECT_EQ(Mode(dir + "/a.ini") & 0004, 0004u);
  EXPECT_EQ(Mode(dir + "/b.txt") & 0004, 0u) << "not matched";
  EXPECT_EQ(Mode(dir + "/sub/c.ini") & 0004, 0u) << "other patterns stay in the folder";
  EXPECT_EQ(t.str(), "ファイルセキュリティを設定しました。<" + dir + "/a.ini>");

  ASSERT_EQ(TVIST_SetFileSecurity((dir + "//").c_str(), "*", t), 0) << t.str();
  // "*" alone goes down the whole tree, here two levels, and includes the folders on the way.
  EXPECT_EQ(Mode(dir + "/sub/deeper/d.ini") & 0004, 0004u);
  EXPECT_EQ(Mode(dir + "/sub") & 0005, 0005u);
  EXPECT_EQ(Mode(dir), 0700u) << "the folder itself is not handled with a pattern";
  EXPECT_EQ(Mode(outside), 0600u) << "a link is not followed";
  // A pattern without a match still succeeds; the message then names folder and pattern instead of
  // a file.
  ASSERT_EQ(TVIST_SetFileSecurity(dir.c_str(), "none*", t), 0);
  EXPECT_EQ(t.str(), "ファイルセキュリティを設定しました。<" + dir + "/none*>");

  // Read-only: the owner's write bit; nothing else changes.
  ::chmod((dir + "/b.txt").c_str(), 0444);
  ::chmod(dir.c_str(), 01555);
  // An empty pattern means the folder alone. From 01555 only the owner's write bit is added,
  // giving 01755: the sticky bit survives and the file inside stays 0444.
  ASSERT_EQ(TVIST_SetFileAttribute(dir.c_str(), "", t), 0) << t.str();
  EXPECT_EQ(Mode(dir), 01755u);
  EXPECT_EQ(Mode(dir + "/b.txt"), 0444u);
  // Now the contents are handled too: 0444 plus the owner's write bit is 0644.
  ASSERT_EQ(TVIST_SetFileAttribute(dir.c_str(), "*", t), 0) << t.str();
  EXPECT_EQ(Mode(dir + "/b.txt"), 0644u);
  EXPECT_EQ(TVIST_SetFileAttribute((tmp() + "/missing").c_str(), "", t), 2);
  EXPECT_EQ(t.str(), "ファイル属性の変更に失敗しました。<" + tmp() + "/missing>\nERROR->GetFileAttributes(): 2");
}

// The folder a walk is named: it must be there when it is handled alone,
// a link to it is followed (only links inside it are not), and a pattern
// ending in ".*" also matches names without an extension.
TEST_F(SetupMachineTest, TheNamedFolderOfAWalk) {
  const std::string dir = tmp() + "/release", link = tmp() + "/current", missing = tmp() + "/missing";
  fs::create_directories(dir + "/OUT/deep");
  tvtest::WriteFile(dir + "/a.ini", "x");
  fs::create_directory_symlink(dir, link);
  using Export = int32_t (*)(const char*, const char*, char*);
  // Security sets everyone's bits (0007: r-x, for a runnable file too);
  // the attribute export the owner's write bit (0700).
  struct Case {
    const char* name;
    Export call;
    std::string folder, pattern;
    // The starting bits are chosen so that a change shows: 0700 gives others nothing for the
    // security export, 0500 lacks the owner's write bit for the attribute export.
    mode_t before;  // of the folder and everything in it, set first
    int32_t result;
    std::string text;
    std::vector<std::pair<std::string, mode_t>> after;  // path, its bits under the export's mask
  };
  // The fixed beginnings of the two success messages; each row adds the path and the closing
  // bracket.
  const std::string set = "ファイルセキュリティを設定しました。<", attr = "ファイル属性を変更しました。<";
  const Case kCases[] = {
      {"a missing folder alone is a failure",
       TVIST_SetFileSecurity,
       missing,
       "",
       0700,
       2,
       "ファイルセキュリティの設定に失敗しました。<" + missing + ">\nERROR->SetFileSecurity(): 2",
       {}},
      {"a missing folder with a pattern matches nothing",
       TVIST_SetFileSecurity,
       missing,
       "*",
       0700,
       0,
       set + missing + "/*>",
       {}},
      {"a link named as the folder is followed",
       TVIST_SetFileSecurity,
       link + "/",
       "",
       0700,
       0,
       set + link + ">",
       {{dir, 05}, {dir + "/a.ini", 0}}},
      {"and so for the read-only attribute",
       TVIST_SetFileAttribute,
       link,
       "",
       0500,
       0,
       attr + link + ">",
       {{dir, 0700}, {dir + "/a.ini", 0500}}},
      {"*.* matches a folder without an extension, not below it",
       TVIST_SetFileSecurity,
       dir,
       "*.*",
       0700,
       0,
       set + dir + "/a.ini>",
       {{dir + "/OUT", 05}, {dir + "/a.ini", 05}, {dir + "/OUT/deep", 0}, {dir, 0}}},
      {"OUT.* matches a name without a dot",
       TVIST_SetFileAttribute,
       dir,
       "OUT.*",
       0500,
       0,
       attr + dir + "/OUT>",
       {{dir + "/OUT", 0700}, {dir + "/a.ini", 0500}}},
  };
  // The loop first puts all four paths back to the row's bits and drops default ACLs, so that no
  // row sees what the one before it left.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* p : {"/OUT/deep", "/OUT", "/a.ini", ""}) {
      ::acl_delete_def_file((dir + p).c_str());
      ::chmod((dir + p).c_str(), c.before);
    }
    Text t;
    EXPECT_EQ(c.call(c.folder.c_str(), c.pattern.c_str(), t), c.result);
    EXPECT_EQ(t.str(), c.text);
    // Looks only at the bits the export under test is responsible for, so that the ACL's effect on
    // the group bits does not disturb the comparison.
    const mode_t mask = c.call == TVIST_SetFileAttribute ? 0700 : 0007;
    for (const auto& [path, bits] : c.after) EXPECT_EQ(Mode(path) & mask, bits) << path;
  }
  ::chmod(dir.c_str(), 0700);
}

TEST_F(SetupMachineTest, OperationLogFoldersGiveTheAccountsFullAccessAndEveryoneRead) {
  const std::string dir = tmp() + "/audit";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  Text t;
  // The account is looked up before the folder is touched: an unknown name gives 1332 and the mode
  // stays as it was.
  EXPECT_EQ(TVIST_SetFileSecuritySox(dir.c_str(), 0, "nosuchaccount", t), 1332);
  EXPECT_EQ(t.str(), "ファイルセキュリティの設定に失敗しました。<TAVO>\nERROR->LookupAccountName(nosuchaccount): 1332");
  EXPECT_EQ(Mode(dir), 0700u) << "nothing changed";
  // The part before the backslash does not hinder the lookup; "HOST\\tavouser" is found as the
  // local user tavouser.
  ASSERT_EQ(TVIST_SetFileSecuritySoxEvt(dir.c_str(), 0, "HOST\\tavouser", "daemon", t), 0) << t.str();
  std::string acl = AclText(dir);
  // 0 stands for "no such user on this machine", in which case the entry is not checked.
  uid_t tavouser = ::getpwnam("tavouser") != nullptr ? ::getpwnam("tavouser")->pw_uid : 0;
  if (tavouser != 0) {
    EXPECT_NE(acl.find("user:" + std::to_string(tavouser) + ":rwx"), std::string::npos) << acl;
  }
  // Others had no access under 0700 and now have read and search, but not write.
  EXPECT_NE(acl.find("other::r-x"), std::string::npos) << acl;
  EXPECT_EQ(t.str(), "ファイルセキュリティを設定しました。<" + dir + ">");
}

TEST_F(SetupMachineTest, RegistryKeyIsCreatedOrKeptWithItsValues) {
  RegKey key;
  // The value sits in a key below the one that is secured next, so the test also shows that the
  // subtree is left in place.
  ASSERT_EQ(key.Create(RegRoot::LocalMachine, "SOFTWARE\\Halvik\\TAVO\\Keep"), 0u);
  ASSERT_EQ(key.SetString("Value", "kept"), 0u);
  Text t;
  ASSERT_EQ(TVIST_SetRegSecurity("SOFTWARE\\Halvik\\TAVO", t), 0);
  EXPECT_EQ(t.str(), "REGISTRYセキュリティの設定を作成しました。\n");
  std::string v;
  ASSERT_EQ(key.GetString("Value", &v), 0u);
  EXPECT_EQ(v, "kept");
  // A missing key is created together with its missing parent and counts as success.
  ASSERT_EQ(TVIST_SetRegSecurity("SOFTWARE\\New\\Key", t), 0);
  RegKey fresh;
  EXPECT_EQ(fresh.Open(RegRoot::LocalMachine, "SOFTWARE\\New\\Key"), 0u);
}

// ---------------------------------------------------------------- event log, registry move, accounts

TEST_F(SetupMachineTest, EventLogSourceOfTheProductFormReplacesOldSources) {
  const std::string app = std::string(kEventLogKey) + "\\Application";
  // Sources under these names are expected to disappear when the new one is set.
  for (const char* old : {"tvopsvc", "tvplansvc", "TavoSecurity"}) {
    RegKey k;
    ASSERT_EQ(k.Create(RegRoot::LocalMachine, app + "\\" + old), 0u);
  }
  Text t;
  ASSERT_EQ(TVIST_SetTavoEventLog("/opt/tavo/", 2, t), 0) << t.str();
  EXPECT_EQ(t.str(), "イベントログにTAVOを設定しました。");
  RegKey src;
  // The slash belongs to the name of the source; only backslashes separate registry keys.
  ASSERT_EQ(src.Open(RegRoot::LocalMachine, app + "\\ORVEX/TAVO"), 0u);
  DWORD type = 0;
  std::string data;
  ASSERT_EQ(src.QueryValue("EventMessageFile", &type, &data), 0u);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  // The folder's trailing slash is dropped and the file name joined with a backslash. The stored
  // data includes the terminating zero, so the expected string is one byte longer than the visible
  // path.
  EXPECT_EQ(data, std::string("/opt/tavo\\TVEVMSG.DLL") + '\0') << "the length counts the zero";
  DWORD types = 0;
  ASSERT_EQ(src.GetDword("TypesSupported", &types), 0u);
  // 7 is 1 + 2 + 4: the error, warning and information event types.
  EXPECT_EQ(types, 7u);
  for (const char* old : {"tvopsvc", "tvplansvc", "TavoSecurity"}) {
    RegKey k;
    EXPECT_EQ(k.Open(RegRoot::LocalMachine, app + "\\" + old), ERROR_FILE_NOT_FOUND) << old;
  }
}

TEST_F(SetupMachineTest, RegistryTreeMovesWithItsCopiedTypes) {
  {
    // A tree of three levels with a string, a number, binary data, a string list and an expandable
    // string. The handles live only in this block and are gone before the move.
    RegKey a, b, c;
    ASSERT_EQ(a.Create(RegRoot::LocalMachine, "SOFTWARE\\Old"), 0u);
    ASSERT_EQ(a.SetString("Name", "top"), 0u);
    ASSERT_EQ(a.SetDword("Number", 7), 0u);
    const char raw[3] = {1, 2, 3};
    ASSERT_EQ(a.SetValue("Raw", REG_BINARY, raw, 3), 0u);
    ASSERT_EQ(b.Create(RegRoot::LocalMachine, "SOFTWARE\\Old\\Mid"), 0u);
    ASSERT_EQ(b.SetMultiString("List", {"x", "y"}), 0u);
    ASSERT_EQ(c.Create(RegRoot::LocalMachine, "SOFTWARE\\Old\\Mid\\Leaf"), 0u);
    ASSERT_EQ(c.SetString("Path", "C:\\x", REG_EXPAND_SZ), 0u);
  }
  Text t;
  // The new key comes first and the old one second. Flag 0 makes it a copy.
  ASSERT_EQ(TVIST_MoveTavoReg("SOFTWARE\\New", "SOFTWARE\\Old", 0, t), 0) << t.str();
  EXPECT_EQ(t.str(), "TAVOレジストリをコピーしました。");
  RegKey n, leaf, old;
  ASSERT_EQ(n.Open(RegRoot::LocalMachine, "SOFTWARE\\New"), 0u);
  std::string s;
  DWORD d = 0;
  EXPECT_EQ(n.GetString("Name", &s), 0u);
  EXPECT_EQ(s, "top");
  EXPECT_EQ(n.GetDword("Number", &d), 0u);
  EXPECT_EQ(d, 7u);
  // Binary data is left out without an error, so a successful move does not mean that every value
  // arrived.
  EXPECT_EQ(n.QueryValue("Raw", nullptr, &s), ERROR_FILE_NOT_FOUND) << "raw bytes are not copied";
  ASSERT_EQ(leaf.Open(RegRoot::LocalMachine, "SOFTWARE\\New\\Mid\\Leaf"), 0u);
  DWORD type = 0;
  EXPECT_EQ(leaf.QueryValue("Path", &type, &s), 0u);
  // The type travels with the value: REG_EXPAND_SZ does not turn into a plain string.
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(old.Open(RegRoot::LocalMachine, "SOFTWARE\\Old\\Mid\\Leaf"), 0u) << "flag 0 keeps the old tree";

  // Flag 1 deletes the old tree once the copy is complete.
  ASSERT_EQ(TVIST_MoveTavoReg("SOFTWARE\\Newer", "SOFTWARE\\Old", 1, t), 0) << t.str();
  RegKey gone;
  EXPECT_EQ(gone.Open(RegRoot::LocalMachine, "SOFTWARE\\Old"), ERROR_FILE_NOT_FOUND);
  // A move onto the same key (in another case) leaves the tree where it is.
  ASSERT_EQ(TVIST_MoveTavoReg("software\\NEWER", "SOFTWARE\\Newer", 1, t), 0) << t.str();
  EXPECT_EQ(t.str(), "TAVOレジストリをコピーしました。");
  RegKey same;
  // Key names are compared without regard to case. Taken as two different keys, the tree would be
  // copied onto itself and then deleted as the old one.
  ASSERT_EQ(same.Open(RegRoot::LocalMachine, "SOFTWARE\\Newer\\Mid\\Leaf"), 0u) << "not deleted";
  EXPECT_EQ(same.QueryValue("Path", &type, &s), 0u);

  // A string longer than the copy takes stops the move.
  RegKey big;
  ASSERT_EQ(big.Create(RegRoot::LocalMachine, "SOFTWARE\\Big"), 0u);
  // 300 characters are more than the copy accepts for one value; the call ends with 234 (more
  // data), although flag 1 asked for the old key to be deleted.
  ASSERT_EQ(big.SetString("Long", std::string(300, 'a')), 0u);
  EXPECT_EQ(TVIST_MoveTavoReg("SOFTWARE\\Big2", "SOFTWARE\\Big", 1, t), 234);
  EXPECT_EQ(t.str(), "TAVOレジストリの移動に失敗しました。\nERROR->RegEnumValue(): 234");
  RegKey still;
  EXPECT_EQ(still.Open(RegRoot::LocalMachine, "SOFTWARE\\Big"), 0u) << "the old key stays after a failed copy";
  // A new key below the old one is refused before anything is copied.
  EXPECT_EQ(TVIST_MoveTavoReg("software\\big\\Inner", "SOFTWARE\\Big", 0, t), 87);
  EXPECT_EQ(t.str(), "TAVOレジストリの移動に失敗しました。\nERROR->RegCreateKeyEx(software\\big\\Inner): 87");
  RegKey inner;
  // Even the empty target key must be missing, which shows that the check comes before the
  // creation.
  EXPECT_EQ(inner.Open(RegRoot::LocalMachine, "SOFTWARE\\Big\\Inner"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(TVIST_MoveTavoReg("SOFTWARE\\X", "SOFTWARE\\Missing", 0, t), 2);
  EXPECT_EQ(t.str(), "TAVOレジストリの移動に失敗しました。\nERROR->RegOpenKeyEx(SOFTWARE\\Missing): 2");
}

TEST_F(SetupMachineTest, MachineAndAccountQuestions) {
  Text t;
  // Room for a computer name of 15 characters and its terminator.
  char name[16] = {};
  ASSERT_EQ(TVIST_GetMachineName(name, t), 0);
  EXPECT_EQ(std::string(name), ComputerName());
  EXPECT_EQ(t.str(), "SUCCES: マシン名を取得しました。<" + ComputerName() + "> 0");
  char user[40] = {};
  ASSERT_EQ(TVIST_GetUserName(user, t), 0);
  // The tests that ask for the current user expect to run as root.
  EXPECT_STREQ(user, "root");
  EXPECT_EQ(t.str(), "ユーザ名はrootです。");
  char domain[200] = {}, account[200] = {};
  ASSERT_EQ(TVIST_GetUserDomain(domain, account, t), 0);
  EXPECT_STREQ(account, "root");
  EXPECT_EQ(t.str(), "ドメイン名,アカウント名を取得しました。<" + ComputerName() + "\\root>");

  // An empty domain asks this machine. The prefix before the backslash is dropped, the group name
  // matches in any case, and the message repeats both names as they were passed.
  EXPECT_EQ(TVIST_NetUserGetGroups("", "HOST\\tavoadmin", "TAVOADM", t), 0) << t.str();
  EXPECT_EQ(t.str(), "HOST\\tavoadminはTAVOADMに所属しています。");
  // A null domain is accepted like an empty one. Not being a member is -1, with no error number
  // after the text.
  EXPECT_EQ(TVIST_NetUserGetGroups(nullptr, "tavouser", "tavoadm", t), -1);
  EXPECT_EQ(t.str(), "tavouserはtavoadmに所属していません。");
  EXPECT_EQ(TVIST_NetUserGetGroups("", "nosuchuser", "tavoadm", t), -1);
  // The trailing 1 is the only thing that sets an unknown user apart from a known one who is not
  // in the group; the result is -1 for both.
  EXPECT_EQ(t.str(), "nosuchuserはtavoadmに所属していません。1");
  // A domain given: the user's groups at the domain's controller, which is
  // this machine.
  EXPECT_EQ(TVIST_NetUserGetGroups("WORKGROUP", "DOM\\tavoadmin", "tavoADM", t), 0) << t.str();
  EXPECT_EQ(t.str(), "DOM\\tavoadminはtavoADMに所属しています。");
  EXPECT_EQ(TVIST_NetUserGetGroups("WORKGROUP", "tavouser", "tavoadm", t), -1);
  EXPECT_EQ(t.str(), "tavouserはtavoadmに所属していません。");
  EXPECT_EQ(TVIST_NetUserGetGroups("WORKGROUP", "nosuchuser", "tavoadm", t), -1);
  EXPECT_EQ(t.str(), "nosuchuserはtavoadmに所属していません。1");
}

// Each refusal changes one thing about a file that was accepted before, or uses a file of its own,
// so that the reason for the -1 is clear.
TEST_F(SetupMachineTest, ServiceAccountFileIsReadOnlyWhenOnlyRootCouldHaveWrittenIt) {
  const std::string path = tmp() + "/tavovainf.set";
  tvtest::WriteFile(path, common::EncodeServiceAccount("DOM\\svcuser", "pa55word"));
  ::chmod(path.c_str(), 0600);
  char account[40] = {}, password[40] = {};
  ASSERT_EQ(TVIST_GetServiceAccount_PWD(path.c_str(), account, password), 0);
  EXPECT_STREQ(account, "DOM\\svcuser");
  EXPECT_STREQ(password, "pa55word");
  EXPECT_EQ(tvtest::ReadFile(path).find("pa55word"), std::string::npos) << "not stored as it is";
  ::chmod(path.c_str(), 0666);
  EXPECT_EQ(TVIST_GetServiceAccount_PWD(path.c_str(), account, password), -1) << "others may change it";
  ::chmod(path.c_str(), 0600);
  // The mode went back to 0600 first, so the owner alone is wrong now. A gid of -1 leaves the
  // group unchanged; giving the file away needs root.
  ASSERT_EQ(::chown(path.c_str(), 1, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(TVIST_GetServiceAccount_PWD(path.c_str(), account, password), -1) << "not root's";
  // Content too short for an account record, and then a file that does not exist, both end in the
  // same -1.
  tvtest::WriteFile(tmp() + "/short", "abc");
  EXPECT_EQ(TVIST_GetServiceAccount_PWD((tmp() + "/short").c_str(), account, password), -1);
  EXPECT_EQ(TVIST_GetServiceAccount_PWD((tmp() + "/none").c_str(), account, password), -1);
}

}  // namespace
