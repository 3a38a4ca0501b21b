// tvopsvcenv and tvdaemoncfg against a real instance: each setting read
// back through the client library or the registry, the ranges, rights and
// a stopped service with nothing changed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/common/run_command.h"
#include "libs/TAVO/tavo.h"
#include "libs/common/records/job_record.h"
#include "libs/common/records/names.h"
#include "platform/base/machine.h"
#include "platform/eventlog/eventlog.h"
#include "platform/netapi/netapi.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "tests/support/instance.h"

namespace {

using tvcmdtest::U8;

// Runs the settings commands as separate programs against a live instance and checks what they
// print, their exit codes and what was really stored. Command starts a program in the instance's
// environment, while Config and the direct library, registry and share calls run in the test
// process, after Activate. The tests are sequences: later checks rely on the values that earlier
// commands left, and a service is stopped only once nothing more needs it. VirtualServerTest adds
// a registry value to the same fixture to test how folders turn into share paths.
class SettingsCommandTest : public tvtest::InstanceTest {
 protected:
  tvcmdtest::Result Command(const std::string& program, const std::vector<std::string>& args) {
    return tvcmdtest::Run(instance().install() + "/" + program, args, instance().Environment());
  }
  // Reads the settings through the client library, so a check does not depend on the command's own
  // output. The call is checked with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  TAV_OPSVC_CONFIG Config() {
    instance().Activate();
    TAV_OPSVC_CONFIG c{};
    EXPECT_EQ(TavoGetOpsvcInfo(".", &c), 0u);
    return c;
  }
};

TEST_F(SettingsCommandTest, TvopsvcenvSetsEachKindAndRefusesBadValues) {
  tvcmdtest::Result r = Command("tvopsvcenv", {});
  ASSERT_EQ(r.status, 0) << r.out;
  // A match at position 0 means the output starts with this text, the first line that Show builds.
  EXPECT_EQ(r.out.rfind(U8(u8"最大保存ログ件数："), 0), 0u) << r.out;
  const std::string logdir = instance().install() + "/LOG";
  struct Case {
    std::vector<std::string> args;
    const char8_t* shown;
  };
  // Order matters: each row changes the same instance, and the checks after the loop expect the
  // last value of each kind. "onlysch" follows "alldel", so the stored control ends as 2. "DROKA"
  // and "L" cover words in upper case.
  const Case kCases[] = {
      {{"log", "50000"}, u8"最大保存ログ件数：50000件\n"},
      {{"DROKA", "on"}, u8"DR-OKAジョブ監視：ON(監視あり)\n"},
      {{"perf", "10"}, u8"パフォーマンスデータ取得間隔：10秒\n"},
      {{"perf", "0"}, u8"パフォーマンスデータ取得間隔：取得しない\n"},
      {{"jobjd", "L"}, u8"ジョブ起動方式：L(ログオンユーザアカウント)\n"},
      {{"hjob", "alldel"}, u8"保留ジョブ起動方式：ALLDEL(全て削除)\n"},
      {{"hjob", "onlysch"}, u8"保留ジョブ起動方式：ONLYSCH(スケジュールジョブのみ起動)\n"},
      {{"chkwm", "3600"}, u8"稼動マシン状態チェック間隔：3600秒\n"},
      {{"hjobkeep", "10"}, u8"保留ジョブ保存期間：10日\n"},
  };
  for (const Case& c : kCases) {
    r = Command("tvopsvcenv", c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << "\n" << r.out;
    EXPECT_NE(r.out.find(U8(c.shown)), std::string::npos) << c.args[0] << "\n" << r.out;
  }
  // Kept as the reference for the comparison after the refused commands.
  TAV_OPSVC_CONFIG c = Config();
  EXPECT_EQ(c.dwMaxJobNo, 50000u);
  EXPECT_EQ(c.dwDrOka, 1u);
  EXPECT_EQ(c.dwUseOfDMOnCUI, 3u);
  EXPECT_EQ(c.dwQueueJobControl, 2u);
  EXPECT_EQ(c.dwMachineCheckIntervalTime, 3600u);
  EXPECT_EQ(c.dwQueueJobSaveDay, 10u);

  struct Bad {
    std::vector<std::string> args;
    int status;
  };
  // The numbers lie just outside their ranges, such as 999 and 50001 for 1000 to 50000. The two
  // long folders fail at different points: 1025 bytes exceed the parser's limit, while 301 bytes
  // pass it and are refused by Apply.
  const Bad kBad[] = {
      {{"log", "50001"}, 50},
      {{"log", "999"}, 50},
      {{"perf", "5"}, 50},
      {{"perf", "-10"}, 50},
      {{"droka", "yes"}, 50},
      {{"hjob", "some"}, 50},
      {{"chkwm", "9"}, 50},
      {{"hjobkeep", "11"}, 50},
      {{"nosuch", "1"}, 50},
      {{"log"}, 50},
      {{"/x"}, 50},
      {{"/s:a/b"}, 50},
      {{"logdir", std::string(1025, 'd')}, 50},
      {{"logdir", "/" + std::string(300, 'd')}, 50},
  };
  for (const Bad& b : kBad) {
    r = Command("tvopsvcenv", b.args);
    EXPECT_EQ(r.status, b.status) << b.args[0] << "\n" << r.out;
  }
  TAV_OPSVC_CONFIG after = Config();
  // Compares the whole record, so a refused command that touched some other field would show up
  // too.
  EXPECT_EQ(std::memcmp(&after, &c, sizeof c), 0) << "nothing changed";

  std::string out;
  ASSERT_TRUE(instance().GrantRights("tavouser", 0x3));
  // 2000 is within the range for log, so the 66 comes from the user's rights and not from the
  // value.
  EXPECT_EQ(instance().RunProgram({"tvopsvcenv", "log", "2000"}, &out, "tavouser"), 66) << out;
  // Comes last, because the steps above need the running service.
  ASSERT_TRUE(instance().StopDaemon("tvopsvc"));
  r = Command("tvopsvcenv", {"log", "2000"});
  EXPECT_EQ(r.status, 65) << r.out;
}

// Folders with Japanese names: the settings hold them in CP932, the system
// names them in its own set. They are taken, kept over a restart of the
// service, and used: the job log and the jobs' saved output live there.
TEST_F(SettingsCommandTest, JapaneseFoldersAreTakenKeptOverARestartAndUsed) {
  const std::string root = instance().dir() + "/jp";
  const std::string log_dir = root + U8(u8"/ログ置場/");
  const std::string out_dir = root + U8(u8"/標準出力/");
  // mkdir makes one level at a time, so the parent comes first.
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(log_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(out_dir.c_str(), 0755), 0);
  instance().Activate();
  // The parent folder is shared so that the output folder below it has a share path; the stored
  // stddir is expected in that form.
  platform::ShareInfo share;
  share.name = "JPROOT";
  share.path = root;
  ASSERT_EQ(platform::NetShareAdd("", share), 0u);

  tvcmdtest::Result r = Command("tvopsvcenv", {"logdir", log_dir});
  ASSERT_EQ(r.status, 0) << r.out;
  r = Command("tvopsvcenv", {"stddir", out_dir});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string log_setting = platform::Cp932FromUtf8(log_dir);
  const std::string out_setting =
      "\\\\" + platform::ComputerName() + "\\JPROOT\\" + platform::Cp932FromUtf8(U8(u8"標準出力\\"));
  EXPECT_EQ(std::string(Config().szLogFilePath), log_setting);
  EXPECT_EQ(std::string(Config().szStdOutPath), out_setting);

  // The restart shows that the folders were really saved and that the service accepts its own
  // stored CP932 values when it starts.
  ASSERT_TRUE(instance().StopDaemon("tvopsvc"));
  ASSERT_EQ(instance().StartDaemon("tvopsvc"), "");
  TAV_OPSVC_CONFIG c = Config();
  EXPECT_EQ(std::string(c.szLogFilePath), log_setting) << "the log folder was put back at the start";
  EXPECT_EQ(std::string(c.szStdOutPath), out_setting) << "the output folder was put back at the start";
  // Looked up under the UTF-8 name: the log must be in the folder that was made above, not in one
  // named by the raw CP932 bytes.
  EXPECT_EQ(::access((log_dir + "TAVOWATCH.LOG").c_str(), F_OK), 0) << instance().ServiceLog();

  const std::string script = instance().dir() + "/jp.sh";
  tvtest::WriteFile(script, "#!/bin/sh\necho kept-in-japanese\n");
  ::chmod(script.c_str(), 0755);
  THROWINFO t{};
  t.dwSize = sizeof t;
  t.dwPriority = TAVO_PRIORITY_NORMAL;
  t.dwStdoutMode = TAVO_STDOUT_OUTPUT;
  // Copies at most one byte less than the field holds; the zeroed struct supplies the terminator.
  std::strncpy(t.szCommand, script.c_str(), sizeof t.szCommand - 1);
  std::strcpy(t.szWorkFolder, "/tmp");
  TAVO_DWORD job = 0;
  ASSERT_EQ(TavoThrowJob(".", &t, &job), 0u) << instance().ServiceLog();
  // Waited for through its record: a wait takes the kept output.
  common::tagTAV_LOGINFO rec{};
  // Polls every 100 ms, with the time limit divided by 100 as the number of rounds: a limit of
  // 60000 gives 600. Status 1 to 3 is taken as ended.
  for (int i = 0; i < tvtest::TimeLimitMs(60000) / 100; ++i) {
    if (TavoGetJobInfo(".", static_cast<TAVO_LONG>(job), &rec) == 0 && rec.Status >= 1 && rec.Status <= 3) break;
    ::usleep(100000);
  }
  // The loop also ends when time runs out, so the status is checked again here.
  ASSERT_TRUE(rec.Status >= 1 && rec.Status <= 3) << "the job did not end";
  EXPECT_EQ(rec.ExitCode, 0u) << instance().ServiceLog();
  // The file name is worked out from the job number; the record's own OutputFile only helps to
  // explain a failure.
  EXPECT_EQ(::access((out_dir + common::KeptOutputFileName(job)).c_str(), F_OK), 0) << rec.OutputFile;
  char saved[64] = {};
  // Carries the room in the buffer into the call and the number of bytes received out of it. The
  // string below is built from that count.
  TAVO_DWORD length = sizeof saved - 1;
  ASSERT_EQ(TavoGetStdout(".", static_cast<TAVO_LONG>(job), saved, &length), 0u);
  EXPECT_EQ(std::string(saved, length), "kept-in-japanese\n");
}

// Follows two registry values through one sequence: defaults, key removed, count set, interval
// set, bad values, missing rights. Each step expects what the one before left.
TEST_F(SettingsCommandTest, TvdaemoncfgShowsSetsAndChecksItsRanges) {
  // An installation holds the job daemon's values with their defaults.
  tvcmdtest::Result r = Command("tvdaemoncfg", {});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, U8(u8"現在の設定値 \n　リトライ間隔(ミリ秒)　　：5000\n　リトライ回数　　　　　  ：10\n"));
  {
    instance().Activate();
    platform::RegKey brand;
    ASSERT_EQ(brand.Open(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik", platform::KEY_ALL_ACCESS), 0u);
    // Removes the key with both values, so the next call has nothing to show and must fail with
    // 81.
    ASSERT_EQ(brand.DeleteTree("ORTV", true), 0u);
  }
  r = Command("tvdaemoncfg", {});
  EXPECT_EQ(r.status, 81) << "no key\n" << r.out;
  EXPECT_EQ(r.out, U8(u8"ERROR: 81 DM環境情報の取得に失敗しました。\n"));
  // Setting one value without a key must work: the count becomes 60, and the interval is reported
  // with its default of 5000.
  r = Command("tvdaemoncfg", {"/c:60"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            U8(u8"以下の値を設定しました。 \n　リトライ間隔(ミリ秒)　　：5000\n　リトライ回数　　　　　  ：60\n"));
  r = Command("tvdaemoncfg", {"/I:100"});
  ASSERT_EQ(r.status, 0) << r.out;
  r = Command("tvdaemoncfg", {});
  ASSERT_EQ(r.status, 0) << r.out;
  // The interval was set on its own, so the count of 60 must have survived.
  EXPECT_EQ(r.out, U8(u8"現在の設定値 \n　リトライ間隔(ミリ秒)　　：100\n　リトライ回数　　　　　  ：60\n"));
  struct Bad {
    std::vector<std::string> args;
    const char* tail;
  };
  // The tail tells which part was wrong: 1 for an unknown or repeated option, 2 for the interval,
  // 3 for the count. The last row gives /c twice, with values that are valid by themselves.
  const Bad kBad[] = {
      {{"/i:99"}, "(2)"}, {{"/i:10001"}, "(2)"}, {{"/c:0"}, "(3)"},
      {{"/c:1x"}, "(3)"}, {{"/x"}, "(1)"},       {{"/c:1", "/i:100", "/c:2"}, "(1)"},
  };
  for (const Bad& b : kBad) {
    r = Command("tvdaemoncfg", b.args);
    EXPECT_EQ(r.status, 50) << b.args[0] << "\n" << r.out;
    // Only the start of the output is compared; text may follow the message.
    EXPECT_EQ(r.out.rfind(U8(u8"ERROR: 50 ﾊﾟﾗﾒｰﾀの指定が違います。") + b.tail + "\n\n", 0), 0u) << r.out;
  }
  std::string out;
  EXPECT_EQ(instance().RunProgram({"tvdaemoncfg", "/c:5"}, &out, "tavouser"), 66) << out;
  platform::RegKey key;
  ASSERT_EQ(key.Open(platform::RegRoot::LocalMachine, "SOFTWARE\\Halvik\\ORTV\\DM"), 0u);
  platform::DWORD v = 0;
  // Still 60: neither the /c:1 of the last bad row nor the /c:5 of the user without rights was
  // written.
  ASSERT_EQ(key.GetDword("DMOpsvcCheckRetryCount", &v), 0u);
  EXPECT_EQ(v, 60u);
  ASSERT_EQ(key.GetDword("DMOpsvcCheckRetryInterval", &v), 0u);
  EXPECT_EQ(v, 100u);
}

TEST_F(SettingsCommandTest, TvauditctlSetsTheOperationLogAndRefusesBadValues) {
  tvcmdtest::Result r = Command("tvauditctl", {});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind(U8(u8"操作ログ　　　　   　  ："), 0), 0u) << r.out;
  const std::string sox = instance().install() + "/SOXLOG";
  ::mkdir(sox.c_str(), 0755);
  struct Case {
    std::vector<std::string> args;
    const char8_t* shown;
  };
  // Each row builds on the same instance. A word after "on" is ignored, and an interval of 250 is
  // expected back as 200, so what is stored can differ from what was typed.
  const Case kCases[] = {
      {{"on", "ignored"}, u8"操作ログ　　　　   　  ：出力する\n"},
      {{"MODE", "daysize"}, u8"切替タイミング　　     ：日付とサイズ\n"},
      {{"ctime", "09:30"}, u8"切替時刻　　　　　     ：09:30\n"},
      {{"size", "100"}, u8"最大サイズ　　　　     ：100MB\n"},
      {{"interval", "250"}, u8"リトライ間隔　　　     ：200ミリ秒\n"},
      {{"retry", "1"}, u8"リトライ回数　　　     ：1回\n"},
      {{"option", "stop"}, u8"ログ出力エラー発生時のサービス動作：停止する\n"},
      {{"/super", "off"}, u8"操作ログ　　　　   　  ：出力しない\n"},
  };
  for (const Case& c : kCases) {
    r = Command("tvauditctl", c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << "\n" << r.out;
    EXPECT_NE(r.out.find(U8(c.shown)), std::string::npos) << c.args[0] << "\n" << r.out;
  }
  // Kept apart from the table because the expected line depends on the install folder; it also
  // shows that a slash is added to the path.
  r = Command("tvauditctl", {"dir", sox});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(U8(u8"作成ディレクトリ　     ：") + sox + "/\n"), std::string::npos) << r.out;
  instance().Activate();
  // Taken after the valid changes and before the bad ones, to compare with afterwards.
  TAV_SOX_CONFIG before{};
  ASSERT_EQ(TavoGetSoxInfo(".", &before), 0u);
  EXPECT_EQ(before.dwSoxRetryInterval, 200u);

  struct Bad {
    std::vector<std::string> args;
    unsigned detail;
  };
  // The detail code tells which check refused the command, so rows of one kind share a number:
  // "9:30" without its leading zero and "24:00" both give 5. The share path given to dir is
  // refused with 0.
  const Bad kBad[] = {
      {{"/x"}, 1},
      {{"nosuch"}, 2},
      {{"renew", "some"}, 3},
      {{"mode", "week"}, 4},
      {{"ctime", "9:30"}, 5},
      {{"ctime", "24:00"}, 5},
      {{"size", "101"}, 6},
      {{"interval", "99"}, 7},
      {{"interval", "1001"}, 7},
      {{"interval", "abc"}, 7},
      {{"retry", "0"}, 8},
      {{"option", "halt"}, 9},
      {{"dir", "\\\\HOST\\share"}, 0},
  };
  for (const Bad& b : kBad) {
    r = Command("tvauditctl", b.args);
    EXPECT_EQ(r.status, 50) << b.args[0] << "\n" << r.out;
    EXPECT_NE(r.out.find(U8(u8"(終了コード:50 詳細コード:") + std::to_string(b.detail) + ")"), std::string::npos)
        << b.args[0] << "\n"
        << r.out;
  }
  TAV_SOX_CONFIG after{};
  ASSERT_EQ(TavoGetSoxInfo(".", &after), 0u);
  // Size, retry count and folder were each set to known values above, and each has a bad row in
  // the table.
  EXPECT_EQ(after.dwSoxRotateSize, before.dwSoxRotateSize);
  EXPECT_EQ(after.dwSoxRetryCount, before.dwSoxRetryCount);
  EXPECT_STREQ(after.szSoxLogPath, before.szSoxLogPath);

  ASSERT_TRUE(instance().GrantRights("tavouser", 0x3));
  std::string out;
  EXPECT_EQ(instance().RunProgram({"tvauditctl", "off"}, &out, "tavouser"), 66) << out;
  ASSERT_TRUE(instance().StopDaemon("tvopsvc"));
  // Even showing the settings needs the service, so a call without arguments fails with 65.
  r = Command("tvauditctl", {});
  EXPECT_EQ(r.status, 65) << r.out;
}

// A server whose settings name a cluster's virtual server (MachineName):
// a local standard-output folder is stored as a share path under that
// name, the one other computers reach, and a share entry that cannot be
// read whole is reported with its position.
class VirtualServerTest : public SettingsCommandTest {
 protected:
  // Sets the name in this hook rather than in a test body, so that both tests below run with it in
  // place.
  void BeforeStart() override {
    platform::RegKey init;
    ASSERT_EQ(init.Create(platform::RegRoot::LocalMachine, std::string(common::kRegProductKey) + "\\TVOPSVC\\INITINFO"),
              0u);
    ASSERT_EQ(init.SetString("MachineName", kVirtual), 0u);
  }
  // Makes a folder under the instance and shares it under the same name; returns the local path,
  // which the tests then give to the command.
  std::string Share(const std::string& name, const std::string& remark = "") {
    std::string folder = instance().dir() + "/" + name;
    ::mkdir(folder.c_str(), 0755);
    instance().Activate();
    platform::ShareInfo info;
    info.name = name;
    info.path = folder;
    info.remark = remark;
    EXPECT_EQ(platform::NetShareAdd("", info), 0u) << name;
    return folder;
  }
  static constexpr const char* kVirtual = "VSERVER";
};

TEST_F(VirtualServerTest, AStddirOfALocalFolderIsStoredUnderTheVirtualServersName) {
  const std::string folder = Share("VSOUT");
  tvcmdtest::Result r = Command("tvopsvcenv", {"stddir", folder + "/"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The path starts with VSERVER, where a server without this setting uses its computer name, as
  // the Japanese folder test expects.
  EXPECT_EQ(std::string(Config().szStdOutPath), std::string("\\\\") + kVirtual + "\\VSOUT\\");
}

TEST_F(VirtualServerTest, AShareEntryTooLongToReadIsReportedAndTheFolderIsNotTaken) {
  // Listed first, its entry longer than the 300 bytes read of each.
  Share("AAWIDE", std::string(300, 'r'));
  const std::string folder = Share("VSOUT");
  // Read before the command, so that the test can show the refused folder did not replace it.
  const std::string before = Config().szStdOutPath;
  tvcmdtest::Result r = Command("tvopsvcenv", {"stddir", folder + "/"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_EQ(std::string(Config().szStdOutPath), before);
  platform::EventLogReader log;
  ASSERT_EQ(log.Open("", "Application"), 0u);
  platform::EventRecord rec;
  bool reported = false;
  std::string seen;
  // Reads the log from its oldest record on until a read fails, which also ends the loop at the
  // end of the log.
  while (log.Read(platform::EVENTLOG_SEQUENTIAL_READ | platform::EVENTLOG_FORWARDS_READ, 0, &rec) == 0) {
    // Gathers each record's number and strings, so that a failure can show what was logged
    // instead.
    seen += std::to_string(rec.event_id);
    for (const std::string& t : rec.strings) seen += " " + t;
    seen += "\n";
    // The service's name, the error (ERROR_MORE_DATA) and the position.
    reported = reported || (rec.event_id == 0xE00004B5u && rec.strings.size() == 3 && rec.strings[1] == "234" &&
                            rec.strings[2] == "802");
  }
  EXPECT_TRUE(reported) << "no report of the unreadable share entry:\n" << seen << r.out;
}

}  // namespace
