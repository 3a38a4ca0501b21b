// tvplanner on a running machine (a network namespace of its own) manages
// the schedules of the server: the schedule pipe of the other machine is
// reached through that machine's hostd, the registration made there is
// the server's, the service sees the registering machine and user as they
// are, and a server that goes away drops the connection with its message.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <gtest/gtest.h>

#include "gui/tvplanner/core/plan_settings.h"
#include "gui/tvplanner/core/schedule_rows.h"
#include "gui/tvplanner/ui/plan_window.h"
#include "gui/tvplanner/ui/schedule_sheet.h"
#include "platform/gui/testing/gui_testing.h"
#include "platform/gui/testing/recording_effects.h"
#include "platform/text/text.h"
#include "tests/support/machine_root.h"
#include "tests/support/netns.h"
#include "tests/support/require.h"
#include "tests/support/suite_machines.h"

namespace planner {
namespace {

using platform::gui::testing::RecordingEffects;
using tvtest::SuiteMachines;

std::uint32_t Tomorrow() {
  std::time_t t = std::time(nullptr) + 86400;
  tm x{};
  localtime_r(&t, &x);
  return PackDate(x.tm_year + 1900, x.tm_mon + 1, x.tm_mday);
}

std::string Shown(const RecordingEffects& effects) {
  std::string s;
  for (const auto& m : effects.messages) s += std::to_string(m.number) + ":" + m.text + "\n";
  return s;
}

const tvcsv::ScheduleRow* Find(const std::vector<tvcsv::ScheduleRow>& rows, const std::string& title) {
  for (const auto& e : rows)
    if (Utf8(e.job.title) == title) return &e;
  return nullptr;
}

TEST(PlannerRemoteE2e, AManagerOnARunningMachineKeepsTheServersSchedules) {
  std::string why = tvtest::NetnsUnavailableReason();
  TV_REQUIRE(why.empty()) << why;
  TV_REQUIRE(::access("/run/munge", F_OK) == 0) << "munged is not running";
  tvtest::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  SuiteMachines m(tmp.path());
  ASSERT_EQ(m.Create({}), "");
  ASSERT_EQ(m.StartAll(), "");
  ASSERT_EQ(m.Use(SuiteMachines::kServer), "");
  ASSERT_EQ(m.instance(SuiteMachines::kServer).StartDaemon("tvplansvc"), "");
  const std::string server = m.name(SuiteMachines::kServer), here = m.name(1);

  // The schedule manager on MACHB, for the server MACHA.
  ASSERT_EQ(m.Use(1), "");
  platform::gui::testing::App();
  RecordingEffects effects;
  PlanSettings settings = LoadPlanSettings(m.instance(1).install() + "/", server, "root");
  settings.rights_server = server;
  ConnectInfo info;
  info.server = server;
  info.rights_server = server;
  info.computer = here;
  info.user = "root";
  info.retries = 10;
  EXPECT_EQ(SchedulePipeName(info.server, info.computer), "\\\\" + server + "\\pipe\\tvschsvc");
  auto window = std::make_unique<PlanWindow>(settings, info, effects);
  window->show();
  ASSERT_TRUE(window->Connect()) << Shown(effects);

  // A daily entry on the server's default calendar, made through the sheet.
  ASSERT_FALSE(window->calendars().empty()) << Shown(effects);
  SheetForm form = NewSheet(window->current_calendar());
  form.rules = {SheetRule{}};
  form.rules[0].kind = 0;
  form.rules[0].hour = 7;
  form.rules[0].minute = 45;
  form.job.title = "遠隔登録";
  form.job.path = "/bin/true";
  form.job.queue = server;
  form.begin = Tomorrow();
  effects.answer_dialog = [&](QDialog& d) {
    auto* s = dynamic_cast<ScheduleSheet*>(&d);
    if (s == nullptr) return int(QDialog::Rejected);  // No to "go on registering?"
    s->SetForm(form);
    return int(QDialog::Accepted);
  };
  window->Run(kCmdRegister);
  effects.answer_dialog = nullptr;
  const tvcsv::ScheduleRow* shown = Find(window->entries(), "遠隔登録");
  ASSERT_NE(shown, nullptr) << Shown(effects);

  const std::uint32_t number = shown->number;

  // The server's schedule service stops: the next request on MACHB drops
  // the connection with its message and the connect command comes back.
  ASSERT_TRUE(m.instance(SuiteMachines::kServer).StopDaemon("tvplansvc"));
  ASSERT_EQ(m.Use(1), "");
  effects.messages.clear();
  window->RefreshAllLists();
  EXPECT_FALSE(window->client().connected()) << Shown(effects);
  EXPECT_TRUE(effects.Shown(183) || effects.Shown(282)) << Shown(effects);

  // The server's own service, started again, holds it, registered from
  // MACHB by root.
  window.reset();
  ASSERT_EQ(m.Use(SuiteMachines::kServer), "");
  ASSERT_EQ(m.instance(SuiteMachines::kServer).StartDaemon("tvplansvc"), "");
  {
    PlanClient local([](const Notice&) { return false; });
    ConnectInfo li;
    li.server = li.computer = li.rights_server = server;
    li.user = "root";
    ASSERT_EQ(local.Connect(li), 1);
    std::vector<tvcsv::ScheduleRow> rows;
    ASSERT_EQ(local.GetScheduleList(&rows), kDone);
    const tvcsv::ScheduleRow* e = Find(rows, "遠隔登録");
    ASSERT_NE(e, nullptr) << "the registration is the server's";
    EXPECT_EQ(e->number, number);
    EXPECT_EQ(platform::UpperAscii(e->machine), here);
    EXPECT_TRUE(platform::EqualsNoCase(e->user, "root")) << e->user;
    local.Close();
  }
  EXPECT_EQ(m.Use(SuiteMachines::kServer), "");
}

}  // namespace
}  // namespace planner
