// tvrenamehost on a real instance whose operation and schedule services
// run under hostd's service manager: the server renamed in the registry,
// the settings files, the monitor files and the queue folder, the services
// stopped and started around it, and the instance running under the new
// name after a restart; a conversion that cannot be done changes nothing
// and starts the services again; bad input touches no service.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "libs/TAVO/tavo.h"
#include "libs/common/records/job_record.h"
#include "libs/common/records/names.h"
#include "platform/ini/ini.h"
#include "platform/netapi/netapi.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "platform/text/text.h"
#include "tests/support/instance.h"

namespace {

using tvcmdtest::U8;
namespace fs = std::filesystem;

// ParseCommandLine upper-cases the names it is given, so every stored value is compared with these
// upper-case spellings even where a test types "oldhost" and "newhost".
constexpr char kOld[] = "OLDHOST";
constexpr char kNew[] = "NEWHOST";

// The default handed over is an empty string, so a key that is not there reads as "" and cannot be
// mistaken for either machine name. Values longer than 511 characters would be cut to fit the
// buffer.
std::string Ini(const std::string& file, const char* section, const char* key) {
  char buf[512] = {};
  platform::GetPrivateProfileString(section, key, "", buf, sizeof buf, file.c_str());
  return buf;
}

// The path is relative to the product key and uses backslashes. Any failure to open reads as
// false, so the tests first assert that an old key is there and only then take false after the
// command as its removal.
bool KeyExists(const std::string& sub) {
  platform::RegKey k;
  return k.Open(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\" + sub) == 0;
}

// Each test begins with both services registered and running under the old name and with
// queue_dir_ ending in a slash. Derived fixtures change the settings through Options or
// BeforeStart and leave the start-up sequence alone.
class TvrenamehostTest : public tvtest::InstanceTest {
 protected:
  // The computer name has to be in the environment before the base class brings the instance up,
  // because the server name, the server's own queue and its machine entry are all expected under
  // kOld afterwards.
  void SetUp() override {
    ::setenv("TAVO_COMPUTER_NAME", kOld, 1);
    InstanceTest::SetUp();
    // A fatal failure or a skip inside the base SetUp only returns from that function, not from
    // this one. Without this check the lines below would go on with an instance that never came
    // up.
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(platform::OpenSCManager("", "", platform::SC_MANAGER_ALL_ACCESS, &scm_), 0u);
    for (const char* name : {"tvopsvc", "tvplansvc"}) {
      platform::ServiceConfig c;
      c.service_name = name;
      // The quotes keep an installation path that contains spaces together as one program name.
      // Registering tvopsvc also provides the service key whose ObjectName the command reads when
      // the account has to be converted.
      c.binary_path = "\"" + instance().install() + "/" + name + "\"";
      platform::ScHandle h;
      ASSERT_EQ(platform::CreateService(scm_, c, platform::SERVICE_ALL_ACCESS, &h), 0u) << name;
    }
    ASSERT_TRUE(StartServices());
    platform::RegKey jq;
    ASSERT_EQ(jq.Open(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\JOBQUEUE"), 0u);
    // Read back from the registry, the same value the command's Prepare starts from, so the tests
    // look in the folder the command will use. The slash is added only when missing, which lets
    // tests append a machine name directly.
    ASSERT_EQ(jq.GetString("JobQueDir", &queue_dir_), 0u);
    if (queue_dir_.back() != '/') queue_dir_ += '/';
  }
  // The services are stopped while scm_ and the daemons still work; the base class takes the
  // instance down after that. The environment variable goes last so that a later fixture in the
  // same process does not inherit the name.
  void TearDown() override {
    StopServices();
    scm_.Close();
    InstanceTest::TearDown();
    ::unsetenv("TAVO_COMPUTER_NAME");
  }
  tvtest::InstanceOptions Options() override {
    tvtest::InstanceOptions o;
    o.daemons = {"hostd", "tvjobdaemon"};
    // With SM=1 Prepare skips the whole account branch: neither tavovainf.set nor the service's
    // ObjectName gets a new value. TvrenamehostAccountTest empties this string to reach that
    // branch.
    o.control_keys = "SM=1\r\n";
    return o;
  }
  // Supplies three of the four files Prepare insists on, TAVO.INI being the fourth, together with
  // the registry values it reads. If one of them were missing, a rename would end before its first
  // write.
  void BeforeStart() override {
    const std::string dir = instance().install() + "/";
    // The lower-case name is deliberate input: the command asks for "TAVOWATCH.INI" and has to
    // find this file through InFolder's search without regard to case.
    tvtest::WriteFile(dir + "tavowatch.ini",
                      std::string("[ENV]\r\nMacName=") + kOld + "\r\n[ENV_DEF]\r\nMacName=" + kOld + "\r\n");
    tvtest::WriteFile(dir + "TVENV.INI", std::string("[ENV_DEF]\r\nOutPath=\\\\") + kOld + "\\TAVSOUT$\\\r\n");
    // Two fields of 40 bytes each, as the command reads them: the account text and, from offset
    // 40, the part it carries over unchanged. The 15 characters of the account leave zeros behind
    // them, so the text is terminated.
    std::string account(80, '\0');
    std::memcpy(account.data(), "WORKGRP\\tavosvc", 15);
    std::memcpy(account.data() + 40, "\x11\x22\x33", 3);
    tvtest::WriteFile(dir + "tavovainf.set", account);
    ::chmod((dir + "tavovainf.set").c_str(), 0600);
    // The queue folder as an installation names it.
    fs::create_directories(dir + "QUEUE");
    platform::RegKey jq;
    ASSERT_EQ(jq.Create(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\JOBQUEUE"), 0u);
    // Replaces the queue folder setting before the services are started, so that the service and
    // the command both work in QUEUE below the installation folder.
    ASSERT_EQ(jq.SetString("JobQueDir", dir + "QUEUE/"), 0u);
    // Standard output saved in a share of this machine.
    for (const char* share : {"TAVSOUT", "TAVSOUT2"}) {
      // The folder is made before the share that points to it. TAVSOUT is the output folder in
      // force from the start; TAVSOUT2 is the destination the tvstdoutdir tests move to.
      fs::create_directories(dir + share);
      platform::ShareInfo info;
      info.name = share;
      info.path = dir + share;
      ASSERT_EQ(platform::NetShareAdd("", info), 0u) << share;
    }
    platform::RegKey init;
    ASSERT_EQ(init.Create(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\TVOPSVC\\INITINFO"),
              0u);
    ASSERT_EQ(init.SetString("StdOutPath", std::string("\\\\") + kOld + "\\TAVSOUT\\"), 0u);
  }
  // Answers false when the service cannot be opened or queried and leaves *state untouched then,
  // so callers look at the result before they use the state.
  bool ServiceState(const char* name, platform::DWORD* state) {
    platform::ScHandle h;
    platform::SERVICE_STATUS s{};
    if (platform::OpenService(scm_, name, platform::SERVICE_ALL_ACCESS, &h) != 0 ||
        platform::QueryServiceStatus(h, &s) != 0)
      return false;
    *state = s.dwCurrentState;
    return true;
  }
  // Polls every 50 ms; a limit of 60000 ms gives 1200 rounds. A failed query counts as "not yet"
  // and is tried again, so only the expected state or the end of the rounds finishes the wait.
  bool WaitState(const char* name, platform::DWORD state) {
    for (int i = 0; i < tvtest::TimeLimitMs(60000) / 50; ++i) {
      platform::DWORD s = 0;
      if (ServiceState(name, &s) && s == state) return true;
      ::usleep(50000);
    }
    return false;
  }
  // Starts both services and waits until the operation service serves
  // what a job needs: the service manager reports a service running before
  // the service has loaded its queues, so the queue the jobs go to (the
  // server's own, named after it) is waited for, not merely an answer.
  bool StartServices(const std::string& server = kOld) {
    // The operation service comes first and StopServices goes the other way round. The result of
    // StartService is ignored because the service may be running already, as after a command that
    // restarted it; the state reached decides.
    for (const char* name : {"tvopsvc", "tvplansvc"}) {
      platform::ScHandle h;
      if (platform::OpenService(scm_, name, platform::SERVICE_ALL_ACCESS, &h) != 0) return false;
      (void)platform::StartService(h);
      if (!WaitState(name, platform::SERVICE_RUNNING)) return false;
    }
    instance().Activate();
    struct Want {
      std::string name;
      bool found = false;
    } want{server};
    // Passed as a plain function pointer, so it can capture nothing and gets the wanted name
    // through the user argument. The name field is read for at most 16 bytes, which holds even if
    // a name fills it without a terminating zero.
    auto match = [](TAV_JOBQUEUE_ENUMINFO* q, void* user) -> TAVO_LONG {
      auto* w = static_cast<Want*>(user);
      if (platform::EqualsNoCase(std::string(q->szQueueName, strnlen(q->szQueueName, 16)), w->name)) {
        w->found = true;
        return 1;
      }
      return 0;
    };
    // A deadline, not a count of tries: each try of a service that does
    // not answer takes the client's own connect time; a service that ended
    // meanwhile ends the wait at once.
    auto now_ms = [] {
      timespec t{};
      ::clock_gettime(CLOCK_MONOTONIC, &t);
      // Seconds are widened before the multiplication, then the nanoseconds are reduced to whole
      // milliseconds: 12 s and 345678901 ns give 12345. The monotonic clock keeps the deadline
      // independent of changes to the system time.
      return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    };
    const long long deadline = now_ms() + tvtest::TimeLimitMs(60000);
    while (now_ms() < deadline) {
      want.found = false;
      // The return value is not needed: a call that fails does not reach the wanted queue, found
      // stays false, and the loop goes on to look at the service's state.
      TavoEnumJobQueue2(".", match, &want);
      if (want.found) return true;
      platform::DWORD state = 0;
      if (!ServiceState("tvopsvc", &state) || state == platform::SERVICE_STOPPED) return false;
      ::usleep(50000);
    }
    return false;
  }
  // Can be called in any state: it returns at once without a service manager handle, passes over a
  // service it cannot open, and ignores a refused stop, since a stopped service satisfies
  // WaitState immediately. Tests that edit the registry or the job log afterwards rely on that
  // wait.
  void StopServices() {
    if (!scm_.valid()) return;
    for (const char* name : {"tvplansvc", "tvopsvc"}) {
      platform::ScHandle h;
      if (platform::OpenService(scm_, name, platform::SERVICE_ALL_ACCESS, &h) != 0) continue;
      platform::SERVICE_STATUS s{};
      platform::ControlService(h, platform::SERVICE_CONTROL_STOP, &s);
      WaitState(name, platform::SERVICE_STOPPED);
    }
  }
  // Runs the installed program as a separate process with the instance's environment; the entries
  // in env follow the instance's own. The result carries the exit status and the printed text,
  // which are checked together with the files and keys left behind.
  tvcmdtest::Result Rename(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::vector<std::string> all = instance().Environment();
    all.insert(all.end(), env.begin(), env.end());
    return tvcmdtest::Run(instance().install() + "/tvrenamehost", args, all, 180);
  }

  // Belongs to the hostd that was running when it was opened. A test that restarts hostd has to
  // close it and open it again before it touches a service.
  platform::ScHandle scm_;
  std::string queue_dir_;
  // Set only by the test that patches the job log, inside an inner block, and used again at its
  // end to read the rewritten record.
  std::string log_path_;
};

TEST_F(TvrenamehostTest, RenamesEverythingAndTheInstanceRunsUnderTheNewName) {
  const std::string dir = instance().install() + "/";
  // These checks come before the rename so that the later "old key is gone" expectations prove a
  // removal rather than a key that never existed.
  ASSERT_EQ(instance().server_name(), kOld);
  ASSERT_TRUE(KeyExists(std::string("JOBQUEUE\\") + kOld));
  // Rights on the server and on its own queue, kept under the old name.
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x403));
  // The quotation mark is part of the key's name. This is the server's entry below an object not
  // named after the server, which ConvertSettings reaches through its loop over the subkeys of
  // TavSecurity.
  ASSERT_TRUE(KeyExists(std::string("TavSecurity\\\"SYSTEM\\") + kOld));
  // The old name stands at two levels here. CopyNamedTree renames the upper one and CopyTree the
  // subkey below it, so the result must be NEWHOST\NEWHOST and not NEWHOST\OLDHOST.
  ASSERT_TRUE(KeyExists(std::string("TavSecurity\\") + kOld + "\\" + kOld));
  // A queue file, a subfolder and a link in the old queue folder.
  const std::string old_folder = queue_dir_ + kOld;
  fs::create_directories(old_folder + "/sub");
  // Only this regular file may be carried over. CopyQueueFolder looks at each entry with lstat and
  // passes over what is not a regular file, so the subfolder and the link are neither copied nor
  // removed.
  tvtest::WriteFile(old_folder + "/Q0000001.que", "queued");
  ::symlink("/etc/passwd", (old_folder + "/link").c_str());

  tvcmdtest::Result r = Rename({"oldhost", "newhost"});
  ASSERT_EQ(r.status, 0) << r.out;
  // Each text is searched for on its own, so this shows that every step was reported but not in
  // which order.
  for (const char8_t* t : {u8"TAVOサーバ名を変更中....\n", u8"TavoWatchサービスを停止しました.\n",
                           u8"TavoPlanサービスを停止しました.\n", u8"レジストリと初期化ファイルを変換中....\n",
                           u8"TavoWatchサービスを起動しました.\n", u8"コマンドは正常に終了しました.\n"})
    EXPECT_NE(r.out.find(U8(t)), std::string::npos) << U8(t) << "\n" << r.out;
  EXPECT_EQ(r.out.find("SignalDesk"), std::string::npos) << "not installed: neither stopped nor started";

  EXPECT_EQ(Ini(dir + "TAVO.INI", "Control", "SERVER_NAME"), kNew);
  // The backups are taken before the first setting is written, so they must still hold the old
  // name. BackupName puts the "0" before the extension: TAVO.INI becomes TAVO0.INI.
  EXPECT_EQ(Ini(dir + "TAVO0.INI", "Control", "SERVER_NAME"), kOld) << "the backup";
  EXPECT_EQ(Ini(dir + "tavowatch.ini", "ENV", "MacName"), kNew);
  EXPECT_EQ(Ini(dir + "tavowatch.ini", "ENV_DEF", "MacName"), kNew);
  EXPECT_EQ(Ini(dir + "TVENV.INI", "ENV_DEF", "OutPath"), std::string("\\\\") + kNew + "\\TAVSOUT$\\");
  EXPECT_EQ(Ini(dir + "TVENV0.INI", "ENV_DEF", "OutPath"), std::string("\\\\") + kOld + "\\TAVSOUT$\\");
  // The backup's name is built from the name found on disk, not from the upper-case one the
  // command asks for, so it stays in lower case.
  EXPECT_TRUE(fs::exists(dir + "tavowatch0.ini"));
  // The account file is backed up whatever the security mode, but with SM=1 it is not rewritten,
  // so file and backup are equal byte for byte.
  EXPECT_EQ(tvtest::ReadFile(dir + "tavovainf.set"), tvtest::ReadFile(dir + "tavovainf0.set")) << "SM=1";
  EXPECT_TRUE(KeyExists(std::string("JOBQUEUE\\") + kNew));
  EXPECT_FALSE(KeyExists(std::string("JOBQUEUE\\") + kOld));
  EXPECT_TRUE(KeyExists(std::string("MACHINE\\") + kNew));
  EXPECT_FALSE(KeyExists(std::string("MACHINE\\") + kOld));
  EXPECT_TRUE(KeyExists(std::string("TavSecurity\\\"SYSTEM\\") + kNew)) << "the server's rights entries";
  EXPECT_FALSE(KeyExists(std::string("TavSecurity\\\"SYSTEM\\") + kOld));
  EXPECT_TRUE(KeyExists(std::string("TavSecurity\\") + kNew + "\\" + kNew)) << "the queue's rights entries";
  EXPECT_FALSE(KeyExists(std::string("TavSecurity\\") + kOld));
  // The related-machine list of the queue now names the new machine.
  {
    platform::RegKey q;
    ASSERT_EQ(q.Open(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\JOBQUEUE\\" + kNew), 0u);
    std::string slots;
    platform::DWORD type = 0;
    ASSERT_EQ(q.QueryValue("MachineName", &type, &slots), 0u);
    // The value is a row of 17-byte slots, each a name padded with zeros. Reading it as a C string
    // stops at the first zero and so compares the first slot only: 7 letters of NEWHOST and 10
    // zeros.
    EXPECT_STREQ(slots.c_str(), kNew);
  }
  EXPECT_EQ(tvtest::ReadFile(queue_dir_ + kNew + "/Q0000001.que"), "queued");
  EXPECT_FALSE(fs::exists(queue_dir_ + kNew + "/link")) << "links are not copied";
  // The subfolder and the link keep rmdir from removing the old folder. The command then only
  // prints a notice, which is why its status above is still 0.
  EXPECT_TRUE(fs::exists(old_folder + "/sub")) << "a folder that is not empty stays";
  EXPECT_FALSE(fs::exists(old_folder + "/Q0000001.que")) << "the copied file left the old folder";
  platform::DWORD state = 0;
  ASSERT_TRUE(ServiceState("tvopsvc", &state));
  EXPECT_EQ(state, platform::SERVICE_RUNNING);

  // The machine now carries the new name: restart everything under it.
  StopServices();
  // Taken down from the top: the services first, then tvjobdaemon, and hostd last because it runs
  // the service manager. The start below goes in the opposite order, after the environment has
  // been given the new name.
  ASSERT_TRUE(instance().StopDaemon("tvjobdaemon"));
  ASSERT_TRUE(instance().StopDaemon("hostd"));
  ::setenv("TAVO_COMPUTER_NAME", kNew, 1);
  // StartDaemon answers with an empty string on success.
  ASSERT_EQ(instance().StartDaemon("hostd"), "");
  ASSERT_EQ(instance().StartDaemon("tvjobdaemon"), "");
  scm_.Close();
  ASSERT_EQ(platform::OpenSCManager("", "", platform::SC_MANAGER_ALL_ACCESS, &scm_), 0u);
  // Waiting for a queue called NEWHOST is a check in itself: the restarted service must have
  // loaded the copied queue tree under its new name.
  ASSERT_TRUE(StartServices(kNew)) << instance().ServiceLog();
  instance().Activate();
  TAV_MACHINE_ENUMINFO ms[8];
  // Goes in as the number of elements in ms and comes back as the number filled, which bounds the
  // search below.
  TAVO_DWORD count = 8;
  ASSERT_EQ(TavoEnumMachine(".", ms, &count), 0u);
  bool found = false;
  for (TAVO_DWORD i = 0; i < count; ++i) found = found || std::strcmp(ms[i].szMachineName, kNew) == 0;
  EXPECT_TRUE(found);
  std::string script = instance().dir() + "/job.sh";
  // An exit code other than zero shows that the job really ran, since ji starts out zeroed and an
  // untouched structure would report 0.
  tvtest::WriteFile(script, "#!/bin/sh\nexit 5\n");
  ::chmod(script.c_str(), 0755);
  THROWINFO t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  // Copying at most one byte less than the field leaves its last byte zero, because the structure
  // was zeroed when it was declared.
  std::strncpy(t.szCommand, script.c_str(), sizeof t.szCommand - 1);
  std::strcpy(t.szWorkFolder, "/tmp");
  TAVO_DWORD job = 0;
  ASSERT_EQ(TavoThrowJob(".", &t, &job), 0u) << instance().ServiceLog();
  JOBINFO ji{};
  ji.dwSize = sizeof ji;
  ASSERT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job), &ji, 60000), 0u);
  EXPECT_EQ(ji.lExitCode, 5);
}

// With a security mode other than 1 the service account is converted:
// an account written with its domain gets the workstation's domain, while
// a user name alone (as an installation here writes the file) and a
// service account without a domain part ("LocalSystem") stay as they are;
// the rename goes through either way.
class TvrenamehostAccountTest : public TvrenamehostTest {
 protected:
  tvtest::InstanceOptions Options() override {
    tvtest::InstanceOptions o = TvrenamehostTest::Options();
    // Without an SM entry the command's lookup falls back to 0, which is not 1, so Prepare reads
    // the account file, the workstation's domain and the service's ObjectName.
    o.control_keys = "";
    return o;
  }
  // Reads the same service key the command uses. A failed read gives an empty string, but a rename
  // that ended with 0 in this mode must have read the value itself, so the comparison in the test
  // still rests on a real one.
  static std::string ObjectName() {
    platform::RegKey k;
    std::string name;
    if (k.Open(platform::RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\tvopsvc") == 0)
      (void)k.GetString("ObjectName", &name);
    return name;
  }
};

TEST_F(TvrenamehostAccountTest, TheAccountsDomainIsConvertedWhereItHasOne) {
  const std::string dir = instance().install() + "/";
  // The rows depend on their order. The first renames OLDHOST to NEWHOST and the second goes back
  // again, so that each starts from the name the previous one left in the settings.
  struct Case {
    const char* name;
    const char* account;
    const char* want;
    const char* from;
    const char* to;
  };
  const Case kCases[] = {
      {"a user name alone stays", "tavosvc", "tavosvc", kOld, kNew},
      {"a domain part becomes the workstation's", "WORKGRP\\tavosvc", "WG2\\tavosvc", kNew, kOld},
  };
  const std::string object_name = ObjectName();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string account(80, '\0');
    std::memcpy(account.data(), c.account, std::strlen(c.account));
    std::memcpy(account.data() + 40, "\x11\x22\x33", 3);
    tvtest::WriteFile(dir + "tavovainf.set", account);
    ::chmod((dir + "tavovainf.set").c_str(), 0600);
    // The variable supplies the domain the command gets from NetWkstaGetInfo. In the second row
    // the backslash is at index 7, so WORKGRP is dropped and WG2 is put in front of the rest: 11
    // characters, well below the limit of 40 bytes.
    tvcmdtest::Result r = Rename({c.from, c.to}, {"TAVO_DOMAIN_NAME=WG2"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Ini(dir + "TAVO.INI", "Control", "SERVER_NAME"), c.to);
    const std::string file = tvtest::ReadFile(dir + "tavovainf.set");
    ASSERT_EQ(file.size(), 80u);
    // The new text is 4 characters shorter than the old one. Comparing up to the first zero also
    // shows that no tail of the old account is left behind it.
    EXPECT_STREQ(file.c_str(), c.want);
    EXPECT_EQ(file.substr(40), account.substr(40)) << "the password half is copied unchanged";
    EXPECT_EQ(ObjectName(), object_name) << "a service account without a domain part";
  }
}

TEST_F(TvrenamehostTest, AConversionThatCannotBeDoneChangesNothingAndStartsTheServicesAgain) {
  const std::string dir = instance().install() + "/";
  fs::create_directories(queue_dir_ + kOld);
  tvtest::WriteFile(queue_dir_ + kOld + "/Q0000002.que", "queued");
  // Prepare looks for all four settings files before anything is written, so one missing file is
  // enough to end the conversion there. The removal is asserted, as otherwise the rename would
  // simply succeed.
  ASSERT_EQ(::unlink((dir + "TVENV.INI").c_str()), 0);
  tvcmdtest::Result r = Rename({kOld, kNew});
  // The code kExitChangeFailed as the process reports it. It is returned only after the services
  // were started again; had that start failed, its own code would have been returned instead.
  EXPECT_EQ(r.status, 70) << r.out;
  EXPECT_NE(r.out.find(U8(u8"異常終了：変換に失敗しました.\n")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(U8(u8"TavoWatchサービスを起動しました.\n")), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(U8(u8"コマンドは正常に終了しました.")), std::string::npos) << r.out;
  EXPECT_EQ(Ini(dir + "TAVO.INI", "Control", "SERVER_NAME"), kOld);
  // Taking the backups is the first thing ConvertSettings does, so a missing TAVO0.INI shows that
  // the conversion never got as far as the settings.
  EXPECT_FALSE(fs::exists(dir + "TAVO0.INI"));
  EXPECT_TRUE(KeyExists(std::string("JOBQUEUE\\") + kOld));
  EXPECT_FALSE(KeyExists(std::string("JOBQUEUE\\") + kNew));
  EXPECT_EQ(tvtest::ReadFile(queue_dir_ + kOld + "/Q0000002.que"), "queued");
  platform::DWORD state = 0;
  ASSERT_TRUE(ServiceState("tvopsvc", &state));
  EXPECT_EQ(state, platform::SERVICE_RUNNING);
}

TEST_F(TvrenamehostTest, BadInputAndMissingRightsTouchNoService) {
  const std::string dir = instance().install() + "/";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
  };
  // Each row fails in ParseCommandLine for its own reason: too few or too many names, an unknown
  // switch, equal names in another case, a separator in a name, or a length of 18 where 15 is the
  // limit. With /auto both names come out as OLDHOST, or a name is given besides the switch.
  const Case kCases[] = {
      {{}, {}, 50},
      {{kOld}, {}, 50},
      {{kOld, kNew, "THIRD"}, {}, 50},
      {{"/x"}, {}, 50},
      {{kOld, "oldhost"}, {}, 50},
      {{"OLD/HOST", kNew}, {}, 50},
      {{kOld, "..\\NEW"}, {}, 50},
      {{kOld, "NEWHOSTNAMETOOLONG"}, {}, 50},
      {{"/auto"}, {"TAVODIR"}, 50},
      {{"/auto"}, {"TAVODIR=" + instance().install()}, 50},  // the name still equals SERVER_NAME
      {{"/auto", kOld}, {"TAVODIR=" + instance().install()}, 50},
  };
  for (const Case& c : kCases) {
    tvcmdtest::Result r = Rename(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]) << "\n" << r.out;
    // The arguments are judged before the service prologue is even created, so the announcement
    // that services are being stopped must not appear.
    EXPECT_EQ(r.out.find(U8(u8"停止します")), std::string::npos) << r.out;
  }
  std::string out;
  // The names are good this time, so the command gets past its arguments and is refused because of
  // the account it runs under. Either of the two codes is accepted; what matters is that the name
  // and the running service stay as they were.
  int rc = instance().RunProgram({"tvrenamehost", kOld, kNew}, &out, "tavouser");
  EXPECT_TRUE(rc == 65 || rc == 66) << rc << "\n" << out;
  EXPECT_EQ(Ini(dir + "TAVO.INI", "Control", "SERVER_NAME"), kOld);
  platform::DWORD state = 0;
  ASSERT_TRUE(ServiceState("tvopsvc", &state));
  EXPECT_EQ(state, platform::SERVICE_RUNNING);
}

TEST_F(TvrenamehostTest, TvstdoutdirMovesTheSavedOutputAndRewritesTheJobLog) {
  const std::string dir = instance().install() + "/";
  instance().Activate();
  std::string script = instance().dir() + "/out.sh";
  tvtest::WriteFile(script, "#!/bin/sh\necho saved-output\n");
  ::chmod(script.c_str(), 0755);
  THROWINFO t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  t.dwStdoutMode = TAVO_STDOUT_OUTPUT;
  std::strncpy(t.szCommand, script.c_str(), sizeof t.szCommand - 1);
  std::strcpy(t.szWorkFolder, "/tmp");
  TAVO_DWORD job = 0;
  ASSERT_EQ(TavoThrowJob(".", &t, &job), 0u) << instance().ServiceLog();
  JOBINFO ji{};
  ji.dwSize = sizeof ji;
  ASSERT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job), &ji, 60000), 0u);
  // The job's record names a saved output file in the share (written
  // into the job log while the services are stopped).
  const std::string file = "J" + std::to_string(job) + ".OUT";
  // The job log is changed by hand below. With the service stopped, nothing else writes to it
  // between the read and the write back.
  StopServices();
  std::string old_folder;
  {
    platform::RegKey init;
    ASSERT_EQ(init.Open(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\TVOPSVC\\INITINFO"),
              0u);
    ASSERT_EQ(init.GetString("StdOutPath", &old_folder), 0u);
  }
  // The service kept the share it was given, reading it through the share
  // table when it started.
  ASSERT_EQ(old_folder, std::string("\\\\") + kOld + "\\TAVSOUT\\");
  const std::string old_local = dir + "TAVSOUT/";
  tvtest::WriteFile(old_local + file, "saved-output\n");
  {
    platform::RegKey init;
    std::string log_dir;
    ASSERT_EQ(init.Open(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\TVOPSVC\\INITINFO"),
              0u);
    ASSERT_EQ(init.GetString("LogFilePath", &log_dir), 0u);
    if (log_dir.back() != '/') log_dir += '/';
    log_path_ = log_dir + "TAVOWATCH.LOG";
    const std::string path = log_path_;
    std::string log = tvtest::ReadFile(path);
    common::tagTAV_LOGHEDREC head{};
    ASSERT_GE(log.size(), sizeof head);
    std::memcpy(&head, log.data(), sizeof head);
    bool patched = false;
    // Record i starts at the header block's size plus i times the slot size. The bytes are copied
    // into a local structure and back, so no structure is laid over the string's memory, and a
    // record reaching past the end of the file ends the search.
    for (platform::DWORD i = 0; i < head.RecordCount; ++i) {
      std::size_t at = common::kLogHeaderBlockSize + i * common::kLogSlotSize;
      common::tagTAV_LOGINFO rec{};
      if (at + sizeof rec > log.size()) break;
      std::memcpy(&rec, log.data() + at, sizeof rec);
      if (rec.JobNo != job) continue;
      // The whole field is cleared first, so that the shorter of two paths is not followed by
      // remains of the longer one. The record is then put back at the same offset and the log
      // keeps its length.
      std::memset(rec.OutputFile, 0, sizeof rec.OutputFile);
      std::string unc = old_folder + file;
      std::memcpy(rec.OutputFile, unc.data(), unc.size());
      std::memcpy(log.data() + at, &rec, sizeof rec);
      patched = true;
    }
    ASSERT_TRUE(patched);
    tvtest::WriteFile(path, log);
  }
  ASSERT_TRUE(StartServices());

  auto run = [&](const std::vector<std::string>& args) {
    return tvcmdtest::Run(instance().install() + "/tvstdoutdir", args, instance().Environment(), 180);
  };
  // Bad input ends before any service is touched.
  struct Case {
    std::vector<std::string> args;
  };
  // No argument, an unknown switch, a local folder instead of a share, and one argument too many.
  const Case kCases[] = {{{}}, {{"/h"}}, {{"/tmp/local"}}, {{"\\\\A\\B", "extra"}}};
  for (const Case& c : kCases) {
    tvcmdtest::Result r = run(c.args);
    EXPECT_EQ(r.status, 50) << r.out;
    EXPECT_EQ(r.out.find(U8(u8"停止します")), std::string::npos) << r.out;
  }
  // A folder that does not exist: 62 after the services run again.
  tvcmdtest::Result r = run({std::string("\\\\") + kOld + "\\NOSHARE"});
  EXPECT_EQ(r.status, 62) << r.out;
  // Compared as printed: tvstdoutdir writes TavoPaln in this message, while tvrenamehost's output
  // has TavoPlan.
  EXPECT_NE(r.out.find(U8(u8"TavoPalnサービスを起動しました.\n")), std::string::npos) << r.out;

  // Given without a closing backslash. The command adds one itself, as the message expected below
  // and the path in the job log show.
  const std::string target = std::string("\\\\") + kOld + "\\TAVSOUT2";
  r = run({target});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(U8(u8"標準出力保存先ディレクトリ名を") + target + "\\" + U8(u8"に変更しました\n")),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[JobNo:" + std::to_string(job) + "]" + file + U8(u8"を移動しました.\n")), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(old_local + file));
  EXPECT_EQ(tvtest::ReadFile(dir + "TAVSOUT2/" + file), "saved-output\n");
  // The job log's record names the new place.
  std::string log = tvtest::ReadFile(log_path_);
  EXPECT_NE(log.find(target + "\\" + file), std::string::npos);
}

// The default folder is local: the engine records a kept output there as
// the folder, a backslash and the file's name. tvstdoutdir moves it with
// its record, and the service, started again, keeps the share as its
// folder (through the share table) and saves the next job's output there.
TEST_F(TvrenamehostTest, TvstdoutdirMovesTheEnginesOutputsFromTheLocalFolderAndTheServiceKeepsTheShare) {
  const std::string dir = instance().install() + "/";
  const std::string local = dir + "LOCALOUT/";
  fs::create_directories(local);
  // The service takes its output folder from the registry when it starts, so the setting is
  // changed while it is stopped and comes into force with the start that follows.
  StopServices();
  {
    platform::RegKey init;
    ASSERT_EQ(init.Open(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\TVOPSVC\\INITINFO",
                        platform::KEY_ALL_ACCESS),
              0u);
    ASSERT_EQ(init.SetString("StdOutPath", local), 0u);
  }
  ASSERT_TRUE(StartServices());
  instance().Activate();
  // Waited for through the job's record: a wait takes the kept output.
  auto run_job = [&](const std::string& text) -> TAVO_DWORD {
    const std::string script = instance().dir() + "/" + text + ".sh";
    tvtest::WriteFile(script, "#!/bin/sh\necho " + text + "\n");
    ::chmod(script.c_str(), 0755);
    THROWINFO t{};
    t.dwSize = sizeof t;
    t.dwPriority = TAVO_PRIORITY_NORMAL;
    t.dwStdoutMode = TAVO_STDOUT_OUTPUT;
    std::strncpy(t.szCommand, script.c_str(), sizeof t.szCommand - 1);
    std::strcpy(t.szWorkFolder, "/tmp");
    TAVO_DWORD job = 0;
    if (TavoThrowJob(".", &t, &job) != 0) return 0;
    // Looks at the job's record every 100 ms and takes a status from 1 to 3 as ended. A job that
    // could not be submitted or did not end in time gives 0, which the callers assert is not the
    // result.
    for (int i = 0; i < tvtest::TimeLimitMs(60000) / 100; ++i) {
      common::tagTAV_LOGINFO rec{};
      if (TavoGetJobInfo(".", static_cast<TAVO_LONG>(job), &rec) == 0 && rec.Status >= 1 && rec.Status <= 3) return job;
      ::usleep(100000);
    }
    return 0;
  };
  auto record_file = [&](TAVO_DWORD job) {
    common::tagTAV_LOGINFO rec{};
    EXPECT_EQ(TavoGetJobInfo(".", static_cast<TAVO_LONG>(job), &rec), 0u);
    return std::string(rec.OutputFile, strnlen(rec.OutputFile, sizeof rec.OutputFile));
  };
  auto saved_output = [&](TAVO_DWORD job) {
    char buf[256] = {};
    // Goes in as the room in buf and comes back as the length of the output, from which the string
    // is built. The text "(none)" on failure differs from every output the jobs print.
    TAVO_DWORD length = sizeof buf - 1;
    if (TavoGetStdout(".", static_cast<TAVO_LONG>(job), buf, &length) != 0) return std::string("(none)");
    return std::string(buf, length);
  };
  const TAVO_DWORD first = run_job("first-output");
  ASSERT_NE(first, 0u) << instance().ServiceLog();
  const std::string kept = common::KeptOutputFileName(first);
  ASSERT_TRUE(fs::exists(local + kept)) << record_file(first);

  const std::string target = std::string("\\\\") + kOld + "\\TAVSOUT2";
  tvcmdtest::Result r = tvcmdtest::Run(instance().install() + "/tvstdoutdir", {target}, instance().Environment(), 180);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[JobNo:" + std::to_string(first) + "]" + kept + U8(u8"を移動しました.\n")), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(local + kept)) << "the saved output was left behind";
  EXPECT_EQ(tvtest::ReadFile(dir + "TAVSOUT2/" + kept), "first-output\n");
  // tvstdoutdir has started the services already; this call is made for its wait until the
  // server's queue is loaded, as the queries below need a service that answers.
  ASSERT_TRUE(StartServices());
  EXPECT_EQ(record_file(first), target + "\\" + kept);
  EXPECT_EQ(saved_output(first), "first-output\n");

  // The service started again with the share it was given.
  TAV_OPSVC_CONFIG c{};
  ASSERT_EQ(TavoGetOpsvcInfo(".", &c), 0u);
  EXPECT_EQ(std::string(c.szStdOutPath), target + "\\") << instance().ServiceLog();
  // The first job proves that existing output is moved together with its record; this one proves
  // that the restarted service itself writes to the share's folder.
  const TAVO_DWORD second = run_job("second-output");
  ASSERT_NE(second, 0u) << instance().ServiceLog();
  const std::string second_kept = common::KeptOutputFileName(second);
  EXPECT_TRUE(fs::exists(dir + "TAVSOUT2/" + second_kept)) << record_file(second);
  EXPECT_FALSE(fs::exists(dir + second_kept)) << "the output landed among the installed programs";
  EXPECT_EQ(saved_output(second), "second-output\n");
}

// Folders with Japanese names: the settings hold them in CP932, the
// system names them in its own set. tvlogclear finds the job log and the
// saved outputs there.
// The queue folder setting naming a folder with a Japanese name (CP932 in
// the registry, the system's name on disk): the old name's queue files are
// found there and copied to the new name's folder beside them.
class TvrenamehostJapaneseQueueTest : public TvrenamehostTest {
 protected:
  std::string Queues() { return instance().install() + "/" + U8(u8"キュー置場") + "/"; }
  void BeforeStart() override {
    // The base class writes its own JobQueDir, so it has to run first; the value set at the end of
    // this function then replaces it.
    TvrenamehostTest::BeforeStart();
    fs::create_directories(Queues());
    platform::RegKey jq;
    ASSERT_EQ(jq.Create(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\JOBQUEUE"), 0u);
    // The registry gets the CP932 form while the folder was created under its UTF-8 name, so the
    // command finds it only by way of ToSystemPath.
    ASSERT_EQ(jq.SetString("JobQueDir", platform::Cp932FromUtf8(Queues())), 0u);
  }
};

TEST_F(TvrenamehostJapaneseQueueTest, TheQueueFilesAreCopiedInTheFolderOfTheSetting) {
  // Built from Queues() and not from queue_dir_: the latter was read from the registry and holds
  // the CP932 bytes, which do not name the folder on disk.
  const std::string old_folder = Queues() + kOld;
  fs::create_directories(old_folder);
  tvtest::WriteFile(old_folder + "/Q0000001.que", "queued");
  tvcmdtest::Result r = Rename({"oldhost", "newhost"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(tvtest::ReadFile(Queues() + kNew + "/Q0000001.que"), "queued");
  EXPECT_FALSE(fs::exists(old_folder + "/Q0000001.que")) << "the copied file left the old folder";
}

TEST_F(TvrenamehostTest, TvlogclearClearsFoldersWithJapaneseNames) {
  const std::string dir = instance().install() + "/";
  const std::string log_dir = dir + U8(u8"ログ/");
  const std::string out_dir = dir + U8(u8"標準出力/");
  fs::create_directories(log_dir);
  fs::create_directories(out_dir);
  StopServices();
  {
    platform::RegKey init;
    ASSERT_EQ(init.Open(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\TVOPSVC\\INITINFO",
                        platform::KEY_ALL_ACCESS),
              0u);
    ASSERT_EQ(init.SetString("LogFilePath", platform::Cp932FromUtf8(log_dir)), 0u);
    ASSERT_EQ(init.SetString("StdOutPath", platform::Cp932FromUtf8(out_dir)), 0u);
  }
  ASSERT_TRUE(StartServices());
  // The log under the UTF-8 folder name shows that the service translated the CP932 setting too,
  // before the command is tried on the same folder.
  ASSERT_TRUE(fs::exists(log_dir + "TAVOWATCH.LOG")) << instance().ServiceLog();
  tvtest::WriteFile(out_dir + "0000002a.tmp", "saved\n");
  tvtest::WriteFile(out_dir + "notes.txt", "kept\n");
  tvcmdtest::Result r =
      tvcmdtest::Run(instance().install() + "/tvlogclear", {"/s", "/n"}, instance().Environment(), 180);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(out_dir + "0000002a.tmp")) << "the saved output is still there";
  EXPECT_TRUE(fs::exists(out_dir + "notes.txt"));
}

TEST_F(TvrenamehostTest, TvlogclearResetsTheJobNumberAndTheQueueFolder) {
  instance().Activate();
  std::string script = instance().dir() + "/n.sh";
  tvtest::WriteFile(script, "#!/bin/sh\nexit 0\n");
  ::chmod(script.c_str(), 0755);
  // Waits for the job to end before it returns the number, so no job is running when a command
  // stops the services. EXPECT is used because the fatal ASSERT macros cannot stand in a function
  // that returns a value.
  auto submit = [&]() {
    THROWINFO t{};
    t.dwSize = sizeof t;
    t.dwPriority = TAVO_PRIORITY_NORMAL;
    std::strncpy(t.szCommand, script.c_str(), sizeof t.szCommand - 1);
    std::strcpy(t.szWorkFolder, "/tmp");
    TAVO_DWORD job = 0;
    EXPECT_EQ(TavoThrowJob(".", &t, &job), 0u);
    JOBINFO ji{};
    ji.dwSize = sizeof ji;
    EXPECT_EQ(TavoWaitJobExit(".", static_cast<TAVO_LONG>(job), &ji, 60000), 0u);
    return job;
  };
  submit();
  TAVO_DWORD second = submit();
  ASSERT_GE(second, 2u);
  auto run = [&](const std::vector<std::string>& args) {
    return tvcmdtest::Run(instance().install() + "/tvlogclear", args, instance().Environment(), 180);
  };
  // An unknown switch, a switch given twice and a word that is no switch; each must be refused
  // before the services are stopped.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"/x"}, {"/s", "/n", "/s"}, {"log"}}) {
    tvcmdtest::Result r = run(args);
    EXPECT_EQ(r.status, 50) << r.out;
    EXPECT_EQ(r.out.find(U8(u8"停止中")), std::string::npos) << r.out;
  }
  std::string out;
  EXPECT_EQ(instance().RunProgram({"tvlogclear"}, &out, "tavouser"), 66) << out;
  // A number above the last one shows that neither the refused calls nor the call by the ordinary
  // user reset the job counter.
  EXPECT_GT(submit(), second) << "nothing was cleared";

  // With /n the numbers and the queue folder stay.
  fs::create_directories(queue_dir_ + kOld);
  tvtest::WriteFile(queue_dir_ + kOld + "/Q0000009.que", "queued");
  // Typed in upper case here and in lower case further down, so both spellings of the switch are
  // covered.
  tvcmdtest::Result r = run({"/N"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(U8(u8"\n正常終了しました。")), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(queue_dir_ + kOld + "/Q0000009.que"));
  ASSERT_TRUE(StartServices());

  // With /s the saved output files ("*.tmp") of the standard-output folder
  // go; whatever else is kept there stays.
  {
    platform::RegKey init;
    std::string sout, local;
    ASSERT_EQ(init.Open(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\TVOPSVC\\INITINFO"),
              0u);
    ASSERT_EQ(init.GetString("StdOutPath", &sout), 0u);
    // The setting is a share path, which the file system cannot open, so it is turned into the
    // shared folder. A setting that is no share is used as it stands.
    if (platform::ShareToLocalPath(sout, &local)) sout = local;
    const char* const kGone[] = {"_TVM00000001.tmp", "saved.TMP"};
    // Close to the names that go, but without the ".tmp" extension: one has no extension and "tmp"
    // has no dot. The list above shows that the extension counts in either case.
    const char* const kKept[] = {"notes.txt", "_TVM00000002", "tmp"};
    for (const char* f : kGone) tvtest::WriteFile(sout + "/" + f, "x");
    for (const char* f : kKept) tvtest::WriteFile(sout + "/" + f, "x");
    r = run({"/s", "/n"});
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* f : kGone) EXPECT_FALSE(fs::exists(sout + "/" + f)) << f;
    for (const char* f : kKept) EXPECT_TRUE(fs::exists(sout + "/" + f)) << f << " is not a saved output file";
    ASSERT_TRUE(StartServices());
  }

  // Without it the next job is number 1 and the queue folder is empty.
  r = run({});
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char8_t* t : {u8"\nサービスを停止しました。", u8"\n初期化中･･･", u8"\nサービスを起動しました。"})
    EXPECT_NE(r.out.find(U8(t)), std::string::npos) << U8(t) << "\n" << r.out;
  EXPECT_FALSE(fs::exists(queue_dir_ + kOld + "/Q0000009.que"));
  platform::DWORD state = 0;
  // Read before the test's own StartServices, so it shows that tvlogclear started the service
  // again by itself.
  ASSERT_TRUE(ServiceState("tvopsvc", &state));
  EXPECT_EQ(state, platform::SERVICE_RUNNING);
  ASSERT_TRUE(StartServices());
  // Must be exactly 1, although several jobs ran before: only the run without /n resets the
  // counter.
  EXPECT_EQ(submit(), 1u);
}

}  // namespace
