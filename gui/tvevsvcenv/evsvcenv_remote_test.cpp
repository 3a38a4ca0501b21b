// tvevsvcenv's host on two machines: the settings file of the event
// manager service of another machine (MACHB) found through its registry
// and its share, read and written through its hostd.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "gui/tvevsvcenv/evsvcenv.h"
#include "gui/tvevsvcenv/evsvcenv_host.h"
#include "platform/hostlink/transport.h"
#include "platform/ini/ini.h"
#include "platform/netapi/netapi.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"
#include "tests/support/two_machines_fixture.h"

namespace evsvcenv {
namespace {

// The machine's host, with the rights the client API would answer (the
// rights check itself is the operation service's, tested with it).
class RemoteHost : public SystemHost {
 public:
  DWORD CheckUser(const std::string&, DWORD, bool* allowed) override {
    *allowed = true;
    return 0;
  }
};

class NoUi : public Ui {
 public:
  void Show(int id, const std::string& insertion) override { shown.emplace_back(id, insertion); }
  Answer Ask(int) override { return Answer::Yes; }
  std::vector<std::pair<int, std::string>> shown;
};

class EvSvcEnvRemoteTest : public tvtest::TwoMachinesTest {};

TEST_F(EvSvcEnvRemoteTest, WritesTheSettingsOfAnotherServerThroughItsHostd) {
  hostd::InstallRemoteTransports();
  const std::string far = dir_.path() + "/machb-ev";
  ASSERT_EQ(::mkdir(far.c_str(), 0755), 0);
  for (const char* sub : {"/LOG", "/TVEV"}) ::mkdir((far + sub).c_str(), 0755);
  std::ofstream(far + "/tvevsvc.ini")
      << "[LOGPATH]\nDATALOG=" << far << "/LOG/\n[OUTPATH]\nOUTLOG=" << far
      << "/TVEV/\n[LOGKEEPLINE]\nLOGKEEPLINE=500\n[RETRY]\nCOUNT=3\n[WAITCOUNT]\nWAIT=1\n";
  // MACHB's service and its share of the service's folder.
  platform::ScHandle scm, svc;
  ASSERT_EQ(platform::OpenSCManager("\\\\MACHB", "", platform::SC_MANAGER_ALL_ACCESS, &scm), 0u);
  platform::ServiceConfig c;
  c.service_name = "tvevsvc";
  c.binary_path = "\"" + far + "/tvevsvc\"";
  ASSERT_EQ(platform::CreateService(scm, c, platform::SERVICE_ALL_ACCESS, &svc), 0u);
  {
    platform::RegKey root, shares;
    ASSERT_EQ(platform::ConnectRegistry("MACHB", platform::RegRoot::LocalMachine, &root), 0u);
    ASSERT_EQ(shares.Create(root, platform::kSharesKey), 0u);
    platform::ShareInfo s;
    s.name = "EVDATA";
    s.path = dir_.path();
    ASSERT_EQ(shares.SetMultiString(s.name, {"Path=" + s.path}), 0u);
  }

  RemoteHost host;
  NoUi ui;
  Selection sel;
  ASSERT_TRUE(SelectServer(host, ui, "machb", &sel));
  EXPECT_EQ(sel.folder, far + "/");
  Location where;
  Settings read;
  ASSERT_TRUE(OpenSettings(
      host, ui, sel, [](const std::string&) { return std::string(); }, &where, &read))
      << (ui.shown.empty() ? 0 : ui.shown[0].first);
  EXPECT_TRUE(where.remote);
  EXPECT_EQ(where.share_path, "\\\\MACHB\\EVDATA\\machb-ev\\tvevsvc.ini");
  EXPECT_EQ(read.lines, 500u);

  SettingsForm form(sel, where, read);
  // The folders are tested on this machine, as typed: the share forms
  // reach MACHB's folders.
  form.log_folder = "\\\\MACHB\\EVDATA\\machb-ev\\LOG";
  form.def_folder = "\\\\MACHB\\EVDATA\\machb-ev\\TVEV\\";
  form.lines = "20000";
  EXPECT_EQ(form.Ok(host, ui), SettingsForm::Outcome::kClose);
  ASSERT_FALSE(ui.shown.empty());
  EXPECT_EQ(ui.shown.back().first, 115);
  platform::IniFile ini;
  ASSERT_EQ(ini.Load(far + "/tvevsvc.ini"), 0u);
  EXPECT_EQ(ini.GetString("LOGPATH", "DATALOG", ""), "\\\\MACHB\\EVDATA\\machb-ev\\LOG\\");
  EXPECT_EQ(ini.GetString("OUTPATH", "OUTLOG", ""), "\\\\MACHB\\EVDATA\\machb-ev\\TVEV\\");
  EXPECT_EQ(ini.GetString("LOGKEEPLINE", "LOGKEEPLINE", ""), "20000");
  EXPECT_EQ(ini.GetString("RETRY", "COUNT", ""), "3");

  // A folder that MACHB does not have is refused.
  form.log_folder = "\\\\MACHB\\EVDATA\\machb-ev\\NONE";
  ui.shown.clear();
  EXPECT_EQ(form.Ok(host, ui), SettingsForm::Outcome::kStay);
  EXPECT_EQ(ui.shown.back().first, 129);
}

}  // namespace
}  // namespace evsvcenv
