// The settings updates on the service's settings object and registry: the
// capacity rounded and refused while jobs run, the folders' separators and
// share paths, the job log's re-creation and failures, the eight entries
// of switching the operation log on, and the menu settings move.
#include "services/tvopsvc/client/settings_updates.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/common/records/fields.h"
#include "platform/registry/registry.h"
#include "services/tvopsvc/service/testing/installed_fixture.h"

namespace opsvc::client {
namespace {

using platform::RegKey;
using platform::RegRoot;

// Replaces the service's callbacks with recorders: they count or store their calls, while running_
// and change_result_ let a test choose what the job manager and the job log answer.
class SettingsUpdateTest : public opsvc::testing::InstalledServiceTest {
 protected:
  void SetUp() override {
    InstalledServiceTest::SetUp();
    // The live object is shared by the tests of one process, so it is reset and loaded anew;
    // otherwise settings stored by an earlier test would show up in the next.
    Property() = ServiceProperty();
    ASSERT_EQ(Property().InitializeProperty(), 0u);
    links_.jobs_running = [this] { return running_; };
    // Lock and unlock move one counter up and down, so 0 after a call shows that they were paired.
    links_.lock_job_log = [this] { ++locks_; };
    links_.unlock_job_log = [this] { --locks_; };
    // Leaves *count alone, so the capacity that gets saved is the rounded one that was asked for.
    links_.change_job_log = [this](const std::string& folder, DWORD* count) {
      changes_.push_back(folder + " " + std::to_string(*count));
      return change_result_;
    };
    // Stands for a computer that shares everything except /noshare: "/data/out/" becomes
    // "\\PC\s/data/out/".
    links_.path_to_share = [](const std::string& local, std::string* unc) {
      if (local.rfind("/noshare", 0) == 0) return false;
      *unc = "\\\\PC\\s" + local;
      return true;
    };
    links_.report_event = [this](DWORD id, const std::vector<std::string>&) { events_.push_back(id); };
    // Packs both arguments into one number: index 2 with code 112 is stored as 2112.
    links_.report_code = [this](int index, long n) { codes_.push_back(index * 1000 + n); };
    links_.audit = [this](const std::string& user, const std::string&, const std::string& action,
                          const std::string& option) { audits_.push_back(user + "|" + action + "|" + option); };
    links_.notify_parameter_update_all = [this] { ++notices_; };
  }
  SettingsUpdateLinks links_;
  bool running_ = false;
  int locks_ = 0, notices_ = 0;
  DWORD change_result_ = 0;
  std::vector<std::string> changes_, audits_;
  std::vector<DWORD> events_;
  std::vector<long> codes_;
};

TEST_F(SettingsUpdateTest, ServiceSettingsAreCheckedMovedAndSaved) {
  const common::OpsvcConfig before = Property().values().opsvc;
  // The rows run in order on one live object, so each starts from what the last accepted row
  // stored. The second row is refused because its 4000 differs from the 2000 left by the first;
  // the third passes the job log by, since its folder and capacity equal the live ones. For
  // refused rows the stored values are not read.
  struct Case {
    const char* what;
    const char* log;
    const char* out;
    DWORD max;
    bool running;
    DWORD change_result;
    DWORD result;
    const char* stored_out;  // "" : unchanged
    DWORD stored_max;
  } const kCases[] = {
      {"capacity rounded up", "/var/tvlog", "\\\\SRV\\out", 1500, false, 0, 0, "\\\\SRV\\out\\", 2000},
      {"capacity refused while jobs run", "/var/tvlog/", "\\\\SRV\\out\\", 4000, true, 0, 0x60000035, "", 0},
      {"local output folder as a share path", "/var/tvlog/", "/data/out", 2000, false, 0, 0, "\\\\PC\\s/data/out/",
       2000},
      {"no share for the output folder", "/var/tvlog/", "/noshare/out", 2000, false, 0, 0xFFFF0013, "", 0},
      {"no output folder", "/var/tvlog/", "", 2000, false, 0, 0xFFFF0013, "", 0},
      {"no log folder", "", "\\\\SRV\\out\\", 2000, false, 0, 0x60000036, "", 0},
      {"disk full", "/var/other/", "\\\\SRV\\out\\", 2000, false, 112, 0x60000037, "", 0},
      {"folder missing", "/var/missing/", "\\\\SRV\\out\\", 2000, false, 3, 0x60000036, "", 0},
      {"log made anew", "/var/fresh/", "\\\\SRV\\out\\", 2000, false, 0x60010004, 0, "\\\\SRV\\out\\", 2000},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    // Taken by value before the update, to compare with after a refusal.
    const common::OpsvcConfig live_before = Property().values().opsvc;
    // Starting from the live settings keeps the three fields edited below the only differences.
    ServiceProperty copy(Property());
    common::OpsvcConfig& edit = copy.mutable_values_for_test().opsvc;
    common::SetFieldText(edit.LogFilePath, k.log);
    common::SetFieldText(edit.StdOutPath, k.out);
    edit.MaxJobNo = k.max;
    running_ = k.running;
    change_result_ = k.change_result;
    // Emptied for every row, so the check after the loop sees only the events of the last row,
    // whose 0x60010004 lies in the range that counts as a log made anew.
    events_.clear();
    codes_.clear();
    EXPECT_EQ(ApplyOpsvcConfig(copy, links_), k.result);
    EXPECT_EQ(locks_, 0) << "the job log is unlocked again";
    const common::OpsvcConfig& now = Property().values().opsvc;
    if (k.result != 0) {
      EXPECT_EQ(now.MaxJobNo, live_before.MaxJobNo) << "nothing changed";
      EXPECT_EQ(common::FieldText(now.StdOutPath), common::FieldText(live_before.StdOutPath));
      continue;
    }
    EXPECT_EQ(common::FieldText(now.StdOutPath), k.stored_out);
    EXPECT_EQ(now.MaxJobNo, k.stored_max);
    // The full log path has to follow the new folder, which shows that the live store also renews
    // what is derived from the record.
    EXPECT_EQ(Property().values().job_log_path, std::string(common::FieldText(now.LogFilePath)) + "TAVOWATCH.LOG");
    // Read straight from the registry, because the live object alone would not show that the copy
    // was saved.
    RegKey init;
    DWORD stored = 0;
    ASSERT_EQ(init.Open(RegRoot::LocalMachine, Property().values().key_initinfo), 0u);
    ASSERT_EQ(init.GetDword("MaxJobNo", &stored), 0u);
    EXPECT_EQ(stored, k.stored_max) << "saved to the registry";
  }
  EXPECT_EQ(events_, (std::vector<DWORD>{0xE0000516})) << "the re-created log is reported";
  (void)before;
  // A new status interval tells the running machines.
  ServiceProperty copy(Property());
  // Folder and capacity equal the live ones, so the job log is not touched and the 0x60010004
  // still set in change_result_ plays no part.
  copy.mutable_values_for_test().opsvc.InterValOfJobStatus += 1000;
  ASSERT_EQ(ApplyOpsvcConfig(copy, links_), 0u);
  // The counter is never reset, so 1 also shows that none of the rows above sent a notice.
  EXPECT_EQ(notices_, 1);
}

TEST_F(SettingsUpdateTest, SwitchingTheOperationLogOnWritesItsEntriesInOrder) {
  ServiceProperty copy(Property());
  // Puts the live trace at 0 first, so that the 1 saved below counts as switching on.
  copy.mutable_values_for_test().sox.SoxTrace = 0;
  ASSERT_EQ(ApplySoxConfig(copy, "admin", links_), 0u);
  EXPECT_TRUE(audits_.empty()) << "switched off: no entry here";
  ServiceProperty on(Property());
  common::SoxConfig& edit = on.mutable_values_for_test().sox;
  edit.SoxTrace = 1;
  edit.SoxRotateMode = 2;
  edit.SoxRotateSize = 10;
  common::SetFieldText(edit.SoxRotateTime, "01:30");
  // Created before the update, because a folder that is neither the live one nor the default must
  // exist. It has no final separator, and the expected entry shows the one that was added.
  const std::string folder = tmp() + "/sox";
  ::mkdir(folder.c_str(), 0755);
  common::SetFieldText(edit.SoxLogPath, folder);
  edit.SoxRetryInterval = 500;
  edit.SoxRetryCount = 3;
  edit.SoxServiceOption = 1;
  ASSERT_EQ(ApplySoxConfig(on, "admin", links_), 0u);
  const std::string a = "admin|操作ログ環境設定|";
  // Comparing whole vectors checks the order and number of the entries as well as their text; the
  // earlier call left the list empty.
  EXPECT_EQ(audits_, (std::vector<std::string>{
                         a + "操作ログ出力(しない⇒する)",
                         a + "操作ログファイル切替タイミング(サイズで切り替え)",
                         a + "操作ログファイル最大サイズ(10)",
                         a + "操作ログファイル切替時刻(01:30)",
                         a + "操作ログファイル作成ディレクトリ(" + folder + "/)",
                         a + "操作ログ書き込みリトライ間隔(500)",
                         a + "操作ログ書き込みリトライ回数(3)",
                         a + "操作ログサービスオプション(サービス停止)",
                     }));
  EXPECT_EQ(Property().values().sox.SoxTrace, 1u);
  // A folder that does not exist is refused and changes nothing.
  ServiceProperty bad(Property());
  // The edited size serves as a marker: had the refused record reached the live object, its size
  // would be 99 and not 10.
  common::SetFieldText(bad.mutable_values_for_test().sox.SoxLogPath, tmp() + "/nowhere/");
  bad.mutable_values_for_test().sox.SoxRotateSize = 99;
  EXPECT_EQ(ApplySoxConfig(bad, "admin", links_), 0x60000036u);
  EXPECT_EQ(Property().values().sox.SoxRotateSize, 10u);
}

TEST_F(SettingsUpdateTest, MenuSettingsMoveOnceOutOfTheServiceKey) {
  const std::string old = "SYSTEM\\CurrentControlSet\\Services\\tvopsvc\\Menu";
  {
    // alice has both values that are moved. bob has neither, but holds another value and a subkey,
    // so he must not appear under the panel key, and deleting the old tree has to go down more
    // than one level. The block closes these keys before the move.
    RegKey a, b, c;
    ASSERT_EQ(a.Create(RegRoot::LocalMachine, old + "\\alice"), 0u);
    ASSERT_EQ(a.SetString("TpnFileName", "/menus/alice.tpn"), 0u);
    unsigned char env[40];
    // Each byte holds its own index, so finding 39 at the end shows that the data arrived to its
    // last byte.
    for (int i = 0; i < 40; ++i) env[i] = static_cast<unsigned char>(i);
    ASSERT_EQ(a.SetValue("TavoPanelEnvData", platform::REG_BINARY, env, 40), 0u);
    ASSERT_EQ(b.Create(RegRoot::LocalMachine, old + "\\bob"), 0u);
    ASSERT_EQ(b.SetString("Other", "x"), 0u);
    ASSERT_EQ(c.Create(RegRoot::LocalMachine, old + "\\bob\\deeper"), 0u);
  }
  const std::string panel = Property().values().key_panel;
  ConvertMenuRegistry(panel);
  RegKey moved;
  ASSERT_EQ(moved.Open(RegRoot::LocalMachine, panel + "\\alice"), 0u);
  std::string file;
  ASSERT_EQ(moved.GetString("TpnFileName", &file), 0u);
  EXPECT_EQ(file, "/menus/alice.tpn");
  // Larger than the value on purpose: a size of 40 is then the stored length and not the limit of
  // the buffer.
  unsigned char env[64] = {};
  DWORD size = sizeof env, type = 0;
  ASSERT_EQ(moved.QueryValue("TavoPanelEnvData", &type, env, &size), 0u);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(env[39], 39);
  RegKey none;
  EXPECT_NE(none.Open(RegRoot::LocalMachine, panel + "\\bob"), 0u) << "nothing to move for bob";
  RegKey gone;
  // 2 is the Win32 code for something not found, so the key is really absent and not merely
  // refused.
  EXPECT_EQ(gone.Open(RegRoot::LocalMachine, old), 2u) << "the old tree is deleted";
  // Without the old key nothing happens; a missing tree counts as deleted.
  ConvertMenuRegistry(panel);
  EXPECT_EQ(RegDeleteKeyTree(RegRoot::LocalMachine, old), 1);
}

}  // namespace
}  // namespace opsvc::client
