// tvevctl against a real instance with the event manager service: the
// list in both forms, activating and stopping a definition by ID and by
// name, the server's refusals (unknown definition, already stopped, a
// user without the change right) and a stopped service.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/common/evdef/event_definition.h"
#include "libs/tvevsocket/tvevsocket.h"
#include "services/tvevserver/tests/client.h"
#include "tests/support/instance.h"

namespace {

constexpr char kUser[] = "tavouser";    // may look
constexpr char kAdmin[] = "tavoadmin";  // may change; owns the definition

std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

class TvevctlE2eTest : public tvtest::InstanceTest {
 protected:
  tvtest::InstanceOptions Options() override {
    tvtest::InstanceOptions o;
    o.daemons = {"hostd", "tvjobdaemon", "tvopsvc", "tvevsvc"};
    return o;
  }
  void BeforeStart() override {
    // Ports of the instance's own: the command finds this machine's
    // server on the port its settings file names.
    port_ = std::uint16_t(tvtest::FreeTcpPort());
    std::ofstream(instance().install() + "/tvevsvc.ini")
        << "[FILEID]\nFILEID=1\n[TRACE]\nTRACE=1\n[SOCKET]\nPORT=" << port_ << "\nUDPPORT=" << tvtest::FreeUdpPort()
        << "\n[LOADMODULE]\nE0299=tvevtimer.dll\nA0299=tvevcmd.dll\n";
    // Show, not change: the state changes of tavouser are refused.
    ASSERT_TRUE(instance().GrantRights(kUser, 0x003));
    ASSERT_TRUE(instance().GrantRights(kAdmin, 0x557));
    ::chmod(tmp().c_str(), 0711);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << instance().DaemonOutput("tvevsvc");
    InstanceTest::TearDown();
  }
  struct Out {
    int status;
    std::string text;
  };
  // Runs the command in UTF-8 as user.
  Out Tvevctl(std::vector<std::string> args, const std::string& user) {
    std::vector<std::string> argv = {"/usr/bin/env", "LC_ALL=C.UTF-8", instance().install() + "/tvevctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    Out o;
    o.status = instance().RunProgram(argv, &o.text, user);
    return o;
  }
  // A timer definition owned by tavoadmin, registered for it by the
  // service account; its ID.
  std::uint32_t Define(const std::string& name) {
    evdef::EventDefinition d;
    evdef::DefBox timer;
    timer.kind = evdef::kEventBox;
    timer.type = 2;
    timer.number = 0;
    timer.name = "timer";
    timer.properties = {"3600"};
    timer.end_on_error = 0;
    evdef::DefBox cmd;
    cmd.kind = evdef::kActionBox;
    cmd.type = 2;
    cmd.number = 1;
    cmd.name = "cmd";
    cmd.properties = {"/bin/true", tmp()};
    cmd.end_on_error = 0;
    evdef::DefLine line;
    line.number = 2;
    line.from = 0;
    line.to = 1;
    line.and_rule = 0;
    d.boxes = {timer, cmd};
    d.lines = {line};
    std::string text;
    EXPECT_EQ(evdef::BuildSaveText(d, &text), evdef::BuildResult::kOk);
    evtest::Client owner(port_, kAdmin);
    evtest::Reply reg = owner.Request(1, 0, name + std::string(1, '\0'));
    EXPECT_EQ(reg.code, 101u) << std::hex << reg.result;
    evtest::Reply stored = owner.Store(name, text, 3);
    EXPECT_EQ(stored.code, 115u) << std::hex << stored.result;
    evtest::Reply released = owner.Request(6, reg.file_id, "", 3);
    EXPECT_EQ(released.code, 106u) << std::hex << released.result;
    return released.code == 106 ? reg.file_id : 0;
  }

  std::uint16_t port_ = 0;
};

TEST_F(TvevctlE2eTest, ListsActivatesAndStopsDefinitions) {
  const std::string server = "/S:" + instance().server_name();
  std::uint32_t id = Define("nightly");
  ASSERT_NE(id, 0u);
  const std::string ids = std::to_string(id);

  Out r = Tvevctl({server, "/CSV"}, kUser);
  ASSERT_EQ(r.status, 0) << r.text;
  EXPECT_NE(r.text.find("\"nightly\",\"" + ids + "\",\"" + U8(u8"非ｱｸﾃｨﾌﾞ") + "\",\"" + kAdmin + "\""),
            std::string::npos)
      << r.text;

  // The default server is this computer.
  r = Tvevctl({"/N", "nightly"}, kAdmin);
  EXPECT_EQ(r.status, 0) << r.text;
  EXPECT_EQ(r.text, U8(u8"イベント定義名(nightly)をアクティブ(先頭から実行)にしました。\n"));
  r = Tvevctl({server, "/L", ids}, kAdmin);
  EXPECT_EQ(r.status, 0) << r.text;
  EXPECT_NE(r.text.find(U8(u8"ｲﾍﾞﾝﾄID:") + ids + U8(u8" 状態:ｱｸﾃｨﾌﾞ  ﾕ-ｻﾞ:") + kAdmin), std::string::npos) << r.text;

  struct Case {
    std::vector<std::string> args;
    std::string user;
    int status;
    std::string out;
  } kCases[] = {
      // tavouser may look but not change.
      // The list's last line too ends with a line end.
      {{server, "/L"}, kUser, 0, U8(u8"    1のｲﾍﾞﾝﾄ定義が登録されています。\n")},
      {{server, "/M:STOP", ids}, kUser, 1, U8(u8"このコマンドを利用できる権限がありません。\n")},
      {{server, "/M:STOP", ids}, kAdmin, 0, U8(u8"イベントID(") + ids + U8(u8")をストップしました。\n")},
      {{server, "/M:STOP", ids}, kAdmin, 1, U8(u8"イベントID(") + ids + U8(u8")はすでにストップしています。\n")},
      {{server, "/M:START", "/N", "nosuch"}, kAdmin, 1, U8(u8"イベント定義名(nosuch)は登録されていません。\n")},
      {{server, "/L", "999"}, kAdmin, 0, U8(u8"イベントID(999)は登録されていません。\n")},
      {{server, "/M:PAUSE", ids}, kAdmin, 0, U8(u8"指定されたイベント状態は無効です。\n")},
  };
  for (const Case& c : kCases) {
    Out o = Tvevctl(c.args, c.user);
    EXPECT_EQ(o.status, c.status) << c.args[1] << " " << o.text;
    if (c.status == 0 && c.args[1] == "/L" && c.args.size() == 2) EXPECT_TRUE(o.text.ends_with(c.out)) << o.text;
    else EXPECT_EQ(o.text, c.out) << c.args[1];
  }
  r = Tvevctl({server, "/L", ids}, kAdmin);
  EXPECT_NE(r.text.find(U8(u8"状態:非ｱｸﾃｨﾌﾞ ")), std::string::npos) << r.text;  // stopped: inactive again

  // With the service stopped, nothing answers.
  ASSERT_TRUE(instance().StopDaemon("tvevsvc"));
  r = Tvevctl({"/S:127.0.0.1", "/L"}, kAdmin);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.text, U8(u8"(127.0.0.1)サーバに接続できません。\n"));
}

}  // namespace
