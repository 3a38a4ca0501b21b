// tvpanelgui: the business menu. "-Server NAME" (or "-S") chooses the
// server, a menu file may follow; the settings files lie beside the program.
#include <pwd.h>
#include <unistd.h>

#include "gui/tvpanelgui/ui/panel_window.h"
#include "platform/base/machine.h"
#include "platform/gui/application.h"
#include "platform/gui/effects.h"
#include "platform/netapi/netapi.h"
#include "platform/path/path.h"

int main(int argc, char** argv) {
  // The whole command line, as one text.
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  platform::gui::GuiApplication app(argc, argv);
  platform::gui::DesktopEffects effects;
  platform::InstallShareResolver();
  panel::PanelStart start;
  start.settings = panel::LoadSettings(platform::ProgramFolder());
  start.command_line = panel::ParseCommandLine(line);
  const passwd* pw = ::getpwuid(::getuid());
  start.user = pw ? pw->pw_name : "";
  start.computer = platform::ComputerName();
  start.channel = [] { return clientpipe::MakeGatewayChannel(); };
  panel::PanelWindow w(std::move(start), effects);
  w.show();
  w.Start();
  return app.exec();
}
