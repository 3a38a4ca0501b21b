// tvplanner: the schedule manager. "-SERVER name" chooses the server (else
// TAVO.INI's SERVER_NAME); tvplan.ini and TAVO.INI lie beside the program.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <QTimer>

#include "gui/tvplanner/core/plan_settings.h"
#include "gui/tvplanner/ui/plan_window.h"
#include "platform/base/machine.h"
#include "platform/gui/application.h"
#include "platform/gui/effects.h"
#include "platform/path/path.h"
#include "platform/text/text.h"

int main(int argc, char** argv) {
  // The program's own time zone, when one is set, for every date shown.
  if (const char* tz = ::getenv("TZ"); tz != nullptr && std::strlen(tz) <= 260) ::setenv("TZ", tz, 1), ::tzset();
  platform::gui::GuiApplication app(argc, argv);
  platform::gui::DesktopEffects effects;
  const passwd* pw = ::getpwuid(::geteuid());
  const std::string user = pw ? pw->pw_name : "";
  std::string folder = platform::ProgramFolder();
  if (!folder.empty()) folder += "/";
  planner::PlanSettings settings = planner::LoadPlanSettings(folder, app.switches().server, user);
  planner::ConnectInfo info;
  info.server = settings.server;
  info.computer = platform::UpperAscii(platform::ComputerName()).substr(0, 15);
  info.user = settings.user;
  info.rights_server = settings.rights_server.empty() ? settings.server : settings.rights_server;
  info.retries = settings.retries;
  planner::PlanWindow w(settings, info, effects);
  w.show();
  QTimer::singleShot(0, &w, [&w] { w.Run(planner::kCmdConnect); });
  return app.exec();
}
